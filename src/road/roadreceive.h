/* The road's checks of a received message before it is routed: a driver
 * builds a queue entry (connector_createqe, connector/connectorentry.h,
 * then its options), or a protocol-neutral message_t becomes one on the
 * road (road/road.h). The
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
#ifndef ZEK_ROAD_ROADRECEIVE_H
#define ZEK_ROAD_ROADRECEIVE_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorentry.h"
#include "model/message.h"
#include "model/queuetype.h"
#include "model/udh.h"

ZEK_BEGIN_DECLS


/* The delay of a receiver while the soft total limit is exceeded. */
#define RECEIVE_SOFT_LIMIT_DELAY_MS 100

/* Keyword parsing reads at most this many characters of a keyword. */
#define RECEIVE_KEYWORD_MAX 140

/* qe_unpack results. */
#define UNPACK_OK 0
#define UNPACK_REFUSED 2
/* The status of qe_unpack without entry or message. */
#define UNPACK_NO_ENTRY 5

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
