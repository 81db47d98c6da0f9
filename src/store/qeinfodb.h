/* The message status store: the latest status, start time and user of
 * recently routed messages (qeinfo_t records keyed by message id), for
 * status queries. It is bounded: the route log asks for a trim to
 * ROUTELOGSIZE records after each status it adds, and the oldest records
 * go first.
 *
 * Back ends (chosen once by BACKEND_QEINFO, default LevelDB):
 * - Tokyo Cabinet: the B+ tree file "qeinfo.bdb" ordered by
 *   qeinfo_compare, so that with decimal ids (which grow with time) the
 *   first record is the oldest. With UUID ids that order tells nothing of
 *   age, so a choice of Tokyo Cabinet is then served by LevelDB, with a
 *   warning. The record count is kept in memory; a trim removes the first
 *   records of the file.
 * - LevelDB: the database "leveldb/qeinfo", which also keeps the order in
 *   which records were added as a chain: "first" holds the oldest id,
 *   "next-<id>" the id added after <id>, "last" the newest. A record, its
 *   link and "last" are written in one batch, as are a trim's deletions
 *   and the new "first", so a killed process never leaves a record outside
 *   the chain. Saves that arrive together are written as one batch by
 *   one of them, with no lock held during the write; a trim slice takes
 *   the same single writer's turn, so the chain keeps the order of the
 *   batches. An old "qeinfo.bdb" is opened too (never created), read for
 *   records LevelDB does not hold yet, trimmed with the store and deleted
 *   once empty.
 *
 * Conventions of this module:
 * - Both back ends change records through the one writer above: it reads
 *   each record it changes, so two changes of one record never lose one
 *   another, and no lock is held while the database is read or written.
 * - Each back end is one constant table of operations; qeinfo_db_setbackend
 *   chooses it once at start-up, before other threads exist; the wrappers
 *   read it without a lock and answer 0 or nothing for an empty slot.
 * - A trim runs at most once per second of the now it is given (the start
 *   time of the message whose status was added).
 * - The summaries are advisory: store errors are logged and otherwise
 *   ignored.
 */
#ifndef ZEK_STORE_QEINFODB_H
#define ZEK_STORE_QEINFODB_H

#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"
#include "store/backend.h"
#include "store/qeinfo.h"

ZEK_BEGIN_DECLS

/* The store's name: "qeinfo.bdb" and "leveldb/qeinfo". */
#define QEINFO_DB_NAME "qeinfo"
/* Chain ids without record after which a trim gives up. */
#define QEINFO_MAX_MISSING 100

/* One change of qeinfo_db_apply: with qe, the status of that message (a
 * record made when new, as qeinfo_db_update); without, the status of
 * qeid when its record exists (as qeinfo_db_set_status), or with create
 * set, made when new with startsecs and username (NULL: none) as an
 * entry carrying STARTSECS and USERNAME would bring them, so a caller
 * that knows them needs no entry. */
typedef struct qeinfo_change_t {
    const char* qeid;
    int status;
    QE* qe;
    int create;
    time_t startsecs;
    const char* username;
} qeinfo_change_t;

typedef struct qeinfo_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    /* The status of a message; a record made when new. 0 or -1. */
    int (*update)(QE* qe, int status);
    /* The status of an id whose record exists; nothing otherwise. */
    int (*set_status)(const char* qeid, int status);
    /* 1 when found and unpacked into info, else 0. */
    int (*find)(const char* qeid, qeinfo_t* info);
    void (*trim)(int maxsize, time_t now);
    void (*clear)(void);
    /* The n changes in one write, as qeinfo_change_t describes them;
     * every table has it. 0, or -1 when it failed. */
    int (*apply)(const qeinfo_change_t* changes, int n);
} qeinfo_db_ops_t;

extern const qeinfo_db_ops_t qeinfo_tc_ops;
extern const qeinfo_db_ops_t qeinfo_leveldb_ops;
/* The chosen back end; the Tokyo Cabinet one before any selection. */
extern const qeinfo_db_ops_t* qeinfo_backend;

/* Chooses the table of BACKEND_TC (LevelDB while ids are UUIDs) or
 * BACKEND_LEVELDB; any other value changes nothing. */
void qeinfo_db_setbackend(backend_t backend);

int qeinfo_db_init(void);
void qeinfo_db_shutdown(void);
int qeinfo_db_update(QE* qe, int status);
int qeinfo_db_set_status(const char* qeid, int status);
/* Changes of several messages written together, in order: one write of
 * the store instead of one a change. 0, or -1 when a change failed. */
int qeinfo_db_apply(const qeinfo_change_t* changes, int n);
int qeinfo_db_find(const char* qeid, qeinfo_t* info);
void qeinfo_db_trim(int maxsize, time_t now);
void qeinfo_db_clear(void);

/* The back ends' openings; the other operations are the same for both. */
int qeinfo_tc_init(void);
int qeinfo_leveldb_init(void);
/* The status records of the open store (chain keys not counted). */
int qeinfo_leveldb_count_records(void);

ZEK_END_DECLS

#endif
