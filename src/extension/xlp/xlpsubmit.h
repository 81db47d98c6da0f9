/* Submission of XLP option sets: job_to_queue turns one submitted set (a
 * SENDMESSAGE request, a frame of a batch) into a queue entry of the
 * receiving instance and hands it to the road (road/road.h) through the
 * one receive front half (road/roadaccept.h); a delivery report
 * (MSGTYPE 5) is instead matched against the records of sent messages
 * (inject_dlr) where the connector has ALLOW_INJECT_DLR.
 *
 * Conventions of this module:
 * - Results are XLP return codes: 0 accepted; 8 destination and 9 source
 *   refused, 10 access denied (also a plug-in's negative answer), 11
 *   invalid message (bad hexadecimal, an MMS this build cannot take, an
 *   empty text on a REJECT_EMPTY connector), 15 bad user data header,
 *   16 no credit, 17 queues full, 20 no route; any other code is a
 *   plug-in's or the routing's.
 * - The option set stays the caller's and is only read; what reaches the
 *   entry is copied.
 * - Keys a client may not set are dropped, not refused: system keywords,
 *   ROUTE and ROUTEDLR without ALLOWROUTE, XUSERNAME without ALLOWROUTE or
 *   permission 0x400, QPRIORITY without permission 0x800, MESSAGEIDIN on
 *   anything but a query (MSGTYPE 13), keys without a keyword unless
 *   ALLOW_CUSTOM_OPTIONS_IN.
 */
#ifndef ZEK_EXTENSION_XLP_XLPSUBMIT_H
#define ZEK_EXTENSION_XLP_XLPSUBMIT_H

#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* The permission bits a submission asks for. */
#define XLP_PERM_XUSERNAME 0x400
#define XLP_PERM_QPRIORITY 0x800

/* The settings of this module that tests shorten. */
typedef struct xlpsubmit_tunables_t {
    int inject_retry_ms; /* the pause before a report that matched no record is tried again (1000) */
} xlpsubmit_tunables_t;
extern xlpsubmit_tunables_t xlpsubmit_tunables;

/* Submits oh on cc: the result above. id (may be NULL) is cleared and,
 * for an accepted message, receives the new entry's id. hexmessage 1:
 * MESSAGE arrives as hexadecimal text (as XLP carries it). A report
 * always gives 0, matched or not. */
int job_to_queue(connectorchild_t* cc, const xlp_oh_t* oh, qeid_t* id, int hexmessage);
/* The report that qe describes (ORIGID the message centre's id,
 * MESSAGESTATE a status number or name, MESSAGE_ERROR, NETWORK_ERROR,
 * SOURCEADDR, DESTADDR) and bufferedstatus (-1: none) matched and
 * forwarded: non-zero when a record took it or it went to DLR_FAILOVER.
 * id (may be NULL) receives the report entry's id. qe stays the
 * caller's. */
int inject_dlr(connectorchild_t* cc, QE* qe, int bufferedstatus, qeid_t* id);
/* Replaces the pause between the two tries of a report (NULL: xpause).
 * For tests. */
void xlpsubmit_set_pause(void (*pause)(unsigned int ms));

ZEK_END_DECLS

#endif
