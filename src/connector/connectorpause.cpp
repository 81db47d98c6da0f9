/*
 * Pauses, closes, bounces and holds connector instances, for one instance, one connector or the
 * whole server. Requests are mostly bits in cc->flags, changed under threadlock, which the
 * instance's own threads pick up at points such as connector_checkrefresh. For a pause of all,
 * connector_lockall takes each instance's refreshlock and sets the ask bits; the threads answer
 * with the paused bits and block on that mutex until connector_unlockall releases it. The locks
 * stay taken even when connector_lockall returns 0, so connector_unlockall has to follow with the
 * same list. The polling loops give up after the limits in connectorpause_tunables.
 */
#include "connector/connectorpause.h"

#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/dns.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/threadtype.h"
#include "base/timeutil.h"
#include "connector/ccconn.h"
#include "connector/cclog.h"
#include "connector/ccops.h"
#include "connector/ccsession.h"
#include "connector/connector.h"
#include "connector/connectorgate.h"
#include "connector/connectorlog.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorregistry.h"
#include "connector/connectorrequeue.h"
#include "connector/connectorstate.h"
#include "connector/connectorwindow.h"
#include "connector/proxystate.h"
#include "connector/roadhooks.h"
#include "model/dynconf3.h"
#include "model/xlpkeys.h"

// Polls times interval gives each limit: 45 x 1000 ms is 45 seconds for the pause of all, 50 x 100
// ms is 5 seconds for outstanding operations, 200 x 100 ms is 20 seconds for idle sessions, 300 x
// 100 ms is 30 seconds for a reader and 60 x 250 ms is 15 seconds for one shutdown step.
connectorpause_tunables_t connectorpause_tunables = {
    .lockall_polls = 45,
    .lockall_poll_ms = 1000,
    .expiry_margin_secs = 10,
    .closeall_pause_ms = 100,
    .outstanding_polls = 50,
    .idle_polls = 200,
    .gentleclose_secs = 9,
    .gentleclose_poll_ms = 250,
    .closereader_waits = 300,
    .closereader_wait_ms = 100,
    .shutdown_passes = 60,
    .shutdown_poll_ms = 250,
};

namespace {

time_t now_secs() { return xgetsecs2(nullptr); }

/* Set while a reload goes on with incoming instances still running. */
std::atomic<bool> incomplete_pause{false};

const connectorpause_tunables_t& tun() { return connectorpause_tunables; }

const char* plural(int n) { return n == 1 ? "" : "s"; }

// Copies the pointers out first, so that callers can sleep, take locks and post events after the
// registry walk has ended.
std::vector<connector_t*> all_connectors()
{
    std::vector<connector_t*> list;
    connector_foreach([](connector_t* c, void* arg) { static_cast<std::vector<connector_t*>*>(arg)->push_back(c); },
                      &list);
    return list;
}

bool removed(connector_t* c) { return (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0; }

bool has_proxy_config(const connector_t* c) { return c->proxies != nullptr; }

/* Calls func for every instance of the connector under its childlock. */
template <typename F>
void each_child(connector_t* c, F func)
{
    // A connector without a childlock is passed over. For the others func runs with the lock held,
    // so nothing func waits for may need that lock.
    if (c->childlock == nullptr)
        return;
    mutex_guard guard(c->childlock);
    for (int i = 0; i < pbuf_size(c->children); i++)
        if (auto* cc = static_cast<connectorchild_t*>(pbuf_getat(c->children, i)))
            func(cc);
}

/* Every instance of every connector still configured. */
template <typename F>
void each_configured_child(F func)
{
    for (connector_t* c : all_connectors())
        if (!removed(c))
            each_child(c, func);
}

bool is_outgoing(const connectorchild_t* cc) { return cc->connector->type == CONNECTOR_TYPE_OUTGOING; }

/* An outgoing instance serving a proxy partner is closed by its partner. */
bool outgoing_proxy(connectorchild_t* cc)
{
    return is_outgoing(cc) && connector_getmyproxycc(cc) != nullptr;
}

void post(connectorchild_t* cc, csm_event_t event)
{
    cc_wakeup(cc, event);
}

/* Moves the expiry of every outstanding operation on, so that the time
 * spent paused does not count as a missing response. */
void move_expiries(connectorchild_t* cc)
{
    // With 60 seconds configured and the time at 1000, the limit is 1000 + 60 + 10 = 1070: an
    // operation due at 1020 moves to 1070, one due at 1100 stays.
    int expires = cc->connector->opsentexpires > 0 ? cc->connector->opsentexpires : OPSENT_EXPIRES_DEFAULT;
    time_t limit = xgetsecs2(__func__) + expires + tun().expiry_margin_secs;
    CCLOG(cc, LOG_DEBUG2, "waiting for the opssent_lock at %p\n", static_cast<void*>(cc->opssent_lock));
    mutex_guard guard(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        auto* op = static_cast<opsent_t*>(pbuf_getat(cc->opssent, i));
        if (op == nullptr || op->expires >= limit)
            continue;
        op->expires = limit;
        CCLOG(cc, LOG_DEBUG2, "moving trn %d to expire at %ld\n", op->trn, static_cast<long>(limit));
    }
}

/* Step 2 of the pause of all for one instance. */
void pause_one(connectorchild_t* cc, pbuf_t* threads, pbuf_t* readers)
{
    CCLOG(cc, LOG_DEBUG2, "current flags 0x%02x\n", cc_getflags(cc));
    // Taken before the ask bits are set: a thread that sees its bit must find this mutex locked,
    // or it would run straight through the pause. It stays locked until connector_unlockall.
    mutex_lock(cc->refreshlock);
    CCLOG(cc, LOG_DEBUG2, "set refresh bit\n");
    {
        mutex_guard guard(cc->threadlock);
        // An old answer is erased in the same step as the new request, so a paused bit seen later
        // belongs to this pause. CC_FLAG_LOCKED records that refreshlock is held.
        cc->flags &= ~CC_FLAG_WRITER_PAUSED;
        cc->flags |= CC_FLAG_PAUSE_WRITER | CC_FLAG_LOCKED;
    }
    pbuf_append(threads, cc);
    // readerlock keeps the reader from being replaced between the check and the request.
    // threadlock is taken inside it, and that order has to stay.
    mutex_guard guard(cc->readerlock);
    thread_state_t state = cc_getreaderstate(cc);
    // Without a live reader nobody would answer, so the instance is waited for in the threads list
    // only.
    if (cc->readerthread == nullptr || state == ZEKTHREADSTATE_NULL || state == ZEKTHREADSTATE_DEAD)
        return;
    CCLOG(cc, LOG_DEBUG2, "reader has state 0x%02x, pausing it\n", state);
    {
        mutex_guard flags(cc->threadlock);
        cc->flags &= ~CC_FLAG_READER_PAUSED;
        cc->flags |= CC_FLAG_PAUSE_READER;
    }
    pbuf_append(readers, cc);
}

/* Drops from list every instance for which paused says so. */
template <typename F>
void drop_paused(pbuf_t* list, F paused)
{
    // Clearing leaves a hole, which keeps the indexes valid during the loop; the holes are closed
    // afterwards.
    for (int i = 0; i < pbuf_size(list); i++)
        if (paused(static_cast<connectorchild_t*>(pbuf_getat(list, i))))
            pbuf_clearat(list, i);
    pbuf_compress(list);
}

// A thread blocked in cc_lock_connector cannot answer, but it counts as paused: once it has the
// lock it meets the request there before going on.
bool writer_paused(connectorchild_t* cc) { return (cc_getflags(cc) & (CC_FLAG_WRITER_PAUSED | CC_FLAG_WAITLOCK)) != 0; }

bool reader_paused(connectorchild_t* cc)
{
    // A reader that died after it was asked will set no bit, so its state counts as the answer.
    return (cc_getflags(cc) & CC_FLAG_READER_PAUSED) != 0 || cc_getreaderstate(cc) == ZEKTHREADSTATE_DEAD;
}

/* Steps 3 and 4: polls until both lists are empty; true when they are. */
bool await_paused(pbuf_t* threads, pbuf_t* readers)
{
    // The lists are checked before each sleep, so instances that are already idle cost no waiting
    // time.
    for (int s = 0; s < tun().lockall_polls; s++) {
        xlog(LOG_DEBUG, "%s: waited %d secs: waiting for %d connector threads (%d + %d) to pause\n",
             "connector_lockall", s, pbuf_size(threads) + pbuf_size(readers), pbuf_size(threads),
             pbuf_size(readers));
        drop_paused(threads, writer_paused);
        drop_paused(readers, reader_paused);
        if (pbuf_size(threads) == 0 && pbuf_size(readers) == 0)
            return true;
        xpause(static_cast<unsigned>(tun().lockall_poll_ms));
    }
    int nthreads = pbuf_size(threads);
    int nreaders = pbuf_size(readers);
    xlog(LOG_DEBUG, "%s: %d thread%s and %d reader%s still running\n", "connector_lockall", nthreads,
         plural(nthreads), nreaders, plural(nreaders));
    for (int i = 0; i < nthreads; i++) {
        auto* cc = static_cast<connectorchild_t*>(pbuf_getat(threads, i));
        // A leftover incoming instance is only worth an INFO line, because connector_lockall can
        // accept it.
        xlog(cc->connector->type == CONNECTOR_TYPE_INCOMING ? LOG_INFO : LOG_WARNING, "%s: %s still locked\n",
             "connector_lockall", cc->nameno);
    }
    for (int i = 0; i < nreaders; i++)
        xlog(LOG_INFO, "%s: %s reader still locked\n", "connector_lockall",
             static_cast<connectorchild_t*>(pbuf_getat(readers, i))->nameno);
    return false;
}

bool only_incoming(pbuf_t* threads)
{
    for (int i = 0; i < pbuf_size(threads); i++)
        if (static_cast<connectorchild_t*>(pbuf_getat(threads, i))->connector->type != CONNECTOR_TYPE_INCOMING)
            return false;
    // An empty list gets here too: what counts is that no writer of another type is left.
    return true;
}

/* Walk 1 of the gentle close of all. */
void closeall0(connectorchild_t* cc, const gentleclose_t& req)
{
    // The initiator is left out of all three walks, or the close would end or wait for the session
    // that asked for it.
    if (cc == req.initiator)
        return;
    if (outgoing_proxy(cc)) {
        CCLOG(cc, LOG_DEBUG2, "not closing outgoing proxy with proxy state %d\n", cc_getproxystate(cc));
        return;
    }
    // Done before the type check, so incoming connectors lose the bit as well.
    connector_clearflags(cc->connector, 0, CONNECTOR_FLAGBIT_STATIC);
    if (!is_outgoing(cc))
        return;
    // An instance with a csm is told by an event, one without is bounced.
    if (cc->csm != nullptr)
        post(cc, req.terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE);
    else
        cc_bounce(cc);
}

/* Walk 2 for the instances of req.type. */
void closeall1(connectorchild_t* cc, const gentleclose_t& req)
{
    if (cc == req.initiator || cc->connector->type != req.type)
        return;
    if (outgoing_proxy(cc)) {
        CCLOG(cc, LOG_DEBUG2, "not closing outgoing proxy\n");
        return;
    }
    xlog_cb(connectorchild_logcheck, cc, cclog_rotate(cc), LOG_DEBUG, "%s: enter %s\n", "connectorchild_closeall1",
            cc->nameno);
    // Drops an earlier bounce request so that the one below replaces it; cc_signalone sets the bit
    // again for an instance with a csm.
    cc_clearflags(cc, CC_FLAG_BOUNCE);
    // One of three requests is made: a termination, an unbind event for an outgoing instance with
    // a csm, or the abort flag for the rest.
    if (req.terminate)
        cc_signalone(cc, nullptr);
    else if (is_outgoing(cc) && cc->csm != nullptr)
        post(cc, CSM_EVENT_UNBIND);
    else
        cc_setflags(cc, CC_FLAG_ABORT);
    cc_clearflags(cc, CC_FLAG_NEW_CONNECTION);
    xlog_cb(connectorchild_logcheck, cc, cclog_rotate(cc), LOG_DEBUG, "%s: abort %s\n", "connectorchild_closeall1",
            cc->nameno);
    if (req.terminate && cc_getstate(cc) == ZEKTHREADSTATE_ERROR)
        cc_signalone(cc, nullptr);
}

/* Walk 3: counts the instance when its session has not ended yet. */
void closeall2(connectorchild_t* cc, gentleclose_t& req)
{
    if (cc == req.initiator)
        return;
    thread_state_t state = cc_getstate(cc);
    int flags = cc_getflags(cc);
    CCLOG(cc, LOG_DEBUG2, "enter state 0x%02x reader state 0x%02x flags 0x%02x\n", state, cc_getreaderstate(cc),
          flags);
    // Unanswered logouts are dropped on every poll, so a peer that never confirms one does not
    // keep the session counted.
    cc_clear_logouts(cc);
    // connector_checkrefresh clears the ask bit when it sets the paused bit, so a PAUSE_READER
    // still set means the reader has not answered yet. Such an instance is not taken as paused.
    bool paused = (flags & CC_FLAG_WRITER_PAUSED) != 0 &&
                  ((flags & CC_FLAG_PAUSE_READER) == 0 || (flags & CC_FLAG_READER_PAUSED) != 0);
    // Instances that are paused or waiting for the connector's lock cannot end their session now;
    // counting them would only use up the time limit.
    if (connector_state_bound_or_connected(state) && (flags & CC_FLAG_WAITLOCK) == 0 && !paused) {
        CCLOG(cc, LOG_DEBUG2, "not idle yet\n");
        req.count++;
    }
}

int count_outstanding()
{
    int count = 0;
    each_configured_child([&count](connectorchild_t* cc) {
        int n = 0;
        cc_count_outstanding(cc, &n);
        if (n > 0)
            CCLOG(cc, LOG_DEBUG2, "opssent %d\n", n);
        count += n;
    });
    return count;
}

bool reader_gone(thread_state_t state) { return state == ZEKTHREADSTATE_NULL || state == ZEKTHREADSTATE_DEAD; }

/* Shuts the session's socket down, so that a read inside a driver
 * returns as closed instead of running into its own time limit. */
void shutdown_socket(connectorchild_t* cc)
{
    BUFF* fb = fd_fb_get_for_close(cc->FD);
    if (fb == nullptr)
        return;
    // The descriptor is shut down but not closed: closing would free its number for reuse while
    // the reader may still be using it.
    if (fb->fd >= 0)
        shutdown(fb->fd, SHUT_RDWR);
    fd_fb_release(cc->FD, fb);
}

bool signal_type(connector_t* c, int type, int isproxy)
{
    if (c->type != type || removed(c))
        return false;
    // The match is exact both ways: a connector with proxies is skipped when isproxy is 0, and one
    // without when it is 1.
    if (has_proxy_config(c) != (isproxy != 0)) {
        xlog(LOG_DEBUG2, "%s: %s wantproxy %d proxies at %p, skipping\n", "connector_shutdownbytype", c->name,
             isproxy, static_cast<void*>(c->proxies));
        return false;
    }
    bool any = false;
    each_child(c, [&any](connectorchild_t* cc) {
        cc_signalone(cc, nullptr);
        // Set for each instance visited, also for one that cc_signalone leaves to its proxy
        // partner.
        any = true;
    });
    return any;
}

bool matches(connector_t* c, int type, int isproxy)
{
    return c->type == type && !removed(c) && has_proxy_config(c) == (isproxy != 0);
}

bool session_of(connectorchild_t* cc, const char* user)
{
    // userlock keeps the name from being replaced during the comparison; an instance with no user
    // matches nobody.
    mutex_guard guard(cc->userlock);
    return cc->username != nullptr && std::strcmp(cc->username, user) == 0;
}

/* Mode 2: bounces the instances; false when the numbered one is missing. */
bool bounce(connector_t* connector, int instance, const char* user)
{
    // A number of 0 or more picks one instance and ignores user.
    if (instance >= 0) {
        /* Instances are never destroyed while the server runs. */
        connectorchild_t* cc = connector->childlock != nullptr ? connector_getchild(connector, instance) : nullptr;
        return cc_bounce(cc) != 0;
    }
    // For a negative number an empty user selects all instances. A user nobody is logged in as
    // still counts as success.
    bool by_user = user != nullptr && *user != '\0';
    each_child(connector, [&](connectorchild_t* cc) {
        if (!by_user || session_of(cc, user))
            cc_bounce(cc);
    });
    return true;
}

/* The connector holds at least until the given time; a later hold stays. */
void hold_connector(connector_t* c, time_t until)
{
    mutex_guard guard(c->reroutelock);
    // With a hold until 1030, a request for 1010 changes nothing and one for 1050 moves it to
    // 1050.
    if (c->holduntil.tv_sec < until) {
        c->holduntil.tv_sec = until;
        c->holduntil.tv_usec = 0;
    }
}

}  // namespace

int connector_pause_incomplete(void) { return incomplete_pause.load() ? 1 : 0; }

// Takes the connector's lock on behalf of an instance so that a pause or close of all does not
// wait for the blocked thread. The lock is held on return in both cases; false only says that the
// instance is to terminate, so the caller has to unlock either way.
int cc_lock_connector(connectorchild_t* cc)
{
    // Set before blocking: writer_paused and closeall2 go by this bit while the thread is stuck in
    // the next line.
    cc_setflags(cc, CC_FLAG_WAITLOCK);
    mutex_lock(cc->connector->lock);
    int old;
    {
        mutex_guard guard(cc->threadlock);
        // The flags are read and the bit cleared under one hold of threadlock, so a pause asked
        // for up to this moment is seen in old and waited out below.
        old = cc->flags;
        cc->flags &= ~CC_FLAG_WAITLOCK;
    }
    if ((old & CC_FLAG_PAUSE_WRITER) != 0)
        connector_checkrefresh(cc, 0);
    return (cc_getflags(cc) & CC_FLAG_TERMINATE) == 0;
}

void connector_pause(connectorchild_t* cc, int seconds)
{
    if (cc == nullptr)
        return;
    time_t until = now_secs() + seconds;
    // The instance's own time is overwritten even by an earlier one, while the connector's hold is
    // only ever raised.
    ZEK_RELAXED_STORE(cc->maxfailedtime, until);
    hold_connector(cc->connector, until);
}

// Takes an instance's session down in a fixed order: the current entry and the outstanding
// operations first, then login data and descriptor, then the hook, the log and the gate.
// connector_gentleclose calls it after the reader has ended, so that no read is running when the
// descriptor closes.
void connector_disconnect(connectorchild_t* cc)
{
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG, "proxy state %d proxy flags 0x%02x cc state %d flags 0x%02x\n", cc_getproxystate(cc),
          cc_getproxyflags(cc), cc_getstate(cc), cc_getflags(cc));
    connector_clearcurrent(cc, nullptr);
    cc_clearflags(cc, CC_FLAG_ABORT | CC_FLAG_KICK);
    connector_ccops_flush(cc);
    cc_return_refused_to_gate(cc);
    char* remoteip = nullptr;
    {
        mutex_guard guard(cc->userlock);
        zek_free(cc->systemid);
        zek_free(cc->remoteport);
        cc->systemid = nullptr;
        cc->remoteport = nullptr;
        // The address is moved out rather than freed, because the disconnect event below still
        // prints it; it is released after the gate.
        remoteip = cc->remoteip;
        cc->remoteip = nullptr;
    }
    connector_logout(cc);
    cc_setstate(cc, ZEKTHREADSTATE_IDLE);
    cc->nopssentsession = 0;
    int fd = cc_close_descriptor(cc);
    CCLOG(cc, LOG_DEBUG2, "close fd %d\n", fd);
    if (auto closed = connector_get_road_hooks()->session_closed)
        closed(cc);
    // Unregistering stands first in the condition and so runs for every protocol. The disconnect
    // is logged only when it returns 1 and the protocol is not EBE.
    if (cc_unregister_instance(cc) == 1 && c->protocol != PROTOCOL_EBE) {
        connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT, c->type == CONNECTOR_TYPE_INCOMING, 0, remoteip,
                                    nullptr, nullptr);
        connector_log(LOG_INFO, CONNECTOR_EVENT_DISCONNECT, cc, logdata_create1(LOGDATA_FLAG_OK, 0));
    }
    cc_release_gate(cc);
    zek_free(remoteip);
    if (cc->domaininfo != nullptr) {
        dns_domainrelease(cc->domaininfo);
        cc->domaininfo = nullptr;
    }
    // An incoming connector, or an outgoing one with a fixed source port, needs the same local
    // port again, and the system may keep that port busy for a while after the close. Other
    // outgoing connectors can reconnect without this delay.
    bool holds_port = c->type == CONNECTOR_TYPE_INCOMING ||
                      (c->type == CONNECTOR_TYPE_OUTGOING && connector_option_getint(c, XLP_KEY_TCPSOURCEPORT, 0) > 0);
    int refresh_sleep = static_cast<int>(dynconf3_get_long_value(nullptr, CONF_REFRESH_SLEEP, 0));
    if (holds_port && refresh_sleep > 0) {
        CCLOG(cc, LOG_DEBUG, "delaying new connections %d seconds, waiting for sockets to close\n", refresh_sleep);
        /* Only raises the hold: a longer back-off stays in force. */
        hold_connector(c, now_secs() + refresh_sleep);
    }
    CCLOG(cc, LOG_DEBUG, "done\n");
}

// The point where a writer or reader thread answers a pause. It returns 0 at once when nothing was
// asked, otherwise 1 after the pause is over. A thread that waits in a loop of its own has to call
// it, or connector_lockall runs into its limit.
int connector_checkrefresh(connectorchild_t* cc, int isreader)
{
    if (cc == nullptr)
        return 0;
    int ask = isreader ? CC_FLAG_PAUSE_READER : CC_FLAG_PAUSE_WRITER;
    int paused = isreader ? CC_FLAG_READER_PAUSED : CC_FLAG_WRITER_PAUSED;
    int flags;
    {
        mutex_guard guard(cc->threadlock);
        if ((cc->flags & ask) == 0)
            return 0;
        flags = cc->flags;
        // The ask bit turns into the paused bit in one step under threadlock, so the pausing
        // thread sees either the request or the answer.
        cc->flags = (cc->flags & ~ask) | paused;
    }
    CCLOG(cc, LOG_DEBUG2, "flags 0x%02x -> bit 0x%02x was set (%s), hanging on the refreshlock\n", flags, ask,
          isreader ? "reader" : "writer");
    // This blocks until connector_unlockall. threadlock has to be free by now, since
    // connector_unlockall needs it to release the instance.
    mutex_lock(cc->refreshlock);
    // Runs before the thread goes on, so no operation is found overdue merely because of the
    // pause. With refreshlock still held, writer and reader do this one after the other and no new
    // pause can start in between.
    move_expiries(cc);
    mutex_unlock(cc->refreshlock);
    CCLOG(cc, LOG_DEBUG2, "running again\n");
    return 1;
}

int connector_lockall(connectorchild_t* initiator, pbuf_t** instances)
{
    std::vector<connector_t*> connectors = all_connectors();
    xlog(LOG_DEBUG, "%s: enter, pausing %d connectors\n", __func__, static_cast<int>(connectors.size()));
    // The caller may pass NULL and receives the new list. It holds plain pointers, so freeing it
    // leaves the instances alone.
    if (*instances == nullptr)
        *instances = pbuf_create(16, 0, PBUF_NOTOWNED);
    pbuf_t* threads = pbuf_create(16, 0, PBUF_NOTOWNED);
    pbuf_t* readers = pbuf_create(16, 0, PBUF_NOTOWNED);
    for (connector_t* c : connectors) {
        // Works on a separate list, freed below, instead of each_child, so that waiting for a
        // refreshlock does not happen under childlock.
        pbuf_t* children = connector_get_children(c);
        xlog(LOG_DEBUG2, "%s: %s pausing %d children\n", __func__, c->name, pbuf_size(children));
        for (int i = 0; i < pbuf_size(children); i++) {
            auto* cc = static_cast<connectorchild_t*>(pbuf_getat(children, i));
            // The initiator is listed too, though it is not paused; connector_unlockall skips it.
            pbuf_append(*instances, cc);
            if (cc != initiator)
                pause_one(cc, threads, readers);
        }
        pbuf_free(children);
    }
    bool all = await_paused(threads, readers);
    // When every writer left over is incoming, the pause is accepted and the flag remembers that
    // it was not complete until connector_unlockall resets it.
    if (!all && only_incoming(threads)) {
        xlog(LOG_DEBUG2, "%s: only incoming connectors remain, that's ok\n", __func__);
        all = true;
        incomplete_pause.store(true);
    }
    pbuf_free(threads);
    pbuf_free(readers);
    xlog(LOG_DEBUG, "%s: done, returning `%s'\n", __func__, all ? "yes" : "no");
    return all ? 1 : 0;
}

void connector_unlockall(connectorchild_t* initiator, pbuf_t* instances)
{
    xlog(LOG_DEBUG, "%s: enter, releasing %d connector instances\n", __func__, pbuf_size(instances));
    constexpr int kPauseBits =
        CC_FLAG_LOCKED | CC_FLAG_PAUSE_WRITER | CC_FLAG_PAUSE_READER | CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED;
    for (int i = 0; i < pbuf_size(instances); i++) {
        auto* cc = static_cast<connectorchild_t*>(pbuf_getat(instances, i));
        if (cc == nullptr || cc == initiator)
            continue;
        mutex_guard guard(cc->threadlock);
        CCLOG(cc, LOG_DEBUG2, "flags 0x%02x\n", cc->flags);
        // Only an instance that pause_one has locked carries this bit. The check keeps refreshlock
        // from being released when it is not held, for example on a second call with the same
        // list.
        if ((cc->flags & CC_FLAG_LOCKED) == 0)
            continue;
        // The bits go before the mutex is released, so a thread that wakes up finds no trace of
        // the old pause.
        cc->flags &= ~kPauseBits;
        mutex_unlock(cc->refreshlock);
    }
    incomplete_pause.store(false);
    xlog(LOG_DEBUG2, "%s: done\n", __func__);
}

// Closes the sessions in three walks: closeall0 prepares, closeall1 asks for the end, closeall2
// counts what is left. Nothing is returned, and sessions still open after the last poll are left
// as they are.
void connector_gentlecloseall(int terminate, connectorchild_t* initiator)
{
    xlog(LOG_DEBUG2, "%s: enter\n", __func__);
    gentleclose_t req = {CONNECTOR_TYPE_OUTGOING, terminate, initiator, 0};
    each_configured_child([&req](connectorchild_t* cc) { closeall0(cc, req); });
    xpause(static_cast<unsigned>(tun().closeall_pause_ms));
    // Gives operations already sent up to 5 seconds to be answered before their sessions are
    // closed.
    for (int i = 0; i < tun().outstanding_polls; i++) {
        int n = count_outstanding();
        xlog(LOG_DEBUG2, "%s: outstanding ops: %d\n", __func__, n);
        if (n == 0)
            break;
        xpause(static_cast<unsigned>(tun().closeall_pause_ms));
    }
    // Outgoing sessions are asked first and get a short head start over the incoming ones.
    for (int type : {CONNECTOR_TYPE_OUTGOING, CONNECTOR_TYPE_INCOMING}) {
        req.type = type;
        each_configured_child([&req](connectorchild_t* cc) { closeall1(cc, req); });
        if (type == CONNECTOR_TYPE_OUTGOING)
            xpause(static_cast<unsigned>(tun().closeall_pause_ms));
    }
    csm_event_t wake = terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE;
    // The requests so far are partly plain flags, which a sleeping thread sees only once it is
    // woken.
    for (connector_t* c : all_connectors())
        if (!removed(c))
            connector_wakeup(c, wake);
    for (int i = 0; i < tun().idle_polls; i++) {
        // The count starts anew on each poll, since closeall2 adds every session that is still
        // open.
        req.count = 0;
        each_configured_child([&req](connectorchild_t* cc) { closeall2(cc, req); });
        xlog(LOG_DEBUG, "%s: count=%d\n", __func__, req.count);
        if (req.count == 0)
            break;
        xpause(static_cast<unsigned>(tun().closeall_pause_ms));
    }
}

void connector_gentleclose(connectorchild_t* cc)
{
    if (cc == nullptr)
        return;
    thread_state_t reader = cc_getreaderstate(cc);
    time_t start = xgetsecs2(__func__);
    CCLOG(cc, LOG_DEBUG, "enter readerstate %d\n", reader);
    // A reader already dead needs neither the wait nor the join, and the session is taken down
    // directly.
    if (reader != ZEKTHREADSTATE_DEAD) {
        cc_setflags(cc, CC_FLAG_ABORT);
        CCLOG(cc, LOG_DEBUG2, "before pause-loop\n");
        // The session gets about 9 seconds to end by itself after the abort flag; after that
        // cc_closereader ends the reader.
        while (connector_isconnected(cc) && xgetsecs2(__func__) - start <= tun().gentleclose_secs) {
            CCLOG(cc, LOG_DEBUG, "state %d readerstate %d flags 0x%02x\n", cc_getstate(cc), cc_getreaderstate(cc),
                  cc_getflags(cc));
            if (cc_getreaderstate(cc) == ZEKTHREADSTATE_DEAD)
                break;
            // This thread is the instance's writer as far as a pause is concerned, so it has to
            // answer requests while it waits here.
            connector_checkrefresh(cc, 0);
            xpause(static_cast<unsigned>(tun().gentleclose_poll_ms));
        }
        cc_closereader(cc);
        CCLOG(cc, LOG_DEBUG, "reader joined\n");
    }
    connector_disconnect(cc);
}

void cc_signalreader(connectorchild_t* cc)
{
    if (cc == nullptr)
        return;
    {
        mutex_guard guard(cc->threadlock);
        CCLOG(cc, LOG_DEBUG2, "Please terminate yourself, state 0x%02x readerstate 0x%02x\n", cc->threadstate,
              cc->readerthreadstate);
    }
    // The flag belongs to the whole instance, not to the reader alone; connector_disconnect clears
    // it again.
    cc_setflags(cc, CC_FLAG_ABORT);
}

void cc_closereader(connectorchild_t* cc)
{
    if (cc == nullptr)
        return;
    mutex_lock(cc->readerlock);
    /* A reader just created has not registered itself yet: wait for it,
     * or it would run on after the instance is gone. */
    for (int waits = 0; cc->readerthread == nullptr && cc->reader_starting && waits < tun().closereader_waits;
         waits++) {
        // The lock is given up during each wait, because the starting reader needs it to register
        // itself. 300 waits of 1 ms bound this.
        mutex_unlock(cc->readerlock);
        sched_yield();
        xpause(1);
        mutex_lock(cc->readerlock);
    }
    zekthread_t* reader = cc->readerthread;
    if (reader != nullptr) {
        thread_state_t state = cc_getreaderstate(cc);
        CCLOG(cc, LOG_DEBUG, "Closing reader thread, readerstate 0x%02x, readerthread %p\n", state,
              static_cast<void*>(reader));
        // A reader that is already gone skips the signalling and waiting, and only its pointer is
        // cleared.
        if (!reader_gone(state)) {
            cc_signalreader(cc);
            shutdown_socket(cc);
            int waits = 0;
            for (; waits < tun().closereader_waits && cc_getreaderstate(cc) != ZEKTHREADSTATE_DEAD; waits++) {
                // readerlock is free while sleeping, so the reader can finish and a pause can
                // proceed; the state is read again under the lock.
                mutex_unlock(cc->readerlock);
                connector_checkrefresh(cc, 0);
                xpause(static_cast<unsigned>(tun().closereader_wait_ms));
                sched_yield();
                mutex_lock(cc->readerlock);
                CCLOG(cc, LOG_DEBUG, "Reader thread is in state %d, with flags 0x%02x.\n", cc_getreaderstate(cc),
                      cc_getflags(cc));
            }
            // The last resort after about 30 seconds. The pointer is compared again because the
            // lock was released in between and another reader may have taken the place.
            if (cc_getreaderstate(cc) != ZEKTHREADSTATE_DEAD && cc->readerthread == reader) {
                CCLOG(cc, LOG_WARNING, "Closing reader thread failed, ended in state %d flags 0x%02x\n",
                      cc_getreaderstate(cc), cc_getflags(cc));
                zekthread_cancel(reader, nullptr);
                // A cancelled thread may not get to report its own end, so the state is set for
                // it.
                cc_setreaderstate(cc, ZEKTHREADSTATE_DEAD);
            }
        }
        cc->readerthread = nullptr;
    }
    mutex_unlock(cc->readerlock);
}

void cc_clear_logouts(connectorchild_t* cc)
{
    if (cc == nullptr)
        return;
    // The logouts are collected under opssent_lock but freed and reported after it is released, so
    // neither step runs with the lock held.
    std::vector<opsent_t*> dropped;
    {
        mutex_guard guard(cc->opssent_lock);
        for (int i = 0; i < pbuf_size(cc->opssent); i++) {
            auto* op = static_cast<opsent_t*>(pbuf_getat(cc->opssent, i));
            if (op != nullptr && (op->flags & OPSENT_FLAG_LOGOUT) != 0) {
                dropped.push_back(op);
                pbuf_clearat(cc->opssent, i);
            }
        }
        pbuf_compress(cc->opssent);
    }
    for (opsent_t* op : dropped)
        opsent_free(op);
    // Dropping the logouts stands in for the peer's answer: one event is posted, however many were
    // dropped, and an instance waiting for the response can go on.
    if (!dropped.empty())
        post(cc, CSM_EVENT_GOT_UNBIND_RESPONSE);
}

void cc_signalone(connectorchild_t* cc, void* /*ignored*/)
{
    if (cc == nullptr)
        return;
    {
        mutex_guard guard(cc->threadlock);
        CCLOG(cc, LOG_DEBUG2, "Please terminate yourself, state 0x%02x readerstate 0x%02x\n", cc->threadstate,
              cc->readerthreadstate);
    }
    // Such an instance is ended by its proxy partner, so no flag is set here.
    if (outgoing_proxy(cc)) {
        CCLOG(cc, LOG_DEBUG2, "not closing outgoing proxy\n");
        return;
    }
    cc_setflags(cc, cc->csm != nullptr ? CC_FLAG_TERMINATE | CC_FLAG_BOUNCE : CC_FLAG_TERMINATE);
    // Wakes a thread that sleeps on the condition, so it sees the flag now and not after its
    // timeout.
    zekcond_signal(cc->cond);
}

// Adds 1 to *count when the instance still has a running thread, a running reader or a reader
// pointer not yet cleared. It also signals such an instance again, so repeated calls drive the
// shutdown forward.
void cc_countalive(connectorchild_t* cc, int* count)
{
    if (cc == nullptr || count == nullptr)
        return;
    thread_state_t state = cc_getstate(cc);
    CCLOG(cc, LOG_DEBUG2, "state %d readerstate %d flags 0x%04x\n", state, cc_getreaderstate(cc), cc_getflags(cc));
    bool stale_reader;
    {
        mutex_guard guard(cc->readerlock);
        stale_reader = cc_getreaderstate(cc) == ZEKTHREADSTATE_DEAD && cc->readerthread != nullptr;
    }
    // A dead reader that still has its pointer set would count as alive for good. readerlock is
    // released first because cc_closereader takes it itself.
    if (stale_reader)
        cc_closereader(cc);
    // State and pointer are read again, as cc_closereader may just have changed both.
    thread_state_t reader = cc_getreaderstate(cc);
    bool reader_set;
    {
        mutex_guard guard(cc->readerlock);
        reader_set = cc->readerthread != nullptr;
    }
    if (!reader_gone(state))
        CCLOG(cc, LOG_DEBUG2, "is in state 0x%04x -> alive\n", state);
    else if (!reader_gone(reader))
        CCLOG(cc, LOG_DEBUG2, "reader is in state 0x%04x -> alive\n", reader);
    else if (reader_set)
        CCLOG(cc, LOG_DEBUG2, "reader thread pointer not NULL -> alive\n");
    else
        return;
    ++*count;
    cc_signalone(cc, nullptr);
}

int connector_shutdownbytype(int type, int isproxy)
{
    xlog(LOG_DEBUG, "%s: Closing threads of type %d\n", __func__, type);
    bool signalled = false;
    for (connector_t* c : all_connectors())
        signalled = signal_type(c, type, isproxy) || signalled;
    xpause(static_cast<unsigned>(tun().shutdown_poll_ms));
    xlog(LOG_DEBUG, "%s: Check if any threads remain...\n", __func__);
    int count = 0;
    for (int pass = 0; pass < tun().shutdown_passes; pass++) {
        count = 0;
        for (connector_t* c : all_connectors()) {
            if (!matches(c, type, isproxy))
                continue;
            each_child(c, [&count](connectorchild_t* cc) { cc_countalive(cc, &count); });
            if (count > 0) {
                xlog(LOG_DEBUG, "%s: Connector %s has %d threads still active\n", __func__, c->name, count);
                // The pass stops at the first connector with live instances, so the count is a
                // lower bound, hence the "or more" below. Later connectors get their turn once the
                // earlier ones are done.
                break;
            }
        }
        if (count == 0)
            break;
        xpause(static_cast<unsigned>(tun().shutdown_poll_ms));
    }
    if (count > 0)
        xlog(LOG_INFO, "%s: Leftover threads: %d or more\n", __func__, count);
    xlog(LOG_DEBUG, "%s: exit\n", __func__);
    // Tells whether there was an instance to signal, not whether all of them ended;
    // connector_shutdown uses it to decide on a pause between steps.
    return signalled ? 1 : 0;
}

int connector_shutdown(void)
{
    int n = static_cast<int>(all_connectors().size());
    if (n == 0) {
        xlog(LOG_DEBUG, "%s: No connectors defined.\n", __func__);
        return 0;
    }
    xlog(LOG_DEBUG, "%s: Shutting down %d connector%s\n", __func__, n, plural(n));
    // The order is incoming connectors with proxies, then outgoing ones without, then the
    // remaining incoming ones. Each step waits for its instances up to its limit before the next
    // begins.
    if (connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 1)) {
        xlog(LOG_DEBUG, "%s: pausing before closing outgoing...\n", __func__);
        xpause(static_cast<unsigned>(tun().closeall_pause_ms));
    }
    if (connector_shutdownbytype(CONNECTOR_TYPE_OUTGOING, 0)) {
        xlog(LOG_DEBUG, "%s: pausing before closing incoming...\n", __func__);
        xpause(static_cast<unsigned>(tun().closeall_pause_ms));
    }
    return connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 0);
}

// Mode 0 reopens the connector, 1 closes it by force and 2 bounces one or more instances. The
// result is 0, or 5 for a NULL connector, an unknown mode or a numbered instance that could not be
// bounced.
int connector_force_close(connector_t* connector, int mode, int instance, const char* user)
{
    if (connector == nullptr)
        return 5;
    xlog(LOG_DEBUG2, "%s: enter connector `%s' mode %d instance %d userName `%s'\n", __func__, connector->name, mode,
         instance, user != nullptr ? user : "");
    int rc = 0;
    switch (mode) {
    case 0:
        connector_clearflags(connector, 1, CONNECTOR_FLAGBIT_FORCED_CLOSE);
        connector_wakeup(connector, CSM_EVENT_OK_TO_CONNECT);
        break;
    case 1:
        // The flag goes up before the queue is moved and the instances are woken, so whoever wakes
        // already finds the connector closed.
        connector_setflags(connector, 1, CONNECTOR_FLAGBIT_FORCED_CLOSE);
        connector_outcome_reroute(connector, 0);
        connector_wakeup(connector, CSM_EVENT_UNBIND);
        break;
    case 2: {
        /* A bounce reopens nothing: a connector force-closed before it
         * stays so. */
        bool was_closed = (connector_getflags(connector, 1) & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0;
        // The connector counts as closed for the length of the bounce; the flag goes down again
        // below only if this call raised it.
        connector_setflags(connector, 1, CONNECTOR_FLAGBIT_FORCED_CLOSE);
        rc = bounce(connector, instance, user) ? 0 : 5;
        if (!was_closed)
            connector_clearflags(connector, 1, CONNECTOR_FLAGBIT_FORCED_CLOSE);
        break;
    }
    default:
        return 5;
    }
    // The state is saved even when the bounce found no instance; an unknown mode has returned
    // before this.
    connectorstate_save(connector);
    return rc;
}

void connector_hold(connectorchild_t* cc, connector_t* connector, int hold)
{
    // A caller may give the instance alone, and its connector is then used.
    if (connector == nullptr && cc != nullptr)
        connector = cc->connector;
    if (connector == nullptr)
        return;
    const char* who = cc != nullptr ? cc->nameno : "";
    bool released = false;
    {
        mutex_guard guard(connector->flaglock);
        bool held = (connector->flags & CONNECTOR_FLAGBIT_HOLD) != 0;
        if (hold != 0 && !held) {
            // flaglock keeps two writers from losing each other's bits; the release store is for
            // threads that read the flags without the lock.
            ZEK_RELEASE_STORE(connector->flags, connector->flags | CONNECTOR_FLAGBIT_HOLD);
            xlog(LOG_DEBUG2, "%s: %s now on hold: %s\n", __func__, who, connector->name);
        } else if (hold == 0 && held) {
            ZEK_RELEASE_STORE(connector->flags, connector->flags & ~CONNECTOR_FLAGBIT_HOLD);
            xlog(LOG_DEBUG2, "%s: %s no longer on hold: %s\n", __func__, who, connector->name);
            released = true;
        }
    }
    // Queued entries may have been waiting for the release. The wakeup comes after flaglock is
    // dropped and only on a real change, so releasing twice wakes nobody the second time.
    if (released)
        connector_wakeup(connector, CSM_EVENT_ENTRY_IN_QUEUE);
}

void connectors_clear(void)
{
    // The lines are written before the registry is cleared, while the connectors can still be
    // read.
    for (connector_t* c : all_connectors())
        xlog(LOG_DEBUG2, "%s: %s at %p with children at %p and %d on deathrow at %p\n", __func__, c->name,
             static_cast<void*>(c), static_cast<void*>(c->children), pbuf_size(c->deathrow),
             static_cast<void*>(c->deathrow));
    connector_registry_clear();
}
