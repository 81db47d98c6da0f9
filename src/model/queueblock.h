/* The packed option block of a queue entry: the records of its options,
 * their forms and the writes that keep a block's texts readable until the
 * entry settles. Private to the queue entry's own files (queuetype.cpp,
 * queuesettle.cpp); everyone else reads and writes options through
 * model/queuetype.h. C++ only.
 *
 * Conventions of this module:
 * - A Rec is a decoded record: where it lies in the block and what it
 *   holds; it is valid until the next write to the entry.
 * - The caller holds the entry (or its lock) for every read and write.
 */
#ifndef ZEK_MODEL_QUEUEBLOCK_H
#define ZEK_MODEL_QUEUEBLOCK_H

#ifdef __cplusplus

#include <malloc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/mem.h"
#include "model/queuerecord.h"
#include "model/xlp.h"

namespace qeblock {

/* Where a key lives in the entry. */
enum class Kind {
    holder,     /* a holder entry of the block */
    id,         /* id_private and the id text */
    text,       /* a cached text option of the block */
    textbuf,    /* REMOTEIP, XUSERNAME: a plain text of the block, present when not empty */
    number,     /* a cached integer option of the block */
    deltime,    /* deltime and holder entries */
    instance,   /* instance and holder entries */
    endsecs,    /* plain member */
    endmsecs,   /* plain member */
    udhfield,   /* a port or concatenation field of udh */
    udh,        /* the whole header */
    messagelen, /* derived, cannot be set */
};

struct Member {
    int key;
    Kind kind;
};

/* The cached options: at most one record each. */
constexpr Member members[] = {
    {QE_KEY_SOURCEADDR, Kind::text},       {QE_KEY_SOURCEADDRTON, Kind::number},
    {QE_KEY_SOURCEADDRNPI, Kind::number},  {QE_KEY_SOURCESUBADDRESS, Kind::text},
    {QE_KEY_DESTADDR, Kind::text},         {QE_KEY_DESTADDRTON, Kind::number},
    {QE_KEY_DESTADDRNPI, Kind::number},    {QE_KEY_MESSAGE, Kind::text},
    {QE_KEY_VP, Kind::number},             {QE_KEY_DLR, Kind::number},
    {QE_KEY_USERNAME, Kind::text},         {QE_KEY_MSGTYPE, Kind::number},
    {QE_KEY_MSGCLASS, Kind::number},       {QE_KEY_CHARCODE, Kind::number},
    {QE_KEY_PRIORITY, Kind::number},       {QE_KEY_SMSCOP, Kind::number},
    {QE_KEY_ROUTE, Kind::text},            {QE_KEY_MESSAGEMODE, Kind::number},
    {QE_KEY_CONNECTOR, Kind::text},        {QE_KEY_STATUS, Kind::number},
    {QE_KEY_SMSCID, Kind::text},           {QE_KEY_STARTSECS, Kind::number},
    {QE_KEY_STARTMSECS, Kind::number},     {QE_KEY_DCS, Kind::number},
    {QE_KEY_QPRIORITY, Kind::number},      {QE_KEY_PDUSEQMAX, Kind::number},
    {QE_KEY_ORIGSOURCEADDR, Kind::text},   {QE_KEY_ORIGDESTADDR, Kind::text},
    {QE_KEY_CHARGE, Kind::text},           {QE_KEY_CHARGE_COST, Kind::text},
    {QE_KEY_CHARGE_RESELLER, Kind::text},
};

/* Where a key that is not a member lives. */
constexpr Kind kind_of_other(int key)
{
    switch (key) {
    case QE_KEY_ID:
        return Kind::id;
    case QE_KEY_REMOTEIP:
    case QE_KEY_XUSERNAME:
        return Kind::textbuf;
    case QE_KEY_DELTIME:
        return Kind::deltime;
    case QE_KEY_INSTANCE:
        return Kind::instance;
    case QE_KEY_ENDSECS:
        return Kind::endsecs;
    case QE_KEY_ENDMSECS:
        return Kind::endmsecs;
    case QE_KEY_SOURCEPORT:
    case QE_KEY_DESTPORT:
    case QE_KEY_CONCATSMSREF:
    case QE_KEY_CONCATSMSSEQ:
    case QE_KEY_CONCATSMSMAX:
        return Kind::udhfield;
    case QE_KEY_UDH:
        return Kind::udh;
    case QE_KEY_MESSAGELEN:
        return Kind::messagelen;
    default:
        return Kind::holder;
    }
}

/* Every read and write of an entry's option asks where its key lives:
 * the answer for each key of the table is worked out once, when the
 * program is compiled. Keys past the table are kept in the holder. */
constexpr int kPlacedKeys = 256;

constexpr std::array<Kind, kPlacedKeys> make_places()
{
    std::array<Kind, kPlacedKeys> places{};
    for (int key = 0; key < kPlacedKeys; key++)
        places[static_cast<size_t>(key)] = kind_of_other(key);
    for (const Member& m : members)
        places[static_cast<size_t>(m.key)] = m.kind;
    return places;
}

constexpr std::array<Kind, kPlacedKeys> places = make_places();

inline Kind kind_of(int key)
{
    return key >= 0 && key < kPlacedKeys ? places[static_cast<size_t>(key)] : kind_of_other(key);
}

/* Keys whose value is an integer kept outside the holder. */
bool is_integer_cached(Kind kind);

inline int clamp_int(int64_t value)
{
    return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

inline bool fits_int(int64_t value) { return value >= INT_MIN && value <= INT_MAX; }

/* Keys whose records are holder entries. */
inline bool in_holder(int key)
{
    Kind kind = kind_of(key);
    return kind == Kind::holder || kind == Kind::deltime || kind == Kind::instance;
}

/* The option block.
 *
 * `opts` points at a block whose room is all the allocator gave it (less
 * the link, below), of which `optslen` bytes hold records, one per
 * option:
 *   tag    bits 3-4 the persistence state, bit 5 the deleted mark; the
 *          other five bits (0-2 low, 6-7 high) are the record's form,
 *          which gives its value type and how its value is kept (Form)
 *   key    one byte for keys up to 254 (all keywords); else 255, then
 *          the key's 32 bits, 7 bits a byte, low bits first
 *   then, by the form, either
 *   len    the value's length, 7 bits a byte
 *   value  the option's text (numbers in decimal), then a NUL
 *   or, for a text (type STRING) of at most kShortText bytes, the text and
 *   its NUL alone: the form holds the length;
 *   or, for an integer of a key whose text nobody reads, written in its
 *   plain decimal form, the number zigzag-coded 7 bits a byte: three
 *   bytes for the small numbers most of these keys hold, in place of
 *   five or more as text; an int from kSmallLeast to kSmallMost (the
 *   type of number, plan, report request, character code, status and
 *   priorities of nearly every message) is held by the form itself, and
 *   so is such an int of a holder entry, whose text readers are given
 *   as a constant;
 *   or nothing: an original address (ORIGSOURCEADDR, ORIGDESTADDR) equal
 *   to the address it was copied from reads that address's text (one
 *   written before its address is given that form when the entry
 *   settles). Before that address's record is written, the original
 *   takes a text of its own, so that a text read from either stays as it
 *   was read.
 * The numbers every entry is created with (kFresh) are one record with no
 * key: the tag, whose state bits and the byte after it hold the state of
 * each, until one of them needs a record of its own (expand_fresh).
 * A cached key has at most one record; holder entries keep their order.
 * A write that keeps a record's size writes it in place, an append goes
 * into the room left; any other write makes a new block and links the old
 * one to it, so that texts handed out before stay readable until the
 * entry settles (qe_settle), which frees the linked blocks and fits the
 * block to its records. Only a block made by such a write carries the
 * link, after its room (`optslinked`): a settled block is its records and
 * nothing more. */
/* The first block's room holds the records of a plain message with a full
 * 160-octet text (about 280 bytes), so that such a message is written into
 * one block until it settles. */
constexpr uint32_t kFirstRoom = 320;
/* The tag a record is built with (tag_of, Value): the value type + 1 in
 * bits 0-2 (0: no value), the state and the deleted mark where the block
 * keeps them, and the two ways a value may be kept instead of as text. A
 * record's own tag keeps the state bits and puts its form in the rest. */
constexpr unsigned kTagType = 0x07;
constexpr unsigned kTagStateShift = 3;
constexpr unsigned kTagDeleted = 0x20;
constexpr unsigned kTagStateBits = 0x38;
constexpr unsigned kTagNumber = 0x40;
constexpr unsigned kTagSame = 0x80;
constexpr unsigned kKeyEscape = 0xFF;

/* How a record keeps its value. */
enum class Keep : uint8_t {
    text,      /* length, text, NUL */
    number,    /* zigzag varint */
    same,      /* the address's text */
    small,     /* the number is the form's */
    shorttext, /* text and NUL; the length is the form's */
    fresh,     /* the creation numbers (kFresh): no key, their states */
};

struct Form {
    Keep keep = Keep::text;
    int8_t type = XLP_TYPE_NONE;
    int8_t value = 0; /* small: the number; shorttext: the length */
};

constexpr int kSmallLeast = -1;
constexpr int kSmallMost = 9;
constexpr uint32_t kShortText = 10;

/* A form is the tag's bits 0-2 and 6-7 as one number. The forms of the
 * plain text, number and shared records are the tags they are built with
 * (so a number is 8 + its type + 1, a shared text 16 + 2); the forms no
 * such tag takes hold the small numbers, then the short texts, then the
 * creation numbers. */
constexpr unsigned form_of_tag(unsigned tag) { return (tag & kTagType) | ((tag >> 3) & 0x18u); }

constexpr unsigned tag_of_form(unsigned form) { return (form & kTagType) | ((form & 0x18u) << 3); }

constexpr std::array<uint8_t, 23> kFreeForms = {5,  6,  7,  8,  10, 13, 14, 15, 16, 17, 19, 20,
                                               21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
static_assert(kFreeForms.size() == (kSmallMost - kSmallLeast + 1) + kShortText + 1 + 1,
              "every small number and short text length, and the creation numbers, have a form");

constexpr unsigned small_form(int64_t v) { return kFreeForms[static_cast<size_t>(v - kSmallLeast)]; }

constexpr unsigned short_form(uint32_t len) { return kFreeForms[kSmallMost - kSmallLeast + 1 + len]; }

constexpr unsigned kFreshForm = kFreeForms[kFreeForms.size() - 1];

constexpr std::array<Form, 32> make_forms()
{
    std::array<Form, 32> forms{};
    for (int type = XLP_TYPE_NONE; type <= XLP_TYPE_INT64; type++) {
        forms[static_cast<size_t>(type + 1)] = Form{Keep::text, static_cast<int8_t>(type), 0};
        forms[static_cast<size_t>(form_of_tag(kTagNumber | static_cast<unsigned>(type + 1)))] =
            Form{Keep::number, static_cast<int8_t>(type), 0};
    }
    forms[form_of_tag(kTagSame | (XLP_TYPE_STRING + 1))] = Form{Keep::same, XLP_TYPE_STRING, 0};
    for (int v = kSmallLeast; v <= kSmallMost; v++)
        forms[small_form(v)] = Form{Keep::small, XLP_TYPE_INT, static_cast<int8_t>(v)};
    for (uint32_t len = 0; len <= kShortText; len++)
        forms[short_form(len)] = Form{Keep::shorttext, XLP_TYPE_STRING, static_cast<int8_t>(len)};
    forms[kFreshForm] = Form{Keep::fresh, XLP_TYPE_INT, 0};
    return forms;
}

constexpr std::array<Form, 32> kForms = make_forms();

/* What follows a linked block's room: the block it replaced, with that
 * block's room and whether it is linked in turn. */
struct Link {
    unsigned char* older;
    uint32_t older_room;
    uint32_t older_linked;
};

constexpr uint32_t kLink = sizeof(Link);

inline unsigned char tag_of(int type, int state, bool deleted)
{
    return static_cast<unsigned char>((static_cast<unsigned>(type + 1) & kTagType) |
                                      ((static_cast<unsigned>(state) & 3u) << kTagStateShift) |
                                      (deleted ? kTagDeleted : 0u));
}

inline uint32_t varint_size(uint64_t v)
{
    uint32_t n = 1;
    for (; v >= 0x80; v >>= 7)
        n++;
    return n;
}

inline uint32_t put_varint(unsigned char* p, uint64_t v)
{
    uint32_t n = 0;
    for (; v >= 0x80; v >>= 7)
        p[n++] = static_cast<unsigned char>((v & 0x7F) | 0x80);
    p[n++] = static_cast<unsigned char>(v);
    return n;
}

uint64_t get_varint(const unsigned char* p, uint32_t* used);

inline uint32_t key_size(int key)
{
    auto k = static_cast<uint32_t>(key);
    return k < kKeyEscape ? 1 : 1 + varint_size(k);
}

uint32_t put_key(unsigned char* p, int key);

int get_key(const unsigned char* p, uint32_t* used);

/* The address an original address may share its text with; 0 for other
 * keys. */
int copied_from(int key);

/* The original address that may share the text of an address; 0 for
 * other keys. */
int copy_of(int key);

inline uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

inline int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

/* One record, decoded: where it lies among the records and what it holds. */
struct Rec {
    uint32_t pos = 0;
    uint32_t size = 0;
    uint32_t textpos = 0;
    uint32_t len = 0;
    int key = 0;
    int type = XLP_TYPE_NONE;
    int state = XLP_STATE_NEW;
    bool deleted = true;
    bool number = false; /* the value is `num`, not a text */
    bool same = false;   /* the text is the address's it was copied from (textpos, len: once resolved) */
    int64_t num = 0;
    int member = -1; /* which of the creation numbers' record (pos, size: that record's); -1 for others */
};

/* The numbers every entry is created with: QPRIORITY first, as the queue
 * order reads it at every comparison, then MSGTYPE, STATUS, MESSAGEMODE
 * and PRIORITY. Until one is deleted or set to another value they are one
 * record of two bytes, the form and the two bits of each one's state
 * (bits 3-5 of the tag, then the next byte), not five of two bytes each:
 * nearly every waiting entry keeps them as created. */
struct FreshNumber {
    int key;
    int value;
};

constexpr FreshNumber kFresh[] = {{QE_KEY_QPRIORITY, 3},
                                  {QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL},
                                  {QE_KEY_STATUS, 8},
                                  {QE_KEY_MESSAGEMODE, -1},
                                  {QE_KEY_PRIORITY, 0}};
constexpr int kFreshCount = static_cast<int>(std::size(kFresh));
constexpr uint32_t kFreshSize = 2;

inline unsigned fresh_states(const unsigned char* p) { return ((p[0] >> kTagStateShift) & 7u) | (unsigned{p[1]} << 3); }

inline void put_fresh_states(unsigned char* p, unsigned states)
{
    p[0] = static_cast<unsigned char>(tag_of_form(kFreshForm) | ((states & 7u) << kTagStateShift));
    p[1] = static_cast<unsigned char>(states >> 3);
}

constexpr unsigned all_fresh_states(int state)
{
    unsigned states = 0;
    for (int i = 0; i < kFreshCount; i++)
        states |= (static_cast<unsigned>(state) & 3u) << (2 * i);
    return states;
}

/* Member i of the creation numbers' record at pos. */
Rec fresh_member(const unsigned char* base, uint32_t pos, int i);

inline const unsigned char* records_of(const QE* qe) { return qe->opts; }

inline unsigned char* records_of(QE* qe) { return qe->opts; }

Rec decode(const unsigned char* base, uint32_t pos);

/* Room for a number's decimal text. */
struct Digits {
    char s[24];
};

int64_t parse_decimal(const char* p);

/* The value of a record as text: the block's own, or the number written
 * into digits. */
const char* value_text(const unsigned char* base, const Rec& r, Digits* digits, uint32_t* len);

/* The text of a record read as text: the block's, or a constant for the
 * small number of a holder entry (the only number such keys hold). */
const char* text_of(const QE* qe, const Rec& r, uint32_t* len = nullptr);

/* Calls f (a Rec) for each record until it returns true; true then. */
template <typename F>
bool each_record(const QE* qe, F f)
{
    const unsigned char* base = records_of(qe);
    for (uint32_t pos = 0; pos < qe->optslen;) {
        Rec r = decode(base, pos);
        if (r.member < 0) {
            if (f(r))
                return true;
        } else {
            for (int i = 0; i < kFreshCount; i++)
                if (f(fresh_member(base, pos, i)))
                    return true;
        }
        pos += r.size;
    }
    return false;
}

enum class Want { any, present, deleted };

inline bool wanted(const Rec& r, Want want)
{
    return want == Want::any || (want == Want::present) == !r.deleted;
}

inline uint64_t key_bit(int key) { return uint64_t{1} << (static_cast<unsigned>(key) % 64u); }

/* The record of the address that an original sharing its text names. */
bool find_copied(const QE* qe, int key, Rec* out);

/* Gives a record that shares an address's text that text's place. */
inline void resolve(const QE* qe, Rec* r)
{
    Rec from;
    if (!r->same || !find_copied(qe, copied_from(r->key), &from))
        return;
    r->textpos = from.textpos;
    r->len = from.len;
}

/* The first record of the key that the search wants. Most searches are
 * for keys the entry does not hold (every option a loaded or received
 * entry is given is first looked for), and the key bits answer those
 * without a walk. */
bool find_record(const QE* qe, int key, Want want, Rec* out);

/* The first record of every key below kIndexedKeys, found in one walk.
 * A walk over an entry's fixed members asks for some thirty keys, and
 * find_record would walk the block again for each. The index describes
 * the block as it was when it was made: a look-up checks that the block
 * is still that one (its place and length, and the key of the record it
 * names) and searches the block otherwise, so a callback that reshapes
 * the entry meanwhile costs speed, not a wrong record. */
constexpr int kIndexedKeys = 256;

struct RecordIndex {
    const unsigned char* block = nullptr;
    uint32_t length = 0;
    uint32_t fresh = 0;         /* the place of the creation numbers' record */
    int32_t slot[kIndexedKeys]; /* -1 none; -2 - i: creation number i; else the record's place */
};

void index_records(const QE* qe, RecordIndex* index);

/* find_record with Want::any, through the index. */
bool find_indexed(const QE* qe, const RecordIndex& index, int key, Rec* out);

/* The first holder entry of the key; keys kept elsewhere have none. */
inline bool find_holder(const QE* qe, int key, Want want, Rec* out) { return in_holder(key) && find_record(qe, key, want, out); }

/* The room of the entry's block: what the allocator gave it, less the
 * link a linked block carries at its end. */
inline uint32_t room_of(const QE* qe)
{
    if (qe->opts == nullptr)
        return 0;
    size_t size = malloc_usable_size(qe->opts);
    return static_cast<uint32_t>(qe->optslinked ? size - kLink : size);
}

inline Link link_of(const unsigned char* block, uint32_t room)
{
    Link link;
    std::memcpy(&link, block + room, kLink);
    return link;
}

/* A block of at least room bytes for records (room_of once the entry
 * takes it), linked to the entry's block at its end. */
inline unsigned char* new_block(const QE* qe, uint32_t room)
{
    auto* block = static_cast<unsigned char*>(zek_malloc(room + kLink));
    Link link{qe->opts, room_of(qe), qe->optslinked};
    std::memcpy(block + malloc_usable_size(block) - kLink, &link, kLink);
    return block;
}

void free_older_blocks(QE* qe);

/* The value a record is written with: a text, or a number for an
 * integer of a key read only as a number (Kind::number) when its text is
 * the plain decimal form, the one the number gives back. */
struct Value {
    unsigned char tag;
    int key;
    const void* text;
    uint32_t len;
    bool number = false;
    int64_t num = 0;
    bool same = false; /* the text is left to the address it equals */

    Value(unsigned char tag_, int key_, const void* text_, uint32_t len_) : tag(tag_), key(key_), text(text_), len(len_)
    {
        int type = static_cast<int>(tag & kTagType) - 1;
        bool holder = in_holder(key);
        if ((kind_of(key) != Kind::number && !holder) ||
            (type != XLP_TYPE_INT && type != XLP_TYPE_INT64 && type != XLP_TYPE_TIME) || len == 0 || len > 20)
            return;
        char plain[24];
        std::memcpy(plain, text, len);
        plain[len] = '\0';
        int64_t v = parse_decimal(plain);
        Digits digits;
        auto n = static_cast<uint32_t>(std::to_chars(digits.s, digits.s + sizeof digits.s, v).ptr - digits.s);
        if (n != len || std::memcmp(digits.s, plain, len) != 0)
            return;
        /* A holder entry's text is read where it lies, so only a number
         * whose text is a constant of its own leaves its text out. */
        if (holder && (type != XLP_TYPE_INT || v < kSmallLeast || v > kSmallMost))
            return;
        number = true;
        num = v;
        tag = static_cast<unsigned char>(tag | kTagNumber);
    }

    /* An original address that equals the address it was copied from
     * (the text record from) keeps no text of its own. */
    void share_with(const unsigned char* base, const Rec& from)
    {
        if (number || from.number || from.same || static_cast<int>(tag & kTagType) - 1 != XLP_TYPE_STRING ||
            from.type != XLP_TYPE_STRING || from.len != len || std::memcmp(base + from.textpos, text, len) != 0)
            return;
        same = true;
        tag = static_cast<unsigned char>(tag | kTagSame);
    }

    int type() const { return static_cast<int>(tag & kTagType) - 1; }

    bool small() const { return number && type() == XLP_TYPE_INT && num >= kSmallLeast && num <= kSmallMost; }

    bool short_text() const { return !number && !same && type() == XLP_TYPE_STRING && len <= kShortText; }

    /* The record's own tag: its form and the built tag's state bits. */
    unsigned char record_tag() const
    {
        unsigned form = form_of_tag(tag);
        if (small())
            form = small_form(num);
        else if (short_text())
            form = short_form(len);
        return static_cast<unsigned char>(tag_of_form(form) | (tag & kTagStateBits));
    }

    uint32_t size() const
    {
        uint32_t head = 1 + key_size(key);
        if (same || small())
            return head;
        if (number)
            return head + varint_size(zigzag(num));
        return head + (short_text() ? 0 : varint_size(len)) + len + 1;
    }

    /* text may lie in the record being written (the same text again). */
    void write(unsigned char* p) const
    {
        p[0] = record_tag();
        uint32_t off = 1;
        off += put_key(p + off, key);
        if (same || small())
            return;
        if (number) {
            put_varint(p + off, zigzag(num));
            return;
        }
        if (!short_text())
            off += put_varint(p + off, len);
        if (len > 0)
            std::memmove(p + off, text, len);
        p[off + len] = '\0';
    }

    /* Whether the record already holds this value. */
    bool same_as(const unsigned char* base, const Rec& r) const
    {
        if (r.number || number)
            return r.number && number && r.num == num;
        return r.len == len && std::memcmp(base + r.textpos, text, len) == 0;
    }
};

/* Writes a record (w: size() and write(p)) in place of old, or after the
 * last one when old is NULL: in place when the size is the same, into the
 * room left when appending, else into a new block linked to the old one. */
template <typename W>
void place_record(QE* qe, const Rec* old, const W& w)
{
    uint32_t need = w.size();
    if (old && need == old->size) {
        w.write(records_of(qe) + old->pos);
        return;
    }
    if (!old && qe->opts && qe->optslen + need <= room_of(qe)) {
        w.write(records_of(qe) + qe->optslen);
        qe->optslen += need;
        return;
    }
    uint32_t at = old ? old->pos : qe->optslen;
    uint32_t cut = old ? old->size : 0;
    uint32_t total = qe->optslen - cut + need;
    uint32_t room = old ? std::max(total, room_of(qe)) : std::max({total, kFirstRoom, room_of(qe) * 2});
    unsigned char* block = new_block(qe, room);
    if (qe->opts) {
        std::memcpy(block, records_of(qe), at);
        std::memcpy(block + at + need, records_of(qe) + at + cut, qe->optslen - at - cut);
    }
    w.write(block + at);
    qe->opts = block;
    qe->optslen = total;
    qe->optslinked = 1;
}

/* Records already encoded, written as one. */
struct Encoded {
    const unsigned char* bytes;
    uint32_t len;
    uint32_t size() const { return len; }
    void write(unsigned char* p) const { std::memcpy(p, bytes, len); }
};

/* Gives the creation numbers a record each, with their states, in place
 * of their shared one, before one of them changes in a way the shared
 * record cannot hold. */
void expand_fresh(QE* qe);

/* Writes value in place of old, or after the last record when old is
 * NULL. */
void write_record(QE* qe, const Rec* old, const Value& value);

/* Gives the original address of key a text of its own when it shares
 * the address's; true when it did (the block then changed). */
bool unshare(QE* qe, int key);

/* Appends the creation numbers' shared record, all NEW. */
inline void append_fresh(QE* qe)
{
    unsigned char bytes[kFreshSize];
    put_fresh_states(bytes, all_fresh_states(XLP_STATE_NEW));
    place_record(qe, nullptr, Encoded{bytes, kFreshSize});
    for (const FreshNumber& number : kFresh)
        qe->optskeys |= key_bit(number.key);
}

/* Writes a record in place of old (a record of the key), or after the
 * last one when old is NULL. */
void put_record(QE* qe, const Rec* old, unsigned char tag, int key, const void* text, uint32_t len);

/* Keeps the records for which keep (a Rec) is true, in a new block. */
template <typename KeepIf>
void keep_records(QE* qe, KeepIf keep)
{
    if (!qe->opts)
        return;
    unsigned char* block = new_block(qe, room_of(qe));
    uint32_t total = 0;
    const unsigned char* base = records_of(qe);
    for (uint32_t pos = 0; pos < qe->optslen;) {
        Rec r = decode(base, pos);
        bool kept = keep(r);
        for (int i = 1; r.member >= 0 && i < kFreshCount; i++)
            if (keep(fresh_member(base, pos, i)) != kept) {
                /* Some of the creation numbers go: each its own record. */
                zek_free(block);
                expand_fresh(qe);
                keep_records(qe, keep);
                return;
            }
        if (kept) {
            std::memcpy(block + total, base + pos, r.size);
            total += r.size;
        }
        pos += r.size;
    }
    if (total == qe->optslen) {
        zek_free(block);
        return;
    }
    qe->opts = block;
    qe->optslen = total;
    qe->optslinked = 1;
}

void set_tag(QE* qe, const Rec& r, int state, bool deleted);

}  // namespace qeblock

#endif

#endif
