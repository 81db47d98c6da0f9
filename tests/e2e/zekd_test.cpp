// The server program as an operator runs it: start, a second start,
// steering through the control segment, SIGTERM, and broken set-ups.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ipc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <map>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "store/storage.h"
#include "store/storerecords.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::RunResult;

/* A temporary installation with its own log and spool directories and
 * its own control segment key, drawn from the directory, so tests run
 * side by side. */
class Installation : public ::testing::Test {
protected:
    zektest::TempDir dir{"zek-e2e"};
    zektest::ShmKey shm{dir.path()};
    int key = shm.key();

    void SetUp() override { write_config(""); }

    void TearDown() override
    {
        // Whatever a test left running is stopped, and its segment goes.
        run({"--stop"});
        int id = shmget(key, 0, 0600);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }

    void write_config(const std::string& extra, const std::string& level = "DEBUG")
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", key);
        dir.write("server.cfg", "LOGLEVEL=" + level + "\nSPOOLDIR=spool\nSHMKEY=" + std::string(hex) + "\n" + extra);
    }

    /* The example installation's configuration and users with this
     * test's key and free ports for its SMPP, UCP and HTTP clients. */
    void write_example()
    {
        std::string example = zektest::read_file(std::string(ZEK_SOURCE_DIR) + "/examples/install/server.cfg");
        ASSERT_FALSE(example.empty());
        char key_line[32];
        std::snprintf(key_line, sizeof key_line, "SHMKEY=0x%08X", key);
        size_t at = example.find("SHMKEY=");
        ASSERT_NE(at, std::string::npos);
        example.replace(at, example.find('\n', at) - at, key_line);
        for (const std::string listener :
             {"ADDRESS=127.0.0.1:2775", "ADDRESS=127.0.0.1:3024", "ADDRESS=127.0.0.1:8080"}) {
            at = example.find(listener);
            ASSERT_NE(at, std::string::npos) << listener;
            example.replace(at, listener.size(), "ADDRESS=127.0.0.1:" + std::to_string(zektest::free_port()));
        }
        dir.write("server.cfg", example);
        dir.write("users", zektest::read_file(std::string(ZEK_SOURCE_DIR) + "/examples/install/users"));
        dir.write("httpusers", zektest::read_file(std::string(ZEK_SOURCE_DIR) + "/examples/install/httpusers"));
    }

    std::map<std::string, std::string> env() const
    {
        return {{"ZEKDIR", dir.path()}, {"ZEKLOGDIR", dir.file("log")}};
    }

    RunResult run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {zektest::built_program("src/program/zekd")};
        argv.insert(argv.end(), args.begin(), args.end());
        return zektest::run_program(argv, env(), std::chrono::seconds(60));
    }

    /* A steering run (--reload, --stop), which waits for the server
     * itself: no shorter bound of the test's own. */
    RunResult run_waiting(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {zektest::built_program("src/program/zekd")};
        argv.insert(argv.end(), args.begin(), args.end());
        return zektest::run_program(argv, env(), zektest::kPatience);
    }

    bool segment_exists() const { return shmget(key, 0, 0600) >= 0; }

    std::string general_log() const { return zektest::read_file(dir.file("log/general")); }
    std::string debug_log() const { return zektest::read_file(dir.file("log/debug")); }

    /* Stops the server of this installation by SIGTERM and waits for it
     * to end. */
    void terminate_server()
    {
        pid_t pid = server_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_TRUE(zektest::poll_until([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(20)));
    }

    /* The pid of the server running on this installation: the process
     * whose environment names this installation directory. */
    pid_t server_pid() const
    {
        std::string wanted = "ZEKDIR=" + dir.path();
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string environ = zektest::read_file(entry.path() / "environ");
            std::string cmdline = zektest::read_file(entry.path() / "cmdline");
            if (cmdline.find("zekd") == std::string::npos)
                continue;
            std::stringstream vars(environ);
            std::string var;
            while (std::getline(vars, var, '\0'))
                if (var == wanted)
                    return static_cast<pid_t>(std::stoi(name));
        }
        return -1;
    }
};

TEST_F(Installation, StartSteerAndStop)
{
    mkdir(dir.file("log").c_str(), 0700);
    RunResult start = run({});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    EXPECT_TRUE(segment_exists());
    EXPECT_TRUE(zektest::poll_until([&] { return general_log().find("zekd started") != std::string::npos; }));

    RunResult second = run({});
    EXPECT_EQ(second.status, 1);
    char expected[128];
    std::snprintf(expected, sizeof expected, "Permission denied to shared memory segment with key=0x%08x.", key);
    EXPECT_NE(second.out.find("Server could not be started. Is it already running?"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find(expected), std::string::npos) << second.out;

    RunResult reload = run({"--reload"});
    EXPECT_EQ(reload.status, 0) << reload.out;
    EXPECT_NE(reload.out.find("Server refreshed."), std::string::npos) << reload.out;
    RunResult refresh = run({"-refresh"});
    EXPECT_EQ(refresh.status, 0) << refresh.out;

    RunResult stop = run({"--fg", "--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_NE(stop.out.find("Server stopped."), std::string::npos) << stop.out;
    EXPECT_FALSE(segment_exists());
    EXPECT_NE(general_log().find("zekd will shut down"), std::string::npos);
}

TEST_F(Installation, SigtermStopsTheServer)
{
    RunResult start = run({});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    pid_t pid = server_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(zektest::poll_until([&] { return !segment_exists(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(zektest::poll_until([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(20)));
}

/* A steering run that finds no server fails, saying why: no segment, or
 * one a server left when it ended (perhaps with a stop pending), which
 * is not a server being stopped. */
TEST_F(Installation, SteeringWithoutServerFailsWithTheReason)
{
    char missing[160];
    std::snprintf(missing, sizeof missing,
                  " failed!\nIs server really running? There is no control segment with key 0x%08x (SHMKEY).\n", key);
    RunResult stop = run({"--stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.out, std::string("About to stop zekd server...") + missing +
                            "A server may still be running: \"ps -C zekd -o pid,args\" shows its pid; stop it with "
                            "\"kill -TERM <pid>\".\n");
    RunResult reload = run({"--reload"});
    EXPECT_EQ(reload.status, 1);
    EXPECT_EQ(reload.out, std::string("Sending refresh signal to server...") + missing);

    int id = shmget(key, 1000, 0600 | IPC_CREAT);
    ASSERT_GE(id, 0);
    char* left = static_cast<char*>(shmat(id, nullptr, 0));
    ASSERT_NE(left, reinterpret_cast<char*>(-1));
    left[0] = 2;  // the stop a dead server was asked for
    shmdt(left);
    char stale[160];
    std::snprintf(stale, sizeof stale, "No server is running: the control segment with key 0x%08x is left from one "
                  "that ended", key);
    for (const char* option : {"--stop", "--reload", "--refresh"}) {
        RunResult r = run({option});
        EXPECT_EQ(r.status, 1) << option << "\n" << r.out;
        EXPECT_NE(r.out.find(stale), std::string::npos) << option << "\n" << r.out;
        EXPECT_EQ(r.out.find("already being stopped"), std::string::npos) << option << "\n" << r.out;
    }
}

/* A row that does not parse, far below SHMKEY: --reload and --refresh
 * still refuse the file, --stop reaches the server through the SHMKEY of
 * the rows that parse. When the SHMKEY row itself is refused the stop
 * cannot know the key: it says so and how to stop the server, and the
 * server keeps running. */
TEST_F(Installation, StopReachesTheServerWhateverElseTheFileHolds)
{
    RunResult start = run({});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    const std::string good = zektest::read_file(dir.file("server.cfg"));
    /* Whatever this test finds, the tear-down's stop gets a sound file. */
    struct Restore {
        const zektest::TempDir& dir;
        const std::string& text;
        ~Restore() { dir.write("server.cfg", text); }
    } restore{dir, good};
    std::string filler;
    for (int row = 4; row < 128; row++)
        filler += "# row " + std::to_string(row) + "\n";
    dir.write("server.cfg", good + filler + "MAXTOTALQUEUESIZ=10\n");
    for (const char* option : {"--reload", "--refresh"}) {
        RunResult r = run_waiting({option});
        EXPECT_EQ(r.status, 3) << option << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("Parse failed on row 128"), std::string::npos) << option << "\n" << r.err;
    }
    ASSERT_TRUE(segment_exists());

    char typo[160];
    std::snprintf(typo, sizeof typo, "LOGLEVEL=DEBUG\nSPOOLDIR=spool\nSHMKY=0x%08X\n", key);
    dir.write("server.cfg", typo);
    RunResult blind = run_waiting({"--stop"});
    EXPECT_EQ(blind.status, 3) << blind.out << blind.err;
    EXPECT_NE(blind.out.find("zekd: SHMKEY cannot be read from the configuration"), std::string::npos) << blind.out;
    EXPECT_NE(blind.out.find("\"kill -TERM <pid>\""), std::string::npos) << blind.out;
    EXPECT_TRUE(segment_exists()) << "a stop that cannot know the key stops nothing";

    dir.write("server.cfg", good + filler + "MAXTOTALQUEUESIZ=10\n");
    RunResult stop = run_waiting({"--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_NE(stop.err.find("Parse failed on row 128"), std::string::npos) << stop.err;
    char used[160];
    std::snprintf(used, sizeof used, "stopping the server with SHMKEY 0x%08x from the rows that do.\n", key);
    EXPECT_NE(stop.out.find(used), std::string::npos) << stop.out;
    EXPECT_NE(stop.out.find("Server stopped."), std::string::npos) << stop.out;
    EXPECT_FALSE(segment_exists());
}

/* Connector sections that fail their check are left out, and the
 * server starts without them; each is said on the terminal of the
 * command that read it (the start, a --reload) and at ERROR in the
 * general log, with its name, the key and the reason. */
TEST_F(Installation, AConnectorLeftOutIsSaidOnTheTerminalAndInTheGeneralLog)
{
    const std::string ucp = "CONNECTOR ucp <\nPROTOCOL=UPC\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                            std::to_string(zektest::free_port()) + "\n>\n";
    const std::string smsc = "CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n>\n";
    /* Passes its section, but its checks disable it. */
    const std::string web = "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=1\nXAUTH=basic\nADDRESS=127.0.0.1:" +
                            std::to_string(zektest::free_port()) + "\n>\n";
    const std::string http = "CONNECTOR http <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1\n>\n";
    write_config(ucp + smsc + web, "INFO");
    RunResult start = run({});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    const std::string left_ucp = "zekd: connector ucp is not started: `PROTOCOL=UPC': Invalid protocol UPC\n";
    const std::string left_smsc = "zekd: connector smsc is not started: ADDRESS is missing\n";
    const std::string left_web =
        "zekd: connector web is not started: Must use USERS/USERDB for web when XAUTH present. Connector disabled.\n";
    for (const std::string& line : {left_ucp, left_smsc, left_web}) {
        EXPECT_NE(start.err.find(line), std::string::npos) << line << start.err;
        const std::string text = line.substr(0, line.size() - 1);
        bool at_error = false;
        for (const std::string& logged : zektest::lines_with(general_log(), ""))
            at_error = at_error || (logged.find("ERROR") != std::string::npos && logged.ends_with(text));
        EXPECT_TRUE(at_error) << line << general_log();
    }

    write_config(ucp + smsc + web + http, "INFO");
    RunResult reload = run_waiting({"--reload"});
    EXPECT_EQ(reload.status, 0) << reload.out << reload.err;
    EXPECT_NE(reload.out.find("Server refreshed.\n"), std::string::npos) << reload.out;
    EXPECT_NE(reload.out.find("zekd: connector http is not started: `ADDRESS=127.0.0.1': ADDRESS is missing port "
                              "number\n"),
              std::string::npos)
        << reload.out;
    EXPECT_NE(reload.out.find(left_ucp), std::string::npos) << reload.out;
    EXPECT_NE(reload.out.find("zekd: connector web is disabled: Must use USERS/USERDB for web when XAUTH present. "
                              "Connector disabled.\n"),
              std::string::npos)
        << reload.out;
}

TEST_F(Installation, ConfigurationThatCannotBeBuilt)
{
    write_config("THIS_IS_NO_KEY=1\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_FALSE(segment_exists());
}

/* A refused line stops the start at once, naming its row without a
 * secret; a line of megabytes is refused by its length, not read for
 * minutes or skipped. */
TEST_F(Installation, RefusedConfigurationLines)
{
    struct Case {
        const char* label;
        std::string line;
        const char* printed;
    } cases[] = {
        {"password with a stray blank", "PASSWORD =secret", ": `PASSWORD =****'"},
        {"a value of one MiB", "SMPPTZ=" + std::string(1 << 20, 'v'), ": line longer than 65536 bytes"},
        {"eight MiB without =", std::string(8 << 20, 'K'), ": line longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        write_config(c.line + "\n");
        RunResult r = run({});
        EXPECT_EQ(r.status, 3) << c.label << "\n" << r.err.substr(0, 300);
        std::string expect = "Parse failed on row 4 in file " + dir.file("server.cfg") + c.printed;
        EXPECT_NE(r.err.find(expect), std::string::npos) << c.label << "\n" << r.err.substr(0, 300);
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << c.label;
    }
    EXPECT_FALSE(segment_exists());
}

/* A refused line says why after its row, with the nearest known name
 * for a mistyped keyword or section type. */
TEST_F(Installation, RefusedLinesSayWhy)
{
    struct Case {
        const char* line;
        std::string reason;
    } cases[] = {
        {"LOGLEVLE=DEBUG", ": `LOGLEVLE=DEBUG': unknown keyword, did you mean `LOGLEVEL'?\n"},
        {"loglevel=DEBUG", ": `loglevel=DEBUG': unknown keyword, did you mean `LOGLEVEL'?\n"},
        {"LOGLEVEL =INFO",
         ": `LOGLEVEL =INFO': unknown keyword, did you mean `LOGLEVEL'? (a blank before `=' is part of the key)\n"},
        {"CONECTOR out <", ": `CONECTOR out <': unknown section type `CONECTOR', did you mean `CONNECTOR'?\n"},
        {"PROTOCOL=SMPP", ": `PROTOCOL=SMPP': unknown keyword here: `PROTOCOL' belongs in a CONNECTOR section\n"},
        {"XYZZY=1", ": `XYZZY=1': unknown keyword\n"},
        {"IDWINDOW=many", ": `IDWINDOW=many': invalid integer value `many'\n"},
        {"IDWINDOW", ": `IDWINDOW': `IDWINDOW' needs a value\n"},
        {"ROUTING=nosuchfile", ": `ROUTING=nosuchfile': file `" + dir.file("nosuchfile") +
                                   "' cannot be opened: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        write_config(std::string(c.line) + "\n");
        RunResult r = run({"--fg"});
        EXPECT_EQ(r.status, 3) << c.line << "\n" << r.err;
        std::string expect = "Parse failed on row 4 in file " + dir.file("server.cfg") + c.reason;
        EXPECT_NE(r.err.find(expect), std::string::npos) << c.line << "\n" << r.err;
    }
    write_config("DB main <\nHOST=localhost\n>\n");
    RunResult r = run({"--fg"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("section `main' is missing the mandatory option `TYPE'"), std::string::npos) << r.err;
    EXPECT_FALSE(segment_exists());
}

/* Without its configuration file the server says which file it looked
 * for, why it could not read it, and where the directory came from, in
 * the foreground and detached alike. */
TEST_F(Installation, MissingConfigurationFileIsNamed)
{
    zektest::TempDir empty("zek-empty");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--fg"}, std::vector<std::string>{}}) {
        std::vector<std::string> argv = {zektest::built_program("src/program/zekd")};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = zektest::run_program(argv, {{"ZEKDIR", empty.path()}, {"ZEKLOGDIR", dir.file("log")}});
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_NE(r.err.find("Cannot read the configuration file `" + empty.file("server.cfg") +
                             "': No such file or directory (ZEKDIR is `" + empty.path() + "'"),
                  std::string::npos)
            << r.out << r.err;
    }
    if (access("/etc/zek/server.cfg", F_OK) == 0)
        GTEST_SKIP() << "this machine has /etc/zek/server.cfg";
    RunResult r = zektest::run_program({"/usr/bin/env", "-u", "ZEKDIR", zektest::built_program("src/program/zekd"),
                                        "--fg"},
                                       {{"ZEKLOGDIR", dir.file("log")}});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("Cannot read the configuration file `/etc/zek/server.cfg': "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ZEKDIR is not set, so the default /etc/zek is used"), std::string::npos) << r.err;
}

/* A server.cfg that is there but cannot be opened (a link to itself; for
 * a user other than root, one without read permission) is said so, with
 * the reason, and without the advice to set ZEKDIR, which names the right
 * directory. */
TEST_F(Installation, ConfigurationFileThatCannotBeReadIsSaidSo)
{
    std::filesystem::remove(dir.file("server.cfg"));
    ASSERT_EQ(symlink("server.cfg", dir.file("server.cfg").c_str()), 0);
    RunResult r = run({"--fg"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("The configuration file `" + dir.file("server.cfg") +
                         "' exists but cannot be read: Too many levels of symbolic links"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("ZEKDIR"), std::string::npos) << r.err;
    if (geteuid() == 0)
        return;
    std::filesystem::remove(dir.file("server.cfg"));
    write_config("");
    chmod(dir.file("server.cfg").c_str(), 0);
    r = run({"--fg"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("exists but cannot be read: Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ZEKDIR"), std::string::npos) << r.err;
}

/* A route or report route to a connector that does not exist is kept
 * (its messages become orphans), but --verify fails on it and the start
 * warns, naming the key, the section and the target. */
TEST_F(Installation, RouteToAConnectorThatDoesNotExistIsNamed)
{
    std::string good = zektest::read_file(std::string(ZEK_FIXTURES) + "/verify/good.cfg");
    std::string with_route = good;
    with_route.insert(with_route.rfind(">"), "ROUTE=outt\nROUTEDLR=template\n");
    mkdir(dir.file("log").c_str(), 0700);
    write_config(with_route + "ROUTEDLR=nowhere\n");
    RunResult verify = run({"--verify"});
    EXPECT_EQ(verify.status, 1) << verify.out << verify.err;
    const std::string warning =
        "connector `router' has ROUTE=outt, but there is no connector or connector group `outt'";
    EXPECT_NE(verify.out.find(warning), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("the global ROUTEDLR=nowhere names no connector or connector group"), std::string::npos)
        << verify.out;
    EXPECT_EQ(verify.out.find("ROUTEDLR=template"), std::string::npos) << "a target that exists is no fault";
    const std::string config = dir.file("server.cfg");
    EXPECT_TRUE(verify.out.ends_with("\nzekd: the configuration " + config +
                                     " is not good: the lines above say why\n"))
        << verify.out;

    /* The detached start says it on the terminal through the waiting
     * parent, and still starts. */
    RunResult start = run({});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    EXPECT_NE(start.err.find(warning), std::string::npos) << start.err;
    EXPECT_TRUE(zektest::poll_until([&] { return general_log().find("zekd started") != std::string::npos; }));
    EXPECT_NE(general_log().find("WARNING  dynconf3_warn_unknown_targets: " + warning), std::string::npos)
        << general_log();
    RunResult stop = run({"--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;

    std::filesystem::remove_all(dir.file("log"));
    mkdir(dir.file("log").c_str(), 0700);
    write_config(good);
    RunResult sound = run({"--verify"});
    EXPECT_EQ(sound.status, 0) << sound.out << sound.err;
    EXPECT_EQ(sound.out.find("dynconf3_warn_unknown_targets"), std::string::npos) << sound.out;
    EXPECT_TRUE(sound.out.ends_with("\nzekd: the configuration " + config + " is good\n")) << sound.out;
}

TEST_F(Installation, UnusableSpoolDirectory)
{
    dir.write("spool", "a file where the directory should be");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Invalid spool directory: (missing, bad permissions, etc)"), std::string::npos) << r.out;
    EXPECT_FALSE(segment_exists());
}

TEST_F(Installation, CommandLine)
{
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;
        const char* printed;
    } cases[] = {
        {"help", {"--help"}, 0, "--reload       Refresh running server, keeping all connectors open"},
        {"short help", {"-h"}, 0, "--initdbconfig Copy settings from server.cfg to the database."},
        {"help names verify", {"--help"}, 0, "\n--verify       Check every connector section and exit"},
        {"help names yes", {"--help"}, 0, "\n--yes          With --upgradedb: upgrade without asking"},
        {"help names seqno", {"--help"}, 0, "\n--seqno <n>    Restart the message-id counter at n"},
        {"help names the installation", {"--help"}, 0, "ZEKDIR (default /etc/zek)"},
        {"version", {"-v"}, 0, "ZEKTRONA"},
        {"no single-dash version", {"-version"}, 1, "Invalid option -version\n"},
        {"no single-dash yes", {"-yes"}, 1, "Invalid option -yes\n"},
        {"argument that is no option", {"--fg", "later"}, 1, "Server not started."},
        {"seqno without value", {"--seqno"}, 1, "Missing value for --seqno\n"},
        {"seqno below one", {"--seqno", "0"}, 1, "Invalid value for --seqno: 0"},
        {"seqno that is no number", {"--seqno", "12ab"}, 1, "Invalid value for --seqno: 12ab"},
        {"seqno beyond 64 bits", {"--seqno", "9223372036854775808"}, 1, "Invalid value for --seqno"},
        {"seqno above 32 bits", {"--seqno", "5000000000", "--version"}, 0, "Seqno will restart at 5000000000\n"},
    };
    for (const auto& c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.printed), std::string::npos) << c.label << "\n" << r.out << r.err;
    }
    EXPECT_FALSE(segment_exists());
}

TEST_F(Installation, ExampleInstallationStartsAndStops)
{
    ASSERT_NO_FATAL_FAILURE(write_example());

    RunResult start = run({});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    EXPECT_TRUE(zektest::poll_until([&] { return general_log().find("zekd started") != std::string::npos; }));
    EXPECT_NE(general_log().find("count_threads: zekd will need"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("spool/leveldb")));

    pid_t pid = server_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(zektest::poll_until([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(20)));
    EXPECT_FALSE(segment_exists());
    EXPECT_NE(general_log().find("zekd will shut down"), std::string::npos);
}

/* The server's last words on its terminal count the options and option
 * sets it made and freed; a clean run frees all it made. */
TEST(Shutdown, PrintsTheOptionCountsWithNothingLeft)
{
    zektest::Zekd server;
    const int port = zektest::free_port();
    server.dir().write("users", "alice secret\n");
    server.configure("CONNECTOR xlp <\nPROTOCOL=XLP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     std::to_string(port) + "\nUSERS=users\n>\n");
    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_EQ(server.stop(), 0);
    std::string out = server.output();
    size_t at = out.find("zekd: ");
    ASSERT_NE(at, std::string::npos) << out;
    unsigned long long made = 0, freed = 0, sets_made = 0, sets_freed = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "zekd: %llu options made, %llu freed; %llu option sets made, %llu freed",
                          &made, &freed, &sets_made, &sets_freed),
              4)
        << out;
    EXPECT_EQ(made, freed) << out;
    EXPECT_EQ(sets_made, sets_freed) << out;
    EXPECT_EQ(out.find("zekd: ", at + 1), std::string::npos) << "printed once: " << out;
}

/* A failed detached start returns only once its server has let go of
 * the control segment: a retry at once meets the same fault, never a
 * server that seems to be running. */
TEST_F(Installation, StoreThatCannotBeOpenedFailsTheStart)
{
    dir.write("spool/leveldb/qe", "a file where the message store should be");
    for (const char* attempt : {"first start", "retry at once"}) {
        SCOPED_TRACE(attempt);
        RunResult r = run({});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Could not initialize message store"), std::string::npos) << r.out;
        EXPECT_FALSE(segment_exists());
    }
}

TEST_F(Installation, StoreBackEndThatDoesNotExistIsReported)
{
    write_config("BACKEND_QE=NOPE\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("zekd: Can't find storage profile `NOPE'"), std::string::npos) << r.out;
    EXPECT_TRUE(zektest::poll_until([&] { return !segment_exists(); }, std::chrono::seconds(20)));
}

TEST_F(Installation, QueueStoreOnAServiceStartsAndLoadsNothing)
{
    mkdir(dir.file("log").c_str(), 0700);
    write_config("BACKEND_QE=queue\nSERVICE queue <\nURL=http://127.0.0.1:" +
                 std::to_string(zektest::free_port()) + "/\nINSTANCES=2\n>\n");
    RunResult start = run({});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    EXPECT_TRUE(zektest::poll_until([&] { return general_log().find("zekd started") != std::string::npos; }));
    EXPECT_FALSE(std::filesystem::exists(dir.file("spool/leveldb/qe"))) << "no message store is opened";
    RunResult stop = run({"--fg", "--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_FALSE(segment_exists());
}

TEST_F(Installation, ServiceForAStoreThatTakesNoneIsRefused)
{
    write_config("BACKEND_DLR=queue\nSERVICE queue <\nURL=http://127.0.0.1:9/\n>\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("does not support services"), std::string::npos) << r.out;
    EXPECT_TRUE(zektest::poll_until([&] { return !segment_exists(); }, std::chrono::seconds(20)));
}

TEST_F(Installation, MaintenanceModesDoNotTakeTheSegment)
{
    RunResult r = run({"--upgradesql"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(segment_exists());
}

/* The schema modes need a database profile; without one they say which
 * setting is missing, and end with 1 like every maintenance mode. */
TEST_F(Installation, SchemaModesWithoutADatabaseProfile)
{
    struct Case {
        const char* config;
        std::vector<std::string> args;
        const char* printed;
    } cases[] = {
        {"", {"--upgradedb", "--yes"}, "zekd: The parameter DBPROFILE must be set in the server.cfg file.\n"},
        {"DBPROFILE=nosuch\n", {"-upgradesql"}, "zekd: Can't find DB profile `nosuch'\n"},
    };
    for (const auto& c : cases) {
        write_config(c.config);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.printed), std::string::npos) << c.args[0] << "\n" << r.out << r.err;
    }
}

/* --verify builds every connector in the verify mode: a sound
 * configuration passes, and each broken section fails the run with its
 * line in the connector's log. */
TEST_F(Installation, VerifyAcceptsASoundConfiguration)
{
    /* csm-http-out.cfg: the state machine on a plain outgoing HTTP
     * connector. */
    for (const char* file : {"good.cfg", "csm-http-out.cfg"}) {
        SCOPED_TRACE(file);
        std::filesystem::remove_all(dir.file("log"));
        write_config(zektest::read_file(std::string(ZEK_FIXTURES) + "/verify/" + file));
        mkdir(dir.file("log").c_str(), 0700);
        RunResult r = run({"--verify"});
        EXPECT_EQ(r.status, 0) << r.out << r.err << zektest::read_file(dir.file("log/connector.router"))
                               << zektest::read_file(dir.file("log/connector.web"));
        EXPECT_FALSE(segment_exists());
    }
}

TEST_F(Installation, VerifyRefusesBrokenConnectors)
{
    struct Case {
        const char* file;
        const char* connector;
        const char* line;
    } cases[] = {
        {"unknown-protocol.cfg", "peer", "connector_createone: Invalid protocol NOSUCH, connectorname peer, exiting\n"},
        {"no-type.cfg", "smsc", "connector_createone: TYPE is missing, connectorname smsc, exiting\n"},
        {"http-ws.cfg", "ws",
         "connector_createone: Connector ws uses protocol HTTP-WS, which is no longer supported. Consider using "
         "PROTOCOL=DLL instead.\n"},
        {"unknown-plugin.cfg", "router", "connector_loadplugins: Connector router, can't load plugin nosuchplugin\n"},
        {"windowsize-ucp.cfg", "smsc",
         "connector_readkeys: smsc WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99.\n"},
        {"dlr-text-format.cfg", "smsc",
         "connector_readkeys: connector smsc has DLR_TEXT_FORMAT 8, which must be between 0 and 7\n"},
        {"trusted-proxies.cfg", "web", "connector_parseips: Parse error at pos 10 in `10.0.0.1, proxy.example'\n"},
        {"csm-http-json.cfg", "web", "connector_readkeys: web can not use CSM, which is not supported for HTTP-JSON\n"},
        {"csm-http-batch.cfg", "web",
         "connector_readkeys: web can not use CSM, which requires MESSAGES_PER_REQUEST 1, not 3\n"},
        {"logdb-events.cfg", "router",
         "connector_createone: connector router has unknown LOGDB_EVENTS EVERYTHING, default to ALL\n"},
    };
    mkdir(dir.file("log").c_str(), 0700);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::filesystem::remove_all(dir.file("log"));
        mkdir(dir.file("log").c_str(), 0700);
        write_config(zektest::read_file(std::string(ZEK_FIXTURES) + "/verify/" + c.file));
        RunResult r = run({"--verify"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::string log = zektest::read_file(dir.file(std::string("log/connector.") + c.connector));
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(general_log().find("Could not create one or more connectors."), std::string::npos);
    }
}

/* A port above 65535 is not taken round to another port: --verify
 * refuses the file, naming the row and the port. */
TEST_F(Installation, VerifyRefusesAPortOutOfRange)
{
    write_config("CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:92636\n>\n");
    RunResult r = run({"--verify"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Parse failed on row 7 in file " + dir.file("server.cfg")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("invalid port `92636'"), std::string::npos) << r.err;
}

TEST_F(Installation, VerifyOnTheExampleInstallation)
{
    ASSERT_NO_FATAL_FAILURE(write_example());
    RunResult r = run({"--verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

/* --debug sets the levels for the whole run: the configuration applied at
 * start (here at ERROR) does not take them back. */
TEST_F(Installation, DebugLevelsHoldForTheWholeRun)
{
    write_config("", "ERROR");
    mkdir(dir.file("log").c_str(), 0700);
    RunResult start = run({"--debug"});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    EXPECT_TRUE(zektest::poll_until([&] {
        std::string log = debug_log();
        size_t started = log.find("zekd started");
        return started != std::string::npos && log.find("do_things: Enter", started) != std::string::npos;
    })) << debug_log();
    terminate_server();
}

TEST_F(Installation, DamagedCounterFileFailsTheStart)
{
    dir.write("spool/seqno2", std::string(64, '\0'));
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("zekd: the message-id counter file is damaged; start with --seqno above the last id"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(zektest::poll_until([&] { return !segment_exists(); }, std::chrono::seconds(20)));

    RunResult restart = run({"--seqno", "1000"});
    EXPECT_EQ(restart.status, 0) << restart.out << restart.err;
    EXPECT_TRUE(zektest::poll_until([&] { return general_log().find("zekd started") != std::string::npos; }));
    terminate_server();
}

TEST_F(Installation, IdWindowThatWouldOverflowFailsTheStart)
{
    write_config("IDWINDOW=9223372036854775807\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("zekd: IDWINDOW 9223372036854775807 is too large"), std::string::npos) << r.out;
    EXPECT_TRUE(zektest::poll_until([&] { return !segment_exists(); }, std::chrono::seconds(20)));
}

/* Whatever umask the caller leaves, what the server creates is neither
 * group-writable nor open to others. */
TEST_F(Installation, FilesAreNeverOpenToOthers)
{
    mode_t saved = umask(0);
    RunResult start = run({});
    umask(saved);
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    EXPECT_TRUE(zektest::poll_until([&] { return general_log().find("zekd started") != std::string::npos; }));
    terminate_server();
    int checked = 0;
    for (const char* top : {"spool", "log"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file(top))) {
            struct stat st {};
            ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 027, 0u) << entry.path() << " mode " << std::oct << (st.st_mode & 0777);
            checked++;
        }
    }
    EXPECT_GT(checked, 3);
}

}  // namespace

// The source-address pools open their store on either back end, and a
// store that cannot be opened stops the start with its message.
TEST_F(Installation, PoolsStartOnEachBackEnd)
{
    struct Case {
        const char* backend;
        const char* store;
    };
    const Case cases[] = {{"TC", "spool/sat.hdb"}, {"LEVELDB", "spool/leveldb/sat"}};
    for (const Case& c : cases) {
        write_config(std::string("BACKEND_SAT=") + c.backend + "\nSATPOOL replies <\nADDRESSRANGE=4600-4609\n>\n");
        RunResult start = run({});
        ASSERT_EQ(start.status, 0) << c.backend << start.out << start.err;
        EXPECT_TRUE(zektest::poll_until([&] { return general_log().find("zekd started") != std::string::npos; }));
        RunResult stop = run({"--fg", "--stop"});
        EXPECT_EQ(stop.status, 0) << stop.out;
        EXPECT_TRUE(std::filesystem::exists(dir.file(c.store))) << c.backend;
        EXPECT_TRUE(std::filesystem::exists(dir.file("spool/leveldb/qeinfo"))) << "the route log's status store";
    }
}

TEST_F(Installation, StatusAndPoolStoresThatCannotBeOpenedFailTheStart)
{
    struct Case {
        const char* file;
        const char* message;
    };
    const Case cases[] = {
        {"spool/leveldb/sat", "zekd: Not able to create satpools, exiting."},
        {"spool/leveldb/qeinfo", "Can't open the qeinfo database."},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(dir.file("spool"));
        dir.write(c.file, "a file where a database directory belongs");
        RunResult r = run({});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_TRUE(zektest::poll_until([&] { return !segment_exists(); }, std::chrono::seconds(20)));
    }
}

namespace {

/* Connects to 127.0.0.1:port, writes an SMPP enquire_link and reads for
 * at most limit; the bytes that came back. */
std::string enquire(int port, std::chrono::milliseconds limit)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    const unsigned char pdu[16] = {0, 0, 0, 16, 0, 0, 0, 0x15, 0, 0, 0, 0, 0, 0, 0, 1};
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        send(fd, pdu, sizeof pdu, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof pdu)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < 16 && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            char buf[64];
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return got;
}

/* A TCP client of 127.0.0.1:port; fd -1 when not connected. */
struct TcpClient {
    int fd;
    explicit TcpClient(int port) : fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~TcpClient()
    {
        if (fd >= 0)
            close(fd);
    }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    /* Whether the peer closed the connection (within a short look). */
    bool closed_by_peer() const
    {
        pollfd p{fd, POLLIN, 0};
        char byte;
        return poll(&p, 1, 50) > 0 && recv(fd, &byte, 1, 0) <= 0;
    }
};

bool port_accepts(int port) { return TcpClient(port).fd >= 0; }

/* The idle client of the reload test never binds: a long IDLETIMEOUT keeps
 * the unbound-session time-out from closing it while a loaded machine
 * takes its time over the reloads. */
std::string incoming_smpp(int port, int instances)
{
    /* A client that never logs in is held as long as LOGINTIMEOUT: far
     * longer than the reloads of a loaded machine take. */
    return "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nINSTANCES=" + std::to_string(instances) + "\nIDLETIMEOUT=3600\nLOGINTIMEOUT=3600\n>\n";
}

size_t count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

}  // namespace

/* The force-close mark of a connector survives a restart: it is read from
 * the connector state store (written here by python3-plyvel, as a
 * force-close before the restart would) when the connector is created.
 * The marked connector takes no client while the other answers, and the
 * mark is still stored after the stop. */
TEST_F(Installation, ForceClosedConnectorStaysClosedAcrossARestart)
{
    int open_port = zektest::free_port();
    int closed_port = zektest::free_port();
    auto section = [](const char* name, int port) {
        return std::string("CONNECTOR ") + name + " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               std::to_string(port) + "\n>\n";
    };
    write_config(section("smsc-open", open_port) + section("smsc-closed", closed_port));
    mkdir(dir.file("log").c_str(), 0700);
    std::filesystem::create_directories(dir.file("spool/leveldb"));
    connectorstate_t state = {CONNECTORSTATE_FORCED_CLOSE};
    vbuf_t record;
    vbuf_init0(&record);
    storage_pack_connectorstate(&record, &state);
    std::string hex;
    for (size_t i = 0; i < record.len; i++) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(record.ptr[i]));
        hex += byte;
    }
    vbuf_freeptr(&record);
    const std::string store = dir.file("spool/leveldb/connectorstate");
    RunResult put = zektest::run_program({"/usr/bin/python3", "-c",
                                          "import plyvel, sys\n"
                                          "db = plyvel.DB(sys.argv[1], create_if_missing=True)\n"
                                          "db.put(b'smsc-closed', bytes.fromhex(sys.argv[2]))\n",
                                          store, hex});
    ASSERT_EQ(put.status, 0) << put.err;

    RunResult start = run({});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    std::string answer;
    EXPECT_TRUE(zektest::poll_until([&] {
        answer = enquire(open_port, std::chrono::milliseconds(500));
        return answer.size() >= 16;
    })) << "the connector without a mark answers";
    EXPECT_EQ(static_cast<unsigned char>(answer[4]), 0x80) << "a response";
    EXPECT_EQ(enquire(closed_port, std::chrono::seconds(2)), "") << "the force-closed connector takes no client";
    RunResult stop = run({"--stop"});
    ASSERT_EQ(stop.status, 0) << stop.out;

    RunResult keys = zektest::run_program({"/usr/bin/python3", "-c",
                                           "import plyvel, sys\n"
                                           "db = plyvel.DB(sys.argv[1])\n"
                                           "print(' '.join(k.decode() + '=' + v.hex() for k, v in db))\n",
                                           store});
    ASSERT_EQ(keys.status, 0) << keys.err;
    EXPECT_EQ(keys.out, "smsc-closed=" + hex + "\n");
}

/* A client that never logs in gives its instance back after IDLETIMEOUT,
 * on the serve loop as on the state machine, however often it sends
 * requests that are refused (an enquire_link about once a second). */
TEST_F(Installation, AClientThatNeverLogsInIsClosedWhateverItSends)
{
    struct Case {
        const char* label;
        const char* extra;
    } cases[] = {
        {"serve loop", ""},
        {"state machine", "CSM=1\n"},
    };
    mkdir(dir.file("log").c_str(), 0700);
    dir.write("users", "demo demopass\n");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        int port = zektest::free_port();
        write_config("CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
                     "\nINSTANCES=1\nIDLETIMEOUT=2\nUSERS=users\n" + k.extra + ">\n");
        ASSERT_EQ(run({}).status, 0);
        ASSERT_TRUE(zektest::poll_until([&] { return port_accepts(port); }, std::chrono::seconds(30)));
        TcpClient client(port);
        ASSERT_GE(client.fd, 0);
        const unsigned char enquire_link[16] = {0, 0, 0, 16, 0, 0, 0, 0x15, 0, 0, 0, 0, 0, 0, 0, 1};
        /* Reads the answers so far; true once the server closed. */
        auto closed_by_server = [&] {
            char answers[256];
            for (;;) {
                pollfd p{client.fd, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0)
                    return false;
                if (recv(client.fd, answers, sizeof answers, 0) <= 0)
                    return true;
            }
        };
        bool closed = zektest::poll_until(
            [&] {
                if (send(client.fd, enquire_link, sizeof enquire_link, MSG_NOSIGNAL) < 0)
                    return true;
                return closed_by_server();
            },
            std::chrono::seconds(40), std::chrono::milliseconds(900));
        EXPECT_TRUE(closed) << "the unbound session is closed";
        RunResult stop = run({"--fg", "--stop"});
        EXPECT_EQ(stop.status, 0) << stop.out;
        EXPECT_FALSE(segment_exists());
    }
}

TEST_F(Installation, ReloadOpensAndClosesPortsAndKeepsTheOldConfigurationOnErrors)
{
    mkdir(dir.file("log").c_str(), 0700);
    ASSERT_EQ(run_waiting({}).status, 0);
    /* Every wait below is for a state the server reaches; its bound is
     * only a net for a hung run, whatever the machine's load. */
    ASSERT_TRUE(zektest::poll_until([&] { return general_log().find("zekd started") != std::string::npos; },
                                    zektest::kPatience));
    int port = zektest::free_port();
    EXPECT_FALSE(port_accepts(port));
    // A reload is over once the server logged its end.
    auto reload = [&] {
        auto ends = [&] {
            std::string log = general_log();
            return count(log, "server_refresh: done") + count(log, "keeping the old one");
        };
        size_t before = ends();
        RunResult steer = run_waiting({"--reload"});
        ASSERT_EQ(steer.status, 0) << steer.out;
        ASSERT_TRUE(zektest::poll_until([&] { return ends() > before; }, zektest::kPatience));
    };

    write_config(incoming_smpp(port, 2));
    reload();
    EXPECT_TRUE(zektest::poll_until([&] { return port_accepts(port); }, zektest::kPatience))
        << "a reload opens a new connector's port";

    // An idle client stays connected through everything below.
    TcpClient idle(port);
    ASSERT_GE(idle.fd, 0);

    struct Broken {
        const char* label;
        std::string config;
    } broken[] = {
        {"a broken new section", incoming_smpp(port, 2) + "CONNECTOR bad <\nPROTOCOL=NOSUCH\nINSTANCES=1\n>\n"},
        {"an empty file", ""},
        {"a file with no connector", "SERVERNAME=empty\n"},
    };
    for (const auto& b : broken) {
        write_config(b.config);
        reload();
        EXPECT_TRUE(port_accepts(port)) << b.label;
    }
    EXPECT_EQ(count(general_log(), "has no connector while connectors run, keeping the old one"), 2u);
    EXPECT_FALSE(idle.closed_by_peer()) << "a reload keeps the session";

    // Fewer instances close the port at once; a session above the new
    // limit is closed once it has been idle for a few seconds.
    write_config(incoming_smpp(port, 0));
    reload();
    EXPECT_TRUE(zektest::poll_until([&] { return !port_accepts(port); }, zektest::kPatience))
        << "INSTANCES 0 closes the port";
    EXPECT_TRUE(zektest::poll_until([&] { return idle.closed_by_peer(); }, zektest::kPatience))
        << "the idle session above the limit is closed";

    RunResult stop = run_waiting({"--fg", "--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_FALSE(segment_exists());
}
