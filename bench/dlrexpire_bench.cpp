/* The delivery-report expiry pass among 100,000 records: a pass with
 * nothing due, passes over records that already reported (they leave the
 * due list on the first pass), and passes that expire a batch of due
 * records, and the trim of a batch above DLRSSIZE. */
#include <benchmark/benchmark.h>

#include <string>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/mem.h"
#include "connector/connector.h"
#include "model/xlp.h"
#include "routing/dlr.h"
#include "routing/dlrexpire.h"
#include "routing/dlrstate.h"

namespace {

constexpr int kRecords = 100000;
constexpr int kBatch = 1000;

// The module reads this fixed time through dlr_clock, so it stands still during a run and a record
// is due or not purely by the offset it was added with.
time_t bench_secs = 1000000;
time_t bench_clock() { return bench_secs; }

struct World {
    World()
    {
        ZEK_RELAXED_STORE(xloglevel, LOG_ERROR);
        vbuf_init_cache();
        xlp_init_options();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL, avl_register);
        connector_t* c = connector_create("in");
        c->maxqueuesize = -1;
        c->maxqueuesize_soft = -1;
        connector_add(c);
        dlr_db_setbackend(BACKEND_NONE);
        dlr_clock = bench_clock;
        dlr_settings.dlrs_maxsize = -1;
    }
};

World& world()
{
    static World w;
    return w;
}

// Never reset, so ids stay unique across all benchmarks of the process.
int serial = 0;

// Caches one record. The connector name is that of the connector World registered.
void add(time_t expires, int flags)
{
    dlr_t* d = dlr_create();
    d->id = xstrdup(std::to_string(++serial).c_str());
    d->status = DLRVALUE_FINAL;
    d->created = bench_secs;
    d->expires = expires;
    d->flags = flags;
    d->connectorname = xstrdup("in");
    dlr_cache(d);
}

// Gives each run an empty module; the library may call a benchmark function several times. world()
// comes first because it registers the list types and picks the backend. dlr_shutdown has to
// accept a call before the first dlr_init and a second one in a row.
void fresh_module()
{
    world();
    dlr_shutdown();
    dlr_init();
}

void BM_PassWithNothingDue(benchmark::State& state)
{
    fresh_module();
    // The earliest record expires 3600 seconds after the fixed time, so no pass ever reaches one.
    for (int i = 0; i < kRecords; i++)
        add(bench_secs + 3600 + i, 0);
    for (auto _ : state)
        dlr_checkexpire();
    dlr_shutdown();
}
BENCHMARK(BM_PassWithNothingDue);

void BM_PassOverReportedRecords(benchmark::State& state)
{
    fresh_module();
    for (int i = 0; i < kRecords; i++)
        add(bench_secs - 60, DLR_FLAG_REPORTED);
    // Untimed: this pass bears the cost of dropping the 100,000 records, and the loop measures the
    // passes after it.
    dlr_checkexpire();
    for (auto _ : state)
        dlr_checkexpire();
    dlr_shutdown();
}
BENCHMARK(BM_PassOverReportedRecords);

void BM_ExpireABatch(benchmark::State& state)
{
    fresh_module();
    for (int i = 0; i < kRecords; i++)
        add(bench_secs + 3600 + i, 0);
    for (auto _ : state) {
        state.PauseTiming();
        // The batch expired one second ago, while the 100,000 records around it stay an hour or
        // more away. Adding it is kept out of the timing.
        for (int i = 0; i < kBatch; i++)
            add(bench_secs - 1, DLR_FLAG_FAKE);
        state.ResumeTiming();
        dlr_checkexpire();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    dlr_shutdown();
}
BENCHMARK(BM_ExpireABatch);

void BM_TrimABatch(benchmark::State& state)
{
    fresh_module();
    // Nothing is due here either, so the size limit alone gives the pass work.
    for (int i = 0; i < kRecords; i++)
        add(bench_secs + 3600, 0);
    for (auto _ : state) {
        state.PauseTiming();
        // The limit is off while the batch goes in and returns just before the timing resumes: the
        // first timed pass finds 101,000 records against a limit of 100,001.
        dlr_settings.dlrs_maxsize = -1;
        for (int i = 0; i < kBatch; i++)
            add(bench_secs + 3600, 0);
        dlr_settings.dlrs_maxsize = kRecords + 1;
        state.ResumeTiming();
        dlr_checkexpire();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    // The settings are global, so the limit must not stay behind for the next run.
    dlr_settings.dlrs_maxsize = -1;
    dlr_shutdown();
}
BENCHMARK(BM_TrimABatch);

}  // namespace
