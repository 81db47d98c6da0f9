/* Message submission at /bin/send of an incoming HTTP connector: the
 * request's keyword parameters become one entry per recipient through the
 * one receive front half (road/roadaccept.h) and the road, and
 * every recipient gets one result (its message id, or a code and a text).
 *
 * Conventions of this module:
 * - Every recipient goes through the front half on its own, so the total
 *   of all queues is checked before each: once MAXTOTALQUEUESIZE is
 *   reached the remaining recipients get 17 "Server busy" and 503.
 * - Results match recipients: one refused for credits gets 16 "Out of
 *   credits" (status 402).
 * - A delivery report (MSGTYPE 5) is matched against the records of sent
 *   messages only on connectors with ALLOW_INJECT_DLR; else it gets 10.
 * - A UDH parameter longer than 4094 hexadecimal digits gets 15
 *   "Inconsistent UDH values.".
 */
#ifndef ZEK_INTERNET_HTTP_HTTPSEND_H
#define ZEK_INTERNET_HTTP_HTTPSEND_H

#include "base/zekdefs.h"
#include "internet/http/http.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* 0 when the request reached its recipients, -1 when it failed as a whole
 * (the connection is then closed after the reply). */
int http_exec_send(http_request_t* req);
/* REMOTEIP and REMOTEPORT of an entry from the request's X-Forwarded-For
 * and X-Forwarded-SourcePort (their last item), but only when the
 * socket's peer is one of the connector's TRUSTED_PROXIES. */
void http_forwarded_address(const http_request_t* req, QE* qe);

ZEK_END_DECLS

#endif
