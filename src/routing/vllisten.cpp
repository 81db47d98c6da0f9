#include "routing/vllisten.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/periodic.h"
#include "base/threadtype.h"
#include "routing/vltunables.h"

namespace {

constexpr int kLog = LOGFACILITY_VELTRUM;
/* The largest message of a known connection. */
constexpr size_t kMaxMessage = 1 << 20;
/* Addresses without a connection are forgotten beyond this many. */
constexpr size_t kMaxAddresses = 4096;
/* Our greeting: the scalability protocols over TCP, protocol pull (0x51).
 * A peer's greeting must name push (0x50). */
constexpr unsigned char kGreeting[8] = {0, 'S', 'P', 0, 0x00, 0x51, 0, 0};
constexpr unsigned kPushProtocol = 0x50;
/* What one connection may read in one turn, so that none starves the
 * others. */
constexpr size_t kReadChunk = 65536;
/* How often the thread looks at its stop without a wake-up, and how long
 * it stops accepting when the process is out of descriptors. */
constexpr int kPollMs = 1000;
constexpr int kRestMs = 100;

/* One connection to the listener. */
struct conn_t {
    int fd = -1;
    std::string address;
    /* It brought a message of a trusted node: no longer screened. */
    bool known = false;
    bool greeted = false; /* the peer's greeting came */
    bool in_body = false; /* reading a message's body, not a length */
    unsigned char head[8] = {};
    size_t got = 0; /* bytes of the head, or of the body */
    std::vector<unsigned char> body;
    size_t reserved = 0; /* bytes of the unknown connections' total it holds */
};

/* What one remote address holds and sends. */
struct address_entry_t {
    int pipes = 0;
    time_t second = 0; /* the second that count is of */
    int count = 0;     /* messages of its unknown connections in that second */
};

time_t now_s()
{
    return time(nullptr) + ZEK_RELAXED_LOAD(vl_tunables.clock_offset_s);
}

/* The address of a peer as text; an IPv4 address mapped into IPv6 as
 * the IPv4 address, so one host counts once. */
std::string address_text(const sockaddr_storage& ss)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    } else if (ss.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

/* Splits "tcp://host:port" ("[v6]:port" too); false when it is not of
 * that form. */
bool split_url(const std::string& url, std::string* host, std::string* port)
{
    if (url.rfind("tcp://", 0) != 0)
        return false;
    std::string rest = url.substr(6);
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon + 1 >= rest.size())
        return false;
    *host = rest.substr(0, colon);
    *port = rest.substr(colon + 1);
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    if (*host == "*")
        host->clear();
    return true;
}

/* A listening socket for url: its descriptor, or -1 (logged). */
int open_listener(const char* url)
{
    std::string host, port;
    if (!split_url(url, &host, &port)) {
        xlog(kLog | LOG_ERROR, "%s: cannot listen on `%s': not tcp://host:port\n", "vl_init", url);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rv = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rv != 0) {
        xlog(kLog | LOG_ERROR, "%s: cannot listen on `%s': %s\n", "vl_init", url, gai_strerror(rv));
        return -1;
    }
    int fd = -1;
    int error = 0;
    for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 128) != 0) {
            error = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        xlog(kLog | LOG_ERROR, "%s: cannot listen on `%s': %s\n", "vl_init", url, std::strerror(error));
    return fd;
}

}  // namespace

struct vl_listener_t {
    int fd = -1;
    int wake[2] = {-1, -1};
    vl_deliver_t deliver = nullptr;
    void* arg = nullptr;
    /* The connections and addresses; the listener's thread alone. */
    std::vector<conn_t*> conns;
    std::unordered_map<std::string, address_entry_t> addresses;
    std::atomic<size_t> unknown_bytes{0};
    /* One line a period for each kind of refusal. */
    periodic_line_t size_line{};
    periodic_line_t total_line{};
    periodic_line_t rate_line{};
    periodic_line_t pipes_line{};
    periodic_line_t descriptors_line{};
    std::atomic<bool> stop{false};
    std::mutex done_lock;
    std::condition_variable done_cv;
    bool done = false;
};

namespace {

void wake_listener(void* arg)
{
    auto* l = static_cast<vl_listener_t*>(arg);
    char byte = 1;
    ssize_t n = write(l->wake[1], &byte, 1);
    (void)n; /* a full pipe wakes it as well */
}

/* A refusal of one kind: anyone can make them without end, so its line
 * is written at most once every refusal_log_s, with their number. */
__attribute__((format(printf, 2, 3))) void refused(periodic_line_t* line, const char* fmt, ...)
{
    long times = 0;
    if (!periodic_line_due(line, now_s(), ZEK_RELAXED_LOAD(vl_tunables.refusal_log_s), &times))
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    xlog(kLog | LOG_WARNING, "%s: %s, %ld times since the last such line\n", "vl_read_cb", text, times);
}

void release(vl_listener_t* l, conn_t* c)
{
    l->unknown_bytes -= c->reserved;
    c->reserved = 0;
}

void close_conn(vl_listener_t* l, conn_t* c)
{
    release(l, c);
    auto a = l->addresses.find(c->address);
    /* An address keeps its count for the rest of its second: closing and
     * coming back does not start a fresh one. */
    if (a != l->addresses.end() && --a->second.pipes <= 0 && a->second.second != now_s())
        l->addresses.erase(a);
    close(c->fd);
    delete c;
}

/* Whether a message of an unknown connection from address is beyond the
 * rate of its address. */
bool over_rate(vl_listener_t* l, const std::string& address)
{
    address_entry_t& a = l->addresses[address];
    time_t now = now_s();
    if (a.second != now) {
        a.second = now;
        a.count = 0;
    }
    int rate = ZEK_RELAXED_LOAD(vl_tunables.unknown_rate);
    if (++a.count <= rate)
        return false;
    refused(&l->rate_line, "refused a message from %s beyond %d a second, not yet known as a node", address.c_str(),
            rate);
    return true;
}

/* A message of len bytes begins: false (logged) when the connection is
 * to close because the message is too long for it, or because the
 * unknown connections' total has no room for it. */
bool begin_message(vl_listener_t* l, conn_t* c, uint64_t len)
{
    size_t max = c->known ? kMaxMessage : static_cast<size_t>(ZEK_RELAXED_LOAD(vl_tunables.unknown_max_bytes));
    if (len > max) {
        refused(&l->size_line, "refused a message of %llu bytes from %s, %s (at most %zu)",
                static_cast<unsigned long long>(len), c->address.c_str(),
                c->known ? "a known node" : "not yet known as a node", max);
        return false;
    }
    if (!c->known) {
        size_t total = static_cast<size_t>(ZEK_RELAXED_LOAD(vl_tunables.unknown_total_bytes));
        size_t held = l->unknown_bytes.load();
        if (held + len > total) {
            refused(&l->total_line,
                    "refused a message of %llu bytes from %s, not yet known as a node: the unfinished messages of "
                    "such connections hold %zu bytes of at most %zu",
                    static_cast<unsigned long long>(len), c->address.c_str(), held, total);
            return false;
        }
        c->reserved = static_cast<size_t>(len);
        l->unknown_bytes += c->reserved;
    }
    c->body.resize(static_cast<size_t>(len));
    c->in_body = true;
    return true;
}

/* A whole message: screened by the rate while the connection is not
 * known, then handed on. */
void end_message(vl_listener_t* l, conn_t* c)
{
    std::vector<unsigned char> body;
    body.swap(c->body);
    release(l, c);
    c->in_body = false;
    c->got = 0;
    if (!c->known && over_rate(l, c->address))
        return;
    if (l->deliver(l->arg, body.data(), body.size()))
        c->known = true;
}

/* After bytes came: the greeting, a length or a body may be whole. false
 * when the connection is to close. */
bool step(vl_listener_t* l, conn_t* c)
{
    if (!c->greeted) {
        if (c->got < sizeof c->head)
            return true;
        unsigned proto = (unsigned{c->head[4]} << 8) | c->head[5];
        if (c->head[0] != 0 || c->head[1] != 'S' || c->head[2] != 'P' || c->head[3] != 0 || c->head[6] != 0 ||
            c->head[7] != 0 || proto != kPushProtocol) {
            xlog(kLog | LOG_DEBUG, "%s: closed a connection from %s that does not speak the node protocol\n",
                 "vl_read_cb", c->address.c_str());
            return false;
        }
        c->greeted = true;
        c->got = 0;
        return true;
    }
    if (!c->in_body) {
        if (c->got < sizeof c->head)
            return true;
        uint64_t len = 0;
        for (unsigned char b : c->head)
            len = (len << 8) | b;
        c->got = 0;
        if (!begin_message(l, c, len))
            return false;
    }
    if (c->got == c->body.size())
        end_message(l, c);
    return true;
}

/* Reads what the connection has, at most kReadChunk; false when it is
 * to close (closed by the peer, an error, or refused). */
bool serve(vl_listener_t* l, conn_t* c)
{
    size_t budget = kReadChunk;
    while (budget > 0) {
        unsigned char* into = c->in_body ? c->body.data() + c->got : c->head + c->got;
        size_t want = (c->in_body ? c->body.size() : sizeof c->head) - c->got;
        ssize_t n = read(c->fd, into, std::min(want, budget));
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        budget -= static_cast<size_t>(n);
        c->got += static_cast<size_t>(n);
        if (!step(l, c))
            return false;
    }
    return true;
}

/* Takes the waiting connections: one address holds a bounded number of
 * them, like a client of any other listener. false when the process is
 * out of descriptors (logged once a period). */
bool accept_all(vl_listener_t* l)
{
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = accept4(l->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            bool out = errno == EMFILE || errno == ENFILE;
            if (out)
                refused(&l->descriptors_line, "out of descriptors for node connections");
            return !out;
        }
        std::string address = address_text(ss);
        if (l->addresses.size() > kMaxAddresses)
            std::erase_if(l->addresses, [](const auto& e) { return e.second.pipes <= 0; });
        address_entry_t& a = l->addresses[address];
        int max = ZEK_RELAXED_LOAD(vl_tunables.max_pipes);
        if (a.pipes >= max || write(fd, kGreeting, sizeof kGreeting) != static_cast<ssize_t>(sizeof kGreeting)) {
            if (a.pipes >= max)
                refused(&l->pipes_line, "refused a node connection from %s, which already holds %d", address.c_str(),
                        max);
            close(fd);
            continue;
        }
        a.pipes++;
        auto* c = new conn_t{};
        c->fd = fd;
        c->address = address;
        l->conns.push_back(c);
    }
}

int listen_loop(void* arg, zekthread_t* self)
{
    auto* l = static_cast<vl_listener_t*>(arg);
    zekthread_set_wakeup(self, wake_listener, l);
    bool resting = false;
    std::vector<pollfd> fds;
    while (!l->stop.load() && !zekthread_stop_requested(self)) {
        fds.clear();
        fds.push_back(pollfd{l->wake[0], POLLIN, 0});
        fds.push_back(pollfd{resting ? -1 : l->fd, POLLIN, 0});
        for (conn_t* c : l->conns)
            fds.push_back(pollfd{c->fd, POLLIN, 0});
        int ready = poll(fds.data(), fds.size(), resting ? kRestMs : kPollMs);
        resting = false;
        if (ready <= 0)
            continue;
        if (fds[0].revents != 0) {
            char drain[64];
            while (read(l->wake[0], drain, sizeof drain) > 0) {
            }
        }
        /* The connections polled are the first ones of the list; accepted
         * ones come after them. */
        size_t polled = fds.size() - 2;
        std::vector<conn_t*> kept;
        kept.reserve(l->conns.size());
        for (size_t i = 0; i < polled; i++) {
            conn_t* c = l->conns[i];
            if (fds[i + 2].revents == 0 || serve(l, c))
                kept.push_back(c);
            else
                close_conn(l, c);
        }
        l->conns.swap(kept);
        if (fds[1].revents != 0)
            resting = !accept_all(l);
    }
    zekthread_set_wakeup(self, nullptr, nullptr);
    std::lock_guard<std::mutex> guard(l->done_lock);
    l->done = true;
    l->done_cv.notify_all();
    return 1;
}

void free_listener(vl_listener_t* l)
{
    for (conn_t* c : l->conns)
        close_conn(l, c);
    for (int fd : {l->fd, l->wake[0], l->wake[1]})
        if (fd >= 0)
            close(fd);
    delete l;
}

}  // namespace

vl_listener_t* vl_listener_start(const char* url, vl_deliver_t deliver, void* arg)
{
    if (url == nullptr || deliver == nullptr)
        return nullptr;
    auto* l = new vl_listener_t{};
    l->deliver = deliver;
    l->arg = arg;
    l->fd = open_listener(url);
    if (l->fd < 0 || pipe2(l->wake, O_NONBLOCK | O_CLOEXEC) != 0 || zekthread_create(listen_loop, l) != 0) {
        if (l->fd >= 0)
            xlog(kLog | LOG_ERROR, "%s: cannot start the listener on `%s'\n", "vl_init", url);
        free_listener(l);
        return nullptr;
    }
    return l;
}

void vl_listener_stop(vl_listener_t* l)
{
    if (l == nullptr)
        return;
    l->stop = true;
    wake_listener(l);
    {
        std::unique_lock<std::mutex> lock(l->done_lock);
        l->done_cv.wait(lock, [l] { return l->done; });
    }
    free_listener(l);
}

size_t vl_listener_unknown_bytes(const vl_listener_t* l)
{
    return l != nullptr ? l->unknown_bytes.load() : 0;
}
