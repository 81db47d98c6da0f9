/* The body of an MMS in the MM1 encapsulation, a WAP binary multipart: a
 * count of entries, then each entry's headers length, data length,
 * content type, headers (Content-ID and Content-Location) and data.
 * Writing one entry and the message's Content-Type field, reading a body
 * into the parts of a record, turning a parsed MIME mail into the body
 * of a queue entry, and an MMS into a MIME document for mail.
 *
 * Reading never passes the end of the body: an entry whose lengths run
 * past it ends reading, and the parts read before it stay.
 */
#ifndef ZEK_INTERNET_MMS_MMSBODY_H
#define ZEK_INTERNET_MMS_MMSBODY_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "internet/mime/mimemail.h"
#include "internet/mms/mms.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Appends one entry (the entry count is the caller's): the content type
 * (compared without case against the well-known table; text/plain with
 * its US-ASCII charset; NULL, empty or beginning with a control byte:
 * application/octet-stream), and with a content id (may be NULL) its
 * Content-ID "<id>" and Content-Location headers, then the data. */
void mms_append_part(vbuf_t* out, const char* data, int len, const char* contentid, const char* contenttype);
/* Appends the message's Content-Type field: multipart.related with its
 * start (may be NULL) and related type (may be NULL), another well-known
 * type by its code, any other type as text. */
void mms_append_contenttype(vbuf_t* out, const char* contenttype, const char* related, const char* start);
/* Splits the record's body buffer into the body part's parts (a new
 * list), at most MMS_MAX_PARTS of them. Nothing for a NULL record, body
 * part or buffer. */
void mms_parse_binarybody(mms_t* mms);
/* The Content-Type field (a HEADER option) and the body (MESSAGE) of a
 * mail's top-level parts in qe. A multipart/alternative gives only its
 * first part (taken out of the tree); leaves without data are left out;
 * a part without a usable type takes one from its name's extension.
 * 0, or -1 with qe untouched when the parts are more than
 * MMS_MAX_PARTS. */
int mms_encodebody(pbuf_t* parts, QE* qe);
/* Appends the entries of one part with its sub-parts; their number. */
int appendmmspart(mimepart_t* part, vbuf_t* out);

/* Appends the MIME form of an MMS for mail: its own Content-Type header,
 * an empty line and the body's parts (multipart/related with the SMIL
 * part as start when there is one). */
void mms_encodemime(vbuf_t* out, mms_t* mms, const char* configured);

ZEK_END_DECLS

#ifdef __cplusplus
/* Appends one text/plain entry holding text of the charcode (GSM 7-bit,
 * Latin-1, UCS-2 or UTF-8; unset counts as Latin-1) as UTF-8, labelled
 * UTF-8 (US-ASCII when every character is ASCII); 8-bit data goes as it
 * is, as mms_append_part writes it. */
void mms_append_textpart(vbuf_t* out, const char* text, int len, int charcode, const char* contentid);
#endif

#endif
