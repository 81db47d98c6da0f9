/*
 * Keeps one static hook table and hands out two of its nested records, with an empty record
 * standing in for an absent one.
 */
#include "connector/roadhooks.h"

#include "base/hooks.h"
#include "connector/connectorregistry.h"

namespace {

connector_road_hooks_t installed = {};

}  // namespace

void connector_install_road_hooks(const connector_road_hooks_t* hooks) { hooks_install(installed, hooks); }

const connector_road_hooks_t* connector_get_road_hooks(void) { return &installed; }

// Reads the pointer anew at each call.
const connector_road_queuefile_t* connector_queuefile(void) { return hooks_record_or_empty(installed.queuefile); }

const connector_road_queues_t* connector_road_queues(void) { return hooks_record_or_empty(installed.queues); }
