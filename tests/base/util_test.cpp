/*
 * Checks the base helpers for checksums, URL decoding, directories, byte swapping and command-line
 * errors through their public calls. The checksum and URL tests loop over a local table, and each
 * failure prints the label of its case. The directory tests work on the real process environment
 * and on files below a temporary directory, so the order of setup, call and check matters there.
 * Strings and blocks that the helpers allocate are released here with zek_free.
 */
#include "base/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <sys/stat.h>

#include "base/mem.h"
#include "support/testsupport.h"

namespace {

TEST(Checksum, UcpFrameSum)
{
    const std::string frame = "01/00045/O/30/";
    int sum = std::accumulate(frame.begin(), frame.end(), 0, [](int a, char c) { return a + static_cast<unsigned char>(c); });
    EXPECT_EQ(calc_checksum(frame.c_str(), -1), sum % 256);
    EXPECT_EQ(calc_checksum(frame.c_str(), static_cast<int>(frame.size())), sum % 256);
    EXPECT_EQ(calc_checksum("01/00045/O/30", -1), 0x99);
    EXPECT_EQ(calc_checksum("\xff\xff", 2), (0xff + 0xff) % 256) << "bytes count as unsigned";
    EXPECT_EQ(calc_checksum(nullptr, 5), 0);

    struct Case {
        const char* label;
        const char* text;
        // Index of the first byte to sum. The sum is appended as two hexadecimal digits: "AB"
        // gives 0x41 + 0x42 = 83, while offset 5 leaves no byte to sum and gives 00.
        int offset;
        const char* expected;
    } cases[] = {
        {"whole buffer", "01/00045/O/30", 0, "01/00045/O/3099"},
        {"from the frame start after STX", "\00201/00045/O/30", 1, "\00201/00045/O/3099"},
        {"offset past the end sums nothing", "AB", 5, "AB00"},
        {"negative offset is the whole buffer", "AB", -3, "AB83"},
        {"empty buffer", "", 0, "00"},
    };
    for (const auto& c : cases) {
        vbuf_t* b = vbuf_createbuf(c.text);
        append_checksum(b, c.offset);
        EXPECT_STREQ(vbuf_tostring(b), c.expected) << c.label;
        vbuf_destroy(b);
    }
    append_checksum(nullptr, 0);
}

TEST(UnescapeUrl, Table)
{
    struct Case {
        const char* label;
        const char* text;
        int len; // -1: the whole text
        std::string expected;
    } cases[] = {
        {"blanks", "a%20b+c", -1, "a b c"},
        {"either case", "%4a%4A%7e", -1, "JJ~"},
        {"a zero byte is decoded too", "a%00b", -1, std::string("a\0b", 3)},
        {"truncated escape ends decoding", "abc%4", -1, "abc"},
        {"lone percent at the end", "abc%", -1, "abc"},
        {"not hexadecimal stays", "100%zz", -1, "100%zz"},
        {"only len bytes", "a+b+c", 3, "a b"},
        {"escape cut by len", "ab%41", 4, "ab"},
        {"empty", "", -1, ""},
    };
    for (const auto& c : cases) {
        // Decoding works in place, so each case needs a writable copy. The extra NUL makes index n
        // a real element even when no escape shortens the text.
        std::string buf(c.text);
        buf.push_back('\0');
        int n = unescape_url(buf.data(), c.len);
        ASSERT_GE(n, 0) << c.label;
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), c.expected) << c.label;
        EXPECT_EQ(buf[static_cast<size_t>(n)], '\0') << c.label;
    }
    EXPECT_EQ(unescape_url(nullptr, 3), 0);
}

TEST(Directories, InstallationDirectoryFromEnvironment)
{
    const char* saved = std::getenv("ZEKDIR");
    // The pointer from getenv may go stale once the environment changes, so the value is copied
    // first; afterwards saved only tells whether the variable was set.
    std::string keep = saved != nullptr ? saved : "";
    unsetenv("ZEKDIR");
    char* dir = zekdir_init();
    EXPECT_STREQ(dir, "/etc/zek");
    zek_free(dir);
    setenv("ZEKDIR", "/opt/zek", 1);
    dir = zekdir_init();
    EXPECT_STREQ(dir, "/opt/zek");
    zek_free(dir);
    if (saved != nullptr)
        setenv("ZEKDIR", keep.c_str(), 1);
    else
        unsetenv("ZEKDIR");
}

TEST(Directories, UnlinkFilesAndEmptyDirectories)
{
    zektest::TempDir tmp;
    tmp.write("file", "x");
    ASSERT_EQ(mkdir(tmp.file("empty").c_str(), 0700), 0);
    tmp.write("full/inner", "x");
    struct stat st {};
    EXPECT_EQ(zek_unlink(tmp.file("file").c_str()), 0);
    EXPECT_NE(stat(tmp.file("file").c_str(), &st), 0);
    EXPECT_EQ(zek_unlink(tmp.file("empty").c_str()), 0);
    EXPECT_NE(stat(tmp.file("empty").c_str(), &st), 0);
    EXPECT_EQ(zek_unlink(tmp.file("full").c_str()), -1) << "a directory with contents stays";
    EXPECT_EQ(stat(tmp.file("full/inner").c_str(), &st), 0);
    EXPECT_EQ(zek_unlink(tmp.file("missing").c_str()), -1);
}

TEST(Bytes, SwapAndRealloc)
{
    unsigned short s = 0x1234;
    swap_2bytes(&s);
    EXPECT_EQ(s, 0x3412);
    // Only 0x11223344, the low half, is swapped. The upper half AABBCCDD must be gone from the
    // result, not carried along.
    unsigned long l = 0xAABBCCDD11223344UL;
    swap_4bytes(&l);
    EXPECT_EQ(l, 0x44332211UL) << "the low 32 bits, reversed, stored as a 32-bit value";
    swap_2bytes(nullptr);
    swap_4bytes(nullptr);

    // The middle argument is the size held so far: 0 for a null block, then 4, which covers "abc"
    // and its NUL.
    auto* p = static_cast<char*>(xrealloc(nullptr, 0, 4));
    std::memcpy(p, "abc", 4);
    p = static_cast<char*>(xrealloc(p, 4, 4096));
    EXPECT_STREQ(p, "abc");
    zek_free(p);
}

TEST(CommandLine, InvalidOptionAndMissingArgument)
{
    testing::internal::CaptureStdout();
    fail_invalidoption("zeksend", "-q");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid option -q\nRun \"zeksend --help\" for more information on options.\n");
    checkarg("-f", 1, 3);
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. Index 1
    // of 3 still has an argument after it and returns; index 2 is the last one.
    EXPECT_EXIT(checkarg("-f", 2, 3), testing::ExitedWithCode(1), "");
}

} // namespace
