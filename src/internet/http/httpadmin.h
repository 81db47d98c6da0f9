/* The management endpoints under /admin/ of an incoming HTTP connector:
 * the connector list, one connector's queue, operations on a connector
 * (hold, release, force close, bounce, clear, move) and the list of
 * source-address pools, as JSON documents, and the configuration as text
 * or JSON.
 *
 * Conventions of this module:
 * - Every request is authorised first (the connector's user rules, Basic
 *   credentials with XAUTH); a refusal answers 401 and a plain result
 *   line, whatever the path.
 * - Connector operations need their permission bit (hold and unhold
 *   0x100; release, forceclose and bounce 0x1000; moveall 0x2000; clear
 *   0x20000), else 401 with an empty body.
 * - Names and values are written with full JSON escaping.
 * - Lists are copied under their locks before they are written.
 */
#ifndef ZEK_INTERNET_HTTP_HTTPADMIN_H
#define ZEK_INTERNET_HTTP_HTTPADMIN_H

#include "base/zekdefs.h"
#include "internet/http/http.h"

ZEK_BEGIN_DECLS

/* path is the request path without "/admin" (so it begins with "/");
 * wanted the reply type the extension asked for (-1: none). */
void http_exec_admin(http_request_t* req, const char* path, int wanted);
/* The current configuration in the syntax of the configuration file, or
 * as JSON when wanted asks for it; needs the permission bit 0x80. Keys
 * marked secret and values taken from the environment are written as a
 * note that their value is hidden, and passwords in addresses as "****". */
void http_exec_admin_config(http_request_t* req, int wanted);
void http_exec_admin_connectors(http_request_t* req);
/* tail is "/" and a connector's name. */
void http_exec_admin_queue(http_request_t* req, const char* tail);
/* tail is "/" connector "/" operation, optionally "/" target. */
void http_exec_admin_connector(http_request_t* req, const char* tail);
void http_exec_admin_satpools(http_request_t* req);

ZEK_END_DECLS

#endif
