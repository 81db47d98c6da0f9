/*
 * Turns the bytes of a WSP Push PDU back into a push with an element tree, and writes such a tree
 * out as XML text. wsp_parse checks the PDU type and creates the push, wsp_parse_wappush splits
 * the rest into content type, headers and body, and wbxml_parse reads the document's preamble,
 * picks a token table and starts the recursive element readers. The content type has to be read
 * before the body, because the table may be chosen by it. The readers share one wsp_parseinfo_t,
 * whose current code pages carry over from element to element, and they report progress as bytes
 * consumed, with a negative count as failure. The dump functions walk the finished tree and don't
 * change it.
 */
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "base/mem.h"
#include "internet/wap/wap.h"
#include "internet/wap/wbxml.h"

namespace {

/* Where the published WAP DTDs are, for the system identifier of a dump. */
constexpr const char* kDtdBase = "http://www.wapforum.org/DTD/";

// WBXML global tokens that read_attributes refuses, which makes the whole parse fail.
constexpr int kEntity = 0x02;
constexpr int kPi = 0x04;
constexpr int kPduPush = 0x06;

/* A uintvar of at most five bytes inside len; the bytes consumed, -1 when
 * it passes the end or is longer. */
int read_uintvar(const unsigned char* pos, int len, unsigned int* value)
{
    // Each byte adds its low 7 bits and a set top bit announces another byte: 0x81 0x20 gives 1 *
    // 128 + 32 = 160, with 2 bytes consumed. With a len of 0 or less the loop never runs and the
    // result is -1, so callers may pass what is left without testing it first.
    unsigned int v = 0;
    for (int i = 0; i < len && i < 5; i++) {
        v = v << 7 | (pos[i] & 0x7F);
        if ((pos[i] & 0x80) == 0) {
            *value = v;
            return i + 1;
        }
    }
    return -1;
}

// The place tells the failing steps of wsp_parse_wappush apart in the log: 1 the header length, 2
// the content type field, 3 the media inside a general form, 4 the document.
int fail(int place)
{
    xlog(LOG_DEBUG2, "%s: fail at %d\n", "wsp_parse_wappush", place);
    return -1;
}

/* OPAQUE bytes as two characters each: 0x30 plus each half byte. */
void append_nibbles(vbuf_t* to, const vbuf_t* bytes)
{
    // Decimal digits packed two to a byte become readable text: 0x20 0x02 is appended as "2002". A
    // half byte above 9 gives the characters after '9', so 0x1F becomes "1?".
    const auto* p = reinterpret_cast<const unsigned char*>(vbuf_notnull(bytes));
    for (int i = 0; i < vbuf_length(bytes); i++) {
        vbuf_appendbyte(to, 0x30 + (p[i] >> 4));
        vbuf_appendbyte(to, 0x30 + (p[i] & 0x0F));
    }
}

// Adapters with the void* signature pbuf_create is given, so that a list releases its own
// elements. This is why an element appended to a list must not be freed separately.
void free_attribute(void* element) { attribute_free(static_cast<attribute_t*>(element)); }

void free_node(void* element) { node_free(static_cast<node_t*>(element)); }

// The zeroed memory leaves attributes and children NULL, which stands for none; the readers create
// each list when its first entry arrives.
node_t* new_node(const char* name)
{
    auto* n = static_cast<node_t*>(zek_calloc(1, sizeof(node_t)));
    vbuf_init0(&n->name);
    vbuf_init0(&n->body);
    vbuf_append(&n->name, name);
    return n;
}

/* The attributes of an element until END; the bytes consumed, -1 on
 * failure. */
int read_attributes(wsp_parseinfo_t* info, const unsigned char* pos, int len, node_t* node)
{
    // The attribute that value parts are appended to. It is owned by the node's list, so the error
    // returns below leave it for read_element to release with the node.
    attribute_t* current = nullptr;
    int at = 0;
    while (true) {
        if (at >= len)
            return -1;
        int b = pos[at++];
        if (b == WBXML_END)
            return at;
        if (b == WBXML_SWITCH_PAGE) {
            if (at >= len)
                return -1;
            // The page is kept in info, not in a local, so it stays in force for the attributes of
            // later elements until the next switch.
            info->attribspace = pos[at++];
            continue;
        }
        if (b == kEntity || b == kPi) {
            xlog(LOG_WARNING, "%s: unsupported token %d\n", "wbxml_parse_tags", b);
            return -1;
        }
        // One value may arrive in several parts, such as a prefix from the start token, a value
        // token and an inline string; they are joined in the order read. STR_I and OPAQUE have to
        // be told apart from the value tokens here, since OPAQUE itself lies above 0x80 and would
        // otherwise be looked up in the table.
        if (b == WBXML_STR_I || b == WBXML_OPAQUE || b >= 0x80) {
            /* A value part before any attribute start has nowhere to go. */
            if (current == nullptr)
                return -1;
            if (b == WBXML_STR_I) {
                int n = wbxml_parse_inlinestr(&current->value, pos + at, len - at);
                if (n < 0)
                    return -1;
                at += n;
            } else if (b == WBXML_OPAQUE) {
                vbuf_t bytes;
                vbuf_init0(&bytes);
                int n = wbxml_parse_opaque(&bytes, pos + at, len - at);
                if (n >= 0)
                    append_nibbles(&current->value, &bytes);
                // Released before the failure test, so that the temporary buffer is freed on both
                // paths.
                vbuf_freeptr(&bytes);
                if (n < 0)
                    return -1;
                at += n;
            } else {
                const char* text = wbxml_findvalue(info->table, b);
                if (text == nullptr)
                    return -1;
                vbuf_append(&current->value, text);
            }
            continue;
        }
        const wbxml_attribute_token_t* start = wbxml_findattrib(info->table, info->attribspace, b);
        if (start == nullptr)
            return -1;
        current = static_cast<attribute_t*>(zek_calloc(1, sizeof(attribute_t)));
        vbuf_init0(&current->name);
        vbuf_init0(&current->value);
        vbuf_append2(&current->name, vbuf_notnull(&start->name), vbuf_length(&start->name));
        // The start token can stand for the name plus the beginning of the value, so the value
        // starts with that prefix and later parts follow it.
        vbuf_append2(&current->value, vbuf_notnull(&start->prefix), vbuf_length(&start->prefix));
        if (node->attributes == nullptr)
            node->attributes = pbuf_create(4, 8, free_attribute);
        // Appended before its value is complete, so a failure in a later part still finds the
        // attribute in the node's list and frees it there.
        pbuf_append(node->attributes, current);
    }
}

// Declared ahead because read_content and read_element call each other.
int read_element(wsp_parseinfo_t* info, const unsigned char* pos, int len, node_t** out, int depth);

/* The content of an element until END; the bytes consumed, -1 on
 * failure. */
int read_content(wsp_parseinfo_t* info, const unsigned char* pos, int len, node_t* node, int depth)
{
    int at = 0;
    while (true) {
        if (at >= len)
            return -1;
        // The byte is only looked at, not consumed, because read_element needs the tag byte as the
        // first of its input.
        int b = pos[at];
        if (b == WBXML_END)
            return at + 1;
        if (b == WBXML_SWITCH_PAGE) {
            if (at + 1 >= len)
                return -1;
            info->tagspace = pos[at + 1];
            at += 2;
            continue;
        }
        if (b == WBXML_STR_I || b == WBXML_OPAQUE) {
            // All text of an element is gathered in its own body, whatever children stand between
            // the pieces: "a", a child, then "b" gives the body "ab" and one child. Unlike in
            // attributes, OPAQUE bytes are appended here unchanged.
            int n = b == WBXML_STR_I ? wbxml_parse_inlinestr(&node->body, pos + at + 1, len - at - 1)
                                     : wbxml_parse_opaque(&node->body, pos + at + 1, len - at - 1);
            if (n < 0)
                return -1;
            at += 1 + n;
            continue;
        }
        node_t* child = nullptr;
        int n = read_element(info, pos + at, len - at, &child, depth + 1);
        if (n <= 0)
            return -1;
        // From here the parent's list owns the child, so freeing the parent on a later failure
        // frees it too.
        if (node->children == nullptr)
            node->children = pbuf_create(4, 8, free_node);
        pbuf_append(node->children, child);
        at += n;
    }
}

// Reads the tag byte, then attributes and content as its two top bits demand, in that order. On
// success the caller owns *out; on failure *out is NULL and the partly built node has been
// released.
int read_element(wsp_parseinfo_t* info, const unsigned char* pos, int len, node_t** out, int depth)
{
    *out = nullptr;
    // The root is read at depth 1, so 64 nested levels are accepted and the 65th is refused. This
    // bounds the recursion that the input can cause.
    if (len <= 0 || depth > WSP_TREE_MAXDEPTH)
        return -1;
    int b = pos[0];
    // The low 6 bits are the tag code, 0x80 announces attributes and 0x40 content. 0xC5 is
    // therefore tag 0x05 with both, and 0x05 alone is an empty element that is complete after one
    // byte.
    const char* name = wbxml_findtagname(info->table, info->tagspace, b & 0x3F);
    if (name == nullptr)
        return -1;
    node_t* node = new_node(name);
    int at = 1;
    if ((b & 0x80) != 0) {
        int n = read_attributes(info, pos + at, len - at, node);
        if (n < 0) {
            node_free(node);
            return -1;
        }
        at += n;
    }
    if ((b & 0x40) != 0) {
        int n = read_content(info, pos + at, len - at, node, depth);
        if (n < 0) {
            node_free(node);
            return -1;
        }
        at += n;
    }
    *out = node;
    return at;
}

// Writes the element recursively, its body ahead of its children, because the tree doesn't keep
// where text stood between them.
void dump_node(const node_t* node, vbuf_t* out)
{
    if (vbuf_length(&node->name) == 0) {
        vbuf_appendcdatabuf(out, &node->body);
        return;
    }
    // Also guards the child loop below, which would otherwise ask a NULL list for its size.
    bool children = node->children != nullptr && pbuf_size(node->children) > 0;
    vbuf_appendbyte(out, '<');
    vbuf_appendcdatabuf(out, &node->name);
    for (int i = 0; node->attributes != nullptr && i < pbuf_size(node->attributes); i++) {
        auto* a = static_cast<const attribute_t*>(pbuf_getat(node->attributes, i));
        vbuf_appendbyte(out, ' ');
        vbuf_appendcdatabuf(out, &a->name);
        vbuf_append(out, "=\"");
        vbuf_appendcdatabuf(out, &a->value);
        vbuf_appendbyte(out, '"');
    }
    // Without children and body the element is closed in its start tag, and no end tag may follow.
    if (!children && vbuf_length(&node->body) == 0) {
        vbuf_append(out, "/>\n");
        return;
    }
    vbuf_appendbyte(out, '>');
    if (vbuf_length(&node->body) == 0)
        vbuf_appendbyte(out, '\n');
    else
        vbuf_appendcdatabuf(out, &node->body);
    for (int i = 0; children && i < pbuf_size(node->children); i++)
        dump_node(static_cast<const node_t*>(pbuf_getat(node->children, i)), out);
    vbuf_append(out, "</");
    vbuf_appendcdatabuf(out, &node->name);
    vbuf_append(out, ">\n");
}

}  // namespace

// The NUL is counted but not appended: 'a' 'b' 0 adds "ab" and returns 3, so the caller lands on
// the byte after the terminator.
int wbxml_parse_inlinestr(vbuf_t* text, const unsigned char* pos, int len)
{
    const void* nul = len > 0 ? memchr(pos, 0, static_cast<size_t>(len)) : nullptr;
    if (nul == nullptr)
        return -1;
    int n = static_cast<int>(static_cast<const unsigned char*>(nul) - pos);
    vbuf_append2(text, pos, n);
    return n + 1;
}

int wbxml_parse_opaque(vbuf_t* text, const unsigned char* pos, int len)
{
    unsigned int n = 0;
    int used = read_uintvar(pos, len, &n);
    // The length is compared unsigned and before the cast to int, so a huge one fails here instead
    // of turning negative. The test for used comes first, as len - used means nothing after a
    // failed read.
    if (used < 0 || n > static_cast<unsigned int>(len - used))
        return -1;
    vbuf_append2(text, pos + used, static_cast<int>(n));
    return used + static_cast<int>(n);
}

// The first matching entry wins, so the order of the table decides between duplicates. The
// returned text belongs to the table and must not be freed; a NULL table counts as no match.
const char* wbxml_findtagname(const wbxml_symboltable_t* table, int page, int code)
{
    for (int i = 0; table != nullptr && i < pbuf_size(table->tagnames); i++) {
        auto* t = static_cast<const wbxml_token_t*>(pbuf_getat(table->tagnames, i));
        if (WBXML_TOKEN_BYTE(t->token) == code && WBXML_TOKEN_PAGE(t->token) == page)
            return vbuf_notnull(&t->name);
    }
    xlog(LOG_WARNING, "%s: couldn't find tag %02x in table %s\n", "wbxml_findtagname", code,
         table != nullptr ? table->name : "(none)");
    return nullptr;
}

const wbxml_attribute_token_t* wbxml_findattrib(const wbxml_symboltable_t* table, int page, int code)
{
    for (int i = 0; table != nullptr && i < pbuf_size(table->attributes); i++) {
        auto* t = static_cast<const wbxml_attribute_token_t*>(pbuf_getat(table->attributes, i));
        if (WBXML_TOKEN_BYTE(t->token) == code && WBXML_TOKEN_PAGE(t->token) == page)
            return t;
    }
    xlog(LOG_WARNING, "%s: couldn't find attribute %02x in table %s\n", "wbxml_findattrib", code,
         table != nullptr ? table->name : "(none)");
    return nullptr;
}

const char* wbxml_findvalue(const wbxml_symboltable_t* table, int code)
{
    for (int i = 0; table != nullptr && i < pbuf_size(table->values); i++) {
        auto* t = static_cast<const wbxml_token_t*>(pbuf_getat(table->values, i));
        // Values are matched on page 0 whatever attribute page info currently holds.
        if (WBXML_TOKEN_BYTE(t->token) == code && WBXML_TOKEN_PAGE(t->token) == 0)
            return vbuf_notnull(&t->name);
    }
    xlog(LOG_WARNING, "%s: couldn't find value %02x in table %s\n", "wbxml_findvalue", code,
         table != nullptr ? table->name : "(none)");
    return nullptr;
}

// The first byte selects the form: 1 to 30 is a length, 31 announces a uintvar length, 32 to 127
// starts a NUL-terminated string that includes this byte, and the rest is a number in the low 7
// bits, so 0xAE gives 46. Text is appended, not replaced, and *integer stays -1 for the forms that
// yield bytes.
int wsp_parse_fieldvalue(const unsigned char* pos, int len, long* integer, vbuf_t* text, int as_integer)
{
    *integer = -1;
    if (len <= 0)
        return -1;
    int b = pos[0];
    if (b >= 1 && b <= 30) {
        if (b > len - 1)
            return -1;
        if (as_integer) {
            // Seven bytes fill at most 56 bits, so with a 64-bit long the number can't become
            // negative. The bytes 0x02 0x01 0x2C give 1 * 256 + 44 = 300, with 3 consumed.
            if (b > 7)
                return -1;
            long v = 0;
            for (int i = 1; i <= b; i++)
                v = v << 8 | pos[i];
            *integer = v;
        } else if (text != nullptr) {
            vbuf_append2(text, pos + 1, b);
        }
        return 1 + b;
    }
    if (b == 31) {
        unsigned int n = 0;
        int used = read_uintvar(pos + 1, len - 1, &n);
        if (used < 0 || n > static_cast<unsigned int>(len - 1 - used))
            return -1;
        if (text != nullptr)
            vbuf_append2(text, pos + 1 + used, static_cast<int>(n));
        return 1 + used + static_cast<int>(n);
    }
    if (b >= 32 && b <= 127) {
        const void* nul = memchr(pos, 0, static_cast<size_t>(len));
        if (nul == nullptr)
            return -1;
        int n = static_cast<int>(static_cast<const unsigned char*>(nul) - pos);
        xlog(LOG_DEBUG2, "%s: read string, len %d value %.*s\n", "wsp_parse_fieldvalue", n, n,
             reinterpret_cast<const char*>(pos));
        if (text != nullptr)
            vbuf_append2(text, pos, n);
        return n + 1;
    }
    *integer = b & 0x7F;
    xlog(LOG_DEBUG2, "%s: read short value %02x\n", "wsp_parse_fieldvalue", b & 0x7F);
    return 1;
}

int wbxml_parse_tags(wsp_parseinfo_t* info, const unsigned char* pos, int len, node_t** node, int* result)
{
    // Translates between two conventions: read_element reports failure as -1, while callers of
    // this function get 0 consumed and -1 in *result.
    int n = read_element(info, pos, len, node, 1);
    *result = n > 0 ? 0 : -1;
    return n > 0 ? n : 0;
}

int wbxml_parse(wsp_parseinfo_t* info, const unsigned char* data, int len, int* result)
{
    *result = -1;
    // The smallest document has one byte each for version, public identifier, charset and string
    // table length, and one for the root tag.
    if (len <= 4)
        return -1;
    int at = 1;
    xlog(LOG_DEBUG2, "%s: WBXML version %02x\n", "wbxml_parse", data[0]);
    unsigned int publicid = 0, index = 0, charset = 0, strtbl = 0;
    int n = read_uintvar(data + at, len - at, &publicid);
    if (n < 0)
        return -1;
    at += n;
    // A public identifier of 0 means that the identifier is text in the string table, and the next
    // uintvar is its offset there. The table comes later in the input, so the offset is kept until
    // it has been read.
    if (publicid == 0) {
        if ((n = read_uintvar(data + at, len - at, &index)) < 0)
            return -1;
        at += n;
    }
    if ((n = read_uintvar(data + at, len - at, &charset)) < 0)
        return -1;
    at += n;
    info->charset = static_cast<int>(charset);
    if ((n = read_uintvar(data + at, len - at, &strtbl)) < 0 || strtbl > static_cast<unsigned int>(len - at - n))
        return -1;
    at += n;
    vbuf_append2(&info->stringtable, data + at, static_cast<int>(strtbl));
    at += static_cast<int>(strtbl);
    std::string_view name;
    if (publicid == 0) {
        if (index >= strtbl)
            return -1;
        const char* table = vbuf_notnull(&info->stringtable) + index;
        // The string ends at its NUL or at the end of the string table, whichever comes first. The
        // index test above guarantees at least one byte to look at.
        name = std::string_view(table, strnlen(table, strtbl - index));
    } else if (publicid >= 2) {
        // The number 1 reaches neither branch and leaves the name empty, so the choice of table
        // then rests on the content type.
        name = wap_publicid_find(static_cast<int>(publicid));
    }
    vbuf_append2(&info->wsp->publicid, name.data(), static_cast<int>(name.size()));
    info->table = wbxml_findtable(vbuf_notnull(&info->wsp->publicid));
    // The content type is the second key, for a document whose public identifier has no table. It
    // is set only if wsp_parse_wappush has filled it in before calling here.
    if (info->table == nullptr)
        info->table = wbxml_findtable(vbuf_notnull(&info->wsp->contenttype));
    if (info->table == nullptr)
        return -1;
    // Every document starts on page 0 for both tags and attributes.
    info->tagspace = 0;
    info->attribspace = 0;
    xlog(LOG_DEBUG2, "%s: reading tree from pos %d, %d bytes remains\n", "wbxml_parse", at, len - at);
    int r = -1;
    wbxml_parse_tags(info, data + at, len - at, &info->wsp->tree, &r);
    *result = r;
    return r;
}

int wsp_parse_wappush(wsp_parseinfo_t* info, const unsigned char* data, int len, int* result)
{
    *result = -1;
    wsp_t* wsp = info->wsp;
    unsigned int hl = 0;
    int used = read_uintvar(data, len, &hl);
    // The header length covers the content type and the headers together, and the document starts
    // right behind them. In 0x01 0xAE the length is 1, the content type is code 46, no headers
    // follow and the document begins at the third byte.
    if (used < 0 || hl > static_cast<unsigned int>(len - used))
        return fail(1);
    xlog(LOG_DEBUG2, "%s: total header length is %d bytes, moving up %d bytes\n", "wsp_parse_wappush",
         static_cast<int>(hl), used);
    const unsigned char* head = data + used;
    int headlen = static_cast<int>(hl);
    long code = -1;
    vbuf_t general;
    vbuf_init0(&general);
    int ctlen = wsp_parse_fieldvalue(head, headlen, &code, &general, 0);
    if (ctlen < 0) {
        vbuf_freeptr(&general);
        return fail(2);
    }
    // Reading head[0] is allowed here because a header of length 0 has already failed in
    // wsp_parse_fieldvalue.
    if (head[0] >= 32 && head[0] <= 127)
        vbuf_appendbuf(&wsp->contenttype, &general);
    if (head[0] <= 31 && head[0] >= 1) {
        /* The general form: media, then parameters. */
        const auto* g = reinterpret_cast<const unsigned char*>(vbuf_notnull(&general));
        int glen = vbuf_length(&general);
        xlog(LOG_DEBUG2, "%s: got content-general-form, first byte %02x\n", "wsp_parse_wappush", glen > 0 ? g[0] : 0);
        int media = -1;
        if (glen == 0) {
            media = -1;
        } else if (g[0] < 32) {
            long v = -1;
            media = wsp_parse_fieldvalue(g, glen, &v, nullptr, 1);
            if (media > 0)
                wsp->wellknown_contenttype = static_cast<wsp_ct_t>(v);
        } else if (g[0] >= 128) {
            wsp->wellknown_contenttype = static_cast<wsp_ct_t>(g[0] & 0x7F);
            media = 1;
        } else {
            // A textual media type needs its NUL inside the general form; without one, media stays
            // -1 and the read fails.
            const void* nul = memchr(g, 0, static_cast<size_t>(glen));
            if (nul != nullptr) {
                media = static_cast<int>(static_cast<const unsigned char*>(nul) - g);
                vbuf_append2(&wsp->contenttype, g, media);
                media++;
            }
        }
        if (media < 0) {
            vbuf_freeptr(&general);
            return fail(3);
        }
        // The parameters are copied still encoded, and before general is released, as g points
        // into it.
        vbuf_append2(&wsp->contenttype_params, g + media, glen - media);
        vbuf_freeptr(&general);
    } else {
        vbuf_freeptr(&general);
        if (code >= 0)
            wsp->wellknown_contenttype = static_cast<wsp_ct_t>(code);
    }
    // Gives a numeric type its text form too, so that wbxml_parse can look up a table by it. A
    // type that came as text is left as it is.
    if (vbuf_length(&wsp->contenttype) == 0) {
        vbuf_append(&wsp->contenttype, wsp_getcontenttype(wsp->wellknown_contenttype));
        xlog(LOG_DEBUG2, "%s: got numeric content type %02x (`%s')\n", "wsp_parse_wappush",
             wsp->wellknown_contenttype, vbuf_notnull(&wsp->contenttype));
    } else {
        xlog(LOG_DEBUG2, "%s: got textual content type `%s'\n", "wsp_parse_wappush", vbuf_notnull(&wsp->contenttype));
    }
    xlog(LOG_DEBUG2, "%s: copying %d bytes for the header\n", "wsp_parse_wappush", headlen - ctlen);
    vbuf_append2(&wsp->headers, head + ctlen, headlen - ctlen);
    int r = -1;
    // The document gets what remains after the length field and the header; this may be 0 bytes,
    // which wbxml_parse refuses.
    wbxml_parse(info, head + headlen, len - used - headlen, &r);
    if (r != 0)
        return fail(4);
    *result = 0;
    return 0;
}

// The first byte is the transaction identifier, the second the PDU type. The caller owns the
// returned push and releases it with wsp_free.
wsp_t* wsp_parse(const vbuf_t* pdu)
{
    if (pdu == nullptr || vbuf_length(pdu) <= 1)
        return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(vbuf_notnull(pdu));
    if (p[1] != kPduPush)
        return nullptr;
    wsp_t* wsp = wsp_create();
    wsp->transactionid = p[0];
    wsp->pdutype = p[1];
    wsp_parseinfo_t info = {};
    info.wsp = wsp;
    vbuf_init0(&info.stringtable);
    int r = -1;
    wsp_parse_wappush(&info, p + 2, vbuf_length(pdu) - 2, &r);
    // The string table belongs to this read and not to the push, so it is released on success and
    // failure alike. The public identifier was copied out of it.
    vbuf_freeptr(&info.stringtable);
    if (r != 0) {
        // Also releases whatever the failed read had already stored in the push.
        wsp_free(wsp);
        return nullptr;
    }
    return wsp;
}

void node_dump(const node_t* node, vbuf_t* out)
{
    if (node != nullptr && out != nullptr)
        dump_node(node, out);
}

// Writes nothing when there is no tree, since the DOCTYPE takes its name from the root element.
// That name also forms the system identifier: a root called si gives one ending in "si.dtd".
void wsp_dump(const wsp_t* wsp, vbuf_t* out)
{
    if (wsp == nullptr || out == nullptr || wsp->tree == nullptr)
        return;
    xlog(LOG_DEBUG2, "%s: tree-top is `%s', contenttype `%s'\n", "wsp_dump", vbuf_notnull(&wsp->tree->name),
         vbuf_notnull(&wsp->contenttype));
    vbuf_append(out, "<?xml version=\"1.0\"?>\n<!DOCTYPE ");
    vbuf_appendcdatabuf(out, &wsp->tree->name);
    vbuf_append(out, " PUBLIC \"");
    vbuf_appendcdatabuf(out, &wsp->publicid);
    vbuf_append(out, "\"\n \"");
    vbuf_append(out, kDtdBase);
    vbuf_appendcdatabuf(out, &wsp->tree->name);
    vbuf_append(out, ".dtd\">\n");
    dump_node(wsp->tree, out);
}
