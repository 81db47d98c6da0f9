// The XLP server of the built zekd, between a client written here on the
// server's own frame codec and, where messages go on, a message centre of
// the npm package "smpp" bound to an outgoing SMPP connector: log-on and
// its refusals, single and batch submissions that reach the centre, the
// access rules of a connector with users, malformed frames that end only
// their own session, and a delivery report injected over XLP that reaches
// an npm SMPP client as its receipt. The server runs as a process of its
// own on loopback ports and must stop with status 0 and a clean sanitizer
// report.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/vbuf.h"
#include "model/xlp.h"
#include "model/xlpcodec.h"
#include "support/peer.h"
#include "support/roadtexts.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::fields_of;
using zektest::hex_of;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

class CodecEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        vbuf_init_cache();
        xlp_init_options();
    }
    void TearDown() override { xlp_options_shutdown(); }
};
const auto* const environment = zektest::add_environment(new CodecEnvironment);

enum Op {
    kLogon = 1,
    kSendMessage = 2,
    kLogoff = 3,
    kBeginBatch = 4,
    kEndBatch = 5,
    kGetConnectorInfo = 6,
    kRefresh = 7,
    kDeleteMessage = 11,
    kKeepAlive = 13,
    kGetRouteLog = 14,
    kGetFirstMessage = 29,
    kConfirmMessage = 30,
    kReload = 32,
    kGetPluginInfo = 36,
    kGetGroupInfo = 37,
    kGetVeltrumInfo = 38,
};

using Fields = std::vector<std::pair<int, std::string>>;

/* One reply: its operation (-1 when none came) and options by key. */
struct Reply {
    int op = -1;
    std::map<int, std::string> options;
    std::vector<std::string> messages; /* every MESSAGE, in order */
    std::vector<std::pair<int, std::string>> all; /* every option, in order */
    bool has(int key) const { return options.count(key) != 0; }
    std::string operator[](int key) const { return has(key) ? options.at(key) : "<none>"; }
};

/* A frame as the codec writes it. */
std::string frame(int op, const Fields& fields)
{
    xlp_oh_t oh;
    xlp_oh_init(&oh, 8);
    for (const auto& [key, value] : fields)
        xlp_option_add2(&oh, key, value.data(), static_cast<int>(value.size()));
    vbuf_t out;
    vbuf_init0(&out);
    xlp_encode(op, &oh, &out);
    std::string bytes(vbuf_tostring(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    xlp_oh_destroy(&oh);
    return bytes;
}

/* A client of the server on the codec. */
class Client {
public:
    explicit Client(int port) : fb_(xlp_connect("127.0.0.1", port)) {}
    ~Client()
    {
        if (fb_ != nullptr)
            xlp_close(fb_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return fb_ != nullptr; }

    /* Writes bytes as they are; false when the server took them not. */
    bool raw(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fb_->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool send_op(int op, const Fields& fields = {}) { return raw(frame(op, fields)); }
    Reply read()
    {
        Reply reply;
        xlp_oh_t oh;
        xlp_oh_init(&oh, 8);
        reply.op = xlp_read_operation(fb_, &oh);
        for (int i = 0; i < oh.noptions; i++)
            if (oh.options[i] != nullptr) {
                reply.options[oh.options[i]->key] = xlp_option_get(oh.options[i]);
                reply.all.emplace_back(oh.options[i]->key, xlp_option_get(oh.options[i]));
                if (oh.options[i]->key == XLP_KEY_MESSAGE)
                    reply.messages.emplace_back(xlp_option_get(oh.options[i]));
            }
        xlp_oh_destroy(&oh);
        return reply;
    }
    Reply call(int op, const Fields& fields = {})
    {
        EXPECT_TRUE(send_op(op, fields));
        return read();
    }
    Reply logon(const std::string& user = "demo", const std::string& password = "demopass")
    {
        return call(kLogon, {{XLP_KEY_USERNAME, user}, {XLP_KEY_PASSWORD, password}});
    }
    /* Waits until the server has closed the connection. */
    bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return zektest::poll_until(
            [&] {
                char c;
                ssize_t n = recv(fb_->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            },
            limit);
    }

private:
    BUFF* fb_;
};

Fields message(const std::string& dest, const std::string& text)
{
    return {{XLP_KEY_DESTADDR, dest}, {XLP_KEY_SOURCEADDR, "4612345"}, {XLP_KEY_MESSAGE, text}};
}

class XlpServer : public ::testing::Test {
protected:
    /* Starts the server with the XLP connector "xlp" (users demo and
     * guest) routed to the outgoing "centre"; with_centre: the npm centre
     * is started first and bound there. */
    bool start(bool with_centre, const std::string& xlp_extra = "", const std::string& more_sections = "",
               const std::string& centre_options = R"({"prefix":"C"})")
    {
        std::string centre_port = std::to_string(zektest::free_port());
        if (with_centre) {
            centre = std::make_unique<zektest::Peer>(
                std::vector<std::string>{"node", kPeers + "smpproad_centre.js", centre_options});
            std::vector<std::string> port_line = centre->wait_for("port ");
            if (port_line.size() != 1)
                return false;
            centre_port = port_line[0];
        }
        port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "demo demopass\nguest guestpass\nroot rootpass ADMIN\n");
        server->configure("IDWINDOW=100\n"
                          "CONNECTOR xlp <\nPROTOCOL=XLP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                          std::to_string(port) + "\nUSERS=users\nROUTE=centre\n" + xlp_extra +
                          ">\n"
                          "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          centre_port + "\nUSERNAME=zek\nPASSWORD=pw\n>\n" + more_sections);
        return server->start();
    }
    /* Starts the server with an incoming SMPP connector "in" on the port
     * (the XLP connector's users) routed to the XLP connector. */
    bool start_routed_to_xlp(int smpp_port)
    {
        return start(false, "",
                     "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                         std::to_string(smpp_port) + "\nUSERS=users\nROUTE=xlp\n>\n");
    }
    void stop()
    {
        EXPECT_EQ(server->stop(), 0);
        expect_clean_output(*server);
    }
    /* The general log, where the lines of the server's sessions go. */
    std::string general_log() const { return server->log("general"); }
    /* The texts the centre got, by destination. */
    std::map<std::string, std::vector<std::string>> received() const
    {
        std::map<std::string, std::vector<std::string>> by_dest;
        for (const std::string& line : lines_with(centre->out(), "got submit_sm ")) {
            auto f = fields_of(line);
            by_dest[f["dest"]].push_back(f["text"]);
        }
        return by_dest;
    }

    std::unique_ptr<zektest::Zekd> server;
    std::unique_ptr<zektest::Peer> centre;
    int port = 0;
};

TEST_F(XlpServer, LogonSingleAndBatchSubmissionsReachTheCentre)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start(true)) << server->output();
    Client client(port);
    ASSERT_TRUE(client.connected());
    Reply logon = client.logon();
    EXPECT_EQ(logon.op, 101);
    EXPECT_EQ(logon[XLP_KEY_RETCODE], "0");
    EXPECT_EQ(logon[XLP_KEY_SYSTEMTYPE], "ZEK1.0.0.1b");
    EXPECT_EQ(logon[XLP_KEY_CHARCODE], "UTF-8");
    EXPECT_EQ(logon[XLP_KEY_NAME], "ZEK");
    EXPECT_EQ(logon[XLP_KEY_REMOTEIP], "127.0.0.1");
    EXPECT_TRUE(logon.has(XLP_KEY_USERRESPONSECODE));
    EXPECT_FALSE(logon.has(XLP_KEY_ISADMIN));

    Reply sent = client.call(kSendMessage, message("4670000001", "hello over xlp"));
    EXPECT_EQ(sent.op, 102);
    EXPECT_EQ(sent[XLP_KEY_RETCODE], "0");
    ASSERT_TRUE(sent.has(XLP_KEY_ID));
    EXPECT_NE(sent[XLP_KEY_ID], "0");
    EXPECT_NE(sent[XLP_KEY_ID], "");

    Reply begin = client.call(kBeginBatch);
    EXPECT_EQ(begin.op, 104);
    EXPECT_EQ(begin[XLP_KEY_RETCODE], "0");
    std::string batch;
    std::set<std::string> dests;
    for (int i = 0; i < 100; i++) {
        std::string dest = "46700010" + std::to_string(100 + i);
        dests.insert(dest);
        batch += frame(kSendMessage, message(dest, "batch " + std::to_string(i)));
    }
    ASSERT_TRUE(client.raw(batch));
    Reply end = client.call(kEndBatch);
    EXPECT_EQ(end.op, 105);
    EXPECT_EQ(end[XLP_KEY_RETCODE], "0");

    /* The session goes on after the batch. */
    Reply logoff = client.call(kLogoff);
    EXPECT_EQ(logoff.op, 103);
    EXPECT_EQ(logoff[XLP_KEY_RETCODE], "0");
    EXPECT_TRUE(client.closed_by_server());

    EXPECT_EQ(centre->wait_for("got submit_sm", 101, std::chrono::seconds(30)).size(), 101u) << centre->out();
    stop();
    auto got = received();
    ASSERT_EQ(got["4670000001"].size(), 1u) << centre->out();
    EXPECT_EQ(got["4670000001"][0], hex_of("hello over xlp"));
    for (const std::string& dest : dests)
        EXPECT_EQ(got[dest].size(), 1u) << dest;
    EXPECT_EQ(lines_with(centre->out(), "got submit_sm ").size(), 101u);
}

/* What a session without login may do on a connector with users, what a
 * logged-in one is answered, and that neither ends the session. */
TEST_F(XlpServer, OperationsAnswerByTheSessionsLogin)
{
    ASSERT_TRUE(start(false)) << server->output();
    Client client(port);
    ASSERT_TRUE(client.connected());
    struct Step {
        const char* label;
        int op;
        Fields fields;
        const char* retcode; /* nullptr: no RETCODE in the reply */
    };
    const Step before_login[] = {
        {"SENDMESSAGE", kSendMessage, message("4670000001", "x"), "10"},
        {"LOGOFF", kLogoff, {}, "6"},
        {"KEEPALIVE", kKeepAlive, {}, "6"},
        {"ENDBATCH outside a batch", kEndBatch, {}, "6"},
        {"GETCONNECTORINFO", kGetConnectorInfo, {}, "10"},
        {"GETGROUPINFO", kGetGroupInfo, {}, "10"},
        {"DELETEMESSAGE", kDeleteMessage, {}, "10"},
        {"GETVELTRUMINFO", kGetVeltrumInfo, {}, "10"},
        {"GETROUTELOG", kGetRouteLog, {}, "6"},
    };
    for (const Step& s : before_login) {
        SCOPED_TRACE(s.label);
        Reply r = client.call(s.op, s.fields);
        EXPECT_EQ(r.op, s.op + 100);
        EXPECT_EQ(r[XLP_KEY_RETCODE], s.retcode);
    }
    /* A batch without login is read to its end and refused as a whole. */
    Reply begin = client.call(kBeginBatch);
    EXPECT_EQ(begin[XLP_KEY_RETCODE], "10");
    ASSERT_TRUE(client.raw(frame(kSendMessage, message("4670000002", "y"))));
    Reply end = client.call(kEndBatch);
    EXPECT_EQ(end.op, 105);
    EXPECT_EQ(end[XLP_KEY_RETCODE], "10");

    EXPECT_EQ(client.logon()[XLP_KEY_RETCODE], "0");
    const Step after_login[] = {
        {"GETGROUPINFO", kGetGroupInfo, {}, nullptr},
        {"DELETEMESSAGE of an unknown connector", kDeleteMessage, {{XLP_KEY_CONNECTOR, "nosuch"}}, "-1"},
        {"DELETEMESSAGE of an unknown id", kDeleteMessage, {{XLP_KEY_ID, "12345"}}, "7"},
        {"GETCONNECTORINFO", kGetConnectorInfo, {}, nullptr},
        {"GETVELTRUMINFO", kGetVeltrumInfo, {}, "0"},
        {"KEEPALIVE", kKeepAlive, {}, "6"},
    };
    for (const Step& s : after_login) {
        SCOPED_TRACE(s.label);
        Reply r = client.call(s.op, s.fields);
        EXPECT_EQ(r.op, s.op + 100);
        if (s.retcode == nullptr) {
            EXPECT_FALSE(r.has(XLP_KEY_RETCODE));
        } else {
            EXPECT_EQ(r[XLP_KEY_RETCODE], s.retcode);
        }
    }
    EXPECT_TRUE(server->wait_log("general", "Unknown command 13", 2)) << general_log();
    EXPECT_EQ(general_log().find("Unknown command 14"), std::string::npos);
    stop();
}

TEST_F(XlpServer, AWrongPasswordIsAnsweredThenTheSessionEnds)
{
    ASSERT_TRUE(start(false)) << server->output();
    Client client(port);
    ASSERT_TRUE(client.connected());
    Reply r = client.logon("demo", "wrong");
    EXPECT_EQ(r.op, 101);
    EXPECT_EQ(r[XLP_KEY_RETCODE], "3");
    EXPECT_FALSE(r.has(XLP_KEY_SYSTEMTYPE));
    EXPECT_TRUE(client.closed_by_server());
    stop();
}

/* A batch answers its first refusal, whatever follows it. */
TEST_F(XlpServer, ABatchEndsWithItsFirstRefusal)
{
    ASSERT_TRUE(start(false)) << server->output();
    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.logon()[XLP_KEY_RETCODE], "0");
    EXPECT_EQ(client.call(kBeginBatch)[XLP_KEY_RETCODE], "0");
    std::string batch = frame(kSendMessage, message("4670000001", "fine"));
    /* Odd hexadecimal in MESSAGE: 11. */
    batch += "\002002\n008:4670000002\n016:ABC\n\003";
    /* A user data header announced and not there: 15. */
    batch += "\002002\n008:4670000003\n106:1\n016:FF00\n\003";
    ASSERT_TRUE(client.raw(batch));
    Reply end = client.call(kEndBatch);
    EXPECT_EQ(end.op, 105);
    EXPECT_EQ(end[XLP_KEY_RETCODE], "11");
    /* The session goes on. */
    EXPECT_EQ(client.call(kSendMessage, message("4670000004", "after"))[XLP_KEY_RETCODE], "0");
    stop();
}

/* A request that arrives slowly is still read whole; a client that
 * leaves ends its session without waiting for the idle time-out. The PDU
 * log shows the request without its password. */
TEST_F(XlpServer, SlowRequestsAreReadAndDepartedClientsEndTheirSession)
{
    ASSERT_TRUE(start(false, "IDLETIMEOUT=3600\nPDULOG=1\n")) << server->output();
    {
        Client client(port);
        ASSERT_TRUE(client.connected());
        std::string logon = frame(kLogon, {{XLP_KEY_USERNAME, "demo"}, {XLP_KEY_PASSWORD, "demopass"}});
        const size_t pieces = 10;
        size_t step = (logon.size() + pieces - 1) / pieces;
        for (size_t at = 0; at < logon.size(); at += step) {
            ASSERT_TRUE(client.raw(logon.substr(at, step)));
            /* The pace of a slow link, not a wait for the server. */
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        Reply r = client.read();
        EXPECT_EQ(r.op, 101);
        EXPECT_EQ(r[XLP_KEY_RETCODE], "0");
    }
    EXPECT_TRUE(server->wait_log("connector.xlp", "DISCONNECT OK")) << server->log("connector.xlp");
    stop();
    std::string pdus = server->log("pdu.xlp");
    EXPECT_NE(pdus.find("Read op:1 (LOGON) USERNAME:demo PASSWORD:****"), std::string::npos) << pdus;
    EXPECT_NE(pdus.find("Write op:101 (LOGON_RESP) RETCODE:0"), std::string::npos) << pdus;
    EXPECT_EQ(pdus.find("demopass"), std::string::npos) << pdus;
}

/* Each malformed frame ends its own session; another session is served
 * all along. */
TEST_F(XlpServer, MalformedFramesEndOnlyTheirSession)
{
    ASSERT_TRUE(start(false)) << server->output();
    Client other(port);
    ASSERT_TRUE(other.connected());
    ASSERT_EQ(other.logon()[XLP_KEY_RETCODE], "0");
    std::string many_lines;
    for (int i = 0; i < 70000; i++)
        many_lines += "002:x\n";
    const struct {
        const char* label;
        std::string bytes;
        bool closes_first; /* the client leaves mid-frame */
    } cases[] = {
        {"no STX", "hello\n", false},
        {"a key that is no number", "\002002\nabc:1\n\003", false},
        {"more lines than a frame may have", "\002002\n" + many_lines + "\003", false},
        {"an operation that is no number", "\002x02\n\003", false},
        {"a frame cut off", "\002002\n008:46700", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            Client bad(port);
            ASSERT_TRUE(bad.connected());
            bad.raw(c.bytes);
            if (!c.closes_first) {
                EXPECT_TRUE(bad.closed_by_server());
            }
        }
        Reply r = other.call(kGetVeltrumInfo);
        EXPECT_EQ(r.op, 138);
        EXPECT_EQ(r[XLP_KEY_RETCODE], "0");
    }
    Client fresh(port);
    ASSERT_TRUE(fresh.connected());
    EXPECT_EQ(fresh.logon()[XLP_KEY_RETCODE], "0");
    EXPECT_TRUE(server->running());
    stop();
}

/* An npm client submits through an incoming SMPP connector asking for a
 * receipt; the centre answers with its id and sends no receipt. A report
 * injected over XLP quoting that id brings the client its receipt where
 * the XLP connector has ALLOW_INJECT_DLR; elsewhere it is only logged. */
TEST_F(XlpServer, AnInjectedReportReachesTheSmppClient)
{
    ZEK_REQUIRE_NPM_PEERS();
    for (bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "ALLOW_INJECT_DLR" : "without ALLOW_INJECT_DLR");
        int smpp_port = zektest::free_port();
        ASSERT_TRUE(start(true, allowed ? "ALLOW_INJECT_DLR=1\n" : "",
                          "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                              std::to_string(smpp_port) + "\nUSERS=users\nROUTE=centre\n>\n"))
            << server->output();
        std::string plan = R"({"submit":[{"source_addr":"4612345","destination_addr":"4670000042",)"
                           R"("short_message":"want a receipt","registered_delivery":1}],"receipts":)" +
                           std::string(allowed ? "1" : "0") + R"(,"stay":)" + (allowed ? "false" : "true") + "}";
        zektest::Peer smpp_client(
            {"node", kPeers + "smpproad_client.js", std::to_string(smpp_port), "demo", "demopass", plan});
        std::vector<std::string> ids = centre->wait_for("got submit_sm id=", 1, std::chrono::seconds(20));
        ASSERT_EQ(ids.size(), 1u) << centre->out() << smpp_client.out();
        ASSERT_EQ(smpp_client.wait_for("answer submit_sm_resp 0 ").size(), 1u) << smpp_client.out();
        std::string client_id = smpp_client.wait_for("answer submit_sm_resp 0 ")[0];

        Client xlp(port);
        ASSERT_TRUE(xlp.connected());
        ASSERT_EQ(xlp.logon()[XLP_KEY_RETCODE], "0");
        Reply r = xlp.call(kSendMessage, {{XLP_KEY_MSGTYPE, "5"},
                                          {XLP_KEY_ORIGID, ids[0]},
                                          {XLP_KEY_MESSAGESTATE, "DELIVERED"},
                                          {XLP_KEY_SOURCEADDR, "4670000042"},
                                          {XLP_KEY_DESTADDR, "4612345"}});
        EXPECT_EQ(r.op, 102);
        EXPECT_EQ(r[XLP_KEY_RETCODE], "0");
        if (allowed) {
            std::vector<std::string> receipts = smpp_client.wait_for("receipt ", 1, std::chrono::seconds(20));
            ASSERT_EQ(receipts.size(), 1u) << smpp_client.out();
            auto f = fields_of(lines_with(smpp_client.out(), "receipt ")[0]);
            EXPECT_EQ(f["receipted_message_id"], client_id);
            EXPECT_EQ(f["message_state"], "2");
            EXPECT_NE(smpp_client.wait(std::chrono::seconds(30)), -1);
        } else {
            EXPECT_TRUE(server->wait_log("general", "injecting delivery report not allowed")) << general_log();
        }
        stop();
        EXPECT_TRUE(lines_with(smpp_client.out(), "receipt ").size() == (allowed ? 1u : 0u)) << smpp_client.out();
    }
}

/* Upper-case hexadecimal, as the codec writes MESSAGE. */
std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string unhex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

/* Fetches until a message is there (bounded): the GETFIRSTMESSAGE reply
 * that carries one, or the last one without. */
Reply first_message(Client& client)
{
    Reply r;
    zektest::poll_until(
        [&] {
            r = client.call(kGetFirstMessage);
            return r.has(XLP_KEY_ID);
        },
        zektest::kPatience, std::chrono::milliseconds(100));
    return r;
}

/* An npm client submits through an incoming SMPP connector routed to the
 * XLP connector; an XLP client pulls the message with its addresses and
 * text, and confirms it; nothing is left. */
TEST_F(XlpServer, AMessageRoutedToTheXlpConnectorIsPulledAndConfirmed)
{
    ZEK_REQUIRE_NPM_PEERS();
    int smpp_port = zektest::free_port();
    ASSERT_TRUE(start_routed_to_xlp(smpp_port)) << server->output();
    const std::string text = "pull me, 42 <&>";
    zektest::Peer smpp_client({"node", kPeers + "smpproad_client.js", std::to_string(smpp_port), "demo", "demopass",
                               R"({"submit":[{"source_addr":"4612345","destination_addr":"4670000077",)"
                               R"("short_message":")" + text + R"("}]})"});
    ASSERT_EQ(smpp_client.wait_for("answer submit_sm_resp 0 ").size(), 1u) << smpp_client.out();

    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.logon()[XLP_KEY_RETCODE], "0");
    Reply got = first_message(client);
    ASSERT_TRUE(got.has(XLP_KEY_ID)) << general_log();
    EXPECT_EQ(got.op, 129);
    EXPECT_EQ(got[XLP_KEY_RETCODE], "0");
    EXPECT_EQ(got[XLP_KEY_SOURCEADDR], "4612345");
    EXPECT_EQ(got[XLP_KEY_DESTADDR], "4670000077");
    EXPECT_EQ(got[XLP_KEY_MESSAGE], upper(hex_of(text)));
    EXPECT_EQ(got[XLP_KEY_QUEUESIZE], "0");
    EXPECT_EQ(client.call(kGetFirstMessage)[XLP_KEY_RETCODE], "6") << "one message at a time";
    EXPECT_EQ(client.call(kConfirmMessage, {{XLP_KEY_ID, got[XLP_KEY_ID] + "0"}, {XLP_KEY_RETCODE, "0"}})[XLP_KEY_RETCODE],
              "7");
    Reply confirmed = client.call(kConfirmMessage, {{XLP_KEY_ID, got[XLP_KEY_ID]}, {XLP_KEY_RETCODE, "0"}});
    EXPECT_EQ(confirmed.op, 130);
    EXPECT_EQ(confirmed[XLP_KEY_RETCODE], "0");
    Reply after = client.call(kGetFirstMessage);
    EXPECT_FALSE(after.has(XLP_KEY_ID));
    EXPECT_EQ(after[XLP_KEY_QUEUESIZE], "0");
    stop();
}

/* Every text of the table in every data coding that carries it, from an
 * npm SMPP client to the XLP connector, is pulled by the client with its
 * character code and reads back unchanged (GSM 03.38 read from the
 * public table, the others by python3's codecs). */
TEST_F(XlpServer, TextsOfEveryScriptArePulledUnchanged)
{
    ZEK_REQUIRE_NPM_PEERS();
    int smpp_port = zektest::free_port();
    ASSERT_TRUE(start_routed_to_xlp(smpp_port)) << server->output();
    std::vector<zektest::SmppText> rows = zektest::smpp_texts("467201");
    std::map<std::string, std::string> want;
    for (const zektest::SmppText& r : rows)
        want[r.dest] = hex_of(r.utf8);
    zektest::Peer smpp_client({"node", kPeers + "smpptext_client.js", std::to_string(smpp_port), "demo", "demopass",
                               zektest::smpptext_list(rows)});
    ASSERT_EQ(smpp_client.wait_for("done", 1, std::chrono::seconds(60)).size(), 1u) << smpp_client.out();

    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.logon()[XLP_KEY_RETCODE], "0");
    std::string pulled;  // "<dest> <charcode> <text in hex>" per message
    for (size_t i = 0; i < want.size(); i++) {
        Reply got = first_message(client);
        ASSERT_TRUE(got.has(XLP_KEY_ID)) << general_log();
        pulled += got[XLP_KEY_DESTADDR] + " " + got[XLP_KEY_CHARCODE] + " " + got[XLP_KEY_MESSAGE] + "\n";
        EXPECT_EQ(client.call(kConfirmMessage, {{XLP_KEY_ID, got[XLP_KEY_ID]}, {XLP_KEY_RETCODE, "0"}})[XLP_KEY_RETCODE],
                  "0");
    }
    zektest::TempDir dir("zek-xlp-texts");
    dir.write("pulled", pulled);
    zektest::RunResult read = zektest::run_program(
        {"/usr/bin/python3", "-c",
         "import sys; sys.path.insert(0, sys.argv[1]); import smtext\n"
         "codecs = {'3': 'latin-1', '4': 'utf-16-be', '32': 'utf-8'}\n"
         "for line in open(sys.argv[2]):\n"
         "    dest, charcode, text = line.split()\n"
         "    octets = bytes.fromhex(text)\n"
         "    shown = smtext.decode(octets) if charcode == '1' else octets.decode(codecs[charcode])\n"
         "    print(dest, shown.encode().hex())\n",
         kPeers, dir.file("pulled")});
    for (const auto& [dest, hex] : want)
        EXPECT_NE(read.out.find(dest + " " + hex + "\n"), std::string::npos) << dest << "\n" << read.out << read.err << pulled;
    stop();
}

/* A message the XLP client submits with a report wish reaches the centre,
 * whose "stat:DELIVRD" receipt comes back to the client as a report
 * (type 5) it pulls. */
TEST_F(XlpServer, TheReportOfASubmissionIsPulled)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start(true, "", "", R"({"prefix":"C","receipts":true})")) << server->output();
    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.logon()[XLP_KEY_RETCODE], "0");
    Fields wish = message("4670000088", "report please");
    wish.emplace_back(XLP_KEY_DLR, "1");
    Reply sent = client.call(kSendMessage, wish);
    ASSERT_EQ(sent[XLP_KEY_RETCODE], "0");
    ASSERT_EQ(centre->wait_for("receipt answered 0", 1, std::chrono::seconds(20)).size(), 1u) << centre->out();
    Reply report = first_message(client);
    ASSERT_TRUE(report.has(XLP_KEY_ID)) << general_log();
    EXPECT_EQ(report[XLP_KEY_MSGTYPE], "5");
    EXPECT_EQ(report[XLP_KEY_ORIGID], sent[XLP_KEY_ID]) << "the report names the message";
    EXPECT_EQ(client.call(kConfirmMessage, {{XLP_KEY_ID, report[XLP_KEY_ID]}, {XLP_KEY_RETCODE, "0"}})[XLP_KEY_RETCODE],
              "0");
    stop();
}

/* Reloads: refused without the reload permission, answered with the
 * WARNING lines of a broken configuration line, each to its own caller
 * when two run at once; a refresh ends the other sessions. */
/* The plug-in table names each library plug-in with its worker count and
 * rates, followed by one row per worker. */
TEST_F(XlpServer, ThePluginTableListsEachLibraryPluginsWorkers)
{
    ASSERT_TRUE(start(false, "", "PLUGIN screen <\nLIBRARY=" + std::string(ZEK_TEST_PLUGIN_LIB) +
                                     "\nINSTANCES=2\nCONFIG=centre\n>\n"))
        << server->output();
    Client admin(port);
    ASSERT_EQ(admin.logon("root", "rootpass")[XLP_KEY_RETCODE], "0");
    Reply table = admin.call(kGetPluginInfo);
    EXPECT_EQ(table.op, 136);
    EXPECT_EQ(table[XLP_KEY_NAME], "screen");
    EXPECT_EQ(table[XLP_KEY_INSTANCES], "2");
    EXPECT_EQ(table[XLP_KEY_QUEUESIZE], "0");
    EXPECT_EQ(table[XLP_KEY_QSTATS1], "0.00");
    std::vector<std::string> workers;
    for (const auto& [key, value] : table.all)
        if (key == XLP_KEY_INSTANCE)
            workers.push_back(value);
    EXPECT_EQ(workers, (std::vector<std::string>{"0", "1"}));
    stop();
}

TEST_F(XlpServer, ReloadsAnswerWithTheirOwnWarnings)
{
    ASSERT_TRUE(start(false)) << server->output();
    Client user(port), admin(port), admin2(port);
    ASSERT_EQ(user.logon()[XLP_KEY_RETCODE], "0");
    ASSERT_EQ(admin.logon("root", "rootpass")[XLP_KEY_ISADMIN], "1");
    ASSERT_EQ(admin2.logon("root", "rootpass")[XLP_KEY_RETCODE], "0");
    std::string cfg = zektest::read_file(server->dir().file("server.cfg"));
    server->dir().write("server.cfg", cfg + "CONNECTOR added <\nPROTOCOL=XLP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                                          std::to_string(zektest::free_port()) + "\n>\n");
    Reply refused = user.call(kReload);
    EXPECT_EQ(refused.op, 132);
    EXPECT_EQ(refused[XLP_KEY_RETCODE], "10");
    EXPECT_EQ(user.call(kGetConnectorInfo, {{XLP_KEY_CONNECTOR, "added"}})[XLP_KEY_RETCODE], "5") << "nothing reloaded";

    Reply reloaded = admin.call(kReload);
    EXPECT_EQ(reloaded[XLP_KEY_RETCODE], "0") << general_log();
    Reply added = user.call(kGetConnectorInfo, {{XLP_KEY_CONNECTOR, "added"}});
    EXPECT_EQ(added[XLP_KEY_CONNECTOR], "added") << "a reload keeps the sessions";

    /* A broken line: both reloads at once, each with the lines of its
     * own reload. */
    std::string good = zektest::read_file(server->dir().file("server.cfg"));
    server->dir().write("server.cfg", good + "THIS LINE IS BROKEN\n");
    ASSERT_TRUE(admin.send_op(kReload));
    ASSERT_TRUE(admin2.send_op(kReload));
    for (Client* c : {&admin, &admin2}) {
        Reply r = c->read();
        EXPECT_EQ(r.op, 132);
        EXPECT_NE(r[XLP_KEY_RETCODE], "0");
        std::string lines;
        for (const std::string& m : r.messages)
            lines += unhex(m) + "\n";
        EXPECT_NE(lines.find("THIS LINE IS BROKEN"), std::string::npos) << lines;
        EXPECT_NE(lines.find("could not be built"), std::string::npos) << lines;
    }

    server->dir().write("server.cfg", good);
    Reply refresh = admin.call(kRefresh);
    EXPECT_EQ(refresh.op, 107);
    EXPECT_TRUE(user.closed_by_server()) << "a refresh closes the other sessions";
    stop();
}

}  // namespace

namespace {

/* An M-Send.req (MSGTYPE 7) is decoded and queued once per recipient of
 * the PDU, or to DESTADDR alone when the request names one; a PDU that
 * does not decode is refused with 11 and queues nothing. */
TEST_F(XlpServer, AnMmsIsQueuedPerRecipient)
{
    ASSERT_TRUE(start(false)) << server->output();
    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.logon()[XLP_KEY_RETCODE], "0");
    const std::string pdu("\x8C\x80\x98T1\0\x8D\x90\x89\x07\x80+4611\0\x97+4670000001\0\x97+4670000002\0\x84\xA3"
                          "\x01\x01\x02\x83hi",
                          51);
    EXPECT_EQ(client.call(kSendMessage, {{XLP_KEY_MSGTYPE, "7"}, {XLP_KEY_MESSAGE, pdu}})[XLP_KEY_RETCODE], "0");
    ASSERT_TRUE(server->wait_log("connector.xlp", "RECEIVE OK", 2)) << server->log("connector.xlp");
    EXPECT_EQ(client.call(kSendMessage, {{XLP_KEY_MSGTYPE, "7"}, {XLP_KEY_DESTADDR, "4670000003"},
                                         {XLP_KEY_MESSAGE, pdu}})[XLP_KEY_RETCODE],
              "0");
    ASSERT_TRUE(server->wait_log("connector.xlp", "RECEIVE OK", 3)) << server->log("connector.xlp");
    EXPECT_EQ(client.call(kSendMessage, {{XLP_KEY_MSGTYPE, "7"}, {XLP_KEY_MESSAGE, pdu.substr(0, 4)}})[XLP_KEY_RETCODE],
              "11");
    std::string log = server->log("connector.xlp");
    EXPECT_NE(log.find(" 008:+4670000001 "), std::string::npos) << log;
    EXPECT_NE(log.find(" 008:+4670000002 "), std::string::npos) << log;
    EXPECT_NE(log.find(" 008:4670000003 "), std::string::npos) << log;
    size_t receipts = 0;
    for (size_t at = log.find("RECEIVE OK"); at != std::string::npos; at = log.find("RECEIVE OK", at + 1))
        receipts++;
    EXPECT_EQ(receipts, 3u) << log;
    stop();
}

}  // namespace
