#include "daemon/spool.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/zekd.h"
#include "model/spooldir.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

// What the readers were handed, in order, as "<kind> <path below the
// spool directory>".
std::vector<std::string> seen;
// At file scope because the hooks are lambdas without captures and can reach only globals. SetUp
// lends its buffer to spooldir, so it must not change while a test runs.
std::string root;
time_t fake_now = 0;
// Only its address matters: it marks that the pool found by name reached the reader.
int fake_pool;

// Drops the root and the slash after it, so "<root>/qe/qe-1.dat" gives "qe/qe-1.dat". The path
// must lie below root: for root itself, substr would start past the end and throw.
std::string below(const char* path) { return std::string(path).substr(root.size() + 1); }

void install_readers()
{
    spool_hooks_t h = {};
    h.queues_loadfile = [](const char* dir, const char* name, dirinfo_t*) {
        seen.push_back("qe " + below(dir) + "/" + name);
        return 2;
    };
    h.dlr_load = [](const char* path, void*) { seen.push_back("dlr " + below(path)); };
    h.kwsession_load = [](const char* path, void*) {
        seen.push_back("kwsession " + below(path));
        return 0;
    };
    h.satentry_load = [](void* pool, const char* path, time_t) {
        seen.push_back(std::string(pool == &fake_pool ? "sat(pool) " : "sat ") + below(path));
        return 0;
    };
    // Only "pool1" is known, so an entry under sat/gone reaches its reader with a null pool and is
    // recorded as "sat" instead of "sat(pool)".
    h.satpool_find = [](const char* name) -> void* { return std::string(name) == "pool1" ? &fake_pool : nullptr; };
    // In seconds; the cleaner test builds its age limit for sat files on this number.
    h.satpool_longest_lifetime = [] { return 100000L; };
    spool_hooks_install(&h);
}

// Sets a path's modification time to fake_now minus age seconds.
void age(const std::string& path, time_t seconds)
{
    // Access and modification time are both set. lutimes changes a link itself, not what it points
    // to.
    struct timeval times[2] = {{fake_now - seconds, 0}, {fake_now - seconds, 0}};
    ASSERT_EQ(0, lutimes(path.c_str(), times)) << path;
}

class SpoolTest : public ::testing::Test {
protected:
    zektest::TempDir dir{"zek-spool"};
    char* saved_spooldir = nullptr;

    void SetUp() override
    {
        root = dir.path();
        saved_spooldir = spooldir;
        spooldir = const_cast<char*>(root.c_str());
        seen.clear();
        install_readers();
        fake_now = time(nullptr);
        persist_set_clock([] { return fake_now; });
        // Forgets the cleaning of an earlier test; otherwise the daily interval could make this
        // test's first persist_cleanup do nothing.
        persist_cleanup_reset();
        zekd.persistfiles = 1;
        dirinfo_init();
    }
    void TearDown() override
    {
        dirinfo_clear();
        spool_hooks_install(nullptr);
        persist_set_clock(nullptr);
        spooldir = saved_spooldir;
    }
    bool exists(const std::string& name) const
    {
        // lstat does not follow links, so a link counts as existing even when its target is gone.
        struct stat st {};
        return lstat(dir.file(name).c_str(), &st) == 0;
    }
};

TEST_F(SpoolTest, TheLoadingWalkHandsEachFileToItsReader)
{
    // Besides files for each reader, the list has some that must reach none: loose.dat in the
    // root, the one under leveldb, and other.dat in trans, where only the qe- name is loaded.
    for (const char* name : {"loose.dat", "qe/qe-1.dat", "qe/000/000/000/qe-2.dat", "qe/000/000/000/body-5.dat",
                             "leveldb/qe-9.dat", "trans/000/qe-123.dat", "trans/000/other.dat",
                             "dlr/000/000/000/dlr-7.dat", "kwsession/000/000/000/kwsession-41-42.dat",
                             "sat/pool1/000/000/000/sat-1.dat", "sat/gone/000/000/000/sat-2.dat"})
        dir.write(name, "id: 1\n");
    EXPECT_EQ(0, persist_load());
    std::vector<std::string> expected = {
        "kwsession kwsession/000/000/000/kwsession-41-42.dat",
    };
    // Keyword sessions come first; the rest follow in the order the
    // directories were read, so compare the rest as a set.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(expected[0], seen[0]);
    std::vector<std::string> rest(seen.begin() + 1, seen.end());
    std::sort(rest.begin(), rest.end());
    std::vector<std::string> wanted = {
        "dlr dlr/000/000/000/dlr-7.dat", "qe qe/000/000/000/qe-2.dat",          "qe qe/qe-1.dat",
        "qe trans/000/qe-123.dat",       "sat sat/gone/000/000/000/sat-2.dat", "sat(pool) sat/pool1/000/000/000/sat-1.dat",
    };
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(wanted, rest);
    // body-5 is counted in its directory, not loaded.
    dirinfo_t* leaf = dirinfo_getchild(dirinfo_getchild(dirinfo_getchild(dirinfo_find(DIRINFO_BASE_QE), "000"), "000"),
                                       "000");
    EXPECT_EQ(2, leaf->count);
}

TEST_F(SpoolTest, NewFilesGoToTheFirstLeafWithRoom)
{
    vbuf_t name;
    vbuf_init0(&name);
    // The number is padded to eight digits, 42 giving qe-00000042.dat. The leaf's count goes up
    // with the handing out of the name, before any file exists.
    dirinfo_t* leaf = dirinfo_getfilename2(root.c_str(), DIRINFO_BASE_QE, "qe", 42, nullptr, &name, 1);
    ASSERT_NE(nullptr, leaf);
    EXPECT_EQ(root + "/qe/000/000/000/qe-00000042.dat", vbuf_tostring(&name));
    EXPECT_EQ(1, leaf->count);
    struct stat st {};
    ASSERT_EQ(0, stat((root + "/qe/000/000/000").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // Pretends the leaf is full. Each base has its own tree, so the kwsession file still gets
    // 000/000/000, while the next qe file moves on to 000/000/001.
    leaf->count = DIRINFO_SLOTS;
    ASSERT_NE(nullptr, dirinfo_getfilename2(root.c_str(), DIRINFO_BASE_KWSESSION, "kwsession", 0, "41-42", &name, 1));
    EXPECT_EQ(root + "/kwsession/000/000/000/kwsession-41-42.dat", vbuf_tostring(&name));
    ASSERT_NE(nullptr, dirinfo_getfilename2(root.c_str(), DIRINFO_BASE_QE, "qe", 43, nullptr, &name, 1));
    EXPECT_EQ(root + "/qe/000/000/001/qe-00000043.dat", vbuf_tostring(&name));
    // No name comes back for a base number that is not known, nor, with a last argument of 0, for
    // dlr, which has no leaf yet in this test.
    EXPECT_EQ(nullptr, dirinfo_getfilename2(root.c_str(), 7, "x", 1, nullptr, &name, 1));
    EXPECT_EQ(nullptr, dirinfo_getfilename2(root.c_str(), DIRINFO_BASE_DLR, "dlr", 1, nullptr, &name, 0));
    vbuf_freeptr(&name);
}

TEST_F(SpoolTest, UnlinkingLowersTheCountOnce)
{
    vbuf_t name;
    vbuf_init0(&name);
    dirinfo_t* leaf = dirinfo_getfilename2(root.c_str(), DIRINFO_BASE_DLR, "dlr", 1, nullptr, &name, 1);
    ASSERT_NE(nullptr, leaf);
    // dir.write takes a path below the root, so the pointer skips the root and its slash.
    dir.write(vbuf_tostring(&name) + root.size() + 1, "x");
    dirinfo_unlink(leaf, vbuf_tostring(&name));
    EXPECT_EQ(0, leaf->count);
    // The file is already gone, so the count must stay at 0 and not drop to -1.
    dirinfo_unlink(leaf, vbuf_tostring(&name));
    EXPECT_EQ(0, leaf->count);
    vbuf_freeptr(&name);
}

TEST(SpoolLines, WritingAndReading)
{
    vbuf_t buf;
    vbuf_init0(&buf);
    // A null value or a length of 0 writes no line at all, -1 takes the whole string, and 2 takes
    // its first two characters.
    persist_appendstring(&buf, "a", nullptr, 3);
    persist_appendstring(&buf, "b", "xyz", 0);
    persist_appendstring(&buf, "c", "xyz", -1);
    persist_appendstring(&buf, "d", "xyz", 2);
    persist_appendint(&buf, "e", -5);
    persist_appendtime(&buf, "f", 4102444800);  // after 2038
    EXPECT_STREQ("c: xyz\nd: xy\ne: -5\nf: 4102444800\n", vbuf_tostring(&buf));
    vbuf_freeptr(&buf);

    struct Case {
        const char* line;
        int found;
        int64_t value;
    };
    // The number's prefix picks its base: 0x1f is 31 and 017 is octal, 15. The key must match up
    // to the colon, and on failure the value keeps its initial 0.
    for (const Case& c : {Case{"tries: 12", 1, 12}, Case{"tries: 0x1f", 1, 31}, Case{"tries: 017", 1, 15},
                          Case{"tries: abc", 0, 0}, Case{"tries:", 0, 0}, Case{"triesx: 1", 0, 0},
                          Case{"expire: 4102444800", 0, 0}}) {
        SCOPED_TRACE(c.line);
        int64_t v = 0;
        EXPECT_EQ(c.found, persist_parseint64(c.line, "tries", &v));
        EXPECT_EQ(c.value, v);
    }
    time_t t = 0;
    EXPECT_EQ(1, persist_parsetime("expire: 4102444800", "expire", &t));
    EXPECT_EQ(4102444800, t);
    vbuf_t text;
    vbuf_init0(&text);
    // The blank after the colon is required, and a longer key does not match a shorter one. Only
    // the first colon separates, so "a: b" comes back whole.
    EXPECT_EQ(0, persist_parsestring("reference:x", "reference", &text));
    EXPECT_EQ(0, persist_parsestring("references: x", "reference", &text));
    EXPECT_EQ(1, persist_parsestring("reference: a: b", "reference", &text));
    EXPECT_STREQ("a: b", vbuf_tostring(&text));
    vbuf_freeptr(&text);
}

TEST_F(SpoolTest, TheCleanerDeletesStaleFilesAndLaterTheirEmptyDirectories)
{
    dir.write("dlr/000/000/000/old.dat", "x");
    dir.write("dlr/000/000/000/new.dat", "x");
    dir.write("qe/direct.dat", "x");
    dir.write("qe/000/old.dat", "x");
    dir.write("sat/pool1/000/young.dat", "x");
    dir.write("sat/pool1/000/stale.dat", "x");
    dir.write("outside/keep.dat", "x");
    // The two dlr ages lie on either side of ten days, 864000 seconds.
    age(dir.file("dlr/000/000/000/old.dat"), 864001);
    age(dir.file("dlr/000/000/000/new.dat"), 863000);
    // Far beyond the limit, yet kept, because it lies directly in qe and not in a subdirectory.
    age(dir.file("qe/direct.dat"), 9999999);
    age(dir.file("qe/000/old.dat"), 864001);
    // For sat files the limit is the longest lifetime plus three days: 100000 + 259200 = 359200
    // seconds. At 359190 the file stays, at 359210 it goes.
    age(dir.file("sat/pool1/000/young.dat"), 100000 + 259200 - 10);
    age(dir.file("sat/pool1/000/stale.dat"), 100000 + 259200 + 10);
    age(dir.file("outside/keep.dat"), 9999999);
    // Links are never followed: a loop and a way out of the spool.
    ASSERT_EQ(0, symlink("..", dir.file("qe/000/loop").c_str()));
    // keep.dat behind this link is old enough to be deleted, so its survival shows that the link
    // was not followed.
    ASSERT_EQ(0, symlink(dir.file("outside").c_str(), dir.file("qe/000/out").c_str()));

    persist_cleanup();
    EXPECT_FALSE(exists("dlr/000/000/000/old.dat"));
    EXPECT_TRUE(exists("dlr/000/000/000/new.dat"));
    EXPECT_TRUE(exists("qe/direct.dat"));
    EXPECT_FALSE(exists("qe/000/old.dat"));
    EXPECT_TRUE(exists("sat/pool1/000/young.dat"));
    EXPECT_FALSE(exists("sat/pool1/000/stale.dat"));
    EXPECT_TRUE(exists("outside/keep.dat"));

    // Within a day the cleaner does nothing, even for a stale file.
    age(dir.file("dlr/000/000/000/new.dat"), 864001);
    fake_now += PERSIST_CLEANUP_INTERVAL - 1;
    persist_cleanup();
    EXPECT_TRUE(exists("dlr/000/000/000/new.dat"));

    // A day later the file goes; its directory, now empty, goes once its
    // own time is an hour old, at a later cleaning.
    fake_now += 1;
    persist_cleanup();
    EXPECT_FALSE(exists("dlr/000/000/000/new.dat"));
    EXPECT_TRUE(exists("dlr/000/000/000"));
    age(dir.file("dlr/000/000/000"), 3601);
    fake_now += PERSIST_CLEANUP_INTERVAL;
    // Ages count back from fake_now, so the directory's time is set after the clock has moved;
    // 3601 is one second over the hour.
    age(dir.file("dlr/000/000/000"), 3601);
    persist_cleanup();
    EXPECT_FALSE(exists("dlr/000/000/000"));
}

TEST_F(SpoolTest, WithoutPersistFilesTheCleanerDoesNothing)
{
    // Overrides the 1 from SetUp. The file below is far past the ten days, so only this setting
    // keeps it.
    zekd.persistfiles = 0;
    dir.write("dlr/000/old.dat", "x");
    age(dir.file("dlr/000/old.dat"), 9999999);
    persist_cleanup();
    EXPECT_TRUE(exists("dlr/000/old.dat"));
}

}  // namespace
