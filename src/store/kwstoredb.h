/* The keyword store: per address pair, the list of messages sent
 * (kwentry_t), so that a later query, cancellation or report naming a
 * message id finds its message. Record key: source "-" destination, or
 * the destination alone; value: the packed entries, newest last.
 *
 * - Tokyo Cabinet (the default): the current file kwstore-1.hdb takes
 *   every add; older files kwstore-2.hdb ... are read and updated. The
 *   current file rotates when larger than KWSTORE_ROTATE_SIZE (size with
 *   k, m or g, and ":count" files kept; default "500M:5"); a rotation
 *   deletes files older than KWSTORE_EXPIRES seconds or beyond the count.
 *   KWSTORE_MAXENTRIES (above 0) caps the entries of one key.
 * - LevelDB: "leveldb/kwstore", one database, no rotation, expiry or cap.
 *
 * Conventions of this module:
 * - Both back ends are one database of the key-value driver that takes
 *   every add: the Tokyo Cabinet current file maps up to 1000 MB and is
 *   appended to in place; a rotation closes it, moves the files on and
 *   opens a new one through the driver, while calls wait.
 * - Adds and commands that change a record of the current database are
 *   serialised per key (striped locks), so concurrent changes of one pair
 *   lose nothing; reads take no lock. A command that reaches the older
 *   files holds only the older-files lock there; a rotation waits for
 *   the changes under way and then holds that lock.
 * - Results are 0 or -1; lists are pbuf_t of kwentry_t that free them.
 */
#ifndef ZEK_STORE_KWSTOREDB_H
#define ZEK_STORE_KWSTOREDB_H

#include <stdint.h>

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"
#include "store/backend.h"
#include "store/kv.h"
#include "store/storerecords.h"

ZEK_BEGIN_DECLS

#define KWSTORE_DB_NAME "kwstore"
/* Rotation defaults, and the size taken when the setting does not parse. */
#define KWSTORE_DEFAULT_ROTATE_SIZE 524288000LL
#define KWSTORE_FALLBACK_ROTATE_SIZE 536870912LL
#define KWSTORE_DEFAULT_ROTATE_COUNT 5
#define KWSTORE_DEFAULT_EXPIRES 259200

/* What one pass over a record does. */
typedef enum kwstore_process_op_t {
    PROCESS_UPDATE = 1, /* replace the entry whose kw is kw_in */
    PROCESS_REMOVE = 2, /* drop it (every entry when kw_in is NULL) */
    PROCESS_GET = 3,    /* collect it (every entry when kw_in is NULL) */
} kwstore_process_op_t;

/* The store's settings, read by kwstore_db_refresh. */
typedef struct kwstore_settings_t {
    int64_t rotate_size; /* bytes */
    int rotate_count;    /* files kept */
    int expires;         /* seconds */
    int maxentries;      /* 0 or less: no cap */
} kwstore_settings_t;

/* BACKEND_TC or BACKEND_LEVELDB; any other value chooses none. */
void kwstore_db_setbackend(backend_t backend);
int kwstore_db_init(void);
void kwstore_db_shutdown(void);
/* Reads the settings of conf (NULL: the current configuration). */
void kwstore_db_refresh(dynconf3_t* conf);
const kwstore_settings_t* kwstore_db_settings(void);

/* The record key of an address pair. */
void kwstore_build_key(vbuf_t* key, const char* source_in, const char* dest_in, int use_source);
/* Adds entry (its key set): appended when it has no kw_out yet, else the
 * stored entry whose kw is kw_in is replaced by it. 0 or -1. */
int kwstore_db_add(kwentry_t* entry, const char* kw_in);
/* The entries of the pair whose kw is kw_in (every entry when NULL), from
 * every file; NULL when none. */
pbuf_t* kwstore_db_get(const char* source_in, const char* dest_in, const char* kw_in, int use_source);
/* Drops the pair's entry whose kw is kw_in (every entry when NULL). */
void kwstore_db_remove(const char* source_in, const char* dest_in, const char* kw_in, int use_source);

/* One record: what a command does to its entries. entries is the decoded
 * record (NULL: none); *changed is set when it must be written back;
 * found (GET) receives the matching entries. 1 when an entry matched. */
int kwstore_process_entries(pbuf_t* entries, kwstore_process_op_t op, const char* kw_in, const kwentry_t* update,
                            pbuf_t* found, int* changed);

/* The decoded entries of one record of db (a damaged record gives none);
 * NULL when the key has no record. */
pbuf_t* kwstore_db_get_entries(kv_t* db, const char* key);
/* Writes the packed entries under key, or deletes the key for an empty
 * value: 0 or -1. */
int kwstore_db_update_record(kv_t* db, const char* key, const vbuf_t* value);
/* One command over one record of db: its entries read, changed by
 * kwstore_process_entries and written back when they changed. Holds no
 * lock of its own. 1 when an entry matched kw_in, else 0. */
int kwstore_process_record(kv_t* db, kwstore_process_op_t command, const char* key, const char* kw_in,
                           const kwentry_t* new_entry, pbuf_t* found);

/* Rotates now when the current file is over the size (tests). */
void kwstore_check_rotate(time_t now);

ZEK_END_DECLS

#endif
