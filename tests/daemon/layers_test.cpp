// The wiring of the server program: after the install sequence of zekd
// every slot that a configuration of the examples and the tests reaches is
// filled, so no configured feature is silently off in the running server.
#include <gtest/gtest.h>

#include "connector/connector.h"
#include "connector/connectorqueue.h"
#include "connector/reportevents.h"
#include "daemon/layers.h"
#include "daemon/run.h"
#include "model/queuetype.h"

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
        {"driver_loadmap", config.driver_loadmap != nullptr},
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
        /* IP access of accepted peers. */
        {"ipaccess_isok", access.ipaccess_isok != nullptr},
        {"ipaccess_globally_denied", access.ipaccess_globally_denied != nullptr},
        {"ipaccess_globally_allowed", access.ipaccess_globally_allowed != nullptr},
        /* CMR and REDIRECT_ROUTING. */
        {"cmr_route", access.cmr_route != nullptr},
        {"cmr_add", access.cmr_add != nullptr},
        {"routelist_route", access.routelist_route != nullptr},
        /* NOTIFY: the alerts reach their carrier. */
        {"route_alert", access.route_alert != nullptr},
        /* The release of the user holders. */
        {"accessuserholder_free", h.accessuserholder_free != nullptr},
        /* A reload's users replace those of running sessions in place. */
        {"accessuserholder_replace", h.accessuserholder_replace != nullptr},
        /* PROTOCOL=SMPP. */
        {"driver_setup[SMPP]", h.driver_setup[PROTOCOL_SMPP] != nullptr},
        /* Mail entries on SMS connectors, HLR look-up answers. */
        {"mail_body", extension.mail_body != nullptr},
        {"hlrlookup_reply", extension.hlrlookup_reply != nullptr},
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
        {"report_received", e.report_received != nullptr},
        {"session_closed", e.session_closed != nullptr},
        {"cancel_info", e.cancel_info != nullptr},
        /* Report entries and PROTOCOL=ROUTE queues go along the road. */
        {"entry_received", e.entry_received != nullptr},
        {"report_owed", e.report_owed != nullptr},
    };
    for (const auto& [label, is_filled] : kEvents)
        EXPECT_TRUE(is_filled) << label;
    /* The route log and charging are not in this build: their keys are
     * refused. */
    EXPECT_EQ(e.entry_requeued, nullptr);
    EXPECT_EQ(e.entry_charged, nullptr);
}

TEST_F(Wiring, TheQueuesRouteThroughTheRoad)
{
    const connectorqueue_hooks_t& q = *connectorqueue_get_hooks();
    EXPECT_NE(q.route, nullptr);
    EXPECT_NE(q.doroute, nullptr);
}

TEST_F(Wiring, TheStartUpStepsOfTheServerAreFilled)
{
    EXPECT_NE(server_hooks.connector_createall, nullptr);
    EXPECT_NE(server_hooks.routelist_init, nullptr);
    EXPECT_NE(server_hooks.queues_load, nullptr);
}

}  // namespace
