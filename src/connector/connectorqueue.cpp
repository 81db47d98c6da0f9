#include "connector/connectorqueue.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/dns.h"
#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/profiling.h"
#include "base/str.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorlog.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorregistry.h"
#include "connector/connectorwindow.h"
#include "connector/csmevent.h"
#include "connector/orphans.h"
#include "connector/roadhooks.h"
#include "daemon/zekd.h"
#include "model/dynconf3.h"
#include "model/qeutil.h"
#include "model/queuesettle.h"
#include "store/qedb.h"
#include "store/seqno.h"

namespace {


/* XLP keywords the queues read. */
constexpr int kMessageIdIn = 163;
constexpr int kRemoteIpOut = 218;

/* Status codes of an extraction. */
constexpr int kStatusUnknownConnector = 5;
constexpr int kStatusOtherUser = 10;

/* The total of all queues as of the last recount. */
std::atomic<int> total_size{0};
/* Entries accepted since the last recount began: the bound counts them
 * until a recount finds them in their queues. */
std::atomic<int> accepted_since{0};
/* Entries out of every list on their way to another queue (a reroute, an
 * operator's move): still held, so still in the total. */
std::atomic<int> moving{0};

/* Where the next search for an instance to wake starts, so that the
 * entries spread over the instances. */
std::atomic<unsigned> wake_turn{0};

bool in_memory() { return qe_db_queue_internally() != 0; }

bool removed(connector_t* c)
{
    int f[3];
    connector_get_all_flags(c, f);
    return (f[1] & CONNECTOR_FLAGBIT_REMOVED) != 0;
}

/* Every connector not removed, in registry order. The walk runs outside
 * the registry's lock, so callbacks may look connectors up. */
std::vector<connector_t*> live_connectors()
{
    std::vector<connector_t*> all;
    connector_foreach([](connector_t* c, void* arg) { static_cast<std::vector<connector_t*>*>(arg)->push_back(c); },
                      &all);
    std::vector<connector_t*> live;
    for (connector_t* c : all)
        if (!removed(c))
            live.push_back(c);
    return live;
}

/* The lists of a connector; the caller holds its queuelock. */
std::vector<list_t*> tree_lists(connector_t* c)
{
    std::vector<list_t*> lists;
    tree_foreach(
        c->queues, [](void* l, void* arg) { static_cast<std::vector<list_t*>*>(arg)->push_back(static_cast<list_t*>(l)); },
        &lists);
    return lists;
}

/* The lists of a connector, collected under queuelock. */
std::vector<list_t*> lists_of(connector_t* c)
{
    mutex_guard guard(c->queuelock);
    return tree_lists(c);
}

/* Whether the instance's session can send a new entry: bound for sending
 * (not an incoming session bound TX, nor an outgoing one bound RX) and
 * with room in its window. */
bool sends_now(connectorchild_t* cc)
{
    int bindtype = cc_getbindtype(cc);
    if (bindtype == (cc->connector->type == CONNECTOR_TYPE_INCOMING ? BINDTYPE_TX : BINDTYPE_RX))
        return false;
    return cc_window_has_room(cc) != 0;
}

/* Wakes one of the instances for an entry any of them may take: the next
 * in turn whose session can send it now, else the next idle one, which
 * connects for it. An instance busy in its loop takes entries on its next
 * pass and one with a full window when a response frees it, so waking
 * every instance would only make them race for one entry; and an entry
 * woken into a session that cannot send it would wait for that session. */
void wake_one(pbuf_t* instances)
{
    int n = pbuf_size(instances);
    if (n == 0)
        return;
    unsigned start = wake_turn.fetch_add(1, std::memory_order_relaxed);
    connectorchild_t* idle = nullptr;
    for (int i = 0; i < n; i++) {
        auto* cc = static_cast<connectorchild_t*>(pbuf_getat(instances, static_cast<int>((start + i) % n)));
        if (cc == nullptr)
            continue;
        int takes = csm_takes_entry(cc->csm);
        if (takes == 1 && sends_now(cc)) {
            cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
            return;
        }
        if (takes == 2 && idle == nullptr)
            idle = cc;
    }
    cc_wakeup(idle, CSM_EVENT_ENTRY_IN_QUEUE);
}

/* Wakes for a new entry of the connector: the instance it is bound to, or
 * one that can take it; after every queue lock is released. */
void wake_for(connector_t* c, int instance)
{
    if (instance >= 0) {
        cc_wakeup(connector_getchild(c, instance), CSM_EVENT_ENTRY_IN_QUEUE);
        return;
    }
    pbuf_t* children = connector_get_children(c);
    wake_one(children);
    pbuf_free(children);
}

/* A thread that answers a pass of requests together defers the wake-ups
 * of the entries it queues to the end of the pass: one wake per queue
 * and pass instead of one per entry. */
struct deferred_wake_t {
    connector_t* connector;
    int instance;
    std::string user;
};

/* One thread's deferred wake-ups. The connectors they name may go while
 * the thread still holds them (a reload, a connector released): every
 * thread's list is known, so that a connector's release takes its
 * wake-ups out of all of them (connector_forget_wakes). The thread holds
 * its list's lock while it wakes, so a connector is not released under a
 * flush that names it. */
struct WakeList {
    std::mutex lock;
    std::vector<deferred_wake_t> wakes;
    WakeList();
    ~WakeList();
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;
};

struct WakeLists {
    std::mutex lock;
    std::vector<WakeList*> all;
};

/* Never released: threads may end after the program's statics are gone. */
WakeLists& wake_lists()
{
    static auto* lists = new WakeLists;
    return *lists;
}

WakeList::WakeList()
{
    WakeLists& lists = wake_lists();
    std::lock_guard<std::mutex> held(lists.lock);
    lists.all.push_back(this);
}

WakeList::~WakeList()
{
    WakeLists& lists = wake_lists();
    std::lock_guard<std::mutex> held(lists.lock);
    std::erase(lists.all, this);
}

thread_local bool defer_wakes = false;
thread_local WakeList deferred_wakes;

/* Notes a wake-up for the end of the pass, once per connector, instance
 * and user. */
void defer_wake(connector_t* connector, int instance, const std::string& user)
{
    std::lock_guard<std::mutex> held(deferred_wakes.lock);
    for (const deferred_wake_t& w : deferred_wakes.wakes)
        if (w.connector == connector && w.instance == instance && w.user == user)
            return;
    deferred_wakes.wakes.push_back(deferred_wake_t{connector, instance, user});
}

/* Wakes for an entry queued under a user's key: only a session of that
 * user reads that user's list, so one of those that can send it now is
 * woken (a receipt for one client does not wake the sessions of all, nor
 * wait for a session of its user that cannot take it). */
void wake_user(connector_t* c, std::string_view user)
{
    const uint64_t key = cc_userkey(user.data(), user.size());
    pbuf_t* children = connector_get_children(c);
    pbuf_t* sessions = pbuf_create(4, 4, PBUF_NOTOWNED);
    for (int i = 0; i < pbuf_size(children); i++) {
        auto* cc = static_cast<connectorchild_t*>(pbuf_getat(children, i));
        if (cc == nullptr || ZEK_RELAXED_LOAD(cc->userkey) != key)
            continue;
        mutex_guard guard(cc->userlock);
        if (cc->username != nullptr && user == cc->username)
            pbuf_append(sessions, cc);
    }
    wake_one(sessions);
    pbuf_free(sessions);
    pbuf_free(children);
}

/* Whether the session has a logged-in user; *rxonly tells whether that
 * user may only receive. */
bool session_has_user(connectorchild_t* cc, bool* rxonly)
{
    auto getflags = connector_users()->flags;
    mutex_guard guard(cc->userlock);
    if (cc->au == nullptr)
        return false;
    *rxonly = getflags != nullptr && (getflags(cc->au) & ACCESSUSER_FLAG_RXONLY) != 0;
    return true;
}

void finish(connectorchild_t* cc, QE* qe, int event, int status)
{
    connector_outcome_ended(cc, qe, static_cast<connector_event_t>(event), 0, status, 0, nullptr);
}

bool is_query(const QE* qe)
{
    int type = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    return type == XLP_MSGTYPE_QUERY || type == XLP_MSGTYPE_QUERY_RESP;
}

/* The instance's user name, copied under its lock. */
void session_username(connectorchild_t* cc, vbuf_t* out)
{
    vbuf_init(out);
    mutex_guard guard(cc->userlock);
    if (cc->username != nullptr)
        vbuf_append(out, cc->username);
}

bool text_equal(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

/* Lowers the connector's earliest expiry to the entry's. */
void lower_expire_at(connector_t* c, const QE* qe)
{
    time_t at = qe_expire_at(qe);
    if (at == 0)
        return;
    mutex_guard guard(c->expire_at_lock);
    if (c->expire_at == 0 || at < c->expire_at)
        c->expire_at = at;
}

}  // namespace

const connector_joining_t* connector_joining(void)
{
    return hooks_record_or_empty(connector_get_road_hooks()->joining);
}

/* Keys and lists. */

void connector_queuekey(const connector_t* connector, const QE* qe, vbuf_t* key)
{
    vbuf_init(key);
    int userlen = 0;
    const char* user = qe_option_get2(qe, QE_KEY_XUSERNAME, &userlen);
    if (connector->type == CONNECTOR_TYPE_INCOMING && qe->instance < 0 && user != nullptr)
        vbuf_append2(key, user, userlen);
    else
        vbuf_append(key, QUEUE_SHARED_KEY);
}

list_t* connector_getqueue_for(connector_t* connector, const vbuf_t* key, int create)
{
    if (connector == nullptr || key == nullptr || vbuf_length(key) == 0)
        return nullptr;
    mutex_lock(connector->queuelock);
    auto* list = static_cast<list_t*>(tree_getvalue(connector->queues, key));
    if (list == nullptr && create) {
        list = list_create_short_hold(LISTTYPE_AVL, queuecompare, PBUF_NOTOWNED);
        tree_setvalue(connector->queues, key, list);
    }
    mutex_unlock(connector->queuelock);
    return list;
}

list_t* connector_getqueue_of(connector_t* connector, const QE* qe, int create)
{
    char keystore[64];
    vbuf_t key;
    vbuf_initbuf(&key, keystore, sizeof keystore);
    connector_queuekey(connector, qe, &key);
    list_t* list = connector_getqueue_for(connector, &key, create);
    vbuf_freeptr(&key);
    return list;
}

/* Insertion. */

namespace {

/* connector_add_to_list without freeing the entry on failure. */
int insert_into_list(connectorchild_t* cc, QE* qe, vbuf_t* buffer, int save)
{
    connector_t* c = cc->connector;
    list_t* list = connector_getqueue_of(c, qe, 1);
    if (save && qe_post_response(qe) == nullptr && qe_db_save(c, qe, buffer) != 0) {
        xlog(LOG_ERROR, "%s: %s could not save qe `%s'\n", __func__, cc->nameno, qe_id_s(qe));
        return -1;
    }
    lower_expire_at(c, qe);
    /* The start of the queue time is kept only while it may be logged. */
    if (ZEK_RELAXED_LOAD(profiling_enabled))
        profiling_start(&qe_make_extra(qe)->profdata);
    hook_call_void(connector_notifier()->queue_size, cc);
    /* From here on the entry waits: it keeps only what it carries. */
    qe_settle(qe);
    list_insert(list, qe);
    return 0;
}

/* connector_add_to_user; on failure the entry is left to the caller,
 * except in store mode, where its memory copy is gone either way. */
int add_to_user(connector_t* connector, QE* qe, int save, bool* kept)
{
    *kept = false;
    if (qe->instance >= 0 || (qe->flags & QE_FLAG_STORED_TC) != 0 || is_query(qe))
        qe->flags |= QE_FLAG_KEEPINMEMORY;
    qe->flags &= ~QE_FLAG_MERGING;
    qe_option_replaceint(qe, QE_KEY_PDUSEQMAX, 0);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    int instance = qe->instance;
    /* Whom to wake is known before the entry is listed: once listed it
     * may be taken and freed by another thread. */
    std::string user;
    if (connector->type == CONNECTOR_TYPE_INCOMING && instance < 0)
        user.assign(xgetnotnull(qe_option_get(qe, QE_KEY_XUSERNAME)));
    if (in_memory() || (qe->flags & QE_FLAG_KEEPINMEMORY) != 0) {
        connectorchild_t* cc = instance >= 0 ? connector_getchild(connector, instance) : nullptr;
        if (cc == nullptr)
            cc = connector->dummychild;
        /* The record is built in a buffer of this frame; only larger
         * records allocate. */
        char storage[QE_DB_BUFFER_SIZE];
        vbuf_t buffer;
        vbuf_initbuf(&buffer, storage, sizeof storage);
        int r = insert_into_list(cc, qe, &buffer, save);
        vbuf_freeptr(&buffer);
        if (r != 0) {
            *kept = true;
            return r;
        }
        if (defer_wakes) {
            defer_wake(connector, instance, user);
            return 0;
        }
        if (!user.empty())
            wake_user(connector, user);
        else
            wake_for(connector, instance);
        return 0;
    }
    int r = qe_db_save(connector, qe, nullptr);
    qe_db_release(qe);
    if (r != 0)
        return r;
    wake_for(connector, -1);
    return 0;
}

}  // namespace

int connector_add_to_list(connectorchild_t* cc, QE* qe, vbuf_t* buffer, int save)
{
    if (insert_into_list(cc, qe, buffer, save) == 0)
        return 0;
    qe_free2(qe, 0);
    return -1;
}

int connector_add_to_user(connector_t* connector, QE* qe, int save, int isnew)
{
    (void)isnew;
    bool kept = false;
    int r = add_to_user(connector, qe, save, &kept);
    if (kept)
        qe_free2(qe, 0);
    return r;
}

int connector_addqe(connector_t* connector, QE* qe)
{
    if (qe == nullptr)
        return 0;
    return connector_add_to_user(connector, qe, zekd.persistfiles, 0);
}

int connector_add_to_user2(connector_t* connector, QE* qe, int save, int* kept)
{
    bool left = false;
    int r = add_to_user(connector, qe, save, &left);
    *kept = left ? 1 : 0;
    return r;
}

int connector_addqe_chosen(connectorchild_t* cc, connector_t* target, QE* qe, int flags, qeid_t* id)
{
    if (auto addqe = connector_get_road_hooks()->addqe)
        return addqe(cc, target, qe, flags, id);
    /* Nothing decides about the entry: it waits with its id where it was
     * sent, or with the orphans. */
    if (qe_db_getid(qe) != 0 || qe_id_s(qe)[0] == '\0') {
        qe_free2(qe, 0);
        return ADDQE_NOID;
    }
    if (id != nullptr) {
        id->i = qe->id_private;
        std::snprintf(id->s, sizeof id->s, "%s", qe_id_s(qe));
    }
    if (target == nullptr) {
        orphan_add(qe, zekd.persistfiles);
        return ADDQE_OK;
    }
    return connector_add_to_user(target, qe, zekd.persistfiles, 1) == 0 ? ADDQE_OK : ADDQE_FAILED;
}

/* Selection. */

int connectorchild_can_send(connectorchild_t* cc, const int* connector_flags)
{
    if ((connector_flags[1] & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0) {
        xlog(LOG_DEBUG2, "%s: %s FORCED_CLOSE is set, not sending anything\n", __func__, cc->nameno);
        return 0;
    }
    if ((connector_flags[0] & CONNECTOR_FLAGBIT_HOLD) != 0) {
        xlog(LOG_DEBUG2, "%s: %s HOLD is set, not sending anything\n", __func__, cc->nameno);
        return 0;
    }
    bool rxonly = false;
    if (session_has_user(cc, &rxonly)) {
        if ((cc_getflags(cc) & (CC_FLAG_ONE | CC_FLAG_ALL)) != 0)
            return 1;
        if (rxonly) {
            xlog(LOG_DEBUG2, "%s: %s user %s is RX, send prohibited\n", __func__, cc->nameno,
                 cc->username != nullptr ? cc->username : "");
            return 0;
        }
        return 1;
    }
    if (cc->connector->type != CONNECTOR_TYPE_INCOMING)
        return 1;
    int proxyflags = cc_getproxyflags(cc);
    return cc_getproxystate(cc) == PROXY_CONNECTED && (proxyflags & 0x20) != 0 && (proxyflags & 0x100) == 0;
}

void qe_match_init(qe_match_t* match, connectorchild_t* cc, int flags, const struct timeval* now)
{
    std::memset(match, 0, sizeof *match);
    match->flags = flags;
    match->now = *now;
    match->deltime = (flags & QE_MATCH_DELTIME) != 0 ? now->tv_sec : 0;
    match->cc = cc;
    if (cc_getproxystate(cc) != PROXY_FREE)
        match->flags |= QE_MATCH_PROXY;
    match->other_ips = nullptr;
    {
        mutex_guard guard(cc->userlock);
        match->username = cc->username != nullptr ? xstrdup(cc->username) : nullptr;
        match->my_ip = cc->remoteip != nullptr ? xstrdup(cc->remoteip) : nullptr;
    }
    connector_t* c = cc->connector;
    match->oldest = c->oldest;
    if (c->oldest == 0) {
        match->newest = now->tv_sec;
    } else {
        match->newest = c->oldest + 15;
        if (match->newest > now->tv_sec)
            match->newest = now->tv_sec;
    }
}

void qe_match_free(qe_match_t* match)
{
    zek_free(const_cast<char*>(match->username));
    zek_free(const_cast<char*>(match->my_ip));
    pbuf_free(match->other_ips);
    match->username = nullptr;
    match->my_ip = nullptr;
    match->other_ips = nullptr;
}

namespace {

/* An entry meant for another address of the session's user waits for a
 * session from there. The user's other addresses are looked up (under
 * the connector's sessions_lock) only when an entry asks for them, not on
 * every poll of the queue. */
bool ip_refused(const QE* qe, qe_match_t* match)
{
    if (match->my_ip == nullptr || match->my_ip[0] == '\0')
        return false;
    const char* ip = qe_option_get(qe, kRemoteIpOut);
    if (ip == nullptr || std::strcmp(ip, match->my_ip) == 0)
        return false;
    if (match->other_ips == nullptr) {
        match->other_ips = pbuf_create(4, 4, nullptr);
        if (match->cc != nullptr) {
            mutex_guard guard(match->cc->userlock);
            cc_get_other_ips(match->cc, match->other_ips);
        }
    }
    for (int i = 0; i < pbuf_size(match->other_ips); i++)
        if (text_equal(static_cast<const char*>(pbuf_getat(match->other_ips, i)), ip))
            return true;
    return false;
}

bool timeval_before(const struct timeval& a, const struct timeval& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

}  // namespace

int qe_oktosend(const QE* qe, qe_match_t* match)
{
    if ((qe->flags & QE_FLAG_MERGING) != 0)
        return 0;
    if ((match->flags & QE_MATCH_IGNOREHOLD) == 0) {
        struct timeval holduntil;
        qe_holduntil(qe, &holduntil);
        if (timeval_before(match->now, holduntil)) {
            if (match->next != nullptr && timeval_before(holduntil, *match->next))
                *match->next = holduntil;
            return 0;
        }
    }
    if (match->deltime != 0 && qe_deltime(qe) > match->deltime)
        return 0;
    if (qe->instance < 0) {
        if ((match->flags & QE_MATCH_PROXY) != 0)
            return 0;
    } else if (match->cc == nullptr || qe->instance != match->cc->instance) {
        return 0;
    }
    return ip_refused(qe, match) ? 0 : 1;
}

namespace {

int match_pred(const void* item, const void* arg)
{
    return qe_oktosend(static_cast<const QE*>(item), static_cast<qe_match_t*>(const_cast<void*>(arg)));
}

/* The first usable connector among the entry's preferred routes. */
connector_t* usable_preferred(QE* qe)
{
    for (int i = 0; i < pbuf_size(qe_preferredroute(qe)); i++) {
        auto* c = static_cast<connector_t*>(pbuf_getat(qe_preferredroute(qe), i));
        if (c == nullptr)
            continue;
        int f[3];
        connector_get_all_flags(c, f);
        if ((f[1] & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0 || (f[0] & CONNECTOR_FLAGBIT_HOLD) != 0)
            continue;
        int state = connector_getstate(c);
        if (state == ZEKTHREADSTATE_CONNECTED || state == ZEKTHREADSTATE_IDLE || state == ZEKTHREADSTATE_BOUND)
            return c;
    }
    return nullptr;
}

/* Hands the domain a domain-mode selection reserved for the entry it
 * returned to the caller (domain out), or gives the reservation back. */
void take_domain(QE* qe, qe_match_t* match, domaininfo_t** domain)
{
    if (qe != nullptr && qe == match->result.anotherdomain && domain != nullptr)
        *domain = match->result.domaininfo;
    else
        dns_domainrelease(match->result.domaininfo);
}

/* Gives back a reservation whose entry is not handed on. */
void drop_domain(domaininfo_t** domain)
{
    if (domain == nullptr || *domain == nullptr)
        return;
    dns_domainrelease(*domain);
    *domain = nullptr;
}

/* Takes the entry out of the road's joining record it is held in. */
void unmerge(connectorchild_t* cc, QE* qe)
{
    if (auto out = connector_joining()->unmerge)
        out(cc, qe);
}

/* The next entry of the list in list order, or of joining's expired
 * records; NULL when nothing is ready. */
QE* next_candidate(connectorchild_t* cc, list_t* list, int flags, const struct timeval* now,
                   const int* connector_flags, struct timeval* next, domaininfo_t** domain)
{
    for (;;) {
        if (auto expired = connector_joining()->expired)
            if (QE* part = expired(cc, xgetsecs2(__func__)); part != nullptr)
                return part;
        QE* qe = nullptr;
        if ((connector_flags[0] & CONNECTOR_FLAGBIT_MX) != 0) {
            qe_match_t match;
            qe_match_init(&match, cc, flags, now);
            match.next = next;
            if (auto mail_entry = connector_road_queues()->mail_entry)
                qe = mail_entry(cc, list, &match);
            take_domain(qe, &match, domain);
            qe_match_free(&match);
        } else {
            qe = connector_getidleqe(cc, list, flags, now, next);
        }
        if (qe == nullptr)
            return qe;
        auto merge = connector_joining()->merge;
        QE* passed = merge != nullptr ? merge(cc, qe, xgetsecs2(__func__)) : qe;
        if (passed != qe)
            drop_domain(domain);
        if (passed != nullptr)
            return passed;
    }
}

/* cc_getnextqe with the domain out of domain mode. */
QE* getnextqe(connectorchild_t* cc, list_t* list, int flags, const struct timeval* now, const int* connector_flags,
              struct timeval* next, domaininfo_t** domain)
{
    if ((connector_flags[0] & CONNECTOR_FLAGBIT_HOLD) != 0 && (flags & QE_MATCH_IGNOREHOLD) == 0) {
        xlog(LOG_DEBUG2, "%s: %s connector on hold, returning NULL\n", __func__, cc->nameno);
        return nullptr;
    }
    if ((connector_flags[0] & CONNECTOR_FLAGBIT_USEDELTIME) != 0)
        flags |= QE_MATCH_DELTIME;
    for (;;) {
        QE* qe = next_candidate(cc, list, flags, now, connector_flags, next, domain);
        if (qe == nullptr)
            return nullptr;
        connector_t* preferred = usable_preferred(qe);
        if (preferred == nullptr || preferred == cc->connector)
            return qe;
        drop_domain(domain);
        unmerge(cc, qe);
        connector_addqe(preferred, qe);
    }
}

}  // namespace

QE* connector_getidleqe(connectorchild_t* cc, list_t* list, int flags, const struct timeval* now,
                        struct timeval* next)
{
    qe_match_t match;
    qe_match_init(&match, cc, flags, now);
    match.next = next;
    QE* qe = static_cast<QE*>(list_extractbyfunc(list, match_pred, &match));
    if (qe == nullptr && (flags & QE_MATCH_NOSTORE) == 0)
        qe = qe_db_next(&match);
    qe_match_free(&match);
    return qe;
}

QE* cc_getnextqe(connectorchild_t* cc, list_t* list, int flags, const struct timeval* now, const int* connector_flags,
                 struct timeval* next)
{
    return getnextqe(cc, list, flags, now, connector_flags, next, nullptr);
}

QE* ct_getqeorwait(connectorthread_t* ct, int flags, domaininfo_t** domain)
{
    return connector_getqeorwait(ct->cc, flags, domain, &ct->now, ct->connector_flags, &ct->next);
}

int connector_waittime(const struct timeval* now, const struct timeval* next)
{
    long long ms = (static_cast<long long>(next->tv_sec) - now->tv_sec) * 1000 + (next->tv_usec - now->tv_usec) / 1000;
    if (ms >= 1000)
        return 1000;
    return ms < 0 ? 1 : static_cast<int>(ms) + 1;
}

void connector_waitfornext(connectorchild_t* cc, const struct timeval* now, const struct timeval* next)
{
    zekcond_wait(cc->cond, now != nullptr && next != nullptr ? connector_waittime(now, next) : 1000);
}

namespace {

/* The instance's own list (its user's, else the shared one) and the
 * shared one as second; the second is NULL when it is the first. */
void instance_lists(connectorchild_t* cc, list_t** first, list_t** second)
{
    vbuf_t user;
    vbuf_init0(&user);
    session_username(cc, &user);
    vbuf_t shared;
    vbuf_init0(&shared);
    vbuf_append(&shared, QUEUE_SHARED_KEY);
    *first = vbuf_length(&user) > 0 ? connector_getqueue_for(cc->connector, &user, 0) : nullptr;
    *second = connector_getqueue_for(cc->connector, &shared, 0);
    if (*first == nullptr) {
        *first = *second;
        *second = nullptr;
    }
    vbuf_freeptr(&user);
    vbuf_freeptr(&shared);
}

void update_one_all(connectorchild_t* cc, bool found)
{
    int flags = cc_getflags(cc);
    if (found && (flags & CC_FLAG_ONE) != 0) {
        xlog(LOG_DEBUG, "%s: %s one message sent, clearing the ONE flag\n", __func__, cc->nameno);
        cc_clearflags(cc, CC_FLAG_ONE);
    } else if (!found && (flags & CC_FLAG_ALL) != 0) {
        xlog(LOG_DEBUG, "%s: %s all messages sent, clearing the ALL flag\n", __func__, cc->nameno);
        cc_clearflags(cc, CC_FLAG_ALL);
    }
}

void close_queue_time(connectorchild_t* cc, QE* qe)
{
    vbuf_t label;
    vbuf_init0(&label);
    vbuf_append(&label, "queue time for message ");
    vbuf_append(&label, qe_id_s(qe));
    vbuf_append(&label, " on ");
    vbuf_append(&label, cc->connector->name);
    profiling_complete(qe_profdata(qe), &label);
    vbuf_freeptr(&label);
}

/* A receipt worker answers the centre without waiting for the ids of the
 * report entries it queued, so a report entry may come here before the
 * counter on disk covers its id. Whatever sends it may quote that id
 * (a report URL, a mail, an XLP client), so the taker waits for it
 * before sending; a caller holding the instance's lock owes it instead,
 * and the writer of its bytes waits. The ids of other entries are
 * waited for by the threads that drew them, at the end of their pass. */
void await_report_id(const QE* qe, bool locked)
{
    const int64_t id = qe_id_i(qe);
    if (seqno_covered(id) != 0)
        return;
    const int type = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    if (type != XLP_MSGTYPE_DLR && type != XLP_MSGTYPE_TUNNEL_DLR)
        return;
    if (locked)
        seqno_owe(id);
    else
        seqno_await(id);
}

/* *may_take tells whether the instance may take an entry now. */
QE* select_entry(connectorchild_t* cc, int flags, const struct timeval* now, const int* cf, struct timeval* next,
                 domaininfo_t** domain, bool* may_take)
{
    *may_take = connectorchild_can_send(cc, cf) != 0;
    if (!*may_take)
        return nullptr;
    list_t* first = nullptr;
    list_t* second = nullptr;
    instance_lists(cc, &first, &second);
    if (first == nullptr && in_memory())
        return nullptr;
    QE* qe = getnextqe(cc, first, flags, now, cf, next, domain);
    if (qe == nullptr && second != nullptr)
        qe = getnextqe(cc, second, flags | QE_MATCH_NOSTORE, now, cf, next, domain);
    return qe;
}

}  // namespace

QE* connector_getqeorwait(connectorchild_t* cc, int flags, domaininfo_t** domain, const struct timeval* now,
                          const int* connector_flags, struct timeval* next)
{
    int cf[3];
    if (connector_flags == nullptr) {
        connector_get_all_flags(cc->connector, cf);
        connector_flags = cf;
    }
    if ((flags & QE_MATCH_LOCKED) == 0)
        zekcond_lock(cc->cond);
    QE* qe = nullptr;
    bool may_take = false;
    if ((flags & QE_MATCH_NOTHING) == 0) {
        qe = select_entry(cc, flags, now, connector_flags, next, domain, &may_take);
        update_one_all(cc, qe != nullptr);
    }
    if (qe != nullptr) {
        if (in_memory())
            close_queue_time(cc, qe);
    } else {
        cc_windowsize_init(cc, (connector_flags[1] & CONNECTOR_FLAGBIT_WINDOWSIZE_AUTO) != 0 ? WINDOWSIZE_AUTO : 0);
        /* Set and cleared under the condition's lock: an answer that
         * finds it set comes while this sender waits, or before, and
         * leaves it nothing to do then either. */
        bool entries_only = may_take && (flags & QE_MATCH_ENTRIES_ONLY) != 0;
        if (entries_only)
            ZEK_RELEASE_STORE(cc->waits_for_entries, 1);
        if ((flags & QE_MATCH_WAIT) != 0)
            connector_waitfornext(cc, now, next);
        if (entries_only)
            ZEK_RELEASE_STORE(cc->waits_for_entries, 0);
    }
    if ((flags & QE_MATCH_LOCKED) == 0)
        zekcond_unlock(cc->cond);
    if (qe != nullptr)
        await_report_id(qe, (flags & QE_MATCH_LOCKED) != 0);
    return qe;
}

/* Search and extraction. */

namespace {

int find_pred(const void* item, const void* arg)
{
    auto* qe = static_cast<const QE*>(item);
    auto* m = static_cast<const qe_match_t*>(arg);
    if (qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) == XLP_MSGTYPE_RAW)
        return 0;
    const char* idin = qe_option_get(qe, kMessageIdIn);
    if (idin == nullptr ? (m->flags & QE_MATCH_NEEDIDIN) != 0 : !text_equal(idin, m->id))
        return 0;
    if (m->dest != nullptr) {
        const char* dest = qe_option_get(qe, QE_KEY_DESTADDR);
        if (dest != nullptr && std::strcmp(dest, m->dest) != 0)
            return 0;
    }
    if (m->source != nullptr) {
        const char* source = qe_option_get(qe, QE_KEY_SOURCEADDR);
        if (source == nullptr ? (m->flags & QE_MATCH_NEEDSOURCE) != 0 : std::strcmp(source, m->source) != 0)
            return 0;
    }
    if (m->requser != nullptr) {
        const char* user = qe_option_get(qe, QE_KEY_USERNAME);
        if (std::strcmp(user != nullptr ? user : "", m->requser) != 0)
            return 0;
    }
    return 1;
}

/* connector_isnodeid: whether the walk's user may take the entry. */
int isnode_pred(const void* item, const void* arg)
{
    auto* qe = static_cast<const QE*>(item);
    auto* n = static_cast<isnode_t*>(const_cast<void*>(arg));
    if (n->id != nullptr && std::strcmp(qe_id_s(qe), n->id) != 0)
        return 0;
    if (n->isadmin) {
        n->xlpstatus = 0;
        return 1;
    }
    if (n->username != nullptr && n->username[0] != '\0' &&
        (text_equal(qe_option_get(qe, QE_KEY_USERNAME), n->username) ||
         text_equal(xgetnotnull(qe_option_get(qe, QE_KEY_XUSERNAME)), n->username))) {
        n->xlpstatus = 0;
        return 1;
    }
    n->xlpstatus = kStatusOtherUser;
    return 0;
}

QE* extract_from(connector_t* c, isnode_t* node)
{
    if (c == nullptr) {
        QE* qe = orphans_extract(isnode_pred, node);
        return qe;
    }
    mutex_lock(c->queuelock);
    std::vector<list_t*> lists = tree_lists(c);
    QE* found = nullptr;
    for (list_t* list : lists) {
        found = static_cast<QE*>(list_extractbyfunc(list, isnode_pred, node));
        if (found != nullptr)
            break;
    }
    mutex_unlock(c->queuelock);
    return found;
}

}  // namespace

void connector_find_qe(qe_match_t* match)
{
    match->qe = nullptr;
    match->target = nullptr;
    for (connector_t* c : live_connectors()) {
        mutex_lock(c->queuelock);
        std::vector<list_t*> lists = tree_lists(c);
        for (list_t* list : lists) {
            match->qe = static_cast<QE*>(list_extractbyfunc(list, find_pred, match));
            if (match->qe != nullptr)
                break;
        }
        mutex_unlock(c->queuelock);
        if (match->qe != nullptr) {
            match->target = c;
            return;
        }
    }
}

QE* connector_queue_extractid(connector_t* connector, const char* id, const char* username, int isadmin, int* status)
{
    if (!in_memory())
        return nullptr;
    isnode_t node = {id, username, isadmin, status != nullptr ? *status : 0, nullptr, connector};
    QE* qe = extract_from(connector, &node);
    if (status != nullptr)
        *status = node.xlpstatus;
    return qe;
}

QE* connector_queue_extractid_anywhere(const char* id, const char* username, int isadmin, int* status,
                                       connector_t** connector, const char* connectorname)
{
    if (connector != nullptr)
        *connector = nullptr;
    if (!in_memory())
        return nullptr;
    if (connectorname != nullptr && connectorname[0] != '\0') {
        connector_t* c = connector_getbyname(connectorname);
        if (c == nullptr) {
            if (status != nullptr)
                *status = kStatusUnknownConnector;
            return nullptr;
        }
        QE* qe = connector_queue_extractid(c, id, username, isadmin, status);
        if (qe != nullptr && connector != nullptr)
            *connector = c;
        return qe;
    }
    for (connector_t* c : live_connectors()) {
        QE* qe = connector_queue_extractid(c, id, username, isadmin, status);
        if (qe != nullptr) {
            if (connector != nullptr)
                *connector = c;
            return qe;
        }
    }
    return nullptr;
}

int connector_delete_qe(connectorchild_t* cc, const char* id)
{
    if (id == nullptr)
        return 0;
    if (cc != nullptr)
        CCLOG(cc, LOG_DEBUG2, "looking for qe %s\n", id);
    int status = 0;
    connector_t* holder = nullptr;
    QE* qe = connector_queue_extractid_anywhere(id, nullptr, 1, &status, &holder, nullptr);
    if (qe == nullptr)
        return 0;
    connector_outcome_ended(connector_getdummychild(holder), qe, CONNECTOR_EVENT_DELETE, 0, XLP_STATUS_DELETED, 0,
                            nullptr);
    return 1;
}

QE* connector_getqefromid(connectorchild_t* cc, const char* id)
{
    if (cc == nullptr || id == nullptr)
        return nullptr;
    vbuf_t user;
    vbuf_init0(&user);
    session_username(cc, &user);
    int status = 0;
    QE* qe = connector_queue_extractid(cc->connector, id, vbuf_tostring(&user), 0, &status);
    vbuf_freeptr(&user);
    return qe;
}

int connector_deletemessages(connector_t* connector, const char* username, int isadmin)
{
    if (connector == nullptr)
        return -1;
    for (;;) {
        int status = 0;
        QE* qe = connector_queue_extractid(connector, nullptr, username, isadmin, &status);
        if (qe == nullptr)
            return 0;
        finish(connector->dummychild, qe, CONNECTOR_EVENT_DELETE, XLP_STATUS_DELETED);
    }
}

void connector_queue_delete(connectorchild_t* cc, QE* qe) { unmerge(cc, qe); }

void connector_clear_queue(connectorchild_t* cc)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    int cf[3];
    connector_get_all_flags(cc->connector, cf);
    for (;;) {
        struct timeval next = {now.tv_sec + 1, now.tv_usec};
        bool may_take = false;
        QE* qe = select_entry(cc, QE_MATCH_IGNOREHOLD, &now, cf, &next, nullptr, &may_take);
        if (qe == nullptr)
            return;
        unmerge(cc, qe);
        qe_free(qe);
    }
}

/* Emptying at shutdown. */

void queue_clear(connectorchild_t* cc, list_t* list, int flush)
{
    connector_t* c = cc != nullptr ? cc->connector : nullptr;
    list_lock(list);
    for (QE* qe; (qe = static_cast<QE*>(list_extractfirst(list))) != nullptr;) {
        if (flush && qe_db_save(c, qe, nullptr) != 0)
            xlog(LOG_ERROR, "%s: could not save qe `%s'\n", __func__, qe_id_s(qe));
        qe_free2(qe, 0);
    }
    list_unlock(list);
}

namespace {

/* What queue_clear_list needs. */
struct queue_clear_arg_t {
    int flush;
    connectorchild_t* cc;
};

/* queue_clear, then destroys the list. */
void queue_clear_list(list_t* list, queue_clear_arg_t* arg)
{
    queue_clear(arg->cc, list, arg->flush);
    list_destroy(list);
}

}  // namespace

void connector_queues_clear(connector_t* connector, int flush)
{
    queue_clear_arg_t arg = {flush, connector->dummychild};
    mutex_guard guard(connector->queuelock);
    tree_foreach(
        connector->queues,
        [](void* list, void* a) { queue_clear_list(static_cast<list_t*>(list), static_cast<queue_clear_arg_t*>(a)); },
        &arg);
    tree_clear(connector->queues);
}

void connector_queues_flush(int flush)
{
    if (auto road_flush = connector_queuefile()->flush) {
        road_flush(flush);
        return;
    }
    for (connector_t* c : live_connectors()) {
        if (c->unrouted != nullptr)
            queue_clear(c->dummychild, c->unrouted, 0);
        connector_queues_clear(c, 0);
    }
}

/* Sizes. */

/* The store's count of a connector: written by the recount, read on the
 * message path without a lock. */
std::atomic_ref<int> stored_count(connector_t* connector)
{
    return std::atomic_ref<int>(connector->queue_size);
}

int connector_queuesize(connector_t* connector, time_t, int plus_store)
{
    if (connector == nullptr)
        return 0;
    int size = 0;
    for (list_t* list : lists_of(connector))
        size += list_size(list);
    if (!plus_store || in_memory())
        return size;
    return size + stored_count(connector).load(std::memory_order_relaxed);
}

int connectorchild_queuesize(connectorchild_t* cc)
{
    if (cc == nullptr)
        return 0;
    list_t* first = nullptr;
    list_t* second = nullptr;
    instance_lists(cc, &first, &second);
    return list_size(first) + list_size(second) + qe_db_queuesize_cc(cc->connector);
}

int connectors_totalqueuesize(time_t now)
{
    /* Orphans were accepted as well and wait like the rest. */
    int total = orphans_size() + moving.load(std::memory_order_relaxed);
    for (connector_t* c : live_connectors()) {
        total += connector_queuesize(c, now, 1);
        /* Entries waiting for the routing worker are held as well. */
        if (c->unrouted != nullptr)
            total += list_size(c->unrouted);
    }
    return total;
}

int connectors_totalqueuesize_cached(time_t)
{
    return total_size.load(std::memory_order_relaxed) + accepted_since.load(std::memory_order_relaxed);
}

void connector_queue_accepted(void) { accepted_since.fetch_add(1, std::memory_order_relaxed); }

void connector_queue_moving(int delta) { moving.fetch_add(delta, std::memory_order_relaxed); }

void connector_queuesize_recount(void)
{
    if (!in_memory())
        for (connector_t* c : live_connectors()) {
            mutex_guard guard(c->queuesizelock);
            stored_count(c).store(qe_db_queuesize(c), std::memory_order_relaxed);
        }
    /* What was accepted before the count began is in it; what is accepted
     * while it runs stays counted apart until the next one, so the total
     * errs high for a second, never low. */
    int accepted = accepted_since.load(std::memory_order_relaxed);
    total_size.store(connectors_totalqueuesize(time(nullptr)), std::memory_order_relaxed);
    accepted_since.fetch_sub(accepted, std::memory_order_relaxed);
}

void connector_totalqueuesize_init(void)
{
    connector_queuesize_recount();
}

void connector_foreach_queue(void (*func)(connector_t* connector, list_t* list, void* arg), void* arg)
{
    for (connector_t* c : live_connectors()) {
        mutex_guard guard(c->queuelock);
        std::vector<list_t*> lists = tree_lists(c);
        for (list_t* list : lists)
            func(c, list, arg);
        /* Its entries were answered and are stored as waiting for routing
         * (QE_FLAG_UNROUTED): a store written anew keeps them. */
        if (c->unrouted != nullptr)
            func(c, c->unrouted, arg);
    }
}

void connector_defer_wakes(int on)
{
    if (on == 0)
        connector_flush_wakes();
    defer_wakes = on != 0;
}

void connector_flush_wakes(void)
{
    std::lock_guard<std::mutex> held(deferred_wakes.lock);
    std::vector<deferred_wake_t> wakes;
    wakes.swap(deferred_wakes.wakes);
    for (const deferred_wake_t& w : wakes) {
        if (!w.user.empty())
            wake_user(w.connector, w.user);
        else
            wake_for(w.connector, w.instance);
    }
}

void connector_forget_wakes(connector_t* connector)
{
    WakeLists& lists = wake_lists();
    std::lock_guard<std::mutex> held(lists.lock);
    for (WakeList* list : lists.all) {
        std::lock_guard<std::mutex> own(list->lock);
        std::erase_if(list->wakes, [connector](const deferred_wake_t& w) { return w.connector == connector; });
    }
}
