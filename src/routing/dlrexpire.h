/* How the delivery-report module joins the server: its service to the
 * report store (its start-up, import, settings, expiry pass and end are
 * points of the routing layer, routing/routing.h). C++ only, inside the
 * routing library.
 *
 * Conventions of this module:
 * - Installed at set-up, before other threads run.
 * - Records the expiry never expires (a report already reached the
 *   originator) leave the due list; they still count and are trimmed.
 */
#ifndef ZEK_ROUTING_DLREXPIRE_H
#define ZEK_ROUTING_DLREXPIRE_H

#ifdef __cplusplus

#include "routing/dlr.h"

/* Installs the store's hooks (dlr_db_hooks_install). */
void dlr_module_install(void);

#endif

#endif
