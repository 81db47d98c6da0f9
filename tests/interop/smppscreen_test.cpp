// Address screening and flood control in the built zekd server, between
// independently written SMPP peers of the npm package "smpp": a client
// binds to an incoming connector with black and white lists or FLOOD and
// submits; the server answers each submit_sm with the status its lists or
// its flood filter decide, and routes what passes to the npm message
// centre.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

// The name is the one under which the file is written to the server's directory, and it must match
// the value of BLACKLIST= or WHITELIST= in the same case.
struct File {
    const char* name;
    const char* text;
};

// One server run. The files and the two strings of extra keys become its configuration, messages
// is what the client submits, and the other fields are what must be seen at the client, in the
// server's log and at the centre.
struct ScreenCase {
    const char* label;
    std::vector<File> files;
    std::string general_extra;  // global keys
    std::string incoming_extra; // keys of the client's connector
    std::string messages;       // submit_sm parameters, JSON
    // One line per message, in the order submitted. The answer to the bind is left out here
    // because the test puts it in front itself.
    std::vector<std::string> answers;
    const char* ending;          // "unbound" or "closed"
    const char* logged;          // a screening line the server writes once, or nullptr
    // Equals the number of answers with status 0, as a refused message must not be routed.
    size_t arrived;              // messages the centre gets
};

// The search resumes one character after each hit, so overlapping matches would count too. The log
// lines looked for here cannot overlap themselves.
size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// Builds one JSON object by plain joining, without escaping, so source and dest must hold no
// quotes or backslashes. Callers put the commas and the square brackets around several of them.
std::string submit(const char* source, const char* dest)
{
    return std::string(R"({"source_addr":")") + source + R"(","destination_addr":")" + dest +
           R"(","short_message":"hi"})";
}

/* The demo client's incoming connector on port, routing to the npm
 * centre's outgoing connector on centre_port. */
void configure(const zektest::Zekd& server, int port, const std::string& centre_port, const std::string& general,
               const std::string& incoming)
{
    server.dir().write("users", "demo demopass\n");
    // The general keys go ahead of the first CONNECTOR block, which makes them global, and the
    // incoming keys go inside the block of "in". Each extra key must end with a newline, or it
    // would run into the CONNECTOR or the closing ">" that follows it.
    server.configure(general + "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                     std::to_string(port) + "\nUSERS=users\nROUTE=centre\n" + incoming +
                     ">\n"
                     "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     centre_port + "\nUSERNAME=zek\nPASSWORD=pw\n>\n");
}

// In the first case 4611111 is listed without a keyword and is matched as a sender, giving 10.
// 4670000002 is listed with REJECT destaddr and gives 11, 4670000003 with LOG passes but is
// logged, and 4670000004 is not listed and passes. That makes two zeros, so arrived is 2. In the
// last case three equal messages meet a limit of two, so the answers are 0, 0 and 20, and the
// centre gets 2.
const ScreenCase kCases[] = {
    {"connector black list: senders get 10, receivers 11, LOG passes with one line",
     {{"black", "4611111\n4670000002\tREJECT destaddr\n4670000003\tLOG destaddr\n"}},
     "",
     "BLACKLIST=black\n",
     "[" + submit("4611111", "4670000001") + "," + submit("4612345", "4670000002") + "," +
         submit("4612345", "4670000003") + "," + submit("4612345", "4670000004") + "]",
     {"answer submit_sm_resp 10", "answer submit_sm_resp 11", "answer submit_sm_resp 0",
      "answer submit_sm_resp 0"},
     "unbound",
     "Receiver 4670000003 from IP 127.0.0.1 acccessing connector in logged by the Connector Blacklist",
     2},
    {"connector white list of receivers admits only its numbers, every sender",
     {{"white", "4670000001\tOK destaddr\n4670000002\tOK destaddr\n"}},
     "",
     "WHITELIST=white\n",
     "[" + submit("4611111", "4670000001") + "," + submit("4612345", "4670000005") + "," +
         submit("4699999", "4670000002") + "]",
     {"answer submit_sm_resp 0", "answer submit_sm_resp 11", "answer submit_sm_resp 0"},
     "unbound",
     "Receiver 4670000005 from IP 127.0.0.1 acccessing connector in rejected by the Connector Whitelist",
     2},
    {"global black list of senders",
     {{"gblack", "46666*\n"}},
     "BLACKLIST=gblack\n",
     "",
     "[" + submit("4666601", "4670000001") + "," + submit("4612345", "4670000001") + "]",
     {"answer submit_sm_resp 10", "answer submit_sm_resp 0"},
     "unbound",
     "rejected by the General Blacklist",
     1},
    {"FLOOD 1m:2: the third message to one number is refused and the session closed",
     {},
     "",
     "FLOOD=1m:2\n",
     "[" + submit("4612345", "4670000001") + "," + submit("4612345", "4670000001") + "," +
         submit("4612345", "4670000001") + "]",
     {"answer submit_sm_resp 0", "answer submit_sm_resp 0", "answer submit_sm_resp 20"},
     "closed",
     nullptr,
     2},
};

TEST(ZekdScreening, ListsAndFloodDecideTheClientsStatus)
{
    ZEK_REQUIRE_NPM_PEERS();
    for (const ScreenCase& c : kCases) {
        SCOPED_TRACE(c.label);
        // Server and centre are new for each case, so the log, the centre's output and the flood
        // counts start empty and the expected numbers hold for that case alone.
        zektest::Zekd server;
        zektest::Peer centre({"node", kPeers + "smppmsg_centre.js"});
        std::vector<std::string> centre_port = centre.wait_for("port ");
        ASSERT_EQ(centre_port.size(), 1u) << centre.err();
        int port = zektest::free_port();
        // The lists must be in place before the server starts, since the configuration refers to
        // them by name.
        for (const File& f : c.files)
            server.dir().write(f.name, f.text);
        configure(server, port, centre_port[0], c.general_extra, c.incoming_extra);
        ASSERT_TRUE(server.start()) << server.output();

        zektest::Peer client({"node", kPeers + "smppscreen_client.js", std::to_string(port), "demo", "demopass",
                              c.messages});
        // The client has to finish first, because the checks below read its complete output.
        EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
        std::vector<std::string> answers = {"answer bind_transceiver_resp 0"};
        answers.insert(answers.end(), c.answers.begin(), c.answers.end());
        // Compares the whole list, so a missing, extra or reordered answer fails as well as a
        // wrong status.
        EXPECT_EQ(lines_with(client.out(), "answer"), answers) << client.out() << client.err();
        EXPECT_EQ(lines_with(client.out(), c.ending).size(), 1u) << client.out();

        EXPECT_EQ(centre.wait_for("got submit_sm", c.arrived, std::chrono::seconds(20)).size(), c.arrived)
            << centre.out();
        // The flood case names no log line and skips both log checks. Here the test waits for the
        // line to appear while the server still runs.
        if (c.logged != nullptr) {
            EXPECT_TRUE(server.wait_log("debug", c.logged)) << server.log("debug");
        }
        EXPECT_EQ(server.stop(), 0);
        if (c.logged != nullptr) {
            // Counted after the stop, when the server can add nothing more, so a line logged twice
            // would show up.
            EXPECT_EQ(count_of(server.log("debug"), c.logged), 1u);
        }
        expect_clean_output(server);
    }
}

/* --reload reads the global lists again: a sender the new list names is
 * refused from then on, one the old list named passes. */
TEST(ZekdScreening, ReloadReplacesTheGlobalLists)
{
    ZEK_REQUIRE_NPM_PEERS();
    zektest::Zekd server;
    zektest::Peer centre({"node", kPeers + "smppmsg_centre.js"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.err();
    int port = zektest::free_port();
    server.dir().write("gblack", "4611111\n");
    configure(server, port, centre_port[0], "BLACKLIST=gblack\n", "");
    ASSERT_TRUE(server.start()) << server.output();
    const std::string messages = "[" + submit("4611111", "4670000001") + "," + submit("4622222", "4670000001") + "]";
    // Each call binds a new client and sends the same two messages, so the two results differ by
    // the lists alone. The check inside is an EXPECT because gtest's ASSERT macros cannot be used
    // in a function that returns a value.
    auto statuses = [&] {
        zektest::Peer client(
            {"node", kPeers + "smppscreen_client.js", std::to_string(port), "demo", "demopass", messages});
        EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
        return lines_with(client.out(), "answer submit_sm_resp");
    };
    EXPECT_EQ(statuses(), (std::vector<std::string>{"answer submit_sm_resp 10", "answer submit_sm_resp 0"}));
    // The file keeps its name and the configuration stays as it was, so just the content changes.
    // The two senders swap places: 4611111 goes from 10 to 0 and 4622222 from 0 to 10.
    server.dir().write("gblack", "4622222\n");
    ASSERT_TRUE(server.reload()) << server.output();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"answer submit_sm_resp 0", "answer submit_sm_resp 10"}));
    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

}  // namespace
