// An EBE instance's side of its fork worker: jobs run through the helper
// the test process forked, a worker lost between jobs, a program that
// never ends, and the retry rule of EBE connectors.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectorlog.h"
#include "road/roadretryscheme.h"
#include "extension/ebe/ebe.h"
#include "extension/ebe/ebetest.h"
#include "support/connectors.h"
#include "support/testsupport.h"

namespace {

// Sends jobs to real workers forked by the helper and judges them by the run code, the wait status
// and the fd, pid and output left in the instance. SetUp shortens the global ebe_tunables before
// it starts the helper, and run() passes every job to the fixture's one ebe_instance_t, so worker,
// path and connection carry over from job to job within a test. The two tests at the end use no
// fixture: they check tables of exit codes and of retry decisions.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

class EbeInstance : public ::testing::Test {
protected:
    zektest::TempDir dir{"zek-ebe"};
    zektest::Connector conn{"ebe"};
    std::unique_ptr<zektest::Instance> cc;
    ebe_instance_t ei{};

    void SetUp() override
    {
        // The tunables are global to the process. TearDown puts these values back, or later tests
        // would run with the short time-outs.
        saved_ = ebe_tunables;
        // Set before ebehelper_init: the helper is a forked process and keeps the values it had at
        // the fork. The tenths are tenths of a second, so 10 is 1 s.
        ebe_tunables.accept_wait_ms = 200;
        ebe_tunables.read_tenths = 10;
        ebe_tunables.data_tenths = 10;
        ebe_tunables.status_tenths = 10;
        ebe_tunables.kill_tenths = 10;
        ebe_tunables.shutdown_pause_ms = 100;
        ebe_tunables.shutdown_polls = 50;
        conn->protocol = PROTOCOL_EBE;
        cc = std::make_unique<zektest::Instance>(conn, 0);
        ebe_instance_init(&ei);
        // When this fails the test body is skipped but TearDown still runs, so saved_ must already
        // be filled by then.
        ASSERT_EQ(ebehelper_init(), 0);
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp. The tunables come back last, so the shutdown still
        // sees the short values.
        ebe_instance_release(&ei);
        ebehelper_shutdown();
        cc.reset();
        ebe_tunables = saved_;
    }

    std::string script(const std::string& name, const std::string& body) const
    {
        return zektest::write_script(dir, name, body);
    }

    // The result says only whether the run gave a status; how the program ended is in *status. A
    // program that was killed still gives EBE_RUN_DONE. The output stays in ei.output for the
    // caller to check.
    int run(const std::string& program, const std::string& job, int* status)
    {
        vbuf_t* text = vbuf_createbuf(job.c_str());
        int rc = ebe_run(&ei, *cc, program.c_str(), text, status);
        vbuf_destroy(text);
        return rc;
    }

private:
    ebe_tunables_t saved_{};
};

TEST_F(EbeInstance, JobsRunOneAfterAnotherOnOneWorker)
{
    std::string program = script("echo", "cat; exit 0");
    int status = -1;
    ASSERT_EQ(run(program, "first\n", &status), EBE_RUN_DONE);
    EXPECT_EQ(ebe_exit_code(status), 0);
    EXPECT_EQ(std::string(vbuf_notnull(&ei.output)), "first\n");
    pid_t worker = ei.pid;
    EXPECT_GT(worker, 0);
    EXPECT_EQ(std::string(ei.path), program);
    ASSERT_EQ(run(program, "second\n", &status), EBE_RUN_DONE);
    EXPECT_EQ(std::string(vbuf_notnull(&ei.output)), "second\n");
    // The same pid shows that the second job reused the worker instead of forking another.
    EXPECT_EQ(ei.pid, worker);
}

TEST_F(EbeInstance, InstancesRunTheirJobsInParallelOnWorkersOfTheirOwn)
{
    std::string program = script("echo", "cat");
    constexpr int kInstances = 3, kJobs = 4;
    pid_t workers[kInstances] = {};
    // Each thread writes only its own slot, and the arrays are read after the joins, so no lock is
    // needed.
    int wrong[kInstances] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; i++)
        threads.emplace_back([&, i] {
            zektest::Instance mine(conn, i + 1);
            ebe_instance_t own;
            ebe_instance_init(&own);
            for (int j = 0; j < kJobs; j++) {
                std::string job = "job " + std::to_string(i) + "." + std::to_string(j) + "\n";
                vbuf_t* text = vbuf_createbuf(job.c_str());
                int status = -1;
                if (ebe_run(&own, mine, program.c_str(), text, &status) != EBE_RUN_DONE || status != 0 ||
                    job != vbuf_notnull(&own.output))
                    wrong[i]++;
                vbuf_destroy(text);
            }
            // Noted while the instance still holds its worker, before the release.
            workers[i] = own.pid;
            ebe_instance_release(&own);
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kInstances; i++) {
        EXPECT_EQ(wrong[i], 0) << i;
        EXPECT_GT(workers[i], 0) << i;
        // Compares each pair once: 1 with 0, then 2 with 0 and 2 with 1.
        for (int k = 0; k < i; k++)
            EXPECT_NE(workers[i], workers[k]) << i << " " << k;
    }
}

TEST_F(EbeInstance, AChangedProgramIsSentBeforeTheRun)
{
    std::string one = script("one", "echo one");
    std::string two = script("two", "echo two");
    int status = -1;
    ASSERT_EQ(run(one, "x", &status), EBE_RUN_DONE);
    EXPECT_EQ(std::string(vbuf_notnull(&ei.output)), "one\n");
    pid_t worker = ei.pid;
    // The worker stays the same, so "two" can only come out if it was told the new path.
    ASSERT_EQ(run(two, "x", &status), EBE_RUN_DONE);
    EXPECT_EQ(std::string(vbuf_notnull(&ei.output)), "two\n");
    EXPECT_EQ(ei.pid, worker);
}

TEST_F(EbeInstance, AWorkerKilledFromOutsideIsReplacedAndGetsThePathAgain)
{
    std::string program = script("ok", "cat >/dev/null; echo done");
    int status = -1;
    ASSERT_EQ(run(program, "x", &status), EBE_RUN_DONE);
    pid_t worker = ei.pid;
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    // The job in flight fails as a lost connection or a missing child,
    // and the instance lets go of the dead worker.
    int rc = run(program, "x", &status);
    EXPECT_NE(rc, EBE_RUN_DONE);
    EXPECT_EQ(ei.fd, -1);
    // The next job asks for a new worker, which runs the program only when
    // it was told the path again.
    ASSERT_EQ(run(program, "x", &status), EBE_RUN_DONE);
    EXPECT_NE(ei.pid, worker);
    EXPECT_EQ(ebe_exit_code(status), 0);
    EXPECT_EQ(std::string(vbuf_notnull(&ei.output)), "done\n");
}

TEST_F(EbeInstance, AProgramWithoutStatusIsKilledAndCountsAsNotRun)
{
    int status = -1;
    // With exec the killed pid is sleep itself. A sleep left as the shell's child could outlive it
    // and hold the output open.
    ASSERT_EQ(run(script("sleep", "exec sleep 100"), "x", &status), EBE_RUN_DONE);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ebe_exit_code(status), 127);
}

TEST_F(EbeInstance, OutputThatComesTooLateIsNotTakenForTheNextJobs)
{
    // The worker waits 3 s for what a program's descendant still writes,
    // the instance 1 s for the output.
    ebehelper_shutdown();
    ebe_tunables.data_tenths = 30;
    ebe_tunables.output_tenths = 10;
    // Only a helper forked anew knows the longer data_tenths, as the old one kept its copy.
    ASSERT_EQ(ebehelper_init(), 0);
    int status = -1;
    // The shell exits 0 at once, and its background child writes after 2 s: too late for the
    // instance's 1 s, but within the worker's 3 s.
    ASSERT_EQ(run(script("late", "(sleep 2; echo late) & echo early"), "x", &status), EBE_RUN_DONE);
    EXPECT_EQ(ebe_exit_code(status), 0);
    // The run counts as done, yet the connection is dropped, so the late output can't be read as
    // the reply to the next job.
    EXPECT_EQ(ei.fd, -1);
    ASSERT_EQ(run(script("next", "echo next"), "x", &status), EBE_RUN_DONE);
    EXPECT_EQ(std::string(vbuf_notnull(&ei.output)), "next\n");
}

TEST_F(EbeInstance, WithoutHelperTheJobIsAConnectionFailure)
{
    ebehelper_shutdown();
    int status = -1;
    EXPECT_EQ(run("/bin/true", "x", &status), EBE_RUN_CONNECT);
    EXPECT_EQ(ei.fd, -1);
    // Leaves a running helper for TearDown, as SetUp did.
    ASSERT_EQ(ebehelper_init(), 0);
}

TEST(EbeExitCode, WaitStatusesMapToEntryStatuses)
{
    // A wait status holds the exit code in its second byte and the signal in its low bits: 8 << 8
    // is exit 8, while a bare SIGKILL is death by signal and maps to 127.
    struct Case {
        const char* label;
        int wait_status;
        int code;
    } cases[] = {
        {"exit 0", 0, 0},
        {"exit 8", 8 << 8, 8},
        {"exit 127: could not run", 127 << 8, 127},
        {"reaped by another", 126 << 8, 126},
        {"killed", SIGKILL, 127},
        {"terminated", SIGTERM, 127},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ebe_exit_code(c.wait_status), c.code) << c.label;
}

TEST(EbeRetries, MessageFailuresAreRetriedButForFinalStatuses)
{
    zektest::Connector conn("ebe");
    zektest::Instance cc(conn, 0);
    struct Case {
        const char* label;
        int level;
        int command;
        int status;
        int flags;
        long hold_secs;
    } cases[] = {
        {"a program's failure", 1, 1, 3, RETRY_FLAG_RETRY, 0},
        {"status 1", 1, 1, 1, 0, 0},
        {"status 8", 1, 1, 8, 0, 0},
        {"status 9", 1, 1, 9, 0, 0},
        {"not run", 1, 1, 127, RETRY_FLAG_RETRY | RETRY_FLAG_CONNECTION, 0},
        {"no helper", 0, CONNECTOR_EVENT_CONNECT, 111, 0, 5},
        {"no failure yet", -1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // All cases share one instance, so what the case before set must be cleared or it would
        // show up in this one.
        cc->retryflags = 0;
        cc->holddelay = {0, 0};
        ebe_update_retries(cc, c.level, c.command, c.status);
        EXPECT_EQ(cc->retryflags, c.flags) << c.label;
        EXPECT_EQ(cc->holddelay.tv_sec, c.hold_secs) << c.label;
    }
}

}  // namespace
