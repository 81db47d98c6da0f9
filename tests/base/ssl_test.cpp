/*
 * Tests the TLS code against the openssl command-line tool over loopback, with our side first as
 * the client of s_server and then as the server of s_client. A test makes its context with
 * ssl_init and stores it in ctx; connect_tls or accept_tls then opens the TCP connection, keeps it
 * in FD and runs the handshake with that context. So ctx has to be set before either helper is
 * called, and the descriptor is closed before the context is freed. The certificates are reached
 * through one static pointer that the tests of a suite share. Verdicts come from the handshake
 * result, the text exchanged, the negotiated version and the peer's fingerprint.
 */
#include "base/ssl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "base/io.h"
#include "base/mem.h"
#include "base/tcp.h"
#include "base/util.h"
#include "support/listener.h"
#include "support/peer.h"

namespace {

using namespace std::chrono_literals;
using zektest::Peer;

/* Certificates made once for all tests by the openssl tool: a CA and the
 * certificates it signed, and a second CA that nobody trusts. */
class Certificates {
public:
    // Records the outcome in ok and error instead of asserting, because gtest's fatal assertions
    // cannot be used in a constructor. SetUp checks them before each test.
    Certificates()
    {
        // With set -e the script stops at the first command that fails, so a zero status means
        // that all files were made. At the top level $1 is the directory; inside the functions it
        // is the function's own first argument. For signed certificates the .pem file holds
        // certificate and key together, while for a CA it holds the certificate alone.
        // mismatch.pem joins the server's certificate to the client's key on purpose.
        const char* script = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
ca() { key "$1.key"; openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$1" 2>/dev/null; }
cert() { # name ca subject-alt-names
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.crt" -days 2 \
    -extfile "$1.ext" 2>/dev/null
  cat "$1.crt" "$1.key" > "$1.pem"
}
ca ca
ca rogue-ca
cert server ca 'DNS:localhost,IP:127.0.0.1'
cert sni ca 'DNS:sni.example'
cert client ca 'DNS:client.example'
cert rogue-server rogue-ca 'DNS:localhost,IP:127.0.0.1'
cert rogue-client rogue-ca 'DNS:client.example'
openssl pkey -in server.key -aes256 -passout pass:s3cret -out locked.key
cat server.crt locked.key > locked.pem
cat server.crt client.key > mismatch.pem
)";
        // The word "sh" after the script fills $0, which makes the directory $1.
        auto r = zektest::run_program({"/bin/sh", "-c", script, "sh", dir.path()});
        ok = r.status == 0;
        error = r.err;
    }
    // Gives a path only. ContextCreation asks for nothing.pem, which the script does not make, to
    // get a missing file.
    std::string operator()(const std::string& name) const { return dir.file(name); }
    /* The SHA-1 fingerprint as the openssl tool prints it, without colons. */
    std::string fingerprint(const std::string& cert) const
    {
        auto r = zektest::run_program({zektest::find_program("openssl"), "x509", "-in", dir.file(cert), "-noout",
                                       "-fingerprint", "-sha1"});
        // The label before the equals sign has to go first, since letters in it such as the "F"
        // and "e" of "Fingerprint" would pass as hex digits. "Fingerprint=AB:CD" becomes "ABCD".
        // Without an equals sign, npos + 1 is 0 and the whole output is kept.
        std::string out = r.out.substr(r.out.find('=') + 1);
        std::string hex;
        for (char c : out)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex += c;
        return hex;
    }

    // Being a member, the directory exists before the constructor body runs the script in it, and
    // it lasts until the certificates are deleted.
    zektest::TempDir dir{"zek-tls"};
    bool ok = false;
    std::string error;
};

// Takes the length from the buffer rather than from the first null byte, so a stray null byte
// would show up in a comparison.
std::string text(const vbuf_t* v) { return std::string(vbuf_tostring(v), static_cast<size_t>(vbuf_length(v))); }

// Owns the context, the descriptor and two text buffers for one test. A test that frees ctx itself
// must set it to null, or TearDown would free it a second time.
class Tls : public ::testing::Test {
protected:
    // gtest calls this once for the tests of Tls and again for those of TlsServer, which inherits
    // it, so each of the two suites works with its own set.
    static void SetUpTestSuite() { certs = new Certificates(); }
    static void TearDownTestSuite()
    {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so a failed script is reported once
        // per test with its own error text and not as a puzzling handshake result.
        ASSERT_TRUE(certs->ok) << certs->error;
        vbuf_init0(&version);
        vbuf_init0(&cert);
    }
    void TearDown() override
    {
        // The session was set up from ctx, so it is closed while ctx still exists.
        close_descriptor();
        sslinfo_free(ctx);
        vbuf_freeptr(&version);
        vbuf_freeptr(&cert);
    }
    void close_descriptor()
    {
        // Tests close the connection themselves and TearDown calls this again, so a second call
        // must do nothing.
        if (!FD)
            return;
        // Two releases follow one get: the first pairs with this call, the second gives up the
        // hold that remains from fd_fb_create. Only then is the descriptor itself freed.
        BUFF* b = fd_fb_get_for_close(FD);
        fd_fb_release(FD, b);
        fd_fb_release(FD, b);
        fd_free(FD);
        FD = nullptr;
    }

    /* openssl s_server on a free loopback port, reversing every line. */
    std::unique_ptr<Peer> start_server(const std::string& cert_name, std::vector<std::string> extra = {})
    {
        // Port 0 lets the system pick a free port, so parallel runs do not collide. With -naccept
        // 1 the server ends after one connection, which is why looping tests start a new one in
        // each round.
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                         "-rev", "-cert", (*certs)(cert_name + ".crt"), "-key",
                                         (*certs)(cert_name + ".key")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto peer = std::make_unique<Peer>(argv);
        // This line from s_server tells the port and also that it is listening, so a connect made
        // afterwards cannot come too early.
        auto port = peer->wait_for("ACCEPT 127.0.0.1:");
        // No match leaves port 0, which the tests catch with ASSERT_GT before they connect.
        server_port = port.empty() ? 0 : std::atoi(port[0].c_str());
        return peer;
    }
    /* Our client side: TCP to the server, then the handshake. */
    int connect_tls(const char* host, int handshake_timeout = 10)
    {
        vbuf_t port;
        vbuf_init0(&port);
        vbuf_appendint(&port, server_port);
        int s = tcp_make_connection("127.0.0.1", &port);
        vbuf_freeptr(&port);
        // A failed TCP connection gives -1, while a refused handshake gives 0. Tests that expect a
        // refusal compare with 0 and so do not pass merely because no server was reached.
        if (s < 0)
            return -1;
        // FD stays set when the handshake fails, so the caller has to close it in that case too.
        FD = fd_create();
        fd_fb_create(FD, s);
        ctx->handshake_timeout = handshake_timeout;
        // The 1 selects the client side; accept_tls passes 0 for the server side.
        return fd_ssl_new(FD, ctx, 1, host, &version);
    }
    std::string reversed_by_server(const char* line)
    {
        // Failures come back as text, so that the caller's single string comparison also reports
        // which step went wrong.
        if (fd_write(FD, line, -1) != 0)
            return "write failed";
        char buf[256];
        deadline_t d;
        // Counted in tenths of a second, as in read_line of TlsServer: 100 gives the server ten
        // seconds to answer.
        deadline_init(100, &d);
        return fd_read_line(FD, buf, sizeof buf - 1, &d) >= 0 ? buf : "read failed";
    }

    static Certificates* certs;
    sslinfo_t* ctx = nullptr;
    IoData* FD = nullptr;
    int server_port = 0;
    // Not emptied between the rounds of a loop. The exact fingerprint comparisons therefore also
    // require ssl_get_peer_cert to replace what an earlier round left in cert.
    vbuf_t version, cert;
};

Certificates* Tls::certs = nullptr;

TEST(TlsNames, ProtocolVersions)
{
    // Names are matched with their case, so "tls1_2" is unknown. "TLS" and "TLS1" both mean 0x301,
    // and an unknown, empty or null name gives 0.
    struct Case {
        const char* name;
        int version;
    } cases[] = {{"SSL3", 0x300},   {"TLS", 0x301},    {"TLS1", 0x301}, {"TLS1_1", 0x302}, {"TLS1_2", 0x303},
                 {"TLS1_3", 0x304}, {"tls1_2", 0},     {"TLS1_4", 0},   {"", 0},          {nullptr, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ssl_version_by_name(c.name), c.version) << (c.name ? c.name : "NULL");
}

TEST(TlsRandom, Bytes)
{
    EXPECT_NE(ssl_random(), ssl_random());
    // Both buffers start as zeros, so a function that wrote nothing would leave them equal and
    // fail the test. Two honest draws of 32 bytes are equal with a chance of 1 in 2^256.
    unsigned char a[32] = {}, b[32] = {};
    ssl_random_bytes(a, sizeof a);
    ssl_random_bytes(b, sizeof b);
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
}

TEST_F(Tls, ContextCreation)
{
    // An empty string in keyfile or cafile stands for "not given" and is passed as a null pointer
    // below. server.ext exists and can be read but holds one line of plain text, which separates
    // "no certificate inside" from "no such file".
    struct Case {
        const char* label;
        std::string keyfile;
        const char* password;
        std::string cafile;
        bool ok;
    } cases[] = {
        {"key file with certificate and key", (*certs)("server.pem"), nullptr, "", true},
        {"key file and CA", (*certs)("server.pem"), nullptr, (*certs)("ca.pem"), true},
        {"CA only, for a verifying client", "", nullptr, (*certs)("ca.pem"), true},
        {"nothing: a client that verifies nothing", "", nullptr, "", true},
        {"encrypted key with its password", (*certs)("locked.pem"), "s3cret", "", true},
        {"encrypted key with a wrong password", (*certs)("locked.pem"), "wrong", "", false},
        {"key that does not match the certificate", (*certs)("mismatch.pem"), nullptr, "", false},
        {"missing key file", (*certs)("nothing.pem"), nullptr, "", false},
        {"missing CA file", (*certs)("server.pem"), nullptr, (*certs)("nothing.pem"), false},
        {"CA file that holds no certificate", (*certs)("server.pem"), nullptr, (*certs)("server.ext"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sslinfo_t* info = ssl_init(c.keyfile.empty() ? nullptr : c.keyfile.c_str(), c.password,
                                   c.cafile.empty() ? nullptr : c.cafile.c_str(), 0x303);
        EXPECT_EQ(info != nullptr, c.ok);
        if (info) {
            EXPECT_EQ(info->min_proto, 0x303);
            // The CA name is kept exactly when a CA file was given.
            EXPECT_EQ(info->caname != nullptr, !c.cafile.empty());
        }
        sslinfo_free(info);
    }
    // Freeing null is allowed, which the failing cases above and TearDown rely on.
    sslinfo_free(nullptr);
}

TEST_F(Tls, RelativeNamesAreUnderTheInstallationDirectory)
{
    char* saved = zekdir;
    // Both bare names below are looked up under zekdir, so pointing it at the certificate
    // directory is what lets them be found. The stored CA name must then be the full path.
    zekdir = xstrdup(certs->dir.path().c_str());
    ctx = ssl_init("server.pem", nullptr, "ca.pem", 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(std::string(ctx->caname), (*certs)("ca.pem"));
    // The copy came from xstrdup and is freed here; the earlier pointer is put back because zekdir
    // is global and later tests use it.
    zek_free(zekdir);
    zekdir = saved;
}

TEST_F(Tls, ClientVerifiesTheServer)
{
    // With a CA both the chain and the host are checked, and the host may be a name or an address
    // listed in the certificate. A null host leaves the chain check alone. The last row has a
    // wrong name and an untrusted CA at once, yet it succeeds because no CA was given.
    struct Case {
        const char* label;
        const char* server;
        const char* host;
        bool with_ca;
        bool ok;
    } cases[] = {
        {"trusted server and its name", "server", "localhost", true, true},
        {"trusted server and its address", "server", "127.0.0.1", true, true},
        {"trusted server, no host to check", "server", nullptr, true, true},
        {"wrong host name", "server", "wrong.example", true, false},
        {"wrong address", "server", "127.0.0.2", true, false},
        {"server of an untrusted CA", "rogue-server", "localhost", true, false},
        {"no CA: nothing is verified", "rogue-server", "wrong.example", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto server = start_server(c.server);
        ASSERT_GT(server_port, 0) << server->err();
        ctx = ssl_init(nullptr, nullptr, c.with_ca ? (*certs)("ca.pem").c_str() : nullptr, 0);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(connect_tls(c.host), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(reversed_by_server("hello\n"), "olleh");
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // text is the protocol, a colon and the cipher, and the names of TLS 1.3 ciphers begin
            // with TLS_.
            EXPECT_EQ(text(&version).rfind("TLSv1.3: TLS_", 0), 0u) << text(&version);
            BUFF* fb = fd_fb_get(FD);
            EXPECT_EQ(ssl_get_peer_cert(fb->ssl, &cert), 1);
            // Each fd_fb_get needs its release before close_descriptor, which gives back only its
            // own two holds.
            fd_fb_release(FD, fb);
            EXPECT_EQ(text(&cert), certs->fingerprint(std::string(c.server) + ".crt"));
        }
        close_descriptor();
        sslinfo_free(ctx);
        // Keeps TearDown from freeing the context again if a later round stops at an assertion.
        ctx = nullptr;
    }
}

TEST_F(Tls, ClientSendsTheHostName)
{
    // s_server holds two certificates and shows the second only to a client that asks for
    // sni.example. That certificate lists no other name, so the host check in the handshake would
    // already fail if the first one came back.
    auto server = start_server("server", {"-servername", "sni.example", "-cert2", (*certs)("sni.crt"), "-key2",
                                          (*certs)("sni.key")});
    ASSERT_GT(server_port, 0) << server->err();
    ctx = ssl_init(nullptr, nullptr, (*certs)("ca.pem").c_str(), 0);
    ASSERT_EQ(connect_tls("sni.example"), 1);
    BUFF* fb = fd_fb_get(FD);
    ASSERT_EQ(ssl_get_peer_cert(fb->ssl, &cert), 1);
    fd_fb_release(FD, fb);
    EXPECT_EQ(text(&cert), certs->fingerprint("sni.crt")) << "the server chose its certificate by our name";
}

TEST_F(Tls, MinimumProtocolVersion)
{
    // The server speaks TLS 1.2 only, which is 0x303. A minimum of 0x304 leaves no common version;
    // 0x303 and 0x301 both allow it.
    struct Case {
        const char* label;
        const char* minimum;
        bool ok;
    } cases[] = {{"TLS 1.3 refuses a TLS 1.2 server", "TLS1_3", false},
                 {"TLS 1.2 accepts it", "TLS1_2", true},
                 {"TLS gives the lowest minimum", "TLS", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto server = start_server("server", {"-tls1_2"});
        ASSERT_GT(server_port, 0) << server->err();
        ctx = ssl_init(nullptr, nullptr, (*certs)("ca.pem").c_str(), ssl_version_by_name(c.minimum));
        EXPECT_EQ(connect_tls("localhost"), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(text(&version).rfind("TLSv1.2: ", 0), 0u) << text(&version);
        }
        close_descriptor();
        sslinfo_free(ctx);
        ctx = nullptr;
    }
}

TEST_F(Tls, HandshakeEndsAtItsDeadline)
{
    /* A listener that never answers the client hello. */
    fdinfo_t silent{};
    // The kernel completes TCP connections for a listening socket without an accept, so the
    // connect succeeds and the wait falls in the handshake.
    server_port = zektest::listen_loopback(&silent);
    ASSERT_GT(server_port, 0);
    ctx = ssl_init(nullptr, nullptr, nullptr, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connect_tls("localhost", 1), 0);
    // The time-out passed is 1, so ten seconds leaves ample room for a slow machine and still
    // shows that the wait ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "bounded by the handshake time-out";
    BUFF* fb = fd_fb_get(FD);
    // Checked after a failed handshake, since the early way out must restore the mode as well.
    EXPECT_EQ(fcntl(fb->fd, F_GETFL) & O_NONBLOCK, 0) << "the socket's mode is restored";
    fd_fb_release(FD, fb);
    // Closed before fdinfo_clear, which sets the array pointer to null and so loses the descriptor
    // number.
    close(silent.fds[0]);
    fdinfo_clear(&silent);
}

/* Our server side, with openssl s_client as the client. */
class TlsServer : public Tls {
protected:
    void SetUp() override
    {
        Tls::SetUp();
        // The listener stays open for the whole test, so several clients can connect to the same
        // port in turn.
        port = zektest::listen_loopback(&listener);
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        close(listener.fds[0]);
        fdinfo_clear(&listener);
        Tls::TearDown();
    }
    /* s_client sends "ping" and stays until the server closes. */
    std::unique_ptr<Peer> start_client(const std::string& client_cert)
    {
        // Without -ign_eof s_client would quit as soon as printf ends its input. With -quiet it
        // leaves session details out of its output, which ServesAClient compares exactly.
        std::string command = "printf 'ping\\n' | exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                              " -servername localhost -quiet -ign_eof -CAfile " + (*certs)("ca.pem");
        if (!client_cert.empty())
            command += " -cert " + (*certs)(client_cert + ".crt") + " -key " + (*certs)(client_cert + ".key");
        return std::make_unique<Peer>(std::vector<std::string>{"sh", "-c", command});
    }
    /* Accepts the client and runs our side of the handshake. */
    int accept_tls()
    {
        char ip[64];
        int s = fd_accept(listener.fds[0], ip, sizeof ip, nullptr, nullptr, 0);
        if (s < 0)
            return -1;
        FD = fd_create();
        fd_fb_create(FD, s);
        ctx->handshake_timeout = 10;
        // No host is passed, as a server has no peer name to check.
        return fd_ssl_new(FD, ctx, 0, nullptr, &version);
    }
    std::string read_line(int tenths = 100)
    {
        char buf[256];
        deadline_t d;
        deadline_init(tenths, &d);
        int r = fd_read_line(FD, buf, sizeof buf - 1, &d);
        // A negative result is turned into text such as "result -2", so tests compare one string
        // for data and for failure.
        return r >= 0 ? std::string(buf) : "result " + std::to_string(r);
    }

    fdinfo_t listener{};
    int port = 0;
};

TEST_F(TlsServer, ServesAClient)
{
    ctx = ssl_init((*certs)("server.pem").c_str(), nullptr, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    auto client = start_client("");
    ASSERT_EQ(accept_tls(), 1) << client->err();
    EXPECT_EQ(read_line(), "ping");
    BUFF* fb = fd_fb_get(FD);
    EXPECT_STREQ(SSL_get_servername(fb->ssl, TLSEXT_NAMETYPE_host_name), "localhost");
    // Known text put in first shows that the call leaves the buffer alone when there is no
    // certificate.
    vbuf_append(&cert, "unchanged");
    EXPECT_EQ(ssl_get_peer_cert(fb->ssl, &cert), 0) << "the client showed no certificate";
    EXPECT_EQ(text(&cert), "unchanged");
    fd_fb_release(FD, fb);
    EXPECT_EQ(fd_write(FD, "pong\n", -1), 0);
    // The client stays until we close, so waiting for it before this line would not end.
    close_descriptor();
    client->wait();
    EXPECT_EQ(client->out(), "pong\n");
}

TEST_F(TlsServer, WithACaTheClientMustShowATrustedCertificate)
{
    // One context serves all three clients, so a refused client must not spoil it for the trusted
    // one that comes last.
    ctx = ssl_init((*certs)("server.pem").c_str(), nullptr, (*certs)("ca.pem").c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    struct Case {
        const char* label;
        const char* client_cert;
        bool ok;
    } cases[] = {{"no certificate", "", false},
                 {"certificate of an untrusted CA", "rogue-client", false},
                 {"trusted certificate", "client", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto client = start_client(c.client_cert);
        int rc = accept_tls();
        /* TLS 1.3 sends the client's certificate after the client believes
         * it is done: a refusal shows on the first read at the latest. */
        std::string line = rc == 1 ? read_line() : "refused";
        // A refusal may show as a failed handshake or as a failed read after rc 1; both make the
        // left side false.
        EXPECT_EQ(rc == 1 && line == "ping", c.ok) << rc << " " << line;
        if (c.ok) {
            BUFF* fb = fd_fb_get(FD);
            EXPECT_EQ(ssl_get_peer_cert(fb->ssl, &cert), 1);
            fd_fb_release(FD, fb);
            EXPECT_EQ(text(&cert), certs->fingerprint("client.crt"));
        }
        close_descriptor();
    }
}

TEST_F(TlsServer, ReplacedCaBundleTakesEffectForTheNextConnection)
{
    // The bundle is a copy in its own directory, so overwriting it does not touch the certificates
    // that other tests share.
    zektest::TempDir dir("zek-ca");
    std::string bundle = dir.file("bundle.pem");
    dir.write("bundle.pem", zektest::read_file((*certs)("ca.pem")));
    ctx = ssl_init((*certs)("server.pem").c_str(), nullptr, bundle.c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    // The read is tried only after a good handshake. The connection is closed before the client
    // object goes out of scope at the return.
    auto serve = [&](const char* client_cert) {
        auto client = start_client(client_cert);
        bool ok = accept_tls() == 1 && read_line() == "ping";
        close_descriptor();
        return ok;
    };
    EXPECT_TRUE(serve("client"));

    dir.write("bundle.pem", zektest::read_file((*certs)("rogue-ca.pem")));
    // A rewrite this soon after the first may carry the same time stamp. Moving access and
    // modification time ten seconds ahead makes the file plainly newer. The context is not made
    // again, so the change has to be noticed through the file.
    struct timespec later[2];
    clock_gettime(CLOCK_REALTIME, &later[0]);
    later[0].tv_sec += 10;
    later[1] = later[0];
    ASSERT_EQ(utimensat(AT_FDCWD, bundle.c_str(), later, 0), 0);
    EXPECT_FALSE(serve("client")) << "the old CA is no longer trusted";
    EXPECT_TRUE(serve("rogue-client")) << "the new one is";
}

TEST_F(TlsServer, LargeWriteArrivesWhole)
{
    ctx = ssl_init((*certs)("server.pem").c_str(), nullptr, nullptr, 0);
    auto client = start_client("");
    ASSERT_EQ(accept_tls(), 1);
    ASSERT_EQ(read_line(), "ping");
    // 4 MiB is far more than one TLS record, which holds at most 16 KiB, so the write needs at
    // least 256 records. A newline stands at index 0 and at every 1000th byte after it.
    std::string big(4 * 1024 * 1024, 'z');
    for (size_t i = 0; i < big.size(); i += 1000)
        big[i] = '\n';
    // Success is 0 and not the number of bytes written.
    EXPECT_EQ(fd_write(FD, big.data(), static_cast<int>(big.size())), 0);
    close_descriptor();
    client->wait();
    EXPECT_EQ(client->out().size(), big.size());
}

TEST_F(TlsServer, AClientThatVanishesEndsTheSession)
{
    ctx = ssl_init((*certs)("server.pem").c_str(), nullptr, nullptr, 0);
    auto client = start_client("");
    ASSERT_EQ(accept_tls(), 1);
    ASSERT_EQ(read_line(), "ping");
    client->stop();
    // 300 tenths allow thirty seconds, but the result must be the one for a closed connection. An
    // unhandled SIGPIPE in the writes below would end the whole test program.
    EXPECT_EQ(read_line(300), "result -2") << "closed, not retried until the deadline";
    /* Writing to the vanished peer fails, and raises no signal. */
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(fd_write(FD, "late\n", -1), -1);
}

} // namespace
