/* The expiry pass under load: one pass over a connector with a million
 * queued entries, a tenth of them past their validity period. Reports the
 * entries scanned per second and how long the queue lock was held (the
 * time until the first expired entry is finished, which happens only
 * after every lock is released). */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "benchworld.h"
#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "daemon/zekd.h"
#include "model/dynconf3.h"
#include "model/xlp.h"
#include "road/roadexpire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEntries = 1000000;
constexpr int kExpiredEvery = 10;
constexpr time_t kNow = 1700000000;

Clock::time_point first_finish;
bool finished_any = false;

struct World {
    connector_t* out = nullptr;
    World()
    {
        zekbench::init_runtime();
        zekd.persistfiles = 0;
        out = zekbench::connector_outgoing("out");
    }
};

/* Expired entries end on the road, as in the server; the first end told
 * to an entry's waiter marks when the pass let the entries go. */
void mark_finish(connectorchild_t*, QE*, xlp_status_t)
{
    if (!finished_any) {
        first_finish = Clock::now();
        finished_any = true;
    }
}

World& world()
{
    static World w;
    return w;
}

void fill(connector_t* out)
{
    for (int i = 1; i <= kEntries; i++) {
        QE* qe = qe_create_at(kNow);
        char id[24];
        std::snprintf(id, sizeof id, "%d", i);
        qe_option_add(qe, QE_KEY_ID, id);
        bool expired = i % kExpiredEvery == 0;
        qe_option_addint(qe, QE_KEY_STARTSECS, static_cast<int>(kNow - (expired ? 3600 : 0)));
        qe_option_addint(qe, QE_KEY_VP, 600);
        if (expired)
            qe_set_dlr_post_response(qe, mark_finish);
        connector_add_to_user(out, qe, 0, 1);
    }
    out->expire_at = 0;
}

void drain(connector_t* out)
{
    mutex_guard guard(out->queuelock);
    tree_foreach(
        out->queues,
        [](void* list, void*) {
            for (QE* qe; (qe = static_cast<QE*>(list_extractfirst(static_cast<list_t*>(list)))) != nullptr;)
                qe_free2(qe, 0);
        },
        nullptr);
}

void BM_ExpiryPassOverAMillionEntries(benchmark::State& state)
{
    World& w = world();
    double lock_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fill(w.out);
        finished_any = false;
        state.ResumeTiming();
        Clock::time_point start = Clock::now();
        int expired = connector_checkexpire_one(w.out, kNow);
        state.PauseTiming();
        if (finished_any)
            lock_ms += std::chrono::duration<double, std::milli>(first_finish - start).count();
        benchmark::DoNotOptimize(expired);
        drain(w.out);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    state.counters["lock_hold_ms"] = lock_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExpiryPassOverAMillionEntries)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
