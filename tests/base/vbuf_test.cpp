/*
 * Pins down the behaviour of vbuf_t, a counted byte buffer that starts in a small inline area or
 * in caller storage and moves to the heap when it outgrows that. The tests cover growth,
 * ownership, appending from the buffer itself, number and text encodings, editing, comparison and
 * file input. Most run a table of cases through one loop, often with captureless lambdas so that
 * calls of different shape fit one function pointer. The number and hexadecimal caches are global
 * state, so tests that build them also tear them down, which leaves the other tests on the path
 * without caches.
 */
#include "base/vbuf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/mem.h"
#include "base/str.h"

namespace {

/* The counted contents; also checks the NUL that must follow them. */
std::string str(const vbuf_t* b)
{
    // The NUL lies at index len, outside the count. Building the string from ptr and len keeps
    // embedded zeros that a plain C string comparison would miss.
    EXPECT_EQ(b->ptr[b->len], '\0') << "no NUL after the contents";
    return std::string(b->ptr, b->len);
}

// Builds a string from byte values, so that zeros and values above 0x7F can be listed directly.
// U+1F600 in UTF-16 ends in a zero byte, which a string built from a literal alone would lose.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int c : list)
        s += char(c);
    return s;
}

/* An embedded buffer, released after each test. */
struct VbufTest : ::testing::Test {
    vbuf_t b;
    void SetUp() override { vbuf_init0(&b); }
    void TearDown() override { vbuf_freeptr(&b); }
};

/* The same with the number and hexadecimal caches built. */
struct VbufCached : VbufTest {
    void SetUp() override
    {
        vbuf_init_cache();
        VbufTest::SetUp();
    }
    void TearDown() override
    {
        VbufTest::TearDown();
        // The caches outlive the buffer, so they are dropped here; otherwise later VbufTest cases
        // would no longer run without them.
        vbuf_cleanup();
    }
};

TEST_F(VbufTest, InlineUntilTheSixteenthByte)
{
    EXPECT_EQ(vbuf_length(&b), 0);
    EXPECT_STREQ(vbuf_tostring(&b), "");
    EXPECT_EQ(b.ptr, b.abuf);
    EXPECT_EQ(b.chunksize, 32u);

    EXPECT_EQ(vbuf_append(&b, "123456789012345"), 15);
    EXPECT_EQ(b.ptr, b.abuf) << "15 bytes fit inline";
    EXPECT_EQ(b.size, 16u);

    // 16 bytes and the NUL need 17, one more than the inline area holds, and 17 rounded up to the
    // chunk of 32 gives 32.
    EXPECT_EQ(vbuf_appendbyte(&b, 'x'), 16);
    EXPECT_NE(b.ptr, b.abuf) << "the 16th byte moves to the heap";
    EXPECT_EQ(b.size, 32u);
    EXPECT_EQ(str(&b), "123456789012345x");
}

// Capacity must cover the contents and the NUL and is a multiple of the chunk. With size 1024 and
// chunk 0 the chunk is 512, so 1024 and a NUL give 1536. Filling 1536 bytes needs 1537; half as
// much again is 2304, which rounds up to 2560. A chunk of 10 counts as 32, so 100 becomes 128 and
// 120 bytes still fit.
TEST(Vbuf, GrowsInChunksAndByHalfAtLeast)
{
    struct Case {
        const char* label;
        int size, chunk;
        int append;
        uint32_t size_after;
    } cases[] = {
        {"inline, needs 17", 0, 0, 16, 32},
        {"inline, needs 40", 0, 0, 39, 64},
        {"1024 with half as chunk", 1024, 0, 0, 1536},
        {"1536 filled, half as much again in chunks", 1024, 0, 1536, 2560},
        {"chunk below 32 raised", 100, 10, 120, 128},
    };
    for (const auto& c : cases) {
        vbuf_t* b = vbuf_create(c.size, c.chunk);
        vbuf_memset(b, 'a', c.append);
        EXPECT_EQ(b->size, c.size_after) << c.label;
        EXPECT_EQ(vbuf_length(b), c.append) << c.label;
        EXPECT_EQ(b->ptr[b->len], '\0') << c.label;
        vbuf_destroy(b);
    }
}

/* Building a large text byte by byte (a frame of many options, its log
 * line) must not copy it over and over. */
TEST(Vbuf, ByteByByteGrowthMovesTheTextFewTimes)
{
    vbuf_t b;
    vbuf_init0(&b);
    int growths = 0;
    uint32_t size = b.size;
    for (int i = 0; i < 1024 * 1024; i++) {
        vbuf_appendbyte(&b, 'x');
        if (b.size != size) {
            growths++;
            size = b.size;
        }
    }
    EXPECT_EQ(vbuf_length(&b), 1024 * 1024);
    // Growing by half from 16 bytes reaches 1 MiB in about 28 steps. Fixed chunks of 32 would take
    // some 32,000 steps and copy the text at nearly every one.
    EXPECT_LT(growths, 64) << "growth must be geometric, not in fixed chunks";
    vbuf_freeptr(&b);
}

TEST(Vbuf, CallerStorageIsCopiedWhenOutgrownAndNeverFreed)
{
    char storage[8];
    vbuf_t b;
    vbuf_initbuf(&b, storage, sizeof storage);
    EXPECT_EQ(b.ptr, storage);
    EXPECT_TRUE(b.flags & VBUF_FLAG_NOTOWNED);

    // 6 bytes and the NUL fit into the 8 of storage. The next 14 make 20, so 21 are needed and the
    // text moves to a heap block of 32.
    vbuf_append(&b, "abcdef");
    EXPECT_EQ(b.ptr, storage);
    vbuf_append(&b, "ghijklmnopqrst");
    EXPECT_NE(b.ptr, storage);
    EXPECT_EQ(b.size, 32u);
    // Once the text is on the heap the flag must be cleared, since it decides whether vbuf_freeptr
    // releases the block. If it stayed set, the heap block would leak.
    EXPECT_FALSE(b.flags & VBUF_FLAG_NOTOWNED);
    EXPECT_EQ(str(&b), "abcdefghijklmnopqrst");
    EXPECT_EQ(std::string(storage, 6), "abcdef");
    vbuf_freeptr(&b); /* frees the heap block; freeing storage would abort */

    vbuf_t kept;
    vbuf_initbuf(&kept, storage, sizeof storage);
    vbuf_append(&kept, "abc");
    // This text never left storage, so the release has to leave the stack array alone.
    vbuf_freeptr(&kept);
}

// The source pointer is read from the buffer before the call, and growth inside the call may move
// the block it points to. Each function must therefore find its source again in the new block, and
// must stop at the length passed in, not run on into the text it is adding.
TEST_F(VbufTest, AppendingItsOwnContents)
{
    vbuf_append(&b, "0123456789");
    vbuf_appendbuf(&b, &b);
    EXPECT_EQ(str(&b), "01234567890123456789") << "inline to heap";
    vbuf_appendbuf(&b, &b);
    // The buffer holds 40 bytes here; the ten from index 5 on are 5678901234.
    vbuf_append2(&b, b.ptr + 5, 10);
    EXPECT_EQ(str(&b), "01234567890123456789012345678901234567895678901234");
    // Inserting shifts the very bytes being inserted, so the source has to be picked up correctly
    // despite the move: 012 goes in front of 01234.
    vbuf_insert2(&b, b.ptr, 3);
    EXPECT_EQ(str(&b).substr(0, 8), "01201234");

    /* Each start is beyond the inline area, so growth moves a heap block. */
    struct Case {
        const char* label;
        std::string start;
        int (*append_self)(vbuf_t*);
        std::string added;
    } cases[] = {
        {"hex", "<a&b><a&b><a&b><", [](vbuf_t* v) { return vbuf_appendhex2(v, v->ptr, int(v->len)); },
         "3C6126623E3C6126623E3C6126623E3C"},
        {"xml", "<a&b><a&b><a&b><", [](vbuf_t* v) { return vbuf_appendcdatabuf(v, v); },
         "&lt;a&amp;b&gt;&lt;a&amp;b&gt;&lt;a&amp;b&gt;&lt;"},
        {"url", "a b/ca b/ca b/ca", [](vbuf_t* v) { return vbuf_appendurldata2(v, v->ptr, int(v->len)); },
         "a+b%2Fca+b%2Fca+b%2Fca"},
        {"json", "\"q\"\"q\"\"q\"\"q\"\"q\"\"",
         [](vbuf_t* v) { return vbuf_append_json(v, v->ptr, int(v->len)); },
         "\\\"q\\\"\\\"q\\\"\\\"q\\\"\\\"q\\\"\\\"q\\\"\\\""},
        {"escaped", "'x''x''x''x''x''",
         [](vbuf_t* v) { return vbuf_appendescaped2(v, v->ptr, int(v->len), '\\', "'"); },
         "\\'x\\'\\'x\\'\\'x\\'\\'x\\'\\'x\\'\\'"},
        {"lower", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", [](vbuf_t* v) { return vbuf_append_lower(v, v->ptr, int(v->len)); },
         "abcdefghijklmnopqrstuvwxyz"},
        {"strip", "a\rb\rc\rd\re\rf\rg\rh\ri\rj\rk\rl\rm\rn\ro\rp\rq",
         [](vbuf_t* v) {
             // Stripping shrinks the text, so the start of 33 bytes and its 17 letters would fit
             // into one block of 64. The 40 digits bring the contents to 73 bytes, and adding the
             // 57 that remain after stripping then forces the block to move.
             vbuf_append(v, "0123456789012345678901234567890123456789");
             return vbuf_appendstripcr2(v, v->ptr, int(v->len));
         },
         "0123456789012345678901234567890123456789abcdefghijklmnopq0123456789012345678901234567890123456789"},
        {"replacing", "a.b.c.d.e.f.g.h.i", [](vbuf_t* v) { return vbuf_appendbuf_replacing(v, v, ".", "<dot>"); },
         "a<dot>b<dot>c<dot>d<dot>e<dot>f<dot>g<dot>h<dot>i"},
    };
    for (const auto& c : cases) {
        // Returns to the inline area for every case. A large block left from the case before would
        // have room for the result, and no move would take place.
        vbuf_freeptr(&b);
        vbuf_init0(&b);
        vbuf_append(&b, c.start.c_str());
        int len = c.append_self(&b);
        std::string all = str(&b);
        EXPECT_EQ(len, int(all.size())) << c.label;
        EXPECT_EQ(all.substr(0, c.start.size()), c.start) << c.label;
        EXPECT_EQ(all.substr(c.start.size()), c.added) << c.label;
    }
}

// With 8 bytes present and a limit of 10, only two more fit. The cut counts output bytes, not
// input characters, so it may fall inside an entity (&l from &lt;) or between an escape character
// and whatever follows. An insertion loses the end of the new text, never the old contents.
// Hexadecimal output is the exception and reaches 12.
TEST_F(VbufTest, MaxlenCutsEveryAppender)
{
    struct Case {
        const char* label;
        int (*append)(vbuf_t*);
        const char* result;
    } cases[] = {
        {"bytes", [](vbuf_t* v) { return vbuf_append(v, "abcdef"); }, "12345678ab"},
        {"insert", [](vbuf_t* v) { return vbuf_insert(v, "abcdef"); }, "ab12345678"},
        {"fill", [](vbuf_t* v) { return vbuf_memset(v, '-', 6); }, "12345678--"},
        {"number", [](vbuf_t* v) { return vbuf_appendint(v, 987654); }, "1234567898"},
        {"xml", [](vbuf_t* v) { return vbuf_appendcdata(v, "<x>"); }, "12345678&l"},
        {"escaped", [](vbuf_t* v) { return vbuf_appendescaped(v, "a'b", '\\', "'"); }, "12345678a\\"},
        {"hex ignores the limit", [](vbuf_t* v) { return vbuf_appendhex(v, "\x01\xAB"); }, "1234567801AB"},
    };
    for (const auto& c : cases) {
        vbuf_init(&b);
        // Zero means no limit, so the starting text goes in whole before the real limit is set.
        vbuf_setmaxlen(&b, 0);
        vbuf_append(&b, "12345678");
        vbuf_setmaxlen(&b, 10);
        EXPECT_EQ(c.append(&b), int(std::strlen(c.result))) << c.label;
        EXPECT_EQ(str(&b), c.result) << c.label;
    }
    vbuf_init(&b);
    vbuf_setmaxlen(&b, 0);
    vbuf_append(&b, "123456789012");
    vbuf_setmaxlen(&b, 10);
    // A limit set below the current length does not shorten the text; it only refuses more, and
    // the length stays at 12.
    EXPECT_EQ(vbuf_append(&b, "x"), 12) << "already beyond the limit";
    EXPECT_EQ(vbuf_memset(&b, 'x', 3), 12);
}

// Appenders return the length of the buffer after the call, so a null source leaves 2 for "ab".
// vbuf_appendhex differs and returns 0 for a null source, although the buffer is not empty.
TEST(Vbuf, NullBufferAndSourceAreHarmless)
{
    EXPECT_EQ(vbuf_append(nullptr, "x"), 0);
    EXPECT_EQ(vbuf_appendint0(nullptr, 5, 2), 0);
    EXPECT_EQ(vbuf_length(nullptr), 0);
    EXPECT_EQ(vbuf_tostring(nullptr), nullptr);
    EXPECT_STREQ(vbuf_notnull(nullptr), "");
    EXPECT_EQ(vbuf_nonempty_string(nullptr), nullptr);
    EXPECT_EQ(vbuf_steal(nullptr), nullptr);
    vbuf_destroy(nullptr);

    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append(&b, "ab");
    EXPECT_EQ(vbuf_append(&b, nullptr), 2);
    EXPECT_EQ(vbuf_appendbuf(&b, nullptr), 2);
    EXPECT_EQ(vbuf_appendhex(&b, nullptr), 0);
    // The buffer's own pointer comes back, not a copy. Once the buffer is emptied the result is
    // NULL, which lets a caller test for content and fetch it in one call.
    EXPECT_EQ(vbuf_nonempty_string(&b), b.ptr);
    vbuf_init(&b);
    EXPECT_EQ(vbuf_nonempty_string(&b), nullptr);
    vbuf_freeptr(&b);
}

TEST(Vbuf, CreatedBuffersCountEmbeddedZeros)
{
    const char raw[] = {'a', 0, 'b'};
    vbuf_t* b = vbuf_createbuf2(raw, 3);
    EXPECT_EQ(str(b), std::string(raw, 3));
    vbuf_t* e = vbuf_createbuf(nullptr);
    EXPECT_EQ(vbuf_length(e), 0);
    vbuf_t* s = nullptr;
    // A null pointer makes vbuf_setvbuf create the buffer, and the second call replaces the
    // contents instead of appending. Length -1 takes the text up to its NUL.
    EXPECT_EQ(vbuf_setvbuf(&s, "hello", -1), 5);
    EXPECT_EQ(vbuf_setvbuf(&s, "hi", -1), 2);
    EXPECT_EQ(str(s), "hi");
    vbuf_destroy(b);
    vbuf_destroy(e);
    vbuf_destroy(s);
}

struct IntCase {
    const char* label;
    int64_t value;
    // Least number of characters, padded with zeros on the left and with the sign counted: -5 at
    // width 3 is -05. Widths of 1 or less pad nothing, and a longer number is never cut.
    int width;
    // Null marks the case whose long expected text check_ints builds itself.
    const char* text;
};

// Run both with and without caches, since the output must not depend on them. The values sit at
// the edges of two and three digits, where cached strings stop being usable, and at the 64-bit
// minimum, whose absolute value does not fit into int64_t.
const IntCase int_cases[] = {
    {"zero at width 2", 0, 2, "00"},
    {"7 at width 2", 7, 2, "07"},
    {"99 at width 2", 99, 2, "99"},
    {"100 at width 2 is never cut", 100, 2, "100"},
    {"123 at width 2", 123, 2, "123"},
    {"42 at width 3", 42, 3, "042"},
    {"999 at width 3", 999, 3, "999"},
    {"1000 at width 3", 1000, 3, "1000"},
    {"5 minimal", 5, -1, "5"},
    {"42 minimal", 42, -1, "42"},
    {"420 minimal", 420, -1, "420"},
    {"4200 minimal", 4200, -1, "4200"},
    {"5 at width 1", 5, 1, "5"},
    {"42 at width 1", 42, 1, "42"},
    {"5 at width 0", 5, 0, "5"},
    {"5 at width 9", 5, 9, "000000005"},
    {"-5 at width 3, sign counted", -5, 3, "-05"},
    {"-5 at width 2", -5, 2, "-5"},
    {"-5 minimal", -5, -1, "-5"},
    {"most negative 32-bit", INT32_MIN, -1, "-2147483648"},
    {"most negative 64-bit", INT64_MIN, -1, "-9223372036854775808"},
    {"largest 64-bit", INT64_MAX, -1, "9223372036854775807"},
    {"width 255 writes nothing", 0, 255, ""},
    {"width 254 is allowed", 1, 254, nullptr},
};

void check_ints(vbuf_t* b)
{
    for (const auto& c : int_cases) {
        vbuf_init(b);
        // The leading bar shows that the digits are appended and not written over the contents,
        // and that the returned length covers the whole buffer. For width 255 the bar alone
        // remains and the length is 1.
        vbuf_append(b, "|");
        int len = vbuf_appendint0(b, c.value, c.width);
        // Value 1 at width 254 is 253 zeros and a 1.
        std::string want = c.text ? std::string("|") + c.text : "|" + std::string(253, '0') + "1";
        EXPECT_EQ(str(b), want) << c.label;
        EXPECT_EQ(len, int(want.size())) << c.label;
    }
}

TEST_F(VbufTest, AppendintWithoutCaches) { check_ints(&b); }

TEST_F(VbufCached, AppendintThroughCaches)
{
    check_ints(&b);
    // The tables are indexed by the number itself, and the width of each entry is fixed by its
    // table: 42 is 042 in vbuf_int3.
    EXPECT_STREQ(vbuf_int2[7], "07");
    EXPECT_STREQ(vbuf_int3[42], "042");
    EXPECT_STREQ(vbuf_int3[999], "999");
    EXPECT_STREQ(vbuf_hex[0x0A], "0A");
    EXPECT_STREQ(vbuf_hex[0xFF], "FF");
}

TEST_F(VbufCached, InitCacheTwiceKeepsTheStrings)
{
    char* before = vbuf_int2[50];
    vbuf_init_cache();
    // Comparing pointers, not text, proves that the second call does not build the strings again,
    // which would leave earlier pointers into the table dangling or leak the old strings.
    EXPECT_EQ(vbuf_int2[50], before);
}

// The second member counts billionths, so 250000000 is .25 after trailing zeros are dropped; the
// zero of a whole 10 must stay. Both members carry the sign, which is why minus a half, with a
// whole part of 0, can still print its minus.
TEST_F(VbufTest, Amount)
{
    struct Case {
        const char* label;
        amount_t amount;
        const char* text;
    } cases[] = {
        {"no fraction", {12, 0}, "12"},
        {"a quarter", {3, 250000000}, "3.25"},
        {"one and a half", {1, 500000000}, "1.5"},
        {"smallest fraction", {0, 1}, "0.000000001"},
        {"ten, no fraction keeps its zero", {10, 0}, "10"},
        {"minus one and a half", {-1, -500000000}, "-1.5"},
        {"minus a half", {0, -500000000}, "-0.5"},
    };
    for (const auto& c : cases) {
        vbuf_init(&b);
        vbuf_appendamount(&b, c.amount);
        EXPECT_EQ(str(&b), c.text) << c.label;
    }
}

// In struct tm the year counts from 1900 and the month from 0, so 124, 1, 29 is 2024-02-29. The
// years 1999, 2000 and 2100 check that the century is derived from the year and not assumed.
TEST_F(VbufCached, TimeStampsCarryTheFullYear)
{
    struct Case {
        const char* label;
        int year, mon, mday, hour, min, sec;
        char sep;
        const char* text;
    } cases[] = {
        {"1999", 99, 11, 31, 23, 59, 58, ' ', "1999-12-31 23:59:58"},
        {"2000", 100, 0, 1, 0, 0, 0, 'T', "2000-01-01T00:00:00"},
        {"2024", 124, 1, 29, 7, 5, 3, '_', "2024-02-29_07:05:03"},
        {"1970", 70, 0, 1, 0, 0, 0, ' ', "1970-01-01 00:00:00"},
        {"2100", 200, 5, 15, 12, 30, 45, ' ', "2100-06-15 12:30:45"},
    };
    for (const auto& c : cases) {
        struct tm tm = {};
        tm.tm_year = c.year;
        tm.tm_mon = c.mon;
        tm.tm_mday = c.mday;
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        tm.tm_sec = c.sec;
        vbuf_init(&b);
        vbuf_appendtm(&b, &tm, c.sep);
        EXPECT_EQ(str(&b), c.text) << c.label;
    }
}

TEST_F(VbufTest, HexIsUpperCaseWithOrWithoutTable)
{
    vbuf_appendhex2(&b, "\x00\x0f\xa5\xff", 4);
    EXPECT_EQ(str(&b), "000FA5FF");
    // Built in the middle of the test so that both paths write into one buffer and have to agree.
    // The fixture does not drop the caches, so the test does it at the end.
    vbuf_init_cache();
    vbuf_appendhex(&b, "z");
    EXPECT_EQ(str(&b), "000FA5FF7A");
    vbuf_cleanup();
}

TEST_F(VbufTest, Escapes)
{
    struct Case {
        const char* label;
        int (*append)(vbuf_t*, const void*, int);
        // Input goes in by pointer and length, so the cases with a zero byte need std::string with
        // an explicit count; a plain literal would end at the zero.
        std::string in;
        std::string out;
    } cases[] = {
        {"xml entities", vbuf_appendcdata2, "a<b&c'd\">e", "a&lt;b&amp;c&apos;d&quot;&gt;e"},
        {"xml controls", vbuf_appendcdata2, std::string("\t\n\x00", 3), "&#x9;&#xA;&#x0;"},
        {"xml high bytes", vbuf_appendcdata2, "\xe9\x80", "&#xE9;&#x80;"},
        {"url blank and solidus", vbuf_appendurldata2, "a b/c", "a+b%2Fc"},
        {"url keeps letters, digits, underscore", vbuf_appendurldata2, "Az09_", "Az09_"},
        {"url others", vbuf_appendurldata2, "-.~\xe9&=", "%2D%2E%7E%E9%26%3D"},
        {"json Latin-1", vbuf_append_json, "caf\xe9", "caf\\u00E9"},
        {"json escapes", vbuf_append_json, "\"/\\\b\f\n\r\t", "\\\"\\/\\\\\\b\\f\\n\\r\\t"},
        {"json other controls", vbuf_append_json, std::string("\x01\x1f\x00", 3), "\\u0001\\u001F\\u0000"},
        {"strip carriage returns", vbuf_appendstripcr2, "a\r\nb\r\r", "a\nb"},
        {"lower case", vbuf_append_lower, "AbC\xc9z", "abc\xc9z"},
    };
    for (const auto& c : cases) {
        vbuf_init(&b);
        int len = c.append(&b, c.in.data(), int(c.in.size()));
        EXPECT_EQ(str(&b), c.out) << c.label;
        EXPECT_EQ(len, int(c.out.size())) << c.label;
    }
}

TEST_F(VbufTest, EscapedForSql)
{
    // The escape character is escaped too, although it is not in the list of quotes. Otherwise a
    // backslash in the text could not be told from one that was added.
    vbuf_appendescaped(&b, "it's a\\b", '\\', "'\"");
    EXPECT_EQ(str(&b), "it\\'s a\\\\b");
}

// Beyond U+FFFF the JSON function writes raw UTF-8 instead of a surrogate pair. UTF-16 is
// big-endian: for 1F600, subtracting 10000 leaves F600, whose upper ten bits 3D give D83D and
// whose lower ten bits 200 give DE00. Above 10FFFF nothing is written, and only the bar remains.
TEST_F(VbufTest, CodePoints)
{
    struct Case {
        const char* label;
        int (*append)(vbuf_t*, uint32_t);
        uint32_t cp;
        std::string out;
    } cases[] = {
        {"json e acute", vbuf_append_json_from_ucs2_char, 0xE9, "\\u00E9"},
        {"json solidus", vbuf_append_json_from_ucs2_char, '/', "\\/"},
        {"json BMP top", vbuf_append_json_from_ucs2_char, 0xFFFF, "\\uFFFF"},
        {"json astral as UTF-8", vbuf_append_json_from_ucs2_char, 0x1F600, "\xF0\x9F\x98\x80"},
        {"json printable", vbuf_append_json_from_ucs2_char, 'a', "a"},
        {"utf8 7F", vbuf_append_utf8, 0x7F, "\x7F"},
        {"utf8 80", vbuf_append_utf8, 0x80, "\xC2\x80"},
        {"utf8 7FF", vbuf_append_utf8, 0x7FF, "\xDF\xBF"},
        {"utf8 800", vbuf_append_utf8, 0x800, "\xE0\xA0\x80"},
        {"utf8 euro", vbuf_append_utf8, 0x20AC, "\xE2\x82\xAC"},
        {"utf8 FFFF", vbuf_append_utf8, 0xFFFF, "\xEF\xBF\xBF"},
        {"utf8 10000", vbuf_append_utf8, 0x10000, "\xF0\x90\x80\x80"},
        {"utf8 10FFFF", vbuf_append_utf8, 0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {"utf8 beyond Unicode", vbuf_append_utf8, 0x110000, ""},
        {"utf16 euro", vbuf_append_utf16, 0x20AC, bytes({0x20, 0xAC})},
        {"utf16 1F600", vbuf_append_utf16, 0x1F600, bytes({0xD8, 0x3D, 0xDE, 0x00})},
        {"utf16 10437", vbuf_append_utf16, 0x10437, bytes({0xD8, 0x01, 0xDC, 0x37})},
        {"utf16 10FFFF", vbuf_append_utf16, 0x10FFFF, bytes({0xDB, 0xFF, 0xDF, 0xFF})},
        {"utf16 beyond Unicode", vbuf_append_utf16, 0x110000, ""},
    };
    for (const auto& c : cases) {
        vbuf_init(&b);
        vbuf_append(&b, "|");
        c.append(&b, c.cp);
        EXPECT_EQ(str(&b), "|" + c.out) << c.label;
    }
}

// The search goes on behind each match, so "aaaaa" holds "aa" twice and one a is left over. An
// empty needle would match everywhere without moving on; like a null one, it leads to a plain
// copy.
TEST_F(VbufTest, ReplacingNeedles)
{
    struct Case {
        const char* label;
        const char* src;
        const char* needle;
        const char* replacement;
        const char* out;
    } cases[] = {
        {"every occurrence", "a.b.c.", ".", "::", "a::b::c::"},
        {"non-overlapping from the left", "aaaaa", "aa", "X", "XXa"},
        {"tail shorter than the needle", "abcab", "abc", "-", "-ab"},
        {"needle longer than the source", "ab", "abc", "-", "ab"},
        {"NULL needle copies", "a.b", nullptr, "-", "a.b"},
        {"empty needle copies", "a.b", "", "-", "a.b"},
        {"removal", "a--b--", "--", "", "ab"},
    };
    for (const auto& c : cases) {
        vbuf_t* src = vbuf_createbuf(c.src);
        vbuf_init(&b);
        vbuf_appendbuf_replacing(&b, src, c.needle, c.replacement);
        EXPECT_EQ(str(&b), c.out) << c.label;
        vbuf_destroy(src);
    }
}

// Every edit returns the new length. The cases lie on both sides of each boundary: cutting more
// than there is empties the buffer, a prefix longer than the text changes nothing, and position 6
// of "abcdef" is the NUL, which no longer counts as inside.
TEST_F(VbufTest, Editing)
{
    struct Case {
        const char* label;
        const char* before;
        int (*edit)(vbuf_t*);
        const char* after;
    } cases[] = {
        {"truncatehead part", "abcdef", [](vbuf_t* v) { return vbuf_truncatehead(v, 2); }, "cdef"},
        {"truncatehead beyond", "abc", [](vbuf_t* v) { return vbuf_truncatehead(v, 9); }, ""},
        {"prefix present", "key=value", [](vbuf_t* v) { return vbuf_truncate_prefix(v, "key="); }, "value"},
        {"prefix absent", "key=value", [](vbuf_t* v) { return vbuf_truncate_prefix(v, "val"); }, "key=value"},
        {"prefix longer", "ke", [](vbuf_t* v) { return vbuf_truncate_prefix(v, "key"); }, "ke"},
        {"chop", "abc\n\n\n", [](vbuf_t* v) { return vbuf_chop(v, '\n'); }, "abc"},
        {"chop_all", "abc \r\n \t", [](vbuf_t* v) { return vbuf_chop_all(v, " \t\r\n"); }, "abc"},
        {"cuton", "a;b;c", [](vbuf_t* v) { return vbuf_cuton(v, ';'); }, "a"},
        {"cuton absent", "abc", [](vbuf_t* v) { return vbuf_cuton(v, ';'); }, "abc"},
        {"truncateat inside", "abcdef", [](vbuf_t* v) { return vbuf_truncateat(v, v->ptr + 3); }, "abc"},
        {"truncateat outside", "abcdef", [](vbuf_t* v) { return vbuf_truncateat(v, v->ptr + 6); }, "abcdef"},
        {"replacehead growing", "HEAD:body",
         [](vbuf_t* v) {
             vbuf_t* n = vbuf_createbuf("a much longer head:");
             // Dropping 5 of 9 bytes and adding 19 gives 23, more than the inline area holds, so
             // the tail "body" has to survive the move to the heap as well as the shift.
             int r = vbuf_replacehead(v, 5, n);
             vbuf_destroy(n);
             return r;
         },
         "a much longer head:body"},
        {"replacehead shrinking", "HEAD:body",
         [](vbuf_t* v) {
             vbuf_t* n = vbuf_createbuf("h");
             int r = vbuf_replacehead(v, 4, n);
             vbuf_destroy(n);
             return r;
         },
         "h:body"},
    };
    for (const auto& c : cases) {
        vbuf_init(&b);
        vbuf_append(&b, c.before);
        EXPECT_EQ(c.edit(&b), int(std::strlen(c.after))) << c.label;
        EXPECT_EQ(str(&b), c.after) << c.label;
    }
}

TEST_F(VbufTest, ChopAllStopsAtAnEmbeddedZero)
{
    vbuf_append2(&b, "ab\0 ", 4);
    // The blank goes, the zero byte stays, and 3 bytes remain. The case matters because strchr,
    // asked for a zero, finds the terminator of the set and would report the zero as one of its
    // characters.
    EXPECT_EQ(vbuf_chop_all(&b, " "), 3);
}

// The second argument is the result when no number is found, as for "abc", an empty text or a lone
// minus. Leading blanks and trailing text are accepted. 9999999999 is too large for an int and is
// held at INT_MAX, while the 64-bit call returns it unchanged.
TEST_F(VbufTest, CaseAndNumbers)
{
    vbuf_append(&b, "abcXYZ09");
    EXPECT_STREQ(vbuf_toupper(&b), "ABCXYZ09");
    struct Case {
        const char* text;
        int i;
        int64_t i64;
    } cases[] = {
        {"  42abc", 42, 42},
        {"-17", -17, -17},
        {"+8", 8, 8},
        {"abc", -1, -1},
        {"", -1, -1},
        {"-", -1, -1},
        {"9999999999", INT_MAX, 9999999999},
    };
    for (const auto& c : cases) {
        vbuf_init(&b);
        vbuf_append(&b, c.text);
        EXPECT_EQ(vbuf_atoi(&b, -1), c.i) << '"' << c.text << '"';
        EXPECT_EQ(vbuf_atoi64(&b, -1), c.i64) << '"' << c.text << '"';
    }
    EXPECT_EQ(vbuf_atoi(nullptr, 3), 3);
}

TEST(Vbuf, StealHandsOverTheHeapBlockOrACopy)
{
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append(&b, "short");
    // Inline text is part of the buffer itself and cannot be given away, so the caller gets an
    // allocated copy. In all three parts of this test the caller owns the result and the buffer is
    // left empty.
    char* s = vbuf_steal(&b);
    EXPECT_STREQ(s, "short");
    EXPECT_EQ(vbuf_length(&b), 0);
    EXPECT_STREQ(vbuf_tostring(&b), "");
    zek_free(s);

    vbuf_append(&b, "a text well beyond the inline area");
    char* block = b.ptr;
    s = vbuf_steal(&b);
    EXPECT_EQ(s, block);
    // The buffer must let go of the block it gave away and return to its inline area; otherwise
    // the next append would write into memory the caller now owns.
    EXPECT_EQ(b.ptr, b.abuf);
    EXPECT_EQ(vbuf_length(&b), 0);
    vbuf_append(&b, "again");
    EXPECT_EQ(str(&b), "again");
    zek_free(s);
    vbuf_freeptr(&b);

    char storage[64];
    vbuf_initbuf(&b, storage, sizeof storage);
    vbuf_append(&b, "on the stack");
    s = vbuf_steal(&b);
    // Caller storage cannot be released with zek_free, so it has to be copied even though it lies
    // outside the buffer.
    EXPECT_NE(s, storage);
    EXPECT_STREQ(s, "on the stack");
    EXPECT_EQ(vbuf_length(&b), 0);
    zek_free(s);
    vbuf_freeptr(&b);
}

// A null buffer ranks like an empty one: after any text, and equal to another null. Bytes compare
// as unsigned, so E9 follows z; as a signed char it would be negative and come first.
TEST(Vbuf, CompareSortsEmptyBuffersLast)
{
    struct Case {
        const char* label;
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"empty against text", "", "x", 1},
        {"text against empty", "x", "", -1},
        {"both empty", "", "", 0},
        {"equal", "abc", "abc", 0},
        {"prefix first", "ab", "abc", -1},
        {"bytes above 0x7F sort high", "\xe9", "z", 1},
    };
    for (const auto& c : cases) {
        vbuf_t* a = vbuf_createbuf(c.a);
        vbuf_t* b = vbuf_createbuf(c.b);
        int r = vbuf_compare(a, b);
        // Only the sign is compared, because the size of a nonzero result is not fixed.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.label;
        vbuf_destroy(a);
        vbuf_destroy(b);
    }
    vbuf_t* a = vbuf_createbuf("x");
    EXPECT_EQ(vbuf_compare(nullptr, a), 1);
    EXPECT_EQ(vbuf_compare(nullptr, nullptr), 0);
    EXPECT_EQ(vbuf_strcmp(a, "x"), 0);
    EXPECT_LT(vbuf_strcmp(a, "y"), 0);
    EXPECT_EQ(vbuf_strcmp(a, nullptr), -1);
    EXPECT_EQ(vbuf_strcmp(nullptr, "x"), 1);
    EXPECT_EQ(vbuf_strcmp(nullptr, nullptr), 0);
    vbuf_destroy(a);
}

// Holds text in a temporary file for the line readers. The stream is opened before the constructor
// body writes to it, and std::fclose in the destructor also removes the file.
struct Lines {
    FILE* f = std::tmpfile();
    explicit Lines(const std::string& text)
    {
        std::fwrite(text.data(), 1, text.size(), f);
        // Besides going back to the start, this is the repositioning that C requires between
        // writing and reading on the same stream.
        std::rewind(f);
    }
    ~Lines() { std::fclose(f); }
};

// The result is the length without the line feed, so 0 is an empty line and only -1 means the end;
// a loop must test for a negative value. A last line without a line feed still counts as a line.
TEST_F(VbufTest, GetsReadsLinesOfAnyLength)
{
    const std::string longline(3000, 'x');
    Lines in("first\r\n\n" + longline + "\nlast without line feed");
    EXPECT_EQ(vbuf_gets(&b, in.f), 6);
    EXPECT_EQ(str(&b), "first\r") << "a carriage return stays";
    EXPECT_EQ(vbuf_gets(&b, in.f), 0) << "an empty line";
    EXPECT_EQ(vbuf_gets(&b, in.f), 3000);
    EXPECT_EQ(str(&b), longline);
    EXPECT_EQ(vbuf_gets(&b, in.f), 22);
    EXPECT_EQ(str(&b), "last without line feed");
    EXPECT_EQ(vbuf_gets(&b, in.f), -1);
    EXPECT_EQ(vbuf_gets(&b, nullptr), -1);
}

TEST_F(VbufTest, Gets2KeepsTheLineFeedWhenAsked)
{
    Lines in(std::string(1023, 'y') + "\nz\n");
    // The line feed is counted when it is kept: 1023 and 1 make 1024, and "z" gives 2.
    EXPECT_EQ(vbuf_gets2(&b, in.f, 1), 1024);
    EXPECT_EQ(str(&b), std::string(1023, 'y') + "\n");
    EXPECT_EQ(vbuf_gets2(&b, in.f, 1), 2);
    EXPECT_EQ(vbuf_gets2(&b, in.f, 1), -1);
}

TEST_F(VbufTest, ReadAndSaveFiles)
{
    // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the X
    // characters.
    char dir[] = "/tmp/zek-vbuf-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string name = std::string(dir) + "/data";
    // The zero in the middle shows that saving and reading go by length: 5000 + 4 bytes must come
    // back, not 5000.
    const std::string content = std::string(5000, 'q') + std::string("\0end", 4);
    vbuf_append2(&b, content.data(), int(content.size()));
    EXPECT_EQ(vbuf_save(&b, name.c_str()), 0);

    vbuf_t r;
    vbuf_init0(&r);
    EXPECT_EQ(vbuf_readfile(&r, name.c_str()), int(content.size()));
    EXPECT_EQ(str(&r), content);
    EXPECT_EQ(vbuf_readfile(&r, (name + ".absent").c_str()), -1);
    // A null name returns 0, unlike a file that cannot be opened, which returns -1.
    EXPECT_EQ(vbuf_readfile(&r, nullptr), 0);
    EXPECT_EQ(vbuf_readfd(&r, -1), -1);
    vbuf_freeptr(&r);
    // The file goes first, because rmdir removes only an empty directory.
    std::remove(name.c_str());
    rmdir(dir);
}

} // namespace
