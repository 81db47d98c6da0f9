/* The after-send half of the road: what follows when the connector layer
 * tells of an entry (connector/roadhooks.h), or the road's own
 * queueing, sending and ending steps call here directly. Its report
 * record is made when it is queued and removed when the queue refuses it
 * after all, marked submitted when a PDU asking for a report goes out,
 * given the centre's key when the centre answers; the gateway makes the
 * report of an ended entry that wants one; a closed session's unmatched
 * records go; a cancellation learns the centre's key and addresses from
 * the record. An entry of a route
 * connector's queue and a report entry go along the receive half.
 *
 * Conventions of this module:
 * - Every step is a plain call to the report module (routing/dlr.h), the
 *   route log (routing/routelog.h), the keyword store (routing/kwstore.h)
 *   or the receive half (road/road.h).
 * - The route log gets its row when an entry is queued (and the
 *   queueing asks for one), and its status when the entry is refused, moved,
 *   answered with a failure or ended; the keyword store keeps a normal
 *   message accepted for or received on a connector that saves its ids
 *   (SAVE_SMSCIDS_IN, SAVE_SMSCIDS_OUT), with the centre's own id once
 *   the centre answers.
 */
#ifndef ZEK_ROAD_ROADREPORT_H
#define ZEK_ROAD_ROADREPORT_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* What road_entry_queued made (its result) and was asked to make
 * (flags). */
#define ROAD_REPORT_ROUTELOG 0x1 /* a route-log row */
#define ROAD_REPORT_RECORD 0x2   /* a report record */

/* An entry received on cc was accepted into target's queue (NULL: the
 * orphan queue) with status QUEUED or ORPHANED (road/roadqueue.h). flags
 * ROAD_REPORT_ROUTELOG asks for its route-log row; dlrvalue above 0 is
 * the report value its record is made with (an entry without
 * destination gets none). The keyword-store note, when the connectors
 * keep one, follows. Returns what was made, for road_entry_unqueued. */
int road_entry_queued(connectorchild_t* cc, connector_t* target, QE* qe, int status, int flags, int dlrvalue);
/* The target's queue refused the entry after road_entry_queued: what it
 * made goes (the record) or says FAILED (the route-log row). */
void road_entry_unqueued(connector_t* target, QE* qe, int made);
/* A queued entry moved to target's queue (NULL: the orphans) with
 * status, after a failure or a restart: its route-log row. */
void road_entry_requeued(connector_t* target, QE* qe, int status);
/* A PDU of the entry goes out on cc asking for a report, with the
 * addresses as sent: its record is marked submitted (or a record the
 * gateway fills itself is made). asked 0: the centre is asked for no
 * report, so the record's send stamp is written at once. */
void road_entry_submitted(connectorchild_t* cc, QE* qe, const vbuf_t* sourceaddr, const vbuf_t* destaddr, int asked);
/* The centre answered pdu of the entry (the entry is locked) with status
 * (0 accepted) and its key for the message (NULL: none). For a PDU that
 * asked for a report, its record takes the key, or its send stamp when
 * no key came; a refusal is FAILED in the route log. pdu NULL: every PDU
 * was answered and the entry is sent, key its message key (a record of a
 * connector with NODLR takes it then). */
void road_entry_answered(connectorchild_t* cc, QE* qe, const qepdu_t* pdu, int status, const char* key);
/* The entry ends on cc's connector with status (XLP_STATUS_*), the
 * centre's error and its text (may be NULL): its route-log row, and with
 * report 1 the report the gateway makes for it. The caller frees the
 * entry after the call. */
void road_entry_ended(connectorchild_t* cc, QE* qe, int status, int error, const char* errtext, int report);

/* Installs the members of the framework's road table this module serves
 * (the receive half's events are road_install's); at set-up. */
void road_report_install(void);

ZEK_END_DECLS

#endif
