/* PAP documents: the Push Access Protocol spoken between a push initiator
 * and a push proxy gateway, in both roles. This module writes pushes of an
 * MMS (the PAP control entity followed by the MMS entity with its header
 * fields), result notifications and the replies to requests, and names
 * the message kinds and status codes of the protocol. Reading of PAP, SI
 * and SL documents goes through mms_parse_xml (mm7.h).
 *
 * Every text taken from a message, a peer or a configuration goes into a
 * document through the XML escapes, attributes included, so that no value
 * can change the document a peer reads.
 */
#ifndef ZEK_INTERNET_MMS_PAP_H
#define ZEK_INTERNET_MMS_PAP_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "internet/mime/mimemail.h"
#include "internet/mms/mms.h"

ZEK_BEGIN_DECLS

/* PAP message kinds, in the messagetype of parseinfo_t and of a push's
 * mms_t. */
#define PAP_PUSH_MESSAGE 144
#define PAP_PUSH_RESPONSE 145
#define PAP_CANCEL_MESSAGE 146
#define PAP_CANCEL_RESPONSE 147
#define PAP_RESULTNOTIFICATION_MESSAGE 148
#define PAP_RESULTNOTIFICATION_RESPONSE 149
#define PAP_STATUSQUERY_MESSAGE 150
#define PAP_STATUSQUERY_RESPONSE 151
#define PAP_CCQ_MESSAGE 152
#define PAP_CCQ_RESPONSE 153
#define PAP_BADMESSAGE_RESPONSE 154

/* PAP status codes the gateway reads, writes and decides on. */
#define PAP_STATUS_OK 1000
#define PAP_STATUS_ACCEPTED 1001
#define PAP_STATUS_BAD_REQUEST 2000
#define PAP_STATUS_FORBIDDEN 2001
#define PAP_STATUS_ADDRESS_ERROR 2002
#define PAP_STATUS_INTERNAL_ERROR 3000
#define PAP_STATUS_NOT_IMPLEMENTED 3001
#define PAP_STATUS_VERSION_NOT_SUPPORTED 3002
#define PAP_STATUS_REPLACEMENT_NOT_SUPPORTED 3011

/* Writes the push of the record's queue entry, or for a delivery report
 * (MSGTYPE 5) its result notification: HTTP header lines into headers and
 * the document into body. boundary is the configured MIMEBOUNDARY or
 * NULL; source and destination are the addresses as sent. The record's
 * body parts are lent to the document and come back to it. */
void mms_encodepap(connectorchild_t* cc, vbuf_t* headers, vbuf_t* body, mms_t* mms, const char* boundary,
                   const char* source, const char* destination);
/* Appends the push-message element for one destination to the PAP
 * part's text (its body). msgtype is the entry's MSGTYPE. */
void mms_encodepap_pushmessage(connectorchild_t* cc, mms_t* mms, mimepart_t* pappart, const char* destination,
                               int msgtype);
/* Writes the result notification of a delivery report entry; headers
 * gets its Content-Type line. */
void mms_encodepap_resultnotification(mms_t* mms, vbuf_t* headers, vbuf_t* body);
/* Appends the MMS entity (a multipart holding the record's body parts,
 * lent, with the MMS header fields) to the top-level part's children.
 * Only for msgtype 7 (MMS); other types append nothing. */
void pap_buildmimeparts(connectorchild_t* cc, mms_t* mms, mimepart_t* top, const char* source, int msgtype);
/* Adds the MMS header fields of the MMS entity to *list (created when
 * NULL). */
void mms_addrfc822headers(pbuf_t** list, mms_t* mms, const char* source);
/* Appends the "/TYPE=" suffix the address lacks, or nothing. */
void mms_ensureaddrtype(vbuf_t* out, const char* address);
/* Appends the XML declaration and the PAP 1.0 document type. */
void pap_append_versioninfo(vbuf_t* out);
/* Appends the reply of kind reqtype (145, 147, 149, 151 or 153; any
 * other code gives a badmessage-response) with the status and its text,
 * in the request's PAP version. pushid (written for 145, 147 and 149) and
 * messageid (written on a CMG PAP connector for a status from 1000 to
 * 1999) may be NULL. */
void mms_encodepap_reply(connectorchild_t* cc, vbuf_t* out, int reqtype, int status, int major, int minor,
                         const char* pushid, const char* messageid);
/* Copies the status code's text into text (at least 40 bytes). */
void pap_getstatustext(int code, char* text);

ZEK_END_DECLS

#endif
