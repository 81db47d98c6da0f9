/* The logging service under load: lines per second with 8 threads writing
 * to several facilities at once, and the cost of a line below the level,
 * which must stay a bare comparison (no lock, no allocation, no clock). */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/log.h"

namespace {

/* A log directory of its own for one benchmark run, with the main loop's
 * once-a-second flushing rather than a flush per line, and files kept
 * small enough that a long run does not fill the disk. */
class LogDirectory {
public:
    LogDirectory()
    {
        char tmpl[] = "/tmp/zek-log-bench-XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("ZEKLOGDIR", path_.c_str(), 1);
        logserver_alloc();
        log_enable_flushlogs();
        rotate_params_t params = {0, 16 * 1024 * 1024, 1};
        log_set_rotate_params(&params, &params);
        ZEK_RELAXED_STORE(xloglevel, LOG_INFO);
    }
    ~LogDirectory()
    {
        logserver_free();
        unsetenv("ZEKLOGDIR");
        std::error_code ec;
        if (path_ != "/tmp")
            std::filesystem::remove_all(path_, ec);
    }
    LogDirectory(const LogDirectory&) = delete;
    LogDirectory& operator=(const LogDirectory&) = delete;

private:
    std::string path_;
};

LogDirectory* directory = nullptr;

/* Each thread writes general, connector, database and service lines in
 * turn, as the instance threads of a busy server do. */
void BM_LinesPerSecond(benchmark::State& state)
{
    if (state.thread_index() == 0)
        directory = new LogDirectory;
    const std::string connector = "c" + std::to_string(state.thread_index() % 4);
    long n = 0;
    for (auto _ : state) {
        switch (n % 4) {
        case 0:
            xlog(LOG_INFO, "%s: queued message id=%ld for %s\n", __func__, n, connector.c_str());
            break;
        case 1:
            xlog_cb3(nullptr, nullptr, connector.c_str(), nullptr, LOGFACILITY_CONNECTOR | LOG_INFO,
                     "%s: %s sent id=%ld\n", __func__, connector.c_str(), n);
            break;
        case 2:
            xlog_cb3(nullptr, nullptr, "main", nullptr, LOGFACILITY_DB | LOG_INFO, "%s: INSERT row %ld\n",
                     __func__, n);
            break;
        default:
            xlog_cb3(nullptr, nullptr, "credits", nullptr, LOGFACILITY_SERVICE | LOG_INFO,
                     "%s: request %ld answered\n", __func__, n);
            break;
        }
        n++;
    }
    state.counters["lines"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (state.thread_index() == 0) {
        delete directory;
        directory = nullptr;
    }
}
BENCHMARK(BM_LinesPerSecond)->Threads(1)->Threads(8)->UseRealTime();

/* A DEBUG line while the level is INFO. */
void BM_SuppressedLine(benchmark::State& state)
{
    if (state.thread_index() == 0)
        directory = new LogDirectory;
    long n = 0;
    for (auto _ : state) {
        xlog(LOG_DEBUG, "%s: not written %ld\n", __func__, n);
        n++;
    }
    state.counters["lines"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (state.thread_index() == 0) {
        delete directory;
        directory = nullptr;
    }
}
BENCHMARK(BM_SuppressedLine)->Threads(1)->Threads(8);

}  // namespace
