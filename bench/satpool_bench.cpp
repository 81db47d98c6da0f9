/* The cost a pooled connector adds to each message: lending a pool
 * address to a sent message (a conversation that already has its session
 * keeps it) and readdressing a partner's reply, with 1,000 addresses per
 * pool and 100,000 live sessions, on one pool or spread over four, from
 * one thread or several (thread t works on pool t % pools). Sessions are
 * kept in memory only (PERSISTFILES=0). */
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "benchworld.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "routing/satpool.h"

namespace {

constexpr int kSources = 1000;
constexpr int kDestinations = 100;
constexpr int kSessions = kSources * kDestinations;

std::string source_of(int i) { return "4611" + std::to_string(100000 + i % kSources); }
std::string dest_of(int i) { return "4670" + std::to_string(100000 + i / kSources); }

struct Pooled {
    connectorchild_t* cc;
    std::vector<std::string> lent; /* the address of session i */
};

void set_long(dynconf3_t* conf, conf_name_t key, long value)
{
    conf_value_t* v = dc3_value_create(0);
    v->long_value = value;
    dc3_append_value(conf, key, v);
}

/* Pool "one" holds every session; "four0" to "four3" a quarter each. */
struct World {
    Pooled one;
    Pooled four[4];
    World()
    {
        zekbench::init_runtime();
        ZEK_RELAXED_STORE(sat_loglevel, LOG_ERROR);
        satpool_setup();
        dynconf3_t* conf = dc3_create();
        set_long(conf, CONF_PERSISTFILES, 0);
        const char* names[] = {"one", "four0", "four1", "four2", "four3"};
        for (int p = 0; p < 5; p++) {
            dc3_start_section(conf, CONF_SECTION_SATPOOL, names[p]);
            conf_value_t* v = dc3_value_create(0);
            std::string range = std::to_string(p + 1) + "000-" + std::to_string(p + 1) + "999";
            v->string_value = vbuf_createbuf(range.c_str());
            dc3_append_value(conf, CONF_SAT_ADDRESSRANGE, v);
            dc3_end_section(conf);
        }
        dynconf3_use(conf);
        satpool_createall(conf, 0);
        fill(&one, "one", kSessions);
        for (int p = 0; p < 4; p++)
            fill(&four[p], names[p + 1], kSessions / 4);
    }
    static void fill(Pooled* pooled, const char* name, int sessions)
    {
        connector_t* c = zekbench::connector_outgoing(name);
        c->satpool_create = satpool_find(name);
        c->satpool_lookup_in = pbuf_create(1, 1, PBUF_NOTOWNED);
        pbuf_append(c->satpool_lookup_in, c->satpool_create);
        pooled->cc = connectorchild_create(c, 0);
        for (int i = 0; i < sessions; i++) {
            QE* qe = qe_create();
            vbuf_t* s = vbuf_createbuf(source_of(i).c_str());
            vbuf_t* d = vbuf_createbuf(dest_of(i).c_str());
            sat_create(pooled->cc, qe, 0, s, d);
            pooled->lent.emplace_back(vbuf_notnull(s));
            vbuf_destroy(s);
            vbuf_destroy(d);
            qe_free(qe);
        }
    }
    Pooled& pooled(int pools, int thread) { return pools == 1 ? one : four[thread % 4]; }
};

World& world()
{
    static World w;
    return w;
}

/* Runs op over the sessions of the pooled connector in a scattered
 * order, with the source and destination addresses address(n) gives. */
template <typename Addresses, typename Op>
void run_over_sessions(benchmark::State& state, Addresses address, Op op)
{
    Pooled& p = world().pooled(static_cast<int>(state.range(0)), state.thread_index());
    const int sessions = static_cast<int>(p.lent.size());
    long long i = state.thread_index() * 7919LL;
    QE* qe = qe_create();
    vbuf_t* s = vbuf_create(32, 0);
    vbuf_t* d = vbuf_create(32, 0);
    for (auto _ : state) {
        int n = static_cast<int>((i++ * 104729LL) % sessions);
        auto [source, dest] = address(p, n);
        vbuf_init(s);
        vbuf_append(s, source.c_str());
        vbuf_init(d);
        vbuf_append(d, dest.c_str());
        benchmark::DoNotOptimize(op(p.cc, qe, s, d));
    }
    vbuf_destroy(s);
    vbuf_destroy(d);
    qe_free(qe);
    state.SetItemsProcessed(state.iterations());
}

/* A further message of a conversation: its session found and renewed. */
void BM_Lend(benchmark::State& state)
{
    run_over_sessions(
        state, [](Pooled&, int n) { return std::pair{source_of(n), dest_of(n)}; },
        [](connectorchild_t* cc, QE* qe, vbuf_t* s, vbuf_t* d) { return sat_create(cc, qe, 0, s, d); });
}

/* The partner's reply to the lent address, readdressed to the sender. */
void BM_Reply(benchmark::State& state)
{
    run_over_sessions(
        state, [](Pooled& p, int n) { return std::pair{dest_of(n), p.lent[static_cast<size_t>(n)]}; },
        [](connectorchild_t* cc, QE* qe, vbuf_t* s, vbuf_t* d) { return sat_restore(cc, qe, 1, s, d); });
}

void setup(const benchmark::State&) { world(); }

BENCHMARK(BM_Lend)->ArgName("pools")->Arg(1)->Arg(4)->Threads(1)->Threads(4)->UseRealTime()->Setup(setup);
BENCHMARK(BM_Reply)->ArgName("pools")->Arg(1)->Arg(4)->Threads(1)->Threads(4)->UseRealTime()->Setup(setup);

}  // namespace
