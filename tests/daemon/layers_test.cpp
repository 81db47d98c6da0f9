// The wiring of the server program: after the install sequence of zekd
// every slot that a configuration of the examples and the tests reaches is
// filled, so no configured feature is silently off in the running server.
#include <gtest/gtest.h>

#include "connector/connector.h"
#include "connector/connectorqueue.h"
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
        /* Delivery reports. */
        {"dlr_add", h.dlr_add != nullptr},
        {"dlr_extract_and_send", h.dlr_extract_and_send != nullptr},
        {"dlr_setsubmitted_or_fake", h.dlr_setsubmitted_or_fake != nullptr},
        {"dlr_update", h.dlr_update != nullptr},
        /* PROTOCOL=SMPP. */
        {"driver_setup[SMPP]", h.driver_setup[PROTOCOL_SMPP] != nullptr},
        {"connector_handle_received", h.connector_handle_received != nullptr},
        /* AUTOWAPPUSH_IN and mail entries on SMS connectors. */
        {"mail_body", h.mail_body != nullptr},
    };
    for (const auto& [label, is_filled] : kSlots)
        EXPECT_TRUE(is_filled) << label;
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
