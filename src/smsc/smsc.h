/* The SMSC protocol drivers as one layer of the server.
 *
 * smsc_install fills the layer's slots of the server's shutdown (daemon/run.h
 * tells how a layer plugs in).
 */
#ifndef ZEK_SMSC_SMSC_H
#define ZEK_SMSC_SMSC_H

#include "base/zekdefs.h"
#include "daemon/run.h"

ZEK_BEGIN_DECLS

/* Called once at program set-up, before the server starts: fills the
 * shutdown slots and the protocol drivers' set-up and clean-up slots of
 * the connector framework. */
void smsc_install(server_hooks_t* hooks);

ZEK_END_DECLS

#endif
