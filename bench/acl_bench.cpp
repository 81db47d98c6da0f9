/* Screening and flood control on the receive path: security_docheck of a
 * sender against a connector black list of 100,000 exact numbers followed
 * by 100 patterns (the address is in neither, so every entry is tried),
 * and flood_isok over 1,000,000 destinations, on 1 and 8 threads sharing
 * one connector (so the 8-thread flood run shows what its one lock
 * costs). */
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/xlp.h"
#include "routing/acl.h"
#include "routing/flood.h"

namespace {

constexpr int kExact = 100000;
constexpr int kPatterns = 100;
constexpr int kDestinations = 1000000;

struct World {
    connector_t* c = nullptr;
    connectorchild_t* cc = nullptr;
    std::vector<std::string> destinations;
    World()
    {
        ZEK_RELAXED_STORE(xloglevel, LOG_ERROR);
        vbuf_init_cache();
        xlp_init_options();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL, avl_register);
        c = connector_create("bench");
        c->aclblack = acl_create(ACL_TYPE_BLACK);
        for (int i = 0; i < kExact; i++)
            acl_add(c->aclblack, std::to_string(4670000000LL + i).c_str(), ACL_ACCESS_REJECT, ACL_USER_SOURCEADDR);
        for (int i = 0; i < kPatterns; i++)
            acl_add(c->aclblack, ("4690" + std::to_string(100 + i) + "*").c_str(), ACL_ACCESS_LOG,
                    ACL_USER_SOURCEADDR);
        /* Far more sends than the limit allows are never refused: the
         * benchmark measures the bookkeeping, not the refusal. */
        c->flood_filter = flood_from_string("1m:2000000000");
        cc = connectorchild_create(c, 0);
        destinations.reserve(kDestinations);
        for (int i = 0; i < kDestinations; i++)
            destinations.push_back(std::to_string(4680000000LL + (i * 7919LL) % kDestinations));
    }
};

World& world()
{
    static World w;
    return w;
}

void BM_SecurityDocheck(benchmark::State& state)
{
    World& w = world();
    const std::string sender = "4671234567";
    for (auto _ : state)
        benchmark::DoNotOptimize(security_docheck(w.cc, sender.c_str(), ACL_USER_SOURCEADDR));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecurityDocheck)->Threads(1)->Threads(8)->UseRealTime();

void BM_SecurityDocheckExactHit(benchmark::State& state)
{
    World& w = world();
    const std::string sender = std::to_string(4670000000LL + kExact / 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(security_docheck(w.cc, sender.c_str(), ACL_USER_SOURCEADDR));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecurityDocheckExactHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_FloodIsok(benchmark::State& state)
{
    World& w = world();
    QE* qe = qe_create();
    size_t i = static_cast<size_t>(state.thread_index()) * 104729;
    for (auto _ : state) {
        qe_option_replace(qe, QE_KEY_DESTADDR, w.destinations[i++ % w.destinations.size()].c_str());
        benchmark::DoNotOptimize(flood_isok(w.cc, qe, 1000));
    }
    qe_free(qe);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloodIsok)->Threads(1)->Threads(8)->UseRealTime();

/* What BM_FloodIsok spends on setting the destination alone. */
void BM_DestinationReplace(benchmark::State& state)
{
    World& w = world();
    QE* qe = qe_create();
    size_t i = 0;
    for (auto _ : state)
        qe_option_replace(qe, QE_KEY_DESTADDR, w.destinations[i++ % w.destinations.size()].c_str());
    qe_free(qe);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DestinationReplace);

}  // namespace
