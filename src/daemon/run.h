/* The server's life after its entry point: the start-up order, the
 * one-second main loop with its control byte, and the shutdown.
 *
 * All of it runs on the main thread. startlock is held from before the
 * workers exist until start-up is complete, so no worker acts on a half
 * built server.
 */
#ifndef ZEK_DAEMON_RUN_H
#define ZEK_DAEMON_RUN_H

#include "base/mutex.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

extern mutex_t* startlock;

/* Starts the server (or a maintenance run mode) on the first
 * configuration, which it takes over; 0 after a normal stop, 1 when
 * start-up failed. */
int run(dynconf3_t* conf);
/* One pass of the main loop; -1 asks the loop to end. */
int do_things(void);
void setup_signals(void);
void caught_signal(int signal);
/* Takes the server down in order; tolerates parts never started. */
void cleanup(void);
void cleanup2(void);

ZEK_END_DECLS

#endif
