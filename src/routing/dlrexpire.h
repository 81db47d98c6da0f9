/* How the delivery-report module joins the server: its start-up,
 * settings, expiry pass and end (points of the routing layer,
 * routing/routing.h), and its service to the report store (C++ only,
 * inside the routing library).
 *
 * Conventions of this module:
 * - Installed at set-up, before other threads run.
 * - Records the expiry never expires (a report already reached the
 *   originator) leave the due list; they still count and are trimmed.
 */
#ifndef ZEK_ROUTING_DLREXPIRE_H
#define ZEK_ROUTING_DLREXPIRE_H

#include <time.h>

#include "base/zekdefs.h"
#include "model/dynconf3.h"
#include "routing/dlrtype.h"

ZEK_BEGIN_DECLS

/* Creates the module state, opens the store and loads "dlrs.dat": 0 or
 * the store's error. */
int dlr_init(void);
/* Reads the global settings (at start and on each reload). */
void dlr_refresh(dynconf3_t* config);
/* 1 when a loaded record is kept. */
int dlr_allow_load(dlr_t* dlr, time_t now);
/* Takes a loaded record into the index, or frees it when its id is held. */
void dlr_cache_from_load(dlr_t* dlr);
/* The periodic housekeeping: expiry, removal of ancient records, trim. */
void dlr_checkexpire(void);
void dlr_expire_lists(void);
/* Expires one claimed record. */
void dlr_expire(dlr_t* dlr);
void dlr_trim(void);
/* Writes every indexed record to the store (always when forced, else when
 * PERSISTDLRS is off) and frees it. */
void dlr_flush(int forced);
void dlr_shutdown(void);

ZEK_END_DECLS

#ifdef __cplusplus

/* Installs the store's hooks (dlr_db_hooks_install). */
void dlr_module_install(void);

#endif

#endif
