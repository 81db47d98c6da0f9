/* Queue administration on a large queue: querying one message by id walks
 * the connector's lists, so its cost grows with the queue. One connector
 * holds a million messages; the benchmark queries (takes out and puts
 * back) the last one and the first one. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "benchworld.h"
#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "road/roadadmin.h"
#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "daemon/zekd.h"
#include "model/dynconf3.h"
#include "model/xlp.h"

namespace {

constexpr long kEntries = 1000000;

struct World {
    connector_t* out = nullptr;
    connectorchild_t* cc = nullptr;
    World()
    {
        zekbench::init_runtime();
        zekd.persistfiles = 0;
        out = zekbench::connector_outgoing("out");
        cc = connectorchild_create(out, 0);
        for (long i = 0; i < kEntries; i++) {
            QE* qe = qe_create();
            char id[32];
            std::snprintf(id, sizeof id, "%ld", 1000000 + i);
            qe_option_add(qe, QE_KEY_ID, id);
            qe_option_add(qe, QE_KEY_DESTADDR, "+46709876543");
            qe_option_add(qe, QE_KEY_MESSAGE, "A message of a typical length for one SMS.");
            connector_addqe(out, qe);
        }
    }
};

World& world()
{
    static World w;
    return w;
}

void query(benchmark::State& state, const char* id)
{
    World& w = world();
    for (auto _ : state) {
        xlp_oh_t* oh = xlp_options_alloc(16);
        if (connector_query(w.cc, id, oh, nullptr, 1) != ADMIN_OK)
            state.SkipWithError("not found");
        xlp_options_free(oh);
    }
    state.counters["queued"] = static_cast<double>(connector_queuesize(w.out, 0, 0));
}

void BM_QueryLastOfAMillion(benchmark::State& state) { query(state, "1999999"); }
void BM_QueryFirstOfAMillion(benchmark::State& state) { query(state, "1000000"); }

BENCHMARK(BM_QueryLastOfAMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryFirstOfAMillion)->Unit(benchmark::kMicrosecond);

}  // namespace
