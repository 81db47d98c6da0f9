/* The replies of outgoing HTTP connectors: reading the reply to a request
 * and applying the reply rule of the connector's kind of interface (the
 * HTTP status, a "Status=" line, the number after a "<body>" line, a
 * "-1" or "ok" body), and the results of HLR look-ups, which become
 * delivery reports for whoever asked for the look-up.
 *
 * Conventions of this module:
 * - A reply is always handed to the caller, also after a failed read;
 *   the caller destroys it.
 * - Only lines ended by a line feed are examined in a body; a trailing
 *   carriage return is not part of a line's value.
 * - An HLR result becomes a report only from a reply that was read with
 *   status 200 and whose fields were read.
 */
#ifndef ZEK_INTERNET_HTTP_HTTPREPLY_H
#define ZEK_INTERNET_HTTP_HTTPREPLY_H

#include "base/io.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "internet/http/http.h"

ZEK_BEGIN_DECLS

/* Reads the reply to the request written on cc's connection before
 * deadline; *forceclose becomes 1 when the reply asks to close (never 0);
 * *resp receives the reply. 0, or -1 for a failed read or a refusing
 * reply. */
int http_read_response(connectorchild_t* cc, const deadline_t* deadline, int* forceclose, http_response_t** resp,
                       cookiejar_t* jar);
/* As http_read_response, on the connection FD instead of cc's own. */
int http_read_response_on(connectorchild_t* cc, IoData* FD, const deadline_t* deadline, int* forceclose,
                          http_response_t** resp, cookiejar_t* jar);
/* The reply rule of the connector's subprotocol applied to a read reply:
 * may rewrite res->status and fill its HLR fields; 0 or -1. */
int http_apply_reply_rule(connectorchild_t* cc, http_response_t* res);
/* The Tyntec HLR rule: the HTTP status decides; 0. */
int http_parse_response_tyntec(connectorchild_t* cc, http_response_t* res);
/* A Syniverse HLR reply's fields into res; the number of fields read. */
int http_parse_hlr_syniverse(connectorchild_t* cc, http_response_t* res);
/* Passes a Syniverse HLR result on as a delivery report. */
void http_handle_hlr_syniverse(connectorchild_t* cc, http_response_t* res);
/* The report status and error text of an HLR status text. */
int http_hlr_report_status(const char* hlrstatus, const char** errcode);

ZEK_END_DECLS

#endif
