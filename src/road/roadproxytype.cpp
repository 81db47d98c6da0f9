/*
 * Links client sessions to instances of outgoing connectors and carries the bind, its first result
 * and the unbind between the two sides. An instance is claimed under its connector's childlock,
 * master and slave then list each other in their proxyinfo, and proxy_login queues a copy of the
 * bind for each partner. proxy_login_reply brings a slave's result back, and proxy_logout_reply
 * takes the links apart when either side ends. Callbacks stored in the master's proxyinfo answer
 * the client; they are taken out under the proxy lock and called after it is released. A separate
 * map per instance remembers where the response to a forwarded request belongs.
 */
#include "road/roadproxytype.h"

#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorqueue.h"
#include "connector/connectorrequeue.h"
#include "connector/connectorwindow.h"
#include "model/map.h"
#include "model/qeutil.h"
#include "model/queuetype.h"

namespace {

/* The records by transaction number, and the order they were put in for
 * dropping the old ones; an order row whose record was taken or replaced
 * meanwhile is skipped. */
struct TrnMap {
    // Owns its records until proxy_trn_take removes them.
    std::unordered_map<int, proxytrninfo_t*> records;
    // The pointers here own nothing and may outlive their record, so compare them with the one in
    // records before reading through them.
    std::deque<std::pair<int, const proxytrninfo_t*>> order;
};

// Null until the first proxy_trn_put on the instance.
TrnMap* trnmap_of(proxyinfo_t* info) { return static_cast<TrnMap*>(info->trnmap); }

/* A partner as connector and instance number, looked up when used. */
struct Partner {
    connector_t* connector;
    int instance;
    connectorchild_t* cc() const { return connector_getchild(connector, instance); }
};

/* The partners of an instance; the caller holds its proxy lock. */
std::vector<Partner> partners_locked(proxyinfo_t* info)
{
    // A copy, so that the caller can release the proxy lock and still walk the partners while
    // links change.
    std::vector<Partner> out;
    for (int i = 0; i < pbuf_size(info->entries); i++) {
        auto* e = static_cast<proxyentryinfo_t*>(pbuf_getat(info->entries, i));
        out.push_back({e->connector, e->instance});
    }
    return out;
}

std::vector<Partner> partners_of(connectorchild_t* cc)
{
    mutex_guard guard(cc->proxyinfo->lock);
    return partners_locked(cc->proxyinfo);
}

// Drops this side's links only; the partners' lists still name this instance until they are
// changed too.
void clear_partners_locked(proxyinfo_t* info)
{
    while (void* e = pbuf_extractlast(info->entries))
        proxyentryinfo_free(static_cast<proxyentryinfo_t*>(e));
}

bool has_csm(connectorchild_t* cc) { return cc->csm != nullptr; }

/* Whether an instance may be claimed as a free slave; the caller holds
 * the connector's childlock. */
bool is_free(connectorchild_t* cc)
{
    // All three conditions must hold. The abort flag matters for a slave that has just left:
    // disconnect_slave sets it before the proxy state becomes PROXY_FREE, so the instance cannot
    // be claimed again while it is still closing.
    thread_state_t state = cc_getstate(cc);
    int proxystate = cc_getproxystate(cc);
    int flags = cc_getflags(cc);
    CCLOG(cc, LOG_DEBUG2, "cc has state %d readerstate %d proxy state %d flags 0x%02x\n", state,
          cc_getreaderstate(cc), proxystate, flags);
    return state == ZEKTHREADSTATE_IDLE && proxystate == PROXY_FREE && (flags & CC_FLAG_ABORT) == 0;
}

/* Claims the first free instance of a connector: its proxy flags are
 * cleared and it starts connecting. */
connectorchild_t* proxy_find_free_child(connector_t* c)
{
    connectorchild_t* found = nullptr;
    {
        // Held from the search until the state is PROXY_CONNECTING, so that two sessions looking
        // at the same time cannot claim the same instance.
        mutex_guard guard(c->childlock);
        for (int i = 0; i < pbuf_size(c->children) && found == nullptr; i++) {
            auto* cc = static_cast<connectorchild_t*>(pbuf_getat(c->children, i));
            if (cc != nullptr && cc->proxyinfo != nullptr && is_free(cc))
                found = cc;
        }
        if (found != nullptr) {
            // Flags left from an earlier session, such as PROXY_FLAG_LATE, must not reach the new
            // one.
            cc_clearproxyflag(found, ~0);
            mutex_guard state(found->threadlock);
            // Written directly, since cc_setproxystate would take threadlock itself and would post
            // the wakeup with childlock still held.
            found->proxy_state = PROXY_CONNECTING;
        }
    }
    // The wakeup comes after the locks are released; an instance that already has a state machine
    // gets none.
    if (found != nullptr && !has_csm(found))
        cc_wakeup(found, CSM_EVENT_OK_TO_CONNECT);
    return found;
}

/* Links master and slave; the caller holds neither proxy lock. */
void proxy_connect(connectorchild_t* master, connectorchild_t* slave)
{
    // Called once per slave, so with MULTI the master's list grows by one on each call, while the
    // slave's old links are dropped and it ends up with this master alone.
    proxyinfo_t* m = master->proxyinfo;
    proxyinfo_t* s = slave->proxyinfo;
    mutex_guard mg(m->lock);
    mutex_guard sg(s->lock);
    clear_partners_locked(s);
    {
        mutex_guard state(master->threadlock);
        // Written directly because cc_setproxystate would also post CSM_EVENT_OK_TO_CONNECT to a
        // master without state machine.
        master->proxy_state = PROXY_CONNECTED;
    }
    pbuf_append(m->entries, proxyentryinfo_create(slave));
    pbuf_append(s->entries, proxyentryinfo_create(master));
    // The slave follows the master's raw mode in both directions, so the flag is cleared as well
    // as set.
    if (cc_getproxyflags(master) & PROXY_FLAG_RAW)
        cc_setproxyflag(slave, PROXY_FLAG_RAW);
    else
        cc_clearproxyflag(slave, PROXY_FLAG_RAW);
    CCLOG(master, LOG_INFO, "successfully connected to proxy instance %s\n", slave->nameno);
}

/* The connector of a configured entry, resolved on first use. */
connector_t* entry_connector(proxyentry_t* e)
{
    // A name that cannot be found is not remembered as missing and is looked up again at the next
    // use. The caller holds the configuration's lock, which guards the stored pointer.
    if (e->connector == nullptr)
        e->connector = connector_getbyname(e->name);
    return e->connector;
}

// Picks one entry and claims a free instance of it. Without PROXYCONFIG_FLAG_LB config->next stays
// on the entry used, so later sessions go there too; with it they take turns. An entry that
// resolves but has no free instance ends the search with 0.
int connector_getnextproxyinstance(connectorchild_t* master, proxyconfig_t* config)
{
    connector_t* target = nullptr;
    {
        mutex_guard guard(config->lock);
        int n = pbuf_size(config->entries);
        // At most one round over the entries; with n at 0 the body is not entered, so the modulo
        // below cannot divide by zero.
        for (int tried = 0; tried < n && target == nullptr; tried++) {
            int index = config->next % n;
            auto* e = static_cast<proxyentry_t*>(pbuf_getat(config->entries, index));
            target = entry_connector(e);
            if (target == nullptr) {
                CCLOG(master, LOG_WARNING, "can't find proxy connector `%s'\n", e->name);
                config->next = (index + 1) % n;
            } else if (config->flags & PROXYCONFIG_FLAG_LB) {
                // With 3 entries and next at 2, this session uses entry 2 and the following one
                // starts at (2 + 1) % 3 = 0.
                config->next = (index + 1) % n;
            }
        }
    }
    if (target == nullptr)
        return 0;
    CCLOG(master, LOG_DEBUG2, "no proxy found, looking for a new instance\n");
    connectorchild_t* slave = proxy_find_free_child(target);
    if (slave == nullptr) {
        CCLOG(master, LOG_WARNING, "can't find free proxy instance on connector %s\n", target->name);
        return 0;
    }
    proxy_connect(master, slave);
    return 1;
}

// Links the master to one free instance of each entry that has one; an entry without connector or
// free instance is passed over.
int proxy_connect_multi(connectorchild_t* master, proxyconfig_t* config)
{
    mutex_guard guard(config->lock);
    {
        // This block ends before the loop because proxy_connect takes the master's proxy lock
        // itself. The configuration's lock stays held around both, as the lock order allows.
        mutex_guard mg(master->proxyinfo->lock);
        clear_partners_locked(master->proxyinfo);
        mutex_guard state(master->threadlock);
        master->proxy_state = PROXY_CONNECTED;
    }
    for (int i = 0; i < pbuf_size(config->entries); i++) {
        connector_t* c = entry_connector(static_cast<proxyentry_t*>(pbuf_getat(config->entries, i)));
        if (c == nullptr)
            continue;
        connectorchild_t* slave = proxy_find_free_child(c);
        if (slave == nullptr) {
            CCLOG(master, LOG_DEBUG2, "no free child for connector %s\n", c->name);
            continue;
        }
        proxy_connect(master, slave);
    }
    return 1;
}

/* Queues a copy of a bind or unbind for one partner. The copy may hold
 * the client's password: it is never stored and leaves no log line,
 * route-log row or copy. */
void proxy_send_to(connectorchild_t* master, const Partner& p, const QE* qe)
{
    // Runs with the master's proxy lock held, from proxy_login and proxy_logout; qe stays with the
    // caller.
    connectorchild_t* partner = p.cc();
    if (partner == nullptr)
        return;
    int flags = cc_getproxyflags(master);
    // During a logout the partner is marked late, which makes proxy_logout_reply set it idle once
    // it has left.
    if (flags & PROXY_FLAG_DISCONNECTING)
        cc_setproxyflag(partner, PROXY_FLAG_LATE);
    QE* copy = qe_duplicate(qe);
    qe_option_replaceint(copy, QE_KEY_INSTANCE, p.instance);
    copy->flags |= QE_FLAG_PROXIED | QE_FLAG_NOSAVE;
    CCLOG(master, LOG_DEBUG2, "routing new qe to %s,%d (disconnect flag is 0x%02x)\n", p.connector->name, p.instance,
          flags & PROXY_FLAG_DISCONNECTING);
    // ADDQE_NOLOG also matters for COPY_TO: connector_addqe_and_log calls connector_submit_copy
    // only without that flag.
    connector_addqe_chosen(master, p.connector, copy, ADDQE_NOLOG | ADDQE_NOROUTELOG, nullptr);
}

// Takes the slave off the master's list and frees it for new sessions. If it was the last one and
// the client's unbind still waits, the client is answered from here.
void disconnect_slave(connectorchild_t* slave, connectorchild_t* master)
{
    // Must come before the state becomes PROXY_FREE, or is_free could hand the instance to another
    // master at once.
    cc_setflags(slave, CC_FLAG_ABORT);
    proxyinfo_t* m = master->proxyinfo;
    proxy_response_func_t answer = nullptr;
    int trn = 0;
    {
        mutex_guard guard(m->lock);
        for (int i = 0; i < pbuf_size(m->entries); i++) {
            auto* e = static_cast<proxyentryinfo_t*>(pbuf_getat(m->entries, i));
            if (e->connector == slave->connector && e->instance == slave->instance) {
                // The loop has to stop here, as e is gone and the later entries may have moved.
                pbuf_remove(m->entries, e);  // frees e
                break;
            }
        }
        cc_setproxystate(slave, PROXY_FREE);
        int remain = pbuf_size(m->entries);
        CCLOG(master, LOG_DEBUG2, "%d proxies remain\n", remain);
        // Counted for the log line only; whether the client is answered depends on remain.
        int alive = 0;
        for (const Partner& p : partners_locked(m)) {
            int st = cc_getproxystate(p.cc());
            if (st == PROXY_CONNECTED || st == PROXY_SLAVE)
                alive++;
        }
        if (remain == 0 && m->post_logout_response != nullptr) {
            answer = m->post_logout_response;
            trn = m->logout_trn;
            // Emptied under the lock, so that the unbind is answered once even if
            // proxy_take_logout_response runs at the same time.
            m->post_logout_response = nullptr;
            // Keeps proxy_logout_pending at 1 between taking the callback out and its return, when
            // the answer would otherwise seem to have been given already.
            m->logout_answering = 1;
            CCLOG(master, LOG_DEBUG2, "no more slaves, sending back unbind with trn %d\n", trn);
        } else if (alive == 0) {
            CCLOG(master, LOG_DEBUG2, "all slaves seems to have died\n");
        }
    }
    if (answer == nullptr)
        return;
    // Called without the proxy lock, so the callback may use functions that take it.
    answer(master, nullptr, trn);
    mutex_guard guard(m->lock);
    m->logout_answering = 0;
}

/* Frees the map with the records still in it. */
void trnmap_free(void* trnmap)
{
    auto* map = static_cast<TrnMap*>(trnmap);
    for (auto& [trn, record] : map->records)
        proxytrninfo_free(record);
    delete map;
}

/* The instance's map, made on first use; the caller holds the proxy
 * lock. */
TrnMap* trnmap_made(proxyinfo_t* info)
{
    if (info->trnmap == nullptr) {
        // The proxyinfo holds the map as an untyped pointer, so the function that can free it is
        // stored beside it.
        info->trnmap = new TrnMap();
        info->trnmap_free = trnmap_free;
    }
    return trnmap_of(info);
}

/* Drops the records put before the connector's OPSENTEXPIRES; the caller
 * holds the proxy lock. */
void trn_expire_locked(connectorchild_t* cc, TrnMap* map, int maxage)
{
    // With the clock at 1000 and maxage 60, oldest is 940: a record made at 940 is dropped, one
    // made at 941 stays and ends the loop, since the rows behind it were put in later.
    time_t oldest = get_timing_secs() - maxage;
    while (!map->order.empty()) {
        // Copied out of the row, because trn is still needed after pop_front.
        auto [trn, record] = map->order.front();
        auto it = map->records.find(trn);
        // Tested before record->created is read: a record that was taken or replaced may be freed
        // by now.
        bool current = it != map->records.end() && it->second == record;
        if (current && record->created > oldest)
            return;
        map->order.pop_front();
        if (!current)
            continue;
        CCLOG(cc, LOG_INFO, "no response to transaction %d within %d seconds, forgetting it\n", trn, maxage);
        proxytrninfo_free(it->second);
        map->records.erase(it);
    }
}

}  // namespace

// Takes over entryinfo, which proxytrninfo_free releases with the record.
proxytrninfo_t* proxytrninfo_create(int trn, proxyentryinfo_t* entryinfo)
{
    auto* t = static_cast<proxytrninfo_t*>(zek_calloc(1, sizeof(proxytrninfo_t)));
    t->trn = trn;
    t->entryinfo = entryinfo;
    // The same clock that trn_expire_locked compares with.
    t->created = get_timing_secs();
    return t;
}

void proxytrninfo_free(proxytrninfo_t* trninfo)
{
    if (trninfo == nullptr)
        return;
    proxyentryinfo_free(trninfo->entryinfo);
    zek_free(trninfo);
}

void proxy_trn_put(connectorchild_t* cc, int trn, proxytrninfo_t* trninfo)
{
    const connector_t* c = cc->connector;
    // A missing connector or a value of 0 or less falls back to the default, so records expire in
    // any case.
    int maxage = c != nullptr && c->opsentexpires > 0 ? c->opsentexpires : OPSENT_EXPIRES_DEFAULT;
    mutex_guard guard(cc->proxyinfo->lock);
    TrnMap* map = trnmap_made(cc->proxyinfo);
    trn_expire_locked(cc, map, maxage);
    map->order.emplace_back(trn, trninfo);
    // A new number gets a null slot, which proxytrninfo_free accepts. For a number in use, say 5
    // holding A and now B, A is freed and 5 points to B; the row (5, A) no longer matches and is
    // skipped when it reaches the front.
    proxytrninfo_t*& slot = map->records[trn];
    proxytrninfo_free(slot);
    slot = trninfo;
}

// The record passes to the caller, who frees it with proxytrninfo_free.
proxytrninfo_t* proxy_trn_take(connectorchild_t* cc, int trn)
{
    mutex_guard guard(cc->proxyinfo->lock);
    TrnMap* map = trnmap_of(cc->proxyinfo);
    if (map == nullptr)
        return nullptr;
    auto& records = map->records;
    auto it = records.find(trn);
    if (it == records.end())
        return nullptr;
    proxytrninfo_t* record = it->second;
    // The order row stays behind and is dropped by a later put, which spares a search through the
    // deque.
    records.erase(it);
    return record;
}

void cc_setproxystate(connectorchild_t* cc, int state)
{
    int old;
    {
        // Covers only the exchange of the state; logging, clearing the flag and the wakeup follow
        // after it is released.
        mutex_guard guard(cc->threadlock);
        old = cc->proxy_state;
        cc->proxy_state = static_cast<proxy_state_t>(state);
    }
    CCLOG(cc, LOG_DEBUG2, "old %d new %d\n", old, state);
    if (state == PROXY_FREE)
        cc_clearproxyflag(cc, PROXY_FLAG_DISCONNECTING);
    if ((state == PROXY_CONNECTING || state == PROXY_CONNECTED) && !has_csm(cc))
        cc_wakeup(cc, CSM_EVENT_OK_TO_CONNECT);
}

// Uses flaglock and not the proxy lock, so it can be called with a proxy lock held, as
// proxy_login_reply does.
int cc_setproxyflag(connectorchild_t* cc, int bits)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return 0;
    int old;
    int now;
    {
        mutex_guard guard(cc->proxyinfo->flaglock);
        // Read under the same lock as the update: of two threads that set PROXY_FLAG_DISCONNECTING
        // together, just one sees it unset and flushes.
        old = cc->proxyinfo->flags;
        now = old | bits;
        cc->proxyinfo->flags = now;
    }
    CCLOG(cc, LOG_DEBUG2, "old 0x%02x | 0x%02x => new 0x%02x\n", old, bits, now);
    /* The session still logs out, and replies queued for it (a client's
     * answer to a receipt passed on) are written before its logout. */
    if ((bits & PROXY_FLAG_DISCONNECTING) && !(old & PROXY_FLAG_DISCONNECTING) && !has_csm(cc))
        connector_ccops_flush_requests(cc);
    return now;
}

void cc_clearproxyflag(connectorchild_t* cc, int bits)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return;
    int old;
    int now;
    {
        mutex_guard guard(cc->proxyinfo->flaglock);
        old = cc->proxyinfo->flags;
        // Passing ~0, as proxy_find_free_child does, gives old & 0, so no flag is left.
        now = old & ~bits;
        cc->proxyinfo->flags = now;
    }
    CCLOG(cc, LOG_DEBUG2, "old 0x%02x & ~0x%02x => new 0x%02x\n", old, bits, now);
}

int connector_getproxyinstance(connectorchild_t* master)
{
    proxyconfig_t* config = master->connector->proxies;
    // Comes first, so that the old links are cleared even when no proxies are configured and 0 is
    // returned.
    connector_clearmyproxy(master);
    if (config == nullptr)
        return 0;
    if (cc_getproxyflags(master) & PROXY_FLAG_MULTI)
        return proxy_connect_multi(master, config);
    return connector_getnextproxyinstance(master, config);
}

void proxy_login(connectorchild_t* master, QE* bind, int trn, proxy_response_func_t func)
{
    proxyinfo_t* info = master->proxyinfo;
    // Cleared before the copies are queued, so that the first result for this bind counts as
    // unanswered.
    cc_clearproxyflag(master, PROXY_FLAG_BIND_ANSWERED);
    std::vector<Partner> partners;
    {
        // Held while the callback is stored and the copies are queued. proxy_login_reply needs the
        // same lock to read the callback, so a quick slave cannot pick up the one of an earlier
        // bind.
        mutex_guard guard(info->lock);
        info->login_trn = trn;
        info->post_login_response = func;
        // The proxyinfo owns the bind of the session; a repeated login replaces it and frees the
        // earlier one.
        if (info->login_qe != nullptr)
            qe_free2(info->login_qe, 0);
        info->login_qe = bind;
        partners = partners_locked(info);
        int bindtype = cc_getbindtype(master);
        for (const Partner& p : partners) {
            if (connectorchild_t* partner = p.cc())
                cc_setbindtype(partner, bindtype);
            proxy_send_to(master, p, bind);
        }
    }
    // Woken after the copies are queued and the lock is released; each partner is looked up anew,
    // as it may have gone meanwhile.
    for (const Partner& p : partners)
        if (connectorchild_t* partner = p.cc())
            cc_wakeup(partner, CSM_EVENT_BIND);
}

void proxy_login_reply(connectorchild_t* slave, QE* response, int fatal)
{
    std::vector<Partner> masters;
    {
        mutex_guard guard(slave->proxyinfo->lock);
        CCLOG(slave, LOG_DEBUG, "enter with %d proxy partners, fatal: %s\n", pbuf_size(slave->proxyinfo->entries),
              fatal ? "yes" : "no");
        masters = partners_locked(slave->proxyinfo);
    }
    // After a fatal result the slave's state is left as it is, and proxy_logout_reply detaches it
    // when its session ends.
    if (!fatal)
        cc_setproxystate(slave, PROXY_SLAVE);
    for (const Partner& p : masters) {
        connectorchild_t* master = p.cc();
        if (master == nullptr || master->proxyinfo == nullptr)
            continue;
        proxy_response_func_t answer = nullptr;
        int trn = 0;
        if (fatal)
            cc_setproxyflag(master, PROXY_FLAG_DISCONNECTING);
        {
            mutex_guard guard(master->proxyinfo->lock);
            // Test and set happen under the master's lock, so when two slaves of a MULTI session
            // reply together, one gets the callback and the other finds the bind answered.
            if (!(cc_getproxyflags(master) & PROXY_FLAG_BIND_ANSWERED)) {
                cc_setproxyflag(master, PROXY_FLAG_BIND_ANSWERED);
                answer = master->proxyinfo->post_login_response;
                trn = master->proxyinfo->login_trn;
            }
        }
        if (answer != nullptr) {
            // Each master gets its own copy carrying its own instance number; the original is
            // freed after the loop.
            QE* copy = response != nullptr ? qe_duplicate(response) : nullptr;
            if (copy != nullptr)
                qe_option_replaceint(copy, QE_KEY_INSTANCE, master->instance);
            answer(master, copy, trn);
        }
    }
    if (response != nullptr)
        qe_free2(response, 0);
}

void proxy_logout(connectorchild_t* master, QE* unbind, int trn, proxy_response_func_t func)
{
    // Has to precede the sending, since proxy_send_to reads this flag to mark the partners late.
    cc_setproxyflag(master, PROXY_FLAG_DISCONNECTING);
    proxyinfo_t* info = master->proxyinfo;
    {
        // The callback is in place before the lock is released. disconnect_slave needs the same
        // lock, so even a slave that leaves at once finds it.
        mutex_guard guard(info->lock);
        info->logout_trn = trn;
        info->post_logout_response = func;
        if (unbind != nullptr)
            for (const Partner& p : partners_locked(info))
                proxy_send_to(master, p, unbind);
    }
    if (unbind != nullptr)
        qe_free2(unbind, 0);
}

int proxy_release_partners(connectorchild_t* master)
{
    int told = 0;
    for (const Partner& p : partners_of(master)) {
        connectorchild_t* partner = p.cc();
        if (partner == nullptr)
            continue;
        CCLOG(master, LOG_DEBUG2, "releasing partner %s\n", partner->nameno);
        // Set before the event is posted, so that a partner handling the event already sees that
        // it is to end.
        cc_setproxyflag(partner, PROXY_FLAG_DISCONNECTING);
        cc_wakeup(partner, CSM_EVENT_UNBIND);
        told++;
    }
    return told;
}

int proxy_logout_pending(connectorchild_t* master)
{
    if (master->proxyinfo == nullptr)
        return 0;
    mutex_guard guard(master->proxyinfo->lock);
    // The first part covers slaves still leaving, the second the callback running in
    // disconnect_slave.
    return master->proxyinfo->post_logout_response != nullptr || master->proxyinfo->logout_answering != 0 ? 1 : 0;
}

int proxy_take_logout_response(connectorchild_t* master)
{
    mutex_guard guard(master->proxyinfo->lock);
    // Reading and emptying under one lock means that either the caller or disconnect_slave answers
    // the client, not both.
    bool waiting = master->proxyinfo->post_logout_response != nullptr;
    master->proxyinfo->post_logout_response = nullptr;
    return waiting ? 1 : 0;
}

void proxy_disconnect(connectorchild_t* cc)
{
    cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING);
    {
        mutex_guard guard(cc->proxyinfo->lock);
        CCLOG(cc, LOG_DEBUG2, "shutting down, clearing proxy list with %d entries\n",
              pbuf_size(cc->proxyinfo->entries));
        // With the list empty, a later proxy_logout_reply for this instance finds no partners and
        // just sets it to PROXY_FREE.
        clear_partners_locked(cc->proxyinfo);
    }
    cc_wakeup(cc, CSM_EVENT_ALL_PROXIES_GONE);
}

int proxy_logout_reply(connectorchild_t* cc)
{
    // Read at the start because it tells the role: connecting or slave means the slave side ended,
    // connected means the master did. disconnect_slave changes it further down.
    int state = cc_getproxystate(cc);
    cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING);
    std::vector<Partner> partners;
    {
        mutex_guard guard(cc->proxyinfo->lock);
        CCLOG(cc, LOG_DEBUG, "enter with proxy state %d flags 0x%02x and %d proxy partners\n", state,
              cc_getproxyflags(cc), pbuf_size(cc->proxyinfo->entries));
        // Copied and then cleared under one lock, so that a second call finds nothing to detach
        // and the partners are handled without this lock.
        partners = partners_locked(cc->proxyinfo);
        clear_partners_locked(cc->proxyinfo);
        /* The session is gone: an unbind answer still owed has nowhere
         * to go, and must not hold up the next session. */
        cc->proxyinfo->post_logout_response = nullptr;
    }
    if (partners.empty()) {
        cc_setproxystate(cc, PROXY_FREE);
        return 1;
    }
    CCLOG(cc, LOG_DEBUG2, "proxy state %d, handling %d masters/slaves\n", state, static_cast<int>(partners.size()));
    if (state == PROXY_CONNECTING || state == PROXY_SLAVE) {
        // All masters are detached first; the second loop then judges each by the slaves it has
        // left.
        for (const Partner& p : partners)
            if (connectorchild_t* master = p.cc())
                disconnect_slave(cc, master);
        connector_ccops_flush(cc);
        for (const Partner& p : partners) {
            connectorchild_t* master = p.cc();
            if (master == nullptr || cc_getproxystate(master) != PROXY_CONNECTED)
                continue;
            // Read again after disconnect_slave, so this slave is no longer in it. With two
            // slaves, the first to leave finds one left and the master goes on; the second finds
            // none and the master is closed.
            std::vector<Partner> left = partners_of(master);
            int alive = 0;
            for (const Partner& s : left) {
                int st = cc_getproxystate(s.cc());
                if (st == PROXY_CONNECTED || st == PROXY_SLAVE)
                    alive++;
            }
            if (left.empty()) {
                CCLOG(master, LOG_DEBUG2, "no more slaves, disconnecting\n");
                proxy_disconnect(master);
            } else if (cc_getproxyflags(master) & PROXY_FLAG_DISCONNECTING) {
                CCLOG(master, LOG_DEBUG2, "is disconnecting, no further action\n");
            } else if (alive == 0) {
                CCLOG(master, LOG_DEBUG2, "slaves remain, but probably dying, so no further action\n");
            }
        }
        // PROXY_FLAG_LATE is still set here, as going to PROXY_FREE clears only
        // PROXY_FLAG_DISCONNECTING.
        if (cc_getproxyflags(cc) & PROXY_FLAG_LATE)
            cc_setidle(cc);
    } else if (state == PROXY_CONNECTED) {
        // The master's list is empty by now, and proxy_disconnect empties each slave's too, so
        // neither side still names the other while the slaves close.
        for (const Partner& p : partners) {
            if (connectorchild_t* slave = p.cc()) {
                CCLOG(cc, LOG_DEBUG2, "disconnecting and freeing slave %s\n", slave->nameno);
                proxy_disconnect(slave);
            }
        }
        connector_ccops_flush(cc);
    }
    return 1;
}

int proxy_disconnect_me(connectorchild_t* cc)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return 0;
    // Skips an instance without links, whose flags would otherwise be marked disconnecting for
    // nothing.
    if (proxy_state_linked(cc_getproxystate(cc)))
        proxy_logout_reply(cc);
    return 0;
}

int proxy_state_linked(int state)
{
    return state == PROXY_CONNECTING || state == PROXY_CONNECTED || state == PROXY_SLAVE;
}

connector_t* proxy_get_for_messageid(connectorchild_t* cc, const char* id)
{
    if (id == nullptr || cc->proxyinfo == nullptr)
        return nullptr;
    for (const Partner& p : partners_of(cc)) {
        const char* prefix = p.connector != nullptr ? p.connector->messageid_prefix : nullptr;
        // An empty prefix is left out because comparing zero characters would match any id. A
        // prefix "A1" matches the id "A17f"; if several match, the partner linked first wins.
        if (prefix != nullptr && prefix[0] != '\0' && std::strncmp(id, prefix, std::strlen(prefix)) == 0)
            return p.connector;
    }
    return nullptr;
}

void proxy_wakeup_all(connectorchild_t* cc, int event)
{
    for (const Partner& p : partners_of(cc))
        if (connectorchild_t* partner = p.cc())
            cc_wakeup(partner, static_cast<csm_event_t>(event));
}

void proxy_printslave(connectorchild_t* cc, const char* func, const char* text)
{
    std::string list;
    // Each partner adds a leading space, so two of them read like " east,0 west,3" straight after
    // text.
    for (const Partner& p : partners_of(cc))
        list += " " + std::string(p.connector != nullptr ? p.connector->name : "?") + "," + std::to_string(p.instance);
    xlog_cb(connectorchild_logcheck, cc, cclog_rotate(cc), LOG_DEBUG2, "%s: %s %s%s\n", func, cc->nameno, text,
            list.c_str());
}

void road_proxy_install(void)
{
    // Static, because the framework goes on using the record through its address after this
    // function has returned.
    static const connector_proxy_t proxy = {
        .link = connector_getproxyinstance,
        .set_state = cc_setproxystate,
        .logout_pending = proxy_logout_pending,
        .take_logout_response = proxy_take_logout_response,
        .disconnect = proxy_disconnect_me,
        .wakeup_all = proxy_wakeup_all,
    };
    // Zeroed, so that the hooks not set here are empty.
    connector_hooks_t hooks = {};
    hooks.proxy = &proxy;
    connector_install_hooks(&hooks);
}

int connector_proxied_error(connectorchild_t* cc, int rc, int defvalue, vbuf_t* errmess)
{
    if (errmess != nullptr)
        vbuf_init(errmess);
    connectorchild_t* partner = connector_getmyproxycc(cc);
    if (partner == nullptr || cc->connector == nullptr || partner->connector == nullptr)
        return defvalue;
    connector_t* self = cc->connector;
    int mine = self->protocol;
    int theirs = partner->connector->protocol;
    // Like protocols share their result codes, so rc passes through without a map.
    if (mine == theirs)
        return rc;
    if (mine == PROTOCOL_UCP && theirs == PROTOCOL_SMPP) {
        vbuf_t text;
        vbuf_init0(&text);
        // The lookup writes the error text too, so a local buffer takes it when the caller wants
        // none; only that local one is freed here.
        int v = map_get_int_string(self->smpp_to_ucp_ec_map, rc, defvalue, errmess != nullptr ? errmess : &text);
        vbuf_freeptr(&text);
        return v;
    }
    // This direction yields a code only, and errmess stays empty.
    if (mine == PROTOCOL_SMPP && theirs == PROTOCOL_UCP)
        return map_get(self->ucp_to_smpp_map, rc, defvalue);
    return defvalue;
}
