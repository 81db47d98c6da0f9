/* The server program's wiring of the layers: the program's list of
 * lifecycle records (daemon/lifecycle.h), each layer plugging its parts
 * into the layers below it. The program's own file defines it (the wiring
 * test builds that file too), never a library, since it names every
 * layer.
 */
#ifndef ZEK_PROGRAM_MAIN_H
#define ZEK_PROGRAM_MAIN_H

#include <stddef.h>

#include "base/zekdefs.h"
#include "daemon/lifecycle.h"

ZEK_BEGIN_DECLS

/* Sets up the database and store layers and makes the program's layers
 * the server's (layers_use, which sets each up); once, at program
 * set-up, before the server starts. */
void zekd_install_layers(void);
/* The program's layers, lowest first; *count receives their number. */
const layer_t* const* zekd_layer_list(size_t* count);

ZEK_END_DECLS

#endif
