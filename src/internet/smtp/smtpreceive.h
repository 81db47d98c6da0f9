/* What a received mail becomes: a delivery status notification becomes a
 * delivery report for a mail the gateway sent; any other mail becomes one
 * queue entry per recipient (an SMS, a relayed e-mail), its
 * "X-ZEK-Option-" headers options of the entries.
 */
#ifndef ZEK_INTERNET_SMTP_SMTPRECEIVE_H
#define ZEK_INTERNET_SMTP_SMTPRECEIVE_H

#include "base/vbuf.h"
#include "internet/mime/mimemail.h"
#include "internet/smtp/smtpsession.h"

ZEK_BEGIN_DECLS

/* 1 when the mail was a delivery status notification and was handled
 * ("250 ok" written), else 0. */
int smtp_checkdlr(smtpsession_t* session, mimemail_t* mail, const char* text, int len, int charcode);

ZEK_END_DECLS

#ifdef __cplusplus
#include <string>

/* Handles a complete mail text: writes the reply; 1 when the mail was
 * processed (the envelope is to be cleared), 0 when it was refused with
 * the envelope kept. */
int smtp_receive_mail(smtpsession_t* session, const char* text, int len);
/* The two halves of the Received header around the recipient, for the
 * instant now in the local zone. */
void smtp_received_header(connectorchild_t* cc, const char* entryid, time_t now, vbuf_t* first, vbuf_t* second);
/* The fields of one delivery-status part that make a report. */
struct smtp_dsn_t {
    std::string envid;     /* Original-Envelope-ID */
    std::string recipient; /* Original-Recipient, else Final-Recipient, without "rfc822;" */
    int status;            /* from Action; -1 when no final state */
};
/* 1 with the fields of a message/delivery-status part, -1 when it lacks
 * the envelope id or the recipient, 0 for a part of another type. */
int smtp_dsn_read(const mimepart_t* part, smtp_dsn_t* out);
/* The report status of a delivery-status Action field, "(N)" giving N;
 * -1 for delayed or unknown. */
int smtp_dsn_action_status(const char* action, int len);
#endif

#endif
