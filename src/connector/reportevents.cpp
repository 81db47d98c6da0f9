/*
 * Holds the one static event table; the pointer handed out stays valid across installs.
 */
#include "connector/reportevents.h"

#include "base/hooks.h"

namespace {

report_events_t installed = {};

}  // namespace

void report_events_install(const report_events_t* events) { hooks_install(installed, events); }

const report_events_t* report_events(void) { return &installed; }
