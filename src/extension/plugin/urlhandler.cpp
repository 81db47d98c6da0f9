/*
 * Prepares the argument record of one plug-in call and releases its texts afterwards; the record's
 * own memory stays the caller's business.
 */
#include "extension/plugin/urlhandler.h"

void pluginarg_init(pluginarg_t* arg, int function, connectorchild_t* cc)
{
    arg->ret = 0;
    arg->responsep = nullptr;
    vbuf_init0(&arg->route);
    vbuf_init0(&arg->route_data);
    pluginrequest_init(&arg->request, function, cc, nullptr);
}

void pluginarg_destroy(pluginarg_t* arg)
{
    vbuf_freeptr(&arg->route);
    vbuf_freeptr(&arg->route_data);
    pluginrequest_clear(&arg->request);
}
