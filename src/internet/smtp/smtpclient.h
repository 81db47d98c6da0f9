/* The outgoing SMTP connector: each instance keeps one connection to a
 * mail server (or, in MX mode, to the mail exchanger of the current
 * recipient domain) and sends each queue entry as one mail transaction.
 *
 * Also the line I/O both SMTP sides share: smtp_write, smtp_readcmdt and
 * the PDU log, which never shows an AUTH secret.
 *
 * Results are 0 for success and -1 for failure unless said otherwise.
 */
#ifndef ZEK_INTERNET_SMTP_SMTPCLIENT_H
#define ZEK_INTERNET_SMTP_SMTPCLIENT_H

#include "base/mutex.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"

ZEK_BEGIN_DECLS

/* connectorchild_t.authprotocols: what the server announced. */
#define SMTP_AUTH_PLAIN 0x1
#define SMTP_AUTH_LOGIN 0x2
#define SMTP_AUTH_CRAM 0x4
#define SMTP_DSN 0x8
#define SMTP_STARTTLS 0x10

/* connectorchild_t.retryflags. */
#define SMTP_RETRY_ENTRY 0x1
#define SMTP_RETRY_HOLDDOMAIN 0x2
#define SMTP_RETRY_CONNFAIL 0x4

int smtp_func_setup(connector_t* connector);
/* At a connector's creation (connector_driver_t): the output encodings
 * 0x28; an outgoing one sends texts in charcode 3, converted. */
void smtp_connector_defaults(connector_t* connector);
/* At a connector's creation: keeps a SUBADDRESS; 0, the address is a
 * URL (or #MX). */
int smtp_connector_address(connector_t* connector, const char* address, const char* subaddress);
/* At a connector's creation, once its address and TLS are read: a mail
 * holds up to 30000 characters; a connector that sends to the MX hosts
 * waits 300 seconds idle. */
void smtp_connector_addressed(connector_t* connector);
/* At a connector's creation, without XAUTH once its keys are read:
 * CRAM-MD5 for an outgoing one with USERNAME or an incoming one with
 * users (users 1), with a line in its log, failing the section in the
 * verify mode. */
void smtp_connector_without_xauth(creation_t* creation, int users);
void smtp_serve(connectorthread_t* ct);
int smtp_login(connectorchild_t* cc, int* cmd);
int smtp_helo(connectorchild_t* cc, int* cmd, vbuf_t* text);
int smtp_auth_plain(connectorchild_t* cc);
int smtp_auth_login(connectorchild_t* cc);
int smtp_auth_cram(connectorchild_t* cc);
/* errtext: 72 bytes, zeroed by the caller. */
int smtp_send(connectorchild_t* cc, QE* qe, int* cmd, char* errtext);
int smtp_mail(connectorchild_t* cc, QE* qe, const char* sender, int* cmd);
int smtp_rcpt(connectorchild_t* cc, QE* qe, const char* recipient, int* cmd, int dlr);
int smtp_data(connectorchild_t* cc, vbuf_t* mail, int* cmd);
int smtp_rset(connectorchild_t* cc);
int smtp_readcmd(connectorchild_t* cc, int* cmd, vbuf_t* text);
int smtp_readcmdt(connectorchild_t* cc, int* cmd, vbuf_t* text, const deadline_t* deadline);
/* len < 0: up to the NUL; 0 writes nothing. */
int smtp_write(connectorchild_t* cc, const char* bytes, int len);
void smtp_pdudumpraw(connectorchild_t* cc, const char* bytes, int len, int incoming);
int smtp_quit(connectorchild_t* cc);
int smtp_logout(connectorthread_t* ct);
void smtp_update_retries(connectorchild_t* cc, int level, int command, int status);
void smtp_get_username_password(connector_t* connector, const char** username, const char** password);

ZEK_END_DECLS

#ifdef __cplusplus
#include <string>

/* As smtp_write, but the PDU log shows shown in place of the bytes. */
int smtp_write_secret(connectorchild_t* cc, const char* bytes, int len, const char* shown);
/* Reads one line, line end removed, into line: its length; -2 when the
 * connection closed, -1 on time-out or error, -3 when the line was longer
 * than maxlen bytes (the rest of it is skipped). */
int smtp_readline(connectorchild_t* cc, vbuf_t* line, int maxlen, const deadline_t* deadline);
/* Drops what was read ahead of the TLS start, so that nothing sent in
 * plain text counts as said over TLS. */
void smtp_drop_readahead(connectorchild_t* cc);
/* The bytes of a mail as DATA sends them: every line that starts with "."
 * gets a second one, and bare line feeds become CRLF. */
void smtp_dotstuff(const char* text, int len, vbuf_t* out);
/* Standard Base64 on one line, and its decoding. */
std::string smtp_base64(const void* bytes, int len);
std::string smtp_unbase64(const char* text);
/* RFC 3461 xtext of value. */
void smtp_xtext(const char* value, vbuf_t* out);
/* 1 when an envelope address may go out: no CR, LF, NUL, "<" or ">". */
int smtp_address_ok(const char* address);
#endif

#endif
