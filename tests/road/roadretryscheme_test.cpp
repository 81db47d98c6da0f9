/*
 * Checks how lines and files of a retry scheme become rows, and which row a failure gets.
 * connector_retryscheme_load_line turns one line into a row of a list,
 * connector_retryscheme_loadlist does so for the files named, and connector_retryscheme_find
 * returns the first row whose level, operation range and error range fit. The Scheme holder owns
 * the lists under test, except the one that belongs to a connector in the last test. That test
 * goes through the configuration: connector_readkeys fills the connector's scheme if the road's
 * key reader is registered and fails if not.
 */
#include "road/roadretryscheme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mem.h"
#include "base/mutex.h"
#include "connector/connectorcreate.h"
#include "connector/connectorflags.h"
#include "connector/connectorkeys.h"
#include "model/conffile.h"
#include "road/roadkeys.h"
#include "support/confbuilder.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// A scheme list freed at the end of a test.
struct Scheme {
    list_t* list;
    Scheme() : list(list_create2(LISTTYPE_LL, nullptr, nullptr, "test")) {}
    explicit Scheme(list_t* l) : list(l) {}
    ~Scheme() { connector_retryscheme_destroy(list); }
    // A copy would destroy the same list twice.
    Scheme(const Scheme&) = delete;
    Scheme& operator=(const Scheme&) = delete;
    // The comparison says yes to whatever it is given, so the search ends at the first row.
    const retryinfo_t* first() const { return static_cast<const retryinfo_t*>(list_search(list, [](const void*, const void*) { return 1; }, nullptr)); }
};

struct LineCase {
    const char* label;
    const char* line;
    bool accepted;
    // In the order level, operation bounds, error bounds, pause, connects, long sleep, a value not
    // compared, flags, hold delay.
    retryinfo_t row; // compared when accepted; holddelay in tv_sec/tv_usec
};

class RetrySchemeLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(RetrySchemeLine, ParsesOrRefuses)
{
    const LineCase& c = GetParam();
    Scheme scheme;
    int rc = connector_retryscheme_load_line(scheme.list, c.line);
    if (!c.accepted) {
        // A refused line must leave the list as it was, with no half-read row in it.
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(list_size(scheme.list), 0);
        return;
    }
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(list_size(scheme.list), 1);
    const retryinfo_t* row = scheme.first();
    EXPECT_EQ(row->level, c.row.level);
    EXPECT_EQ(row->command_low, c.row.command_low);
    EXPECT_EQ(row->command_high, c.row.command_high);
    EXPECT_EQ(row->error_low, c.row.error_low);
    EXPECT_EQ(row->error_high, c.row.error_high);
    EXPECT_EQ(row->retrytime, c.row.retrytime);
    EXPECT_EQ(row->connects, c.row.connects);
    EXPECT_EQ(row->maxsleep, c.row.maxsleep);
    EXPECT_EQ(row->holddelay.tv_sec, c.row.holddelay.tv_sec);
    EXPECT_EQ(row->holddelay.tv_usec, c.row.holddelay.tv_usec);
    EXPECT_EQ(row->flags, c.row.flags);
}

// A * is stored as a flag with both bounds left at 0, not as a wide range, so the bounds alone do
// not tell what a row matches.
constexpr int kAny = RETRY_FLAG_ANY_COMMAND | RETRY_FLAG_ANY_ERROR;

// A line has three to seven fields, and those left out read as 0. Numbers follow C: 0x40-0x45 is
// 64 to 69, 010-017 is 8 to 15, and 08 is refused as bad octal. C gives level 0, M or no letter
// gives level 1. A hold delay of 1.5 becomes 1 s and 500000 microseconds. 99999999999 is refused
// because it is beyond an int.
INSTANTIATE_TEST_SUITE_P(
    Lines, RetrySchemeLine,
    ::testing::Values(
        LineCase{"connection_level_every_field", "C* * 60 3 600 1.5 5", true,
                 {0, 0, 0, 0, 0, 60, 3, 600, 0, 5 | kAny, {1, 500000}}},
        LineCase{"message_level_hex_errors_no_flags", "M1-9 0x40-0x45 30", true,
                 {1, 1, 9, 64, 69, 30, 0, 0, 0, 0, {0, 0}}},
        LineCase{"default_level_single_numbers", "7 100 10", true, {1, 7, 7, 100, 100, 10, 0, 0, 0, 0, {0, 0}}},
        LineCase{"octal_and_hex_values", "010-017 0x10 5 010", true, {1, 8, 15, 16, 16, 5, 8, 0, 0, 0, {0, 0}}},
        LineCase{"tabs_separate_fields", "M5\t*\t10\t2", true,
                 {1, 5, 5, 0, 0, 10, 2, 0, 0, RETRY_FLAG_ANY_ERROR, {0, 0}}},
        LineCase{"whole_seconds_holddelay", "C1 2 3 4 5 2 1", true, {0, 1, 1, 2, 2, 3, 4, 5, 0, 1, {2, 0}}},
        LineCase{"two_fields_refused", "* *", false, {}},
        LineCase{"eight_fields_refused", "1 2 3 4 5 6 7 8", false, {}},
        LineCase{"word_for_a_number_refused", "1 2 x", false, {}},
        LineCase{"trailing_text_refused", "1-9x 2 3", false, {}},
        LineCase{"open_range_refused", "1- 2 3", false, {}},
        LineCase{"negative_value_refused", "-1 2 3", false, {}},
        LineCase{"bad_octal_refused", "08 2 3", false, {}},
        LineCase{"two_points_refused", "1 2 3 4 5 1.5.5", false, {}},
        LineCase{"value_beyond_int_refused", "1 2 99999999999", false, {}},
        LineCase{"empty_line_refused", "", false, {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return zektest::test_name(info.param.label); });

TEST(RetrySchemeLine, FieldLongerThanTheLimitIsRefused)
{
    Scheme scheme;
    // One character over the limit, with two good fields after it, so the refusal must come from
    // the first.
    std::string line = std::string(RETRYSCHEME_MAX_FIELD + 1, '1') + " 2 3";
    EXPECT_EQ(connector_retryscheme_load_line(scheme.list, line.c_str()), -1);
}

struct MatchCase {
    const char* label;
    const char* line;
    int level, command, error;
    bool matches;
};

class RetrySchemeMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RetrySchemeMatch, MatchesInclusiveBounds)
{
    const MatchCase& c = GetParam();
    Scheme scheme;
    ASSERT_EQ(connector_retryscheme_load_line(scheme.list, c.line), 0);
    EXPECT_EQ(connector_match_retryinfo(scheme.first(), c.level, c.command, c.error), c.matches ? 1 : 0);
}

// Both ends count: operations 1 and 9 and errors 64 and 69 match, while operation 10 and error 63
// fall just outside. An error of -7 cannot be written in a row, since negative values are refused,
// but * takes it.
INSTANTIATE_TEST_SUITE_P(
    Rows, RetrySchemeMatch,
    ::testing::Values(MatchCase{"low_bounds", "M1-9 0x40-0x45 30", 1, 1, 64, true},
                      MatchCase{"high_bounds", "M1-9 0x40-0x45 30", 1, 9, 69, true},
                      MatchCase{"operation_above", "M1-9 0x40-0x45 30", 1, 10, 64, false},
                      MatchCase{"error_below", "M1-9 0x40-0x45 30", 1, 5, 63, false},
                      MatchCase{"other_level", "M1-9 0x40-0x45 30", 0, 5, 64, false},
                      MatchCase{"any_operation_and_error", "C* * 60", 0, 12345, -7, true},
                      MatchCase{"any_error_checks_operation", "M3 * 60", 1, 4, 1, false}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return zektest::test_name(info.param.label); });

TEST(RetrySchemeFiles, RowsOfSeveralFilesKeepOrderAndTheFirstMatchWins)
{
    zektest::TempDir dir;
    dir.write("a.scheme", "# message errors\nM1-9 1-100 10 0 0 0 1\n\nM* * 20\n");
    dir.write("b.scheme", "M5 50 30 0 0 0 4\n");
    std::string a = dir.file("a.scheme");
    std::string b = dir.file("b.scheme");
    // The list borrows the buffers of a and b, which must outlive the load.
    pbuf_t* names = pbuf_create(2, 2, PBUF_NOTOWNED);
    pbuf_append(names, const_cast<char*>(a.c_str()));
    pbuf_append(names, const_cast<char*>(b.c_str()));
    Scheme scheme(connector_retryscheme_loadlist(names));
    pbuf_free(names);
    ASSERT_EQ(list_size(scheme.list), 3);
    // All three rows fit operation 5 with error 50, with pauses of 10, 20 and 30. The first in
    // file order wins, so 10. Operation 500 is outside 1-9 and falls to M*, which gives 20.
    const retryinfo_t* row = connector_retryscheme_find(scheme.list, 1, 5, 50);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->retrytime, 10);
    row = connector_retryscheme_find(scheme.list, 1, 500, 50);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->retrytime, 20);
    EXPECT_EQ(connector_retryscheme_find(scheme.list, 0, 5, 50), nullptr);
}

TEST(RetrySchemeFiles, RefusedLineStopsItsFileOnly)
{
    zektest::TempDir dir;
    // M2 2 has two fields and is refused. M1 before it is kept, M3 after it is not loaded, and the
    // missing file is passed over, so with M4 two rows remain.
    dir.write("bad.scheme", "M1 1 10\nM2 2\nM3 3 30\n");
    dir.write("good.scheme", "M4 4 40\n");
    std::string bad = dir.file("bad.scheme");
    std::string missing = dir.file("missing.scheme");
    std::string good = dir.file("good.scheme");
    pbuf_t* names = pbuf_create(3, 3, PBUF_NOTOWNED);
    // Goes over pointers, since the list borrows each string's buffer; copies would be gone at the
    // end of a round.
    for (const std::string* name : {&bad, &missing, &good})
        pbuf_append(names, const_cast<char*>(name->c_str()));
    Scheme scheme(connector_retryscheme_loadlist(names));
    pbuf_free(names);
    EXPECT_EQ(list_size(scheme.list), 2);
    EXPECT_NE(connector_retryscheme_find(scheme.list, 1, 1, 1), nullptr);
    EXPECT_EQ(connector_retryscheme_find(scheme.list, 1, 3, 3), nullptr);
    EXPECT_NE(connector_retryscheme_find(scheme.list, 1, 4, 4), nullptr);
}

TEST(RetrySchemeFiles, NothingToLoadGivesAnEmptyScheme)
{
    // A null list of names gives an empty list rather than null, so a lookup needs no check
    // beforehand.
    Scheme scheme(connector_retryscheme_loadlist(nullptr));
    ASSERT_NE(scheme.list, nullptr);
    EXPECT_EQ(list_size(scheme.list), 0);
    EXPECT_EQ(connector_retryscheme_find(scheme.list, 1, 1, 1), nullptr);
}

/* RETRYSCHEME is read by the road: its reader loads the files of every
 * value into the connector's scheme, in order; without the road's reader
 * a section that names a scheme fails with the common refusal. */
TEST(RetrySchemeKey, TheRoadsReaderLoadsTheFilesAndWithoutItTheSectionFails)
{
    zektest::TempDir dir;
    dir.write("a.scheme", "M1 1 10\n");
    dir.write("b.scheme", "C* * 20\n");
    const std::string a = dir.file("a.scheme");
    const std::string b = dir.file("b.scheme");
    for (bool road : {true, false}) {
        SCOPED_TRACE(road ? "with the road" : "without the road");
        dynconf3_init();
        // Starts each round without readers, so what the first one registered cannot help the
        // second.
        connector_key_readers_clear();
        if (road)
            road_keys_register();
        zektest::LogSink log(LOG_DEBUG);
        {
            // The inner scope ends the connector and the configuration before dynconf3_destroy
            // runs.
            zektest::ConfBuilder conf;
            conf.section(CONF_SECTION_CONNECTOR, "schemed")
                .text(CONF_CONNECTOR_RETRYSCHEME, a.c_str())
                .text(CONF_CONNECTOR_RETRYSCHEME, b.c_str())
                .end();
            zektest::Connector c("schemed");
            c->protocol = PROTOCOL_SMPP;
            c->type = CONNECTOR_TYPE_OUTGOING;
            c->flags = CONNECTOR_FLAGS_START;
            c->flags2 = CONNECTOR_FLAGS2_START;
            c->flags3 = CONNECTOR_FLAGS3_START;
            creation_t creation{};
            creation.dc3 = conf.get();
            creation.connector = c;
            conf_section_t* section = dynconf3_find_section(conf.get(), CONF_SECTION_CONNECTOR, "schemed");
            mutex_lock(c->flaglock);
            int rc = connector_readkeys(section, &creation);
            // Released before the checks, as a failed ASSERT returns at once and would leave the
            // lock held.
            mutex_unlock(c->flaglock);
            const std::string refusal =
                "connector_readkeys: connector `schemed' uses RETRYSCHEME, which this build does not support\n";
            if (road) {
                EXPECT_EQ(rc, 0) << log.text("connector.schemed");
                ASSERT_NE(c->retryscheme, nullptr);
                // One row from each file; the two lookups tell them apart by level.
                EXPECT_EQ(list_size(c->retryscheme), 2);
                EXPECT_NE(connector_retryscheme_find(c->retryscheme, RETRYINFO_LEVEL_MESSAGE, 1, 1), nullptr);
                EXPECT_NE(connector_retryscheme_find(c->retryscheme, RETRYINFO_LEVEL_CONNECTION, 7, 7), nullptr);
                EXPECT_EQ(log.count(refusal, "connector.schemed"), 0);
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(c->retryscheme, nullptr);
                EXPECT_EQ(log.count(refusal, "connector.schemed"), 1) << log.text("connector.schemed");
            }
        }
        connector_key_readers_clear();
        dynconf3_destroy();
    }
}

}  // namespace
