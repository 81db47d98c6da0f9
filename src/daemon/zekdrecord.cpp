/* The server's process-wide record and its command line, in a module of
 * their own: every layer reads them, while the command-line handling of
 * zekd.cpp belongs to the server program alone, so a program that links
 * the layers without being the server (a command-line tool) does not take
 * in the server's option parser with them. */
#include "daemon/zekdrecord.h"

zekd_t zekd = {
    .zekdrunmode = ZEKD_RUNMODE_SERVER,
    .keeptty = 0,
    .loglevelfromcmd = 0,
    .yes_entered = 0,
    .for_testing = 0,
    .threadmax = 0,
    .persistfiles = 1,
    .persistdlrs = 1,
    .shmkey = 0,
    .shmptr = nullptr,
};
int zek_argc = 0;
char** zek_argv = nullptr;
char** zek_envp = nullptr;
