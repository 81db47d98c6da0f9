/* The merge of received parts: on a connector with MERGE_IN every part of
 * a concatenated message that a driver receives is answered at once with
 * an id of its own (a UUID), written to the merge store and held until
 * its companions are there; the parts are then joined into one message
 * (texts in sequence order, one PART_ID per part, no concatenation left
 * in its header) that the connector's stand-by instance hands to the
 * road (connector_handle_received) like any received message, with its
 * report decision, flood control, validity, keyword parsing and web
 * addresses. Parts whose companions do not come within MERGE_EXPIRES
 * seconds go on one by one the same way. A message the road refuses
 * ends rejected, with a rejected report for each part that wanted one.
 *
 * The merge store: the LevelDB database "merge" in the spool's LevelDB
 * folder; key = the part's message id, value = the connector name, one
 * zero byte and the packed entry, as the queue store writes it. A record
 * lives until its part (alone or in its merged message) was queued, or
 * ended with its reports: a part that was answered is never lost across a
 * restart. Records that do not unpack are skipped and kept.
 *
 * Conventions of this module:
 * - A connector's waiting messages are guarded by its merge_in_lock,
 *   held only to file a part or take out the messages that are done,
 *   never while routing, queueing or writing the store.
 * - Memory is bounded by time: every waiting message is decided once its
 *   MERGE_EXPIRES passed, and the expiry pass looks only at the messages
 *   that are due.
 * - The worker runs on a registry thread, once a second, and waits on a
 *   list that its stop wakes; a part that completes a message delivers it
 *   on the thread that filed it.
 */
#ifndef ZEK_SMSC_MERGEIN_H
#define ZEK_SMSC_MERGEIN_H

#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The room of a part's message id. */
#define MERGE_IN_ID_SIZE 40

/* One held part. */
typedef struct merge_in_qe_and_id_t {
    QE* qe;                     /* NULL once handed on */
    char id[MERGE_IN_ID_SIZE];  /* the part's message id: the key of its record */
} merge_in_qe_and_id_t;

/* One message being collected on a connector. */
typedef struct merge_in_info_t {
    time_t expires; /* the second after which the collection gives up */
    int concatmax;  /* the total number of parts */
    vbuf_t key;     /* the merge key */
    pbuf_t* parts;  /* merge_in_qe_and_id_t*, index = sequence number - 1, NULL where missing */
} merge_in_info_t;

/* The state of loading the store. */
typedef struct merge_load_info_t {
    time_t now;
    pbuf_t* deathrow; /* merge_in_qe_and_id_t* of parts whose connector is gone */
} merge_load_info_t;

/* Offers a received entry: 1 when it is a part taken here (the entry then
 * belongs to this module and id, of at least 37 characters, holds the id
 * to answer with), 0 when the caller must handle the entry itself (no
 * part, a single part, a sequence number outside the total, no MERGE_IN,
 * no message id, or the merge is not running). */
int merge_in_add(connectorthread_t* ct, QE* qe, char* id);
/* Opens the store, files its parts again (messages completed by them are
 * delivered; parts of connectors no longer configured are deleted) and
 * starts the worker. At start-up, once the connectors exist. */
void merge_in_init(void);
/* Asks the worker to stop and waits for it; nothing when it is not
 * running. */
void merge_in_shutdown(void);
/* Closes the store and frees the worker's lock and list. */
void merge_in_cleanup(void);
/* Releases a decided entry: the records of its parts are deleted, and the
 * parts not handed on are freed. NULL is ignored. */
void merge_in_info_free(merge_in_info_t* info);
/* Frees what a connector holds for merging, keeping the stored records
 * for the next start (the connector's release). */
void merge_in_table_free(merge_in_table_t* table);

/* The steps, for the driver of the worker and for tests. */
/* Files a stored part (taken over) on cc's connector at now, then
 * delivers what that completed. */
void merge_add_part(connectorchild_t* cc, QE* qe, time_t now);
/* Decides the messages of one connector that are due at now (their
 * MERGE_EXPIRES passed) and delivers them. */
void merge_connector(connector_t* connector, time_t now);
/* The number of messages waiting on a connector. */
int merge_in_waiting(connector_t* connector);
/* The settings of this module that tests shorten. */
typedef struct merge_in_tunables_t {
    int pass_ms; /* the worker's pause between passes (1000) */
} merge_in_tunables_t;
extern merge_in_tunables_t merge_in_tunables;

ZEK_END_DECLS

#endif
