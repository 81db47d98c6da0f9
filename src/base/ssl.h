/* TLS over OpenSSL 3: one context per connector, one session per
 * connection, and the process-wide random numbers.
 *
 * Conventions of this module:
 * - A context (sslinfo_t) is built from one PEM key file holding the
 *   certificate chain and the private key, an optional key password, an
 *   optional CA bundle and a minimum protocol version; cipher suites and
 *   protocol maxima are OpenSSL's defaults.
 * - With a CA bundle the peer must present a certificate that the bundle
 *   trusts; a client session also checks that the certificate names the
 *   host it connects to. Without a bundle nothing is verified, which the
 *   context's creation logs once as a warning.
 * - The bundle is re-read lazily: a session started after the file was
 *   replaced trusts the new contents, sessions already running keep the
 *   set they started with.
 * - A session is owned by the BUFF of its connection (base/io.h) and is
 *   freed with ssl_destroy when the last reference to that buffer goes.
 *   Its reader and writer threads may use it at the same time: every call
 *   into the session is serialised on a lock of its own.
 * - Only OpenSSL's "want read" and "want write" answers are retried (as a
 *   read or write result of -1 with errno EAGAIN); every other failure, a
 *   clean close by the peer included, ends the session.
 * - The handshake runs on a non-blocking socket against a deadline of
 *   handshake_timeout seconds, so a peer that stalls cannot hold a thread.
 */
#ifndef ZEK_BASE_SSL_H
#define ZEK_BASE_SSL_H

#include <time.h>

#include <openssl/types.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Handshake time-out of a context whose handshake_timeout is 0 or less. */
#define SSL_HANDSHAKE_TIMEOUT_DEFAULT 30

typedef struct sslinfo_t {
    SSL_CTX* sslctx;
    int min_proto;          /* minimum protocol version, 0: none */
    time_t current;         /* modification time of the CA file as loaded */
    char* caname;           /* full path of the CA file; NULL: no verification */
    int handshake_timeout;  /* seconds; the owner sets its connect time-out */
} sslinfo_t;

/* NULL on failure (logged). keyfile, password and cafile may be NULL;
 * relative file names are taken under the installation directory. */
sslinfo_t* ssl_init(const char* keyfile, const char* password, const char* cafile, int ssl_min_proto);
void sslinfo_free(sslinfo_t* obj);

/* Runs the handshake on the connected socket fd, as client when
 * is_outgoing (sending host as server name when given) or as server.
 * On success ssl_version (when given) holds the protocol name and, when
 * known, ": " and the cipher. NULL when the handshake fails or times out. */
SSL* ssl_new(sslinfo_t* sslinfo, int fd, int is_outgoing, const char* host, vbuf_t* ssl_version);
/* The server side of a session on the non-blocking socket fd whose
 * handshake the caller drives, one step whenever the socket is ready:
 * NULL on failure (logged). */
SSL* ssl_new_accepting(sslinfo_t* sslinfo, int fd);
/* Runs the server handshake as far as the socket allows: 1 done, 0 it
 * waits for input, 2 for room to write, -1 failed (logged). */
int ssl_accept_step(SSL* ssl);
/* The protocol name and, when known, ": " and the cipher into out
 * (cleared first; NULL: nothing). */
void ssl_describe(SSL* ssl, vbuf_t* out);
void ssl_destroy(void* arg);

/* Bytes read, or 0 or less: -1 with errno EAGAIN when OpenSSL wants more
 * I/O first (retry when the socket is ready), anything else ends the
 * session. */
int ssl_read(void* arg, char* buf, int size);
/* Bytes written (size), or as ssl_read. */
int ssl_write(void* arg, const char* buf, int size);
/* Decrypted bytes waiting in the session. */
int ssl_pending(void* arg);

/* 1 and the SHA-1 fingerprint of the peer's certificate as 40 upper-case
 * hex digits in cert; 0 (cert untouched) when the peer presented none. */
int ssl_get_peer_cert(SSL* ssl, vbuf_t* cert);

/* "SSL3" 0x300, "TLS"/"TLS1" 0x301, "TLS1_1" 0x302, "TLS1_2" 0x303,
 * "TLS1_3" 0x304; anything else 0. Case-sensitive. */
int ssl_version_by_name(const char* ssl_proto);

long ssl_random(void);
void ssl_random_bytes(unsigned char* ptr, int size);

ZEK_END_DECLS

#endif
