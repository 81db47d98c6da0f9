#include "model/queuetype.h"

#include <malloc.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>

#include "base/charset.h"
#include "base/dns.h"
#include "base/encode.h"
#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"

/* A million waiting entries is a normal backlog: each must stay in the
 * allocator's 96-byte class, not the next one of 112 or 128. */
static_assert(sizeof(QE) <= 96, "a queue entry outgrew its 96-byte allocation class");

namespace {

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

Kind kind_of(int key)
{
    return key >= 0 && key < kPlacedKeys ? places[static_cast<size_t>(key)] : kind_of_other(key);
}

/* Keys whose value is an integer kept outside the holder. */
bool is_integer_cached(Kind kind)
{
    switch (kind) {
    case Kind::number:
    case Kind::deltime:
    case Kind::instance:
    case Kind::endsecs:
    case Kind::endmsecs:
    case Kind::udhfield:
        return true;
    default:
        return false;
    }
}

int clamp_int(int64_t value)
{
    return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool fits_int(int64_t value) { return value >= INT_MIN && value <= INT_MAX; }

/* Keys whose records are holder entries. */
bool in_holder(int key)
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

unsigned char tag_of(int type, int state, bool deleted)
{
    return static_cast<unsigned char>((static_cast<unsigned>(type + 1) & kTagType) |
                                      ((static_cast<unsigned>(state) & 3u) << kTagStateShift) |
                                      (deleted ? kTagDeleted : 0u));
}

uint32_t varint_size(uint64_t v)
{
    uint32_t n = 1;
    for (; v >= 0x80; v >>= 7)
        n++;
    return n;
}

uint32_t put_varint(unsigned char* p, uint64_t v)
{
    uint32_t n = 0;
    for (; v >= 0x80; v >>= 7)
        p[n++] = static_cast<unsigned char>((v & 0x7F) | 0x80);
    p[n++] = static_cast<unsigned char>(v);
    return n;
}

uint64_t get_varint(const unsigned char* p, uint32_t* used)
{
    uint64_t v = 0;
    uint32_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        unsigned char b = p[n++];
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80))
            break;
    }
    *used = n;
    return v;
}

uint32_t key_size(int key)
{
    auto k = static_cast<uint32_t>(key);
    return k < kKeyEscape ? 1 : 1 + varint_size(k);
}

uint32_t put_key(unsigned char* p, int key)
{
    auto k = static_cast<uint32_t>(key);
    if (k < kKeyEscape) {
        p[0] = static_cast<unsigned char>(k);
        return 1;
    }
    p[0] = static_cast<unsigned char>(kKeyEscape);
    return 1 + put_varint(p + 1, k);
}

int get_key(const unsigned char* p, uint32_t* used)
{
    if (p[0] != kKeyEscape) {
        *used = 1;
        return p[0];
    }
    int key = static_cast<int>(get_varint(p + 1, used));
    *used += 1;
    return key;
}

/* The address an original address may share its text with; 0 for other
 * keys. */
int copied_from(int key)
{
    switch (key) {
    case QE_KEY_ORIGSOURCEADDR:
        return QE_KEY_SOURCEADDR;
    case QE_KEY_ORIGDESTADDR:
        return QE_KEY_DESTADDR;
    default:
        return 0;
    }
}

/* The original address that may share the text of an address; 0 for
 * other keys. */
int copy_of(int key)
{
    switch (key) {
    case QE_KEY_SOURCEADDR:
        return QE_KEY_ORIGSOURCEADDR;
    case QE_KEY_DESTADDR:
        return QE_KEY_ORIGDESTADDR;
    default:
        return 0;
    }
}

uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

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

unsigned fresh_states(const unsigned char* p) { return ((p[0] >> kTagStateShift) & 7u) | (unsigned{p[1]} << 3); }

void put_fresh_states(unsigned char* p, unsigned states)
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
Rec fresh_member(const unsigned char* base, uint32_t pos, int i)
{
    Rec r;
    r.pos = pos;
    r.size = kFreshSize;
    r.key = kFresh[i].key;
    r.type = XLP_TYPE_INT;
    r.state = static_cast<int>((fresh_states(base + pos) >> (2 * i)) & 3u);
    r.deleted = false;
    r.number = true;
    r.num = kFresh[i].value;
    r.member = i;
    return r;
}

const unsigned char* records_of(const QE* qe) { return qe->opts; }

unsigned char* records_of(QE* qe) { return qe->opts; }

Rec decode(const unsigned char* base, uint32_t pos)
{
    Rec r;
    const unsigned char* p = base + pos;
    unsigned tag = p[0];
    const Form& form = kForms[form_of_tag(tag)];
    if (form.keep == Keep::fresh)
        return fresh_member(base, pos, 0);
    uint32_t used = 0;
    uint32_t off = 1;
    r.key = get_key(p + off, &used);
    off += used;
    r.pos = pos;
    r.type = form.type;
    r.state = static_cast<int>((tag >> kTagStateShift) & 3u);
    r.deleted = (tag & kTagDeleted) != 0;
    switch (form.keep) {
    case Keep::same:
        r.same = true;
        r.size = off;
        return r;
    case Keep::small:
        r.number = true;
        r.num = form.value;
        r.size = off;
        return r;
    case Keep::number:
        r.number = true;
        r.num = unzigzag(get_varint(p + off, &used));
        r.size = off + used;
        return r;
    case Keep::shorttext:
        r.len = static_cast<uint32_t>(form.value);
        break;
    case Keep::fresh: /* returned above: the record has no key */
        return r;
    case Keep::text:
        r.len = static_cast<uint32_t>(get_varint(p + off, &used));
        off += used;
        break;
    }
    r.textpos = pos + off;
    r.size = off + r.len + 1;
    return r;
}

/* Room for a number's decimal text. */
struct Digits {
    char s[24];
};

int64_t parse_decimal(const char* p)
{
    bool negative = *p == '-';
    if (negative || *p == '+')
        p++;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    return static_cast<int64_t>(negative ? 0 - v : v);
}

/* The value of a record as text: the block's own, or the number written
 * into digits. */
const char* value_text(const unsigned char* base, const Rec& r, Digits* digits, uint32_t* len)
{
    if (r.number) {
        *len = static_cast<uint32_t>(std::to_chars(digits->s, digits->s + sizeof digits->s, r.num).ptr - digits->s);
        return digits->s;
    }
    *len = r.len;
    return reinterpret_cast<const char*>(base + r.textpos);
}

/* The text of a record read as text: the block's, or a constant for the
 * small number of a holder entry (the only number such keys hold). */
const char* text_of(const QE* qe, const Rec& r, uint32_t* len = nullptr)
{
    if (r.number) {
        /* A holder entry's small number: its text is a constant. */
        static constexpr const char* texts[] = {"-1", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
        static_assert(std::size(texts) == kSmallMost - kSmallLeast + 1, "a text for every small number");
        const char* text = r.num >= kSmallLeast && r.num <= kSmallMost ? texts[r.num - kSmallLeast] : "";
        if (len)
            *len = static_cast<uint32_t>(std::strlen(text));
        return text;
    }
    if (len)
        *len = r.len;
    return reinterpret_cast<const char*>(records_of(qe) + r.textpos);
}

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

bool wanted(const Rec& r, Want want)
{
    return want == Want::any || (want == Want::present) == !r.deleted;
}

uint64_t key_bit(int key) { return uint64_t{1} << (static_cast<unsigned>(key) % 64u); }

/* The record of the address that an original sharing its text names. */
bool find_copied(const QE* qe, int key, Rec* out)
{
    return each_record(qe, [&](const Rec& r) {
        if (r.key != key)
            return false;
        *out = r;
        return true;
    });
}

/* Gives a record that shares an address's text that text's place. */
void resolve(const QE* qe, Rec* r)
{
    Rec from;
    if (!r->same || !find_copied(qe, copied_from(r->key), &from))
        return;
    r->textpos = from.textpos;
    r->len = from.len;
}

/* The length of the varint at p. */
uint32_t varint_length(const unsigned char* p)
{
    uint32_t n = 1;
    while (p[n - 1] & 0x80)
        n++;
    return n;
}

/* The size of the keyed record at p whose key takes off - 1 bytes, as
 * decode finds it, without reading its value. */
uint32_t keyed_size(const unsigned char* p, const Form& form, uint32_t off)
{
    switch (form.keep) {
    case Keep::same:
    case Keep::small:
    case Keep::fresh:
        return off;
    case Keep::number:
        return off + varint_length(p + off);
    case Keep::shorttext:
        return off + static_cast<uint32_t>(form.value) + 1;
    case Keep::text:
        break;
    }
    uint32_t used = 0;
    auto len = static_cast<uint32_t>(get_varint(p + off, &used));
    return off + used + len + 1;
}

/* The first record of the key that the search wants. Most searches are
 * for keys the entry does not hold (every option a loaded or received
 * entry is given is first looked for), and the key bits answer those
 * without a walk. The walk reads each record's tag and key alone and
 * decodes only the one it finds: an entry is walked for each of its
 * members whenever it is packed or read. */
bool find_record(const QE* qe, int key, Want want, Rec* out)
{
    if (!(qe->optskeys & key_bit(key)))
        return false;
    const unsigned char* base = records_of(qe);
    for (uint32_t pos = 0; pos < qe->optslen;) {
        const unsigned char* p = base + pos;
        const Form& form = kForms[form_of_tag(p[0])];
        if (form.keep == Keep::fresh) {
            for (int i = 0; i < kFreshCount; i++) {
                if (kFresh[i].key != key)
                    continue;
                Rec r = fresh_member(base, pos, i);
                if (wanted(r, want)) {
                    *out = r;
                    return true;
                }
            }
            pos += kFreshSize;
            continue;
        }
        uint32_t used = 0;
        int k = get_key(p + 1, &used);
        if (k == key && (want == Want::any || (want == Want::present) == ((p[0] & kTagDeleted) == 0))) {
            *out = decode(base, pos);
            resolve(qe, out);
            return true;
        }
        pos += keyed_size(p, form, 1 + used);
    }
    return false;
}

/* The first holder entry of the key; keys kept elsewhere have none. */
bool find_holder(const QE* qe, int key, Want want, Rec* out) { return in_holder(key) && find_record(qe, key, want, out); }

/* The room of the entry's block: what the allocator gave it, less the
 * link a linked block carries at its end. */
uint32_t room_of(const QE* qe)
{
    if (qe->opts == nullptr)
        return 0;
    size_t size = malloc_usable_size(qe->opts);
    return static_cast<uint32_t>(qe->optslinked ? size - kLink : size);
}

Link link_of(const unsigned char* block, uint32_t room)
{
    Link link;
    std::memcpy(&link, block + room, kLink);
    return link;
}

/* A block of at least room bytes for records (room_of once the entry
 * takes it), linked to the entry's block at its end. */
unsigned char* new_block(const QE* qe, uint32_t room)
{
    auto* block = static_cast<unsigned char*>(zek_malloc(room + kLink));
    Link link{qe->opts, room_of(qe), qe->optslinked};
    std::memcpy(block + malloc_usable_size(block) - kLink, &link, kLink);
    return block;
}

void free_older_blocks(QE* qe)
{
    if (!qe->optslinked)
        return;
    for (Link link = link_of(qe->opts, room_of(qe)); link.older != nullptr;) {
        unsigned char* older = link.older;
        link = link.older_linked ? link_of(older, link.older_room) : Link{};
        zek_free(older);
    }
    Link none{};
    std::memcpy(qe->opts + room_of(qe), &none, kLink);
}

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
void expand_fresh(QE* qe)
{
    const unsigned char* base = records_of(qe);
    uint32_t at = 0;
    for (; at < qe->optslen; at += decode(base, at).size)
        if (form_of_tag(base[at]) == kFreshForm)
            break;
    if (at >= qe->optslen)
        return;
    unsigned char members[kFreshCount * 8];
    uint32_t need = 0;
    for (int i = 0; i < kFreshCount; i++) {
        Rec r = fresh_member(base, at, i);
        char text[8];
        auto n = static_cast<uint32_t>(std::to_chars(text, text + sizeof text, kFresh[i].value).ptr - text);
        Value value(tag_of(XLP_TYPE_INT, r.state, false), r.key, text, n);
        value.write(members + need);
        need += value.size();
    }
    Rec shared = decode(base, at);
    place_record(qe, &shared, Encoded{members, need});
}

/* Writes value in place of old, or after the last record when old is
 * NULL. */
void write_record(QE* qe, const Rec* old, const Value& value)
{
    Rec own;
    if (old && old->member >= 0) {
        expand_fresh(qe);
        find_record(qe, old->key, Want::any, &own);
        old = &own;
    }
    qe->optskeys |= key_bit(value.key);
    place_record(qe, old, value);
}

/* Gives the original address of key a text of its own when it shares
 * the address's; true when it did (the block then changed). */
bool unshare(QE* qe, int key)
{
    Rec r;
    if (!find_record(qe, key, Want::any, &r) || !r.same)
        return false;
    unsigned char tag = tag_of(r.type, r.state, r.deleted);
    write_record(qe, &r, Value(tag, key, records_of(qe) + r.textpos, r.len));
    return true;
}

/* Appends the creation numbers' shared record, all NEW. */
void append_fresh(QE* qe)
{
    unsigned char bytes[kFreshSize];
    put_fresh_states(bytes, all_fresh_states(XLP_STATE_NEW));
    place_record(qe, nullptr, Encoded{bytes, kFreshSize});
    for (const FreshNumber& number : kFresh)
        qe->optskeys |= key_bit(number.key);
}

/* Writes a record in place of old (a record of the key), or after the
 * last one when old is NULL. */
void put_record(QE* qe, const Rec* old, unsigned char tag, int key, const void* text, uint32_t len)
{
    Rec moved;
    if (old && copy_of(key) && unshare(qe, copy_of(key))) {
        find_copied(qe, key, &moved);
        old = &moved;
    }
    Value value(tag, key, text, len);
    Rec from;
    if (copied_from(key) && find_copied(qe, copied_from(key), &from))
        value.share_with(records_of(qe), from);
    write_record(qe, old, value);
}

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

void set_tag(QE* qe, const Rec& r, int state, bool deleted)
{
    if (r.member >= 0) {
        if (deleted) {
            expand_fresh(qe);
            Rec own;
            if (find_record(qe, r.key, Want::any, &own))
                set_tag(qe, own, state, deleted);
            return;
        }
        unsigned char* p = records_of(qe) + r.pos;
        auto shift = static_cast<unsigned>(2 * r.member);
        put_fresh_states(p, (fresh_states(p) & ~(3u << shift)) | ((static_cast<unsigned>(state) & 3u) << shift));
        return;
    }
    unsigned char* tag = records_of(qe) + r.pos;
    *tag = static_cast<unsigned char>((*tag & ~kTagStateBits) | (tag_of(r.type, state, deleted) & kTagStateBits));
}

/* The option fields of a record, its text aside (text is not read for a
 * record that holds a number). */
void fill_fields(xlp_option_t* o, const Rec& r, const char* text)
{
    xlp_option_init_with_key(o, r.key);
    o->valuetype = static_cast<xlp_type_t>(r.type);
    o->state = static_cast<xlp_state_t>(r.state);
    o->flags = r.deleted ? XLP_OPTION_DELETED : 0;
    int64_t number = r.number ? r.num : 0;
    switch (r.type) {
    case XLP_TYPE_INT:
        o->u.value = static_cast<int>(r.number ? number : parse_decimal(text));
        break;
    case XLP_TYPE_INT64:
        o->u.value64 = r.number ? number : parse_decimal(text);
        break;
    case XLP_TYPE_TIME:
        o->u.tm = static_cast<time_t>(r.number ? number : parse_decimal(text));
        break;
    default:
        break;
    }
}

/* A record seen as an option, for reading only: its text is the block's,
 * or the number's digits held here. */
struct View {
    xlp_option_t option;
    Digits digits;
    View(const unsigned char* base, const Rec& r)
    {
        uint32_t len = 0;
        const char* text = value_text(base, r, &digits, &len);
        fill_fields(&option, r, text);
        option.vbuf.ptr = const_cast<char*>(text);
        option.vbuf.len = len;
        option.vbuf.size = len + 1;
        option.vbuf.flags = VBUF_FLAG_NOTOWNED;
    }
    View(const QE* qe, const Rec& r) : View(records_of(qe), r) {}
    View(const View&) = delete;
    View& operator=(const View&) = delete;
};

/* An option of its own, built on the stack: from a record, to be changed
 * and written back, or generated by the walk. */
struct TempOption {
    xlp_option_t option;
    explicit TempOption(int key) { xlp_option_init_with_key(&option, key); }
    TempOption(const unsigned char* base, const Rec& r)
    {
        Digits digits;
        uint32_t len = 0;
        const char* text = value_text(base, r, &digits, &len);
        fill_fields(&option, r, text);
        vbuf_append2(&option.vbuf, text, static_cast<int>(len));
    }
    ~TempOption() { xlp_option_clear(&option); }
    TempOption(const TempOption&) = delete;
    TempOption& operator=(const TempOption&) = delete;
};

/* Writes an option into the record old (NULL: a new record after the
 * last); a record that would not change is left alone. */
void store_option(QE* qe, const Rec* old, const xlp_option_t* o)
{
    bool deleted = (o->flags & XLP_OPTION_DELETED) != 0;
    uint32_t len = static_cast<uint32_t>(vbuf_length(&o->vbuf));
    const char* text = len > 0 ? vbuf_tostring(&o->vbuf) : "";
    unsigned char tag = tag_of(o->valuetype, o->state, deleted);
    if (old && old->key == o->key && old->type == o->valuetype &&
        Value(tag, o->key, text, len).same_as(records_of(qe), *old)) {
        if (old->state != o->state || old->deleted != deleted)
            set_tag(qe, *old, o->state, deleted);
        return;
    }
    put_record(qe, old, tag, o->key, text, len);
}

/* Changes the record old (NULL: a new one of the key) through an option
 * setter, f(xlp_option_t*), so that an option in the block changes
 * exactly as an option object does. */
template <typename F>
void change_record(QE* qe, const Rec* old, int key, F f)
{
    if (old) {
        TempOption t(records_of(qe), *old);
        f(&t.option);
        store_option(qe, old, &t.option);
        return;
    }
    TempOption t(key);
    f(&t.option);
    store_option(qe, nullptr, &t.option);
}

/* Changes the cached option of the key, made when missing. */
template <typename F>
void change_member(QE* qe, int key, F f)
{
    Rec r;
    change_record(qe, find_record(qe, key, Want::any, &r) ? &r : nullptr, key, f);
}

/* A new record of a present option, NEW: what a setter makes of an
 * option that had no value, without building the option. */
void put_new(QE* qe, int type, int key, const void* value, uint32_t len)
{
    put_record(qe, nullptr, tag_of(type, XLP_STATE_NEW, false), key, value, len);
}

/* The cached option of the key set to a number, as xlp_option_setint
 * (or setint64 beyond the int range) sets it. */
void set_member_number(QE* qe, int key, int64_t value)
{
    Rec r;
    if (find_record(qe, key, Want::any, &r)) {
        change_record(qe, &r, key, [=](xlp_option_t* o) {
            if (fits_int(value))
                xlp_option_setint(o, static_cast<int>(value));
            else
                xlp_option_setint64(o, value);
        });
        return;
    }
    char text[24];
    auto n = static_cast<uint32_t>(std::to_chars(text, text + sizeof text, value).ptr - text);
    put_new(qe, fits_int(value) ? XLP_TYPE_INT : XLP_TYPE_INT64, key, text, n);
}

/* The cached option of the key set to a text, as xlp_option_setstring
 * sets it. */
void set_member_text(QE* qe, int key, const void* value, int len)
{
    Rec r;
    if (find_record(qe, key, Want::any, &r)) {
        change_record(qe, &r, key, [=](xlp_option_t* o) { xlp_option_setstring(o, value, len); });
        return;
    }
    put_new(qe, XLP_TYPE_STRING, key, value, static_cast<uint32_t>(len));
}

/* The cached option of the key as an int, as the option reads it. */
/* The cached option of the key as read (an xlp_option_getint reader):
 * a record that holds a number is read without its text. */
template <typename T>
T member_read(const QE* qe, int key, T defval, T (*read)(const xlp_option_t*, T))
{
    Rec r;
    if (!find_record(qe, key, Want::present, &r))
        return defval;
    if (r.number) {
        xlp_option_t fields;
        fill_fields(&fields, r, nullptr);
        return read(&fields, defval);
    }
    View v(qe, r);
    return read(&v.option, defval);
}

int member_int(const QE* qe, int key, int defval) { return member_read<int>(qe, key, defval, xlp_option_getint); }

int64_t member_int64(const QE* qe, int key, int64_t defval)
{
    return member_read<int64_t>(qe, key, defval, xlp_option_getint64);
}

bool member_present(const QE* qe, int key)
{
    Rec r;
    return find_record(qe, key, Want::present, &r);
}

const char* record_text(const QE* qe, int key, int* len, bool holder)
{
    Rec r;
    bool found = holder ? find_holder(qe, key, Want::present, &r) : find_record(qe, key, Want::present, &r);
    if (!found)
        return nullptr;
    uint32_t n = 0;
    const char* text = text_of(qe, r, &n);
    if (len)
        *len = static_cast<int>(n);
    return text;
}

/* REMOTEIP and XUSERNAME: a text, or none when empty. */
const char* buffer_text(const QE* qe, int key, int* len)
{
    Rec r;
    if (!find_record(qe, key, Want::present, &r) || r.len == 0)
        return nullptr;
    if (len)
        *len = static_cast<int>(r.len);
    return text_of(qe, r);
}

void set_buffer(QE* qe, int key, const void* value, int len)
{
    Rec r;
    bool found = find_record(qe, key, Want::any, &r);
    if (len <= 0) {
        if (found)
            keep_records(qe, [&](const Rec& x) { return x.pos != r.pos; });
        return;
    }
    put_record(qe, found ? &r : nullptr, tag_of(XLP_TYPE_STRING, XLP_STATE_NEW, false), key, value,
               static_cast<uint32_t>(len));
}

/* Holder operations, with the meaning of the option set's own. */
template <typename T>
T holder_read(const QE* qe, int key, T defval, T (*read)(const xlp_option_t*, T))
{
    Rec r;
    if (!find_holder(qe, key, Want::present, &r))
        return defval;
    View v(qe, r);
    return read(&v.option, defval);
}

void holder_append(QE* qe, const xlp_option_t* option) { store_option(qe, nullptr, option); }

/* Deletes every holder entry of the key: NEW ones go, others are marked. */
void holder_delete(QE* qe, int key)
{
    if (!(qe->optskeys & key_bit(key)))
        return;
    bool any_new = false;
    each_record(qe, [&](const Rec& r) {
        if (r.key == key) {
            if (r.state == XLP_STATE_NEW)
                any_new = true;
            else
                set_tag(qe, r, r.state, true);
        }
        return false;
    });
    if (any_new)
        keep_records(qe, [&](const Rec& r) { return r.key != key || r.state != XLP_STATE_NEW; });
}

/* The first holder entry of the key, deleted ones included, set through
 * f; appended when there is none. */
template <typename F>
void holder_replace(QE* qe, int key, F f)
{
    Rec r;
    if (find_holder(qe, key, Want::any, &r))
        change_record(qe, &r, key, f);
    else if (key > 0)
        change_record(qe, nullptr, key, f);
}

int32_t* udh_field(udh_t* udh, int key)
{
    switch (key) {
    case QE_KEY_SOURCEPORT:
        return &udh->sourceport;
    case QE_KEY_DESTPORT:
        return &udh->destport;
    case QE_KEY_CONCATSMSREF:
        return &udh->concatref;
    case QE_KEY_CONCATSMSSEQ:
        return &udh->concatseq;
    default:
        return &udh->concatmax;
    }
}

bool is_present(const xlp_option_t* option) { return option && !(option->flags & XLP_OPTION_DELETED); }

/* The leading number of len bytes with base prefix (decimal, 0x
 * hexadecimal, leading-0 octal); false when no number leads or it does
 * not fit in 64 bits. */
bool leading_number(const void* bytes, int len, int64_t* out)
{
    if (!bytes || len <= 0)
        return false;
    std::string text(static_cast<const char*>(bytes), static_cast<size_t>(len));
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(start, &end, 0);
    if (end == start || errno == ERANGE)
        return false;
    *out = value;
    return true;
}

/* Releases that later layers install. */
qe_hooks_t hooks;

/* Objects that a copy shares with its source: how many holders beyond
 * the first each one has. */
mutex_t share_lock = MUTEX_INITIALIZER;
std::unordered_map<const void*, int> shared_objects;

void share_one(const void* object)
{
    if (!object)
        return;
    mutex_guard guard(&share_lock);
    shared_objects[object]++;
}

/* True when another entry still holds the object: this holder only
 * drops its share. */
bool unshare_one(const void* object)
{
    if (!object)
        return false;
    mutex_guard guard(&share_lock);
    auto it = shared_objects.find(object);
    if (it == shared_objects.end())
        return false;
    if (--it->second == 0)
        shared_objects.erase(it);
    return true;
}

void release_list(pbuf_t* list, bool owns_elements)
{
    if (!list || unshare_one(list))
        return;
    if (!owns_elements)
        list->func_free = PBUF_NOTOWNED;
    pbuf_free(list);
}

void release_with(void* object, pbuf_func_free_t release)
{
    if (!object || unshare_one(object))
        return;
    if (release)
        release(object);
    else
        zek_free(object);
}

void refuse_messagelen(const QE* qe, const char* func, int value)
{
    xlog(LOG_WARNING, "%s: Trying to set message len to %d on message %s\n", func, value, qe_id_s(qe));
}

void ensure_udh(QE* qe)
{
    if (!qe->udh)
        qe->udh = udh_create(UDH_FLAG_ALWAYS_CONCAT);
}

/* An int option while the value fits, else a 64-bit one. */
void set_int64(xlp_option_t* option, int64_t value)
{
    if (fits_int(value))
        xlp_option_setint(option, static_cast<int>(value));
    else
        xlp_option_setint64(option, value);
}

/* Stores an integer value of a cached key. Returns false for DELTIME and
 * INSTANCE, whose writer also keeps a holder entry. */
bool store_cached(QE* qe, int key, int64_t value)
{
    switch (kind_of(key)) {
    case Kind::id:
        qe_set_id_text(qe, value, nullptr);
        return true;
    case Kind::text:
    case Kind::number:
        set_member_number(qe, key, value);
        return true;
    case Kind::textbuf: {
        std::string text = std::to_string(value);
        set_buffer(qe, key, text.data(), static_cast<int>(text.size()));
        return true;
    }
    case Kind::deltime:
        qe_set_deltime(qe, static_cast<time_t>(value));
        return false;
    case Kind::instance:
        qe->instance = clamp_int(value);
        return false;
    case Kind::endsecs:
        qe_set_endsecs(qe, static_cast<time_t>(value));
        return true;
    case Kind::endmsecs:
        qe_set_endmsecs(qe, clamp_int(value));
        return true;
    case Kind::udhfield:
        ensure_udh(qe);
        *udh_field(qe->udh, key) = clamp_int(value);
        return true;
    default:
        return true;
    }
}

/* Sets the holder entry that an adder reuses: the first deleted one, else
 * a new one; nothing for a key of 0 or below, which the holder never
 * takes. */
template <typename F>
void reuse_deleted(QE* qe, int key, F f)
{
    Rec r;
    if (find_holder(qe, key, Want::deleted, &r)) {
        change_record(qe, &r, key, f);
        return;
    }
    if (key <= 0)
        return;
    change_record(qe, nullptr, key, f);
}

/* The one path of the integer adders and replacers: MESSAGELEN is refused
 * (logged under caller), UDH is not set from a number, a cached key is
 * stored in its member; hold (kind) then writes the holder entry of a
 * holder key, and of DELTIME and INSTANCE, which are kept in both. */
template <typename Hold>
void set_integer(QE* qe, int key, int64_t value, const char* caller, Hold hold)
{
    if (!qe)
        return;
    Kind kind = kind_of(key);
    if (kind == Kind::messagelen) {
        refuse_messagelen(qe, caller, clamp_int(value));
        return;
    }
    if (kind == Kind::udh)
        return;
    if (kind == Kind::holder || !store_cached(qe, key, value))
        hold(kind);
}

/* Calls func for an option of the fixed walk when it matches the walk:
 * present ones in the present walk, deleted ones in the deleted walk. */
void visit(xlp_option_t* option, bool present, qe_option_func_t func, void* arg, int deleted)
{
    if (present == !deleted)
        func(option, arg);
}

/* Hands a record to func as an option of its own and writes back the
 * state and mark the callback leaves, unless the callback reshaped the
 * entry's block meanwhile. */
void visit_record(QE* qe, const unsigned char* base, const Rec& r, qe_option_func_t func, void* arg)
{
    TempOption t(base, r);
    const unsigned char* before = qe->opts;
    func(&t.option, arg);
    bool deleted = (t.option.flags & XLP_OPTION_DELETED) != 0;
    if (qe->opts == before && base == records_of(qe) && (t.option.state != r.state || deleted != r.deleted))
        set_tag(qe, r, t.option.state, deleted);
}

/* A cached option in the walk: present ones in the present walk when
 * shown, deleted or never set ones in the deleted walk. */
void visit_member_if(QE* qe, int key, bool shown, qe_option_func_t func, void* arg, int deleted)
{
    Rec r;
    bool found = find_record(qe, key, Want::any, &r);
    bool present = found && !r.deleted;
    if (deleted ? present : !(present && shown))
        return;
    if (found) {
        visit_record(qe, records_of(qe), r, func, arg);
        return;
    }
    TempOption absent(key);
    func(&absent.option, arg);
}

void visit_member(QE* qe, int key, qe_option_func_t func, void* arg, int deleted)
{
    visit_member_if(qe, key, true, func, arg, deleted);
}

void visit_text_buffer(QE* qe, int key, qe_option_func_t func, void* arg, int deleted)
{
    TempOption temp(key);
    int len = 0;
    const char* text = buffer_text(qe, key, &len);
    bool present = text != nullptr;
    if (present)
        xlp_option_setstring(&temp.option, text, len);
    xlp_option_setdeleted(&temp.option, !present);
    visit(&temp.option, present, func, arg, deleted);
}

void visit_udh(QE* qe, qe_option_func_t func, void* arg, int deleted)
{
    TempOption temp(QE_KEY_UDH);
    udh_generate(qe->udh, &temp.option.vbuf);
    bool present = vbuf_length(&temp.option.vbuf) > 0;
    temp.option.valuetype = XLP_TYPE_STRING;
    temp.option.state = static_cast<xlp_state_t>(qe->udh_state);
    xlp_option_setdeleted(&temp.option, !present);
    if (present == !deleted) {
        func(&temp.option, arg);
        qe->udh_state = temp.option.state;
    }
}

/* Hands func the holder entries of the walk (want) whose key pick (int)
 * takes, in their order. The walk goes over the block as it was when it
 * began: a callback that writes the entry leaves the rest of the walk as
 * it was. */
template <typename Pick>
void foreach_holder(QE* qe, Want want, Pick pick, qe_option_func_t func, void* arg)
{
    const unsigned char* base = records_of(qe);
    uint32_t len = qe->optslen;
    for (uint32_t pos = 0; pos < len;) {
        Rec r = decode(base, pos);
        pos += r.size;
        if (in_holder(r.key) && wanted(r, want) && pick(r.key))
            visit_record(qe, base, r, func, arg);
    }
}

/* The XML form. */

/* Keys always written in hexadecimal. */
constexpr int xml_hex_keys[] = {5, 11, 14, 16, 115, 116, 156, 171, 181};

bool is_xml_hex_key(int key)
{
    for (int k : xml_hex_keys)
        if (k == key)
            return true;
    return false;
}

void xml_name(int key, vbuf_t* name)
{
    const char* keyword = xlp_getkeyword(key);
    if (keyword) {
        vbuf_append_lower(name, keyword, static_cast<int>(std::strlen(keyword)));
        return;
    }
    vbuf_append(name, "num_");
    vbuf_appendint(name, key);
}

}  // namespace

void qe_hooks_install(const qe_hooks_t* installed) { hooks_install(hooks, installed); }

const qe_hooks_t* qe_get_hooks(void) { return &hooks; }

/* Creation and release. */

namespace {

/* The records every entry starts with: the creation numbers' shared
 * record, all NEW. */
struct FreshRecords {
    unsigned char bytes[kFreshSize];
    uint32_t len = kFreshSize;
    uint64_t keys = 0;
    FreshRecords()
    {
        put_fresh_states(bytes, all_fresh_states(XLP_STATE_NEW));
        for (const FreshNumber& number : kFresh)
            keys |= key_bit(number.key);
    }
};

const FreshRecords& fresh_records()
{
    static const FreshRecords built;
    return built;
}

}  // namespace

QE* qe_create_at2(time_t secs, int usecs)
{
    auto* qe = static_cast<QE*>(zek_calloc(1, sizeof(QE)));
    qe->instance = -1;
    const FreshRecords& fresh = fresh_records();
    qe->opts = new_block(qe, kFirstRoom);
    std::memcpy(qe->opts, fresh.bytes, fresh.len);
    qe->optslen = fresh.len;
    qe->optskeys = fresh.keys;
    qe->optslinked = 1;
    qe->udh_state = XLP_STATE_NEW;
    qe_set_holduntil(qe, secs, usecs);
    return qe;
}

QE* qe_create_at(time_t secs) { return qe_create_at2(secs, 0); }

QE* qe_create_at_timeval(const struct timeval* tv)
{
    return tv ? qe_create_at2(tv->tv_sec, static_cast<int>(tv->tv_usec)) : qe_create_at2(0, 0);
}

QE* qe_create(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return qe_create_at_timeval(&now);
}

namespace {

/* The receive paths give an entry its original addresses before its
 * addresses, so an original equal to its address holds a text of its own
 * until then; a settling entry, whose texts read before may move anyway,
 * lets it share the address's as one written after would. */
void share_originals(QE* qe)
{
    for (int key : {QE_KEY_ORIGSOURCEADDR, QE_KEY_ORIGDESTADDR}) {
        Rec r, from;
        if (!(qe->optskeys & key_bit(key)) || !find_record(qe, key, Want::any, &r) || r.same || r.number ||
            !find_copied(qe, copied_from(key), &from))
            continue;
        Value value(tag_of(r.type, r.state, r.deleted), key, text_of(qe, r), r.len);
        value.share_with(records_of(qe), from);
        if (!value.same)
            continue;
        uint32_t need = value.size();
        unsigned char* base = records_of(qe);
        value.write(base + r.pos);
        std::memmove(base + r.pos + need, base + r.pos + r.size, qe->optslen - r.pos - r.size);
        qe->optslen -= r.size - need;
    }
}

}  // namespace

void qe_settle(QE* qe)
{
    if (!qe)
        return;
    /* Every accepted message is given an empty header; one that waits
     * keeps none, as an entry loaded from the store has none, and setting
     * a header field makes one again. */
    if (udh_is_empty(qe->udh)) {
        udh_free(qe->udh);
        qe->udh = nullptr;
    }
    if (!qe->opts)
        return;
    free_older_blocks(qe);
    share_originals(qe);
    if (qe->optslen == 0) {
        zek_free(qe->opts);
        qe->opts = nullptr;
        qe->optslinked = 0;
        return;
    }
    /* A block without link was fitted by an earlier settle and has since
     * only been written within its room. */
    if (!qe->optslinked)
        return;
    qe->opts = static_cast<unsigned char*>(zek_realloc(qe->opts, qe->optslen));
    qe->optslinked = 0;
}

void qe_copy_options(QE* copy, const QE* source)
{
    if (!copy || !source)
        return;
    keep_records(copy, [](const Rec&) { return false; });
    each_record(source, [&](const Rec& r) {
        if (in_holder(r.key) && (r.deleted || r.key <= 0))
            return false;
        if (r.member >= 0) {
            /* The copy's creation numbers are NEW, as the copy's own
             * record would be. */
            if (r.member == 0)
                append_fresh(copy);
            return false;
        }
        Rec own = r;
        resolve(source, &own);
        Digits digits;
        uint32_t len = 0;
        const char* text = value_text(records_of(source), own, &digits, &len);
        put_record(copy, nullptr, tag_of(r.type, XLP_STATE_NEW, r.deleted), r.key, text, len);
        return false;
    });
    qe_settle(copy);
}

void qe_share(QE* copy, const QE* source)
{
    if (!copy || !source)
        return;
    qe_set_parts(copy, qe_parts(source));
    qe_set_merged_parts(copy, qe_merged_parts(source));
    qe_set_dlr_post_response(copy, qe_dlr_post_response(source));
    qe_set_post_response(copy, qe_post_response(source));
    qe_set_dlr_proxydata(copy, qe_dlr_proxydata(source));
    qe_set_entryinfo(copy, qe_entryinfo(source));
    qe_set_proxydata(copy, qe_proxydata(source));
    qe_set_proxydata_free(copy, qe_proxydata_free(source));
    share_one(qe_parts(copy));
    share_one(qe_merged_parts(copy));
    share_one(qe_dlr_proxydata(copy));
    share_one(qe_entryinfo(copy));
    share_one(qe_proxydata(copy));
}

namespace {

/* What member points to, made by make when it is NULL. Two threads may
 * ask at once: one made object wins, the other is dropped. */
template <typename T, typename Make, typename Drop>
T* made_once(T*& member, Make make, Drop drop)
{
    std::atomic_ref<T*> slot(member);
    T* have = slot.load(std::memory_order_acquire);
    if (have)
        return have;
    T* made = make();
    if (slot.compare_exchange_strong(have, made, std::memory_order_acq_rel))
        return made;
    drop(made);
    return have;
}

/* The side record's members in the order an entry has always released
 * them, then the record. */
void release_extra(qe_extra_t* extra)
{
    if (!extra)
        return;
    release_list(extra->parts, true);
    release_list(extra->preferredroute, false);
    release_list(extra->merged_parts, true);
    url_free(extra->url);
    release_with(extra->mms, hooks.mms_destroy);
    release_with(extra->dlr_proxydata, nullptr);
    release_with(extra->entryinfo, hooks.entryinfo_free);
    release_with(extra->proxydata, extra->proxydata_free);
    if (extra->op) {
        if (extra->op_free)
            extra->op_free(extra->op);
        else
            zek_free(extra->op);
    }
    zek_free(extra->fetched_for);
    zek_free(extra->id_text);
    mutex_destroy(extra->lock);
    zek_free(extra);
}

}  // namespace

qe_extra_t* qe_make_extra(QE* qe)
{
    return made_once(
        qe->extra,
        [] {
            auto* extra = static_cast<qe_extra_t*>(zek_calloc(1, sizeof(qe_extra_t)));
            extra->deltime = -1;
            extra->endsecs = -1;
            extra->endmsecs = INT_MIN;
            return extra;
        },
        [](qe_extra_t* extra) { zek_free(extra); });
}

void qe_free0(QE* qe)
{
    if (!qe)
        return;
    if (qe->opts) {
        free_older_blocks(qe);
        zek_free(qe->opts);
    }
    udh_free(qe->udh);
    release_extra(qe->extra);
    zek_free(qe);
}

void qe_free2(QE* qe, int dounlink)
{
    if (!qe)
        return;
    if (dounlink && (qe->flags & QE_FLAG_STORED) && hooks.store_remove)
        hooks.store_remove(qe);
    dns_releasedomain(qe_domaininfo(qe));
    qe_free0(qe);
}

void qe_free(QE* qe) { qe_free2(qe, 1); }

/* The entry's lock, made when first asked for. Two threads may ask at
 * once (an instance's worker and reader): both take the same lock. */
int qe_lock(QE* qe) { return qe ? mutex_lock(made_once(qe_make_extra(qe)->lock, mutex_create2, mutex_destroy)) : 0; }

void qe_lock_release(QE* qe)
{
    if (qe)
        mutex_unlock(std::atomic_ref<mutex_t*>(qe_extra_of(qe)->lock).load(std::memory_order_acquire));
}

const char* qe_id_s(const QE* qe)
{
    if (!qe)
        return "";
    if (qe->id_inline[0])
        return qe->id_inline;
    const qe_extra_t* extra = qe_extra_of(qe);
    return extra && extra->id_text ? extra->id_text : "";
}

void qe_set_id_text(QE* qe, int64_t number, const char* text)
{
    if (!qe)
        return;
    char digits[24];
    if (!text || !text[0]) {
        std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(number));
        text = digits;
    }
    qe->id_private = number;
    /* The stores and qeid_t hold at most QE_ID_SIZE - 1 characters. */
    size_t len = strnlen(text, QE_ID_SIZE - 1);
    qe_extra_t* extra = qe_extra_of(qe);
    if (len < sizeof qe->id_inline) {
        std::memmove(qe->id_inline, text, len);
        qe->id_inline[len] = '\0';
        if (extra && extra->id_text) {
            zek_free(extra->id_text);
            extra->id_text = nullptr;
        }
        return;
    }
    /* Copied before the old text goes: text may be that text. */
    auto* copy = static_cast<char*>(zek_malloc(len + 1));
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    extra = extra ? extra : qe_make_extra(qe);
    zek_free(extra->id_text);
    extra->id_text = copy;
    qe->id_inline[0] = '\0';
}

void qe_clear_id(QE* qe)
{
    if (!qe)
        return;
    qe->id_private = 0;
    qe->id_inline[0] = '\0';
    qe_extra_t* extra = qe_extra_of(qe);
    if (extra && extra->id_text) {
        zek_free(extra->id_text);
        extra->id_text = nullptr;
    }
}

int64_t qe_id_i(const QE* qe) { return qe ? qe->id_private : 0; }

int qe_gettries(const QE* qe) { return qe ? qe->tries : 0; }

/* Reading options. */

const char* qe_get_message(const QE* qe, int* len, int* flags)
{
    if (len)
        *len = 0;
    if (!qe)
        return nullptr;
    const char* shadow = record_text(qe, QE_KEY_MESSAGE_NOT_PERSISTED, len, true);
    if (shadow) {
        if (flags)
            *flags |= 1;
        return shadow;
    }
    return record_text(qe, QE_KEY_MESSAGE, len, false);
}

const char* qe_option_get2(const QE* qe, int key, int* len)
{
    if (len)
        *len = 0;
    if (!qe)
        return nullptr;
    switch (kind_of(key)) {
    case Kind::id: {
        const char* id = qe_id_s(qe);
        if (!id[0])
            return nullptr;
        if (len)
            *len = static_cast<int>(std::strlen(id));
        return id;
    }
    case Kind::text:
        if (key == QE_KEY_MESSAGE)
            return qe_get_message(qe, len, nullptr);
        return record_text(qe, key, len, false);
    case Kind::textbuf:
        return buffer_text(qe, key, len);
    default:
        return record_text(qe, key, len, true);
    }
}

const char* qe_option_get(const QE* qe, int key) { return qe_option_get2(qe, key, nullptr); }

void qe_option_to_vbuf(const QE* qe, int key, vbuf_t* vbuf)
{
    if (!vbuf)
        return;
    vbuf_init(vbuf);
    int len = 0;
    const char* text = qe_option_get2(qe, key, &len);
    vbuf_append2(vbuf, text, len);
}

int qe_option_getint(const QE* qe, int key, int defval)
{
    if (!qe)
        return defval;
    switch (kind_of(key)) {
    case Kind::number:
        if (key == QE_KEY_MESSAGEMODE)
            return member_int(qe, key, -1);
        if (key == QE_KEY_STARTSECS)
            return static_cast<int>(qe_option_gettime(qe, key, defval));
        return member_int(qe, key, defval);
    case Kind::messagelen: {
        Rec r;
        return find_record(qe, QE_KEY_MESSAGE, Want::present, &r) ? static_cast<int>(r.len) : 0;
    }
    case Kind::deltime:
        return static_cast<int>(static_cast<uint32_t>(qe_deltime(qe)));
    case Kind::instance:
        return qe->instance;
    case Kind::endsecs:
        return static_cast<int>(qe_option_gettime(qe, key, defval));
    case Kind::endmsecs:
        return qe_endmsecs(qe) >= 0 ? qe_endmsecs(qe) : defval;
    case Kind::udhfield: {
        if (!qe->udh)
            return defval;
        int value = *udh_field(qe->udh, key);
        return value >= 0 ? value : defval;
    }
    default:
        return holder_read<int>(qe, key, defval, xlp_option_getint);
    }
}

int64_t qe_option_getint64(const QE* qe, int key, int64_t defval)
{
    if (!qe)
        return defval;
    switch (kind_of(key)) {
    case Kind::id:
    case Kind::text:
    case Kind::textbuf:
    case Kind::udh:
    case Kind::holder:
        return holder_read<int64_t>(qe, key, defval, xlp_option_getint64);
    case Kind::number:
        if (key == QE_KEY_MESSAGEMODE)
            return member_int(qe, key, -1);
        return member_int64(qe, key, defval);
    case Kind::deltime:
        return qe_deltime(qe);
    case Kind::endsecs:
        return qe_endsecs(qe) >= 0 ? qe_endsecs(qe) : defval;
    default:
        return qe_option_getint(qe, key, clamp_int(defval));
    }
}

time_t qe_option_gettime(const QE* qe, int key, time_t defval)
{
    if (!qe)
        return defval;
    switch (key) {
    case QE_KEY_VP:
        return member_int(qe, key, static_cast<int>(defval));
    case QE_KEY_DELTIME:
        return qe_deltime(qe);
    case QE_KEY_STARTSECS:
        return static_cast<time_t>(member_int64(qe, key, defval));
    case QE_KEY_ENDSECS:
        return qe_endsecs(qe) >= 0 ? qe_endsecs(qe) : defval;
    default:
        return holder_read<time_t>(qe, key, defval, xlp_option_gettime);
    }
}

int qe_option_gettype(const QE* qe, int key)
{
    if (!qe)
        return -1;
    switch (kind_of(key)) {
    case Kind::text:
    case Kind::textbuf:
        return XLP_TYPE_STRING;
    case Kind::number:
        if (key == QE_KEY_PDUSEQMAX)
            break;
        return XLP_TYPE_INT;
    case Kind::deltime:
    case Kind::instance:
    case Kind::endsecs:
    case Kind::endmsecs:
    case Kind::udhfield:
    case Kind::messagelen:
        return XLP_TYPE_INT;
    default:
        break;
    }
    Rec r;
    return find_holder(qe, key, Want::present, &r) ? r.type : -1;
}

int qe_option_isset(const QE* qe, int key)
{
    if (!qe)
        return 0;
    switch (kind_of(key)) {
    case Kind::id:
        return qe_id_s(qe)[0] != '\0';
    case Kind::text:
    case Kind::number:
        return member_present(qe, key);
    case Kind::textbuf:
        return buffer_text(qe, key, nullptr) != nullptr;
    case Kind::endsecs:
        return qe_endsecs(qe) >= 0;
    case Kind::endmsecs:
        return qe_endmsecs(qe) != INT_MIN;
    case Kind::udhfield:
        return qe->udh && *udh_field(qe->udh, key) >= 0;
    case Kind::udh:
        return qe->udh != nullptr;
    case Kind::messagelen:
        return 1;
    default: {
        Rec r;
        return find_holder(qe, key, Want::present, &r);
    }
    }
}

/* Writing options. */

void qe_option_delete(QE* qe, int key)
{
    if (!qe)
        return;
    switch (kind_of(key)) {
    case Kind::text:
    case Kind::number: {
        if (key == QE_KEY_MSGTYPE) {
            change_member(qe, key, [](xlp_option_t* o) { xlp_option_setint(o, XLP_MSGTYPE_NORMAL); });
            return;
        }
        Rec r;
        if (find_record(qe, key, Want::present, &r))
            set_tag(qe, r, r.state, true);
        return;
    }
    case Kind::textbuf:
        set_buffer(qe, key, nullptr, 0);
        return;
    case Kind::deltime:
        /* Both copies go, so that a deleted deferral does not come back
         * from the store. */
        qe_set_deltime(qe, -1);
        holder_delete(qe, key);
        return;
    case Kind::instance:
        qe->instance = -1;
        holder_delete(qe, key);
        return;
    case Kind::endsecs:
        qe_set_endsecs(qe, -1);
        return;
    case Kind::endmsecs:
        qe_set_endmsecs(qe, INT_MIN);
        return;
    case Kind::udhfield:
        /* -1 is "none": a deleted port is never sent as port 0. */
        if (qe->udh)
            *udh_field(qe->udh, key) = -1;
        return;
    default:
        holder_delete(qe, key);
        return;
    }
}

void qe_option_add2(QE* qe, int key, const void* value, int len)
{
    if (!qe || len < 0)
        return;
    if (!value)
        len = 0;
    Kind kind = kind_of(key);
    int64_t number = 0;
    switch (kind) {
    case Kind::messagelen:
        refuse_messagelen(qe, __func__, leading_number(value, len, &number) ? clamp_int(number) : 0);
        return;
    case Kind::id:
        if (leading_number(value, len, &number))
            qe_set_id_text(qe, number, nullptr);
        return;
    case Kind::udh:
        qe_update_udh(qe, value, nullptr, len, 0);
        return;
    case Kind::textbuf:
        set_buffer(qe, key, value, len);
        return;
    case Kind::text:
        set_member_text(qe, key, value ? value : "", len);
        return;
    default:
        break;
    }
    if (key == QE_KEY_CHARCODE) {
        std::string name(value ? static_cast<const char*>(value) : "", static_cast<size_t>(len));
        int code = charcode_parse(name.c_str());
        qe_option_addint(qe, key, code < 0 ? CHARCODE_LATIN1 : code);
        return;
    }
    if (is_integer_cached(kind)) {
        qe_option_delete(qe, key);
        if (!leading_number(value, len, &number))
            return;
        if (store_cached(qe, key, number))
            return;
        reuse_deleted(qe, key, [=](xlp_option_t* o) { set_int64(o, number); });
        return;
    }
    Rec r;
    if (find_holder(qe, key, Want::deleted, &r)) {
        change_record(qe, &r, key, [=](xlp_option_t* o) { xlp_option_setstring(o, value ? value : "", len); });
        return;
    }
    put_new(qe, XLP_TYPE_STRING, key, value ? value : "", static_cast<uint32_t>(len));
}

void qe_option_add(QE* qe, int key, const char* text)
{
    if (!text)
        return;
    qe_option_add2(qe, key, text, static_cast<int>(std::strlen(text)));
}

void qe_option_add0(QE* qe, xlp_option_t* option)
{
    if (!option)
        return;
    if (!qe) {
        xlp_option_free(option);
        return;
    }
    int key = option->key;
    Kind kind = kind_of(key);
    if (kind == Kind::holder) {
        holder_append(qe, option);
        xlp_option_free(option);
        return;
    }
    if (kind == Kind::text) {
        /* A copy with state NEW that keeps the option's presence. */
        TempOption copy(key);
        xlp_option_init_from(&copy.option, option);
        copy.option.key = key;
        xlp_option_setdeleted(&copy.option, xlp_option_isdeleted(option));
        Rec r;
        store_option(qe, find_record(qe, key, Want::any, &r) ? &r : nullptr, &copy.option);
        xlp_option_free(option);
        return;
    }
    if (!is_present(option)) {
        xlp_option_free(option);
        return;
    }
    if (kind == Kind::messagelen) {
        refuse_messagelen(qe, __func__, xlp_option_getint(option, 0));
        xlp_option_free(option);
        return;
    }
    if (option->valuetype == XLP_TYPE_STRING || !is_integer_cached(kind)) {
        /* Text for an integer key, and the keys set from text (ID, UDH,
         * REMOTEIP, XUSERNAME), take the text path. */
        int len = 0;
        const char* text = xlp_option_get2(option, &len);
        qe_option_add2(qe, key, text, len);
        xlp_option_free(option);
        return;
    }
    if (!store_cached(qe, key, xlp_option_getint64(option, 0)))
        holder_append(qe, option);
    xlp_option_free(option);
}

void qe_option_addint(QE* qe, int key, int value)
{
    set_integer(qe, key, value, __func__,
                [=](Kind) { reuse_deleted(qe, key, [=](xlp_option_t* o) { xlp_option_setint(o, value); }); });
}

void qe_option_addint64(QE* qe, int key, int64_t value)
{
    if (fits_int(value)) {
        qe_option_addint(qe, key, static_cast<int>(value));
        return;
    }
    set_integer(qe, key, value, __func__, [=](Kind kind) {
        if (kind == Kind::holder) {
            if (key <= 0)
                return;
            TempOption t(key);
            xlp_option_setint64(&t.option, value);
            holder_append(qe, &t.option);
        } else {
            reuse_deleted(qe, key, [=](xlp_option_t* o) { xlp_option_setint64(o, value); });
        }
    });
}

void qe_option_addtime(QE* qe, int key, time_t t)
{
    if (!qe)
        return;
    switch (key) {
    case QE_KEY_STARTSECS:
        set_member_number(qe, key, t);
        return;
    case QE_KEY_ENDSECS:
        qe_set_endsecs(qe, t);
        return;
    default:
        qe_option_add0(qe, xlp_option_create_time(key, t));
        return;
    }
}

void qe_option_replaceint(QE* qe, int key, int value)
{
    set_integer(qe, key, value, __func__,
                [=](Kind) { holder_replace(qe, key, [=](xlp_option_t* o) { xlp_option_setint(o, value); }); });
}

void qe_option_replaceint64(QE* qe, int key, int64_t value)
{
    if (fits_int(value)) {
        qe_option_replaceint(qe, key, static_cast<int>(value));
        return;
    }
    set_integer(qe, key, value, __func__,
                [=](Kind) { holder_replace(qe, key, [=](xlp_option_t* o) { xlp_option_setint64(o, value); }); });
}

void qe_option_replace2(QE* qe, int key, const void* value, int len)
{
    if (!qe || len < 0)
        return;
    qe_option_delete(qe, key);
    if (value)
        qe_option_add2(qe, key, value, len);
}

void qe_option_replace(QE* qe, int key, const char* text)
{
    qe_option_replace2(qe, key, text, text ? static_cast<int>(std::strlen(text)) : 0);
}

void qe_option_replacetime(QE* qe, int key, time_t t)
{
    if (!qe)
        return;
    qe_option_delete(qe, key);
    qe_option_addtime(qe, key, t);
}

void qe_option_replace0(QE* qe, xlp_option_t* option)
{
    if (!option)
        return;
    qe_option_delete(qe, option->key);
    qe_option_add0(qe, option);
}

void qe_option_set_vbuf(QE* qe, int key, const vbuf_t* vbuf)
{
    if (vbuf_length(vbuf) == 0)
        return;
    qe_option_replace2(qe, key, vbuf_tostring(vbuf), vbuf_length(vbuf));
}

void qe_set_message_from_hex(QE* qe, const char* hexmsg, int hexlen)
{
    if (!qe || !hexmsg || hexlen < 0 || hexlen % 2)
        return;
    for (int i = 0; i < hexlen; i++)
        if (!std::isxdigit(static_cast<unsigned char>(hexmsg[i])))
            return;
    std::string bytes(static_cast<size_t>(hexlen / 2) + 1, '\0');
    int n = hex_decode2(hexmsg, bytes.data(), hexlen);
    qe_option_replace2(qe, QE_KEY_MESSAGE, bytes.data(), n);
}

void qe_option_add_custom(QE* qe, const char* key, int keylen, const void* value, int len)
{
    if (!qe || !key || keylen < 0 || keylen > 255 || len < 0 || (len > 0 && !value))
        return;
    std::string custom;
    custom.reserve(static_cast<size_t>(1 + keylen + len));
    custom.push_back(static_cast<char>(keylen));
    custom.append(key, static_cast<size_t>(keylen));
    if (len > 0)
        custom.append(static_cast<const char*>(value), static_cast<size_t>(len));
    qe_option_add2(qe, QE_KEY_CUSTOM_OPTION, custom.data(), static_cast<int>(custom.size()));
}

void qe_option_add_int_custom(QE* qe, int numkey, const void* value, int len)
{
    if (len <= 0)
        return;
    char name[16];
    int n = std::snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(numkey));
    qe_option_add_custom(qe, name, n, value, len);
}

void qe_delete_nonsystem(QE* qe)
{
    if (!qe)
        return;
    constexpr int keys[] = {QE_KEY_DESTADDR, QE_KEY_DLR, QE_KEY_MESSAGE, QE_KEY_SOURCEADDR,
                            QE_KEY_VP, QE_KEY_CHARGE, QE_KEY_CHARGE_COST, QE_KEY_CHARGE_RESELLER};
    for (int key : keys)
        qe_option_delete(qe, key);
    each_record(qe, [&](const Rec& r) {
        if (in_holder(r.key) && !r.deleted && !xlp_issystemkwh(xlp_getkwhfromkey(r.key)))
            set_tag(qe, r, r.state, true);
        return false;
    });
}

int qe_update_udh(QE* qe, const void* bytes, int* len, int maxlen, int cdma)
{
    if (len)
        *len = 0;
    if (!qe)
        return -1;
    bool had = qe->udh != nullptr;
    bool stored = had && qe->udh_state != XLP_STATE_NEW;
    qe->udh_flags &= static_cast<unsigned char>(~QE_UDH_GENERATED);
    int consumed = 0;
    qe->udh = cdma ? udh_parse_cdma(qe->udh, bytes, &consumed, maxlen) : udh_parse(qe->udh, bytes, &consumed, maxlen);
    if (len)
        *len = consumed;
    if (!qe->udh) {
        if (had)
            qe->udh_flags |= QE_UDH_GENERATED;
        return -1;
    }
    qe->udh_state = stored ? XLP_STATE_UPDATED : XLP_STATE_NEW;
    return 0;
}

void qe_setmerging(QE* qe, int on)
{
    if (!qe)
        return;
    if (on)
        qe->flags |= QE_FLAG_MERGING;
    else
        qe->flags &= ~QE_FLAG_MERGING;
}

int qe_ismerging(const QE* qe) { return qe && (qe->flags & QE_FLAG_MERGING) ? 1 : 0; }

int qe_statusok(int status) { return status == XLP_STATUS_DELIVERED || status == XLP_STATUS_RELAYED ? 1 : 0; }

time_t qe_expire_at(const QE* qe)
{
    if (!qe || !member_present(qe, QE_KEY_STARTSECS))
        return 0;
    int vp = member_int(qe, QE_KEY_VP, INT_MIN);
    if (vp <= 0)
        return 0;
    return static_cast<time_t>(member_int64(qe, QE_KEY_STARTSECS, 0)) + vp;
}

/* Walking options. */

void qe_foreach_option2(QE* qe, qe_option_func_t func, void* arg, int deleted)
{
    if (!qe || !func)
        return;
    {
        TempOption id(QE_KEY_ID);
        bool present = qe_id_s(qe)[0] != '\0';
        if (present)
            xlp_option_setstring(&id.option, qe_id_s(qe), -1);
        xlp_option_setdeleted(&id.option, !present);
        visit(&id.option, present, func, arg, deleted);
    }
    for (int key : {QE_KEY_SOURCEADDR, QE_KEY_SOURCEADDRTON, QE_KEY_SOURCEADDRNPI, QE_KEY_SOURCESUBADDRESS,
                    QE_KEY_DESTADDR, QE_KEY_DESTADDRTON, QE_KEY_DESTADDRNPI})
        visit_member(qe, key, func, arg, deleted);
    visit_udh(qe, func, arg, deleted);
    for (int key : {QE_KEY_MESSAGE, QE_KEY_VP, QE_KEY_DLR, QE_KEY_USERNAME, QE_KEY_MSGTYPE, QE_KEY_MSGCLASS,
                    QE_KEY_CHARCODE})
        visit_member(qe, key, func, arg, deleted);
    int priority = member_int(qe, QE_KEY_PRIORITY, 0);
    visit_member_if(qe, QE_KEY_PRIORITY, priority == 1 || priority == 2, func, arg, deleted);
    visit_text_buffer(qe, QE_KEY_REMOTEIP, func, arg, deleted);
    visit_member(qe, QE_KEY_SMSCOP, func, arg, deleted);
    visit_member(qe, QE_KEY_ROUTE, func, arg, deleted);
    visit_member_if(qe, QE_KEY_MESSAGEMODE, member_int(qe, QE_KEY_MESSAGEMODE, -1) > 0, func, arg, deleted);
    for (int key : {QE_KEY_CONNECTOR, QE_KEY_STATUS, QE_KEY_SMSCID, QE_KEY_STARTSECS, QE_KEY_STARTMSECS})
        visit_member(qe, key, func, arg, deleted);
    {
        TempOption endsecs(QE_KEY_ENDSECS);
        bool present = qe_endsecs(qe) > 0;
        if (present)
            xlp_option_settime(&endsecs.option, qe_endsecs(qe));
        xlp_option_setdeleted(&endsecs.option, !present);
        visit(&endsecs.option, present, func, arg, deleted);
    }
    {
        TempOption endmsecs(QE_KEY_ENDMSECS);
        bool present = qe_endmsecs(qe) != INT_MIN;
        if (present)
            xlp_option_setint(&endmsecs.option, qe_endmsecs(qe));
        xlp_option_setdeleted(&endmsecs.option, !present);
        visit(&endmsecs.option, present, func, arg, deleted);
    }
    visit_member(qe, QE_KEY_DCS, func, arg, deleted);
    visit_member(qe, QE_KEY_QPRIORITY, func, arg, deleted);
    visit_text_buffer(qe, QE_KEY_XUSERNAME, func, arg, deleted);
    visit_member_if(qe, QE_KEY_PDUSEQMAX, member_int(qe, QE_KEY_PDUSEQMAX, 0) > 0, func, arg, deleted);
    for (int key : {QE_KEY_ORIGSOURCEADDR, QE_KEY_ORIGDESTADDR, QE_KEY_CHARGE, QE_KEY_CHARGE_COST,
                    QE_KEY_CHARGE_RESELLER})
        visit_member(qe, key, func, arg, deleted);
    foreach_holder(qe, deleted ? Want::deleted : Want::present, [](int) { return true; }, func, arg);
}

void qe_foreach_option(QE* qe, qe_option_func_t func, void* arg) { qe_foreach_option2(qe, func, arg, 0); }

void qe_foreach_oh_option(QE* qe, qe_option_func_t func, void* arg)
{
    if (!qe || !func)
        return;
    foreach_holder(qe, Want::present, [](int) { return true; }, func, arg);
}

void qe_foreach_keyed_option(QE* qe, int key, qe_option_func_t func, void* arg)
{
    if (!qe || !func)
        return;
    foreach_holder(qe, Want::present, [key](int k) { return k == key; }, func, arg);
}

namespace {

void append_copy(xlp_option_t* option, void* target)
{
    xlp_oh_add0(static_cast<xlp_oh_t*>(target), xlp_option_dup(option));
}

}  // namespace

void qe_copy_to_oh(QE* qe, xlp_oh_t* oh)
{
    if (oh)
        qe_foreach_option(qe, append_copy, oh);
}

void qe_copy_holder(QE* qe, xlp_oh_t* oh)
{
    if (oh)
        qe_foreach_oh_option(qe, append_copy, oh);
}

/* Queue order. */

int queuecompare(const void* a, const void* b)
{
    auto* x = static_cast<const QE*>(a);
    auto* y = static_cast<const QE*>(b);
    if (x->id_private == y->id_private)
        return 0;
    int px = member_int(x, QE_KEY_QPRIORITY, 3);
    int py = member_int(y, QE_KEY_QPRIORITY, 3);
    if (px != py)
        return px < py ? -1 : 1;
    if (x->holduntil_us != y->holduntil_us)
        return x->holduntil_us < y->holduntil_us ? -1 : 1;
    if (x->retry_offset != y->retry_offset)
        return x->retry_offset < y->retry_offset ? -1 : 1;
    return x->id_private < y->id_private ? -1 : 1;
}

/* The XML form. */

void qe_printxml(xlp_option_t* option, void* arg)
{
    auto* fp = static_cast<FILE*>(arg);
    if (!option || !fp)
        return;
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_t name;
    vbuf_init0(&name);
    xml_name(option->key, &name);
    bool hex = is_xml_hex_key(option->key) ||
               xml_text_needs_hex(vbuf_tostring(&option->vbuf), vbuf_length(&option->vbuf));
    vbuf_append(&line, " <");
    vbuf_appendbuf(&line, &name);
    vbuf_append(&line, hex ? " encoding='hex'>" : ">");
    xlp_option_print(option, &line, hex ? XLP_FLAG_HEX : XLP_FLAG_CDATAENCODED);
    vbuf_append(&line, "</");
    vbuf_appendbuf(&line, &name);
    vbuf_append(&line, ">\n");
    std::fwrite(vbuf_tostring(&line), 1, static_cast<size_t>(vbuf_length(&line)), fp);
    vbuf_freeptr(&name);
    vbuf_freeptr(&line);
}

int xml_text_needs_hex(const char* text, int len)
{
    if (text == nullptr)
        return 0;
    size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
    auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = p[i];
        if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
            return 1;
    }
    return 0;
}

void queue_printxml(FILE* fp, QE* qe)
{
    if (!fp || !qe)
        return;
    std::fputs("<qe>\n", fp);
    qe_foreach_option(qe, qe_printxml, fp);
    if (time_t holduntil = qe_holduntil_secs(qe); holduntil != 0)
        std::fprintf(fp, " <holduntil>%ld</holduntil>\n", static_cast<long>(holduntil));
    if (qe->tries != 0)
        std::fprintf(fp, " <tries>%d</tries>\n", qe->tries);
    std::fputs("</qe>\n", fp);
}
