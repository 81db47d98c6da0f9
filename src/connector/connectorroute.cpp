/*
 * Passes an entry through its target's redirect and on into queueing.
 */
#include "connector/connectorroute.h"

#include "connector/connectorqueue.h"

int connector_routeto(connectorchild_t* cc, QE* qe, int flags, connector_t* target, qeid_t* id)
{
    // Leaves id unwritten.
    if (qe == nullptr)
        return 0;
    return connector_addqe_chosen(cc, connector_follow_redirect(cc, target, qe), qe, flags, id);
}
