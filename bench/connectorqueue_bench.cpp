/* The connector queues under load: inserting and selecting entries per
 * second with one and with four instances sending from one connector, and
 * a start with many stored entries: the seconds until every stored entry
 * is back in its queue and the memory each queued entry takes. */
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "benchworld.h"
#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/threadtype.h"
#include "base/util.h"
#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "road/roadqueuefile.h"
#include "daemon/zekd.h"
#include "model/dynconf3.h"
#include "model/spooldir.h"
#include "model/xlp.h"
#include "store/qedb.h"
#include "store/qeservice.h"

namespace {

/* One process-wide set-up: lists, keywords, a spool directory, the
 * thread registry (a start unpacks stored entries on helper threads), one
 * outgoing connector with four instances. */
struct World {
    std::string path;
    connector_t* out = nullptr;
    connectorchild_t* cc[4] = {};
    /* out and three more outgoing connectors, for a start that fills
     * several connectors' queues. */
    connector_t* outs[4] = {};
    World()
    {
        char tmpl[] = "/tmp/zek-queue-bench-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
        spooldir = path.data();
        zekdir = path.data();
        zekbench::init_runtime();
        zekthread_init();
        out = zekbench::connector_outgoing("out");
        for (int i = 0; i < 4; i++)
            cc[i] = connectorchild_create(out, i);
        outs[0] = out;
        for (int i = 1; i < 4; i++)
            outs[i] = zekbench::connector_outgoing(("out" + std::to_string(i)).c_str());
    }
};

World& world()
{
    static World w;
    return w;
}

std::atomic<long> next_id{1};

QE* sample_entry()
{
    QE* qe = qe_create();
    char id[32];
    std::snprintf(id, sizeof id, "%ld", next_id++);
    qe_option_add(qe, QE_KEY_ID, id);
    qe_option_add(qe, QE_KEY_SOURCEADDR, "+46701234567");
    qe_option_add(qe, QE_KEY_DESTADDR, "+46709876543");
    qe_option_add(qe, QE_KEY_MESSAGE, "A message of a typical length for one SMS, sent through the gateway.");
    qe_option_addint(qe, QE_KEY_DLR, 1);
    return qe;
}

/* Each thread inserts one entry and takes one, as an instance of the
 * connector would; the queue holds a backlog of 10000 entries. */
void BM_InsertAndSelect(benchmark::State& state)
{
    World& w = world();
    zekd.persistfiles = 0;
    if (state.thread_index() == 0)
        for (int i = 0; i < 10000; i++)
            connector_addqe(w.out, sample_entry());
    connectorchild_t* cc = w.cc[state.thread_index() % 4];
    for (auto _ : state) {
        connector_addqe(w.out, sample_entry());
        struct timeval now, next;
        gettimeofday(&now, nullptr);
        next = {now.tv_sec + 1, now.tv_usec};
        QE* qe = connector_getqeorwait(cc, 0, nullptr, &now, nullptr, &next);
        qe_free2(qe, 0);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        queues_flush(0);
}

long rss_kb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

/* Stores range(0) entries in LevelDB, spread over the queues of range(1)
 * connectors, then times loading them back into the queues as a start
 * does. */
void BM_StartWithStoredEntries(benchmark::State& state)
{
    World& w = world();
    qe_db_setbackend(BACKEND_LEVELDB);
    if (qe_db_init() != 0) {
        state.SkipWithError("cannot open the store");
        return;
    }
    for (long i = 0; i < state.range(0); i++) {
        QE* qe = sample_entry();
        qe_db_save(w.outs[i % state.range(1)], qe, nullptr);
        qe_free2(qe, 0);
    }
    qe_db_hooks_t hooks = {};
    hooks.load_one = [](QE* qe, const char* name, void*) { return connector_load_one(qe, name, nullptr); };
    qe_db_hooks_install(&hooks);
    long before = rss_kb();
    for (auto _ : state) {
        qe_db_loadall();
        state.PauseTiming();
        state.counters["kB_per_1000_entries"] = 1000.0 * static_cast<double>(rss_kb() - before) /
                                                static_cast<double>(state.range(0));
        queues_flush(0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    qe_db_shutdown();
    std::filesystem::remove_all(w.path + "/leveldb");
}

}  // namespace

BENCHMARK(BM_InsertAndSelect)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_StartWithStoredEntries)
    ->Args({100000, 1})
    ->Args({1000000, 1})
    ->Args({1000000, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
