// The set-up scripts a newcomer runs first: scripts/deps asks dpkg about
// every package at once and installs only what is missing, and
// scripts/ready (which scripts/run starts beside zekd) prints one line
// with the clients' addresses once the server serves them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::RunResult;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/* Runs scripts/ready for the server, as scripts/run starts it (without
 * waiting between its looks), with the test centre's pid and port when
 * given. */
RunResult run_ready(zektest::Zekd& server, const std::vector<std::string>& centre = {})
{
    std::vector<std::string> args = {std::string(ZEK_SOURCE_DIR) + "/scripts/ready", std::to_string(server.pid()),
                                     server.dir().path(), server.dir().file("log/general"), "0"};
    args.insert(args.end(), centre.begin(), centre.end());
    return zektest::run_program(args, {}, std::chrono::seconds(120));
}

/* Whether a connection to the loopback port is taken at once. */
bool accepts(int port)
{
    int fd = zektest::connect_loopback_port(port, std::chrono::milliseconds(1));
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

size_t lines(const std::string& text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

/* Stand-ins for dpkg-query, apt-get, sudo and npm in a directory put
 * first on PATH: each writes its arguments as one line to calls; dpkg-query
 * answers every package as installed except those in `absent`. */
class FakeTools {
public:
    explicit FakeTools(const std::string& absent)
    {
        write("dpkg-query", "printf '%s\\n' \"dpkg-query $*\" >> " + dir_.file("calls") +
                                "\nfor p in \"$@\"; do case \"$p\" in -*) continue;; esac\n"
                                "  case \" " + absent + " \" in *\" $p \"*) echo \"$p deinstall ok config-files\";;\n"
                                "  *) echo \"$p install ok installed\";; esac; done\n");
        write("apt-get", "printf '%s\\n' \"apt-get $*\" >> " + dir_.file("calls") + "\n");
        write("sudo", "\"$@\"\n");
        write("npm", "exit 0\n");
    }
    std::string path() const { return dir_.path() + ":" + std::getenv("PATH"); }
    std::string calls() const { return zektest::read_file(dir_.file("calls")); }

private:
    void write(const std::string& name, const std::string& body)
    {
        dir_.write(name, "#!/bin/sh\n" + body);
        chmod(dir_.file(name).c_str(), 0755);
    }
    zektest::TempDir dir_{"zek-fakebin"};
};

TEST(Scripts, DepsAsksDpkgOnceAndInstallsOnlyWhatIsMissing)
{
    const std::string deps = std::string(ZEK_SOURCE_DIR) + "/scripts/deps";
    FakeTools all("");
    RunResult r = zektest::run_program({"/bin/bash", deps}, {{"PATH", all.path()}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines(all.calls()), 1u) << "one query for all packages: " << all.calls();
    EXPECT_TRUE(has(all.calls(), "dpkg-query -W")) << all.calls();
    EXPECT_TRUE(has(all.calls(), " cmake ") && has(all.calls(), " kannel")) << all.calls();
    EXPECT_FALSE(has(all.calls(), "apt-get")) << all.calls();

    FakeTools two("cmake kannel");
    r = zektest::run_program({"/bin/bash", deps}, {{"PATH", two.path()}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string calls = two.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 3) << calls;  // query, update, install
    EXPECT_TRUE(has(calls, "apt-get install -y -qq --no-install-recommends cmake kannel\n")) << calls;
}

/* The example installation on free ports: scripts/ready prints one line
 * once the server serves, naming each incoming connector's address, and
 * nothing when the server ends before it started. */
TEST(Scripts, ReadyNamesTheClientsAddressesOnceTheServerServes)
{
    zektest::Zekd server;
    std::map<std::string, int> ports = zektest::configure_example(server);
    ASSERT_FALSE(ports.empty());
    server.launch();
    RunResult r = run_ready(server);
    EXPECT_EQ(r.status, 0) << r.err << server.output();
    auto at = [&](const char* port) { return "127.0.0.1:" + std::to_string(ports[port]); };
    EXPECT_EQ(r.out, "zekd is ready: SMPP " + at("2775") + ", XLP " + at("2780") + ", UCP " + at("3024") +
                         ", HTTP http://" + at("8080") + "/bin/send\n");
    for (const char* port : {"2775", "2780", "3024", "8080"})
        EXPECT_TRUE(accepts(ports[port])) << port << " serves when the line is printed";
    pid_t pid = server.pid();
    EXPECT_EQ(server.stop(), 0);

    r = zektest::run_program({std::string(ZEK_SOURCE_DIR) + "/scripts/ready", std::to_string(pid), server.dir().path(),
                              server.dir().file("log/general"), "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "") << "a server that ended is not announced";
}

/* Another program holds the example's HTTP port: the line names only
 * the addresses served, and a second line the one the server cannot
 * listen on yet. */
TEST(Scripts, ReadyNamesOnlyThePortsTheServerServes)
{
    zektest::Zekd server;
    std::map<std::string, int> ports = zektest::configure_example(server);
    ASSERT_FALSE(ports.empty());
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(ports["8080"]));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    server.launch();
    RunResult r = run_ready(server);
    close(holder);
    EXPECT_EQ(r.status, 0) << r.err << server.output();
    auto at = [&](const char* port) { return "127.0.0.1:" + std::to_string(ports[port]); };
    EXPECT_EQ(r.out, "zekd is ready: SMPP " + at("2775") + ", XLP " + at("2780") + ", UCP " + at("3024") +
                         "\nzekd cannot listen yet on: HTTP http://" + at("8080") +
                         "/bin/send (another program holds the port; zekd said why above and tries again)\n");
    EXPECT_TRUE(has(server.output(), "zekd: connector http cannot listen on " + at("8080") +
                                         ": Address already in use; trying again in 30 seconds\n"))
        << server.output();
    EXPECT_EQ(server.stop(), 0);
}

/* Connectors the server left out: the ready line names what it serves,
 * and a line for each connector left out gives the reason the server
 * logged, never "another program holds the port" for a port no program
 * holds. */
TEST(Scripts, ReadyNamesTheConnectorsLeftOutWithTheirReason)
{
    zektest::Zekd server;
    std::map<std::string, int> ports = zektest::configure_example(server);
    ASSERT_FALSE(ports.empty());
    std::string config = zektest::read_file(server.dir().file("server.cfg"));
    size_t at = config.find("PROTOCOL=UCP");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, 12, "PROTOCOL=UPC");
    const std::string centre = "ADDRESS=127.0.0.1:" + std::to_string(ports["2776"]) + "\n";
    at = config.find(centre);
    ASSERT_NE(at, std::string::npos);
    config.erase(at, centre.size());
    server.dir().write("server.cfg", config);
    server.launch();
    RunResult r = run_ready(server);
    EXPECT_EQ(r.status, 0) << r.err << server.output();
    auto at_port = [&](const char* port) { return "127.0.0.1:" + std::to_string(ports[port]); };
    EXPECT_TRUE(r.out.starts_with("zekd is ready: SMPP " + at_port("2775") + ", XLP " + at_port("2780") +
                                  ", HTTP http://" + at_port("8080") + "/bin/send\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nzekd did not start connector ucp (UPC " + at_port("3024") +
                               "): `PROTOCOL=UPC': Invalid protocol UPC\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nzekd did not start connector smsc: ADDRESS is missing\n")) << r.out;
    EXPECT_FALSE(has(r.out, "another program")) << r.out;
    EXPECT_FALSE(has(r.out, "cannot listen")) << r.out;
    EXPECT_EQ(server.stop(), 0);
}

/* The test centre scripts/run starts beside the server: named in the
 * ready line while it listens; when another program holds its port it
 * ends, and a line says so in place of it. */
TEST(Scripts, ReadyNamesTheTestCentreOnlyWhenItListens)
{
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "port held" : "port free");
        zektest::Zekd server;
        std::map<std::string, int> ports = zektest::configure_example(server);
        ASSERT_FALSE(ports.empty());
        const int centre = ports["2776"];
        int holder = -1;
        if (held) {
            holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(centre));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            ASSERT_EQ(listen(holder, 4), 0);
        }
        pid_t sink = zektest::spawn_program({zektest::built_program("src/tools/zeksink/zeksink"), "--protocol", "smpp",
                                             "--port", std::to_string(centre), "--dlr"},
                                            {}, server.dir().file("log/zeksink.out"),
                                            server.dir().file("log/zeksink.err"));
        ASSERT_GT(sink, 0);
        server.launch();
        RunResult r = run_ready(server, {std::to_string(sink), std::to_string(centre)});
        EXPECT_EQ(r.status, 0) << r.err << server.output();
        const std::string line = r.out.substr(0, r.out.find('\n'));
        const std::string named = "; test centre zeksink 127.0.0.1:" + std::to_string(centre);
        const std::string missing = "the test centre zeksink is not running: it cannot listen on 127.0.0.1:" +
                                    std::to_string(centre) + " (another program holds the port);";
        EXPECT_TRUE(line.starts_with("zekd is ready: SMPP ")) << r.out;
        EXPECT_EQ(line.ends_with(named), !held) << r.out;
        EXPECT_EQ(has(r.out, missing), held) << r.out;
        kill(sink, SIGTERM);
        zektest::wait_program(sink, std::chrono::seconds(10));
        if (holder >= 0)
            close(holder);
        EXPECT_EQ(server.stop(), 0);
    }
}

}  // namespace
