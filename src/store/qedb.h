/* The queue-entry store: every message that sits in a connector queue or
 * in the orphan queue is kept on disk, so the queues survive a stop or a
 * crash. The in-memory queues stay the working copy; the store is written
 * when an entry is queued, the record deleted when the entry leaves the
 * queues, and every record handed back to the queues at start-up.
 *
 * Store key: the entry's id text. Store value: the name of the connector
 * whose queue holds the entry (empty for an orphan), one zero byte, then
 * the queue-entry record (store/storage.h). An entry that was answered
 * and waits for its connector's routing worker (QE_FLAG_UNROUTED) is
 * stored under that connector's name with the first of the record's four
 * leading bytes set to QE_DB_STAGE_UNROUTED; a loaded record marked so
 * gives back an entry carrying QE_FLAG_UNROUTED. Once routed, the entry
 * is stored again under the same key, as queued on its target.
 *
 * Back ends (chosen once by BACKEND_QE, default LevelDB):
 * - Tokyo Cabinet: the hash file "qe.hdb"; entries held there carry
 *   QE_FLAG_STORED_TC.
 * - LevelDB: the database "leveldb/qe"; entries held there carry
 *   QE_FLAG_STORED_LEVELDB. An old "qe.hdb" of an installation that used
 *   Tokyo Cabinet is opened too (never created) and loaded first; an entry
 *   from it leaves it at its first LevelDB save or at its removal, so no
 *   restart loads it twice, and the file is deleted once empty.
 * - Both file back ends are the one key-value driver (store/kv.h): no
 *   lock of this module is held across a call into the library. The
 *   stores and removals of entries made at once on several threads go
 *   to the database in one batch, in the order they were made; each
 *   store still returns only once its entry is written, or refused with
 *   the whole batch, while a removal returns at once.
 * - An external service (a SERVICE section named by BACKEND_QE): the
 *   entries live in the service only (store/qeservice.h); entries fetched
 *   from it carry QE_FLAG_FETCHED.
 *
 * Conventions of this module:
 * - Each back end is one constant table of operations; qe_db_setbackend
 *   chooses the table once, during start-up on the main thread, before
 *   other threads exist, and the wrappers read it without a lock. Before
 *   any selection the Tokyo Cabinet table answers.
 * - What the store needs of the layers above (the road hands loaded
 *   entries to their connectors, the connector framework walks the queues
 *   and the orphans) comes through hooks they install at set-up
 *   (qe_db_hooks_install).
 * - Results: 0, or -1 for a failure that was logged.
 */
#ifndef ZEK_STORE_QEDB_H
#define ZEK_STORE_QEDB_H

#include <stdio.h>
#include <time.h>

#include "base/listtype.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"
#include "store/backend.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;

/* Room of the local value buffer of qe_db_save. */
#define QE_DB_BUFFER_SIZE 4096
/* The hash file of the store. */
#define QE_DB_NAME "qe"
/* The first byte of a stored record that waits for routing; 0 for a
 * queued one. */
#define QE_DB_STAGE_UNROUTED 1

/* A queue entry as a service back end hands it to an instance looking
 * for work; the connector layer defines it. */
typedef struct qe_match_t qe_match_t;

/* The operations of one back end; an empty slot answers 0 or NULL. */
typedef struct qe_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    int (*save)(connector_t* connector, QE* qe, vbuf_t* buffer);
    int (*remove)(QE* qe);
    int (*loadall)(void);
    int (*export_all)(FILE* fp);
    /* Only a back end that holds the queues itself fills these. */
    void (*release)(QE* qe);
    QE* (*next)(qe_match_t* match);
    int (*queuesize)(connector_t* connector);
    /* 1: the server keeps the entries in its own queues. */
    int queued_internally;
} qe_db_ops_t;

/* The back ends. */
extern const qe_db_ops_t qe_db_tc_ops;
extern const qe_db_ops_t qe_db_leveldb_ops;
/* The chosen back end; the Tokyo Cabinet one before any selection. */
extern const qe_db_ops_t* qe_db_backend;

/* Receives every entry loaded at start-up, with the name of the
 * connector whose queue held it; takes the entry over. */
typedef int (*qe_db_load_func_t)(QE* qe, const char* connectorname, void* arg);
/* Called for each priority queue of a connector by the queue walk. */
typedef void (*qe_db_queue_func_t)(connector_t* connector, list_t* queue, void* arg);
typedef void (*qe_db_entry_func_t)(QE* qe, void* arg);

/* What the store needs of the layers above (base/hooks.h). */
typedef struct qe_db_hooks_t {
    /* The road's connector_load_one: queues a loaded entry without
     * storing it again, orphans it when its connector is gone. */
    qe_db_load_func_t load_one;
    /* Walks every connector not removed from the configuration: with the
     * connector's queue lock held, func for each of its priority queues
     * and the list of its routing worker. */
    void (*foreach_queue)(qe_db_queue_func_t func, void* arg);
    /* Walks the orphan queue under its lock. */
    void (*foreach_orphan)(qe_db_entry_func_t func, void* arg);
} qe_db_hooks_t;

/* Copies the non-empty slots; NULL empties them. Without load_one the
 * loaded entries are released (their records stay). */
void qe_db_hooks_install(const qe_db_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const qe_db_hooks_t* qe_db_get_hooks(void);

/* Selection: qe_db_setbackend, which chooses among these tables and the
 * service back end's, lives with the service back end
 * (store/qeservice.h). */

int qe_db_queue_internally(void);

/* Wrappers; an empty slot gives 0. */
int qe_db_init(void);
void qe_db_shutdown(void);
/* An entry marked QE_FLAG_NOSAVE is skipped with 0. buffer NULL: a local
 * one of QE_DB_BUFFER_SIZE bytes. */
int qe_db_save(connector_t* connector, QE* qe, vbuf_t* buffer);
/* Only entries carrying one of the QE_FLAG_STORED marks reach the back
 * end. Never waits for the id counter: the removal of an id that the
 * counter on disk does not cover yet is held until it does. */
int qe_db_remove(QE* qe);
int qe_db_loadall(void);
/* Writes every stored entry, then every orphan, as a qe element. */
int qe_export(FILE* fp);
/* The queue operations that only a back end holding the queues itself
 * answers; otherwise NULL, 0 or nothing. */
QE* qe_db_next(qe_match_t* match);
int qe_db_queuesize(connector_t* connector);
int qe_db_queuesize_cc(connector_t* connector);
void qe_db_release(QE* qe);
/* Gives the entry its id from the message-id sequence unless it has one. */
int qe_db_getid(QE* qe);
/* Test seam: draw takes the place of the message-id sequence in
 * qe_db_getid, whose result is then draw's; NULL restores the sequence. */
void qe_db_set_id_source(int (*draw)(QE* qe));

/* The common layer. */
typedef int (*qe_db_store_func_t)(connector_t* connector, QE* qe, vbuf_t* value);
/* Builds the value in buffer (emptied first), marked as waiting for
 * routing when the entry carries QE_FLAG_UNROUTED, and hands it to
 * store; -1 for an entry without id text. */
int qe_db_pack_and_store(connector_t* connector, QE* qe, vbuf_t* buffer, qe_db_store_func_t store);
/* A new entry created at now from a stored value, the connector's name
 * in connectorname, carrying QE_FLAG_UNROUTED when the record waits for
 * routing; NULL when the value holds no zero byte, fewer than four bytes
 * after it, or an unreadable field. */
QE* qe_db_unpack_qe(const char* value, int len, time_t now, vbuf_t* connectorname);
/* Unpacks a record, gives the entry its id from the key, adds flags and
 * hands it to callback. 0, or -1 for a record that cannot be loaded. */
int qe_db_add_from_data(const char* key, int keylen, const char* value, int valuelen, time_t now,
                        qe_db_load_func_t callback, void* arg, int flags);
/* Hands a loaded entry to the installed loader (or releases it, keeping
 * its record, when none is installed). */
int qe_db_load_one(QE* qe, const char* connectorname, void* arg);
/* Writes one stored record as a qe element; -1 when it cannot be read. */
int qe_db_export_one(const char* key, int keylen, const char* value, int valuelen, time_t now, FILE* fp);
/* Writes every orphan as a qe element. */
void qe_db_export_orphans(FILE* fp);
/* Saves every orphan again (without connector): the result of the last
 * failed save, else 0. */
int qe_db_save_orphans(void);
/* Saves every entry of every connector's queues again: the result of the
 * last failed save, else 0. */
int qe_db_save_all(void);
/* The steps of that walk; arg is the walk's state. */
void qe_db_save_list(list_t* list, void* arg);
void qe_db_save_one(void* qe, void* arg);

/* The two file back ends share every operation but the opening, which
 * chooses the database (store/kv.h). */
int qe_tc_init(void);
int qe_leveldb_init(void);
/* Loads every stored entry into callback: under LevelDB the old hash file
 * first, then the database. Damaged records are skipped with a WARNING;
 * the hash file is then written anew from the queues. The database's
 * records are unpacked by helper threads (kv_foreach_unpacked); callback
 * is still called in the loading thread, once per entry, in the store's
 * order. */
int qe_db_loadall_with(qe_db_load_func_t callback, void* arg);

ZEK_END_DECLS

#endif
