/* The cost of the plug-in documents: the EEI encoding and decoding of a
 * call with 20 options and a table of 50 connectors, the decoding of a
 * script server's answer to it, and the JSON document of a web-service
 * plug-in call with 10 and 200 connectors configured (written on a pool
 * thread, whose tables are reused within a second, so the cost should not
 * grow with the connector count). */
#include <benchmark/benchmark.h>

#include <string>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/mem.h"
#include "connector/connector.h"
#include "extension/eei/eeidata.h"
#include "extension/plugin/plugin.h"
#include "extension/plugin/pluginhttp.h"
#include "extension/pluginconfig.h"
#include "model/xlp.h"
#include "model/xlpkeys.h"

namespace {

struct World {
    World()
    {
        vbuf_init_cache();
        xlp_init_options();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL, avl_register);
    }
};

void ensure_world()
{
    static World world;
    (void)world;
}

int connectors_made = 0;

void ensure_connectors(int n)
{
    for (; connectors_made < n; connectors_made++)
        connector_add(connector_create(("smsc-" + std::to_string(connectors_made)).c_str()));
}

QE* call_entry()
{
    QE* qe = qe_create_at2(1000, 0);
    qe_option_add(qe, XLP_KEY_DESTADDR, "4670000001");
    qe_option_add(qe, XLP_KEY_SOURCEADDR, "4612345");
    qe_option_add(qe, XLP_KEY_MESSAGE, "a message of some ordinary length, as most are");
    for (int i = 0; i < 12; i++)
        qe_option_add(qe, 4000 + i, "value");
    qe_option_add(qe, XLP_KEY_EXTRA_DESTADDR, "4670000002");
    qe_option_add(qe, XLP_KEY_EXTRA_DESTADDR, "4670000003");
    return qe;
}

eei_data_t* call_record(QE* qe)
{
    eei_data_t* d = eei_data_create(EEI_CMD_CALL);
    vbuf_append(&d->function_name, "before_send");
    d->qe_client = qe;
    for (int i = 0; i < 50; i++) {
        eei_named_value_t* c = eei_named_value_create_map(("smsc-" + std::to_string(i)).c_str(), -1);
        pbuf_append(&c->values, eei_named_value_create_int("protocol", 8));
        pbuf_append(&c->values, eei_named_value_create_int("queuesize", i * 10));
        pbuf_append(&c->values, eei_named_value_create_decimal("qstat1", 1.5));
        eei_append_pair(&d->connectors, c);
    }
    return d;
}

void BM_EeiSerialize(benchmark::State& state)
{
    ensure_world();
    QE* qe = call_entry();
    eei_data_t* d = call_record(qe);
    for (auto _ : state) {
        size_t len = 0;
        uint8_t* bytes = eei_serialize(d, &len);
        benchmark::DoNotOptimize(bytes);
        zek_free(bytes);
    }
    eei_data_free(d);
    qe_free2(qe, 0);
}
BENCHMARK(BM_EeiSerialize);

/* Decodes the encoding of d, and frees what it read, for each round. */
void decode_rounds(benchmark::State& state, const eei_data_t* d)
{
    size_t len = 0;
    uint8_t* bytes = eei_serialize(d, &len);
    for (auto _ : state) {
        eei_data_t* back = eei_deserialize(bytes, len);
        benchmark::DoNotOptimize(back);
        eei_data_free(back);
    }
    zek_free(bytes);
}

void BM_EeiDeserialize(benchmark::State& state)
{
    ensure_world();
    QE* qe = call_entry();
    eei_data_t* d = call_record(qe);
    decode_rounds(state, d);
    eei_data_free(d);
    qe_free2(qe, 0);
}
BENCHMARK(BM_EeiDeserialize);

/* What a script server answers a call with: the result, a route and the
 * message's 20 options, some of them changed. */
void BM_EeiDeserializeReply(benchmark::State& state)
{
    ensure_world();
    eei_data_t* d = eei_data_create(EEI_CMD_CALL_RESP);
    d->result = 1;
    vbuf_append(&d->route, "smsc-1");
    eei_append_string(&d->qe_server, "DESTADDR", -1, "4670000001", 10);
    eei_append_string(&d->qe_server, "SOURCEADDR", -1, "4612345", 7);
    const std::string message = "a message of some ordinary length, as most are";
    eei_append_string(&d->qe_server, "MESSAGE", -1, message.data(), static_cast<int>(message.size()));
    for (int i = 0; i < 15; i++)
        eei_append_string(&d->qe_server, ("0x" + std::to_string(4000 + i)).c_str(), -1, "value", 5);
    eei_append_int(&d->qe_server, "MSGCLASS", -1, 1);
    eei_append_int(&d->qe_server, "CHARCODE", -1, 0);
    decode_rounds(state, d);
    eei_data_free(d);
}
BENCHMARK(BM_EeiDeserializeReply);

void BM_WebPluginDocument(benchmark::State& state)
{
    ensure_world();
    ensure_connectors(static_cast<int>(state.range(0)));
    http_pluginconfig_t* plugin = http_pluginconfig_create();
    pluginthread_t* t = pluginthread_create(0, plugin);
    t->thread_obj = plugin_http_thread_start(nullptr, plugin);
    QE* qe = call_entry();
    pluginrequest_t* r = pluginrequest_create(2, nullptr, qe);
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) {
        vbuf_init(&out);
        plugin_http_document(t, r, &out, 1);
        benchmark::DoNotOptimize(out.ptr);
    }
    vbuf_freeptr(&out);
    pluginrequest_free(r);
    qe_free2(qe, 0);
    plugin_http_thread_stop(t->thread_obj);
    pluginthread_free(t);
    http_pluginconfig_free(plugin);
}
BENCHMARK(BM_WebPluginDocument)->Arg(10)->Arg(200);

}  // namespace
