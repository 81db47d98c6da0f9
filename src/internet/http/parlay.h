/* ParlayX notifications at /parlayx: a Parlay X 2.1 SMS notification web
 * service (SOAP 1.1) posts a mobile-originated message
 * (notifySmsReception), which becomes a received message of the
 * connector, or a delivery receipt (notifySmsDeliveryReceipt), which
 * becomes a report matched by its correlator with the message it reports
 * on.
 *
 * Conventions of this module:
 * - On a connector with users a notification needs a login first, with
 *   the Basic credentials of the request; without them it is answered
 *   401 and nothing is taken.
 * - Element names are compared without their namespace prefix; a
 *   document with a document type declaration is no notification.
 * - Both notifications are acknowledged with the same SOAP text and
 *   status 200; anything else leaves the status 404 with an empty XML
 *   result document.
 */
#ifndef ZEK_INTERNET_HTTP_PARLAY_H
#define ZEK_INTERNET_HTTP_PARLAY_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "internet/http/http.h"
#include "model/message.h"

ZEK_BEGIN_DECLS

/* What one notification carried. */
typedef struct parlay_data_t {
    int msgtype;        /* xlp_msgtype_t: 1 received message, 5 receipt, 0 nothing usable */
    int status;         /* xlp_status_t of a receipt */
    vbuf_t messageid;   /* the receipt's correlator */
    vbuf_t destaddr;    /* the receipt's address */
    message_t* message; /* a received message (sender, service number, UTF-8 text); owned */
} parlay_data_t;

void parlay_data_init(parlay_data_t* data);
/* Releases what data owns. */
void parlay_data_destroy(parlay_data_t* data);

/* Handles one notification at /parlayx. */
void http_exec_parlay(http_request_t* req);
/* Reads the request's body into data: 0, or 2 when the body is no XML
 * document. */
int parlay_parse(connectorchild_t* cc, http_request_t* req, parlay_data_t* data);
/* The xlp_status_t of a delivery status text: "DeliveredToTerminal" 1,
 * "DeliveryImpossible" 3, any other 11. */
int parlay_message_status(const char* text);
/* Appends the acknowledgement of a notification: the response of the
 * receipt notification for a receipt (msgtype XLP_MSGTYPE_DLR), of the
 * reception notification for anything else. */
void parlay_acknowledgement(vbuf_t* out, int msgtype);

ZEK_END_DECLS

#endif
