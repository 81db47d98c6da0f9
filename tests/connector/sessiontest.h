// What the tests of instance threads and connections share: the process
// set-up they need (thread registry, start lock, list implementations),
// connectors speaking the test line protocol on loopback, a recording
// failure handler, and plain loopback clients.
#ifndef ZEK_TESTS_CONNECTOR_SESSIONTEST_H
#define ZEK_TESTS_CONNECTOR_SESSIONTEST_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/mem.h"
#include "connector/connectorgate.h"
#include "base/threadtype.h"
#include "base/timeutil.h"
#include "connector/connectorconnect.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthreads.h"
#include "daemon/run.h"
#include "connector/queuetest.h"
#include "support/connectors.h"
#include "support/linedriver.h"
#include "support/testsupport.h"

namespace zektest {

class SessionEnvironment : public ConnectorEnvironment {
public:
    void SetUp() override
    {
        ConnectorEnvironment::SetUp();
        zekthread_init();
        if (startlock == nullptr)
            startlock = mutex_create2();
        connectorthreads_tunables.start_sleep_ms = 0;
        connectorthreads_tunables.poll_ms = 100;
        connectorthreads_tunables.idle_sleep_ms = 20;
        connectorthreads_tunables.reader_deadline_ms = 100;
        connectorthreads_tunables.reader_stop_ms = 2000;
        connectorconnect_tunables.connect_timeout = 2;
        connectorconnect_tunables.waitfor_timeout = 1;
    }
    void TearDown() override
    {
        zekthread_shutdown();
        ConnectorEnvironment::TearDown();
    }
};

// One failure whose retry values the instance took: the level, the
// operation or event, the status, and whether it was taken on the
// instance's reader thread.
struct Failure {
    int level;
    int event;
    int status;
    bool on_reader;
};

// Records the failures whose retry values the line driver is asked for
// (linedriver_on_failure); the real failure handling goes on.
class FailureLog {
public:
    static FailureLog& get()
    {
        static FailureLog log;
        return log;
    }
    static void record(connectorchild_t* cc, int level, int event, int status)
    {
        bool on_reader;
        {
            mutex_guard guard(cc->readerlock);
            on_reader = cc->readerthread != nullptr && cc->readerthread == zekthread_self();
        }
        std::lock_guard<std::mutex> guard(get().lock_);
        get().seen_.push_back({level, event, status, on_reader});
    }
    std::vector<Failure> seen()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.clear();
    }

private:
    std::mutex lock_;
    std::vector<Failure> seen_;
};

// A connector speaking the line protocol, not in the registry; its
// instance threads (when started) are stopped and joined at the end.
class LineConnector {
public:
    LineConnector(const char* name, int type, int instances) : c_(connector_create(name))
    {
        c_->type = type;
        c_->conntype = CONNECTOR_CONNTYPE_TCP;
        c_->protocol = PROTOCOL_UCP;
        c_->instances = instances;
        c_->first_trn = 1;
        c_->flags |= CONNECTOR_FLAGBIT_PDULOG;
        linedriver_setup(c_);
        connector_children_create(c_);
    }
    ~LineConnector()
    {
        stop();
        drop_queues(c_);
        if (owned_)
            connector_free(c_);
    }
    LineConnector(const LineConnector&) = delete;
    LineConnector& operator=(const LineConnector&) = delete;
    connector_t* operator->() const { return c_; }
    operator connector_t*() const { return c_; }

    void address(const std::string& text)
    {
        url_free(c_->full_url);
        c_->full_url = url_create(text.c_str());
    }
    // Listens on 127.0.0.1 with a port of the kernel's choice; the port.
    int start_incoming()
    {
        address("127.0.0.1:0");
        if (connector_register_incoming(c_) != 0)
            return -1;
        started_ = true;
        zek_sockaddr_t sa;
        socklen_t len = sizeof sa;
        getsockname(c_->fd.fds[0], &sa.sa, &len);
        return ntohs(sa.sin.sin_port);
    }
    int start_outgoing()
    {
        started_ = true;
        return connector_register_outgoing(c_);
    }
    connectorchild_t* child(int n) const { return connector_getchild(c_, n); }
    // Puts the record in the connector registry, so that routes find it
    // by name; the registry frees it when it is cleared.
    int registered()
    {
        owned_ = false;
        return connector_add(c_);
    }
    // Every instance told to end, and all threads of the connector gone.
    void stop()
    {
        if (!started_)
            return;
        started_ = false;
        pbuf_t* children = connector_get_children(c_);
        for (int i = 0; i < pbuf_size(children); i++) {
            auto* cc = static_cast<connectorchild_t*>(pbuf_getat(children, i));
            cc_setflags(cc, CC_FLAG_TERMINATE);
            zekcond_signal(cc->cond);
        }
        pbuf_free(children);
        bool ended = poll_until(
            [this] {
                pbuf_t* left = connector_get_children(c_);
                int n = pbuf_size(left);
                pbuf_free(left);
                return n == 0 && all_readers_dead();
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(ended) << "instance threads of " << c_->name << " did not end";
        /* An instance leaves the children before its thread lets go of
         * registerlock, the last it touches of the connector. */
        { mutex_guard guard(c_->registerlock); }
        /* The gate's loop watches the listening sockets until it ends. */
        connectorgate_stop(c_);
        zekthread_joinzombies();
        for (int i = 0; i < c_->fd.nfd; i++)
            close(c_->fd.fds[i]);
        fdinfo_clear(&c_->fd);
    }

private:
    bool all_readers_dead() const
    {
        for (int i = 0; i < pbuf_size(c_->deathrow); i++) {
            auto* cc = static_cast<connectorchild_t*>(pbuf_getat(c_->deathrow, i));
            if (cc_getreaderstate(cc) != ZEKTHREADSTATE_DEAD)
                return false;
        }
        return true;
    }
    connector_t* c_;
    bool started_ = false;
    bool owned_ = true;
};

// A plain TCP client on 127.0.0.1.
class Client {
public:
    // rcvbuf: a small receive buffer (bytes), 0 for the default.
    explicit Client(int port, int rcvbuf = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0))
    {
        if (rcvbuf > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Client() { close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send(const std::string& text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size(); }
    // Everything until the peer closes or limit passes; *closed tells
    // which.
    std::string read_until_closed(bool* closed, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::string got;
        *closed = false;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[512];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                *closed = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // One line (without LF) within limit; empty when none came.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            size_t at = pending_.find('\n');
            if (at != std::string::npos) {
                std::string line = pending_.substr(0, at);
                pending_.erase(0, at + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[512];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            pending_.append(buf, static_cast<size_t>(n));
        }
        return "";
    }

private:
    int fd_;
    bool connected_ = false;
    std::string pending_;
};

}  // namespace zektest

#endif
