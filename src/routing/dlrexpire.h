/* The housekeeping of the delivery-report module: what it needs of the
 * report forwarding, reached through a table so that the expiry works
 * (and is tested) on its own. C++ only, inside the routing library.
 *
 * Conventions of this module:
 * - The table is installed at set-up, before other threads run
 *   (base/hooks.h).
 * - Records the expiry never expires again (a report already reached the
 *   originator) leave the due list; they still count and are trimmed.
 */
#ifndef ZEK_ROUTING_DLREXPIRE_H
#define ZEK_ROUTING_DLREXPIRE_H

#ifdef __cplusplus

#include "daemon/run.h"
#include "routing/dlr.h"

struct dlr_expire_hooks_t {
    /* Reports info for the claimed record and disposes of the claim, as
     * dlr_send2. Empty: no report is made and the record is removed. */
    int (*send2)(connectorchild_t* cc, dlr_t* dlr, const char* sourceaddr, const char* destaddr, dlrinfo_t* info,
                 vbuf_t* id);
    /* The held reports' turn in each pass. Empty: nothing. */
    void (*trim_unmatched)(void);
};

/* Copies the non-empty slots; NULL empties them. */
void dlr_expire_hooks_install(const dlr_expire_hooks_t* hooks);

/* Fills the server's steps of the module (start, import, the settings
 * with each configuration, the expiry pass, the end after the
 * connectors), keeping what other layers set before, and installs the
 * store's hooks (dlr_db_hooks_install). */
void dlr_module_install(server_hooks_t* hooks);

#endif

#endif
