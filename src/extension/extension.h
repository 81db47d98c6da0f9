/* The extensions (plug-ins, EEI, EBE, XLP) as one layer of the server.
 *
 * extension_layer is the layer's lifecycle record (daemon/lifecycle.h):
 * the EBE fork helper and the plug-ins from start-up to shutdown. Its
 * init, extension_install, installs its tables in the layers below.
 */
#ifndef ZEK_EXTENSION_EXTENSION_H
#define ZEK_EXTENSION_EXTENSION_H

#include "base/zekdefs.h"
#include "daemon/lifecycle.h"

ZEK_BEGIN_DECLS

/* The extension layer; reads PLUGIN sections. */
extern const layer_t extension_layer;
/* Installs the walk of the plug-in log files for the time rotation, the
 * drivers and the plug-in calls. Called once at program set-up, before
 * the server starts. */
void extension_install(void);

ZEK_END_DECLS

#endif
