/*
 * Compares a connector's queue length with its hard and soft limits and tells the caller whether
 * to route there, go elsewhere or slow down.
 */
#include "routing/queuelimit.h"

#include <ctime>

#include "base/log.h"
#include "connector/connectorqueue.h"

namespace {

/* The check against a hard limit (-1: none) and the soft one. */
int limit_check(connector_t* connector, int hard, time_t* now)
{
    // Without any limit the queue is not counted and *now stays as it was.
    if (connector == nullptr || (hard < 0 && connector->maxqueuesize_soft < 0))
        return CONNECTOR_QUEUE_OK;
    time_t t = now != nullptr ? *now : 0;
    if (t == 0) {
        t = time(nullptr);
        if (now != nullptr)
            *now = t;
    }
    int size = connector_queuesize(connector, t, 1);
    // The hard limit is tested first, so it wins when both are reached. With a limit of 10, size
    // 10 is already full.
    if (hard >= 0 && size >= hard) {
        xlog(LOG_DEBUG, "%s: %s current queue size %d >= max %d, message can't be routed here\n", __func__,
             connector->name, size, hard);
        return CONNECTOR_QUEUE_FULL;
    }
    if (connector->maxqueuesize_soft >= 0 && size >= connector->maxqueuesize_soft) {
        xlog(LOG_DEBUG, "%s: %s current queue size %d >= soft max %d, pausing\n", __func__, connector->name, size,
             connector->maxqueuesize_soft);
        return CONNECTOR_QUEUE_SOFT;
    }
    return CONNECTOR_QUEUE_OK;
}

}  // namespace

int connector_queuesize_limit(connector_t* connector, time_t* now)
{
    return limit_check(connector, connector != nullptr ? connector->maxqueuesize : -1, now);
}
