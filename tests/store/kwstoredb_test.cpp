// The keyword store: the record commands as a table, adds and updates
// under both back ends, the entry cap, rotation by size and age of the
// Tokyo Cabinet files (read back with tchmgr), and concurrent adds to one
// LevelDB key.
#include "store/kwstoredb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/vbuf.h"
#include "model/xlp.h"
#include "store/spooltest.h"
#include "store/storage.h"

namespace {

// The caller owns the returned entry and releases it with kwentry_free, unless a list created with
// that deleter takes it over. Without a third argument kw_out is not set here, and kws() shows the
// difference.
kwentry_t* entry(const char* key, const char* kw, const char* kw_out = nullptr)
{
    kwentry_t* e = kwentry_create_with_key(key);
    e->kw = vbuf_createbuf(kw);
    if (kw_out != nullptr)
        e->kw_out = vbuf_createbuf(kw_out);
    e->dlr = 1;
    return e;
}

// Flattens a list into one string that a single comparison can check for content, order and count:
// entries m1 and m2, the second with a kw_out of far-2, give "m1,m2/far-2". An empty list gives
// "".
std::string kws(const pbuf_t* list)
{
    std::string out;
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* e = static_cast<const kwentry_t*>(pbuf_getat(list, i));
        out += std::string(out.empty() ? "" : ",") + vbuf_notnull(e->kw);
        if (e->kw_out != nullptr)
            out += std::string("/") + vbuf_notnull(e->kw_out);
    }
    return out;
}

TEST(KeywordStoreRecord, CommandsOverOneRecord)
{
    struct Case {
        const char* label;
        kwstore_process_op_t op;
        const char* kw_in;
        // The expected return value. It is 1 only when kw_in names an entry of the record; a null
        // kw_in addresses the whole record and still gives 0, even for a GET that finds all three.
        int matched;
        // The expected out parameter, separate from the return value: "remove all" matches 0 but
        // changes 1, so a caller cannot tell from the return value whether the record needs
        // writing.
        int changed;
        const char* after; // the record afterwards
        const char* found; // GET
    };
    const Case cases[] = {
        {"get one", PROCESS_GET, "b", 1, 0, "a,b,c", "b"},
        {"get all never matches", PROCESS_GET, nullptr, 0, 0, "a,b,c", "a,b,c"},
        {"get none", PROCESS_GET, "x", 0, 0, "a,b,c", ""},
        {"update one", PROCESS_UPDATE, "b", 1, 1, "a,b/out,c", ""},
        {"remove one", PROCESS_REMOVE, "b", 1, 1, "a,c", ""},
        {"remove all", PROCESS_REMOVE, nullptr, 0, 1, "", ""},
        {"remove none", PROCESS_REMOVE, "x", 0, 0, "a,b,c", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        pbuf_t* record = pbuf_create(4, 4, [](void* e) { kwentry_free(static_cast<kwentry_t*>(e)); });
        for (const char* kw : {"a", "b", "c"})
            pbuf_append(record, entry("k", kw));
        // Every case passes this entry, and only PROCESS_UPDATE may let it show: there b becomes
        // b/out in its old position. The test frees it itself afterwards, so the call must not
        // keep it.
        kwentry_t* update = entry("k", "b", "out");
        pbuf_t* found = pbuf_create(4, 4, [](void* e) { kwentry_free(static_cast<kwentry_t*>(e)); });
        // Starts at a value no case expects, so that an expected 0 passes only if the call really
        // wrote it.
        int changed = -1;
        EXPECT_EQ(kwstore_process_entries(record, c.op, c.kw_in, update, found, &changed), c.matched);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(kws(record), c.after);
        EXPECT_EQ(kws(found), c.found);
        kwentry_free(update);
        pbuf_free(found);
        pbuf_free(record);
    }
}

/* A damaged record's report mask (negative, or past an int) reads as none
 * asked, the value a fresh entry has, so that the entry saved again reads
 * back the same. */
TEST(KeywordStoreRecord, DamagedReportMaskReadsAsNone)
{
    struct Case {
        const char* stored;
        int want;
    };
    // 2147483648 is one more than a 32-bit int holds, and the last text is too long even for a
    // 64-bit integer, so both kinds of overflow are covered.
    const Case cases[] = {
        {"17", 17},
        {"0", 0},
        {"-5", 0},
        {"2147483648", 0},
        {"555555555555555555555555555555550", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        vbuf_t record;
        vbuf_init0(&record);
        // The record is packed by hand because the mask has to be stored as free text; an entry
        // packed from a kwentry_t could not carry the values past an int.
        storage_packbuf(&record, 1, "1001");
        storage_packbuf(&record, QE_KEY_DLR, c.stored);
        storage_packbuf2(&record, 0, "X", 1);
        pbuf_t* first = storage_unpack_kwstore_entries(record.ptr, static_cast<int>(record.len), "k");
        ASSERT_EQ(pbuf_size(first), 1);
        EXPECT_EQ(static_cast<kwentry_t*>(pbuf_getat(first, 0))->dlr, c.want);
        vbuf_t saved;
        vbuf_init0(&saved);
        // Packs the entry just read and unpacks it a second time, so that a mask read as 0 is also
        // shown to be saved as 0.
        storage_pack_kwentry(&saved, static_cast<kwentry_t*>(pbuf_getat(first, 0)));
        pbuf_t* again = storage_unpack_kwstore_entries(saved.ptr, static_cast<int>(saved.len), "k");
        ASSERT_EQ(pbuf_size(again), 1);
        EXPECT_EQ(static_cast<kwentry_t*>(pbuf_getat(again, 0))->dlr, c.want);
        pbuf_free(again);
        pbuf_free(first);
        vbuf_freeptr(&saved);
        vbuf_freeptr(&record);
    }
}

// The parameter selects the back end. SetUp does not open the store: each test calls open()
// itself, after placing any files or choosing the options it needs.
class KeywordStore : public zektest::SpoolTest, public ::testing::WithParamInterface<backend_t> {
protected:
    void SetUp() override
    {
        zektest::SpoolTest::SetUp();
        vbuf_init_cache();
        xlp_init_options();
        kwstore_db_setbackend(GetParam());
    }
    // Undoes SetUp in reverse. The store shuts down while its back end is still selected and
    // before the base class ends the spool; BACKEND_NONE then keeps the selection from reaching a
    // later test.
    void TearDown() override
    {
        kwstore_db_shutdown();
        kwstore_db_setbackend(BACKEND_NONE);
        xlp_options_shutdown();
        zektest::SpoolTest::TearDown();
    }
    // A null rotate_size leaves that option unset. The assertion returns from this helper only, so
    // a test carries on even when the store failed to open.
    void open(const char* rotate_size = nullptr, long maxentries = -1)
    {
        if (rotate_size != nullptr)
            set_string(CONF_KWSTORE_ROTATE_SIZE, rotate_size);
        set_long(CONF_KWSTORE_MAXENTRIES, maxentries);
        // The options must be set before this call: the store works from the configuration put in
        // use here, and conf_ is then a new one, so a later set_long or set_string does not reach
        // the open store.
        dynconf3_use(conf_);
        conf_ = dc3_create();
        ASSERT_EQ(kwstore_db_init(), 0);
    }
    // Returns what kwstore_db_add returns: 0 on success, -1 when the entry cap refuses it. Adding
    // a keyword the key already has updates that entry instead of adding a second one. The 1 in
    // the key is the same as in get(), which would otherwise look elsewhere.
    int add(const char* source, const char* dest, const char* kw, const char* kw_out = nullptr)
    {
        vbuf_t key;
        vbuf_init0(&key);
        kwstore_build_key(&key, source, dest, 1);
        kwentry_t* e = entry(vbuf_tostring(&key), kw, kw_out);
        int r = kwstore_db_add(e, kw);
        kwentry_free(e);
        vbuf_freeptr(&key);
        return r;
    }
    static std::string get(const char* kw_in)
    {
        pbuf_t* list = kwstore_db_get("111", "222", kw_in, 1);
        std::string out = kws(list);
        pbuf_free(list);
        return out;
    }
};

TEST_P(KeywordStore, AddUpdateGetRemove)
{
    open();
    ASSERT_EQ(add("111", "222", "m1"), 0);
    ASSERT_EQ(add("111", "222", "m2"), 0);
    // Stored under another destination, so it must not turn up in what get() reads for 111 and
    // 222.
    ASSERT_EQ(add("111", "333", "m3"), 0);
    EXPECT_EQ(get(nullptr), "m1,m2");
    EXPECT_EQ(add("111", "222", "m2", "far-2"), 0) << "the far end's id arrives";
    EXPECT_EQ(get("m2"), "m2/far-2");
    kwstore_db_remove("111", "222", "m1", 1);
    EXPECT_EQ(get(nullptr), "m2/far-2");
    kwstore_db_remove("111", "222", nullptr, 1);
    EXPECT_EQ(get(nullptr), "");
}

// All 200 keywords differ and share one key, so an add that overwrote another thread's change
// would leave fewer than 4 * 50 entries. The results of add() are not checked in the threads; the
// final count stands for them.
TEST_P(KeywordStore, ConcurrentAddsToOneKeyLoseNothing)
{
    open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; i++)
                add("111", "222", ("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
        });
    for (std::thread& t : threads)
        t.join();
    pbuf_t* list = kwstore_db_get("111", "222", nullptr, 1);
    EXPECT_EQ(pbuf_size(list), 200);
    pbuf_free(list);
}

INSTANTIATE_TEST_SUITE_P(Stores, KeywordStore, ::testing::Values(BACKEND_LEVELDB, BACKEND_TC),
                         [](const ::testing::TestParamInfo<backend_t>& info) {
                             return info.param == BACKEND_TC ? std::string("TokyoCabinet") : std::string("LevelDB");
                         });

// Adds nothing to the fixture. The separate type lets these tests be instantiated for Tokyo
// Cabinet alone, since most of them look at its kwstore-N.hdb files.
class KeywordStoreFiles : public KeywordStore {};

TEST_P(KeywordStoreFiles, CapOfEntriesPerKey)
{
    open(nullptr, 2);
    EXPECT_EQ(add("111", "222", "m1"), 0);
    EXPECT_EQ(add("111", "222", "m2"), 0);
    EXPECT_EQ(add("111", "222", "m3"), -1) << "KWSTORE_MAXENTRIES 2";
    EXPECT_EQ(get(nullptr), "m1,m2");
}

TEST_P(KeywordStoreFiles, RotationBySizeAndAge)
{
    open("1k:3");
    EXPECT_EQ(kwstore_db_settings()->rotate_size, 1024);
    EXPECT_EQ(kwstore_db_settings()->rotate_count, 3);
    // Two older files: kwstore-2 recent, kwstore-3 past KWSTORE_EXPIRES.
    ASSERT_EQ(add("111", "222", "first"), 0);
    time_t now = time(nullptr);
    // Each round leaves the current file over 1024 bytes and moves the time on by 10 seconds. The
    // first rotation turns the file holding "first" into kwstore-2, the second pushes it on to
    // kwstore-3, which is where tchmgr is asked for it below.
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 40; i++)
            add("9", std::to_string(i).c_str(), "filler");
        now += 10;
        kwstore_check_rotate(now);
    }
    ASSERT_TRUE(exists(spool("kwstore-2.hdb")));
    ASSERT_TRUE(exists(spool("kwstore-3.hdb")));
    std::string listed;
    // If tchmgr cannot be run, the list stays empty and the search for the key fails.
    FILE* p = popen(("tchmgr list " + spool("kwstore-3.hdb")).c_str(), "r");
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr)
        listed += buf;
    if (p != nullptr)
        pclose(p);
    EXPECT_NE(listed.find("111-222"), std::string::npos) << "tchmgr reads the rotated file: " << listed;
    EXPECT_EQ(add("111", "222", "first", "far"), 0) << "an update reaches the older files";
    EXPECT_EQ(get("first"), "first/far");

    // Ages kwstore-2 by its file time. The next rotation would otherwise move it to kwstore-3, so
    // the absence of that file shows that it expired.
    ASSERT_EQ(system(("touch -d '10 days ago' " + spool("kwstore-2.hdb")).c_str()), 0);
    for (int i = 0; i < 40; i++)
        add("9", std::to_string(i).c_str(), "filler");
    kwstore_check_rotate(now + 10);
    EXPECT_TRUE(exists(spool("kwstore-2.hdb")));
    EXPECT_FALSE(exists(spool("kwstore-3.hdb"))) << "the old file expired instead of moving on";
    EXPECT_FALSE(exists(spool("kwstore-4.hdb"))) << "no more than three files";
}

TEST_P(KeywordStoreFiles, SendingThreadsCheckTheRotationAtOnce)
{
    // Room for five files, so that a second rotation would leave a kwstore-3 behind instead of
    // being hidden by the limit.
    open("1k:5");
    for (int i = 0; i < 40; i++)
        add("9", std::to_string(i).c_str(), "filler");
    // Taken once, so that all eight threads ask about the same moment and compete for the same
    // rotation.
    const time_t later = time(nullptr) + 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([later] { kwstore_check_rotate(later); });
    for (auto& th : threads)
        th.join();
    EXPECT_TRUE(exists(spool("kwstore-2.hdb")));
    EXPECT_FALSE(exists(spool("kwstore-3.hdb"))) << "one rotation for one oversized file";
    EXPECT_EQ(add("111", "222", "after"), 0) << "the new current file takes entries";
}

// The current file is needed for every message sent: a damaged one is set
// aside and the store goes on with a fresh file.
TEST_P(KeywordStoreFiles, DamagedCurrentFileIsSetAsideAndAFreshOneUsed)
{
    // Has to be written before open(), because the initialisation is what finds the damage and
    // renames the file.
    spool_.write("kwstore-1.hdb", "this is no database file at all");
    open();
    EXPECT_EQ(zektest::read_file(spool("kwstore-1.hdb.broken")), "this is no database file at all");
    ASSERT_EQ(add("111", "222", "m1"), 0);
    EXPECT_EQ(get(nullptr), "m1");
}

TEST_P(KeywordStoreFiles, RotateSizeTakesItsDefaultForm)
{
    open("500M:5");
    // 500 * 1024 * 1024 = 524288000: M counts in powers of two, as k does in the rotation test.
    EXPECT_EQ(kwstore_db_settings()->rotate_size, 524288000);
    EXPECT_EQ(kwstore_db_settings()->rotate_count, 5);
}

INSTANTIATE_TEST_SUITE_P(Files, KeywordStoreFiles, ::testing::Values(BACKEND_TC));

}  // namespace
