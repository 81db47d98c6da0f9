// Client sessions through a bind proxy of the built zekd server, between
// independently written SMPP peers of the npm package "smpp": a client
// binds to an incoming connector with PROXY naming outgoing connectors,
// the server binds instances of those connectors to the npm message
// centre with the client's credentials, and the centre's answers (bind
// status, submit_sm status, receipts) come back to the client. The server
// runs as a process of its own on loopback ports and must stop with
// status 0 and a clean sanitizer report; the client's password is found in
// none of its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";
const std::string kPassword = "pr0xyPass";

/* A server whose incoming connector "in" proxies to the outgoing
 * connectors named by `proxy` ("centre" and "centre2", one instance each,
 * no credentials of their own, both bound to the one npm centre). */
struct ProxyRoad {
    zektest::Zekd server;
    zektest::Peer centre;
    int port = 0;

    ProxyRoad(int bind_status, const std::string& submit_statuses)
        : centre({"node", kPeers + "smppproxy_centre.js", std::to_string(bind_status), submit_statuses})
    {
    }

    bool start(const std::string& proxy = "centre")
    {
        std::vector<std::string> centre_port = centre.wait_for("port ");
        if (centre_port.size() != 1)
            return false;
        port = zektest::free_port();
        server.dir().write("users", "demo " + kPassword + "\n");
        std::string config = "IDWINDOW=100\n"
                             "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                             std::to_string(port) + "\nUSERS=users\nPROXY=" + proxy + "\nLOGPDU=1\n>\n";
        for (const char* name : {"centre", "centre2"})
            config += std::string("CONNECTOR ") + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n" +
                      "ADDRESS=127.0.0.1:" + centre_port[0] + "\nLOGPDU=1\n>\n";
        server.configure(config);
        return server.start();
    }

    /* The npm client of the message tests, bound as demo; it waits for
     * `receipts` deliver_sm before it unbinds. */
    zektest::Peer client(const std::string& messages, int receipts = 0) const
    {
        return zektest::Peer({"node", kPeers + "smppmsg_client.js", std::to_string(port), "demo", kPassword,
                              messages, std::to_string(receipts)});
    }

    /* Stops the server and checks that no file it wrote (logs, PDU logs,
     * spool and store) holds the client's password. */
    void stop_and_check()
    {
        EXPECT_EQ(server.stop(), 0);
        expect_clean_output(server);
        namespace fs = std::filesystem;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(server.dir().path())) {
            if (!entry.is_regular_file() || entry.path().filename() == "users")
                continue;
            EXPECT_EQ(zektest::read_file(entry.path().string()).find(kPassword), std::string::npos)
                << entry.path();
        }
    }
};

/* "answer <command> <status> <id>" lines without the gateway's ids, which
 * depend on how many entries the run made; an accepted message must have
 * one, a refused one none. */
std::vector<std::string> answers_of(const std::string& out)
{
    std::vector<std::string> answers;
    for (const std::string& line : lines_with(out, "answer")) {
        std::string head = line.substr(0, line.find_last_of(' '));
        std::string id = line.substr(line.find_last_of(' ') + 1);
        bool accepted = head == "answer submit_sm_resp 0";
        if (head.rfind("answer submit_sm_resp ", 0) == 0) {
            EXPECT_EQ(accepted, id != "-") << line;
        }
        answers.push_back(head);
    }
    return answers;
}

struct BindCase {
    const char* label;
    int centre_status;
    std::vector<std::string> answers;
};

const BindCase kBinds[] = {
    {"the centre accepts", 0, {"answer bind_transceiver_resp 0"}},
    {"the centre refuses the password", 14, {"answer bind_transceiver_resp 14"}},
};

TEST(ZekdSmppProxy, TheCentresBindStatusReachesTheClient)
{
    ZEK_REQUIRE_NPM_PEERS();
    for (const BindCase& c : kBinds) {
        SCOPED_TRACE(c.label);
        ProxyRoad road(c.centre_status, "");
        ASSERT_TRUE(road.start()) << road.server.output() << road.centre.err();
        zektest::Peer client = road.client("[]");
        EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
        EXPECT_EQ(answers_of(client.out()), c.answers) << client.out() << client.err();
        EXPECT_EQ(lines_with(road.centre.out(), "bind "),
                  std::vector<std::string>{"bind bind_transceiver system_id=demo password=" + kPassword})
            << road.centre.out();
        road.stop_and_check();
    }
}

std::string part(int seq, const std::string& hex)
{
    return std::string(R"({"source_addr":"4612345","destination_addr":"4670000002","esm_class":64,)") +
           R"("short_message_hex":"05000312030)" + std::to_string(seq) + hex + R"("})";
}

const std::string kPlain = R"({"source_addr":"4612345","destination_addr":"4670000003","short_message":"x"})";

struct MessageCase {
    const char* label;
    std::string proxy;                  // the PROXY value
    std::string centre_statuses;        // the centre's submit_sm_resp statuses in turn
    std::string messages;               // the client's submit_sm parameters, JSON
    std::vector<std::string> answers;   // what the client gets, without ids
    std::vector<std::string> sessions;  // the centre session each submit_sm came on
};

const MessageCase kMessages[] = {
    {"each submit_sm is answered with the centre's status", "centre", "0,69,88",
     "[" + kPlain + "," + kPlain + "," + kPlain + "]",
     {"answer bind_transceiver_resp 0", "answer submit_sm_resp 0", "answer submit_sm_resp 69",
      "answer submit_sm_resp 88"},
     {"A", "A", "A"}},
    /* The two plain messages after the parts take the two sessions in
     * turn, so the parts keeping to one is no accident. */
    {"the three parts of one message go through one of two centre sessions", "centre centre2/MULTI", "",
     "[" + part(1, "414243") + "," + part(2, "444546") + "," + part(3, "474849") + "," + kPlain + "," + kPlain + "]",
     {"answer bind_transceiver_resp 0", "answer submit_sm_resp 0", "answer submit_sm_resp 0",
      "answer submit_sm_resp 0", "answer submit_sm_resp 0", "answer submit_sm_resp 0"},
     {"A", "A", "A", "B", "A"}},
};

/* The centre session of each "got submit_sm" line, named "A", "B", ...
 * in the order the sessions first appear (they connect in any order). */
std::vector<std::string> sessions_of(const std::string& out)
{
    std::vector<std::string> seen;
    std::vector<std::string> sessions;
    for (const std::string& line : lines_with(out, "got submit_sm")) {
        size_t at = line.find("session=");
        std::string session = line.substr(at, line.find(' ', at) - at);
        size_t index = 0;
        while (index < seen.size() && seen[index] != session)
            index++;
        if (index == seen.size())
            seen.push_back(session);
        sessions.push_back(std::string(1, static_cast<char>('A' + index)));
    }
    return sessions;
}

TEST(ZekdSmppProxy, MessagesGoThroughTheCentresSessionsAndAreAnsweredWithItsStatus)
{
    ZEK_REQUIRE_NPM_PEERS();
    for (const MessageCase& c : kMessages) {
        SCOPED_TRACE(c.label);
        ProxyRoad road(0, c.centre_statuses);
        ASSERT_TRUE(road.start(c.proxy)) << road.server.output() << road.centre.err();
        zektest::Peer client = road.client(c.messages);
        EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
        EXPECT_EQ(answers_of(client.out()), c.answers) << client.out() << client.err();
        EXPECT_EQ(sessions_of(road.centre.out()), c.sessions) << road.centre.out();
        road.stop_and_check();
    }
}

/* The number after "at " on the one line starting with prefix; -1 when
 * there is not exactly one. */
long long time_of(const std::string& out, const std::string& prefix)
{
    std::vector<std::string> lines = lines_with(out, prefix);
    if (lines.size() != 1)
        return -1;
    return std::stoll(lines[0].substr(lines[0].find(" at ") + 4));
}

/* One centre session: its bind answered the client, so it is bound when
 * the client unbinds. (With two, the second may still be binding and
 * close without an unbind.) */
TEST(ZekdSmppProxy, TheClientsUnbindIsAnsweredAfterTheCentreSessionUnbound)
{
    ZEK_REQUIRE_NPM_PEERS();
    ProxyRoad road(0, "");
    ASSERT_TRUE(road.start()) << road.server.output() << road.centre.err();
    zektest::Peer client = road.client("[]");
    EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
    long long unbound = time_of(client.out(), "unbound at ");
    ASSERT_GT(unbound, 0) << client.out() << client.err();
    /* The centre had the unbind (and answered right after) before the
     * client got its answer; the clocks are the one machine's. */
    long long centre_unbind = time_of(road.centre.out(), "unbind at ");
    ASSERT_GT(centre_unbind, 0) << road.centre.out();
    EXPECT_LE(centre_unbind, unbound) << road.centre.out() << client.out();
    road.stop_and_check();
}

TEST(ZekdSmppProxy, TheCentresReceiptReachesTheClientWithTheIdItGot)
{
    ZEK_REQUIRE_NPM_PEERS();
    ProxyRoad road(0, "");
    ASSERT_TRUE(road.start()) << road.server.output() << road.centre.err();
    zektest::Peer client = road.client(
        R"([{"source_addr":"4612345","destination_addr":"4670000001","short_message":"hello","registered_delivery":1}])",
        1);
    EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
    std::vector<std::string> answers = lines_with(client.out(), "answer submit_sm_resp 0 ");
    ASSERT_EQ(answers.size(), 1u) << client.out() << client.err();
    std::string id = answers[0].substr(answers[0].find_last_of(' ') + 1);
    std::vector<std::string> receipts = lines_with(client.out(), "deliver_sm ");
    ASSERT_EQ(receipts.size(), 1u) << client.out();
    EXPECT_EQ(receipts[0].rfind("deliver_sm esm_class=4 text=id:" + id + " ", 0), 0u) << receipts[0];
    EXPECT_NE(receipts[0].find("stat:DELIVRD"), std::string::npos) << receipts[0];
    EXPECT_EQ(lines_with(road.centre.out(), "receipt answered"), std::vector<std::string>{"receipt answered 0"})
        << road.centre.out();
    road.stop_and_check();
}

}  // namespace
