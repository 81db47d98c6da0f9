#include "base/encode.h"

#include <array>
#include <cstring>

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

/* Base64 characters per mail line; a multiple of 4, so lines end on
 * whole groups. */
constexpr int kBase64Line = 72;
/* Quoted-printable characters after which a soft line break follows; with
 * an escape of three and the "=" the line stays within RFC 2045's 76. */
constexpr int kQpLine = 72;

constexpr std::array<signed char, 128> make_base64_inverse()
{
    std::array<signed char, 128> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; i++)
        t[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
    return t;
}
constexpr auto kBase64Inverse = make_base64_inverse();

constexpr std::array<signed char, 256> make_hex_inverse()
{
    std::array<signed char, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 10; i++)
        t['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; i++) {
        t['A' + i] = static_cast<signed char>(10 + i);
        t['a' + i] = static_cast<signed char>(10 + i);
    }
    return t;
}
constexpr auto kHexInverse = make_hex_inverse();

/* Collects output bytes and appends them in pieces, so an encoder does
 * not grow the buffer one byte at a time. */
class Writer {
public:
    explicit Writer(vbuf_t* out) : out_(out) {}
    ~Writer() { flush(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    void put(char c)
    {
        if (n_ == sizeof piece_)
            flush();
        piece_[n_++] = c;
    }
    void put(const char* s)
    {
        while (*s)
            put(*s++);
    }
    void flush()
    {
        if (n_ > 0)
            vbuf_append2(out_, piece_, static_cast<int>(n_));
        n_ = 0;
    }

private:
    vbuf_t* out_;
    char piece_[512];
    size_t n_ = 0;
};

bool qp_escaped(unsigned char c, bool line_start)
{
    if (c == '\t')
        return false;
    return c < 0x20 || c == '=' || c > 0x7E || (c == '.' && line_start);
}

} // namespace

int hex_digit(int c) { return kHexInverse[static_cast<unsigned char>(c)]; }

int char64(int c)
{
    if (c < 0 || c >= 128)
        return -1;
    return kBase64Inverse[static_cast<size_t>(c)];
}

int xsto64(const void* bytes, int len, vbuf_t* out)
{
    if (!out)
        return 0;
    if (!bytes || len <= 0)
        return vbuf_length(out);
    auto* p = static_cast<const unsigned char*>(bytes);
    Writer w(out);
    int on_line = 0;
    for (int i = 0; i < len; i += 3) {
        int left = len - i;
        uint32_t group = uint32_t(p[i]) << 16;
        if (left > 1)
            group |= uint32_t(p[i + 1]) << 8;
        if (left > 2)
            group |= p[i + 2];
        w.put(kBase64[group >> 18]);
        w.put(kBase64[(group >> 12) & 63]);
        w.put(left > 1 ? kBase64[(group >> 6) & 63] : '=');
        w.put(left > 2 ? kBase64[group & 63] : '=');
        on_line += 4;
        if (on_line == kBase64Line) {
            w.put("\r\n");
            on_line = 0;
        }
    }
    w.flush();
    return vbuf_length(out);
}

int xsfrom64(const char* text, vbuf_t* out)
{
    if (!out)
        return 0;
    if (!text)
        return vbuf_length(out);
    Writer w(out);
    uint32_t group = 0;
    int sextets = 0;
    for (const char* s = text; *s && *s != '='; s++) {
        int v = char64(static_cast<unsigned char>(*s));
        if (v < 0)
            continue;
        group = group << 6 | uint32_t(v);
        if (++sextets == 4) {
            w.put(static_cast<char>(group >> 16));
            w.put(static_cast<char>(group >> 8));
            w.put(static_cast<char>(group));
            group = 0;
            sextets = 0;
        }
    }
    /* Two characters complete one byte, three complete two. */
    if (sextets == 2) {
        w.put(static_cast<char>(group >> 4));
    } else if (sextets == 3) {
        w.put(static_cast<char>(group >> 10));
        w.put(static_cast<char>(group >> 2));
    }
    w.flush();
    return vbuf_length(out);
}

int hex_encode2(char* out, const void* bytes, int len)
{
    if (!out)
        return 0;
    out[0] = '\0';
    if (!bytes || len <= 0)
        return 0;
    auto* p = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < len; i++) {
        out[2 * i] = kHex[p[i] >> 4];
        out[2 * i + 1] = kHex[p[i] & 15];
    }
    out[2 * len] = '\0';
    return 2 * len;
}

int hex_encode3(char* out, const void* bytes, int len)
{
    if (!out)
        return 0;
    out[0] = '\0';
    if (!bytes || len <= 0)
        return 0;
    auto* p = static_cast<const unsigned char*>(bytes);
    char* o = out;
    for (int i = 0; i < len; i++) {
        if (i > 0)
            *o++ = ' ';
        *o++ = kHex[p[i] >> 4];
        *o++ = kHex[p[i] & 15];
    }
    *o = '\0';
    return static_cast<int>(o - out);
}

int hex_decode_one(const char* two)
{
    if (!two || !two[0])
        return 0;
    int hi = hex_digit(two[0]);
    int lo = hex_digit(two[1]);
    if (hi < 0 || lo < 0)
        return 0;
    return hi << 4 | lo;
}

int hex_decode2(const char* text, void* out, int len)
{
    if (!out || len < 0 || len % 2 != 0)
        return 0;
    auto* o = static_cast<unsigned char*>(out);
    int n = 0;
    /* A text that ends before len digits ends the result there. */
    if (text)
        for (; n < len / 2 && text[2 * n] && text[2 * n + 1]; n++)
            o[n] = static_cast<unsigned char>(hex_decode_one(text + 2 * n));
    o[n] = '\0';
    return n;
}

int hex_decode(const char* text, void* out)
{
    int len = text ? static_cast<int>(std::strlen(text)) : 0;
    return hex_decode2(text, out, len);
}

int valid_hexmessage(const char* text)
{
    if (!text)
        return 1;
    size_t n = 0;
    for (; text[n]; n++)
        if (hex_digit(text[n]) < 0)
            return 0;
    return n % 2 == 0;
}

void xitox(unsigned int value, char* array, int digits, int fill)
{
    if (!array)
        return;
    int width = digits > 0 ? digits : digits < 0 ? -digits : static_cast<int>(std::strlen(array));
    unsigned int v = value & 0xFFFF;
    int pos = width - 1;
    do {
        if (pos < 0)
            break;
        array[pos--] = kHex[v & 15];
        v >>= 4;
    } while (v);
    while (pos >= 0)
        array[pos--] = static_cast<char>(fill);
    if (digits > 0)
        array[width] = '\0';
}

int xtoqp(const void* bytes, int len, vbuf_t* out)
{
    if (!out)
        return 0;
    if (!bytes || len <= 0)
        return vbuf_length(out);
    auto* p = static_cast<const unsigned char*>(bytes);
    Writer w(out);
    int count = 0;
    unsigned char prev = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = p[i];
        /* A line feed, or a carriage return and line feed, is one line
         * break: written as a pair, never split by a soft break. */
        if (c == '\n' || (c == '\r' && i + 1 < len && p[i + 1] == '\n')) {
            if (c == '\r')
                i++;
            /* Keeps white space at the end of the line from being
             * stripped on the way. */
            if (count > 0 && (prev == ' ' || prev == '\t'))
                w.put("=\r\n");
            w.put("\r\n");
            count = 0;
            prev = '\n';
            continue;
        }
        /* "From " at the start of a line would be taken for a mailbox
         * separator on the way. */
        if (c == 'F' && count == 0 && len - i >= 5 && std::memcmp(p + i + 1, "rom ", 4) == 0) {
            w.put("=46rom ");
            count += 7;
            i += 4;
            c = ' ';
        } else if (qp_escaped(c, count == 0)) {
            w.put('=');
            w.put(kHex[c >> 4]);
            w.put(kHex[c & 15]);
            count += 3;
        } else {
            w.put(static_cast<char>(c));
            count++;
        }
        if (count > kQpLine) {
            w.put("=\r\n");
            count = 0;
        }
        prev = c;
    }
    /* The text does not end with a line break: a final soft break keeps
     * the decoder from adding one. */
    if (count > 0)
        w.put('=');
    w.flush();
    return vbuf_length(out);
}

int xfromqp(const char* text, vbuf_t* out, int inheader)
{
    if (!out)
        return 0;
    if (!text)
        return vbuf_length(out);
    Writer w(out);
    const char* s = text;
    while (*s) {
        if (*s != '=') {
            w.put(inheader && *s == '_' ? ' ' : *s);
            s++;
            continue;
        }
        /* Soft line breaks vanish. */
        if (s[1] == '\r') {
            s += s[2] == '\n' ? 3 : 2;
            continue;
        }
        if (s[1] == '\n') {
            s += 2;
            continue;
        }
        /* An escape cut short by the end of the text ends the decoding. */
        if (!s[1] || !s[2])
            break;
        w.put(static_cast<char>(hex_decode_one(s + 1)));
        s += 3;
    }
    w.flush();
    return vbuf_length(out);
}
