/* The Tokyo Cabinet side of the store drivers: naming, tuning, opening and
 * closing the hash and B+ tree database files that the stores keep in the
 * spool directory.
 *
 * Conventions of this module:
 * - A store named "qe" lives in "<spooldir>/qe.hdb" (hash) or
 *   "<spooldir>/qe.bdb" (B+ tree); without a spool directory the bare
 *   file name is used.
 * - A file that cannot be opened is never deleted: it is set aside as
 *   "<path>.broken" (replacing an older one) unless the caller asks to
 *   keep it, and the open fails.
 * - Handles are opened with the library's own mutex; each store adds its
 *   own mutex_t around puts, deletions and record counts, and reads its
 *   handle variable only under that lock, so that a handle closed by
 *   tc_close_and_remove_empty is never used afterwards.
 * - Closing functions accept NULL.
 */
#ifndef ZEK_STORE_TCDRIVER_H
#define ZEK_STORE_TCDRIVER_H

#include <stdint.h>
#include <tcbdb.h>
#include <tchdb.h>
#include <tctdb.h>
#include <tcutil.h>

#include "base/mutex.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* tc_init2 and tc_init_b flags. */
#define TC_FLAG_NOCREATE 0x01   /* a missing file is no error: 0, no handle */
#define TC_FLAG_KEEPBROKEN 0x02 /* do not set aside a file that fails to open */

/* Buckets of every hash database: the stores are large from the start. */
#define TC_BUCKETS 0x100000
#define TC_DFUNIT 256

/* Empties buf and writes the hash (tc_getdbpath) or B+ tree
 * (tc_getdbpath_b) path of a store into it. */
void tc_getdbpath(const char* name, vbuf_t* buf);
void tc_getdbpath_b(const char* name, vbuf_t* buf);

/* Opens the hash database of a store with the tuning of every store;
 * xmsiz > 0 sets the extra mapped memory. *db is cleared first. 0, or -1
 * after logging (the file then set aside unless TC_FLAG_KEEPBROKEN). With
 * TC_FLAG_NOCREATE a missing file gives 0 and *db stays NULL. */
int tc_init2(const char* name, TCHDB** db, int64_t xmsiz, int flags);
int tc_init(const char* name, TCHDB** db, int64_t xmsiz);
/* The B+ tree counterpart, keys ordered by compare; a file that fails to
 * open is always set aside. */
int tc_init_b(const char* name, TCBDB** db, int64_t xmsiz, TCCMP compare, int flags);
/* Opens an existing hash file for writing without tuning or mutex. */
int tc_open(const char* name, TCHDB** db);

void tc_close(TCHDB* db);
void tc_close_b(TCBDB* db);
void tc_close_table(TCTDB* db);
/* Deletes the hash file of a store. 0 or -1. */
int tc_remove(const char* name);

/* Under *lock: when the database holds no records, closes it, clears *db
 * and deletes its file; a database with records stays open. The lock
 * itself stays for the store's life (other threads may be waiting on it)
 * and is destroyed by the store's shutdown. */
void tc_close_and_remove_empty(TCHDB** db, mutex_t** lock, const char* name);
void tc_close_and_remove_empty_b(TCBDB** db, mutex_t** lock, const char* name);

/* A store's hash file with the lock that guards its handle: opens *db
 * under *lock (made when NULL) unless it is open. With TC_FLAG_NOCREATE
 * every failure gives 0: a missing or set-aside file is simply absent. */
int tc_open_guarded(const char* name, TCHDB** db, mutex_t** lock, int flags);
/* Closes the file and destroys its lock. */
void tc_close_guarded(TCHDB** db, mutex_t** lock);

/* Replaces a store's file by an empty one after its records were found
 * corrupt: closes *db, deletes the file, creates it again. The result of
 * tc_init. */
int tc_recreate(const char* name, TCHDB** db);

ZEK_END_DECLS

#endif
