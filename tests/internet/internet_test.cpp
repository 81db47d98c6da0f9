// The internet layer installed into the connectors: a mail entry sent to
// an SMS connector is sent as its mail's body in the mail's charset, and
// a web address in a received mail becomes a WAP push.
#include "internet/internet.h"

#include <gtest/gtest.h>

#include <string>

#include "base/mem.h"
#include "connector/connectorreceive.h"
#include "connector/sendfixture.h"

namespace {

using zektest::Entry;
using zektest::Pdus;
using zektest::pdu_text;

const auto* environment = ::testing::AddGlobalTestEnvironment(new zektest::ConnectorEnvironment);

class MailEntry : public zektest::SendFixture {
protected:
    MailEntry()
    {
        server_hooks_t server = {};
        internet_install(&server);
    }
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
        ASSERT_EQ(pdus.size(), 1);
        EXPECT_EQ(pdu_text(pdus.at(0)), c.text);
        EXPECT_EQ(pdus.at(0)->charcode, c.sent_charcode);
    }
}

TEST_F(MailEntry, UnreadableMailIsRefused)
{
    Entry qe(mail("Content-Type: text/plain; charset=koi8-r\r\n", "text", CHARCODE_GSM7));
    Pdus pdus;
    int event = -1;
    EXPECT_EQ(connector_split(cc_, pdus.p, qe, &event), SPLIT_BODY_REFUSED);
    EXPECT_EQ(event, CONNECTOR_EVENT_REJECT);
}

TEST_F(MailEntry, WebAddressInAReceivedMailBecomesAPush)
{
    static std::string url;
    connector_extension_hooks_t push = {};
    push.wap_push_si = [](QE*, int, const char* found, const char*, vbuf_t* body) {
        url = found;
        vbuf_append(body, "SI");
        return 0;
    };
    connector_install_extension_hooks(&push);
    connectorqueue_hooks_t queue = {};
    queue.getid = [](QE*) { return 0; };
    connectorqueue_install_hooks(&queue);
    c_->wap_regexp_in = static_cast<regexp_matcher_t*>(zek_calloc(1, sizeof(regexp_matcher_t)));
    ASSERT_EQ(0, matcher_init_regexp(c_->wap_regexp_in, "(\\s|^)(https?://[\\S]+)"));

    Entry qe(mail("From: a@example.org\r\nContent-Type: multipart/mixed; boundary=x\r\n",
                  "--x\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nsee http://example.org/a now\r\n--x--\r\n",
                  CHARCODE_LATIN1));
    EXPECT_EQ(connector_autowap(cc_, qe), 0);
    EXPECT_EQ(url, "http://example.org/a");
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_MSGTYPE, 0), XLP_MSGTYPE_WAPPUSH);
    EXPECT_STREQ(qe_option_get(qe, QE_KEY_MESSAGE), "SI");
}

}  // namespace
