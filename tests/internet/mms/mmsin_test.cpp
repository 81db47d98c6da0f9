// What incoming MMS does without a connection: the kinds of push
// contents, WAP push contents compiled into an entry, PAP documents with
// their contents, and the attributes of the PDU log line.
#include "internet/mms/mmsin.h"

#include <gtest/gtest.h>

#include <string>

#include "base/mem.h"
#include "internet/mms/pap.h"
#include "internet/wap/wbxml.h"
#include "model/xlp.h"
#include "support/connectors.h"
#include "support/testsupport.h"

namespace {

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
