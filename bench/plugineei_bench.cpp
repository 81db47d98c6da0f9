/* EEI plug-in calls per second on one pool thread: each call is one
 * exchange with the thread's server process, here this program itself
 * started as the server (argv[0] "zekperl"), which answers every call at
 * once. Aim: one local exchange per call, so the rate is bounded by the
 * channel, not by the encoding. The second case carries the connector
 * table in every call (a new second each time is not arranged: it shows
 * the cost when the table is due). */
#include <benchmark/benchmark.h>
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "base/mem.h"
#include "benchworld.h"
#include "extension/plugin/plugin.h"
#include "extension/plugin/plugineei.h"
#include "extension/pluginconfig.h"
#include "model/xlpkeys.h"

namespace {

/* The server side: introduces itself, then answers each call. */
int serve(const char* url)
{
    nng_socket s;
    if (nng_pair0_open(&s) != 0 || nng_dial(s, url, nullptr, 0) != 0)
        return 3;
    eei_data_t* alive = eei_data_create(EEI_CMD_ALIVE);
    alive->function_mask = 1U << 2; /* before_send */
    eei_send(s, alive);
    eei_data_free(alive);
    eei_data_t* answer = eei_data_create(EEI_CMD_CALL_RESP);
    for (;;) {
        char* buf = nullptr;
        size_t len = 0;
        if (nng_recv(s, &buf, &len, NNG_FLAG_ALLOC) != 0)
            return 4;
        eei_data_t* got = eei_deserialize(buf, len);
        nng_free(buf, len);
        eei_cmd_t cmd = got != nullptr ? got->cmd : EEI_CMD_NOOP;
        eei_data_free(got);
        if (cmd == EEI_CMD_EXIT) {
            eei_data_free(answer);
            return 0;
        }
        eei_send(s, answer);
    }
}

std::string self_path()
{
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

void BM_EeiPluginCall(benchmark::State& state)
{
    http_pluginconfig_t* plugin = http_pluginconfig_create();
    plugin->queue = pluginq_create("bench", 1, plugin);
    plugin->filename = xstrdup("bench");
    plugin_eei_init(plugin, self_path().c_str());
    auto* thread = static_cast<pluginthread_t*>(pluginthread_for_pool(plugin));
    if (thread->thread_obj == nullptr) {
        state.SkipWithError("the server process did not start");
    } else {
        QE* qe = qe_create_at2(1000, 0);
        qe_option_add(qe, XLP_KEY_DESTADDR, "4670000001");
        qe_option_add(qe, XLP_KEY_MESSAGE, "a message of some ordinary length, as most are");
        auto* local = static_cast<plugin_eei_threadlocal_t*>(thread->thread_obj);
        for (auto _ : state) {
            if (state.range(0) != 0)
                local->connectors_sent_at = local->groups_sent_at = 0;
            pluginrequest_t* request = pluginrequest_create(PLUGIN_FUNC_BEFORE_SEND, nullptr, qe);
            pluginresponse_free(plugin_make_call(thread, request, nullptr));
            pluginrequest_free(request);
        }
        state.SetItemsProcessed(state.iterations());
        qe_free2(qe, 0);
    }
    pluginthread_for_pool_free(thread);
    http_pluginconfig_free(plugin);
}
BENCHMARK(BM_EeiPluginCall)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[0], "zekperl") == 0)
        return serve(argv[1]);
    zekbench::init_runtime();
    for (int i = 0; i < 50; i++)
        zekbench::connector_outgoing(("smsc-" + std::to_string(i)).c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
