/* The server's life after its entry point: the start-up order, the
 * one-second main loop with its control byte, and the shutdown.
 *
 * Conventions of this module:
 * - All of it runs on the main thread. startlock is held from before the
 *   workers exist until start-up is complete, so no worker acts on a half
 *   built server.
 * - The steps that belong to the layers built on top of this one
 *   (connectors, routing and delivery reports, plug-ins, WAP) are slots of
 *   server_hooks, listed in the order run calls them: that order is the
 *   design of the start-up, so a new step goes where it runs, not next to
 *   the other steps of its layer. An empty slot is a part the program
 *   does not have: its step succeeds and does nothing, as an empty store
 *   slot does.
 *
 * How a layer plugs in:
 * - Each layer above this one has one <layer>_install(server_hooks_t*) in
 *   its own folder (connector_install, extension_install,
 *   internet_install, ...). It fills the slots of the steps it owns and
 *   installs its tables in the layers below. main.cpp calls them in layer
 *   order before zekd_main, on the one thread there is.
 * - The database and store layers lie below this one, which calls them
 *   directly; db_install and store_install only install their tables in
 *   the layers below them. The slots that name a store or database step
 *   (the store back-end setters, the schema check, the XML import and
 *   export) stand for parts not built yet; once built, run calls them
 *   directly.
 * - Every other hook from a lower layer to a higher one is a table: a
 *   record of function pointers <name>_t declared by the lower module, and
 *   <name>_install(const <name>_t*), which copies the table's non-empty
 *   slots (base/hooks.h), so that several layers can serve one table.
 * - Every start-up failure is reported once through pipelog, to the log
 *   and to the waiting parent, and run returns 1.
 * - A maintenance run mode is done by the slot of the layer that owns its
 *   work (export_spool, persist_importxml, schema_upgrade,
 *   connector_verifyall). While that slot is empty
 *   the mode is refused before anything is opened: an empty slot never
 *   passes for a maintenance run that succeeded.
 */
#ifndef ZEK_DAEMON_RUN_H
#define ZEK_DAEMON_RUN_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "store/store.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

typedef struct dbprofile_t dbprofile_t;
typedef struct connectorchild_t connectorchild_t;

/* Thread counts of the start-up estimate that other layers know. */
typedef struct thread_estimate_t {
    int plugin_threads;
    int connector_threads;
    int reader_threads; /* possible reader threads of connector sessions */
} thread_estimate_t;

typedef struct server_hooks_t {
    /* Start-up, in the order run calls them; 0 (or a pointer) is success. */
    int (*ebehelper_init)(void);
    int (*plugin_createall)(dynconf3_t* conf);
    int (*plugins_start)(dynconf3_t* conf);
    int (*schema_upgrade)(dynconf3_t* conf);
    int (*zek_versioncheck)(dynconf3_t* conf);
    int (*routelist_init)(int open_sessions);
    int (*satpool_createall)(dynconf3_t* conf, int first);
    int (*dlr_init)(void);
    void (*orphans_init)(void);
    int (*dlr_import)(int first);
    int (*connectorstate_init)(backend_t backend);
    /* The connector pass of applying a configuration (after plug-ins and
     * pools): creates or re-reads every connector and group; 0, or
     * non-zero when the verify mode (testonly) found a fault. */
    int (*connector_createall)(dynconf3_t* conf, int update, int testonly);
    int (*routelist_refresh)(dynconf3_t* conf);
    int (*routelog_init)(dynconf3_t* conf);
    int (*kwstore_init)(void);
    int (*persist_importxml)(void);
    int (*export_spool)(void);
    int (*connector_verifyall)(void);
    int (*user_ops_init)(dynconf3_t* conf);
    void (*wsp_init)(void);
    int (*routelog_load)(void);
    int (*dirinfo_init)(void);
    int (*queues_load)(void);
    int (*kwsessions_load)(void);
    int (*persist_load)(void);
    void (*connector_totalqueuesize_init)(void);
    /* Counts the queues of the store again; the main loop, once a pass. */
    void (*connector_queuesize_recount)(void);
    void (*count_threads)(dynconf3_t* conf, thread_estimate_t* estimate);
    void (*merge_in_init)(void);
    void (*connector_reroute_if_needed)(void);
    void (*user_ops_flush)(int force);

    /* The main loop. zekd_refresh, when filled, replaces the refresh of
     * daemon/refresh.h. */
    int (*zekd_refresh)(int closeall);
    void (*expire_queues)(void); /* connector queues and orphans */
    void (*expire_records)(void); /* reports, sessions, pools and stores */

    /* Applying a configuration (daemon/refresh.h), in the order it calls
     * them. initiator: the instance that asked, NULL from the main loop. */
    /* Closes every session gently but the initiator's (terminate 1 at
     * shutdown, where it is called first). */
    void (*connector_gentlecloseall)(int terminate, connectorchild_t* initiator);
    /* Pauses every instance but the initiator, appending them to
     * *instances: 1 when all paused. Resumes them. */
    int (*connector_lockall)(connectorchild_t* initiator, pbuf_t** instances);
    void (*connector_unlockall)(connectorchild_t* initiator, pbuf_t* instances);
    void (*orphans_refresh)(dynconf3_t* conf);
    void (*dlr_refresh)(dynconf3_t* conf);
    void (*kwstore_refresh)(dynconf3_t* conf);
    void (*routelog_refresh)(dynconf3_t* conf);
    /* Moves the orphans that now have a route to their targets. */
    void (*orphans_reroute)(void);
    /* Replaces the global black and white lists (BLACKLIST, WHITELIST). */
    void (*global_lists_refresh)(dynconf3_t* conf);
    void (*filterlists_refresh)(void);
    void (*ipaccess_refresh)(dynconf3_t* conf);
    /* Reloads the credit settings (not at start-up). */
    void (*user_ops_reload)(dynconf3_t* conf);
    /* Starts the threads of instances that have none. */
    void (*connector_start_threads)(void);
    /* The log name of an instance. */
    const char* (*instance_name)(connectorchild_t* cc);

    /* Shutdown, in the order cleanup calls them (connector_gentlecloseall
     * first). */
    /* Asks every instance thread to end, by kind, and waits (bounded). */
    int (*connector_shutdown)(void);
    void (*stop_services)(void); /* keyword store, merge worker, connectors,
                                    connector state, reports */
    void (*plugin_stop_all)(void);
    void (*queues_flush)(int flush);
    void (*release_sessions)(void); /* pools, keyword sessions */
    void (*release_services)(void); /* orphans, route log, connectors,
                                       plug-ins */
    void (*user_ops_shutdown)(void);
    void (*ebehelper_shutdown)(void);
    void (*release_tables)(void); /* counters, lists, routing, HTTP, spool */
    void (*wsp_shutdown)(void);
    /* Closes the connector state store once the connectors stopped. */
    void (*connectorstate_shutdown)(void);
    /* Releases every connector, once every thread has ended. */
    void (*connectors_clear)(void);
} server_hooks_t;

extern server_hooks_t server_hooks;
/* The settings of this module that tests shorten. */
typedef struct run_tunables_t {
    int main_loop_pause_ms; /* the pause of each main-loop pass (1000) */
} run_tunables_t;
extern run_tunables_t run_tunables;
extern mutex_t* startlock;
extern int use_zekuser_credits;

/* The option that selects runmode (as "--exportxml") when the work of
 * that maintenance mode is missing from this program, its server_hooks
 * slot being empty; NULL when the mode can run. The server, steering and
 * version modes always can. */
const char* run_mode_unavailable(int runmode);
/* Refuses a maintenance run mode whose work is missing: prints what it
 * cannot do (for --verify also each connector of conf it cannot check,
 * with its protocol) and "zekd: <mode> is not available in this build" to
 * standard error and returns 1; 0 when the mode can run. */
int run_mode_refuse_unavailable(int runmode, dynconf3_t* conf);
/* Starts the server (or a maintenance run mode) on the first
 * configuration, which it takes over; 0 after a normal stop or a
 * maintenance run that did its work, 1 when start-up or that work
 * failed. The upgrade and --initdbconfig modes end with 1 whatever their
 * work's outcome, which they report themselves. */
int run(dynconf3_t* conf);
/* One pass of the main loop; -1 asks the loop to end. */
int do_things(void);
void setup_signals(void);
/* Makes SIGTERM ask for a stop (caught_signal); the server installs it
 * before it creates its control segment. */
void setup_stop_signal(void);
void caught_signal(int signal);
/* 1 when a stop was asked: a SIGTERM was caught or the control byte says
 * stop. Start-up checks it between its steps and between connector
 * creations. */
int zekd_stop_requested(void);
/* Logs the estimate of the threads the server will need. */
void count_threads(dynconf3_t* conf);
/* Loads the stored source-address pool entries and keyword sessions. */
int load_sat_and_kwsession(void);
/* Takes the server down in order; tolerates parts never started. */
void cleanup(void);
void cleanup2(void);

ZEK_END_DECLS

#endif
