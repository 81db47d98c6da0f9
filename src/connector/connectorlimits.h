/* The validity period a connector sends a message with (the validity a
 * received message keeps is the road's, road/roadaccept.h). The queue-size
 * limits of a routing target are routing's (routing/queuelimit.h) and the
 * road's (road/roadqueuelimit.h).
 *
 * Conventions of this module:
 * - A validity period is in seconds; INT_MIN means none.
 * - The connector's settings are read while the configuration cannot
 *   change.
 */
#ifndef ZEK_CONNECTOR_CONNECTORLIMITS_H
#define ZEK_CONNECTOR_CONNECTORLIMITS_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* connector_t.force_vp: FORCE_VP given with an empty value. */
#define CONNECTOR_FORCE_VP_CLEAR (-2)

/* The VP to send the entry with: its own, lowered to MAX_VP when that is
 * 0 or more; INT_MIN for none. */
int connector_get_vp(connector_t* connector, QE* qe);

ZEK_END_DECLS

#endif
