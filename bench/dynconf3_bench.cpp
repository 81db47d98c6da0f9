/* Reading every connector key of a configuration whose connectors inherit
 * in one long chain (each from the one before), as the start-up does:
 * the time per connector should stay flat as the chain grows. */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/vbuf.h"
#include "model/conffile.h"
#include "model/dynconf3.h"

namespace {

void add_long(dynconf3_t* conf, conf_name_t key, long v)
{
    conf_value_t* value = dc3_value_create(0);
    value->long_value = v;
    dc3_append_value(conf, key, value);
}

void add_string(dynconf3_t* conf, conf_name_t key, const char* text)
{
    conf_value_t* value = dc3_value_create(0);
    value->string_value = vbuf_createbuf(text);
    dc3_append_value(conf, key, value);
}

void BM_ReadEveryKeyOfAnInheritChain(benchmark::State& state)
{
    dynconf3_init();
    const int levels = static_cast<int>(state.range(0));
    dynconf3_t* conf = dc3_create();
    std::vector<conf_section_t*> sections;
    for (int i = 0; i < levels; i++) {
        std::string name = "c" + std::to_string(i);
        std::string parent = "c" + std::to_string(i - 1);
        sections.push_back(dc3_start_section(conf, CONF_SECTION_CONNECTOR, name.c_str()));
        if (i > 0)
            add_string(conf, CONF_CONNECTOR_INHERIT, parent.c_str());
        else
            add_long(conf, CONF_CONNECTOR_LOGLEVEL, 5);
        dc3_end_section(conf);
    }
    for (auto _ : state) {
        /* Adding a value starts every reading afresh, as a new
         * configuration does. */
        dc3_start_section(conf, CONF_SECTION_CONNECTOR, "c0");
        add_long(conf, CONF_CONNECTOR_PDULOG, 1);
        dc3_end_section(conf);
        long sum = 0;
        for (conf_section_t* section : sections)
            for (int key = CONF_NO_NAME + 1; key < CONF_NAME_COUNT; key++)
                sum += dynconf3_section_get_long_value(section, static_cast<conf_name_t>(key), 0);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * levels);
    dynconf3_free(conf);
    dynconf3_destroy();
}
BENCHMARK(BM_ReadEveryKeyOfAnInheritChain)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
