/* The keyword store: the messages accepted on connectors that keep one,
 * by the addresses the client sent and the message ids of both ends, so
 * that a client's later query, cancellation or modification finds its
 * message, still queued or already passed to a message centre
 * (store/kwstoredb.h holds the records).
 *
 * The key is the received source, "-" and the received destination, or
 * the destination alone when the client side speaks CIMD2 (whose
 * operations name no source). Entries leave the store when their report
 * record ends (kwstore_remove) or with their store file.
 *
 * Conventions of this module:
 * - An entry is appended at acceptance with the client's id and completed
 *   with the centre's id at the send response. A message whose storing
 *   failed carries QE_FLAG_KWSTORED and is never tried again.
 * - A query deletes a queued message only for its own user (USERNAME),
 *   or for a session whose user has ADMIN permission; otherwise the
 *   message counts as not found.
 * - Lists are pbuf_t that free their elements; the caller frees them.
 */
#ifndef ZEK_ROUTING_KWSTORE_H
#define ZEK_ROUTING_KWSTORE_H

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"
#include "model/queuetype.h"
#include "store/storerecords.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;
typedef struct connectorchild_t connectorchild_t;

/* Opens the keyword store through its back end, once it is chosen: 0, or
 * -1 when it cannot be opened. */
int kwstore_init(void);
/* Closes the keyword store. */
void kwstore_shutdown(void);
/* Reads KWSTORE_EXPIRES and KWSTORE_MAXENTRIES and the back end's own
 * settings; at start and on every reload. */
void kwstore_refresh(dynconf3_t* conf);
/* 1 when the key holds the source. Without a centre id the instance's
 * connector decides, with one the message's incoming connector. */
int kwstore_use_source(connectorchild_t* cc, const QE* qe, int with_centre_id);
/* Stores the message accepted on cc (kw_out NULL) or completes its entry
 * with the centre's id and the addresses as sent. 0 or -1; a failing back
 * end marks the message. */
int kwstore_add(connectorchild_t* cc, QE* qe, const char* source_out, const char* dest_out, const char* kw_out);
/* Copies of the entries under the pair, only those with client id kw
 * when given; NULL when the key cannot be built or nothing is stored. */
pbuf_t* kwstore_get(connectorchild_t* cc, const char* source, const char* dest, const char* kw);
/* The client ids of the pair's messages still queued (deleted from their
 * queues with del, for the session's user); the forwarded ones go to
 * *forwarded as dlr_messageinfo_t when forwarded is not NULL. NULL when
 * none is queued. */
pbuf_t* kwstore_query(connectorchild_t* cc, const char* source, const char* dest, const char* kw,
                      pbuf_t** forwarded, int del);
/* Removes the pair's entries with client id kw; nothing when an address
 * that the key needs or the id is missing. */
void kwstore_remove(connector_t* connector, const char* sourceaddr, const char* destaddr, const char* keyword);

ZEK_END_DECLS

#endif
