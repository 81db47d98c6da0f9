/*
 * Writes a tree of mimepart_t as a MIME document. mime_encodepart writes what all parts have in
 * common, then passes a multipart to encode_multipart, which calls mime_encodepart again for each
 * child, and any other part to encode_leaf. They share one mimeinfo_t, whose level selects the
 * delimiter and whose headers pointer says where output goes, so the order in which these two
 * change matters. The boundary text must be set before the first call, for which mms_set_boundary
 * serves.
 */
#include "internet/mime/mimeencode.h"

#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/charset.h"
#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/ssl.h"
#include "connector/cclog.h"
#include "connector/connector.h"

namespace {

bool istarts(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }
bool iequals(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

/* A name, id or type inside a header line: line breaks and quotes would
 * end the line or the quoted text early. */
void append_clean(vbuf_t* out, const char* text)
{
    // The bytes are dropped, not replaced: a"b is written as ab.
    for (const char* p = text; *p; p++)
        if (*p != '\r' && *p != '\n' && *p != '"')
            vbuf_appendbyte(out, *p);
}

/* Drops trailing characters of set from what was appended after start. */
void trim_tail(vbuf_t* out, uint32_t start, const char* set)
{
    // The bound at start keeps the trimming inside the newly appended text, even when all of it
    // consists of such characters.
    while (out->len > start && std::strchr(set, out->ptr[out->len - 1]))
        out->len--;
    // The length was changed directly, so the terminator has to be put back by hand.
    out->ptr[out->len] = '\0';
}

void append_quoted_param(vbuf_t* out, const char* param, const char* value)
{
    // Without a value the whole parameter is left out; an empty value would still write a pair of
    // quotes.
    if (!value)
        return;
    vbuf_append(out, param);
    vbuf_append(out, "\"");
    append_clean(out, value);
    vbuf_append(out, "\"");
}

// Base text "abc" at depth 2 gives "abc.2", so a nested multipart has another delimiter than the
// one around it. The leading "--" is added by the callers.
std::string delimiter(const mimeinfo_t* info, int depth)
{
    return std::string(vbuf_tostring(info->boundary)) + "." + std::to_string(depth);
}

// NULL stands for a document without a connector; the tests below then answer false, which leads
// to the plain mail rules.
const connector_t* connector_of(const mimeinfo_t* info) { return info->cc ? info->cc->connector : nullptr; }

bool is_protocol(const mimeinfo_t* info, protocol_t protocol)
{
    const connector_t* c = connector_of(info);
    return c && c->protocol == protocol;
}

bool is_ppg(const mimeinfo_t* info)
{
    const connector_t* c = connector_of(info);
    return c && c->protocol == PROTOCOL_PAP && c->subprotocol == SUBPROTOCOL_PPG;
}

bool utf8_text(const mimeinfo_t* info)
{
    const connector_t* c = connector_of(info);
    return c && c->mms_charcode == CHARCODE_UTF8;
}

void encode_multipart(mimepart_t* part, mimeinfo_t* info)
{
    // A type of the part's own wins; without one, a start parameter makes it related, since it
    // names the root among related parts.
    const char* type = part->content_type ? part->content_type
                       : part->related_start ? "multipart/related"
                                             : "multipart/mixed";
    append_clean(info->headers, type);
    // Raised before the boundary is named, because the children build their delimiters from the
    // same level. At the top it goes from 0 to 1, so the parameter and the children's lines both
    // use "base.1".
    info->level++;
    vbuf_append(info->headers, "; boundary=\"");
    vbuf_append(info->headers, delimiter(info, info->level).c_str());
    vbuf_append(info->headers, "\"");
    append_quoted_param(info->headers, "; name=", part->name);
    append_quoted_param(info->headers, "; type=", part->related_type);
    append_quoted_param(info->headers, "; start=", part->related_start);
    // Just the line end is written, no empty line. Below the top, the empty line that ends this
    // header comes from the CRLF in front of the next delimiter.
    if (info->level == 1) {
        vbuf_append(info->headers, "\r\n");
    } else if (is_protocol(info, PROTOCOL_MM7)) {
        vbuf_append(info->headers, "\r\nContent-Transfer-Encoding: binary\r\n");
        if (part->id) {
            vbuf_append(info->headers, "Content-Id: <");
            append_clean(info->headers, part->id);
            vbuf_append(info->headers, ">\r\n");
        }
    } else {
        vbuf_append(info->headers, "\r\n");
    }
    // From here on everything goes to the body buffer, and the pointer is not set back. It must
    // follow the last header line of this part, or the top Content-Type field would be torn apart.
    info->headers = info->vbuf;
    for (int i = 0; i < pbuf_size(part->parts); i++)
        if (auto* child = static_cast<mimepart_t*>(pbuf_getat(part->parts, i)))
            mime_encodepart(child, info);
    // The CRLF before a delimiter belongs to the delimiter, so a child's content need not end in a
    // line break.
    vbuf_append(info->vbuf, "\r\n--");
    vbuf_append(info->vbuf, delimiter(info, info->level).c_str());
    vbuf_append(info->vbuf, "--\r\n");
    // Siblings that follow a nested multipart need the delimiter of the enclosing one again.
    info->level--;
}

/* The charcode of a text leaf's bytes when the MMS body labelled them
 * (ISO-8859-1, UTF-8 or UCS-2); 0 when it is not known. */
int text_charcode(const mimepart_t* part, const char* type)
{
    if (!istarts(type, "text/"))
        return 0;
    int code = part->charset;
    return code == CHARCODE_LATIN1 || code == CHARCODE_UTF8 || code == CHARCODE_UCS2 ? code : 0;
}

bool has_eight_bit(const char* bytes, int len)
{
    // The cast matters where char is signed: the byte 0xE9 would be -23 there and never reach
    // 0x80.
    for (int i = 0; i < len; i++)
        if (static_cast<unsigned char>(bytes[i]) >= 0x80)
            return true;
    return false;
}

/* convert: the text is sent as UTF-8 after conversion; eight_bit: the
 * bytes sent hold octets of 0x80 or more, which 7bit must not carry. */
mime_encoding_t choose_encoding(const mimeinfo_t* info, const char* type, bool convert, bool eight_bit)
{
    // Must stand before the other tests: such a connector has protocol PAP and would otherwise get
    // the mail encodings.
    if (is_ppg(info))
        return ENCODING_NONE;
    if (is_protocol(info, PROTOCOL_CMGPAP))
        return istarts(type, "image/") ? ENCODING_BINARY : ENCODING_NONE;
    if (istarts(type, "text/") || iequals(type, "application/smil")) {
        if (!is_protocol(info, PROTOCOL_MM7))
            return ENCODING_QP;
        // Under MM7, ASCII text sent as it is goes out as 7bit. Converted text is quoted-printable
        // even when the result is pure ASCII. Other text types and SMIL fall through to binary.
        if (iequals(type, "text/plain"))
            return convert || eight_bit ? ENCODING_QP : ENCODING_7BIT;
        return ENCODING_BINARY;
    }
    return iequals(type, "application/xml") ? ENCODING_QP : ENCODING_BASE64;
}

void append_content_id(vbuf_t* out, const mimepart_t* part)
{
    if (!part->id)
        return;
    vbuf_append(out, "Content-Id: <");
    append_clean(out, part->id);
    vbuf_append(out, ">\r\n");
}

// Writes the rest of the leaf's header, then its content, into the same buffer. Optional fields
// begin with the CRLF that ends the line before them, so the Content-Type line stays open until
// the transfer encoding is written.
void encode_leaf(mimepart_t* part, mimeinfo_t* info)
{
    vbuf_t* out = info->headers;
    const char* type = part->content_type ? part->content_type : "text/plain";
    bool mm7 = is_protocol(info, PROTOCOL_MM7);
    bool convert = false;
    append_clean(out, type);
    // With a type given, only MM7 converts: text/xml whatever the connector's character set,
    // text/plain if that set is UTF-8. A part without a type is converted for any connector set to
    // UTF-8.
    if (part->content_type) {
        convert = mm7 && (iequals(type, "text/xml") || (iequals(type, "text/plain") && utf8_text(info)));
    } else if (info->cc) {
        CCLOG(info->cc, LOG_DEBUG2, "Using charset %d for text/plain\n",
              info->cc->connector ? info->cc->connector->mms_charcode : 0);
        convert = utf8_text(info);
    }
    /* Text whose set the MMS body gave is converted from that set, and
     * UCS-2, which mail programs do not read as text, always. */
    int code = text_charcode(part, type);
    // Bytes of unknown set are read as ISO-8859-1 if they are converted; if not, they go out
    // without a charset parameter.
    int from = code != 0 ? code : CHARCODE_LATIN1;
    convert = convert || code == CHARCODE_UCS2;
    if (convert || code == CHARCODE_UTF8)
        vbuf_append(out, "; charset=UTF-8");
    else if (code == CHARCODE_LATIN1)
        vbuf_append(out, "; charset=ISO-8859-1");
    append_quoted_param(out, "; name=", part->name);
    append_quoted_param(out, "; type=", part->related_type);
    append_quoted_param(out, "; start=", part->related_start);
    if (mm7 && iequals(type, "text/plain")) {
        vbuf_append(out, "\r\nContent-Location: ");
        if (const char* location = part->name ? part->name : part->id)
            append_clean(out, location);
    }

    if (!is_ppg(info)) {
        // SMIL counts as an attachment too, since only application/xml is exempt. The filename is
        // written in the inline case alone.
        if (istarts(type, "application/") && !iequals(type, "application/xml")) {
            vbuf_append(out, "\r\nContent-Disposition: attachment");
        } else if (is_protocol(info, PROTOCOL_CMGPAP)) {
            vbuf_append(out, "\r\nContent-Disposition: inline");
            append_quoted_param(out, "; filename=", part->name);
        }
    }
    // The new id is the name or else the part's address, which no other living part shares. It
    // stays in the tree, where mimemail_freepart frees it, and must be set before
    // append_content_id runs.
    if (mm7 && !part->id) {
        char unique[32];
        snprintf(unique, sizeof unique, "%p", static_cast<void*>(part));
        part->id = xstrdup(part->name ? part->name : unique);
    }

    vbuf_t* converted = nullptr;
    const char* bytes = part->body ? vbuf_tostring(part->body) : "";
    int len = part->body ? vbuf_length(part->body) : 0;
    // Text already in UTF-8 needs the label only. Otherwise bytes and len switch to the converted
    // copy: "é" in ISO-8859-1 is one byte, 0xE9, and becomes the two bytes 0xC3 0xA9.
    if (convert && from != CHARCODE_UTF8) {
        converted = xstrcharset(bytes, len, from, CHARCODE_UTF8);
        bytes = vbuf_tostring(converted);
        len = vbuf_length(converted);
    }
    // The test for high octets must see the bytes that are sent, so it comes after the conversion.
    mime_encoding_t encoding = choose_encoding(info, type, convert, has_eight_bit(bytes, len));
    switch (encoding) {
    case ENCODING_QP:
    case ENCODING_BASE64:
    case ENCODING_7BIT: {
        vbuf_append(out, encoding == ENCODING_QP       ? "\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                         : encoding == ENCODING_BASE64 ? "\r\nContent-Transfer-Encoding: base64\r\n"
                                                       : "\r\nContent-Transfer-Encoding: 7bit\r\n");
        append_content_id(out, part);
        vbuf_append(out, "\r\n");
        // Taken after the empty line, so that trimming cannot eat into the header.
        uint32_t start = out->len;
        if (encoding == ENCODING_QP) {
            xtoqp(bytes, len, out);
            /* The encoder ends a text without line break with a soft
             * break, which would join the text to the delimiter line. */
            trim_tail(out, start, "=");
        } else if (encoding == ENCODING_BASE64) {
            xsto64(bytes, len, out);
            // The next delimiter brings its own CRLF, so the encoder's last line break is not
            // needed.
            trim_tail(out, start, "\r\n");
        } else {
            vbuf_append2(out, bytes, len);
        }
        break;
    }
    case ENCODING_BINARY:
    case ENCODING_NONE:
        // With ENCODING_NONE no transfer encoding field appears; the bytes are written unchanged
        // in both cases.
        if (encoding == ENCODING_BINARY)
            vbuf_append(out, "\r\nContent-Transfer-Encoding: binary");
        vbuf_append(out, "\r\n");
        append_content_id(out, part);
        vbuf_append(out, "\r\n");
        vbuf_append2(out, bytes, len);
        break;
    }
    // Not earlier: bytes may point into this buffer until the content is written.
    vbuf_destroy(converted);
}

}  // namespace

// The value is written unchanged, so a folded field keeps its line breaks.
void mime_addheader(const rfc822_headerfield_t* field, vbuf_t* buffer)
{
    vbuf_append(buffer, field->key);
    vbuf_append(buffer, ": ");
    vbuf_append(buffer, field->value);
    vbuf_append(buffer, "\r\n");
}

void mime_encodepart(mimepart_t* part, mimeinfo_t* info)
{
    xlog(LOG_DEBUG, "%s: Level=%d, found name=%s/%s, type=%s, subparts=%s, body=%s\n", __func__, info->level,
         part->id ? part->id : "", part->name ? part->name : "", part->content_type ? part->content_type : "",
         part->parts ? "yes" : "no", part->body ? "yes" : "no");
    // The top part has no delimiter line. Below it, headers already points to the body buffer.
    if (info->level >= 1) {
        vbuf_append(info->headers, "\r\n--");
        vbuf_append(info->headers, delimiter(info, info->level).c_str());
        vbuf_append(info->headers, "\r\n");
    }
    for (int i = 0; i < pbuf_size(part->headers); i++)
        if (auto* field = static_cast<rfc822_headerfield_t*>(pbuf_getat(part->headers, i)))
            mime_addheader(field, info->headers);
    vbuf_append(info->headers, "Content-Type: ");
    // The presence of the list decides, not its size: an empty one gives a multipart with just the
    // closing delimiter.
    if (part->parts)
        encode_multipart(part, info);
    else
        encode_leaf(part, info);
}

void mms_set_boundary(vbuf_t* buffer, const char* configured)
{
    vbuf_init(buffer);
    if (configured) {
        vbuf_append(buffer, configured);
        return;
    }
    // The random number has at most 20 digits, so with a ten-digit process id the text is 8 + 10 +
    // 1 + 20 = 39 characters long, within the 77 allowed for a configured one.
    uint64_t random = 0;
    ssl_random_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
    vbuf_append(buffer, "zekpart.");
    vbuf_appendint64(buffer, getpid());
    vbuf_append(buffer, "_");
    vbuf_append(buffer, std::to_string(random).c_str());
}
