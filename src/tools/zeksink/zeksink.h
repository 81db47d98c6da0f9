/* zeksink: a stand-alone receiving end for testing the outgoing connectors
 * of zekd. It listens on one TCP port and plays a message centre (UCP,
 * SMPP or CIMD2) or a mail server (SMTP) for every connection: it answers
 * requests, may invent delivery reports and replies with swapped
 * addresses, and may delay, multiply or drop what it sends, so that the
 * gateway's windows, retries and report matching get exercised.
 *
 * Conventions of this module:
 * - Each accepted connection is served on the listener thread that
 *   accepted it (its dialogue reads), while a writer thread of its own
 *   (sinkwriter.h) sends the connection's output queue.
 * - The sink reads no configuration file; its settings come from the
 *   command line (get_options) into sink_settings.
 */
#ifndef ZEK_TOOLS_ZEKSINK_ZEKSINK_H
#define ZEK_TOOLS_ZEKSINK_ZEKSINK_H

#include <pthread.h>

#include "base/zekdefs.h"
#include "tools/zeksink/sinkwriter.h"

ZEK_BEGIN_DECLS

/* The release the banner shows. */
#define ZEKSINK_RELEASE "1.0.0"

/* Every setting back to its default. */
void sink_settings_default(void);
/* The process: options, listener, threads, stop; the exit status. Sets
 * every setting back to its default first. */
int sink_main(int argc, char** argv);
/* Reads the options into sink_settings: -1 to go on, else the exit
 * status the process ends with (after --help, or a bad option). */
int get_options(int argc, char** argv);
void syntax(void);
/* Listener thread: accepts and serves connections until the stop. */
void* listen_for_mail(void* arg);
/* Waits up to a second for a connection and serves it; 1 when one was
 * served (the accept lock was then given back early), else 0. */
int accept_connection(sink_t* listener);
void thread_join(pthread_t thread);

/* The mail dialogue (the message centres' are in sinksmsc.h). */
int smtp_dialog(sink_t* sink);

ZEK_END_DECLS

#endif
