#include "daemon/zekd.h"

int zekdrunmode = ZEKD_RUNMODE_SERVER;
int keeptty = 0;
int loglevelfromcmd = 0;
int yes_entered = 0;
int for_testing = 0;
int64_t seqno_start = -1;
int threadmax = 0;
int persistfiles = 1;
int persistdlrs = 1;
int shmkey = 0;
char* shmptr = nullptr;
int pipefd[2] = {-1, -1};
int zek_argc = 0;
char** zek_argv = nullptr;
char** zek_envp = nullptr;
