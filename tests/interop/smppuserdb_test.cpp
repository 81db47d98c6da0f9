// Users in the database through the built zekd: clients of the npm
// package "smpp" bind to an incoming connector whose users live in the
// private MariaDB (tables of sql/zek.sql) and submit to the npm message
// centre; the credit test refuses, the charges land in the user rows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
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

// SetUp fills a database of the test's own and learns the centre's port. Each test then calls
// start() with its own extra connector keys before it submits anything, because start() picks the
// port the clients connect to.
class SmppUserDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZEK_REQUIRE_NPM_PEERS();
        ZEK_REQUIRE_MARIADB(own_.db);
        own_.create("zeksmppusers_");
        own_.sql("source " + kScript);
        // The rows differ in one respect each: anna has a balance of 10 to pay from, bert has
        // neither credits nor a balance, and old has credits left but expired a day ago.
        own_.sql("INSERT INTO zekuser (userid, username, password, creditssend, charge_balance, expires_at) VALUES "
                 "(1, 'anna', 'secret', 0, 10.0000, NULL), (2, 'bert', 'secret', 0, NULL, NULL), "
                 "(3, 'old', 'secret', 5, NULL, NOW() - INTERVAL 1 DAY)");
        // Each user may connect from the loopback address, by a wildcard or by the connector's
        // name, so access is not what gets a bind refused in these tests.
        own_.sql("INSERT INTO zekuseraccess (userid, connector, ipstr) VALUES (1, '*', '127.0.0.1'), "
                 "(2, 'in', '127.0.0.1'), (3, '*', '127.0.0.1')");
        centre_port_ = centre_.wait_for("port ");
        ASSERT_EQ(centre_port_.size(), 1u) << centre_.err();
    }
    void TearDown() override
    {
        // gtest runs TearDown even when SetUp stopped early, and without a database server there
        // is nothing to drop.
        if (own_.db.available)
            own_.drop();
    }
    void start(const std::string& incoming_extra)
    {
        port_ = zektest::free_port();
        // The destinations in these tests begin with 46, so this one price applies to each part
        // sent. The outgoing connector refers to the file through CHARGES.
        server_.dir().write("prices", "0.05\tDESTADDR^46\n");
        // Here "users" names the DB block, not a file: DBPROFILE and the connector's USERDB both
        // refer to it.
        server_.configure("DBPROFILE=users\n"
                          "DB users <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + own_.db.port + "\nUSERNAME=" + own_.db.user +
                          "\nPASSWORD=" + own_.db.password + "\nDBNAME=" + own_.name + "\n>\n"
                          "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(port_) + "\nUSERDB=users\nROUTE=centre\n" + incoming_extra + ">\n"
                          "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          centre_port_[0] + "\nUSERNAME=zek\nPASSWORD=pw\nCHARGES=prices\n>\n");
        ASSERT_TRUE(server_.start()) << server_.output();
    }
    /* The client's answers. */
    std::vector<std::string> submit(const char* user, const char* password, const std::string& messages)
    {
        zektest::Peer client(
            {"node", kPeers + "smppmsg_client.js", std::to_string(port_), user, password, messages});
        EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
        return lines_with(client.out(), "answer");
    }
    /* Polls the balance of the user until it is want; what it was last. */
    std::string balance_becomes(const std::string& user, const std::string& want)
    {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            got = own_.sql("SELECT charge_balance FROM zekuser WHERE username='" + user + "'");
            // The query's output ends in a newline, which would keep it from ever equaling want.
            while (!got.empty() && got.back() == '\n')
                got.pop_back();
            if (got == want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return got;
    }

    zektest::OwnDatabase own_;
    zektest::Peer centre_{{"node", kPeers + "smppmsg_centre.js"}};
    std::vector<std::string> centre_port_;
    zektest::Zekd server_;
    int port_ = 0;
};

// 300 characters are more than one short message holds, so this single submit_sm reaches the
// centre as two and is charged twice.
const std::string kTwoParts =
    R"([{"source_addr":"4612345","destination_addr":"4670000003","message_payload":")" + std::string(300, 'a') +
    R"("}])";
const std::string kOnePart = R"([{"source_addr":"4612345","destination_addr":"4670000001","short_message":"hi"}])";

TEST_F(SmppUserDb, UsersOfTheDatabaseBindAndPayPerPart)
{
    start("");
    struct {
        const char* user;
        const char* password;
        std::string answer;
    } binds[] = {
        {"anna", "wrong", "answer bind_transceiver_resp 14 -"},
        {"old", "secret", "answer bind_transceiver_resp 14 -"},
        {"nobody", "secret", "answer bind_transceiver_resp 14 -"},
    };
    // A wrong password, an expired user and an unknown one all get the same status 14. The
    // expected list has one entry, so an answer to the message itself would fail the check too.
    for (const auto& b : binds)
        EXPECT_EQ(submit(b.user, b.password, kOnePart), std::vector<std::string>{b.answer}) << b.user;

    std::vector<std::string> answers = submit("anna", "secret", kTwoParts);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "answer bind_transceiver_resp 0 -");
    // Only the start is compared, because the id that follows an accepted message is not known
    // beforehand.
    EXPECT_EQ(answers[1].rfind("answer submit_sm_resp 0 ", 0), 0u) << answers[1];
    EXPECT_EQ(centre_.wait_for("got submit_sm", 2, std::chrono::seconds(20)).size(), 2u) << centre_.out();
    EXPECT_EQ(balance_becomes("anna", "9.9000"), "9.9000") << "10 - 2 * 0.05";

    // The bind succeeds and the message is refused with 8: having nothing to pay with is tested
    // per message, not at the bind.
    EXPECT_EQ(submit("bert", "secret", kOnePart),
              (std::vector<std::string>{"answer bind_transceiver_resp 0 -", "answer submit_sm_resp 8 -"}));
    EXPECT_EQ(server_.stop(), 0);
    expect_clean_output(server_);
}

TEST_F(SmppUserDb, BatchedChargesAreInTheRowAfterTheServerStops)
{
    start("BATCH_USER_UPDATES=1\nCACHE_USER_READS=1\n");
    std::vector<std::string> answers = submit("anna", "secret", kOnePart);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].rfind("answer submit_sm_resp 0 ", 0), 0u) << answers[1];
    EXPECT_EQ(centre_.wait_for("got submit_sm", 1, std::chrono::seconds(20)).size(), 1u) << centre_.out();
    // The stop comes before the balance is read on purpose: the charge may be held back for a
    // batch while the server runs, but must be in the row once it has ended. One part costs 0.05,
    // so 10 becomes 9.95.
    EXPECT_EQ(server_.stop(), 0);
    EXPECT_EQ(balance_becomes("anna", "9.9500"), "9.9500") << "10 - 0.05";
    expect_clean_output(server_);
}

TEST_F(SmppUserDb, AFloodedUserIsLockedOutUntilItsLockHasPassed)
{
    start("FLOOD=1m:2\n");
    const std::string same = R"({"source_addr":"4612345","destination_addr":"4670000009","short_message":"hi"})";
    // This client also reports the closing of the session, and its answer lines carry no id field,
    // unlike those of submit().
    zektest::Peer flooding({"node", kPeers + "smppscreen_client.js", std::to_string(port_), "anna", "secret",
                            "[" + same + "," + same + "," + same + "]"});
    ASSERT_NE(flooding.wait(std::chrono::seconds(25)), -1) << flooding.out() << flooding.err();
    EXPECT_EQ(lines_with(flooding.out(), "answer"),
              (std::vector<std::string>{"answer bind_transceiver_resp 0", "answer submit_sm_resp 0",
                                        "answer submit_sm_resp 0", "answer submit_sm_resp 20"}));
    EXPECT_EQ(lines_with(flooding.out(), "closed").size(), 1u) << flooding.out();
    // The database computes the difference from its own clock, the same one that NOW() uses in the
    // update below. The range of 25 to 35 seconds leaves room for the time that passes between the
    // lock and this query.
    std::string ahead = own_.sql("SELECT TIMESTAMPDIFF(SECOND, NOW(), lockeduntil) FROM zekuser WHERE username='anna'");
    ASSERT_FALSE(ahead.empty());
    EXPECT_GE(std::stoi(ahead), 25) << ahead;
    EXPECT_LE(std::stoi(ahead), 35) << ahead;

    EXPECT_EQ(submit("anna", "secret", kOnePart), std::vector<std::string>{"answer bind_transceiver_resp 14 -"})
        << "locked at its next bind";
    // Moves the lock into the past instead of waiting for it to run out. The server is not
    // restarted, so the next bind has to see the changed row. The message that follows goes to
    // another number than the flood did, so the count for 4670000009 does not affect it.
    own_.sql("UPDATE zekuser SET lockeduntil=NOW() - INTERVAL 1 SECOND WHERE username='anna'");
    std::vector<std::string> answers = submit("anna", "secret", kOnePart);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "answer bind_transceiver_resp 0 -") << "admitted once the lock has passed";
    EXPECT_EQ(answers[1].rfind("answer submit_sm_resp 0 ", 0), 0u) << answers[1];
    EXPECT_EQ(server_.stop(), 0);
    expect_clean_output(server_);
}

}  // namespace
