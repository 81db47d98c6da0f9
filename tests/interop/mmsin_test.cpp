// Incoming MMS connectors of the built zekd driven by curl: MM1 and EAIF
// PDUs, MM7 SOAP requests written with Python's email package and read
// back with xmllint, PAP documents; the M-Send.conf read back by
// Wireshark's MMS dissector (Debian tshark). Accepted messages wait on a
// parked SMPP connector, where the connector log's RECEIVE lines show
// them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internet/mime/mimemail.h"
#include "internet/mms/mmsin.h"
#include "internet/mms/mmsqe.h"
#include "internet/wap/wbxml.h"
#include "support/connectors.h"
#include "support/testsupport.h"
#include "support/tshark.h"
#include "support/zekd.h"

namespace {

/* The lines of text that hold needle, in order. */
std::vector<std::string> lines_holding(const std::string& text, const std::string& needle)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos)
            found.push_back(line);
    return found;
}

/* One curl exchange: the status, the response head and the body. */
struct Exchange {
    int status = -1;
    std::string head;
    std::string body;
};

/* An M-Send.req from +111 to the given recipients (To), with a text
 * part. */
std::string send_req(const std::vector<std::string>& to, const std::string& transaction = "T1")
{
    std::string pdu = "\x8C\x80";
    pdu += '\x98' + transaction + '\0';
    pdu += "\x8D\x90";
    std::string from = "+111/TYPE=PLMN";
    pdu += '\x89';
    pdu += static_cast<char>(from.size() + 2);
    pdu += '\x80' + from + '\0';
    for (const std::string& r : to)
        pdu += '\x97' + r + '\0';
    pdu += "\x84\xA3";
    /* One part: headers of one byte (text/plain), two bytes of data. */
    pdu += std::string("\x01\x01\x02\x83hi", 6);
    return pdu;
}

/* The MM7 SubmitReq as Python's email package writes it: the SOAP part,
 * and unless bare, the content part it refers to. */
const char* const kMm7Script = R"(
import sys
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
variant = sys.argv[1]
bare = variant == "bare"
request = "DeliverReq" if variant == "deliver" else "SubmitReq"
more = "<To><Number>+46700002</Number></To>" if variant == "two" else ""
soap = """<?xml version="1.0"?>
<env:Envelope xmlns:env="http://schemas.xmlsoap.org/soap/envelope/">
<env:Header><mm7:TransactionID xmlns:mm7="http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-6-MM7-1-4" env:mustUnderstand="1">TX9</mm7:TransactionID></env:Header>
<env:Body><%s xmlns="http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-6-MM7-1-4">
<MM7Version>6.8.0</MM7Version>
<SenderIdentification><SenderAddress><Number>+111</Number></SenderAddress></SenderIdentification>
<Recipients><To><Number>+46700001</Number></To>%s</Recipients>
%s</%s></env:Body></env:Envelope>""" % (request, more, "" if bare else '<Content href="cid:body1"/>', request)
outer = MIMEMultipart("related", type="text/xml", start="<soap1>")
part = MIMEText(soap, "xml")
part.add_header("Content-ID", "<soap1>")
outer.attach(part)
if not bare:
    content = MIMEMultipart("mixed")
    content.add_header("Content-ID", "<body1>")
    content.attach(MIMEText("hello", "plain"))
    outer.attach(content)
text = outer.as_string()
head, body = text.split("\n\n", 1)
ctype = outer["Content-Type"].replace("\n", " ")
sys.stdout.write(ctype + "\n" + body)
)";

class MmsIn : public ::testing::Test {
protected:
    /* The server with incoming "mm1", "eaif", "mm7", "pap" and "cmgpap" connectors
     * (each with `extra`) taking recipients beginning with 46 or 9, and the
     * parked outgoing "parked" they route to. */
    bool start(const std::string& extra = "", const std::string& general = "", const std::string& parked = "")
    {
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "demo demopass\n");
        std::string cfg = general;
        for (const char* name : {"mm1", "eaif", "mm7", "pap", "cmgpap"}) {
            int port = zektest::free_port();
            ports[name] = port;
            std::string protocol = name;
            for (char& c : protocol)
                c = static_cast<char>(toupper(c));
            cfg += std::string("CONNECTOR ") + name + " <\nPROTOCOL=" + protocol +
                   "\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" + std::to_string(port) +
                   "\nROUTE=parked\nVALID_DESTADDR_IN=^[+]?(46|9)\nLOGPDU=1\n" + extra + ">\n";
        }
        cfg += "CONNECTOR parked <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               std::to_string(zektest::free_port()) + "\nUSERNAME=zek\nPASSWORD=pw\n" + parked + ">\n";
        server->configure(cfg);
        return server->start();
    }
    void stop()
    {
        EXPECT_EQ(server->stop(), 0);
        zektest::expect_clean_output(*server);
    }
    /* Posts body to the connector with the given content type and more
     * curl arguments. */
    Exchange post(const std::string& connector, const std::string& body, const std::string& type,
                  const std::vector<std::string>& more = {})
    {
        zektest::TempDir dir("zek-mmsin");
        dir.write("body", body);
        /* An empty type sends the request without Content-Type. */
        std::vector<std::string> argv = {zektest::find_program("curl"), "-sS",  "--max-time", "20",
                                         "-D",                           dir.file("head"), "-o", dir.file("out"),
                                         "-w",                           "%{http_code}", "-H",
                                         type.empty() ? "Content-Type:" : "Content-Type: " + type,
                                         "--data-binary",                "@" + dir.file("body")};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(ports[connector]) + "/");
        zektest::RunResult r = zektest::run_program(argv);
        Exchange e;
        e.status = r.out.empty() ? -1 : std::atoi(r.out.c_str());
        e.head = zektest::read_file(dir.file("head"));
        e.body = zektest::read_file(dir.file("out"));
        return e;
    }
    /* The RECEIVE OK lines of a connector's log. */
    std::vector<std::string> received(const std::string& connector) const
    {
        return lines_holding(server->log("connector." + connector), "RECEIVE OK");
    }
    std::unique_ptr<zektest::Zekd> server;
    std::map<std::string, int> ports;
};

/* The value of option key (three digits) in a RECEIVE line, or "(none)". */
std::string option_of(const std::string& line, const std::string& key)
{
    size_t at = line.find(" " + key + ":");
    if (at == std::string::npos)
        return "(none)";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

/* The lines Wireshark's MMS dissector shows for a PDU. */
std::vector<std::string> dissected(const std::string& pdu)
{
    return lines_holding(zektest::tshark_mms_post(pdu, {"-V", "-O", "mmse"}).out, ":");
}

bool has_line(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

/* Two recipients give two entries, answered with an M-Send.conf of
 * status Ok whose Message-ID is the id the entries were given. */
TEST_F(MmsIn, Mm1SendReqToTwoRecipientsQueuesTwoAndConfirms)
{
    ASSERT_TRUE(start()) << server->output();
    Exchange e = post("mm1", send_req({"+46700001/TYPE=PLMN", "+46700002/TYPE=PLMN"}),
                      "application/vnd.wap.mms-message");
    EXPECT_EQ(e.status, 200) << e.head;
    EXPECT_NE(e.head.find("application/vnd.wap.mms-message"), std::string::npos) << e.head;
    ASSERT_TRUE(server->wait_log("connector.mm1", "RECEIVE OK", 2)) << server->log("connector.mm1");
    std::vector<std::string> lines = received("mm1");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(option_of(lines[0], "008"), "+46700001") << lines[0];
    EXPECT_EQ(option_of(lines[1], "008"), "+46700002") << lines[1];
    EXPECT_EQ(option_of(lines[0], "145"), "+46700001/TYPE=PLMN") << lines[0];
    EXPECT_EQ(option_of(lines[0], "025"), "7") << lines[0];
    /* The PDU: type 129, the transaction echoed, status 128, Message-ID. */
    ASSERT_GE(e.body.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(e.body[0]), 0x8C);
    EXPECT_EQ(static_cast<unsigned char>(e.body[1]), 0x81);
    EXPECT_NE(e.body.find(std::string("\x98T1\0", 4)), std::string::npos);
    EXPECT_NE(e.body.find("\x92\x80"), std::string::npos);
    std::string id = option_of(lines[1], "001");
    EXPECT_NE(e.body.find("\x8B" + id + std::string(1, '\0')), std::string::npos) << id;
    std::vector<std::string> fields = dissected(e.body);
    EXPECT_TRUE(has_line(fields, "m-send-conf")) << ::testing::PrintToString(fields);
    EXPECT_TRUE(has_line(fields, "Ok")) << ::testing::PrintToString(fields);
    EXPECT_TRUE(has_line(fields, id)) << ::testing::PrintToString(fields);
    /* The PDU log names the request. */
    EXPECT_TRUE(server->wait_log("pdu.mm1", "TYPE:0x80")) << server->log("pdu.mm1");
    stop();
}

/* The M-Send.req the gateway itself writes for an entry (as an outgoing
 * MM1 connector does) is taken by an incoming one: sender, recipient and
 * body arrive. */
TEST_F(MmsIn, Mm1TakesTheGatewaysOwnSendReq)
{
    ASSERT_TRUE(start()) << server->output();
    QE* qe = qe_create();
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_MMS);
    qe_option_replaceint(qe, QE_KEY_MSGSUBTYPE, 128);
    qe_option_replace2(qe, QE_KEY_MESSAGE, "\x01\x01\x02\x83hi", 6);
    qe_option_replace(qe, QE_KEY_SUBJECT, "greeting");
    vbuf_t source;
    vbuf_t dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_append(&source, "+4612345");
    vbuf_append(&dest, "+46700009");
    vbuf_t pdu;
    vbuf_init0(&pdu);
    mms_encode(&pdu, nullptr, qe, nullptr, &source, &dest);
    std::string bytes(vbuf_notnull(&pdu), static_cast<size_t>(vbuf_length(&pdu)));
    vbuf_freeptr(&pdu);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    qe_free(qe);
    Exchange e = post("mm1", bytes, "application/vnd.wap.mms-message");
    EXPECT_EQ(e.status, 200) << e.head;
    ASSERT_TRUE(server->wait_log("connector.mm1", "RECEIVE OK")) << server->log("connector.mm1");
    std::string line = received("mm1")[0];
    EXPECT_EQ(option_of(line, "008"), "+46700009") << line;
    EXPECT_EQ(option_of(line, "002"), "+4612345") << line;
    stop();
}

/* With ALLOW_MULTIPLE_RECIPIENTS the message goes as one entry, the
 * second recipient in EXTRA_DESTADDR; a "wappush=" recipient is the bare
 * number with type WAP push. */
TEST_F(MmsIn, Mm1RecipientForms)
{
    ASSERT_TRUE(start("ALLOW_MULTIPLE_RECIPIENTS=1\n")) << server->output();
    Exchange multi = post("mm1", send_req({"+46700001/TYPE=PLMN", "+46700002/TYPE=PLMN"}),
                          "application/vnd.wap.mms-message");
    EXPECT_EQ(multi.status, 200);
    ASSERT_TRUE(server->wait_log("connector.mm1", "RECEIVE OK", 1)) << server->log("connector.mm1");
    Exchange push = post("mm1", send_req({"WAPPUSH=+46700003/TYPE=PLMN"}), "application/vnd.wap.mms-message");
    EXPECT_EQ(push.status, 200);
    ASSERT_TRUE(server->wait_log("connector.mm1", "RECEIVE OK", 2)) << server->log("connector.mm1");
    std::vector<std::string> lines = received("mm1");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(option_of(lines[0], "008"), "+46700001");
    EXPECT_EQ(option_of(lines[0], "221"), "+46700002") << lines[0];
    EXPECT_EQ(option_of(lines[1], "008"), "+46700003") << lines[1];
    EXPECT_EQ(option_of(lines[1], "025"), "9") << lines[1];
    EXPECT_EQ(option_of(lines[1], "129"), "1") << lines[1];
    EXPECT_EQ(option_of(lines[1], "145"), "WAPPUSH=+46700003/TYPE=PLMN") << lines[1];
    stop();
}

/* Requests that queue nothing: one refused recipient of three, a PDU that
 * does not decode, a GET, the global queue limit. */
TEST_F(MmsIn, Mm1RefusalsQueueNothing)
{
    ASSERT_TRUE(start("", "MAXTOTALQUEUESIZE=1\n")) << server->output();
    Exchange refused = post("mm1", send_req({"+46700001", "+3370000", "+46700002"}), "application/vnd.wap.mms-message");
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("\x92\x82"), std::string::npos) << "status 130 expected";
    EXPECT_EQ(refused.body.find('\x8B'), std::string::npos) << "no Message-ID without a message";
    /* A notify-response is taken without queueing anything. */
    Exchange notifyresp =
        post("mm1", std::string("\x8C\x83\x98T2\0\x8D\x90\x95\x81", 10), "application/vnd.wap.mms-message");
    EXPECT_EQ(notifyresp.status, 200);
    EXPECT_TRUE(notifyresp.body.empty());
    Exchange broken = post("mm1", std::string("\x8C\x80\x98T", 4), "application/vnd.wap.mms-message");
    EXPECT_EQ(broken.status, 400);
    /* A notification names no recipient. */
    Exchange notification = post("mm1", std::string("\x8C\x82\x98N1\0\x8D\x90\x8E\x01\x10\x83http://m/1\0", 23),
                                 "application/vnd.wap.mms-message");
    EXPECT_EQ(notification.status, 400);
    EXPECT_NE(notification.body.find("\x92\x82"), std::string::npos) << "status 130 expected";
    /* A body whose type is none of the WSP table is not relayed. */
    Exchange unknown = post("mm1", std::string("\x8C\x80\x98T3\0\x8D\x90\x97+46700001\0\x84\xFF\x00", 22),
                            "application/vnd.wap.mms-message");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_NE(unknown.head.find("unknown media type"), std::string::npos) << unknown.head;
    zektest::RunResult get = zektest::run_program({zektest::find_program("curl"), "-sS", "-o", "/dev/null", "-w",
                                                   "%{http_code}", "http://127.0.0.1:" +
                                                                       std::to_string(ports["mm1"]) + "/"});
    EXPECT_EQ(get.out, "400");
    EXPECT_TRUE(received("mm1").empty()) << server->log("connector.mm1");
    /* Two fill the queues; once the total is counted again (each second)
     * a submission finds them full and queues nothing. */
    EXPECT_EQ(post("mm1", send_req({"+46700001", "+46700002"}), "application/vnd.wap.mms-message").status, 200);
    ASSERT_TRUE(server->wait_log("connector.mm1", "RECEIVE OK", 2)) << server->log("connector.mm1");
    size_t before = 0;
    bool refused_full = zektest::poll_until(
        [&] {
            before = received("mm1").size();
            return post("mm1", send_req({"+46700003"}), "application/vnd.wap.mms-message").status == 400;
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(refused_full) << server->log("connector.mm1");
    EXPECT_EQ(received("mm1").size(), before);
    stop();
}

/* EAIF answers 204 with the id header and no body. */
TEST_F(MmsIn, EaifAnswers204WithMessageId)
{
    ASSERT_TRUE(start()) << server->output();
    /* The client is not a trusted proxy: its forwarding header names
     * nobody. */
    Exchange e =
        post("eaif", send_req({"+46700001"}), "application/vnd.wap.mms-message", {"-H", "X-Forwarded-For: 6.6.6.6"});
    EXPECT_EQ(e.status, 204) << e.head << server->log("debug");
    EXPECT_TRUE(e.body.empty());
    ASSERT_TRUE(server->wait_log("connector.eaif", "RECEIVE OK")) << server->log("connector.eaif");
    std::string id = option_of(received("eaif")[0], "001");
    EXPECT_EQ(option_of(received("eaif")[0], "034"), "127.0.0.1");
    EXPECT_NE(e.head.find("X-Nokia-Mmsc-message-id: " + id + "\r\n"), std::string::npos) << e.head;
    Exchange refused = post("eaif", send_req({"+3370000"}), "application/vnd.wap.mms-message");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.head.find("X-Nokia-Mmsc-message-id"), std::string::npos);
    stop();
}

/* The MM7 request of the script's variant: its content type and body. */
std::pair<std::string, std::string> mm7_request(const char* variant)
{
    zektest::TempDir dir("zek-mm7");
    dir.write("make.py", kMm7Script);
    zektest::RunResult made = zektest::run_program({zektest::find_program("python3"), dir.file("make.py"), variant});
    EXPECT_EQ(made.status, 0) << made.err;
    size_t nl = made.out.find('\n');
    if (nl == std::string::npos)
        return {};
    return {made.out.substr(0, nl), made.out.substr(nl + 1)};
}

/* The text of the first node an XPath expression selects in a document. */
std::string xpath(const std::string& document, const std::string& expression)
{
    zektest::TempDir dir("zek-xpath");
    dir.write("doc.xml", document);
    zektest::RunResult r =
        zektest::run_program({zektest::find_program("xmllint"), "--xpath", "string(" + expression + ")", dir.file("doc.xml")});
    return r.out.substr(0, r.out.find('\n'));
}

/* An MM7 SubmitReq gets a SubmitRsp: 1000 with its content, 2007 (and
 * still queued) without; a document that is no MM7 gets 400. */
TEST_F(MmsIn, Mm7SubmitReqGetsSubmitRsp)
{
    ASSERT_TRUE(start()) << server->output();
    struct Case {
        const char* label;
        const char* variant;
        const char* status;
    };
    const Case cases[] = {{"with content", "full", "1000"}, {"without content", "bare", "2007"}};
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto [type, body] = mm7_request(c.variant);
        Exchange e = post("mm7", body, type, {"-H", "SOAPAction: \"\""});
        EXPECT_EQ(e.status, 200) << e.head << e.body;
        EXPECT_EQ(xpath(e.body, "//*[local-name()='StatusCode']"), c.status) << e.body;
        EXPECT_EQ(xpath(e.body, "//*[local-name()='TransactionID']"), "TX9") << e.body;
        EXPECT_NE(e.body.find("SubmitRsp"), std::string::npos) << e.body;
        ASSERT_TRUE(server->wait_log("connector.mm7", "RECEIVE OK", ++n)) << server->log("connector.mm7");
    }
    auto [type, body] = mm7_request("deliver");
    Exchange deliver = post("mm7", body, type);
    EXPECT_EQ(xpath(deliver.body, "local-name(//*[local-name()='Body']/*)"), "DeliverRsp") << deliver.body;
    EXPECT_EQ(xpath(deliver.body, "//*[local-name()='StatusCode']"), "1000") << deliver.body;
    /* No MM7 document, and no body at all: 400 without a body. */
    for (const char* text : {"<a/>", ""}) {
        Exchange junk = post("mm7", text, "text/xml");
        EXPECT_EQ(junk.status, 400) << text;
        EXPECT_TRUE(junk.body.empty()) << junk.body;
    }
    stop();
}

/* A PAP document of the given version holding body. */
std::string pap_document(const std::string& version, const std::string& body)
{
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP " + version +
           "//EN\" \"http://www.wapforum.org/DTD/pap_" + version + ".dtd\">\n<pap>" + body + "</pap>\n";
}

const char* const kPushTo =
    "<push-message push-id=\"p1@init\"><address address-value=\"WAPPUSH=+46700001/TYPE=PLMN@ppg.example\"/>"
    "</push-message>";

/* A push of a Service Indication: the PAP document and the content as a
 * multipart/related body. */
std::string si_push(const std::string& pap)
{
    return "--b1\r\nContent-Type: application/xml\r\n\r\n" + pap +
           "\r\n--b1\r\nContent-Type: text/vnd.wap.si\r\n\r\n"
           "<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
           "\"http://www.wapforum.org/DTD/si.dtd\">\n<si><indication href=\"http://example.com/n\" "
           "si-id=\"n1\">News</indication></si>\r\n--b1--\r\n";
}

/* A push of an M-Notification.ind to the WAP push address of kPushTo. */
std::string notification_push(const std::string& pap)
{
    return "--b1\r\nContent-Type: application/xml\r\n\r\n" + pap +
           "\r\n--b1\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" +
           std::string("\x8C\x82\x98N1\0\x8D\x90\x8E\x01\x10\x83http://m/1\0", 23) + "\r\n--b1--\r\n";
}

/* PAP requests get the reply of their kind with the status found, in the
 * PAP 2.0 structure (but for CMG PAP's message-id); a push of a Service
 * Indication becomes a WAP push entry, and so does a push of an MMS
 * notification, as a WSP Push a handset's MMS user agent takes. */
TEST_F(MmsIn, PapRequestsGetTheirReplies)
{
    ASSERT_TRUE(start()) << server->output();
    struct Case {
        const char* label;
        const char* connector;
        std::string body;
        std::string type;
        int status;
        const char* reply;
        const char* code;
    };
    const std::string unmatched = pap_document(
        "2.0", "<resultnotification-message push-id=\"nobody\" message-state=\"delivered\" code=\"1000\">"
               "<address address-value=\"+46700001\"/></resultnotification-message>");
    const Case cases[] = {
        {"SI push", "pap", si_push(pap_document("2.0", kPushTo)), "multipart/related; boundary=b1; type=application/xml",
         202, "push-response", "1001"},
        {"version 2.1", "pap", pap_document("2.1", kPushTo), "application/xml", 202, "badmessage-response", "3002"},
        {"cancel", "pap", pap_document("2.0", "<cancel-message push-id=\"p1@init\"/>"), "application/xml", 202,
         "cancel-response push-id=\"p1@init\"", "3001"},
        {"status query", "pap", pap_document("2.0", "<statusquery-message push-id=\"p1@init\"/>"), "application/xml",
         202, "statusquery-response push-id=\"p1@init\"", "3001"},
        {"MMS notification", "pap", notification_push(pap_document("2.0", kPushTo)),
         "multipart/related; boundary=b1; type=application/xml", 202, "push-response", "1001"},
        {"SI push over CMG PAP", "cmgpap", si_push(pap_document("2.0", kPushTo)),
         "multipart/related; boundary=b1; type=application/xml", 200, "push-response", "1001"},
        {"not XML", "pap", "junk", "application/xml", 202, "badmessage-response", "2000"},
        {"no Content-Type", "pap", pap_document("2.0", kPushTo), "", 202, "badmessage-response", "2000"},
        {"result of no known push", "pap", unmatched, "application/xml", 202, "resultnotification-response", "2001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Exchange e = post(c.connector, c.body, c.type);
        EXPECT_EQ(e.status, c.status) << e.head;
        EXPECT_NE(e.body.find(c.reply), std::string::npos) << e.body;
        zektest::TempDir dir("zek-pap");
        dir.write("reply.xml", e.body);
        zektest::RunResult code =
            zektest::run_program({zektest::find_program("xmllint"), "--xpath", "string(//@code)", dir.file("reply.xml")});
        EXPECT_EQ(code.out.substr(0, code.out.find('\n')), c.code) << e.body;
        if (std::string(c.connector) == "pap") {
            zektest::RunResult valid = zektest::run_program(
                {zektest::find_program("xmllint"), "--noout", "--nonet", "--dtdvalid",
                 std::string(ZEK_SOURCE_DIR) + "/tests/fixtures/pap/pap-2.0.dtd", dir.file("reply.xml")});
            EXPECT_EQ(valid.status, 0) << valid.err << e.body;
        }
    }
    ASSERT_TRUE(server->wait_log("connector.pap", "RECEIVE OK", 2)) << server->log("connector.pap");
    std::vector<std::string> lines = received("pap");
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_EQ(option_of(line, "025"), "9") << line;
        EXPECT_EQ(option_of(line, "008"), "+46700001") << line;
    }
    stop();
}

/* A recipient the road refuses after another was queued: MM7 says
 * "Partial Success" (1100), never Ok, and names the queued message. */
TEST_F(MmsIn, Mm7PartialSuccessIsNotReportedAsSuccess)
{
    ASSERT_TRUE(start("", "", "MAXQUEUESIZE=1\n")) << server->output();
    auto [type, body] = mm7_request("two");
    Exchange e = post("mm7", body, type);
    EXPECT_EQ(e.status, 200) << e.head;
    EXPECT_EQ(xpath(e.body, "//*[local-name()='StatusCode']"), "1100") << e.body;
    EXPECT_NE(xpath(e.body, "//*[local-name()='MessageID']"), "") << e.body;
    ASSERT_TRUE(server->wait_log("connector.mm7", "RECEIVE OK")) << server->log("connector.mm7");
    EXPECT_EQ(received("mm7").size(), 1u);
    stop();
}

/* With XAUTH the request needs the connector's Basic credentials: none or
 * wrong ones get 401 with a Basic challenge (PAP: a badmessage-response
 * of 2001), and the password never reaches a log. */
TEST_F(MmsIn, BasicCredentialsAreChecked)
{
    ASSERT_TRUE(start("USERS=users\nXAUTH=basic\n")) << server->output();
    const struct {
        const char* label;
        std::vector<std::string> credentials;
        int status;
    } cases[] = {
        {"none", {}, 401},
        {"wrong password", {"-u", "demo:wrongpass"}, 401},
        {"right", {"-u", "demo:demopass"}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Exchange e = post("mm1", send_req({"+46700001"}), "application/vnd.wap.mms-message", c.credentials);
        EXPECT_EQ(e.status, c.status) << e.head;
        if (c.status == 401) {
            EXPECT_NE(e.head.find("WWW-Authenticate: Basic"), std::string::npos) << e.head;
        }
    }
    Exchange pap = post("pap", "x", "application/xml");
    EXPECT_EQ(pap.status, 401);
    EXPECT_EQ(xpath(pap.body, "//@code"), "2001") << pap.body;
    ASSERT_TRUE(server->wait_log("connector.mm1", "RECEIVE OK")) << server->log("connector.mm1");
    EXPECT_EQ(received("mm1").size(), 1u);
    for (const char* log : {"debug", "general", "connector.mm1", "pdu.mm1"}) {
        EXPECT_EQ(server->log(log).find("demopass"), std::string::npos) << log;
        EXPECT_EQ(server->log(log).find("wrongpass"), std::string::npos) << log;
    }
    stop();
}

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

/* The Service Indication a PAP push carries becomes a WAP push that
 * Wireshark reads back as the same document. */
TEST(PapContent, ServiceIndicationIsAPushWiresharkReads)
{
    wsp_init();
    const std::string si = "<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
                           "\"http://www.wapforum.org/DTD/si.dtd\">\n<si><indication href=\"http://www.x.org/a\" "
                           "si-id=\"m1\">see now</indication></si>\n";
    vbuf_t* body = vbuf_create(256, 256);
    vbuf_append2(body, si.data(), static_cast<int>(si.size()));
    mimepart_t* part = mimepart_create("text/vnd.wap.si", nullptr, nullptr, nullptr, nullptr, body, nullptr);
    QE* qe = qe_create();
    ASSERT_EQ(mms_parse_wap(nullptr, qe, part), 0);
    int len = 0;
    const char* pdu = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
    ASSERT_NE(pdu, nullptr);
    zektest::Dissected d = zektest::dissect(std::string(pdu, static_cast<size_t>(len)));
    EXPECT_EQ(d.head, "Wireless Session Protocol, Method: Push (0x06), Content-Type: application/vnd.wap.sic");
    /* The compiler writes ".org/" as its token between the texts. */
    EXPECT_EQ(d.tree, (std::vector<std::string>{"<si>", "<indication", "href='http://www.'", "'x'", "'.org/'", "'a'",
                                                "si-id=", "'m1'", ">", "'see now'", "</indication>", "</si>"}));
    qe_free(qe);
    mimemail_freepart(part);
    wsp_shutdown();
}

}  // namespace
