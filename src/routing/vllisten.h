/* The listener of a node: the receiving end of the node protocol's
 * transport (the scalability protocols' mapping onto TCP that the peers'
 * NNG push sockets speak: an 8-byte greeting each way, then messages of a
 * 64-bit big-endian length and the body), read by one thread of its own.
 *
 * It reads the connections itself, rather than through NNG's pull
 * socket, so that what a connection makes the node hold is decided while
 * its message is still arriving: the length that opens a message is
 * checked before any of its body is taken. Until a connection has
 * brought a message of a trusted node (the node's deliver says so):
 * - its messages are at most unknown_max_bytes (a longer one closes it),
 * - all such connections together hold at most unknown_total_bytes of
 *   unfinished messages, whatever the number of addresses (a message
 *   that does not fit closes its connection),
 * - its address's messages beyond unknown_rate a second are dropped.
 * One address holds at most max_pipes connections. A known connection
 * sends messages of up to 1 MiB. Each kind of refusal is logged at
 * WARNING at most once every refusal_log_s seconds, with their number.
 *
 * Threads: the listener's own (thread registry); deliver runs on it. The
 * bytes held are read by any thread.
 */
#ifndef ZEK_ROUTING_VLLISTEN_H
#define ZEK_ROUTING_VLLISTEN_H

#include <stddef.h>

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct vl_listener_t vl_listener_t;

/* A whole message of len bytes from a connection; true when it came from
 * a trusted node, so that the connection is no longer screened. */
typedef int (*vl_deliver_t)(void* arg, const unsigned char* msg, size_t len);

/* Listens on url ("tcp://host:port", an IPv6 host in brackets, "" or "*"
 * for every address) and starts the thread: NULL (logged) when the
 * address does not resolve, cannot be bound, or no thread starts. */
vl_listener_t* vl_listener_start(const char* url, vl_deliver_t deliver, void* arg);
/* Stops the thread, closes every connection and frees the listener;
 * deliver is not called after it returns. NULL is ignored. */
void vl_listener_stop(vl_listener_t* listener);
/* The bytes held now for unfinished messages of connections not yet
 * known (0 without a listener). */
size_t vl_listener_unknown_bytes(const vl_listener_t* listener);

ZEK_END_DECLS

#endif
