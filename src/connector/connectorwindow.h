/* The send window of an instance: the rules over its waiting PDUs and
 * outstanding requests (whose records and arrays are in ccops): queueing
 * a PDU and waking the writer, matching a response, expiry, the
 * transaction numbers, and the window size, fixed or adaptive.
 *
 * Conventions of this module:
 * - Locks, each taken alone and never across a call that takes another:
 *   the instance's `pending_messages_lock` (requests waiting),
 *   `pending_replies_lock` (everything else waiting), `opssent_lock`
 *   (outstanding requests), `trnlock` (the transaction number) and
 *   `threadlock` (the adaptive window record).
 * - The instance's arrays do not own their records: whoever takes a
 *   record out frees it (see ccops).
 * - The adaptive window reads the time of the thread's view
 *   (connectorthread_t.now), which is its clock seam.
 * - An entry that goes back for a retry from the send path first loses
 *   every outstanding request and pending PDU it has on the instance
 *   (connector_forget_qe), so a late response can never end it twice.
 */
#ifndef ZEK_CONNECTOR_CONNECTORWINDOW_H
#define ZEK_CONNECTOR_CONNECTORWINDOW_H

#include <time.h>

#include "base/listtype.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/ccops.h"
#include "connector/connectorchild.h"
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"
#include "connector/csmtype.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* cc_windowsize_init flags: leave threadlock held; keep a window record. */
#define WINDOWSIZE_KEEPLOCK 0x1
#define WINDOWSIZE_AUTO 0x2

/* The widest adaptive window, and the measuring period it waits out
 * (more than this many seconds) before it changes. */
#define WINDOWSIZE_MAX 99
#define WINDOWSIZE_PERIOD 9

/* The current transaction number of the instance, advanced for the next
 * request: CIMD2 by 2 modulo 256 (SMSCI by 2, starting again at
 * FIRST_TRN before the int would overflow), on the side's parity (even
 * on an incoming connector, which plays the message centre, odd on an
 * outgoing one: a FIRST_TRN of the other parity starts at the number
 * after it); SMPP by 1 restarting at 1 before it turns negative, every
 * other protocol by 1. 0 without instance. */
int cc_trninc(connectorchild_t* cc);
/* The number a new session of cc starts its requests from: the
 * connector's FIRST_TRN; on the message centre's side of CIMD2 (not
 * SMSCI), the number after the last request any such session drew, as a
 * client may keep the number of the last request it took across a
 * reconnect and take a new request with that number for a repeat of it,
 * answering it and dropping it. 0 without instance. */
int cc_session_trn(connectorchild_t* cc);

/* Pending PDUs. */
/* Queues op (owned from now) on the instance: requests to
 * pending_messages, the rest to pending_replies; then wakes it. */
void cc_add_pending(connectorchild_t* cc, oppending_t* op, csm_event_t event);

/* Outstanding requests. */
/* Takes out every record with trn and returns the first (the caller
 * frees it), NULL when none; response set: the round trip is reported
 * and its timer released. */
opsent_t* connector_queue_extractopsent(connectorchild_t* cc, int trn, int response);
/* At most once a second of the view's clock: takes out the requests
 * that expired, tells the driver to forget them, drops the pending PDUs
 * of their entries and hands each entry back for a retry once. Returns
 * how many expired; the caller disconnects when above 0. */
int connector_ccops_expired(connectorthread_t* ct);
/* Adds to *count the outstanding requests of an instance that is not
 * paused, after dropping its outstanding logins. */
void cc_count_outstanding(connectorchild_t* cc, int* count);
/* Takes every outstanding request and pending PDU of qe off the
 * instance, telling the driver to forget their transactions; the entry
 * itself is left alone. Returns how many outstanding requests went. */
int connector_forget_qe(connectorchild_t* cc, QE* qe);

/* The window. */
/* With WINDOWSIZE_AUTO makes (when missing) and resets the instance's
 * adaptive record and returns it; without, frees it and returns NULL.
 * With WINDOWSIZE_KEEPLOCK threadlock stays held on return. */
cc_windowsize_t* cc_windowsize_init(connectorchild_t* cc, int flags);
/* Counts one response for the adaptive window and moves the window once
 * a measuring period is over; nothing for a fixed window. */
void ct_update_windowsize(connectorthread_t* ct);
/* 1 when a request must wait: the window is full or requests already
 * wait. */
int ct_window_is_full(connectorthread_t* ct);

/* Lists. */
/* Takes qe (by identity) out of a locked list; NULL when absent. */
QE* connector_queue_extractqe(list_t* list, QE* qe);

ZEK_END_DECLS

#endif
