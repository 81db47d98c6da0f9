/* External JSON services (SERVICE sections): HTTP services that answer
 * JSON requests, used as credit back ends of database profiles and as a
 * message store.
 *
 * Only the look-up by name exists so far; the service list is made when
 * SERVICE sections are read, and until then no name finds a service.
 */
#ifndef ZEK_DAEMON_SERVICE_H
#define ZEK_DAEMON_SERVICE_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct service_t service_t;

/* The service of that name (exact); NULL for a NULL name or while there
 * is no service list. */
service_t* service_find(const char* name);

ZEK_END_DECLS

#endif
