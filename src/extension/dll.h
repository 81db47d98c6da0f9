/* Shared libraries loaded on behalf of connectors and plug-ins: protocol
 * driver libraries, URL handlers and plug-in libraries, opened through one
 * process-wide registry that counts the uses of each loaded library.
 *
 * Conventions of this module:
 * - Libraries are opened with every symbol resolved at once and, with
 *   the global flag, with global binding, so a library can call the
 *   server's exported functions and the libraries it loads itself see
 *   each other's symbols.
 * - Opening a library that is already open gives the same handle again and
 *   counts one more use; each use is given back with dll_close, which also
 *   gives the dynamic loader back its own reference of that open, so the
 *   library is unloaded when its last use is given back.
 * - The registry exists only while a library is open through it.
 * - Safe from any thread: opens and closes are serialised on one lock.
 */
#ifndef ZEK_EXTENSION_DLL_H
#define ZEK_EXTENSION_DLL_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* One entry of the registry. */
typedef struct dll_usage_t {
    int count;    /* opens not yet closed */
    void* handle; /* what the dynamic loader returned */
} dll_usage_t;

/* The handle of the library at path, or NULL when it cannot be loaded
 * (logged with the loader's reason); global 1 binds its symbols
 * globally. */
void* dll_open2(const char* path, int global);
/* dll_open2 with global binding. */
void* dll_open(const char* path);
/* One more use of the open library handle (given back with dll_close):
 * handle, or NULL when it is not open through the registry. */
void* dll_use(void* handle);
/* Gives back one use of handle; NULL and unknown handles are ignored. */
void dll_close(void* handle);
/* The uses counted for handle; 0 when it is not open. */
int dll_usecount(void* handle);
/* The number of entries of the registry (0 when it is absent). */
int dll_entries(void);

ZEK_END_DECLS

#endif
