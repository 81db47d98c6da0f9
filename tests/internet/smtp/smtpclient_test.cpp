// The client's retry classification and the bytes it puts on the wire:
// dot-stuffing of DATA, xtext of DSN parameters and refused addresses.
#include "internet/smtp/smtpclient.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "support/connectors.h"
#include "support/testsupport.h"

namespace {

// Calls four functions of the SMTP client directly, with no server: the retry classification runs
// on a connector instance, the three text functions on plain strings. Each table row runs under a
// SCOPED_TRACE, so a failure names its input. Encoded output is collected in a vbuf_t, copied out
// by text_of and then freed.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::string text_of(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

TEST(UpdateRetries, ReplyCodesDecideRetryAndHold)
{
    const struct {
        int status;
        // The MX flag changes the outcome for 454: with it only the domain is held, without it a
        // connection failure is noted as well.
        bool mx;
        int before;
        // Compared as a whole value, so a row also proves which bits are cleared: 550 starts with
        // SMTP_RETRY_ENTRY and must end with 0.
        int after;
    } cases[] = {
        {421, false, 0, SMTP_RETRY_ENTRY | SMTP_RETRY_HOLDDOMAIN},
        {451, true, 0, SMTP_RETRY_ENTRY | SMTP_RETRY_HOLDDOMAIN},
        {452, false, 0, SMTP_RETRY_ENTRY | SMTP_RETRY_HOLDDOMAIN},
        {450, false, 0, SMTP_RETRY_ENTRY | SMTP_RETRY_HOLDDOMAIN},
        {454, false, 0, SMTP_RETRY_HOLDDOMAIN | SMTP_RETRY_CONNFAIL},
        {454, true, 0, SMTP_RETRY_HOLDDOMAIN},
        {500, false, SMTP_RETRY_ENTRY, SMTP_RETRY_CONNFAIL},
        {501, true, SMTP_RETRY_ENTRY, SMTP_RETRY_HOLDDOMAIN},
        {550, false, SMTP_RETRY_ENTRY, 0},
        {552, false, SMTP_RETRY_ENTRY, 0},
        {554, false, 0, 0},
        {-1, false, 0, SMTP_RETRY_ENTRY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        zektest::Connector conn("smtpout");
        if (c.mx)
            conn->flags |= CONNECTOR_FLAGBIT_MX;
        zektest::Instance cc(conn, 0);
        cc->retryflags = c.before;
        smtp_update_retries(cc, 0, 0, c.status);
        EXPECT_EQ(cc->retryflags, c.after);
    }
}

TEST(DotStuff, NoLineOfTheTextCanEndTheData)
{
    const struct {
        const char* in;
        // A bare LF comes out as CRLF, and a dot after it counts as the start of a line and is
        // doubled too.
        const char* out;
    } cases[] = {
        {"a\r\n.\r\nMAIL FROM:<x>", "a\r\n..\r\nMAIL FROM:<x>"},
        {".start", "..start"},
        {"bare\n.\nlf", "bare\r\n..\r\nlf"},
        {"a.b\r\n", "a.b\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        vbuf_t out;
        vbuf_init0(&out);
        smtp_dotstuff(c.in, static_cast<int>(std::strlen(c.in)), &out);
        EXPECT_EQ(text_of(&out), c.out);
        vbuf_freeptr(&out);
    }
}

TEST(Xtext, EncodesPlusEqualsAndControls)
{
    vbuf_t out;
    vbuf_init0(&out);
    smtp_xtext("a+b=c d\r\n", &out);
    // An encoded character is a plus and two uppercase hex digits, so the plus itself, 0x2B, has
    // to become +2B.
    EXPECT_EQ(text_of(&out), "a+2Bb+3Dc+20d+0D+0A");
    vbuf_freeptr(&out);
}

TEST(AddressOk, RefusesWhatCouldBreakTheEnvelope)
{
    const struct {
        const char* address;
        int ok;
    } cases[] = {{"user@example.com", 1}, {"", 1}, {"a>b", 0}, {"a<b", 0}, {"a\r\nRCPT TO:<x>", 0}, {"a\nb", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(smtp_address_ok(c.address), c.ok);
    }
}

}  // namespace
