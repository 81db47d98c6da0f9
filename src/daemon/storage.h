/* Store dispatch: the operation slots of each persistent store, filled
 * with the operations of the back end chosen at start-up, and the
 * wrappers that every caller uses.
 *
 * Until the stores exist only the queue-entry store's removal is here:
 * no back end is selected, so an empty slot removes nothing.
 */
#ifndef ZEK_DAEMON_STORAGE_H
#define ZEK_DAEMON_STORAGE_H

#include "base/zekdefs.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Removes the entry's stored record; only entries carrying one of the
 * stored marks (QE_FLAG_STORED) reach the back end. */
void qe_db_remove(QE* qe);
/* Makes the release of a queue entry remove its stored record. */
void storage_qe_setup(void);

ZEK_END_DECLS

#endif
