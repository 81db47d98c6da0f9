/*
 * Exercises an AVL tree from two sides: through the generic list interface and directly through
 * the avl_ functions. The fixture registers the tree as a list type, creates a list that orders by
 * key alone, and takes both down after each test. Its tests insert heap items that carry an
 * arrival number, extract them in various ways and compare the order with a written-out or
 * reference order. The balance and order checks look at the tree behind the list wrapper. An
 * extracted item belongs to the test, which frees it.
 */
#include "base/avl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/mem.h"

namespace {

// The comparison ignores seq, so it serves to tell items of equal key apart and shows in which
// order they arrived.
struct Item {
    int key;
    int seq;
};

// Two items with the same key compare as 0 whatever their seq. Comparing instead of subtracting
// keeps the sign right for keys whose difference would overflow an int.
int compare_items(const void* a, const void* b)
{
    int x = static_cast<const Item*>(a)->key, y = static_cast<const Item*>(b)->key;
    return x < y ? -1 : x > y ? 1 : 0;
}

/* A tree through the list wrapper, as the server uses it. */
class AvlList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registration comes first because the next call asks for a list by this type code.
        list_add_registrar(LISTTYPE_AVL, avl_register);
        list = list_create2(LISTTYPE_AVL, compare_items, nullptr, "test");
    }
    void TearDown() override
    {
        // The list goes before the registrars do, and clearing them lets the next test's SetUp
        // register from an empty state.
        list_destroy(list);
        list_clear_registrars();
    }
    // The cast is unchecked and holds because SetUp creates the list with LISTTYPE_AVL.
    avltree* tree() { return static_cast<avl_t*>(list->list)->tree; }
    Item* add(int key, int seq)
    {
        // Allocated with zek_malloc because the tests release what they extract with zek_free; the
        // two must stay a pair.
        auto* it = static_cast<Item*>(zek_malloc(sizeof(Item)));
        it->key = key;
        it->seq = seq;
        list_insert(list, it);
        return it;
    }
    std::vector<std::pair<int, int>> items()
    {
        std::vector<std::pair<int, int>> out;
        // The callback is a plain function pointer, so the lambda captures nothing and reaches the
        // vector through arg.
        list_foreach(
            list,
            [](void* item, void* arg) {
                auto* it = static_cast<Item*>(item);
                static_cast<std::vector<std::pair<int, int>>*>(arg)->emplace_back(it->key, it->seq);
            },
            &out);
        return out;
    }
    // Uses EXPECT, so a failure is reported with the label and the calling test goes on.
    void expect_sound(const char* when)
    {
        int height = 0;
        EXPECT_EQ(avl_check_height(tree(), nullptr, &height), 1) << when;
        EXPECT_EQ(avl_check_order(tree(), nullptr, nullptr, nullptr), 1) << when;
    }
    list_t* list = nullptr;
};

TEST_F(AvlList, EqualKeysComeOutFirstInFirstOut)
{
    // The three items of key 5 get seq 0, 2 and 4 and must leave in that order, after key 1 (seq
    // 3) and key 3 (seq 1).
    int keys[] = {5, 3, 5, 1, 5};
    for (int i = 0; i < 5; i++)
        add(keys[i], i);
    std::vector<std::pair<int, int>> order;
    while (auto* it = static_cast<Item*>(list_extractfirst(list))) {
        order.emplace_back(it->key, it->seq);
        zek_free(it);
    }
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{1, 3}, {3, 1}, {5, 0}, {5, 2}, {5, 4}}));
    EXPECT_EQ(list_extractfirst(list), nullptr);
}

TEST_F(AvlList, AscendingInsertsStayBalanced)
{
    // Sorted input is the worst case for a plain binary tree, which would become a chain of 1000
    // nodes.
    for (int i = 0; i < 1000; i++)
        add(i, i);
    int height = 0;
    EXPECT_EQ(avl_check_height(tree(), nullptr, &height), 1);
    // An AVL tree of height 14 needs at least 986 nodes and one of height 15 at least 1596, so
    // 1000 nodes can't reach 15.
    EXPECT_LE(height, 14);
    EXPECT_EQ(list_size(list), 1000);
}

TEST_F(AvlList, ExtractAllMatchingNothingOrEverything)
{
    // 7 and 20 share no factor, so the keys are 0 to 19, each once, in mixed order: 0, 7, 14, 1, 8
    // and so on.
    for (int i = 0; i < 20; i++)
        add((i * 7) % 20, i);
    pbuf_t* none = list_extractall(list, [](void*, void*) { return 0; }, nullptr);
    // No match still yields a buffer, empty but not null, which the caller has to free.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(pbuf_size(none), 0);
    pbuf_free(none);
    EXPECT_EQ(list_size(list), 20);

    pbuf_t* all = list_extractall(list, [](void*, void*) { return 1; }, nullptr);
    ASSERT_EQ(pbuf_size(all), 20);
    for (int i = 0; i < 20; i++) {
        auto* it = static_cast<Item*>(pbuf_getat(all, i));
        EXPECT_EQ(it->key, i);
        zek_free(it);
    }
    pbuf_free(all);
    EXPECT_EQ(list_size(list), 0);
    EXPECT_EQ(list_extractfirst(list), nullptr);
    expect_sound("emptied");
}

/* 2 has two children; removing it moves 3 into its node, and the walk must
 * still offer 3 to the predicate. */
TEST_F(AvlList, RemovalDuringAWalkSkipsNothing)
{
    // This order fills three levels without a rotation: 4 at the root, 2 and 6 below it, then 1,
    // 3, 5 and 7.
    for (int k : {4, 2, 6, 1, 3, 5, 7})
        add(k, k);
    std::vector<int> offered;
    pbuf_t* taken = list_extractall(
        list,
        [](void* item, void* arg) {
            int k = static_cast<Item*>(item)->key;
            static_cast<std::vector<int>*>(arg)->push_back(k);
            // Taking 4 as well repeats the situation at the root: its successor 5 moves up and
            // must still be offered.
            return k == 2 || k == 3 || k == 4 ? 1 : 0;
        },
        &offered);
    EXPECT_EQ(offered, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(pbuf_size(taken), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(static_cast<Item*>(pbuf_getat(taken, i))->key, i + 2);
        zek_free(pbuf_getat(taken, i));
    }
    pbuf_free(taken);
    expect_sound("after the walk");
    EXPECT_EQ(items(), (std::vector<std::pair<int, int>>{{1, 1}, {5, 5}, {6, 6}, {7, 7}}));
}

/* Random operations checked against a reference ordered by key, then by
 * arrival: the tree must stay balanced, ordered and first in, first out. */
TEST_F(AvlList, RandomOperationsMatchAReference)
{
    // The fixed seed makes each run perform the same operations, so a failing step can be
    // reproduced.
    std::mt19937 rng(4711);
    // Pairs sort by key and then seq, and seq grows with each insert, so the map's order is first
    // in, first out among equal keys. The bool is not used.
    std::map<std::pair<int, int>, bool> ref;
    int seq = 0;
    for (int step = 0; step < 6000; step++) {
        // Of ten values five insert, two extract the first item, and one each extracts by key, by
        // predicate and all matches.
        int op = static_cast<int>(rng() % 10);
        int key = static_cast<int>(rng() % 40);
        if (op < 5) {
            add(key, seq);
            ref[{key, seq}] = true;
            seq++;
        } else if (op < 7) {
            auto* it = static_cast<Item*>(list_extractfirst(list));
            if (ref.empty()) {
                EXPECT_EQ(it, nullptr);
                continue;
            }
            ASSERT_NE(it, nullptr);
            EXPECT_EQ(std::make_pair(it->key, it->seq), ref.begin()->first);
            ref.erase(ref.begin());
            zek_free(it);
        } else if (op < 8) {
            // Stored seq values start at 0, so -1 sorts before them and lower_bound lands on the
            // oldest entry of this key, if there is one.
            Item probe{key, -1};
            auto* it = static_cast<Item*>(list_extract(list, &probe));
            auto lower = ref.lower_bound({key, -1});
            bool present = lower != ref.end() && lower->first.first == key;
            ASSERT_EQ(it != nullptr, present) << "key " << key;
            if (!it)
                continue;
            // Any item of the key is accepted here; erase returning 1 proves that it was in the
            // reference and not taken before.
            EXPECT_EQ(ref.erase({it->key, it->seq}), 1U);
            zek_free(it);
        } else if (op < 9) {
            auto* it = static_cast<Item*>(list_extractbyfunc(
                list, [](const void* item, const void* arg) {
                    return static_cast<const Item*>(item)->key >= *static_cast<const int*>(arg) ? 1 : 0;
                },
                &key));
            auto expected = std::find_if(ref.begin(), ref.end(), [&](const auto& e) { return e.first.first >= key; });
            if (expected == ref.end()) {
                EXPECT_EQ(it, nullptr);
                continue;
            }
            ASSERT_NE(it, nullptr);
            EXPECT_EQ(std::make_pair(it->key, it->seq), expected->first);
            ref.erase(expected);
            zek_free(it);
        } else {
            // The divisor runs from 2 to 6, so it is never zero and the share of items removed
            // varies.
            int mod = 2 + key % 5;
            pbuf_t* got = list_extractall(
                list, [](void* item, void* arg) { return static_cast<Item*>(item)->seq % *static_cast<int*>(arg) == 0 ? 1 : 0; },
                &mod);
            std::vector<std::pair<int, int>> want;
            for (auto e = ref.begin(); e != ref.end();) {
                if (e->first.second % mod == 0) {
                    want.push_back(e->first);
                    // erase returns the entry after the removed one, so the iterator is advanced
                    // by hand only when the entry stays.
                    e = ref.erase(e);
                } else {
                    ++e;
                }
            }
            ASSERT_EQ(pbuf_size(got), static_cast<int>(want.size()));
            for (int i = 0; i < pbuf_size(got); i++) {
                auto* it = static_cast<Item*>(pbuf_getat(got, i));
                EXPECT_EQ(std::make_pair(it->key, it->seq), want[static_cast<size_t>(i)]);
                zek_free(it);
            }
            pbuf_free(got);
        }
        int height = 0;
        ASSERT_EQ(avl_check_height(tree(), nullptr, &height), 1) << "step " << step;
        ASSERT_EQ(list_size(list), static_cast<int>(ref.size()));
    }
    std::vector<std::pair<int, int>> want;
    for (const auto& e : ref)
        want.push_back(e.first);
    EXPECT_EQ(items(), want);
    expect_sound("end");
}

TEST(Avl, TreeOperations)
{
    // The items are elements of a local array, so the tree must not free them.
    avltree* t = avl_create(compare_items, PBUF_NOTOWNED);
    Item probe{4, 0};
    EXPECT_EQ(avl_find(t, &probe), nullptr);
    Item items[] = {{4, 0}, {2, 1}, {6, 2}};
    for (auto& it : items)
        ASSERT_NE(avl_insert(t, &it), nullptr);
    ASSERT_NE(avl_find(t, &probe), nullptr);
    EXPECT_EQ(avl_find(t, &probe)->data, &items[0]);

    struct Case {
        avltraversal order;
        std::string visits;
    } cases[] = {{PREORDER, "426"}, {INORDER, "246"}, {POSTORDER, "264"}};
    for (const auto& c : cases) {
        std::string seen;
        EXPECT_EQ(avl_apply(
                      t, nullptr,
                      [](void* item, void* cookie) {
                          *static_cast<std::string*>(cookie) += std::to_string(static_cast<Item*>(item)->key);
                          return 0;
                      },
                      &seen, c.order),
                  0);
        EXPECT_EQ(seen, c.visits) << c.order;
    }
    // A non-zero result from the callback becomes the result of avl_apply: item 4 gives 9,
    // although 2 before it gave 0.
    EXPECT_EQ(avl_apply(
                  t, nullptr, [](void* item, void*) { return static_cast<Item*>(item)->key == 4 ? 9 : 0; }, nullptr,
                  INORDER),
              9);

    testing::internal::CaptureStdout();
    avl_print(t);
    std::string printed = testing::internal::GetCapturedStdout();
    // The tree is printed lying on its side, right child above the root and left child below.
    EXPECT_EQ(printed, "\n--\n        R(+0)\nT(+0)\n        L(+0)\nheight = 2\n");

    avlnode* n = avl_find(t, &probe);
    avlnode* next = nullptr;
    // The node of 4 has two children, so its successor's item 6 moves into it, and next must name
    // that node or the walk would miss 6.
    EXPECT_EQ(avl_delete_and_continue(t, n, 1, &next), &items[0]);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->data, &items[2]) << "the successor's item moved into the node";
    // 6 is the largest item left, so the walk ends here.
    EXPECT_EQ(avl_successor(t, next), nullptr);
    EXPECT_EQ(avl_check_height(t, nullptr, nullptr), 1);
    avl_destroy(t);
}

}  // namespace
