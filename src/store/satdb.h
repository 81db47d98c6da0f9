/* The source-address pool store: the sessions (loans of a pool address to
 * an outgoing message, satentry_t) of every source-address pool, kept in
 * memory per pool and saved so that they survive restarts.
 *
 * In memory, per pool: a trie from destination to the list of sessions
 * towards it (satlist_t), the map "source/destination" -> session (a
 * conversation keeps its address), the map "pool address/destination" ->
 * session (a reply finds its session), and the pool's sessions ordered by
 * expiry. Free addresses are searched from where the last search for the
 * destination stopped; when every address is lent towards a destination,
 * the session that expires first gives its address up.
 *
 * Persistence (chosen once by BACKEND_SAT, default LevelDB), key = the
 * session's 16-byte UUID, value = the session record (store/storage.h)
 * with its destination and pool name:
 * - Tokyo Cabinet: the hash file "sat.hdb". A record that cannot be
 *   loaded (damaged, expired, or of a pool or address no longer
 *   configured) is deleted, the others stay.
 * - LevelDB: "leveldb/sat". An old "sat.hdb" is opened too (never
 *   created) and loaded first; its sessions move into LevelDB and the file
 *   is deleted once empty. A record refused because its loan is over is
 *   deleted; other refused records stay for a later configuration.
 *
 * Conventions of this module:
 * - Each back end is one constant table of operations, chosen once by
 *   sat_db_setbackend at start-up; the in-memory operations are the same
 *   in both. The wrappers answer 0, NULL or nothing for an empty slot.
 * - Lock order: a pool's lock before a session list's lock before the
 *   store's own lock. A list lock is held from satpool_getlist until its
 *   session is back in the expiry lists.
 * - What the store needs of the routing layer (the pools by name, filling
 *   a session from a message and a reply from a session, accepting a
 *   loaded session) comes through hooks it installs at set-up.
 * - Lines go to the source-address log facility.
 */
#ifndef ZEK_STORE_SATDB_H
#define ZEK_STORE_SATDB_H

#include <stdio.h>
#include <tcutil.h>
#include <time.h>

#include "base/listtype.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/tree.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"
#include "store/backend.h"
#include "store/storerecords.h"

ZEK_BEGIN_DECLS

#define SAT_DB_NAME "sat"
/* Buckets of a pool's maps. */
#define SAT_MAP_BUCKETS 102400
/* Room of the stack buffer a session is packed into. */
#define SAT_DB_BUFFER_SIZE 4096
/* The result of a message for which a pool has no address. */
#define SAT_NO_ADDRESS 17
/* The results of a reply without session: nothing towards the replying
 * party, or not the address lent to it. */
#define SAT_NO_SESSION 9
#define SAT_NO_ADDRESS_SESSION 8
/* sat_add_loaded: a session refused because its loan is over. */
#define SAT_LOAD_EXPIRED (-2)

/* satpool_t.flags */
#define SATPOOL_THREADED 0x1
#define SATPOOL_QUOTEDREPLY 0x2
#define SATPOOL_IGNORE_DESTADDR 0x4
#define SATPOOL_RANDOM 0x8
#define SATPOOL_SOFTFAIL 0x10

/* A source-address pool (a SATPOOL section). */
typedef struct satpool_t {
    int flags;           /* SATPOOL_* */
    int expire;          /* session lifetime in seconds */
    tree_t* entries;     /* destination -> satlist_t* (owned) */
    char* first_address; /* the smallest and largest address (byte order) */
    char* last_address;
    pbuf_t* addresses;   /* char*, in search order */
    char* name;
    mutex_t* lock;
    list_t* list_expires; /* every session, by expiry (not owned) */
    TCMAP* source_map;    /* "source/destination" -> satentry_t* */
    TCMAP* sat_map;       /* "pool address/destination" -> satentry_t* */
} satpool_t;

/* The sessions towards one destination. */
struct satlist_t {
    int current;          /* index in addresses of the next search */
    satpool_t* pool;
    vbuf_t destaddr;
    list_t* list_expires; /* its sessions by expiry (owned) */
    mutex_t* lock;
};

/* A reply being readdressed from its session. */
typedef struct satinfo_t {
    connectorchild_t* cc;
    QE* qe;
    vbuf_t* sourceaddr;
    vbuf_t* destaddr; /* the pool address the reply went to */
    int rc;           /* 0, SAT_NO_SESSION or SAT_NO_ADDRESS_SESSION */
    int found;        /* 1 once a session was applied to the reply */
} satinfo_t;

/* The argument of a walk over every session; format 0 saves each. */
typedef struct satarg_t {
    int format;
} satarg_t;

typedef void (*sat_pool_func_t)(satpool_t* pool, void* arg);

/* What the store needs of the routing layer. */
typedef struct sat_db_hooks_t {
    satpool_t* (*find_pool)(const char* name);
    void (*for_all_pools)(sat_pool_func_t func, void* arg);
    /* Accepts a loaded session (checks, then sat_db_add_if_new) or frees
     * it; 0 or -1. */
    int (*add_entry)(satpool_t* pool, const char* dest, satentry_t* entry, time_t now);
    /* Fills a session from an outgoing message. */
    void (*populate)(connectorchild_t* cc, QE* qe, satpool_t* pool, satentry_t* entry, const char* dest);
    /* Readdresses a reply from its session. */
    void (*copy_to_qe)(connectorchild_t* cc, satpool_t* pool, satinfo_t* info, satentry_t* entry);
} sat_db_hooks_t;

/* Every non-NULL slot replaces the installed one; at set-up only. */
void sat_db_install_hooks(const sat_db_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const sat_db_hooks_t* sat_db_get_hooks(void);

/* Test seams of the module. */
typedef struct sat_db_tunables_t {
    long (*random)(void); /* the first search index of a RANDOM pool */
} sat_db_tunables_t;
extern sat_db_tunables_t sat_db_tunables;

typedef struct sat_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    int (*save_data)(satentry_t* entry, const vbuf_t* data);
    int (*remove_entry)(satentry_t* entry);
    int (*loadall)(void);
    void (*pool_init)(satpool_t* pool);
    void (*pool_clear)(satpool_t* pool);
    int (*save)(satentry_t* entry);
    void (*remove)(satentry_t* entry, int fromexpire);
    void (*expire)(time_t now);
    int (*create)(connectorchild_t* cc, QE* qe, satpool_t* pool, vbuf_t* source, const char* dest);
    void (*restore)(connectorchild_t* cc, satpool_t* pool, satinfo_t* info, const char* source);
    void (*persist)(satarg_t* arg);
    int (*add_if_new)(satpool_t* pool, const char* dest, satentry_t* entry);
    void (*clear)(void);
    int stored_flag; /* the satentry_t flag of a session this back end holds */
} sat_db_ops_t;

extern const sat_db_ops_t sat_tc_ops;
extern const sat_db_ops_t sat_leveldb_ops;
/* The chosen back end; the Tokyo Cabinet one before any selection. */
extern const sat_db_ops_t* sat_backend;

/* Chooses the table of BACKEND_TC or BACKEND_LEVELDB; any other value
 * changes nothing. */
void sat_db_setbackend(backend_t backend);

/* Wrappers. */
int sat_db_init(void);
void sat_db_shutdown(void);
int sat_db_loadall(void);
void sat_db_pool_init(satpool_t* pool);
void sat_db_pool_clear(satpool_t* pool);
int sat_db_save(satentry_t* entry);
int sat_db_save_data(satentry_t* entry, const vbuf_t* data);
void sat_db_remove(satentry_t* entry, int fromexpire);
int sat_db_remove_entry(satentry_t* entry);
void sat_db_expire(time_t now);
/* Lends a pool address for a message from source to dest: source is
 * replaced by it and the message's ORIGSOURCEADDR set. 0 or
 * SAT_NO_ADDRESS. */
int sat_db_create(connectorchild_t* cc, QE* qe, satpool_t* pool, vbuf_t* source, const char* dest);
/* Readdresses a reply from source to the pool address in info; the
 * result in info->rc (nothing set with SATPOOL_SOFTFAIL). */
void sat_db_restore(connectorchild_t* cc, satpool_t* pool, satinfo_t* info, const char* source);
void sat_db_persist(satarg_t* arg);
/* Adds a loaded session unless its address is already lent towards dest
 * (-1: the caller frees it); saves it when the chosen back end does not
 * hold it yet. */
int sat_db_add_if_new(satpool_t* pool, const char* dest, satentry_t* entry);
void sat_db_clear(void);

/* Common helpers. */
/* Empties key and writes a, "/" and b into it. */
void sat_buildkey(vbuf_t* key, const char* a, const char* b);
int satpool_size(const satpool_t* pool);
typedef int (*sat_test_func_t)(const char* address, void* arg);
/* Walks the pool's addresses from start, wrapping around once, to the
 * first one test accepts; *next is the index after it. NULL when none. */
const char* sat_find_free_number(connectorchild_t* cc, satpool_t* pool, int start, int* next, sat_test_func_t test,
                                 void* arg);
/* The spool file (flag SATENTRY_FLAG_SPOOLFILE), then sat_db_remove. */
void satentry_remove(satentry_t* entry, int fromexpire);
int satentry_isexpired(const satentry_t* entry, time_t now);
/* Removes and frees. */
void satentry_expire(satentry_t* entry);
/* Deletes the spool file of a session when PERSISTFILES is on. */
void sat_file_remove(satentry_t* entry);
/* Store load callback: unpacks a record, takes the key as its UUID, adds
 * flags and hands it to its pool. 0, -1 when refused, SAT_LOAD_EXPIRED
 * when refused because its loan is over. */
int sat_add_loaded(const char* key, int keylen, const char* value, int valuelen, int flags, time_t now);
/* Saves a session (format 0). */
void satentry_persist(satentry_t* entry, satarg_t* arg);
void sat_for_all_pools(sat_pool_func_t func, void* arg);
/* Saves every session of every pool. */
void satpools_persistall(void);
/* Writes every session of every pool as a "sat" element of the XML
 * export, pool by pool, each pool's sessions in expiry order; -1 when a
 * write failed. */
int sat_export(FILE* fp);
/* The pool of that name through the routing layer; NULL when none. */
satpool_t* sat_find_pool(const char* name);
/* Hands a session read from outside to the routing layer, which checks
 * it and keeps it or frees it (sat_db_hooks_t.add_entry); 0 or -1. */
int sat_accept_entry(satpool_t* pool, const char* dest, satentry_t* entry, time_t now);
/* The routing layer's populate and copy_to_qe; nothing without them. */
void sat_db_populate(connectorchild_t* cc, QE* qe, satpool_t* pool, satentry_t* entry, const char* dest);
void sat_db_copy_to_qe(connectorchild_t* cc, satpool_t* pool, satinfo_t* info, satentry_t* entry);
/* Earlier expiry first; equal times by identity, never equal. */
int satentry_compare_expire(const void* a, const void* b);

/* The in-memory operations, shared by both back ends. */
void sat_tc_pool_init(satpool_t* pool);
void sat_tc_pool_clear(satpool_t* pool);
int sat_tc_save(satentry_t* entry);
void sat_tc_remove(satentry_t* entry, int fromexpire);
void sat_tc_expire(time_t now);
int sat_tc_create(connectorchild_t* cc, QE* qe, satpool_t* pool, vbuf_t* source, const char* dest);
void sat_tc_restore(connectorchild_t* cc, satpool_t* pool, satinfo_t* info, const char* source);
void sat_tc_persist(satarg_t* arg);
int sat_tc_add_if_new(satpool_t* pool, const char* dest, satentry_t* entry);
/* The destination's list, locked (the caller unlocks it); made when
 * create is 1, else NULL when there is none. */
satlist_t* satpool_getlist(satpool_t* pool, const char* dest, int create);
void satlist_free(void* list);

/* The sessions on disk, one implementation on the key-value driver
 * (store/kv.h) for both back ends; the openings choose the database, the
 * hash file "sat" or LevelDB's "sat" (with the old hash file, which
 * empties into it). */
int sat_tc_init(void);
int sat_leveldb_init(void);
void sat_db_files_shutdown(void);
int sat_db_files_save(satentry_t* entry, const vbuf_t* data);
int sat_db_files_remove(satentry_t* entry);
int sat_db_files_loadall(void);

ZEK_END_DECLS

#endif
