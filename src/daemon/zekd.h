/* The entry point of the server program: the command line that chooses
 * the run mode, detaching through the start pipe and the report of a
 * start-up failure to the waiting parent. The process-wide record it
 * fills is in zekdrecord.h.
 *
 * Everything here is set on the main thread before any other thread
 * exists and only read afterwards.
 */
#ifndef ZEK_DAEMON_ZEKD_H
#define ZEK_DAEMON_ZEKD_H

#include <stdint.h>

#include "base/pipelog.h"
#include "base/zekdefs.h"
#include "daemon/zekdrecord.h"

ZEK_BEGIN_DECLS

/* The file-creation mask the server sets first thing: no write for the
 * group, nothing for others. */
#define ZEKD_UMASK 027

/* The whole life of the server program; never returns. */
void zekd_main(int argc, char** argv, char** envp) __attribute__((noreturn));
/* Parses the options from index 1; the index of the first argument that
 * is not an option. Options that end the program exit inside. */
int get_options(int argc, char** argv);
void print_program_help(void);
/* Detaches from the terminal: the parent waits on the start pipe for the
 * server's report and exits with it. */
void disconnect_tty(void);
/* The --threadcount measurement: how many threads this system allows. */
void zek_countthreads(void);

ZEK_END_DECLS

#endif
