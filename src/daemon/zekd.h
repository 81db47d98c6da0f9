/* Process-wide state of the server program and its entry point: the
 * command line, the run modes, detaching through the start pipe and the
 * report of a start-up failure to the waiting parent.
 *
 * Everything here is set on the main thread before any other thread
 * exists and only read afterwards.
 */
#ifndef ZEK_DAEMON_ZEKD_H
#define ZEK_DAEMON_ZEKD_H

#include <stdint.h>

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Run modes; 9 and 11 are not used. */
#define ZEKD_RUNMODE_SERVER 0
#define ZEKD_RUNMODE_STOP 1
#define ZEKD_RUNMODE_REFRESH 2
#define ZEKD_RUNMODE_RELOAD 3
#define ZEKD_RUNMODE_UPGRADE 4
#define ZEKD_RUNMODE_UPGRADESQL 5
#define ZEKD_RUNMODE_VERIFY 6
#define ZEKD_RUNMODE_VERSION 7
#define ZEKD_RUNMODE_IMPORTXML 8
#define ZEKD_RUNMODE_EXPORTXML 10
#define ZEKD_RUNMODE_INITDBCONFIG 12

extern int zekdrunmode;
extern int keeptty;
extern int loglevelfromcmd;
extern int yes_entered;
extern int for_testing;
extern int64_t seqno_start;
extern int threadmax;
extern int persistfiles;
extern int persistdlrs;
extern int shmkey;
extern char* shmptr;
extern int pipefd[2];
extern int zek_argc;
extern char** zek_argv;
extern char** zek_envp;

ZEK_END_DECLS

#endif
