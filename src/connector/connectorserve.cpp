#include "connector/connectorserve.h"

#include <cstring>

#include "base/dns.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/qstats.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectorentry.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorpause.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreader.h"
#include "connector/connectorregistry.h"
#include "connector/connectorrequeue.h"
#include "connector/connectorsend.h"
#include "connector/csmevent.h"
#include "connector/proxystate.h"
#include "connector/roadhooks.h"
#include "daemon/run.h"
#include "model/qeutil.h"

namespace {

/* Whether a failed send is the session's end rather than the entry's
 * fault: the connection broke during the write, or the session was no
 * longer up when the driver came to write. */
bool session_lost(connectorchild_t* cc, int rc)
{
    return rc == SEND_CONNECTION_LOST || !connector_isconnected(cc);
}

bool is_bound_or_connected(thread_state_t state) { return connector_state_bound_or_connected(state) != 0; }

/* Waits on the instance's condition until the view's next (at most one
 * second), or until the instance is woken. */
void wait_until_next(connectorthread_t* ct)
{
    zekcond_t* cond = ct->cc->cond;
    if (cond == nullptr)
        return;
    zekcond_lock(cond);
    connector_waitfornext(ct->cc, &ct->now, &ct->next);
    zekcond_unlock(cond);
}

bool uses_own_loop(protocol_t protocol)
{
    switch (protocol) {
    case PROTOCOL_HTTP:
    case PROTOCOL_SMTP:
    case PROTOCOL_EBE:
    case PROTOCOL_GSM:
    case PROTOCOL_DLL:
        return true;
    default:
        return protocol >= PROTOCOL_MM1 && protocol <= PROTOCOL_CMGPAP;
    }
}

/* Makes qe (may be NULL) the instance's current entry; the one it
 * replaces is returned. */
QE* swap_current(connectorchild_t* cc, QE* qe)
{
    mutex_guard guard(cc->queuelock);
    QE* old = cc->qe;
    cc->qe = qe;
    return old;
}

/* Whether sending is allowed by the instance's own state (steps 1 to 6
 * of sending one entry). */
bool may_send(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    bool allowed = true;
    if (ct->cc_flags & CC_FLAG_BOUNCE) {
        CCLOG(cc, LOG_DEBUG2, "Shouldn't send anything, instance is bouncing.\n");
        allowed = false;
    } else if (ct->connector_flags[1] & CONNECTOR_FLAGBIT_FORCED_CLOSE) {
        CCLOG(cc, LOG_DEBUG2, "Shouldn't send anything, instance is forced closed.\n");
        allowed = false;
    } else if (ZEK_RELAXED_LOAD(cc->unbindreceived) != 0) {
        /* The peer is closing the session: a new entry waits for the next one. */
        CCLOG(cc, LOG_DEBUG2, "Shouldn't send anything, the peer asked to unbind.\n");
        allowed = false;
    }
    int proxyflags = cc_getproxyflags(cc);
    if (!(proxyflags & PROXY_FLAG_RAW) && ct->pending_messages + ct->opssent >= ct->opsmaxpending) {
        CCLOG(cc, LOG_DEBUG2, "maxpending reached (pending %d, sent %d, max %d)\n", ct->pending_messages, ct->opssent,
              ct->opsmaxpending);
        allowed = false;
    }
    ct_update2(ct, CT_UPDATE_STATE);
    bool bound = ct->state == ZEKTHREADSTATE_BOUND;
    CCLOG(cc, LOG_DEBUG2, "proxy state %d flags 0x%02x bound? %s bind type %d\n", ct->proxy_state, proxyflags,
          bound ? "yes" : "no", ct->bindtype);
    if (ct->proxy_state < PROXY_CONNECTED && !bound)
        allowed = false;
    if (ct->proxy_state == PROXY_CONNECTED && (proxyflags & 0x40)) {
        CCLOG(cc, LOG_DEBUG2, "waiting for login reply, not sending anything more now\n");
        allowed = false;
    }
    if (ct->proxy_state < PROXY_CONNECTED) {
        bool outgoing_rx = c->type == CONNECTOR_TYPE_OUTGOING && ct->bindtype == BINDTYPE_RX;
        bool incoming_tx = c->type == CONNECTOR_TYPE_INCOMING && ct->bindtype == BINDTYPE_TX;
        bool hold = (ct->connector_flags[0] & CONNECTOR_FLAGBIT_HOLD) != 0;
        if (outgoing_rx || incoming_tx || hold)
            allowed = false;
        CCLOG(cc, LOG_DEBUG2, "return %d at %d bindtype %d hold %d\n", allowed ? 1 : 0, __LINE__, ct->bindtype,
              hold ? 1 : 0);
    }
    return allowed;
}

bool connector_on_hold(connectorthread_t* ct)
{
    connector_t* c = ct->cc->connector;
    struct timeval left;
    {
        mutex_guard guard(c->reroutelock);
        if (tv_compare(&c->holduntil, &ct->now) <= 0)
            return false;
        tv_diff(&ct->now, &c->holduntil, &left);
    }
    CCLOG(ct->cc, LOG_DEBUG2, "Connector on hold for %ld.%06ld more seconds\n", static_cast<long>(left.tv_sec),
          static_cast<long>(left.tv_usec));
    return true;
}

/* The entry's mail domain decides whether it can go on this session.
 * While it is asked, the entry is the instance's current one, so that a
 * refusal that fails the current entry finds it and an entry kept for
 * another session is not lost. */
bool domain_allows(connectorthread_t* ct, QE* qe, domaininfo_t* domain)
{
    connectorchild_t* cc = ct->cc;
    QE* displaced = swap_current(cc, qe);
    if (displaced != nullptr)
        connector_addqe(cc->connector, displaced);
    if (connector_usedomain(ct, domain) != 0)
        return false;
    mutex_guard guard(cc->queuelock);
    if (cc->qe == qe)
        cc->qe = nullptr;
    return true;
}

bool reader_gone(connectorchild_t* cc)
{
    thread_state_t state = cc_getreaderstate(cc);
    return state == ZEKTHREADSTATE_NULL || state == ZEKTHREADSTATE_DEAD;
}

/* An outgoing session still bound when its loop ends (a stop, with
 * operations outstanding until then) logs out first, as the protocol
 * asks: the reader takes the answer, which ends the bound state; an
 * answer that does not come within the logout grace of the state machine
 * is not waited for. */
void logout_before_end(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    if (cc->connector->type != CONNECTOR_TYPE_OUTGOING || ct->proxy_state != PROXY_FREE ||
        cc_getstate(cc) != ZEKTHREADSTATE_BOUND || connector_logout_outgoing(ct) != 1)
        return;
    constexpr int kStepMs = 100;
    for (int waited = 0; waited < csm_tunables.logout_grace_secs * 1000; waited += kStepMs) {
        if (cc_getstate(cc) != ZEKTHREADSTATE_BOUND || reader_gone(cc))
            return;
        xpause(kStepMs);
    }
    CCLOG(cc, LOG_DEBUG, "no answer to the logout within %d seconds\n", csm_tunables.logout_grace_secs);
}

/* The end of the SMSC serve loop: no session, reader, partner or current
 * entry remains. */
void end_session(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG, "terminating with states %d/%d flags 0x%02x proxy_state %d\n", ct->state, ct->reader_state,
          ct->cc_flags, ct->proxy_state);
    logout_before_end(ct);
    /* A session that ends without a fault first writes the answers
     * already handed to it: a refused login's answer is among them. */
    if ((cc_getflags(cc) & CC_FLAG_ABORT) == 0)
        connector_send_last_replies(ct);
    /* A connection that goes back to the gate is not shut down under a
     * reader that is still leaving. */
    if ((cc_getflags(cc) & CC_FLAG_REFUSED) != 0)
        cc_stopreader(cc);
    cc_closereader(cc);
    auto modem_disconnect = connector_modem()->disconnect;
    if (c->type == CONNECTOR_TYPE_INCOMING && c->conntype == CONNECTOR_CONNTYPE_MODEM && modem_disconnect != nullptr)
        modem_disconnect(cc, 1);
    else
        connector_disconnect(cc);
    if (auto disconnect = connector_proxy()->disconnect)
        disconnect(cc);
    if (cc->proxyinfo != nullptr) {
        mutex_guard guard(cc->proxyinfo->flaglock);
        cc->proxyinfo->flags &= ~SERVE_PROXY_FLAGS_SESSION;
    }
    cc_clearflags(cc, CC_FLAG_ABORT);
    {
        mutex_guard guard(cc->threadlock);
        cc->proxy_state = PROXY_FREE;
    }
    connector_clearcurrent(cc, nullptr);
}

/* Step 1 of the SMSC loop: the first message after a connect waits. */
void delay_first_message(connectorchild_t* cc)
{
    connector_t* c = cc->connector;
    if (c->delayfirstmessage <= 0)
        return;
    mutex_guard guard(c->reroutelock);
    tv_assign2(&c->holduntil, ZEK_RELAXED_LOAD(cc->lastop) + c->delayfirstmessage, 0);
}

/* Whether an incoming connector must find a proxy partner first, and
 * found one. */
bool proxy_partner_ok(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    auto link = connector_proxy()->link;
    if (c->type != CONNECTOR_TYPE_INCOMING || c->proxies == nullptr || link == nullptr)
        return true;
    if (!link(cc))
        return false;
    CCLOG(cc, LOG_DEBUG2, "successfully connected to proxy instance\n");
    return true;
}

/* One pass of the SMSC loop: false to leave it. */
/* Sends one entry from the queue; with wait, waits for one (at most
 * until next) when there is none or sending is not allowed now. */
int queue_message(connectorthread_t* ct, int* docontinue, bool wait)
{
    bool allowed = may_send(ct);
    QE* qe = allowed ? swap_current(ct->cc, nullptr) : nullptr;
    domaininfo_t* domain = nullptr;
    if (qe == nullptr) {
        if (allowed && connector_on_hold(ct))
            allowed = false;
        if (!allowed && !wait)
            return 0;
        int mode = allowed ? SERVE_TAKE_OR_WAIT : SERVE_WAIT_ONLY;
        /* With room in the window and nothing listed to write, only a
         * new entry gives this sender work: an answer does not wake it. */
        if (allowed && ct->pending_messages == 0)
            mode |= QE_MATCH_ENTRIES_ONLY;
        qe = ct_getqeorwait(ct, wait ? mode : mode & ~QE_MATCH_WAIT, &domain);
        if (qe == nullptr)
            return 0;
    }
    if (!domain_allows(ct, qe, domain)) {
        *docontinue = 1;
        return 0;
    }
    ct_send_qe(ct, qe);
    return 1;
}

/* The most entries one pass of the loop takes before it writes. */
constexpr int kRunEntries = 64;

/* Sends from the queue: one entry as connector_queue_message does, then,
 * without waiting, more while there are entries and room in the window.
 * Their requests are listed and written together at the end, so that a
 * busy queue costs one write and one pass of the loop per run of entries,
 * not per entry, and the sender keeps up with the receivers. */
void send_run(connectorthread_t* ct, int* docontinue, dobreak_t* db)
{
    *docontinue = 0;
    ct->flags |= CT_FLAG_LIST_REQUESTS;
    int sent = queue_message(ct, docontinue, true);
    for (int n = sent; n > 0 && n < kRunEntries && *docontinue == 0; n++)
        if (queue_message(ct, docontinue, false) == 0)
            break;
    ct->flags &= ~CT_FLAG_LIST_REQUESTS;
    if (sent > 0)
        connector_send_all_messages(ct, db);
}

bool serve_pass(connectorthread_t* ct, time_t* last_stats)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    ct_update(ct);
    if (ct_is_terminating(ct) || (ct->cc_flags & CC_FLAG_ABORT))
        return false;
    time_t alive_at = 0;
    {
        mutex_guard guard(cc->threadlock);
        alive_at = cc->reader_alive_at;
    }
    if (alive_at != 0)
        CCLOG(cc, LOG_DEBUG2, "reader alive %ld seconds ago, abortrequested=%d\n",
              static_cast<long>(ct->now.tv_sec - alive_at), (ct->cc_flags & CC_FLAG_ABORT) ? 1 : 0);
    if (connector_reader_has_failed(ct))
        return true;
    if (ct->now.tv_sec != *last_stats) {
        *last_stats = ct->now.tv_sec;
        qstats_check(c->qstats, ct->now.tv_sec);
        qstats_check(cc->qstats, ct->now.tv_sec);
    }
    ct_checkrefresh(ct, 0);
    connector_start_reader(ct);
    int idle = is_bound_or_connected(ct->state) ? 0 : 1;
    if (ct_early_exit(ct, idle))
        return false;
    int docontinue = 0;
    dobreak_t sent = {0, 0};
    send_run(ct, &docontinue, &sent);
    if (sent.dobreak)
        return false;
    if (docontinue)
        return true;
    if (ct->reader_state != ZEKTHREADSTATE_DEAD && idle)
        return false;
    dobreak_t db = {0, 0};
    if (connector_disconnect_if_needed(ct, &db))
        return db.dobreak == 0;
    if (connector_handle_expired(ct) || connector_maxfailsleep(ct))
        return true;
    if (connector_connect_if_needed(ct, idle, &db))
        return db.dobreak == 0;
    connector_send_replies(ct);
    connector_send_all_messages(ct, &db);
    if (db.dobreak)
        return false;
    if (ct->state == ZEKTHREADSTATE_DEAD) {
        CCLOG(cc, LOG_ERROR, "thread died\n");
        return false;
    }
    check_pollreceive(ct, 0, nullptr);
    ct_keepalive(ct);
    CCLOG(cc, LOG_DEBUG2, "after keepalive, readerstate=%d flags=0x%02x proxy state %d flags 0x%02x\n",
          ct->reader_state, ct->cc_flags, ct->proxy_state, cc_getproxyflags(cc));
    return true;
}

/* The two out-flags of a loop service, cleared; a NULL pointer given by
 * the caller points at a local instead. */
struct PassFlags {
    int ignored_break = 0;
    int ignored_continue = 0;
    int* dobreak;
    int* docontinue;
    PassFlags(int* b, int* c) : dobreak(b != nullptr ? b : &ignored_break), docontinue(c != nullptr ? c : &ignored_continue)
    {
        *dobreak = 0;
        *docontinue = 0;
    }
};

/* Routes one entry of a route connector's queue again. */
void route_again(connectorchild_t* cc, QE* qe)
{
    qe_option_delete(qe, QE_KEY_ROUTE);
    auto refuse = connector_plugins()->before_send_or_refuse;
    if (refuse != nullptr && refuse(cc, qe) != 0)
        return;
    connector_queue_delete(cc, qe);
    if (auto received = connector_get_road_hooks()->entry_received)
        received(cc, qe, nullptr);
    else if (auto doroute = connector_get_road_hooks()->doroute)
        doroute(cc, qe, 0);
    else
        connector_addqe_chosen(cc, nullptr, qe, 0, nullptr);
}

}  // namespace

void connector_sms_serve(connectorthread_t* ct)
{
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr)
        return;
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    delay_first_message(cc);
    if (c->protocol == PROTOCOL_ROUTE) {
        router_serve(cc);
        return;
    }
    /* A driver that brings its own serve loop drives its instances; a
     * protocol that needs one and has none waits. */
    if (connector_func_serve_t serve = c->protodriver->func_serve) {
        serve(ct);
        return;
    }
    if (uses_own_loop(c->protocol)) {
        wait_until_next(ct);
        return;
    }
    ct->flags &= ~CT_FLAG_READER;
    if (proxy_partner_ok(ct)) {
        time_t last_stats = 0;
        while (serve_pass(ct, &last_stats)) {
        }
    }
    end_session(ct);
}

int connector_queue_message(connectorthread_t* ct, int* docontinue)
{
    int ignored = 0;
    if (docontinue == nullptr)
        docontinue = &ignored;
    *docontinue = 0;
    if (ct == nullptr || ct->cc == nullptr)
        return 0;
    return queue_message(ct, docontinue, true);
}

int ct_send_qe(connectorthread_t* ct, QE* qe)
{
    connectorchild_t* cc = ct->cc;
    int event = CONNECTOR_EVENT_SEND;
    vbuf_t errtext;
    vbuf_init0(&errtext);
    int rc = connector_send(ct, qe, &event, &errtext);
    if (rc == SEND_SESSION_ENDED) {
        /* Never handed to the driver: it waits for the user's next
         * session as it waited before, without a try counted. */
        CCLOG(cc, LOG_DEBUG, "qe `%s' goes back: the session ended before it could be sent\n", qe_id_s(qe));
        vbuf_freeptr(&errtext);
        connector_addqe(cc->connector, qe);
        return rc;
    }
    if (rc != 0 && session_lost(cc, rc)) {
        /* Like the entries still unanswered when a session ends, this one
         * goes again on the next session instead of failing. */
        CCLOG(cc, LOG_DEBUG, "qe `%s' goes back: the session ended while it was sent\n", qe_id_s(qe));
        vbuf_freeptr(&errtext);
        connector_outcome_retry(cc, qe);
        return rc;
    }
    if (rc != 0) {
        connector_outcome_refused(cc, qe, XLP_SMSCOP_BEFORESEND, static_cast<connector_event_t>(event), 0, rc,
                                  vbuf_tostring(&errtext));
        vbuf_freeptr(&errtext);
        return rc;
    }
    vbuf_freeptr(&errtext);
    {
        mutex_guard guard(cc->pending_messages_lock);
        int now_pending = pbuf_size(cc->pending_messages);
        CCLOG(cc, LOG_DEBUG2, "ct->pending_messages %d => %d\n", ct->pending_messages, now_pending);
        ct->pending_messages = now_pending;
    }
    cc->nopssentsession++;
    return 0;
}

int connector_send_all_messages(connectorthread_t* ct, dobreak_t* db)
{
    connectorchild_t* cc = ct->cc;
    /* Answers owed to the peer go out before new requests: the answer
     * to a bind precedes the first message the bound session is given. */
    connector_send_replies(ct);
    CCLOG(cc, LOG_DEBUG2, "waiting for the opssent_lock at %p\n", static_cast<void*>(cc->opssent_lock));
    int outstanding = 0;
    {
        mutex_guard guard(cc->opssent_lock);
        outstanding = pbuf_size(cc->opssent);
    }
    CCLOG(cc, LOG_DEBUG, "enter sent %d window size %d\n", outstanding, ct->opsmaxoutstanding);
    if (outstanding >= ct->opsmaxoutstanding)
        return -1;
    int written = 0;
    int close = 0;
    /* The throttle's wait, the writes and MSGDELAY happen without the
     * lock, so the threads that queue requests never wait for them. */
    int taken = connector_write_pending_list(ct, cc->pending_messages_lock, cc->pending_messages,
                                             connector_send_pendings, &close, &written,
                                             ct->opsmaxoutstanding - outstanding, &ct->pending_messages);
    written = written || taken > 0;
    if (close && db != nullptr)
        db->dobreak = 1;
    return written ? 1 : 0;
}

void router_serve(connectorchild_t* cc)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    CCLOG(cc, LOG_DEBUG, "enter\n");
    if (startlock != nullptr) {
        mutex_lock(startlock);
        mutex_unlock(startlock);
    }
    connectorthread_t* ct = connectorthread_create(cc);
    bool inuse = false;
    while (true) {
        int dobreak = 0;
        int docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue) {
            /* The connector holds: wait for its time, never spin. */
            wait_until_next(ct);
            continue;
        }
        QE* qe = ct_getqeorwait(ct, SERVE_TAKE_OR_WAIT, nullptr);
        if (qe == nullptr) {
            if (inuse) {
                cc_setstate(cc, ZEKTHREADSTATE_IDLE);
                cc_unregister_instance(cc);
                inuse = false;
            }
            continue;
        }
        if (!inuse) {
            cc_setstate(cc, ZEKTHREADSTATE_BOUND);
            cc_register_instance(cc);
            inuse = true;
        }
        route_again(cc, qe);
        xpause(static_cast<unsigned int>(cc->connector->msgdelay > 0 ? cc->connector->msgdelay : 0));
    }
    connectorthread_free(ct);
    cc_setstate(cc, ZEKTHREADSTATE_IDLE);
    cc_unregister_instance(cc);
    CCLOG(cc, LOG_DEBUG, "exit\n");
}

int ct_update_for_outgoing(connectorthread_t* ct, int* dobreak, int* docontinue)
{
    PassFlags flags(dobreak, docontinue);
    dobreak = flags.dobreak;
    docontinue = flags.docontinue;
    ct_update(ct);
    if (ct_early_exit(ct, 1)) {
        *dobreak = 1;
        return 1;
    }
    if (connector_checktimeout(ct))
        ct_update(ct);
    int holds = connector_blocked(ct->cc, &ct->now);
    if (holds)
        *docontinue = 1;
    return holds;
}

void connector_serve_outgoing(connectorthread_t* ct, const serve_steps_t* steps)
{
    connector_t* c = ct->cc->connector;
    bool every_pass = (steps->flags & SERVE_STEPS_EVERY_PASS) != 0;
    for (;;) {
        int dobreak = 0, held = 0;
        ct_update_for_outgoing(ct, &dobreak, &held);
        if (dobreak)
            break;
        if (held && !every_pass)
            continue;
        if (!held && (steps->flags & SERVE_STEPS_MAXFAILSLEEP) && connector_maxfailsleep(ct))
            continue;
        int step = SERVE_STEP_TAKE;
        if (!held && steps->before_take != nullptr)
            step = steps->before_take(ct, steps->arg);
        if (step == SERVE_STEP_TAKE) {
            QE* qe = nullptr;
            domaininfo_t* domain = nullptr;
            if (!held)
                qe = ct_getqeorwait(ct, QE_MATCH_WAIT, (steps->flags & SERVE_STEPS_DOMAIN) ? &domain : nullptr);
            if (qe == nullptr && !every_pass) {
                if (domain != nullptr)
                    dns_domainrelease(domain);
                continue;
            }
            step = steps->entry(ct, qe, domain, held, steps->arg);
        }
        if (step == SERVE_STEP_LEAVE)
            break;
        if (step == SERVE_STEP_DELAY && c->msgdelay > 0)
            xpause(static_cast<unsigned>(c->msgdelay));
    }
}

int ct_update_for_incoming(connectorthread_t* ct, int* dobreak, int* docontinue)
{
    PassFlags flags(dobreak, docontinue);
    dobreak = flags.dobreak;
    docontinue = flags.docontinue;
    ct_update(ct);
    if (ct_is_terminating(ct) || connector_timedout(ct) || connector_login_overdue(ct) ||
        (ct->cc_flags & CC_FLAG_KICK))
        *dobreak = 1;
    else if (connector_blocked(ct->cc, &ct->now))
        *docontinue = 1;
    return *dobreak || *docontinue;
}

int connector_early_exit(connectorchild_t* cc, int isidle)
{
    if (cc == nullptr || cc->connector == nullptr)
        return 1;
    connector_t* c = cc->connector;
    if ((cc_getflags(cc) & CC_FLAG_TERMINATE) || (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED)) {
        CCLOG(cc, LOG_DEBUG, "terminating\n");
        return 1;
    }
    if (!isidle)
        return 0;
    int instances = connector_getinstances(c);
    if (cc->instance >= instances) {
        CCLOG(cc, LOG_DEBUG, "max %d instances, closing down\n", instances);
        return 1;
    }
    return 0;
}

int ct_early_exit(connectorthread_t* ct, int isidle)
{
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr)
        return 1;
    if (ct_is_terminating(ct))
        return 1;
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    bool quiet = ct->opssent == 0 && ct->pending_messages == 0 && ct->pending_replies == 0;
    int instances = connector_getinstances(c);
    bool surplus = cc->instance >= instances;
    if (quiet && surplus && ct->now.tv_sec - ZEK_RELAXED_LOAD(cc->lastop) > 5) {
        CCLOG(cc, LOG_DEBUG, "max %d instances, closing down an idle instance\n", instances);
        return 1;
    }
    if (!isidle)
        return 0;
    if (surplus) {
        CCLOG(cc, LOG_DEBUG, "max %d instances, closing down\n", instances);
        return 1;
    }
    if (c->type == CONNECTOR_TYPE_INCOMING && (quiet || ct->reader_state == ZEKTHREADSTATE_DEAD))
        return 1;
    return 0;
}

void ct_checkrefresh(connectorthread_t* ct, int isreader)
{
    if (ct != nullptr && connector_checkrefresh(ct->cc, isreader))
        ct_update(ct);
}
