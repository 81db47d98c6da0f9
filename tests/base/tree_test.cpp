#include "base/tree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/mem.h"

namespace {

/* A key buffer over a std::string, embedded zero bytes included. */
class Key {
public:
    explicit Key(const std::string& s)
    {
        vbuf_init0(&b_);
        vbuf_append2(&b_, s.data(), static_cast<int>(s.size()));
    }
    ~Key() { vbuf_freeptr(&b_); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    const vbuf_t* get() const { return &b_; }

private:
    vbuf_t b_;
};

char* text(const char* s) { return xstrdup(s); }

void* get(tree_t* t, const std::string& key)
{
    Key k(key);
    return tree_getvalue(t, k.get());
}

void set(tree_t* t, const std::string& key, void* value)
{
    Key k(key);
    tree_setvalue(t, k.get(), value);
}

std::vector<std::string> walk(tree_t* t)
{
    std::vector<std::string> seen;
    tree_foreach(
        t, [](void* value, void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(static_cast<char*>(value)); },
        &seen);
    return seen;
}

TEST(Tree, ExactMatchOnly)
{
    tree_t* t = tree_create(nullptr);
    set(t, "12", text("twelve"));
    set(t, "123", text("one-two-three"));
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {{"12", "twelve"}, {"123", "one-two-three"}, {"1234", nullptr}, {"1", nullptr}, {"", nullptr}, {"2", nullptr}};
    for (const auto& c : cases) {
        auto* v = static_cast<char*>(get(t, c.key));
        if (c.value) {
            ASSERT_NE(v, nullptr) << c.key;
            EXPECT_STREQ(v, c.value) << c.key;
        } else {
            EXPECT_EQ(v, nullptr) << c.key;
        }
    }
    EXPECT_EQ(tree_count(t), 2);
    tree_free(t);
}

TEST(Tree, WindowWidensDownwards)
{
    tree_t* t = tree_create(nullptr);
    set(t, "A", text("upper"));
    EXPECT_EQ(t->floor_ix, 0x40);
    set(t, "1", text("digit"));
    EXPECT_EQ(t->floor_ix, 0x30);
    set(t, std::string("\xFF\x00", 2), text("high then zero"));
    set(t, std::string("\x00", 1), text("zero"));
    EXPECT_EQ(t->floor_ix, 0);
    EXPECT_STREQ(static_cast<char*>(get(t, "A")), "upper");
    EXPECT_STREQ(static_cast<char*>(get(t, "1")), "digit");
    EXPECT_STREQ(static_cast<char*>(get(t, std::string("\xFF\x00", 2))), "high then zero");
    EXPECT_STREQ(static_cast<char*>(get(t, std::string("\x00", 1))), "zero");
    tree_free(t);
}

int released = 0;
void count_release(void* v)
{
    released++;
    zek_free(v);
}

TEST(Tree, ReplacingAndRemovingReleaseValues)
{
    released = 0;
    tree_t* t = tree_create(count_release);
    set(t, "k", text("first"));
    set(t, "k", text("second"));
    EXPECT_EQ(released, 1);
    EXPECT_STREQ(static_cast<char*>(get(t, "k")), "second");
    set(t, "k", nullptr);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(get(t, "k"), nullptr);

    int count = -1;
    Key absent("nothing");
    tree_remove(t, absent.get(), &count);
    EXPECT_EQ(count, 0);
    set(t, "x", text("x"));
    Key x("x");
    tree_remove(t, x.get(), &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(released, 3);

    Key empty("");
    char* never = text("never");
    EXPECT_EQ(tree_setvalue(t, empty.get(), never), 0);
    EXPECT_EQ(tree_getvalue(t, empty.get()), nullptr);
    EXPECT_EQ(tree_remove(t, empty.get(), &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(tree_count(t), 0);
    tree_free(t);
    EXPECT_EQ(released, 3) << "the value given with the empty key is still the caller's";
    zek_free(never);
}

TEST(Tree, WalkOrderPutsLongerKeysFirst)
{
    tree_t* t = tree_create(nullptr);
    set(t, "a", text("a"));
    set(t, "ab", text("ab"));
    set(t, "b", text("b"));
    EXPECT_EQ(walk(t), (std::vector<std::string>{"ab", "a", "b"}));
    tree_free(t);
}

int starts_with_b(const void* value, const void*) { return static_cast<const char*>(value)[0] == 'b'; }

TEST(Tree, ExtractFromBorrowingTreeKeepsValues)
{
    char values[][4] = {"a", "b1", "b2", "c"};
    tree_t* t = tree_create(PBUF_NOTOWNED);
    for (auto& v : values)
        set(t, v, v);
    pbuf_t* out = tree_extractbyfunc(t, starts_with_b, nullptr);
    ASSERT_EQ(pbuf_size(out), 2);
    EXPECT_STREQ(static_cast<char*>(pbuf_getat(out, 0)), "b1");
    EXPECT_STREQ(static_cast<char*>(pbuf_getat(out, 1)), "b2");
    pbuf_free(out);
    EXPECT_EQ(tree_extractbyfunc(t, starts_with_b, nullptr), nullptr);
    EXPECT_EQ(walk(t), (std::vector<std::string>{"a", "c"}));
    tree_free(t);
}

TEST(Tree, ExtractFromOwningTreeReleases)
{
    released = 0;
    tree_t* t = tree_create(count_release);
    for (const char* v : {"a", "b1", "b2", "c"})
        set(t, v, text(v));
    pbuf_t* out = tree_extractbyfunc(t, starts_with_b, nullptr);
    EXPECT_EQ(pbuf_size(out), 2);
    EXPECT_EQ(released, 2);
    pbuf_free(out);
    EXPECT_EQ(tree_removebyfunc(t, [](const void*, const void*) { return 1; }, nullptr), 2);
    EXPECT_EQ(released, 4);
    EXPECT_EQ(tree_count(t), 0);
    EXPECT_EQ(tree_trim(t), 1);
    tree_free(t);
}

TEST(Tree, TrimPrunesEmptyBranches)
{
    tree_t* t = tree_create(nullptr);
    set(t, "1234", text("deep"));
    set(t, "9", text("short"));
    Key deep("1234");
    int count = 0;
    EXPECT_EQ(tree_remove(t, deep.get(), &count), 0) << "the first removal trims; the tree is not empty";
    EXPECT_EQ(count, 1);
    EXPECT_EQ(pbuf_getat(t->children, '1' - t->floor_ix), nullptr) << "the empty branch is gone";
    EXPECT_EQ(t->trimcounter, TREE_TRIM_INTERVAL);
    Key short_key("9");
    tree_remove(t, short_key.get(), nullptr);
    EXPECT_EQ(t->trimcounter, TREE_TRIM_INTERVAL - 1) << "the next trim waits for the 100th removal";
    EXPECT_EQ(tree_trim(t), 1);
    tree_clear(t);
    EXPECT_EQ(t->floor_ix, -1);
    tree_free(t);
}

/* Random keys over a small alphabet against a map. */
TEST(Tree, RandomKeysMatchAMap)
{
    std::mt19937 rng(99);
    tree_t* t = tree_create(nullptr);
    std::map<std::string, std::string> ref;
    for (int step = 0; step < 5000; step++) {
        std::string key;
        int len = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < len; i++)
            key += "019A~\x80\xFF"[rng() % 7];
        if (rng() % 3 == 0) {
            Key k(key);
            int count = -1;
            tree_remove(t, k.get(), &count);
            EXPECT_EQ(count, static_cast<int>(ref.erase(key))) << key;
        } else {
            std::string value = key + "#" + std::to_string(step);
            set(t, key, text(value.c_str()));
            ref[key] = value;
        }
    }
    for (const auto& [key, value] : ref) {
        auto* v = static_cast<char*>(get(t, key));
        ASSERT_NE(v, nullptr) << key;
        EXPECT_EQ(value, v);
    }
    EXPECT_EQ(tree_count(t), static_cast<int>(ref.size()));
    tree_free(t);
}

TEST(Tree, NullTreeIsHarmless)
{
    Key k("x");
    EXPECT_EQ(tree_getvalue(nullptr, k.get()), nullptr);
    EXPECT_EQ(tree_setvalue(nullptr, k.get(), nullptr), 0);
    int count = 7;
    EXPECT_EQ(tree_remove(nullptr, k.get(), &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(tree_count(nullptr), 0);
    tree_free(nullptr);
}

}  // namespace
