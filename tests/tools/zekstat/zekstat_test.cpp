// zekstat run as a process against a canned XLP server (the layout of
// every table, the name column on terminals of two widths and through a
// pipe, failures and their exit status) and against the built zekd.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/mariadb.h"
#include "support/testsupport.h"
#include "support/zekd.h"
#include "tools/tooltest.h"

namespace {

using zektest::RunResult;
using zektest::ToolDir;
using zektest::XlpResponder;

// The match is exact, blanks included, so the spaces that the tests put around a word such as "
// ERROR " tie it to a table column and not just to any mention of it.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/* Two connectors: the first with a queue limit, an instance and
 * averages, the second (a long name) without instances or averages. */
const char kConnectors[] = R"({"6": [[59, "alpha"], [87, "2"], [84, "8"], [85, "1"], [175, "1"], [120, "1"],
    [83, "8"], [86, "12"], [88, "0.50"], [89, "0.25"], [90, "0.10"], [204, "500"],
    [91, "0"], [83, "8"], [123, "3"], [34, "127.0.0.1"], [22, "demo"], [88, "0.5"], [89, "0.2"], [90, "0.1"],
    [59, "beta-connector-with-a-long-name-xx"], [87, "1"], [84, "1"], [85, "0"], [83, "4116"], [86, "3"]]})";

// The whole output is compared, so any change of column width, order or number format breaks this
// test. State 8 prints as BOUND and 4116 as DEAD*!, averages get two decimals, and those missing
// from the second connector print as 0.00.
TEST(Zekstat, ConnectorTableThroughAPipe)
{
    XlpResponder server(kConnectors);
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    RunResult r = tool.run("zekstat", {});
    EXPECT_EQ(r.status, 0) << r.out;
    // Through a pipe the name column is 35 wide plus a separating blank. "alpha" therefore gets 30
    // blanks of padding, while the 34-character name on the next line gets one, and neither is
    // cut.
    const std::string name1 = "alpha" + std::string(35 - 5, ' ') + " ";
    const std::string name2 = "beta-connector-with-a-long-name-xx  ";
    // The queue limit is appended only where the reply carries one: 12 with a limit of 500 gives
    // 12/500, and the second connector shows a bare 3.
    EXPECT_EQ(r.out, "Administrator: NO\n"
                     "NAME" + std::string(31, ' ') + " INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n" +
                     name1 + "    0 OUT  SMPP     1    1 BOUND  12/500    0.50    0.25    0.10\n" +
                     name2 + "    1 IN   XLP      0    0 DEAD*!      3    0.00    0.00    0.00\n");
    // An unfiltered run sends one request of type 6 with an empty body; the filter tests compare
    // their bodies with this.
    std::vector<std::string> asked = server.requests(6);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "");
    EXPECT_FALSE(has(tool.tool_log("zekstat"), "ERROR")) << "a normal run logs no error: " << tool.tool_log("zekstat");
}

// The responder gives the same two connectors whatever is asked, so a row missing from the output
// was dropped by zekstat itself and not by the server.
TEST(Zekstat, DetailedClientAndInactiveFilters)
{
    XlpResponder server(kConnectors);
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    // In the reply, tags 83 and 88 to 90 appear twice for alpha: before tag 91 they describe the
    // connector, after it the instance. Instance rates are printed as received (0.5), unlike the
    // row's 0.50.
    const std::string instance = "Instance: 1, state: BOUND, MODE: TRX, IP: 127.0.0.1, username: demo, mps: 0.5 0.2 0.1\n";
    RunResult r = tool.run("zekstat", {"-x", "--format", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "NAME" + std::string(31, ' ') + " TYPE PROTO INST INUSE USED STATE ")) << r.out;
    EXPECT_TRUE(has(r.out, "OUT  SMPP     1     1    1 BOUND  12/500    0.50")) << r.out;
    // Searching across the line break proves that the instance line stands directly under its own
    // connector's row.
    EXPECT_TRUE(has(r.out, "0.10\n" + instance)) << r.out;
    EXPECT_TRUE(has(r.out, "0.00\nNo instances\n")) << r.out;

    // A client filter that matches nobody removes instance lines but keeps the connector rows.
    // With a matching client, the run below prints the instance even though -x is not given.
    r = tool.run("zekstat", {"--client", "nobody"});
    EXPECT_FALSE(has(r.out, "Instance:")) << r.out;
    EXPECT_TRUE(has(r.out, "beta-connector")) << r.out;
    r = tool.run("zekstat", {"-c", "demo"});
    EXPECT_TRUE(has(r.out, instance)) << r.out;

    // The second connector has 0 instances but 3 queued messages, so a queue that is not empty
    // does not save a row from --nz.
    r = tool.run("zekstat", {"--nz", "-x"});
    EXPECT_FALSE(has(r.out, "No instances")) << "the row left out takes its mark with it: " << r.out;
    r = tool.run("zekstat", {"--nz", "-e", "alpha"});
    EXPECT_TRUE(has(r.out, "alpha")) << r.out;
    EXPECT_FALSE(has(r.out, "beta-connector")) << r.out;
    std::vector<std::string> asked = server.requests(6);
    ASSERT_EQ(asked.size(), 5u);
    // Five runs were made above, so index 4 is the last one, and its -e value travels to the
    // server as tag 59.
    EXPECT_EQ(asked[4], "59=alpha");
}

// Each canned reply holds just tag 40 with an error code, and zekstat must end with that same code
// as its exit status. The wording depends on the table: code 5 is a general failure for connectors
// but names the missing profile with --db.
TEST(Zekstat, FailuresEndWithTheServersCode)
{
    XlpResponder server(R"({"6": [[40, "5"]], "31": [[40, "5"]], "37": [[40, "10"]]})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    RunResult r = tool.run("zekstat", {"-e", "nosuch"});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(has(r.out, "Operation failed, err 5.\n")) << r.out;
    r = tool.run("zekstat", {"--db", "-e", "nosuch"});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(has(r.out, "Database profile `nosuch' not found\n")) << r.out;
    r = tool.run("zekstat", {"--groups"});
    EXPECT_EQ(r.status, 10);
    // An exact match: no administrator line or table heading may come before the error.
    EXPECT_EQ(r.out, "Operation failed, err 10.\n");
}

// The two argument errors have different statuses: 1 for a bad value of a known option, 4 for an
// unknown option.
TEST(Zekstat, FormatOtherThanOneOrTwoEndsBeforeConnecting)
{
    XlpResponder server;
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    RunResult r = tool.run("zekstat", {"--format", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The --format option value must be 1 or 2.\n");
    r = tool.run("zekstat", {"--bogus"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "Invalid option --bogus\nRun \"zekstat --help\" for more information on options.\nWrong arguments\n");
    // The responder is up during both runs, so an empty list means that neither got as far as this
    // request, not that there was nobody to receive it.
    EXPECT_TRUE(server.requests(1).empty());
}

/* --help names every option the tool takes, each at the start of a
 * line. */
TEST(Zekstat, HelpListsEveryOption)
{
    // No config_for call and no responder here: help has to work without a server to talk to.
    ToolDir tool;
    RunResult r = tool.run("zekstat", {"--help"});
    EXPECT_EQ(r.status, 0);
    // The blank after each name keeps a longer option with the same beginning from matching, and
    // the newline put before it in the check rules out mentions inside another option's
    // description.
    for (const char* option : {"--host ", "--port ", "--username ", "--password ", "--db ", "--detailed|-x ",
                               "--wide ", "-w ", "--entry|-e ", "--client|-c ", "--plugin ", "--groups ",
                               "--veltrum ", "--format|-f ", "--nz ", "--debug ", "--help|-h "})
        EXPECT_TRUE(has(r.out, std::string("\n") + option)) << option << "\n" << r.out;
}

TEST(Zekstat, DatabasePluginAndGroupTables)
{
    // State numbers are read per table: here 1 is BOUND and 2 is ERROR, whereas a connector is
    // BOUND at 8. The plugin's instance carries its own tag 88 of 9, which must not replace the
    // row's 1.50.
    XlpResponder server(R"({
        "31": [[100, "main"], [87, "MYSQL"], [125, "zekdb"], [85, "2"], [83, "1"], [91, "0"], [83, "1"],
               [91, "1"], [83, "2"]],
        "36": [[100, "screen"], [85, "2"], [86, "4"], [88, "1.5"], [89, "0.5"], [90, "0.25"],
               [91, "0"], [82, "xlp"], [88, "9"]],
        "37": [[100, "grp"], [87, "0"], [91, "0"], [82, "a"], [32, "2"], [91, "1"], [82, "b"], [32, "1"],
               [100, "fo"], [87, "1"], [91, "0"], [82, "c"]]})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    RunResult r = tool.run("zekstat", {"--db", "-x", "--wide"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Administrator: NO\n"
                     "NAME  INDEX TYPE       DBNAME   INST STATE\n"
                     "main      0 MYSQL      zekdb       2 BOUND \n"
                     "Instance: 0, state: BOUND\n"
                     "Instance: 1, state: ERROR\n");
    r = tool.run("zekstat", {"--plugin", "-x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "NAME    INST QSIZE  AVG 1M  AVG 5M AVG 15M\n"
                     "screen     2     4    1.50    0.50    0.25\n"
                     " Instance 0, client xlp\n");
    // --groups comes first on the command line, so the result does not depend on --db being given
    // before it.
    r = tool.run("zekstat", {"--groups", "--db"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "INST STATE")) << "--db wins over --groups: " << r.out;
    r = tool.run("zekstat", {"--groups"});
    // Type 0 prints as LB and type 1 as FAILOVER. A member with tag 32 is shown with that number,
    // as in a:2, and one without it is shown by name alone.
    EXPECT_EQ(r.out, "NAME  TYPE      CONNECTOR(s)\n"
                     "grp   LB        a:2, b:1\n"
                     "fo    FAILOVER  c\n");
}

// The first tags describe the node itself, and each later tag 1 opens a peer. Delays are cut to a
// whole unit: 7201 seconds gives "2 hours", 1 gives the singular "1 second", and a peer without
// tag 225 gives "never".
TEST(Zekstat, VeltrumPeersAndTheirSilence)
{
    XlpResponder server(R"({"38": [[224, "tcp://10.0.0.1:7000"], [1, "1"], [85, "3"],
        [1, "2"], [224, "tcp://10.0.0.2:7000"], [83, "UP"], [225, "7201"], [123, "RSA"],
        [1, "3"], [224, "tcp://10.0.0.3:7000"], [83, "UP"], [225, "1"], [123, "NONE"],
        [1, "4"], [224, "tcp://10.0.0.4:7000"], [83, "DOWN"], [123, "NONE"], [40, "0"]]})");
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    RunResult r = tool.run("zekstat", {"--veltrum"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Veltrum running for node 1 on tcp://10.0.0.1:7000 with 3 peers.\n"
                     "ID    URL                  STATE        CRYPTO   DELAY\n"
                     "2     tcp://10.0.0.2:7000  UP           RSA      2 hours\n"
                     "3     tcp://10.0.0.3:7000  UP           NONE     1 second\n"
                     "4     tcp://10.0.0.4:7000  DOWN         NONE     never\n");

    // A reply with just code 0 is a success without data, so zekstat prints a plain sentence and
    // still exits with 0.
    XlpResponder bare(R"({"38": [[40, "0"]]})");
    ASSERT_GT(bare.port(), 0);
    tool.config_for(bare.port());
    r = tool.run("zekstat", {"--veltrum"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Veltrum is not configured on this node.\n");
}

/* Runs zekstat with its standard output on a pseudo-terminal of the
 * given width; what it printed. */
std::string run_on_terminal(const ToolDir& tool, int columns)
{
    int master = -1, slave = -1;
    struct winsize ws {};
    ws.ws_row = 40;
    ws.ws_col = static_cast<unsigned short>(columns);
    // The size is set as the terminal is created, before the child exists, so zekstat cannot see
    // any other width.
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        return "openpty failed";
    pid_t pid = fork();
    if (pid == 0) {
        // Only standard output moves to the terminal; standard input and error stay those of the
        // test process.
        dup2(slave, STDOUT_FILENO);
        close(master);
        close(slave);
        setenv("ZEKDIR", tool.dir().path().c_str(), 1);
        setenv("ZEKLOGDIR", tool.dir().file("log").c_str(), 1);
        std::string program = zektest::built_program("src/tools/zekstat/zekstat");
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit keeps the child from running the test program's own
        // exit handlers or flushing its copied buffers.
        _exit(127);
    }
    // The parent must drop its copy of the slave end: while one stays open, the master never
    // reports a hangup, and the loop below would run to its 60-second limit.
    close(slave);
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        struct pollfd p = {master, POLLIN, 0};
        // Waiting at most a second at a time lets the loop check its deadline even when nothing is
        // printed.
        if (poll(&p, 1, 1000) < 0)
            break;
        // A hangup alone also goes on to read, because output may still be buffered. Once that is
        // drained, read returns an error or 0 and the loop ends.
        if ((p.revents & (POLLIN | POLLHUP)) == 0)
            continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return out;
}

TEST(Zekstat, NameColumnFollowsTheTerminalWidth)
{
    XlpResponder server(kConnectors);
    ASSERT_GT(server.port(), 0);
    ToolDir tool;
    tool.config_for(server.port());
    // Each pair is a terminal width and the name column expected for it. The steps are uneven:
    // from 70 to 85 columns the name gains 5, from 85 to 100 it gains 11.
    const struct {
        int columns;
        int width;
    } cases[] = {{100, 30}, {70, 14}, {85, 19}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        std::string out = run_on_terminal(tool, c.columns);
        // All three widths are below the name's 34 characters, so it is always cut; at 70 columns
        // just "beta-connector" is left.
        std::string name = std::string("beta-connector-with-a-long-name-xx").substr(0, static_cast<size_t>(c.width));
        // The patterns start with a newline but never include a line's end, since a terminal
        // normally turns each newline into carriage return and newline.
        EXPECT_TRUE(has(out, "\n" + name + "     1 IN ")) << out;
        EXPECT_TRUE(has(out, "\nNAME" + std::string(static_cast<size_t>(c.width) - 4, ' ') + " INDEX")) << out;
    }
}

// The connector centre points at a port where nothing listens, so messages routed to it cannot
// leave and its queue keeps a known length for zekstat to show.
TEST(ZekstatServer, TablesOfARunningServer)
{
    zektest::Zekd server;
    int port = zektest::free_port();
    server.dir().write("users", "demo demopass\nroot rootpass ADMIN\n");
    server.configure("CONNECTOR xlp <\nPROTOCOL=XLP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                     std::to_string(port) +
                     "\nUSERS=users\nROUTE=centre\n>\n"
                     "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     std::to_string(zektest::free_port()) + "\nUSERNAME=zek\nPASSWORD=pw\nMAXQUEUESIZE=500\n>\n");
    ASSERT_TRUE(server.start()) << server.output();
    ASSERT_TRUE(zektest::listening(port));
    ToolDir tool;
    tool.config_for(port, "root", "rootpass");
    ToolDir sender;
    sender.config_for(port);
    std::string batch;
    // Counting from 10 keeps the suffix at two digits, so the twelve numbers 4670000010 to
    // 4670000021 all have the same length.
    for (int i = 0; i < 12; i++)
        batch += "46700000" + std::to_string(10 + i) + " queued\n";
    sender.dir().write("batch", batch);
    ASSERT_EQ(sender.run("zeksend", {"-q", "-b", sender.dir().file("batch")}).status, 0);

    RunResult r;
    // The queue is polled, not read once, as the messages may still be on their way after zeksend
    // ends. The lambda fills r by reference, so the checks that follow look at the last output.
    EXPECT_TRUE(zektest::poll_until(
        [&] {
            r = tool.run("zekstat", {"-x"});
            return has(r.out, " 12/500 ");
        },
        zektest::kPatience))
        << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "Administrator: YES\n")) << r.out;
    // zekstat is itself a client of the xlp connector, so its own login shows up among the
    // instances.
    EXPECT_TRUE(has(r.out, "username: root")) << r.out;
    r = tool.run("zekstat", {"-f", "2", "--client", "nobody"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, " INUSE ")) << r.out;
    EXPECT_FALSE(has(r.out, "Instance:")) << r.out;
    r = tool.run("zekstat", {"--veltrum"});
    EXPECT_EQ(r.out, "Veltrum is not configured on this node.\n");
    r = sender.run("zekstat", {});
    EXPECT_TRUE(has(r.out, "Administrator: NO\n")) << r.out;
    EXPECT_EQ(server.stop(), 0);
    zektest::expect_clean_output(server);
}

/* A plain socket listening on 127.0.0.1:port (another program on the
 * port), or -1; the server started later does not inherit it. */
int hold_port(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
        // The descriptor is closed only if socket succeeded and a later step failed; on success
        // the caller owns it and frees the port by closing it.
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

/* Another program holds an incoming connector's port: the server starts
 * and says so with the connector and the address on its terminal and in
 * its log, the status shows the connector in ERROR, and once the port is
 * free the connector's own retry timing (shortened here) makes it serve
 * there, without a reload. */
TEST(ZekstatServer, AConnectorWhosePortIsTakenSaysSoAndServesItOnceFree)
{
    int taken = zektest::free_port();
    // The port has to be occupied before the server starts, or the connector would get it at the
    // first try.
    int holder = hold_port(taken);
    ASSERT_GE(holder, 0);
    zektest::Zekd server;
    int port = zektest::free_port();
    server.dir().write("users", "root rootpass ADMIN\n");
    // The xlp connector has a free port of its own, so zekstat can still ask about the blocked
    // one. RETRYTIME=1 is what the expected message reports as "1 second".
    server.configure("CONNECTOR xlp <\nPROTOCOL=XLP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         std::to_string(port) + "\nUSERS=users\n>\n"
                         "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         std::to_string(taken) + "\nUSERS=users\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\n>\n",
                     "INFO");
    ASSERT_TRUE(server.start()) << server.output();
    const std::string said = "zekd: connector smpp cannot listen on 127.0.0.1:" + std::to_string(taken) +
                             ": Address already in use; trying again in 1 second\n";
    EXPECT_TRUE(has(server.output(), said)) << server.output();
    EXPECT_TRUE(has(server.log("general"), said)) << server.log("general");
    ToolDir tool;
    tool.config_for(port, "root", "rootpass");
    RunResult r = tool.run("zekstat", {"--entry", "smpp"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, " ERROR ")) << r.out;

    // Closing the listening socket is the only change made; the server is neither restarted nor
    // told about it.
    close(holder);
    EXPECT_TRUE(zektest::poll_until([&] { return zektest::listening(taken); }, zektest::kPatience))
        << server.log("general");
    EXPECT_TRUE(has(server.output(), "zekd: connector smpp listens on 127.0.0.1:" + std::to_string(taken) + " now\n"))
        << server.output();
    r = tool.run("zekstat", {"--entry", "smpp", "-x"});
    EXPECT_FALSE(has(r.out, " ERROR ")) << r.out << server.log("general");
    EXPECT_EQ(server.stop(), 0);
    zektest::expect_clean_output(server);
}

// This repeats the --db checks of the canned tests against a real server and database, so the
// replies come from zekd and not from a fixed text.
TEST(ZekstatServer, DatabaseProfilesOfARunningServer)
{
    zektest::MariaDb db = zektest::MariaDb::from_env();
    ZEK_REQUIRE_MARIADB(db);
    zektest::Zekd server;
    int port = zektest::free_port();
    server.dir().write("users", "root rootpass ADMIN\n");
    server.configure("DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + db.port + "\nUSERNAME=" + db.user +
                     "\nPASSWORD=" + db.password + "\nDBNAME=" + db.database +
                     "\nINSTANCES=2\n>\n"
                     "CONNECTOR xlp <\nPROTOCOL=XLP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                     std::to_string(port) + "\nUSERS=users\n>\n");
    ASSERT_TRUE(server.start()) << server.output();
    ASSERT_TRUE(zektest::listening(port));
    ToolDir tool;
    tool.config_for(port, "root", "rootpass");
    RunResult r = tool.run("zekstat", {"--db", "-x", "-w"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The DBNAME column is matched as 8 wide, so a short name is padded and a long one cut:
    // "zekdb" becomes "zekdb" and three blanks.
    std::string dbname = (db.database + "        ").substr(0, 8);
    // The match stops after the instance count, so it does not depend on the state the database
    // connections have reached.
    EXPECT_TRUE(has(r.out, "main      0 MYSQL      " + dbname + "    2 ")) << r.out;
    r = tool.run("zekstat", {"--db", "-e", "nosuch"});
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_TRUE(has(r.out, "Database profile `nosuch' not found\n")) << r.out;
    EXPECT_EQ(server.stop(), 0);
    zektest::expect_clean_output(server);
}

}  // namespace
