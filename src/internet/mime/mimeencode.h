/* MIME documents written from a tree of parts: MM7 submissions and PAP
 * pushes sent over HTTP and MMS sent as mail (mmsbody.h). One recursive encoder writes
 * the top-level Content-Type field into a header buffer and everything
 * else into a body buffer; its choices of character set, transfer
 * encoding, disposition and ids follow the protocol of the connector the
 * document is for, and the plain mail rules without one.
 *
 * Names, ids and types are written into header lines without carriage
 * returns, line feeds and double quotes, so that a name from a handset
 * cannot add header lines of its own.
 */
#ifndef ZEK_INTERNET_MIME_MIMEENCODE_H
#define ZEK_INTERNET_MIME_MIMEENCODE_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "internet/mime/mimemail.h"

ZEK_BEGIN_DECLS

typedef enum mime_encoding_t {
    ENCODING_NONE = 0,
    ENCODING_QP = 1,
    ENCODING_BASE64 = 2,
    ENCODING_BINARY = 3,
    ENCODING_7BIT = 4,
} mime_encoding_t;

/* The encoder's state, on the caller's stack. */
typedef struct mimeinfo_t {
    int level;            /* depth of the part being written; 0 at the top */
    vbuf_t* headers;      /* where header lines go: the caller's header buffer at the top, then vbuf */
    vbuf_t* vbuf;         /* the body buffer */
    vbuf_t* boundary;     /* base text of every delimiter of the document */
    connectorchild_t* cc; /* the instance the document is for, or NULL */
} mimeinfo_t;

/* Writes a part and, for a multipart, all its descendants. Callers give
 * a multipart at level 0. For MM7 a leaf without id gets one. */
void mime_encodepart(mimepart_t* part, mimeinfo_t* info);
/* Appends "key: value" and CRLF. */
void mime_addheader(const rfc822_headerfield_t* field, vbuf_t* buffer);
/* Sets the base text of delimiters: the configured one when given, else
 * "zekpart.", the process id, "_" and a random 64-bit number. */
void mms_set_boundary(vbuf_t* buffer, const char* configured);

ZEK_END_DECLS

#endif
