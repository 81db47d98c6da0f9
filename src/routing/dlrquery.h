/* Cancelling and modifying messages through their delivery-report
 * records: who may reach a record, the search of a cancel or modify, the
 * change of a message's request value, and the cancels forwarded to the
 * message centres that hold the messages.
 */
#ifndef ZEK_ROUTING_DLRQUERY_H
#define ZEK_ROUTING_DLRQUERY_H

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"
#include "routing/dlrtype.h"

ZEK_BEGIN_DECLS

/* 1 when the session on cc may reach a message of user (NULL or empty:
 * none) received on connector (NULL: not known): its own user's, every
 * user's for an ADMIN user, and for a session without user the messages
 * without user of its own connector. */
int dlr_owner_may_reach(connectorchild_t* cc, const char* user, const char* connector);
/* The key a record is known by when it matches the query's criteria
 * (keywordin, else keyword, else id; for an outgoing search keyword
 * first), else NULL. Ownership is not looked at here. Under the locks of
 * both indexes. */
const char* dlr_matching_keyword(const dlr_query_t* query, const dlr_t* dlr, int outgoing);
/* Applies a new request value to the records the asker on cc may change
 * that match source, dest and keyword: 0 removes them (a claimed one at
 * its last release), bit 4 makes them fake, any other value makes them
 * report again. */
void dlr_modify(connectorchild_t* cc, const char* source, const char* dest, const char* keyword, int value);
/* The queued message qe now wants request value want: its record and DLR
 * option follow (made, made fake or real, or removed). Returns 0. */
int dlr_modify_status(connectorchild_t* cc, QE* qe, int want);
/* Sets (fake non-zero) or clears the fake flag of the message's record. */
void dlr_setfakeforqe(connectorchild_t* cc, QE* qe, int fake);
/* Removes the message's record. */
void dlr_removeforqe(connectorchild_t* cc, QE* qe);
/* The messages a cancel on cc names: the list (never NULL) of those the
 * gateway still holds, each ending as DELETED when freed, and in
 * *forwarded those passed to a message centre, to be handed to
 * dlr_forward_cancel. The caller frees both lists. */
pbuf_t* dlr_delete_qe(connectorchild_t* cc, const char* source, const char* dest, const char* keyword,
                      pbuf_t** forwarded);
/* Hands a cancel (DELETE entry under the message centre's id) for every
 * element of forwarded to the road as received on cc; the source goes
 * with ton and npi unless both are -1. The list stays the caller's. */
void dlr_forward_cancel(connectorchild_t* cc, pbuf_t* forwarded, int ton, int npi);
/* Sends a cancel for every message of the user logged in on ct that a
 * message centre holds (records with its id); the records stay. */
void dlr_delete_for_user(connectorthread_t* ct);

ZEK_END_DECLS

#endif
