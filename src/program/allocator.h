/* The allocator's part in the server's lifecycle, where zekd is linked
 * with jemalloc (ZEK_JEMALLOC_LINKED): what it does at a stop. */
#ifndef ZEK_PROGRAM_ALLOCATOR_H
#define ZEK_PROGRAM_ALLOCATOR_H

#include "daemon/lifecycle.h"

ZEK_BEGIN_DECLS

/* The lowest layer of the program: at the stop's first point, after the
 * connectors closed, the allocator stops handing freed pages back to the
 * system. */
extern const layer_t allocator_layer;

ZEK_END_DECLS

#endif
