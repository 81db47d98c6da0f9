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
 * - The state an instance and a connector carry is the framework's
 *   (connector/proxystate.h); the framework calls this module through
 *   the record road_proxy_install puts in connector_hooks_t.proxy.
 * - The proxy state is changed under the instance's threadlock, the
 *   flags only under the flag lock; every change is logged at DEBUG2.
 * - Partners are named by connector and instance number
 *   (proxyentryinfo_t) and looked up when used, so an instance that went
 *   away is skipped rather than touched.
 * - Binds and unbinds passed to slaves may carry the client's password:
 *   their copies are never stored and never logged.
 */
#ifndef ZEK_ROAD_ROADPROXYTYPE_H
#define ZEK_ROAD_ROADPROXYTYPE_H

#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/proxystate.h"

ZEK_BEGIN_DECLS

/* QE.flags: routed to a proxy partner; never retried, no report made by
 * the gateway. */
#define QE_FLAG_PROXIED 0x10

/* Where the response to a forwarded request belongs. */
typedef struct proxytrninfo_t {
    int trn;                      /* transaction number on the other side */
    proxyentryinfo_t* entryinfo;  /* the instance to answer; owned */
    time_t created;               /* monotonic second it was made */
} proxytrninfo_t;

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

/* The result to give a client whose request went to the partner: the
 * partner's own result between like protocols, mapped through the
 * client's connector's maps between UCP and SMPP, else defvalue; errmess
 * (emptied first) may receive the mapped error text. */
int connector_proxied_error(connectorchild_t* cc, int rc, int defvalue, vbuf_t* errmess);

/* Installs the operations the framework calls (connector_proxy()). At
 * set-up, before other threads run. */
void road_proxy_install(void);

ZEK_END_DECLS

#endif
