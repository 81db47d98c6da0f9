/*
 * Turns text of one charcode into Unicode code points and writes them to several encodings side by
 * side, so one pass over the input is enough to learn which encodings can hold it. read_text picks
 * the reader for the charcode and hands each code point to a callback: recode_appender when
 * converting, a counter in recode_unfit. A candidate drops out when its pointer in recode_output_t
 * becomes NULL, while Candidates keeps the buffer itself until the call ends. recode then takes
 * the first survivor in a fixed order of preference and copies it to the caller's buffer.
 */
#include "road/roadrecode.h"

#include <initializer_list>

#include "base/charset.h"

namespace {

constexpr uint32_t kReplacementChar = 0xFFFD;
constexpr uint32_t kMaxUnicode = 0x10FFFF;
constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kSurrogateLast = 0xDFFF;

/* Stack room of each candidate; a longer text takes one heap block per
 * candidate, sized for the worst case up front. */
constexpr int kInlineRoom = 512;

/* Most output bytes one input byte can give: GSM two (an escape pair per
 * Latin-1 byte), UTF-8 three (the euro sign from a GSM escape pair gives
 * three for two), UTF-16 two (four bytes for a four-byte UTF-8 sequence),
 * JSON six (\uXXXX). */
constexpr int kGsmPerByte = 2;
constexpr int kUtf8PerByte = 3;
constexpr int kUtf16PerByte = 2;
constexpr int kJsonPerByte = 6;

// The buffer starts out on the storage beside it, so a Candidate has to stay where it was opened.
struct Candidate {
    char storage[kInlineRoom];
    vbuf_t b;
};

/* The candidates one call of recode asks for, and their release. */
class Candidates {
public:
    // Pointers of encodings that are not allowed stay NULL from the initialiser of out_, which is
    // how recode_appender knows to pass them over. The work buffer for one GSM character is set up
    // in either case.
    Candidates(int allowed, int len)
    {
        vbuf_initbuf(&gsmchar_, gsmchar_storage_, sizeof gsmchar_storage_);
        out_.vbuf_gsm_char = &gsmchar_;
        if (allowed & RECODE_GSM) {
            out_.vbuf_gsm_p = open(gsm_, len, kGsmPerByte);
            out_.vbuf_stripped_gsm7_p = open(stripped_gsm_, len, kGsmPerByte);
        }
        if (allowed & RECODE_LATIN1) {
            out_.vbuf_latin1_p = open(latin1_, len, 1);
            out_.vbuf_stripped_latin1_p = open(stripped_latin1_, len, 1);
        }
        if (allowed & RECODE_UTF8)
            out_.vbuf_utf8_p = open(utf8_, len, kUtf8PerByte);
        if (allowed & RECODE_JSON)
            out_.vbuf_utf8_json_p = open(json_, len, kJsonPerByte);
        if (allowed & RECODE_UTF16)
            out_.vbuf_utf16_p = open(utf16_, len, kUtf16PerByte);
    }
    ~Candidates()
    {
        // Goes over the members and not over out_, because a dropped candidate has lost its
        // pointer there but may still hold a heap block. A NULL ptr marks a candidate that was
        // never opened.
        for (Candidate* c : {&gsm_, &stripped_gsm_, &latin1_, &stripped_latin1_, &utf8_, &json_, &utf16_})
            if (c->b.ptr != nullptr)
                vbuf_freeptr(&c->b);
        vbuf_freeptr(&gsmchar_);
    }
    // A copy would have buffers and out_ pointers that lead into the storage of the source object.
    Candidates(const Candidates&) = delete;
    Candidates& operator=(const Candidates&) = delete;

    recode_output_t* out() { return &out_; }

private:
    static vbuf_t* open(Candidate& c, int len, int per_byte)
    {
        vbuf_initbuf(&c.b, c.storage, sizeof c.storage);
        // For 300 input bytes GSM asks for 600 bytes, more than the 512 of storage, while
        // ISO-8859-1 asks for 300 and stays inside it.
        vbuf_ensure(&c.b, static_cast<uint32_t>(len) * static_cast<uint32_t>(per_byte));
        return &c.b;
    }

    char gsmchar_storage_[16];
    vbuf_t gsmchar_{};
    Candidate gsm_{}, stripped_gsm_{}, latin1_{}, stripped_latin1_{}, utf8_{}, json_{}, utf16_{};
    recode_output_t out_{};
};

/* A stripped candidate: the character when it fits (held in bytes),
 * else one blank for the run of characters that do not. */
void append_stripped(vbuf_t* b, int* skip, const char* bytes, int n)
{
    // skip remembers that the current run has its blank: with two Chinese characters between a and
    // b the result is "a b", with one blank. Each stripped candidate needs a flag of its own,
    // since a character may fit one alphabet and not the other.
    if (n > 0) {
        vbuf_append2(b, bytes, n);
        *skip = 0;
        return;
    }
    if (!*skip)
        vbuf_appendbyte(b, ' ');
    *skip = 1;
}

// A byte is its own code point, which is exact for ISO-8859-1 because Unicode begins with the same
// 256 characters.
template <typename Put>
void read_bytes(const unsigned char* p, int len, Put put)
{
    for (int i = 0; i < len; i++)
        put(p[i]);
}

/* GSM 7-bit text, one character a byte: an escape takes the next byte
 * from the extension table, or from the default alphabet when the
 * extension has none there; bytes from 0x80 are skipped and cancel an
 * escape. */
template <typename Put>
void read_gsm(const unsigned char* p, int len, Put put)
{
    bool escaped = false;
    for (int i = 0; i < len; i++) {
        unsigned char b = p[i];
        if (b >= 0x80) {
            escaped = false;
            continue;
        }
        if (escaped) {
            escaped = false;
            // The bytes 0x1B 0x65 give the euro sign here. A negative entry falls through to the
            // default alphabet with the escape already used up.
            if (gsm_to_iso88591_2[b] >= 0) {
                put(static_cast<uint32_t>(gsm_to_iso88591_2[b]));
                continue;
            }
        }
        // A code without a character is skipped, and an escape at the very end of the text gives
        // nothing.
        int32_t u = gsm_to_unicode[b];
        if (u == GSM_ESCAPE_MARK)
            escaped = true;
        else if (u >= 0)
            put(static_cast<uint32_t>(u));
    }
}

template <typename Put>
void read_ucs2(const void* text, int len, Put put)
{
    // Reading ends at the first negative result, and nothing after that point reaches put.
    conv_t c;
    conv_init(&c, text, len);
    for (int32_t cp; (cp = get_ucs2(&c)) >= 0;)
        put(static_cast<uint32_t>(cp));
}

/* UTF-8; a malformed sequence, a surrogate and a value beyond Unicode
 * read as one U+FFFD, and reading resumes at the next lead byte. */
template <typename Put>
void read_utf8(const void* text, int len, Put put)
{
    conv_t c;
    conv_init(&c, text, len);
    // The loop runs on the position and not on the result, because a negative result here means a
    // malformed sequence and not the end of the text.
    while (c.pos < c.len) {
        int32_t cp = get_utf8(&c);
        auto u = static_cast<uint32_t>(cp);
        if (cp >= 0 && u <= kMaxUnicode && (u < kSurrogateFirst || u > kSurrogateLast)) {
            put(u);
            continue;
        }
        put(kReplacementChar);
        // Continuation bytes have the form 10xxxxxx. Skipping them keeps a bad sequence to one
        // replacement: ED A0 80, the encoded surrogate U+D800, gives a single U+FFFD whether the
        // decoder took one byte or three.
        while (c.pos < c.len && (c.in[c.pos] & 0xC0) == 0x80)
            c.pos++;
    }
}

/* Gives every character of charcode text to put (see recode_read). */
template <typename Put>
void read_text(const void* text, int len, int charcode, Put put)
{
    const auto* p = static_cast<const unsigned char*>(text);
    switch (charcode) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_8BIT:
    case CHARCODE_LATIN1: read_bytes(p, len, put); return;
    case CHARCODE_GSM7: read_gsm(p, len, put); return;
    case CHARCODE_UCS2: read_ucs2(text, len, put); return;
    case CHARCODE_UTF8: read_utf8(text, len, put); return;
    default: return;
    }
}

}  // namespace

// Candidates do not affect one another, and one set to NULL stays out for the rest of the text, so
// a survivor holds the whole text without gaps.
void recode_appender(recode_output_t* out, uint32_t cp)
{
    if (out == nullptr)
        return;
    if (out->vbuf_utf8_p != nullptr)
        vbuf_append_utf8(out->vbuf_utf8_p, cp);
    if (out->vbuf_utf8_json_p != nullptr)
        vbuf_append_json_from_ucs2_char(out->vbuf_utf8_json_p, cp);
    if (out->vbuf_utf16_p != nullptr) {
        if (cp <= kMaxUnicode)
            vbuf_append_utf16(out->vbuf_utf16_p, cp);
        else
            out->vbuf_utf16_p = nullptr;
    }
    if (out->vbuf_latin1_p != nullptr || out->vbuf_stripped_latin1_p != nullptr) {
        // The narrowed byte counts only when n is 1. U+20AC narrows to 0xAC, but its n is 0 and
        // the byte is not written.
        char byte = static_cast<char>(cp);
        int n = cp < 256 ? 1 : 0;
        if (out->vbuf_latin1_p != nullptr) {
            if (n > 0)
                vbuf_appendbyte(out->vbuf_latin1_p, static_cast<unsigned char>(byte));
            else
                out->vbuf_latin1_p = nullptr;
        }
        if (out->vbuf_stripped_latin1_p != nullptr)
            append_stripped(out->vbuf_stripped_latin1_p, &out->stripped_latin1_skip, &byte, n);
    }
    if ((out->vbuf_gsm_p != nullptr || out->vbuf_stripped_gsm7_p != nullptr) && out->vbuf_gsm_char != nullptr) {
        vbuf_t* one = out->vbuf_gsm_char;
        // Started afresh for each character, so that it holds the bytes of this one alone. Both
        // GSM candidates use the same result, with n being 2 for an escape pair such as the euro
        // sign.
        vbuf_init(one);
        int n = vbuf_append_gsm7(one, cp);
        if (out->vbuf_gsm_p != nullptr) {
            if (n > 0)
                vbuf_append2(out->vbuf_gsm_p, one->ptr, n);
            else
                out->vbuf_gsm_p = nullptr;
        }
        if (out->vbuf_stripped_gsm7_p != nullptr)
            append_stripped(out->vbuf_stripped_gsm7_p, &out->stripped_gsm7_skip, one->ptr, n);
    }
}

void recode_read(const void* text, int len, int charcode, recode_output_t* out)
{
    if (text == nullptr || len <= 0 || out == nullptr)
        return;
    read_text(text, len, charcode, [out](uint32_t cp) { recode_appender(out, cp); });
}

// Counts characters, not runs: two Chinese characters in a row count 2, although the stripped text
// has one blank for them. NULL or empty text and any other target give 0.
int recode_unfit(const void* text, int len, int charcode, int target)
{
    if (text == nullptr || len <= 0 || (target != CHARCODE_GSM7 && target != CHARCODE_LATIN1))
        return 0;
    char storage[16];
    vbuf_t one;
    vbuf_initbuf(&one, storage, sizeof storage);
    int unfit = 0;
    read_text(text, len, charcode, [&](uint32_t cp) {
        if (target == CHARCODE_LATIN1) {
            unfit += cp >= 256 ? 1 : 0;
            return;
        }
        vbuf_init(&one);
        unfit += vbuf_append_gsm7(&one, cp) > 0 ? 0 : 1;
    });
    vbuf_freeptr(&one);
    return unfit;
}

// The list has to match the cases of read_text; a charcode missing there would be accepted here
// and then give no characters.
int recode_can_read(int charcode)
{
    switch (charcode) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_GSM7:
    case CHARCODE_8BIT:
    case CHARCODE_LATIN1:
    case CHARCODE_UCS2:
    case CHARCODE_UTF8: return 1;
    default: return 0;
    }
}

int recode(const void* text, int len, int charcode, vbuf_t* buffer, int allowed)
{
    if (buffer == nullptr)
        return 0;
    // Must come before the candidates are sized, where the length is converted to unsigned and -1
    // would become 4294967295.
    if (len < 0)
        len = 0;
    Candidates candidates(allowed, len);
    recode_output_t* out = candidates.out();
    // When no character is read, the candidates stay alive and empty, so the choice below falls on
    // the first allowed encoding and its charcode is returned with nothing appended.
    recode_read(text, len, charcode, out);
    struct Choice {
        vbuf_t* b;
        int charcode;
    } choice{nullptr, 0};
    // Forms that hold the whole text come before the stripped ones, which lose characters.
    // Stripped candidates are never dropped, so stripped ISO-8859-1 is reached only when GSM is
    // not allowed.
    if (out->vbuf_gsm_p != nullptr)
        choice = {out->vbuf_gsm_p, CHARCODE_GSM7};
    else if (out->vbuf_latin1_p != nullptr)
        choice = {out->vbuf_latin1_p, CHARCODE_LATIN1};
    else if (out->vbuf_utf8_p != nullptr) {
        // Three Chinese characters take 6 bytes in UTF-16 and 9 in UTF-8, so UTF-16 wins; six
        // Cyrillic letters take 12 in both, and the tie goes to UTF-8.
        if (out->vbuf_utf16_p != nullptr && out->vbuf_utf16_p->len < out->vbuf_utf8_p->len)
            choice = {out->vbuf_utf16_p, CHARCODE_UCS2};
        else
            choice = {out->vbuf_utf8_p, CHARCODE_UTF8};
    } else if (out->vbuf_utf8_json_p != nullptr)
        choice = {out->vbuf_utf8_json_p, CHARCODE_UTF8};
    else if (out->vbuf_utf16_p != nullptr)
        choice = {out->vbuf_utf16_p, CHARCODE_UCS2};
    else if (out->vbuf_stripped_gsm7_p != nullptr)
        choice = {out->vbuf_stripped_gsm7_p, CHARCODE_GSM7};
    else if (out->vbuf_stripped_latin1_p != nullptr)
        choice = {out->vbuf_stripped_latin1_p, CHARCODE_LATIN1};
    // The chosen buffer belongs to candidates, so its bytes are copied out before the destructor
    // runs on return.
    if (choice.b != nullptr)
        vbuf_appendbuf(buffer, choice.b);
    return choice.charcode;
}

// The order of the tests matters, as each one relies on the cases settled above it.
int recode_keep_it(int charcode, int allowed, int direction)
{
    if (charcode == CHARCODE_8BIT && (allowed & RECODE_BINARY))
        return 1;
    // From here on no text passes unchanged under these bits, 8-bit text with RECODE_JSON alone
    // included; JSON output needs its escapes written.
    if (allowed & (RECODE_BINARY | RECODE_JSON))
        return 0;
    if (charcode == CHARCODE_8BIT)
        return 1;
    // An exact comparison: with a single allowed encoding that the text already has, there is
    // nothing to choose, whatever the direction.
    if ((charcode == CHARCODE_LATIN1 && allowed == RECODE_LATIN1) || (charcode == CHARCODE_GSM7 && allowed == RECODE_GSM))
        return 1;
    // Outgoing text with a choice of encodings goes through recode again. GSM text under
    // RECODE_GSM with RECODE_UTF8 is kept for RECODE_IN but not for RECODE_OUT.
    if (direction != RECODE_IN)
        return 0;
    switch (charcode) {
    case CHARCODE_GSM7: return (allowed & RECODE_GSM) ? 1 : 0;
    case CHARCODE_LATIN1: return (allowed & RECODE_LATIN1) ? 1 : 0;
    case CHARCODE_UCS2: return (allowed & RECODE_UTF16) ? 1 : 0;
    case CHARCODE_UTF8: return (allowed & RECODE_UTF8) ? 1 : 0;
    // A negative charcode is kept, while 0 (unknown) is not.
    default: return charcode < 0 ? 1 : 0;
    }
}
