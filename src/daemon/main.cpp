// The server program: the layers above the daemon install their parts into
// the lower ones before the server starts.
#include "base/log.h"
#include "base/periodic.h"
#include "connector/connectorlog.h"
#include "connector/proxytype.h"
#include "daemon/zekd.h"
#include "extension/plugintype.h"
#include "internet/mmstype.h"

namespace {

void install_layers()
{
    proxy_qe_setup();
    mms_qe_setup();
    log_add_rotate_walk(connector_log_rotate_walk);
    log_add_rotate_walk(plugin_log_rotate_walk);
    periodic_set_instance_log(connectorchild_periodic_log);
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    install_layers();
    zekd_main(argc, argv, envp);
}
