#include "smsc/smsc.h"
#include "smsc/smscgate.h"
#include "smsc/smsckeys.h"

#include "connector/connector.h"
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
    connector_install_hooks(&connector);

    smsc_keys_register();

    connector_extension_hooks_t extension = {};
    extension.modem_open = modem_open;
    extension.modem_connect = modem_connect;
    extension.modem_answer = modem_answer;
    extension.modem_disconnect = [](connectorchild_t* cc, int keepopen) { modem_disconnect(cc, keepopen); };
    connector_install_extension_hooks(&extension);
}
