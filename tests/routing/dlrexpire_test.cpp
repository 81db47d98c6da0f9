// The housekeeping of delivery-report records on a moved clock: expiry
// reports and their statuses, records in use or already reported,
// records whose connector is gone, removal of ancient records, trimming
// to DLRSSIZE, the global settings, admission of loaded records, flush
// and shut-down through both stores; reports, expiry and creation on
// several threads.
#include "routing/dlrexpire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/util.h"
#include "connector/receivetest.h"
#include "model/conffile.h"
#include "model/spooldir.h"
#include "routing/dlrload.h"
#include "routing/dlrmatch.h"
#include "routing/dlrstate.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Atomic because the creator threads of the last test read it while the main thread moves it on.
std::atomic<time_t> fake_secs{0};
time_t fake_clock() { return fake_secs.load(); }

// What one report entry routed back to "in" said.
struct Report {
    std::string origid;
    int status;
    int bufferedstatus; // -1: absent
};

// Records of the connector "in" and the report entries routed back to
// it; the stores live in a spool directory of the test's own.
class DlrHousekeeping : public zektest::ReceiveFixture {
protected:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        session->cc->au = nullptr;
        saved_spool = spooldir;
        saved_zekdir = zekdir;
        // spooldir and zekdir borrow the text of the fixture's own TempDir members, so TearDown
        // has to put the saved pointers back before those members are destroyed.
        spooldir = const_cast<char*>(spool.path().c_str());
        zekdir = const_cast<char*>(install.path().c_str());
        dlr_db_setbackend(BACKEND_NONE);
        dlr_module_install();
        // The stores judge loaded records by the wall clock.
        fake_secs = time(nullptr);
        dlr_clock = fake_clock;
        // The settings are global and outlive a test, so the ones these tests rely on are set
        // again here. A limit of -1 means no limit, and an error code of -1 means that none is
        // added to an expiry report.
        dlr_settings.dlrs_maxsize = -1;
        dlr_settings.dlrssize_reject = -1;
        dlr_settings.delay_usecs = 0;
        dlr_settings.dlrvp = 3600;
        dlr_settings.expires_status = DLR_DEFAULT_EXPIRES_STATUS;
        dlr_settings.expires_error = -1;
        dlr_settings.persistdlrs = 1;
        ASSERT_EQ(dlr_init(), 0);
    }
    void TearDown() override
    {
        // The shut-down comes first, while the spool directory, the backend and the moved clock
        // are still those of the test. The later call of taken() is made for its side effect: it
        // frees report entries a test left queued before the base fixture is torn down.
        dlr_shutdown();
        dlr_db_setbackend(BACKEND_NONE);
        dlr_db_hooks_install(nullptr);
        dlr_clock = nullptr;
        taken();
        spooldir = saved_spool;
        zekdir = saved_zekdir;
        ReceiveFixture::TearDown();
    }

    // An indexed idle record of a connector, made at the current second.
    static dlr_t* add(const std::string& id, time_t lifetime = 600, int status = DLRVALUE_FINAL, int flags = 0,
                      const char* connector = "in")
    {
        dlr_t* d = dlr_create();
        d->id = xstrdup(id.c_str());
        d->status = status;
        d->created = fake_secs;
        d->expires = fake_secs + lifetime;
        d->flags = flags;
        d->connectorname = xstrdup(connector);
        d->destaddr = xstrdup("4670999");
        // The id doubles as keywordin, so the origid of a report reads the same whichever of the
        // two it is taken from.
        d->keywordin = xstrdup(id.c_str());
        dlr_cache(d);
        return d;
    }
    // Moves an indexed record's expiry, keeping its list in order.
    static void set_expires(dlr_t* d, time_t expires)
    {
        mutex_guard guard(dlr_state->id_lock);
        // list_expires is sorted by expiry, so the key must not change while the record is in it:
        // it is taken out, changed and put back. A record that had already left the list, such as
        // a reported one, is not brought back.
        bool listed = dlr_state->list_expires.erase(d);
        d->expires = expires;
        if (listed)
            dlr_state->list_expires.insert(d);
    }
    static bool held(const std::string& id)
    {
        mutex_guard guard(dlr_state->id_lock);
        return dlr_state->idmap.count(id) != 0;
    }
    // Takes id_lock itself. A test that already holds the lock calls dlr_count_locked directly
    // instead.
    static size_t count()
    {
        mutex_guard guard(dlr_state->id_lock);
        return dlr_count_locked();
    }
    // May be smaller than count(): a reported record leaves the due list but stays indexed.
    static size_t due_listed()
    {
        mutex_guard guard(dlr_state->id_lock);
        return dlr_state->list_expires.size();
    }
    // The report entries queued on "in" since the last call.
    std::vector<Report> taken()
    {
        std::vector<QE*> got;
        mutex_lock(in->queuelock);
        // The lambda captures nothing, so that it converts to the plain callback pointer; the
        // vector travels through arg. Each list is emptied under the queue lock, and the entries
        // are read and freed after the lock is given back.
        tree_foreach(
            in->queues,
            [](void* list, void* arg) {
                auto* out = static_cast<std::vector<QE*>*>(arg);
                for (QE* qe; (qe = static_cast<QE*>(list_extractfirst(static_cast<list_t*>(list)))) != nullptr;)
                    out->push_back(qe);
            },
            &got);
        mutex_unlock(in->queuelock);
        std::vector<Report> reports;
        for (QE* qe : got) {
            const char* origid = qe_option_get(qe, QE_KEY_ORIGID);
            // A missing origid becomes an empty string and a missing number becomes -1, so a test
            // can tell an absent buffered status from one that was sent.
            reports.push_back({origid != nullptr ? origid : "", qe_option_getint(qe, QE_KEY_STATUS, -1),
                               qe_option_getint(qe, QE_KEY_BUFFEREDSTATUS, -1)});
            qe_free2(qe, 0);
        }
        return reports;
    }

    zektest::TempDir spool{"zek-dlr-spool"};
    zektest::TempDir install{"zek-dlr-install"};
    char* saved_spool = nullptr;
    char* saved_zekdir = nullptr;
};

TEST_F(DlrHousekeeping, ExpiryReportCarriesTheRecordsStatusOrTheGlobalOne)
{
    struct Case {
        const char* label;
        int request;
        int expiry_status; // the record's own, 0: none
        int expires_error; // DLR_EXPIRES_ERROR
        bool reported;
        // This and the buffered status are not looked at when no report is expected.
        int status;
        int bufferedstatus;
    };
    const Case cases[] = {
        {"own status 5 with an error code", DLRVALUE_FINAL, 5, 21, true, 5, 21},
        {"no own status: the global 11", DLRVALUE_FINAL, 0, -1, true, 11, -1},
        {"error code 0 adds none", DLRVALUE_FINAL, 5, 0, true, 5, -1},
        {"finals only, yet the intermediate 11 at expiry", DLRVALUE_FINAL, 11, -1, true, 11, -1},
        {"failures only", DLRVALUE_FAILURE_ONLY, 0, -1, true, 11, -1},
        {"through a bind proxy: no report", DLRVALUE_FINAL | DLRVALUE_PROXY, 5, -1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dlr_settings.expires_error = c.expires_error;
        // The record's own expiry status is kept in the upper bits of its flags. A value of 0 sets
        // no bit there, which is what makes the pass fall back to the global status 11.
        add("r1", 60, c.request, c.expiry_status << DLR_FLAG_EXPIRES_STATUS_SHIFT);
        fake_secs += 59;
        dlr_checkexpire();
        EXPECT_TRUE(held("r1")) << "not due yet";
        EXPECT_TRUE(taken().empty());
        // The boundary is inclusive: with a lifetime of 60 the pass at second 59 leaves the record
        // alone, and the pass at second 60, when the clock equals the expiry, ends it.
        fake_secs += 1;
        dlr_checkexpire();
        EXPECT_FALSE(held("r1"));
        std::vector<Report> got = taken();
        if (!c.reported) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].origid, "r1");
        EXPECT_EQ(got[0].status, c.status);
        // A buffered status of 0 is not an option of the entry.
        EXPECT_EQ(got[0].bufferedstatus, c.bufferedstatus);
    }
}

TEST_F(DlrHousekeeping, FakeRecordExpiresWithoutReport)
{
    // The fake flag suppresses the report although finals are asked for and the connector exists;
    // the record itself is still removed in the second it falls due.
    add("fake", 10, DLRVALUE_FINAL, DLR_FLAG_FAKE);
    fake_secs += 10;
    dlr_checkexpire();
    EXPECT_FALSE(held("fake"));
    EXPECT_TRUE(taken().empty());
}

TEST_F(DlrHousekeeping, RecordInUseIsExpiredOnAPassAfterItsRelease)
{
    add("busy", 10);
    // Extracting by id claims the record, which raises busy to 1, and leaves it in the index. A
    // claimed record must be neither reported nor removed, however long it is overdue.
    dlr_t* claimed = dlr_extractbyid("busy");
    ASSERT_NE(claimed, nullptr);
    fake_secs += 20;
    dlr_checkexpire();
    EXPECT_TRUE(held("busy"));
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(claimed->busy, 1) << "the pass gave its own claim back";
    dlr_release(claimed);
    // The clock has not moved since the last pass, so the release alone makes the difference: the
    // skipped record must still be on the due list to be found now.
    dlr_checkexpire();
    EXPECT_FALSE(held("busy"));
    EXPECT_EQ(taken().size(), 1u);
}

TEST_F(DlrHousekeeping, ReportedRecordLeavesTheDueListButCountsAndTrims)
{
    // With T as the start, this record is made at T and due at T+10, and the fresh one is made at
    // T+1 and due at T+1001. The pass at T+21 therefore meets just the reported one.
    add("told", 10, DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE, DLR_FLAG_REPORTED);
    fake_secs += 1;
    add("fresh", 1000);
    fake_secs += 20;
    dlr_checkexpire();
    EXPECT_TRUE(held("told")) << "a report went out already: never expired";
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(due_listed(), 1u) << "not walked again on later passes";
    EXPECT_EQ(count(), 2u);
    // Trimming goes to one below the limit, so two records under a limit of 2 already cost the
    // oldest its place. The reported record is still eligible, though it is no longer on the due
    // list.
    dlr_settings.dlrs_maxsize = 2;
    dlr_checkexpire();
    EXPECT_FALSE(held("told")) << "the oldest goes first";
    EXPECT_TRUE(held("fresh"));
}

TEST_F(DlrHousekeeping, RecordOfAGoneConnectorWaitsAnHourWithoutReport)
{
    add("orphan", 10, DLRVALUE_FINAL, 0, "gone");
    fake_secs += 10;
    dlr_checkexpire();
    EXPECT_TRUE(taken().empty());
    EXPECT_TRUE(held("orphan")) << "still matchable by a late report";
    // The hour counts from the expiry and its last second still belongs to the record: due at
    // T+10, it is held at T+3610 and removed at T+3611.
    fake_secs += 3600;
    dlr_checkexpire();
    EXPECT_TRUE(held("orphan"));
    fake_secs += 1;
    dlr_checkexpire();
    EXPECT_FALSE(held("orphan"));
}

TEST_F(DlrHousekeeping, AncientRecordStillClaimedStaysUntilALaterPass)
{
    add("late", 10, DLRVALUE_FINAL, 0, "gone");
    fake_secs += 10;
    dlr_checkexpire();
    // The claim is taken after the pass that found the record due, so it is the removal of ancient
    // records, not the expiry step, that has to respect it.
    dlr_t* claimed = dlr_extractbyid("late");
    ASSERT_NE(claimed, nullptr);
    fake_secs += 3601;
    dlr_checkexpire();
    EXPECT_TRUE(held("late"));
    dlr_release(claimed);
    dlr_checkexpire();
    EXPECT_FALSE(held("late"));
}

// A pass works through the lists in slices of the lock: a backlog larger
// than any slice is done in one pass all the same, and a record in use in
// the middle of it neither stops the pass nor is taken twice.
TEST_F(DlrHousekeeping, OnePassWorksThroughALongBacklog)
{
    constexpr int kRecords = 1000;
    for (int i = 0; i < kRecords; i++)
        add("due" + std::to_string(i), 10);
    for (int i = 0; i < kRecords; i++)
        add("gone" + std::to_string(i), 10, DLRVALUE_FINAL, 0, "gone");
    // One record in the middle of the due ones is claimed. The first pass then yields 999 reports
    // and leaves 1001 records: the 1000 of the gone connector and this one.
    dlr_t* claimed = dlr_extractbyid("due500");
    ASSERT_NE(claimed, nullptr);
    fake_secs += 10;
    dlr_checkexpire();
    EXPECT_EQ(taken().size(), static_cast<size_t>(kRecords - 1)) << "every idle due record reported once";
    EXPECT_TRUE(held("due500"));
    EXPECT_EQ(count(), static_cast<size_t>(kRecords + 1)) << "the gone connector's wait an hour, and the one in use";

    fake_secs += 3601;
    dlr_checkexpire();
    EXPECT_EQ(count(), 1u) << "every ancient record removed in one pass";
    EXPECT_TRUE(held("due500"));
    dlr_release(claimed);
    dlr_checkexpire();
    // The formerly claimed record still gets its report, although it is more than an hour overdue
    // by now: its connector exists, so it is not dropped silently like those of the gone one.
    EXPECT_EQ(taken().size(), 1u);
}

TEST_F(DlrHousekeeping, TrimRemovesTheOldestIdleRecordsWithoutReports)
{
    struct Case {
        const char* label;
        int maxsize;
        bool claim_oldest;
        std::vector<std::string> left;
    };
    // Five records under a limit of 3 shrink to two, one below the limit. A claimed oldest record
    // is skipped but still counted: a stays, b, c and d go, and e is the second one left.
    const Case cases[] = {
        {"limit 3 of five", 3, false, {"d", "e"}},
        {"no limit", -1, false, {"a", "b", "c", "d", "e"}},
        {"limit 0", 0, false, {}},
        {"oldest in use is passed over", 3, true, {"a", "e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dlr_settings.dlrs_maxsize = -1;
        for (const char* id : {"a", "b", "c", "d", "e"}) {
            add(id, 100000);
            // One second between the records gives them distinct creation times, so which is the
            // oldest is never a tie.
            fake_secs += 1;
        }
        dlr_t* claimed = c.claim_oldest ? dlr_extractbyid("a") : nullptr;
        dlr_settings.dlrs_maxsize = c.maxsize;
        dlr_checkexpire();
        // Also called with a null pointer, in the cases that claim nothing. The release has to
        // come before the emptying below, which would otherwise pass over the claimed record.
        dlr_release(claimed);
        std::vector<std::string> left;
        for (const char* id : {"a", "b", "c", "d", "e"})
            if (held(id))
                left.push_back(id);
        EXPECT_EQ(left, c.left);
        EXPECT_TRUE(taken().empty());
        // A limit of 0 lets the trim remove all idle records, so the next case can use the same
        // ids again.
        dlr_settings.dlrs_maxsize = 0;
        dlr_trim();
    }
}

TEST_F(DlrHousekeeping, SettingsAndTheirDefaults)
{
    struct Case {
        const char* label;
        std::map<std::string, std::string> values;
        int maxsize, reject, dlrvp, status, error;
        long long delay_usecs;
    };
    // Without a reject limit of its own, that limit is DLRSSIZE plus 5000, as in 3 + 5000 = 5003,
    // and no limit stays no limit. The delay is given in seconds and kept in microseconds, so 2.5
    // becomes 2500000; it is held between 0 and one day, 86400 seconds.
    const Case cases[] = {
        {"defaults", {}, 1000000, 1005000, 3600, 11, -1, 1000000},
        {"no limit", {{"DLRSSIZE", "-1"}}, -1, -1, 3600, 11, -1, 1000000},
        {"limit with its margin", {{"DLRSSIZE", "3"}}, 3, 5003, 3600, 11, -1, 1000000},
        {"own reject limit", {{"DLRSSIZE", "10"}, {"DLRSSIZE_REJECT", "7"}}, 10, 7, 3600, 11, -1, 1000000},
        {"report settings",
         {{"DLRVP", "60"}, {"DLR_DELAY", "2.5"}, {"DLR_EXPIRES_STATUS", "5"}, {"DLR_EXPIRES_ERROR", "21"}},
         1000000, 1005000, 60, 5, 21, 2500000},
        {"delay beyond reason", {{"DLR_DELAY", "1e300"}}, 1000000, 1005000, 3600, 11, -1, 86400000000LL},
        {"negative delay", {{"DLR_DELAY", "-2"}}, 1000000, 1005000, 3600, 11, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dynconf3_t* conf = dc3_create();
        for (const auto& [key, value] : c.values)
            ASSERT_EQ(dc3_add_value(conf, key.c_str(), value.c_str(), 0), 0) << key << "=" << value;
        // A key that is absent goes back to its default rather than keeping its last value: the
        // first case expects a delay of 1000000 although SetUp stored 0, and later cases rely on
        // it after changed values.
        dlr_refresh(conf);
        dynconf3_free(conf);
        EXPECT_EQ(dlr_settings.dlrs_maxsize.load(), c.maxsize);
        EXPECT_EQ(dlr_settings.dlrssize_reject.load(), c.reject);
        EXPECT_EQ(dlr_settings.dlrvp.load(), c.dlrvp);
        EXPECT_EQ(dlr_settings.expires_status.load(), c.status);
        EXPECT_EQ(dlr_settings.expires_error.load(), c.error);
        EXPECT_EQ(dlr_settings.delay_usecs.load(), c.delay_usecs);
    }
}

TEST_F(DlrHousekeeping, LoadedRecordsAreAdmittedUpToADayPastExpiryAndTheLimit)
{
    const time_t now = 1000000;
    struct Case {
        const char* label;
        time_t expires;
        int maxsize;
        int allowed;
    };
    const Case cases[] = {
        {"expired a day ago", now - 86400, -1, 1},
        {"expired a day and a second ago", now - 86401, -1, 0},
        {"below the limit", now, 2, 1},
        {"at the limit", now, 1, 0},
        {"limit 0", now, 0, 0},
    };
    // One record is indexed throughout, so a limit of 2 leaves room for one more and a limit of 1
    // does not.
    add("held", 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dlr_settings.dlrs_maxsize = c.maxsize;
        dlr_t* d = dlr_create();
        d->expires = c.expires;
        EXPECT_EQ(dlr_allow_load(d, now), c.allowed);
        // The record was only judged and never indexed, so it still belongs to the test.
        dlr_free(d);
    }
}

TEST_F(DlrHousekeeping, LoadedRecordUnderAHeldIdIsDropped)
{
    dlr_t* first = add("dup", 100);
    dlr_t* loaded = dlr_create();
    loaded->id = xstrdup("dup");
    // The loaded record is given away here, and the test must not touch or free it afterwards. The
    // record already held wins over the loaded one.
    dlr_cache_from_load(loaded);
    mutex_guard guard(dlr_state->id_lock);
    EXPECT_EQ(dlr_state->idmap.find("dup"), first);
    EXPECT_EQ(dlr_count_locked(), 1u);
    // The claim lock is taken while id_lock is held, in that order. A busy count of 0 shows that
    // the refused load left no claim on the record it ran into.
    mutex_guard claim(dlr_claim_lock(first));
    EXPECT_EQ(first->busy, 0);
}

// Records written at shut-down come back with the next start, under each
// store.
class DlrRestart : public DlrHousekeeping, public ::testing::WithParamInterface<backend_t> {};

TEST_P(DlrRestart, RecordsSurviveAndChangedOnesAreWrittenAtTheEnd)
{
    struct Case {
        const char* label;
        int persist;
    };
    const Case cases[] = {{"written as they change", 1}, {"written at the end", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // SetUp, or the case before, has left the module running, so it is stopped before the
        // store is chosen and started anew.
        dlr_shutdown();
        dlr_db_setbackend(GetParam());
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_import(1), 0);
        dlr_settings.persistdlrs = c.persist;
        dlr_t* d = dlr_create();
        d->id = xstrdup(c.label);
        d->expires = fake_secs + 100;
        ASSERT_EQ(dlr_save(d), 0);
        // A change whose save failed is written at the end all the same.
        set_expires(d, d->expires + 50);
        {
            // The guard sits in a block of its own so that the claim lock is free again before the
            // shut-down. The changed flag marks the record for writing, and the expiry read back
            // is then 100 + 50 = 150 seconds ahead.
            mutex_guard guard(dlr_claim_lock(d));
            d->flags |= DLR_FLAG_CHANGED;
        }
        dlr_shutdown();
        dlr_settings.persistdlrs = 1;
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_import(1), 0);
        dlr_t* back = dlr_extractbyid(c.label);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->expires, fake_secs + 150);
        EXPECT_NE(back->flags & DLR_FLAG_STORED, 0);
        // Both cases run on the same spool directory, so the record is removed to leave the next
        // case an empty store. The claim from the extraction is given back last, since the record
        // is still in use until then.
        dlr_remove(back);
        dlr_release(back);
    }
}

// A stop after a start that loaded many records writes only those that
// changed since (here the one saved again), not every record: the store
// counts its writes when it closes.
TEST_P(DlrRestart, AStopAfterALoadWritesOnlyTheChangedRecords)
{
    constexpr int kRecords = 40;
    dlr_shutdown();
    dlr_db_setbackend(GetParam());
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(1), 0);
    for (int i = 0; i < kRecords; i++) {
        dlr_t* d = dlr_create();
        d->id = xstrdup(("stored" + std::to_string(i)).c_str());
        d->expires = fake_secs + 1000;
        d->flags |= DLR_FLAG_CHANGED; /* as a new record is saved */
        ASSERT_EQ(dlr_save(d), 0);
    }
    dlr_shutdown();
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(1), 0);
    ASSERT_EQ(count(), static_cast<size_t>(kRecords));
    // The sink starts after the restart, so the closing message of the first shut-down, with its
    // 40 saved records, is not among the lines counted below.
    zektest::LogSink log;
    dlr_t* changed = dlr_extractbyid("stored7");
    ASSERT_NE(changed, nullptr);
    set_expires(changed, changed->expires + 50);
    {
        mutex_guard guard(dlr_claim_lock(changed));
        changed->flags |= DLR_FLAG_CHANGED;
    }
    dlr_release(changed);
    dlr_shutdown();
    EXPECT_EQ(log.count("closed after 1 writes"), 1) << log.text();
    // Counts closing messages with any number of writes, so a second close of the store would show
    // up here.
    EXPECT_EQ(log.count("closed after"), 1) << log.text();
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(1), 0);
    EXPECT_EQ(count(), static_cast<size_t>(kRecords)) << "every record is still stored";
    dlr_t* back = dlr_extractbyid("stored7");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->expires, fake_secs + 1050);
    dlr_release(back);
}

INSTANTIATE_TEST_SUITE_P(Stores, DlrRestart, ::testing::Values(BACKEND_LEVELDB, BACKEND_TC),
                         [](const ::testing::TestParamInfo<backend_t>& info) {
                             // Names the instances after their store, since the default would be a
                             // bare index.
                             return info.param == BACKEND_TC ? std::string("TokyoCabinet") : std::string("LevelDb");
                         });

// Creation, reports and expiry at once: every record ends exactly once,
// by its report or by its expiry.
TEST_F(DlrHousekeeping, ReportsExpiryAndCreationOnSeveralThreads)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::atomic<int> creators_done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                std::string id = std::to_string(t) + "-" + std::to_string(i);
                QE* qe = qe_create_at2(1000, 0);
                qe_set_id_text(qe, 0, id.c_str());
                qe_option_add(qe, QE_KEY_DESTADDR, "4670999");
                dlr_t* d = dlr_add0(session->cc, qe, DLRVALUE_FINAL);
                ASSERT_NE(d, nullptr);
                // The new record comes back claimed, so no pass can end it before its expiry is
                // set. Lifetimes of 0, 1 and 2 seconds let the passes of the main thread compete
                // with the reports below.
                set_expires(d, fake_secs + (i % 3));
                dlr_release(d);
                qe_free2(qe, 0);
                // Even numbers get a delivery report and odd ones are left to expire. If expiry
                // was faster, the report finds no record, and the count per id must still be 1.
                if (i % 2 == 0) {
                    dlrinfo_t* info = dlrinfo_create();
                    info->status = XLP_STATUS_DELIVERED;
                    vbuf_append(&info->part_id, id.c_str());
                    dlr_extract_and_send(session->cc, "", "4670999", info, nullptr);
                }
            }
            creators_done++;
        });
    }
    while (creators_done.load() < kThreads) {
        fake_secs += 1;
        dlr_checkexpire();
    }
    for (auto& th : threads)
        th.join();
    // With the creators joined, each remaining record is due at most 2 seconds ahead, so a step of
    // 3 seconds puts all of them past their expiry.
    for (int pass = 0; pass < 3; pass++) {
        fake_secs += 3;
        dlr_checkexpire();
    }
    EXPECT_EQ(count(), 0u);
    std::map<std::string, int> ends;
    for (const Report& r : taken())
        ends[r.origid]++;
    // 4 threads with 200 records each make 800 ids. A missing id would be a record lost without a
    // report, and a count above 1 a record ended twice.
    EXPECT_EQ(ends.size(), static_cast<size_t>(kThreads * kPerThread));
    for (const auto& [id, n] : ends)
        EXPECT_EQ(n, 1) << id;
}

}  // namespace
