/* The after-send half of the road: what follows when the connector layer
 * tells of an entry (connector/reportevents.h). Its report record is made
 * when it is queued and removed when the queue refuses it after all,
 * marked submitted when a PDU asking for a report goes out, given the
 * centre's key when the centre answers; the gateway makes the report of
 * an ended entry that wants one; a closed session's unmatched records go; a cancellation learns
 * the centre's key and addresses from the record. An entry of a route
 * connector's queue and a report entry go along the receive half. An
 * ended entry's user pays its real price (routing/credit.h).
 *
 * Conventions of this module:
 * - Every step is a plain call to the report module (routing/dlr.h),
 *   the credit module (routing/credit.h), the route log
 *   (routing/routelog.h), the keyword store (routing/kwstore.h) or the
 *   receive half (road/road.h).
 * - The route log gets its row when an entry is queued (and the event
 *   asks for one), and its status when the entry is refused, moved,
 *   answered with a failure or ended; the keyword store keeps a normal
 *   message accepted for or received on a connector that saves its ids
 *   (SAVE_SMSCIDS_IN, SAVE_SMSCIDS_OUT), with the centre's own id once
 *   the centre answers.
 */
#ifndef ZEK_ROAD_ROADREPORT_H
#define ZEK_ROAD_ROADREPORT_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Installs the report events in the connector layer; at set-up. */
void road_report_install(void);

ZEK_END_DECLS

#endif
