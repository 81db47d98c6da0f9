/* The gate of an incoming TCP connector: one event loop per listening
 * connector that accepts its clients and holds each of them, without an
 * instance, until it has sent a complete first frame (a login, or any
 * other whole frame of its protocol; for HTTP a whole request). Only then
 * does the connection (socket, peer, the bytes already read) go to an
 * instance, which serves it as if it had read those bytes itself. So
 * clients that connect and stay silent, or send a byte now and then, never
 * take the instances from those that talk.
 *
 * One rule holds at every listener, whatever the protocol: a connection
 * that has not logged in (or, where there is no log-in, has not sent a
 * whole first request the gate checked) holds an instance at most the
 * login time-out (connector_login_left), whatever and however much it
 * sends; its wait at the gate and in the queue for an instance is
 * bounded too; and one the gate can neither check nor hand over gets its
 * protocol's refusal and is closed. What a protocol checks before the
 * hand-over is one function of its row (gate_row_t.check).
 *
 * Conventions of this module:
 * - Before it is handed over a connection has a byte budget (its
 *   protocol's longest first frame) and the connector's login time-out;
 *   beyond either it is answered as its protocol asks (or not at all) and
 *   closed. It holds at most the budget in memory.
 * - A protocol describes its first frame in one gate_row_t, installed by
 *   the layer of its driver (connector_hooks_t.gate). A protocol without a
 *   row is handed over as soon as it sent anything.
 * - A first frame the server answers line by line before it is whole
 *   (an SMTP AUTH with its prompts) is answered here too (row.prompt),
 *   so that an instance sees only credentials that are whole; what the
 *   gate said goes with the frame (gate_conn_t.said).
 * - A session whose log-in its instance refused comes back here
 *   (connectorgate_giveback, gate_conn_t.stranger) and is held as a new
 *   client for its next try, so a wrong password holds no instance past
 *   its answer.
 * - A frame with a body (row.frame_rest) is read whole, body included,
 *   before an instance sees it, so that a client that sends its body
 *   slowly holds no instance; what the loop holds in all is bounded.
 * - A connection refused with an answer is closed as servers do: its
 *   writing side is shut, what the client still sends is read and
 *   dropped for a short while, then it is closed, so that the client
 *   reads the answer instead of a reset.
 * - On a TLS listener the loop runs the handshake, a step whenever the
 *   socket is ready, within the time-out of the first frame, then reads
 *   the first frame over the session as on a plain one (where the server
 *   speaks first it hands the connection over at once); the session goes
 *   with the connection. Nothing is said before the handshake is done.
 * - A whole first frame waits in the queue for an instance no longer
 *   than it may wait for its address's place; beyond that it is answered
 *   as busy (on_busy) and closed, so that no stranger waits on unbounded
 *   and none is served long after its client gave up.
 * - An address that guessed wrong passwords waits out its delay here, and
 *   one address holds at most connector_max_sessions_per_ip sessions (the
 *   rest wait here for a free one, within their time-out).
 * - A connection the gate refuses (its first frame refused, too long or
 *   cut off, no place or instance in time) is said one by one only at
 *   DEBUG; the listener counts them and says them in one WARNING line
 *   at most once a period (connectorrefusals.h), so that a flood of
 *   strangers cannot fill the disk.
 * - The loop runs on its own thread from the thread registry. Instances
 *   take connections with connectorgate_take; an instance whose session
 *   came through the gate gives its address's place back when the session
 *   closes (connectorgate_release).
 */
#ifndef ZEK_CONNECTOR_CONNECTORGATE_H
#define ZEK_CONNECTOR_CONNECTORGATE_H

#include "base/io.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"

ZEK_BEGIN_DECLS

/* How a protocol's first frame looks to the gate. */
struct gate_row_t {
    /* The longest first frame, in bytes (at most FB_BUFSIZE). */
    int budget;
    /* 1 when bytes hold a complete first frame, 0 while more must come,
     * -1 when they cannot begin a frame of the protocol. */
    int (*first_frame)(const char* bytes, int len);
    /* Written before the close when the frame did not come in time, was
     * too long or not a frame, and when no session was free in time (NULL:
     * closed without a word). */
    const char* on_timeout;
    const char* on_oversize;
    const char* on_busy;
    /* The text a server of the protocol speaks first, with its line end;
     * NULL when the client speaks first. */
    void (*greeting)(connector_t* connector, vbuf_t* out);
    /* The protocol's one check of a whole first frame before an instance
     * sees it, beside the gate's rule: given a whole first frame at the
     * start of bytes, the number of its bytes the gate answered itself as
     * the protocol's server would (the answer appended to answer; the
     * frame is dropped and the client waits for its next, within the same
     * time-out), minus that number when the connection closes after the
     * answer (a frame the gate can neither check nor hand over: the
     * protocol's refusal), or 0 when the frame is for an instance (a
     * log-in, or, where no log-in is needed, a request the check found
     * sound). So a client that sends anything but a log-in holds no
     * instance. NULL: every first frame goes to an instance. */
    int (*check)(connector_t* connector, const char* bytes, int len, vbuf_t* answer);
    /* For a protocol whose first frame carries a body that may go beyond
     * the budget (an HTTP request): called once first_frame said 1, with
     * every byte so far; *scan is the callback's own progress, 0 at the
     * first call. 1 when the frame is whole (or framed so that an
     * instance refuses it without reading on), 0 while more must come.
     * The gate then reads on, past the budget, within the frame's
     * deadline. NULL: what first_frame found whole is the frame. */
    int (*frame_rest)(const char* bytes, size_t len, size_t* scan);
    /* Written before the close when the client ended its side in the
     * middle of a frame (NULL: closed without a word). */
    const char* on_cut;
    /* For a first frame the server answers line by line before it is
     * whole (an SMTP AUTH with its prompts): given the bytes so far of a
     * frame first_frame does not find whole, and *said, the callback's
     * own progress (0 at a frame's start), appends what the server says
     * to what came since and moves *said on. Its result is check's: the
     * bytes it answered itself (dropped), minus that number when the
     * connection closes after the answer, or 0 while the frame goes on.
     * What it said goes with the frame to the instance (gate_conn_t.said).
     * NULL: the server says nothing before a frame is whole. */
    int (*prompt)(connector_t* connector, const char* bytes, int len, int* said, vbuf_t* answer);
};

/* The first_frame of protocols whose frames run from STX (0x02) to ETX
 * (0x03), whatever comes before the STX. */
int gate_stx_etx_frame(const char* bytes, int len);
/* A connection handed to an instance. */
typedef struct gate_conn_t {
    int sock;
    zek_ipaddr_t addr;
    char ip[64];
    char port[16];
    int len;                /* bytes already read */
    int greeted;            /* 1 when the greeting went out */
    char bytes[FB_BUFSIZE];
    /* Bytes read after those of bytes (a whole request with a body beyond
     * the buffer); owned by the holder of the record, NULL when none. */
    char* more;
    int more_len;
    /* On a TLS listener the session whose handshake the gate ran, owned
     * by the holder of the record; NULL on a plain one. */
    SSL* ssl;
    /* What the gate said within the frame it hands over (the row's
     * prompts), so that the instance does not say it again; empty when
     * nothing. */
    char said[256];
    /* 1 when given back after a refused log-in: the gate holds it as a
     * new client, within the log-in time-out, not as a kept-alive one. */
    int stranger;
} gate_conn_t;

/* Starts the connector's loop on its listening sockets unless it runs:
 * 0, or -1 when no thread could be made. */
int connectorgate_start(connector_t* connector);
/* Ends the loop and closes every connection it holds or that no
 * instance took; before the listening sockets close. Nothing without a
 * loop. */
void connectorgate_stop(connector_t* connector);
/* Stops the loop and frees the gate; when the connector is freed. */
void connectorgate_free(connector_t* connector);
/* Waits up to timeout_ms for a connection ready for an instance: 1 with
 * *conn filled (the caller owns the socket), 0 when none came. */
int connectorgate_take(connector_t* connector, int timeout_ms, gate_conn_t* conn);
/* Takes back a connection whose session waits for the client's next
 * request (an HTTP keep-alive): the loop holds it without an instance
 * until that request is whole, for the connector's idle time-out, then
 * closes it (a request begun and not finished by then is answered as
 * on_timeout says). conn->bytes are what the session had read beyond its
 * last request; no greeting is written. With conn->stranger (a refused
 * log-in) it is held as a new client instead, within the log-in
 * time-out, its next log-in after its address's wait. 0, or -1 when the
 * connector has no running loop (the caller keeps the connection). */
int connectorgate_giveback(connector_t* connector, const gate_conn_t* conn);
/* A session handed over for ip has closed. */
void connectorgate_release(connector_t* connector, const char* ip);
/* Gives back the place at the gate that the instance's session held. */
void cc_release_gate(connectorchild_t* cc);

/* 1 when the connector's clients must log in before they are served (it
 * has users, or passes a raw client to its message centre), else 0. */
int connector_must_log_in(const connector_t* connector);

/* The seconds a client has for its first frame, and for its login
 * (LOGINTIMEOUT, 10 when unset; IDLETIMEOUT when that is shorter). */
int connector_login_timeout(const connector_t* connector);
/* The one rule of every listener for a session that has not logged in:
 * it holds its instance at most connector_login_timeout seconds from when
 * the instance took it (accepted_at), whatever and however much it sends;
 * every wait of such a session (a frame, an AUTH line, a refused batch)
 * ends by then. The seconds it has left, 0 when it is overdue; -1 when
 * the rule does not hold it (logged in, an outgoing session, or one whose
 * log-in waits for its message centre's answer). */
int connector_login_left(connectorchild_t* cc);
/* The sessions one address may hold (MAXSESSIONSPERIP; when unset,
 * INSTANCES - 1 for more than two instances, else INSTANCES). */
int connector_max_sessions_per_ip(const connector_t* connector);

/* Who may connect. */
/* 1 when the accepted peer (remoteaddr) may connect. */
int cc_is_remote_address_ok(connectorchild_t* cc);
/* 1 when a client at addr may connect to the connector. */
int connector_address_ok(connector_t* connector, const zek_ipaddr_t* addr);
/* Reports a refused peer: PDU-log connection status 10, connector log,
 * warning. */
void cc_log_no_access(connectorchild_t* cc, const char* remoteip, const char* remoteport);

/* The settings of this module that tests shorten. */
typedef struct connectorgate_tunables_t {
    int tick_ms;          /* how often the loop looks at waiting connections and its stop (50) */
    int rest_ms;          /* how long the listeners rest when descriptors ran out (100) */
    int log_seconds;      /* at most one line a period about running out, and one about refusals (10) */
    int max_held;         /* connections one gate holds; 0: half the process's descriptors */
} connectorgate_tunables_t;
extern connectorgate_tunables_t connectorgate_tunables;

ZEK_END_DECLS

#endif
