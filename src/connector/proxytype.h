/* Proxying of sessions between connectors: the proxy targets a connector
 * is configured with (PROXY, PROXYRAW), the proxy state of an instance and
 * the partner a proxied request goes to.
 *
 * So far the configured targets, the proxy target of a queue entry and the
 * proxy record of an instance (its flags and partners) are here, so that
 * releasing a connector, an entry or an instance releases them.
 */
#ifndef ZEK_CONNECTOR_PROXYTYPE_H
#define ZEK_CONNECTOR_PROXYTYPE_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;

/* The partner of a proxied request: a connector and its instance. */
typedef struct proxyentryinfo_t {
    connector_t* connector; /* not owned */
    int instance;
} proxyentryinfo_t;

/* proxyconfig_t.flags */
#define PROXYCONFIG_FLAG_LB 0x2      /* the list ends in "/LB" */
#define PROXYCONFIG_FLAG_SEVERAL 0x4 /* more than one entry without that */
#define PROXYCONFIG_FLAG_RAW 0x8     /* the value came from PROXYRAW */
#define PROXYCONFIG_FLAG_MULTI 0x10  /* the list ends in "/MULTI" */

/* One configured proxy target. */
typedef struct proxyentry_t {
    char* name;             /* owned */
    connector_t* connector; /* NULL until the proxy code resolves the name */
} proxyentry_t;

/* The proxy targets of a connector. */
typedef struct proxyconfig_t {
    int next;  /* rotating index of the proxy code */
    int flags; /* PROXYCONFIG_FLAG_* */
    mutex_t* lock;
    pbuf_t* entries; /* proxyentry_t, owned */
} proxyconfig_t;

/* The proxy state of an instance. */
typedef enum proxy_state_t {
    PROXY_FREE = 0,
    PROXY_CONNECTING = 1,
    PROXY_CONNECTED = 2,
    PROXY_SLAVE = 3,
} proxy_state_t;

/* proxyinfo_t.flags the connector framework reads. */
#define PROXY_FLAG_RAW 0x8     /* raw proxying (PROXYRAW) */
#define PROXY_FLAG_SEVERAL 0x10 /* several partners */

/* The proxy record of an instance. */
typedef struct proxyinfo_t {
    int flags;         /* PROXY_FLAG_* and the proxy code's own bits; under flaglock */
    int current;       /* index of the current partner, -1 when none */
    mutex_t* flaglock;
    mutex_t* lock;     /* guards entries */
    pbuf_t* entries;   /* partners (proxyentryinfo_t), owned */
} proxyinfo_t;

/* A record with flags 0, no current partner and no partners. */
proxyinfo_t* proxyinfo_create(void);
/* NULL is ignored. */
void proxyinfo_free(proxyinfo_t* info);

void proxyentry_free(proxyentry_t* entry);
/* Frees the entry list, its lock and the record; NULL is ignored. */
void proxy_clear(proxyconfig_t* config);

/* Releases the record; NULL is ignored. A queue entry releases its proxy
 * target with it (installed by connector_install). */
void proxyentryinfo_free(proxyentryinfo_t* entryinfo);

ZEK_END_DECLS

#endif
