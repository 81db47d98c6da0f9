#include "extension/eei/eeidata.h"

#include <cbor.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "connector/connector.h"
#include "model/xlp.h"
#include "model/xlpkeys.h"
#include "routing/connectorgroup.h"

namespace {

/* How deep a peer may nest arrays, maps and tags. */
constexpr int kMaxDepth = 64;

/* Owns one reference of an item for the length of a scope. */
struct Item {
    cbor_item_t* item;
    explicit Item(cbor_item_t* i = nullptr) : item(i) {}
    ~Item()
    {
        if (item != nullptr)
            cbor_decref(&item);
    }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    cbor_item_t* release()
    {
        cbor_item_t* i = item;
        item = nullptr;
        return i;
    }
};

size_t key_length(const char* key, int keylen)
{
    if (key == nullptr)
        return 0;
    return keylen < 0 ? std::strlen(key) : static_cast<size_t>(keylen);
}

/* Strict UTF-8: no overlong forms, surrogates or code points above
 * U+10FFFF. */
bool valid_utf8(const unsigned char* s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t more = 0;
        uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i <= more)
            return false;
        for (size_t k = 1; k <= more; k++) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += more + 1;
    }
    return true;
}


bool add_member(cbor_item_t* map, const char* name, cbor_item_t* value)
{
    if (value == nullptr)
        return false;
    Item v(value);
    Item k(cbor_build_string(name));
    if (k.item == nullptr)
        return false;
    return cbor_map_add(map, cbor_pair{k.item, v.item});
}

bool array_append(cbor_item_t** array, cbor_item_t* value)
{
    if (value == nullptr)
        return false;
    Item v(value);
    if (*array == nullptr && (*array = cbor_new_indefinite_array()) == nullptr)
        return false;
    return cbor_array_push(*array, v.item);
}

/* Encoding.
 *
 * A message is written straight into one growing buffer: every head by
 * libcbor's cbor_encode_* functions, the bytes of a string copied after
 * its head. No item tree is built and freed per message, so encoding
 * costs a few reallocations of the buffer at most. The functions that
 * hand out items (eei_pbuf_to_cbor and its kin) load what this writer
 * wrote, so both kinds of caller get the same bytes. */

/* The longest head: the initial byte and an eight-byte argument. */
constexpr size_t kMaxHead = 9;

class Writer {
public:
    Writer() = default;
    ~Writer() { zek_free(buf_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    size_t size() const { return len_; }
    const uint8_t* data() const { return buf_; }
    /* Drops what was written from mark on. */
    void truncate(size_t mark) { len_ = mark; }

    /* A head through one of the cbor_encode_* functions of a value. */
    template <typename T>
    void head(size_t (*encode)(T, unsigned char*, size_t), T value)
    {
        reserve(kMaxHead);
        len_ += encode(value, buf_ + len_, kMaxHead);
    }
    /* A head without argument (the start of an indefinite item, a
     * break). */
    void head(size_t (*encode)(unsigned char*, size_t))
    {
        reserve(kMaxHead);
        len_ += encode(buf_ + len_, kMaxHead);
    }
    /* A head of value placed at mark, before what was written since. */
    void insert_head(size_t mark, size_t (*encode)(size_t, unsigned char*, size_t), size_t value)
    {
        unsigned char h[kMaxHead];
        size_t n = encode(value, h, sizeof h);
        reserve(n);
        std::memmove(buf_ + mark + n, buf_ + mark, len_ - mark);
        std::memcpy(buf_ + mark, h, n);
        len_ += n;
    }
    void text(const char* s, size_t n)
    {
        head(cbor_encode_string_start, n);
        bytes(s, n);
    }
    void text(const char* s) { text(s, std::strlen(s)); }
    void bytestring(const void* s, size_t n)
    {
        head(cbor_encode_bytestring_start, n);
        bytes(s, n);
    }
    /* The buffer (release with zek_free) and its length. */
    uint8_t* release(size_t* len)
    {
        uint8_t* out = buf_;
        if (len != nullptr)
            *len = len_;
        buf_ = nullptr;
        len_ = cap_ = 0;
        return out;
    }

private:
    void bytes(const void* s, size_t n)
    {
        if (n == 0)
            return;
        reserve(n);
        std::memcpy(buf_ + len_, s, n);
        len_ += n;
    }
    void reserve(size_t more)
    {
        if (cap_ - len_ >= more)
            return;
        size_t cap = cap_ != 0 ? cap_ * 2 : 1024;
        while (cap - len_ < more)
            cap *= 2;
        buf_ = static_cast<uint8_t*>(zek_realloc(buf_, cap));
        cap_ = cap;
    }

    uint8_t* buf_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

/* The one item the writer holds, or NULL. */
cbor_item_t* load(const Writer& w)
{
    cbor_load_result loaded{};
    cbor_item_t* item = cbor_load(w.data(), w.size(), &loaded);
    if (item != nullptr && loaded.error.code != CBOR_ERR_NONE)
        cbor_decref(&item);
    return item;
}

/* A text string, or a byte string for bytes that are not UTF-8. */
void put_text_or_bytes(Writer& w, const char* bytes, size_t len)
{
    if (bytes == nullptr)
        bytes = "";
    if (valid_utf8(reinterpret_cast<const unsigned char*>(bytes), len))
        w.text(bytes, len);
    else
        w.bytestring(bytes, len);
}

/* An integer of the narrowest fixed width that holds it; negative
 * values at eight bytes. */
void put_int(Writer& w, int64_t value)
{
    if (value < 0)
        w.head(cbor_encode_negint64, static_cast<uint64_t>(-1 - value));
    else if (value > 4294967295LL)
        w.head(cbor_encode_uint64, static_cast<uint64_t>(value));
    else if (value > 65535)
        w.head(cbor_encode_uint32, static_cast<uint32_t>(value));
    else if (value >= 256)
        w.head(cbor_encode_uint16, static_cast<uint16_t>(value));
    else
        w.head(cbor_encode_uint8, static_cast<uint8_t>(value));
}

/* A 32-bit signed value at full width. */
void put_int32(Writer& w, int64_t value)
{
    if (value < 0)
        w.head(cbor_encode_negint32, static_cast<uint32_t>(-1 - value));
    else
        w.head(cbor_encode_uint32, static_cast<uint32_t>(value));
}

/* A text member of the record, left out when empty. Bytes that are not
 * UTF-8 (a binary TPDU) go as a byte string: an invalid text string is
 * refused by strict readers, this one included. */
void put_text_member(Writer& w, const char* name, const vbuf_t& text)
{
    if (vbuf_length(&text) == 0)
        return;
    w.text(name);
    put_text_or_bytes(w, vbuf_tostring(&text), static_cast<size_t>(vbuf_length(&text)));
}

enum class Encoded { Item, Nothing, Failed };

Encoded put_value(Writer& w, const eei_named_value_t* value);

/* The values of list, each under its key; values that encode to nothing
 * are left out. False when one cannot be encoded. */
bool put_members(Writer& w, const pbuf_t* list)
{
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* v = static_cast<const eei_named_value_t*>(pbuf_getat(list, i));
        if (v == nullptr)
            continue;
        size_t mark = w.size();
        w.text(vbuf_notnull(&v->key), static_cast<size_t>(vbuf_length(&v->key)));
        Encoded e = put_value(w, v);
        if (e == Encoded::Failed)
            return false;
        if (e == Encoded::Nothing)
            w.truncate(mark);
    }
    return true;
}

/* A value inside a message: an empty map is written, an empty string or
 * array is not. */
Encoded put_value(Writer& w, const eei_named_value_t* value)
{
    switch (value->valuetype) {
    case EEI_TYPE_STRING:
        if (vbuf_length(&value->strvalue) == 0)
            return Encoded::Nothing;
        w.bytestring(vbuf_tostring(&value->strvalue), static_cast<size_t>(vbuf_length(&value->strvalue)));
        return Encoded::Item;
    case EEI_TYPE_INT64:
        put_int(w, value->int64value);
        return Encoded::Item;
    case EEI_TYPE_ARRAY: {
        /* A definite array counts what was written: its head goes in
         * front of the elements once they are. */
        size_t mark = w.size();
        size_t count = 0;
        for (int i = 0; i < pbuf_size(&value->values); i++) {
            auto* v = static_cast<const eei_named_value_t*>(pbuf_getat(&value->values, i));
            if (v == nullptr)
                continue;
            Encoded e = put_value(w, v);
            if (e == Encoded::Failed)
                return Encoded::Failed;
            if (e == Encoded::Item)
                count++;
        }
        if (count == 0)
            return Encoded::Nothing;
        w.insert_head(mark, cbor_encode_array_start, count);
        return Encoded::Item;
    }
    case EEI_TYPE_MAP:
        w.head(cbor_encode_indef_map_start);
        if (!put_members(w, &value->values))
            return Encoded::Failed;
        w.head(cbor_encode_break);
        return Encoded::Item;
    default:
        return Encoded::Failed;
    }
}

/* A list as an indefinite map; nothing when none of its values encodes
 * to anything. */
Encoded put_list_map(Writer& w, const pbuf_t* list)
{
    if (pbuf_size(list) == 0)
        return Encoded::Nothing;
    size_t mark = w.size();
    w.head(cbor_encode_indef_map_start);
    size_t body = w.size();
    if (!put_members(w, list))
        return Encoded::Failed;
    if (w.size() == body) {
        w.truncate(mark);
        return Encoded::Nothing;
    }
    w.head(cbor_encode_break);
    return Encoded::Item;
}

/* A member of the record: name and value, or nothing when the value
 * encodes to nothing. False when it cannot be encoded. */
template <typename Put>
bool put_member(Writer& w, const char* name, Put put)
{
    size_t mark = w.size();
    w.text(name);
    Encoded e = put();
    if (e == Encoded::Nothing)
        w.truncate(mark);
    return e != Encoded::Failed;
}

bool put_list(Writer& w, const char* name, const pbuf_t* list)
{
    if (pbuf_size(list) == 0)
        return true;
    return put_member(w, name, [&] { return put_list_map(w, list); });
}

/* The options that may occur several times, collected into arrays
 * written after the other options, in this order. */
struct Collected {
    int key;
    const char* name;
};
constexpr Collected kCollected[] = {
    {XLP_KEY_SMPPOPTION, "SMPPOPTION"},
    {XLP_KEY_EXTRA_DESTADDR, "EXTRA_DESTADDR"},
    {XLP_KEY_PART_ID, "PART_ID"},
    {XLP_KEY_CUSTOM_OPTION, "CUSTOM_OPTION"},
};

bool is_collected(int key)
{
    for (const Collected& c : kCollected)
        if (c.key == key)
            return true;
    return false;
}

/* MSGCLASS and CHARCODE are only noted: they go after the other options,
 * with their defaults when the entry has none. */
bool note_class(xlp_option_t* option, int* msgclass, int* charcode)
{
    if (option->key == XLP_KEY_MSGCLASS) {
        *msgclass = xlp_option_getint(option, *msgclass);
        return true;
    }
    if (option->key == XLP_KEY_CHARCODE) {
        *charcode = xlp_option_getint(option, *charcode);
        return true;
    }
    return false;
}

/* The value of an option; false (nothing written) for one without a
 * value. */
bool put_option_value(Writer& w, xlp_option_t* option)
{
    switch (option->valuetype) {
    case XLP_TYPE_STRING:
    case XLP_TYPE_TIME: {
        int len = 0;
        const char* text = xlp_option_get2(option, &len);
        if (text == nullptr)
            return false;
        put_text_or_bytes(w, text, static_cast<size_t>(len));
        return true;
    }
    case XLP_TYPE_INT:
        put_int(w, option->u.value);
        return true;
    case XLP_TYPE_INT64:
        /* The whole 64 bits: a 32-bit cut would corrupt the value. */
        put_int(w, option->u.value64);
        return true;
    default:
        return false;
    }
}

/* The member name of an option: its keyword, else its number. */
const char* option_name(int key, char (&number)[16])
{
    if (const char* keyword = xlp_getkeyword(key))
        return keyword;
    std::snprintf(number, sizeof number, "0x%x", static_cast<unsigned>(key));
    return number;
}

struct QeWalk {
    Writer* w;
    int msgclass;
    int charcode;
    /* Copies: the walk hands out an entry's options for its callback only. */
    std::vector<xlp_option_t*> collected;
    ~QeWalk()
    {
        for (xlp_option_t* option : collected)
            xlp_option_free(option);
    }
};

void put_qe_option(xlp_option_t* option, void* arg)
{
    auto* walk = static_cast<QeWalk*>(arg);
    if (option == nullptr || xlp_option_isdeleted(option) || note_class(option, &walk->msgclass, &walk->charcode))
        return;
    if (is_collected(option->key)) {
        if (walk->collected.empty())
            walk->collected.reserve(8);
        walk->collected.push_back(xlp_option_dup(option));
        return;
    }
    char number[16];
    Writer& w = *walk->w;
    size_t mark = w.size();
    w.text(option_name(option->key, number));
    if (!put_option_value(w, option))
        w.truncate(mark);
}

/* The map of a queue entry's options. */
void put_qe(Writer& w, QE* qe)
{
    w.head(cbor_encode_indef_map_start);
    QeWalk walk{&w, 1, 0, {}};
    qe_foreach_option(qe, put_qe_option, &walk);
    w.text("MSGCLASS");
    put_int(w, walk.msgclass);
    w.text("CHARCODE");
    put_int(w, walk.charcode);
    for (const Collected& c : kCollected) {
        size_t mark = w.size();
        w.text(c.name);
        w.head(cbor_encode_indef_array_start);
        size_t body = w.size();
        for (xlp_option_t* option : walk.collected)
            if (option->key == c.key)
                put_option_value(w, option);
        if (w.size() == body)
            w.truncate(mark);
        else
            w.head(cbor_encode_break);
    }
    w.head(cbor_encode_break);
}

/* Decoding. */

/* Walks one data item of the raw bytes from *pos: its lengths must fit in
 * what is left (every element takes at least one byte), indefinite
 * strings hold chunks of their own kind, text is UTF-8, nesting is
 * bounded. Linear in the bytes, so nothing a peer declares makes the
 * reader allocate more than the message holds. */
bool well_formed(const uint8_t* p, size_t n, size_t* pos, int depth, bool* is_break)
{
    if (is_break != nullptr)
        *is_break = false;
    if (*pos >= n || depth > kMaxDepth)
        return false;
    uint8_t initial = p[(*pos)++];
    int major = initial >> 5;
    int info = initial & 0x1F;
    if (info == 31) {
        switch (major) {
        case 2:
        case 3:
            for (;;) {
                if (*pos >= n)
                    return false;
                if (p[*pos] == 0xFF) {
                    (*pos)++;
                    return true;
                }
                if ((p[*pos] >> 5) != major || (p[*pos] & 0x1F) == 31)
                    return false;
                if (!well_formed(p, n, pos, depth + 1, nullptr))
                    return false;
            }
        case 4:
        case 5:
            for (size_t items = 0;; items++) {
                bool brk = false;
                if (!well_formed(p, n, pos, depth + 1, &brk))
                    return false;
                if (brk)
                    return major == 4 || items % 2 == 0;
            }
        case 7:
            if (is_break == nullptr)
                return false;
            *is_break = true;
            return true;
        default:
            return false;
        }
    }
    if (info >= 28)
        return false;
    uint64_t arg = static_cast<uint64_t>(info);
    if (info >= 24) {
        size_t width = size_t{1} << (info - 24);
        if (n - *pos < width)
            return false;
        arg = 0;
        for (size_t i = 0; i < width; i++)
            arg = (arg << 8) | p[(*pos)++];
    }
    size_t left = n - *pos;
    switch (major) {
    case 2:
    case 3:
        if (arg > left || (major == 3 && !valid_utf8(p + *pos, static_cast<size_t>(arg))))
            return false;
        *pos += static_cast<size_t>(arg);
        return true;
    case 4:
    case 5: {
        uint64_t items = major == 5 ? arg * 2 : arg;
        if (arg > left || items > left)
            return false;
        for (uint64_t i = 0; i < items; i++)
            if (!well_formed(p, n, pos, depth + 1, nullptr))
                return false;
        return true;
    }
    case 6:
        /* Tags 6 to 20 in the initial byte are unassigned: refused like
         * the unassigned simple values. */
        if (info >= 6 && info <= 20)
            return false;
        return well_formed(p, n, pos, depth + 1, nullptr);
    case 7:
        /* Simple values 0 to 19 are unassigned, and a simple value in a
         * byte of its own is not one a writer may use. */
        return info >= 20 && info != 24;
    default:
        return true;
    }
}

/* The reader builds the record as it walks the bytes, in one pass and
 * without an item tree. It checks what well_formed checks as it goes:
 * every length against the bytes left, text as UTF-8, nesting depth; what
 * it does not read (values of unknown members, tags, keys that are no
 * text) well_formed checks and skips. */
struct Reader {
    const uint8_t* p;
    size_t n;
    size_t pos;

    bool at_break() const { return pos < n && p[pos] == 0xFF; }
    size_t left() const { return n - pos; }
};

struct Head {
    int major;
    bool indefinite; /* for major 7: a break */
    uint64_t arg;    /* the value, length or count */
};

/* The head of the next item; false when it is cut short or not one a
 * well-formed item may have. */
bool read_head(Reader& r, Head* h)
{
    if (r.pos >= r.n)
        return false;
    uint8_t initial = r.p[r.pos++];
    int info = initial & 0x1F;
    h->major = initial >> 5;
    h->indefinite = info == 31;
    h->arg = static_cast<uint64_t>(info);
    if (info == 31)
        return h->major >= 2 && h->major != 6;
    if (info >= 28)
        return false;
    if (info >= 24) {
        size_t width = size_t{1} << (info - 24);
        if (r.left() < width)
            return false;
        h->arg = 0;
        for (size_t i = 0; i < width; i++)
            h->arg = (h->arg << 8) | r.p[r.pos++];
    }
    return true;
}

/* Checks and skips the item that starts at start. */
bool skip_from(Reader& r, size_t start, int depth)
{
    r.pos = start;
    return well_formed(r.p, r.n, &r.pos, depth, nullptr);
}

/* Consumes the break that ends an indefinite item. */
bool read_break(Reader& r)
{
    if (!r.at_break())
        return false;
    r.pos++;
    return true;
}

/* The bytes of a text or byte string whose head was read, definite or in
 * chunks, appended to out. */
bool read_string(Reader& r, const Head& h, vbuf_t* out, int depth)
{
    if (h.indefinite) {
        if (depth + 1 > kMaxDepth)
            return false;
        while (!r.at_break()) {
            Head chunk{};
            if (!read_head(r, &chunk) || chunk.major != h.major || chunk.indefinite ||
                !read_string(r, chunk, out, depth + 1))
                return false;
        }
        return read_break(r);
    }
    if (h.arg > r.left() || h.arg > static_cast<uint64_t>(INT_MAX))
        return false;
    const uint8_t* s = r.p + r.pos;
    auto len = static_cast<size_t>(h.arg);
    if (h.major == 3 && !valid_utf8(s, len))
        return false;
    vbuf_append2(out, s, static_cast<int>(len));
    r.pos += len;
    return true;
}

/* Each member of the map (at depth) whose head was read: on_member(key)
 * reads the value of a member with a definite text key; any other
 * member is checked and skipped. */
template <typename OnMember>
bool read_map(Reader& r, const Head& h, int depth, OnMember on_member)
{
    for (uint64_t i = 0; h.indefinite ? !r.at_break() : i < h.arg; i++) {
        size_t start = r.pos;
        Head key{};
        if (!read_head(r, &key))
            return false;
        if (key.major == 3 && !key.indefinite && depth + 1 <= kMaxDepth) {
            if (key.arg > r.left())
                return false;
            std::string_view name(reinterpret_cast<const char*>(r.p + r.pos), static_cast<size_t>(key.arg));
            if (!valid_utf8(r.p + r.pos, name.size()))
                return false;
            r.pos += name.size();
            if (!on_member(name))
                return false;
        } else if (!skip_from(r, start, depth + 1) || !skip_from(r, r.pos, depth + 1)) {
            return false;
        }
    }
    return !h.indefinite || read_break(r);
}

enum class Decoded { Value, Skipped, Unreadable };

Decoded read_pair(Reader& r, std::string_view key, int depth, eei_named_value_t** out);

/* Room for the elements a definite array or map declares, capped: what
 * it declares is read before it is trusted. */
void reserve_slots(pbuf_t* list, const Head& h)
{
    if (!h.indefinite && h.arg > 0)
        pbuf_ensure(list, static_cast<int>(h.arg < 64 ? h.arg : 64));
}

/* The members of a map (at depth), appended to list in map order. */
bool read_members(Reader& r, const Head& h, int depth, pbuf_t* list)
{
    reserve_slots(list, h);
    return read_map(r, h, depth, [&](std::string_view key) {
        eei_named_value_t* v = nullptr;
        Decoded d = read_pair(r, key, depth + 1, &v);
        if (d == Decoded::Value)
            pbuf_append(list, v);
        return d != Decoded::Unreadable;
    });
}

/* One named value at depth. Integers outside the 64-bit signed range make
 * the whole message unreadable; tags, floating-point and simple values
 * have no named form and are left out, the rest of the message is
 * read. */
Decoded read_pair(Reader& r, std::string_view key, int depth, eei_named_value_t** out)
{
    *out = nullptr;
    size_t start = r.pos;
    Head h{};
    if (depth > kMaxDepth || !read_head(r, &h))
        return Decoded::Unreadable;
    if (h.major >= 6) {
        if (!skip_from(r, start, depth))
            return Decoded::Unreadable;
        xlog(LOG_WARNING, "%s: unhandled cbor data type %d\n", "eei_cbor_to_pair", h.major);
        return Decoded::Skipped;
    }
    eei_named_value_t* v = eei_named_value_create();
    vbuf_append2(&v->key, key.data(), static_cast<int>(key.size()));
    bool ok = true;
    switch (h.major) {
    case 0:
    case 1:
        v->valuetype = EEI_TYPE_INT64;
        ok = h.arg <= static_cast<uint64_t>(INT64_MAX);
        v->int64value = h.major == 0 ? static_cast<int64_t>(h.arg) : -1 - static_cast<int64_t>(h.arg);
        break;
    case 2:
    case 3:
        v->valuetype = EEI_TYPE_STRING;
        ok = read_string(r, h, &v->strvalue, depth);
        break;
    case 4:
        v->valuetype = EEI_TYPE_ARRAY;
        reserve_slots(&v->values, h);
        for (uint64_t i = 0; ok && (h.indefinite ? !r.at_break() : i < h.arg); i++) {
            eei_named_value_t* element = nullptr;
            Decoded d = read_pair(r, {}, depth + 1, &element);
            if (d == Decoded::Unreadable)
                ok = false;
            else if (d == Decoded::Value)
                pbuf_append(&v->values, element);
        }
        ok = ok && (!h.indefinite || read_break(r));
        break;
    default:
        v->valuetype = EEI_TYPE_MAP;
        ok = read_members(r, h, depth, &v->values);
        break;
    }
    if (!ok) {
        eei_named_value_free(v);
        return Decoded::Unreadable;
    }
    *out = v;
    return Decoded::Value;
}

/* A member whose value must be a map: its list replaces the one in
 * place; a value of another kind is checked and skipped. */
bool read_list(Reader& r, size_t start, const Head& h, pbuf_t** place)
{
    if (h.major != 5)
        return skip_from(r, start, 1);
    pbuf_t* list = pbuf_create(4, 0, eei_named_value_free);
    if (!read_members(r, h, 1, list)) {
        pbuf_free(list);
        return false;
    }
    pbuf_free(*place);
    *place = list;
    return true;
}

/* One member of the message (at depth 1); members of the wrong kind are
 * ignored. */
bool read_member(eei_data_t* data, std::string_view key, Reader& r)
{
    size_t start = r.pos;
    Head h{};
    if (!read_head(r, &h))
        return false;
    bool is_int = h.major == 0 || h.major == 1;
    /* -1 - n for a negative, whatever its width. */
    int64_t number = h.major == 0 ? static_cast<int64_t>(h.arg) : -1 - static_cast<int64_t>(h.arg);
    if (key == "cmd") {
        /* A command this side does not know reads as none. */
        if (is_int && number >= EEI_CMD_NOOP && number <= EEI_CMD_CALL_DLL_FUNC_RESP)
            data->cmd = static_cast<eei_cmd_t>(number);
    } else if (key == "status") {
        if (is_int)
            data->status = static_cast<int>(number);
    } else if (key == "function_mask") {
        if (is_int)
            data->function_mask = h.major == 0 ? h.arg : static_cast<uint64_t>(number);
    } else if (key == "result") {
        if (is_int)
            data->result = static_cast<int32_t>(number);
    } else if (key == "error_code") {
        if (is_int)
            data->error_code = static_cast<int>(number);
    } else {
        struct TextMember {
            std::string_view name;
            vbuf_t eei_data_t::*field;
        };
        static constexpr TextMember kTexts[] = {
            {"filename", &eei_data_t::filename},     {"function_name", &eei_data_t::function_name},
            {"plugin_arg", &eei_data_t::plugin_arg}, {"route", &eei_data_t::route},
            {"route_data", &eei_data_t::route_data}, {"error_message", &eei_data_t::error_message},
            {"tpdu", &eei_data_t::tpdu},
        };
        for (const TextMember& t : kTexts)
            if (key == t.name) {
                /* A later member of the name replaces an earlier one; one
                 * that is no string leaves it empty. */
                vbuf_t* field = &(data->*t.field);
                vbuf_freeptr(field);
                vbuf_init0(field);
                if (h.major == 2 || h.major == 3)
                    return read_string(r, h, field, 1);
                return skip_from(r, start, 1);
            }
        struct ListMember {
            std::string_view name;
            pbuf_t* eei_data_t::*field;
        };
        static constexpr ListMember kLists[] = {
            {"qe", &eei_data_t::qe_server},         {"dlrinfo", &eei_data_t::dlrinfo},
            {"connector", &eei_data_t::connector},  {"connectors", &eei_data_t::connectors},
            {"groups", &eei_data_t::groups},        {"args", &eei_data_t::args},
        };
        for (const ListMember& l : kLists)
            if (key == l.name)
                return read_list(r, start, h, &(data->*l.field));
        if (key == "dbprofile") {
            r.pos = start;
            eei_named_value_t* v = nullptr;
            if (read_pair(r, key, 1, &v) == Decoded::Unreadable)
                return false;
            eei_named_value_free(data->dbprofile);
            data->dbprofile = v;
            return true;
        }
    }
    return skip_from(r, start, 1);
}

/* The head of the map that bytes hold, the reader after it. */
bool open_map(const uint8_t* bytes, size_t len, Reader* r, Head* h)
{
    if (bytes == nullptr || len == 0)
        return false;
    *r = Reader{bytes, len, 0};
    return read_head(*r, h) && h->major == 5;
}

}  // namespace

/* Records. */

eei_data_t* eei_data_create(eei_cmd_t cmd)
{
    auto* data = static_cast<eei_data_t*>(zek_calloc(1, sizeof(eei_data_t)));
    data->cmd = cmd;
    for (vbuf_t* b : {&data->filename, &data->function_name, &data->error_message, &data->plugin_arg, &data->route,
                      &data->route_data, &data->tpdu})
        vbuf_init0(b);
    return data;
}

void eei_data_free(eei_data_t* data)
{
    if (data == nullptr)
        return;
    for (vbuf_t* b : {&data->filename, &data->function_name, &data->error_message, &data->plugin_arg, &data->route,
                      &data->route_data, &data->tpdu})
        vbuf_freeptr(b);
    for (pbuf_t* p : {data->connectors, data->connector, data->qe_server, data->dlrinfo, data->groups, data->args})
        pbuf_free(p);
    eei_named_value_free(data->dbprofile);
    zek_free(data);
}

eei_named_value_t* eei_named_value_create(void)
{
    /* Every member is set below: no zeroing first. */
    auto* v = static_cast<eei_named_value_t*>(zek_malloc(sizeof(eei_named_value_t)));
    v->valuetype = EEI_TYPE_NONE;
    v->int64value = 0;
    vbuf_init0(&v->key);
    vbuf_init0(&v->strvalue);
    /* A zeroed array that owns its elements: no slot array until the
     * first element, as most values are strings and integers. */
    v->values = pbuf_t{0, 0, 8, nullptr, eei_named_value_free, nullptr};
    return v;
}

namespace {

eei_named_value_t* named(const char* key, size_t keylen, eei_type_t type)
{
    eei_named_value_t* v = eei_named_value_create();
    v->valuetype = type;
    if (keylen > 0)
        vbuf_append2(&v->key, key, static_cast<int>(keylen));
    return v;
}

}  // namespace

eei_named_value_t* eei_named_value_create_string(const char* key, const char* text, int len)
{
    if (text == nullptr)
        return nullptr;
    size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
    if (n == 0)
        return nullptr;
    eei_named_value_t* v = named(key, key_length(key, -1), EEI_TYPE_STRING);
    vbuf_append2(&v->strvalue, text, static_cast<int>(n));
    return v;
}

eei_named_value_t* eei_named_value_create_int(const char* key, int64_t value)
{
    eei_named_value_t* v = named(key, key_length(key, -1), EEI_TYPE_INT64);
    v->int64value = value;
    return v;
}

eei_named_value_t* eei_named_value_create_decimal(const char* key, double value)
{
    char text[64];
    int n = std::snprintf(text, sizeof text, "%.2lf", value);
    eei_named_value_t* v = named(key, key_length(key, -1), EEI_TYPE_STRING);
    vbuf_append2(&v->strvalue, text, n < static_cast<int>(sizeof text) ? n : static_cast<int>(sizeof text) - 1);
    return v;
}

eei_named_value_t* eei_named_value_create_array(const char* key, int keylen)
{
    return named(key, key_length(key, keylen), EEI_TYPE_ARRAY);
}

eei_named_value_t* eei_named_value_create_map(const char* key, int keylen)
{
    return named(key, key_length(key, keylen), EEI_TYPE_MAP);
}

void eei_named_value_free(void* value)
{
    auto* v = static_cast<eei_named_value_t*>(value);
    if (v == nullptr)
        return;
    vbuf_freeptr(&v->key);
    vbuf_freeptr(&v->strvalue);
    pbuf_destroy(&v->values);
    zek_free(v);
}

void eei_named_value_map_replace_int(pbuf_t* list, const char* key, int value)
{
    if (key == nullptr)
        return;
    std::string_view wanted(key);
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* v = static_cast<eei_named_value_t*>(pbuf_getat(list, i));
        if (v == nullptr ||
            std::string_view(vbuf_notnull(&v->key), static_cast<size_t>(vbuf_length(&v->key))) != wanted)
            continue;
        v->valuetype = EEI_TYPE_INT64;
        v->int64value = value;
        vbuf_freeptr(&v->strvalue);
        vbuf_init0(&v->strvalue);
        pbuf_clear(&v->values);
        return;
    }
}

int64_t eei_named_value_get_int(const eei_named_value_t* value, int64_t defval)
{
    if (value == nullptr)
        return defval;
    if (value->valuetype == EEI_TYPE_INT64)
        return value->int64value;
    if (value->valuetype != EEI_TYPE_STRING || vbuf_length(&value->strvalue) == 0)
        return defval;
    const char* text = vbuf_tostring(&value->strvalue);
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(text, &end, 10);
    if (end == text || errno != 0)
        return defval;
    return n;
}

void eei_append_pair(pbuf_t** place, eei_named_value_t* value)
{
    if (value == nullptr)
        return;
    if (*place == nullptr)
        *place = pbuf_create(4, 0, eei_named_value_free);
    pbuf_append(*place, value);
}

void eei_append_list(pbuf_t** place, eei_named_value_t* value)
{
    if (value == nullptr)
        return;
    if (pbuf_size(&value->values) == 0) {
        eei_named_value_free(value);
        return;
    }
    eei_append_pair(place, value);
}

void eei_append_int(pbuf_t** place, const char* key, int keylen, int64_t value)
{
    eei_named_value_t* v = named(key, key_length(key, keylen), EEI_TYPE_INT64);
    v->int64value = value;
    eei_append_pair(place, v);
}

void eei_append_string(pbuf_t** place, const char* key, int keylen, const void* bytes, int len)
{
    eei_named_value_t* v = named(key, key_length(key, keylen), EEI_TYPE_STRING);
    if (bytes != nullptr && len > 0)
        vbuf_append2(&v->strvalue, bytes, len);
    eei_append_pair(place, v);
}

void eei_add_group(vbuf_t* group, pbuf_t* members, void* out)
{
    auto** list = static_cast<pbuf_t**>(out);
    for (int i = 0; i < pbuf_size(members); i++) {
        auto* item = static_cast<connectoritem_t*>(pbuf_getat(members, i));
        if (item == nullptr || item->connector == nullptr)
            continue;
        eei_named_value_t* member = eei_named_value_create_map(vbuf_notnull(group), vbuf_length(group));
        if (eei_named_value_t* name = eei_named_value_create_string("name", item->connector->name, -1))
            pbuf_append(&member->values, name);
        pbuf_append(&member->values, eei_named_value_create_int("weight", item->weight));
        eei_append_pair(list, member);
    }
}


/* Encoding. */

cbor_item_t* eei_build_cbor_int(int64_t value)
{
    Writer w;
    put_int(w, value);
    return load(w);
}

int eei_pbuf_to_cbor(const pbuf_t* list, cbor_item_t** place)
{
    *place = nullptr;
    Writer w;
    w.head(cbor_encode_indef_map_start);
    if (!put_members(w, list))
        return 0;
    w.head(cbor_encode_break);
    *place = load(w);
    return *place != nullptr ? 1 : 0;
}

int eei_map_add_pbuf(cbor_item_t* map, const pbuf_t* list, const char* name)
{
    Writer w;
    switch (put_list_map(w, list)) {
    case Encoded::Failed: return 0;
    /* A list whose values all encode to nothing is left out like an
     * empty one. */
    case Encoded::Nothing: return 1;
    default: return add_member(map, name, load(w)) ? 1 : 0;
    }
}

int eei_cbor_add_array(cbor_item_t* map, const char* name, cbor_item_t* array)
{
    if (array == nullptr || cbor_array_size(array) == 0)
        return 1;
    return add_member(map, name, cbor_incref(array)) ? 1 : 0;
}

void eei_cbor_add_qe_option(xlp_option_t* option, void* arg)
{
    auto* info = static_cast<eei_qe_info_t*>(arg);
    if (!info->success || option == nullptr || xlp_option_isdeleted(option) ||
        note_class(option, &info->msgclass, &info->charcode))
        return;
    Writer w;
    if (!put_option_value(w, option))
        return;
    cbor_item_t* value = load(w);
    switch (option->key) {
    case XLP_KEY_SMPPOPTION: info->success = array_append(&info->smpp_option, value); return;
    case XLP_KEY_CUSTOM_OPTION: info->success = array_append(&info->custom_option, value); return;
    case XLP_KEY_PART_ID: info->success = array_append(&info->part_id, value); return;
    case XLP_KEY_EXTRA_DESTADDR: info->success = array_append(&info->extra_destaddr, value); return;
    default: break;
    }
    char number[16];
    info->success = add_member(info->root, option_name(option->key, number), value);
}

int eei_cbor_add_qe(QE* qe, cbor_item_t* map)
{
    Writer w;
    put_qe(w, qe);
    return add_member(map, "qe", load(w)) ? 1 : 0;
}

uint8_t* eei_serialize(const eei_data_t* data, size_t* len)
{
    if (len != nullptr)
        *len = 0;
    if (data == nullptr)
        return nullptr;
    Writer w;
    w.head(cbor_encode_indef_map_start);
    if (data->cmd != 0) {
        w.text("cmd");
        w.head(cbor_encode_uint8, static_cast<uint8_t>(data->cmd & 0xFF));
    }
    if (data->status != 0) {
        w.text("status");
        w.head(cbor_encode_uint8, static_cast<uint8_t>(data->status & 0xFF));
    }
    if (data->result != 0) {
        w.text("result");
        put_int32(w, data->result);
    }
    if (data->function_mask != 0) {
        w.text("function_mask");
        w.head(cbor_encode_uint64, static_cast<uint64_t>(data->function_mask));
    }
    put_text_member(w, "filename", data->filename);
    put_text_member(w, "function_name", data->function_name);
    put_text_member(w, "plugin_arg", data->plugin_arg);
    put_text_member(w, "route", data->route);
    put_text_member(w, "route_data", data->route_data);
    if (data->error_code != 0) {
        w.text("error_code");
        put_int32(w, static_cast<int32_t>(data->error_code));
    }
    put_text_member(w, "error_message", data->error_message);
    put_text_member(w, "tpdu", data->tpdu);
    if (data->qe_client != nullptr) {
        w.text("qe");
        put_qe(w, static_cast<QE*>(data->qe_client));
    }
    bool ok = put_list(w, "qe", data->qe_server) && put_list(w, "dlrinfo", data->dlrinfo) &&
              put_list(w, "connector", data->connector);
    if (ok && data->dbprofile != nullptr)
        ok = put_member(w, "dbprofile", [&] { return put_value(w, data->dbprofile); });
    ok = ok && put_list(w, "connectors", data->connectors) && put_list(w, "groups", data->groups) &&
         put_list(w, "args", data->args);
    if (!ok)
        return nullptr;
    w.head(cbor_encode_break);
    return w.release(len);
}

/* Decoding. */

pbuf_t* eei_cbor_to_pbuf(const cbor_item_t* map)
{
    if (map == nullptr || !cbor_isa_map(map))
        return nullptr;
    unsigned char* bytes = nullptr;
    size_t size = 0;
    size_t written = cbor_serialize_alloc(map, &bytes, &size);
    Reader r{};
    Head h{};
    pbuf_t* list = nullptr;
    if (written != 0 && open_map(bytes, written, &r, &h)) {
        list = pbuf_create(4, 0, eei_named_value_free);
        if (!read_members(r, h, 0, list) || r.pos != written) {
            pbuf_free(list);
            list = nullptr;
        }
    }
    std::free(bytes);
    return list;
}

eei_data_t* eei_deserialize(const void* bytes, size_t len)
{
    Reader r{};
    Head h{};
    if (!open_map(static_cast<const uint8_t*>(bytes), len, &r, &h))
        return nullptr;
    eei_data_t* data = eei_data_create(EEI_CMD_NOOP);
    if (!read_map(r, h, 0, [&](std::string_view key) { return read_member(data, key, r); }) || r.pos != len) {
        eei_data_free(data);
        return nullptr;
    }
    return data;
}
