/*
 * Runs each container operation by taking singleoperationlock, calling the matching slot of the
 * implementation and, where waiters may care, broadcasting on nonempty. Creation finds the
 * registrar for a type, and that registrar fills the slots of the new list; the list then works
 * without the registrar table. The dirty mark, the size and the condition are looked at under the
 * same lock, so no change can slip in between a waiter's check and its sleep.
 */
#include "base/listtype.h"

#include <cerrno>

#include "base/log.h"
#include "base/mem.h"

namespace {

/* Registered implementations, by type. Written only at start-up and
 * shutdown, read by list_create2. */
pbuf_t* list_registrar = nullptr;

// Called with the operation lock held. It wakes every waiter because they differ: one in
// list_timedwait takes no item, so waking a single thread could leave a taker asleep.
void broadcast(list_t* list) { pthread_cond_broadcast(&list->nonempty); }

/* Waits on nonempty with the operation lock held; msecs <= 0 waits
 * without limit. */
int wait_nonempty(list_t* list, int msecs)
{
    pthread_mutex_t* mutex = &list->singleoperationlock->mutex;
    // The lock is given up during the wait and held again on return, so the caller must look at
    // the list afresh.
    int rc = msecs <= 0 ? pthread_cond_wait(&list->nonempty, mutex)
                        : zek_cond_locked_wait(&list->nonempty, mutex, msecs);
    // A time-out is an ordinary result and is not logged.
    if (rc != 0 && rc != ETIMEDOUT)
        xlog(LOG_DEBUG, "%s: list %p can't wait, ret %d errno %d\n", __func__, static_cast<void*>(list), rc, errno);
    return rc;
}

list_registrar_t find_registrar(int type)
{
    // The scan stops at the first entry for the type, so a second one with the same number has no
    // effect.
    for (int i = 0; i < pbuf_size(list_registrar); i++) {
        auto* e = static_cast<list_registrarentry_t*>(pbuf_getat(list_registrar, i));
        if (e && e->type == type)
            return e->registrar;
    }
    return nullptr;
}

list_t* create(int type, list_func_compare_t compare, list_func_free_t item_release, mutex_t* (*make_lock)())
{
    list_registrar_t registrar = find_registrar(type);
    if (!registrar) {
        xlog(LOG_ERROR, "%s: Internal error: Can't find list type %d\n", "list_create2", type);
        return nullptr;
    }
    // Zeroed memory leaves the dirty mark clear and a slot that the registrar does not fill NULL,
    // which list_insertx and list_search test for.
    auto* list = static_cast<list_t*>(zek_calloc(1, sizeof(list_t)));
    list->type = type;
    // Two separate locks let a thread that holds list_lock call the operations, since these take
    // only the other one.
    list->permanentlock = make_lock();
    list->singleoperationlock = make_lock();
    list->item_destroy_func = item_release;
    registrar(list, compare);
    zek_cond_init(&list->nonempty);
    return list;
}

mutex_t* make_fast_lock() { return mutex_create_spinlock2("list"); }

}  // namespace

void list_release_item(list_func_free_t release, void* item)
{
    // Tested first so that the marker is never called as a function.
    if (release == PBUF_NOTOWNED)
        return;
    if (release)
        release(item);
    else
        zek_free(item);
}

int list_add_registrar(int type, list_registrar_t registrar)
{
    if (!list_registrar)
        list_registrar = pbuf_create(4, 0, nullptr);
    auto* e = static_cast<list_registrarentry_t*>(zek_calloc(1, sizeof(list_registrarentry_t)));
    e->type = type;
    e->registrar = registrar;
    pbuf_append(list_registrar, e);
    return 0;
}

void list_clear_registrars(void)
{
    pbuf_free(list_registrar);
    // Back to NULL, so that a later list_add_registrar starts a new table.
    list_registrar = nullptr;
}

list_t* list_create2(int type, list_func_compare_t compare, list_func_free_t item_release, const char* /*caller*/)
{
    return create(type, compare, item_release, mutex_create2);
}

list_t* list_create_fast(int type, list_func_compare_t compare)
{
    return create(type, compare, nullptr, make_fast_lock);
}

list_t* list_create_short_hold(int type, list_func_compare_t compare, list_func_free_t item_release)
{
    return create(type, compare, item_release, make_fast_lock);
}

void list_destroy(list_t* list)
{
    if (!list)
        return;
    // The locks go before the items, so an item release function must not call operations of this
    // list.
    mutex_destroy(list->permanentlock);
    mutex_destroy(list->singleoperationlock);
    pthread_cond_destroy(&list->nonempty);
    list->func_destroy(list->list, list->item_destroy_func);
    zek_free(list);
}

// Shuts out only threads that also call list_lock; a single operation by another thread still gets
// through.
int list_lock(list_t* list) { return list ? mutex_lock(list->permanentlock) : 0; }

int list_unlock(list_t* list) { return list ? mutex_unlock(list->permanentlock) : 0; }

int list_size(list_t* list)
{
    if (!list)
        return 0;
    // The count is a snapshot: other threads may change the list as soon as the guard is gone.
    mutex_guard lock(list->singleoperationlock);
    return list->func_size(list->list);
}

int list_insert(list_t* list, void* item)
{
    if (!list)
        return 0;
    mutex_guard lock(list->singleoperationlock);
    int rc = list->func_insert(list->list, item);
    broadcast(list);
    return rc;
}

int list_insertx(list_t* list, void* item)
{
    if (!list)
        return 0;
    mutex_guard lock(list->singleoperationlock);
    /* An implementation without insertx (the AVL tree) keeps equal items
     * first in, first out already, which is what insertx asks for. */
    int rc = list->func_insertx ? list->func_insertx(list->list, item) : list->func_insert(list->list, item);
    // The mark can outlast the item: list_timedwait leaves it set while the list holds items, and
    // list_timed_extractfirst does not clear it.
    list->isdirty = 1;
    broadcast(list);
    return rc;
}

void* list_extractfirst(list_t* list)
{
    if (!list)
        return nullptr;
    mutex_guard lock(list->singleoperationlock);
    // Dropped even when the list turns out empty, so an earlier list_wakeup no longer spares the
    // next list_timedwait its wait.
    list->isdirty = 0;
    void* item = list->func_extractfirst(list->list);
    // A thread asleep in list_timedwait wakes on a removal too; it returns 1 if items remain, else
    // 0.
    if (item)
        broadcast(list);
    return item;
}

void* list_timed_extractfirst(list_t* list, int msecs)
{
    if (!list)
        return nullptr;
    mutex_guard lock(list->singleoperationlock);
    void* item = list->func_extractfirst(list->list);
    // There is one wait only. With two threads waiting and one insert, both wake, the first takes
    // the item and the other returns NULL, possibly well before msecs have passed.
    if (!item && wait_nonempty(list, msecs) == 0)
        item = list->func_extractfirst(list->list);
    return item;
}

void list_foreach(list_t* list, list_func_foreach_t func, void* arg)
{
    if (!list || !func)
        return;
    mutex_guard lock(list->singleoperationlock);
    list->func_foreach(list->list, func, arg);
}

void* list_search(list_t* list, list_func_match_t pred, const void* arg)
{
    if (!list || !pred || !list->func_xsearch)
        return nullptr;
    mutex_guard lock(list->singleoperationlock);
    return list->func_xsearch(list->list, pred, arg);
}

// The item stays in the list and the lock is gone on return, so callers need their own rule, such
// as list_lock, to keep another thread from extracting and freeing it.
void* list_find(list_t* list, const void* key)
{
    if (!list)
        return nullptr;
    mutex_guard lock(list->singleoperationlock);
    return list->func_find(list->list, key);
}

void* list_extract(list_t* list, const void* key)
{
    if (!list)
        return nullptr;
    mutex_guard lock(list->singleoperationlock);
    list->isdirty = 0;
    void* item = list->func_extract(list->list, key);
    if (item)
        broadcast(list);
    return item;
}

void* list_extractbyfunc(list_t* list, list_func_match_t pred, const void* arg)
{
    if (!list || !pred)
        return nullptr;
    mutex_guard lock(list->singleoperationlock);
    list->isdirty = 0;
    void* item = list->func_extractbyfunc(list->list, pred, arg);
    if (item)
        broadcast(list);
    return item;
}

pbuf_t* list_extractall(list_t* list, list_func_match_rw_t pred, void* arg)
{
    if (!list || !pred)
        return nullptr;
    mutex_guard lock(list->singleoperationlock);
    list->isdirty = 0;
    pbuf_t* items = list->func_extractall(list->list, pred, arg);
    // An implementation may give back an empty array, so waiters can be woken though nothing was
    // taken out.
    if (items)
        broadcast(list);
    return items;
}

void list_setdirty(list_t* list, int flag)
{
    if (!list)
        return;
    mutex_guard lock(list->singleoperationlock);
    // Sends no broadcast: a thread already asleep stays asleep, and only a later list_timedwait
    // sees the mark.
    list->isdirty = flag;
}

void list_wakeup(list_t* list)
{
    if (!list)
        return;
    mutex_guard lock(list->singleoperationlock);
    list->isdirty = 1;
    broadcast(list);
}

int list_timedwait(list_t* list, int msecs)
{
    if (!list)
        return 0;
    mutex_guard lock(list->singleoperationlock);
    if (list->func_size(list->list) > 0)
        return 1;
    int rc = 0;
    if (!list->isdirty)
        rc = wait_nonempty(list, msecs);
    // The size decides before the wait's result, so an item that arrives just as the time runs out
    // still gives 1, not ETIMEDOUT.
    if (list->func_size(list->list) > 0)
        return 1;
    // One mark spares one wait: if two threads come to an empty dirty list, the first returns 0 at
    // once and the second waits.
    list->isdirty = 0;
    return rc;
}
