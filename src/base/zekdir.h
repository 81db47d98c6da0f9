/* The installation directory. It writes no log line: the log finds its
 * files under it.
 */
#ifndef ZEK_BASE_ZEKDIR_H
#define ZEK_BASE_ZEKDIR_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* The installation directory: the server stores zekdir_init() here at
 * start, before other threads run. */
extern char* zekdir;

/* A new copy of ZEKDIR, or of "/etc/zek" when it is not set. */
char* zekdir_init(void);

ZEK_END_DECLS

#endif
