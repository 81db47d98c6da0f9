/* How the routing layer plugs into the layers below it: the pool store's
 * hooks and the server's start-up, main-loop and shutdown slots of the
 * source-address pools and the route log. */
#ifndef ZEK_ROUTING_ROUTINGINSTALL_H
#define ZEK_ROUTING_ROUTINGINSTALL_H

#include "base/zekdefs.h"
#include "daemon/run.h"

ZEK_BEGIN_DECLS

/* Installs the layer's parts; fills the slots of hooks that it owns. At
 * program set-up, before other threads run. */
void routing_install(server_hooks_t* hooks);

ZEK_END_DECLS

#endif
