/* Access, routing and delivery reports as one layer of the server.
 *
 * routing_install installs what the layer owns in the tables of the
 * layers below (daemon/run.h tells how a layer plugs in).
 */
#ifndef ZEK_ROUTING_ROUTING_H
#define ZEK_ROUTING_ROUTING_H

#include "base/zekdefs.h"
#include "daemon/run.h"

ZEK_BEGIN_DECLS

/* Called once at program set-up, after connector_install. */
void routing_install(server_hooks_t* hooks);

ZEK_END_DECLS

#endif
