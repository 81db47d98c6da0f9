/*
 * Checks that a timed operation is logged only when profiling is on, the record was started and
 * the time spent reaches the threshold. Records are backdated by started_ago, completed with
 * profiling_complete, and the result is read from the "profiling" file. The switch and the
 * threshold are globals, so TearDown resets them.
 */
#include "base/profiling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/log.h"
#include "support/testsupport.h"

namespace {

class ProfilingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("ZEKLOGDIR", dir.path().c_str(), 1);
        ZEK_RELAXED_STORE(flushlogs_forced, 1);
        logserver_alloc();
    }

    void TearDown() override
    {
        logserver_free();
        unsetenv("ZEKLOGDIR");
        ZEK_RELAXED_STORE(profiling_enabled, 0);
        profiling_threshold = -1;
    }

    /* A record that was started `secs` ago, moved back on the monotonic
     * clock rather than waited for. */
    static profiling_t started_ago(long usecs)
    {
        profiling_t p;
        profiling_init(&p);
        profiling_start(&p);
        // The argument is in microseconds and the record keeps nanoseconds, so 654321 moves the
        // start back by 654321000.
        p.start_ns -= static_cast<int64_t>(usecs) * 1000;
        return p;
    }

    std::string profiling_file() { return zektest::read_file(dir.file("profiling")); }

    zektest::TempDir dir{"zek-profiling"};
};

TEST_F(ProfilingTest, LogsOperationsThatReachTheThreshold)
{
    ZEK_RELAXED_STORE(profiling_enabled, 1);
    profiling_threshold = 0.5f;
    vbuf_t* op = vbuf_createbuf("load queues");
    struct Case {
        long usecs;
        bool logged;
    } cases[] = {{654321, true}, {300000, false}, {1500000, true}};
    for (const Case& c : cases) {
        profiling_t p = started_ago(c.usecs);
        profiling_complete(&p, op);
        profiling_release(&p);
    }
    vbuf_destroy(op);
    std::istringstream in(profiling_file());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find("| ") + 2));
    ASSERT_EQ(lines.size(), 2u);
    // Real time keeps running between the backdating and the completion, so the digits after 0.65
    // are left open. The operation may take about 5 ms longer than 0.654321 before the match
    // fails.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex("spent 0\\.65[0-9]*s on: load queues"));
    EXPECT_THAT(lines[1], ::testing::StartsWith("spent 1.5"));
}

TEST_F(ProfilingTest, NothingWhenOffUnstartedOrNull)
{
    profiling_threshold = 0;
    profiling_t p = started_ago(10000);
    profiling_complete(&p, nullptr);
    ZEK_RELAXED_STORE(profiling_enabled, 1);
    profiling_t unstarted;
    profiling_init(&unstarted);
    profiling_complete(&unstarted, nullptr);
    profiling_complete(nullptr, nullptr);
    EXPECT_EQ(profiling_file(), "");
    // The same record that logged nothing while profiling was off now produces a line, so the
    // earlier call left its start time in place. A null operation gives an empty text after "on:
    // ".
    profiling_complete(&p, nullptr);
    EXPECT_THAT(profiling_file(), ::testing::EndsWith("s on: \n"));
}

}  // namespace
