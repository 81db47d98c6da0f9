/* The orphan queue: messages for which routing found no target, whose
 * connector disappeared, or that cannot be moved anywhere, kept in one
 * global list in arrival order instead of being lost. Orphans are saved
 * at shutdown; the road routes them again after each applied
 * configuration, expires them like queued messages and clears them for
 * their users (road/roadorphans.h). An accepted message is never dropped
 * for room: once ORPHANSSIZE orphans wait, a new message without a
 * target is refused instead (orphans_full), and every orphan counts in
 * the total that MAXTOTALQUEUESIZE bounds.
 *
 * Conventions of this module:
 * - The queue's own lock guards every operation; orphans_foreach can leave
 *   it held for the caller, who releases it with orphans_unlock.
 * - The placeholder instance "orphans,-1" of an empty connector "none"
 *   stands for the receiver of an orphan whose connector is gone.
 * - Orphans are saved in the message store without a connector name.
 */
#ifndef ZEK_CONNECTOR_ORPHANS_H
#define ZEK_CONNECTOR_ORPHANS_H

#include "base/listtype.h"
#include "base/zekdefs.h"
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"
#include "model/dynconf3.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The default of ORPHANSSIZE. */
#define ORPHANS_DEFAULT_SIZE 10000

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
/* Puts back an orphan taken out, as it is: neither saved nor settled. */
void orphans_putback(QE* qe);
/* The first orphan test accepts, taken out, or NULL. */
QE* orphans_extract(list_func_match_t test, const void* arg);
/* Every orphan test accepts, taken out in queue order, in an array the
 * caller frees (it does not own the entries). */
pbuf_t* orphans_extractall(list_func_match_rw_t test, void* arg);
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

ZEK_END_DECLS

#endif
