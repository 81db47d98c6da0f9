// Reading ParlayX notifications: a received message with its sender,
// service number and UTF-8 text, a delivery receipt with its correlator,
// address and mapped status, namespace prefixes of any name, and bodies
// that are no notification (no XML, another root, a document type that
// could define entities). The acknowledgement parses as SOAP.
#include "internet/http/parlay.h"

#include <gtest/gtest.h>

#include <string>

#include "support/connectors.h"
#include "support/peer.h"
#include "support/testsupport.h"

namespace {

// Feeds hand-written SOAP bodies to parlay_parse and checks the record it fills, then takes the
// opposite direction and checks the XML that parlay_acknowledgement writes. Parsing goes through
// Parsed, which wraps a body in a POST request, keeps the return code beside the data and destroys
// the data at the end of its scope. Most bodies are put together between kOpen and kClose, so a
// case states little more than its notification element. The acknowledgements are written to a
// temporary directory and read back by xmllint, which the test has to find on the machine.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Takes pointer and length, so a zero byte inside the buffer shows up in a comparison instead of
// ending the text early.
std::string text_of(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

// Leaves Envelope and Body open: a body is well formed only once kClose follows, which the
// "unclosed" case leaves out on purpose.
const std::string kOpen = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                          "xmlns:loc=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">"
                          "<soapenv:Header/><soapenv:Body>";
const std::string kClose = "</soapenv:Body></soapenv:Envelope>";

/* What parlay_parse made of body, with its result. */
struct Parsed {
    int rc = -1;
    parlay_data_t data;
    // The request is freed before a test looks at data, so whatever parlay_parse stores there must
    // not point into the request's body.
    explicit Parsed(const std::string& body)
    {
        parlay_data_init(&data);
        http_request_t* req = http_request_create();
        req->nmethod = HTTP_METHOD_POST;
        if (req->data == nullptr)
            req->data = vbuf_create(0, 0);
        vbuf_append2(req->data, body.data(), static_cast<int>(body.size()));
        rc = parlay_parse(nullptr, req, &data);
        http_request_free(req);
    }
    ~Parsed() { parlay_data_destroy(&data); }
    // A copy would have both destructors destroy the same buffers.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};

TEST(ParlayParse, AReceivedMessageLosesItsTelPrefixes)
{
    // Two elements called message are nested here; the text, sender and service number all sit
    // inside the outer one.
    Parsed p(kOpen +
             "<loc:notifySmsReception><loc:correlator>c1</loc:correlator><loc:message>"
             "<message>h\xc3\xa9j &amp; &lt;hi&gt;</message><senderAddress>tel:+46701234567</senderAddress>"
             "<smsServiceActivationNumber>tel:7210</smsServiceActivationNumber>"
             "</loc:message></loc:notifySmsReception>" +
             kClose);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.data.msgtype, 1);
    ASSERT_NE(p.data.message, nullptr);
    EXPECT_EQ(text_of(&p.data.message->sourceaddr), "+46701234567");
    EXPECT_EQ(text_of(&p.data.message->destaddr), "7210");
    EXPECT_EQ(text_of(&p.data.message->message), "h\xc3\xa9j & <hi>");
    // The length counts bytes after the entities are decoded: h, two bytes for the accented
    // letter, j, a blank, the ampersand, a blank and the four of <hi> make 11, for 10 characters.
    EXPECT_EQ(p.data.message->len, 11);
    EXPECT_EQ(p.data.message->charcode, 32);
}

TEST(ParlayParse, AReceiptCarriesItsCorrelatorAddressAndStatus)
{
    const struct {
        const char* status;
        int expected;
    } cases[] = {{"DeliveredToTerminal", 1}, {"DeliveryImpossible", 3}, {"DeliveryUncertain", 11}, {"", 11}};
    // An empty status ends as 11, the same value as DeliveryUncertain, so a receipt without a
    // usable status is still a receipt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        /* Another prefix, and none, name the same elements. */
        Parsed p(kOpen + "<x:notifySmsDeliveryReceipt xmlns:x=\"urn:other\"><correlator>ab12</correlator>"
                         "<x:deliveryStatus><address>tel:46701234567</address><deliveryStatus>" +
                 c.status + "</deliveryStatus></x:deliveryStatus></x:notifySmsDeliveryReceipt>" + kClose);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.data.msgtype, 5);
        EXPECT_EQ(p.data.status, c.expected);
        EXPECT_EQ(text_of(&p.data.messageid), "ab12");
        EXPECT_EQ(text_of(&p.data.destaddr), "46701234567");
        // Maps the same word directly as well, so the parser and the mapping function cannot drift
        // apart.
        EXPECT_EQ(parlay_message_status(c.status), c.expected);
    }
}

TEST(ParlayParse, BodiesThatAreNoNotification)
{
    // Result 2 refuses the body, while 0 means it was readable but held no notification in the
    // expected place.
    const struct {
        const char* label;
        std::string body;
        int rc;
    } cases[] = {
        {"not XML", "MSISDN=1&MESSAGE=x", 2},
        {"empty", "", 2},
        {"unclosed", kOpen + "<notifySmsReception>", 2},
        {"document type", "<!DOCTYPE Envelope [<!ENTITY a \"aaaa\">]>" + kOpen + kClose, 2},
        {"another root", "<Body><notifySmsReception><message><message>x</message></message></notifySmsReception></Body>",
         0},
        {"no notification", kOpen + "<other/>" + kClose, 0},
        {"notification outside the body", "<Envelope><notifySmsReception><message/></notifySmsReception></Envelope>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Parsed p(c.body);
        EXPECT_EQ(p.rc, c.rc);
        // Holds for refused bodies too: the unclosed one has already opened notifySmsReception,
        // yet no type may be left behind.
        EXPECT_EQ(p.data.msgtype, 0);
        EXPECT_EQ(p.data.message, nullptr);
    }
}

TEST(ParlayAcknowledgement, EachNotificationHasItsOwnResponse)
{
    const struct {
        int msgtype;
        const char* response;
    } cases[] = {
        {XLP_MSGTYPE_DLR, "notifySmsDeliveryReceiptResponse"},
        {XLP_MSGTYPE_NORMAL, "notifySmsReceptionResponse"},
    };
    zektest::TempDir dir("zek-parlay");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        vbuf_t out;
        vbuf_init0(&out);
        parlay_acknowledgement(&out, c.msgtype);
        std::string ack(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
        vbuf_freeptr(&out);
        // The first line end must follow the XML declaration directly, so its position equals the
        // declaration's length, 21.
        EXPECT_EQ(ack.find("\r\n"), std::string("<?xml version=\"1.0\"?>").size());
        EXPECT_NE(ack.substr(ack.size() - 2), "\r\n");
        dir.write("ack", ack);
        // The path picks elements on the third level, below Envelope and Body, and compares local
        // name and namespace, so the prefix the acknowledgement uses does not matter.
        zektest::RunResult r = zektest::run_program(
            {zektest::find_program("xmllint"), "--xpath", "concat(local-name(/*/*/*), ' ', namespace-uri(/*/*/*))",
             dir.file("ack")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.response) + " http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\n");
    }
}

}  // namespace
