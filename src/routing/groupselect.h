/* The choice of a member of a connector group for one message: a
 * weighted round robin over the members (LB) or the first member that can
 * take the message (FAILOVER). The groups themselves are built and kept
 * in routing/connectorgroup.h.
 *
 * Conventions of this module:
 * - Each group's lock serialises every choice from it with its rebuild.
 *   The pause at a member's soft queue limit is taken after the lock is
 *   released, so one member at its soft limit never holds up the other
 *   senders choosing from the group.
 * - A member removed from the configuration is passed over.
 */
#ifndef ZEK_ROUTING_GROUPSELECT_H
#define ZEK_ROUTING_GROUPSELECT_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"
#include "routing/connectorgroup.h"

ZEK_BEGIN_DECLS

/* Chooses a member for qe (may be NULL) under the group's lock: its
 * preferred-route list and GROUP option are reset, a failover choice
 * records the members passed over as preferred routes, and GROUP names
 * the group. NULL when no member is usable; *err (may be NULL) is 17 when
 * a member was passed over for a full queue, else 0 with a target. */
connector_t* connectorgroup_get_next_target(connectorgroup_t* group, QE* qe, int* err);
/* The same with the group's lock held by the caller; the soft-limit pause
 * is left to the caller (*soft_pause becomes 1 when the chosen member is
 * at its soft queue limit). Does not release the lock. */
connector_t* connectorgroup_get_next_target_locked(connectorgroup_t* group, QE* qe, int* err, int* soft_pause);

ZEK_END_DECLS

#endif
