/* The receive path under load: messages received per second from a
 * driver's entry to the target connector's queue (report wish, checks,
 * routing by the connector's route, id, queueing), with 1, 4 and 8
 * receiving sessions at once, each on its own incoming connector routing
 * to an outgoing connector of its own. Every 1024 messages the thread
 * empties its target queue outside the timing. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>

#include "benchworld.h"
#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/mem.h"
#include "connector/connectorinstall.h"
#include "connector/connectorqueue.h"
#include "road/roadreceive.h"
#include "connector/orphans.h"
#include "daemon/zekd.h"
#include "model/dynconf3.h"
#include "model/xlp.h"
#include "road/road.h"
#include "road/roadroute.h"

namespace {

constexpr int kMaxThreads = 8;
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

/* One process-wide set-up: per thread an incoming connector with one
 * session whose route is that thread's outgoing connector. */
struct World {
    connector_t* out[kMaxThreads] = {};
    connectorchild_t* session[kMaxThreads] = {};
    World()
    {
        zekbench::init_runtime();
        zekd.persistfiles = 0;
        road_route_install();
        zekbench::draw_ids_from_counter();
        for (int i = 0; i < kMaxThreads; i++) {
            out[i] = make_connector("out" + std::to_string(i), CONNECTOR_TYPE_OUTGOING);
            connector_t* in = make_connector("in" + std::to_string(i), CONNECTOR_TYPE_INCOMING);
            in->route = vbuf_createbuf(out[i]->name);
            session[i] = connectorchild_create(in, 0);
            session[i]->username = xstrdup("bench");
        }
    }
};

World& world()
{
    static World w;
    return w;
}

void drain(connector_t* c)
{
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, QUEUE_SHARED_KEY);
    list_t* list = connector_getqueue_for(c, &key, 0);
    vbuf_freeptr(&key);
    for (QE* qe; list != nullptr && (qe = static_cast<QE*>(list_extractfirst(list))) != nullptr;)
        qe_free2(qe, 0);
}

void BM_ReceiveToQueue(benchmark::State& state)
{
    World& w = world();
    int t = state.thread_index();
    connectorchild_t* cc = w.session[t];
    long n = 0;
    for (auto _ : state) {
        QE* qe = connector_createqe(cc);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "+46701234567");
        qe_option_replace(qe, QE_KEY_DESTADDR, "+46709876543");
        qe_option_replace(qe, QE_KEY_MESSAGE, "A message of a typical length for one SMS, sent through the gateway.");
        qe_option_replaceint(qe, QE_KEY_DLR, 1);
        if (connector_handle_received(cc, qe, nullptr) != 0) {
            state.SkipWithError("a message was refused");
            break;
        }
        if (++n % kDrainEvery == 0) {
            state.PauseTiming();
            drain(w.out[t]);
            state.ResumeTiming();
        }
    }
    drain(w.out[t]);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ReceiveToQueue)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
