// MMS PDUs read back by an independent decoder: Wireshark's MMS
// encapsulation dissector (Debian tshark), given each PDU as the body of
// an HTTP POST of application/vnd.wap.mms-message. The PDUs are written
// from entries built out of mails that Python's email package writes,
// read by the gateway's MIME parser and turned into MMS bodies.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internet/mime/mimemail.h"
#include "internet/mms/mms.h"
#include "internet/mms/mmsbody.h"
#include "internet/mms/mmsqe.h"
#include "support/testsupport.h"
#include "support/tshark.h"

namespace {

/* A mail of Python's email package: a SMIL part, a text and a GIF. */
const char* const kMailScript = R"(
from email.message import EmailMessage
m = EmailMessage()
m["Subject"] = "pics"
m.set_content("see the picture")
m.add_related("<smil><body><par><img src='a.gif'/></par></body></smil>", subtype="smil",
              filename="s.smil")
m.add_attachment(b"GIF89a", maintype="image", subtype="gif", filename="a.gif")
print(m.as_string(), end="")
)";

/* The fields tshark shows for the PDU sent as an HTTP request body, as
 * "name=value" in their order, from the MMS dissector's part of the
 * JSON rendering (one field a line; names repeat, so the lines are read
 * as they come). */
std::vector<std::string> dissected(const std::string& pdu)
{
    zektest::RunResult shown = zektest::tshark_mms_post(pdu, {"-T", "json", "-O", "mmse"});
    std::vector<std::string> fields;
    std::istringstream lines(shown.out);
    bool in_mmse = false;
    for (std::string line; std::getline(lines, line);) {
        in_mmse |= line.find("\"mmse\": {") != std::string::npos;
        size_t name = line.find('"');
        size_t sep = line.find("\": \"");
        if (!in_mmse || name == std::string::npos || sep == std::string::npos || sep < name)
            continue;
        std::string value = line.substr(sep + 4);
        value = value.substr(0, value.rfind('"'));
        fields.push_back(line.substr(name + 1, sep - name - 1) + "=" + value);
    }
    return fields;
}

/* Whether every wanted field appears, in this order, among the fields. */
bool in_order(const std::vector<std::string>& fields, const std::vector<std::string>& wanted)
{
    size_t at = 0;
    for (const std::string& field : fields)
        if (at < wanted.size() && field == wanted[at])
            at++;
    return at == wanted.size();
}

std::string joined(const std::vector<std::string>& fields)
{
    std::string out;
    for (const std::string& f : fields)
        out += f + "\n";
    return out;
}

QE* entry(int subtype)
{
    QE* qe = qe_create();
    qe_set_id_text(qe, 4242, nullptr);
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_MMS);
    qe_option_replaceint(qe, QE_KEY_MSGSUBTYPE, subtype);
    return qe;
}

std::string encoded(QE* qe, const char* source, const char* dest)
{
    vbuf_t out, s, d;
    vbuf_init0(&out);
    vbuf_init0(&s);
    vbuf_init0(&d);
    vbuf_append(&s, source);
    vbuf_append(&d, dest);
    mms_encode(&out, nullptr, qe, nullptr, &s, &d);
    std::string pdu(vbuf_notnull(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    vbuf_freeptr(&s);
    vbuf_freeptr(&d);
    qe_free0(qe);
    return pdu;
}

TEST(MmsTshark, WiresharkReadsTheSendRequestOfAMail)
{
    zektest::RunResult mail = zektest::run_program({zektest::find_program("python3"), "-c", kMailScript});
    ASSERT_EQ(mail.status, 0) << mail.err;
    mimemail_t* parsed = mime_parse(mail.out.c_str(), static_cast<int>(mail.out.size()), 0, MIMEFLAG_8BIT, nullptr);
    ASSERT_NE(parsed, nullptr);
    QE* qe = entry(MMS_M_SEND_REQ);
    qe_option_replace(qe, QE_KEY_SUBJECT, "pics");
    qe_option_replaceint(qe, QE_KEY_VP, 3600);
    mms_encodebody(parsed->parts, qe);
    mimemail_free(parsed);
    std::vector<std::string> fields = dissected(encoded(qe, "4612345", "4670000001"));
    EXPECT_TRUE(in_order(fields, {"mmse.message_type=0x80", "mmse.transaction_id=4242", "mmse.mms_version=1.0",
                                  "mmse.subject=pics", "mmse.from=4612345/TYPE=PLMN", "mmse.expiry.rel=3600.000000000",
                                  "mmse.to=4670000001/TYPE=PLMN",
                                  "wsp.header.content_type=application/vnd.wap.multipart.related",
                                  "wsp.parameter.start=<s.smil>", "wsp.parameter.upart.type=application/smil",
                                  "wsp.header.content_type=text/plain", "wsp.header.content_type=application/smil",
                                  "wsp.header.content_location=s.smil", "wsp.header.content_type=image/gif",
                                  "wsp.header.content_location=a.gif"}))
        << joined(fields);
    size_t dates = 0;
    for (const std::string& f : fields)
        dates += f.rfind("mmse.date=", 0) == 0 ? 1 : 0;
    EXPECT_EQ(dates, 1u) << joined(fields);
}

TEST(MmsTshark, WiresharkReadsNotificationsAndConfirmations)
{
    QE* notification = entry(MMS_M_NOTIFICATION_IND);
    std::string location = "\x83http://x.org/m1";
    location.push_back('\0');
    qe_option_add2(notification, QE_KEY_HEADER, location.data(), static_cast<int>(location.size()));
    std::vector<std::string> fields = dissected(encoded(notification, "", ""));
    EXPECT_TRUE(in_order(fields, {"mmse.message_type=0x82", "mmse.transaction_id=4242",
                                  "mmse.content_location=http://x.org/m1", "mmse.expiry.rel=604800.000000000",
                                  "mmse.message_size=255", "mmse.message_class.id=0x80"}))
        << joined(fields);

    QE* conf = entry(MMS_M_SEND_CONF);
    std::string status = "\x92\x80\x93Ok";
    status.push_back('\0');
    qe_option_add2(conf, QE_KEY_HEADER, status.data(), 2);
    qe_option_add2(conf, QE_KEY_HEADER, status.data() + 2, 4);
    fields = dissected(encoded(conf, "", ""));
    EXPECT_TRUE(in_order(fields, {"mmse.message_type=0x81", "mmse.transaction_id=4242", "mmse.response_status=0x80",
                                  "mmse.response_text=Ok", "mmse.message_id=4242"}))
        << joined(fields);
}

/* Indications and messages received as MM1 PDUs and relayed to an MM1
 * peer: Wireshark reads each as the kind it came as, with the version and
 * Message-ID it came with, and finds nothing malformed. */
TEST(MmsTshark, RelayedPdusKeepTheirKindVersionAndMessageId)
{
    using namespace std::string_literals;
    const struct {
        const char* label;
        std::string pdu;
        std::vector<std::string> wanted;
    } cases[] = {
        {"notification", "\x8c\x82\x98t1\0\x8d\x92\x8a\x80\x8e\x02\x10\x00\x83http://mmsc/m1\0"s,
         {"mmse.message_type=0x82", "mmse.transaction_id=t1", "mmse.mms_version=1.2", "mmse.message_class.id=0x80",
          "mmse.message_size=4096", "mmse.content_location=http://mmsc/m1"}},
        {"delivery report", "\x8c\x86\x8d\x90\x8bMSGID-77\0\x95\x81"s,
         {"mmse.message_type=0x86", "mmse.status=0x81", "mmse.message_id=MSGID-77"}},
        {"send request of version 1.2", "\x8c\x80\x98t2\0\x8d\x92\x84\xa3\x00"s,
         {"mmse.message_type=0x80", "mmse.transaction_id=t2", "mmse.mms_version=1.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QE* qe = entry(MMS_M_SEND_REQ);
        int status = 0;
        mms_t* mms = mms_decode(qe, reinterpret_cast<const unsigned char*>(c.pdu.data()),
                                static_cast<int>(c.pdu.size()), &status, nullptr);
        ASSERT_NE(mms, nullptr) << status;
        mms_destroy(mms);
        const std::string pdu = encoded(qe, "", "4670000001");
        std::vector<std::string> fields = dissected(pdu);
        EXPECT_TRUE(in_order(fields, c.wanted)) << joined(fields);
        size_t ids = 0;
        for (const std::string& f : fields)
            ids += f.rfind("mmse.message_id=", 0) == 0 ? 1 : 0;
        EXPECT_LE(ids, 1u) << joined(fields);
        zektest::RunResult verbose = zektest::tshark_mms_post(pdu, {"-V"});
        /* The HTTP request line is the only expert note (a chat). */
        for (const char* bad : {"Malformed", "Expert Info (Warn", "Expert Info (Error", "Expert Info (Note", "Invalid"})
            EXPECT_EQ(verbose.out.find(bad), std::string::npos) << bad << "\n" << verbose.out;
    }
}

}  // namespace
