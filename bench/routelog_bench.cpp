/* The route log on the path of every message: a message logged when it
 * is queued, updated when it is sent and by its receipt, from 4 threads
 * at once. On the local message-status store (LevelDB), and with
 * ROUTELOGDB against the MariaDB server named by ZEK_TEST_MYSQL_* (skipped
 * when they are not set). Each iteration of a thread hands 1000 messages'
 * writes (three statements each in the database) to the writer and waits
 * until they are written, so the rate is the store's, not the hand-off's. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/threadtype.h"
#include "base/util.h"
#include "db/db.h"
#include "db/db_mysql.h"
#include "model/conffile.h"
#include "model/dynconf3.h"
#include "model/spooldir.h"
#include "model/xlp.h"
#include "routing/dlr.h"
#include "routing/routelog.h"
#include "store/qeinfodb.h"

namespace {

// Times the route log from several threads: a setup callback builds one World, which prepares the
// process-wide state and opens the log, log_batches pushes messages through log_one, and the
// teardown callback deletes the World. The threads share the log and next_id, which is atomic so
// that no two messages get the same id. The World must stand before the first log_one, as the
// routelog functions take no handle and work on the state it set up. In the database variant, a
// World that failed to open makes the benchmark skip.
std::atomic<long> next_id{1000000};

/* A spool directory of its own and the route log opened on it. */
class World {
public:
    explicit World(bool indb)
    {
        char tmpl[] = "/tmp/zek-routelog-bench-XXXXXX";
        // mkdtemp fills in the X's of tmpl in place; if it fails, the shared /tmp serves instead.
        path_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        // spooldir and zekdir borrow path_'s buffer, so path_ must not change while the World
        // lives.
        spooldir = path_.data();
        zekdir = path_.data();
        ZEK_RELAXED_STORE(xloglevel, LOG_ERROR);
        vbuf_init_cache();
        xlp_init_options();
        list_add_registrar(LISTTYPE_LL, ll_register);
        dynconf3_init();
        zekthread_init();
        qeinfo_db_setbackend(BACKEND_LEVELDB);
        conf_ = dc3_create();
        // Returning here leaves ok_ false, which is what BM_RouteLogDatabase tests.
        if (indb && !open_database())
            return;
        set(CONF_ROUTELOGSIZE, 100000);
        if (indb)
            set(CONF_ROUTELOGDB, 1);
        ok_ = routelog_init(conf_) == 0 && routelog_load() == 0;
    }
    // The route log goes first, while the database profile and the configuration it was opened on
    // still exist; the directory goes last.
    ~World()
    {
        routelog_destroy();
        if (globalprofile != nullptr) {
            // run sends its statement through globalprofile, so the tables are dropped before the
            // pointer is cleared and the pools shut down.
            run("DROP TABLE IF EXISTS bench_routelog, bench_messagebody, bench_messageoption");
            globalprofile = nullptr;
            pools_shutdown();
            db_destroy();
            db_clear_registrars();
        }
        zekthread_shutdown();
        dynconf3_free(conf_);
        dynconf3_destroy();
        xlp_options_shutdown();
        spooldir = nullptr;
        zekdir = nullptr;
        std::error_code ec;
        // The fallback /tmp is not ours to delete. With ec, a failed removal is reported there
        // instead of thrown out of the destructor.
        if (path_ != "/tmp")
            std::filesystem::remove_all(path_, ec);
    }
    // A copy would tear down the same process-wide state and directory a second time.
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    bool ok() const { return ok_; }

private:
    void set(conf_name_t key, long value)
    {
        conf_value_t* v = dc3_value_create(0);
        v->long_value = value;
        dc3_append_value(conf_, key, v);
    }
    void set_text(conf_name_t key, const char* text)
    {
        conf_value_t* v = dc3_value_create(0);
        v->string_value = vbuf_createbuf(text);
        dc3_append_value(conf_, key, v);
    }
    static std::string env(const char* name)
    {
        // getenv gives null for an unset variable, from which a std::string must not be built, so
        // unset reads as empty.
        const char* v = std::getenv(name);
        return v != nullptr ? v : "";
    }
    bool open_database()
    {
        if (env("ZEK_TEST_MYSQL_HOST").empty())
            return false;
        db_add_registrar(0, "MYSQL", db_mysql_register);
        // Must agree with the bench_ names spelled out in the DROP and CREATE statements.
        set_text(CONF_TABLE_PREFIX, "bench_");
        dc3_start_section(conf_, CONF_SECTION_DB, "p");
        set_text(CONF_DB_TYPE, "MYSQL");
        set_text(CONF_DB_HOST, env("ZEK_TEST_MYSQL_HOST").c_str());
        set(CONF_DB_PORT, std::atol(env("ZEK_TEST_MYSQL_PORT").c_str()));
        set_text(CONF_DB_USERNAME, env("ZEK_TEST_MYSQL_USER").c_str());
        set_text(CONF_DB_PASSWORD, env("ZEK_TEST_MYSQL_PASSWORD").c_str());
        set_text(CONF_DB_DBNAME, env("ZEK_TEST_MYSQL_DATABASE").c_str());
        dc3_end_section(conf_);
        if (db_createall(conf_) != 0)
            return false;
        globalprofile = db_findprofile("p");
        if (globalprofile == nullptr)
            return false;
        globalprofile_schema = 46;
        std::ifstream in(ZEK_SOURCE_DIR "/sql/zek.sql");
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        // Tables left by an interrupted run would make the plain CREATE TABLE below fail.
        run("DROP TABLE IF EXISTS bench_routelog, bench_messagebody, bench_messageoption");
        for (const char* table : {"routelog", "messagebody", "messageoption"}) {
            std::string head = std::string("CREATE TABLE IF NOT EXISTS ") + table + " (";
            // The column list is what stands between head and the next ");". For "CREATE TABLE IF
            // NOT EXISTS routelog (a INT);" at from = 0, head is 37 characters and to is 42, so
            // the 5 characters "a INT" are kept. An unreadable file leaves text empty and ends in
            // the false return as well.
            size_t from = text.find(head);
            size_t to = text.find(");", from);
            if (from == std::string::npos || to == std::string::npos)
                return false;
            run("CREATE TABLE bench_" + std::string(table) + " (" +
                text.substr(from + head.size(), to - from - head.size()) + ")");
        }
        return true;
    }
    static void run(const std::string& sql)
    {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, sql.c_str());
        db_run_sql(globalprofile, &text);
        vbuf_freeptr(&text);
    }

    std::string path_;
    dynconf3_t* conf_ = nullptr;
    bool ok_ = false;
};

// Written only by the setup and teardown callbacks, which run before and after the benchmark
// threads, so the threads read it without a lock.
World* world = nullptr;

QE* sample_entry(long n)
{
    QE* qe = qe_create();
    char id[32];
    std::snprintf(id, sizeof id, "%ld", n);
    qe_option_add(qe, QE_KEY_ID, id);
    qe_option_add(qe, QE_KEY_SOURCEADDR, "+46701234567");
    qe_option_add(qe, QE_KEY_DESTADDR, "+46709876543");
    qe_option_add(qe, QE_KEY_MESSAGE, "Your verification code is 123456. It expires in ten minutes.");
    qe_option_addint(qe, QE_KEY_DLR, 1);
    qe_option_add(qe, QE_KEY_USERNAME, "customer");
    qe_option_add(qe, QE_KEY_CONNECTOR, "xlp-in");
    qe_option_addtime(qe, QE_KEY_STARTSECS, 1700000000);
    return qe;
}

/* One message's life in the log: queued, sent, reported. */
void log_one(dlrinfo_t* info)
{
    QE* qe = sample_entry(next_id++);
    routelog_add(qe, XLP_STATUS_QUEUED, "smsc", 0, 0);
    qe_option_replace(qe, QE_KEY_SMSCID, "C-1");
    routelog_update(qe, XLP_STATUS_RELAYED, "smsc", 0, 0);
    // The receipt finds the message by its id, read from qe, so this must come before qe_free.
    routelog_updatestatus(qe_id_s(qe), info);
    qe_free(qe);
}

void setup(bool indb, const benchmark::State& state)
{
    if (state.thread_index() == 0)
        world = new World(indb);
}

void teardown(const benchmark::State& state)
{
    if (state.thread_index() == 0) {
        delete world;
        world = nullptr;
    }
}

// The local run logs 4 x 20 x 1000 = 80,000 messages and the database run 4 x 5 x 1000 = 20,000,
// both below the ROUTELOGSIZE of 100,000.
constexpr int kBatch = 1000;

/* Each iteration logs kBatch messages and waits until they are written. */
void log_batches(benchmark::State& state)
{
    dlrinfo_t* info = dlrinfo_create();
    info->status = XLP_STATUS_DELIVERED;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++)
            log_one(info);
        routelog_flush();
    }
    dlrinfo_free(info);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_RouteLogLocal(benchmark::State& state) { log_batches(state); }
// Real time is measured because the threads wait for the writer, whose work their own CPU time
// would not show.
BENCHMARK(BM_RouteLogLocal)
    ->Threads(4)
    ->UseRealTime()
    ->Iterations(20)
    ->Setup([](const benchmark::State& s) { setup(false, s); })
    ->Teardown(teardown);

void BM_RouteLogDatabase(benchmark::State& state)
{
    if (world == nullptr || !world->ok()) {
        state.SkipWithError("no MariaDB server: ZEK_TEST_MYSQL_* is not set");
        // After SkipWithError this loop yields no iterations, so nothing is timed.
        for (auto _ : state) {
        }
        return;
    }
    log_batches(state);
}
BENCHMARK(BM_RouteLogDatabase)
    ->Threads(4)
    ->UseRealTime()
    ->Iterations(5)
    ->Setup([](const benchmark::State& s) { setup(true, s); })
    ->Teardown(teardown);

}  // namespace
