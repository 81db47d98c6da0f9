/* How the delivery-report module joins the server: its start-up, import,
 * settings, expiry pass and end in the server's steps, and its service to
 * the report store. C++ only, inside the routing library.
 *
 * Conventions of this module:
 * - Installed at set-up, before other threads run.
 * - Records the expiry never expires (a report already reached the
 *   originator) leave the due list; they still count and are trimmed.
 */
#ifndef ZEK_ROUTING_DLREXPIRE_H
#define ZEK_ROUTING_DLREXPIRE_H

#ifdef __cplusplus

#include "daemon/run.h"
#include "routing/dlr.h"

/* Fills the server's steps of the module (start, import, the settings
 * with each configuration, the expiry pass, the end after the
 * connectors), keeping what other layers set before, and installs the
 * store's hooks (dlr_db_hooks_install). */
void dlr_module_install(server_hooks_t* hooks);

#endif

#endif
