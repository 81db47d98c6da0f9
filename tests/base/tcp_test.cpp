/*
 * Tests outgoing connections, listeners and the address helpers with real sockets on loopback. The
 * usual path is to listen on port 0, read back the port the system chose, connect to it and then
 * accept. The kernel completes a connection before fd_accept is called, so one thread can play
 * both sides. Port and Listener release their buffer and sockets at the end of the scope, also
 * when an assertion leaves the test early. The Unanswered fixture covers the case where a connect
 * gets no reply at all.
 */
#include "base/tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "base/mem.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;

/* Only numeric hosts: a test never asks a name server. */
struct Port {
    vbuf_t v;
    explicit Port(const std::string& text)
    {
        // The buffer has to be initialised before anything is appended to it.
        vbuf_init0(&v);
        vbuf_append(&v, text.c_str());
    }
    explicit Port(int number) : Port(std::to_string(number)) {}
    ~Port() { vbuf_freeptr(&v); }
    // A copy would share the buffer, and both destructors would free it.
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
};

bool have_ipv6_loopback()
{
    // Binding to ::1 is the real test, since a system can offer IPv6 sockets without having that
    // address.
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(s);
    return ok;
}

int local_port(int s)
{
    zek_sockaddr_t sa;
    // Goes in as the room available and comes back as the size used.
    socklen_t len = sizeof sa;
    getsockname(s, &sa.sa, &len);
    // The family decides which member of the address holds the port, and the port is in network
    // byte order.
    return ntohs(sa.sa.sa_family == AF_INET6 ? sa.sin6.sin6_port : sa.sin.sin_port);
}

/* The listening sockets of one test, closed at its end. */
struct Listener {
    // Starts with no sockets, so the destructor has nothing to close if tcp_make_listener was not
    // called or failed.
    fdinfo_t info{};
    ~Listener()
    {
        // The sockets are closed first, since fdinfo_clear drops the list of them.
        for (int i = 0; i < info.nfd; i++)
            close(info.fds[i]);
        fdinfo_clear(&info);
    }
    // Needs a listener with at least one socket.
    int port() const { return local_port(info.fds[0]); }
};

TEST(Tcp, ConnectAndAcceptOnLoopback)
{
    struct Case {
        const char* host;
        bool ipv6;
    } cases[] = {{"127.0.0.1", false}, {"::1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        if (c.ipv6 && !have_ipv6_loopback())
            continue;
        Listener l;
        Port any("0");
        ASSERT_EQ(tcp_make_listener(c.host, &any.v, &l.info), 0);
        ASSERT_EQ(l.info.nfd, 1);
        // The listener was asked for port 0, so the real number has to be read from the socket.
        Port port(l.port());
        int s = tcp_make_connection_unblocked(c.host, &port.v, nullptr, 0, nullptr, 5, nullptr, nullptr);
        ASSERT_GE(s, 0);
        EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0) << "handed back in blocking mode";
        // Starts at 0 so that a failed getsockopt cannot pass as a set option.
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        EXPECT_NE(nodelay, 0);

        char ip[64] = "untouched", rport[16] = "";
        zek_ipaddr_t peer{};
        int a = fd_accept(l.info.fds[0], ip, sizeof ip, &peer, rport, sizeof rport);
        ASSERT_GE(a, 0);
        EXPECT_STREQ(ip, c.host);
        // The port the accepting side sees must be the one the connecting socket has locally.
        EXPECT_EQ(std::atoi(rport), local_port(s));
        EXPECT_EQ(peer.addr.sa.sa_family, c.ipv6 ? AF_INET6 : AF_INET);
        char name[64];
        ipaddr_name(&peer, name, sizeof name, 1);
        EXPECT_STREQ(name, c.host);
        ASSERT_EQ(write(s, "ping", 4), 4);
        char got[4];
        ASSERT_EQ(read(a, got, 4), 4);
        close(a);
        close(s);
    }
}

TEST(Tcp, BlockingConnectWithoutTimeOut)
{
    Listener l;
    Port any("0");
    ASSERT_EQ(tcp_make_listener("127.0.0.1", &any.v, &l.info), 0);
    Port port(l.port());
    int s = tcp_make_connection("127.0.0.1", &port.v);
    ASSERT_GE(s, 0);
    close(s);
    // A source address with source port 0 fixes the address and leaves the port to the system.
    s = tcp_make_connection2("127.0.0.1", &port.v, "127.0.0.1", 0);
    ASSERT_GE(s, 0);
    close(s);
}

TEST(Tcp, SourceAddressAndPort)
{
    Listener l;
    Port any("0");
    ASSERT_EQ(tcp_make_listener("127.0.0.1", &any.v, &l.info), 0);
    Port port(l.port());
    // The connecting socket is bound to this port, so the accepting side must see the same number.
    int source = zektest::free_port();
    int s = tcp_make_connection_unblocked("127.0.0.1", &port.v, "127.0.0.1", source, nullptr, 5, nullptr, nullptr);
    ASSERT_GE(s, 0);
    char ip[64], rport[16];
    int a = fd_accept(l.info.fds[0], ip, sizeof ip, nullptr, rport, sizeof rport);
    ASSERT_GE(a, 0);
    EXPECT_EQ(std::atoi(rport), source);
    close(a);
    close(s);
}

TEST(Tcp, ResolvedAddressGetsThePort)
{
    Listener l;
    Port any("0");
    ASSERT_EQ(tcp_make_listener("127.0.0.1", &any.v, &l.info), 0);
    // Holds a family and an address but no port. Given such a target, the host name "ignored" is
    // not looked up, and the call writes the port into the target.
    zek_ipaddr_t target{};
    target.addrlen = sizeof(sockaddr_in);
    target.addr.sin.sin_family = AF_INET;
    target.addr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Port port(l.port());
    int s = tcp_make_connection3("ignored", &port.v, nullptr, 0, &target);
    ASSERT_GE(s, 0);
    EXPECT_EQ(ntohs(target.addr.sin.sin_port), l.port());
    close(s);
}

TEST(Tcp, SecondAddressIsTriedWhenTheFirstRefuses)
{
    /* No host: the resolver gives every loopback address; listen only on
     * the one it gives last. */
    struct addrinfo hints{}, *list = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE is absent, so a null host gives the loopback addresses and not the wildcard.
    hints.ai_flags = AI_ADDRCONFIG | AI_ALL | AI_NUMERICSERV;
    ASSERT_EQ(getaddrinfo(nullptr, "1", &hints, &list), 0);
    const struct addrinfo* last = list;
    int count = 1;
    while (last->ai_next) {
        last = last->ai_next;
        count++;
    }
    char host[NI_MAXHOST];
    // The address is turned into text before freeaddrinfo, because last points into that list.
    getnameinfo(last->ai_addr, last->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(list);
    // With a single address there is no second one to fall back on.
    if (count < 2)
        GTEST_SKIP() << "only one loopback address";
    Listener l;
    Port any("0");
    ASSERT_EQ(tcp_make_listener(host, &any.v, &l.info), 0);
    Port port(l.port());
    int s = tcp_make_connection_unblocked(nullptr, &port.v, nullptr, 0, nullptr, 5, nullptr, nullptr);
    ASSERT_GE(s, 0);
    close(s);
}

TEST(Tcp, RefusedConnectionFails)
{
    // A port that was just found free has nobody listening, so the kernel refuses at once.
    Port port(zektest::free_port());
    // Cleared so that an error from an earlier call cannot pass for this one.
    errno = 0;
    EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", &port.v, nullptr, 0, nullptr, 5, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(tcp_make_connection("127.0.0.1", &port.v), -1);
}

TEST(Tcp, ServiceNamesAreRefused)
{
    Port http("http");
    Listener l;
    EXPECT_EQ(tcp_make_connection("127.0.0.1", &http.v), -1);
    EXPECT_EQ(tcp_make_listener("127.0.0.1", &http.v, &l.info), -1);
    // A failed call leaves no sockets for the destructor to close.
    EXPECT_EQ(l.info.nfd, 0);
}

/* A port is decimal digits up to 65535. A larger number is refused, not
 * taken round to the port it would wrap to (65536 + p would reach p). */
TEST(Tcp, PortsAboveTheRangeAreRefusedNotWrapped)
{
    Listener l;
    Port any("0");
    ASSERT_EQ(tcp_make_listener("127.0.0.1", &any.v, &l.info), 0);
    int port = l.port();
    // The first row aims at the live listener: if its port were 40000, the text would be "105536",
    // whose low 16 bits are 40000 again, and a wrapped number would connect. Signs, trailing
    // blanks and empty text are refused; leading zeros are allowed and stay decimal, so "0080" is
    // 80.
    struct Case {
        std::string text;
        int number;
    } cases[] = {
        {std::to_string(port + 65536), -1}, {"99999999999", -1}, {"65536", -1}, {"-1", -1}, {"+80", -1},
        {"80 ", -1}, {"", -1}, {"0", 0}, {"65535", 65535}, {"0080", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tcp_port_number(c.text.c_str()), c.number);
        if (c.number >= 0)
            continue;
        Port wrapped(c.text);
        errno = 0;
        EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", &wrapped.v, nullptr, 0, nullptr, 5, nullptr, nullptr), -1);
        // EINVAL shows that the number itself was refused, and not a connection attempt, which
        // would give ECONNREFUSED.
        EXPECT_EQ(errno, EINVAL);
        // An address that is already resolved takes its own way in, so the port check has to hold
        // there too.
        zek_ipaddr_t target{};
        target.addrlen = sizeof(sockaddr_in);
        target.addr.sin.sin_family = AF_INET;
        target.addr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(tcp_make_connection3(nullptr, &wrapped.v, nullptr, 0, &target), -1);
        if (c.text.empty())
            continue;
        Listener other;
        EXPECT_EQ(tcp_make_listener("127.0.0.1", &wrapped.v, &other.info), -1);
        EXPECT_EQ(other.info.nfd, 0);
    }
    EXPECT_EQ(tcp_port_number(nullptr), -1);
    Port good(port);
    EXPECT_EQ(tcp_make_connection2("127.0.0.1", &good.v, nullptr, port + 65536), -1) << "a source port is checked too";
}

/* A listener whose accept queue is full: the kernel drops further
 * connection requests, so a connect neither succeeds nor fails. */
class Unanswered : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // On Linux a backlog of 0 still lets one connection wait. The filler takes that place and
        // nothing accepts it, so later requests go unanswered.
        ASSERT_EQ(listen(listener, 0), 0);
        Port port(local_port(listener));
        filler = tcp_make_connection_unblocked("127.0.0.1", &port.v, nullptr, 0, nullptr, 1, nullptr, nullptr);
        ASSERT_GE(filler, 0);
    }
    void TearDown() override
    {
        // The filler is still -1 if SetUp stopped before it connected.
        if (filler >= 0)
            close(filler);
        close(listener);
    }
    int listener = -1;
    int filler = -1;
};

TEST_F(Unanswered, TimesOut)
{
    Port port(local_port(listener));
    errno = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", &port.v, nullptr, 0, nullptr, 1, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The lower limit shows that the call really waited. It lies slightly under the one-second
    // time-out to allow for rounding of the clocks.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(Unanswered, StopTestEndsTheAttempt)
{
    Port port(local_port(listener));
    std::atomic<int> asked{0};
    // The first call returns 0 and the attempt goes on; the second returns 1 and ends it. The
    // counter arrives as a const pointer, so the cast is needed to change it.
    auto stop = [](const void* obj) -> int {
        auto* count = static_cast<std::atomic<int>*>(const_cast<void*>(obj));
        return ++*count >= 2;
    };
    // A time-out of 600 is far beyond the second question, so only the stop test can end the
    // attempt in time.
    EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", &port.v, nullptr, 0, nullptr, 600, stop, &asked), -1);
    EXPECT_EQ(asked.load(), 2) << "asked once a second until it said stop";
}

TEST(Listener, WildcardCoversBothFamilies)
{
    // A fixed number is needed here: with port 0 the sockets of the two families could end up on
    // different ports.
    int number = zektest::free_port();
    Port port(number);
    Listener l;
    ASSERT_EQ(tcp_make_listener(nullptr, &port.v, &l.info), 0);
    EXPECT_EQ(l.info.nfd, have_ipv6_loopback() ? 2 : 1) << "one socket per family";
    EXPECT_EQ(fdinfo_isopen(&l.info), 1);
    int s = tcp_make_connection("127.0.0.1", &port.v);
    ASSERT_GE(s, 0) << "IPv4 reaches the wildcard";
    close(s);
    if (have_ipv6_loopback()) {
        s = tcp_make_connection("::1", &port.v);
        ASSERT_GE(s, 0) << "IPv6 reaches the wildcard";
        close(s);
    }
}

TEST(Listener, PortInUse)
{
    Listener first, second;
    Port any("0");
    ASSERT_EQ(tcp_make_listener("127.0.0.1", &any.v, &first.info), 0);
    Port taken(first.port());
    EXPECT_EQ(tcp_make_listener("127.0.0.1", &taken.v, &second.info), -1);
    EXPECT_EQ(second.info.nfd, 0);
    // Together with nfd 0 this shows that the failed listener left no array behind.
    EXPECT_EQ(second.info.fds, nullptr);
}

TEST(Listener, PollSetAndPrinting)
{
    fdinfo_t info{};
    EXPECT_EQ(fdinfo_isopen(&info), 0);
    int n = -1;
    // An empty set gives null and also sets the count, which started at -1.
    EXPECT_EQ(fdinfo_pollfd(&info, &n), nullptr);
    EXPECT_EQ(n, 0);
    info.nfd = 2;
    // Allocated with zek_calloc because fdinfo_clear disposes of the array. The numbers 7 and 12
    // are plain values here; this test neither opens nor closes them.
    info.fds = static_cast<int*>(zek_calloc(2, sizeof(int)));
    info.fds[0] = 7;
    info.fds[1] = 12;
    struct pollfd* p = fdinfo_pollfd(&info, &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(p[0].fd, 7);
    EXPECT_EQ(p[1].fd, 12);
    EXPECT_EQ(p[1].events, POLLIN);
    // The poll array is separate from info and belongs to the caller.
    zek_free(p);
    vbuf_t v;
    vbuf_init0(&v);
    // Text already in the buffer shows that fdinfo_print appends. The descriptors are joined by a
    // slash.
    vbuf_append(&v, "fds ");
    fdinfo_print(&info, &v);
    EXPECT_STREQ(vbuf_tostring(&v), "fds 7/12");
    vbuf_freeptr(&v);
    fdinfo_clear(&info);
    EXPECT_EQ(info.nfd, 0);
    EXPECT_EQ(info.fds, nullptr);
}

TEST(Addresses, CopyCompareAndNames)
{
    zek_ipaddr_t a{}, b{}, c{};
    zek_sockaddr_t sa{};
    sa.sin.sin_family = AF_INET;
    sa.sin.sin_port = htons(2775);
    inet_pton(AF_INET, "192.0.2.7", &sa.sin.sin_addr);
    ipaddr_set(&a, &sa, sizeof(sockaddr_in));
    ipaddr_copy(&b, &a);
    // Equal addresses give 1, the reverse of memcmp; a null argument counts as unequal.
    EXPECT_EQ(ipaddr_compare(&a, &b), 1);
    b.addr.sin.sin_port = htons(2776);
    EXPECT_EQ(ipaddr_compare(&a, &b), 0) << "the port counts";
    EXPECT_EQ(ipaddr_compare(&a, &c), 0);
    EXPECT_EQ(ipaddr_compare(&a, nullptr), 0);

    char name[64];
    ipaddr_name(&a, name, sizeof name, 1);
    EXPECT_STREQ(name, "192.0.2.7");
    ipaddr_name(&c, name, sizeof name, 1);
    // An address of all zeros has no usable family, so the name is a question mark followed by the
    // error code.
    EXPECT_EQ(std::string(name).rfind("?, rc ", 0), 0u) << name;

    // Setting from null clears the address, the port and the length.
    ipaddr_set(&a, nullptr, 0);
    EXPECT_EQ(a.addrlen, 0u);
    EXPECT_EQ(a.addr.sin.sin_port, 0);

    char dotted[16];
    xinet_ntoa(&sa.sin.sin_addr, dotted, sizeof dotted);
    EXPECT_STREQ(dotted, "192.0.2.7");
}

TEST(Tcp, NonBlockingFlags)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int before = -1;
    // The flags from before the change are handed back so that a caller can restore them later.
    ASSERT_EQ(tcp_set_nonblocking(p[0], &before), 0);
    EXPECT_EQ(before & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
    close(p[0]);
    close(p[1]);
    // The descriptor is closed by now, so reading its flags fails.
    EXPECT_EQ(tcp_set_nonblocking(p[0], nullptr), -1);
}

} // namespace
