/* EBE connectors: an outgoing connector with PROTOCOL EBE delivers each
 * message by running the program its ADDRESS names, through a fork worker
 * of the fork helper (extension/ebe/ebehelper.h). The program gets the
 * message printed as job text (qe_print) on its standard input; its exit
 * status decides the entry's end:
 * - exit 0: sent;
 * - exit n > 0: failed with status n, with the program's output as the
 *   error text when the connector has USE_RESPONSE;
 * - killed by a signal, or unable to run (exit 127): failed with 127.
 * A program that gives no status within the status time-out is killed.
 *
 * Conventions of this module:
 * - Each instance thread owns one connection to its own fork worker;
 *   jobs of one instance run one after another, instances in parallel.
 * - No lock is held while a program runs.
 * - Retries go through the connector's retry scheme; without a row for
 *   the case, ebe_update_retries decides.
 */
#ifndef ZEK_EXTENSION_EBE_EBE_H
#define ZEK_EXTENSION_EBE_EBE_H

#include <sys/types.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "extension/ebe/ebehelper.h"

ZEK_BEGIN_DECLS

/* An instance's side of its fork worker. */
typedef struct ebe_instance_t {
    int fd;                        /* the connection, -1 without worker */
    pid_t pid;                     /* the worker's process id */
    char path[EBE_PATH_MAX + 1];   /* the program last sent; empty after a new worker */
    vbuf_t output;                 /* the output of the last run */
} ebe_instance_t;

void ebe_instance_init(ebe_instance_t* ei);
/* Sends the exit byte to the worker and releases the output. */
void ebe_instance_release(ebe_instance_t* ei);

/* ebe_run results. */
#define EBE_RUN_DONE 0     /* *status is the program's wait status, ei->output its output */
#define EBE_RUN_CONNECT 1  /* no worker, or the path was refused; *status the errno */
#define EBE_RUN_REQUEUE 2  /* the RUN byte did not go: the entry goes back unchanged */
#define EBE_RUN_LOSTJOB 3  /* the job did not go: a connection failure */
#define EBE_RUN_NOCHILD 4  /* no child process id: error 1 */
#define EBE_RUN_NOSTATUS 5 /* no status even after the kill: error 2 */

/* Runs program with job on its standard input through the instance's
 * worker, asking the helper for one when there is none and sending the
 * path when it changed. Failures after the worker exists kill it, so the
 * next job starts with a new one. cc names the log lines. */
int ebe_run(ebe_instance_t* ei, connectorchild_t* cc, const char* program, const vbuf_t* job, int* status);
/* The entry's status for a wait status: 0 sent, n the exit code, 127
 * for a program killed by a signal. */
int ebe_exit_code(int wait_status);

/* Installs the EBE operation table on the connector. */
int ebe_func_setup(connector_t* connector);
/* At a connector's creation (connector_driver_t), after the address
 * defaults: an idle time-out of 30 seconds, custom options out. 0. */
int ebe_connector_settings(connector_t* connector);
/* At a connector's creation: ADDRESS names the program, under the
 * installation directory unless it starts with '/'; 1, no URL. */
int ebe_connector_address(connector_t* connector, const char* address, const char* subaddress);
/* The worker loop of an outgoing EBE instance. */
void ebe_serve(connectorthread_t* ct);
/* The retry rule when the retry scheme has no row: a message-level
 * failure is retried, except statuses 1, 8 and 9; 127 also counts as a
 * failed connection; a failed connection to the helper holds the
 * connector back. */
void ebe_update_retries(connectorchild_t* cc, int level, int command, int status);
/* PDU logging of a job: "path:" and the program, then each line of the
 * job as " NAME:value". */
void ebe_pdudump(connectorchild_t* cc, const vbuf_t* job);

ZEK_END_DECLS

#endif
