/* The outcome of one received operation as a message-centre driver's
 * handlers fill it: whether its answer is sent later (the entry's reply
 * callback answers then), the entry built from it (or NULL) for the road,
 * and the driver's own answer record being filled.
 */
#ifndef ZEK_SMSC_SMSCRESP_H
#define ZEK_SMSC_SMSCRESP_H

#include "base/zekdefs.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

typedef struct connectorresp_t {
    int delayed;
    QE* qe;
    void* respop;
} connectorresp_t;

ZEK_END_DECLS

#endif
