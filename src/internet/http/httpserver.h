/* The server side of the HTTP message layer: reading a request's line,
 * headers and body from the instance's connection, and writing the
 * response and the error responses, with their PDU log lines. The
 * connection's serving loop and the handlers are in httpserverconn.h.
 */
#ifndef ZEK_INTERNET_HTTP_HTTPSERVER_H
#define ZEK_INTERNET_HTTP_HTTPSERVER_H

#include "base/io.h"
#include "base/zekdefs.h"
#include "internet/http/http.h"

ZEK_BEGIN_DECLS

/* The next request line of the instance's connection, or NULL (closed,
 * idle too long, empty or over-long line); *timeout = 1 when it gave up
 * because of a time-out. */
http_request_t* http_read_requestline(connectorchild_t* cc, int* timeout);
/* 0, or -1 after an error response has been sent (the caller closes). */
int http_read_headers(http_request_t* req, const deadline_t* deadline);
/* Reads the body as framed; 0, or -1 after a 400, 408 or 413 response
 * has been sent (the caller closes): a body that is not whole (cut by the
 * deadline or the client's close) is refused, never handed on. */
int http_readbody(http_request_t* req, const deadline_t* deadline, IoData* FD);
int http_send_response(http_request_t* req);
int http_send_response_fb(http_request_t* req, BUFF* fb);
int http_basic_header_fb(http_request_t* req, BUFF* fb);
int http_err_notimplemented(http_request_t* req);
int http_err_badrequest(http_request_t* req, const char* msg);
void http_pdudump(connectorchild_t* cc, http_request_t* req, int incoming, int isreply);

ZEK_END_DECLS

#endif
