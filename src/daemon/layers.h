/* The wiring of the server's layers: each layer plugs its parts into the
 * layers below it, in layer order. Defined in the server program's
 * main.cpp (which the wiring test also builds), never in a library, since
 * it names every layer.
 */
#ifndef ZEK_DAEMON_LAYERS_H
#define ZEK_DAEMON_LAYERS_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Installs every layer into server_hooks and the tables below; once, at
 * program set-up, before the server starts. */
void zekd_install_layers(void);

ZEK_END_DECLS

#endif
