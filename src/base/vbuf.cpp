/*
 * Implements a growable byte buffer whose length is stored apart from the bytes, so it can carry
 * embedded NULs as well as text. The bytes start in the array inside vbuf_t or in storage lent by
 * the caller and move to a heap block when they outgrow it. An appender such as vbuf_append2
 * passes through append_bytes, which handles null and self-append, then put_cut, which applies
 * maxlen, then put, which grows through make_room and vbuf_ensure. Growth can change ptr, so a
 * pointer into the buffer taken earlier may be stale after an append.
 */
#include "base/vbuf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/mem.h"

// Two upper-case digits and a NUL for each byte value; blank until vbuf_init_cache has run.
char vbuf_hex[256][3];
// Zero-padded texts on the heap, indexed by value. Entries are null before vbuf_init_cache and
// after vbuf_cleanup; vbuf_appendint0 then formats the number itself.
char* vbuf_int2[100];
char* vbuf_int3[1000];

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr uint32_t kInlineSize = sizeof(vbuf_t::abuf);
// Smallest growth step, also given to a zero-filled vbuf_t when it first grows.
constexpr uint32_t kMinChunk = 32;
// Shared by all buffers without storage, so nobody may write through a pointer to it.
char empty_string[1] = "";

// True while the bytes lie in the struct itself. Copying such a vbuf_t by assignment would leave
// the copy's ptr aimed at the first struct's abuf.
bool on_inline(const vbuf_t* b) { return b->ptr == b->abuf; }

/* How many of n bytes may be appended without passing maxlen. */
uint32_t within_limit(const vbuf_t* b, uint32_t n)
{
    // Zero means no limit.
    if (b->maxlen == 0)
        return n;
    // The length can already exceed maxlen, because vbuf_setmaxlen does not shorten the text;
    // without this test the subtraction below would wrap around.
    if (b->len >= b->maxlen)
        return 0;
    // With len 8 and maxlen 10, a request for 5 bytes is cut to 2.
    return std::min(n, b->maxlen - b->len);
}

void make_room(vbuf_t* b, uint32_t n)
{
    // The extra byte is for the terminating NUL, which len does not count.
    if (!b->ptr || b->len + n + 1 > b->size)
        vbuf_ensure(b, n);
}

/* Appends n bytes, ignoring maxlen; the caller has cut n already. */
void put(vbuf_t* b, const void* bytes, uint32_t n)
{
    make_room(b, n);
    std::memcpy(b->ptr + b->len, bytes, n);
    b->len += n;
    b->ptr[b->len] = '\0';
}

int put_cut(vbuf_t* b, const void* bytes, uint32_t n)
{
    // Text over the limit is dropped silently; a caller can notice it only from the returned
    // length.
    n = within_limit(b, n);
    if (n > 0)
        put(b, bytes, n);
    else if (!b->ptr)
        make_room(b, 0);
    return static_cast<int>(b->len);
}

/* The bytes an appender reads. When they lie in the buffer's own storage,
 * which growth moves or frees, they are copied aside first, so that a
 * buffer can be appended (or inserted) to itself. */
class Source {
public:
    Source(const vbuf_t* b, const void* bytes, uint32_t n) : p_(static_cast<const unsigned char*>(bytes))
    {
        // Compared as integers because ordering pointers into unrelated objects has no defined
        // result in C++.
        auto at = reinterpret_cast<uintptr_t>(bytes);
        auto lo = reinterpret_cast<uintptr_t>(b->ptr);
        // The range is the whole storage (size), not just the used part (len).
        if (b->ptr && n > 0 && at >= lo && at < lo + b->size) {
            copy_ = static_cast<unsigned char*>(zek_malloc(n));
            std::memcpy(copy_, bytes, n);
            p_ = copy_;
        }
    }
    // The copy lives as long as this object, so it must stay in scope until the last byte has been
    // read.
    ~Source() { zek_free(copy_); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    const unsigned char* bytes() const { return p_; }
    const char* chars() const { return reinterpret_cast<const char*>(p_); }

private:
    const unsigned char* p_;
    unsigned char* copy_ = nullptr;
};

uint32_t source_length(const void* bytes, int len)
{
    if (len >= 0)
        return static_cast<uint32_t>(len);
    return bytes ? static_cast<uint32_t>(std::strlen(static_cast<const char*>(bytes))) : 0;
}

// When maxlen is applied: to the output while it is written, or to the input count in advance.
enum class Limit { after, before };

/* The one frame of the appenders of bytes and length: a NULL buffer gives
 * 0 and NULL bytes append nothing; len below 0 takes the string's length;
 * with Limit::before the count is cut to maxlen first (otherwise each
 * piece is cut as it is put); the bytes are read from a copy when they lie
 * in b itself. emit (p, n) does the appending; the result is the new
 * length. */
template <typename Emit>
int append_bytes(vbuf_t* b, const void* bytes, int len, Limit limit, Emit emit)
{
    if (!b)
        return 0;
    if (!bytes)
        return static_cast<int>(b->len);
    uint32_t n = source_length(bytes, len);
    if (limit == Limit::before)
        n = within_limit(b, n);
    // Built before emit runs, since the first growth inside emit could free the block that bytes
    // points into.
    Source src(b, bytes, n);
    emit(src.bytes(), n);
    return static_cast<int>(b->len);
}

/* The same from another buffer: the form every appender of a vbuf_t has. */
template <int (*Append2)(vbuf_t*, const void*, int)>
int append_vbuf(vbuf_t* b, const vbuf_t* src)
{
    if (!b)
        return 0;
    if (!src || !src->ptr)
        return static_cast<int>(b->len);
    // The length is passed explicitly, so NUL bytes inside src are copied too rather than ending
    // the text.
    return Append2(b, src->ptr, static_cast<int>(src->len));
}

/* Minimal or zero-padded decimal form; returns the length written. */
int format_decimal(char* out, int64_t value, int width)
{
    // Enough for the 20 digits of the largest 64-bit value.
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic also works for INT64_MIN, whose positive value does not fit
    // int64_t.
    uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        // Digits come out lowest first and are reversed by the last loop; do-while makes 0 yield
        // one digit.
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    int pos = 0;
    if (value < 0) {
        out[pos++] = '-';
        // The sign counts towards the width: -5 with width 3 becomes "-05". A width too small cuts
        // nothing, so 1234 with width 2 stays "1234".
        width--;
    }
    for (int pad = width - n; pad > 0; pad--)
        out[pos++] = '0';
    while (n > 0)
        out[pos++] = digits[--n];
    return pos;
}

// Returns a prepared text when its padding matches the width asked for, else null. Width -1 means
// the minimal form: 42 may use the two-digit table, but 7 may not, because its entry there is
// "07".
const char* cached_number(int64_t value, int width)
{
    if (value < 0)
        return nullptr;
    if (width == 2 && value <= 99)
        return vbuf_int2[value];
    if (width == 3 && value <= 999)
        return vbuf_int3[value];
    if (width == -1 && value >= 10 && value <= 99)
        return vbuf_int2[value];
    if (width == -1 && value >= 100 && value <= 999)
        return vbuf_int3[value];
    return nullptr;
}

int append_hex_byte(vbuf_t* b, unsigned char c)
{
    char two[2] = {kHexDigits[c >> 4], kHexDigits[c & 15]};
    put(b, two, 2);
    return static_cast<int>(b->len);
}

// Writes a code point as a hexadecimal character reference without leading zeros: 0xE9 becomes
// "&#xE9;". A 32-bit value has at most 8 digits, so ref needs 12 bytes at the most. It is put in
// one call.
void append_char_ref(vbuf_t* b, uint32_t cp)
{
    char ref[16];
    char* p = ref;
    *p++ = '&';
    *p++ = '#';
    *p++ = 'x';
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHexDigits[cp & 15];
        cp >>= 4;
    } while (cp);
    while (n > 0)
        *p++ = digits[--n];
    *p++ = ';';
    put_cut(b, ref, static_cast<uint32_t>(p - ref));
}

}  // namespace

void vbuf_append_cdata_char(vbuf_t* b, uint32_t cp)
{
    switch (cp) {
    case '&': put_cut(b, "&amp;", 5); return;
    case '<': put_cut(b, "&lt;", 4); return;
    case '>': put_cut(b, "&gt;", 4); return;
    case '"': put_cut(b, "&quot;", 6); return;
    case '\'': put_cut(b, "&apos;", 6); return;
    default: break;
    }
    // Control characters and everything outside ASCII become references, so the output is plain
    // ASCII whatever encoding the document declares. A tab is written as "&#x9;".
    if (cp < 0x20 || cp >= 0x80) {
        append_char_ref(b, cp);
        return;
    }
    char c = static_cast<char>(cp);
    put_cut(b, &c, 1);
}

void vbuf_init_cache(void)
{
    char tmp[8];
    for (int i = 0; i < 100; i++) {
        int n = format_decimal(tmp, i, 2);
        // Entries already present are kept, so a repeated call does not leak them.
        if (!vbuf_int2[i])
            vbuf_int2[i] = xstrndup(tmp, static_cast<size_t>(n));
    }
    for (int i = 0; i < 1000; i++) {
        int n = format_decimal(tmp, i, 3);
        if (!vbuf_int3[i])
            vbuf_int3[i] = xstrndup(tmp, static_cast<size_t>(n));
    }
    for (int i = 0; i < 256; i++) {
        vbuf_hex[i][0] = kHexDigits[i >> 4];
        vbuf_hex[i][1] = kHexDigits[i & 15];
        vbuf_hex[i][2] = '\0';
    }
}

void vbuf_cleanup(void)
{
    for (auto& p : vbuf_int2) {
        zek_free(p);
        // Nulling the entry lets cached_number report a miss instead of a freed pointer, and lets
        // vbuf_init_cache fill the tables again.
        p = nullptr;
    }
    for (auto& p : vbuf_int3) {
        zek_free(p);
        p = nullptr;
    }
}

// Sets up raw memory without looking at its old content, so a buffer in use must be released by
// vbuf_freeptr first or its block leaks. Size and chunksize are hints: small sizes stay in abuf,
// and a chunksize of 0 or less becomes half the size, with kMinChunk as the floor.
void vbuf_init3(vbuf_t* b, int size, int chunksize)
{
    if (!b)
        return;
    // Also zeroes abuf, which makes the new buffer a terminated empty string with no limit and no
    // flags.
    std::memset(b, 0, sizeof *b);
    if (size < static_cast<int>(kInlineSize))
        size = kInlineSize;
    if (chunksize <= 0)
        chunksize = size / 2;
    if (chunksize < static_cast<int>(kMinChunk))
        chunksize = kMinChunk;
    b->chunksize = static_cast<uint32_t>(chunksize);
    b->ptr = b->abuf;
    b->size = kInlineSize;
    if (size > static_cast<int>(kInlineSize))
        vbuf_ensure(b, static_cast<uint32_t>(size));
}

void vbuf_init0(vbuf_t* b) { vbuf_init3(b, 0, 0); }

// Lets the buffer work in storage of the caller, for instance an array on the stack. The flag
// keeps vbuf_freeptr from freeing it. When the text outgrows it, vbuf_ensure copies the text to a
// heap block, and the storage no longer follows later changes.
void vbuf_initbuf(vbuf_t* b, char* storage, int size)
{
    if (!b)
        return;
    vbuf_init0(b);
    if (storage && size > 0) {
        b->ptr = storage;
        b->size = static_cast<uint32_t>(size);
        b->flags |= VBUF_FLAG_NOTOWNED;
        storage[0] = '\0';
    }
}

vbuf_t* vbuf_create(int size, int chunksize)
{
    auto* b = static_cast<vbuf_t*>(zek_malloc(sizeof(vbuf_t)));
    vbuf_init3(b, size, chunksize);
    return b;
}

vbuf_t* vbuf_createbuf2(const void* bytes, int len)
{
    // Here a negative length means empty; it does not ask for strlen as it does in vbuf_append2.
    if (len < 0)
        len = 0;
    vbuf_t* b = vbuf_create(len + 1, 0);
    if (bytes && len > 0)
        vbuf_append2(b, bytes, len);
    return b;
}

vbuf_t* vbuf_createbuf(const char* s)
{
    return vbuf_createbuf2(s, s ? static_cast<int>(std::strlen(s)) : 0);
}

// Replaces the content of the buffer in *pb, creating the buffer when the slot is null, in which
// case the caller owns the new one.
int vbuf_setvbuf(vbuf_t** pb, const void* bytes, int len)
{
    if (!pb)
        return 0;
    uint32_t n = source_length(bytes, len);
    if (*pb)
        vbuf_init(*pb);
    else
        *pb = vbuf_create(static_cast<int>(n), 0);
    return vbuf_append2(*pb, bytes, static_cast<int>(n));
}

// Empties the text but keeps storage, maxlen and chunksize, so a buffer reused in a loop need not
// allocate again.
void vbuf_init(vbuf_t* b)
{
    if (!b)
        return;
    b->len = 0;
    if (b->ptr)
        b->ptr[0] = '\0';
}

void vbuf_freeptr(vbuf_t* b)
{
    if (!b)
        return;
    // Only a heap block of the buffer's own is freed, not abuf and not lent storage.
    if (b->ptr && !on_inline(b) && !(b->flags & VBUF_FLAG_NOTOWNED))
        zek_free(b->ptr);
    // The buffer stays usable: with ptr null the next append allocates a fresh block. A second
    // call finds nothing to free.
    b->ptr = nullptr;
    b->len = 0;
    b->size = 0;
    b->flags = 0;
}

// For buffers made by vbuf_create, since the struct itself is freed; one on the stack or inside
// another struct needs vbuf_freeptr.
void vbuf_destroy(vbuf_t* b)
{
    if (!b)
        return;
    vbuf_freeptr(b);
    zek_free(b);
}

// Takes over a heap block as the new content. With the flags cleared the block counts as owned, so
// it must come from the allocator behind zek_realloc and zek_free.
void vbuf_replaceptr(vbuf_t* b, char* block, int len)
{
    if (!b)
        return;
    // Limit and growth step are carried over explicitly, so the result does not depend on what
    // vbuf_freeptr resets.
    uint32_t chunk = b->chunksize ? b->chunksize : kMinChunk;
    uint32_t maxlen = b->maxlen;
    vbuf_freeptr(b);
    b->chunksize = chunk;
    b->maxlen = maxlen;
    b->ptr = block;
    b->len = len > 0 ? static_cast<uint32_t>(len) : 0;
    // The size leaves no room for a terminator, so the next append is certain to grow the block
    // before writing.
    b->size = b->len;
}

// Hands the text to the caller, who must free it, and leaves the buffer empty and usable. An owned
// heap block is passed on without copying; text in abuf or lent storage is duplicated, as that
// memory cannot be given away.
char* vbuf_steal(vbuf_t* b)
{
    if (!b)
        return nullptr;
    char* out;
    if (b->ptr && !on_inline(b) && !(b->flags & VBUF_FLAG_NOTOWNED)) {
        out = b->ptr;
        b->ptr = b->abuf;
        b->size = kInlineSize;
        b->abuf[0] = '\0';
    } else {
        out = xstrndup(b->ptr, b->ptr ? b->len : 0);
        if (b->ptr)
            b->ptr[0] = '\0';
    }
    b->len = 0;
    return out;
}

// Makes room for add more bytes and the NUL, whatever maxlen says. Pointers into the old storage
// are invalid afterwards if it grows.
void vbuf_ensure(vbuf_t* b, uint32_t add)
{
    uint32_t needed = b->len + add + 1;
    if (b->ptr && b->size > needed)
        return;
    if (b->chunksize == 0)
        b->chunksize = kMinChunk;
    uint32_t oldsize = b->size;
    /* A buffer that keeps growing grows by half its size at least: in
     * fixed chunks, building a large text (a frame of many options, its
     * log line, its stored record) would copy it over and over. */
    uint64_t wanted = std::max<uint64_t>(needed, static_cast<uint64_t>(oldsize) + oldsize / 2);
    // Leaves room for rounding up by one chunk, which could otherwise overflow 32 bits.
    wanted = std::min<uint64_t>(wanted, UINT32_MAX - b->chunksize);
    // Rounds up to a multiple beyond wanted. With chunksize 50, oldsize 150 and 160 needed, wanted
    // is max(160, 225) = 225 and the new size 50 * (4 + 1) = 250.
    uint32_t newsize = b->chunksize * (static_cast<uint32_t>(wanted) / b->chunksize + 1);
    // Storage inside the struct or lent by the caller cannot be passed to realloc, so the first
    // move goes to a new block.
    if (!b->ptr || on_inline(b) || (b->flags & VBUF_FLAG_NOTOWNED)) {
        char* block = static_cast<char*>(zek_malloc(newsize));
        if (b->ptr)
            std::memcpy(block, b->ptr, std::min(oldsize, newsize));
        else
            block[0] = '\0';
        b->ptr = block;
        // From here on the block belongs to the buffer, and vbuf_freeptr has to free it.
        b->flags &= ~VBUF_FLAG_NOTOWNED;
    } else {
        b->ptr = static_cast<char*>(zek_realloc(b->ptr, newsize));
    }
    b->size = newsize;
}

// Here total is the whole length wanted, including the bytes already present.
void vbuf_ensurelen(vbuf_t* b, uint32_t total) { vbuf_ensure(b, total > b->len ? total - b->len : 0); }

// Empties the buffer and returns space for len bytes that the caller fills directly. The length
// stays 0, so whoever writes there has to set len and the terminator as well.
char* vbuf_ensuredptr(vbuf_t* b, uint32_t len)
{
    if (!b)
        return nullptr;
    vbuf_init(b);
    make_room(b, len);
    return b->ptr;
}

// Affects later appends only; 0 removes the limit.
void vbuf_setmaxlen(vbuf_t* b, uint32_t maxlen) { b->maxlen = maxlen; }

int vbuf_length(const vbuf_t* b) { return b ? static_cast<int>(b->len) : 0; }

// Differs from vbuf_notnull only for a null buffer, which gives null here.
const char* vbuf_tostring(const vbuf_t* b)
{
    if (!b)
        return nullptr;
    return b->ptr ? b->ptr : empty_string;
}

const char* vbuf_notnull(const vbuf_t* b) { return b && b->ptr ? b->ptr : empty_string; }

// Folds a missing buffer, missing storage and empty text into null, so one test covers all three.
const char* vbuf_nonempty_string(const vbuf_t* b) { return b && b->ptr && b->len ? b->ptr : nullptr; }

int vbuf_append2(vbuf_t* b, const void* bytes, int len)
{
    return append_bytes(b, bytes, len, Limit::after, [b](const unsigned char* p, uint32_t n) { put_cut(b, p, n); });
}

int vbuf_append(vbuf_t* b, const char* s) { return vbuf_append2(b, s, -1); }

int vbuf_appendbuf(vbuf_t* b, const vbuf_t* src) { return append_vbuf<vbuf_append2>(b, src); }

int vbuf_appendbyte(vbuf_t* b, int byte)
{
    if (!b)
        return 0;
    char c = static_cast<char>(byte);
    return put_cut(b, &c, 1);
}

int vbuf_memset(vbuf_t* b, int byte, int count)
{
    uint32_t n = within_limit(b, count > 0 ? static_cast<uint32_t>(count) : 0);
    if (n == 0)
        return static_cast<int>(b->len);
    make_room(b, n);
    std::memset(b->ptr + b->len, byte, n);
    b->len += n;
    b->ptr[b->len] = '\0';
    return static_cast<int>(b->len);
}

// Puts bytes in front of the text. The count is cut to maxlen beforehand, so the existing text is
// kept and the end of the inserted bytes is lost.
int vbuf_insert2(vbuf_t* b, const void* bytes, int len)
{
    return append_bytes(b, bytes, len, Limit::before, [b](const unsigned char* p, uint32_t n) {
        if (n == 0)
            return;
        make_room(b, n);
        // The move includes the terminator (len + 1), so none needs to be written afterwards.
        std::memmove(b->ptr + n, b->ptr, b->len + 1);
        std::memcpy(b->ptr, p, n);
        b->len += n;
    });
}

int vbuf_insert(vbuf_t* b, const char* s) { return vbuf_insert2(b, s, -1); }

int vbuf_insertbuf(vbuf_t* b, const vbuf_t* src) { return append_vbuf<vbuf_insert2>(b, src); }

int vbuf_appendint0(vbuf_t* b, int64_t value, int width)
{
    if (!b)
        return 0;
    // Single digits are the minimal form for both widths, and the tables have no unpadded entry
    // for them.
    if (value >= 0 && value < 10 && (width == -1 || width == 1)) {
        char c = static_cast<char>('0' + value);
        return put_cut(b, &c, 1);
    }
    if (const char* cached = cached_number(value, width))
        return put_cut(b, cached, static_cast<uint32_t>(std::strlen(cached)));
    // A larger width could overrun tmp; nothing is appended then.
    if (width > 254)
        return static_cast<int>(b->len);
    char tmp[300];
    int n = format_decimal(tmp, value, width);
    return put_cut(b, tmp, static_cast<uint32_t>(n));
}

int vbuf_appendint(vbuf_t* b, int value) { return vbuf_appendint0(b, value, -1); }

int vbuf_appendint64(vbuf_t* b, int64_t value) { return vbuf_appendint0(b, value, -1); }

// Writes i, a point and d as nine decimal places without trailing zeros: i 12 and d 50000000 give
// "12.050000000", then "12.05". With i 0 and d -250000000 the result is "-0.25".
int vbuf_appendamount(vbuf_t* b, amount_t amount)
{
    if (!b)
        return 0;
    /* A negative amount above -1 carries its sign only in the fraction. */
    if (amount.i == 0 && amount.d < 0)
        vbuf_appendbyte(b, '-');
    vbuf_appendint(b, amount.i);
    if (amount.d == 0)
        return static_cast<int>(b->len);
    vbuf_appendbyte(b, '.');
    vbuf_appendint0(b, amount.d < 0 ? -static_cast<int64_t>(amount.d) : amount.d, 9);
    // The fraction is not zero here, so chopping stops at one of its digits before it reaches the
    // point.
    return vbuf_chop(b, '0');
}

// Writes "YYYY-MM-DD", the separator byte and "hh:mm:ss". struct tm counts years from 1900 and
// months from 0, hence the two corrections; the fields are taken as they are, with no time zone
// conversion.
int vbuf_appendtm(vbuf_t* b, const struct tm* tm, int separator)
{
    vbuf_appendint0(b, static_cast<int64_t>(tm->tm_year) + 1900, 4);
    vbuf_appendbyte(b, '-');
    vbuf_appendint0(b, tm->tm_mon + 1, 2);
    vbuf_appendbyte(b, '-');
    vbuf_appendint0(b, tm->tm_mday, 2);
    vbuf_appendbyte(b, separator);
    vbuf_appendint0(b, tm->tm_hour, 2);
    vbuf_appendbyte(b, ':');
    vbuf_appendint0(b, tm->tm_min, 2);
    vbuf_appendbyte(b, ':');
    return vbuf_appendint0(b, tm->tm_sec, 2);
}

int vbuf_appendhex2(vbuf_t* b, const void* bytes, int len)
{
    if (!b)
        return 0;
    if (!bytes || len <= 0)
        return static_cast<int>(b->len);
    Source src(b, bytes, static_cast<uint32_t>(len));
    const unsigned char* p = src.bytes();
    // Reserves all the digits at once, so the loop does not reallocate.
    make_room(b, static_cast<uint32_t>(len) * 2);
    for (int i = 0; i < len; i++)
        append_hex_byte(b, p[i]);
    return static_cast<int>(b->len);
}

int vbuf_appendhex(vbuf_t* b, const char* s)
{
    if (!s)
        return 0;
    return vbuf_appendhex2(b, s, static_cast<int>(std::strlen(s)));
}

int vbuf_appendcdata2(vbuf_t* b, const void* bytes, int len)
{
    // Each byte is handled as a code point of its own, so input is read as Latin-1: the two UTF-8
    // bytes C3 A9 become two references, not one.
    return append_bytes(b, bytes, len, Limit::after, [b](const unsigned char* p, uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            vbuf_append_cdata_char(b, p[i]);
    });
}

int vbuf_appendcdata(vbuf_t* b, const char* s) { return vbuf_appendcdata2(b, s, -1); }

int vbuf_appendcdatabuf(vbuf_t* b, const vbuf_t* src) { return append_vbuf<vbuf_appendcdata2>(b, src); }

// Puts the escape byte before each byte that occurs in bad and before the escape byte itself, so a
// reader can undo it. With escape "\" and bad "," the text "a,b" becomes "a\,b".
int vbuf_appendescaped2(vbuf_t* b, const void* bytes, int len, int escape, const char* bad)
{
    size_t nbad = bad ? std::strlen(bad) : 0;
    return append_bytes(b, bytes, len, Limit::before, [=](const unsigned char* p, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            unsigned char c = p[i];
            // The nbad test matters when bad is null, as memchr must not be given a null pointer.
            if (c == static_cast<unsigned char>(escape) || (nbad && std::memchr(bad, c, nbad)))
                vbuf_appendbyte(b, escape);
            vbuf_appendbyte(b, c);
        }
    });
}

int vbuf_appendescaped(vbuf_t* b, const char* s, int escape, const char* bad)
{
    return vbuf_appendescaped2(b, s, -1, escape, bad);
}

int vbuf_appendurldata2(vbuf_t* b, const void* bytes, int len)
{
    return append_bytes(b, bytes, len, Limit::after, [b](const unsigned char* p, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            unsigned char c = p[i];
            // Only ASCII letters, digits and "_" pass unchanged, so "-" and "." are encoded too:
            // "a b-c" becomes "a+b%2Dc".
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
                vbuf_appendbyte(b, c);
            } else if (c == ' ') {
                vbuf_appendbyte(b, '+');
            } else {
                char esc[3] = {'%', kHexDigits[c >> 4], kHexDigits[c & 15]};
                put_cut(b, esc, 3);
            }
        }
    });
}

int vbuf_appendurldata(vbuf_t* b, const char* s) { return vbuf_appendurldata2(b, s, -1); }

int vbuf_appendstripcr2(vbuf_t* b, const void* bytes, int len)
{
    return append_bytes(b, bytes, len, Limit::after, [b](const unsigned char* p, uint32_t n) {
        uint32_t start = 0;
        for (uint32_t i = 0; i < n; i++) {
            if (p[i] != '\r')
                continue;
            // Copies the run between two carriage returns in one piece; the call after the loop
            // copies what follows the last one.
            put_cut(b, p + start, i - start);
            start = i + 1;
        }
        put_cut(b, p + start, n - start);
    });
}

int vbuf_append_lower(vbuf_t* b, const void* bytes, int len)
{
    return append_bytes(b, bytes, len, Limit::before, [b](const unsigned char* p, uint32_t n) {
        // Runs even for n 0, so that the terminator below has storage to go to.
        make_room(b, n);
        for (uint32_t i = 0; i < n; i++) {
            unsigned char c = p[i];
            // Changes ASCII letters only, independent of the locale; bytes from 0x80 up are kept.
            b->ptr[b->len + i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
        b->len += n;
        b->ptr[b->len] = '\0';
    });
}

int vbuf_appendbuf_replacing(vbuf_t* b, const vbuf_t* src, const char* needle, const char* replacement)
{
    if (!b)
        return 0;
    if (!src || !src->ptr)
        return static_cast<int>(b->len);
    size_t nlen = needle ? std::strlen(needle) : 0;
    if (nlen == 0)
        return vbuf_appendbuf(b, src);
    size_t n = src->len;
    // The scan reads from a copy when src is b itself, as the appends below would otherwise change
    // the text being searched.
    Source from(b, src->ptr, src->len);
    const char* p = from.chars();
    size_t i = 0, copied = 0;
    // A match moves i by no more than what is left, so n - i cannot wrap. Matches do not overlap:
    // replacing "aa" by "b" in "aaa" gives "ba".
    while (n - i >= nlen) {
        if (std::memcmp(p + i, needle, nlen) == 0) {
            put_cut(b, p + copied, static_cast<uint32_t>(i - copied));
            // A null replacement appends nothing, which removes the needle.
            vbuf_append(b, replacement);
            i += nlen;
            copied = i;
        } else {
            i++;
        }
    }
    return put_cut(b, p + copied, static_cast<uint32_t>(n - copied));
}

int vbuf_append_json(vbuf_t* b, const void* bytes, int len)
{
    return append_bytes(b, bytes, len, Limit::after, [b](const unsigned char* p, uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            vbuf_append_json_from_ucs2_char(b, p[i]);
    });
}

int vbuf_append_json_from_ucs2_char(vbuf_t* b, uint32_t cp)
{
    if (!b)
        return 0;
    const char* esc = nullptr;
    switch (cp) {
    case '\b': esc = "\\b"; break;
    case '\t': esc = "\\t"; break;
    case '\n': esc = "\\n"; break;
    case '\f': esc = "\\f"; break;
    case '\r': esc = "\\r"; break;
    case '"': esc = "\\\""; break;
    case '/': esc = "\\/"; break;
    case '\\': esc = "\\\\"; break;
    default: break;
    }
    if (esc)
        return put_cut(b, esc, 2);
    // Surrogate halves fall in this range, so UTF-16 units passed one by one come out as the pair
    // of escapes that JSON expects. Code points above FFFF go on to vbuf_append_utf8.
    if (cp < 0x20 || (cp >= 0x80 && cp <= 0xFFFF)) {
        char u[6] = {'\\', 'u', kHexDigits[(cp >> 12) & 15], kHexDigits[(cp >> 8) & 15], kHexDigits[(cp >> 4) & 15],
                     kHexDigits[cp & 15]};
        return put_cut(b, u, 6);
    }
    return vbuf_append_utf8(b, cp);
}

// Picks the shortest form of 1 to 4 bytes; U+20AC becomes E2 82 AC. Values above 10FFFF append
// nothing.
int vbuf_append_utf8(vbuf_t* b, uint32_t cp)
{
    if (!b)
        return 0;
    unsigned char out[4];
    uint32_t n;
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp <= 0xFFFF) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp <= 0x10FFFF) {
        out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        return static_cast<int>(b->len);
    }
    return put_cut(b, out, n);
}

// Writes big-endian units without a byte order mark. U+1F600 leaves F600 after the subtraction,
// which splits into D83D and DE00.
int vbuf_append_utf16(vbuf_t* b, uint32_t cp)
{
    if (!b)
        return 0;
    if (cp > 0x10FFFF)
        return static_cast<int>(b->len);
    if (cp <= 0xFFFF) {
        unsigned char out[2] = {static_cast<unsigned char>(cp >> 8), static_cast<unsigned char>(cp)};
        return put_cut(b, out, 2);
    }
    uint32_t v = cp - 0x10000;
    uint32_t hi = 0xD800 + ((v >> 10) & 0x3FF), lo = 0xDC00 + (v & 0x3FF);
    unsigned char out[4] = {static_cast<unsigned char>(hi >> 8), static_cast<unsigned char>(hi),
                            static_cast<unsigned char>(lo >> 8), static_cast<unsigned char>(lo)};
    return put_cut(b, out, 4);
}

// Exchanges the first oldlen bytes for the content of newbuf: "abcdef" with oldlen 2 and "WXYZ"
// becomes "WXYZcdef", length 6 - 2 + 4 = 8. A null newbuf just removes them, and an oldlen beyond
// the text is cut to its length.
int vbuf_replacehead(vbuf_t* b, int oldlen, const vbuf_t* newbuf)
{
    uint32_t cut = oldlen > 0 ? std::min(static_cast<uint32_t>(oldlen), b->len) : 0;
    uint32_t add = newbuf && newbuf->ptr ? newbuf->len : 0;
    // Room is needed only for the net gain, and must be made before the tail moves right.
    if (add > cut)
        make_room(b, add - cut);
    if (!b->ptr)
        return 0;
    std::memmove(b->ptr + add, b->ptr + cut, b->len - cut + 1);
    if (add)
        std::memcpy(b->ptr, newbuf->ptr, add);
    b->len = b->len - cut + add;
    return static_cast<int>(b->len);
}

int vbuf_truncatehead(vbuf_t* b, int n)
{
    if (!b->ptr || n <= 0)
        return static_cast<int>(b->len);
    if (static_cast<uint32_t>(n) >= b->len) {
        vbuf_init(b);
        return 0;
    }
    // memmove because the ranges overlap; the extra byte carries the terminator along.
    std::memmove(b->ptr, b->ptr + n, b->len - static_cast<uint32_t>(n) + 1);
    b->len -= static_cast<uint32_t>(n);
    return static_cast<int>(b->len);
}

int vbuf_truncate_prefix(vbuf_t* b, const char* prefix)
{
    if (!b)
        return 0;
    if (!prefix || !b->ptr)
        return static_cast<int>(b->len);
    size_t n = std::strlen(prefix);
    if (n <= b->len && std::memcmp(b->ptr, prefix, n) == 0)
        return vbuf_truncatehead(b, static_cast<int>(n));
    return static_cast<int>(b->len);
}

int vbuf_truncateat(vbuf_t* b, const char* position)
{
    // A position outside the current text is ignored, so a pointer to the terminator changes
    // nothing.
    if (b->ptr && position >= b->ptr && position < b->ptr + b->len) {
        b->len = static_cast<uint32_t>(position - b->ptr);
        b->ptr[b->len] = '\0';
    }
    return static_cast<int>(b->len);
}

int vbuf_chop(vbuf_t* b, int byte)
{
    if (!b || !b->ptr)
        return 0;
    while (b->len > 0 && b->ptr[b->len - 1] == static_cast<char>(byte))
        b->len--;
    b->ptr[b->len] = '\0';
    return static_cast<int>(b->len);
}

int vbuf_chop_all(vbuf_t* b, const char* set)
{
    if (!b || !set || !b->ptr)
        return 0;
    // strchr also finds the terminator of set, so without the NUL test trailing NUL bytes would be
    // removed as well.
    while (b->len > 0 && b->ptr[b->len - 1] != '\0' && std::strchr(set, b->ptr[b->len - 1]))
        b->len--;
    b->ptr[b->len] = '\0';
    return static_cast<int>(b->len);
}

// Keeps what comes before the first occurrence of byte: "a;b" cut on ";" leaves "a". Without a
// match the text is unchanged.
int vbuf_cuton(vbuf_t* b, int byte)
{
    if (!b || !b->ptr || b->len == 0)
        return 0;
    auto* hit = static_cast<char*>(std::memchr(b->ptr, byte, b->len));
    if (hit) {
        b->len = static_cast<uint32_t>(hit - b->ptr);
        b->ptr[b->len] = '\0';
    }
    return static_cast<int>(b->len);
}

char* vbuf_toupper(vbuf_t* b)
{
    if (!b || !b->ptr)
        return nullptr;
    for (uint32_t i = 0; i < b->len; i++) {
        char c = b->ptr[i];
        if (c >= 'a' && c <= 'z')
            b->ptr[i] = static_cast<char>(c - 32);
    }
    return b->ptr;
}

static int compare_bytes(const char* a, size_t alen, const char* b, size_t blen)
{
    int r = std::memcmp(a, b, std::min(alen, blen));
    if (r != 0)
        return r < 0 ? -1 : 1;
    // When one text is the start of the other, the shorter comes first: "ab" before "abc".
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

int vbuf_strcmp(const vbuf_t* b, const char* s)
{
    // A buffer without storage equals a null string and sorts after any other, the reverse of the
    // usual null-first order.
    if (!b || !b->ptr)
        return s ? 1 : 0;
    if (!s)
        return -1;
    return compare_bytes(b->ptr, b->len, s, std::strlen(s));
}

int vbuf_compare(const vbuf_t* a, const vbuf_t* b)
{
    bool aempty = !a || !a->ptr || a->len == 0;
    bool bempty = !b || !b->ptr || b->len == 0;
    // Missing and empty buffers count as equal here and sort behind those with text.
    if (aempty || bempty)
        return aempty == bempty ? 0 : (aempty ? 1 : -1);
    return compare_bytes(a->ptr, a->len, b->ptr, b->len);
}

// Reads white space, an optional sign and digits, and ignores whatever follows: " 12ab" gives 12.
// False means that no digit was found, so the caller can use its default. The scan ends at the
// first other byte and relies on the terminator.
static bool read_decimal(const vbuf_t* b, int64_t* out)
{
    if (!b || !b->ptr)
        return false;
    const char* p = b->ptr;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool neg = false;
    if (*p == '-' || *p == '+')
        neg = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    uint64_t v = 0;
    // The negative side reaches one further, to INT64_MIN.
    const uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned d = static_cast<unsigned>(*p - '0');
        // Tested before multiplying so that v cannot overflow. Once at the limit it stays there
        // for any further digits.
        v = (v > (limit - d) / 10) ? limit : v * 10 + d;
    }
    *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

int vbuf_atoi(const vbuf_t* b, int dflt)
{
    int64_t v;
    if (!read_decimal(b, &v))
        return dflt;
    // Values beyond int are held at its ends rather than wrapped: "99999999999" gives INT_MAX.
    return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

int64_t vbuf_atoi64(const vbuf_t* b, int64_t dflt)
{
    int64_t v;
    return read_decimal(b, &v) ? v : dflt;
}

int vbuf_gets2(vbuf_t* b, FILE* stream, int keepnewline)
{
    if (!b || !stream)
        return -1;
    vbuf_init(b);
    char piece[1024];
    size_t n = 0;
    // Tells an empty line, which returns 0, from the end of the stream, which returns -1.
    bool any = false;
    // Holding the stream lock for the whole line keeps other threads from taking parts of it and
    // allows the cheaper getc_unlocked.
    flockfile(stream);
    for (;;) {
        int c = getc_unlocked(stream);
        if (c == EOF)
            break;
        any = true;
        if (c == '\n' && !keepnewline)
            break;
        piece[n++] = static_cast<char>(c);
        if (c == '\n' || n == sizeof piece) {
            // Flushes a full piece or the finished line; n restarts at 0 so the put after the loop
            // adds only what is left.
            put_cut(b, piece, static_cast<uint32_t>(n));
            n = 0;
            if (c == '\n')
                break;
        }
    }
    funlockfile(stream);
    put_cut(b, piece, static_cast<uint32_t>(n));
    return any ? static_cast<int>(b->len) : -1;
}

int vbuf_gets(vbuf_t* b, FILE* stream) { return vbuf_gets2(b, stream, 0); }

int vbuf_readfd(vbuf_t* b, int fd)
{
    if (!b)
        return -1;
    vbuf_init(b);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return -1;
    // The file size only saves reallocations. Pipes report no useful size, and a file may grow
    // meanwhile, so the loop reads until read returns no more.
    if (st.st_size > 0 && st.st_size < INT32_MAX)
        make_room(b, static_cast<uint32_t>(st.st_size));
    char piece[1024];
    for (;;) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        // A signal interrupted the call before any data arrived, so it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        put_cut(b, piece, static_cast<uint32_t>(n));
    }
    return static_cast<int>(b->len);
}

int vbuf_readfile(vbuf_t* b, const char* name)
{
    if (!b)
        return -1;
    vbuf_init(b);
    // No name counts as an empty file, not as an error.
    if (!name)
        return 0;
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // vbuf_readfd leaves the descriptor open, so it is closed here whatever the result.
    int rc = vbuf_readfd(b, fd);
    ::close(fd);
    return rc;
}
