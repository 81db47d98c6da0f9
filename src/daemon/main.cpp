// The server program: the layers above the daemon install their parts into
// the lower ones before the server starts.
#include "base/log.h"
#include "base/periodic.h"
#include "connector/connectorinstall.h"
#include "daemon/run.h"
#include "daemon/zekd.h"
#include "extension/plugintype.h"
#include "internet/mmstype.h"
#include "routing/routinginstall.h"
#include "routing/satpool.h"
#include "smsc/ucp/ucp.h"
#include "smsc/ucp/ucpinstall.h"

namespace {

void install_layers()
{
    connector_install(&server_hooks);
    routing_install(&server_hooks);
    ucp_install(&server_hooks);
    // The last step of the shutdown belongs to two layers.
    server_hooks.release_tables = [] {
        ucp_cleanup();
        satpools_free();
    };
    mms_qe_setup();
    log_add_rotate_walk(plugin_log_rotate_walk);
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    install_layers();
    zekd_main(argc, argv, envp);
}
