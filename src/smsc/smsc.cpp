/*
 * Plugs the SMPP, UCP, CIMD2, OIS and GSM modem drivers into the connector framework and ties the
 * merge worker to the server's start and stop. The layer record points at smsc_install for set-up,
 * start_step for start-up and stop_step for shutdown. Set-up hands over the driver table,
 * registers the configuration key readers and then hands over the modem functions. The start and
 * stop steps receive a point and act only on the ones they name.
 */
#include "smsc/smsc.h"

#include "connector/connector.h"
#include "smsc/cimd2/cimd2session.h"
#include "smsc/mergein.h"
#include "smsc/modem/gsmmodem.h"
#include "smsc/modem/modem.h"
#include "smsc/mwait.h"
#include "smsc/ois/oissession.h"
#include "smsc/smpp/smppdlr.h"
#include "smsc/smpp/smppsession.h"
#include "smsc/smscgate.h"
#include "smsc/smsckeys.h"
#include "smsc/smscsession.h"
#include "smsc/ucp/ucp.h"
#include "smsc/ucp/ucpdlr.h"
#include "smsc/ucp/ucpsession.h"

namespace {

// Points other than LAYER_START_MERGE pass through untouched; the result is 0 at every point.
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
    // The driver records are static because the hooks hold pointers to them, which must stay valid
    // after this function returns. The initialisers go by position, so a nullptr keeps the place
    // of a slot the driver leaves empty and cannot be dropped.
    static const connector_driver_t smpp = {smpp_func_setup,
                                            smpp_cleanup_connector,
                                            nullptr,
                                            &smpp_gate_row,
                                            smpp_connector_defaults,
                                            smsc_address_defaults,
                                            smpp_connector_settings,
                                            nullptr,
                                            nullptr,
                                            0,
                                            nullptr};
    static const connector_driver_t ucp = {ucp_func_setup, ucp_cleanup_connector, nullptr, &ucp_gate_row,
                                           ucp_connector_defaults, smsc_address_defaults, nullptr, nullptr,
                                           nullptr, 0, nullptr};
    static const connector_driver_t cimd2 = {cimd2_func_setup, nullptr, nullptr, &cimd2_gate_row,
                                             cimd2_connector_defaults, smsc_address_defaults, cimd2_connector_settings,
                                             nullptr, nullptr, 0, nullptr};
    static const connector_driver_t ois = {ois_func_setup, nullptr, nullptr, &ois_gate_row, ois_connector_defaults,
                                           smsc_address_defaults, nullptr, nullptr, nullptr, 0, nullptr};
    // Unlike the other four, this driver has no gate row, and it brings address defaults of its
    // own instead of smsc_address_defaults.
    static const connector_driver_t gsm = {gsm_func_setup, nullptr, nullptr, nullptr, gsm_connector_defaults,
                                           gsm_connector_address_defaults, gsm_connector_settings, nullptr, nullptr,
                                           0, nullptr};
    // Value-initialised, so a slot not assigned below is null rather than garbage.
    connector_hooks_t connector = {};
    connector.driver[PROTOCOL_SMPP] = &smpp;
    connector.driver[PROTOCOL_UCP] = &ucp;
    connector.driver[PROTOCOL_CIMD2] = &cimd2;
    connector.driver[PROTOCOL_OIS] = &ois;
    connector.driver[PROTOCOL_GSM] = &gsm;
    connector.mwait_for_message = mwait_for_message;
    connector_install_hooks(&connector);

    smsc_keys_register();

    // This second set fills only the modem slot; its driver slots are null.
    connector_hooks_t extension = {};
    static const connector_modem_t modem = {
        modem_open, modem_connect, modem_answer, [](connectorchild_t* cc, int keepopen) { modem_disconnect(cc, keepopen); }};
    extension.modem = &modem;
    connector_install_hooks(&extension);
}
