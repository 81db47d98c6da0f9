/*
 * Gives tests resources of their own and the means to run programs and read what they print.
 * Shared-memory keys and ports are both claimed through lock files in /tmp; a key is released with
 * its object, a port when the process exits normally. A program is forked with a merged
 * environment and its output sent to files, then polled until it ends or its limit passes.
 * Environments registered here are wrapped so that they act only in a run holding a test of their
 * own file.
 */
#include "support/testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace zektest {

namespace {

/* Where the directories go: /tmp, or with ZEK_KEEP_TEST_DIRS set (a
 * developer chasing a failure keeps every directory, server logs and
 * all) under $TMPDIR when that is set too. */
const char* kept_under()
{
    const char* tmpdir = std::getenv("TMPDIR");
    return std::getenv("ZEK_KEEP_TEST_DIRS") != nullptr && tmpdir != nullptr ? tmpdir : "/tmp";
}

}  // namespace

TempDir::TempDir(const std::string& prefix)
{
    std::string tmpl = std::string(kept_under()) + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy of
    // the template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // With an error code remove_all reports failures there instead of throwing filesystem errors
    // out of a destructor.
    std::error_code ec;
    if (std::getenv("ZEK_KEEP_TEST_DIRS") == nullptr)
        fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& contents) const
{
    fs::path p = fs::path(path_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << contents;
}

std::string test_name(const char* label)
{
    std::string name;
    for (const char* p = label; *p; p++)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

std::string hex(const std::string& octets)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : octets) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened gives an empty string, so callers cannot tell it from an empty
    // file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

/* The keys tests draw: 0x7B000000 and 24 bits from the seed. */
constexpr uint32_t kShmKeyBase = 0x7B000000;
constexpr int kShmKeyTries = 4096;

uint32_t fnv1a(const std::string& text)
{
    // 32-bit FNV-1a, relying on unsigned wrap-around. The same seed gives the same hash, and so
    // the same order of candidate keys.
    uint32_t h = 2166136261u;
    for (unsigned char c : text)
        h = (h ^ c) * 16777619u;
    return h;
}

/* Holds the lock file of a key: an exclusive lock on the very file that
 * now has that name (a holder that is leaving unlinks its file first). */
int lock_key_file(const std::string& path)
{
    // Close-on-exec matters because a flock belongs to the open file description: a spawned
    // program that kept it would hold the lock after this process closed its own descriptor.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat held {}, named {};
    // The lock never blocks, so a contested name is simply skipped. The inode and device
    // comparison catches a file unlinked between open and flock: a lock on that nameless file
    // would not exclude a process that creates the name anew.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ShmKey::ShmKey(const std::string& seed)
{
    uint32_t h = fnv1a(seed);
    for (int i = 0; i < kShmKeyTries; i++) {
        // The odd multiplier makes the low 24 bits differ for each try, and the base keeps every
        // key between 0x7B000000 and 0x7BFFFFFF, which is positive as an int.
        int key = static_cast<int>(kShmKeyBase | ((h + static_cast<uint32_t>(i) * 2654435761u) & 0xFFFFFF));
        char name[64];
        std::snprintf(name, sizeof name, "/tmp/zek-shmkey-%08x.lock", static_cast<unsigned>(key));
        int fd = lock_key_file(name);
        if (fd < 0)
            continue;
        // Without IPC_CREAT this only looks the key up. ENOENT alone means free; another error,
        // such as EACCES for a segment of another user, counts as taken.
        if (shmget(key, 0, 0) >= 0 || errno != ENOENT) {
            // Unlink while the lock is still held. After a close, another process could lock this
            // file, and the unlink would take away the name it relies on.
            unlink(name);
            close(fd);
            continue;
        }
        key_ = key;
        lockfd_ = fd;
        lockfile_ = name;
        return;
    }
    throw std::runtime_error("no free shared-memory key");
}

ShmKey::~ShmKey()
{
    if (lockfd_ < 0)
        return;
    unlink(lockfile_.c_str());
    close(lockfd_);
}

namespace {

/* The ports this process reserved: their lock files are held until it
 * ends, so no other test draws them meanwhile. */
struct HeldPorts {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> held; /* lock descriptor and file */
    std::mt19937 draw{std::random_device{}()};
    ~HeldPorts()
    {
        for (const auto& [fd, file] : held) {
            unlink(file.c_str());
            close(fd);
        }
    }
};

HeldPorts& held_ports()
{
    // Built on first use and destroyed at normal process exit, which is when the port locks are
    // released.
    static HeldPorts ports;
    return ports;
}

/* The range the kernel draws local ports of outgoing connections from. */
std::pair<int, int> ephemeral_range()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    // These values stay in force when the file cannot be opened.
    int low = 32768, high = 60999;
    in >> low >> high;
    return {low, high};
}

/* 127.0.0.1:port; port 0 lets the kernel choose. */
sockaddr_in loopback(int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

bool bindable(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int one = 1;
    // Lets the probe bind despite old connections in TIME_WAIT; a socket listening on the port
    // still makes the bind fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = loopback(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

/* A port the kernel gave for a moment: the fallback when no range is left
 * outside the kernel's own. */
int kernel_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

}  // namespace

int free_port()
{
    /* A port the kernel hands out may be handed out again, as the local
     * port of any outgoing connection, before the server under test
     * binds it; that server then cannot listen. Ports below the kernel's
     * range are drawn instead, each held by a lock file so that tests
     * running at once never share one. */
    constexpr int kLowest = 10000;
    // With a kernel range of 32768 to 60999, ports 10000 to 32767 are drawn. If the range began at
    // 1024, too little would be left below it, and 61000 to 65535 would be used instead.
    auto [low, high] = ephemeral_range();
    int first = kLowest, last = low - 1;
    if (last - first < 1000) {
        first = high + 1;
        last = 65535;
    }
    if (last - first < 1000)
        return kernel_port();
    HeldPorts& ports = held_ports();
    // Guards both the random generator and the list of held ports against other threads.
    std::lock_guard<std::mutex> guard(ports.lock);
    std::uniform_int_distribution<int> pick(first, last);
    for (int tries = 0; tries < 200; tries++) {
        int port = pick(ports.draw);
        std::string file = "/tmp/zek-port-" + std::to_string(port) + ".lock";
        int fd = lock_key_file(file);
        if (fd < 0)
            continue;
        // The lock only keeps out users of the same lock files; the trial bind finds ports that
        // other programs occupy.
        if (!bindable(port)) {
            unlink(file.c_str());
            close(fd);
            continue;
        }
        ports.held.emplace_back(fd, file);
        return port;
    }
    return kernel_port();
}

namespace {

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra)
{
    // Keyed by name, so a value in extra replaces the inherited one instead of appearing twice.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; e++) {
        const char* eq = std::strchr(*e, '=');
        if (eq)
            all[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : extra)
        all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all)
        out.push_back(k + "=" + v);
    return out;
}

pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int outfd, int errfd)
{
    std::vector<std::string> envs = merged_environment(env);
    // These arrays point into argv and envs, which must stay unchanged until execve. They are
    // filled before the fork because allocating in the child could deadlock on a lock held by
    // another thread.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        // Descriptors made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive execve while
        // the originals close.
        dup2(devnull, 0);
        dup2(outfd, 1);
        dup2(errfd, 2);
        // Its own process group, so a test can stop it with everything it
        // started.
        setpgid(0, 0);
        // execve does not search PATH, so argv[0] must be a path to the program.
        execve(cargv[0], cargv.data(), cenv.data());
        // _exit skips static destructors; a plain exit here could run the one of HeldPorts and
        // unlink the lock files of the parent.
        _exit(127);
    }
    return pid;
}

int decode_status(int st)
{
    // An exit with 3 gives 3, and death by SIGKILL (9) gives 137.
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

pid_t spawn_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& outfile, const std::string& errfile)
{
    int out = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = start(argv, env, out, err);
    close(out);
    close(err);
    return pid;
}

int wait_program(pid_t pid, std::chrono::milliseconds limit)
{
    int st = 0;
    // Success reaps the child, so its pid must not be waited for again. On a time-out it is still
    // running, and ending it is left to the caller.
    bool ended = poll_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit, std::chrono::milliseconds(10));
    return ended ? decode_status(st) : -1;
}

RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds limit)
{
    TempDir dir("zek-run");
    pid_t pid = spawn_program(argv, env, dir.file("out"), dir.file("err"));
    RunResult r;
    r.status = wait_program(pid, limit);
    if (r.status == -1) {
        // The negative pid kills the whole process group. The second kill covers a child that has
        // not reached setpgid yet, and waitpid then reaps it.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    r.out = read_file(dir.file("out"));
    r.err = read_file(dir.file("err"));
    return r;
}

std::string url_encoded(const std::string& text)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Everything else is escaped octet by octet: a space becomes %20 and "-" becomes %2D.
        if (std::isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0xF]);
        }
    }
    return out;
}

std::string hex_of(const std::string& octets)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : octets) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 0xF]);
    }
    return hex;
}

std::map<std::string, std::string> fields_of(const std::string& line)
{
    std::map<std::string, std::string> fields;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        std::string word = line.substr(at, end - at);
        // Splits at the first "=", so "a=b=c" gives a the value "b=c". Words without "=" are
        // dropped, and a repeated key keeps its last value.
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            fields[word.substr(0, eq)] = word.substr(eq + 1);
        at = end + 1;
    }
    return fields;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // rfind from position 0 can match only at the start of the line. A last line without a
        // newline is still examined.
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds step)
{
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Tested before the clock, so the condition is tried at least once even with a zero limit,
        // and again after the last sleep.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(step);
    }
}

std::string built_program(const std::string& relative) { return std::string(ZEK_BINARY_DIR) + "/" + relative; }

namespace {

// Whether the run holds a test defined in file.
bool runs_a_test_of(const std::string& file)
{
    const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); i++) {
        const ::testing::TestSuite* suite = unit->GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); j++) {
            const ::testing::TestInfo* test = suite->GetTestInfo(j);
            // should_run reflects the test filter, so this must be asked once the run has begun,
            // not at registration. The file names must be spelled identically to match.
            if (test->should_run() && file == test->file())
                return true;
        }
    }
    return false;
}

// An environment that acts only for the tests of one file.
class FileEnvironment : public ::testing::Environment {
public:
    FileEnvironment(::testing::Environment* env, const char* file) : env_(env), file_(file) {}
    void SetUp() override
    {
        // Remembered so that TearDown runs exactly when SetUp was passed on.
        active_ = runs_a_test_of(file_);
        if (active_)
            env_->SetUp();
    }
    void TearDown() override
    {
        if (active_)
            env_->TearDown();
    }

private:
    std::unique_ptr<::testing::Environment> env_;
    std::string file_;
    bool active_ = false;
};

}  // namespace

::testing::Environment* add_environment(::testing::Environment* env, std::source_location where)
{
    // GoogleTest owns and deletes the wrapper, which in turn deletes env; the caller must not.
    return ::testing::AddGlobalTestEnvironment(new FileEnvironment(env, where.file_name()));
}

}  // namespace zektest
