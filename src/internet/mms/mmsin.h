/* Incoming MMS over HTTP: the requests of incoming MM1, EAIF, MM7, PAP
 * and CMGPAP connectors (served by the HTTP server connector) decoded into
 * an MMS entry, submitted once per recipient or once for all, and answered
 * in the connector's protocol (an M-Send.conf PDU, an EAIF 204, an MM7
 * response, a PAP reply). The submission also serves MMS messages
 * submitted over XLP.
 *
 * Conventions of this module:
 * - Everything runs on the worker thread of the instance that read the
 *   request; the entry and its record belong to that thread until they
 *   are handed to the road, and copies for further recipients are made
 *   before each hand-over.
 * - A submission passes the front of the road (road/roadaccept.h)
 *   with the MMS address rules in place of its own: the user's checks
 *   once per message (speed, credit for each recipient, the queues'
 *   total), the validity and the receive plug-ins for each entry.
 * - A submission is all or nothing as far as it can be checked first
 *   (sender, every recipient, credit, the global queue limit); a
 *   recipient refused later (receive plug-ins, the road) fails the
 *   request too, so a reply never says Ok for a message that was not
 *   queued: MM7 answers 1100 "Partial Success" when some recipients were
 *   queued.
 * - Credentials never reach a log.
 */
#ifndef ZEK_INTERNET_MMS_MMSIN_H
#define ZEK_INTERNET_MMS_MMSIN_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "internet/http/http.h"
#include "internet/mime/mimemail.h"
#include "internet/mms/mms.h"
#include "model/message.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Content kinds of mms_bodytype. */
#define MMS_CONTENT_SL 160
#define MMS_CONTENT_SI 161
#define MMS_CONTENT_PROVISIONING 162

/* The state of one submission. */
typedef struct ccqe_t {
    connectorchild_t* cc;
    QE* qe;             /* the entry; the last recipient takes it */
    mms_t* mms;
    pbuf_t* dests;      /* address_t accepted, owned */
    int allok;          /* 1 while everything succeeds */
    int destno;         /* recipients still to submit */
    int queued;         /* recipients handed over */
    vbuf_t* sourceaddr; /* the formatted sender; not owned */
} ccqe_t;

/* The session server of an incoming MMS connector: the HTTP server
 * answering every request with mms_process_request. */
void mms_server(connectorthread_t* ct);
/* The handler of every request of an MMS connector: 400 with an empty
 * body unless it is a POST, which gets 200 and mms_process. */
void mms_process_request(http_request_t* req);
/* Decodes, submits and answers one POST: 0 when a message was processed,
 * -1 otherwise (the reply is set either way). */
int mms_process(http_request_t* req);

/* MM7: the request's SOAP document with attachments. The record bound to
 * qe, or NULL; *mm7status receives the MM7 status, *mm7version (owned by
 * the caller) the request's version text or NULL. */
mms_t* mm7_decode(connectorchild_t* cc, http_request_t* req, QE* qe, int* mm7status, char** mm7version);
mms_t* mms_decodesoap(connectorchild_t* cc, QE* qe, mimemail_t* mail, int* mm7status, char** mm7version);

/* PAP and CMGPAP: the push document, alone or first of a multipart with
 * the content to push. The record bound to qe, or NULL; *papstatus the
 * PAP status. */
mms_t* pap_decode(connectorchild_t* cc, http_request_t* req, QE* qe, int* papstatus);
mms_t* mms_decodepap(connectorchild_t* cc, QE* qe, const char* contenttype, const char* body, int len,
                     int* papstatus);
/* The kind of a push's content part (NULL allowed): 128 an MMS to send,
 * an MM1 message type, 160 SL, 161 SI, 162 provisioning, else -1. */
int mms_bodytype(mimepart_t* part, mms_t* mms);
/* Compiles the XML of a WAP push content into the entry's MESSAGE as a
 * WAP push (MSGTYPE 9); 0, or -1 when the XML does not parse. */
int mms_parse_wap(connectorchild_t* cc, QE* qe, mimepart_t* part);

/* Submits the entry (taken in every case) with its record to every
 * recipient of the record (to, cc, bcc) from the formatted sender: 0
 * when every recipient was queued, else -1. */
int mms_submit(connectorchild_t* cc, QE* qe, mms_t* mms, vbuf_t* sourceaddr);
/* mms_submit that also counts the recipients queued (*queued). */
int mms_submit_counted(connectorchild_t* cc, QE* qe, mms_t* mms, vbuf_t* sourceaddr, int* queued);
/* One recipient as received: accepted into ccqe->dests, or refused
 * (allok cleared). */
void mms_fixdestaddr(const char* address, ccqe_t* ccqe);
/* Hands the entry (the last recipient) or a copy of it to one recipient. */
void mms_submitone(address_t* address, ccqe_t* ccqe);
/* Hands the entry to all recipients at once (EXTRA_DESTADDR). */
void mms_submit_multi(ccqe_t* ccqe);

/* The MMS of an option set (XLP): the MM1 PDU decoded into a record bound
 * to qe (taken) and submitted from source to dest (each NULL or empty:
 * the PDU's). 0, 11 undecodable, 9 sender refused, 8 not submitted. */
int mms_submit_pdu(connectorchild_t* cc, QE* qe, const char* pdu, int len, const char* source, const char* dest);

/* The PDU log line of an incoming MMS, when the instance logs PDUs. */
void mms_pdudump(connectorchild_t* cc, mms_t* mms);
/* " NAME:value" for a present text. */
void mms_appendattrib(vbuf_t* out, const char* name, const char* value);
/* " NAME:value" unless value is -1: below 10 in decimal, else 0x and
 * hexadecimal. */
void mms_appendattrib_int(vbuf_t* out, const char* name, int64_t value);

ZEK_END_DECLS

#endif
