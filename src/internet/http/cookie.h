/* The cookie jar: cookies that HTTP services hand out to an outgoing
 * connector instance, or that a client of the gateway's HTTP server sends
 * with one request, parsed from "Set-Cookie", "Set-Cookie2" and "Cookie"
 * values and written back into request or response headers.
 *
 * Conventions of this module:
 * - The parser reads the attributes of RFC 2109 (Domain, Path, Max-Age,
 *   Version, Secure, Discard, "$"-prefixed names, a leading "$Version"
 *   pair) and those browsers' servers send today: Expires (its value runs
 *   to the next ";", commas and blanks included; a readable RFC 1123 date
 *   sets the expiry), HttpOnly and SameSite.
 * - Two cookies are the same cookie when domain, path and name are equal
 *   (exact bytes).
 * - A jar belongs to one instance thread or one request: no lock. A NULL
 *   jar makes every operation a no-operation.
 * - Cookie values are session secrets: they are logged only at DEBUG.
 */
#ifndef ZEK_INTERNET_HTTP_COOKIE_H
#define ZEK_INTERNET_HTTP_COOKIE_H

#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct http_request_t http_request_t;

/* cookie_t.flags */
#define COOKIE_FLAG_DISCARD 1
#define COOKIE_FLAG_SECURE 2
#define COOKIE_FLAG_DOMAIN 4 /* the domain came from a Domain attribute */
#define COOKIE_FLAG_MAXAGE 8 /* the expiry came from a Max-Age attribute */

typedef struct cookie_t {
    int version; /* 0 when none was given */
    int flags;
    time_t vp;   /* expiry in seconds of the gateway clock; 0 none */
    char* name;  /* owned */
    char* value; /* owned */
    char* domain;
    char* path;
    unsigned long used; /* the jar's use count when last set or sent */
} cookie_t;

/* Cookies a jar keeps per domain and in all, as browsers keep at least
 * (RFC 6265, section 6.1): a server that sets more makes the least
 * recently used of them go, so it cannot grow the jar and every request's
 * Cookie header without bound. */
#define COOKIEJAR_MAX_PER_DOMAIN 50
#define COOKIEJAR_MAX 3000

/* Cookies in the order they were first added; the jar owns them. */
typedef struct cookiejar_t {
    pbuf_t cookies;
    unsigned long uses; /* counts settings and sendings of cookies */
} cookiejar_t;

typedef enum cookie_parse_state_t {
    BEFORE_NAME = 0,
    READ_NAME = 1,
    AFTER_NAME = 2,
    WAIT4VALUE = 3,
    READ_VALUE = 4,
    READ_QUOTEDVALUE = 5,
    WAIT4ATTRIB = 6,
    WAIT4SEMI = 7,
    READ_ATTRIBNAME = 8,
    READ_EXPIRES = 9 /* an Expires date, up to the next ";" */
} cookie_parse_state_t;

/* Where the next value goes. */
typedef enum cookie_field_t {
    COOKIE_INVALID = 0,
    COOKIE_NAME = 1,
    COOKIE_VALUE = 2,
    COOKIE_DOMAIN = 3,
    COOKIE_PATH = 4,
    COOKIE_TTL = 5,
    COOKIE_VERSION = 6,
    COOKIE_EXPIRES = 7, /* an RFC 1123 date; unreadable dates are ignored */
    COOKIE_IGNORED = 8  /* the value of an attribute the gateway does not keep */
} cookie_field_t;

cookiejar_t* cookiejar_create(void);
void cookiejar_free(cookiejar_t* jar);
/* Removes every cookie whose expiry has passed. */
void cookiejar_expire(cookiejar_t* jar);
cookie_t* cookiejar_find(cookiejar_t* jar, const char* host, const char* path, const char* name);
void cookiejar_remove(cookiejar_t* jar, cookie_t* cookie);
/* Takes ownership of cookie: it is freed without name or value, updates
 * the same cookie of the jar, or is appended. */
void cookiejar_add(cookiejar_t* jar, cookie_t* cookie, const char* urlhost, const char* path);
int cookiejar_size(const cookiejar_t* jar);
cookie_t* cookiejar_getat(const cookiejar_t* jar, int index);

/* 1 when host lies in cookiedomain: equal, or ending in it with no "."
 * in the part before that ending. */
int cookie_domain_match(const char* cookiedomain, const char* host);
/* Parses one header value received from urlhost for the request path and
 * adds its cookies. 0 after a malformed value (cookies added before it
 * stay), else 1. */
int cookieparse(cookiejar_t* jar, const char* text, const char* urlhost, const char* path);
/* The "Cookie:" lines for an outgoing request to req->host and req->url. */
void cookie_appendformatted(cookiejar_t* jar, const http_request_t* req, vbuf_t* buf);
/* The "Set-Cookie:" lines of a server response to req, one per cookie so
 * that every client reads each of them; nothing without a host. */
void cookie_appendformattedreply(cookiejar_t* jar, const http_request_t* req, vbuf_t* buf);

ZEK_END_DECLS

#endif
