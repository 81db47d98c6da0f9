/* Raw passing of SMPP PDUs (connector PROXYRAW): a client session of an
 * incoming connector and the message-centre session the bind proxy linked
 * it to pass each other's PDUs unchanged but for the sequence number. The
 * gateway reads no message out of them: a request becomes a raw queue
 * entry (MSGTYPE 19) holding its header and body, queued for the partner
 * instance and written there under the partner session's next sequence
 * number; the response finds its way back through the transaction map of
 * the instance that wrote the request (proxy_trn_put), which gives it the
 * request's first number again.
 *
 * Conventions of this module:
 * - Binds, bind responses and enquire_link stay with the session
 *   (smppsession.h): the client's bind is checked locally when the
 *   connector has users, the message-centre session binds with its own
 *   connector's credentials, and the client counts as bound only once
 *   the centre accepted. The client's password is never passed on.
 * - The client's unbind goes to its centre sessions as a raw entry
 *   (proxy_logout); each writes it instead of an unbind of its own, and
 *   the client gets its unbind_resp once the last centre has answered
 *   (proxy_logout_reply). A client under a state machine is answered at
 *   once and its centre sessions unbind on their own.
 * - A raw entry carries the PDU's text as MESSAGE (and its header as
 *   UDH) for the route log, plug-ins and keywords; the wire takes only
 *   the stored header and body.
 * - A request that finds no partner, or comes before the session is
 *   bound, gets its own response at once (status 8 or 4), so the peer's
 *   window never fills with requests nobody answers.
 * - Raw entries live only as long as their sessions: they are never
 *   written to the message store and get no route-log row.
 */
#ifndef ZEK_SMSC_SMPP_SMPPRAW_H
#define ZEK_SMSC_SMPP_SMPPRAW_H

#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "road/roadproxytype.h"
#include "smsc/smpp/smpp.h"

ZEK_BEGIN_DECLS

/* smpp_process_raw's result for a PDU the session handles as in any
 * session (binds, unbinds, enquire_link and their responses). */
#define SMPP_RAW_LOCAL 1

/* A PDU received on an instance with raw passing: a request goes to the
 * partner (0; a refusal's answer gives the result of writing it), a
 * response to the instance its request came from (0, -1 when there is no
 * partner at all), or SMPP_RAW_LOCAL. */
int smpp_process_raw(connectorthread_t* ct, smpp_op_t* op);
/* The first step of sending on a raw-passing instance: a message-centre
 * session that is not bound binds with its connector's credentials; a
 * raw entry's PDU is written with the instance's next sequence number
 * (remembered in the transaction map with maptrn) or, for a response,
 * its own. 1 when the part was raw and has been taken, 0 when normal
 * sending goes on. */
int smpp_send_raw(connectorthread_t* ct, qepdu_t* qepdu, int maptrn);
/* A raw entry of a received PDU for the instance of ct: MSGTYPE 19, the
 * header and body, SMSCOP and the fields that describe the PDU;
 * entryinfo (may be NULL) is the origin of a request and belongs to the
 * entry. */
QE* smpp_build_raw_qe(connectorthread_t* ct, const smpp_op_t* op, proxyentryinfo_t* entryinfo);

ZEK_END_DECLS

#endif
