/* The concatenation memory: keeps the parts of one concatenated message
 * on the connector its first part took, for connectors with CMR.
 *
 * Conventions of this module:
 * - The memory is one ordered list under one lock, keyed by concatenation
 *   reference and destination address; its ages are on the monotonic
 *   clock.
 */
#ifndef ZEK_ROUTING_CMR_H
#define ZEK_ROUTING_CMR_H

#include <time.h>

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"
#include "store/storerecords.h"

ZEK_BEGIN_DECLS

/* For a later part of a concatenated message received on a connector
 * with CMR: the connector its first part took (NULL when it is gone),
 * with the remembered target applied; else NULL. */
connector_t* cmr_route(connectorchild_t* cc, QE* qe);
/* Remembers the connector and a copy of the target (may be NULL) chosen
 * for a part received on incoming (which must have CMR). */
void cmr_add_target(QE* qe, connector_t* incoming, connector_t* outgoing, routetarget_t* target);
void cmr_add(QE* qe, connector_t* incoming, connector_t* outgoing);
/* Drops entries older than CMREXPIRE seconds of the current
 * configuration (default 60; 0 or less: entries leave only after their
 * last part). */
void cmr_expire(void);
/* Frees every entry. */
void cmr_destroy(void);
/* The number of entries (for status and tests). */
int cmr_count(void);
/* The monotonic clock of the memory (tests move it); NULL restores it. */
void cmr_set_clock(time_t (*clock)(void));

ZEK_END_DECLS

#endif
