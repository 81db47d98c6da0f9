/* The keyword-session store: keeps the keyword sessions of the routing
 * layer across restarts. Key: the session's 16-byte UUID (made at its
 * first save); value: the session record (store/storage.h).
 *
 * - Tokyo Cabinet: the hash file "kwsession". A save sets both stored
 *   flags (KWSESSION_FLAG_STORED_TC and KWSESSION_FLAG_STORED).
 * - LevelDB (the default): "leveldb/kwsession". An old "kwsession" hash
 *   file is opened too (never created) and loaded first; a session saved
 *   again moves into LevelDB, and the hash file is deleted once empty.
 *
 * Conventions of this module:
 * - The back end is chosen once by kwsession_db_setbackend at start-up;
 *   without one nothing is stored and the routing layer opens no session.
 * - Loaded sessions go to the routing layer through the hooks it
 *   installs, which also saves every session again when the hash file had
 *   to be recreated.
 */
#ifndef ZEK_STORE_KWSESSIONDB_H
#define ZEK_STORE_KWSESSIONDB_H

#include "base/zekdefs.h"
#include "store/backend.h"
#include "store/storerecords.h"

ZEK_BEGIN_DECLS

#define KWSESSION_DB_NAME "kwsession"

typedef struct kwsession_db_hooks_t {
    /* Takes a loaded session (kept, or freed when refused): 0 or -1. */
    int (*add_entry)(kwsession_t* session);
    /* Saves every session held in memory: 0 or the last error. */
    int (*save_all)(void);
} kwsession_db_hooks_t;

/* Copies the non-empty slots; NULL empties them (base/hooks.h). */
void kwsession_db_hooks_install(const kwsession_db_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const kwsession_db_hooks_t* kwsession_db_get_hooks(void);

/* BACKEND_TC or BACKEND_LEVELDB; any other value chooses none. */
void kwsession_db_setbackend(backend_t backend);
/* 1 when a back end is chosen. */
int kwsession_db_enabled(void);

/* Wrappers of the chosen back end; without one they answer 0. */
int kwsession_db_init(void);
void kwsession_db_shutdown(void);
/* Gives the session a UUID when it has none; 0 or -1 (logged). */
int kwsession_db_save(kwsession_t* session);
/* Deletes the session's stored record(s); 0 or -1. */
int kwsession_db_remove(kwsession_t* session);
/* Hands every stored session to the add_entry hook. */
int kwsession_db_loadall(void);
/* Decodes one stored record: the key becomes the session's UUID, flags
 * are added; -1 for a record that does not decode. */
int kwsession_db_add_from_data(const char* key, int keylen, const char* value, int valuelen, int flags);

/* A new session of the pair with an empty target. */
kwsession_t* kwsession_create(const char* sourceaddr, const char* destaddr);
/* Frees the session and its target; with remove, first deletes its
 * stored record and its legacy spool file. NULL is ignored. */
void kwsession_free2(kwsession_t* session, int remove);
/* Frees the session and its target after deleting its stored record and
 * legacy file. */
void kwsession_free(kwsession_t* session);

ZEK_END_DECLS

#endif
