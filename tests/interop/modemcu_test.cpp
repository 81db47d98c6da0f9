// Serial-line locks against Debian's cu (Taylor UUCP), an independently
// written user of the same UUCP lock files in /var/lock: each side
// respects the other's live lock, and a lock cu left behind is taken
// over. (cu, running as uucp, cannot remove a stale lock that a server
// running as root left in the sticky /var/lock: it reports the line in
// use.) The line is a scripted modem's pseudo-terminal reached through a
// link /dev/ttyZEK<pid>-<n>, so that both sides name the lock
// "LCK..ttyZEK..." (cu names a lock after the last part of the device
// path only). Making the link needs root: without it the tests skip,
// except under CI=true.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>

#include "smsc/modem/modemtest.h"
#include "support/logsink.h"
#include "support/peer.h"
#include "support/testsupport.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

/* Why these tests cannot run here, or nullptr. */
const char* missing_requirement()
{
    if (geteuid() != 0)
        return "not root: no /dev links";
    if (zektest::find_program("cu") == "cu")
        return "cu is not installed";
    if (access("/var/lock", W_OK) != 0)
        return "/var/lock is not writable";
    return nullptr;
}

/* cu connected to a line, its terminal input a pipe that stays open (cu
 * hangs up at the end of its input), its own process the lock's owner. */
class CuSession {
public:
    explicit CuSession(const std::string& line) : dir_("zek-cu")
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        std::string cu = zektest::find_program("cu");
        std::string out = dir_.file("out");
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in[0], 0);
            dup2(fd, 1);
            dup2(fd, 2);
            setpgid(0, 0);
            execl(cu.c_str(), "cu", "-l", line.c_str(), "-s", "9600", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        input_ = in[1];
    }
    ~CuSession()
    {
        end(SIGTERM);
        if (input_ >= 0)
            close(input_);
    }
    CuSession(const CuSession&) = delete;
    CuSession& operator=(const CuSession&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return zektest::read_file(dir_.file("out")); }
    /* Ends cu and what it started with the signal; waits for it. */
    void end(int sig)
    {
        if (pid_ <= 0)
            return;
        kill(-pid_, sig);
        if (zektest::wait_program(pid_, std::chrono::seconds(10)) == -1) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    zektest::TempDir dir_;
    pid_t pid_ = -1;
    int input_ = -1;
};

/* A modem line in /var/lock's world: the scripted modem's terminal, open
 * to cu (which runs as uucp), under a /dev link of the test's own. */
class CuLocks : public zektest::ModemFixture {
protected:
    void SetUp() override
    {
        ModemFixture::SetUp();
        modemlock_tunables.lock_dir = "/var/lock";
        if (const char* missing = missing_requirement()) {
            if (std::getenv("CI") != nullptr)
                FAIL() << missing;
            GTEST_SKIP() << missing;
        }
    }
    void TearDown() override
    {
        ModemFixture::TearDown();
        if (!link_.empty()) {
            unlink(link_.c_str());
            unlink(lock_path().c_str());
        }
    }
    /* Starts the modem and points the instance at the link; false when
     * the link could not be made. */
    bool start_linked()
    {
        static std::atomic<int> serial{0};
        start([](const std::string&) { return zektest::results({"OK"}); });
        if (HasFatalFailure() || chmod(modem_->device().c_str(), 0666) != 0)
            return false;
        link_ = "/dev/ttyZEK" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        unlink(link_.c_str());
        if (symlink(modem_->device().c_str(), link_.c_str()) != 0)
            return false;
        use_line(link_);
        return true;
    }
    std::string lock_path() const { return "/var/lock/LCK.." + link_.substr(5); }
    bool lock_exists() const { return access(lock_path().c_str(), F_OK) == 0; }
    std::unique_ptr<zektest::Peer> cu() const
    {
        return std::make_unique<zektest::Peer>(std::vector<std::string>{"cu", "-l", link_, "-s", "9600"});
    }
    /* Starts cu and waits until it holds the line. */
    std::unique_ptr<CuSession> cu_holding() const
    {
        auto cu = std::make_unique<CuSession>(link_);
        EXPECT_TRUE(zektest::poll_until([&] { return get_lock_pid(link_.c_str()) == cu->pid(); }))
            << cu->output();
        return cu;
    }

    std::string link_;
};

TEST_F(CuLocks, ALineCuHoldsIsRefused)
{
    ASSERT_TRUE(start_linked());
    auto cu = cu_holding();
    EXPECT_EQ(is_locked(link_.c_str()), 1);
    {
        zektest::LogSink sink;
        EXPECT_EQ(modem_open(cc()), -1);
        EXPECT_NE(sink.text().find("device " + link_ + " already locked"), std::string::npos) << sink.text();
    }
    // cu's lock is untouched, and the line opens once cu has let it go.
    EXPECT_TRUE(lock_exists());
    cu->end(SIGTERM);
    ASSERT_TRUE(zektest::poll_until([&] { return !lock_exists(); }));
    EXPECT_EQ(modem_open(cc()), 0);
    EXPECT_EQ(get_lock_pid(link_.c_str()), getpid());
}

TEST_F(CuLocks, CuFindsTheLineInUse)
{
    ASSERT_TRUE(start_linked());
    ASSERT_EQ(modem_open(cc()), 0);
    auto peer = cu();
    EXPECT_EQ(peer->wait(std::chrono::seconds(15)), 1) << peer->out() << peer->err();
    EXPECT_NE(peer->err().find("Line in use"), std::string::npos) << peer->err();
    // Our lock stays ours.
    EXPECT_EQ(get_lock_pid(link_.c_str()), getpid());
}

TEST_F(CuLocks, ALockCuLeftBehindIsTakenOver)
{
    ASSERT_TRUE(start_linked());
    auto cu = cu_holding();
    // cu killed outright leaves its lock with the id of a process gone.
    cu->end(SIGKILL);
    ASSERT_TRUE(lock_exists());
    EXPECT_EQ(modem_open(cc()), 0);
    EXPECT_EQ(get_lock_pid(link_.c_str()), getpid());
}

}  // namespace
