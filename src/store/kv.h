/* The one key-value driver under every store: a store opens its database
 * here, chooses Tokyo Cabinet (hash or B+ tree file) or LevelDB, and from
 * then on puts, gets, deletes, walks and writes batches without knowing
 * which library answers. A store is then only its record codec and its
 * keys.
 *
 * Conventions of this module:
 * - Names: a store named "qe" lives in "<spooldir>/qe.hdb" (Tokyo Cabinet
 *   hash), "<spooldir>/qe.bdb" (B+ tree) or "<spooldir>/leveldb/qe"
 *   (LevelDB); these are the paths the stores have always used.
 * - A Tokyo Cabinet file that cannot be opened is never deleted: it is set
 *   aside as "<path>.broken" (replacing an older one) unless the caller
 *   keeps it, the open fails, and the next creating open starts afresh.
 *   Every file is tuned for large stores (2^20 buckets, 64-bit offsets).
 * - The library handles are thread-safe, so calls into them take no lock
 *   of the caller's: a handle is guarded only for its lifetime (a shared
 *   guard per call, an exclusive one to close, remove or reopen it), so
 *   that no call ever reaches a closed handle. Walks of one database are
 *   serialised with each other (the hash file's iterator is per handle).
 * - A failed write retires the library handle: the next call reopens the
 *   database before it writes, and refuses (-1) while it cannot reopen.
 *   LevelDB keeps a torn record in its write-ahead log after a failed
 *   write (a full disk) and drops every later record of that log at its
 *   next recovery; a reopened database writes into a new log, so nothing
 *   acknowledged after the failure is lost.
 * - Library errors are logged with the library's message and reported as
 *   -1. A NULL kv_t, or one emptied and removed, is a store without a
 *   database: reads find nothing, deletions succeed, writes fail (-1).
 */
#ifndef ZEK_STORE_KV_H
#define ZEK_STORE_KV_H

#include <stddef.h>
#include <stdint.h>

#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef enum kv_kind_t {
    KV_TC_HASH = 1,
    KV_TC_BTREE = 2,
    KV_LEVELDB = 3,
} kv_kind_t;

/* kv_open flags. */
#define KV_NOCREATE 0x01   /* a missing database is no error: NULL, nothing logged */
#define KV_KEEPBROKEN 0x02 /* a Tokyo Cabinet file that fails to open is not set aside */
/* A B+ tree ordered by kv_compare_by_length: shorter keys first, so that
 * decimal numbers walk in the order of their values. A file must always
 * be opened with the order it was written in. */
#define KV_ORDER_BY_LENGTH 0x04
/* A hash file written on every message: it maps up to KV_BIGMAP_SIZE
 * bytes of memory, KV_BIGMAP_STEP less at each try the system refuses. */
#define KV_BIGMAP 0x08
#define KV_BIGMAP_SIZE 1048576000LL
#define KV_BIGMAP_STEP 104857600LL

typedef struct kv_t kv_t;
typedef struct kv_batch_t kv_batch_t;
/* Records read in one step of a walk. */
typedef struct kv_slice_t kv_slice_t;

/* Handed every record of a walk; 0 goes on, anything else stops the walk.
 * The callback may put and delete records of the same database: a walk
 * reads its records in slices and holds nothing while it hands them on. */
typedef int (*kv_foreach_func_t)(const char* key, size_t keylen, const char* value, size_t valuelen, void* arg);

/* The operations of one library; handle is the library's own. */
typedef struct kv_ops_t {
    /* NULL when it cannot be opened (logged), or silently when it is
     * missing and flags hold KV_NOCREATE. */
    void* (*open)(const char* name, int flags);
    void (*close)(void* handle);
    int (*put)(void* handle, const char* key, size_t keylen, const char* value, size_t valuelen);
    /* Adds value to the end of the key's value (the whole value when
     * absent). In place in the Tokyo Cabinet files; LevelDB reads and
     * writes the record again. */
    int (*append)(void* handle, const char* key, size_t keylen, const char* value, size_t valuelen);
    /* 1 with the value in target (emptied first), 0 when absent, -1. */
    int (*get)(void* handle, const char* key, size_t keylen, vbuf_t* target);
    /* An absent key is no error. */
    int (*remove)(void* handle, const char* key, size_t keylen);
    /* All the batch's puts and deletions or, after a failure, none. */
    int (*write)(void* handle, const kv_batch_t* batch);
    /* Appends up to max records to out, from the first (resume 0) or
     * from where the previous slice ended, after the key it ended with
     * (in key order where the library keeps one). The number appended,
     * or -1. */
    int (*scan)(void* handle, const char* after, size_t afterlen, int resume, size_t max, kv_slice_t* out);
    /* 1 when the database holds no record. */
    int (*empty)(void* handle);
    /* Deletes the closed database's files. 0 or -1. */
    int (*destroy)(const char* name);
} kv_ops_t;

extern const kv_ops_t kv_tc_hash_ops;
extern const kv_ops_t kv_tc_btree_ops;
extern const kv_ops_t kv_leveldb_ops;

/* Opens a store's database of that kind; NULL as the library's open. */
kv_t* kv_open(kv_kind_t kind, const char* name, int flags);
/* Closes and frees; NULL accepted. */
void kv_close(kv_t* kv);
kv_kind_t kv_kind(const kv_t* kv);

int kv_put(kv_t* kv, const char* key, size_t keylen, const char* value, size_t valuelen);
/* Appends to the key's value; not atomic under LevelDB, whose callers
 * serialise appends to one key. */
int kv_append(kv_t* kv, const char* key, size_t keylen, const char* value, size_t valuelen);
/* 1 found (value in target), 0 absent, -1 error. */
int kv_get(kv_t* kv, const char* key, size_t keylen, vbuf_t* target);
int kv_delete(kv_t* kv, const char* key, size_t keylen);
int kv_write(kv_t* kv, const kv_batch_t* batch);
/* The number of records walked, or -1. */
int kv_foreach(kv_t* kv, kv_foreach_func_t func, void* arg);

/* Makes the object of one record (NULL: it cannot be read). It may run on
 * a helper thread, beside other calls of itself: it touches nothing
 * shared but what is safe to touch from several threads. */
typedef void* (*kv_unpack_func_t)(const char* key, size_t keylen, const char* value, size_t valuelen, void* arg);
/* Takes the object of one record (NULL when it could not be read) in the
 * walking thread, in the store's order; it owns the object. */
typedef void (*kv_take_func_t)(const char* key, size_t keylen, const char* value, size_t valuelen, void* object,
                               void* arg);
/* A walk for loading a large store: records are copied into batches that
 * helper threads (when the thread registry runs) pass through unpack while
 * the walk reads on; take gets every record's object in the walking
 * thread, in the order kv_foreach would give them; take may put and
 * delete records as kv_foreach's callback may, unpack may not, and
 * neither stops the walk. The number of records walked, or -1. */
int kv_foreach_unpacked(kv_t* kv, kv_unpack_func_t unpack, kv_take_func_t take, void* arg);

/* How the unpacking walk works; tests shorten them. */
typedef struct kv_unpack_tunables_t {
    int helpers;       /* threads that unpack batches (3); 0: the walking thread alone */
    int batch_records; /* records a batch holds at most (2048) */
    int batches_ahead; /* batches read before the oldest is handed over (4) */
} kv_unpack_tunables_t;
extern kv_unpack_tunables_t kv_unpack_tunables;

/* Closes the database and deletes its files when it holds no record; the
 * kv_t stays valid (and answers as an empty, closed store) until
 * kv_close. 1 when it was removed, else 0. */
int kv_remove_if_empty(kv_t* kv);
/* Replaces the database by an empty one (after its records were found
 * damaged). 0 or -1. */
int kv_recreate(kv_t* kv);

/* Closes the database, calls between (which may rename or delete its
 * files: a rotation) and opens it again, creating it when missing. Calls
 * under way finish first; calls made meanwhile wait and then reach the
 * new database. 0, or -1 when it cannot be opened again (then as a
 * failed write: refused until an open succeeds). */
int kv_reopen(kv_t* kv, void (*between)(void* arg), void* arg);

/* Empties path and writes the path of a store's database of that kind
 * into it. */
void kv_getpath(kv_kind_t kind, const char* name, vbuf_t* path);
/* The order of KV_ORDER_BY_LENGTH: a shorter key first, then bytes. */
int kv_compare_by_length(const char* a, int alen, const char* b, int blen);

/* A batch of puts and deletions applied together by kv_write. */
kv_batch_t* kv_batch_create(void);
void kv_batch_put(kv_batch_t* batch, const char* key, size_t keylen, const char* value, size_t valuelen);
void kv_batch_delete(kv_batch_t* batch, const char* key, size_t keylen);
size_t kv_batch_size(const kv_batch_t* batch);
/* Makes room for n writes in all, for a caller that knows how many it
 * lists. */
void kv_batch_reserve(kv_batch_t* batch, size_t n);
void kv_batch_destroy(kv_batch_t* batch);

/* Migration from the Tokyo Cabinet hash file a store kept before it moved
 * to LevelDB: kv_open_old opens the file without creating it (a damaged
 * one is set aside, a missing or empty one gives NULL), and kv_leave_old
 * takes one record out of it, deleting the file with its last record. The
 * store loads the old file before its LevelDB database and moves each
 * record at its next save, so no start loads a record twice. */
kv_t* kv_open_old(const char* name);
int kv_leave_old(kv_t* old, const char* key, size_t keylen);
/* kv_leave_old for a record whose *flags carry bit while the old file
 * holds it: nothing without the bit, which is cleared once the record
 * left. */
void kv_leave_old_marked(kv_t* old, const char* key, size_t keylen, int* flags, int bit);

/* A LevelDB database of the spool directory, as loaded code opens one:
 * a kv_t of kind KV_LEVELDB. */
typedef int (*ldb_foreach_func_t)(const char* key, size_t keylen, const char* value, size_t valuelen, time_t now,
                                  void* arg);
/* Opens <spool directory>/leveldb/<name>, creating it when missing; NULL
 * (logged) on failure. */
kv_t* ldb_open(const char* name);
/* Closes it; NULL ignored. */
void ldb_close(kv_t* db);
/* Puts value under the key (keylen -1: a text), or deletes the key when
 * value is NULL or empty: 0 or -1 (logged). A NULL database gives 0. */
int ldb_update_record2(kv_t* db, const char* key, int keylen, const vbuf_t* value);
/* Hands every record in key order, with the time read once before the
 * walk, to callback (0 goes on; NULL only counts); records may be deleted
 * from inside it. The number of records walked; 0 for a NULL database. */
int ldb_foreach(kv_t* db, ldb_foreach_func_t callback, void* arg);

ZEK_END_DECLS

#ifdef __cplusplus
namespace leveldb {
class Env;
}
/* The file system every LevelDB database opened afterwards goes through;
 * NULL is the library's own. A seam for tests that make writes fail. */
void kv_leveldb_use_env(leveldb::Env* env);
#endif

#endif
