/* The arrays of an instance's send window: the encoded PDUs waiting to
 * be written (requests and replies apart) and the outstanding requests
 * that wait for their response, their records, and the taking out and
 * freeing of what they hold. The instance's end clears them here, below
 * the window's rules (connectorwindow), which use them.
 *
 * Conventions of this module:
 * - Locks, each taken alone and never across a call that takes another:
 *   the instance's `pending_messages_lock` (requests waiting),
 *   `pending_replies_lock` (everything else waiting) and `opssent_lock`
 *   (outstanding requests).
 * - The instance's arrays do not own their records: whoever takes a
 *   record out frees it. An oppending_t frees its buffer, not its PDU;
 *   an opsent_t is freed by the caller after its PDU has been dealt with.
 */
#ifndef ZEK_CONNECTOR_CCOPS_H
#define ZEK_CONNECTOR_CCOPS_H

#include <stdint.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/profiling.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/cctype.h"
#include "connector/connectortype.h"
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

/* Pending PDUs. */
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
/* Fills info->extracted with the records info selects, taken out. */
void cc_opssent_extract(connectorchild_t* cc, opsent_info_t* info);
/* Outstanding requests of the instance, counted under opssent_lock. */
int cc_opssent_count(connectorchild_t* cc);
/* The size of one of the instance's arrays, read under its lock. */
int cc_count_locked(pbuf_t* array, mutex_t* lock);
/* Seconds an outstanding request waits for its answer: the connector's
 * OPSENTEXPIRES, or OPSENT_EXPIRES_DEFAULT. */
int cc_opsent_expires(const connectorchild_t* cc);

/* The end of a session or of the instance. */
/* Frees every pending PDU and outstanding request of the instance with
 * their PDUs (the instance's arrays do not own them); at its end. */
void cc_window_clear(connectorchild_t* cc);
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

ZEK_END_DECLS

#endif
