/* The server's process-wide record, its run modes and the arguments of
 * main: what every module of the daemon and every later layer reads,
 * apart from the server program's entry point and command line
 * (zekd.h), which only the server program takes in.
 *
 * Everything here is set on the main thread before any other thread
 * exists and only read afterwards.
 */
#ifndef ZEK_DAEMON_ZEKDRECORD_H
#define ZEK_DAEMON_ZEKDRECORD_H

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

/* The process state of the server program, one record. The members keep
 * the documented names of the state: zekd.keeptty, zekd.shmptr. */
typedef struct zekd_t {
    int zekdrunmode;     /* ZEKD_RUNMODE_SERVER unless an option chose one */
    int keeptty;         /* 1: stay in the foreground, no start pipe */
    int loglevelfromcmd; /* 1: the command line set the log levels */
    int yes_entered;     /* 1: the schema upgrade asks no confirmation */
    int for_testing;     /* 1: --testing */
    int threadmax;       /* threads the system allowed (--threadcount) */
    int persistfiles;    /* PERSISTFILES (1) */
    int persistdlrs;     /* PERSISTDLRS (PERSISTFILES) */
    int shmkey;          /* SHMKEY; 0: the default key */
    char* shmptr;        /* the attached control segment; NULL before */
} zekd_t;

extern zekd_t zekd;
/* The arguments and environment of main, under their own names: the
 * configuration store reads zek_envp by name. */
extern int zek_argc;
extern char** zek_argv;
extern char** zek_envp;

ZEK_END_DECLS

#endif
