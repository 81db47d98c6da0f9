// Push documents compiled from XML: the token tables, the XML reader with
// its limits on outside documents, the WBXML tokens and the push PDU
// around them (tests/interop/wbxmlpeer_test.cpp reads the output back with
// independent decoders).
#include "internet/wap/wbxml.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "internet/wap/waptest.h"
#include "support/testsupport.h"

namespace {

using waptest::written;

// The public identifier is what selects the token table and content type. Other cases here give
// short system identifiers such as "si.dtd" and get the same result, so the address is only there
// to make the declaration complete.
const char kSiDoctype[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"http://www.wapforum.org/DTD/si.dtd\">\n";
const char kProvDoctype[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/prov.dtd\">\n";

// Takes ints so that values from 0x80 up can be listed without a narrowing error, and appends them
// one at a time so that a 0 stays in the string instead of ending it.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

using zektest::hex;

// Owns the pushes a test parses. A failed ASSERT returns from the test body at once, so freeing
// them in TearDown rather than in the body keeps that path from leaking. wsp_init and wsp_shutdown
// run once around the whole suite, not around each test.
class Wbxml : public ::testing::Test {
protected:
    static void SetUpTestSuite() { wsp_init(); }
    static void TearDownTestSuite() { wsp_shutdown(); }

    // The push of an XML text; NULL when refused. Freed with the test.
    wsp_t* parse(const std::string& xml)
    {
        wsp_t* w = waptest::parse_push(xml);
        if (w != nullptr)
            pushes_.push_back(w);
        return w;
    }
    // Parses and compiles in one step. A refused text gives "(refused)" and not an empty string,
    // because an accepted push with no token table compiles to an empty string and the two results
    // must stay apart.
    std::string document(const std::string& xml)
    {
        wsp_t* w = parse(xml);
        if (w == nullptr)
            return "(refused)";
        return written([&](vbuf_t* out) { wbxml_compile(w, out); });
    }
    void TearDown() override
    {
        for (wsp_t* w : pushes_)
            wsp_free(w);
    }

private:
    std::vector<wsp_t*> pushes_;
};

// The lookup has to be exact: a lower-case spelling, one trailing space, the empty key and NULL
// each find nothing. Three tables are keyed by public identifier, the browser settings by their
// content type text.
TEST_F(Wbxml, TablesAreFoundByTheirExactKey)
{
    struct Case {
        const char* key;
        int publicid; // 0: no table
    };
    const Case cases[] = {
        {"-//WAPFORUM//DTD SI 1.0//EN", 5},
        {"-//WAPFORUM//DTD SL 1.0//EN", 6},
        {"-//WAPFORUM//DTD PROV 1.0//EN", 11},
        {"application/x-wap-prov.browser-settings", 1},
        {"-//wapforum//dtd si 1.0//en", 0},
        {"-//WAPFORUM//DTD SI 1.0//EN ", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        wbxml_symboltable_t* t = wbxml_findtable(c.key);
        // Has to come before the ASSERT below, which would end the test at the first key that is
        // meant to have no table.
        if (c.publicid == 0) {
            EXPECT_EQ(t, nullptr) << c.key;
            continue;
        }
        ASSERT_NE(t, nullptr) << c.key;
        EXPECT_EQ(t->publicid, c.publicid) << c.key;
    }
    EXPECT_EQ(wbxml_findtable(nullptr), nullptr);
    wbxml_symboltable_t* prov = wbxml_findtable("-//WAPFORUM//DTD PROV 1.0//EN");
    // The sizes pin the provisioning table, so an entry lost or added by mistake shows here even
    // if no document in these tests uses it. The browser settings table has no value tokens at
    // all.
    EXPECT_EQ(pbuf_size(prov->tagnames), 5);
    EXPECT_EQ(pbuf_size(prov->attributes), 110);
    EXPECT_EQ(pbuf_size(prov->values), 67);
    EXPECT_EQ(pbuf_size(wbxml_findtable("application/x-wap-prov.browser-settings")->values), 0);
}

TEST_F(Wbxml, NamesOfCodesAndPublicIdentifiers)
{
    EXPECT_STREQ(wsp_getcontenttype(0x2E), "application/vnd.wap.sic");
    EXPECT_STREQ(wsp_getcontenttype(0x30), "application/vnd.wap.slc");
    EXPECT_STREQ(wsp_getcontenttype(0x36), "application/vnd.wap.connectivity-wbxml");
    EXPECT_STREQ(wsp_getcontenttype(0x3E), "application/vnd.wap.mms-message");
    EXPECT_STREQ(wsp_getcontenttype(0x2F), "*/*");
    EXPECT_STREQ(wap_publicid_find(5), "-//WAPFORUM//DTD SI 1.0//EN");
    EXPECT_STREQ(wap_publicid_find(6), "-//WAPFORUM//DTD SL 1.0//EN");
    EXPECT_STREQ(wap_publicid_find(11), "-//WAPFORUM//DTD PROV 1.0//EN");
    EXPECT_STREQ(wap_publicid_find(1), "unknown");
}

TEST_F(Wbxml, TheDoctypeChoosesTheContentType)
{
    struct Case {
        const char* doctype;
        const char* root;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"si.dtd\">", "si", 46, "application/vnd.wap.sic"},
        {"<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" \"sl.dtd\">", "sl", 48, "application/vnd.wap.slc"},
        {"<!DOCTYPE x PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" \"p.dtd\">", "x", 54,
         "application/vnd.wap.connectivity-wbxml"},
        {"<!DOCTYPE x PUBLIC \"-//OTHER//EN\" \"o.dtd\">", "x", 0, "*/*"},
        {"<!DOCTYPE characteristics-list SYSTEM \"b.dtd\">", "characteristics-list", 1,
         "application/x-wap-prov.browser-settings"},
        {"", "characteristics-list", 1, "application/x-wap-prov.browser-settings"},
        {"", "si", 0, ""},
    };
    for (const Case& c : cases) {
        std::string xml = std::string(c.doctype) + "<" + c.root + "/>";
        wsp_t* w = parse(xml);
        ASSERT_NE(w, nullptr) << xml;
        EXPECT_EQ(w->wellknown_contenttype, c.code) << xml;
        EXPECT_STREQ(vbuf_notnull(&w->contenttype), c.text) << xml;
        ASSERT_NE(w->tree, nullptr);
        EXPECT_STREQ(vbuf_notnull(&w->tree->name), c.root);
    }
}

// Text is stored as a child node with an empty name and its characters in body, which keeps its
// place among the elements. The indication therefore has three children: "x < y", info and "tail".
// Entities are already resolved in both attribute values and text, and the &lt; must not split the
// first text into several nodes.
TEST_F(Wbxml, TheTreeKeepsAttributesAndTextInOrder)
{
    wsp_t* w = parse(std::string(kSiDoctype) +
                     "<si>\n  <indication href=\"a&amp;b\" si-id=\"1\">x &lt; y<info/>tail</indication>\n</si>");
    ASSERT_NE(w, nullptr);
    node_t* si = w->tree;
    ASSERT_NE(si->children, nullptr);
    ASSERT_EQ(pbuf_size(si->children), 1) << "white space between elements is no text";
    auto* ind = static_cast<node_t*>(pbuf_getat(si->children, 0));
    ASSERT_EQ(pbuf_size(ind->attributes), 2);
    auto* href = static_cast<attribute_t*>(pbuf_getat(ind->attributes, 0));
    EXPECT_STREQ(vbuf_notnull(&href->name), "href");
    EXPECT_STREQ(vbuf_notnull(&href->value), "a&b");
    ASSERT_EQ(pbuf_size(ind->children), 3);
    auto* first = static_cast<node_t*>(pbuf_getat(ind->children, 0));
    auto* last = static_cast<node_t*>(pbuf_getat(ind->children, 2));
    EXPECT_EQ(vbuf_length(&first->name), 0);
    EXPECT_STREQ(vbuf_notnull(&first->body), "x < y") << "each text once, not with the text after it";
    EXPECT_STREQ(vbuf_notnull(&last->body), "tail");
}

TEST_F(Wbxml, ServiceIndicationBytes)
{
    EXPECT_EQ(hex(document(std::string(kSiDoctype) + "<si><indication href=\"http://www.x/\">hello</indication></si>")),
              hex(bytes({0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0D, 0x03, 'x', '/', 0x00, 0x01, 0x03, 'h', 'e', 'l',
                         'l', 'o', 0x00, 0x01, 0x01})));
}

TEST_F(Wbxml, AttributeTokens)
{
    struct Case {
        const char* label;
        const char* attribute;
        std::string tokens;
    };
    const Case cases[] = {
        {"a value the token covers whole", "action=\"signal-high\"", bytes({0x08})},
        {"a value no token matches", "action=\"other\"", ""},
        {"a date as OPAQUE, trailing zero bytes dropped", "created=\"2024-05-01T12:00:00Z\"",
         bytes({0x0A, 0xC3, 0x05, 0x20, 0x24, 0x05, 0x01, 0x12})},
        {"a value token inside the value", "href=\"http://a.com/b\"",
         bytes({0x0C, 0x03, 'a', 0x00, 0x85, 0x03, 'b', 0x00})},
        {"the longest prefix wins", "href=\"https://www.b.org/\"", bytes({0x0F, 0x03, 'b', 0x00, 0x88})},
        {"no prefix: the plain token", "href=\"ftp://c\"", bytes({0x0B, 0x03, 'f', 't', 'p', ':', '/', '/', 'c', 0x00})},
        {"an unknown attribute is left out", "colour=\"red\"", ""},
        {"an empty value", "si-id=\"\"", bytes({0x11})},
    };
    for (const Case& c : cases) {
        std::string xml = std::string(kSiDoctype) + "<si><indication " + c.attribute + "/></si>";
        // Each case differs only between the open tag and the two END bytes. The tag is 86 and not
        // C6 because the indication has attributes but no content, so one 01 closes its attributes
        // and the other closes si.
        std::string expect = bytes({0x02, 0x05, 0x6A, 0x00, 0x45, 0x86}) + c.tokens + bytes({0x01, 0x01});
        EXPECT_EQ(hex(document(xml)), hex(expect)) << c.label;
    }
}

// The current attribute page carries over from one element to the next, so a switch (00 and the
// page number) is written only where the page changes. Without it the reader would go wrong: 55
// means type=APPLICATION on page 1 and type=NAPDEF on page 0.
TEST_F(Wbxml, ProvisioningSwitchesCodePages)
{
    std::string xml = std::string(kProvDoctype) +
                      "<wap-provisioningdoc>"
                      "<characteristic type=\"APPLICATION\"><parm name=\"APPID\" value=\"w2\"/></characteristic>"
                      "<characteristic type=\"NAPDEF\"><parm name=\"NAP-ADDRTYPE\" value=\"IPV4\"/></characteristic>"
                      "</wap-provisioningdoc>";
    std::string expect = bytes({0x03, 0x0B, 0x6A, 0x00, 0x45,
                                // characteristic type=APPLICATION: attribute page 1
                                0xC6, 0x00, 0x01, 0x55, 0x01,
                                // parm name=APPID value=w2, both on page 1
                                0x87, 0x36, 0x06, 0x03, 'w', '2', 0x00, 0x01, 0x01,
                                // characteristic type=NAPDEF: back to page 0
                                0xC6, 0x00, 0x00, 0x55, 0x01,
                                // parm name=NAP-ADDRTYPE value=IPV4 (a value token)
                                0x87, 0x09, 0x06, 0x85, 0x01, 0x01, 0x01});
    EXPECT_EQ(hex(document(xml)), hex(expect));
}

TEST_F(Wbxml, ValueTokensOfTheAttributeCodePageOnly)
{
    // "," is a value token of attribute page 1 only: on page 0 it is
    // written as text, and the document reads back with the same value.
    std::string xml = std::string(kProvDoctype) +
                      "<wap-provisioningdoc><characteristic type=\"NAPDEF\">"
                      "<parm name=\"NAP-ADDRTYPE\" value=\"A,N\"/></characteristic></wap-provisioningdoc>";
    std::string doc = document(xml);
    std::string expect = bytes({0x03, 0x0B, 0x6A, 0x00, 0x45, 0xC6, 0x55, 0x01, 0x87, 0x09, 0x06, 0x03, 'A', ',', 'N',
                                0x00, 0x01, 0x01, 0x01});
    EXPECT_EQ(hex(doc), hex(expect));
    // A page 1 value token on attribute page 1 reads as that page's value.
    std::string page1 = bytes({0x03, 0x0B, 0x6A, 0x00, 0x45, 0xC6, 0x00, 0x01, 0x55, 0x01, 0x87, 0x06, 0x03, 'A',
                               0x00, 0x80, 0x03, 'N', 0x00, 0x01, 0x01, 0x01});
    // Both forms go straight to wbxml_parse because they have no PDU head. The caller supplies the
    // push and an initialised string table and releases both itself. result starts at -1, so a 0
    // can only come from the parser.
    for (const std::string& wbxml : {doc, page1}) {
        wsp_t* w = wsp_create();
        wsp_parseinfo_t info = {};
        info.wsp = w;
        vbuf_init0(&info.stringtable);
        int result = -1;
        wbxml_parse(&info, reinterpret_cast<const unsigned char*>(wbxml.data()), static_cast<int>(wbxml.size()),
                    &result);
        vbuf_freeptr(&info.stringtable);
        // EXPECT and not ASSERT, so that the loop always reaches wsp_free.
        EXPECT_EQ(result, 0) << hex(wbxml);
        std::string dumped = written([&](vbuf_t* out) { wsp_dump(w, out); });
        EXPECT_NE(dumped.find("value=\"A,N\""), std::string::npos) << dumped;
        wsp_free(w);
    }
}

// A foreign doctype is still parsed; it is the compile step that writes nothing. In the second
// document the known indication goes too, because its unknown parent is skipped as a whole, while
// the text after that parent is kept.
TEST_F(Wbxml, UnknownDocumentsAndElements)
{
    EXPECT_EQ(document("<!DOCTYPE x PUBLIC \"-//OTHER//EN\" \"o.dtd\"><x/>"), "") << "no table, no document";
    EXPECT_EQ(hex(document(std::string(kSiDoctype) + "<si><unknown a=\"b\"><indication/></unknown>text</si>")),
              hex(bytes({0x02, 0x05, 0x6A, 0x00, 0x45, 0x03, 't', 'e', 'x', 't', 0x00, 0x01})))
        << "an unknown element is dropped with its children";
}

// Works out the expected MAC independently with OpenSSL: HMAC-SHA1 over the compiled document,
// keyed by the PIN. The 20 bytes are written as 40 upper-case hexadecimal digits, the form the
// push head carries.
std::string mac_of(const std::string& data, const char* key)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key, static_cast<int>(strlen(key)), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &n);
    std::string s;
    char two[3];
    for (unsigned int i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02X", md[i]);
        s += two;
    }
    return s;
}

TEST_F(Wbxml, ProvisioningPushCarriesTheMac)
{
    wsp_t* w = parse(std::string(kProvDoctype) +
                     "<wap-provisioningdoc><characteristic type=\"BOOTSTRAP\"/></wap-provisioningdoc>");
    ASSERT_NE(w, nullptr);
    w->transactionid = 7;
    std::string doc = written([&](vbuf_t* out) { wbxml_compile(w, out); });
    int r = -2;
    std::string pdu = written([&](vbuf_t* out) { r = wsp_compile2(w, out, "4321"); });
    ASSERT_EQ(r, 0);
    // The lengths follow from the parts. B6, 91, 81 and 92 are four bytes, the MAC 40 digits and
    // its closing NUL one, which makes 45 (2D). Adding 1F and the length byte itself gives 47
    // (2F), the headers length. The leading 7 is the transaction id set above. The MAC covers the
    // document only, not this head.
    std::string head = bytes({7, 0x06, 0x2F, 0x1F, 0x2D, 0xB6, 0x91, 0x81, 0x92}) + mac_of(doc, "4321") + bytes({0});
    EXPECT_EQ(pdu, head + doc) << hex(pdu);

    int code = -2;
    std::string other = written([&](vbuf_t* out) { code = wsp_compile2(w, out, "1234"); });
    EXPECT_NE(other, pdu) << "the PIN keys the MAC";
}

// A provisioning push cannot be built without a PIN to key its MAC. A NULL and an empty PIN both
// give -1, and the output must stay empty rather than hold a head without its document. r starts
// at 0 so that -1 has to come from the call.
TEST_F(Wbxml, ProvisioningWithoutPinWritesNothing)
{
    wsp_t* w = parse(std::string(kProvDoctype) + "<wap-provisioningdoc/>");
    ASSERT_NE(w, nullptr);
    for (const char* pin : {static_cast<const char*>(nullptr), ""}) {
        int r = 0;
        EXPECT_EQ(written([&](vbuf_t* out) { r = wsp_compile2(w, out, pin); }), "");
        EXPECT_EQ(r, -1);
    }
    int r = 0;
    EXPECT_EQ(written([&](vbuf_t* out) { r = wsp_compile(w, out); }), "") << "no PIN configured";
    EXPECT_EQ(r, -1);
}

TEST_F(Wbxml, PushHeadForms)
{
    struct Case {
        const char* label;
        const char* xml;
        const char* params;
        const char* headers;
        std::string head; // after transaction id and PDU type
    };
    const std::string bs = "application/x-wap-prov.browser-settings";
    // A type with no parameters is one byte, 0x80 plus the code. Parameters put a value length in
    // front: 03 counts B0 81 EA, and 04 counts that length byte as well. Browser settings are sent
    // as text: 39 characters and a NUL make 40 (28), and with 1F and the length byte 42 (2A).
    const Case cases[] = {
        {"SI alone: the short form", "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"s\"><si/>", "", "",
         bytes({0x01, 0xAE})},
        {"SL with the charset parameter", "<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" \"s\"><sl/>",
         "\x81\xEA", "", bytes({0x04, 0x03, 0xB0, 0x81, 0xEA})},
        {"SI with headers", "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"s\"><si/>", "", "\xAF\x82",
         bytes({0x03, 0xAE, 0xAF, 0x82})},
        {"browser settings: the text in the general form", "<characteristics-list/>", "", "",
         bytes({0x2A, 0x1F, 0x28}) + bs + bytes({0})},
    };
    for (const Case& c : cases) {
        wsp_t* w = parse(c.xml);
        ASSERT_NE(w, nullptr) << c.label;
        vbuf_append(&w->contenttype_params, c.params);
        vbuf_append(&w->headers, c.headers);
        std::string doc = written([&](vbuf_t* out) { wbxml_compile(w, out); });
        std::string pdu = written([&](vbuf_t* out) { wsp_compile(w, out); });
        // The first byte is 0 because no transaction id was set on these pushes.
        EXPECT_EQ(hex(pdu), hex(bytes({0, 0x06}) + c.head + doc)) << c.label;
    }
    wsp_t* b = parse("<characteristics-list><characteristic type=\"ADDRESS\"/></characteristics-list>");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(hex(written([&](vbuf_t* out) { wbxml_compile(b, out); })),
              hex(bytes({0x01, 0x01, 0x6A, 0x00, 0x45, 0x86, 0x06, 0x01, 0x01})));
    // A NULL push is an error that leaves the output untouched.
    EXPECT_EQ(written([&](vbuf_t* out) { EXPECT_EQ(wsp_compile(nullptr, out), -1); }), "");
}

// Gives a tree of exactly depth levels, which the limit checks below rely on.
std::string nested(int depth)
{
    std::string xml;
    for (int i = 0; i < depth; i++)
        xml += "<si>";
    for (int i = 0; i < depth; i++)
        xml += "</si>";
    return xml;
}

// The outside files really exist and are readable, so a reader that followed the references would
// bring SECRET into the push. That makes its absence a meaningful result.
TEST_F(Wbxml, HostileDocumentsAreRefused)
{
    zektest::TempDir dir;
    dir.write("secret.txt", "SECRET-CONTENT");
    dir.write("outside.dtd", "<!ENTITY leak \"SECRET-CONTENT\">");
    std::string secret = "file://" + dir.file("secret.txt");
    std::string dtd = "file://" + dir.file("outside.dtd");

    struct Case {
        const char* label;
        std::string xml;
    };
    const Case loaded[] = {
        {"an external entity naming a file",
         "<!DOCTYPE si [<!ENTITY x SYSTEM \"" + secret + "\">]><si><indication>&x;</indication></si>"},
        {"an external DTD naming a file",
         "<!DOCTYPE si SYSTEM \"" + dtd + "\"><si><indication>&leak;</indication></si>"},
        {"an external parameter entity",
         "<!DOCTYPE si [<!ENTITY % p SYSTEM \"" + dtd + "\"> %p;]><si><indication>&leak;</indication></si>"},
    };
    for (const Case& c : loaded) {
        // Refusing the document and accepting it with the reference left empty are both fine; only
        // the file's content must not appear.
        wsp_t* w = parse(c.xml);
        if (w == nullptr)
            continue;
        std::string doc = written([&](vbuf_t* out) { wbxml_compile(w, out); });
        EXPECT_EQ(doc.find("SECRET"), std::string::npos) << c.label;
        std::string body;
        // The tree is searched as well as the compiled bytes, because these documents name no
        // public identifier and a push without a token table compiles to nothing. The indication
        // may have no children when the entity was dropped.
        if (w->tree->children != nullptr) {
            auto* ind = static_cast<node_t*>(pbuf_getat(w->tree->children, 0));
            if (ind->children != nullptr)
                body = vbuf_notnull(&static_cast<node_t*>(pbuf_getat(ind->children, 0))->body);
        }
        EXPECT_EQ(body.find("SECRET"), std::string::npos) << c.label;
    }

    // Each entity from b to k names the one before it ten times. That is ten levels, so a single
    // &k; stands for 10 to the power of 10 copies of a, from a text of well under a few kilobytes.
    std::string laughs = "<!DOCTYPE si [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    std::string prev = "a";
    for (char e = 'b'; e <= 'k'; e++) {
        std::string name(1, e);
        laughs += "<!ENTITY " + name + " \"";
        for (int i = 0; i < 10; i++)
            laughs += "&" + prev + ";";
        laughs += "\">";
        prev = name;
    }
    laughs += "]>";
    const Case refused[] = {
        {"nested entity expansion in text", laughs + "<si><indication>&k;</indication></si>"},
        {"nested entity expansion in a value", laughs + "<si><indication href=\"&k;\"/></si>"},
        {"10,000 nested elements", nested(10000)},
        {"one element past the limit", nested(WSP_TREE_MAXDEPTH + 1)},
        {"not well formed", "<si><indication></si>"},
        {"no root element", "<?xml version=\"1.0\"?>"},
        {"empty", ""},
    };
    for (const Case& c : refused)
        EXPECT_EQ(parse(c.xml), nullptr) << c.label;
    // Together with the refused depth one higher, this pins the limit from both sides.
    EXPECT_NE(parse(nested(WSP_TREE_MAXDEPTH)), nullptr) << "the limit itself is accepted";
}

}  // namespace
