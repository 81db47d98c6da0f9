// Envelope parsing of the SMTP server: the address between angle brackets
// and the DSN parameters of MAIL and RCPT.
#include "internet/smtp/smtpserver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/mem.h"
#include "internet/smtp/smtpclient.h"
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

/* The listener's gate greets a client and waits for its first command;
 * an AUTH that the server prompts for is one frame with the lines that
 * answer its prompts. */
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
        {"AUTH PLAIN with its credentials", "AUTH PLAIN AGEAYg==\r\n", 1},
        {"AUTH LOGIN waits for its user name", "AUTH LOGIN\r\n", 0},
        {"and for its password", "auth login\r\ndXNlcg==\r\n", 0},
        {"AUTH LOGIN whole", "AUTH LOGIN\r\ndXNlcg==\r\ncGFzcw==\r\n", 1},
        {"AUTH CRAM-MD5 waits for its answer", "AUTH CRAM-MD5\r\n", 0},
        {"AUTH CRAM-MD5 whole", "AUTH CRAM-MD5\r\ndXNlciAwMDAw\r\n", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(smtp_first_frame(c.bytes, static_cast<int>(strlen(c.bytes))), c.expected) << c.label;
    vbuf_t greeting;
    vbuf_init0(&greeting);
    smtp_gate_row.greeting(nullptr, &greeting);
    EXPECT_EQ(std::string(vbuf_tostring(&greeting)), std::string("220 ") + smtp_hostname() + " ESMTP\r\n");
    vbuf_freeptr(&greeting);
}

/* Before its log-in a client's commands are answered by the gate as the
 * server would answer them; only AUTH (with XAUTH, else MAIL) and
 * STARTTLS take an instance. */
TEST(SmtpBeforeLogin, TheGateSpeaksUntilTheLogIn)
{
    const std::string host = smtp_hostname();
    const struct {
        const char* label;
        const char* xauth;
        int tls;
        std::string line;
        int used; /* 0: for an instance; negative: closed after */
        std::string answer;
    } cases[] = {
        {"EHLO offers AUTH", "PLAIN", 0, "EHLO c\r\n", 8, "250-" + host + " Hello c\r\n250 AUTH PLAIN\r\n"},
        {"EHLO offers STARTTLS", nullptr, 1, "EHLO c\r\n", 8, "250-" + host + " Hello c\r\n250-STARTTLS\r\n250 ok\r\n"},
        {"HELO", nullptr, 0, "HELO c\n", 7, "250 " + host + " Hello c\r\n"},
        {"NOOP", "PLAIN", 0, "NOOP\r\n", 6, "250 ok\r\n"},
        {"RSET", "PLAIN", 0, "RSET\r\n", 6, "250 Reset state\r\n"},
        {"an empty line is ignored", "PLAIN", 0, "\r\n", 2, ""},
        {"QUIT closes", "PLAIN", 0, "QUIT\r\n", -6, "221 Closing connection\r\n"},
        {"MAIL before AUTH", "PLAIN", 0, "MAIL FROM:<a@b>\r\n", 17, "530 Authentication required\r\n"},
        {"AUTH goes to an instance", "PLAIN", 0, "AUTH PLAIN AGEAYg==\r\n", 0, ""},
        {"AUTH LOGIN whole too", "LOGIN", 0, "AUTH LOGIN\r\ndXNlcg==\r\ncGFzcw==\r\n", 0, ""},
        {"a mechanism the connector does not take", "PLAIN", 0, "AUTH LOGIN\r\nx\r\ny\r\n", 12,
         "504 Unsupported protocol\r\n"},
        {"PLAIN without its credentials", "PLAIN", 0, "AUTH PLAIN\r\n", 12, "535 auth failure\r\n"},
        {"STARTTLS too", "PLAIN", 1, "STARTTLS\r\n", 0, ""},
        {"before STARTTLS where it is forced", "PLAIN", 2, "AUTH PLAIN x\r\n", 14,
         "530 Must issue a STARTTLS command first\r\n"},
        {"without XAUTH MAIL goes to an instance", nullptr, 0, "MAIL FROM:<a@b>\r\n", 0, ""},
        {"RCPT before MAIL", nullptr, 0, "RCPT TO:<x>\r\n", 13, "503 Need MAIL first\r\n"},
        {"an unknown command", nullptr, 0, "XYZZY\r\n", 7, "502 Command unrecognized\r\n"},
        {"only the first line counts", "PLAIN", 0, "NOOP\r\nAUTH PLAIN x\r\n", 6, "250 ok\r\n"},
    };
    zektest::Connector conn("smtpin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        conn->xauth = c.xauth != nullptr ? const_cast<char*>(c.xauth) : nullptr;
        conn->tls = c.tls;
        vbuf_t answer;
        vbuf_init0(&answer);
        EXPECT_EQ(smtp_before_login(conn, c.line.data(), static_cast<int>(c.line.size()), &answer), c.used);
        EXPECT_EQ(text_of(&answer), c.answer);
        vbuf_freeptr(&answer);
    }
    conn->xauth = nullptr;
    conn->tls = 0;
}

/* Within an AUTH exchange the gate writes the prompts, one as each line
 * comes, so that no instance waits for a client's credentials. */
TEST(SmtpGatePrompt, TheGateAsksForTheCredentials)
{
    const std::string user = "334 VXNlcm5hbWU6\r\n";
    const std::string password = "334 UGFzc3dvcmQ6\r\n";
    const std::string long_line(1100, 'x');
    const struct {
        const char* label;
        const char* xauth;
        std::string bytes;
        int said;
        int used; /* negative: closed after */
        std::string answer;
        int said_after;
    } cases[] = {
        {"a command begun", "LOGIN", "EHLO cli", 0, 0, "", 0},
        {"AUTH LOGIN asks for the user name", "LOGIN", "AUTH LOGIN\r\n", 0, 0, user, 1},
        {"once", "LOGIN", "AUTH LOGIN\r\ndXNl", 1, 0, "", 1},
        {"then for the password", "LOGIN", "AUTH LOGIN\r\ndXNlcg==\r\n", 1, 0, password, 2},
        {"both when the user name came unasked", "", "AUTH LOGIN\r\ndXNlcg==\r\n", 0, 0, user + password, 2},
        {"a mechanism the connector does not take", "PLAIN", "AUTH LOGIN\r\n", 0, 12, "504 Unsupported protocol\r\n",
         0},
        {"no AUTH without XAUTH", nullptr, "AUTH LOGIN\r\n", 0, 12, "502 Command unrecognized\r\n", 0},
        {"a command line begun is left to the budget", "LOGIN", "EHLO " + long_line, 0, 0, "", 0},
        {"a credential line too long", "LOGIN", "AUTH LOGIN\r\n" + long_line, 1, -1112, "500 Line too long\r\n", 1},
    };
    zektest::Connector conn("smtpin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        conn->xauth = c.xauth != nullptr ? const_cast<char*>(c.xauth) : nullptr;
        vbuf_t answer;
        vbuf_init0(&answer);
        int said = c.said;
        EXPECT_EQ(smtp_gate_prompt(conn, c.bytes.data(), static_cast<int>(c.bytes.size()), &said, &answer), c.used);
        EXPECT_EQ(text_of(&answer), c.answer);
        EXPECT_EQ(said, c.said_after);
        vbuf_freeptr(&answer);
    }
    /* CRAM-MD5 gets its challenge, which names the host. */
    conn->xauth = const_cast<char*>("CRAM-MD5");
    vbuf_t answer;
    vbuf_init0(&answer);
    int said = 0;
    const std::string auth = "AUTH CRAM-MD5\r\n";
    EXPECT_EQ(smtp_gate_prompt(conn, auth.data(), static_cast<int>(auth.size()), &said, &answer), 0);
    std::string got = text_of(&answer);
    ASSERT_EQ(got.rfind("334 ", 0), 0u) << got;
    EXPECT_NE(smtp_unbase64(got.substr(4, got.size() - 6).c_str()).find(std::string("@") + smtp_hostname() + ">"),
              std::string::npos)
        << got;
    EXPECT_EQ(said, 1);
    vbuf_freeptr(&answer);
    conn->xauth = nullptr;
}

}  // namespace
