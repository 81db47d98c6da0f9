// What the server takes from a received mail: the Action of a delivery
// status notification and the Received header of a relayed mail.
#include "internet/smtp/smtpreceive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <climits>
#include <cstring>
#include <string>

#include "support/connectors.h"
#include "support/pinnedzone.h"

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new zektest::ConnectorEnvironment);

std::string text_of(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

TEST(DsnAction, FinalStatesOnly)
{
    const struct {
        const char* action;
        int status;
    } cases[] = {
        {"delivered", 1}, {"relayed", 10}, {"expanded", 10}, {"failed", 3},
        {"failed (5)", 5}, {"delayed", -1}, {"Delivered", 1}, {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(smtp_dsn_action_status(c.action, static_cast<int>(std::strlen(c.action))), c.status);
    }
}

TEST(ReceivedHeader, OffsetOfThatInstant)
{
    const struct {
        const char* tz;
        time_t when;
        const char* second;
    } cases[] = {
        {"UTC", 1751371200, "; 1 Jul 2025 12:00:00 +0000\r\n"},
        {"Europe/Copenhagen", 1751371200, "; 1 Jul 2025 14:00:00 +0200 (CEST)\r\n"},
        {"Europe/Copenhagen", 1736942400, "; 15 Jan 2025 13:00:00 +0100\r\n"},
        {"America/New_York", 1736942400, "; 15 Jan 2025 07:00:00 -0500\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        zektest::PinnedZone zone(c.tz);
        zektest::Connector conn("smtpin");
        zektest::Instance cc(conn, 0);
        vbuf_t a, b;
        vbuf_init0(&a);
        vbuf_init0(&b);
        smtp_received_header(cc, "17", c.when, &a, &b);
        EXPECT_EQ(text_of(&b), c.second);
        EXPECT_EQ(text_of(&a).rfind("Received: from  by localhost (ZEK ", 0), 0u) << text_of(&a);
        EXPECT_NE(text_of(&a).find(") id 17\r\n\tfor "), std::string::npos) << text_of(&a);
        vbuf_freeptr(&a);
        vbuf_freeptr(&b);
    }
}

}  // namespace
