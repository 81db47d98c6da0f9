/* One zekd node among several of an installation: it listens on one TCP
 * address (routing/vllisten.h), keeps an NNG push socket dialled to every
 * other node it knows, introduces itself and the nodes it knows once a
 * second, learns further nodes from trusted peers (one configured peer
 * suffices to join a group), optionally protects its traffic with
 * per-direction AES keys offered under RSA, and carries the shared credit
 * counters (routing/vlcounter.h).
 *
 * Trust: a peer is trusted when configured (VELTRUM_PEER) or learned from
 * a trusted node. Only trusted senders move counters or make the node dial
 * other nodes; a node with a private key takes counters only inside the
 * encrypted part of a sender whose key exchange completed. Without keys
 * the traffic is plain and belongs on a private network.
 *
 * Proof: a node with a private key acts only on what a sender proves in
 * the same message, by a fresh key offer signed with its configured key
 * or by its traffic key. Anything else (a plain "me", a digest, a key
 * request or confirmation outside the encrypted part) changes no key
 * flag, makes no peer, dials nobody and lists nobody; key requests and
 * confirmations travel inside the encrypted part. Credit totals go only
 * to trusted peers, and from a keyed node only encrypted; so do a keyed
 * node's peer lists. Peer lists name only trusted peers, so a node that
 * merely named itself is passed on to nobody.
 * An offer that stays unconfirmed is made again after offer_retry_s, so
 * a lost one needs no word from the peer.
 *
 * Learned nodes that prove nothing within learned_expiry_s of being made
 * are forgotten; a node that does not answer is dialled again after a
 * pause that doubles from one round up to redial_max_s.
 *
 * The highest count taken from each peer is kept in a file beside the
 * node's private key (its name + ".counts"), written before the message
 * acts, so a restarted node takes no recorded message again.
 *
 * Proof and freshness: between two keyed nodes a peer's node id and state
 * change only through a key offer signed by its configured key (covering
 * its "me", its time and its count) or a message under its traffic key
 * (whose first inner field is its count). A receiver keeps, per peer, the
 * highest count it took and takes nothing at or below it, nor an offer
 * whose time is offer_skew_s from its own clock; so a recorded message
 * sent again changes nothing. An offer moves nothing (count, key, node
 * id, state, known mark) until it is also proven meant for this node: it
 * names this node as its recipient, or no one, and its key decrypts with
 * our private key; its count is taken only after all of these. A peer that sends no time or
 * count runs an older version and is refused with a line saying so.
 *
 * The listener (routing/vllisten.h) screens connections as the other
 * listeners do: one address holds at most max_pipes of them, and until a
 * connection has brought a message of a trusted node its messages are at
 * most unknown_max_bytes (checked when a message begins, a larger one
 * closes its connection), all such connections' unfinished messages hold
 * at most unknown_total_bytes together, and an address's messages beyond
 * unknown_rate a second are dropped.
 *
 * Threads: the worker (thread registry, one pass per tick) and the
 * listener's thread, which reads each message under state_lock.
 * state_lock guards the peers, their flags and states; the counter lock
 * is taken inside it, never the other way round. The counter callback
 * runs on the listener's thread with both held: it must only queue the
 * value.
 */
#ifndef ZEK_ROUTING_VELTRUM_H
#define ZEK_ROUTING_VELTRUM_H

#include <stdint.h>

#include "base/zekdefs.h"
#include "model/xlp.h"
#include "routing/vlcounter.h"
#include "routing/vlfield.h"
#include "routing/vltunables.h"

ZEK_BEGIN_DECLS

typedef enum vl_state_t {
    VL_STATE_RUNNING = 0,
    VL_STATE_EXIT = 1,
} vl_state_t;

typedef enum vl_peer_state_t {
    VL_PEER_STATE_PROSPECT = 0,
    VL_PEER_STATE_CONTACTED = 1,
    VL_PEER_STATE_GREET_BACK = 2,
    VL_PEER_STATE_ACTIVE = 3,
    VL_PEER_STATE_QUIVANT = 4,
    VL_PEER_STATE_RETHORN = 5,
    VL_PEER_STATE_TERMINATED = 6,
} vl_peer_state_t;

typedef struct veltrum_t veltrum_t;

/* Told of every counter value that a peer raised (receive thread). */
typedef void (*vl_counter_cb_t)(veltrum_t* node, const vl_counter_value_t* value);

/* The XLP status of a node. */
typedef struct xlp_genveltruminfo_t {
    int rc;
    time_t now;
    xlp_oh_t* oh;
} xlp_genveltruminfo_t;

/* Starts a node for the VELTRUM_ME text, listening on listen (NULL: the
 * same address): NULL for a NULL text, node id 0 or a failed step. */
veltrum_t* vl_init(const char* me, nodeid_t nodeid, const char* listen);
/* A node that neither listens nor runs its worker, and whose peer entries
 * dial nobody: it only reads the messages handed to vl_receive, for tests
 * and fuzzing. NULL as vl_init; vl_contact adds peers, vl_shutdown frees
 * it. */
veltrum_t* vl_init_detached(const char* me, nodeid_t nodeid);
/* Reads one message of len bytes as received from a peer (op byte, then
 * fields), on the path that a listening node's receive takes: peers,
 * keys, flags and counters change as they would. Takes state_lock; the
 * counter callback may run. 0 when the message was read (also when some
 * of its fields were refused), -1 for an empty message, an unknown op or
 * a stopping node. */
int vl_receive(veltrum_t* node, const unsigned char* msg, size_t len);
/* Adds a configured (trusted) peer: 0, or -1. */
int vl_contact(veltrum_t* node, const char* peer);
/* Stops and frees the node; *node becomes NULL. Leaves NNG itself up. */
void vl_shutdown(veltrum_t** node);
/* 1 + the peers in ACTIVE; 0 without a node. */
int vl_cluster_size(veltrum_t* node);
/* Merges a local counter value and sends it to every peer. */
void vl_set_counter(veltrum_t* node, const vl_counter_value_t* value);
void vl_set_counter_cb(veltrum_t* node, vl_counter_cb_t cb);
/* Adds the node's status options to info->oh. */
void vl_generate_xlp(veltrum_t* node, xlp_genveltruminfo_t* info);

/* For tests and the status: the state of the peer at url (-1: none), its
 * MODE text ("RSA/AES", "RSA/-", "-"), its node id. */
int vl_peer_state_of(veltrum_t* node, const char* url, char* mode, int modelen, nodeid_t* nodeid);
/* The number of peer entries. */
int vl_peer_count(veltrum_t* node);
/* The bytes the node's listener holds now for unfinished messages of
 * connections not yet known (0 without a listener). */
size_t vl_unknown_bytes(veltrum_t* node);
/* The totals the node holds for a counter of one node: 1 when known. */
int vl_get_counter(veltrum_t* node, const char* name, nodeid_t nodeid, double* p, double* n);
/* The log text of a peer state. */
const char* vl_peer_state_name(int state);

ZEK_END_DECLS

#endif
