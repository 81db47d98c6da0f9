/* An independent peer program (openssl s_server, socat, ...) started for
 * one test: its output is collected in files, the test polls them for
 * what the program announces (a port, a device), and the program with
 * everything it started is stopped when the test ends. */
#ifndef ZEK_TESTS_SUPPORT_PEER_H
#define ZEK_TESTS_SUPPORT_PEER_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace zektest {

/* The full path of a program found on PATH; the name itself when not. */
inline std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

/* A self-signed certificate for localhost made by openssl, with its key,
 * in one PEM file in dir (a listener's SSL_KEYFILE): its path, empty
 * when openssl failed. */
inline std::string make_keyfile(const TempDir& dir)
{
    RunResult r = run_program({find_program("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                               dir.file("key.pem"), "-out", dir.file("cert.pem"), "-subj", "/CN=localhost", "-days", "2"});
    if (r.status != 0)
        return "";
    dir.write("both.pem", read_file(dir.file("cert.pem")) + read_file(dir.file("key.pem")));
    return dir.file("both.pem");
}

class Peer {
public:
    /* argv[0] is looked up on PATH. */
    explicit Peer(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {})
        : dir_("zek-peer")
    {
        argv[0] = find_program(argv[0]);
        pid_ = spawn_program(argv, env, dir_.file("out"), dir_.file("err"));
    }
    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    std::string out() const { return read_file(dir_.file("out")); }
    std::string err() const { return read_file(dir_.file("err")); }

    /* Polls standard output and error until marker has appeared count
     * times on complete lines; the word that follows each appearance (up
     * to white space), in order, or nothing when the limit passed first.
     * A line counts once its newline is there: a long line may be read
     * while the peer is still writing it, and the caller goes on to
     * read the lines whole. The default limit only guards against a hung
     * run: a loaded machine may take long to start an interpreter and
     * its program. */
    std::vector<std::string> wait_for(const std::string& marker, size_t count = 1,
                                      std::chrono::milliseconds limit = kPatience) const
    {
        std::vector<std::string> found;
        poll_until(
            [&] {
                found.clear();
                for (const std::string& text : {out(), err()}) {
                    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
                        size_t from = at + marker.size();
                        size_t to = text.find_first_of(" \t\r\n", from);
                        if (to == std::string::npos || text.find('\n', from) == std::string::npos)
                            break; /* the line may not be complete yet */
                        found.push_back(text.substr(from, to - from));
                    }
                }
                return found.size() >= count;
            },
            limit);
        if (found.size() < count)
            found.clear();
        return found;
    }

    /* Waits for the program to end by itself; its status, or -1. */
    int wait(std::chrono::milliseconds limit = kPatience)
    {
        if (pid_ <= 0)
            return status_;
        status_ = wait_program(pid_, limit);
        if (status_ != -1)
            pid_ = -1;
        return status_;
    }

    /* Stops the program and what it started. */
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGTERM);
        if (wait_program(pid_, std::chrono::seconds(5)) == -1) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

/* Skips the test (fails it under CI) when the npm test peers of
 * tests/interop are not installed; for a test's SetUp. */
#define ZEK_REQUIRE_NPM_PEERS()                                                                       \
    do {                                                                                              \
        std::string peers_ = std::string(ZEK_SOURCE_DIR) + "/tests/interop/node_modules/smpp";        \
        if (access(peers_.c_str(), R_OK) != 0) {                                                      \
            if (std::getenv("CI") != nullptr)                                                         \
                FAIL() << "the npm peers are not installed (npm ci --prefix tests/interop)";          \
            GTEST_SKIP() << "the npm peers are not installed (npm ci --prefix tests/interop)";         \
        }                                                                                             \
    } while (0)

} // namespace zektest

#endif
