// The built zeksink against independently written peers: an SMPP client
// of the npm package "smpp", UCP and CIMD2 clients in python3 written from
// the public protocol descriptions (tests/interop/sink_peer.py), whose
// recorded frames Wireshark's dissectors (Debian tshark) read back, and the
// mail clients swaks and python3 smtplib. Also the process itself: its
// command line, its exit statuses and the stop word.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/smppoctets.h"
#include "support/testsupport.h"
#include "support/tshark.h"
#include "support/zekd.h"

namespace {

using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

std::string sink_program() { return zektest::built_program("src/tools/zeksink/zeksink"); }

/* A zeksink process on a free port with the options. */
class Sink {
public:
    // The port is chosen here and handed over with --port, so tests may run side by side without
    // agreeing on numbers. The constructor waits for the sink's "threads on port " line but
    // asserts nothing: a sink that failed to start is seen through started(), which callers check
    // before they connect.
    explicit Sink(std::vector<std::string> options) : port_(zektest::free_port())
    {
        std::vector<std::string> argv = {sink_program(), "--port", std::to_string(port_)};
        argv.insert(argv.end(), options.begin(), options.end());
        peer_ = std::make_unique<zektest::Peer>(argv);
        started_ = peer_->wait_for("threads on port ").size() == 1;
    }
    int port() const { return port_; }
    bool started() const { return started_; }
    zektest::Peer& peer() { return *peer_; }

    /* Sends the SMPP stop word and waits for the process to end; its
     * exit status. */
    int stop_with(const std::string& bytes)
    {
        // If the connection fails, the write is skipped but the wait still runs, so the caller
        // compares the result with 0 and fails there. The socket is closed right after the stop
        // word; no answer is read.
        int fd = zektest::connect_loopback_port(port_);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(fd);
        }
        return peer_->wait(std::chrono::seconds(20));
    }

private:
    int port_;
    // Held by pointer because the argument list is put together in the constructor's body, after
    // the members are initialised. References from peer() last as long as the Sink.
    std::unique_ptr<zektest::Peer> peer_;
    bool started_ = false;
};

// Sixteen octets, the size of an SMPP header, so that a reader waiting for a whole header gets
// one. Read as a command_length, "exit" is 0x65786974, about 1.7 thousand million, so it cannot be
// mistaken for the start of a real PDU. The zeros are added by count because a plain literal would
// end at the first one.
const std::string kSmppStop = std::string("exit") + std::string(12, '\0');

// The result is the whole standard output followed by the whole standard error, so the order of
// lines means something within one stream but not between the two. The exit status is only checked
// against -1; a script that ends with another failing status shows up through the lines the caller
// misses in the result.
std::string run_node(const std::string& script, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"node", kPeers + script};
    argv.insert(argv.end(), args.begin(), args.end());
    zektest::Peer peer(argv);
    EXPECT_NE(peer.wait(zektest::kPatience), -1) << peer.out() << peer.err();
    return peer.out() + peer.err();
}

// Stricter than run_node: the script must end with status 0, and the result is its standard output
// alone. The error text appears in the failure message but never among the lines a test compares.
std::string run_peer(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {zektest::find_program("python3"), kPeers + "sink_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    zektest::RunResult r = zektest::run_program(argv, {}, std::chrono::seconds(40));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
}

/* The frames of "frame <hex>" lines, as octets. */
std::vector<std::string> frames_of(const std::string& out)
{
    std::vector<std::string> frames;
    for (const std::string& line : lines_with(out, "frame ")) {
        // Six characters are dropped for "frame ", then two digits make one octet: "frame 0241"
        // gives 0x02 and 'A'. The condition i + 1 < size leaves out a single digit at the end, and
        // stoi throws when a pair does not start with a hex digit, which fails the test.
        std::string hex = line.substr(6), octets;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            octets.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        frames.push_back(octets);
    }
    return frames;
}

/* The two upper-case hex digits of the sum of the octets from..to. */
std::string checksum(const std::string& frame, size_t from, size_t to)
{
    // The range is half open: the octet at "to" is not added. For "01/" the sum is 0x30 + 0x31 +
    // 0x2F = 0x90, which gives "90". The mask keeps the number to two digits, so it fits the
    // buffer of three with its closing zero.
    unsigned sum = 0;
    for (size_t i = from; i < to; i++)
        sum += static_cast<unsigned char>(frame[i]);
    char out[3];
    std::snprintf(out, sizeof out, "%02X", sum & 0xFF);
    return out;
}

/* True when the text has the pattern's length and matches it character by
 * character: '#' stands for any digit, every other character for itself. */
bool like(const std::string& text, const std::string& pattern)
{
    // Comparing the lengths first keeps pattern[i] in range below. It also means a pattern never
    // matches just the beginning of a text; a caller who wants that cuts the text to the pattern's
    // length first. A literal '#' in the text cannot be matched, as the pattern's '#' takes digits
    // alone.
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '#' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}

/* ---- SMPP ---- */

class ZeksinkPeers : public ::testing::Test {
protected:
    void SetUp() override { ZEK_REQUIRE_NPM_PEERS(); }
};

// One session walks through the whole exchange. The submit_sm sent before the bind is answered
// with status 0 but without an id, shown as "-"; the one after the bind gets an id, which the
// receipt must then repeat. The SAT reply follows as a second data_sm with the next sequence
// number.
TEST_F(ZeksinkPeers, SmppClientGetsAnswersAReceiptAndAReply)
{
    Sink sink({"--protocol", "smpp", "--dlr", "--satreply"});
    ASSERT_TRUE(sink.started()) << sink.peer().out() << sink.peer().err();
    std::string out = run_node(
        "sink_smpp_client.js",
        {std::to_string(sink.port()),
         R"([{"cmd":"submit_sm","params":{"source_addr":"1","destination_addr":"2","short_message":"early"}},
             {"cmd":"bind_transceiver","params":{"system_id":"zek","password":"pw"}},
             {"cmd":"submit_sm","params":{"service_type":"hlr","source_addr":"4611","destination_addr":"4622",
                                          "registered_delivery":1,"short_message":"hi"}},
             {"data_sm":2},
             {"cmd":"enquire_link"},
             {"cmd":"unbind"},
             {"closed":true}])"});
    std::vector<std::string> answers = lines_with(out, "answer ");
    ASSERT_EQ(answers.size(), 5u) << out;
    EXPECT_EQ(answers[0], "answer submit_sm_resp 0 -");
    EXPECT_EQ(answers[1], "answer bind_transceiver_resp 0 -");
    const std::string prefix = "answer submit_sm_resp 0 ";
    ASSERT_EQ(answers[2].rfind(prefix, 0), 0u) << out;
    const std::string id = answers[2].substr(prefix.size());
    // The id is a '1' followed by 32 upper-case hex digits, 33 characters in all. It is taken from
    // the answer, not written into the test, because its value differs from message to message.
    EXPECT_EQ(id.size(), 33u) << id;
    EXPECT_EQ(id[0], '1') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(answers[3], "answer enquire_link_resp 0 -");
    EXPECT_EQ(answers[4], "answer unbind_resp 0 -");
    EXPECT_EQ(lines_with(out, "closed").size(), 1u) << out;

    std::vector<std::string> data = lines_with(out, "data_sm ");
    ASSERT_EQ(data.size(), 2u) << out;
    // The receipt travels the other way, so source and destination are those of the submit_sm
    // swapped: 4611 to 4622 becomes 4622 to 4611. The service_type "hlr" is carried over
    // unchanged. The ten '#' in each date stand for digits that depend on the clock.
    const std::string receipt = "data_sm seq=1 service_type=hlr source=4622 dest=4611 esm_class=28 payload=id:" + id +
                                " sub:001 dlvrd:001 submit date:########## done date:########## stat:DELIVRD "
                                "err:000 text: t1400=";
    // This must stop the test when it fails: the substr calls below cut at receipt.size(), and the
    // one for the TLVs throws if the line is shorter than that.
    ASSERT_GT(data[0].size(), receipt.size()) << data[0];
    EXPECT_TRUE(like(data[0].substr(0, receipt.size()), receipt)) << data[0];
    /* "%03d%02d" of 100..999 and 1..999, then "%05d" of 0..99999. */
    std::string tlvs = data[0].substr(receipt.size());
    // The second number is padded to two digits but may have three, hence two patterns: 123 and 7
    // give "12307", 123 and 456 give "123456". The t1403 value is padded to five and never needs
    // more.
    EXPECT_TRUE(like(tlvs, "##### t1403=#####") || like(tlvs, "###### t1403=#####")) << tlvs;
    EXPECT_EQ(data[1], "data_sm seq=2 service_type=- source=4622 dest=4611 esm_class=0 payload=SAT reply t1400=- "
                       "t1403=-");

    EXPECT_EQ(sink.stop_with(kSmppStop), 0);
    std::string err = sink.peer().err();
    // The client sent two submit_sm, yet the count looked for is 1. The error stream is read after
    // stop_with has waited for the process, so the closing messages are already there.
    EXPECT_NE(err.find("accept_connection: Read 1 messages in "), std::string::npos) << err;
    EXPECT_NE(err.find("Got a signal to exit everything."), std::string::npos) << err;
}

// Three kinds of message go over a session bound as transmitter, and receipts still come back on
// it. The submit_sm does not ask for a receipt, so two are expected for three messages, and their
// sequence numbers start at 1 with the deliver_sm's.
TEST_F(ZeksinkPeers, SmppMessagesOfEachKindAreAnsweredAndReported)
{
    Sink sink({"--protocol", "smpp", "--dlr"});
    ASSERT_TRUE(sink.started());
    std::string out = run_node(
        "sink_smpp_client.js",
        {std::to_string(sink.port()),
         R"([{"cmd":"bind_transmitter","params":{"system_id":"zek","password":"pw"}},
             {"cmd":"submit_sm","params":{"source_addr":"1","destination_addr":"2","short_message":"no receipt"}},
             {"cmd":"deliver_sm","params":{"source_addr":"3","destination_addr":"4","registered_delivery":1,
                                           "short_message":"x"}},
             {"cmd":"data_sm","params":{"source_addr":"5","destination_addr":"6","registered_delivery":1}},
             {"data_sm":2},
             {"cmd":"unbind"},
             {"closed":true}])"});
    std::vector<std::string> answers = lines_with(out, "answer ");
    ASSERT_EQ(answers.size(), 5u) << out;
    std::vector<std::string> ids;
    // The first and last answers belong to the bind and the unbind. The loop takes the last word
    // of the three between, so ids[0] is the submit_sm's, ids[1] the deliver_sm's and ids[2] the
    // data_sm's.
    for (size_t i = 1; i < 4; i++) {
        size_t at = answers[i].rfind(' ');
        ids.push_back(answers[i].substr(at + 1));
        EXPECT_EQ(ids.back().size(), 33u) << answers[i];
    }
    // rfind with position 0 can match at the very start alone, which makes it a test for a prefix;
    // the id after it is left open.
    EXPECT_EQ(answers[1].rfind("answer submit_sm_resp 0 ", 0), 0u);
    EXPECT_EQ(answers[2].rfind("answer deliver_sm_resp 0 ", 0), 0u);
    EXPECT_EQ(answers[3].rfind("answer data_sm_resp 0 ", 0), 0u);
    EXPECT_NE(ids[0], ids[1]);
    std::vector<std::string> receipts = lines_with(out, "data_sm seq=");
    ASSERT_EQ(receipts.size(), 2u) << out;
    // The blank after the id matters: without it, a receipt whose id merely begins with the
    // expected one would pass.
    EXPECT_EQ(receipts[0].rfind("data_sm seq=1 service_type=- source=4 dest=3 esm_class=28 payload=id:" + ids[1] +
                                    " ",
                                0),
              0u)
        << receipts[0];
    EXPECT_EQ(receipts[1].rfind("data_sm seq=2 service_type=- source=6 dest=5 esm_class=28 payload=id:" + ids[2] +
                                    " ",
                                0),
              0u)
        << receipts[1];
    EXPECT_EQ(sink.stop_with(kSmppStop), 0);
    EXPECT_NE(sink.peer().err().find("accept_connection: Read 3 messages in "), std::string::npos)
        << sink.peer().err();
}

TEST_F(ZeksinkPeers, SmppMalformedHeadersEndOnlyTheirConnection)
{
    Sink sink({"--protocol", "smpp"});
    ASSERT_TRUE(sink.started());
    // The explicit length of 16 is needed because the first two literals begin with a zero octet
    // and would otherwise become empty strings. The first header announces 15 octets, one fewer
    // than the header itself; the last has all bits set, which would be -1 if the length were read
    // as a signed number.
    const std::vector<std::string> bad = {
        std::string("\x00\x00\x00\x0F\x00\x00\x00\x15\x00\x00\x00\x00\x00\x00\x00\x01", 16), /* below 16 */
        std::string("\x00\x01\x87\x11\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x01", 16), /* 100017 */
        std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x01", 16),
    };
    for (const std::string& header : bad) {
        int fd = zektest::connect_loopback_port(sink.port());
        ASSERT_GE(fd, 0);
        // Just the header is sent and the socket stays open, so the sink has to judge by the
        // length field and close of its own accord, without waiting for a body that never comes.
        ASSERT_EQ(write(fd, header.data(), header.size()), 16);
        EXPECT_TRUE(zektest::closed_without_data(fd)) << zektest::hex(header);
        close(fd);
    }
    // The same sink must still serve a new client after the three bad ones. This client never
    // binds: the sink answers enquire_link and unbind with status 0 all the same.
    std::string out = run_node("sink_smpp_client.js",
                               {std::to_string(sink.port()), R"([{"cmd":"enquire_link"},{"cmd":"unbind"},
                                                                 {"closed":true}])"});
    EXPECT_EQ(lines_with(out, "answer "),
              (std::vector<std::string>{"answer enquire_link_resp 0 -", "answer unbind_resp 0 -"}))
        << out;
    EXPECT_EQ(sink.stop_with(kSmppStop), 0);
}

/* ---- UCP and CIMD2 ---- */

struct FrameCase {
    const char* label;
    std::vector<std::string> options;
    // Both are arguments for sink_peer.py. The sink gets its own protocol through options, so a
    // new case has to name the same one in both places. The option may be in upper case, as one
    // UCP case shows.
    std::string protocol, scenario;
    std::vector<std::string> expected; /* the decoded lines, in order ('#': a digit) */
    std::vector<std::vector<size_t>> stamps; /* line, offset, length of texts that must be equal */
};

// For --dlrskip 2, two notifications are passed over and the next is answered, so of 01 to 06 the
// answers are to 03 and 06; 07 is an alert and is answered regardless. Patterns are compared with
// whole lines, so the "closed" that the CIMD2 peer prints needs a line of its own.
const FrameCase kFrameCases[] = {
    {"UCP 51 with NRq 1: the result quotes the stamp and number that the 53 carries",
     {"--protocol", "ucp", "--dlr"}, "ucp", "submit",
     {"ucp 07 R 51 A//0:############-1/",
      "ucp 01 O 53 0/0/" + std::string(12, '/') + "############-1/0/000/############/3" + std::string(15, '/')},
     {{0, 17, 14}, {1, 28, 14}}},
    {"UCP --dlrskip 2: only the third and the sixth notification are answered",
     {"--protocol", "UCP", "--dlrskip", "2"}, "ucp", "notify",
     {"ucp 03 R 53 A//", "ucp 06 R 53 A//", "ucp 07 R 31 A//"}, {}},
    {"UCP --satreply: an alert gets no reply", {"--protocol", "ucp", "--satreply"}, "ucp", "alert",
     {"ucp 12 R 31 A//"}, {}},
    {"CIMD2 submit with 056:1: 53 with 060, then a 23 with transaction 3",
     {"--protocol", "cimd2", "--dlr"}, "cimd2", "submit",
     {"cimd2 51 001 ", "cimd2 53 003 060:############", "cimd2 23 003 021:0,060:############,061:4",
      "cimd2 52 005 ", "closed"},
     {{1, 17, 12}, {2, 23, 12}}},
    {"UCP --satreply: a 51 back with the addresses swapped and the text \"SAT-reply\"",
     {"--protocol", "ucp", "--satreply"}, "ucp", "submit",
     {"ucp 07 R 51 A//0:############-1/",
      "ucp 01 O 51 46711111111/46700000001/" + std::string(16, '/') + "3//5341542D7265706C79/" +
          std::string(12, '/')},
     {}},
    {"CIMD2 --satreply: a submit back with the addresses swapped", {"--protocol", "cimd2", "--satreply"}, "cimd2",
     "submit",
     {"cimd2 51 001 ", "cimd2 53 003 060:############", "cimd2 03 003 023:46700000001,021:46711111111,033:SAT reply",
      "cimd2 52 005 ", "closed"},
     {}},
    {"CIMD2 alive closes the connection without an answer", {"--protocol", "cimd2"}, "cimd2", "alive",
     {"cimd2 51 001 ", "closed"}, {}},
};

TEST(ZeksinkFrames, UcpAndCimd2ClientsGetTheirFrames)
{
    for (const FrameCase& c : kFrameCases) {
        SCOPED_TRACE(c.label);
        Sink sink(c.options);
        ASSERT_TRUE(sink.started());
        std::string out = run_peer({c.protocol, std::to_string(sink.port()), c.scenario});
        std::vector<std::string> lines;
        // The peer also prints frames as hex for the tshark test. They are dropped here so that
        // the remaining lines pair up by index with the expected ones.
        for (const std::string& line : lines_with(out, ""))
            if (line.rfind("frame ", 0) != 0)
                lines.push_back(line);
        // A wrong count has to end the test here, since the loops below index both lists by the
        // same numbers.
        ASSERT_EQ(lines.size(), c.expected.size()) << out;
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_TRUE(like(lines[i], c.expected[i])) << lines[i] << "\n" << c.expected[i];
        /* The report quotes what the response gave the gateway to match. */
        std::vector<std::string> stamps;
        // In the first case {0, 17, 14} skips "ucp 07 R 51 A//0:" and takes the twelve digits with
        // "-1"; {1, 28, 14} skips "ucp 01 O 53 0/0/" and twelve slashes to reach the same text in
        // the report.
        for (const auto& at : c.stamps)
            stamps.push_back(lines[at[0]].substr(at[1], at[2]));
        // With no stamps the loop body does not run, so stamps[0] is never read from an empty
        // list.
        for (const std::string& stamp : stamps)
            EXPECT_EQ(stamp, stamps[0]);
        /* The stop letters before an STX end the sink. */
        run_peer({"stop", std::to_string(sink.port()), "-"});
        EXPECT_EQ(sink.peer().wait(std::chrono::seconds(20)), 0);
        EXPECT_NE(sink.peer().err().find("Got a signal to exit everything."), std::string::npos);
    }
}

struct MalformedCase {
    const char* label;
    std::string protocol;
    std::string bytes;
};

// The literals are split after \x02 because a hex escape takes in all hex digits that follow it:
// "\x0201" would be one escape, not an STX and "01". The length 00010 is less than the 14
// characters of the header it stands in. The long cases really send more than 65536 octets, so the
// limit is reached by data and not just announced.
const MalformedCase kMalformedCases[] = {
    {"UCP header without its separators", "ucp", "\x02" "01-00020/O/51/" "0/\x03"},
    {"UCP length shorter than a header", "ucp", "\x02" "01/00010/O/51/" "\x03"},
    {"UCP length of a frame beyond 64 KiB", "ucp", "\x02" "01/99999/O/51/" + std::string(70000, 'a')},
    {"CIMD2 frame beyond 64 KiB without ETX", "cimd2", "\x02" "03:001\t" + std::string(70000, 'a')},
    {"CIMD2 operation that is no number", "cimd2", "\x02" "xx:001\t\x03"},
};

TEST(ZeksinkFrames, MalformedFramesEndOnlyTheirConnection)
{
    // One sink per protocol serves all of its cases. Each bad frame therefore meets a process that
    // has already taken the earlier ones, and the normal clients at the end show that it still
    // works.
    Sink ucp({"--protocol", "ucp"});
    Sink cimd2({"--protocol", "cimd2"});
    ASSERT_TRUE(ucp.started() && cimd2.started());
    for (const MalformedCase& c : kMalformedCases) {
        SCOPED_TRACE(c.label);
        Sink& sink = c.protocol == "ucp" ? ucp : cimd2;
        int fd = zektest::connect_loopback_port(sink.port());
        ASSERT_GE(fd, 0);
        // The sink may close while the 70000 octets are still being sent. With MSG_NOSIGNAL that
        // becomes a failed send which the test can report; a plain write could raise SIGPIPE and
        // end the whole test program.
        EXPECT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(zektest::closed_without_data(fd));
        close(fd);
    }
    EXPECT_EQ(lines_with(run_peer({"ucp", std::to_string(ucp.port()), "alert"}), "ucp "),
              std::vector<std::string>{"ucp 12 R 31 A//"});
    EXPECT_EQ(lines_with(run_peer({"cimd2", std::to_string(cimd2.port()), "alive"}), "cimd2 "),
              std::vector<std::string>{"cimd2 51 001 "});
    EXPECT_EQ(ucp.stop_with("exit"), 0);
    EXPECT_EQ(cimd2.stop_with("exit"), 0);
}

TEST(ZeksinkFrames, TsharkReadsTheFramesAndTheirChecksums)
{
    Sink ucp({"--protocol", "ucp", "--dlr", "--satreply"});
    Sink cimd2({"--protocol", "cimd2", "--dlr", "--satreply"});
    ASSERT_TRUE(ucp.started() && cimd2.started());
    std::vector<std::string> ucp_frames = frames_of(run_peer({"ucp", std::to_string(ucp.port()), "submit"}));
    std::vector<std::string> cimd2_frames =
        frames_of(run_peer({"cimd2", std::to_string(cimd2.port()), "submitsat"}));
    ASSERT_EQ(ucp_frames.size(), 2u);
    ASSERT_EQ(cimd2_frames.size(), 5u);

    // There is one row per frame, with columns in the order of this list, and the checks below use
    // those positions: 5 is _ws.malformed and 6 is _ws.expert. A field put in earlier shifts them.
    auto rows = zektest::tshark_fields(ucp_frames, "ucp",
                                       {"ucp.hdr.TRN", "ucp.hdr.O_R", "ucp.hdr.OT", "ucp.parm.Dst", "ucp.parm.Rsn",
                                        "_ws.malformed", "_ws.expert"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], "'R'");
    EXPECT_EQ(rows[0][2], "51");
    EXPECT_EQ(rows[1][1], "'O'");
    EXPECT_EQ(rows[1][2], "53");
    EXPECT_EQ(rows[1][3], "'0'");
    EXPECT_EQ(rows[1][4], "0");
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i][5], "") << i;
        EXPECT_EQ(rows[i][6], "") << i;
        const std::string& f = ucp_frames[i];
        // The last three octets are the two checksum digits and ETX. For UCP the sum starts at 1,
        // leaving out the STX, and ends just before the digits.
        EXPECT_EQ(f.substr(f.size() - 3, 2), checksum(f, 1, f.size() - 3)) << i;
    }

    rows = zektest::tshark_fields(cimd2_frames, "cimd", {"cimd.opcode", "cimd.pnumber", "cimd.chksum",
                                                         "_ws.malformed"});
    ASSERT_EQ(rows.size(), 5u);
    /* The reply and the report leave in either order; both take their
     * numbers from one counter: 3, then 5. */
    std::vector<std::string> ops;
    for (const auto& row : rows)
        ops.push_back(row[0] + "/" + row[1]);
    // Sorting removes the order of arrival from the comparison. It is an order of texts, which is
    // why "23/5" stands before "3/3". The numbers are still fixed: the reply must carry 3 and the
    // report 5, while 51/1, 53/3 and 52/5 answer the client's own operations.
    std::sort(ops.begin(), ops.end());
    EXPECT_EQ(ops, (std::vector<std::string>{"23/5", "3/3", "51/1", "52/5", "53/3"}));
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i][3], "");
        const std::string& f = cimd2_frames[i];
        // Unlike UCP, the CIMD2 sum includes the STX, so it starts at 0.
        std::string sum = checksum(f, 0, f.size() - 3);
        EXPECT_EQ(f.substr(f.size() - 3, 2), sum);
        // Compared as numbers, so a "0x" in front or lower-case digits in the dissector's output
        // make no difference.
        EXPECT_EQ(std::stoi(rows[i][2], nullptr, 16), std::stoi(sum, nullptr, 16));
    }
    EXPECT_EQ(ucp.stop_with("exit"), 0);
    EXPECT_EQ(cimd2.stop_with("exit"), 0);
}

TEST(ZeksinkFrames, TsharkReadsTheSmppAnswersAndTheReceipt)
{
    Sink sink({"--protocol", "smpp", "--dlr"});
    ASSERT_TRUE(sink.started());
    int fd = zektest::connect_loopback_port(sink.port());
    ASSERT_GE(fd, 0);
    using zektest::cstr;
    std::string bind = cstr("zek") + cstr("pw") + cstr("") + std::string("\x34\x00\x00", 3) + cstr("");
    // The last group of five octets sets registered_delivery to 1, which asks for the receipt, and
    // ends with sm_length 2 for "hi". Change the text and that length must follow. The lengths
    // given to std::string keep the zero octets.
    std::string submit = cstr("hlr") + std::string("\x01\x01", 2) + cstr("4611") + std::string("\x01\x01", 2) +
                         cstr("4622") + std::string("\x00\x00\x00", 3) + cstr("") + cstr("") +
                         std::string("\x01\x00\x00\x00\x02", 5) + "hi";
    // Both PDUs leave in one write, before the bind is answered, so the sink has to separate them
    // by their command_length.
    std::string out = zektest::pdu(0x09, 7, bind) + zektest::pdu(0x04, 8, submit);
    ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    std::vector<std::string> frames;
    for (int i = 0; i < 3; i++) {
        zektest::Header h;
        std::string body;
        ASSERT_TRUE(zektest::read_header(fd, &h, &body)) << i;
        // read_header has already taken the header apart, so the 16 octets are put together again:
        // the dissector needs the complete PDU. The frames are the bind answer, the submit answer
        // and the receipt, in that order.
        frames.push_back(zektest::u32(h.length) + zektest::u32(h.command) + zektest::u32(h.status) +
                         zektest::u32(h.seq) + body);
    }
    close(fd);
    auto rows = zektest::tshark_fields(frames, "smpp",
                                       {"smpp.command_id", "smpp.sequence_number", "smpp.command_status",
                                        "smpp.message_id", "smpp.source_addr", "smpp.destination_addr",
                                        "smpp.message_payload", "_ws.malformed", "_ws.expert"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "0x80000009");
    EXPECT_EQ(rows[0][1], "7");
    EXPECT_EQ(rows[1][0], "0x80000004");
    EXPECT_EQ(rows[1][1], "8");
    const std::string id = rows[1][3];
    EXPECT_EQ(id.size(), 33u) << id;
    // The receipt is a data_sm sent by the sink, so its sequence number is the sink's own first
    // one, not a copy of the client's 7 or 8, and the addresses are swapped.
    EXPECT_EQ(rows[2][0], "0x00000103");
    EXPECT_EQ(rows[2][1], "1");
    EXPECT_EQ(rows[2][4], "4622");
    EXPECT_EQ(rows[2][5], "4611");
    EXPECT_NE(rows[2][6], "");
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(rows[i][2], i < 2 ? "0x00000000" : "") << i; /* shown for the answers only */
    /* The bind answer has an empty body (no system_id), which the
     * dissector marks; the answer with the id and the receipt are whole. */
    EXPECT_NE(rows[0][7], "");
    for (size_t i = 1; i < rows.size(); i++) {
        EXPECT_EQ(rows[i][7], "") << i;
        EXPECT_EQ(rows[i][8], "") << i;
    }
    /* The payload is the receipt naming the id. */
    EXPECT_NE(frames[2].find("id:" + id + " sub:001"), std::string::npos);
    EXPECT_EQ(sink.stop_with(kSmppStop), 0);
}

/* ---- SMTP ---- */

TEST(ZeksinkSmtp, SwaksDeliversAMail)
{
    Sink sink({"--protocol", "smtp"});
    ASSERT_TRUE(sink.started());
    zektest::RunResult r = zektest::run_program({zektest::find_program("swaks"), "--server",
                                                 "127.0.0.1:" + std::to_string(sink.port()), "--from", "a@example.org",
                                                 "--to", "b@example.org", "--body", "hello"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* reply : {"<-  220 Hi", "<-  250 Ok", "<-  354 Ok"})
        EXPECT_NE(r.out.find(reply), std::string::npos) << reply << "\n" << r.out;
    // In SMTP the stop word is a line, so it needs its line end, while the UCP and CIMD2 sinks
    // take the bare four letters.
    EXPECT_EQ(sink.stop_with("exit\r\n"), 0);
    EXPECT_NE(sink.peer().err().find("accept_connection: Read 1 messages in "), std::string::npos)
        << sink.peer().err();
}

TEST(ZeksinkSmtp, SmtplibSeesTheSecondRecipientAnswered354)
{
    Sink sink({"--protocol", "smtp"});
    ASSERT_TRUE(sink.started());
    std::string script = "import smtplib, sys\n"
                         "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
                         "print('refused', s.sendmail('a@example.org', ['b@example.org', 'c@example.org'], "
                         "'Subject: x\\r\\n\\r\\nhello\\r\\n'))\n"
                         "print('quit', s.quit())\n";
    zektest::RunResult r = zektest::run_program(
        {zektest::find_program("python3"), "-c", script, std::to_string(sink.port())});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // sendmail returns the recipients that were refused, and smtplib counts a reply to RCPT other
    // than 250 or 251 as a refusal. The 354 thus puts the second address in the dictionary; the
    // mail still goes out, because the first was accepted.
    EXPECT_NE(r.out.find("refused {'c@example.org': (354, b'Ok')}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("quit (250, b'Ok')"), std::string::npos) << r.out;
    EXPECT_EQ(sink.stop_with("exit\r\n"), 0);
}

/* ---- as zekd's message centre ---- */

struct RoadCase {
    const char* label;
    std::vector<std::string> sink_options;
    // Whole configuration lines, each with its own newline, since the ">" that closes the
    // connector block is added directly behind them.
    std::string outgoing_extra;
};

const RoadCase kRoadCases[] = {
    {"receipts at once", {"--dlr"}, ""},
    {"answers up to a second late, receipts 4 s after, a window of 2", {"--dlr", "--responsedelay", "2"},
     "WINDOWSIZE=2\n"},
    {"one answer in three dropped: the server sends again", {"--dlr", "--random_drop_response", "3"},
     "OPSENTEXPIRES=1\nOPS_MAXEXPIRED=0\nRETRYTIME=1\n"},
};

/* An npm client bound to zekd's incoming SMPP connector submits; zekd's
 * outgoing SMPP connector sends to the sink, which answers and invents
 * the receipts that zekd matches and hands back to the client. With one
 * answer in three dropped a message may need several tries, each after
 * its expiry and the retry time, so on a loaded machine the plan is given
 * two minutes. */
TEST_F(ZeksinkPeers, ReceiptsOfTheSinkReachTheClientThroughZekdOnceEach)
{
    constexpr int kMessages = 12;
    for (const RoadCase& c : kRoadCases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> options = {"--protocol", "smpp"};
        options.insert(options.end(), c.sink_options.begin(), c.sink_options.end());
        // The sink is started first because zekd's configuration needs its port. Both are new for
        // each case, so no message or receipt is left over from the case before.
        Sink sink(options);
        ASSERT_TRUE(sink.started());
        zektest::Zekd server;
        int port = zektest::free_port();
        server.dir().write("users", "demo demopass\n");
        // The connector "in" takes the npm client and passes its messages by ROUTE to the
        // connector "sink", which logs in to the zeksink process. Receipts come back along the
        // same two connectors.
        server.configure("IDWINDOW=100\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\n"
                         "ADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERS=users\nROUTE=sink\n>\n"
                         "CONNECTOR sink <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         std::to_string(sink.port()) + "\nUSERNAME=zek\nPASSWORD=pw\n" + c.outgoing_extra + ">\n");
        ASSERT_TRUE(server.start()) << server.output();
        std::string submits;
        // Builds the JSON list with a comma before all entries but the first. For i = 1 the
        // destination is 46700011 and the text "m1"; with twelve messages the endings run from 11
        // to 22, so all numbers have the same length.
        for (int i = 1; i <= kMessages; i++)
            submits += std::string(i > 1 ? "," : "") + R"({"source_addr":"4612345","destination_addr":"467000)" +
                       std::to_string(10 + i) + R"(","short_message":"m)" + std::to_string(i) +
                       R"(","registered_delivery":1})";
        std::string out = run_node("smpproad_client.js",
                                   {std::to_string(port), "demo", "demopass",
                                    R"({"submit":[)" + submits + "],\"receipts\":" + std::to_string(kMessages) +
                                        ",\"timeout_ms\":120000}"});
        std::vector<std::string> answers = lines_with(out, "answer submit_sm_resp 0 ");
        ASSERT_EQ(answers.size(), static_cast<size_t>(kMessages)) << out;
        std::vector<std::string> receipts = lines_with(out, "receipt ");
        EXPECT_EQ(receipts.size(), static_cast<size_t>(kMessages)) << out;
        // The id zekd gave the client must appear in the receipt's TLV and in its text, each time
        // followed by a blank so that a longer id cannot match. A count of 0 means a lost receipt
        // and 2 a repeated one; with the total checked above, receipts and messages pair off
        // exactly.
        for (const std::string& answer : answers) {
            std::string id = answer.substr(std::string("answer submit_sm_resp 0 ").size());
            size_t seen = 0;
            for (const std::string& r : receipts)
                seen += r.find("receipted_message_id=" + id + " ") != std::string::npos &&
                        r.find("text=id:" + id + " sub:001 dlvrd:001 ") != std::string::npos &&
                        r.find("stat:DELIVRD") != std::string::npos;
            EXPECT_EQ(seen, 1u) << id << "\n" << out;
        }
        // zekd is stopped while the sink is still running, so its shutdown and the check of its
        // output take place with the message centre still there.
        EXPECT_EQ(server.stop(), 0);
        zektest::expect_clean_output(server);
        EXPECT_EQ(sink.stop_with(kSmppStop), 0);
    }
}

/* ---- the process ---- */

struct ProcessCase {
    const char* label;
    std::vector<std::string> args;
    int status;
    // These are fragments to be found, not the full output; an empty list leaves that stream
    // unchecked.
    std::vector<std::string> out, err; /* texts each stream holds */
};

TEST(ZeksinkProcess, CommandLinesEndWithTheirStatus)
{
    int busy = zektest::free_port();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(busy));
    // Bound to all local addresses, so the port is taken whichever of them the sink tries to
    // listen on.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Listening is what makes the port busy for certain: on Linux two sockets that both set
    // SO_REUSEADDR may bind the same port as long as neither listens.
    ASSERT_EQ(listen(fd, 1), 0);
    // Serves both as the program to run and as the start of the expected messages, since the sink
    // puts the path it was called by in front of its errors.
    const std::string me = sink_program();
    const ProcessCase cases[] = {
        {"no protocol", {}, 1, {"ZEKSINK 1.0.0", "\nUse --help to see options.\n"},
         {me + ": Missing protocol. Please use: \"--protocol [smtp|smpp|ucp|cimd2]\"\n"}},
        {"an unknown protocol is no protocol", {"--protocol", "http"}, 1, {}, {"Missing protocol."}},
        {"help", {"--help"}, 0, {"ZEKSINK 1.0.0", "Options:\n--port           Server port (default: 10000)\n",
                                 "--random_drop_response  Drop every nth response (on average)\n"}, {}},
        {"an unknown option", {"--protocol", "smpp", "--fast"}, 1, {}, {me + ": Invalid option --fast\n"}},
        {"an option without its value", {"--protocol"}, 1, {}, {"Option --protocol requires an argument.\n"}},
        {"a busy port", {"--protocol", "smpp", "--port", std::to_string(busy)}, 1, {},
         {me + ": Could not open listener on port " + std::to_string(busy) + "\n"}},
    };
    for (const ProcessCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> argv = {me};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        zektest::RunResult r = zektest::run_program(argv);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string& text : c.out)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        for (const std::string& text : c.err)
            EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    }
    // Closed after the loop because the busy port case, the last one, needs the listener to be
    // there still.
    close(fd);
}

}  // namespace
