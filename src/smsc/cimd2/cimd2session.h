/* CIMD2 and SMSCI sessions: how the driver installs itself in a connector,
 * how requests are built from queue entries, numbered and handed to the
 * instance's sender, and how every received operation is dispatched and
 * answered. An outgoing connector is the application: it logs in,
 * submits, polls with DELIVERY_REQUEST, keeps alive with ALIVE, enquires
 * and cancels. An incoming connector is the message centre: it accepts
 * logins, submissions, enquiries, cancels and delivery requests, and
 * sends its clients messages and status reports.
 *
 * Conventions of this module:
 * - One direction: what all share (cimd2push.h) < the builders of sent
 *   operations (cimd2build.h) and the handlers of received ones, rows of
 *   the driver's table (cimd2handle.h) < this session, which gives its
 *   callers all of them.
 * - The handlers run on the instance's reader thread; their answers go to
 *   the instance's sender (ct_add_pending), a view without state writes
 *   at once. Nothing is kept between operations.
 * - Transaction numbers come from the framework (cc_trninc): CIMD2 steps
 *   by 2 modulo 256, SMSCI by 2 and starts again at FIRST_TRN before the
 *   int would overflow; even on an incoming connector (the message
 *   centre's side), odd on an outgoing one; a response carries its
 *   request's number.
 * - Every request but LOGIN, LOGOUT and ALIVE needs a bound session;
 *   before that it is answered with error 1.
 * - Enquiries and cancels reach only the session user's messages (every
 *   user's for ADMIN); another user's message is not found.
 * - Integer results: 0 success, -1 failure, -2 the connection is gone.
 */
#ifndef ZEK_SMSC_CIMD2_CIMD2SESSION_H
#define ZEK_SMSC_CIMD2_CIMD2SESSION_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/cimd2/cimd2.h"
#include "smsc/cimd2/cimd2build.h"
#include "smsc/cimd2/cimd2push.h"

ZEK_BEGIN_DECLS

/* Set-up. */
/* Gives the connector the CIMD2 operation table; 0, -1 for NULL. */
int cimd2_func_setup(connector_t* connector);
/* At a connector's creation (connector_driver_t): the output encodings
 * 0x31; an SMSCI connector waits for its peer's prompt ">" when
 * outgoing and gives ">\n" when incoming. */
void cimd2_connector_defaults(connector_t* connector);
/* At a connector's creation, after the address defaults: validity
 * periods are relative. 0. */
int cimd2_connector_settings(connector_t* connector);

/* The slots. */
/* Sends LOGIN with the connector's USERNAME and PASSWORD. */
int cimd2_op_login(connectorthread_t* ct, QE* qe);
/* Sends LOGOUT and logs the LOGOUT event. */
int cimd2_op_logout(connectorthread_t* ct);
/* Sends ALIVE. */
int cimd2_op_keepalive(connectorthread_t* ct);
/* Sends DELIVERY_REQUEST for one waiting message. */
void cimd2_op_pollreceive(connectorthread_t* ct, void* arg);
/* Sends one part as its entry asks (cimd2_select_send_op): 0 handed to
 * the sender, CIMD2_SEND_EMPTY refused as empty, -1 a part this driver
 * cannot send, else the hand-over's failure. */
int cimd2_send(connectorthread_t* ct, qepdu_t* qepdu);
/* Reads one operation within the deadline and processes it; the read's
 * result. */
int cimd2_readop(connectorthread_t* ct, deadline_t* deadline);

/* Sending. */
/* The request operation for a part: ENQUIRE_MESSAGE_STATUS for a query,
 * CANCEL_MESSAGE for a delete, DELIVER_STATUS_REPORT for a report,
 * DELIVER_MESSAGE on an incoming connector, SUBMIT_MESSAGE on an
 * outgoing one; 0 for a modify, which CIMD2 cannot carry. */
int cimd2_select_send_op(connectorthread_t* ct, const qepdu_t* qepdu);
/* Builds with build, numbers, logs and hands the request over. */
int cimd2_push_op(connectorthread_t* ct, cimd2_build_t build, cimd2_build_arg_t* arg);

ZEK_END_DECLS

#ifdef __cplusplus
#include "smsc/cimd2/cimd2handle.h"
#endif

#endif
