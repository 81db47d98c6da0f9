/* A client's cancel among 100,000 report records: by the id the client
 * was given (found through the indexes) and by destination alone (a walk
 * of every record). Every record was passed to a message centre, so each
 * cancel finds one record to forward and leaves it in place. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/mem.h"
#include "benchworld.h"
#include "connector/connectorchild.h"
#include "routing/dlr.h"
#include "routing/dlrquery.h"
#include "routing/dlrstate.h"

namespace {

constexpr int kRecords = 100000;

std::string number(const char* prefix, int i)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s%08d", prefix, i);
    return text;
}

struct World {
    connectorchild_t* cc = nullptr;
    World()
    {
        zekbench::init_runtime();
        ZEK_RELAXED_STORE(dlr_loglevel, LOG_ERROR);
        connector_t* in = connector_create("in");
        connector_add(in);
        cc = connectorchild_create(in, 0);
        dlr_db_setbackend(BACKEND_NONE);
        dlr_state_create();
        dlr_settings.persistdlrs = 0;
        for (int i = 0; i < kRecords; i++) {
            dlr_t* dlr = dlr_create();
            dlr->id = xstrdup(std::to_string(i + 1).c_str());
            dlr->status = DLRVALUE_FINAL;
            dlr->keyword = xstrdup(std::to_string(1000000 + i).c_str());
            dlr->keywordin = xstrdup(number("m", i).c_str());
            dlr->sourceaddr = xstrdup(number("4611", i % 1000).c_str());
            dlr->destaddr = xstrdup(number("4670", i).c_str());
            dlr->connectorname = xstrdup("in");
            dlr->created = 1000 + i;
            dlr->expires = 1000000 + i;
            dlr_cache(dlr);
        }
    }
};

World& world()
{
    static World w;
    return w;
}

void cancel(benchmark::State& state, bool by_id)
{
    connectorchild_t* cc = world().cc;
    int i = 0;
    for (auto _ : state) {
        int n = (i++ * 7919) % kRecords;
        std::string key = by_id ? number("m", n) : number("4670", n);
        pbuf_t* forwarded = nullptr;
        pbuf_t* held = dlr_delete_qe(cc, nullptr, by_id ? nullptr : key.c_str(), by_id ? key.c_str() : nullptr,
                                     &forwarded);
        if (pbuf_size(forwarded) != 1)
            state.SkipWithError("the record was not found");
        pbuf_free(forwarded);
        pbuf_free(held);
    }
}

void BM_CancelById(benchmark::State& state) { cancel(state, true); }
void BM_CancelByDestination(benchmark::State& state) { cancel(state, false); }

BENCHMARK(BM_CancelById)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CancelByDestination)->Unit(benchmark::kMillisecond);

}  // namespace
