// Outgoing MMS connectors: one send of an entry over an instance whose
// connection is one end of a socket pair, the test playing the centre
// with canned replies (M-Send.conf, the EAIF message-id header, MM7
// responses and faults, PAP push responses, silence); the request as a
// VAS application reads it (Python's email package, xmllint); the text
// and mail conversions; the reply readers; and which report addresses
// the loop refuses. Last, the worker loop itself on a live instance
// against the small MMS centre of the interop tests: a report with its
// own address goes on a connection of its own, and a WAP push entry ends
// at once.
#include "internet/mms/mmsout.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/charset.h"
#include "base/io.h"
#include "base/mem.h"
#include "connector/connectorchild.h"
#include "connector/connectorinstall.h"
#include "connector/connectorsend.h"
#include "connector/sessiontest.h"
#include "daemon/zekd.h"
#include "internet/mms/mms.h"
#include "internet/mms/mmsqe.h"
#include "model/xlpkeys.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/peer.h"
#include "support/roadtexts.h"
#include "support/routelogstore.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

// Registration happens while this namespace-scope constant is initialized, before the tests run;
// nothing reads the pointer later.
const auto* const environment = zektest::add_environment(new zektest::SessionEnvironment);

// Script with which TextToMM7GoesAsOneTextPart takes a captured request apart and gets the SOAP
// part written to a file.
const std::string kParts = std::string(ZEK_SOURCE_DIR) + "/tests/internet/mms/mm7parts.py";

std::string fixture(const std::string& name) { return zektest::read_file(std::string(ZEK_FIXTURES) + "/mm7/" + name); }

// Replaces each occurrence of from. The search resumes behind the inserted text, so a to that
// contains from is not replaced again. from must not be empty: an empty string is found at every
// position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Builds a whole HTTP response. Each header in headers must end in CRLF itself, because
// Content-Length is put directly behind them. The length lets a reader finish on a connection that
// stays open: the body "x" gives "Content-Length: 1".
std::string reply(const std::string& status, const std::string& headers, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

/* An M-Send.conf with the response status byte, Message-ID and text. */
std::string send_conf(int status, const std::string& id, const std::string& text = "")
{
    // The zero bytes are appended one by one, since a std::string made from a literal stops at the
    // first NUL and would lose what follows it.
    std::string pdu = "\x8C\x81\x98T1";
    pdu += '\0';
    pdu += "\x8D\x90\x92";
    // The byte comes back from mms_dosend as its negated unsigned value, not as a signed char:
    // 0x80 is 128 and is expected as -128, 0x82 is 130 and is expected as -130.
    pdu += static_cast<char>(status);
    if (!id.empty()) {
        pdu += "\x8B" + id;
        pdu += '\0';
    }
    if (!text.empty()) {
        pdu += "\x93" + text;
        pdu += '\0';
    }
    return pdu;
}

const std::string kMm1Type = "Content-Type: application/vnd.wap.mms-message\r\n";

/* A PAP push response of the status, with push id and message id. */
std::string push_response(int code, const std::string& pushid, const std::string& messageid)
{
    // The arguments go into the attributes unescaped, so they must hold no quote, ampersand or
    // angle bracket. With both ids present the reader is expected to take the push id, which is
    // why the tests give the two different values.
    return "<?xml version=\"1.0\"?>\n<pap><push-response push-id=\"" + pushid +
           "\"><response-result code=\"" + std::to_string(code) + "\" desc=\"d\" message-id=\"" + messageid +
           "\"/></push-response></pap>";
}

const std::string kXmlType = "Content-Type: application/xml\r\n";

// Everything runs in one thread. The instance writes to one end of the socket pair and the test
// holds the other, so a test must put the reply into the socket with answer() before it calls
// send(), and reads the request afterwards.
class MmsOut : public ::testing::Test {
protected:
    zektest::Connector c{"mmsout"};
    zektest::Instance cc{c, 0};
    connectorthread_t* ct = nullptr;
    QE* qe = nullptr;
    int peer = -1;
    // Copied when the fixture is constructed, thus before a test body changes the global tunables;
    // TearDown puts the copy back.
    mmsout_tunables_t saved = mmsout_tunables;

    void SetUp() override
    {
        // Entry code reaches an MMS through an untyped pointer, so it needs this hook to release
        // one with the right destructor.
        qe_hooks_t hooks = {};
        hooks.mms_destroy = [](void* mms) { mms_destroy(static_cast<mms_t*>(mms)); };
        qe_hooks_install(&hooks);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // From here the instance's FD works on sv[0] as its connection to the centre; sv[1] stays
        // with the test, which closes it in TearDown.
        fd_fb_create(cc->FD, sv[0]);
        peer = sv[1];
        c->type = CONNECTOR_TYPE_OUTGOING;
        // Heap copies, because the connector's strings are released with zek_free when they are
        // replaced, as configure() below does.
        c->urlhost = xstrdup("mmsc.example:8080");
        c->url = xstrdup("/mms");
        ct = connectorthread_create(cc);
        qe = qe_create();
        // The id is also visible on the wire: MM1RequestIsAnMSendReq expects it as the transaction
        // id.
        qe_set_id_text(qe, 4711, nullptr);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4612345");
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
    }
    void TearDown() override
    {
        mmsout_tunables = saved;
        qe_free(qe);
        connectorthread_free(ct);
        // Still -1 when socketpair failed, as TearDown runs after a failed SetUp too.
        if (peer >= 0)
            close(peer);
    }
    // Makes the entry a plain text again. A send rewrites the entry in place to type 7 with an
    // encoded message, so a test that sends in a loop calls this before each round.
    void text_message(const char* text)
    {
        qe_option_replaceint(qe, XLP_KEY_MSGTYPE, 1);
        qe_option_replace(qe, XLP_KEY_MESSAGE, text);
    }
    // The bytes wait in the socket until the send reads them. A failed assertion here leaves this
    // helper, not the calling test.
    void answer(const std::string& text) { ASSERT_EQ(::write(peer, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    /* What the instance wrote to the centre so far. */
    std::string request()
    {
        // Reads without blocking until nothing is queued, so an empty result means that nothing
        // was sent. The bytes are consumed: a second call returns just what was written since the
        // first.
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }
    // Without a url the request goes to the connector's own address; with one it is addressed to
    // that url, still over the same socket pair.
    int send(int* close, int* status, url_t* url = nullptr) { return mms_dosend(ct, qe, url, close, status); }
    // An absent id reads as an empty string, so the tables can compare it directly.
    std::string smscid() const
    {
        const char* id = qe_option_get(qe, XLP_KEY_SMSCID);
        return id != nullptr ? id : "";
    }
};

TEST_F(MmsOut, RepliesGiveTheOutcome)
{
    const std::string fault = fixture("fault.xml");
    // rc is 0 for a delivered entry and -1 for a failed one. status is the most specific number
    // the reply gave: the protocol's own status if the body or header yields one, otherwise the
    // HTTP status, as with 500, 404 and the 204 without a message-id header. close tells whether
    // the connection must be given up: 1 for MM7 and CMGPAP, which post as HTTP/1.0, and when the
    // centre asks for it.
    struct Row {
        const char* label;
        protocol_t protocol;
        std::string reply;
        int rc;
        int status;
        const char* smscid;
        int close;
    } rows[] = {
        {"MM1 Ok", PROTOCOL_MM1, reply("200 OK", kMm1Type, send_conf(0x80, "MID-77")), 0, -128, "MID-77", 0},
        {"MM1 refused with text", PROTOCOL_MM1, reply("200 OK", kMm1Type, send_conf(0x82, "", "no")), -1, -130, "", 0},
        {"MM1 corrupt PDU", PROTOCOL_MM1, reply("200 OK", kMm1Type, "\x8C"), -1, -131, "", 0},
        {"MM1 server error", PROTOCOL_MM1, reply("500 Internal Server Error", kMm1Type, "x"), -1, 500, "", 0},
        {"EAIF id header", PROTOCOL_EAIF, reply("204 No Content", "X-Nokia-Mmsc-message-id: N-9\r\n", ""), 0, -128,
         "N-9", 0},
        {"EAIF without header", PROTOCOL_EAIF, reply("204 No Content", "", ""), 0, 204, "", 0},
        {"MM7 success", PROTOCOL_MM7, reply("200 OK", "Content-Type: text/xml\r\n", fixture("submitrsp.xml")), 0, 1000,
         "msg-0001", 1},
        {"MM7 refused, naming no message", PROTOCOL_MM7,
         reply("200 OK", "Content-Type: text/xml\r\n",
               replaced(replaced(fixture("submitrsp.xml"), "<StatusCode>1000", "<StatusCode>2002"), "msg-0001", "0")),
         -1, 2002, "", 1},
        {"MM7 fault", PROTOCOL_MM7,
         reply("500 Internal Server Error", "Content-Type: text/xml\r\n",
               replaced(replaced(fault, "FAULTCODE", "env:Server"), "FAULTSTRING", "4006 Service Unavailable")),
         -1, 4006, "", 1},
        {"MM7 not XML", PROTOCOL_MM7, reply("200 OK", "", "not xml"), -1, 2007, "", 1},
        {"MM7 404 not read", PROTOCOL_MM7, reply("404 Not Found", "", "gone"), -1, 404, "", 1},
        {"PAP accepted", PROTOCOL_PAP, reply("202 Accepted", kXmlType, push_response(1001, "P-1", "m1")), 0, 1001,
         "P-1", 0},
        {"PAP refused", PROTOCOL_PAP, reply("200 OK", kXmlType, push_response(2002, "P-2", "m2")), -1, 2002, "", 0},
        {"PAP not XML", PROTOCOL_PAP, reply("200 OK", kXmlType, "<pap"), -1, 2000, "", 0},
        {"CMGPAP closes", PROTOCOL_CMGPAP, reply("200 OK", kXmlType, push_response(1000, "P-3", "m3")), 0, 1000,
         "P-3", 1},
        {"asks to close", PROTOCOL_MM1, reply("200 OK", kMm1Type + "Connection: close\r\n", send_conf(0x80, "M2")), 0,
         -128, "M2", 1},
    };
    // The rows share one socket pair even after a row with close 1, because mms_dosend reports the
    // wish to close and leaves the closing to its caller.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        c->protocol = r.protocol;
        text_message("hello");
        // Without this the id of an earlier row would still be on the entry: "MID-77" of the first
        // row would show up in the second, which expects none.
        qe_option_delete(qe, XLP_KEY_SMSCID);
        answer(r.reply);
        int close = 0, status = 0;
        EXPECT_EQ(send(&close, &status), r.rc);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(smscid(), r.smscid);
        EXPECT_EQ(close, r.close);
        std::string req = request();
        // rfind with position 0 tests for a prefix. The minor version is left open, as it differs
        // between the protocols.
        EXPECT_EQ(req.rfind("POST /mms HTTP/1.", 0), 0u) << req;
        EXPECT_NE(req.find("Host: mmsc.example:8080\r\n"), std::string::npos) << req;
    }
}

TEST_F(MmsOut, MM1BecomesEAIFWhenTheCentreAnswersWithItsHeader)
{
    // The connector is set to MM1 and the centre answers with the EAIF header and no PDU. The send
    // counts as delivered with the same -128 as an MM1 Ok.
    c->protocol = PROTOCOL_MM1;
    text_message("hello");
    answer(reply("200 OK", "X-Nokia-Mmsc-message-id: N-1\r\n", ""));
    int close = 0, status = 0;
    EXPECT_EQ(send(&close, &status), 0);
    EXPECT_EQ(status, -128);
    EXPECT_EQ(smscid(), "N-1");
    // The switch is kept in a flag of its own and the configured protocol stays as it was, so code
    // that tests protocol alone still sees MM1.
    EXPECT_EQ(c->protocol, PROTOCOL_MM1);
    EXPECT_EQ(c->mm1_speaks_eaif, 1);
    std::string req = request();
    // The first request left before the answer was known, so it went in the MM1 form.
    EXPECT_NE(req.find("Content-Type: application/vnd.wap.mms-message\r\n"), std::string::npos) << req;
}

TEST_F(MmsOut, EntryHeadersAndConnectorCredentialsGoWithTheRequest)
{
    c->protocol = PROTOCOL_EAIF;
    c->xauth = xstrdup("basic");
    c->authusername = xstrdup("vasp");
    c->authpassword = xstrdup("pw");
    text_message("hello");
    qe_option_replace(qe, XLP_KEY_HTTP_HEADERS, "X-Extra: yes");
    answer(reply("204 No Content", "", ""));
    int close = 0, status = 0;
    EXPECT_EQ(send(&close, &status), 0);
    std::string req = request();
    EXPECT_NE(req.find("\r\nX-Extra: yes\r\n"), std::string::npos) << req;
    // The expected value is the Base64 form of user name and password joined by a colon. The line
    // breaks on both sides show that it is a complete header line.
    EXPECT_NE(req.find("\r\nAuthorization: Basic dmFzcDpwdw==\r\n"), std::string::npos) << req;

    /* A report's own address gets only the credentials written in it. */
    url_t* url = url_create("http://reports.example/dlr");
    // The connector still has its user name and password here; just the url differs from the first
    // send. Those credentials belong to the centre and must not reach another host.
    answer(reply("204 No Content", "", ""));
    EXPECT_EQ(send(&close, &status, url), 0);
    req = request();
    EXPECT_EQ(req.find("Authorization:"), std::string::npos) << req;
    url_free(url);
}

TEST_F(MmsOut, MM1RequestIsAnMSendReq)
{
    c->protocol = PROTOCOL_MM1;
    text_message("hello");
    answer(reply("200 OK", kMm1Type, send_conf(0x80, "MID")));
    int close = 0, status = 0;
    ASSERT_EQ(send(&close, &status), 0);
    std::string req = request();
    // The PDU begins behind the blank line, four bytes after the position found.
    size_t at = req.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    std::string pdu = req.substr(at + 4);
    // mms_decode needs an entry to work on. A fresh one keeps what it sets apart from the entry
    // that was sent.
    QE* decoded = qe_create();
    int st = 0;
    mms_t* mms = mms_decode(decoded, reinterpret_cast<const unsigned char*>(pdu.data()), static_cast<int>(pdu.size()),
                            &st, nullptr);
    ASSERT_NE(mms, nullptr) << st;
    EXPECT_EQ(mms->messagetype, MMS_M_SEND_REQ);
    ASSERT_NE(mms->transactionid, nullptr);
    EXPECT_STREQ(mms->transactionid, "4711");
    // A decoded MMS is released by the test itself, before the entry it was decoded with.
    mms_destroy(mms);
    qe_free(decoded);
}

TEST_F(MmsOut, TextToMM7GoesAsOneTextPart)
{
    c->protocol = PROTOCOL_MM7;
    text_message("Hello MMS");
    answer(reply("200 OK", "Content-Type: text/xml\r\n", fixture("submitrsp.xml")));
    int close = 0, status = 0;
    ASSERT_EQ(send(&close, &status), 0);
    // The conversion to an MMS is done on the entry itself, so it is no longer a text after the
    // send.
    EXPECT_EQ(qe_option_getint(qe, XLP_KEY_MSGTYPE, 0), 7);
    std::string req = request();
    // MM7 posts as HTTP/1.0, which agrees with the close of 1 in the table of
    // RepliesGiveTheOutcome.
    EXPECT_EQ(req.rfind("POST /mms HTTP/1.0\r\n", 0), 0u) << req;
    zektest::TempDir dir("zek-mm7");
    dir.write("req", req);
    // A separate MIME reader judges the request, so an error shared by the project's own writer
    // and reader cannot hide. The script also leaves the SOAP part in soap.xml for the check
    // below.
    zektest::RunResult r = zektest::run_program({zektest::find_program("python3"), kParts, dir.file("req"), dir.file("soap.xml")});
    const std::string parts = r.out + r.err;
    ASSERT_EQ(r.status, 0) << parts;
    EXPECT_NE(parts.find("top multipart/related"), std::string::npos) << parts;
    EXPECT_NE(parts.find("part text/plain <text.txt> "), std::string::npos) << parts;
    EXPECT_NE(parts.find(" Hello MMS"), std::string::npos) << parts;
    // local-name() matches the elements whatever namespace or prefix they carry, so the check does
    // not depend on the MM7 schema in use.
    zektest::RunResult lint = zektest::run_program(
        {zektest::find_program("xmllint"), "--xpath", "string(//*[local-name()='Recipients']//*[local-name()='Number'])", dir.file("soap.xml")});
    EXPECT_EQ(lint.status, 0) << lint.err;
    EXPECT_NE(lint.out.find("4670000001"), std::string::npos) << lint.out;
}

TEST_F(MmsOut, PapPushNamesTheMmsRecipient)
{
    for (protocol_t p : {PROTOCOL_PAP, PROTOCOL_CMGPAP}) {
        SCOPED_TRACE(p == PROTOCOL_PAP ? "PAP" : "CMGPAP");
        c->protocol = p;
        text_message("pushed");
        // SetUp gave the entry a different DESTADDR, 4670000001, so finding this number in the
        // request shows that the MMS address was taken.
        qe_option_replace(qe, XLP_KEY_MMSDESTADDR, "4670009999");
        answer(reply("200 OK", kXmlType, push_response(1001, "P-7", "m7")));
        int close = 0, status = 0;
        EXPECT_EQ(send(&close, &status), 0);
        EXPECT_EQ(smscid(), "P-7");
        std::string req = request();
        // PAP keeps its connection with HTTP/1.1 while CMGPAP posts as HTTP/1.0, in line with
        // their close values of 0 and 1.
        EXPECT_EQ(req.rfind(p == PROTOCOL_PAP ? "POST /mms HTTP/1.1\r\n" : "POST /mms HTTP/1.0\r\n", 0), 0u) << req;
        EXPECT_NE(req.find("4670009999"), std::string::npos) << req;
        EXPECT_NE(req.find("<push-message"), std::string::npos) << req;
    }
}

TEST_F(MmsOut, PduLogLineNamesAddressesAndOptions)
{
    // The sink must exist before the lines are written, as it is asked for them afterwards.
    zektest::LogSink sink(LOG_INFO);
    c->flags |= CONNECTOR_FLAGBIT_PDULOG;
    qe_option_replace(qe, XLP_KEY_SUBJECT, "hi");
    // The addresses printed are those passed as arguments, not those on the entry: SetUp gave the
    // entry a source, yet with an empty source argument the line must go straight from "Write" to
    // DESTADDR. An empty or null address leaves its key out.
    const struct {
        const char* source;
        const char* dest;
        const char* expected;
    } rows[] = {
        {"4612345", "4670000001", " Write SOURCEADDR:4612345 DESTADDR:4670000001 "},
        {"", "4670000001", " Write DESTADDR:4670000001 "},
        {"4612345", nullptr, " Write SOURCEADDR:4612345 "},
    };
    for (const auto& r : rows)
        mms_pdudump_out(cc, qe, r.source, r.dest);
    std::string log = sink.text("pdu.mmsout");
    for (const auto& r : rows)
        EXPECT_NE(log.find(r.expected), std::string::npos) << r.expected << "\n" << log;
    EXPECT_NE(log.find("SUBJECT:hi"), std::string::npos) << log;
}

TEST_F(MmsOut, MailThatIsNoMimeMessageFailsWithZeroAndIsNotSent)
{
    c->protocol = PROTOCOL_MM7;
    // Four ways to fail: nothing at all, no header, a header without a content type, and a charset
    // that cannot be converted.
    for (const char* text : {"", "just words, no header", "Subject: only a header\r\n\r\n",
                             "Content-Type: text/plain; charset=no-such-charset\r\n\r\nbody"}) {
        SCOPED_TRACE(text);
        qe_option_replaceint(qe, XLP_KEY_MSGTYPE, 6);
        qe_option_replace(qe, XLP_KEY_MESSAGE, text);
        // The start value -5 is none that a send is expected to give, so the 0 checked below must
        // have been written by mms_dosend. No answer is prepared, because the entry has to fail
        // before anything is sent.
        int close = 0, status = -5;
        EXPECT_EQ(send(&close, &status), -1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(request(), "");
    }
}

TEST_F(MmsOut, MailBecomesTheMmsBody)
{
    // A multipart mail and a single-part mail must end in the same MMS of one part. The line break
    // before the closing boundary belongs to the boundary, so it is not expected in the text.
    for (const char* mail : {"From: a@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\n"
                             "Content-Type: text/plain\r\n\r\nbody text\r\n--XX--\r\n",
                             "From: a@example.org\r\nContent-Type: text/plain\r\n\r\nbody text"}) {
        SCOPED_TRACE(mail);
        // Each mail gets an entry of its own, since the conversion rewrites the entry.
        QE* entry = qe_create();
        qe_option_replaceint(entry, XLP_KEY_MSGTYPE, 6);
        qe_option_replace(entry, XLP_KEY_MESSAGE, mail);
        EXPECT_EQ(mms_convertfrom_email(cc, entry), 1);
        // Reads the converted entry back as an MMS. The test does not destroy it; entry code has
        // the mms_destroy hook from SetUp for that.
        mms_t* mms = mms_createfromqe(entry);
        ASSERT_NE(mms->body, nullptr);
        ASSERT_NE(mms->body->parts, nullptr);
        ASSERT_EQ(pbuf_size(mms->body->parts), 1);
        auto* part = static_cast<mimepart_t*>(pbuf_getat(mms->body->parts, 0));
        ASSERT_NE(part->body, nullptr);
        EXPECT_EQ(std::string(vbuf_tostring(part->body), static_cast<size_t>(vbuf_length(part->body))), "body text");
        qe_free(entry);
    }
}

TEST_F(MmsOut, TextBecomesAnMmsOfOnePart)
{
    text_message("abc");
    mms_convertfrom_normal(qe);
    EXPECT_EQ(qe_option_getint(qe, XLP_KEY_MSGTYPE, 0), 7);
    int len = 0;
    // The converted message is binary, so its length is asked for along with the pointer.
    const char* body = qe_option_get2(qe, XLP_KEY_MESSAGE, &len);
    ASSERT_GT(len, 0);
    // The encoded multipart body starts with its number of parts, here one.
    EXPECT_EQ(body[0], 1);
    mms_t* mms = mms_createfromqe(qe);
    ASSERT_NE(mms->body->parts, nullptr);
    ASSERT_EQ(pbuf_size(mms->body->parts), 1);
    auto* part = static_cast<mimepart_t*>(pbuf_getat(mms->body->parts, 0));
    ASSERT_NE(part->content_type, nullptr);
    // The type is held without parameters; the charset is checked on the encoded bytes in the next
    // test.
    EXPECT_STREQ(part->content_type, "text/plain");
    EXPECT_EQ(std::string(vbuf_tostring(part->body), static_cast<size_t>(vbuf_length(part->body))), "abc");
}

// A text of any script in any charcode becomes one text part in UTF-8
// that says so (US-ASCII when it is all ASCII): the part's content type
// is text/plain with its charset, and its data the text.
TEST_F(MmsOut, TextPartSaysItsCharset)
{
    const struct {
        const char* label;
        int charcode;
        // Tells whether the charcode can express the text. Texts it cannot express are skipped, as
        // they would lose characters on the way in and could not come back equal to the UTF-8
        // original.
        bool (*carries)(const zektest::RoadText&);
    } codes[] = {
        {"UTF-8", CHARCODE_UTF8, [](const zektest::RoadText&) { return true; }},
        {"UCS-2", CHARCODE_UCS2, [](const zektest::RoadText&) { return true; }},
        {"Latin-1", CHARCODE_LATIN1, [](const zektest::RoadText& t) { return t.latin1; }},
        {"GSM 7-bit", CHARCODE_GSM7, [](const zektest::RoadText& t) { return t.gsm; }},
    };
    for (const auto& code : codes)
        for (const zektest::RoadText& t : zektest::road_texts()) {
            if (!code.carries(t))
                continue;
            SCOPED_TRACE(std::string(code.label) + " " + t.label);
            vbuf_t text;
            vbuf_init0(&text);
            // The texts are stored in UTF-8 and first turned into the charcode under test, so the
            // entry looks like one that arrived in that charcode.
            xstrcharset2(t.utf8.data(), static_cast<int>(t.utf8.size()), CHARCODE_UTF8, code.charcode, &text);
            // One entry serves all rounds. The previous round left it as an MMS, so type and
            // header are reset along with message and charcode.
            qe_option_replaceint(qe, XLP_KEY_MSGTYPE, 1);
            qe_option_delete(qe, XLP_KEY_HEADER);
            // Passed with its length, because UCS-2 text has zero bytes in it.
            qe_option_replace2(qe, XLP_KEY_MESSAGE, vbuf_notnull(&text), vbuf_length(&text));
            qe_option_replaceint(qe, XLP_KEY_CHARCODE, code.charcode);
            // The buffer goes before the conversion reads the entry, so the entry has to hold a
            // copy of its own.
            vbuf_freeptr(&text);
            mms_convertfrom_normal(qe);
            int len = 0;
            const char* body = qe_option_get2(qe, XLP_KEY_MESSAGE, &len);
            std::string entry(body, static_cast<size_t>(len));
            // A text is ASCII when no byte has its high bit set. It decides the last byte of the
            // pattern below: charset numbers are written as short integers with 0x80 added, so 3
            // becomes 0x83 and 106, which is 0x6A, becomes 0xEA. The leading 0x03 is the length of
            // the three bytes behind it.
            bool ascii = std::all_of(t.utf8.begin(), t.utf8.end(), [](char c) { return (c & 0x80) == 0; });
            /* text/plain (0x83) with the charset parameter (0x81): UTF-8
             * (106) or US-ASCII (3). */
            EXPECT_NE(entry.find(ascii ? "\x03\x83\x81\x83" : "\x03\x83\x81\xEA"), std::string::npos)
                << zektest::hex_of(entry.substr(0, 16));
            // The part's data is the end of the message, so as many bytes as the text has are cut
            // from the tail. The minimum keeps the start position from wrapping when the entry is
            // shorter than the text; the comparison then fails instead of substr throwing.
            EXPECT_EQ(entry.substr(entry.size() - std::min(entry.size(), t.utf8.size())), t.utf8);
        }
}

TEST_F(MmsOut, AnUnansweredSendFails)
{
    c->protocol = PROTOCOL_MM1;
    // Three tenths of a second, to keep the test short.
    mmsout_tunables.reply_wait_tenths = 3;
    text_message("nobody answers");
    int close = 0, status = 0;
    EXPECT_EQ(send(&close, &status), -1);
    EXPECT_LT(status, 0);
    // The connection cannot be kept after a timeout: a late reply would be taken for the answer to
    // the next request.
    EXPECT_EQ(close, 1);
    EXPECT_NE(request().find("POST /mms"), std::string::npos);
}

TEST_F(MmsOut, ARequestToItsOwnAddressCloses)
{
    c->protocol = PROTOCOL_MM1;
    text_message("to its own address");
    url_t* url = url_create("http://reports.example:9000/dlr");
    answer(reply("200 OK", kMm1Type, send_conf(0x80, "MID")));
    int close = 0, status = 0;
    EXPECT_EQ(send(&close, &status, url), 0);
    // The same MM1 reply without a url leaves close at 0. With a url the connection leads to
    // another host than the centre, so the next entry must not reuse it.
    EXPECT_EQ(close, 1);
    std::string req = request();
    EXPECT_EQ(req.rfind("POST /dlr HTTP/1.1\r\nHost: reports.example\r\n", 0), 0u) << req;
    url_free(url);
}

TEST(MmsOutReports, OwnAddressMustBeHttpToAnotherMachine)
{
    // found is 0 when the entry has no address or an empty one, 1 when the address may be used and
    // -1 when it is refused. The scheme is compared as written, so "HTTPS" is refused.
    // admit_loopback lifts the check on the machine but not the one on the scheme: the file
    // address stays refused with it.
    struct Row {
        const char* address;
        int admit_loopback;
        int found;
        const char* host;
    } rows[] = {
        {nullptr, 0, 0, nullptr},
        {"", 0, 0, nullptr},
        {"http://reports.example:8080/dlr", 0, 1, "reports.example"},
        {"https://reports.example/dlr", 0, 1, "reports.example"},
        {"HTTPS://reports.example/dlr", 0, -1, nullptr},
        {"http://127.0.0.1:9/dlr", 0, -1, nullptr},
        {"http://localhost/dlr", 0, -1, nullptr},
        {"http://[::1]:80/dlr", 0, -1, nullptr},
        {"http://169.254.169.254/latest", 0, -1, nullptr},
        {"http://0.0.0.0/dlr", 0, -1, nullptr},
        {"file:///etc/passwd", 0, -1, nullptr},
        {"ftp://reports.example/dlr", 0, -1, nullptr},
        {"reports.example/dlr", 0, -1, nullptr},
        {"file:///etc/passwd", 1, -1, nullptr},
        {"http://127.0.0.1:9/dlr", 1, 1, "127.0.0.1"},
    };
    // These are plain tests without the fixture, so the global tunables are saved and restored by
    // hand.
    mmsout_tunables_t saved = mmsout_tunables;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.address != nullptr ? r.address : "(none)") + " admit " +
                     std::to_string(r.admit_loopback));
        mmsout_tunables.admit_loopback = r.admit_loopback;
        QE* qe = qe_create();
        // The null row leaves the key off the entry, which is a different case from an empty
        // value.
        if (r.address != nullptr)
            qe_option_replace(qe, XLP_KEY_DLRADDRESS, r.address);
        // Starts as null so that the rows without a usable address can show that no url was handed
        // out.
        url_t* url = nullptr;
        EXPECT_EQ(mms_report_url(qe, &url), r.found);
        if (r.host != nullptr) {
            ASSERT_NE(url, nullptr);
            EXPECT_STREQ(vbuf_tostring(&url->host), r.host);
        } else {
            EXPECT_EQ(url, nullptr);
        }
        url_free(url);
        qe_free(qe);
    }
    mmsout_tunables = saved;
}

TEST(MmsOutSetup, OutgoingGetsTheLoopAndIncomingNeedsItsServer)
{
    // Another test may have left drivers in the hooks; with one present the incoming connector
    // would be accepted at once.
    zektest::clear_framework_hooks();
    for (protocol_t p : {PROTOCOL_MM1, PROTOCOL_EAIF, PROTOCOL_MM7, PROTOCOL_PAP, PROTOCOL_CMGPAP}) {
        SCOPED_TRACE(p);
        zektest::Connector out{"out"};
        out->type = CONNECTOR_TYPE_OUTGOING;
        out->protocol = p;
        // The hooks are empty here, so the outgoing driver must come from the MMS code itself.
        EXPECT_EQ(mms_func_setup(out), 0);
        ASSERT_NE(out->protodriver, nullptr);
        EXPECT_EQ(out->protodriver->func_serve, mms_serve);
        zektest::Connector in{"in"};
        in->type = CONNECTOR_TYPE_INCOMING;
        in->protocol = p;
        EXPECT_EQ(mms_func_setup(in), -1);
        connector_hooks_t hooks = {};
        // Static, so the address put into the hook table stays valid after this block ends.
        static const connector_driver_t served = {nullptr, nullptr, [](connectorthread_t*) {}, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, 0, nullptr};
        hooks.driver[p] = &served;
        connector_install_hooks(&hooks);
        EXPECT_EQ(mms_func_setup(in), 0);
        // Leaves no driver behind for the next protocol or for later tests.
        zektest::clear_framework_hooks();
    }
}

TEST(MmsOutReplies, SuccessStatuses)
{
    // The list mixes three number ranges that mms_dosend reports through one variable: HTTP
    // statuses, the 1000s of MM7 and PAP, and negated MM1 status bytes. The sign matters: -128 is
    // a success and 128 is not.
    for (int s : {200, 202, 204, 1000, 1001, -128})
        EXPECT_EQ(mms_status_is_success(s), 1) << s;
    for (int s : {0, 201, 400, 500, 1100, 2000, -129, -130, 128, -1})
        EXPECT_EQ(mms_status_is_success(s), 0) << s;
}

TEST(MmsOutReplies, SoapAndPapReplies)
{
    using decoder_t = void (*)(const char*, int, int*, char**);
    const std::string unknown = "<?xml version=\"1.0\"?><other/>";
    struct Row {
        const char* label;
        decoder_t decode;
        std::string body;
        int status;
        const char* id;
    } rows[] = {
        {"MM7 submit response", mms_decodesoapreply, fixture("submitrsp.xml"), 1000, "msg-0001"},
        {"MM7 not XML", mms_decodesoapreply, "<oops", 2007, nullptr},
        {"MM7 empty", mms_decodesoapreply, "", 2007, nullptr},
        {"MM7 unknown root", mms_decodesoapreply, unknown, 0, nullptr},
        {"PAP push id", mms_decodepapreply, push_response(1001, "P-9", "m9"), 1001, "P-9"},
        {"PAP message id without push id", mms_decodepapreply,
         "<?xml version=\"1.0\"?>\n<pap><push-response><response-result code=\"1000\" message-id=\"m8\"/>"
         "</push-response></pap>",
         1000, "m8"},
        {"PAP unknown root", mms_decodepapreply, unknown, 0, nullptr},
        {"PAP empty", mms_decodepapreply, "", 2000, nullptr},
        {"PAP cut", mms_decodepapreply, "<pap", 2000, nullptr},
        {"PAP garbage", mms_decodepapreply, "garbage", 2000, nullptr},
    };
    // status starts at -1, so the 0 expected for a well-formed document with a foreign root must
    // be written by the decoder. Text that is no XML gives 2007 from the SOAP reader and 2000 from
    // the PAP reader. An absent id compares as "-".
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        int status = -1;
        char* id = nullptr;
        r.decode(r.body.data(), static_cast<int>(r.body.size()), &status, &id);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(id != nullptr ? std::string(id) : "-", r.id != nullptr ? r.id : "-");
        // The decoders hand out an id that the caller has to release.
        zek_free(id);
    }
}

// Here the worker loop does the sending while the test looks on, so a test queues entries, polls
// the route log until they have ended and then reads what the centre printed.
class MmsServe : public ::testing::Test {
protected:
    zektest::TempDir portdir{"zek-mmsserve"};
    std::unique_ptr<zektest::Peer> centre;
    std::string port;
    int saved_persistfiles = 0;
    mmsout_tunables_t saved = mmsout_tunables;

    void SetUp() override
    {
        qe_hooks_t hooks = {};
        hooks.mms_destroy = [](void* mms) { mms_destroy(static_cast<mms_t*>(mms)); };
        qe_hooks_install(&hooks);
        // Clearing comes before connector_install, which sets up the connector hooks anew; the
        // other way round would remove them again.
        zektest::clear_framework_hooks();
        zektest::clear_road_queue_hooks();
        connector_install();
        saved_persistfiles = zekd.persistfiles;
        zekd.persistfiles = 0;
        centre = std::make_unique<zektest::Peer>(std::vector<std::string>{
            "python3", std::string(ZEK_SOURCE_DIR) + "/tests/interop/mmsc_peer.py", portdir.file("port")});
        // The centre is a process of its own and writes its port to the file once it has one.
        // Without the wait the port would be read as empty and no connector could reach it.
        ASSERT_TRUE(zektest::poll_until([&] { return !zektest::read_file(portdir.file("port")).empty(); }));
        port = zektest::read_file(portdir.file("port"));
    }
    void TearDown() override
    {
        mmsout_tunables = saved;
        zekd.persistfiles = saved_persistfiles;
        zektest::clear_framework_hooks();
        zektest::clear_road_queue_hooks();
        zektest::clear_road_receive_hooks();
    }
    /* An outgoing MMS connector of the protocol posting to the centre's path. */
    void configure(zektest::LineConnector& c, protocol_t protocol, const std::string& path)
    {
        // Set before mms_func_setup, which picks the driver by type and protocol.
        c->protocol = protocol;
        c->retrytime = 1;
        ASSERT_EQ(mms_func_setup(c), 0);
        c.address("http://127.0.0.1:" + port + path);
        zek_free(c->urlhost);
        zek_free(c->url);
        c->urlhost = xstrdup(("127.0.0.1:" + port).c_str());
        c->url = xstrdup(path.c_str());
    }
    /* The final status the road logged for entry id; -1: not ended. */
    int ended(long long id) const
    {
        // An entry logged as queued is still under way, so it counts as not ended.
        int status = route_log.status(std::to_string(id));
        return status == XLP_STATUS_QUEUED ? -1 : status;
    }
    /* How many of the entries ids ended. */
    size_t ended_count(std::initializer_list<long long> ids) const
    {
        size_t n = 0;
        for (long long id : ids)
            n += ended(id) != -1 ? 1 : 0;
        return n;
    }
    zektest::RouteLogStore route_log;
    // In these tests msgtype 1 is a text, 5 a report and 9 a WAP push. The entry is not freed
    // here: once connector_addqe has accepted it, it belongs to the connector.
    void queue(connector_t* c, long long id, int msgtype, const char* dlraddress = nullptr)
    {
        QE* qe = zektest::make_entry(id);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4612345");
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
        qe_option_replaceint(qe, XLP_KEY_MSGTYPE, msgtype);
        qe_option_replace(qe, QE_KEY_MESSAGE, "served");
        if (dlraddress != nullptr)
            qe_option_replace(qe, XLP_KEY_DLRADDRESS, dlraddress);
        ASSERT_EQ(connector_addqe(c, qe), 0);
    }
    // Turns each request line the centre printed into a map of its fields, in the order of
    // arrival; the tests use conn, which tells connections apart, and path.
    std::vector<std::map<std::string, std::string>> requests() const
    {
        std::vector<std::map<std::string, std::string>> found;
        for (const std::string& line : zektest::lines_with(centre->out(), "req "))
            found.push_back(zektest::fields_of(line));
        return found;
    }
};

/* Two texts on one kept connection, then a report to its own address on
 * a connection of its own, then a text on a new connection again. */
TEST_F(MmsServe, AReportWithItsOwnAddressGoesOnAConnectionOfItsOwn)
{
    // The report address below is on this machine and would be refused otherwise.
    mmsout_tunables.admit_loopback = 1;
    // A single instance, so the entries are sent one after another and the order of the requests
    // is certain.
    zektest::LineConnector c("mmsout", CONNECTOR_TYPE_OUTGOING, 1);
    configure(c, PROTOCOL_MM1, "/mm1ok");
    queue(c, 201, 1);
    queue(c, 202, 1);
    ASSERT_EQ(c.start_outgoing(), 0);
    // Both texts must have ended before the report is queued; this makes the report the third
    // request.
    ASSERT_TRUE(zektest::poll_until([&] { return ended_count({201, 202}) == 2; }, std::chrono::seconds(20)))
        << centre->out();
    queue(c, 203, 5, ("http://127.0.0.1:" + port + "/eaif").c_str());
    ASSERT_TRUE(zektest::poll_until([&] { return ended(203) != -1; }, std::chrono::seconds(20))) << centre->out();
    queue(c, 204, 1);
    ASSERT_TRUE(zektest::poll_until([&] { return ended(204) != -1; }, std::chrono::seconds(20))) << centre->out();
    c.stop();
    auto r = requests();
    // Stops the test here if the count is wrong, as the lines below index four requests.
    ASSERT_EQ(r.size(), 4u) << centre->out();
    EXPECT_EQ(r[0]["conn"], r[1]["conn"]);
    EXPECT_EQ(r[2]["path"], "/eaif");
    // The report may not travel on the centre's kept connection, and the text after it may not
    // travel on the report's.
    EXPECT_NE(r[2]["conn"], r[1]["conn"]);
    EXPECT_NE(r[3]["conn"], r[2]["conn"]);
    EXPECT_EQ(r[3]["path"], "/mm1ok");
    for (long long id : {201, 202, 203, 204})
        EXPECT_EQ(ended(id), XLP_STATUS_DELIVERED) << id;
}

/* A report whose own address is this machine, and a WAP push entry, end
 * without reaching the centre; a text after them is delivered. */
TEST_F(MmsServe, RefusedEntriesEndWithoutASend)
{
    zektest::LineConnector c("mmsrefuse", CONNECTOR_TYPE_OUTGOING, 1);
    configure(c, PROTOCOL_MM1, "/mm1ok");
    queue(c, 301, 9);
    // The address is the centre's working path, so a request sent there would have been answered.
    // The missing delivery therefore comes from the refusal and not from a dead address;
    // admit_loopback is left alone for this.
    queue(c, 302, 5, ("http://127.0.0.1:" + port + "/mm1ok").c_str());
    queue(c, 303, 5, "file:///etc/passwd");
    ASSERT_EQ(c.start_outgoing(), 0);
    ASSERT_TRUE(zektest::poll_until([&] { return ended_count({301, 302, 303}) == 3; }, std::chrono::seconds(20)))
        << centre->out();
    // Shows that the loop goes on after three refusals in a row. This text is the single request
    // counted below.
    queue(c, 304, 1);
    ASSERT_TRUE(zektest::poll_until([&] { return ended(304) != -1; }, std::chrono::seconds(20))) << centre->out();
    c.stop();
    EXPECT_EQ(requests().size(), 1u) << centre->out();
    for (long long id : {301, 302, 303})
        EXPECT_NE(ended(id), XLP_STATUS_DELIVERED) << id;
    EXPECT_EQ(ended(304), XLP_STATUS_DELIVERED);
}

/* Two instances of an MM1 connector whose centre answers as EAIF: the
 * first answer makes the connector EAIF while the other instance goes on
 * reading the connector record for its own sends, and every text is
 * delivered. */
TEST_F(MmsServe, TwoInstancesShareTheSwitchToEAIF)
{
    // Two instances share one connector record, and both may have a send under way when the first
    // answer arrives.
    zektest::LineConnector c("mmseaif", CONNECTOR_TYPE_OUTGOING, 2);
    configure(c, PROTOCOL_MM1, "/eaif");
    const size_t texts = 8;
    for (size_t i = 0; i < texts; i++)
        queue(c, 401 + static_cast<long long>(i), 1);
    ASSERT_EQ(c.start_outgoing(), 0);
    // Counts deliveries and not just ended entries, so one failed text keeps the poll waiting
    // until it times out.
    auto delivered = [&] {
        size_t n = 0;
        for (size_t i = 0; i < texts; i++)
            n += ended(401 + static_cast<long long>(i)) == XLP_STATUS_DELIVERED ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(zektest::poll_until([&] { return delivered() == texts; }, std::chrono::seconds(30)))
        << centre->out();
    c.stop();
    EXPECT_EQ(c->mm1_speaks_eaif, 1);
    EXPECT_EQ(c->protocol, PROTOCOL_MM1);
    // Exactly one request for each text: the switch must not make an instance send a text a second
    // time.
    EXPECT_EQ(requests().size(), texts) << centre->out();
}

}  // namespace
