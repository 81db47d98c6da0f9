// WAP pushes read back by independent decoders: Wireshark's WSP and WBXML
// dissectors (Debian tshark) for a push sent to the WAP push port over
// UDP, and libwbxml's wbxml2xml for a UTF-8 document.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/mem.h"
#include "internet/wap/wap.h"
#include "internet/wap/waptest.h"
#include "support/testsupport.h"
#include "support/tshark.h"

namespace {

using waptest::Push;
using waptest::written;

using zektest::Dissected;
using zektest::dissect;

TEST(WapPush, WiresharkReadsThePushes)
{
    Push si(WAP_PUSHTYPE_SI, "http://www.x.org/a");
    si.data->id = 3;
    si.data->si_desc = xstrdup("see now");
    si.data->si_id = xstrdup("m1");
    // Read back below as signal-high.
    si.data->action = 0x08;
    si.data->si_created = xstrdup("2024-05-01T12:00:00Z");
    Dissected d = dissect(si.pdu());
    EXPECT_EQ(d.head, "Wireless Session Protocol, Method: Push (0x06), Content-Type: application/vnd.wap.sic");
    // The list is compared whole and in order, so a missing, extra or moved attribute fails. No
    // expiry was set, and none may appear.
    EXPECT_EQ(d.tree, (std::vector<std::string>{"<si>", "<indication", "href='http://www.'", "'x.org/a'",
                                                "si-id=", "'m1'", "action='signal-high'", "created=",
                                                "%DateTime: 2024-05-01T12:00:00Z", ">", "'see now'", "</indication>",
                                                "</si>"}));

    Push sl(WAP_PUSHTYPE_SL, "https://y.org");
    sl.data->action = 0x07;
    d = dissect(sl.pdu());
    EXPECT_EQ(d.head, "Wireless Session Protocol, Method: Push (0x06), Content-Type: application/vnd.wap.slc");
    EXPECT_EQ(d.tree, (std::vector<std::string>{"<sl", "action='cache'", "href='https://'", "'y.org'", "/>"}));
}

TEST(WapPush, WbxmlToXmlReadsAUtf8Document)
{
    Push si(WAP_PUSHTYPE_SI, "https://www.x.org/a", 32);
    // The last letter is two octets in UTF-8, C3 A9. Both must come back unchanged in the XML.
    si.data->si_desc = xstrdup("caf\xC3\xA9");
    si.data->si_id = xstrdup("m1");
    si.data->action = 0x06;
    si.data->si_created = xstrdup("2024-05-01T12:00:00Z");
    si.data->si_expires = xstrdup("2024-05-08T12:30:00Z");
    // Only the WBXML document is built here, not the whole push as pdu() gives above, because
    // wbxml2xml reads a bare document without WSP headers.
    std::string document = written([&](vbuf_t* b) { wap_builddata_push(b, 2, WAP_PUSHTYPE_SI, si.data); });
    zektest::TempDir dir;
    dir.write("si.wbxml", document);
    zektest::RunResult r = zektest::run_program(
        {zektest::find_program("wbxml2xml"), "-o", dir.file("si.xml"), dir.file("si.wbxml")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string xml = zektest::read_file(dir.file("si.xml"));
    // Searching for the element alone leaves the XML declaration and doctype that the tool writes
    // out of the check. Attribute order and the full dates, seconds included, still have to match,
    // and action 0x06 must read signal-low.
    EXPECT_NE(xml.find("<indication href=\"https://www.x.org/a\" si-id=\"m1\" action=\"signal-low\" "
                       "created=\"2024-05-01T12:00:00Z\" si-expires=\"2024-05-08T12:30:00Z\">caf\xC3\xA9"
                       "</indication>"),
              std::string::npos)
        << xml;
}

}  // namespace
