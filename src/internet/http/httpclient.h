/* Outgoing HTTP connectors: each instance delivers queued messages as
 * HTTP requests, one request at a time over its own kept-alive
 * connection, reads the reply and reports every message's outcome to the
 * connector framework, which finishes, retries or fails it. Messages may
 * be batched by keyword (MESSAGES_PER_REQUEST). An instance runs either
 * its own loop (http_serve) or, on connectors with CSM, the state
 * machine's send and read steps (http_send_qepdu, http_read_data).
 *
 * Conventions of this module:
 * - Keyword queues belong to one connector each and are keyed by the
 *   connector's name and the keyword, so a message never leaves through
 *   another connector. `kqlock` guards the queues' list and contents
 *   only; no network I/O happens under it. A busy queue is being sent
 *   from by one instance.
 * - The queues together hold at most a few batches per connector: an
 *   instance that finds its keyword's queue busy and a batch behind it
 *   puts the message back into the connector's queue and waits, so a
 *   slow server cannot make them grow.
 * - A message with its own URL (or DLRADDRESS) gets a connection of its
 *   own, closed afterwards; a URL naming this machine is refused.
 * - `hlrmap` and `hlrlock` are made by the first set-up of an HTTP
 *   connector and freed by http_cleanup, for the HTTP server's HLR
 *   look-ups.
 */
#ifndef ZEK_INTERNET_HTTP_HTTPCLIENT_H
#define ZEK_INTERNET_HTTP_HTTPCLIENT_H

#include <tcutil.h>
#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/profiling.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "internet/http/cookie.h"
#include "internet/http/http.h"
#include "model/message.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Outcome flags handed to the framework with a reported message. */
#define HTTP_OUTCOME_SENT 0x1000000   /* answered with success */
#define HTTP_OUTCOME_OWNURL 0x2000000 /* went to its own URL */

/* keywordqueue_t.flags */
#define KQ_FLAG_BUSY 1

/* The per-instance record of the state-machine mode. */
typedef struct http_out_ct_t {
    int smscop;          /* the operation of the outstanding message */
    profiling_t profdata;
    QE* qe;              /* the outstanding message, NULL when none */
    cookiejar_t* jar;    /* owned */
} http_out_ct_t;

/* One batch queue. */
typedef struct keywordqueue_t {
    int flags;           /* KQ_FLAG_BUSY */
    time_t first;        /* arrival of the first message of this filling */
    char* connector;     /* owned name of the connector it belongs to */
    char* keyword;       /* owned */
    pbuf_t* messages;    /* message_t*, not owned */
} keywordqueue_t;

/* The context of moving the first messages of a queue. */
typedef struct kqinfo_t {
    int remaining;
    pbuf_t* list;
} kqinfo_t;

/* The context of reporting a batch's outcome. */
typedef struct after_send_t {
    connectorthread_t* ct;
    int smscop;
    http_response_t* res;
    int flags;
} after_send_t;

/* How old a queue may grow before it is sent as it is. */
extern int http_kq_maxage;
/* The clock of the keyword queues; tests move it. NULL: time(). */
extern time_t (*http_kq_clock)(void);

/* The outgoing half of http_func_setup: the driver table of outgoing
 * connectors and the process-wide state; 0. */
int http_out_setup(connector_t* connector);
void http_cleanup(void);
void http_serve(connectorthread_t* ct);
int http_send(connectorthread_t* ct, QE* qe, int smscop, cookiejar_t* jar);
int http_send_qepdu(connectorthread_t* ct, qepdu_t* qepdu);
int http_read_data(connectorthread_t* ct, deadline_t* deadline);
void http_update_retries(connectorchild_t* cc, int level, int command, int status);

http_out_ct_t* http_out_ct_create(void);
void http_out_ct_init(http_out_ct_t* rec, QE* qe);
void http_out_ct_free(void* rec);

/* Keyword batches. */
keywordqueue_t* kq_create(const char* connector, const char* keyword, time_t now);
void kq_free(keywordqueue_t* kq);
/* 0 when the queue is the one of connector and keyword. */
int kq_cmpname(const keywordqueue_t* kq, const char* connector, const char* keyword);
/* Under kqlock: the queue of connector and keyword, made when missing. */
keywordqueue_t* kq_findorcreate(const char* connector, const char* keyword, time_t now);
/* Adds message (its KEYWORD, else the empty keyword) to its queue: the
 * queue, marked busy, once it holds maxsize messages and is not busy;
 * else NULL. *refused becomes 1 (and nothing is added) when the queue is
 * busy and already holds two batches (the one being taken and one behind
 * it). */
keywordqueue_t* kq_add(connector_t* connector, message_t* message, int maxsize, time_t now, int* refused);
/* The oldest queue of the connector that is not busy and is full or
 * older than http_kq_maxage seconds, marked busy; else NULL. */
keywordqueue_t* kq_extractold(connector_t* connector, int maxsize, time_t now);
/* Moves the first n messages of the queue, in order, to list. */
void kq_extractfirst(keywordqueue_t* kq, pbuf_t* list, int n);
void kq_copyfirst(keywordqueue_t* kq, kqinfo_t* info);
/* Puts the message's entry back into the connector's queue. */
void kq_setnonbusy(message_t* message, connector_t* connector);
/* After a sending pass: an empty queue is removed and freed, else its
 * busy mark is cleared. */
void kq_release(keywordqueue_t* kq);
/* Reports every message of list with the reply's status and body. */
void kq_after_send(connectorthread_t* ct, pbuf_t* list, int smscop, http_response_t* res, int flags);
void message_after_send(message_t* message, after_send_t* info);
/* The number of messages the connector's queues hold. */
int kq_count(const char* connector);

/* The reply's id (SCTS), IMSI, MSC, MCC and MNC into the entry. */
void http_save_response_fields(QE* qe, const http_response_t* res);
void http_profiling_complete(profiling_t* profdata, connectorchild_t* cc, QE* qe);

/* Makes the state shared by the HTTP connectors of both directions
 * (the keyword queues' lock, `hlrmap` and `hlrlock`) when it is not made
 * yet. */
void http_shared_setup(void);

/* The HLR look-up map and its lock (NULL before the first set-up). */
extern TCMAP* hlrmap;
extern mutex_t* hlrlock;

ZEK_END_DECLS

#endif
