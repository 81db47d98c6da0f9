/* The session shape the message-centre drivers share: read a frame, look
 * its operation up in the driver's table, call the row's handler, and
 * hand what the handler built to the instance's writer.
 *
 * A driver gives its frame reader, the operation number of a read record
 * and a table of {operation, handler, name} rows; the record types stay
 * the driver's own, the skeleton passes them through as void*.
 *
 * Threads: smsc_readop and the handlers run on the instance's reader;
 * smsc_push_for_writer serves a thread that is not the instance's writer
 * (a proxy's answer, the road's late answer). Nothing is kept between
 * frames and no lock is taken here. C++ only.
 */
#ifndef ZEK_SMSC_SMSCSESSION_H
#define ZEK_SMSC_SMSCSESSION_H

#ifdef __cplusplus

#include <span>

#include "base/timeutil.h"
#include "base/vbuf.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/csm.h"

/* Handles one received record of the driver's type: 0, or a failure of
 * the read slot's kind (the session cannot go on). */
typedef int (*smsc_handler_t)(connectorthread_t* ct, void* op);

/* One received operation a driver serves: its number as the driver's
 * reader reports it, its handler, and its name for logs and profiling. */
typedef struct smsc_row_t {
    long operation;
    smsc_handler_t handler;
    const char* name;
} smsc_row_t;

/* A driver's session, one static const record per protocol. */
typedef struct smsc_session_t {
    /* Reads one frame into op within the deadline: 0, else the read
     * result the connector framework knows. NULL for a driver whose read
     * slot reads itself and calls smsc_dispatch. */
    int (*read)(connectorthread_t* ct, void* op, deadline_t* deadline);
    /* The operation number of a read record, looked up in rows. */
    long (*operation_of)(const void* op);
    /* Called for every record before its handler (marks of activity, the
     * PDU log, the refusal of a request the session's state does not
     * allow): 0 lets the handler run, else the record is refused and the
     * handler skipped. May be NULL. */
    int (*received)(connectorthread_t* ct, void* op);
    /* Called after the handler with its result (0 for a refused record):
     * the answer built meanwhile goes to the writer. Its result is the
     * dispatch's. May be NULL: the handler's result is the dispatch's. */
    int (*finish)(connectorthread_t* ct, void* op, int result);
    /* The text of the profiling line of a record, before " on " and the
     * instance's name. */
    void (*profile_text)(const void* op, vbuf_t* what);
    std::span<const smsc_row_t> rows;
    /* The row of an operation the table lacks. */
    const smsc_row_t* unknown;
} smsc_session_t;

/* The typed handler Fn as a row's handler: the record type is the one Fn
 * takes, so a driver's table names its handlers alone. */
template <auto Fn>
struct smsc_typed_handler;

template <typename Op, int (*Fn)(connectorthread_t*, Op*)>
struct smsc_typed_handler<Fn> {
    static int call(connectorthread_t* ct, void* op) { return Fn(ct, static_cast<Op*>(op)); }
};

template <auto Fn>
constexpr smsc_handler_t smsc_on = smsc_typed_handler<Fn>::call;

/* A driver's record over stack storage, initialised by Init and cleared
 * by Clear when it goes out of scope. */
template <typename Op, int Size, void (*Init)(Op*, char*, int), void (*Clear)(Op*)>
struct smsc_local_op {
    char buf[Size];
    Op op;
    smsc_local_op() { Init(&op, buf, Size); }
    ~smsc_local_op() { Clear(&op); }
    smsc_local_op(const smsc_local_op&) = delete;
    smsc_local_op& operator=(const smsc_local_op&) = delete;
};

/* An exchange that needs nothing of its driver's beyond the two records. */
template <typename Exchange>
void smsc_exchange_plain(Exchange*)
{
}

/* A received record and a fresh answer on their way through a driver's
 * handlers: x is the driver's exchange record (its members op and resp
 * set here, the rest zero until Begin sets what the driver needs),
 * answer the driver's answer record over stack storage, cleared when the
 * exchange goes out of scope. */
template <typename Exchange, typename Answer, void (*Begin)(Exchange*) = smsc_exchange_plain<Exchange>>
struct smsc_exchange {
    Answer answer;
    Exchange x{};
    explicit smsc_exchange(decltype(Exchange::op) op)
    {
        x.op = op;
        x.resp = &answer.op;
        Begin(&x);
    }
    smsc_exchange(const smsc_exchange&) = delete;
    smsc_exchange& operator=(const smsc_exchange&) = delete;
};

/* A text freed when it goes out of scope. */
struct smsc_local_buf {
    vbuf_t v;
    smsc_local_buf() { vbuf_init0(&v); }
    ~smsc_local_buf() { vbuf_freeptr(&v); }
    smsc_local_buf(const smsc_local_buf&) = delete;
    smsc_local_buf& operator=(const smsc_local_buf&) = delete;
};

/* Called by a driver's read slot before it reads a frame. A gathering
 * reader (CT_FLAG_GATHER) answers what one read brought as a pass: the
 * ids it draws and the report records it saves for the pass's messages
 * are not waited for one by one but once, when the pass's answers are
 * handed to the writer (connector_flush_replies), in their order. Every
 * answer of such a driver must leave through the writer or
 * smsc_write_now, which wait for what the reader owes. */
void smsc_begin_pass(connectorthread_t* ct);

/* Reads one frame into op (the driver's record, initialised) and, when
 * the read succeeded, dispatches it. The read's failure, else the
 * dispatch's result. */
int smsc_readop(connectorthread_t* ct, const smsc_session_t* session, void* op, deadline_t* deadline);

/* The row of operation, else the session's unknown row. */
const smsc_row_t* smsc_find_row(const smsc_session_t* session, long operation);

/* Calls the received step, the record's handler and the finish step;
 * with profiling on, the time they took is recorded. The finish step's
 * result, else the handler's (0 for a refused record). */
int smsc_dispatch(connectorthread_t* ct, const smsc_session_t* session, void* op);

/* The instance's state machine hears of the event (with arg); no event,
 * or an instance without a machine, is no call. */
void smsc_post(connectorchild_t* cc, csm_event_t event, void* arg);

/* Hands a record built on a thread other than the instance's writer to
 * the writer: push runs on a temporary view that is not the writer, so
 * the frame queues for the sender. push's result. */
int smsc_push_for_writer(connectorchild_t* cc, int (*push)(connectorthread_t* view, void* op), void* op);

/* An answer to a log-in on an incoming connector, which never logs in:
 * the session fails its log-in with reason. */
void smsc_refuse_login_answer(connectorchild_t* cc, int reason);

/* Gives the connector the driver's operation table: 0, -1 for NULL. A
 * kept connector's instances read the pointer while a reload sets its
 * driver up again, so it is written only when it differs. */
int smsc_driver_setup(connector_t* connector, const protodriver_t* driver);

/* The address defaults of a connector of the protocols with numbered
 * addresses (UCP, CIMD2, SMPP, OIS), at its creation: texts in and out
 * in charcode 1, and type of number and numbering plan 0 on both
 * addresses out (connector_driver_t.address_defaults). */
void smsc_address_defaults(connector_t* connector);

#endif

#endif
