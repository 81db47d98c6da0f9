// zeksend run as a process: its command line (a table of wrong and right
// argument sets), its output and exit status for each answer of a canned
// XLP server, option keys, batches, SMPP straight to an npm "smpp" centre
// (submission, refusal, receipt wait, query), and the road through the
// built zekd to an npm "smpp" centre.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/tshark.h"
#include "support/zekd.h"
#include "tools/tooltest.h"

namespace {

using zektest::RunResult;
using zektest::ToolDir;
using zektest::XlpResponder;

// Drives zeksend as a child process and compares its exit status and output with what the other
// side recorded. That side is a canned XLP server, an npm SMPP centre, an HTTP stub, a frame
// recorder or a real zekd with a centre behind it. Each canned peer prints the port it listens on;
// the test writes that port into a client.cfg of its own, runs the tool and then reads the peer's
// output. That output can lag behind the tool's exit, so some checks wait for a line or poll until
// the expected number has come.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kInterop = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

TEST(Zeksend, WrongArgumentsEndBeforeAnyConnection)
{
    // A live server is used so that a case which got past the argument check would leave a log-on
    // in its requests.
    XlpResponder server;
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    const std::string long_recipient(256, '4');
    // The place of --host matters in the last two rows: after both positionals it gives the
    // general message and 4, while alone it gives a message of its own and 1. 414 fails as hex for
    // its odd length, 4G for its second digit, and xlp because protocol names are taken in upper
    // case.
    const struct {
        const char* label;
        std::vector<std::string> args;
        int status;
        const char* printed; /* a part of the output */
    } cases[] = {
        {"no arguments", {}, 4, "Wrong arguments"},
        {"recipient only", {"4670000001"}, 4, "Wrong arguments"},
        {"three positionals", {"4670000001", "a", "b"}, 4, "Wrong arguments"},
        {"file and DESTADDR allow no positional", {"--file", "/etc/hostname", "-o", "DESTADDR=1", "4670000001"}, 4,
         "Wrong arguments"},
        {"batch takes no positional", {"-b", "/nonexistent", "4670000001"}, 4, "Wrong arguments"},
        {"odd hex", {"--hex", "4670000001", "414"}, 4, "Not a valid hex message."},
        {"not hex", {"--hex", "4670000001", "4G"}, 4, "Not a valid hex message."},
        {"unknown protocol", {"--protocol", "xlp", "4670000001", "a"}, 4, "Invalid protocol."},
        {"unknown option", {"--frobnicate", "4670000001", "a"}, 4, "Invalid option --frobnicate\n"},
        {"option without =", {"-o", "DESTADDR", "4670000001", "a"}, 4, "Missing '=' in -o parameter"},
        {"long recipient", {long_recipient, "a"}, 4, "Wrong arguments"},
        {"query over XLP", {"--query", "4670000001", "233703"}, 4, "Wrong arguments"},
        {"value missing", {"4670000001", "a", "--host"}, 4, "Wrong arguments"},
        {"option value missing", {"--host"}, 1, "Option --host requires an argument."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RunResult r = tool.run("zeksend", c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(has(r.out, c.printed)) << r.out;
    }
    EXPECT_TRUE(server.requests(1).empty()) << "no case connected: " << server.out();
}

TEST(Zeksend, HelpPrintsTheOptions)
{
    ToolDir tool;
    // No server is started: help has to end with 0 without connecting to the configured port.
    tool.config_for(1);
    // The long option is accepted with a single dash too.
    for (const char* option : {"--help", "-help"}) {
        RunResult r = tool.run("zeksend", {option});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has(r.out, "Syntax:\nzeksend [options] recipient \"message\"\n\n")) << r.out;
        EXPECT_TRUE(has(r.out, "--url <url>               URL to use for the HTTP based protocols\n")) << r.out;
    }
}

TEST(Zeksend, ExitStatusFollowsTheServersAnswer)
{
    // The return code in key 40 becomes the exit status, also for 14, which has no text of its
    // own. In the last row the answer has an id but no code: the id is still printed, the code
    // counts as -1 and the status is 101.
    const struct {
        const char* reply;
        int status;
        const char* printed;
    } cases[] = {
        {R"([[1, "4711"], [40, "0"]])", 0, "4711\n"},
        {R"([[40, "8"]])", 8, "Invalid destination address\n"},
        {R"([[40, "9"]])", 9, "Invalid source address\n"},
        {R"([[40, "11"]])", 11, "Invalid message\n"},
        {R"([[40, "15"]])", 15, "Failed, invalid UDH.\n"},
        {R"([[40, "16"]])", 16, "Insufficient credits\n"},
        {R"([[40, "17"]])", 17, "High load on server, come back later.\n"},
        {R"([[40, "20"]])", 20, "No valid route\n"},
        {R"([[40, "14"]])", 14, "Unknown error, 14.\n"},
        {R"([[1, "4711"]])", 101, "4711\nUnknown error, -1.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        XlpResponder server(std::string(R"({"2": )") + c.reply + "}");
        ASSERT_GT(server.port(), 0);
        ToolDir tool;
        tool.config_for(server.port());
        RunResult r = tool.run("zeksend", {"4670000001", "hello"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.printed);
        std::vector<std::string> sent = server.requests(2);
        // Exactly one submission, so a refusal does not make the tool send the message again.
        ASSERT_EQ(sent.size(), 1u) << server.out();
        EXPECT_TRUE(has(sent[0], "8=4670000001")) << sent[0];
        EXPECT_TRUE(has(sent[0], "16=68656C6C6F")) << "the message travels hex-encoded: " << sent[0];
    }
}

TEST(Zeksend, QuietPrintsNoId)
{
    XlpResponder server(R"({"2": [[1, "4711"], [40, "0"]]})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    RunResult r = tool.run("zeksend", {"-q", "4670000001", "hello"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Quiet silences the output, not the log, so the log is where an error hidden by -q would be
    // seen.
    EXPECT_FALSE(has(tool.tool_log("zeksend"), "ERROR")) << "a normal run logs no error: " << tool.tool_log("zeksend");
}

TEST(Zeksend, MessageOptionKeys)
{
    XlpResponder server(R"({"2": [[1, "1"], [40, "0"]]})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    // Numeric keys follow the C prefixes: 0x5 is key 5 and 012 is octal, so key 10. 99999999999 is
    // too large for a key and is reported, NOSUCHKEY is no known name, and neither is sent.
    // SOURCEADDR travels as key 2.
    RunResult r = tool.run("zeksend", {"-o", "0x5=hexkey", "-o", "012=octalkey", "-o", "99999999999=big", "-o",
                                       "NOSUCHKEY=x", "-o", "SOURCEADDR=123", "-o", "SOURCEADDR=456", "4670000001",
                                       "hello"});
    // A message option that can't be used is left out; it does not stop the submission.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Invalid message option 99999999999.\n")) << r.out;
    std::vector<std::string> sent = server.requests(2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(has(sent[0], "5=hexkey")) << sent[0];
    EXPECT_TRUE(has(sent[0], "10=octalkey")) << sent[0];
    EXPECT_TRUE(has(sent[0], "2=123 2=456")) << "a key given twice is sent twice: " << sent[0];
    EXPECT_FALSE(has(sent[0], "=big")) << sent[0];
    EXPECT_FALSE(has(sent[0], "=x")) << sent[0];
}

TEST(Zeksend, HexAndFileMessages)
{
    XlpResponder server(R"({"2": [[1, "1"], [40, "0"]]})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    // The length is given because the string holds a NUL, at which the constructor would otherwise
    // stop. The four octets 61 00 62 0A must all arrive, the final newline included.
    tool.dir().write("body", std::string("a\0b\n", 4));
    EXPECT_EQ(tool.run("zeksend", {"--hex", "4670000001", "00ff41"}).status, 0);
    // With --file the message comes from the file, so the one positional left is the recipient.
    EXPECT_EQ(tool.run("zeksend", {"--file", tool.dir().file("body"), "4670000002"}).status, 0);
    // DESTADDR supplies the recipient as well, which leaves no positional at all.
    EXPECT_EQ(tool.run("zeksend", {"--file", tool.dir().file("body"), "-o", "DESTADDR=4670000003"}).status, 0);
    RunResult missing = tool.run("zeksend", {"--file", tool.dir().file("nosuch"), "4670000004"});
    // A message file that can't be opened gives 101, and nothing is submitted for it: the server
    // sees three submissions from four runs.
    EXPECT_EQ(missing.status, 101);
    EXPECT_TRUE(has(missing.out, "Couldn't open `" + tool.dir().file("nosuch") + "': No such file or directory\n"))
        << missing.out;
    std::vector<std::string> sent = server.requests(2);
    ASSERT_EQ(sent.size(), 3u) << server.out();
    // The digits were given in lower case and are sent in upper case.
    EXPECT_TRUE(has(sent[0], "16=00FF41")) << sent[0];
    EXPECT_TRUE(has(sent[1], "8=4670000002")) << sent[1];
    EXPECT_TRUE(has(sent[1], "16=6100620A")) << sent[1];
    EXPECT_TRUE(has(sent[2], "8=4670000003")) << sent[2];
}

TEST(Zeksend, QuerySubmissionNeedsNoPositionals)
{
    XlpResponder server(R"({"2": [[40, "0"]]})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    // Without any argument zeksend ends with 4; this option alone lifts the need for a recipient
    // and a message. It travels as key 36.
    RunResult r = tool.run("zeksend", {"-o", "SMSCOP=8"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> sent = server.requests(2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(has(sent[0], "36=8")) << sent[0];
    EXPECT_TRUE(has(sent[0], "8= ") || sent[0].find("8=") != std::string::npos) << sent[0];
    EXPECT_TRUE(has(sent[0], "16=")) << sent[0];
}

TEST(Zeksend, BatchSkipsBlankLinesAndStopsAtABadOne)
{
    // Inside a batch the server answers only its end.
    XlpResponder server(R"({"2": null, "5": [[40, "0"]]})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    tool.dir().write("batch", "\n4670000001 first message \n4670000002\n4670000003 never\n");
    RunResult r = tool.run("zeksend", {"-b", tool.dir().file("batch")});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_TRUE(has(r.err, "zeksend: parse error on line 3 in file `" + tool.dir().file("batch") + "'\n")) << r.err;
    // Operation 4 opens the batch and operation 5 closes it. Both are sent once even though the
    // file turned out to be faulty, and the message read before the fault has been submitted.
    EXPECT_EQ(server.requests(4).size(), 1u);
    std::vector<std::string> sent = server.requests(2);
    ASSERT_EQ(sent.size(), 1u) << server.out();
    EXPECT_TRUE(has(sent[0], "8=4670000001")) << sent[0];
    EXPECT_TRUE(has(sent[0], "16=6669727374206D65737361676520")) << "trailing blanks stay: " << sent[0];
    EXPECT_EQ(server.requests(5).size(), 1u) << "the batch is closed";
}

TEST(Zeksend, BatchEndsWithTheServersVerdict)
{
    // The submissions get no answer of their own. The code in the answer to operation 5 stands for
    // the whole batch, and maps to a status and text as it does for a single message.
    XlpResponder server(R"({"2": null, "5": [[40, "11"]]})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    tool.dir().write("batch", "4670000001 one\n4670000002 two\n");
    RunResult r = tool.run("zeksend", {"--batch", tool.dir().file("batch")});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.out, "Invalid message\n");
    EXPECT_EQ(server.requests(2).size(), 2u);
    RunResult missing = tool.run("zeksend", {"--batch", tool.dir().file("nosuch")});
    // 4 here, unlike the 101 for a --file that can't be opened.
    EXPECT_EQ(missing.status, 4);
    EXPECT_EQ(missing.out, "Could not open batch file " + tool.dir().file("nosuch") + ".\n");
}

// An npm message centre for one test, steered by a JSON object of options. The constructor waits
// until the centre has said which port it listens on; port() stays -1 when that never comes, so
// the tests check it before they write the settings.
class SmppCentre {
public:
    explicit SmppCentre(const std::string& options = "{}")
        : peer_({"node", kInterop + "zeksend_centre.js", options})
    {
        std::vector<std::string> port = peer_.wait_for("port ");
        port_ = port.empty() ? -1 : std::stoi(port[0]);
    }
    int port() const { return port_; }
    const zektest::Peer& peer() const { return peer_; }

private:
    zektest::Peer peer_;
    int port_ = -1;
};

TEST(ZeksendSmpp, SubmitWaitForTheReceiptAndUnbind)
{
    ZEK_REQUIRE_NPM_PEERS();
    SmppCentre centre(R"({"dlr": true})");
    ASSERT_GT(centre.port(), 0);
    ToolDir tool;
    tool.config_for(centre.port(), "tooluser", "pw");
    // --waitdlr keeps the session open after the answer, for up to ten seconds, so that the
    // receipt can arrive on it.
    RunResult r = tool.run("zeksend", {"--protocol", "SMPP", "-o", "SOURCEADDR=12345", "--waitdlr", "10",
                                       "4670000001", "hello smpp"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "M1\nCommand 5 (DLR)\nState 2\n") << "the centre's message id, then the receipt";
    std::vector<std::string> got = centre.peer().wait_for("got submit_sm dest=");
    ASSERT_EQ(got.size(), 1u) << centre.peer().out();
    EXPECT_EQ(got[0], "4670000001");
    // The source and the text are looked for in the raw output; the newline in the pattern makes
    // sure that nothing follows the text.
    EXPECT_TRUE(has(centre.peer().out(), "src=12345 text=hello smpp\n")) << centre.peer().out();
    EXPECT_EQ(centre.peer().wait_for("got unbind").size(), 1u) << centre.peer().out();
}

/* A message the server holds for the tool's user may come before the
 * answer to the submission: it is no answer. The tool takes the
 * submit_sm_resp of its own sequence number, answers the message with a
 * temporary error (the server keeps it for the user's own client), takes
 * only the receipt of its own message, and ends non-zero when the answer
 * never comes. */
TEST(ZeksendSmpp, AMessageQueuedForTheUserIsNoAnswer)
{
    ZEK_REQUIRE_NPM_PEERS();
    // The rows differ in what the centre sends around its answer. Status 100 is the temporary
    // error with which the tool puts a foreign message off, and 0 accepts its own receipt, so the
    // second row expects two put off and the last taken. In the third row the centre hangs up
    // without an answer, which gives 102.
    struct Case {
        const char* label;
        const char* options;
        std::vector<std::string> args;
        int status;
        std::string printed;
        std::vector<std::string> answers; /* the centre's deliver_sm, in order */
    } cases[] = {
        {"before the answer", R"({"queued": true})", {}, 0, "M1\n", {"100"}},
        {"before the answer and the receipt", R"({"queued": true, "dlr": true})", {"--waitdlr", "10"}, 0,
         "M1\nCommand 5 (DLR)\nState 2\n", {"100", "100", "0"}},
        {"and no answer", R"({"queued": true, "hangup": true})", {}, 102, "Unknown error, -2.\n", {"100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SmppCentre centre(c.options);
        ASSERT_GT(centre.port(), 0);
        ToolDir tool;
        tool.config_for(centre.port(), "tooluser", "pw");
        std::vector<std::string> args{"--protocol", "SMPP"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"4670000001", "hello"});
        RunResult r = tool.run("zeksend", args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.printed);
        // The whole list is compared, so the order of the answers counts as well as their number.
        EXPECT_EQ(centre.peer().wait_for("got deliver_sm_resp status=", c.answers.size(), std::chrono::seconds(30)),
                  c.answers)
            << centre.peer().out();
        // Where the centre hung up there is no session left to unbind.
        if (c.status == 0) {
            EXPECT_EQ(centre.peer().wait_for("got unbind").size(), 1u) << centre.peer().out();
        }
    }
}

TEST(ZeksendSmpp, RefusedSubmissionEndsNonZero)
{
    ZEK_REQUIRE_NPM_PEERS();
    SmppCentre centre(R"({"status": 88})");
    ASSERT_GT(centre.port(), 0);
    ToolDir tool;
    tool.config_for(centre.port());
    RunResult r = tool.run("zeksend", {"--protocol", "SMPP", "4670000001", "hello"});
    // Over SMPP the centre's status is printed but does not become the exit status: any reader of
    // the status sees 102, not 88. The text gives the number twice, 0x58 being 5 * 16 + 8 = 88.
    EXPECT_EQ(r.status, 102) << r.out;
    EXPECT_TRUE(has(r.out, "Refused, command status 88 (0x58).\n")) << r.out;
}

TEST(ZeksendSmpp, QueryCarriesTheGivenId)
{
    ZEK_REQUIRE_NPM_PEERS();
    SmppCentre centre(R"({"state": 3})");
    ASSERT_GT(centre.port(), 0);
    ToolDir tool;
    tool.config_for(centre.port());
    // With --query the second positional is the id to ask about, not a message.
    RunResult r = tool.run("zeksend", {"--protocol", "SMPP", "--query", "4670000001", "C0FFEE"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "State 3\nError 0\n");
    // MESSAGEIDIN takes precedence: the centre is asked for 42, and the positional is needed only
    // to make up the argument count.
    r = tool.run("zeksend", {"--protocol", "SMPP", "--query", "-o", "MESSAGEIDIN=42", "4670000001", "ignored"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Two runs against the same centre, one query each, so the ids stand in the order of the runs.
    std::vector<std::string> ids = centre.peer().wait_for("got query_sm id=", 2);
    ASSERT_EQ(ids.size(), 2u) << centre.peer().out();
    EXPECT_EQ(ids[0], "C0FFEE");
    EXPECT_EQ(ids[1], "42");
}

/* zekd with an XLP connector routing to an outgoing SMPP connector bound
 * to an npm "smpp" centre, and an incoming SMPP connector. */
class ZeksendRoad : public ::testing::Test {
protected:
    // Brings up the whole road in the order the ports require: the centre first, because its port
    // goes into the configuration of the outgoing connector, then the configuration, then the
    // server. Returns false when the centre gives no port, or the server does not start or does
    // not listen on the XLP port. A test must check for the npm peers before calling this, as it
    // runs node.
    bool start()
    {
        centre = std::make_unique<zektest::Peer>(std::vector<std::string>{"node", kInterop + "smpproad_centre.js"});
        std::vector<std::string> port = centre->wait_for("port ");
        if (port.size() != 1)
            return false;
        xlp_port = zektest::free_port();
        smpp_port = zektest::free_port();
        ucp_port = zektest::free_port();
        cimd2_port = zektest::free_port();
        // The same name and password that ToolDir::config_for writes by default, so the tools log
        // on without further settings.
        server.dir().write("users", "demo demopass\n");
        // Four incoming connectors, one for each protocol, share the route to the single outgoing
        // connector, so whatever the tool submits comes out at the same centre. The connector for
        // CIMD2 names no users file.
        server.configure("CONNECTOR xlp <\nPROTOCOL=XLP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                         std::to_string(xlp_port) +
                         "\nUSERS=users\nROUTE=centre\n>\n"
                         "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                         std::to_string(smpp_port) +
                         "\nUSERS=users\nROUTE=centre\n>\n"
                         "CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         std::to_string(ucp_port) +
                         "\nUSERS=users\nROUTE=centre\n>\n"
                         "CONNECTOR cimdin <\nPROTOCOL=CIMD2\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         std::to_string(cimd2_port) +
                         "\nROUTE=centre\n>\n"
                         "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         port[0] + "\nUSERNAME=zek\nPASSWORD=pw\n>\n");
        return server.start() && zektest::listening(xlp_port);
    }
    // The destinations in the order the centre received them, read afresh from its output on each
    // call. Repeats are kept, since the test counts them.
    std::vector<std::string> destinations() const
    {
        std::vector<std::string> out;
        for (const std::string& line : zektest::lines_with(centre->out(), "got submit_sm "))
            out.push_back(zektest::fields_of(line)["dest"]);
        return out;
    }

    // Declared before the centre and so destroyed after it. A test that ends early leaves the
    // running server to Zekd's destructor, which kills it and removes its shared memory segment.
    zektest::Zekd server;
    std::unique_ptr<zektest::Peer> centre;
    int xlp_port = 0;
    int smpp_port = 0;
    int ucp_port = 0;
    int cimd2_port = 0;
};

TEST_F(ZeksendRoad, MessagesReachTheCentreOnceEach)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start()) << server.output();
    ToolDir tool;
    tool.config_for(xlp_port);
    RunResult r = tool.run("zeksend", {"4670000001", "over xlp"});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(r.out.empty());
    // stoll stops at the newline after the id but throws when there is no number at all, hence the
    // check for empty output just before.
    EXPECT_GT(std::stoll(r.out), 0) << "the message id: " << r.out;

    std::string batch;
    // Adding to 100000 keeps the numbers equally long and distinct, from 4671100000 to 4671100099;
    // the single messages use 4670 and can't be mistaken for them.
    for (int i = 0; i < 100; i++)
        batch += "4671" + std::to_string(100000 + i) + " batch message " + std::to_string(i) + "\n";
    tool.dir().write("batch", batch);
    r = tool.run("zeksend", {"-b", tool.dir().file("batch")});
    EXPECT_EQ(r.status, 0) << r.out;

    // client.cfg holds one port, so each connector gets an installation directory of its own.
    ToolDir smpp;
    smpp.config_for(smpp_port);
    r = smpp.run("zeksend", {"--protocol", "SMPP", "4670000002", "over smpp"});
    EXPECT_EQ(r.status, 0) << r.out;

    for (const auto& [protocol, port, dest] : {std::tuple{"UCP", ucp_port, "4670000003"},
                                                std::tuple{"CIMD2", cimd2_port, "4670000004"}}) {
        ToolDir other;
        other.config_for(port);
        r = other.run("zeksend", {"--protocol", protocol, dest, "over another protocol"});
        EXPECT_EQ(r.status, 0) << protocol << ": " << r.out;
    }

    // 104 is 1 over XLP, 100 from the batch, 1 over SMPP and 1 each over UCP and CIMD2. The server
    // passes messages on after the tool has ended, so this has to wait. The comparison is >= so
    // that a message sent twice does not hold up the wait; the counts below find it.
    EXPECT_TRUE(zektest::poll_until([&] { return destinations().size() >= 104; }, std::chrono::seconds(60)))
        << centre->out();
    std::vector<std::string> dests = destinations();
    // A count of exactly one tells both a lost message, 0, and a repeated one, 2.
    std::multiset<std::string> seen(dests.begin(), dests.end());
    EXPECT_EQ(seen.count("4670000001"), 1u);
    EXPECT_EQ(seen.count("4670000002"), 1u);
    EXPECT_EQ(seen.count("4670000003"), 1u) << "UCP";
    EXPECT_EQ(seen.count("4670000004"), 1u) << "CIMD2";
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(seen.count("4671" + std::to_string(100000 + i)), 1u) << i;
    // Stop before looking at the output: leak reports are written when the process exits, so they
    // would not be there yet.
    EXPECT_EQ(server.stop(), 0);
    zektest::expect_clean_output(server);
}

/* The example installation as the README presents it, on free ports:
 * with the example's client.cfg, zeksend over XLP, SMPP and UCP each
 * reaches its connector, logs on, and prints the message's id. */
TEST(ZeksendExample, EachProtocolWorksWithTheExamplesSettings)
{
    zektest::Zekd server;
    // This writes the server's configuration and users, so it has to come before start(). The
    // result maps each port of the example to the free one that replaced it.
    std::map<std::string, int> ports = zektest::configure_example(server);
    ASSERT_FALSE(ports.empty());
    std::string settings = zektest::read_file(std::string(ZEK_SOURCE_DIR) + "/examples/install/client.cfg");
    // Carries the same replacement over to the client's settings, so PORT=2780 becomes the port
    // that the XLP connector now has. The newline in the pattern keeps 2780 from matching the
    // start of a longer number, and the 5 steps over PORT= itself. A port that the client's file
    // does not name is passed over.
    for (const auto& [example, used] : ports) {
        size_t at = settings.find("PORT=" + example + "\n");
        if (at != std::string::npos)
            settings.replace(at + 5, example.size(), std::to_string(used));
    }
    // Had the example's XLP port not been found above, the tool would try the original port; this
    // stops the test there instead.
    ASSERT_TRUE(has(settings, "PORT=" + std::to_string(ports["2780"]) + "\n")) << settings;
    ASSERT_TRUE(server.start()) << server.output() << server.log("general");
    ASSERT_TRUE(zektest::listening(ports["3024"]));

    ToolDir tool;
    // config() writes the file with mode 0600 by default, so no warning about other readers is
    // added to the one line expected below.
    tool.config(settings);
    for (const char* protocol : {"XLP", "SMPP", "UCP"}) {
        SCOPED_TRACE(protocol);
        RunResult r = tool.run("zeksend", {"--protocol", protocol, "4670000001", std::string("hello over ") + protocol});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_FALSE(r.out.empty());
        // The first newline is also the last character, so there is exactly one line.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line, the id: " << r.out;
    }
    EXPECT_FALSE(has(tool.tool_log("zeksend"), "ERROR")) << tool.tool_log("zeksend");
    EXPECT_FALSE(has(tool.tool_log("zeksend"), "Can't find a free trn value")) << tool.tool_log("zeksend");
    EXPECT_EQ(server.stop(), 0);
    zektest::expect_clean_output(server);
}

}  // namespace

namespace {

// An HTTP server that answers with the status it is given and prints a line for each request. As
// with the other peers, port() is -1 when it never reported a port.
class HttpStub {
public:
    explicit HttpStub(int status)
        : peer_({"python3", std::string(ZEK_SOURCE_DIR) + "/tests/tools/http_stub.py", std::to_string(status)})
    {
        std::vector<std::string> port = peer_.wait_for("port ");
        port_ = port.empty() ? -1 : std::stoi(port[0]);
    }
    int port() const { return port_; }
    // The lines are returned whole, with their leading got, so the tests compare them in that
    // form.
    std::vector<std::string> requests() const { return zektest::lines_with(peer_.out(), "got "); }

private:
    zektest::Peer peer_;
    int port_ = -1;
};

TEST(ZeksendMms, PostsThePduAndEndsByTheStatus)
{
    // Both protocols end by the HTTP status: 200 and 204 count as success, while 404 and 500 give
    // 101.
    const struct {
        const char* protocol;
        int http_status;
        int status;
    } cases[] = {{"MM1", 200, 0}, {"EAIF", 204, 0}, {"MM1", 500, 101}, {"EAIF", 404, 101}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + std::to_string(c.http_status));
        HttpStub stub(c.http_status);
        ASSERT_GT(stub.port(), 0);
        ToolDir tool;
        tool.config_for(stub.port());
        // The connection goes to HOST and PORT of client.cfg, where the stub listens. The URL
        // supplies only the path and the host name that the request carries, so mmsc.example is
        // never looked up or contacted. With --hex the body is sent as raw octets, which the stub
        // prints in lower-case hex.
        RunResult r = tool.run("zeksend", {"--protocol", c.protocol, "--hex", "--url",
                                           "http://mmsc.example:8080/mm1/in", "4670000001", "8C80983100"});
        EXPECT_EQ(r.status, c.status) << r.out;
        std::vector<std::string> got = stub.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0],
                  "got /mm1/in type=application/vnd.wap.mms-message host=mmsc.example body=8c80983100");
        EXPECT_TRUE(has(tool.tool_log("zeksend"), "sms_send: Got response status " + std::to_string(c.http_status)))
            << tool.tool_log("zeksend");
    }
}

TEST(ZeksendMms, BatchPostsOneRequestPerLine)
{
    HttpStub stub(200);
    ASSERT_GT(stub.port(), 0);
    ToolDir tool;
    tool.config_for(stub.port());
    // With --hex the message part of each batch line is decoded too, so the second request has the
    // two octets 8C 81 as its body.
    tool.dir().write("batch", "4670000001 8C80\n4670000002 8C81\n");
    RunResult r = tool.run("zeksend", {"--protocol", "MM1", "--hex", "--url", "http://127.0.0.1/mms", "-b",
                                       tool.dir().file("batch")});
    EXPECT_EQ(r.status, 0) << r.out;
    // The stub may still be printing the second line when the tool ends, and the check after this
    // one indexes that line.
    ASSERT_TRUE(zektest::poll_until([&] { return stub.requests().size() == 2; })) << r.out;
    EXPECT_TRUE(has(stub.requests()[1], "body=8c81")) << stub.requests()[1];
}

TEST(ZeksendMms, WithoutUsableUrlNothingIsSent)
{
    HttpStub stub(200);
    ASSERT_GT(stub.port(), 0);
    ToolDir tool;
    tool.config_for(stub.port());
    // No URL at all: 101, the status of a failed submission, and not the 4 of wrong arguments.
    EXPECT_EQ(tool.run("zeksend", {"--protocol", "MM1", "4670000001", "x"}).status, 101);
    // The bracket that opens the IPv6 address is never closed, so the URL can't be parsed.
    EXPECT_EQ(tool.run("zeksend", {"--protocol", "MM1", "--url", "http://[::1/x", "4670000001", "x"}).status, 101);
    EXPECT_TRUE(has(tool.tool_log("zeksend"), "sms_send: Illegal URI format")) << tool.tool_log("zeksend");
    EXPECT_TRUE(stub.requests().empty());
}

}  // namespace

namespace {

/* The frames a canned message centre of the protocol ("ucp" or "cimd2")
 * received from one zeksend run, and that run's result. */
struct Recorded {
    RunResult run;
    // Raw octets, turned back from the hex the recorder prints, in the order they were received.
    std::vector<std::string> frames;
};

// Runs one submission against a fresh recorder and a fresh installation, so calls don't affect
// each other. The protocol tells the recorder which frames to speak, option is the tool's
// --protocol value, and mode selects what the recorder sends besides its answers. The extra
// arguments go before the positionals.
Recorded record(const std::string& protocol, const std::string& option, const std::vector<std::string>& extra = {},
                const std::string& mode = "")
{
    zektest::Peer centre(
        {"python3", std::string(ZEK_SOURCE_DIR) + "/tests/tools/frame_recorder.py", protocol, mode});
    std::vector<std::string> port = centre.wait_for("port ");
    Recorded out;
    // Without a port the tool is not run and the frames stay empty.
    if (port.size() != 1)
        return out;
    ToolDir tool;
    tool.config_for(std::stoi(port[0]), "tooluser", "toolpw");
    std::vector<std::string> args{"--protocol", option, "-o", "SOURCEADDR=12345"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"4670000001", "Hello tshark"});
    out.run = tool.run("zeksend", args);
    for (const std::string& hex : centre.wait_for("frame ")) {
        std::string bytes;
        // Two digits make one octet: 41 becomes A. The bound i + 1 keeps substr on whole pairs, so
        // a single digit left at the end would be dropped.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.frames.push_back(bytes);
    }
    return out;
}

/* UCP: the log-on (operation 60 with the user and the password in
 * hexadecimal), then the submission; the centre's id of the message is
 * printed as over XLP. */
TEST(ZeksendFrames, UcpLogsOnThenSubmitsAndPrintsTheId)
{
    Recorded r = record("ucp", "UCP");
    EXPECT_EQ(r.run.status, 0) << r.run.out;
    EXPECT_EQ(r.run.out, "4670000001:261214120000\n");
    // Two frames are all that is expected: the log-on and the submission.
    ASSERT_EQ(r.frames.size(), 2u);
    // The columns of each row follow this list, so index 0 is the kind of frame, 1 the operation,
    // 2 the recipient, 3 the sender, 4 tshark's mark for a malformed frame and 5 the number of the
    // request.
    auto rows = zektest::tshark_fields(r.frames, "ucp",
                                       {"ucp.hdr.O_R", "ucp.hdr.OT", "ucp.parm.AdC", "ucp.parm.OAdC", "_ws.malformed",
                                        "ucp.hdr.TRN"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "'O'");
    EXPECT_EQ(rows[0][1], "60");
    EXPECT_EQ(rows[0][3], "tooluser");
    // Empty means that tshark found nothing malformed in the frame.
    EXPECT_EQ(rows[0][4], "");
    // The pairs 74 6F 6F 6C 70 77 spell toolpw, the password record() configures.
    EXPECT_TRUE(has(r.frames[0], "/1/746F6F6C7077/")) << "STYP 1, the password in hexadecimal: " << r.frames[0];
    EXPECT_EQ(rows[1][0], "'O'");
    EXPECT_EQ(rows[1][1], "51");
    EXPECT_EQ(rows[1][2], "4670000001");
    EXPECT_EQ(rows[1][3], "12345");
    EXPECT_EQ(rows[1][4], "");
    EXPECT_NE(rows[0][5], rows[1][5]) << "each request has its own number";
}

TEST(ZeksendFrames, Cimd2SubmissionDecodesInTshark)
{
    Recorded r = record("cimd2", "CIMD2");
    EXPECT_EQ(r.run.status, 0) << r.run.out;
    // Only the submission is recorded here; unlike in the UCP case there is no frame for a log-on
    // before it.
    ASSERT_EQ(r.frames.size(), 1u);
    auto rows = zektest::tshark_fields(r.frames, "cimd", {"cimd.opcode", "cimd.da", "cimd.ud", "_ws.col.Info"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "3");
    EXPECT_EQ(rows[0][1], "4670000001");
    EXPECT_EQ(rows[0][2], "Hello tshark");
    // Leaving out the first letter lets the search catch both Checksum and checksum in tshark's
    // remarks.
    EXPECT_EQ(rows[0][3].find("hecksum"), std::string::npos) << rows[0][3];
}

TEST(ZeksendFrames, Cimd2ReportWaitPrintsTheStatusReport)
{
    Recorded r = record("cimd2", "CIMD2", {"--waitdlr", "10"}, "report");
    EXPECT_EQ(r.run.status, 0) << r.run.out;
    // With the report wait the output is the report alone; the submission's id is not printed
    // before it.
    EXPECT_EQ(r.run.out, "Command 23 (err 0)\nState 4\n");
}

/* A message the centre holds for the user, sent before the answer to the
 * submission, is no answer in UCP or CIMD2 either: the id printed is the
 * answer's, and the report wait reads the report, not the late answer. */
TEST(ZeksendFrames, AMessageBeforeTheAnswerIsNoAnswer)
{
    // The UCP row waits for no report and so shows which id is printed. The CIMD2 row combines
    // both modes, so a late answer is on its way when the tool starts waiting for the report.
    struct Case {
        const char* protocol;
        const char* option;
        std::vector<std::string> extra;
        const char* mode;
        const char* printed;
    } cases[] = {
        {"ucp", "UCP", {}, "queued", "4670000001:261214120000\n"},
        {"cimd2", "CIMD2", {"--waitdlr", "10"}, "queued,report", "Command 23 (err 0)\nState 4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        Recorded r = record(c.protocol, c.option, c.extra, c.mode);
        EXPECT_EQ(r.run.status, 0) << r.run.out;
        EXPECT_EQ(r.run.out, c.printed);
    }
}

TEST(ZeksendFrames, DebugPrintsTheLogLines)
{
    Recorded r = record("ucp", "UCP", {"--debug"});
    EXPECT_EQ(r.run.status, 0) << r.run.out;
    // With --debug the log lines go to standard output, where the id is normally the only line.
    EXPECT_TRUE(has(r.run.out, " DEBUG")) << r.run.out;
    // The same submission without the option, to show that the log lines come from --debug alone.
    Recorded plain = record("ucp", "UCP");
    EXPECT_EQ(plain.run.out, "4670000001:261214120000\n") << "only the id, no log line";
    Recorded quiet = record("ucp", "UCP", {"--quiet"});
    EXPECT_EQ(quiet.run.status, 0);
    EXPECT_EQ(quiet.run.out, "");
}

}  // namespace
