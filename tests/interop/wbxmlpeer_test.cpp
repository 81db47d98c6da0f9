// Push documents compiled from XML, read back by independent tools:
// libwbxml's wbxml2xml turns the WBXML into XML again, which python3's
// xml.etree compares with the source tree; openssl computes the MAC of a
// provisioning push over the same WBXML with the same PIN. The other way
// round, documents that xml2wbxml compiled are read as pushes and dumped
// to the tree of their source.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "internet/wap/waptest.h"
#include "internet/wap/wbxml.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/tshark.h"

namespace {

using waptest::written;

// Compares two XML files as trees: names, attributes, stripped text,
// children in order. Prints the first difference. Dates are compared as
// the WBXML form keeps them: their digits, trailing zero pairs dropped.
const char kSameTree[] = R"(
import re, sys, xml.etree.ElementTree as ET
def value(name, v):
    if name in ('created', 'si-expires'):
        v = re.sub('[^0-9]', '', v)
        while v.endswith('00'):
            v = v[:-2]
    return v
def key(e):
    attrs = sorted((k, value(k, v)) for k, v in e.attrib.items())
    return (e.tag, attrs, (e.text or '').strip(), [key(c) for c in e],)
a = key(ET.parse(sys.argv[1]).getroot())
b = key(ET.parse(sys.argv[2]).getroot())
if a != b:
    print(a); print(b); sys.exit(1)
)";

// wsp_init runs once before the first test of the suite and wsp_shutdown once after the last, so
// the tests share that state and none of them may shut it down itself.
class WbxmlPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { wsp_init(); }
    static void TearDownTestSuite() { wsp_shutdown(); }
};

using waptest::parse_push;

// The label also names the files made from the document, such as si.xml and si.wbxml, so it must
// differ between entries.
struct Doc {
    const char* label;
    std::string xml;
};

// The order matters: kContentType below is indexed in parallel, and two tests take the
// provisioning document as kDocs[2]. The si holds awkward input on purpose: ".com" in the middle
// of a path, an escaped ampersand, and dates with trailing zeros. Its expiry 20240508000000 is
// compared as 20240508, its creation time 20240501123000 as 202405011230.
const Doc kDocs[] = {
    {"si",
     "<?xml version=\"1.0\"?>\n"
     "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"http://www.wapforum.org/DTD/si.dtd\">\n"
     "<si><indication href=\"https://www.example.org/news/a.com/x\" si-id=\"n-7\" action=\"signal-medium\" "
     "created=\"2024-05-01T12:30:00Z\" si-expires=\"2024-05-08T00:00:00Z\">Read &amp; go</indication></si>"},
    {"sl",
     "<?xml version=\"1.0\"?>\n"
     "<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" \"http://www.wapforum.org/DTD/sl.dtd\">\n"
     "<sl href=\"http://shop.example.net/\" action=\"execute-high\"/>"},
    {"prov",
     "<?xml version=\"1.0\"?>\n"
     "<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" "
     "\"http://www.wapforum.org/DTD/prov.dtd\">\n"
     "<wap-provisioningdoc version=\"1.0\">"
     "<characteristic type=\"NAPDEF\">"
     "<parm name=\"NAPID\" value=\"GPRS-1\"/>"
     "<parm name=\"BEARER\" value=\"GSM-GPRS\"/>"
     "<parm name=\"NAP-ADDRESS\" value=\"internet.example\"/>"
     "<parm name=\"NAP-ADDRTYPE\" value=\"APN\"/>"
     "</characteristic>"
     "<characteristic type=\"APPLICATION\">"
     "<parm name=\"APPID\" value=\"w2\"/>"
     "<parm name=\"TO-NAPID\" value=\"GPRS-1\"/>"
     "<characteristic type=\"RESOURCE\"><parm name=\"URI\" value=\"http://www.example.com/\"/></characteristic>"
     "</characteristic>"
     "</wap-provisioningdoc>"},
};

TEST_F(WbxmlPeer, Wbxml2xmlGivesTheSourceTree)
{
    zektest::TempDir dir;
    dir.write("same.py", kSameTree);
    for (const Doc& d : kDocs) {
        // The caller owns the parsed push and frees it with wsp_free. The compiled document is a
        // string of its own, so w can go before the tools run.
        wsp_t* w = parse_push(d.xml);
        ASSERT_NE(w, nullptr) << d.label;
        std::string doc = written([&](vbuf_t* out) { wbxml_compile(w, out); });
        wsp_free(w);
        ASSERT_FALSE(doc.empty()) << d.label;
        std::string name = d.label;
        dir.write(name + ".xml", d.xml);
        dir.write(name + ".wbxml", doc);
        zektest::RunResult r = zektest::run_program(
            {zektest::find_program("wbxml2xml"), "-o", dir.file(name + ".back.xml"), dir.file(name + ".wbxml")});
        ASSERT_EQ(r.status, 0) << d.label << r.out << r.err;
        // The script exits with 1 and prints both trees when they differ, so the status is the
        // verdict and r.out the explanation.
        r = zektest::run_program({zektest::find_program("python3"), dir.file("same.py"), dir.file(name + ".xml"),
                                  dir.file(name + ".back.xml")});
        EXPECT_EQ(r.status, 0) << d.label << "\n" << r.out << r.err;
    }
}

TEST_F(WbxmlPeer, DocumentsOfXml2wbxmlReadBackToTheirSource)
{
    zektest::TempDir dir;
    dir.write("same.py", kSameTree);
    // The content type byte each push carries.
    const int kContentType[] = {0xAE, 0xB0, 0xB6};
    for (size_t i = 0; i < std::size(kDocs); i++) {
        const Doc& d = kDocs[i];
        std::string name = d.label;
        dir.write(name + ".xml", d.xml);
        zektest::RunResult r = zektest::run_program({zektest::find_program("xml2wbxml"), "-n", "-v", "1.2", "-o",
                                                     dir.file(name + ".wbxml"), dir.file(name + ".xml")});
        ASSERT_EQ(r.status, 0) << d.label << r.out << r.err;
        // A minimal push header: transaction id 5, PDU type 6 for Push, and a headers length of 1,
        // which covers just the content type octet that follows. The document is the rest of the
        // PDU. A longer header would need a new length here.
        std::string pdu = std::string("\x05\x06\x01", 3) + static_cast<char>(kContentType[i]) +
                          zektest::read_file(dir.file(name + ".wbxml"));
        vbuf_t b;
        vbuf_init0(&b);
        // The length is passed because the data is binary: inline strings in WBXML end in a zero
        // octet, which would cut a copy made as a C string.
        vbuf_append2(&b, pdu.data(), static_cast<int>(pdu.size()));
        wsp_t* w = wsp_parse(&b);
        // Freed before w is used, so the parsed push must not point into this buffer.
        vbuf_freeptr(&b);
        ASSERT_NE(w, nullptr) << d.label;
        // The dump is XML again, so the same script can compare it with the source.
        dir.write(name + ".dump.xml", written([&](vbuf_t* out) { wsp_dump(w, out); }));
        wsp_free(w);
        r = zektest::run_program({zektest::find_program("python3"), dir.file("same.py"), dir.file(name + ".xml"),
                                  dir.file(name + ".dump.xml")});
        EXPECT_EQ(r.status, 0) << d.label << "\n" << r.out << r.err << zektest::read_file(dir.file(name + ".dump.xml"));
    }
}

TEST_F(WbxmlPeer, OpensslComputesTheSameMac)
{
    zektest::TempDir dir;
    wsp_t* w = parse_push(kDocs[2].xml);
    ASSERT_NE(w, nullptr);
    // Both outputs come from the same w: doc is the bare WBXML, pdu the same document behind a
    // header that carries the MAC made with PIN 8624. The MAC covers the document only, which is
    // why openssl is given doc and not pdu.
    std::string doc = written([&](vbuf_t* out) { wbxml_compile(w, out); });
    std::string pdu = written([&](vbuf_t* out) { wsp_compile2(w, out, "8624"); });
    wsp_free(w);
    dir.write("prov.wbxml", doc);
    zektest::RunResult r = zektest::run_program({zektest::find_program("openssl"), "dgst", "-sha1", "-mac", "HMAC",
                                                 "-macopt", "key:8624", "-r", dir.file("prov.wbxml")});
    ASSERT_EQ(r.status, 0) << r.err;
    // With -r openssl prints the digest first, then a space and the file name.
    std::string mac = r.out.substr(0, r.out.find(' '));
    // openssl writes lowercase hex digits while the push carries uppercase ones. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    for (char& c : mac)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // SHA-1 gives 20 octets, hence 40 hex digits.
    ASSERT_EQ(mac.size(), 40u) << r.out;
    // tid, Push, headers length, value length 45, the code, SEC USERPIN, MAC.
    ASSERT_GT(pdu.size(), 9u + 41u);
    // Nine octets precede the digits: transaction id, type and headers length, two for the value
    // length (WSP puts a quote octet before lengths above 30), the content type code, two for SEC
    // USERPIN and one for the MAC parameter's name. The value length counts from the code on: 1 +
    // 2 + 1 + 40 digits + 1 closing zero = 45.
    EXPECT_EQ(pdu.substr(9, 40), mac);
    // The document ends the PDU, so its tail must be the very octets that the MAC was computed
    // over.
    EXPECT_EQ(pdu.substr(pdu.size() - doc.size()), doc);
}

TEST_F(WbxmlPeer, WiresharkReadsTheProvisioningPush)
{
    wsp_t* w = parse_push(kDocs[2].xml);
    ASSERT_NE(w, nullptr);
    w->transactionid = 4;
    std::string pdu = written([&](vbuf_t* out) { wsp_compile2(w, out, "8624"); });
    wsp_free(w);
    zektest::Dissected d = zektest::dissect(pdu);
    EXPECT_EQ(d.head,
              "Wireless Session Protocol, Method: Push (0x06), Content-Type: application/vnd.wap.connectivity-wbxml");
    // Asserted, not just expected, because front() on an empty vector is undefined. Only the root
    // element is checked here; the full tree is compared through wbxml2xml above.
    ASSERT_FALSE(d.tree.empty());
    EXPECT_EQ(d.tree.front(), "<wap-provisioningdoc");
}

}  // namespace
