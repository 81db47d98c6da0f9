/* What the connector layer tells the road about an entry once it has
 * been received: it was moved to another queue; a session closed. The
 * road keeps what follows from each event (report records, the route
 * log) with the routing layer; the connector layer only says what
 * happened, through the one table the road installs. The report matching
 * one floor up hands its report entries to the road here too. The
 * queueing of an entry, the centre's answers and an entry's end and
 * charge are the road's own steps, which it takes directly.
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

typedef struct report_events_t {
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
