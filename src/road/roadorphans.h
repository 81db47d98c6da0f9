/* What becomes of the orphans (connector/orphans.h): they are routed
 * again after each applied configuration, expire like queued messages,
 * and the users who own them (or an administrator) clear them.
 *
 * Conventions of this module:
 * - An orphan is finished or routed on behalf of the stand-by instance
 *   of its receiving connector (its CONNECTOR option), else of the orphan
 *   queue's placeholder instance.
 * - Orphans are taken out of the queue under its lock and finished or
 *   routed after it is released.
 * - The framework reaches the expiry and the routing again through
 *   connector_road_hooks_t.queues (road/roadexpire.h installs it); the
 *   management server clears orphans directly.
 */
#ifndef ZEK_ROAD_ROADORPHANS_H
#define ZEK_ROAD_ROADORPHANS_H

#include <time.h>

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The expiry works on the first call and then on every this many. */
#define ORPHANS_EXPIRE_EVERY 11

/* The expiry pass of the main loop. */
void orphans_expire(void);
/* Routes every orphan whose hold-until second has passed again. */
void orphans_reroute(void);
/* Finishes the orphans the requesting instance's user may clear: all of
 * them for a user holding every permission 0xbffff, else those of its
 * USERNAME or XUSERNAME. 0. */
int orphans_clear(connectorchild_t* cc);
/* The instance on whose behalf an orphan is finished or routed. */
connectorchild_t* orphans_owner(const QE* qe);
/* The clock of the expiry; NULL restores time(). For tests. */
void orphans_set_clock(time_t (*clock)(void));

ZEK_END_DECLS

#endif
