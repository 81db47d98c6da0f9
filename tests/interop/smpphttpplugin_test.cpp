// A web-service plug-in in the built zekd server, between independently
// written SMPP peers of the npm package "smpp" and a python http.server
// stub playing the service: before_receive rewrites the destination, a
// 404 on before_send is not asked again until a reload, a service that
// is gone refuses the message, no password reaches the logs, and the
// messages answered while the service holds them before routing survive
// a kill of the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";
const std::string kSecret = "sekr3tpw";

std::string submit(const char* dest)
{
    return std::string(R"({"source_addr":"4612345","destination_addr":")") + dest + R"(","short_message":"hi"})";
}

struct Stub {
    zektest::TempDir dir{"zek-webplugin"};
    zektest::TempDir service{"zek-webplugin-service"};
    pid_t pid = -1;
    int port = 0;
    Stub()
    {
        pid = zektest::spawn_program({"/usr/bin/python3", kPeers + "../internet/http/httpstub.py", dir.file("port"),
                                      "HTTP/1.1"},
                                     {{"ZEK_STUB_DIR", service.path()}}, dir.file("out"), dir.file("err"));
        if (zektest::poll_until([&] { return !zektest::read_file(dir.file("port")).empty(); }))
            port = std::stoi(zektest::read_file(dir.file("port")));
    }
    ~Stub() { stop(); }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            zektest::wait_program(pid, std::chrono::seconds(10));
        }
        pid = -1;
    }
    int posted(const std::string& function) const
    {
        int n = 0;
        while (access(service.file(function + "." + std::to_string(n + 1) + ".json").c_str(), F_OK) == 0)
            n++;
        return n;
    }
};

std::vector<std::string> send(int port, const std::string& messages)
{
    zektest::Peer client({"node", kPeers + "smppscreen_client.js", std::to_string(port), "demo", "demopass",
                          "[" + messages + "]"});
    EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
    return lines_with(client.out(), "answer submit_sm_resp");
}

/* The stub service and the centre, both running, and the server to
 * configure between them; port is the client's. */
class ZekdWebPlugin : public ::testing::Test {
protected:
    Stub stub;
    zektest::Zekd server;
    std::optional<zektest::Peer> centre;
    std::string centre_port;
    int port = zektest::free_port();

    void SetUp() override
    {
        ZEK_REQUIRE_NPM_PEERS();
        ASSERT_GT(stub.port, 0) << zektest::read_file(stub.dir.file("err"));
        centre.emplace(std::vector<std::string>{"node", kPeers + "smppmsg_centre.js"});
        std::vector<std::string> lines = centre->wait_for("port ");
        ASSERT_EQ(lines.size(), 1u) << centre->err();
        centre_port = lines[0];
        server.dir().write("users", "demo demopass\n");
    }
    /* The plug-in "web" on the stub, the connector "in" routing to
     * "centre", each with its extra lines. */
    std::string config(const std::string& in, const std::string& to_centre) const
    {
        return "PLUGIN web <\nURL=http://127.0.0.1:" + std::to_string(stub.port) +
               "/plugin/\nINSTANCES=2\n>\n"
               "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               std::to_string(port) + "\nUSERS=users\nROUTE=centre\n" + in +
               ">\n"
               "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               centre_port + "\n" + to_centre + ">\n";
    }
};

TEST_F(ZekdWebPlugin, RewritesDropsOn404AndRefusesWithoutService)
{
    stub.service.write("before_receive.reply", "qe.DESTADDR=123\n");
    stub.service.write("before_send.status", "404");
    server.configure(config("PLUGIN=web\n", "USERNAME=zek\nPASSWORD=" + kSecret + "\nPLUGIN=web\n"), "DEBUG2");
    ASSERT_TRUE(server.start()) << server.output();

    EXPECT_EQ(send(port, submit("4670000001") + "," + submit("4670000002")),
              (std::vector<std::string>{"answer submit_sm_resp 0", "answer submit_sm_resp 0"}));
    ASSERT_EQ(centre->wait_for("got submit_sm", 2, std::chrono::seconds(20)).size(), 2u) << centre->out();
    for (const std::string& line : lines_with(centre->out(), "got submit_sm"))
        EXPECT_EQ(zektest::fields_of(line)["dest"], "123") << line;
    EXPECT_EQ(stub.posted("before_receive"), 2);
    EXPECT_EQ(stub.posted("before_send"), 1) << "not asked again after its 404";
    EXPECT_NE(zektest::read_file(stub.service.file("before_send.1.json")).find(kSecret), std::string::npos)
        << "the service is sent the connector's password";

    ASSERT_TRUE(server.reload()) << server.output();
    EXPECT_EQ(send(port, submit("4670000003")), (std::vector<std::string>{"answer submit_sm_resp 0"}));
    EXPECT_EQ(centre->wait_for("got submit_sm", 3, std::chrono::seconds(20)).size(), 3u) << centre->out();
    EXPECT_EQ(stub.posted("before_send"), 2) << "asked again after the reload";

    stub.stop();
    std::vector<std::string> refused = send(port, submit("4670000004"));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0], "answer submit_sm_resp 0") << "no service: the message is refused";

    EXPECT_EQ(server.stop(), 0);
    for (const char* log : {"general", "debug", "connector.in", "connector.centre"})
        EXPECT_EQ(server.log(log).find(kSecret), std::string::npos) << log;
    EXPECT_TRUE(server.log("debug").find("post data") != std::string::npos ||
                server.log("general").find("post data") != std::string::npos)
        << "the document was logged";
    expect_clean_output(server);
}

/* A reload that gives a running connector a plug-in whose service is
 * asked before routing: messages taken after it are routed, through the
 * service, and reach the centre. */
TEST_F(ZekdWebPlugin, AReloadThatAddsRoutingThroughTheServiceKeepsMessagesFlowing)
{
    server.configure(config("", ""), "DEBUG2");
    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_EQ(send(port, submit("4670000001")), (std::vector<std::string>{"answer submit_sm_resp 0"}));
    ASSERT_EQ(centre->wait_for("got submit_sm", 1, std::chrono::seconds(20)).size(), 1u) << centre->out();
    EXPECT_EQ(stub.posted("before_route"), 0);

    server.configure(config("PLUGIN=web\n", ""), "DEBUG2");
    ASSERT_TRUE(server.reload()) << server.output();
    EXPECT_EQ(send(port, submit("4670000002")), (std::vector<std::string>{"answer submit_sm_resp 0"}));
    EXPECT_EQ(centre->wait_for("got submit_sm", 2, std::chrono::seconds(20)).size(), 2u)
        << centre->out() << server.log("connector.in");
    EXPECT_EQ(stub.posted("before_route"), 1) << "the service is asked before routing";

    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

struct EndCase {
    const char* label;
    int signal;       /* how the first run ends */
    int persistfiles; /* PERSISTFILES */
};

const EndCase kEndCases[] = {
    {"kill -9", SIGKILL, 1},
    {"stop", SIGTERM, 1},
    {"stop saving the queues, PERSISTFILES 0", SIGTERM, 0},
};

class ZekdWebPluginEnds : public ZekdWebPlugin, public ::testing::WithParamInterface<EndCase> {};

/* Messages answered while the service asked before routing holds them
 * are kept: a server killed or stopped right after the answers routes
 * and sends every one of them once it runs again, each once. */
TEST_P(ZekdWebPluginEnds, MessagesWaitingForTheServiceBeforeRoutingSurvive)
{
    const EndCase& c = GetParam();
    constexpr int kMessages = 5;
    stub.service.write("before_route.hang", "");
    server.configure("PERSISTFILES=" + std::to_string(c.persistfiles) + "\n" + config("PLUGIN=web\n", ""), "DEBUG2");
    ASSERT_TRUE(server.start()) << server.output();
    std::string messages;
    for (int i = 1; i <= kMessages; i++)
        messages += (i > 1 ? "," : "") + submit(("467000000" + std::to_string(i)).c_str());
    EXPECT_EQ(send(port, messages), std::vector<std::string>(kMessages, "answer submit_sm_resp 0"));
    EXPECT_EQ(server.stop(c.signal), c.signal == SIGKILL ? 128 + SIGKILL : 0);
    EXPECT_LT(lines_with(centre->out(), "got submit_sm").size(), static_cast<size_t>(kMessages))
        << "the service held them while the server ran";

    std::remove(stub.service.file("before_route.hang").c_str());
    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_EQ(centre->wait_for("got submit_sm", kMessages, std::chrono::seconds(30)).size(),
              static_cast<size_t>(kMessages))
        << centre->out() << server.log("connector.in");
    EXPECT_EQ(server.stop(), 0);
    std::vector<std::string> sent = lines_with(centre->out(), "got submit_sm");
    std::set<std::string> dests;
    for (const std::string& line : sent)
        dests.insert(zektest::fields_of(line)["dest"]);
    EXPECT_EQ(sent.size(), static_cast<size_t>(kMessages)) << centre->out();
    EXPECT_EQ(dests.size(), static_cast<size_t>(kMessages)) << "each message once: " << centre->out();
    expect_clean_output(server);
}

INSTANTIATE_TEST_SUITE_P(Ends, ZekdWebPluginEnds, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return zektest::test_name(info.param.label); });

}  // namespace
