/* The orphan queue: messages for which routing found no target, whose
 * connector disappeared, or that cannot be moved anywhere, kept in one
 * global list in arrival order instead of being lost. Orphans are routed
 * again after each applied configuration, expire like queued messages and
 * are saved at shutdown. An accepted message is never dropped for room:
 * once ORPHANSSIZE orphans wait, a new message without a target is
 * refused instead (orphans_full), and every orphan counts in the total
 * that MAXTOTALQUEUESIZE bounds.
 *
 * Conventions of this module:
 * - The queue's own lock guards every operation; orphans_foreach can leave
 *   it held for the caller, who releases it with orphans_unlock.
 * - An orphan is finished on behalf of the stand-by instance of its
 *   receiving connector (its CONNECTOR option), else of a placeholder
 *   instance "orphans,-1" of an empty connector "none".
 * - Orphans are saved in the message store without a connector name.
 */
#ifndef ZEK_CONNECTOR_ORPHANS_H
#define ZEK_CONNECTOR_ORPHANS_H

#include <time.h>

#include "base/listtype.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/dynconf3.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The default of ORPHANSSIZE. */
#define ORPHANS_DEFAULT_SIZE 10000
/* The expiry works on the first call and then on every this many. */
#define ORPHANS_EXPIRE_EVERY 11

/* Creates the queue (maximum ORPHANS_DEFAULT_SIZE) and the placeholder. */
void orphans_init(void);
/* Sets the maximum from ORPHANSSIZE of conf (NULL: the current one). */
void orphans_refresh(dynconf3_t* conf);
/* 1 when ORPHANSSIZE is -1: routing refuses entries without target. */
int orphans_refuse(void);
/* 1 when ORPHANSSIZE orphans (or more) wait: a new message without
 * target is refused rather than orphaned. */
int orphans_full(void);
/* Appends the entry (saved first with save set), whatever the size of
 * the queue: an entry that comes here was accepted already. The entry
 * belongs to the queue. */
void orphan_add(QE* qe, int save);
/* The expiry pass of the main loop. */
void orphans_expire(void);
/* Routes every orphan whose hold-until second has passed again. */
void orphans_reroute(void);
/* Finishes the orphans the requesting instance's user may clear: all of
 * them for a user holding every permission 0xbffff, else those of its
 * USERNAME or XUSERNAME. 0. */
int orphans_clear(connectorchild_t* cc);
/* The first orphan test accepts, taken out, or NULL. */
QE* orphans_extract(list_func_match_t test, const void* arg);
/* Calls func for every orphan with the queue locked; the queue stays
 * locked unless unlock is set. */
void orphans_foreach(void (*func)(QE* qe, void* arg), void* arg, int unlock);
void orphans_unlock(void);
/* Empties the queue, saving each orphan first with flush set. */
void orphans_flush(int flush);
/* Destroys the queue and the placeholder at shutdown. */
void orphans_cleanup(void);
/* The number of orphans. */
int orphans_size(void);
/* The placeholder instance. */
connectorchild_t* orphans_placeholder(void);
/* The clock of the expiry; NULL restores time(). For tests. */
void orphans_set_clock(time_t (*clock)(void));

ZEK_END_DECLS

#endif
