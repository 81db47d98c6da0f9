#include "connector/ccconn.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/tcp.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorlog.h"
#include "connector/connectorregistry.h"
#include "connector/connectorwindow.h"
#include "connector/roadhooks.h"

namespace {

time_t now_secs() { return xgetsecs2(nullptr); }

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

/* Whether the descriptor's current buffer reads fd. */
bool holds_descriptor(IoData* FD, int fd)
{
    BUFF* fb = fd_fb_get_for_close(FD);
    bool same = fb != nullptr && fb->fd == fd;
    fd_fb_release(FD, fb);
    return same;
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
    std::snprintf(cc->gatesaid, sizeof cc->gatesaid, "%s", conn->said);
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

void cc_new_connection(connectorchild_t* cc, int fd) { start_connection(cc, fd, nullptr, 0); }

int cc_close_descriptor(connectorchild_t* cc)
{
    BUFF* fb = fd_fb_get_for_close(cc->FD);
    if (fb == nullptr)
        return -1;
    int fd = fb->fd;
    auto hang_up = connector_modem()->disconnect;
    if (cc->connector->conntype == CONNECTOR_CONNTYPE_MODEM && hang_up != nullptr) {
        /* The hang-up drops the line's own reference and its lock. */
        fd_fb_release(cc->FD, fb);
        hang_up(cc, 0);
        return fd;
    }
    fd_fb_release(cc->FD, fb);
    fd_fb_release(cc->FD, fb);
    return fd;
}

namespace {

/* cc_return_to_gate, the connection marked as a stranger's or not. */
int give_back(connectorchild_t* cc, int stranger)
{
    connector_t* c = cc->connector;
    if (c->gate == nullptr)
        return 0;
    gate_conn_t conn = {};
    BUFF* fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return 0;
    /* The gate holds no TLS session it did not make: a session over TLS
     * (a TLS listener's, or one after STARTTLS) stays with its instance. */
    if (fb->ssl != nullptr) {
        fd_fb_release(cc->FD, fb);
        return 0;
    }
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
    conn.stranger = stranger;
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

}  // namespace

int cc_return_to_gate(connectorchild_t* cc) { return give_back(cc, 0); }

void cc_refuse_login(connectorchild_t* cc)
{
    cc_setflags(cc, CC_FLAG_REFUSED);
    cc_setidle(cc);
}

void cc_return_refused_to_gate(connectorchild_t* cc)
{
    if ((cc_clearflags(cc, CC_FLAG_REFUSED) & CC_FLAG_REFUSED) != 0 && give_back(cc, 1) == 1)
        CCLOG(cc, LOG_DEBUG, "log-in refused, the connection waits at the gate for its next try\n");
}
