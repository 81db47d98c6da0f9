/* The channel to one EEI server process: the external program that runs
 * a script plug-in, URL handler or driver. The server listens on an NNG
 * pair socket at an abstract address of its own, starts the program with
 * that address, takes its ALIVE (which lists the functions its script
 * provides), and then exchanges one request and one answer at a time.
 * A process that does not answer in time is killed and collected; one
 * that died is noticed at the next command, which starts a new one.
 *
 * Conventions of this module:
 * - A client is used by one thread at a time (its owner).
 * - Only the process this client started is admitted to the socket: a
 *   pipe from any other process is closed (with a WARNING), though the
 *   address is visible on the program's command line.
 * - Whatever the socket still holds when a new process is started (an
 *   answer that came after its call timed out) is dropped, so answers
 *   stay matched to requests by order.
 * - The program runs with argv "zekperl", the address, the script and the
 *   name, and an empty environment; it inherits no descriptor beyond the
 *   standard three.
 */
#ifndef ZEK_EXTENSION_EEI_EEICLIENT_H
#define ZEK_EXTENSION_EEI_EEICLIENT_H

#include <nng/nng.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "base/mutex.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "extension/eei/eeidata.h"

ZEK_BEGIN_DECLS

typedef struct eei_client_t {
    vbuf_t server;   /* the program to start */
    vbuf_t name;     /* the name given to the process */
    vbuf_t url;      /* the channel's address */
    nng_socket socket;
    pid_t pid;       /* the running process, 0 when none */
    uint64_t function_mask; /* from the process's ALIVE */
    nng_aio* read_aio;
    nng_msg* read_msg; /* what the last receive got */
    vbuf_t filename; /* the script */
    mutex_t* pidlock;  /* guards admitted_pid */
    pid_t admitted_pid; /* the only peer whose pipe is taken */
} eei_client_t;

/* The settings of this module that tests shorten. */
typedef struct eei_tunables_t {
    int wait_ms;     /* for an introduction or an answer (20000) */
    size_t recv_max; /* largest message taken from a process */
} eei_tunables_t;
extern eei_tunables_t eei_tunables;

/* A new client listening on its own address, nothing started yet; NULL
 * when the channel cannot be opened. */
eei_client_t* eei_client_create(const char* server, const char* name, const char* filename);
/* Fills a zeroed record: 0, or -1 when the channel cannot be opened. */
int eei_client_init(eei_client_t* client, const char* server, const char* name, const char* filename);
/* Releases the texts, the receive handle and the socket; the process is
 * not touched (send EEI_CMD_EXIT first). */
void eei_client_destroy(eei_client_t* client);
void eei_client_free(eei_client_t* client);
/* 0 when a process is running (started earlier, or now and introduced
 * by its ALIVE), else 1 (also for NULL). */
int eei_start(eei_client_t* client);
int eei_start_server_if_not_running(eei_client_t* client);
/* Sends data (not taken over), starting a process when none runs, and,
 * for the five call commands, waits for the answer: 0 on success, 1 when
 * there was no process or no answer, else the answer's status. answer
 * (may be NULL) receives the answer. EXIT waits (bounded) for the end of
 * the process and starts none. */
int eei_cmd(eei_client_t* client, eei_data_t* data, eei_data_t** answer);
/* Encodes and sends one message, blocking until the socket takes it or
 * the wait passes: 0, or 1 when it was not sent. */
int eei_send(nng_socket socket, const eei_data_t* data);
/* The next message from the process, NULL when none came within the
 * wait (the process is then killed and collected) or it was unreadable. */
eei_data_t* eei_client_recv(eei_client_t* client);
/* The receive completion (arg: the client). */
void eei_client_recv_msg(void* arg);
/* Collects the process when it has ended (wait 1: waits for its end). */
void eei_reap_if_dead(eei_client_t* client, int wait);

ZEK_END_DECLS

#endif
