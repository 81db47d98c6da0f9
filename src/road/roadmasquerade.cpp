/*
 * Turns digit strings into longer digit strings under a 5-character key, and back again.
 * masquerade cuts the input into groups of up to 9 digits, rotates and XORs each as a 32-bit
 * number and writes it as 10 digits; demasquerade undoes the steps in reverse order. qe_domasq and
 * qe_dounmasq leave the connector's first prefixlength characters readable and transform the rest,
 * and qe_masq and qe_unmasq do the same to a vbuf_t in place, which keeps its content if the
 * transform fails.
 */
#include "road/roadmasquerade.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "connector/connectorlog.h"

namespace {

// Nine digits reach 999999999, which fits 32 bits; ten would not always fit.
constexpr int kGroupDigits = 9;  /* input digits per group */
constexpr int kMaskedDigits = 10; /* masked digits per group */
// Ten digits can express more than 32 bits hold, so demasquerade checks against this limit before
// narrowing.
constexpr uint64_t kMaxMasked = UINT32_MAX;

struct MasqKey {
    unsigned rotation; /* S: 0 to 31 */
    uint32_t xorvalue; /* K */
};

/* The key's parts; false for a key that is not exactly 5 characters. */
bool read_key(const char* key, MasqKey* out)
{
    // The bounded length looks at one character more than a valid key has, enough to notice one
    // that is too long.
    if (key == nullptr || strnlen(key, MASQ_KEY_LENGTH + 1) != MASQ_KEY_LENGTH)
        return false;
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended into the other
    // key bytes.
    auto byte = [key](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(key[i])); };
    // The low five bits of the first character give the rotation: 'a' is 0x61, so it rotates by 1.
    // The other four form the XOR value, lowest byte first.
    out->rotation = byte(0) & 0x1F;
    out->xorvalue = byte(1) | (byte(2) << 8) | (byte(3) << 16) | (byte(4) << 24);
    return true;
}

// A rotation of 0 needs its own case, since shifting a 32-bit value by 32 is undefined.
uint32_t rotl(uint32_t v, unsigned s) { return s == 0 ? v : (v << s) | (v >> (32 - s)); }
uint32_t rotr(uint32_t v, unsigned s) { return s == 0 ? v : (v >> s) | (v << (32 - s)); }

bool all_digits(const char* text, int len)
{
    return std::all_of(text, text + len, [](char c) { return c >= '0' && c <= '9'; });
}

uint64_t read_number(const char* digits, int len)
{
    uint64_t v = 0;
    for (int i = 0; i < len; i++)
        v = v * 10 + static_cast<uint64_t>(digits[i] - '0');
    return v;
}

/* Writes v as exactly width decimal digits with leading zeros. */
void write_number(char* out, uint64_t v, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

uint64_t power_of_ten(int n)
{
    uint64_t p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

using transform_t = int (*)(const char* key, const char* in, int len, char* out, int* outsize);

/* Keeps the connector's prefix and transforms the rest; logs the change,
 * or the failure at WARNING. */
int transform_address(const char* func, connector_t* c, const char* verb, transform_t transform, const char* address, int len,
                      char* out, int* outsize)
{
    if (c == nullptr || address == nullptr || out == nullptr || outsize == nullptr || len < 0)
        return -2;
    // A negative prefix length counts as 0, and one beyond the address is cut to its length.
    // Nothing is then left to transform, which both transforms refuse with -2.
    int prefix = std::clamp(c->prefixlength, 0, len);
    int result = -3;
    // Without room beyond the prefix the result stays -3 and the transform is not called.
    if (*outsize > prefix) {
        std::memcpy(out, address, static_cast<size_t>(prefix));
        // rest goes in as the space left after the prefix and comes back as the length written
        // there.
        int rest = *outsize - prefix;
        result = transform(c->masqkey, address + prefix, len - prefix, out + prefix, &rest);
        if (result == 0) {
            *outsize = prefix + rest;
            xlog_cb(connector_logcheck, c, c->rotate_params, LOG_DEBUG, "%s: %s %s %.*s -> %.*s\n", func,
                    c->name, verb, len, address, *outsize, out);
            return 0;
        }
    }
    xlog_cb(connector_logcheck, c, c->rotate_params, LOG_WARNING, "%s: %s Masquerade error %d for address %.*s\n",
            func, c->name, result, len, address);
    return result;
}

/* Replaces address with its transform when the connector masks and the
 * address goes beyond the prefix; room is the output space the transform
 * needs for the part after the prefix. */
void transform_in_place(connector_t* c, vbuf_t* address, bool mask)
{
    if (c == nullptr || c->masqkey == nullptr || address == nullptr)
        return;
    int len = vbuf_length(address);
    int prefix = std::max(c->prefixlength, 0);
    // An address no longer than the prefix stays as it is, without the warning transform_address
    // would log.
    if (len <= prefix)
        return;
    int rest = len - prefix;
    // With prefix 2 and length 12, ten digits make two groups: 2 + 20 + 2 = 24. The extra 2 are
    // the count digit and the terminator.
    int room = mask ? prefix + kMaskedDigits * ((rest + kGroupDigits - 1) / kGroupDigits) + 2
                    : prefix + kGroupDigits * ((rest + kMaskedDigits - 1) / kMaskedDigits) + 20;
    vbuf_t result;
    vbuf_init0(&result);
    char* out = vbuf_ensuredptr(&result, static_cast<uint32_t>(room));
    int size = room;
    int rc = mask ? qe_domasq(c, vbuf_tostring(address), len, out, &size)
                  : qe_dounmasq(c, vbuf_tostring(address), len, out, &size);
    // The address is touched only after success; the buffer for the result is released either way.
    if (rc == 0) {
        vbuf_init(address);
        vbuf_append2(address, out, size);
    }
    vbuf_freeptr(&result);
}

}  // namespace

int masquerade(const char* key, const char* digits, int len, char* out, int* outsize)
{
    MasqKey k;
    if (!read_key(key, &k))
        return -1;
    if (digits == nullptr || len <= 0 || !all_digits(digits, len))
        return -2;
    // Rounded up: 12 digits make 2 groups and need 2 * 10 + 1 = 21 characters, plus one for the
    // terminator.
    int groups = (len + kGroupDigits - 1) / kGroupDigits;
    int needed = groups * kMaskedDigits + 1;
    if (out == nullptr || outsize == nullptr || *outsize < needed + 1)
        return -3;
    char* w = out;
    for (int at = 0; at < len; at += kGroupDigits) {
        int n = std::min(kGroupDigits, len - at);
        // The last group is preceded by its digit count, 1 to 9. That is how demasquerade restores
        // leading zeros and a short last group.
        if (at + n == len)
            *w++ = static_cast<char>('0' + n);
        uint32_t v = static_cast<uint32_t>(read_number(digits + at, n));
        write_number(w, rotl(v, k.rotation) ^ k.xorvalue, kMaskedDigits);
        w += kMaskedDigits;
    }
    *w = '\0';
    *outsize = needed;
    return 0;
}

int demasquerade(const char* key, const char* masked, int len, char* out, int* outsize)
{
    MasqKey k;
    if (!read_key(key, &k))
        return -1;
    // A valid length is a multiple of 10 plus the one count digit, such as 11 or 21.
    if (masked == nullptr || len < kMaskedDigits + 1 || (len - 1) % kMaskedDigits != 0 || out == nullptr ||
        outsize == nullptr)
        return -2;
    int groups = (len - 1) / kMaskedDigits;
    int written = 0;
    const char* r = masked;
    for (int g = 0; g < groups; g++) {
        int n = kGroupDigits;
        if (g == groups - 1) {
            if (*r < '1' || *r > '9')
                return -2;
            n = *r++ - '0';
        }
        if (!all_digits(r, kMaskedDigits))
            return -2;
        uint64_t m = read_number(r, kMaskedDigits);
        r += kMaskedDigits;
        if (m > kMaxMasked)
            return -2;
        uint32_t v = rotr(static_cast<uint32_t>(m) ^ k.xorvalue, k.rotation);
        // The restored number must fit the group's digit count: 1000 is refused for a group of 3.
        // The second test keeps room for the terminator. Earlier groups may already be in out when
        // this fails, so out is valid only when 0 is returned.
        if (v >= power_of_ten(n) || written + n + 1 > *outsize)
            return -2;
        write_number(out + written, v, n);
        written += n;
    }
    out[written] = '\0';
    *outsize = written;
    return 0;
}

int qe_domasq(connector_t* connector, const char* address, int len, char* out, int* outsize)
{
    return transform_address(__func__, connector, "Masqed", masquerade, address, len, out, outsize);
}

int qe_dounmasq(connector_t* connector, const char* address, int len, char* out, int* outsize)
{
    return transform_address(__func__, connector, "Unmasqed", demasquerade, address, len, out, outsize);
}

void qe_masq(connector_t* connector, vbuf_t* address) { transform_in_place(connector, address, true); }

void qe_unmasq(connector_t* connector, vbuf_t* address) { transform_in_place(connector, address, false); }
