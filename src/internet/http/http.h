/* The HTTP/1.0 and HTTP/1.1 message layer that every HTTP user of the
 * gateway shares: the request and response records, writing and reading
 * start lines, header blocks and bodies (Content-Length, chunked coding,
 * reading to the end of the connection), content-type lines, status-line
 * texts, Basic credentials and the PDU log lines of HTTP traffic.
 *
 * Conventions of this module:
 * - It works on the connection of one connector instance at a time, on the
 *   thread that serves it, and has no state of its own.
 * - Memory taken from a peer is bounded: a request line of at most
 *   HTTP_MAX_REQUESTLINE bytes, a header block of at most
 *   http_tunables.max_headerblock bytes, a body of at most
 *   http_tunables.max_body bytes in either direction. A request over a
 *   limit is answered with 400 or 413 and the connection closed; a
 *   response over one is a read error (HTTP_READ_TOOLARGE).
 * - A request body comes with Content-Length or chunked coding (which wins
 *   over a length); a GET's body is read and dropped, so it is never taken
 *   for the next request. A negative or unreadable length gets 400.
 * - Passwords never reach a log: Authorization values, Basic passwords and
 *   PASSWORD parameters are written as "****" in log and PDU lines.
 * - Heads are assembled in one buffer and written with one write; bodies
 *   are read straight into `data`.
 */
#ifndef ZEK_INTERNET_HTTP_HTTP_H
#define ZEK_INTERNET_HTTP_HTTP_H

#include "base/io.h"
#include "base/pbuf.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "internet/http/cookie.h"
#include "internet/http/httptypes.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Records. */
http_request_t* http_request_create(void);
void http_request_free(http_request_t* req);
http_response_t* http_response_create(void);
/* Frees what the response owns and the record; NULL is ignored. */
void http_response_destroy(http_response_t* res);
http_response_part_t* http_response_part_create(void);
void http_response_part_free(void* part);

/* Small operations. */
/* The content-type line of type; with encoding given, a type that is not
 * sent chunked on a kept-alive connection sets *encoding to 0. */
void http_add_contenttype(vbuf_t* buf, int type, int* encoding);
void http_append_statusline(const http_request_t* req, vbuf_t* buf);
void http_request_append_method(const http_request_t* req, vbuf_t* buf);

/* Client side. */
/* The host and path of url, or without url of the connector's address. */
void http_request_set_url(http_request_t* req, const url_t* url, const connector_t* connector);
void http_request_set_auth(http_request_t* req, const connector_t* connector, const url_t* url);
void http_genauth_basic(http_request_t* req, const connector_t* connector, const url_t* url);
/* "Authorization: Basic ..." when both are given. */
void http_addauth_basic(vbuf_t* buf, const char* username, const char* password);
/* The entry's HTTP_HEADERS lines that are "Name: value" with a token name,
 * no control bytes in the value, and no field this layer writes itself;
 * others are dropped with a WARNING. */
void http_request_add_qe_headers(http_request_t* req, QE* qe);
/* -1 without connection; else the write result (negative on failure). */
int http_send_request(http_request_t* req, IoData* FD, int forceclose, cookiejar_t* jar);
/* Never NULL; a negative status on failure. */
http_response_t* http_read_reqresponse(connectorchild_t* cc, IoData* FD, const deadline_t* deadline,
                                       cookiejar_t* jar);
http_response_t* http_read_reqresponse_cc(connectorchild_t* cc, IoData* FD, const deadline_t* deadline,
                                          cookiejar_t* jar);
void http_logpdu_response(connectorchild_t* cc, const http_response_t* res);

/* Log text of an Authorization value or form text: passwords as "****". */
void http_append_masked(vbuf_t* out, const char* text, int len);

ZEK_END_DECLS

#endif
