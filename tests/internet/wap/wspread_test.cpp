// Pushes read back: the PDU head, the WBXML tokens, every read kept
// inside the bytes given, and the XML dump of the tree.
#include <gtest/gtest.h>

#include <string>

#include "internet/wap/waptest.h"
#include "internet/wap/wbxml.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/roadtexts.h"

namespace {

using waptest::written;

// Counts by list and not by NUL, as most documents below hold zero bytes in the middle.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// Keeps no list of pushes: each test frees what read gives it.
class WspRead : public ::testing::Test {
protected:
    static void SetUpTestSuite() { wsp_init(); }
    static void TearDownTestSuite() { wsp_shutdown(); }
};

// The push read from pdu, or NULL; the dump of its tree in *dump.
wsp_t* read(const std::string& pdu)
{
    // The buffer is freed before the push is returned, so the push must not point into it. The
    // tests look at types, parameters and trees after that, which would show up such a pointer
    // under a sanitizer.
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append2(&b, pdu.data(), static_cast<int>(pdu.size()));
    wsp_t* w = wsp_parse(&b);
    vbuf_freeptr(&b);
    return w;
}

// Gives the whole document with XML declaration and doctype; tests that care only for the elements
// call node_dump on the tree instead.
std::string dump(const wsp_t* w)
{
    return written([&](vbuf_t* out) { wsp_dump(w, out); });
}

const std::string kSiDoc = bytes({0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0C, 0x03, 'a', 0x00, 0x01, 0x01, 0x01});

TEST_F(WspRead, AServiceIndicationPush)
{
    // 01 is the transaction id, 06 the PDU type and 04 the length of all headers. Inside them 03
    // counts the type AE and its parameters 81 EA, which uses up the 4 bytes and leaves no further
    // headers.
    wsp_t* w = read(bytes({0x01, 0x06, 0x04, 0x03, 0xAE, 0x81, 0xEA}) + kSiDoc);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->transactionid, 1);
    EXPECT_EQ(w->wellknown_contenttype, 46);
    EXPECT_STREQ(vbuf_notnull(&w->contenttype), "application/vnd.wap.sic");
    EXPECT_EQ(std::string(vbuf_notnull(&w->contenttype_params), vbuf_length(&w->contenttype_params)),
              bytes({0x81, 0xEA}));
    EXPECT_EQ(vbuf_length(&w->headers), 0);
    EXPECT_STREQ(vbuf_notnull(&w->publicid), "-//WAPFORUM//DTD SI 1.0//EN");
    EXPECT_EQ(dump(w), "<?xml version=\"1.0\"?>\n"
                       "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\"\n"
                       " \"http://www.wapforum.org/DTD/si.dtd\">\n"
                       "<si>\n<indication href=\"http://a\"/>\n</si>\n");
    wsp_free(w);
}

TEST_F(WspRead, HeadForms)
{
    struct Case {
        const char* label;
        std::string head; // headers length onwards, before the document
        int code;
        const char* type;
        std::string params;
        std::string headers;
    };
    // In the long form 05 04 02 00 36 91 the headers take 5 bytes, the value 4 and the code 2,
    // giving 0x0036, and 91 is left as parameter. A short code loses its high bit, so FD is 125.
    // Four FF bytes exceed an int and give code 0, but their length is still honoured, so the
    // parameter after them is found.
    const Case cases[] = {
        {"a short code alone", bytes({0x01, 0xAE}), 46, "application/vnd.wap.sic", "", ""},
        {"a text", bytes({0x04, 'a', '/', 'b', 0}), 0, "a/b", "", ""},
        {"text in the general form", bytes({0x06, 0x05, 'a', '/', 'b', 0, 0x81}), 0, "a/b", bytes({0x81}), ""},
        {"a long code in the general form", bytes({0x05, 0x04, 0x02, 0x00, 0x36, 0x91}), 0x36,
         "application/vnd.wap.connectivity-wbxml", bytes({0x91}), ""},
        {"headers after the type", bytes({0x03, 0xAE, 0xAF, 0x82}), 46, "application/vnd.wap.sic", "",
         bytes({0xAF, 0x82})},
        {"a short code of no known type", bytes({0x01, 0xFD}), 125, "*/*", "", ""},
        {"a long code of no known type", bytes({0x05, 0x04, 0x02, 0x12, 0x34, 0x91}), 0x1234, "*/*", bytes({0x91}),
         ""},
        {"a long code no int holds", bytes({0x07, 0x06, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x91}), 0, "*/*",
         bytes({0x91}), ""},
    };
    for (const Case& c : cases) {
        // The same SI document follows every head and must be read under a foreign or unknown type
        // too, since its own public identifier names the table.
        wsp_t* w = read(bytes({0x09, 0x06}) + c.head + kSiDoc);
        ASSERT_NE(w, nullptr) << c.label;
        EXPECT_EQ(w->wellknown_contenttype, c.code) << c.label;
        EXPECT_STREQ(vbuf_notnull(&w->contenttype), c.type) << c.label;
        EXPECT_EQ(std::string(vbuf_notnull(&w->contenttype_params), vbuf_length(&w->contenttype_params)), c.params)
            << c.label;
        EXPECT_EQ(std::string(vbuf_notnull(&w->headers), vbuf_length(&w->headers)), c.headers) << c.label;
        wsp_free(w);
    }
}

TEST_F(WspRead, DocumentsThatReadOrFail)
{
    const std::string si = bytes({0x02, 0x05, 0x6A, 0x00, 0x45});
    struct Case {
        const char* label;
        std::string doc;
        const char* tree; // NULL: the read fails
    };
    const Case cases[] = {
        {"a date as digits", si + bytes({0x86, 0x0A, 0xC3, 0x03, 0x20, 0x24, 0x05, 0x01, 0x01}),
         "<si>\n<indication created=\"202405\"/>\n</si>\n"},
        {"value tokens and text", si + bytes({0x86, 0x0D, 0x03, 'x', 0x00, 0x85, 0x01, 0x01}),
         "<si>\n<indication href=\"http://www.x.com/\"/>\n</si>\n"},
        {"a body with markup is escaped", si + bytes({0x46, 0x03, '<', '&', 0x00, 0x01, 0x01}),
         "<si>\n<indication>&lt;&amp;</indication>\n</si>\n"},
        {"a value token before any attribute", si + bytes({0x86, 0x85, 0x01, 0x01}), nullptr},
        {"an inline string before any attribute", si + bytes({0x86, 0x03, 'x', 0x00, 0x01, 0x01}), nullptr},
        {"OPAQUE before any attribute", si + bytes({0x86, 0xC3, 0x01, 0x20, 0x01, 0x01}), nullptr},
        {"an unknown tag", si + bytes({0x09, 0x01}), nullptr},
        {"an unknown attribute", si + bytes({0x86, 0x3F, 0x01, 0x01}), nullptr},
        {"an unknown value", si + bytes({0x86, 0x0B, 0x99, 0x01, 0x01}), nullptr},
        {"ENTITY", si + bytes({0x86, 0x0B, 0x02, 0x41, 0x01, 0x01}), nullptr},
        {"a string-table reference", si + bytes({0x46, 0x83, 0x00, 0x01, 0x01}), nullptr},
        {"an inline string without NUL", si + bytes({0x46, 0x03, 'a', 'b'}), nullptr},
        {"OPAQUE longer than the data", si + bytes({0x46, 0xC3, 0x05, 0x01}), nullptr},
        {"no END", si + bytes({0x46, 0x06}), nullptr},
        {"a string-table index beyond the table", bytes({0x02, 0x00, 0x03, 0x6A, 0x02, 'x', 0, 0x05}), nullptr},
        {"the public identifier from the string table",
         bytes({0x02, 0x00, 0x00, 0x6A, 0x1C}) + std::string("-//WAPFORUM//DTD SI 1.0//EN") + bytes({0, 0x05}),
         "<si/>\n"},
        {"four bytes", bytes({0x02, 0x05, 0x6A, 0x00}), nullptr},
    };
    for (const Case& c : cases) {
        wsp_t* w = read(bytes({0x00, 0x06, 0x01, 0xAE}) + c.doc);
        if (c.tree == nullptr) {
            EXPECT_EQ(w, nullptr) << c.label;
            // Does its work only when the expectation above failed and a push came back; otherwise
            // it is called with NULL.
            wsp_free(w);
            continue;
        }
        ASSERT_NE(w, nullptr) << c.label;
        EXPECT_EQ(written([&](vbuf_t* out) { node_dump(w->tree, out); }), c.tree) << c.label;
        wsp_free(w);
    }
}

/* python3's ElementTree reads an SI document: the indication's created
 * date, then its text in UTF-8 in hexadecimal. */
std::string si_read_by_python(const zektest::TempDir& dir, const std::string& file)
{
    // The text is printed as hexadecimal so that the comparison does not depend on the output
    // encoding Python picks, and an element without text prints an empty line.
    auto r = zektest::run_program({"/usr/bin/python3", "-c",
                                   "import sys, xml.etree.ElementTree as T\n"
                                   "e = T.parse(sys.argv[1]).getroot().find('indication')\n"
                                   "print(e.get('created')); print((e.text or '').encode('utf-8').hex())\n",
                                   dir.file(file)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The dump is checked against an independent decoder: libwbxml turns the same bytes into XML, and
// Python reads both files. Comparing what is read, not the files, leaves each side free to choose
// its layout and escapes.
TEST_F(WspRead, TextOfEveryScriptAndDatesDumpAsLibwbxmlReadsThem)
{
    zektest::TempDir dir("zek-wsp-texts");
    for (const zektest::RoadText& row : zektest::road_texts()) {
        SCOPED_TRACE(row.label);
        /* si, indication with created (0x0A) 2024-05-01T12:30:45Z and the
         * text as an inline string. */
        std::string doc = bytes({0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0A, 0xC3, 0x06, 0x20, 0x24, 0x05, 0x01, 0x12,
                                 0x30, 0x01, 0x03}) +
                          row.utf8 + bytes({0x00, 0x01, 0x01});
        wsp_t* w = read(bytes({0x00, 0x06, 0x01, 0xAE}) + doc);
        ASSERT_NE(w, nullptr);
        dir.write("dump.xml", dump(w));
        wsp_free(w);
        // The outside decoder gets the bare document, without the four bytes of PDU head that read
        // needs.
        dir.write("si.wbxml", doc);
        auto r = zektest::run_program(
            {zektest::find_program("wbxml2xml"), "-o", dir.file("peer.xml"), dir.file("si.wbxml")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected = "2024-05-01T12:30:00Z\n" + zektest::hex_of(row.utf8) + "\n";
        EXPECT_EQ(si_read_by_python(dir, "peer.xml"), expected) << "libwbxml";
        EXPECT_EQ(si_read_by_python(dir, "dump.xml"), expected) << zektest::read_file(dir.file("dump.xml"));
    }
}

TEST_F(WspRead, ProvisioningUsesItsTable)
{
    // The same byte means different things by position: 46 here stands in the attribute list of C5
    // and is version="1.0", while as a tag it would be element 06 with content. The switch 00 01
    // then makes 55 read as type=APPLICATION.
    std::string doc = bytes({0x03, 0x0B, 0x6A, 0x00, 0xC5, 0x46, 0x01, 0x86, 0x00, 0x01, 0x55, 0x01, 0x01});
    wsp_t* w = read(bytes({0x00, 0x06, 0x01, 0xB6}) + doc);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(written([&](vbuf_t* out) { node_dump(w->tree, out); }),
              "<wap-provisioningdoc version=\"1.0\">\n<characteristic type=\"APPLICATION\"/>\n"
              "</wap-provisioningdoc>\n");
    wsp_free(w);
}

TEST_F(WspRead, RefusedPdus)
{
    EXPECT_EQ(read(""), nullptr);
    EXPECT_EQ(read(bytes({0x01})), nullptr);
    EXPECT_EQ(read(bytes({0x01, 0x07, 0x01, 0xAE}) + kSiDoc), nullptr) << "not a Push";
    // 7F announces 127 bytes of headers, but only the 13 of the document follow.
    EXPECT_EQ(read(bytes({0x01, 0x06, 0x7F}) + kSiDoc), nullptr) << "headers past the end";
    // Five bytes with the continuation bit set already carry 35 bits, so the number is refused and
    // not cut down to 32.
    EXPECT_EQ(read(bytes({0x01, 0x06, 0x8F, 0x8F, 0x8F, 0x8F, 0x8F, 0x01})), nullptr) << "an overlong uintvar";
}

// The document uses both attribute pages, inline text and the MAC head, so the cuts fall inside
// many kinds of token. A PIN is needed because a provisioning push does not compile without one.
TEST_F(WspRead, EveryPrefixOfAPushFailsCleanly)
{
    vbuf_t xml;
    vbuf_init0(&xml);
    vbuf_append(&xml, "<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" \"p\">"
                      "<wap-provisioningdoc version=\"1.0\"><characteristic type=\"NAPDEF\">"
                      "<parm name=\"NAP-ADDRESS\" value=\"apn.example.com\"/></characteristic>"
                      "<characteristic type=\"APPLICATION\"><parm name=\"APPID\" value=\"w2\"/></characteristic>"
                      "</wap-provisioningdoc>");
    wsp_t* source = wsp_parsexml(&xml);
    vbuf_freeptr(&xml);
    ASSERT_NE(source, nullptr);
    std::string pdu = written([&](vbuf_t* out) { wsp_compile2(source, out, "1234"); });
    std::string before = written([&](vbuf_t* out) { node_dump(source->tree, out); });
    wsp_free(source);
    wsp_t* whole = read(pdu);
    ASSERT_NE(whole, nullptr);
    // Compares dumps and not trees, as the source has been freed by now. It also proves the full
    // PDU readable, without which the failing prefixes would show nothing.
    EXPECT_EQ(written([&](vbuf_t* out) { node_dump(whole->tree, out); }), before) << "the tree comes back";
    wsp_free(whole);
    // Stops one byte short of the full length. Even the cut that loses only the last END must give
    // NULL and not a partial tree.
    for (size_t n = 0; n < pdu.size(); n++)
        EXPECT_EQ(read(pdu.substr(0, n)), nullptr) << n << " bytes";
}

TEST_F(WspRead, DeepTreesAreRefused)
{
    // Builds depth open elements around one empty leaf, so the tree has depth + 1 levels. That is
    // why WSP_TREE_MAXDEPTH - 1 is the deepest accepted call and WSP_TREE_MAXDEPTH the first
    // refused.
    auto nested = [](int depth) {
        std::string doc = bytes({0x02, 0x05, 0x6A, 0x00});
        for (int i = 0; i < depth; i++)
            doc.push_back(0x48); // item with content
        doc.push_back(0x08);
        for (int i = 0; i < depth; i++)
            doc.push_back(0x01);
        return bytes({0x00, 0x06, 0x01, 0xAE}) + doc;
    };
    wsp_t* ok = read(nested(WSP_TREE_MAXDEPTH - 1));
    EXPECT_NE(ok, nullptr);
    wsp_free(ok);
    EXPECT_EQ(read(nested(WSP_TREE_MAXDEPTH)), nullptr);
    // Far past the limit, where a reader that went down one call per level without checking could
    // run out of stack.
    EXPECT_EQ(read(nested(100000)), nullptr);
}

}  // namespace
