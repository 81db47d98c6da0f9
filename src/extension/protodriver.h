/* The operation tables of loaded protocol driver libraries (the LIBRARY
 * of a DLL connector). A loadable driver's functions are found in its
 * library at run time, so its table is made once per open library (and
 * driver flags) and shared by every connector that loads that library;
 * it is read-only once made and is freed with its last user. The
 * framework gives a connector's use back through
 * connector_libraries_t.unload when it closes the library.
 *
 * Conventions of this module:
 * - A connector that holds a loaded table holds one use of it, taken with
 *   protodriver_load and given back with protodriver_unload before its
 *   library is closed.
 * - Every call is safe from any thread; the registry has its own lock.
 */
#ifndef ZEK_EXTENSION_PROTODRIVER_H
#define ZEK_EXTENSION_PROTODRIVER_H

#include "base/zekdefs.h"
#include "connector/connector.h"

ZEK_BEGIN_DECLS

/* Driver function numbers marked in protodriver_t.funcexists. */
#define PROTODRIVER_FUNC_ENCODE_LOGIN 27
#define PROTODRIVER_FUNC_ENCODE_MESSAGE 28
#define PROTODRIVER_FUNC_ENCODE_POLL 29
#define PROTODRIVER_FUNC_ENCODE_LOGOUT 30
#define PROTODRIVER_FUNC_SET_MESSAGE_STATUS 31
#define PROTODRIVER_FUNC_TRANSPORT_INIT 33
#define PROTODRIVER_FUNC_TRANSPORT_FREE 34
#define PROTODRIVER_FUNC_TRANSPORT_WRITE 35
#define PROTODRIVER_FUNC_TRANSPORT_WRITE2 36
#define PROTODRIVER_FUNC_TRANSPORT_READ 37
#define PROTODRIVER_FUNC_TRANSPORT_READ2 38

/* The default transport of a driver whose table marks neither a
 * transport init nor a transport write (an EEI script's): the HTTP
 * transport installed by the extension layer, its init, free, write2 and
 * read2 marked and write and read not. Logged for the connector named. */
void connector_protodriver_setdefault(protodriver_t* driver, const char* connectorname);
/* One use of the table of the open library handle for the driver flags
 * its driver_setup returned. The library's own transport is taken when
 * flags has PROTODRIVER_FLAG_TRANSPORT and default_transport is 0; else
 * the HTTP transport installed by the extension layer, when there is one.
 * NULL only for a NULL handle or when memory runs out. */
const protodriver_t* protodriver_load(void* handle, int flags, int default_transport);
/* One more use of a table from protodriver_load (an instance running on
 * it while a reload replaces its connector's); other tables are given
 * back as they are, as they need none. NULL for NULL. */
const protodriver_t* protodriver_use(const protodriver_t* driver);
/* Gives back one use of a table from protodriver_load; the table is freed
 * with its last use. NULL and tables not from protodriver_load (such as
 * protodriver_none) are ignored. */
void protodriver_unload(const protodriver_t* driver);

ZEK_END_DECLS

#endif
