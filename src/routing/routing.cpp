#include "routing/routing.h"

#include "connector/connector.h"
#include "routing/accesstype.h"

void routing_install(server_hooks_t* hooks)
{
    (void)hooks;
    connector_hooks_t connector = {};
    connector.accessuserholder_free = accessuserholder_free;
    connector_install_hooks(&connector);
}
