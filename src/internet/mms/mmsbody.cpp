/*
 * Writes and reads the binary multipart body of an MMS and builds its MIME form for mail. On the
 * way out mms_encodebody walks a MIME tree through appendmmspart, which brings the leaves with
 * data to append_entry; entries gather in their own buffer because their count has to stand in
 * front of them. On the way in mms_parse_binarybody cuts the body buffer along the announced
 * lengths and leaves type and headers to helpers bounded by the entry's header block. The header
 * length written in append_entry must agree byte for byte with what append_part_headers emits.
 */
#include "internet/mms/mmsbody.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "internet/mime/mimeencode.h"
#include "internet/wap/wap.h"
#include "model/xlp.h"

namespace {

// Positions in the table behind mms_wellknown_media, so they have to follow its order. On the wire
// a position carries the high bit: 0x23 goes out as 0xA3.
constexpr int kTextPlain = 0x03;
constexpr int kMultipartMixed = 0x23;
constexpr int kMultipartRelated = 0x33;

/* The index of a type in the well-known table, MMS_WELLKNOWN_MEDIA_COUNT
 * when it is not there. */
int media_index(const char* type, bool nocase)
{
    // The null test is part of the loop condition, so a null type drops straight to the not-found
    // value and callers need no check of their own.
    for (int i = 0; type != nullptr && i < MMS_WELLKNOWN_MEDIA_COUNT; i++) {
        const char* name = mms_wellknown_media(i);
        // append_entry compares without case; mms_append_contenttype asks for the exact spelling,
        // so there a type in other capitals counts as not listed.
        if ((nocase ? strcasecmp(name, type) : std::strcmp(name, type)) == 0)
            return i;
    }
    return MMS_WELLKNOWN_MEDIA_COUNT;
}

/* A uintvar of at most five bytes inside [*p, end); false past the end. */
bool read_uintvar(const unsigned char** p, const unsigned char* end, uint32_t* value)
{
    // Seven bits come from each byte, the highest group first, and a set high bit says another
    // byte follows. The bytes 0x81 0x00 give 1, then 1 << 7 | 0 = 128.
    uint32_t v = 0;
    for (int i = 0; i < 5 && *p < end; i++) {
        unsigned char b = *(*p)++;
        v = v << 7 | (b & 0x7F);
        if ((b & 0x80) == 0) {
            *value = v;
            return true;
        }
    }
    // Reached when the bytes run out or the fifth byte still announces another. *value is
    // untouched but *p has moved, so a caller has to give up rather than retry from *p.
    return false;
}

// Writes Content-ID (0x80 | 0x40) as a quoted string "<id>" and Content-Location (0x80 | 0x0E) as
// a plain text string, both ended by a zero byte. append_entry works out the size of this block
// beforehand, so a change of layout here needs the same change in its headerlen.
void append_part_headers(vbuf_t* out, const char* id, int idlen)
{
    vbuf_appendbyte(out, 0xC0);
    vbuf_appendbyte(out, '"');
    vbuf_appendbyte(out, '<');
    vbuf_append2(out, id, idlen);
    vbuf_appendbyte(out, '>');
    vbuf_appendbyte(out, 0);
    vbuf_appendbyte(out, 0x8E);
    wap_encode_text_string(out, id, idlen);
}

/* The headers of one entry, [p, end), after its content type. */
void read_part_headers(const unsigned char* p, const unsigned char* end, mimepart_t* part)
{
    while (p < end) {
        // Dropping the high bit turns the bytes written by append_part_headers, 0xC0 and 0x8E,
        // into 0x40 and 0x0E.
        int header = *p & 0x7F;
        // The length of an unknown header's value is not known here, so there is no way to step
        // over it and reading ends. The entry's data is still found, because the caller steps by
        // the announced header length and not by what was read.
        if (header != 0x0E && header != 0x40) {
            xlog(LOG_DEBUG2, "Unknown part header %d\n", header);
            return;
        }
        vbuf_t text;
        vbuf_init0(&text);
        // The string begins after the header byte and may use what is left of the block. A
        // negative result ends the reading, and a name taken from an earlier header stays.
        int used = mms_parse_string(p + 1, static_cast<int>(end - p - 1), &text, -1);
        if (used < 0) {
            vbuf_freeptr(&text);
            return;
        }
        xlog(LOG_DEBUG2, header == 0x0E ? " Location `%s'\n" : " Contentid `%s'\n", vbuf_notnull(&text));
        // Both headers feed the one name and the later one wins. In entries written by
        // append_part_headers that is Content-Location, which holds the id without angle brackets.
        zek_free(part->name);
        part->name = xstrdup(vbuf_notnull(&text));
        vbuf_freeptr(&text);
        p += 1 + used;
    }
}

struct Extension {
    const char* ext;
    const char* type;
};

// The extensions keep their dot because type_of_name compares from the last dot onwards.
constexpr Extension kExtensions[] = {
    {".html", "text/html"},  {".txt", "text/plain"},         {".gif", "image/gif"},   {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"}, {".png", "image/png"},          {".bmp", "image/vnd.wap.wbmp"},
    {".amr", "audio/amr"},   {".3gp", "video/3gp"},          {".smil", "application/smil"},
};

/* The type of a name's extension; NULL when it has none listed. */
const char* type_of_name(const char* name)
{
    // The last dot counts: "a.b.JPG" is looked up as ".JPG" and, compared without case, gives
    // image/jpeg. A name without a dot matches nothing.
    const char* dot = std::strrchr(name, '.');
    for (const Extension& e : kExtensions)
        if (dot != nullptr && strcasecmp(dot, e.ext) == 0)
            return e.type;
    return nullptr;
}

/* The extension of a generated name: "txt" for text/plain or a type
 * without '/', else the subtype. */
const char* generated_extension(const char* type)
{
    // The result is a literal or points into type itself, so it lives no longer than type does.
    // "image/gif" gives "gif"; a null type gives "txt".
    const char* slash = type != nullptr ? std::strchr(type, '/') : nullptr;
    if (slash == nullptr || strcasecmp(type, "text/plain") == 0)
        return "txt";
    return slash + 1;
}

// MIBenum numbers as IANA assigns them, the form the charset parameter of an entry takes. The
// readers' own sets are just these three, and text_mib converts or relabels the rest.
constexpr int kUsAscii = 3;
constexpr int kLatin1 = 4;
constexpr int kUtf8 = 106;

/* One entry; a text type of the well-known table gets the general form
 * with the charset parameter when mib (an IANA MIBenum) is above 0. */
void append_entry(vbuf_t* out, const char* data, int len, const char* contentid, const char* contenttype, int mib)
{
    /* A type that a reader would take for a value length (empty, or
     * beginning with a control byte) would make the entry unreadable. */
    if (contenttype == nullptr || static_cast<unsigned char>(contenttype[0]) < 0x20)
        contenttype = "application/octet-stream";
    int idlen = contentid != nullptr ? static_cast<int>(std::strlen(contentid)) : 0;
    xlog(LOG_DEBUG, "mms_append_part: Part has contentid %s\n", contentid != nullptr ? contentid : "<null>");
    int index = media_index(contenttype, true);
    xlog(LOG_DEBUG, "mms_append_part: Part has contenttype %d (%s)\n", index,
         index < MMS_WELLKNOWN_MEDIA_COUNT ? mms_wellknown_media(index) : contenttype);
    // Plain text does not go out without a charset: a caller that gives none, such as
    // mms_append_part with its 0, gets US-ASCII. Other text types with a mib of 0 fall through to
    // the one-byte form below.
    if (index == kTextPlain && mib <= 0)
        mib = kUsAscii;
    vbuf_t type;
    vbuf_init0(&type);
    // A type with a parameter needs its length in front, so the value is built in a buffer first.
    // For UTF-8 plain text the value is 0x83 0x81 0xEA and the type becomes 0x03 0x83 0x81 0xEA,
    // four bytes.
    if (index < MMS_WELLKNOWN_MEDIA_COUNT && mib > 0 && strncasecmp(contenttype, "text/", 5) == 0) {
        vbuf_t value;
        vbuf_init0(&value);
        vbuf_appendbyte(&value, 0x80 | index);
        vbuf_appendbyte(&value, 0x81);
        // A short integer holds seven bits in one byte, enough for 3, 4 and 106. A larger number
        // needs the long form with its byte count: 1000 is 0x03E8 and goes out as 02 03 E8.
        if (mib < 128)
            wap_encode_short_integer(&value, mib);
        else
            wap_encode_long_integer(&value, static_cast<uint64_t>(mib));
        wap_encode_value_length(&type, vbuf_length(&value));
        vbuf_appendbuf(&type, &value);
        vbuf_freeptr(&value);
    } else if (index < MMS_WELLKNOWN_MEDIA_COUNT) {
        vbuf_appendbyte(&type, 0x80 | index);
    } else {
        // The + 1 takes the terminating zero along, which ends a type written as text.
        vbuf_append2(&type, contenttype, static_cast<int>(std::strlen(contenttype) + 1));
    }
    int headerlen = vbuf_length(&type);
    // Counts what append_part_headers is about to write: idlen + 5 bytes of Content-ID and idlen +
    // 2 of Content-Location. For "a.gif" that is 10 + 7 = 17. One byte more is needed when the id
    // begins at 0x80 or above, since a WSP text string then gets a quote byte in front.
    if (idlen > 0)
        headerlen += 2 * idlen + 7 + (static_cast<unsigned char>(contentid[0]) >= 0x80 ? 1 : 0);
    if (index == MMS_WELLKNOWN_MEDIA_COUNT)
        xlog(LOG_DEBUG, "mms_append_part: Adding headerlen %d (0x%02x)\n", headerlen, headerlen);
    // The first length covers content type and headers together, without the two length fields
    // themselves; a reader finds the data by adding it to the position after both lengths.
    wap_encode_uintvar_integer(out, static_cast<unsigned>(headerlen));
    wap_encode_uintvar_integer(out, static_cast<unsigned>(len));
    vbuf_appendbuf(out, &type);
    vbuf_freeptr(&type);
    if (idlen > 0)
        append_part_headers(out, contentid, idlen);
    vbuf_append2(out, data, len);
}

/* The charset parameter of the part's Content-Type as received; empty
 * when it has none. */
std::string declared_charset(const mimepart_t* part)
{
    // The first Content-Type field with a value settles the matter, even when it has no charset.
    // Parts built by the program have no header list and give the empty string.
    for (int i = 0; part->headers != nullptr && i < pbuf_size(part->headers); i++) {
        auto* field = static_cast<const rfc822_headerfield_t*>(pbuf_getat(part->headers, i));
        if (field == nullptr || field->key == nullptr || field->value == nullptr ||
            strcasecmp(field->key, "Content-Type") != 0)
            continue;
        std::string value = field->value;
        // The lower-cased copy serves just to find the parameter. It has the same length as the
        // original, so the position found also holds there. The cast matters because tolower is
        // undefined for negative char values.
        for (char& c : value)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t at = value.find("charset=");
        if (at == std::string::npos)
            return "";
        // 8 is the length of "charset=". From charset="UTF-8"; x=y the rest is "UTF-8"; x=y,
        // without quotes UTF-8; x=y, and up to the first separator UTF-8. Without a separator the
        // whole rest is the name.
        std::string name = std::string(field->value).substr(at + 8);
        name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
        return name.substr(0, name.find_first_of("; \t"));
    }
    return "";
}

bool ascii_only(const char* data, int len)
{
    // An empty text counts as ASCII.
    for (int i = 0; i < len; i++)
        if (static_cast<unsigned char>(data[i]) >= 0x80)
            return false;
    return true;
}

/* The MIBenum a text part's entry is labelled with. The set the part was
 * received in counts (its charcode when the part was built, not received);
 * a text in a set the MM1 readers of this system do not map (anything
 * but US-ASCII, ISO-8859-1 and UTF-8) is converted into utf8 and labelled
 * UTF-8. A text without a known set is UTF-8 when it is well-formed UTF-8,
 * US-ASCII when it is ASCII, else ISO-8859-1. */
int text_mib(const mimepart_t* part, vbuf_t* utf8)
{
    const char* data = vbuf_notnull(part->body);
    int len = vbuf_length(part->body);
    int mib = -1;
    std::string declared = declared_charset(part);
    // A charset named in the received header goes before everything else. A name that
    // mms_charset_mib does not know leaves mib negative, so the label is chosen from the bytes at
    // the end.
    if (!declared.empty()) {
        mib = mms_charset_mib(declared.c_str());
        if (mib < 0)
            xlog(LOG_WARNING, "%s: text in the unknown charset `%s' is passed on unlabelled\n", "appendmmspart",
                 declared.c_str());
    } else if (part->headers == nullptr) {
        // Without a header list the part was built here and its charset field holds a charcode.
        // UCS-2 maps to 1000, which is not one of the three sets passed as they are and is
        // therefore converted below; a charcode not listed leaves the choice to the bytes.
        mib = part->charset == CHARCODE_UTF8     ? kUtf8
              : part->charset == CHARCODE_LATIN1 ? kLatin1
              : part->charset == CHARCODE_UCS2   ? 1000
                                                 : -1;
    }
    // utf8 stays empty on this path, which tells append_leaf to send the original bytes.
    if (mib == kUsAscii || mib == kLatin1 || mib == kUtf8)
        return mib;
    // A conversion that fails does not lose the text: it falls through and is labelled by its
    // content.
    if (mib > 0 && mms_text_to_utf8(data, len, mib, utf8) == 0)
        return kUtf8;
    // ASCII is tested first because ASCII text is also well-formed UTF-8 and would otherwise not
    // get the narrower label.
    return ascii_only(data, len) ? kUsAscii : mms_text_mib(data, len);
}

int append_leaf(mimepart_t* part, vbuf_t* out)
{
    // A leaf without data writes nothing and returns 0, so the count in front of the body stays
    // equal to the number of entries.
    if (part->body == nullptr || vbuf_length(part->body) == 0)
        return 0;
    vbuf_t name;
    vbuf_init0(&name);
    if (part->name != nullptr && part->name[0] != '\0') {
        vbuf_append(&name, part->name);
    } else {
        // The prefix takes at most 14 characters, so it fits the array; the extension is added to
        // the growing buffer instead, since a subtype may be of any length. The number comes from
        // the part's address and so differs between runs.
        char generated[32];
        std::snprintf(generated, sizeof generated, "part-%08x.",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(part) & 0xFFFFFFFF));
        vbuf_append(&name, generated);
        vbuf_append(&name, generated_extension(part->content_type));
    }
    /* An empty type would write an entry that cannot be read back. */
    const char* type = part->content_type != nullptr && part->content_type[0] != '\0' ? part->content_type : nullptr;
    // The name is asked only when the type says nothing useful; a specific type is kept even if
    // the extension disagrees. A nameless octet-stream part has got the extension ".octet-stream"
    // above, which is not listed, so it keeps its type.
    if (type == nullptr || strcasecmp(type, "application/octet-stream") == 0) {
        const char* by_name = type_of_name(vbuf_notnull(&name));
        if (by_name != nullptr)
            type = by_name;
    }
    if (type == nullptr)
        type = "text/plain";
    xlog(LOG_DEBUG2, "%s: Appending file `%s' with type `%s', length %d\n", "appendmmspart", vbuf_notnull(&name),
         type, vbuf_length(part->body));
    vbuf_t utf8;
    vbuf_init0(&utf8);
    // Non-text types pass 0, which append_entry takes as no charset parameter.
    int mib = strncasecmp(type, "text/", 5) == 0 ? text_mib(part, &utf8) : 0;
    // The converted text replaces the body only when text_mib made one. The length is taken from
    // the same buffer, as conversion may change it.
    const vbuf_t* data = vbuf_length(&utf8) > 0 ? &utf8 : part->body;
    append_entry(out, vbuf_notnull(data), vbuf_length(data), vbuf_notnull(&name), type, mib);
    vbuf_freeptr(&utf8);
    vbuf_freeptr(&name);
    return 1;
}


}  // namespace

void mms_append_part(vbuf_t* out, const char* data, int len, const char* contentid, const char* contenttype)
{
    // With 0 the charset is left to append_entry: US-ASCII for text/plain and none for other
    // types.
    append_entry(out, data, len, contentid, contenttype, 0);
}

void mms_append_textpart(vbuf_t* out, const char* text, int len, int charcode, const char* contentid)
{
    // These two charcodes are not converted, so the bytes must not be labelled by the charcode
    // either.
    if (charcode == CHARCODE_8BIT || charcode == CHARCODE_NUMERIC) {
        mms_append_part(out, text, len, contentid, "text/plain");
        return;
    }
    vbuf_t utf8;
    vbuf_init0(&utf8);
    // UTF-8 is copied as it is; every other charcode is converted, with an unset one read as
    // Latin-1.
    if (charcode == CHARCODE_UTF8)
        vbuf_append2(&utf8, text, len);
    else
        xstrcharset2(text, len, charcode == CHARCODE_UNKNOWN ? CHARCODE_LATIN1 : charcode, CHARCODE_UTF8, &utf8);
    // Points into utf8, which is therefore freed only after the entry has been written. The label
    // is chosen on the converted bytes, not on the input.
    const char* data = vbuf_notnull(&utf8);
    append_entry(out, data, vbuf_length(&utf8), contentid, "text/plain",
                 ascii_only(data, vbuf_length(&utf8)) ? kUsAscii : kUtf8);
    vbuf_freeptr(&utf8);
}

void mms_append_contenttype(vbuf_t* out, const char* contenttype, const char* related, const char* start)
{
    int index = media_index(contenttype, false);
    xlog(LOG_DEBUG2, "%s: Media idx %d\n", "mms_append_contenttype", index);
    vbuf_appendbyte(out, 0x80 | MMS_FN_CONTENT_TYPE);
    // The parameters make this a value with a length in front, so it is gathered first. With start
    // "s" and related "application/smil" it is 0xB3, 0x8A <s> 00 and 0x89 with the text and its
    // zero: 1 + 5 + 18 = 24 bytes.
    if (index == kMultipartRelated) {
        vbuf_t value;
        vbuf_init0(&value);
        vbuf_appendbyte(&value, 0x80 | kMultipartRelated);
        // The brackets match the "<id>" form that append_part_headers gives the Content-ID, so
        // that start can be matched with its entry.
        if (start != nullptr) {
            vbuf_appendbyte(&value, 0x8A);
            vbuf_appendbyte(&value, '<');
            vbuf_append(&value, start);
            vbuf_appendbyte(&value, '>');
            vbuf_appendbyte(&value, 0);
        }
        if (related != nullptr) {
            vbuf_appendbyte(&value, 0x89);
            wap_encode_text_string(&value, related, -1);
        }
        xlog(LOG_DEBUG2, "%s: Total len %d, start=%s, related=%s\n", "mms_append_contenttype", vbuf_length(&value),
             start != nullptr ? start : "", related != nullptr ? related : "");
        wap_encode_value_length(out, vbuf_length(&value));
        vbuf_appendbuf(out, &value);
        vbuf_freeptr(&value);
    } else if (index < MMS_WELLKNOWN_MEDIA_COUNT) {
        vbuf_appendbyte(out, 0x80 | index);
    } else {
        wap_encode_text_string(out, contenttype, -1);
    }
}

void mms_parse_binarybody(mms_t* mms)
{
    // Nothing is changed on these exits; a list of parts from an earlier reading stays as it was.
    if (mms == nullptr || mms->body == nullptr || mms->body->body == nullptr)
        return;
    mimepart_t* body = mms->body;
    // The old list goes before the count is read. From here on a body that cannot be read leaves
    // an empty list and not stale parts. The new list frees its parts with mimemail_freepart.
    pbuf_free(body->parts);
    body->parts = pbuf_create(4, 0, mimemail_freepart);
    const auto* start = reinterpret_cast<const unsigned char*>(vbuf_notnull(body->body));
    const unsigned char* end = start + vbuf_length(body->body);
    const unsigned char* p = start;
    uint32_t count = 0;
    if (!read_uintvar(&p, end, &count))
        return;
    xlog(LOG_DEBUG2, "%s: Reading %u parts\n", "mms_parse_binarybody", count);
    // A cap and not a refusal: entries after the last one read are ignored, as are bytes left over
    // after the announced count.
    if (count > MMS_MAX_PARTS) {
        xlog(LOG_WARNING, "%s: Message announces %u parts; reading the first %d\n", "mms_parse_binarybody", count,
             MMS_MAX_PARTS);
        count = MMS_MAX_PARTS;
    }
    // The loop also ends when the bytes run out exactly at an entry border, so a count that is too
    // high gives fewer parts without a warning.
    for (uint32_t i = 0; i < count && p < end; i++) {
        uint32_t headerlen = 0, bodylen = 0;
        const unsigned char* at = p;
        // The sum is made in 64 bits because two 32-bit lengths can wrap: 0xFFFFFFFF + 2 would
        // come out as 1 and pass. Once the test holds, header block and data lie inside the
        // buffer, which the pointer steps below rely on.
        if (!read_uintvar(&p, end, &headerlen) || !read_uintvar(&p, end, &bodylen) ||
            static_cast<uint64_t>(headerlen) + bodylen > static_cast<uint64_t>(end - p)) {
            xlog(LOG_WARNING, "%s: Message corrupt. Invalid headerlen %u bodylen %u in message with len %d\n",
                 "mms_parse_binarybody", headerlen, bodylen, static_cast<int>(end - start));
            return;
        }
        xlog(LOG_DEBUG2, "%s: Part %u (at %x) has headerlen %u, bodylen %u\n", "mms_parse_binarybody", i,
             static_cast<unsigned>(at - start), headerlen, bodylen);
        // The dump is built only at this log level. It starts at the entry's own length fields,
        // hence the added p - at.
        if (xloglevel >= LOG_DEBUG2) {
            vbuf_t hex;
            vbuf_init0(&hex);
            vbuf_appendhex2(&hex, at, static_cast<int>(p - at) + static_cast<int>(headerlen + bodylen));
            xlog(LOG_DEBUG2, "%s: parsing MM1 part %s\n", "mms_parse_binarybody", vbuf_notnull(&hex));
            vbuf_freeptr(&hex);
        }
        // The part belongs to this function until pbuf_append, so an exit before that has to free
        // it.
        mimepart_t* part = mimepart_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        // The result is the number of header bytes the type took; the remaining headers begin
        // right after them.
        int typelen = mms_parse_contenttype(p, static_cast<int>(headerlen), part);
        if (typelen < 0) {
            xlog(LOG_WARNING, "%s: Message corrupt. The content type of part %u runs past its headers\n",
                 "mms_parse_binarybody", i);
            mimemail_freepart(part);
            return;
        }
        read_part_headers(p + typelen, p + headerlen, part);
        xlog(LOG_DEBUG2, "%s: Copying body from pos 0x%04x, 0x%x bytes\n", "mms_parse_binarybody",
             static_cast<unsigned>(p + headerlen - start), bodylen);
        // The data position comes from headerlen alone, so headers that read_part_headers gave up
        // on do not shift it.
        part->body = vbuf_createbuf2(p + headerlen, static_cast<int>(bodylen));
        pbuf_append(body->parts, part);
        p += headerlen + bodylen;
    }
}

int appendmmspart(mimepart_t* part, vbuf_t* out)
{
    if (part == nullptr)
        return 0;
    // A part with an empty list of sub-parts is treated like a leaf and may still give an entry
    // from its own body.
    int n = part->parts != nullptr ? pbuf_size(part->parts) : 0;
    if (n == 0)
        return append_leaf(part, out);
    const char* type = part->content_type != nullptr ? part->content_type : "";
    xlog(LOG_DEBUG2, "%s: Part has type %s, recursing %d subparts.\n", "appendmmspart", type, n);
    int appended = 0;
    // The alternatives hold the same content in several forms and an MMS takes one of them. The
    // first is removed from the list, so it must be freed here, and a second call on the same tree
    // would write the next alternative.
    if (strcasecmp(type, "multipart/alternative") == 0) {
        auto* first = static_cast<mimepart_t*>(pbuf_extractfirst(part->parts));
        appended = appendmmspart(first, out);
        mimemail_freepart(first);
    } else {
        // Nesting is flattened: a mixed part holding a text and a related part with a SMIL and a
        // picture gives three entries in a row and returns 3.
        for (int i = 0; i < n; i++)
            appended += appendmmspart(static_cast<mimepart_t*>(pbuf_getat(part->parts, i)), out);
    }
    xlog(LOG_DEBUG2, "%s: Part type %s done.\n", "appendmmspart", type);
    return appended;
}

int mms_encodebody(pbuf_t* parts, QE* qe)
{
    /* Finding the SMIL part settles its type before the entries are
     * written. */
    mimepart_t* smil = parts != nullptr ? mime_findsmil(parts) : nullptr;
    // The entries are written before their count is known, since empty leaves drop out and nested
    // parts add more than one. The buffer is put behind the count at the end.
    vbuf_t entries;
    vbuf_init0(&entries);
    int count = 0;
    for (int i = 0; parts != nullptr && i < pbuf_size(parts); i++)
        count += appendmmspart(static_cast<mimepart_t*>(pbuf_getat(parts, i)), &entries);
    // This test comes before the first change to qe, which is what lets callers refuse the content
    // with the entry as it was.
    if (count > MMS_MAX_PARTS) {
        xlog(LOG_INFO, "%s: %d parts, more than the %d one message may hold\n", "mms_encodebody", count,
             MMS_MAX_PARTS);
        vbuf_freeptr(&entries);
        return -1;
    }
    vbuf_t field;
    vbuf_init0(&field);
    if (smil != nullptr)
        mms_append_contenttype(&field, mms_wellknown_media(kMultipartRelated), "application/smil", smil->name);
    else
        mms_append_contenttype(&field, mms_wellknown_media(kMultipartMixed), nullptr, nullptr);
    qe_option_add2(qe, QE_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
    vbuf_freeptr(&field);
    vbuf_t body;
    vbuf_init0(&body);
    // The count goes first, as a uintvar. With no entries the body is the single byte 0 and the
    // type is multipart mixed.
    wap_encode_uintvar_integer(&body, static_cast<unsigned>(count));
    vbuf_appendbuf(&body, &entries);
    xlog(LOG_DEBUG2, "%s: %d parts at %p, smil=%s\n", "mms_encodebody", count, static_cast<void*>(parts),
         smil != nullptr && smil->name != nullptr ? smil->name : "<none>");
    // The body replaces an earlier MESSAGE, while the Content-Type field above is added beside the
    // HEADER options already there.
    qe_option_replace2(qe, QE_KEY_MESSAGE, vbuf_notnull(&body), vbuf_length(&body));
    vbuf_freeptr(&entries);
    vbuf_freeptr(&body);
    return 0;
}

void mms_encodemime(vbuf_t* out, mms_t* mms, const char* configured)
{
    vbuf_t boundary;
    vbuf_init0(&boundary);
    mms_set_boundary(&boundary, configured);
    // An empty list stands in for a missing body, so the code below has a list in each case. It is
    // marked as not owned because the real parts belong to the record.
    pbuf_t none;
    pbuf_init(&none, 1, 0, PBUF_NOTOWNED);
    // This top part lives on the stack and borrows its list, its start name and a literal as
    // related type. It must not be passed to mimemail_freepart, which would free what is not its
    // own.
    mimepart_t top = {};
    top.parts = mms->body && mms->body->parts ? mms->body->parts : &none;
    xlog(LOG_DEBUG2, "%s: Found %d parts\n", __func__, pbuf_size(top.parts));
    if (mimepart_t* smil = mime_findsmil(top.parts)) {
        top.related_type = const_cast<char*>("application/smil");
        top.related_start = smil->name;
    }
    // Headers and content are collected apart because mime_encodepart fills both at once; they are
    // joined below with the line end that closes the header block.
    vbuf_t* headers = vbuf_create(1024, 0);
    vbuf_t* body = vbuf_create(1024, 0);
    mimeinfo_t info = {0, headers, body, &boundary, nullptr};
    mime_encodepart(&top, &info);
    xlog(LOG_DEBUG2, "%s: Got headers:\n%s\n", __func__, vbuf_tostring(headers));
    xlog(LOG_DEBUG2, "%s: Got data:\n%.1024s\n", __func__, vbuf_tostring(body));
    vbuf_appendbuf(out, headers);
    vbuf_append(out, "\r\n");
    vbuf_appendbuf(out, body);
    vbuf_destroy(headers);
    vbuf_destroy(body);
    pbuf_destroy(&none);
    vbuf_freeptr(&boundary);
}
