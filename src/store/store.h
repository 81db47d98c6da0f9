/* The choice of back end of every persistent store: which of Tokyo
 * Cabinet, LevelDB or an external service answers a store's operations,
 * decided once from the configuration before the store is opened.
 *
 * Conventions of this module:
 * - Each store has its configuration key (BACKEND_QE, BACKEND_DLR, ...)
 *   that falls back to BACKEND, then to the store's own default. The
 *   texts "FILE" and "TC" select Tokyo Cabinet and "LEVELDB" LevelDB,
 *   compared exactly; any other text names a database profile (refused:
 *   no store lives in a database) or a SERVICE section.
 * - Selection runs during start-up on the main thread, before any other
 *   thread exists; the operation slots it fills are only read afterwards.
 * - A refused choice is reported as a start-up failure (to the log and to
 *   the waiting parent); the start-up then fails.
 */
#ifndef ZEK_STORE_STORE_H
#define ZEK_STORE_STORE_H

#include "base/zekdefs.h"
#include "db/db.h"
#include "db/service.h"
#include "model/dynconf3.h"
#include "store/backend.h"

ZEK_BEGIN_DECLS

/* The back end named by key (or BACKEND, or dflt when both are empty).
 * profile and service: NULL refuses that kind of name; a name of a
 * SERVICE section gives BACKEND_SERVICE with the service of that name in
 * *service (NULL while the services are not created yet). A database profile is always refused. BACKEND_NONE
 * after logging when the choice cannot be used. */
backend_t backend_from_key(dynconf3_t* config, conf_name_t key, backend_t dflt, dbprofile_t** profile,
                           service_t** service);

/* Resolves key (profiles and services accepted) and hands the result to
 * the store: a service to use_service, anything else to set_backend.
 * 0, or -1 after logging when the choice is refused (a service for a
 * store without use_service among them). */
int zek_backend_set(dynconf3_t* config, conf_name_t key, backend_t dflt, backend_service_func_t use_service,
                    backend_set_func_t set_backend);

/* Every persistent store, in the order of the table of choices. */
typedef enum store_id_t {
    STORE_KWSESSION = 0,
    STORE_SAT = 1,
    STORE_DLR = 2,
    STORE_SCTS = 3,
    STORE_CONNECTORSTATE = 4,
    STORE_QE = 5,
    STORE_QEINFO = 6,
    STORE_KWSTORE = 7,
    STORE_SEQNO = 8,
} store_id_t;

/* The one place where the configuration chooses a store's back end: the
 * store's key, then BACKEND, then the store's default, handed to the
 * store (a SERVICE section only to a store that serves from one). The
 * connector state and the id sequence are opened by their callers with
 * the choice in *chosen (when given). 0, or -1 after logging when the
 * choice is refused. */
int store_choose_backend(dynconf3_t* config, store_id_t store, backend_t* chosen);

/* Plugs the store layer into the layers below it: releasing a queue
 * entry removes its stored record. Called once at program set-up
 * (base/hooks.h). */
void store_install(void);

ZEK_END_DECLS

#endif
