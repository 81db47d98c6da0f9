/* list_t: the locked container of the system (connector queues, finished
 * threads, DNS requests, keyword sessions and many more).
 *
 * A list wraps one of the registered implementations behind eleven
 * operation slots: the doubly linked list (LISTTYPE_LL, base/ll.h) and the
 * AVL tree (LISTTYPE_AVL, base/avl.h). Implementations register a set-up
 * function (a registrar) for their type at start-up, before any list is
 * made, and the registrars are cleared at the very end.
 *
 * Conventions of this module:
 * - Every operation except list_lock/list_unlock runs entirely under the
 *   list's singleoperationlock; every one accepts a NULL list and then
 *   does nothing and returns 0 or NULL.
 * - permanentlock is held by callers around sequences of operations that
 *   must not interleave with other such sequences; lock order: permanent,
 *   then single-operation.
 * - Consumers wait on the nonempty condition (list_timedwait,
 *   list_timed_extractfirst); producers broadcast after inserting. The
 *   dirty mark, set by list_insertx, list_wakeup and list_setdirty, makes
 *   list_timedwait return without waiting, so a wake-up sent before the
 *   consumer starts to wait is not lost.
 * - Callbacks (foreach, search and extraction predicates) run with the
 *   operation lock held and must not call operations of the same list.
 * - Items left in a list when it is destroyed are released with its item
 *   release function: NULL means zek_free, PBUF_NOTOWNED means the list
 *   does not own its items.
 * - The comparison returns a negative, zero or positive number. The linked
 *   list calls it as compare(item, key) and needs only equality for look
 *   ups; the AVL tree calls it as compare(key, item) and follows the sign.
 */
#ifndef ZEK_BASE_LISTTYPE_H
#define ZEK_BASE_LISTTYPE_H

#include <pthread.h>
#include <stdint.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef enum listtype_t {
    LISTTYPE_LL = 0,
    LISTTYPE_AVL = 1,
} listtype_t;

typedef int (*list_func_compare_t)(const void* a, const void* b);
typedef void (*list_func_free_t)(void* item);
/* Non-zero when the item matches the argument. */
typedef int (*list_func_match_t)(const void* item, const void* arg);
/* A predicate that may change its argument (and the item). */
typedef int (*list_func_match_rw_t)(void* item, void* arg);
typedef void (*list_func_foreach_t)(void* item, void* arg);

typedef struct list_t list_t;

/* Fills list->list and the operation slots for one implementation. */
typedef int (*list_registrar_t)(list_t* list, list_func_compare_t compare);

struct list_t {
    int32_t type;
    mutex_t* permanentlock;       /* list_lock / list_unlock only */
    mutex_t* singleoperationlock; /* held inside every operation */
    pthread_cond_t nonempty;      /* waited on with singleoperationlock */
    int32_t isdirty;
    void* list; /* the implementation's object */
    list_func_free_t item_destroy_func;

    /* Frees every remaining item with the release function (NULL:
     * zek_free, PBUF_NOTOWNED: none) and the object itself. */
    void (*func_destroy)(void* obj, list_func_free_t release);
    int (*func_size)(void* obj);
    int (*func_insert)(void* obj, void* item);
    int (*func_insertx)(void* obj, void* item); /* may be empty */
    void* (*func_extractfirst)(void* obj);
    void (*func_foreach)(void* obj, list_func_foreach_t func, void* arg);
    void* (*func_xsearch)(void* obj, list_func_match_t pred, const void* arg); /* may be empty */
    void* (*func_find)(void* obj, const void* key);
    void* (*func_extract)(void* obj, const void* key);
    void* (*func_extractbyfunc)(void* obj, list_func_match_t pred, const void* arg);
    /* Every matching item, in list order, in a new array that does not
     * own them; NULL or an empty array when none matched. */
    pbuf_t* (*func_extractall)(void* obj, list_func_match_rw_t pred, void* arg);
};

typedef struct list_registrarentry_t {
    int32_t type;
    list_registrar_t registrar;
} list_registrarentry_t;

/* Releases one item as a list with this release function does: NULL
 * means zek_free, PBUF_NOTOWNED nothing. For the implementations. */
void list_release_item(list_func_free_t release, void* item);

/* Start-up and shutdown only, while no other thread runs. */
int list_add_registrar(int type, list_registrar_t registrar);
void list_clear_registrars(void);

/* NULL (logged) when no registrar is known for the type. The caller name
 * is not used. */
list_t* list_create2(int type, list_func_compare_t compare, list_func_free_t item_release, const char* caller);
/* list_create2 without an item release function (items left at the end
 * go to zek_free). */
list_t* list_create_fast(int type, list_func_compare_t compare);
/* list_create2 whose operations are short enough that a thread finding
 * the list taken watches its lock a while before it sleeps: for a list
 * that many threads insert into and take from at a high rate. */
list_t* list_create_short_hold(int type, list_func_compare_t compare, list_func_free_t item_release);
/* No thread may wait on the list any more. */
void list_destroy(list_t* list);

int list_lock(list_t* list);
int list_unlock(list_t* list);

int list_size(list_t* list);
/* Inserts by the list's order, then wakes consumers. */
int list_insert(list_t* list, void* item);
/* Inserts from the other end (see the implementation; a list without
 * that slot inserts by its order), marks the list dirty and wakes
 * consumers. */
int list_insertx(list_t* list, void* item);
/* Clears the dirty mark; the first item or NULL. */
void* list_extractfirst(list_t* list);
/* The first item; when the list is empty, waits up to msecs (<= 0: without
 * limit) for an insert and tries once more. NULL when nothing came. */
void* list_timed_extractfirst(list_t* list, int msecs);
void list_foreach(list_t* list, list_func_foreach_t func, void* arg);
/* The first item the predicate accepts, left in the list; NULL for an
 * implementation without search. */
void* list_search(list_t* list, list_func_match_t pred, const void* arg);
/* The item that compares equal to the key, left in the list. */
void* list_find(list_t* list, const void* key);
void* list_extract(list_t* list, const void* key);
void* list_extractbyfunc(list_t* list, list_func_match_t pred, const void* arg);
/* The items taken out belong to the caller, and so does the array
 * (pbuf_free). */
pbuf_t* list_extractall(list_t* list, list_func_match_rw_t pred, void* arg);
void list_setdirty(list_t* list, int flag);
/* Marks the list dirty and wakes every waiter: a consumer in
 * list_timedwait returns at once (used to stop workers). */
void list_wakeup(list_t* list);
/* 1 when the list holds items (at once, or after waiting); otherwise
 * waits up to msecs (<= 0: without limit) unless the list is dirty, clears
 * the mark and returns the wait's result: 0 when woken or dirty,
 * ETIMEDOUT (110) when the time passed. */
int list_timedwait(list_t* list, int msecs);

ZEK_END_DECLS

#endif
