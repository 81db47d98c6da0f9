#include "base/charset.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iconv.h>
#include <strings.h>

#include "base/log.h"

namespace {

using Table128 = std::array<int32_t, 128>;
using Table256 = std::array<int32_t, 256>;

constexpr int32_t kNone = -1;
constexpr uint32_t kEuro = 0x20AC;
constexpr uint32_t kReplacementChar = 0xFFFD;
constexpr unsigned char kGsmEuro = 0x65;
constexpr unsigned char kLatin1Euro = 0xA4; /* the currency sign's slot */

/* GSM 03.38 default alphabet. */
constexpr Table128 kGsmToUnicode = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC,  // 0x00
    0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5,  // 0x08
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,  // 0x10
    0x03A3, 0x0398, 0x039E, GSM_ESCAPE_MARK, 0x00C6, 0x00E6, 0x00DF, 0x00C9,  // 0x18
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027,  // 0x20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 0x28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 0x30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 0x38
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 0x40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 0x48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 0x50
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,  // 0x58
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 0x60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 0x68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 0x70
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,  // 0x78
};

/* The extension table: GSM code after an escape, and the character. */
struct Extension {
    unsigned char gsm;
    uint32_t unicode;
};
constexpr Extension kExtensions[] = {
    {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'}, {0x3C, '['},
    {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {kGsmEuro, kEuro},
};

constexpr Table128 make_gsm_extension()
{
    Table128 t{};
    for (auto& e : t)
        e = kNone;
    for (const auto& x : kExtensions)
        t[x.gsm] = static_cast<int32_t>(x.unicode);
    t[GSM_ESCAPE] = ' '; /* a second escape reads as a blank */
    return t;
}

constexpr Table256 make_latin1_to_gsm()
{
    Table256 t{};
    for (auto& e : t)
        e = kNone;
    for (int g = 0; g < 128; g++) {
        int32_t u = kGsmToUnicode[static_cast<size_t>(g)];
        if (u >= 0 && u < 256)
            t[static_cast<size_t>(u)] = g;
    }
    for (const auto& x : kExtensions)
        if (x.unicode < 256)
            t[x.unicode] = GSM_ESCAPE;
    t[0xA0] = ' '; /* no-break space */
    return t;
}

constexpr Table256 make_latin1_to_gsm2()
{
    Table256 t{};
    for (auto& e : t)
        e = kNone;
    for (const auto& x : kExtensions)
        if (x.unicode < 256)
            t[x.unicode] = x.gsm;
    return t;
}

constexpr Table256 make_sevenbit_to_gsm(const Table256& latin1)
{
    Table256 t{};
    for (size_t i = 0; i < 256; i++)
        t[i] = i < 0x80 ? latin1[i] : kNone;
    t['|'] = kNone;
    return t;
}

constexpr Table128 kGsmExtension = make_gsm_extension();
constexpr Table256 kLatin1ToGsm = make_latin1_to_gsm();
constexpr Table256 kLatin1ToGsm2 = make_latin1_to_gsm2();
constexpr Table256 kSevenbitToGsm = make_sevenbit_to_gsm(kLatin1ToGsm);

static_assert(kLatin1ToGsm['@'] == 0x00 && kLatin1ToGsm['$'] == 0x02 && kLatin1ToGsm['_'] == 0x11);
static_assert(kLatin1ToGsm[0xE0] == 0x7F && kLatin1ToGsm['`'] == kNone && kLatin1ToGsm[0xE7] == kNone);
static_assert(kLatin1ToGsm['['] == GSM_ESCAPE && kLatin1ToGsm2['['] == 0x3C);

/* GSM codes of the code points above U+00FF that the default alphabet and
 * its extension hold: the Greek capitals and the euro sign. 0: none. */
int wide_to_gsm(uint32_t cp)
{
    switch (cp) {
    case 0x0393: return 0x13; /* Gamma */
    case 0x0394: return 0x10; /* Delta */
    case 0x0398: return 0x19; /* Theta */
    case 0x039B: return 0x14; /* Lambda */
    case 0x039E: return 0x1A; /* Xi */
    case 0x03A0: return 0x16; /* Pi */
    case 0x03A3: return 0x18; /* Sigma */
    case 0x03A6: return 0x12; /* Phi */
    case 0x03A8: return 0x17; /* Psi */
    case 0x03A9: return 0x15; /* Omega */
    default: return 0;
    }
}

void put_byte(vbuf_t* out, int byte) { vbuf_appendbyte(out, byte & 0xFF); }

void put_ucs2_unit(vbuf_t* out, uint32_t unit)
{
    unsigned char two[2] = {static_cast<unsigned char>(unit >> 8), static_cast<unsigned char>(unit)};
    vbuf_append2(out, two, 2);
}

/* The GSM 7-bit codes of one code point into two (an escape and its
 * code for an extension character); their number, 0 when GSM has no
 * form. */
int gsm_codes(uint32_t cp, unsigned char two[2])
{
    if (cp < 256) {
        int32_t first = kLatin1ToGsm[cp];
        if (first == kNone)
            return 0;
        two[0] = static_cast<unsigned char>(first);
        if (kLatin1ToGsm2[cp] == kNone)
            return 1;
        two[1] = static_cast<unsigned char>(kLatin1ToGsm2[cp]);
        return 2;
    }
    if (cp == kEuro) {
        two[0] = GSM_ESCAPE;
        two[1] = kGsmEuro;
        return 2;
    }
    int g = wide_to_gsm(cp);
    if (g == 0)
        return 0;
    two[0] = static_cast<unsigned char>(g);
    return 1;
}

/* Writes one code point in GSM 7-bit form; false when GSM has no form. */
bool put_gsm(vbuf_t* out, uint32_t cp)
{
    unsigned char two[2];
    int n = gsm_codes(cp, two);
    vbuf_append2(out, two, n);
    return n > 0;
}

enum class Utf8Step { Char, End, Malformed };

/* One step of UTF-8 decoding. A continuation byte out of range is left
 * unread, so that a lead byte there starts the next character. */
Utf8Step utf8_step(conv_t* c, int32_t* cp)
{
    if (c->pos >= c->len)
        return Utf8Step::End;
    const unsigned char* in = c->in;
    while (c->len - c->pos >= 4 && in[c->pos] == 0xEF && in[c->pos + 1] == 0xBB && in[c->pos + 2] == 0xBF)
        c->pos += 3;
    unsigned char lead = in[c->pos++];
    if (lead < 0x80) {
        *cp = lead;
        return Utf8Step::Char;
    }
    if (lead < 0xC0)
        return Utf8Step::Malformed;
    int more;
    unsigned char mask;
    if (lead < 0xE0) {
        more = 1;
        mask = 0x1F;
    } else if (lead < 0xF0) {
        more = 2;
        mask = 0x0F;
    } else if (lead < 0xF8) {
        more = 3;
        mask = 0x07;
    } else if (lead < 0xFC) {
        more = 4;
        mask = 0x03;
    } else if (lead < 0xFE) {
        more = 5;
        mask = 0x01;
    } else {
        more = 6;
        mask = 0x00;
    }
    uint64_t value = lead & mask;
    for (int i = 0; i < more; i++) {
        if (c->pos >= c->len)
            return Utf8Step::Malformed;
        unsigned char next = in[c->pos];
        if ((next & 0xC0) != 0x80)
            return Utf8Step::Malformed;
        c->pos++;
        value = (value << 6) | (next & 0x3F);
    }
    *cp = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    return Utf8Step::Char;
}

/* Calls put(cp) for every character of UTF-8 input and bad(void) once per
 * malformed sequence, after which decoding resumes at the next lead
 * byte. */
template <typename Put, typename Bad>
void utf8_walk(const void* bytes, int len, Put put, Bad bad)
{
    if (!bytes || len <= 0)
        return;
    conv_t c;
    conv_init(&c, bytes, len);
    for (;;) {
        int32_t cp = 0;
        Utf8Step step = utf8_step(&c, &cp);
        if (step == Utf8Step::End)
            return;
        if (step == Utf8Step::Char) {
            put(static_cast<uint32_t>(cp));
            continue;
        }
        bad();
        while (c.pos < c.len && (c.in[c.pos] & 0xC0) == 0x80)
            c.pos++;
    }
}

template <typename Put>
void ucs2_walk(const void* bytes, int len, Put put)
{
    if (!bytes || len <= 0)
        return;
    conv_t c;
    conv_init(&c, bytes, len);
    for (int32_t cp; (cp = get_ucs2(&c)) >= 0;)
        put(static_cast<uint32_t>(cp));
}

/* Latin-1 or 7-bit text to GSM through the given first table. */
void bytes_to_gsm(const void* bytes, int len, vbuf_t* out, int replacement, const Table256& first)
{
    if (!bytes || len <= 0 || !out)
        return;
    auto* p = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < len; i++) {
        unsigned char b = p[i];
        if (b == '\r')
            continue;
        if (first[b] == kNone) {
            put_byte(out, replacement);
            continue;
        }
        put_byte(out, first[b]);
        if (kLatin1ToGsm2[b] != kNone)
            put_byte(out, kLatin1ToGsm2[b]);
    }
}

/* Calls put(cp) for every character of GSM 7-bit text: bytes from 0x80
 * are skipped, an escape selects the extension table for the next byte,
 * and a byte without extension character reads in the default alphabet. */
template <typename Put>
void gsm_walk(const void* bytes, int len, Put put)
{
    if (!bytes || len <= 0)
        return;
    auto* p = static_cast<const unsigned char*>(bytes);
    bool escaped = false;
    for (int i = 0; i < len; i++) {
        unsigned char b = p[i];
        if (b >= 0x80)
            continue;
        if (escaped) {
            escaped = false;
            if (kGsmExtension[b] != kNone) {
                put(static_cast<uint32_t>(kGsmExtension[b]));
                continue;
            }
        }
        int32_t u = kGsmToUnicode[b];
        if (u == GSM_ESCAPE_MARK)
            escaped = true;
        else if (u >= 0)
            put(static_cast<uint32_t>(u));
    }
}

/* The CIMD2 text alphabet of a message centre's user data parameter:
 * each GSM code is written as the IA5 character of the same value,
 * except the codes whose IA5 character is a control or another character:
 * those are written as "_" and two characters (the escape to the
 * extension table as "_XX"), and the dollar sign as "$". */
struct Cimd2Pair {
    unsigned char gsm;
    char first;
    char second;
};
constexpr Cimd2Pair kCimd2Pairs[] = {
    {0x00, 'O', 'a'},  {0x01, 'L', '-'},  {0x03, 'Y', '-'},  {0x04, 'e', '`'}, {0x05, 'e', '\''},
    {0x06, 'u', '`'},  {0x07, 'i', '`'},  {0x08, 'o', '`'},  {0x09, 'C', ','}, {0x0B, 'O', '/'},
    {0x0C, 'o', '/'},  {0x0E, 'A', '*'},  {0x0F, 'a', '*'},  {0x10, 'g', 'd'}, {0x11, '-', '-'},
    {0x12, 'g', 'f'},  {0x13, 'g', 'g'},  {0x14, 'g', 'l'},  {0x15, 'g', 'o'}, {0x16, 'g', 'p'},
    {0x17, 'g', 'i'},  {0x18, 'g', 's'},  {0x19, 'g', 't'},  {0x1A, 'g', 'x'}, {0x1B, 'X', 'X'},
    {0x1C, 'A', 'E'},  {0x1D, 'a', 'e'},  {0x1E, 's', 's'},  {0x1F, 'E', '\''}, {0x22, 'q', 'q'},
    {0x24, 'o', 'x'},  {0x40, '!', '!'},  {0x5B, 'A', '"'},  {0x5C, 'O', '"'}, {0x5D, 'N', '~'},
    {0x5E, 'U', '"'},  {0x5F, 's', 'o'},  {0x60, '?', '?'},  {0x7B, 'a', '"'}, {0x7C, 'o', '"'},
    {0x7D, 'n', '~'},  {0x7E, 'u', '"'},  {0x7F, 'a', '`'},
};
constexpr char kCimd2Lead = '_';

/* The IA5 octet of each GSM code written as one character; 0 for the
 * codes written as a pair. */
constexpr std::array<unsigned char, 128> make_gsm_to_cimd2_single()
{
    std::array<unsigned char, 128> t{};
    for (size_t g = 0x20; g < 0x80; g++)
        t[g] = static_cast<unsigned char>(g);
    t[0x02] = '$';
    t[0x0A] = '\n';
    t[0x0D] = '\r';
    for (const auto& p : kCimd2Pairs)
        t[p.gsm] = 0;
    return t;
}

/* The GSM code of each octet read as one character of CIMD2 text:
 * printable IA5 as the GSM code of the same value, except "@", "$", "]"
 * and "}" (commercial at, dollar, A and a with ring), and a "_" that
 * begins no pair as the low line; LF and CR as themselves. kNone for
 * controls and octets from 0x7F up. */
constexpr Table256 make_cimd2_to_gsm()
{
    Table256 t{};
    for (auto& e : t)
        e = kNone;
    for (int b = 0x20; b < 0x7F; b++)
        t[static_cast<size_t>(b)] = b;
    t['@'] = 0x00;
    t['$'] = 0x02;
    t[']'] = 0x0E;
    t['}'] = 0x0F;
    t['_'] = 0x11;
    t['\n'] = 0x0A;
    t['\r'] = 0x0D;
    return t;
}

constexpr std::array<unsigned char, 128> kGsmToCimd2Single = make_gsm_to_cimd2_single();
constexpr Table256 kCimd2ToGsm = make_cimd2_to_gsm();

constexpr bool every_gsm_code_has_a_cimd2_form()
{
    for (size_t g = 0; g < 128; g++) {
        int forms = kGsmToCimd2Single[g] != 0 ? 1 : 0;
        for (const auto& p : kCimd2Pairs)
            forms += p.gsm == g ? 1 : 0;
        if (forms != 1)
            return false;
    }
    return true;
}
static_assert(every_gsm_code_has_a_cimd2_form());
static_assert(kCimd2ToGsm['@'] == 0x00 && kCimd2ToGsm['['] == 0x5B && kCimd2ToGsm['\t'] == kNone);

/* The GSM code of the pair a, b; -1 when they are none. */
int cimd2_pair(unsigned char a, unsigned char b)
{
    for (const auto& p : kCimd2Pairs)
        if (static_cast<unsigned char>(p.first) == a && static_cast<unsigned char>(p.second) == b)
            return p.gsm;
    return -1;
}

/* Writes GSM codes in CIMD2 text, counting the characters it replaces. */
struct Cimd2Writer {
    vbuf_t* out;
    bool blank_linebreaks;
    int replaced = 0;

    void replace(int with)
    {
        put_byte(out, with);
        replaced++;
    }
    void code(unsigned char g)
    {
        if (g >= 0x80)
            return replace('?');
        if ((g == 0x0A || g == 0x0D) && blank_linebreaks)
            return replace(' ');
        if (kGsmToCimd2Single[g] != 0)
            return put_byte(out, kGsmToCimd2Single[g]);
        for (const auto& p : kCimd2Pairs) {
            if (p.gsm == g) {
                const char three[3] = {kCimd2Lead, p.first, p.second};
                vbuf_append2(out, three, 3);
                return;
            }
        }
    }
    /* A character of text in another charcode: its GSM form, else its own
     * octet when Latin-1 has it (CIMD2 text carries those as they are),
     * else a blank for a TAB and "?" for the rest. */
    void character(uint32_t cp)
    {
        if (cp == '\n' || cp == '\r')
            return code(static_cast<unsigned char>(cp));
        unsigned char two[2];
        int n = gsm_codes(cp, two);
        for (int i = 0; i < n; i++)
            code(two[i]);
        if (n > 0)
            return;
        if (cp >= 0xA0 && cp <= 0xFF)
            return put_byte(out, static_cast<int>(cp));
        replace(cp == '\t' ? ' ' : '?');
    }
};

/* Walks CIMD2 text: gsm(code) for each pair and each character that
 * stands for a GSM code, latin1(octet) for each octet from 0xA0 up, and
 * bad() for each control octet. */
template <typename Gsm, typename Latin1, typename Bad>
void cimd2_walk(const unsigned char* p, int len, Gsm gsm, Latin1 latin1, Bad bad)
{
    for (int i = 0; i < len; i++) {
        unsigned char b = p[i];
        if (b == kCimd2Lead && i + 2 < len) {
            int g = cimd2_pair(p[i + 1], p[i + 2]);
            if (g >= 0) {
                gsm(static_cast<unsigned char>(g));
                i += 2;
                continue;
            }
        }
        if (kCimd2ToGsm[b] != kNone)
            gsm(static_cast<unsigned char>(kCimd2ToGsm[b]));
        else if (b >= 0xA0)
            latin1(b);
        else
            bad();
    }
}

/* Intermediate buffer of the two-step conversions. */
struct ScratchBuf {
    char storage[4096];
    vbuf_t b;
    ScratchBuf() { vbuf_initbuf(&b, storage, sizeof(storage)); }
    ~ScratchBuf() { vbuf_freeptr(&b); }
    ScratchBuf(const ScratchBuf&) = delete;
    ScratchBuf& operator=(const ScratchBuf&) = delete;
};

void log_unconvertible(int from, int to) { xlog(LOG_DEBUG, "%s: Can't convert from charset %d to %d\n", "xstrcharset2", from, to); }

void to_latin1(const void* bytes, int len, int from, int to, vbuf_t* out)
{
    switch (from) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_LATIN1:
    case CHARCODE_8BIT: vbuf_append2(out, bytes, len); return;
    case CHARCODE_GSM7: conv_gsm_to_iso88591(bytes, len, out, ' '); return;
    case CHARCODE_UCS2: conv_ucs2_to_latin1(bytes, len, out); return;
    case CHARCODE_UTF8: {
        ScratchBuf tmp;
        conv_utf8_to_ucs2(bytes, len, &tmp.b);
        conv_ucs2_to_latin1(tmp.b.ptr, static_cast<int>(tmp.b.len), out);
        return;
    }
    default: log_unconvertible(from, to); return;
    }
}

void to_gsm(const void* bytes, int len, int from, vbuf_t* out)
{
    switch (from) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_GSM7:
    case CHARCODE_8BIT: vbuf_append2(out, bytes, len); return;
    case CHARCODE_LATIN1: conv_iso88591_to_gsm(bytes, len, out, ' '); return;
    case CHARCODE_UCS2: {
        ScratchBuf tmp;
        conv_ucs2_to_utf8(bytes, len, &tmp.b);
        conv_utf8_to_gsm(tmp.b.ptr, static_cast<int>(tmp.b.len), out, ' ');
        return;
    }
    case CHARCODE_UTF8: conv_utf8_to_gsm(bytes, len, out, ' '); return;
    default: return;
    }
}

void to_ucs2(const void* bytes, int len, int from, vbuf_t* out)
{
    switch (from) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_LATIN1: conv_latin1_to_ucs2(bytes, len, out); return;
    case CHARCODE_GSM7: conv_gsm_to_ucs2(bytes, len, out); return;
    case CHARCODE_8BIT:
    case CHARCODE_UCS2: vbuf_append2(out, bytes, len); return;
    case CHARCODE_UTF8: conv_utf8_to_ucs2(bytes, len, out); return;
    default: return;
    }
}

void to_utf8(const void* bytes, int len, int from, int to, vbuf_t* out)
{
    ScratchBuf tmp;
    switch (from) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_LATIN1:
        conv_latin1_to_ucs2(bytes, len, &tmp.b);
        conv_ucs2_to_utf8(tmp.b.ptr, static_cast<int>(tmp.b.len), out);
        return;
    case CHARCODE_GSM7:
        conv_gsm_to_ucs2(bytes, len, &tmp.b);
        conv_ucs2_to_utf8(tmp.b.ptr, static_cast<int>(tmp.b.len), out);
        return;
    case CHARCODE_8BIT:
    case CHARCODE_UTF8: vbuf_append2(out, bytes, len); return;
    case CHARCODE_UCS2: conv_ucs2_to_utf8(bytes, len, out); return;
    default: log_unconvertible(from, to); return;
    }
}

/* Whether the code point may pass into the wanted one-byte charcode. */
bool shrinkable(uint32_t cp, int wanted)
{
    if (wanted == CHARCODE_GSM7)
        return cp < 256 ? kLatin1ToGsm[cp] != kNone : (cp == kEuro || wide_to_gsm(cp) != 0);
    if (wanted == CHARCODE_LATIN1)
        return cp < 256 || cp == kEuro;
    return cp < 256;
}

}  // namespace

/* The exported tables are copies of the constant tables above, spelled out
 * element by element because a C array cannot be initialised from a
 * std::array. */
#define ZEK_X4(t, i) t[(i)], t[(i) + 1], t[(i) + 2], t[(i) + 3]
#define ZEK_X16(t, i) ZEK_X4(t, i), ZEK_X4(t, (i) + 4), ZEK_X4(t, (i) + 8), ZEK_X4(t, (i) + 12)
#define ZEK_X64(t, i) ZEK_X16(t, i), ZEK_X16(t, (i) + 16), ZEK_X16(t, (i) + 32), ZEK_X16(t, (i) + 48)
#define ZEK_X128(t) ZEK_X64(t, 0), ZEK_X64(t, 64)
#define ZEK_X256(t) ZEK_X64(t, 0), ZEK_X64(t, 64), ZEK_X64(t, 128), ZEK_X64(t, 192)

const int32_t gsm_to_unicode[128] = {ZEK_X128(kGsmToUnicode)};
const int32_t gsm_to_iso88591_2[128] = {ZEK_X128(kGsmExtension)};
const int32_t iso88591_to_gsm[256] = {ZEK_X256(kLatin1ToGsm)};
const int32_t iso88591_to_gsm2[256] = {ZEK_X256(kLatin1ToGsm2)};
const int32_t sevenbit_to_gsm[256] = {ZEK_X256(kSevenbitToGsm)};

#undef ZEK_X256
#undef ZEK_X128
#undef ZEK_X64
#undef ZEK_X16
#undef ZEK_X4

const char* charset_name(int code)
{
    switch (code) {
    case CHARCODE_UNKNOWN: return "UNKNOWN";
    case CHARCODE_GSM7: return "GSM-7";
    case CHARCODE_8BIT: return "8BIT";
    case CHARCODE_LATIN1: return "ISO-8859-1";
    case CHARCODE_UCS2: return "UCS2";
    case CHARCODE_NUMERIC: return "NUMERIC";
    case CHARCODE_UTF8: return "UTF8";
    default: return "Unknown";
    }
}

int charcode_parse(const char* text)
{
    if (!text || !*text)
        return 0;
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(text, &end, 0);
    if (end != text && *end == '\0') {
        if (errno == ERANGE || number < INT_MIN || number > INT_MAX)
            return -1;
        return static_cast<int>(number);
    }
    struct Name {
        const char* name;
        int code;
    };
    static constexpr Name names[] = {
        {"UCS2", CHARCODE_UCS2},     {"UCS-2", CHARCODE_UCS2},        {"IA5", CHARCODE_GSM7},
        {"GSM7", CHARCODE_GSM7},     {"GSM-7", CHARCODE_GSM7},        {"8BIT", CHARCODE_8BIT},
        {"LATIN1", CHARCODE_LATIN1}, {"LATIN-1", CHARCODE_LATIN1},    {"ISO-8859-1", CHARCODE_LATIN1},
        {"UTF8", CHARCODE_UTF8},     {"UTF-8", CHARCODE_UTF8},
    };
    for (const auto& n : names)
        if (strcasecmp(text, n.name) == 0)
            return n.code;
    return -1;
}

void conv_init(conv_t* cursor, const void* bytes, int len)
{
    if (!cursor)
        return;
    cursor->swap = 2;
    cursor->in = static_cast<const unsigned char*>(bytes);
    cursor->pos = 0;
    cursor->len = bytes && len > 0 ? len : 0;
}

int32_t get_ucs2(conv_t* c)
{
    if (!c)
        return -1;
    int32_t high = -1, low = -1;
    while (c->len - c->pos >= 2) {
        const unsigned char* p = c->in + c->pos;
        c->pos += 2;
        uint32_t unit = c->swap == 1 ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (unit <= 0xDBFF)
                high = static_cast<int32_t>(unit - 0xD800);
            else
                low = static_cast<int32_t>(unit - 0xDC00);
            if (high >= 0 && low >= 0)
                return 0x10000 + ((high << 10) | low);
            continue;
        }
        high = low = -1;
        if (unit == 0xFEFF) {
            if (c->swap == 2)
                c->swap = 0;
            continue;
        }
        if (unit == 0xFFFE) {
            c->swap = c->swap == 1 ? 0 : 1;
            continue;
        }
        if (c->swap == 2)
            c->swap = 0;
        return static_cast<int32_t>(unit);
    }
    return -1;
}

int32_t get_utf8(conv_t* cursor)
{
    if (!cursor)
        return -1;
    int32_t cp = -1;
    return utf8_step(cursor, &cp) == Utf8Step::Char ? cp : -1;
}

void ucs2_foreach(const void* bytes, int len, void (*func)(void* object, int32_t cp), void* object)
{
    if (!func)
        return;
    ucs2_walk(bytes, len, [&](uint32_t cp) { func(object, static_cast<int32_t>(cp)); });
}

void conv_iso88591_to_gsm(const void* bytes, int len, vbuf_t* out, int replacement)
{
    bytes_to_gsm(bytes, len, out, replacement, kLatin1ToGsm);
}

void conv_7bit_to_gsm(const void* bytes, int len, vbuf_t* out, int replacement)
{
    bytes_to_gsm(bytes, len, out, replacement, kSevenbitToGsm);
}

void conv_gsm_to_iso88591(const void* bytes, int len, vbuf_t* out, int replacement)
{
    if (!out)
        return;
    gsm_walk(bytes, len, [&](uint32_t cp) { put_byte(out, cp < 256 ? static_cast<int>(cp) : replacement); });
}

void conv_gsm_to_ucs2(const void* bytes, int len, vbuf_t* out)
{
    if (!out)
        return;
    gsm_walk(bytes, len, [&](uint32_t cp) { put_ucs2_unit(out, cp); });
}

void conv_latin1_to_ucs2(const void* bytes, int len, vbuf_t* out)
{
    if (!bytes || len <= 0 || !out)
        return;
    auto* p = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < len; i++)
        put_ucs2_unit(out, p[i]);
}

void conv_ucs2_to_latin1(const void* bytes, int len, vbuf_t* out)
{
    if (!out)
        return;
    bool wrote = false, in_run = false;
    ucs2_walk(bytes, len, [&](uint32_t cp) {
        if (cp < 256) {
            put_byte(out, static_cast<int>(cp));
            wrote = true;
            in_run = false;
            return;
        }
        if (wrote && !in_run)
            put_byte(out, ' ');
        in_run = true;
    });
}

void conv_ucs2_to_utf8(const void* bytes, int len, vbuf_t* out)
{
    if (!out)
        return;
    ucs2_walk(bytes, len, [&](uint32_t cp) { vbuf_append_utf8(out, cp); });
}

void conv_utf8_to_ucs2(const void* bytes, int len, vbuf_t* out)
{
    if (!out)
        return;
    utf8_walk(
        bytes, len,
        [&](uint32_t cp) {
            if (cp == 0xFEFF)
                return;
            vbuf_append_utf16(out, cp <= 0x10FFFF ? cp : kReplacementChar);
        },
        [&] { put_ucs2_unit(out, kReplacementChar); });
}

void conv_utf8_to_latin1(const void* bytes, int len, vbuf_t* out, int replacement)
{
    if (!out)
        return;
    utf8_walk(
        bytes, len, [&](uint32_t cp) { put_byte(out, cp < 256 ? static_cast<int>(cp) : replacement); },
        [&] { put_byte(out, replacement); });
}

void conv_utf8_to_gsm(const void* bytes, int len, vbuf_t* out, int replacement)
{
    if (!out)
        return;
    utf8_walk(
        bytes, len,
        [&](uint32_t cp) {
            if (!put_gsm(out, cp))
                put_byte(out, replacement);
        },
        [&] { put_byte(out, replacement); });
}

void xstrcharset2(const void* bytes, int len, int from, int to, vbuf_t* out)
{
    if (!bytes || len <= 0 || !out)
        return;
    if (from == to) {
        vbuf_append2(out, bytes, len);
        return;
    }
    switch (to) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_LATIN1: to_latin1(bytes, len, from, to, out); return;
    case CHARCODE_GSM7: to_gsm(bytes, len, from, out); return;
    case CHARCODE_UCS2: to_ucs2(bytes, len, from, out); return;
    case CHARCODE_UTF8: to_utf8(bytes, len, from, to, out); return;
    default: vbuf_append2(out, bytes, len); return;
    }
}

vbuf_t* xstrcharset(const void* bytes, int len, int from, int to)
{
    vbuf_t* out = vbuf_create(len > 0 ? len : 0, 0);
    xstrcharset2(bytes, len, from, to, out);
    return out;
}

int xstrshrink(const void* ucs2, int len, char** result, int* resultlen, int wanted, int* resultcode)
{
    if (result)
        *result = nullptr;
    if (!ucs2 || len < 0 || len % 2 != 0 || !result)
        return -1;
    conv_t c;
    conv_init(&c, ucs2, len);
    for (int32_t cp; (cp = get_ucs2(&c)) >= 0;) {
        if (!shrinkable(static_cast<uint32_t>(cp), wanted)) {
            xlog(LOG_DEBUG2, "%s: IA5 doesn't contain the character at %d: %d\n", __func__, c.pos, cp);
            return -1;
        }
    }
    vbuf_t out;
    vbuf_init3(&out, len / 2 + 1, 0);
    ucs2_walk(ucs2, len, [&](uint32_t cp) {
        if (wanted == CHARCODE_GSM7)
            put_gsm(&out, cp);
        else if (wanted == CHARCODE_LATIN1 && cp == kEuro)
            put_byte(&out, kLatin1Euro);
        else
            put_byte(&out, static_cast<int>(cp));
    });
    if (resultlen)
        *resultlen = static_cast<int>(out.len);
    if (resultcode)
        *resultcode = wanted;
    *result = vbuf_steal(&out);
    vbuf_freeptr(&out);
    return 0;
}

int vbuf_append_ucs2_cdata2(vbuf_t* b, const void* ucs2, int len)
{
    if (!b)
        return 0;
    ucs2_walk(ucs2, len, [&](uint32_t cp) { vbuf_append_cdata_char(b, cp); });
    return vbuf_length(b);
}

int vbuf_append_json_from_ucs2(vbuf_t* b, const void* ucs2, int len)
{
    if (!b)
        return 0;
    ucs2_walk(ucs2, len, [&](uint32_t cp) { vbuf_append_json_from_ucs2_char(b, cp); });
    return vbuf_length(b);
}

int vbuf_append_gsm7(vbuf_t* b, uint32_t cp)
{
    if (!b)
        return 0;
    put_gsm(b, cp);
    return vbuf_length(b);
}

int conv_named_to_utf8(const char* charset, const void* bytes, int len, vbuf_t* out)
{
    if (!charset || !out)
        return -1;
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    auto* in = const_cast<char*>(static_cast<const char*>(bytes));
    size_t inleft = bytes && len > 0 ? static_cast<size_t>(len) : 0;
    char chunk[1024];
    /* The last round flushes the shift state of stateful sets such as
     * ISO-2022-JP. */
    for (bool flushing = false;;) {
        char* o = chunk;
        size_t oleft = sizeof chunk;
        size_t r = flushing ? iconv(cd, nullptr, nullptr, &o, &oleft) : iconv(cd, &in, &inleft, &o, &oleft);
        int err = r == static_cast<size_t>(-1) ? errno : 0;
        vbuf_append2(out, chunk, static_cast<int>(o - chunk));
        if (err == E2BIG)
            continue;
        if (!flushing && inleft > 0 && (err == EILSEQ || err == EINVAL)) {
            /* One bad or cut-off byte costs one replacement character. */
            vbuf_append_utf8(out, kReplacementChar);
            in++;
            inleft--;
            continue;
        }
        if (flushing)
            break;
        flushing = true;
    }
    iconv_close(cd);
    return 0;
}

int utf8_isvalid(const void* bytes, int len)
{
    bool ok = true;
    utf8_walk(bytes, len, [](uint32_t) {}, [&] { ok = false; });
    return ok ? 1 : 0;
}

int utf8_fitslatin1(const void* bytes, int len)
{
    bool fits = true;
    utf8_walk(
        bytes, len, [&](uint32_t cp) { fits = fits && cp < 256; }, [&] { fits = false; });
    return fits ? 1 : 0;
}

int conv_text_to_cimd2(const void* bytes, int len, int charcode, int flags, vbuf_t* out)
{
    if (!bytes || len <= 0 || !out)
        return 0;
    Cimd2Writer w{out, (flags & CIMD2TEXT_BLANK_LINEBREAKS) != 0};
    auto* p = static_cast<const unsigned char*>(bytes);
    switch (charcode) {
    case CHARCODE_GSM7:
        for (int i = 0; i < len; i++)
            w.code(p[i]);
        break;
    case CHARCODE_UCS2: ucs2_walk(bytes, len, [&](uint32_t cp) { w.character(cp); }); break;
    case CHARCODE_UTF8:
        utf8_walk(bytes, len, [&](uint32_t cp) { w.character(cp); }, [&] { w.replace('?'); });
        break;
    default:
        for (int i = 0; i < len; i++)
            w.character(p[i]);
        break;
    }
    return w.replaced;
}

int conv_cimd2_to_text(const void* bytes, int len, vbuf_t* out, int* charcode)
{
    if (charcode)
        *charcode = CHARCODE_GSM7;
    if (!bytes || len <= 0 || !out)
        return 0;
    auto* p = static_cast<const unsigned char*>(bytes);
    int bad = 0;
    bool gsm_holds_all = true;
    cimd2_walk(
        p, len, [](unsigned char) {},
        [&](unsigned char b) {
            unsigned char two[2];
            gsm_holds_all = gsm_holds_all && gsm_codes(b, two) > 0;
        },
        [&] { bad++; });
    if (gsm_holds_all) {
        cimd2_walk(
            p, len, [&](unsigned char g) { put_byte(out, g); }, [&](unsigned char b) { put_gsm(out, b); },
            [&] { put_byte(out, '?'); });
        return bad;
    }
    if (charcode)
        *charcode = CHARCODE_UTF8;
    bool escaped = false;
    cimd2_walk(
        p, len,
        [&](unsigned char g) {
            int32_t u = escaped && kGsmExtension[g] != kNone ? kGsmExtension[g] : kGsmToUnicode[g];
            escaped = u == GSM_ESCAPE_MARK;
            if (!escaped)
                vbuf_append_utf8(out, static_cast<uint32_t>(u));
        },
        [&](unsigned char b) {
            escaped = false;
            vbuf_append_utf8(out, b);
        },
        [&] {
            escaped = false;
            vbuf_append_utf8(out, '?');
        });
    return bad;
}
