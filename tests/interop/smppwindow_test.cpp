// The send window and the retries of an outgoing SMPP connector, through
// the built zekd server between independently written peers of the npm
// package "smpp": a client sends a burst to an incoming connector, the
// server routes it to an outgoing connector, and the npm message centre
// on the other side is slow (holds its answers) or busy (refuses first
// tries with "throttled" or "message queue full"). Every message must
// reach the centre exactly once as accepted, every client gets its
// answer, and receipts find their way back. The server runs as a process
// of its own on loopback ports and must stop with status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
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

/* The value of "key=" in one line of a peer's output; "" when absent. */
std::string field(const std::string& line, const std::string& key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

/* The last word of a line. */
std::string last_word(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

struct RoadCase {
    const char* name;   /* the test's name */
    const char* label;
    std::string centre; /* the centre's settings, JSON */
    int count;          /* messages in the client's burst */
    int registered;     /* their registered_delivery */
    int tries;          /* submit_sm the centre gets of each; 0: one or more */
    std::string outgoing; /* further keys of the outgoing connector */
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.label; }

/* A zekd with an incoming connector for the client and one outgoing
 * connector bound to the centre, with the extra keys of the latter. */
class ZekdSmppWindow : public ::testing::TestWithParam<RoadCase> {
protected:
    void SetUp() override { ZEK_REQUIRE_NPM_PEERS(); }

    /* Starts the centre with its settings and the server; the client's port. */
    int start(const std::string& centre_settings, const std::string& outgoing_extra)
    {
        centre_ = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"node", kPeers + "smppwindow_centre.js", centre_settings});
        std::vector<std::string> centre_port = centre_->wait_for("port ");
        EXPECT_EQ(centre_port.size(), 1u) << centre_->err();
        if (centre_port.empty())
            return 0;
        server_ = std::make_unique<zektest::Zekd>();
        int port = zektest::free_port();
        server_->dir().write("users", "demo demopass\n");
        server_->configure("IDWINDOW=1000\n"
                         "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                         std::to_string(port) +
                         "\nUSERS=users\nROUTE=centre\n>\n"
                         "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\n" + outgoing_extra + ">\n");
        EXPECT_TRUE(server_->start()) << server_->output();
        return port;
    }

    /* Runs the client's burst to its end; its output. */
    std::string burst(int port, int count, int registered_delivery)
    {
        zektest::Peer client({"node", kPeers + "smppwindow_client.js", std::to_string(port), "demo", "demopass",
                              std::to_string(count), std::to_string(registered_delivery)});
        EXPECT_NE(client.wait(std::chrono::seconds(50)), -1) << client.out() << client.err();
        EXPECT_EQ(lines_with(client.out(), "done").size(), 1u) << client.out() << client.err();
        return client.out();
    }

    /* The ids the client got, each checked to be accepted and unique. */
    static std::vector<std::string> accepted_ids(const std::string& client_out, int count)
    {
        std::vector<std::string> answers = lines_with(client_out, "answer submit_sm_resp");
        EXPECT_EQ(answers.size(), static_cast<size_t>(count)) << client_out;
        std::vector<std::string> ids;
        for (const std::string& a : answers) {
            EXPECT_EQ(a.rfind("answer submit_sm_resp 0 ", 0), 0u) << a;
            ids.push_back(last_word(a));
        }
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << client_out;
        return ids;
    }

    /* Waits until the centre has accepted count messages; then checks that
     * each of the texts m1..m<count> was accepted exactly once and sent
     * `tries` times (0: at least once). */
    void expect_each_accepted_once(int count, int tries)
    {
        EXPECT_EQ(centre_->wait_for("answer C", count, std::chrono::seconds(30)).size(), static_cast<size_t>(count))
            << centre_->out();
        std::map<std::string, int> arrivals;
        for (const std::string& got : lines_with(centre_->out(), "got submit_sm"))
            arrivals[field(got, "text")]++;
        std::map<std::string, int> accepted;
        for (const std::string& answer : lines_with(centre_->out(), "answer C"))
            accepted[field(answer, "text")]++;
        EXPECT_EQ(arrivals.size(), static_cast<size_t>(count));
        EXPECT_EQ(accepted.size(), static_cast<size_t>(count)) << centre_->out();
        for (int i = 1; i <= count; i++) {
            std::string text = "m" + std::to_string(i);
            EXPECT_EQ(accepted[text], 1) << text;
            if (tries > 0)
                EXPECT_EQ(arrivals[text], tries) << text;
            else
                EXPECT_GE(arrivals[text], 1) << text;
        }
    }

    std::unique_ptr<zektest::Zekd> server_;
    std::unique_ptr<zektest::Peer> centre_;
};

/* Over an outgoing connector with WINDOWSIZE 5:
 * - a centre that answers only once five submit_sm are outstanding sees
 *   exactly five out at a time: never more, and the window is filled (a
 *   window of one would leave it waiting for its batch every time);
 * - a centre that refuses each first try as busy (throttled, or its queue
 *   full) gets each message again after a hold of a second and accepts it
 *   once; the receipt reaches the client quoting the id the client got;
 * - a centre that drops the session with answers held gets those messages
 *   again on the next session, and every message is accepted once. */
const RoadCase kRoad[] = {
    {"HeldAnswers", "a burst of 200 to a centre holding its answers", R"({"hold":5})", 200, 0, 1, ""},
    {"Throttled", "first tries throttled (0x58), receipts requested", R"({"refuse":88,"receipts":1})", 10, 1, 2,
     ""},
    {"QueueFull", "first tries refused as message queue full (0x14), receipts requested",
     R"({"refuse":20,"receipts":1})", 10, 1, 2, ""},
    {"HeldAndThrottled", "a burst of 200 throttled at first to a centre holding its answers",
     R"({"hold":5,"refuse":88})", 200, 0, 2, ""},
    {"HeldWithReceipts", "a burst of 200 with receipts, which come back while the window is full",
     R"({"hold":5,"receipts":1})", 200, 1, 1, ""},
    {"DroppedWithAnswersHeld", "a burst of 200 to a centre that drops the session with three answers held",
     R"({"hold":5,"drop":23})", 200, 0, 0, "RETRYTIME=1\n"},
    {"Unanswered", "a burst of 3 to a centre that never answers on its first session", R"({"silent":1})", 3, 0, 0,
     "OPSENTEXPIRES=2\nOPS_MAXEXPIRED=0\nRETRYTIME=1\n"},
};

TEST_P(ZekdSmppWindow, EveryMessageOfABurstIsAcceptedOnceWithinTheWindow)
{
    const RoadCase& c = GetParam();
    SCOPED_TRACE(c.label);
    int port = start(c.centre, "WINDOWSIZE=5\n" + c.outgoing);
    ASSERT_NE(port, 0);
    std::string client_out = burst(port, c.count, c.registered);
    std::vector<std::string> ids = accepted_ids(client_out, c.count);
    expect_each_accepted_once(c.count, c.tries);

    size_t most = 0;
    for (const std::string& got : lines_with(centre_->out(), "got submit_sm")) {
        most = std::max(most, static_cast<size_t>(std::atoi(field(got, "outstanding").c_str())));
        if (field(got, "waited") != "-") {
            EXPECT_GE(std::atoi(field(got, "waited").c_str()), 1000) << got;
        }
    }
    if (c.centre.find("hold") != std::string::npos)
        EXPECT_EQ(most, 5u) << centre_->out();
    else
        EXPECT_LE(most, 5u) << centre_->out();

    std::vector<std::string> receipts = lines_with(client_out, "receipt ");
    std::set<std::string> quoted;
    for (const std::string& r : receipts) {
        EXPECT_EQ(field(r, "esm_class"), "4") << r;
        EXPECT_EQ(field(r, "message_state"), "2") << r;
        quoted.insert(field(r, "id"));
    }
    size_t expected_receipts = c.registered == 1 ? static_cast<size_t>(c.count) : 0u;
    EXPECT_EQ(receipts.size(), expected_receipts) << client_out;
    if (c.registered == 1) {
        EXPECT_EQ(quoted, std::set<std::string>(ids.begin(), ids.end())) << client_out;
    }
    EXPECT_EQ(lines_with(centre_->out(), "receipt_resp 0").size(), expected_receipts) << centre_->out();
    EXPECT_EQ(server_->stop(), 0);
    expect_clean_output(*server_);
}

class ZekdSmppBrokenLink : public ZekdSmppWindow {};

/* A centre that breaks the link in the middle of a burst, again and
 * again, with a reset and with a close, while the gateway is writing:
 * every message the client got accepted reaches the centre (a message
 * whose answer was lost with the link may arrive twice, never not at
 * all), and the sessions after each break carry on. */
TEST_F(ZekdSmppBrokenLink, EveryAcceptedMessageArrivesThroughResetsAndCloses)
{
    constexpr int kCount = 400;
    constexpr int kBreaks = 6;
    int port = start(R"({"breaks":6,"breakafter":30})", "WINDOWSIZE=5\nRETRYTIME=1\n");
    ASSERT_NE(port, 0);
    accepted_ids(burst(port, kCount, 0), kCount);
    std::set<std::string> accepted;
    bool all = zektest::poll_until(
        [&] {
            accepted.clear();
            for (const std::string& answer : lines_with(centre_->out(), "answer C"))
                accepted.insert(field(answer, "text"));
            return accepted.size() == static_cast<size_t>(kCount);
        },
        zektest::kPatience, std::chrono::milliseconds(100));
    EXPECT_TRUE(all) << accepted.size() << " of " << kCount << " accepted\n" << centre_->out();
    EXPECT_EQ(lines_with(centre_->out(), "dropped rst").size(), static_cast<size_t>(kBreaks / 2));
    EXPECT_EQ(lines_with(centre_->out(), "dropped fin").size(), static_cast<size_t>(kBreaks / 2));
    EXPECT_EQ(server_->stop(), 0);
    expect_clean_output(*server_);
}

INSTANTIATE_TEST_SUITE_P(Road, ZekdSmppWindow, ::testing::ValuesIn(kRoad),
                         [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

}  // namespace
