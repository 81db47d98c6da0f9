/* Rewriting of the process title in the argument area, so that ps shows
 * what a forked helper process is. */
#ifndef ZEK_DAEMON_PROCTITLE_H
#define ZEK_DAEMON_PROCTITLE_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Records the argument area (and the environment strings that follow it
 * directly) as the room for the title. Call once, from main. */
void init_set_proc_title(char** argv, char** envp);
/* Formats the title into the argument area, cut to fit; the rest of the
 * area is cleared. Nothing before init_set_proc_title. */
void set_proc_title(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_proc_cleanup(void);

ZEK_END_DECLS

#endif
