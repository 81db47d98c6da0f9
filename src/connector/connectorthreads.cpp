#include "connector/connectorthreads.h"

#include <poll.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/pipelog.h"
#include "base/qstats.h"
#include "base/tcp.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorconnect.h"
#include "connector/connectorgate.h"
#include "connector/connectorlog.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorpause.h"
#include "connector/connectorqueue.h"
#include "connector/connectorregistry.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "connector/proxystate.h"
#include "connector/roadhooks.h"
#include "daemon/run.h"
#include "model/xlpkeys.h"

connectorthreads_tunables_t connectorthreads_tunables = {1000, 10, 1000, 1000, 1000, 100, 100, 5000, 256};

/* The message type routed as a report. */
#define ROUTE_MSGTYPE_REPORT 5

namespace {

time_t now_secs() { return xgetsecs2(nullptr); }

void pass_startlock()
{
    mutex_lock(startlock);
    mutex_unlock(startlock);
}

bool removed(connector_t* c) { return (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0; }

bool terminating(connectorchild_t* cc) { return (cc_getflags(cc) & CC_FLAG_TERMINATE) != 0 || removed(cc->connector); }

/* A stop of the thread registry (shutdown) ends every instance thread as
 * a termination does. */
bool registry_stops()
{
    zekthread_t* self = zekthread_self();
    return self != nullptr && zekthread_stop_requested(self) != 0;
}

/* A stop of the thread registry ends the instance as a termination does. */
bool early_exit(connectorchild_t* cc, int isidle) { return registry_stops() || connector_early_exit(cc, isidle) != 0; }

bool thread_early_exit(connectorthread_t* ct, int isidle)
{
    return registry_stops() || ct_early_exit(ct, isidle) != 0;
}

void forget_peer(connectorchild_t* cc)
{
    mutex_guard guard(cc->userlock);
    zek_free(cc->remoteip);
    zek_free(cc->remoteport);
    cc->remoteip = nullptr;
    cc->remoteport = nullptr;
}

void set_peer(connectorchild_t* cc, const char* ip, const char* port)
{
    mutex_guard guard(cc->userlock);
    cc->remoteip = xstrdup(ip);
    cc->remoteport = xstrdup(port);
}

int count_locked(pbuf_t* array, mutex_t* lock)
{
    mutex_guard guard(lock);
    return pbuf_size(array);
}

/* The instance is ended: DEAD, out of its slot, onto deathrow. */
void instance_ended(connectorchild_t* cc)
{
    cc_setstate(cc, ZEKTHREADSTATE_DEAD);
    connector_removechild(cc);
}

int run_incoming(void* ptr, zekthread_t*) { return connector_work_incoming(static_cast<connectorchild_t*>(ptr)); }
int run_outgoing(void* ptr, zekthread_t*) { return connector_work_outgoing(static_cast<connectorchild_t*>(ptr)); }
int run_reader(void* ptr, zekthread_t* self) { return connector_reader(static_cast<connectorchild_t*>(ptr), self); }
int run_routeworker(void* ptr, zekthread_t*)
{
    return connector_routeworker(static_cast<connectorchild_t*>(ptr));
}

/* A connector with CSM gets a state machine per instance before its
 * thread starts, so no event posted to the instance is lost. Without a
 * machine (no self-pipe) the instance runs the plain loops. */
void attach_csm(connector_t* c, connectorchild_t* cc)
{
    if ((connector_getflags(c, 2) & CONNECTOR_FLAGBIT_CSM) != 0 && cc->csm == nullptr)
        cc->csm = csm_create(cc->cond);
}

/* The state machine drives the instance until it has terminated; a stop
 * of the registry, a removed connector or an instance beyond the
 * configured number ends it as a termination does. */
void run_csm(connectorchild_t* cc, connectorthread_t* ct)
{
    bool told = false;
    while (csm_run(cc->csm, ct) != 0) {
        if (told || !(registry_stops() || removed(cc->connector) ||
                      cc->instance >= connector_getinstances(cc->connector)))
            continue;
        csm_handle_event(cc->csm, CSM_EVENT_TERMINATE, nullptr);
        told = true;
    }
}

/* A TLS handshake may take as long as a connect. Set while no instance
 * thread of the connector runs. */
void set_handshake_timeout(connector_t* c)
{
    if (c->sslinfo != nullptr)
        c->sslinfo->handshake_timeout = connectorconnect_tunables.connect_timeout;
}

/* Starts the instance's routing worker when its connector routes through
 * plug-ins and it has none running yet. */
int start_routeworker(connectorchild_t* cc)
{
    if ((connector_getflags(cc->connector, 1) & CONNECTOR_FLAGBIT_BEFORE_ROUTE) == 0)
        return 0;
    if (__atomic_exchange_n(&cc->routeworker, 1, __ATOMIC_ACQ_REL) != 0)
        return 0;
    if (zekthread_create(run_routeworker, cc) == 0)
        return 0;
    __atomic_store_n(&cc->routeworker, 0, __ATOMIC_RELEASE);
    CCLOG(cc, LOG_ERROR, "Couldn't create routing thread, aborting.\n");
    return -1;
}

/* A reload may have given the connector plug-ins asked before routing:
 * the instances that run already get their routing workers too, or what
 * is queued for routing would wait for good. */
int start_missing_routeworkers(connector_t* c)
{
    pbuf_t* children = connector_get_children(c);
    int rc = 0;
    for (int i = 0; i < pbuf_size(children) && rc == 0; i++) {
        auto* cc = static_cast<connectorchild_t*>(pbuf_getat(children, i));
        if (cc != nullptr && cc_getstate(cc) != ZEKTHREADSTATE_DEAD)
            rc = start_routeworker(cc);
    }
    pbuf_free(children);
    return rc;
}

int current_instances(connector_t* c)
{
    mutex_guard guard(c->registerlock);
    return c->current_instances;
}

/* Without instances the listening sockets are closed, not only dropped:
 * a socket left open keeps its port bound with nobody accepting, and a
 * later configuration could not listen on it again. */
void close_listeners(connector_t* c)
{
    connectorgate_stop(c);
    for (int i = 0; i < c->fd.nfd; i++)
        if (c->fd.fds[i] >= 0)
            close(c->fd.fds[i]);
    fdinfo_clear(&c->fd);
}

/* The address of an incoming connector as its clients reach it. */
std::string listen_address(const char* host, const vbuf_t* port)
{
    std::string address = host != nullptr ? host : "*";
    address += ":";
    if (port != nullptr && vbuf_length(port) > 0)
        address += vbuf_tostring(const_cast<vbuf_t*>(port));
    return address;
}

/* The pause before the next try at an address that could not be listened
 * on, as a failed connect counts: RETRYTIME after each failure, and after
 * MAXFAILEDCONNECTS of them in a row the long sleep of MAXFAILEDSLEEP. */
int listen_retry_delay(connector_t* c)
{
    c->listen_failures++;
    if (c->maxfailedconnects < 1 || c->listen_failures < c->maxfailedconnects)
        return c->retrytime > 0 ? c->retrytime : 0;
    c->listen_failures = 0;
    return c->maxfailedsleep > 0 ? c->maxfailedsleep : 0;
}

/* Opening and retrying listeners happens on the thread that applies a
 * configuration and on the main loop: one at a time. */
std::mutex listen_lock;

int open_listeners(connector_t* c)
{
    if (c->conntype != CONNECTOR_CONNTYPE_TCP || fdinfo_isopen(&c->fd))
        return 0;
    const char* host = nullptr;
    vbuf_t* port = nullptr;
    if (c->full_url != nullptr) {
        host = vbuf_nonempty_string(&c->full_url->host);
        port = &c->full_url->port;
    }
    int rc = tcp_make_listener(host, port, &c->fd);
    int error = rc != 0 ? errno : 0;
    std::string address = listen_address(host, port);
    int before = ZEK_RELAXED_LOAD(c->listen_errno);
    ZEK_RELAXED_STORE(c->listen_errno, error);
    if (rc == 0) {
        c->listen_failures = 0;
        if (before != 0)
            xlog_tell(LOG_WARNING, "zekd: connector %s listens on %s now\n", c->name, address.c_str());
        return 0;
    }
    int delay = listen_retry_delay(c);
    c->listen_retry_at = now_secs() + delay;
    /* The terminal hears of a new reason only; the log of every try. */
    const char* reason = std::strerror(error);
    if (error != before)
        xlog_tell(LOG_ERROR, "zekd: connector %s cannot listen on %s: %s; trying again in %d second%s\n", c->name,
                  address.c_str(), reason, delay, delay == 1 ? "" : "s");
    else
        CCLOG_CONNECTOR(c, LOG_ERROR, "cannot listen on %s: %s; trying again in %d second%s\n", address.c_str(),
                        reason, delay, delay == 1 ? "" : "s");
    return rc;
}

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
    if (count_locked(cc->pending_replies, cc->pending_replies_lock) <=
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

/* A modem connector's instance talks on the line "/dev/" + MODEM. */
void set_modem_line(connectorchild_t* cc)
{
    connector_t* c = cc->connector;
    if (c->conntype != CONNECTOR_CONNTYPE_MODEM || c->modem == nullptr || *c->modem == '\0')
        return;
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, "/dev/");
    vbuf_append(&line, c->modem);
    zek_free(cc->FD->line);
    cc->FD->line = vbuf_steal(&line);
}

/* Whether the descriptor's current buffer reads fd. */
bool holds_descriptor(IoData* FD, int fd)
{
    BUFF* fb = fd_fb_get_for_close(FD);
    bool same = fb != nullptr && fb->fd == fd;
    fd_fb_release(FD, fb);
    return same;
}

/* Waits up to timeout_ms for input on an incoming instance's modem line.
 * A line that is gone ends the instance: nothing can call it any more. */
bool line_has_input(connectorchild_t* cc, int timeout_ms)
{
    {
        /* Between calls nothing else uses the line: the abort mark of the
         * last session goes, or no call could be answered again. */
        mutex_guard guard(cc->FD->lock);
        cc->FD->flags &= ~IODATA_FLAG_ABORTED;
    }
    if (fd_input_buffered(cc->FD) > 0)
        return true;
    BUFF* fb = fd_fb_get(cc->FD);
    int rc = fb != nullptr ? io_poll(fb->fd, 0, timeout_ms / 1000, (timeout_ms % 1000) * 1000) : -2;
    fd_fb_release(cc->FD, fb);
    if (rc < 0) {
        CCLOG(cc, LOG_ERROR, "modem line closed, terminating\n");
        cc_setflags(cc, CC_FLAG_TERMINATE);
        return false;
    }
    return rc > 0;
}

/* The modem branch of an incoming connector's check: answers the call
 * (without the connector's lock: the modem may take its time) and makes
 * the line the session's connection; 1 when a session starts. */
int answer_call(connectorchild_t* cc, int* unlocked)
{
    connector_t* c = cc->connector;
    *unlocked = 1;
    mutex_unlock(c->lock);
    auto answer = connector_modem()->answer;
    BUFF* fb = fd_fb_get(cc->FD);
    int fd = fb != nullptr ? fb->fd : -1;
    fd_fb_release(cc->FD, fb);
    if (fd < 0 || answer == nullptr || answer(cc) != 0) {
        CCLOG(cc, LOG_ERROR, "modem answer failed\n");
        return 0;
    }
    cc_clearflags(cc, CC_FLAG_ABORT);
    cc_register_instance(cc);
    cc_new_connection(cc, fd);
    connector_log(LOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(LOGDATA_FLAG_OK, 0, c->modem));
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, c->modem, nullptr, nullptr);
    cc_setstate(cc, c->auh != nullptr ? ZEKTHREADSTATE_CONNECTED : ZEKTHREADSTATE_BOUND);
    if (c->prompt != nullptr && vbuf_length(c->prompt) > 0)
        fd_write_vbuf(cc->FD, c->prompt);
    return 1;
}

/* Starts a connection on the instance; len bytes already read from fd
 * come first. */
void start_connection(connectorchild_t* cc, int fd, const char* bytes, int len)
{
    /* The new buffer replaces one a live reader may still hold. */
    assert(cc_getreaderstate(cc) == ZEKTHREADSTATE_DEAD);
    /* A modem line is the connection already: what the modem sent right
     * after CONNECT stays in its buffer. */
    if (len > 0)
        fd_fb_create_preread(cc->FD, fd, bytes, len);
    else if (!holds_descriptor(cc->FD, fd))
        fd_fb_create(cc->FD, fd);
    {
        int first = cc_session_trn(cc);
        mutex_guard guard(cc->trnlock);
        cc->trn = first;
    }
    ZEK_RELAXED_STORE(cc->unbindreceived, 0);
    ZEK_RELAXED_STORE(cc->accepted_at, now_secs());
    if (cc->connector->protodriver->func_trninfo_init != nullptr)
        cc->connector->protodriver->func_trninfo_init(cc);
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

/* Thread start. */

int connector_register_incoming(connector_t* c)
{
    CCLOG_CONNECTOR(c, LOG_DEBUG, "enter\n");
    if (c->type != CONNECTOR_TYPE_INCOMING)
        return -1;
    std::lock_guard<std::mutex> hold(listen_lock);
    if (c->instances == 0) {
        close_listeners(c);
        ZEK_RELAXED_STORE(c->listen_errno, 0);
        return 0;
    }
    int rc = open_listeners(c);
    if (rc != 0)
        return rc;
    if (c->conntype == CONNECTOR_CONNTYPE_TCP && connectorgate_start(c) != 0)
        return -1;
    set_handshake_timeout(c);
    connector_children_create(c);
    while (current_instances(c) < c->instances) {
        connectorchild_t* cc = connector_createchild(c);
        if (cc == nullptr)
            return -1;
        attach_csm(c, cc);
        set_modem_line(cc);
        if (zekthread_create(run_incoming, cc) != 0) {
            xlog_cb(connector_logcheck, c, c->rotate_params, LOG_ERROR,
                    "%s: Could not create thread for connector %s, aborting\n", __func__, cc->nameno);
            return -1;
        }
        if (start_routeworker(cc) != 0)
            return -1;
    }
    if (start_missing_routeworkers(c) != 0)
        return -1;
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_print(&c->fd, &fds);
    xlog_cb(connector_logcheck, c, c->rotate_params, LOG_DEBUG, "%s: port=%s, fd=%s\n", __func__,
            c->full_url != nullptr ? vbuf_tostring(&c->full_url->port) : "", vbuf_tostring(&fds));
    vbuf_freeptr(&fds);
    return 0;
}

namespace {

/* Whether an incoming connector waits to listen and its pause is over. */
bool listen_retry_due(connector_t* c, time_t now)
{
    if (c->type != CONNECTOR_TYPE_INCOMING || (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0)
        return false;
    std::lock_guard<std::mutex> hold(listen_lock);
    return c->instances > 0 && ZEK_RELAXED_LOAD(c->listen_errno) != 0 && !fdinfo_isopen(&c->fd) &&
           now >= c->listen_retry_at;
}

}  // namespace

void connector_retry_listeners(void)
{
    /* Connectors are only marked removed while the server runs: the
     * records stay valid after the registry's lock is left. */
    std::vector<connector_t*> waiting;
    connector_foreach([](connector_t* c, void* arg) { static_cast<std::vector<connector_t*>*>(arg)->push_back(c); },
                      &waiting);
    time_t now = now_secs();
    for (connector_t* c : waiting)
        if (listen_retry_due(c, now))
            connector_register_incoming(c);
}

int connector_register_outgoing(connector_t* c)
{
    CCLOG_CONNECTOR(c, LOG_DEBUG, "enter\n");
    set_handshake_timeout(c);
    connector_children_create(c);
    while (current_instances(c) < c->instances) {
        connectorchild_t* cc = connector_createchild(c);
        if (cc == nullptr)
            return -1;
        attach_csm(c, cc);
        set_modem_line(cc);
        if (zekthread_create(run_outgoing, cc) != 0) {
            CCLOG(cc, LOG_ERROR, "Could not create thread, aborting\n");
            return -1;
        }
        if (start_routeworker(cc) != 0)
            return -1;
    }
    return start_missing_routeworkers(c);
}

/* The incoming worker. */

int connector_work_incoming(connectorchild_t* cc)
{
    connector_t* c = cc->connector;
    connectorthread_t* ct = connectorthread_create(cc);
    pass_startlock();
    const connector_modem_t* modem = connector_modem();
    if (c->conntype == CONNECTOR_CONNTYPE_MODEM && (modem->open == nullptr || modem->open(cc) != 0)) {
        cc_setflags(cc, CC_FLAG_TERMINATE);
        CCLOG(cc, LOG_DEBUG, "could not open modem, terminating\n");
    }
    if (cc->csm != nullptr)
        run_csm(cc, ct);
    while (cc->csm == nullptr && !early_exit(cc, -1)) {
        int held = cc_lock_connector(cc);
        if (!held || connector_check(cc) == 0)
            mutex_unlock(c->lock);
        time_t now = now_secs();
        qstats_check(c->qstats, now);
        qstats_check(cc->qstats, now);
    }
    if (c->conntype == CONNECTOR_CONNTYPE_MODEM && modem->disconnect != nullptr)
        modem->disconnect(cc, 0);
    connectorthread_free(ct);
    cc_setstate(cc, ZEKTHREADSTATE_DEAD);
    CCLOG(cc, LOG_DEBUG, "exit thread for %s, states %d/%d flags 0x%02x proxy state %d proxy flags 0x%02x\n",
          cc->nameno, cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc), cc_getproxystate(cc),
          cc_getproxyflags(cc));
    connector_removechild(cc);
    return 1;
}

int cc_lock_connector(connectorchild_t* cc)
{
    cc_setflags(cc, CC_FLAG_WAITLOCK);
    mutex_lock(cc->connector->lock);
    int old;
    {
        mutex_guard guard(cc->threadlock);
        old = cc->flags;
        cc->flags &= ~CC_FLAG_WAITLOCK;
    }
    if ((old & CC_FLAG_PAUSE_WRITER) != 0)
        connector_checkrefresh(cc, 0);
    return (cc_getflags(cc) & CC_FLAG_TERMINATE) == 0;
}

int connector_check(connectorchild_t* cc)
{
    connector_t* c = cc->connector;
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_print(&c->fd, &fds);
    CCLOG(cc, LOG_DEBUG, "enter fd=%s, state %d reader state %d flags 0x%02x\n", vbuf_tostring(&fds),
          cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc));
    vbuf_freeptr(&fds);
    if (terminating(cc))
        return 0;
    connector_checkrefresh(cc, 0);
    if ((connector_getflags(c, 1) & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0) {
        CCLOG(cc, LOG_DEBUG2, "forced being closed, not listening\n");
        /* The other instances and the administration need the lock while
         * this one idles. */
        mutex_unlock(c->lock);
        xpause(static_cast<unsigned>(connectorthreads_tunables.idle_sleep_ms));
        return 1;
    }
    int unlocked = 0;
    int timeout = connectorthreads_tunables.poll_ms + connectorthreads_tunables.poll_stagger_ms * cc->instance;
    if (c->conntype == CONNECTOR_CONNTYPE_MODEM) {
        /* No listening socket: a call shows as input on the open line. */
        if (line_has_input(cc, timeout) && connector_checknet(-1, cc, &unlocked) == 1)
            protocol_server(cc);
        return unlocked;
    }
    if (cc_poll(cc, timeout, &unlocked) == 0)
        protocol_server(cc);
    return unlocked;
}

int cc_poll(connectorchild_t* cc, int timeout_ms, int* unlocked)
{
    connector_t* c = cc->connector;
    if (c->fd.nfd <= 0 || c->gate == nullptr) {
        CCLOG(cc, LOG_DEBUG2, "no sockets open, returning immediately\n");
        return -1;
    }
    gate_conn_t conn;
    if (connectorgate_take(c, timeout_ms, &conn) == 0)
        return -1;
    int taken = connector_takeconn(cc, &conn, unlocked);
    zek_free(conn.more);
    return taken == 1 ? 0 : 1;
}

int connector_checknet(int fd, connectorchild_t* cc, int* unlocked)
{
    connector_t* c = cc->connector;
    forget_peer(cc);
    if (c->conntype == CONNECTOR_CONNTYPE_MODEM)
        return answer_call(cc, unlocked);
    if (c->conntype != CONNECTOR_CONNTYPE_TCP)
        return 0;
    gate_conn_t conn = {};
    conn.sock = fd_accept(fd, conn.ip, sizeof conn.ip, &conn.addr, conn.port, sizeof conn.port);
    if (conn.sock < 0) {
        int error = errno;
        CCLOG(cc, LOG_ERROR, "accept() failed errno=%d\n", error);
        if (error == EMFILE) {
            /* Waiting for descriptors to come free; not under the lock. */
            *unlocked = 1;
            mutex_unlock(c->lock);
            xpause(static_cast<unsigned>(connectorthreads_tunables.idle_sleep_ms));
        }
        return 0;
    }
    if (!connector_address_ok(c, &conn.addr)) {
        close(conn.sock);
        cc_log_no_access(cc, conn.ip, conn.port);
        return 0;
    }
    return connector_takeconn(cc, &conn, unlocked);
}

int connector_takeconn(connectorchild_t* cc, const gate_conn_t* conn, int* unlocked)
{
    connector_t* c = cc->connector;
    forget_peer(cc);
    const char* ip = conn->ip;
    const char* port = conn->port;
    ipaddr_copy(&cc->remoteaddr, &conn->addr);
    set_peer(cc, ip, port);
    {
        mutex_guard guard(cc->userlock);
        zek_free(cc->gateip);
        cc->gateip = c->gate != nullptr ? xstrdup(ip) : nullptr;
    }
    cc->greeted = conn->greeted;
    int old = cc_clearflags(cc, CC_FLAG_ABORT);
    CCLOG(cc, LOG_DEBUG, "Got new fd %d abortrequested=%d\n", conn->sock, (old & CC_FLAG_ABORT) != 0);
    cc_register_instance(cc);
    *unlocked = 1;
    mutex_unlock(c->lock);
    if (conn->more_len > 0) {
        std::string whole(conn->bytes, static_cast<size_t>(conn->len));
        whole.append(conn->more, static_cast<size_t>(conn->more_len));
        start_connection(cc, conn->sock, whole.data(), static_cast<int>(whole.size()));
    } else {
        start_connection(cc, conn->sock, conn->bytes, conn->len);
    }
    vbuf_t tlsversion;
    vbuf_init0(&tlsversion);
    /* The gate ran the handshake of its connections already. */
    if (conn->ssl != nullptr)
        ssl_describe(conn->ssl, &tlsversion);
    bool tls_failed = false;
    if (conn->ssl != nullptr)
        tls_failed = fd_ssl_adopt(cc->FD, conn->ssl) == 0;
    else if (c->sslinfo != nullptr && c->tls == 0)
        tls_failed = fd_ssl_new(cc->FD, c->sslinfo, 0, nullptr, &tlsversion) == 0;
    if (tls_failed) {
        cc_log_no_access(cc, ip, port);
        cc_close_descriptor(cc);
        cc_unregister_instance(cc);
        cc_release_gate(cc);
        forget_peer(cc);
        vbuf_freeptr(&tlsversion);
        return 0;
    }
    connector_log(LOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(LOGDATA_FLAG_OK, 0, ip));
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, ip, port, vbuf_nonempty_string(&tlsversion));
    vbuf_freeptr(&tlsversion);
    cc_setstate(cc, connector_must_log_in(c) ? ZEKTHREADSTATE_CONNECTED : ZEKTHREADSTATE_BOUND);
    if (auto autologin = connector_users()->autologin; autologin != nullptr)
        autologin(cc, atoi(port));
    if (!conn->greeted && c->prompt != nullptr && vbuf_length(c->prompt) > 0)
        fd_write_vbuf(cc->FD, c->prompt);
    return 1;
}

int cc_return_to_gate(connectorchild_t* cc)
{
    connector_t* c = cc->connector;
    if (c->gate == nullptr || c->sslinfo != nullptr)
        return 0;
    gate_conn_t conn = {};
    BUFF* fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return 0;
    /* What the client sent beyond its last request (a pipelined one)
     * goes back with the connection, however much it is. */
    int ahead = fd_input_buffered(cc->FD);
    if (ahead > 0)
        conn.len = xbreadt(fb, conn.bytes, ahead < FB_BUFSIZE ? ahead : FB_BUFSIZE, nullptr);
    if (ahead > FB_BUFSIZE && conn.len == FB_BUFSIZE) {
        conn.more = static_cast<char*>(zek_malloc(static_cast<size_t>(ahead - FB_BUFSIZE)));
        conn.more_len = xbreadt(fb, conn.more, ahead - FB_BUFSIZE, nullptr);
        if (conn.more_len < 0)
            conn.len = -1;
    }
    conn.sock = conn.len >= 0 ? dup(fb->fd) : -1;
    fd_fb_release(cc->FD, fb);
    if (conn.sock < 0) {
        zek_free(conn.more);
        return 0;
    }
    conn.greeted = 1;
    ipaddr_copy(&conn.addr, &cc->remoteaddr);
    {
        mutex_guard guard(cc->userlock);
        std::snprintf(conn.ip, sizeof conn.ip, "%s", cc->remoteip != nullptr ? cc->remoteip : "");
        std::snprintf(conn.port, sizeof conn.port, "%s", cc->remoteport != nullptr ? cc->remoteport : "");
    }
    /* A gate that stopped meanwhile (the connector stops) cannot take
     * it: the connection ends with the session. */
    if (connectorgate_giveback(c, &conn) != 0) {
        close(conn.sock);
        zek_free(conn.more);
    }
    return 1;
}

void cc_release_gate(connectorchild_t* cc)
{
    char* ip = nullptr;
    {
        mutex_guard guard(cc->userlock);
        ip = cc->gateip;
        cc->gateip = nullptr;
    }
    if (ip != nullptr)
        connectorgate_release(cc->connector, ip);
    zek_free(ip);
}

void cc_new_connection(connectorchild_t* cc, int fd) { start_connection(cc, fd, nullptr, 0); }

void protocol_server(connectorchild_t* cc)
{
    CCLOG(cc, LOG_DEBUG2, "enter\n");
    connectorthread_t* ct = connectorthread_create(cc);
    ZEK_RELAXED_STORE(cc->lastop, now_secs());
    switch (cc->connector->protocol) {
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_OIS:
        connector_sms_serve(ct);
        break;
    default: {
        int p = cc->connector->protocol;
        if (auto serve = p > 0 ? connector_driver_of(p)->session_server : nullptr)
            serve(ct);
        connector_disconnect(cc);
        break;
    }
    }
    connector_reader_has_failed(ct);
    connectorthread_free(ct);
}

/* The outgoing worker. */

int connector_work_outgoing(connectorchild_t* cc)
{
    connectorthread_t* ct = connectorthread_create(cc);
    pass_startlock();
    xpause(static_cast<unsigned>(connectorthreads_tunables.start_sleep_ms));
    CCLOG(cc, LOG_DEBUG, "enter\n");
    if (cc->csm != nullptr)
        run_csm(cc, ct);
    while (cc->csm == nullptr) {
        ct_update(ct);
        CCLOG(cc, LOG_DEBUG2, "state %d readerstate %d\n", ct->state, ct->reader_state);
        ZEK_RELAXED_STORE(cc->lastop, now_secs());
        if (thread_early_exit(ct, 1))
            break;
        connector_sms_serve(ct);
        if (cc->sessionid > 0 || connector_isconnected(cc))
            connector_disconnect(cc);
    }
    instance_ended(cc);
    CCLOG(cc, LOG_DEBUG2, "removed\n");
    connectorthread_free(ct);
    return 1;
}

/* The reader. */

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

/* The routing thread. */

int connector_routeworker(connectorchild_t* cc)
{
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG, "Enter\n");
    pass_startlock();
    while (!terminating(cc) && !registry_stops()) {
        QE* qe = c->unrouted != nullptr ? static_cast<QE*>(list_extractfirst(c->unrouted)) : nullptr;
        if (qe == nullptr) {
            if (c->unrouted != nullptr)
                list_timedwait(c->unrouted, connectorthreads_tunables.route_wait_ms);
            else
                xpause(static_cast<unsigned>(connectorthreads_tunables.route_wait_ms));
            continue;
        }
        CCLOG(cc, LOG_DEBUG2, "Routing %s\n", qe_id_s(qe));
        if (auto run = connector_plugins()->run)
            run(cc, PLUGIN_FUNC_BEFORE_ROUTE, qe, nullptr);
        int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, 0) == ROUTE_MSGTYPE_REPORT ? ROUTE_MSGTYPE_REPORT : 1;
        if (auto route = connector_get_road_hooks()->doroute)
            route(cc, qe, msgtype);
        else
            connector_addqe_chosen(cc, nullptr, qe, 0, nullptr);
    }
    CCLOG(cc, LOG_DEBUG, "Exit\n");
    __atomic_store_n(&cc->routeworker, 0, __ATOMIC_RELEASE);
    return 1;
}
