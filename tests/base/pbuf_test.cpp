/*
 * Checks a growable array of pointers, mostly by filling it, calling one function and comparing
 * the slots that remain with the elements handed to the release function. The fixture's array
 * releases into a global log, which shows what was disposed of, in which order and how often. Null
 * is a legal slot value, so many cases are about holes: whether they stay, are packed or are cut
 * off at the end.
 */
#include "base/pbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/mem.h"

namespace {

using Slots = std::vector<void*>;

/* Distinct, stable element addresses. */
int items[8];
// Taken from one array in rising order, so A < B < C < D holds by address. SortByPointerValue
// depends on it.
void* const A = &items[0];
void* const B = &items[1];
void* const C = &items[2];
void* const D = &items[3];

// Log of released elements, in order. SetUp empties it for the fixture's tests, and the foreach
// test also notes its visits here.
std::vector<void*> released;
void record_release(void* e) { released.push_back(e); }

Slots contents(const pbuf_t* p)
{
    // Copies the slots in use, null ones included. Spare slots beyond used do not show up.
    return Slots(p->ptr, p->ptr + p->used);
}

/* An array holding the given slots, released through record_release. */
struct PbufOwned : ::testing::Test {
    pbuf_t p;
    void SetUp() override
    {
        released.clear();
        pbuf_init(&p, 4, 8, record_release);
    }
    void TearDown() override
    {
        // What a test leaves in the array is not heap memory and may point to locals that are
        // gone, so nothing is released here.
        p.func_free = PBUF_NOTOWNED;
        pbuf_destroy(&p);
    }
    void fill(const Slots& slots)
    {
        for (void* e : slots)
            pbuf_append(&p, e);
    }
};

TEST(Pbuf, InitRoundsSizeAndChunk)
{
    // The size is at least 1. A chunk of 0 becomes half the size, and the result is raised to at
    // least 8: size 40 gives 20, while a chunk of 3 gives 8.
    struct Case {
        const char* label;
        int size, chunk;
        int allocated, chunksize;
    } cases[] = {
        {"zero size and chunk", 0, 0, 1, 8},
        {"negative size", -3, 0, 1, 8},
        {"chunk defaults to half the size", 40, 0, 40, 20},
        {"small chunk raised to 8", 4, 3, 4, 8},
        {"chunk kept", 4, 16, 4, 16},
    };
    for (const auto& c : cases) {
        pbuf_t p;
        pbuf_init(&p, c.size, c.chunk, nullptr);
        EXPECT_EQ(p.used, 0) << c.label;
        EXPECT_EQ(p.allocated, c.allocated) << c.label;
        EXPECT_EQ(p.chunksize, c.chunksize) << c.label;
        EXPECT_EQ(p.func_sort, nullptr) << c.label;
        pbuf_destroy(&p);
    }
}

TEST(Pbuf, GrowsLinearlyInChunksWithNullSlots)
{
    pbuf_t* p = pbuf_create(4, 8, PBUF_NOTOWNED);
    // The array grows as soon as an append would leave no spare slot, so at the fourth append and
    // not the fifth. The new size is a multiple of the chunk: 4 goes to 8, not to 12, and the
    // eighth append makes it 16.
    const int expected[] = {4, 4, 4, 8, 8, 8, 8, 16, 16};
    for (int i = 0; i < 9; i++) {
        pbuf_append(p, A);
        EXPECT_EQ(p->allocated, expected[i]) << "after append " << i + 1;
    }
    for (int i = p->used; i < p->allocated; i++)
        EXPECT_EQ(p->ptr[i], nullptr) << "slot " << i;
    pbuf_free(p);
}

// A null array acts as an empty one: lookups find nothing, and changes do nothing and report 0
// where they return a count or status.
TEST(Pbuf, NullArrayIsHarmless)
{
    EXPECT_EQ(pbuf_size(nullptr), 0);
    EXPECT_EQ(pbuf_getat(nullptr, 0), nullptr);
    EXPECT_EQ(pbuf_putat(nullptr, 0, A), 0);
    EXPECT_EQ(pbuf_clearat(nullptr, 0), 0);
    EXPECT_EQ(pbuf_extractfirst(nullptr), nullptr);
    EXPECT_EQ(pbuf_extractlast(nullptr), nullptr);
    EXPECT_EQ(pbuf_find(nullptr, pbuf_cmp_pointer, A), nullptr);
    EXPECT_EQ(pbuf_remove(nullptr, A), 0);
    EXPECT_EQ(pbuf_removebyfunc2(nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(pbuf_appendall(nullptr, nullptr), 0);
    EXPECT_EQ(pbuf_randomize(nullptr), 0);
    pbuf_append(nullptr, A);
    pbuf_insert(nullptr, A);
    pbuf_move(nullptr, 2);
    pbuf_clear(nullptr);
    pbuf_free(nullptr);
}

TEST(Pbuf, ZeroedArrayGrowsOnFirstAppend)
{
    // No pbuf_init has run, so there is no storage and the chunk size is 0; the first append must
    // cope with both.
    pbuf_t p = {};
    // A null release function would mean that the array owns its elements, and A does not come
    // from the heap.
    p.func_free = PBUF_NOTOWNED;
    pbuf_append(&p, A);
    EXPECT_EQ(contents(&p), (Slots{A}));
    pbuf_destroy(&p);
}

TEST_F(PbufOwned, ClearDisposesEveryElementInSlotOrder)
{
    fill({A, nullptr, B});
    pbuf_clear(&p);
    // The null slot is not passed to the release function.
    EXPECT_EQ(released, (Slots{A, B}));
    EXPECT_EQ(pbuf_size(&p), 0);
}

TEST(Pbuf, OwnershipFollowsTheReleaseFunction)
{
    // A null release function makes the array free its elements itself, so they must come from
    // zek_malloc. Three elements in two slots also make it grow while it owns them.
    pbuf_t* owning = pbuf_create(2, 0, nullptr);
    for (int i = 0; i < 3; i++)
        pbuf_append(owning, zek_malloc(16));
    pbuf_append(owning, nullptr);
    pbuf_free(owning); /* the sanitizer reports a leak or a double release */

    released.clear();
    pbuf_t* borrowing = pbuf_create(2, 0, PBUF_NOTOWNED);
    pbuf_append(borrowing, A);
    pbuf_free(borrowing);
    EXPECT_TRUE(released.empty());
}

TEST_F(PbufOwned, InsertAndAppendall)
{
    fill({B, C});
    pbuf_insert(&p, A);
    EXPECT_EQ(contents(&p), (Slots{A, B, C}));

    // The source is also the target, and it grows from 4 slots to 8 on the way. The call must stop
    // at the old size of 3 instead of chasing its own end.
    EXPECT_EQ(pbuf_appendall(&p, &p), 3) << "an array appended to itself";
    EXPECT_EQ(contents(&p), (Slots{A, B, C, A, B, C}));
    EXPECT_TRUE(released.empty());
}

// An index outside the array gives null just like an empty slot, so the result alone does not tell
// the two apart.
TEST_F(PbufOwned, GetatBounds)
{
    fill({A, nullptr, B});
    EXPECT_EQ(pbuf_getat(&p, 0), A);
    EXPECT_EQ(pbuf_getat(&p, 1), nullptr);
    EXPECT_EQ(pbuf_getat(&p, 2), B);
    EXPECT_EQ(pbuf_getat(&p, 3), nullptr);
    EXPECT_EQ(pbuf_getat(&p, -1), nullptr);
}

TEST_F(PbufOwned, PutatGrowsReplacesAndShrinks)
{
    // Slot 5 lies beyond the 4 allocated slots: the array grows, and slots 0 to 4 must read as
    // null.
    EXPECT_EQ(pbuf_putat(&p, 5, A), 0);
    EXPECT_EQ(contents(&p), (Slots{nullptr, nullptr, nullptr, nullptr, nullptr, A}));

    EXPECT_EQ(pbuf_putat(&p, 5, A), 0);
    EXPECT_TRUE(released.empty()) << "storing the same pointer again must not release it";

    EXPECT_EQ(pbuf_putat(&p, 5, B), 0);
    EXPECT_EQ(released, (Slots{A}));

    // Storing null releases B. Slots 0 to 4 are null as well, so the size falls from 6 to 0.
    EXPECT_EQ(pbuf_putat(&p, 5, nullptr), 0);
    EXPECT_EQ(pbuf_size(&p), 0) << "trailing NULL slots are dropped";
    EXPECT_EQ(released, (Slots{A, B}));

    EXPECT_EQ(pbuf_putat(&p, -1, C), -1);
}

TEST_F(PbufOwned, PutatBeyondUsedNeverShowsOldElements)
{
    fill({A, B, C});
    EXPECT_EQ(pbuf_extractlast(&p), C);
    EXPECT_EQ(pbuf_extractlast(&p), B);
    // Slots 1 and 2 held B and C before they were extracted. Writing slot 3 brings both back into
    // use, and they must read as null, not as the old pointers.
    pbuf_putat(&p, 3, D);
    EXPECT_EQ(contents(&p), (Slots{A, nullptr, nullptr, D}));
    EXPECT_TRUE(released.empty());
}

TEST_F(PbufOwned, ClearatEmptiesOneSlot)
{
    fill({A, B, nullptr, C});
    EXPECT_EQ(pbuf_clearat(&p, 1), 1);
    EXPECT_EQ(contents(&p), (Slots{A, nullptr, nullptr, C}));
    EXPECT_EQ(pbuf_clearat(&p, 1), 0) << "already empty";
    // Slot 3 held the last element and slots 1 and 2 are already null, so the size drops from 4 to
    // 1.
    EXPECT_EQ(pbuf_clearat(&p, 3), 1);
    EXPECT_EQ(contents(&p), (Slots{A})) << "trailing NULL slots are dropped";
    EXPECT_EQ(pbuf_clearat(&p, 7), 0);
    EXPECT_EQ(released, (Slots{B, C}));
}

TEST_F(PbufOwned, ExtractfirstUnlinksWithoutDisposing)
{
    // Only slot 0 is looked at: when it is null the array stays as it is, even with A behind it.
    // Otherwise each copy of that pointer goes and the holes close, so {A, null, B, A} becomes
    // {B}.
    struct Case {
        const char* label;
        Slots before;
        void* result;
        Slots after;
    } cases[] = {
        {"slot 0 empty", {nullptr, A}, nullptr, {nullptr, A}},
        {"every copy goes, NULLs packed", {A, nullptr, B, A}, A, {B}},
        {"empty array", {}, nullptr, {}},
    };
    for (const auto& c : cases) {
        pbuf_clear(&p);
        // Cleared after the array, because pbuf_clear logs whatever the previous row left behind.
        released.clear();
        fill(c.before);
        EXPECT_EQ(pbuf_extractfirst(&p), c.result) << c.label;
        EXPECT_EQ(contents(&p), c.after) << c.label;
        EXPECT_TRUE(released.empty()) << c.label;
    }
}

// Nonzero means a match, unlike a sort comparison, where 0 means equal.
int match_is(void* e, void* arg) { return e == arg; }

TEST_F(PbufOwned, RemovebyfuncWithAndWithoutPacking)
{
    // Without packing a removed element leaves a null slot, yet nulls at the end are cut: {A,
    // null, B, null} without B becomes {A}. With no match function nothing is removed, and pack
    // alone decides whether holes close.
    struct Case {
        const char* label;
        Slots before;
        void* target; /* NULL: no match function */
        int pack;
        int removed;
        Slots after;
    } cases[] = {
        {"middle, unpacked, leaves a hole", {A, B, C}, B, 0, 1, {A, nullptr, C}},
        {"last, unpacked, shortens", {A, B, C}, C, 0, 1, {A, B}},
        {"middle, packed", {A, B, C}, B, 1, 1, {A, C}},
        {"every copy", {B, A, B, nullptr, B}, B, 1, 3, {A}},
        {"unpacked, trailing holes go", {A, nullptr, B, nullptr}, B, 0, 1, {A}},
        {"no match function packs", {A, nullptr, B}, nullptr, 1, 0, {A, B}},
        {"no match function, unpacked", {A, nullptr, B}, nullptr, 0, 0, {A, nullptr, B}},
    };
    for (const auto& c : cases) {
        pbuf_clear(&p);
        released.clear();
        fill(c.before);
        auto match = c.target ? match_is : nullptr;
        EXPECT_EQ(pbuf_removebyfunc2(&p, match, c.target, record_release, c.pack), c.removed) << c.label;
        EXPECT_EQ(contents(&p), c.after) << c.label;
        EXPECT_EQ(released.size(), size_t(c.removed)) << c.label;
    }
}

TEST_F(PbufOwned, RemovebyfuncUsesTheArraysReleaseFunction)
{
    fill({A, B, nullptr, C});
    // Neither removal names a release function, so the log shows that the array's own one was
    // called.
    EXPECT_EQ(pbuf_removebyfunc(&p, match_is, B), 1);
    EXPECT_EQ(pbuf_removebyfunc_ro(&p, pbuf_cmp_pointer, C), 1);
    EXPECT_EQ(contents(&p), (Slots{A}));
    EXPECT_EQ(released, (Slots{B, C}));
}

TEST_F(PbufOwned, RemoveDisposesAndRemove2OnlyUnlinks)
{
    fill({A, B, A, C});
    // The result counts slots, not elements: both copies of A are counted, but A is released once.
    EXPECT_EQ(pbuf_remove(&p, A), 2);
    EXPECT_EQ(released, (Slots{A})) << "a pointer held twice is released once";
    // The release function given here replaces the array's own for this call, so B is unlinked and
    // not logged.
    EXPECT_EQ(pbuf_remove2(&p, B, PBUF_NOTOWNED), 1);
    EXPECT_EQ(released, (Slots{A}));
    EXPECT_EQ(contents(&p), (Slots{C}));
    EXPECT_EQ(pbuf_remove(&p, D), 0);
    EXPECT_EQ(released, (Slots{A}));
}

/* The release function looks for the element in the array it leaves. */
pbuf_t* seen_by_release;
// Counts the releases that still found their element in the array.
int still_listed;
void release_and_look(void* e)
{
    if (pbuf_find(seen_by_release, pbuf_cmp_pointer, e))
        still_listed++;
}

TEST(Pbuf, RemovedElementIsGoneBeforeItsRelease)
{
    pbuf_t* p = pbuf_create(4, 0, release_and_look);
    seen_by_release = p;
    still_listed = 0;
    pbuf_append(p, A);
    pbuf_append(p, B);
    // A second copy of A: both must be gone before the release, or the lookup would find the one
    // still there.
    pbuf_append(p, A);
    EXPECT_EQ(pbuf_remove(p, A), 2);
    EXPECT_EQ(still_listed, 0);
    // B is still in the array. Its release would look into the array while pbuf_free takes it
    // apart.
    p->func_free = PBUF_NOTOWNED;
    pbuf_free(p);
}

TEST_F(PbufOwned, CompressKeepsOrder)
{
    fill({nullptr, A, nullptr, nullptr, B, C, nullptr});
    EXPECT_EQ(pbuf_compress(&p), 0);
    EXPECT_EQ(contents(&p), (Slots{A, B, C}));
    EXPECT_TRUE(released.empty());
}

TEST_F(PbufOwned, Move)
{
    // Moving up puts null slots in front. Moving down disposes of the elements pushed out at the
    // front, and -5 on two elements stops at an empty array.
    struct Case {
        const char* label;
        Slots before;
        int amount;
        Slots after;
        Slots disposed;
    } cases[] = {
        {"up by 2", {A, B}, 2, {nullptr, nullptr, A, B}, {}},
        {"down by 1", {A, B, C}, -1, {B, C}, {A}},
        {"down beyond the size", {A, B}, -5, {}, {A, B}},
        {"zero", {A}, 0, {A}, {}},
    };
    for (const auto& c : cases) {
        pbuf_clear(&p);
        released.clear();
        fill(c.before);
        pbuf_move(&p, c.amount);
        EXPECT_EQ(contents(&p), c.after) << c.label;
        EXPECT_EQ(released, c.disposed) << c.label;
    }
}

TEST_F(PbufOwned, FindSkipsNullSlots)
{
    fill({nullptr, A, B, A});
    EXPECT_EQ(pbuf_find(&p, pbuf_cmp_pointer, B), B);
    EXPECT_EQ(pbuf_find(&p, pbuf_cmp_pointer, D), nullptr);
    // Without a match function nothing is found, even though B is there.
    EXPECT_EQ(pbuf_find(&p, nullptr, B), nullptr);
    EXPECT_EQ(pbuf_find_rw(&p, match_is, A), A);
}

void visit_and_grow(void* e, void* arg)
{
    // arg is the array being walked. The 20 appends outgrow its 4 slots, so the walk must cope
    // with new storage and a new size after each visit.
    auto* p = static_cast<pbuf_t*>(arg);
    if (e == A)
        for (int i = 0; i < 20; i++)
            pbuf_append(p, B);
    released.push_back(e);
}

TEST_F(PbufOwned, ForeachVisitsElementsAppendedOnTheWay)
{
    fill({nullptr, A});
    pbuf_foreach(&p, visit_and_grow, &p);
    // A and the 20 copies of B; the null in slot 0 is not visited.
    EXPECT_EQ(released.size(), 21u);
    EXPECT_EQ(released.back(), B);
}

int ascending_ints(const void* a, const void* b)
{
    // The sort passes addresses of slots, not the elements, so it takes two steps to reach the
    // number.
    int x = **static_cast<int* const*>(a);
    int y = **static_cast<int* const*>(b);
    return x - y;
}

TEST_F(PbufOwned, SortAndUnique)
{
    int v[] = {3, 1, 3, 2, 1, 3};
    for (int& x : v)
        pbuf_append(&p, &x);
    pbuf_sort(&p, ascending_ints);
    std::vector<int> sorted;
    for (void* e : contents(&p))
        sorted.push_back(*static_cast<int*>(e));
    EXPECT_EQ(sorted, (std::vector<int>{1, 1, 2, 3, 3, 3}));

    // The comparison function reads through its elements, so pbuf_unique must drop this null
    // without passing it on.
    pbuf_insert(&p, nullptr);
    pbuf_unique(&p, ascending_ints);
    std::vector<int> unique;
    for (void* e : contents(&p))
        unique.push_back(*static_cast<int*>(e));
    EXPECT_EQ(unique, (std::vector<int>{1, 2, 3}));
    // Six elements with three distinct values. Equality is decided by the comparison function, so
    // different pointers to equal numbers count as duplicates.
    EXPECT_EQ(released.size(), 3u) << "duplicates are disposed of";
}

TEST_F(PbufOwned, SortByPointerValue)
{
    fill({C, A, D, B});
    // pbuf_diff_pointer2 gets slot addresses from the sort, while pbuf_diff_pointer below takes
    // the elements themselves.
    pbuf_sort(&p, pbuf_diff_pointer2);
    EXPECT_EQ(contents(&p), (Slots{A, B, C, D}));
    EXPECT_EQ(pbuf_diff_pointer(A, B), -1);
    EXPECT_EQ(pbuf_diff_pointer(B, A), 1);
    EXPECT_EQ(pbuf_diff_pointer(A, A), 0);
}

TEST_F(PbufOwned, RandomizeOfTwoAlwaysSwaps)
{
    fill({A, B});
    for (int i = 0; i < 20; i++) {
        // With two elements, leaving none in its slot means swapping them, so the order flips on
        // each call and even rounds show {B, A}. The result is one less than the size, hence 0 for
        // a single element.
        EXPECT_EQ(pbuf_randomize(&p), 1);
        EXPECT_EQ(contents(&p), (i % 2 == 0 ? Slots{B, A} : Slots{A, B}));
    }
    pbuf_t one;
    pbuf_init(&one, 1, 0, PBUF_NOTOWNED);
    pbuf_append(&one, A);
    EXPECT_EQ(pbuf_randomize(&one), 0);
    EXPECT_EQ(contents(&one), (Slots{A}));
    pbuf_destroy(&one);
}

TEST_F(PbufOwned, RandomizeMakesEveryCyclicPermutation)
{
    /* Five elements have 4! = 24 single-cycle permutations; each must come
     * up, and no element may ever stay in its slot. */
    const Slots start = {&items[0], &items[1], &items[2], &items[3], &items[4]};
    std::set<Slots> seen;
    // With 24 equally likely outcomes each would come up about 125 times in 3000 runs, so a
    // missing one is not bad luck.
    for (int run = 0; run < 3000; run++) {
        pbuf_clear(&p);
        fill(start);
        EXPECT_EQ(pbuf_randomize(&p), 4);
        Slots got = contents(&p);
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_NE(got[i], start[i]) << "element " << i << " kept its slot";
        /* One cycle: following slot -> element's old slot visits all five. */
        size_t at = 0;
        for (int step = 1; step <= 5; step++) {
            // The element's index in items is the slot it started in, because start lists them in
            // order.
            at = size_t(static_cast<int*>(got[at]) - items);
            // The walk must be back at slot 0 at step 5 and not before. If slots 0 and 1 had
            // merely been swapped, it would be back at step 2.
            ASSERT_EQ(at == 0, step == 5) << "not a single cycle";
        }
        seen.insert(got);
    }
    EXPECT_EQ(seen.size(), 24u);
}

} // namespace
