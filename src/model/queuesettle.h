/* The settle step of a queue entry (model/queuerecord.h): once an entry
 * is complete (accepted, loaded, copied) its option block is fitted to
 * its records, the blocks older writes left linked are freed and an
 * original address equal to its address shares that address's text.
 */
#ifndef ZEK_MODEL_QUEUESETTLE_H
#define ZEK_MODEL_QUEUESETTLE_H

#include "base/zekdefs.h"
#include "model/queuerecord.h"

ZEK_BEGIN_DECLS

/* Frees the blocks that earlier writes left for the texts read before
 * them, fits the option block to its options and drops a header that
 * holds nothing (udh_is_empty; `udh` is then NULL): called where the
 * entry changes hands (queued, loaded), when nobody holds a text read
 * from it or its header. */
void qe_settle(QE* qe);

ZEK_END_DECLS

#endif
