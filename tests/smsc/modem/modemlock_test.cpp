// Lock files of serial lines: stale locks taken over, live and unreadable
// ones respected, planted links refused, one winner when two threads race
// for a line; and the number reader the lock files are read with.
#include "smsc/modem/modemlock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "support/testsupport.h"

namespace {

// Exercises the lock functions on a device that is present on any Unix system, with lock_dir
// pointed at a temporary folder so that real locks stay untouched. A device path is turned into a
// lock file name, create_lock writes the process id there, is_locked and get_lock_pid judge what
// the file holds, and remove_lock deletes it. The folder setting is global, so the fixture saves
// and restores it around each test. fget_int is tested apart from the files, on streams held in
// memory.
constexpr const char* kDevice = "/dev/null";

class LockFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = modemlock_tunables.lock_dir;
        // lock_dir is a bare pointer to text owned by dir_, so TearDown must put the old one back
        // before dir_ is destroyed.
        modemlock_tunables.lock_dir = dir_.path().c_str();
    }
    void TearDown() override { modemlock_tunables.lock_dir = saved_; }
    std::string lockfile() const { return dir_.file("LCK..null"); }
    bool exists(const std::string& path) const
    {
        struct stat st;
        // lstat does not follow links, so a dangling link still counts as existing.
        return lstat(path.c_str(), &st) == 0;
    }
    static long dead_pid()
    {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        int status = 0;
        // Without the wait the child would stay a zombie, and its process id would still count as
        // existing.
        waitpid(pid, &status, 0);
        return pid;
    }
    zektest::TempDir dir_;
    const char* saved_ = nullptr;
};

TEST_F(LockFiles, ContentDecidesWhetherTheLineIsLocked)
{
    char own[32], dead[32], nolf[32];
    // The number is right-aligned in ten columns: 4711 becomes six blanks, the digits and a line
    // end.
    std::snprintf(own, sizeof own, "%10ld\n", static_cast<long>(getpid()));
    std::snprintf(dead, sizeof dead, "%10ld\n", dead_pid());
    std::snprintf(nolf, sizeof nolf, "%10ld", static_cast<long>(getpid()));
    struct Case {
        const char* label;
        const char* content; /* NULL: no lock file */
        int locked;
        // Whether the file is still there after is_locked, which deletes a stale lock as it looks.
        // Content it cannot read counts as locked and is kept.
        bool kept;
    } cases[] = {
        {"no lock file", nullptr, 0, false},
        {"our own live process", own, 1, true},
        {"a process that is gone", dead, 0, false},
        {"process id 0", "         0\n", 0, false},
        {"no line end after the number", nolf, 1, true},
        {"not a number", "garbage\n", 1, true},
        {"empty", "", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        unlink(lockfile().c_str());
        if (c.content != nullptr)
            dir_.write("LCK..null", c.content);
        EXPECT_EQ(is_locked(kDevice), c.locked);
        EXPECT_EQ(exists(lockfile()), c.kept);
    }
}

TEST_F(LockFiles, CreateWritesOurPidReadableByAllAndRemoveTakesItAway)
{
    // This umask would reduce a mode of 0644 to 0600, so the check below shows that create_lock
    // gets its mode whatever the umask is. The mask belongs to the whole process and is put back
    // right after.
    mode_t old = umask(077);
    ASSERT_EQ(create_lock(kDevice), 0);
    umask(old);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%10ld\n", static_cast<long>(getpid()));
    EXPECT_EQ(zektest::read_file(lockfile()), expected);
    struct stat st;
    ASSERT_EQ(stat(lockfile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(get_lock_pid(kDevice), static_cast<long>(getpid()));
    // Our own lock counts: a second open of the line by this server fails.
    EXPECT_EQ(create_lock(kDevice), -1);
    remove_lock(kDevice);
    EXPECT_FALSE(exists(lockfile()));
    EXPECT_EQ(get_lock_pid(kDevice), -1);
}

TEST_F(LockFiles, PlantedLinkIsRefusedAndItsTargetUntouched)
{
    dir_.write("target", "precious\n");
    // The link sits where the lock file would go, so opening it for writing in the usual way would
    // overwrite the target.
    ASSERT_EQ(symlink(dir_.file("target").c_str(), lockfile().c_str()), 0);
    EXPECT_EQ(create_lock(kDevice), -1);
    EXPECT_EQ(zektest::read_file(dir_.file("target")), "precious\n");
    // A link to a missing file must not create it either.
    unlink(lockfile().c_str());
    ASSERT_EQ(symlink(dir_.file("missing").c_str(), lockfile().c_str()), 0);
    EXPECT_EQ(create_lock(kDevice), -1);
    EXPECT_FALSE(exists(dir_.file("missing")));
}

TEST_F(LockFiles, DevicePathsOutsideDevOrMissingAreRefused)
{
    char name[256];
    // "/dev/../etc/passwd" starts with /dev/ and leads to an existing file, so neither a prefix
    // check nor an existence check would stop it. Slashes after /dev/ become underscores, as in
    // pts_ptmx.
    struct Case {
        const char* device;
        int rc;
        const char* name;
    } cases[] = {
        {"/dev/null", 0, "LCK..null"},
        {"/dev/pts/ptmx", 0, "LCK..pts_ptmx"},
        {"/dev/../etc/passwd", -1, nullptr},
        {"/dev/./null", -1, nullptr},
        {"/etc/passwd", -1, nullptr},
        {"/dev/", -1, nullptr},
        {"/dev/no-such-device-zek", -1, nullptr},
        {"/dev/null\n", -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(get_lock_name(c.device, name, sizeof name), c.rc);
        if (c.name != nullptr) {
            EXPECT_EQ(std::string(name), dir_.file(c.name));
        }
        if (c.rc != 0) {
            // -1 is a third answer beside 0 and 1: the device has no lock name, so nothing can be
            // said about its lock.
            EXPECT_EQ(is_locked(c.device), -1);
            EXPECT_EQ(create_lock(c.device), -1);
        }
    }
}

TEST_F(LockFiles, TwoThreadsRacingForOneLineGetOneLock)
{
    for (int round = 0; round < 50; round++) {
        std::atomic<int> ready{0};
        int rc[2] = {0, 0};
        std::thread t[2];
        for (int i = 0; i < 2; i++)
            t[i] = std::thread([&, i] {
                ready++;
                // Both threads spin until the other has arrived, so that the two calls overlap;
                // many rounds make a hit on the narrow window likelier.
                while (ready.load() < 2) {
                }
                // Each thread writes only its own element, and the results are read after both
                // joins, so no mutex is needed.
                rc[i] = create_lock(kDevice);
            });
        for (auto& th : t)
            th.join();
        // Both threads would write the same process id, so the file cannot tell who won; only the
        // return values can.
        EXPECT_EQ((rc[0] == 0) + (rc[1] == 0), 1) << "round " << round;
        EXPECT_EQ(get_lock_pid(kDevice), static_cast<long>(getpid()));
        remove_lock(kDevice);
    }
}

TEST(LockNumbers, NumbersAfterBlanksAndComments)
{
    // The return value is the character after the number, or the one that stopped the search: "7x"
    // stores 7 and returns 'x', while "abc" returns 'a' and stores nothing. Digits that run into
    // the end of the file are not stored either.
    struct Case {
        const char* label;
        const char* text;
        int rc;
        long value; /* -7: nothing stored */
    } cases[] = {
        {"padded with a line end", "      4711\n", '\n', 4711},
        {"comments between", "# a comment #\r\n 42 ", ' ', 42},
        {"end of file after the number", "42", -1, -7},
        {"empty", "", -1, -7},
        {"only a comment", "# nothing #", -1, -7},
        {"a letter after the number", "7x", 'x', 7},
        {"no number", "abc", 'a', -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = c.text;
        // The stream reads the string in place, so text must live until fclose. fmemopen may
        // refuse a length of zero, hence the empty temporary file for that row.
        FILE* f = fmemopen(text.data(), text.size(), "r");
        if (text.empty())
            f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        long value = -7;
        EXPECT_EQ(fget_int(f, &value), c.rc);
        EXPECT_EQ(value, c.value);
        std::fclose(f);
    }
}

}  // namespace
