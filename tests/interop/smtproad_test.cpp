// The SMTP connectors of a real zekd against independently written peers:
// Debian's swaks as the mail client of the incoming connector, Debian's
// python3-aiosmtpd as the mail server of the outgoing one, and an npm
// "smpp" message centre where received mail goes on as SMS. TLS runs on a
// self-signed certificate made for the test.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/pinnedzone.h"
#include "support/roadtexts.h"
#include "support/smppoctets.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::fields_of;
using zektest::hex_of;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

/* A self-signed certificate and its key in one PEM file, as the
 * connectors' SSL_KEYFILE takes them; "" when openssl failed. */
zektest::RunResult swaks(int port, const std::vector<std::string>& extra)
{
    std::vector<std::string> argv = {zektest::find_program("swaks"), "--server", "127.0.0.1",
                                     "--port", std::to_string(port), "--helo", "client.example",
                                     "--timeout", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return zektest::run_program(argv, {}, std::chrono::seconds(40));
}

/* Reads what the server sends on fd into got until done(got) holds, the
 * connection ends or the limit passes. */
void read_until(int fd, std::string& got, const std::function<bool(const std::string&)>& done)
{
    struct timeval tv = {0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    zektest::poll_until(
        [&] {
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            return n == 0 || done(got);
        },
        std::chrono::seconds(15));
}

/* Writes text to a fresh connection and collects the server's replies
 * until a reply line starting with until has come. */
std::string converse(int port, const std::string& text, const std::string& until)
{
    int fd = zektest::connect_loopback_port(port);
    if (fd < 0)
        return "no connection";
    std::string got;
    read_until(fd, got, [](const std::string& g) { return g.find("220 ") != std::string::npos; });
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    read_until(fd, got, [&](const std::string& g) { return g.find("\r\n" + until) != std::string::npos; });
    close(fd);
    return got;
}

class SmtpRoad : public ::testing::Test {
protected:
    void SetUp() override { ZEK_REQUIRE_NPM_PEERS(); }

    /* The message centre and a zekd whose incoming SMTP connector
     * "smtpin" (with the keys of `in`) routes to it over SMPP. */
    bool start_to_centre(const std::string& in)
    {
        centre = std::make_unique<zektest::Peer>(std::vector<std::string>{"node", kPeers + "smpproad_centre.js", "{}"});
        std::vector<std::string> centre_port = centre->wait_for("port ");
        if (centre_port.size() != 1)
            return false;
        port = zektest::free_port();
        zekd = std::make_unique<zektest::Zekd>();
        zekd->dir().write("users", "zek pw\n");
        zekd->configure("CONNECTOR smtpin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                        std::to_string(port) + "\nROUTE=centre\nLOGPDU=1\n" + in +
                        ">\nCONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                        centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\n>\n");
        return zekd->start();
    }

    /* The centre that reads each text with its own decoders and a zekd
     * whose incoming SMTP connector "smtpin" routes to it over SMPP; in
     * and out are further keys of the two connectors. */
    bool start_to_text_centre(const std::string& in, const std::string& out)
    {
        centre = std::make_unique<zektest::Peer>(std::vector<std::string>{"node", kPeers + "smpptext_centre.js"});
        std::vector<std::string> centre_port = centre->wait_for("port ");
        if (centre_port.size() != 1)
            return false;
        port = zektest::free_port();
        zekd = std::make_unique<zektest::Zekd>();
        zekd->configure("CONNECTOR smtpin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                        std::to_string(port) + "\nROUTE=centre\n" + in +
                        ">\nCONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                        centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\n" + out + ">\n");
        return zekd->start();
    }

    /* Mails to dest (the rest of its header after the To field, then its
     * body), the count'th text the centre gets, and returns the fields of
     * the centre's line for dest (none when it did not come). */
    std::map<std::string, std::string> text_at_centre(const std::string& dest, const std::string& rest, size_t count)
    {
        std::string mail = "From: a@example.com\r\nTo: " + dest + "@example.com\r\n" + rest;
        std::string got = converse(port, "EHLO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<" + dest +
                                             ">\r\nDATA\r\n" + mail + ".\r\nQUIT\r\n", "221 ");
        EXPECT_NE(got.find("250 Message accepted"), std::string::npos) << got;
        std::vector<std::string> texts = centre->wait_for("got text ", count, std::chrono::seconds(30));
        EXPECT_EQ(texts.size(), count) << centre->out() << zekd->log("connector.smtpin")
                                       << zekd->log("connector.centre");
        std::vector<std::string> lines = lines_with(centre->out(), "got text dest=" + dest + " ");
        return lines.empty() ? std::map<std::string, std::string>{} : fields_of(lines[0]);
    }

    /* aiosmtpd as the mail server and a zekd (configured, not started)
     * whose incoming SMTP connector "smtpin" (with the keys of `in`)
     * routes to the outgoing "mailout" (keys of `out`) towards it. */
    bool configure_mail_relay(const std::string& in, const std::string& out)
    {
        int mailport = zektest::free_port();
        mailserver = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"/usr/bin/python3", kPeers + "smtp_peer.py", std::to_string(mailport), "{}"});
        if (mailserver->wait_for("port ").size() != 1)
            return false;
        port = zektest::free_port();
        zekd = std::make_unique<zektest::Zekd>();
        zekd->configure("CONNECTOR smtpin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                        std::to_string(port) + "\nROUTE=mailout\n" + in +
                        ">\nCONNECTOR mailout <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                        std::to_string(mailport) + "\n" + out + ">\n");
        return true;
    }

    void stop()
    {
        EXPECT_EQ(zekd->stop(), 0);
        expect_clean_output(*zekd);
    }

    zektest::TempDir tmp{"zek-smtp"};
    std::unique_ptr<zektest::Peer> centre;
    std::unique_ptr<zektest::Peer> mailserver;
    std::unique_ptr<zektest::Zekd> zekd;
    int port = 0;
};

// A mail over STARTTLS, or in the clear (where the listener reads the
// AUTH exchange before an instance does), authenticated by each
// mechanism, becomes an SMS whose text starts with the subject and which
// asks for a receipt as its X-ZEK-Option-DLR header says. No password
// reaches a log.
TEST_F(SmtpRoad, AuthenticatedMailBecomesAnSms)
{
    std::string keyfile = zektest::make_keyfile(tmp);
    ASSERT_FALSE(keyfile.empty());
    ASSERT_TRUE(start_to_centre("USERS=users\nXAUTH=\nTLS=ALLOW\nSSL_KEYFILE=" + keyfile + "\nUSESUBJECT=1\n"))
        << (zekd ? zekd->output() + zekd->log("general") : "");
    const char* mechanisms[] = {"PLAIN", "LOGIN", "CRAM-MD5"};
    int n = 0;
    /* swaks marks what it reads over TLS "<~", in the clear "<-" (a
     * refusal "<~*" and "<**"). */
    for (bool tls : {true, false})
        for (const char* mech : mechanisms) {
            SCOPED_TRACE(std::string(tls ? "over TLS " : "in the clear ") + mech);
            std::vector<std::string> args = {"--auth", mech, "--auth-user", "zek", "--auth-password", "pw",
                                             "--from", "sender@example.com", "--to", "4670000001", "--header",
                                             "Subject: Hello", "--header", "X-ZEK-Option-DLR: 1", "--body", "World"};
            if (tls)
                args.insert(args.begin(), "--tls");
            zektest::RunResult r = swaks(port, args);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find(std::string(tls ? "<~" : "<-") + "  250 Message accepted (id="), std::string::npos)
                << r.out;
            n++;
            std::vector<std::string> got = centre->wait_for("got submit_sm", static_cast<size_t>(n));
            ASSERT_EQ(got.size(), static_cast<size_t>(n)) << centre->out() << zekd->log("connector.smtpin");
            auto f = fields_of(lines_with(centre->out(), "got submit_sm ").back());
            EXPECT_EQ(f["dest"], "4670000001");
            EXPECT_EQ(f["registered_delivery"], "1");
            EXPECT_EQ(f["text"], hex_of("Hello World"));
        }
    // A wrong password is refused, over TLS and in the clear.
    zektest::RunResult bad = swaks(port, {"--tls", "--auth", "PLAIN", "--auth-user", "zek", "--auth-password",
                                          "nope", "--from", "a@example.com", "--to", "4670000001"});
    EXPECT_NE(bad.out.find("<~* 535 auth failure"), std::string::npos) << bad.out;
    zektest::RunResult clear = swaks(port, {"--auth", "LOGIN", "--auth-user", "zek", "--auth-password", "nope",
                                            "--from", "a@example.com", "--to", "4670000001"});
    EXPECT_NE(clear.out.find("<** 535 auth failure"), std::string::npos) << clear.out;
    std::string logs = zekd->log("pdu.smtpin") + zekd->log("connector.smtpin") + zekd->log("general");
    EXPECT_EQ(logs.find("cHc"), std::string::npos);  // Base64 of the password's start
    EXPECT_EQ(logs.find("password `pw'"), std::string::npos);
    EXPECT_EQ(logs.find("nope"), std::string::npos);
    stop();
}

// The reply table for a client that may not relay, for mail past
// MAXMESSAGELENGTH, for commands before STARTTLS on a FORCE connector, for
// over-long lines and for commands smuggled in after STARTTLS.
TEST_F(SmtpRoad, RefusalsOfTheReplyTable)
{
    std::string keyfile = zektest::make_keyfile(tmp);
    ASSERT_FALSE(keyfile.empty());
    ASSERT_TRUE(start_to_centre("LOCALDOMAINS=example.com\nLOCALIPS=10.9.9.9\nMAXMESSAGELENGTH=200\n"))
        << (zekd ? zekd->output() + zekd->log("general") : "");
    // A foreign sender may not relay to a foreign domain.
    zektest::RunResult relay = swaks(port, {"--from", "a@foreign.org", "--to", "b@other.org"});
    EXPECT_NE(relay.out.find("<** 591 access denied"), std::string::npos) << relay.out;
    // A local sender from an address outside LOCALIPS is refused at MAIL.
    zektest::RunResult local = swaks(port, {"--from", "a@example.com", "--to", "b@example.com"});
    EXPECT_NE(local.out.find("<** 591 access denied"), std::string::npos) << local.out;

    // A one-line mail of the limit less 2 bytes (its line end) and one
    // byte more.
    const struct {
        int length;
        const char* reply;
    } sizes[] = {{198, "250 Message accepted"}, {199, "552 Invalid message size"}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.length);
        std::string got = converse(port,
                                   "EHLO c\r\nMAIL FROM:<a@foreign.org>\r\nRCPT TO:<4670000001>\r\nDATA\r\n" +
                                       std::string(static_cast<size_t>(s.length), 'a') + "\r\n.\r\nQUIT\r\n",
                                   "221 ");
        EXPECT_NE(got.find(s.reply), std::string::npos) << got;
    }
    // An over-long command line, a bare LF line and a lower-case MAIL.
    std::string got = converse(port, "EHLO c\r\n" + std::string(5000, 'x') + "\r\nmail from:<a@foreign.org>\nQUIT\r\n",
                               "221 ");
    EXPECT_NE(got.find("502 Command unrecognized"), std::string::npos) << got;
    EXPECT_NE(got.find("250 ok"), std::string::npos) << got;
    // Too many recipients are refused, one by one.
    std::string many = "EHLO c\r\nMAIL FROM:<a@foreign.org>\r\n";
    for (int i = 0; i < 1001; i++)
        many += "RCPT TO:<" + std::to_string(4600000000 + i) + ">\r\n";
    got = converse(port, many + "QUIT\r\n", "221 ");
    // EHLO, MAIL and the first 1000 recipients.
    EXPECT_EQ(zektest::Zekd::occurrences(got, "250 ok\r\n"), 1002u);
    EXPECT_NE(got.find("452 too many recipients"), std::string::npos);
    EXPECT_TRUE(zekd->running());
    stop();
}

// A mail whose client goes away before the final "." is not submitted,
// and the server goes on.
TEST_F(SmtpRoad, MailWithoutItsEndIsNotSubmitted)
{
    ASSERT_TRUE(start_to_centre("IDLETIMEOUT=60\n")) << (zekd ? zekd->output() : "");
    int fd = zektest::connect_loopback_port(port);
    ASSERT_GE(fd, 0);
    std::string cmds = "EHLO c\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<4670000001>\r\nDATA\r\nSubject: x\r\n\r\nbody\r\n";
    send(fd, cmds.data(), cmds.size(), MSG_NOSIGNAL);
    std::string got;
    read_until(fd, got, [](const std::string& g) { return g.find("354 ") != std::string::npos; });
    EXPECT_NE(got.find("354 Enter mail"), std::string::npos) << got;
    close(fd);
    EXPECT_TRUE(zekd->running());
    EXPECT_TRUE(centre->wait_for("got submit_sm", 1, std::chrono::milliseconds(500)).empty());
    stop();
}

// An SMS routed to an outgoing SMTP connector reaches aiosmtpd as a mail
// over STARTTLS after AUTH; aiosmtpd announces no DSN, so MAIL and RCPT
// carry no DSN parameters. A 451 keeps the entry for another try.
TEST_F(SmtpRoad, ClientDeliversToAMailServer)
{
    std::string keyfile = zektest::make_keyfile(tmp);
    ASSERT_FALSE(keyfile.empty());
    const char* mechanisms[] = {"PLAIN", "LOGIN"};
    for (const char* mech : mechanisms) {
        SCOPED_TRACE(mech);
        int mailport = zektest::free_port();
        mailserver = std::make_unique<zektest::Peer>(std::vector<std::string>{
            "/usr/bin/python3", kPeers + "smtp_peer.py", std::to_string(mailport),
            R"({"cert":")" + tmp.file("cert.pem") + R"(","key":")" + tmp.file("key.pem") +
                R"(","users":{"zek":"s3cret"},"replies":["451 try later"]})"});
        ASSERT_EQ(mailserver->wait_for("port ").size(), 1u) << mailserver->err();
        port = zektest::free_port();
        zekd = std::make_unique<zektest::Zekd>();
        zekd->configure("CONNECTOR smtpin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                        std::to_string(port) +
                        "\nROUTE=mailout\n>\nCONNECTOR mailout <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\n"
                        "ADDRESS=127.0.0.1:" + std::to_string(mailport) + "\nTLS=FORCE\nSSL_KEYFILE=" + keyfile +
                        "\nXAUTH=" + mech + "\nXAUTHUSERNAME=zek\nXAUTHPASSWORD=s3cret\nDSN=1\nDOMAIN=gw.example\n"
                        "RETRYTIME=1\nLOGPDU=1\n>\n");
        ASSERT_TRUE(zekd->start()) << zekd->output() << zekd->log("general");
        zektest::RunResult r = swaks(port, {"--from", "4612345@gw.example", "--to", "4670000001@dest.example", "--header",
                                            "Subject: Hi", "--body", "line one\n.\nline three"});
        EXPECT_NE(r.out.find("<-  250 Message accepted"), std::string::npos) << r.out;
        std::vector<std::string> got = mailserver->wait_for("got mail ", 2, std::chrono::seconds(30));
        ASSERT_EQ(got.size(), 2u) << mailserver->out() << mailserver->err() << zekd->log("connector.mailout")
                                  << zekd->log("pdu.mailout");
        std::vector<std::string> mails = lines_with(mailserver->out(), "got mail ");
        EXPECT_NE(mails[0].find("\"reply\": \"451 try later\""), std::string::npos) << mails[0];
        const std::string& m = mails[1];
        EXPECT_NE(m.find("\"mail_from\": \"4612345@gw.example\""), std::string::npos) << m;
        // The incoming connector's default rewriting kept the number.
        EXPECT_NE(m.find("\"rcpt_tos\": [\"4670000001\"]"), std::string::npos) << m;
        EXPECT_NE(m.find("\"mail_options\": []"), std::string::npos) << m;
        EXPECT_NE(m.find("\"rcpt_options\": []"), std::string::npos) << m;
        EXPECT_EQ(lines_with(mailserver->out(), "auth ").at(0), std::string("auth ") + mech + " zek ok");
        EXPECT_NE(m.find("\"tls\": true"), std::string::npos) << m;
        EXPECT_NE(m.find("X-ZEK-Option-DESTADDR: 4670000001"), std::string::npos) << m;
        EXPECT_NE(m.find("Subject: Hi"), std::string::npos) << m;
        // The dot line of the text stays a dot for the receiver.
        EXPECT_NE(m.find("line one\\r\\n=2E\\r\\nline three"), std::string::npos) << m;
        std::string logs = zekd->log("pdu.mailout") + zekd->log("connector.mailout");
        EXPECT_EQ(logs.find("s3cret"), std::string::npos);
        EXPECT_EQ(logs.find("czNjcmV0"), std::string::npos);  // Base64 of the password
        stop();
        mailserver.reset();
    }
}

// An SMS that left as mail with DSN parameters comes back as a failed
// delivery status notification, which reaches the SMPP client as the
// receipt of the message it submitted.
TEST_F(SmtpRoad, NotificationBecomesTheClientsReceipt)
{
    int mailport = zektest::free_port();
    mailserver = std::make_unique<zektest::Peer>(
        std::vector<std::string>{"/usr/bin/python3", kPeers + "smtp_script.py", std::to_string(mailport), "{}"});
    ASSERT_EQ(mailserver->wait_for("port ").size(), 1u) << mailserver->err();
    port = zektest::free_port();
    int smppport = zektest::free_port();
    zekd = std::make_unique<zektest::Zekd>();
    zekd->dir().write("users", "demo demopass\n");
    zekd->configure("CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                    std::to_string(smppport) +
                    "\nUSERS=users\nROUTE=mailout\n>\nCONNECTOR mailout <\nPROTOCOL=SMTP\nTYPE=OUTGOING\n"
                    "INSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(mailport) +
                    "\nDSN=1\nDOMAIN=gw.example\nLOGPDU=1\n>\nCONNECTOR smtpin <\nPROTOCOL=SMTP\nTYPE=INCOMING\n"
                    "INSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(port) + "\nALLOW_INJECT_DLR=1\nLOGPDU=1\n>\n");
    ASSERT_TRUE(zekd->start()) << zekd->output() << zekd->log("general");
    zektest::Peer client({"node", kPeers + "smpproad_client.js", std::to_string(smppport), "demo", "demopass",
                          R"({"submit":[{"source_addr":"4612345","destination_addr":"4670000001",)"
                          R"("registered_delivery":1,"short_message":"hello"}],"receipts":1})"});
    std::vector<std::string> ids = client.wait_for("answer submit_sm_resp 0 ");
    ASSERT_EQ(ids.size(), 1u) << client.out() << client.err();
    ASSERT_EQ(mailserver->wait_for("data ", 1, std::chrono::seconds(20)).size(), 1u)
        << mailserver->out() << client.out() << zekd->log("connector.mailout");
    std::string mail_line = lines_with(mailserver->out(), "line MAIL FROM:").at(0);
    size_t at = mail_line.find(" ENVID=");
    ASSERT_NE(at, std::string::npos) << mail_line;
    std::string envid = mail_line.substr(at + 7);
    EXPECT_EQ(envid.rfind("QE", 0), 0u) << mail_line;
    EXPECT_NE(mail_line.find(" RET=HDRS"), std::string::npos) << mail_line;
    std::string rcpt_line = lines_with(mailserver->out(), "line RCPT TO:").at(0);
    EXPECT_EQ(rcpt_line, "line RCPT TO:<4670000001> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;4670000001");

    tmp.write("dsn.eml", "From: mailer-daemon@peer.example\r\nTo: 4612345@gw.example\r\nSubject: failed\r\n"
                         "Content-Type: multipart/report; report-type=delivery-status; boundary=b\r\n\r\n"
                         "--b\r\nContent-Type: text/plain\r\n\r\nnot delivered\r\n--b\r\n"
                         "Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; peer\r\n"
                         "Original-Envelope-ID: " + envid +
                             "\r\n\r\nFinal-Recipient: rfc822;4670000001\r\nAction: failed\r\n"
                             "Status: 5.0.0\r\n\r\n--b--\r\n");
    zektest::RunResult r = swaks(port, {"--from", "mailer-daemon@peer.example", "--to", "4612345@gw.example",
                                        "--data", tmp.file("dsn.eml")});
    EXPECT_NE(r.out.find("<-  250 ok"), std::string::npos) << r.out << r.err;
    std::vector<std::string> receipts = client.wait_for("receipt ", 1, std::chrono::seconds(20));
    ASSERT_EQ(receipts.size(), 1u) << client.out() << zekd->log("connector.smtpin") << zekd->log("debug");
    auto f = fields_of(lines_with(client.out(), "receipt ").at(0));
    EXPECT_EQ(f["receipted_message_id"], ids[0]);
    EXPECT_NE(f["message_state"], "2");
    stop();
}

// Every text of the table, sent as what mail programs send (a UTF-8 text
// part with its UTF-8 HTML alternative, the subject an encoded word) to
// a connector with USESUBJECT, reaches the message centre as the subject,
// the separator and the text, read back by the centre's own decoders.
TEST_F(SmtpRoad, TextsReachTheCentreUnchanged)
{
    ASSERT_TRUE(start_to_text_centre("USESUBJECT=1\nLONGMESSAGE=20\n", "LONGMESSAGE=20\n"))
        << (zekd ? zekd->output() + zekd->log("general") : centre->err());
    const std::string subject = "Σ€ ~";
    size_t n = 0;
    for (const zektest::RoadText& t : zektest::road_texts()) {
        SCOPED_TRACE(t.label);
        std::string dest = "4670000" + std::to_string(100 + n);
        std::string rest = "Subject: =?UTF-8?B?zqPigqwgfg==?=\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: multipart/alternative; boundary=alt\r\n\r\n--alt\r\n"
                           "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                           t.utf8 + "\r\n--alt\r\nContent-Type: text/html; charset=UTF-8\r\n"
                           "Content-Transfer-Encoding: 8bit\r\n\r\n<p>" + t.utf8 + "</p>\r\n--alt--\r\n";
        auto f = text_at_centre(dest, rest, ++n);
        EXPECT_EQ(f["utf8"], hex_of(subject + " " + t.utf8)) << f["dc"];
    }
    stop();
}

// A mail whose text parts are in different character sets (a mailing
// list's us-ascii footer under a UTF-8 text, a Latin-1 text followed by a
// UTF-8 one, a UCS-2 text followed by a us-ascii one) reaches the centre
// with every character of each part; a mail of one charset as before.
TEST_F(SmtpRoad, TextPartsOfDifferentCharsetsReachTheCentreWhole)
{
    ASSERT_TRUE(start_to_text_centre("", "")) << (zekd ? zekd->output() + zekd->log("general") : centre->err());
    auto text = [](const char* charset, const std::string& body) {
        return std::string("Content-Type: text/plain; charset=") + charset + "\r\n\r\n" + body;
    };
    const std::string footer = "-- \r\nlist@example.org";
    const struct {
        const char* label;
        std::string first, second;
        std::string utf8;
    } cases[] = {
        {"UTF-8 text and a us-ascii footer", text("utf-8", "Ahoj sv\xc4\x9bte "), text("us-ascii", footer),
         "Ahoj sv\xc4\x9bte -- \nlist@example.org"},
        {"Latin-1 then UTF-8", text("iso-8859-1", "caf\xe9 "), text("utf-8", "\xe2\x82\xac" "5"),
         "caf\xc3\xa9 \xe2\x82\xac" "5"},
        {"UCS-2 then us-ascii",
         "Content-Type: text/plain; charset=ucs-2\r\nContent-Transfer-Encoding: base64\r\n\r\nA6MAIA==",
         text("us-ascii", "ok"), "\xce\xa3 ok"},
        {"UTF-8 twice", text("utf-8", "\xc4\x9b "), text("utf-8", "\xce\xa3"), "\xc4\x9b \xce\xa3"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string dest = "4670000" + std::to_string(200 + n);
        auto f = text_at_centre(dest,
                                "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
                                    c.first + "\r\n--b\r\n" + c.second + "\r\n--b--\r\n",
                                ++n);
        EXPECT_EQ(f["utf8"], hex_of(c.utf8)) << f["dc"];
    }
    stop();
}

// On a PRE_SPLIT connector a long mail text becomes one message per part
// before it is routed, each with its id in the reply.
TEST_F(SmtpRoad, PreSplitMailGivesAnIdPerPart)
{
    ASSERT_TRUE(start_to_centre("PRE_SPLIT=1\n")) << (zekd ? zekd->output() + zekd->log("general") : "");
    const std::string text(200, 'b');
    std::string got = converse(port, "EHLO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<4670000200>\r\nDATA\r\n"
                                     "From: a@example.com\r\nTo: 4670000200@example.com\r\n\r\n" +
                                         text + "\r\n.\r\nQUIT\r\n",
                               "221 ");
    size_t at = got.find("250 Message accepted (id=");
    ASSERT_NE(at, std::string::npos) << got;
    std::string ids = got.substr(at + 25, got.find(')', at) - at - 25);
    size_t comma = ids.find(',');
    ASSERT_NE(comma, std::string::npos) << got;
    EXPECT_EQ(ids.find(',', comma + 1), std::string::npos) << got;
    EXPECT_NE(ids.substr(0, comma), ids.substr(comma + 1)) << got;
    EXPECT_NE(ids[0], '-') << got;
    EXPECT_NE(ids[comma + 1], '-') << got;
    ASSERT_EQ(centre->wait_for("got submit_sm ", 2, std::chrono::seconds(30)).size(), 2u) << centre->out();
    std::map<std::string, std::string> parts;
    for (const std::string& line : lines_with(centre->out(), "got submit_sm ")) {
        auto f = fields_of(line);
        ASSERT_GE(f["udh"].size(), 2u) << line;
        parts[f["udh"].substr(f["udh"].size() - 2)] = f["text"];
    }
    ASSERT_EQ(parts.size(), 2u) << centre->out();
    EXPECT_EQ(parts["01"] + parts["02"], hex_of(text)) << centre->out();
    stop();
}

// A mail line longer than the line limit is answered as a line too long
// after the final "."; the session goes on.
TEST_F(SmtpRoad, LineTooLongKeepsTheSession)
{
    ASSERT_TRUE(start_to_centre("")) << (zekd ? zekd->output() : "");
    std::string got = converse(port,
                               "EHLO c\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<4670000001>\r\nDATA\r\nSubject: x\r\n\r\n" +
                                   std::string(5000, 'a') + "\r\nshort\r\n.\r\nRSET\r\nQUIT\r\n",
                               "221 ");
    EXPECT_NE(got.find("354 Enter mail \".\" ends\r\n500 Line too long\r\n250 Reset state\r\n221 "),
              std::string::npos)
        << got;
    EXPECT_TRUE(centre->wait_for("got submit_sm", 1, std::chrono::milliseconds(500)).empty());
    stop();
}

// With TLS FORCE: EHLO and NOOP work in plain text, MAIL gets 530; a
// command written right behind STARTTLS in the same packet is dropped,
// not run as if it came over TLS; after STARTTLS the EHLO reply offers
// STARTTLS no more and a second STARTTLS is an unknown command.
TEST_F(SmtpRoad, StartTlsForcedAndNothingSmuggled)
{
    std::string keyfile = zektest::make_keyfile(tmp);
    ASSERT_FALSE(keyfile.empty());
    ASSERT_TRUE(start_to_centre("TLS=FORCE\nSSL_KEYFILE=" + keyfile + "\n")) << (zekd ? zekd->output() : "");
    int fd = zektest::connect_loopback_port(port);
    ASSERT_GE(fd, 0);
    std::string got;
    read_until(fd, got, [](const std::string& g) { return g.find("220 ") != std::string::npos; });
    std::string plain = "EHLO c\r\nNOOP\r\nMAIL FROM:<a@b.c>\r\n";
    send(fd, plain.data(), plain.size(), MSG_NOSIGNAL);
    read_until(fd, got, [](const std::string& g) { return g.find("530 ") != std::string::npos; });
    EXPECT_NE(got.find("250-STARTTLS\r\n250 ok\r\n250 ok\r\n530 Must issue a STARTTLS command first\r\n"),
              std::string::npos)
        << got;
    std::string smuggled = "STARTTLS\r\nMAIL FROM:<x@y.z>\r\n";
    send(fd, smuggled.data(), smuggled.size(), MSG_NOSIGNAL);
    got.clear();
    read_until(fd, got, [](const std::string& g) { return g.find("\r\n") != std::string::npos; });
    ASSERT_EQ(got, "220 Ready to start TLS\r\n");

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    auto talk = [&](const std::string& line, const std::string& until) {
        SSL_write(ssl, line.data(), static_cast<int>(line.size()));
        std::string in;
        zektest::poll_until(
            [&] {
                char buf[2048];
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n > 0)
                    in.append(buf, static_cast<size_t>(n));
                return n <= 0 || in.find(until) != std::string::npos;
            },
            std::chrono::seconds(10));
        return in;
    };
    // The first reply over TLS answers HELP: the MAIL behind STARTTLS was
    // not run.
    EXPECT_EQ(talk("HELP\r\n", "\r\n"), "214 No help available\r\n");
    std::string ehlo = talk("EHLO c\r\n", "250 ");
    EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos) << ehlo;
    EXPECT_EQ(talk("STARTTLS\r\n", "\r\n"), "502 Command unrecognized\r\n");
    EXPECT_EQ(talk("MAIL FROM:<a@b.c>\r\n", "\r\n"), "250 ok\r\n");
    talk("QUIT\r\n", "221 ");
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    stop();
}

// A mail to an EMAIL connector goes on whole behind a Received header
// naming the new entry, in the zone of the server (here Copenhagen); its
// dot lines reach the far server unchanged.
TEST_F(SmtpRoad, MailIsRelayedWhole)
{
    ASSERT_TRUE(configure_mail_relay("DEFAULT_MSGTYPE=EMAIL\nDOMAIN=gw.example\n", "DEFAULT_MSGTYPE=EMAIL\n"))
        << mailserver->err();
    setenv("TZ", "Europe/Copenhagen", 1);
    bool started = zekd->start();
    unsetenv("TZ");
    ASSERT_TRUE(started) << zekd->output() << zekd->log("general");
    tmp.write("mail.eml", "From: Someone <a@src.example>\r\nTo: b@dst.example\r\nSubject: relay\r\n\r\n"
                          "first\r\n.\r\n..two dots\r\nlast\r\n");
    zektest::RunResult r = swaks(port, {"--from", "a@src.example", "--to", "b@dst.example", "--data",
                                        tmp.file("mail.eml")});
    EXPECT_NE(r.out.find("<-  250 Message accepted (id="), std::string::npos) << r.out;
    ASSERT_EQ(mailserver->wait_for("got mail ", 1, std::chrono::seconds(20)).size(), 1u)
        << mailserver->out() << zekd->log("connector.mailout") << zekd->log("connector.smtpin");
    std::string m = lines_with(mailserver->out(), "got mail ").at(0);
    EXPECT_NE(m.find("\"mail_from\": \"a@src.example\", \"mail_options\": [], \"rcpt_tos\": [\"b@dst.example\"]"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find("\"content\": \"Received: from 127.0.0.1 by gw.example (ZEK "), std::string::npos) << m;
    EXPECT_NE(m.find("\\r\\n\\tfor b@dst.example; "), std::string::npos) << m;
    // The offset of Copenhagen at this instant: +0100, or +0200 in summer.
    zektest::PinnedZone zone("Europe/Copenhagen");
    time_t now = std::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    EXPECT_NE(m.find(tm.tm_isdst > 0 ? " +0200 (CEST)\\r\\n" : " +0100\\r\\n"), std::string::npos) << m;
    EXPECT_NE(m.find("To: b@dst.example\\r\\nSubject: relay\\r\\n\\r\\nfirst\\r\\n.\\r\\n..two dots\\r\\nlast"),
              std::string::npos)
        << m;
    stop();
}

/* The parts of a mail the mail server got, as python3's email package
 * reads them (tests/internet/mime/mime_corpus.py --tree). */
std::string relayed_tree(const zektest::TempDir& dir, const std::string& got_line)
{
    dir.write("got.json", got_line.substr(got_line.find('{')));
    zektest::RunResult content = zektest::run_program(
        {"/usr/bin/python3", "-c",
         "import json,sys; sys.stdout.write(json.load(open(sys.argv[1]))['content'])", dir.file("got.json")});
    dir.write("got.eml", content.out);
    zektest::RunResult tree = zektest::run_program(
        {"/usr/bin/python3", std::string(ZEK_SOURCE_DIR) + "/tests/internet/mime/mime_corpus.py", "--tree",
         dir.file("got.eml")});
    return tree.out;
}

// A mail to a connector whose mail becomes MMS goes on as MMS to an
// outgoing SMTP connector, which writes it as MIME mail again: the SMIL
// part as start of a multipart/related, the text and the image byte for
// byte. A mail whose parts hold nothing is refused, and zekd goes on.
TEST_F(SmtpRoad, MailAsMmsAndBackAsMail)
{
    ASSERT_TRUE(configure_mail_relay("DEFAULT_MSGTYPE=MMS\nDOMAIN=gw.example\n", "MIMEBOUNDARY=zb\nLOGPDU=1\n"))
        << mailserver->err();
    ASSERT_TRUE(zekd->start()) << zekd->output() << zekd->log("general");
    std::string image;
    for (int i = 0; i < 256; i++)
        image += static_cast<char>(i);
    zektest::RunResult b64 = zektest::run_program(
        {"/usr/bin/python3", "-c", "import base64,sys; sys.stdout.write(base64.b64encode(bytes(range(256))).decode())"});
    ASSERT_EQ(b64.status, 0) << b64.err;
    const std::string smil = "<smil><body><par><img src=\"p.gif\"/><text src=\"t.txt\"/></par></body></smil>";
    tmp.write("mms.eml", "From: a@src.example\r\nTo: b@dst.example\r\nSubject: Holiday\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: multipart/related; boundary=\"XX\"; type=\"application/smil\"; "
                         "start=\"<s.smil>\"\r\n\r\n"
                         "--XX\r\nContent-Type: application/smil; name=\"s.smil\"\r\nContent-ID: <s.smil>\r\n\r\n" +
                             smil +
                             "\r\n--XX\r\nContent-Type: text/plain; charset=us-ascii; name=\"t.txt\"\r\n\r\n"
                             "Greetings from Rome\r\n"
                             "--XX\r\nContent-Type: image/gif; name=\"p.gif\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                             b64.out +
                             "\r\n--XX--\r\n");
    zektest::RunResult r = swaks(port, {"--from", "a@src.example", "--to", "b@dst.example", "--data",
                                        tmp.file("mms.eml")});
    EXPECT_NE(r.out.find("<-  250 Message accepted (id="), std::string::npos) << r.out;
    ASSERT_EQ(mailserver->wait_for("got mail ", 1, std::chrono::seconds(20)).size(), 1u)
        << mailserver->out() << zekd->log("connector.mailout") << zekd->log("connector.smtpin");
    std::string m = lines_with(mailserver->out(), "got mail ").at(0);
    EXPECT_NE(m.find("\"rcpt_tos\": [\"b@dst.example\"]"), std::string::npos) << m;
    EXPECT_NE(m.find("\\r\\nSubject: Holiday\\r\\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\\r\\nMime-Version: 1.0\\r\\nContent-Type: multipart/related; boundary=\\\"zb.1\\\"; "
                     "type=\\\"application/smil\\\"; start=\\\"s.smil\\\"\\r\\n"),
              std::string::npos)
        << m;
    EXPECT_EQ(relayed_tree(tmp, m), "multipart/related||||s.smil\n"
                                    "  application/smil|s.smil||attachment||" + hex_of(smil) + "\n"
                                    "  text/plain|t.txt||||" + hex_of("Greetings from Rome") + "\n"
                                    "  image/gif|p.gif||||" + hex_of(image) + "\n");

    // A plain mail is an MMS of one text part.
    zektest::RunResult plain = swaks(port, {"--from", "a@src.example", "--to", "b@dst.example", "--header",
                                            "Subject: Plain", "--body", "Just text"});
    EXPECT_NE(plain.out.find("<-  250 Message accepted (id="), std::string::npos) << plain.out;
    ASSERT_EQ(mailserver->wait_for("got mail ", 2, std::chrono::seconds(20)).size(), 2u)
        << mailserver->out() << zekd->log("connector.mailout");
    std::string tree = relayed_tree(tmp, lines_with(mailserver->out(), "got mail ").at(1));
    EXPECT_EQ(tree.rfind("multipart/mixed||||\n  text/plain|part-", 0), 0u) << tree;
    EXPECT_NE(tree.find(".txt||||" + hex_of("Just text")), std::string::npos) << tree;

    // Parts without content make no MMS: each is refused, nothing goes on.
    const char* const empty[] = {
        "From: a@src.example\r\nTo: b@dst.example\r\nSubject: none\r\n\r\n",
        "From: a@src.example\r\nTo: b@dst.example\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"E\"\r\n\r\n--E\r\nContent-Type: image/gif\r\n\r\n\r\n--E--\r\n",
    };
    for (const char* mail : empty) {
        SCOPED_TRACE(mail);
        tmp.write("empty.eml", mail);
        zektest::RunResult e = swaks(port, {"--from", "a@src.example", "--to", "b@dst.example", "--data",
                                            tmp.file("empty.eml")});
        EXPECT_NE(e.out.find("<** 554 no valid recipients"), std::string::npos) << e.out;
    }
    // The connector still serves: one more mail goes through, and it is
    // the only one after the refused ones.
    zektest::RunResult after = swaks(port, {"--from", "a@src.example", "--to", "b@dst.example", "--body", "again"});
    EXPECT_NE(after.out.find("<-  250 Message accepted (id="), std::string::npos) << after.out;
    ASSERT_EQ(mailserver->wait_for("got mail ", 3, std::chrono::seconds(20)).size(), 3u) << mailserver->out();
    std::vector<std::string> mails = lines_with(mailserver->out(), "got mail ");
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_NE(relayed_tree(tmp, mails[2]).find(hex_of("again")), std::string::npos) << mails[2];
    stop();
}

// Two gateways pass an SMS by mail: A's outgoing SMTP connector (with
// DSN, which makes it one that reports) logs in to B's incoming one with
// CRAM-MD5 and writes the message's options as X-ZEK-Option headers,
// which B turns back into options: the receipt request and the user data
// header reach B's message centre.
TEST_F(SmtpRoad, GatewaysPassMessagesByMail)
{
    ASSERT_TRUE(start_to_centre("USERS=users\nXAUTH=CRAM-MD5\n")) << (zekd ? zekd->output() : "");
    int smppport = zektest::free_port();
    zektest::Zekd a;
    a.dir().write("users", "demo demopass\n");
    a.configure("CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                std::to_string(smppport) +
                "\nUSERS=users\nROUTE=mailout\n>\nCONNECTOR mailout <\nPROTOCOL=SMTP\nTYPE=OUTGOING\n"
                "INSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(port) +
                "\nXAUTH=CRAM-MD5\nXAUTHUSERNAME=zek\nXAUTHPASSWORD=pw\nDOMAIN=a.example\nDSN=1\nLOGPDU=1\n>\n");
    ASSERT_TRUE(a.start()) << a.output() << a.log("general");
    zektest::Peer client({"node", kPeers + "smpproad_client.js", std::to_string(smppport), "demo", "demopass",
                          R"({"submit":[{"source_addr":"4612345","destination_addr":"4670000001",)"
                          R"("registered_delivery":1,"esm_class":64,"short_message_hex":"0500030a0201)" +
                              hex_of("part one") + R"("}]})"});
    ASSERT_EQ(client.wait_for("answer submit_sm_resp 0 ").size(), 1u) << client.out() << client.err();
    std::vector<std::string> got = centre->wait_for("got submit_sm", 1, std::chrono::seconds(20));
    ASSERT_EQ(got.size(), 1u) << centre->out() << a.log("pdu.mailout") << zekd->log("pdu.smtpin");
    auto f = fields_of(lines_with(centre->out(), "got submit_sm ").at(0));
    EXPECT_EQ(f["dest"], "4670000001");
    EXPECT_EQ(f["registered_delivery"], "1");
    EXPECT_EQ(f["udh"], "0500030a0201");
    EXPECT_EQ(f["text"], hex_of("part one"));
    std::string pdus = a.log("pdu.mailout");
    EXPECT_NE(pdus.find("AUTH CRAM-MD5"), std::string::npos) << pdus;
    EXPECT_NE(pdus.find("X-ZEK-Option-DLR: 1"), std::string::npos) << pdus;
    EXPECT_EQ(a.stop(), 0);
    expect_clean_output(a);
    stop();
}

/* A zekd whose incoming SMTP connector routes to an outgoing one with the
 * keys `out`, towards the scripted server with the options `script`; the
 * mails given go in with swaks one after the other. The scripted server's
 * output once `lines` command lines have reached it. */
std::string through_script(const std::string& script, const std::string& out, int mails, size_t lines)
{
    int mailport = zektest::free_port();
    zektest::Peer peer({"/usr/bin/python3", kPeers + "smtp_script.py", std::to_string(mailport), script});
    if (peer.wait_for("port ").size() != 1)
        return "no peer: " + peer.err();
    int port = zektest::free_port();
    zektest::Zekd zekd;
    zekd.configure("CONNECTOR smtpin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                   std::to_string(port) + "\nROUTE=mailout\n>\nCONNECTOR mailout <\nPROTOCOL=SMTP\nTYPE=OUTGOING\n"
                   "INSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(mailport) + "\nDOMAIN=gw.example\n" + out +
                   ">\n");
    if (!zekd.start())
        return "no start: " + zekd.output();
    for (int i = 0; i < mails; i++)
        swaks(port, {"--from", "4612345@x.example", "--to", std::to_string(4670000001 + i) + "@y.example",
                     "--body", "text " + std::to_string(i)});
    peer.wait_for("line ", lines, std::chrono::seconds(20));
    std::string result = peer.out();
    EXPECT_EQ(zekd.stop(), 0);
    expect_clean_output(zekd);
    return result;
}

/* The command lines a scripted server saw, in order. */
std::vector<std::string> commands(const std::string& out)
{
    std::vector<std::string> v;
    for (const std::string& line : lines_with(out, "line "))
        v.push_back(line.substr(5));
    return v;
}

// A server that refuses EHLO gets HELO; a 552 to the mail text fails that
// entry, the transaction is reset and the connection serves the next.
TEST_F(SmtpRoad, HeloFallbackAndResetAfterRefusal)
{
    std::string out = through_script(R"({"ehlo":["500 no EHLO here"],"data":["552 too big"]})", "", 2, 10);
    std::vector<std::string> want = {"EHLO gw.example",
                                     "HELO gw.example",
                                     "MAIL FROM:<4612345@gw.example>",
                                     "RCPT TO:<4670000001>",
                                     "DATA",
                                     "RSET",
                                     "MAIL FROM:<4612345@gw.example>",
                                     "RCPT TO:<4670000002>",
                                     "DATA"};
    std::vector<std::string> got = commands(out);
    ASSERT_GE(got.size(), want.size()) << out;
    got.resize(want.size());
    EXPECT_EQ(got, want) << out;
    EXPECT_EQ(lines_with(out, "data ").size(), 2u) << out;
}

// SIMULATE goes through MAIL and RCPT and resets instead of sending the
// text; an EHLO reply with lower-case capabilities announces nothing, so
// no DSN parameters go out although the connector asks for DSN.
TEST_F(SmtpRoad, SimulateSendsNoText)
{
    std::string out = through_script(R"({"ehlo":["250-peer","250-dsn","250 auth plain"]})", "SIMULATE=1\nDSN=1\n", 1, 4);
    std::vector<std::string> want = {"EHLO gw.example", "MAIL FROM:<4612345@gw.example>", "RCPT TO:<4670000001>",
                                     "RSET"};
    std::vector<std::string> got = commands(out);
    ASSERT_GE(got.size(), want.size()) << out;
    got.resize(want.size());
    EXPECT_EQ(got, want) << out;
    EXPECT_TRUE(lines_with(out, "data ").empty()) << out;
}

}  // namespace
