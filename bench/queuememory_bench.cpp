/* What one waiting entry costs in memory: queues range(0) entries shaped
 * like a submit received over SMPP on an outgoing connector that nobody
 * sends from, and reports the resident bytes and the heap bytes each
 * entry adds (counters "rss_bytes_per_entry" and "heap_bytes_per_entry";
 * BM_WaitingReportMemory the same for the delivery-report record that
 * such a message has while it waits, indexed as the road keeps it;
 * the heap count reads glibc's figures and is 0 under another
 * allocator), beside the size of the entry's own record. zekd allocates
 * with jemalloc, whose size classes round differently:
 *   LD_PRELOAD=libjemalloc.so.2 build/release/bench/queuememory_bench
 * BM_PackSubmittedEntry is the CPU time of what the queue store does with
 * such an entry for each message: packing it into its stored form, which
 * looks up every member of the entry in turn. */
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchworld.h"
#include "base/util.h"
#include "connector/connectorchild.h"
#include "connector/connectorqueue.h"
#include "road/roadqueuefile.h"
#include "daemon/zekd.h"
#include "model/spooldir.h"
#include "model/xlp.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "store/storage.h"

namespace {

struct World {
    std::string path;
    connector_t* out = nullptr;
    connectorchild_t* in = nullptr;
    World()
    {
        char tmpl[] = "/tmp/zek-queuememory-bench-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
        spooldir = path.data();
        zekdir = path.data();
        zekbench::init_runtime();
        out = zekbench::connector_outgoing("out");
        zekd.persistfiles = 0;
        connector_t* incoming = connector_create("in");
        connector_add(incoming);
        in = connectorchild_create(incoming, 0);
        ZEK_RELAXED_STORE(dlr_loglevel, LOG_ERROR);
        dlr_db_setbackend(BACKEND_NONE);
        dlr_state_create();
        dlr_settings.persistdlrs = 0;
    }
};

World& world()
{
    static World w;
    return w;
}

long next_id = 1;

/* The options of a plain submit_sm with a receipt request as the SMPP
 * receive path and the road leave it in the queue (as the connector log
 * lists them), with a 160-octet text, and its header. */
QE* submit_entry()
{
    static const std::string text(160, 'x');
    QE* qe = qe_create();
    char id[32];
    std::snprintf(id, sizeof id, "%ld", next_id++);
    qe_option_add(qe, QE_KEY_ID, id);
    qe_option_add(qe, QE_KEY_SOURCEADDR, "4612345");
    qe_option_addint(qe, QE_KEY_SOURCEADDRTON, 1);
    qe_option_addint(qe, QE_KEY_SOURCEADDRNPI, 1);
    qe_option_add(qe, QE_KEY_DESTADDR, "4670000001");
    qe_option_addint(qe, QE_KEY_DESTADDRTON, 1);
    qe_option_addint(qe, QE_KEY_DESTADDRNPI, 1);
    qe_option_add2(qe, QE_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
    qe_option_addint(qe, QE_KEY_DLR, 1);
    qe_option_add(qe, QE_KEY_USERNAME, "load0");
    qe_option_addint(qe, QE_KEY_CHARCODE, 1);
    qe_option_add(qe, QE_KEY_REMOTEIP, "127.0.0.1");
    qe_option_add(qe, QE_KEY_CONNECTOR, "in");
    qe_option_addint(qe, QE_KEY_STARTSECS, 1797408689);
    qe_option_addint(qe, QE_KEY_STARTMSECS, 948);
    qe_option_add(qe, QE_KEY_ORIGSOURCEADDR, "4612345");
    qe_option_add(qe, QE_KEY_ORIGDESTADDR, "4670000001");
    qe_option_add(qe, QE_KEY_REMOTEPORT, "36912");
    qe_option_addint(qe, QE_KEY_ORIGINAL_DCS, 0);
    /* The empty header the road's accept step gives every message. */
    qe->udh = udh_create(0);
    return qe;
}

long resident_bytes()
{
    long pages = 0, resident = 0;
    FILE* fp = std::fopen("/proc/self/statm", "r");
    if (fp == nullptr)
        return 0;
    if (std::fscanf(fp, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    std::fclose(fp);
    return resident * sysconf(_SC_PAGESIZE);
}

long heap_bytes()
{
    struct mallinfo2 mi = mallinfo2();
    return static_cast<long>(mi.uordblks + mi.hblkhd);
}

void BM_WaitingEntryMemory(benchmark::State& state)
{
    World& w = world();
    const double n = static_cast<double>(state.range(0));
    for (auto _ : state) {
        long rss = resident_bytes();
        long heap = heap_bytes();
        for (long i = 0; i < state.range(0); i++)
            connector_addqe(w.out, submit_entry());
        state.counters["rss_bytes_per_entry"] = static_cast<double>(resident_bytes() - rss) / n;
        state.counters["heap_bytes_per_entry"] = static_cast<double>(heap_bytes() - heap) / n;
        state.PauseTiming();
        queues_flush(0);
        state.ResumeTiming();
    }
    state.counters["sizeof_QE"] = static_cast<double>(sizeof(QE));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WaitingReportMemory(benchmark::State& state)
{
    World& w = world();
    const double n = static_cast<double>(state.range(0));
    for (auto _ : state) {
        long rss = resident_bytes();
        long heap = heap_bytes();
        for (long i = 0; i < state.range(0); i++) {
            QE* qe = submit_entry();
            dlr_add(w.in, qe, qe_option_getint(qe, QE_KEY_DLR, 0));
            qe_free2(qe, 0);
        }
        state.counters["rss_bytes_per_record"] = static_cast<double>(resident_bytes() - rss) / n;
        state.counters["heap_bytes_per_record"] = static_cast<double>(heap_bytes() - heap) / n;
    }
    state.counters["sizeof_dlr"] = static_cast<double>(sizeof(dlr_t));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PackSubmittedEntry(benchmark::State& state)
{
    world();
    QE* qe = submit_entry();
    vbuf_t packed;
    vbuf_init0(&packed);
    for (auto _ : state) {
        vbuf_init(&packed);
        storage_pack_qe(&packed, qe);
        benchmark::DoNotOptimize(packed.ptr);
    }
    state.counters["packed_bytes"] = static_cast<double>(packed.len);
    vbuf_freeptr(&packed);
    qe_free2(qe, 0);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PackSubmittedEntry);
BENCHMARK(BM_WaitingReportMemory)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WaitingEntryMemory)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
