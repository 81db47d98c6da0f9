/* Authorisation of the user of a received HTTP request, and the
 * parameters of a submission given as form or query text or as a JSON
 * object.
 *
 * Conventions of this module:
 * - A kept-alive connection pays the full login once: the next request
 *   passes with a credit check alone only when it names the same user and
 *   impersonation and the same password as the login verified on this
 *   connection (compared in constant time against a digest; the password
 *   itself is never kept). Anything else is a full login.
 * - A form segment is split at its first "=" only, so values may hold "=".
 * - No state of its own; works on the request and the instance.
 */
#ifndef ZEK_INTERNET_HTTP_HTTPAUTH_H
#define ZEK_INTERNET_HTTP_HTTPAUTH_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "internet/http/http.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* Longest parameter name a form may use; a longer one drops its value. */
#define POSTDATA_MAX_NAME 64

/* One further parameter. */
typedef struct pdentry_t {
    xlp_kwh_t* key; /* the keyword's row; NULL for a name that is none */
    char* keyname;  /* owned copy of a name that is no keyword */
    vbuf_t value;
} pdentry_t;

/* The parameters of one submission. */
typedef struct postdata_t {
    int msgtype;     /* xlp_msgtype_t; 0 not given */
    pbuf_t* dests;   /* vbuf_t*, one per destination */
    pbuf_t* entries; /* pdentry_t* */
    vbuf_t id;
    vbuf_t sourceaddr;
    vbuf_t username;
    vbuf_t password;
    vbuf_t message;
    vbuf_t impersonated;
} postdata_t;

pdentry_t* pdentry_create(void);
void pdentry_free(void* entry);
postdata_t* postdata_create(void);
void postdata_free(postdata_t* pd);
/* Form text ("a=1&b=2", URL-encoded); NULL for NULL text. */
postdata_t* postdata_parse(const char* text);
/* A JSON object; NULL when the text is no JSON object. */
postdata_t* postdata_parse_json(const char* text, int len);
/* Stores one parameter; nothing for a missing pointer or len 0. */
void postdata_add(postdata_t* pd, const char* name, const char* value, int len);
/* SOURCEADDR, converted from UTF-8 to ISO-8859-1. */
void postdata_add_sourceaddr(postdata_t* pd, const char* value, int len);

/* 0 when authorised (*usernamep, when given, receives the user's name,
 * owned), else the login or credit result with req->status 401 or 402. */
int http_authorize(connectorchild_t* cc, http_request_t* req, const char* username, const char* password,
                   const char* impersonated, char** usernamep, const char* credits_column);
/* 1 when the connection's login was made with exactly these credentials
 * (current_user receives its name), else 0. */
int http_already_logged_in(connectorchild_t* cc, const char* username, const char* password,
                           const char* impersonated, vbuf_t* current_user);

ZEK_END_DECLS

#endif
