/* The internet protocols (HTTP, SMTP, MIME, MMS, WAP) as one layer of the
 * server.
 *
 * internet_install fills the layer's slots of the server's start-up and
 * installs its tables in the layers below (daemon/run.h tells how a layer
 * plugs in).
 */
#ifndef ZEK_INTERNET_INTERNET_H
#define ZEK_INTERNET_INTERNET_H

#include "base/zekdefs.h"
#include "daemon/run.h"

ZEK_BEGIN_DECLS

/* Installs the release of a queue entry's MMS data, the reading of a
 * mail's body, the automatic WAP push and the MMS record of an entry for
 * the connectors. Called once at program set-up, before
 * the server starts. */
void internet_install(server_hooks_t* hooks);

ZEK_END_DECLS

#endif
