// UCP/EMI clients asking about, deleting and modifying their messages on
// a real zekd: the client is written here from the frame layout (log-in
// 60, submissions 51, then 55, 56 and 54), the centre is a scripted
// python3 peer (tests/interop/ucp_centre.py). The incoming connector keeps
// what it accepts for queries (SAVE_SMSCIDS_IN); its route leads to an
// outgoing UCP connector that records the centre's ids (SAVE_SMSCIDS_OUT)
// and whose centre either nobody listens on (messages stay queued) or is
// the scripted one (messages pass to it).
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "smsc/ucp/ucptest.h"
#include "ucpclient.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/tshark.h"
#include "support/zekd.h"

namespace {

using ucpclient::Client;
using ucpclient::Frame;
using ucpclient::hex;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

// Wireshark's UCP dissector reads every frame of the stream, none of them
// malformed; the operation types it saw.
std::set<std::string> dissected(const std::vector<std::string>& stream)
{
    std::set<std::string> seen;
    for (const auto& row : zektest::tshark_fields(stream, "ucp", {"ucp.hdr.OT", "_ws.malformed"})) {
        EXPECT_EQ(row[1].find("alformed"), std::string::npos) << row[0];
        seen.insert(row[0]);
    }
    return seen;
}

class UcpQuery : public ::testing::Test {
protected:
    // The server; centre_port is the scripted centre's, or one nobody
    // listens on.
    bool start(int centre_port, const std::string& extra = "")
    {
        port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "alice alicepw\nbob bobpw\n");
        server->configure("CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(port) + "\nUSERS=users\nROUTE=centre\nSAVE_SMSCIDS_IN=1\nPDULOG=1\n" +
                          extra + ">\n"
                                  "CONNECTOR centre <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          std::to_string(centre_port) +
                          /* A centre that appears later is connected
                           * within a second, however long it was away. */
                          "\nSAVE_SMSCIDS_OUT=1\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\n>\n");
        return server->start();
    }
    std::unique_ptr<Client> login(const std::string& user)
    {
        auto c = std::make_unique<Client>(port);
        EXPECT_TRUE(c->connected());
        Frame ack = c->ask(60, ucptest::login_fields(user, "1", hex(user + "pw")));
        EXPECT_EQ(ack.field(1), "A") << user;
        return c;
    }
    int start_centre(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv = {"python3", kPeers + "ucp_centre.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        centre = std::make_unique<zektest::Peer>(argv);
        std::vector<std::string> got = centre->wait_for("port ");
        return got.size() == 1 ? std::stoi(got[0]) : -1;
    }
    void stop()
    {
        EXPECT_EQ(server->stop(), 0);
        zektest::expect_clean_output(*server);
    }

    std::unique_ptr<zektest::Zekd> server;
    std::unique_ptr<zektest::Peer> centre;
    int port = 0;
};

TEST_F(UcpQuery, QueuedMessagesAreAskedAboutAndDeletedByTheirOwnUserOnly)
{
    ASSERT_TRUE(start(zektest::free_port())) << server->output();
    std::unique_ptr<Client> alice = login("alice");
    std::string first = alice->submit("4670000001", "one");
    std::string second = alice->submit("4670000001", "two");
    ASSERT_NE(first, "refused");
    ASSERT_NE(second, "refused");

    std::string ask = ucptest::fields(33, {{1, "4670000001"}, {2, "4611"}});
    EXPECT_EQ(alice->ask(55, ask).field(1), "A");
    std::vector<std::string> found = alice->texts(57, 2);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"BUFFERED MESSAGES FOR 4670000001:" + first,
                                               "BUFFERED MESSAGES FOR 4670000001:" + second}));

    /* Bob names alice's message: it stays. */
    std::unique_ptr<Client> bob = login("bob");
    EXPECT_EQ(bob->ask(56, ucptest::fields(33, {{1, "4670000001"}, {2, "4611"}, {21, hex(first)}})).field(1), "A");
    EXPECT_EQ(bob->texts(58, 1), std::vector<std::string>{"MESSAGE DELETED 4670000001:" + first});
    EXPECT_EQ(alice->ask(55, ask).field(1), "A");
    EXPECT_EQ(alice->texts(57, 2).size(), 2u);

    /* Alice deletes both, the ids three blanks apart. */
    std::string both = ucptest::fields(33, {{1, "4670000001"}, {2, "4611"}, {21, hex(first + "   " + second)}});
    EXPECT_EQ(alice->ask(56, both).field(1), "A");
    EXPECT_EQ(alice->texts(58, 2).size(), 2u);
    EXPECT_EQ(alice->ask(55, ask).field(1), "A");
    EXPECT_EQ(alice->texts(57, 1), std::vector<std::string>{"BUFFERED MESSAGES FOR 4670000001"});

    /* The PDU log is written beside the socket, not before it: wait for
     * the lines. */
    EXPECT_TRUE(server->wait_log("pdu.ucpin", "57 (RESPONSE_INQUIRY_MESSAGE)")) << server->log("pdu.ucpin");
    EXPECT_TRUE(server->wait_log("pdu.ucpin", "58 (RESPONSE_DELETE_MESSAGE)")) << server->log("pdu.ucpin");
    std::set<std::string> seen = dissected(alice->stream());
    for (const char* operation : {"51", "55", "56", "57", "58", "60"})
        EXPECT_EQ(seen.count(operation), 1u) << operation;
    stop();
}

TEST_F(UcpQuery, AQueuedMessageIsModifiedInPlace)
{
    /* Nobody listens on the centre's port until the end. */
    int centre_port = zektest::free_port();
    ASSERT_TRUE(start(centre_port)) << server->output();
    std::unique_ptr<Client> alice = login("alice");
    std::string id = alice->submit("4670000001", "old text");
    ASSERT_NE(id, "refused");
    Frame lrq = alice->ask(54, ucptest::fields(33, {{1, "4670000001"}, {2, "4611"}, {8, "1"}, {9, "4699"}, {15, id}}));
    EXPECT_EQ(lrq.field(1) + "/" + lrq.field(2), "N/27") << "LRq 1 without LPID";
    Frame ok = alice->ask(54, ucptest::fields(33, {{1, "4670000001"}, {2, "4611"}, {15, id}, {19, "3"},
                                                   {21, hex("new text")}}));
    EXPECT_EQ(ok.field(1), "A");
    std::unique_ptr<Client> bob = login("bob");
    Frame refused = bob->ask(54, ucptest::fields(33, {{1, "4670000001"}, {2, "4611"}, {15, id}, {19, "3"},
                                                      {21, hex("bob's text")}}));
    EXPECT_EQ(refused.field(1) + "/" + refused.field(2), "N/27") << "another user's message is not found";
    EXPECT_EQ(dissected(alice->stream()).count("54"), 1u);
    /* The centre appears: the message leaves with the new text. */
    ASSERT_EQ(start_centre({"port=" + std::to_string(centre_port)}), centre_port);
    ASSERT_EQ(centre->wait_for("got 51 ", 1, std::chrono::seconds(60)).size(), 1u) << centre->out();
    std::string line = zektest::lines_with(centre->out(), "got 51 ")[0];
    EXPECT_NE(line.find(hex("new text")), std::string::npos) << line;
    stop();
}

TEST_F(UcpQuery, AForwardedDeleteReachesTheCentreAsOperation56)
{
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the centre refuses" : "the centre deletes");
        int centre_port = start_centre(refused ? std::vector<std::string>{"nack56"} : std::vector<std::string>{});
        ASSERT_GT(centre_port, 0);
        ASSERT_TRUE(start(centre_port, "ACISIONMODE=1\n")) << server->output();
        std::unique_ptr<Client> alice = login("alice");
        std::string id = alice->submit("4670000002", "passed on");
        ASSERT_NE(id, "refused");
        ASSERT_EQ(centre->wait_for("got 51 ", 1, std::chrono::seconds(20)).size(), 1u) << centre->out();
        /* The send is logged once the centre's id is kept for queries. */
        ASSERT_TRUE(server->wait_log("connector.centre", "SEND")) << server->log("connector.centre");
        std::string del = ucptest::fields(33, {{1, "4670000002"}, {2, "4611"}, {21, hex(id)}});
        EXPECT_EQ(alice->ask(56, del).field(1), "A");
        ASSERT_EQ(centre->wait_for("got 56 ", 1).size(), 1u) << centre->out();
        std::string outcome = refused ? " deletion failed" : " has been deleted";
        EXPECT_EQ(alice->texts(58, 1),
                  std::vector<std::string>{"Message for 4670000002 with timestamp " + id + outcome})
            << server->log("general");
        stop();
        centre.reset();
    }
}

}  // namespace
