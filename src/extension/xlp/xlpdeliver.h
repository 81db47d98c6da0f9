/* Delivery of queued messages to an XLP client: pull (GETFIRSTMESSAGE
 * takes the next message and holds it on the instance until
 * CONFIRMMESSAGE ends it) and push (REQUESTMESSAGE sends the next message
 * as a SENDMESSAGE frame and waits for the client's answer).
 *
 * Conventions of this module:
 * - An instance holds at most one message (`qe` of the instance, under its
 *   queue lock). When the session ends the connector framework gives it
 *   to the retry scheme, so the next session gets it once.
 * - The client's verdict is its RETCODE: 0 ends the message as
 *   delivered, any other code (2 when it sent none) goes to the
 *   connector's retry scheme.
 */
#ifndef ZEK_EXTENSION_XLP_XLPDELIVER_H
#define ZEK_EXTENSION_XLP_XLPDELIVER_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* How long a pushed message waits for the client's answer, in tenths of
 * a second (300). */
extern int xlpdeliver_answer_wait;

/* Appends every present option of qe but MESSAGE to oh, then MESSAGE as
 * converted for sending in the entry's character set, when not empty. */
void xlpserver_appendqe_to(connectorchild_t* cc, QE* qe, xlp_oh_t* oh);
/* A new option set (xlp_options_free): RETCODE 0, then the options of
 * xlpserver_appendqe_to. */
xlp_oh_t* xlpserver_appendqe(connectorchild_t* cc, QE* qe);
/* Ends qe by the client's frame: its RETCODE 0 delivers, else the retry
 * scheme. Consumes qe. */
void xlpserver_confirmqe(connectorchild_t* cc, QE* qe, const xlp_oh_t* answer);
/* Pushes qe as SENDMESSAGE and confirms it by the client's answer (none
 * within xlpdeliver_answer_wait: a retry). Consumes qe. */
void xlpserver_sendmessage(connectorchild_t* cc, QE* qe);

/* The XLP rule of the retry scheme: a message the client refused or left
 * unanswered, or one a session ended with, goes back to its queue (after
 * the connector's retry time), never ends as failed for that alone. */
void xlp_update_retries(connectorchild_t* cc, int level, int command, int status);

/* GETFIRSTMESSAGE (6 while a message is held), CONFIRMMESSAGE (6 without
 * a held message, 7 for another ID, which keeps the hold) and
 * REQUESTMESSAGE. description (may be NULL) gains the id when profiling
 * is on. */
void xlp_handle_get_first_message(connectorthread_t* ct, const xlp_oh_t* request);
void xlp_handle_confirm_message(connectorthread_t* ct, vbuf_t* description, const xlp_oh_t* request);
void xlp_handle_request_message(connectorthread_t* ct, const xlp_oh_t* request);

ZEK_END_DECLS

#endif
