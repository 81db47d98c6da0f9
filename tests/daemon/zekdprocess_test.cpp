// The built zekd server as a process, as an operator runs it: a peer its
// access list refuses, queued entries across stops, restarts and a kill,
// and a user pinned to a client certificate on a TLS connector. Each test
// has its own installation, SHMKEY and loopback ports; the peers are plain
// sockets, python3-plyvel reading the message store, and openssl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;

using zektest::RunResult;
using zektest::Zekd;

std::string smpp_incoming(const std::string& name, int port, const std::string& extra)
{
    return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nPDULOG=1\n" + extra + ">\n";
}

TEST(ZekdProcess, APeerTheAccessListRefusesGetsNothing)
{
    Zekd server;
    int port = zektest::free_port();
    server.configure(smpp_incoming("guarded", port, "ACCESS=10.1.0.0/16\n"));
    ASSERT_TRUE(server.start()) << server.output();
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = zektest::connect_loopback_port(port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(zektest::closed_without_data(fd)) << "attempt " << attempt;
        close(fd);
    }
    EXPECT_TRUE(server.wait_log("pdu.guarded", "rejected with XLP error 10", 2)) << server.log("pdu.guarded");
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(SIGTERM), 0);
    expect_clean_output(server);
}

/* The segment of a server killed while stopping, its stop request still
 * in the control byte and no process attached: the next start runs. */
TEST(ZekdProcess, AStopLeftInADeadServersSegmentDoesNotStopTheNext)
{
    Zekd server;
    server.configure(smpp_incoming("left", zektest::free_port(), ""));
    int id = shmget(server.shm_key(), 1000, 0600 | IPC_CREAT);
    ASSERT_GE(id, 0);
    char* left = static_cast<char*>(shmat(id, nullptr, 0));
    ASSERT_NE(left, reinterpret_cast<char*>(-1));
    left[0] = 2;
    shmdt(left);

    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_EQ(server.log("general").find("stop asked during start-up"), std::string::npos) << server.log("general");
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(SIGTERM), 0);
    expect_clean_output(server);
}

/* The number of records in a LevelDB database, read by python3-plyvel;
 * -1 when it could not be read. */
int leveldb_count(const std::string& path)
{
    RunResult r = zektest::run_program(
        {"/usr/bin/python3", "-c",
         "import plyvel, sys\ndb = plyvel.DB(sys.argv[1], create_if_missing=False)\nprint(sum(1 for _ in db))\n",
         path});
    if (r.status != 0) {
        ADD_FAILURE() << r.out << r.err;
        return -1;
    }
    return std::stoi(r.out);
}

/* A queue file of count entries; routed: each names the outgoing
 * connector "smsc", else nothing routes it. */
std::string queue_file(int count, bool routed)
{
    std::string text;
    char line[96];
    for (int i = 0; i < count; i++) {
        std::snprintf(line, sizeof line, "8 4670%07d\n16 6D%02X\n", i, i % 256);
        text += std::string("59 in\n") + (routed ? "38 smsc\n" : "") + line + "\n";
    }
    return text;
}

constexpr int kEntries = 1000;

struct KeepCase {
    const char* label;
    bool routed;      /* queued on a connector whose peer refuses, else orphans */
    int persistfiles; /* PERSISTFILES */
    int signal;       /* how the first run ends */
};

const KeepCase kKeepCases[] = {
    {"orphans, SIGTERM", false, 1, SIGTERM},
    {"refusing peer, SIGTERM", true, 1, SIGTERM},
    {"refusing peer, PERSISTFILES 0 flushes at the stop", true, 0, SIGTERM},
    {"refusing peer, SIGKILL after loading", true, 1, SIGKILL},
    {"orphans, SIGKILL after loading", false, 1, SIGKILL},
};

class QueuedEntries : public ::testing::TestWithParam<KeepCase> {};

TEST_P(QueuedEntries, SurviveTheStopAndTheRestart)
{
    const KeepCase& c = GetParam();
    Zekd server;
    int refusing = zektest::free_port();
    server.configure("PERSISTFILES=" + std::to_string(c.persistfiles) + "\n" +
                     smpp_incoming("in", zektest::free_port(), "") +
                     "CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     std::to_string(refusing) + "\n>\n");
    server.dir().write("queues.dat", queue_file(kEntries, c.routed));
    /* Each entry is in memory once: the orphan queue counted as they come,
     * from the file on the first start and from the store on the second. */
    auto orphaned_once = [&] {
        if (c.routed)
            return;
        EXPECT_TRUE(server.wait_log("debug", "current list size " + std::to_string(kEntries - 1) + "\n"));
        EXPECT_EQ(Zekd::occurrences(server.log("debug"), "current list size " + std::to_string(kEntries) + "\n"),
                  0u);
    };
    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_TRUE(server.wait_log("general", "queues_load: Done"));
    EXPECT_FALSE(std::filesystem::exists(server.dir().file("queues.dat"))) << "the file is read once";
    orphaned_once();
    int status = server.stop(c.signal);
    EXPECT_EQ(status, c.signal == SIGKILL ? 128 + SIGKILL : 0);
    EXPECT_EQ(leveldb_count(server.dir().file("spool/leveldb/qe")), kEntries);

    std::filesystem::remove(server.dir().file("log/debug"));
    ASSERT_TRUE(server.start()) << server.output();
    orphaned_once();
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_EQ(leveldb_count(server.dir().file("spool/leveldb/qe")), kEntries);
    expect_clean_output(server);
}

INSTANTIATE_TEST_SUITE_P(Stops, QueuedEntries, ::testing::ValuesIn(kKeepCases),
                         [](const auto& info) { return zektest::test_name(info.param.label); });

/* SMPP octets: a bind_transceiver of alice/secret and an unbind. */
std::string u32(uint32_t v)
{
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

std::string bind_only()
{
    std::string body = std::string("alice") + '\0' + "secret" + '\0' + '\0' + "\x34" + '\0' + '\0' + '\0';
    return u32(16 + body.size()) + u32(0x00000009) + u32(0) + u32(1) + body;
}

std::string bind_then_unbind()
{
    return bind_only() + u32(16) + u32(0x00000006) + u32(0) + u32(2);
}

/* The command status of the first PDU in octets; -1 when none came. */
long first_status(const std::string& octets)
{
    if (octets.size() < 16)
        return -1;
    uint32_t n;
    memcpy(&n, octets.data() + 8, 4);
    return static_cast<long>(ntohl(n));
}

/* A key and self-signed certificate made by openssl req -x509. */
bool make_certificate(const zektest::TempDir& dir, const std::string& name)
{
    RunResult r = zektest::run_program({zektest::find_program("openssl"), "req", "-x509", "-newkey", "rsa:2048",
                                        "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout",
                                        dir.file(name + ".key"), "-out", dir.file(name + ".crt")});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
}

/* The SHA-1 fingerprint of a certificate as openssl prints it
 * ("AB:CD:..."). */
std::string fingerprint(const std::string& crt)
{
    RunResult r =
        zektest::run_program({zektest::find_program("openssl"), "x509", "-noout", "-fingerprint", "-sha1", "-in", crt});
    size_t at = r.out.find('=');
    return at == std::string::npos ? "" : r.out.substr(at + 1, r.out.find('\n') - at - 1);
}

TEST(ZekdProcess, AUserPinnedToACertificateLogsInOnlyWithIt)
{
    Zekd server;
    const zektest::TempDir& dir = server.dir();
    ASSERT_TRUE(make_certificate(dir, "server"));
    ASSERT_TRUE(make_certificate(dir, "client"));
    ASSERT_TRUE(make_certificate(dir, "other"));
    dir.write("server.pem", zektest::read_file(dir.file("server.key")) + zektest::read_file(dir.file("server.crt")));
    dir.write("clients.pem", zektest::read_file(dir.file("client.crt")) + zektest::read_file(dir.file("other.crt")));
    std::string pin = fingerprint(dir.file("client.crt"));
    ASSERT_EQ(pin.size(), 59u) << pin;
    dir.write("users", "alice secret CERT_FINGERPRINT=" + pin + "\n");
    dir.write("bind", bind_then_unbind());
    /* A refused bind ends the session: an unbind sent behind it would be
     * unread when the server closes, and the client's system may then
     * drop the answer it had not read yet. */
    dir.write("bind-only", bind_only());
    int port = zektest::free_port();
    server.configure(smpp_incoming("tls", port,
                                   "USERS=users\nSSL=1\nSSL_KEYFILE=" + dir.file("server.pem") +
                                       "\nSSL_CAFILE=" + dir.file("clients.pem") + "\n"));
    ASSERT_TRUE(server.start()) << server.output();

    struct Case {
        const char* label;
        const char* cert; /* nullptr: none presented */
        long status;      /* of the bind's answer; -1: no answer */
    } cases[] = {
        {"the pinned certificate", "client", 0},
        {"another certificate the CA file trusts", "other", 14},
        {"no certificate", nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "exec \"$0\" s_client -quiet -ign_eof -connect 127.0.0.1:" +
                                             std::to_string(port) + " \"$@\" < " +
                                             dir.file(c.status == 0 ? "bind" : "bind-only"),
                                         zektest::find_program("openssl")};
        if (c.cert != nullptr) {
            for (const std::string& arg : {std::string("-cert"), dir.file(std::string(c.cert) + ".crt"),
                                           std::string("-key"), dir.file(std::string(c.cert) + ".key")})
                argv.push_back(arg);
        }
        RunResult r = zektest::run_program(argv, {}, std::chrono::seconds(15));
        EXPECT_EQ(first_status(r.out), c.status) << zektest::hex(r.out) << "\n"
                                                 << r.err << "\n"
                                                 << server.log("general");
    }
    EXPECT_TRUE(server.wait_log("general", "Invalid SSL certificate for user `alice'"));
    EXPECT_EQ(server.log("general").find("secret"), std::string::npos);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(SIGTERM), 0);
    expect_clean_output(server);
}

/* A SIGTERM while the server is still starting: start-up ends at its next
 * step, or between two connector creations, and the server goes down in
 * order as after a normal stop, leaving no control segment. The chain of
 * connectors each inheriting from the one before makes the creation long
 * enough to be caught under way; the server is held (SIGSTOP) while the
 * test makes sure it has not started yet. */
struct EarlyStopCase {
    const char* label;
    bool during_connectors; /* else as soon as the segment exists */
};

const EarlyStopCase kEarlyStopCases[] = {
    {"as soon as the control segment exists", false},
    {"while the connectors are created", true},
};

class EarlyStop : public ::testing::TestWithParam<EarlyStopCase> {};

TEST_P(EarlyStop, SigtermDuringStartUpStopsTheServerInOrder)
{
    constexpr int kChain = 3000;
    Zekd server;
    std::string config = smpp_incoming("c0", zektest::free_port(), "");
    for (int i = 1; i < kChain; i++)
        config += "CONNECTOR c" + std::to_string(i) + " <\nINHERIT=c" + std::to_string(i - 1) + "\n>\n";
    server.configure(config);
    server.launch();
    /* A chain of thousands of sections takes a loaded machine minutes to
     * read: the waits are for the state, not for a time. */
    if (GetParam().during_connectors)
        ASSERT_TRUE(zektest::poll_until(
            [&] { return std::filesystem::exists(server.dir().file("log/connector.c0")); }, zektest::kPatience))
            << server.output();
    else
        ASSERT_TRUE(zektest::poll_until([&] { return server.segment_exists(); }, zektest::kPatience))
            << server.output();
    ASSERT_TRUE(server.hold()) << server.output();
    ASSERT_EQ(Zekd::occurrences(server.log("general"), "zekd will start"), 0u) << "the start-up ended already";

    EXPECT_EQ(server.stop(SIGTERM, zektest::kPatience), 0);
    std::string general = server.log("general");
    EXPECT_NE(general.find("zekd: stop asked during start-up, not started"), std::string::npos) << general;
    EXPECT_NE(general.find("zekd will shut down"), std::string::npos) << general;
    EXPECT_EQ(general.find("zekd started"), std::string::npos) << general;
    EXPECT_FALSE(server.segment_exists());
    if (GetParam().during_connectors) {
        EXPECT_FALSE(std::filesystem::exists(server.dir().file("log/connector.c" + std::to_string(kChain - 1))))
            << "every connector was created after the stop";
    }
    expect_clean_output(server);
}

INSTANTIATE_TEST_SUITE_P(Stops, EarlyStop, ::testing::ValuesIn(kEarlyStopCases),
                         [](const auto& info) { return zektest::test_name(info.param.label); });

}  // namespace
