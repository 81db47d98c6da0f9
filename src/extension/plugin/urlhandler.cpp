#include "extension/plugin/urlhandler.h"

#include <cstring>

void pluginarg_init(pluginarg_t* arg, int function, connectorchild_t* cc)
{
    std::memset(static_cast<void*>(arg), 0, sizeof *arg);
    vbuf_init0(&arg->route);
    vbuf_init0(&arg->route_data);
    vbuf_init0(&arg->request.route);
    vbuf_init0(&arg->request.route_data);
    arg->request.function = function;
    arg->request.cc = cc;
}

void pluginarg_destroy(pluginarg_t* arg)
{
    vbuf_freeptr(&arg->route);
    vbuf_freeptr(&arg->route_data);
    vbuf_destroy(arg->request.vbuf);
    vbuf_destroy(arg->request.ccarg);
    vbuf_freeptr(&arg->request.route);
    vbuf_freeptr(&arg->request.route_data);
}
