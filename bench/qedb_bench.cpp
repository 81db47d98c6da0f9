/* The stores on the path of every message: saving a queue entry when it
 * is queued and removing it when it leaves (entries per second, Tokyo
 * Cabinet and LevelDB), recording a routed message's status (one thread
 * and eight at once), and drawing message ids with the default IDWINDOW
 * of 1 (a flush to disk per id) and with larger windows. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "base/util.h"
#include "model/conffile.h"
#include "store/qedb.h"
#include "store/qeinfodb.h"
#include "store/qeservice.h"
#include "store/seqno.h"
#include "model/spooldir.h"
#include "model/dynconf3.h"
#include "model/xlp.h"

namespace {

/* A spool directory of its own for one benchmark run. */
class Spool {
public:
    Spool()
    {
        char tmpl[] = "/tmp/zek-store-bench-XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        spooldir = path_.data();
        zekdir = path_.data();
        ZEK_RELAXED_STORE(xloglevel, LOG_ERROR);
        vbuf_init_cache();
        xlp_init_options();
        dynconf3_init();
    }
    ~Spool()
    {
        dynconf3_destroy();
        xlp_options_shutdown();
        spooldir = nullptr;
        zekdir = nullptr;
        std::error_code ec;
        if (path_ != "/tmp")
            std::filesystem::remove_all(path_, ec);
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

private:
    std::string path_;
};

/* An entry as a client submits it: addresses, a text and a few options. */
QE* sample_entry(long n)
{
    QE* qe = qe_create();
    char id[32];
    snprintf(id, sizeof id, "%ld", 1000000 + n);
    qe_option_add(qe, QE_KEY_ID, id);
    qe_option_add(qe, QE_KEY_SOURCEADDR, "+46701234567");
    qe_option_add(qe, QE_KEY_DESTADDR, "+46709876543");
    qe_option_add(qe, QE_KEY_MESSAGE, "Your verification code is 123456. It expires in ten minutes.");
    qe_option_addint(qe, QE_KEY_DLR, 1);
    qe_option_add(qe, QE_KEY_USERNAME, "customer");
    qe_option_add(qe, QE_KEY_CONNECTOR, "xlp-in");
    return qe;
}

void open_store(backend_t backend)
{
    qe_db_setbackend(backend);
    if (qe_db_init() != 0)
        abort();
}

void BM_QeSave(benchmark::State& state)
{
    Spool spool;
    open_store(static_cast<backend_t>(state.range(0)));
    long n = 0;
    for (auto _ : state) {
        QE* qe = sample_entry(n++);
        benchmark::DoNotOptimize(qe_db_save(nullptr, qe, nullptr));
        qe_free2(qe, 0);
    }
    qe_db_shutdown();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) == BACKEND_TC ? "tokyocabinet" : "leveldb");
}

void BM_QeSaveAndRemove(benchmark::State& state)
{
    Spool spool;
    open_store(static_cast<backend_t>(state.range(0)));
    long n = 0;
    for (auto _ : state) {
        QE* qe = sample_entry(n++);
        qe_db_save(nullptr, qe, nullptr);
        benchmark::DoNotOptimize(qe_db_remove(qe));
        qe_free2(qe, 0);
    }
    qe_db_shutdown();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) == BACKEND_TC ? "tokyocabinet" : "leveldb");
}

/* The timed loop of one of several threads: each saves its own entries
 * through save. */
template <typename Save> void save_each(benchmark::State& state, Save save)
{
    long n = static_cast<long>(state.thread_index()) * 100000000L;
    for (auto _ : state) {
        QE* qe = sample_entry(n++);
        benchmark::DoNotOptimize(save(qe));
        qe_free2(qe, 0);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) == BACKEND_TC ? "tokyocabinet" : "leveldb");
}

/* Set up by the first thread before the timed loop, which all threads
 * enter together, and taken down by it after the loop. */
Spool* save_spool = nullptr;

/* Connector threads saving at once, each its own entries. */
void BM_QeSaveThreads(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        save_spool = new Spool;
        open_store(static_cast<backend_t>(state.range(0)));
    }
    save_each(state, [](QE* qe) { return qe_db_save(nullptr, qe, nullptr); });
    if (state.thread_index() == 0) {
        qe_db_shutdown();
        delete save_spool;
    }
}

Spool* status_spool = nullptr;

/* Routing threads recording the status of new messages at once, each its
 * own ids. */
void BM_StatusSaveThreads(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        status_spool = new Spool;
        qeinfo_db_setbackend(static_cast<backend_t>(state.range(0)));
        if (qeinfo_db_init() != 0)
            abort();
    }
    save_each(state, [](QE* qe) { return qeinfo_db_update(qe, 1); });
    if (state.thread_index() == 0) {
        qeinfo_db_shutdown();
        delete status_spool;
    }
}

Spool* id_spool = nullptr;
dynconf3_t* id_conf = nullptr;

void BM_DrawIds(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        id_spool = new Spool;
        id_conf = dc3_create();
        conf_value_t* window = dc3_value_create(0);
        window->long_value = state.range(0);
        dc3_append_value(id_conf, CONF_IDWINDOW, window);
        if (qe_seqno_init(id_conf, BACKEND_LEVELDB) != 0)
            abort();
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(getseqno2());
    if (state.thread_index() == 0) {
        qe_seqno_shutdown();
        dynconf3_free(id_conf);
        delete id_spool;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("IDWINDOW " + std::to_string(state.range(0)));
}

/* Wall-clock time: the cost is mostly waiting for the disk. */
BENCHMARK(BM_QeSave)->Arg(BACKEND_TC)->Arg(BACKEND_LEVELDB)->UseRealTime();
BENCHMARK(BM_QeSaveAndRemove)->Arg(BACKEND_TC)->Arg(BACKEND_LEVELDB)->UseRealTime();
BENCHMARK(BM_QeSaveThreads)->Arg(BACKEND_TC)->Arg(BACKEND_LEVELDB)->Threads(8)->UseRealTime();
BENCHMARK(BM_StatusSaveThreads)->Arg(BACKEND_TC)->Arg(BACKEND_LEVELDB)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DrawIds)->Arg(1)->Arg(100)->Arg(10000)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
