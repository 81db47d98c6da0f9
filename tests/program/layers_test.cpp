// The wiring of the server program: after the install sequence of zekd
// every slot that a configuration of the examples and the tests reaches is
// filled, so no configured feature is silently off in the running server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/periodic.h"
#include "base/timeutil.h"
#include "connector/connector.h"
#include "connector/connectorkeys.h"
#include "connector/connectorqueue.h"
#include "connector/roadhooks.h"
#include "daemon/lifecycle.h"
#include "daemon/refresh.h"
#include "daemon/spool.h"
#include "daemon/xmlspool.h"
#include "db/db_plugin.h"
#include "extension/plugin/dll.h"
#include "model/dynconf3.h"
#include "model/qeutil.h"
#include "daemon/run.h"
#include "daemon/zekd.h"
#include "db/service.h"
#include "model/queuetype.h"
#include "program/main.h"
#include "store/dlrdb.h"
#include "store/kwsessiondb.h"
#include "store/qedb.h"
#include "store/qeservice.h"
#include "store/satdb.h"
#include "store/storerecords.h"

namespace {

class Wiring : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zekd_install_layers(); }
};

TEST_F(Wiring, EverySlotOfTheConnectorTablesThatConfigurationsReachIsFilled)
{
    const connector_hooks_t& h = *connector_get_hooks();
    const connector_hooks_t& access = *connector_get_hooks();
    const std::pair<const char*, bool> kSlots[] = {
        /* PLUGIN: the plug-ins are asked and called. */
        {"plugins.have", connector_plugins()->have != nullptr},
        {"plugins.call", connector_plugins()->call != nullptr},
        {"plugins.name", connector_plugins()->name != nullptr},
        /* The users of sessions and what they impose on their messages. */
        {"users.info", connector_users()->info != nullptr},
        {"users.release", connector_users()->release != nullptr},
        {"users.permission", connector_users()->permission != nullptr},
        {"users.flags", connector_users()->flags != nullptr},
        {"users.verify", connector_users()->verify != nullptr},
        {"users.idletimeout", connector_users()->idletimeout != nullptr},
        {"users.autologin", connector_users()->autologin != nullptr},
        /* IP access of accepted peers. */
        {"peer_allowed", access.peer_allowed != nullptr},
        /* A reload's users replace those of running sessions in place. */
        {"accessuserholder_replace", h.accessuserholder_replace != nullptr},
        /* PROXY and PROXYRAW: client sessions are linked to centre
         * sessions, and the links end with the sessions. */
        {"proxy.link", connector_proxy()->link != nullptr},
        {"proxy.set_state", connector_proxy()->set_state != nullptr},
        {"proxy.logout_pending", connector_proxy()->logout_pending != nullptr},
        {"proxy.take_logout_response", connector_proxy()->take_logout_response != nullptr},
        {"proxy.disconnect", connector_proxy()->disconnect != nullptr},
        {"proxy.wakeup_all", connector_proxy()->wakeup_all != nullptr},
        /* PROTOCOL=SMPP, and the WAITFOR step of a modem line's script. */
        {"driver_setup[SMPP]", connector_driver_of(PROTOCOL_SMPP)->setup != nullptr},
        {"driver_setup[CIMD2]", connector_driver_of(PROTOCOL_CIMD2)->setup != nullptr},
        {"driver_cleanup[SMPP]", connector_driver_of(PROTOCOL_SMPP)->cleanup != nullptr},
        /* PROTOCOL=OIS. */
        {"driver_setup[OIS]", connector_driver_of(PROTOCOL_OIS)->setup != nullptr},
        /* PROTOCOL=UCP. */
        {"driver_setup[UCP]", connector_driver_of(PROTOCOL_UCP)->setup != nullptr},
        {"driver_cleanup[UCP]", connector_driver_of(PROTOCOL_UCP)->cleanup != nullptr},
        {"mwait_for_message", h.mwait_for_message != nullptr},
        /* An entry its driver ends when its sender unlocks it (an HTTP
         * message to its own URL) reaches the road's after-send. */
        {"after_send", h.after_send != nullptr},
        /* LIBRARY drivers and the URL handlers of HTTP connectors. */
        {"libraries.open", connector_libraries()->open != nullptr},
        {"set_pluginconfigs", h.set_pluginconfigs != nullptr},
        /* PROTOCOL=XLP: incoming sessions are served. */
        {"driver_setup[XLP]", connector_driver_of(PROTOCOL_XLP)->setup != nullptr},
        {"session_server[XLP]", connector_driver_of(PROTOCOL_XLP)->session_server != nullptr},
        /* PROTOCOL=HTTP: incoming connections are served. */
        {"driver_setup[HTTP]", connector_driver_of(PROTOCOL_HTTP)->setup != nullptr},
        {"session_server[HTTP]", connector_driver_of(PROTOCOL_HTTP)->session_server != nullptr},
        {"driver_setup[SMTP]", connector_driver_of(PROTOCOL_SMTP)->setup != nullptr},
        {"session_server[SMTP]", connector_driver_of(PROTOCOL_SMTP)->session_server != nullptr},
        /* Incoming MM1, EAIF, MM7, PAP and CMGPAP: requests are served. */
        {"session_server[MM1]", connector_driver_of(PROTOCOL_MM1)->session_server != nullptr},
        {"session_server[EAIF]", connector_driver_of(PROTOCOL_EAIF)->session_server != nullptr},
        {"session_server[MM7]", connector_driver_of(PROTOCOL_MM7)->session_server != nullptr},
        {"session_server[PAP]", connector_driver_of(PROTOCOL_PAP)->session_server != nullptr},
        {"session_server[CMGPAP]", connector_driver_of(PROTOCOL_CMGPAP)->session_server != nullptr},
        /* Mail entries on SMS connectors, HLR look-up answers. */
        {"internet.mail_body", connector_internet()->mail_body != nullptr},
        {"internet.wap_push_si", connector_internet()->wap_push_si != nullptr},
        {"internet.mms_fromqe", connector_internet()->mms_fromqe != nullptr},
        {"internet.mms_submit_pdu", connector_internet()->mms_submit_pdu != nullptr},
        {"internet.hlrlookup_reply", connector_internet()->hlrlookup_reply != nullptr},
        /* PROTOCOL=GSM, and MODEM lines: opened, dialled, answered, hung up. */
        {"driver_setup[GSM]", connector_driver_of(PROTOCOL_GSM)->setup != nullptr},
        {"modem.open", connector_modem()->open != nullptr},
        {"modem.connect", connector_modem()->connect != nullptr},
        {"modem.answer", connector_modem()->answer != nullptr},
        {"modem.disconnect", connector_modem()->disconnect != nullptr},
        /* PROTOCOL=EBE. */
        {"driver_setup[EBE]", connector_driver_of(PROTOCOL_EBE)->setup != nullptr},
        /* PROTOCOL=DLL: the worker of loaded drivers and their HTTP transport. */
        {"driver_setup[DLL]", connector_driver_of(PROTOCOL_DLL)->setup != nullptr},
        {"libraries.steps", connector_libraries()->steps != nullptr},
        {"libraries.unload", connector_libraries()->unload != nullptr},
        {"protodriver_http_transport", h.protodriver_http_transport != nullptr},
        /* Outgoing MMS connectors: MM1, EAIF, MM7, PAP, CMGPAP. */
        {"driver_setup[MM1]", connector_driver_of(PROTOCOL_MM1)->setup != nullptr},
        {"driver_setup[EAIF]", connector_driver_of(PROTOCOL_EAIF)->setup != nullptr},
        {"driver_setup[MM7]", connector_driver_of(PROTOCOL_MM7)->setup != nullptr},
        {"driver_setup[PAP]", connector_driver_of(PROTOCOL_PAP)->setup != nullptr},
        {"driver_setup[CMGPAP]", connector_driver_of(PROTOCOL_CMGPAP)->setup != nullptr},
        /* What each protocol's connector starts with at its creation. */
        {"driver_defaults[SMPP]", connector_driver_of(PROTOCOL_SMPP)->defaults != nullptr},
        {"driver_address_defaults[SMPP]", connector_driver_of(PROTOCOL_SMPP)->address_defaults != nullptr},
        {"driver_settings[SMPP]", connector_driver_of(PROTOCOL_SMPP)->settings != nullptr},
        {"driver_defaults[UCP]", connector_driver_of(PROTOCOL_UCP)->defaults != nullptr},
        {"driver_address_defaults[UCP]", connector_driver_of(PROTOCOL_UCP)->address_defaults != nullptr},
        {"driver_defaults[OIS]", connector_driver_of(PROTOCOL_OIS)->defaults != nullptr},
        {"driver_address_defaults[OIS]", connector_driver_of(PROTOCOL_OIS)->address_defaults != nullptr},
        {"driver_defaults[CIMD2]", connector_driver_of(PROTOCOL_CIMD2)->defaults != nullptr},
        {"driver_address_defaults[CIMD2]", connector_driver_of(PROTOCOL_CIMD2)->address_defaults != nullptr},
        {"driver_settings[CIMD2]", connector_driver_of(PROTOCOL_CIMD2)->settings != nullptr},
        {"driver_defaults[GSM]", connector_driver_of(PROTOCOL_GSM)->defaults != nullptr},
        {"driver_address_defaults[GSM]", connector_driver_of(PROTOCOL_GSM)->address_defaults != nullptr},
        {"driver_settings[GSM]", connector_driver_of(PROTOCOL_GSM)->settings != nullptr},
        {"driver_defaults[HTTP]", connector_driver_of(PROTOCOL_HTTP)->defaults != nullptr},
        {"driver_settings[HTTP]", connector_driver_of(PROTOCOL_HTTP)->settings != nullptr},
        {"driver_defaults[SMTP]", connector_driver_of(PROTOCOL_SMTP)->defaults != nullptr},
        {"driver_address[SMTP]", connector_driver_of(PROTOCOL_SMTP)->address != nullptr},
        {"driver_addressed[SMTP]", connector_driver_of(PROTOCOL_SMTP)->addressed != nullptr},
        {"driver_empty_xauth_is_set[SMTP]", connector_driver_of(PROTOCOL_SMTP)->empty_xauth_is_set != 0},
        {"driver_without_xauth[SMTP]", connector_driver_of(PROTOCOL_SMTP)->without_xauth != nullptr},
        {"driver_defaults[MM7]", connector_driver_of(PROTOCOL_MM7)->defaults != nullptr},
        {"driver_settings[MM7]", connector_driver_of(PROTOCOL_MM7)->settings != nullptr},
        {"driver_without_xauth[CMGPAP]", connector_driver_of(PROTOCOL_CMGPAP)->without_xauth != nullptr},
        {"driver_settings[XLP]", connector_driver_of(PROTOCOL_XLP)->settings != nullptr},
        {"driver_settings[EBE]", connector_driver_of(PROTOCOL_EBE)->settings != nullptr},
        {"driver_address[EBE]", connector_driver_of(PROTOCOL_EBE)->address != nullptr},
        {"driver_defaults[DLL]", connector_driver_of(PROTOCOL_DLL)->defaults != nullptr},
        /* LIBRARY=x.pl: drivers written as scripts. */
        {"libraries.script_open", connector_libraries()->script_open != nullptr},
        /* NOTIFY: STATECHANGE and QUEUESIZE rules send their alerts. */
        {"notifier.state_change", connector_notifier()->state_change != nullptr},
        {"notifier.queue_size", connector_notifier()->queue_size != nullptr},
    };
    for (const auto& [label, is_filled] : kSlots)
        EXPECT_TRUE(is_filled) << label;
}

/* Every CONNECTOR key that a layer above the framework reads has its
 * reader: none of them fails its section in the running server. */
TEST_F(Wiring, EveryKeyOfTheLayersAboveTheFrameworkHasItsReader)
{
    const conf_name_t kKeys[] = {
        CONF_CONNECTOR_USERS,
        CONF_CONNECTOR_ACCESS,
        CONF_CONNECTOR_WHITELIST,
        CONF_CONNECTOR_BLACKLIST,
        CONF_CONNECTOR_LOCALDOMAINS,
        CONF_CONNECTOR_TRUSTED_PROXIES,
        CONF_CONNECTOR_PLUGIN,
        CONF_CONNECTOR_SATPOOL_CREATE,
        CONF_CONNECTOR_SATPOOL_CREATE_IN,
        CONF_CONNECTOR_SATPOOL_LOOKUP,
        CONF_CONNECTOR_SATPOOL_LOOKUP_IN,
        CONF_CONNECTOR_ROUTING,
        CONF_CONNECTOR_REDIRECT_ROUTING,
        CONF_CONNECTOR_CHARGES,
        CONF_CONNECTOR_NOCHARGEFAILED,
        CONF_CONNECTOR_CHARGE_SENT_PDUS,
        CONF_CONNECTOR_URLHANDLER,
        CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP,
        CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP,
        CONF_CONNECTOR_UCP_TO_SMPP_MAP,
        CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP,
        CONF_CONNECTOR_FLOOD,
        CONF_CONNECTOR_NOTIFY,
        CONF_CONNECTOR_RETRYSCHEME,
        CONF_CONNECTOR_HEXID,
        CONF_CONNECTOR_INITSTRING,
        CONF_CONNECTOR_CDMA,
        CONF_CONNECTOR_SMPPTZ,
        CONF_CONNECTOR_MODEM_BPS,
        CONF_CONNECTOR_BILLING_PREFIX,
        CONF_CONNECTOR_USSD_SERVICE_OP,
        CONF_CONNECTOR_DLR_TEXT_FORMAT,
        CONF_CONNECTOR_QUOTEDSUBJECT,
        CONF_CONNECTOR_MIMEBOUNDARY,
        CONF_CONNECTOR_XAUTH,
        CONF_CONNECTOR_XAUTHUSERNAME,
        CONF_CONNECTOR_XAUTHPASSWORD,
        CONF_CONNECTOR_LIBRARY,
    };
    for (conf_name_t key : kKeys)
        EXPECT_NE(connector_key_reader_find(key), nullptr) << dynconf3_get_keyname(key);
}

TEST_F(Wiring, WhatHappensAfterASendReachesTheRoad)
{
    const connector_road_hooks_t& e = *connector_get_road_hooks();
    const std::pair<const char*, bool> kEvents[] = {
        /* A closed session's records that wait for their first report. */
        {"session_closed", e.session_closed != nullptr},
        /* Report entries and PROTOCOL=ROUTE queues go along the road. */
        {"entry_received", e.entry_received != nullptr},
        {"report_owed", e.report_owed != nullptr},
    };
    for (const auto& [label, is_filled] : kEvents)
        EXPECT_TRUE(is_filled) << label;
}

TEST_F(Wiring, TheQueuesRouteThroughTheRoad)
{
    const connector_road_hooks_t& q = *connector_get_road_hooks();
    EXPECT_NE(q.doroute, nullptr);
    /* A target chosen below the road (a move, a forwarded cancel, a
     * report's failover, an alert, the bind proxy) is queued by the road:
     * its records and its answer. */
    EXPECT_NE(q.addqe, nullptr);
    /* A retried entry is told to the plug-ins' after_send. */
    EXPECT_NE(connector_plugins()->result, nullptr);
    /* MERGE: parts are joined, expire, leave their record and are saved
     * with the queue. */
    const connector_joining_t& j = *connector_joining();
    EXPECT_NE(j.merge, nullptr);
    EXPECT_NE(j.expired, nullptr);
    EXPECT_NE(j.unmerge, nullptr);
    EXPECT_NE(j.takeheld, nullptr);
    /* The queue file and the store's entries are loaded at start-up and
     * the queues saved at shutdown by the road. */
    EXPECT_NE(connector_queuefile()->load, nullptr);
    EXPECT_NE(connector_queuefile()->flush, nullptr);
}

TEST_F(Wiring, WaitingEntriesExpireAndOrphansAreRoutedAgain)
{
    /* The main loop's expiry and the reload reach the road: queued
     * entries and orphans past their validity end, and orphans find the
     * routes a new configuration gives. An MX connector's instances take
     * the entries the road chooses for their domains and connect only to
     * the addresses it accepts. */
    const connector_road_queues_t& w = *connector_road_queues();
    EXPECT_NE(w.expire_queued, nullptr);
    EXPECT_NE(w.expire_orphans, nullptr);
    EXPECT_NE(w.reroute_orphans, nullptr);
    EXPECT_NE(w.mail_entry, nullptr);
    EXPECT_NE(w.domain_addr_ok, nullptr);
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

/* Every slot of the tables by which the lower layers reach the ones
 * above: the program fills each, so none is a seam only tests fill. */
TEST_F(Wiring, EverySlotOfTheOtherTablesIsFilled)
{
    const db_plugin_hooks_t& db = *db_plugin_get_hooks();
    const spool_hooks_t& spool = *spool_get_hooks();
    const xmlspool_hooks_t& xml = *xmlspool_get_hooks();
    const qe_db_hooks_t& queues = *qe_db_get_hooks();
    const sat_db_hooks_t& sat = *sat_db_get_hooks();
    const kwsession_db_hooks_t& kwsessions = *kwsession_db_get_hooks();
    const dlr_db_hooks_t& reports = *dlr_db_get_hooks();
    const storerecord_hooks_t& records = *storerecord_get_hooks();
    const log_hooks_t& log = *log_get_hooks();
    const periodic_hooks_t periodic = periodic_get_hooks();
    const timeutil_hooks_t& timeutil = *timeutil_get_hooks();
    const qe_hooks_t& qe = *qe_get_hooks();
    const qe_ctservices_t& ct = *qe_get_ctservices();
    const dynconf3_hooks_t& conf = *dynconf3_get_hooks();
    const dll_eei_hooks_t& eei = *dll_get_eei_hooks();
    const refresh_hooks_t& refresh = *refresh_get_hooks();
    const std::pair<const char*, bool> kSlots[] = {
        /* DB profiles of TYPE=PLUGIN. */
        {"db_plugin.find", db.find != nullptr},
        {"db_plugin.queue", db.queue != nullptr},
        {"db_plugin.have", db.have != nullptr},
        {"db_plugin.call", db.call != nullptr},
        /* The file spool read at start-up, the XML export and import. */
        {"spool.queues_loadfile", spool.queues_loadfile != nullptr},
        {"spool.dlr_load", spool.dlr_load != nullptr},
        {"spool.kwsession_load", spool.kwsession_load != nullptr},
        {"spool.satentry_load", spool.satentry_load != nullptr},
        {"spool.satpool_find", spool.satpool_find != nullptr},
        {"spool.satpool_longest_lifetime", spool.satpool_longest_lifetime != nullptr},
        {"xmlspool.dlr_export", xml.dlr_export != nullptr},
        {"xmlspool.kwsession_export", xml.kwsession_export != nullptr},
        {"xmlspool.queues_insert", xml.queues_insert != nullptr},
        {"xmlspool.dlr_import", xml.dlr_import != nullptr},
        {"xmlspool.kwsession_import", xml.kwsession_import != nullptr},
        /* The stores hand what they load to their owners. */
        {"qe_db.load_one", queues.load_one != nullptr},
        {"qe_db.foreach_queue", queues.foreach_queue != nullptr},
        {"qe_db.foreach_orphan", queues.foreach_orphan != nullptr},
        {"sat_db.find_pool", sat.find_pool != nullptr},
        {"sat_db.for_all_pools", sat.for_all_pools != nullptr},
        {"sat_db.add_entry", sat.add_entry != nullptr},
        {"sat_db.populate", sat.populate != nullptr},
        {"sat_db.copy_to_qe", sat.copy_to_qe != nullptr},
        {"kwsession_db.add_entry", kwsessions.add_entry != nullptr},
        {"kwsession_db.save_all", kwsessions.save_all != nullptr},
        {"dlr_db.create", reports.create != nullptr},
        {"dlr_db.allow_load", reports.allow_load != nullptr},
        {"dlr_db.cache_from_load", reports.cache_from_load != nullptr},
        {"dlr_db.flush", reports.flush != nullptr},
        {"storerecord.connector_name", records.connector_name != nullptr},
        {"storerecord.target_addout", records.target_addout != nullptr},
        /* Time rotation of the connector, plug-in and database logs. */
        {"log.rotate_connectors", log.rotate_connectors != nullptr},
        {"log.rotate_plugins", log.rotate_plugins != nullptr},
        {"log.rotate_databases", log.rotate_databases != nullptr},
        {"periodic.instance_log", periodic.instance_log != nullptr},
        {"timeutil.protocol_name", timeutil.protocol_name != nullptr},
        /* Queue entries: removed from the store, their MMS and proxy data
         * released. */
        {"qe.store_remove", qe.store_remove != nullptr},
        {"qe.mms_destroy", qe.mms_destroy != nullptr},
        {"qe.entryinfo_free", qe.entryinfo_free != nullptr},
        /* What an entry asks of the instance that sends it. */
        {"ctservices.settings", ct.settings != nullptr},
        {"ctservices.log", ct.log != nullptr},
        {"ctservices.getkeyword", ct.getkeyword != nullptr},
        {"ctservices.getaddrton", ct.getaddrton != nullptr},
        {"ctservices.getaddrnpi", ct.getaddrnpi != nullptr},
        {"ctservices.dlrvalue", ct.dlrvalue != nullptr},
        {"ctservices.getprotocolid", ct.getprotocolid != nullptr},
        {"ctservices.get_vp", ct.get_vp != nullptr},
        {"ctservices.getcharcode", ct.getcharcode != nullptr},
        {"ctservices.formatmessage_out", ct.formatmessage_out != nullptr},
        /* DBCONFIG: the configuration kept in the database. */
        {"dynconf3.set_system_value", conf.set_system_value != nullptr},
        /* LIBRARY=x.pl and the XLP reload on behalf of a session. */
        {"dll_eei.call", eei.call != nullptr},
        {"refresh.instance_name", refresh.instance_name != nullptr},
    };
    for (const auto& [label, is_filled] : kSlots)
        EXPECT_TRUE(is_filled) << label;
}

/* The layers are listed once, lowest first: the start walks them in
 * that order and the shutdown backward, whatever order they were set up
 * in. */
TEST_F(Wiring, TheLayersAreListedOnceLowestFirst)
{
    size_t count = 0;
    const layer_t* const* layers = zekd_layer_list(&count);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; i++) {
        EXPECT_NE(layers[i]->init, nullptr) << layers[i]->name;
        names.emplace_back(layers[i]->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"connector", "routing", "road", "smsc", "extension", "internet"}));
}

/* Every configured feature whose sections the server applies has a
 * layer that reads them: none is refused as code that is absent. */
TEST_F(Wiring, EverySectionTheServerAppliesHasItsLayer)
{
    const std::pair<const char*, conf_section_no_t> kSections[] = {
        {"CONNECTOR", CONF_SECTION_CONNECTOR},
        {"CONNECTORGROUP", CONF_SECTION_CONNECTORGROUP},
        {"PLUGIN", CONF_SECTION_PLUGIN},
        {"SATPOOL", CONF_SECTION_SATPOOL},
    };
    for (const auto& [label, section] : kSections)
        EXPECT_TRUE(layers_read_section(section)) << label;
    EXPECT_EQ(run_mode_unavailable(ZEKD_RUNMODE_VERIFY), nullptr);
}

}  // namespace
