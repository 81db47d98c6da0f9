/* The control segment: one small System V shared-memory segment shared by
 * a running server and a second invocation of zekd that steers it.
 *
 * Only byte 0 (the control byte) has a meaning; the server reads it once a
 * second in its main loop. Its values are the ZEKD_STATUS_* below. The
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
