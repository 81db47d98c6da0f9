/*
 * Builds TLS contexts from key and CA files, makes sessions from them on sockets the caller has
 * already opened, and moves bytes through those sessions. ssl_init produces the context and
 * create_session turns it into an SSL object; ssl_new then runs the handshake to its end under a
 * deadline, while ssl_new_accepting leaves it to repeated ssl_accept_step calls. Reads and writes
 * share a failure path that reduces OpenSSL's answers to a return value and errno. Shared state is
 * the session lock index, set once by library_setup, and castore_lock, which covers CA reloads.
 */
#include "base/ssl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "base/sigpipe.h"
#include "base/util.h"

namespace {

/* Index of the per-session lock in each SSL object's extra data. */
int session_lock_index = -1;
std::once_flag library_once;

/* Guards the CA bundle of every context against a reload while a new
 * session copies it. */
mutex_t castore_lock = MUTEX_INITIALIZER;

// May be called from any thread, repeatedly: std::call_once makes later callers wait until the
// first has finished. It must run before a session is created, because the session's lock is
// stored under the index obtained here.
void library_setup()
{
    std::call_once(library_once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        session_lock_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
}

/* Keeps errno across logging, which may change it. */
struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

// Empties the calling thread's OpenSSL error queue, one log line per entry, since ERR_get_error
// removes what it returns.
void log_error_stack(const char* caller)
{
    ErrnoKeeper keep;
    unsigned long e;
    char text[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, text, sizeof text);
        xlog(LOG_ERROR, "%s: %s\n", caller, text);
    }
}

/* Logs a failed read, write or handshake. kind is SSL_get_error's
 * answer for ret, taken right after the call. */
void log_failure(const char* caller, int ret, int kind)
{
    ErrnoKeeper keep;
    if (ret == 0 && kind == SSL_ERROR_ZERO_RETURN)
        return;
    bool any = false;
    unsigned long e;
    char text[256];
    while ((e = ERR_get_error()) != 0) {
        any = true;
        ERR_error_string_n(e, text, sizeof text);
        xlog(LOG_WARNING, "%s: ret=%d rc=%d err=%ld errno=%d errbuf=%s\n", caller, ret, kind,
             static_cast<long>(e), keep.saved, text);
    }
    // The summary line below is for failures that left no queue entry. A bare end of file (ret 0
    // with SSL_ERROR_SYSCALL) and a connection reset end the session without it.
    if (any || (ret == 0 && kind == SSL_ERROR_SYSCALL) || (ret == -1 && keep.saved == ECONNRESET))
        return;
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, caller);
    vbuf_append(&line, ": rc=");
    vbuf_appendint(&line, kind);
    vbuf_append(&line, " ret=");
    vbuf_appendint(&line, ret);
    vbuf_append(&line, " errno=");
    vbuf_appendint(&line, keep.saved);
    periodic_entry(nullptr, LOG_WARNING, &line);
    vbuf_freeptr(&line);
}

// Observes and does not decide: handing preverify_ok back unchanged leaves OpenSSL's verdict in
// force, so a rejected certificate still fails the handshake.
int verify_cb(int preverify_ok, X509_STORE_CTX* ctx)
{
    if (preverify_ok)
        return preverify_ok;
    int err = X509_STORE_CTX_get_error(ctx);
    char subject[256] = "";
    if (X509* cert = X509_STORE_CTX_get_current_cert(ctx))
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    xlog(LOG_DEBUG2, "%s: verify error:num=%d:%s:depth=%d:%s\n", "verify_cb", err,
         X509_verify_cert_error_string(err), X509_STORE_CTX_get_error_depth(ctx), subject);
    return preverify_ok;
}

int password_cb(char* buf, int size, int /*rwflag*/, void* userdata)
{
    xlog(LOG_DEBUG, "%s: enter\n", "password_cb");
    const char* password = static_cast<const char*>(userdata);
    if (!password || size <= 0)
        return 0;
    size_t len = std::strlen(password);
    // One byte is kept for the terminator: with size 1024 at most 1023 characters are copied. The
    // returned length does not count the terminator.
    if (len > static_cast<size_t>(size - 1))
        len = static_cast<size_t>(size - 1);
    std::memcpy(buf, password, len);
    buf[len] = '\0';
    return static_cast<int>(len);
}

/* name itself when absolute, else under the installation directory. */
void full_path(const char* name, vbuf_t* path)
{
    vbuf_init(path);
    if (name[0] != '/' && zekdir) {
        vbuf_append(path, zekdir);
        vbuf_appendbyte(path, '/');
    }
    vbuf_append(path, name);
}

// Once failure is set, the remaining loading and checking steps are skipped, and it serves as the
// log format, taking the function name and the file. The certificate is loaded before the key so
// that both are present for the final match check.
int use_keyfile(SSL_CTX* ctx, const char* keyfile, const char* password)
{
    const char* failure = nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, keyfile) != 1)
        failure = "%s: Read cert failed %s\n";
    if (!failure && password) {
        SSL_CTX_set_default_passwd_cb(ctx, password_cb);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(password));
    }
    if (!failure && SSL_CTX_use_PrivateKey_file(ctx, keyfile, SSL_FILETYPE_PEM) != 1)
        failure = "%s: Could not read the private key from file `%s'. Is the `RSA PRIVATE KEY' section missing?\n";
    /* The caller's password does not outlive this call. */
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (!failure && SSL_CTX_check_private_key(ctx) != 1)
        failure = "%s: Private key in file `%s' is invalid.\n";
    if (!failure)
        return 0;
    xlog(LOG_ERROR, failure, "ssl_use_keyfile", keyfile);
    log_error_stack("ssl_use_keyfile");
    return -1;
}

/* Makes the bundle at path the set of trusted certificates of ctx for
 * every session created from now on; sessions running keep theirs. */
int load_castore(SSL_CTX* ctx, const char* path)
{
    // Fills a separate store first, so a bundle that cannot be loaded leaves ctx with the set it
    // had. The set1 call takes its own reference, which is why ours is freed either way.
    X509_STORE* store = X509_STORE_new();
    if (!store || X509_STORE_load_file(store, path) != 1) {
        X509_STORE_free(store);
        return -1;
    }
    int rc = SSL_CTX_set1_verify_cert_store(ctx, store) == 1 ? 0 : -1;
    X509_STORE_free(store);
    return rc;
}

/* Reloads the CA bundle when the file changed since it was loaded. The
 * caller holds castore_lock. */
void reload_castore(sslinfo_t* info)
{
    if (!info->caname)
        return;
    struct stat st;
    if (stat(info->caname, &st) != 0 || st.st_mtime <= info->current)
        return;
    xlog(LOG_DEBUG, "%s: SSL_CTX_load_verify_locations reloading `%s'\n", "ssl_new", info->caname);
    if (load_castore(info->sslctx, info->caname) != 0) {
        xlog(LOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", "ssl_new", info->caname);
        log_error_stack("ssl_new");
        return;
    }
    // Recorded after a successful load only; after a failed one the old time stands and the next
    // session tries again.
    info->current = st.st_mtime;
}

void ensure_entropy()
{
    if (RAND_status() == 1)
        return;
    for (const char* file : {"/var/adm/wtmpx", "/var/adm/messages"}) {
        RAND_load_file(file, 20000);
        if (RAND_status() == 1)
            return;
    }
    pid_t pid = getpid();
    RAND_add(&pid, sizeof pid, 0.5);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    RAND_add(&tv, sizeof tv, 1.0);
    if (RAND_status() != 1)
        xlog(LOG_ERROR, "%s: Entropy is missing...\n", "ssl_new");
}

bool is_numeric_host(const char* host)
{
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

/* Runs SSL_connect or SSL_accept on a non-blocking socket until done,
 * failed, or the deadline passes. 0 or -1. */
int handshake(SSL* ssl, int fd, int is_outgoing, int timeout)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    // In blocking mode a silent peer could hold SSL_connect or SSL_accept past the deadline. The
    // original flags are put back after the loop, whatever the outcome.
    if (!(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    deadline_t deadline;
    deadline_init(timeout * 10, &deadline);
    const char* call = is_outgoing ? "SSL_connect" : "SSL_accept";
    int rc = -1;
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so a leftover entry could make a
        // mere wait look like a failure.
        ERR_clear_error();
        int ret;
        {
            SigpipeGuard nosignal;
            ret = is_outgoing ? SSL_connect(ssl) : SSL_accept(ssl);
        }
        xlog(LOG_DEBUG2, "%s: %s returned %d\n", "ssl_new", call, ret);
        if (ret == 1) {
            rc = 0;
            break;
        }
        int kind = SSL_get_error(ssl, ret);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
            log_failure("ssl_new", ret, kind);
            break;
        }
        struct timeval left;
        if (deadline_remains(&deadline, &left) != 0) {
            xlog(LOG_WARNING, "%s: %s timed out after %d seconds on fd %d\n", "ssl_new", call, timeout, fd);
            break;
        }
        struct pollfd p = {fd, static_cast<short>(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        // Rounds up to whole milliseconds: 300 microseconds left give (300 + 999) / 1000 = 1.
        // Rounded down to 0, poll would return at once and the loop would spin until the deadline.
        int ms = static_cast<int>(left.tv_sec * 1000 + (left.tv_usec + 999) / 1000);
        // A poll time-out or an interrupting signal goes round again; the next attempt makes
        // progress or meets the deadline check.
        if (poll(&p, 1, ms) < 0 && errno != EINTR)
            break;
    }
    if (!(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags);
    return rc;
}

/* The session's own lock, taken around every call into the session. */
mutex_t* session_lock(SSL* ssl)
{
    return session_lock_index >= 0 ? static_cast<mutex_t*>(SSL_get_ex_data(ssl, session_lock_index)) : nullptr;
}

/* The result of a read or write that did not transfer anything: -1 with
 * errno EAGAIN when OpenSSL only wants more I/O, else ret with errno
 * telling that the session is over. */
int io_failure(const char* caller, int ret, int kind)
{
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    int saved = errno;
    log_failure(caller, ret, kind);
    // EAGAIN stands for "retry", so a session that is over must not report it. A system error such
    // as EPIPE passes through; anything else becomes ECONNRESET, a clean close included, which
    // returns 0.
    errno = (kind == SSL_ERROR_SYSCALL && saved != 0 && saved != EAGAIN && saved != EINTR) ? saved : ECONNRESET;
    return ret < 0 ? ret : 0;
}

} // namespace

// Gives back a complete context or nothing: a failure with either file frees the context and the
// path buffer. An empty file name counts as none given.
sslinfo_t* ssl_init(const char* keyfile, const char* password, const char* cafile, int ssl_min_proto)
{
    xlog(LOG_DEBUG, "%s: enter for keyfile `%s' and min proto %d\n", "ssl_init", keyfile ? keyfile : "(null)",
         ssl_min_proto);
    library_setup();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        xlog(LOG_DEBUG, "%s: SSL CTX failed\n", "ssl_init");
        log_error_stack("ssl_init");
        return nullptr;
    }
    /* A write that waits for the socket may be taken up again from
     * another copy of the bytes. */
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    vbuf_t path;
    vbuf_init0(&path);
    if (keyfile && *keyfile) {
        full_path(keyfile, &path);
        if (use_keyfile(ctx, vbuf_tostring(&path), password) != 0) {
            vbuf_freeptr(&path);
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }
    time_t loaded = 0;
    char* caname = nullptr;
    if (cafile && *cafile) {
        full_path(cafile, &path);
        xlog(LOG_DEBUG2, "%s: load root bundle from `%s'\n", "ssl_init", vbuf_tostring(&path));
        struct stat st;
        // The modification time is taken before the contents are read. If the file is replaced in
        // between, its later time exceeds the recorded one and the next session reloads it.
        if (stat(vbuf_tostring(&path), &st) != 0 || load_castore(ctx, vbuf_tostring(&path)) != 0) {
            xlog(LOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", "ssl_init", vbuf_tostring(&path));
            log_error_stack("ssl_init");
            vbuf_freeptr(&path);
            SSL_CTX_free(ctx);
            return nullptr;
        }
        // SSL_VERIFY_FAIL_IF_NO_PEER_CERT matters to the server side: without it a client that
        // sends no certificate would be accepted.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_cb);
        loaded = st.st_mtime;
        caname = xstrdup(vbuf_tostring(&path));
    } else {
        xlog(LOG_WARNING, "%s: no CA file for keyfile `%s': peer certificates are not verified\n", "ssl_init",
             keyfile ? keyfile : "(null)");
    }
    vbuf_freeptr(&path);
    auto* info = static_cast<sslinfo_t*>(zek_calloc(1, sizeof(sslinfo_t)));
    // From here info owns the context and the caname copy. handshake_timeout stays 0, which makes
    // ssl_new use the default until the owner sets it.
    info->sslctx = ctx;
    info->min_proto = ssl_min_proto;
    info->current = loaded;
    info->caname = caname;
    return info;
}

void sslinfo_free(sslinfo_t* obj)
{
    if (!obj)
        return;
    zek_free(obj->caname);
    // Drops this object's reference; sessions made by SSL_new hold their own, so running ones keep
    // the context alive.
    SSL_CTX_free(obj->sslctx);
    zek_free(obj);
}

namespace {

/* A session on fd, its handshake not begun; NULL on failure (logged). */
SSL* create_session(sslinfo_t* sslinfo, int fd, int is_outgoing, const char* host)
{
    xlog(LOG_DEBUG, "%s: enter sslinfo at %p fd %d\n", "ssl_new", static_cast<void*>(sslinfo), fd);
    if (!sslinfo || !sslinfo->sslctx) {
        xlog(LOG_DEBUG, "%s: null ctx gives null ssl\n", "ssl_new");
        return nullptr;
    }
    library_setup();
    ensure_entropy();
    SSL* ssl;
    {
        // SSL_new takes over the store the context holds at that moment, so a reload by another
        // thread must not swap it meanwhile. The lock also covers the recorded file time.
        mutex_guard guard(&castore_lock);
        reload_castore(sslinfo);
        ERR_clear_error();
        ssl = SSL_new(sslinfo->sslctx);
    }
    if (!ssl) {
        log_error_stack("ssl_new");
        return nullptr;
    }
    bool ok = SSL_set_ex_data(ssl, session_lock_index, mutex_create2()) == 1;
    if (ok && sslinfo->min_proto != 0)
        ok = SSL_set_min_proto_version(ssl, sslinfo->min_proto) == 1;
    if (ok) {
        // The socket stays the caller's: SSL_set_fd sets it up so that freeing the session does
        // not close it.
        int rc = SSL_set_fd(ssl, fd);
        xlog(LOG_DEBUG2, "%s: SSL_set_fd returned %d\n", "ssl_new", rc);
        ok = rc == 1;
    }
    if (ok && is_outgoing && host && *host) {
        long rc = SSL_set_tlsext_host_name(ssl, host);
        if (rc != 1)
            xlog(LOG_DEBUG, "%s: SSL_set_tlsext_host_name with host `%s' returned %ld\n", "ssl_new", host, rc);
        ok = rc == 1;
        /* With verification on, the certificate must name the host. */
        if (ok && sslinfo->caname) {
            // Addresses and host names are matched against different entries of a certificate,
            // hence two calls. They only set the expectation; the comparison happens during the
            // handshake.
            if (is_numeric_host(host))
                ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
            else
                ok = SSL_set1_host(ssl, host) == 1;
        }
    }
    if (!ok) {
        log_error_stack("ssl_new");
        ssl_destroy(ssl);
        return nullptr;
    }
    return ssl;
}

}  // namespace

SSL* ssl_new(sslinfo_t* sslinfo, int fd, int is_outgoing, const char* host, vbuf_t* ssl_version)
{
    SSL* ssl = create_session(sslinfo, fd, is_outgoing, host);
    if (!ssl)
        return nullptr;
    int timeout = sslinfo->handshake_timeout > 0 ? sslinfo->handshake_timeout : SSL_HANDSHAKE_TIMEOUT_DEFAULT;
    // This runs without the session lock, as no other thread has seen the session yet. On failure
    // the session is freed but fd stays open.
    if (handshake(ssl, fd, is_outgoing, timeout) != 0) {
        ssl_destroy(ssl);
        return nullptr;
    }
    ssl_describe(ssl, ssl_version);
    return ssl;
}

// The server role without a host makes create_session skip the server name and the host check. The
// handshake starts with the first ssl_accept_step.
SSL* ssl_new_accepting(sslinfo_t* sslinfo, int fd) { return create_session(sslinfo, fd, 0, nullptr); }

namespace {

/* The step result of a call that returned ret (done when ret > 0): 1
 * done, 0 wants input, 2 wants room to write, -1 failed (logged). */
int step_result(SSL* ssl, int ret, const char* caller)
{
    if (ret > 0)
        return 1;
    int kind = SSL_get_error(ssl, ret);
    if (kind == SSL_ERROR_WANT_READ)
        return 0;
    if (kind == SSL_ERROR_WANT_WRITE)
        return 2;
    log_failure(caller, ret, kind);
    return -1;
}

}  // namespace

int ssl_accept_step(SSL* ssl)
{
    // Clears leftovers that SSL_get_error in step_result could take for a failure of this step.
    ERR_clear_error();
    SigpipeGuard nosignal;
    return step_result(ssl, SSL_accept(ssl), "ssl_accept_step");
}

void ssl_describe(SSL* ssl, vbuf_t* out)
{
    if (!out)
        return;
    vbuf_init(out);
    vbuf_append(out, SSL_get_version(ssl));
    // Null until a cipher has been agreed, which leaves just the version. A finished session may
    // read "TLSv1.3: TLS_AES_256_GCM_SHA384".
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
        vbuf_append(out, ": ");
        vbuf_append(out, SSL_CIPHER_get_name(cipher));
    }
}

void ssl_destroy(void* arg)
{
    if (!arg)
        return;
    SSL* ssl = static_cast<SSL*>(arg);
    // Fetched before SSL_free, which discards the extra data holding the pointer. No other thread
    // may still be using the session at this point.
    mutex_t* lock = session_lock_index >= 0 ? static_cast<mutex_t*>(SSL_get_ex_data(ssl, session_lock_index))
                                            : nullptr;
    SSL_free(ssl);
    mutex_destroy(lock);
}

int ssl_read(void* arg, char* buf, int size)
{
    SSL* ssl = static_cast<SSL*>(arg);
    int ret, kind;
    {
        // SSL_get_error stays under the lock so that another thread's write cannot change the
        // session between the read and its explanation. Logging waits until the lock is released.
        mutex_guard guard(session_lock(ssl));
        SigpipeGuard nosignal;
        ERR_clear_error();
        ret = SSL_read(ssl, buf, size);
        if (ret > 0)
            return ret;
        kind = SSL_get_error(ssl, ret);
    }
    return io_failure("ssl_read", ret, kind);
}

int ssl_write(void* arg, const char* buf, int size)
{
    SSL* ssl = static_cast<SSL*>(arg);
    int ret, kind;
    {
        mutex_guard guard(session_lock(ssl));
        SigpipeGuard nosignal;
        ERR_clear_error();
        // Partial writes are not enabled on the context, so success normally means all size bytes.
        // After EAGAIN OpenSSL expects the same bytes and length again; the mode set in ssl_init
        // lets them sit at another address.
        ret = SSL_write(ssl, buf, size);
        if (ret == size)
            return ret;
        kind = SSL_get_error(ssl, ret);
    }
    if (ret > 0)
        return ret;
    return io_failure("ssl_write", ret, kind);
}

// Worth asking before waiting on the socket: bytes already decrypted do not make poll report it
// readable.
int ssl_pending(void* arg)
{
    SSL* ssl = static_cast<SSL*>(arg);
    mutex_guard guard(session_lock(ssl));
    return SSL_pending(ssl);
}

int ssl_get_peer_cert(SSL* ssl, vbuf_t* cert)
{
    if (!ssl || !cert)
        return 0;
    X509* peer;
    {
        mutex_guard guard(session_lock(ssl));
        // Returns a counted reference, so the digest can be computed after the unlock and
        // X509_free must follow.
        peer = SSL_get1_peer_certificate(ssl);
    }
    if (!peer)
        return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    int ok = X509_digest(peer, EVP_sha1(), md, &len);
    X509_free(peer);
    if (!ok)
        return 0;
    vbuf_init(cert);
    vbuf_appendhex2(cert, md, static_cast<int>(len));
    return 1;
}

int ssl_version_by_name(const char* ssl_proto)
{
    if (!ssl_proto)
        return 0;
    // The numbers are OpenSSL's own protocol codes, such as TLS1_2_VERSION for 0x303, so a result
    // can serve as min_proto unchanged.
    static constexpr struct {
        const char* name;
        int version;
    } versions[] = {
        {"SSL3", 0x300}, {"TLS", 0x301}, {"TLS1", 0x301}, {"TLS1_1", 0x302}, {"TLS1_2", 0x303}, {"TLS1_3", 0x304},
    };
    for (const auto& v : versions)
        if (std::strcmp(v.name, ssl_proto) == 0)
            return v.version;
    return 0;
}

long ssl_random(void)
{
    unsigned char bytes[sizeof(long)];
    library_setup();
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return random();
    long value;
    // Every bit of the long is random, so the value may be negative.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void ssl_random_bytes(unsigned char* ptr, int size)
{
    if (!ptr || size <= 0)
        return;
    library_setup();
    if (RAND_bytes(ptr, size) != 1) {
        xlog(LOG_CRITICAL, "%s: RAND_bytes failed for %d bytes\n", "ssl_random_bytes", size);
        log_error_stack("ssl_random_bytes");
    }
}
