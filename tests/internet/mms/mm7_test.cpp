// MM7 documents: requests, responses and faults read into the MMS record
// and its queue entry with the status each failure gets; hostile XML
// refused; responses written so that independent XML readers accept them
// with every client text escaped; the status texts and the header fields
// of an MMS carried as a MIME entity.
#include "internet/mms/mm7.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "base/mem.h"
#include "base/timeutil.h"
#include "model/xlp.h"
#include "internet/mime/mimemail.h"
#include "support/connectors.h"
#include "support/testsupport.h"
#include "internet/mms/xmldoc.h"
#include "support/roadtexts.h"

namespace {

using zektest::ClockAt;
using zektest::list;
using zektest::Parsed;
using zektest::replaced;
using zektest::utc;

// The reading tests hand a document to Parsed, then check its return code, the info record, the
// MMS record hung from it and the options of the queue entry. The writing tests go the other way:
// Mm7Instance supplies a connector, Request holds a record tied to a queue entry and turns it into
// header and body text, and xmllint, Python's etree, the MIME script or a plain text search judges
// the result. The header tests call the decoder directly on single fields. This constant registers
// the shared connector environment during static initialization, before a test can run.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::string fixture(const std::string& name) { return zektest::read_file(std::string(ZEK_FIXTURES) + "/mm7/" + name); }

// A request in an envelope whose elements carry the prefix given (or none).
std::string envelope(const std::string& prefix, const std::string& body)
{
    // With "env" the element prefix is "env:" and the declaration "xmlns:env"; with an empty
    // prefix they are "" and "xmlns". The second form makes the SOAP namespace the default, so it
    // also covers the TransactionID and the body, which have no namespace under a prefix. The
    // reader has to find its elements in both cases.
    std::string p = prefix.empty() ? "" : prefix + ":";
    std::string ns = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
    // The XML declaration in front is exactly 21 characters long. Tests that put their own DOCTYPE
    // before the envelope cut it off with substr(21), so a change to the declaration has to change
    // those calls too.
    return "<?xml version=\"1.0\"?><" + p + "Envelope " + ns + "=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + p +
           "Header><TransactionID>t1</TransactionID></" + p + "Header><" + p + "Body>" + body + "</" + p +
           "Body></" + p + "Envelope>";
}

std::string submit(const std::string& inner) { return envelope("env", "<SubmitReq>" + inner + "</SubmitReq>"); }

TEST(MM7Read, EnvelopeOfAnyPrefixIsRead)
{
    for (const char* prefix : {"env", "soap", "SOAP-ENV", ""}) {
        SCOPED_TRACE(prefix);
        // The reader completes the bare Number with the suffix that marks a phone number, so "123"
        // is listed as "123/TYPE=PLMN". An optint of -1 means that the option was not set.
        Parsed p(envelope(prefix, "<SubmitReq><Recipients><To><Number>123</Number></To></Recipients>"
                                  "<Content href=\"cid:x\"/></SubmitReq>"));
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.info.messagetype, 128);
        ASSERT_NE(p.info.mms, nullptr);
        EXPECT_STREQ(p.info.mms->transactionid, "t1");
        EXPECT_EQ(list(p.info.mms->to), "123/TYPE=PLMN");
        EXPECT_EQ(p.optint(QE_KEY_MSGTYPE), 7);
        EXPECT_EQ(p.optint(QE_KEY_MSGSUBTYPE), 128);
        EXPECT_EQ(p.optint(QE_KEY_DESTADDRTON), -1); // only a ShortCode sets it
    }
}

TEST(MM7Read, SubmitRequestFillsRecordAndEntry)
{
    Parsed p(fixture("submitreq.xml"));
    ASSERT_EQ(p.rc, 0);
    ASSERT_NE(p.info.mms, nullptr);
    const mms_t* m = p.info.mms;
    EXPECT_STREQ(m->transactionid, "tx-42");
    // The transaction id of a request belongs to the MMS record, so the field of the same name in
    // info stays null. A response has no record, and there the id is kept in info instead.
    EXPECT_EQ(p.info.transactionid, nullptr);
    EXPECT_EQ(list(m->to), "4712345678/TYPE=PLMN");
    EXPECT_EQ(list(m->cc), "someone@example.com");
    EXPECT_EQ(list(m->bcc), "5555/TYPE=PLMN");
    EXPECT_EQ(p.optint(QE_KEY_DESTADDRTON), 6);
    EXPECT_STREQ(m->from, "1234");
    EXPECT_EQ(p.optint(QE_KEY_SOURCEADDRTON), 6);
    EXPECT_EQ(p.opt(QE_KEY_SUBJECT), "Hello & welcome");
    EXPECT_EQ(p.opt(QE_KEY_MMS_RELAY_SERVER_ID), "relay-1");
    EXPECT_EQ(p.optint(QE_KEY_DLR), 1);
    EXPECT_EQ(m->priority, 130);
    EXPECT_EQ(m->messageclass, 130);
    EXPECT_STREQ(p.info.contentid, "mmsbody");
    EXPECT_STREQ(p.info.mm7version, "5.3.0");
}

TEST(MM7Read, DeliverRequestAndSenderForms)
{
    // The sender may come in several forms. A Number sets neither option, a ShortCode gives type
    // of number 6, and an RFC2822Address gives 5 with address type 4. In "later wins" the
    // ShortCode 222 replaces the Number 111, but a Number of blanks is empty after trimming and
    // leaves 111 in place. Text inside SenderIdentification is trimmed, while a SenderAddress
    // directly under the request keeps its blanks.
    struct Row {
        const char* label;
        std::string inner;
        const char* from;
        int ton, type;
    } rows[] = {
        {"own text", "<SenderIdentification><SenderAddress> 4711 </SenderAddress></SenderIdentification>", "4711",
         -1, -1},
        {"rfc2822", "<Sender><RFC2822Address> a@b.c </RFC2822Address></Sender>", "a@b.c", 5, 4},
        {"later wins", "<Sender><Number>111</Number><ShortCode>222</ShortCode></Sender>", "222", 6, -1},
        {"empty ignored", "<Sender><Number>111</Number><Number>  </Number></Sender>", "111", -1, -1},
        {"sender address untrimmed", "<SenderAddress> x </SenderAddress>", " x ", -1, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Parsed p(envelope("env", "<DeliverReq>" + r.inner + "</DeliverReq>"));
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.info.messagetype, 135);
        EXPECT_EQ(p.optint(QE_KEY_MSGSUBTYPE), 135);
        EXPECT_STREQ(p.info.mms->from, r.from);
        EXPECT_EQ(p.optint(QE_KEY_SOURCEADDRTON), r.ton);
        EXPECT_EQ(p.optint(QE_KEY_SOURCEADDRTYPE), r.type);
    }
}

TEST(MM7Read, Failures)
{
    // The return code and the status have to be looked at separately. An unknown body element
    // returns 0 but sets 4003, and a bad ExpiryDate returns -1 with the status still 0. An empty
    // recipient has its own status, 2002, where other empty elements in the table give 2007. A
    // root that is neither an envelope nor pap counts as nothing read, without an error.
    struct Row {
        const char* label;
        std::string doc;
        int rc, status;
    } rows[] = {
        {"not xml", "<a><b></a>", -1, 2007},
        {"empty", "", -1, 2007},
        {"empty transaction id",
         "<Envelope><Header><TransactionID>  </TransactionID></Header><Body><SubmitReq/></Body></Envelope>", -1,
         2007},
        {"nothing known in body", envelope("env", "<Other/>"), 0, 4003},
        {"empty message class", submit("<MessageClass/>"), -1, 2007},
        {"empty timestamp", submit("<TimeStamp></TimeStamp>"), -1, 2007},
        {"earliest delivery not a date", submit("<EarliestDeliveryTime>soon</EarliestDeliveryTime>"), -1, 2007},
        {"empty delivery report", submit("<DeliveryReport/>"), -1, 2007},
        {"empty priority", submit("<Priority/>"), -1, 2007},
        {"expiry neither date nor duration", submit("<ExpiryDate>tomorrow</ExpiryDate>"), -1, 0},
        {"empty recipient", submit("<Recipients><Cc><Number/></Cc></Recipients>"), -1, 2002},
        {"content without href", submit("<Content/>"), -1, 2007},
        {"empty status code", envelope("env", "<SubmitRsp><Status><StatusCode/></Status></SubmitRsp>"), -1, 2007},
        {"empty message id", envelope("env", "<SubmitRsp><MessageID/></SubmitRsp>"), -1, 2007},
        {"pap without a known request", "<pap><surprise/></pap>", -1, 0},
        {"other root read as nothing", "<html/>", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Parsed p(r.doc);
        EXPECT_EQ(p.rc, r.rc);
        EXPECT_EQ(p.info.mm7status, r.status);
    }
    // A document that cannot be parsed does not show whether it was meant as PAP or MM7. The PAP
    // status is therefore set as well, independently of the mm7status that the first row checks.
    Parsed bad("<a>");
    EXPECT_EQ(bad.info.papstatus, 2000);
}

TEST(MM7Read, ContentNameAndPriorityWords)
{
    // An href without "cid:" is taken as a content name and leaves contentid null. The unknown
    // word "bogus" is no error: the priority becomes 0x81, which is 129, the value that "Medium"
    // and "NORMAL" give below.
    Parsed p(submit("<Content href=\"picture.jpg\"/><Priority>bogus</Priority>"));
    ASSERT_EQ(p.rc, 0);
    EXPECT_STREQ(p.info.contentname, "picture.jpg");
    EXPECT_EQ(p.info.contentid, nullptr);
    EXPECT_EQ(p.info.mms->priority, 0x81);
    // Two words share one value, and their different spelling shows that upper and lower case are
    // treated alike.
    for (const char* word : {"Medium", "NORMAL"}) {
        Parsed q(submit(std::string("<Priority>") + word + "</Priority>"));
        EXPECT_EQ(q.info.mms->priority, 129) << word;
    }
    Parsed low(submit("<Priority>low</Priority>"));
    EXPECT_EQ(low.info.mms->priority, 128);
}

TEST(MM7Read, ExpiryDurationFromTimeStampOrNow)
{
    {
        // The duration counts from the TimeStamp, not from the clock. Two days after 1 January
        // 10:00 is 3 January 10:00, which at a clock of 06:00 on the first leaves 187200 seconds
        // instead of 172800. The expected value is computed from info.now, the time the reader
        // itself worked with.
        ClockAt clock(utc(2025, 1, 1, 6, 0, 0));
        Parsed p(submit("<TimeStamp>2025-01-01T10:00:00Z</TimeStamp><ExpiryDate>P2D</ExpiryDate>"));
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.optint(QE_KEY_VP), static_cast<int>(utc(2025, 1, 3, 10, 0, 0) - p.info.now));
        EXPECT_EQ(qe_option_getint64(p.qe, QE_KEY_SENDERTS, -1), utc(2025, 1, 1, 10, 0, 0));
        EXPECT_STREQ(p.info.mms->expirydate, "P2D");
    }
    {
        // Without a TimeStamp the duration counts from the current time. The result is then the
        // plain length of two days, 172800 seconds, whatever the clock says, so no ClockAt is
        // needed.
        Parsed p(submit("<ExpiryDate>P2D</ExpiryDate>"));
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.optint(QE_KEY_VP), 2 * 86400);
    }
    {
        // The message expired on 3 January at 10:00, and the clock stands at 5 January. The
        // validity stops at 0 rather than going negative, which matters because -1 is what these
        // tests read as "not set".
        ClockAt clock(utc(2025, 1, 5, 0, 0, 0));
        Parsed p(submit("<TimeStamp>2025-01-01T10:00:00Z</TimeStamp><ExpiryDate>P2D</ExpiryDate>"));
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.optint(QE_KEY_VP), 0);
    }
    {
        // A full date is an end point of its own and needs no TimeStamp. From midnight to midnight
        // this is one day.
        ClockAt clock(utc(2025, 1, 1, 0, 0, 0));
        Parsed p(submit("<ExpiryDate>2025-01-02T00:00:00Z</ExpiryDate>"));
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.optint(QE_KEY_VP), static_cast<int>(utc(2025, 1, 2, 0, 0, 0) - p.info.now));
    }
}

TEST(MM7Read, DeliveryTimeAndReportWords)
{
    // The zone offset is taken off to reach UTC, so 07:08:09+02:00 is stored as 05:08:09. A
    // DeliveryReport of "false" leaves the option unset instead of storing 0, and "TRUE" shows
    // that case does not matter.
    Parsed p(submit("<EarliestDeliveryTime>2030-05-06T07:08:09+02:00</EarliestDeliveryTime>"
                    "<DeliveryReport>false</DeliveryReport>"));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(qe_option_gettime(p.qe, QE_KEY_DELTIME, -1), utc(2030, 5, 6, 5, 8, 9));
    EXPECT_EQ(p.optint(QE_KEY_DLR), -1);
    Parsed q(submit("<DeliveryReport>TRUE</DeliveryReport>"));
    EXPECT_EQ(q.optint(QE_KEY_DLR), 1);
}

TEST(MM7Read, SubmitResponse)
{
    // A response fills info alone: status, text, message id and transaction id are found there,
    // and no MMS record is created. Code that handles a parsed document must check mms for null
    // before using it.
    Parsed p(fixture("submitrsp.xml"));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.info.messagetype, 129);
    EXPECT_EQ(p.info.mm7status, 1000);
    EXPECT_STREQ(p.info.statustext, "Success");
    EXPECT_STREQ(p.info.messageid, "msg-0001");
    EXPECT_STREQ(p.info.transactionid, "tx-7");
    EXPECT_EQ(p.info.mms, nullptr);
}

TEST(MM7Read, Faults)
{
    // The status is the number that starts the fault string. The prefix 0x is understood, so
    // "0x10" gives 16. Without a number the fault code decides: a Client fault, whatever its
    // namespace prefix, becomes 2000, and a Server fault stays 0. The document itself was read
    // properly, so the return code is 0 for these rows.
    struct Row {
        const char* code;
        const char* string;
        int status;
    } rows[] = {
        {"env:Server", "4006 Service Unavailable", 4006},
        {"SOAP-ENV:Client", "no digits here", 2000},
        {"env:Client", "Client error", 2000},
        {"env:Server", "0x10", 16},
        {"env:Server", "Server error", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.string);
        // The fixture holds the two words FAULTCODE and FAULTSTRING as placeholders, which are
        // filled in one after the other for the row.
        Parsed p(replaced(replaced(fixture("fault.xml"), "FAULTCODE", r.code), "FAULTSTRING", r.string));
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.info.messagetype, 129);
        EXPECT_EQ(p.info.mm7status, r.status);
    }
}

TEST(MM7Read, HostileDocumentsLoadNothingAndExpandNothing)
{
    // The files have to exist with recognizable contents. Otherwise an entity that expands to
    // nothing would prove only that there was nothing to load.
    zektest::TempDir dir;
    dir.write("secret.txt", "TOPSECRET");
    dir.write("evil.dtd", "<!ENTITY e \"FROMDTD\">");
    // The envelope loses its own XML declaration here because the document already starts with
    // one. A second declaration after the DOCTYPE would make the XML malformed, and the test would
    // pass without the entity being looked at.
    std::string external = "<?xml version=\"1.0\"?><!DOCTYPE Envelope [<!ENTITY e SYSTEM \"file://" +
                           dir.file("secret.txt") + "\">]>" +
                           envelope("", "<SubmitReq><Subject>&e;</Subject></SubmitReq>").substr(21);
    Parsed p1(external);
    EXPECT_EQ(p1.rc, -1);
    EXPECT_EQ(p1.info.mm7status, 2007);
    EXPECT_EQ(p1.opt(QE_KEY_SUBJECT).find("TOPSECRET"), std::string::npos);

    // The entity is declared in the external DTD alone. The test leaves the return code open,
    // since what counts is that the text from that file does not reach the subject.
    std::string dtd = "<?xml version=\"1.0\"?><!DOCTYPE Envelope SYSTEM \"file://" + dir.file("evil.dtd") + "\">" +
                      envelope("", "<SubmitReq><Subject>a&e;b</Subject></SubmitReq>").substr(21);
    Parsed p2(dtd);
    EXPECT_EQ(p2.opt(QE_KEY_SUBJECT).find("FROMDTD"), std::string::npos);
    // This document uses no entity, so it must be read normally although its DOCTYPE names a DTD
    // on the network. A reader that insisted on fetching the DTD would fail or wait here.
    Parsed p3("<?xml version=\"1.0\"?><!DOCTYPE Envelope SYSTEM \"http://127.0.0.1:9/mm7.dtd\">" +
              envelope("", "<SubmitReq/>").substr(21));
    EXPECT_EQ(p3.rc, 0);
    EXPECT_EQ(p3.info.messagetype, 128);

    // Entity a holds ten characters, and b to k each repeat the one before ten times. That makes
    // 100 characters for b, 1000 for c and 10 to the power of 11 for k, all from a short document.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE Envelope [<!ENTITY a \"aaaaaaaaaa\">";
    for (char c = 'b'; c <= 'k'; ++c)
        laughs += std::string("<!ENTITY ") + c + " \"" +
                  replaced("&X;&X;&X;&X;&X;&X;&X;&X;&X;&X;", "X", std::string(1, static_cast<char>(c - 1))) + "\">";
    laughs += "]>" + envelope("", "<SubmitReq><Subject>&k;</Subject></SubmitReq>").substr(21);
    Parsed p4(laughs);
    EXPECT_EQ(p4.rc, -1);
    EXPECT_EQ(p4.info.mm7status, 2007);
    // The subject stays empty, so not even a partly expanded text is stored before the failure.
    EXPECT_EQ(p4.opt(QE_KEY_SUBJECT), "");

    // Builds one chain of elements, each inside the one before, so the number given is also the
    // depth it adds.
    auto nested = [](int levels) {
        std::string doc;
        for (int i = 0; i < levels; ++i)
            doc += "<a>";
        for (int i = 0; i < levels; ++i)
            doc += "</a>";
        return doc;
    };
    // Envelope, Body and SubmitReq are three levels: 61 more reach the limit.
    Parsed at_limit(envelope("", "<SubmitReq>" + nested(61) + "</SubmitReq>"));
    EXPECT_EQ(at_limit.rc, 0);
    EXPECT_EQ(at_limit.info.messagetype, 128);
    // Three levels from the envelope and 62 more make 65, one past the 64 that were just accepted.
    // The two cases together fix the limit from both sides.
    Parsed past_limit(envelope("", "<SubmitReq>" + nested(62) + "</SubmitReq>"));
    EXPECT_EQ(past_limit.rc, -1);
    EXPECT_EQ(past_limit.info.mm7status, 2007);

    // A depth far beyond the limit has to end in the same ordinary error. A reader that called
    // itself once per level without a limit could run out of stack here.
    std::string deep;
    for (int i = 0; i < 10000; ++i)
        deep += "<a>";
    for (int i = 0; i < 10000; ++i)
        deep += "</a>";
    Parsed p5(envelope("", "<SubmitReq>" + deep + "</SubmitReq>"));
    EXPECT_EQ(p5.rc, -1);
    EXPECT_EQ(p5.info.mm7status, 2007);
}

TEST(MM7Status, Texts)
{
    // A code without a text of its own, such as 1001 or -1, gives "Unknown" instead of an empty or
    // null text.
    struct Row {
        int code;
        const char* text;
    } rows[] = {{1000, "Success"},        {1001, "Unknown"},           {2002, "Address Error"},
                {2007, "Message Format Corrupt"}, {3003, "Multiple Addresses Not Supported"},
                {4003, "Unsupported Operation"},  {4007, "Service Denied"}, {-1, "Unknown"}};
    for (const Row& r : rows) {
        // The function is not told the size of the buffer, so the caller must provide enough room.
        // The longest text in this table, "Multiple Addresses Not Supported", takes 33 bytes with
        // its end.
        char text[40];
        mm7_getstatustext(r.code, text);
        EXPECT_STREQ(text, r.text) << r.code;
    }
}

TEST(MM7Namespace, DefaultAndConnectorVersion)
{
    vbuf_t b;
    vbuf_init0(&b);
    // A null connector is allowed and selects the default schema version. The response tests
    // depend on this, because they encode without a connector.
    connector_append_mm7ns(nullptr, &b);
    EXPECT_STREQ(vbuf_notnull(&b),
                 "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2");
    // The other fields are zero, which shows that the version text is the one setting needed here.
    // It replaces the last component of the namespace and leaves the path before it unchanged.
    connector_t c{};
    c.interfaceversion_str = const_cast<char*>("REL-5-MM7-1-3");
    vbuf_init(&b);
    connector_append_mm7ns(&c, &b);
    EXPECT_STREQ(vbuf_notnull(&b),
                 "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-3");
    vbuf_freeptr(&b);
}

// Encodes a response without a connector, so its namespace is the default one. The text is copied
// into the string before the buffer is freed.
std::string response(int type, const char* tid, const char* mid, int status, const char* version)
{
    vbuf_t b;
    vbuf_init0(&b);
    mms_encodesoap_submitresp(nullptr, &b, type, tid, mid, status, version);
    std::string out = vbuf_notnull(&b);
    vbuf_freeptr(&b);
    return out;
}

// python3's xml.etree reads the document and prints each element as
// {namespace}name=text, one a line, in document order.
std::string etree(const zektest::TempDir& dir, const std::string& doc)
{
    return zektest::etree_lines(dir, doc, "e.tag + '=' + (e.text or '').strip()");
}

TEST(MM7Write, ResponsesReadByXmllintAndEtree)
{
    const std::string env = "{http://schemas.xmlsoap.org/soap/envelope/}";
    const std::string mm7 = "{http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2}";
    // The texts contain &, < and quotes, and etree gives them back unescaped, so a missing or
    // doubled escape changes the tree. Type 128 is answered by SubmitRsp and 135 by DeliverRsp. In
    // the second row a null transaction id is written as 0 and a null version as 5.6.0, and the
    // message id "m" does not appear in the response.
    struct Row {
        const char* label;
        int type;
        const char* tid;
        const char* mid;
        int status;
        const char* version;
        std::string tree;
    } rows[] = {
        {"submit", 128, "t&<\"1", "m<&\"2", 1000, "5.3.0",
         env + "Envelope=\n" + env + "Header=\n" + mm7 + "TransactionID=t&<\"1\n" + env + "Body=\n" + mm7 +
             "SubmitRsp=\n" + mm7 + "MM7Version=5.3.0\n" + mm7 + "Status=\n" + mm7 + "StatusCode=1000\n" + mm7 +
             "StatusText=Success\n" + mm7 + "MessageID=m<&\"2\n"},
        {"deliver without version", 135, nullptr, "m", 2007, nullptr,
         env + "Envelope=\n" + env + "Header=\n" + mm7 + "TransactionID=0\n" + env + "Body=\n" + mm7 +
             "DeliverRsp=\n" + mm7 + "MM7Version=5.6.0\n" + mm7 + "Status=\n" + mm7 + "StatusCode=2007\n" + mm7 +
             "StatusText=Message Format Corrupt\n"},
    };
    zektest::TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string doc = response(r.type, r.tid, r.mid, r.status, r.version);
        dir.write("lint.xml", doc);
        // Without a schema xmllint checks that the document is well formed. The names, namespaces
        // and order of the elements are checked by the tree comparison that follows.
        EXPECT_EQ(zektest::run_program({"/usr/bin/xmllint", "--noout", dir.file("lint.xml")}).status, 0) << doc;
        EXPECT_EQ(etree(dir, doc), r.tree);
    }
}

TEST(MM7Header, FieldsOfAnMmsEntity)
{
    // The version is packed as 0x80, the major number in three bits and the minor in four. "1.2"
    // gives 128 + 16 + 2 = 146, and "2" gives 128 + 32 = 160. In "17.19" the numbers are cut to
    // their bits, 1 and 3, which gives 147. An unknown message type becomes -1, but an unknown
    // priority keeps the default 0x81. Field names and values match in any case.
    struct Row {
        const char* key;
        const char* value;
        int messagetype, version, priority;
    } rows[] = {
        {"X-MMS-Message-Type", "m-send.req", 128, 0x90, 0x81},
        {"x-mms-message-type", "M-DELIVERY-IND", 134, 0x90, 0x81},
        {"X-MMS-Message-Type", "m-other", -1, 0x90, 0x81},
        {"X-MMS-MMS-Version", "1.2", 0, 146, 0x81},
        {"X-MMS-MMS-Version", "1.0", 0, 144, 0x81},
        {"X-MMS-MMS-Version", "2", 0, 160, 0x81},
        {"X-MMS-MMS-Version", "17.19", 0, 147, 0x81},
        {"X-MMS-Priority", "High", 0, 0x90, 130},
        {"X-MMS-Priority", "low", 0, 0x90, 128},
        {"X-MMS-Priority", "urgent", 0, 0x90, 0x81},
        {"content-type", "m-send.req", 0, 0x90, 0x81},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + ": " + r.value);
        mms_t* m = mms_create();
        // Starting from 0 makes it visible whether the field touched the message type, since an
        // unknown type is stored as -1.
        m->messagetype = 0;
        rfc822_headerfield_t f{const_cast<char*>(r.key), const_cast<char*>(r.value)};
        mms_decodeheader(&f, m);
        EXPECT_EQ(m->messagetype, r.messagetype);
        EXPECT_EQ(m->mmsversion, r.version);
        EXPECT_EQ(m->priority, r.priority);
        mms_destroy(m);
    }
}

TEST(MM7Header, EntryFieldsAndExpiry)
{
    QE* qe = qe_create();
    mms_t* m = mms_create();
    // The decoder reaches the queue entry through this pointer, for the fields that are stored as
    // options and not in the record. The record does not own the entry, so both are freed
    // separately at the end.
    m->qe = qe;
    const std::vector<std::pair<const char*, const char*>> fields = {
        {"From", "+4711/TYPE=PLMN"},  {"Subject", "hi"},          {"X-MMS-Transaction-ID", "tid"},
        {"X-MMS-Read-Reply", "Yes"},  {"X-Wap-Application-Id", "x-wap-application:mms.ua"},
        {"X-MMS-Message-Class", "Auto"}, {"X-MMS-Expiry", "Thu, 01 Jan 2099 00:00:00 GMT"},
        {"Content-Type", "application/vnd.wap.mms-message"},
    };
    for (const auto& [k, v] : fields) {
        rfc822_headerfield_t f{const_cast<char*>(k), const_cast<char*>(v)};
        mms_decodeheader(&f, m);
    }
    EXPECT_STREQ(m->from, "+4711/TYPE=PLMN");
    EXPECT_STREQ(m->transactionid, "tid");
    EXPECT_EQ(m->readreply, 1);
    EXPECT_EQ(m->messageclass, 131);
    EXPECT_STREQ(qe_option_get(qe, QE_KEY_SUBJECT), "hi");
    EXPECT_STREQ(qe_option_get(qe, QE_KEY_WAPAPPLICATION), "x-wap-application:mms.ua");
    // INT_MAX seconds are about 68 years. The remaining time to a date beyond that does not fit
    // the integer option and is capped instead of overflowing.
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_VP, -1), INT_MAX);
    // A date in the past gives 0, not a negative number, and replaces the validity stored by the
    // earlier field.
    rfc822_headerfield_t past{const_cast<char*>("X-MMS-Expiry"), const_cast<char*>("Mon, 01 Jan 2001 00:00:00 GMT")};
    mms_decodeheader(&past, m);
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_VP, -1), 0);
    mms_destroy(m);
    qe_free0(qe);
}

TEST(MM7MessageClass, Names)
{
    // Names match in any case, and an empty name gives 128, the same value as "personal".
    struct Row {
        const char* name;
        int value;
    } rows[] = {{"auto", 131}, {"ADVERTISEMENT", 129}, {"Informational", 130}, {"personal", 128}, {"", 128}};
    for (const Row& r : rows) {
        mms_t* m = mms_create();
        mms_setmessageclass_value(m, r.name);
        EXPECT_EQ(m->messageclass, r.value) << r.name;
        mms_destroy(m);
    }
}

// An MM7 connector instance with the settings a request reads.
struct Mm7Instance {
    zektest::Connector conn{"mm7out"};
    // Built from conn, so it has to be declared after it: members are initialized in the order of
    // their declaration.
    zektest::Instance cc{conn, 0};
    explicit Mm7Instance(subprotocol_t sub = SUBPROTOCOL_DEFAULT)
    {
        conn->protocol = PROTOCOL_MM7;
        conn->subprotocol = sub;
        conn->interfaceversion_str = xstrdup(sub == SUBPROTOCOL_TMOBILE ? "REL-5-MM7-1-3" : "REL-5-MM7-1-2");
        // The encoder adds a suffix to this boundary, which is why the request test expects "B.1"
        // in the Content-Type.
        conn->mimeboundary = xstrdup("B");
        conn->max_vp = -1; // as configured without MAX_VP
    }
};

// A record and its queue entry, linked as the encoder expects them. A test sets options and parts
// first, then calls encode, and reads headers, body or soap() afterwards; before encode these are
// empty.
struct Request {
    QE* qe = qe_create();
    mms_t* mms = mms_create();
    std::string headers, body;
    Request()
    {
        mms->qe = qe;
        // A fixed send time makes the TimeStamp in the request predictable, and dates derived from
        // it as well.
        qe_option_replaceint64(qe, QE_KEY_SENDERTS, utc(2025, 1, 1, 10, 0, 0));
    }
    ~Request()
    {
        // The record goes first because it still points to the entry.
        mms_destroy(mms);
        qe_free0(qe);
    }
    void encode(connectorchild_t* cc, const char* subject, const char* source, const char* destination)
    {
        vbuf_t h, b;
        vbuf_init0(&h);
        vbuf_init0(&b);
        mms_encodesoap(cc, &h, &b, mms, subject, source, destination);
        // The lengths are passed along because a body can contain zero bytes from its parts, where
        // a plain C string would end.
        headers.assign(vbuf_notnull(&h), vbuf_length(&h));
        body.assign(vbuf_notnull(&b), vbuf_length(&b));
        vbuf_freeptr(&h);
        vbuf_freeptr(&b);
    }
    std::string soap() const
    {
        // Cuts the XML out of the multipart body, from its declaration to the end of the envelope.
        // The end tag with its line feed is 16 characters long, which is the number added below.
        // If either mark is missing the result is empty, so the checks on it fail instead of
        // reading a wrong range.
        size_t from = body.find("<?xml");
        size_t to = body.find("</env:Envelope>\n");
        return from == std::string::npos || to == std::string::npos ? "" : body.substr(from, to + 16 - from);
    }
};

// Builds a part with no parts below it. Its name does double duty in the written request: "t.txt"
// appears as the name and again as the Content-Id <t.txt>.
mimepart_t* leaf(const char* type, const char* name, const std::string& content)
{
    return mimepart_create(type, nullptr, name, nullptr, nullptr,
                           vbuf_createbuf2(content.data(), static_cast<int>(content.size())), nullptr);
}

TEST(MM7Write, ValidityAsDurationOrDate)
{
    // Below 20 days the validity is written as a duration, from there on as a date counted from
    // the send time. 86400 + 3661 seconds are P1DT1H1M1S, and 1727999, one second short of 20
    // days, is still P19DT23H59M59S. One second more gives 21 January, 10:00. Parts that are zero
    // are left out, as in PT1H, and a validity of 0 writes no element.
    struct Row {
        int vp;
        const char* expiry; // nullptr: no ExpiryDate
    } rows[] = {
        {86400, "<ExpiryDate>P1D</ExpiryDate>"},
        {86400 + 3661, "<ExpiryDate>P1DT1H1M1S</ExpiryDate>"},
        {3600, "<ExpiryDate>PT1H</ExpiryDate>"},
        {1727999, "<ExpiryDate>P19DT23H59M59S</ExpiryDate>"},
        {20 * 86400, "<ExpiryDate>2025-01-21T10:00:00Z</ExpiryDate>"},
        {0, nullptr},
        {INT_MIN, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.vp);
        Mm7Instance in;
        Request req;
        // INT_MIN stands for an entry without the option, which has to give the same result as a
        // stored 0.
        if (r.vp != INT_MIN)
            qe_option_replaceint(req.qe, QE_KEY_VP, r.vp);
        req.encode(in.cc, nullptr, "4711", "4799");
        std::string soap = req.soap();
        EXPECT_NE(soap.find("<TimeStamp>2025-01-01T10:00:00.000Z</TimeStamp>"), std::string::npos) << soap;
        if (r.expiry != nullptr)
            EXPECT_NE(soap.find(r.expiry), std::string::npos) << soap;
        else
            EXPECT_EQ(soap.find("ExpiryDate"), std::string::npos) << soap;
    }
}

TEST(MM7Write, RequestEscapesClientTextAndReadsBack)
{
    Mm7Instance in;
    in.conn->vaspid = xstrdup("vasp&1");
    Request req;
    // The id text of the queue entry is what the request carries as its TransactionID, 42 in the
    // tree below.
    qe_set_id_text(req.qe, qe_id_i(req.qe), "42");
    qe_option_add(req.qe, QE_KEY_MMS_RELAY_SERVER_ID, "relay&<\"x");
    qe_option_replacetime(req.qe, QE_KEY_DELTIME, utc(2025, 1, 2, 8, 0, 0));
    mms_setpriority(req.mms, 130);
    // The list is given the function that frees a part, so the parts appended here are released
    // with it and not by the test.
    req.mms->body->parts = pbuf_create(4, 0, mimemail_freepart);
    pbuf_append(req.mms->body->parts, leaf("application/smil", "pres.smil", "<smil/>"));
    pbuf_append(req.mms->body->parts, leaf("text/plain", "t.txt", "hello"));
    req.encode(in.cc, "a&b<c\"d", "47<11>", "someone@example.com");

    // Searching backwards from position 0 can match at the very start only, so this checks that
    // the Content-Type is the first header.
    EXPECT_EQ(req.headers.rfind("Content-Type: multipart/related; boundary=\"B.1\"; type=\"text/xml\"; "
                                "start=\"<mm7-submit>\"\r\n",
                                0),
              0u)
        << req.headers;
    EXPECT_NE(req.headers.find("\r\nAccept: application/soap+xml, application/dime, multipart/related, text/*\r\n"
                               "User-Agent: ZEK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nSOAPAction: \"\"\r\n"),
              std::string::npos)
        << req.headers;

    EXPECT_NE(req.body.find("Content-Type: text/xml; charset=UTF-8\r\nContent-Transfer-Encoding: binary\r\n"
                            "Content-Id: <mm7-submit>\r\n\r\n<?xml"),
              std::string::npos)
        << req.body;
    std::string soap = req.soap();
    zektest::TempDir dir;
    dir.write("lint.xml", soap);
    EXPECT_EQ(zektest::run_program({"/usr/bin/xmllint", "--noout", dir.file("lint.xml")}).status, 0) << soap;
    const std::string env = "{http://schemas.xmlsoap.org/soap/envelope/}";
    const std::string m = "{http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2}";
    // The form of an address follows from its text: "47<11>" is written as a Number and the
    // address with @ as an RFC2822Address. Priority 130 becomes High, and the delivery report is
    // written as false although no option asks for one. The order of the elements is part of the
    // comparison.
    EXPECT_EQ(etree(dir, soap),
              env + "Envelope=\n" + env + "Header=\n" + m + "TransactionID=42\n" + env + "Body=\n" + m +
                  "SubmitReq=\n" + m + "MM7Version=5.3.0\n" + m + "MMSRelayServerID=relay&<\"x\n" + m +
                  "SenderIdentification=\n" + m + "VASPID=vasp&1\n" + m + "SenderAddress=\n" + m +
                  "Number=47<11>\n" + m + "Recipients=\n" + m + "To=\n" + m +
                  "RFC2822Address=someone@example.com\n" + m +
                  "TimeStamp=2025-01-01T10:00:00.000Z\n" + m + "EarliestDeliveryTime=2025-01-02T08:00:00Z\n" + m +
                  "DeliveryReport=false\n" + m + "ReadReply=false\n" + m + "Priority=High\n" + m +
                  "Subject=a&b<c\"d\n" + m + "DistributionIndicator=false\n" + m + "Content=\n");

    // The headers end with a line break, so one more makes the empty line that separates them from
    // the body. The result is a complete mail message that a MIME parser can read.
    dir.write("mail.eml", req.headers + "\r\n" + req.body);
    auto r = zektest::run_program({"/usr/bin/python3", std::string(ZEK_SOURCE_DIR) + "/tests/internet/mime/mime_corpus.py",
                                   "--tree", dir.file("mail.eml")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    // Splits the output into lines. A last line without a line feed is still taken, and the
    // position is then moved to the end so that the loop stops.
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, end - at));
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    // The five lines are the outer multipart, the XML part, the inner multipart with the id
    // mmsbody that carries the message, and its two parts. Two blanks of indentation mark a level
    // of nesting.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "multipart/related||||<mm7-submit>");
    EXPECT_EQ(lines[1].rfind("  text/xml||<mm7-submit>|||", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "  multipart/related||<mmsbody>||pres.smil");
    EXPECT_EQ(lines[3], "    application/smil|pres.smil|<pres.smil>|attachment||" + zektest::hex_of("<smil/>"));
    EXPECT_EQ(lines[4], "    text/plain|t.txt|<t.txt>|||" + zektest::hex_of("hello"));
    // Encoding must not use up or change the parts, since the record still belongs to the caller.
    EXPECT_EQ(pbuf_size(req.mms->body->parts), 2);
}

TEST(MM7Write, SubjectOfEveryScriptReadsBackAsWritten)
{
    Mm7Instance in;
    zektest::TempDir dir;
    for (const zektest::RoadText& row : zektest::road_texts()) {
        SCOPED_TRACE(row.label);
        Request req;
        req.encode(in.cc, row.utf8.c_str(), "4711", "4799");
        std::string soap = req.soap();
        dir.write("lint.xml", soap);
        EXPECT_EQ(zektest::run_program({"/usr/bin/xmllint", "--noout", dir.file("lint.xml")}).status, 0) << soap;
        // The subject is printed as hex so that the comparison does not depend on the character
        // set Python uses for its output. Other elements print a dash.
        std::string lines =
            zektest::etree_lines(dir, soap, "e.text.encode('utf-8').hex() if e.tag.endswith('}Subject') else '-'");
        // The line feeds on both sides force a match of the whole line, so extra bytes around the
        // subject are noticed.
        EXPECT_NE(lines.find("\n" + zektest::hex_of(row.utf8) + "\n"), std::string::npos) << soap;
    }
}

TEST(MM7Write, TmobileVariantDeliverRequestAndSenderForms)
{
    // The operation 1 writes a SubmitReq and 2 a DeliverReq. A default sender address at the
    // connector replaces the source 4711, and its form picks the element: 1234 is written as a
    // ShortCode, 1234567 as a Number, and a text with @ as an RFC2822Address. These rows search
    // the raw XML, because attributes, prefixes and the escaped ampersand would not show in the
    // element tree.
    struct Row {
        const char* label;
        subprotocol_t sub;
        int smscop;
        const char* senderaddress; // connector default, or nullptr
        std::vector<std::string> present, absent;
    } rows[] = {
        {"t-mobile", SUBPROTOCOL_TMOBILE, 1, nullptr,
         {"<TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" xmlns=\"http://www.3gpp.org/ftp/Specs/"
          "archive/23_series/23.140/schema/REL-5-MM7-1-3\">",
          "<SubmitReq xmlns=", "<Number displayOnly=\"false\">4711</Number>"},
         {"<Cc/>", "ns1:TransactionID"}},
        {"deliver", SUBPROTOCOL_DEFAULT, 2, nullptr, {"<DeliverReq xmlns=", "</DeliverReq>"}, {"SubmitReq", "<Cc", "<Bcc"}},
        {"short code default", SUBPROTOCOL_DEFAULT, 1, "1234", {"<ShortCode>1234</ShortCode>"}, {"4711"}},
        {"long number default", SUBPROTOCOL_DEFAULT, 1, "1234567", {"<Number>1234567</Number>"}, {}},
        {"mail default", SUBPROTOCOL_DEFAULT, 1, "a&b@example.com", {"<RFC2822Address>a&amp;b@example.com</RFC2822Address>"}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Mm7Instance in(r.sub);
        in.conn->smscop = static_cast<xlp_operation_t>(r.smscop);
        if (r.senderaddress != nullptr)
            xlp_option_add(&in.conn->oh_default, QE_KEY_SENDERADDRESS, r.senderaddress);
        Request req;
        req.encode(in.cc, nullptr, "4711", "4799");
        std::string soap = req.soap();
        zektest::TempDir dir;
        dir.write("lint.xml", soap);
        EXPECT_EQ(zektest::run_program({"/usr/bin/xmllint", "--noout", dir.file("lint.xml")}).status, 0) << soap;
        for (const std::string& p : r.present)
            EXPECT_NE(soap.find(p), std::string::npos) << p << "\n" << soap;
        for (const std::string& a : r.absent)
            EXPECT_EQ(soap.find(a), std::string::npos) << a << "\n" << soap;
    }
}

/* The element named from its start tag to its end tag, checked by
 * xmllint against the schema of MM7 bodies in the fixtures. */
bool schema_valid(const zektest::TempDir& dir, const std::string& doc, const std::string& name, std::string* why)
{
    // The blank after the name requires an attribute in the start tag. The element declares its
    // namespace there, which is why it can be cut out of the envelope and checked as a document of
    // its own.
    size_t from = doc.find("<" + name + " ");
    size_t to = doc.find("</" + name + ">");
    if (from == std::string::npos || to == std::string::npos) {
        *why = "no " + name;
        return false;
    }
    // An end tag is three characters longer than its name, so for SubmitRsp twelve are added to
    // reach the position behind it.
    dir.write("body.xml", doc.substr(from, to + name.size() + 3 - from));
    auto r = zektest::run_program({"/usr/bin/xmllint", "--noout", "--nonet", "--schema",
                                   std::string(ZEK_SOURCE_DIR) + "/tests/fixtures/mm7/mm7-body.xsd",
                                   dir.file("body.xml")});
    *why = r.err;
    return r.status == 0;
}

TEST(MM7Write, RequestsAndResponsesPassTheMm7Schema)
{
    // An empty source is a valid case: the request must still satisfy the schema when no sender is
    // known. The three priorities cover the words that can be written for them.
    struct Row {
        const char* label;
        int priority;
        const char* source;
        const char* destination;
    } requests[] = {
        {"no sender known, normal priority", 129, "", "4799"},
        {"low priority to a mail address", 128, "4711", "a@example.com"},
        {"high priority", 130, "4711", "4799"},
    };
    zektest::TempDir dir;
    for (const Row& r : requests) {
        SCOPED_TRACE(r.label);
        Mm7Instance in;
        Request req;
        mms_setpriority(req.mms, r.priority);
        req.encode(in.cc, "s", r.source, r.destination);
        std::string why;
        EXPECT_TRUE(schema_valid(dir, req.soap(), "SubmitReq", &why)) << why << req.soap();
    }
    // The refused submit has no message id to report, so the response has to be valid without that
    // element too.
    const struct {
        const char* label;
        int type;
        const char* mid;
        int status;
        const char* name;
    } responses[] = {
        {"accepted", 128, "77", 1000, "SubmitRsp"},
        {"refused, without a message id", 128, nullptr, 2002, "SubmitRsp"},
        {"deliver response", 135, nullptr, 1000, "DeliverRsp"},
    };
    for (const auto& r : responses) {
        SCOPED_TRACE(r.label);
        std::string doc = response(r.type, "t1", r.mid, r.status, nullptr);
        std::string why;
        EXPECT_TRUE(schema_valid(dir, doc, r.name, &why)) << why << doc;
    }
}

} // namespace
