// Flood control: FLOOD values, the limit per destination over a period
// (times passed in, so the clock is the test's), the clean-up of idle
// destinations, the recency list and one filter shared by many threads.
#include "routing/flood.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectorchild.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

// Exercises the flood limiter, from parsing its text values to several threads sending at once.
// The table of values goes through the parser alone. The other tests use a fixture that hangs a
// parsed filter on a connector, sends messages at chosen times, and looks at the result, the
// session's kick flag and the number of destinations held. Results depend on the sends before
// them, so the order of the calls and their times are part of each case.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

struct ValueCase {
    const char* text;
    int count;    // 0: refused
    int interval;
    const char* logged; // a line the parse writes, or nullptr
};

// An accepted count is the limit plus one: "1m:2" gives 3, because the third send is the first
// that can be refused. That is why 2147483646 is the largest limit, giving INT_MAX, and 2147483647
// is refused. Intervals are in seconds, and an unknown unit is logged and read as seconds.
const ValueCase kValues[] = {
    {"1m:2", 3, 60, nullptr},
    {" 10M : 5", 6, 600, nullptr},
    {"30:1", 2, 30, nullptr},
    {"2h:0", 1, 7200, nullptr},
    {"1w:3", 4, 604800, nullptr},
    {"5x:2", 3, 5, "unknown unit 'x'"},
    {"1m:2147483646", INT_MAX, 60, nullptr},
    {"0m:5", 0, 0, "Syntax error"},
    {"1m", 0, 0, "Syntax error"},
    {"60", 0, 0, "Syntax error"},
    {"1m:5x", 0, 0, "Syntax error"},
    {"1m:2147483647", 0, 0, "Syntax error"},
    {"99999999999w:1", 0, 0, "FLOOD"},
    {"abc", 0, 0, "Syntax error"},
};

TEST(FloodValue, ParsesOrRefuses)
{
    for (const ValueCase& c : kValues) {
        // A new sink for each row keeps a line logged by an earlier row from satisfying this one.
        zektest::LogSink log(LOG_DEBUG);
        flood_t* flood = flood_from_string(c.text);
        if (c.count == 0) {
            EXPECT_EQ(flood, nullptr) << c.text;
        } else {
            ASSERT_NE(flood, nullptr) << c.text;
            EXPECT_EQ(flood->count, c.count) << c.text;
            EXPECT_EQ(flood->interval, c.interval) << c.text;
        }
        if (c.logged != nullptr) {
            EXPECT_NE(log.text("debug").find(c.logged), std::string::npos) << c.text << "\n" << log.text("debug");
        }
        // Refused rows come here with null, so flood_free has to accept it.
        flood_free(flood);
    }
}

class Flood : public ::testing::Test {
protected:
    zektest::Connector connector{"flood"};
    zektest::Instance cc{connector, 0};

    /* The connector record releases its filter with the module's own release. */
    void limit(const char* value)
    {
        // The old pointer is overwritten without a release, so call this once per test.
        connector->flood_filter = flood_from_string(value);
        connector->flood_filter_free = flood_free;
    }
    // Null leaves the destination option out, while "" sets an empty one. The message is made and
    // freed here, so calls share only the connector and the session given.
    int send(const char* destaddr, time_t now, connectorchild_t* on = nullptr)
    {
        QE* qe = qe_create();
        if (destaddr != nullptr)
            qe_option_replace(qe, QE_KEY_DESTADDR, destaddr);
        int rc = flood_isok(on != nullptr ? on : cc.cc, qe, now);
        qe_free(qe);
        return rc;
    }
    long entries()
    {
        // The destinations are counted in the map and along both directions of the recency list. A
        // difference means that an insert or removal missed one of the links.
        long map = 0, next = 0, prev = 0;
        flood_get_count(connector->flood_filter, &map, &next, &prev);
        EXPECT_EQ(next, map);
        EXPECT_EQ(prev, map);
        return map;
    }
    bool kicked(connectorchild_t* on) { return (cc_getflags(on) & CC_FLAG_KICK) != 0; }
};

TEST_F(Flood, ThirdMessageWithinTheMinuteIsRefusedAndClosesTheSession)
{
    limit("1m:2");
    EXPECT_EQ(send("4670", 1000), 0);
    EXPECT_EQ(send("4670", 1010), 0);
    EXPECT_FALSE(kicked(cc));
    EXPECT_EQ(send("4670", 1020), FLOOD_REFUSED);
    EXPECT_TRUE(kicked(cc));
    // The session already has its kick flag here, and the send still passes: the flag does not
    // decide the result.
    EXPECT_EQ(send("4671", 1020), 0) << "other destinations are counted apart";
    // The refused send at 1020 was counted too, so the one two before this is at 1010. It is
    // exactly 60 seconds old and no longer in the period.
    EXPECT_EQ(send("4670", 1070), 0) << "60 seconds after the second send";
}

TEST_F(Flood, RefusedSendsCountSoAPersistentSenderStaysRefused)
{
    limit("1m:2");
    EXPECT_EQ(send("4670", 1000), 0);
    EXPECT_EQ(send("4670", 1001), 0);
    // From 1062 on, the sends at 1000 and 1001 are out of the period. Only the counted refusals,
    // such as the one at 1022, keep the sender out.
    for (time_t t = 1002; t < 1200; t += 20)
        EXPECT_EQ(send("4670", t), FLOOD_REFUSED) << t;
}

TEST_F(Flood, ALargerLimitCountsEverySendOfItsPeriod)
{
    limit("100s:10");
    for (time_t t = 1000; t < 1010; t++)
        EXPECT_EQ(send("4670", t), 0) << t;
    EXPECT_EQ(send("4670", 1050), FLOOD_REFUSED) << "the eleventh within 100 seconds";
    // Ten sends back is now 1001, 98 seconds ago and still inside the 100.
    EXPECT_EQ(send("4670", 1099), FLOOD_REFUSED);
    EXPECT_EQ(send("4670", 1110), 0) << "the send ten before, at 1002, is 108 seconds old";
    EXPECT_EQ(send("4670", 1111), 0) << "and for this one the send at 1003";
    EXPECT_EQ(entries(), 1);
}

TEST_F(Flood, LimitZeroRefusesEverySend)
{
    limit("1m:0");
    EXPECT_EQ(send("4670", 1000), FLOOD_REFUSED);
    EXPECT_EQ(send("4670", 5000), FLOOD_REFUSED);
}

TEST_F(Flood, MessageWithoutDestinationIsRefused)
{
    limit("1m:2");
    EXPECT_EQ(send(nullptr, 1000), FLOOD_REFUSED);
    EXPECT_EQ(send("", 1000), FLOOD_REFUSED);
}

TEST_F(Flood, ConnectorWithoutFilterPasses)
{
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(send("4670", 1000), 0);
    EXPECT_FALSE(kicked(cc));
}

TEST_F(Flood, IdleDestinationsGoAtTheNextCheckOfAnyDestination)
{
    limit("1m:2");
    send("a", 1000);
    send("b", 1005);
    send("c", 1050);
    EXPECT_EQ(entries(), 3);
    send("c", 1061);
    EXPECT_EQ(entries(), 3) << "idle exactly the period plus one second";
    // This is the third send to c within a minute and so over the limit, yet the clean-up still
    // runs. a was last used at 1000, 62 seconds ago.
    send("c", 1062);
    EXPECT_EQ(entries(), 2) << "a went";
    send("d", 1067);
    EXPECT_EQ(entries(), 2) << "b went, d came";
    send("x", 2000);
    EXPECT_EQ(entries(), 1);
}

TEST_F(Flood, RepeatedSendsKeepTheRecencyListWhole)
{
    limit("1m:100");
    // By recency this ends as c, b, a from oldest to newest, after the oldest entry and the newest
    // one have both been used again.
    for (const char* d : {"a", "a", "b", "a", "c", "c", "b", "a"})
        send(d, 1000);
    EXPECT_EQ(entries(), 3);
    send("b", 1070);
    EXPECT_EQ(entries(), 1) << "a and c idle, b the newest";
}

TEST_F(Flood, ThreadsShareOneFilter)
{
    limit("1m:3");
    constexpr int kThreads = 8;
    constexpr int kSends = 2000;
    std::vector<std::unique_ptr<zektest::Instance>> instances;
    for (int t = 0; t < kThreads; t++)
        instances.push_back(std::make_unique<zektest::Instance>(connector, t + 1));
    std::vector<int> refused(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSends; i++) {
                std::string d = std::to_string(i % 50);
                // Times run from 1000 to 1019, so the whole run fits in one period and no
                // destination becomes idle. Each thread has its own session and its own element of
                // refused, which need no lock.
                if (send(d.c_str(), 1000 + i / 100, instances[t]->cc) != 0)
                    refused[t]++;
            }
        });
    for (auto& th : threads)
        th.join();
    int total = 0;
    for (int r : refused)
        total += r;
    // 50 destinations, 3 sends each per minute: all but 150 refused.
    EXPECT_EQ(total, kThreads * kSends - 150);
    EXPECT_EQ(entries(), 50);
}

}  // namespace
