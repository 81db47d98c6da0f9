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

#include "base/pipelog.h"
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

/* The file-creation mask the server sets first thing: no write for the
 * group, nothing for others. */
#define ZEKD_UMASK 027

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
