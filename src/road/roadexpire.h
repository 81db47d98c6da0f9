/* The expiry of queued entries: the main loop's pass over every
 * connector ends the entries whose validity period is over as EXPIRED,
 * with their reports; a connector's pass runs only once its earliest
 * expiry (expire_at) is reached. The framework reaches the pass through
 * connector_road_hooks_t.queues, which road_queues_install fills with it,
 * with the orphans' steps (road/roadorphans.h) and with the selection of
 * domain mode and its address check (road/roaddomain.h).
 *
 * Conventions of this module:
 * - Expiry uses the clock of connector/connectorrequeue.h
 *   (connector_requeue_time).
 * - Entries are ended only after every queue lock is released. The pass
 *   takes `flaglock`, `expire_at_lock`, `queuelock` with each list's
 *   lock, then `expire_at_lock` again, one after the other.
 */
#ifndef ZEK_ROAD_ROADEXPIRE_H
#define ZEK_ROAD_ROADEXPIRE_H

#include <time.h>

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The work record of one connector's expiry. */
typedef struct expire_info_t {
    time_t now;
    time_t next;       /* the earliest expiry still ahead */
    pbuf_t* result;    /* the expired entries, taken out */
    connector_t* connector;
} expire_info_t;

/* The expiry pass of the main loop over every connector not removed. */
void connector_checkexpire(void);
/* One connector's part of the pass at now: 0 when its expire_at was not
 * reached, else the number of entries expired. */
int connector_checkexpire_one(connector_t* connector, time_t now);
/* Ends an expired entry taken out of the connector's queues, on behalf
 * of its stand-by instance: EXPIRED, out of the store, its report sent.
 * Consumes qe. */
void connector_doexpire(connector_t* connector, QE* qe);
/* Installs the road's record of waiting entries in
 * connector_road_hooks_t.queues: this pass, the orphans' expiry and
 * their routing again, the selection of domain mode and its address
 * check. */
void road_queues_install(void);

ZEK_END_DECLS

#endif
