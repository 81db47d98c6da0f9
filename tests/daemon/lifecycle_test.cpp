// The walks over the layers' lifecycle records: forward at start-up and
// when a configuration is applied, ending at the first failure; backward
// at shutdown, asking every layer.
#include "daemon/lifecycle.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

// Trace shared by the layers: each step appends the layer's letter and the point, as in "a start".
// The tests compare the whole list, so order, repeats and omissions all count.
std::vector<std::string> seen;
/* The layer named here fails its start and refresh points. */
std::string failing;

// Each letter makes a type of its own with its own static record. The lambdas capture nothing,
// which lets them convert to the plain function pointers a record holds; they find their letter
// through the static name().
template <char Name>
struct Layer {
    static std::string name() { return std::string(1, Name); }
    static int answer(const char* what)
    {
        // The call is recorded before the answer is chosen, so a failing layer still shows in the
        // trace.
        seen.push_back(name() + " " + what);
        return failing == name() ? -1 : 0;
    }
    // Layer 'b' lists the plug-in section and the other letters the source-address pools, with
    // CONF_SECTION_GENERAL last in both lists.
    static constexpr conf_section_no_t sections[] = {Name == 'b' ? CONF_SECTION_PLUGIN : CONF_SECTION_SATPOOL,
                                                     CONF_SECTION_GENERAL};
    // The name is used as C text, so the letter needs its closing NUL: Layer<'a'> gets {'a',
    // '\0'}.
    static constexpr char label[] = {Name, '\0'};
    static constexpr layer_t record = {
        .name = label,
        .init = [] { seen.push_back(name() + " init"); },
        .start = [](layer_start_t, const layer_args_t*) { return answer("start"); },
        .refresh = [](layer_refresh_t, const layer_args_t*) { return answer("refresh"); },
        .loop = [] { seen.push_back(name() + " loop"); },
        .expire = [](int queues) { seen.push_back(name() + " expire " + std::to_string(queues)); },
        .stop = [](layer_stop_t, int flush) { seen.push_back(name() + " stop " + std::to_string(flush)); },
        .release = [] { seen.push_back(name() + " release"); },
        .keys = sections,
    };
};

/* A layer with no step and no section of its own. */
const layer_t bare = {
    .name = "bare",
    .init = nullptr,
    .start = nullptr,
    .refresh = nullptr,
    .loop = nullptr,
    .expire = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .keys = nullptr,
};

// The bare layer stands between a and b, so a walk that reaches b has had to step over its null
// pointers.
const layer_t* const kLayers[] = {&Layer<'a'>::record, &bare, &Layer<'b'>::record, &Layer<'c'>::record};

class Lifecycle : public ::testing::Test {
protected:
    // The trace is cleared before layers_use(), not after: installing the layers runs their init
    // points, and the first test looks for those entries.
    void SetUp() override
    {
        seen.clear();
        failing.clear();
        layers_use(kLayers, std::size(kLayers));
    }
    void TearDown() override { layers_use(nullptr, 0); }
};

TEST_F(Lifecycle, SetUpAndTheRunningWalksGoLowestFirst)
{
    EXPECT_EQ(seen, (std::vector<std::string>{"a init", "b init", "c init"}));
    seen.clear();
    layer_args_t args = {};
    EXPECT_EQ(layers_start(LAYER_START_ORPHANS, &args), 0);
    EXPECT_EQ(layers_refresh(LAYER_REFRESH_ROUTES, &args), 0);
    layers_loop();
    layers_expire(0);
    EXPECT_EQ(seen, (std::vector<std::string>{"a start", "b start", "c start", "a refresh", "b refresh", "c refresh",
                                              "a loop", "b loop", "c loop", "a expire 0", "b expire 0",
                                              "c expire 0"}));
}

TEST_F(Lifecycle, AFailureEndsTheWalkWithItsAnswer)
{
    // With b failing, c is not asked: both walks return b's -1, and the trace stops at b.
    failing = "b";
    seen.clear();
    layer_args_t args = {};
    EXPECT_EQ(layers_start(LAYER_START_REPORTS, &args), -1);
    EXPECT_EQ(layers_refresh(LAYER_REFRESH_PLUGINS, &args), -1);
    EXPECT_EQ(seen, (std::vector<std::string>{"a start", "b start", "a refresh", "b refresh"}));
}

TEST_F(Lifecycle, TheShutdownGoesHighestFirstAndAsksEveryLayer)
{
    // The stop and release points return nothing, so the failure set for b cannot cut these walks
    // short.
    failing = "b";
    seen.clear();
    layers_stop(LAYER_STOP_QUEUES, 1);
    layers_release();
    EXPECT_EQ(seen, (std::vector<std::string>{"c stop 1", "b stop 1", "a stop 1", "c release", "b release",
                                              "a release"}));
}

TEST_F(Lifecycle, ASectionIsReadWhenALayerOfTheProgramReadsIt)
{
    // Only b lists this section, so the lookup has to get past a, which lists others, and the bare
    // layer, which has no list.
    EXPECT_TRUE(layers_read_section(CONF_SECTION_PLUGIN));
    EXPECT_TRUE(layers_read_section(CONF_SECTION_SATPOOL));
    EXPECT_FALSE(layers_read_section(CONF_SECTION_CONNECTOR));
    layers_use(nullptr, 0);
    EXPECT_FALSE(layers_read_section(CONF_SECTION_PLUGIN)) << "a program without layers reads none";
    seen.clear();
    layers_stop(LAYER_STOP_TABLES, 0);
    EXPECT_TRUE(seen.empty());
}

}  // namespace
