/*
 * Checks how repeated messages are held back and summed up. The fixture points the logging service
 * at a temporary directory and shifts the clock; a test then feeds texts through occur, moves time
 * with at, and reads the "debug" file back with texts. First occurrences show up there as DEBUG
 * lines and the summaries as INFO lines, so each kind can be checked alone. The table, the hooks,
 * the log levels and the clock offset are process-wide, so TearDown puts them back for the next
 * test. The last test needs no service, since its times are passed in as arguments.
 */
#include "base/periodic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/timeutil.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

constexpr time_t kStart = 1773144000; /* 2026-03-10 12:00:00 UTC */

/* A logging service under a temporary directory with every line at every
 * level written, and a fresh repeated-message table; the clock is moved
 * by the test. */
class PeriodicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("ZEKLOGDIR", dir.path().c_str(), 1);
        ZEK_RELAXED_STORE(xloglevel, LOG_DEBUG2);
        ZEK_RELAXED_STORE(dlr_loglevel, LOG_DEBUG2);
        ZEK_RELAXED_STORE(sat_loglevel, LOG_DEBUG2);
        ZEK_RELAXED_STORE(debug_enabled, 1);
        // The tests read the log files while the service is still running, so lines must reach the
        // disk without waiting in a buffer.
        ZEK_RELAXED_STORE(flushlogs_forced, 1);
        logserver_alloc();
        periodic_init();
        at(0);
    }

    void TearDown() override
    {
        // Clearing writes the summaries still pending, so it has to come before the service is
        // freed.
        periodic_clear();
        periodic_hooks_install(nullptr);
        logserver_free();
        unsetenv("ZEKLOGDIR");
        set_time_offset(0);
        ZEK_RELAXED_STORE(xloglevel, LOG_INFO);
        ZEK_RELAXED_STORE(dlr_loglevel, LOG_INFO);
        ZEK_RELAXED_STORE(sat_loglevel, LOG_INFO);
        ZEK_RELAXED_STORE(debug_enabled, 0);
    }

    /* Moves the clock to kStart + secs. */
    void at(int secs) { set_time_offset(static_cast<int>(kStart + secs - time(nullptr))); }

    // Each call uses a new buffer and destroys it straight after, so a repeat can only be
    // recognised by its text, not by the buffer it came in.
    void occur(const char* text, int level = 0)
    {
        vbuf_t* b = vbuf_createbuf(text);
        periodic_entry(nullptr, level, b);
        vbuf_destroy(b);
    }

    /* The texts of the "debug" lines (every line written), without the
     * prefix, of one level. */
    std::vector<std::string> texts(const char* levelname)
    {
        std::vector<std::string> out;
        std::istringstream in(zektest::read_file(dir.file("debug")));
        std::string marker = std::string(levelname);
        for (std::string line; std::getline(in, line);) {
            // The level name is padded to nine columns, as in "WARNING" plus two spaces, so the
            // message starts nine characters after the marker. The marker may match anywhere in a
            // line, so test messages must not contain a level name themselves.
            size_t at = line.find(marker);
            if (at != std::string::npos)
                out.push_back(line.substr(at + 9));
        }
        return out;
    }

    zektest::TempDir dir{"zek-periodic"};
};

TEST_F(PeriodicTest, RepeatsInOneWindowGiveOneSummary)
{
    occur("peer refused");
    occur("peer refused");
    occur("peer refused");
    // The loop runs past second 10 on purpose: the summary falls due at 10, and the flushes at 11
    // and 12 show that it is not written twice.
    for (int s = 1; s <= 12; s++) {
        at(s);
        periodic_flush();
    }
    EXPECT_THAT(texts("DEBUG  "), ElementsAre("peer refused"));
    EXPECT_THAT(texts("INFO   "), ElementsAre("peer refused, 2 more times during the past 10 seconds"));
}

TEST_F(PeriodicTest, SteadyRepeatsDoubleTheWindowUpToMinutes)
{
    for (int s = 0; s <= 320; s++) {
        at(s);
        occur("again");
    }
    // Each summary restarts the count with a doubled window, so they fall at seconds 10, 30, 70,
    // 150 and 310. The first counts seconds 1 to 10, the next 11 to 30, giving 10 and 20. The last
    // window is 160 seconds, which is printed in whole minutes as 2. Stopping at 320 leaves no
    // time for a sixth.
    EXPECT_THAT(texts("INFO   "), ElementsAre("again, 10 more times during the past 10 seconds",
                                              "again, 20 more times during the past 20 seconds",
                                              "again, 40 more times during the past 40 seconds",
                                              "again, 80 more times during the past 80 seconds",
                                              "again, 160 more times during the past 2 minutes"));
}

TEST_F(PeriodicTest, WindowShrinksBackOnceTheMessageStops)
{
    /* Grow the window to 40 seconds: summaries at 10, 30 and 70. */
    for (int s = 0; s <= 70; s++) {
        at(s);
        occur("burst");
    }
    /* Quiet flushes shrink 40 to 30, 22, 16, 12, 9, 6 and 5. */
    for (int s = 71; s <= 200; s++) {
        at(s);
        periodic_flush();
    }
    /* A new burst is summarised after the starting window of 10. */
    at(1000);
    occur("burst");
    at(1005);
    occur("burst");
    occur("burst");
    at(1010);
    periodic_flush();
    // Only the last summary matters here, because the growing phase has already written its own.
    // The occurrence at 1000 opens the window and is not counted, so the two at 1005 make "2 more
    // times".
    EXPECT_THAT(texts("INFO   ").back(), "burst, 2 more times during the past 10 seconds");
}

TEST_F(PeriodicTest, ClearWritesPendingSummaries)
{
    occur("pending", LOGFACILITY_DLR);
    occur("pending", LOGFACILITY_DLR);
    occur("pending", LOGFACILITY_DLR);
    // The clock has not moved since the first occurrence, yet the summary says 10 seconds: it
    // names the length of the window, not the time that has really passed. Once cleared, the table
    // takes no more entries, so the later occur leaves no DEBUG line.
    periodic_clear();
    EXPECT_THAT(texts("INFO   "), ElementsAre("pending, 2 more times during the past 10 seconds"));
    occur("after the table is gone");
    periodic_flush();
    EXPECT_THAT(texts("DEBUG  "), ElementsAre("pending"));
}

TEST_F(PeriodicTest, QuietEntriesAreDroppedAfterADay)
{
    occur("rare");
    at(3600);
    periodic_flush();
    occur("rare");
    EXPECT_EQ(texts("DEBUG  ").size(), 1u) << "an hour of quiet keeps the entry";

    // The occurrence at 3600 restarts the quiet time, so the flushes run a full day beyond it,
    // with 120 seconds to spare. A second DEBUG line for "rare" then shows that the entry was
    // forgotten and the text counts as new.
    for (int s = 3600; s <= 3600 + 86400 + 120; s += 30) {
        at(s);
        periodic_flush();
    }
    occur("rare");
    EXPECT_THAT(texts("DEBUG  "), ElementsAre("rare", "rare"));
}

TEST_F(PeriodicTest, FullTableStillLogsNewTexts)
{
    for (int i = 0; i < PERIODIC_MAX_ENTRIES; i++)
        occur(("distinct " + std::to_string(i)).c_str());
    occur("one too many");
    occur("one too many");
    auto debug = texts("DEBUG  ");
    // A text that finds no room cannot be counted, so both its occurrences are written in full.
    // That makes two lines on top of the one for each entry in the table.
    ASSERT_EQ(debug.size(), static_cast<size_t>(PERIODIC_MAX_ENTRIES + 2));
    EXPECT_EQ(debug.back(), "one too many");
    EXPECT_EQ(debug[debug.size() - 2], "one too many");
}

const void* seen_cc;
std::string seen_text;

void record_instance_line(const connectorchild_t* cc, int flags, const char* text)
{
    seen_cc = cc;
    seen_text = text + std::string("/") + std::to_string(flags);
}

TEST_F(PeriodicTest, FirstOccurrenceOfAnInstanceGoesThroughItsLogger)
{
    periodic_hooks_t hooks = {record_instance_line};
    periodic_hooks_install(&hooks);
    // The address only has to be non-null and recognisable. It does not point to a real instance,
    // so nothing on this path may read through it.
    auto* cc = reinterpret_cast<const connectorchild_t*>(&seen_text);
    vbuf_t* b = vbuf_createbuf("instance text");
    periodic_entry(cc, 3, b);
    EXPECT_EQ(seen_cc, cc);
    EXPECT_EQ(seen_text, "instance text/5");
    EXPECT_TRUE(texts("DEBUG  ").empty());

    /* A facility keeps the line in the service's own files. */
    vbuf_t* dlr = vbuf_createbuf("report text");
    periodic_entry(cc, LOGFACILITY_DLR, dlr);
    EXPECT_THAT(texts("DEBUG  "), ElementsAre("report text"));
    vbuf_destroy(b);
    vbuf_destroy(dlr);
}

TEST_F(PeriodicTest, ProgressCounterLogsAtMostEveryFiveSeconds)
{
    static const char* queues = "Loading queues";
    static const char* reports = "Loading reports";
    periodic_log(queues, nullptr);
    for (int i = 0; i < 9; i++)
        periodic_log(queues, nullptr);
    at(6);
    periodic_log(queues, nullptr);
    // The change of text closes the old one: it is written a last time with the suffix of the new
    // call and count 12, one above the 11 already logged. The null call closes the second text in
    // the same way, even though five seconds have not passed.
    periodic_log(reports, " from reports.db");
    periodic_log(reports, nullptr);
    periodic_log(nullptr, nullptr);
    EXPECT_THAT(texts("INFO   "), ElementsAre("Loading queues, counter 1", "Loading queues, counter 11",
                                              "Loading queues from reports.db, counter 12",
                                              "Loading reports, counter 2"));
}

/* A counted line is written at its first occurrence, then at most once a
 * period: by the occurrence that comes a period after it, or by the
 * caller's timer that finds occurrences waiting a period after it. */
TEST(PeriodicLine, WrittenAtMostOnceAPeriodWithItsCount)
{
    const struct {
        const char* label;
        bool tick; /* periodic_line_pending, else periodic_line_due */
        time_t second;
        long said; /* 0: no line */
    } steps[] = {
        {"the first occurrence is said at once", false, 3600, 1},
        {"the next waits", false, 3601, 0},
        {"and the one after", false, 3605, 0},
        {"a tick before the period ends says nothing", true, 3609, 0},
        {"a tick at its end says what waits", true, 3610, 2},
        {"nothing waits", true, 3630, 0},
        {"an occurrence of a quiet line is said at once", false, 3631, 1},
        {"a flood within the period", false, 3632, 0},
        {"is counted", false, 3640, 0},
        {"and said by the occurrence that ends the period", false, 3641, 3},
    };
    // One state runs through all rows, so their order matters. The line said at 3610 starts a new
    // period; the occurrence at 3631 is 21 seconds later and is said at once. Those at 3632 and
    // 3640 wait, and the one at 3641 is exactly 10 seconds after the last line, so it reports all
    // 3.
    periodic_line_t line{};
    for (const auto& s : steps) {
        long count = 0;
        int due = s.tick ? periodic_line_pending(&line, s.second, 10, &count)
                         : periodic_line_due(&line, s.second, 10, &count);
        EXPECT_EQ(due != 0 ? count : 0, s.said) << s.label;
    }
}

}  // namespace
