/* SMPP binds and unbinds: made (outgoing connector, the gateway as ESME)
 * and accepted (incoming connector, the gateway as message centre), and a
 * proxied client's bind and unbind answered from its message-centre
 * sessions. Above the output (smpppush.h) and the receipt worker
 * (smppreceipts.h), which an unbind drains.
 */
#ifndef ZEK_SMSC_SMPP_SMPPBIND_H
#define ZEK_SMSC_SMPP_SMPPBIND_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/smpp/smpp.h"

ZEK_BEGIN_DECLS

/* The instance is bound with the bind type of command_id (with or without
 * bit 31); RX and TRX also tell the state machine it can receive. */
void smpp_bind(connectorchild_t* cc, unsigned int command_id);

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
/* An accepted bind's answer carries the gateway's system id and
 * interface version. */
void smpp_build_login_resp(connectorchild_t* cc, smpp_op_t* resp);
#endif

#endif
