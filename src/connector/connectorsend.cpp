#include "connector/connectorsend.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <errno.h>
#include <string>
#include <string.h>

#include "base/io.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/throttle.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorentry.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorregistry.h"
#include "connector/connectorrequeue.h"
#include "store/dlrdb.h"
#include "store/seqno.h"

namespace {

/* The PDU this thread is handing to its driver in connector_send, and
 * whether the driver passed it on to the window, which then owns it
 * whatever the driver answers. */
thread_local const qepdu_t* handing = nullptr;
thread_local bool handed = false;

/* What the write of a request leaves behind: its outstanding record. */
void record_request(connectorthread_t* ct, oppending_t* op)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    if ((op->flags & OP_FLAG_MESSAGE) && c != nullptr && c->throttle != nullptr)
        throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    ct->opssent = cc_save_opsent(cc, op, ct->now.tv_sec);
}

/* A reply or final PDU needs no record: its PDU goes now. Returns the
 * entry a final PDU finishes once written, else NULL. */
QE* release_reply(oppending_t* op)
{
    qepdu_t* pdu = op->qepdu;
    op->qepdu = nullptr;
    if (pdu == nullptr)
        return nullptr;
    QE* final = (op->flags & OP_FLAG_FINAL) ? pdu->qe : nullptr;
    qepdu_free(pdu);
    return final;
}

/* A final PDU is out: its entry ends once the sender unlocks it. */
void finish_on_unlock(connectorchild_t* cc, QE* qe)
{
    connector_clearcurrent(cc, qe);
    qe->op_after_unlock = QE_OP_FREE;
}

bool is_request(const oppending_t* op) { return (op->flags & OP_FLAG_REQUEST) != 0; }

/* Whether op must wait for the next session because the peer has asked
 * to unbind: the peer may close as soon as it has the answer, so the
 * answer to a request written after it would never come and its message
 * would go twice. The reader marks the unbind before it hands the answer
 * over, and only the writer writes, so a request the writer still finds
 * unmarked goes out ahead of the answer. Our own unbind may still go. */
bool held_by_unbind(const connectorchild_t* cc, const oppending_t* op)
{
    return is_request(op) && (op->flags & OP_FLAG_LOGOUT) == 0 && ZEK_RELAXED_LOAD(cc->unbindreceived) != 0;
}

/* Hands the PDUs of pdus to the driver in order until one fails; each
 * handled PDU leaves the array. 0, or the error. */
int hand_to_driver(connectorthread_t* ct, pbuf_t* pdus)
{
    connectorchild_t* cc = ct->cc;
    connector_func_send_t send = cc->connector->protodriver->func_send;
    while (pbuf_size(pdus) > 0) {
        auto* pdu = static_cast<qepdu_t*>(pbuf_extractfirst(pdus));
        CCLOG(cc, LOG_DEBUG, "sending pdu %d\n", pdu->seqno);
        handing = pdu;
        handed = false;
        int rc = send != nullptr ? send(ct, pdu) : -1;
        handing = nullptr;
        if (rc == 0)
            continue;
        if (!handed)
            qepdu_free(pdu);
        if (rc == -2)
            return SEND_CONNECTION_LOST;
        return rc < 0 ? SEND_DRIVER_FAILED : rc;
    }
    return 0;
}

void free_pdus(pbuf_t* pdus)
{
    while (pbuf_size(pdus) > 0)
        qepdu_free(static_cast<qepdu_t*>(pbuf_extractfirst(pdus)));
    pbuf_free(pdus);
}

}  // namespace

int connector_send(connectorthread_t* ct, QE* qe, int* event, vbuf_t* errtext)
{
    connectorchild_t* cc = ct->cc;
    /* A report quotes an id the peer learns from an answer the reader
     * may still hold; a session that ends first never carries it, and
     * nothing of the entry has been touched yet. */
    if (connector_await_answers(ct) != 0)
        return SEND_SESSION_ENDED;
    auto before_send = connector_plugins()->before_send;
    int rc = before_send != nullptr ? before_send(cc, qe, errtext) : 0;
    if (rc != 0) {
        if (event != nullptr)
            *event = CONNECTOR_EVENT_PLUGIN;
        return rc;
    }
    /* Once unlocked, the entry may be ended by a response at any time. */
    char id[QE_ID_SIZE];
    snprintf(id, sizeof id, "%s", qe_id_s(qe));
    pbuf_t* pdus = pbuf_create(4, 0, PBUF_NOTOWNED);
    rc = connector_cut_pdus(cc, pdus, qe, event);
    int total = pbuf_size(pdus);
    qe_lock(qe);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    if (rc == 0) {
        rc = hand_to_driver(ct, pdus);
        /* PDUs the driver passed on before it failed would otherwise be
         * answered against the next try of this entry. */
        if (rc != 0 && total - pbuf_size(pdus) > 0)
            connector_forget_qe(cc, qe);
    }
    qe_unlock(ct, qe);
    free_pdus(pdus);
    CCLOG(cc, LOG_DEBUG, "qe `%s' result %d\n", id, rc);
    return rc;
}

void qe_unlock(connectorthread_t* ct, QE* qe)
{
    if (qe == nullptr)
        return;
    auto op = static_cast<qe_op_after_unlock_t>(qe->op_after_unlock);
    qe->op_after_unlock = QE_OP_NONE;
    qe_lock_release(qe);
    if (op == QE_OP_AFTER_SEND) {
        if (auto after_send = connector_get_hooks()->after_send) {
            after_send(ct, qe, 0, 0, nullptr, AFTERSEND_FLAG_OK);
            return;
        }
        CCLOG(ct->cc, LOG_ERROR, "qe `%s' sent, but no after-send is installed: dropped\n", qe_id_s(qe));
        op = QE_OP_FREE;
    }
    if (op == QE_OP_FREE) {
        connector_queue_delete(ct->cc, qe);
        qe_free(qe);
    }
}

int ct_add_pending(connectorthread_t* ct, oppending_t* op)
{
    if (op->qepdu != nullptr && op->qepdu == handing)
        handed = true;
    /* Until bound the writer may act on what the reader decided (a bind
     * answered) before the answer is handed over: those go at once. */
    if ((ct->flags & CT_FLAG_GATHER) && !is_request(op) && ct->state == ZEKTHREADSTATE_BOUND) {
        if (ct->gathered == nullptr)
            ct->gathered = pbuf_create(16, 0, PBUF_NOTOWNED);
        pbuf_append(ct->gathered, op);
        return 0;
    }
    if ((ct->flags & CT_FLAG_WRITER) &&
        !((ct->flags & CT_FLAG_LIST_REQUESTS) && is_request(op) && !(op->flags & OP_FLAG_LOGOUT))) {
        /* Whatever leaves now may name an id this thread drew, or
         * announce a report record it saved. */
        connector_await_deferred();
        connector_send_replies(ct);
        return connector_send_pending(ct, op, 1);
    }
    /* The writer waits for the ids the bytes may name, so that a caller
     * holding a lock never waits for the counter here. */
    op->owed = seqno_owed();
    op->records_owed = dlr_db_owed();
    cc_add_pending(ct->cc, op, CSM_EVENT_DATA_TO_SEND);
    return 0;
}

void connector_defer_pass(int on)
{
    seqno_defer(on);
    dlr_db_defer(on);
    connector_defer_wakes(on);
}

void connector_await_deferred(void)
{
    seqno_await_deferred();
    dlr_db_await_deferred();
}

namespace {

/* The reader's answers owed so far are with the writer: a writer holding
 * a report back for them goes on. */
void answers_handed(connectorchild_t* cc)
{
    if (__atomic_load_n(&cc->answers_owed, __ATOMIC_SEQ_CST) == 0)
        return;
    zekcond_lock(cc->cond);
    __atomic_add_fetch(&cc->handovers, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&cc->answers_owed, 0, __ATOMIC_SEQ_CST);
    zekcond_signal_locked(cc->cond);
    zekcond_unlock(cc->cond);
}

}  // namespace

void connector_flush_replies(connectorthread_t* ct)
{
    connector_flush_wakes();
    connectorchild_t* cc = ct->cc;
    /* The answers name ids drawn during the pass, and announce the report
     * records saved in it: one wait for the counter's window and one for
     * the records' store cover them all. A pass that read only responses
     * (an outgoing session's reader) has the records it saved written by
     * the same wait, once a pass. */
    connector_await_deferred();
    if (ct->gathered != nullptr && pbuf_size(ct->gathered) > 0) {
        {
            mutex_guard guard(cc->pending_replies_lock);
            while (pbuf_size(ct->gathered) > 0)
                pbuf_append(cc->pending_replies, pbuf_extractfirst(ct->gathered));
        }
        cc_wakeup(cc, CSM_EVENT_DATA_TO_SEND);
    }
    if ((ct->flags & CT_FLAG_RESPONSE_WAKE) != 0) {
        ct->flags &= ~CT_FLAG_RESPONSE_WAKE;
        cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
    }
    if ((ct->flags & CT_FLAG_GATHER) && !(ct->flags & CT_FLAG_WRITER))
        answers_handed(cc);
}

void connectorthread_free(connectorthread_t* ct)
{
    if (ct == nullptr)
        return;
    vbuf_freeptr(&ct->username);
    if (ct->protoinfo_free != nullptr && ct->protoinfo != nullptr)
        ct->protoinfo_free(ct->protoinfo);
    if (ct->gathered != nullptr) {
        connector_flush_replies(ct);
        pbuf_free(ct->gathered);
    }
    zek_free(ct);
}

void connector_answer_owed(connectorchild_t* cc)
{
    if (cc == nullptr || cc->connector == nullptr || cc->connector->type != CONNECTOR_TYPE_INCOMING)
        return;
    bool reader = false;
    {
        mutex_guard guard(cc->readerlock);
        reader = cc->readerthread != nullptr && cc->readerthread == zekthread_self();
    }
    if (reader)
        __atomic_store_n(&cc->answers_owed, 1, __ATOMIC_SEQ_CST);
}

namespace {

/* Whether cc's session is over or ending: its reader gone, the instance
 * no longer connected, or asked to end the session or itself. */
bool session_ending(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    constexpr int kEnding = CC_FLAG_BOUNCE | CC_FLAG_ABORT | CC_FLAG_KICK | CC_FLAG_CLOSING | CC_FLAG_TERMINATE;
    return cc_getreaderstate(cc) == ZEKTHREADSTATE_DEAD || !connector_isconnected(cc) ||
           (cc_getflags(cc) & kEnding) != 0 || zekthread_stop_requested(zekthread_self());
}

}  // namespace

int connector_await_answers(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    if (!(ct->flags & CT_FLAG_WRITER) || __atomic_load_n(&cc->answers_owed, __ATOMIC_SEQ_CST) == 0)
        return 0;
    /* The reader hands its answers over at the end of each pass. However
     * long a loaded machine keeps it, the order holds: only the end of
     * the session ends the wait. */
    const unsigned seen = __atomic_load_n(&cc->handovers, __ATOMIC_SEQ_CST);
    CCLOG(cc, LOG_DEBUG, "waiting for the answers the reader owes (hand-over %u)\n", seen);
    for (;;) {
        zekcond_lock(cc->cond);
        bool handed = __atomic_load_n(&cc->answers_owed, __ATOMIC_SEQ_CST) == 0 ||
                      __atomic_load_n(&cc->handovers, __ATOMIC_SEQ_CST) != seen;
        /* The reader may wait on the same condition: a wake-up meant for
         * it is passed on. */
        if (!handed && zekcond_wait(cc->cond, connectorthreads_tunables.reader_pause_ms) == 0)
            zekcond_signal_locked(cc->cond);
        zekcond_unlock(cc->cond);
        if (handed)
            return 0;
        if (session_ending(ct)) {
            CCLOG(cc, LOG_DEBUG, "the session ended before the answers the reader owes were handed over\n");
            return -1;
        }
        /* The answers handed over before go meanwhile: they precede the
         * report all the same, and a reader held back until they are
         * written hands its own over only then. */
        connector_send_replies(ct);
    }
}

namespace {

/* The largest batch of PDUs written with one call: enough to carry a
 * full window of short messages, small enough that the writer's buffer
 * stays modest. */
constexpr size_t kBatchBytes = 64 * 1024;
constexpr int kBatchPdus = 64;

/* The bytes of a batch, kept by each writing thread for its next. */
thread_local std::string batch_bytes;

/* One PDU of a batch, between its bookkeeping before the write and its
 * outcome after it. */
struct Written {
    oppending_t* op;
    QE* final;      /* the entry a final PDU finishes once written */
    size_t end;     /* offset just past its bytes in the batch */
    char id[QE_ID_SIZE];
};

bool transport_of_driver(const connectorchild_t* cc)
{
    const protodriver_t* driver = cc->connector != nullptr ? cc->connector->protodriver : nullptr;
    return driver != nullptr && (driver->flags & PROTODRIVER_FLAG_TRANSPORT) && driver->write != nullptr;
}

/* What precedes the write of op: its activity, its outstanding record
 * (a response may arrive as soon as the bytes are out, so it exists
 * first) or the release of a reply's PDU; the entry's id is read now for
 * the same reason. */
void before_write(connectorthread_t* ct, oppending_t* op, Written* w)
{
    connectorchild_t* cc = ct->cc;
    CCLOG(cc, LOG_DEBUG, "writing %d bytes: operation=0x%02lx trn=%d flags=0x%02x\n", vbuf_length(&op->vbuf),
          op->operation, op->trn, static_cast<unsigned>(op->flags));
    if (op->flags & OP_FLAG_ACTIVITY)
        ZEK_RELAXED_STORE(cc->lastop, ct->now.tv_sec);
    w->op = op;
    w->id[0] = '\0';
    if (op->qepdu != nullptr && op->qepdu->qe != nullptr)
        snprintf(w->id, sizeof w->id, "%s", qe_id_s(op->qepdu->qe));
    w->final = nullptr;
    if (is_request(op))
        record_request(ct, op);
    else
        w->final = release_reply(op);
}

/* The outcome of a PDU whose bytes all went out (ok) or did not; op is
 * freed. */
void after_write(connectorchild_t* cc, Written* w, bool ok, int err)
{
    oppending_t* op = w->op;
    if (!ok) {
        /* Whatever the error (a reset as much as a closed pipe), the link
         * carries nothing more: the session ends, and a request keeps its
         * outstanding record, so that closing the session hands its entry
         * back for the next one. */
        CCLOG(cc, LOG_DEBUG, "writing qe `%s' failed (%s)\n", w->id, strerror(err));
    } else {
        if (w->final != nullptr)
            finish_on_unlock(cc, w->final);
        if ((op->flags & OP_FLAG_MESSAGE) && cc->connector != nullptr && cc->connector->msgdelay > 0)
            xpause(static_cast<unsigned>(cc->connector->msgdelay));
    }
    oppending_free(op);
}

/* Whether op may join a batch that already holds PDUs: a throttle waits
 * before a message and MSGDELAY after it, and each wait is between the
 * bytes on the wire, so a message ends what was gathered before it and
 * nothing follows a delayed one; a driver's own transport writes one
 * PDU a call, as it reports no partial writes. */
bool joins_batch(const connectorchild_t* cc, const oppending_t* op, const Written& last)
{
    if (transport_of_driver(cc))
        return false;
    const connector_t* c = cc->connector;
    if (c == nullptr)
        return true;
    if ((op->flags & OP_FLAG_MESSAGE) && c->throttle != nullptr)
        return false;
    return !((last.op->flags & OP_FLAG_MESSAGE) && c->msgdelay > 0);
}

/* Gathers op and, while they join it, PDUs from the front of more (may
 * be NULL) into one buffer, at most limit PDUs, and writes it with one
 * call. Each PDU whose bytes all went out is written, every other one
 * failed (all are consumed). Returns how many were written, or -2 when
 * the write failed. */
int write_batch(connectorthread_t* ct, oppending_t* op, pbuf_t* more, int limit)
{
    connectorchild_t* cc = ct->cc;
    Written batch[kBatchPdus];
    int n = 0;
    batch_bytes.clear();
    for (;;) {
        before_write(ct, op, &batch[n]);
        batch_bytes.append(op->vbuf.ptr, static_cast<size_t>(vbuf_length(&op->vbuf)));
        batch[n].end = batch_bytes.size();
        n++;
        if (more == nullptr || pbuf_size(more) == 0 || n >= std::min(limit, kBatchPdus) ||
            batch_bytes.size() >= kBatchBytes)
            break;
        op = static_cast<oppending_t*>(pbuf_getat(more, 0));
        if (held_by_unbind(cc, op) || !joins_batch(cc, op, batch[n - 1]))
            break;
        pbuf_extractfirst(more);
    }
    int64_t owed = 0;
    uint64_t records_owed = 0;
    for (int i = 0; i < n; i++) {
        owed = std::max(owed, batch[i].op->owed);
        records_owed = std::max(records_owed, batch[i].op->records_owed);
    }
    seqno_await(owed);
    dlr_db_await(records_owed);
    int sent = 0;
    int rc = 0;
    if (transport_of_driver(cc)) {
        rc = cc->connector->protodriver->write(cc, &batch[0].op->vbuf);
        sent = rc < 0 ? 0 : static_cast<int>(batch_bytes.size());
    } else {
        rc = fd_write_counted(cc->FD, batch_bytes.data(), static_cast<int>(batch_bytes.size()), &sent);
    }
    const int err = errno;
    int written = 0;
    for (int i = 0; i < n; i++) {
        bool whole = batch[i].end <= static_cast<size_t>(sent);
        after_write(cc, &batch[i], whole, err);
        written += whole ? 1 : 0;
    }
    if (batch_bytes.capacity() > 2 * kBatchBytes)
        std::string().swap(batch_bytes);
    return rc < 0 ? -2 : written;
}

}  // namespace

int connector_send_pending(connectorthread_t* ct, oppending_t* op, int check)
{
    connectorchild_t* cc = ct->cc;
    if (!connector_state_bound_or_connected(ct->state)) {
        CCLOG(cc, LOG_DEBUG, "not writing operation=0x%02lx trn=%d: the session is in state %d\n", op->operation,
              op->trn, ct->state);
        qepdu_free(op->qepdu);
        oppending_free(op);
        return -1;
    }
    if (held_by_unbind(cc, op)) {
        CCLOG(cc, LOG_DEBUG, "trn=%d waits: the peer asked to unbind\n", op->trn);
        cc_add_pending(cc, op, CSM_EVENT_NONE);
        return 0;
    }
    if (check && is_request(op) && !(op->flags & OP_FLAG_LOGOUT) && ct_window_is_full(ct)) {
        cc_add_pending(cc, op, CSM_EVENT_WINDOW_IS_FULL);
        return 0;
    }
    int rc = write_batch(ct, op, nullptr, 1);
    return rc < 0 ? rc : 0;
}

namespace {

/* connector_send_pendings; off_session writes though the session's
 * state is no longer connected. */
int send_listed(connectorthread_t* ct, pbuf_t* array, int* close, int* activity, int max, bool off_session)
{
    int written = 0;
    const int limit = max < 0 ? INT_MAX : std::max(max, 1);
    /* Off a session the listed PDUs stay: the session's close hands the
     * entries of its requests back, where dropping a request here would
     * lose its entry. */
    while (pbuf_size(array) > 0 && written < limit && (off_session || connector_state_bound_or_connected(ct->state))) {
        if (held_by_unbind(ct->cc, static_cast<const oppending_t*>(pbuf_getat(array, 0))))
            break;
        auto* op = static_cast<oppending_t*>(pbuf_extractfirst(array));
        int rc = write_batch(ct, op, array, limit - written);
        if (rc == -2) {
            if (close != nullptr)
                *close = 1;
            cc_wakeup(ct->cc, CSM_EVENT_READ_FATAL);
            break;
        }
        if (rc < 0)
            break;
        if (activity != nullptr && rc > 0)
            *activity = 1;
        written += rc;
    }
    return pbuf_size(array);
}

int send_replies(connectorthread_t* ct, int (*send)(connectorthread_t*, pbuf_t*, int*, int*, int))
{
    connectorchild_t* cc = ct->cc;
    int close = 0, activity = 0;
    connector_write_pending_list(ct, cc->pending_replies_lock, cc->pending_replies, send, &close, &activity, -1,
                                 &ct->pending_replies);
    if (close)
        cc_bounce(cc);
    return activity;
}

}  // namespace

int connector_send_pendings(connectorthread_t* ct, pbuf_t* array, int* close, int* activity, int max)
{
    return send_listed(ct, array, close, activity, max, false);
}

int connector_write_pending_list(connectorthread_t* ct, mutex_t* lock, pbuf_t* list,
                                 int (*send)(connectorthread_t*, pbuf_t*, int*, int*, int), int* close,
                                 int* activity, int max, int* left)
{
    pbuf_t batch;
    pbuf_init(&batch, 8, 0, PBUF_NOTOWNED);
    {
        mutex_guard guard(lock);
        while (max < 0 || pbuf_size(&batch) < std::max(max, 1)) {
            void* op = pbuf_extractfirst(list);
            if (op == nullptr)
                break;
            pbuf_append(&batch, op);
        }
        if (pbuf_size(&batch) == 0) {
            *left = pbuf_size(list);
            pbuf_destroy(&batch);
            return 0;
        }
    }
    const int taken = pbuf_size(&batch);
    const int unsent = send(ct, &batch, close, activity, max);
    mutex_guard guard(lock);
    for (int i = unsent; i > 0; i--)
        pbuf_insert(list, pbuf_getat(&batch, i - 1));
    *left = pbuf_size(list);
    pbuf_destroy(&batch);
    return taken - unsent;
}

int connector_send_replies(connectorthread_t* ct) { return send_replies(ct, connector_send_pendings); }

int connector_send_last_replies(connectorthread_t* ct)
{
    return send_replies(ct, [](connectorthread_t* t, pbuf_t* array, int* close, int* activity, int max) {
        return send_listed(t, array, close, activity, max, true);
    });
}

int cc_testandclear(connectorchild_t* cc)
{
    mutex_guard guard(cc->threadlock);
    return cc->flags & (CC_FLAG_WAITLOCK | CC_FLAG_WRITER_PAUSED);
}

int cc_testandclear_reader(connectorchild_t* cc)
{
    mutex_guard guard(cc->threadlock);
    int bits = cc->flags & CC_FLAG_READER_PAUSED;
    if (cc->readerthreadstate == ZEKTHREADSTATE_DEAD)
        bits |= 1;
    return bits;
}

void connector_foreach_instance(void (*func)(connectorchild_t* cc, void* arg), void* arg)
{
    struct Walk {
        void (*func)(connectorchild_t*, void*);
        void* arg;
    } walk{func, arg};
    connector_foreach(
        [](connector_t* c, void* data) {
            auto* w = static_cast<Walk*>(data);
            if ((connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED) || c->children == nullptr)
                return;
            mutex_guard guard(c->childlock);
            for (int i = 0; i < pbuf_size(c->children); i++) {
                auto* cc = static_cast<connectorchild_t*>(pbuf_getat(c->children, i));
                if (cc != nullptr)
                    w->func(cc, w->arg);
            }
        },
        &walk);
}
