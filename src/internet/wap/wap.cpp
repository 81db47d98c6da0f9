/*
 * Encodes WSP values and builds push PDUs by appending bytes to the caller's buffer. The small
 * encoders are combined by two builders: wsp_buildheader_push writes the head with its length in
 * front, and wap_builddata_push writes the WBXML document that goes behind it. wap_composepush
 * calls them in that order, after choosing content type, version and public identifier from the
 * push type. The content comes in a wapdata_t, which the builders only read.
 */
#include "internet/wap/wap.h"

#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mem.h"

namespace {

/* Tokens of the SI and SL documents (code page 0). */
constexpr int kSiTagWithContent = 0x45;            /* "si" */
// Two bits of a tag byte are flags: 0x80 says attributes follow, 0x40 that content follows. Tag
// 0x06 with both is 0xC6, and the SL tag 0x05 with attributes alone is 0x85.
constexpr int kIndicationWithAttrsContent = 0xC6;  /* "indication" */
constexpr int kSiCreated = 0x0A;
constexpr int kSiExpires = 0x10;
constexpr int kSiId = 0x11;
constexpr int kSlTagWithAttrs = 0x85;              /* "sl" */

/* The content-type parameter every push carries, whatever its document's
 * own charset: charset = UTF-8. */
constexpr unsigned char kCharsetUtf8Param[] = {0x81, 0xEA};

/* Unknown content type of a push of another type. */
constexpr int kContentTypeAny = 0x7F;

/* Versions of the WBXML document by push type. */
constexpr int kWbxmlVersion12 = 0x02;
constexpr int kWbxmlVersion14 = 0x04;
constexpr int kWbxmlVersion11 = 0x01;

/* The most bytes a 32-bit uintvar takes. */
constexpr int kMaxUintvarBytes = 5;

std::string_view text_of(const char* text, int length)
{
    if (text == nullptr)
        return {};
    return length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(length));
}

/* A text string with quote before a first byte of 0x80 or more. */
void encode_string(vbuf_t* out, const char* text, int length, int quote)
{
    std::string_view s = text_of(text, length);
    if (!s.empty() && static_cast<unsigned char>(s[0]) >= 0x80)
        vbuf_appendbyte(out, quote);
    vbuf_append2(out, s.data(), static_cast<int>(s.size()));
    vbuf_appendbyte(out, 0);
}

/* Known href prefixes, longest of each scheme first, with the offset of
 * their token from the plain href token. */
struct HrefPrefix {
    const char* prefix;
    int offset;
};
constexpr HrefPrefix kHrefPrefixes[] = {
    {"https://www.", 4},
    {"https://", 3},
    {"http://www.", 2},
    {"http://", 1},
};

}  // namespace

void wap_encode_short_integer(vbuf_t* out, int value) { vbuf_appendbyte(out, (value | 0x80) & 0xFF); }

void wap_encode_short_length(vbuf_t* out, int value) { vbuf_appendbyte(out, value & 0x7F); }

int wap_encode_multibyte(uint64_t value, unsigned char* bytes)
{
    int n = 1;
    // Stopping at 8 keeps the shift below 64 bits. 0 still gives one byte, and 0x1234 gives n = 2
    // and the bytes 12 34.
    while (n < 8 && (value >> (8 * n)) != 0)
        n++;
    for (int i = 0; i < n; i++)
        bytes[i] = static_cast<unsigned char>(value >> (8 * (n - 1 - i)));
    return n;
}

void wap_encode_long_integer(vbuf_t* out, uint64_t value)
{
    unsigned char bytes[8];
    int n = wap_encode_multibyte(value, bytes);
    vbuf_appendbyte(out, n);
    vbuf_append2(out, bytes, n);
}

void wap_encode_uintvar_integer(vbuf_t* out, unsigned int value)
{
    unsigned char groups[kMaxUintvarBytes];
    int n = 0;
    // The groups come out lowest first and are written in reverse. 200 splits into 0x48 and 1, so
    // the bytes are 81 48; the do loop gives 0 its one byte. Five groups hold 35 bits, enough for
    // an unsigned int of 32.
    do {
        groups[n++] = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    for (int i = n - 1; i >= 0; i--)
        vbuf_appendbyte(out, i > 0 ? groups[i] | 0x80 : groups[i]);
}

// length must not be negative, since a value below 31 goes out as a single byte. 45 becomes 1F 2D.
void wap_encode_value_length(vbuf_t* out, int length)
{
    if (length <= 30) {
        vbuf_appendbyte(out, length);
        return;
    }
    vbuf_appendbyte(out, 0x1F);
    wap_encode_uintvar_integer(out, static_cast<unsigned int>(length));
}

void wap_encode_text_string(vbuf_t* out, const char* text, int length) { encode_string(out, text, length, 0x7F); }

void wap_encode_quoted_string(vbuf_t* out, const char* text, int length) { encode_string(out, text, length, 0x22); }

void wap_encode_parameter_value_empty(vbuf_t* out) { vbuf_appendbyte(out, 0); }

void wap_encode_parameter_value_text_value(vbuf_t* out, const char* text, int length)
{
    wap_encode_quoted_string(out, text, length);
}

void wap_encode_parameter_value_integer_value(vbuf_t* out, uint64_t value)
{
    // A short integer has seven bits, so 127 is written as FF and 128 already takes the long form
    // 01 80.
    if (value < 128)
        wap_encode_short_integer(out, static_cast<int>(value));
    else
        wap_encode_long_integer(out, value);
}

unsigned int wap_decode_varint(const unsigned char** position)
{
    const unsigned char* p = *position;
    unsigned int value = 0;
    // Ends after five bytes even if the fifth has bit 7 set, so *position moves by 1 to 5 bytes.
    for (int i = 0; i < kMaxUintvarBytes; i++) {
        unsigned char byte = *p++;
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0)
            break;
    }
    *position = p;
    return value;
}

void wap_append_inlinestr(vbuf_t* out, const char* text)
{
    vbuf_appendbyte(out, WBXML_STR_I);
    // NULL is written as an empty string: the token and the NUL are there in either case.
    if (text != nullptr)
        vbuf_append(out, text);
    vbuf_appendbyte(out, 0);
}

const char* wap_addattrib(vbuf_t* out, const char* text, const char* prefix, int base, int offset)
{
    size_t n = std::strlen(prefix);
    if (std::strncmp(text, prefix, n) != 0)
        return text;
    vbuf_appendbyte(out, base + offset);
    return text + n;
}

void wap_appendhref(vbuf_t* out, const char* href, int base)
{
    if (href == nullptr)
        return;
    /* Only the first prefix that matches is taken: a second token would
     * make the attribute malformed ("https://http://x"). */
    const char* rest = href;
    for (const HrefPrefix& p : kHrefPrefixes) {
        rest = wap_addattrib(out, href, p.prefix, base, p.offset);
        if (rest != href)
            break;
    }
    if (rest == href)
        vbuf_appendbyte(out, base);
    wap_append_inlinestr(out, rest);
}

void wap_addopaque2(vbuf_t* out, const char* text, int length)
{
    if (text == nullptr)
        return;
    std::string bytes;
    int high = -1;
    for (char c : text_of(text, length)) {
        // Separators such as '-', 'T' and ':' are skipped, so "1999-06-25T15:23:15Z" yields the
        // seven bytes 19 99 06 25 15 23 15.
        if (c < '0' || c > '9')
            continue;
        if (high < 0) {
            high = c - '0';
            continue;
        }
        bytes.push_back(static_cast<char>(high << 4 | (c - '0')));
        high = -1;
    }
    // A date at midnight, "20240601000000", shrinks to 20 24 06 01. Text without digits ends as an
    // OPAQUE of length 0.
    while (!bytes.empty() && bytes.back() == 0)
        bytes.pop_back();
    vbuf_appendbyte(out, WBXML_OPAQUE);
    wap_encode_uintvar_integer(out, static_cast<unsigned int>(bytes.size()));
    vbuf_append2(out, bytes.data(), static_cast<int>(bytes.size()));
}

void wap_addopaque(vbuf_t* out, const char* text) { wap_addopaque2(out, text, -1); }

wapdata_t* wapdata_create(void)
{
    auto* data = static_cast<wapdata_t*>(zek_calloc(1, sizeof(wapdata_t)));
    // -1 marks "no action", because 0 would be written out as a token. The text pointers rely on
    // the zeroed memory to start as NULL.
    data->action = -1;
    data->charset = WAP_CHARSET_LATIN1;
    vbuf_init(&data->href);
    return data;
}

wapdata_t* wapdata_create2(int charcode)
{
    wapdata_t* data = wapdata_create();
    if (charcode == 32)
        data->charset = WAP_CHARSET_UTF8;
    return data;
}

void wapdata_free(wapdata_t* data)
{
    if (data == nullptr)
        return;
    // These texts belong to the record and are released with zek_free, so they have to come from
    // the allocator that matches it.
    for (char* text : {data->si_desc, data->si_created, data->si_expires, data->si_id})
        zek_free(text);
    vbuf_freeptr(&data->href);
    zek_free(data);
}

void wsp_buildheader_push(vbuf_t* out, int id, int contenttype, const char* contenttype_text, int nparams,
                          const unsigned char* params, int nheaders, const unsigned char* headers)
{
    xlog(LOG_DEBUG, "%s: id %d, contentType %d/%s, %d content params, %d headers\n", __func__, id, contenttype,
         contenttype_text != nullptr ? contenttype_text : "", nparams, nheaders);
    vbuf_appendbyte(out, id & 0xFF);
    vbuf_appendbyte(out, WSP_PDU_PUSH);
    // Content type, parameters and headers are gathered in a buffer of their own because their
    // total length goes in front of them.
    vbuf_t head;
    vbuf_init3(&head, 64, 0);
    int media = contenttype_text != nullptr ? static_cast<int>(std::strlen(contenttype_text)) + 1 : 1;
    // Only a type with parameters gets a value length. Code 0x2E with the parameter bytes 81 EA
    // gives the head 03 AE 81 EA, and the length written before it is 4.
    if (nparams > 0)
        wap_encode_value_length(&head, media + nparams);
    if (contenttype_text != nullptr)
        vbuf_append2(&head, contenttype_text, media);
    else
        vbuf_appendbyte(&head, (contenttype | 0x80) & 0xFF);
    if (nparams > 0)
        vbuf_append2(&head, params, nparams);
    if (nheaders > 0)
        vbuf_append2(&head, headers, nheaders);
    wap_encode_uintvar_integer(out, static_cast<unsigned int>(vbuf_length(&head)));
    vbuf_appendbuf(out, &head);
    vbuf_freeptr(&head);
}

void wap_builddata_push(vbuf_t* out, int version, int publicid, const wapdata_t* data)
{
    const char* href = vbuf_nonempty_string(&data->href);
    xlog(LOG_DEBUG, "%s: at %d, wapversion %d publicid %d charset %d href %s\n", __func__, vbuf_length(out),
         version, publicid, data->charset, href != nullptr ? href : "");
    vbuf_appendbyte(out, version & 0xFF);
    vbuf_appendbyte(out, publicid & 0xFF);
    wap_encode_uintvar_integer(out, static_cast<unsigned int>(data->charset));
    // The string table has length 0, since the texts go inline in the body.
    vbuf_appendbyte(out, 0);
    if (publicid == WAP_PUSHTYPE_SI) {
        vbuf_appendbyte(out, kSiTagWithContent);
        vbuf_appendbyte(out, kIndicationWithAttrsContent);
        // The href attribute is written even when there is no address, then with an empty inline
        // string.
        wap_appendhref(out, href != nullptr ? href : "", WAP_SI_HREF);
        if (data->si_id != nullptr) {
            vbuf_appendbyte(out, kSiId);
            wap_append_inlinestr(out, data->si_id);
        }
        if (data->action != -1)
            vbuf_appendbyte(out, data->action & 0xFF);
        if (data->si_created != nullptr) {
            vbuf_appendbyte(out, kSiCreated);
            wap_addopaque(out, data->si_created);
        }
        if (data->si_expires != nullptr) {
            vbuf_appendbyte(out, kSiExpires);
            wap_addopaque(out, data->si_expires);
        }
        // This END closes the attribute list, the one after the text closes "indication", and the
        // last one in the function closes "si". For SL that last END closes the attribute list of
        // "sl", which has no content.
        vbuf_appendbyte(out, WBXML_END);
        if (data->si_desc != nullptr)
            wap_append_inlinestr(out, data->si_desc);
        vbuf_appendbyte(out, WBXML_END);
    } else if (publicid == WAP_PUSHTYPE_SL) {
        vbuf_appendbyte(out, kSlTagWithAttrs);
        if (data->action != -1)
            vbuf_appendbyte(out, data->action & 0xFF);
        wap_appendhref(out, href != nullptr ? href : "", WAP_SL_HREF);
    }
    vbuf_appendbyte(out, WBXML_END);
}

void wap_composepush(vbuf_t* out, const wapdata_t* data)
{
    int contenttype = kContentTypeAny;
    int version = kWbxmlVersion11;
    int publicid = data->pushtype;
    switch (data->pushtype) {
    case WAP_PUSHTYPE_SI:
        contenttype = WSP_CONTENTTYPE_SIC;
        version = kWbxmlVersion12;
        break;
    case WAP_PUSHTYPE_SL:
        contenttype = WSP_CONTENTTYPE_SLC;
        version = kWbxmlVersion12;
        break;
    case WAP_PUSHTYPE_MMS_SI:
        contenttype = WSP_CONTENTTYPE_MMS;
        version = kWbxmlVersion14;
        // 0x9999 is a push type of this module only; the document itself has to carry the SI
        // identifier, which also makes wap_builddata_push write an SI body.
        publicid = WAP_PUSHTYPE_SI;
        break;
    // Other push types go out with content type byte 0x7F | 0x80 = 0xFF and with the push type
    // itself as public identifier.
    default:
        break;
    }
    wsp_buildheader_push(out, data->id, contenttype, nullptr, sizeof kCharsetUtf8Param, kCharsetUtf8Param, 0,
                         nullptr);
    wap_builddata_push(out, version, publicid, data);
}
