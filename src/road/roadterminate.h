/* The end of an entry on the send path: delivered, failed for good,
 * rejected, deleted or expired.
 *
 * Ending an entry writes its final connector-log line, its route-log
 * status and its report when one is due (road/roadreport.h), forgets the
 * entry's outstanding operations, has its user charged for the extra
 * PDUs (routing/credit.h) and frees it with its stored copy. The parts
 * merged into an entry end with it, and an entry built from parts ends
 * each part instead.
 *
 * Conventions of this module:
 * - An entry handed to any of these functions is consumed; it is ended
 *   exactly once.
 * - The retry (road/roadretry.h), the requeue (road/roadrequeue.h), the
 *   routing choice (road/roadroute.h) and the centre's answer
 *   (road/roadaftersend.h) end entries here; this module calls none of
 *   them.
 */
#ifndef ZEK_ROAD_ROADTERMINATE_H
#define ZEK_ROAD_ROADTERMINATE_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Ends an entry with its final status, the protocol's error code and a
 * text (may be NULL), first the parts merged into it; an entry built
 * from parts ends each part instead. Consumes qe. */
void connector_terminateqe2(connectorchild_t* cc, QE* qe, connector_event_t event, int flags, int status, int error,
                            const char* errtext);
void connector_terminateqe(connectorchild_t* cc, QE* qe, connector_event_t event, int flags, int status, int error);
/* Ends one entry: log line, report, message log, outstanding operations,
 * late answer, extra charge, free with its stored copy. Consumes qe. */
void connector_terminateqepart(connectorchild_t* cc, QE* qe, connector_event_t event, int flags, int status,
                               int error, const char* errtext);

ZEK_END_DECLS

#endif
