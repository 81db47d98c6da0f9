/*
 * Exercises the opening, closing and removal of Tokyo Cabinet hash (.hdb) and B+ tree (.bdb) files
 * in a spool directory, checking both the returned handle and what is left on disk. The tests
 * share one pattern: open by bare name, add or delete records through the library's own calls,
 * then close and look at the file again. Opening has three outcomes to tell apart: a usable
 * handle, a null handle with result 0 for an absent file that may not be created, and -1 for a
 * damaged one.
 */
#include "store/tcdriver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "store/spooltest.h"

namespace {

using zektest::read_file;

class TcDriverTest : public zektest::SpoolTest {
protected:
    static void put(TCHDB* db, const std::string& key, const std::string& value)
    {
        // A failed ASSERT in this helper returns from the helper alone; the calling test records
        // the failure and runs on.
        ASSERT_TRUE(tchdbput(db, key.data(), static_cast<int>(key.size()), value.data(),
                             static_cast<int>(value.size())));
    }
};

TEST_F(TcDriverTest, PathsBelowTheSpoolDirectoryOrBare)
{
    vbuf_t buf;
    vbuf_init0(&buf);
    tc_getdbpath("qe", &buf);
    EXPECT_EQ(std::string(vbuf_tostring(&buf)), spool("qe.hdb"));
    // The buffer still holds the first path, so the exact comparison also shows that a call
    // replaces the contents and does not append to them.
    tc_getdbpath_b("qeinfo", &buf);
    EXPECT_EQ(std::string(vbuf_tostring(&buf)), spool("qeinfo.bdb"));
    // With no spool directory the name gets its suffix and nothing in front: "qe" becomes
    // "qe.hdb".
    spooldir = nullptr;
    tc_getdbpath("qe", &buf);
    EXPECT_STREQ(vbuf_tostring(&buf), "qe.hdb");
    vbuf_freeptr(&buf);
}

TEST_F(TcDriverTest, MissingFileWithoutCreateIsNoError)
{
    // A non-null marker that is never dereferenced: the null check below can pass only if tc_init2
    // itself cleared the handle.
    TCHDB* db = reinterpret_cast<TCHDB*>(1);
    EXPECT_EQ(tc_init2("qe", &db, -1, TC_FLAG_NOCREATE), 0);
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(exists(spool("qe.hdb")));
}

TEST_F(TcDriverTest, RecordsSurviveReopening)
{
    TCHDB* db = nullptr;
    ASSERT_EQ(tc_init("qe", &db, -1), 0);
    put(db, "17", "value");
    tc_close(db);
    // TC_FLAG_NOCREATE makes sure that the record read next comes from the file the first open
    // left behind, not from a new one.
    ASSERT_EQ(tc_init2("qe", &db, 1 << 20, TC_FLAG_NOCREATE), 0);
    ASSERT_NE(db, nullptr);
    int len = 0;
    // The library returns an allocated copy and puts its length in len; the caller releases it
    // with tcfree.
    char* v = static_cast<char*>(tchdbget(db, "17", 2, &len));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, static_cast<size_t>(len)), "value");
    tcfree(v);
    // A lower bound and not an exact count, because Tokyo Cabinet may raise a requested bucket
    // number to a prime.
    EXPECT_GE(tchdbbnum(db), static_cast<uint64_t>(TC_BUCKETS)) << "tuned for large stores";
    tc_close(db);
}

TEST_F(TcDriverTest, DamagedFileIsSetAsideAndAFreshOneCreatedLater)
{
    struct Case {
        const char* label;
        int flags;
        bool set_aside;
    } cases[] = {
        {"default", 0, true},
        {"no create", TC_FLAG_NOCREATE, true},
        {"keep", TC_FLAG_KEEPBROKEN, false},
    };
    for (const auto& c : cases) {
        spool_.write("dlr.hdb", "this is no database file at all, just text");
        // An older set-aside file is already in place, so the cases show whether it is replaced by
        // the newly damaged one or, with TC_FLAG_KEEPBROKEN, left untouched.
        spool_.write("dlr.hdb.broken", "an older broken file");
        TCHDB* db = nullptr;
        EXPECT_EQ(tc_init2("dlr", &db, -1, c.flags), -1) << c.label;
        EXPECT_EQ(db, nullptr) << c.label;
        if (c.set_aside) {
            EXPECT_FALSE(exists(spool("dlr.hdb"))) << c.label;
            EXPECT_EQ(read_file(spool("dlr.hdb.broken")), "this is no database file at all, just text") << c.label;
            // The failed open has moved the damaged file out of the way, so the same name can now
            // be created and starts with no records.
            ASSERT_EQ(tc_init("dlr", &db, -1), 0) << c.label;
            EXPECT_EQ(tchdbrnum(db), 0u) << c.label;
            tc_close(db);
        } else {
            EXPECT_EQ(read_file(spool("dlr.hdb")), "this is no database file at all, just text") << c.label;
            EXPECT_EQ(read_file(spool("dlr.hdb.broken")), "an older broken file") << c.label;
        }
        unlink(spool("dlr.hdb").c_str());
    }
}

TEST_F(TcDriverTest, CloseAndRemoveEmptyKeepsADatabaseWithRecords)
{
    TCHDB* db = nullptr;
    ASSERT_EQ(tc_init("qe", &db, -1), 0);
    mutex_t* lock = mutex_create2();
    put(db, "1", "x");
    // One record is left, so the call must change neither the handle nor the file; only after the
    // delete below does the same call close and remove them.
    tc_close_and_remove_empty(&db, &lock, "qe");
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(exists(spool("qe.hdb")));
    ASSERT_TRUE(tchdbout(db, "1", 1));
    tc_close_and_remove_empty(&db, &lock, "qe");
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(exists(spool("qe.hdb")));
    EXPECT_NE(lock, nullptr) << "the lock stays for the store's life";
    // The handle is null by now: a repeated call has to accept that, as happens when several
    // threads find the store empty.
    tc_close_and_remove_empty(&db, &lock, "qe");
    mutex_destroy(lock);
}

// Threads that each delete their record and then check for emptiness, as
// the stores do when their old file runs dry: the last one closes the file
// and nobody uses the closed handle.
TEST_F(TcDriverTest, ConcurrentRemovalsCloseTheFileOnce)
{
    TCHDB* db = nullptr;
    ASSERT_EQ(tc_init("qe", &db, -1), 0);
    mutex_t* lock = mutex_create2();
    const int n = 64;
    for (int i = 0; i < n; i++)
        put(db, std::to_string(i), "x");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // t is captured by value because the loop changes it; everything else is shared by
        // reference and outlives the threads, which are joined before the test ends.
        threads.emplace_back([&, t] {
            // Each thread takes every eighth key, so no two delete the same one: thread 3 handles
            // 3, 11, 19 and so on up to 59.
            for (int i = t; i < n; i += 8) {
                std::string key = std::to_string(i);
                {
                    // The null check and the delete stay under one lock, so the handle cannot be
                    // closed between them by a thread that also holds it to close. The inner block
                    // ends before the call below, which is handed the same lock.
                    mutex_guard guard(lock);
                    if (db != nullptr)
                        tchdbout(db, key.data(), static_cast<int>(key.size()));
                }
                tc_close_and_remove_empty(&db, &lock, "qe");
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(exists(spool("qe.hdb")));
    mutex_destroy(lock);
}

// Shorter keys come first and equal lengths compare by bytes, which puts decimal numbers without
// leading zeros in numeric order: 9, 20, 100, where bytes alone would give 100, 20, 9.
int compare_by_length(const char* a, int alen, const char* b, int blen, void*)
{
    if (alen != blen)
        return alen < blen ? -1 : 1;
    return memcmp(a, b, static_cast<size_t>(alen));
}

TEST_F(TcDriverTest, BTreeOrderedByTheCallersCompareAndRemovedWhenEmpty)
{
    TCBDB* db = nullptr;
    ASSERT_EQ(tc_init_b("qeinfo", &db, -1, compare_by_length, 0), 0);
    for (const char* k : {"100", "9", "20"})
        ASSERT_TRUE(tcbdbput2(db, k, "v"));
    BDBCUR* cur = tcbdbcurnew(db);
    tcbdbcurfirst(cur);
    std::string order;
    // The key is null once the cursor has passed the last record, which ends the loop; each key
    // returned is a copy to be freed.
    while (char* k = tcbdbcurkey2(cur)) {
        order += std::string(k) + " ";
        tcfree(k);
        tcbdbcurnext(cur);
    }
    tcbdbcurdel(cur);
    EXPECT_EQ(order, "9 20 100 ");
    mutex_t* lock = mutex_create2();
    tc_close_and_remove_empty_b(&db, &lock, "qeinfo");
    ASSERT_NE(db, nullptr);
    // Drops all the records at once but leaves the tree open, so the next call finds it empty and
    // removes the file.
    tcbdbvanish(db);
    tc_close_and_remove_empty_b(&db, &lock, "qeinfo");
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(exists(spool("qeinfo.bdb")));
    mutex_destroy(lock);

    TCBDB* none = nullptr;
    EXPECT_EQ(tc_init_b("qeinfo", &none, -1, compare_by_length, TC_FLAG_NOCREATE), 0);
    EXPECT_EQ(none, nullptr);
    spool_.write("qeinfo.bdb", "garbage garbage garbage");
    // Unlike the absent file above, a damaged one is an error even without creation, and it is
    // still renamed.
    EXPECT_EQ(tc_init_b("qeinfo", &none, -1, compare_by_length, TC_FLAG_NOCREATE), -1);
    EXPECT_TRUE(exists(spool("qeinfo.bdb.broken")));
}

TEST_F(TcDriverTest, RecreateEmptiesTheFile)
{
    TCHDB* db = nullptr;
    ASSERT_EQ(tc_init("qe", &db, -1), 0);
    put(db, "1", "x");
    put(db, "2", "y");
    // Takes the open handle by address and leaves an open, empty database in it, so the test
    // closes only the one it gets back.
    ASSERT_EQ(tc_recreate("qe", &db), 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(tchdbrnum(db), 0u);
    tc_close(db);
}

TEST_F(TcDriverTest, OpenTakesOnlyAnExistingFile)
{
    TCHDB* db = nullptr;
    // An absent file is an error here, whereas tc_init2 with TC_FLAG_NOCREATE reports 0 for it.
    EXPECT_EQ(tc_open("kwstore-2", &db), -1);
    EXPECT_EQ(db, nullptr);
    ASSERT_EQ(tc_init("kwstore-2", &db, -1), 0);
    put(db, "a-b", "x");
    tc_close(db);
    ASSERT_EQ(tc_open("kwstore-2", &db), 0);
    EXPECT_EQ(tchdbrnum(db), 1u);
    tc_close(db);
    EXPECT_EQ(tc_remove("kwstore-2"), 0);
    EXPECT_FALSE(exists(spool("kwstore-2.hdb")));
    tc_close(nullptr);
    tc_close_b(nullptr);
    tc_close_table(nullptr);
}

}  // namespace
