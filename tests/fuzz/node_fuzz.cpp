// Fuzz target of a node's whole receive path (vl_receive, the code that
// the NNG receive callback runs): the input is one or more messages as
// peers send them, op byte and fields, each after its length (u32, host
// byte order; a length past the end takes the rest, at most 16 messages).
// Each message goes, in turn, to two fresh detached nodes, both
// tcp://127.0.0.1:7001 with node id 1 and their own counter
// "alice/charge_balance" at 5: a plain node, and a keyed node with the
// private key node_keys/node.key. Both know the trusted peers
// tcp://127.0.0.1:7002 (the keyed node with its public key
// node_keys/peer.pub) and tcp://127.0.0.1:7003; learned peers are capped
// at 8. The keyed node's key is a copy in a directory of this run's own,
// and the counts that a keyed node keeps beside its key are removed
// before each input, so every input meets fresh nodes. Nothing may read
// outside the input or leak, the peers stay within
// the cap, nobody raises a node's own totals, and the status of the nodes
// can be read afterwards.
//
// The seeds in node_corpus are written by this target with the node's own
// encoder (me, peer and credit fields, the signed key offer, the sealed
// inner message), acting as the peers:
//   ZEK_NODE_SEEDS=tests/fuzz/node_corpus build/fuzz/tests/fuzz/node_fuzz
// plain_hello      7003 says "me", names a peer 7004 and sends a credit
// stranger         an unknown 7009 does the same
// peer_with_key    7002 names 7004 with a public key
// key_offer        7002 offers its key, signed with node_keys/peer.key,
//                  with its time and count (the target takes offers of
//                  any time, so that the seeds stay fresh)
// keyed_traffic    that offer, then an encrypted message under the key
//                  with its count, a peer, a credit and "empty" inside
// one_message      offer and encrypted part in one message
// key_confirm      7002 confirms keys (digests the node never drew)
// key_request      7002 asks for the node's key again
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "model/xlp.h"
#include "routing/veltrum.h"

namespace {

constexpr const char* kKeys = ZEK_NODE_KEYS;
constexpr int kMaxMessages = 16;
constexpr int kMaxPeers = 8;
constexpr double kOwnTotal = 5;
constexpr const char* kCounter = "alice/charge_balance";

[[noreturn]] void broken() { __builtin_trap(); }

std::string key_file(const char* name)
{
    return std::string(kKeys) + "/" + name;
}

void raised(veltrum_t*, const vl_counter_value_t* value)
{
    if (value->name == nullptr || !std::isfinite(value->p) || !std::isfinite(value->n))
        broken();
}

/* The keyed node's private key, copied into a directory of this run. */
std::string node_key;

void copy_node_key()
{
    char dir[] = "/tmp/zek-node-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        broken();
    node_key = std::string(dir) + "/node.key";
    FILE* in = std::fopen(key_file("node.key").c_str(), "rb");
    FILE* out = std::fopen(node_key.c_str(), "wb");
    if (in == nullptr || out == nullptr)
        broken();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        if (std::fwrite(buf, 1, n, out) != n)
            broken();
    std::fclose(in);
    if (std::fclose(out) != 0)
        broken();
    std::atexit([] {
        std::remove((node_key + ".counts").c_str());
        std::remove((node_key + ".counts.new").c_str());
        std::remove(node_key.c_str());
        std::remove(node_key.substr(0, node_key.rfind('/')).c_str());
    });
}

veltrum_t* make_node(bool keyed)
{
    std::string me = "127.0.0.1:7001";
    std::string trusted = "127.0.0.1:7002";
    if (keyed) {
        std::remove((node_key + ".counts").c_str());
        me += ", rsa=" + node_key;
        trusted += ", rsa=" + key_file("peer.pub");
    }
    veltrum_t* node = vl_init_detached(me.c_str(), 1);
    if (node == nullptr || vl_contact(node, trusted.c_str()) != 0 || vl_contact(node, "127.0.0.1:7003") != 0)
        broken();
    vl_set_counter_cb(node, raised);
    vl_counter_value_t own{kCounter, 1, 0, kOwnTotal, 0};
    vl_set_counter(node, &own);
    return node;
}

void check(veltrum_t* node)
{
    if (vl_peer_count(node) > 2 + kMaxPeers)
        broken();
    double p = 0, n = 0;
    if (vl_get_counter(node, kCounter, 1, &p, &n) != 1 || p != kOwnTotal || n != 0)
        broken();
    xlp_oh_t* oh = xlp_options_alloc(8);
    xlp_genveltruminfo_t info{0, 0, oh};
    vl_generate_xlp(node, &info);
    xlp_options_free(oh);
}

uint32_t get_u32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

/* The seed writer: acts as the peers of a node at tcp://127.0.0.1:7001. */
struct Seeds {
    std::string dir;
    vl_peer_info_t b{};         /* 7002 with its private key */
    vl_peer_info_t b_to_node{}; /* what 7002 holds of the node: its public key, 7002's traffic key */

    void write(const char* name, const std::vector<vbuf_t*>& messages) const
    {
        std::string bytes;
        for (const vbuf_t* m : messages) {
            auto len = static_cast<uint32_t>(vbuf_length(m));
            bytes.append(reinterpret_cast<const char*>(&len), 4);
            bytes.append(m->ptr, len);
        }
        std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
            broken();
        std::fclose(f);
    }
    static void info(vbuf_t* msg, uint32_t field, const char* url, nodeid_t id)
    {
        vl_peer_info_t i;
        vl_peer_info_init(&i, url);
        i.nodeid = id;
        vl_peer_add_peer_info(msg, field, &i, 0);
        vl_peer_info_clear(&i);
    }
    static void start(vbuf_t* msg, int op, const char* url, nodeid_t id)
    {
        vbuf_init0(msg);
        vbuf_appendbyte(msg, static_cast<char>(op));
        info(msg, VL_FIELD_ME, url, id);
    }
    static void credit(vbuf_t* msg, nodeid_t from)
    {
        vl_pns_t* pns = vl_pns_create();
        vl_counter_value_t v{kCounter, from, 0, 10.5, 2.25};
        vl_pns_set(pns, from, &v);
        vl_pns_append(pns, 1, 1, msg);
        vl_pns_free(pns);
    }
    uint64_t count = 1000;
    /* A message that starts with 7002's signed key offer. */
    void offer(vbuf_t* msg, int op)
    {
        vbuf_init0(msg);
        vbuf_appendbyte(msg, static_cast<char>(op));
        if (vl_peer_append_key_offer(&b, &b_to_node, static_cast<uint64_t>(time(nullptr)), ++count, msg) != 1)
            broken();
    }
    void sealed(vbuf_t* msg)
    {
        vbuf_t inner, data;
        vbuf_init0(&inner);
        vbuf_init0(&data);
        uint64_t c = ++count;
        vl_peer_add_field(&inner, VL_FIELD_COUNTER, &c, sizeof c);
        info(&inner, VL_FIELD_PEER, "tcp://127.0.0.1:7004", 4);
        credit(&inner, 2);
        vl_peer_add_field(&inner, VL_FIELD_EMPTY, nullptr, 0);
        unsigned char iv[VL_AES_IV_BYTES];
        if (vl_seal_inner(b_to_node.aes_key_bytes_out, &inner, iv, &data) != 0)
            broken();
        vl_peer_add_field(msg, VL_FIELD_SENDER_AES_DIGEST, b_to_node.aes_digest_out, VL_DIGEST_BYTES);
        vl_peer_add_field(msg, VL_FIELD_AES_INIT_VECTOR, iv, VL_AES_IV_BYTES);
        vbuf_append_tlv(msg, VL_FIELD_ENCRYPTED_DATA, &data);
        vbuf_freeptr(&inner);
        vbuf_freeptr(&data);
    }
    void run()
    {
        vl_peer_info_t node;
        vl_peer_info_init(&node, "tcp://127.0.0.1:7001");
        vl_peer_info_init(&b, "tcp://127.0.0.1:7002");
        vl_peer_info_init(&b_to_node, "tcp://127.0.0.1:7001");
        if (vl_set_rsa_key_from_file(&b, key_file("peer.key").c_str(), 0) != 1 ||
            vl_set_rsa_key_from_file(&node, key_file("node.key").c_str(), 0) != 1 ||
            vl_set_rsa_key(&b_to_node, node.rsa_key_public_pem.ptr, vbuf_length(&node.rsa_key_public_pem), 1) != 1)
            broken();
        vl_peer_info_create_aes_key(&b_to_node);
        b.flags |= VL_PEER_TRUSTED;
        b.nodeid = 2;
        vl_peer_info_clear(&node);

        vbuf_t m[2];
        start(&m[0], VL_OP_PLAIN, "tcp://127.0.0.1:7003", 3);
        info(&m[0], VL_FIELD_PEER, "tcp://127.0.0.1:7004", 4);
        credit(&m[0], 3);
        write("plain_hello", {&m[0]});
        vbuf_freeptr(&m[0]);

        start(&m[0], VL_OP_PLAIN, "tcp://127.0.0.1:7009", 9);
        info(&m[0], VL_FIELD_PEER, "tcp://127.0.0.1:7010", 10);
        credit(&m[0], 9);
        write("stranger", {&m[0]});
        vbuf_freeptr(&m[0]);

        start(&m[0], VL_OP_PLAIN, "tcp://127.0.0.1:7002", 2);
        vl_peer_info_t d;
        vl_peer_info_init(&d, "tcp://127.0.0.1:7004");
        d.nodeid = 4;
        d.flags = VL_PEER_TRUSTED;
        vl_set_rsa_key(&d, b.rsa_key_public_pem.ptr, vbuf_length(&b.rsa_key_public_pem), 1);
        vl_peer_add_peer_info(&m[0], VL_FIELD_PEER, &d, 1);
        vl_peer_info_clear(&d);
        write("peer_with_key", {&m[0]});
        vbuf_freeptr(&m[0]);

        offer(&m[0], VL_OP_KEY_OFFER);
        write("key_offer", {&m[0]});
        start(&m[1], VL_OP_ENCRYPTED, "tcp://127.0.0.1:7002", 2);
        sealed(&m[1]);
        write("keyed_traffic", {&m[0], &m[1]});
        vbuf_freeptr(&m[0]);
        vbuf_freeptr(&m[1]);

        offer(&m[0], VL_OP_KEY_OFFER);
        sealed(&m[0]);
        write("one_message", {&m[0]});
        vbuf_freeptr(&m[0]);

        start(&m[0], VL_OP_KEY_CONFIRM, "tcp://127.0.0.1:7002", 2);
        vl_peer_add_field(&m[0], VL_FIELD_SENDER_AES_DIGEST, b_to_node.aes_digest_out, VL_DIGEST_BYTES);
        vl_peer_add_field(&m[0], VL_FIELD_RECIPIENT_AES_DIGEST, b_to_node.aes_digest_in, VL_DIGEST_BYTES);
        write("key_confirm", {&m[0]});
        vbuf_freeptr(&m[0]);

        start(&m[0], VL_OP_PLAIN, "tcp://127.0.0.1:7002", 2);
        vl_peer_add_field(&m[0], VL_FIELD_REQUEST_NEW_AES_KEY, nullptr, 0);
        write("key_request", {&m[0]});
        vbuf_freeptr(&m[0]);

        vl_peer_info_clear(&b);
        vl_peer_info_clear(&b_to_node);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ZEK_RELAXED_STORE(vl_tunables.max_peers, kMaxPeers);
    ZEK_RELAXED_STORE(vl_tunables.offer_skew_s, 1L << 40);
    /* Every line's text is made, so that what a peer sent is also
     * formatted; no log file is open. */
    xloglevel = LOG_DEBUG2;
    const char* seeds = std::getenv("ZEK_NODE_SEEDS");
    if (seeds != nullptr) {
        Seeds s;
        s.dir = seeds;
        s.run();
        std::exit(0);
    }
    copy_node_key();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    veltrum_t* nodes[] = {make_node(false), make_node(true)};
    size_t pos = 0;
    for (int i = 0; i < kMaxMessages && size - pos >= 4; i++) {
        size_t len = get_u32(data + pos);
        pos += 4;
        len = std::min(len, size - pos);
        for (veltrum_t* node : nodes)
            vl_receive(node, data + pos, len);
        pos += len;
    }
    for (veltrum_t*& node : nodes) {
        check(node);
        vl_shutdown(&node);
    }
    return 0;
}
