/* The bind proxy: an incoming connector with PROXY (or PROXYRAW) links
 * each client session (the master) to an instance of one of the named
 * outgoing connectors (the slave), or with MULTI to a free instance of
 * each. The client's bind goes to the slaves and the first bind result
 * answers the client; messages from the client go out through the slaves
 * and what the slaves receive goes back through the master; the client's
 * unbind is answered when the last slave has gone.
 *
 * Conventions of this module:
 * - Lock order: a configuration's lock, then the master's proxy lock,
 *   then the slave's; an instance's threadlock before its proxy flag
 *   lock. Operations that reach partners collect them under the own lock
 *   and take each partner's lock only after releasing it.
 * - The proxy state (connectorchild_t.proxy_state) is read and changed
 *   under the instance's threadlock, the flags only under the flag lock;
 *   every change is logged at DEBUG2.
 * - Partners are named by connector and instance number
 *   (proxyentryinfo_t) and looked up when used, so an instance that went
 *   away is skipped rather than touched.
 * - Binds and unbinds passed to slaves may carry the client's password:
 *   their copies are never stored and never logged.
 */
#ifndef ZEK_CONNECTOR_PROXYTYPE_H
#define ZEK_CONNECTOR_PROXYTYPE_H

#include <time.h>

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
    void* trnmap;      /* transaction number used here -> proxytrninfo_t (owned); see proxy_trn_put */
    QE* login_qe;      /* the client's bind, kept for the session; owned */
    proxy_response_func_t post_login_response;
    proxy_response_func_t post_logout_response;
    int logout_answering; /* 1 while post_logout_response, taken out, runs */
} proxyinfo_t;

/* Where the response to a forwarded request belongs. */
typedef struct proxytrninfo_t {
    int trn;                      /* transaction number on the other side */
    proxyentryinfo_t* entryinfo;  /* the instance to answer; owned */
    time_t created;               /* monotonic second it was made */
} proxytrninfo_t;

/* A record with flags 0, no current partner and no partners. */
proxyinfo_t* proxyinfo_create(void);
/* Frees the record with its partners, the transaction map's remaining
 * records and the kept bind; NULL is ignored. */
void proxyinfo_free(proxyinfo_t* info);

void proxyentry_free(proxyentry_t* entry);
/* Frees the entry list, its lock and the record; NULL is ignored. */
void proxy_clear(proxyconfig_t* config);

/* A record naming the instance's connector and number. */
proxyentryinfo_t* proxyentryinfo_create(connectorchild_t* cc);
/* Releases the record; NULL is ignored. A queue entry releases its proxy
 * target with it (installed by connector_install). */
void proxyentryinfo_free(proxyentryinfo_t* entryinfo);
/* A transaction record owning entryinfo; freeing it frees both. */
proxytrninfo_t* proxytrninfo_create(int trn, proxyentryinfo_t* entryinfo);
void proxytrninfo_free(proxytrninfo_t* trninfo);
/* The drivers' transaction map of an instance: remembers where the
 * response to the request sent here with trn belongs (an earlier record
 * under trn is freed), and takes that record out again (NULL when
 * unknown). A put first drops the records older than the connector's
 * OPSENTEXPIRES, so a peer that never answers cannot grow
 * the map without bound. */
void proxy_trn_put(connectorchild_t* cc, int trn, proxytrninfo_t* trninfo);
proxytrninfo_t* proxy_trn_take(connectorchild_t* cc, int trn);

/* State and flags. */
/* Sets the proxy state under threadlock (logged); PROXY_FREE clears
 * PROXY_FLAG_DISCONNECTING; CONNECTING or CONNECTED on an instance
 * without state machine wakes it to connect. */
void cc_setproxystate(connectorchild_t* cc, int state);
/* Sets bits, returning the new flags (0 without record); setting
 * PROXY_FLAG_DISCONNECTING anew on an instance without state machine
 * flushes its outstanding operations but for the replies waiting to be
 * written. */
int cc_setproxyflag(connectorchild_t* cc, int bits);
void cc_clearproxyflag(connectorchild_t* cc, int bits);

/* Linking. */
/* Clears the master's links and state, then links it to one partner (to
 * one free instance of every entry with MULTI): 1 when linked, 0 when no
 * partner was found and the session must end. */
int connector_getproxyinstance(connectorchild_t* master);
/* Passes the client's bind (consumed; kept for the session) with its
 * transaction number to every partner and remembers func to answer it. */
void proxy_login(connectorchild_t* master, QE* bind, int trn, proxy_response_func_t func);
/* A slave's bind result (consumed; fatal: the client may not go on):
 * the first result answers each waiting master's client. */
void proxy_login_reply(connectorchild_t* slave, QE* response, int fatal);
/* Marks the master disconnecting and passes the client's unbind
 * (consumed; may be NULL) to every partner; func answers the client once
 * the last slave has gone. */
void proxy_logout(connectorchild_t* master, QE* unbind, int trn, proxy_response_func_t func);
/* Marks every partner of a master that logs out disconnecting and wakes
 * it, so that it ends its session (a bound one unbinds first); the links
 * stay, so that each partner's leaving reaches the master
 * (proxy_logout_reply). The number of partners told. */
int proxy_release_partners(connectorchild_t* master);
/* 1 while the client's unbind of master waits for its partners to
 * unbind, until its answer is queued for the client; else 0. */
int proxy_logout_pending(connectorchild_t* master);
/* Takes the master's unbind callback out unanswered: 1 when it was
 * still there (the caller answers the client now), 0 when the client
 * was answered already or no unbind waits. */
int proxy_take_logout_response(connectorchild_t* master);
/* Detaches the instance from its partners when its link or session
 * ends. Always 1. */
int proxy_logout_reply(connectorchild_t* cc);
/* proxy_logout_reply for an instance in a proxy state, else nothing; 0. */
int proxy_disconnect_me(connectorchild_t* cc);
/* Marks the instance disconnecting, forgets its partners and wakes it
 * to close its session. */
void proxy_disconnect(connectorchild_t* cc);

/* Whether a proxy state links the instance to partners (connecting,
 * connected or slave). */
int proxy_state_linked(int state);
/* The first partner connector whose MESSAGEID_PREFIX begins id; NULL
 * for a missing id or none. */
connector_t* proxy_get_for_messageid(connectorchild_t* cc, const char* id);
/* Posts the event to every partner's state machine. */
void proxy_wakeup_all(connectorchild_t* cc, int event);
/* Logs at DEBUG2 the function, the instance, text and every partner. */
void proxy_printslave(connectorchild_t* cc, const char* func, const char* text);

ZEK_END_DECLS

#endif
