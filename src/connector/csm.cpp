#include "connector/csm.h"

/* No machine is made yet: every instance runs without one. */
int csm_handle_event(csm_t* csm, csm_event_t event, void* arg)
{
    (void)event;
    (void)arg;
    return csm != nullptr ? 1 : 0;
}

void csm_free(csm_t* csm) { (void)csm; }
