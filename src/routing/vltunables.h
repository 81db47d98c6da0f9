/* The tunables of the node protocol: the settings of a node and of its
 * listener that tests shorten, and the clock seam, in one record that
 * both modules read. */
#ifndef ZEK_ROUTING_VLTUNABLES_H
#define ZEK_ROUTING_VLTUNABLES_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* The settings of a node and its listener that tests shorten, and the
 * clock seam; written with ZEK_RELAXED_STORE while nodes run. */
typedef struct vl_tunables_t {
    int tick_ms;        /* the worker's pause between passes (1000) */
    int silence_s;      /* quiet seconds before a peer is paused (5) */
    int hello_s;        /* a paused peer gets "me" this often (5) */
    int max_peers;      /* learned peers beyond this are refused (256) */
    long clock_offset_s; /* added to the wall clock (0) */
    long offer_skew_s;   /* a key offer further from our clock is stale (120) */
    int unknown_max_bytes; /* the largest message of a connection not yet known (65536) */
    int unknown_rate;   /* messages a second of one address's unknown connections (20) */
    int max_pipes;      /* connections to the listener from one address (16) */
    int offer_retry_s;  /* an offer still unconfirmed after this is made again (5) */
    int learned_expiry_s; /* a learned node not proven within this is forgotten (60) */
    int redial_max_s;   /* the longest pause between dials of a silent node (30) */
    /* The unfinished messages of all connections not yet known together
     * (16 MiB: every peer a node may hold sending its largest first
     * message at once, max_peers x unknown_max_bytes). */
    int unknown_total_bytes;
    int refusal_log_s; /* at most one line a period about each kind of the listener's refusals (10) */
} vl_tunables_t;
extern vl_tunables_t vl_tunables;

ZEK_END_DECLS

#endif
