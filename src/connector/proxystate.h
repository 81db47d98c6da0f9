/* The bind proxy's state that a connector and each of its instances
 * carry: the configured targets (connector_t.proxies), the instance's
 * proxy record (connectorchild_t.proxyinfo) and proxy state
 * (connectorchild_t.proxy_state). The framework reads them; what links,
 * answers and unlinks the partners is the road's (road/roadproxytype.h),
 * which the framework reaches through connector_proxy() (connectorregistry.h).
 *
 * Conventions of this module:
 * - The proxy state is read and changed under the instance's
 *   threadlock, the record's flags only under its flag lock, everything
 *   else of the record under its proxy lock.
 * - Partners are named by connector and instance number
 *   (proxyentryinfo_t) and looked up when used, so an instance that went
 *   away is skipped rather than touched.
 */
#ifndef ZEK_CONNECTOR_PROXYSTATE_H
#define ZEK_CONNECTOR_PROXYSTATE_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;
typedef struct connectorchild_t connectorchild_t;
typedef struct QE QE;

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

/* proxyinfo_t.flags */
#define PROXY_FLAG_RAW 0x8             /* raw passing (PROXYRAW) */
#define PROXY_FLAG_MULTI 0x10          /* link to every entry (MULTI) */
#define PROXY_FLAG_BIND_ANSWERED 0x20  /* the client got its bind response */
#define PROXY_FLAG_WAIT_BIND 0x40      /* a slave waits for its own bind response */
#define PROXY_FLAG_LOGGED_OUT 0x80     /* an outgoing instance in a proxy state logged out */
#define PROXY_FLAG_DISCONNECTING 0x100 /* accept nothing more */
#define PROXY_FLAG_LATE 0x200          /* a message reached this slave while its master was disconnecting */
#define PROXY_FLAG_NO_LOGOUT 0x400     /* the client's own unbind went out on this slave: it sends none */

/* Sends a bind or unbind response to the client of a master: the
 * response (may be NULL; the callee owns it) and the transaction number
 * of the client's request. */
typedef void (*proxy_response_func_t)(connectorchild_t* cc, QE* qe, int trn);

/* The proxy record of an instance. */
typedef struct proxyinfo_t {
    int flags;         /* PROXY_FLAG_*; under flaglock */
    int current;       /* index of the partner used last, -1 when none */
    int login_trn;     /* transaction number of the client's bind */
    int logout_trn;    /* transaction number of the client's unbind */
    mutex_t* flaglock;
    mutex_t* lock;     /* guards everything but flags */
    pbuf_t* entries;   /* partners (proxyentryinfo_t), owned */
    void* trnmap;      /* the drivers' transaction map (road/roadproxytype.h), made on first use */
    void (*trnmap_free)(void* trnmap); /* its release, set with it */
    QE* login_qe;      /* the client's bind, kept for the session; owned */
    proxy_response_func_t post_login_response;
    proxy_response_func_t post_logout_response;
    int logout_answering; /* 1 while post_logout_response, taken out, runs */
} proxyinfo_t;

/* A record with flags 0, no current partner and no partners. */
proxyinfo_t* proxyinfo_create(void);
/* Frees the record with its partners, the transaction map and the kept
 * bind; NULL is ignored. */
void proxyinfo_free(proxyinfo_t* info);

/* Releases the record; NULL is ignored. A queue entry releases its proxy
 * target with it (installed by connector_install). */
void proxyentryinfo_free(proxyentryinfo_t* entryinfo);

void proxyentry_free(proxyentry_t* entry);
/* Frees the entry list, its lock and the record; NULL is ignored. */
void proxy_clear(proxyconfig_t* config);

ZEK_END_DECLS

#endif
