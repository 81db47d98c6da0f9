/* The server's life after its entry point: the start-up order, the
 * one-second main loop with its control byte, and the shutdown.
 *
 * Conventions of this module:
 * - All of it runs on the main thread. startlock is held from before the
 *   workers exist until start-up is complete, so no worker acts on a half
 *   built server.
 * - The steps of the database, store and daemon layers are called
 *   directly; the steps of the layers built on top of this one
 *   (connectors, routing and delivery reports, drivers, plug-ins, WAP) are
 *   the points of their lifecycle records (daemon/lifecycle.h), walked
 *   forward at start-up and backward at shutdown. The points are listed in
 *   the order run reaches them: that order is the design of the start-up,
 *   so a new step goes where it runs.
 * - Every start-up failure is reported once through pipelog, to the log
 *   and to the waiting parent, and run returns 1.
 * - The maintenance run modes are done by the daemon's own work (XML
 *   import and export, schema upgrade), except --verify, which needs the
 *   layer that reads CONNECTOR sections: without it the mode is refused
 *   before anything is opened, never passed off as a check that found
 *   nothing.
 */
#ifndef ZEK_DAEMON_RUN_H
#define ZEK_DAEMON_RUN_H

#include "base/mutex.h"
#include "base/zekdefs.h"
#include "daemon/lifecycle.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

/* The settings of this module that tests shorten. */
typedef struct run_tunables_t {
    int main_loop_pause_ms; /* the pause of each main-loop pass (1000) */
} run_tunables_t;
extern run_tunables_t run_tunables;
extern mutex_t* startlock;
extern int use_zekuser_credits;

/* The option that selects runmode (as "--verify") when the work of that
 * maintenance mode is missing from this program; NULL when the mode can
 * run. The server, steering, version and the daemon's own maintenance
 * modes always can. */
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
/* The last line of --verify: whether the configuration is good (status
 * 0) or not. */
void run_verify_verdict(int status);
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
