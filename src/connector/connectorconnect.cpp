/*
 * Opens and ends the sessions of connector instances, and decides on each pass of a worker whether
 * either is due. An idle instance goes from connector_connect_if_needed through the choice of an
 * entry and domain to connector_connect2, which makes the socket by TCP or modem, then runs TLS,
 * the text to wait for and the driver's login. Failures meet in connector_connect_error, which
 * leaves those seen on a reader thread for the worker. The closing side checks expired operations,
 * idle time and proxy flags, and logs out before it closes. The current entry cc->qe is shared by
 * these steps and is read and changed under queuelock.
 */
#include "connector/connectorconnect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/io.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/tcp.h"
#include "base/timeutil.h"
#include "connector/ccconn.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorgate.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorpause.h"
#include "connector/connectorqueue.h"
#include "connector/connectorregistry.h"
#include "connector/connectorrequeue.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/proxystate.h"
#include "connector/roadhooks.h"
#include "model/dynconf3.h"
#include "model/xlpkeys.h"
#include "store/qedb.h"

connectorconnect_tunables_t connectorconnect_tunables = {60, 60, 30};

/* Proxy flags read here: logged out, closing. */
#define PROXYFLAG_LOGGED_OUT 0x80
#define PROXYFLAG_CLOSING 0x100
/* MODE receive only. */
#define CONNECTOR_MODE_RX 2

namespace {

const connector_hooks_t* hooks() { return connector_get_hooks(); }

time_t now_secs() { return xgetsecs2(nullptr); }

// Callback for the DNS and TCP waits, which pass the instance back as obj. It lets a long connect
// end early when the instance is aborted, locked or told to terminate.
int stop_test(const void* obj)
{
    return connector_shouldterminate(const_cast<connectorchild_t*>(static_cast<const connectorchild_t*>(obj)));
}

QE* current_qe(connectorchild_t* cc)
{
    // The lock covers the reading of the pointer, not the later use of the entry. Callers fetch it
    // afresh after any step that may end the current entry.
    mutex_guard guard(cc->queuelock);
    return cc->qe;
}

/* Takes the current entry off the instance. */
QE* take_current(connectorchild_t* cc)
{
    mutex_guard guard(cc->queuelock);
    QE* taken = cc->qe;
    cc->qe = nullptr;
    return taken;
}

bool on_reader_thread(connectorchild_t* cc)
{
    // The calling thread is compared with the recorded reader under readerlock, since that record
    // can change while another thread asks. A thread without a record of its own counts as no
    // reader.
    zekthread_t* self = zekthread_self();
    mutex_guard guard(cc->readerlock);
    return self != nullptr && cc->readerthread == self;
}



bool has_open_socket(connectorchild_t* cc)
{
    // The buffer is handed back through fd_fb_release on both outcomes, so every get here has its
    // release. A missing buffer and a negative descriptor both count as closed.
    BUFF* fb = fd_fb_get_for_close(cc->FD);
    bool open = fb != nullptr && fb->fd >= 0;
    fd_fb_release(cc->FD, fb);
    return open;
}

void set_peer(connectorchild_t* cc, const char* host, const char* port)
{
    // Address and port are replaced together under userlock, so a thread that reads them under
    // that lock sees the pair of one connection and not a mix of two.
    mutex_guard guard(cc->userlock);
    zek_free(cc->remoteip);
    zek_free(cc->remoteport);
    cc->remoteip = xstrdup(host);
    cc->remoteport = xstrdup(port);
}

/* What one URL connect tries with. */
struct url_attempt_t {
    connectorthread_t* ct;
    const char* sourceip;
    int sourceport;
    // Stays -1 until the callback has a connection, then carries the descriptor back out of
    // url_perform.
    int sock;
    // Error number of the latest failed try. Zero after a failed url_perform means that no try
    // recorded one, and connect_tcp then reports ECONNREFUSED.
    int error;
};

/* The road's check of an address resolved for a client's domain; without
 * the road no such address is connected to. */
bool domain_addr_ok(const zek_ipaddr_t* addr)
{
    auto ok = connector_road_queues()->domain_addr_ok;
    return ok != nullptr && ok(addr) != 0;
}

// Connects to an address of the instance's domain. Each pass of the loop looks up one address and
// tries it; a failed or refused one is reported through dns_failedaddr, whose negative result ends
// the loop and fails the connect. The address that worked is kept in cc->inaddr.
int connect_mx(connectorchild_t* cc, const char* sourceip, int sourceport, vbuf_t* portbuf)
{
    domaininfo_t* domain = cc->domaininfo;
    if (domain == nullptr) {
        connector_connect_error(cc, current_qe(cc), CONNECTOR_EVENT_CONNECT, 0, 1);
        return -1;
    }
    // Port and retry time are copied under the domain's lock, so that the lock is not held during
    // the lookups and connects below, which can take long.
    dns_domainlock(domain);
    vbuf_appendbuf(portbuf, &domain->port);
    int retrytime = domain->retrytime;
    dns_domainunlock(domain);
    for (;;) {
        zek_ipaddr_t addr = {};
        if (dns_lookup(domain, &addr, connectorconnect_tunables.dns_timeout, stop_test, cc) != 0)
            return -1;
        /* The host of a non-mail entry comes from its DLRADDRESS, which
         * clients set: an address of this machine or of no machine is
         * never connected to. */
        if (cc->connector->protocol != PROTOCOL_SMTP && !domain_addr_ok(&addr)) {
            CCLOG(cc, LOG_WARNING, "Domain %s resolves to a local address, not connecting\n", domain->domainname);
            if (dns_failedaddr(domain, &addr) < 0)
                break;
            continue;
        }
        int sock = tcp_make_connection_unblocked(nullptr, portbuf, sourceip, sourceport, &addr,
                                                 connectorconnect_tunables.connect_timeout, stop_test, cc);
        if (sock >= 0) {
            ipaddr_copy(&cc->inaddr, &addr);
            return sock;
        }
        if (dns_failedaddr(domain, &addr) < 0)
            break;
    }
    CCLOG(cc, LOG_DEBUG, "Domain %s is dead, disabling for %d seconds\n", domain->domainname, retrytime);
    connector_connect_error(cc, current_qe(cc), CONNECTOR_EVENT_CONNECT, 0, 1);
    return -1;
}

// Makes the TCP connection by domain or by URL. On success *host is borrowed from the domain
// record or the chosen endpoint, so the caller must not free it, while the port is appended to the
// caller's buffer.
int connect_tcp(connectorthread_t* ct, url_t* url, const char** host, vbuf_t* portbuf)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    const char* sourceip = connector_option_get(c, XLP_KEY_TCPSOURCEIP);
    int sourceport = connector_option_getint(c, XLP_KEY_TCPSOURCEPORT, 0);
    // Gives each instance its own local port, as one port cannot serve them all towards the same
    // peer: a configured 5000 makes instance 3 use 5003. Zero or less leaves the source port at 0,
    // without the instance number added.
    sourceport = sourceport > 0 ? sourceport + cc->instance : 0;
    int sock = -1;
    if ((connector_getflags(c, 0) & CONNECTOR_FLAGBIT_MX) != 0) {
        sock = connect_mx(cc, sourceip, sourceport, portbuf);
        if (sock < 0)
            return -1;
        *host = cc->domaininfo->domainname;
    } else {
        url_attempt_t attempt = {ct, sourceip, sourceport, -1, 0};
        url_t* endpoint = url_perform(url, ct_make_connection_url, &attempt);
        if (endpoint == nullptr) {
            // A login or raw entry that caused the connect may be ended here, so the current entry
            // is read again for the error report. Passing a pointer fetched earlier could hand on
            // an entry that has already been ended.
            connector_clear_connect_qe(cc);
            connector_connect_error(cc, current_qe(cc), CONNECTOR_EVENT_CONNECT, 0,
                                    attempt.error != 0 ? attempt.error : ECONNREFUSED);
            return -1;
        }
        sock = attempt.sock;
        *host = vbuf_tostring(&endpoint->host);
        vbuf_appendbuf(portbuf, &endpoint->port);
    }
    set_peer(cc, *host, vbuf_tostring(portbuf));
    CCLOG(cc, LOG_DEBUG2, "Connected with fd %d to %s:%s\n", sock, *host, vbuf_tostring(portbuf));
    return sock;
}

/* Dials the number that is the host part of the connector's address; the
 * open line is the connection. */
int connect_modem(connectorchild_t* cc, url_t* url)
{
    CCLOG(cc, LOG_DEBUG, "before connect\n");
    auto dial = connector_modem()->connect;
    const char* number = url != nullptr ? vbuf_tostring(&url->host) : nullptr;
    int rc = dial != nullptr ? dial(cc, number) : -1;
    CCLOG(cc, LOG_ERROR, "modem %d\n", cc->FD->message);
    // The dial function returns a status, not a descriptor. The descriptor is taken from the
    // instance's buffer afterwards, and a dial that reports success but leaves none there is
    // treated as a failure.
    int fd = -1;
    if (rc == 0) {
        BUFF* fb = fd_fb_get(cc->FD);
        fd = fb != nullptr ? fb->fd : -1;
        fd_fb_release(cc->FD, fb);
    }
    if (fd >= 0)
        return fd;
    // ENODEV tells a server without a modem dial function from a call that was tried and failed,
    // which gives ECONNREFUSED.
    int error = dial != nullptr ? ECONNREFUSED : ENODEV;
    connector_clear_connect_qe(cc);
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -error, nullptr,
                                url != nullptr ? vbuf_tostring(&url->port) : nullptr, nullptr);
    connector_connect_error(cc, current_qe(cc), CONNECTOR_EVENT_CONNECT, 0, error);
    return -1;
}

/* Waits for the connector's WAITFOR text; 0, or the error number. */
int wait_for_text(connectorchild_t* cc)
{
    deadline_t deadline;
    deadline_init(connectorconnect_tunables.waitfor_timeout * 10, &deadline);
    auto wait = hooks()->mwait_for_message;
    // errno is cleared first so that an old value is not taken for the cause. If the wait fails
    // without setting it, or no wait function is installed, the result is ETIMEDOUT and therefore
    // never 0.
    errno = 0;
    if (wait != nullptr && wait(cc->FD, cc->connector->waitfor, &deadline) == 0)
        return 0;
    return errno != 0 ? errno : ETIMEDOUT;
}

/* Starts the connection on the instance, stopping a reader of the old
 * session first. */
void start_connection(connectorchild_t* cc, int sock)
{
    if (cc_getreaderstate(cc) != ZEKTHREADSTATE_DEAD)
        cc_closereader(cc);
    cc_new_connection(cc, sock);
}

// Records a failure that comes after the socket was made: first the connection log entry, then the
// error handling. It leaves the descriptor and the instance's registration alone, and its result
// is -1. The two status values are separate because system errors are logged negated.
int fail_after_connect(connectorchild_t* cc, QE* qe, const char* host, const char* port, int pdustatus,
                       int status)
{
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, pdustatus, host, port, nullptr);
    connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, status);
    return -1;
}

}  // namespace

// Keeps an instance in state ERROR from connecting before maxfailedtime. Returns 1 after a short
// pause, so the caller's loop comes round again and can notice other events, and 0 when the
// instance may go on. Once the time has passed, the error is cleared and the state becomes IDLE.
int connector_maxfailsleep(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    if (cc_getstate(cc) != ZEKTHREADSTATE_ERROR)
        return 0;
    time_t now = now_secs();
    time_t until = ZEK_RELAXED_LOAD(cc->maxfailedtime);
    CCLOG(cc, LOG_DEBUG2, "maxfailedtime %ld, now %ld (%ld seconds left)\n", (long)until, (long)now,
          (long)(until - now));
    if (now < until) {
        xpause(static_cast<unsigned>(connectorthreads_tunables.idle_sleep_ms));
        return 1;
    }
    cc_clear_error(cc);
    cc_setstate(cc, ZEKTHREADSTATE_IDLE);
    return 0;
}

// Returns 1 after a pause while the connector as a whole is held until holduntil, else 0. An
// instance still in ERROR is put back to IDLE when there is no hold.
int connector_blocked(connectorchild_t* cc, struct timeval* now)
{
    connector_checkrefresh(cc, 0);
    struct timeval left = {};
    bool holding;
    {
        // The remaining time is worked out under reroutelock, and the pause comes after its
        // release, so that threads changing the hold are not kept waiting.
        mutex_guard guard(cc->connector->reroutelock);
        holding = tv_compare(&cc->connector->holduntil, now) > 0;
        if (holding)
            tv_diff(now, &cc->connector->holduntil, &left);
    }
    if (!holding) {
        if (cc_getstate(cc) == ZEKTHREADSTATE_ERROR) {
            cc_setstate(cc, ZEKTHREADSTATE_IDLE);
            cc_clear_error(cc);
        }
        return 0;
    }
    CCLOG(cc, LOG_DEBUG2, "Holding for %ld.%06ld more seconds.\n", (long)left.tv_sec, (long)left.tv_usec);
    // Sleeps at most a second at a time so that a changed hold is soon noticed. With 3.2 seconds
    // left it sleeps 1000 ms, with 0.25 seconds 250 ms, and with 400 microseconds the division
    // gives 0, which is raised to 1 ms to avoid a busy loop.
    long ms = left.tv_sec >= 1 ? 1000 : left.tv_usec / 1000;
    xpause(static_cast<unsigned>(ms < 1 ? 1 : ms));
    return 1;
}

/* When to connect. */

int connector_should_connect_now(connectorthread_t* ct, QE** qep, domaininfo_t** domainp)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG2, "enter\n");
    *qep = nullptr;
    {
        mutex_guard guard(c->reroutelock);
        if (tv_compare(&c->holduntil, &ct->now) > 0)
            return 0;
    }
    // Instance numbers start at 0, so with persistent_instances 2 the instances 0 and 1 connect
    // here without waiting for an entry.
    if (cc->instance < c->persistent_instances && (ct->connector_flags[0] & CONNECTOR_FLAGBIT_STATIC) != 0)
        return 1;
    if (c->mode == CONNECTOR_MODE_RX)
        return 0;
    QE* qe = ct_getqeorwait(ct, 0, domainp);
    if (qe != nullptr) {
        CCLOG(cc, LOG_DEBUG2, "found qe %s at %p\n", qe_id_s(qe), static_cast<void*>(qe));
        *qep = qe;
        return 1;
    }
    // The counts in the view may be old, so they are taken again before the decision rests on
    // them.
    ct_update2(ct, CT_UPDATE_COUNTS);
    if (ct->pending_messages > 0 || ct->pending_replies > 0)
        return 1;
    // Asks without polling: a due poll is reason enough to connect, though the poll itself has to
    // wait until the session is bound.
    return check_pollreceive(ct, 1, nullptr);
}

// Settles which domain an MX connector's instance serves. 0 means that connecting may go on, -1
// that there is no domain and the current entry was failed. On a switch the instance takes over
// the caller's reference and releases the one it held.
int connector_usedomain(connectorthread_t* ct, domaininfo_t* domaininfo)
{
    connectorchild_t* cc = ct->cc;
    if ((connector_getflags(cc->connector, 0) & CONNECTOR_FLAGBIT_MX) == 0)
        return 0;
    if (domaininfo != nullptr && domaininfo != cc->domaininfo) {
        CCLOG(cc, LOG_DEBUG, "switch domain to %s\n", domaininfo->domainname);
        // The open session leads to a host of the old domain, so it is logged out and closed
        // before the domain is replaced.
        if (connector_isconnected(cc)) {
            connector_logout_outgoing(ct);
            connector_gentleclose(cc);
        }
        if (cc->domaininfo != nullptr)
            dns_domainrelease(cc->domaininfo);
        cc->domaininfo = domaininfo;
        return 0;
    }
    if (cc->domaininfo != nullptr)
        return 0;
    connector_failcurrent(cc);
    return -1;
}

// Worker step for an idle, not incoming instance. 0 means that the step did not apply and the
// caller goes on; 1 means that this pass was used up, by waiting, by a connect that worked or
// failed, or by a wish to end. Only the last of these sets dobreak.
int connector_connect_if_needed(connectorthread_t* ct, int isidle, dobreak_t* dobreak)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    if (c->type == CONNECTOR_TYPE_INCOMING || !isidle ||
        (ct->connector_flags[1] & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0)
        return 0;
    CCLOG(cc, LOG_DEBUG, "enter\n");
    dobreak->dobreak = 0;
    int proxyflags = cc_getproxyflags(cc);
    CCLOG(cc, LOG_DEBUG2, "at line %d with proxy state %d and proxy flags 0x%02x ct flags 0x%02x\n", __LINE__,
          ct->proxy_state, proxyflags, ct->cc_flags);
    // An idle instance must not carry an entry from its last session into the new connect, where
    // it would be taken for the cause.
    connector_clearcurrent(cc, nullptr);
    if ((proxyflags & (PROXYFLAG_LOGGED_OUT | PROXYFLAG_CLOSING)) != 0 || (cc_getflags(cc) & CC_FLAG_ABORT) != 0) {
        dobreak->dobreak = 1;
        CCLOG(cc, LOG_DEBUG2, "we should disconnect\n");
        return 1;
    }
    QE* qe = nullptr;
    domaininfo_t* domain = nullptr;
    // The question whether to connect is put to instances without proxy role. One claimed by a
    // client session connects at once, with no entry of its own.
    if (ct->proxy_state == PROXY_FREE && connector_should_connect_now(ct, &qe, &domain) == 0) {
        // connector_waitfornext is called with the instance's condition locked, which is what a
        // wait on a condition requires.
        zekcond_lock(cc->cond);
        connector_waitfornext(cc, &ct->now, &ct->next);
        zekcond_unlock(cc->cond);
        return 1;
    }
    if (qe != nullptr) {
        CCLOG(cc, LOG_DEBUG2, "set cc->qe to %p with id `%s' and flags %d\n", static_cast<void*>(qe), qe_id_s(qe),
              qe->flags);
        mutex_guard guard(cc->queuelock);
        // Made current before the connect, because the connect functions and their error paths
        // find the entry through cc->qe and not through a parameter.
        cc->qe = qe;
    }
    CCLOG(cc, LOG_DEBUG2,
          "about to connect proxy state %d proxy flags 0x%02x qe `%s' at %p with qe->flags 0x%02x msgtype %d "
          "pending messages %d pending replies %d\n",
          ct->proxy_state, proxyflags, qe != nullptr ? qe_id_s(qe) : "", static_cast<void*>(qe),
          qe != nullptr ? qe->flags : 0, qe != nullptr ? qe_option_getint(qe, QE_KEY_MSGTYPE, 0) : 0,
          ct->pending_messages, ct->pending_replies);
    if (connector_usedomain(ct, domain) == 0)
        connector_connect_ct(ct);
    return 1;
}

/* Connecting. */

int connector_connect_ct(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    int rc = connector_connect2(ct, cc->connector->full_url, current_qe(cc));
    if (rc != 0 && cc->domaininfo != nullptr) {
        dns_domainrelease(cc->domaininfo);
        cc->domaininfo = nullptr;
    }
    return rc;
}

// Prefers the entry's own URL and falls back to the connector's. A NULL entry is allowed.
int connector_connectqe(connectorthread_t* ct, QE* qe)
{
    url_t* url = qe != nullptr && qe_url(qe) != nullptr ? qe_url(qe) : ct->cc->connector->full_url;
    return connector_connect2(ct, url, qe);
}

int connector_connecturl(connectorthread_t* ct, url_t* url)
{
    return connector_connect2(ct, url != nullptr ? url : ct->cc->connector->full_url, nullptr);
}

int connector_connect(connectorchild_t* cc)
{
    // For callers that hold no working view: one is made for this connect and released whatever
    // the result.
    connectorthread_t* ct = connectorthread_create(cc);
    int rc = connector_connect_ct(ct);
    connectorthread_free(ct);
    return rc;
}

// Runs one connect from the closing of an old session to the login. Returns 0 when the session is
// connected and the login, if there is one to make, was accepted by the driver, else -1. An
// address without host and domain skips the dialling but still passes through the connected state
// and the login.
int connector_connect2(connectorthread_t* ct, url_t* url, QE* qe)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    const char* host = url != nullptr ? vbuf_tostring(&url->host) : nullptr;
    CCLOG(cc, LOG_DEBUG2, "enter state 0x%02x\n", cc_getstate(cc));
    int sock = -1;
    vbuf_t port;
    vbuf_init0(&port);
    // Releases the port text on every return path. The buffer must live until the end of the
    // function, since the log calls after the connect still read it.
    struct PortRelease {
        vbuf_t* v;
        ~PortRelease() { vbuf_freeptr(v); }
    } port_release{&port};
    bool no_host = (host == nullptr || *host == '\0') && cc->domaininfo == nullptr;
    if (no_host) {
        CCLOG(cc, LOG_DEBUG, "no host defined, returning ok anyway\n");
    } else {
        // An instance whose last connect failed waits until maxfailedtime here too, because
        // callers can reach this function without connector_maxfailsleep.
        if (cc_getstate(cc) == ZEKTHREADSTATE_ERROR) {
            if (now_secs() < ZEK_RELAXED_LOAD(cc->maxfailedtime)) {
                xpause(static_cast<unsigned>(connectorthreads_tunables.idle_sleep_ms));
                return -1;
            }
            cc_setstate(cc, ZEKTHREADSTATE_IDLE);
        }
        /* The old session is closed before this one registers, so the
         * close does not unregister the new session. */
        if (has_open_socket(cc)) {
            // The current entry is the one this connect is for. It is taken off during the
            // disconnect, which would otherwise find it as an entry of the old session, and put
            // back afterwards.
            QE* keep = take_current(cc);
            connector_disconnect(cc);
            mutex_guard guard(cc->queuelock);
            cc->qe = keep;
        }
        // The idle time counts from here. Without this a value left from the previous session
        // could make connector_timedout close the new one at once.
        ZEK_RELAXED_STORE(cc->lastop, now_secs());
        cc->nopssentsession = 0;
        cc_register_instance(cc);
        // An ABORT left from the old session would make stop_test end the new connect before it
        // began.
        cc_clearflags(cc, CC_FLAG_ABORT);
        if (c->waitbeforeconnect > 0) {
            CCLOG(cc, LOG_DEBUG2, "pausing before connect %d ms\n", c->waitbeforeconnect * 100);
            xpause(static_cast<unsigned>(c->waitbeforeconnect) * 100);
        }
        char* hostp = nullptr;
        sock = ct_make_connection(ct, url, &hostp, &port);
        if (sock < 0) {
            cc_unregister_instance(cc);
            return -1;
        }
        host = hostp;
    }
    // Also runs with descriptor -1 when there is no host. The TLS step below asks for a real
    // descriptor and is then skipped.
    start_connection(cc, sock);
    vbuf_t tlsversion;
    vbuf_init0(&tlsversion);
    struct TlsRelease {
        vbuf_t* v;
        ~TlsRelease() { vbuf_freeptr(v); }
    } tls_release{&tlsversion};
    if (c->sslinfo != nullptr && c->tls == 0 && sock >= 0 &&
        fd_ssl_new(cc->FD, c->sslinfo, 1, host, &tlsversion) == 0) {
        fail_after_connect(cc, qe, host, vbuf_tostring(&port), 13, 13);
        cc_unregister_instance(cc);
        cc_close_descriptor(cc);
        return -1;
    }
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, host, vbuf_tostring(&port),
                                vbuf_nonempty_string(&tlsversion));
    if (c->waitdelay > 0)
        xpause(static_cast<unsigned>(c->waitdelay) * 100);
    // Some peers send a text before they accept a login, so the state stays short of CONNECTED
    // until it has arrived. A missing or empty setting skips the wait.
    if (c->waitfor != nullptr && *c->waitfor != '\0') {
        CCLOG(cc, LOG_DEBUG, "Waiting for `%s'\n", c->waitfor);
        int error = wait_for_text(cc);
        if (error != 0) {
            fail_after_connect(cc, qe, host, vbuf_tostring(&port), -error, error);
            CCLOG(cc, LOG_ERROR, "waitfor failed, `%s'\n", c->waitfor);
            return -1;
        }
    }
    CCLOG(cc, LOG_DEBUG2, "setstate connected, proxy state %d proxy flags 0x%02x\n", ct->proxy_state,
          cc_getproxyflags(cc));
    // View and instance are set together, as the login below works with this view before the next
    // refresh would bring the new state into it.
    ct->state = ZEKTHREADSTATE_CONNECTED;
    cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
    /* A slave claimed by a client session is up: it may now take the
     * client's bind, which its driver sends instead of its own login. */
    if (ct->proxy_state == PROXY_CONNECTING) {
        if (auto set_state = connector_proxy()->set_state)
            set_state(cc, PROXY_CONNECTED);
        ct->proxy_state = PROXY_CONNECTED;
    }
    ct->flags &= ~CT_FLAG_LOGGED_OUT;
    // An instance with a proxy role sends no login of its own, and its proxy state was moved on
    // just above. For the others the entry that caused the connect is passed to the driver's
    // login.
    if (c->protodriver->func_login != nullptr && ct->proxy_state == PROXY_FREE) {
        int rc = c->protodriver->func_login(ct, qe);
        connector_clear_connect_qe(cc);
        if (rc != 0) {
            /* A login entry handed back above is no longer the caller's. */
            connector_connect_error(cc, qe == current_qe(cc) ? qe : nullptr, CONNECTOR_EVENT_LOGIN, 0, rc);
            return -1;
        }
    }
    CCLOG(cc, LOG_DEBUG2, "done\n");
    return 0;
}

// Callback of url_perform for one endpoint: 0 with the descriptor in the attempt on success, -1 on
// failure. Each failure is logged here with its own host and port, as the caller learns no more
// than the last error.
int ct_make_connection_url(url_t* url, void* arg)
{
    auto* attempt = static_cast<url_attempt_t*>(arg);
    connectorchild_t* cc = attempt->ct->cc;
    const char* host = vbuf_tostring(&url->host);
    int sock = tcp_make_connection_unblocked(host, &url->port, attempt->sourceip, attempt->sourceport, nullptr,
                                             connectorconnect_tunables.connect_timeout, stop_test, cc);
    if (sock >= 0) {
        attempt->sock = sock;
        return 0;
    }
    attempt->error = errno != 0 ? errno : ECONNREFUSED;
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -attempt->error, host, vbuf_tostring(&url->port),
                                nullptr);
    connector_log(LOG_ERROR, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(0, attempt->error, host));
    return -1;
}

// Chooses the way of connecting by the connector's type; any other type is a connect error. On
// success *hostp points to text owned elsewhere, or is NULL for a modem, and must not be freed.
int ct_make_connection(connectorthread_t* ct, url_t* url, char** hostp, vbuf_t* portbuf)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    *hostp = nullptr;
    vbuf_init(portbuf);
    const char* host = nullptr;
    int sock = -1;
    if (c->conntype == CONNECTOR_CONNTYPE_TCP)
        sock = connect_tcp(ct, url, &host, portbuf);
    else if (c->conntype == CONNECTOR_CONNTYPE_MODEM)
        sock = connect_modem(cc, url);
    else
        connector_connect_error(cc, current_qe(cc), CONNECTOR_EVENT_CONNECT, 0, 1);
    if (sock < 0)
        return -1;
    *hostp = const_cast<char*>(host);
    // Marks a session from which nothing has been read yet. The closing functions test this flag
    // to tell a connection that never worked from one that ended normally.
    cc_setflags(cc, CC_FLAG_NEW_CONNECTION);
    connector_log(LOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(LOGDATA_FLAG_OK, 0, host));
    cc_windowsize_init(cc, (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_WINDOWSIZE_AUTO) != 0 ? WINDOWSIZE_AUTO : 0);
    return sock;
}

/* Failures. */

void connector_connect_error(connectorchild_t* cc, QE* qe, connector_event_t event, int flags, int status)
{
    if (on_reader_thread(cc)) {
        CCLOG(cc, LOG_DEBUG, "oops, called from a read thread! Marking it...\n");
        connector_mark_fail(cc, qe, 0, event, status);
        return;
    }
    connector_outcome_broken(cc, qe, 0, event, flags, status);
}

// One failure shared by several entries: each entry gets its own retry, but the session's failure
// is counted once, after the loop. The list itself stays with the caller.
void connector_connect_error_list(connectorchild_t* cc, pbuf_t* qes, connector_event_t event, int flags,
                                  int status)
{
    connector_outcome_retries(cc, 0, event, status);
    for (int i = 0; i < pbuf_size(qes); i++)
        connector_outcome_retry(cc, static_cast<QE*>(pbuf_getat(qes, i)));
    connector_outcome_failed(cc, event, flags, status);
}

// Worker's half of a failure marked on the reader thread; returns 1 when there was one.
// ct_isfailed clears the mark, so the same failure is not handled twice.
int connector_reader_has_failed(connectorthread_t* ct)
{
    if (ct_isfailed(ct) == 0)
        return 0;
    connectorchild_t* cc = ct->cc;
    CCLOG(cc, LOG_DEBUG, "event=%d, status=%d\n", cc->failedevent, cc->failedstatus);
    QE* qe = cc->failedqe;
    // The entry is taken off the record before it is passed on, so the record does not keep a
    // pointer to an entry whose outcome is already settled.
    cc->failedqe = nullptr;
    connector_outcome_broken(cc, qe, cc->failedlevel, static_cast<connector_event_t>(cc->failedevent),
                             cc->failedflags, cc->failedstatus);
    cc->failedstatus = 0;
    return 1;
}

// Ends the current entry if it is a login or raw entry and qe_db_queue_internally is not 0. Other
// entries stay current, as they still have to be sent.
void connector_clear_connect_qe(connectorchild_t* cc)
{
    QE* qe = current_qe(cc);
    if (qe == nullptr || qe_db_queue_internally() == 0)
        return;
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, 0);
    CCLOG(cc, LOG_DEBUG2, "clear qe %s with msgtype %d\n", qe_id_s(qe), msgtype);
    if (msgtype != XLP_MSGTYPE_LOGIN && msgtype != XLP_MSGTYPE_RAW)
        return;
    /* The entry has done its work by causing the connect: it is
     * forgotten as current and ended. */
    connector_clearcurrent(cc, qe);
    connector_outcome_ended(cc, qe, CONNECTOR_EVENT_CONNECT, LOGDATA_FLAG_OK, 0, 0, nullptr);
}

/* Closing rules. */

int connector_timedout(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    int flags = cc_getflags(cc);
    if ((flags & CC_FLAG_ABORT) != 0) {
        CCLOG(cc, LOG_DEBUG, "abort\n");
        return 1;
    }
    if ((flags & CC_FLAG_BOUNCE) != 0 || (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0)
        return 1;
    time_t idle = now_secs() - ZEK_RELAXED_LOAD(cc->lastop);
    if (c->idletimeout > 0 && idle >= c->idletimeout) {
        CCLOG(cc, LOG_DEBUG, "timed out with idletimeout %d, has been %ld seconds\n", c->idletimeout, (long)idle);
        return 1;
    }
    auto user_timeout = connector_users()->idletimeout;
    if (user_timeout == nullptr)
        return 0;
    vbuf_t name;
    vbuf_init0(&name);
    int timeout = 0;
    {
        // The user record is read under userlock, since a logout may take it away. The name is
        // copied so that the log line can be written after the lock is released.
        mutex_guard guard(cc->userlock);
        if (cc->au != nullptr) {
            timeout = user_timeout(cc->au);
            vbuf_append(&name, cc->username);
        }
    }
    int out = timeout > 0 && idle >= timeout;
    if (out)
        CCLOG(cc, LOG_DEBUG, "user `%s' timed out\n", vbuf_tostring(&name));
    vbuf_freeptr(&name);
    return out;
}

int connector_login_overdue(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    /* A client that is not logged in holds an instance only briefly,
     * whatever the idle time-out of logged-in sessions: the deadline
     * holds even while refusals wait to be written, or a client that asks
     * once a second would keep its instance for ever. The state machine
     * keeps the same deadline. */
    if (ct->proxy_state != PROXY_FREE || connector_login_left(cc) != 0)
        return 0;
    CCLOG(cc, LOG_DEBUG, "no login within %d seconds\n", connector_login_timeout(cc->connector));
    return 1;
}

// Order matters here: a locked or paused instance is left alone, an overdue login closes even with
// work pending, and other sessions are kept until their messages, replies and outstanding
// operations are gone. Then a closing proxy or connector_timedout decides.
int connector_should_disconnect(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    int flags = cc_getflags(cc);
    if ((flags & (CC_FLAG_LOCKED | CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED)) != 0) {
        CCLOG(cc, LOG_DEBUG2, "state 0x%02x reader state 0x%02x flags 0x%02x => don't disconnect\n",
              cc_getstate(cc), cc_getreaderstate(cc), flags);
        return 0;
    }
    if (!connector_isconnected(cc))
        return 0;
    if (connector_login_overdue(ct))
        return 1;
    ct_update2(ct, CT_UPDATE_COUNTS);
    if (ct->pending_messages > 0 || ct->opssent > 0 || ct->pending_replies > 0)
        return 0;
    /* The client's unbind is answered once its message-centre sessions
     * have unbound; its reader ends the session then, or gives up. */
    if (auto pending = connector_proxy()->logout_pending; pending != nullptr && pending(cc))
        return 0;
    int proxyflags = cc_getproxyflags(cc);
    CCLOG(cc, LOG_DEBUG, "state %d flags 0x%02x proxy state %d, proxy flags 0x%02x\n", cc_getstate(cc), flags,
          ct->proxy_state, proxyflags);
    return (proxyflags & PROXYFLAG_CLOSING) != 0 || connector_timedout(ct);
}

// Closes the session when connector_should_disconnect says so; returns 1 when it acted. An
// outgoing session takes two passes: the first sends the logout and returns, the next finds it
// logged out and closes. dobreak tells the caller to leave its loop.
int connector_disconnect_if_needed(connectorthread_t* ct, dobreak_t* dobreak)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    dobreak->dobreak = 0;
    if (connector_should_disconnect(ct) == 0)
        return 0;
    if (c->type == CONNECTOR_TYPE_OUTGOING && connector_logout_outgoing(ct) == 1)
        return 1;
    CCLOG(cc, LOG_DEBUG, "disconnecting, idle timeout %d\n", c->idletimeout);
    if (c->type == CONNECTOR_TYPE_INCOMING && connector_isconnected(cc)) {
        // The session of an incoming instance is not closed here. Its reader state is set to IDLE
        // and the caller is told to break.
        cc_setreaderstate(cc, ZEKTHREADSTATE_IDLE);
        dobreak->dobreak = 1;
        return 1;
    }
    if (c->type == CONNECTOR_TYPE_OUTGOING || c->conntype == CONNECTOR_CONNTYPE_TCP) {
        // The flag is cleared, but its old value is kept: a close that was asked for must not be
        // counted below as a failed connection.
        int old = cc_clearflags(cc, CC_FLAG_ABORT);
        /* Read before the close: a gentle close forgets that the session
         * never read anything. */
        bool never_read = (cc_getflags(cc) & CC_FLAG_NEW_CONNECTION) != 0;
        connector_gentleclose(cc);
        if ((old & CC_FLAG_ABORT) == 0 && never_read) {
            CCLOG(cc, LOG_DEBUG, "failedconnects=%d\n", ZEK_RELAXED_LOAD(cc->failedconnects));
            connector_connect_error(cc, current_qe(cc), CONNECTOR_EVENT_SEND, 0, 1);
        }
        if ((cc_getproxyflags(cc) & PROXYFLAG_CLOSING) != 0) {
            dobreak->dobreak = 1;
            return 1;
        }
    } else {
        cc_setstate(cc, ZEKTHREADSTATE_IDLE);
    }
    // A BOUNCE left set would make connector_timedout end the next session as well.
    cc_clearflags(cc, CC_FLAG_BOUNCE);
    return 1;
}

// Returns 1 when a bound outgoing session was logged out in this call, and 0 when there was
// nothing to do or the driver has no logout. CT_FLAG_LOGGED_OUT in the view keeps a second logout
// from being sent; connector_connect2 clears it for the next session.
int connector_logout_outgoing(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    int proxyflags = cc_getproxyflags(cc);
    if (c->type != CONNECTOR_TYPE_OUTGOING || cc_getstate(cc) != ZEKTHREADSTATE_BOUND ||
        (proxyflags & PROXYFLAG_LOGGED_OUT) != 0 || (ct->flags & CT_FLAG_LOGGED_OUT) != 0)
        return 0;
    CCLOG(cc, LOG_DEBUG, "logout\n");
    if (c->protodriver->func_logout == nullptr) {
        cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
        return 0;
    }
    // With PROXY_FLAG_NO_LOGOUT nothing is sent, yet the session counts as logged out from here
    // on.
    int rc = (proxyflags & PROXY_FLAG_NO_LOGOUT) != 0 ? 0 : c->protodriver->func_logout(ct);
    CCLOG(cc, LOG_DEBUG, "after logout which returned %d, proxystate %d proxy flags 0x%02x\n", rc,
          cc_getproxystate(cc), cc_getproxyflags(cc));
    if (rc == -2) {
        cc_setstate(cc, ZEKTHREADSTATE_IDLE);
    } else {
        cc_clearflags(cc, CC_FLAG_ABORT);
        ct->flags |= CT_FLAG_LOGGED_OUT;
    }
    return 1;
}

// Idle check that finishes in one call: it sends the logout and disconnects straight away, without
// the later pass that connector_disconnect_if_needed leaves for the answer.
int connector_checktimeout(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    if (!connector_isconnected(cc) || connector_timedout(ct) == 0)
        return 0;
    CCLOG(cc, LOG_DEBUG, "idle timeout\n");
    if (cc_driver(cc)->func_logout != nullptr)
        cc_driver(cc)->func_logout(ct);
    connector_disconnect(cc);
    return 1;
}

// Adds newly expired operations to the session's sum and closes the session when that reaches
// opsmaxexpired. With a limit of 10, passes that find 4 and then 6 give 10 and close; a limit of 0
// closes on the first expiry. Returns 1 when operations expired on an instance without proxy role,
// closed or not.
int connector_handle_expired(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG2, "enter\n");
    int expired = connector_ccops_expired(ct);
    if (expired == 0 || ct->proxy_state != PROXY_FREE)
        return 0;
    int nexpired = 0;
    {
        /* A response on the reader resets the sum under the same lock. */
        mutex_guard guard(cc->threadlock);
        cc->nexpired += expired;
        nexpired = cc->nexpired;
    }
    bool close = c->opsmaxexpired <= 0 || nexpired >= c->opsmaxexpired;
    if (!close || (connector_getflags(c, 2) & CONNECTOR_FLAGBIT_NO_DISCONNECT_ON_EXPIRE) != 0)
        return 1;
    // Has to be read before the gentle close, which forgets it. A session that expired operations
    // without ever reading anything counts as a failed connection.
    bool never_read = (cc_getflags(cc) & CC_FLAG_NEW_CONNECTION) != 0;
    connector_gentleclose(cc);
    if (never_read) {
        CCLOG(cc, LOG_DEBUG, "failedconnects=%d\n", ZEK_RELAXED_LOAD(cc->failedconnects));
        connector_connect_error(cc, current_qe(cc), CONNECTOR_EVENT_SEND, 0, 2);
    }
    return 1;
}

/* Keep-alive and polling. */

void ct_keepalive(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    if (c->protodriver->func_keepalive == nullptr || c->keepalive <= 0 || cc->instance >= c->persistent_instances)
        return;
    time_t now = now_secs();
    if (now - ZEK_RELAXED_LOAD(cc->lastop) < c->keepalive)
        return;
    /* The reader may have ended the session (the peer unbound) since this
     * pass began: no keep-alive follows an unbind. */
    ct_update2(ct, CT_UPDATE_STATE);
    if (ct->state != ZEKTHREADSTATE_BOUND || (cc_getflags(cc) & CC_FLAG_ABORT) != 0 || ct_is_terminating(ct) ||
        ZEK_RELAXED_LOAD(cc->unbindreceived) != 0)
        return;
    c->protodriver->func_keepalive(ct);
    ZEK_RELAXED_STORE(cc->lastop, now);
}

// Returns 1 when a poll is due (checkonly) or was made. With pollreceive 60 and the last poll at
// 100, second 159 gives 0 and 160 is due.
int check_pollreceive(connectorthread_t* ct, int checkonly, void* arg)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    time_t now = now_secs();
    const protodriver_t* d = cc_driver(cc);
    if (d->func_pollreceive == nullptr || c->pollreceive <= 0 ||
        now - cc->lastpollreceive < c->pollreceive)
        return 0;
    if (checkonly)
        return 1;
    // An unbound session leaves lastpollreceive as it is, so the poll stays due and is made once
    // the session is bound.
    if (ct->state != ZEKTHREADSTATE_BOUND)
        return 0;
    d->func_pollreceive(ct, arg);
    cc->lastpollreceive = now;
    return 1;
}

/* Closing a session. */
