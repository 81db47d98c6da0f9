/* The default transport of loadable protocol drivers that bring none of
 * their own: each request the driver encodes goes out as one HTTP request
 * to the connector's URL on the instance's (kept-alive) connection, and
 * the reply's body comes back to the driver.
 *
 * Conventions of this module:
 * - Each instance keeps its own cookie jar in its `transportinfo`, made
 *   by httptransport_init and released by httptransport_free, so cookies
 *   a service sets are sent back on that instance's later requests.
 * - The argument's `smscop` picks the request: 2 a POST whose body is the
 *   request, 3 a POST of a form, anything else a GET with the request as
 *   query.
 */
#ifndef ZEK_INTERNET_HTTP_HTTPTRANSPORT_H
#define ZEK_INTERNET_HTTP_HTTPTRANSPORT_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "extension/plugin/dll.h"
#include "internet/http/cookie.h"

ZEK_BEGIN_DECLS

/* The state of the transport of one instance. */
typedef struct httptransportinfo_t {
    cookiejar_t* jar;
} httptransportinfo_t;

void httptransport_init(connectorchild_t* cc);
void httptransport_free(connectorchild_t* cc);
/* Sends the request in arg: 0, or 2 when sending failed. An empty request
 * without HTTP data sends nothing. */
int httptransport_write(connectorchild_t* cc, dll_encoder_arg_t* arg);
/* Reads the reply into arg (body appended to `vbuf`, status in `error`,
 * close request in `forceclose`): 0 for a 2xx status or when the argument
 * ignores the transport status, else 2. */
int httptransport_read(connectorchild_t* cc, dll_encoder_arg_t* arg);
/* Puts the four functions into the slots transport_init, transport_free,
 * write2 and read2 of a driver table. */
void httptransport_setup(protodriver_t* driver);

ZEK_END_DECLS

#endif
