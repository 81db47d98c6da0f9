/* Named counters that the zekd nodes of one installation share without a
 * common database. Each node owns its own pair of running totals per
 * counter, p (everything added) and n (everything subtracted), which only
 * grow; the nodes copy each other's totals, and merging takes the larger
 * value, so a value may arrive any number of times and in any order.
 *
 * Per entry and peer the store remembers whether the peer has confirmed
 * our value (sent one not lower) and whether it must be answered, so that
 * a message to a peer carries only what changed, repeated once a second
 * until confirmed.
 *
 * Wire form of one "credit" field: the counter name, NUL, then records of
 * 24 bytes: node id (u32), flags (u32, bit 0: an answer), p, n (doubles),
 * host byte order, unaligned.
 *
 * The store has its own lock (the node's pn_lock); the raised-value
 * callback runs with it held and must not call back into the store.
 */
#ifndef ZEK_ROUTING_VLCOUNTER_H
#define ZEK_ROUTING_VLCOUNTER_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "routing/vlfield.h"

ZEK_BEGIN_DECLS

/* One counter value. */
typedef struct vl_counter_value_t {
    const char* name;
    nodeid_t nodeid; /* the node that owns the totals */
    uint32_t flags;  /* bit 0 on the wire: an answer */
    double p;
    double n;
} vl_counter_value_t;

/* A flag of a local value (vl_set_counter), never on the wire: send the
 * changed entry to the trusted peers now rather than at the next round.
 * The credit code sets it when what is left of a balance is small against
 * its recent spending (routing/userops.h). */
#define VL_COUNTER_SEND_NOW 0x2

/* Two totals differ only by more than this. */
#define VL_PN_EPSILON 5e-5
/* Bounds of what peers may make the store hold. */
#define VL_PN_MAX_NAME 128
#define VL_PN_MAX_COUNTERS 100000
#define VL_PN_MAX_NODES 1024

typedef struct vl_pns_t vl_pns_t;

typedef void (*vl_pns_raised_t)(void* arg, const vl_counter_value_t* value);

vl_pns_t* vl_pns_create(void);
void vl_pns_free(vl_pns_t* pns);

/* Merges a local value, then marks the entry unconfirmed by every peer so
 * that it goes out again; with VL_COUNTER_SEND_NOW it goes out at the next
 * append to each peer, even in a second in which it went out already.
 * own is this node's id (for the log). */
void vl_pns_set(vl_pns_t* pns, nodeid_t own, const vl_counter_value_t* value);
/* Appends the "credit" fields that the peer with node id recipient must
 * receive now (the current second); the number of fields. */
int vl_pns_append(vl_pns_t* pns, nodeid_t recipient, time_t now, vbuf_t* msg);
/* Merges a received "credit" field value from the peer sender. Totals of
 * own's entry are never raised from outside; records with non-finite
 * totals are refused. raised (may be NULL) is told of every raised value.
 * The number of records read. */
int vl_pns_merge(vl_pns_t* pns, nodeid_t sender, nodeid_t own, const unsigned char* value, size_t len,
                 vl_pns_raised_t raised, void* arg);
/* The totals that the store holds for (name, node): 1 when there is an
 * entry. */
int vl_pns_get(vl_pns_t* pns, const char* name, nodeid_t nodeid, double* p, double* n);

ZEK_END_DECLS

#endif
