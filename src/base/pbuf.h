/* pbuf_t: the growable array of pointers that holds the system's lists of
 * records (option sets, table entries, registries, idle pool resources,
 * search results).
 *
 * Conventions of this module:
 * - An array is embedded (pbuf_init, released with pbuf_destroy) or on the
 *   heap (pbuf_create, released with pbuf_free).
 * - Ownership is fixed at set-up by the release function: NULL releases
 *   elements with zek_free, PBUF_NOTOWNED (-1) never releases them, any
 *   other function is called with each element. "Disposing" of an
 *   element below means exactly that.
 * - Slots may hold NULL; most operations skip NULL slots, the removals
 *   pack them away. Slots from used up to allocated are always NULL.
 * - Growth is linear: allocated becomes a multiple of chunksize.
 * - Every operation accepts a NULL array and then does nothing, returning
 *   0 or NULL.
 * - No lock: the owner of the array serialises access.
 */
#ifndef ZEK_BASE_PBUF_H
#define ZEK_BASE_PBUF_H

#include <stdint.h>

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef void (*pbuf_func_free_t)(void* element);
/* Orders two slots: receives the addresses of the slots (as for qsort). */
typedef int (*pbuf_func_sort_t)(const void* slot_a, const void* slot_b);
/* Non-zero when the element matches the argument. */
typedef int (*pbuf_func_match_t)(const void* element, const void* arg);
/* A match function that may change its argument (and the element). */
typedef int (*pbuf_func_match_rw_t)(void* element, void* arg);
typedef void (*pbuf_func_foreach_t)(void* element, void* arg);
typedef void (*pbuf_func_foreach_ro_t)(const void* element, const void* arg);

/* Release function of an array that does not own its elements. */
#define PBUF_NOTOWNED ((pbuf_func_free_t)(intptr_t)-1)

typedef struct pbuf_t {
    int32_t used;                /* slots in use, NULL slots included */
    int32_t allocated;           /* slots of the slot array */
    int32_t chunksize;           /* growth granularity, at least 8 */
    void** ptr;                  /* the slots */
    pbuf_func_free_t func_free;  /* NULL: zek_free; PBUF_NOTOWNED: none */
    pbuf_func_sort_t func_sort;  /* always NULL */
} pbuf_t;

/* size <= 0 becomes 1; chunksize <= 0 becomes size/2, then at least 8. */
void pbuf_init(pbuf_t* p, int size, int chunksize, pbuf_func_free_t func_free);
pbuf_t* pbuf_create(int size, int chunksize, pbuf_func_free_t func_free);
/* Disposes of every element in slot order; the slot array stays. */
void pbuf_clear(pbuf_t* p);
/* pbuf_clear, then frees the slot array but not the pbuf_t. */
void pbuf_destroy(pbuf_t* p);
/* pbuf_destroy, then frees the heap array itself. */
void pbuf_free(pbuf_t* p);
/* Makes room for used + amount slots: grows when that is not below
 * allocated. */
void pbuf_ensure(pbuf_t* p, int amount);
int pbuf_size(const pbuf_t* p);

void pbuf_append(pbuf_t* p, void* element);
/* Stores the element in slot 0, shifting every slot up by one. */
void pbuf_insert(pbuf_t* p, void* element);
/* Appends the other array's slots (pointers only); the count appended. */
int pbuf_appendall(pbuf_t* p, const pbuf_t* other);
/* NULL for an index outside 0..used-1. */
void* pbuf_getat(const pbuf_t* p, int index);
/* Stores the element at index (growing as needed), disposing of the
 * previous occupant unless it is the same pointer, then drops trailing
 * NULL slots. 0, or -1 for a negative index or one beyond what an array
 * can hold (the element then stays the caller's). */
int pbuf_putat(pbuf_t* p, int index, void* element);
/* Empties a non-NULL slot below used and disposes of its element, then
 * drops trailing NULL slots: 1; otherwise 0. */
int pbuf_clearat(pbuf_t* p, int index);
/* Takes the element of slot 0 out of the array without disposing of it;
 * every other slot holding the same pointer goes too, and NULL slots are
 * packed away. NULL (and nothing changes) when slot 0 is NULL. */
void* pbuf_extractfirst(pbuf_t* p);
/* Takes the last used slot's element without disposing of it. */
void* pbuf_extractlast(pbuf_t* p);

/* The first non-NULL element, in slot order, that matches; NULL when none
 * does or match is NULL. */
void* pbuf_find(const pbuf_t* p, pbuf_func_match_t match, const void* arg);
void* pbuf_find_rw(const pbuf_t* p, pbuf_func_match_rw_t match, void* arg);
/* Calls func for every non-NULL element; used is read before each slot,
 * so elements that func appends are visited too. */
void pbuf_foreach(pbuf_t* p, pbuf_func_foreach_t func, void* arg);
void pbuf_foreach_ro(const pbuf_t* p, pbuf_func_foreach_ro_t func, const void* arg);

/* Removes every element that matches, disposing of it with func_free
 * (NULL: zek_free; PBUF_NOTOWNED: not at all). With pack the kept
 * elements close up; without it they keep their slots and used ends
 * after the last kept one. No match function removes nothing. Returns
 * the count removed. */
int pbuf_removebyfunc2(pbuf_t* p, pbuf_func_match_rw_t match, void* arg, pbuf_func_free_t func_free,
                       int pack);
/* pbuf_removebyfunc2 with the array's own release function, packing. */
int pbuf_removebyfunc(pbuf_t* p, pbuf_func_match_rw_t match, void* arg);
int pbuf_removebyfunc_ro(pbuf_t* p, pbuf_func_match_t match, const void* arg);
/* Unlinks every slot holding exactly this pointer and packs; the element
 * is disposed of once, after it has left the array, with func_free
 * (pbuf_remove2) or the array's own release function (pbuf_remove).
 * Returns the count of slots removed. */
int pbuf_remove2(pbuf_t* p, const void* element, pbuf_func_free_t func_free);
int pbuf_remove(pbuf_t* p, const void* element);
/* Packs away every NULL slot, keeping the order of the others; 0. */
int pbuf_compress(pbuf_t* p);
void pbuf_sort(pbuf_t* p, pbuf_func_sort_t compare);
/* amount > 0: every slot moves up by amount and the first amount slots
 * become NULL. amount < 0: the first -amount elements are disposed of and
 * the rest move to the front. */
void pbuf_move(pbuf_t* p, int amount);
/* Shuffles the used slots so that every element leaves its place (a
 * uniformly chosen cyclic permutation); returns used - 1, or 0 when there
 * are fewer than two slots. */
int pbuf_randomize(pbuf_t* p);
/* Drops adjacent duplicates of a sorted array: an element is kept when
 * compare(last kept slot, its slot) is non-zero, otherwise disposed of.
 * NULL slots are packed away. */
void pbuf_unique(pbuf_t* p, pbuf_func_sort_t compare);

/* Match function for pointer identity: 1 when element == arg. */
int pbuf_cmp_pointer(const void* element, const void* arg);
/* Ordering of two pointer values: -1, 0 or 1. */
int pbuf_diff_pointer(const void* a, const void* b);
/* The same for the addresses of two slots, for pbuf_sort. */
int pbuf_diff_pointer2(const void* slot_a, const void* slot_b);

ZEK_END_DECLS

#endif
