/* A zekd server run by a test as an operator runs it in the foreground:
 * its own temporary installation with log and spool directories, its own
 * SHMKEY, the configuration the test writes, and loopback ports the test
 * draws. The server is started with --fg as a child of the test, so its
 * exit status and what the sanitizers print are the test's to check; it is
 * killed when the test ends without stopping it. */
#ifndef ZEK_TESTS_SUPPORT_ZEKD_H
#define ZEK_TESTS_SUPPORT_ZEKD_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "support/testsupport.h"

namespace zektest {

class Zekd {
public:
    Zekd() : dir_("zek-zekd"), shm_(dir_.path()) { mkdir(dir_.file("log").c_str(), 0700); }
    ~Zekd()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        int id = shmget(shm_.key(), 0, 0600);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
    Zekd(const Zekd&) = delete;
    Zekd& operator=(const Zekd&) = delete;

    const TempDir& dir() const { return dir_; }
    /* The SHMKEY of this server's control segment. */
    int shm_key() const { return shm_.key(); }
    /* The server's process id, -1 when it is not running. */
    pid_t pid() const { return pid_; }

    /* server.cfg: the general lines every run needs, then `extra`. */
    void configure(const std::string& extra, const std::string& level = "DEBUG") const
    {
        char key[32];
        std::snprintf(key, sizeof key, "0x%08X", shm_.key());
        dir_.write("server.cfg", "LOGLEVEL=" + level + "\nCONNECTOR_LOGLEVEL=" + level +
                                     "\nSPOOLDIR=spool\nSHMKEY=" + key + "\n" + extra);
    }

    /* Starts the server and waits until this run says it has started;
     * false when it ended or did not get there in time. */
    bool start()
    {
        size_t before = occurrences(log("general"), "zekd started");
        launch();
        return poll_until([&] { return occurrences(log("general"), "zekd started") > before || !running(); },
                          kPatience) &&
               running();
    }

    /* Starts the server without waiting for it to start. */
    void launch()
    {
        pid_ = spawn_program({built_program("src/program/zekd"), "--fg"},
                             {{"ZEKDIR", dir_.path()}, {"ZEKLOGDIR", dir_.file("log")}}, dir_.file("out"),
                             dir_.file("err"));
    }

    /* Holds the server where it is (SIGSTOP) until the next stop; false
     * when it is not running. */
    bool hold()
    {
        if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0)
            return false;
        int st = 0;
        held_ = waitpid(pid_, &st, WUNTRACED) == pid_ && WIFSTOPPED(st);
        return held_;
    }

    /* Asks the running server to reload its configuration, as an
     * operator does with --reload, and waits until it logged the end of
     * that reload; false when the request failed or the end did not come. */
    bool reload()
    {
        auto ends = [&] { return occurrences(log("general"), "server_refresh: done"); };
        size_t before = ends();
        RunResult r = run_program({built_program("src/program/zekd"), "--reload"},
                                  {{"ZEKDIR", dir_.path()}, {"ZEKLOGDIR", dir_.file("log")}});
        return r.status == 0 && poll_until([&] { return ends() > before; }, std::chrono::seconds(60));
    }

    /* True while the server's control segment exists. */
    bool segment_exists() const { return shmget(shm_.key(), 0, 0600) >= 0; }

    /* Sends a signal (and lets a held server go on) and waits for the
     * server to end: its exit status as run_program reports it, -1 when it
     * did not end within limit. */
    int stop(int signal = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        if (pid_ <= 0)
            return status_;
        kill(pid_, signal);
        if (held_)
            kill(pid_, SIGCONT);
        held_ = false;
        status_ = wait_program(pid_, limit);
        if (status_ != -1)
            pid_ = -1;
        return status_;
    }

    /* True while the server process has not ended. */
    bool running()
    {
        if (pid_ <= 0)
            return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_)
            return true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return false;
    }

    /* A log file of the installation: "general", "connector.<name>",
     * "pdu.<name>". */
    std::string log(const std::string& name) const { return read_file(dir_.file("log/" + name)); }
    /* What the server printed, sanitizer reports included. */
    std::string output() const { return read_file(dir_.file("out")) + read_file(dir_.file("err")); }

    /* Waits until the log has `text` at least `count` times. */
    bool wait_log(const std::string& name, const std::string& text, size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        return poll_until([&] { return occurrences(log(name), text) >= count; }, limit);
    }

    static size_t occurrences(const std::string& haystack, const std::string& needle)
    {
        size_t n = 0;
        for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
            n++;
        return n;
    }

private:
    TempDir dir_;
    ShmKey shm_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool held_ = false;
};

/* The example installation (examples/install: server.cfg, users,
 * httpusers) in the server's directory, with every address of the
 * example moved to a free loopback port. The map gives the port each of
 * the example's ports became ("2775" SMPP, "2780" XLP, "3024" UCP, "8080"
 * HTTP, "2776" the outgoing centre); empty when the example could not be
 * read. */
inline std::map<std::string, int> configure_example(const Zekd& server)
{
    const std::string example = std::string(ZEK_SOURCE_DIR) + "/examples/install/";
    std::string config = read_file(example + "server.cfg");
    std::map<std::string, int> ports;
    for (const char* port : {"2775", "2780", "3024", "8080", "2776"}) {
        const std::string address = std::string("ADDRESS=127.0.0.1:") + port;
        size_t at = config.find(address);
        if (at == std::string::npos)
            return {};
        ports[port] = free_port();
        config.replace(at, address.size(), "ADDRESS=127.0.0.1:" + std::to_string(ports[port]));
    }
    server.dir().write("users", read_file(example + "users"));
    server.dir().write("httpusers", read_file(example + "httpusers"));
    server.configure(config, "INFO");
    return ports;
}

/* What a sound run leaves: no sanitizer report in the server's output. */
inline void expect_clean_output(const Zekd& server)
{
    std::string out = server.output();
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("ThreadSanitizer"), std::string::npos) << out;
}

/* A client socket connected to 127.0.0.1:port, -1 when it could not
 * connect within the limit (the server may still be opening it). */
inline int connect_loopback_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    int fd = -1;
    poll_until(
        [&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
                return true;
            close(fd);
            fd = -1;
            return false;
        },
        limit);
    return fd;
}

/* Reads exactly n octets within the limit; fewer when the peer closed or
 * the limit passed. */
inline std::string read_exactly(int fd, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) != 1)
            break;
        char buf[4096];
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

/* True when the peer closes the connection (end of file or reset) within
 * the limit with no further octets; false when octets arrive or it stays
 * open. */
inline bool closed_without_data(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1)
        return false;
    char c;
    return read(fd, &c, 1) <= 0;
}

}  // namespace zektest

#endif
