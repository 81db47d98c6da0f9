#include "connector/csm.h"

#include <event2/event.h>

#include "base/hooks.h"
#include "base/io.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "connector/ccconn.h"
#include "connector/cclog.h"
#include "connector/ccops.h"
#include "connector/ccsession.h"
#include "connector/connectorconnect.h"
#include "connector/connectorgate.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorpause.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreader.h"
#include "connector/connectorregistry.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "connector/connectorwindow.h"
#include "connector/csmevent.h"
#include "connector/proxystate.h"
#include "model/xlp.h"


/* Proxy flags: the partner closed. */
#define CSM_PROXYFLAG_CLOSING 0x100

namespace {

time_t now_secs() { return xgetsecs2(nullptr); }

/* The actions one step chose; carried out in this order after the lock
 * is released. */
struct Actions {
    bool add_session = false;
    bool take_entry = false;
    bool event_loop = false;
    bool connect = false;
    bool listen = false;
    bool send_replies = false;
    bool send_entry = false;
    bool drop_expired = false;
    bool send_requests = false;
    bool logout = false;
    bool logout_uncount = false;
    bool fail_entry = false;
    bool close = false;
    bool find_proxy = false;
    bool last_read = false;
    bool login = false;
    csm_state_t login_next = CSM_STATE_BIND_SENT;
    csm_event_t proxy_event = CSM_EVENT_NONE;
    bool notify = false;
    bool wait = false;
    /* The step waits for an event: through the event loop while the
     * session's loop is in use, else on the condition. */
    bool await_event = false;
    QE* entry = nullptr;   /* the entry to send */
    QE* failqe = nullptr;  /* the entry to fail */
    QE* handback = nullptr; /* the entry to queue again as it is */
};

/* The machine's lock: the mutex of the instance's condition. */
void lock(csm_t* csm) { zekcond_lock(csm->cond); }
void unlock(csm_t* csm) { zekcond_unlock(csm->cond); }

bool is_incoming(const connectorthread_t* ct) { return ct->cc->connector->type == CONNECTOR_TYPE_INCOMING; }

bool force_closed(const connectorthread_t* ct)
{
    return (ct->connector_flags[1] & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0;
}

bool holding(const connectorthread_t* ct)
{
    connector_t* c = ct->cc->connector;
    mutex_guard guard(c->reroutelock);
    return tv_compare(&c->holduntil, &ct->now) > 0;
}

/* Requests held because the peer asked to unbind wait for the session's
 * close, which hands their entries back: none is there to write. */
bool has_pending_requests(connectorchild_t* cc)
{
    return ZEK_RELAXED_LOAD(cc->unbindreceived) == 0 &&
           cc_count_locked(cc->pending_messages, cc->pending_messages_lock) > 0;
}

bool has_pending_replies(connectorchild_t* cc)
{
    return cc_count_locked(cc->pending_replies, cc->pending_replies_lock) > 0;
}

/* Requests wait and the window has room for the next. The reader may
 * take the answer that opens the window between the send path's look at
 * the window and its posting that the window is full: the answer's event
 * found the machine still sending and changed nothing, so no later event
 * would let the waiting requests out. The same comparison as the send
 * step's, so that a window that looks open here is one it writes into. */
bool window_opened(connectorthread_t* ct)
{
    return has_pending_requests(ct->cc) && cc_opssent_count(ct->cc) < ct->opsmaxoutstanding;
}

/* An outgoing session whose window is full without a request the
 * framework tracks (the driver keeps its one outstanding request itself,
 * and no expiry covers it) and that read nothing for IDLETIMEOUT. */
bool reply_overdue(csm_t* csm, connectorthread_t* ct)
{
    if (is_incoming(ct) || (csm->flags & CSM_FLAG_PROXY) != 0)
        return false;
    if (cc_opssent_count(ct->cc) > 0)
        return false;
    return connector_timedout(ct) != 0;
}

/* Step 4: a machine told to end heads for TERMINATED through closing;
 * true when it decided the step. */
bool terminate_step(csm_t* csm, csm_state_t entry)
{
    if ((csm->flags & CSM_FLAG_TERMINATE) == 0)
        return false;
    switch (entry) {
    case CSM_STATE_IDLE:
    case CSM_STATE_LISTENING:
    case CSM_STATE_ERROR:
    case CSM_STATE_CONNECTING: csm->state = CSM_STATE_TERMINATED; return true;
    case CSM_STATE_CONNECTED_OUT:
    case CSM_STATE_BIND_OUT:
    case CSM_STATE_BIND_SENT:
    case CSM_STATE_CONNECTED_IN: csm->state = CSM_STATE_DISCONNECTED; return true;
    case CSM_STATE_ACTIVE:
    case CSM_STATE_WINDOW_FULL: csm->state = CSM_STATE_CLOSING_OUT; return true;
    default: return false;
    }
}

/* Step 5: the session's read event, made on the first step that runs the
 * loop; it holds a reference on the descriptor until DISCONNECTED. */
void setup_read_event(csm_t* csm, connectorthread_t* ct, Actions& a)
{
    connectorchild_t* cc = ct->cc;
    BUFF* fb = fd_fb_get(cc->FD);
    if (fb == nullptr || fb->fd < 0) {
        fd_fb_release(cc->FD, fb);
        csm->state = CSM_STATE_STOP_PROXY;
        csm->flags &= ~CSM_FLAG_RUN_EVENT_LOOP;
        a.event_loop = false;
        return;
    }
    csm->read_event = event_new(csm->event_base, fb->fd, EV_READ | EV_PERSIST, csm_read_data, ct);
    csm->read_fb = fb;
    event_add(csm->read_event, nullptr);
    /* What the listener's gate read before the session began is in the
     * buffer already, and the socket may never become readable for it. */
    if (fd_input_buffered(cc->FD) > 0)
        event_active(csm->read_event, EV_READ, 0);
    CCLOG(cc, LOG_DEBUG2, "created read event for fd %d at %p\n", fb->fd, static_cast<void*>(csm->read_event));
}

/* The DISCONNECTED changes: the session's loop and read event go, the
 * entry still held is taken out to be failed. */
void disconnected(csm_t* csm, connectorthread_t* ct, Actions& a)
{
    csm->disconnect_after = 0;
    if (csm->read_event != nullptr) {
        event_free(csm->read_event);
        csm->read_event = nullptr;
    }
    fd_fb_release(ct->cc->FD, static_cast<BUFF*>(csm->read_fb));
    csm->read_fb = nullptr;
    csm->flags &= ~(CSM_FLAG_RUN_EVENT_LOOP | CSM_FLAG_SESSION_OK);
    a.failqe = csm->qe;
    a.fail_entry = csm->qe != nullptr;
    csm->qe = nullptr;
    csm->state = CSM_STATE_IDLE;
    csm->threadstate = ZEKTHREADSTATE_IDLE;
    a.close = true;
    a.notify = true;
}

void idle_step(csm_t* csm, connectorthread_t* ct, Actions& a)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    csm->flags &= CSM_FLAG_TERMINATE;
    a.event_loop = false;
    if (force_closed(ct) || holding(ct)) {
        a.wait = true;
        return;
    }
    if (ct->state == ZEKTHREADSTATE_ERROR) {
        /* A failed connect put the instance into back-off. */
        csm->state = CSM_STATE_ERROR;
        return;
    }
    if (is_incoming(ct)) {
        csm->state = CSM_STATE_LISTENING;
        return;
    }
    if (cc->instance < c->persistent_instances && (ct->connector_flags[0] & CONNECTOR_FLAGBIT_STATIC) != 0) {
        csm->state = CSM_STATE_CONNECTING;
        return;
    }
    if (csm->qe == nullptr)
        csm->qe = ct_getqeorwait(ct, QE_MATCH_LOCKED, nullptr);
    if (csm->qe != nullptr)
        csm->state = CSM_STATE_CONNECTING;
    else
        a.wait = true;
}

void error_step(csm_t* csm, connectorthread_t* ct, Actions& a)
{
    a.event_loop = false;
    time_t until = ZEK_RELAXED_LOAD(ct->cc->maxfailedtime);
    if (ct->now.tv_sec < until) {
        ct->next.tv_sec = until;
        ct->next.tv_usec = 0;
        a.wait = true;
        return;
    }
    csm->state = CSM_STATE_IDLE;
    csm->threadstate = ZEKTHREADSTATE_IDLE;
    a.notify = true;
}

/* The ACTIVE rules, in order. */
void active_step(csm_t* csm, connectorthread_t* ct, Actions& a)
{
    connectorchild_t* cc = ct->cc;
    bool proxy = (csm->flags & CSM_FLAG_PROXY) != 0;
    if ((csm->flags & CSM_FLAG_ALL_PROXIES_GONE) != 0) {
        csm->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
        csm->state = CSM_STATE_CLOSING_OUT;
        a.await_event = true;
        return;
    }
    if (!is_incoming(ct)) {
        ct_keepalive(ct);
        bool closing = proxy ? (cc_getproxyflags(cc) & CSM_PROXYFLAG_CLOSING) != 0 : connector_timedout(ct) != 0;
        if (closing) {
            csm->state = CSM_STATE_CLOSING_OUT;
            a.event_loop = false;
            return;
        }
    } else if (!proxy && connector_timedout(ct) != 0) {
        /* An idle incoming session is closed as the serve loop does. */
        csm->state = CSM_STATE_CLOSING_OUT;
        a.event_loop = false;
        return;
    }
    if ((ct->cc_flags & CC_FLAG_KICK) != 0) {
        csm->state = CSM_STATE_CLOSING_OUT;
        a.event_loop = false;
        return;
    }
    bool receive_only = is_incoming(ct) ? ct->bindtype == BINDTYPE_TX : ct->bindtype == BINDTYPE_RX;
    if (!proxy && receive_only) {
        a.await_event = true;
        return;
    }
    if (csm->qe != nullptr) {
        a.entry = csm->qe;
        csm->qe = nullptr;
    } else {
        a.take_entry = true;
    }
    a.send_entry = true;
    a.send_requests = true;
    a.drop_expired = true;
    a.send_replies = proxy;
    a.await_event = true;
}

/* Step 7: the entry state decides the changes and the actions. */
void state_step(csm_t* csm, connectorthread_t* ct, csm_state_t entry, Actions& a)
{
    connectorchild_t* cc = ct->cc;
    switch (entry) {
    case CSM_STATE_IDLE: idle_step(csm, ct, a); break;
    case CSM_STATE_LISTENING:
        if (force_closed(ct)) {
            csm->state = CSM_STATE_IDLE;
            break;
        }
        a.listen = true;
        break;
    case CSM_STATE_FAILED:
        if (csm->qe != nullptr) {
            QE* qe = csm->qe;
            csm->qe = nullptr;
            /* Handed on after the lock is released. */
            a.failqe = qe;
        }
        csm->state = CSM_STATE_IDLE;
        break;
    case CSM_STATE_ERROR: error_step(csm, ct, a); break;
    case CSM_STATE_CONNECTING: a.connect = true; break;
    case CSM_STATE_CONNECTED_OUT:
        csm->flags |= CSM_FLAG_RUN_EVENT_LOOP;
        if (ct->proxy_state != PROXY_FREE) {
            csm->flags |= CSM_FLAG_PROXY;
            csm->state = CSM_STATE_PROXY_BEFORE_BIND;
        } else {
            csm->state = CSM_STATE_BIND_OUT;
        }
        csm->threadstate = ZEKTHREADSTATE_CONNECTED;
        a.notify = true;
        break;
    case CSM_STATE_BIND_OUT:
        csm->state = CSM_STATE_BIND_SENT;
        a.login = true;
        a.login_next = CSM_STATE_BIND_SENT;
        a.event_loop = false;
        break;
    case CSM_STATE_BIND_SENT:
        /* A login never answered expires like any request: the session
         * is then closed and made again as after a refused login. */
        a.drop_expired = true;
        a.await_event = true;
        break;
    case CSM_STATE_SET_BOUND:
        csm->state = CSM_STATE_ACTIVE;
        csm->threadstate = ZEKTHREADSTATE_BOUND;
        a.notify = true;
        a.event_loop = false;
        break;
    case CSM_STATE_CONNECTED_IN:
        if ((csm->flags & CSM_FLAG_ALL_PROXIES_GONE) != 0) {
            csm->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
            csm->state = CSM_STATE_DISCONNECTED;
        } else if (ct->now.tv_sec - csm->accepted_at >= connector_login_timeout(cc->connector)) {
            /* A client that does not log in in time gives its instance
             * back. */
            CCLOG(cc, LOG_DEBUG, "no login within %d seconds\n", connector_login_timeout(cc->connector));
            csm->state = CSM_STATE_DISCONNECTED;
            a.event_loop = false;
            break;
        }
        a.await_event = true;
        break;
    case CSM_STATE_BOUND:
        a.event_loop = false;
        if ((csm->flags & CSM_FLAG_ADD_SESSION) != 0) {
            csm->flags = (csm->flags & ~CSM_FLAG_ADD_SESSION) | CSM_FLAG_SESSION_OK;
            a.add_session = true;
        }
        if ((csm->flags & CSM_FLAG_BIND_RESPONSE_SENT) != 0) {
            csm->flags &= ~CSM_FLAG_BIND_RESPONSE_SENT;
            csm->state = (csm->flags & CSM_FLAG_PROXY) != 0 ? CSM_STATE_BOUND_SEND_REPLY : CSM_STATE_SET_BOUND;
        } else {
            /* The answer to the login is not written yet: wait for it
             * instead of spinning. */
            a.wait = true;
        }
        break;
    case CSM_STATE_BOUND_SEND_REPLY:
        csm->state = CSM_STATE_SET_BOUND;
        a.send_replies = true;
        a.event_loop = false;
        break;
    case CSM_STATE_ACTIVE: active_step(csm, ct, a); break;
    case CSM_STATE_SEND_PDUS: {
        bool requests = has_pending_requests(cc);
        bool replies = has_pending_replies(cc);
        a.send_requests = requests;
        a.send_replies = replies;
        if (!requests && !replies)
            csm->state = CSM_STATE_ACTIVE;
        a.drop_expired = true;
        if (requests || replies)
            a.event_loop = false;
        else
            a.await_event = true;
        break;
    }
    case CSM_STATE_WINDOW_FULL:
        if (window_opened(ct)) {
            csm->state = CSM_STATE_SEND_PDUS;
            a.event_loop = false;
            break;
        }
        a.drop_expired = true;
        a.await_event = true;
        if (reply_overdue(csm, ct)) {
            /* A driver that keeps its one request itself (HTTP) gets a
             * last read, which reports the request; then the session
             * ends, as the expiry of a tracked request ends it. */
            a.last_read = true;
            a.await_event = false;
            a.event_loop = false;
        }
        break;
    case CSM_STATE_CLOSING_OUT:
        if ((ct->cc_flags & CC_FLAG_KICK) != 0) {
            csm->state = CSM_STATE_DISCONNECTED;
        } else {
            csm->disconnect_after = ct->now.tv_sec + csm_tunables.logout_grace_secs;
            a.logout = true;
        }
        a.send_replies = true;
        a.proxy_event = CSM_EVENT_UNBIND;
        a.event_loop = false;
        break;
    case CSM_STATE_UNBIND_SENT: a.await_event = true; break;
    case CSM_STATE_DISCONNECTED: disconnected(csm, ct, a); a.event_loop = false; break;
    case CSM_STATE_GET_PROXY_IN:
        a.find_proxy = true;
        a.await_event = true;
        break;
    case CSM_STATE_PROXY_SLAVE_BIND:
        csm->state = CSM_STATE_PROXY_SLAVE_BINDING;
        a.proxy_event = CSM_EVENT_BIND;
        a.event_loop = false;
        break;
    case CSM_STATE_PROXY_SLAVE_BINDING:
        if ((csm->flags & CSM_FLAG_ALL_PROXIES_GONE) != 0) {
            csm->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
            csm->state = CSM_STATE_DISCONNECTED;
            break;
        }
        a.send_replies = true;
        a.await_event = true;
        break;
    case CSM_STATE_PROXY_BEFORE_BIND:
        if ((csm->flags & CSM_FLAG_PROXY_CAN_BIND) != 0) {
            csm->state = CSM_STATE_PROXY_BIND_OUT;
            a.event_loop = false;
        } else {
            a.await_event = true;
        }
        break;
    case CSM_STATE_PROXY_BIND_OUT:
        csm->state = CSM_STATE_PROXY_BIND_SENT;
        a.login = true;
        a.login_next = CSM_STATE_PROXY_BIND_SENT;
        a.event_loop = false;
        break;
    case CSM_STATE_PROXY_BIND_SENT: a.await_event = true; break;
    case CSM_STATE_PROXY_SLAVE_BOUND:
        csm->state = CSM_STATE_SET_BOUND;
        a.proxy_event = CSM_EVENT_SLAVE_IS_BOUND;
        a.event_loop = false;
        break;
    case CSM_STATE_STOP_PROXY:
        csm->state = CSM_STATE_DISCONNECTED;
        a.send_replies = true;
        a.proxy_event = CSM_EVENT_UNBIND;
        a.event_loop = false;
        break;
    default: a.await_event = true; break;
    }
}

/* Steps 2 to 9 under the lock: the decision of one step. */
void decide(csm_t* csm, connectorthread_t* ct, csm_state_t entry, Actions& a, int* notify)
{
    connectorchild_t* cc = ct->cc;
    csm->threadstate = ct->state;
    thread_state_t entry_threadstate = csm->threadstate;
    if (csm->qe != nullptr)
        CCLOG(cc, LOG_DEBUG, "enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x qe `%s' at %p\n",
              static_cast<void*>(csm), entry, csm_state_name(entry), csm->flags, csm_flag_name(csm), ct->cc_flags,
              qe_id_s(csm->qe), static_cast<void*>(csm->qe));
    else
        CCLOG(cc, LOG_DEBUG, "enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x\n",
              static_cast<void*>(csm), entry, csm_state_name(entry), csm->flags, csm_flag_name(csm), ct->cc_flags);
    if (csm->disconnect_after > 0 && csm->disconnect_after < ct->now.tv_sec)
        csm->state = CSM_STATE_DISCONNECTED;
    if (terminate_step(csm, entry)) {
        /* The entry taken to connect for has not been tried: it waits
         * for the next instance as it was. */
        if (csm->state == CSM_STATE_TERMINATED && csm->qe != nullptr) {
            a.handback = csm->qe;
            csm->qe = nullptr;
        }
    } else {
        a.event_loop = (csm->flags & CSM_FLAG_RUN_EVENT_LOOP) != 0;
        if (a.event_loop && csm->read_event == nullptr)
            setup_read_event(csm, ct, a);
        csm_state_t current = csm->state;
        if ((csm->flags & CSM_FLAG_UNBIND) != 0 &&
            (current == CSM_STATE_CONNECTING || current == CSM_STATE_ACTIVE || current == CSM_STATE_SEND_PDUS)) {
            /* Closing takes over: no new entry goes into this session. */
            csm->flags &= ~CSM_FLAG_UNBIND;
            csm->state = CSM_STATE_CLOSING_OUT;
            cc_setflags(cc, CC_FLAG_CLOSING);
            a.event_loop = false;
        } else {
            state_step(csm, ct, entry, a);
        }
    }
    /* Without the session's loop a step that waits for an event waits on
     * the condition, never spinning. */
    if (a.await_event && !a.event_loop)
        a.wait = true;
    if (a.wait) {
        csm_wait(csm, ct);
        entry_threadstate = ct->state;
    }
    if (csm->threadstate != entry_threadstate)
        cc_setstate2(cc, csm->threadstate, notify);
}

void run_event_loop(csm_t* csm, connectorthread_t* ct)
{
    CCLOG(ct->cc, LOG_DEBUG2, "run event loop with base at %p\n", static_cast<void*>(csm->event_base));
    struct timeval limit = {csm_tunables.loop_ms / 1000, (csm_tunables.loop_ms % 1000) * 1000};
    event_add(csm->timer_event, &limit);
    event_base_dispatch(csm->event_base);
    event_del(csm->timer_event);
}

void listen_action(csm_t* csm, connectorthread_t* ct, int* notify)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG2, "hanging on the connector lock\n");
    int unlocked = 0;
    if (cc_lock_connector(cc) && cc_poll(cc, csm_tunables.listen_poll_ms, &unlocked) == 0) {
        ZEK_RELAXED_STORE(cc->lastop, now_secs());
        lock(csm);
        csm->threadstate = ZEKTHREADSTATE_CONNECTED;
        csm->flags |= CSM_FLAG_RUN_EVENT_LOOP;
        csm->accepted_at = now_secs();
        if (c->proxies != nullptr && connector_proxy()->link != nullptr) {
            csm->flags |= CSM_FLAG_PROXY;
            csm->state = CSM_STATE_GET_PROXY_IN;
        } else {
            csm->state = CSM_STATE_CONNECTED_IN;
        }
        unlock(csm);
        *notify = 1;
    }
    if (!unlocked)
        mutex_unlock(c->lock);
}

void post_proxies(connectorchild_t* cc, csm_event_t event)
{
    if (auto wakeup_all = connector_proxy()->wakeup_all)
        wakeup_all(cc, event);
}

void logout_action(csm_t* csm, connectorthread_t* ct, bool uncount)
{
    connectorchild_t* cc = ct->cc;
    if (uncount)
        cc_remove_session(cc);
    if (cc->connector->protodriver->func_logout != nullptr) {
        cc->connector->protodriver->func_logout(ct);
        csm_handle_event(csm, CSM_EVENT_UNBIND_SENT, nullptr);
    } else {
        csm_handle_event(csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
    }
}

void close_action(connectorchild_t* cc)
{
    if (auto disconnect = connector_proxy()->disconnect)
        disconnect(cc);
    cc_remove_session(cc);
    /* No reader thread runs under the machine, whatever reader state a
     * driver set: the close must not wait for one, and the next
     * connection may start at once. */
    cc_setreaderstate(cc, ZEKTHREADSTATE_DEAD);
    connector_disconnect(cc);
    cc_clearflags(cc, CC_FLAG_CLOSING);
}

void find_proxy_action(csm_t* csm, connectorchild_t* cc)
{
    auto link = connector_proxy()->link;
    if (link != nullptr && link(cc) != 0) {
        csm_handle_event(csm, CSM_EVENT_CONNECTED, nullptr);
        post_proxies(cc, CSM_EVENT_OK_TO_CONNECT);
    } else {
        csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
    }
}

/* Step 10: the chosen actions, in order, without the lock. */
void act(csm_t* csm, connectorthread_t* ct, Actions& a, int notify)
{
    connectorchild_t* cc = ct->cc;
    if (a.add_session)
        cc_add_session(cc);
    if (a.take_entry)
        a.entry = ct_getqeorwait(ct, 0, nullptr);
    if (a.entry == nullptr && a.event_loop)
        run_event_loop(csm, ct);
    if (a.connect)
        csm_handle_event(csm, csm_connect(csm, ct) == 0 ? CSM_EVENT_CONNECTED : CSM_EVENT_READ_FATAL, nullptr);
    if (a.login)
        csm_login(csm, ct, a.login_next);
    if (a.listen)
        listen_action(csm, ct, &notify);
    if (a.send_replies)
        connector_send_replies(ct);
    if (a.send_entry && a.entry != nullptr)
        ct_send_qe(ct, a.entry);
    if (a.last_read) {
        CCLOG(cc, LOG_DEBUG, "no reply within idletimeout %d, closing the session\n", cc->connector->idletimeout);
        csm_do_read(ct);
        csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
    }
    if (a.drop_expired && connector_ccops_expired(ct) > 0)
        csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
    if (a.send_requests && connector_send_all_messages(ct, nullptr) == -1)
        csm_handle_event(csm, CSM_EVENT_WINDOW_IS_FULL, nullptr);
    if (a.logout)
        logout_action(csm, ct, a.logout_uncount);
    if (a.handback != nullptr) {
        CCLOG(cc, LOG_DEBUG, "qe `%s' goes back: the instance ends before it connected\n", qe_id_s(a.handback));
        connector_addqe(cc->connector, a.handback);
    }
    if (a.fail_entry && a.failqe != nullptr)
        connector_outcome_broken(cc, a.failqe, 0, CONNECTOR_EVENT_SEND, 0, -2);
    else if (a.failqe != nullptr)
        connector_outcome_refused(cc, a.failqe, XLP_SMSCOP_SEND, CONNECTOR_EVENT_CONNECT, 0, 1, nullptr);
    if (a.close)
        close_action(cc);
    if (a.find_proxy)
        find_proxy_action(csm, cc);
    if (a.proxy_event != CSM_EVENT_NONE)
        post_proxies(cc, a.proxy_event);
    if (notify)
        hook_call_void(connector_notifier()->state_change, cc, csm->threadstate);
}

/* The current entry handed to the connect is taken back when the
 * failure did not consume it: FAILED then retries it once. */
void take_back_entry(csm_t* csm, connectorchild_t* cc)
{
    lock(csm);
    {
        mutex_guard guard(cc->queuelock);
        if (cc->qe != nullptr && cc->qe == csm->qe)
            cc->qe = nullptr;
        else
            csm->qe = nullptr;
    }
    unlock(csm);
}

/* Client-side TLS on a fresh connection; false after reporting the
 * failure. */
bool start_tls(connectorchild_t* cc, const char* host, const char* port, vbuf_t* tlsversion)
{
    connector_t* c = cc->connector;
    if (c->sslinfo == nullptr || c->tls != 0 || fd_ssl_new(cc->FD, c->sslinfo, 1, host, tlsversion) != 0)
        return true;
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, host, port, nullptr);
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 13);
    cc_unregister_instance(cc);
    cc_close_descriptor(cc);
    return false;
}

}  // namespace

void csm_wait(csm_t* csm, connectorthread_t* ct)
{
    int ms = connector_waittime(&ct->now, &ct->next);
    if (ms > csm_tunables.loop_ms)
        ms = csm_tunables.loop_ms;
    CCLOG(ct->cc, LOG_DEBUG2, "wait for at most %d ms\n", ms);
    zekcond_wait(csm->cond, ms);
    ct->state = csm->threadstate;
}

int csm_run(csm_t* csm, connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_checkrefresh(cc, 0);
    lock(csm);
    csm_state_t entry = csm->state;
    unlock(csm);
    if (entry == CSM_STATE_SEND_PDUS)
        ct_update(ct);
    else
        ct_update2(ct, CT_UPDATE_STATE);
    Actions a;
    int notify = 0;
    lock(csm);
    decide(csm, ct, entry, a, &notify);
    csm_state_t state = csm->state;
    unlock(csm);
    act(csm, ct, a, notify);
    return state == CSM_STATE_TERMINATED ? 0 : 1;
}

int csm_connect(csm_t* csm, connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    ZEK_RELAXED_STORE(cc->lastop, now_secs());
    cc->nopssentsession = 0;
    cc_register_instance(cc);
    cc_clearflags(cc, CC_FLAG_ABORT);
    lock(csm);
    {
        mutex_guard guard(cc->queuelock);
        cc->qe = csm->qe;
    }
    unlock(csm);
    char* host = nullptr;
    vbuf_t port;
    vbuf_init0(&port);
    int sock = ct_make_connection(ct, c->full_url, &host, &port);
    if (sock < 0) {
        cc_unregister_instance(cc);
        take_back_entry(csm, cc);
        vbuf_freeptr(&port);
        return -1;
    }
    {
        mutex_guard guard(cc->queuelock);
        cc->qe = nullptr;
    }
    cc_new_connection(cc, sock);
    vbuf_t tlsversion;
    vbuf_init0(&tlsversion);
    bool ok = start_tls(cc, host, vbuf_tostring(&port), &tlsversion);
    if (ok) {
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, host, vbuf_tostring(&port),
                                    vbuf_nonempty_string(&tlsversion));
        if (c->waitdelay > 0)
            xpause(static_cast<unsigned>(c->waitdelay) * 100);
    }
    vbuf_freeptr(&tlsversion);
    vbuf_freeptr(&port);
    return ok ? 0 : -1;
}

void csm_login(csm_t* csm, connectorthread_t* ct, csm_state_t next)
{
    auto login = ct->cc->connector->protodriver->func_login;
    int rc = login != nullptr ? login(ct, nullptr) : 0;
    lock(csm);
    /* The state was set to next before the login was sent, so that a
     * response read meanwhile finds it; a refusal or a driver without
     * login decides now, unless the session ended meanwhile. */
    if (csm->state == next) {
        if (rc != 0)
            csm->state = CSM_STATE_DISCONNECTED;
        else if (login == nullptr)
            csm->state = CSM_STATE_SET_BOUND;
    }
    unlock(csm);
}

void csm_read_data(int fd, short mask, void* arg)
{
    auto* ct = static_cast<connectorthread_t*>(arg);
    CCLOG(ct->cc, LOG_DEBUG2, "enter with mask 0x%02x for fd %d\n", mask, fd);
    if ((mask & EV_READ) != 0)
        csm_do_read(ct);
}

void csm_do_read(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    csm_t* csm = cc->csm;
    auto read = cc->connector->protodriver->func_readoperation;
    if (read == nullptr)
        return;
    deadline_t first;
    deadline_init_usecs(0, csm_tunables.first_read_ms * 1000L, &first);
    deadline_t* deadline = &first;
    for (;;) {
        connector_checkrefresh(cc, 0);
        lock(csm);
        CCLOG(cc, LOG_DEBUG2, "csm at %p in state %d (%s) has flags 0x%02x (%s)\n", static_cast<void*>(csm),
              csm->state, csm_state_name(csm->state), csm->flags, csm_flag_name(csm));
        unlock(csm);
        int rc = read(ct, deadline);
        deadline = nullptr;
        if (rc == 0) {
            connector_readok(cc);
            if (is_incoming(ct))
                ZEK_RELAXED_STORE(cc->lastop, now_secs());
        } else if (rc == -1) {
            return;
        } else if (rc == -2) {
            csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
            return;
        }
    }
}
