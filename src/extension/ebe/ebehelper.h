/* The fork helper of EBE connectors: a copy of the server forked at
 * start-up, before any thread exists, that forks one fork worker per EBE
 * instance; each worker forks the connector's program for every job. A
 * multi-threaded server never forks itself on the message path.
 *
 * The helper listens on an AF_UNIX stream socket in the abstract
 * namespace whose 108-byte name is random per server start. It serves
 * only connections of the server process itself: the peer's credentials
 * (SO_PEERCRED) must carry the helper's uid and the server's process id,
 * since abstract names are visible to every local user and a stranger
 * could otherwise run any program as the server's user.
 *
 * The protocol (integers are 4-byte signed values in host byte order, a
 * byte one unsigned byte, a buffer an integer length and that many bytes):
 * - instance -> helper, on a new connection: byte 1 (FORK: a worker
 *   serves this connection) or byte 0 (the helper stops);
 * - worker -> instance: integer, the worker's process id (once, first);
 * - instance -> worker: byte 2 and a buffer, the program path; answer:
 *   the worker's process id;
 * - instance -> worker: byte 3 and a buffer, the job (RUN); answers: the
 *   child's process id (-1 when the pipes could not be made), its wait
 *   status as waitpid gives it, and a buffer with its standard output;
 * - instance -> worker: byte 0, the worker ends.
 * Other command bytes are ignored.
 *
 * Conventions of this module:
 * - Connections are plain descriptors; every read has a deadline in
 *   tenths of a second. Read results: 0 or more is the value read,
 *   EBE_IO_* (negative) the failure. Writes give 0, or -1 on failure.
 * - The program runs directly (execl with its path as the only
 *   argument), never through a shell; the job reaches it only on its
 *   standard input.
 * - The time-outs are the fields of ebe_tunables, which tests shorten;
 *   the helper and its workers take the values set when it was forked.
 */
#ifndef ZEK_EXTENSION_EBE_EBEHELPER_H
#define ZEK_EXTENSION_EBE_EBEHELPER_H

#include <sys/types.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Read failures. */
#define EBE_IO_ERROR (-1)   /* a read error, or a short integer */
#define EBE_IO_TIMEOUT (-2) /* the deadline passed */
#define EBE_IO_CLOSED (-3)  /* the peer closed the connection */

/* The helper's command bytes. */
#define EBE_CMD_EXIT 0
#define EBE_CMD_FORK 1
#define EBE_CMD_PATH 2
#define EBE_CMD_RUN 3

/* The longest program path an instance sends. */
#define EBE_PATH_MAX 4095

typedef struct ebe_tunables_t {
    int accept_wait_ms;     /* the helper's wait for a connection, and how
                               often it looks for the server (5000) */
    int read_tenths;        /* a command byte or an integer (50) */
    int data_tenths;        /* the bytes of a path or a job, and the rest of
                               a program's output after it ended (100) */
    int status_tenths;      /* a program's wait status (300) */
    int kill_tenths;        /* the status after the program was killed (150) */
    int output_tenths;      /* a program's output (200) */
    int pipe_poll_ms;       /* a worker's poll of its child's pipes (10) */
    int shutdown_polls;     /* checks for the helper's end at shutdown (15) */
    int shutdown_pause_ms;  /* the pause between two of them (1000) */
    int hold_secs;          /* an instance's hold after a connection failure (5) */
    int max_output;         /* output bytes of one run kept for the answer (1 MiB) */
    int max_job;            /* the longest job a worker takes (16 MiB) */
} ebe_tunables_t;
extern ebe_tunables_t ebe_tunables;

/* Forks the helper; called by the start-up while the server is still
 * single-threaded. Returns 0 in the server, also when the fork failed (the
 * instances then fail to connect); never returns in the helper. */
int ebehelper_init(void);
/* Stops the helper (exit byte) and waits for it to end, killing it when
 * it is still there after the shutdown wait. */
void ebehelper_shutdown(void);
/* Connects to the helper and sends the exit byte. */
void ebehelper_stop(void);
/* Sends the exit byte on a connection to the helper or a worker. */
void ebehelper_stop_one(int fd);
/* The helper's process id, -1 when there is none. */
pid_t ebehelper_pid(void);

/* A connected descriptor to the helper, or -1 (errno set). */
int ebehelper_connect(void);
/* SIGKILL to *pid (when positive) and the connection *fd closed; both
 * become -1. */
void ebe_killhelper(int* fd, pid_t* pid);

int ebehelper_readbyte(int fd, int tenths);
/* 0 with *value, or an EBE_IO_* failure (EBE_IO_ERROR for a short read). */
int ebehelper_readint(int fd, int* value, int tenths);
/* Exactly len bytes into buf within the deadline: 0, or EBE_IO_*. */
int ebehelper_readbytes(int fd, char* buf, int len, int tenths);
int ebehelper_writebyte(int fd, int byte);
int ebehelper_writeint(int fd, int value);
/* The length, then the bytes when it is positive. */
int ebehelper_writebuf(int fd, const char* buf, int len);
int ebehelper_write(int fd, const vbuf_t* buf);

/* The helper's accept loop on its listening socket; returns when the
 * helper stops. */
void ebehelper_work(int listenfd);
/* A fork worker serving one connection; returns when it ends. */
void ebehelper_work_one(int fd);

ZEK_END_DECLS

#endif
