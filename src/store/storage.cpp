/*
 * Turns records held in memory into runs of keyed bytes and back, one pack and unpack pair per
 * record type. Packers append to the caller's buffer: a fixed header for some types, then fields
 * that each start with storage_addfieldkey. Unpackers walk a position towards the end of the
 * record, and each reader returns the next position or NULL, so a failure travels up through the
 * return values. Delivery reports, message status records and connector states share the loop in
 * read_fields; the other types have loops of their own. Header order and key numbers must agree
 * between the two halves of a pair, because nothing else in the bytes says what a field is.
 */
#include "store/storage.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"

namespace {

// Doubles as the marker byte of the long form, so key 255 itself cannot use the short form; 254 is
// the last key that fits in one byte.
constexpr int KEY_LONG_FORM = 0xFF;

// Shifts rather than copying memory, so the result does not depend on the byte order of the host:
// 0x0102 in 4 bytes becomes 02 01 00 00. The local array limits bytes to 8.
void put_le(vbuf_t* vbuf, uint64_t value, int bytes)
{
    unsigned char b[8];
    for (int i = 0; i < bytes; i++)
        b[i] = static_cast<unsigned char>(value >> (8 * i));
    vbuf_append2(vbuf, b, bytes);
}

// Does no bounds check of its own; callers test room first.
uint64_t get_le(const char* ptr, int bytes)
{
    uint64_t v = 0;
    // Starts at the last byte, which is the most significant. The cast to unsigned char keeps
    // bytes from 0x80 up from being sign-extended into the higher bits.
    for (int i = bytes - 1; i >= 0; i--)
        v = (v << 8) | static_cast<unsigned char>(ptr[i]);
    return v;
}

/* Whether n bytes lie inside the record from ptr on. */
bool room(const char* ptr, const char* end, int64_t n)
{
    // A NULL ptr fails here, which lets a caller pass on the result of an earlier failed read
    // without testing it first. Comparing the remaining distance with n avoids forming ptr + n,
    // which could point far outside the record when n comes from damaged data.
    return ptr != nullptr && n >= 0 && ptr <= end && end - ptr >= n;
}

void pack_int64(vbuf_t* vbuf, int64_t value)
{
    put_le(vbuf, static_cast<uint64_t>(value), 8);
}

void pack_int32(vbuf_t* vbuf, int32_t value)
{
    put_le(vbuf, static_cast<uint32_t>(value), 4);
}

using LengthReader = const char* (*)(const char* ptr, const char* end, int32_t* value);

/* A length read by ReadLength, then that many bytes, all inside the
 * record: the body of every text field. */
template <LengthReader ReadLength>
const char* body(const char* ptr, const char* end, const char** bytes, int* len)
{
    // On success bytes points into the record itself, so it is valid only as long as the record's
    // memory. On failure neither output is written. A negative length is caught by room, not by
    // the length reader.
    int32_t n = 0;
    ptr = ReadLength(ptr, end, &n);
    if (ptr == nullptr || !room(ptr, end, n))
        return nullptr;
    *bytes = ptr;
    *len = n;
    return ptr + n;
}

/* A text body copied into target (emptied first; skipped when NULL). */
template <LengthReader ReadLength>
const char* body_to_vbuf(const char* ptr, const char* end, vbuf_t* target)
{
    const char* bytes = nullptr;
    int len = 0;
    ptr = body<ReadLength>(ptr, end, &bytes, &len);
    // The target is emptied only once the whole body is known to be inside the record, so a
    // damaged field leaves its old content alone.
    if (ptr != nullptr && target != nullptr) {
        vbuf_init(target);
        vbuf_append2(target, bytes, len);
    }
    return ptr;
}

/* The field loop of the records whose keyed fields run to their end:
 * field (key, position) reads one field and returns the position after
 * it, NULL for a damaged field, or end for a key the record does not
 * know, which ends the record. 0, or -1 for a damaged record. */
template <typename Field>
int read_fields(const char* ptr, const char* end, Field field)
{
    // An empty record returns 0 at once. When field returns end, the condition fails and the loop
    // also finishes with 0, which is how an unknown key ends a record without making it damaged.
    while (ptr < end) {
        int key = -1;
        ptr = storage_getfieldkey(ptr, end, &key);
        if (ptr == nullptr)
            return -1;
        ptr = field(key, ptr);
        if (ptr == nullptr)
            return -1;
    }
    return 0;
}

/* A value read by Unpack as a new option of the key made by Create. */
template <typename T, const char* (*Unpack)(const char*, const char*, T*), xlp_option_t* (*Create)(int, T)>
const char* number_option(const char* ptr, const char* end, int key, xlp_option_t** option)
{
    T value = 0;
    ptr = Unpack(ptr, end, &value);
    if (ptr != nullptr)
        *option = Create(key, value);
    return ptr;
}

void replace_string(char** target, const char* bytes, int len)
{
    // Releasing the old string first lets the same key appear twice in a record: the last text
    // wins and the earlier one does not leak.
    zek_free(*target);
    *target = xstrndup(bytes, static_cast<size_t>(len));
}

// The callback storage_pack_qe gives to qe_foreach_option; arg is the output buffer.
void pack_option_walked(xlp_option_t* option, void* arg)
{
    if (option->key == QE_KEY_ID || option->key == QE_KEY_MESSAGE_NOT_PERSISTED)
        return;
    storage_packoption(static_cast<vbuf_t*>(arg), option);
}

// The text field disappears when the address is missing or empty, but the two numbers are written
// in either case, 5 bytes each with the short keys used here.
void pack_typed_address(vbuf_t* vbuf, dlr_address_t address, int textkey, int tonkey, int npikey)
{
    storage_addfield(vbuf, textkey, address.address);
    storage_packint(vbuf, tonkey, address.ton);
    storage_packint(vbuf, npikey, address.npi);
}

/* The text fields of a delivery-report record by key. */
char** dlr_text(dlr_t* dlr, int key)
{
    // Returns the address of the slot, not the text, so that storage_unpack_string_64k can free
    // and replace what is there. The numbers mirror those in storage_pack_dlr and are part of the
    // stored format, so an existing one must not be given another meaning.
    switch (key) {
    case 0: return &dlr->sourceaddr;
    case 1: return &dlr->sourceaddrin;
    case 2: return &dlr->destaddr;
    case 3: return &dlr->destaddrin;
    case 4: return &dlr->keyword;
    case 5: return &dlr->keywordin;
    case 6: return &dlr->connectorname;
    case 7: return &dlr->route;
    case 8: return &dlr->xusername;
    case 9: return &dlr_extra_make(dlr)->dlraddress;
    case 10: return &dlr_extra_make(dlr)->dlrpid;
    case 19: return &dlr->remoteip;
    case 20: return &dlr->connectorout;
    default: return nullptr;
    }
}

int16_t* dlr_int(dlr_t* dlr, int key)
{
    switch (key) {
    case 11: return &dlr->sourceaddrton;
    case 12: return &dlr->sourceaddrnpi;
    case 13: return &dlr->destaddrton;
    case 14: return &dlr->destaddrnpi;
    default: return nullptr;
    }
}

const char* unpack_dlr_field(dlr_t* dlr, int key, const char* p, const char* end)
{
    // The two lookups take keys 0 to 14, 19 and 20, which leaves 15 to 18 for the switch below.
    if (char** text = dlr_text(dlr, key))
        return storage_unpack_string_64k(p, end, text);
    if (int16_t* value = dlr_int(dlr, key)) {
        // Starts at 0 because the reader leaves v untouched on failure; the NULL returned in p
        // then makes read_fields reject the record.
        int32_t v = 0;
        p = storage_unpack_int4(p, end, &v);
        *value = dlr_address_number(v);
        return p;
    }
    // The delay is stored as two fields, seconds under 15 and microseconds under 16. Each case
    // reads back the current delay and replaces only its own half, so the two may arrive in either
    // order.
    switch (key) {
    case 15: {
        time_t secs = 0;
        p = storage_unpack_time_t(p, end, &secs);
        dlr_set_delay(dlr, secs, dlr_delay(dlr).tv_usec);
        return p;
    }
    case 16: {
        suseconds_t usecs = 0;
        p = storage_unpack_suseconds_t(p, end, &usecs);
        dlr_set_delay(dlr, dlr_delay(dlr).tv_sec, usecs);
        return p;
    }
    case 17: {
        // Must start as NULL, since the string reader frees whatever the slot holds before it
        // stores the new text.
        char* part = nullptr;
        p = storage_unpack_string_64k(p, end, &part);
        if (p == nullptr)
            return nullptr;
        dlr_extra_t* extra = dlr_extra_make(dlr);
        if (extra->parts == nullptr)
            extra->parts = pbuf_create(4, 4, nullptr);
        // Each field 17 adds one part, so the parts keep the order in which they were packed. The
        // list takes over the string and is created only when the first part turns up.
        pbuf_append(extra->parts, part);
        return p;
    }
    // No other key gets here: storage_unpack_dlr ends the record at keys above 20, and the rest
    // are handled above.
    default: { /* 18: an option of the record */
        xlp_option_t* option = nullptr;
        p = storage_extractoption(p, end, &option);
        if (p == nullptr)
            return nullptr;
        dlr_extra_t* extra = dlr_extra_make(dlr);
        if (extra->options == nullptr)
            extra->options = xlp_options_alloc(8);
        xlp_oh_add0(extra->options, option);
        return p;
    }
    }
}

/* The texts of a source-address session by key; keys 0 and 5 belong to
 * the caller. */
vbuf_t* sat_fixed_text(satentry_t* e, int key)
{
    // These buffers are embedded in the entry, so their addresses are valid from its creation.
    // Together with sat_optional_text and the caller's two keys, every key from 0 to 13 has
    // exactly one destination; a new key needs a place in one of the two functions.
    switch (key) {
    case 2: return &e->messageid;
    case 3: return &e->destaddr;
    case 6: return &e->reference;
    case 9: return &e->sat_sourceaddr;
    case 10: return &e->sourceaddr;
    case 13: return &e->username;
    default: return nullptr;
    }
}

vbuf_t** sat_optional_text(satentry_t* e, int key)
{
    // These are pointers that may still be NULL, hence the extra level: storage_extractvbufp
    // creates the buffer when its field is present, and an absent field leaves the pointer as it
    // was.
    switch (key) {
    case 1: return &e->destfullname;
    case 4: return &e->origmessage;
    case 7: return &e->references;
    case 8: return &e->route;
    case 11: return &e->sourcefullname;
    case 12: return &e->subject;
    default: return nullptr;
    }
}

void pack_optional(vbuf_t* vbuf, int key, const vbuf_t* value)
{
    if (value != nullptr)
        storage_packvbuf(vbuf, key, value);
}

/* The text of a keyword-store field as a decimal number. */
int64_t decimal(const vbuf_t* text)
{
    // strtoll stops at the first character that is not part of the number: "12x" gives 12 and text
    // without digits gives 0. Values outside the 64-bit range come back as the nearest limit.
    return strtoll(vbuf_tostring(text), nullptr, 10);
}

void set_optional(vbuf_t** slot, const vbuf_t* text)
{
    vbuf_setvbuf(slot, text->ptr, static_cast<int>(text->len));
}

void pack_decimal(vbuf_t* vbuf, int key, int64_t value)
{
    // The longest 64-bit number takes 20 characters with its sign, so the 32 bytes on the stack
    // are enough. The value 31 is stored as an ordinary long text: the key, length 2 and the
    // characters "31".
    vbuf_t text;
    char storage[32];
    vbuf_initbuf(&text, storage, sizeof storage);
    vbuf_appendint64(&text, value);
    storage_packvbuf(vbuf, key, &text);
    vbuf_freeptr(&text);
}

} // namespace

void storage_addfieldkey(vbuf_t* vbuf, int key)
{
    if (key >= 0 && key < KEY_LONG_FORM) {
        vbuf_appendbyte(vbuf, key);
        return;
    }
    // Key 300 is 0x12C and becomes FF 00 00 01 2C. Keys must not be negative: they would also take
    // this path, and storage_getfieldkey refuses them when reading.
    auto k = static_cast<uint32_t>(key);
    unsigned char b[5] = {KEY_LONG_FORM, static_cast<unsigned char>(k >> 24), static_cast<unsigned char>(k >> 16),
                          static_cast<unsigned char>(k >> 8), static_cast<unsigned char>(k)};
    vbuf_append2(vbuf, b, 5);
}

void storage_packint(vbuf_t* vbuf, int key, int32_t value)
{
    storage_addfieldkey(vbuf, key);
    pack_int32(vbuf, value);
}

void storage_packtime(vbuf_t* vbuf, int key, time_t value)
{
    // The time is widened to 64 bits, so the record has the same layout whatever the size of
    // time_t.
    storage_addfieldkey(vbuf, key);
    pack_int64(vbuf, value);
}

void storage_packbuf2(vbuf_t* vbuf, int key, const void* data, int len)
{
    // Nothing is written for an empty value, not even the key, so after reading it cannot be told
    // apart from a missing one. With key 2 the text "ab" becomes 02 02 00 00 00 61 62.
    if (len <= 0)
        return;
    storage_addfieldkey(vbuf, key);
    pack_int32(vbuf, len);
    vbuf_append2(vbuf, data, len);
}

void storage_packbuf(vbuf_t* vbuf, int key, const char* text)
{
    if (text != nullptr)
        storage_packbuf2(vbuf, key, text, static_cast<int>(strlen(text)));
}

void storage_packvbuf(vbuf_t* vbuf, int key, const vbuf_t* value)
{
    if (value != nullptr)
        storage_packbuf2(vbuf, key, value->ptr, static_cast<int>(value->len));
}

void storage_addfield2(vbuf_t* vbuf, int key, const void* data, int len)
{
    if (len <= 0)
        return;
    // This test has to come before the key is written, or a key without a value would stay in the
    // buffer and the reader would take the next field for its body. A longer length would lose its
    // upper bits: 65536 would be stored as 0.
    if (len > STORAGE_L16_MAX) {
        xlog(LOG_WARNING, "%s: field %d of %d bytes is too long to store, left out\n", __func__, key, len);
        return;
    }
    storage_addfieldkey(vbuf, key);
    // High byte first, unlike the 32-bit lengths. With key 0 the text "ab" becomes 00 00 02 61 62.
    unsigned char b[2] = {static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    vbuf_append2(vbuf, b, 2);
    vbuf_append2(vbuf, data, len);
}

void storage_addfield(vbuf_t* vbuf, int key, const char* text)
{
    if (text != nullptr)
        storage_addfield2(vbuf, key, text, static_cast<int>(strlen(text)));
}

void storage_addfield_vbuf(vbuf_t* vbuf, int key, const vbuf_t* value)
{
    if (value != nullptr)
        storage_addfield2(vbuf, key, value->ptr, static_cast<int>(value->len));
}

void storage_packoption(vbuf_t* vbuf, const xlp_option_t* option)
{
    if (option == nullptr)
        return;
    storage_addfieldkey(vbuf, option->key);
    vbuf_appendbyte(vbuf, static_cast<unsigned char>(option->valuetype));
    // The type byte tells read_option how many bytes follow, so the widths here and there must
    // change together.
    switch (option->valuetype) {
    case XLP_TYPE_INT:
        pack_int32(vbuf, option->u.value);
        break;
    case XLP_TYPE_TIME:
        pack_int64(vbuf, option->u.tm);
        break;
    case XLP_TYPE_INT64:
        pack_int64(vbuf, option->u.value64);
        break;
    default:
        // The length is written even when it is 0, because the key and type are already in the
        // buffer. An empty string option therefore survives a round trip, while an empty text
        // field does not.
        pack_int32(vbuf, static_cast<int32_t>(option->vbuf.len));
        vbuf_append2(vbuf, option->vbuf.ptr, static_cast<int>(option->vbuf.len));
        break;
    }
}

const char* storage_getfieldkey(const char* ptr, const char* end, int* key)
{
    *key = -1;
    // Two bytes are required even for a short key, so a key that is the very last byte of the
    // record counts as unreadable.
    if (!room(ptr, end, 2))
        return nullptr;
    auto first = static_cast<unsigned char>(*ptr);
    if (first != KEY_LONG_FORM) {
        *key = first;
        return ptr + 1;
    }
    if (!room(ptr, end, 5))
        return nullptr;
    // Only the marker selects this form, not the size of the key: FF 00 00 00 05 is read as key 5
    // just like a single 05.
    uint32_t k = 0;
    for (int i = 1; i <= 4; i++)
        k = (k << 8) | static_cast<unsigned char>(ptr[i]);
    /* No writer has keys beyond the int range: damaged data. */
    if (k > INT_MAX)
        return nullptr;
    *key = static_cast<int>(k);
    return ptr + 5;
}

const char* storage_unpack_int4(const char* ptr, const char* end, int32_t* value)
{
    // On failure value keeps what it had, as in the other number readers; callers that use it
    // regardless set it beforehand.
    if (!room(ptr, end, 4))
        return nullptr;
    *value = static_cast<int32_t>(static_cast<uint32_t>(get_le(ptr, 4)));
    return ptr + 4;
}

const char* storage_unpack_int8(const char* ptr, const char* end, int64_t* value)
{
    if (!room(ptr, end, 8))
        return nullptr;
    *value = static_cast<int64_t>(get_le(ptr, 8));
    return ptr + 8;
}

const char* storage_unpack_time_t(const char* ptr, const char* end, time_t* value)
{
    int64_t v = 0;
    ptr = storage_unpack_int8(ptr, end, &v);
    if (ptr != nullptr)
        *value = static_cast<time_t>(v);
    return ptr;
}

const char* storage_unpack_int2(const char* ptr, const char* end, int* value)
{
    // The result lies between 0 and 65535, so a short text cannot have a negative length. The
    // function serves as a LengthReader for body, which needs int and int32_t to be the same type.
    if (!room(ptr, end, 2))
        return nullptr;
    *value = (static_cast<unsigned char>(ptr[0]) << 8) | static_cast<unsigned char>(ptr[1]);
    return ptr + 2;
}

const char* storage_unpack_suseconds_t(const char* ptr, const char* end, suseconds_t* value)
{
    // Four bytes are enough for the microseconds part of a time, which stays below one million.
    int32_t v = 0;
    ptr = storage_unpack_int4(ptr, end, &v);
    if (ptr != nullptr)
        *value = v;
    return ptr;
}

const char* storage_extractvbuf(const char* ptr, const char* end, vbuf_t* target)
{
    return body_to_vbuf<storage_unpack_int4>(ptr, end, target);
}

const char* storage_extractvbufp(const char* ptr, const char* end, vbuf_t** target)
{
    const char* bytes = nullptr;
    int len = 0;
    ptr = body<storage_unpack_int4>(ptr, end, &bytes, &len);
    // A buffer is created or changed only after the whole body has been checked, so a damaged
    // field does not leave a new empty one behind.
    if (ptr != nullptr)
        vbuf_setvbuf(target, bytes, len);
    return ptr;
}

const char* storage_unpackbuf(const char* ptr, const char* end, int* key, vbuf_t* target)
{
    // The key is set even when the body then proves unreadable, so callers must look at the
    // returned position before they use the key.
    ptr = storage_getfieldkey(ptr, end, key);
    return ptr != nullptr ? storage_extractvbuf(ptr, end, target) : nullptr;
}

const char* storage_unpack_vbuf_64k(const char* ptr, const char* end, vbuf_t* target)
{
    return body_to_vbuf<storage_unpack_int2>(ptr, end, target);
}

const char* storage_unpack_string_64k(const char* ptr, const char* end, char** target)
{
    const char* bytes = nullptr;
    int len = 0;
    ptr = body<storage_unpack_int2>(ptr, end, &bytes, &len);
    if (ptr != nullptr)
        replace_string(target, bytes, len);
    return ptr;
}

namespace {

/* Reads one option field and hands its key and value to sink, whose
 * members take (key, int32_t), (key, int64_t), (key, time_t) and
 * (key, bytes, len); the position after it, or NULL. */
template <typename Sink>
const char* read_option(const char* ptr, const char* end, Sink& sink)
{
    // A failed key read needs no test of its own, since room refuses the NULL position. One byte
    // must be left for the type.
    int key = -1;
    ptr = storage_getfieldkey(ptr, end, &key);
    if (!room(ptr, end, 1))
        return nullptr;
    int type = static_cast<unsigned char>(*ptr++);
    switch (type) {
    // In each case the sink is called only after the value was read completely, so it does not see
    // half a value.
    case XLP_TYPE_INT: {
        int32_t value = 0;
        ptr = storage_unpack_int4(ptr, end, &value);
        if (ptr != nullptr)
            sink.integer(key, value);
        return ptr;
    }
    case XLP_TYPE_TIME: {
        time_t value = 0;
        ptr = storage_unpack_time_t(ptr, end, &value);
        if (ptr != nullptr)
            sink.time(key, value);
        return ptr;
    }
    case XLP_TYPE_INT64: {
        int64_t value = 0;
        ptr = storage_unpack_int8(ptr, end, &value);
        if (ptr != nullptr)
            sink.integer64(key, value);
        return ptr;
    }
    case XLP_TYPE_STRING: {
        const char* bytes = nullptr;
        int len = 0;
        ptr = body<storage_unpack_int4>(ptr, end, &bytes, &len);
        if (ptr != nullptr)
            sink.text(key, bytes, len);
        return ptr;
    }
    // The size of a value follows from its type, so an unknown type cannot be stepped over and
    // reading has to stop here.
    default:
        xlog(LOG_INFO, "%s: unknown value type %d\n", "storage_extractoption", type);
        return nullptr;
    }
}

/* Makes the option object of a field. */
struct OptionSink {
    // The caller's slot. storage_extractoption sets it to NULL first, and it stays NULL when the
    // field cannot be read.
    xlp_option_t** option;
    void integer(int key, int32_t value) { *option = xlp_option_create_int(key, value); }
    void integer64(int key, int64_t value) { *option = xlp_option_create_int64(key, value); }
    void time(int key, time_t value) { *option = xlp_option_create_time(key, value); }
    void text(int key, const char* bytes, int len) { *option = xlp_option_create_string(key, bytes, len); }
};

/* Adds a field to an entry through its own setters; the last MESSAGEIDIN
 * of a record wins. */
struct EntrySink {
    QE* qe;
    // Called ahead of each setter. It also removes a MESSAGEIDIN the entry already had before
    // unpacking began; other keys go straight to the setters.
    void before(int key)
    {
        if (key == XLP_KEY_MESSAGEIDIN)
            qe_option_delete(qe, XLP_KEY_MESSAGEIDIN);
    }
    void integer(int key, int32_t value)
    {
        before(key);
        qe_option_addint(qe, key, value);
    }
    void integer64(int key, int64_t value)
    {
        before(key);
        qe_option_addint64(qe, key, value);
    }
    void time(int key, time_t value)
    {
        before(key);
        qe_option_addtime(qe, key, value);
    }
    void text(int key, const char* bytes, int len)
    {
        before(key);
        qe_option_add2(qe, key, bytes, len);
    }
};

}  // namespace

const char* storage_extractoption(const char* ptr, const char* end, xlp_option_t** option)
{
    *option = nullptr;
    OptionSink sink{option};
    return read_option(ptr, end, sink);
}

void storage_pack_qe(vbuf_t* vbuf, QE* qe)
{
    // qe_unpack_options does not skip this prefix, so its caller must pass a position
    // STORAGE_QE_PREFIX bytes further on.
    vbuf_memset(vbuf, 0, STORAGE_QE_PREFIX);
    qe_foreach_option(qe, pack_option_walked, vbuf);
}

int qe_unpack_options(QE* qe, const char* ptr, int len)
{
    if (ptr == nullptr || len < 0)
        return -1;
    const char* end = ptr + len;
    EntrySink sink{qe};
    // Options are added as they are read, so after -1 the entry still holds those that came before
    // the damaged field. A length of 0 succeeds and adds nothing.
    while (ptr < end) {
        ptr = read_option(ptr, end, sink);
        if (ptr == nullptr)
            return -1;
    }
    return 0;
}

void storage_pack_dlr(vbuf_t* vbuf, const dlr_t* dlr)
{
    // Two 4-byte numbers and five 8-byte times make the 48 bytes of STORAGE_DLR_HEADER. These
    // values have no keys, so storage_unpack_dlr must read them in exactly this order.
    pack_int32(vbuf, dlr->status);
    pack_int32(vbuf, dlr->flags);
    for (time_t t : {dlr->created, dlr->expires, dlr_expired(dlr), dlr->submitted, dlr_donets(dlr)})
        pack_int64(vbuf, t);
    storage_addfield(vbuf, 0, dlr->sourceaddr);
    pack_typed_address(vbuf, dlr_sourceaddrin(dlr), 1, 11, 12);
    storage_addfield(vbuf, 2, dlr->destaddr);
    pack_typed_address(vbuf, dlr_destaddrin(dlr), 3, 13, 14);
    const char* texts[] = {dlr->keyword, dlr->keywordin, dlr->connectorname, dlr->route,
                           dlr->xusername, dlr_dlraddress(dlr), dlr_dlrpid(dlr)};
    // The array order decides the keys, 4 to 10. The key advances for missing texts too: without a
    // route, key 7 is left out and xusername is still written under 8. Inserting a text in the
    // middle would shift the keys of all that follow.
    int key = 4;
    for (const char* text : texts)
        storage_addfield(vbuf, key++, text);
    const struct timeval delay = dlr_delay(dlr);
    storage_packtime(vbuf, 15, delay.tv_sec);
    storage_packint(vbuf, 16, static_cast<int32_t>(delay.tv_usec));
    pbuf_t* parts = dlr_parts(dlr);
    // One field per part, all under the same key; the reader rebuilds the list by appending.
    for (int i = 0; i < pbuf_size(parts); i++)
        storage_addfield(vbuf, 17, static_cast<const char*>(pbuf_getat(parts, i)));
    storage_addfield(vbuf, 19, dlr->remoteip);
    xlp_oh_t* options = dlr_options(dlr);
    for (int i = 0; options != nullptr && i < options->noptions; i++) {
        const xlp_option_t* option = options->options[i];
        if (option->key <= 0 || xlp_option_isdeleted(option))
            continue;
        // Key 18 announces an option, whose own key, type byte and value follow. The outer key
        // keeps option numbers from being mistaken for the record's own field keys.
        storage_addfieldkey(vbuf, 18);
        storage_packoption(vbuf, option);
    }
    /* Last, so that readers that stop at an unknown key keep the rest. */
    storage_addfield(vbuf, 20, dlr->connectorout);
}

int storage_unpack_dlr(dlr_t* dlr, const char* ptr, int len)
{
    // This check covers the whole header, so the seven fixed reads below cannot fail and need no
    // tests.
    if (ptr == nullptr || len < STORAGE_DLR_HEADER)
        return -1;
    const char* end = ptr + len;
    int32_t status = 0, flags = 0;
    ptr = storage_unpack_int4(ptr, end, &status);
    ptr = storage_unpack_int4(ptr, end, &flags);
    dlr->status = status;
    dlr->flags = flags;
    // These two are set through functions, so they are read into locals first; the other times go
    // straight into the record.
    time_t expired = 0, donets = 0;
    for (time_t* t : {&dlr->created, &dlr->expires, &expired, &dlr->submitted, &donets})
        ptr = storage_unpack_time_t(ptr, end, t);
    dlr_set_expired(dlr, expired);
    dlr_set_donets(dlr, donets);
    // When -1 is returned, dlr keeps the header values and the fields read so far. It belongs to
    // the caller, who has to dispose of it.
    return read_fields(ptr, end, [dlr, end](int key, const char* field) {
        return key > 20 ? end : unpack_dlr_field(dlr, key, field, end);
    });
}

void storage_pack_sat(vbuf_t* vbuf, const satentry_t* entry, const char* listaddr, const char* poolname)
{
    // The 8-byte time and 4-byte charset form the 12 bytes of STORAGE_SAT_HEADER. The list address
    // and pool name come as arguments and go under keys 0 and 5, which the unpacker hands back
    // separately from the entry.
    pack_int64(vbuf, entry->expire);
    pack_int32(vbuf, entry->origmessage_charset);
    storage_packbuf(vbuf, 0, listaddr);
    pack_optional(vbuf, 1, entry->destfullname);
    storage_packvbuf(vbuf, 2, &entry->messageid);
    storage_packvbuf(vbuf, 3, &entry->destaddr);
    pack_optional(vbuf, 4, entry->origmessage);
    storage_packbuf(vbuf, 5, poolname);
    storage_packvbuf(vbuf, 6, &entry->reference);
    pack_optional(vbuf, 7, entry->references);
    pack_optional(vbuf, 8, entry->route);
    storage_packvbuf(vbuf, 9, &entry->sat_sourceaddr);
    storage_packvbuf(vbuf, 10, &entry->sourceaddr);
    pack_optional(vbuf, 11, entry->sourcefullname);
    pack_optional(vbuf, 12, entry->subject);
    storage_packvbuf(vbuf, 13, &entry->username);
}

satentry_t* storage_unpack_sat(const char* ptr, int len, vbuf_t* poolname, vbuf_t* listaddr)
{
    if (ptr == nullptr || len < STORAGE_SAT_HEADER)
        return nullptr;
    const char* end = ptr + len;
    satentry_t* e = satentry_create();
    int32_t charset = 0;
    ptr = storage_unpack_time_t(ptr, end, &e->expire);
    ptr = storage_unpack_int4(ptr, end, &charset);
    e->origmessage_charset = charset;
    // Emptied before the loop, so a record without key 0 or 5 leaves an empty buffer, not a value
    // from an earlier call.
    vbuf_init(poolname);
    vbuf_init(listaddr);
    while (ptr < end) {
        int key = -1;
        const char* field = storage_getfieldkey(ptr, end, &key);
        // A key above 13, or a rest too short for a 4-byte length, ends the record normally and
        // the entry is kept. An unreadable key or a body that runs past the end counts as corrupt
        // and is handled below.
        if (field != nullptr && (key > 13 || end - field < 4))
            break;
        if (field != nullptr) {
            vbuf_t** optional = sat_optional_text(e, key);
            // Exactly one of the two is set for keys 0 to 13. For key 5 optional is NULL and fixed
            // is poolname; for key 1 optional points at destfullname and fixed is not used.
            vbuf_t* fixed = key == 0 ? listaddr : key == 5 ? poolname : sat_fixed_text(e, key);
            field = optional != nullptr ? storage_extractvbufp(field, end, optional)
                                        : storage_extractvbuf(field, end, fixed);
        }
        if (field == nullptr) {
            xlog(LOG_WARNING, "%s: corrupt entry, ignored\n", __func__);
            satentry_free(e);
            return nullptr;
        }
        ptr = field;
    }
    return e;
}

void storage_pack_kwsession(vbuf_t* vbuf, const kwsession_t* session)
{
    const routetarget_t* target = session->target;
    // One 8-byte and two 4-byte numbers fill the 16 bytes of STORAGE_KWSESSION_HEADER. The last is
    // a flag word in which only the lowest bit is used, for lb.
    pack_int64(vbuf, session->expires);
    pack_int32(vbuf, session->lifetime);
    pack_int32(vbuf, target != nullptr && target->lb != 0 ? 1 : 0);
    storage_packvbuf(vbuf, 0, &session->destaddr);
    storage_packvbuf(vbuf, 2, &session->sourceaddr);
    // A session without a target ends here, after its header and two addresses.
    if (target == nullptr)
        return;
    storage_packvbuf(vbuf, 4, &target->username);
    // Connectors are stored by name, one field 3 for each, because the pointers mean nothing once
    // the record is read back.
    for (int i = 0; i < pbuf_size(target->outs); i++) {
        const auto* connector = static_cast<const connector_t*>(pbuf_getat(target->outs, i));
        if (connector != nullptr)
            storage_packbuf(vbuf, 3, storerecord_connector_name(connector));
    }
    for (int i = 0; i < pbuf_size(target->options); i++) {
        const auto* option = static_cast<const xlp_option_t*>(pbuf_getat(target->options, i));
        if (option == nullptr)
            continue;
        // As in delivery reports, an outer key, here 1, precedes the option's own key.
        storage_addfieldkey(vbuf, 1);
        storage_packoption(vbuf, option);
    }
}

kwsession_t* storage_unpack_kwsession(const char* ptr, int len)
{
    if (ptr == nullptr || len < STORAGE_KWSESSION_HEADER)
        return nullptr;
    const char* end = ptr + len;
    kwsession_t* s = kwsession_create0();
    // A target is made for every session, so one that was packed without a target comes back with
    // a target that has no stored fields.
    routetarget_t* target = routetarget_create();
    s->target = target;
    int32_t lifetime = 0, flagword = 0;
    ptr = storage_unpack_time_t(ptr, end, &s->expires);
    ptr = storage_unpack_int4(ptr, end, &lifetime);
    ptr = storage_unpack_int4(ptr, end, &flagword);
    s->lifetime = lifetime;
    target->lb = flagword & 1;
    vbuf_t name;
    vbuf_init0(&name);
    while (ptr != nullptr && ptr < end) {
        int key = -1;
        const char* field = storage_getfieldkey(ptr, end, &key);
        // Leaving here keeps ptr at the last good position, not NULL, so the session is returned
        // with what was read up to this field.
        if (field == nullptr || key > 4)
            break;
        switch (key) {
        case 0: ptr = storage_extractvbuf(field, end, &s->destaddr); break;
        case 2: ptr = storage_extractvbuf(field, end, &s->sourceaddr); break;
        case 4: ptr = storage_extractvbuf(field, end, &target->username); break;
        case 3:
            // The same buffer serves each connector name; storage_extractvbuf empties it before
            // every use.
            ptr = storage_extractvbuf(field, end, &name);
            if (ptr != nullptr)
                routetarget_addout_by_name(target, vbuf_tostring(&name), __func__);
            break;
        // Only key 1 gets here, since keys above 4 have left the loop. The new option is handed to
        // the target's list.
        default: { /* 1: an option of the target */
            xlp_option_t* option = nullptr;
            ptr = storage_extractoption(field, end, &option);
            if (ptr != nullptr)
                pbuf_append(target->options, option);
            break;
        }
        }
    }
    // Released before the result is tested, so both the failing and the successful return are
    // covered.
    vbuf_freeptr(&name);
    /* A record that fails half-way has no id yet, so it has no stored
     * record or file to delete. */
    if (ptr == nullptr) {
        kwsession_free0(s);
        return nullptr;
    }
    return s;
}

void storage_pack_qeinfo(vbuf_t* vbuf, const qeinfo_t* qeinfo)
{
    if (qeinfo == nullptr)
        return;
    // The time and status are written even when 0; the user name is left out when empty.
    storage_packtime(vbuf, QE_KEY_STARTSECS, qeinfo->startsecs);
    storage_packint(vbuf, QE_KEY_STATUS, qeinfo->status);
    storage_packvbuf(vbuf, QE_KEY_USERNAME, &qeinfo->username);
}

int storage_unpack_qeinfo(qeinfo_t* qeinfo, const char* ptr, int len)
{
    if (qeinfo == nullptr || ptr == nullptr || len < 0)
        return -1;
    const char* end = ptr + len;
    // Fields missing from the record keep the value qeinfo had before the call, so the caller
    // should start from a cleared structure.
    return read_fields(ptr, end, [qeinfo, end](int key, const char* field) {
        switch (key) {
        case QE_KEY_STARTSECS: return storage_unpack_time_t(field, end, &qeinfo->startsecs);
        case QE_KEY_STATUS: return storage_unpack_int4(field, end, &qeinfo->status);
        case QE_KEY_USERNAME: return storage_extractvbuf(field, end, &qeinfo->username);
        default: return end;
        }
    });
}

void storage_pack_connectorstate(vbuf_t* vbuf, const connectorstate_t* state)
{
    if (state->flags != 0)
        storage_packint(vbuf, 0, state->flags);
}

int storage_unpack_connectorstate(const char* ptr, int len, connectorstate_t* state)
{
    // A NULL ptr is accepted together with length 0, because an empty record is exactly what flags
    // 0 is packed to.
    if (state == nullptr || (ptr == nullptr && len != 0) || len < 0)
        return -1;
    const char* end = ptr + len;
    return read_fields(ptr, end, [state, end](int key, const char* field) {
        // An empty record does not reach this function and leaves state->flags unchanged, so the
        // caller has to set it to 0 beforehand.
        return key != 0 ? end : storage_unpack_int4(field, end, &state->flags);
    });
}

void storage_pack_kwentry(vbuf_t* vbuf, const kwentry_t* entry)
{
    storage_packbuf(vbuf, 1, entry->qeid_s);
    pack_optional(vbuf, XLP_KEY_MESSAGEIDIN, entry->kw);
    pack_optional(vbuf, QE_KEY_SOURCEADDR, entry->source_out);
    pack_optional(vbuf, QE_KEY_DESTADDR, entry->dest_out);
    pack_optional(vbuf, QE_KEY_SMSCID, entry->kw_out);
    // A mask of 0 is written as "0", while a negative one is left out. sent_at differs: there 0
    // means that no field is written.
    if (entry->dlr >= 0)
        pack_decimal(vbuf, QE_KEY_DLR, entry->dlr);
    if (entry->sent_at != 0)
        pack_decimal(vbuf, QE_KEY_ENDSECS, entry->sent_at);
    // Key 0 closes the entry and allows several to stand one after another in a value. The single
    // byte is needed because storage_packbuf2 writes nothing for an empty text; the reader ignores
    // its content.
    storage_packbuf2(vbuf, 0, "X", 1);
}

pbuf_t* storage_unpack_kwstore_entries(const char* data, int len, const char* key)
{
    if (data == nullptr || len <= 0)
        return nullptr;
    const char* end = data + len;
    pbuf_t* list = pbuf_create(8, 8, [](void* e) { kwentry_free(static_cast<kwentry_t*>(e)); });
    // One entry is under construction at any time. It joins the list only when its terminator is
    // met, so an unfinished entry cannot show up in the result.
    kwentry_t* entry = kwentry_create_with_key(key);
    vbuf_t text;
    vbuf_init0(&text);
    const char* ptr = data;
    while (ptr < end) {
        int k = -1;
        ptr = storage_unpackbuf(ptr, end, &k, &text);
        // Damage ends the reading but does not discard the entries already completed.
        if (ptr == nullptr)
            break;
        switch (k) {
        case 0:
            // The list takes ownership here, so a fresh entry must replace the pointer at once;
            // otherwise later fields would change an entry already in the list.
            pbuf_append(list, entry);
            entry = kwentry_create_with_key(key);
            break;
        case 1:
            // The precision limits the read to the text's own length, and the size of the field
            // cuts off a longer id while keeping the closing NUL.
            snprintf(entry->qeid_s, sizeof entry->qeid_s, "%.*s", static_cast<int>(text.len), text.ptr);
            break;
        case XLP_KEY_MESSAGEIDIN: set_optional(&entry->kw, &text); break;
        case QE_KEY_SOURCEADDR: set_optional(&entry->source_out, &text); break;
        case QE_KEY_DESTADDR: set_optional(&entry->dest_out, &text); break;
        case QE_KEY_SMSCID: set_optional(&entry->kw_out, &text); break;
        case QE_KEY_DLR: {
            // A damaged mask reads as none asked, as a fresh entry's.
            const int64_t mask = decimal(&text);
            entry->dlr = mask >= 0 && mask <= INT_MAX ? static_cast<int>(mask) : 0;
            break;
        }
        case QE_KEY_ENDSECS: entry->sent_at = static_cast<time_t>(decimal(&text)); break;
        // Every field here is a long text, so an unknown one has already been stepped over and
        // reading can go on with the next.
        default: break;
        }
    }
    // This is the entry left under construction: an unused one after the last terminator, or a
    // partial one if the value broke off. Two complete entries give a list of two and a third
    // entry freed here.
    kwentry_free(entry);
    vbuf_freeptr(&text);
    return list;
}
