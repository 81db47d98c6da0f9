// Mail composition: delivery reports as text and as RFC 3464 notifications,
// the quoted subject, and header values that cannot add header lines.
#include "internet/smtp/smtpmail.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "model/queuetype.h"
#include "support/connectors.h"

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new zektest::ConnectorEnvironment);

std::string text_of(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

TEST(QuotedSubject, SplitsOnlyABracketedStart)
{
    const struct {
        const char* label;
        const char* quoted;
        int charcode;
        const char* text;
        int bodystart;
        const char* subject;
    } cases[] = {
        {"bracketed word", "[]", 3, "[Hi] there", 4, "Hi"},
        {"no closing bracket", "[]", 3, "[Hi there", -1, ""},
        {"8-bit data never split", "[]", 2, "[Hi] there", -1, ""},
        {"too short", "[]", 3, "[]", -1, ""},
        {"not at the start", "[]", 3, "x[Hi] there", -1, ""},
        {"no setting", nullptr, 3, "[Hi] there", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vbuf_t subject;
        vbuf_init0(&subject);
        EXPECT_EQ(smtp_quotedsubject(c.quoted, c.charcode, c.text, static_cast<int>(std::strlen(c.text)), &subject),
                  c.bodystart);
        EXPECT_EQ(text_of(&subject), c.subject);
        vbuf_freeptr(&subject);
    }
}

TEST(HeaderValue, LineBreaksBecomeSpaces)
{
    vbuf_t out;
    vbuf_init0(&out);
    smtp_append_headervalue(&out, "a\r\nBcc: x@y\nz", -1);
    EXPECT_EQ(text_of(&out), "a  Bcc: x@y z");
    vbuf_freeptr(&out);
}

TEST(AppendNonDefault, LeavesOutDefaultsAndUnset)
{
    vbuf_t out;
    vbuf_init0(&out);
    smtp_appendnondefault(&out, "DLR", 0, 0);
    smtp_appendnondefault(&out, "DCS", INT_MIN, -1);
    smtp_appendnondefault(&out, "DLR", 1, 0);
    EXPECT_EQ(text_of(&out), "\r\nX-ZEK-Option-DLR: 1");
    vbuf_freeptr(&out);
}

struct Report {
    int status;
    bool dlraddress;
    const char* subject;
    const char* body;
};

TEST(DeliveryReport, NotificationBytes)
{
    const Report cases[] = {
        {1, true, "Delivery notification (success)",
         "--abc\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nYour message (id QE42) was successfully delivered "
         "to\r\nrfc822;me@x.\r\n\r\n--abc\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; "
         "\r\nOriginal-Envelope-ID: QE42\r\n\r\nOriginal-Recipient: rfc822;me@x\r\nFinal-Recipient: "
         "rfc822;4512345678\r\nAction: delivered (1)\r\n\r\n--abc--\r\n"},
        {5, false, "Delivery notification (failure)",
         "--abc\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nYour message (id QE42) could not be delivered "
         "to\r\n4512345678.\r\n\r\n--abc\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; "
         "\r\nOriginal-Envelope-ID: QE42\r\n\r\nFinal-Recipient: rfc822;4512345678\r\nAction: failed (5)\r\n\r\n"
         "--abc--\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        zektest::Connector conn("smtpout");
        conn->flags |= CONNECTOR_FLAGBIT_DSN;
        zektest::Instance cc(conn, 0);
        QE* qe = qe_create();
        qe_option_replaceint(qe, XLP_KEY_STATUS, c.status);
        qe_option_replace(qe, XLP_KEY_MESSAGEIDIN, "QE42");
        qe_option_replace(qe, XLP_KEY_DESTADDR, "4512345678");
        if (c.dlraddress)
            qe_option_replace(qe, XLP_KEY_DLRADDRESS, "rfc822;me@x");
        vbuf_t body, subject;
        vbuf_init0(&body);
        vbuf_init0(&subject);
        smtp_builddlr(cc, qe, &body, &subject);
        EXPECT_EQ(text_of(&subject), c.subject);
        EXPECT_EQ(text_of(&body), c.body);
        vbuf_freeptr(&body);
        vbuf_freeptr(&subject);
        qe_free(qe);
    }
}

TEST(DeliveryReport, PlainTextWithoutDsn)
{
    zektest::Connector conn("smtpout");
    zektest::Instance cc(conn, 0);
    QE* qe = qe_create();
    qe_option_replaceint(qe, XLP_KEY_STATUS, 1);
    qe_option_replace(qe, XLP_KEY_MESSAGEIDIN, "QE7\r\nX: y");
    vbuf_t body, subject;
    vbuf_init0(&body);
    vbuf_init0(&subject);
    smtp_builddlr(cc, qe, &body, &subject);
    EXPECT_EQ(text_of(&subject), "Delivery receipt");
    EXPECT_EQ(text_of(&body), "Message: QE7  X: y\r\nStatus: 1\r\n");
    vbuf_freeptr(&body);
    vbuf_freeptr(&subject);
    qe_free(qe);
}

}  // namespace
