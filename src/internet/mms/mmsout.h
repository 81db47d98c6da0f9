/* Outgoing MMS connectors (MM1, EAIF, MM7, PAP, CMGPAP): each instance
 * takes entries from its connector's queue, turns plain texts and mails
 * into MMS, encodes them in the connector's protocol (a binary MM1 PDU,
 * an MM7 SOAP document with attachments, a PAP push), posts them to the
 * connector's URL (a delivery report with DLRADDRESS to that address),
 * reads the reply and reports the outcome to the connector framework,
 * which finishes, retries or fails the entry.
 *
 * Conventions of this module:
 * - An instance keeps its connection between sends unless the close flag
 *   is set: an HTTP/1.0 request, a CMGPAP peer, a report sent to its own
 *   address, or a reply that asked for it.
 * - A report's DLRADDRESS is chosen by whoever submitted the message: it
 *   must be an http or https URL, and a host naming this machine (by its
 *   text, or by the address the connection reached) is refused with
 *   status 8, as outgoing HTTP connectors refuse one.
 * - An MM1 connector whose peer answers with the EAIF message-id header
 *   speaks EAIF until its section is read again. The connector's
 *   protocol stays MM1, which the framework reads freely; the switch is
 *   its own member (mm1_speaks_eaif), set and read atomically by the
 *   instances of this loop only.
 */
#ifndef ZEK_INTERNET_MMS_MMSOUT_H
#define ZEK_INTERNET_MMS_MMSOUT_H

#include "base/url.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The values of this module that tests change. */
typedef struct mmsout_tunables_t {
    int reply_wait_tenths; /* how long a reply is waited for (250: 25 s) */
    int admit_loopback;    /* 1: a DLRADDRESS may name this machine (tests only; 0) */
} mmsout_tunables_t;
extern mmsout_tunables_t mmsout_tunables;

/* The worker loop of an outgoing MMS connector instance; returns when
 * the framework tells the instance to stop. */
void mms_serve(connectorthread_t* ct);
/* Sends one entry to url (NULL: the connector's own) and reads the
 * reply. *close is set when the connection must be closed afterwards;
 * *status is the outcome: the HTTP status, minus the MM1 response
 * status, the MM7 or PAP status, or 8/9 for a refused recipient/sender
 * (0 for a mail that is no MIME message). 0 for success, -1 for failure. */
int mms_dosend(connectorthread_t* ct, QE* qe, url_t* url, int* close, int* status);
/* The own address of a report entry from its DLRADDRESS: 1 with the URL
 * in *url (the caller's to url_free), 0 when it has none, -1 when it is
 * no http or https URL or names this machine (unless admit_loopback). */
int mms_report_url(QE* qe, url_t** url);
/* Turns the mail in MESSAGE into the entry's MMS body: 1, or 0 when the
 * text is no MIME message or has more than MMS_MAX_PARTS parts. */
int mms_convertfrom_email(connectorchild_t* cc, QE* qe);
/* Turns the text message into an MMS (MSGTYPE 7) of one text/plain part
 * named "text.txt". */
void mms_convertfrom_normal(QE* qe);
/* The MM7 status and MessageID (a new text for the caller to zek_free,
 * NULL when none) of a SOAP reply body: 2007 when it is no well-formed
 * XML, 0 when its root is none the reader knows. */
void mms_decodesoapreply(const char* body, int len, int* status, char** messageid);
/* The PAP status and push id (else the message id; NULL when none) of a
 * PAP reply body: 2000 when it is no well-formed XML, 0 when its root is
 * none the reader knows. */
void mms_decodepapreply(const char* body, int len, int* status, char** messageid);
/* The PDU log line of an outgoing MMS (when the instance logs PDUs):
 * sender, recipient and the entry's options. source and dest may be NULL. */
void mms_pdudump_out(connectorchild_t* cc, QE* qe, const char* source, const char* dest);
/* The driver set-up of the MMS protocols: an outgoing connector gets the
 * MMS client's operation table; 0. An incoming one is refused (-1) unless
 * a session server for its protocol is installed. */
int mms_func_setup(connector_t* connector);
/* At a connector's creation (connector_driver_t): the output encodings
 * 0x30. */
void mms_connector_defaults(connector_t* connector);
/* At a connector's creation, after the address defaults: message type 7,
 * then the set-up (on every pass). 0, or -1 (logged) when the set-up
 * fails. */
int mms_connector_settings(connector_t* connector);
/* At a connector's creation, without XAUTH once its keys are read: an
 * outgoing CMGPAP connector is disabled, failing the section in the
 * verify mode. */
void mms_connector_without_xauth(creation_t* creation, int users);
/* 1 when the outcome status of a send is a success: 200, 202, 204, 1000,
 * 1001 or -128. */
int mms_status_is_success(int status);

ZEK_END_DECLS

#endif
