/* How an instance opens and closes its session: when an outgoing instance
 * connects (work waiting, or always for the persistent instances of a
 * STATIC connector), the connection itself (TCP to the connector's
 * address or its alternatives, TCP to the MX hosts of a mail domain; TLS,
 * WAITFOR and the login on top), the report and back-off of a failed
 * connect, the rules that close a session (idle time-outs, expired
 * operations, bounce and abort), the logout before closing, keep-alive
 * and the poll for waiting messages. The close itself and the back-off
 * pause are connectorpause's; the descriptor's connection is ccconn's.
 *
 * Conventions of this module:
 * - Everything runs on the instance's worker thread, except
 *   connector_connect_error, which on the instance's own reader thread
 *   only marks the failure for the worker.
 * - The connector's hold-until time (under its reroutelock) is the common
 *   brake: while it lies ahead no outgoing instance connects. A back-off
 *   and REFRESH_SLEEP only ever raise it.
 * - Blocking connects, DNS waits and WAITFOR stop early when
 *   connector_shouldterminate says so (termination, abort, reload pause).
 * - The entry handling, retries, gentle close and send window of the
 *   framework are called directly; what the layers above provide is
 *   reached through connector_hooks_t, with the empty forms documented
 *   there; the road's check of the addresses resolved for a client's
 *   domain through connector_road_queues() (empty: none is connected
 *   to).
 * - The instance's `lastop`, `failedconnects` and `maxfailedtime` are written by both the
 *   worker and the reader, so they are read and written as relaxed
 *   atomics (ZEK_RELAXED_LOAD, ZEK_RELAXED_STORE).
 * - Integer results: 0 or 1 as each function says; -1 for a failure.
 */
#ifndef ZEK_CONNECTOR_CONNECTORCONNECT_H
#define ZEK_CONNECTOR_CONNECTORCONNECT_H

#include <sys/time.h>

#include "base/dns.h"
#include "base/pbuf.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "connector/connectorpause.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The settings of this module that tests shorten. */
typedef struct connectorconnect_tunables_t {
    int connect_timeout; /* seconds a TCP connect may take per address (60) */
    int dns_timeout;     /* seconds an MX address look-up may take (60) */
    int waitfor_timeout; /* seconds WAITFOR waits for its text (30) */
} connectorconnect_tunables_t;
extern connectorconnect_tunables_t connectorconnect_tunables;

/* When to connect. */
/* One connect step of an outgoing instance's serve loop (isidle: neither
 * CONNECTED nor BOUND); 1 when it acted (connected, waited, or asked the
 * loop to leave through dobreak), 0 when it had nothing to do. */
int connector_connect_if_needed(connectorthread_t* ct, int isidle, dobreak_t* dobreak);
/* 1 when the outgoing instance has a reason to connect now; the entry
 * found (owned by the caller) through *qep, its mail domain through
 * *domainp (may be NULL). */
int connector_should_connect_now(connectorthread_t* ct, QE** qep, domaininfo_t** domainp);
/* MX connectors: switches the instance to the entry's domain; 0 to go
 * on, -1 when the entry cannot be sent (no domain at all). Others: 0. */
int connector_usedomain(connectorthread_t* ct, domaininfo_t* domaininfo);

/* Connecting: 0, or -1 after the failure was reported. */
/* The connector's address with the instance's current entry; on failure
 * the instance's mail domain is released. */
int connector_connect_ct(connectorthread_t* ct);
/* The entry's own URL when it has one, else the connector's. */
int connector_connectqe(connectorthread_t* ct, QE* qe);
/* url, or the connector's when NULL; without entry. */
int connector_connecturl(connectorthread_t* ct, url_t* url);
/* connector_connect_ct with a working view of its own. */
int connector_connect(connectorchild_t* cc);
int connector_connect2(connectorthread_t* ct, url_t* url, QE* qe);
/* The TCP connection: the socket, *hostp the host text (borrowed), the
 * port text in portbuf; -1 after reporting the failure. */
int ct_make_connection(connectorthread_t* ct, url_t* url, char** hostp, vbuf_t* portbuf);
/* The per-address operation of a URL connect (arg: the working view). */
int ct_make_connection_url(url_t* url, void* arg);

/* Failures. */
/* Reports a failed connection or send for qe; on the instance's reader
 * thread only marks it for the worker. */
void connector_connect_error(connectorchild_t* cc, QE* qe, connector_event_t event, int flags, int status);
/* The same for the entries (consumed) sent in one exchange. */
void connector_connect_error_list(connectorchild_t* cc, pbuf_t* qes, connector_event_t event, int flags,
                                  int status);
/* Handles a failure the reader marked; 1 when there was one. */
int connector_reader_has_failed(connectorthread_t* ct);
/* Hands back a LOGIN or RAW current entry that only caused the connect. */
void connector_clear_connect_qe(connectorchild_t* cc);

/* Back-off. */
/* For an instance in ERROR: 1 (after a one-second pause) while its
 * back-off lasts; 0 once it is over (the instance is then IDLE). */
int connector_maxfailsleep(connectorthread_t* ct);
/* 1 (after a pause of at most a second) while the connector holds; 0
 * when it does not (an instance in ERROR then becomes IDLE). */
int connector_blocked(connectorchild_t* cc, struct timeval* now);

/* Closing rules; each 1 when it applies or acted. */
int connector_timedout(connectorthread_t* ct);
int connector_should_disconnect(connectorthread_t* ct);
/* An incoming session that must log in and has not done so within the
 * connector's login time-out of its start (connector_login_timeout): 1,
 * whatever it sent meanwhile, refused requests and keep-alives alike. */
int connector_login_overdue(connectorthread_t* ct);
int connector_disconnect_if_needed(connectorthread_t* ct, dobreak_t* dobreak);
int connector_checktimeout(connectorthread_t* ct);
int connector_logout_outgoing(connectorthread_t* ct);
int connector_handle_expired(connectorthread_t* ct);

/* Keep-alive and polling. */
void ct_keepalive(connectorthread_t* ct);
/* 1 when a poll for waiting messages is due (checkonly) or was done. */
int check_pollreceive(connectorthread_t* ct, int checkonly, void* arg);

ZEK_END_DECLS

#endif
