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
#include "support/testsupport.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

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

/* The first part of the tree that smtp_dsn_read takes; result 0 when
 * none. */
int find_dsn(mimepart_t* part, smtp_dsn_t* dsn)
{
    int r = smtp_dsn_read(part, dsn);
    for (int i = 0; r == 0 && part->parts != nullptr && i < pbuf_size(part->parts); i++)
        r = find_dsn(static_cast<mimepart_t*>(pbuf_getat(part->parts, i)), dsn);
    return r;
}

TEST(DsnRead, FieldsOfTheDeliveryStatusPart)
{
    const struct {
        const char* label;
        const char* fields;
        int result;
        const char* envid;
        const char* recipient;
        int status;
    } cases[] = {
        {"final recipient only",
         "Reporting-MTA: dns; peer\r\nOriginal-Envelope-ID: QE1234\r\n\r\nFinal-Recipient: rfc822;4670000001\r\n"
         "Action: failed\r\nStatus: 5.0.0\r\n",
         1, "QE1234", "4670000001", 3},
        {"original recipient first",
         "Original-Envelope-ID: QE7\r\n\r\nOriginal-Recipient: rfc822;me@x\r\nFinal-Recipient: rfc822;other\r\n"
         "Action: delivered\r\n",
         1, "QE7", "me@x", 1},
        {"delayed", "Original-Envelope-ID: QE7\r\n\r\nFinal-Recipient: rfc822;a\r\nAction: delayed\r\n", 1, "QE7",
         "a", -1},
        {"no envelope id", "Reporting-MTA: dns; peer\r\n\r\nFinal-Recipient: rfc822;a\r\nAction: failed\r\n", -1, "",
         "a", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string mail = std::string("From: m@p\r\nContent-Type: multipart/report; report-type=delivery-status; "
                                       "boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsorry\r\n--b\r\n"
                                       "Content-Type: message/delivery-status\r\n\r\n") +
                           c.fields + "\r\n--b--\r\n";
        int len = static_cast<int>(mail.size());
        mimemail_t* parsed = mime_parse2(mail.c_str(), len, 2 * len, XLP_MSGTYPE_NORMAL, 0, 0, nullptr, 0);
        ASSERT_NE(parsed, nullptr);
        smtp_dsn_t dsn;
        int r = 0;
        for (int i = 0; r == 0 && parsed->parts != nullptr && i < pbuf_size(parsed->parts); i++)
            r = find_dsn(static_cast<mimepart_t*>(pbuf_getat(parsed->parts, i)), &dsn);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(dsn.envid, c.envid);
        EXPECT_EQ(dsn.recipient, c.recipient);
        EXPECT_EQ(dsn.status, c.status);
        mimemail_free(parsed);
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
