/* The mail an outgoing SMTP connector writes for one queue entry: the
 * gateway's header block, the "X-ZEK-Option-" headers by which a mail
 * carries an entry's options to another gateway, the quoted-printable
 * body of a text message and a delivery report as a short text or as an
 * RFC 3464 delivery status notification.
 *
 * Header lines are joined with CRLF, each after the first beginning with
 * CRLF; smtp_genheader ends the block with the empty line. Every value
 * that comes from an entry or a setting has its CR and LF turned into
 * spaces, so no value can add a header line of its own.
 */
#ifndef ZEK_INTERNET_SMTP_SMTPMAIL_H
#define ZEK_INTERNET_SMTP_SMTPMAIL_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"

ZEK_BEGIN_DECLS

/* The header lines common to every mail but EMAIL relays. */
void smtp_genbasicheader(vbuf_t* out, connectorchild_t* cc, QE* qe, const char* sender, const char* recipient,
                         const char* subject, int dlr);
/* CRLF "X-ZEK-Option-" keyword ": " value, unless value is dflt or INT_MIN
 * (an unset number). */
void smtp_appendnondefault(vbuf_t* out, const char* keyword, int value, int dflt);
/* The basic header, the type and MIME headers of a text message or a
 * delivery report (msgtype 5) and the empty line. */
void smtp_genheader(vbuf_t* out, connectorchild_t* cc, QE* qe, const char* sender, const char* recipient,
                    const char* subject, int charcode, int dlr);
/* A whole MMS mail: the basic header, then the MIME form of the MM1 body
 * the entry holds (multipart/related with its SMIL part as start). */
void smtp_mmstomime(vbuf_t* out, connectorchild_t* cc, QE* qe, const char* sender, const char* recipient,
                    const char* subject, int dlr);
/* Body and subject of a delivery report entry. */
void smtp_builddlr(connectorchild_t* cc, QE* qe, vbuf_t* body, vbuf_t* subject);
/* The own mail domain: the connector's DOMAIN, else
 * "localhost.localdomain". */
const char* smtp_getmydomain(connector_t* connector);

ZEK_END_DECLS

#ifdef __cplusplus
/* Splits a quoted subject off text when quoted (two characters) opens it
 * and closes it later, charcode is not 8-bit data and the text has more
 * than 2 characters: subject receives the characters between in UTF-8
 * (read in charcode), and the offset of the body is returned; -1 leaves
 * the text whole. */
int smtp_quotedsubject(const char* quoted, int charcode, const char* text, int len, vbuf_t* subject);
/* Appends value with CR, LF and NUL turned into spaces. */
void smtp_append_headervalue(vbuf_t* out, const char* value, int len);
#endif

#endif
