// The start-up the tools share, run through zeksend and zekstat against a
// canned XLP server and an npm "smpp" message centre: the settings file
// and its faults, the command line over the file, refused connections,
// every answer to the log-on, and the silence of --quiet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "base/vbuf.h"
#include "connector/connector.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "store/sctsdb.h"
#include "support/connectors.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "tools/common/client.h"
#include "tools/tooltest.h"

namespace {

// Runs zeksend and zekstat as child processes and judges them by exit status, printed text, log
// lines and what the canned server recorded. Most cases follow one path: start the responder, put
// its port into client.cfg or the arguments, run the tool to its end, then read the responder's
// output. Peers and installation directories are local to a case, so no case depends on files
// another one left. Two of the ClientLayers cases call the library inside the test process
// instead, after client_install(). The variable below exists for its initialiser, which registers
// the connector environment before the tests run.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

using zektest::RunResult;
using zektest::ToolDir;
using zektest::XlpResponder;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/* Help and wrong arguments need no settings file; a run that needs the
 * file and has none says which file it looked for and why it failed. */
TEST(ClientStartup, WithoutSettingsFileHelpWorksAndARunSaysWhatIsMissing)
{
    // ToolDir creates only the log directory; as config() is not called here, opening client.cfg
    // fails with ENOENT.
    ToolDir tool;
    for (const char* program : {"zeksend", "zekstat"}) {
        SCOPED_TRACE(program);
        RunResult help = tool.run(program, {"--help"});
        EXPECT_EQ(help.status, 0) << help.out << help.err;
        EXPECT_TRUE(has(help.out, "Options:")) << help.out;
        RunResult wrong = tool.run(program, {"--frobnicate"});
        EXPECT_EQ(wrong.status, 4) << wrong.out;
        EXPECT_TRUE(has(wrong.out, "Invalid option --frobnicate\n")) << wrong.out;
        // zeksend needs a recipient and a message to get past its argument check and as far as the
        // settings file; zekstat gets there with no arguments.
        std::vector<std::string> args;
        if (std::string(program) == "zeksend")
            args = {"4670000001", "hello"};
        RunResult run = tool.run(program, args);
        EXPECT_EQ(run.status, 4);
        EXPECT_TRUE(has(run.out, "Could not read the settings file `" + tool.dir().file("client.cfg") +
                                     "': No such file or directory"))
            << run.out;
        // The fault is reported on standard output, so standard error has to stay empty.
        EXPECT_EQ(run.err, "");
    }
    // Without ZEKDIR: the default directory is named, and nothing is
    // printed about a log directory.
    RunResult help = zektest::run_program({"/usr/bin/env", "-u", "ZEKDIR", "-u", "ZEKLOGDIR",
                                           zektest::built_program("src/tools/zeksend/zeksend"), "--help"});
    // env -u took both variables out of what the child inherits, so the result does not depend on
    // the environment the tests were started in.
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // On a machine that has a real /etc/zek/client.cfg the tool would read it and the expected
    // message would not come, so this half runs only where the file is absent.
    if (access("/etc/zek/client.cfg", F_OK) != 0) {
        RunResult run = zektest::run_program({"/usr/bin/env", "-u", "ZEKDIR", "-u", "ZEKLOGDIR",
                                              zektest::built_program("src/tools/zekstat/zekstat")});
        EXPECT_EQ(run.status, 4);
        EXPECT_TRUE(has(run.out, "`/etc/zek/client.cfg': No such file or directory (ZEKDIR is not set")) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

/* Every setting given on the command line: no settings file is needed. */
TEST(ClientStartup, TheCommandLineAloneIsEnough)
{
    // The replies map an operation number to the key and value pairs of its answer. Here operation
    // 2, the submission, is answered with key 1, the id that gets printed, and key 40, the return
    // code. Operation 1, the log-on, has no entry and still succeeds.
    XlpResponder server(R"({"2": [[1, "78"], [40, "0"]]})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    RunResult r = tool.run("zeksend", {"--host", "127.0.0.1", "--port", std::to_string(server.port()), "--username",
                                       "demo", "--password", "demopass", "4670000001", "hello"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "78\n");
}

/* The tools' own lines go to a log of their own, never to the server's
 * general log in the same directory. */
TEST(ClientStartup, ToolsLogToALogOfTheirOwn)
{
    ToolDir tool;
    tool.config("HOST=127.0.0.1\nPORT " + std::to_string(zektest::free_port()) + "\n");
    for (const char* program : {"zeksend", "zekstat"}) {
        SCOPED_TRACE(program);
        std::vector<std::string> args;
        if (std::string(program) == "zeksend")
            args = {"4670000001", "hello"};
        tool.run(program, args);
        EXPECT_TRUE(has(tool.tool_log(program), "missing '=' in file")) << tool.tool_log(program);
    }
    // ToolDir makes the log directory but no file in it, so a file named general could only have
    // come from one of the two tools.
    EXPECT_NE(access(tool.dir().file("log/general").c_str(), F_OK), 0) << tool.general_log();
}

TEST(ClientStartup, SettingsFileFaultsAreWarningsWithTheirLineNumbers)
{
    XlpResponder server;
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config("# comment\nHOST=127.0.0.1\nPORT " + std::to_string(server.port()) + "\nport=" +
                std::to_string(server.port()) + "\nUSERNAME=demo\nPASSWORD=demopass\n");
    RunResult r = tool.run("zeksend", {"4670000001", "hello"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(has(r.out, "Server port missing.")) << r.out;
    std::string log = tool.tool_log("zeksend");
    EXPECT_TRUE(has(log, "missing '=' in file `" + tool.dir().file("client.cfg") + "' line 3")) << log;
    EXPECT_TRUE(has(log, "Unknown keyword in file " + tool.dir().file("client.cfg") + " line 4: port")) << log;
}

TEST(ClientStartup, CommandLineBeatsTheFileAndACarriageReturnStaysInTheValue)
{
    XlpResponder server(R"({"2": [[1, "77"], [40, "0"]]})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    // Nothing was listening on this port when it was drawn, so a successful run shows that --port
    // replaced the value from the file.
    int closed = zektest::free_port();
    tool.config("HOST=127.0.0.1\nPORT=" + std::to_string(closed) + "\nUSERNAME=demo\r\nPASSWORD=demopass\n");
    RunResult r = tool.run("zeksend", {"--port", std::to_string(server.port()), "4670000001", "hello"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "77\n");
    std::vector<std::string> logons = server.requests(1);
    ASSERT_EQ(logons.size(), 1u) << server.out();
    // The CR is part of the user name; the frame writes it as a blank.
    EXPECT_TRUE(has(logons[0], "22=demo  23=demopass")) << logons[0];
}

TEST(ClientStartup, MissingSettingsAreNamed)
{
    // No server is started for these cases. A missing host or port gives 2 and missing credentials
    // give 1, whereas a failed connection would give 3, so the settings are checked before port 1
    // is tried.
    const struct {
        const char* label;
        const char* config;
        int status;
        const char* printed;
    } cases[] = {
        {"no host", "PORT=1\nUSERNAME=a\nPASSWORD=b\n", 2, "Server host missing.\n"},
        {"no port", "HOST=127.0.0.1\nUSERNAME=a\nPASSWORD=b\n", 2, "Server port missing.\n"},
        {"no password", "HOST=127.0.0.1\nPORT=1\nUSERNAME=a\n", 1, "Username and password must be specified.\n"},
        {"no user", "HOST=127.0.0.1\nPORT=1\nPASSWORD=b\n", 1, "Username and password must be specified.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ToolDir tool;
        tool.config(c.config);
        RunResult r = tool.run("zeksend", {"4670000001", "hello"});
        EXPECT_EQ(r.status, c.status);
        // Equality, not a search: the one line is the whole output.
        EXPECT_EQ(r.out, c.printed);
    }
}

/* A port is a number from 1 to 65535, from the command line or the
 * settings file: anything else is refused with where it was given, and
 * nothing is sent (65536 + p would otherwise reach the server on p). */
TEST(ClientStartup, APortOutsideTheRangeIsRefusedWithWhereItWasGiven)
{
    XlpResponder server(R"({"2": [[1, "79"], [40, "0"]]})");
    ASSERT_GT(server.port(), 0);
    // With a server on 40000 this is 105536, whose low 16 bits are 40000 again. A port merely cut
    // to 16 bits would therefore find the live server, and the log-on would show up in its
    // requests.
    std::string wrapped = std::to_string(server.port() + 65536);
    const struct {
        const char* label;
        const char* program;
        std::string config_port;
        std::vector<std::string> args;
        std::string printed;
    } cases[] = {
        {"--port above the range", "zeksend", "", {"--port", wrapped, "4670000001", "hello"},
         "Invalid port `" + wrapped + "' (--port): a port is a number from 1 to 65535.\n"},
        {"--port a service name", "zekstat", "", {"--port", "smtp"}, "Invalid port `smtp' (--port)"},
        {"--port far above", "zeksend", "", {"--port", "99999999999", "4670000001", "hello"},
         "Invalid port `99999999999' (--port)"},
        {"PORT in the file", "zeksend", wrapped, {"4670000001", "hello"},
         "Invalid port `" + wrapped + "' (PORT on line 2 of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ToolDir tool;
        std::string port_line = c.config_port.empty() ? std::to_string(server.port()) : c.config_port;
        tool.config("HOST=127.0.0.1\nPORT=" + port_line + "\nUSERNAME=demo\nPASSWORD=demopass\n");
        RunResult r = tool.run(c.program, c.args);
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_TRUE(has(r.out, c.printed)) << r.out;
    }
    // One responder serves the whole table, so this single check at the end covers every row.
    EXPECT_TRUE(server.requests(1).empty()) << "no log-on reached the server:\n" << server.out();
}

TEST(ClientStartup, RefusedConnectionPrintsBothLines)
{
    ToolDir tool;
    tool.config_for(zektest::free_port());
    for (const char* program : {"zeksend", "zekstat"}) {
        SCOPED_TRACE(program);
        std::vector<std::string> args;
        if (std::string(program) == "zeksend")
            args = {"4670000001", "hello"};
        RunResult r = tool.run(program, args);
        EXPECT_EQ(r.status, 3);
        // 111 is ECONNREFUSED on Linux. Both tools print the same two lines, and nothing else.
        EXPECT_EQ(r.out, "Could not connect to server, errno=111.\nIs it running and does it have a connector for me?\n");
    }
}

TEST(ClientStartup, LogonAnswersEndWithFive)
{
    // Each reply becomes the answer to operation 1. Three codes have a text of their own; another
    // code, or an answer without key 40, falls back to the general one, and the status is 5
    // throughout.
    const struct {
        const char* label;
        const char* reply;
        const char* printed;
    } cases[] = {
        {"authentication", R"([[40, "3"]])", "Authentication failed.\n"},
        {"no access", R"([[40, "10"]])", "No access to server.\n"},
        {"credits", R"([[40, "16"]])", "Not enough credits.\n"},
        {"other code", R"([[40, "14"]])", "Unknown error.\n"},
        {"no RETCODE", R"([[105, "1"]])", "Unknown error.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        XlpResponder server(std::string(R"({"1": )") + c.reply + "}");
        ASSERT_GT(server.port(), 0);
        ToolDir tool;
        tool.config_for(server.port());
        RunResult r = tool.run("zeksend", {"4670000001", "hello"});
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.out, c.printed);
        EXPECT_TRUE(server.requests(2).empty()) << "nothing is sent after a refused log-on";
        // --quiet removes the text but not the status, so scripts can still tell a refused log-on.
        r = tool.run("zeksend", {"--quiet", "4670000001", "hello"});
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.out, "");
    }
}

TEST(ClientStartup, AdministratorFlagComesFromTheLogonReply)
{
    // Only the lowest bit of key 105 decides: 3 is binary 11 and gives YES, 2 is binary 10 and
    // gives NO.
    for (const char* isadmin : {"0", "1", "3", "2"}) {
        SCOPED_TRACE(isadmin);
        XlpResponder server(std::string(R"({"1": [[40, "0"], [105, ")") + isadmin + R"("]], "6": [[40, "0"]]})");
        ASSERT_GT(server.port(), 0);
        ToolDir tool;
        tool.config_for(server.port());
        RunResult r = tool.run("zekstat", {});
        EXPECT_EQ(r.status, 0) << r.out;
        bool admin = (std::stoi(isadmin) & 1) != 0;
        EXPECT_TRUE(has(r.out, admin ? "Administrator: YES\n" : "Administrator: NO\n")) << r.out;
        // Wait for the end of the session before counting operation 3; the tool may have exited
        // before the responder has printed the log-off.
        EXPECT_TRUE(server.wait_closed());
        EXPECT_EQ(server.requests(3).size(), 1u) << "the tool logs off";
    }
}

TEST(ClientStartup, SilentServerGivesFive)
{
    // A null reply means that the responder reads the request and sends nothing back.
    XlpResponder server(R"({"1": null})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    // The limit is above the default 60 seconds of ToolDir::run, to let the tool's own wait for an
    // answer run out first.
    RunResult r = tool.run("zeksend", {"4670000001", "hello"}, std::chrono::seconds(90));
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "No response from server.\n");
}

TEST(ClientStartup, SmppBindRefusedIsAccessDenied)
{
    ZEK_REQUIRE_NPM_PEERS();
    zektest::Peer centre({"node", std::string(ZEK_SOURCE_DIR) + "/tests/interop/smpp_server.js", "14"});
    std::vector<std::string> port = centre.wait_for("port ");
    ASSERT_EQ(port.size(), 1u);
    ToolDir tool;
    tool.config_for(std::stoi(port[0]), "tooluser", "toolpw");
    RunResult r = tool.run("zeksend", {"--protocol", "SMPP", "4670000001", "hello"});
    // The same status as a log-on refused over XLP, with a different text.
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "Access to server denied.\n");
    // The bind arriving under the configured name shows that the centre gave the refusal, and that
    // the run did not fail earlier.
    std::vector<std::string> binds = centre.wait_for("got bind_transceiver system_id=");
    ASSERT_EQ(binds.size(), 1u) << centre.out();
    EXPECT_EQ(binds[0], "tooluser");
}

TEST(ClientStartup, UnsupportedProtocolEndsWithFour)
{
    // The server is up and accepting, so status 4 can't be the result of a failed connection,
    // which would be 3.
    XlpResponder server;
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    RunResult r = tool.run("zeksend", {"--protocol", "OIS", "4670000001", "hello"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "Protocol not supported.\n");
}

TEST(ClientStartup, ASettingsFileOthersCanReadIsWarnedAbout)
{
    XlpResponder server(R"({"2": [[1, "5"], [40, "0"]]})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    // Mode 0644 lets group and others read the password. That is a warning only: the message is
    // still sent and the status stays 0.
    tool.config("HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) + "\nUSERNAME=demo\nPASSWORD=demopass\n",
                0644);
    RunResult r = tool.run("zeksend", {"4670000001", "hello"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "can be read by other users")) << r.out;
    EXPECT_TRUE(has(tool.tool_log("zeksend"), "can be read by other users"));
    r = tool.run("zeksend", {"-q", "4670000001", "hello"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The same text with mode 0600: now the id is the whole output, so the mode alone caused the
    // warning.
    tool.config("HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) + "\nUSERNAME=demo\nPASSWORD=demopass\n",
                0600);
    r = tool.run("zeksend", {"4670000001", "hello"});
    EXPECT_EQ(r.out, "5\n");
}

TEST(ClientLayers, SettingsAskedForGiveTheirDefaults)
{
    client_install();
    // A tool loads no configuration: each setting is the default its
    // reader passes.
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_IDWINDOW, 4711), 4711);
    zektest::Connector c("blank");
    EXPECT_EQ(connector_option_getint(c, XLP_KEY_AUTHTON, 5), 5);
    // The string reader is given no default, so an option that is not set comes back as a null
    // pointer.
    EXPECT_EQ(connector_option_get(c, XLP_KEY_SYSTEMTYPE), nullptr);
}

TEST(ClientLayers, TimeStampIsTheTimeAskedFor)
{
    client_install();
    vbuf_t dest;
    vbuf_init0(&dest);
    vbuf_append(&dest, "4670000001");
    // The repeated 1000 and the step back to 999 matter: a store that kept stamps unique or rising
    // for a recipient would change one of them, while here each time comes back as it was passed.
    for (time_t now : {time_t{1000}, time_t{1000}, time_t{999}, time_t{1800000000}})
        EXPECT_EQ(scts_db_for(&dest, now), now);
    vbuf_freeptr(&dest);
}

/* The names in a directory, "." and ".." left out, sorted. */
std::vector<std::string> entries(const std::string& path)
{
    std::vector<std::string> names;
    // A directory that can't be opened gives an empty list, which then fails the caller's
    // comparison.
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, and the callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ClientLayers, AToolStoresNothingInItsInstallation)
{
    XlpResponder server(R"({"2": [[1, "9"], [40, "0"]]})");
    ASSERT_GT(server.port(), 0);
    // A bare TempDir instead of ToolDir, because ToolDir would create the log directory itself.
    // Only ZEKDIR is passed to the tools, so the log directory found below is one they made.
    zektest::TempDir dir("zek-tool-ro");
    // The broken line comes after the settings, so the run still succeeds while each tool has a
    // warning to log.
    dir.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) +
                                "\nUSERNAME=demo\nPASSWORD=demopass\nbroken line\n");
    chmod(dir.file("client.cfg").c_str(), 0600);
    for (const char* program : {"zeksend", "zekstat"}) {
        std::vector<std::string> argv{zektest::built_program(std::string("src/tools/") + program + "/" + program)};
        if (std::string(program) == "zeksend")
            argv.insert(argv.end(), {"4670000001", "hello"});
        RunResult r = zektest::run_program(argv, {{"ZEKDIR", dir.path()}});
        EXPECT_EQ(r.status, 0) << program << ": " << r.out << r.err;
    }
    // No spool, store, id counter or database file: only each tool's own
    // log, which holds the WARNING of the broken line.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"client.cfg", "log"}));
    EXPECT_EQ(entries(dir.file("log")), (std::vector<std::string>{"zeksend", "zekstat"}));
    EXPECT_TRUE(has(zektest::read_file(dir.file("log/zeksend")), "missing '=' in file"));
    EXPECT_TRUE(has(zektest::read_file(dir.file("log/zekstat")), "missing '=' in file"));
}

}  // namespace
