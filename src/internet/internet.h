/* The internet protocols (HTTP, SMTP, MIME, MMS, WAP) as one layer of the
 * server.
 *
 * internet_layer is the layer's lifecycle record (daemon/lifecycle.h):
 * the WAP token tables and the HTTP client's state from start-up to the
 * end. Its init, internet_install, installs its tables in the layers
 * below.
 */
#ifndef ZEK_INTERNET_INTERNET_H
#define ZEK_INTERNET_INTERNET_H

#include "base/zekdefs.h"
#include "daemon/lifecycle.h"

ZEK_BEGIN_DECLS

/* Installs the release of a queue entry's MMS data, the reading of a
 * mail's body, the automatic WAP push and the MMS record of an entry for
 * the connectors. Called once at program set-up, before
 * the server starts. */
void internet_install(void);
extern const layer_t internet_layer;

ZEK_END_DECLS

#endif
