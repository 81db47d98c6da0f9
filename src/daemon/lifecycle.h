/* The life of each layer of the server in one record: its set-up, its
 * steps of the start-up, of applying a configuration, of the main loop and
 * of the shutdown, and the configuration sections it reads. The program
 * lists its layers once, lowest first (program/main.cpp); the server walks
 * that list forward at start-up and when it applies a configuration, and
 * backward at shutdown.
 *
 * Conventions of this module:
 * - The start-up of the server is one fixed order in which the steps of
 *   the layers alternate with the server's own (choosing each store's back
 *   end, opening it) and with the steps of other layers. A layer does not
 *   get one start step but answers every point of that order at which it
 *   has work: the points are layer_start_t, layer_refresh_t and
 *   layer_stop_t below, listed in the order run and server_refresh reach
 *   them. At each point every layer is asked in list order (backward for
 *   the stops); a layer without work at a point answers 0. So a new step
 *   goes to the point where it must run, and the order of the whole server
 *   reads from these lists, never from the order in which layers were set
 *   up.
 * - The start and refresh walks end at the first layer that answers
 *   non-zero, and give its answer; the stop walk always asks every layer:
 *   each step tolerates a part that was never started.
 * - A layer names the configuration sections it reads (keys). A section
 *   of a type that no layer of the program reads is a configured feature
 *   whose code is absent: the configuration is refused loudly, never run
 *   without it.
 * - Everything here runs on the main thread, or on the thread of the
 *   instance that asked for a refresh; layers_use is called once at
 *   program set-up, before other threads run.
 */
#ifndef ZEK_DAEMON_LIFECYCLE_H
#define ZEK_DAEMON_LIFECYCLE_H

#include <stddef.h>

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"
#include "store/store.h"

ZEK_BEGIN_DECLS

typedef struct connectorchild_t connectorchild_t;

/* Thread counts of the start-up estimate that other layers know. */
typedef struct thread_estimate_t {
    int plugin_threads;
    int connector_threads;
    int reader_threads; /* possible reader threads of connector sessions */
} thread_estimate_t;

/* The points of the start-up at which layers act, in the order run
 * reaches them (the server's own steps in between are run's). */
typedef enum layer_start_t {
    LAYER_START_HELPER,       /* server mode: helper processes (EBE fork helper) */
    LAYER_START_ROUTES,       /* keyword sessions and routing table opened (testonly: in verify) */
    LAYER_START_REPORTS,      /* delivery-report store opened; not in verify */
    LAYER_START_ORPHANS,      /* orphan queue created, start lock held */
    LAYER_START_IMPORT,       /* stored delivery reports imported; server and export */
    LAYER_START_STATE,        /* connector-state store opened on backend; not in verify */
    LAYER_START_ROUTING,      /* routing table loaded; verify and import */
    LAYER_START_ROUTELOG,     /* route log and status store opened; not in verify */
    LAYER_START_KWSTORE,      /* keyword store opened; not in verify */
    LAYER_START_VERIFY,       /* verify: the users of every connector checked */
    LAYER_START_CREDITS,      /* server: credit handling set up */
    LAYER_START_TOKENS,       /* server: push token tables built */
    LAYER_START_ROUTELOG_LOAD, /* server: route log state loaded */
    LAYER_START_QUEUES,       /* server: queue file loaded */
    LAYER_START_SESSIONS,     /* stored keyword sessions loaded (server, export) */
    LAYER_START_QUEUE_SIZES,  /* server: the queued entries counted */
    LAYER_START_THREADS,      /* server: estimate filled in */
    LAYER_START_MERGE,        /* server: merge worker started */
    LAYER_START_STARTED,      /* server: start lock released; queues of removed connectors rerouted */
} layer_start_t;

/* The points of applying a configuration (daemon/refresh.h), in order.
 * CLOSE, PAUSE, RESUME are not reached at start-up (first). */
typedef enum layer_refresh_t {
    LAYER_REFRESH_CLOSE,         /* closeall: every session but the initiator's closed gently */
    LAYER_REFRESH_PAUSE,         /* every instance but the initiator paused onto *instances;
                                    REFRESH_NOT_PAUSED when not all paused */
    LAYER_REFRESH_PLUGINS,       /* plug-ins created (-1: one cannot be loaded) */
    LAYER_REFRESH_PLUGINS_START, /* plug-ins started */
    LAYER_REFRESH_POOLS,         /* source-address pools created (-1 on failure; init_db) */
    LAYER_REFRESH_CONNECTORS,    /* connectors and groups created or re-read (update, testonly) */
    LAYER_REFRESH_ROUTES,        /* orphan queue, reports, keyword store, route log, routing table */
    LAYER_REFRESH_REROUTE,       /* orphans that now have a route moved to their targets */
    LAYER_REFRESH_LISTS,         /* global black and white lists replaced */
    LAYER_REFRESH_FILTERS,       /* filter lists refreshed */
    LAYER_REFRESH_ACCESS,        /* IP access rules; credit settings reloaded when not first */
    LAYER_REFRESH_RESUME,        /* the paused *instances resumed */
    LAYER_REFRESH_THREADS,       /* threads of instances that have none started */
} layer_refresh_t;

/* The points of the shutdown (cleanup), in order; each walked backward. */
typedef enum layer_stop_t {
    LAYER_STOP_CONNECTORS,       /* every session closed gently, every instance thread asked to end */
    LAYER_STOP_SERVICES,         /* merge worker, delivery reports */
    LAYER_STOP_STATE,            /* connector-state store closed */
    LAYER_STOP_PLUGINS,          /* plug-ins stopped */
    LAYER_STOP_QUEUES,           /* queues flushed to the store when flush */
    LAYER_STOP_SESSIONS,         /* pools, keyword sessions and store, last credit changes */
    LAYER_STOP_ORPHANS,          /* orphan queue released */
    LAYER_STOP_ROUTELOG,         /* route log released */
    LAYER_STOP_PLUGINS_RELEASE,  /* plug-ins released */
    LAYER_STOP_CONNECTORS_CLEAR, /* every connector and group released, all threads ended */
    LAYER_STOP_HELPER,           /* helper processes stopped */
    LAYER_STOP_TABLES,           /* the layer's tables released */
} layer_stop_t;

/* What a walk gives each layer; each point reads the fields its comment
 * names, the others are zero. */
typedef struct layer_args_t {
    dynconf3_t* conf;            /* the configuration started or applied */
    int first;                   /* refresh: 1 at start-up */
    int update;                  /* connectors: 1 on a reload */
    int testonly;                /* connectors and routes: the verify mode */
    int init_db;                 /* pools: their stored entries opened */
    connectorchild_t* initiator; /* refresh: the instance that asked, NULL from the main loop */
    pbuf_t** instances;          /* refresh: the instances paused */
    backend_t backend;           /* state: the connector-state store's back end */
    thread_estimate_t* estimate; /* threads */
} layer_args_t;

typedef struct layer_t {
    const char* name;
    /* Set-up, once, before the server starts: installs the layer's tables
     * in the layers below. */
    void (*init)(void);
    /* Start-up and applying a configuration: 0, or the failure that ends
     * the walk. */
    int (*start)(layer_start_t point, const layer_args_t* args);
    int (*refresh)(layer_refresh_t point, const layer_args_t* args);
    /* After each main-loop pass. */
    void (*loop)(void);
    /* The expiry pass; queues 0 when NOEXPIRE keeps the queues. */
    void (*expire)(int queues);
    /* Shutdown; flush: the queues go to the store. */
    void (*stop)(layer_stop_t point, int flush);
    /* The last release (cleanup2, also in the helper process). */
    void (*release)(void);
    /* The configuration sections the layer reads, ended by
     * CONF_SECTION_GENERAL; NULL for none. */
    const conf_section_no_t* keys;
} layer_t;

/* Makes layers[0..count) the program's layers, lowest first; the list
 * stays the caller's. Runs their init. */
void layers_use(const layer_t* const* layers, size_t count);
/* The walks: forward, each ending at the first non-zero answer. */
int layers_start(layer_start_t point, const layer_args_t* args);
int layers_refresh(layer_refresh_t point, const layer_args_t* args);
void layers_loop(void);
void layers_expire(int queues);
/* Backward, every layer. */
void layers_stop(layer_stop_t point, int flush);
void layers_release(void);
/* 1 when a layer of the program reads sections of that type. */
int layers_read_section(conf_section_no_t section_no);

ZEK_END_DECLS

#endif
