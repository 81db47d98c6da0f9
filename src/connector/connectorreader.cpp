#include "connector/connectorreader.h"

#include "base/io.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/ccops.h"
#include "connector/ccsession.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorpause.h"
#include "connector/connectorqueue.h"
#include "connector/connectorregistry.h"
#include "connector/connectorsend.h"
#include "connector/proxystate.h"
#include "connector/roadhooks.h"

namespace {

int run_reader(void* ptr, zekthread_t* self) { return connector_reader(static_cast<connectorchild_t*>(ptr), self); }

/* Waits (bounded) until the reader reports itself DEAD. */
bool await_reader_dead(connectorchild_t* cc, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (cc_getreaderstate(cc) == ZEKTHREADSTATE_DEAD)
            return true;
        xpause(10);
    }
    return cc_getreaderstate(cc) == ZEKTHREADSTATE_DEAD;
}

/* Holds the reader while more replies wait than the bound allows; 1 when
 * it held. The worker signals the condition after writing. */
bool hold_for_replies(connectorchild_t* cc)
{
    if (cc_count_locked(cc->pending_replies, cc->pending_replies_lock) <=
        connectorthreads_tunables.max_pending_replies)
        return false;
    /* The entries of the passes read so far are not left waiting for
     * their senders while the reader waits for the writer. */
    connector_flush_wakes();
    zekcond_lock(cc->cond);
    int rc = zekcond_wait(cc->cond, connectorthreads_tunables.reader_pause_ms);
    /* The worker waits on the same condition: a wake-up meant for it is
     * passed on. */
    if (rc == 0)
        zekcond_signal_locked(cc->cond);
    zekcond_unlock(cc->cond);
    return true;
}

void reader_failed(connectorchild_t* cc)
{
    cc_setflags(cc, CC_FLAG_ABORT);
    cc_setstate(cc, ZEKTHREADSTATE_IDLE);
    QE* qe = nullptr;
    {
        mutex_guard guard(cc->queuelock);
        qe = cc->qe;
        cc->qe = nullptr;
    }
    if (qe != nullptr)
        connector_outcome_broken(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, -2);
}

/* One pass of the reader; false when it must leave. */
bool reader_pass(connectorthread_t* ct, zekthread_t* self)
{
    connectorchild_t* cc = ct->cc;
    ct_update(ct);
    {
        mutex_guard guard(cc->threadlock);
        cc->reader_alive_at = ct->now.tv_sec;
    }
    CCLOG(cc, LOG_DEBUG2, "Connector has state 0x%02x and reader state 0x%02x\n", ct->state, ct->reader_state);
    if (!connector_state_bound_or_connected(ct->state) || ct_is_terminating(ct) ||
        ct->reader_state == ZEKTHREADSTATE_IDLE || zekthread_stop_requested(self))
        return false;
    /* The answers of the pass go before the reader pauses: a writer with
     * a report waits for them, and would hold the pause up. */
    if ((ct->cc_flags & CC_FLAG_PAUSE_READER) != 0)
        connector_flush_replies(ct);
    connector_checkrefresh(cc, 1);
    if ((ct->cc_flags & CC_FLAG_KICK) != 0) {
        if (ct->pending_replies == 0) {
            CCLOG(cc, LOG_DEBUG2, "bounce afterwards\n");
            cc_setstate(cc, ZEKTHREADSTATE_IDLE);
            return false;
        }
        CCLOG(cc, LOG_DEBUG2, "bounce soon\n");
        connector_flush_wakes();
        xpause(static_cast<unsigned>(connectorthreads_tunables.reader_pause_ms));
        return true;
    }
    if (ct_handle_unbind(ct) || hold_for_replies(cc))
        return true;
    auto read = cc->connector->protodriver->func_readoperation;
    if (read == nullptr) {
        xpause(static_cast<unsigned>(connectorthreads_tunables.reader_deadline_ms));
        return true;
    }
    deadline_t deadline;
    deadline_init_usecs(0, connectorthreads_tunables.reader_deadline_ms * 1000L, &deadline);
    int rc = read(ct, &deadline);
    /* The answers of what was read go to the writer together once the
     * bytes already read are used up; the peer's unbind waits for its
     * answer to be handed over. */
    if (rc != 0 || ZEK_RELAXED_LOAD(cc->unbindreceived) != 0 || fd_input_buffered(cc->FD) == 0)
        connector_flush_replies(ct);
    if (rc == 0) {
        connector_readok(cc);
    } else if (rc == -2) {
        reader_failed(cc);
        return false;
    }
    return true;
}

}  // namespace

void cc_stopreader(connectorchild_t* cc)
{
    if (cc_getreaderstate(cc) == ZEKTHREADSTATE_DEAD)
        return;
    cc_setreaderstate(cc, ZEKTHREADSTATE_IDLE);
    int ms = connectorthreads_tunables.reader_stop_ms;
    if (await_reader_dead(cc, ms))
        return;
    /* A reader inside a driver's read that does not return in time is
     * cut off from the descriptor. */
    cc_setflags(cc, CC_FLAG_ABORT);
    if (!await_reader_dead(cc, ms))
        CCLOG(cc, LOG_ERROR, "reader did not stop within %d ms\n", 2 * ms);
}

void connector_start_reader(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    if ((cc_getflags(cc) & CC_FLAG_ABORT) != 0 || ct->reader_state != ZEKTHREADSTATE_DEAD ||
        !connector_state_bound_or_connected(ct->state))
        return;
    mutex_guard guard(cc->readerlock);
    cc_setreaderstate(cc, ZEKTHREADSTATE_IDLE);
    cc->reader_starting = 1;
    if (zekthread_create(run_reader, cc) != 0) {
        cc->reader_starting = 0;
        cc_setreaderstate(cc, ZEKTHREADSTATE_DEAD);
        CCLOG(cc, LOG_ERROR, "could not create the reader thread\n");
        return;
    }
    ct->reader_state = ZEKTHREADSTATE_IDLE;
}

int connector_reader(connectorchild_t* cc, zekthread_t* self)
{
    CCLOG(cc, LOG_DEBUG, "enter with readerthread %p\n", static_cast<void*>(self));
    {
        mutex_guard guard(cc->readerlock);
        cc->readerthread = self;
        cc->reader_starting = 0;
    }
    connectorthread_t* ct = connectorthread_create(cc);
    ct->flags &= ~CT_FLAG_WRITER;
    ct->flags |= CT_FLAG_GATHER;
    /* A new session's reader owes nothing yet: a reader of an earlier
     * session that ended mid-pass left its mark behind. */
    __atomic_store_n(&cc->answers_owed, 0, __ATOMIC_SEQ_CST);
    cc_setreaderstate(cc, ZEKTHREADSTATE_CONNECTED);
    while (reader_pass(ct, self)) {
    }
    connectorthread_free(ct);
    connector_defer_pass(0);
    {
        mutex_guard guard(cc->readerlock);
        cc->readerthread = nullptr;
    }
    cc_setreaderstate(cc, ZEKTHREADSTATE_DEAD);
    CCLOG(cc, LOG_DEBUG, "terminating, final states %d/%d flags 0x%02x\n", cc_getstate(cc), cc_getreaderstate(cc),
          cc_getflags(cc));
    return 1;
}

int ct_handle_unbind(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    if (ZEK_RELAXED_LOAD(cc->unbindreceived) == 0)
        return 0;
    ct_update(ct);
    CCLOG(cc, LOG_DEBUG, "unbind=%d pending replies=%d requests out=%d proxy state %d flags 0x%02x\n",
          ZEK_RELAXED_LOAD(cc->unbindreceived), ct->pending_replies, ct->opssent, ct->proxy_state, ct->cc_flags);
    if (ct->pending_replies > 0) {
        xpause(static_cast<unsigned>(connectorthreads_tunables.reader_pause_ms));
        return 1;
    }
    /* A request may have crossed the peer's unbind: its answer is still
     * read, or its message would be sent again after the next bind. */
    if (ct->unbind_deadline == 0)
        ct->unbind_deadline = ct->now.tv_sec + connectorthreads_tunables.reader_stop_ms / 1000;
    if (ct->opssent > 0 && ct->now.tv_sec <= ct->unbind_deadline)
        return 0;
    /* A proxied client's unbind is answered once its message-centre
     * sessions have unbound: the session stays for that answer, within
     * the same bound; past it the client goes unanswered. */
    const connector_proxy_t* proxy = connector_proxy();
    if (proxy->logout_pending != nullptr && proxy->logout_pending(cc)) {
        if (ct->now.tv_sec <= ct->unbind_deadline) {
            xpause(static_cast<unsigned>(connectorthreads_tunables.reader_pause_ms));
            return 1;
        }
        CCLOG(cc, LOG_WARNING, "the message centre sessions did not unbind in time, the unbind goes unanswered\n");
        if (proxy->take_logout_response != nullptr)
            proxy->take_logout_response(cc);
    }
    ct->unbind_deadline = 0;
    cc_setreaderstate(cc, ZEKTHREADSTATE_IDLE);
    cc_setbindtype(cc, BINDTYPE_RX);
    cc_setstate(cc, ZEKTHREADSTATE_IDLE);
    ZEK_RELAXED_STORE(cc->unbindreceived, 0);
    connector_logout(cc);
    return 1;
}

void connector_readok(connectorchild_t* cc)
{
    if ((cc_getflags(cc) & CC_FLAG_NEW_CONNECTION) == 0)
        return;
    cc_clearflags(cc, CC_FLAG_NEW_CONNECTION);
    xlog_cb(connectorchild_logcheck, cc, cc->connector->rotate_params, LOG_DEBUG2, "%s: %s\n", __func__, cc->nameno);
    ZEK_RELAXED_STORE(cc->failedconnects, 0);
}

int cc_interruptable_read(connectorchild_t* cc, vbuf_t* buf, int len, deadline_t* deadline)
{
    if (len <= 0)
        return 0;
    BUFF* fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return -2;
    struct timeval start_left = {};
    if (deadline != nullptr)
        deadline_remains(deadline, &start_left);
    int missing = len;
    bool arrived = false;
    while (missing > 0) {
        struct timeval left = {};
        deadline_t piece_deadline;
        if (deadline != nullptr) {
            if (deadline_remains(deadline, &left) < 0)
                break;
            if (left.tv_sec >= 1)
                left = {1, 0};
            deadline_init_usecs(left.tv_sec, left.tv_usec, &piece_deadline);
        } else {
            deadline_init(1, &piece_deadline);
        }
        char piece[16];
        int want = missing < static_cast<int>(sizeof piece) ? missing : static_cast<int>(sizeof piece);
        int n = xbreadt(fb, piece, want, &piece_deadline);
        if (n == -2) {
            missing = -2;
            break;
        }
        if (n > 0) {
            vbuf_append2(buf, piece, n);
            missing -= n;
            if (!arrived && deadline != nullptr)
                deadline_init_usecs(start_left.tv_sec, start_left.tv_usec, deadline);
            arrived = true;
            continue;
        }
        if (deadline == nullptr || (cc_getflags(cc) & CC_FLAG_TERMINATE) != 0)
            break;
        /* A reload pause does not eat the peer's time. */
        struct timeval before = {};
        deadline_remains(deadline, &before);
        if (connector_checkrefresh(cc, 1) != 0)
            deadline_init_usecs(before.tv_sec, before.tv_usec, deadline);
    }
    fd_fb_release(cc->FD, fb);
    return missing;
}
