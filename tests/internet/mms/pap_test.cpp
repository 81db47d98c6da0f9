// PAP documents: pushes, result notifications and responses read into the
// parse record, the MMS record and its queue entry, with the status each
// refusal gets; the PAP version of the document type; SI and SL links.
// Pushes, result notifications and replies written so that xmllint and
// python3's xml.etree and email packages read them, every outside text
// escaped.
#include "internet/mms/pap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/mem.h"
#include "base/timeutil.h"
#include "internet/mime/mimemail.h"
#include "internet/mime/rfc822.h"
#include "internet/mms/mm7.h"
#include "model/xlp.h"
#include "support/connectors.h"
#include "support/testsupport.h"
#include "internet/mms/xmldoc.h"

namespace {

using zektest::ClockAt;
using zektest::list;
using zektest::replaced;
using zektest::utc;

// Read as the incoming connector reads: the PAP status preset to 1000.
struct Parsed : zektest::Parsed {
    // The second argument is the preset status, so a test that finds 1000 afterwards knows that
    // reading left it alone or set the same value.
    explicit Parsed(const std::string& doc) : zektest::Parsed(doc, 1000) {}
};

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::string fixture(const std::string& name) { return zektest::read_file(std::string(ZEK_FIXTURES) + "/pap/" + name); }

// Adds no document type, so documents built here carry no PAP version; tests that need one write
// the document out themselves.
std::string pap(const std::string& inner) { return "<?xml version=\"1.0\"?>\n<pap>" + inner + "</pap>"; }

/* Runs step with the clock set to when, and again while a second began
 * under it: a step that reads the clock more than once, or whose result
 * is compared with when, is then read within that one second. True once
 * a run stayed within it. */
template <typename F>
bool within_one_second(time_t when, F step)
{
    // The step can run up to 20 times, so it has to build its objects afresh and overwrite
    // whatever it hands to the test.
    for (int attempt = 0; attempt < 20; attempt++) {
        ClockAt clock(when);
        step();
        // Asked after the step has finished: if the clock still shows the starting second, each
        // earlier reading in the step saw it too.
        if (xgetsecs2(__func__) == when)
            return true;
    }
    // Callers wrap the call in ASSERT_TRUE, so a machine too slow for all attempts stops the test
    // here rather than at a puzzling comparison of times.
    return false;
}

TEST(PapRead, PushMessageFillsRecordAndEntry)
{
    ClockAt clock(utc(2025, 1, 1, 6, 0, 0));
    Parsed p(fixture("push.xml"));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.info.messagetype, PAP_PUSH_MESSAGE);
    EXPECT_EQ(p.info.papstatus, 1000);
    EXPECT_EQ(p.info.papmajor, 2);
    EXPECT_EQ(p.info.papminor, 0);
    EXPECT_STREQ(p.info.dlrurl, "http://init.example/notify?a=1&b=2");
    ASSERT_NE(p.info.mms, nullptr);
    const mms_t* m = p.info.mms;
    EXPECT_EQ(m->messagetype, PAP_PUSH_MESSAGE);
    EXPECT_EQ(m->qe, p.qe);
    EXPECT_STREQ(m->pushid, "p-17@init.example");
    // The WAP push address arrives whole; a bare number is a phone number.
    EXPECT_EQ(list(m->to), "WAPPUSH=+4712345678/TYPE=PLMN@ppg.example,4798765432/TYPE=PLMN,user@example.com");
    // 130 is the record's value for high priority; the round trip at the end of the file gets the
    // same number from an entry whose priority option is 1.
    EXPECT_EQ(m->priority, 130);
    EXPECT_EQ(p.optint(QE_KEY_MSGTYPE), XLP_MSGTYPE_MMS);
    EXPECT_EQ(p.optint(QE_KEY_MSGSUBTYPE), 128);
    // The validity is relative, the seconds from the moment of reading to the deadline.
    // Subtracting info.now rather than the time set above keeps the check true if a second passed
    // before the parse. From 06:00 to 06:00 the next day that is 86400.
    EXPECT_EQ(p.optint(QE_KEY_VP), static_cast<int>(utc(2025, 1, 2, 6, 0, 0) - p.info.now));
    // Unlike the deadline, the deliver-after time is stored as an absolute time, so it needs no
    // allowance for the clock.
    EXPECT_EQ(qe_option_gettime(p.qe, QE_KEY_DELTIME, -1), utc(2025, 1, 1, 8, 0, 0));
}

TEST(PapRead, PushDeadlinePassedGivesNoValidity)
{
    ClockAt clock(utc(2025, 1, 3, 0, 0, 0));
    // The deadline lies 18 hours before the clock set above. The difference of -64800 seconds must
    // end as 0, and the push is still accepted.
    Parsed p(pap("<push-message deliver-before-timestamp=\"2025-01-02T06:00:00Z\"><address address-value=\"1\"/>"
                 "</push-message>"));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.optint(QE_KEY_VP), 0);
}

TEST(PapRead, KindsAndRefusals)
{
    // In the refused rows messagetype is -1 and papstatus tells why. The bad message row shows
    // that a status of 2000 alone is no refusal: there it is the code the peer sent, and rc is 0.
    // An empty timestamp counts as a bad date, not as an absent one.
    struct Row {
        const char* label;
        std::string inner;
        int rc, messagetype, papstatus;
    } rows[] = {
        {"progress notes false", "<push-message progress-notes-requested=\"false\"/>", 0, 144, 1000},
        {"progress notes TRUE", "<push-message progress-notes-requested=\"TRUE\"/>", -1, -1, 3001},
        {"replacement", "<push-message replace-push-id=\"x\"/>", -1, -1, 3011},
        {"deliver before not a date", "<push-message deliver-before-timestamp=\"soon\"/>", -1, -1, 2000},
        {"deliver after not a date", "<push-message deliver-after-timestamp=\"\"/>", -1, -1, 2000},
        {"address without value", "<push-message><address/></push-message>", -1, -1, 2000},
        {"cancel", "<cancel-message push-id=\"p\"/>", 0, 146, 1000},
        {"status query", "<statusquery-message push-id=\"p\"/>", 0, 150, 1000},
        {"ccq", "<ccq-message/>", 0, 152, 1000},
        {"unknown child", "<surprise-message/>", -1, -1, 2000},
        {"empty pap", "", -1, -1, 2000},
        {"result notification response", "<resultnotification-response code=\"1000\" desc=\"Ok\"/>", 0, 149, 1000},
        {"bad message", "<badmessage-response code=\"2000\" desc=\"Bad Request\"/>", 0, 154, 2000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Parsed p(pap(r.inner));
        EXPECT_EQ(p.rc, r.rc);
        EXPECT_EQ(p.info.messagetype, r.messagetype);
        EXPECT_EQ(p.info.papstatus, r.papstatus);
    }
    // The push-message element is never closed, so the text is not well-formed XML. Such a
    // document gets a status for both protocols, 2000 for PAP and 2007 for MM7.
    Parsed broken("<pap><push-message></pap>");
    EXPECT_EQ(broken.rc, -1);
    EXPECT_EQ(broken.info.papstatus, 2000);
    EXPECT_EQ(broken.info.mm7status, 2007);
}

TEST(PapRead, PushResponseOfAPeer)
{
    Parsed p(pap("<push-response push-id=\"p&amp;1\" sender-name=\"ppg\"><response-result code=\"1001\" "
                 "desc=\"Accepted\" message-id=\"m1\"/></push-response>"));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.info.messagetype, PAP_PUSH_RESPONSE);
    // The code attribute of the peer replaces the preset 1000, and the push id comes back with its
    // entity decoded.
    EXPECT_EQ(p.info.papstatus, 1001);
    EXPECT_STREQ(p.info.pushid, "p&1");
    EXPECT_STREQ(p.info.statustext, "Accepted");
    EXPECT_STREQ(p.info.messageid, "m1");
    // A response answers an earlier push and brings no message, so code handling this kind must
    // not expect a record.
    EXPECT_EQ(p.info.mms, nullptr);
}

TEST(PapRead, ResultNotificationStates)
{
    // State names are matched without regard to case. Several share a number, such as expired and
    // timeout with 5 or aborted and cancelled with 7, and an empty or unknown state gives 11
    // instead of a refusal.
    struct Row {
        const char* state;
        int status;
    } rows[] = {{"Delivered", 1},     {"rejected", 6}, {"PENDING", 8}, {"undeliverable", 9}, {"expired", 5},
                {"timeout", 5},       {"aborted", 7},  {"cancelled", 7}, {"", 11},            {"lost", 11}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state);
        // The fixture holds the placeholder STATE, which each row fills with its own word.
        Parsed p(replaced(fixture("resultnotification.xml"), "STATE", r.state));
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.info.messagetype, PAP_RESULTNOTIFICATION_MESSAGE);
        ASSERT_NE(p.info.mms, nullptr);
        EXPECT_EQ(p.info.mms->status, r.status);
        EXPECT_EQ(p.info.mms->messagetype, PAP_RESULTNOTIFICATION_MESSAGE);
        EXPECT_STREQ(p.info.mms->pushid, "p-17");
        EXPECT_STREQ(p.info.mms->from, "ppg.example");
        EXPECT_EQ(list(p.info.mms->to), "4798765432/TYPE=PLMN");
        EXPECT_EQ(p.info.papstatus, 1000);
        EXPECT_STREQ(p.info.statustext, "Delivered to handset");
        EXPECT_STREQ(p.info.messageid, "m-9");
        // A result notification becomes a delivery report entry, where a push becomes an MMS
        // entry.
        EXPECT_EQ(p.optint(QE_KEY_MSGTYPE), XLP_MSGTYPE_DLR);
        EXPECT_EQ(p.info.papmajor, 1);
    }
}

TEST(PapRead, VersionFromTheDocumentType)
{
    // Far more digits than an int can hold; the version must come out as 0.0 and not as an
    // overflowed number.
    const std::string forty(40, '9');
    // The two rows of zeros mark the longest version text that is read: 28 zeros and "3.4" make 31
    // characters and give 3.4, while 31 zeros and "3" make 32 and give 0.0. A missing minor number
    // counts as 0, and without a PAP public identifier both numbers are 0.
    struct Row {
        std::string doctype;
        int major, minor;
    } rows[] = {
        {"<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" \"http://www.wapforum.org/DTD/pap_2.0.dtd\">", 2, 0},
        {"<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.1//EN\" \"pap_2.1.dtd\">", 2, 1},
        {"<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1//EN\" \"pap.dtd\">", 1, 0},
        {"<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP " + forty + ".1\" \"pap.dtd\">", 0, 0},
        {"<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP " + std::string(31, '0') + "3\" \"pap.dtd\">", 0, 0},
        {"<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP " + std::string(28, '0') + "3.4\" \"pap.dtd\">", 3, 4},
        {"<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PUSH 2.0//EN\" \"pap.dtd\">", 0, 0},
        {"<!DOCTYPE pap SYSTEM \"pap_2.0.dtd\">", 0, 0},
        {"", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.doctype);
        Parsed p("<?xml version=\"1.0\"?>\n" + r.doctype + "<pap><ccq-message/></pap>");
        // An unreadable or absent version is no reason to refuse the document.
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.info.papmajor, r.major);
        EXPECT_EQ(p.info.papminor, r.minor);
    }
}

TEST(PapRead, HostileDocumentLoadsNothing)
{
    zektest::TempDir dir;
    // The file really exists, so the refusal below cannot come from a path that fails to open.
    dir.write("secret.txt", "TOPSECRET");
    Parsed p("<?xml version=\"1.0\"?><!DOCTYPE pap [<!ENTITY e SYSTEM \"file://" + dir.file("secret.txt") +
             "\">]><pap><push-message push-id=\"&e;\"><address address-value=\"1\"/></push-message></pap>");
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.info.papstatus, 2000);
    EXPECT_EQ(p.info.mms, nullptr);

    // The 10000 opening tags are matched by as many closing ones, so the document is well-formed
    // and its depth is what sets it apart from an ordinary push. It has to end in an error status
    // with no record left behind.
    std::string deep;
    for (int i = 0; i < 10000; ++i)
        deep += "<quality-of-service>";
    for (int i = 0; i < 10000; ++i)
        deep += "</quality-of-service>";
    Parsed nested(pap("<push-message><address address-value=\"1\"/>" + deep + "</push-message>"));
    EXPECT_EQ(nested.rc, -1);
    EXPECT_EQ(nested.info.papstatus, 2000);
    EXPECT_EQ(nested.info.mms, nullptr);
}

TEST(SiSlRead, LinkAndDescription)
{
    Parsed si(fixture("si.xml"));
    ASSERT_EQ(si.rc, 0);
    EXPECT_STREQ(si.info.href, "http://example.com/news?id=1&x=2");
    EXPECT_STREQ(si.info.contentname, "Today's news");
    Parsed sl(fixture("sl.xml"));
    ASSERT_EQ(sl.rc, 0);
    EXPECT_STREQ(sl.info.href, "http://example.com/app.jad");
    // The SL document yields no description, so contentname stays null and a caller has to check
    // it before use.
    EXPECT_EQ(sl.info.contentname, nullptr);
    Parsed bare("<si><info/></si>");
    EXPECT_EQ(bare.rc, 0);
    // A missing link is not an error either: rc is 0 and href is null.
    EXPECT_EQ(bare.info.href, nullptr);
}

TEST(PapStatus, Texts)
{
    // A code without a text of its own gets its number printed. The last row is the longest number
    // an int can give, written as a subtraction because 2147483648 itself does not fit an int.
    struct Row {
        int code;
        const char* text;
    } rows[] = {{1000, "Ok"},
                {1001, "Accepted"},
                {2006, "Required Capabilites Not Supported"},
                {3011, "Replacement Not Supported"},
                {5000, "Mobile Client Aborted"},
                {4002, "Error 4002, something"},
                {-2147483647 - 1, "Error -2147483648, something"}};
    for (const Row& r : rows) {
        // The caller supplies the buffer. The longest text made from a number here, "Error
        // -2147483648, something", takes 28 characters and the closing zero.
        char text[40];
        pap_getstatustext(r.code, text);
        EXPECT_STREQ(text, r.text) << r.code;
    }
}

TEST(PapAddress, TypeSuffix)
{
    // The suffix column is what gets appended, and the address itself is not copied. A type is
    // recognized as already present when it is in capitals, even with text after it as in IPV4-x;
    // in small letters it yields the capital form. An @ before the first slash marks a mail
    // address, which needs none, whereas in a/b@host the slash comes first and the address is
    // taken for a phone number.
    struct Row {
        const char* address;
        const char* suffix;
    } rows[] = {
        {"4712345678", "/TYPE=PLMN"},
        {"4712345678/TYPE=PLMN", ""},
        {"10.0.0.1/TYPE=IPV4-x", ""},
        {"10.0.0.1/type=ipv4", "/TYPE=IPV4"},
        {"fe80::1/type=ipv6", "/TYPE=IPV6"},
        {"user@example.com", ""},
        {"4712/other", "/TYPE=PLMN"},
        {"user@host/other", ""},
        {"a/b@host", "/TYPE=PLMN"},
    };
    for (const Row& r : rows) {
        vbuf_t b;
        vbuf_init0(&b);
        mms_ensureaddrtype(&b, r.address);
        EXPECT_STREQ(vbuf_notnull(&b), r.suffix) << r.address;
        vbuf_freeptr(&b);
    }
}

// Both ids may be null, and so may the connector, as the test of the full reply text shows.
std::string reply(connectorchild_t* cc, int kind, int status, int major, int minor, const char* pushid,
                  const char* messageid)
{
    vbuf_t b;
    vbuf_init0(&b);
    mms_encodepap_reply(cc, &b, kind, status, major, minor, pushid, messageid);
    std::string out = vbuf_notnull(&b);
    vbuf_freeptr(&b);
    return out;
}

// python3's xml.etree reads the document and prints each element with its
// attributes in document order: name [key=value ...], one a line.
std::string etree(const zektest::TempDir& dir, const std::string& doc)
{
    // The parser undoes the escaping, so expected trees hold characters such as & and < as they
    // were given to the writer. A tree that matches therefore shows both that the text was escaped
    // and that it was escaped once.
    return zektest::etree_lines(dir, doc, "' '.join([e.tag] + [k + '=' + v for k, v in e.attrib.items()])");
}

void expect_lint(const zektest::TempDir& dir, const std::string& doc)
{
    dir.write("lint.xml", doc);
    // Without a validation option xmllint checks well-formedness alone; --nonet keeps it from
    // fetching the document type named in the document.
    EXPECT_EQ(zektest::run_program({"/usr/bin/xmllint", "--noout", "--nonet", dir.file("lint.xml")}).status, 0)
        << doc;
}

/* Whether the document is valid under the PAP 2.0 structure of the
 * fixtures (its own document type is not fetched). */
bool pap_valid(const zektest::TempDir& dir, const std::string& doc, std::string* why)
{
    dir.write("dtd.xml", doc);
    // --dtdvalid checks against the given local DTD in place of the one the document names, so
    // documents declaring PAP 1.0 can be held to the 2.0 structure as well.
    auto r = zektest::run_program({"/usr/bin/xmllint", "--noout", "--nonet", "--dtdvalid",
                                   std::string(ZEK_SOURCE_DIR) + "/tests/fixtures/pap/pap-2.0.dtd",
                                   dir.file("dtd.xml")});
    *why = r.err;
    return r.status == 0;
}

struct PapInstance {
    zektest::Connector conn;
    // Members are initialized in the order they are declared, and cc is built from conn, so conn
    // has to stay above it.
    zektest::Instance cc{conn, 0};
    explicit PapInstance(protocol_t protocol, subprotocol_t sub = SUBPROTOCOL_DEFAULT, const char* name = "papout")
        : conn(name)
    {
        conn->protocol = protocol;
        conn->subprotocol = sub;
        conn->mimeboundary = xstrdup("B");
        // With this setting the validity periods of 3600 and 7200 seconds in the tests below reach
        // the written deadline unshortened.
        conn->max_vp = -1;
    }
};

TEST(PapWrite, ReplyPerRequestKind)
{
    /* standard: valid under the PAP 2.0 structure (a ccq-response would
     * need the query id, which the gateway does not read). */
    struct Row {
        const char* label;
        int kind;
        int status;
        const char* tree;
        bool standard;
    } rows[] = {
        {"push", 145, 1001,
         "pap product-name=ZEK\npush-response push-id=p&<\"1\nresponse-result code=1001 desc=Accepted\n", true},
        {"cancel", 147, 3001,
         "pap product-name=ZEK\ncancel-response push-id=p&<\"1\ncancel-result code=3001 desc=Not Implemented\n",
         true},
        {"result notification", 149, 1000,
         "pap product-name=ZEK\nresultnotification-response push-id=p&<\"1 code=1000 desc=Ok\n", true},
        {"status query", 151, 3001,
         "pap product-name=ZEK\nstatusquery-response push-id=p&<\"1\n"
         "statusquery-result message-state=unknown code=3001 desc=Not Implemented\n",
         true},
        {"ccq", 153, 3001, "pap product-name=ZEK\nccq-response code=3001 desc=Not Implemented\n", false},
        {"anything else", 154, 3002,
         "pap product-name=ZEK\nbadmessage-response code=3002 desc=Version Not Supported\n", true},
        {"unknown kind", 0, 2000, "pap product-name=ZEK\nbadmessage-response code=2000 desc=Bad Request\n", true},
    };
    PapInstance in(PROTOCOL_PAP);
    zektest::TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // The push id contains the characters that would break an attribute if written raw. The
        // message id m1 is passed as well but appears in no expected tree, because the protocol
        // here is plain PAP.
        std::string doc = reply(in.cc, r.kind, r.status, 2, 0, "p&<\"1", "m1");
        // rfind with position 0 can match at the start alone, so this is a prefix test that does
        // not search the rest of the document.
        EXPECT_EQ(doc.rfind("<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
                            "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n<pap product-name=\"ZEK\">\n <",
                            0),
                  0u)
            << doc;
        // A reply ends right at the closing tag, with no newline after it.
        EXPECT_EQ(doc.substr(doc.size() - 6), "</pap>");
        expect_lint(dir, doc);
        EXPECT_EQ(etree(dir, doc), r.tree);
        std::string why;
        if (r.standard) {
            EXPECT_TRUE(pap_valid(dir, doc, &why)) << why << doc;
        }
    }
}

TEST(PapWrite, ReplyCarriesMessageIdForCmgPapOnly)
{
    // The message id is written when the protocol is CMG PAP, the status lies from 1000 to 1999
    // and there is an id; the rows with 999, 1000, 1999 and 2000 sit on both edges of that range.
    struct Row {
        protocol_t protocol;
        int status;
        const char* messageid;
        bool carried;
    } rows[] = {
        {PROTOCOL_CMGPAP, 1000, "m1", true},   {PROTOCOL_CMGPAP, 1999, "m1", true},
        {PROTOCOL_CMGPAP, 2000, "m1", false},  {PROTOCOL_CMGPAP, 999, "m1", false},
        {PROTOCOL_CMGPAP, 1001, nullptr, false}, {PROTOCOL_PAP, 1000, "m1", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.protocol) + " " + std::to_string(r.status));
        PapInstance in(r.protocol);
        std::string doc = reply(in.cc, 145, r.status, 1, 0, nullptr, r.messageid);
        EXPECT_EQ(doc.find("message-id=\"m1\"") != std::string::npos, r.carried) << doc;
        // A null push id drops the attribute altogether instead of leaving it empty.
        EXPECT_EQ(doc.find("push-id"), std::string::npos) << doc;
        EXPECT_NE(doc.find("DTD PAP 1.0//EN\" \"http://www.wapforum.org/DTD/pap_1.0.dtd\""), std::string::npos);
    }
}

// The part goes into a list made with mimemail_freepart as its free function, so tests do not free
// it on their own.
mimepart_t* leaf(const char* type, const char* name, const std::string& content)
{
    return mimepart_create(type, nullptr, name, nullptr, nullptr,
                           vbuf_createbuf2(content.data(), static_cast<int>(content.size())), nullptr);
}

// Ties one entry and one record together for a single encoding. The id text 42 is fixed because it
// turns up as push id and transaction id in the expected output.
struct Push {
    QE* qe = qe_create();
    mms_t* mms = mms_create();
    std::string headers, body;
    Push()
    {
        mms->qe = qe;
        qe_set_id_text(qe, qe_id_i(qe), "42");
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_MMS);
    }
    ~Push()
    {
        // The record goes first because it points at the entry; freed the other way round, it
        // would for a moment hold a pointer to released memory.
        mms_destroy(mms);
        qe_free0(qe);
    }
    void encode(connectorchild_t* cc, const char* source, const char* destination)
    {
        vbuf_t h, b;
        vbuf_init0(&h);
        vbuf_init0(&b);
        mms_encodepap(cc, &h, &b, mms, "B", source, destination);
        // Both results are copied by length, since a WAP multipart body is binary and may hold
        // zero bytes.
        headers.assign(vbuf_notnull(&h), vbuf_length(&h));
        body.assign(vbuf_notnull(&b), vbuf_length(&b));
        vbuf_freeptr(&h);
        vbuf_freeptr(&b);
    }
};

// The part lines python3's email package reads from a written document:
// type|name|content-id|disposition|start[|decoded bytes in hexadecimal].
std::vector<std::string> mime_tree(const zektest::TempDir& dir, const std::string& mail)
{
    dir.write("mail.eml", mail);
    auto r = zektest::run_program({"/usr/bin/python3", std::string(ZEK_SOURCE_DIR) + "/tests/internet/mime/mime_corpus.py",
                                   "--tree", dir.file("mail.eml")});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find('\n', at);
        // When the last line has no newline, end is npos and the length runs past the text, which
        // substr cuts to what is there; the next step then ends the loop. So "a\nb" gives two
        // lines.
        lines.push_back(r.out.substr(at, end - at));
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    return lines;
}

std::string unhex(const std::string& hex)
{
    std::string out;
    // Takes two digits at a time and leaves out an odd last one: "414" gives the single byte 0x41.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(PapWrite, PushMimePerProtocol)
{
    // A null control_encoding skips that one check. The entity type depends on two things: CMG PAP
    // gets a real multipart/related, while plain PAP gets a WAP multipart, which is "related" when
    // the first part is a SMIL presentation and "mixed" without one.
    struct Row {
        const char* label;
        protocol_t protocol;
        subprotocol_t sub;
        bool smil;
        const char* entity;
        const char* control_encoding;
    } rows[] = {
        {"pap", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, false, "application/vnd.wap.multipart.mixed",
         "Content-Transfer-Encoding: quoted-printable"},
        {"cmg pap", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, false, "multipart/related", "Content-Disposition: inline"},
        {"ppg", PROTOCOL_PAP, SUBPROTOCOL_PPG, false, "application/vnd.wap.multipart.mixed", nullptr},
        {"pap with smil", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, true, "application/vnd.wap.multipart.related", nullptr},
    };
    zektest::TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        PapInstance in(r.protocol, r.sub);
        Push push;
        qe_option_add(push.qe, QE_KEY_SUBJECT, "Hi & bye");
        push.mms->date = utc(2025, 1, 1, 10, 0, 0);
        push.mms->messageclass = 129;
        push.mms->body->parts = pbuf_create(4, 0, mimemail_freepart);
        if (r.smil)
            pbuf_append(push.mms->body->parts, leaf("application/smil", "pres.smil", "<smil/>"));
        pbuf_append(push.mms->body->parts, leaf("text/plain", "t.txt", "hello"));
        push.encode(in.cc, "4711", "4799");

        // The boundary handed in is "B", and the outer multipart uses it with ".1" added.
        EXPECT_EQ(push.headers, "Content-Type: multipart/related; boundary=\"B.1\"; type=\"application/xml\"\r\n");
        // The headers end with one line break, so the second one here makes the empty line that
        // separates them from the body.
        std::vector<std::string> lines = mime_tree(dir, push.headers + "\r\n" + push.body);
        // python3 reads the parts of a multipart/* entity only; a WAP
        // multipart is one leaf to it.
        bool mime_multipart = std::string(r.entity).rfind("multipart/", 0) == 0;
        // Three lines are the outer multipart, the control document and the message entity; the
        // fourth is the text part inside the entity, when python3 can look into it.
        ASSERT_EQ(lines.size(), mime_multipart ? 4u : 3u) << push.body;
        EXPECT_EQ(lines[0], "multipart/related||||");
        ASSERT_EQ(lines[1].rfind("  application/xml|||", 0), 0u) << lines[1];
        EXPECT_EQ(lines[2].rfind(std::string("  ") + r.entity + "|", 0), 0u) << lines[2];
        if (r.smil) {
            // The fifth field of the line is the start parameter, which has to name the SMIL part
            // for a reader to know where the presentation begins.
            EXPECT_EQ(lines[2].rfind(std::string("  ") + r.entity + "||||pres.smil|", 0), 0u) << lines[2];
        }
        if (r.control_encoding != nullptr) {
            EXPECT_NE(push.body.find(std::string("Content-Type: application/xml\r\n") + r.control_encoding),
                      std::string::npos)
                << push.body;
        }
        // One search over the whole block fixes the order of the fields too. The ampersand of the
        // subject stands unescaped because this is a MIME header and not XML, and the bare sender
        // 4711 has gained its type suffix.
        EXPECT_NE(push.body.find("Mime-Version: 1.0\r\nX-MMS-Message-Type: m-send-req\r\nX-MMS-MMS-Version: 1.0\r\n"
                                 "X-MMS-Transaction-ID: 42\r\nX-MMS-Message-Class: advertisement\r\n"
                                 "Subject: Hi & bye\r\nFrom: 4711/TYPE=PLMN\r\nTo: Undisclosed-recipients\r\n"
                                 "Date: 2025-01-01T10:00:00Z\r\nContent-Type: " +
                                 std::string(r.entity)),
                  std::string::npos)
            << push.body;

        // Line ends as written by the transfer encoding do not matter.
        std::string control = replaced(unhex(lines[1].substr(lines[1].rfind('|') + 1)), "\r\n", "\n");
        EXPECT_EQ(control.rfind("<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
                                "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\n<pap product-name=\"ZEK\">\n<push-message",
                                0),
                  0u)
            << control;
        expect_lint(dir, control);
        std::string why;
        EXPECT_TRUE(pap_valid(dir, control, &why)) << why << control;
        EXPECT_EQ(etree(dir, control), "pap product-name=ZEK\npush-message push-id=42\n"
                                       "address address-value=4799/TYPE=PLMN\n"
                                       "quality-of-service priority=medium delivery-method=unconfirmed\n");
        // Encoding must leave the record's own parts in place, so the same record still holds its
        // content afterwards.
        EXPECT_EQ(pbuf_size(push.mms->body->parts), r.smil ? 2 : 1);
    }
}

TEST(PapWrite, PushAttributesFromTheEntry)
{
    // -1 stands for an option that is not set at all, which gives the same medium as 0. The value
    // 5 has no name, and the attribute is then written empty.
    struct Row {
        const char* label;
        int priority;
        const char* attribute;
    } rows[] = {{"unset", -1, "priority=\"medium\""}, {"normal", 0, "priority=\"medium\""},
                {"high", 1, "priority=\"high\""},     {"low", 2, "priority=\"low\""},
                {"other", 5, "priority=\"\""}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Under this subprotocol the XML can be searched directly in the body. Quoted-printable,
        // as used for plain PAP, would turn each equals sign into =3D and the searches below would
        // miss.
        PapInstance in(PROTOCOL_PAP, SUBPROTOCOL_PPG);
        Push push;
        if (r.priority != -1)
            qe_option_replaceint(push.qe, QE_KEY_PRIORITY, r.priority);
        push.encode(in.cc, "", "4799");
        EXPECT_NE(push.body.find(r.attribute), std::string::npos) << push.body;
    }

    std::string body;
    // The deadline is the clock at encoding plus the validity period, 06:00 + 3600 seconds =
    // 07:00, so a second passing during the encoding would write 07:00:01.
    ASSERT_TRUE(within_one_second(utc(2025, 1, 1, 6, 0, 0), [&] {
        PapInstance in(PROTOCOL_PAP, SUBPROTOCOL_PPG);
        Push push;
        qe_option_replaceint(push.qe, QE_KEY_VP, 3600);
        qe_option_replacetime(push.qe, QE_KEY_DELTIME, utc(2025, 1, 1, 8, 0, 0));
        push.encode(in.cc, "", "WAPPUSH=4799/TYPE=PLMN@ppg&<\"x");
        body = push.body;
    }));
    zektest::TempDir dir;
    size_t from = body.find("<?xml");
    size_t to = body.find("</pap>\n");
    ASSERT_NE(to, std::string::npos) << body;
    // Cuts the control document out of the multipart body; 7 is the length of the closing tag with
    // its newline, both kept.
    std::string doc = body.substr(from, to + 7 - from);
    expect_lint(dir, doc);
    std::string why;
    EXPECT_TRUE(pap_valid(dir, doc, &why)) << why << doc;
    EXPECT_EQ(etree(dir, doc), "pap product-name=ZEK\n"
                               "push-message push-id=42 deliver-before-timestamp=2025-01-01T07:00:00Z "
                               "deliver-after-timestamp=2025-01-01T08:00:00Z\n"
                               "address address-value=WAPPUSH=4799/TYPE=PLMN@ppg&<\"x\n"
                               "quality-of-service priority=medium delivery-method=unconfirmed\n");
}

TEST(PapWrite, ResultNotificationFromReportStatus)
{
    // Several statuses share a state, and the same state can come with different codes: 3 and 6
    // are both rejected, with 2000 and 2001. The 11 that the reader gives for an unknown state
    // goes out as undeliverable, as does 0.
    struct Row {
        int status;
        const char* code;
        const char* state;
    } rows[] = {{1, "1000", "delivered"},      {2, "1001", "pending"},  {8, "1001", "pending"},
                {10, "1001", "pending"},       {3, "2000", "rejected"}, {4, "2001", "aborted"},
                {7, "2001", "aborted"},        {5, "2001", "expired"},  {6, "2001", "rejected"},
                {9, "2000", "undeliverable"}, {11, "2001", "undeliverable"}, {0, "2001", "undeliverable"}};
    zektest::TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        PapInstance in(PROTOCOL_PAP);
        Push push;
        // The message type turns the output from a multipart push into a single XML document,
        // which is why the headers below name application/xml and no boundary.
        qe_option_replaceint(push.qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
        qe_option_replaceint(push.qe, QE_KEY_STATUS, r.status);
        // The written address comes from this option and not from the destination passed to
        // encode, which lacks the special characters.
        qe_option_add(push.qe, QE_KEY_DESTADDR, "4799&<\"");
        if (r.status == 3)
            qe_option_add(push.qe, QE_KEY_MESSAGEIDIN, "p-17@init");
        push.encode(in.cc, "4711", "4799");
        EXPECT_EQ(push.headers, "Content-Type: application/xml\r\n");
        EXPECT_EQ(push.body.substr(push.body.size() - 6), "</pap>");
        expect_lint(dir, push.body);
        std::string why;
        EXPECT_TRUE(pap_valid(dir, push.body, &why)) << why << push.body;
        EXPECT_EQ(etree(dir, push.body),
                  std::string("pap product-name=ZEK\nresultnotification-message push-id=") +
                      (r.status == 3 ? "p-17@init" : "42") + " code=" + r.code + " message-state=" + r.state +
                      "\naddress address-value=4799&<\"\n"
                      "quality-of-service priority=medium delivery-method=unconfirmed\n");
    }
}

TEST(PapWrite, MmsEntityHeaderFields)
{
    // The version byte carries the major number in the bits above the low four and the minor
    // number in those four, below a set top bit: 0x92 gives 1.2. A message class of 0 is written
    // as personal, -1 leaves the field out, and so do a date of 0 and an empty source.
    struct Row {
        const char* label;
        int version, messageclass;
        time_t date;
        const char* source;
        std::string fields;
    } rows[] = {
        {"defaults", 0x90, 0, 0, "",
         "Mime-Version=1.0|X-MMS-Message-Type=m-send-req|X-MMS-MMS-Version=1.0|X-MMS-Transaction-ID=42|"
         "X-MMS-Message-Class=personal|To=Undisclosed-recipients|"},
        {"no class, 1.2, typed sender", 0x92, -1, 0, "4711/TYPE=PLMN",
         "Mime-Version=1.0|X-MMS-Message-Type=m-send-req|X-MMS-MMS-Version=1.2|X-MMS-Transaction-ID=42|"
         "From=4711/TYPE=PLMN|To=Undisclosed-recipients|"},
        {"auto, mail sender, dated", 0x90, 131, utc(2024, 2, 29, 23, 59, 58), "a@b.c",
         "Mime-Version=1.0|X-MMS-Message-Type=m-send-req|X-MMS-MMS-Version=1.0|X-MMS-Transaction-ID=42|"
         "X-MMS-Message-Class=auto|From=a@b.c|To=Undisclosed-recipients|Date=2024-02-29T23:59:58Z|"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Push push;
        push.mms->mmsversion = r.version;
        push.mms->messageclass = r.messageclass;
        push.mms->date = r.date;
        // Starts as null: the call creates the list and the test frees it.
        pbuf_t* fields = nullptr;
        mms_addrfc822headers(&fields, push.mms, r.source);
        std::string got;
        for (int i = 0; i < pbuf_size(fields); ++i) {
            auto* f = static_cast<rfc822_headerfield_t*>(pbuf_getat(fields, i));
            // Joined in list order, so a field that moves fails the comparison just as a missing
            // one does.
            got += std::string(f->key) + "=" + f->value + "|";
        }
        EXPECT_EQ(got, r.fields);
        pbuf_free(fields);
    }
}

} // namespace

namespace {

TEST(PapWrite, AcceptedPushReplyInFull)
{
    // Passes null for the connector and the message id, the least a caller can give. The full text
    // pins the spaces and line breaks that a parsed tree does not show.
    EXPECT_EQ(reply(nullptr, PAP_PUSH_RESPONSE, 1001, 2, 0, "p", nullptr),
              "<?xml version=\"1.0\"?>\n"
              "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" \"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n"
              "<pap product-name=\"ZEK\">\n"
              " <push-response push-id=\"p\">\n"
              "<response-result code=\"1001\" desc=\"Accepted\"/>\n"
              "</push-response>\n"
              "</pap>");
}

// What the gateway pushes, another gateway reads back as the same push.
TEST(PapWrite, PushReadBackByTheReader)
{
    // Optional because the parse happens inside the step, possibly more than once, and the result
    // has to outlive it.
    std::optional<Parsed> read;
    std::string body;
    ASSERT_TRUE(within_one_second(utc(2025, 1, 1, 6, 0, 0), [&] {
        PapInstance in(PROTOCOL_PAP, SUBPROTOCOL_PPG);
        Push push;
        // Writer and reader must see the same second: the period goes out as the deadline 08:00
        // and is turned back into seconds at reading, where a clock one second further on would
        // give 7199.
        qe_option_replaceint(push.qe, QE_KEY_VP, 7200);
        qe_option_replaceint(push.qe, QE_KEY_PRIORITY, 1);
        push.encode(in.cc, "", "WAPPUSH=4799/TYPE=PLMN@ppg");
        body = push.body;
        size_t from = body.find("<?xml");
        size_t to = body.find("</pap>\n");
        // Cleared first, so that a run whose output lacks the closing tag cannot leave the result
        // of an earlier run behind.
        read.reset();
        if (to != std::string::npos)
            read.emplace(body.substr(from, to + 7 - from));
    }));
    ASSERT_TRUE(read.has_value()) << body;
    Parsed& p = *read;
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.info.messagetype, PAP_PUSH_MESSAGE);
    // Pushes are written with the PAP 1.0 document type, and the reader takes the version from
    // there.
    EXPECT_EQ(p.info.papmajor, 1);
    ASSERT_NE(p.info.mms, nullptr);
    EXPECT_STREQ(p.info.mms->pushid, "42");
    EXPECT_EQ(list(p.info.mms->to), "WAPPUSH=4799/TYPE=PLMN@ppg");
    // Priority option 1 is written as "high" and read back as 130.
    EXPECT_EQ(p.info.mms->priority, 130);
    EXPECT_EQ(p.optint(QE_KEY_VP), 7200);
}

} // namespace
