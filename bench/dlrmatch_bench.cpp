/* Matching delivery reports against 100,000 report records: by message
 * centre id, by id with a destination tail, by both addresses (one
 * look-up) and by address tails (a walk of every record). Each matched
 * record is kept again with an intermediate status, so the index stays
 * the same size. The whole life of one record as the road drives it
 * (accepted, sent, answered, its final report matched and handed on) is
 * measured alone and on several threads at once. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/mem.h"
#include "connector/connectorchild.h"
#include "road/roadreceive.h"
#include "connector/roadhooks.h"
#include "model/xlp.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"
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
    connectorchild_t* in = nullptr;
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
        connector_t* incoming = connector_create("in");
        connector_add(incoming);
        in = connectorchild_create(incoming, 0);
        /* The road takes the report entry: here it is only freed. */
        connector_road_hooks_t events = {};
        events.entry_received = [](connectorchild_t*, QE* qe, qeid_t*) {
            qe_free2(qe, 0);
            return 0;
        };
        connector_install_road_hooks(&events);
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

/* One message's record from acceptance to its final report: made on
 * "in", stamped as sent and answered on "smsc" with the centre's id, then
 * the centre's DELIVRD report matched, its entry handed on and the record
 * removed. Each thread has ids of its own. */
void BM_ReceiptLifecycle(benchmark::State& state)
{
    World& w = world();
    int t = state.thread_index();
    long i = 0;
    char text[48];
    for (auto _ : state) {
        i++;
        QE* qe = qe_create();
        char id[QE_ID_SIZE];
        std::snprintf(id, sizeof id, "7%02d%014ld", t, i);
        qe_set_id_text(qe, 0, id);
        std::snprintf(text, sizeof text, "4670%02d%08ld", t, i % 100000000);
        qe_option_replace(qe, QE_KEY_DESTADDR, text);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4611");
        dlr_add(w.in, qe, DLRVALUE_FINAL);
        vbuf_t* source = vbuf_createbuf("4611");
        vbuf_t* dest = vbuf_createbuf(text);
        dlr_setsubmitted_or_fake(w.cc, qe, source, dest);
        std::string smscid = "c" + std::string(qe_id_s(qe));
        dlr_update(w.cc, qe, smscid.c_str());
        dlrinfo_t* info = dlrinfo_create();
        vbuf_append(&info->keyword, smscid.c_str());
        info->status = XLP_STATUS_DELIVERED;
        if (dlr_extract_and_send(w.cc, "4611", text, info, nullptr) != 1)
            state.SkipWithError("report not matched");
        vbuf_destroy(source);
        vbuf_destroy(dest);
        qe_free2(qe, 0);
    }
}

void BM_MatchById(benchmark::State& state) { match(state, 0, 0, "4670"); }
void BM_MatchByIdAndDestinationTail(benchmark::State& state) { match(state, 0, 8, "0070"); }
void BM_MatchByAddresses(benchmark::State& state) { match(state, 0x100, 0, "4670"); }
void BM_MatchByAddressTails(benchmark::State& state) { match(state, 0x100, 6, "0070"); }

}  // namespace

BENCHMARK(BM_ReceiptLifecycle)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_MatchById);
BENCHMARK(BM_MatchByIdAndDestinationTail);
BENCHMARK(BM_MatchByAddresses);
BENCHMARK(BM_MatchByAddressTails)->Iterations(20);
