#include "base/listtype.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/avl.h"
#include "base/ll.h"
#include "base/mem.h"

namespace {

struct Item {
    int key;
    int seq;
};

int compare_items(const void* a, const void* b)
{
    int x = static_cast<const Item*>(a)->key, y = static_cast<const Item*>(b)->key;
    return x < y ? -1 : x > y ? 1 : 0;
}

Item* make_item(int key, int seq)
{
    auto* it = static_cast<Item*>(zek_malloc(sizeof(Item)));
    it->key = key;
    it->seq = seq;
    return it;
}

/* "key.seq" of every item, in list order. */
std::string contents(list_t* list)
{
    std::string s;
    list_foreach(
        list,
        [](void* item, void* arg) {
            auto* out = static_cast<std::string*>(arg);
            auto* it = static_cast<Item*>(item);
            if (!out->empty())
                *out += ' ';
            *out += std::to_string(it->key) + "." + std::to_string(it->seq);
        },
        &s);
    return s;
}

class ListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL, avl_register);
    }
    void TearDown() override { list_clear_registrars(); }
};

TEST_F(ListTest, InsertionOrder)
{
    struct Case {
        const char* label;
        int type;
        bool compare;
        bool insertx;
        std::vector<int> keys;
        const char* order;
    } cases[] = {
        {"linked insert: newest first among equals", LISTTYPE_LL, true, false, {2, 1, 2}, "1.1 2.2 2.0"},
        {"linked insertx: newest last among equals", LISTTYPE_LL, true, true, {2, 1, 2}, "1.1 2.0 2.2"},
        {"linked insert without comparison at the head", LISTTYPE_LL, false, false, {7, 8}, "8.1 7.0"},
        {"linked insertx without comparison at the tail", LISTTYPE_LL, false, true, {7, 8}, "7.0 8.1"},
        {"avl insert: first in, first out among equals", LISTTYPE_AVL, true, false, {2, 1, 2}, "1.1 2.0 2.2"},
        {"avl insertx acts as insert", LISTTYPE_AVL, true, true, {5, 3, 5, 1, 5}, "1.3 3.1 5.0 5.2 5.4"},
    };
    for (const auto& c : cases) {
        list_t* list = list_create2(c.type, c.compare ? compare_items : nullptr, nullptr, "test");
        ASSERT_NE(list, nullptr) << c.label;
        for (size_t i = 0; i < c.keys.size(); i++) {
            Item* it = make_item(c.keys[i], static_cast<int>(i));
            if (c.insertx)
                list_insertx(list, it);
            else
                list_insert(list, it);
        }
        EXPECT_EQ(contents(list), c.order) << c.label;
        EXPECT_EQ(list_size(list), static_cast<int>(c.keys.size())) << c.label;
        list_destroy(list);
    }
}

class ListOps : public ListTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        ListTest::SetUp();
        list = list_create2(GetParam(), compare_items, nullptr, "test");
        for (int i = 0; i < 6; i++)
            list_insertx(list, make_item(i % 3, i));
    }
    void TearDown() override
    {
        list_destroy(list);
        ListTest::TearDown();
    }
    list_t* list = nullptr;
};

TEST_P(ListOps, FindAndExtract)
{
    Item key{1, -1};
    auto* found = static_cast<Item*>(list_find(list, &key));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->key, 1);
    EXPECT_EQ(list_size(list), 6);
    auto* taken = static_cast<Item*>(list_extract(list, &key));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->key, 1);
    zek_free(taken);
    taken = static_cast<Item*>(list_extract(list, &key));
    ASSERT_NE(taken, nullptr);
    zek_free(taken);
    EXPECT_EQ(list_extract(list, &key), nullptr);
    EXPECT_EQ(list_find(list, &key), nullptr);
    EXPECT_EQ(contents(list), "0.0 0.3 2.2 2.5");
}

TEST_P(ListOps, ExtractByPredicate)
{
    auto odd_seq = [](const void* item, const void*) { return static_cast<const Item*>(item)->seq % 2; };
    auto* first = static_cast<Item*>(list_extractbyfunc(list, odd_seq, nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->seq, 3) << "the first odd item in list order";
    zek_free(first);

    int threshold = 2;
    pbuf_t* big = list_extractall(
        list, [](void* item, void* arg) { return static_cast<Item*>(item)->key >= *static_cast<int*>(arg) ? 1 : 0; },
        &threshold);
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(pbuf_size(big), 2);
    EXPECT_EQ(static_cast<Item*>(pbuf_getat(big, 0))->seq, 2);
    EXPECT_EQ(static_cast<Item*>(pbuf_getat(big, 1))->seq, 5);
    for (int i = 0; i < pbuf_size(big); i++)
        zek_free(pbuf_getat(big, i));
    pbuf_free(big);
    EXPECT_EQ(list_size(list), 3);

    pbuf_t* none = list_extractall(list, [](void*, void*) { return 0; }, nullptr);
    if (GetParam() == LISTTYPE_LL) {
        EXPECT_EQ(none, nullptr);
    } else {
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(pbuf_size(none), 0);
    }
    pbuf_free(none);
    EXPECT_EQ(list_size(list), 3);
}

TEST_P(ListOps, ExtractFirstInOrder)
{
    std::string order;
    while (auto* it = static_cast<Item*>(list_extractfirst(list))) {
        order += std::to_string(it->seq);
        zek_free(it);
    }
    EXPECT_EQ(order, "031425");
    EXPECT_EQ(list_extractfirst(list), nullptr);
    EXPECT_EQ(list_size(list), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, ListOps, ::testing::Values(LISTTYPE_LL, LISTTYPE_AVL),
                         [](const auto& info) { return std::string(info.param == LISTTYPE_LL ? "Linked" : "Avl"); });

TEST_F(ListTest, SearchOnLinkedListOnly)
{
    list_t* ll = list_create_fast(LISTTYPE_LL, nullptr);
    list_t* avl = list_create_fast(LISTTYPE_AVL, compare_items);
    for (int i = 0; i < 3; i++) {
        list_insertx(ll, make_item(i, i));
        list_insert(avl, make_item(i, i));
    }
    int want = 1;
    auto key_is = [](const void* item, const void* arg) {
        return static_cast<const Item*>(item)->key == *static_cast<const int*>(arg) ? 1 : 0;
    };
    auto* found = static_cast<Item*>(list_search(ll, key_is, &want));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->seq, 1);
    EXPECT_EQ(list_search(avl, key_is, &want), nullptr);
    /* Without a comparison, find and extract look for the pointer itself. */
    EXPECT_EQ(list_find(ll, found), found);
    EXPECT_EQ(list_extract(ll, found), found);
    zek_free(found);
    EXPECT_EQ(list_size(ll), 2);
    list_destroy(ll);
    list_destroy(avl);
}

TEST_F(ListTest, UnknownTypeAndNullList)
{
    EXPECT_EQ(list_create2(7, nullptr, nullptr, "test"), nullptr);
    list_destroy(nullptr);
    EXPECT_EQ(list_size(nullptr), 0);
    EXPECT_EQ(list_insert(nullptr, nullptr), 0);
    EXPECT_EQ(list_extractfirst(nullptr), nullptr);
    EXPECT_EQ(list_timedwait(nullptr, 10), 0);
    EXPECT_EQ(list_lock(nullptr), 0);
    list_wakeup(nullptr);
    list_setdirty(nullptr, 1);
}

int released = 0;
void count_release(void* item)
{
    released++;
    zek_free(item);
}

TEST_F(ListTest, DestroyReleasesWhatTheListOwns)
{
    for (int type : {LISTTYPE_LL, LISTTYPE_AVL}) {
        released = 0;
        list_t* owning = list_create2(type, compare_items, count_release, "test");
        for (int i = 0; i < 5; i++)
            list_insert(owning, make_item(i, i));
        list_destroy(owning);
        EXPECT_EQ(released, 5) << type;

        released = 0;
        list_t* short_hold = list_create_short_hold(type, compare_items, count_release);
        for (int i = 0; i < 3; i++)
            list_insert(short_hold, make_item(i, i));
        list_destroy(short_hold);
        EXPECT_EQ(released, 3) << type;

        /* Items of a list without release function go to zek_free (the
         * leak checker would see them otherwise). */
        list_t* plain = list_create_fast(type, compare_items);
        list_insert(plain, make_item(1, 1));
        list_destroy(plain);

        Item kept[2] = {{1, 0}, {2, 1}};
        for (bool short_holds : {false, true}) {
            list_t* borrowing = short_holds ? list_create_short_hold(type, compare_items, PBUF_NOTOWNED)
                                            : list_create2(type, compare_items, PBUF_NOTOWNED, "test");
            list_insert(borrowing, &kept[0]);
            list_insert(borrowing, &kept[1]);
            list_destroy(borrowing);
            EXPECT_EQ(kept[1].key, 2);
        }
    }
}

TEST_F(ListTest, WaitingAndTheDirtyMark)
{
    list_t* list = list_create_fast(LISTTYPE_LL, nullptr);
    EXPECT_EQ(list_timedwait(list, 20), ETIMEDOUT) << "empty and untouched";
    list_wakeup(list);
    EXPECT_EQ(list_timedwait(list, 0), 0) << "a wake-up before the wait is not lost";
    EXPECT_EQ(list_timedwait(list, 20), ETIMEDOUT) << "the wait cleared the mark";

    Item a{1, 1}, b{2, 2};
    list_insert(list, &a);
    EXPECT_EQ(list_timedwait(list, 0), 1) << "an item is there";
    EXPECT_EQ(list_extractfirst(list), &a);

    list_insertx(list, &b);
    list_extractfirst(list);
    EXPECT_EQ(list_timedwait(list, 20), ETIMEDOUT) << "extracting cleared the mark of insertx";

    list_setdirty(list, 1);
    EXPECT_EQ(list_timed_extractfirst(list, 20), nullptr);
    EXPECT_EQ(list_timedwait(list, 0), 0) << "timed extraction leaves the mark alone";

    list_insert(list, &a);
    EXPECT_EQ(list_timed_extractfirst(list, 0), &a);
    list_destroy(list);
}

TEST_F(ListTest, WakeupReachesABlockedConsumer)
{
    list_t* list = list_create_fast(LISTTYPE_LL, nullptr);
    std::atomic<int> result{-1};
    std::thread consumer([&] { result = list_timedwait(list, 0); });
    list_wakeup(list);
    consumer.join();
    EXPECT_EQ(result.load(), 0);

    Item item{3, 3};
    void* got = nullptr;
    std::thread taker([&] {
        while (!(got = list_timed_extractfirst(list, 0))) {
        }
    });
    list_insert(list, &item);
    taker.join();
    EXPECT_EQ(got, &item);
    list_destroy(list);
}

/* Producers insert from both ends while consumers take items one by one
 * and, holding permanentlock, two at a time; every item arrives exactly
 * once, whether a taken lock puts a thread to sleep at once or is
 * watched first. */
TEST_F(ListTest, ProducersAndConsumers)
{
    for (auto [type, short_holds] : {std::pair{LISTTYPE_LL, false}, std::pair{LISTTYPE_AVL, false},
                                     std::pair{LISTTYPE_LL, true}, std::pair{LISTTYPE_AVL, true}}) {
        constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
        constexpr int kTotal = kProducers * kPerProducer;
        list_t* list = short_holds ? list_create_short_hold(type, compare_items, nullptr)
                                   : list_create2(type, compare_items, nullptr, "test");
        std::vector<std::atomic<int>> seen(kTotal);
        std::atomic<int> received{0};

        auto take = [&](Item* it) {
            seen[static_cast<size_t>(it->seq)]++;
            received++;
            zek_free(it);
        };
        std::vector<std::thread> threads;
        for (int c = 0; c < kConsumers; c++) {
            threads.emplace_back([&, c] {
                while (received.load() < kTotal) {
                    if (c == 0) {
                        list_lock(list);
                        for (int i = 0; i < 2; i++)
                            if (auto* it = static_cast<Item*>(list_extractfirst(list)))
                                take(it);
                        list_unlock(list);
                        list_timedwait(list, 10);
                    } else if (auto* it = static_cast<Item*>(list_timed_extractfirst(list, 10))) {
                        take(it);
                    }
                }
                list_wakeup(list);
            });
        }
        for (int p = 0; p < kProducers; p++) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < kPerProducer; i++) {
                    int seq = p * kPerProducer + i;
                    Item* it = make_item(seq % 17, seq);
                    if (i % 2)
                        list_insertx(list, it);
                    else
                        list_insert(list, it);
                }
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(received.load(), kTotal) << type;
        for (int i = 0; i < kTotal; i++)
            ASSERT_EQ(seen[static_cast<size_t>(i)].load(), 1) << "item " << i << " type " << type;
        EXPECT_EQ(list_size(list), 0);
        list_destroy(list);
    }
}

}  // namespace
