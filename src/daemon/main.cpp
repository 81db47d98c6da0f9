// The server program: the layers above the daemon install their parts into
// the lower ones before the server starts.
#include "base/log.h"
#include "base/periodic.h"
#include "connector/connectorinstall.h"
#include "daemon/run.h"
#include "daemon/zekd.h"
#include "extension/plugintype.h"
#include "internet/mmstype.h"

namespace {

void install_layers()
{
    connector_install(&server_hooks);
    mms_qe_setup();
    log_add_rotate_walk(plugin_log_rotate_walk);
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    install_layers();
    zekd_main(argc, argv, envp);
}
