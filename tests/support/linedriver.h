/* A protocol driver for tests of the connector framework: a plain text
 * line protocol that a test can speak with socat, openssl s_client or a
 * few lines of socket code, so framework tests need no real SMSC
 * protocol.
 *
 * The wire: one request or answer per line, ended by LF (a CR before it
 * is ignored), fields separated by one blank.
 *
 *   client                         server
 *   LOGIN <user> <password>        OK | ERR <code>
 *   SUBMIT <trn> <dest> <text>     RESP <trn> <status>
 *   PING <trn>                     PONG <trn>
 *   UNBIND                         BYE
 *
 * The client is the system on an outgoing connector and the peer on an
 * incoming one. linedriver_setup gives the connector this table of operations:
 * - login (outgoing): writes LOGIN with the connector's default
 *   USERNAME/PASSWORD options (or "user"/"secret") and waits for OK; then
 *   the session is BOUND, bind type TRX. Any other answer is a refusal
 *   (status 14, or the code of "ERR <code>").
 * - send (outgoing): writes SUBMIT with the next transaction number, the
 *   entry's DESTADDR and MESSAGE; the entry stays the instance's current
 *   one until its RESP arrives.
 * - keepalive: writes PING; logout: writes UNBIND.
 * - readoperation: reads one line within the deadline. As server it
 *   answers LOGIN (OK, BOUND), SUBMIT (status from the test's on_submit,
 *   else 0), PING (PONG) and UNBIND (BYE, then the peer's unbind is marked
 *   for the reader); as client it takes RESP (the current entry is freed)
 *   and PONG, and marks BYE as the end of the session. Answers made on
 *   the reader thread are queued on the instance (pending_replies, each a
 *   vbuf_t*) and written by linedriver_send_replies on the worker.
 *   Results: 0 one line handled, -1 nothing within the deadline or a line
 *   not understood, -2 the connection closed.
 *
 * An instance with a connection state machine hears of what the driver
 * saw: the login answer (with its status), a client's login and its
 * answer, message responses, the peer's UNBIND and the BYE to ours.
 *
 * linedriver_serve is a small serve loop of the driver's own (keep-alive,
 * idle and expiry closes, connect on demand, one entry sent at a time) so
 * the instance threads can be exercised without the SMSC serve loop.
 *
 * Registration is for test programs only: linedriver_install puts the
 * set-up into connector_hooks_t driver_setup for one protocol number (with
 * the road's split, which the framework's send cuts entries with), and
 * from then on the plain and quiet tables linedriver_setup gives carry
 * linedriver_serve as the driver's serve loop.
 */
#ifndef ZEK_TESTS_SUPPORT_LINEDRIVER_H
#define ZEK_TESTS_SUPPORT_LINEDRIVER_H

#include <atomic>

#include "base/timeutil.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"

namespace zektest {

/* What the driver saw, for assertions; every counter is process-wide. */
struct LineDriverStats {
    std::atomic<int> logins{0};     /* LOGIN answered OK (either side) */
    std::atomic<int> submits{0};    /* SUBMIT received as server */
    std::atomic<int> responses{0};  /* RESP received as client */
    std::atomic<int> pings{0};      /* PING written as client */
    std::atomic<int> pongs{0};      /* PING answered as server */
    std::atomic<int> unbinds{0};    /* UNBIND written or received */
    std::atomic<int> max_pending{0}; /* most replies ever queued at once */
};
extern LineDriverStats linedriver_stats;

/* The status a server answers a SUBMIT with; NULL answers 0. */
extern int (*linedriver_on_submit)(connectorchild_t* cc, const char* dest, const char* text);

/* Told of each failure whose retry values the driver is asked for
 * (level, operation or event, status); NULL: nobody. */
extern void (*linedriver_on_failure)(connectorchild_t* cc, int level, int command, int status);

/* How the driver's own serve loop stops the reader at its end;
 * cc_stopreader unless a test sets another. */
extern void (*linedriver_close_reader)(connectorchild_t* cc);

void linedriver_reset_stats();
/* The line driver's operation tables: plain, windowed (below), and quiet:
 * without login and logout, for a peer that never answers them. */
extern const protodriver_t linedriver_ops;
extern const protodriver_t linedriver_windowed_ops;
extern const protodriver_t linedriver_quiet_ops;
/* The plain and quiet tables with linedriver_serve as their serve loop. */
extern const protodriver_t linedriver_serving_ops;
extern const protodriver_t linedriver_serving_quiet_ops;

/* Gives connector the plain table (its serving form once
 * linedriver_install ran); 0. */
int linedriver_setup(connector_t* connector);
/* As linedriver_setup, but an outgoing connector sends through the
 * framework's window as the protocol drivers do: each SUBMIT goes to the
 * instance's pending PDUs (ct_add_pending) as a request with its own
 * transaction number, so several may be outstanding, and each RESP is
 * handed to connector_handle_response with its number and status. */
int linedriver_setup_windowed(connector_t* connector);
/* Registers linedriver_setup for protocol; the tables it gives from then
 * on bring linedriver_serve as their serve loop. */
void linedriver_install(protocol_t protocol);
/* Writes the queued replies of the instance (worker side) and signals
 * its condition; the number written, -1 when a write failed (the
 * session is then aborted). */
int linedriver_send_replies(connectorthread_t* ct);
/* Frees replies left queued on the instance. */
void linedriver_clear(connectorchild_t* cc);
/* The driver's own serve loop; ends when the session ends (incoming) or the
 * instance must stop (outgoing), closing the reader and the session. */
void linedriver_serve(connectorthread_t* ct);

}  // namespace zektest

#endif
