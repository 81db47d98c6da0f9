// The key-value driver: the same operations answer alike on the Tokyo
// Cabinet hash and B+ tree files and on LevelDB; the old hash file empties
// and goes; a write that fails half-way (a full disk) loses nothing that
// was acknowledged, before or after it.
#include "store/kv.h"

#include <gtest/gtest.h>

#include <leveldb/env.h>
#include <tchdb.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "store/fulldisk.h"
#include "store/spooltest.h"

namespace {

// One row of the back-end table. The label ends up as the suffix of the test's name, where gtest
// takes letters and digits only, so it cannot hold the "+" of a B+ tree.
struct Kind {
    const char* label;
    kv_kind_t kind;
    const char* file; // what the store leaves in the spool directory
};

// The file names belong to a store opened as "t", the name reopen() uses. LevelDB keeps a database
// as a directory, so code that checks or moves these paths has to work for files and directories
// alike.
const Kind kKinds[] = {
    {"TokyoCabinetHash", KV_TC_HASH, "t.hdb"},
    {"TokyoCabinetBTree", KV_TC_BTREE, "t.bdb"},
    {"LevelDB", KV_LEVELDB, "leveldb/t"},
};

using Records = std::map<std::string, std::string>;

// Walk callback for all_records(). Lengths are passed on to the strings, so zero bytes inside keys
// and values survive. A key handed over twice would overwrite its own entry unnoticed, so a test
// for double visits has to count them itself.
int collect(const char* key, size_t keylen, const char* value, size_t valuelen, void* arg)
{
    (*static_cast<Records*>(arg))[std::string(key, keylen)] = std::string(value, valuelen);
    return 0;
}

// A negative result from the walk fails the test, but whatever was collected up to then is still
// returned for the caller's comparison.
Records all_records(kv_t* kv)
{
    Records out;
    EXPECT_GE(kv_foreach(kv, collect, &out), 0);
    return out;
}

int put(kv_t* kv, const std::string& key, const std::string& value)
{
    return kv_put(kv, key.data(), key.size(), value.data(), value.size());
}

// Folds the three answers of kv_get into one text, so a test compares once: 1 gives the value, 0
// gives "<absent>", anything else "<error>". The value is copied out before the buffer is freed.
std::string get(kv_t* kv, const std::string& key)
{
    vbuf_t v;
    vbuf_init0(&v);
    int r = kv_get(kv, key.data(), key.size(), &v);
    std::string out = r == 1 ? std::string(v.ptr, v.len) : (r == 0 ? "<absent>" : "<error>");
    vbuf_freeptr(&v);
    return out;
}

// Runs each test once per row of kKinds. The fixture owns the one open handle, kv_; tests work on
// the pointer reopen() returns and must take it again after another reopen(), because the earlier
// handle is closed by then.
class KvTest : public zektest::SpoolTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        vbuf_init_cache();
    }
    void TearDown() override
    {
        // Closed before the base fixture goes down. The handle is still null here when a test
        // never called reopen().
        kv_close(kv_);
        SpoolTest::TearDown();
    }
    // Doubles as first open and as restart: the first call finds kv_ null, later ones close the
    // store and open it again under the same name, so what is read next comes from a fresh open.
    // The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    kv_t* reopen()
    {
        kv_close(kv_);
        kv_ = kv_open(GetParam().kind, "t", 0);
        EXPECT_NE(kv_, nullptr);
        return kv_;
    }
    kv_t* kv_ = nullptr;
};

TEST_P(KvTest, RecordsSurviveAReopenWithTheirExactBytes)
{
    kv_t* kv = reopen();
    // Three escaped bytes, a space and five letters make nine; the tenth is the literal's own
    // terminating zero. The value so begins and ends with a zero byte, and code that treats it as
    // a C string would cut it to nothing.
    const std::string binary("\0\x01\xff value", 10);
    ASSERT_EQ(put(kv, "a", "one"), 0);
    ASSERT_EQ(put(kv, std::string("k\0ey", 4), binary), 0);
    ASSERT_EQ(put(kv, "a", "replaced"), 0);
    EXPECT_EQ(get(kv, "missing"), "<absent>");
    kv = reopen();
    EXPECT_EQ(get(kv, "a"), "replaced");
    EXPECT_EQ(get(kv, std::string("k\0ey", 4)), binary) << "keys and values are bytes, not texts";
    EXPECT_TRUE(exists(spool(GetParam().file)));
}

TEST_P(KvTest, DeletionsAndWalks)
{
    kv_t* kv = reopen();
    for (const char* k : {"c", "a", "b"})
        ASSERT_EQ(put(kv, k, std::string("v") + k), 0);
    ASSERT_EQ(kv_delete(kv, "b", 1), 0);
    EXPECT_EQ(kv_delete(kv, "never", 5), 0) << "deleting an absent key is no failure";
    EXPECT_EQ(all_records(kv), (Records{{"a", "va"}, {"c", "vc"}}));

    // A walk may delete what it is handed, as the loads of the stores do.
    int walked = kv_foreach(
        kv,
        [](const char* key, size_t keylen, const char*, size_t, void* arg) {
            // Hands the deletion's result back to the walk. It is 0 on success, the same answer
            // collect() gives, and the count of 2 below shows the walk carries on after it.
            return kv_delete(static_cast<kv_t*>(arg), key, keylen);
        },
        kv);
    EXPECT_EQ(walked, 2);
    EXPECT_TRUE(all_records(kv).empty());
}

TEST_P(KvTest, LongWalkHandsOverEveryRecordOnceWhileItDeletes)
{
    kv_t* kv = reopen();
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(put(kv, "k" + std::to_string(i), std::to_string(i)), 0);
    // Counts visits per key, since the total alone proves too little: with one record skipped and
    // another handed over twice, the walk would still report 1000, but seen would hold 999 keys
    // and one count of 2.
    struct Walk {
        kv_t* kv;
        std::map<std::string, int> seen;
    } walk{kv, {}};
    int walked = kv_foreach(
        kv,
        [](const char* key, size_t keylen, const char*, size_t, void* arg) {
            auto* w = static_cast<Walk*>(arg);
            w->seen[std::string(key, keylen)]++;
            return kv_delete(w->kv, key, keylen);
        },
        &walk);
    EXPECT_EQ(walked, 1000);
    EXPECT_EQ(walk.seen.size(), 1000u);
    for (const auto& [key, times] : walk.seen)
        EXPECT_EQ(times, 1) << key;
    EXPECT_TRUE(all_records(kv).empty());
    EXPECT_EQ(kv_remove_if_empty(kv), 1);
}

TEST_P(KvTest, BatchAppliesEveryOperationInOrder)
{
    kv_t* kv = reopen();
    ASSERT_EQ(put(kv, "old", "x"), 0);
    kv_batch_t* batch = kv_batch_create();
    kv_batch_put(batch, "n1", 2, "1", 1);
    kv_batch_put(batch, "n2", 2, "2", 1);
    kv_batch_delete(batch, "old", 3);
    // The second put for "n1" makes the order visible: applied in turn, "last" wins over "1". The
    // size is 4 because operations are counted, not the three distinct keys.
    kv_batch_put(batch, "n1", 2, "last", 4);
    EXPECT_EQ(kv_batch_size(batch), 4u);
    ASSERT_EQ(kv_write(kv, batch), 0);
    kv_batch_destroy(batch);
    kv = reopen();
    EXPECT_EQ(all_records(kv), (Records{{"n1", "last"}, {"n2", "2"}}));
}

TEST_P(KvTest, EmptiedStoreIsRemovedAndAnswersAsEmpty)
{
    kv_t* kv = reopen();
    ASSERT_EQ(put(kv, "a", "1"), 0);
    EXPECT_EQ(kv_remove_if_empty(kv), 0) << "a store with records stays";
    ASSERT_EQ(kv_delete(kv, "a", 1), 0);
    EXPECT_EQ(kv_remove_if_empty(kv), 1);
    EXPECT_FALSE(exists(spool(GetParam().file)));
    // The handle outlives its files: reads find nothing and deletions succeed, while a put is
    // refused. It still has to be closed, which TearDown does.
    EXPECT_EQ(get(kv, "a"), "<absent>");
    EXPECT_EQ(kv_delete(kv, "a", 1), 0);
    EXPECT_EQ(put(kv, "b", "2"), -1) << "a write to a removed store is refused, never lost silently";
}

TEST_P(KvTest, MissingStoreWithoutCreateIsNoError)
{
    EXPECT_EQ(kv_open(GetParam().kind, "t", KV_NOCREATE), nullptr);
    EXPECT_FALSE(exists(spool(GetParam().file)));
}

TEST_P(KvTest, EightThreadsWriteAtOnce)
{
    kv_t* kv = reopen();
    std::vector<std::thread> threads;
    // The thread number is part of the key, so no two threads write the same record and the total
    // must be 8 * 200 = 1600; one lost write would lower it.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([kv, t] {
            for (int i = 0; i < 200; i++)
                EXPECT_EQ(put(kv, std::to_string(t) + "-" + std::to_string(i), "v"), 0);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(all_records(kv).size(), 1600u);
}

TEST_P(KvTest, AppendAddsToTheEndOfTheValue)
{
    kv_t* kv = reopen();
    ASSERT_EQ(kv_append(kv, "k", 1, "one", 3), 0) << "an absent key takes the whole value";
    ASSERT_EQ(kv_append(kv, "k", 1, "+two", 4), 0);
    ASSERT_EQ(put(kv, "other", "x"), 0);
    kv = reopen();
    EXPECT_EQ(get(kv, "k"), "one+two");
    EXPECT_EQ(get(kv, "other"), "x");
}

// Files moved aside while the store is closed (a rotation); writers that
// run meanwhile wait and then write to the new database, never to a
// closed one.
TEST_P(KvTest, ReopenMovesFilesAsideWhileWritersWait)
{
    kv_t* kv = reopen();
    ASSERT_EQ(put(kv, "before", "1"), 0);
    // State for the callback below, which captures nothing and gets it through its void pointer.
    // The round number becomes the suffix of the moved file, "-1" to "-3", so no round overwrites
    // the files of an earlier one.
    struct Move {
        std::string path;
        int rounds = 0;
    } move;
    vbuf_t path;
    vbuf_init0(&path);
    kv_getpath(GetParam().kind, "t", &path);
    move.path = vbuf_tostring(&path);
    vbuf_freeptr(&path);
    auto aside = [](void* arg) {
        auto* m = static_cast<Move*>(arg);
        m->rounds++;
        ASSERT_EQ(rename(m->path.c_str(), (m->path + "-" + std::to_string(m->rounds)).c_str()), 0);
    };
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++)
        writers.emplace_back([kv, t, &failed] {
            for (int i = 0; i < 100; i++)
                if (put(kv, std::to_string(t) + "-" + std::to_string(i), "v") != 0)
                    failed++;
        });
    // Runs while the writers may still be busy, so their puts can fall before, between or after
    // the three moves.
    for (int r = 0; r < 3; r++)
        ASSERT_EQ(kv_reopen(kv, aside, &move), 0);
    for (auto& th : writers)
        th.join();
    EXPECT_EQ(failed.load(), 0) << "no write met a closed database";
    EXPECT_EQ(get(kv, "before"), "<absent>") << "the reopened database is a new one";
    // The current database is counted first, because the loop below deletes it from the path to
    // make room for the moved ones.
    size_t total = all_records(kv).size();
    kv_close(kv_);
    // Keeps TearDown from closing the same handle a second time.
    kv_ = nullptr;
    for (int r = 1; r <= move.rounds; r++) {
        std::string moved = move.path + "-" + std::to_string(r);
        // Clears the path for the next moved database: rename() cannot replace a directory that
        // has files in it, which is what LevelDB leaves there. In the first round this removes the
        // current database, in later ones the one just counted and closed.
        std::filesystem::remove_all(move.path);
        ASSERT_EQ(rename(moved.c_str(), move.path.c_str()), 0);
        kv_t* old = kv_open(GetParam().kind, "t", KV_NOCREATE);
        ASSERT_NE(old, nullptr);
        total += all_records(old).size();
        kv_close(old);
    }
    // Four writers with 100 keys each, plus "before". All keys differ, so a lost record would make
    // the sum smaller and one present in two files would make it larger.
    EXPECT_EQ(total, 401u) << "every record is in one of the files";
}

INSTANTIATE_TEST_SUITE_P(Kinds, KvTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.label); });

class KvFileTest : public zektest::SpoolTest {};

TEST_F(KvFileTest, PathsBelowTheSpoolDirectoryOrBare)
{
    struct Case {
        kv_kind_t kind;
        const char* in_spool;
        const char* bare;
    } cases[] = {
        {KV_TC_HASH, "qe.hdb", "qe.hdb"},
        {KV_TC_BTREE, "qe.bdb", "qe.bdb"},
        {KV_LEVELDB, "leveldb/qe", "qe"},
    };
    // One buffer serves all the cases; the exact comparisons also show that kv_getpath replaces
    // the old content instead of adding to it.
    vbuf_t path;
    vbuf_init0(&path);
    for (const Case& c : cases) {
        kv_getpath(c.kind, "qe", &path);
        EXPECT_EQ(std::string(vbuf_tostring(&path)), spool(c.in_spool));
    }
    // Without a spool directory the names come out bare, and for LevelDB the "leveldb/" part goes
    // as well.
    spooldir = nullptr;
    for (const Case& c : cases) {
        kv_getpath(c.kind, "qe", &path);
        EXPECT_STREQ(vbuf_tostring(&path), c.bare);
    }
    vbuf_freeptr(&path);
}

// A file that is no database is set aside (never deleted) unless the
// caller keeps it; the next creating open starts an empty one.
TEST_F(KvFileTest, DamagedFileIsSetAsideAndAFreshOneCreatedLater)
{
    struct Case {
        const char* label;
        kv_kind_t kind;
        const char* file;
        int flags;
        bool set_aside;
    } cases[] = {
        {"hash", KV_TC_HASH, "dlr.hdb", 0, true},
        {"hash, no create", KV_TC_HASH, "dlr.hdb", KV_NOCREATE, true},
        {"hash, kept", KV_TC_HASH, "dlr.hdb", KV_KEEPBROKEN, false},
        {"hash, large map", KV_TC_HASH, "dlr.hdb", KV_BIGMAP, true},
        {"B+ tree", KV_TC_BTREE, "dlr.bdb", KV_ORDER_BY_LENGTH, true},
    };
    const std::string text = "this is no database file at all, just text";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        spool_.write(c.file, text);
        // An older set-aside file is already in the way. Setting the damaged one aside has to
        // replace it, and the row that keeps its file must leave both untouched.
        spool_.write(std::string(c.file) + ".broken", "an older broken file");
        // The open that meets the damage returns null in each row, even where creating is allowed;
        // the empty store comes from the next open.
        EXPECT_EQ(kv_open(c.kind, "dlr", c.flags), nullptr);
        if (c.set_aside) {
            EXPECT_FALSE(exists(spool(c.file)));
            EXPECT_EQ(zektest::read_file(spool(std::string(c.file) + ".broken")), text);
            // KV_NOCREATE is masked out, or the "no create" row would find no file and get null
            // again.
            kv_t* fresh = kv_open(c.kind, "dlr", c.flags & ~KV_NOCREATE);
            ASSERT_NE(fresh, nullptr);
            // Without a callback the walk just counts the records.
            EXPECT_EQ(kv_foreach(fresh, nullptr, nullptr), 0);
            kv_close(fresh);
        } else {
            EXPECT_EQ(zektest::read_file(spool(c.file)), text);
            EXPECT_EQ(zektest::read_file(spool(std::string(c.file) + ".broken")), "an older broken file");
        }
        // Four of the rows share dlr.hdb, so each one leaves the name free for the next.
        unlink(spool(c.file).c_str());
    }
}

// Looks at the file through Tokyo Cabinet itself, as the driver's own calls do not show the
// tuning: at least 0x100000 (1048576) buckets, and the large option, which lets a file grow past 2
// GB. Both must hold with and without KV_BIGMAP.
TEST_F(KvFileTest, HashFilesAreTunedForLargeStores)
{
    for (int flags : {0, KV_BIGMAP}) {
        kv_close(kv_open(KV_TC_HASH, "big", flags));
        TCHDB* db = tchdbnew();
        ASSERT_TRUE(tchdbopen(db, spool("big.hdb").c_str(), HDBOREADER | HDBONOLCK));
        EXPECT_GE(tchdbbnum(db), 0x100000u);
        EXPECT_NE(tchdbopts(db) & HDBTLARGE, 0);
        tchdbclose(db);
        tchdbdel(db);
        unlink(spool("big.hdb").c_str());
    }
}

TEST_F(KvFileTest, BTreeWalksInTheOrderItWasOpenedWith)
{
    // Compared as bytes, "100" comes before "20" and "20" before "9". With the shorter key first,
    // decimal numbers without leading zeros walk in numeric order: 9, 20, 100.
    struct Case {
        int flags;
        const char* order;
    } cases[] = {
        {0, "100 20 9 "},
        {KV_ORDER_BY_LENGTH, "9 20 100 "},
    };
    for (const Case& c : cases) {
        // The flags are part of the name, so each order gets a tree of its own and never meets
        // keys sorted the other way.
        const std::string name = "o" + std::to_string(c.flags);
        kv_t* kv = kv_open(KV_TC_BTREE, name.c_str(), c.flags);
        ASSERT_NE(kv, nullptr);
        // Inserted in an order that matches neither expected walk, so the result cannot be mere
        // insertion order.
        for (const char* k : {"100", "9", "20"})
            ASSERT_EQ(put(kv, k, "v"), 0);
        std::string order;
        kv_foreach(
            kv,
            [](const char* key, size_t keylen, const char*, size_t, void* arg) {
                *static_cast<std::string*>(arg) += std::string(key, keylen) + " ";
                return 0;
            },
            &order);
        EXPECT_EQ(order, c.order) << c.flags;
        kv_close(kv);
    }
}

class KvMigrationTest : public zektest::SpoolTest {};

TEST_F(KvMigrationTest, OldHashFileEmptiesRecordByRecordAndGoes)
{
    kv_t* hash = kv_open(KV_TC_HASH, "m", 0);
    ASSERT_EQ(put(hash, "a", "1"), 0);
    ASSERT_EQ(put(hash, "b", "2"), 0);
    kv_close(hash);

    kv_t* old = kv_open_old("m");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(all_records(old), (Records{{"a", "1"}, {"b", "2"}}));
    ASSERT_EQ(kv_leave_old(old, "a", 1), 0);
    EXPECT_TRUE(exists(spool("m.hdb")));
    ASSERT_EQ(kv_leave_old(old, "b", 1), 0);
    EXPECT_FALSE(exists(spool("m.hdb"))) << "the file goes with its last record";
    // Leaving again after the file has gone is still a success, so a caller need not know whether
    // its record was the last. The handle stays open until kv_close.
    EXPECT_EQ(kv_leave_old(old, "b", 1), 0);
    kv_close(old);
    EXPECT_EQ(kv_open_old("m"), nullptr);
    EXPECT_FALSE(exists(spool("m.hdb"))) << "opening the old file never creates it";
}

TEST_F(KvMigrationTest, EmptyOldFileIsDeletedAtOpening)
{
    // Opening and closing at once leaves a hash file without records.
    kv_close(kv_open(KV_TC_HASH, "m", 0));
    ASSERT_TRUE(exists(spool("m.hdb")));
    EXPECT_EQ(kv_open_old("m"), nullptr);
    EXPECT_FALSE(exists(spool("m.hdb")));
}

// Puts LevelDB on a file system the test can fill. The environment is installed before a test
// opens its store and taken out in TearDown, before env_ is destroyed with the fixture; tests
// close their store themselves.
class KvFullDiskTest : public zektest::SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        vbuf_init_cache();
        kv_leveldb_use_env(&env_);
    }
    void TearDown() override
    {
        kv_leveldb_use_env(nullptr);
        SpoolTest::TearDown();
    }
    zektest::FullDiskEnv env_;
};

TEST_F(KvFullDiskTest, NothingAcknowledgedIsLostAfterTheDiskRecovers)
{
    kv_t* kv = kv_open(KV_LEVELDB, "q", 0);
    ASSERT_NE(kv, nullptr);
    std::vector<std::string> acknowledged;
    // Notes a key only when its put returned 0, so the list holds exactly what the store promised
    // to keep.
    auto submit = [&](const std::string& key) {
        if (put(kv, key, std::string(300, 'm')) == 0)
            acknowledged.push_back(key);
    };
    for (int i = 0; i < 20; i++)
        submit("before-" + std::to_string(i));
    // From here an append to the log puts half its data down and then fails, so the log may end in
    // a torn record that later writes must not be lost behind.
    env_.full = true;
    EXPECT_NE(put(kv, "while-full", std::string(300, 'm')), 0) << "a failed write is refused";
    EXPECT_NE(put(kv, "still-full", std::string(300, 'm')), 0) << "and refused while the disk is full";
    env_.full = false;
    for (int i = 0; i < 200; i++)
        submit("after-" + std::to_string(i));
    // 20 before and 200 after: no write may be refused once there is space, and the same handle
    // must recover without being reopened by the test.
    EXPECT_EQ(acknowledged.size(), 220u) << "the database took writes again once space returned";
    kv_close(kv);

    // The restart reads through the ordinary file system, switched while the store is closed.
    kv_leveldb_use_env(nullptr);
    kv = kv_open(KV_LEVELDB, "q", 0);
    ASSERT_NE(kv, nullptr);
    Records stored = all_records(kv);
    // Checks one direction only: refused keys such as "while-full" are not looked for, whether or
    // not they were stored.
    for (const std::string& key : acknowledged)
        EXPECT_EQ(stored.count(key), 1u) << key << " was acknowledged and is gone after the restart";
    kv_close(kv);
}

} // namespace
