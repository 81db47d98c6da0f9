/* Calls into a plug-in: calls per second and the time of one call through
 * 1 and 4 library workers with 1 and 8 callers, the hand-over of a request
 * to a worker and of its answer back being what is measured (the plug-in
 * function itself returns at once); and through a pool of 4 threads, as
 * HTTP and EEI plug-ins are called, on the caller's own thread. */
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include "base/listtype.h"
#include "base/ll.h"
#include "base/pool.h"
#include "base/threadtype.h"
#include "extension/plugin/plugin.h"
#include "extension/pluginconfig.h"

namespace {

int go_on(void*, pluginrequest_t*, pluginresponse_t*) { return 0; }

/* A plug-in whose before_send is go_on, served by workers workers. */
struct Plugin {
    http_pluginconfig_t* config;
    explicit Plugin(int workers)
    {
        config = http_pluginconfig_create();
        config->lang = HTTP_PLUGIN_LANG_C;
        config->dllhandle = dlopen(nullptr, RTLD_NOW); /* any handle: no library to load */
        config->functions[PLUGIN_FUNC_BEFORE_SEND] = 1;
        config->queue = pluginq_create("bench", workers, config);
        config->queue->before_send = go_on;
        for (int i = 0; i < workers; i++) {
            pluginthread_t* t = pluginthread_create(i, config);
            pbuf_append(config->queue->threads, t);
            zekthread_create(plugin_work, t);
        }
    }
};

struct World {
    Plugin* one;
    Plugin* four;
    Plugin* pooled;
    World()
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        zekthread_init();
        plugin_tunables.wait_step_ms = 100;
        one = new Plugin(1);
        four = new Plugin(4);
        pooled = new Plugin(0);
        pluginq_set_instances(pooled->config->queue, 4);
    }
};

World& world()
{
    static World w;
    return w;
}

void call_through(benchmark::State& state, Plugin* plugin)
{
    for (auto _ : state) {
        pluginrequest_t* request = pluginrequest_create(PLUGIN_FUNC_BEFORE_SEND, nullptr, nullptr);
        benchmark::DoNotOptimize(plugin_call(plugin->config, request, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CallOneWorker(benchmark::State& state) { call_through(state, world().one); }
void BM_CallFourWorkers(benchmark::State& state) { call_through(state, world().four); }

void BM_CallThroughPool(benchmark::State& state)
{
    Plugin* plugin = world().pooled;
    for (auto _ : state) {
        pluginrequest_t* request = pluginrequest_create(PLUGIN_FUNC_BEFORE_SEND, nullptr, nullptr);
        benchmark::DoNotOptimize(plugin_call_via_pool(plugin->config, request, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CallOneWorker)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CallFourWorkers)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CallThroughPool)->Threads(1)->Threads(8)->UseRealTime();
