// The internet layer installed into the connectors: a mail entry sent to
// an SMS connector is sent as its mail's body in the mail's charset, and
// a web address in a received mail becomes a WAP push.
#include "internet/internet.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/mem.h"
#include "connector/connectorqueue.h"
#include "internet/mms/mms.h"
#include "internet/mms/mmsbody.h"
#include "model/message.h"
#include "road/roadreceive.h"
#include "connector/connectorkeys.h"
#include "connector/sendfixture.h"
#include "routing/routingkeys.h"
#include "support/createpass.h"
#include "support/hookclear.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

using namespace std::string_literals;
using zektest::Entry;
using zektest::Pdus;
using zektest::pdu_text;

// Exercises the internet layer through the connector functions that call into it. The MailEntry
// tests build a queue entry, pass it to connector_split, connector_autowap or
// connector_parse_message, and look at the PDUs or at the keys changed in the entry. The
// InternetCreation tests instead run configuration text through a creation pass and inspect the
// resulting connector records and their log. Both fixtures call internet_install before the test
// body, and InternetCreation also clears hooks and key readers before and after each test, because
// these outlive a single test.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

class MailEntry : public zektest::SendFixture {
protected:
    // Installing in the constructor puts the layer's hooks in place before SetUp and the test
    // body, so a test can replace single hooks afterwards.
    MailEntry()
    {
        internet_install();
    }
    // Makes an entry of type e-mail whose MIME header lines travel in QE_KEY_HEADER, apart from
    // the body. The charcode is the one the entry claims, which may differ from the charset in the
    // header. The header is passed as a C string, so it would end at a zero byte.
    QE* mail(const std::string& header, const std::string& body, int charcode)
    {
        QE* qe = message(body, charcode);
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_EMAIL);
        qe_option_replace(qe, QE_KEY_HEADER, header.c_str());
        return qe;
    }
};

TEST_F(MailEntry, SentAsTheBodyInTheMailsCharset)
{
    // The header's charset says how to read the body; the entry's charcode says what to send. The
    // letter C3 A4 in UTF-8 therefore becomes 7B for GSM, E4 for Latin-1 and 00 E4 for UCS-2, the
    // last being chosen when the entry's charcode is CHARCODE_UNKNOWN. In the multipart case the
    // image is dropped, the part without a Content-Type counts as text, and the blank at the end
    // of "one " is what separates the two words.
    const std::string utf8 = "Subject: s\r\nContent-Type: text/plain; charset=utf-8\r\n";
    struct Case {
        const char* label;
        std::string header, body;
        int charcode;
        std::string text;
        int sent_charcode;
    } cases[] = {
        {"UTF-8 text for a GSM entry", utf8, "hyv\xc3\xa4", CHARCODE_GSM7, "hyv\x7b", CHARCODE_GSM7},
        {"UTF-8 text for a Latin-1 entry", utf8, "hyv\xc3\xa4", CHARCODE_LATIN1, "hyv\xe4", CHARCODE_LATIN1},
        {"UTF-8 text for an 8-bit entry", utf8, "hyv\xc3\xa4", CHARCODE_UNKNOWN, std::string("\0h\0y\0v\0\xe4", 8),
         CHARCODE_UCS2},
        {"multipart keeps its text parts", "Content-Type: multipart/mixed; boundary=x\r\n",
         "--x\r\nContent-Type: text/plain\r\n\r\none \r\n--x\r\nContent-Type: image/gif\r\n\r\nGIF\r\n"
         "--x\r\n\r\ntwo\r\n--x--\r\n",
         CHARCODE_GSM7, "one two", CHARCODE_GSM7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Entry qe(mail(c.header, c.body, c.charcode));
        Pdus pdus;
        ASSERT_EQ(connector_split(cc_, pdus.p, qe, nullptr), 0);
        // An assertion that stops the test, since the checks below read the first PDU.
        ASSERT_EQ(pdus.size(), 1);
        EXPECT_EQ(pdu_text(pdus.at(0)), c.text);
        EXPECT_EQ(pdus.at(0)->charcode, c.sent_charcode);
    }
}

TEST_F(MailEntry, UnreadableMailIsRefused)
{
    // The text itself is plain ASCII, so the unknown charset name alone is enough to refuse the
    // mail; it is not sent unconverted.
    Entry qe(mail("Content-Type: text/plain; charset=x-unknown\r\n", "text", CHARCODE_GSM7));
    Pdus pdus;
    int event = -1;
    EXPECT_EQ(connector_split(cc_, pdus.p, qe, &event), SPLIT_BODY_REFUSED);
    EXPECT_EQ(event, CONNECTOR_EVENT_REJECT);
}

TEST_F(MailEntry, WebAddressInAReceivedMailBecomesAPush)
{
    // Static because the lambda below has to convert to a plain function pointer and so cannot
    // capture a local variable.
    static std::string url;
    /* The mail body is still the layer's own. */
    static connector_internet_t internet;
    // Copies the table that internet_install set up and then replaces one function in it. The copy
    // must come before connector_install_hooks. It is static so that the address given to the
    // hooks stays valid after the test returns.
    internet = *connector_internet();
    connector_hooks_t push = {};
    push.internet = &internet;
    internet.wap_push_si = [](QE*, int, const char* found, const char*, vbuf_t* body) {
        url = found;
        vbuf_append(body, "SI");
        return 0;
    };
    connector_install_hooks(&push);
    qe_db_set_id_source([](QE*) { return 0; });
    c_->wap_regexp_in = static_cast<regexp_matcher_t*>(zek_calloc(1, sizeof(regexp_matcher_t)));
    ASSERT_EQ(0, matcher_init_regexp(c_->wap_regexp_in, "(\\s|^)(https?://[\\S]+)"));

    Entry qe(mail("From: a@example.org\r\nContent-Type: multipart/mixed; boundary=x\r\n",
                  "--x\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nsee http://example.org/a now\r\n--x--\r\n",
                  CHARCODE_LATIN1));
    // The entry is changed in place: its type becomes WAP push and its message is replaced by what
    // the builder appended.
    EXPECT_EQ(connector_autowap(cc_, qe), 0);
    EXPECT_EQ(url, "http://example.org/a");
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_MSGTYPE, 0), XLP_MSGTYPE_WAPPUSH);
    EXPECT_STREQ(qe_option_get(qe, QE_KEY_MESSAGE), "SI");
}

/* The installed push builder: the head carries the low byte of the
 * entry's id; the Service Indication is written in the document's
 * charset, a GSM text turned into ISO-8859-1 first. */
TEST_F(MailEntry, WebAddressInAReceivedTextBecomesAServiceIndication)
{
    // With the id 0x1234 the low byte is 0x34, the first byte of each expected push below. A fixed
    // id keeps the expected bytes the same from run to run.
    qe_db_set_id_source([](QE* qe) {
        qe->id_private = 0x1234;
        return 0;
    });
    c_->wap_regexp_in = static_cast<regexp_matcher_t*>(zek_calloc(1, sizeof(regexp_matcher_t)));
    ASSERT_EQ(0, matcher_init_regexp(c_->wap_regexp_in, "(\\s|^)(https?://[\\S]+)"));
    c_->wap_regexp_in_utf8 = static_cast<regexp_matcher_t*>(zek_calloc(1, sizeof(regexp_matcher_t)));
    // The leading (*UTF) makes the expression work on UTF-8 characters, where the matcher above
    // works on single bytes.
    ASSERT_EQ(0, matcher_init_regexp(c_->wap_regexp_in_utf8, "(*UTF)(\\s|^)(https?://[\\S]+)"));
    // Built with an explicit length because it begins with a zero byte, at which a plain C string
    // would end; the s suffix on the literals below serves the same purpose.
    const std::string end("\x00\x01\x01", 3);
    struct Case {
        const char* label;
        std::string text;
        int charcode;
        std::string push;
    } cases[] = {
        {"GSM text, description in ISO-8859-1", "see\x7b https://www.x.org/a now", CHARCODE_GSM7,
         "\x34\x06\x01\xae\x02\x05\x04\x00\x45\xc6\x0f\x03x.org/a\x00\x01\x03see\xe4 now"s + end},
        {"Latin-1 text", "https://x.org", CHARCODE_LATIN1,
         "\x34\x06\x01\xae\x02\x05\x04\x00\x45\xc6\x0e\x03x.org\x00\x01\x03https://x.org"s + end},
        {"UTF-8 text keeps UTF-8", "s\xc3\xa4 http://x.org", CHARCODE_UTF8,
         "\x34\x06\x01\xae\x02\x05\x6a\x00\x45\xc6\x0c\x03x.org\x00\x01\x03s\xc3\xa4"s + end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Entry qe(message(c.text, c.charcode));
        EXPECT_EQ(connector_autowap(cc_, qe), 0);
        EXPECT_EQ(qe_option_getint(qe, QE_KEY_MSGTYPE, 0), XLP_MSGTYPE_WAPPUSH);
        // Once the message holds a binary push, the entry is marked 8-bit whatever the charcode of
        // the original text.
        EXPECT_EQ(qe_option_getint(qe, QE_KEY_CHARCODE, 0), CHARCODE_8BIT);
        int len = 0;
        // The push contains zero bytes, so it must be fetched and compared with its length.
        const char* body = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(std::string(body, len), c.push);
    }
}

/* An MMS entry made from a MIME mail: PARSEMESSAGE reads its first text
 * part (converted to ISO-8859-1) and leaves its body alone; unpacked for
 * sending it carries the record's body part. */
TEST_F(MailEntry, AnMmsIsReadThroughItsTextPart)
{
    const std::string text = "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: image/gif\n\nGIF\n"
                             "--b\nContent-Type: text/plain; charset=utf-8\n\nPIZZA gr\xc3\xbcn\n--b--\n";
    // The parsed mail is needed only until mms_encodebody has written its parts into the entry,
    // and is freed right after that.
    mimemail_t* mail = mime_parse(text.c_str(), static_cast<int>(text.size()), 0, MIMEFLAG_8BIT, nullptr);
    ASSERT_NE(mail, nullptr);
    Entry qe(message("", CHARCODE_UNKNOWN));
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_MMS);
    qe_option_replaceint(qe, QE_KEY_MSGSUBTYPE, MMS_M_SEND_REQ);
    qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
    mms_encodebody(mail->parts, qe);
    mimemail_free(mail);
    int len = 0;
    const char* stored = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
    // A copy taken before parsing, since the check further down compares the stored body with it
    // to show that parsing did not rewrite it.
    const std::string body(stored, len);

    c_->parsemessage = xstrdup("KEYWORD MESSAGE");
    connector_parse_message(cc_, qe);
    // The text part reads "PIZZA gr\xc3\xbcn", so its first word goes to KEYWORD. The image part
    // standing before it must be skipped.
    EXPECT_STREQ(qe_option_get(qe, QE_KEY_KEYWORD), "PIZZA");
    stored = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
    EXPECT_EQ(std::string(stored, len), body);
    auto* mms = static_cast<mms_t*>(qe_mms(qe));
    ASSERT_NE(mms, nullptr);

    message_t* m = message_create();
    int status = -1;
    ASSERT_EQ(qe_unpack(ct_, qe, m, &status), UNPACK_OK) << status;
    // Compares pointers, not contents: the message shares the body of the entry's MMS record, so
    // the entry has to outlive the message, as it does here.
    ASSERT_EQ(m->mmsbody, mms->body);
    auto* part = static_cast<mimepart_t*>(m->mmsbody);
    ASSERT_EQ(pbuf_size(part->parts), 2);
    // Parts keep the order of the mail and are counted from zero, so the text part after the image
    // is number 1.
    auto* textpart = static_cast<mimepart_t*>(pbuf_getat(part->parts, 1));
    EXPECT_STREQ(textpart->content_type, "text/plain");
    message_free(m);
}

TEST_F(MailEntry, AnMmsWithASubjectIsReadThroughTheSubject)
{
    // No MIME parts are encoded into this entry, so the keyword can come from nowhere but the
    // subject: "STOP now" gives "STOP".
    Entry qe(message("\x00", CHARCODE_UNKNOWN));
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_MMS);
    qe_option_replace(qe, QE_KEY_SUBJECT, "STOP now");
    c_->parsemessage = xstrdup("KEYWORD MESSAGE");
    connector_parse_message(cc_, qe);
    EXPECT_STREQ(qe_option_get(qe, QE_KEY_KEYWORD), "STOP");
}

/* What a connector of each of the layer's protocols starts with at its
 * creation: its driver's defaults and settings. */
class InternetCreation : public ::testing::Test {
protected:
    // Declared before pass, so the sink exists before the pass is built and is destroyed after it.
    zektest::LogSink log{LOG_DEBUG};
    zektest::CreatePass pass;

    void SetUp() override
    {
        // The clearing has to come before the registrations below, which it would otherwise undo;
        // it removes what earlier tests in the same process installed.
        zektest::clear_framework_hooks();
        connector_key_readers_clear();
        /* An incoming connector's access list is the access layer's. */
        routing_keys_register();
        internet_install();
    }

    void TearDown() override
    {
        // The connectors go first, while the readers and hooks they were created with are still
        // installed.
        connector_registry_clear();
        connector_key_readers_clear();
        zektest::clear_framework_hooks();
    }

    std::string clog(const std::string& name) const { return log.text("connector." + name); }
    // Joins the logs of several connectors, so a failed pass over many sections shows the reason
    // whichever section caused it.
    std::string clogs(std::initializer_list<const char*> names) const
    {
        std::string all;
        for (const char* name : names)
            all += clog(name);
        return all;
    }
};

using zektest::CreatePass;

TEST_F(InternetCreation, EachProtocolStartsWithItsDriversDefaults)
{
    // One pass creates all eight connectors, so a default that leaked from one protocol's driver
    // into the next section would show in the table below.
    ASSERT_EQ(
        pass.run(CreatePass::section("http", "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:8080/send\n") +
                 CreatePass::section("httpin", "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:8081\n") +
                 CreatePass::section("json", "PROTOCOL=HTTP-JSON\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:8080/\n") +
                 CreatePass::section("hlr", "PROTOCOL=HTTP-SYNIVERSEHLR\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:80/\n") +
                 CreatePass::section("mobileway",
                                     "PROTOCOL=HTTP-MOBILEWAY\nTYPE=OUTGOING\nADDRESS=http://u:p@127.0.0.1:80/\n") +
                 CreatePass::section("smtp",
                                     "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:25\nSUBADDRESS=relay.example\n") +
                 CreatePass::section("mx", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=#MX\nDOMAIN=example.com\n") +
                 CreatePass::section("mm7", "PROTOCOL=MM7\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:80/mm7\n")),
        0)
        << clogs({"http", "httpin", "json", "hlr", "mobileway", "smtp", "mx", "mm7"});
    // The rows smtp and mx share a protocol and differ in ADDRESS: with #MX the idle time is 300
    // instead of 10. The connector mobileway has no row; its log-in method is checked after the
    // loop.
    struct Case {
        const char* name;
        unsigned encodings;
        int idletimeout;
        int messagelength;
        int maxmessagelength;
        int msgtype; /* the default message type */
    } cases[] = {
        {"http", 0x28, 30, INT_MAX, INT_MAX, 1},   {"httpin", 0x28, 30, 160, 4 * 160, 1},
        {"json", 0x140, 30, INT_MAX, INT_MAX, 1},  {"hlr", 0x28, 30, INT_MAX, INT_MAX, 1},
        {"smtp", 0x28, 10, 160, 30000, 1},         {"mx", 0x28, 300, 160, 30000, 1},
        {"mm7", 0x30, 10, 160, 4 * 160, 7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        connector_t* c = connector_getbyname(k.name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->supported_output_encodings, k.encodings);
        EXPECT_EQ(c->idletimeout, k.idletimeout);
        EXPECT_EQ(c->messagelength, k.messagelength);
        EXPECT_EQ(c->maxmessagelength, k.maxmessagelength);
        EXPECT_EQ(static_cast<int>(c->default_msgtype), k.msgtype);
        // Checks both directions: the flag must be set for hlr and clear for the other rows.
        EXPECT_EQ((c->flags & CONNECTOR_FLAGBIT_NODLR) != 0, std::string(k.name) == "hlr");
    }
    // For the same protocol the direction decides the operation: 3 for the outgoing connector, 1
    // for the incoming one.
    EXPECT_EQ(static_cast<int>(connector_getbyname("http")->smscop), 3);
    EXPECT_EQ(static_cast<int>(connector_getbyname("httpin")->smscop), 1);
    // Neither section gives XAUTH, yet mobileway starts with a method while plain HTTP keeps a
    // null pointer.
    EXPECT_STREQ(connector_getbyname("mobileway")->xauth, "basic");
    EXPECT_EQ(connector_getbyname("http")->xauth, nullptr);
    connector_t* smtp = connector_getbyname("smtp");
    EXPECT_STREQ(smtp->subaddress, "relay.example");
    EXPECT_EQ(smtp->default_charcode_text_out, 3);
    EXPECT_NE(smtp->flags2 & CONNECTOR_FLAGBIT_CHARCODE_CONVERT, 0);
    EXPECT_EQ(connector_getbyname("http")->flags2 & CONNECTOR_FLAGBIT_CHARCODE_CONVERT, 0);
    EXPECT_NE(connector_getbyname("mx")->flags & CONNECTOR_FLAGBIT_MX, 0);
}

/* Without XAUTH, an SMTP client with a USERNAME takes CRAM-MD5 and an
 * outgoing CMGPAP connector is disabled; the verify mode fails both. */
TEST_F(InternetCreation, ConnectorsWithoutXauth)
{
    // The two sections are kept apart so that the verify passes at the end can show each one
    // failing by itself.
    const std::string smtp =
        CreatePass::section("smtp", "PROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:25\nUSERNAME=u\n"
                                    "PASSWORD=p\n");
    const std::string cmgpap =
        CreatePass::section("cmg", "PROTOCOL=CMGPAP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://127.0.0.1:80/\n");
    // The 0 turns the verify mode off, so the pass succeeds by repairing or disabling a connector.
    // Without that argument the same sections fail below.
    ASSERT_EQ(pass.run(smtp + cmgpap, 0), 0);
    connector_t* c = connector_getbyname("smtp");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->xauth, "CRAM-MD5");
    EXPECT_EQ(c->instances, 1);
    EXPECT_NE(clog("smtp").find("connector_createone: Must use XAUTH for smtp when USERNAME present. Using default "
                                "CRAM-MD5.\n"),
              std::string::npos)
        << clog("smtp");
    connector_t* cmg = connector_getbyname("cmg");
    ASSERT_NE(cmg, nullptr);
    // A disabled connector is still created and can be found by name; its INSTANCES=1 is
    // overridden with 0.
    EXPECT_EQ(cmg->instances, 0);
    EXPECT_NE(clog("cmg").find("connector_createone: Must use XAUTH for CMGPAP connector cmg. Connector disabled.\n"),
              std::string::npos)
        << clog("cmg");
    EXPECT_EQ(pass.run(smtp), 1);
    EXPECT_EQ(pass.run(cmgpap), 1);
    EXPECT_EQ(pass.run(CreatePass::section("mm7", "PROTOCOL=MM7\nTYPE=OUTGOING\nINSTANCES=1\n"
                                                  "ADDRESS=http://127.0.0.1:80/mm7\n")),
              0)
        << "another MMS protocol needs no XAUTH";
}

}  // namespace
