/* The HTTP API of an incoming HTTP connector: the connection loop of one
 * accepted client, the request cycle (read, dispatch, answer, keep alive
 * or close), the dispatch of the API's paths, the per-message result
 * lines and the JSON and XML result documents, and the parameters of a
 * request.
 *
 * Conventions of this module:
 * - One request at a time per connection, on the instance's worker
 *   thread; the request record lives from its request line to the end of
 *   its reply, and every reply is written with one write.
 * - HTTP/1.1 connections stay open between requests unless the client
 *   sent "Connection: close", an endpoint failed, the reply could not be
 *   written, or the connector has FORCECLOSE; an HTTP/1.0 connection
 *   carries one request.
 * - HEAD and unknown methods get 501 with a status line, no body and
 *   "Connection: close"; their headers are read first, so nothing of them
 *   is taken for another request.
 * - X-Forwarded-For and X-Forwarded-SourcePort name the client of an
 *   entry (their last item) only when the socket's peer is on the
 *   connector's TRUSTED_PROXIES; otherwise the entry keeps the socket's
 *   address.
 * - Result texts and names in JSON documents are escaped fully (quotes,
 *   backslashes and control characters).
 */
#ifndef ZEK_INTERNET_HTTP_HTTPSERVERCONN_H
#define ZEK_INTERNET_HTTP_HTTPSERVERCONN_H

#include "base/io.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorgate.h"
#include "internet/http/http.h"
#include "internet/http/httpauth.h"
#include "internet/http/httprequest.h"

ZEK_BEGIN_DECLS

/* Answers one fully read request: sets the status, content type, body
 * (statustext) and extra header lines of the reply. */
typedef void (*http_handler_t)(http_request_t* req);
/* Serves one accepted connection until it ends, every request answered
 * by handler; the connection, framing and keep-alive rules are the same
 * for every handler. */
void http_serve_with(connectorthread_t* ct, http_handler_t handler);
/* http_serve_with with the HTTP API (http_process_request). */
void http_server(connectorthread_t* ct);
/* Reads and answers one request: 0 keep the connection, -1 close it (the
 * unbind wake-up has been posted, unless no request came within the idle
 * wait), -2 the connection is gone. deadline is not used. */
int http_read_request_and_process(connectorthread_t* ct, deadline_t* deadline);
/* Decides, builds and sends the reply of a fully read request; 0. */
int http_action(http_request_t* req);
/* The dispatch of the HTTP API's paths. */
void http_process_request(http_request_t* req);

/* A client's first frame at the listener's gate (connector/connectorgate.h)
 * is a whole request, its head read as the instance reads it
 * (http_scan_head): 1 once the head and its body (Content-Length) are
 * there, or once the head is there and its body cannot fit the gate's
 * buffer, is chunked, or cannot be framed (http_check_head then refuses
 * it; http_frame_rest judges the rest); 0 while more must come. */
int http_first_frame(const char* bytes, int len);
/* The gate's frame_rest of a request whose head is whole: 1 once its
 * body (Content-Length, or chunked up to its last chunk and trailer) is
 * there too, or when the instance refuses it without reading a body (one
 * over http_tunables.max_body, chunk framing that cannot be read); 0
 * while more must come. */
int http_frame_rest(const char* bytes, size_t len, size_t* scan);
/* The gate's check of a whole head (gate_row_t.check): one that frames
 * no readable body (http_framing_t.bad: a folded Content-Length, two that
 * differ, Content-Length with Transfer-Encoding) is answered 400 and
 * closed, as HTTP/1.1 asks of a server, before any instance reads it; 0
 * for any other. */
int http_check_head(connector_t* connector, const char* bytes, int len, vbuf_t* answer);
/* Its row, for every protocol served over HTTP: a request that does not
 * come whole in time is answered 408, one whose client ended its side
 * before it was whole, or whose head frames no readable body, 400; no
 * instance sees any of them. */
extern const gate_row_t http_gate_row;

/* The set-up of the HTTP protocol's connectors: incoming ones get the
 * server's operation table, outgoing ones the client's (httpclient.h). */
int http_func_setup(connector_t* connector);
/* At a connector's creation (connector_driver_t): the output encodings
 * (0x140 for HTTP-JSON, else 0x28), no reports for the HLR look-up
 * variants, operation 3 for an outgoing one. */
void http_connector_defaults(connector_t* connector);
/* At a connector's creation, after the address defaults: runs the set-up
 * (on every pass), then HTTP-MOBILEWAY's XAUTH "basic", an idle time-out
 * of 30 seconds and no message length limit out. 0, or -1 (logged) when
 * the set-up fails. */
int http_connector_settings(connector_t* connector);

ZEK_END_DECLS

#endif
