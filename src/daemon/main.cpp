// The server program, and the one place that names every layer: each
// layer plugs its parts into the layers below it, in layer order, before
// the server starts (daemon/run.h). The wiring test builds this file with
// ZEK_WIRING_ONLY, which leaves out main.
#include "connector/connectorinstall.h"
#include "daemon/layers.h"
#include "daemon/run.h"
#include "daemon/spool.h"
#include "daemon/upgrade.h"
#include "daemon/xmlspool.h"
#include "daemon/zekd.h"
#include "db/db.h"
#include "extension/extension.h"
#include "internet/http/httpplugin.h"
#include "internet/internet.h"
#include "road/road.h"
#include "routing/routing.h"
#include "smsc/smsc.h"
#include "store/store.h"

void zekd_install_layers(void)
{
    db_install();
    zekd_schema_install(&server_hooks);
    spool_install(&server_hooks);
    xmlspool_install(&server_hooks);
    store_install();
    connector_install(&server_hooks);
    routing_install(&server_hooks);
    road_install(&server_hooks);
    smsc_install(&server_hooks);
    extension_install(&server_hooks);
    internet_install(&server_hooks);
    httpplugin_install();
}

#ifndef ZEK_WIRING_ONLY
int main(int argc, char** argv, char** envp)
{
    zekd_install_layers();
    zekd_main(argc, argv, envp);
}
#endif
