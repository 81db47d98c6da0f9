/* vbuf_t: the growable byte and text buffer, the string type of every
 * interface of the system.
 *
 * Conventions of this module:
 * - A buffer is embedded (set up in place with vbuf_init0/vbuf_init3/
 *   vbuf_initbuf, released with vbuf_freeptr) or on the heap
 *   (vbuf_create*, released with vbuf_destroy).
 * - Up to 15 bytes live in the inline area; caller storage (flag bit 0)
 *   is used until outgrown and never freed by the buffer; growth is in
 *   chunks of chunksize bytes, and by at least half the current size, so
 *   appending n bytes one by one costs O(n).
 * - The contents are always followed by a NUL byte; embedded zero bytes
 *   are allowed in the counted contents.
 * - maxlen (0: none) cuts appends, inserts and fills silently; the
 *   hexadecimal appenders ignore it.
 * - Appenders return the new length; a NULL buffer does nothing and
 *   returns 0, a NULL source appends nothing.
 * - No lock: whoever owns the record holding the buffer serialises use.
 */
#ifndef ZEK_BASE_VBUF_H
#define ZEK_BASE_VBUF_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

#define VBUF_FLAG_NOTOWNED 0x01

typedef struct vbuf_t {
    uint32_t flags;     /* VBUF_FLAG_NOTOWNED: caller storage */
    uint32_t len;       /* bytes held, without the NUL */
    uint32_t maxlen;    /* 0: no limit */
    uint32_t size;      /* capacity of the storage, NUL included */
    uint32_t chunksize; /* growth granularity, at least 32 */
    char* ptr;          /* inline area, caller storage or heap block */
    char abuf[16];      /* inline storage */
} vbuf_t;

/* A fixed-point amount of credits: i + d * 10^-9. */
typedef struct amount_t {
    int32_t i;
    int32_t d;
} amount_t;

/* Tables built by vbuf_init_cache before any thread runs, read-only after. */
extern char vbuf_hex[256][3];
extern char* vbuf_int2[100];
extern char* vbuf_int3[1000];

void vbuf_init_cache(void);
void vbuf_cleanup(void);

/* Set-up, release and access.
 *
 * vbuf_init0 and vbuf_init3 set up a buffer whose memory holds nothing
 * yet (a new local or member): every field is written and nothing is
 * freed. vbuf_init, despite its name, is no set-up: it empties a buffer
 * that is already set up, keeping its storage and maxlen. Calling
 * vbuf_init0 on a buffer in use leaks its heap block; calling vbuf_init on
 * one never set up reads garbage. */
void vbuf_init3(vbuf_t* b, int size, int chunksize);
void vbuf_init0(vbuf_t* b);
void vbuf_initbuf(vbuf_t* b, char* storage, int size);
vbuf_t* vbuf_create(int size, int chunksize);
vbuf_t* vbuf_createbuf2(const void* bytes, int len);
vbuf_t* vbuf_createbuf(const char* s);
/* len < 0: the length of the string. A NULL *pb gets a new heap buffer. */
int vbuf_setvbuf(vbuf_t** pb, const void* bytes, int len);
/* Empties a set-up buffer; storage and maxlen stay (see above). */
void vbuf_init(vbuf_t* b);
void vbuf_freeptr(vbuf_t* b);
void vbuf_destroy(vbuf_t* b);
/* Adopts a heap block of len bytes as owned storage. */
void vbuf_replaceptr(vbuf_t* b, char* block, int len);
/* Hands the contents to the caller (to free with zek_free) and empties b. */
char* vbuf_steal(vbuf_t* b);
void vbuf_ensure(vbuf_t* b, uint32_t add);
void vbuf_ensurelen(vbuf_t* b, uint32_t total);
/* Empties b and returns storage for len bytes; the caller sets b->len. */
char* vbuf_ensuredptr(vbuf_t* b, uint32_t len);
void vbuf_setmaxlen(vbuf_t* b, uint32_t maxlen);
int vbuf_length(const vbuf_t* b);
const char* vbuf_tostring(const vbuf_t* b);
const char* vbuf_notnull(const vbuf_t* b);
const char* vbuf_nonempty_string(const vbuf_t* b);

/* Appenders. */
int vbuf_append2(vbuf_t* b, const void* bytes, int len);
int vbuf_append(vbuf_t* b, const char* s);
int vbuf_appendbuf(vbuf_t* b, const vbuf_t* src);
int vbuf_appendbyte(vbuf_t* b, int byte);
int vbuf_memset(vbuf_t* b, int byte, int count);
int vbuf_insert2(vbuf_t* b, const void* bytes, int len);
int vbuf_insert(vbuf_t* b, const char* s);
int vbuf_insertbuf(vbuf_t* b, const vbuf_t* src);
/* Decimal, zero-padded to width characters (the sign counted); width -1:
 * minimal digits; width above 254 appends nothing. */
int vbuf_appendint0(vbuf_t* b, int64_t value, int width);
int vbuf_appendint(vbuf_t* b, int value);
int vbuf_appendint64(vbuf_t* b, int64_t value);
int vbuf_appendamount(vbuf_t* b, amount_t amount);
/* "YYYY-MM-DD<sep>hh:mm:ss". */
int vbuf_appendtm(vbuf_t* b, const struct tm* tm, int separator);
int vbuf_appendhex2(vbuf_t* b, const void* bytes, int len);
int vbuf_appendhex(vbuf_t* b, const char* s);
int vbuf_appendcdata2(vbuf_t* b, const void* bytes, int len);
int vbuf_appendcdata(vbuf_t* b, const char* s);
int vbuf_appendcdatabuf(vbuf_t* b, const vbuf_t* src);
/* One code point as XML character data, escaped as vbuf_appendcdata2
 * escapes a byte; code points from 0x80 upward become references. */
void vbuf_append_cdata_char(vbuf_t* b, uint32_t cp);
int vbuf_appendescaped2(vbuf_t* b, const void* bytes, int len, int escape, const char* bad);
int vbuf_appendescaped(vbuf_t* b, const char* s, int escape, const char* bad);
int vbuf_appendurldata2(vbuf_t* b, const void* bytes, int len);
int vbuf_appendurldata(vbuf_t* b, const char* s);
int vbuf_appendstripcr2(vbuf_t* b, const void* bytes, int len);
int vbuf_append_lower(vbuf_t* b, const void* bytes, int len);
int vbuf_appendbuf_replacing(vbuf_t* b, const vbuf_t* src, const char* needle, const char* replacement);
int vbuf_append_json(vbuf_t* b, const void* bytes, int len);
int vbuf_append_json_from_ucs2_char(vbuf_t* b, uint32_t cp);
int vbuf_append_utf8(vbuf_t* b, uint32_t cp);
int vbuf_append_utf16(vbuf_t* b, uint32_t cp);

/* Editing, comparing and converting. */
int vbuf_replacehead(vbuf_t* b, int oldlen, const vbuf_t* newbuf);
int vbuf_truncatehead(vbuf_t* b, int n);
int vbuf_truncate_prefix(vbuf_t* b, const char* prefix);
int vbuf_truncateat(vbuf_t* b, const char* position);
int vbuf_chop(vbuf_t* b, int byte);
int vbuf_chop_all(vbuf_t* b, const char* set);
int vbuf_cuton(vbuf_t* b, int byte);
char* vbuf_toupper(vbuf_t* b);
int vbuf_strcmp(const vbuf_t* b, const char* s);
int vbuf_compare(const vbuf_t* a, const vbuf_t* b);
int vbuf_atoi(const vbuf_t* b, int dflt);
int64_t vbuf_atoi64(const vbuf_t* b, int64_t dflt);

/* Input and output. */
int vbuf_gets2(vbuf_t* b, FILE* stream, int keepnewline);
int vbuf_gets(vbuf_t* b, FILE* stream);
int vbuf_readfd(vbuf_t* b, int fd);
int vbuf_readfile(vbuf_t* b, const char* name);

ZEK_END_DECLS

#ifdef __cplusplus
#include <string_view>
/* The bytes held, as a view (empty for a buffer that holds none); valid
 * until the buffer changes. */
inline std::string_view vbuf_view(const vbuf_t* b)
{
    return {vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))};
}
#endif

#endif
