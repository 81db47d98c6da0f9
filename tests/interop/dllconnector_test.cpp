// Outgoing DLL connectors of the built zekd running the test driver
// (tests/extension/plugin/dll_driver.c) over the default HTTP transport
// against its service (dll_stub.py, Python's http.server): the dialog's
// write/read cycles, the request forms, the transport status, the hold
// flag, the driver flags, the login, read failures, a driver without a
// message encoder, incoming messages and delivery reports; and end to end,
// an npm SMPP client gets the receipt of a message the driver sent. The
// server must stop with status 0 and a clean sanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::fields_of;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";
using Request = std::map<std::string, std::string>;

class DllConnector : public ::testing::Test {
protected:
    /* The service, then the server with the HTTP API "http" (user demo)
     * and the SMPP connector "in" (user demo) routing to the DLL
     * connector "dll" at the address path, with its extra lines. */
    bool start(const std::string& extra, const std::string& path = "/dll",
               const std::string& library = ZEK_TEST_DLL_DRIVER)
    {
        /* A port file of an earlier case is not this service's. */
        std::remove(portdir.file("port").c_str());
        stub = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"python3", kPeers + "dll_stub.py", portdir.file("port")});
        if (!zektest::poll_until([&] { return !zektest::read_file(portdir.file("port")).empty(); }))
            return false;
        std::string stub_port = zektest::read_file(portdir.file("port"));
        api_port = zektest::free_port();
        smpp_port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "demo demopass\n");
        server->configure("CONNECTOR http <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(api_port) + "\nUSERS=users\nROUTE=dll\n>\n"
                          "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(smpp_port) + "\nUSERS=users\nROUTE=dll\n>\n"
                          "CONNECTOR dll <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://127.0.0.1:" +
                          stub_port + path + "\nLIBRARY=" + library + "\nRETRYTIME=1\nMAXFAILEDCONNECTS=20\n" + extra +
                          ">\n");
        return server->start();
    }
    void stop()
    {
        EXPECT_EQ(server->stop(), 0);
        expect_clean_output(*server);
    }
    /* Submits one message through the HTTP API; its answer. */
    std::string submit(const std::string& dest, const std::string& text)
    {
        zektest::RunResult r = zektest::run_program(
            {zektest::find_program("curl"), "-sS", "--max-time", "20",
             "http://127.0.0.1:" + std::to_string(api_port) +
                 "/bin/send?USERNAME=demo&PASSWORD=demopass&DESTADDR=" + dest + "&MESSAGE=" + text});
        return r.out + r.err;
    }
    std::vector<Request> requests() const
    {
        std::vector<Request> found;
        for (const std::string& line : lines_with(stub->out(), "req "))
            found.push_back(fields_of(line));
        return found;
    }
    /* The recorded requests whose path or body holds text. */
    std::vector<Request> requests_with(const std::string& text) const
    {
        std::vector<Request> found;
        for (const auto& r : requests())
            if (r.at("path").find(text) != std::string::npos || r.at("body").find(text) != std::string::npos)
                found.push_back(r);
        return found;
    }
    bool wait_requests(const std::string& text, size_t n) const
    {
        return zektest::poll_until([&] { return requests_with(text).size() >= n; }, std::chrono::seconds(30));
    }
    std::string connector_log() const { return server->log("connector.dll"); }

    zektest::TempDir portdir{"zek-dll"};
    std::unique_ptr<zektest::Peer> stub;
    std::unique_ptr<zektest::Zekd> server;
    int api_port = 0;
    int smpp_port = 0;
};

/* A driver asking for a second exchange gets it on the same kept-alive
 * connection, with the cookie the service set; the entry is then sent. */
TEST_F(DllConnector, TwoCyclesOnOneConnectionThenSent)
{
    ASSERT_TRUE(start("DEFAULT_SMSCOP=2\n")) << server->output();
    submit("4670000001", "cycles2");
    ASSERT_TRUE(wait_requests("cycle=1", 1)) << stub->out() << connector_log();
    ASSERT_TRUE(server->wait_log("connector.dll", "SEND OK")) << connector_log();
    auto first = requests_with("cycle=0");
    auto second = requests_with("cycle=1");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0]["conn"], second[0]["conn"]);
    EXPECT_NE(second[0]["cookie"].find("sid="), std::string::npos) << second[0]["cookie"];
    /* The login came first, before the service set its cookie. */
    EXPECT_EQ(requests_with("op=login").at(0)["cookie"], "-");
    EXPECT_EQ(first[0]["close"], "0");
    stop();
}

/* The operation picks the request: 2 posts the request as it is, 3 posts
 * it as a form, others ask with a GET query, which joins a query the
 * address already has without a second "?". */
TEST_F(DllConnector, OperationPicksTheRequestForm)
{
    struct Case {
        const char* label;
        const char* smscop;
        const char* path;
        const char* method;
        const char* ctype;
        const char* path_prefix;
    };
    const Case cases[] = {
        {"raw body", "2", "/dll", "POST", "-", "/dll"},
        {"form", "3", "/dll", "POST", "application/x-www-form-urlencoded", "/dll"},
        {"query", "1", "/dll", "GET", "-", "/dll?op=send"},
        {"query joined", "1", "/dll?key=1", "GET", "-", "/dll?key=1op=send"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start(std::string("DEFAULT_SMSCOP=") + c.smscop + "\n", c.path)) << server->output();
        submit("4670000002", "form");
        ASSERT_TRUE(wait_requests("text=form", 1)) << stub->out() << connector_log();
        Request r = requests_with("text=form")[0];
        EXPECT_EQ(r["method"], c.method);
        EXPECT_EQ(r["ctype"].rfind(c.ctype, 0), 0u) << r["ctype"];
        EXPECT_EQ(r["path"].rfind(c.path_prefix, 0), 0u) << r["path"];
        EXPECT_EQ(std::count(r["path"].begin(), r["path"].end(), '?'), c.smscop[0] == '1' ? 1 : 0) << r["path"];
        stop();
    }
}

/* A 500 fails the dialog, unless the connector ignores the transport
 * status: then the driver reads the reply and the entry is sent. */
TEST_F(DllConnector, TransportStatusFailsUnlessIgnored)
{
    struct Case {
        const char* label;
        const char* extra;
        const char* outcome;
    };
    const Case cases[] = {
        {"status counts", "", "SEND ERR"},
        {"status ignored", "DLL_IGNORE_TRANSPORT_STATUS=1\n", "SEND OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start(std::string("DEFAULT_SMSCOP=2\n") + c.extra)) << server->output();
        submit("4670000003", "reply500");
        ASSERT_TRUE(server->wait_log("connector.dll", c.outcome)) << connector_log();
        EXPECT_TRUE(server->wait_log("debug", "error=500")) << server->log("debug");
        stop();
    }
}

/* A driver that holds the connector in a follow-up call stops its
 * entries; the next poll starts with the hold flag, and a driver that
 * clears it releases the connector, so the entry waiting goes out. */
TEST_F(DllConnector, HoldFlagHoldsAndReleases)
{
    ASSERT_TRUE(start("DEFAULT_SMSCOP=2\nPOLLRECEIVE=1\n")) << server->output();
    submit("4670000004", "holdme");
    ASSERT_TRUE(wait_requests("text=holdme", 1)) << stub->out();
    submit("4670000005", "after");
    ASSERT_TRUE(wait_requests("held=1", 1)) << stub->out() << connector_log();
    ASSERT_TRUE(wait_requests("text=after", 1)) << stub->out() << connector_log();
    /* The waiting entry left only after the poll that released it. */
    auto all = requests();
    size_t held_at = 0, after_at = 0;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i]["body"].find("held=1") != std::string::npos && held_at == 0)
            held_at = i + 1;
        if (all[i]["body"].find("text=after") != std::string::npos)
            after_at = i + 1;
    }
    EXPECT_LT(held_at, after_at) << stub->out();
    stop();
}

/* Driver flags: 0x8 takes the entry itself (no unpacked message); 0x2
 * completes sent entries itself (the worker only counts them). */
TEST_F(DllConnector, DriverFlagsTakeOrCompleteTheEntry)
{
    struct Case {
        const char* label;
        const char* config;
        const char* unpacked;
    };
    const Case cases[] = {
        {"takes the entry", "flags=8", "unpacked=0"},
        {"completes itself", "flags=2", "unpacked=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start(std::string("DEFAULT_SMSCOP=2\nLIBRARY_CONFIG=") + c.config + "\n")) << server->output();
        submit("4670000006", "flagged");
        ASSERT_TRUE(wait_requests("text=flagged", 1)) << stub->out() << connector_log();
        Request r = requests_with("text=flagged")[0];
        EXPECT_NE(r["body"].find(c.unpacked), std::string::npos) << r["body"];
        EXPECT_NE(r["body"].find("to=4670000006"), std::string::npos) << r["body"];
        ASSERT_TRUE(server->wait_log("connector.dll", "SEND OK")) << connector_log() << server->output();
        stop();
        EXPECT_EQ(zektest::Zekd::occurrences(connector_log(), "SEND OK"), 1u) << connector_log();
    }
}

/* A refused login fails the entry's login and sends no message. */
TEST_F(DllConnector, RefusedLoginSendsNothing)
{
    ASSERT_TRUE(start("DEFAULT_SMSCOP=2\nLIBRARY_CONFIG=loginfail\n")) << server->output();
    submit("4670000007", "nologin");
    ASSERT_TRUE(wait_requests("fail=1", 1)) << stub->out();
    ASSERT_TRUE(server->wait_log("debug", "login  status 2")) << server->log("debug");
    EXPECT_TRUE(requests_with("text=nologin").empty()) << stub->out();
    stop();
}

/* A reply that does not come in time, and an HTTP/1.0 reply, each close
 * the connection: the next message goes on a new one. */
TEST_F(DllConnector, FailedReadAndHttp10ReplyClose)
{
    struct Case {
        const char* label;
        const char* text;
    };
    const Case cases[] = {
        {"read time-out", "slow"},
        {"HTTP/1.0 reply", "http10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start("DEFAULT_SMSCOP=2\n")) << server->output();
        submit("4670000008", c.text);
        ASSERT_TRUE(wait_requests(std::string("text=") + c.text, 1)) << stub->out();
        submit("4670000009", "next");
        ASSERT_TRUE(wait_requests("text=next", 1)) << stub->out() << connector_log();
        EXPECT_NE(requests_with(std::string("text=") + c.text)[0]["conn"], requests_with("text=next")[0]["conn"]);
        stop();
    }
}

/* A reply that never comes is no refusal: the entry is tried again
 * after RETRYTIME instead of ending as failed. */
TEST_F(DllConnector, UnansweredRequestIsTriedAgain)
{
    ASSERT_TRUE(start("DEFAULT_SMSCOP=2\nMAXTRIES=3\n")) << server->output();
    submit("4670000010", "slow");
    ASSERT_TRUE(wait_requests("text=slow", 2)) << stub->out() << connector_log();
    EXPECT_TRUE(server->wait_log("debug", "it is tried again later")) << server->log("debug");
    stop();
}

/* A driver without a message encoder is named at creation, and its
 * messages fail rather than pass as sent. */
TEST_F(DllConnector, NoMessageEncoderFailsTheEntry)
{
    ASSERT_TRUE(start("DEFAULT_SMSCOP=2\n", "/dll", ZEK_TEST_DLL_NOENCODER)) << server->output();
    EXPECT_TRUE(server->wait_log("connector.dll", "has no driver_encodemessage")) << connector_log();
    submit("4670000010", "lost");
    ASSERT_TRUE(server->wait_log("connector.dll", "has no message encoder")) << connector_log();
    EXPECT_TRUE(server->wait_log("connector.dll", "SEND ERR (info=\"2\")")) << connector_log();
    EXPECT_EQ(zektest::Zekd::occurrences(connector_log(), "SEND OK"), 0u) << connector_log();
    stop();
}

/* An incoming message decoded while a message is being sent is accepted
 * and acknowledged to the driver with its status and new id; the message
 * being sent is then completed as before (the sanitizer checks that
 * neither is used after it was released). */
TEST_F(DllConnector, IncomingMessageDuringSend)
{
    ASSERT_TRUE(start("DEFAULT_SMSCOP=2\nROUTE=dll\n")) << server->output();
    submit("4670000011", "say%20mo");
    ASSERT_TRUE(wait_requests("text=say", 1)) << stub->out();
    ASSERT_TRUE(server->wait_log("connector.dll", "SEND OK")) << connector_log();
    /* The incoming message is routed out again: its send carries the
     * acknowledgement of its own acceptance. */
    ASSERT_TRUE(wait_requests("mo_ack=0%253A", 1)) << stub->out() << connector_log();
    stop();
}

/* Reports the driver decodes are dropped without ALLOW_INJECT_DLR. */
TEST_F(DllConnector, ReportsDroppedWithoutAllowInjectDlr)
{
    ASSERT_TRUE(start("DEFAULT_SMSCOP=2\nPOLLRECEIVE=1\n")) << server->output();
    submit("4670000012", "plain");
    ASSERT_TRUE(server->wait_log("connector.dll", "SEND OK")) << connector_log();
    ASSERT_TRUE(server->wait_log("general", "report dropped")) << server->log("general") << connector_log();
    stop();
}

/* End to end: an npm SMPP client asks for a receipt; the driver's
 * message centre id is kept with the entry, and the report of the next
 * poll reaches the client. */
TEST_F(DllConnector, SmppClientGetsTheReceipt)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start("DEFAULT_SMSCOP=2\nPOLLRECEIVE=1\nALLOW_INJECT_DLR=1\n")) << server->output();
    std::string plan = R"({"submit":[{"source_addr":"4612345","destination_addr":"4670000013",)"
                       R"("short_message":"receipt please","registered_delivery":1}],"receipts":1})";
    zektest::Peer client(
        {"node", kPeers + "smpproad_client.js", std::to_string(smpp_port), "demo", "demopass", plan});
    EXPECT_NE(client.wait(std::chrono::seconds(45)), -1) << client.out() << client.err();
    EXPECT_NE(client.out().find("receipt "), std::string::npos) << client.out() << server->log("general");
    /* The centre's id went with the entry as its SCTS. */
    EXPECT_TRUE(server->wait_log("connector.dll", "021:M1")) << connector_log();
    stop();
}

}  // namespace
