/* External JSON services: the SERVICE sections of the configuration, each
 * an HTTP service that the server calls with JSON requests (as a credit
 * back end, or as the message store). The stores only find a service by
 * name here; the requests themselves belong to the service client.
 *
 * The list of services exists from services_init (at the start of the
 * server, before any other thread) to services_cleanup (at its very end)
 * and is only read in between.
 */
#ifndef ZEK_DB_SERVICE_H
#define ZEK_DB_SERVICE_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct pool_t pool_t;

typedef struct service_t {
    mutex_t* lock;
    int state;          /* the thread state of the service */
    refcounter_t* url;  /* holder of the current url_t */
    vbuf_t name;        /* the section name */
    pool_t* instances;  /* the HTTP clients */
} service_t;

/* The services, in the order their sections were read. */
extern pbuf_t* services;

void services_init(void);
void services_cleanup(void);
/* The service of that exact name; NULL for a NULL name or no list. */
service_t* service_find(const char* name);

ZEK_END_DECLS

#endif
