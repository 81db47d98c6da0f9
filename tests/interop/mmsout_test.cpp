// Outgoing MMS connectors of the built zekd against a small MMS centre on
// Python's http.server (tests/interop/mmsc_peer.py): texts submitted with
// curl through the HTTP API leave as MMS over MM1, EAIF and MM7 on a kept
// connection; the centre's answers decide the outcome (M-Send.conf Ok and
// refused, the EAIF message-id header switching an MM1 connector, an MM7
// fault); a WAP push entry is refused with 501; a push initiator's result
// notification for a PAP push reaches the npm "smpp" client that sent the
// message. The server must stop with status 0 and a clean sanitizer
// report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/httpapi.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";
const std::string kCentre = std::string(ZEK_SOURCE_DIR) + "/tests/interop/mmsc_peer.py";

class MmsOut : public ::testing::Test {
protected:
    /* The centre, then the server with the HTTP API "http" (user demo)
     * routing to the outgoing connector "out" of the protocol, posting to
     * the centre's path. */
    bool start(const std::string& protocol, const std::string& path, const std::string& extra = "",
               const std::string& more_connectors = "")
    {
        unlink(portdir.file("port").c_str());
        centre = std::make_unique<zektest::Peer>(std::vector<std::string>{"python3", kCentre, portdir.file("port")});
        if (!zektest::poll_until([&] { return !zektest::read_file(portdir.file("port")).empty(); }))
            return false;
        centre_port = zektest::read_file(portdir.file("port"));
        api_port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "demo demopass\n");
        server->configure("CONNECTOR http <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          std::to_string(api_port) + "\nUSERS=users\nROUTE=out\n>\n"
                          "CONNECTOR out <\nPROTOCOL=" + protocol + "\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://127.0.0.1:" +
                          centre_port + path + "\nRETRYTIME=1\n" + extra + ">\n" + more_connectors);
        return server->start();
    }
    void stop()
    {
        EXPECT_EQ(server->stop(), 0);
        expect_clean_output(*server);
    }
    std::string submit(const std::string& dest, const std::string& text, const std::string& more = "")
    {
        return zektest::api_submit(api_port, dest, text, more);
    }
    std::vector<std::map<std::string, std::string>> requests() const { return zektest::recorded_requests(*centre); }
    bool wait_requests(size_t n) const
    {
        return zektest::poll_until([&] { return requests().size() >= n; }, std::chrono::seconds(20));
    }

    zektest::TempDir portdir{"zek-mmsout"};
    std::unique_ptr<zektest::Peer> centre;
    std::unique_ptr<zektest::Zekd> server;
    std::string centre_port;
    int api_port = 0;
};

/* Texts to an MM7 centre go as one text/plain part over one connection;
 * each request is HTTP/1.0 and so closes. */
TEST_F(MmsOut, TextsReachAnMM7CentreAsOnePartMms)
{
    ASSERT_TRUE(start("MM7", "/mm7")) << server->output();
    submit("4670000001", "hello%20mms");
    ASSERT_TRUE(wait_requests(1)) << server->log("connector.out");
    auto r = requests();
    EXPECT_EQ(r[0]["type"], "multipart/related");
    EXPECT_EQ(r[0]["parts"], "2");
    EXPECT_EQ(r[0]["text"], "hello%20mms");
    EXPECT_EQ(r[0]["close"], "1");
    ASSERT_TRUE(server->wait_log("debug", "status ok, statuscode=1000")) << server->log("debug");
    EXPECT_TRUE(server->wait_log("connector.out", "SEND OK")) << server->log("connector.out");
    stop();
}

/* An MM1 centre's M-Send.conf decides: Ok delivers, 130 fails with -130. */
TEST_F(MmsOut, MM1SendConfDecides)
{
    ASSERT_TRUE(start("MM1", "/mm1ok")) << server->output();
    submit("4670000001", "one");
    submit("4670000002", "two");
    ASSERT_TRUE(wait_requests(2)) << server->log("connector.out");
    auto r = requests();
    EXPECT_EQ(r[0]["type"], "application/vnd.wap.mms-message");
    EXPECT_EQ(r[0]["conn"], r[1]["conn"]);
    EXPECT_EQ(r[0]["close"], "0");
    ASSERT_TRUE(server->wait_log("debug", "status ok, statuscode=-128", 2)) << server->log("debug");
    stop();

    ASSERT_TRUE(start("MM1", "/mm1refused")) << server->output();
    submit("4670000003", "three");
    ASSERT_TRUE(server->wait_log("debug", "status failed, statuscode=-130")) << server->log("debug");
    EXPECT_TRUE(server->wait_log("connector.out", "SEND ERR")) << server->log("connector.out");
    stop();
}

/* The EAIF message-id header makes an MM1 connector EAIF for good. */
TEST_F(MmsOut, EAIFHeaderSwitchesMM1)
{
    ASSERT_TRUE(start("MM1", "/eaif")) << server->output();
    submit("4670000001", "one");
    ASSERT_TRUE(server->wait_log("debug", "switching to protocol EAIF")) << server->log("debug");
    ASSERT_TRUE(server->wait_log("debug", "status ok, statuscode=-128")) << server->log("debug");
    submit("4670000002", "two");
    ASSERT_TRUE(server->wait_log("debug", "status ok, statuscode=-128", 2)) << server->log("debug");
    EXPECT_EQ(zektest::Zekd::occurrences(server->log("debug"), "switching to protocol EAIF"), 1u);
    stop();
}

/* An MM7 fault's status is the outcome. */
TEST_F(MmsOut, MM7FaultGivesItsStatus)
{
    ASSERT_TRUE(start("MM7", "/mm7fault")) << server->output();
    submit("4670000001", "x");
    ASSERT_TRUE(server->wait_log("debug", "status failed, statuscode=4006")) << server->log("debug");
    stop();
}

/* A CMGPAP push initiator: Basic credentials, a new connection for every
 * push, the push-response's 1001 delivers. */
TEST_F(MmsOut, CMGPAPPushesWithCredentialsAndCloses)
{
    ASSERT_TRUE(start("CMGPAP", "/pap", "XAUTH=basic\nXAUTHUSERNAME=pi\nXAUTHPASSWORD=pw\n")) << server->output();
    submit("4670000001", "one");
    submit("4670000002", "two");
    ASSERT_TRUE(wait_requests(2)) << server->log("connector.out");
    auto r = requests();
    EXPECT_EQ(r[0]["auth"], "Basic%20cGk6cHc=");
    EXPECT_EQ(r[0]["close"], "1");
    EXPECT_NE(r[0]["conn"], r[1]["conn"]);
    ASSERT_TRUE(server->wait_log("debug", "status ok, statuscode=1001", 2)) << server->log("debug");
    stop();
}

/* A WAP push entry fails without reaching the centre; the next message
 * goes on. */
TEST_F(MmsOut, WapPushIsRefusedWith501)
{
    ASSERT_TRUE(start("MM1", "/mm1ok")) << server->output();
    submit("4670000001", "push", "&MSGTYPE=9");
    ASSERT_TRUE(server->wait_log("connector.out", "Invalid message type for outgoing MMS"))
        << server->log("connector.out");
    submit("4670000003", "after");
    ASSERT_TRUE(wait_requests(1)) << server->log("connector.out");
    EXPECT_EQ(requests().size(), 1u);
    stop();
}

/* A push initiator's result notification for a message an SMPP client
 * sent out as a PAP push reaches that client as its receipt: the push id
 * the centre answered 1001 with is the key the notification names, and
 * its recipient may be written as the push went out ("WAPPUSH=...") or
 * plainly, and its message-state becomes the receipt's state. The pushes went out through another connector, so the
 * incoming PAP connector takes their reports with ALLOW_INJECT_DLR. */
TEST_F(MmsOut, PapResultNotificationsReachTheSmppClient)
{
    ZEK_REQUIRE_NPM_PEERS();
    int smpp_port = zektest::free_port();
    int pap_port = zektest::free_port();
    ASSERT_TRUE(start("PAP", "/pap", "",
                      "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          std::to_string(smpp_port) +
                          "\nUSERS=users\nROUTE=out\n>\n"
                          "CONNECTOR papin <\nPROTOCOL=PAP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          std::to_string(pap_port) + "\nALLOW_INJECT_DLR=1\n>\n"))
        << server->output();
    /* One client sends both messages; the one outgoing instance pushes
     * them in turn, so the centre's push ids P-1 and P-2 go with the
     * first and the second. */
    const struct {
        const char* pushid;
        const char* address;
        const char* state;
        const char* smpp_state;
    } cases[] = {
        {"P-1", "WAPPUSH=4670000060/TYPE=PLMN@ppg.example", "delivered", "2"},
        {"P-2", "4670000061/TYPE=PLMN", "expired", "3"},
    };
    std::string plan = R"({"submit":[{"source_addr":"4612345","destination_addr":"4670000060",)"
                       R"("short_message":"push me","registered_delivery":1},)"
                       R"({"source_addr":"4612345","destination_addr":"4670000061",)"
                       R"("short_message":"push me too","registered_delivery":1}],"receipts":2,"stay":false})";
    zektest::Peer client({"node", kPeers + "smpproad_client.js", std::to_string(smpp_port), "demo", "demopass", plan});
    std::vector<std::string> answers = client.wait_for("answer submit_sm_resp 0 ", 2);
    ASSERT_EQ(answers.size(), 2u) << client.out();
    /* A report is matched once its push is answered and the id recorded. */
    ASSERT_TRUE(server->wait_log("debug", "status ok, statuscode=1001", 2)) << server->log("debug");
    EXPECT_EQ(requests().size(), 2u);

    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].address);
        zektest::TempDir dir("zek-papresult");
        dir.write("body", std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
                                      "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n<pap><resultnotification-message "
                                      "push-id=\"") +
                              cases[i].pushid + "\" message-state=\"" + cases[i].state +
                              "\" code=\"1000\"><address address-value=\"" +
                              cases[i].address + "\"/></resultnotification-message></pap>\n");
        zektest::RunResult r = zektest::run_program(
            {zektest::find_program("curl"), "-sS", "--max-time", "20", "-o", dir.file("out"), "-w", "%{http_code}",
             "-H", "Content-Type: application/xml", "--data-binary", "@" + dir.file("body"),
             "http://127.0.0.1:" + std::to_string(pap_port) + "/"});
        EXPECT_EQ(r.out, "202");
        std::string reply = zektest::read_file(dir.file("out"));
        EXPECT_NE(reply.find("<resultnotification-response push-id=\"" + std::string(cases[i].pushid) +
                             "\" code=\"1001\""),
                  std::string::npos)
            << reply;
        std::vector<std::string> receipts = client.wait_for("receipt ", i + 1, std::chrono::seconds(20));
        ASSERT_EQ(receipts.size(), i + 1) << client.out() << server->log("connector.papin");
        auto f = zektest::fields_of(zektest::lines_with(client.out(), "receipt ")[i]);
        EXPECT_EQ(f["receipted_message_id"], answers[i]);
        EXPECT_EQ(f["message_state"], cases[i].smpp_state);
    }
    EXPECT_NE(client.wait(std::chrono::seconds(30)), -1);
    stop();
}

}  // namespace
