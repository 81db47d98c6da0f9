/*
 * Exercises the ldb functions on real LevelDB databases in a temporary spool, where a database
 * named qe lives in leveldb/qe. The tests cover opening with and without creation, binary keys and
 * values, deletion through an empty value, walks over the records, and several handles at once.
 * Each test opens its own databases and must close a handle before opening the same name again,
 * because LevelDB locks the directory. The put and get helpers pass explicit lengths, so that zero
 * bytes survive.
 */
#include "store/ldb.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/spooltest.h"

namespace {

class LdbTest : public zektest::SpoolTest {
protected:
    static void put(leveldb_t* db, const std::string& key, const std::string& value)
    {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append2(&v, value.data(), static_cast<int>(value.size()));
        ASSERT_EQ(ldb_update_record2(db, key.data(), static_cast<int>(key.size()), &v), 0);
        vbuf_freeptr(&v);
    }
    // An absent key is no error: the read returns 0 with an empty buffer, so "" here means that
    // nothing is stored.
    static std::string get(leveldb_t* db, const std::string& key)
    {
        vbuf_t v;
        vbuf_init0(&v);
        EXPECT_EQ(ldb_read_vbuf2(db, key.data(), static_cast<int>(key.size()), &v), 0);
        std::string s(v.ptr, v.len);
        vbuf_freeptr(&v);
        return s;
    }
};

TEST_F(LdbTest, FreshSpoolGetsTheDatabaseDirectoryAndNoHashFile)
{
    leveldb_t* db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(exists(spool("leveldb/qe/CURRENT")));
    EXPECT_FALSE(exists(spool("qe.hdb")));
    ldb_close(db);
}

TEST_F(LdbTest, WithoutCreateAMissingDatabaseIsNull)
{
    EXPECT_EQ(ldb_open2("merge", nullptr, 0), nullptr);
    // A refused open must not leave a directory behind either, or a later check for the database
    // would be misled.
    EXPECT_FALSE(exists(spool("leveldb/merge")));
    // Creates the database and closes it at once, since the open handle would block the next open.
    ldb_close(ldb_open("merge"));
    leveldb_t* db = ldb_open2("merge", nullptr, 0);
    EXPECT_NE(db, nullptr) << "an existing database opens without create";
    ldb_close(db);
}

TEST_F(LdbTest, ReadWriteAndDeleteByEmptyValue)
{
    leveldb_t* db = ldb_open("dlr");
    ASSERT_NE(db, nullptr);
    // The length of 4 is needed: without it the string would end at the zero byte and the key
    // would be just "k".
    put(db, std::string("k\0ey", 4), std::string("v\0al", 4));
    EXPECT_EQ(get(db, std::string("k\0ey", 4)), std::string("v\0al", 4));
    EXPECT_EQ(get(db, "absent"), "");

    vbuf_t key, value;
    vbuf_init0(&key);
    vbuf_init0(&value);
    vbuf_append(&key, "text");
    vbuf_append(&value, "one");
    EXPECT_EQ(ldb_update_record(db, &key, &value), 0);
    EXPECT_EQ(ldb_read_vbuf2(db, "text", -1, &value), 0) << "a NUL-terminated key";
    EXPECT_STREQ(vbuf_tostring(&value), "one");
    vbuf_init(&value);
    EXPECT_EQ(ldb_update_record(db, &key, &value), 0) << "an empty value deletes";
    // Filled first so that the zero length below proves that reading a missing key empties the
    // buffer.
    vbuf_append(&value, "stale");
    EXPECT_EQ(ldb_read_vbuf(db, &key, &value), 0);
    EXPECT_EQ(value.len, 0u);
    EXPECT_EQ(ldb_update_record2(db, "text", -1, nullptr), 0) << "deleting an absent key";

    // With no database or no key the read also returns 0 but leaves the buffer alone, unlike the
    // read of a missing key above.
    vbuf_append(&value, "untouched");
    EXPECT_EQ(ldb_read_vbuf2(nullptr, "text", -1, &value), 0);
    EXPECT_EQ(ldb_read_vbuf2(db, nullptr, 0, &value), 0);
    EXPECT_STREQ(vbuf_tostring(&value), "untouched");
    EXPECT_EQ(ldb_update_record2(nullptr, "text", -1, &value), 0);
    vbuf_freeptr(&key);
    vbuf_freeptr(&value);
    ldb_close(db);
    ldb_close(nullptr);
}

TEST_F(LdbTest, ForeachWalksInKeyOrderAndMayDelete)
{
    leveldb_t* db = ldb_open("kwsession");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(ldb_foreach(db, [](const char*, size_t, const char*, size_t, time_t, void*) { FAIL(); }, nullptr), 0);
    // Inserted out of order, so that a, b, c in the walk can only come from LevelDB's sorted keys.
    for (const char* k : {"b", "c", "a"})
        put(db, k, std::string("value of ") + k);
    // Carries the database along with the results, because the callback is a plain function
    // pointer and can capture nothing.
    struct Walk {
        leveldb_t* db;
        std::vector<std::pair<std::string, std::string>> seen;
    } walk{db, {}};
    int n = ldb_foreach(
        db,
        [](const char* key, size_t keylen, const char* value, size_t valuelen, time_t now, void* arg) {
            auto* w = static_cast<Walk*>(arg);
            EXPECT_GT(now, 0);
            w->seen.emplace_back(std::string(key, keylen), std::string(value, valuelen));
            // Deletes the record being visited. The walk must still reach the remaining ones,
            // hence a count of 3 and then an empty database.
            ldb_update_record2(w->db, key, static_cast<int>(keylen), nullptr);
        },
        &walk);
    EXPECT_EQ(n, 3);
    ASSERT_EQ(walk.seen.size(), 3u);
    EXPECT_EQ(walk.seen[0].first, "a");
    EXPECT_EQ(walk.seen[2].second, "value of c");
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 0) << "every record was deleted during the walk";
    put(db, "x", "y");
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 1) << "a NULL callback counts";
    EXPECT_EQ(ldb_foreach(nullptr, nullptr, nullptr), 0);
    ldb_close(db);
}

TEST_F(LdbTest, SharedOptionsLiveUntilTheLastClose)
{
    leveldb_t* a = ldb_open("qe");
    leveldb_t* b = ldb_open("dlr");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Closing one database must not release what the other still uses; b is written and read
    // afterwards to show it.
    ldb_close(a);
    put(b, "k", "v");
    EXPECT_EQ(get(b, "k"), "v");
    ldb_close(b);
    // Both handles are closed by now, so this open has to set up the shared options afresh.
    leveldb_t* c = ldb_open("dlr");
    EXPECT_EQ(get(c, "k"), "v");
    ldb_close(c);
}

TEST_F(LdbTest, ADatabaseInUseCannotBeOpenedTwice)
{
    leveldb_t* a = ldb_open("qe");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ldb_open("qe"), nullptr) << "LevelDB's lock file keeps a second user out";
    ldb_close(a);
}

}  // namespace
