// Envelope parsing of the SMTP server: the address between angle brackets
// and the DSN parameters of MAIL and RCPT.
#include "internet/smtp/smtpserver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/mem.h"
#include "support/connectors.h"
#include "support/testsupport.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::string text_of(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

TEST(AddrParse, AddressAndParameters)
{
    const struct {
        const char* line;
        int result;
        const char* address;
        int dlr;
        const char* orig;
        const char* ret;
        const char* envid;
    } cases[] = {
        {"MAIL FROM:<a@b.c>", 0, "a@b.c", -1, "", "", ""},
        {"MAIL FROM:< a@b.c  >", 0, "a@b.c", -1, "", "", ""},
        {"MAIL FROM:<>", 0, "", -1, "", "", ""},
        {"MAIL FROM:a@b.c", -1, "", -1, "", "", ""},
        {"MAIL FROM:<a@b.c", -1, "", -1, "", "", ""},
        {"MAIL FROM:<a@b.c> RET=HDRS ENVID=QE12", 0, "a@b.c", -1, "", "HDRS", "QE12"},
        {"RCPT TO:<x> NOTIFY=NEVER", 0, "x", 0, "", "", ""},
        {"RCPT TO:<x> NOTIFY=NEV", 0, "x", 0, "", "", ""},
        {"RCPT TO:<x> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;x@y", 0, "x", 1, "rfc822;x@y", "", ""},
        {"RCPT TO:<x> notify=NEVER", 0, "x", -1, "", "", ""},
        {"RCPT TO:<x> BODY ENVID=late", 0, "x", -1, "", "", ""},
    };
    zektest::Connector conn("smtpin");
    zektest::Instance cc(conn, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        smtpsession_t* s = smtpsession_create(nullptr);
        s->cc = cc;
        address_t* a = address_create();
        a->dlr = -1;
        EXPECT_EQ(smtp_addrparse(s, c.line, a), c.result);
        if (c.result == 0) {
            EXPECT_EQ(text_of(&a->formatted), c.address);
        }
        EXPECT_EQ(a->dlr, c.dlr);
        EXPECT_EQ(text_of(&a->orig), c.orig);
        EXPECT_EQ(text_of(&s->ret), c.ret);
        EXPECT_EQ(text_of(&s->envid), c.envid);
        address_free(a);
        smtpsession_free(s);
    }
}

TEST(ParseAuth, MechanismNames)
{
    const struct {
        const char* text;
        int type;
    } cases[] = {{"PLAIN", 1}, {"plain dGVzdA==", 1}, {"LOGIN", 2}, {"login", 2}, {"LOGIN x", 0},
                 {"CRAM-MD5", 4}, {"cram-md5", 4}, {"DIGEST-MD5", 0}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int type = -1;
        smtp_parse_auth(c.text, &type);
        EXPECT_EQ(type, c.type);
    }
}

TEST(IsLocal, DomainsAndBareNames)
{
    zektest::Connector conn("smtpin");
    zektest::Instance cc(conn, 0);
    EXPECT_EQ(smtp_islocal(cc, "a@example.com"), 0);  // without LOCALDOMAINS nothing is local
    conn->localdomains = pbuf_create(2, 2, zek_free);
    pbuf_append(conn->localdomains, xstrdup("example.com"));
    const struct {
        const char* address;
        int local;
    } cases[] = {{"a@example.com", 1}, {"a@EXAMPLE.com", 0}, {"a@other.org", 0}, {"4670000001", 1},
                 {"a@sub.example.com", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(smtp_islocal(cc, c.address), c.local);
    }
}

/* The listener's gate greets a client and waits for its first command. */
TEST(SmtpFirstFrame, OneCommandLineAfterTheGreeting)
{
    const struct {
        const char* label;
        const char* bytes;
        int expected;
    } cases[] = {
        {"nothing", "", 0},
        {"a command begun", "EHLO cli", 0},
        {"a command whole", "EHLO client\r\n", 1},
        {"a bare line end", "HELO client\n", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(smtp_first_frame(c.bytes, static_cast<int>(strlen(c.bytes))), c.expected) << c.label;
    vbuf_t greeting;
    vbuf_init0(&greeting);
    smtp_gate_row.greeting(nullptr, &greeting);
    EXPECT_EQ(std::string(vbuf_tostring(&greeting)), std::string("220 ") + smtp_hostname() + " ESMTP\r\n");
    vbuf_freeptr(&greeting);
}

}  // namespace
