// The set-up scripts a newcomer runs first: scripts/deps asks dpkg about
// every package at once and installs only what is missing, and
// scripts/ready (which scripts/run starts beside zekd) prints one line
// with the clients' addresses once the server serves them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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
    const std::string ready = std::string(ZEK_SOURCE_DIR) + "/scripts/ready";
    RunResult r = zektest::run_program(
        {ready, std::to_string(server.pid()), server.dir().path(), server.dir().file("log/general"), "0"}, {},
        std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.err << server.output();
    auto at = [&](const char* port) { return "127.0.0.1:" + std::to_string(ports[port]); };
    EXPECT_EQ(r.out, "zekd is ready: SMPP " + at("2775") + ", XLP " + at("2780") + ", UCP " + at("3024") +
                         ", HTTP http://" + at("8080") + "/bin/send\n");
    for (const char* port : {"2775", "2780", "3024", "8080"})
        EXPECT_TRUE(accepts(ports[port])) << port << " serves when the line is printed";
    pid_t pid = server.pid();
    EXPECT_EQ(server.stop(), 0);

    r = zektest::run_program({ready, std::to_string(pid), server.dir().path(), server.dir().file("log/general"), "1"});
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
    const std::string ready = std::string(ZEK_SOURCE_DIR) + "/scripts/ready";
    RunResult r = zektest::run_program(
        {ready, std::to_string(server.pid()), server.dir().path(), server.dir().file("log/general"), "0"}, {},
        std::chrono::seconds(120));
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

}  // namespace
