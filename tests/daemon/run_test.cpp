/*
 * Drives the daemon's main loop pass by pass through do_things(), and its start-up and maintenance
 * modes through run() and the run mode checks. The fixture points the control memory at an array,
 * the layers at a counting layer and the record store at a copy that counts trims. A test writes
 * server.cfg, sets the control byte if it needs one, runs a pass and compares the result, the
 * counters, the byte and the log level. Much of this state is global, so what a test changes has
 * to be put back, by TearDown or by the test itself.
 */
#include "daemon/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/periodic.h"
#include "base/util.h"
#include "model/conffile.h"
#include "model/logconf.h"
#include "db/db.h"
#include "store/qedb.h"
#include "store/seqno.h"
#include "daemon/shm.h"
#include "daemon/zekd.h"
#include "store/sctsdb.h"
#include "support/testsupport.h"

namespace {

// Reset by assigning a fresh Calls. expire_queues adds up the argument of the expire point, while
// expire_records counts its calls, so a pass that spares the queues raises only the second.
struct Calls {
    int expire_queues = 0;
    int expire_records = 0;
    int trims = 0;
    int refreshes = 0;
    int closes = 0;
} calls;

/* The point at which the counting layer fails; -1 for none. */
int failing_start = -1;
int failing_refresh = -1;

/* A layer that counts what the main loop asks of it and fails where the
 * test says. */
const layer_t counting_layer = {
    .name = "counting",
    .init = nullptr,
    .start = [](layer_start_t point, const layer_args_t*) { return point == failing_start ? -1 : 0; },
    .refresh =
        [](layer_refresh_t point, const layer_args_t*) {
            // The close point tells a refresh from a reload, and the threads point shows that the
            // refresh got that far. Both are counted before the answer, so a point made to fail is
            // counted too.
            if (point == LAYER_REFRESH_CLOSE)
                calls.closes++;
            if (point == LAYER_REFRESH_THREADS)
                calls.refreshes++;
            return point == failing_refresh ? -1 : 0;
        },
    .loop = nullptr,
    .expire =
        [](int queues) {
            calls.expire_queues += queues;
            calls.expire_records++;
        },
    .stop = nullptr,
    .release = nullptr,
    .keys = nullptr,
};
const layer_t* const counting_layers[] = {&counting_layer};

/* The layer that reads connector sections, as the connector layer does. */
constexpr conf_section_no_t kConnectorSections[] = {CONF_SECTION_CONNECTOR, CONF_SECTION_GENERAL};
// Has a section list and no steps. That is enough for the run mode checks, which depend on whether
// some layer reads connector sections.
const layer_t connector_reader = {
    .name = "connectors",
    .init = nullptr,
    .start = nullptr,
    .refresh = nullptr,
    .loop = nullptr,
    .expire = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .keys = kConnectorSections,
};
const layer_t* const connector_layers[] = {&connector_reader};

/* The main loop and the start-up order with the layers above replaced by
 * a counting layer, over a configuration of the test's own. */
class MainLoop : public ::testing::Test {
protected:
    zektest::TempDir dir{"zek-run"};
    // Takes the place of the shared memory segment; the control byte is set and read through
    // zekd.shmptr, which points here.
    char control[SHM_SIZE] = {};
    scts_db_ops_t counting_scts = {};
    const scts_db_ops_t* saved_scts = nullptr;

    void SetUp() override
    {
        calls = Calls();
        zekdir = const_cast<char*>(dir.path().c_str());
        setenv("ZEKLOGDIR", dir.path().c_str(), 1);
        logserver_alloc();
        dynconf3_init();
        zekd.shmptr = control;
        // Without a pause a test can run dozens of passes at once.
        run_tunables.main_loop_pause_ms = 0;
        failing_start = -1;
        failing_refresh = -1;
        layers_use(counting_layers, std::size(counting_layers));
        // A copy of the backend in use with only trim replaced, so the other operations stay the
        // real ones. The copy belongs to the fixture, so TearDown must restore the old pointer
        // before the copy is gone.
        counting_scts = *scts_backend;
        counting_scts.trim = [] { calls.trims++; };
        saved_scts = scts_backend;
        scts_backend = &counting_scts;
    }

    void TearDown() override
    {
        layers_use(nullptr, 0);
        scts_backend = saved_scts;
        zekd.shmptr = nullptr;
        // The pause and the run mode are globals that tests change, so both are set back here for
        // whatever runs next.
        run_tunables.main_loop_pause_ms = 1000;
        zekd.zekdrunmode = ZEKD_RUNMODE_SERVER;
        dynconf3_destroy();
        logserver_free();
        unsetenv("ZEKLOGDIR");
        zekdir = nullptr;
    }

    // Makes the configuration current but applies nothing: log levels and server settings stay as
    // they were until a test sets them or a reload does.
    void use_config(const std::string& text)
    {
        dir.write("server.cfg", text);
        dynconf3_t* conf = dynconf3_new();
        ASSERT_NE(conf, nullptr);
        dynconf3_use(conf);
    }

    std::string general() const { return zektest::read_file(dir.file("general")); }
};

// Compares how often the expire point and the trim are asked over a number of passes. With
// NOEXPIRE=1 the expire point is still called in all five passes, but with 0 for the queues.
TEST_F(MainLoop, ExpiryPassEveryIntervalPasses)
{
    struct Case {
        const char* label;
        const char* config;
        int passes, queue_expiries, record_expiries;
    } cases[] = {
        {"default interval", "", 7, 7, 7},
        {"interval 0 is every pass", "EXPIRE_INTERVAL=0\n", 7, 7, 7},
        {"interval 1 is every pass", "EXPIRE_INTERVAL=1\n", 7, 7, 7},
        // Any thirty passes in a row hold exactly three tenth passes.
        {"interval 10", "EXPIRE_INTERVAL=10\n", 30, 3, 3},
        {"NOEXPIRE keeps the queues", "NOEXPIRE=1\n", 5, 0, 5},
    };
    for (const auto& c : cases) {
        use_config(c.config);
        calls = Calls();
        for (int i = 0; i < c.passes; i++)
            ASSERT_EQ(do_things(), 0) << c.label;
        EXPECT_EQ(calls.expire_queues, c.queue_expiries) << c.label;
        EXPECT_EQ(calls.expire_records, c.record_expiries) << c.label;
        // Trimming does not follow the interval: with EXPIRE_INTERVAL=10, thirty passes give three
        // expiries and thirty trims.
        EXPECT_EQ(calls.trims, c.passes) << c.label;
    }
}

// A refresh closes first and a reload does not; both set the byte back to running, so one request
// is served once. A stop returns -1 and leaves its byte in place.
TEST_F(MainLoop, ControlByte)
{
    use_config("");
    struct Case {
        int byte;
        int result, refreshes, closes, byte_after;
    } cases[] = {
        {ZEKD_STATUS_RUNNING, 0, 0, 0, ZEKD_STATUS_RUNNING},
        {ZEKD_STATUS_REFRESH, 0, 1, 1, ZEKD_STATUS_RUNNING},
        {ZEKD_STATUS_RELOAD, 0, 1, 0, ZEKD_STATUS_RUNNING},
        {ZEKD_STATUS_STOP, -1, 0, 0, ZEKD_STATUS_STOP},
    };
    for (const auto& c : cases) {
        calls = Calls();
        // Set anew for each case, since the pass before may have changed it.
        zekd_status_set(zekd.shmptr, c.byte);
        EXPECT_EQ(do_things(), c.result) << c.byte;
        EXPECT_EQ(calls.refreshes, c.refreshes) << c.byte;
        EXPECT_EQ(calls.closes, c.closes) << c.byte;
        EXPECT_EQ(zekd_status_get(zekd.shmptr), c.byte_after) << c.byte;
    }
}

/* A stop asked while the pass pauses ends the pause: the shutdown does not
 * wait out a long pass. The wait below is only a bound for a failure. */
TEST_F(MainLoop, AStopEndsThePassPause)
{
    use_config("");
    zekd_status_set(zekd.shmptr, ZEKD_STATUS_RUNNING);
    // Ten minutes, far beyond the 30 seconds waited below, so a pass that ignores the stop cannot
    // end in time by itself.
    run_tunables.main_loop_pause_ms = 600000;
    // Shared with the thread, which holds its own reference: if the test gives up and returns, a
    // late pass still has a promise to set.
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> done = result->get_future();
    std::thread pass([result] { result->set_value(do_things()); });
    // May come before the thread has even entered do_things(). The result is the same, because a
    // pass that finds the stop byte returns -1 as well.
    zekd_status_set(zekd.shmptr, ZEKD_STATUS_STOP);
    bool ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the pass kept pausing after the stop";
    if (!ended) {
        // Joining here would wait out the rest of the ten minutes.
        pass.detach();
        return;
    }
    pass.join();
    EXPECT_EQ(done.get(), -1);
}

TEST_F(MainLoop, ReloadWithoutConnectorsReadsTheConfigurationAgain)
{
    use_config("LOGLEVEL=INFO\n");
    // A null configuration stands for the current one, so this sets the level to INFO and the
    // reload below has something to change.
    log_setlevels(nullptr, 0, 0);
    dir.write("server.cfg", "LOGLEVEL=ERROR\n");
    zekd_status_set(zekd.shmptr, ZEKD_STATUS_RELOAD);
    EXPECT_EQ(do_things(), 0);
    EXPECT_EQ(ZEK_RELAXED_LOAD(xloglevel), LOG_ERROR);
    EXPECT_EQ(zekd_status_get(zekd.shmptr), ZEKD_STATUS_RUNNING);

    // A configuration that cannot be built leaves the running one alone.
    dir.write("server.cfg", "LOGLEVEL=DEBUG\nNOT_A_KEY=1\n");
    // The pass still returns 0 and sets the byte back to running, so the daemon goes on and does
    // not try the broken file again at each pass.
    zekd_status_set(zekd.shmptr, ZEKD_STATUS_REFRESH);
    EXPECT_EQ(do_things(), 0);
    EXPECT_EQ(ZEK_RELAXED_LOAD(xloglevel), LOG_ERROR);
    EXPECT_EQ(zekd_status_get(zekd.shmptr), ZEKD_STATUS_RUNNING);
    // The level is global to the process and TearDown does not touch it.
    ZEK_RELAXED_STORE(xloglevel, LOG_INFO);
}

// Threads log and read the current configuration while the main loop
// reloads it again and again: each reader sees a level that one of the
// files sets, both in the configuration and in the log service, and the
// last reload holds.
TEST_F(MainLoop, ReloadUnderReaders)
{
    use_config("LOGLEVEL=INFO\n");
    log_setlevels(nullptr, 0, 0);
    constexpr int kReaders = 3, kReloads = 40;
    // The files below set only these two levels. The fallback of -1 is neither, so a reader that
    // finds no value counts as strange too.
    auto known = [](long level) { return level == LOG_INFO || level == LOG_ERROR; };
    std::atomic<bool> done{false};
    std::atomic<int> strange{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++)
        readers.emplace_back([&] {
            while (!done.load()) {
                long configured = dynconf3_get_long_value(nullptr, CONF_LOGLEVEL, -1);
                if (!known(configured) || !known(ZEK_RELAXED_LOAD(xloglevel)))
                    strange++;
                // Logged as an error, so that the line goes through the log service at either of
                // the two levels.
                xlog(LOG_ERROR, "reader saw level %ld\n", configured);
                reads++;
            }
        });
    // Waits until one reader has finished a round, so that the reloads do not run before anybody
    // reads.
    while (reads.load() == 0)
        std::this_thread::yield();
    for (int i = 1; i <= kReloads; i++) {
        // Odd rounds write ERROR and even ones INFO. The last round, 40, is even, which is why
        // INFO is expected at the end; an odd kReloads would turn that around.
        dir.write("server.cfg", i % 2 ? "LOGLEVEL=ERROR\n" : "LOGLEVEL=INFO\n");
        zekd_status_set(zekd.shmptr, ZEKD_STATUS_RELOAD);
        EXPECT_EQ(do_things(), 0) << i;
    }
    // The readers loop until this is set, so it must come before the joins.
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(strange.load(), 0);
    EXPECT_EQ(ZEK_RELAXED_LOAD(xloglevel), LOG_INFO);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_LOGLEVEL, -1), LOG_INFO);
}

// Each case stops the start at another place: a refresh point, a start point, or a setting that
// lacks its partner, for which no layer has to fail.
TEST_F(MainLoop, StartUpFailuresAreReportedOnce)
{
    struct Case {
        const char* label;
        const char* config;
        int start_point, refresh_point; /* where the layer fails, -1 nowhere */
        const char* message;
    } cases[] = {
        {"plug-ins", "", -1, LAYER_REFRESH_PLUGINS, "zekd: Not able to load plugin libraries, exiting.\n"},
        {"EBE helper", "", LAYER_START_HELPER, -1, "Can't start the EBE helper\n"},
        {"credits per node without a node", "USE_ZEKUSER_CREDIT=1\n", -1, -1,
         "zekd: USE_ZEKUSER_CREDIT requires NODEID to be non-zero.\n"},
        {"delivery reports", "SPOOLDIR=spool\n", LAYER_START_REPORTS, -1, "Can't open the DLR database.\n"},
    };
    for (const auto& c : cases) {
        failing_start = c.start_point;
        failing_refresh = c.refresh_point;
        dir.write("server.cfg", c.config);
        dynconf3_t* conf = dynconf3_new();
        ASSERT_NE(conf, nullptr) << c.label;
        testing::internal::CaptureStdout();
        // The configuration is not freed or used by the test after this call.
        EXPECT_EQ(run(conf), 1) << c.label;
        std::string out = testing::internal::GetCapturedStdout();
        // Comparing the whole output shows that the message came once and alone. The log is only
        // searched, as it also holds what earlier cases wrote.
        EXPECT_EQ(out, c.message) << c.label;
        EXPECT_NE(general().find(c.message), std::string::npos) << c.label;
        // Null when the start failed before the lock was made. It is destroyed and cleared so that
        // the next case begins without one.
        if (startlock) {
            // Given back on failure: another thread can take it.
            EXPECT_EQ(mutex_lock_long(startlock), 0);
            mutex_unlock(startlock);
            mutex_destroy(startlock);
            startlock = nullptr;
        }
        // What cleanup would take down after a failed start.
        qe_db_shutdown();
        qe_seqno_shutdown();
        db_destroy();
        periodic_clear();
    }
}

/* The daemon does the XML and upgrade modes itself; --verify needs the
 * layer that reads connectors, and without it is refused, never passed
 * off as a check that found nothing. */
TEST_F(MainLoop, MaintenanceModesNeedTheirWork)
{
    struct Case {
        int runmode;
        const char* option; /* NULL: the mode can always run */
    } cases[] = {
        {ZEKD_RUNMODE_EXPORTXML, nullptr},  {ZEKD_RUNMODE_IMPORTXML, nullptr},
        {ZEKD_RUNMODE_UPGRADE, nullptr},    {ZEKD_RUNMODE_UPGRADESQL, nullptr},
        {ZEKD_RUNMODE_INITDBCONFIG, nullptr}, {ZEKD_RUNMODE_VERIFY, "--verify"},
        {ZEKD_RUNMODE_SERVER, nullptr},     {ZEKD_RUNMODE_STOP, nullptr},
        {ZEKD_RUNMODE_REFRESH, nullptr},    {ZEKD_RUNMODE_RELOAD, nullptr},
        {ZEKD_RUNMODE_VERSION, nullptr},
    };
    use_config("");
    for (const auto& c : cases) {
        // Put back for each case, because the --verify case ends with the connector layer
        // installed.
        layers_use(counting_layers, std::size(counting_layers));
        const char* missing = run_mode_unavailable(c.runmode);
        testing::internal::CaptureStderr();
        // The first check only names the option that cannot run; this one also prints the refusal
        // and returns 1. A mode that can run gives 0 and prints nothing.
        int refused = run_mode_refuse_unavailable(c.runmode, dynconf3_store.current);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.option == nullptr) {
            EXPECT_EQ(missing, nullptr) << c.runmode;
            EXPECT_EQ(refused, 0) << c.runmode;
            EXPECT_EQ(err, "") << c.runmode;
            continue;
        }
        EXPECT_STREQ(missing, c.option);
        EXPECT_EQ(refused, 1) << c.option;
        EXPECT_EQ(err, std::string("zekd: ") + c.option + " is not available in this build\n");
        layers_use(connector_layers, std::size(connector_layers));
        EXPECT_EQ(run_mode_unavailable(c.runmode), nullptr) << c.option << " with its work";
        EXPECT_EQ(run_mode_refuse_unavailable(c.runmode, dynconf3_store.current), 0) << c.option << " with its work";
    }
}

// Covers the three forms of the line: a connector with a protocol, one without, where the
// parentheses are left out, and a group. The lines are searched for one by one, so their order is
// not checked.
TEST_F(MainLoop, VerifyNamesEverySectionItCannotCheck)
{
    use_config("CONNECTOR smsc <\nPROTOCOL=FOO\n>\nCONNECTOR plain <\n>\nCONNECTORGROUP all <\nCONNECTOR=smsc\n>\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_mode_refuse_unavailable(ZEKD_RUNMODE_VERIFY, dynconf3_store.current), 1);
    std::string err = testing::internal::GetCapturedStderr();
    for (const char* line : {"zekd: --verify cannot check connector `smsc' (PROTOCOL FOO)\n",
                             "zekd: --verify cannot check connector `plain'\n",
                             "zekd: --verify cannot check connector group `all'\n",
                             "zekd: --verify is not available in this build\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "in:\n" << err;
}

/* The schema upgrade runs its work, which says its outcome on standard
 * error, and ends with status 1: the upgrade modes have always ended so. */
TEST_F(MainLoop, UpgradeRunsItsWorkAndEndsWithOne)
{
    struct Case {
        const char* label;
        const char* config;
        const char* said;
    } cases[] = {
        {"no profile", "", "zekd: The parameter DBPROFILE must be set in the server.cfg file.\n"},
        {"unknown profile", "DBPROFILE=nowhere\n", "zekd: Can't find DB profile `nowhere'\n"},
    };
    // Both modes must behave alike for the same configuration, down to the text on standard error.
    for (int mode : {ZEKD_RUNMODE_UPGRADESQL, ZEKD_RUNMODE_UPGRADE}) {
        for (const auto& c : cases) {
            // run() takes its work from this global, so it must be set before the call; TearDown
            // sets it back to the server mode.
            zekd.zekdrunmode = mode;
            dir.write("server.cfg", c.config);
            dynconf3_t* conf = dynconf3_new();
            ASSERT_NE(conf, nullptr) << c.label;
            testing::internal::CaptureStderr();
            EXPECT_EQ(run(conf), 1) << c.label;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said) << c.label << " in mode " << mode;
            qe_seqno_shutdown();
            db_destroy();
            periodic_clear();
        }
    }
}

/* Levels given on the command line stay through a reload that reads a
 * configuration with other levels. */
TEST_F(MainLoop, CommandLineLevelsHoldThroughAReload)
{
    use_config("LOGLEVEL=ERROR\n");
    // Does by hand what a level on the command line leaves behind: the flag, and a level that
    // differs from the file's ERROR.
    zekd.loglevelfromcmd = 1;
    ZEK_RELAXED_STORE(xloglevel, LOG_DEBUG2);
    zekd_status_set(zekd.shmptr, ZEKD_STATUS_RELOAD);
    EXPECT_EQ(do_things(), 0);
    EXPECT_EQ(ZEK_RELAXED_LOAD(xloglevel), LOG_DEBUG2);
    // Clearing the flag is the second half of the test and also the clean-up, as TearDown leaves
    // it alone. The reload has to be asked again, since the pass before set the byte back to
    // running.
    zekd.loglevelfromcmd = 0;
    zekd_status_set(zekd.shmptr, ZEKD_STATUS_RELOAD);
    EXPECT_EQ(do_things(), 0);
    EXPECT_EQ(ZEK_RELAXED_LOAD(xloglevel), LOG_ERROR) << "without --debug the configuration sets them";
    ZEK_RELAXED_STORE(xloglevel, LOG_INFO);
}

}  // namespace
