/* Matching delivery reports against 100,000 report records: by message
 * centre id, by id with a destination tail, by both addresses (one
 * look-up) and by address tails (a walk of every record). Each matched
 * record is kept again with an intermediate status, so the index stays
 * the same size. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/mem.h"
#include "connector/connectorchild.h"
#include "model/xlp.h"
#include "routing/dlr.h"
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
        ZEK_RELAXED_STORE(xloglevel, LOG_ERROR);
        ZEK_RELAXED_STORE(dlr_loglevel, LOG_ERROR);
        vbuf_init_cache();
        xlp_init_options();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL, avl_register);
        connector_t* c = connector_create("smsc");
        connector_add(c);
        cc = connectorchild_create(c, 0);
        dlr_db_setbackend(BACKEND_NONE);
        dlr_state_create();
        dlr_settings.persistdlrs = 0;
        for (int i = 0; i < kRecords; i++) {
            dlr_t* dlr = dlr_create();
            dlr->id = xstrdup(std::to_string(i + 1).c_str());
            dlr->status = DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE;
            dlr->keyword = xstrdup(std::to_string(1000000 + i).c_str());
            dlr->sourceaddr = xstrdup(number("4611", i % 1000).c_str());
            dlr->destaddr = xstrdup(number("4670", i).c_str());
            dlr->connectorname = xstrdup("in");
            dlr->connectorout = xstrdup("smsc");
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

/* One report about record i: matched, then kept with an intermediate
 * status. */
void match(benchmark::State& state, int flags, int minmatch, const char* destprefix)
{
    connectorchild_t* cc = world().cc;
    connector_clearflags(cc->connector, 0, 0x100);
    connector_setflags(cc->connector, 0, flags);
    cc->connector->dlrminmatchlength = minmatch;
    int i = 0;
    for (auto _ : state) {
        int n = (i++ * 7919) % kRecords;
        dlrinfo_t* info = dlrinfo_create();
        vbuf_append(&info->sourceaddr, number("4611", n % 1000).c_str());
        vbuf_append(&info->destaddr, number(destprefix, n).c_str());
        info->status = XLP_STATUS_RELAYED;
        dlr_t* dlr = dlr_extract(cc, std::to_string(1000000 + n).c_str(), info);
        if (dlr == nullptr)
            state.SkipWithError("no record found");
        dlr_keepifneeded(dlr, XLP_STATUS_RELAYED);
        dlrinfo_free(info);
    }
}

void BM_MatchById(benchmark::State& state) { match(state, 0, 0, "4670"); }
void BM_MatchByIdAndDestinationTail(benchmark::State& state) { match(state, 0, 8, "0070"); }
void BM_MatchByAddresses(benchmark::State& state) { match(state, 0x100, 0, "4670"); }
void BM_MatchByAddressTails(benchmark::State& state) { match(state, 0x100, 6, "0070"); }

}  // namespace

BENCHMARK(BM_MatchById);
BENCHMARK(BM_MatchByIdAndDestinationTail);
BENCHMARK(BM_MatchByAddresses);
BENCHMARK(BM_MatchByAddressTails)->Iterations(20);
