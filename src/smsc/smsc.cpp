#include "smsc/smsc.h"
#include "smsc/smscgate.h"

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
#include "smsc/ucp/ucpdlr.h"
#include "smsc/ucp/ucpsession.h"

namespace {

int start_step(layer_start_t point, const layer_args_t*)
{
    if (point == LAYER_START_MERGE)
        merge_in_init();
    return 0;
}

/* The merge worker stops with the services; its store closes with the
 * tables, once no instance can offer a part any more. */
void stop_step(layer_stop_t point, int)
{
    if (point == LAYER_STOP_SERVICES) {
        merge_in_shutdown();
    } else if (point == LAYER_STOP_TABLES) {
        ucp_cleanup();
        smpp_cleanup();
        merge_in_cleanup();
    }
}

}  // namespace

const layer_t smsc_layer = {
    .name = "smsc",
    .init = smsc_install,
    .start = start_step,
    .refresh = nullptr,
    .loop = nullptr,
    .expire = nullptr,
    .stop = stop_step,
    .release = nullptr,
    .keys = nullptr,
};

void smsc_install(void)
{

    connector_hooks_t connector = {};
    connector.driver_setup[PROTOCOL_SMPP] = smpp_func_setup;
    connector.driver_setup[PROTOCOL_CIMD2] = cimd2_func_setup;
    connector.driver_cleanup[PROTOCOL_SMPP] = smpp_cleanup_connector;
    connector.driver_setup[PROTOCOL_OIS] = ois_func_setup;
    connector.driver_setup[PROTOCOL_GSM] = gsm_func_setup;
    connector.driver_setup[PROTOCOL_UCP] = ucp_func_setup;
    connector.driver_cleanup[PROTOCOL_UCP] = ucp_cleanup_connector;
    connector.gate[PROTOCOL_SMPP] = &smpp_gate_row;
    connector.gate[PROTOCOL_UCP] = &ucp_gate_row;
    connector.gate[PROTOCOL_CIMD2] = &cimd2_gate_row;
    connector.gate[PROTOCOL_OIS] = &ois_gate_row;
    connector.mwait_for_message = mwait_for_message;
    connector.merge_in_table_free = merge_in_table_free;
    connector_install_hooks(&connector);

    connector_config_hooks_t config = {};
    config.driver_loadmap = [](connector_t* c, int key, const char* filename) {
        switch (key) {
        case CONF_CONNECTOR_UCP_TO_SMPP_MAP:
            return smpp_read_ucp_to_smpp_map(c, filename);
        case CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP:
            return ucp_read_esme_to_ec_map(c, filename);
        case CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP:
            return ucp_read_smpp_nec_to_ucp_map(c, filename);
        case CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP:
            return ucp_read_merr_to_mers_map(c, filename);
        default:
            return -1;
        }
    };
    config.ucp_load_maps = [](connector_t* c, const ucp_globals_t* g) {
        ucp_init_templates(g->dlrmsg_delivered, g->dlrmsg_buffered, g->dlrmsg_deleted, g->dlrmsg_failed);
        ucp_init_message_map(g->esme_file);
        ucp_load_maps(c, g->merr_file);
    };
    config.ucp_networkerrors_init = ucp_populate_network_tree;
    connector_install_config_hooks(&config);

    connector_extension_hooks_t extension = {};
    extension.modem_open = modem_open;
    extension.modem_connect = modem_connect;
    extension.modem_answer = modem_answer;
    extension.modem_disconnect = [](connectorchild_t* cc, int keepopen) { modem_disconnect(cc, keepopen); };
    connector_install_extension_hooks(&extension);
}
