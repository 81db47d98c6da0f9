#include "connector/orphans.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/str.h"
#include "base/log.h"
#include "base/mem.h"
#include "connector/ccsession.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectoroutcome.h"
#include "connector/roadhooks.h"
#include "store/qedb.h"

namespace {

constexpr int kAllPermissions = 0xbffff;

struct Orphans {
    mutex_t* lock = nullptr; /* guards `queue`, the pointer and its contents */
    list_t* queue = nullptr;
    std::atomic<int> maximum{ORPHANS_DEFAULT_SIZE};
    std::atomic<unsigned> expire_calls{0};
    connector_t* none = nullptr;
    connectorchild_t* placeholder = nullptr;
    time_t (*clock)(void) = nullptr;
};

Orphans state;

time_t now_seconds() { return state.clock != nullptr ? state.clock() : time(nullptr); }

list_t* new_queue() { return list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, "orphans_init"); }

/* The instance on whose behalf an orphan is finished or routed. */
connectorchild_t* owner_of(const QE* qe)
{
    const char* name = qe_option_get(qe, QE_KEY_CONNECTOR);
    connector_t* c = name != nullptr ? connector_getbyname(name) : nullptr;
    return c != nullptr ? c->dummychild : state.placeholder;
}

void finish(connectorchild_t* cc, QE* qe, int status)
{
    connector_outcome_ended(cc, qe, CONNECTOR_EVENT_EXPIRE, 0, status, 0, nullptr);
}

/* Takes out every orphan the test accepts, under the lock. */
std::vector<QE*> extract_all(list_func_match_rw_t test, void* arg)
{
    std::vector<QE*> taken;
    mutex_lock(state.lock);
    pbuf_t* found = list_extractall(state.queue, test, arg);
    for (int i = 0; i < pbuf_size(found); i++)
        taken.push_back(static_cast<QE*>(pbuf_getat(found, i)));
    mutex_unlock(state.lock);
    pbuf_free(found);
    return taken;
}

bool same_text(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

}  // namespace

void orphans_init(void)
{
    if (state.lock == nullptr)
        state.lock = mutex_create2();
    {
        mutex_guard guard(state.lock);
        if (state.queue == nullptr)
            state.queue = new_queue();
    }
    state.maximum = ORPHANS_DEFAULT_SIZE;
    state.expire_calls = 0;
    if (state.placeholder == nullptr) {
        state.none = static_cast<connector_t*>(zek_calloc(1, sizeof(connector_t)));
        state.none->name = xstrdup("none");
        state.none->protodriver = &protodriver_none;
        state.placeholder = static_cast<connectorchild_t*>(zek_calloc(1, sizeof(connectorchild_t)));
        state.placeholder->instance = -1;
        state.placeholder->connector = state.none;
        vbuf_init0(&state.placeholder->namenobuf);
        vbuf_append(&state.placeholder->namenobuf, "orphans,-1");
        state.placeholder->nameno = const_cast<char*>(vbuf_tostring(&state.placeholder->namenobuf));
    }
}

void orphans_refresh(dynconf3_t* conf)
{
    int size = static_cast<int>(dynconf3_get_long_value(conf, CONF_ORPHANSSIZE, ORPHANS_DEFAULT_SIZE));
    state.maximum = size;
    xlog(LOG_INFO, "%s: orphans size=%d\n", __func__, size);
}

int orphans_refuse(void) { return state.maximum.load() == -1 ? 1 : 0; }

int orphans_full(void)
{
    int maximum = state.maximum.load();
    return maximum >= 0 && orphans_size() >= maximum ? 1 : 0;
}

void orphan_add(QE* qe, int save)
{
    if (qe == nullptr)
        return;
    /* Stored before it is listed: until then nobody else can reach the
     * entry, and the queue stays free for the others while the store
     * writes. */
    if (save && qe_db_save(nullptr, qe, nullptr) != 0)
        xlog(LOG_ERROR, "%s: could not save orphan %s\n", __func__, qe->id_s);
    qe_settle(qe);
    mutex_guard guard(state.lock);
    xlog(LOG_DEBUG, "%s: id %s, current list size %d\n", __func__, qe->id_s, list_size(state.queue));
    list_insertx(state.queue, qe);
}

void orphans_expire(void)
{
    if (state.expire_calls++ % ORPHANS_EXPIRE_EVERY != 0)
        return;
    time_t now = now_seconds();
    auto expired = [](void* item, void* arg) -> int {
        time_t at = qe_expire_at(static_cast<QE*>(item));
        return at != 0 && at < *static_cast<time_t*>(arg) ? 1 : 0;
    };
    for (QE* qe : extract_all(expired, &now))
        finish(state.placeholder, qe, XLP_STATUS_EXPIRED);
}

void orphans_reroute(void)
{
    mutex_lock(state.lock);
    list_t* old = state.queue;
    state.queue = new_queue();
    mutex_unlock(state.lock);
    time_t now = now_seconds();
    const connector_road_hooks_t* h = connector_get_road_hooks();
    for (QE* qe; (qe = static_cast<QE*>(list_extractfirst(old))) != nullptr;) {
        if (qe->holduntil.tv_sec > now || h->doroute == nullptr) {
            {
                mutex_guard guard(state.lock);
                list_insertx(state.queue, qe);
            }
            continue;
        }
        h->doroute(owner_of(qe), qe, ADDQE_NOLOG);
    }
    list_destroy(old);
}

int orphans_clear(connectorchild_t* cc)
{
    struct Request {
        bool all;
        vbuf_t user;
    } request = {connector_havepermission(cc, kAllPermissions) != 0, {}};
    vbuf_init0(&request.user);
    if (cc != nullptr) {
        mutex_guard guard(cc->userlock);
        if (cc->username != nullptr)
            vbuf_append(&request.user, cc->username);
    }
    auto mine = [](void* item, void* arg) -> int {
        auto* r = static_cast<Request*>(arg);
        if (r->all)
            return 1;
        auto* qe = static_cast<QE*>(item);
        const char* user = vbuf_length(&r->user) > 0 ? vbuf_tostring(&r->user) : nullptr;
        return same_text(qe_option_get(qe, QE_KEY_USERNAME), user) || same_text(xgetnotnull(qe_option_get(qe, QE_KEY_XUSERNAME)), user);
    };
    for (QE* qe : extract_all(mine, &request))
        finish(cc != nullptr ? cc : state.placeholder, qe, XLP_STATUS_ORPHANED);
    vbuf_freeptr(&request.user);
    return 0;
}

QE* orphans_extract(list_func_match_t test, const void* arg)
{
    mutex_guard guard(state.lock);
    return static_cast<QE*>(list_extractbyfunc(state.queue, test, arg));
}

void orphans_foreach(void (*func)(QE* qe, void* arg), void* arg, int unlock)
{
    struct Walk {
        void (*func)(QE*, void*);
        void* arg;
    } walk = {func, arg};
    mutex_lock(state.lock);
    list_foreach(
        state.queue,
        [](void* item, void* a) {
            auto* w = static_cast<Walk*>(a);
            w->func(static_cast<QE*>(item), w->arg);
        },
        &walk);
    if (unlock)
        mutex_unlock(state.lock);
}

void orphans_unlock(void) { mutex_unlock(state.lock); }

void orphans_flush(int flush)
{
    auto all = [](void*, void*) -> int { return 1; };
    for (QE* qe : extract_all(all, nullptr)) {
        if (flush && qe_db_save(nullptr, qe, nullptr) != 0)
            xlog(LOG_ERROR, "%s: could not save orphan %s\n", __func__, qe->id_s);
        /* A stop keeps every entry stored. */
        qe_free2(qe, 0);
    }
}

void orphans_cleanup(void)
{
    orphans_flush(0);
    {
        mutex_guard guard(state.lock);
        list_destroy(state.queue);
        state.queue = nullptr;
    }
    if (state.placeholder != nullptr) {
        vbuf_freeptr(&state.placeholder->namenobuf);
        zek_free(state.placeholder);
        zek_free(state.none->name);
        zek_free(state.none);
        state.placeholder = nullptr;
        state.none = nullptr;
    }
}

int orphans_size(void)
{
    mutex_guard guard(state.lock);
    return list_size(state.queue);
}

connectorchild_t* orphans_placeholder(void) { return state.placeholder; }

void orphans_set_clock(time_t (*clock)(void)) { state.clock = clock; }
