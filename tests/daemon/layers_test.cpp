// The wiring of the server program: after the install sequence of zekd
// every slot that a configuration of the examples and the tests reaches is
// filled, so no configured feature is silently off in the running server.
#include <gtest/gtest.h>

#include "connector/connector.h"
#include "connector/connectorqueue.h"
#include "connector/reportevents.h"
#include "daemon/layers.h"
#include "daemon/run.h"
#include "db/service.h"
#include "model/queuetype.h"
#include "store/qeservice.h"

namespace {

class Wiring : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zekd_install_layers(); }
};

TEST_F(Wiring, EverySlotOfTheConnectorTablesThatConfigurationsReachIsFilled)
{
    const connector_hooks_t& h = *connector_get_hooks();
    const connector_access_hooks_t& access = *connector_get_access_hooks();
    const connector_config_hooks_t& config = *connector_get_config_hooks();
    const connector_extension_hooks_t& extension = *connector_get_extension_hooks();
    const std::pair<const char*, bool> kSlots[] = {
        /* USERS, USERDB, ACCESS, LOCALIPS, ROUTING, CHARGES, SATPOOL_*:
         * the configuration pass. */
        {"accessuser_load", config.accessuser_load != nullptr},
        {"connector_set_userdb", config.connector_set_userdb != nullptr},
        {"accessaddr_parse_to_pbuf", config.accessaddr_parse_to_pbuf != nullptr},
        {"ipaccess_add", config.ipaccess_add != nullptr},
        {"ipaccess_loopback_list", config.ipaccess_loopback_list != nullptr},
        {"routelist_load", config.routelist_load != nullptr},
        {"filterlist_findbyname", config.filterlist_findbyname != nullptr},
        {"satpool_find", config.satpool_find != nullptr},
        {"urlhandler_create", config.urlhandler_create != nullptr},
        /* PLUGIN: the plug-ins are found, asked and called. */
        {"plugin_find", config.plugin_find != nullptr},
        {"plugin_have", extension.plugin_have != nullptr},
        {"plugin_call", extension.plugin_call != nullptr},
        {"plugin_name", extension.plugin_name != nullptr},
        {"driver_loadmap", config.driver_loadmap != nullptr},
        {"ucp_load_maps", config.ucp_load_maps != nullptr},
        {"ucp_networkerrors_init", config.ucp_networkerrors_init != nullptr},
        /* The users of sessions and what they impose on their messages. */
        {"accessuser_info", access.accessuser_info != nullptr},
        {"accessuser_release", access.accessuser_release != nullptr},
        {"access_getpermission", access.access_getpermission != nullptr},
        {"accessuser_getflags", access.accessuser_getflags != nullptr},
        {"accessuser_verify", access.accessuser_verify != nullptr},
        {"au_forcesourceaddr", access.au_forcesourceaddr != nullptr},
        {"au_validate_source", access.au_validate_source != nullptr},
        {"au_vp_limits", access.au_vp_limits != nullptr},
        {"au_idletimeout", access.au_idletimeout != nullptr},
        {"throttle_user", access.throttle_user != nullptr},
        /* USERDB: the credit of a database user before a message is
         * taken. */
        {"access_checkcredit_for_pdus", access.access_checkcredit_for_pdus != nullptr},
        /* IP access of accepted peers. */
        {"ipaccess_isok", access.ipaccess_isok != nullptr},
        {"ipaccess_globally_denied", access.ipaccess_globally_denied != nullptr},
        {"ipaccess_globally_allowed", access.ipaccess_globally_allowed != nullptr},
        /* SATPOOL_*: pool addresses lent and replies readdressed. */
        {"sat_create", access.sat_create != nullptr},
        {"sat_restore", access.sat_restore != nullptr},
        /* WHITELIST, BLACKLIST and FLOOD: read, screened, counted and
         * released. */
        {"acl_load", config.acl_load != nullptr},
        {"security_docheck", access.security_docheck != nullptr},
        {"acl_free", h.acl_free != nullptr},
        {"flood_from_string", config.flood_from_string != nullptr},
        {"flood_isok", access.flood_isok != nullptr},
        {"flood_free", h.flood_free != nullptr},
        /* CMR and REDIRECT_ROUTING. */
        {"cmr_route", access.cmr_route != nullptr},
        {"cmr_add", access.cmr_add != nullptr},
        {"routelist_route", access.routelist_route != nullptr},
        /* NOTIFY: the alerts reach their carrier. */
        {"route_alert", access.route_alert != nullptr},
        {"access_autologin", access.access_autologin != nullptr},
        /* The release of the user holders. */
        {"accessuserholder_free", h.accessuserholder_free != nullptr},
        /* A reload's users replace those of running sessions in place. */
        {"accessuserholder_replace", h.accessuserholder_replace != nullptr},
        /* PROTOCOL=SMPP, and the WAITFOR step of a modem line's script. */
        {"driver_setup[SMPP]", h.driver_setup[PROTOCOL_SMPP] != nullptr},
        {"driver_setup[CIMD2]", h.driver_setup[PROTOCOL_CIMD2] != nullptr},
        {"driver_cleanup[SMPP]", h.driver_cleanup[PROTOCOL_SMPP] != nullptr},
        /* PROTOCOL=OIS. */
        {"driver_setup[OIS]", h.driver_setup[PROTOCOL_OIS] != nullptr},
        /* PROTOCOL=UCP. */
        {"driver_setup[UCP]", h.driver_setup[PROTOCOL_UCP] != nullptr},
        {"driver_cleanup[UCP]", h.driver_cleanup[PROTOCOL_UCP] != nullptr},
        {"mwait_for_message", h.mwait_for_message != nullptr},
        /* MERGE_IN: the parts a connector holds are released with it. */
        {"merge_in_table_free", h.merge_in_table_free != nullptr},
        /* LIBRARY drivers and the URL handlers of HTTP connectors. */
        {"library_open", h.library_open != nullptr},
        {"library_close", h.library_close != nullptr},
        {"pluginconfig_free", h.pluginconfig_free != nullptr},
        {"plugininfo_free", h.plugininfo_free != nullptr},
        {"set_pluginconfigs", h.set_pluginconfigs != nullptr},
        /* PROTOCOL=XLP: incoming sessions are served. */
        {"driver_setup[XLP]", h.driver_setup[PROTOCOL_XLP] != nullptr},
        {"session_server[XLP]", h.session_server[PROTOCOL_XLP] != nullptr},
        /* PROTOCOL=HTTP: incoming connections are served. */
        {"driver_setup[HTTP]", h.driver_setup[PROTOCOL_HTTP] != nullptr},
        {"session_server[HTTP]", h.session_server[PROTOCOL_HTTP] != nullptr},
        {"driver_setup[SMTP]", h.driver_setup[PROTOCOL_SMTP] != nullptr},
        {"session_server[SMTP]", h.session_server[PROTOCOL_SMTP] != nullptr},
        /* Incoming MM1, EAIF, MM7, PAP and CMGPAP: requests are served. */
        {"session_server[MM1]", h.session_server[PROTOCOL_MM1] != nullptr},
        {"session_server[EAIF]", h.session_server[PROTOCOL_EAIF] != nullptr},
        {"session_server[MM7]", h.session_server[PROTOCOL_MM7] != nullptr},
        {"session_server[PAP]", h.session_server[PROTOCOL_PAP] != nullptr},
        {"session_server[CMGPAP]", h.session_server[PROTOCOL_CMGPAP] != nullptr},
        /* Mail entries on SMS connectors, HLR look-up answers. */
        {"mail_body", extension.mail_body != nullptr},
        {"wap_push_si", extension.wap_push_si != nullptr},
        {"mms_fromqe", extension.mms_fromqe != nullptr},
        {"mms_submit_pdu", extension.mms_submit_pdu != nullptr},
        {"hlrlookup_reply", extension.hlrlookup_reply != nullptr},
        /* PROTOCOL=GSM, and MODEM lines: opened, dialled, answered, hung up. */
        {"driver_setup[GSM]", h.driver_setup[PROTOCOL_GSM] != nullptr},
        {"modem_open", extension.modem_open != nullptr},
        {"modem_connect", extension.modem_connect != nullptr},
        {"modem_answer", extension.modem_answer != nullptr},
        {"modem_disconnect", extension.modem_disconnect != nullptr},
        /* PROTOCOL=EBE. */
        {"driver_setup[EBE]", h.driver_setup[PROTOCOL_EBE] != nullptr},
        /* PROTOCOL=DLL: the worker of loaded drivers and their HTTP transport. */
        {"driver_setup[DLL]", h.driver_setup[PROTOCOL_DLL] != nullptr},
        {"protodriver_dll_steps", h.protodriver_dll_steps != nullptr},
        {"protodriver_http_transport", h.protodriver_http_transport != nullptr},
        /* Outgoing MMS connectors: MM1, EAIF, MM7, PAP, CMGPAP. */
        {"driver_setup[MM1]", h.driver_setup[PROTOCOL_MM1] != nullptr},
        {"driver_setup[EAIF]", h.driver_setup[PROTOCOL_EAIF] != nullptr},
        {"driver_setup[MM7]", h.driver_setup[PROTOCOL_MM7] != nullptr},
        {"driver_setup[PAP]", h.driver_setup[PROTOCOL_PAP] != nullptr},
        {"driver_setup[CMGPAP]", h.driver_setup[PROTOCOL_CMGPAP] != nullptr},
        /* LIBRARY=x.pl: drivers written as scripts. */
        {"eei_driver_open", h.eei_driver_open != nullptr},
    };
    for (const auto& [label, is_filled] : kSlots)
        EXPECT_TRUE(is_filled) << label;
}

TEST_F(Wiring, WhatHappensAfterASendReachesTheRoad)
{
    const report_events_t& e = *report_events();
    const std::pair<const char*, bool> kEvents[] = {
        /* Report records from queueing to the centre's report. */
        {"entry_queued", e.entry_queued != nullptr},
        {"entry_unqueued", e.entry_unqueued != nullptr},
        {"entry_submitted", e.entry_submitted != nullptr},
        {"entry_answered", e.entry_answered != nullptr},
        {"entry_ended", e.entry_ended != nullptr},
        {"session_closed", e.session_closed != nullptr},
        {"cancel_info", e.cancel_info != nullptr},
        /* Report entries and PROTOCOL=ROUTE queues go along the road. */
        {"entry_received", e.entry_received != nullptr},
        /* A queued entry moved by a failure or a restart gets its route-log row. */
        {"entry_requeued", e.entry_requeued != nullptr},
        /* CHARGES, NOCHARGEFAILED, CHARGE_SENT_PDUS: the charge after
         * sending. */
        {"entry_charged", e.entry_charged != nullptr},
        {"report_owed", e.report_owed != nullptr},
    };
    for (const auto& [label, is_filled] : kEvents)
        EXPECT_TRUE(is_filled) << label;
}

TEST_F(Wiring, TheQueuesRouteThroughTheRoad)
{
    const connectorqueue_hooks_t& q = *connectorqueue_get_hooks();
    EXPECT_NE(q.route, nullptr);
    EXPECT_NE(q.doroute, nullptr);
    /* A retried entry is told to the plug-ins' after_send. */
    EXPECT_NE(q.plugin_after_send, nullptr);
}

TEST_F(Wiring, ServicesReachTheInstancesTheyWorkFor)
{
    const service_hooks_t& s = *service_get_hooks();
    const qe_service_hooks_t& q = *qe_service_get_hooks();
    const std::pair<const char*, bool> kSlots[] = {
        /* SERVICE: a stopping instance aborts its requests, which are
         * logged under its name and levels. */
        {"terminating", s.terminating != nullptr},
        {"logname", s.logname != nullptr},
        {"logcheck", s.logcheck != nullptr},
        /* BACKEND_QE=<service>: an instance's search fetches its work. */
        {"match_connector", q.match_connector != nullptr},
        {"match_instance", q.match_instance != nullptr},
        {"match_username", q.match_username != nullptr},
    };
    for (const auto& [label, is_filled] : kSlots)
        EXPECT_TRUE(is_filled) << label;
}

TEST_F(Wiring, TheStepsOfTheServerAreFilled)
{
    const server_hooks_t& h = server_hooks;
    const std::pair<const char*, bool> kSteps[] = {
        /* The fork helper of EBE connectors, from start-up to shutdown. */
        {"ebehelper_init", h.ebehelper_init != nullptr},
        {"ebehelper_shutdown", h.ebehelper_shutdown != nullptr},
        /* Start-up: the database layout, the tables of the layers, the
         * stores and what the spool and the queues hold. */
        {"schema_upgrade", h.schema_upgrade != nullptr},
        {"zek_versioncheck", h.zek_versioncheck != nullptr},
        {"routelist_init", h.routelist_init != nullptr},
        {"plugin_createall", h.plugin_createall != nullptr},
        {"plugins_start", h.plugins_start != nullptr},
        {"count_threads", h.count_threads != nullptr},
        {"satpool_createall", h.satpool_createall != nullptr},
        {"dlr_init", h.dlr_init != nullptr},
        {"orphans_init", h.orphans_init != nullptr},
        {"dlr_import", h.dlr_import != nullptr},
        {"connectorstate_init", h.connectorstate_init != nullptr},
        {"connector_createall", h.connector_createall != nullptr},
        {"routelog_init", h.routelog_init != nullptr},
        {"kwstore_init", h.kwstore_init != nullptr},
        {"persist_importxml", h.persist_importxml != nullptr},
        {"export_spool", h.export_spool != nullptr},
        {"connector_verifyall", h.connector_verifyall != nullptr},
        {"user_ops_init", h.user_ops_init != nullptr},
        {"routelog_load", h.routelog_load != nullptr},
        {"dirinfo_init", h.dirinfo_init != nullptr},
        {"queues_load", h.queues_load != nullptr},
        {"kwsessions_load", h.kwsessions_load != nullptr},
        {"persist_load", h.persist_load != nullptr},
        /* The push token tables, from start-up to clean-up. */
        {"wsp_init", h.wsp_init != nullptr},
        {"wsp_shutdown", h.wsp_shutdown != nullptr},
        {"connector_totalqueuesize_init", h.connector_totalqueuesize_init != nullptr},
        {"connector_start_threads", h.connector_start_threads != nullptr},
        {"instance_name", h.instance_name != nullptr},
        /* MERGE_IN: stored parts are held again and the merge worker runs. */
        {"merge_in_init", h.merge_in_init != nullptr},
        /* The main loop, once a second: queue sizes, charges of database
         * users, expiry. */
        {"connector_queuesize_recount", h.connector_queuesize_recount != nullptr},
        {"connector_reroute_if_needed", h.connector_reroute_if_needed != nullptr},
        {"user_ops_flush", h.user_ops_flush != nullptr},
        {"user_ops_reload", h.user_ops_reload != nullptr},
        {"expire_queues", h.expire_queues != nullptr},
        {"expire_records", h.expire_records != nullptr},
        /* Reload. */
        {"routelist_refresh", h.routelist_refresh != nullptr},
        {"connector_gentlecloseall", h.connector_gentlecloseall != nullptr},
        {"connector_lockall", h.connector_lockall != nullptr},
        {"connector_unlockall", h.connector_unlockall != nullptr},
        {"orphans_refresh", h.orphans_refresh != nullptr},
        {"dlr_refresh", h.dlr_refresh != nullptr},
        {"kwstore_refresh", h.kwstore_refresh != nullptr},
        {"routelog_refresh", h.routelog_refresh != nullptr},
        {"orphans_reroute", h.orphans_reroute != nullptr},
        {"global_lists_refresh", h.global_lists_refresh != nullptr},
        {"filterlists_refresh", h.filterlists_refresh != nullptr},
        /* Shutdown, in its order. */
        {"connector_shutdown", h.connector_shutdown != nullptr},
        {"stop_services", h.stop_services != nullptr},
        {"plugin_stop_all", h.plugin_stop_all != nullptr},
        {"queues_flush", h.queues_flush != nullptr},
        {"release_sessions", h.release_sessions != nullptr},
        {"release_services", h.release_services != nullptr},
        {"user_ops_shutdown", h.user_ops_shutdown != nullptr},
        {"release_tables", h.release_tables != nullptr},
        {"connectorstate_shutdown", h.connectorstate_shutdown != nullptr},
        {"connectors_clear", h.connectors_clear != nullptr},
    };
    for (const auto& [label, is_filled] : kSteps)
        EXPECT_TRUE(is_filled) << label;
}

}  // namespace
