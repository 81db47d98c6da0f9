// Helpers shared by tests: temporary directories, free loopback ports,
// running programs with a time limit, and polling for a condition.
#ifndef ZEK_TESTS_SUPPORT_TESTSUPPORT_H
#define ZEK_TESTS_SUPPORT_TESTSUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <source_location>
#include <string>
#include <vector>

namespace testing {
class Environment;
}

namespace zektest {

// A directory under /tmp removed with everything in it when destroyed.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zek-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file below the directory (creating sub-directories).
    void write(const std::string& name, const std::string& contents) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);

// A shared-memory key (SHMKEY) of the test's own, drawn from seed (the
// test's temporary directory) so that tests running at once never share
// one. A candidate is taken when no segment has it and no other test holds
// it (a lock file under /tmp, held while this object lives); on a clash
// the next candidate drawn from the seed is tried.
class ShmKey {
public:
    explicit ShmKey(const std::string& seed);
    ~ShmKey();
    ShmKey(const ShmKey&) = delete;
    ShmKey& operator=(const ShmKey&) = delete;
    int key() const { return key_; }

private:
    int key_ = 0;
    int lockfd_ = -1;
    std::string lockfile_;
};

// A test name made of a label: every character but letters and digits
// becomes '_'.
std::string test_name(const char* label);

// The octets as upper-case hexadecimal pairs, for readable comparisons.
std::string hex(const std::string& octets);

// A TCP port on 127.0.0.1 that is free and reserved for this process
// (no other test draws it while the process lives), outside the range
// the kernel draws local ports of outgoing connections from.
int free_port();

struct RunResult {
    int status = -1;       // exit status, or 128 + signal, or -1 on time-out
    std::string out, err;  // what the program printed
};

// Runs argv[0] with the given extra environment, waits at most `limit`,
// kills it when the limit passes.
RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts a program in the background; its output goes to the given files.
pid_t spawn_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& outfile, const std::string& errfile);

// Waits for a child; the exit status as run_program reports it, or -1 when
// it did not end within the limit.
int wait_program(pid_t pid, std::chrono::milliseconds limit);

// The lines of text that start with prefix, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix);

// The key=value words of a line a test peer printed, by key.
std::map<std::string, std::string> fields_of(const std::string& line);

// Octets as lower-case hexadecimal digits, two an octet.
std::string hex_of(const std::string& octets);

// Every octet but letters and digits as "%" and two hexadecimal digits,
// as a query string carries any text.
std::string url_encoded(const std::string& text);

// Calls `done` until it answers true or the limit passes. The default is
// for what must happen: generous, so a machine loaded by other builds and
// test runs does not fail a test that would pass.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// The bound of a wait for a peer to start or a server to reach a state
// that a long start (thousands of connectors) or a small, loaded machine
// may take minutes to reach: only a net for a run that hangs, never a
// claim on speed. Half the test runner's limit, so that a wait that never
// ends still reports what it waited for before the runner kills the test.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(5);

// Path of a program built in this tree, e.g. "src/program/zekd".
std::string built_program(const std::string& relative);

// Registers a global environment (taking it over) that sets up and tears
// down only in a run holding a test of the file that registers it: the
// test files of a folder share one program, and each file's process-wide
// set-up (hooks, tunables, list implementations) stays with its own tests.
::testing::Environment* add_environment(::testing::Environment* env,
                                        std::source_location where = std::source_location::current());

}  // namespace zektest

#endif
