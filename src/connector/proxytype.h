/* Proxying of sessions between connectors: the proxy state of an instance
 * and the partner a proxied request goes to.
 *
 * Until the connector framework exists only the proxy target of a queue
 * entry is here, so that releasing an entry releases it.
 */
#ifndef ZEK_CONNECTOR_PROXYTYPE_H
#define ZEK_CONNECTOR_PROXYTYPE_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;

/* The partner of a proxied request: a connector and its instance. */
typedef struct proxyentryinfo_t {
    connector_t* connector; /* not owned */
    int instance;
} proxyentryinfo_t;

/* Releases the record; NULL is ignored. A queue entry releases its proxy
 * target with it (installed by connector_install). */
void proxyentryinfo_free(proxyentryinfo_t* entryinfo);

ZEK_END_DECLS

#endif
