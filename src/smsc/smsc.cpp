#include "smsc/smsc.h"

#include "connector/connector.h"
#include "model/confkeys.h"
#include "smsc/cimd2/cimd2session.h"
#include "smsc/mergein.h"
#include "smsc/modem/gsmmodem.h"
#include "smsc/modem/modem.h"
#include "smsc/smpp/smppdlr.h"
#include "smsc/smpp/smppsession.h"
#include "smsc/mwait.h"
#include "smsc/ois/oissession.h"
#include "smsc/ucp/ucp.h"

namespace {

/* The steps of the layers installed earlier that share a slot. */
void (*earlier_release_tables)(void) = nullptr;
void (*earlier_stop_services)(void) = nullptr;

}  // namespace

void smsc_install(server_hooks_t* hooks)
{
    earlier_release_tables = hooks->release_tables;
    hooks->release_tables = [] {
        if (earlier_release_tables != nullptr)
            earlier_release_tables();
        ucp_cleanup();
        smpp_cleanup();
        merge_in_cleanup();
    };
    /* The merge worker stops with the services; its store closes with
     * the tables, once no instance can offer a part any more. */
    earlier_stop_services = hooks->stop_services;
    hooks->stop_services = [] {
        merge_in_shutdown();
        if (earlier_stop_services != nullptr)
            earlier_stop_services();
    };
    hooks->merge_in_init = merge_in_init;

    connector_hooks_t connector = {};
    connector.driver_setup[PROTOCOL_SMPP] = smpp_func_setup;
    connector.driver_setup[PROTOCOL_CIMD2] = cimd2_func_setup;
    connector.driver_cleanup[PROTOCOL_SMPP] = smpp_cleanup_connector;
    connector.driver_setup[PROTOCOL_OIS] = ois_func_setup;
    connector.driver_setup[PROTOCOL_GSM] = gsm_func_setup;
    connector.mwait_for_message = mwait_for_message;
    connector.merge_in_table_free = merge_in_table_free;
    connector_install_hooks(&connector);

    connector_config_hooks_t config = {};
    /* The maps of the UCP driver are not in this build: their keys stay
     * refused. */
    config.driver_loadmap = [](connector_t* c, int key, const char* filename) {
        return key == CONF_CONNECTOR_UCP_TO_SMPP_MAP ? smpp_read_ucp_to_smpp_map(c, filename) : -1;
    };
    connector_install_config_hooks(&config);

    connector_extension_hooks_t extension = {};
    extension.modem_open = modem_open;
    extension.modem_connect = modem_connect;
    extension.modem_answer = modem_answer;
    extension.modem_disconnect = [](connectorchild_t* cc, int keepopen) { modem_disconnect(cc, keepopen); };
    connector_install_extension_hooks(&extension);
}
