// Nodes in one process on loopback ports: plain and keyed pairs, a third
// node learned from a peer list, counters shared (and sent at once when
// asked), hostile and unproven messages, counts kept across a restart,
// learned nodes forgotten, and pauses after silence (the worker's tick
// shortened, the clock moved).
#include "routing/veltrum.h"

#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/listtype.h"
#include "base/ll.h"
#include "base/threadtype.h"
#include "base/vbuf.h"
#include "support/logsink.h"
#include "support/peer.h"
#include "support/testsupport.h"

namespace {

std::string addr(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

std::string url(int port)
{
    return "tcp://" + addr(port);
}

// Values that the counter callback saw, by any node.
std::mutex seen_lock;
std::vector<std::string> seen;

void remember(veltrum_t*, const vl_counter_value_t* v)
{
    std::lock_guard<std::mutex> guard(seen_lock);
    seen.push_back(std::string(v->name) + "@" + std::to_string(v->nodeid));
}

class Nodes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { list_add_registrar(LISTTYPE_LL, ll_register); }
    void SetUp() override
    {
        log_ = std::make_unique<zektest::LogSink>();
        zekthread_init();
        ZEK_RELAXED_STORE(vl_tunables.tick_ms, 50);
        ZEK_RELAXED_STORE(vl_tunables.clock_offset_s, 0L);
        std::lock_guard<std::mutex> guard(seen_lock);
        seen.clear();
    }
    void TearDown() override
    {
        close_raw();
        for (nng_socket s : pulls)
            nng_close(s);
        for (auto*& n : nodes)
            vl_shutdown(&n);
        zekthread_shutdown();
        vl_tunables = saved_tunables_;
        /* The log goes only after every node that writes to it. */
        log_.reset();
    }
    veltrum_t* start(nodeid_t id, int port, const std::string& key = "")
    {
        std::string me = addr(port) + (key.empty() ? "" : ", rsa=" + key);
        veltrum_t* n = vl_init(me.c_str(), id, nullptr);
        EXPECT_NE(n, nullptr);
        if (n != nullptr) {
            vl_set_counter_cb(n, remember);
            nodes.push_back(n);
        }
        return n;
    }
    static int state(veltrum_t* n, int port, std::string* mode = nullptr)
    {
        char m[16] = "";
        int s = vl_peer_state_of(n, url(port).c_str(), m, sizeof m, nullptr);
        if (mode != nullptr)
            *mode = m;
        return s;
    }
    static bool active(veltrum_t* n, int port) { return state(n, port) == VL_PEER_STATE_ACTIVE; }
    // Nodes 1 on pa and 2 on pb, each the other's configured peer (with
    // the key pairs "a" and "b" when keyed), once both see the other ACTIVE
    // (and, keyed, with both keys confirmed).
    void active_pair(int pa, int pb, bool keyed, veltrum_t** a, veltrum_t** b)
    {
        if (keyed) {
            keypair("a");
            keypair("b");
        }
        *a = start(1, pa, keyed ? dir.file("a.key") : "");
        *b = start(2, pb, keyed ? dir.file("b.key") : "");
        vl_contact(*a, (addr(pb) + (keyed ? ", rsa=" + dir.file("b.pub") : "")).c_str());
        vl_contact(*b, (addr(pa) + (keyed ? ", rsa=" + dir.file("a.pub") : "")).c_str());
        ASSERT_TRUE(zektest::poll_until([&] {
            std::string ma, mb;
            return state(*a, pb, &ma) == VL_PEER_STATE_ACTIVE && state(*b, pa, &mb) == VL_PEER_STATE_ACTIVE &&
                   (!keyed || (ma == "RSA/AES" && mb == "RSA/AES"));
        }));
    }
    // Writes a key pair: name.key (private) and name.pub.
    void keypair(const std::string& name)
    {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        ASSERT_NE(key, nullptr);
        for (bool pub : {false, true}) {
            BIO* bio = BIO_new(BIO_s_mem());
            if (pub)
                PEM_write_bio_PUBKEY(bio, key);
            else
                PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
            char* data = nullptr;
            long n = BIO_get_mem_data(bio, &data);
            dir.write(name + (pub ? ".pub" : ".key"), std::string(data, static_cast<size_t>(n)));
            BIO_free(bio);
        }
        EVP_PKEY_free(key);
    }
    // A push socket dialled to the node on port, for raw octets; kept open
    // until the test ends, so that nothing queued is dropped.
    void send_raw(int port, const std::string& octets)
    {
        if (raw.count(port) == 0) {
            nng_socket s;
            ASSERT_EQ(nng_push0_open(&s), 0);
            // A push send waits for a connected peer: bounded, so a lost
            // connection fails the test instead of hanging it.
            ASSERT_EQ(nng_socket_set_ms(s, NNG_OPT_SENDTIMEO, 10000), 0);
            ASSERT_EQ(nng_dial(s, url(port).c_str(), nullptr, 0), 0);
            raw[port] = s;
        }
        ASSERT_EQ(nng_send(raw[port], const_cast<char*>(octets.data()), octets.size(), 0), 0);
    }
    // A pull socket listening on port, as a node the test plays; receives
    // wait at most 10 s. Closed when the test ends.
    nng_socket pull_on(int port)
    {
        nng_socket s;
        EXPECT_EQ(nng_pull0_open(&s), 0);
        EXPECT_EQ(nng_socket_set_ms(s, NNG_OPT_RECVTIMEO, 10000), 0);
        EXPECT_EQ(nng_listen(s, url(port).c_str(), nullptr, 0), 0);
        pulls.push_back(s);
        return s;
    }
    void close_raw()
    {
        // libnng 1.5.2 can hang a close when a message arrives as the
        // connection ends; the nodes bound their own closes, and so do
        // the test's sockets (one left open then is only a leak).
        for (auto& [port, s] : raw) {
            auto closed = std::make_shared<std::atomic<bool>>(false);
            std::thread([s, closed] {
                nng_close(s);
                *closed = true;
            }).detach();
            zektest::poll_until([&] { return closed->load(); }, std::chrono::seconds(5));
        }
        raw.clear();
    }
    static bool saw(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(seen_lock);
        for (const auto& s : seen)
            if (s == what)
                return true;
        return false;
    }
    std::unique_ptr<zektest::LogSink> log_;
    std::vector<veltrum_t*> nodes;
    std::map<int, nng_socket> raw;
    std::vector<nng_socket> pulls;
    /* The settings as the test found them, put back when it ends. */
    const vl_tunables_t saved_tunables_ = vl_tunables;
    zektest::TempDir dir{"veltrum"};
};

std::string u32(uint32_t v)
{
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

std::string field(uint32_t no, const std::string& value)
{
    return u32(no) + u32(static_cast<uint32_t>(value.size())) + value;
}

std::string me_field(int port, uint32_t id)
{
    return field(VL_FIELD_ME, url(port) + '\0' + u32(id));
}

std::string credit(const std::string& name, uint32_t node, double p, double n)
{
    std::string v = name + '\0' + u32(node) + u32(0);
    v.append(reinterpret_cast<const char*>(&p), 8);
    v.append(reinterpret_cast<const char*>(&n), 8);
    return field(VL_FIELD_CREDIT, v);
}

TEST_F(Nodes, PlainPairReachesActiveAndSharesCounters)
{
    int pa = zektest::free_port(), pb = zektest::free_port();
    veltrum_t* a = start(1, pa);
    veltrum_t* b = start(2, pb);
    ASSERT_EQ(vl_contact(a, addr(pb).c_str()), 0);
    ASSERT_EQ(vl_contact(b, addr(pa).c_str()), 0);
    ASSERT_TRUE(zektest::poll_until([&] { return active(a, pb) && active(b, pa); }));
    EXPECT_EQ(vl_cluster_size(a), 2);

    vl_counter_value_t v{"alice/charge_balance", 1, 0, 10.5, 2.25};
    vl_set_counter(a, &v);
    double p = 0, n = 0;
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(b, "alice/charge_balance", 1, &p, &n) == 1; }));
    EXPECT_DOUBLE_EQ(p, 10.5);
    EXPECT_DOUBLE_EQ(n, 2.25);
    EXPECT_TRUE(saw("alice/charge_balance@1"));

    // A lower value later changes nothing anywhere.
    vl_counter_value_t lower{"alice/charge_balance", 1, 0, 3, 1};
    vl_set_counter(a, &lower);
    vl_counter_value_t more{"alice/charge_balance", 1, 0, 12, 2.25};
    vl_set_counter(a, &more);
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(b, "alice/charge_balance", 1, &p, &n) && p == 12; }));
    EXPECT_DOUBLE_EQ(n, 2.25);

    xlp_oh_t* oh = xlp_options_alloc(8);
    xlp_genveltruminfo_t info{0, time(nullptr), oh};
    vl_generate_xlp(a, &info);
    EXPECT_STREQ(xlp_oh_get(oh, XLP_KEY_STATE), "ACTIVE");
    EXPECT_STREQ(xlp_oh_get(oh, XLP_KEY_MODE), "-");
    EXPECT_EQ(xlp_oh_getint(oh, XLP_KEY_INSTANCES, -1), 1);
    xlp_options_free(oh);
}

/* A value to be sent now reaches the peer without waiting for a round,
 * plain and encrypted alike: once the pair is up the clock is moved back
 * a day, so no round finds anything due and only the sending at once can
 * carry it. */
TEST_F(Nodes, AValueToBeSentNowGoesOutWithoutARound)
{
    for (bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "keyed" : "plain");
        ZEK_RELAXED_STORE(vl_tunables.clock_offset_s, 0L);
        int pa = zektest::free_port(), pb = zektest::free_port();
        veltrum_t *a = nullptr, *b = nullptr;
        ASSERT_NO_FATAL_FAILURE(active_pair(pa, pb, keyed, &a, &b));
        vl_counter_value_t first{"anna", 1, 0, 100, 1};
        vl_set_counter(a, &first);
        double p = 0, n = 0;
        ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(b, "anna", 1, &p, &n) == 1; }));
        ZEK_RELAXED_STORE(vl_tunables.clock_offset_s, -86400L);
        vl_counter_value_t later{"anna", 1, VL_COUNTER_SEND_NOW, 100, 99};
        vl_set_counter(a, &later);
        ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(b, "anna", 1, &p, &n) == 1 && n == 99; }));
        EXPECT_TRUE(active(b, pa));
        vl_shutdown(&nodes[nodes.size() - 1]);
        vl_shutdown(&nodes[nodes.size() - 2]);
        nodes.resize(nodes.size() - 2);
    }
}

TEST_F(Nodes, ThirdNodeIsLearnedFromAPeer)
{
    int pa = zektest::free_port(), pb = zektest::free_port(), pc = zektest::free_port();
    veltrum_t* a = start(1, pa);
    veltrum_t* b = start(2, pb);
    veltrum_t* c = start(3, pc);
    vl_contact(a, addr(pb).c_str());
    vl_contact(b, addr(pa).c_str());
    vl_contact(c, addr(pa).c_str());
    ASSERT_TRUE(zektest::poll_until([&] { return active(b, pc) && active(c, pb) && active(a, pc); }));
    EXPECT_EQ(vl_cluster_size(c), 3);
    nodeid_t id = 0;
    vl_peer_state_of(b, url(pc).c_str(), nullptr, 0, &id);
    EXPECT_EQ(id, 3u);
}

TEST_F(Nodes, KeyedPairTalksRsaAes)
{
    zektest::LogSink& log = *log_;
    keypair("a");
    keypair("b");
    int pa = zektest::free_port(), pb = zektest::free_port();
    veltrum_t* a = start(1, pa, dir.file("a.key"));
    veltrum_t* b = start(2, pb, dir.file("b.key"));
    vl_contact(a, (addr(pb) + ", rsa=" + dir.file("b.pub")).c_str());
    vl_contact(b, (addr(pa) + ", rsa=" + dir.file("a.pub")).c_str());
    std::string ma, mb;
    ASSERT_TRUE(zektest::poll_until([&] {
        return state(a, pb, &ma) == VL_PEER_STATE_ACTIVE && state(b, pa, &mb) == VL_PEER_STATE_ACTIVE &&
               ma == "RSA/AES" && mb == "RSA/AES";
    }));
    vl_counter_value_t v{"bob", 2, 0, 7, 1};
    vl_set_counter(b, &v);
    double p = 0, n = 0;
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(a, "bob", 2, &p, &n) == 1; }));
    EXPECT_DOUBLE_EQ(p, 7);

    // A plain credit to a keyed node is not taken, even naming a trusted
    // sender.
    send_raw(pa, std::string(1, '\0') + me_field(pb, 2) + credit("bob", 2, 100, 1));
    ASSERT_TRUE(zektest::poll_until([&] { return log.count("ignored credit values from " + url(pb), "veltrum") == 1; }));
    vl_counter_value_t w{"bob", 2, 0, 8, 1};
    vl_set_counter(b, &w);
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(a, "bob", 2, &p, &n) == 1 && p == 8; }));
}

TEST_F(Nodes, HostileMessagesAreIgnored)
{
    zektest::LogSink& log = *log_;
    int pa = zektest::free_port(), pb = zektest::free_port(), evil = zektest::free_port();
    veltrum_t* a = start(1, pa);
    veltrum_t* b = start(2, pb);
    vl_contact(a, addr(pb).c_str());
    vl_contact(b, addr(pa).c_str());
    ASSERT_TRUE(zektest::poll_until([&] { return active(a, pb) && active(b, pa); }));

    double inf = std::numeric_limits<double>::infinity();
    double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string messages[] = {
        std::string(1, '\x04') + me_field(evil, 9),                                          // unknown op
        std::string(1, '\0') + me_field(evil, 9) + credit("mallory", 9, 1000, 0),            // untrusted credit
        std::string(1, '\0') + me_field(evil, 9) + field(VL_FIELD_PEER, url(evil + 1) + '\0' + u32(10)) +
            credit("mallory", 9, 1, 0),
        std::string(1, '\0') + me_field(pb, 2) + credit("nan", 2, nan, 0) + credit("inf", 2, 1, inf),
        std::string(1, '\0') + me_field(pb, 2) + credit("own", 1, 500, 0),                   // our own totals
        std::string(1, '\0') + me_field(pb, 2) + u32(8) + u32(1000) + "short",               // truncated
        std::string(1, '\0') + field(VL_FIELD_ME, std::string("no-nul")),
        std::string(1, '\0'),
        std::string(),
        std::string(1, '\0') + me_field(pb, 2) + credit("last", 2, 1, 0),
    };
    vl_counter_value_t own{"own", 1, 0, 5, 0};
    vl_set_counter(a, &own);
    for (const auto& m : messages)
        send_raw(pa, m);
    double p = 0, n = 0;
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(a, "last", 2, &p, &n) == 1; }));
    EXPECT_EQ(log.count("got unsupported protocol op 4", "veltrum"), 1);
    EXPECT_EQ(log.count("remaining field data is too short", "veltrum"), 1);
    EXPECT_EQ(log.count("ignored credit values from " + url(evil), "veltrum"), 2);
    EXPECT_EQ(log.count("refused a value of", "veltrum"), 2);
    EXPECT_EQ(log.count("malformed node address", "veltrum"), 1);
    // Receiving goes on for the node's real peer too.
    vl_counter_value_t v{"after", 2, 0, 1, 0};
    vl_set_counter(b, &v);
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(a, "after", 2, &p, &n) == 1; }));
    EXPECT_EQ(vl_get_counter(a, "mallory", 9, &p, &n), 0);
    EXPECT_EQ(vl_get_counter(a, "nan", 2, &p, &n), 0) << "a non-finite total is refused";
    EXPECT_EQ(vl_get_counter(a, "inf", 2, &p, &n), 0);
    ASSERT_EQ(vl_get_counter(a, "own", 1, &p, &n), 1);
    EXPECT_EQ(p, 5) << "nobody raises our own totals";
    EXPECT_EQ(vl_peer_state_of(a, url(evil + 1).c_str(), nullptr, 0, nullptr), -1)
        << "an untrusted sender's peer list is not followed";
    EXPECT_TRUE(active(a, pb));
}

/* A detached node reads the messages it is handed as a listening node
 * reads what arrives, and dials nobody. */
TEST_F(Nodes, ADetachedNodeReadsWhatItIsHanded)
{
    veltrum_t* n = vl_init_detached(addr(7001).c_str(), 1);
    ASSERT_NE(n, nullptr);
    vl_set_counter_cb(n, remember);
    ASSERT_EQ(vl_contact(n, addr(7003).c_str()), 0);
    auto receive = [n](const std::string& m) {
        return vl_receive(n, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    };
    struct {
        const char* label;
        std::string message;
        int rc;
    } cases[] = {
        {"a configured peer's credit", std::string(1, '\0') + me_field(7003, 3) + credit("carol", 3, 4, 1), 0},
        {"a new sender", std::string(1, '\x03') + me_field(7009, 9), 0},
        {"an unknown op", std::string(1, '\x04') + me_field(7010, 10), -1},
        {"an empty message", std::string(), -1},
        {"a truncated field", std::string(1, '\0') + u32(0) + u32(100), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(receive(c.message), c.rc) << c.label;
    double p = 0, q = 0;
    ASSERT_EQ(vl_get_counter(n, "carol", 3, &p, &q), 1);
    EXPECT_DOUBLE_EQ(p, 4);
    EXPECT_TRUE(saw("carol@3"));
    EXPECT_EQ(state(n, 7003), VL_PEER_STATE_GREET_BACK);
    EXPECT_EQ(state(n, 7009), VL_PEER_STATE_GREET_BACK);
    EXPECT_EQ(state(n, 7010), -1);
    EXPECT_EQ(vl_peer_count(n), 2);
    EXPECT_EQ(vl_init_detached(nullptr, 1), nullptr);
    EXPECT_EQ(vl_init_detached(addr(7001).c_str(), 0), nullptr);
    vl_shutdown(&n);
    EXPECT_EQ(n, nullptr);
}

TEST_F(Nodes, LearnedNodesAreCapped)
{
    zektest::LogSink& log = *log_;
    ZEK_RELAXED_STORE(vl_tunables.max_peers, 5);
    int pa = zektest::free_port();
    veltrum_t* a = start(1, pa);
    std::string burst;
    for (int i = 0; i < 20; i++)
        send_raw(pa, std::string(1, '\0') + me_field(40000 + i, 100 + i));
    ASSERT_TRUE(zektest::poll_until([&] { return log.count("already 5 peers", "veltrum") >= 1; }));
    EXPECT_EQ(vl_peer_count(a), 5);
}

TEST_F(Nodes, SilentPeersPauseAndComeBack)
{
    int pa = zektest::free_port(), pb = zektest::free_port();
    veltrum_t *a = nullptr, *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(active_pair(pa, pb, false, &a, &b));

    // Both sides see silence (the clock jumps) and pause; paused peers
    // greet each other again and recover.
    ZEK_RELAXED_STORE(vl_tunables.hello_s, 100000);
    ZEK_RELAXED_STORE(vl_tunables.clock_offset_s, 60L);
    ASSERT_TRUE(zektest::poll_until(
        [&] { return state(a, pb) == VL_PEER_STATE_QUIVANT && state(b, pa) == VL_PEER_STATE_QUIVANT; }));
    ZEK_RELAXED_STORE(vl_tunables.hello_s, 1);
    ZEK_RELAXED_STORE(vl_tunables.clock_offset_s, 200L);
    ASSERT_TRUE(zektest::poll_until([&] { return active(a, pb) && active(b, pa); }));

    // One side stops: the other pauses it, and takes it back when it
    // returns.
    vl_shutdown(&nodes[1]);
    ZEK_RELAXED_STORE(vl_tunables.clock_offset_s, 400L);
    ASSERT_TRUE(zektest::poll_until([&] { return state(a, pb) == VL_PEER_STATE_QUIVANT; }));
    b = start(2, pb);
    vl_contact(b, addr(pa).c_str());
    ASSERT_TRUE(zektest::poll_until([&] { return active(a, pb) && active(b, pa); }));
}

TEST_F(Nodes, NngcatPeerDecryptsOurKeyOfferAndChecksItsSignature)
{
    // The peer's key pair comes from openssl, its socket from nngcat, and
    // the offer is opened and its signature checked by
    // python3-cryptography.
    keypair("a");
    std::string openssl = zektest::find_program("openssl");
    ASSERT_EQ(zektest::run_program({openssl, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                    "-out", dir.file("peer.pem")})
                  .status,
              0);
    ASSERT_EQ(zektest::run_program({openssl, "pkey", "-in", dir.file("peer.pem"), "-pubout", "-out",
                                    dir.file("peer.pub")})
                  .status,
              0);
    int pa = zektest::free_port(), px = zektest::free_port();
    pid_t cat = zektest::spawn_program({zektest::find_program("nngcat"), "--pull0", "--listen", url(px), "--raw",
                                        "--count", "1", "--recv-timeout", "30"},
                                       {}, dir.file("got"), dir.file("cat.err"));
    ASSERT_GT(cat, 0);
    veltrum_t* a = start(1, pa, dir.file("a.key"));
    ASSERT_EQ(vl_contact(a, (addr(px) + ", rsa=" + dir.file("peer.pub")).c_str()), 0);
    ASSERT_EQ(zektest::wait_program(cat, std::chrono::seconds(40)), 0) << zektest::read_file(dir.file("cat.err"));
    auto r = zektest::run_program(
        {"/usr/bin/python3", "-c",
         "import os,struct,sys,time\n"
         "from cryptography.hazmat.primitives import serialization, hashes\n"
         "from cryptography.hazmat.primitives.asymmetric import padding as ap\n"
         "D=os.environ['D']\n"
         "m=open(D+'/got','rb').read()\n"
         "k=serialization.load_pem_private_key(open(D+'/peer.pem','rb').read(),None)\n"
         "a=serialization.load_pem_public_key(open(D+'/a.pub','rb').read())\n"
         "oaep=ap.OAEP(mgf=ap.MGF1(algorithm=hashes.SHA1()),algorithm=hashes.SHA1(),label=None)\n"
         "i=1; names=[]; sig=b''; signed=b''\n"
         "while i+8<=len(m):\n"
         "  no,ln=struct.unpack('<II',m[i:i+8]); v=m[i+8:i+8+ln]; names.append(no)\n"
         "  if no!=11: signed+=m[i:i+8+ln]\n"
         "  i+=8+ln\n"
         "  if no==11: sig=v\n"
         "  if no==12: print('time', abs(struct.unpack('<Q',v)[0]-int(time.time()))<60)\n"
         "  if no==3:\n"
         "    print('key', len(k.decrypt(v,oaep)))\n"
         "    a.verify(sig,signed,ap.PKCS1v15(),hashes.SHA256()); print('signed by a')\n"
         "print('op', m[0], 'fields', names)\n"},
        {{"D", dir.path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("key 16"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("signed by a"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("time True"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("op 1 fields [0, 12, 13, 11, 3]"), std::string::npos) << r.out;
}

/* A python peer offers node B's traffic key to A, which has B's public
 * key configured. Knowing that public key is not enough: an unsigned
 * offer, or one signed by another key, is refused, and the credit sent
 * under it is not taken; an offer signed with B's private key is. */
TEST_F(Nodes, AKeyOfferNotSignedByTheConfiguredNodeIsRefused)
{
    zektest::LogSink& log = *log_;
    keypair("a");
    keypair("b");
    keypair("mallory");
    int pa = zektest::free_port(), pb = zektest::free_port();
    veltrum_t* a = start(1, pa, dir.file("a.key"));
    ASSERT_EQ(vl_contact(a, (addr(pb) + ", rsa=" + dir.file("b.pub")).c_str()), 0);
    const std::string forge =
        "import os,struct,hashlib,time\n"
        "from cryptography.hazmat.primitives import serialization, hashes, padding\n"
        "from cryptography.hazmat.primitives.asymmetric import padding as ap\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "D=os.environ['D']; url=os.environ['URL'].encode(); name=os.environ['NAME'].encode()\n"
        "def f(no,v): return struct.pack('<II',no,len(v))+v\n"
        "me=f(0,url+b'\\0'+struct.pack('<I',2))\n"
        "a=serialization.load_pem_public_key(open(D+'/a.pub','rb').read())\n"
        "oaep=ap.OAEP(mgf=ap.MGF1(algorithm=hashes.SHA1()),algorithm=hashes.SHA1(),label=None)\n"
        "key=os.urandom(16); enc=a.encrypt(key,oaep); sig=b''\n"
        "count=int(os.environ['COUNT'])\n"
        "fresh=f(12,struct.pack('<Q',int(time.time())))+f(13,struct.pack('<Q',count))\n"
        "if os.environ['SIGNER']:\n"
        "  s=serialization.load_pem_private_key(open(D+'/'+os.environ['SIGNER'],'rb').read(),None)\n"
        "  sig=f(11,s.sign(me+fresh+f(3,enc),ap.PKCS1v15(),hashes.SHA256()))\n"
        "open(D+'/offer','wb').write(b'\\1'+me+fresh+sig+f(3,enc))\n"
        "inner=f(13,struct.pack('<Q',count+1))\n"
        "inner+=f(10,name+b'\\0'+struct.pack('<II',2,0)+struct.pack('<dd',50.0,0.0))\n"
        "n=len(inner); plain=struct.pack('<I',n)+inner; plain+=bytes((n+20)//16*16-len(plain))\n"
        "pad=padding.PKCS7(128).padder(); plain=pad.update(plain)+pad.finalize()\n"
        "iv=os.urandom(16); e=Cipher(algorithms.AES(key),modes.CBC(iv)).encryptor()\n"
        "data=e.update(plain)+e.finalize()\n"
        "open(D+'/traffic','wb').write(b'\\3'+me+f(5,hashlib.sha256(key).digest())+f(7,iv)+f(8,data))\n";
    struct {
        const char* label;
        const char* signer;
        bool taken;
    } cases[] = {
        {"an unsigned offer", "", false},
        {"an offer signed by another key", "mallory.key", false},
        {"an offer signed by the node's key", "b.key", true},
    };
    int refused = 0, marks = 0, count = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = std::string("credit of ") + c.label;
        count += 10;
        auto r = zektest::run_program({"/usr/bin/python3", "-c", forge}, {{"D", dir.path()},
                                                                           {"URL", url(pb)},
                                                                           {"NAME", name},
                                                                           {"SIGNER", c.signer},
                                                                           {"COUNT", std::to_string(count)}});
        ASSERT_EQ(r.status, 0) << r.err;
        send_raw(pa, zektest::read_file(dir.file("offer")));
        send_raw(pa, zektest::read_file(dir.file("traffic")));
        double p = 0, n = 0;
        if (c.taken) {
            ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(a, name.c_str(), 2, &p, &n) == 1; }));
            EXPECT_DOUBLE_EQ(p, 50);
            continue;
        }
        refused++;
        ASSERT_TRUE(zektest::poll_until([&] {
            return log.count("refused an AES key from " + url(pb), "veltrum") == refused;
        }));
        // What follows the forged traffic is read after it.
        send_raw(pa, std::string(1, '\x04'));
        marks++;
        ASSERT_TRUE(zektest::poll_until([&] { return log.count("got unsupported protocol op 4", "veltrum") == marks; }));
        EXPECT_EQ(vl_get_counter(a, name.c_str(), 2, &p, &n), 0);
    }
}

/* Node B (tcp://127.0.0.1:7002, node id 2) as a test writes its messages
 * to a keyed node A (tcp://127.0.0.1:7001): B's private key, and what B
 * holds of A (A's public key, B's traffic key for A). */
struct PeerB {
    vl_peer_info_t b{};
    vl_peer_info_t to_a{};
    PeerB(const std::string& b_key, const std::string& a_pub, const std::string& b_url = "tcp://127.0.0.1:7002",
          const std::string& a_url = "tcp://127.0.0.1:7001")
    {
        vl_peer_info_init(&b, b_url.c_str());
        b.nodeid = 2;
        vl_peer_info_init(&to_a, a_url.c_str());
        EXPECT_EQ(vl_set_rsa_key_from_file(&b, b_key.c_str(), 0), 1);
        EXPECT_EQ(vl_set_rsa_key_from_file(&to_a, a_pub.c_str(), 1), 1);
        vl_peer_info_create_aes_key(&to_a);
    }
    ~PeerB()
    {
        vl_peer_info_clear(&b);
        vl_peer_info_clear(&to_a);
    }
    static std::string str(vbuf_t* m)
    {
        std::string out(m->ptr, static_cast<size_t>(vbuf_length(m)));
        vbuf_freeptr(m);
        return out;
    }
    static uint64_t now() { return static_cast<uint64_t>(time(nullptr)); }
    // A signed key offer of B's current key, made at time t with count c.
    std::string offer(uint64_t t, uint64_t c)
    {
        vbuf_t m;
        vbuf_init0(&m);
        vbuf_appendbyte(&m, VL_OP_KEY_OFFER);
        EXPECT_EQ(vl_peer_append_key_offer(&b, &to_a, t, c, &m), 1);
        return str(&m);
    }
    // An offer as a node of the older version made it: "me", then the
    // signature of the encrypted key alone, no time and no count.
    std::string old_offer()
    {
        vbuf_t m, enc, sig;
        vbuf_init0(&m);
        vbuf_init0(&enc);
        vbuf_init0(&sig);
        vbuf_appendbyte(&m, VL_OP_KEY_OFFER);
        vl_peer_add_peer_info(&m, VL_FIELD_ME, &b, 0);
        EXPECT_GT(vl_peer_info_encrypt_aes_key(&to_a, &enc), 0);
        EXPECT_GT(vl_sign(&b, &enc, &sig), 0);
        vbuf_append_tlv(&m, VL_FIELD_AES_KEY_SIGNATURE, &sig);
        vbuf_append_tlv(&m, VL_FIELD_AES_KEY, &enc);
        vbuf_freeptr(&enc);
        vbuf_freeptr(&sig);
        return str(&m);
    }
    // A signed key offer as nodes made it before offers named their
    // recipient: "me" without one, then time, count, signature and key.
    std::string offer_naming_nobody(uint64_t t, uint64_t c)
    {
        vbuf_t m, field, me, enc, text, sig;
        for (vbuf_t* v : {&m, &field, &me, &enc, &text, &sig})
            vbuf_init0(v);
        vbuf_appendbyte(&m, VL_OP_KEY_OFFER);
        vl_peer_add_peer_info(&field, VL_FIELD_ME, &b, 0);
        vbuf_append2(&me, field.ptr + 8, vbuf_length(&field) - 8);
        EXPECT_GT(vl_peer_info_encrypt_aes_key(&to_a, &enc), 0);
        vl_offer_signed_text(&me, t, c, &enc, &text);
        EXPECT_GT(vl_sign(&b, &text, &sig), 0);
        vbuf_append_tlv(&m, VL_FIELD_ME, &me);
        vl_peer_add_field(&m, VL_FIELD_OFFER_TIME, &t, sizeof t);
        vl_peer_add_field(&m, VL_FIELD_COUNTER, &c, sizeof c);
        vbuf_append_tlv(&m, VL_FIELD_AES_KEY_SIGNATURE, &sig);
        vbuf_append_tlv(&m, VL_FIELD_AES_KEY, &enc);
        for (vbuf_t* v : {&field, &me, &enc, &text, &sig})
            vbuf_freeptr(v);
        return str(&m);
    }
    // An encrypted message under B's key: the count c first (none when
    // c is 0, as the older version sent), then the inner fields.
    std::string sealed(uint64_t c, const std::string& fields)
    {
        vbuf_t m, inner, data;
        vbuf_init0(&m);
        vbuf_init0(&inner);
        vbuf_init0(&data);
        vbuf_appendbyte(&m, VL_OP_ENCRYPTED);
        vl_peer_add_peer_info(&m, VL_FIELD_ME, &b, 0);
        vl_peer_add_field(&m, VL_FIELD_SENDER_AES_DIGEST, to_a.aes_digest_out, VL_DIGEST_BYTES);
        if (c != 0)
            vl_peer_add_field(&inner, VL_FIELD_COUNTER, &c, sizeof c);
        vbuf_append2(&inner, fields.data(), static_cast<int>(fields.size()));
        unsigned char iv[VL_AES_IV_BYTES];
        EXPECT_EQ(vl_seal_inner(to_a.aes_key_bytes_out, &inner, iv, &data), 0);
        vl_peer_add_field(&m, VL_FIELD_AES_INIT_VECTOR, iv, VL_AES_IV_BYTES);
        vbuf_append_tlv(&m, VL_FIELD_ENCRYPTED_DATA, &data);
        vbuf_freeptr(&inner);
        vbuf_freeptr(&data);
        return str(&m);
    }
};

// The fields of a message after its op byte, by number (the last of each).
std::map<uint32_t, std::string> fields_of(const std::string& m, size_t from = 1)
{
    std::map<uint32_t, std::string> out;
    size_t pos = from;
    uint32_t no = 0;
    vbuf_t value;
    vbuf_init0(&value);
    while (vl_parse_field(reinterpret_cast<const unsigned char*>(m.data()), &pos, m.size(), &no, &value) == 0)
        out[no] = std::string(value.ptr != nullptr ? value.ptr : "", static_cast<size_t>(vbuf_length(&value)));
    vbuf_freeptr(&value);
    return out;
}

/* A keyed node A on a loopback port, and its configured peer B written
 * by the test: B's pull socket takes what A sends, B's messages are made
 * with B's key. An outsider's plain messages naming B, or naming a node
 * nobody knows, change none of A's key flags, make no peer, dial nobody,
 * and A sends B nothing but its encrypted traffic after them. */
TEST_F(Nodes, UnprovenFieldsChangeNothingAndSendNothing)
{
    zektest::LogSink& log = *log_;
    keypair("a");
    keypair("b");
    int pa = zektest::free_port(), pb = zektest::free_port(), px = zektest::free_port();
    nng_socket b_in, x_in;
    ASSERT_EQ(nng_pull0_open(&b_in), 0);
    ASSERT_EQ(nng_pull0_open(&x_in), 0);
    struct Close {
        nng_socket s;
        ~Close() { nng_close(s); }
    } close_b{b_in}, close_x{x_in};
    ASSERT_EQ(nng_socket_set_ms(b_in, NNG_OPT_RECVTIMEO, 10000), 0);
    ASSERT_EQ(nng_listen(b_in, url(pb).c_str(), nullptr, 0), 0);
    ASSERT_EQ(nng_listen(x_in, url(px).c_str(), nullptr, 0), 0);
    veltrum_t* a = start(1, pa, dir.file("a.key"));
    ASSERT_EQ(vl_contact(a, (addr(pb) + ", rsa=" + dir.file("b.pub")).c_str()), 0);
    PeerB b(dir.file("b.key"), dir.file("a.pub"), url(pb), url(pa));
    auto next_from_a = [&] {
        char* buf = nullptr;
        size_t len = 0;
        if (nng_recv(b_in, &buf, &len, NNG_FLAG_ALLOC) != 0)
            return std::string();
        std::string m(buf, len);
        nng_free(buf, len);
        return m;
    };
    // B takes A's offer and makes its own; then confirms A's key in its
    // encrypted traffic.
    std::string offer;
    for (int i = 0; i < 100 && (offer.empty() || offer[0] != VL_OP_KEY_OFFER); i++)
        offer = next_from_a();
    ASSERT_FALSE(offer.empty());
    vbuf_t enc;
    vbuf_init0(&enc);
    vbuf_append2(&enc, fields_of(offer)[VL_FIELD_AES_KEY].data(),
                 static_cast<int>(fields_of(offer)[VL_FIELD_AES_KEY].size()));
    ASSERT_EQ(vl_rsa_decrypt_aes_key(&b.b, &b.to_a, &enc), 0);
    vbuf_freeptr(&enc);
    uint64_t count = PeerB::now() * 1000000;
    send_raw(pa, b.offer(PeerB::now(), ++count));
    std::string a_digest(reinterpret_cast<const char*>(b.to_a.aes_digest_in), VL_DIGEST_BYTES);
    send_raw(pa, b.sealed(++count, field(VL_FIELD_RECIPIENT_AES_DIGEST, a_digest)));
    std::string mode;
    ASSERT_TRUE(zektest::poll_until([&] { return state(a, pb, &mode) == VL_PEER_STATE_ACTIVE && mode == "RSA/AES"; }));

    const std::string plain(1, '\0');
    const std::string me_b = field(VL_FIELD_ME, url(pb) + '\0' + u32(2));
    const std::string forged[] = {
        plain + me_b + field(VL_FIELD_SENDER_AES_DIGEST, std::string(VL_DIGEST_BYTES, 'x')),
        plain + me_b + field(VL_FIELD_REQUEST_NEW_AES_KEY, ""),
        plain + me_b + field(VL_FIELD_RECIPIENT_AES_DIGEST, std::string(VL_DIGEST_BYTES, 'y')),
        plain + me_b + field(VL_FIELD_RECIPIENT_AES_DIGEST, a_digest),
        std::string(1, VL_OP_KEY_CONFIRM) + me_b + field(VL_FIELD_SENDER_AES_DIGEST, std::string(32, 'z')) +
            field(VL_FIELD_RECIPIENT_AES_DIGEST, std::string(32, 'w')),
        plain + me_field(px, 9) + credit("mallory", 9, 1000, 0) + field(VL_FIELD_PEER, url(px + 1) + '\0' + u32(10)),
        std::string(1, VL_OP_ENCRYPTED) + me_field(px, 9) + field(VL_FIELD_REQUEST_NEW_AES_KEY, ""),
    };
    for (const auto& m : forged)
        send_raw(pa, m);
    send_raw(pa, std::string(1, '\x04'));
    ASSERT_TRUE(zektest::poll_until([&] { return log.count("got unsupported protocol op 4", "veltrum") == 1; }));
    EXPECT_EQ(vl_peer_count(a), 1) << "no peer is made for a node nobody knows";
    EXPECT_EQ(vl_peer_state_of(a, url(px).c_str(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(state(a, pb, &mode), VL_PEER_STATE_ACTIVE);
    EXPECT_EQ(mode, "RSA/AES") << "our key stays confirmed";

    // What A sends B from now on is its encrypted traffic only, up to the
    // message that carries a value set after the forgeries were read.
    vl_counter_value_t v{"after", 1, 0, 3, 0};
    vl_set_counter(a, &v);
    bool carried = false;
    for (int i = 0; i < 200 && !carried; i++) {
        std::string m = next_from_a();
        ASSERT_FALSE(m.empty()) << "A fell silent";
        ASSERT_EQ(m[0], VL_OP_ENCRYPTED) << "A sent B a message of op " << int(m[0]) << " after the forgeries";
        auto f = fields_of(m);
        ASSERT_EQ(f.count(VL_FIELD_AES_KEY), 0u);
        vbuf_t data, inner;
        vbuf_init0(&data);
        vbuf_init0(&inner);
        vbuf_append2(&data, f[VL_FIELD_ENCRYPTED_DATA].data(), static_cast<int>(f[VL_FIELD_ENCRYPTED_DATA].size()));
        ASSERT_EQ(f[VL_FIELD_AES_INIT_VECTOR].size(), size_t{VL_AES_IV_BYTES});
        ASSERT_EQ(vl_open_inner(b.to_a.aes_key_bytes_in,
                                reinterpret_cast<const unsigned char*>(f[VL_FIELD_AES_INIT_VECTOR].data()), &data,
                                &inner),
                  0);
        std::string fields(inner.ptr, static_cast<size_t>(vbuf_length(&inner)));
        vbuf_freeptr(&data);
        vbuf_freeptr(&inner);
        auto in = fields_of(fields, 0);
        EXPECT_EQ(in.count(VL_FIELD_REQUEST_NEW_AES_KEY), 0u);
        carried = in.count(VL_FIELD_CREDIT) == 1 && in[VL_FIELD_CREDIT].rfind("after", 0) == 0;
    }
    EXPECT_TRUE(carried);
    char* buf = nullptr;
    size_t len = 0;
    EXPECT_NE(nng_recv(x_in, &buf, &len, NNG_FLAG_ALLOC | NNG_FLAG_NONBLOCK), 0) << "nobody told the forged node";
}

/* Plain nodes prove nothing, so a node that names itself is still met,
 * but it is told no credit totals, and it is listed to nobody: B, A's
 * configured peer, never hears of it. */
TEST_F(Nodes, APlainNodeTellsAStrangerNoTotalsAndListsItToNobody)
{
    int pa = zektest::free_port(), pb = zektest::free_port(), px = zektest::free_port();
    veltrum_t *a = nullptr, *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(active_pair(pa, pb, false, &a, &b));
    nng_socket x_in = pull_on(px);
    send_raw(pa, std::string(1, '\0') + me_field(px, 9));
    vl_counter_value_t v{"anna", 1, 0, 10, 3};
    vl_set_counter(a, &v);
    double p = 0, n = 0;
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(b, "anna", 1, &p, &n) == 1; }));
    // Messages to the stranger made after the total went to B.
    vl_counter_value_t w{"anna", 1, 0, 10, 4};
    vl_set_counter(a, &w);
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(b, "anna", 1, &p, &n) == 1 && n == 4; }));
    for (int i = 0; i < 3; i++) {
        char* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(nng_recv(x_in, &buf, &len, NNG_FLAG_ALLOC), 0) << "A stopped talking to the stranger";
        std::string m(buf, len);
        nng_free(buf, len);
        auto f = fields_of(m);
        EXPECT_EQ(f[VL_FIELD_ME].substr(0, url(pa).size()), url(pa)) << "only A talks to the stranger";
        EXPECT_EQ(f.count(VL_FIELD_CREDIT), 0u) << "a credit total went to the stranger";
    }
    EXPECT_EQ(vl_peer_state_of(b, url(px).c_str(), nullptr, 0, nullptr), -1) << "B was told of the stranger";
    EXPECT_EQ(vl_peer_count(b), 1);
}

/* Between keyed nodes only what proves to come from a peer, and is fresh,
 * changes it: a keyed node A, detached, and its configured peer B. Each
 * step is read in turn by the same node. */
TEST_F(Nodes, AKeyedNodeTakesOnlyFreshMessagesProvenToComeFromThePeer)
{
    zektest::LogSink& log = *log_;
    keypair("a");
    keypair("b");
    veltrum_t* a = vl_init_detached((addr(7001) + ", rsa=" + dir.file("a.key")).c_str(), 1);
    ASSERT_NE(a, nullptr);
    nodes.push_back(a);
    ASSERT_EQ(vl_contact(a, (addr(7002) + ", rsa=" + dir.file("b.pub")).c_str()), 0);
    PeerB b(dir.file("b.key"), dir.file("a.pub"));
    const uint64_t t = PeerB::now();
    const std::string first_offer = b.offer(t, 1000);
    const std::string first_traffic = b.sealed(1001, credit("anna", 2, 5, 0));
    struct Step {
        const char* label;
        std::function<std::string()> message;
        int state;        // B's state at A afterwards
        nodeid_t id;      // B's node id at A afterwards
        const char* line; // a line the step logs once, or nullptr
        int merged;       // "Merge credits from node 2" lines so far
    } steps[] = {
        {"an unsigned me with a new id is ignored", [] { return std::string(1, '\0') + me_field(7002, 999); },
         VL_PEER_STATE_PROSPECT, 0, nullptr, 0},
        {"an old node's offer without time and count is refused", [&] { return b.old_offer(); },
         VL_PEER_STATE_PROSPECT, 0, "without a time and a count: the node runs an older version", 0},
        {"a fresh signed offer is taken, with the id it signed", [&] { return first_offer; },
         VL_PEER_STATE_GREET_BACK, 2, "will use an AES key", 0},
        {"traffic under the key is merged", [&] { return first_traffic; }, VL_PEER_STATE_GREET_BACK, 2, nullptr, 1},
        {"the same traffic again is not", [&] { return first_traffic; }, VL_PEER_STATE_GREET_BACK, 2,
         "refused replayed encrypted data from tcp://127.0.0.1:7002: count 1001, taken up to 1001", 1},
        {"traffic with a lower count is not", [&] { return b.sealed(900, credit("anna", 2, 6, 0)); },
         VL_PEER_STATE_GREET_BACK, 2, "count 900, taken up to 1001", 1},
        {"an old node's traffic without a count is refused", [&] { return b.sealed(0, credit("anna", 2, 7, 0)); },
         VL_PEER_STATE_GREET_BACK, 2, "refused encrypted data from tcp://127.0.0.1:7002 without a count", 1},
        {"an unsigned me with a new id still changes nothing",
         [] { return std::string(1, '\0') + me_field(7002, 999); }, VL_PEER_STATE_GREET_BACK, 2, nullptr, 1},
        {"the signed offer again is refused", [&] { return first_offer; }, VL_PEER_STATE_GREET_BACK, 2,
         "refused a replayed key offer from tcp://127.0.0.1:7002: count 1000, taken up to 1001", 1},
        {"a new key's offer made long ago is stale",
         [&] {
             vl_peer_info_create_aes_key(&b.to_a);
             return b.offer(t - 1000, 2000);
         },
         VL_PEER_STATE_GREET_BACK, 2, "refused a stale key offer from tcp://127.0.0.1:7002", 1},
        {"traffic under the refused key is not read", [&] { return b.sealed(2001, credit("anna", 2, 8, 0)); },
         VL_PEER_STATE_GREET_BACK, 2, nullptr, 1},
        {"a new key's fresh offer is taken", [&] { return b.offer(t, 3000); }, VL_PEER_STATE_GREET_BACK, 2,
         nullptr, 1},
        {"and its traffic merged", [&] { return b.sealed(3001, credit("anna", 2, 9, 0)); },
         VL_PEER_STATE_GREET_BACK, 2, nullptr, 2},
        {"the first offer, of the old key, is refused", [&] { return first_offer; }, VL_PEER_STATE_GREET_BACK, 2,
         "count 1000, taken up to 3001", 2},
        {"an offer whose count went back is refused", [&] { return b.offer(t, 2500); }, VL_PEER_STATE_GREET_BACK,
         2, "count 2500, taken up to 3001", 2},
        {"the new key still reads", [&] { return b.sealed(3002, credit("anna", 2, 10, 0)); },
         VL_PEER_STATE_GREET_BACK, 2, nullptr, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        int before = step.line != nullptr ? log.count(step.line, "veltrum") : 0;
        std::string m = step.message();
        EXPECT_EQ(vl_receive(a, reinterpret_cast<const unsigned char*>(m.data()), m.size()), 0);
        nodeid_t id = 0;
        EXPECT_EQ(vl_peer_state_of(a, url(7002).c_str(), nullptr, 0, &id), step.state);
        EXPECT_EQ(id, step.id);
        if (step.line != nullptr) {
            EXPECT_EQ(log.count(step.line, "veltrum"), before + 1);
        }
        EXPECT_EQ(log.count("Merge credits from node 2", "veltrum"), step.merged);
    }
    double p = 0, n = 0;
    ASSERT_EQ(vl_get_counter(a, "anna", 2, &p, &n), 1);
    EXPECT_DOUBLE_EQ(p, 10);
}

/* An offer that B signed for another node C, handed to A, moves nothing
 * at A: not B's count (in memory or in A's counts file), key, node id or
 * state. It names C, or, made as offers were before they named their
 * recipient, its key does not decrypt with A's key; each refusal is one
 * WARNING naming B and the step. B's own offer, with a count below the
 * refused ones, is then taken. */
TEST_F(Nodes, AnOfferMadeForAnotherNodeMovesNothing)
{
    zektest::LogSink& log = *log_;
    keypair("a");
    keypair("b");
    keypair("c");
    veltrum_t* a = vl_init_detached((addr(7001) + ", rsa=" + dir.file("a.key")).c_str(), 1);
    ASSERT_NE(a, nullptr);
    nodes.push_back(a);
    ASSERT_EQ(vl_contact(a, (addr(7002) + ", rsa=" + dir.file("b.pub")).c_str()), 0);
    PeerB to_c(dir.file("b.key"), dir.file("c.pub"), url(7002), url(7003));
    PeerB to_a(dir.file("b.key"), dir.file("a.pub"));
    const uint64_t t = PeerB::now();
    const std::string taken = "Peer at tcp://127.0.0.1:7002 will use an AES key";
    struct {
        const char* label;
        std::string message;
        const char* line;
        int state;
        nodeid_t id;
        const char* counts; // A's counts file afterwards
    } cases[] = {
        {"an offer naming another node", to_c.offer(t, 9000),
         "refused a key offer from tcp://127.0.0.1:7002 made for another node (tcp://127.0.0.1:7003)",
         VL_PEER_STATE_PROSPECT, 0, ""},
        {"an offer naming nobody whose key is another node's", to_c.offer_naming_nobody(t, 9100),
         "refused a key offer from tcp://127.0.0.1:7002 whose key does not decrypt with our private key",
         VL_PEER_STATE_PROSPECT, 0, ""},
        {"the node's own offer, counted below them", to_a.offer(t, 1000), "will use an AES key",
         VL_PEER_STATE_GREET_BACK, 2, "1000 tcp://127.0.0.1:7002\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int warnings = log.count("WARNING", "veltrum");
        int refused = log.count("refused", "veltrum");
        int keys = log.count(taken, "veltrum");
        EXPECT_EQ(vl_receive(a, reinterpret_cast<const unsigned char*>(c.message.data()), c.message.size()), 0);
        EXPECT_EQ(log.count(c.line, "veltrum"), 1);
        nodeid_t id = 0;
        EXPECT_EQ(vl_peer_state_of(a, url(7002).c_str(), nullptr, 0, &id), c.state);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(zektest::read_file(dir.file("a.key.counts")), c.counts);
        bool accepted = c.state == VL_PEER_STATE_GREET_BACK;
        EXPECT_EQ(log.count(taken, "veltrum"), keys + (accepted ? 1 : 0));
        EXPECT_EQ(log.count("refused", "veltrum"), refused + (accepted ? 0 : 1));
        EXPECT_EQ(log.count("WARNING", "veltrum"), warnings + (accepted ? 0 : 1)) << log.text("veltrum");
    }
    // Traffic under the key of B's own offer is read.
    std::string traffic = to_a.sealed(1001, credit("anna", 2, 5, 0));
    EXPECT_EQ(vl_receive(a, reinterpret_cast<const unsigned char*>(traffic.data()), traffic.size()), 0);
    double p = 0, n = 0;
    EXPECT_EQ(vl_get_counter(a, "anna", 2, &p, &n), 1);
}

/* The highest count taken from a peer outlives the node: a node that
 * starts again with the same key takes neither the recorded offer nor the
 * recorded traffic of before. */
TEST_F(Nodes, ARestartedNodeRefusesWhatItTookBefore)
{
    zektest::LogSink& log = *log_;
    keypair("a");
    keypair("b");
    const std::string me = addr(7001) + ", rsa=" + dir.file("a.key");
    const std::string peer = addr(7002) + ", rsa=" + dir.file("b.pub");
    PeerB b(dir.file("b.key"), dir.file("a.pub"));
    const std::string offer = b.offer(PeerB::now(), 1000);
    const std::string traffic = b.sealed(1001, credit("anna", 2, 5, 0));
    auto run = [&](const char* label) {
        SCOPED_TRACE(label);
        veltrum_t* a = vl_init_detached(me.c_str(), 1);
        EXPECT_NE(a, nullptr);
        EXPECT_EQ(vl_contact(a, peer.c_str()), 0);
        for (const std::string* m : {&offer, &traffic})
            EXPECT_EQ(vl_receive(a, reinterpret_cast<const unsigned char*>(m->data()), m->size()), 0);
        double p = 0, n = 0;
        int merged = vl_get_counter(a, "anna", 2, &p, &n);
        vl_shutdown(&a);
        return merged;
    };
    EXPECT_EQ(run("first start"), 1);
    EXPECT_NE(zektest::read_file(dir.file("a.key.counts")).find("1001 tcp://127.0.0.1:7002"), std::string::npos);
    EXPECT_EQ(run("after a restart"), 0);
    EXPECT_EQ(log.count("refused a replayed key offer from tcp://127.0.0.1:7002: count 1000, taken up to 1001",
                        "veltrum"),
              1);
    EXPECT_EQ(log.count("Peer at tcp://127.0.0.1:7002 will use an AES key", "veltrum"), 1);
}

/* A learned node that never answers is dialled with a doubling pause, and
 * forgotten when it has proven nothing within the expiry (shortened). */
TEST_F(Nodes, ALearnedNodeThatNeverAnswersIsForgotten)
{
    zektest::LogSink& log = *log_;
    ZEK_RELAXED_STORE(vl_tunables.learned_expiry_s, 3);
    // A listener that takes each connection and closes it at once.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int px = zektest::free_port();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(px));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    std::atomic<int> dials{0};
    std::atomic<bool> stop{false};
    std::thread taker([&] {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                int c = accept(fd, nullptr, nullptr);
                if (c >= 0) {
                    dials++;
                    close(c);
                }
            }
        }
    });
    struct End {
        std::atomic<bool>& stop;
        std::thread& t;
        int fd;
        ~End()
        {
            stop = true;
            t.join();
            close(fd);
        }
    } end{stop, taker, fd};

    int pa = zektest::free_port(), pb = zektest::free_port();
    veltrum_t* a = start(1, pa);
    ASSERT_EQ(vl_contact(a, addr(pb).c_str()), 0);
    // The configured peer (written by the test) introduces the node.
    send_raw(pa, std::string(1, '\0') + me_field(pb, 2) + field(VL_FIELD_PEER, url(px) + '\0' + u32(9)));
    ASSERT_TRUE(zektest::poll_until([&] { return vl_peer_state_of(a, url(px).c_str(), nullptr, 0, nullptr) >= 0; }));
    ASSERT_TRUE(zektest::poll_until([&] { return log.count("Forgot the learned node at " + url(px), "veltrum") == 1; }));
    EXPECT_EQ(vl_peer_state_of(a, url(px).c_str(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(vl_peer_count(a), 1);
    // From a round of 50 ms the pause doubles: some ten dials in the three
    // seconds at most (the library's own pace would make thirty).
    EXPECT_GE(dials.load(), 1);
    EXPECT_LE(dials.load(), 12) << dials.load() << " dials";
}

/* A keyed pair with every message from A to B recorded on its way (B
 * listens behind a recording relay on the address it announces). Sent
 * again, A's recorded traffic does not wake B's view of a stopped A, and
 * after A restarts with new keys its recorded key offer does not take B
 * back to the old key. */
TEST_F(Nodes, RecordedMessagesSentAgainChangeNothing)
{
    zektest::LogSink& log = *log_;
    keypair("a");
    keypair("b");
    int pa = zektest::free_port(), pb = zektest::free_port(), pl = zektest::free_port();
    // The relay: pulls on B's announced address, records, pushes on.
    nng_socket in, out;
    ASSERT_EQ(nng_pull0_open(&in), 0);
    ASSERT_EQ(nng_push0_open(&out), 0);
    ASSERT_EQ(nng_socket_set_ms(in, NNG_OPT_RECVTIMEO, 50), 0);
    ASSERT_EQ(nng_listen(in, url(pb).c_str(), nullptr, 0), 0);
    ASSERT_EQ(nng_dial(out, url(pl).c_str(), nullptr, NNG_FLAG_NONBLOCK), 0);
    std::mutex recorded_lock;
    std::vector<std::string> recorded;
    std::atomic<bool> stop{false};
    std::thread relay([&] {
        while (!stop) {
            char* buf = nullptr;
            size_t len = 0;
            if (nng_recv(in, &buf, &len, NNG_FLAG_ALLOC) != 0)
                continue;
            {
                std::lock_guard<std::mutex> guard(recorded_lock);
                recorded.emplace_back(buf, len);
            }
            if (nng_send(out, buf, len, NNG_FLAG_ALLOC) != 0)
                nng_free(buf, len);
        }
    });
    // The relay ends with the test, also when an assertion ends it early.
    struct RelayEnd {
        std::atomic<bool>& stop;
        std::thread& thread;
        nng_socket in, out;
        ~RelayEnd()
        {
            stop = true;
            thread.join();
            nng_close(in);
            nng_close(out);
        }
    } relay_end{stop, relay, in, out};
    auto last_with_op = [&](char op) {
        std::lock_guard<std::mutex> guard(recorded_lock);
        for (auto it = recorded.rbegin(); it != recorded.rend(); ++it)
            if (!it->empty() && (*it)[0] == op)
                return *it;
        return std::string();
    };
    // Whether a message carries a key offer: its fields (a 32-bit field
    // number and length in host order, then the value) hold the offer's
    // time.
    auto carries_offer = [](const std::string& m) {
        for (size_t at = 1; at + 8 <= m.size();) {
            uint32_t field = 0, len = 0;
            std::memcpy(&field, m.data() + at, 4);
            std::memcpy(&len, m.data() + at + 4, 4);
            if (field == VL_FIELD_OFFER_TIME)
                return true;
            at += 8 + len;
        }
        return false;
    };
    // A's last key offer. It goes out alone, or in the same message as
    // A's confirmation of B's key when B's offer came first.
    auto last_offer = [&] {
        std::lock_guard<std::mutex> guard(recorded_lock);
        for (auto it = recorded.rbegin(); it != recorded.rend(); ++it)
            if (!it->empty() && ((*it)[0] == VL_OP_KEY_OFFER || (*it)[0] == VL_OP_KEY_CONFIRM) && carries_offer(*it))
                return *it;
        return std::string();
    };
    auto start_a = [&] {
        veltrum_t* a = start(1, pa, dir.file("a.key"));
        vl_contact(a, (addr(pb) + ", rsa=" + dir.file("b.pub")).c_str());
        return a;
    };
    veltrum_t* a = start_a();
    veltrum_t* b = vl_init((addr(pb) + ", rsa=" + dir.file("b.key")).c_str(), 2, addr(pl).c_str());
    ASSERT_NE(b, nullptr);
    nodes.push_back(b);
    vl_contact(b, (addr(pa) + ", rsa=" + dir.file("a.pub")).c_str());
    auto keyed = [&](veltrum_t* x, int port) {
        std::string mode;
        return state(x, port, &mode) == VL_PEER_STATE_ACTIVE && mode == "RSA/AES";
    };
    ASSERT_TRUE(zektest::poll_until([&] { return keyed(a, pb) && keyed(b, pa); }));
    vl_counter_value_t v{"anna", 1, 0, 10, 1};
    vl_set_counter(a, &v);
    double p = 0, n = 0;
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(b, "anna", 1, &p, &n) == 1; }));
    const std::string old_offer = last_offer();
    ASSERT_FALSE(old_offer.empty());

    // A stops; B pauses it. A's recorded traffic does not bring it back.
    vl_shutdown(&nodes[0]);
    ZEK_RELAXED_STORE(vl_tunables.hello_s, 100000);
    ZEK_RELAXED_STORE(vl_tunables.clock_offset_s, 60L);
    ASSERT_TRUE(zektest::poll_until([&] { return state(b, pa) == VL_PEER_STATE_QUIVANT; }));
    const std::string old_traffic = last_with_op(VL_OP_ENCRYPTED);
    ASSERT_FALSE(old_traffic.empty());
    send_raw(pl, old_traffic);
    ASSERT_TRUE(zektest::poll_until(
        [&] { return log.count("refused replayed encrypted data from " + url(pa), "veltrum") >= 1; }));
    EXPECT_EQ(state(b, pa), VL_PEER_STATE_QUIVANT);

    // A comes back with new keys; its old offer does not undo them.
    ZEK_RELAXED_STORE(vl_tunables.hello_s, 1);
    a = start_a();
    ASSERT_TRUE(zektest::poll_until([&] { return keyed(a, pb) && keyed(b, pa); }));
    std::string taken = "Peer at " + url(pa) + " will use an AES key";
    int keys = log.count(taken, "veltrum");
    send_raw(pl, old_offer);
    ASSERT_TRUE(zektest::poll_until(
        [&] { return log.count("refused a replayed key offer from " + url(pa), "veltrum") >= 1; }));
    EXPECT_EQ(log.count(taken, "veltrum"), keys) << "B keeps A's new key";
    vl_counter_value_t w{"anna", 1, 0, 20, 1};
    vl_set_counter(a, &w);
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(b, "anna", 1, &p, &n) == 1 && p == 20; }));
}

/* The count a node keeps for a peer, as its counts file holds it (0 when
 * the file names the peer nowhere). */
uint64_t count_in_file(const std::string& file, const std::string& peer)
{
    std::istringstream in(zektest::read_file(file));
    unsigned long long count = 0;
    std::string u;
    while (in >> count >> u)
        if (u == peer)
            return count;
    return 0;
}

/* A keyed pair A and B, and a third node C that A knows, played by the
 * test with C's real key. A's key offer to C, taken on its way and sent
 * to B, changes neither B's count for A (in memory and in its counts
 * file) nor B's view of A; A's next messages are taken by B. */
TEST_F(Nodes, AnOfferRecordedForAThirdNodeDoesNotStopTheLink)
{
    zektest::LogSink& log = *log_;
    int pa = zektest::free_port(), pb = zektest::free_port(), pc = zektest::free_port();
    veltrum_t *a = nullptr, *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(active_pair(pa, pb, true, &a, &b));
    keypair("c");
    nng_socket c_in = pull_on(pc);
    ASSERT_EQ(vl_contact(a, (addr(pc) + ", rsa=" + dir.file("c.pub")).c_str()), 0);
    std::string offer;
    for (int i = 0; i < 50 && (offer.empty() || offer[0] != VL_OP_KEY_OFFER); i++) {
        char* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(nng_recv(c_in, &buf, &len, NNG_FLAG_ALLOC), 0) << "A sent C nothing";
        offer.assign(buf, len);
        nng_free(buf, len);
    }
    ASSERT_EQ(offer[0], VL_OP_KEY_OFFER);
    auto f = fields_of(offer);
    // It is A's real offer to C: its key opens with C's private key.
    {
        PeerB c(dir.file("c.key"), dir.file("a.pub"), url(pc), url(pa));
        vbuf_t enc;
        vbuf_init0(&enc);
        vbuf_append2(&enc, f[VL_FIELD_AES_KEY].data(), static_cast<int>(f[VL_FIELD_AES_KEY].size()));
        EXPECT_EQ(vl_rsa_decrypt_aes_key(&c.b, &c.to_a, &enc), 0);
        vbuf_freeptr(&enc);
    }
    uint64_t offered = 0;
    ASSERT_EQ(f[VL_FIELD_COUNTER].size(), sizeof offered);
    std::memcpy(&offered, f[VL_FIELD_COUNTER].data(), sizeof offered);
    const std::string counts = dir.file("b.key.counts");
    ASSERT_LT(count_in_file(counts, url(pa)), offered);
    const std::string taken = "Peer at " + url(pa) + " will use an AES key";
    int keys = log.count(taken, "veltrum");

    send_raw(pb, offer);
    ASSERT_TRUE(zektest::poll_until(
        [&] { return log.count("refused a key offer from " + url(pa) + " made for another node", "veltrum") == 1; }));
    EXPECT_LT(count_in_file(counts, url(pa)), offered) << "B's count for A was raised by the offer";
    EXPECT_EQ(log.count(taken, "veltrum"), keys);
    std::string mode;
    EXPECT_EQ(state(b, pa, &mode), VL_PEER_STATE_ACTIVE);
    EXPECT_EQ(mode, "RSA/AES");
    vl_counter_value_t v{"anna", 1, 0, 10, 1};
    vl_set_counter(a, &v);
    double p = 0, n = 0;
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(b, "anna", 1, &p, &n) == 1; }))
        << "B no longer takes A's messages";
    EXPECT_EQ(log.count("refused replayed encrypted data from " + url(pa), "veltrum"), 0);
    EXPECT_EQ(state(b, pa, &mode), VL_PEER_STATE_ACTIVE);
}

/* Keyed peers that paused each other greet each other again under their
 * keys (a plain "me" no longer wakes a keyed peer) and recover. */
TEST_F(Nodes, KeyedPeersPauseAndComeBackUnderTheirKeys)
{
    int pa = zektest::free_port(), pb = zektest::free_port();
    veltrum_t *a = nullptr, *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(active_pair(pa, pb, true, &a, &b));
    ZEK_RELAXED_STORE(vl_tunables.hello_s, 100000);
    ZEK_RELAXED_STORE(vl_tunables.clock_offset_s, 60L);
    ASSERT_TRUE(zektest::poll_until(
        [&] { return state(a, pb) == VL_PEER_STATE_QUIVANT && state(b, pa) == VL_PEER_STATE_QUIVANT; }));
    ZEK_RELAXED_STORE(vl_tunables.hello_s, 1);
    ASSERT_TRUE(zektest::poll_until([&] { return active(a, pb) && active(b, pa); }));
    vl_counter_value_t v{"after", 2, 0, 3, 0};
    vl_set_counter(b, &v);
    double p = 0, n = 0;
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(a, "after", 2, &p, &n) == 1; }));
}

/* The node's listener screens what it does not know yet: a message over
 * the size for unknown senders is dropped and its connection closed;
 * messages beyond the rate of one address are dropped; one address holds
 * a bounded number of connections. A trusted peer's traffic goes on. */
TEST_F(Nodes, TheListenerScreensSendersItDoesNotKnow)
{
    zektest::LogSink& log = *log_;
    ZEK_RELAXED_STORE(vl_tunables.unknown_max_bytes, 2048);
    int pa = zektest::free_port(), pb = zektest::free_port();
    veltrum_t *a = nullptr, *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(active_pair(pa, pb, false, &a, &b));

    // Over the size: refused before it is read, so its sender is not made.
    std::string big = std::string(1, '\0') + me_field(41000, 41) + field(VL_FIELD_EMPTY, std::string(4000, 'x'));
    send_raw(pa, big);
    ASSERT_TRUE(zektest::poll_until([&] {
        return log.count("refused a message of " + std::to_string(big.size()) + " bytes from 127.0.0.1", "veltrum") ==
               1;
    }));
    EXPECT_EQ(vl_peer_state_of(a, url(41000).c_str(), nullptr, 0, nullptr), -1);
    close_raw();
    send_raw(pa, std::string(1, '\0') + me_field(41001, 41));
    ASSERT_TRUE(
        zektest::poll_until([&] { return vl_peer_state_of(a, url(41001).c_str(), nullptr, 0, nullptr) >= 0; }));
    close_raw();

    // Beyond the rate of an address, unknown senders are dropped.
    ZEK_RELAXED_STORE(vl_tunables.unknown_rate, 3);
    for (int i = 0; i < 40; i++)
        send_raw(pa, std::string(1, '\0') + me_field(42000 + i, 100));
    ASSERT_TRUE(zektest::poll_until([&] { return log.count("beyond 3 a second", "veltrum") >= 1; }));
    close_raw();

    // Connections from one address are bounded.
    ZEK_RELAXED_STORE(vl_tunables.max_pipes, 2);
    std::vector<nng_socket> extra(3);
    for (auto& s : extra) {
        ASSERT_EQ(nng_push0_open(&s), 0);
        // A refused connection is not tried again while the test runs.
        ASSERT_EQ(nng_socket_set_ms(s, NNG_OPT_RECONNMINT, 600000), 0);
        ASSERT_EQ(nng_socket_set_ms(s, NNG_OPT_RECONNMAXT, 600000), 0);
        ASSERT_EQ(nng_dial(s, url(pa).c_str(), nullptr, NNG_FLAG_NONBLOCK), 0);
    }
    ASSERT_TRUE(zektest::poll_until(
        [&] { return log.count("refused a node connection from 127.0.0.1", "veltrum") >= 1; }));
    for (auto& s : extra)
        nng_close(s);

    // B, known since its first message, goes on.
    vl_counter_value_t v{"after", 2, 0, 1, 0};
    vl_set_counter(b, &v);
    double p = 0, n = 0;
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(a, "after", 2, &p, &n) == 1; }));
    EXPECT_TRUE(active(a, pb));
}

/* A connection from from_ip (a loopback address) to the node on port,
 * greeted as a peer's push socket greets, that sends the length of a
 * message of len bytes and all of it but the last byte. */
int unfinished_message(int port, const std::string& from_ip, uint64_t len)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, from_ip.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string octets("\0SP\0\0\x50\0\0", 8);
    for (int shift = 56; shift >= 0; shift -= 8)
        octets.push_back(static_cast<char>((len >> shift) & 0xff));
    octets.append(len <= 65536 ? len - 1 : 1000, 'x');
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        send(fd, octets.data(), octets.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(octets.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Whether the other end closed the connection (what it sent is read). */
bool closed_by_node(int fd)
{
    char buf[256];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

/* Connections not yet known hold what they may send and no more: the
 * length that opens a message too long for a stranger closes its
 * connection before the body comes, and unfinished messages from many
 * addresses hold at most the total (shortened); the refusals over it are
 * one line a period, with their number (the clock moved past it). The
 * node's peer goes on meanwhile. */
TEST_F(Nodes, UnfinishedMessagesOfStrangersStayWithinTheTotal)
{
    zektest::LogSink& log = *log_;
    ZEK_RELAXED_STORE(vl_tunables.unknown_total_bytes, 4 * 65536);
    ZEK_RELAXED_STORE(vl_tunables.refusal_log_s, 3600);
    int pa = zektest::free_port(), pb = zektest::free_port();
    veltrum_t *a = nullptr, *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(active_pair(pa, pb, false, &a, &b));
    std::vector<int> fds;
    struct CloseAll {
        std::vector<int>& fds;
        ~CloseAll()
        {
            for (int fd : fds)
                close(fd);
        }
    } close_all{fds};

    int big = unfinished_message(pa, "127.0.0.2", 1 << 20);
    ASSERT_GE(big, 0);
    fds.push_back(big);
    ASSERT_TRUE(zektest::poll_until([&] { return closed_by_node(big); })) << "a 1 MiB message of a stranger is read";
    EXPECT_EQ(log.count("refused a message of 1048576 bytes from 127.0.0.2, not yet known as a node", "veltrum"), 1);

    const uint64_t len = 60000;
    std::vector<int> strangers;
    for (int i = 0; i < 40; i++) {
        int fd = unfinished_message(pa, "127.0.0." + std::to_string(10 + i), len);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        strangers.push_back(fd);
    }
    auto count_closed = [&] {
        int n = 0;
        for (int fd : strangers)
            n += closed_by_node(fd) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(zektest::poll_until([&] { return count_closed() == 36 && vl_unknown_bytes(a) == 4 * len; }))
        << count_closed() << " closed, " << vl_unknown_bytes(a) << " bytes held";
    const std::string line = "the unfinished messages of such connections hold ";
    EXPECT_EQ(log.count(line, "veltrum"), 1);
    EXPECT_EQ(log.count("of at most 262144, 1 times since the last such line", "veltrum"), 1);

    vl_counter_value_t v{"meanwhile", 2, 0, 1, 0};
    vl_set_counter(b, &v);
    double p = 0, n = 0;
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(a, "meanwhile", 2, &p, &n) == 1; }));

    ZEK_RELAXED_STORE(vl_tunables.clock_offset_s, 3600L);
    int late = unfinished_message(pa, "127.0.0.99", len);
    ASSERT_GE(late, 0);
    fds.push_back(late);
    ASSERT_TRUE(zektest::poll_until([&] { return log.count(line, "veltrum") == 2; }));
    EXPECT_EQ(log.count("of at most 262144, 36 times since the last such line", "veltrum"), 1) << log.text("veltrum");

    for (int fd : strangers)
        shutdown(fd, SHUT_RDWR);
    ASSERT_TRUE(zektest::poll_until([&] { return vl_unknown_bytes(a) == 0; })) << vl_unknown_bytes(a);
}

}  // namespace
