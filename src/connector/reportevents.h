/* What the connector layer tells the road about an entry once it has
 * been received: it was queued, refused by the queue after all, moved to
 * another queue; a session closed. The road keeps what follows from each
 * event (report records, the route log, the keyword store) with the
 * routing layer; the connector layer only says what happened, through
 * the one table the road installs. The report matching one floor up
 * hands its report entries to the road here too. The centre's answers
 * and an entry's end and charge are the road's own steps, which it takes
 * directly.
 *
 * Conventions of this module:
 * - report_events_install copies the non-empty slots (base/hooks.h); the
 *   road installs at set-up, before other threads run.
 * - An empty slot means nothing is kept for that event: no record is
 *   made, no row written.
 * - Slots run on the thread of the event, under no lock of the framework.
 */
#ifndef ZEK_CONNECTOR_REPORTEVENTS_H
#define ZEK_CONNECTOR_REPORTEVENTS_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* What entry_queued made (its result) and was asked to make (flags). */
#define REPORT_EVENT_ROUTELOG 0x1 /* a route-log row */
#define REPORT_EVENT_RECORD 0x2   /* a report record */


typedef struct report_events_t {
    /* An entry received on cc was accepted into target's queue (NULL:
     * the orphan queue) with status QUEUED or ORPHANED. flags
     * REPORT_EVENT_ROUTELOG asks for its route-log row; dlrvalue above 0
     * is the report value its record is made with. The keyword store
     * note, when the connectors keep one, follows. Returns what was made
     * (REPORT_EVENT_*), for entry_unqueued. Empty: nothing made. */
    int (*entry_queued)(connectorchild_t* cc, connector_t* target, QE* qe, int status, int flags, int dlrvalue);
    /* The target's queue refused the entry after entry_queued: what it
     * made goes (the record) or says FAILED (the route-log row). */
    void (*entry_unqueued)(connector_t* target, QE* qe, int made);
    /* A queued entry moved to target's queue (NULL: the orphans) with
     * status, after a failure or a restart: its route-log row. */
    void (*entry_requeued)(connector_t* target, QE* qe, int status);
    /* An entry goes along the road's receive half on cc: an entry of a
     * route connector's queue again, or a report entry the report
     * matching made; consumed. 0 or the refusal; id (may be NULL)
     * receives the queued entry's id. Empty: a route connector's entry
     * is routed through the queues' doroute, else orphaned; a report
     * entry is dropped with an ERROR. */
    int (*entry_received)(connectorchild_t* cc, QE* qe, qeid_t* id);
    /* A report entry nobody can send again (made by the gateway, at
     * expiry, for a report answered already): as entry_received, but a
     * full target queue takes it all the same. Empty: entry_received. */
    int (*report_owed)(connectorchild_t* cc, QE* qe, qeid_t* id);
    /* A session of cc closed: its records still waiting for their first
     * report go. */
    void (*session_closed)(connectorchild_t* cc);
} report_events_t;

/* Every non-empty slot replaces the installed one; NULL empties every
 * slot. At set-up. */
void report_events_install(const report_events_t* events);
/* The installed table (never NULL). */
const report_events_t* report_events(void);

ZEK_END_DECLS

#endif
