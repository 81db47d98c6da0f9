#include "connector/connectorinstall.h"

#include "base/log.h"
#include "base/periodic.h"
#include "base/timeutil.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/proxytype.h"

void connector_install(server_hooks_t* hooks)
{
    (void)hooks;
    proxy_qe_setup();
    set_protocol_name_func(connector_getprotocolstr);
    log_add_rotate_walk(connector_log_rotate_walk);
    periodic_set_instance_log(connectorchild_periodic_log);
}
