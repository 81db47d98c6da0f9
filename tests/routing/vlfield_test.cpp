// Fields, key offers, inner messages and configuration values of the node
// protocol; the ciphers are checked against python3-cryptography.
#include "routing/vlfield.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/util.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

// Checks the byte layout and the ciphers of messages between nodes, mostly with tables of good and
// damaged input. A field is a four-byte number, a four-byte length and the value; field builds one
// by hand and parse_all reads a body back through the code under test. Buf and Info tie the C
// structures to a scope, so a failed assertion still releases them. The VlCiphers tests share one
// RSA key pair, and two of them swap files with Python scripts to compare both directions with an
// independent implementation. Integers are in host order, which the scripts read as little-endian.
std::string u32(uint32_t v)
{
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

// Checks nothing, so tables can join good fields to broken headers. field(0, "a") gives 9 bytes:
// eight of header and one of value.
std::string field(uint32_t no, const std::string& value)
{
    return u32(no) + u32(static_cast<uint32_t>(value.size())) + value;
}

// Goes by the length and not by a NUL, so values with zero bytes survive whole. An empty buffer
// may hold a null pointer, which std::string must not be given.
std::string text(const vbuf_t& b)
{
    return std::string(b.ptr != nullptr ? b.ptr : "", b.len);
}

// Owns its buffer. Hand it on by reference, because a copy would free the same memory a second
// time.
struct Buf {
    vbuf_t v;
    Buf() { vbuf_init0(&v); }
    ~Buf() { vbuf_freeptr(&v); }
    std::string str() const { return text(v); }
};

// Pairs init with clear. The default url is a filler for tests that look only at keys; nothing
// here connects to it.
struct Info {
    vl_peer_info_t i;
    explicit Info(const char* url = "tcp://127.0.0.1:1") { vl_peer_info_init(&i, url); }
    ~Info() { vl_peer_info_clear(&i); }
};

// Reads every field of body; the numbers and values read.
std::vector<std::pair<uint32_t, std::string>> parse_all(const std::string& body)
{
    std::vector<std::pair<uint32_t, std::string>> out;
    size_t pos = 0;
    uint32_t no = 0;
    Buf value;
    // Each call moves pos past one field and replaces the content of value. A nonzero result ends
    // the loop both at the proper end and at damage, so a test has to tell the two apart by the
    // log.
    while (vl_parse_field(reinterpret_cast<const unsigned char*>(body.data()), &pos, body.size(), &no, &value.v) == 0)
        out.emplace_back(no, value.str());
    return out;
}

TEST(VlFields, ReadTableOfBodies)
{
    struct Case {
        const char* label;
        std::string body;
        size_t fields;
        const char* warning;
    };
    // Fields before the damage still count, hence 1 in the two rows that start with a good field.
    // In the row near 2^32, the length 0xFFFFFFF8 plus the 8 header bytes is exactly 2^32, which
    // would wrap to 0 in 32-bit arithmetic and pass a careless bounds check.
    const Case cases[] = {
        {"empty body", "", 0, nullptr},
        {"two fields", field(0, "a") + field(9, ""), 2, nullptr},
        {"zero-length field last", field(4, ""), 1, nullptr},
        {"header cut short", field(0, "a") + std::string("\x01\x00\x00", 3), 1, "remaining data is too short"},
        {"length past the end", field(0, "a") + u32(8) + u32(100) + "xy", 1, "remaining field data is too short"},
        {"length near 2^32", u32(8) + u32(0xFFFFFFF8u) + "abc", 0, "remaining field data is too short"},
        {"unknown number kept", field(77, "zz"), 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log;
        EXPECT_EQ(parse_all(c.body).size(), c.fields);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning, "veltrum"), 1);
        }
    }
}

TEST(VlFields, WrittenFieldsReadBack)
{
    Buf msg;
    // A null value of length 0 still writes a field, a bare header of 8 bytes. The length -1 in
    // the next call means up to the NUL, so "text" goes in as four bytes.
    vl_peer_add_field(&msg.v, VL_FIELD_EMPTY, nullptr, 0);
    vl_peer_add_field(&msg.v, VL_FIELD_ME, "text", -1);
    Buf value;
    vbuf_append2(&value.v, "a\0b", 3);
    vbuf_append_tlv(&msg.v, VL_FIELD_CREDIT, &value.v);
    Buf nothing;
    // Unlike vl_peer_add_field, this leaves out the field altogether when the value is empty, so
    // three fields are expected from four calls.
    vbuf_append_tlv(&msg.v, VL_FIELD_PEER, &nothing.v);
    auto got = parse_all(msg.str());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(9u, std::string()));
    EXPECT_EQ(got[1], std::make_pair(0u, std::string("text")));
    EXPECT_EQ(got[2], std::make_pair(10u, std::string("a\0b", 3)));
    EXPECT_STREQ(vl_field_name(10), "credit");
    EXPECT_STREQ(vl_field_name(11), "aes_key_signature");
    EXPECT_STREQ(vl_field_name(12), "offer_time");
    EXPECT_STREQ(vl_field_name(13), "counter");
    EXPECT_STREQ(vl_field_name(14), "offer_recipient");
    // A number past the named ones still yields a printable string.
    EXPECT_STREQ(vl_field_name(15), "unknown");
}

TEST(VlFields, PeerInfoValuesTable)
{
    struct Case {
        const char* label;
        std::string value;
        int split;
        uint32_t nodeid;
    };
    // The value is a url, a NUL and then an optional four-byte node id. The NUL is required even
    // without an id, and a missing id leaves the node id at 0. The empty url is built with an
    // explicit length because a plain "\0" literal would make an empty string.
    const Case cases[] = {
        {"url and id", std::string("tcp://h:1") + '\0' + u32(7), 0, 7},
        {"url without id", std::string("tcp://h:1") + '\0', 0, 0},
        {"no NUL", "tcp://h:1", -1, 0},
        {"empty url", std::string("\0", 1) + u32(3), -1, 0},
        {"not tcp", std::string("ipc://x") + '\0' + u32(3), -1, 0},
        {"control byte", std::string("tcp://h\n:1") + '\0' + u32(3), -1, 0},
        {"overlong url", "tcp://" + std::string(400, 'h') + '\0' + u32(3), -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Buf value, url;
        vbuf_append2(&value.v, c.value.data(), static_cast<int>(c.value.size()));
        size_t rest = 0;
        ASSERT_EQ(vl_split_peer_field(&value.v, &url.v, &rest), c.split);
        if (c.split != 0)
            continue;
        Info info;
        vl_peer_update_from_field(&info.i, reinterpret_cast<const unsigned char*>(c.value.data()) + rest,
                                  c.value.size() - rest, 1);
        EXPECT_EQ(info.i.nodeid, c.nodeid);
        EXPECT_EQ(url.str(), "tcp://h:1");
    }
}

TEST(VlFields, ConfigurationValuesTable)
{
    // The directory is a global that relative key paths are resolved against. It points to a local
    // array during the test and must be put back before that array goes away. The checks up to
    // there are EXPECTs, which do not return early; an ASSERT could skip the restore.
    char* saved = zekdir;
    char dir[] = "/opt/zek";
    zekdir = dir;
    struct Case {
        const char* label;
        const char* value;
        const char* address;
        const char* keyfile;
        int warnings;
    };
    // A relative key path gets the directory in front, while /etc/k.pem stays as it is. A host
    // without a port gives an empty address. An option that is not understood costs one warning
    // but does not stop the reading: the rsa after colour is still found.
    const Case cases[] = {
        {"host and key", "node1.example:7000, rsa=keys/node1.pem", "node1.example:7000", "/opt/zek/keys/node1.pem", 0},
        {"blanks", "  node1.example:7000 ,  rsa=/etc/k.pem  ", "node1.example:7000", "/etc/k.pem", 0},
        {"no port", "node1.example", "", "", 0},
        {"ipv6", "[::1]:7001", "[::1]:7001", "", 0},
        {"ipv6 and key", "[fe80::1]:7001,rsa=a.pem", "[fe80::1]:7001", "/opt/zek/a.pem", 0},
        {"unknown option", "h:1, colour=blue, rsa=k.pem", "h:1", "/opt/zek/k.pem", 1},
        {"option without value", "h:1, plain", "h:1", "", 1},
        {"empty", "", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log;
        Buf address, keyfile;
        vl_parse_address_cfg(c.value, &address.v, &keyfile.v);
        EXPECT_EQ(address.str(), c.address);
        EXPECT_EQ(keyfile.str(), c.keyfile);
        EXPECT_EQ(log.count("not supported option name", "veltrum"), c.warnings);
    }
    zekdir = saved;
    // The brackets of an IPv6 address stay in the url, and the caller frees the returned string
    // with zek_free.
    char* url = vl_format_url("[::1]:7001");
    EXPECT_STREQ(url, "tcp://[::1]:7001");
    zek_free(url);
}

class VlCiphers : public ::testing::Test {
protected:
    // Runs once for the whole suite, since making a 2048-bit key is slow. Tests get the pair as
    // PEM text and load it into their own Info, so none can alter another's key object.
    static void SetUpTestSuite()
    {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        ASSERT_NE(key, nullptr);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        // data points into the BIO's own memory, so the text has to be copied before BIO_free.
        private_pem = new std::string(data, static_cast<size_t>(n));
        BIO_free(bio);
        bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        n = BIO_get_mem_data(bio, &data);
        public_pem = new std::string(data, static_cast<size_t>(n));
        BIO_free(bio);
        EVP_PKEY_free(key);
    }
    static void TearDownTestSuite()
    {
        delete private_pem;
        delete public_pem;
    }
    // Runs a python3 script with the directory's files; its standard output.
    std::string python(const std::string& script)
    {
        auto r = zektest::run_program({"/usr/bin/python3", "-c", script}, {{"D", dir.path()}});
        // Not fatal: the output is returned even after a failed script, and the Python error text
        // appears in the failure message.
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    static std::string* private_pem;
    static std::string* public_pem;
    // Not static, so every test starts with a fresh directory and finds no files left by another.
    zektest::TempDir dir{"vlfield"};
};
std::string* VlCiphers::private_pem = nullptr;
std::string* VlCiphers::public_pem = nullptr;

// Put in front of each script. D comes from the environment set by python(), and the OAEP
// settings, SHA-1 for both the hash and the mask, have to match those of the code under test or
// neither side can decrypt the other's offers.
const char* kPyHead =
    "import os,sys,struct\n"
    "from cryptography.hazmat.primitives import serialization, hashes, padding\n"
    "from cryptography.hazmat.primitives.asymmetric import padding as ap\n"
    "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
    "D=os.environ['D']\n"
    "def rd(n): return open(D+'/'+n,'rb').read()\n"
    "oaep=ap.OAEP(mgf=ap.MGF1(algorithm=hashes.SHA1()),algorithm=hashes.SHA1(),label=None)\n";

TEST_F(VlCiphers, KeyOfferDecryptsInPythonAndTheirsHere)
{
    Info peer, own;
    // The last argument picks the kind of key: 1 for public, 0 for private. These loaders return 1
    // on success and 0 on failure, whereas the decrypting and opening functions further down
    // return 0 and -1.
    ASSERT_EQ(vl_set_rsa_key(&peer.i, public_pem->data(), static_cast<int>(public_pem->size()), 1), 1);
    ASSERT_EQ(vl_set_rsa_key(&own.i, private_pem->data(), static_cast<int>(private_pem->size()), 0), 1);
    // Loading the private key also fills in the matching public PEM.
    EXPECT_EQ(text(own.i.rsa_key_public_pem), *public_pem);
    vl_peer_info_create_aes_key(&peer.i);
    Buf enc;
    ASSERT_GT(vl_peer_info_encrypt_aes_key(&peer.i, &enc.v), 0);
    dir.write("priv.pem", *private_pem);
    dir.write("pub.pem", *public_pem);
    dir.write("offer", enc.str());
    // The script first decrypts our offer, then writes two of its own: one with the 16 bytes 0 to
    // 15 and one with just the 8 bytes of "tooshort".
    std::string out = python(std::string(kPyHead) +
                             "k=serialization.load_pem_private_key(rd('priv.pem'),None)\n"
                             "sys.stdout.write(k.decrypt(rd('offer'),oaep).hex())\n"
                             "p=serialization.load_pem_public_key(rd('pub.pem'))\n"
                             "open(D+'/theirs','wb').write(p.encrypt(bytes(range(16)),oaep))\n"
                             "open(D+'/short','wb').write(p.encrypt(b'tooshort',oaep))\n");
    EXPECT_EQ(out, zektest::hex_of(std::string(reinterpret_cast<const char*>(peer.i.aes_key_bytes_out), 16)));

    Info sender;
    Buf theirs;
    std::string t = zektest::read_file(dir.file("theirs"));
    vbuf_append2(&theirs.v, t.data(), static_cast<int>(t.size()));
    // The private key comes from own, but the decrypted key is stored with the sender, as the key
    // for what arrives from that node. The digest kept beside it must be that of the same 16
    // bytes.
    ASSERT_EQ(vl_rsa_decrypt_aes_key(&own.i, &sender.i, &theirs.v), 0);
    for (int b = 0; b < 16; b++)
        EXPECT_EQ(sender.i.aes_key_bytes_in[b], b);
    unsigned char digest[32];
    vl_digest(sender.i.aes_key_bytes_in, 16, digest);
    EXPECT_EQ(std::memcmp(digest, sender.i.aes_digest_in, 32), 0);

    zektest::LogSink log;
    Buf shortkey;
    std::string s = zektest::read_file(dir.file("short"));
    vbuf_append2(&shortkey.v, s.data(), static_cast<int>(s.size()));
    EXPECT_EQ(vl_rsa_decrypt_aes_key(&own.i, &sender.i, &shortkey.v), -1);
    // Byte 15 held 15 from the good offer, so it shows whether a refused one overwrote the stored
    // key.
    EXPECT_EQ(sender.i.aes_key_bytes_in[15], 15) << "a short key leaves the key unchanged";
    EXPECT_EQ(log.count("only got 8 with keys, expected 16", "veltrum"), 1);

    Buf tampered;
    std::string bad = t;
    bad[bad.size() / 2] ^= 0x40;
    vbuf_append2(&tampered.v, bad.data(), static_cast<int>(bad.size()));
    EXPECT_EQ(vl_rsa_decrypt_aes_key(&own.i, &sender.i, &tampered.v), -1);
    EXPECT_EQ(sender.i.aes_key_bytes_in[15], 15);
}

/* A key offer's signature holds only for the offer it was made for and
 * only under the signer's public key. */
TEST_F(VlCiphers, SignaturesHoldOnlyForTheirDataAndKey)
{
    Info own, peer, keyless;
    ASSERT_EQ(vl_set_rsa_key(&own.i, private_pem->data(), static_cast<int>(private_pem->size()), 0), 1);
    ASSERT_EQ(vl_set_rsa_key(&peer.i, public_pem->data(), static_cast<int>(public_pem->size()), 1), 1);
    Buf data, sig, none;
    vbuf_append(&data.v, "an offer");
    ASSERT_GT(vl_sign(&own.i, &data.v, &sig.v), 0);
    // The failed call leaves none empty, and the table below uses it again as the missing
    // signature.
    EXPECT_EQ(vl_sign(&keyless.i, &data.v, &none.v), 0) << "no private key, no signature";
    Buf other, bent;
    vbuf_append(&other.v, "an offeR");
    std::string b = sig.str();
    // One flipped bit in the middle keeps the length right, so the refusal has to come from the
    // signature check itself.
    b[b.size() / 2] ^= 0x01;
    vbuf_append2(&bent.v, b.data(), static_cast<int>(b.size()));
    struct {
        const char* label;
        const vl_peer_info_t* key;
        const vbuf_t* data;
        const vbuf_t* sig;
        int expect;
    } cases[] = {
        {"its own data", &peer.i, &data.v, &sig.v, 1},
        {"other data", &peer.i, &other.v, &sig.v, 0},
        {"a bent signature", &peer.i, &data.v, &bent.v, 0},
        {"no signature", &peer.i, &data.v, &none.v, 0},
        {"no public key", &keyless.i, &data.v, &sig.v, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl_verify(c.key, c.data, c.sig), c.expect) << c.label;
}

TEST_F(VlCiphers, InnerMessagesBothWays)
{
    unsigned char key[16];
    for (int i = 0; i < 16; i++)
        key[i] = static_cast<unsigned char>(0xA0 + i);
    Buf fields, data;
    vl_peer_add_field(&fields.v, VL_FIELD_EMPTY, nullptr, 0);
    // The text has 16 characters, so this field takes 24 bytes and both fields together 32.
    vl_peer_add_field(&fields.v, VL_FIELD_CREDIT, "u/charge_balance", -1);
    unsigned char iv[16];
    ASSERT_EQ(vl_seal_inner(key, &fields.v, iv, &data.v), 0);
    EXPECT_EQ(data.v.len % 16, 0u);
    dir.write("key", std::string(reinterpret_cast<char*>(key), 16));
    dir.write("iv", std::string(reinterpret_cast<char*>(iv), 16));
    dir.write("data", data.str());
    // The plain text is a four-byte length, the fields and zero bytes up to a block boundary, with
    // at least one zero; PKCS7 padding follows. For 32 bytes of fields, (32+20)//16*16 gives 48: 4
    // of length, 32 of fields, 12 zeros. The script then encrypts a message of its own under the
    // same key and iv.
    std::string out = python(std::string(kPyHead) +
                             "d=Cipher(algorithms.AES(rd('key')),modes.CBC(rd('iv'))).decryptor()\n"
                             "u=padding.PKCS7(128).unpadder()\n"
                             "p=u.update(d.update(rd('data'))+d.finalize())+u.finalize()\n"
                             "n=struct.unpack('<I',p[:4])[0]\n"
                             "assert len(p)==(n+20)//16*16 and p[4+n:]==bytes(len(p)-4-n)\n"
                             "sys.stdout.write(p[4:4+n].hex())\n"
                             "inner=struct.pack('<II',9,0)\n"
                             "plain=struct.pack('<I',len(inner))+inner+bytes(12)\n"
                             "pd=padding.PKCS7(128).padder()\n"
                             "e=Cipher(algorithms.AES(rd('key')),modes.CBC(rd('iv'))).encryptor()\n"
                             "open(D+'/theirs','wb').write(e.update(pd.update(plain)+pd.finalize())+e.finalize())\n");
    EXPECT_EQ(out, zektest::hex_of(fields.str()));

    Buf theirs, opened;
    std::string t = zektest::read_file(dir.file("theirs"));
    vbuf_append2(&theirs.v, t.data(), static_cast<int>(t.size()));
    ASSERT_EQ(vl_open_inner(key, iv, &theirs.v, &opened.v), 0);
    // The length prefix decides what is returned. Python put 12 zeros after 8 bytes of fields,
    // more than the formula above would give, and they are dropped all the same.
    EXPECT_EQ(opened.str(), field(9, ""));
}

TEST_F(VlCiphers, DamagedInnerMessagesAreRefused)
{
    unsigned char key[16] = {1, 2, 3};
    unsigned char iv[16] = {4, 5, 6};
    // Plain texts encrypted correctly, but whose length claims more than
    // the decrypted bytes hold.
    auto encrypt = [&](const std::string& plain) {
        // CBC padding adds between 1 and 16 bytes, so 16 spare bytes are enough. The result is
        // then cut to the count that vl_cbc returns.
        std::string out(plain.size() + 16, '\0');
        int n = vl_cbc(key, iv, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()),
                       reinterpret_cast<unsigned char*>(out.data()), 1);
        out.resize(static_cast<size_t>(n));
        return out;
    };
    struct Case {
        const char* label;
        std::string data;
    };
    Buf good_fields, good;
    vl_peer_add_field(&good_fields.v, VL_FIELD_EMPTY, nullptr, 0);
    unsigned char good_iv[16];
    ASSERT_EQ(vl_seal_inner(key, &good_fields.v, good_iv, &good.v), 0);
    std::string tampered = good.str();
    tampered.back() ^= 1;
    // "ab" becomes one full block once padded, but decrypts to two bytes, too few for the length
    // prefix. Cutting three bytes off the good message leaves a size that is no multiple of 16.
    const Case cases[] = {
        {"length past the data", encrypt(u32(13) + std::string(12, '\0'))},
        {"length = data + 4", encrypt(u32(16) + std::string(12, '\0'))},
        {"under four bytes", encrypt("ab")},
        {"not a whole block", good.str().substr(0, good.str().size() - 3)},
        {"truncated by a block", good.str().substr(0, 16)},
        {"last byte changed", tampered},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Buf data, out;
        vbuf_append2(&data.v, c.data.data(), static_cast<int>(c.data.size()));
        const unsigned char* use_iv = c.data.size() == good.str().size() ? good_iv : iv;
        EXPECT_EQ(vl_open_inner(key, use_iv, &data.v, &out.v), -1);
    }
    Buf out;
    // The undamaged message opens under the same key, which shows that it was sound before the
    // rows altered copies of it.
    ASSERT_EQ(vl_open_inner(key, good_iv, &good.v, &out.v), 0);
    EXPECT_EQ(out.str(), good_fields.str());
}

TEST_F(VlCiphers, BadKeysAreRefused)
{
    zektest::LogSink log;
    Info info;
    // Each failing call logs its own message once: text that is no PEM, a public key offered as a
    // private one, and a missing file. None of them may leave a key behind in rsa_key_out.
    EXPECT_EQ(vl_set_rsa_key(&info.i, "not a key", 9, 1), 0);
    EXPECT_EQ(vl_set_rsa_key(&info.i, public_pem->data(), static_cast<int>(public_pem->size()), 0), 0);
    EXPECT_EQ(vl_set_rsa_key_from_file(&info.i, dir.file("missing.pem").c_str(), 1), 0);
    EXPECT_EQ(info.i.rsa_key_out, nullptr);
    EXPECT_EQ(log.count("could not read public key", "veltrum"), 1);
    EXPECT_EQ(log.count("could not read private key", "veltrum"), 1);
    EXPECT_EQ(log.count("cannot open file", "veltrum"), 1);
    EXPECT_EQ(log.text("veltrum").find("PRIVATE"), std::string::npos) << "keys never reach the log";
    // With that pointer still null, encrypting returns 0, where a real offer gives a positive
    // length.
    Buf enc;
    EXPECT_EQ(vl_peer_info_encrypt_aes_key(&info.i, &enc.v), 0) << "no public key, no offer";
}

}  // namespace
