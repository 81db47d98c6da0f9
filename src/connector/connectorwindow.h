/* The send window of an instance: encoded PDUs waiting to be written
 * (requests and replies apart), the outstanding requests that wait for
 * their response until they expire, the transaction numbers, the
 * wake-ups of the writer, and the window size, fixed or adaptive.
 *
 * Conventions of this module:
 * - Locks, each taken alone and never across a call that takes another:
 *   the instance's `pending_messages_lock` (requests waiting),
 *   `pending_replies_lock` (everything else waiting), `opssent_lock`
 *   (outstanding requests), `trnlock` (the transaction number) and
 *   `threadlock` (the adaptive window record).
 * - The instance's arrays do not own their records: whoever takes a
 *   record out frees it. An oppending_t frees its buffer, not its PDU;
 *   an opsent_t is freed by the caller after its PDU has been dealt with.
 * - The adaptive window reads the time of the thread's view
 *   (connectorthread_t.now), which is its clock seam.
 * - An entry that goes back for a retry from the send path first loses
 *   every outstanding request and pending PDU it has on the instance
 *   (connector_forget_qe), so a late response can never end it twice.
 */
#ifndef ZEK_CONNECTOR_CONNECTORWINDOW_H
#define ZEK_CONNECTOR_CONNECTORWINDOW_H

#include <time.h>

#include "base/listtype.h"
#include "base/pbuf.h"
#include "base/profiling.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* oppending_t.flags */
#define OP_FLAG_MESSAGE 0x1  /* the PDU carries a message */
#define OP_FLAG_REQUEST 0x2  /* a request that expects a response */
#define OP_FLAG_ACTIVITY 0x4 /* writing it sets the instance's lastop */
#define OP_FLAG_FINAL 0x8    /* the entry is finished once written */
#define OP_FLAG_LOGIN 0x10
#define OP_FLAG_LOGOUT 0x20

/* opsent_t.flags */
#define OPSENT_FLAG_LOGIN 0x1
#define OPSENT_FLAG_LOGOUT 0x2

/* cc_windowsize_init flags: leave threadlock held; keep a window record. */
#define WINDOWSIZE_KEEPLOCK 0x1
#define WINDOWSIZE_AUTO 0x2

/* The widest adaptive window, and the measuring period it waits out
 * (more than this many seconds) before it changes. */
#define WINDOWSIZE_MAX 99
#define WINDOWSIZE_PERIOD 9

/* OPSENTEXPIRES when the connector does not set it, seconds. */
#define OPSENT_EXPIRES_DEFAULT 30

/* An encoded PDU waiting to be written. */
typedef struct oppending_t {
    int flags;               /* OP_FLAG_* */
    int trn;                 /* transaction number */
    time_t timestamp;
    unsigned long operation; /* the protocol's operation code */
    qepdu_t* qepdu;          /* the PDU it was built from; not owned; may be NULL */
    int64_t owed;            /* an id the bytes may quote that the counter on disk
                              * may not cover yet: written only once it does; 0 none */
    uint64_t records_owed;   /* the place of a report record's save the bytes may
                              * announce (dlr_db_owed): written only once it is
                              * stored; 0 none */
    vbuf_t vbuf;             /* the encoded bytes, in databuf while they fit */
    /* Room for a short message's PDU; answers pile up here when a peer
     * reads slowly, so a longer PDU takes its bytes from the heap rather
     * than every record carrying room for the longest. */
    char databuf[512];
} oppending_t;

/* One outstanding request of an instance. */
typedef struct opsent_t {
    int flags; /* OPSENT_FLAG_* */
    int trn;
    time_t created;
    time_t expires; /* created + OPSENTEXPIRES */
    unsigned long operation;
    qepdu_t* qepdu;     /* owned once the record is taken out; may be NULL */
    profiling_t profdata; /* round-trip timing */
} opsent_t;

/* A selection over an instance's outstanding requests. */
typedef struct opsent_info_t {
    int trn;            /* -1: any */
    time_t now;         /* 0: any; else only records expiring before now */
    pbuf_t* extracted;  /* the selected records, not owned */
} opsent_info_t;

/* Records. */
/* A pending PDU with an empty buffer. */
oppending_t* oppending_create(int flags, int trn, unsigned long operation, qepdu_t* qepdu);
/* Frees the buffer and the record, not the PDU; NULL is ignored. */
void oppending_free(oppending_t* op);
void opsent_info_init(opsent_info_t* info, int trn, time_t now);
void opsent_info_destroy(opsent_info_t* info);
/* Frees an outstanding record and its PDU; NULL is ignored. */
void opsent_free(opsent_t* op);

/* The current transaction number of the instance, advanced for the next
 * request: CIMD2 by 2 modulo 256 (SMSCI by 2, starting again at
 * FIRST_TRN before the int would overflow), on the side's parity (even
 * on an incoming connector, which plays the message centre, odd on an
 * outgoing one: a FIRST_TRN of the other parity starts at the number
 * after it); SMPP by 1 restarting at 1 before it turns negative, every
 * other protocol by 1. 0 without instance. */
int cc_trninc(connectorchild_t* cc);
/* The number a new session of cc starts its requests from: the
 * connector's FIRST_TRN; on the message centre's side of CIMD2 (not
 * SMSCI), the number after the last request any such session drew, as a
 * client may keep the number of the last request it took across a
 * reconnect and take a new request with that number for a repeat of it,
 * answering it and dropping it. 0 without instance. */
int cc_session_trn(connectorchild_t* cc);

/* Pending PDUs. */
/* Queues op (owned from now) on the instance: requests to
 * pending_messages, the rest to pending_replies; then wakes it. */
void cc_add_pending(connectorchild_t* cc, oppending_t* op, csm_event_t event);
/* A driver's encoded PDU: op and its PDU are owned by the window from
 * now, whatever the result (a driver may pass a failure on to
 * connector_send, which then leaves the PDU alone). A writer thread
 * writes the waiting replies and then op within the window; any other
 * thread queues it for the writer (DATA_TO_SEND), except that a bound
 * gathering reader (CT_FLAG_GATHER) keeps a reply for
 * connector_flush_replies. The write's result, else 0. */
int ct_add_pending(connectorthread_t* ct, oppending_t* op);
/* Removes and frees the pending PDUs for which test answers 1, requests
 * first; with free_pdu their PDUs too. Returns how many went. */
int cc_foreach_pending(connectorchild_t* cc, int (*test)(const oppending_t* op, const void* arg), const void* arg,
                       int free_pdu);
/* 1 when op was built from a PDU of entry arg. */
int cc_oppending_for_pdu(const oppending_t* op, const void* arg);
/* Removes and frees every pending PDU of qe with its PDU. */
int cc_remove_qe_from_pending(connectorchild_t* cc, QE* qe);

/* Outstanding requests. */
/* Appends op under opssent_lock and starts its round-trip timer; the
 * number of outstanding requests afterwards. */
int cc_opssent_append(connectorchild_t* cc, opsent_t* op);
/* A new outstanding record of a written request, appended; its count. */
int cc_save_opsent(connectorchild_t* cc, const oppending_t* pending, time_t now);
/* Takes out every record with trn and returns the first (the caller
 * frees it), NULL when none; response set: the round trip is reported
 * and its timer released. */
opsent_t* connector_queue_extractopsent(connectorchild_t* cc, int trn, int response);
/* Fills info->extracted with the records info selects, taken out. */
void cc_opssent_extract(connectorchild_t* cc, opsent_info_t* info);
/* At most once a second of the view's clock: takes out the requests
 * that expired, tells the driver to forget them, drops the pending PDUs
 * of their entries and hands each entry back for a retry once. Returns
 * how many expired; the caller disconnects when above 0. */
int connector_ccops_expired(connectorthread_t* ct);
/* Adds to *count the outstanding requests of an instance that is not
 * paused, after dropping its outstanding logins. */
void cc_count_outstanding(connectorchild_t* cc, int* count);
/* Takes every outstanding request and pending PDU of qe off the
 * instance, telling the driver to forget their transactions; the entry
 * itself is left alone. Returns how many outstanding requests went. */
int connector_forget_qe(connectorchild_t* cc, QE* qe);
/* Frees every pending PDU and outstanding request of the instance with
 * their PDUs (the instance's arrays do not own them); at its end. */
void cc_window_clear(connectorchild_t* cc);
/* Outstanding requests of the instance, counted under opssent_lock. */
int cc_opssent_count(connectorchild_t* cc);
/* A session's end hands its entries back through these two.
 * cc_pending_flush removes and frees every pending PDU, requests first
 * and replies unless keep_replies, for which func (given its PDU, NULL
 * without one) answers non-zero, with its PDU but not the PDU's entry.
 * cc_opssent_flush empties the
 * outstanding requests: func sees each one's PDU (NULL without one),
 * then the driver forgets its transaction number (func_clear_trn) and
 * the record and PDU are freed, not the entry. */
void cc_pending_flush(connectorchild_t* cc, int keep_replies, int (*func)(qepdu_t* qepdu, void* arg), void* arg);
void cc_opssent_flush(connectorchild_t* cc, void (*func)(qepdu_t* qepdu, void* arg), void* arg);

/* The window. */
/* With WINDOWSIZE_AUTO makes (when missing) and resets the instance's
 * adaptive record and returns it; without, frees it and returns NULL.
 * With WINDOWSIZE_KEEPLOCK threadlock stays held on return. */
cc_windowsize_t* cc_windowsize_init(connectorchild_t* cc, int flags);
/* Counts one response for the adaptive window and moves the window once
 * a measuring period is over; nothing for a fixed window. */
void ct_update_windowsize(connectorthread_t* ct);
/* 1 when a request must wait: the window is full or requests already
 * wait. */
int ct_window_is_full(connectorthread_t* ct);

/* Lists. */
/* Takes qe (by identity) out of a locked list; NULL when absent. */
QE* connector_queue_extractqe(list_t* list, QE* qe);

ZEK_END_DECLS

#endif
