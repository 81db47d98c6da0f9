/* The delivery-report store: keeps the report records (dlr_t) of sent
 * messages across restarts. Key: the record's id; value: the report
 * record (store/storage.h). The report module holds every record in memory
 * too and looks reports up there; the store is written on each change.
 *
 * - Tokyo Cabinet: the hash file "dlr". Each start loads it into a new
 *   file "dlr-rebuild" holding only the records still wanted, which then
 *   takes the place of "dlr".
 * - LevelDB (the default): "leveldb/dlr". An old "dlr" hash file is opened
 *   too (never created) and loaded first; it empties as its records are
 *   saved again or removed and is deleted once empty.
 *
 * Conventions of this module:
 * - Record flags set here: DLR_FLAG_STORED on each successful save and on
 *   load, DLR_FLAG_CHANGED cleared by each successful save, and
 *   DLR_FLAG_IN_TC / DLR_FLAG_IN_LEVELDB for the file that holds it.
 * - Saves and removals reach the database in the order they were made,
 *   batched: a thread that writes while others list writes takes theirs
 *   along. dlr_db_shutdown writes what is still listed.
 * - What the store needs of the report module (admission of a loaded
 *   record, taking it over, writing everything again) comes through hooks
 *   the module installs. Lines go to the report log facility.
 */
#ifndef ZEK_STORE_DLRDB_H
#define ZEK_STORE_DLRDB_H

#include <stdint.h>
#include <time.h>

#include "base/zekdefs.h"
#include "store/backend.h"
#include "store/storerecords.h"

ZEK_BEGIN_DECLS

#define DLR_DB_NAME "dlr"
#define DLR_DB_REBUILD_NAME "dlr-rebuild"

/* dlr_t.flags the store reads and writes. */
#define DLR_FLAG_STORED 0x200
#define DLR_FLAG_CHANGED 0x800
#define DLR_FLAG_IN_TC 0x1000
#define DLR_FLAG_IN_LEVELDB 0x2000

typedef struct dlr_db_hooks_t {
    /* A new record as the module makes them (zeroed, addresses allocated,
     * default delay). Empty: a zeroed record with both addresses. Called
     * from several threads at once while the store loads. */
    dlr_t* (*create)(void);
    /* 1 when a loaded record may be kept (now read once per load). Empty:
     * every record. */
    int (*allow_load)(dlr_t* dlr, time_t now);
    /* Takes a loaded record over (indexes it, or frees a duplicate).
     * Empty: the record is freed. */
    void (*cache_from_load)(dlr_t* dlr);
    /* Writes every record held in memory again (after the hash file had
     * to be recreated). */
    void (*flush)(int all);
} dlr_db_hooks_t;

/* Copies the non-empty slots; NULL empties them (base/hooks.h). */
void dlr_db_hooks_install(const dlr_db_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const dlr_db_hooks_t* dlr_db_get_hooks(void);

/* BACKEND_TC or BACKEND_LEVELDB; any other value chooses none. */
void dlr_db_setbackend(backend_t backend);
/* The wrappers; without a back end they answer 0. */
int dlr_db_init(void);
void dlr_db_shutdown(void);
/* Returns once the record is written, in one batch with the writes of
 * other threads listed meanwhile. 0, or -1 when the record could not be
 * written (it keeps DLR_FLAG_CHANGED, so the next release saves it
 * again). A deferring thread's save (dlr_db_defer) returns at once with
 * 0 and the record counted as saved: a failed write is logged by the
 * thread that writes it, and the record's next change saves it again. */
int dlr_db_save(dlr_t* dlr);
/* Only a record that was stored reaches a back end. The removal is listed
 * behind every write before it and the call returns at once; a failure is
 * logged by the thread that writes it. 0. */
int dlr_db_remove(dlr_t* dlr);
/* on 1: the calling thread's saves no longer wait for their write (a
 * reader answering a pass of requests, a receipt worker); the thread
 * calls dlr_db_await_deferred before an answer that announces one of
 * them leaves the process. on 0: waits for those listed and ends the
 * deferral. */
void dlr_db_defer(int on);
/* 1 while the calling thread defers its saves. */
int dlr_db_deferring(void);
/* Returns once every save the calling thread listed while deferring is
 * written. */
void dlr_db_await_deferred(void);
/* The place of the last save the calling thread listed while deferring
 * and has not waited for; 0 when none. Whoever writes bytes handed over
 * by the thread waits for it (dlr_db_await) in its place. */
uint64_t dlr_db_owed(void);
/* Returns once every write listed up to that place is written; at once
 * for 0. */
void dlr_db_await(uint64_t upto);
/* readonly: load without rebuilding the hash file and without deleting
 * refused LevelDB records. */
int dlr_db_loadall(int readonly);
/* The module holds the records in memory: 1. */
int dlr_db_queue_internally(void);

ZEK_END_DECLS

#endif
