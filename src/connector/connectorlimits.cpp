/*
 * Lowers an entry's validity to the connector's limit; INT_MIN, meaning none, never exceeds it.
 */
#include "connector/connectorlimits.h"

#include <climits>

int connector_get_vp(connector_t* connector, QE* qe)
{
    int vp = qe_option_getint(qe, QE_KEY_VP, INT_MIN);
    if (connector != nullptr && connector->max_vp >= 0 && vp > connector->max_vp)
        vp = connector->max_vp;
    return vp;
}
