// Text re-encoding throughput: messages per second through recode for a
// GSM-only text, a Latin-1 text and a Cyrillic (UCS-2) text, each 160
// characters, under the SMPP output mask (GSM, Latin-1, UTF-16), and the
// same Cyrillic text under the HTTP mask (UTF-8, Latin-1).
#include <benchmark/benchmark.h>

#include <string>

#include "base/charset.h"
#include "base/vbuf.h"
#include "road/roadrecode.h"

namespace {

std::string repeat(const std::string& unit, size_t chars_per_unit, size_t chars)
{
    std::string text;
    for (size_t n = 0; n < chars; n += chars_per_unit)
        text += unit;
    return text;
}

const std::string kGsm = repeat("Hello world! ", 13, 160);
const std::string kLatin1 = repeat("Caf\xc3\xa7 ", 5, 160);
const std::string kCyrillic = repeat("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ", 7, 160);

void run(benchmark::State& state, const std::string& text, int charcode, int allowed)
{
    vbuf_t out;
    vbuf_init3(&out, 1024, 0);
    for (auto _ : state) {
        vbuf_init(&out);
        benchmark::DoNotOptimize(recode(text.data(), static_cast<int>(text.size()), charcode, &out, allowed));
    }
    vbuf_freeptr(&out);
    state.SetItemsProcessed(state.iterations());
}

void BM_RecodeGsm(benchmark::State& state) { run(state, kGsm, CHARCODE_UTF8, 0x31); }
void BM_RecodeLatin1(benchmark::State& state) { run(state, kLatin1, CHARCODE_UTF8, 0x31); }
void BM_RecodeUcs2(benchmark::State& state) { run(state, kCyrillic, CHARCODE_UTF8, 0x31); }
void BM_RecodeUtf8Http(benchmark::State& state) { run(state, kCyrillic, CHARCODE_UTF8, 0x28); }

}  // namespace

BENCHMARK(BM_RecodeGsm);
BENCHMARK(BM_RecodeLatin1);
BENCHMARK(BM_RecodeUcs2);
BENCHMARK(BM_RecodeUtf8Http);
