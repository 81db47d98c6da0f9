/* One SMTP server session's envelope and its replies: the record the
 * server (smtpserver.h) keeps for the mail it is taking, and the reply
 * lines it and the receiving half (smtpreceive.h) write. Both sit above
 * this module.
 */
#ifndef ZEK_INTERNET_SMTP_SMTPSESSION_H
#define ZEK_INTERNET_SMTP_SMTPSESSION_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/message.h"

ZEK_BEGIN_DECLS

typedef struct smtpsession_t {
    int seenauth;  /* 1 after a successful AUTH, for the whole connection */
    int fromlocal; /* the MAIL FROM address is local */
    int tls;       /* 1 once STARTTLS was answered */
    vbuf_t ret;    /* RET of MAIL FROM */
    vbuf_t envid;  /* ENVID of MAIL FROM */
    address_t* from;      /* NULL until MAIL FROM is accepted */
    pbuf_t* recipients;   /* address_t, in RCPT order */
    connectorchild_t* cc;
    connectorthread_t* ct;
} smtpsession_t;

smtpsession_t* smtpsession_create(connectorthread_t* ct);
void smtpsession_free(smtpsession_t* session);
/* Forgets the envelope; seenauth and tls stay. */
void smtpsession_clear(smtpsession_t* session);
void smtpsession_addto(smtpsession_t* session, address_t* address);

/* Writes the reply to a submitted mail from the id texts. */
void smtp_data_end(connectorchild_t* cc, pbuf_t* ids);

ZEK_END_DECLS

#ifdef __cplusplus
/* Writes one reply line and its CRLF. */
void smtp_reply(connectorchild_t* cc, const char* text);
/* The code of the last reply written on this thread (its session's):
 * a command refused with a 4xx or 5xx reply is no activity that keeps
 * the session open. */
extern thread_local int smtp_last_reply_code;
#endif

#endif
