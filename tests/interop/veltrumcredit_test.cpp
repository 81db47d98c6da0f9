// Two zekd nodes sharing credit counters: each has its own database on the
// private MariaDB, each is the other's peer. An npm "smpp" client sends
// through node 1 as a charge_balance user to the npm message centre; node
// 2's balance of that user follows, and its zekuser_credits holds node 1's
// row.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/mariadb.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";
const std::string kScript = std::string(ZEK_SOURCE_DIR) + "/sql/zek.sql";
// The destination starts with 46, so the price line that start() writes for addresses beginning
// with 46 applies, and one run of the client costs 0.05.
const std::string kOnePart = R"([{"source_addr":"4612345","destination_addr":"4670000001","short_message":"hi"}])";

// What one server needs to itself. SetUp fills in the database and both ports for the two nodes
// before start() configures either of them, since each configuration also names the other node's
// port.
struct Node {
    zektest::OwnDatabase db;
    zektest::Zekd server;
    int smpp_port = 0;
    int node_port = 0;
};

class VeltrumCredit : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZEK_REQUIRE_NPM_PEERS();
        ZEK_REQUIRE_MARIADB(nodes_[0].db.db);
        // Different prefixes keep the two databases apart on the one MariaDB server, so a balance
        // can only move from one to the other through the nodes themselves.
        const char* prefixes[] = {"zeknodea_", "zeknodeb_"};
        for (int i = 0; i < 2; i++) {
            Node& n = nodes_[i];
            n.db.create(prefixes[i]);
            n.db.sql("source " + kScript);
            // Both databases begin with the same user and balance. The test's sums start from this
            // 10.0000.
            n.db.sql("INSERT INTO zekuser (userid, username, password, creditssend, charge_balance) VALUES "
                     "(1, 'anna', 'secret', 0, 10.0000)");
            n.db.sql("INSERT INTO zekuseraccess (userid, connector, ipstr) VALUES (1, '*', '127.0.0.1')");
            // The opening balance as a credit row: p=10, n=0. Its nodeid 0 belongs to neither
            // server, as these run as 1 and 2, so p - n over the rows starts at 10 and the nodes'
            // own rows are added to that.
            n.db.sql("INSERT INTO zekuser_credits (nodeid, username, colname, p, n) VALUES "
                     "(0, 'anna', 'charge_balance', 10, 0)");
            n.smpp_port = zektest::free_port();
            n.node_port = zektest::free_port();
        }
        // The centre is a fixture member and so is already running here. Its port has to be known
        // before start() can write it into a node's ROUTE target.
        centre_port_ = centre_.wait_for("port ");
        ASSERT_EQ(centre_port_.size(), 1u) << centre_.err();
    }
    void TearDown() override
    {
        // googletest calls TearDown even after SetUp was skipped or stopped early, so a node may
        // have no database yet. Only a created one, with a name, is dropped.
        for (Node& n : nodes_)
            if (n.db.db.available && !n.db.name.empty())
                n.db.drop();
    }
    // Takes the array index, not the node id: start(0) runs NODEID=1 with nodes_[1] as its peer,
    // start(1) runs NODEID=2 with nodes_[0].
    void start(int i)
    {
        Node& n = nodes_[i];
        Node& other = nodes_[1 - i];
        n.server.dir().write("prices", "0.05\tDESTADDR^46\n");
        n.server.configure("NODEID=" + std::to_string(i + 1) +
                           "\nUSE_ZEKUSER_CREDIT=1\nVELTRUM_ME=127.0.0.1:" + std::to_string(n.node_port) +
                           "\nVELTRUM_PEER=127.0.0.1:" + std::to_string(other.node_port) +
                           "\nDBPROFILE=users\n"
                           "DB users <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + n.db.db.port +
                           "\nUSERNAME=" + n.db.db.user + "\nPASSWORD=" + n.db.db.password +
                           "\nDBNAME=" + n.db.name + "\n>\n"
                           "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                           std::to_string(n.smpp_port) + "\nUSERDB=users\nROUTE=centre\n>\n"
                           "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                           centre_port_[0] + "\nUSERNAME=zek\nPASSWORD=pw\nCHARGES=prices\n>\n");
        ASSERT_TRUE(n.server.start()) << n.server.output();
    }
    // Runs the client to its end against node i and returns its answer lines in order. The test
    // expects two, the second being the response to the message.
    std::vector<std::string> submit(int i)
    {
        zektest::Peer client({"node", kPeers + "smppmsg_client.js", std::to_string(nodes_[i].smpp_port), "anna",
                              "secret", kOnePart});
        EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
        return lines_with(client.out(), "answer");
    }
    std::string sql(int i, const std::string& text)
    {
        // The query result ends in a newline. It is stripped so that callers can compare with a
        // bare value.
        std::string out = nodes_[i].db.sql(text);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // Polls every 100 ms, as the balance may reach the database later than the client gets its
    // answer. The comparison is of text, so want needs all four decimals: "9.9500", not "9.95".
    bool balance_becomes(int i, const std::string& want)
    {
        return zektest::poll_until(
            [&] { return sql(i, "SELECT charge_balance FROM zekuser WHERE username='anna'") == want; },
            zektest::kPatience, std::chrono::milliseconds(100));
    }

    Node nodes_[2];
    zektest::Peer centre_{{"node", kPeers + "smppmsg_centre.js"}};
    std::vector<std::string> centre_port_;
};

TEST_F(VeltrumCredit, CreditSpentOnOneNodeIsSeenOnTheOther)
{
    start(0);
    start(1);
    std::vector<std::string> answers = submit(0);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].rfind("answer submit_sm_resp 0 ", 0), 0u) << answers[1];
    EXPECT_TRUE(balance_becomes(0, "9.9500")) << "10 - 0.05 on the node that sent";
    EXPECT_TRUE(balance_becomes(1, "9.9500")) << "the other node sums node 1's totals";
    // Node 1's row as node 2 stores it: n exceeds p by the one charge of 0.05. With the opening
    // row this gives 10 - 0.05 = 9.95.
    EXPECT_EQ(sql(1, "SELECT n - p FROM zekuser_credits WHERE nodeid = 1"), "0.0500") << "node 1's own row";

    // And back: a message through node 2 lowers both balances again.
    answers = submit(1);
    ASSERT_EQ(answers.size(), 2u);
    // Both charges now count on both sides: 10 - 0.05 - 0.05 = 9.90.
    EXPECT_TRUE(balance_becomes(0, "9.9000"));
    EXPECT_TRUE(balance_becomes(1, "9.9000"));

    // The servers stop here, before TearDown drops the databases they use.
    for (Node& n : nodes_) {
        EXPECT_EQ(n.server.stop(), 0);
        expect_clean_output(n.server);
    }
}

}  // namespace
