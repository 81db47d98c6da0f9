// The fork helper of EBE connectors, forked by the test process as the
// server forks it: its protocol through a test client on its socket,
// programs run as /bin/sh scripts, a stranger refused on its socket, and
// its end at shutdown.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extension/ebe/ebehelper.h"
#include "extension/ebe/ebetest.h"
#include "support/testsupport.h"

namespace {

/* Time-outs short enough for tests. */
constexpr ebe_tunables_t kShort = {
    .accept_wait_ms = 200,
    .read_tenths = 10,
    .data_tenths = 10,
    .status_tenths = 10,
    .kill_tenths = 10,
    .output_tenths = 20,
    .pipe_poll_ms = 10,
    .shutdown_polls = 50,
    .shutdown_pause_ms = 100,
    .hold_secs = 5,
    .max_output = 1 << 20,
    .max_job = 16 << 20,
};

bool process_exists(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

class Helper : public ::testing::Test {
protected:
    zektest::TempDir dir{"zek-ebe"};

    void SetUp() override
    {
        saved_ = ebe_tunables;
        ebe_tunables = kShort;
        ASSERT_EQ(ebehelper_init(), 0);
        ASSERT_GT(ebehelper_pid(), 0);
    }
    void TearDown() override
    {
        pid_t helper = ebehelper_pid();
        ebehelper_shutdown();
        EXPECT_FALSE(process_exists(helper));
        ebe_tunables = saved_;
    }

    std::string script(const std::string& name, const std::string& body) const
    {
        return zektest::write_script(dir, name, body);
    }

    /* A connection with a fork worker: the worker's pid, or -1. */
    static int fork_worker(int* fd)
    {
        *fd = ebehelper_connect();
        int pid = -1;
        if (*fd < 0 || ebehelper_writebyte(*fd, EBE_CMD_FORK) != 0 ||
            ebehelper_readint(*fd, &pid, kShort.read_tenths) != 0)
            return -1;
        return pid;
    }

private:
    ebe_tunables_t saved_{};
};

/* One RUN as an instance sends it: child pid, status and output. */
struct RunResult {
    int child = -2;
    int status = -1;
    std::string output;
};

bool run(int fd, const std::string& job, RunResult& r)
{
    if (ebehelper_writebyte(fd, EBE_CMD_RUN) != 0 ||
        ebehelper_writebuf(fd, job.data(), static_cast<int>(job.size())) != 0 ||
        ebehelper_readint(fd, &r.child, 30) != 0 || ebehelper_readint(fd, &r.status, 100) != 0)
        return false;
    int len = -1;
    if (ebehelper_readint(fd, &len, 50) != 0)
        return false;
    r.output.assign(static_cast<size_t>(std::max(len, 0)), '\0');
    return len <= 0 || ebehelper_readbytes(fd, r.output.data(), len, 50) == 0;
}

bool set_path(int fd, const std::string& path, int* answer)
{
    return ebehelper_writebyte(fd, EBE_CMD_PATH) == 0 &&
           ebehelper_writebuf(fd, path.data(), static_cast<int>(path.size())) == 0 &&
           ebehelper_readint(fd, answer, 20) == 0;
}

TEST_F(Helper, ForkPathAndRunAnswerAsTheProtocolSays)
{
    int fd = -1;
    int worker = fork_worker(&fd);
    ASSERT_GT(worker, 0);
    EXPECT_NE(worker, ebehelper_pid());
    // An unknown command byte is ignored: the worker still answers.
    ASSERT_EQ(ebehelper_writebyte(fd, 9), 0);
    int answer = 0;
    ASSERT_TRUE(set_path(fd, "/bin/sh", &answer));
    EXPECT_EQ(answer, worker);
    // The program is /bin/sh itself, whose standard input is the job.
    RunResult r;
    ASSERT_TRUE(run(fd, "echo one; echo two >&1; exit 3\n", r));
    EXPECT_GT(r.child, 0);
    EXPECT_NE(r.child, worker);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
    EXPECT_EQ(r.output, "one\ntwo\n");
    // The exit byte ends the worker: its side of the connection closes.
    ASSERT_EQ(ebehelper_writebyte(fd, EBE_CMD_EXIT), 0);
    EXPECT_EQ(ebehelper_readbyte(fd, 30), EBE_IO_CLOSED);
    ::close(fd);
    EXPECT_TRUE(zektest::poll_until([&] { return !zektest::process_runs(worker); }));
}

TEST_F(Helper, BadLengthsEndTheWorker)
{
    struct Case {
        const char* label;
        int command;
        int length;
    } cases[] = {
        {"empty path", EBE_CMD_PATH, 0},
        {"negative path length", EBE_CMD_PATH, -4},
        {"path longer than the limit", EBE_CMD_PATH, EBE_PATH_MAX + 1},
        {"empty job", EBE_CMD_RUN, 0},
        {"negative job length", EBE_CMD_RUN, -1},
    };
    for (const auto& c : cases) {
        int fd = -1;
        int worker = fork_worker(&fd);
        ASSERT_GT(worker, 0) << c.label;
        ASSERT_EQ(ebehelper_writebyte(fd, c.command), 0) << c.label;
        ASSERT_EQ(ebehelper_writeint(fd, c.length), 0) << c.label;
        EXPECT_EQ(ebehelper_readbyte(fd, 30), EBE_IO_CLOSED) << c.label;
        ::close(fd);
        EXPECT_TRUE(zektest::poll_until([&] { return !zektest::process_runs(worker); })) << c.label;
    }
}

TEST_F(Helper, OtherBytesOnANewConnectionAreIgnored)
{
    int fd = ebehelper_connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ebehelper_writebyte(fd, 7), 0);
    // No worker: the helper closes the connection and goes on serving.
    EXPECT_EQ(ebehelper_readbyte(fd, 30), EBE_IO_CLOSED);
    ::close(fd);
    int other = -1;
    EXPECT_GT(fork_worker(&other), 0);
    ::close(other);
}

TEST_F(Helper, ProgramsRunAsScripts)
{
    std::string job = "1\t42\n25\t1\n8\t4670000001\n";
    std::string big_job(512 * 1024, 'j');
    struct Case {
        const char* label;
        std::string body;
        std::string job;
        bool exited;
        int code; /* exit code, or the signal */
        size_t output_size;
        std::string output; /* checked when not empty */
    } cases[] = {
        {"reads its job and succeeds", "cat > " + dir.file("job") + "; exit 0", job, true, 0, 0, ""},
        {"fails with its own status and text", "cat >/dev/null; echo 'no such number'; exit 8", job, true, 8, 15,
         "no such number\n"},
        {"never ends and is killed", "exec sleep 100", job, false, SIGKILL, 0, ""},
        {"writes 100 KiB before it reads", "head -c 102400 /dev/zero; cat >/dev/null; exit 0", big_job, true, 0,
         102400, ""},
        {"does not read its input", "exit 0", big_job, true, 0, 0, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = script("s" + std::to_string(n++), c.body);
        int fd = -1;
        ASSERT_GT(fork_worker(&fd), 0) << c.label;
        int answer = 0;
        ASSERT_TRUE(set_path(fd, path, &answer)) << c.label;
        ASSERT_EQ(ebehelper_writebyte(fd, EBE_CMD_RUN), 0) << c.label;
        ASSERT_EQ(ebehelper_writebuf(fd, c.job.data(), static_cast<int>(c.job.size())), 0) << c.label;
        int child = 0, status = 0, len = -1;
        ASSERT_EQ(ebehelper_readint(fd, &child, 30), 0) << c.label;
        ASSERT_GT(child, 0) << c.label;
        // An instance kills a program that gives no status in time.
        if (ebehelper_readint(fd, &status, 30) == EBE_IO_TIMEOUT) {
            ::kill(child, SIGKILL);
            ASSERT_EQ(ebehelper_readint(fd, &status, 30), 0) << c.label;
        }
        EXPECT_EQ(WIFEXITED(status), c.exited) << c.label;
        EXPECT_EQ(c.exited ? WEXITSTATUS(status) : WTERMSIG(status), c.code) << c.label;
        ASSERT_EQ(ebehelper_readint(fd, &len, 50), 0) << c.label;
        std::string output(static_cast<size_t>(std::max(len, 0)), '\0');
        if (len > 0) {
            ASSERT_EQ(ebehelper_readbytes(fd, output.data(), len, 50), 0) << c.label;
        }
        EXPECT_EQ(output.size(), c.output_size) << c.label;
        if (!c.output.empty()) {
            EXPECT_EQ(output, c.output) << c.label;
        }
        ebehelper_stop_one(fd);
        ::close(fd);
    }
    EXPECT_EQ(zektest::read_file(dir.file("job")), job);
}

TEST_F(Helper, AMissingProgramExitsWith127)
{
    int fd = -1;
    ASSERT_GT(fork_worker(&fd), 0);
    int answer = 0;
    ASSERT_TRUE(set_path(fd, dir.file("no-such-program"), &answer));
    RunResult r;
    ASSERT_TRUE(run(fd, "1\t1\n", r));
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 127);
    ::close(fd);
}

TEST_F(Helper, AStrangerOnTheSocketIsClosedAndRunsNothing)
{
    std::vector<std::string> names = zektest::helper_names(ebehelper_pid());
    ASSERT_FALSE(names.empty());
    std::string marker = dir.file("marker");
    std::string program = script("touch", "touch " + marker);
    // Another process of the same user: connects, asks for a worker, sets
    // a path and runs it, as the server would.
    pid_t stranger = ::fork();
    if (stranger == 0) {
        int connected = 0, answered = 0;
        zektest::stranger_runs(names, program, &connected, &answered);
        ::_exit(connected == 1 && answered == 0 ? 0 : 1);
    }
    ASSERT_GT(stranger, 0);
    EXPECT_EQ(zektest::wait_program(stranger, std::chrono::seconds(20)), 0);
    // The server itself is still served, and the marker never appeared.
    int fd = -1;
    ASSERT_GT(fork_worker(&fd), 0);
    int answer = 0;
    ASSERT_TRUE(set_path(fd, "/bin/true", &answer));
    RunResult r;
    ASSERT_TRUE(run(fd, "x", r));
    ::close(fd);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(Helper, ShutdownEndsTheHelperAndItsWorkers)
{
    int fd = -1;
    int worker = fork_worker(&fd);
    ASSERT_GT(worker, 0);
    ebehelper_stop_one(fd);
    ::close(fd);
    pid_t helper = ebehelper_pid();
    ebehelper_shutdown();
    EXPECT_EQ(ebehelper_pid(), -1);
    EXPECT_FALSE(process_exists(helper));
    EXPECT_TRUE(zektest::poll_until([&] { return !zektest::process_runs(worker); }));
    // The fixture's shutdown finds nothing left to do.
    ASSERT_EQ(ebehelper_init(), 0);
}

}  // namespace
