// Received parts merged by the built zekd server between independently
// written peers of the npm package "smpp": a client sends the parts of a
// concatenated message out of order to an incoming connector with
// MERGE_IN, each part is answered with an id of its own, and the npm
// message centre behind the outgoing connector gets one message with the
// joined text; its receipt comes back to the client once per part,
// quoting each part's id. Parts survive a killed server, and a part whose
// companions never come goes on alone.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::fields_of;
using zektest::hex_of;
using zektest::lines_with;

// A test starts a fresh centre and server with start(), submits parts through client(), reads what
// the centre got with wait_messages() and ends with stop(). Data goes out as JSON plans built by
// part() and json_array(), and comes back as printed lines that answered_ids(), fields_of() and
// octets_of() take apart. The centre has to run first, since its port is written into the server's
// configuration. The fixture holds both processes, so a test can kill and restart the server while
// the same centre keeps its output.
const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

// Nothing is escaped, which is enough for the hexadecimal digits passed in here.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Turns a hexadecimal field of the centre's output back into octets, "6f6e" into "on". The centre
// prints "-" for an empty field, which gives an empty string; an odd last digit is ignored.
std::string octets_of(const std::string& hex)
{
    std::string octets;
    if (hex == "-")
        return octets;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        octets.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return octets;
}

// The three texts differ, so a wrong order or a lost part shows in the joined text. Part seq,
// counted from 1, carries kTexts[seq - 1].
const char* const kTexts[] = {"one part, ", "then another, ", "and the last"};

/* How the client marks its parts. */
enum class Marking { kHeader, kSar };

/* Part seq of three (reference ref) as submit_sm parameters. */
std::string part(Marking marking, int ref, int seq, bool report)
{
    // seq must be 1 to 3, as it indexes kTexts without a check.
    std::string text = kTexts[seq - 1];
    std::string params = R"({"source_addr":"4612345","destination_addr":"4670000077")";
    if (report)
        params += R"(,"registered_delivery":1)";
    if (marking == Marking::kHeader) {
        // The length 3 is given because the literal holds a zero octet, at which a plain C string
        // would end. Reference 42, part 2 gives 05 00 03 2a 03 02: five octets follow, element 0
        // of length 3, then reference, total and number. The reference has a single octet here, so
        // it must stay below 256.
        std::string udh = std::string("\x05\x00\x03", 3) + static_cast<char>(ref) + '\x03' + static_cast<char>(seq);
        // esm_class 64 (0x40) tells the receiver that the short message begins with a user data
        // header; without it the six octets would count as text.
        return params + R"(,"esm_class":64,"short_message_hex":)" + quoted(hex_of(udh + text)) + "}";
    }
    // With the sar parameters the text goes out bare and esm_class is not set.
    return params + R"(,"short_message_hex":)" + quoted(hex_of(text)) + R"(,"sar_msg_ref_num":)" +
           std::to_string(ref) + R"(,"sar_total_segments":3,"sar_segment_seqnum":)" + std::to_string(seq) + "}";
}

std::string json_array(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? "," : "") + items[i];
    return out + "]";
}

/* The ids the client was answered with, in order. */
std::vector<std::string> answered_ids(const std::string& out)
{
    std::vector<std::string> ids;
    // The 0 is the status, so a refused part yields no id and shows up as a missing entry in the
    // callers' size checks.
    const std::string prefix = "answer submit_sm_resp 0 ";
    for (const std::string& line : lines_with(out, prefix))
        ids.push_back(line.substr(prefix.size()));
    return ids;
}

class SmppMergeIn : public ::testing::Test {
protected:
    void SetUp() override { ZEK_REQUIRE_NPM_PEERS(); }

    bool start_centre(const std::string& options)
    {
        centre = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"node", kPeers + "smpproad_centre.js", options});
        std::vector<std::string> centre_port = centre->wait_for("port ");
        if (centre_port.size() != 1)
            return false;
        // Kept for start(), which writes it into the ADDRESS of the outgoing connector.
        centre_port_ = centre_port[0];
        port = zektest::free_port();
        // A new Zekd for each start: the cases of a loop share no configuration or users file.
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "demo demopass\n");
        return true;
    }
    /* The server with "in" (MERGE_IN, user demo) routed to "centre". */
    bool start(const std::string& centre_options, const std::string& incoming_extra = "",
               const std::string& globals = "")
    {
        if (!start_centre(centre_options))
            return false;
        // globals must stand before the first CONNECTOR block to be global keys, while
        // incoming_extra falls inside the block of "in". Each needs its own final newline, as
        // nothing is added between the pieces.
        server->configure("IDWINDOW=100\n" + globals +
                          "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(port) + "\nUSERS=users\nROUTE=centre\nMERGE_IN=1\n" + incoming_extra +
                          ">\n"
                          "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          centre_port_ + "\nUSERNAME=zek\nPASSWORD=pw\n>\n");
        return server->start();
    }
    std::string client(const std::string& plan)
    {
        zektest::Peer peer({"node", kPeers + "smpproad_client.js", std::to_string(port), "demo", "demopass", plan});
        // Only -1 counts as a failure here; whether the submissions succeeded is judged by the
        // callers from the returned output.
        EXPECT_NE(peer.wait(std::chrono::seconds(45)), -1) << peer.out() << peer.err();
        return peer.out() + peer.err();
    }
    /* The submit_sm lines of the centre once count of them came. */
    std::vector<std::map<std::string, std::string>> wait_messages(size_t count)
    {
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. Callers therefore assert the size before they index the result.
        EXPECT_EQ(centre->wait_for("got submit_sm", count, std::chrono::seconds(20)).size(), count) << centre->out();
        std::vector<std::map<std::string, std::string>> got;
        for (const std::string& line : lines_with(centre->out(), "got submit_sm "))
            got.push_back(fields_of(line));
        return got;
    }
    void stop()
    {
        EXPECT_EQ(server->stop(), 0);
        expect_clean_output(*server);
    }

    std::unique_ptr<zektest::Zekd> server;
    std::unique_ptr<zektest::Peer> centre;
    int port = 0;

private:
    std::string centre_port_;
};

TEST_F(SmppMergeIn, PartsOutOfOrderReachTheCentreAsOneMessageAndEachGetsItsReceipt)
{
    struct Case {
        const char* label;
        Marking marking;
        const char* incoming_extra;
    } cases[] = {
        {"header", Marking::kHeader, ""},
        {"header, HEXID", Marking::kHeader, "HEXID=1\n"},
        {"sar TLVs", Marking::kSar, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start(R"({"receipts":true})", c.incoming_extra)) << server->output();
        // The order is 2, 3, 1, so the part that opens the text is submitted last and joining by
        // arrival would give the wrong text.
        std::string out = client(R"({"submit":)" +
                                 json_array({part(c.marking, 42, 2, true), part(c.marking, 42, 3, true),
                                             part(c.marking, 42, 1, true)}) +
                                 R"(,"receipts":3})");
        std::vector<std::string> ids = answered_ids(out);
        ASSERT_EQ(ids.size(), 3u) << out;
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u) << out;
        // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters.
        for (const std::string& id : ids)
            EXPECT_EQ(id.size(), 36u) << "the UUID as answered, also under HEXID: " << id;

        auto got = wait_messages(1);
        ASSERT_EQ(got.size(), 1u) << centre->out();
        EXPECT_EQ(octets_of(got[0]["text"]), std::string(kTexts[0]) + kTexts[1] + kTexts[2]);
        EXPECT_EQ(got[0]["udh"], "-") << "no concatenation left";
        EXPECT_EQ(got[0]["sar"], "-");

        std::vector<std::string> receipts = lines_with(out, "receipt ");
        ASSERT_EQ(receipts.size(), 3u) << out;
        std::set<std::string> quoted_ids;
        for (const std::string& r : receipts)
            quoted_ids.insert(fields_of(r)["receipted_message_id"]);
        // With three receipts and three distinct ids, equal sets mean that each id is quoted
        // exactly once.
        EXPECT_EQ(quoted_ids, std::set<std::string>(ids.begin(), ids.end())) << out;
        stop();
    }
}

TEST_F(SmppMergeIn, AnAnsweredPartSurvivesAKilledServer)
{
    ASSERT_TRUE(start("{}")) << server->output();
    std::string out = client(R"({"submit":)" + json_array({part(Marking::kHeader, 9, 1, false),
                                                           part(Marking::kHeader, 9, 3, false)}) + "}");
    // Both answers must be in before the kill, since the test is about parts the client was told
    // were accepted.
    ASSERT_EQ(answered_ids(out).size(), 2u) << out;
    // SIGKILL cannot be caught, so the server gets no chance to save anything on its way out;
    // parts 1 and 3 must have been stored by then.
    ASSERT_NE(server->stop(SIGKILL), -1);
    // The same Zekd object starts again, with the configuration and port it had, and the centre
    // was never stopped.
    ASSERT_TRUE(server->start()) << server->output();
    out = client(R"({"submit":)" + json_array({part(Marking::kHeader, 9, 2, false)}) + "}");
    ASSERT_EQ(answered_ids(out).size(), 1u) << out;
    auto got = wait_messages(1);
    ASSERT_EQ(got.size(), 1u) << centre->out();
    // The parts came as 1, 3 and, after the restart, 2; the text must still follow their numbers.
    EXPECT_EQ(octets_of(got[0]["text"]), std::string(kTexts[0]) + kTexts[1] + kTexts[2]);
    stop();
}

TEST_F(SmppMergeIn, APartWhoseCompanionsNeverComeGoesOnAlone)
{
    // MERGE_EXPIRES goes in as a global key, with no extra lines for "in". The wait for the part
    // must end within the 20 seconds that wait_messages allows.
    ASSERT_TRUE(start("{}", "", "MERGE_EXPIRES=1\n")) << server->output();
    std::string out = client(R"({"submit":)" + json_array({part(Marking::kHeader, 5, 1, false)}) + "}");
    ASSERT_EQ(answered_ids(out).size(), 1u) << out;
    auto got = wait_messages(1);
    ASSERT_EQ(got.size(), 1u) << centre->out();
    // Only the first text is expected, with nothing put in place of parts 2 and 3.
    EXPECT_EQ(octets_of(got[0]["text"]), kTexts[0]);
    EXPECT_NE(got[0]["udh"], "-") << "the part keeps its header";
    stop();
}

}  // namespace
