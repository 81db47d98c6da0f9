/* The merge of received parts under load.
 * - BM_MergeThreeParts: parts per second offered on one reader thread,
 *   three parts a message, each written to the LevelDB merge store, the
 *   completed messages routed and queued; every 1024 messages the target
 *   queue is emptied outside the timing.
 * - BM_MergePassOpenEntries: one expiry pass over a connector holding
 *   100,000 waiting messages of which none is due (the pass a second of
 *   the worker costs while a hostile client keeps first parts coming). */
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchworld.h"
#include "base/mem.h"
#include "base/threadtype.h"
#include "base/timeutil.h"
#include "base/tree.h"
#include "connector/connectorchild.h"
#include "connector/connectorflags.h"
#include "connector/connectorqueue.h"
#include "road/roadreceive.h"
#include "daemon/zekd.h"
#include "model/spooldir.h"
#include "road/roadroute.h"
#include "smsc/mergein.h"
#include "store/storerecords.h"

namespace {

constexpr int kDrainEvery = 1024;


connector_t* make_connector(const std::string& name, int type)
{
    connector_t* c = connector_create(name.c_str());
    c->type = type;
    c->default_vp = INT_MIN;
    c->force_vp = INT_MIN;
    c->max_vp = -1;
    c->force_dlr_in = -1;
    c->force_dlr_out = -1;
    c->force_charcode = INT_MIN;
    connector_add(c);
    return c;
}

void drain(connector_t* c)
{
    mutex_guard guard(c->queuelock);
    tree_foreach(
        c->queues,
        [](void* list, void*) {
            for (QE* qe; (qe = static_cast<QE*>(list_extractfirst(static_cast<list_t*>(list)))) != nullptr;)
                qe_free2(qe, 0);
        },
        nullptr);
}

/* An incoming connector with MERGE_IN routed to "out", a session on it,
 * the merge store in a spool directory of its own. */
struct World {
    connector_t* out;
    connector_t* in;
    connectorchild_t* session;
    connectorthread_t* ct;
    char spool[64] = "/tmp/zek-mergein-bench-XXXXXX";
    World()
    {
        zekbench::init_runtime();
        zekthread_init();
        zekd.persistfiles = 0;
        spooldir = mkdtemp(spool);
        road_route_install();
        zekbench::draw_ids_from_counter();
        storerecord_hooks_t records = {};
        records.connector_name = [](const connector_t* c) -> const char* { return c->name; };
        storerecord_hooks_install(&records);
        out = make_connector("out", CONNECTOR_TYPE_OUTGOING);
        in = make_connector("in", CONNECTOR_TYPE_INCOMING);
        in->route = vbuf_createbuf("out");
        connector_setflags(in, CONNECTOR_FLAGWORD_MERGE_IN, CONNECTOR_FLAGBIT_MERGE_IN);
        session = connectorchild_create(in, 0);
        ct = connectorthread_create(session);
        ct_update2(ct, CT_UPDATE_STATE);
        merge_in_init();
    }
    QE* part(int ref, int seq, int total, const char* dest)
    {
        QE* qe = connector_createqe(session);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4612345");
        qe_option_replace(qe, QE_KEY_DESTADDR, dest);
        qe_option_replace(qe, QE_KEY_MESSAGE, "a part of a message of three parts");
        if (qe->udh == nullptr)
            qe->udh = udh_create(0);
        qe->udh->concatref = ref & 0xFF;
        qe->udh->concatmax = total;
        qe->udh->concatseq = seq;
        return qe;
    }
};

World& world()
{
    static World w;
    return w;
}

void BM_MergeThreeParts(benchmark::State& state)
{
    World& w = world();
    int message = 0;
    char id[64];
    char dest[32];
    for (auto _ : state) {
        std::snprintf(dest, sizeof dest, "4670%07d", message % 1000000);
        for (int seq : {2, 3, 1})
            if (merge_in_add(w.ct, w.part(message, seq, 3, dest), id) == 0)
                state.SkipWithError("a part was not taken");
        if (++message % kDrainEvery == 0) {
            state.PauseTiming();
            drain(w.out);
            state.ResumeTiming();
        }
    }
    drain(w.out);
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_MergeThreeParts)->Unit(benchmark::kMicrosecond);

void BM_MergePassOpenEntries(benchmark::State& state)
{
    World& w = world();
    const int open = static_cast<int>(state.range(0));
    time_t now = xgetsecs2(nullptr);
    char dest[32];
    for (int i = merge_in_waiting(w.in); i < open; i++) {
        std::snprintf(dest, sizeof dest, "4680%07d", i);
        merge_add_part(w.session, w.part(i, 1, 2, dest), now);
    }
    for (auto _ : state)
        merge_connector(w.in, now);
    state.counters["open"] = merge_in_waiting(w.in);
}
BENCHMARK(BM_MergePassOpenEntries)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
