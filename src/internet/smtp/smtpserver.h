/* The incoming SMTP connector: one connection per instance, served by
 * smtp_server on the instance's worker. It greets, reads one command a
 * line, keeps the envelope of the current mail in an smtpsession_t,
 * offers STARTTLS and AUTH when the connector asks for them, applies the
 * relay rules of LOCALDOMAINS and LOCALIPS, and hands each received mail
 * to the receiving half (smtpreceive.h).
 *
 * Input is bounded: a command line over 4096 bytes gets 502, a mail past
 * MAXMESSAGELENGTH is read and dropped (552), and the recipients of one
 * mail are limited (452 beyond the limit).
 */
#ifndef ZEK_INTERNET_SMTP_SMTPSERVER_H
#define ZEK_INTERNET_SMTP_SMTPSERVER_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorgate.h"
#include "internet/smtp/smtpsession.h"
#include "model/message.h"

ZEK_BEGIN_DECLS

void smtp_server(connectorthread_t* ct);
int smtp_handle_mail(smtpsession_t* session, const char* line);
int smtp_handle_rcpt(smtpsession_t* session, const char* line);
int smtp_handle_data(smtpsession_t* session);
int smtp_handle_auth(connectorchild_t* cc, const char* line, smtpsession_t* session);
/* 1 PLAIN, 2 LOGIN, 4 CRAM-MD5, 0 none. */
void smtp_parse_auth(const char* text, int* type);
/* Parses "...<address> KEY=value ..." into address: 0, or -1 for bad
 * syntax. */
int smtp_addrparse(smtpsession_t* session, const char* line, address_t* address);
int smtp_islocal(connectorchild_t* cc, const char* address);
/* A client's first frame at the listener's gate (connector/connectorgate.h):
 * one command line, after the greeting the gate writes for the server,
 * or an AUTH LOGIN with its two continuation lines, an AUTH CRAM-MD5
 * with its one; 1 once the last line end is there, 0 while more must
 * come. */
int smtp_first_frame(const char* bytes, int len);
/* The gate's answer to a whole command line at the start of bytes
 * before the client logged in (gate_row_t.check): the gate
 * speaks EHLO, HELO, NOOP, RSET, HELP, QUIT and every refusal itself, as
 * the server would, an AUTH whose mechanism the connector does not take
 * (504) or a PLAIN without its credentials (535) included; an AUTH with
 * its credentials whole (with XAUTH, else MAIL) and STARTTLS go to an
 * instance (0). */
int smtp_before_login(connector_t* connector, const char* bytes, int len, vbuf_t* answer);
/* The gate's part in an AUTH exchange before it is whole
 * (gate_row_t.prompt): an AUTH LOGIN gets its two prompts, one as each
 * line comes, an AUTH CRAM-MD5 its challenge, and an AUTH the connector
 * does not take its refusal, as the server would say them; a line of the
 * exchange longer than the gate reads gets 500 and the close. So a
 * client holds no instance until its credentials are whole. */
int smtp_gate_prompt(connector_t* connector, const char* bytes, int len, int* said, vbuf_t* answer);
extern const gate_row_t smtp_gate_row;

ZEK_END_DECLS

#ifdef __cplusplus
/* The most recipients one mail may have. */
#define SMTP_MAX_RECIPIENTS 1000

/* Tunables tests shorten: the wait for the mail text after 354, and for
 * each AUTH continuation line, tenths of a second. */
struct smtpserver_tunables_t {
    int data_tenths;
    int auth_tenths;
};
extern smtpserver_tunables_t smtpserver_tunables;

/* The host name announced (at most 63 characters). */
const char* smtp_hostname(void);
#endif

#endif
