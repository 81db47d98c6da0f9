#include "road/road.h"

#include "connector/connectorroute.h"

void road_route_alert(connectorchild_t* cc, connector_t* target, QE* qe)
{
    connector_routeto(cc, qe, 0, target, nullptr);
}

void road_install(server_hooks_t*)
{
    connector_hooks_t connector = {};
    connector.route_alert = road_route_alert;
    connector_install_hooks(&connector);
}
