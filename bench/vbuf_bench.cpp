/* The byte buffer's hot appenders: the short appends every log line and
 * protocol frame makes, the decimal numbers of time stamps (through the
 * two- and three-digit caches and without them) and hexadecimal dumps. */
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "base/vbuf.h"

namespace {

/* A buffer over stack storage, emptied whenever it is nearly full, as a
 * log line or a PDU under construction is. */
struct StackBuffer {
    char storage[1024];
    vbuf_t b;
    StackBuffer() { vbuf_initbuf(&b, storage, sizeof storage); }
    ~StackBuffer() { vbuf_freeptr(&b); }
    void recycle()
    {
        if (b.len > sizeof storage - 64)
            vbuf_init(&b);
    }
};

void BM_AppendShort(benchmark::State& state)
{
    StackBuffer s;
    for (auto _ : state) {
        vbuf_append(&s.b, "SMSC=");
        vbuf_appendbyte(&s.b, ';');
        s.recycle();
    }
    benchmark::DoNotOptimize(s.b.ptr);
}
BENCHMARK(BM_AppendShort);

/* Up to 15 bytes stay in the inline area and never touch the heap. */
void BM_AppendInline(benchmark::State& state)
{
    vbuf_t b;
    vbuf_init0(&b);
    for (auto _ : state) {
        vbuf_init(&b);
        vbuf_append2(&b, "0123456789", 10);
        vbuf_append2(&b, "abcde", 5);
        benchmark::DoNotOptimize(b.ptr);
    }
    vbuf_freeptr(&b);
}
BENCHMARK(BM_AppendInline);

/* A fresh buffer per iteration: growth in chunks from the inline area up
 * to a few hundred bytes. */
void BM_AppendGrowing(benchmark::State& state)
{
    for (auto _ : state) {
        vbuf_t b;
        vbuf_init0(&b);
        for (int i = 0; i < 20; i++)
            vbuf_append2(&b, "0123456789abcdef", 16);
        benchmark::DoNotOptimize(b.ptr);
        vbuf_freeptr(&b);
    }
}
BENCHMARK(BM_AppendGrowing);

/* Arguments: value, width, whether the caches are built. */
void BM_AppendInt0(benchmark::State& state)
{
    const int64_t value = state.range(0);
    const int width = static_cast<int>(state.range(1));
    if (state.range(2))
        vbuf_init_cache();
    else
        vbuf_cleanup();
    StackBuffer s;
    for (auto _ : state) {
        vbuf_appendint0(&s.b, value, width);
        s.recycle();
    }
    benchmark::DoNotOptimize(s.b.ptr);
    vbuf_cleanup();
}
BENCHMARK(BM_AppendInt0)
    ->ArgNames({"value", "width", "cache"})
    ->Args({7, 2, 1})
    ->Args({7, 2, 0})
    ->Args({42, 3, 1})
    ->Args({42, 3, 0})
    ->Args({5, -1, 1})
    ->Args({57, -1, 1})
    ->Args({570, -1, 1})
    ->Args({570, -1, 0})
    ->Args({1234567, -1, 1})
    ->Args({-5, 9, 1});

/* The time stamp of every log line: six numbers through the caches. */
void BM_AppendTm(benchmark::State& state)
{
    vbuf_init_cache();
    struct tm tm = {};
    tm.tm_year = 124;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    tm.tm_min = 30;
    tm.tm_sec = 45;
    StackBuffer s;
    for (auto _ : state) {
        vbuf_appendtm(&s.b, &tm, ' ');
        s.recycle();
    }
    benchmark::DoNotOptimize(s.b.ptr);
    vbuf_cleanup();
}
BENCHMARK(BM_AppendTm);

/* Argument: bytes per dump (a short PDU, a long one, a large body). */
void BM_AppendHex(benchmark::State& state)
{
    vbuf_init_cache();
    const std::string data(static_cast<size_t>(state.range(0)), '\xA5');
    vbuf_t b;
    vbuf_init3(&b, static_cast<int>(2 * data.size() + 1), 0);
    for (auto _ : state) {
        vbuf_init(&b);
        vbuf_appendhex2(&b, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(b.ptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    vbuf_freeptr(&b);
    vbuf_cleanup();
}
BENCHMARK(BM_AppendHex)->Arg(16)->Arg(160)->Arg(1600);

} // namespace
