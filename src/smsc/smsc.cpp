#include "smsc/smsc.h"

#include "connector/connector.h"
#include "smsc/smpp/smppsession.h"
#include "smsc/ucp/ucp.h"

namespace {

/* The release of the tables of the layers installed earlier. */
void (*earlier_release_tables)(void) = nullptr;

}  // namespace

void smsc_install(server_hooks_t* hooks)
{
    earlier_release_tables = hooks->release_tables;
    hooks->release_tables = [] {
        if (earlier_release_tables != nullptr)
            earlier_release_tables();
        ucp_cleanup();
    };

    connector_hooks_t connector = {};
    connector.driver_setup[PROTOCOL_SMPP] = smpp_func_setup;
    connector.driver_cleanup[PROTOCOL_SMPP] = smpp_cleanup_connector;
    connector.smpp_read_ucp_to_smpp_map = smpp_read_ucp_to_smpp_map;
    connector_install_hooks(&connector);
}
