/*
 * Checks the store that gives each destination its own rising time stamps: scts_db_for returns the
 * time passed in, or the last stamp plus one when that time is not later. Trimming forgets old
 * stamps, after which a destination starts afresh. Each test opens the store in SetUp and shuts it
 * in TearDown, after the suite has registered the AVL list type.
 */
#include "store/sctsdb.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/avl.h"
#include "base/listtype.h"

namespace {

class SctsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        vbuf_init_cache();
        list_add_registrar(LISTTYPE_AVL, avl_register);
    }
    static void TearDownTestSuite()
    {
        list_clear_registrars();
        vbuf_cleanup();
    }
    void SetUp() override
    {
        scts_db_setbackend(BACKEND_TC);
        ASSERT_EQ(scts_db_init(), 0);
    }
    void TearDown() override { scts_db_shutdown(); }

    // Keeps no fixture state, so the threads below can call it at once; the key buffer is gone
    // when it returns.
    static time_t stamp(const char* dest, time_t now)
    {
        vbuf_t* d = vbuf_createbuf(dest);
        time_t s = scts_db_for(d, now);
        vbuf_destroy(d);
        return s;
    }
};

constexpr time_t T = 1800000000;

TEST_F(SctsTest, StampsNeverRepeatForADestination)
{
    struct Case {
        const char* label;
        const char* dest;
        time_t now;
        time_t expect;
    };
    // The cases share one store and depend on their order: after T, T + 1 and T + 2, a call at T +
    // 1 still gets T + 3, and only at T + 5 does the clock win.
    const Case cases[] = {
        {"first call", "4670", T, T},
        {"same second", "4670", T, T + 1},
        {"third in the second", "4670", T, T + 2},
        {"a second later, still behind", "4670", T + 1, T + 3},
        {"the clock has passed the last stamp", "4670", T + 5, T + 5},
        {"another destination", "4680", T + 5, T + 5},
        {"a longer destination sharing the prefix", "46800", T + 5, T + 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stamp(c.dest, c.now), c.expect) << c.label;
}

TEST_F(SctsTest, TrimForgetsStampsTwoSecondsOld)
{
    EXPECT_EQ(stamp("a", T + 2), T + 2);
    EXPECT_EQ(stamp("b", T + 3), T + 3);
    // At T + 4 the stamp T + 2 is two seconds old and goes, while T + 3 stays; a remembered "a"
    // would give T + 3 below.
    scts_tc_trim_at(T + 4);
    EXPECT_EQ(stamp("a", T + 2), T + 2) << "a was forgotten";
    EXPECT_EQ(stamp("b", T + 3), T + 4) << "b is remembered";
}

/* A trim reaches every destination, wherever the store keeps it. */
TEST_F(SctsTest, TrimReachesEveryDestination)
{
    constexpr int kDestinations = 200;
    for (int i = 0; i < kDestinations; i++)
        ASSERT_EQ(stamp(std::to_string(46700000 + i).c_str(), T), T);
    for (int i = 0; i < kDestinations; i++)
        ASSERT_EQ(stamp(std::to_string(46700000 + i).c_str(), T), T + 1) << "remembered: " << i;
    // The second round left T + 1 everywhere, so each stamp is now exactly old enough to go.
    scts_tc_trim_at(T + 1 + SCTS_KEEP_SECS);
    for (int i = 0; i < kDestinations; i++)
        EXPECT_EQ(stamp(std::to_string(46700000 + i).c_str(), T), T) << "forgotten: " << i;
}

TEST_F(SctsTest, OtherBackEndValuesKeepTheStore)
{
    for (backend_t b : {BACKEND_LEVELDB, BACKEND_SERVICE, BACKEND_NONE}) {
        scts_db_setbackend(b);
        EXPECT_EQ(scts_backend, &scts_tc_ops) << b;
    }
    EXPECT_EQ(stamp("x", T), T);
    EXPECT_EQ(stamp("x", T), T + 1);
}

TEST_F(SctsTest, ThreadsNeverShareAStampForOneDestination)
{
    constexpr int threads = 4;
    constexpr int calls = 200;
    // Sized before the threads start and never grown, so each thread fills its own vector without
    // a lock.
    std::vector<std::vector<time_t>> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < calls; i++)
                got[t].push_back(stamp("4670", T));
        });
    std::thread trimmer([] {
        for (int i = 0; i < 50; i++)
            scts_db_trim();
    });
    for (auto& w : workers)
        w.join();
    trimmer.join();
    std::set<time_t> all;
    for (const auto& g : got)
        all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * calls));
}

}  // namespace
