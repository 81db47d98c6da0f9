/* url_t: a remote endpoint named by a URL (an outgoing connector's
 * address, a database host, an external service, an HTTP plug-in, a
 * routing target), with alternative endpoints and a circuit breaker per
 * endpoint.
 *
 * Text forms: an optional scheme ("http://" port 80, "https://" port 443
 * and TLS, "mysql://" port 3306), then [user[:password]@]host[:port][/path]
 * where host may be a bracketed IPv6 address and port is a decimal number
 * up to 65535 (no service name; settings ask for 1 or more,
 * url_check_ports). A text that begins with "|"
 * (after the scheme) is a list of alternatives, each a URL of its own
 * with its own scheme, separated by "|"; a final "RR" asks for round
 * robin instead of failover.
 *
 * Conventions of this module:
 * - An endpoint whose operation fails is paused: the pause doubles with
 *   each failure (20 s up to 300 s) and halves again after successes.
 *   While paused it is skipped without calling the operation; once the
 *   pause is over one attempt decides. One outage is one step: attempts
 *   that were already under way when a pause was set (the instances of a
 *   connector that tried together) do not lengthen it when they fail.
 * - The circuit fields of an endpoint change only under its own lock; the
 *   operation runs outside it, so any number of threads may use one
 *   record. next_alternative is a hint read and written without the lock.
 * - No password reaches a log: lines that quote a URL show it as "****".
 */
#ifndef ZEK_BASE_URL_H
#define ZEK_BASE_URL_H

#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef enum url_circuit_state_t {
    URL_CIRCUIT_CLOSED = 0, /* attempts allowed */
    URL_CIRCUIT_OPEN = 1,   /* paused until blocked_until */
} url_circuit_state_t;

/* url_t.flags: rotate over the alternatives. */
#define URL_FLAG_ROUNDROBIN 0x01

/* The pause of an endpoint, in seconds: its starting length (the first
 * failure doubles it) and its longest. */
#define URL_PAUSE_INITIAL 10
#define URL_PAUSE_MAX 300

typedef struct url_t {
    url_circuit_state_t circuit_state;
    int ssl;               /* 1 for "https://" */
    vbuf_t url;            /* the text after the scheme */
    vbuf_t host;
    vbuf_t port;           /* decimal text */
    vbuf_t path;           /* begins with "/" */
    vbuf_t username;
    vbuf_t password;
    int flags;             /* URL_FLAG_ROUNDROBIN */
    int next_alternative;  /* index of the alternative to try first */
    pbuf_t* alternatives;  /* url_t*, owned; NULL when there are none */
    mutex_t* lock;         /* guards the circuit fields */
    int blocked_for;       /* current pause length, seconds */
    time_t blocked_until;  /* end of the current pause */
    unsigned pauses;       /* pauses set so far: a failed attempt lengthens
                              the pause only when none was set after it began */
} url_t;

/* The operation url_perform runs on one endpoint: 0 for success, anything
 * else for failure. */
typedef int (*url_func_t)(url_t* endpoint, void* arg);

/* Parses address; NULL for NULL, a malformed bracketed host or a port
 * (its own or an alternative's) that is not a decimal number from 0 (a
 * listener's port of the system's choice) to 65535. An alternative that
 * does not parse otherwise is left out. */
url_t* url_create(const char* address);
/* 0 when every port that text gives (its own and its alternatives'; an
 * empty port is none) is a decimal number from 1 to 65535; else -1 with
 * the first other port text appended to bad (when given). */
int url_check_ports(const char* text, vbuf_t* bad);
/* Frees the record with its alternatives; NULL is ignored. */
void url_free(url_t* url);
/* Runs func on the URL or, when it has alternatives, on them in turn
 * (from next_alternative, wrapping around), skipping paused endpoints,
 * until func returns 0. Returns the endpoint that succeeded, NULL when
 * none did (at once when all are paused) or for a NULL url or func. */
url_t* url_perform(url_t* url, url_func_t func, void* arg);
/* Appends text (a URL text as url_create reads it) with every password,
 * those of its alternatives included, written as "****": the form in
 * which any log line quotes a URL. */
void url_append_masked(vbuf_t* out, const char* text);

ZEK_END_DECLS

#endif
