/* The request builders of outgoing HTTP connectors: the keyword form and
 * the JSON object of a 160-character message with a few further options,
 * and the URL template of an HLR look-up. Each should take microseconds:
 * an instance sends thousands of messages a second. */
#include <benchmark/benchmark.h>

#include <string>

#include "base/charset.h"
#include "base/mem.h"
#include "base/vbuf.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "internet/http/httpformat.h"
#include "model/message.h"
#include "model/xlp.h"
#include "model/xlpkeys.h"

namespace {

/* One message as an outgoing connector unpacks it. */
struct BenchMessage {
    message_t* m = message_create();
    BenchMessage()
    {
        static const bool dictionary = [] {
            xlp_init_options();
            return true;
        }();
        (void)dictionary;
        m->id = xstrdup("1797284596000123");
        m->msgclass = -1;
        m->messagetype = XLP_MSGTYPE_NORMAL;
        m->charcode = CHARCODE_LATIN1;
        m->dlr = 1;
        vbuf_append(&m->sourceaddr, "Zek");
        vbuf_append(&m->destaddr, "4912345678");
        std::string text(160, 'a');
        for (size_t i = 0; i < text.size(); i += 7)
            text[i] = ' ';
        vbuf_append2(&m->message, text.data(), static_cast<int>(text.size()));
        xlp_option_add(&m->oh, XLP_KEY_KEYWORD, "news");
        xlp_option_add(&m->oh, XLP_KEY_ORIGIN, "web");
    }
    ~BenchMessage() { message_free(m); }
};

/* Times build, which writes one request of the message into out. */
template <typename Build>
void time_builder(benchmark::State& state, Build build)
{
    BenchMessage msg;
    vbuf_t out;
    vbuf_init3(&out, 1024, 1024);
    for (auto _ : state) {
        vbuf_init(&out);
        build(&out, msg.m);
        benchmark::DoNotOptimize(vbuf_tostring(&out));
    }
    vbuf_freeptr(&out);
}

void BM_KeywordForm(benchmark::State& state)
{
    time_builder(state, [](vbuf_t* out, message_t* m) { http_gendata_xlp(out, "&", 1, nullptr, m); });
}
BENCHMARK(BM_KeywordForm);

void BM_JsonObject(benchmark::State& state)
{
    time_builder(state, [](vbuf_t* out, message_t* m) { http_json_body(out, m, nullptr); });
}
BENCHMARK(BM_JsonObject);

void BM_UrlTemplate(benchmark::State& state)
{
    connector_t* c = connector_create("bench");
    connectorchild_t* cc = connectorchild_create(c, 0);
    time_builder(state, [cc](vbuf_t* out, message_t* m) {
        http_dynamic_fill(cc, "/hlr?msisdn={DESTADDR}&id={ID}&text={MESSAGE/utf8}", m, out);
    });
    connectorchild_destroy(cc);
    connector_free(c);
}
BENCHMARK(BM_UrlTemplate);

}  // namespace
