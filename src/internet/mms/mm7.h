/* MM7 SOAP documents: the one XML entry point for documents received over
 * HTTP (MM7 submit and deliver requests, their responses and SOAP faults;
 * PAP pushes, result notifications and responses with the PAP version of
 * the document type; the link of an SI or SL document), the
 * writers of MM7 responses, the status texts and namespace of the
 * interface, and the header fields of an MMS carried as a MIME entity.
 *
 * Documents from outside are read with libxml2 without network access,
 * without loading external DTDs and without substituting entities; a
 * document that declares entities of its own is refused, so that no
 * expansion can blow up in memory, and so is one nested deeper than 64
 * elements. Texts written into a document always
 * go through the XML escapes.
 */
#ifndef ZEK_INTERNET_MMS_MM7_H
#define ZEK_INTERNET_MMS_MM7_H

#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "internet/mime/rfc822.h"
#include "internet/mms/mms.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Message type of an MM7 deliver request (the MM1 codes are in mms.h). */
#define MMS_MM7_DELIVER_REQ 135

/* What one read document yields. The caller zeroes it, sets qe, and
 * frees the owned texts and the record it keeps (zek_free, mms_destroy);
 * after a failed request the record stays here for the caller to free. */
typedef struct parseinfo_t {
    int messagetype; /* 128 submit, 135 deliver, 129 response or fault, 144 to 154 PAP; -1 nothing known */
    int papstatus;
    int mm7status;
    int papmajor;
    int papminor;
    time_t now;  /* taken when the root element is found */
    mms_t* mms;  /* the record a request creates */
    QE* qe;      /* receives the request's options; may be NULL */
    pbuf_t* recipients; /* the address list being filled; not owned */
    char* dlrurl; /* where a push wants its result notification */
    char* href;   /* the link of an SI or SL document */
    char* transactionid;
    char* messageid;
    char* contentid;   /* Content href after "cid:" */
    char* contentname; /* Content href without that prefix */
    char* statustext;
    char* pushid;
    char* supportedversions; /* not used */
    char* mm7version;
} parseinfo_t;

/* Reads a document of len bytes; 0, or -1 when it is rejected (the reason
 * in mm7status or papstatus). */
int mms_parse_xml(const char* text, int len, parseinfo_t* info);

/* Writes a submit request (a deliver request on a connector whose
 * DEFAULT_SMSCOP is 2) of the record for one recipient: its HTTP header
 * lines (the Content-Type field first) into headers and the MIME document
 * (the SOAP part, then the MMS body) into body. cc and subject may be
 * NULL. The record's body parts are lent to the document and come back
 * unchanged but for ids the encoder adds. */
void mms_encodesoap(connectorchild_t* cc, vbuf_t* headers, vbuf_t* body, mms_t* mms, const char* subject,
                    const char* source, const char* destination);
/* Appends a submit response, or a deliver response for the code 135. cc,
 * transactionid, messageid and mm7version may be NULL. */
void mms_encodesoap_submitresp(connectorchild_t* cc, vbuf_t* out, int messagetype, const char* transactionid,
                               const char* messageid, int status, const char* mm7version);
/* Copies the status code's text into text (at least 40 bytes). */
void mm7_getstatustext(int code, char* text);
/* Appends the MM7 namespace URI of the connector's interface version. */
void connector_append_mm7ns(connector_t* connector, vbuf_t* out);
/* Applies one header field of an MMS entity to the record and its entry. */
void mms_decodeheader(const rfc822_headerfield_t* field, mms_t* mms);
/* The message class from its name, ignoring case. */
void mms_setmessageclass_value(mms_t* mms, const char* text);

ZEK_END_DECLS

#endif
