/* External JSON services: the SERVICE sections of the configuration, each
 * an HTTP service that the server calls with JSON requests (as a credit
 * back end, or as the message store). A service has a pool of HTTP
 * clients (libcurl easy handles), INSTANCES of them, so that many
 * requests run at once; further callers wait for a free client.
 *
 * Conventions of this module:
 * - The list of services exists from services_init (at the start of the
 *   server, before any other thread) to services_cleanup (at its very
 *   end). Services are added by services_create_all on the main thread;
 *   a service is never removed before services_cleanup.
 * - The address of a service sits in a reference holder: a later
 *   configuration replaces it while requests finish on the old one.
 * - Every request is written to the service's own log file ("service."
 *   and its name): the method and URL at DEBUG, with the request and
 *   reply bodies (which carry message texts and user names) only at
 *   DEBUG2. A URL in a log line shows its password as "****".
 * - Whether a connector instance on whose behalf a request runs is
 *   terminating, its log name and its log levels come through hooks the
 *   connector layer installs (service_hooks_install); without them no
 *   request is aborted and lines follow the general log level.
 * - A client waits at most 3 seconds for a connection and 10 seconds for
 *   the whole request.
 */
#ifndef ZEK_DB_SERVICE_H
#define ZEK_DB_SERVICE_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

typedef struct pool_t pool_t;
typedef struct connectorchild_t connectorchild_t;

/* Time limits of one request, in milliseconds. */
#define SERVICE_CONNECT_TIMEOUT_MS 3000
#define SERVICE_TOTAL_TIMEOUT_MS 10000

/* The result when no address could be tried at all: libcurl's time-out
 * code. */
#define SERVICE_NOT_TRIED 28

typedef struct service_t {
    mutex_t* lock;
    int state;          /* the thread state of the service */
    refcounter_t* url;  /* holder of the current url_t */
    vbuf_t name;        /* the section name */
    pool_t* instances;  /* the HTTP clients (service_instance_t) */
} service_t;

/* One HTTP client of a service; used by one thread at a time. */
typedef struct service_instance_t {
    service_t* service;
    void* handle;          /* the libcurl easy handle */
    void* headers;         /* the header list: the JSON content type */
    vbuf_t respbuf;        /* the reply when the caller gives no buffer */
    connectorchild_t* cc;  /* on whose behalf the current request runs */
} service_instance_t;

/* What the service client needs of the connector layer (base/hooks.h). */
typedef struct service_hooks_t {
    /* 1 once the instance or its connector has been asked to terminate. */
    int (*terminating)(const connectorchild_t* cc);
    /* The instance's name for log lines. */
    const char* (*logname)(const connectorchild_t* cc);
    /* 1 when a line of flags passes the instance's log levels. */
    int (*logcheck)(const void* cc, int flags);
} service_hooks_t;

/* Copies the non-empty slots; NULL empties them. */
void service_hooks_install(const service_hooks_t* hooks);
const service_hooks_t* service_get_hooks(void);

/* The services, in the order their sections were read. */
extern pbuf_t* services;

void services_init(void);
/* Creates a service for every SERVICE section, or gives an existing one
 * of that name the section's address and INSTANCES; 0. */
int services_create_all(dynconf3_t* conf);
/* Stops handing out clients and waits until the requests in flight have
 * completed. */
void services_stop_all(void);
/* Frees the list; the pools of the services go with all pools. */
void services_cleanup(void);
/* The service of that exact name; NULL for a NULL name or no list. */
service_t* service_find(const char* name);

/* Runs one request: the service's address (one trailing "/" removed),
 * then action and args (NULL: none). With post (not NULL) a POST of that
 * body, else a GET. The reply goes into resp (emptied first), or into
 * the client's own buffer when resp is NULL. cc (may be NULL) is the
 * instance on whose behalf it runs: its termination aborts the transfer.
 * 0 on success; a positive libcurl code when the transfer failed
 * (SERVICE_NOT_TRIED when no address could be tried); minus the HTTP
 * status for a status of 400 or above. */
int service_perform(service_t* service, connectorchild_t* cc, const char* action, const char* args,
                    const vbuf_t* post, vbuf_t* resp);

/* Test seam: the time limits of clients made from now on (milliseconds;
 * 0 or less restores the default). */
void service_set_timeouts(long connect_ms, long total_ms);

ZEK_END_DECLS

#endif
