/* Route selection: which row of a routing table takes a message, which
 * connector of the row's target gets it (the target's settings applied to
 * the message, routing/routetarget.h, and the choice remembered for the
 * later parts of a concatenated message, routing/cmr.h). Then the way of
 * an entry to a target already chosen: the target's REDIRECT or redirect
 * table, then the road's queueing, which the framework's
 * connector_addqe_chosen reaches through connector_road_hooks_t.addqe.
 *
 * Conventions of this module:
 * - A scan holds the table's read lock (routelist_rdlock) and stops at the
 *   first row taken; the connector choice runs under the target's lock and
 *   never pauses under it (the soft queue limit pauses after release).
 * - The message values read are its options SOURCEADDR, DESTADDR,
 *   CONNECTOR (the incoming connector), KEYWORD and DESTNETWORK.
 * - Error code 17: every candidate connector's queue is full.
 * - An entry handed to connector_routeto is consumed whatever the result.
 */
#ifndef ZEK_ROUTING_ROUTESELECT_H
#define ZEK_ROUTING_ROUTESELECT_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"
#include "routing/routelisttype.h"

ZEK_BEGIN_DECLS

/* The slot in which a row took a message. */
typedef enum routeslot_t {
    ROUTESLOT_NONE = 0,
    ROUTESLOT_PREFIX = 1,    /* a condition or address pattern */
    ROUTESLOT_KEYWORD = 2,
    ROUTESLOT_WEAK = 3,      /* a weak keyword */
    ROUTESLOT_STAR = 4,      /* keyword "*" */
    ROUTESLOT_CONNECTOR = 5, /* the incoming connector */
    ROUTESLOT_SESSION = 6,   /* not a row: the pair's keyword session */
} routeslot_t;

/* The connector a table chooses for qe (received on cc, may be NULL), or
 * NULL; *error (when given) becomes 17 when every candidate was full. The
 * chosen target is applied to the message and remembered for later parts
 * of a concatenated message. */
connector_t* routelist_route(connectorchild_t* cc, routelist_t* list, QE* qe, int* error);
/* routelist_route evaluating only the rows the table's index gives
 * (use_index 1, the normal way), or every row (0, to compare). */
connector_t* routelist_route2(connectorchild_t* cc, routelist_t* list, QE* qe, int* error, int use_index);
/* 1 when the row's keyword (which it must have) admits the message's
 * keyword and destination. */
int routelist_keywordok(const routelistentry_t* row, const char* keyword, const char* destaddr);
/* The connector of a target for qe (see the module comment), or NULL;
 * *error 17 when every candidate was full. */
connector_t* rle_getnext(routetarget_t* target, QE* qe, int* error);

/* The connector a message for target really goes to: its REDIRECT, else
 * its redirect routing table's choice, else target; NULL for NULL. */
connector_t* connector_follow_redirect(connectorchild_t* cc, connector_t* target, QE* qe);
/* Queues the entry on target after its redirect (connector_addqe_chosen);
 * NULL target: the orphan queue, or 20 when orphans are refused. 0 for a
 * NULL entry. */
int connector_routeto(connectorchild_t* cc, QE* qe, int flags, connector_t* target, qeid_t* id);

ZEK_END_DECLS

#endif
