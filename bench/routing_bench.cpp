/* Route selection against a large routing table: 10,000 destination
 * prefix rows plus keyword, connector and expression rows, routed with
 * the table's index and, for comparison, by evaluating every row. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "connector/connectorchild.h"
#include "model/xlp.h"
#include "routing/routeselect.h"

namespace {

// Builds one routing table of 10,053 rows and 1000 ready messages, then times routelist_route2
// picking a connector for the messages in turn, with or without the index. The World is made on
// the first call of world(), ahead of the timed loop, and both benchmarks and all threads share
// it. Its connectors are added before the table is loaded, since the rows name them.
struct World {
    routelist_t* list = nullptr;
    std::vector<QE*> messages;
    World()
    {
        ZEK_RELAXED_STORE(xloglevel, LOG_ERROR);
        vbuf_init_cache();
        xlp_init_options();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL, avl_register);
        for (const char* name : {"out1", "out2", "svc", "in1"}) {
            connector_t* c = connector_create(name);
            c->maxqueuesize = -1;
            c->maxqueuesize_soft = -1;
            connector_children_create(c);
            connector_createchild(c);
            connector_add(c);
        }
        routelist_init(0);
        char path[] = "/tmp/zek-routing-bench-XXXXXX";
        int fd = mkstemp(path);
        // fp takes over fd, so fclose closes both; it also writes out the buffered rows, which
        // routelist_load needs.
        FILE* fp = fdopen(fd, "w");
        // Row i = 7 reads "%4600007 out2".
        for (int i = 0; i < 10000; i++)
            fprintf(fp, "%%46%05d out%d\n", i, 1 + i % 2);
        for (int i = 0; i < 50; i++)
            fprintf(fp, "%%* svc KEYWORD=*:KW%d\n", i);
        fprintf(fp, "in1 out2\n>/^47[0-9]{3}$ out1\n%%* out2 KEYWORD=*:*\n");
        fclose(fp);
        list = routelist_load(nullptr, path);
        routelist_loadit(list);
        remove(path);
        for (int i = 0; i < 1000; i++) {
            QE* qe = qe_create();
            char dest[32];
            // The factor scatters the prefixes: i = 2 gives 15838 % 12000 = 3838, so "4603838002",
            // which row 3838 covers. Results from 10000 to 11999 have no prefix row.
            snprintf(dest, sizeof dest, "46%05d%03d", (i * 7919) % 12000, i % 1000);
            qe_option_add(qe, QE_KEY_DESTADDR, dest);
            qe_option_add(qe, QE_KEY_SOURCEADDR, "4670000000");
            if (i % 10 == 0)
                qe_option_add(qe, QE_KEY_KEYWORD, "kw7 hello");
            messages.push_back(qe);
        }
    }
};

World& world()
{
    // Initialised once, even when four threads arrive together.
    static World w;
    return w;
}

void route(benchmark::State& state, int use_index)
{
    World& w = world();
    size_t i = 0;
    for (auto _ : state) {
        connector_t* c = routelist_route2(nullptr, w.list, w.messages[i++ % w.messages.size()], nullptr, use_index);
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RouteIndexed(benchmark::State& state) { route(state, 1); }
void BM_RouteEveryRow(benchmark::State& state) { route(state, 0); }

}  // namespace

BENCHMARK(BM_RouteIndexed)->Threads(1)->Threads(4);
BENCHMARK(BM_RouteEveryRow)->Threads(1);
