/* Shared libraries loaded on behalf of connectors and plug-ins: protocol
 * driver libraries, URL handlers and plug-in libraries.
 *
 * Conventions of this module:
 * - Libraries are opened with every symbol resolved at once and with
 *   global binding, so a library can call the server's exported functions
 *   and the libraries it loads itself see each other's symbols.
 * - Opening a library that is already open gives the same handle again and
 *   counts one more use; each use is given back with dll_close, and the
 *   library is unloaded when its last use is given back.
 * - Safe from any thread.
 */
#ifndef ZEK_EXTENSION_DLL_H
#define ZEK_EXTENSION_DLL_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* The handle of the library at path, or NULL when it cannot be loaded
 * (dlerror then tells why, on the calling thread). */
void* dll_open(const char* path);
/* Gives back one use of handle; NULL is ignored. */
void dll_close(void* handle);
/* The uses counted for handle; 0 when it is not open. */
int dll_usecount(void* handle);

ZEK_END_DECLS

#endif
