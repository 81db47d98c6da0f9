// The whole SMPP road through the built zekd server between independently
// written peers of the npm package "smpp": a client binds to an incoming
// connector and submits, the server routes each message to an outgoing
// connector, and the npm message centre bound there takes it, answers it
// and may send its receipt back the same way. The centre prints the raw
// octets of every part, so a test joins the parts of a message and
// compares them with what the client sent. The server runs as a process
// of its own on loopback ports and must stop with status 0 and a clean
// sanitizer report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "road/roadqueuelimit.h"
#include "support/peer.h"
#include "support/smppoctets.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::hex_of;
using zektest::fields_of;
using zektest::lines_with;
using zektest::cstr;
using zektest::Header;
using zektest::pdu;
using zektest::read_header;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

std::string octets_of(const std::string& hex)
{
    std::string octets;
    if (hex == "-")
        return octets;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        octets.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return octets;
}

/* One submit_sm as the centre got it, with its concatenation values from
 * the header (8- or 16-bit reference) or the sar TLVs; -1 when none. */
struct Part {
    std::string id, dest, udh, sar, text; /* udh and text as octets */
    int registered_delivery = 0, data_coding = 0;
    int ref = -1, total = -1, seq = -1;
};

void read_concatenation(Part* p)
{
    const std::string& h = p->udh;
    auto at = [&](size_t i) { return static_cast<unsigned char>(h[i]); };
    for (size_t i = 1; i + 1 < h.size(); i += 2 + at(i + 1)) {
        size_t len = at(i + 1);
        if (i + 2 + len > h.size())
            return;
        if (at(i) == 0x00 && len == 3)
            p->ref = at(i + 2), p->total = at(i + 3), p->seq = at(i + 4);
        else if (at(i) == 0x08 && len == 4)
            p->ref = at(i + 2) << 8 | at(i + 3), p->total = at(i + 4), p->seq = at(i + 5);
    }
    if (p->sar != "-")
        std::sscanf(p->sar.c_str(), "%d/%d/%d", &p->ref, &p->total, &p->seq);
}

std::vector<Part> parts_of(const std::string& centre_out)
{
    std::vector<Part> parts;
    for (const std::string& line : lines_with(centre_out, "got submit_sm ")) {
        auto f = fields_of(line);
        Part p;
        p.id = f["id"];
        p.dest = f["dest"];
        p.udh = octets_of(f["udh"]);
        p.sar = f["sar"];
        p.text = octets_of(f["text"]);
        p.registered_delivery = std::stoi(f["registered_delivery"]);
        p.data_coding = std::stoi(f["data_coding"]);
        read_concatenation(&p);
        parts.push_back(p);
    }
    return parts;
}

/* The parts the centre got for one recipient, in their order. */
std::vector<Part> parts_to(const std::vector<Part>& all, const std::string& dest)
{
    std::vector<Part> parts;
    std::copy_if(all.begin(), all.end(), std::back_inserter(parts), [&](const Part& p) { return p.dest == dest; });
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.seq < b.seq; });
    return parts;
}

std::string joined(const std::vector<Part>& parts)
{
    std::string text;
    for (const Part& p : parts)
        text += p.text;
    return text;
}

/* A JSON string of ASCII text. */
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

/* A client's submit_sm parameters as a JSON object: the message octets
 * in message_payload. */
std::string submit(const std::string& dest, const std::string& octets, int data_coding, const std::string& extra = "")
{
    return R"({"source_addr":"4612345","destination_addr":)" + quoted(dest) +
           R"(,"data_coding":)" + std::to_string(data_coding) + R"(,"message_payload_hex":)" +
           quoted(hex_of(octets)) + extra + "}";
}

std::string json_array(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? "," : "") + items[i];
    return out + "]";
}

/* The server between an npm centre and an npm client. */
class SmppRoad : public ::testing::Test {
protected:
    void SetUp() override { ZEK_REQUIRE_NPM_PEERS(); }

    /* Starts the centre with its options, then the server with an
     * incoming connector "in" (user demo) routed to the outgoing
     * connector "centre"; false when either did not come up. */
    bool start(const std::string& centre_options, const std::string& incoming_extra = "",
               const std::string& outgoing_extra = "")
    {
        centre = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"node", kPeers + "smpproad_centre.js", centre_options});
        std::vector<std::string> centre_port = centre->wait_for("port ");
        if (centre_port.size() != 1)
            return false;
        centre_port_ = centre_port[0];
        port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", users);
        for (const auto& [name, text] : files)
            server->dir().write(name, text);
        configure(incoming_extra, outgoing_extra);
        return server->start();
    }

    /* Writes the server's configuration: both connectors with their
     * extra keys, then extra_sections. */
    void configure(const std::string& incoming_extra, const std::string& outgoing_extra)
    {
        server->configure("IDWINDOW=100\n"
                          "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(port) + "\nUSERS=users\nROUTE=centre\n" + incoming_extra +
                          ">\n"
                          "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          centre_port_ + "\nUSERNAME=zek\nPASSWORD=pw\n" + outgoing_extra + ">\n" +
                          extra_sections);
    }

    /* Runs the npm client with the plan until it ends; its output. */
    std::string client(const std::string& plan, const std::string& user = "demo",
                       const std::string& password = "demopass")
    {
        zektest::Peer peer({"node", kPeers + "smpproad_client.js", std::to_string(port), user, password, plan});
        EXPECT_NE(peer.wait(std::chrono::seconds(45)), -1) << peer.out() << peer.err();
        return peer.out() + peer.err();
    }

    /* The centre's parts once count of them have come. */
    std::vector<Part> wait_parts(size_t count)
    {
        EXPECT_EQ(centre->wait_for("got submit_sm", count, std::chrono::seconds(20)).size(), count) << centre->out();
        return parts_of(centre->out());
    }

    /* Waits for one part to each of the accepted recipients and stops
     * the server; each of them got exactly one part. All the parts. */
    std::vector<Part> stop_when_each_arrived_once(const std::vector<std::string>& accepted)
    {
        wait_parts(accepted.size());
        stop();
        std::vector<Part> parts = parts_of(centre->out());
        EXPECT_EQ(parts.size(), accepted.size()) << centre->out();
        for (const std::string& dest : accepted)
            EXPECT_EQ(parts_to(parts, dest).size(), 1u) << dest;
        return parts;
    }

    /* A client that stops reading its receipts while the centre sends
     * them: push-back, bounded memory, none lost (defined below). */
    void receipts_push_back(int messages, const std::string& incoming_extra);

    /* Stops the server; the centre has then seen all it will see. */
    void stop()
    {
        EXPECT_EQ(server->stop(), 0);
        expect_clean_output(*server);
    }

    std::unique_ptr<zektest::Zekd> server;
    std::unique_ptr<zektest::Peer> centre;
    int port = 0;
    std::string users = "demo demopass\nmallory malpass\n"; /* the users file of "in" */
    std::string extra_sections;             /* configuration after both connectors */
    std::map<std::string, std::string> files; /* further files of the installation */

private:
    std::string centre_port_;
};

/* 300 GSM characters that differ from part to part. */
std::string gsm_text_300()
{
    std::string text;
    for (int i = 0; i < 300; i++)
        text.push_back(static_cast<char>('a' + i % 26));
    return text;
}

struct ReceiptCase {
    const char* label;
    std::string incoming_extra, outgoing_extra;
    const char* centre; /* the centre's options */
    bool hex;           /* the client's ids are upper-case hexadecimal */
};

/* A centre that answers in hexadecimal quotes the same number in decimal
 * in its receipts; the receipt's id is read as it stands. */
const ReceiptCase kReceiptCases[] = {
    {"decimal ids", "", "", R"("prefix":"C")", false},
    {"hexadecimal ids for the client", "HEXID=1\n", "", R"("prefix":"C")", true},
    {"hexadecimal ids at both ends", "HEXID=1\n", "HEXID=1\n", R"("prefix":"AB","decimal_receipts":true)", true},
    {"hexadecimal answers, decimal receipts", "", "HEXID=1\n", R"("prefix":"1F4","decimal_receipts":true)", false},
};

bool all_of_digits(const std::string& id, bool hex)
{
    return !id.empty() && std::all_of(id.begin(), id.end(), [&](char c) {
        return hex ? std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')
                   : std::isdigit(static_cast<unsigned char>(c));
    });
}

TEST_F(SmppRoad, AReceiptOfALongMessageReturnsToTheClientUnderItsId)
{
    const std::string text = gsm_text_300();
    for (const ReceiptCase& c : kReceiptCases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start(std::string(R"({"receipts":true,)") + c.centre + "}", c.incoming_extra, c.outgoing_extra))
            << server->output();
        std::string out = client(R"({"submit":[)" + submit("4670000001", text, 0, R"(,"registered_delivery":1)") +
                                 R"(],"receipts":1})");
        std::vector<std::string> answers = lines_with(out, "answer ");
        ASSERT_EQ(answers.size(), 3u) << out;
        EXPECT_EQ(answers[0], "answer bind_transceiver_resp 0 -");
        const std::string prefix = "answer submit_sm_resp 0 ";
        ASSERT_EQ(answers[1].rfind(prefix, 0), 0u) << out;
        std::string id = answers[1].substr(prefix.size());
        EXPECT_TRUE(all_of_digits(id, c.hex)) << id;
        EXPECT_EQ(answers[2], "answer unbind_resp 0 -");

        std::vector<Part> parts = wait_parts(2);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(joined(parts), text);
        EXPECT_EQ(parts[0].ref, parts[1].ref);
        EXPECT_GE(parts[0].ref, 0);
        EXPECT_EQ(parts[0].registered_delivery & 1, 1);
        EXPECT_EQ(centre->wait_for("receipt answered ").size(), 1u) << centre->out();
        EXPECT_EQ(lines_with(centre->out(), "receipt answered "),
                  std::vector<std::string>{"receipt answered 0"});

        std::vector<std::string> receipts = lines_with(out, "receipt ");
        ASSERT_EQ(receipts.size(), 1u) << out;
        auto f = fields_of(receipts[0]);
        EXPECT_EQ(f["esm_class"], "4") << receipts[0];
        EXPECT_EQ(f["message_state"], "2") << receipts[0];
        EXPECT_EQ(f["receipted_message_id"], id) << receipts[0];
        EXPECT_EQ(f["text"], "id:" + id) << receipts[0];
        EXPECT_NE(receipts[0].find(" stat:DELIVRD err:000"), std::string::npos) << receipts[0];
        stop();
    }
}

/* GSM text leaves with the outgoing connector's DCS_FOR_IA5 and Latin-1
 * text with its DCS_FOR_LATIN1, at their defaults (0 and 3) or as set, so
 * the centre reads the octets in the alphabet they are in. */
TEST_F(SmppRoad, TextLeavesWithTheDataCodingOfItsAlphabet)
{
    struct DcsCase {
        const char* label;
        std::string outgoing_extra;
        int gsm, latin1; /* data_coding the centre sees */
    };
    const DcsCase cases[] = {
        {"defaults", "", 0, 3},
        {"set", "DCS_FOR_IA5=1\nDCS_FOR_LATIN1=6\n", 1, 6},
    };
    const std::string gsm = "hello";
    const std::string latin1 = "\xB1 5 \xB0";
    for (const DcsCase& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start("{}", "", c.outgoing_extra)) << server->output();
        std::string out = client(R"({"submit":[)" + submit("4670000301", gsm, 0) + "," +
                                 submit("4670000302", latin1, 3) + "]}");
        EXPECT_EQ(lines_with(out, "answer submit_sm_resp 0 ").size(), 2u) << out;
        std::vector<Part> all = wait_parts(2);
        std::vector<Part> to_gsm = parts_to(all, "4670000301");
        std::vector<Part> to_latin1 = parts_to(all, "4670000302");
        ASSERT_EQ(to_gsm.size(), 1u) << centre->out();
        ASSERT_EQ(to_latin1.size(), 1u) << centre->out();
        EXPECT_EQ(to_gsm[0].data_coding, c.gsm);
        EXPECT_EQ(to_gsm[0].text, gsm);
        EXPECT_EQ(to_latin1[0].data_coding, c.latin1);
        EXPECT_EQ(hex_of(to_latin1[0].text), hex_of(latin1));
        stop();
    }
}

/* Another user bound to the same incoming connector quotes the centre's
 * id of demo's message in a receipt of its own: the server answers it as
 * a receipt it does not know and logs it, demo's message keeps its record,
 * and demo gets the centre's receipt alone. */
TEST_F(SmppRoad, AClientCannotReportAnotherUsersMessage)
{
    zektest::TempDir scratch("zek-forge");
    const std::string release = scratch.file("release");
    ASSERT_TRUE(start(R"({"receipts":true,"hold":)" + quoted(release) + "}")) << server->output();
    zektest::Peer owner({"node", kPeers + "smpproad_client.js", std::to_string(port), "demo", "demopass",
                         R"({"submit":[)" + submit("4670000001", "hello", 0, R"(,"registered_delivery":1)") +
                             R"(],"receipts":1})"});
    ASSERT_EQ(owner.wait_for("answer submit_sm_resp 0 ").size(), 1u) << owner.out() << owner.err();
    std::vector<std::string> centre_ids = centre->wait_for("got submit_sm id=");
    ASSERT_EQ(centre_ids.size(), 1u) << centre->out();

    const std::string forged = "id:" + centre_ids[0] + " sub:001 dlvrd:000 submit date:2601020304 done date:" +
                               "2601020304 stat:UNDELIV err:001 text:";
    std::string out = client(R"({"deliver":[{"source_addr":"4670000001","destination_addr":"4612345",)"
                             R"("esm_class":4,"short_message_hex":)" +
                                 quoted(hex_of(forged)) + "}]}",
                             "mallory", "malpass");
    EXPECT_EQ(lines_with(out, "answer deliver_sm_resp "), std::vector<std::string>{"answer deliver_sm_resp 0 -"})
        << out;
    EXPECT_TRUE(server->wait_log("debug", "DLR for a message sent through another connector refused"))
        << server->log("debug");

    scratch.write("release", "");
    ASSERT_NE(owner.wait(std::chrono::seconds(45)), -1) << owner.out() << owner.err();
    std::vector<std::string> receipts = lines_with(owner.out(), "receipt ");
    ASSERT_EQ(receipts.size(), 1u) << owner.out() << centre->out();
    EXPECT_EQ(fields_of(receipts[0])["message_state"], "2") << receipts[0];
    EXPECT_NE(receipts[0].find(" stat:DELIVRD err:000"), std::string::npos) << receipts[0];
    stop();
}

/* Receipts of one user go to a session of that user that can take them
 * now. A session bound as transmitter submits messages with receipts and
 * leaves; the receipts wait for the user. A session that stops reading
 * right after its bind takes its window full (2) of them, and a session
 * bound later gets all the others while the stalled one is still bound (a
 * receipt left behind the stalled session's full window would only come
 * back once its outstanding operations expire and it is closed). Both
 * ways of serving a session. */
TEST_F(SmppRoad, ReceiptsGoToTheSessionOfTheUserThatTakesThem)
{
    constexpr int kMessages = 8;
    constexpr int kWindow = 2;
    struct ServeCase {
        const char* label;
        std::string incoming_extra;
    };
    const ServeCase cases[] = {{"serve loop", ""}, {"state machine", "CSM=1\n"}};
    extra_sections = "DLR_DELAY=0\n";
    for (const ServeCase& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start(R"({"receipts":true})", "WINDOWSIZE=" + std::to_string(kWindow) + "\n" + c.incoming_extra))
            << server->output();
        std::vector<std::string> submits;
        for (int i = 0; i < kMessages; i++)
            submits.push_back(submit("46700004" + std::to_string(10 + i), "hello", 0, R"(,"registered_delivery":1)"));
        std::string sent = client(R"({"bind":"transmitter","submit":)" + json_array(submits) + "}");
        EXPECT_EQ(lines_with(sent, "answer submit_sm_resp 0 ").size(), static_cast<size_t>(kMessages)) << sent;
        ASSERT_EQ(centre->wait_for("receipt answered ", kMessages).size(), static_cast<size_t>(kMessages))
            << centre->out();

        zektest::Peer stalled(
            {"node", kPeers + "smpproad_client.js", std::to_string(port), "demo", "demopass", R"({"pause":true})"});
        ASSERT_EQ(stalled.wait_for("paused").size(), 1u) << stalled.out() << stalled.err();
        ASSERT_TRUE(server->wait_log("debug", "DELIVER_SM cmdid=0x05", kWindow)) << server->log("debug");

        std::string out = client(R"({"receipts":)" + std::to_string(kMessages - kWindow) + "}");
        EXPECT_EQ(lines_with(out, "receipt ").size(), static_cast<size_t>(kMessages - kWindow)) << out;
        EXPECT_EQ(lines_with(out, "answer unbind_resp ").size(), 1u) << out;
        EXPECT_TRUE(lines_with(stalled.out(), "closed").empty()) << "the stalled session was closed first";
        stalled.stop();
        stop();
    }
}

/* The PDUs the server sends on fd until the one with command until:
 * how many of them were deliver_sm; -1 when until never came. */
int deliveries_before(int fd, uint32_t until)
{
    int deliveries = 0;
    for (Header h; read_header(fd, &h);) {
        if (h.command == until)
            return deliveries;
        deliveries += h.command == 0x00000005 ? 1 : 0;
    }
    return -1;
}

/* A transmitter bound while receipts wait for its user never receives
 * one: the session is bound with its type in one step, never with the
 * type an earlier session of the instance left (receiver after an
 * unbind). The binds are repeated, each after the unbind of the one
 * before, and the receipts all reach a receiver in the end. */
TEST_F(SmppRoad, ATransmitterBoundWhileReceiptsWaitIsNeverGivenOne)
{
    constexpr int kMessages = 20;
    constexpr int kBinds = 60;
    extra_sections = "DLR_DELAY=0\n";
    ASSERT_TRUE(start(R"({"receipts":true})")) << server->output();
    std::vector<std::string> submits;
    for (int i = 0; i < kMessages; i++)
        submits.push_back(submit("46700006" + std::to_string(10 + i), "hello", 0, R"(,"registered_delivery":1)"));
    std::string sent = client(R"({"bind":"transmitter","submit":)" + json_array(submits) + "}");
    ASSERT_EQ(lines_with(sent, "answer submit_sm_resp 0 ").size(), static_cast<size_t>(kMessages)) << sent;
    ASSERT_EQ(centre->wait_for("receipt answered ", kMessages).size(), static_cast<size_t>(kMessages))
        << centre->out();

    const std::string bind = cstr("demo") + cstr("demopass") + cstr("") + std::string("\x34\x00\x00", 3) + cstr("");
    int given = 0;
    for (int i = 0; i < kBinds; i++) {
        int fd = zektest::connect_loopback_port(port);
        ASSERT_GE(fd, 0) << i;
        std::string pdus = pdu(0x00000002, 1, bind) + pdu(0x00000015, 2, "");
        ASSERT_EQ(write(fd, pdus.data(), pdus.size()), static_cast<ssize_t>(pdus.size()));
        int before_answer = deliveries_before(fd, 0x80000002);
        int before_keepalive = deliveries_before(fd, 0x80000015);
        std::string unbind = pdu(0x00000006, 3, "");
        ASSERT_EQ(write(fd, unbind.data(), unbind.size()), static_cast<ssize_t>(unbind.size()));
        int before_unbind = deliveries_before(fd, 0x80000006);
        close(fd);
        ASSERT_GE(before_answer, 0) << i;
        ASSERT_GE(before_keepalive, 0) << i;
        ASSERT_GE(before_unbind, 0) << i;
        given += before_answer + before_keepalive + before_unbind;
    }
    EXPECT_EQ(given, 0) << "receipts written to transmitter sessions";

    std::string out = client(R"({"bind":"receiver","receipts":)" + std::to_string(kMessages) + "}");
    EXPECT_EQ(lines_with(out, "receipt ").size(), static_cast<size_t>(kMessages)) << out;
    stop();
}

/* A receipt the centre has had answered is the server's to deliver: when
 * the server is killed (SIGKILL) before the client acknowledged it, the
 * client gets it after the restart. Both while no session of the user is
 * bound and while a bound session holds its window of receipts without
 * answering them. Every message gets its receipt at least once. */
TEST_F(SmppRoad, AnsweredReceiptsReachTheClientAfterAKill)
{
    constexpr int kMessages = 6;
    constexpr int kWindow = 2;
    struct KillCase {
        const char* label;
        bool stalled; /* a session takes receipts and answers none */
    };
    const KillCase cases[] = {{"no session bound", false}, {"sent, not answered", true}};
    extra_sections = "DLR_DELAY=0\n";
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start(R"({"receipts":true})", "WINDOWSIZE=" + std::to_string(kWindow) + "\n")) << server->output();
        std::vector<std::string> submits;
        for (int i = 0; i < kMessages; i++)
            submits.push_back(submit("46700005" + std::to_string(10 + i), "hello", 0, R"(,"registered_delivery":1)"));
        std::string sent = client(R"({"bind":"transmitter","submit":)" + json_array(submits) + "}");
        std::vector<std::string> answers = lines_with(sent, "answer submit_sm_resp 0 ");
        ASSERT_EQ(answers.size(), static_cast<size_t>(kMessages)) << sent;
        ASSERT_EQ(centre->wait_for("receipt answered ", kMessages).size(), static_cast<size_t>(kMessages))
            << centre->out();
        EXPECT_EQ(lines_with(centre->out(), "receipt answered 0").size(), static_cast<size_t>(kMessages))
            << centre->out();

        std::unique_ptr<zektest::Peer> stalled;
        if (c.stalled) {
            stalled = std::make_unique<zektest::Peer>(std::vector<std::string>{
                "node", kPeers + "smpproad_client.js", std::to_string(port), "demo", "demopass", R"({"pause":true})"});
            ASSERT_EQ(stalled->wait_for("paused").size(), 1u) << stalled->out() << stalled->err();
            ASSERT_TRUE(server->wait_log("debug", "DELIVER_SM cmdid=0x05", kWindow)) << server->log("debug");
        }
        EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
        if (stalled)
            stalled->stop();

        ASSERT_TRUE(server->start()) << server->output();
        std::string out = client(R"({"receipts":)" + std::to_string(kMessages) + "}");
        std::set<std::string> receipted;
        for (const std::string& line : lines_with(out, "receipt "))
            receipted.insert(fields_of(line)["receipted_message_id"]);
        std::set<std::string> submitted;
        for (const std::string& line : answers)
            submitted.insert(line.substr(line.rfind(' ') + 1));
        EXPECT_EQ(receipted, submitted) << out;
        stop();
    }
}

/* Messages the client cuts itself and marks with sar TLVs leave with a
 * concatenation header carrying the same values. */
TEST_F(SmppRoad, SarValuesBecomeAConcatenationHeader)
{
    struct SarCase {
        const char* dest;
        int ref;
    };
    const SarCase kCases[] = {{"4670000011", 0x1234}, {"4670000012", 7}};
    ASSERT_TRUE(start("{}")) << server->output();
    std::vector<std::string> submits;
    for (const SarCase& c : kCases)
        for (int seq = 1; seq <= 2; seq++)
            submits.push_back(R"({"source_addr":"4612345","destination_addr":)" + quoted(c.dest) +
                              R"(,"short_message_hex":)" + quoted(hex_of(seq == 1 ? "first half " : "second half")) +
                              R"(,"sar_msg_ref_num":)" + std::to_string(c.ref) +
                              R"(,"sar_total_segments":2,"sar_segment_seqnum":)" + std::to_string(seq) + "}");
    std::string out = client(R"({"submit":)" + json_array(submits) + "}");
    EXPECT_EQ(lines_with(out, "answer submit_sm_resp 0 ").size(), 4u) << out;
    std::vector<Part> all = wait_parts(4);
    for (const SarCase& c : kCases) {
        SCOPED_TRACE(c.dest);
        std::vector<Part> parts = parts_to(all, c.dest);
        ASSERT_EQ(parts.size(), 2u) << centre->out();
        for (int seq = 1; seq <= 2; seq++) {
            const Part& p = parts[static_cast<size_t>(seq - 1)];
            EXPECT_EQ(p.sar, "-");
            EXPECT_FALSE(p.udh.empty());
            EXPECT_EQ(p.ref, c.ref);
            EXPECT_EQ(p.total, 2);
            EXPECT_EQ(p.seq, seq);
            EXPECT_EQ(p.text, seq == 1 ? "first half " : "second half");
        }
    }
    stop();
}

/* GSM 03.38 octets, one a character; an extension character is the
 * escape 0x1B and its code. */
std::string gsm_escaped(char code) { return std::string("\x1b") + code; }

std::string ucs2_of(const std::u16string& units)
{
    std::string octets;
    for (char16_t u : units) {
        octets.push_back(static_cast<char>(u >> 8));
        octets.push_back(static_cast<char>(u & 0xFF));
    }
    return octets;
}

struct BoundaryCase {
    const char* label;
    int data_coding; /* the client's: 0 GSM, 8 UCS-2 */
    std::string octets;
};

/* A part holds 153 GSM characters or 67 UCS-2 units; each text puts an
 * escape pair or a surrogate pair across (or right at) that boundary. */
std::vector<BoundaryCase> boundary_cases()
{
    std::vector<BoundaryCase> cases;
    const std::string filler(152, 'x');
    const std::pair<const char*, char> kExtensions[] = {{"euro", 0x65},  {"[", 0x3C}, {"]", 0x3E},
                                                        {"{", 0x28},     {"}", 0x29}, {"^", 0x14},
                                                        {"~", 0x3D},     {"\\", 0x2F}, {"|", 0x40}};
    for (const auto& [name, code] : kExtensions)
        cases.push_back({name, 0, filler + gsm_escaped(code) + "and twenty more chars"});
    cases.push_back({"an escape pair ending the first part", 0, std::string(151, 'y') + gsm_escaped(0x65) + "and twenty more chars"});
    const std::u16string grin = u"\U0001F600";
    cases.push_back({"a surrogate pair across the boundary", 8,
                     ucs2_of(std::u16string(66, u'A') + grin + std::u16string(10, u'B'))});
    cases.push_back({"a surrogate pair ending the first part", 8,
                     ucs2_of(std::u16string(65, u'A') + grin + std::u16string(10, u'B'))});
    std::u16string faces;
    for (int i = 0; i < 40; i++)
        faces += grin;
    cases.push_back({"surrogate pairs only", 8, ucs2_of(faces)});
    return cases;
}

bool splits_a_pair(const Part& p)
{
    const std::string& t = p.text;
    if (t.empty())
        return false;
    if (p.data_coding != 8)
        return t.back() == '\x1b';
    if (t.size() % 2 != 0)
        return true;
    auto unit = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
    return (unit(t.size() - 2) & 0xFC) == 0xD8 || (unit(0) & 0xFC) == 0xDC;
}

TEST_F(SmppRoad, ExtensionCharactersAndSurrogatePairsAreNeverCutApart)
{
    std::vector<BoundaryCase> cases = boundary_cases();
    ASSERT_TRUE(start("{}")) << server->output();
    std::vector<std::string> submits;
    for (size_t i = 0; i < cases.size(); i++)
        submits.push_back(submit("46700001" + std::to_string(10 + i), cases[i].octets, cases[i].data_coding));
    std::string out = client(R"({"submit":)" + json_array(submits) + "}");
    EXPECT_EQ(lines_with(out, "answer submit_sm_resp 0 ").size(), cases.size()) << out;
    std::vector<Part> all = wait_parts(2 * cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].label);
        std::vector<Part> parts = parts_to(all, "46700001" + std::to_string(10 + i));
        ASSERT_GE(parts.size(), 2u) << centre->out();
        EXPECT_EQ(hex_of(joined(parts)), hex_of(cases[i].octets));
        for (const Part& p : parts) {
            /* GSM text leaves with DCS_FOR_IA5, 0 by default. */
            EXPECT_EQ(p.data_coding, cases[i].data_coding);
            EXPECT_EQ(p.ref, parts[0].ref);
            EXPECT_EQ(p.total, static_cast<int>(parts.size()));
            EXPECT_FALSE(splits_a_pair(p)) << hex_of(p.text);
        }
    }
    stop();
}

/* Keep-alives and unbinds from either side: the client's enquire_link and
 * unbind are answered, the server keeps the client's session alive and
 * ends a client's session still bound when it stops;
 * the centre's enquire_link is answered and its unbind, which crosses a
 * submit_sm, ends the session only once that submit_sm is answered. The
 * server binds again and the next message goes through the new session,
 * every message exactly once. */
TEST_F(SmppRoad, KeepAlivesAndUnbindsFromEitherSide)
{
    ASSERT_TRUE(start(R"({"enquire":true,"unbind":1})", "KEEPALIVE=1\n", "STATIC=1\nKEEPALIVE=1\nRETRYTIME=1\n"))
        << server->output();
    std::string out = client(R"({"submit":[)" + submit("4670000201", "one", 0) + "," +
                             submit("4670000202", "two", 0) + R"(],"keepalives":1,"enquire":true})");
    std::vector<std::string> answers = lines_with(out, "answer ");
    ASSERT_EQ(answers.size(), 5u) << out;
    EXPECT_EQ(answers[3], "answer enquire_link_resp 0 -");
    EXPECT_EQ(answers[4], "answer unbind_resp 0 -");
    /* KEEPALIVE is one second: a loaded machine may see more than one. */
    EXPECT_GE(lines_with(out, "got enquire_link").size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "got unbind").size(), 0u) << out;

    EXPECT_EQ(centre->wait_for("answer unbind_resp").size(), 1u) << centre->out();
    EXPECT_EQ(centre->wait_for("bound ", 2).size(), 2u) << centre->out();
    out = client(R"({"submit":[)" + submit("4670000203", "three", 0) + "]}");
    EXPECT_EQ(lines_with(out, "answer submit_sm_resp 0 ").size(), 1u) << out;
    wait_parts(3);
    EXPECT_GE(centre->wait_for("answer enquire_link_resp", 2).size(), 2u) << centre->out();
    EXPECT_GE(centre->wait_for("got enquire_link").size(), 1u) << centre->out();
    EXPECT_EQ(lines_with(centre->out(), "answer unbind_resp"), std::vector<std::string>{"answer unbind_resp 0"});
    EXPECT_TRUE(server->running());

    /* A client still bound when the server stops sees its session end. */
    zektest::Peer bound({"node", kPeers + "smpproad_client.js", std::to_string(port), "demo", "demopass",
                         R"({"stay":true})"});
    ASSERT_EQ(bound.wait_for("done").size(), 1u) << bound.out() << bound.err();
    stop();
    EXPECT_EQ(bound.wait(), 0) << bound.out() << bound.err();
    EXPECT_EQ(lines_with(bound.out(), "closed").size(), 1u) << bound.out();
    std::vector<Part> parts = parts_of(centre->out());
    for (const char* dest : {"4670000201", "4670000202", "4670000203"})
        EXPECT_EQ(parts_to(parts, dest).size(), 1u) << dest << "\n" << centre->out();
}

/* A submit_sm from source to dest with a short text and any further
 * fields of the JSON object. */
std::string submit_from(const std::string& source, const std::string& dest, const std::string& extra = "")
{
    return R"({"source_addr":)" + quoted(source) + R"(,"destination_addr":)" + quoted(dest) +
           R"(,"short_message_hex":)" + quoted(hex_of("hello")) + extra + "}";
}

/* The one part the centre got for dest. */
Part only_part_to(const std::vector<Part>& all, const std::string& dest)
{
    std::vector<Part> parts = parts_to(all, dest);
    EXPECT_EQ(parts.size(), 1u) << dest;
    return parts.empty() ? Part{} : parts[0];
}

struct UserCase {
    const char* label;
    const char* users;  /* the users file */
    std::string submit; /* what the client sends */
    const char* dest;
    const char* source; /* the source the centre must see */
    const char* vp;     /* the validity period it must see, "-" for none */
};

/* Two days and two hours in the relative form of SMPP. */
constexpr const char* kTwoDays = "000002000000000R";
constexpr const char* kOneHour = "000000010000000R";
constexpr const char* kTwoHours = "000000020000000R";

const UserCase kUserCases[] = {
    {"a forced source", "demo demopass FORCE_SOURCEADDR_IN=777\n", submit_from("4612345", "4670000501"),
     "4670000501", "777", "-"},
    {"a source outside the valid ones", "demo demopass VALID_SOURCES=111|222\n", submit_from("333", "4670000502"),
     "4670000502", "111", "-"},
    {"a valid source", "demo demopass VALID_SOURCES=111|222\n", submit_from("222", "4670000503"), "4670000503",
     "222", "-"},
    {"no validity raised to the user's least", "demo demopass MIN_VP=3600\n", submit_from("4612345", "4670000504"),
     "4670000504", "4612345", kOneHour},
    {"a validity cut to the user's most", "demo demopass MAX_VP=7200\n",
     submit_from("4612345", "4670000505", std::string(R"(,"validity_period":")") + kTwoDays + "\""), "4670000505",
     "4612345", kTwoHours},
};

/* What a user of the users file imposes on its messages (forced source,
 * valid sources, validity bounds) is what the centre gets. */
TEST_F(SmppRoad, WhatAUserOfTheUsersFileImposesReachesTheCentre)
{
    for (const UserCase& c : kUserCases) {
        SCOPED_TRACE(c.label);
        users = c.users;
        ASSERT_TRUE(start("{}", "", "RELATIVE_VP=1\n")) << server->output();
        std::string out = client(R"({"submit":[)" + c.submit + "]}");
        EXPECT_EQ(lines_with(out, "answer submit_sm_resp 0 ").size(), 1u) << out;
        Part p = only_part_to(wait_parts(1), c.dest);
        std::map<std::string, std::string> f = fields_of(lines_with(centre->out(), "got submit_sm ")[0]);
        EXPECT_EQ(f["src"], c.source) << centre->out();
        EXPECT_EQ(f["vp"], c.vp) << centre->out();
        EXPECT_EQ(p.text, "hello");
        stop();
    }
}

/* A retry scheme file read from RETRYSCHEME decides what a refusal of the
 * centre does: its row makes a refused message go again (without it the
 * refusal would fail the message). */
TEST_F(SmppRoad, ARowOfTheRetrySchemeSendsARefusedMessageAgain)
{
    files["retry.scheme"] = "# a refused submit goes again after a second\nM* 0x45 1 0 0 0 1\n";
    ASSERT_TRUE(start(R"({"refuse":{"4670000601":69}})", "", "RETRYSCHEME=retry.scheme\n")) << server->output();
    std::string out = client(R"({"submit":[)" + submit_from("4612345", "4670000601") + "]}");
    EXPECT_EQ(lines_with(out, "answer submit_sm_resp 0 ").size(), 1u) << out;
    EXPECT_EQ(centre->wait_for("refused 4670000601 69").size(), 1u) << centre->out();
    only_part_to(wait_parts(1), "4670000601");
    stop();
}

/* A NOTIFY rule's alert lands on its carrier's queue: the client's bind
 * changes the state of an instance of "in", and the alert of that change
 * reaches the centre through the connector the rule names. */
TEST_F(SmppRoad, ANotifierAlertReachesTheCentreThroughItsCarrier)
{
    ASSERT_TRUE(start("{}", "NOTIFY=STATECHANGE:0:centre:4670000701\n")) << server->output();
    std::string out = client(R"({"submit":[)" + submit_from("4612345", "4670000702") + "]}");
    EXPECT_EQ(lines_with(out, "answer submit_sm_resp 0 ").size(), 1u) << out;
    EXPECT_EQ(centre->wait_for("dest=4670000702").size(), 1u) << centre->out();
    EXPECT_FALSE(centre->wait_for("dest=4670000701").empty()) << centre->out();
    std::vector<Part> all = parts_of(centre->out());
    std::vector<Part> alerts = parts_to(all, "4670000701");
    ASSERT_FALSE(alerts.empty()) << centre->out();
    EXPECT_EQ(alerts[0].text.rfind("Connector instance ", 0), 0u) << alerts[0].text;
    only_part_to(all, "4670000702");
    stop();
}

constexpr uint32_t kBindTransceiver = 0x00000009;
constexpr uint32_t kSubmitSm = 0x00000004;
constexpr uint32_t kResponse = 0x80000000;

/* A submit_sm body to dest with a short text, and any TLVs after it. */
std::string submit_body(const std::string& dest, const std::string& text, const std::string& tlvs = "")
{
    return cstr("") + "\x01\x01" + cstr("4612345") + "\x01\x01" + cstr(dest) + std::string(3, '\0') + cstr("") +
           cstr("") + std::string(4, '\0') + static_cast<char>(text.size()) + text + tlvs;
}

bool send_all(int fd, const std::string& octets)
{
    return write(fd, octets.data(), octets.size()) == static_cast<ssize_t>(octets.size());
}

struct MalformedCase {
    const char* label;
    std::string octets;  /* sent after three accepted messages */
    Header answer;       /* the server's answer to them */
    bool session_stays;  /* a fourth message is then accepted on the same session */
};

const MalformedCase kMalformedCases[] = {
    {"a command_length below the header", pdu(0x00000015, 50, "", 8), {16, kResponse, 2, 50}, false},
    {"a TLV cut short", pdu(kSubmitSm, 51, submit_body("4670000399", "cut", std::string("\x04\x24\x00\x10", 4) + "abc")),
     {0, kResponse | kSubmitSm, 0xC0, 51}, true},
};

/* A client sends three good messages, then octets no SMPP peer should
 * send: they are refused with their status, the server stays up, and
 * every message it acknowledged reaches the centre exactly once. */
TEST_F(SmppRoad, AMalformedStreamMidWayLosesAndRepeatsNothing)
{
    ASSERT_TRUE(start("{}")) << server->output();
    std::vector<std::string> accepted;
    for (size_t i = 0; i < std::size(kMalformedCases); i++) {
        const MalformedCase& c = kMalformedCases[i];
        SCOPED_TRACE(c.label);
        int fd = zektest::connect_loopback_port(port);
        ASSERT_GE(fd, 0);
        Header h;
        ASSERT_TRUE(send_all(fd, pdu(kBindTransceiver, 1,
                                     cstr("demo") + cstr("demopass") + cstr("") + "\x34" + std::string(2, '\0') +
                                         cstr(""))));
        ASSERT_TRUE(read_header(fd, &h));
        ASSERT_EQ(h.command, kResponse | kBindTransceiver);
        ASSERT_EQ(h.status, 0u);
        auto accept = [&](uint32_t seq, const std::string& dest) {
            ASSERT_TRUE(send_all(fd, pdu(kSubmitSm, seq, submit_body(dest, "m" + std::to_string(seq)))));
            std::string id;
            ASSERT_TRUE(read_header(fd, &h, &id));
            EXPECT_EQ(h.command, kResponse | kSubmitSm);
            EXPECT_EQ(h.status, 0u);
            EXPECT_EQ(h.seq, seq);
            accepted.push_back(dest);
        };
        for (uint32_t seq = 2; seq <= 4; seq++)
            accept(seq, "46700003" + std::to_string(i) + std::to_string(seq));
        ASSERT_TRUE(send_all(fd, c.octets));
        ASSERT_TRUE(read_header(fd, &h));
        if (c.answer.length != 0) {
            EXPECT_EQ(h.length, c.answer.length);
        }
        EXPECT_EQ(h.command, c.answer.command);
        EXPECT_EQ(h.status, c.answer.status);
        EXPECT_EQ(h.seq, c.answer.seq);
        if (c.session_stays) {
            accept(60, "46700003" + std::to_string(i) + "60");
        } else {
            EXPECT_TRUE(zektest::closed_without_data(fd));
        }
        close(fd);
        EXPECT_TRUE(server->running());
    }
    std::vector<Part> parts = stop_when_each_arrived_once(accepted);
    EXPECT_TRUE(parts_to(parts, "4670000399").empty());
}

/* The resident memory of a process in KiB, from /proc; 0 when unknown. */
long resident_kib(pid_t pid)
{
    std::string status = zektest::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

/* A centre that stops reading holds the server's window full; the direct
 * ROUTE of the incoming connector then meets the centre's MAXQUEUESIZE:
 * clients get the queue-full status for what does not fit, the memory of
 * the server stays bounded, and every message a client was answered for
 * reaches the centre once it reads again, exactly once. */
TEST_F(SmppRoad, AFullQueueOfTheDirectRouteAnswersQueueFullAndLosesNothing)
{
    constexpr int kMessages = 600;
    constexpr int kMaxQueue = 40;
    zektest::TempDir stall("zek-stall");
    const std::string release = stall.file("released");
    ASSERT_TRUE(start(R"({"stall":")" + release + "\"}", "", "MAXQUEUESIZE=" + std::to_string(kMaxQueue) + "\n"))
        << server->output();
    long rss_before = resident_kib(server->pid());
    std::vector<std::string> submits;
    for (int i = 0; i < kMessages; i++)
        submits.push_back(submit_from("4612345", "46701" + std::to_string(100000 + i)));
    std::string out = client(R"({"submit":)" + json_array(submits) + "}");
    long rss_after = resident_kib(server->pid());
    std::vector<std::string> answers = lines_with(out, "answer submit_sm_resp ");
    ASSERT_EQ(answers.size(), static_cast<size_t>(kMessages)) << out;
    std::vector<std::string> accepted;
    size_t full = 0;
    for (int i = 0; i < kMessages; i++) {
        if (answers[i].rfind("answer submit_sm_resp 0 ", 0) == 0)
            accepted.push_back("46701" + std::to_string(100000 + i));
        else if (answers[i].rfind("answer submit_sm_resp 20 ", 0) == 0)
            full++;
    }
    EXPECT_EQ(accepted.size() + full, static_cast<size_t>(kMessages)) << out;
    EXPECT_GE(accepted.size(), static_cast<size_t>(kMaxQueue));
    EXPECT_LE(accepted.size(), static_cast<size_t>(3 * kMaxQueue)) << "the queue limit held nothing back";
    EXPECT_GT(rss_before, 0);
    EXPECT_LT(rss_after - rss_before, 256L * 1024) << "resident memory grew from " << rss_before << " KiB to "
                                                   << rss_after << " KiB";
    stall.write("released", "go");
    stop_when_each_arrived_once(accepted);
}

/* Reloads that rewrite the texts, rule lists, patterns and forced values
 * both connectors read for every message, while a client submits and the
 * centre takes the messages: each accepted message arrives exactly once,
 * and the server's run is sound (no report of ASan or ThreadSanitizer). */
TEST_F(SmppRoad, ReloadsRewritingTheSettingsOfFlowingMessagesLoseNothing)
{
    constexpr int kRounds = 4;
    constexpr int kPerRound = 25;
    /* Both variants leave the numbers as they are and let them through. */
    auto incoming = [](int round) {
        const std::string prefix = round % 2 ? "4670" : "467";
        return "REPLACEPREFIX_IN=" + prefix + "/" + prefix + "\nREGEXP_DESTADDR_IN=s/^" + prefix + "/" + prefix +
               "/\nVALID_DESTADDR_IN=^" + prefix + "\nREPLACEPREFIX_SOURCEADDR_IN=46/46\nDEFAULT_SOURCEADDR_IN=" +
               std::to_string(4600 + round) + "\nMAXQUEUESIZE=" + std::to_string(1000 + round) + "\n";
    };
    auto outgoing = [](int round) {
        const std::string prefix = round % 2 ? "4670" : "467";
        return "REPLACEPREFIX=" + prefix + "/" + prefix + "\nREGEXP_DESTADDR=s/^" + prefix + "/" + prefix +
               "/\nFORCE_SOURCEADDR=zek" + std::to_string(round) + "\nSMPPTZ=" + (round % 2 ? "+01" : "+02") +
               "\nREPLACEPREFIX_SOURCEADDR=zek/zek\n";
    };
    ASSERT_TRUE(start("{}", incoming(0), outgoing(0))) << server->output();
    std::vector<std::string> accepted;
    for (int round = 1; round <= kRounds; round++) {
        SCOPED_TRACE(round);
        std::vector<std::string> submits;
        std::vector<std::string> dests;
        for (int i = 0; i < kPerRound; i++) {
            dests.push_back("467005" + std::to_string(round) + std::to_string(10 + i));
            submits.push_back(submit(dests.back(), "hello", 0));
        }
        zektest::Peer peer(
            {"node", kPeers + "smpproad_client.js", std::to_string(port), "demo", "demopass",
             R"({"submit":)" + json_array(submits) + "}"});
        ASSERT_EQ(peer.wait_for("answer bind_transceiver_resp 0").size(), 1u)
            << peer.out() << peer.err() << server->output();
        configure(incoming(round), outgoing(round));
        ASSERT_TRUE(server->reload()) << server->log("general");
        ASSERT_NE(peer.wait(std::chrono::seconds(45)), -1) << peer.out() << peer.err();
        std::vector<std::string> answers = lines_with(peer.out(), "answer submit_sm_resp 0 ");
        EXPECT_EQ(answers.size(), dests.size()) << peer.out();
        if (answers.size() == dests.size())
            accepted.insert(accepted.end(), dests.begin(), dests.end());
    }
    std::vector<Part> parts = stop_when_each_arrived_once(accepted);
    EXPECT_EQ(parts.size(), static_cast<size_t>(kRounds * kPerRound));
}

/* A client that stops reading its receipts holds its window full (2);
 * the receipts for it then wait in its queue of the incoming connector up
 * to a limit, and the centre's further receipts are answered with the
 * queue-full status, so the centre sends them again later. The memory of
 * the server stays bounded, and once the client reads again it gets every
 * receipt exactly once, each for a message it was answered for. */
void SmppRoad::receipts_push_back(int messages, const std::string& incoming_extra)
{
    zektest::TempDir scratch("zek-receipts");
    const std::string receipts_go = scratch.file("receipts");
    const std::string reading = scratch.file("reading");
    extra_sections = "DLR_DELAY=0\n";
    ASSERT_TRUE(start(R"({"receipts":true,"retry_receipts":true,"hold":)" + quoted(receipts_go) + "}",
                      "WINDOWSIZE=2\n" + incoming_extra))
        << server->output();
    /* A plan is one argument of the client: a few hundred messages each. */
    constexpr int kPerClient = 400;
    std::string sent;
    for (int first = 0; first < messages; first += kPerClient) {
        std::vector<std::string> submits;
        for (int i = first; i < messages && i < first + kPerClient; i++)
            submits.push_back(
                submit("4670001" + std::to_string(10000 + i), "hello", 0, R"(,"registered_delivery":1)"));
        sent += client(R"({"bind":"transmitter","submit":)" + json_array(submits) + "}");
    }
    std::vector<std::string> ids;
    for (const std::string& line : lines_with(sent, "answer submit_sm_resp 0 "))
        ids.push_back(line.substr(std::string("answer submit_sm_resp 0 ").size()));
    ASSERT_EQ(ids.size(), static_cast<size_t>(messages)) << sent;

    zektest::Peer reader({"node", kPeers + "smpproad_client.js", std::to_string(port), "demo", "demopass",
                          R"({"pause":true,"resume":)" + quoted(reading) +
                              R"(,"receipts":)" + std::to_string(messages) + "}"});
    ASSERT_EQ(reader.wait_for("paused").size(), 1u) << reader.out() << reader.err();
    long rss_before = resident_kib(server->pid());
    scratch.write("receipts", "go");
    EXPECT_FALSE(centre->wait_for("receipt answered 20", 1, std::chrono::seconds(30)).empty())
        << centre->out();
    long rss_after = resident_kib(server->pid());
    EXPECT_GT(rss_before, 0);
    EXPECT_LT(rss_after - rss_before, 256L * 1024) << "resident memory grew from " << rss_before << " KiB to "
                                                   << rss_after << " KiB";

    scratch.write("reading", "go");
    EXPECT_NE(reader.wait(std::chrono::seconds(45)), -1) << reader.out() << reader.err();
    std::map<std::string, int> got;
    for (const std::string& line : lines_with(reader.out(), "receipt "))
        got[fields_of(line)["receipted_message_id"]]++;
    EXPECT_EQ(got.size(), static_cast<size_t>(messages)) << reader.out();
    for (const std::string& id : ids)
        EXPECT_EQ(got[id], 1) << id;
    EXPECT_EQ(centre->wait_for("receipt answered 0", messages, std::chrono::seconds(30)).size(),
              static_cast<size_t>(messages))
        << centre->out();
    stop();
}

/* The centre's link drops while its receipts are in flight: the server
 * read some of them and answered part of those. After the server binds
 * again the centre sends each unanswered one again; the client gets
 * every receipt exactly once. */
TEST_F(SmppRoad, ReceiptsInFlightWhenTheCentresLinkDropsReachTheClientOnce)
{
    constexpr int kMessages = 40;
    zektest::TempDir scratch("zek-receipts");
    const std::string receipts_go = scratch.file("receipts");
    extra_sections = "DLR_DELAY=0\n";
    ASSERT_TRUE(start(R"({"receipts":true,"resend_receipts":true,"drop_after":15,"hold":)" + quoted(receipts_go) +
                          "}",
                      "", "STATIC=1\nRETRYTIME=1\n"))
        << server->output();
    std::vector<std::string> submits;
    for (int i = 0; i < kMessages; i++)
        submits.push_back(submit("4670002" + std::to_string(10000 + i), "hello", 0, R"(,"registered_delivery":1)"));
    zektest::Peer peer({"node", kPeers + "smpproad_client.js", std::to_string(port), "demo", "demopass",
                        R"({"submit":)" + json_array(submits) + R"(,"receipts":)" + std::to_string(kMessages) + "}"});
    ASSERT_EQ(centre->wait_for("got submit_sm", kMessages, std::chrono::seconds(30)).size(),
              static_cast<size_t>(kMessages))
        << centre->out();
    scratch.write("receipts", "go");
    ASSERT_NE(peer.wait(std::chrono::seconds(45)), -1) << peer.out() << peer.err() << centre->out();
    std::string out = peer.out();
    std::vector<std::string> ids;
    for (const std::string& line : lines_with(out, "answer submit_sm_resp 0 "))
        ids.push_back(line.substr(std::string("answer submit_sm_resp 0 ").size()));
    ASSERT_EQ(ids.size(), static_cast<size_t>(kMessages)) << out;
    std::map<std::string, int> got;
    for (const std::string& line : lines_with(out, "receipt "))
        got[fields_of(line)["receipted_message_id"]]++;
    EXPECT_EQ(got.size(), static_cast<size_t>(kMessages)) << out;
    for (const std::string& id : ids)
        EXPECT_EQ(got[id], 1) << id;
    /* The link did drop with receipts unanswered, and the centre got an
     * answer for every receipt in the end. */
    EXPECT_FALSE(lines_with(centre->out(), "receipt sent again ").empty()) << centre->out();
    EXPECT_EQ(centre->wait_for("bound ", 2).size(), 2u) << centre->out();
    EXPECT_GE(centre->wait_for("receipt answered 0", kMessages, std::chrono::seconds(30)).size(),
              static_cast<size_t>(kMessages))
        << centre->out();
    stop();
}

TEST_F(SmppRoad, ReceiptsForAClientThatStopsReadingPushBackAndNoneIsLost)
{
    receipts_push_back(150, "MAXQUEUESIZE=20\n");
}

/* The same with the defaults: no MAXQUEUESIZE, no MAXTOTALQUEUESIZE; the
 * report bound of the client's queue holds the receipts back. */
TEST_F(SmppRoad, ReceiptsForAClientThatStopsReadingPushBackWithTheDefaults)
{
    receipts_push_back(CONNECTOR_REPORT_QUEUE_DEFAULT + 100, "");
}

/* A centre that stalls and then refuses every reconnect for longer than
 * MAXFAILEDSLEEP: the outgoing connector sleeps after MAXFAILEDCONNECTS
 * again and again, its queue has nowhere else to go, and more messages
 * wait than ORPHANSSIZE. Nothing the client was answered for is ended:
 * once a centre listens again on the same port every accepted message
 * reaches it, exactly once (sent + waiting = accepted). */
TEST_F(SmppRoad, AStalledCentreThatRefusesReconnectsEndsNoAcceptedMessage)
{
    constexpr int kMessages = 30;
    zektest::TempDir stall("zek-stall");
    extra_sections = "ORPHANSSIZE=5\n";
    ASSERT_TRUE(start(R"({"stall":)" + quoted(stall.file("never")) + "}", "",
                      "RETRYTIME=1\nMAXFAILEDCONNECTS=2\nMAXFAILEDSLEEP=2\n"))
        << server->output();
    std::vector<std::string> submits;
    for (int i = 0; i < kMessages; i++)
        submits.push_back(submit_from("4612345", "4670003" + std::to_string(10000 + i)));
    std::string out = client(R"({"submit":)" + json_array(submits) + "}");
    ASSERT_EQ(lines_with(out, "answer submit_sm_resp 0 ").size(), static_cast<size_t>(kMessages)) << out;
    ASSERT_EQ(centre->wait_for("bound ").size(), 1u) << centre->out();

    const std::string centre_port = centre->wait_for("port ")[0];
    centre->stop();
    /* The queue is moved at the first sleep; what stays on the connector
     * makes it wake, try and fail again: the centre stays away longer
     * than the sleep. */
    ASSERT_TRUE(server->wait_log("connector.centre", "maxfailedconnects reached", 1, std::chrono::seconds(30)))
        << server->log("connector.centre");
    EXPECT_TRUE(server->wait_log("connector.centre", "maxfailedconnects reached", 3, std::chrono::seconds(30)))
        << "the connector has nothing left to send\n"
        << server->log("connector.centre");
    EXPECT_EQ(server->log("general").find("orphaned"), std::string::npos) << server->log("general");

    centre = std::make_unique<zektest::Peer>(
        std::vector<std::string>{"node", kPeers + "smpproad_centre.js", R"({"port":)" + centre_port + "}"});
    ASSERT_EQ(centre->wait_for("port ").size(), 1u) << centre->out() << centre->err();
    EXPECT_EQ(centre->wait_for("got submit_sm", kMessages, std::chrono::seconds(30)).size(),
              static_cast<size_t>(kMessages))
        << centre->out() << server->log("general");
    stop();
    std::vector<Part> parts = parts_of(centre->out());
    EXPECT_EQ(parts.size(), static_cast<size_t>(kMessages)) << centre->out();
    for (int i = 0; i < kMessages; i++)
        EXPECT_EQ(parts_to(parts, "4670003" + std::to_string(10000 + i)).size(), 1u) << i;
}

}  // namespace
