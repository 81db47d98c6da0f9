/* Sending over SMPP: the send slot (submit_sm, deliver_sm and data_sm
 * through the builders of smppmsg.h; query_sm, cancel_sm and replace_sm
 * through smppquery.h; raw passing through smppraw.h), enquire_link and
 * the retry hold. Above the output (smpppush.h) and binds (smppbind.h).
 */
#ifndef ZEK_SMSC_SMPP_SMPPSEND_H
#define ZEK_SMSC_SMPP_SMPPSEND_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/smpp/smpp.h"

ZEK_BEGIN_DECLS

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

/* Sends enquire_link (keep-alive slot). */
int smpp_op_enquire_link(connectorthread_t* ct);
/* Sends enquire_link (poll-receive slot). */
void smpp_keepalive(connectorthread_t* ct, void* arg);
/* When no retry scheme matched a failed message: a message centre's
 * "queue full" (20) or "throttled" (88) holds the instance one second
 * (update-retries slot). */
void smpp_update_retries(connectorchild_t* cc, int level, int command, int status);

ZEK_END_DECLS

#endif
