/*
 * Checks the parser for rotation settings such as 500M:5 and the two functions that turn a unit
 * letter into a number of seconds or bytes. One table drives the grammar and another the
 * multipliers, while a separate test reads the log back to see where a syntax error was marked.
 */
#include "model/rotatevalues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "support/testsupport.h"

namespace {

// Blanks may follow 7 or surround the colon, but not follow a lone 0 or the second number, and 0M
// is refused although 0 is valid. A huge first number is clamped to LLONG_MAX, whereas 21474836500
// as the second one is an error.
TEST(RotateValues, Grammar)
{
    struct Case {
        const char* text;
        int rc;
        long long first, second;
        int count;
        int unit;
    } cases[] = {
        {"500M:5", 0, 500, 5, 2, 'M'},
        {"10", 0, 10, 0, 1, 0},
        {"1d", 0, 1, 0, 1, 'd'},
        {"  7 ", 0, 7, 0, 1, 0},
        {"0", 0, 0, 0, 1, 0},
        {"5:", 0, 5, 0, 2, 0},
        {"5 : 3", 0, 5, 3, 2, 0},
        {"0:4", 0, 0, 4, 2, 0},
        {"", 0, 0, 0, 1, 0},
        {"214748364:9", 0, 214748364, 9, 2, 0},
        {"1:2147483649", 0, 1, 2147483649LL, 2, 0},
        {"99999999999999999999999", 0, LLONG_MAX, 0, 1, 0},
        {"0M", -1, 0, 0, -7, -7},
        {"0 ", -1, 0, 0, -7, -7},
        {"5MB", -1, 0, 0, -7, -7},
        {"5:3x", -1, 0, 0, -7, -7},
        {"5:3 ", -1, 0, 0, -7, -7},
        {"1:21474836500", -1, 0, 0, -7, -7},
        {"x", -1, 0, 0, -7, -7},
        {"5%", -1, 0, 0, -7, -7},
    };
    for (const Case& c : cases) {
        // Success must overwrite these markers. The rejected rows expect count and unit still at
        // -7, so a failed parse may not touch them.
        long long values[2] = {-1, -1};
        int count = -7;
        int unit = -7;
        int rc = dynconf_parse_rotate_values("ROTATELOGS", c.text, values, &count, &unit);
        EXPECT_EQ(rc, c.rc) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
        EXPECT_EQ(unit, c.unit) << c.text;
        if (rc == 0) {
            EXPECT_EQ(values[0], c.first) << c.text;
            EXPECT_EQ(values[1], c.second) << c.text;
        }
    }
}

TEST(RotateValues, SyntaxErrorMarksTheOffendingCharacter)
{
    zektest::TempDir dir{"zek-rotatevalues"};
    setenv("ZEKLOGDIR", dir.path().c_str(), 1);
    logserver_alloc();
    long long values[2];
    int count = 0, unit = 0;
    // M is taken as the unit, so B is the first character that does not fit and the log shows ***
    // in front of it.
    EXPECT_EQ(dynconf_parse_rotate_values("ROTATELOGS", "5MB", values, &count, &unit), -1);
    EXPECT_EQ(dynconf_time_unit('x'), 1);
    logserver_free();
    unsetenv("ZEKLOGDIR");
    std::string general = zektest::read_file(dir.file("general"));
    EXPECT_THAT(general, ::testing::HasSubstr("dynconf_parse_rotate_values: Syntax error in ROTATELOGS: 5M***B\n"));
    EXPECT_THAT(general, ::testing::HasSubstr("dynconf_time_unit: unknown unit 'x'\n"));
}

TEST(RotateValues, Units)
{
    // A letter foreign to a function yields 1: h is 3600 as time but 1 as size. The letter m
    // counts in both, as 60 and as 1048576.
    struct Case {
        int letter;
        long long time, size;
    } cases[] = {{0, 1, 1},           {'s', 1, 1},       {'S', 1, 1},          {'m', 60, 1048576},
                 {'M', 60, 1048576},  {'h', 3600, 1},    {'d', 86400, 1},      {'w', 604800, 1},
                 {'W', 604800, 1},    {'k', 1, 1024},    {'K', 1, 1024},       {'g', 1, 1073741824},
                 {'G', 1, 1073741824}, {'x', 1, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(dynconf_time_unit(c.letter), c.time) << static_cast<char>(c.letter);
        EXPECT_EQ(dynconf_size_unit(c.letter), c.size) << static_cast<char>(c.letter);
    }
}

}  // namespace
