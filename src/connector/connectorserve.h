/* The serve loop of a connector instance's worker and the sending of
 * entries from the queue.
 *
 * connector_sms_serve drives an instance that has a session to serve (or
 * an outgoing instance ready to work): drivers that bring their own serve
 * step (HTTP, SMTP, GSM, EBE, the MMS family, loadable drivers) are
 * dispatched to it, a route connector routes its queue again
 * (router_serve), and the SMSC protocols run the loop here, which in a
 * fixed order per pass starts the reader, sends one entry from the
 * queue, applies the disconnect, expiry, back-off and session-limit
 * rules, connects when needed, writes pending replies and requests
 * within the send window, polls and sends keep-alives. Each of those
 * drivers runs one loop, connector_serve_outgoing, and gives it only
 * what it does with one entry (serve_steps_t).
 *
 * Conventions of this module:
 * - Everything runs on the instance's worker thread with its working
 *   view (connectorthread_t), refreshed at the top of every pass.
 * - No pass waits longer than one second without checking the
 *   termination and reload flags: every wait ends at the view's `next`,
 *   or at once on a wake-up of the instance's condition.
 * - The instance's current entry changes under its `queuelock`, the
 *   pending arrays under their own locks, the connector's hold-until time
 *   is read under `reroutelock`; no lock is held across a step.
 * - The steps of the connection rules, the send path and the reader are
 *   called directly; a driver's own loop comes from its operation table
 *   (a protocol that needs one and has none waits, so no worker spins);
 *   the layers above are reached through connector_hooks_t.
 */
#ifndef ZEK_CONNECTOR_CONNECTORSERVE_H
#define ZEK_CONNECTOR_CONNECTORSERVE_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* ct_getqeorwait modes. */
#define SERVE_TAKE_OR_WAIT 0x1
#define SERVE_WAIT_ONLY 0x81

/* The proxy flags the end of a session clears: logged out, closing, the
 * client's unbind passed on (PROXY_FLAG_NO_LOGOUT). */
#define SERVE_PROXY_FLAGS_SESSION 0x580

/* The serve loop of an instance; returns when the instance must end its
 * session (or its driver's loop returned), leaving it without session,
 * reader and current entry. */
void connector_sms_serve(connectorthread_t* ct);
/* Sends one entry from the queue when the instance may: 1 when it sent
 * one. *docontinue becomes 1 when the entry's mail domain needs another
 * session (the entry stays the instance's current one). */
int connector_queue_message(connectorthread_t* ct, int* docontinue);
/* Hands the entry to the send path; a refusal goes to the retry
 * handling. Consumes qe. 0 when it was sent, else the refusal. */
int ct_send_qe(connectorthread_t* ct, QE* qe);
/* Writes the pending answers, then the pending requests within the send
 * window: 1 when a request was written, 0 when not, -1 when the window
 * is full. A closed connection sets db->dobreak (db may be NULL). */
int connector_send_all_messages(connectorthread_t* ct, dobreak_t* db);
/* The loop of a PROTOCOL_ROUTE instance: every entry of its queue is
 * routed again as if received on it. */
void router_serve(connectorchild_t* cc);

/* What a driver's step tells connector_serve_outgoing. */
#define SERVE_STEP_NEXT 0  /* the pass ends; the next one begins at once */
#define SERVE_STEP_DELAY 1 /* the pass ends after the connector's MSGDELAY */
#define SERVE_STEP_TAKE 2  /* before_take only: go on and wait for an entry */
#define SERVE_STEP_LEAVE 3 /* the loop ends */

/* serve_steps_t flags. */
/* An instance in the back-off after failed connections (state ERROR)
 * sleeps it out (connector_maxfailsleep) before it takes an entry. */
#define SERVE_STEPS_MAXFAILSLEEP 0x1
/* The entry is taken with the mail domain it is for (an MX connector):
 * the step gets it and releases it. */
#define SERVE_STEPS_DOMAIN 0x2
/* The step runs on every pass: with no entry when none came within the
 * wait, and, while the connector holds, with held set and neither
 * before_take run nor an entry taken. Without it such a pass ends
 * before the step. */
#define SERVE_STEPS_EVERY_PASS 0x4

/* A driver's part of the outgoing loop. */
typedef struct serve_steps_t {
    /* Runs after the pass's checks and before the wait for an entry; may
     * be NULL. SERVE_STEP_TAKE goes on to the wait, any other result
     * ends the pass as the step's would. */
    int (*before_take)(connectorthread_t* ct, void* arg);
    /* Does what the driver does with one entry (qe, consumed; NULL only
     * with SERVE_STEPS_EVERY_PASS), and ends it: an entry that reaches
     * the peer ends through connector_after_send. */
    int (*entry)(connectorthread_t* ct, QE* qe, domaininfo_t* domain, int held, void* arg);
    int flags;
    void* arg;
} serve_steps_t;

/* The loop of every outgoing driver that brings its own serve step (its
 * func_serve calls it with its steps). Each pass refreshes the view
 * (ct_update_for_outgoing) and leaves when the instance must end; while
 * the connector holds, the pass ends (that wait is the hold's own, at
 * most one second); else it waits for the next entry (ct_getqeorwait, at
 * most until the view's next) and hands it to the step. Returns with the
 * driver's resources still its own. */
void connector_serve_outgoing(connectorthread_t* ct, const serve_steps_t* steps);

/* Loop services, for connector_serve_outgoing and the drivers' steps;
 * either pointer may be NULL. */
/* Refreshes the view; *dobreak when the thread should end, else
 * *docontinue while the connector holds. Returns whether it holds (1
 * also on dobreak). */
int ct_update_for_outgoing(connectorthread_t* ct, int* dobreak, int* docontinue);
/* Refreshes the view; *dobreak when the instance terminates, the session
 * timed out or was kicked, else *docontinue while the connector holds.
 * 1 when either was set. */
int ct_update_for_incoming(connectorthread_t* ct, int* dobreak, int* docontinue);
/* 1 when the instance must end: it is told to terminate or its connector
 * was removed; or, when idle, its number is at or above INSTANCES. */
int connector_early_exit(connectorchild_t* cc, int isidle);
/* The same for a working view, also ending a surplus instance whose
 * session has been quiet for more than 5 s with nothing outstanding. */
int ct_early_exit(connectorthread_t* ct, int isidle);
/* Pauses for a reload when asked, then refreshes the view. */
void ct_checkrefresh(connectorthread_t* ct, int isreader);

ZEK_END_DECLS

#endif
