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

TEST_F(Wiring, EverySlotOfTheConnectorTableThatConfigurationsReachIsFilled)
{
    const connector_hooks_t& h = *connector_get_hooks();
    const std::pair<const char*, bool> kSlots[] = {
        /* USERS, ACCESS, ROUTING, CHARGES: the configuration pass. */
        {"accessuser_load", h.accessuser_load != nullptr},
        {"accessuserholder_replace", h.accessuserholder_replace != nullptr},
        {"accessaddr_parse_to_pbuf", h.accessaddr_parse_to_pbuf != nullptr},
        {"routelist_load", h.routelist_load != nullptr},
        {"filterlist_findbyname", h.filterlist_findbyname != nullptr},
        {"satpool_find", h.satpool_find != nullptr},
        /* What a users-file user imposes on its messages. */
        {"au_forcesourceaddr", h.au_forcesourceaddr != nullptr},
        {"au_validate_source", h.au_validate_source != nullptr},
        {"au_vp_limits", h.au_vp_limits != nullptr},
        {"accessuser_release", h.accessuser_release != nullptr},
        /* NOTIFY: the alerts reach their carrier. */
        {"route_alert", h.route_alert != nullptr},
        /* PROTOCOL=SMPP. */
        {"driver_setup[SMPP]", h.driver_setup[PROTOCOL_SMPP] != nullptr},
        /* AUTOWAPPUSH_IN and mail entries on SMS connectors. */
        {"mail_body", h.mail_body != nullptr},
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
