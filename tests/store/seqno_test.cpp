#include "store/seqno.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/kv.h"
#include "store/spooltest.h"

namespace {

using zektest::read_file;

constexpr int64_t F = SEQNO_NODE_FACTOR;

class SeqnoTest : public zektest::SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        seqno_start = -1;
    }
    void TearDown() override
    {
        if (running_)
            qe_seqno_shutdown();
        /* Whether ids are UUIDs outlives the counter's shutdown (only a
         * start sets it again), and the stores of the tests that follow
         * ask it: a counter started without UUIDs leaves it off. */
        if (qe_seqno_uses_uuid() != 0) {
            set_long(CONF_UUID, 0);
            if (qe_seqno_init(conf_, BACKEND_LEVELDB) == 0)
                qe_seqno_shutdown();
        }
        seqno_start = -1;
        SpoolTest::TearDown();
    }
    void start(backend_t backend = BACKEND_LEVELDB)
    {
        ASSERT_EQ(qe_seqno_init(conf_, backend), 0);
        running_ = true;
    }
    void stop()
    {
        qe_seqno_shutdown();
        running_ = false;
    }
    void restart(backend_t backend = BACKEND_LEVELDB)
    {
        stop();
        start(backend);
    }
    std::string counter() const { return read_file(spool("seqno2")); }
    // A Tokyo Cabinet counter as older installations left it.
    void write_tokyo(const void* value, int len)
    {
        kv_t* db = kv_open(KV_TC_HASH, "seqno", 0);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(kv_put(db, "seqno", 5, static_cast<const char*>(value), static_cast<size_t>(len)), 0);
        kv_close(db);
    }

    bool running_ = false;
};

TEST_F(SeqnoTest, FirstStartBeginsAtOneAndReservesAhead)
{
    start();
    EXPECT_EQ(getseqno2(), 1);
    EXPECT_EQ(counter(), "2\n");
    EXPECT_EQ(getseqno2(), 2);
    EXPECT_EQ(counter(), "3\n");
    restart();
    EXPECT_EQ(getseqno2(), 4) << "the stored window end + 1";
}

TEST_F(SeqnoTest, NodeIdsOwnTheirRange)
{
    set_long(CONF_NODEID, 3);
    start();
    EXPECT_EQ(getseqno2(), 3 * F + 1);
    EXPECT_EQ(getseqno2(), 3 * F + 2);
    EXPECT_EQ(seqno_nodeno(3 * F + 2), 3);
    EXPECT_EQ(seqno_nodemask(3), 3 * F);
    stop();
    dynconf3_free(conf_);
    conf_ = dc3_create();
    set_long(CONF_NODEID, 4);
    start();
    EXPECT_EQ(getseqno2(), 4 * F + 4) << "the counter part continues under the new node";
}

TEST_F(SeqnoTest, NodeIdAbove8999CountsAsZero)
{
    set_long(CONF_NODEID, 9000);
    EXPECT_EQ(qe_seqno_get_nodeid(conf_), 0);
    EXPECT_EQ(get_nodeid(conf_), 0);
    start();
    EXPECT_EQ(getseqno2(), 1);
}

TEST_F(SeqnoTest, RestartValue)
{
    struct Case {
        const char* label;
        long node;
        int64_t first;
    } cases[] = {
        {"node 0", 0, 500},
        {"node 3", 3, 3 * F + 500},
    };
    for (const auto& c : cases) {
        dynconf3_free(conf_);
        conf_ = dc3_create();
        set_long(CONF_NODEID, c.node);
        spool_.write("seqno2", "900000\n");
        seqno_start = 500;
        start();
        EXPECT_EQ(getseqno2(), c.first) << c.label;
        stop();
        seqno_start = -1;
    }
}

TEST_F(SeqnoTest, WindowIsWrittenOncePerWindow)
{
    set_long(CONF_IDWINDOW, 100);
    start();
    EXPECT_EQ(getseqno2(), 1);
    EXPECT_EQ(counter(), "101\n");
    for (int i = 2; i <= 100; i++)
        ASSERT_EQ(getseqno2(), i);
    EXPECT_EQ(counter(), "101\n") << "no write inside the window";
    EXPECT_EQ(getseqno2(), 101);
    EXPECT_EQ(counter(), "201\n");
    for (int i = 0; i < 10; i++)
        getseqno2();
    restart();
    EXPECT_EQ(getseqno2(), 202) << "after a restart ids go on above the stored window";
}

TEST_F(SeqnoTest, AnEmptyCounterFallsBackToTheOldFiles)
{
    spool_.write("seqno2", "");
    spool_.write("seqno", "77\n");
    install_.write("seqno", "5\n");
    start();
    EXPECT_EQ(getseqno2(), 78);
    EXPECT_FALSE(exists(spool("seqno")));
    EXPECT_FALSE(exists(install_.file("seqno"))) << "both old files go at every start";
}

/* A counter file that exists but cannot be read would let ids start
 * again below ids already handed out: the start fails instead, unless a
 * restart value replaces the counter, which is then written anew. */
TEST_F(SeqnoTest, ADamagedCounterFailsTheStart)
{
    struct Case {
        const char* label;
        std::string text;
    } cases[] = {
        {"no number", "garbage\n"},
        {"negative", "-5\n"},
        {"leading blank", " 12\n"},
        {"junk after the digits", "12abc\n"},
        {"beyond 64 bits", "99999999999999999999\n"},
        {"zero bytes", std::string(4096, '\0')},
        {"digits then zero bytes", std::string("12\n") + std::string(8, '\0')},
    };
    for (const auto& c : cases) {
        spool_.write("seqno", "77\n");
        spool_.write("seqno2", c.text);
        EXPECT_EQ(qe_seqno_init(conf_, BACKEND_LEVELDB), SEQNO_INIT_DAMAGED) << c.label;
        qe_seqno_shutdown();
        EXPECT_EQ(read_file(spool("seqno2")), c.text) << c.label << ": left as it was";

        seqno_start = 500;
        start();
        EXPECT_EQ(getseqno2(), 500) << c.label;
        EXPECT_EQ(counter(), "501\n") << c.label;
        stop();
        seqno_start = -1;
    }

    ASSERT_EQ(unlink(spool("seqno2").c_str()), 0);
    ASSERT_EQ(mkdir(spool("seqno2").c_str(), 0700), 0);
    EXPECT_EQ(qe_seqno_init(conf_, BACKEND_LEVELDB), SEQNO_INIT_DAMAGED) << "a directory in its place";
    qe_seqno_shutdown();
    ASSERT_EQ(rmdir(spool("seqno2").c_str()), 0);
}

TEST_F(SeqnoTest, CounterTextsThatAreRead)
{
    struct Case {
        const char* label;
        const char* text;
        int64_t first;
    } cases[] = {
        {"as written", "41\n", 42},
        {"without a line feed", "41", 42},
        {"zero counts as nothing stored", "0\n", 1},
        {"a stale tail after the line", "41\n0\n", 42},
    };
    for (const auto& c : cases) {
        spool_.write("seqno2", c.text);
        start();
        EXPECT_EQ(getseqno2(), c.first) << c.label;
        stop();
    }
}

/* The end of a window must fit in 64 bits for the largest id of the node;
 * a window that would overflow is refused rather than written as a
 * negative number. */
TEST_F(SeqnoTest, WindowThatWouldOverflowIsRefused)
{
    const int64_t widest = INT64_MAX - (F - 1); /* for node 0 */
    struct Case {
        const char* label;
        long node;
        int64_t window;
        int result;
    } cases[] = {
        {"widest window of node 0", 0, widest, 0},
        {"one more", 0, widest + 1, SEQNO_INIT_BAD_WINDOW},
        {"largest number", 0, INT64_MAX, SEQNO_INIT_BAD_WINDOW},
        {"widest of node 0 on node 3", 3, widest, SEQNO_INIT_BAD_WINDOW},
        {"widest window of node 8999", 8999, widest - 8999 * F, 0},
    };
    for (const auto& c : cases) {
        dynconf3_free(conf_);
        conf_ = dc3_create();
        set_long(CONF_NODEID, c.node);
        set_long(CONF_IDWINDOW, c.window);
        EXPECT_EQ(qe_seqno_init(conf_, BACKEND_LEVELDB), c.result) << c.label;
        if (c.result == 0) {
            int64_t id = getseqno2();
            EXPECT_GT(std::stoll(counter()), id) << c.label;
        }
        qe_seqno_shutdown();
        unlink(spool("seqno2").c_str());
    }
}

TEST_F(SeqnoTest, OldFileOfTheInstallationDirectory)
{
    install_.write("seqno", "41\n");
    start();
    EXPECT_EQ(getseqno2(), 42);
}

TEST_F(SeqnoTest, TokyoCounterIsTakenOverByLevelDb)
{
    int64_t v = 1234;
    write_tokyo(&v, sizeof v);
    start(BACKEND_LEVELDB);
    EXPECT_EQ(getseqno2(), 1235);
    EXPECT_FALSE(exists(spool("seqno.hdb"))) << "emptied and removed once LevelDB holds the counter";
    stop();

    kv_t* db = kv_open(KV_LEVELDB, "seqno", KV_NOCREATE);
    ASSERT_NE(db, nullptr);
    vbuf_t value;
    vbuf_init0(&value);
    ASSERT_EQ(kv_get(db, "seqno", 5, &value), 1);
    EXPECT_STREQ(vbuf_tostring(&value), "1235") << "the last id handed out, written at shutdown";
    vbuf_freeptr(&value);
    kv_close(db);
    start();
    EXPECT_EQ(getseqno2(), 1237) << "the counter file's window end comes first";
}

TEST_F(SeqnoTest, FourByteTokyoCounterWithTokyoBackend)
{
    int32_t v = 99;
    write_tokyo(&v, sizeof v);
    start(BACKEND_TC);
    EXPECT_EQ(getseqno2(), 100);
    stop();
    EXPECT_TRUE(exists(spool("seqno.hdb"))) << "kept while no LevelDB takes over";
    EXPECT_FALSE(exists(spool("leveldb/seqno")));
}

TEST_F(SeqnoTest, LevelDbCounterWithoutCounterFile)
{
    kv_t* db = kv_open(KV_LEVELDB, "seqno", 0);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(kv_put(db, "seqno", 5, "5000", 4), 0);
    kv_close(db);
    start();
    EXPECT_EQ(getseqno2(), 5001);
    EXPECT_EQ(counter(), "5002\n");
}

TEST_F(SeqnoTest, UuidTextsOnlyWithASchemaThatHoldsThem)
{
    set_long(CONF_UUID, 1);
    start();
    int64_t number = 0;
    char text[SEQNO_TEXT_SIZE];
    qe_seqno_apply_uuid(45);
    ASSERT_EQ(xgetseqno(&number, text), 0);
    EXPECT_EQ(number, 1);
    EXPECT_STREQ(text, "1");
    qe_seqno_apply_uuid(SEQNO_UUID_SCHEMA);
    ASSERT_EQ(xgetseqno(&number, text), 0);
    EXPECT_EQ(number, 2) << "the number is produced either way";
    EXPECT_EQ(strlen(text), 36u);
    EXPECT_EQ(text[8], '-');
}

TEST_F(SeqnoTest, NoUuidUnlessConfigured)
{
    start();
    qe_seqno_apply_uuid(99);
    int64_t number = 0;
    char text[SEQNO_TEXT_SIZE];
    xgetseqno(&number, text);
    EXPECT_STREQ(text, "1");
}

// Threads drawing ids at once never share one and each sees its own ids
// grow, at the default window of 1 (the rounds of the counter shared by
// the ids that waited together) as with a larger one; every id lies
// inside the window stored, and at a window of 1 one round served many
// ids.
struct ThreadsCase {
    int window;
    int threads;
};

class SeqnoThreadsTest : public SeqnoTest, public ::testing::WithParamInterface<ThreadsCase> {};

INSTANTIATE_TEST_SUITE_P(Windows, SeqnoThreadsTest,
                         ::testing::Values(ThreadsCase{1, 16}, ThreadsCase{1, 2}, ThreadsCase{7, 6}),
                         [](const auto& info) {
                             return "Window" + std::to_string(info.param.window) + "Threads" +
                                    std::to_string(info.param.threads);
                         });

TEST_P(SeqnoThreadsTest, ThreadsNeverShareAnId)
{
    set_long(CONF_IDWINDOW, GetParam().window);
    start();
    const int per_thread = 500;
    std::vector<std::vector<int64_t>> drawn(static_cast<size_t>(GetParam().threads));
    std::vector<std::thread> threads;
    for (auto& d : drawn)
        threads.emplace_back([&d] {
            for (int i = 0; i < per_thread; i++)
                d.push_back(getseqno2());
        });
    for (auto& t : threads)
        t.join();
    std::set<int64_t> all;
    for (const auto& d : drawn) {
        for (size_t i = 1; i < d.size(); i++)
            EXPECT_LT(d[i - 1], d[i]);
        all.insert(d.begin(), d.end());
    }
    EXPECT_EQ(all.size(), drawn.size() * per_thread);
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), static_cast<int64_t>(all.size())) << "no id is skipped at a fixed window";
    EXPECT_GT(std::stoll(counter()), *all.rbegin()) << "every id handed out lies inside the stored window";
    int64_t rounds = 0;
    int64_t busy = 0;
    seqno_round_stats(&rounds, &busy);
    EXPECT_GT(rounds, 0);
    EXPECT_LE(rounds, static_cast<int64_t>(all.size()) / GetParam().window + 1) << "at most one round per window";
}

// A round of the counter is held open (its writer stopped before the
// write) while other threads draw ids and wait: none of them writes
// meanwhile, the open round covers only the ids drawn before it began,
// and the next round serves every id that came during it, one write and
// flush for them all.
class HeldRound {
public:
    static void hold()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_++;
        changed_.notify_all();
        changed_.wait(lock, [] { return released_ || entered_ > 1; });
    }
    static void reset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entered_ = 0;
        released_ = false;
    }
    static int entered()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    static void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline int entered_ = 0;
    static inline bool released_ = false;
};

TEST_F(SeqnoTest, WaitersArrivingDuringARoundShareTheNextRound)
{
    start();
    HeldRound::reset();
    seqno_set_round_hook(HeldRound::hold);
    int64_t first = 0;
    std::thread writer([&] { first = getseqno2(); });
    ASSERT_TRUE(zektest::poll_until([] { return HeldRound::entered() == 1; }, std::chrono::seconds(30)));

    const int waiters = 12;
    std::atomic<int> drawn{0};
    std::vector<int64_t> ids(waiters);
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; i++)
        threads.emplace_back([&, i] {
            ids[static_cast<size_t>(i)] = seqno_draw();
            drawn++;
            seqno_await(ids[static_cast<size_t>(i)]);
        });
    ASSERT_TRUE(zektest::poll_until([&] { return drawn.load() == waiters; }, std::chrono::seconds(30)));
    EXPECT_EQ(HeldRound::entered(), 1) << "nobody writes while a round is open";
    EXPECT_EQ(counter(), "") << "the open round has not written yet";
    HeldRound::release();
    writer.join();
    for (auto& t : threads)
        t.join();
    seqno_set_round_hook(nullptr);

    EXPECT_EQ(first, 1);
    std::set<int64_t> all(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(waiters));
    EXPECT_EQ(*all.begin(), 2);
    EXPECT_EQ(*all.rbegin(), waiters + 1);
    EXPECT_EQ(HeldRound::entered(), 2) << "one round for the ids that came during the first";
    int64_t rounds = 0;
    int64_t busy = 0;
    seqno_round_stats(&rounds, &busy);
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(counter(), std::to_string(waiters + 2) + "\n") << "the second round covers every waiter";
}

// A counter that cannot be written (a full disk) never counts as reserved:
// ids keep coming, and each one tries to reserve its window again.
TEST_F(SeqnoTest, AFailingCounterWriteIsRetried)
{
    ASSERT_EQ(symlink("/dev/full", spool("seqno2").c_str()), 0);
    set_long(CONF_IDWINDOW, 100);
    start();
    EXPECT_EQ(getseqno2(), 1);
    EXPECT_EQ(getseqno2(), 2);
    stop();
    ASSERT_EQ(unlink(spool("seqno2").c_str()), 0);
}

// A reader answering a pass of requests draws their ids without waiting
// and waits once: one write of the counter covers the whole pass.
TEST_F(SeqnoTest, DeferredIdsWaitOnceForTheirWindow)
{
    start();
    ASSERT_EQ(getseqno2(), 1);
    ASSERT_EQ(counter(), "2\n");
    std::vector<int64_t> drawn;
    std::string before;
    std::thread reader([&] {
        seqno_defer(1);
        for (int i = 0; i < 5; i++)
            drawn.push_back(getseqno2());
        before = counter();
        seqno_await_deferred();
        seqno_defer(0);
    });
    reader.join();
    EXPECT_EQ(drawn, (std::vector<int64_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(before, "2\n") << "nothing is written while the pass is read";
    EXPECT_EQ(counter(), "7\n") << "one window covers the pass";
    EXPECT_EQ(getseqno2(), 7) << "other threads still wait for their own id";
    EXPECT_EQ(counter(), "8\n");
}

// A thread whose bytes quote none of the ids it drew leaves them: it owes
// nothing any more, its deferral ends without a write, and the ids stay
// for whoever takes over their wait.
TEST_F(SeqnoTest, IdsLeftByTheirThreadAreNotWaitedFor)
{
    start();
    ASSERT_EQ(getseqno2(), 1);
    int64_t last = 0;
    int64_t owed = -1;
    std::thread worker([&] {
        seqno_defer(1);
        for (int i = 0; i < 3; i++)
            last = getseqno2();
        seqno_leave_deferred();
        owed = seqno_owed();
        seqno_await_deferred();
        seqno_defer(0);
    });
    worker.join();
    EXPECT_EQ(last, 4);
    EXPECT_EQ(owed, 0);
    EXPECT_EQ(counter(), "2\n") << "leaving the ids wrote nothing";
    EXPECT_EQ(seqno_covered(last), 0);
    seqno_await(last);
    EXPECT_EQ(counter(), "5\n");
}

// A thread may take over the wait for an id another thread drew: it owes
// the wait without making it, and whoever waits for what it owes makes
// the counter cover the id.
TEST_F(SeqnoTest, AnIdTakenOverIsOwedUntilSomeoneWaitsForIt)
{
    start();
    ASSERT_EQ(getseqno2(), 1);
    int64_t id = 0;
    std::thread reader([&] {
        seqno_defer(1);
        id = getseqno2();
    });
    reader.join();
    ASSERT_EQ(id, 2);
    EXPECT_EQ(seqno_covered(1), 1);
    EXPECT_EQ(seqno_covered(id), 0);
    int64_t owed = -1;
    std::string before;
    std::thread other([&] {
        EXPECT_EQ(seqno_owed(), 0);
        seqno_owe(1);
        EXPECT_EQ(seqno_owed(), 0) << "a covered id is owed to nobody";
        seqno_owe(id);
        owed = seqno_owed();
        before = counter();
    });
    other.join();
    EXPECT_EQ(owed, id);
    EXPECT_EQ(before, "2\n") << "taking the wait over wrote nothing";
    seqno_await(owed);
    EXPECT_EQ(seqno_covered(id), 1);
    EXPECT_EQ(counter(), "3\n");
}

// A thread reserves the ids of its work in hand in one step, without a
// write; another thread's id, drawn after them, stores a window that
// covers them too, so the reserving thread's own ids need no write of
// their own, whether the window is smaller or larger than the
// reservation. A restart goes on above every id handed out.
struct ReserveCase {
    const char* label;
    int window;
    int reserved;
    int64_t other;        // the other thread's id
    const char* counter;  // once every id is drawn
    int64_t after_restart;
};

void PrintTo(const ReserveCase& c, std::ostream* os) { *os << c.label; }

class SeqnoReserveTest : public SeqnoTest, public ::testing::WithParamInterface<ReserveCase> {};

INSTANTIATE_TEST_SUITE_P(Windows, SeqnoReserveTest,
                         ::testing::Values(ReserveCase{"Window1FiveIds", 1, 5, 7, "8\n", 9},
                                           ReserveCase{"Window100FewerIds", 100, 5, 7, "101\n", 102},
                                           ReserveCase{"Window100MoreIds", 100, 150, 152, "252\n", 253}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_P(SeqnoReserveTest, ReservedIdsAreCoveredByTheNextWindowStored)
{
    const ReserveCase& c = GetParam();
    set_long(CONF_IDWINDOW, c.window);
    start();
    ASSERT_EQ(getseqno2(), 1);
    const std::string first = counter();
    std::vector<int64_t> mine;
    std::string reserved_counter;
    int64_t other = 0;
    std::thread worker([&] {
        seqno_reserve(c.reserved);
        reserved_counter = counter();
        std::thread([&] { other = getseqno2(); }).join();
        for (int i = 0; i < c.reserved; i++)
            mine.push_back(getseqno2());
    });
    worker.join();
    EXPECT_EQ(reserved_counter, first) << "reserving writes nothing";
    EXPECT_EQ(other, c.other);
    ASSERT_EQ(mine.size(), static_cast<size_t>(c.reserved));
    for (int i = 0; i < c.reserved; i++)
        EXPECT_EQ(mine[static_cast<size_t>(i)], 2 + i) << "the reserved ids in order";
    EXPECT_EQ(counter(), c.counter) << "the other thread's window covered the reserved ids";
    restart();
    EXPECT_EQ(getseqno2(), c.after_restart);
}

// Reserved ids not used are left out: a new reservation, or one of no
// ids, drops them, and they are never handed out.
TEST_F(SeqnoTest, UnusedReservedIdsAreLeftOut)
{
    start();
    std::vector<int64_t> drawn;
    std::thread worker([&] {
        seqno_reserve(3);
        drawn.push_back(getseqno2());
        seqno_reserve(2);
        drawn.push_back(getseqno2());
        seqno_reserve(0);
        drawn.push_back(getseqno2());
    });
    worker.join();
    EXPECT_EQ(drawn, (std::vector<int64_t>{1, 4, 6}));
    EXPECT_EQ(counter(), "7\n");
}

// A deferring thread's reserved ids may lie below an id it took over
// from another thread: the wait it owes covers the higher of them.
TEST_F(SeqnoTest, AReservedIdBelowAnIdTakenOverKeepsTheWaitForIt)
{
    start();
    ASSERT_EQ(getseqno2(), 1);
    int64_t taken_over = 0;
    int64_t owed = 0;
    std::thread worker([&] {
        seqno_defer(1);
        seqno_reserve(2);
        std::thread([&] { taken_over = seqno_draw(); }).join();
        seqno_owe(taken_over);
        EXPECT_EQ(getseqno2(), 2);
        owed = seqno_owed();
        seqno_defer(0);
    });
    worker.join();
    EXPECT_EQ(taken_over, 4);
    EXPECT_EQ(owed, taken_over);
    EXPECT_EQ(seqno_covered(taken_over), 1);
}

// Ids found in a store move the counter above them; an id of another node
// is no id this node could draw again.
TEST_F(SeqnoTest, TheCounterContinuesAboveStoredIds)
{
    set_long(CONF_NODEID, 2);
    start();
    EXPECT_EQ(getseqno2(), 2 * F + 1);
    seqno_raise(2 * F + 500);
    seqno_raise(2 * F + 40);
    seqno_raise(3 * F + 9000);
    seqno_raise(0);
    EXPECT_EQ(getseqno2(), 2 * F + 501);
    EXPECT_EQ(counter(), std::to_string(2 * F + 502) + "\n");
}

// Killed while eight threads draw ids, the sequence starts again above
// every id it returned, whether the writes of the counter were shared by
// many ids (a window of 1), came once per window, or once per pass of
// ids drawn together.
struct CrashCase {
    int window;
    int pass;
};

class SeqnoCrashTest : public SeqnoTest, public ::testing::WithParamInterface<CrashCase> {};

INSTANTIATE_TEST_SUITE_P(Windows, SeqnoCrashTest, ::testing::Values(CrashCase{1, 0}, CrashCase{100, 0}, CrashCase{1, 16}),
                         [](const auto& info) {
                             return "Window" + std::to_string(info.param.window) +
                                    (info.param.pass > 0 ? "Pass" + std::to_string(info.param.pass) : "");
                         });

TEST_P(SeqnoCrashTest, KilledWhileThreadsDrawIds)
{
    zektest::TempDir logs;
    std::vector<std::string> args = {zektest::built_program("tests/store/seqno_child"), spool_.path(),
                                     std::to_string(GetParam().window), "8"};
    if (GetParam().pass > 0)
        args.push_back(std::to_string(GetParam().pass));
    pid_t pid = zektest::spawn_program(args, {}, logs.file("out"), logs.file("err"));
    ASSERT_GT(pid, 0);
    bool busy = zektest::poll_until(
        [&] {
            std::string out = read_file(logs.file("out"));
            return std::count(out.begin(), out.end(), '\n') >= 2000;
        },
        std::chrono::seconds(60));
    kill(pid, SIGKILL);
    EXPECT_EQ(zektest::wait_program(pid, std::chrono::seconds(30)), 128 + SIGKILL) << read_file(logs.file("err"));
    ASSERT_TRUE(busy) << read_file(logs.file("err"));

    std::string out = read_file(logs.file("out"));
    out.erase(out.rfind('\n') + 1);  // a line cut by the kill proves nothing
    std::istringstream lines(out);
    std::set<int64_t> returned;
    size_t count = 0;
    for (int64_t id; lines >> id; count++)
        returned.insert(id);
    EXPECT_EQ(returned.size(), count) << "no id is returned twice";

    set_long(CONF_IDWINDOW, GetParam().window);
    start();
    EXPECT_GT(getseqno2(), *returned.rbegin()) << "no id returned before the kill is returned again";
}

}  // namespace
