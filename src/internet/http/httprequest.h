/* What a handler of the HTTP server reads from its request and records in
 * its answer: the request's parameters (query string or body, as text or
 * keyword/value pairs) and one result per message, built into the JSON
 * or XML result document when the reply wants one. Below the handlers
 * and the connection's serving loop (httpserverconn.h), which call it.
 */
#ifndef ZEK_INTERNET_HTTP_HTTPREQUEST_H
#define ZEK_INTERNET_HTTP_HTTPREQUEST_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "internet/http/http.h"
#include "internet/http/httpauth.h"

ZEK_BEGIN_DECLS

/* Records one per-message result; message, message2 and message3 (each
 * may be NULL) are joined. */
void http_request_set_response(http_request_t* req, const char* msgid, int status, const char* message,
                               const vbuf_t* message2, const char* message3);
/* The JSON or XML result document of the recorded results, when the reply
 * wants one and has no body yet. */
void http_request_build_response(http_request_t* req);
/* The request's parameter text (query string of a GET; the body of a
 * POST, or its query string when the body is empty), NULL when none;
 * *len its length; *datatype set to the request's content type only when
 * the body is used. */
const char* http_request_get_data(http_request_t* req, unsigned* len, int* datatype);
/* The request's parameters as keyword/value pairs, owned by the caller;
 * NULL when there are none or the JSON is no object. */
postdata_t* http_request_parse_postdata(connectorchild_t* cc, http_request_t* req);

ZEK_END_DECLS

#endif
