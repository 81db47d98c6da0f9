/* The first frames of the message-centre protocols as a listener's gate
 * sees them (connector/connectorgate.h): how a client's first frame ends
 * and how long it may be, one row per protocol.
 *
 * Each function takes the bytes a client sent so far and answers 1 when
 * they hold a whole frame, 0 while more must come, -1 when they cannot
 * begin a frame of the protocol. UCP frames run from STX to ETX
 * (gate_stx_etx_frame). What the gate then checks of a whole first frame
 * before an instance sees it is each protocol's check.
 */
#ifndef ZEK_SMSC_SMSCGATE_H
#define ZEK_SMSC_SMSCGATE_H

#include "base/zekdefs.h"
#include "connector/connectorgate.h"

ZEK_BEGIN_DECLS

/* SMPP: a 16-byte header whose first four bytes (big-endian) give the
 * length of the whole PDU; a header whose length no PDU has, or beyond
 * the budget, is judged once the header is there (smpp_before_bind). */
int smpp_first_frame(const char* bytes, int len);
/* The rest of a PDU longer than the budget, on a connector whose clients
 * need no bind: 1 once it is whole. */
int smpp_frame_rest(const char* bytes, size_t len, size_t* scan);
/* What the gate checks of a whole first PDU (gate_row_t.check):
 * a length no PDU has gets generic_nack ESME_RINVCMDLEN and the close, as
 * from the driver. Before the bind on a connector whose clients must
 * bind, what the driver would answer a PDU that is no bind: a request it
 * serves only when bound gets its response with ESME_RINVBNDSTS, an
 * unbind its unbind_resp and the close, another request generic_nack
 * ESME_RINVCMDID, a response nothing; a PDU longer than the budget (a
 * bind too, with ESME_RINVCMDLEN) is answered from its header and the
 * connection closed, its body unread. A bind goes to the driver (0). */
int smpp_before_bind(connector_t* connector, const char* bytes, int len, vbuf_t* answer);
/* UCP: what the gate checks of a whole first frame (STX to ETX): a frame
 * whose header does not parse or whose LEN does not end at its ETX is
 * refused (NACK 02 when its header parses) and closed; a log-in (60)
 * with an STYP other than 1 gets the session's NACK 03. Where clients
 * must log in, the session's answers before the log-in: an alert (31) its
 * ACK, an operation served only when logged in NACK 04, any other NACK
 * 03, a result nothing. A log-in goes to the driver (0), as does every
 * well-framed frame where no log-in is needed. */
int ucp_before_login(connector_t* connector, const char* bytes, int len, vbuf_t* answer);
/* CIMD2: STX to ETX; its text variant SMSCI: "<" to the line's end. */
int cimd2_first_frame(const char* bytes, int len);
/* Before LOGIN, where clients must log in, the answers of the drivers
 * written by the gate (gate_row_t.check): CIMD2 and SMSCI answer a
 * request other than LOGIN, LOGOUT and ALIVE with error 1, ALIVE and
 * LOGOUT plainly (LOGOUT then closes), drop a response or a frame that
 * does not parse; OIS refuses every request but LOGIN and drops a
 * response. A LOGIN (and an OIS LOGIN_RESP) goes to the driver (0). */
int cimd2_before_login(connector_t* connector, const char* bytes, int len, vbuf_t* answer);
int ois_before_login(connector_t* connector, const char* bytes, int len, vbuf_t* answer);
/* OIS: a 10-byte header (response flag 0 or 1, operation below 100, the
 * body length in bytes 8 and 9, least significant first), then the body. */
int ois_first_frame(const char* bytes, int len);

extern const gate_row_t smpp_gate_row;
extern const gate_row_t ucp_gate_row;
extern const gate_row_t cimd2_gate_row;
extern const gate_row_t ois_gate_row;

ZEK_END_DECLS

#endif
