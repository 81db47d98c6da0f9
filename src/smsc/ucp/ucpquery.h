/* UCP/EMI inquiry, delete and modify: a client asks which of its
 * messages to a recipient are still buffered (operation 55), withdraws
 * them (operation 56) or changes one (operation 54). Messages still queued here are answered, or deleted, at
 * once; those already passed to a message centre are asked about, or
 * deleted, there by new entries routed like messages, and the client's
 * operation is acknowledged once all of them have answered. Every answer
 * reaches the client as a text of its own (operations 57 and 58) on the
 * session that asked.
 *
 * Conventions of this module:
 * - The handlers run on the client instance's reader thread; the answers
 *   of forwarded requests arrive on the partners' threads.
 * - A master lives while its count is above 0: one count for each
 *   forwarded request not yet answered and one for the forwarding loop
 *   itself. Its lock guards count and hits and is never held while an
 *   entry is handed to the road, so an answer arriving on the same thread
 *   cannot deadlock and no early answer can free the master.
 * - A forwarded request the road refuses counts as answered at once: no
 *   hit for an inquiry, its refusal told as this connector tells a
 *   partner's error (default 27) for a delete.
 * - A delete ends, and a modify changes, only the session user's queued
 *   messages (every user's for an ADMIN user); another user's message is
 *   answered as not found, and so is it by an inquiry when the route log
 *   tells whose it is. A request forwarded from the keyword store alone
 *   goes out whoever asks: its entries carry no user.
 * - A modify changes only what the request carried: the report request,
 *   LRAd and LPID, DDT, VP, the text (when not empty) and what XSer sets.
 */
#ifndef ZEK_SMSC_UCP_UCPQUERY_H
#define ZEK_SMSC_UCP_UCPQUERY_H

#include "base/mutex.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "model/xlp.h"
#include "smsc/smscresp.h"
#include "smsc/ucp/ucp.h"

ZEK_BEGIN_DECLS

/* The error code of a message found nowhere. */
#define UCP_EC_NOT_FOUND 27

/* One client inquiry or delete waiting for forwarded answers (heap). */
typedef struct query_master_t {
    int trn;           /* the client operation's transaction number */
    int operation;     /* 55 or 56: the operation acknowledged at the end */
    mutex_t* lock;     /* guards count and hits */
    int count;         /* forwarded requests unanswered, plus the forwarding loop's own */
    int hits;          /* answers that found a buffered message */
    char* source;      /* heap copies */
    char* dest;
    connectorchild_t* cc; /* the client's instance */
} query_master_t;

/* One forwarded request: the proxy data of its entry. */
typedef struct query_child_t {
    vbuf_t messageid;  /* the client's id of the message */
    query_master_t* master;
} query_child_t;

/* Frees texts, lock and record; NULL is ignored. */
void query_master_free(query_master_t* master);
/* Frees the record (the proxy-data free function of a forwarded entry);
 * NULL is ignored. */
void query_child_free(void* child);

/* Operation 55 and 56 from a client: out->respop receives the ACK or
 * NACK, or out->delayed is set when forwarded answers are awaited (the
 * ACK follows the last one). */
void ucp_handle_inquiry(connectorchild_t* cc, const ucp_op_t* op, connectorresp_t* out, int trn);
void ucp_handle_delete(connectorchild_t* cc, const ucp_op_t* op, connectorresp_t* out, int trn);

/* Operation 54 from a client on ct: a queued message is changed and
 * acknowledged at once; one already at its centre gets a MODIFY entry
 * there, and the client's ACK or NACK follows the centre's answer
 * (out->delayed). */
void ucp_handle_modify(connectorthread_t* ct, const ucp_op_t* op, connectorresp_t* out, int trn);
/* Copies into qe what the temporary entry of a modify carries: the text
 * with its coding when not empty, and the options XSer sets (an empty
 * BILLINGID deletes qe's). */
void ucp_modify_qe(QE* qe, QE* temp);

/* Queue one answer text for the client on cc (an inquiry answer, or a
 * delete answer with status 0 or an error code); id NULL for the answer
 * without id. Nothing is sent when the addresses are refused. */
void ucp_post_inquiry_response(connectorchild_t* cc, const char* source, const char* dest, const char* id);
void ucp_post_delete_response(connectorchild_t* cc, const char* source, const char* dest, const char* id,
                              int status);

/* The report callback of a forwarded inquiry (a status of INPROCESS,
 * QUEUED or RELAYED finds the message) and what the report callback of a
 * forwarded delete calls (0 deleted, else the partner's error or the
 * status the framework ended the entry with). Each runs once per entry. */
void handle_query_response(connectorchild_t* cc, QE* qe, xlp_status_t status);
void handle_delete_response(connectorchild_t* cc, QE* qe, int status);

ZEK_END_DECLS

#endif
