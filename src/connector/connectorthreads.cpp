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
#include "connector/ccconn.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorconnect.h"
#include "connector/connectorgate.h"
#include "connector/connectorlog.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorpause.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreader.h"
#include "connector/connectorregistry.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "connector/proxystate.h"
#include "connector/roadhooks.h"
#include "daemon/run.h"
#include "model/xlpkeys.h"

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

/* The instance is ended: DEAD, out of its slot, onto deathrow. */
void instance_ended(connectorchild_t* cc)
{
    cc_setstate(cc, ZEKTHREADSTATE_DEAD);
    connector_removechild(cc);
}

int run_incoming(void* ptr, zekthread_t*) { return connector_work_incoming(static_cast<connectorchild_t*>(ptr)); }
int run_outgoing(void* ptr, zekthread_t*) { return connector_work_outgoing(static_cast<connectorchild_t*>(ptr)); }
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

}  // namespace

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
