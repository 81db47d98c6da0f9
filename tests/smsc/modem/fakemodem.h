// A scripted modem for the modem and GSM tests, on a pseudo-terminal (the
// server side opens the terminal's device like a serial line) or behind a
// loopback TCP port (as behind a terminal server; each connection the
// server makes is served in turn). The test's script answers each command
// (ended by CR, or a PDU ended by Ctrl-Z) from its own thread and may
// write unsolicited lines or hang up.
#ifndef ZEK_TESTS_SMSC_MODEM_FAKEMODEM_H
#define ZEK_TESTS_SMSC_MODEM_FAKEMODEM_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zektest {

class FakeModem {
public:
    // The reply to one command (the command as received, without its end
    // byte; a PDU ends with Ctrl-Z and is marked by a trailing "^Z").
    using Script = std::function<std::string(const std::string& command)>;

    explicit FakeModem(Script script) : script_(std::move(script))
    {
        char name[128] = "";
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            return;
        struct termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        device_ = name;
        thread_ = std::thread([this] { run(); });
    }
    ~FakeModem()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
        if (listener_ >= 0)
            close(listener_);
    }
    // The modem behind a loopback TCP port (port()) instead of a terminal.
    struct OnTcp {};
    FakeModem(Script script, OnTcp) : script_(std::move(script))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    FakeModem(const FakeModem&) = delete;
    FakeModem& operator=(const FakeModem&) = delete;

    // "/dev/pts/N"; empty when no terminal could be made.
    const std::string& device() const { return device_; }
    // The device under /dev/, as the MODEM key names it.
    std::string modem_name() const { return device_.substr(5); }
    // The loopback port of a modem on TCP; 0 when it has none.
    int port() const { return port_; }
    // How many TCP connections were served.
    int connections() const { return connections_.load(); }

    std::vector<std::string> commands()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return commands_;
    }
    // Polls until n commands arrived (at most 20 s): whether they did.
    bool wait_commands(size_t n)
    {
        for (int i = 0; i < 2000; i++) {
            if (commands().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Writes bytes to the line as the modem.
    void write_line(const std::string& bytes)
    {
        std::lock_guard<std::mutex> guard(write_lock_);
        if (master_ >= 0 && !hung_up_)
            (void)!write(master_, bytes.data(), bytes.size());
    }
    // From now on a reply holding "CONNECT" to a dial ("ATDT...") starts a
    // data call: the line's bytes pass to and from a TCP connection to
    // the loopback port until the peer closes it, then "NO CARRIER".
    void relay_calls_to(int port) { relay_port_ = port; }
    // An incoming call: the modem reports RING twice and CONNECT, then the
    // line carries the connected socket's bytes (taken over) until its
    // peer closes it, then "NO CARRIER".
    void ring(int sock) { pending_call_ = sock; }
    // The modem goes away: the line reads as closed from now on.
    void hang_up()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        std::lock_guard<std::mutex> guard(write_lock_);
        hung_up_ = true;
        if (slave_ >= 0)
            close(slave_);
        slave_ = -1;
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

private:
    void run()
    {
        std::string pending;
        while (!stop_) {
            int call = pending_call_.exchange(-1);
            if (call >= 0) {
                write_line("\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 9600\r\n");
                carry(call);
            }
            if (listener_ >= 0 && master_ < 0) {
                accept_connection();
                continue;
            }
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 || !(p.revents & (POLLIN | POLLHUP)))
                continue;
            char buf[512];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n == 0 && listener_ >= 0) {
                std::lock_guard<std::mutex> guard(write_lock_);
                close(master_);
                master_ = -1;
                pending.clear();
                continue;
            }
            if (n <= 0)
                continue;
            for (ssize_t i = 0; i < n; i++) {
                char c = buf[i];
                if (c == '\n' && pending.empty())
                    continue;
                if (c != '\r' && c != 0x1A) {
                    pending.push_back(c);
                    continue;
                }
                std::string command = pending + (c == 0x1A ? "^Z" : "");
                pending.clear();
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    commands_.push_back(command);
                }
                std::string reply = script_(command);
                if (!reply.empty() && !stop_) {
                    std::lock_guard<std::mutex> guard(write_lock_);
                    if (!hung_up_)
                        (void)!write(master_, reply.data(), reply.size());
                }
                if (relay_port_ > 0 && command.rfind("ATDT", 0) == 0 && reply.find("CONNECT") != std::string::npos)
                    relay();
            }
        }
    }

    // Waits a little for the next connection on the TCP port.
    void accept_connection()
    {
        struct pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            return;
        int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            return;
        std::lock_guard<std::mutex> guard(write_lock_);
        master_ = conn;
        connections_++;
    }

    // One data call to the relay port.
    void relay()
    {
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(relay_port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            close(sock);
            write_line("\r\nNO CARRIER\r\n");
            return;
        }
        carry(sock);
    }

    // Carries a call's bytes between the line and sock (closed at the end).
    void carry(int sock)
    {
        relayed_calls_++;
        while (!stop_) {
            struct pollfd p[2] = {{master_, POLLIN, 0}, {sock, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0)
                continue;
            char buf[4096];
            if (p[0].revents & POLLIN) {
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0)
                    (void)!write(sock, buf, static_cast<size_t>(n));
            }
            if (p[1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(sock, buf, sizeof buf);
                if (n <= 0)
                    break;
                std::lock_guard<std::mutex> guard(write_lock_);
                (void)!write(master_, buf, static_cast<size_t>(n));
            }
        }
        close(sock);
        write_line("\r\nNO CARRIER\r\n");
    }

public:
    int relayed_calls() const { return relayed_calls_.load(); }

private:
    Script script_;
    std::atomic<int> relay_port_{0};
    std::atomic<int> relayed_calls_{0};
    std::atomic<int> pending_call_{-1};
    int master_ = -1;
    int slave_ = -1;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::string device_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool hung_up_ = false;
    std::mutex lock_;
    std::mutex write_lock_;
    std::vector<std::string> commands_;
};

}  // namespace zektest

#endif
