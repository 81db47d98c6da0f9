/* SMPP sessions: how the driver installs itself in a connector, how each
 * received PDU is dispatched and answered, how requests are numbered and
 * handed to the instance's sender, binds made (outgoing connector, the
 * gateway as ESME) and accepted (incoming connector, the gateway as
 * message centre), unbind and enquire_link, and the map that expresses a
 * UCP partner's error as an SMPP command status.
 *
 * Where each operation lives: the driver's set-up and read slot in
 * smppsession.cpp; binds and unbinds sent, and a proxied client's bind
 * and unbind answered, in smppbind.cpp; the push of a record to the
 * writer (and of a delayed answer from another thread) in smpppush.cpp;
 * the send slot, submit_sm, deliver_sm, data_sm and enquire_link in
 * smppsend.cpp.
 *
 * Conventions of this module:
 * - Received commands are handled by the rows of the driver's table
 *   (smpphandle.cpp): binds, unbinds, enquire_link and the responses to
 *   the gateway's own requests there, messages and queries through the
 *   modules below.
 * - smpp_process runs on the instance's reader thread; PDUs built there
 *   are handed to the instance's sender (ct_add_pending), which writes
 *   them from the writer thread. Delayed responses use a
 *   temporary working view without the writer flag. The reader of an
 *   outgoing instance hands received receipts to the session's receipt
 *   worker (smppreceipts.h), which answers them.
 * - Sequence numbers come from the framework (cc_trninc); a response
 *   carries its request's number.
 * - "Bound" is the instance's thread state ZEKTHREADSTATE_BOUND. The bind
 *   type describes the client's role on an incoming connector and the
 *   gateway's on an outgoing one.
 * - The sender, failed logins, the bind proxy and the state machine are
 *   the connector framework's own functions, called directly; the
 *   response path is reached through connector_hooks_t.
 * - submit_sm, deliver_sm and data_sm are taken by the message module
 *   (smppmsg.h), query_sm, cancel_sm and replace_sm by the query module
 *   (smppquery.h). A raw-passing session hands every PDU but binds,
 *   unbinds and enquire_link to smppraw.h.
 * - Integer results: 0 success, -1 failure, -2 the connection is gone.
 */
#ifndef ZEK_SMSC_SMPP_SMPPSESSION_H
#define ZEK_SMSC_SMPP_SMPPSESSION_H

#include "base/mutex.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/smpp/smpp.h"
#include "smsc/smpp/smppmsg.h"

ZEK_BEGIN_DECLS

/* The command statuses sessions answer with (besides those of smpp.h). */
#define SMPP_STATUS_INVBNDSTS 0x04  /* incorrect bind status */
#define SMPP_STATUS_ALYBND 0x05     /* already bound */
#define SMPP_STATUS_BINDFAIL 0x0D   /* bind failed */
#define SMPP_STATUS_INVPASWD 0x0E   /* invalid password */
#define SMPP_STATUS_INVSYSID 0x0F   /* invalid system id */
#define SMPP_STATUS_INVSYSTYP 0x53  /* invalid system type */
#define SMPP_STATUS_THROTTLED 0x58  /* throttling error */
#define SMPP_STATUS_UNMAPPED 255    /* a partner's error without a mapping */

/* Proxy flags of an instance that sessions test. */
#define SMPP_PROXY_FLAG_LOGGEDOUT 0x80
#define SMPP_PROXY_FLAG_DISCONNECTING 0x100

/* Builds the body of a request into a fresh record; 0, else the request
 * is not sent and the result is returned. */
typedef int (*smpp_build_t)(connectorthread_t* ct, smpp_op_t* op, void* arg);

/* Set-up and clean-up of a connector. */
/* Gives the connector the SMPP operation table and builds its error-code
 * map; 0. */
int smpp_func_setup(connector_t* connector);
/* The built-in rows of the UCP-to-SMPP map, made when the connector has
 * none. */
void populate_ucp_to_smpp_map(connector_t* connector);
/* Lays the "%d %d" lines of filename over the map (built first when
 * missing); 0, or non-zero when the file cannot be read or a line does
 * not fit (the rows before it stay). */
int smpp_read_ucp_to_smpp_map(connector_t* connector, const char* filename);
/* Frees the connector's map; when the connector is cleared. */
void smpp_cleanup_connector(connector_t* connector);

/* Reading and dispatching. */
/* The read-operation slot: reads one PDU within the deadline and
 * processes it. 0 a PDU was handled, -1 nothing usable arrived (time-out,
 * a body that did not parse), -2 the connection is gone or its framing
 * was lost. */
int smpp_readop(connectorthread_t* ct, deadline_t* deadline);
/* Answers, hands on and reports one received PDU; for a request the
 * result of pushing its response, else 0 (-1 for a request dropped on a
 * proxy that is shutting down). */
int smpp_process(connectorthread_t* ct, smpp_op_t* op);
/* Handles a receipt the reader handed to its receipt worker (on the
 * worker's view) and answers it; the push's result, 0 when the answer is
 * delayed. */
int smpp_answer_receipt(connectorthread_t* ct, smpp_op_t* op);
/* Whether the instance may take messages now: bound, not closing, and not
 * bound receive-only by the client (incoming) or transmit-only by the
 * gateway (outgoing). */
int smpp_can_receive(connectorthread_t* ct);
/* The instance is bound with the bind type of command_id (with or without
 * bit 31); RX and TRX also tell the state machine it can receive. */
void smpp_bind(connectorchild_t* cc, unsigned int command_id);

/* Sending. */
/* The send slot: sends one part as the entry's operation asks (submit_sm
 * or deliver_sm, data_sm; query_sm, cancel_sm or replace_sm for query,
 * delete and modify entries); 0 handed to the sender (or a login entry
 * dropped), else the part's failure code (-1: an operation this driver
 * does not send). */
int smpp_send(connectorthread_t* ct, qepdu_t* qepdu);
/* Sends the part as command (SMPP_SUBMIT_SM or SMPP_DELIVER_SM). */
int smpp_op_submit_and_deliver_sm(connectorthread_t* ct, qepdu_t* qepdu, unsigned int command);
/* Sends the part as data_sm. */
int smpp_op_data_sm(connectorthread_t* ct, qepdu_t* qepdu);
/* Sends request command_id: build (may be NULL for a header-only
 * request) fills the body, then the next sequence number is taken and the
 * PDU handed to the sender. The build's non-zero result, else the
 * push's. */
int smpp_push_op(connectorthread_t* ct, unsigned int command_id, smpp_build_t build, void* arg);
/* As smpp_push_op for one part of a queue entry (qepdu may be NULL). */
int smpp_push_op_qepdu(connectorthread_t* ct, unsigned int command_id, smpp_build_t build, void* arg,
                       qepdu_t* qepdu);
/* Encodes the record (header fields set by the caller) and hands it to
 * the sender with the pending flags of its command; a view in state
 * ZEKTHREADSTATE_NULL writes it at once. A request other than unbind for
 * a disconnecting proxy partner is dropped (0). */
int smpp_push_record(connectorthread_t* ct, smpp_op_t* op, qepdu_t* qepdu);
/* Writes the PDU log line and row of a PDU when the connector logs PDUs;
 * qepdu_flags bit 1 hides the message text. */
void smpp_pdudump2(connectorchild_t* cc, const smpp_header_t* header, const smpp_op_t* op, int incoming,
                   int qepdu_flags);

/* The protocol slots. */
/* Binds with the connector's settings (login slot); qe is used only on a
 * proxying instance. */
int smpp_login(connectorthread_t* ct, QE* qe);
/* Sends unbind (logout slot). */
int smpp_logout(connectorthread_t* ct);
/* A bind of command_id (9: bind_transceiver) with the given system id and
 * password and the connector's other bind settings, and a plain unbind:
 * for a session that is not driven by the framework, such as a
 * command-line tool's. 0 when written or handed to the sender. */
int smpp_op_bind(connectorthread_t* ct, unsigned int command_id, const char* system_id, const char* password);
int smpp_op_unbind(connectorthread_t* ct);
/* Sends enquire_link (keep-alive slot). */
int smpp_op_enquire_link(connectorthread_t* ct);
/* Sends enquire_link (poll-receive slot). */
void smpp_keepalive(connectorthread_t* ct, void* arg);
/* When no retry scheme matched a failed message: a message centre's
 * "queue full" (20) or "throttled" (88) holds the instance one second
 * (update-retries slot). */
void smpp_update_retries(connectorchild_t* cc, int level, int command, int status);

/* Delayed responses. */
/* The entry's response callback: answers the ticket's request with status
 * 0, or the partner's error told in SMPP when status is not 0, then frees
 * the ticket and clears the callback. */
void smpp_post_response(connectorchild_t* cc, QE* qe, int status);

/* Client sessions of a bind proxy (connector PROXY). A client's bind,
 * once its user passed the local login, goes on to the message centre
 * with the client's credentials and is answered from there; the client's
 * unbind is answered when its message-centre sessions have unbound. */
/* The bind-response callback given to the bind proxy: answers the
 * client's bind (sequence number trn) on cc with the message centre's
 * STATUS of qe (consumed; NULL answers 13); a refused client is set idle. */
void smpp_post_login_response(connectorchild_t* cc, QE* qe, int trn);
/* The unbind-response callback given to the bind proxy: answers the
 * client's unbind (sequence number trn) on cc once its message-centre
 * sessions have gone; qe (may be NULL) is consumed. */
void smpp_post_unbind_response(connectorchild_t* cc, QE* qe, int trn);
/* Whether a message-centre bind status means the client may not go on:
 * invalid password (14), system id (15) or system type (83). */
int smpp_bind_status_fatal(int status);

ZEK_END_DECLS

#ifdef __cplusplus

#include "smsc/smscsession.h"

/* What the session and the handlers share. */

/* Room of a record for binds and responses, which are small. */
#define SMPP_SMALL_STORAGE 1024
/* Room of a record read or built for sending. */
#define SMPP_RECORD_STORAGE 4096

/* One received PDU on its way through the handlers: the answer they fill,
 * the PDU's header kept from before them (a receipt's record may go to
 * the receipt worker), whether the answer goes back (respond), whether
 * the session binds once it is handed over (bind), the event the
 * instance's machine hears afterwards, and settled with the read slot's
 * result rc for a PDU dropped or handed on before any handler. */
typedef struct smpp_exchange_t {
    smpp_op_t* op;
    smpp_op_t* resp;
    smpp_header_t header;
    int respond;
    int bind;
    csm_event_t event;
    int settled;
    int rc;
} smpp_exchange_t;

/* A received PDU's exchange keeps its header and answers by default. */
inline void smpp_exchange_begin(smpp_exchange_t* x)
{
    x->header = x->op->header;
    x->respond = 1;
}

/* The driver's table of received commands, over smpp_exchange_t
 * records. */
extern const smsc_session_t smpp_session;

template <int Size>
using smpp_local_op = smsc_local_op<smpp_op_t, Size, smpp_op_init, smpp_op_clear>;
using smpp_exchange = smsc_exchange<smpp_exchange_t, smpp_local_op<SMPP_SMALL_STORAGE>, smpp_exchange_begin>;

/* 1 for a request's command, 0 for a response's. */
int smpp_is_request(unsigned int command_id);
/* The bind type a bind command or its response states; invalid for any
 * other. */
bindtype_t smpp_bindtype_of(unsigned int command_id);
/* resp becomes the answer to request with status. */
void smpp_init_response(const smpp_op_t* request, smpp_op_t* resp, int status);
/* A response goes to the framework's window with status2. */
void smpp_hand_response(connectorthread_t* ct, const smpp_op_t* op, int status2);
/* An accepted bind's answer carries the gateway's system id and
 * interface version. */
void smpp_build_login_resp(connectorchild_t* cc, smpp_op_t* resp);
/* Queues a response built on a thread other than the instance's writer;
 * the push's result. */
int smpp_push_for_writer(connectorchild_t* cc, smpp_op_t* op);

#endif

#endif
