// Every text of the shared table along the roads of a message, each read
// at the far end by a reader written apart from the gateway: curl submits
// through the HTTP API (GET, a form that names its charset, JSON) to an
// npm "smpp" centre that decodes with the package's own decoders; an npm
// "smpp" client writes GSM 03.38, Latin-1 and UCS-2 with the package's own
// encoders towards python3's aiosmtpd (the mail read by python3's email
// package), a python3 web service that reads the keyword-parameter and
// JSON forms, scripted UCP, CIMD2 and OIS centres (read from the public
// protocol descriptions and by tshark) and an MM7 centre; curl posts MM1
// and MM7 requests towards MM1 and MM7 centres (tshark's MMS dissector,
// python3's XML and email packages) and a mail server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/roadtexts.h"
#include "support/testsupport.h"
#include "support/tshark.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::fields_of;
using zektest::hex_of;
using zektest::lines_with;
using zektest::url_encoded;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

/* The text as a JSON string, its UTF-8 as it is. */
std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

/* What a reader script of tests/interop (its file name and arguments)
 * prints for the input. */
std::string read_by(const std::string& script, const std::vector<std::string>& args, const std::string& input)
{
    zektest::TempDir dir("zek-textroad");
    dir.write("in", input);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec /usr/bin/python3 \"$0\" \"$@\" < \"$1\"", kPeers + script,
                                     dir.file("in")};
    argv.insert(argv.end(), args.begin(), args.end());
    zektest::RunResult r = zektest::run_program(argv);
    return r.out + r.err;
}

/* The text in UTF-8 as a stripped GSM form carries it. */
std::string gsm_stripped(const std::string& utf8)
{
    zektest::RunResult r = zektest::run_program(
        {"/usr/bin/python3", "-c",
         "import sys; sys.path.insert(0, sys.argv[1]); import smtext\n"
         "print(smtext.stripped(bytes.fromhex(sys.argv[2]).decode()).encode().hex(), end='')",
         kPeers, hex_of(utf8)});
    return r.out + r.err;
}

/* An MM7 SubmitReq to the number with the subject and one text part
 * (UTF-8), as python3's email package writes it: the request's
 * Content-Type line, then its body. */
const char* const kMm7Request = R"(
import email.charset, sys
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from xml.sax.saxutils import escape
# The SOAP part and the text go as 8-bit UTF-8, as MM7 clients send them.
email.charset.add_charset("utf-8", email.charset.SHORTEST, None, "utf-8")
to, subject, text = sys.argv[1], bytes.fromhex(sys.argv[2]).decode(), bytes.fromhex(sys.argv[3]).decode()
ns = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-6-MM7-1-4"
soap = """<?xml version="1.0" encoding="UTF-8"?>
<env:Envelope xmlns:env="http://schemas.xmlsoap.org/soap/envelope/">
<env:Header><mm7:TransactionID xmlns:mm7="%s" env:mustUnderstand="1">T1</mm7:TransactionID></env:Header>
<env:Body><SubmitReq xmlns="%s"><MM7Version>6.8.0</MM7Version>
<SenderIdentification><SenderAddress><Number>+4612345</Number></SenderAddress></SenderIdentification>
<Recipients><To><Number>%s</Number></To></Recipients><Subject>%s</Subject>
<Content href="cid:body1"/></SubmitReq></env:Body></env:Envelope>""" % (ns, ns, to, escape(subject))
outer = MIMEMultipart("related", type="text/xml", start="<soap1>")
part = MIMEText(soap, "xml", "utf-8")
part.add_header("Content-ID", "<soap1>")
outer.attach(part)
content = MIMEMultipart("mixed")
content.add_header("Content-ID", "<body1>")
content.attach(MIMEText(text, "plain", "utf-8"))
outer.attach(content)
head, body = outer.as_bytes().split(b"\n\n", 1)
sys.stdout.buffer.write(outer["Content-Type"].replace("\n", " ").encode() + b"\n" + body)
)";

/* A uintvar: seven bits an octet, the high bit on all but the last. */
std::string uintvar(size_t n)
{
    std::string out(1, static_cast<char>(n & 0x7F));
    for (n >>= 7; n > 0; n >>= 7)
        out.insert(out.begin(), static_cast<char>(0x80 | (n & 0x7F)));
    return out;
}

/* A value length: one octet up to 30, else 31 and a uintvar. */
std::string value_length(size_t n) { return n <= 30 ? std::string(1, static_cast<char>(n)) : "\x1F" + uintvar(n); }

/* The MIBenum and the octets of the Subject of an MMS PDU (an
 * Encoded-string-value: value length, charset, text with its quote
 * dropped); {-1, ""} when it has none. Header fields before it are taken
 * as the gateway writes them: each a code and a text or a value length. */
std::pair<int, std::string> subject_of(const std::string& pdu)
{
    size_t at = pdu.find('\x96');
    if (at == std::string::npos || at + 2 >= pdu.size())
        return {-1, ""};
    at++;
    size_t len = static_cast<unsigned char>(pdu[at++]);
    if (len == 31)
        for (len = 0; at < pdu.size();) {
            unsigned char b = static_cast<unsigned char>(pdu[at++]);
            len = (len << 7) | (b & 0x7F);
            if ((b & 0x80) == 0)
                break;
        }
    std::string value = pdu.substr(at, len);
    if (value.empty() || (static_cast<unsigned char>(value[0]) & 0x80) == 0)
        return {-1, value};
    int mib = static_cast<unsigned char>(value[0]) & 0x7F;
    std::string text = value.substr(1);
    if (!text.empty() && text[0] == '\x7F')
        text.erase(0, 1);
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    return {mib, text};
}

/* An M-Send.req from +4612345 to the number, its subject UTF-8 (charset
 * 106) and one text/plain part with charset UTF-8. */
std::string utf8_send_req(const std::string& to, const std::string& subject, const std::string& text)
{
    std::string pdu = std::string("\x8C\x80\x98T1", 5) + '\0' + "\x8D\x90";
    std::string from = "+4612345/TYPE=PLMN";
    pdu += '\x89' + std::string(1, static_cast<char>(from.size() + 2)) + '\x80' + from + '\0';
    pdu += '\x97' + to + "/TYPE=PLMN" + '\0';
    pdu += '\x96' + value_length(subject.size() + 2) + '\xEA' + subject + '\0';
    pdu += "\x84\xA3\x01";
    /* The part: text/plain (0x83) with charset (0x81) UTF-8 (0xEA). */
    return pdu + uintvar(4) + uintvar(text.size()) + "\x03\x83\x81\xEA" + text;
}

/* What python3's email package reads from the mail of a "got mail" line
 * of aiosmtpd: "<recipient> <subject in UTF-8, hex> <text of the first
 * text/plain part in UTF-8, hex>" per mail, or the reader's complaint. */
std::string mails_read(const zektest::TempDir& dir, const std::string& peer_out)
{
    std::string lines;
    for (const std::string& line : lines_with(peer_out, "got mail "))
        lines += line.substr(line.find('{')) + "\n";
    dir.write("mails.json", lines);
    zektest::RunResult r = zektest::run_program(
        {"/usr/bin/python3", "-c",
         "import email, email.policy, json, sys\n"
         "for line in open(sys.argv[1]):\n"
         "    m = json.loads(line)\n"
         "    mail = email.message_from_bytes(m['content'].encode('latin-1'), policy=email.policy.default)\n"
         "    text = [p for p in mail.walk() if p.get_content_type() == 'text/plain'][0]\n"
         "    body = text.get_content().rstrip('\\r\\n')\n"
         "    print(m['rcpt_tos'][0], str(mail['subject']).encode().hex(), body.encode().hex())\n",
         dir.file("mails.json")});
    return r.out + r.err;
}

using Sent = std::vector<std::tuple<std::string, std::string, std::string>>;  // number, subject, text
using Submission = zektest::SmppText;

class TextRoad : public ::testing::Test {
protected:
    void SetUp() override { ZEK_REQUIRE_NPM_PEERS(); }

    /* The peer of argv at the far end, then a zekd whose incoming
     * connector "in" (keys of `in`) routes to the outgoing "out" (keys of
     * `out`, where "PORT" stands for the peer's port). */
    bool start(const std::vector<std::string>& peer, const std::string& in, std::string out)
    {
        far = std::make_unique<zektest::Peer>(peer);
        std::vector<std::string> far_port = far->wait_for("port ");
        if (far_port.size() != 1)
            return false;
        return start_to(far_port[0], in, out);
    }

    /* The peer of argv, given the name of a file where it writes its port
     * as its last argument, and the zekd of start. */
    bool start_portfile(std::vector<std::string> peer, const std::string& in, const std::string& out)
    {
        peer.push_back(portdir.file("port"));
        far = std::make_unique<zektest::Peer>(peer);
        if (!zektest::poll_until([&] { return !zektest::read_file(portdir.file("port")).empty(); }))
            return false;
        return start_to(zektest::read_file(portdir.file("port")), in, out);
    }

    bool start_to(const std::string& far_port, const std::string& in, std::string out)
    {
        out.replace(out.find("PORT"), 4, far_port);
        port = zektest::free_port();
        zekd = std::make_unique<zektest::Zekd>();
        zekd->dir().write("users", "demo demopass\n");
        zekd->configure("CONNECTOR in <\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" + std::to_string(port) +
                        "\nUSERS=users\nROUTE=out\n" + in + ">\nCONNECTOR out <\nTYPE=OUTGOING\nINSTANCES=1\n" +
                        out + ">\n");
        return zekd->start();
    }

    /* Each row of the table in every data coding that carries it. */
    static std::vector<Submission> smpp_rows() { return zektest::smpp_texts("467001"); }

    /* The npm client submits the rows to the incoming SMPP connector;
     * every submission must be accepted. */
    void submit(const std::vector<Submission>& rows, const std::string& prefix = "")
    {
        zektest::Peer client({"node", kPeers + "smpptext_client.js", std::to_string(port), "demo", "demopass",
                              zektest::smpptext_list(rows, prefix)});
        ASSERT_EQ(client.wait_for("done", 1, std::chrono::seconds(60)).size(), 1u) << client.out() << client.err();
        EXPECT_EQ(lines_with(client.out(), "answer ").size(), rows.size());
        EXPECT_TRUE(lines_with(client.out(), "answer ").size() == rows.size() &&
                    client.out().find(" 0\n") != std::string::npos)
            << client.out();
        for (const std::string& a : lines_with(client.out(), "answer "))
            EXPECT_EQ(a.substr(a.rfind(' ')), " 0") << a;
    }

    /* The fields of the far end's "got text dest=<dest> " line, once
     * `count` texts have come. */
    std::map<std::string, std::string> text_at(const std::string& dest, size_t count)
    {
        far->wait_for("got text ", count, std::chrono::seconds(60));
        std::vector<std::string> got = lines_with(far->out(), "got text dest=" + dest + " ");
        if (got.size() != 1)
            return {};
        return fields_of(got[0]);
    }

    /* The rows from the SMPP client through a zekd whose outgoing
     * connector (keys `out`) sends to the centre script (its file name and
     * arguments); once every part
     * has come (a line starting with `marker` each; the 1,000 characters
     * go in 15), what the reader script makes of the centre's output. */
    std::string texts_at_centre(const std::vector<std::string>& centre, const std::string& out, const std::string& marker,
                                const std::string& reader, const std::vector<Submission>& rows)
    {
        std::vector<std::string> peer = {"/usr/bin/python3", kPeers + centre[0]};
        peer.insert(peer.end(), centre.begin() + 1, centre.end());
        if (!start(peer, "PROTOCOL=SMPP\n", out)) {
            ADD_FAILURE() << (zekd ? zekd->output() + zekd->log("general") : far->err());
            return "";
        }
        submit(rows);
        std::vector<std::string> got = far->wait_for(marker, rows.size() + 14, std::chrono::seconds(60));
        EXPECT_EQ(got.size(), rows.size() + 14) << far->out();
        return read_by(reader, {}, far->out());
    }

    /* The reader gave each row one "text dest=" line of want(row). */
    static void expect_texts(const std::string& texts, const std::vector<Submission>& rows,
                             const std::function<std::string(const Submission&)>& want)
    {
        for (const Submission& r : rows) {
            SCOPED_TRACE(r.dest + " dc=" + std::to_string(r.dc));
            std::vector<std::string> line = lines_with(texts, "text dest=" + r.dest + " ");
            ASSERT_EQ(line.size(), 1u) << texts;
            EXPECT_EQ(fields_of(line[0])["utf8"], want(r)) << line[0];
        }
    }

    /* Each text of the table as the subject (a short one for the 1,000
     * characters: a mail line may not pass 1,000 octets, and the subject
     * goes in an X-ZEK-Option header too) and the UTF-8 text part of an
     * MM1 M-Send.req or an MM7 SubmitReq (protocol), posted with curl to
     * the incoming connector, each to a number of its own; every request
     * must be accepted. The (number, subject, text) of each. */
    Sent post_mms_texts(const zektest::TempDir& dir, const std::string& protocol)
    {
        Sent sent;
        for (const zektest::RoadText& t : zektest::road_texts()) {
            SCOPED_TRACE(t.label);
            std::string dest = "+467300" + std::to_string(10000 + sent.size());
            std::string subject = t.utf8.size() < 200 ? t.utf8 : "1,000 characters";
            std::vector<std::string> curl = {zektest::find_program("curl"), "-sS", "--max-time", "20", "-u",
                                             "demo:demopass"};
            if (protocol == "MM1") {
                dir.write("body", utf8_send_req(dest, subject, t.utf8));
                curl.insert(curl.end(), {"-o", dir.file("answer"), "-w", "%{http_code}", "-H",
                                         "Content-Type: application/vnd.wap.mms-message"});
            } else {
                zektest::RunResult made = zektest::run_program(
                    {"/usr/bin/python3", "-c", kMm7Request, dest, hex_of(subject), hex_of(t.utf8)});
                EXPECT_EQ(made.status, 0) << made.err;
                size_t eol = made.out.find('\n');
                dir.write("body", made.out.substr(eol + 1));
                curl.insert(curl.end(), {"-H", "SOAPAction: \"\"", "-H", "Content-Type: " + made.out.substr(0, eol)});
            }
            curl.insert(curl.end(), {"--data-binary", "@" + dir.file("body"),
                                     "http://127.0.0.1:" + std::to_string(port) + "/"});
            zektest::RunResult posted = zektest::run_program(curl);
            EXPECT_TRUE(posted.out == "200" || posted.out.find(">1000<") != std::string::npos)
                << posted.out << posted.err;
            sent.emplace_back(dest, subject, t.utf8);
        }
        return sent;
    }

    /* The MMS texts from the incoming connector of protocol `in` to the
     * outgoing one of `out` (MM1, MM7 or SMTP), read at the far end. */
    void mms_road(const std::string& in, const std::string& out)
    {
        bool mail = out == "SMTP";
        std::string keys = "PROTOCOL=" + out + "\nADDRESS=" +
                           (mail ? "127.0.0.1:PORT\nDOMAIN=gw.example\n"
                                 : "http://127.0.0.1:PORT/" + std::string(out == "MM1" ? "mm1ok" : "mm7") + "\n");
        bool started = mail ? start({"/usr/bin/python3", kPeers + "smtp_peer.py", std::to_string(zektest::free_port()),
                                     "{}"},
                                    "PROTOCOL=" + in + "\n", keys)
                            : start_portfile({"/usr/bin/python3", kPeers + "mmsc_peer.py"}, "PROTOCOL=" + in + "\n",
                                             keys);
        ASSERT_TRUE(started) << (zekd ? zekd->output() + zekd->log("general") : far->err());
        zektest::TempDir dir("zek-textroad-mms");
        Sent sent = post_mms_texts(dir, in);
        far->wait_for(mail ? "got mail " : "req ", sent.size(), std::chrono::seconds(60));
        if (mail)
            expect_mails(dir, sent);
        else if (out == "MM7")
            expect_mm7(sent);
        else
            expect_mm1(sent);
        stop();
    }

    /* python3's email package reads each subject and text from the mails. */
    void expect_mails(const zektest::TempDir& dir, const Sent& sent)
    {
        std::string read = mails_read(dir, far->out());
        for (const auto& [dest, subject, text] : sent)
            EXPECT_NE(read.find(dest + " " + hex_of(subject) + " " + hex_of(text) + "\n"), std::string::npos)
                << dest << "\n" << read;
    }

    /* python3 reads each SubmitReq's Subject and its text part by its
     * charset. */
    void expect_mm7(const Sent& sent)
    {
        std::map<std::string, std::map<std::string, std::string>> got;
        for (const std::string& line : lines_with(far->out(), "req "))
            got[fields_of(line)["to"]] = fields_of(line);
        for (const auto& [dest, subject, text] : sent) {
            SCOPED_TRACE(dest);
            EXPECT_EQ(got[dest]["subject"], hex_of(subject)) << far->out();
            EXPECT_EQ(got[dest]["utf8"], hex_of(text)) << far->out();
        }
    }

    /* tshark's MMS dissector reads each M-Send.req whole, to its number,
     * with a text part of charset UTF-8 holding the text; the subject is
     * its octets in UTF-8 under charset 106, or ISO-8859-1 (4) when ASCII
     * (tshark does not read the charset of a subject). */
    void expect_mm1(const Sent& sent)
    {
        std::vector<std::string> pdus;
        for (const std::string& line : lines_with(far->out(), "req ")) {
            std::string hex = fields_of(line)["pdu"], pdu;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                pdu += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            pdus.push_back(pdu);
        }
        for (const auto& [dest, subject, text] : sent) {
            SCOPED_TRACE(dest);
            auto pdu = std::find_if(pdus.begin(), pdus.end(), [&, d = dest](const std::string& p) {
                return p.find(d + "/TYPE=PLMN") != std::string::npos;
            });
            ASSERT_NE(pdu, pdus.end()) << far->out();
            bool ascii = std::all_of(subject.begin(), subject.end(), [](char c) { return (c & 0x80) == 0; });
            EXPECT_EQ(subject_of(*pdu), std::make_pair(ascii ? 4 : 106, subject)) << hex_of(*pdu);
            EXPECT_NE(pdu->find(text), std::string::npos) << hex_of(*pdu);
            std::string shown = zektest::tshark_mms_post(*pdu, {"-V", "-O", "mmse"}).out;
            for (const std::string& line : {std::string("X-Mms-Message-Type: m-send-req"), "To: " + dest + "/TYPE=PLMN",
                                            std::string("Content-Type: text/plain; charset=UTF-8")})
                EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
            EXPECT_EQ(shown.find("Malformed"), std::string::npos) << shown;
        }
    }

    void stop()
    {
        EXPECT_EQ(zekd->stop(), 0);
        expect_clean_output(*zekd);
    }

    zektest::TempDir portdir{"zek-textroad-port"};
    std::unique_ptr<zektest::Peer> far;
    std::unique_ptr<zektest::Zekd> zekd;
    int port = 0;
};

// The HTTP API takes each text as a GET with CHARCODE=UTF-8, as a form
// whose Content-Type names charset=utf-8 and as JSON; the centre decodes
// the same characters from every message. The 1,000 characters do not fit
// a request line once URL-encoded, so they go by form and JSON only.
TEST_F(TextRoad, HttpInToSmppOut)
{
    ASSERT_TRUE(start({"node", kPeers + "smpptext_centre.js"}, "PROTOCOL=HTTP\n",
                      "PROTOCOL=SMPP\nLONGMESSAGE=20\nADDRESS=127.0.0.1:PORT\nUSERNAME=zek\nPASSWORD=pw\n"))
        << (zekd ? zekd->output() + zekd->log("general") : far->err());
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/bin/send";
    const std::string login = "USERNAME=demo&PASSWORD=demopass&DESTADDR=";
    std::map<std::string, std::string> want;
    for (const zektest::RoadText& t : zektest::road_texts()) {
        std::string dest = "4671" + std::to_string(100000 + want.size());
        std::vector<std::pair<const char*, std::vector<std::string>>> ways = {
            {"form", {"-H", "Content-Type: application/x-www-form-urlencoded; charset=utf-8", "--data-binary",
                      login + dest + "1&MESSAGE=" + url_encoded(t.utf8), base}},
            {"JSON", {"-H", "Content-Type: application/json", "--data-binary",
                      R"({"username":"demo","password":"demopass","destaddr":")" + dest + R"(2","message":)" +
                          json_string(t.utf8) + "}",
                      base}},
        };
        if (t.utf8.size() < 1000)
            ways.push_back({"GET", {base + "?" + login + dest + "3&CHARCODE=UTF-8&MESSAGE=" + url_encoded(t.utf8)}});
        for (size_t w = 0; w < ways.size(); w++) {
            SCOPED_TRACE(std::string(t.label) + " by " + ways[w].first);
            std::vector<std::string> argv = {zektest::find_program("curl"), "-sS", "--max-time", "20"};
            argv.insert(argv.end(), ways[w].second.begin(), ways[w].second.end());
            zektest::RunResult r = zektest::run_program(argv);
            EXPECT_NE(r.out.find("OK"), std::string::npos) << r.out << r.err;
            want[dest + std::to_string(w + 1)] = hex_of(t.utf8);
        }
    }
    for (const auto& [dest, hex] : want) {
        SCOPED_TRACE(dest);
        EXPECT_EQ(text_at(dest, want.size())["utf8"], hex) << far->out() << zekd->log("connector.in");
    }
    stop();
}

// Each text in every data coding that carries it, from an npm SMPP client
// to a mail server: the subject (cut from the text's start between the
// QUOTEDSUBJECT brackets) and the body read back by python3's email
// package are the characters that were sent.
TEST_F(TextRoad, SmppInToMailOut)
{
    const std::string subject = "Grüß ~";
    ASSERT_TRUE(start({"/usr/bin/python3", kPeers + "smtp_peer.py", std::to_string(zektest::free_port()), "{}"},
                      "PROTOCOL=SMPP\n",
                      "PROTOCOL=SMTP\nADDRESS=127.0.0.1:PORT\nDOMAIN=gw.example\nQUOTEDSUBJECT=[]\n"))
        << (zekd ? zekd->output() + zekd->log("general") : far->err());
    std::vector<Submission> rows = smpp_rows();
    submit(rows, "[" + subject + "]");
    far->wait_for("got mail ", rows.size(), std::chrono::seconds(60));
    zektest::TempDir dir("zek-textroad");
    std::string read = mails_read(dir, far->out());
    for (const Submission& r : rows) {
        SCOPED_TRACE(r.dest + " dc=" + std::to_string(r.dc));
        EXPECT_NE(read.find(r.dest + " " + hex_of(subject) + " " + hex_of(r.utf8) + "\n"), std::string::npos)
            << read << zekd->log("connector.out");
    }
    stop();
}

// Each text in every data coding that carries it, from an npm SMPP client
// to a web service, as a form (the connector's default) and as JSON: the
// service reads the characters that were sent.
TEST_F(TextRoad, SmppInToHttpOut)
{
    for (const char* protocol : {"HTTP", "HTTP-JSON"}) {
        SCOPED_TRACE(protocol);
        ASSERT_TRUE(start({"/usr/bin/python3", kPeers + "httptext_peer.py"}, "PROTOCOL=SMPP\n",
                          std::string("PROTOCOL=") + protocol +
                              "\nADDRESS=http://127.0.0.1:PORT/sms\nUSERNAME=op\nPASSWORD=pw\n"))
            << (zekd ? zekd->output() + zekd->log("general") : far->err());
        std::vector<Submission> rows = smpp_rows();
        submit(rows);
        for (const Submission& r : rows) {
            SCOPED_TRACE(r.dest + " dc=" + std::to_string(r.dc));
            EXPECT_EQ(text_at(r.dest, rows.size())["utf8"], hex_of(r.utf8)) << far->out() << far->err();
        }
        stop();
    }
}

// Each text in every data coding that carries it, from an npm SMPP client
// to a UCP message centre: the operations 51 are read as a handset shows
// them (by their XSer data coding, GSM 03.38 from the public table), and
// tshark's UCP dissector reads every frame whole. Text that came as
// Latin-1 is never made UCS-2 on UCP (no ENABLE_UCS2_UPGRADE): the
// characters GSM lacks go as one blank a run, counted in the connector's
// log.
TEST_F(TextRoad, SmppInToUcpOut)
{
    std::vector<Submission> rows = smpp_rows();
    std::string texts =
        texts_at_centre({"ucp_centre.py"}, "PROTOCOL=UCP\nADDRESS=127.0.0.1:PORT\nUSERNAME=zek\nPASSWORD=pw\nLONGMESSAGE=20\n",
                        "got 51 ", "ucp_text.py", rows);
    expect_texts(texts, rows, [](const Submission& r) { return r.dc == 3 ? gsm_stripped(r.utf8) : hex_of(r.utf8); });
    // One row lost characters: the three of "Crème brûlée à la façon
    // Zoë" that GSM lacks.
    std::string log = zekd->log("debug");
    EXPECT_EQ(zektest::Zekd::occurrences(log, " replaced by blanks, charcode 1 (GSM-7) cannot carry them"), 1u);
    EXPECT_NE(log.find("connector_formatmessage2: out 3 characters of charcode 3 replaced by blanks"), std::string::npos);

    std::vector<std::string> frames;
    for (const std::string& line : lines_with(far->out(), "got 51 ")) {
        size_t trn = line.find("trn=") + 4;
        std::string data = line.substr(line.find(' ', trn) + 1) + "/";
        char head[32];
        std::snprintf(head, sizeof head, "%s/%05zu/O/51/", line.substr(trn, 2).c_str(), 16 + data.size());
        std::string text = head + data;
        unsigned sum = 0;
        for (unsigned char c : text)
            sum += c;
        char check[4];
        std::snprintf(check, sizeof check, "%02X", sum & 0xFF);
        frames.push_back("\x02" + text + check + "\x03");
    }
    for (const auto& row : zektest::tshark_fields(frames, "ucp", {"ucp.hdr.OT", "_ws.malformed"}))
        EXPECT_EQ(row, (std::vector<std::string>{"51", ""}));
    stop();
}

// Each text in every data coding that carries it, from an npm SMPP client
// to a CIMD2 message centre: tshark's CIMD dissector reads each
// submission whole, and its user data as a handset shows it (UCS-2 from
// the binary user data); GSM, ISO-8859-1 and UCS-2 between them carry
// every character.
TEST_F(TextRoad, SmppInToCimd2Out)
{
    std::vector<Submission> rows = smpp_rows();
    std::string texts = texts_at_centre(
        {"cimd2_centre.py"}, "PROTOCOL=CIMD2\nADDRESS=127.0.0.1:PORT\nUSERNAME=zek\nPASSWORD=pw\nLONGMESSAGE=20\n",
        "frame 03 ", "cimd2_text.py", rows);
    EXPECT_EQ(texts.find("malformed"), std::string::npos) << texts;
    expect_texts(texts, rows, [](const Submission& r) { return hex_of(r.utf8); });
    EXPECT_EQ(zekd->log("debug").find(" replaced"), std::string::npos);
    stop();
}

// Each text in every data coding that carries it, from an npm SMPP client
// to the scripted OIS centre, which reads each SUBMITSM from the frame
// layout; as on UCP, text that came as Latin-1 goes in GSM, the
// characters GSM lacks as one blank a run, counted in the connector's
// log.
TEST_F(TextRoad, SmppInToOisOut)
{
    std::vector<Submission> rows = smpp_rows();
    std::string texts = texts_at_centre(
        {"ois_peer.py", "centre"}, "PROTOCOL=OIS\nADDRESS=127.0.0.1:PORT\nUSERNAME=zekgw\nPASSWORD=pass\nLONGMESSAGE=20\n",
        "submit trn=", "ois_text.py", rows);
    expect_texts(texts, rows, [](const Submission& r) { return r.dc == 3 ? gsm_stripped(r.utf8) : hex_of(r.utf8); });
    EXPECT_NE(zekd->log("debug").find("connector_formatmessage2: out 3 characters of charcode 3 replaced by blanks"),
              std::string::npos);
    stop();
}

// Each text in every data coding that carries it, from an npm SMPP client
// to an MM7 centre as an MMS of one text part: python3's email package
// reads the part by the charset it names and gets the characters sent.
TEST_F(TextRoad, SmppInToMm7Out)
{
    ASSERT_TRUE(start_portfile({"/usr/bin/python3", kPeers + "mmsc_peer.py"}, "PROTOCOL=SMPP\n",
                               "PROTOCOL=MM7\nADDRESS=http://127.0.0.1:PORT/mm7\n"))
        << (zekd ? zekd->output() + zekd->log("general") : far->err());
    std::vector<Submission> rows = smpp_rows();
    submit(rows);
    far->wait_for("req ", rows.size(), std::chrono::seconds(60));
    std::map<std::string, std::string> got;
    for (const std::string& line : lines_with(far->out(), "req ")) {
        auto f = fields_of(line);
        got[f["to"]] = f["utf8"];
    }
    for (const Submission& r : rows) {
        SCOPED_TRACE(r.dest + " dc=" + std::to_string(r.dc));
        EXPECT_EQ(got[r.dest], hex_of(r.utf8)) << far->out();
    }
    stop();
}

// Each text of the table as the subject and the text part of an MMS
// posted with curl to an incoming MM1 or MM7 connector reaches an MM1
// centre, an MM7 centre and a mail server unchanged, read there by
// tshark's MMS dissector, python3's XML and email packages.
TEST_F(TextRoad, Mm1InToMm1Out) { mms_road("MM1", "MM1"); }
TEST_F(TextRoad, Mm1InToMm7Out) { mms_road("MM1", "MM7"); }
TEST_F(TextRoad, Mm1InToMailOut) { mms_road("MM1", "SMTP"); }
TEST_F(TextRoad, Mm7InToMm1Out) { mms_road("MM7", "MM1"); }
TEST_F(TextRoad, Mm7InToMm7Out) { mms_road("MM7", "MM7"); }
TEST_F(TextRoad, Mm7InToMailOut) { mms_road("MM7", "SMTP"); }

}  // namespace
