/* A dnsmasq on a free loopback port for tests of name look-ups, and the
 * resolver seam that sends the DNS workers' queries to it. */
#ifndef ZEK_TESTS_SUPPORT_DNSMASQ_H
#define ZEK_TESTS_SUPPORT_DNSMASQ_H

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace zektest {

/* A dnsmasq on a free loopback port, answering only what it is given:
 * names under "test" are its own, so a missing type is "no data". */
class Dnsmasq {
public:
    explicit Dnsmasq(const std::vector<std::string>& records)
    {
        port_ = free_port();
        std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                         "--no-daemon",
                                         "--port=" + std::to_string(port_),
                                         "--listen-address=127.0.0.1",
                                         "--bind-interfaces",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--local=/test/",
                                         "--conf-file=/dev/null",
                                         "--pid-file=",
                                         "--local-ttl=86400",
                                         "--log-facility=-"};
        argv.insert(argv.end(), records.begin(), records.end());
        pid_ = spawn_program(argv, {}, dir_.file("out"), dir_.file("err"));
        int port = port_;
        ready_ = poll_until([port] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
            close(fd);
            return up;
        });
    }
    ~Dnsmasq()
    {
        kill(pid_, SIGTERM);
        if (wait_program(pid_, std::chrono::seconds(5)) == -1) {
            kill(pid_, SIGKILL);
            wait_program(pid_, std::chrono::seconds(5));
        }
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string errors() const { return read_file(dir_.file("err")); }

private:
    TempDir dir_{"zek-dnsmasq"};
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

/* The workers' queries go to the test's dnsmasq. */
inline std::atomic<int> nameserver_port{0};

inline int query_local(struct __res_state* state, const char* name, int qclass, int type, unsigned char* answer,
                int anslen)
{
    state->nscount = 1;
    state->nsaddr_list[0].sin_family = AF_INET;
    state->nsaddr_list[0].sin_port = htons(static_cast<uint16_t>(nameserver_port.load()));
    inet_pton(AF_INET, "127.0.0.1", &state->nsaddr_list[0].sin_addr);
    state->retry = 1;
    state->retrans = 2;
    return res_nsearch(state, name, qclass, type, answer, anslen);
}

}  // namespace zektest

#endif
