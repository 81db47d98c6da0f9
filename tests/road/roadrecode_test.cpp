// Re-encoding of message text per output mask, checked against glibc's
// iconv where it knows the encoding, and GSM 03.38 escapes.
#include "road/roadrecode.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "base/charset.h"
#include "base/vbuf.h"

namespace {

/* The bytes of utf8 in the encoding iconv names. */
std::string iconv_from_utf8(const std::string& utf8, const char* to)
{
    // The target encoding comes first, and failure is (iconv_t)-1, not null. Naming UTF-16BE with
    // its byte order keeps iconv from writing a byte order mark, which the comparisons would trip
    // over.
    iconv_t cd = iconv_open(to, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to;
    std::string in = utf8, out(utf8.size() * 4 + 8, '\0');
    char* ip = in.data();
    char* op = out.data();
    size_t il = in.size(), ol = out.size();
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << to;
    iconv_close(cd);
    // iconv() lowers ol by what it writes, so size minus ol is the length of the result. For
    // kLatinText, 10 bytes long, the buffer has 48 bytes; Latin-1 takes 7, ol ends at 41 and 7
    // bytes stay.
    out.resize(out.size() - ol);
    return out;
}

struct Result {
    int charcode;
    std::string bytes;
};

Result run(const std::string& text, int charcode, int allowed)
{
    vbuf_t out;
    vbuf_init0(&out);
    int cc = recode(text.data(), static_cast<int>(text.size()), charcode, &out, allowed);
    // Copied by length because GSM and UCS-2 output may hold zero bytes, and copied before
    // vbuf_freeptr() releases the buffer.
    Result r{cc, std::string(out.ptr, out.len)};
    vbuf_freeptr(&out);
    return r;
}

constexpr const char* kGsmText = "Hello @ world {}";    /* all in GSM */
constexpr const char* kLatinText = "Caf\xc3\xa9 \xc3\xa7\xc3\xa0";     /* é ç à: ç is not in GSM */
constexpr const char* kCyrillic = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"; /* Привет */
constexpr const char* kCjk = "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c"; /* 你好世界 */

TEST(Recode, ChoicePerMask)
{
    // In these masks 0x1 offers GSM, 0x8 UTF-8, 0x10 UCS-2 and 0x20 Latin-1. Under 0x31 the ç
    // rules out GSM, so kLatinText becomes Latin-1, while Cyrillic fits neither and becomes UCS-2.
    // Under 0x18 the size decides: kCjk takes 12 bytes in UTF-8 and 8 in UTF-16, but kCyrillic
    // takes 12 in both, and the tie goes to UTF-8.
    struct Case {
        const char* label;
        std::string utf8;
        int allowed;
        int want_charcode;
        const char* iconv_name; /* NULL: checked separately */
    } cases[] = {
        {"SMPP Latin-1 text", kLatinText, 0x31, CHARCODE_LATIN1, "ISO-8859-1"},
        {"SMPP Cyrillic", kCyrillic, 0x31, CHARCODE_UCS2, "UTF-16BE"},
        {"HTTP Cyrillic", kCyrillic, 0x28, CHARCODE_UTF8, "UTF-8"},
        {"HTTP Latin-1 text", kLatinText, 0x28, CHARCODE_LATIN1, "ISO-8859-1"},
        {"UTF-8 and UTF-16, CJK shorter in UTF-16", kCjk, 0x18, CHARCODE_UCS2, "UTF-16BE"},
        {"UTF-8 and UTF-16, Cyrillic not shorter", kCyrillic, 0x18, CHARCODE_UTF8, "UTF-8"},
        {"GSM modem: bits 2 and 4 select nothing", kLatinText, 0x12, CHARCODE_UCS2, "UTF-16BE"},
        {"emoji as a surrogate pair", "a\xf0\x9f\x98\x80", 0x10, CHARCODE_UCS2, "UTF-16BE"},
    };
    for (const auto& c : cases) {
        Result r = run(c.utf8, CHARCODE_UTF8, c.allowed);
        EXPECT_EQ(r.charcode, c.want_charcode) << c.label;
        EXPECT_EQ(r.bytes, iconv_from_utf8(c.utf8, c.iconv_name)) << c.label;
    }
}

TEST(Recode, GsmOutput)
{
    Result r = run(kGsmText, CHARCODE_UTF8, 0x31);
    EXPECT_EQ(r.charcode, CHARCODE_GSM7);
    // The @ is code 0x00 in GSM, so the expected string needs an explicit length: 6 + 1 + 7 bytes,
    // then an escape pair for each brace, 18 in all.
    EXPECT_EQ(r.bytes, std::string("Hello \x00 world \x1b\x28\x1b\x29", 18));
    r = run("\xe2\x82\xac", CHARCODE_UTF8, 0x1);
    EXPECT_EQ(r.bytes, "\x1b\x65") << "euro sign";
}

// Literals are split where a letter such as b follows a hex escape, since the compiler would
// otherwise read it as one more digit of the escape.
TEST(Recode, StrippedForms)
{
    // Two adjacent characters outside GSM become one blank.
    Result r = run("a\xd0\x9f\xd1\x80" "b", CHARCODE_UTF8, 0x1);
    EXPECT_EQ(r.charcode, CHARCODE_GSM7);
    EXPECT_EQ(r.bytes, "a b");
    r = run("\xd0\x9f" "x\xd1\x80\xd1\x80", CHARCODE_UTF8, 0x20);
    EXPECT_EQ(r.charcode, CHARCODE_LATIN1);
    EXPECT_EQ(r.bytes, " x ");
}

// Every character the target alphabet lacks is counted, each of a run
// too, where the stripped form writes one blank for the run.
TEST(RecodeUnfit, CountsWhatTheStrippedFormsReplace)
{
    const std::string emoji = "ok \xF0\x9F\x98\x80 fine";
    const std::string ucs2_cjk = iconv_from_utf8(kCjk, "UTF-16BE");
    const struct {
        const char* label;
        std::string text;
        int charcode;
        int target;
        int unfit;
    } cases[] = {
        {"GSM text into GSM", kGsmText, CHARCODE_UTF8, CHARCODE_GSM7, 0},
        {"c cedilla into GSM", kLatinText, CHARCODE_UTF8, CHARCODE_GSM7, 1},
        {"Latin-1 bytes into GSM", iconv_from_utf8(kLatinText, "ISO-8859-1"), CHARCODE_LATIN1, CHARCODE_GSM7, 1},
        {"a run of Cyrillic into Latin-1", kCyrillic, CHARCODE_UTF8, CHARCODE_LATIN1, 6},
        {"CJK in UCS-2 into Latin-1", ucs2_cjk, CHARCODE_UCS2, CHARCODE_LATIN1, 4},
        {"an emoji into GSM", emoji, CHARCODE_UTF8, CHARCODE_GSM7, 1},
        {"Latin-1 into Latin-1", kLatinText, CHARCODE_UTF8, CHARCODE_LATIN1, 0},
        {"a target that takes all", kCjk, CHARCODE_UTF8, CHARCODE_UCS2, 0},
        {"empty", "", CHARCODE_UTF8, CHARCODE_GSM7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The last argument is a single charcode, not a mask of candidates as recode() takes. The
        // count is in characters, not bytes: ucs2_cjk is 8 bytes long and gives 4.
        EXPECT_EQ(recode_unfit(c.text.data(), static_cast<int>(c.text.size()), c.charcode, c.target), c.unfit);
    }
}

TEST(Recode, GsmEscapes)
{
    // After 0x1b the next code is looked up in the extension table, where 0x65 is the euro sign.
    // 0x41 has no entry there and falls back to the plain A. 0x80 is no 7-bit code: it is dropped
    // along with the pending escape, so the 0x65 after it reads as e.
    struct Case {
        const char* label;
        std::string gsm;
        std::string want_utf8;
    } cases[] = {
        {"euro", std::string("\x1b\x65", 2), "\xe2\x82\xac"},
        {"double escape reads as a blank", std::string("a\x1b\x1b" "b", 4), "a b"},
        {"escape before an unassigned code reads it plainly", std::string("\x1b\x41" "B", 3), "AB"},
        {"escape at the end", std::string("A\x1b", 2), "A"},
        {"high byte skipped, cancelling the escape", std::string("\x1b\x80\x65", 3), "e"},
        {"default alphabet", std::string("\x00\x02\x10\x7f", 4), "@$\xce\x94\xc3\xa0"},
    };
    for (const auto& c : cases) {
        Result r = run(c.gsm, CHARCODE_GSM7, RECODE_UTF8);
        EXPECT_EQ(r.charcode, CHARCODE_UTF8) << c.label;
        EXPECT_EQ(r.bytes, c.want_utf8) << c.label;
    }
}

TEST(Recode, BadInput)
{
    // Malformed UTF-8 reads as U+FFFD and reading goes on.
    Result r = run("a\xff" "b\xe2\x82", CHARCODE_UTF8, RECODE_UTF8);
    // The stray 0xff gives one U+FFFD, and the cut-off sequence 0xe2 0x82 also gives one, not one
    // per byte.
    EXPECT_EQ(r.bytes, "a\xef\xbf\xbd" "b\xef\xbf\xbd");
    r = run("a\xed\xa0\x80", CHARCODE_UTF8, RECODE_UTF16);
    EXPECT_EQ(r.bytes, std::string("\x00" "a\xff\xfd", 4)) << "a surrogate is no character";
    // UCS-2 with an odd byte at the end.
    r = run(std::string("\x00" "A\x00", 3), CHARCODE_UCS2, RECODE_LATIN1);
    // The pair 0x00 0x41 makes A; the single byte left over is dropped without a replacement
    // character.
    EXPECT_EQ(r.bytes, "A");
    EXPECT_EQ(run("x", CHARCODE_NUMERIC, RECODE_UTF8).bytes, "") << "no characters from other charcodes";
    EXPECT_EQ(run("x", CHARCODE_UTF8, 0x6).charcode, 0) << "no candidate";
    vbuf_t out;
    vbuf_init0(&out);
    // A null text counts as empty whatever length is passed, and the chosen charcode is still
    // returned. A null output buffer gives 0, the same result as having no candidate.
    EXPECT_EQ(recode(nullptr, 5, CHARCODE_UTF8, &out, RECODE_UTF8), CHARCODE_UTF8);
    EXPECT_EQ(out.len, 0u);
    EXPECT_EQ(recode("x", 1, CHARCODE_UTF8, nullptr, RECODE_UTF8), 0);
    vbuf_freeptr(&out);
}

TEST(Recode, JsonAndLongText)
{
    Result r = run("a\"\xd0\x9f\n", CHARCODE_UTF8, RECODE_JSON);
    EXPECT_EQ(r.charcode, CHARCODE_UTF8);
    EXPECT_EQ(r.bytes, "a\\\"\\u041F\\n");
    std::string lang(5000, 'x');
    lang += "\xe2\x82\xac";
    r = run(lang, CHARCODE_UTF8, 0x31);
    EXPECT_EQ(r.charcode, CHARCODE_GSM7);
    EXPECT_EQ(r.bytes.size(), 5002u);
}

TEST(RecodeKeepIt, Rules)
{
    // Having the charcode's bit in the mask is not always enough: GSM text is kept under 0x39
    // coming in, but going out it is kept under 0x1 and not under 0x31. UCS-2 coming in follows
    // its bit: 0x39 contains 0x10 and keeps it, 0x29 does not.
    struct Case {
        int charcode, allowed, direction, want;
    } cases[] = {
        {CHARCODE_8BIT, 0x100, RECODE_OUT, 1}, {CHARCODE_GSM7, 0x100, RECODE_IN, 0},
        {CHARCODE_GSM7, 0x41, RECODE_IN, 0},   {CHARCODE_8BIT, 0x31, RECODE_OUT, 1},
        {CHARCODE_LATIN1, 0x20, RECODE_OUT, 1}, {CHARCODE_GSM7, 0x1, RECODE_OUT, 1},
        {CHARCODE_GSM7, 0x31, RECODE_OUT, 0},  {CHARCODE_GSM7, 0x39, RECODE_IN, 1},
        {CHARCODE_LATIN1, 0x39, RECODE_IN, 1}, {CHARCODE_UCS2, 0x39, RECODE_IN, 1},
        {CHARCODE_UCS2, 0x29, RECODE_IN, 0},   {CHARCODE_UTF8, 0x39, RECODE_IN, 1},
        {CHARCODE_UNKNOWN, 0x39, RECODE_IN, 0}, {-1, 0x39, RECODE_IN, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recode_keep_it(c.charcode, c.allowed, c.direction), c.want)
            << c.charcode << " 0x" << std::hex << c.allowed << " " << c.direction;
}

}  // namespace
