/* The route log: every routed message, its status, addresses,
 * connectors, times and charges. With ROUTELOGDB on it is written to the
 * tables routelog, messagebody and messageoption of the global database
 * profile; otherwise the local message status store (store/qeinfodb.h)
 * keeps the status, start time and user of each message, bounded by
 * ROUTELOGSIZE (0: routelog_add and routelog_update write nothing, while
 * report statuses and look-ups still work).
 *
 * Conventions of this module:
 * - A message's row is inserted once and then updated; each statement
 *   carries only the options changed since the last write, as the options'
 *   states tell (an option written is marked saved). The caller owns the
 *   entry during the call.
 * - Writes are handed to one writer thread, which runs each message's
 *   writes in the order they were handed in: the database statements (built on the caller's
 *   thread) on one pooled handle and in one transaction per batch, the
 *   local store's changes as one change per message, all of a batch in
 *   one write of the store; a turn that finds few writes waits a
 *   millisecond for more, so a batch seldom holds one message. Writes
 *   go to the writer in lanes by message
 *   id, each with its own lock, so one message's writes keep their order
 *   and no lock is shared by every message. The
 *   message path never waits for the database and holds no lock of this
 *   module across a write. At most ROUTELOG_MAX_PENDING writes wait;
 *   beyond that a database write is dropped and counted in a WARNING, a
 *   local one waits for room. routelog_find first waits for the writes
 *   handed in before it, so a look-up sees what was logged.
 * - Every literal, the message id included, goes through the profile's
 *   quoting (db/db.h).
 */
#ifndef ZEK_ROUTING_ROUTELOG_H
#define ZEK_ROUTING_ROUTELOG_H

#include "base/zekdefs.h"
#include "model/dynconf3.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

typedef struct dlrinfo_t dlrinfo_t;

/* The size a configuration gives the route log when it names none. */
#define ROUTELOG_DEFAULT_SIZE 100000
/* Database writes waiting for the writer at most. */
#define ROUTELOG_MAX_PENDING 20000

/* One logged message as read back. */
typedef struct routelogentry_t {
    char* id;
    xlp_oh_t* oh;
} routelogentry_t;

routelogentry_t* rle_create(void);
void routelogentry_free(routelogentry_t* entry);

/* Reads ROUTELOGSIZE and ROUTELOGDB; at start and on every reload. */
void routelog_refresh(dynconf3_t* conf);
/* routelog_refresh; without ROUTELOGDB opens the local store and returns
 * its result, else 0. */
int routelog_init(dynconf3_t* conf);
/* The start check of ROUTELOGDB: without a global profile or a usable
 * handle the database form is switched off (ERROR) and the local store
 * opened. 0. */
int routelog_load(void);
/* Writes what is waiting, stops the writer and closes the local store. */
void routelog_destroy(void);
/* Logs a message accepted for outconnector (NULL: an orphan) with
 * status; a message logged before is updated instead. */
void routelog_add(QE* qe, int status, const char* outconnector, int enable_messagebody, int enable_messageoption);
/* A new status and target of a logged message. */
void routelog_update(QE* qe, int status, const char* outconnector, int enable_messagebody,
                     int enable_messageoption);
/* The status of a delivery report for message id. */
void routelog_updatestatus(const char* id, dlrinfo_t* info);
/* The logged entry of a message, or NULL; freed with routelogentry_free. */
routelogentry_t* routelog_find(const char* id);
/* Waits until the database writes handed in so far are done. */
void routelog_flush(void);

ZEK_END_DECLS

#endif
