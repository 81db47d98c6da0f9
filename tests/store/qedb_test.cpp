#include "store/qedb.h"

#include <gtest/gtest.h>

#include <tchdb.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ll.h"
#include "base/mem.h"
#include "base/threadtype.h"
#include "store/fulldisk.h"
#include "store/kv.h"
#include "store/qeservice.h"
#include "store/seqno.h"
#include "store/spooltest.h"
#include "store/storage.h"
#include "store/store.h"

// The connector framework, as far as the store sees it: connectors with
// one queue each, and the orphan queue.
struct connector_t {
    const char* name;
    list_t* queue;
};

namespace {

using zektest::read_file;

connector_t smsc_a = {"smsc-a", nullptr};
connector_t smsc_b = {"smsc-b", nullptr};
connector_t smsc_c = {"smsc-c", nullptr};
connector_t smsc_d = {"smsc-d", nullptr};
connector_t* const all_connectors[] = {&smsc_a, &smsc_b, &smsc_c, &smsc_d};
std::vector<QE*> orphans;
std::mutex orphans_lock;

connector_t* find_connector(const std::string& name)
{
    for (connector_t* c : all_connectors)
        if (name == c->name)
            return c;
    return nullptr;
}

void release_kept(void* qe)
{
    qe_free2(static_cast<QE*>(qe), 0);
}

// connector_load_one: queued without storing again, orphaned when the
// connector is gone.
int load_one(QE* qe, const char* connectorname, void*)
{
    if (connector_t* c = find_connector(connectorname)) {
        list_insert(c->queue, qe);
    } else {
        std::lock_guard hold(orphans_lock);
        orphans.push_back(qe);
    }
    return 0;
}

void foreach_queue(qe_db_queue_func_t func, void* arg)
{
    for (connector_t* c : all_connectors)
        func(c, c->queue, arg);
}

void foreach_orphan(qe_db_entry_func_t func, void* arg)
{
    for (QE* qe : orphans)
        func(qe, arg);
}

// What a loaded entry looks like: where it was queued and what it holds.
struct Loaded {
    std::string connector;
    std::string destaddr;
    std::string message;
    int flags;
};

class QeStoreTest : public zektest::SpoolTest {
protected:
    static void SetUpTestSuite()
    {
        vbuf_init_cache();
        xlp_init_options();
        list_add_registrar(LISTTYPE_LL, ll_register);
        storerecord_hooks_t records = {};
        records.connector_name = [](const connector_t* c) { return c->name; };
        storerecord_hooks_install(&records);
        qe_db_hooks_t hooks = {load_one, foreach_queue, foreach_orphan};
        qe_db_hooks_install(&hooks);
        store_install();
    }
    static void TearDownTestSuite()
    {
        qe_hooks_install(nullptr);
        qe_db_hooks_install(nullptr);
        storerecord_hooks_install(nullptr);
        list_clear_registrars();
        xlp_options_shutdown();
        vbuf_cleanup();
    }
    void SetUp() override
    {
        SpoolTest::SetUp();
        for (connector_t* c : all_connectors)
            c->queue = list_create2(LISTTYPE_LL, nullptr, release_kept, __func__);
    }
    void TearDown() override
    {
        if (open_)
            qe_db_shutdown();
        forget_queues();
        for (connector_t* c : all_connectors)
            list_destroy(c->queue);
        SpoolTest::TearDown();
    }

    void open(backend_t backend)
    {
        qe_db_setbackend(backend);
        ASSERT_EQ(qe_db_init(), 0);
        open_ = true;
    }
    void close()
    {
        qe_db_shutdown();
        open_ = false;
    }
    // Empties the queues as a shutdown does: records stay.
    static void forget_queues()
    {
        for (connector_t* c : all_connectors)
            while (void* qe = list_extractfirst(c->queue))
                release_kept(qe);
        for (QE* qe : orphans)
            release_kept(qe);
        orphans.clear();
    }
    // A stop and a start: every stored entry comes back to the queues.
    std::map<std::string, Loaded> restart(backend_t backend)
    {
        close();
        forget_queues();
        open(backend);
        EXPECT_EQ(qe_db_loadall(), 0);
        return queued();
    }
    static void note(std::map<std::string, Loaded>& out, QE* qe, const char* where)
    {
        const char* dest = qe_option_get(qe, QE_KEY_DESTADDR);
        const char* message = qe_option_get(qe, QE_KEY_MESSAGE);
        out[qe_id_s(qe)] = {where, dest != nullptr ? dest : "", message != nullptr ? message : "", qe->flags};
    }
    static std::map<std::string, Loaded> queued()
    {
        struct Walk {
            std::map<std::string, Loaded> out;
            const char* name;
        } walk;
        for (connector_t* c : all_connectors) {
            walk.name = c->name;
            list_foreach(
                c->queue,
                [](void* qe, void* arg) {
                    auto* w = static_cast<Walk*>(arg);
                    note(w->out, static_cast<QE*>(qe), w->name);
                },
                &walk);
        }
        for (QE* qe : orphans)
            note(walk.out, qe, "");
        return walk.out;
    }

    // A new entry with an id, kept in a connector's queue (or the orphan
    // queue) and saved there, as the queue module does.
    QE* queue_entry(connector_t* connector, const std::string& id, const std::string& message, int save = 1)
    {
        QE* qe = qe_create();
        qe_option_add(qe, QE_KEY_ID, id.c_str());
        qe_option_add(qe, QE_KEY_DESTADDR, "+4670999");
        qe_option_add(qe, QE_KEY_MESSAGE, message.c_str());
        if (connector != nullptr)
            list_insert(connector->queue, qe);
        else
            orphans.push_back(qe);
        if (save) {
            EXPECT_EQ(qe_db_save(connector, qe, nullptr), 0);
        }
        return qe;
    }
    // Takes the entry with that id out of a connector's queue.
    static QE* take(connector_t* connector, const char* id)
    {
        return static_cast<QE*>(list_extractbyfunc(
            connector->queue, [](const void* qe, const void* arg) {
                return strcmp(qe_id_s(static_cast<const QE*>(qe)), static_cast<const char*>(arg)) == 0 ? 1 : 0;
            },
            id));
    }
    // Takes an entry out of its queue and releases it for good.
    static void finish(connector_t* connector, QE* qe)
    {
        if (connector != nullptr)
            list_extract(connector->queue, qe);
        else
            std::erase(orphans, qe);
        qe_free(qe);
    }
    // What an export writes: the stored entries and the orphans in memory.
    static std::string export_xml()
    {
        zektest::TempDir out;
        FILE* fp = fopen(out.file("zek.xml").c_str(), "w");
        EXPECT_NE(fp, nullptr);
        if (fp == nullptr)
            return "";
        EXPECT_EQ(qe_export(fp), 0);
        fclose(fp);
        return read_file(out.file("zek.xml"));
    }
    static void put_raw(backend_t backend, const std::string& key, const std::string& value)
    {
        kv_t* db = kv_open(backend == BACKEND_TC ? KV_TC_HASH : KV_LEVELDB, QE_DB_NAME, 0);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(kv_put(db, key.data(), key.size(), value.data(), value.size()), 0);
        kv_close(db);
    }
    // The records of the hash file; the store must have closed it (Tokyo
    // Cabinet opens a file once per process).
    int hash_records() const
    {
        TCHDB* db = tchdbnew();
        int n = -1;
        if (tchdbopen(db, spool("qe.hdb").c_str(), HDBOREADER | HDBONOLCK)) {
            n = static_cast<int>(tchdbrnum(db));
            tchdbclose(db);
        }
        tchdbdel(db);
        return n;
    }

    bool open_ = false;
};

class QeStoreBackendTest : public QeStoreTest, public ::testing::WithParamInterface<backend_t> {};

INSTANTIATE_TEST_SUITE_P(Stores, QeStoreBackendTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto& info) { return info.param == BACKEND_TC ? "TokyoCabinet" : "LevelDb"; });

/* A start with the queues of several connectors and orphans stored
 * interleaved: every stored entry comes back once, into its own
 * connector's queue (or the orphan queue), and each queue holds its
 * entries in the store's order, while helper threads unpack small
 * batches. Many rounds, so that an entry lost, doubled or overtaken on
 * the way shows. */
TEST_P(QeStoreBackendTest, AStartFillsEveryConnectorsQueueInTheStoresOrder)
{
    open(GetParam());
    constexpr int kEntries = 3000;
    connector_t* const targets[] = {&smsc_a, &smsc_b, &smsc_c, &smsc_d, nullptr};
    for (int i = 0; i < kEntries; i++)
        queue_entry(targets[(i * 7 / 3) % 5], std::to_string(100000 + i), "entry " + std::to_string(i));
    close();
    forget_queues();

    using Queues = std::map<std::string, std::vector<std::string>>;
    // The store's order, from a walk that hands every entry over in the
    // loading thread alone.
    Queues expected;
    open(GetParam());
    ASSERT_EQ(qe_db_loadall_with(
                  [](QE* qe, const char* name, void* arg) {
                      (*static_cast<Queues*>(arg))[name].emplace_back(qe_id_s(qe));
                      qe_free2(qe, 0);
                      return 0;
                  },
                  &expected),
              0);
    close();
    ASSERT_EQ(expected.size(), 5u);
    auto queued_ids = [] {
        Queues out;
        for (connector_t* c : all_connectors) {
            std::vector<std::string>& ids = out[c->name];
            list_foreach(
                c->queue,
                [](void* qe, void* arg) {
                    static_cast<std::vector<std::string>*>(arg)->emplace_back(qe_id_s(static_cast<QE*>(qe)));
                },
                &ids);
            // This fixture's queues put each insert first.
            std::reverse(ids.begin(), ids.end());
        }
        for (QE* qe : orphans)
            out[""].emplace_back(qe_id_s(qe));
        return out;
    };

    const kv_unpack_tunables_t saved = kv_unpack_tunables;
    kv_unpack_tunables = {3, 7, 2};
    zekthread_init();
    for (int round = 0; round < 30; round++) {
        open(GetParam());
        ASSERT_EQ(qe_db_loadall(), 0);
        Queues loaded = queued_ids();
        close();
        forget_queues();
        ASSERT_EQ(loaded, expected) << "round " << round;
    }
    zekthread_shutdown();
    kv_unpack_tunables = saved;
}

/* A start hands every stored entry over once, whole and in the store's
 * order, whether helper threads unpack the batches or the loading thread
 * does it alone; damaged records among them are skipped wherever they
 * fall in a batch. Small batches, so that many are in flight at once. */
TEST_P(QeStoreBackendTest, BatchedLoadHandsOverEveryEntryInTheStoresOrder)
{
    open(GetParam());
    constexpr int kEntries = 600;
    for (int i = 0; i < kEntries; i++) {
        connector_t* where = i % 3 == 0 ? &smsc_a : i % 3 == 1 ? &smsc_b : nullptr;
        queue_entry(where, std::to_string(5000 + i), "entry " + std::to_string(i));
    }
    close();
    forget_queues();
    /* Damaged records make the hash file be written anew from the queues,
     * which this loader does not fill: they go to LevelDB only. */
    const bool damaged = GetParam() == BACKEND_LEVELDB;
    if (damaged) {
        put_raw(GetParam(), "5100x", "damaged");
        put_raw(GetParam(), std::string(QE_ID_SIZE, '7'), std::string("smsc-a\0\0\0\0\0", 11));
        put_raw(GetParam(), "5433", "no zero byte");
    }

    struct Seen {
        std::vector<std::string> ids;
        std::map<std::string, std::string> text;
        std::map<std::string, std::string> connector;
    };
    auto load = [&](Seen* seen) {
        open(GetParam());
        EXPECT_EQ(qe_db_loadall_with(
                      [](QE* qe, const char* name, void* arg) {
                          auto* s = static_cast<Seen*>(arg);
                          s->ids.emplace_back(qe_id_s(qe));
                          const char* m = qe_option_get(qe, QE_KEY_MESSAGE);
                          s->text[qe_id_s(qe)] = m != nullptr ? m : "";
                          s->connector[qe_id_s(qe)] = name;
                          qe_free2(qe, 0);
                          return 0;
                      },
                      seen),
                  0);
        close();
    };
    const kv_unpack_tunables_t saved = kv_unpack_tunables;
    Seen alone;
    kv_unpack_tunables = {0, 7, 2};
    load(&alone);
    zekthread_init();
    Seen helped;
    kv_unpack_tunables = {3, 7, 2};
    for (int round = 0; round < 5; round++) {
        helped = Seen();
        load(&helped);
        ASSERT_EQ(helped.ids, alone.ids) << "round " << round;
    }
    zekthread_shutdown();
    kv_unpack_tunables = saved;

    ASSERT_EQ(alone.ids.size(), static_cast<size_t>(damaged ? kEntries - 1 : kEntries))
        << "5433 was overwritten by a damaged record";
    EXPECT_EQ(std::set<std::string>(alone.ids.begin(), alone.ids.end()).size(), alone.ids.size());
    EXPECT_EQ(alone.text.count("5433"), damaged ? 0u : 1u);
    EXPECT_EQ(helped.text["5001"], "entry 1");
    EXPECT_EQ(helped.connector["5001"], "smsc-b");
    EXPECT_EQ(helped.connector["5000"], "smsc-a");
    EXPECT_EQ(helped.connector["5002"], "");
    EXPECT_EQ(helped.text["5599"], "entry 599");
}

size_t stored_records(const std::string& xml)
{
    size_t records = 0;
    for (size_t at = xml.find("<id>"); at != std::string::npos; at = xml.find("<id>", at + 1))
        records++;
    return records;
}

TEST_P(QeStoreBackendTest, QueuesSurviveARestart)
{
    open(GetParam());
    queue_entry(&smsc_a, "101", "to a");
    QE* gone = queue_entry(&smsc_b, "102", "to b, then sent");
    queue_entry(nullptr, "103", "orphan");
    queue_entry(&smsc_b, "104", std::string("binary\0body", 11));
    finish(&smsc_b, gone);

    auto loaded = restart(GetParam());
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded["101"].connector, "smsc-a");
    EXPECT_EQ(loaded["101"].message, "to a");
    EXPECT_EQ(loaded["101"].destaddr, "+4670999");
    EXPECT_EQ(loaded["103"].connector, "") << "an orphan stays an orphan";
    EXPECT_EQ(loaded.count("102"), 0u) << "a finished entry left the store";
    int mark = GetParam() == BACKEND_TC ? QE_FLAG_STORED_TC : QE_FLAG_STORED_LEVELDB;
    EXPECT_EQ(loaded["104"].flags & QE_FLAG_STORED, mark);
    EXPECT_TRUE(exists(spool(GetParam() == BACKEND_TC ? "qe.hdb" : "leveldb/qe/CURRENT")));
    EXPECT_FALSE(exists(spool(GetParam() == BACKEND_TC ? "leveldb/qe" : "qe.hdb")));

    auto again = restart(GetParam());
    EXPECT_EQ(again.size(), 3u) << "loading does not store again or lose anything";
}

// Files written by an earlier build load unchanged.
TEST_P(QeStoreBackendTest, FilesOfAnEarlierBuildLoad)
{
    install_fixture(GetParam() == BACKEND_TC, QE_DB_NAME);
    auto loaded = restart(GetParam());
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded["1001"].connector, "smsc-a");
    EXPECT_EQ(loaded["1001"].destaddr, "+4670999");
    EXPECT_EQ(loaded["1001"].message, "queued on smsc-a");
    EXPECT_EQ(loaded["1002"].connector, "") << "an orphan";
    EXPECT_EQ(loaded["1002"].message, "an orphan");
}

TEST_F(QeStoreTest, HashFileOfAnEarlierBuildMovesIntoLevelDb)
{
    install_fixture(true, QE_DB_NAME);
    auto loaded = restart(BACKEND_LEVELDB);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded["1001"].flags & QE_FLAG_STORED, QE_FLAG_STORED_TC);
    QE* qe = take(&smsc_a, "1001");
    ASSERT_NE(qe, nullptr);
    ASSERT_EQ(qe_db_save(&smsc_a, qe, nullptr), 0);
    list_insert(smsc_a.queue, qe);
    auto again = restart(BACKEND_LEVELDB);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again["1001"].flags & QE_FLAG_STORED, QE_FLAG_STORED_LEVELDB);
    EXPECT_EQ(again["1001"].message, "queued on smsc-a");
}

TEST_P(QeStoreBackendTest, StoredValueLayout)
{
    put_raw(GetParam(), "201", std::string("smsc-a\0\0\0\0\0", 11));
    put_raw(GetParam(), "202", std::string("smsc-a\0\0\0\0", 10));
    put_raw(GetParam(), "203", std::string("no zero byte at all"));
    put_raw(GetParam(), "204", std::string("\0\0\0\0\0", 5));
    open(GetParam());
    ASSERT_EQ(qe_db_loadall(), 0);
    auto loaded = queued();
    ASSERT_EQ(loaded.count("201"), 1u) << "a name, a zero byte and the four zero bytes";
    EXPECT_EQ(loaded["201"].connector, "smsc-a");
    EXPECT_EQ(loaded["201"].destaddr, "");
    EXPECT_EQ(loaded.count("202"), 0u) << "three bytes after the zero byte";
    EXPECT_EQ(loaded.count("203"), 0u);
    EXPECT_EQ(loaded["204"].connector, "") << "no connector name";
}

// An entry answered and waiting for its connector's routing worker loads
// as waiting again; routed, its one record says where it is queued.
TEST_P(QeStoreBackendTest, AnEntryWaitingForRoutingLoadsAsWaiting)
{
    open(GetParam());
    QE* waiting = queue_entry(&smsc_a, "301", "waits", 0);
    waiting->flags |= QE_FLAG_UNROUTED;
    ASSERT_EQ(qe_db_save(&smsc_a, waiting, nullptr), 0);
    queue_entry(&smsc_a, "302", "queued");

    auto loaded = restart(GetParam());
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded["301"].connector, "smsc-a");
    EXPECT_EQ(loaded["301"].message, "waits");
    EXPECT_NE(loaded["301"].flags & QE_FLAG_UNROUTED, 0);
    EXPECT_EQ(loaded["302"].flags & QE_FLAG_UNROUTED, 0) << "a queued entry is not taken for a waiting one";

    QE* routed = take(&smsc_a, "301");
    ASSERT_NE(routed, nullptr);
    routed->flags &= ~QE_FLAG_UNROUTED;
    ASSERT_EQ(qe_db_save(&smsc_b, routed, nullptr), 0);
    list_insert(smsc_b.queue, routed);
    auto again = restart(GetParam());
    ASSERT_EQ(again.size(), 2u) << "one record per entry";
    EXPECT_EQ(again["301"].connector, "smsc-b");
    EXPECT_EQ(again["301"].flags & QE_FLAG_UNROUTED, 0);
}

TEST_P(QeStoreBackendTest, EntriesNotToBeStored)
{
    open(GetParam());
    QE* nosave = queue_entry(&smsc_a, "301", "x", 0);
    nosave->flags |= QE_FLAG_NOSAVE;
    EXPECT_EQ(qe_db_save(&smsc_a, nosave, nullptr), 0) << "skipped as a success";
    EXPECT_EQ(nosave->flags & QE_FLAG_STORED, 0);
    QE* noid = qe_create();
    EXPECT_EQ(qe_db_save(nullptr, noid, nullptr), -1) << "no id, no record";
    qe_free(noid);

    static int removes = 0;
    const qe_db_ops_t* saved = qe_db_backend;
    qe_db_ops_t counting = *saved;
    counting.remove = [](QE*) {
        removes++;
        return 0;
    };
    qe_db_backend = &counting;
    QE* never_stored = qe_create();
    qe_option_add(never_stored, QE_KEY_ID, "302");
    qe_free(never_stored);
    EXPECT_EQ(removes, 0) << "an entry never stored calls no back end";
    qe_db_backend = saved;
    EXPECT_TRUE(restart(GetParam()).empty());
}

TEST_P(QeStoreBackendTest, SaveAllWritesEveryQueuedEntry)
{
    open(GetParam());
    queue_entry(&smsc_a, "401", "a", 0);
    queue_entry(&smsc_b, "402", "b", 0);
    queue_entry(nullptr, "403", "orphans are not in the connectors' queues", 0);
    EXPECT_EQ(qe_db_save_all(), 0);
    auto loaded = restart(GetParam());
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded["402"].connector, "smsc-b");
}

TEST_P(QeStoreBackendTest, UuidIdsKeepTheirText)
{
    open(GetParam());
    QE* qe = queue_entry(&smsc_a, "1", "uuid", 0);
    qe_set_id_text(qe, qe_id_i(qe), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    ASSERT_EQ(qe_db_save(&smsc_a, qe, nullptr), 0);
    auto loaded = restart(GetParam());
    ASSERT_EQ(loaded.count("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), 1u);
    QE* back = static_cast<QE*>(list_extractfirst(smsc_a.queue));
    ASSERT_NE(back, nullptr);
    qe_free(back);
    EXPECT_TRUE(restart(GetParam()).empty()) << "the record is found by its UUID and removed";
}

TEST_P(QeStoreBackendTest, ExportWritesStoredEntriesAndOrphans)
{
    open(GetParam());
    queue_entry(&smsc_a, "501", "exported");
    close();
    forget_queues();
    queue_entry(nullptr, "502", "an orphan in memory", 0);
    open(GetParam());
    std::string xml = export_xml();
    EXPECT_NE(xml.find("<id>501</id>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<id>502</id>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<id>501</id>"), xml.rfind("<id>501</id>")) << "each entry once";
}

// Entries ended on many threads at once leave the store by the time the
// threads have gone on: every removal is written, whichever thread wrote it.
TEST_P(QeStoreBackendTest, EntriesEndedOnManyThreadsLeaveTheStore)
{
    open(GetParam());
    constexpr int kThreads = 8;
    constexpr int kEach = 100;
    std::vector<std::vector<QE*>> kept(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([t, &kept] {
            for (int i = 0; i < kEach; i++) {
                QE* qe = qe_create();
                qe_option_add(qe, QE_KEY_ID, std::to_string(100000 + t * 1000 + i).c_str());
                qe_option_add(qe, QE_KEY_MESSAGE, "ended at once");
                EXPECT_EQ(qe_db_save(&smsc_a, qe, nullptr), 0);
                if (i % 10 == 9)
                    kept[static_cast<size_t>(t)].push_back(qe);
                else
                    qe_free(qe);
            }
        });
    }
    for (auto& w : workers)
        w.join();
    for (auto& entries : kept)
        for (QE* qe : entries)
            list_insert(smsc_a.queue, qe);

    EXPECT_EQ(stored_records(export_xml()), size_t{kThreads * kEach / 10}) << "only the kept entries are in the store";
    EXPECT_EQ(restart(GetParam()).size(), size_t{kThreads * kEach / 10});
}

// Entries stored on many threads at once go to the database together;
// while the disk is full every store of a failed batch is refused, and
// every store that returned success is there after a restart.
TEST_F(QeStoreTest, EntriesStoredTogetherWhileTheDiskFillsAreRefusedOrKept)
{
    zektest::FullDiskEnv env;
    kv_leveldb_use_env(&env);
    open(BACKEND_LEVELDB);
    constexpr int kThreads = 8;
    constexpr int kEach = 300;
    std::vector<std::vector<std::string>> stored(kThreads);
    std::atomic<int> saves{0};
    std::atomic<int> refused{0};
    // The run has three thirds: before, while and after the disk is full.
    // Each worker waits at the end of a third until the disk has changed,
    // so a fast machine cannot finish every store before it fills.
    std::atomic<int> phase{0};
    std::atomic<int> waiting{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([t, &stored, &saves, &refused, &phase, &waiting] {
            for (int i = 0; i < kEach; i++) {
                if (i == kEach / 3 || i == 2 * kEach / 3) {
                    int next = i == kEach / 3 ? 1 : 2;
                    waiting++;
                    zektest::poll_until([&] { return phase >= next; }, std::chrono::seconds(60));
                    waiting--;
                }
                std::string id = std::to_string(200000 + t * 1000 + i);
                QE* qe = qe_create();
                qe_option_add(qe, QE_KEY_ID, id.c_str());
                qe_option_add(qe, QE_KEY_MESSAGE, "stored together");
                if (qe_db_save(&smsc_a, qe, nullptr) == 0) {
                    stored[static_cast<size_t>(t)].push_back(id);
                    list_insert(smsc_a.queue, qe);
                } else {
                    refused++;
                    qe_free(qe);
                }
                saves++;
            }
        });
    }
    zektest::poll_until([&] { return waiting == kThreads; }, std::chrono::seconds(60));
    env.full = true;
    phase = 1;
    zektest::poll_until([&] { return waiting == kThreads && saves == kThreads * (2 * kEach / 3); },
                        std::chrono::seconds(60));
    env.full = false;
    phase = 2;
    for (auto& w : workers)
        w.join();
    EXPECT_GE(refused, 50) << "stores were refused while the disk was full";
    size_t acknowledged = 0;
    for (const auto& ids : stored)
        acknowledged += ids.size();
    EXPECT_GT(acknowledged, size_t{kThreads * kEach / 3}) << "the stores before and after the full disk were taken";
    kv_leveldb_use_env(nullptr);
    auto loaded = restart(BACKEND_LEVELDB);
    for (const auto& ids : stored)
        for (const std::string& id : ids)
            EXPECT_EQ(loaded.count(id), 1u) << "entry " << id << " was stored before the restart";
}

// An entry whose id the counter on disk does not cover yet ends without
// waiting for the counter: its record stays, keeping the id from being
// drawn again after a crash, and goes with the next removal once the
// counter covers it, or at the stop.
TEST_P(QeStoreBackendTest, TheRecordOfAnUncoveredIdGoesOnceTheCounterCoversIt)
{
    set_long(CONF_IDWINDOW, 1);
    ASSERT_EQ(qe_seqno_init(conf_, BACKEND_LEVELDB), 0);
    open(GetParam());
    auto ended_ahead = [&] {
        int64_t id = 0;
        std::thread reader([&] {
            seqno_defer(1);
            id = getseqno2();
        });
        reader.join();
        QE* qe = qe_create();
        qe_option_add(qe, QE_KEY_ID, std::to_string(id).c_str());
        EXPECT_EQ(qe_db_save(&smsc_a, qe, nullptr), 0);
        qe_free(qe);
        return id;
    };
    int64_t ahead = ended_ahead();
    EXPECT_EQ(seqno_covered(ahead), 0) << "ending the entry did not wait for the counter";
    EXPECT_EQ(stored_records(export_xml()), 1u) << "the record keeps its id from being drawn again";

    seqno_await(ahead);
    QE* covered = qe_create();
    qe_option_add(covered, QE_KEY_ID, std::to_string(getseqno2()).c_str());
    ASSERT_EQ(qe_db_save(&smsc_a, covered, nullptr), 0);
    qe_free(covered);
    EXPECT_EQ(stored_records(export_xml()), 0u) << "the next removal took the covered one along";

    ended_ahead();
    EXPECT_EQ(stored_records(export_xml()), 1u);
    EXPECT_EQ(restart(GetParam()).size(), 0u) << "the stop waited for the counter and wrote the removal";
    qe_seqno_shutdown();
}

// An entry without an id draws one from the counter, as a number with its
// text (a UUID when UUID ids are on, kept in the entry's side record); an
// entry with an id keeps it, and one whose id was cleared draws a new one.
TEST_F(QeStoreTest, AnEntryDrawsItsIdFromTheCounter)
{
    struct Case {
        const char* label;
        int uuid;
    } cases[] = {{"decimal ids", 0}, {"UUID ids", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.uuid)
            set_long(CONF_UUID, 1);
        ASSERT_EQ(qe_seqno_init(conf_, BACKEND_LEVELDB), 0);
        qe_seqno_apply_uuid(SEQNO_UUID_SCHEMA);
        QE* qe = qe_create_at(1000);
        ASSERT_EQ(qe_db_getid(qe), 0);
        std::string first = qe_id_s(qe);
        int64_t number = qe_id_i(qe);
        EXPECT_GT(number, 0);
        if (c.uuid) {
            EXPECT_EQ(first.size(), 36u) << first;
            EXPECT_NE(qe_extra_of(qe), nullptr) << "a UUID does not fit the entry";
        } else {
            EXPECT_EQ(first, std::to_string(number));
            EXPECT_EQ(qe_extra_of(qe), nullptr);
        }
        EXPECT_STREQ(qe_option_get(qe, QE_KEY_ID), first.c_str());

        ASSERT_EQ(qe_db_getid(qe), 0);
        EXPECT_EQ(qe_id_s(qe), first) << "an entry with an id keeps it";
        EXPECT_EQ(qe_id_i(qe), number);

        qe_clear_id(qe);
        EXPECT_STREQ(qe_id_s(qe), "");
        ASSERT_EQ(qe_db_getid(qe), 0);
        EXPECT_NE(qe_id_s(qe), first);
        EXPECT_GT(qe_id_i(qe), number);
        EXPECT_EQ(std::strlen(qe_id_s(qe)), first.size());
        qe_free2(qe, 0);
        qe_seqno_shutdown();
    }
    /* Whether ids are UUIDs outlives the counter: a start alone turns
     * them off for the tests that follow. */
    ASSERT_EQ(qe_seqno_init(conf_, BACKEND_LEVELDB), 0);
    qe_seqno_shutdown();
}

class QeStoreHashFileTest : public QeStoreTest {
protected:
    // An installation that kept its queues in Tokyo Cabinet.
    void leave_hash_file(const std::vector<std::string>& ids)
    {
        open(BACKEND_TC);
        for (const auto& id : ids)
            queue_entry(&smsc_a, id, "from the hash file");
        close();
        forget_queues();
    }
};

TEST_F(QeStoreHashFileTest, CorruptRecordsRebuildTheFileFromTheQueues)
{
    leave_hash_file({"601", "602", "603"});
    put_raw(BACKEND_TC, "604", "broken");
    put_raw(BACKEND_TC, "605", std::string("nowhere\0\0\0\0\0", 12));
    open(BACKEND_TC);
    EXPECT_EQ(qe_db_loadall(), 0);
    auto loaded = queued();
    EXPECT_EQ(loaded.size(), 4u);
    EXPECT_EQ(loaded["605"].connector, "") << "its connector is gone: an orphan";
    close();
    EXPECT_EQ(hash_records(), 4) << "the file holds every entry the server holds, the orphan included";
}

TEST_F(QeStoreHashFileTest, ExportSkipsACorruptRecordAndKeepsTheFile)
{
    leave_hash_file({"611", "612"});
    put_raw(BACKEND_TC, "613", "broken");
    open(BACKEND_TC);
    FILE* fp = tmpfile();
    EXPECT_EQ(qe_export(fp), 0);
    fclose(fp);
    close();
    EXPECT_EQ(hash_records(), 3) << "an export rebuilds nothing: the queues are empty then";
}

TEST_F(QeStoreHashFileTest, DamagedFileIsSetAside)
{
    spool_.write("qe.hdb", "not a database");
    qe_db_setbackend(BACKEND_TC);
    EXPECT_EQ(qe_db_init(), -1) << "Tokyo Cabinet cannot go on without its file";
    qe_db_shutdown();
    EXPECT_TRUE(exists(spool("qe.hdb.broken")));

    spool_.write("qe.hdb", "not a database either");
    put_raw(BACKEND_LEVELDB, "621", std::string("smsc-b\0\0\0\0\0", 11));
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qe_db_loadall(), 0);
    EXPECT_EQ(queued().count("621"), 1u) << "LevelDB goes on without the old file";
    EXPECT_EQ(read_file(spool("qe.hdb.broken")), "not a database either");
    EXPECT_FALSE(exists(spool("qe.hdb")));
}

TEST_F(QeStoreHashFileTest, MigrationToLevelDb)
{
    leave_hash_file({"701", "702", "703"});
    open(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_loadall(), 0);
    auto loaded = queued();
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded["701"].flags & QE_FLAG_STORED, QE_FLAG_STORED_TC);

    qe_free(take(&smsc_a, "701"));
    // The mend: a save under LevelDB takes the entry out of the old file at
    // once, so no start can load it twice.
    QE* second = take(&smsc_a, "702");
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(qe_db_save(&smsc_a, second, nullptr), 0);
    EXPECT_EQ(second->flags & QE_FLAG_STORED, QE_FLAG_STORED_LEVELDB);
    list_insert(smsc_a.queue, second);
    close();
    EXPECT_EQ(hash_records(), 1) << "removed and saved entries left the old file";

    auto after = restart(BACKEND_LEVELDB);
    ASSERT_EQ(after.size(), 2u) << "each entry once";
    EXPECT_EQ(after["702"].flags & QE_FLAG_STORED, QE_FLAG_STORED_LEVELDB);
    EXPECT_EQ(after["703"].flags & QE_FLAG_STORED, QE_FLAG_STORED_TC);

    QE* rest;
    while ((rest = static_cast<QE*>(list_extractfirst(smsc_a.queue))) != nullptr)
        qe_free(rest);
    EXPECT_FALSE(exists(spool("qe.hdb"))) << "the old file goes with its last record";
    EXPECT_TRUE(restart(BACKEND_LEVELDB).empty());
}

// Worker threads save and finish migrated entries at once; the last one
// out of the old file closes and deletes it while others may be waiting
// for its lock.
TEST_F(QeStoreHashFileTest, ThreadsEmptyTheOldFileTogether)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 200; i++)
        ids.push_back(std::to_string(10000 + i));
    leave_hash_file(ids);
    open(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_loadall(), 0);
    std::vector<QE*> entries;
    while (QE* qe = static_cast<QE*>(list_extractfirst(smsc_a.queue)))
        entries.push_back(qe);
    ASSERT_EQ(entries.size(), 200u);
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; t++) {
        workers.emplace_back([&entries, t] {
            for (size_t i = static_cast<size_t>(t); i < entries.size(); i += 8) {
                if (i % 2 == 0) {
                    EXPECT_EQ(qe_db_save(&smsc_b, entries[i], nullptr), 0);
                    list_insert(smsc_b.queue, entries[i]);
                } else {
                    qe_free(entries[i]);
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_FALSE(exists(spool("qe.hdb")));
    auto loaded = restart(BACKEND_LEVELDB);
    EXPECT_EQ(loaded.size(), 100u);
    for (const auto& [id, entry] : loaded)
        EXPECT_EQ(entry.connector, "smsc-b") << id;
}

TEST_F(QeStoreHashFileTest, AnEntryInBothFilesLoadsOnce)
{
    leave_hash_file({"801"});
    put_raw(BACKEND_LEVELDB, "801", std::string("smsc-b\0\0\0\0\0", 11));
    open(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_loadall(), 0);
    auto loaded = queued();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded["801"].connector, "smsc-b") << "the LevelDB copy counts";
    EXPECT_FALSE(exists(spool("qe.hdb")));
}

TEST_F(QeStoreHashFileTest, EmptyHashFileGoesAtOpening)
{
    leave_hash_file({});
    ASSERT_TRUE(exists(spool("qe.hdb")));
    open(BACKEND_LEVELDB);
    EXPECT_FALSE(exists(spool("qe.hdb")));
}

// The LevelDB files as written, read by an independent reader (Debian's
// python3-plyvel).
TEST_F(QeStoreTest, LevelDbFilesReadIndependently)
{
    open(BACKEND_LEVELDB);
    queue_entry(&smsc_a, "901", "hello");
    queue_entry(nullptr, "902", "orphan");
    close();
    const char* script =
        "import plyvel, sys\n"
        "db = plyvel.DB(sys.argv[1])\n"
        "for k, v in db:\n"
        "    print(k.decode(), v.hex())\n";
    auto r = zektest::run_program({"/usr/bin/python3", "-c", script, spool("leveldb/qe")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::map<std::string, std::string> records;
    std::string key, value;
    while (lines >> key >> value)
        records[key] = value;
    ASSERT_EQ(records.size(), 2u) << r.out;
    EXPECT_EQ(records["901"].substr(0, 22), "736d73632d610000000000") << "smsc-a, a zero byte, four zero bytes";
    EXPECT_EQ(records["902"].substr(0, 10), "0000000000") << "no connector";
    EXPECT_NE(records["901"].find("68656c6c6f"), std::string::npos) << "the message text";
}

// A crash must lose nothing that was saved and never reuse a message id.
class QeStoreCrashTest : public QeStoreTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Stores, QeStoreCrashTest, ::testing::Values("leveldb", "tc"), [](const auto& info) {
    return std::string(info.param) == "tc" ? "TokyoCabinet" : "LevelDb";
});

// Runs the child until it has reported 400 lines, kills it and returns
// its complete lines.
std::string run_and_kill(const std::vector<std::string>& args)
{
    zektest::TempDir logs;
    pid_t pid = zektest::spawn_program(args, {}, logs.file("out"), logs.file("err"));
    EXPECT_GT(pid, 0);
    if (pid <= 0)
        return "";
    bool busy = zektest::poll_until(
        [&] {
            std::string out = read_file(logs.file("out"));
            return std::count(out.begin(), out.end(), '\n') >= 400;
        },
        std::chrono::seconds(60));
    kill(pid, SIGKILL);
    EXPECT_EQ(zektest::wait_program(pid, std::chrono::seconds(30)), 128 + SIGKILL) << read_file(logs.file("err"));
    EXPECT_TRUE(busy) << read_file(logs.file("err"));
    std::string out = read_file(logs.file("out"));
    out.erase(out.rfind('\n') + 1);  // a line cut by the kill proves nothing
    return out;
}

TEST_P(QeStoreCrashTest, KilledWhileSavingAndDrawingIds)
{
    std::string out = run_and_kill({zektest::built_program("tests/store/qedb_child"), spool_.path(), GetParam(), "10"});
    ASSERT_FALSE(HasFailure());

    std::set<std::string> saved;
    int64_t highest = 0;
    std::istringstream lines(out);
    std::string kind, id;
    while (lines >> kind >> id) {
        highest = std::max<int64_t>(highest, std::stoll(id));
        if (kind == "S")
            saved.insert(id);
        else if (kind == "R")
            saved.erase(id);
    }
    ASSERT_GT(saved.size(), 100u);

    set_long(CONF_IDWINDOW, 10);
    ASSERT_EQ(qe_seqno_init(conf_, BACKEND_LEVELDB), 0);
    int64_t next = getseqno2();
    qe_seqno_shutdown();
    EXPECT_GT(next, highest) << "no id handed out before the kill is handed out again";

    open(std::string(GetParam()) == "tc" ? BACKEND_TC : BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_loadall(), 0);
    auto loaded = queued();
    for (const auto& s : saved)
        EXPECT_EQ(loaded.count(s), 1u) << "entry " << s << " was saved before the kill";
}

// Ids drawn ahead of the counter's window reach the store; after a kill
// (the child's own, with entries saved since its last wait) the store's
// ids move the counter, so none of them is drawn again, and no entry
// saved before the kill is lost.
TEST_P(QeStoreCrashTest, KilledWhileSavingIdsAheadOfTheirWindow)
{
    zektest::TempDir logs;
    pid_t pid = zektest::spawn_program(
        {zektest::built_program("tests/store/qedb_child"), spool_.path(), GetParam(), "1", "defer"}, {},
        logs.file("out"), logs.file("err"));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(zektest::wait_program(pid, std::chrono::seconds(60)), 128 + SIGKILL) << read_file(logs.file("err"));
    std::string out = read_file(logs.file("out"));

    std::set<std::string> saved;
    int64_t highest = 0;
    std::istringstream lines(out);
    std::string kind, id;
    while (lines >> kind >> id) {
        if (kind == "S") {
            highest = std::max<int64_t>(highest, std::stoll(id));
            saved.insert(id);
        } else if (kind == "R") {
            saved.erase(id);
        }
    }
    ASSERT_GT(saved.size(), 100u);

    set_long(CONF_IDWINDOW, 1);
    ASSERT_EQ(qe_seqno_init(conf_, BACKEND_LEVELDB), 0);
    open(std::string(GetParam()) == "tc" ? BACKEND_TC : BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_loadall(), 0);
    int64_t next = getseqno2();
    qe_seqno_shutdown();
    EXPECT_GT(next, highest) << "no id saved before the kill is drawn again";
    auto loaded = queued();
    for (const auto& s : saved)
        EXPECT_EQ(loaded.count(s), 1u) << "entry " << s << " was saved before the kill";
}

}  // namespace
