/* The binary record format: how every store encodes the records it keeps
 * on disk (queue entries, delivery reports, source-address sessions,
 * keyword sessions, message status records, connector states and
 * keyword-store entries) as runs of keyed fields. Tokyo Cabinet and
 * LevelDB get the same bytes; the store key (a message id, a UUID, an
 * address pair) is never part of the value. Records written by one build
 * are read by the next, so every byte here is part of the file format.
 *
 * Encoding:
 * - Field key: 0..254 as one byte; 255 and above as 0xFF and the key as
 *   4 bytes big-endian.
 * - int32, time (int64 seconds) and int64 are little-endian.
 * - Long text (L32): key, int32 length, bytes; left out when empty.
 * - Short text (L16): key, 16-bit big-endian length, bytes; left out when
 *   missing or empty; a text above 65535 bytes is refused (not written).
 * - Option: its keyword number as field key, a type byte (the xlp_type_t
 *   numbering: 0 int, 1 string, 2 time, 3 int64), then int32, int32
 *   length and bytes, time or int64.
 *
 * Conventions of this module:
 * - Packers append to a buffer the caller has set up (the stores use one
 *   over stack storage that grows on demand).
 * - Readers take the current position and the end of the record and
 *   return the position after the element, or NULL when the element does
 *   not lie wholly inside the record (a negative length included); they
 *   never read or copy outside it. A short-form key needs one more byte
 *   after it inside the record; a key that cannot be read is -1.
 * - Unpackers never stop the program: a damaged record gives -1 or NULL
 *   (anything built for it freed) and the store decides what to do.
 */
#ifndef ZEK_STORE_STORAGE_H
#define ZEK_STORE_STORAGE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"
#include "model/xlp.h"
#include "store/qeinfo.h"
#include "store/storerecords.h"

ZEK_BEGIN_DECLS

/* The longest short text. */
#define STORAGE_L16_MAX 65535
/* Bytes of the fixed headers. */
#define STORAGE_QE_PREFIX 4
#define STORAGE_DLR_HEADER 48
#define STORAGE_SAT_HEADER 12
#define STORAGE_KWSESSION_HEADER 16

/* Primitives. */
void storage_addfieldkey(vbuf_t* vbuf, int key);
void storage_packint(vbuf_t* vbuf, int key, int32_t value);
void storage_packtime(vbuf_t* vbuf, int key, time_t value);
/* L32; nothing for len 0 (or less). */
void storage_packbuf2(vbuf_t* vbuf, int key, const void* data, int len);
/* L32 of a NUL-terminated text; nothing for NULL. */
void storage_packbuf(vbuf_t* vbuf, int key, const char* text);
void storage_packvbuf(vbuf_t* vbuf, int key, const vbuf_t* value);
/* L16; nothing for len 0 or above STORAGE_L16_MAX. */
void storage_addfield2(vbuf_t* vbuf, int key, const void* data, int len);
void storage_addfield(vbuf_t* vbuf, int key, const char* text);
void storage_addfield_vbuf(vbuf_t* vbuf, int key, const vbuf_t* value);
/* Nothing for NULL. */
void storage_packoption(vbuf_t* vbuf, const xlp_option_t* option);

/* Readers. */
const char* storage_getfieldkey(const char* ptr, const char* end, int* key);
const char* storage_unpack_int4(const char* ptr, const char* end, int32_t* value);
const char* storage_unpack_int8(const char* ptr, const char* end, int64_t* value);
const char* storage_unpack_time_t(const char* ptr, const char* end, time_t* value);
/* 16-bit big-endian. */
const char* storage_unpack_int2(const char* ptr, const char* end, int* value);
/* 4 bytes widened. */
const char* storage_unpack_suseconds_t(const char* ptr, const char* end, suseconds_t* value);
/* L32 body (length and bytes) into target (emptied first); skipped when
 * target is NULL. */
const char* storage_extractvbuf(const char* ptr, const char* end, vbuf_t* target);
/* The same into *target, created when NULL. */
const char* storage_extractvbufp(const char* ptr, const char* end, vbuf_t** target);
/* A key and an L32 body. */
const char* storage_unpackbuf(const char* ptr, const char* end, int* key, vbuf_t* target);
/* L16 body into a buffer (emptied first), or into a new string replacing
 * *target (freed with zek_free). */
const char* storage_unpack_vbuf_64k(const char* ptr, const char* end, vbuf_t* target);
const char* storage_unpack_string_64k(const char* ptr, const char* end, char** target);
/* A whole option (key, type, value) as a new option in *option. */
const char* storage_extractoption(const char* ptr, const char* end, xlp_option_t** option);

/* Record pairs. */

/* Four zero bytes, then every option of the entry's walk except ID (the
 * store key) and MESSAGE_NOT_PERSISTED. */
void storage_pack_qe(vbuf_t* vbuf, QE* qe);
/* Adds the options of len bytes (after the four-byte prefix) to the entry
 * through its setters; the last MESSAGEIDIN (163) wins. 0, or -1 for an
 * unreadable field. */
int qe_unpack_options(QE* qe, const char* ptr, int len);

void storage_pack_dlr(vbuf_t* vbuf, const dlr_t* dlr);
/* 0, or -1 for a header under 48 bytes or an unreadable field; a key
 * above 19 ends the record. */
int storage_unpack_dlr(dlr_t* dlr, const char* ptr, int len);

void storage_pack_sat(vbuf_t* vbuf, const satentry_t* entry, const char* listaddr, const char* poolname);
/* A new entry, the list's destination in listaddr and the pool's name in
 * poolname (both emptied first); NULL for a damaged record. */
satentry_t* storage_unpack_sat(const char* ptr, int len, vbuf_t* poolname, vbuf_t* listaddr);

void storage_pack_kwsession(vbuf_t* vbuf, const kwsession_t* session);
/* A new session with a new route target, its connectors added by name
 * through the routing layer; NULL for a damaged record. */
kwsession_t* storage_unpack_kwsession(const char* ptr, int len);

/* Nothing for NULL. */
void storage_pack_qeinfo(vbuf_t* vbuf, const qeinfo_t* qeinfo);
int storage_unpack_qeinfo(qeinfo_t* qeinfo, const char* ptr, int len);

/* Nothing at all for flags 0. */
void storage_pack_connectorstate(vbuf_t* vbuf, const connectorstate_t* state);
int storage_unpack_connectorstate(const char* ptr, int len, connectorstate_t* state);

/* Appends one entry, closed by its terminator. */
void storage_pack_kwentry(vbuf_t* vbuf, const kwentry_t* entry);
/* The complete entries of a keyword-store value, each carrying key, in a
 * list that frees them; NULL for an empty value. */
pbuf_t* storage_unpack_kwstore_entries(const char* data, int len, const char* key);

ZEK_END_DECLS

#endif
