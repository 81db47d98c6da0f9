/* The extensions (plug-ins, EEI, EBE, XLP) as one layer of the server.
 *
 * extension_install fills the layer's slots of the server's start-up and
 * installs its tables in the layers below (daemon/run.h tells how a layer
 * plugs in).
 */
#ifndef ZEK_EXTENSION_EXTENSION_H
#define ZEK_EXTENSION_EXTENSION_H

#include "base/zekdefs.h"
#include "daemon/run.h"

ZEK_BEGIN_DECLS

/* Installs the walk of the plug-in log files for the time rotation.
 * Called once at program set-up, before the server starts. */
void extension_install(server_hooks_t* hooks);

ZEK_END_DECLS

#endif
