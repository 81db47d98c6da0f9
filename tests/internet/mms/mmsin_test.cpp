// What incoming MMS does without a connection: the kinds of push
// contents, WAP push contents compiled into an entry, PAP documents with
// their contents, the attributes of the PDU log line, and every input's
// requests through the front of the road with the replies they get.
#include "internet/mms/mmsin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/mem.h"
#include "road/roadaddressrules.h"
#include "connector/connectorflags.h"
#include "internet/mime/mimemail.h"
#include "internet/mime/rfc822.h"
#include "internet/mms/pap.h"
#include "internet/wap/wbxml.h"
#include "model/xlp.h"
#include "support/connectors.h"
#include "support/frontchecks.h"
#include "support/testsupport.h"
#include "support/tshark.h"
/* After the peers' helpers: its access() fakes would hide the system call. */
#include "connector/receivetest.h"

namespace {

using namespace std::string_literals;

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

const char* const kSi =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/si.dtd\">\n<si><indication href=\"http://example.com/n\" si-id=\"n1\">News"
    "</indication></si>\n";

/* A leaf part of the given type and body (the caller frees it). */
mimepart_t* part_of(const char* type, const std::string& body)
{
    vbuf_t* data = vbuf_create(64, 64);
    vbuf_append2(data, body.data(), static_cast<int>(body.size()));
    return mimepart_create(type, nullptr, nullptr, nullptr, nullptr, data, nullptr);
}

std::string pap_doc(const std::string& version, const std::string& inner)
{
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP " + version +
           "//EN\" \"http://www.wapforum.org/DTD/pap_" + version + ".dtd\">\n<pap>" + inner + "</pap>\n";
}

class MmsInWap : public ::testing::Test {
protected:
    static void SetUpTestSuite() { wsp_init(); }
    static void TearDownTestSuite() { wsp_shutdown(); }
};

TEST(MmsBodyType, ContentTypesGiveTheirKinds)
{
    const struct {
        const char* type;
        int kind;
    } cases[] = {
        {"application/vnd.wap.multipart.mixed", 128}, {"Multipart/Related", 128},
        {"multipart/mixed", 128},                     {"text/vnd.wap.si", 161},
        {"TEXT/VND.WAP.SL", 160},                     {"application/vnd.wap.connectivity-wbxml", 162},
        {"application/x-wap-prov.browser-settings", 162}, {"text/plain", -1},
    };
    for (const auto& c : cases) {
        mimepart_t* p = part_of(c.type, "x");
        EXPECT_EQ(mms_bodytype(p, nullptr), c.kind) << c.type;
        mimemail_freepart(p);
    }
    EXPECT_EQ(mms_bodytype(nullptr, nullptr), -1);
}

TEST(MmsBodyType, MmsMessageTakesItsPduType)
{
    mms_t* mms = mms_create();
    mimepart_t* notification = part_of("application/vnd.wap.mms-message", std::string("\x8C\x82\x98x\0", 5));
    EXPECT_EQ(mms_bodytype(notification, mms), 130);
    mimepart_t* one_byte = part_of("application/vnd.wap.mms-message", "\x8C");
    EXPECT_EQ(mms_bodytype(one_byte, mms), -1);
    mimemail_freepart(notification);
    mimemail_freepart(one_byte);
    mms_destroy(mms);
}

TEST_F(MmsInWap, ServiceIndicationBecomesAWapPush)
{
    QE* qe = qe_create();
    mimepart_t* si = part_of("text/vnd.wap.si", kSi);
    ASSERT_EQ(mms_parse_wap(nullptr, qe, si), 0);
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_MSGTYPE, -1), XLP_MSGTYPE_WAPPUSH);
    int len = 0;
    const char* pdu = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
    ASSERT_NE(pdu, nullptr);
    ASSERT_GT(len, 3);
    /* The push's transaction id is the entry's id; PDU type Push. */
    EXPECT_EQ(static_cast<unsigned char>(pdu[0]), static_cast<unsigned char>(qe_id_i(qe) & 0xFF));
    EXPECT_EQ(static_cast<unsigned char>(pdu[1]), 0x06);
    EXPECT_EQ(qe_option_get(qe, QE_KEY_SOURCEPORT), nullptr);
    mimemail_freepart(si);
    qe_free(qe);
}

TEST_F(MmsInWap, BrokenXmlLeavesTheEntryAsItWas)
{
    QE* qe = qe_create();
    mimepart_t* broken = part_of("text/vnd.wap.si", "<si><indication");
    EXPECT_EQ(mms_parse_wap(nullptr, qe, broken), -1);
    EXPECT_EQ(qe_option_get(qe, QE_KEY_MESSAGE), nullptr);
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_MSGTYPE, -1), XLP_MSGTYPE_NORMAL);
    mimemail_freepart(broken);
    qe_free(qe);
}

TEST_F(MmsInWap, PapDocumentsAndTheirContents)
{
    struct Case {
        const char* label;
        std::string type;
        std::string body;
        bool record;
        int kind;
        int status;
    };
    const std::string push = pap_doc("2.0",
                                     "<push-message push-id=\"p1\"><address "
                                     "address-value=\"WAPPUSH=+46700001/TYPE=PLMN@ppg\"/></push-message>");
    const Case cases[] = {
        {"version 2.1", "application/xml", pap_doc("2.1", "<cancel-message push-id=\"p1\"/>"), false, 0, 3002},
        {"cancel", "Application/XML", pap_doc("2.0", "<cancel-message push-id=\"p1\"/>"), true, 146, 3001},
        {"status query", "application/xml", pap_doc("2.0", "<statusquery-message push-id=\"p1\"/>"), true, 150, 3001},
        {"not XML", "application/xml", "junk", false, 0, 2000},
        {"first part not PAP", "multipart/related; boundary=b",
         "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--\r\n", false, 0, 2000},
        {"SI push", "multipart/related; boundary=b",
         "--b\r\nContent-Type: application/xml\r\n\r\n" + push +
             "\r\n--b\r\nContent-Type: text/vnd.wap.si\r\n\r\n" + kSi + "\r\n--b--\r\n",
         true, 144, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QE* qe = qe_create();
        int status = 0;
        mms_t* mms =
            mms_decodepap(nullptr, qe, c.type.c_str(), c.body.data(), static_cast<int>(c.body.size()), &status);
        EXPECT_EQ(status, c.status);
        ASSERT_EQ(mms != nullptr, c.record);
        if (mms != nullptr) {
            EXPECT_EQ(mms->messagetype, c.kind);
            EXPECT_EQ(mms->papmajor, 2);
            /* The reply names the push the request is about. */
            EXPECT_STREQ(mms->pushid, "p1");
        }
        if (c.kind == 144) {
            EXPECT_STREQ(mms->pushid, "p1");
            EXPECT_EQ(qe_option_getint(qe, QE_KEY_MSGTYPE, -1), XLP_MSGTYPE_WAPPUSH);
            EXPECT_NE(qe_option_get(qe, QE_KEY_MESSAGE), nullptr);
        }
        mms_destroy(mms);
        qe_free(qe);
    }
}

/* The MM7 request as an MM7 connector reads it: the Content-Type header
 * line, the body and a closing line end parsed as one MIME message. */
mms_t* decode_mm7(QE* qe, const std::string& type, const std::string& body, int* status)
{
    std::string text = "Content-Type: " + type + "\r\n\r\n" + body + "\r\n";
    mimemail_t* mail = mime_parse2(text.c_str(), static_cast<int>(text.size()), 0, XLP_MSGTYPE_MMS, 0, 0, nullptr, 0);
    if (mail == nullptr)
        return nullptr;
    char* version = nullptr;
    mms_t* mms = mms_decodesoap(nullptr, qe, mail, status, &version);
    zek_free(version);
    mimemail_free(mail);
    return mms;
}

/* A leaf content part is lent to the body builder, never given: the
 * mail's part tree frees it once (run under the address sanitizer). */
TEST(MmsLeafContent, Mm7SubmitWithALeafContentPart)
{
    QE* qe = qe_create();
    int status = 0;
    mms_t* mms = decode_mm7(qe, "multipart/related; boundary=m",
                            "--m\r\n\r\n<Envelope><Body><SubmitReq/></Body></Envelope>\r\n--m\r\n\r\nx\r\n--m--\r\n",
                            &status);
    ASSERT_NE(mms, nullptr);
    EXPECT_EQ(status, 1000);
    EXPECT_EQ(mms->messagetype, 128);
    EXPECT_NE(qe_option_get(qe, QE_KEY_MESSAGE), nullptr);
    mms_destroy(mms);
    qe_free(qe);
}

/* A PAP push-message p1 to the address with an MMS PDU as content,
 * read as a PAP connector reads it. */
mms_t* decode_pushed_pdu(QE* qe, const std::string& address, const std::string& pdu, int* status)
{
    const std::string body = "--b\r\nContent-Type: application/xml\r\n\r\n" +
                             pap_doc("2.0", "<push-message push-id=\"p1\"><address address-value=\"" + address +
                                                "\"/></push-message>") +
                             "\r\n--b\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" + pdu +
                             "\r\n--b--\r\n";
    return mms_decodepap(nullptr, qe, "multipart/related; boundary=b", body.data(), static_cast<int>(body.size()),
                         status);
}

TEST(MmsLeafContent, PapPushOfABinarySendRequest)
{
    std::string pdu("\x8C\x80\x98t1\0\x8D\x90\x97" "555/TYPE=PLMN\0\x84\xA3\x00", 26);
    QE* qe = qe_create();
    int status = 0;
    mms_t* mms = decode_pushed_pdu(qe, "555", pdu, &status);
    ASSERT_NE(mms, nullptr);
    EXPECT_EQ(status, 1000);
    EXPECT_STREQ(mms->pushid, "p1");
    EXPECT_NE(qe_option_get(qe, QE_KEY_MESSAGE), nullptr);
    mms_destroy(mms);
    qe_free(qe);
}

/* An MM7 request whose content holds n parts "x", and a PAP push of the
 * same content. */
std::string content_of_parts(int n)
{
    std::string content = "--c\r\n";
    for (int i = 0; i < n; i++)
        content += "Content-Type: text/plain\r\n\r\nx\r\n--c" + std::string(i + 1 < n ? "\r\n" : "--\r\n");
    return content;
}

TEST(MmsPartsLimit, ContentOfTooManyPartsIsRefused)
{
    for (int n : {MMS_MAX_PARTS, MMS_MAX_PARTS + 1}) {
        SCOPED_TRACE(n);
        bool fits = n <= MMS_MAX_PARTS;
        const std::string mm7 = "--m\r\n\r\n<Envelope><Body><SubmitReq/></Body></Envelope>\r\n--m\r\n"
                                "Content-Type: multipart/mixed; boundary=c\r\n\r\n" +
                                content_of_parts(n) + "\r\n--m--\r\n";
        QE* qe = qe_create();
        int status = 0;
        mms_t* mms = decode_mm7(qe, "multipart/related; boundary=m", mm7, &status);
        EXPECT_EQ(mms != nullptr, fits);
        EXPECT_EQ(status, fits ? 1000 : 2004);
        mms_destroy(mms);
        qe_free(qe);

        const std::string pap = "--b\r\nContent-Type: application/xml\r\n\r\n" +
                                pap_doc("2.0", "<push-message push-id=\"p1\"><address address-value=\"555\"/>"
                                               "</push-message>") +
                                "\r\n--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n" +
                                content_of_parts(n) + "\r\n--b--\r\n";
        qe = qe_create();
        mms = mms_decodepap(nullptr, qe, "multipart/related; boundary=b", pap.data(), static_cast<int>(pap.size()),
                            &status);
        EXPECT_EQ(mms != nullptr, fits);
        EXPECT_EQ(status, fits ? 1000 : 2000);
        mms_destroy(mms);
        qe_free(qe);
    }
}

/* An MM1 indication pushed over PAP: the entry keeps its type and its
 * fields for MMS peers, and its MESSAGE is the WSP Push a handset takes,
 * which Wireshark reads as a push of the indication to the MMS user
 * agent. */
TEST(MmsPushedIndication, BecomesAWspPushOfTheIndication)
{
    const struct {
        const char* label;
        std::string pdu;
        int kind;
        std::vector<std::string> shown;
    } cases[] = {
        {"notification", "\x8c\x82\x98t1\0\x8d\x90\x8a\x80\x8e\x02\x10\x00\x88\x05\x81\x03\x09\x3a\x80"
                         "\x83http://mmsc/m1\0"s,
         130,
         {"Message-Type: m-notification-ind (0x82)", "Transaction-ID: t1", "Content-Location: http://mmsc/m1"}},
        {"delivery report", "\x8c\x86\x8d\x90\x8bMSGID-77\0\x97+4670/TYPE=PLMN\0\x85\x04\x60\x00\x00\x00\x95\x81"s,
         134, {"Message-Type: m-delivery-ind (0x86)", "Message-Id: MSGID-77"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QE* qe = qe_create();
        int status = 0;
        mms_t* mms = decode_pushed_pdu(qe, "WAPPUSH=+4670/TYPE=PLMN@ppg", c.pdu, &status);
        ASSERT_NE(mms, nullptr);
        EXPECT_EQ(mms->messagetype, c.kind);
        EXPECT_EQ(qe_option_getint(qe, QE_KEY_MSGSUBTYPE, 0), c.kind) << "an indication stays an indication";
        int len = 0;
        const char* message = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
        ASSERT_NE(message, nullptr);
        const std::string push(message, static_cast<size_t>(len));
        /* Transaction id, Push, three header bytes: the content type and
         * X-Wap-Application-Id x-wap-application:mms.ua; the indication. */
        EXPECT_EQ(push.substr(1), "\x06\x03\xbe\xaf\x84"s + c.pdu);
        zektest::Dissected shown = zektest::dissect(push);
        EXPECT_NE(shown.head.find("Push"), std::string::npos) << shown.head;
        const zektest::RunResult verbose = zektest::tshark_udp_push(push);
        for (const std::string& line : c.shown)
            EXPECT_NE(verbose.out.find(line), std::string::npos) << line << "\n" << verbose.out;
        EXPECT_NE(verbose.out.find("X-Wap-Application-Id: x-wap-application:mms.ua"), std::string::npos)
            << verbose.out;
        EXPECT_EQ(verbose.out.find("Malformed"), std::string::npos) << verbose.out;
        EXPECT_EQ(verbose.out.find("Expert Info"), std::string::npos) << verbose.out;
        EXPECT_EQ(verbose.out.find("Invalid"), std::string::npos) << verbose.out;
        mms_destroy(mms);
        qe_free(qe);
    }
}

TEST(MmsPduDump, AttributesAsWritten)
{
    const struct {
        int64_t value;
        const char* text;
    } cases[] = {{-1, ""}, {0, " A:0"}, {9, " A:9"}, {10, " A:0xa"}, {0x80, " A:0x80"}};
    for (const auto& c : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        mms_appendattrib_int(&out, "A", c.value);
        EXPECT_EQ(std::string(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out))), c.text) << c.value;
        vbuf_freeptr(&out);
    }
    vbuf_t out;
    vbuf_init0(&out);
    mms_appendattrib(&out, "FROM", nullptr);
    mms_appendattrib(&out, "FROM", "+111");
    EXPECT_STREQ(vbuf_notnull(&out), " FROM:+111");
    vbuf_freeptr(&out);
}

}  // namespace

namespace {

/* An MMS submitted by XLP (a send request as octets) on the session of
 * the road's test fixture, routed to "out1". */
class MmsSubmitPdu : public zektest::RoutedReceiveFixture {
public:
    int submit()
    {
        const std::string pdu = "\x8c\x80\x98t1\0\x8d\x90\x84\x83hello"s;
        return mms_submit_pdu(session->cc, connector_createqe(session->cc), pdu.data(), static_cast<int>(pdu.size()),
                              "4612345", "4670000001");
    }
};

TEST_F(MmsSubmitPdu, TheConnectorsValidityRulesApply)
{
    in->force_vp = 600;
    ASSERT_EQ(submit(), 0);
    std::vector<QE*> queued = zektest::take_queued(out1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(qe_option_getint(queued[0], QE_KEY_VP, INT_MIN), 600);
    qe_free2(queued[0], 0);
}

}  // namespace

namespace {

const char* const kSender = "4612345";

/* Requests of the incoming MMS connector "in" (alice's session of the
 * road's test fixture, routed to "out1"), handed over as the HTTP server
 * reads them; and MMS submitted by XLP on the same session. What the
 * front of the road saw, each speed check and credit check (with the
 * parts it counted) in order, front tells. */
class MmsFront : public zektest::RoutedReceiveFixture {
public:
    void SetUp() override
    {
        RoutedReceiveFixture::SetUp();
        qe_hooks_t qe = {};
        qe.mms_destroy = [](void* mms) { mms_destroy(static_cast<mms_t*>(mms)); };
        qe_hooks_install(&qe);
        speed = std::make_unique<zektest::SpeedMarks>(user);
        front = std::make_unique<zektest::FrontLog>();
    }
    void TearDown() override
    {
        front.reset();
        speed.reset();
        RoutedReceiveFixture::TearDown();
        qe_hooks_install(nullptr);
    }
    std::unique_ptr<zektest::SpeedMarks> speed;
    std::unique_ptr<zektest::FrontLog> front;
    struct Reply {
        int status;
        std::string body;
    };
    /* Posts the body as a request of the protocol: the reply. */
    Reply post(protocol_t protocol, const std::string& type, const std::string& body)
    {
        in->protocol = protocol;
        http_request_t* req = http_request_create();
        req->cc = session->cc;
        req->nmethod = HTTP_METHOD_POST;
        req->headers = pbuf_create(2, 2, rfc822_headerfield_free);
        pbuf_append(req->headers, rfc822_headerfield_create("Content-Type", type.c_str()));
        vbuf_append2(req->data, body.data(), static_cast<int>(body.size()));
        mms_process_request(req);
        Reply reply{req->status, std::string(vbuf_notnull(&req->statustext),
                                             static_cast<size_t>(vbuf_length(&req->statustext)))};
        http_request_free(req);
        return reply;
    }
};

/* An M-Send.req from kSender to two numbers, with an empty body. */
const std::string kSendReq = "\x8c\x80\x98t1\0\x8d\x90\x89\x09\x80"s + kSender +
                             "\0\x97" "4670000001/TYPE=PLMN\0\x97" "4670000002/TYPE=PLMN\0\x84\xa3\x00"s;

/* An MM7 SubmitReq from kSender to two numbers, with a content part. */
const std::string kSubmitReq =
    "--m\r\n\r\n<Envelope><Body><SubmitReq><SenderIdentification><SenderAddress><Number>"s + kSender +
    "</Number></SenderAddress></SenderIdentification><Recipients><To><Number>4670000001</Number></To>"
    "<To><Number>4670000002</Number></To></Recipients></SubmitReq></Body></Envelope>\r\n"
    "--m\r\n\r\nx\r\n--m--\r\n";

/* A PAP push-message to two numbers of an MMS from kSender. */
const std::string kPush =
    "--b\r\nContent-Type: application/xml\r\n\r\n" +
    pap_doc("2.0", "<push-message push-id=\"p1\"><address address-value=\"4670000001\"/>"
                   "<address address-value=\"4670000002\"/></push-message>") +
    "\r\n--b\r\nContent-Type: multipart/mixed; boundary=c\r\nFrom: " + kSender +
    "\r\n\r\n--c\r\nContent-Type: text/plain\r\n\r\nx\r\n--c--\r\n\r\n--b--\r\n";

/* Every MMS input passes the front of the road once per message: the
 * speed kept once, credit counted for each recipient. A user without
 * credit and a sender the lists refuse are refused with the protocol's
 * answer, and nothing is queued. */
TEST_F(MmsFront, EveryInputPassesTheFrontOncePerMessage)
{
    enum Outcome { Accepted, NoCredit, SourceRefused };
    struct Input {
        const char* label;
        protocol_t protocol;
        const char* type;
        const std::string& body;
        /* HTTP status, and a text the reply holds, per outcome. */
        int status[3];
        const char* holds[3];
    };
    const Input inputs[] = {
        {"MM1", PROTOCOL_MM1, "application/vnd.wap.mms-message", kSendReq, {200, 400, 400},
         {"\x92\x80", "\x92\x82", "\x92\x82"}},
        {"EAIF", PROTOCOL_EAIF, "application/vnd.wap.mms-message", kSendReq, {204, 400, 400}, {"", "", ""}},
        {"MM7", PROTOCOL_MM7, "multipart/related; boundary=m", kSubmitReq, {200, 200, 200},
         {"<StatusCode>1000<", "<StatusCode>2002<", "<StatusCode>2002<"}},
        {"PAP", PROTOCOL_PAP, "multipart/related; boundary=b", kPush, {202, 202, 202},
         {"code=\"1001\"", "code=\"2001\"", "code=\"2002\""}},
        {"CMGPAP", PROTOCOL_CMGPAP, "multipart/related; boundary=b", kPush, {200, 200, 200},
         {"code=\"1001\"", "code=\"2001\"", "code=\"2002\""}},
    };
    const struct {
        Outcome outcome;
        const char* label;
        int credit;
        bool refuse_source;
        const char* steps;
        size_t queued;
    } outcomes[] = {
        {Accepted, "accepted", zektest::SessionCredit::kHasCredit, false, "credit 2 throttle ", 2},
        {NoCredit, "the user has no credit", zektest::SessionCredit::kNoCredit, false, "credit 2 ", 0},
        {SourceRefused, "the lists refuse the sender", zektest::SessionCredit::kHasCredit, true, "", 0},
    };
    ZEK_REQUIRE_MARIADB(credit.server());
    ASSERT_TRUE(credit.open(session->cc));
    for (const Input& input : inputs) {
        for (const auto& o : outcomes) {
            SCOPED_TRACE(std::string(input.label) + ": " + o.label);
            credit.answer(o.credit);
            front->clear();
            if (o.refuse_source)
                refuse_sources();
            else
                accept_sources();
            Reply reply = post(input.protocol, input.type, input.body);
            EXPECT_EQ(reply.status, input.status[o.outcome]);
            EXPECT_NE(reply.body.find(input.holds[o.outcome]), std::string::npos) << reply.body;
            EXPECT_EQ(front->steps(), o.steps);
            std::vector<QE*> queued = zektest::take_queued(out1);
            EXPECT_EQ(queued.size(), o.queued);
            for (QE* qe : queued) {
                EXPECT_STREQ(qe_option_get(qe, QE_KEY_SOURCEADDR), kSender);
                qe_free2(qe, 0);
            }
        }
    }
}

/* One entry for all recipients pays for each of them and is slowed once. */
TEST_F(MmsFront, OneEntryForAllRecipientsPassesTheFrontOnce)
{
    connector_setflags(in, CONNECTOR_FLAGWORD_ALLOW_MULTIPLE_RECIPIENTS, CONNECTOR_FLAGBIT_ALLOW_MULTIPLE_RECIPIENTS);
    Reply reply = post(PROTOCOL_MM1, "application/vnd.wap.mms-message", kSendReq);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(front->steps(), "credit 2 throttle ");
    std::vector<QE*> queued = zektest::take_queued(out1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_STREQ(qe_option_get(queued[0], QE_KEY_EXTRA_DESTADDR), "4670000002");
    qe_free2(queued[0], 0);
}

TEST_F(MmsFront, XlpSubmitPassesTheFrontOncePerMessage)
{
    const struct {
        const char* label;
        int credit;
        bool refuse_source;
        int result;
        const char* steps;
        size_t queued;
    } cases[] = {
        {"accepted", zektest::SessionCredit::kHasCredit, false, 0, "credit 1 throttle ", 1},
        {"the user has no credit", zektest::SessionCredit::kNoCredit, false, 8, "credit 1 ", 0},
        {"the lists refuse the sender", zektest::SessionCredit::kHasCredit, true, 9, "", 0},
    };
    const std::string pdu = "\x8c\x80\x98t1\0\x8d\x90\x84\x83hello"s;
    ZEK_REQUIRE_MARIADB(credit.server());
    ASSERT_TRUE(credit.open(session->cc));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        credit.answer(c.credit);
        front->clear();
        if (c.refuse_source)
            refuse_sources();
        else
            accept_sources();
        EXPECT_EQ(mms_submit_pdu(session->cc, connector_createqe(session->cc), pdu.data(),
                                 static_cast<int>(pdu.size()), kSender, "4670000001"),
                  c.result);
        EXPECT_EQ(front->steps(), c.steps);
        std::vector<QE*> queued = zektest::take_queued(out1);
        EXPECT_EQ(queued.size(), c.queued);
        for (QE* qe : queued)
            qe_free2(qe, 0);
    }
}

}  // namespace
