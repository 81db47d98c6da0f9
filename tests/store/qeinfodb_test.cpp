/*
 * Tests the store that keeps a status, a start time and a user for each message id, over both
 * Tokyo Cabinet and LevelDB. The fixture opens a store in a test spool, and small helpers build an
 * entry, save it and read its status back. Parameterised tests run the same steps on either back
 * end, while the later ones read LevelDB's own keys or switch from one back end to the other. The
 * back end has to be chosen before the store is initialised, and the store closed before it is
 * reopened or read from outside.
 */
#include "store/qeinfodb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/listtype.h"
#include "base/ll.h"
#include "store/seqno.h"
#include "store/spooltest.h"
#include "support/logsink.h"

namespace {

using zektest::read_file;

// A start of 0 or a null name leaves that option out of the entry altogether, so a test can tell a
// missing value from a given one. The caller owns the result and releases it with qe_free.
QE* message(const std::string& id, time_t start, const char* xuser, const char* user)
{
    QE* qe = qe_create();
    qe_option_add(qe, QE_KEY_ID, id.c_str());
    qe_set_id_text(qe, qe_id_i(qe), id.c_str());  // ids need not be decimal
    if (start != 0)
        qe_option_addtime(qe, QE_KEY_STARTSECS, start);
    if (xuser != nullptr)
        qe_option_add(qe, QE_KEY_XUSERNAME, xuser);
    if (user != nullptr)
        qe_option_add(qe, QE_KEY_USERNAME, user);
    return qe;
}

class QeinfoTest : public zektest::SpoolTest {
protected:
    static void SetUpTestSuite()
    {
        vbuf_init_cache();
        xlp_init_options();
    }
    static void TearDownTestSuite()
    {
        xlp_options_shutdown();
        vbuf_cleanup();
    }
    void TearDown() override
    {
        // A test may already have called close(), or may never have opened a store; the flag keeps
        // the shutdown from running again or without an open store.
        if (open_)
            qeinfo_db_shutdown();
        SpoolTest::TearDown();
    }
    void open(backend_t backend)
    {
        qeinfo_db_setbackend(backend);
        // A failed ASSERT leaves this helper before open_ is set, so TearDown then skips the
        // shutdown.
        ASSERT_EQ(qeinfo_db_init(), 0);
        open_ = true;
    }
    void close()
    {
        qeinfo_db_shutdown();
        open_ = false;
    }
    // The threaded tests call this from several threads at once; each call builds and frees its
    // own entry and touches no fixture member. The user goes in as USERNAME, never as XUSERNAME.
    void update(const std::string& id, int status, time_t start = 1000, const char* user = "alice")
    {
        QE* qe = message(id, start, nullptr, user);
        EXPECT_EQ(qeinfo_db_update(qe, status), 0) << id;
        qe_free(qe);
    }
    // The status of an id, -1 when the store has no record of it.
    int status_of(const std::string& id)
    {
        qeinfo_t info;
        qeinfo_init(&info);
        int found = qeinfo_db_find(id.c_str(), &info);
        qeinfo_destroy(&info);
        return found == 1 ? info.status : -1;
    }
    // Every key of the LevelDB database with its value, read by an
    // independent reader.
    std::map<std::string, std::string> leveldb_keys()
    {
        // Only the link keys "first", "last" and "next-..." have their value printed. The value of
        // a record is replaced by the word "record", so tests compare which keys exist and how
        // they are linked, not how a record is encoded.
        const char* script =
            "import plyvel, sys\n"
            "db = plyvel.DB(sys.argv[1])\n"
            "for k, v in db:\n"
            "    print(k.decode(), v.decode('latin-1') if k in (b'first', b'last') or k.startswith(b'next-') "
            "else 'record')\n";
        // LevelDB lets only one process hold a database open, so a test must close the store
        // before it comes here.
        auto r = zektest::run_program({"/usr/bin/python3", "-c", script, spool("leveldb/qeinfo")});
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> keys;
        std::istringstream lines(r.out);
        std::string key, value;
        // Pairs are split at white space, so this works only while ids hold no blanks and no
        // printed value is empty.
        while (lines >> key >> value)
            keys[key] = value;
        return keys;
    }

    bool open_ = false;
};

// Applies two entries to one record in memory, with no store open. The first sets the start to 10
// and brings no user; the second brings 50, and 10 must stay, while the status becomes 5.
TEST(QeinfoRecordTest, UpdateTakesTheUserAndTheFirstStartTime)
{
    xlp_init_options();
    struct Case {
        const char* label;
        const char* xuser;
        const char* user;
        time_t start;
        const char* expect_user;
        time_t expect_start;
    };
    const Case cases[] = {
        {"XUSERNAME wins over USERNAME", "x", "u", 50, "x", 10},
        {"USERNAME without XUSERNAME", nullptr, "u", 50, "u", 10},
        {"neither keeps the user", nullptr, nullptr, 50, "before", 10},
    };
    for (const Case& c : cases) {
        qeinfo_t info;
        qeinfo_init(&info);
        // A user set beforehand shows in the last case that an entry with neither name leaves the
        // field as it was.
        vbuf_append(&info.username, "before");
        QE* first = message("1", 10, nullptr, nullptr);
        qeinfo_update(&info, 2, first);
        QE* qe = message("1", c.start, c.xuser, c.user);
        qeinfo_update(&info, 5, qe);
        EXPECT_EQ(info.status, 5) << c.label;
        EXPECT_STREQ(vbuf_tostring(&info.username), c.expect_user) << c.label;
        EXPECT_EQ(info.startsecs, c.expect_start) << c.label << ": the start time is set once";
        qe_free(first);
        qe_free(qe);
        qeinfo_destroy(&info);
    }
    xlp_options_shutdown();
}

TEST(QeinfoRecordTest, CompareOrdersByLengthThenBytes)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // In plain byte order "999" would come after "1000", since '9' is greater than '1'. Comparing
    // lengths first, 3 against 4, puts it before, so decimal ids without leading zeros sort by
    // number.
    const Case cases[] = {{"999", "1000", -1}, {"1000", "999", 1}, {"1000", "1001", -1}, {"42", "42", 0}};
    for (const Case& c : cases) {
        int r = qeinfo_compare(c.a, static_cast<int>(strlen(c.a)), c.b, static_cast<int>(strlen(c.b)));
        // Reduces the result to -1, 0 or 1, because only its sign matters, not its size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

class QeinfoBackendTest : public QeinfoTest, public ::testing::WithParamInterface<backend_t> {};

INSTANTIATE_TEST_SUITE_P(Stores, QeinfoBackendTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto& info) { return info.param == BACKEND_TC ? "TokyoCabinet" : "LevelDb"; });

TEST_P(QeinfoBackendTest, UpdateFindAndSetStatus)
{
    open(GetParam());
    QE* qe = message("1001", 777, "x-user", "user");
    ASSERT_EQ(qeinfo_db_update(qe, 1), 0);
    qe_free(qe);
    qeinfo_t info;
    qeinfo_init(&info);
    ASSERT_EQ(qeinfo_db_find("1001", &info), 1);
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.startsecs, 777);
    EXPECT_STREQ(vbuf_tostring(&info.username), "x-user");
    qeinfo_destroy(&info);

    EXPECT_EQ(qeinfo_db_set_status("1001", 4), 0);
    EXPECT_EQ(status_of("1001"), 4);
    // Setting the status of an unknown id is not an error: the call returns 0 and adds nothing.
    EXPECT_EQ(qeinfo_db_set_status("1002", 4), 0);
    EXPECT_EQ(status_of("1002"), -1) << "a status alone makes no record";
    EXPECT_EQ(qeinfo_db_find(nullptr, &info), 0);
}

TEST_P(QeinfoBackendTest, TrimDropsTheOldestOncePerSecond)
{
    open(GetParam());
    for (const char* id : {"8", "9", "10", "11", "12"})
        update(id, 1);
    update("9", 2);  // an update is no new record
    // Keeps 2 records at second 100. Of the five, "8", "9" and "10" go; the second update of "9"
    // neither raised the count nor made it newer. Sorted as plain text, "8" and "9" would have
    // been the last two and stayed.
    qeinfo_db_trim(2, 100);
    for (const char* id : {"8", "9", "10"})
        EXPECT_EQ(status_of(id), -1) << id << " is among the oldest";
    EXPECT_EQ(status_of("11"), 1);
    EXPECT_EQ(status_of("12"), 1);

    update("13", 1);
    // There are three records now, one too many, but second 100 has had its trim, so nothing goes
    // until the call with 101.
    qeinfo_db_trim(2, 100);
    EXPECT_EQ(status_of("11"), 1) << "trimmed already in this second";
    qeinfo_db_trim(2, 101);
    EXPECT_EQ(status_of("11"), -1);
    EXPECT_EQ(status_of("12"), 1);
    EXPECT_EQ(status_of("13"), 1);
}

TEST_P(QeinfoBackendTest, TrimOfManyRecordsLeavesTheNewest)
{
    open(GetParam());
    for (int i = 1000; i < 2000; i++)
        update(std::to_string(i).c_str(), 1);
    // Of 1000 records 990 have to go, 1000 to 1989, which leaves 1990 to 1999.
    qeinfo_db_trim(10, 100);
    for (int i : {1000, 1500, 1989})
        EXPECT_EQ(status_of(std::to_string(i).c_str()), -1) << i;
    for (int i = 1990; i < 2000; i++)
        EXPECT_EQ(status_of(std::to_string(i).c_str()), 1) << i;
    // Makes eleven records, so the next trim must remove exactly one. A count that had drifted
    // during the large trim would remove more or fewer.
    update("2000", 1);
    qeinfo_db_trim(10, 101);
    EXPECT_EQ(status_of("1990"), -1) << "the count was kept through every slice";
    EXPECT_EQ(status_of("1991"), 1);
}

TEST_P(QeinfoBackendTest, RestartKeepsTheRecordsAndTheirOrder)
{
    open(GetParam());
    for (const char* id : {"1", "2", "3"})
        update(id, 1);
    close();
    open(GetParam());
    EXPECT_EQ(status_of("2"), 1);
    update("4", 1);
    // Four records with 2 to keep: "1" and "2" go. This needs the count from before the restart;
    // counting from zero, the store would know only "4" and remove nothing.
    qeinfo_db_trim(2, 50);
    EXPECT_EQ(status_of("1"), -1);
    EXPECT_EQ(status_of("2"), -1);
    EXPECT_EQ(status_of("3"), 1);
    EXPECT_EQ(status_of("4"), 1);
}

// The changes of many messages handed in together go to the store in
// one write: new records, statuses of records already there, a status of
// an unknown id (nothing), and a message first made then changed.
TEST_P(QeinfoBackendTest, ChangesAppliedTogetherAreOneWrite)
{
    zektest::LogSink log;
    open(GetParam());
    update("500", 1);
    std::vector<QE*> made;
    std::vector<qeinfo_change_t> changes;
    for (int i = 501; i <= 550; i++) {
        made.push_back(message(std::to_string(i).c_str(), 1000, "alice", "user"));
        // With an entry given, the id is left null and comes from the entry. The change holds only
        // a pointer, so the entries are freed after the apply call.
        changes.push_back({nullptr, 1, made.back(), 0, 0, nullptr});
    }
    changes.push_back({"500", 4, nullptr, 0, 0, nullptr});
    changes.push_back({"999", 4, nullptr, 0, 0, nullptr});
    // "550" is created earlier in this same batch, so this change has to find a record that was
    // not in the store when the call began.
    changes.push_back({"550", 2, nullptr, 0, 0, nullptr});
    EXPECT_EQ(qeinfo_db_apply(changes.data(), static_cast<int>(changes.size())), 0);
    for (QE* qe : made)
        qe_free(qe);
    EXPECT_EQ(status_of("500"), 4);
    EXPECT_EQ(status_of("501"), 1);
    EXPECT_EQ(status_of("550"), 2);
    EXPECT_EQ(status_of("999"), -1) << "a status alone makes no record";
    qeinfo_db_trim(1, 100);
    EXPECT_EQ(status_of("549"), -1) << "the records were added in order";
    EXPECT_EQ(status_of("550"), 2);
    close();
    // The first record, the changes, the trim.
    EXPECT_EQ(log.count("closed after 3 writes"), 1) << log.text();
}

// A caller that knows a new message's start time and user makes its
// record without an entry; a later one for the same id keeps the first
// start time, a status alone keeps both.
TEST_P(QeinfoBackendTest, AChangeWithoutAnEntryMakesTheRecordWithItsStartAndUser)
{
    open(GetParam());
    // The fourth field decides whether a change may create a record. "702" brings a start and a
    // user but has 0 there, so nothing is made for it.
    std::vector<qeinfo_change_t> changes = {
        {"700", 1, nullptr, 1, 1500, "bob"},
        {"701", 1, nullptr, 1, 0, nullptr},
        {"702", 3, nullptr, 0, 1600, "eve"},
    };
    EXPECT_EQ(qeinfo_db_apply(changes.data(), static_cast<int>(changes.size())), 0);
    // "700" may create again but exists already: its status and user change to 2 and "carol",
    // while its start stays 1500 instead of 1700.
    changes = {{"700", 2, nullptr, 1, 1700, "carol"}, {"701", 4, nullptr, 0, 0, nullptr}};
    EXPECT_EQ(qeinfo_db_apply(changes.data(), static_cast<int>(changes.size())), 0);
    struct Case {
        const char* id;
        int status;
        time_t start;
        const char* user;
    };
    const Case cases[] = {{"700", 2, 1500, "carol"}, {"701", 4, 0, ""}, {"702", -1, 0, ""}};
    for (const Case& c : cases) {
        qeinfo_t info;
        qeinfo_init(&info);
        int found = qeinfo_db_find(c.id, &info);
        EXPECT_EQ(found == 1 ? info.status : -1, c.status) << c.id << ": only a change that creates makes a record";
        EXPECT_EQ(info.startsecs, c.start) << c.id;
        EXPECT_STREQ(vbuf_notnull(&info.username), c.user) << c.id;
        qeinfo_destroy(&info);
    }
}

// Threads that record statuses of the same new messages at once: each
// message is one record, counted once, so a trim removes exactly the
// excess.
TEST_P(QeinfoBackendTest, ConcurrentFirstStatusesOfOneMessageCountItOnce)
{
    constexpr int kIds = 40;
    open(GetParam());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kIds; i++)
                update(std::to_string(100 + i), t + 1);
        });
    for (auto& th : threads)
        th.join();
    // Eight threads send 320 updates for 40 ids. Despite its name, this count is expected to be
    // right under Tokyo Cabinet too.
    EXPECT_EQ(qeinfo_leveldb_count_records(), kIds);
    qeinfo_db_trim(kIds - 1, 100);
    // No thread reaches 101 before its own update of 100 has returned, so 100 is the oldest record
    // however the threads interleave.
    EXPECT_EQ(status_of("100"), -1) << "the oldest went";
    for (int i = 1; i < kIds; i++)
        EXPECT_NE(status_of(std::to_string(100 + i)), -1) << "only the excess goes: " << 100 + i;
}

TEST_P(QeinfoBackendTest, AStoreThatCannotBeOpenedFails)
{
    // Each back end is blocked in its own way: a file with foreign content for Tokyo Cabinet, a
    // plain file in place of the database directory for LevelDB.
    if (GetParam() == BACKEND_TC) {
        spool_.write("qeinfo.bdb", "not a database");
    } else {
        mkdir(spool("leveldb").c_str(), 0700);
        spool_.write("leveldb/qeinfo", "a file where the database directory belongs");
    }
    qeinfo_db_setbackend(GetParam());
    // Calls the store directly, because open() asserts success. As open_ stays false, the shutdown
    // below is the only one.
    EXPECT_NE(qeinfo_db_init(), 0);
    qeinfo_db_shutdown();
}

TEST_F(QeinfoTest, LevelDbChainFollowsTheOrderOfAdding)
{
    open(BACKEND_LEVELDB);
    for (const char* id : {"A", "B", "C"})
        update(id, 1);
    update("B", 3);
    close();
    // "first" names the oldest record, "next-X" the one added after X, and "last" the newest,
    // which has no "next-" key. The second update of "B" must not move it.
    std::map<std::string, std::string> expected = {{"A", "record"}, {"B", "record"},  {"C", "record"},
                                                   {"first", "A"},  {"next-A", "B"}, {"next-B", "C"},
                                                   {"last", "C"}};
    EXPECT_EQ(leveldb_keys(), expected);

    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 3);
    qeinfo_db_trim(1, 10);
    close();
    // Trimming to one record removes "A" and "B" together with their "next-" keys and moves
    // "first" on to "C".
    expected = {{"C", "record"}, {"first", "C"}, {"last", "C"}};
    EXPECT_EQ(leveldb_keys(), expected);
}

// Threads saving at once each add their records; the chain still links
// every record exactly once, in an order in which "last" is the newest,
// so a trim after a restart removes the oldest.
TEST_F(QeinfoTest, LevelDbChainHoldsEveryRecordOfConcurrentSaves)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    open(BACKEND_LEVELDB);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; i++) {
                update("t" + std::to_string(t) + "-" + std::to_string(i), 1);
                // Saving the id a second time must change the status without adding another link.
                update("t" + std::to_string(t) + "-" + std::to_string(i), 2);
            }
        });
    for (auto& th : threads)
        th.join();
    close();

    std::map<std::string, std::string> keys = leveldb_keys();
    std::vector<std::string> chain;
    // Follows the links from "first" until an id has no "next-" key, which gives the ids in the
    // order they were added.
    for (auto link = keys.find("first"); link != keys.end(); link = keys.find("next-" + link->second))
        chain.push_back(link->second);
    // An ASSERT, since the code below takes the last two elements of the chain. Together with the
    // check for repeated ids, the size of 400 shows that no record is missing.
    ASSERT_EQ(chain.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(keys["last"], chain.back());
    std::map<std::string, int> seen;
    for (const auto& id : chain)
        seen[id]++;
    EXPECT_EQ(seen.size(), chain.size()) << "an id linked twice";

    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count_records(), kThreads * kEach);
    EXPECT_EQ(status_of(chain.front()), 2);
    qeinfo_db_trim(1, 10);
    EXPECT_EQ(status_of(chain[chain.size() - 2]), -1);
    EXPECT_EQ(status_of(chain.back()), 2);
    update("after", 1);
    close();
    keys = leveldb_keys();
    EXPECT_EQ(keys["first"], chain.back());
    // The new record is linked behind the only one that survived the trim, so "first" does not
    // change.
    EXPECT_EQ(keys["next-" + chain.back()], "after");
    EXPECT_EQ(keys["last"], "after");
}

// A trim down to nothing leaves no link behind: the next record starts the
// chain again and a later trim reaches it.
TEST_F(QeinfoTest, LevelDbChainStartsAgainAfterATrimToNothing)
{
    open(BACKEND_LEVELDB);
    update("A", 1);
    update("B", 1);
    // If "last" still named "B" after this, "C" would hang behind a removed record and could not
    // be reached from "first". The next trim uses second 11 because a second gets only one trim.
    qeinfo_db_trim(0, 10);
    update("C", 1);
    update("D", 1);
    qeinfo_db_trim(1, 11);
    EXPECT_EQ(status_of("C"), -1);
    EXPECT_EQ(status_of("D"), 1);
    close();
    std::map<std::string, std::string> expected = {{"D", "record"}, {"first", "D"}, {"last", "D"}};
    EXPECT_EQ(leveldb_keys(), expected);
}

TEST_F(QeinfoTest, LevelDbTakesOverTheOldFile)
{
    open(BACKEND_TC);
    update("5", 1, 500, "old-user");
    update("6", 1);
    update("7", 1);
    close();
    ASSERT_TRUE(exists(spool("qeinfo.bdb")));

    open(BACKEND_LEVELDB);
    EXPECT_EQ(status_of("5"), -1) << "queries read LevelDB only";
    // This entry has neither start nor user, so the 500 and "old-user" found below can only come
    // from the old file.
    QE* qe = message("5", 0, nullptr, nullptr);
    ASSERT_EQ(qeinfo_db_update(qe, 2), 0);
    qe_free(qe);
    qeinfo_t info;
    qeinfo_init(&info);
    ASSERT_EQ(qeinfo_db_find("5", &info), 1);
    EXPECT_EQ(info.startsecs, 500) << "the old record is the start";
    EXPECT_STREQ(vbuf_tostring(&info.username), "old-user");
    qeinfo_destroy(&info);
    EXPECT_EQ(qeinfo_db_set_status("6", 3), 0);
    EXPECT_EQ(status_of("6"), 3) << "a status for an id the old file knows";
    // Only "5" and "6" have been taken over so far; "7" is still in the old file alone and is not
    // counted.
    EXPECT_EQ(qeinfo_leveldb_count_records(), 2);

    update("8", 1);
    // "8" makes three records in LevelDB, so keeping 2 removes "5", the first one taken over.
    qeinfo_db_trim(2, 20);
    EXPECT_EQ(status_of("5"), -1) << "the status set from the old file joined the chain";
    EXPECT_EQ(status_of("6"), 3);
    EXPECT_EQ(status_of("8"), 1);
    EXPECT_FALSE(exists(spool("qeinfo.bdb"))) << "the old file was trimmed to nothing and deleted";
}

TEST_F(QeinfoTest, UuidIdsServeTokyoCabinetFromLevelDb)
{
    set_long(CONF_UUID, 1);
    ASSERT_EQ(qe_seqno_init(conf_, BACKEND_LEVELDB), 0);
    qe_seqno_apply_uuid(SEQNO_UUID_SCHEMA);
    qeinfo_db_setbackend(BACKEND_TC);
    // With UUID ids in use, asking for Tokyo Cabinet selects the LevelDB operations. Only the
    // chosen table is compared; no store is opened here.
    EXPECT_EQ(qeinfo_backend, &qeinfo_leveldb_ops);
    qe_seqno_shutdown();
    ASSERT_EQ(qe_seqno_init(conf_, BACKEND_LEVELDB), 0);
    set_long(CONF_UUID, 0);
    qe_seqno_shutdown();
    qeinfo_db_setbackend(BACKEND_TC);
    EXPECT_EQ(qeinfo_backend, &qeinfo_tc_ops);
}

}  // namespace
