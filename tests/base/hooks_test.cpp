#include "base/hooks.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

/* A table as a lower module would declare it: slots of different types. */
struct sample_hooks_t {
    int (*count)(void);
    void (*release)(void* p);
    const char* (*name)(int n);
};

int count_a() { return 1; }
int count_b() { return 2; }
void release_a(void*) {}
const char* name_a(int) { return "a"; }

/* One install: the table a layer gives (NULL for none). */
struct Step {
    bool null_table;
    sample_hooks_t table;
};

TEST(HooksInstall, CopiesOnlyTheNonEmptySlots)
{
    struct Case {
        const char* label;
        std::vector<Step> steps;
        sample_hooks_t expected;
    } cases[] = {
        {"two layers serve one table", {{false, {count_a, nullptr, nullptr}}, {false, {nullptr, release_a, name_a}}},
         {count_a, release_a, name_a}},
        {"a later slot replaces an earlier one",
         {{false, {count_a, release_a, nullptr}}, {false, {count_b, nullptr, nullptr}}},
         {count_b, release_a, nullptr}},
        {"an empty table changes nothing", {{false, {count_a, release_a, name_a}}, {false, {}}},
         {count_a, release_a, name_a}},
        {"no table empties every slot", {{false, {count_a, release_a, name_a}}, {true, {}}}, {}},
    };
    for (const auto& c : cases) {
        sample_hooks_t installed = {};
        for (const Step& step : c.steps)
            hooks_install(installed, step.null_table ? nullptr : &step.table);
        EXPECT_EQ(installed.count, c.expected.count) << c.label;
        EXPECT_EQ(installed.release, c.expected.release) << c.label;
        EXPECT_EQ(installed.name, c.expected.name) << c.label;
    }
}

}  // namespace
