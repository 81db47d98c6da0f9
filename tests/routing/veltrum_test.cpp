// Nodes in one process on loopback ports: plain and keyed pairs, a third
// node learned from a peer list, counters shared, hostile messages, and
// pauses after silence (the worker's tick shortened, the clock moved).
#include "routing/veltrum.h"

#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/push.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
        for (auto*& n : nodes)
            vl_shutdown(&n);
        zekthread_shutdown();
        vl_tunables = vl_tunables_t{1000, 5, 5, 256, 0};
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
            ASSERT_EQ(nng_dial(s, url(port).c_str(), nullptr, 0), 0);
            raw[port] = s;
        }
        ASSERT_EQ(nng_send(raw[port], const_cast<char*>(octets.data()), octets.size(), 0), 0);
    }
    void close_raw()
    {
        for (auto& [port, s] : raw)
            nng_close(s);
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
    veltrum_t* a = start(1, pa);
    veltrum_t* b = start(2, pb);
    vl_contact(a, addr(pb).c_str());
    vl_contact(b, addr(pa).c_str());
    ASSERT_TRUE(zektest::poll_until([&] { return active(a, pb) && active(b, pa); }));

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
         "import os,struct,sys\n"
         "from cryptography.hazmat.primitives import serialization, hashes\n"
         "from cryptography.hazmat.primitives.asymmetric import padding as ap\n"
         "D=os.environ['D']\n"
         "m=open(D+'/got','rb').read()\n"
         "k=serialization.load_pem_private_key(open(D+'/peer.pem','rb').read(),None)\n"
         "a=serialization.load_pem_public_key(open(D+'/a.pub','rb').read())\n"
         "oaep=ap.OAEP(mgf=ap.MGF1(algorithm=hashes.SHA1()),algorithm=hashes.SHA1(),label=None)\n"
         "i=1; names=[]; sig=b''\n"
         "while i+8<=len(m):\n"
         "  no,ln=struct.unpack('<II',m[i:i+8]); v=m[i+8:i+8+ln]; i+=8+ln; names.append(no)\n"
         "  if no==11: sig=v\n"
         "  if no==3:\n"
         "    print('key', len(k.decrypt(v,oaep)))\n"
         "    a.verify(sig,v,ap.PKCS1v15(),hashes.SHA256()); print('signed by a')\n"
         "print('op', m[0], 'fields', names)\n"},
        {{"D", dir.path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("key 16"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("signed by a"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("op 1 fields [0, 11, 3]"), std::string::npos) << r.out;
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
        "import os,struct,hashlib\n"
        "from cryptography.hazmat.primitives import serialization, hashes, padding\n"
        "from cryptography.hazmat.primitives.asymmetric import padding as ap\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "D=os.environ['D']; url=os.environ['URL'].encode(); name=os.environ['NAME'].encode()\n"
        "def f(no,v): return struct.pack('<II',no,len(v))+v\n"
        "me=f(0,url+b'\\0'+struct.pack('<I',2))\n"
        "a=serialization.load_pem_public_key(open(D+'/a.pub','rb').read())\n"
        "oaep=ap.OAEP(mgf=ap.MGF1(algorithm=hashes.SHA1()),algorithm=hashes.SHA1(),label=None)\n"
        "key=os.urandom(16); enc=a.encrypt(key,oaep); sig=b''\n"
        "if os.environ['SIGNER']:\n"
        "  s=serialization.load_pem_private_key(open(D+'/'+os.environ['SIGNER'],'rb').read(),None)\n"
        "  sig=f(11,s.sign(enc,ap.PKCS1v15(),hashes.SHA256()))\n"
        "open(D+'/offer','wb').write(b'\\1'+me+sig+f(3,enc))\n"
        "inner=f(10,name+b'\\0'+struct.pack('<II',2,0)+struct.pack('<dd',50.0,0.0))\n"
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
    int refused = 0, marks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = std::string("credit of ") + c.label;
        auto r = zektest::run_program({"/usr/bin/python3", "-c", forge},
                                      {{"D", dir.path()}, {"URL", url(pb)}, {"NAME", name}, {"SIGNER", c.signer}});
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

}  // namespace

