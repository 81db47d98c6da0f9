/* How the UCP driver plugs into the layers below it: the server's slots
 * of the SMSC time-stamp store it answers submissions with. */
#ifndef ZEK_SMSC_UCP_UCPINSTALL_H
#define ZEK_SMSC_UCP_UCPINSTALL_H

#include "base/zekdefs.h"
#include "daemon/run.h"

ZEK_BEGIN_DECLS

/* Fills the slots of hooks that the driver owns. At program set-up,
 * before other threads run. */
void ucp_install(server_hooks_t* hooks);

ZEK_END_DECLS

#endif
