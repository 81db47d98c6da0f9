/* The connector half of receiving: what a protocol driver builds a
 * received message into before it hands it to the road (road/road.h). A
 * driver builds a queue entry (connector_createqe, then its options), or
 * a protocol-neutral message_t becomes one on the road. The
 * keyword parsing (PARSEMESSAGE) and the detection of web addresses
 * (AUTOWAPPUSH_IN) that the road applies are here. In the other direction
 * qe_unpack fills a message_t from a queued entry for drivers that encode
 * from it. The check of the total size of all queues (MAXTOTALQUEUESIZE,
 * and MAXTOTALQUEUESIZE_SOFT, which slows receivers by 100 ms a message)
 * is here too.
 *
 * Conventions of this module:
 * - Refusals are the codes of the road (road/road.h).
 * - The total of all queues is counted again at most once a second, by
 *   the one thread that sees the new second; the others read the cached
 *   value without a lock. NOEXPIRE and the two limits are cached the same
 *   way, so receivers take no lock of the configuration.
 */
#ifndef ZEK_CONNECTOR_CONNECTORRECEIVE_H
#define ZEK_CONNECTOR_CONNECTORRECEIVE_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/message.h"
#include "model/queuetype.h"
#include "model/udh.h"

ZEK_BEGIN_DECLS

/* Why a received message is refused: the codes the road and the building
 * of entries give and the drivers map to their protocols' errors. */
typedef enum receive_refusal_t {
    RECEIVE_REFUSED_DESTADDR = 8,   /* destination refused, or flood control of it */
    RECEIVE_REFUSED_SOURCEADDR = 9, /* source refused */
    RECEIVE_REFUSED_CLOSING = 10,   /* the proxied session is closing */
    RECEIVE_REFUSED_EMPTY = 11,     /* empty message (REJECT_EMPTY), unreadable mail, proxy partner gone */
    RECEIVE_REFUSED_UDH = 15,       /* bad user data header */
    RECEIVE_REFUSED_FULL = 17,      /* queues full, or no room for a delivery report */
    RECEIVE_REFUSED_EXPIRED = 19,   /* validity period over */
    RECEIVE_REFUSED_NOROUTE = 20,   /* no route, or a routing loop */
} receive_refusal_t;

/* The delay of a receiver while the soft total limit is exceeded. */
#define RECEIVE_SOFT_LIMIT_DELAY_MS 100

/* Keyword parsing reads at most this many characters of a keyword. */
#define RECEIVE_KEYWORD_MAX 140

/* qe_unpack results. */
#define UNPACK_OK 0
#define UNPACK_REFUSED 2
/* The status of qe_unpack without entry or message. */
#define UNPACK_NO_ENTRY 5

/* A new entry for a message arriving on cc (NULL allowed), stamped with
 * the current time: with an instance it carries the peer's address, the
 * session's user, the connector's VP, name, queue priority and ORIGIN, a
 * new header and its id. Never NULL. */
QE* connector_createqe(connectorchild_t* cc);
/* An empty header for a received message. */
udh_t* connector_createudh(connector_t* connector);
/* Keyword parsing of PARSEMESSAGE; rewrites the entry. */
void connector_parse_message(connectorchild_t* cc, QE* qe);
/* AUTOWAPPUSH_IN: a text carrying a web address becomes a WAP push. 0, or
 * 11 when the body of a mail cannot be read. */
int connector_autowap(connectorchild_t* cc, QE* qe);
/* Fills message from a queued entry for sending on ct: UNPACK_OK, or
 * UNPACK_REFUSED with *status (may be NULL) holding the reason (5 no
 * entry, 11 empty on REJECT_EMPTY, a split or address code). */
int qe_unpack(connectorthread_t* ct, QE* qe, message_t* message, int* status);
/* The total of all queues past which messages are refused when
 * MAXTOTALQUEUESIZE is not set. Every waiting entry is held in memory
 * (about 4 KiB with its report record), so without a bound a message
 * centre that stops reading grows the server until the system kills it,
 * and a restart that loads the backlog meets the same end; at the bound
 * clients get the queue-full answer and send again later, and nothing
 * accepted is dropped. 200,000 entries hold under a GiB. MAXTOTALQUEUESIZE
 * set to 0 or less lifts it. */
#define CONNECTOR_TOTAL_QUEUE_DEFAULT 200000
/* 1 when the total of all queues exceeds MAXTOTALQUEUESIZE (unset:
 * CONNECTOR_TOTAL_QUEUE_DEFAULT) and the connector is limited by it; a
 * total above MAXTOTALQUEUESIZE_SOFT delays the caller by
 * RECEIVE_SOFT_LIMIT_DELAY_MS and gives 0. ct (may be NULL) supplies the
 * flags and the second. */
int connectors_totalqueuesizeexceeded(connector_t* connector, connectorthread_t* ct);
/* Replaces CONNECTOR_TOTAL_QUEUE_DEFAULT. For tests. */
void connector_set_total_queue_default(long limit);
/* 1 when NOEXPIRE is set: a received validity period that is over does
 * not refuse the message. */
int connectors_noexpire(void);
/* Replaces the delay of the soft limit (NULL: xpause). For tests. */
void connector_receive_set_pause(void (*pause)(unsigned int ms));
/* NOEXPIRE and the total limits are read from the configuration again
 * by the next receiver instead of within the second. For tests. */
void connector_receive_settings_changed(void);

ZEK_END_DECLS

#endif
