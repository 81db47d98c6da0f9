/*
 * Reads and edits the block of packed option records that belongs to a queue entry. A record
 * starts with a tag byte that gives its form, state and deletion mark; a key and a value follow,
 * except in the creation record, which holds several constant numbers with nothing but their
 * states. Lookups walk the records from the front or go through a position index, and both end in
 * a decoded Rec. Writes pass from put_record to write_record and on to place_record, while set_tag
 * changes a state in place. A write may move records, so positions taken before it must be looked
 * up again.
 */
#include "model/queueblock.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/mem.h"

namespace qeblock {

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

// Seven bits per byte, lowest group first; a set high bit says that another byte follows. The
// bytes 0xAC 0x02 give 44 + (2 << 7) = 300. Nothing bounds the read, so p must point at a complete
// number.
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

uint32_t put_key(unsigned char* p, int key)
{
    // A negative key turns into a large unsigned value and so takes the escaped form; the cast in
    // get_key restores it.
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
    // The count of used bytes must include the escape byte, since callers add it to their offset
    // to reach the value.
    int key = static_cast<int>(get_varint(p + 1, used));
    *used += 1;
    return key;
}

// An original address may be stored as a reference to the address it was copied from. This mapping
// and copy_of are inverses and must change together; 0 means that the key has no partner.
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

// Position and size are those of the whole creation record, whichever member is asked for. Each
// state takes two bits, so member 1 is read from bits 2 and 3. The value comes from the table, and
// there is no room for a deletion mark.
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

// Every form must yield the exact size, because walks add it to reach the next record. A creation
// record is reported as its member 0. A record of the same form comes back without text, which
// resolve has to supply.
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
        // Zigzag coding keeps the sign in the lowest bit, so a stored 3 reads as -2 and small
        // negative numbers stay short.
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
    // One byte follows the text and is not part of its length: with a one-byte key and a text of
    // 5, the text starts at offset 2 and the record takes 8 bytes.
    r.size = off + r.len + 1;
    return r;
}

int64_t parse_decimal(const char* p)
{
    bool negative = *p == '-';
    if (negative || *p == '+')
        p++;
    // Unsigned arithmetic lets an overlong number wrap instead of overflowing, and lets the lowest
    // 64-bit value be read. Reading stops at the first non-digit; without digits the result is 0.
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    return static_cast<int64_t>(negative ? 0 - v : v);
}

// A number is written into the caller's digits without a terminator, so use the length and keep
// that buffer as long as the text. Other texts point into the block.
const char* value_text(const unsigned char* base, const Rec& r, Digits* digits, uint32_t* len)
{
    if (r.number) {
        *len = static_cast<uint32_t>(std::to_chars(digits->s, digits->s + sizeof digits->s, r.num).ptr - digits->s);
        return digits->s;
    }
    *len = r.len;
    return reinterpret_cast<const char*>(base + r.textpos);
}

const char* text_of(const QE* qe, const Rec& r, uint32_t* len)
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

bool find_copied(const QE* qe, int key, Rec* out)
{
    return each_record(qe, [&](const Rec& r) {
        if (r.key != key)
            return false;
        *out = r;
        return true;
    });
}

namespace {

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
    // These sizes must agree with decode for each form, or a walk would land in the middle of a
    // record.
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

}  // namespace

/* The walk reads each record's tag and key alone and decodes only the
 * one it finds: an entry is walked for each of its members whenever it
 * is packed or read. */
bool find_record(const QE* qe, int key, Want want, Rec* out)
{
    // A clear bit proves the key absent and saves the walk; a set bit only means that the walk
    // must decide.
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
        // The comparison of the two conditions accepts undeleted records for Want::present and
        // deleted ones for the remaining choice.
        if (k == key && (want == Want::any || (want == Want::present) == ((p[0] & kTagDeleted) == 0))) {
            *out = decode(base, pos);
            resolve(qe, out);
            return true;
        }
        pos += keyed_size(p, form, 1 + used);
    }
    return false;
}

// index_records uses these keys as subscripts without checking them.
static_assert(
    [] {
        for (const FreshNumber& f : kFresh)
            if (f.key < 0 || f.key >= kIndexedKeys)
                return false;
        return true;
    }(),
    "every creation number has a slot in the index");

// A slot holds -1 for no record, a position from 0 up, or -2 - i for creation number i. The first
// record of a key wins, as in find_record.
void index_records(const QE* qe, RecordIndex* index)
{
    std::fill(std::begin(index->slot), std::end(index->slot), -1);
    // Block address and length are kept so that find_indexed can notice that the index no longer
    // fits.
    index->block = records_of(qe);
    index->length = qe->optslen;
    index->fresh = 0;
    bool fresh_seen = false;
    const unsigned char* base = records_of(qe);
    for (uint32_t pos = 0; pos < qe->optslen;) {
        const unsigned char* p = base + pos;
        const Form& form = kForms[form_of_tag(p[0])];
        if (form.keep == Keep::fresh) {
            if (!fresh_seen) {
                fresh_seen = true;
                index->fresh = pos;
                for (int i = 0; i < kFreshCount; i++)
                    if (index->slot[kFresh[i].key] == -1)
                        index->slot[kFresh[i].key] = -2 - i;
            }
            pos += kFreshSize;
            continue;
        }
        uint32_t used = 0;
        int k = get_key(p + 1, &used);
        if (k >= 0 && k < kIndexedKeys && index->slot[k] == -1)
            index->slot[k] = static_cast<int32_t>(pos);
        pos += keyed_size(p, form, 1 + used);
    }
}

bool find_indexed(const QE* qe, const RecordIndex& index, int key, Rec* out)
{
    // Keys without a slot and an index taken from another block or length fall back to the full
    // walk.
    if (key < 0 || key >= kIndexedKeys || index.block != records_of(qe) || index.length != qe->optslen)
        return find_record(qe, key, Want::any, out);
    int32_t slot = index.slot[key];
    if (slot == -1)
        return false;
    const unsigned char* base = records_of(qe);
    if (slot < -1) {
        // An edit can leave address and length unchanged, so the form found at the position is
        // checked before it is used.
        if (kForms[form_of_tag(base[index.fresh])].keep != Keep::fresh)
            return find_record(qe, key, Want::any, out);
        *out = fresh_member(base, index.fresh, -2 - slot);
        return true;
    }
    uint32_t used = 0;
    const unsigned char* p = base + slot;
    // The form is tested first because a creation record has no key to read.
    if (kForms[form_of_tag(p[0])].keep == Keep::fresh || get_key(p + 1, &used) != key)
        return find_record(qe, key, Want::any, out);
    *out = decode(base, static_cast<uint32_t>(slot));
    resolve(qe, out);
    return true;
}

void free_older_blocks(QE* qe)
{
    if (!qe->optslinked)
        return;
    for (Link link = link_of(qe->opts, room_of(qe)); link.older != nullptr;) {
        unsigned char* older = link.older;
        // The next link lies inside the older block and must be read before that block is freed.
        // An empty link ends the loop.
        link = link.older_linked ? link_of(older, link.older_room) : Link{};
        zek_free(older);
    }
    Link none{};
    // The flag stays set, so an empty link is left behind; a second call then finds nothing to
    // free.
    std::memcpy(qe->opts + room_of(qe), &none, kLink);
}

// Gives each creation number a keyed record of its own, with its state kept, so that one can be
// changed or deleted alone. Without a creation record nothing happens.
void expand_fresh(QE* qe)
{
    const unsigned char* base = records_of(qe);
    uint32_t at = 0;
    for (; at < qe->optslen; at += decode(base, at).size)
        if (form_of_tag(base[at]) == kFreshForm)
            break;
    if (at >= qe->optslen)
        return;
    // This size and that of the digit buffer below rely on short constants in the table; check
    // both when adding a longer one.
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
    // The decoded size covers the whole creation record, so all its members are replaced in one
    // step.
    Rec shared = decode(base, at);
    place_record(qe, &shared, Encoded{members, need});
}

void write_record(QE* qe, const Rec* old, const Value& value)
{
    Rec own;
    // A creation number cannot be replaced alone. Expanding the record makes the caller's position
    // stale, hence the second lookup.
    if (old && old->member >= 0) {
        expand_fresh(qe);
        find_record(qe, old->key, Want::any, &own);
        old = &own;
    }
    // Without this bit find_record would report the new record as absent.
    qe->optskeys |= key_bit(value.key);
    place_record(qe, old, value);
}

// Turns a reference into a record with its own text, under the same state and deletion mark. True
// tells the caller that records may have moved.
bool unshare(QE* qe, int key)
{
    Rec r;
    if (!find_record(qe, key, Want::any, &r) || !r.same)
        return false;
    unsigned char tag = tag_of(r.type, r.state, r.deleted);
    write_record(qe, &r, Value(tag, key, records_of(qe) + r.textpos, r.len));
    return true;
}

void put_record(QE* qe, const Rec* old, unsigned char tag, int key, const void* text, uint32_t len)
{
    Rec moved;
    // An original address that refers to this one must get its own text first, or it would change
    // along with it. That write may move the old record, so it is found again.
    if (old && copy_of(key) && unshare(qe, copy_of(key))) {
        find_copied(qe, key, &moved);
        old = &moved;
    }
    Value value(tag, key, text, len);
    Rec from;
    // When an original address is written, the record of its partner is offered for sharing the
    // text.
    if (copied_from(key) && find_copied(qe, copied_from(key), &from))
        value.share_with(records_of(qe), from);
    write_record(qe, old, value);
}

void set_tag(QE* qe, const Rec& r, int state, bool deleted)
{
    if (r.member >= 0) {
        // The creation record cannot mark one member deleted, so it is expanded and the call
        // repeated on the member's own record.
        if (deleted) {
            expand_fresh(qe);
            Rec own;
            if (find_record(qe, r.key, Want::any, &own))
                set_tag(qe, own, state, deleted);
            return;
        }
        unsigned char* p = records_of(qe) + r.pos;
        auto shift = static_cast<unsigned>(2 * r.member);
        // Only this member's two bits change: for member 1 and state 2, the mask 0x0C is cleared
        // and 0x08 set.
        put_fresh_states(p, (fresh_states(p) & ~(3u << shift)) | ((static_cast<unsigned>(state) & 3u) << shift));
        return;
    }
    // Bits outside the mask keep the record's form, so its size and the positions of all records
    // stay valid.
    unsigned char* tag = records_of(qe) + r.pos;
    *tag = static_cast<unsigned char>((*tag & ~kTagStateBits) | (tag_of(r.type, state, deleted) & kTagStateBits));
}

}  // namespace qeblock
