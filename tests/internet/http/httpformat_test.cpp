// The request formats of outgoing HTTP connectors, byte for byte: the
// keyword form, the JSON object, URL templates, the Mobileway body, the
// Swapcom query and the XML batch, and the rule that the connector's
// credentials never go to a message's own URL.
#include "internet/http/httpformat.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/charset.h"
#include "base/mem.h"
#include "base/url.h"
#include "connector/connectorflags.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "support/connectors.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

using zektest::Connector;
using zektest::Entry;
using zektest::Instance;

// Compares the exact text that outgoing HTTP formatters build from a message, a queue entry or a
// connector. The table tests start each row with a fresh message, let the row's fill function or
// the loop set its fields, run one formatter into an empty buffer and compare the result as a
// string. The vendor formats use a fixture instead, because they also read options of a connector
// and an entry. The shared test environment is registered by this variable's initialiser, so that
// it is in place when the tests run.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

/* A message released at the end of the test, without class as an
 * unpacked entry without MSGCLASS. */
struct Message {
    message_t* m = [] {
        message_t* made = message_create();
        // Class 0 is a real value that gets written, as the JSON report row shows, so "no class"
        // has to be -1. With 0 here, rows that expect no class would gain one.
        made->msgclass = -1;
        return made;
    }();
    ~Message() { message_free(m); }
    message_t* operator->() const { return m; }
};

// Takes the buffer's own length instead of stopping at a zero byte, so binary content is compared
// in full.
std::string text_of(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

// Replaces the buffer's text rather than adding to it; the URL template test relies on this when
// it sets the message text a second time. The length is passed on, so values may hold zero or high
// bytes.
void set(vbuf_t* b, const std::string& text)
{
    vbuf_init(b);
    vbuf_append2(b, text.data(), static_cast<int>(text.size()));
}

struct KeywordRow {
    const char* label;
    // A plain function pointer, so the row lambdas cannot capture anything and can only change the
    // message they are given.
    void (*fill)(message_t* m);
    // False passes a null connectorinfo_t to the formatter, and the expected text then has neither
    // USERNAME nor PASSWORD.
    bool credentials;
    std::string expected;
};

TEST(HttpFormat, KeywordForm)
{
    const KeywordRow rows[] = {
        {"credentials first, values encoded",
         [](message_t* m) {
             set(&m->sourceaddr, "123");
             set(&m->destaddr, "4670");
             set(&m->message, "a b&c=d");
         },
         true, "USERNAME=u+s&PASSWORD=p%26w&ID=42&SOURCEADDR=123&DESTADDR=4670&MESSAGE=a+b%26c%3Dd"},
        {"unset numbers and default DCS, VP and ports are left out",
         [](message_t* m) {
             // Zero counts as the default for DCS and VP, so setting it explicitly must give the
             // same output as leaving it alone.
             m->dcs = 0;
             m->vp = 0;
             set(&m->message, "x");
         },
         false, "ID=42&MESSAGE=x"},
        {"numbers that differ from their defaults",
         [](message_t* m) {
             m->dlr = 1;
             m->vp = 60;
             m->msgclass = 1;
             m->destport = 2948;
             m->destaddr_ton = 1;
             set(&m->message, "x");
         },
         false, "ID=42&DESTADDRTON=1&DLR=1&VP=60&MSGCLASS=1&DESTPORT=2948&MESSAGE=x"},
        {"8-bit data in hex",
         [](message_t* m) {
             // For this charcode the text is written as two hex digits per byte: 01 and FF become
             // 01FF. The header is in hex as well, and CHARCODE itself appears as a number, unlike
             // the word "8bit" in the JSON form.
             m->charcode = CHARCODE_8BIT;
             set(&m->message, std::string("\x01\xff", 2));
             set(&m->udh, std::string("\x06\x05\x04\x0b\x84\x23\xf0", 7));
         },
         false, "ID=42&CHARCODE=2&UDH=0605040B8423F0&MESSAGE=01FF"},
        {"a delivery report",
         [](message_t* m) {
             // A report carries its original id as DLRID, and MESSAGE= is still written although
             // there is no text. The JSON form leaves the message key out in the same case.
             m->messagetype = XLP_MSGTYPE_DLR;
             set(&m->messageid_in, "77");
             m->status = 1;
         },
         false, "ID=42&MSGTYPE=5&DLRID=77&STATUS=1&MESSAGE="},
        {"further options by keyword, a value that tries to add a parameter",
         [](message_t* m) {
             // The & and = inside the value become %26 and %3D, so the receiver sees one KEYWORD
             // parameter and no second PASSWORD.
             xlp_option_add(&m->oh, XLP_KEY_KEYWORD, "a&PASSWORD=x");
             set(&m->message, "x");
         },
         false, "ID=42&KEYWORD=a%26PASSWORD%3Dx&MESSAGE=x"},
        {"the text among the options is written once",
         [](message_t* m) {
             // The text is present twice, as an option and in the message field. The formatter
             // must skip the option, or MESSAGE would appear two times in the query.
             xlp_option_add(&m->oh, XLP_KEY_MESSAGE, "x");
             set(&m->message, "x");
         },
         false, "ID=42&MESSAGE=x"},
    };
    for (const KeywordRow& row : rows) {
        SCOPED_TRACE(row.label);
        Message m;
        m->id = xstrdup("42");
        row.fill(m.m);
        // The credentials are filled in for each row, even where the row does not pass them on, so
        // the cleanup below is the same in both cases.
        connectorinfo_t info = {};
        vbuf_init0(&info.username);
        vbuf_init0(&info.password);
        vbuf_append(&info.username, "u s");
        vbuf_append(&info.password, "p&w");
        vbuf_t out;
        vbuf_init0(&out);
        http_gendata_xlp(&out, "&", 1, row.credentials ? &info : nullptr, m.m);
        EXPECT_EQ(text_of(&out), row.expected);
        vbuf_freeptr(&out);
        vbuf_freeptr(&info.username);
        vbuf_freeptr(&info.password);
    }
}

struct JsonRow {
    const char* label;
    void (*fill)(message_t* m);
    std::string expected;
};

TEST(HttpFormat, JsonObject)
{
    const JsonRow rows[] = {
        {"8-bit data in hex",
         [](message_t* m) {
             m->charcode = CHARCODE_8BIT;
             set(&m->message, std::string("\x01\xff", 2));
         },
         R"({ "id": "7", "charcode": "8bit", "message": "01FF" })"},
        {"UTF-8 text as the output conversion wrote it is kept",
         [](message_t* m) {
             // This text is already JSON-escaped: its quotes and line feed are backslash sequences
             // of two characters. Escaping it again would double the backslashes, so UTF-8 text
             // has to pass through unchanged.
             m->charcode = CHARCODE_UTF8;
             set(&m->message, "say \\\"h\xc3\xa9\\\"\\n");
             set(&m->destaddr, "4670");
             // Numeric fields are written without quotes, so the type is 1 while the address
             // beside it is the string "4670".
             m->destaddr_ton = 1;
         },
         "{ \"id\": \"7\", \"message\": \"say \\\"h\xc3\xa9\\\"\\n\", \"destaddr\": \"4670\", \"destaddrton\": 1 }"},
        {"Latin-1 text escaped, quote, line feed and accents",
         [](message_t* m) {
             m->charcode = CHARCODE_LATIN1;
             set(&m->message, "say \"h\xe9\"\n");
         },
         "{ \"id\": \"7\", \"message\": \"say \\\"h\\u00E9\\\"\\n\" }"},
        {"a report with its original id and status, an option in lower case",
         [](message_t* m) {
             m->messagetype = XLP_MSGTYPE_DLR;
             set(&m->messageid_in, "55");
             m->status = 1;
             // Class 0 must be written, since only a negative class means unset.
             m->msgclass = 0;
             xlp_option_add(&m->oh, XLP_KEY_KEYWORD, "k\"w");
         },
         R"({ "id": "7", "msgclass": 0, "msgtype": 5, "origid": "55", "status": 1, "keyword": "k\"w" })"},
    };
    for (const JsonRow& row : rows) {
        SCOPED_TRACE(row.label);
        Message m;
        m->id = xstrdup("7");
        // Set before the row's fill function runs, so that the report row can override it. A
        // normal message writes no msgtype.
        m->messagetype = XLP_MSGTYPE_NORMAL;
        row.fill(m.m);
        vbuf_t out;
        vbuf_init0(&out);
        http_json_body(&out, m.m, nullptr);
        EXPECT_EQ(text_of(&out), row.expected);
        vbuf_freeptr(&out);
    }
}

// Only the user name has a value here. The empty password must leave no key at all, rather than an
// empty string, and the missing text leaves no message key.
TEST(HttpFormat, JsonCredentialsWhenGiven)
{
    Message m;
    m->id = xstrdup("7");
    m->messagetype = XLP_MSGTYPE_NORMAL;
    connectorinfo_t info = {};
    vbuf_init0(&info.username);
    vbuf_init0(&info.password);
    vbuf_append(&info.username, "me");
    vbuf_t out;
    vbuf_init0(&out);
    http_json_body(&out, m.m, &info);
    EXPECT_EQ(text_of(&out), R"({ "id": "7", "username": "me" })");
    vbuf_freeptr(&out);
    vbuf_freeptr(&info.username);
    vbuf_freeptr(&info.password);
}

struct TemplateRow {
    const char* label;
    const char* tmpl;
    std::string expected;
};

// Encoding words apply from left to right and in either letter case. The text bytes 61 20 6A E9
// give 61206AE9 with hex alone; with utf8 first, E9 becomes C3 A9 and the result is 61206AC3A9.
// Without hex, the value is URL-encoded.
TEST(HttpFormat, UrlTemplates)
{
    const TemplateRow rows[] = {
        {"variables URL-encoded", "/send?to={DESTADDR}&text={MESSAGE/utf8}", "/send?to=123&text=a+b%C3%A9"},
        {"an escaped brace is written as it is", "/x\\{y}?id={ID}", "/x{y}?id=9"},
        {"utf8 then hex", "/h/{MESSAGE/utf8/hex}", "/h/61206AC3A9"},
        {"hex alone keeps the bytes", "/h/{MESSAGE/HEX}", "/h/61206AE9"},
        {"an unknown variable writes nothing", "/t?x={TEXT}&s={SOURCEADDR}", "/t?x=&s=src"},
        {"an unknown encoding word is ignored", "/t?d={DESTADDR/base64}", "/t?d=123"},
        {"a variable left open is dropped", "/t?d={DESTADDR", "/t?d="},
    };
    Connector c{"tmpl"};
    Instance cc{c, 0};
    for (const TemplateRow& row : rows) {
        SCOPED_TRACE(row.label);
        Message m;
        m->id = xstrdup("9");
        set(&m->destaddr, "123");
        set(&m->sourceaddr, "src");
        m->charcode = CHARCODE_LATIN1;
        set(&m->message, std::string("a j\xe9", 4));
        // This row needs a different letter in its text to match its expected URL. It is found by
        // its label, so a changed label must be changed here too; the comparison goes through
        // std::string because two char pointers would compare addresses.
        if (std::string(row.label) == "variables URL-encoded")
            set(&m->message, std::string("a b\xe9", 4));
        vbuf_t out;
        vbuf_init0(&out);
        http_dynamic_fill(cc, row.tmpl, m.m, &out);
        EXPECT_EQ(text_of(&out), row.expected);
        vbuf_freeptr(&out);
    }
}

/* An outgoing HTTP connector with one instance and an entry to send. */
class HttpFormatConnector : public ::testing::Test {
protected:
    Connector c{"web"};
    // Declared after the connector because it is built from it; members are constructed in this
    // order and destroyed in reverse.
    Instance cc{c, 0};
    Entry qe;

    void SetUp() override
    {
        c->protocol = PROTOCOL_HTTP;
        c->type = CONNECTOR_TYPE_OUTGOING;
        qe_option_replace(qe, XLP_KEY_DESTADDR, "4670");
        qe_option_replace(qe, XLP_KEY_SOURCEADDR, "sender");
    }
};

// The entry's validity of 3600 comes out in minutes, 3600 / 60 = 60m. The subject is the entry's
// id, known only at run time, so the expected body is put together around it.
TEST_F(HttpFormatConnector, MobilewayBody)
{
    qe_option_replace(qe, XLP_KEY_MESSAGE, "hello");
    qe_option_replaceint(qe, XLP_KEY_MSGCLASS, 1);
    qe_option_replaceint(qe, XLP_KEY_VP, 3600);
    vbuf_t dest, body;
    vbuf_init0(&dest);
    vbuf_init0(&body);
    vbuf_append(&dest, "4670");
    EXPECT_EQ(http_gendata_mobileway(&body, cc, qe, &dest), 0);
    EXPECT_EQ(text_of(&body), std::string("Version=2.0\nSubject=") + qe_id_s(qe) +
                                  "\n\n[MSISDN]\nList=4670\n\n[MESSAGE]\nText=hello\n\nClass=1\nValidityPeriod=60m\n");
    vbuf_freeptr(&dest);
    vbuf_freeptr(&body);
}

// The url buffer is input and output: it starts as the path, and the query is appended to it.
TEST_F(HttpFormatConnector, SwapcomQueryFlagsAndEncoding)
{
    connector_option_add(c, XLP_KEY_USERNAME, "op&x");
    connector_option_add(c, XLP_KEY_PASSWORD, "s3cret");
    qe_option_replaceint(qe, XLP_KEY_MSGCLASS, 1);
    qe_option_replaceint(qe, XLP_KEY_CHARCODE, CHARCODE_UCS2);
    // The length is explicit because the text begins with a zero byte and would otherwise look
    // empty.
    qe_option_replace2(qe, XLP_KEY_MESSAGE, "\x00h\x00i", 4);
    int used = 0;
    // The header also contains a zero byte, so its size of 6 is passed below, without the
    // terminator the literal adds.
    const char udh[] = "\x05\x00\x03\x01\x02\x01";
    ASSERT_EQ(qe_update_udh(qe, udh, &used, 6, 0), 0);
    vbuf_t url, source, dest;
    vbuf_init0(&url);
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_append(&url, "/sms");
    vbuf_append(&dest, "+4670 1");
    vbuf_append(&source, "me&DA=1");
    EXPECT_EQ(http_gendata_swapcom(&url, cc, qe, &source, &dest), 0);
    std::string q = text_of(&url);
    // The part before the flags is compared exactly. The source address tries to add a second DA
    // parameter, but its & and = are encoded and it stays one SOA value.
    EXPECT_EQ(q.substr(0, q.find("&Flags=")),
              "/sms?UserName=op%26x&Password=s3cret&DA=%2B4670+1&SOA=me%26DA%3D1");
    // The flags are one decimal sum, here 86028. Including the following &UDH= in the search keeps
    // a longer number with the same leading digits from matching.
    EXPECT_NE(q.find("&Flags=" + std::to_string(8 + 4 + 16384 + 69632) + "&UDH="), std::string::npos) << q;
    EXPECT_NE(q.find("&Content="), std::string::npos) << q;
    EXPECT_NE(q.back(), '&');
    vbuf_freeptr(&url);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
}

// Once the entry has its own URL, the connector's user name and password must stay out of the
// query. SOA is missing too, although the entry has a source address, because the sender is taken
// from the source buffer, which is empty. Flags is written even when it is 0.
TEST_F(HttpFormatConnector, SwapcomOwnUrlGetsNoConnectorCredentials)
{
    connector_option_add(c, XLP_KEY_USERNAME, "op");
    connector_option_add(c, XLP_KEY_PASSWORD, "s3cret");
    qe_set_url(qe, url_create("http://elsewhere.example/x"));
    vbuf_t url, source, dest;
    vbuf_init0(&url);
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_append(&dest, "4670");
    http_gendata_swapcom(&url, cc, qe, &source, &dest);
    EXPECT_EQ(text_of(&url), "?DA=4670&Flags=0");
    vbuf_freeptr(&url);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
}

TEST_F(HttpFormatConnector, ArcorBatchInQueueOrder)
{
    c->urlhost = xstrdup("centre.example");
    c->url = xstrdup("/arcor");
    connector_option_add(c, XLP_KEY_ARCOR_MOD, "m 1");
    connector_option_add(c, XLP_KEY_USERNAME, "user");
    qe_option_replace(qe, XLP_KEY_ARCOR_FUNC, "f");
    qe_option_replace(qe, XLP_KEY_KEYWORD, "KW");
    // The list only refers to the messages; the three Message objects below release them.
    pbuf_t* list = pbuf_create(4, 4, PBUF_NOTOWNED);
    Message a, b, d;
    const char* dests[] = {"1", "2", "3<"};
    message_t* ms[] = {a.m, b.m, d.m};
    for (int i = 0; i < 3; i++) {
        set(&ms[i]->destaddr, dests[i]);
        set(&ms[i]->message, std::string("t") + std::to_string(i));
        pbuf_append(list, ms[i]);
    }
    set(&a->sourceaddr, "S");
    // Only the first message has an entry, so Func in the URL and Keyword in the body must come
    // from that one.
    a->qe = qe;
    struct tm tm = {};
    tm.tm_mday = 3;
    // Months count from 0 and years from 1900, so 1 and 126 are printed as 02 and 2026.
    tm.tm_mon = 1;
    tm.tm_year = 126;
    tm.tm_hour = 4;
    tm.tm_min = 5;
    tm.tm_sec = 6;
    http_request_t* req = http_request_create();
    http_build_arcor(req, cc, list, "-1-2-3-4", &tm);
    EXPECT_EQ(text_of(&req->url), "/arcor?Mod=m+1&UserID=user&Func=f");
    EXPECT_EQ(req->nmethod, HTTP_METHOD_POST);
    vbuf_t xml;
    vbuf_init0(&xml);
    // Messages follow list order. The last two have no source address and so no ORIGINATOR
    // element, and the < in the third address is escaped for XML before the document is
    // URL-encoded.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MESSAGES>"
        "<SMS2HTTP_MSG><TIMESTAMP>03.02.2026 04.05.06</TIMESTAMP><RECEIVER>1</RECEIVER><ORIGINATOR>S</ORIGINATOR>"
        "<SMS TYPE=\"ALPHANUM\">t0</SMS></SMS2HTTP_MSG>"
        "<SMS2HTTP_MSG><TIMESTAMP>03.02.2026 04.05.06</TIMESTAMP><RECEIVER>2</RECEIVER>"
        "<SMS TYPE=\"ALPHANUM\">t1</SMS></SMS2HTTP_MSG>"
        "<SMS2HTTP_MSG><TIMESTAMP>03.02.2026 04.05.06</TIMESTAMP><RECEIVER>3&lt;</RECEIVER>"
        "<SMS TYPE=\"ALPHANUM\">t2</SMS></SMS2HTTP_MSG></MESSAGES>";
    // The expected document goes through the library's own URL encoder, so this test checks the
    // XML and the parameter order, not the encoding rules.
    vbuf_appendurldata2(&xml, doc.data(), static_cast<int>(doc.size()));
    EXPECT_EQ(text_of(req->data), "RequestID=%2D1%2D2%2D3%2D4&Content=" + text_of(&xml) + "&Keyword=KW");
    vbuf_freeptr(&xml);
    // The entry belongs to the fixture, so the message drops its pointer before its destructor
    // runs.
    a->qe = nullptr;
    http_request_free(req);
    pbuf_free(list);
}

}  // namespace

namespace {

// The header value is Base64 of name, colon and password. A null URL or the connector's own record
// selects the connector's credentials. Another URL gets only those written in it, and no header at
// all if it has none.
TEST(HttpFormat, BasicCredentialsFollowTheUrl)
{
    Connector c{"auth"};
    c->authusername = xstrdup("conn");
    c->authpassword = xstrdup("secret");
    // Assigned before the table is built, because one row passes this same pointer to stand for
    // the connector's own address.
    c->full_url = url_create("http://centre.example/sms");
    url_t* own_plain = url_create("http://elsewhere.example/x");
    url_t* own_named = url_create("http://me:pw@elsewhere.example/x");
    const struct {
        const char* label;
        url_t* url;
        std::string expected;
    } rows[] = {
        {"the connector's address", nullptr, "Authorization: Basic Y29ubjpzZWNyZXQ=\r\n"},
        {"the connector's own URL record", c->full_url, "Authorization: Basic Y29ubjpzZWNyZXQ=\r\n"},
        {"a message's URL without credentials", own_plain, ""},
        {"a message's URL with its own", own_named, "Authorization: Basic bWU6cHc=\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        http_request_t* req = http_request_create();
        http_genauth_basic(req, c, row.url);
        EXPECT_EQ(text_of(req->auth), row.expected);
        http_request_free(req);
    }
    // Only the two URLs that were not handed to the connector are freed here.
    url_free(own_plain);
    url_free(own_named);
}

}  // namespace
