/*
 * Checks the string helpers with small tables, and xsave with real files in a temporary directory.
 * Apart from the last, the xsave tests prepare a directory, call xsave once and look at what is
 * left there. The names counter.new and counter.old are the side files it may use; blocking one of
 * them forces a failure, after which the old contents must still be in place.
 */
#include "base/str.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/mem.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempDir {
    fs::path path;
    TempDir()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/zek-str-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // The error_code forms do not throw on file errors, which a destructor must not let out.
        // Access is restored first so that the contents can be removed.
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
};

TEST(Str, TrimAndJustify)
{
    // xtrim takes blanks and tabs off both ends. left_justify takes off blanks but no tabs: "
    // word\t" keeps its tab, and "\t x " loses just the last blank.
    struct Case {
        const char* label;
        const char* in;
        const char* trimmed;
        const char* justified;
    } cases[] = {
        {"blanks and tab around a word", "  word\t", "word", "word\t"},
        {"blanks only", "   ", "", ""},
        {"tab at the start stays for left_justify", "\t x ", "x", "\t x"},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        xtrim(c.in, buf);
        EXPECT_STREQ(buf, c.trimmed) << c.label;
        std::snprintf(buf, sizeof buf, "%s", c.in);
        left_justify(buf);
        EXPECT_STREQ(buf, c.justified) << c.label;
    }
    char inplace[] = "  both  ";
    // Source and target may be the same buffer.
    xtrim(inplace, inplace);
    EXPECT_STREQ(inplace, "both");
}

TEST(Str, SgetwordSplitsLinesAndKeepsTheLast)
{
    const char* block = "From: a\nTo: b\nSubject: c";
    char line[64];
    const char* p = block;
    std::vector<std::string> lines;
    // The result is the rest of the text, or null once no separator is left. The third call
    // returns null but has still written "Subject: c", so the line is stored before the loop test.
    while (p) {
        p = xsgetword(p, '\n', line);
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"From: a", "To: b", "Subject: c"}));
    EXPECT_EQ(xsgetword(nullptr, '\n', line), nullptr);
}

TEST(Str, ParseRange)
{
    // A single number sets both ends, and a missing low end is 0. The prefix chooses the base:
    // "0x10" is 16 and "010" is octal 8.
    struct Case {
        const char* text;
        int low, high;
    } cases[] = {
        {"400-499", 400, 499}, {"0x10", 16, 16}, {"-5", 0, 5}, {"010", 8, 8}, {nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        int lo = -1, hi = -1;
        xparse_range(c.text, &lo, &hi);
        EXPECT_EQ(lo, c.low) << (c.text ? c.text : "NULL");
        EXPECT_EQ(hi, c.high) << (c.text ? c.text : "NULL");
    }
}

TEST(Str, EqualsAndEndsWith)
{
    // The length applies to the first string: its first 3 characters equal "abc", while "abcd" is
    // longer and does not match.
    EXPECT_EQ(string_equals("abcdef", "abc", 3), 1);
    EXPECT_EQ(string_equals("abcdef", "abcd", 3), 0);
    EXPECT_EQ(string_ends_with("x.pl", ".pl"), 1);
    // A string that is nothing but the suffix does not count.
    EXPECT_EQ(string_ends_with(".pl", ".pl"), 0);
    EXPECT_EQ(string_compare("a", "a"), 1);
    EXPECT_EQ(string_compare("a", nullptr), 0);
}

TEST(Xsave, ReplacesContentsAndLeavesNoSideFiles)
{
    TempDir dir;
    fs::path f = dir.path / "counter";
    std::ofstream(f) << "old contents";
    // An interrupted earlier run left a longer ".new" file behind.
    std::ofstream(dir.path / "counter.new") << "a much longer leftover from before";
    ASSERT_EQ(xsave(f.c_str(), "new", 3), 0);
    // Three bytes exactly: a side file opened without truncation would have kept the tail of the
    // leftover.
    EXPECT_EQ(slurp(f), "new");
    EXPECT_FALSE(fs::exists(dir.path / "counter.new"));
    EXPECT_FALSE(fs::exists(dir.path / "counter.old"));
}

TEST(Xsave, NewFileIsPrivate)
{
    TempDir dir;
    fs::path f = dir.path / "seqno";
    ASSERT_EQ(xsave(f.c_str(), "42", 2), 0);
    // Mode 0600 exactly, with no rights for group or others.
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Xsave, NewFileThatCannotBeWrittenKeepsTheOldFile)
{
    TempDir dir;
    fs::path f = dir.path / "counter";
    std::ofstream(f) << "old";
    // A directory where the ".new" file should go: no user, root included,
    // can open it for writing.
    fs::create_directory(dir.path / "counter.new");
    EXPECT_EQ(xsave(f.c_str(), "new", 3), -1);
    EXPECT_EQ(slurp(f), "old");
    EXPECT_FALSE(fs::exists(dir.path / "counter.old"));
}

TEST(Xsave, OldFileThatCannotBeRemovedKeepsTheOldFile)
{
    TempDir dir;
    fs::path f = dir.path / "counter";
    std::ofstream(f) << "old";
    fs::create_directory(dir.path / "counter.old");
    // A directory that is not empty cannot be removed by a plain rmdir, so the name stays blocked.
    std::ofstream(dir.path / "counter.old" / "inside") << "x";
    EXPECT_EQ(xsave(f.c_str(), "new", 3), -1);
    EXPECT_EQ(slurp(f), "old");
    EXPECT_FALSE(fs::exists(dir.path / "counter.new"));
}

TEST(Xsave, MissingDirectoryFails)
{
    EXPECT_EQ(xsave("/nonexistent-zek-dir/file", "x", 1), -1);
}

}  // namespace
