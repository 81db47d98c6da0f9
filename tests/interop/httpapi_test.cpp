// The HTTP API of the built zekd, driven by curl, jq and xmllint: message
// submission at /bin/send that reaches a message centre of the npm
// package "smpp" through an outgoing SMPP connector, the request cycle
// (kept-alive HTTP/1.1, HTTP/1.0, FORCECLOSE, HEAD), result lines and
// JSON and XML result documents, and the management endpoints under
// /admin/ behind their permission bits. The server runs as a process of
// its own on loopback ports and must stop with status 0 and a clean
// sanitizer report.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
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

/* What one curl run printed: the body and, after it, a line per transfer
 * with its status and whether it opened a connection. */
struct Curl {
    int status = -1;
    std::string out;
};

Curl curl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {zektest::find_program("curl"), "-sS", "--max-time", "20", "-w",
                                     "\n@@%{http_code} %{num_connects}\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    zektest::RunResult r = zektest::run_program(argv);
    return {r.status, r.out + r.err};
}

/* The "@@code connects" lines of a curl run, in order. */
std::vector<std::string> transfers(const std::string& out)
{
    std::vector<std::string> found;
    for (const std::string& line : lines_with(out, "@@"))
        found.push_back(line);
    return found;
}

/* The results of a body of result lines ("id\nstatus\ntext\r\n" each)
 * as "status text". */
std::vector<std::string> results_of(const std::string& body)
{
    std::vector<std::string> found;
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find("\r\n", at);
        std::string result = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? body.size() : end + 2;
        size_t first = result.find('\n');
        size_t second = first == std::string::npos ? first : result.find('\n', first + 1);
        if (second == std::string::npos) {
            found.push_back("unreadable: " + result);
            continue;
        }
        found.push_back(result.substr(first + 1, second - first - 1) + " " + result.substr(second + 1));
    }
    return found;
}

/* The text of a run of a program that reads its standard input. */
zektest::RunResult pipe_through(const std::string& program, const std::string& input,
                                const std::vector<std::string>& args)
{
    zektest::TempDir dir("zek-pipe");
    dir.write("in", input);
    std::string cmd = program;
    for (const std::string& a : args)
        cmd += " '" + a + "'";
    return zektest::run_program({"/bin/sh", "-c", cmd + " < '" + dir.file("in") + "'"});
}

class HttpApi : public ::testing::Test {
protected:
    /* The server with the HTTP connector "http" (users demo and admin),
     * the HTTP connector "admin" taking Basic credentials, and the
     * outgoing "centre" bound to an npm message centre. */
    bool start(const std::string& http_extra = "", const std::string& general = "",
               const std::string& centre_extra = "")
    {
        centre = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"node", kPeers + "smpproad_centre.js", R"({"prefix":"C"})"});
        std::vector<std::string> port_line = centre->wait_for("port ");
        if (port_line.size() != 1)
            return false;
        port = zektest::free_port();
        admin_port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "demo demopass\nboss bosspass ADMIN\n");
        server->configure("IDWINDOW=100\n" + general +
                          "CONNECTOR http <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                          std::to_string(port) + "\nUSERS=users\nROUTE=centre\n" + http_extra +
                          ">\n"
                          "CONNECTOR admin <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(admin_port) + "\nUSERS=users\nXAUTH=basic\nROUTE=centre\n" +
                          "NOTE=a\\d+\"b\n>\n"
                          "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          port_line[0] + "\nUSERNAME=zek\nPASSWORD=pw\n" + centre_extra + ">\n");
        return server->start();
    }
    void stop()
    {
        EXPECT_EQ(server->stop(), 0);
        expect_clean_output(*server);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string admin(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(admin_port) + "/admin" + path;
    }
    /* The submit_sm lines the centre printed, by destination. */
    std::map<std::string, std::map<std::string, std::string>> received() const
    {
        std::map<std::string, std::map<std::string, std::string>> by_dest;
        for (const std::string& line : lines_with(centre->out(), "got submit_sm ")) {
            auto f = fields_of(line);
            by_dest[f["dest"]] = f;
        }
        return by_dest;
    }

    /* The server with an incoming SMPP connector "in" as well (http_extra
     * goes to the HTTP connector), and an npm client that submitted a
     * message through it asking for a receipt: the centre's id of that
     * message and the id the client was answered; false when that failed. */
    bool start_with_receipt_client(const std::string& http_extra, std::unique_ptr<zektest::Peer>& client,
                                   std::string& centre_id, std::string& answer)
    {
        int smpp_port = zektest::free_port();
        if (!start(http_extra + ">\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                   std::to_string(smpp_port) + "\nUSERS=users\nROUTE=centre\n")) {
            ADD_FAILURE() << server->output();
            return false;
        }
        std::string plan = R"({"submit":[{"source_addr":"4612345","destination_addr":"4670000060",)"
                           R"("short_message":"want a receipt","registered_delivery":1}],"receipts":1,"stay":false})";
        client = std::make_unique<zektest::Peer>(std::vector<std::string>{
            "node", kPeers + "smpproad_client.js", std::to_string(smpp_port), "demo", "demopass", plan});
        std::vector<std::string> ids = centre->wait_for("got submit_sm id=", 1, std::chrono::seconds(20));
        std::vector<std::string> answers = client->wait_for("answer submit_sm_resp 0 ");
        if (ids.size() != 1 || answers.size() != 1) {
            ADD_FAILURE() << centre->out() << client->out();
            return false;
        }
        centre_id = ids[0];
        answer = answers[0];
        return true;
    }

    /* The client gets one "delivered" receipt for the message it was
     * answered the id of, and ends. */
    static void expect_delivered_receipt(zektest::Peer& client, const std::string& answer)
    {
        std::vector<std::string> receipts = client.wait_for("receipt ", 1, std::chrono::seconds(20));
        ASSERT_EQ(receipts.size(), 1u) << client.out();
        auto f = fields_of(lines_with(client.out(), "receipt ")[0]);
        EXPECT_EQ(f["receipted_message_id"], answer);
        EXPECT_EQ(f["message_state"], "2");
        EXPECT_NE(client.wait(std::chrono::seconds(30)), -1);
    }

    std::unique_ptr<zektest::Peer> centre;
    std::unique_ptr<zektest::Zekd> server;
    int port = 0;
    int admin_port = 0;
};

const std::string kLogin = "USERNAME=demo&PASSWORD=demopass";

/* Two recipients in one GET answer two result lines with their ids, over
 * a connection the next request reuses; both messages reach the centre. */
TEST_F(HttpApi, SubmissionsReachTheCentreOverAKeptAliveConnection)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start()) << server->output();
    Curl r = curl({url("/bin/send?" + kLogin + "&DESTADDR=4670000001&DESTADDR=4670000002&MESSAGE=hello"),
                   url("/bin/send.txt?" + kLogin + "&DESTADDR=4670000003&MESSAGE=again")});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(transfers(r.out), (std::vector<std::string>{"@@200 1", "@@200 0"})) << r.out;
    std::vector<std::string> oks = lines_with(r.out, "OK");
    EXPECT_EQ(oks.size(), 3u) << r.out;
    EXPECT_EQ(centre->wait_for("got submit_sm ", 3, std::chrono::seconds(20)).size(), 3u) << centre->out();
    auto got = received();
    EXPECT_EQ(got["4670000001"]["text"], "68656c6c6f");
    EXPECT_EQ(got["4670000002"]["text"], "68656c6c6f");
    EXPECT_EQ(got["4670000003"]["text"], "616761696e");
    stop();
}

/* The rules of the submission parameters, one case each, as POST forms. */
TEST_F(HttpApi, ParameterRulesAnswerTheirResults)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start()) << server->output();
    const struct {
        const char* label;
        std::string query;
        std::string result; /* the body up to the first CR */
        int status;
        const char* dest;   /* reaches the centre */
        const char* field;  /* of the centre's line */
        const char* value;
    } cases[] = {
        {"no recipient", kLogin + "&MESSAGE=x", "-1\n8\nRecipient (DESTADDR) is missing", 200, nullptr, "", ""},
        {"UCS-2 text", kLogin + "&DESTADDR=4670000010&CHARCODE=UCS-2&MESSAGE=0041", "0\nOK", 200, "4670000010",
         "text", "41"},
        {"odd UCS-2 text", kLogin + "&DESTADDR=4670000011&CHARCODE=4&MESSAGE=041", "-1\n11\nInvalid message data.",
         200, nullptr, "", ""},
        {"UDH with its length byte", kLogin + "&DESTADDR=4670000012&UDH=050003A30201&MESSAGE=a", "0\nOK", 200,
         "4670000012", "udh", "050003a30201"},
        {"UDH without its length byte", kLogin + "&DESTADDR=4670000013&UDH=0003A30201&MESSAGE=a", "0\nOK", 200,
         "4670000013", "udh", "050003a30201"},
        {"UDH too long", kLogin + "&DESTADDR=4670000014&MESSAGE=a&UDH=" + std::string(4096, 'A'),
         "-1\n15\nInconsistent UDH values.", 200, nullptr, "", ""},
        {"report without ALLOW_INJECT_DLR", kLogin + "&DESTADDR=4670000015&MSGTYPE=5&ORIGID=C1",
         "-1\n10\nInjecting delivery report not allowed", 200, nullptr, "", ""},
        {"wrong password", "USERNAME=demo&PASSWORD=nope&DESTADDR=4670000016&MESSAGE=x", "-1\n3\nLogin failed", 401,
         nullptr, "", ""},
        {"no parameters", "", "-1\n2\nMandatory parameters are missing", 200, nullptr, "", ""},
        {"a report request by its address", kLogin + "&DESTADDR=4670000017&MESSAGE=x&DLRADDRESS=http://a/",
         "0\nOK", 200, "4670000017", "registered_delivery", "1"},
        {"a destination longer than any address", kLogin + "&DESTADDR=" + std::string(255, '4') + "&MESSAGE=x",
         "-1\n8\nReceiver (DESTADDR) too long, rejected", 200, nullptr, "", ""},
        {"the longest destination", kLogin + "&DESTADDR=4670000018@" + std::string(243, 'e') + "&MESSAGE=x",
         "0\nOK", 200, nullptr, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Curl r = curl({"--data-raw", c.query, url("/bin/send")});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(transfers(r.out), std::vector<std::string>{"@@" + std::to_string(c.status) + " 1"}) << r.out;
        std::string body = r.out.substr(0, r.out.find('\r'));
        if (std::string(c.result).starts_with("0\n"))
            body = body.substr(body.find('\n') + 1);
        EXPECT_EQ(body, c.result) << r.out;
        if (c.dest != nullptr) {
            ASSERT_TRUE(zektest::poll_until([&] { return received().count(c.dest) == 1; },
                                            std::chrono::seconds(20)))
                << centre->out();
            EXPECT_EQ(received()[c.dest][c.field], c.value) << centre->out();
        }
    }
    stop();
}

/* JSON and XML result documents read by independent parsers: a JSON body
 * with a lower-case member name, and a result text holding a quote and a
 * line feed. */
TEST_F(HttpApi, ResultDocumentsParse)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start()) << server->output();
    Curl j = curl({"-H", "Content-Type: application/json", "--data",
                   R"({"username":"demo","password":"demopass","destaddr":"4670000020","message":"h\u00e9"})",
                   url("/bin/send.json")});
    ASSERT_EQ(j.status, 0) << j.out;
    std::string doc = j.out.substr(0, j.out.find("\n@@"));
    zektest::RunResult status = pipe_through("jq", doc, {"-r", ".results[0].status, .results[0].statustext"});
    EXPECT_EQ(status.out, "0\nOK\n") << doc;
    ASSERT_TRUE(zektest::poll_until([&] { return received().count("4670000020") == 1; }, std::chrono::seconds(20)))
        << centre->out();

    Curl bad = curl({url("/bin/send.json?" + kLogin + "&DESTADDR=4670000021&MESSAGE=x&UDH=%22zz%0Aq")});
    doc = bad.out.substr(0, bad.out.find("\n@@"));
    zektest::RunResult text = pipe_through("jq", doc, {"-r", ".results[0].statustext"});
    EXPECT_EQ(text.status, 0) << doc;
    EXPECT_EQ(text.out, "Inconsistent UDH values:\"zz\nq\n") << doc;

    Curl x = curl({url("/bin/send.xml?" + kLogin + "&DESTADDR=4670000022&DESTADDR=4670000023&MESSAGE=%3C%26%3E")});
    doc = x.out.substr(0, x.out.find("\n@@"));
    EXPECT_EQ(pipe_through("xmllint", doc, {"--noout", "-"}).status, 0) << doc;
    EXPECT_EQ(zektest::Zekd::occurrences(doc, "<status>0</status>"), 2u) << doc;
    stop();
}

/* The request cycle: HTTP/1.0 closes after its one request, HEAD gets
 * 501 and a close, paths outside the API get 404, and a POST with an
 * empty body takes its parameters from the query string. */
TEST_F(HttpApi, RequestCycle)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start()) << server->output();
    Curl old = curl({"--http1.0", "-H", "Connection: keep-alive", url("/parlayx.json"), url("/hlrlookup.txt")});
    EXPECT_EQ(transfers(old.out), (std::vector<std::string>{"@@404 1", "@@404 1"})) << old.out;

    Curl head = curl({"-I", url("/bin/send?" + kLogin), url("/bin/send?" + kLogin)});
    EXPECT_EQ(transfers(head.out), (std::vector<std::string>{"@@501 1", "@@501 1"})) << head.out;
    EXPECT_NE(head.out.find("Connection: close"), std::string::npos) << head.out;

    Curl post = curl({"-X", "POST", "-H", "Content-Length: 0",
                      url("/bin/send?" + kLogin + "&DESTADDR=4670000030&MESSAGE=q")});
    EXPECT_NE(post.out.find("\n0\nOK"), std::string::npos) << post.out;
    stop();
}

/* A form says its charset, which is honoured (a form without one is read
 * by the connector's rules, as ever); a request line past the limit is
 * answered 414, not reset. */
TEST_F(HttpApi, FormCharsetAndOverlongRequestLine)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start()) << server->output();
    Curl form = curl({"-H", "Content-Type: application/x-www-form-urlencoded; charset=utf-8", "--data-raw",
                      kLogin + "&DESTADDR=4670000031&MESSAGE=%CE%A9%C3%AD", url("/bin/send")});
    EXPECT_NE(form.out.find("\n0\nOK"), std::string::npos) << form.out;
    ASSERT_TRUE(zektest::poll_until([&] { return received().count("4670000031") == 1; }, std::chrono::seconds(20)))
        << centre->out();
    EXPECT_EQ(received()["4670000031"]["data_coding"], "8") << centre->out();
    EXPECT_EQ(received()["4670000031"]["text"], "03a900ed") << centre->out();

    Curl longline = curl({url("/bin/send?" + kLogin + "&MESSAGE=" + std::string(5000, 'a'))});
    EXPECT_EQ(transfers(longline.out), std::vector<std::string>{"@@414 1"}) << longline.out;
    EXPECT_EQ(longline.status, 0) << longline.out;
    stop();
}

TEST_F(HttpApi, ForceCloseAnswersOneRequestPerConnection)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start("FORCECLOSE=1\n")) << server->output();
    Curl r = curl({url("/nothing"), url("/nothing")});
    EXPECT_EQ(transfers(r.out), (std::vector<std::string>{"@@404 1", "@@404 1"})) << r.out;
    stop();
}

/* A URL handler of the connector answers every path under its prefix,
 * on the same kept-alive connection as the server's own endpoints. */
TEST_F(HttpApi, AUrlHandlerAnswersUnderItsPrefix)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start("URLHANDLER=/sms:" + std::string(ZEK_TEST_URLHANDLERS) + ":echo\n")) << server->output();
    Curl r = curl({url("/sms/abc"), url("/bin/send?" + kLogin + "&DESTADDR=4670000040&MESSAGE=x")});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(transfers(r.out), (std::vector<std::string>{"@@200 1", "@@200 0"})) << r.out;
    EXPECT_NE(r.out.find("doc=/abc"), std::string::npos) << r.out;
    EXPECT_EQ(lines_with(r.out, "OK").size(), 1u) << r.out;
    EXPECT_EQ(centre->wait_for("got submit_sm ", 1, std::chrono::seconds(20)).size(), 1u) << centre->out();
    stop();
}

/* A handler's submission is checked with the credentials it names, queued,
 * and the handler is called again to answer with the message's id. */
TEST_F(HttpApi, AUrlHandlerSubmitsAMessageAndAnswersItsId)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start("URLHANDLER=/sms:" + std::string(ZEK_TEST_URLHANDLERS) + ":submit_demo\n"))
        << server->output();
    Curl r = curl({url("/sms")});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(transfers(r.out), (std::vector<std::string>{"@@200 1"})) << r.out;
    EXPECT_NE(r.out.find(" result=0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("id= "), std::string::npos) << "the message has an id: " << r.out;
    EXPECT_EQ(centre->wait_for("got submit_sm ", 1, std::chrono::seconds(20)).size(), 1u) << centre->out();
    EXPECT_EQ(received()["4670000041"]["text"], "6869");
    stop();
}

/* The management endpoints: the connector list read by jq, operations
 * behind their permission bits, and a login that never carries over to
 * a request without credentials. */
TEST_F(HttpApi, AdminEndpoints)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start("MAXQUEUESIZE=50\n")) << server->output();
    Curl list = curl({"-u", "boss:bosspass", admin("/connectors.json")});
    std::string doc = list.out.substr(0, list.out.find("\n@@"));
    zektest::RunResult names = pipe_through("jq", doc, {"-c", "[.list[].name], [.list[].type], "
                                                              "[.list[] | has(\"max_queuesize\")]"});
    EXPECT_EQ(names.out, "[\"admin\",\"centre\",\"http\"]\n[\"INCOMING\",\"OUTGOING\",\"INCOMING\"]\n"
                         "[false,false,true]\n")
        << doc;

    const struct {
        const char* label;
        std::vector<std::string> args;
        std::string transfer;
        std::string body;
    } cases[] = {
        {"hold by a user", {"-u", "demo:demopass", admin("/connector/centre/hold")}, "@@401 1", ""},
        {"unknown operation", {"-u", "boss:bosspass", admin("/connector/centre/spin")}, "@@200 1",
         "{ \"error\": \"Unknown operation spin\" }"},
        {"move to a missing target", {"-u", "boss:bosspass", admin("/connector/centre/moveall/nosuch")}, "@@404 1",
         ""},
        {"queue of no connector", {"-u", "boss:bosspass", admin("/queue/nosuch")}, "@@404 1", ""},
        {"no pools", {"-u", "boss:bosspass", admin("/satpools.json")}, "@@200 1", "{ \"list\": [ ] }"},
        {"no credentials", {admin("/connectors.json")}, "@@401 1", "-1\n3\nLogin failed\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Curl r = curl(c.args);
        EXPECT_EQ(transfers(r.out), std::vector<std::string>{c.transfer}) << r.out;
        EXPECT_EQ(r.out.substr(0, r.out.find("\n@@")), c.body) << r.out;
    }

    /* A client logged in by /bin/send on this connection is not an
     * administrator of the next request. */
    Curl same = curl({url("/bin/send?" + kLogin + "&DESTADDR=4670000040&MESSAGE=x"), url("/admin/connectors.json")});
    EXPECT_EQ(transfers(same.out), (std::vector<std::string>{"@@200 1", "@@401 0"})) << same.out;

    ASSERT_TRUE(zektest::poll_until([&] { return received().count("4670000040") == 1; }, std::chrono::seconds(20)))
        << centre->out();
    Curl hold = curl({"-u", "boss:bosspass", admin("/connector/centre/hold")});
    EXPECT_EQ(hold.out.substr(0, hold.out.find("\n@@")), "{}") << hold.out;
    Curl held = curl({url("/bin/send?" + kLogin + "&DESTADDR=4670000041&MESSAGE=x")});
    EXPECT_NE(held.out.find("\n0\nOK"), std::string::npos) << held.out;
    Curl queue = curl({"-u", "boss:bosspass", admin("/queue/centre")});
    doc = queue.out.substr(0, queue.out.find("\n@@"));
    EXPECT_EQ(pipe_through("jq", doc, {"-c", "[.queuesize, .queue[0].destaddr]"}).out, "[1,\"4670000041\"]\n")
        << doc;
    EXPECT_EQ(received().count("4670000041"), 0u);
    Curl unhold = curl({"-u", "boss:bosspass", admin("/connector/centre/unhold")});
    EXPECT_EQ(unhold.out.substr(0, unhold.out.find("\n@@")), "{}") << unhold.out;
    EXPECT_TRUE(zektest::poll_until([&] { return received().count("4670000041") == 1; }, std::chrono::seconds(20)))
        << centre->out();
    stop();
}

}  // namespace

namespace {

/* The configuration dump: only for users holding the reload bit, secrets
 * and values from the environment hidden, a file name relative to the
 * installation, and JSON that parses whatever the values hold. */
TEST_F(HttpApi, ConfigurationDumpHidesSecrets)
{
    ZEK_REQUIRE_NPM_PEERS();
    setenv("ZEK_CONNECTOR_http__NOTE", "from-env", 1);
    bool started = start();
    unsetenv("ZEK_CONNECTOR_http__NOTE");
    ASSERT_TRUE(started) << server->output();
    Curl user = curl({"-u", "demo:demopass", admin("/config")});
    EXPECT_EQ(transfers(user.out), std::vector<std::string>{"@@401 1"}) << user.out;

    Curl text = curl({"-u", "boss:bosspass", admin("/config")});
    EXPECT_EQ(transfers(text.out), std::vector<std::string>{"@@200 1"}) << text.out;
    EXPECT_NE(text.out.find("\n\nCONNECTOR centre <\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n# PASSWORD value is hidden.\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("PASSWORD=pw"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n# NOTE set from the environment, value is hidden.\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("from-env"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nNOTE=a\\d+\"b\n"), std::string::npos) << text.out;

    Curl json = curl({"-u", "boss:bosspass", admin("/config.json")});
    std::string doc = json.out.substr(0, json.out.find("\n@@"));
    zektest::RunResult r = pipe_through("jq", doc,
                                        {"-r", ".config.connectors.admin.NOTE, .config.connectors.centre.PASSWORD, "
                                               ".config.connectors.http.NOTE, .config.connectors.http.USERS"});
    EXPECT_EQ(r.out, "a\\d+\"b\nvalue is hidden.\nset from the environment, value is hidden.\nusers\n") << doc;
    stop();
}

}  // namespace

namespace {

/* HTTPS: the same submission over TLS, two requests on one connection. */
TEST_F(HttpApi, SubmissionOverTls)
{
    ZEK_REQUIRE_NPM_PEERS();
    zektest::TempDir certs("zek-https");
    zektest::RunResult made =
        zektest::run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              certs.file("key.pem"), "-out", certs.file("cert.pem"), "-days", "1", "-subj",
                              "/CN=localhost"},
                             {}, std::chrono::seconds(60));
    ASSERT_EQ(made.status, 0) << made.err;
    certs.write("server.pem", zektest::read_file(certs.file("key.pem")) + zektest::read_file(certs.file("cert.pem")));
    ASSERT_TRUE(start("SSL=1\nSSL_KEYFILE=" + certs.file("server.pem") + "\n")) << server->output();
    Curl r = curl({"--cacert", certs.file("cert.pem"), "--resolve", "localhost:" + std::to_string(port) + ":127.0.0.1",
                   "https://localhost:" + std::to_string(port) + "/bin/send?" + kLogin +
                       "&DESTADDR=4670000050&MESSAGE=tls",
                   "https://localhost:" + std::to_string(port) + "/bin/send.json?" + kLogin +
                       "&DESTADDR=4670000051&MESSAGE=tls"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(transfers(r.out), (std::vector<std::string>{"@@200 1", "@@200 0"})) << r.out;
    EXPECT_TRUE(zektest::poll_until([&] { return received().count("4670000051") == 1; }, std::chrono::seconds(20)))
        << centre->out();
    EXPECT_EQ(received()["4670000050"]["text"], "746c73");
    stop();
}

}  // namespace

namespace {

/* An npm client submits through an incoming SMPP connector asking for a
 * receipt; a report injected at /bin/send quoting the centre's id brings
 * the client its receipt, with no result line for the report. */
TEST_F(HttpApi, AnInjectedReportReachesTheSmppClient)
{
    ZEK_REQUIRE_NPM_PEERS();
    std::unique_ptr<zektest::Peer> smpp_client;
    std::string id, answer;
    ASSERT_TRUE(start_with_receipt_client("ALLOW_INJECT_DLR=1\n", smpp_client, id, answer));

    Curl r = curl({url("/bin/send?" + kLogin + "&MSGTYPE=5&ORIGID=" + id +
                       "&MESSAGESTATE=DELIVERED&SOURCEADDR=4670000060&DESTADDR=4612345")});
    EXPECT_EQ(transfers(r.out), std::vector<std::string>{"@@200 1"}) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find("\n@@")), "") << r.out;
    expect_delivered_receipt(*smpp_client, answer);
    stop();
}

}  // namespace

namespace {

/* A URL handler injects a report quoting the centre's id of a message an
 * npm client submitted: it reaches the client only when the HTTP
 * connector has ALLOW_INJECT_DLR; otherwise nothing is injected and the
 * server's log says why. The handler answers the same either way. */
TEST_F(HttpApi, AUrlHandlerInjectsAReportOnlyWhenAllowed)
{
    ZEK_REQUIRE_NPM_PEERS();
    for (bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "with ALLOW_INJECT_DLR" : "without ALLOW_INJECT_DLR");
        std::unique_ptr<zektest::Peer> smpp_client;
        std::string id, answer;
        ASSERT_TRUE(start_with_receipt_client(std::string(allowed ? "ALLOW_INJECT_DLR=1\n" : "") + "URLHANDLER=/dlr:" +
                                                  ZEK_TEST_URLHANDLERS + ":inject_demo\n",
                                              smpp_client, id, answer));

        Curl r = curl({url("/dlr/" + id)});
        EXPECT_EQ(transfers(r.out), std::vector<std::string>{"@@200 1"}) << r.out;
        EXPECT_EQ(r.out.substr(0, r.out.find("\n@@")), "injected") << r.out;
        if (allowed) {
            expect_delivered_receipt(*smpp_client, answer);
        } else {
            EXPECT_TRUE(server->wait_log("general", "injecting delivery report not allowed"))
                << server->log("general");
            EXPECT_TRUE(lines_with(smpp_client->out(), "receipt ").empty()) << smpp_client->out();
        }
        stop();
    }
}

}  // namespace

namespace {

/* Past MAXTOTALQUEUESIZE a request gets 17 "Server busy" and 503, and
 * the connection is closed after it. The total is recounted at most once
 * a second, so a request that straddles the recount can still pass the
 * whole-request check and be refused recipient by recipient (503 too,
 * but the connection stays open); the poll waits for the settled state. */
TEST_F(HttpApi, TheQueueLimitRefusesSubmissions)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start("", "MAXTOTALQUEUESIZE=2\n")) << server->output();
    Curl hold = curl({"-u", "boss:bosspass", admin("/connector/centre/hold")});
    ASSERT_EQ(hold.out.substr(0, hold.out.find("\n@@")), "{}") << hold.out;
    std::string query = kLogin + "&MESSAGE=x";
    for (int i = 0; i < 6; i++)
        query += "&DESTADDR=467000007" + std::to_string(i);
    Curl first = curl({url("/bin/send?" + query)});
    EXPECT_EQ(transfers(first.out).size(), 1u) << first.out;
    Curl busy;
    EXPECT_TRUE(zektest::poll_until(
        [&] {
            busy = curl({url("/bin/send?" + kLogin + "&MESSAGE=x&DESTADDR=4670000079"), url("/nothing")});
            return busy.out.starts_with("-1\n17\nServer busy\r\n\n@@503 1") &&
                   transfers(busy.out) == std::vector<std::string>{"@@503 1", "@@404 1"};
        },
        std::chrono::seconds(20)))
        << busy.out;
    EXPECT_EQ(transfers(busy.out), (std::vector<std::string>{"@@503 1", "@@404 1"})) << busy.out;
    stop();
}

}  // namespace

namespace {

/* On a PRE_SPLIT connector a long text becomes one message per part
 * before it is routed: each part is answered with a result line and an
 * id of its own, and reaches the centre as a concatenated part; the same
 * text on a connector without it is one message with one result. */
TEST_F(HttpApi, APreSplitConnectorAnswersEachPartAsAMessage)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start("PRE_SPLIT=1\n")) << server->output();
    const std::string text(200, 'a');
    Curl r = curl({url("/bin/send?" + kLogin + "&DESTADDR=4670000095&MESSAGE=" + text)});
    std::string body = r.out.substr(0, r.out.find("\n@@"));
    ASSERT_EQ(results_of(body), (std::vector<std::string>{"0 OK", "0 OK"})) << r.out;
    std::vector<std::string> ids;
    for (size_t at = 0; at < body.size(); at = body.find("\r\n", at) + 2) {
        ids.push_back(body.substr(at, body.find('\n', at) - at));
        if (body.find("\r\n", at) == std::string::npos)
            break;
    }
    ASSERT_EQ(ids.size(), 2u) << body;
    EXPECT_NE(ids[0], ids[1]) << body;
    EXPECT_FALSE(ids[0].empty() || ids[0] == "-1") << body;

    ASSERT_EQ(centre->wait_for("got submit_sm ", 2, std::chrono::seconds(30)).size(), 2u) << centre->out();
    std::map<std::string, std::string> parts; /* by the header's last octet, the part's number */
    for (const std::string& line : lines_with(centre->out(), "got submit_sm ")) {
        auto f = fields_of(line);
        EXPECT_EQ(f["dest"], "4670000095");
        ASSERT_GE(f["udh"].size(), 2u) << line;
        parts[f["udh"].substr(f["udh"].size() - 2)] = f["text"];
    }
    ASSERT_EQ(parts.size(), 2u) << centre->out();
    EXPECT_EQ(parts["01"] + parts["02"], zektest::hex_of(text)) << centre->out();
    stop();
}

/* A text with more parts than LONGMESSAGE allows is refused whole on a
 * PRE_SPLIT connector that rejects long messages: no part reaches the
 * centre, and the server ends cleanly (nothing made for the parts is
 * leaked or freed twice). */
TEST_F(HttpApi, APreSplitThatCannotCutTheTextRefusesItWhole)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start("PRE_SPLIT=1\nLONGMESSAGE=1\nLONGMODE=REJECT\n")) << server->output();
    Curl r = curl({url("/bin/send?" + kLogin + "&DESTADDR=4670000096&MESSAGE=" + std::string(200, 'c'))});
    EXPECT_EQ(results_of(r.out.substr(0, r.out.find("\n@@"))), std::vector<std::string>{"18 Message rejected"})
        << r.out;
    EXPECT_EQ(transfers(r.out), std::vector<std::string>{"@@500 1"}) << r.out;
    Curl ok = curl({url("/bin/send?" + kLogin + "&DESTADDR=4670000097&MESSAGE=short")});
    EXPECT_EQ(results_of(ok.out.substr(0, ok.out.find("\n@@"))), std::vector<std::string>{"0 OK"}) << ok.out;
    ASSERT_EQ(centre->wait_for("got submit_sm ", 1, std::chrono::seconds(30)).size(), 1u) << centre->out();
    EXPECT_EQ(received().count("4670000096"), 0u) << centre->out();
    stop();
}

}  // namespace

namespace {

/* The state machine drives each connection of a CSM connector: requests
 * kept alive on one connection, a JSON result, a path outside the API,
 * HEAD closing, HTTP/1.0 closing after its request. */
TEST_F(HttpApi, TheStateMachineServesTheRequestCycle)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start("CSM=1\n")) << server->output();
    Curl r = curl({url("/bin/send?" + kLogin + "&DESTADDR=4670000090&MESSAGE=one"),
                   url("/bin/send.json?" + kLogin + "&DESTADDR=4670000091&MESSAGE=two"), url("/nothing")});
    EXPECT_EQ(transfers(r.out), (std::vector<std::string>{"@@200 1", "@@200 0", "@@404 0"})) << r.out;
    EXPECT_NE(r.out.find("\n0\nOK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"results\""), std::string::npos) << r.out;

    Curl head = curl({"-I", url("/bin/send?" + kLogin), url("/bin/send?" + kLogin)});
    EXPECT_EQ(transfers(head.out), (std::vector<std::string>{"@@501 1", "@@501 1"})) << head.out;
    Curl old = curl({"--http1.0", "-H", "Connection: keep-alive", url("/nothing"), url("/nothing")});
    EXPECT_EQ(transfers(old.out), (std::vector<std::string>{"@@404 1", "@@404 1"})) << old.out;

    EXPECT_EQ(centre->wait_for("got submit_sm ", 2, std::chrono::seconds(20)).size(), 2u) << centre->out();
    auto got = received();
    EXPECT_EQ(got["4670000090"]["text"], "6f6e65");
    EXPECT_EQ(got["4670000091"]["text"], "74776f");
    stop();
}

}  // namespace

namespace {

/* One result per recipient, in their order, whichever of them are
 * refused; a ROUTE given by a client goes where it says only on a
 * connector with ALLOWROUTE. "parked" is a centre nobody answers, so
 * what is routed to it stays in its queue. */
TEST_F(HttpApi, RecipientsAndRoutesAnswerAResultEach)
{
    ZEK_REQUIRE_NPM_PEERS();
    int dead_port = zektest::free_port();
    ASSERT_TRUE(start("ALLOWROUTE=1\nVALID_DESTADDR_IN=^467\n>\nCONNECTOR parked <\nPROTOCOL=SMPP\n"
                      "TYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                      std::to_string(dead_port) + "\nUSERNAME=zek\nPASSWORD=pw\n"))
        << server->output();
    const struct {
        const char* label;
        std::string query;
        std::vector<std::string> results; /* status and text of each result line */
        std::vector<std::string> centre;  /* recipients that reach the centre */
    } cases[] = {
        {"both given", "&DESTADDR=4670000100&DESTADDR=4670000101", {"0 OK", "0 OK"}, {"4670000100", "4670000101"}},
        {"the second refused", "&DESTADDR=4670000102&DESTADDR=999",
         {"0 OK", "8 Receiver (DESTADDR) 999 not allowed, rejected"}, {"4670000102"}},
        {"both refused", "&DESTADDR=998&DESTADDR=999",
         {"8 Receiver (DESTADDR) 998 not allowed, rejected", "8 Receiver (DESTADDR) 999 not allowed, rejected"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Curl r = curl({url("/bin/send?" + kLogin + "&MESSAGE=x" + c.query)});
        std::string body = r.out.substr(0, r.out.find("\n@@"));
        EXPECT_EQ(results_of(body), c.results) << body;
        for (const std::string& dest : c.centre)
            EXPECT_TRUE(zektest::poll_until([&] { return received().count(dest) == 1; }, std::chrono::seconds(20)))
                << dest << "\n" << centre->out();
    }

    /* 25 recipients routed to "parked": its queue lists the first 10. */
    std::string many;
    for (int i = 0; i < 25; i++)
        many += "&DESTADDR=46700002" + std::to_string(10 + i);
    Curl routed = curl({url("/bin/send?" + kLogin + "&MESSAGE=x&ROUTE=parked" + many)});
    EXPECT_EQ(results_of(routed.out.substr(0, routed.out.find("\n@@"))), std::vector<std::string>(25, "0 OK"))
        << routed.out;
    Curl queue = curl({"-u", "boss:bosspass", admin("/queue/parked")});
    std::string doc = queue.out.substr(0, queue.out.find("\n@@"));
    EXPECT_EQ(pipe_through("jq", doc, {"-c", "[.queuesize, (.queue | length)]"}).out, "[25,10]\n") << doc;

    /* The admin connector has no ALLOWROUTE: its client's ROUTE is
     * passed over and the connector's own route holds. */
    Curl ignored = curl({"-u", "demo:demopass",
                         "http://127.0.0.1:" + std::to_string(admin_port) +
                             "/bin/send?MESSAGE=x&DESTADDR=4670000104&ROUTE=parked"});
    EXPECT_NE(ignored.out.find("\n0\nOK"), std::string::npos) << ignored.out;
    EXPECT_TRUE(zektest::poll_until([&] { return received().count("4670000104") == 1; }, std::chrono::seconds(20)))
        << centre->out();
    stop();
}

}  // namespace

namespace {

/* X-Forwarded-For and X-Forwarded-SourcePort name a message's client only
 * when the connection comes from a trusted proxy, and then by their last
 * item (the one the proxy added); "admin" trusts nobody, so its client's
 * headers change nothing. */
TEST_F(HttpApi, ForwardedAddressesCountOnlyFromTrustedProxies)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start("TRUSTED_PROXIES=10.0.0.0/8, 127.0.0.1\n")) << server->output();
    Curl proxied = curl({"-H", "X-Forwarded-For: 6.6.6.6, 10.1.2.3", "-H", "X-Forwarded-SourcePort: 4242",
                         url("/bin/send?" + kLogin + "&DESTADDR=4670000110&MESSAGE=x")});
    EXPECT_NE(proxied.out.find("\n0\nOK"), std::string::npos) << proxied.out;
    Curl direct = curl({"-u", "demo:demopass", "-H", "X-Forwarded-For: 10.9.9.9",
                        "http://127.0.0.1:" + std::to_string(admin_port) +
                            "/bin/send?MESSAGE=x&DESTADDR=4670000111"});
    EXPECT_NE(direct.out.find("\n0\nOK"), std::string::npos) << direct.out;
    /* The RECEIVE lines show REMOTEIP (034) and REMOTEPORT (220). */
    ASSERT_TRUE(server->wait_log("connector.http", "RECEIVE OK")) << server->log("connector.http");
    ASSERT_TRUE(server->wait_log("connector.admin", "RECEIVE OK")) << server->log("connector.admin");
    /* The value of option NNN of a connector log's first RECEIVE line. */
    auto received_option = [&](const std::string& log, const std::string& key) {
        std::string text = server->log(log);
        size_t line = text.find("RECEIVE OK");
        size_t at = line == std::string::npos ? line : text.find(" " + key + ":", line);
        if (at == std::string::npos || at > text.find('\n', line))
            return std::string("(none)");
        at += key.size() + 2;
        return text.substr(at, text.find_first_of(" \n", at) - at);
    };
    EXPECT_EQ(received_option("connector.http", "034"), "10.1.2.3") << server->log("connector.http");
    EXPECT_EQ(received_option("connector.http", "220"), "4242") << server->log("connector.http");
    EXPECT_EQ(received_option("connector.admin", "034"), "127.0.0.1") << server->log("connector.admin");
    stop();
}

}  // namespace

namespace {

/* Parameters outside the keyword dictionary become custom options only on
 * a connector with ALLOW_CUSTOM_OPTIONS_IN; the centre's connector passes
 * one named by a TLV tag on as that TLV. "admin" lacks the key, so the
 * same parameter is dropped there. */
TEST_F(HttpApi, CustomOptionsPassOnlyWhereAllowed)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start("ALLOW_CUSTOM_OPTIONS_IN=1\n", "", "ALLOW_CUSTOM_OPTIONS_OUT=1\n")) << server->output();
    Curl allowed = curl({url("/bin/send?" + kLogin + "&DESTADDR=4670000120&MESSAGE=x&0x1401=abc")});
    EXPECT_NE(allowed.out.find("\n0\nOK"), std::string::npos) << allowed.out;
    Curl dropped = curl({"-u", "demo:demopass", "http://127.0.0.1:" + std::to_string(admin_port) +
                                                    "/bin/send?MESSAGE=x&DESTADDR=4670000121&0x1401=abc"});
    EXPECT_NE(dropped.out.find("\n0\nOK"), std::string::npos) << dropped.out;
    ASSERT_TRUE(zektest::poll_until([&] { return received().size() == 2; }, std::chrono::seconds(20)))
        << centre->out();
    auto got = received();
    EXPECT_EQ(got["4670000120"]["tlv1401"], "616263") << centre->out();
    EXPECT_EQ(got["4670000121"].count("tlv1401"), 0u) << centre->out();
    stop();
}

}  // namespace

namespace {

/* A ParlayX notification as a SOAP 1.1 envelope. */
std::string parlay_envelope(const std::string& body)
{
    return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:loc=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">"
           "<soapenv:Body>" +
           body + "</soapenv:Body></soapenv:Envelope>";
}

/* A POST of a notification to /parlayx, with the curl options given. */
Curl notify(const std::string& url, const std::string& envelope, std::vector<std::string> options = {})
{
    std::vector<std::string> args = {"-H", "Content-Type: text/xml; charset=utf-8", "-H", "SOAPAction: \"\"",
                                     "--data-binary", envelope};
    options.insert(options.end(), args.begin(), args.end());
    options.push_back(url);
    return curl(options);
}

/* The body of a curl run that made one transfer. */
std::string body_of(const Curl& r) { return r.out.substr(0, r.out.find("\n@@")); }

/* The acknowledgement of a notification: its operation's response. */
std::string parlay_ack(const std::string& response)
{
    return "<?xml version=\"1.0\"?>\r\n"
           "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:ns1=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">\r\n"
           "<soapenv:Body>\r\n<ns1:" +
           response + "></ns1:" + response + ">\r\n</soapenv:Body>\r\n</soapenv:Envelope>";
}

/* A received message with the Basic credentials of a user reaches the
 * centre, its "tel:" prefixes gone; without a login, with a wrong
 * password, or as a body that is no XML nothing is taken. */
TEST_F(HttpApi, ParlayxReceptionReachesTheCentreOnlyWithALogin)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start()) << server->output();
    std::string reception =
        parlay_envelope("<loc:notifySmsReception><loc:correlator>c7</loc:correlator><loc:message>"
                        "<message>hej</message><senderAddress>tel:46701112233</senderAddress>"
                        "<smsServiceActivationNumber>tel:4670000140</smsServiceActivationNumber>"
                        "</loc:message></loc:notifySmsReception>");
    const struct {
        const char* label;
        std::vector<std::string> options;
    } refused[] = {{"no login", {}}, {"wrong password", {"-u", "demo:wrong"}}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.label);
        Curl r = notify(url("/parlayx"), reception, c.options);
        EXPECT_EQ(transfers(r.out), std::vector<std::string>{"@@401 1"}) << r.out;
    }
    Curl notxml = notify(url("/parlayx"), "MESSAGE=hej&DESTADDR=4670000141", {"-u", "demo:demopass"});
    EXPECT_EQ(transfers(notxml.out), std::vector<std::string>{"@@404 1"}) << notxml.out;
    EXPECT_NE(notxml.out.find("<results>"), std::string::npos) << notxml.out;

    Curl r = notify(url("/parlayx.xml"), reception, {"-u", "demo:demopass"});
    EXPECT_EQ(transfers(r.out), std::vector<std::string>{"@@200 1"}) << r.out;
    EXPECT_EQ(body_of(r), parlay_ack("notifySmsReceptionResponse"));
    ASSERT_EQ(centre->wait_for("got submit_sm ", 1, std::chrono::seconds(20)).size(), 1u) << centre->out();
    auto got = received();
    EXPECT_EQ(got["4670000140"]["text"], "68656a") << centre->out();
    EXPECT_EQ(got["4670000140"]["src"], "46701112233") << centre->out();
    EXPECT_EQ(got.count("4670000141"), 0u);
    EXPECT_EQ(lines_with(centre->out(), "got submit_sm ").size(), 1u) << centre->out();
    stop();
}

/* A receipt whose correlator is the centre's id of a message an SMPP
 * client sent reaches that client as delivered, acknowledged with the
 * receipt notification's response. The message went out through another
 * connector, so the HTTP connector takes its report with
 * ALLOW_INJECT_DLR, as every report of such a message. */
TEST_F(HttpApi, ParlayxReceiptReachesTheSmppClient)
{
    ZEK_REQUIRE_NPM_PEERS();
    std::unique_ptr<zektest::Peer> smpp_client;
    std::string id, answer;
    ASSERT_TRUE(start_with_receipt_client("ALLOW_INJECT_DLR=1\n", smpp_client, id, answer));
    Curl r = notify(url("/parlayx"),
                    parlay_envelope("<loc:notifySmsDeliveryReceipt><loc:correlator>" + id +
                                    "</loc:correlator><loc:deliveryStatus><address>tel:4670000060</address>"
                                    "<deliveryStatus>DeliveredToTerminal</deliveryStatus></loc:deliveryStatus>"
                                    "</loc:notifySmsDeliveryReceipt>"),
                    {"-u", "demo:demopass"});
    EXPECT_EQ(transfers(r.out), std::vector<std::string>{"@@200 1"}) << r.out;
    EXPECT_EQ(body_of(r), parlay_ack("notifySmsDeliveryReceiptResponse"));
    expect_delivered_receipt(*smpp_client, answer);
    stop();
}

}  // namespace
