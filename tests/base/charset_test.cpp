/*
 * Checks conversion between GSM 7-bit, Latin-1, UCS-2, UTF-8 and CIMD2 text, the decoders that
 * yield code points, and the appenders that escape text for XML and JSON. Most tests walk a table
 * of cases: a helper runs the converter into a fresh buffer and returns the bytes as a string,
 * usually compared as hex so that a failure shows the octets. Expected values are written out,
 * taken from a table kept here, or produced by the platform's iconv as an independent judge. Each
 * test sets up its own buffers, and take releases them after copying.
 */
#include "base/charset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iconv.h>
#include <string>
#include <vector>

#include "base/mem.h"

namespace {

using namespace std::string_literals;

// Copies by length, so NUL octets survive, and then frees the buffer's memory. A buffer without
// memory gives an empty string, since std::string must not be built from a null pointer.
std::string take(vbuf_t* b)
{
    std::string s(b->ptr ? b->ptr : "", b->len);
    vbuf_freeptr(b);
    return s;
}

// Returns whatever the converter appended, so a conversion that writes nothing shows up as an
// empty string.
std::string convert(const std::string& in, int from, int to)
{
    vbuf_t out;
    vbuf_init0(&out);
    xstrcharset2(in.data(), static_cast<int>(in.size()), from, to, &out);
    return take(&out);
}

// Writes each octet as two digits with blanks between, so ESC and "<" become "1B 3C". The loop
// variable is unsigned because a negative char would index outside the digits.
std::string hex(const std::string& s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
        if (!h.empty())
            h += ' ';
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

/* Converts with the platform's iconv. A character the target lacks
 * becomes `replacement` (in the target's form) and conversion goes on
 * after it; the source is UTF-8 when lossy conversion is asked for. */
std::string iconv_text(const std::string& in, const char* from, const char* to, const std::string& replacement = "")
{
    // iconv_open takes the target first, the reverse of this function's parameters.
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from << " -> " << to;
    std::string out;
    // iconv takes a pointer to non-const input, so it works on a copy.
    std::vector<char> in_copy(in.begin(), in.end());
    char* src = in_copy.data();
    size_t left = in_copy.size();
    while (left > 0) {
        char buf[256];
        char* dst = buf;
        size_t room = sizeof(buf);
        size_t rc = iconv(cd, &src, &left, &dst, &room);
        out.append(buf, static_cast<size_t>(dst - buf));
        // E2BIG means that buf is full: the bytes so far are already appended and src stands at
        // the rest, so the loop continues with an empty buf.
        if (rc != static_cast<size_t>(-1) || errno == E2BIG)
            continue;
        // Input cut off inside a character would give EINVAL instead and fail this check.
        EXPECT_EQ(errno, EILSEQ);
        out += replacement;
        /* skip one UTF-8 character */
        do {
            src++;
            left--;
        } while (left > 0 && (static_cast<unsigned char>(*src) & 0xC0) == 0x80);
    }
    iconv_close(cd);
    return out;
}

// Collects code points until get returns a negative value. That ends the loop for exhausted input
// and for input the decoder refuses, so the caller tells them apart by what was collected.
std::vector<int32_t> decode(int32_t (*get)(conv_t*), const std::string& in)
{
    conv_t c;
    conv_init(&c, in.data(), static_cast<int>(in.size()));
    std::vector<int32_t> cps;
    for (int32_t cp; (cp = get(&c)) >= 0;)
        cps.push_back(cp);
    return cps;
}

TEST(Charset, NamesAndParsing)
{
    EXPECT_STREQ(charset_name(1), "GSM-7");
    EXPECT_STREQ(charset_name(32), "UTF8");
    EXPECT_STREQ(charset_name(5), "Unknown");
    // Numbers follow the C prefixes, so "0x10" is 16 and "010" is octal 8. Names match in any
    // letter case, empty text gives 0, and an unknown name or a number too large gives -1.
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"utf-8", 32}, {"0x10", 16}, {"latin9", -1}, {"", 0},      {"010", 8},   {"Ucs-2", 4},
        {"ia5", 1},    {"GSM-7", 1}, {"8bit", 2},    {"Latin-1", 3}, {"4", 4}, {"99999999999", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(charcode_parse(c.text), c.code) << c.text;
}

TEST(Charset, GsmTablesFollowTheDefaultAlphabet)
{
    for (int g = 0; g < 128; g++) {
        int32_t u = gsm_to_unicode[g];
        // The escape code stands for no character of its own. Its entry holds a marker, which must
        // not go through the round trip below.
        if (g == GSM_ESCAPE) {
            EXPECT_EQ(u, GSM_ESCAPE_MARK);
            continue;
        }
        ASSERT_GE(u, 0) << g;
        vbuf_t b;
        vbuf_init0(&b);
        vbuf_append_gsm7(&b, static_cast<uint32_t>(u));
        // The result must be this single octet; an escape pair for a character of the default
        // alphabet would fail here.
        EXPECT_EQ(take(&b), std::string(1, static_cast<char>(g))) << "GSM code " << g;
        // Latin-1 equals the first 256 code points, so u can index the Latin-1 table directly.
        if (u < 256) {
            EXPECT_EQ(iso88591_to_gsm[u], g);
        }
    }
    // The Latin-1 characters that take two GSM codes, the escape and then second: "[" is 1B 3C.
    struct Ext {
        int latin1, second;
    } ext[] = {{'[', 0x3C}, {'\\', 0x2F}, {']', 0x3E}, {'^', 0x14}, {'{', 0x28}, {'|', 0x40}, {'}', 0x29}, {'~', 0x3D}};
    int extensions = 0;
    // Counting the entries that are set shows that the table holds no extension beyond the eight
    // listed.
    for (int c = 0; c < 256; c++)
        extensions += iso88591_to_gsm2[c] != -1;
    EXPECT_EQ(extensions, 8);
    for (const auto& e : ext) {
        EXPECT_EQ(iso88591_to_gsm[e.latin1], GSM_ESCAPE) << e.latin1;
        EXPECT_EQ(iso88591_to_gsm2[e.latin1], e.second) << e.latin1;
        EXPECT_EQ(gsm_to_iso88591_2[e.second], e.latin1) << e.latin1;
    }
    // The euro sign lies outside Latin-1, so this entry is a code point too large for an octet.
    EXPECT_EQ(gsm_to_iso88591_2[0x65], 0x20AC);
    // An escape after an escape reads as a blank, while -1 below marks a code without an
    // extension.
    EXPECT_EQ(gsm_to_iso88591_2[0x1B], ' ');
    EXPECT_EQ(gsm_to_iso88591_2[0x0A], -1);
    // The no-break space becomes an ordinary blank; characters without any GSM form, such as the
    // grave accent, hold -1.
    EXPECT_EQ(iso88591_to_gsm[0xA0], ' ');
    EXPECT_EQ(iso88591_to_gsm['`'], -1);
    EXPECT_EQ(iso88591_to_gsm[0xE7], -1);
    // This table has no code for the bar, though the Latin-1 table reaches it through the escape.
    EXPECT_EQ(sevenbit_to_gsm['|'], -1);
    EXPECT_EQ(sevenbit_to_gsm['A'], 'A');
    EXPECT_EQ(sevenbit_to_gsm[0xE9], -1);
}

TEST(Charset, ConversionsOfSingleCases)
{
    // The codes are 0 unknown, 1 GSM-7, 2 8-bit, 3 Latin-1, 4 UCS-2, 16 numeric and 32 UTF-8.
    // Equal codes, 8-bit on either side and a numeric target copy the input, while numeric input
    // to a text set gives nothing.
    struct Case {
        const char* label;
        // Literals are split after a hex escape where the next letter is a hex digit, as "\x3C"
        // followed by "b" would otherwise read as one escape. The s suffix keeps NUL octets that a
        // plain C string would end at.
        std::string in;
        int from, to;
        // From UCS-2 to Latin-1 a run of characters without a form shrinks to one blank, and a
        // leading run vanishes. U+1F600 becomes a surrogate pair: less 0x10000 it is 0xF600, whose
        // upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00.
        std::string out;
    } cases[] = {
        {"latin1 bracket to gsm", "a[b", 3, 1, "a\x1B\x3C" "b"},
        {"utf8 bracket to gsm", "a[b", 32, 1, "a\x1B\x3C" "b"},
        {"utf8 e acute to gsm", "\xC3\xA9", 32, 1, "\x05"},
        {"utf8 cjk to gsm", "\xE4\xB8\xAD", 32, 1, " "},
        {"utf8 euro to gsm", "\xE2\x82\xAC", 32, 1, "\x1B\x65"},
        {"utf8 omega to gsm", "\xCE\xA9", 32, 1, "\x15"},
        {"ucs2 euro and delta to gsm", "\x20\xAC\x03\x94", 4, 1, "\x1B\x65\x10"},
        {"latin1 crlf to gsm", "\r\n", 3, 1, "\n"},
        {"latin1 grave accent to gsm", "`", 3, 1, " "},
        {"unknown to gsm copies", "a[b", 0, 1, "a[b"},
        {"gsm escape bracket to latin1", "\x1B\x3C", 1, 3, "["},
        {"gsm escape euro to latin1", "\x1B\x65", 1, 3, " "},
        {"gsm escape without extension", "\x1B\x41", 1, 3, "A"},
        {"gsm double escape", "\x1B\x1B", 1, 3, " "},
        {"gsm high bytes skipped", "A\x80\xFF" "B", 1, 3, "AB"},
        {"gsm greek to latin1", "\x10", 1, 3, " "},
        {"gsm euro to ucs2", "\x1B\x65", 1, 4, "\x20\xAC"},
        {"gsm at sign and delta to ucs2", "\x00\x10"s, 1, 4, "\x00\x40\x03\x94"s},
        {"gsm to utf8", "\x1B\x65\x10", 1, 32, "\xE2\x82\xAC\xCE\x94"},
        {"ucs2 to latin1 runs", "\x00\x41\x4E\x2D\x4E\x2E\x00\x42"s, 4, 3, "A B"},
        {"ucs2 to latin1 leading run", "\x4E\x2D\x00\x41"s, 4, 3, "A"},
        {"utf8 to ucs2 drops mark", "\xEF\xBB\xBF" "A", 32, 4, "\x00\x41"s},
        {"utf8 astral to ucs2 pair", "\xF0\x9F\x98\x80", 32, 4, "\xD8\x3D\xDE\x00"s},
        {"utf8 beyond unicode to ucs2", "\xF8\x88\x80\x80\x80", 32, 4, "\xFF\xFD"},
        {"8bit never converted", "\xFF\x00"s, 2, 32, "\xFF\x00"s},
        {"to 8bit copies", "\xC3", 32, 2, "\xC3"},
        {"to numeric copies", "12", 4, 16, "12"},
        {"numeric to latin1 gives nothing", "12", 16, 3, ""},
        {"numeric to utf8 gives nothing", "12", 16, 32, ""},
        {"numeric to ucs2 gives nothing", "12", 16, 4, ""},
        {"equal codes copy", "\xFF", 32, 32, "\xFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(convert(c.in, c.from, c.to)), hex(c.out)) << c.label;
}

TEST(Charset, SevenBitTextLacksTheVerticalBar)
{
    vbuf_t out;
    vbuf_init0(&out);
    // The last argument is what takes the place of a character without a GSM code.
    conv_7bit_to_gsm("|a", 2, &out, '?');
    EXPECT_EQ(take(&out), "?a");
}

TEST(Charset, MalformedUtf8CostsOneReplacementAndConversionGoesOn)
{
    // A whole run of stray continuation bytes costs one replacement. A sequence cut short costs
    // one too, and the byte that cut it is read afresh: in C3 C3 A9 the first lead is lost and the
    // second still gives e acute.
    struct Case {
        const char* label;
        std::string in;
        std::string latin1, ucs2, gsm;
    } cases[] = {
        {"stray continuation", "A\x80" "B", "A?B", "\x00\x41\xFF\xFD\x00\x42"s, "A?B"},
        {"run of continuations", "A\x80\x81\x82" "B", "A?B", "\x00\x41\xFF\xFD\x00\x42"s, "A?B"},
        {"lead cut by a letter", "\xE2\x82" "A", "?A", "\xFF\xFD\x00\x41"s, "?A"},
        {"lead cut by a lead", "\xC3\xC3\xA9", "?\xE9", "\xFF\xFD\x00\xE9"s, "?\x05"},
        {"cut at the end", "A\xE2\x82", "A?", "\x00\x41\xFF\xFD"s, "A?"},
    };
    for (const auto& c : cases) {
        int n = static_cast<int>(c.in.size());
        vbuf_t a, u, g;
        vbuf_init0(&a);
        vbuf_init0(&u);
        vbuf_init0(&g);
        conv_utf8_to_latin1(c.in.data(), n, &a, '?');
        // This converter takes no replacement argument; it writes U+FFFD, seen as FF FD in the
        // expected bytes.
        conv_utf8_to_ucs2(c.in.data(), n, &u);
        conv_utf8_to_gsm(c.in.data(), n, &g, '?');
        EXPECT_EQ(hex(take(&a)), hex(c.latin1)) << c.label;
        EXPECT_EQ(hex(take(&u)), hex(c.ucs2)) << c.label;
        EXPECT_EQ(hex(take(&g)), hex(c.gsm)) << c.label;
    }
}

TEST(Charset, Ucs2Decoding)
{
    // Without a mark the input is big-endian. A mark may come anywhere, sets the byte order for
    // what follows and is not returned itself. D83D DE00 decodes as 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600, and the halves are accepted in either order. A lone half and an odd last byte are
    // dropped.
    struct Case {
        const char* label;
        std::string in;
        std::vector<int32_t> cps;
    } cases[] = {
        {"swapped mark turns little-endian", "\xFF\xFE\x41\x00"s, {0x41}},
        {"mark keeps big-endian", "\xFE\xFF\x00\x41"s, {0x41}},
        {"mark switches back", "\xFF\xFE\x41\x00\xFE\xFF\x00\x42"s, {0x41, 0x42}},
        {"surrogate pair", "\xD8\x3D\xDE\x00"s, {0x1F600}},
        {"pair in reverse order", "\xDE\x00\xD8\x3D"s, {0x1F600}},
        {"pair of the second plane", "\xD8\x40\xDC\x00"s, {0x20000}},
        {"lone surrogate dropped", "\xD8\x3D\x00\x41"s, {0x41}},
        {"odd byte at the end", "\x00\x41\x00"s, {0x41}},
        {"little-endian pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, {0x1F600}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(get_ucs2, c.in), c.cps) << c.label;
}

TEST(Charset, Utf8Decoding)
{
    // A byte order mark is skipped when text follows it but returned as 0xFEFF when it ends the
    // input. The five-byte form is decoded as well: F8 88 80 80 80 carries 8 << 18, which is
    // 0x200000. A stray continuation byte ends decoding, so the "B" after it is not seen.
    struct Case {
        const char* label;
        std::string in;
        std::vector<int32_t> cps;
    } cases[] = {
        {"marks skipped anywhere", "\xEF\xBB\xBF" "A\xEF\xBB\xBF" "B", {'A', 'B'}},
        {"mark at the end decodes", "A\xEF\xBB\xBF", {'A', 0xFEFF}},
        {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
        {"five bytes above unicode", "\xF8\x88\x80\x80\x80", {0x200000}},
        {"stops at a stray continuation", "A\x80" "B", {'A'}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(get_utf8, c.in), c.cps) << c.label;
}

TEST(Charset, Ucs2ForeachVisitsEveryCodePoint)
{
    std::vector<int32_t> seen;
    // The surrogate pair must reach the callback once, as one code point.
    std::string in = "\x00\x41\xD8\x3D\xDE\x00"s;
    ucs2_foreach(
        in.data(), static_cast<int>(in.size()),
        [](void* obj, int32_t cp) { static_cast<std::vector<int32_t>*>(obj)->push_back(cp); }, &seen);
    EXPECT_EQ(seen, (std::vector<int32_t>{0x41, 0x1F600}));
    // Null input must not reach the callback even with a length of 4. FAIL needs a function
    // returning void, which the lambda is.
    ucs2_foreach(nullptr, 4, [](void*, int32_t) { FAIL(); }, nullptr);
}

TEST(Charset, Shrink)
{
    // Shrinking is all or nothing: one character without a form in the wanted set makes the call
    // return -1. Omega therefore fits GSM but not Latin-1, and the grave accent fails for GSM. The
    // euro sign is accepted for Latin-1 as A4, its place in ISO-8859-15.
    struct Case {
        const char* label;
        std::string ucs2;
        int wanted;
        bool shrinks;
        std::string out;
    } cases[] = {
        {"omega and digit to gsm", "\x03\xA9\x00\x31"s, 1, true, "\x15\x31"},
        {"cjk to gsm", "\x4E\x2D"s, 1, false, ""},
        {"euro to latin1", "\x20\xAC"s, 3, true, "\xA4"},
        {"euro and bracket to gsm", "\x20\xAC\x00\x5B"s, 1, true, "\x1B\x65\x1B\x3C"},
        {"grave accent to gsm", "\x00\x60"s, 1, false, ""},
        {"omega to latin1", "\x03\xA9"s, 3, false, ""},
        {"latin1 text to another one-byte set", "\x00\xE9"s, 0, true, "\xE9"},
        {"odd length", "\x00\x41\x00"s, 1, false, ""},
    };
    for (const auto& c : cases) {
        // Starts as a pointer that is neither null nor valid, so the checks on failure prove that
        // the call itself set it to null.
        char* result = reinterpret_cast<char*>(1);
        int len = -1, code = -1;
        int rc = xstrshrink(c.ucs2.data(), static_cast<int>(c.ucs2.size()), &result, &len, c.wanted, &code);
        if (!c.shrinks) {
            EXPECT_EQ(rc, -1) << c.label;
            EXPECT_EQ(result, nullptr) << c.label;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.label;
        ASSERT_NE(result, nullptr) << c.label;
        EXPECT_EQ(hex(std::string(result, static_cast<size_t>(len))), hex(c.out)) << c.label;
        // A NUL follows the text and is not counted in len, so the result can also be used as a C
        // string.
        EXPECT_EQ(result[len], '\0') << c.label;
        EXPECT_EQ(code, c.wanted) << c.label;
        // On success the caller owns the result and frees it with zek_free.
        zek_free(result);
    }
    char* result = reinterpret_cast<char*>(1);
    // The length and charcode outputs may be null here, and the result is still cleared.
    EXPECT_EQ(xstrshrink(nullptr, 2, &result, nullptr, 1, nullptr), -1);
    EXPECT_EQ(result, nullptr);
}

TEST(Charset, Appenders)
{
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append_gsm7(&b, '{');
    vbuf_append_gsm7(&b, 0x20AC);
    // A with macron has no GSM code and appends nothing, so the expected bytes go straight from
    // the euro pair to 18 for sigma.
    vbuf_append_gsm7(&b, 0x0100);
    vbuf_append_gsm7(&b, 0x03A3);
    EXPECT_EQ(hex(take(&b)), "1B 28 1B 65 18");

    // One string for both appenders: three markup characters, a line feed, e acute, a surrogate
    // pair and a plain letter. No splits are needed because no character after an escape is a hex
    // digit.
    std::string ucs2 = "\x00<\x00&\x00'\x00\n\x00\xE9\xD8\x3D\xDE\x00\x00x"s;
    vbuf_init0(&b);
    vbuf_append_ucs2_cdata2(&b, ucs2.data(), static_cast<int>(ucs2.size()));
    // Markup characters become named entities; the line feed and what lies beyond ASCII become
    // numeric references. The surrogate pair gives one reference, not two.
    EXPECT_EQ(take(&b), "&lt;&amp;&apos;&#xA;&#xE9;&#x1F600;x");

    vbuf_init0(&b);
    vbuf_append_json_from_ucs2(&b, ucs2.data(), static_cast<int>(ucs2.size()));
    EXPECT_EQ(take(&b), "<&'\\n\\u00E9\xF0\x9F\x98\x80x");

    vbuf_init0(&b);
    // Zero length, null input and a null target each return 0.
    EXPECT_EQ(vbuf_append_json_from_ucs2(&b, ucs2.data(), 0), 0);
    EXPECT_EQ(vbuf_append_ucs2_cdata2(&b, nullptr, 4), 0);
    vbuf_freeptr(&b);
    EXPECT_EQ(vbuf_append_gsm7(nullptr, 'A'), 0);
}

/* Texts given as UTF-8; `gsm` is their GSM 7-bit form with the blank for
 * what GSM lacks, `fits` whether GSM holds all of the text. */
struct Text {
    const char* label;
    std::string utf8;
    // Each character that GSM lacks costs its own blank, even in a run: two CJK characters between
    // "x" and "y" give two blanks.
    std::string gsm;
    bool fits;
};

// The texts are well-formed UTF-8, so iconv can convert them to UTF-16 without a replacement.
const Text kTexts[] = {
    {"ascii", "Hello, world 123!", "Hello, world 123!", true},
    {"commercial at, dollar, underscore", "a@b$c_d", "a\x00" "b\x02" "c\x11" "d"s, true},
    {"extension characters", "[\\]^{|}~", "\x1B\x3C\x1B\x2F\x1B\x3E\x1B\x14\x1B\x28\x1B\x40\x1B\x29\x1B\x3D", true},
    {"latin1 letters", "Gr\xC3\xBC\xC3\x9F" "e \xC3\x85" "ngstr\xC3\xB6m", "Gr\x7E\x1E" "e \x0E" "ngstr\x7C" "m", true},
    {"euro sign", "5 \xE2\x82\xAC", "5 \x1B\x65", true},
    {"greek capitals", "\xCE\x93\xCE\x94\xCE\x98\xCE\x9B\xCE\x9E\xCE\xA0\xCE\xA3\xCE\xA6\xCE\xA8\xCE\xA9",
     "\x13\x10\x19\x14\x1A\x16\x18\x12\x17\x15", true},
    {"no gsm form: cjk", "x\xE4\xB8\xAD\xE6\x96\x87y", "x  y", false},
    {"no gsm form: greek small, c cedilla, grave", "\xCE\xB1\xC3\xA7`", "   ", false},
    {"no gsm form: emoji", "ok \xF0\x9F\x98\x80", "ok  ", false},
    {"line breaks", "a\r\nb", "a\r\nb", true},
};

TEST(CharsetIconv, Utf8AndUtf16BigEndian)
{
    for (const auto& t : kTexts) {
        // The judge is UTF-16BE, not strict UCS-2, because the emoji must come out as a surrogate
        // pair.
        std::string utf16 = iconv_text(t.utf8, "UTF-8", "UTF-16BE");
        EXPECT_EQ(hex(convert(t.utf8, CHARCODE_UTF8, CHARCODE_UCS2)), hex(utf16)) << t.label;
        EXPECT_EQ(convert(utf16, CHARCODE_UCS2, CHARCODE_UTF8), t.utf8) << t.label;
    }
}

/* CIMD2 text of text in a charcode under flags; the replacements counted. */
std::string to_cimd2(const std::string& in, int charcode, int flags = 0, int* replaced = nullptr)
{
    vbuf_t out;
    vbuf_init0(&out);
    int n = conv_text_to_cimd2(in.data(), static_cast<int>(in.size()), charcode, flags, &out);
    if (replaced)
        *replaced = n;
    return take(&out);
}

/* CIMD2 text decoded; its charcode and the control octets counted. */
std::string from_cimd2(const std::string& in, int* charcode = nullptr, int* bad = nullptr)
{
    vbuf_t out;
    vbuf_init0(&out);
    // -1 is none of the charcodes, so a caller can tell when the decoder did not set one.
    int code = -1;
    int n = conv_cimd2_to_text(in.data(), static_cast<int>(in.size()), &out, &code);
    if (charcode)
        *charcode = code;
    if (bad)
        *bad = n;
    return take(&out);
}

/* The CIMD2 form of each GSM code: the published conversion table, with
 * every code not listed written as the IA5 character of its value. */
std::string cimd2_form(int gsm)
{
    static const struct {
        int gsm;
        const char* form;
    } table[] = {
        {0x00, "_Oa"}, {0x01, "_L-"}, {0x02, "$"},   {0x03, "_Y-"},  {0x04, "_e`"},  {0x05, "_e'"},  {0x06, "_u`"},
        {0x07, "_i`"}, {0x08, "_o`"}, {0x09, "_C,"}, {0x0A, "\n"},   {0x0B, "_O/"},  {0x0C, "_o/"},  {0x0D, "\r"},
        {0x0E, "_A*"}, {0x0F, "_a*"}, {0x10, "_gd"}, {0x11, "_--"},  {0x12, "_gf"},  {0x13, "_gg"},  {0x14, "_gl"},
        {0x15, "_go"}, {0x16, "_gp"}, {0x17, "_gi"}, {0x18, "_gs"},  {0x19, "_gt"},  {0x1A, "_gx"},  {0x1B, "_XX"},
        {0x1C, "_AE"}, {0x1D, "_ae"}, {0x1E, "_ss"}, {0x1F, "_E'"},  {0x22, "_qq"},  {0x24, "_ox"},  {0x40, "_!!"},
        {0x5B, "_A\""}, {0x5C, "_O\""}, {0x5D, "_N~"}, {0x5E, "_U\""}, {0x5F, "_so"}, {0x60, "_??"}, {0x7B, "_a\""},
        {0x7C, "_o\""}, {0x7D, "_n~"}, {0x7E, "_u\""}, {0x7F, "_a`"},
    };
    for (const auto& t : table)
        if (t.gsm == gsm)
            return t.form;
    // Codes outside the table stand for themselves, so 0x41 is "A".
    return std::string(1, static_cast<char>(gsm));
}

TEST(CharsetCimd2, EveryGsmCodeBothWays)
{
    for (int g = 0; g < 128; g++) {
        // The escape code means something only together with the code after it; the extension test
        // covers such pairs.
        if (g == GSM_ESCAPE)
            continue;
        SCOPED_TRACE("GSM code " + std::to_string(g));
        const std::string gsm(1, static_cast<char>(g));
        int replaced = -1, charcode = -1, bad = -1;
        std::string text = to_cimd2(gsm, CHARCODE_GSM7, 0, &replaced);
        EXPECT_EQ(text, cimd2_form(g));
        EXPECT_EQ(replaced, 0);
        // Whatever the GSM code, the text must stay within printable ASCII plus LF and CR, with
        // DEL excluded too.
        for (unsigned char c : text) {
            EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\r') << hex(text);
            EXPECT_LT(c, 0x7F) << hex(text);
        }
        EXPECT_EQ(hex(from_cimd2(text, &charcode, &bad)), hex(gsm));
        EXPECT_EQ(charcode, CHARCODE_GSM7);
        EXPECT_EQ(bad, 0);
        /* The same character from Unicode text is written the same way. */
        if (gsm_to_unicode[g] >= 0) {
            // Takes the detour through UTF-8, so the Unicode path of the encoder is held to the
            // same form as the GSM path.
            EXPECT_EQ(to_cimd2(convert(gsm, CHARCODE_GSM7, CHARCODE_UTF8), CHARCODE_UTF8), cimd2_form(g));
        }
    }
}

TEST(CharsetCimd2, TheExtensionTableBothWays)
{
    // The second codes of the extension pairs. Each is written as "_XX" for the escape and then
    // its own form from the default table: 0x65 gives "_XXe", and 0x14, the caret, gives "_XX_gl".
    const int extension[] = {0x0A, 0x14, 0x28, 0x29, 0x2F, 0x3C, 0x3D, 0x3E, 0x40, 0x65};
    for (int e : extension) {
        SCOPED_TRACE("extension code " + std::to_string(e));
        const std::string gsm = {static_cast<char>(GSM_ESCAPE), static_cast<char>(e)};
        std::string text = to_cimd2(gsm, CHARCODE_GSM7);
        EXPECT_EQ(text, "_XX" + cimd2_form(e));
        int charcode = -1;
        EXPECT_EQ(hex(from_cimd2(text, &charcode)), hex(gsm));
        EXPECT_EQ(charcode, CHARCODE_GSM7);
    }
    /* As a message centre receives them from a gateway that writes them
     * by the same table. */
    EXPECT_EQ(to_cimd2("@\xA3$\xA5", CHARCODE_LATIN1), "_Oa_L-$_Y-");
    EXPECT_EQ(to_cimd2("\xE2\x82\xAC[]{}^~\\|", CHARCODE_UTF8), "_XXe_XX<_XX>_XX(_XX)_XX_gl_XX=_XX/_XX_!!");
    // The expected bytes come from the UTF-8 to GSM converter, so the two routes to GSM check each
    // other.
    EXPECT_EQ(from_cimd2("_XXe_XX<_XX>_XX(_XX)_XX_gl_XX=_XX/_XX_!!"),
              convert("\xE2\x82\xAC[]{}^~\\|", CHARCODE_UTF8, CHARCODE_GSM7));
}

TEST(CharsetCimd2, SingleCharactersAsAMessageCentreReadsThem)
{
    // A bare character is read by its place in the CIMD2 alphabet, so "]" is A with ring and not a
    // bracket. A low line that starts no known pair is itself, GSM code 0x11, and the characters
    // after it are kept.
    struct Case {
        const char* label;
        std::string text;
        std::string gsm;
    } cases[] = {
        {"commercial at", "@", "\x00"s},
        {"dollar sign", "$", "\x02"},
        {"A with ring", "]", "\x0E"},
        {"a with ring", "}", "\x0F"},
        {"A with diaeresis", "[", "\x5B"},
        {"a lone low line", "a_", "a\x11"},
        {"a low line that begins no pair", "_Z9", "\x11Z9"},
        {"a pair cut short at the end", "_O", "\x11O"},
        {"line breaks", "a\r\nb", "a\r\nb"},
        {"Latin-1 that GSM holds", "\xE9\xC4", "\x05\x5B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int charcode = -1, bad = -1;
        EXPECT_EQ(hex(from_cimd2(c.text, &charcode, &bad)), hex(c.gsm));
        EXPECT_EQ(charcode, CHARCODE_GSM7);
        EXPECT_EQ(bad, 0);
    }
}

TEST(CharsetCimd2, WhatGsmLacksAndControlOctets)
{
    int n = -1, charcode = -1;
    /* Latin-1 that GSM lacks travels as its own octet, and comes back as
     * UTF-8 with the rest of the text. */
    EXPECT_EQ(to_cimd2("\xE2@", CHARCODE_LATIN1, 0, &n), "\xE2_Oa");
    EXPECT_EQ(n, 0);
    // A circumflex has no GSM code, so the whole text switches to UTF-8: "_Oa" turns into "@" and
    // "_XXe" into the euro sign.
    EXPECT_EQ(from_cimd2("\xE2_Oa_XXe", &charcode, &n), "\xC3\xA2@\xE2\x82\xAC");
    EXPECT_EQ(charcode, CHARCODE_UTF8);
    EXPECT_EQ(n, 0);
    /* No control octet but LF and CR is ever written: a TAB is a blank,
     * the others "?", each counted. */
    EXPECT_EQ(to_cimd2("a\tb\x02\x03", CHARCODE_LATIN1, 0, &n), "a b??");
    // The count covers the TAB turned into a blank as well as the two question marks.
    EXPECT_EQ(n, 3);
    // The Cyrillic letter takes two octets in UTF-8 but counts as one replacement, because
    // characters are counted.
    EXPECT_EQ(to_cimd2("\xD0\x96x", CHARCODE_UTF8, 0, &n), "?x");
    EXPECT_EQ(n, 1);
    // GSM codes end at 0x7F, so an octet above that is replaced.
    EXPECT_EQ(to_cimd2("\x80", CHARCODE_GSM7, 0, &n), "?");
    EXPECT_EQ(n, 1);
    /* A line-framed variant gets blanks for line breaks. */
    EXPECT_EQ(to_cimd2("a\r\nb", CHARCODE_GSM7, CIMD2TEXT_BLANK_LINEBREAKS, &n), "a  b");
    // CR and LF each become a blank and count separately.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(to_cimd2("a\nb", CHARCODE_LATIN1, CIMD2TEXT_BLANK_LINEBREAKS, &n), "a b");
    EXPECT_EQ(n, 1);
    /* Received control octets are "?", counted. */
    EXPECT_EQ(from_cimd2("a\x01" "b\x7F\x85", &charcode, &n), "a?b??");
    EXPECT_EQ(charcode, CHARCODE_GSM7);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(to_cimd2("", CHARCODE_GSM7), "");
    EXPECT_EQ(from_cimd2(""), "");
}

TEST(CharsetIconv, Latin1)
{
    for (const auto& t : kTexts) {
        // A character beyond Latin-1 becomes one "?" here, the same replacement that the converter
        // gets below.
        std::string latin1 = iconv_text(t.utf8, "UTF-8", "ISO-8859-1", "?");
        vbuf_t out;
        vbuf_init0(&out);
        conv_utf8_to_latin1(t.utf8.data(), static_cast<int>(t.utf8.size()), &out, '?');
        EXPECT_EQ(hex(take(&out)), hex(latin1)) << t.label;
        // A text that lost a character can't be restored, so the way back is checked for the
        // others alone. None of the texts contains a "?" of its own that would skip it by mistake.
        if (latin1.find('?') != std::string::npos)
            continue;
        EXPECT_EQ(convert(latin1, CHARCODE_LATIN1, CHARCODE_UTF8), t.utf8) << t.label;
        std::string utf16 = iconv_text(t.utf8, "UTF-8", "UTF-16BE");
        EXPECT_EQ(hex(convert(utf16, CHARCODE_UCS2, CHARCODE_LATIN1)), hex(latin1)) << t.label;
    }
    std::string every_byte;
    // Covers every octet but NUL, the C1 range from 0x80 to 0x9F included.
    for (int c = 1; c < 256; c++)
        every_byte += static_cast<char>(c);
    EXPECT_EQ(convert(every_byte, CHARCODE_LATIN1, CHARCODE_UTF8), iconv_text(every_byte, "ISO-8859-1", "UTF-8"));
    EXPECT_EQ(hex(convert(every_byte, CHARCODE_LATIN1, CHARCODE_UCS2)),
              hex(iconv_text(every_byte, "ISO-8859-1", "UTF-16BE")));
    // Text of unknown charset is read as Latin-1 when the target is UCS-2, unlike the plain copy
    // it gets when the target is GSM.
    EXPECT_EQ(hex(convert(every_byte, CHARCODE_UNKNOWN, CHARCODE_UCS2)),
              hex(iconv_text(every_byte, "ISO-8859-1", "UTF-16BE")));
}

TEST(CharsetIconv, GsmRoundTrip)
{
    for (const auto& t : kTexts) {
        std::string gsm = convert(t.utf8, CHARCODE_UTF8, CHARCODE_GSM7);
        EXPECT_EQ(hex(gsm), hex(t.gsm)) << t.label;
        std::string utf16 = iconv_text(t.utf8, "UTF-8", "UTF-16BE");
        // Starting from UCS-2 must give the same GSM bytes as starting from UTF-8, blanks
        // included.
        EXPECT_EQ(hex(convert(utf16, CHARCODE_UCS2, CHARCODE_GSM7)), hex(t.gsm)) << t.label;
        // A blank that replaced a character can't be turned back into it.
        if (!t.fits)
            continue;
        /* What GSM holds comes back unchanged, in UCS-2 as iconv writes it. */
        EXPECT_EQ(hex(convert(gsm, CHARCODE_GSM7, CHARCODE_UCS2)), hex(utf16)) << t.label;
        EXPECT_EQ(convert(gsm, CHARCODE_GSM7, CHARCODE_UTF8), t.utf8) << t.label;
    }
}

}  // namespace

TEST(CharsetIconv, NamedSetsToUtf8)
{
    struct Case {
        const char* label;
        const char* charset;
        std::string bytes;
        // 0 also when a bad byte had to be replaced by U+FFFD; -1 is expected for a charset name
        // that is not known.
        int result;
        std::string utf8;
    };
    // The inputs are made with iconv from the UTF-8 text they should turn back into. The octet A4
    // is the euro sign in ISO-8859-15 but the currency sign in Latin-1, so that row shows that the
    // named set is really used.
    const Case cases[] = {
        {"Shift_JIS", "Shift_JIS", iconv_text("日本語", "UTF-8", "SHIFT_JIS"), 0, "日本語"},
        {"ISO-2022-JP shifts back at the end", "ISO-2022-JP", iconv_text("日本", "UTF-8", "ISO-2022-JP"), 0, "日本"},
        {"KOI8-R", "koi8-r", iconv_text("Привет", "UTF-8", "KOI8-R"), 0, "Привет"},
        {"ISO-8859-15 euro", "iso-8859-15", "\xA4", 0, "€"},
        {"a bad byte costs one replacement", "UTF-8", "a\xFF" "b", 0, "a\xEF\xBF\xBD" "b"},
        {"an unknown set appends nothing", "x-no-such-charset", "abc", -1, ""},
    };
    for (const auto& c : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        EXPECT_EQ(conv_named_to_utf8(c.charset, c.bytes.data(), static_cast<int>(c.bytes.size()), &out), c.result)
            << c.label;
        // Also checked after a failure: the buffer must then be empty, and take releases it either
        // way.
        EXPECT_EQ(take(&out), c.utf8) << c.label;
    }
}

TEST(CharsetIconv, Utf8Checks)
{
    // Empty text counts as valid UTF-8.
    EXPECT_EQ(utf8_isvalid("", 0), 1);
    EXPECT_EQ(utf8_isvalid("h\xC3\xA9", 3), 1);
    // E9 opens a three-byte sequence that never comes, as happens when Latin-1 text is taken for
    // UTF-8.
    EXPECT_EQ(utf8_isvalid("h\xE9", 2), 0);
    EXPECT_EQ(utf8_fitslatin1("h\xC3\xA9", 3), 1);
    // The euro sign is valid UTF-8, but U+20AC lies above 0xFF, the end of Latin-1.
    EXPECT_EQ(utf8_fitslatin1("\xE2\x82\xAC", 3), 0);
}
