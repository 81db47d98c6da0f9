/*
 * Keeps lists of pointers in a slot array that grows in chunks, and releases owned elements as
 * they are removed. Additions first pass through grow_to, which zeroes new slots. Removal by match
 * or by pointer runs through remove_matching, a single pass that can pack as it goes, and dispose
 * applies the ownership rule. Slots are cleared or overwritten before a release function runs, and
 * those beyond used must stay NULL because pbuf_putat treats whatever it finds there as a previous
 * occupant.
 */
#include "base/pbuf.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "base/mem.h"

namespace {

void dispose(pbuf_func_free_t func_free, void* element)
{
    // PBUF_NOTOWNED must be caught before the call below, since it is a marker and not a callable
    // address.
    if (!element || func_free == PBUF_NOTOWNED)
        return;
    if (func_free)
        func_free(element);
    else
        zek_free(element);
}

/* Grows the slot array, when `needed` is not below allocated, to the next
 * multiple of chunksize above it; new slots are NULL. False when the
 * array cannot have that many slots. */
bool grow_to(pbuf_t* p, int64_t needed)
{
    if (needed < p->allocated)
        return true;
    /* A zeroed, never set up array grows in the smallest chunks. */
    int64_t chunk = p->chunksize >= 8 ? p->chunksize : 8;
    // The result is strictly above needed, so needed itself is a valid index, which pbuf_putat
    // relies on. With chunk 8, needed 8 gives 16 and needed 20 gives 24.
    int64_t slots = chunk * (needed / chunk + 1);
    if (slots > INT_MAX)
        return false;
    p->ptr = static_cast<void**>(zek_realloc(p->ptr, size_t(slots) * sizeof(void*)));
    std::memset(p->ptr + p->allocated, 0, size_t(slots - p->allocated) * sizeof(void*));
    p->allocated = int32_t(slots);
    return true;
}

void drop_trailing_nulls(pbuf_t* p)
{
    while (p->used > 0 && !p->ptr[p->used - 1])
        p->used--;
}

/* The removal walk behind every pbuf_remove* and pbuf_compress. */
template <typename Match>
int remove_matching(pbuf_t* p, Match matches, pbuf_func_free_t func_free, bool pack)
{
    if (!p || p->used == 0)
        return 0;
    int removed = 0;
    int kept = 0;
    int end = 0;
    for (int i = 0; i < p->used; i++) {
        void* e = p->ptr[i];
        if (!e)
            continue;
        // Cleared first, so an element stays only if it is stored back. Removing B from A, NULL,
        // B, C gives A, C with used 2 when packing, and A, NULL, NULL, C with used 4 otherwise.
        // kept never passes i, so packing writes only to visited slots. The release function must
        // not add to the array, because used is overwritten after the walk.
        p->ptr[i] = nullptr;
        if (matches(e)) {
            removed++;
            dispose(func_free, e);
        } else if (pack) {
            p->ptr[kept++] = e;
        } else {
            p->ptr[i] = e;
            end = i + 1;
        }
    }
    p->used = pack ? kept : end;
    return removed;
}

/* Unlinks every slot holding the pointer and packs, then disposes of the
 * element once: a pointer held twice must not be released twice, and the
 * release function must not find it still listed. */
int remove_pointer(pbuf_t* p, const void* element, pbuf_func_free_t func_free)
{
    // NULL slots are skipped by the walk, so asking to remove NULL removes nothing, though it
    // still packs.
    int removed = remove_matching(p, [element](const void* e) { return e == element; }, PBUF_NOTOWNED, true);
    if (removed > 0)
        dispose(func_free, const_cast<void*>(element));
    return removed;
}

uint32_t random32(void)
{
    uint32_t r;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) == 1)
        return r;
    // random() yields 31 bits; the shifted first draw supplies the top bit.
    return (uint32_t(random()) << 16) ^ uint32_t(random());
}

} // namespace

void pbuf_init(pbuf_t* p, int size, int chunksize, pbuf_func_free_t func_free)
{
    if (!p)
        return;
    if (size <= 0)
        size = 1;
    if (chunksize <= 0)
        chunksize = size / 2;
    // Size 40 with chunksize 0 gives 20, while size 10 gives 5, raised to 8. allocated starts at
    // exactly size and becomes a multiple of the chunk only on the first growth.
    if (chunksize < 8)
        chunksize = 8;
    p->used = 0;
    p->allocated = size;
    p->chunksize = chunksize;
    p->ptr = static_cast<void**>(zek_calloc(size_t(size), sizeof(void*)));
    p->func_free = func_free;
    p->func_sort = nullptr;
}

pbuf_t* pbuf_create(int size, int chunksize, pbuf_func_free_t func_free)
{
    auto* p = static_cast<pbuf_t*>(zek_calloc(1, sizeof(pbuf_t)));
    pbuf_init(p, size, chunksize, func_free);
    return p;
}

void pbuf_clear(pbuf_t* p)
{
    if (!p)
        return;
    for (int i = 0; i < p->used; i++) {
        void* e = p->ptr[i];
        p->ptr[i] = nullptr;
        dispose(p->func_free, e);
    }
    p->used = 0;
}

void pbuf_destroy(pbuf_t* p)
{
    if (!p)
        return;
    pbuf_clear(p);
    zek_free(p->ptr);
    // With used and allocated at 0 and ptr NULL, the array can be destroyed again or filled anew;
    // the next growth allocates from scratch.
    p->ptr = nullptr;
    p->allocated = 0;
}

void pbuf_free(pbuf_t* p)
{
    pbuf_destroy(p);
    zek_free(p);
}

void pbuf_ensure(pbuf_t* p, int amount)
{
    // Once this succeeds, the next amount appends do not move the slot array.
    if (p)
        grow_to(p, int64_t(p->used) + amount);
}

int pbuf_size(const pbuf_t* p) { return p ? p->used : 0; }

void pbuf_append(pbuf_t* p, void* element)
{
    // At the slot limit nothing is stored and the element stays the caller's.
    if (!p || !grow_to(p, int64_t(p->used) + 1))
        return;
    p->ptr[p->used++] = element;
}

void pbuf_insert(pbuf_t* p, void* element)
{
    if (!p || !grow_to(p, int64_t(p->used) + 1))
        return;
    std::memmove(p->ptr + 1, p->ptr, size_t(p->used) * sizeof(void*));
    p->ptr[0] = element;
    p->used++;
}

// Afterwards both arrays list the same pointers, so at most one of them may own these elements.
int pbuf_appendall(pbuf_t* p, const pbuf_t* other)
{
    if (!p || !other)
        return 0;
    int n = other->used;
    if (!grow_to(p, int64_t(p->used) + n))
        return 0;
    /* After growth: other may be p itself, whose slots may have moved. */
    std::memcpy(p->ptr + p->used, other->ptr, size_t(n) * sizeof(void*));
    p->used += n;
    return n;
}

void* pbuf_getat(const pbuf_t* p, int index)
{
    if (!p || index < 0 || index >= p->used)
        return nullptr;
    return p->ptr[index];
}

int pbuf_putat(pbuf_t* p, int index, void* element)
{
    if (!p)
        return 0;
    if (index < 0 || !grow_to(p, index))
        return -1;
    void* old = p->ptr[index];
    p->ptr[index] = element;
    // Writing past the end leaves NULL slots between: index 5 with used 2 makes used 6 and slots 2
    // to 4 NULL. Storing NULL in the last slot shrinks used again below.
    if (index >= p->used)
        p->used = index + 1;
    if (old != element)
        dispose(p->func_free, old);
    drop_trailing_nulls(p);
    return 0;
}

int pbuf_clearat(pbuf_t* p, int index)
{
    if (!p || index < 0 || index >= p->used || !p->ptr[index])
        return 0;
    void* e = p->ptr[index];
    p->ptr[index] = nullptr;
    dispose(p->func_free, e);
    drop_trailing_nulls(p);
    return 1;
}

void* pbuf_extractfirst(pbuf_t* p)
{
    if (!p || p->used == 0 || !p->ptr[0])
        return nullptr;
    void* e = p->ptr[0];
    // Walks the whole array to close the gap, so draining a long list this way takes quadratic
    // time; pbuf_extractlast does not walk.
    remove_pointer(p, e, PBUF_NOTOWNED);
    return e;
}

void* pbuf_extractlast(pbuf_t* p)
{
    if (!p || p->used == 0)
        return nullptr;
    // The last slot may itself be NULL, so a NULL result does not prove the array empty; a
    // draining loop should test pbuf_size.
    void* e = p->ptr[--p->used];
    p->ptr[p->used] = nullptr;
    return e;
}

void* pbuf_find(const pbuf_t* p, pbuf_func_match_t match, const void* arg)
{
    if (!p || !match)
        return nullptr;
    for (int i = 0; i < p->used; i++)
        if (p->ptr[i] && match(p->ptr[i], arg))
            return p->ptr[i];
    return nullptr;
}

void* pbuf_find_rw(const pbuf_t* p, pbuf_func_match_rw_t match, void* arg)
{
    if (!p || !match)
        return nullptr;
    for (int i = 0; i < p->used; i++)
        if (p->ptr[i] && match(p->ptr[i], arg))
            return p->ptr[i];
    return nullptr;
}

void pbuf_foreach(pbuf_t* p, pbuf_func_foreach_t func, void* arg)
{
    if (!p || !func)
        return;
    // ptr is reread for each slot, so func may cause growth. If func removes the current element
    // and packs, the next one slides into slot i and is skipped.
    for (int i = 0; i < p->used; i++)
        if (p->ptr[i])
            func(p->ptr[i], arg);
}

void pbuf_foreach_ro(const pbuf_t* p, pbuf_func_foreach_ro_t func, const void* arg)
{
    if (!p || !func)
        return;
    for (int i = 0; i < p->used; i++)
        if (p->ptr[i])
            func(p->ptr[i], arg);
}

int pbuf_removebyfunc2(pbuf_t* p, pbuf_func_match_rw_t match, void* arg, pbuf_func_free_t func_free,
                       int pack)
{
    // A NULL match matches nothing, yet the walk still packs NULL slots or trims trailing ones.
    return remove_matching(p, [match, arg](void* e) { return match && match(e, arg); }, func_free, pack != 0);
}

int pbuf_removebyfunc(pbuf_t* p, pbuf_func_match_rw_t match, void* arg)
{
    return p ? pbuf_removebyfunc2(p, match, arg, p->func_free, 1) : 0;
}

int pbuf_removebyfunc_ro(pbuf_t* p, pbuf_func_match_t match, const void* arg)
{
    if (!p)
        return 0;
    return remove_matching(p, [match, arg](const void* e) { return match && match(e, arg); }, p->func_free,
                           true);
}

int pbuf_remove2(pbuf_t* p, const void* element, pbuf_func_free_t func_free)
{
    return remove_pointer(p, element, func_free);
}

int pbuf_remove(pbuf_t* p, const void* element) { return p ? remove_pointer(p, element, p->func_free) : 0; }

int pbuf_compress(pbuf_t* p)
{
    remove_matching(p, [](const void*) { return false; }, PBUF_NOTOWNED, true);
    return 0;
}

void pbuf_sort(pbuf_t* p, pbuf_func_sort_t compare)
{
    if (!p || !compare || p->used < 2)
        return;
    // NULL slots are sorted too, so compare must cope with them or pbuf_compress must run first.
    std::qsort(p->ptr, size_t(p->used), sizeof(void*), compare);
}

void pbuf_move(pbuf_t* p, int amount)
{
    if (!p || amount == 0)
        return;
    if (amount > 0) {
        if (!grow_to(p, int64_t(p->used) + amount))
            return;
        std::memmove(p->ptr + amount, p->ptr, size_t(p->used) * sizeof(void*));
        std::memset(p->ptr, 0, size_t(amount) * sizeof(void*));
        p->used += amount;
        return;
    }
    // The 64-bit negation keeps INT_MIN from overflowing, and the cap makes -5 on 3 slots dispose
    // of just 3.
    int gone = -int64_t(amount) > p->used ? p->used : -amount;
    for (int i = 0; i < gone; i++) {
        void* e = p->ptr[i];
        p->ptr[i] = nullptr;
        dispose(p->func_free, e);
    }
    int rest = p->used - gone;
    std::memmove(p->ptr, p->ptr + gone, size_t(rest) * sizeof(void*));
    // Clears the stale copies left by the move: A, B, C, D shifted by -1 is briefly B, C, D, D
    // before the last slot is cleared.
    std::memset(p->ptr + rest, 0, size_t(gone) * sizeof(void*));
    p->used = rest;
}

int pbuf_randomize(pbuf_t* p)
{
    if (!p || p->used < 2)
        return 0;
    int n = p->used;
    for (int i = 0; i < n - 1; i++) {
        // j is drawn from i + 1 to n - 1 and never equals i, which yields a single cycle
        // (Sattolo's algorithm). With n = 4 and i = 1 the modulus is 2, so j is 2 or 3. The loop
        // stops at n - 2, so the modulus is never 0.
        int j = i + 1 + int(random32() % uint32_t(n - 1 - i));
        void* t = p->ptr[i];
        p->ptr[i] = p->ptr[j];
        p->ptr[j] = t;
    }
    return n - 1;
}

void pbuf_unique(pbuf_t* p, pbuf_func_sort_t compare)
{
    if (!p || !compare)
        return;
    int kept = 0;
    for (int i = 0; i < p->used; i++) {
        void* e = p->ptr[i];
        if (!e)
            continue;
        p->ptr[i] = nullptr;
        // compare expects slot addresses; the local e stands in for the slot just cleared. Only
        // neighbours are compared, so A, B, A keeps all three.
        if (kept > 0 && compare(&p->ptr[kept - 1], &e) == 0)
            dispose(p->func_free, e);
        else
            p->ptr[kept++] = e;
    }
    p->used = kept;
}

int pbuf_cmp_pointer(const void* element, const void* arg) { return element == arg; }

int pbuf_diff_pointer(const void* a, const void* b)
{
    // Compared as integers, since ordering unrelated pointers with < is unspecified, and a
    // subtraction might not fit an int.
    auto x = reinterpret_cast<uintptr_t>(a);
    auto y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

int pbuf_diff_pointer2(const void* slot_a, const void* slot_b)
{
    return pbuf_diff_pointer(*static_cast<void* const*>(slot_a), *static_cast<void* const*>(slot_b));
}
