/* Pausing, closing and stopping connector instances: the pause point of
 * the instance threads and the pause of all instances while a new
 * configuration is applied, the gentle close of every session (refresh,
 * shutdown) and of one session with its reader thread, the close of a
 * session (connector_disconnect), the back-off pause of an instance, the
 * wait of an incoming instance for its connector's listening lock (a
 * waiting instance counts as paused), the shutdown of the instance
 * threads by connector kind, the operator's force-close, bounce and hold
 * of a connector, and the release of every connector at the end.
 *
 * Conventions of this module:
 * - A reload holds each paused instance's `refreshlock` from
 *   connector_lockall to connector_unlockall; the instance's own threads
 *   take it only inside connector_checkrefresh and hold no other instance
 *   lock while they wait there. connector_lockall takes `threadlock` while
 *   holding `refreshlock`; connector_unlockall releases `refreshlock`
 *   while holding `threadlock`.
 * - The instance that asked for a reload or close (the initiator, NULL for
 *   the main loop) is never paused or closed, so its own thread can run
 *   the reload.
 * - The closing functions only set flags, post events and poll: each
 *   instance closes its own session. Every wait is bounded by the
 *   tunables below, which tests shorten.
 */
#ifndef ZEK_CONNECTOR_CONNECTORPAUSE_H
#define ZEK_CONNECTOR_CONNECTORPAUSE_H

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"

ZEK_BEGIN_DECLS

/* The waits of this module; tests shorten them. */
typedef struct connectorpause_tunables_t {
    int lockall_polls;        /* polls for instances to pause (45) */
    int lockall_poll_ms;      /* between two polls (1000) */
    int expiry_margin_secs;   /* added to OPSENTEXPIRES on resume (10) */
    int closeall_pause_ms;    /* the pauses of the gentle close of all (100) */
    int outstanding_polls;    /* polls for outstanding operations (50) */
    int idle_polls;           /* polls for sessions to end (200) */
    int gentleclose_secs;     /* wait for the reader of one session (9) */
    int gentleclose_poll_ms;  /* between two looks at it (250) */
    int closereader_waits;    /* looks for a reader to end (300) */
    int closereader_wait_ms;  /* between two looks (100) */
    int shutdown_passes;      /* passes looking for live instances (60) */
    int shutdown_poll_ms;     /* between two passes (250) */
} connectorpause_tunables_t;
extern connectorpause_tunables_t connectorpause_tunables;

/* The close request of the gentle close of all. */
typedef struct gentleclose_t {
    int type;                     /* connector type handled: 2 outgoing, 1 incoming */
    int terminate;                /* 1 at shutdown */
    connectorchild_t* initiator;  /* left alone; NULL for none */
    int count;                    /* instances not yet idle */
} gentleclose_t;

/* The pause point of an instance's worker (isreader 0) or reader (1):
 * when a reload asked this thread to pause, it blocks until the reload
 * resumes it, then moves the expiry of every outstanding operation to at
 * least now + OPSENTEXPIRES + the margin. 1 when it paused, else 0. */
int connector_checkrefresh(connectorchild_t* cc, int isreader);
/* Takes the connector's listening lock; 1 unless the instance must
 * terminate. */
int cc_lock_connector(connectorchild_t* cc);
/* The instance waits seconds; the connector holds at least as long. */
void connector_pause(connectorchild_t* cc, int seconds);
/* Closes the session of an instance: hands its entries back, closes the
 * descriptor, logs the user out, sets it IDLE and unregisters it. */
void connector_disconnect(connectorchild_t* cc);

/* Pauses every instance of every connector but the initiator; the
 * instances touched are appended to *instances (created when NULL, not
 * owning). 1 when all paused (or only incoming workers and readers are
 * left running), else 0. The refresh locks stay held in either case:
 * connector_unlockall always follows. */
int connector_lockall(connectorchild_t* initiator, pbuf_t** instances);
/* Resumes every instance of the list that connector_lockall paused. */
void connector_unlockall(connectorchild_t* initiator, pbuf_t* instances);
/* 1 from a connector_lockall that went on with instances of incoming
 * connectors still running until its connector_unlockall, else 0. */
int connector_pause_incomplete(void);
/* Closes every session of the connectors still configured, the
 * initiator's excepted: waits (bounded) for outstanding operations,
 * asks each instance to close (terminate 1: to end), and waits (bounded)
 * for the sessions to end. */
void connector_gentlecloseall(int terminate, connectorchild_t* initiator);
/* Closes one session after its reader has stopped (bounded), on the
 * instance's worker. */
void connector_gentleclose(connectorchild_t* cc);
/* Stops the session's reader thread: asks it to end and shuts the
 * session's socket down so a read in progress returns, waits (bounded)
 * until it is DEAD, else cancels it and marks it DEAD. */
void cc_closereader(connectorchild_t* cc);
/* Asks the reader to end (CC_FLAG_ABORT). */
void cc_signalreader(connectorchild_t* cc);
/* Drops the instance's outstanding logout operations; when any was
 * dropped its state machine hears that the logout was answered. */
void cc_clear_logouts(connectorchild_t* cc);
/* Asks an instance to end (an outgoing proxy partner excepted); NULL is
 * ignored. The second argument is a walk's and is ignored. */
void cc_signalone(connectorchild_t* cc, void* ignored);
/* Adds 1 to *count when the instance or its reader is still alive, and
 * then asks it again to end. */
void cc_countalive(connectorchild_t* cc, int* count);
/* Asks every instance of the connectors of type whose PROXY setting
 * matches isproxy to end, and waits (bounded) until none is alive; 1
 * when any instance was asked. */
int connector_shutdownbytype(int type, int isproxy);
/* Ends the instance threads in order: incoming proxies, outgoing, then
 * incoming connectors. The result of the last step; 0 without
 * connectors. */
int connector_shutdown(void);
/* The operator's command: mode 1 force-closes the connector (queue moved
 * to other connectors, sessions unbound), 2 bounces its sessions (all,
 * those of user, or instance number instance) keeping the force-close as
 * it was, 0 opens it again; the state is stored after each. 0, or 5 for
 * a NULL connector, an unknown mode or a missing instance. */
int connector_force_close(connector_t* connector, int mode, int instance, const char* user);
/* Puts the connector (NULL: the instance's) on hold (hold non-zero) or
 * releases it, waking its instances. */
void connector_hold(connectorchild_t* cc, connector_t* connector, int hold);
/* Releases every connector with its instances, at the end, after every
 * instance thread has ended. */
void connectors_clear(void);

ZEK_END_DECLS

#endif
