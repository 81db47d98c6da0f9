/*
 * Exercises the line-file reader on real files, and the parsing and scaling of rotate values on
 * tables. The fixture points the global zekdir at a temporary directory, where the reader then
 * finds relative names. Its read() writes the file, runs the reader with collect as line function,
 * and hands back the result and what went to stderr. collect records into a Seen passed through
 * the context pointer, and its result for a refused line has to come out of config_reader_read
 * unchanged.
 */
#include "base/configreader.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "base/util.h"
#include "support/testsupport.h"

namespace {

/* What a line function saw: every line with its row; it refuses the
 * lines that start with "BAD" with the result 7. */
struct Seen {
    std::vector<std::pair<int, std::string>> lines;
};

// Records the line before judging it, so a refused line still is the last entry in Seen. The 7
// differs from the reader's own -1, so a test can tell who refused.
int collect(void* context, vbuf_t* line, int row)
{
    auto* seen = static_cast<Seen*>(context);
    std::string text(vbuf_tostring(line), static_cast<size_t>(vbuf_length(line)));
    seen->lines.emplace_back(row, text);
    // With position 0, rfind can match at the very start only: "BAD line" is refused, "a BAD line"
    // is not.
    return text.rfind("BAD", 0) == 0 ? 7 : 0;
}

// Row 0 marks a line that came through the short form, as the rows the reader counts begin at 1.
int collect_without_row(void* context, vbuf_t* line)
{
    return collect(context, line, 0);
}

// zekdir is shared by the whole process, so it is swapped for each test and put back afterwards.
class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = zekdir;
        // Only the pointer is set. TearDown puts the old one back while dir_ still exists, since
        // gtest runs it before the members are destroyed.
        zekdir = const_cast<char*>(dir_.path().c_str());
    }
    void TearDown() override { zekdir = saved_; }

    int read(const std::string& contents, int flags, Seen* seen, std::string* err = nullptr)
    {
        dir_.write("lines.txt", contents);
        config_reader_t reader;
        config_reader_init_with_row(&reader, collect, flags);
        // gtest allows one stderr capture at a time, so it spans the read alone and is ended
        // before the result is returned.
        testing::internal::CaptureStderr();
        int rc = config_reader_read(&reader, "lines.txt", seen);
        std::string printed = testing::internal::GetCapturedStderr();
        if (err != nullptr)
            *err = printed;
        return rc;
    }

    zektest::TempDir dir_;
    char* saved_ = nullptr;
};

// The comment and the blank line are not passed on but still count, which makes "BAD line" row 3.
// The single recorded line shows that reading stopped there.
TEST_F(ReaderTest, RefusedLineNamesItsRow)
{
    Seen seen;
    std::string err;
    EXPECT_EQ(read("# a comment\n\nBAD line\nnever read\n", 0, &seen, &err), 7);
    ASSERT_EQ(seen.lines.size(), 1u);
    EXPECT_EQ(seen.lines[0].first, 3);
    EXPECT_NE(err.find("Parse failed on row 3 in file " + dir_.file("lines.txt") + ": `BAD line'"), std::string::npos)
        << err;
}

// Rows are those of the file, not of the lines passed on: in the third case the white-space line
// uses up row 2, so b arrives as row 3. Trimming works at the end only, and the leading blanks of
// "  key=v" stay.
TEST_F(ReaderTest, LinesAsTheLineFunctionSeesThem)
{
    struct Case {
        const char* label;
        const char* contents;
        int flags;
        std::vector<std::pair<int, std::string>> expect;
    } cases[] = {
        {"comment cut", "ABC # x\n", 0, {{1, "ABC"}}},
        {"comment kept", "ABC # x\n", CONFIG_READER_KEEP_HASH, {{1, "ABC # x"}}},
        {"blank line counted, not passed", "a\n \t \nb\n", 0, {{1, "a"}, {3, "b"}}},
        {"trailing white space and CR trimmed", "  key=v \t\r\n", 0, {{1, "  key=v"}}},
        {"last line without line feed", "a\nb", 0, {{1, "a"}, {2, "b"}}},
        {"comment-only line counted", "#x\n# y\nz\n", 0, {{3, "z"}}},
        {"empty file", "", 0, {}},
    };
    for (const auto& c : cases) {
        // collect only appends, so each case needs a Seen of its own.
        Seen seen;
        EXPECT_EQ(read(c.contents, c.flags, &seen), 0) << c.label;
        EXPECT_EQ(seen.lines, c.expect) << c.label;
    }
}

// A line of exactly CONFIG_READER_MAX_LINE bytes is the longest one accepted; its line feed is not
// counted. "last" must be row 3, which shows that the long line counted once and did not arrive in
// pieces.
TEST_F(ReaderTest, LongLinesArriveWhole)
{
    std::string line(CONFIG_READER_MAX_LINE, 'x');
    Seen seen;
    EXPECT_EQ(read("first\n" + line + "\nlast\n", 0, &seen), 0);
    ASSERT_EQ(seen.lines.size(), 3u);
    EXPECT_EQ(seen.lines[1].second, line);
    EXPECT_EQ(seen.lines[2].first, 3);
}

/* A line beyond the cap stops the file at its row, whatever it holds; the
 * line function never sees it, and the message does not repeat it. */
TEST_F(ReaderTest, LinesBeyondTheCapAreRefused)
{
    // The second case is 5 bytes over the cap as it stands in the file, though trimming would
    // leave just "KEY=v".
    struct Case {
        const char* label;
        std::string line;
    } cases[] = {
        {"one byte too long", std::string(CONFIG_READER_MAX_LINE + 1, 'x')},
        {"blanks count before trimming", "KEY=v" + std::string(CONFIG_READER_MAX_LINE, ' ')},
        {"eight MiB without a separator", std::string(8 << 20, 'k')},
        {"eight MiB value", "KEY=" + std::string(8 << 20, 'v')},
    };
    for (const auto& c : cases) {
        Seen seen;
        std::string err;
        // The result is -1 and not 7, as the reader refuses the line itself. Only "first" is
        // recorded: "last" is not reached either.
        EXPECT_EQ(read("first\n" + c.line + "\nlast\n", 0, &seen, &err), -1) << c.label;
        ASSERT_EQ(seen.lines.size(), 1u) << c.label;
        EXPECT_NE(err.find("Parse failed on row 2 in file " + dir_.file("lines.txt") + ": line longer than " +
                           std::to_string(CONFIG_READER_MAX_LINE) + " bytes"),
                  std::string::npos)
            << c.label << ": " << err.substr(0, 200);
        EXPECT_LT(err.size(), 1000u) << c.label;
    }
}

/* A reader with a showline function prints and logs the refused line in
 * the form that function gives. */
TEST_F(ReaderTest, RefusedLineShownAsTheCallerWants)
{
    dir_.write("lines.txt", "ok\nBAD secret\n");
    config_reader_t reader;
    config_reader_init_with_row(&reader, collect, 0);
    // Copies 3 bytes without looking at the length, which holds here because the one refused line
    // starts with "BAD".
    reader.showline = [](void*, const vbuf_t* line, vbuf_t* shown) {
        vbuf_append2(shown, line->ptr, 3);
        vbuf_append(shown, " ****");
    };
    Seen seen;
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_reader_read(&reader, "lines.txt", &seen), 7);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Parse failed on row 2 in file " + dir_.file("lines.txt") + ": `BAD ****'"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

// CONFIG_READER_MISSING_OK turns a missing file from -1 into 0 and nothing more: a directory and
// an overlong path still give -1 with the flag set. A null file name or a null reader counts as
// nothing to read and gives 0.
TEST_F(ReaderTest, FilesThatCannotBeRead)
{
    config_reader_t reader;
    config_reader_init_with_row(&reader, collect, 0);
    Seen seen;
    EXPECT_EQ(config_reader_read(&reader, "missing.txt", &seen), -1);
    config_reader_init_with_row(&reader, collect, CONFIG_READER_MISSING_OK);
    EXPECT_EQ(config_reader_read(&reader, "missing.txt", &seen), 0);
    EXPECT_EQ(config_reader_read(&reader, dir_.path().c_str(), &seen), -1) << "a directory is no line file";
    std::string longname(5000, 'n');
    EXPECT_EQ(config_reader_read(&reader, longname.c_str(), &seen), -1) << "a path beyond 4095 bytes";
    EXPECT_EQ(config_reader_read(&reader, nullptr, &seen), 0);
    EXPECT_EQ(config_reader_read(nullptr, "missing.txt", &seen), 0);
    EXPECT_TRUE(seen.lines.empty());
}

// Both calls append to the same Seen, so row 0 from the form without rows comes first and row 1
// second. The short forms take no flags: the comment is cut, and a missing file is an error.
TEST_F(ReaderTest, AbsoluteNamesAndTheShortForms)
{
    dir_.write("sub/abs.txt", "one # c\n");
    Seen seen;
    EXPECT_EQ(config_read(dir_.file("sub/abs.txt").c_str(), &seen, collect_without_row), 0);
    EXPECT_EQ(config_read_with_row("sub/abs.txt", &seen, collect), 0);
    std::vector<std::pair<int, std::string>> expect = {{0, "one"}, {1, "one"}};
    EXPECT_EQ(seen.lines, expect);
    EXPECT_EQ(config_read("nothing-here", &seen, collect_without_row), -1);
}

// A unit letter must follow the first number directly, and a colon may bring a second number.
// count tells whether the colon was there: "5:" gives 2 with a second value of 0, "10" gives 1.
// Blanks pass before the first number and around the colon, but not at the end or before the unit.
// A plain 0 is accepted, "0M" is not.
TEST(RotateValues, Table)
{
    struct Case {
        const char* text;
        int rc;
        // The ranges differ: the first number may reach INT64_MAX, the second only INT_MAX, so
        // "1:2147483648" is refused.
        int64_t first, second;
        int count, unit;
    } cases[] = {
        {"500M:5", 0, 500, 5, 2, 'M'},
        {"10", 0, 10, 0, 1, 0},
        {"1d", 0, 1, 0, 1, 'd'},
        {"0", 0, 0, 0, 1, 0},
        {"5:", 0, 5, 0, 2, 0},
        {"5 : 3", 0, 5, 3, 2, 0},
        {"  7", 0, 7, 0, 1, 0},
        {"4g", 0, 4, 0, 1, 'g'},
        {"4g:10", 0, 4, 10, 2, 'g'},
        {"9223372036854775807", 0, INT64_MAX, 0, 1, 0},
        {"1:2147483647", 0, 1, INT_MAX, 2, 0},
        {"0M", -1, 0, 0, 0, 0},
        {"0 ", -1, 0, 0, 0, 0},
        {"5MB", -1, 0, 0, 0, 0},
        {"5:3x", -1, 0, 0, 0, 0},
        {"5:3 ", -1, 0, 0, 0, 0},
        {"5 m", -1, 0, 0, 0, 0},
        {"x", -1, 0, 0, 0, 0},
        {"-5", -1, 0, 0, 0, 0},
        {"9223372036854775808", -1, 0, 0, 0, 0},
        {"1:2147483648", -1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The -1 marks show what the parser wrote. After a failure count and unit must still hold
        // them; values is not checked then, so callers should not count on its content.
        int64_t values[2] = {-1, -1};
        int count = -1, unit = -1;
        EXPECT_EQ(dynconf_parse_rotate_values("ROTATELOGS", c.text, values, &count, &unit), c.rc) << c.text;
        if (c.rc != 0) {
            EXPECT_EQ(count, -1) << c.text << ": count untouched";
            EXPECT_EQ(unit, -1) << c.text << ": unit untouched";
            continue;
        }
        EXPECT_EQ(values[0], c.first) << c.text;
        // The second value is written even when the text has none: "10" turns the -1 into 0.
        EXPECT_EQ(values[1], c.second) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
        EXPECT_EQ(unit, c.unit) << c.text;
    }
    int64_t values[2];
    EXPECT_EQ(dynconf_parse_rotate_values("K", nullptr, values, nullptr, nullptr), -1);
}

// Each unit goes through both functions, and one that a function does not know gives the factor 1,
// not an error. An m is a minute to the one and 1048576 bytes to the other.
TEST(RotateValues, Units)
{
    struct Case {
        int unit;
        int64_t time, size;
    } cases[] = {
        {0, 1, 1},
        {'s', 1, 1},
        {'m', 60, 1048576},
        {'M', 60, 1048576},
        {'h', 3600, 1},
        {'d', 86400, 1},
        {'W', 604800, 1},
        {'k', 1, 1024},
        {'g', 1, 1073741824},
        {'G', 1, 1073741824},
        {'x', 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dynconf_time_unit(c.unit), c.time) << static_cast<char>(c.unit);
        EXPECT_EQ(dynconf_size_unit(c.unit), c.size) << static_cast<char>(c.unit);
    }
}

// 4 * 1073741824 is 4294967296, one more than 32 unsigned bits can hold, so any 32-bit step on the
// way would give 0.
TEST(RotateValues, SizesScaleInSixtyFourBits)
{
    int64_t values[2];
    int count, unit;
    ASSERT_EQ(dynconf_parse_rotate_values("ROTATELOGS", "4g:3", values, &count, &unit), 0);
    int64_t bytes = 0;
    ASSERT_EQ(dynconf_scale_value("ROTATELOGS", values[0], dynconf_size_unit(unit), &bytes), 0);
    EXPECT_EQ(bytes, INT64_C(4294967296));

    // The number alone fits, so parsing succeeds. Scaled it would be about 9.66e18, above the
    // INT64_MAX of about 9.22e18, so the overflow shows up only in dns-independent scaling.
    ASSERT_EQ(dynconf_parse_rotate_values("ROTATELOGS", "9000000000g", values, &count, &unit), 0);
    bytes = 17;
    EXPECT_EQ(dynconf_scale_value("ROTATELOGS", values[0], dynconf_size_unit(unit), &bytes), -1);
    EXPECT_EQ(bytes, 17) << "an overflow leaves the result untouched";
    EXPECT_EQ(dynconf_scale_value("ROTATELOGS", 1, 1, nullptr), -1);
}

}  // namespace
