/* The LevelDB side of the store drivers: opening the databases the stores
 * keep under "<spooldir>/leveldb", reading, writing and walking records.
 *
 * Conventions of this module:
 * - A database named "qe" lives in the directory "<spooldir>/leveldb/qe";
 *   without a spool directory the bare name is used.
 * - One pair of read and write options (library defaults: writes reach
 *   the operating system at once, without a synchronous flush, so a
 *   killed process loses nothing) is shared by every open database; it
 *   exists from the first open to the last close.
 * - Handles are used from any thread without an extra lock.
 * - Library errors are logged with the library's message and reported as
 *   -1; nothing is retried. A NULL database is accepted everywhere and
 *   does nothing.
 */
#ifndef ZEK_STORE_LDB_H
#define ZEK_STORE_LDB_H

#include <leveldb/c.h>
#include <stddef.h>
#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* What ldb_foreach hands over for every record; now is read once before
 * the walk. The callback may delete records. */
typedef void (*ldb_foreach_func_t)(const char* key, size_t keylen, const char* value, size_t valuelen, time_t now,
                                   void* arg);

/* Opens (with create, creating) a database; comparator may be NULL. NULL
 * when it cannot be opened (logged when creating), or silently when it
 * does not exist and create is 0. */
leveldb_t* ldb_open2(const char* name, leveldb_comparator_t* comparator, int create);
leveldb_t* ldb_open(const char* name);
void ldb_close(leveldb_t* db);

/* The value of a key into target (emptied first); an absent key leaves it
 * empty with 0. keylen < 0: the key is NUL-terminated. A NULL database or
 * key gives 0 and leaves target untouched. 0 or -1. */
int ldb_read_vbuf2(leveldb_t* db, const char* key, int keylen, vbuf_t* target);
int ldb_read_vbuf(leveldb_t* db, const vbuf_t* keybuf, vbuf_t* target);

/* Puts value under the key, or deletes the key when value is NULL or
 * empty. keylen < 0: the key is NUL-terminated. 0 or -1. */
int ldb_update_record2(leveldb_t* db, const char* key, int keylen, const vbuf_t* value);
int ldb_update_record(leveldb_t* db, const vbuf_t* keybuf, const vbuf_t* value);

/* Applies every put and deletion of the batch at once: after a crash
 * either all of them are there or none. 0 or -1. */
int ldb_write_batch(leveldb_t* db, leveldb_writebatch_t* batch);

/* Walks every record in key order; a NULL callback only counts. The
 * number of records walked. */
int ldb_foreach(leveldb_t* db, ldb_foreach_func_t callback, void* arg);

ZEK_END_DECLS

#endif
