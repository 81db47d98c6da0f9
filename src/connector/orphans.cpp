#include "connector/orphans.h"

#include <atomic>

#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"
#include "connector/cctype.h"
#include "connector/connectorregistry.h"
#include "model/queuesettle.h"
#include "store/qedb.h"

namespace {

struct Orphans {
    mutex_t* lock = nullptr; /* guards `queue`, the pointer and its contents */
    list_t* queue = nullptr;
    std::atomic<int> maximum{ORPHANS_DEFAULT_SIZE};
    connector_t* none = nullptr;
    connectorchild_t* placeholder = nullptr;
};

Orphans state;

// The list gets no destructor and does not own its entries, so destroying it frees no message;
// orphans_cleanup has to empty it first.
list_t* new_queue() { return list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, "orphans_init"); }

}  // namespace

void orphans_init(void)
{
    // A repeated call creates only what is missing, but sets the maximum back to the default.
    if (state.lock == nullptr)
        state.lock = mutex_create2();
    {
        mutex_guard guard(state.lock);
        if (state.queue == nullptr)
            state.queue = new_queue();
    }
    state.maximum = ORPHANS_DEFAULT_SIZE;
    if (state.placeholder == nullptr) {
        state.none = static_cast<connector_t*>(zek_calloc(1, sizeof(connector_t)));
        state.none->name = xstrdup("none");
        state.none->protodriver = &protodriver_none;
        state.placeholder = static_cast<connectorchild_t*>(zek_calloc(1, sizeof(connectorchild_t)));
        state.placeholder->instance = -1;
        state.placeholder->connector = state.none;
        vbuf_init0(&state.placeholder->namenobuf);
        vbuf_append(&state.placeholder->namenobuf, "orphans,-1");
        // nameno points into namenobuf, so the buffer must outlive it and the name is not freed on
        // its own.
        state.placeholder->nameno = const_cast<char*>(vbuf_tostring(&state.placeholder->namenobuf));
    }
}

void orphans_refresh(dynconf3_t* conf)
{
    int size = static_cast<int>(dynconf3_get_long_value(conf, CONF_ORPHANSSIZE, ORPHANS_DEFAULT_SIZE));
    // Lowering the maximum removes nothing: with 50 orphans waiting and a new size of 20, all 50
    // stay and orphans_full returns 1.
    state.maximum = size;
    xlog(LOG_INFO, "%s: orphans size=%d\n", __func__, size);
}

int orphans_refuse(void) { return state.maximum.load() == -1 ? 1 : 0; }

int orphans_full(void)
{
    int maximum = state.maximum.load();
    // With a maximum of 2, sizes 0 and 1 give 0 and size 2 gives 1; a maximum of 0 is always full.
    // A negative maximum never counts as full, so -1 is left to orphans_refuse.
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
        xlog(LOG_ERROR, "%s: could not save orphan %s\n", __func__, qe_id_s(qe));
    // Reached even when the save failed: the error is logged and the entry still joins the queue
    // in memory.
    qe_settle(qe);
    mutex_guard guard(state.lock);
    xlog(LOG_DEBUG, "%s: id %s, current list size %d\n", __func__, qe_id_s(qe), list_size(state.queue));
    list_insertx(state.queue, qe);
}

void orphans_putback(QE* qe)
{
    mutex_guard guard(state.lock);
    // The entry goes in like a new arrival; its former position is not remembered.
    list_insertx(state.queue, qe);
}

QE* orphans_extract(list_func_match_t test, const void* arg)
{
    mutex_guard guard(state.lock);
    return static_cast<QE*>(list_extractbyfunc(state.queue, test, arg));
}

pbuf_t* orphans_extractall(list_func_match_rw_t test, void* arg)
{
    mutex_guard guard(state.lock);
    return list_extractall(state.queue, test, arg);
}

void orphans_foreach(void (*func)(QE* qe, void* arg), void* arg, int unlock)
{
    struct Walk {
        void (*func)(QE*, void*);
        void* arg;
    } walk = {func, arg};
    // Locked by hand instead of with a guard, because the lock may have to outlive this function
    // when unlock is 0.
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
    // Taking everything out under one lock lets the saving and freeing below run without holding
    // up other users of the queue.
    pbuf_t* all = orphans_extractall([](void*, void*) -> int { return 1; }, nullptr);
    for (int i = 0; i < pbuf_size(all); i++) {
        auto* qe = static_cast<QE*>(pbuf_getat(all, i));
        if (flush && qe_db_save(nullptr, qe, nullptr) != 0)
            xlog(LOG_ERROR, "%s: could not save orphan %s\n", __func__, qe_id_s(qe));
        /* A stop keeps every entry stored. */
        qe_free2(qe, 0);
    }
    pbuf_free(all);
}

void orphans_cleanup(void)
{
    orphans_flush(0);
    {
        mutex_guard guard(state.lock);
        list_destroy(state.queue);
        state.queue = nullptr;
    }
    // The lock is kept, so a later orphans_init reuses it and builds the queue and placeholder
    // anew.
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

