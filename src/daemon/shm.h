/* The control segment: one small System V shared-memory segment shared by
 * a running server and a second invocation of zekd that steers it.
 *
 * Byte 0 is the control byte; the server reads it once a second in its
 * main loop. Its values are the ZEKD_STATUS_* below. Beyond it the server
 * keeps its process id (so that a stop that cannot reach it can say which
 * process to signal) and, after a refresh or reload asked through the
 * control byte, what it told the operator meanwhile, for the steering
 * command to print. The
 * same segment tells a second server that one is already running: a
 * server creates it and refuses to start while another process is
 * attached.
 */
#ifndef ZEK_DAEMON_SHM_H
#define ZEK_DAEMON_SHM_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

#define SHM_DEFAULT_KEY 0x5A454B31
#define SHM_SIZE 1000

#define ZEKD_STATUS_NEW 0
#define ZEKD_STATUS_RUNNING 1
#define ZEKD_STATUS_STOP 2
#define ZEKD_STATUS_REFRESH 3
#define ZEKD_STATUS_RELOAD 4

/* Where the server's process id (4 bytes) and the told text (up to the
 * end of the segment, ended by a NUL) sit. */
#define SHM_PID_OFFSET 4
#define SHM_TOLD_OFFSET 8

/* Id of the last segment looked up; -1 before any. */
extern int shmid;
/* The settings of this module that tests shorten. */
typedef struct shm_tunables_t {
    int signal_polls; /* one-second polls a steering run waits for the
                         server (60) */
} shm_tunables_t;
extern shm_tunables_t shm_tunables;

/* Looks up (with createflag: creates) the segment of key (0: the default
 * key) and attaches it; NULL on failure, also when createflag is set and a
 * process is attached already. */
char* shm_create(int key, int size, int createflag);
int shm_detach(char* ptr);
/* Removes the server's own segment (zekd.shmptr) at shutdown. */
void shm_destroy(void);
int zekd_status_get(const char* ptr);
void zekd_status_set(char* ptr, int status);
/* The process id of the server that holds the segment; 0 when none was
 * written. */
void zekd_pid_set(char* ptr, int pid);
int zekd_pid_get(const char* ptr);
/* The text a refresh asked through the control byte leaves for the
 * steering command, cut to fit (NULL: empty). Written before the control
 * byte goes back to running. */
void zekd_told_set(char* ptr, const char* text);

/* Tells on standard output that a server may still be running and how to
 * stop it: SIGTERM to pid, or (pid 0, unknown) to the pid ps shows. */
void zekd_say_how_to_stop(int pid);

/* The --stop run mode: prints its progress on standard output; 0 when the
 * server stopped, -1 (after printing why) when there is no server (no
 * segment, or one left by a server that ended), a request is pending, or
 * the server did not stop in time. */
int zekd_signal_stop(void);
/* The --refresh (closeall 1) and --reload (closeall 0) run modes; 0 when
 * the server acted on the request, -1 (after printing why) otherwise. */
int zekd_signal_refresh(int closeall);

ZEK_END_DECLS

#endif
