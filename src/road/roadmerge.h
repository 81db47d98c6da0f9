/* Joining of queued message parts: a connector with MERGE holds the parts
 * of a concatenated message that its instances take from the queue until
 * every part is there, then sends one joined entry whose body is the
 * parts' bodies in sequence order. Parts of an incomplete message are
 * released one per selection once MERGE_EXPIRES seconds passed without a
 * new part, and are then sent on their own.
 *
 * The merge key of a part is SOURCEADDR "/" DESTADDR "/" reference "/"
 * total (a missing address contributes nothing; a 16-bit reference is
 * written "16:" and its number, so it never meets an 8-bit one of the
 * same number); the joining of received parts builds the same key with
 * connector_build_mergekey.
 *
 * Conventions of this module:
 * - The joining table (connector `parts`, merge key to qe_mergeinfo_t) is
 *   guarded by the connector's `mergelock`, which is never held together
 *   with a queue lock.
 * - A held part carries the QE mark QE_FLAG_MERGING and is out of the
 *   queue lists; it stays in the message store.
 * - A record is removed as soon as its last slot empties (completion,
 *   release, departure of a part), so incomplete messages cannot grow the
 *   table; a later part makes a new record.
 * - Text is converted to UCS-2 in runs of consecutive parts of one
 *   character code, so a character split between parts is joined whole;
 *   a part in 8-bit data or an unknown code keeps the bodies raw.
 */
#ifndef ZEK_ROAD_ROADMERGE_H
#define ZEK_ROAD_ROADMERGE_H

#include <time.h>

#include "base/pbuf.h"
#include "base/profiling.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* MERGE_EXPIRES when unset, seconds. */
#define MERGE_EXPIRES_DEFAULT 10

/* One message whose parts are being held. */
typedef struct qe_mergeinfo_t {
    time_t expires;    /* the second from which the held parts are released */
    int nparts;        /* the concatenation total */
    profiling_t profdata; /* queue time of the first part seen */
    QE** parts;        /* nparts slots, index = sequence number - 1 */
} qe_mergeinfo_t;

/* The work record of a release walk. */
typedef struct qe_merge_expired_t {
    time_t now;
    connectorchild_t* cc;
    QE* qe; /* the released part */
} qe_merge_expired_t;

/* 1 when the entry is a valid part (header with total of 2 or more and a
 * sequence number from 1 to the total) and the connector has MERGE. */
int connector_shouldmerge(connectorchild_t* cc, QE* qe);
/* Writes the entry's merge key into key (emptied first). */
void connector_build_mergekey(connectorchild_t* cc, QE* qe, vbuf_t* key);
/* Passes an entry taken for sending: the entry itself when it is no part
 * to join, NULL when it is held, an earlier held copy of the same part
 * (sent as it is), or a new joined entry once every part is there. */
QE* connector_merge(connectorchild_t* cc, QE* qe, time_t now);
/* Removes the entry from its record when it is held there. */
void connector_unmerge(connectorchild_t* cc, QE* qe);
/* One part of a record whose MERGE_EXPIRES passed, taken out and
 * unmarked, or NULL. */
QE* connector_merge_expired(connectorchild_t* cc, time_t now);
/* Empties the connector's joining table: every held part, unmarked, is
 * appended to out (in record order, parts in sequence order). */
void connector_merge_takeheld(connector_t* connector, pbuf_t* out);
/* A record for nparts parts expiring at now + MERGE_EXPIRES. */
qe_mergeinfo_t* qe_mergeinfo_create(int nparts, time_t now);
/* Frees the record, not the parts; NULL is ignored. */
void qe_mergeinfo_free(qe_mergeinfo_t* info);
/* Option-walk callback: copies one option into the target entry (arg)
 * except ID, MESSAGE and the concatenation keys. */
void connector_copyfrompart(xlp_option_t* option, void* target);

ZEK_END_DECLS

#endif
