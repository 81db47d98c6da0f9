/* Message ids at a small IDWINDOW against the disk's own flush, in one
 * run: first a write and fdatasync of a small file, many in a row (the
 * disk on its own); then THREADS threads draw ids for SECONDS seconds, each
 * waiting for its id as a session does, while a probe thread times the
 * same small write and fdatasync a few hundred times a second beside them.
 * It prints the ids a second, the rounds (one counter write and flush
 * each), the ids a round served, the time a round took against the
 * probe's flush, and the time the counter sat idle between rounds while
 * ids waited. With --store, a thread writes LevelDB records as fast as it
 * can meanwhile, as the message store does under load.
 *
 * Usage: seqno_bench [--threads N] [--seconds S] [--window IDWINDOW] [--store]
 * e.g.   taskset -c 2-7 build/release/bench/seqno_bench --threads 50 --seconds 5
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/util.h"
#include "model/conffile.h"
#include "store/kv.h"
#include "store/seqno.h"
#include "model/spooldir.h"
#include "model/dynconf3.h"
#include "model/xlp.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t since_ns(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
}

/* One small write at offset 0 and its fdatasync, as the counter does. */
int64_t flush_once(int fd, int64_t value)
{
    char text[32];
    int n = snprintf(text, sizeof text, "%lld\n", static_cast<long long>(value));
    Clock::time_point t = Clock::now();
    if (pwrite(fd, text, static_cast<size_t>(n), 0) != n || fdatasync(fd) != 0) {
        perror("probe");
        exit(1);
    }
    return since_ns(t);
}

struct Spread {
    double p50 = 0, p90 = 0, p99 = 0, mean = 0;
};

Spread spread(std::vector<int64_t> ns)
{
    Spread s;
    if (ns.empty())
        return s;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return double(ns[std::min(ns.size() - 1, size_t(q * double(ns.size())))]) / 1e6; };
    s.p50 = at(0.5);
    s.p90 = at(0.9);
    s.p99 = at(0.99);
    double sum = 0;
    for (int64_t v : ns)
        sum += double(v);
    s.mean = sum / double(ns.size()) / 1e6;
    return s;
}

void print_spread(const char* what, const Spread& s, size_t count)
{
    std::printf("%-34s p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, mean %.3f ms (%zu)\n", what, s.p50, s.p90, s.p99,
                s.mean, count);
}

/* LevelDB records written as fast as one thread can, as the message
 * store writes while messages come in. */
void store_load(const std::atomic<bool>& stop)
{
    kv_t* kv = kv_open(KV_LEVELDB, "benchload", 0);
    if (kv == nullptr) {
        std::fprintf(stderr, "could not open the LevelDB store\n");
        exit(1);
    }
    std::string value(400, 'x');
    for (long i = 0; !stop.load(); i++) {
        std::string key = std::to_string(i);
        kv_put(kv, key.data(), key.size(), value.data(), value.size());
    }
    kv_close(kv);
}

}  // namespace

int main(int argc, char** argv)
{
    int threads = 50;
    int seconds = 5;
    long window = 1;
    bool with_store = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc)
            threads = std::max(1, atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(1, atoi(argv[++i]));
        else if (a == "--window" && i + 1 < argc)
            window = std::max(1L, atol(argv[++i]));
        else if (a == "--store")
            with_store = true;
        else {
            std::fprintf(stderr, "usage: %s [--threads N] [--seconds S] [--window IDWINDOW] [--store]\n", argv[0]);
            return 2;
        }
    }
    char tmpl[] = "/tmp/zek-seqno-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    spooldir = tmpl;
    zekdir = tmpl;
    ZEK_RELAXED_STORE(xloglevel, LOG_ERROR);
    vbuf_init_cache();
    xlp_init_options();
    dynconf3_init();
    dynconf3_t* conf = dc3_create();
    conf_value_t* value = dc3_value_create(0);
    value->long_value = window;
    dc3_append_value(conf, CONF_IDWINDOW, value);
    if (qe_seqno_init(conf, BACKEND_LEVELDB) != 0)
        return 1;

    const std::string probe_path = std::string(tmpl) + "/probe";
    int probe = open(probe_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (probe < 0) {
        perror(probe_path.c_str());
        return 1;
    }
    std::vector<int64_t> alone;
    for (int i = 0; i < 300; i++)
        alone.push_back(flush_once(probe, 1000000 + i));

    std::atomic<bool> stop{false};
    std::atomic<int64_t> drawn{0};
    std::vector<int64_t> beside;
    std::thread store;
    if (with_store)
        store = std::thread(store_load, std::cref(stop));
    std::thread prober([&] {
        for (int64_t i = 0; !stop.load(); i++) {
            beside.push_back(flush_once(probe, 2000000 + i));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int64_t rounds0 = 0, busy0 = 0;
    seqno_round_stats(&rounds0, &busy0);
    Clock::time_point began = Clock::now();
    std::vector<std::thread> drawers;
    for (int t = 0; t < threads; t++)
        drawers.emplace_back([&] {
            int64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                getseqno2();
                n++;
            }
            drawn.fetch_add(n);
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop.store(true);
    for (auto& t : drawers)
        t.join();
    const double wall = double(since_ns(began)) / 1e9;
    int64_t rounds = 0, busy = 0;
    seqno_round_stats(&rounds, &busy);
    rounds -= rounds0;
    busy -= busy0;
    prober.join();
    if (store.joinable())
        store.join();

    std::printf("IDWINDOW %ld, %d threads drawing ids for %d s%s\n", window, threads, seconds,
                with_store ? ", a LevelDB writer beside them" : "");
    print_spread("write+fdatasync on its own:", spread(alone), alone.size());
    print_spread("write+fdatasync beside the ids:", spread(beside), beside.size());
    const double n = double(drawn.load());
    std::printf("ids: %.0f a second; %lld rounds, %.1f ids a round\n", n / wall, static_cast<long long>(rounds),
                rounds > 0 ? n / double(rounds) : 0.0);
    if (rounds > 0)
        std::printf("round: %.3f ms mean in write+fdatasync; %.3f ms mean idle between rounds\n",
                    double(busy) / double(rounds) / 1e6, (wall * 1e9 - double(busy)) / double(rounds) / 1e6);

    close(probe);
    qe_seqno_shutdown();
    dynconf3_free(conf);
    dynconf3_destroy();
    std::filesystem::remove_all(tmpl);
    return 0;
}
