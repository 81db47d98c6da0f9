/*
 * Speaks a small text protocol, one line per request or answer, as a connector driver for tests.
 * An incoming connector answers LOGIN, SUBMIT, PING and UNBIND; an outgoing one sends them and
 * takes the answers. The framework reaches the functions through the tables that line_table
 * builds. A thread that may not write leaves its replies in pending_replies and signals cond, and
 * the loop in linedriver_serve writes them between sending entries and keeping the connection up.
 * Plain connectors have one entry outstanding, in cc->qe; windowed ones match answers by
 * transaction number.
 */
#include "support/linedriver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/vbuf.h"
#include "connector/connectorconnect.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/connectorthreads.h"
#include "connector/csm.h"
#include "model/queuetype.h"
#include "model/xlpkeys.h"
#include "road/roadaftersend.h"
#include "road/roadretry.h"
#include "road/roadsplit.h"

namespace zektest {

// Atomic, as the reading threads and the serving threads both count here. max_pending is a peak,
// not a sum.
LineDriverStats linedriver_stats;
// Called on the thread that reads the SUBMIT; its result goes back as the status in RESP. Without
// a hook the status is 0. A plain pointer, so set it before any session runs.
int (*linedriver_on_submit)(connectorchild_t* cc, const char* dest, const char* text) = nullptr;
void (*linedriver_on_failure)(connectorchild_t* cc, int level, int command, int status) = nullptr;
// linedriver_serve calls this before it drops the queued replies and disconnects, so a replacement
// must also leave no reader running that could still queue one.
void (*linedriver_close_reader)(connectorchild_t* cc) = cc_stopreader;

namespace {

/* The longest line the driver takes; a longer one ends the session. */
constexpr int kMaxLine = 4096;
/* How long the client waits for the answer to its LOGIN, tenths. */
constexpr int kLoginWait = 50;

void raise_max(std::atomic<int>& max, int value)
{
    // A failed exchange loads the current maximum into seen, so the loop ends as soon as another
    // thread has stored something as large. Raising 2 to 3 while another thread stores 5 leaves 5.
    int seen = max.load();
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
}

/* A line to the peer: written at once by a thread that may write, else
 * queued as a reply for the worker. 0 or -1. */
int send_line(connectorthread_t* ct, const std::string& line)
{
    connectorchild_t* cc = ct->cc;
    std::string text = line + "\n";
    if ((ct->flags & CT_FLAG_WRITER) != 0)
        return fd_write(cc->FD, text.data(), static_cast<int>(text.size())) == 0 ? 0 : -1;
    // The list owns the reply from here on; linedriver_send_replies or linedriver_clear destroys
    // it.
    vbuf_t* reply = vbuf_createbuf(text.c_str());
    int queued;
    {
        mutex_guard guard(cc->pending_replies_lock);
        pbuf_append(cc->pending_replies, reply);
        queued = pbuf_size(cc->pending_replies);
    }
    raise_max(linedriver_stats.max_pending, queued);
    // Wakes the wait at the end of session_pass, so that the reply need not wait for that pass to
    // time out.
    zekcond_signal(cc->cond);
    return 0;
}

/* Tells the instance's state machine (when it has one) what was seen. */
void post(connectorchild_t* cc, csm_event_t event, int* status = nullptr)
{
    csm_handle_event(cc->csm, event, status);
}

int next_trn(connectorchild_t* cc)
{
    mutex_guard guard(cc->trnlock);
    return cc->trn++;
}

/* The bytes of a line not complete at the last deadline, kept in the
 * reading thread's view. */
vbuf_t* partial_of(connectorthread_t* ct)
{
    // Made on first use. protoinfo_free goes with it, so that whoever releases the view can
    // destroy the buffer without knowing its type.
    if (ct->protoinfo == nullptr) {
        ct->protoinfo = vbuf_create(64, 0);
        ct->protoinfo_free = [](void* p) { vbuf_destroy(static_cast<vbuf_t*>(p)); };
    }
    return static_cast<vbuf_t*>(ct->protoinfo);
}

/* One whole line into out: 0, -1 not yet, -2 closed or too long. */
int read_line(connectorthread_t* ct, const deadline_t* deadline, std::string* out)
{
    // What arrived is added to the partial line even when the read failed: "PIN" before one
    // deadline and "G 4" with its newline after it give "PING 4" on the second call.
    vbuf_t* partial = partial_of(ct);
    vbuf_t piece;
    vbuf_init0(&piece);
    int rc = fd_read_until(ct->cc->FD, &piece, '\n', -1, deadline);
    vbuf_appendbuf(partial, &piece);
    vbuf_freeptr(&piece);
    // Tested before rc, so that a peer sending without a newline is stopped too and the buffer
    // cannot grow from call to call. 4096 bytes pass, 4097 do not.
    if (vbuf_length(partial) > kMaxLine)
        return -2;
    if (rc < 0)
        return rc;
    *out = vbuf_tostring(partial);
    vbuf_init(partial);
    // Peers that end their lines with CR LF are accepted; without this "OK" would not compare
    // equal in line_login.
    if (!out->empty() && out->back() == '\r')
        out->pop_back();
    return 0;
}

// Words are split at single spaces and counted from 0; a missing word is "". In "SUBMIT 7 491 hi
// there" word 2 is "491", and word 3 with rest set is "hi there", spaces kept.
std::string word(const std::string& line, int index, bool rest = false)
{
    size_t from = 0;
    for (int i = 0; i < index; i++) {
        from = line.find(' ', from);
        if (from == std::string::npos)
            return "";
        from++;
    }
    size_t to = rest ? std::string::npos : line.find(' ', from);
    return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

int serve_request(connectorthread_t* ct, const std::string& line)
{
    connectorchild_t* cc = ct->cc;
    std::string verb = word(line, 0);
    if (verb == "LOGIN") {
        // The instance is bound before OK goes out, so a peer that sends on seeing OK meets a
        // bound session. Any user and password are accepted.
        cc_setbindtype(cc, BINDTYPE_TRX);
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        linedriver_stats.logins++;
        post(cc, CSM_EVENT_CAN_RECEIVE);
        post(cc, CSM_EVENT_GOT_BIND_REQUEST);
        int rc = send_line(ct, "OK");
        post(cc, CSM_EVENT_BIND_RESPONSE_SENT);
        return rc;
    }
    if (verb == "SUBMIT") {
        linedriver_stats.submits++;
        std::string dest = word(line, 2);
        std::string text = word(line, 3, true);
        int status = linedriver_on_submit != nullptr ? linedriver_on_submit(cc, dest.c_str(), text.c_str()) : 0;
        return send_line(ct, "RESP " + word(line, 1) + " " + std::to_string(status));
    }
    if (verb == "PING") {
        // Counts the PINGs answered here; a PONG received by take_answer is not counted.
        linedriver_stats.pongs++;
        return send_line(ct, "PONG " + word(line, 1));
    }
    if (verb == "UNBIND") {
        linedriver_stats.unbinds++;
        // BYE is handed over before unbindreceived and the event announce the end, so the reply is
        // already on its way when another thread acts on them.
        int rc = send_line(ct, "BYE");
        cc->unbindreceived = 1;
        post(cc, CSM_EVENT_GOT_UNBIND_REQUEST);
        return rc;
    }
    return -1;
}

int line_send_windowed(connectorthread_t* ct, qepdu_t* qepdu);

int take_answer(connectorthread_t* ct, const std::string& line)
{
    connectorchild_t* cc = ct->cc;
    std::string verb = word(line, 0);
    // The driver table's address tells the two kinds apart. A windowed answer is passed on with
    // its number and status: "RESP 7 0" settles transaction 7 with status 0.
    if (verb == "RESP" && cc->connector->protodriver == &linedriver_windowed_ops) {
        linedriver_stats.responses++;
        int status = atoi(word(line, 2).c_str());
        connector_handle_response(ct, atoi(word(line, 1).c_str()), XLP_SMSCOP_SEND, status, nullptr, status,
                             nullptr);
        return 0;
    }
    if (verb == "RESP") {
        QE* qe;
        {
            // With one entry outstanding, the answer must belong to cc->qe, so its number is not
            // compared. The pointer is taken out under the lock, and the entry is freed only once
            // no other thread can reach it through cc.
            mutex_guard guard(cc->queuelock);
            qe = cc->qe;
            cc->qe = nullptr;
        }
        qe_free(qe);
        linedriver_stats.responses++;
        post(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        return 0;
    }
    if (verb == "PONG")
        return 0;
    if (verb == "BYE") {
        post(cc, CSM_EVENT_GOT_UNBIND_RESPONSE);
        // The same value as read_line's for a closed connection: nothing more is expected after
        // BYE.
        return -2;
    }
    return -1;
}

int line_readoperation(connectorthread_t* ct, deadline_t* deadline)
{
    std::string line;
    int rc = read_line(ct, deadline, &line);
    if (rc != 0)
        return rc;
    // Only a whole line counts as activity; a read that ended with a partial one has returned
    // above.
    ZEK_RELAXED_STORE(ct->cc->lastop, xgetsecs2(nullptr));
    if (ct->cc->connector->type == CONNECTOR_TYPE_INCOMING)
        return serve_request(ct, line) == 0 ? 0 : -1;
    return take_answer(ct, line);
}

int line_login(connectorthread_t* ct, QE*)
{
    connector_t* c = ct->cc->connector;
    const char* user = connector_option_get(c, XLP_KEY_USERNAME);
    const char* password = connector_option_get(c, XLP_KEY_PASSWORD);
    std::string request = std::string("LOGIN ") + (user != nullptr ? user : "user") + " " +
                          (password != nullptr ? password : "secret");
    if (send_line(ct, request) != 0)
        return -2;
    deadline_t deadline;
    deadline_init(kLoginWait, &deadline);
    std::string answer;
    // Stays 14 on a timeout, a closed connection or an answer not understood. "ERR 5" gives 5, but
    // "ERR 0" or a bare "ERR" keeps 14, so that a refusal is not returned as 0, which means
    // success.
    int status = 14;
    if (read_line(ct, &deadline, &answer) == 0 && answer == "OK") {
        cc_setbindtype(ct->cc, BINDTYPE_TRX);
        cc_setstate(ct->cc, ZEKTHREADSTATE_BOUND);
        // The thread's own view is set along with the instance's state, because send_one tests
        // ct->state.
        ct->state = ZEKTHREADSTATE_BOUND;
        linedriver_stats.logins++;
        status = 0;
    } else if (word(answer, 0) == "ERR" && atoi(word(answer, 1).c_str()) != 0) {
        status = atoi(word(answer, 1).c_str());
    }
    post(ct->cc, CSM_EVENT_GOT_BIND_RESPONSE, &status);
    return status;
}

std::string submit_line(int trn, QE* qe)
{
    // The text goes last because it may hold spaces; it must not hold a newline, which would end
    // the line early. Transaction 3 without an address and with text "hi" gives "SUBMIT 3 - hi".
    const char* dest = qe_option_get(qe, QE_KEY_DESTADDR);
    const char* text = qe_option_get(qe, QE_KEY_MESSAGE);
    return "SUBMIT " + std::to_string(trn) + " " + (dest != nullptr ? dest : "-") + " " + (text != nullptr ? text : "");
}

int line_send(connectorthread_t* ct, qepdu_t* qepdu)
{
    return send_line(ct, submit_line(next_trn(ct->cc), qepdu->qe)) == 0 ? 0 : 13;
}

int line_send_windowed(connectorthread_t* ct, qepdu_t* qepdu)
{
    int trn = next_trn(ct->cc);
    std::string line = submit_line(trn, qepdu->qe) + "\n";
    // The number in the line is also the pending operation's, which is how the later RESP finds
    // it. The line carries its own newline, as it does not pass through send_line.
    oppending_t* op = oppending_create(OP_FLAG_MESSAGE | OP_FLAG_REQUEST | OP_FLAG_ACTIVITY, trn, XLP_SMSCOP_SEND, qepdu);
    vbuf_append(&op->vbuf, line.c_str());
    return ct_add_pending(ct, op) == 0 ? 0 : 13;
}

int line_keepalive(connectorthread_t* ct)
{
    linedriver_stats.pings++;
    return send_line(ct, "PING " + std::to_string(next_trn(ct->cc)));
}

int line_logout(connectorthread_t* ct)
{
    linedriver_stats.unbinds++;
    int rc = send_line(ct, "UNBIND");
    // The state falls back to CONNECTED even if the write failed. BYE is not awaited here;
    // take_answer handles it when it is read.
    cc_setstate(ct->cc, ZEKTHREADSTATE_CONNECTED);
    return rc == 0 ? 0 : -2;
}

/* The line protocol keeps the connector's own retry values. */
void line_update_retries(connectorchild_t* cc, int level, int command, int status)
{
    if (linedriver_on_failure != nullptr)
        linedriver_on_failure(cc, level, command, status);
}

/* The next entry this instance may send, made current and written. */
void send_one(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    if (ct->state != ZEKTHREADSTATE_BOUND || cc->connector->protodriver->func_send == nullptr)
        return;
    {
        mutex_guard guard(cc->queuelock);
        if (cc->qe != nullptr)
            return;
    }
    QE* qe = ct_getqeorwait(ct, 0, nullptr);
    if (qe == nullptr)
        return;
    {
        // The entry is made current before it is written: the peer's RESP can reach the reading
        // thread before func_send returns, and take_answer looks for the entry in cc->qe.
        mutex_guard guard(cc->queuelock);
        cc->qe = qe;
    }
    qepdu_t pdu = {};
    pdu.seqno = 1;
    pdu.qe = qe;
    if (cc->connector->protodriver->func_send(ct, &pdu) == 0) {
        ZEK_RELAXED_STORE(cc->lastop, xgetsecs2(nullptr));
        cc->nopssentsession++;
    }
}

bool thread_stops(connectorchild_t* cc)
{
    // Either the instance or the thread itself can be told to stop. Where zekthread_self gives
    // null, only the instance's flag counts.
    zekthread_t* self = zekthread_self();
    return (cc_getflags(cc) & CC_FLAG_TERMINATE) != 0 || (self != nullptr && zekthread_stop_requested(self));
}

/* One pass on a live session; false when the loop must end. */
bool session_pass(connectorthread_t* ct, dobreak_t* dobreak)
{
    connectorchild_t* cc = ct->cc;
    connector_start_reader(ct);
    // A failed write has set CC_FLAG_ABORT. Returning true leads back to the top of
    // linedriver_serve, which ends an incoming connector on that flag.
    if (linedriver_send_replies(ct) < 0)
        return true;
    ct_keepalive(ct);
    send_one(ct);
    connector_handle_expired(ct);
    if (connector_disconnect_if_needed(ct, dobreak) != 0)
        return dobreak->dobreak == 0;
    zekcond_lock(cc->cond);
    // Bounded, so that keepalives, expired operations and stop requests are looked at even when
    // nobody signals.
    zekcond_wait(cc->cond, 50);
    zekcond_unlock(cc->cond);
    return true;
}

}  // namespace

void linedriver_reset_stats()
{
    // The counters are cleared one after another, not as a whole, so call this while no session is
    // counting.
    for (auto* counter : {&linedriver_stats.logins, &linedriver_stats.submits, &linedriver_stats.responses,
                          &linedriver_stats.pings, &linedriver_stats.pongs, &linedriver_stats.unbinds,
                          &linedriver_stats.max_pending})
        counter->store(0);
}

namespace {

/* The line driver's table with the given send, login and logout, and
 * the stand-in serve loop when serving. */
constexpr protodriver_t line_table(connector_func_send_t send, bool session, bool serving)
{
    // Functions not set below stay null: a quiet table has no login or logout, and only a serving
    // one names the loop.
    protodriver_t d = {};
    d.func_keepalive = line_keepalive;
    d.func_readoperation = line_readoperation;
    d.func_send = send;
    d.func_update_retries = line_update_retries;
    if (session) {
        d.func_login = line_login;
        d.func_logout = line_logout;
    }
    if (serving)
        d.func_serve = linedriver_serve;
    return d;
}

/* Whether linedriver_install made the stand-in loop drive the plain
 * connectors. */
bool serving = false;

}  // namespace

const protodriver_t linedriver_ops = line_table(line_send, true, false);
// take_answer recognises windowed connectors by this object's address, so a connector given a copy
// of the table would be treated as plain.
const protodriver_t linedriver_windowed_ops = line_table(line_send_windowed, true, false);
const protodriver_t linedriver_quiet_ops = line_table(line_send, false, false);
const protodriver_t linedriver_serving_ops = line_table(line_send, true, true);
const protodriver_t linedriver_serving_quiet_ops = line_table(line_send, false, true);

int linedriver_setup(connector_t* connector)
{
    // Depends on whether linedriver_install ran before; nothing sets serving back, so later
    // connectors get the serving table as well.
    connector->protodriver = serving ? &linedriver_serving_ops : &linedriver_ops;
    return 0;
}

int linedriver_setup_windowed(connector_t* connector)
{
    connector->protodriver = &linedriver_windowed_ops;
    return 0;
}

void linedriver_install(protocol_t protocol)
{
    // Static because the hooks hold a pointer to it, which is used after this function has
    // returned.
    static const connector_driver_t line = {linedriver_setup, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, 0, nullptr};
    connector_hooks_t hooks = {};
    hooks.driver[protocol] = &line;
    hooks.split = connector_split;
    hooks.outcome = road_outcome;
    connector_install_hooks(&hooks);
    serving = true;
}

int linedriver_send_replies(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    int written = 0;
    for (;;) {
        vbuf_t* reply;
        {
            // Held only to take out the first reply, so that the reading thread can queue more
            // during a slow write. Replies leave in the order they were queued.
            mutex_guard guard(cc->pending_replies_lock);
            reply = static_cast<vbuf_t*>(pbuf_extractfirst(cc->pending_replies));
        }
        if (reply == nullptr)
            break;
        int rc = fd_write_vbuf(cc->FD, reply);
        // Destroyed before rc is tested, so that it is released on both paths. After a failure the
        // replies still queued stay there for linedriver_clear.
        vbuf_destroy(reply);
        zekcond_signal(cc->cond);
        if (rc != 0) {
            cc_setflags(cc, CC_FLAG_ABORT);
            return -1;
        }
        written++;
    }
    return written;
}

void linedriver_clear(connectorchild_t* cc)
{
    mutex_guard guard(cc->pending_replies_lock);
    while (auto* reply = static_cast<vbuf_t*>(pbuf_extractfirst(cc->pending_replies)))
        vbuf_destroy(reply);
}

void linedriver_serve(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    bool incoming = cc->connector->type == CONNECTOR_TYPE_INCOMING;
    dobreak_t dobreak = {};
    for (;;) {
        // Comes first because the tests of this pass read ct->state and ct->now.
        ct_update(ct);
        bool idle = !connector_state_bound_or_connected(ct->state);
        // An incoming connector has no way to reconnect, so an idle state or an abort ends its
        // loop; an outgoing one goes on to connect again below.
        if (thread_stops(cc) || (incoming && (idle || (cc_getflags(cc) & CC_FLAG_ABORT) != 0)))
            break;
        if (connector_reader_has_failed(ct) != 0 || connector_maxfailsleep(ct) != 0)
            continue;
        if (!idle) {
            if (!session_pass(ct, &dobreak))
                break;
            continue;
        }
        if (connector_blocked(cc, &ct->now) != 0)
            continue;
        connector_connect_if_needed(ct, 1, &dobreak);
        if (dobreak.dobreak != 0)
            break;
    }
    // The order matters: with the reader stopped first, no new reply can slip in after the list is
    // emptied, and none is left over when the connection goes.
    linedriver_close_reader(cc);
    linedriver_clear(cc);
    connector_disconnect(cc);
}

}  // namespace zektest
