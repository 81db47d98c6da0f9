/* The SMSC protocol drivers as one layer of the server.
 *
 * smsc_layer is the layer's lifecycle record (daemon/lifecycle.h): the
 * merge worker of MERGE_IN from start-up to shutdown and the drivers'
 * tables released at the end. Its init, smsc_install, installs the
 * drivers in the connector framework.
 */
#ifndef ZEK_SMSC_SMSC_H
#define ZEK_SMSC_SMSC_H

#include "base/zekdefs.h"
#include "daemon/lifecycle.h"

ZEK_BEGIN_DECLS

extern const layer_t smsc_layer;
/* Called once at program set-up, before the server starts: fills the
 * protocol drivers' set-up and clean-up slots of the connector
 * framework. */
void smsc_install(void);

ZEK_END_DECLS

#endif
