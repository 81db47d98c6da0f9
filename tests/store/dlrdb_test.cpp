// The delivery-report store: restart survival under both back ends, the
// rebuilt hash file, refused and damaged records, migration from the hash
// file into LevelDB, and a rebuild file that cannot be made.
#include "store/dlrdb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ll.h"
#include "base/listtype.h"
#include "base/mem.h"
#include "base/threadtype.h"
#include "base/str.h"
#include "model/xlp.h"
#include "store/fulldisk.h"
#include "store/kv.h"
#include "store/spooltest.h"

namespace {

// What the report module would hold: the records taken over by id.
std::map<std::string, dlr_t*> held;
// Records with this created time are refused at load while refuse_old.
constexpr time_t kRefused = 1;
bool refuse_old = true;

class ReportStore : public zektest::SpoolTest, public ::testing::WithParamInterface<backend_t> {
protected:
    void SetUp() override
    {
        zektest::SpoolTest::SetUp();
        vbuf_init_cache();
        xlp_init_options();
        dlr_db_hooks_t hooks = {};
        hooks.allow_load = [](dlr_t* d, time_t) { return refuse_old && d->created == kRefused ? 0 : 1; };
        refuse_old = true;
        hooks.cache_from_load = [](dlr_t* d) {
            auto it = held.find(d->id);
            if (it != held.end()) {
                dlr_free(d);
                return;
            }
            held[d->id] = d;
        };
        dlr_db_hooks_install(&hooks);
        open(GetParam());
    }
    void TearDown() override
    {
        drop_held();
        dlr_db_shutdown();
        dlr_db_setbackend(BACKEND_NONE);
        dlr_db_hooks_install(nullptr);
        xlp_options_shutdown();
        zektest::SpoolTest::TearDown();
    }
    static void drop_held()
    {
        for (auto& [id, d] : held)
            dlr_free(d);
        held.clear();
    }
    static void open(backend_t backend)
    {
        dlr_db_setbackend(backend);
        ASSERT_EQ(dlr_db_init(), 0);
    }
    // A restart: every record in memory dropped, the store loaded again.
    static void restart(backend_t backend, int readonly = 0)
    {
        drop_held();
        dlr_db_shutdown();
        open(backend);
        ASSERT_EQ(dlr_db_loadall(readonly), 0);
    }
    static dlr_t* record(const char* id, time_t created = 1000)
    {
        auto* d = static_cast<dlr_t*>(zek_calloc(1, sizeof(dlr_t)));
        d->id = xstrdup(id);
        d->created = created;
        d->keyword = xstrdup("smsc-1");
        d->flags = DLR_FLAG_CHANGED;
        return d;
    }
    // Eight threads save, remove and save again, half of them deferring
    // their saves when half_defer; then every record's last write is the
    // one found after a restart.
    static void save_and_remove_on_threads(bool half_defer);
    // Runs dlrdb_child (deferring or not) until it reported 2000 lines,
    // kills it and checks every save it reported.
    void run_killed(bool defer);
    // Saves a record and drops it from memory.
    static void store(const char* id, time_t created = 1000)
    {
        dlr_t* d = record(id, created);
        ASSERT_EQ(dlr_db_save(d), 0);
        EXPECT_EQ(d->flags & (DLR_FLAG_STORED | DLR_FLAG_CHANGED), DLR_FLAG_STORED);
        dlr_free(d);
    }
};

TEST_P(ReportStore, RecordsSurviveARestartAndRefusedOnesGo)
{
    store("a1");
    store("a2");
    store("old", kRefused);
    restart(GetParam());
    ASSERT_EQ(held.size(), 2u);
    EXPECT_STREQ(held["a1"]->keyword, "smsc-1");
    EXPECT_NE(held["a1"]->flags & DLR_FLAG_STORED, 0);

    ASSERT_EQ(dlr_db_remove(held["a1"]), 0);
    restart(GetParam());
    EXPECT_EQ(held.size(), 1u) << "a removed record stays removed; a refused one was dropped from the file";
    EXPECT_EQ(held.count("old"), 0u);
}

/* A start with helper threads unpacking the records in small batches
 * keeps every record once, packed, with its values; refused ones still
 * leave the store. */
TEST_P(ReportStore, LoadOnHelperThreadsKeepsEveryRecordPacked)
{
    constexpr int kRecords = 400;
    for (int i = 0; i < kRecords; i++)
        store(("r" + std::to_string(i)).c_str(), i % 50 == 0 ? kRefused : 1000 + i);
    const kv_unpack_tunables_t saved = kv_unpack_tunables;
    kv_unpack_tunables = {3, 5, 2};
    list_add_registrar(LISTTYPE_LL, ll_register);
    zekthread_init();
    restart(GetParam());
    zekthread_shutdown();
    list_clear_registrars();
    kv_unpack_tunables = saved;
    ASSERT_EQ(held.size(), static_cast<size_t>(kRecords - kRecords / 50));
    for (int i = 1; i < kRecords; i += 7) {
        if (i % 50 == 0)
            continue;
        dlr_t* d = held["r" + std::to_string(i)];
        ASSERT_NE(d, nullptr) << i;
        EXPECT_EQ(d->created, 1000 + i);
        EXPECT_STREQ(d->keyword, "smsc-1");
        EXPECT_NE(d->texts, nullptr) << "a loaded record's texts are packed";
    }
    restart(GetParam());
    EXPECT_EQ(held.size(), static_cast<size_t>(kRecords - kRecords / 50)) << "refused records left the store";
}

TEST_P(ReportStore, ReadOnlyLoadKeepsRefusedRecords)
{
    store("keep");
    store("old", kRefused);
    restart(GetParam(), 1);
    EXPECT_EQ(held.size(), 1u);
    refuse_old = false;
    restart(GetParam(), 1);
    EXPECT_EQ(held.size(), 2u) << "a read-only load deletes nothing";
    refuse_old = true;
    restart(GetParam(), 0);
    refuse_old = false;
    restart(GetParam(), 0);
    EXPECT_EQ(held.size(), 1u) << "a normal load dropped the refused record for good";
}

// Files written by an earlier build load unchanged.
TEST_P(ReportStore, FilesOfAnEarlierBuildLoad)
{
    dlr_db_shutdown();
    install_fixture(GetParam() == BACKEND_TC, DLR_DB_NAME);
    restart(GetParam());
    ASSERT_EQ(held.count("2001"), 1u);
    dlr_t* d = held["2001"];
    EXPECT_STREQ(d->keyword, "smsc-id-1");
    EXPECT_STREQ(d->sourceaddr, "+4670111");
    EXPECT_STREQ(d->destaddr, "+4670222");
    EXPECT_STREQ(d->connectorname, "smsc-a");
    EXPECT_EQ(d->created, 1000);
    EXPECT_EQ(d->expires, 4102444800);
}

TEST_P(ReportStore, RecordNeverStoredReachesNoBackEnd)
{
    dlr_t* d = record("never");
    EXPECT_EQ(dlr_db_remove(d), 0);
    EXPECT_EQ(d->flags & DLR_FLAG_STORED, 0);
    dlr_free(d);
}

// A record removed and saved again under its id stays; the removals and
// saves of many threads all land, each in its order.
TEST_P(ReportStore, ThreadsSavingAndRemovingAtOnceKeepEachRecordsLastWrite)
{
    ASSERT_NO_FATAL_FAILURE(save_and_remove_on_threads(false));
}

// Threads that defer their saves and wait once for a pass keep the order
// of each record's saves and removals beside threads that wait for each
// save, and the saves of a pass are written once the wait returns.
TEST_P(ReportStore, DeferredSavesKeepTheirOrderAndAreWrittenByTheWait)
{
    ASSERT_NO_FATAL_FAILURE(save_and_remove_on_threads(true));
}

void ReportStore::save_and_remove_on_threads(bool half_defer)
{
    constexpr int kThreads = 8;
    constexpr int kRecords = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, half_defer] {
            bool defer = half_defer && t % 2 == 0;
            dlr_db_defer(defer ? 1 : 0);
            for (int i = 0; i < kRecords; i++) {
                std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                dlr_t* d = record(id.c_str());
                EXPECT_EQ(dlr_db_save(d), 0);
                EXPECT_EQ(d->flags & (DLR_FLAG_STORED | DLR_FLAG_CHANGED), DLR_FLAG_STORED);
                if (i % 3 != 2) {
                    EXPECT_EQ(dlr_db_remove(d), 0);
                    EXPECT_EQ(d->flags & DLR_FLAG_STORED, 0);
                }
                if (i % 3 == 0) {
                    d->flags |= DLR_FLAG_CHANGED;
                    EXPECT_EQ(dlr_db_save(d), 0);
                }
                dlr_free(d);
                if (defer && i % 5 == 4)
                    dlr_db_await_deferred();
            }
            EXPECT_EQ(dlr_db_owed() == 0, !defer || kRecords % 5 == 0);
            dlr_db_defer(0);
            EXPECT_EQ(dlr_db_owed(), 0u);
        });
    for (std::thread& t : threads)
        t.join();
    restart(GetParam());
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kRecords; i++)
            if (i % 3 != 1)
                expected.insert("t" + std::to_string(t) + "-" + std::to_string(i));
    std::set<std::string> loaded;
    for (const auto& [id, d] : held)
        loaded.insert(id);
    EXPECT_EQ(loaded, expected);
}

// The child saves and removes on four threads until it is killed. Every
// record whose save returned and that was not removed after it is there
// after the restart, those saved again after a removal included. With
// "defer", two threads report their saves after the wait of each pass,
// every other pass waited for by a thread the saves are owed to.
TEST_P(ReportStore, KilledWhileThreadsSaveAndRemove)
{
    ASSERT_NO_FATAL_FAILURE(run_killed(false));
}

TEST_P(ReportStore, KilledWhileThreadsDeferTheirSaves)
{
    ASSERT_NO_FATAL_FAILURE(run_killed(true));
}

void ReportStore::run_killed(bool defer)
{
    dlr_db_shutdown();
    zektest::TempDir logs;
    std::vector<std::string> args = {zektest::built_program("tests/store/dlrdb_child"), spool_.path(),
                                     GetParam() == BACKEND_TC ? "tc" : "leveldb"};
    if (defer)
        args.push_back("defer");
    pid_t pid = zektest::spawn_program(args, {}, logs.file("out"), logs.file("err"));
    ASSERT_GT(pid, 0);
    auto read_out = [&] { return zektest::read_file(logs.file("out")); };
    bool busy = zektest::poll_until(
        [&] {
            std::string out = read_out();
            return std::count(out.begin(), out.end(), '\n') >= 2000;
        },
        std::chrono::seconds(60));
    kill(pid, SIGKILL);
    EXPECT_EQ(zektest::wait_program(pid, std::chrono::seconds(30)), 128 + SIGKILL)
        << zektest::read_file(logs.file("err"));
    ASSERT_TRUE(busy) << zektest::read_file(logs.file("err"));
    std::string out = read_out();
    out.erase(out.rfind('\n') + 1);  // a line cut by the kill proves nothing

    std::map<std::string, char> last;
    std::istringstream lines(out);
    std::string kind, id;
    while (lines >> kind >> id)
        last[id] = kind[0];
    open(GetParam());
    ASSERT_EQ(dlr_db_loadall(0), 0);
    int saved_again = 0;
    for (const auto& [rid, k] : last) {
        if (k != 'S')
            continue;
        EXPECT_EQ(held.count(rid), 1u) << "record " << rid << " was saved before the kill";
        saved_again += std::stol(rid.substr(rid.find('-') + 1)) % 3 == 0 ? 1 : 0;
    }
    EXPECT_GT(saved_again, 100) << "records saved again after their removal were among them";
}

INSTANTIATE_TEST_SUITE_P(Stores, ReportStore, ::testing::Values(BACKEND_LEVELDB, BACKEND_TC),
                         [](const ::testing::TestParamInfo<backend_t>& info) {
                             return info.param == BACKEND_TC ? std::string("TokyoCabinet") : std::string("LevelDB");
                         });

// A deferring thread's saves are only listed: nobody writes them before
// the thread's wait, which writes them in one batch; a removal with
// nobody writing is written at once. So a thread that saves while it
// reads (a session's reader) is never the one that writes for others.
class ReportStoreWrites : public zektest::SpoolTest {};

TEST_F(ReportStoreWrites, DeferredSavesWaitForTheirThreadsWait)
{
    vbuf_init_cache();
    xlp_init_options();
    zektest::FullDiskEnv env;
    kv_leveldb_use_env(&env);
    dlr_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(dlr_db_init(), 0);
    auto make = [](const char* id) {
        auto* d = static_cast<dlr_t*>(zek_calloc(1, sizeof(dlr_t)));
        d->id = xstrdup(id);
        d->created = 1000;
        d->flags = DLR_FLAG_CHANGED;
        return d;
    };
    const int before = env.flushes.load();
    dlr_db_defer(1);
    dlr_t* kept[3] = {make("d-1"), make("d-2"), make("d-3")};
    for (dlr_t* d : kept)
        EXPECT_EQ(dlr_db_save(d), 0);
    EXPECT_EQ(env.flushes.load(), before) << "the saves are listed, not written";
    EXPECT_NE(dlr_db_owed(), 0u);
    dlr_db_await_deferred();
    EXPECT_EQ(env.flushes.load(), before + 1) << "the wait writes them in one batch";
    dlr_db_defer(0);
    EXPECT_EQ(dlr_db_remove(kept[0]), 0);
    EXPECT_EQ(env.flushes.load(), before + 2) << "a removal is written when nobody else writes";
    for (dlr_t* d : kept)
        dlr_free(d);
    dlr_db_shutdown();
    dlr_db_setbackend(BACKEND_NONE);
    kv_leveldb_use_env(nullptr);
    xlp_options_shutdown();
}

class ReportStoreFiles : public ReportStore {};

TEST_P(ReportStoreFiles, HashFileEmptiesIntoLevelDb)
{
    store("h1");
    store("h2");
    restart(BACKEND_LEVELDB);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_NE(held["h1"]->flags & DLR_FLAG_IN_TC, 0);
    ASSERT_EQ(dlr_db_save(held["h1"]), 0);
    EXPECT_EQ(held["h1"]->flags & DLR_FLAG_IN_TC, 0) << "saved again: out of the hash file";
    EXPECT_TRUE(exists(spool("dlr.hdb")));
    ASSERT_EQ(dlr_db_remove(held["h2"]), 0);
    EXPECT_FALSE(exists(spool("dlr.hdb"))) << "the hash file goes with its last record";
    restart(BACKEND_LEVELDB);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(held.count("h1"), 1u);
}

TEST_P(ReportStoreFiles, DamagedLevelDbRecordIsSkippedAndDeleted)
{
    dlr_db_shutdown();
    open(BACKEND_LEVELDB);
    store("good");
    dlr_db_shutdown();
    kv_t* db = kv_open(KV_LEVELDB, DLR_DB_NAME, 0);
    ASSERT_NE(db, nullptr);
    const std::string junk = "not a record";
    ASSERT_EQ(kv_put(db, "bad", 3, junk.data(), junk.size()), 0);
    kv_close(db);
    open(BACKEND_LEVELDB);
    ASSERT_EQ(dlr_db_loadall(0), 0);
    EXPECT_EQ(held.size(), 1u);
    dlr_db_shutdown();
    db = kv_open(KV_LEVELDB, DLR_DB_NAME, 0);
    EXPECT_EQ(kv_foreach(db, nullptr, nullptr), 1) << "the damaged record was deleted";
    kv_close(db);
    open(BACKEND_LEVELDB);
}

TEST_P(ReportStoreFiles, HashFileOfAnEarlierBuildMovesIntoLevelDb)
{
    dlr_db_shutdown();
    install_fixture(true, DLR_DB_NAME);
    restart(BACKEND_LEVELDB);
    ASSERT_EQ(held.count("2001"), 1u);
    EXPECT_NE(held["2001"]->flags & DLR_FLAG_IN_TC, 0);
    ASSERT_EQ(dlr_db_save(held["2001"]), 0);
    EXPECT_FALSE(exists(spool("dlr.hdb"))) << "its one record moved, the old file went";
    restart(BACKEND_LEVELDB);
    ASSERT_EQ(held.count("2001"), 1u);
    EXPECT_STREQ(held["2001"]->keyword, "smsc-id-1");
    EXPECT_NE(held["2001"]->flags & DLR_FLAG_IN_LEVELDB, 0);
}

TEST_P(ReportStoreFiles, RebuildFileThatCannotBeMadeLeavesTheStoreInPlace)
{
    store("r1");
    ASSERT_EQ(mkdir(spool("dlr-rebuild.hdb").c_str(), 0700), 0) << "a directory where the rebuild file would go";
    restart(BACKEND_TC);
    EXPECT_EQ(held.size(), 1u) << "the records still load";
    EXPECT_TRUE(exists(spool("dlr.hdb")));
    restart(BACKEND_TC);
    EXPECT_EQ(held.size(), 1u) << "and the file was not replaced by an empty one";
}

INSTANTIATE_TEST_SUITE_P(Files, ReportStoreFiles, ::testing::Values(BACKEND_TC));

}  // namespace
