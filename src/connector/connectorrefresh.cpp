/*
 * Turns the points of a refresh and of a shutdown into calls on the connector modules. The caller
 * decides the order of the points; each call here does the work of one and keeps nothing between
 * calls. A pause and its resume are tied together through args->instances, and points without work
 * for this layer fall through as success.
 */
#include "connector/connectorrefresh.h"

#include "base/hooks.h"
#include "connector/connectorchild.h"
#include "connector/connectorcreate.h"
#include "connector/connectorpause.h"
#include "connector/connectorqueue.h"
#include "connector/connectorregistry.h"
#include "connector/connectorstate.h"
#include "connector/orphans.h"
#include "connector/roadhooks.h"
#include "daemon/refresh.h"

int connector_refresh_step(layer_refresh_t point, const layer_args_t* args)
{
    switch (point) {
    case LAYER_REFRESH_CLOSE:
        connector_gentlecloseall(0, args->initiator);
        return 0;
    case LAYER_REFRESH_PAUSE:
        // A zero from connector_lockall becomes REFRESH_NOT_PAUSED, which tells the caller that
        // the pause failed.
        return connector_lockall(args->initiator, args->instances) != 0 ? 0 : REFRESH_NOT_PAUSED;
    case LAYER_REFRESH_CONNECTORS:
        return connector_createall(args->conf, args->update, args->testonly);
    case LAYER_REFRESH_ROUTES:
        orphans_refresh(args->conf);
        return 0;
    case LAYER_REFRESH_REROUTE:
        hook_call_void(connector_road_queues()->reroute_orphans);
        return 0;
    case LAYER_REFRESH_RESUME:
        // Reads the slot whose address the pause passed to connector_lockall, so args must still
        // point at it.
        connector_unlockall(args->initiator, *args->instances);
        return 0;
    case LAYER_REFRESH_THREADS:
        connector_start_threads();
        return 0;
    default:
        return 0;
    }
}

void connector_stop_step(layer_stop_t point, int flush)
{
    switch (point) {
    case LAYER_STOP_CONNECTORS:
        connector_gentlecloseall(1, nullptr);
        connector_shutdown();
        break;
    case LAYER_STOP_STATE:
        connectorstate_shutdown();
        break;
    case LAYER_STOP_QUEUES:
        connector_queues_flush(flush);
        break;
    case LAYER_STOP_ORPHANS:
        orphans_cleanup();
        break;
    case LAYER_STOP_CONNECTORS_CLEAR:
        connectors_clear();
        // The groups' record may have an empty cleanup slot.
        if (auto cleanup = connector_groups()->cleanup)
            cleanup();
        break;
    default:
        break;
    }
}
