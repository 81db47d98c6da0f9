/*
 * Opens outgoing TCP connections, sets up listening sockets, accepts clients, and copies, compares
 * and prints addresses. The shorter connect functions end in one routine that checks the port,
 * resolves the local and remote side, and tries the remote addresses in turn until one connects; a
 * ready-made address skips the look-up of the host. The listening side opens a socket per resolved
 * address and gathers the descriptors in an fdinfo_t, which can be turned into a poll array and
 * whose sockets are then passed to the accept function. Since logging and closing may overwrite
 * errno, the failure paths often keep it in a local first.
 */
#include "base/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "base/log.h"
#include "base/mem.h"
#include "base/periodic.h"
#include "base/timeutil.h"

namespace {

// Connections the kernel may hold for a listener until they are accepted; the system may apply a
// lower limit of its own.
constexpr int LISTEN_BACKLOG = 128;

/* The resolver's answer, freed on every path. */
struct AddrList {
    struct addrinfo* head = nullptr;
    ~AddrList()
    {
        // head stays null when no look-up ran or the look-up failed, and freeaddrinfo is not
        // required to accept null.
        if (head)
            freeaddrinfo(head);
    }
};

void log_resolver_failure(const char* host, const char* port, int rc)
{
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "getaddrinfo for ");
    vbuf_append(&text, host);
    if (port) {
        vbuf_appendbyte(&text, ':');
        vbuf_append(&text, port);
    }
    vbuf_append(&text, " failed: ");
    vbuf_append(&text, gai_strerror(rc));
    periodic_entry(nullptr, LOG_INFO, &text);
    vbuf_freeptr(&text);
}

// Reports errno as it stands on entry, so call it straight after the failing step. The value is
// put back after logging and closing, and the constant -1 lets callers write it as their return
// expression.
int fail_socket(int s, const char* host, const char* port)
{
    int saved = errno;
    xlog(LOG_DEBUG, "%s: connection to host %s port %s failed with %d, errno %d\n", "tcp_connect", host, port, -1,
         saved);
    close(s);
    errno = saved;
    return -1;
}

/* Waits for a non-blocking connect to finish: 0 connected, -1 failed
 * (errno set). */
int wait_connected(int s, const char* host, const char* port, int timeout, zek_func_stop_t stopfunc, void* obj)
{
    // A round lasts about a second, so the number of rounds is the time-out: with timeout 5 the
    // function gives up after five silent rounds. With 0 or less no round runs and the result is
    // ETIMEDOUT.
    for (int round = 1; round <= timeout; round++) {
        struct pollfd p = {s, POLLOUT, 0};
        int rc;
        // A signal repeats the poll with a fresh second inside the same round, so the time-out
        // counts rounds and not exact time.
        do
            rc = poll(&p, 1, 1000);
        while (rc < 0 && (errno == EINTR || errno == EINPROGRESS));
        if (rc < 0)
            return -1;
        // The stop test is asked only after a silent second. A connect that has finished, well or
        // badly, is therefore reported as such even if a stop is wanted at the same moment.
        if (rc == 0 && stopfunc && stopfunc(obj)) {
            xlog(LOG_DEBUG, "%s: connection to %s:%s interrupted\n", "tcp_connect", host, port);
            errno = EINTR;
            return -1;
        }
        if (rc > 0) {
            // A socket becomes writable when the connect succeeds and also when it fails, so poll
            // alone does not tell which. SO_ERROR holds the outcome: 0 for connected, or for
            // example ECONNREFUSED, which is copied to errno because getsockopt itself succeeded.
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                xlog(LOG_WARNING, "%s: getsockopt failed, errno=%d\n", "tcp_connect", errno);
                return -1;
            }
            if (err == 0)
                return 0;
            xlog(LOG_WARNING, "%s: connection to %s:%s failed, sockopt-error=%d\n", "tcp_connect", host, port, err);
            errno = err;
            return -1;
        }
        xlog(LOG_DEBUG2, "%s: connection to %s:%s in progress (%d/%d secs)\n", "tcp_connect", host, port, round,
             timeout);
    }
    errno = ETIMEDOUT;
    xlog(LOG_DEBUG, "%s: connection to %s:%s timed out, errno=%d\n", "tcp_connect", host, port, errno);
    return -1;
}

/* One address: the connected socket in blocking mode, or -1. */
int connect_one(const struct sockaddr* sa, socklen_t salen, int family, int type, int protocol,
                const struct addrinfo* sources, int timeout, zek_func_stop_t stopfunc, void* obj)
{
    xlog(LOG_DEBUG2, "%s: try connecting address with family %d type %d protocol %d addrlen %d\n", "tcp_connect",
         family, type, protocol, static_cast<int>(salen));
    int s = socket(family, type, protocol);
    if (s < 0) {
        xlog(LOG_DEBUG, "%s: could not create socket, errno %d, testing next address\n", "tcp_connect", errno);
        return -1;
    }
    // Filled in and read back only when timeout is above 0; a blocking connect leaves the socket's
    // flags alone.
    int flags = 0;
    // There is no close here because tcp_set_nonblocking has already closed s when it fails; a
    // second close could hit a descriptor that another thread has just been given.
    if (timeout > 0 && tcp_set_nonblocking(s, &flags) != 0)
        return -1;
    // The source list may mix IPv4 and IPv6 entries. An entry of the wrong family simply fails to
    // bind, so the loop goes on to the first one that fits. Without a list the kernel picks the
    // local address and port.
    if (sources) {
        bool bound = false;
        for (const struct addrinfo* src = sources; src && !bound; src = src->ai_next) {
            xlog(LOG_DEBUG2, "%s: try binding to address with family %d type %d protocol %d\n", "tcp_connect",
                 src->ai_family, src->ai_socktype, src->ai_protocol);
            bound = bind(s, src->ai_addr, src->ai_addrlen) == 0;
        }
        if (!bound) {
            xlog(LOG_WARNING, "%s: bind failed fd=%d, errno=%d\n", "tcp_connect", s, errno);
            int saved = errno;
            close(s);
            errno = saved;
            return -1;
        }
    }
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    // Both flags ask for numbers, so no name server is contacted. The texts serve the log only,
    // and a failure here does not stop the attempt.
    int gi = getnameinfo(sa, salen, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    xlog(LOG_DEBUG2, "%s: trying to connect to host %s port %s timeout %d (getnameinfo returned %d)\n",
         "tcp_connect", host, port, timeout, gi);
    int rc;
    // Leaves the loop when the connect is done or under way. After a signal the kernel carries on
    // connecting, so the next call may say EALREADY, which means ask again after a pause, or
    // EISCONN, which means it has succeeded meanwhile. Other errors end this address.
    for (;;) {
        rc = connect(s, sa, salen);
        xlog(LOG_DEBUG, "%s: fd=%d port %s ret=%d errno=%d\n", "tcp_connect", s, port, rc, rc == 0 ? 0 : errno);
        if (rc == 0 || errno == EINPROGRESS || errno == EISCONN)
            break;
        if (errno != EINTR && errno != EALREADY)
            return fail_socket(s, host, port);
        xpause(100);
    }
    // EISCONN arrives here with rc still -1 but counts as connected, which is why errno is tested
    // as well as rc.
    if (rc != 0 && errno == EINPROGRESS && wait_connected(s, host, port, timeout, stopfunc, obj) != 0)
        return fail_socket(s, host, port);
    // Puts back the flags saved before the connect with O_NONBLOCK masked out, since callers
    // expect reads and writes that block.
    if (timeout > 0 && fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        xlog(LOG_WARNING, "%s: second fcntl(SETFL) failed, errno=%d\n", "tcp_connect", errno);
        close(s);
        return -1;
    }
    // Turns off the delay that gathers small writes, so that short requests leave at once.
    int one = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        xlog(LOG_WARNING, "%s: setsockopt failed s=%d, errno=%d\n", "tcp_connect", s, errno);
        close(s);
        return -1;
    }
    return s;
}

// Null stands for both a missing and an empty buffer. The text belongs to the buffer, so it must
// be used before port is changed or freed.
const char* port_text(const vbuf_t* port) { return port && vbuf_length(port) > 0 ? vbuf_tostring(port) : nullptr; }

/* A connection needs a port from 1 to 65535; anything else is logged and
 * refused with EINVAL. */
bool connect_port_ok(const char* host, const char* service)
{
    // Port 0 is refused along with the -1 of a bad text, because nothing can be connected to on
    // port 0. The listener has a looser test and accepts 0.
    if (tcp_port_number(service) > 0)
        return true;
    xlog(LOG_WARNING, "%s: port `%s' of host %s is not a number from 1 to 65535\n", "tcp_make_connection_unblocked",
         service ? service : "", host ? host : "");
    errno = EINVAL;
    return false;
}

} // namespace

// Unlike atoi it accepts no blanks, sign or trailing text. Leading zeros are allowed, so "0080"
// gives 80.
int tcp_port_number(const char* text)
{
    if (!text || *text == '\0')
        return -1;
    int number = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        number = number * 10 + (*p - '0');
        // Testing inside the loop keeps the sum from overflowing on long input: number is at most
        // 65535 before a step, so it never passes 655359. "70000" runs through 7, 70, 700 and
        // 7000, reaches 70000 and returns -1.
        if (number > 65535)
            return -1;
    }
    return number;
}

// With addr given, host appears only in log lines and no look-up of it is made. Otherwise the
// time-out applies to one address at a time, so a host with three dead addresses and a timeout of
// 10 can take about 30 seconds.
int tcp_make_connection_unblocked(const char* host, const vbuf_t* port, const char* sourceip, int sourceport,
                                  zek_ipaddr_t* addr, int timeout, zek_func_stop_t stopfunc, void* obj)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV forbids a look-up of service names, and AI_ADDRCONFIG leaves out address
    // families this machine has no address for.
    hints.ai_flags = AI_ADDRCONFIG | AI_ALL | AI_NUMERICSERV;
    if (sourceport > 65535) {
        xlog(LOG_WARNING, "%s: source port %d is not a number from 1 to 65535\n", "tcp_make_connection_unblocked",
             sourceport);
        errno = EINVAL;
        return -1;
    }
    AddrList sources;
    // Either value alone is enough: a port of 0 or less means any local port, and a null sourceip
    // means any local address. The test also guarantees that getaddrinfo gets at least one of the
    // two, as it refuses a call with neither.
    if (sourceport > 0 || sourceip) {
        char sport[16];
        std::snprintf(sport, sizeof sport, "%d", sourceport);
        // A copy, because AI_PASSIVE must not leak into the hints used for the remote host below.
        struct addrinfo shints = hints;
        /* No source address: any local one, not the loopback. */
        if (!sourceip)
            shints.ai_flags |= AI_PASSIVE;
        int rc = getaddrinfo(sourceip, sourceport > 0 ? sport : nullptr, &shints, &sources.head);
        if (rc != 0) {
            log_resolver_failure(sourceip ? sourceip : "0.0.0.0", sourceport > 0 ? sport : nullptr, rc);
            return -1;
        }
    }
    const char* service = port_text(port);
    if (!connect_port_ok(host, service))
        return -1;
    if (addr) {
        // connect_port_ok has already limited the number to 1 to 65535, so the cast loses nothing.
        // The port is stored in network byte order in the caller's own record, and families other
        // than IPv6 are treated as IPv4.
        int number = tcp_port_number(service);
        if (addr->addr.sa.sa_family == AF_INET6)
            addr->addr.sin6.sin6_port = htons(static_cast<uint16_t>(number));
        else
            addr->addr.sin.sin_port = htons(static_cast<uint16_t>(number));
        return connect_one(&addr->addr.sa, addr->addrlen, addr->addr.sa.sa_family, SOCK_STREAM, 0, sources.head,
                           timeout, stopfunc, obj);
    }
    AddrList targets;
    int rc = getaddrinfo(host, service, &hints, &targets.head);
    if (rc != 0) {
        log_resolver_failure(host ? host : "", service ? service : "", rc);
        return -1;
    }
    int count = 0;
    for (const struct addrinfo* ai = targets.head; ai; ai = ai->ai_next)
        count++;
    xlog(LOG_DEBUG2, "%s: getaddrinfo %s:%s returned %d addresses\n", "tcp_make_connection_unblocked",
         host ? host : "", service ? service : "", count);
    int s = -1;
    // Stops at the first address that connects. When none does, s is still -1 and errno comes from
    // the last address tried.
    for (const struct addrinfo* ai = targets.head; ai && s < 0; ai = ai->ai_next)
        s = connect_one(ai->ai_addr, ai->ai_addrlen, ai->ai_family, ai->ai_socktype, ai->ai_protocol, sources.head,
                        timeout, stopfunc, obj);
    return s;
}

// This and the two shorter forms below pass a timeout of 0 and no stop test, so they block for as
// long as the system's own connect does.
int tcp_make_connection3(const char* host, const vbuf_t* port, const char* sourceip, int sourceport,
                         zek_ipaddr_t* addr)
{
    return tcp_make_connection_unblocked(host, port, sourceip, sourceport, addr, 0, nullptr, nullptr);
}

int tcp_make_connection2(const char* host, const vbuf_t* port, const char* sourceip, int sourceport)
{
    return tcp_make_connection_unblocked(host, port, sourceip, sourceport, nullptr, 0, nullptr, nullptr);
}

int tcp_make_connection(const char* host, const vbuf_t* port)
{
    return tcp_make_connection_unblocked(host, port, nullptr, 0, nullptr, 0, nullptr, nullptr);
}

// On failure fd is closed, so the caller must neither use it nor close it again.
int tcp_set_nonblocking(int fd, int* flags)
{
    int old = fcntl(fd, F_GETFL);
    if (old < 0) {
        xlog(LOG_WARNING, "%s: fcntl(GETFL) failed, errno=%d\n", "tcp_set_nonblocking", errno);
        close(fd);
        return -1;
    }
    // Stored before the change and even when O_NONBLOCK was already set, so the caller can restore
    // exactly what it found.
    if (flags)
        *flags = old;
    if (!(old & O_NONBLOCK) && fcntl(fd, F_SETFL, old | O_NONBLOCK) != 0) {
        xlog(LOG_WARNING, "%s: fcntl(SETFL) failed, errno=%d\n", "tcp_set_nonblocking", errno);
        close(fd);
        return -1;
    }
    return 0;
}

namespace {

/* One listening socket for ai, or -1 (logged, except a bind refused
 * because the address is taken) with the reason in *error. */
int listen_one(const struct addrinfo* ai, int* error)
{
    // *error is shared by the calls for one listener and is left alone on success, so a failure on
    // one address is still known after the others were tried.
    int s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s < 0) {
        *error = errno;
        xlog(LOG_WARNING, "%s: socket failed s=%d, errno=%d\n", "tcp_make_listener", s, *error);
        return -1;
    }
    // Applied in order to every new socket; the failure texts must all take the function name, the
    // socket and errno. SO_REUSEADDR lets a restarted server bind while old connections on the
    // port are still fading out.
    static constexpr struct {
        int level, option;
        const char* failure;
    } options[] = {
        {SOL_SOCKET, SO_REUSEADDR, "%s: setsockopt SO_REUSEADDR failed s=%d, errno=%d\n"},
        {SOL_SOCKET, SO_KEEPALIVE, "%s: setsockopt SO_KEEPALIVE failed s=%d, errno=%d\n"},
        {IPPROTO_TCP, TCP_NODELAY, "%s: setsockopt TCP_NODELAY failed s=%d, errno=%d\n"},
    };
    int one = 1;
    for (const auto& o : options) {
        if (setsockopt(s, o.level, o.option, &one, sizeof one) != 0) {
            *error = errno;
            xlog(LOG_WARNING, o.failure, "tcp_make_listener", s, *error);
            close(s);
            return -1;
        }
    }
    /* The resolver may give the IPv4 wildcard before the IPv6 one; an IPv6
     * socket that also took IPv4 would then fail to bind and leave IPv6
     * clients without a listener. Each family gets its own socket. */
    if (ai->ai_family == AF_INET6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        *error = errno;
        xlog(LOG_WARNING, "%s: setsockopt IPV6_V6ONLY failed s=%d, errno=%d\n", "tcp_make_listener", s, *error);
        close(s);
        return -1;
    }
    if (bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
        int saved = errno;
        /* A taken address is the reason given, whatever the other
         * addresses of the host said. */
        if (*error != EADDRINUSE)
            *error = saved;
        // A taken address is not logged here. The caller mentions it once, and only if no address
        // at all could be used.
        if (saved != EADDRINUSE) {
            char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
            getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV);
            xlog(LOG_WARNING, "%s: can't bind to address `%s' port `%s', is it a local address? errno=%d\n",
                 "tcp_make_listener", host, port, saved);
        }
        close(s);
        return -1;
    }
    if (listen(s, LISTEN_BACKLOG) != 0) {
        *error = errno;
        xlog(LOG_WARNING, "%s: listen failed s=%d, errno=%d\n", "tcp_make_listener", s, *error);
        close(s);
        return -1;
    }
    return s;
}

} // namespace

// fdinfo must be zeroed or hold an earlier result, because its array is freed before the new one
// is made. Some addresses may fail: one listening socket is enough for success.
int tcp_make_listener(const char* host, vbuf_t* port, fdinfo_t* fdinfo)
{
    if (!fdinfo)
        return -1;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_ALL | AI_ADDRCONFIG | AI_NUMERICSERV;
    const char* service = port_text(port);
    // Port 0 passes this test and makes the kernel choose a free port, separately for each socket.
    if (service && tcp_port_number(service) < 0) {
        xlog(LOG_WARNING, "%s: port `%s' of host `%s' is not a number from 0 to 65535\n", "tcp_make_listener", service,
             host ? host : "");
        errno = EINVAL;
        return -1;
    }
    AddrList list;
    int rc = getaddrinfo(host, service, &hints, &list.head);
    if (rc != 0) {
        xlog(LOG_WARNING, "%s: getaddrinfo host `%s' port %s failed errno=%d error %d: %s\n", "tcp_make_listener",
             host ? host : "", service ? service : "", errno, rc, gai_strerror(rc));
        // getaddrinfo reports through its own codes and may leave errno untouched, so a fixed
        // reason is set for the caller.
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int count = 0;
    for (const struct addrinfo* ai = list.head; ai; ai = ai->ai_next)
        count++;
    xlog(LOG_DEBUG2, "%s: host [%s] port %s returned %d results\n", "tcp_make_listener", host ? host : "",
         service ? service : "", count);
    // Drops the array of an earlier call without closing the sockets in it.
    fdinfo_clear(fdinfo);
    // Sized for the case that every address works. nfd grows only for sockets that listen, so it
    // cannot run past count and the descriptors lie without gaps.
    fdinfo->fds = static_cast<int*>(zek_calloc(static_cast<size_t>(count), sizeof(int)));
    int error = 0;
    for (const struct addrinfo* ai = list.head; ai; ai = ai->ai_next) {
        int s = listen_one(ai, &error);
        if (s >= 0)
            fdinfo->fds[fdinfo->nfd++] = s;
    }
    if (fdinfo->nfd == 0) {
        if (error == EADDRINUSE)
            xlog(LOG_WARNING, "%s: bind failed errno=%d\n", "tcp_make_listener", EADDRINUSE);
        fdinfo_clear(fdinfo);
        errno = error != 0 ? error : EADDRNOTAVAIL;
        return -1;
    }
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_print(fdinfo, &fds);
    xlog(LOG_DEBUG, "%s: listening on %d sockets for [%s]:%s on fd%s %s\n", "tcp_make_listener", fdinfo->nfd,
         host ? host : "", service ? service : "", fdinfo->nfd > 1 ? "s" : "", vbuf_tostring(&fds));
    vbuf_freeptr(&fds);
    return 0;
}

// Blocks if fd does, and returns -1 with accept's errno. The texts are cut to fit the caller's
// buffers and are empty if the address cannot be put into numbers.
int fd_accept(int fd, char* remoteip, int ipsize, zek_ipaddr_t* ipaddr, char* remoteport, int portsize)
{
    zek_sockaddr_t sa;
    // On entry the room available, on return the length of the peer's address, which is then
    // stored with it in ipaddr.
    socklen_t len = sizeof sa;
    int s = accept(fd, &sa.sa, &len);
    if (s < 0)
        return -1;
    char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
    getnameinfo(&sa.sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    if (remoteip && ipsize > 0)
        std::snprintf(remoteip, static_cast<size_t>(ipsize), "%s", host);
    if (remoteport && portsize > 0)
        std::snprintf(remoteport, static_cast<size_t>(portsize), "%s", port);
    if (ipaddr)
        ipaddr_set(ipaddr, &sa, len);
    return s;
}

// Entry i belongs to fds[i], so a result in revents leads straight back to its socket. Without
// sockets the result is null and *nfd is 0.
struct pollfd* fdinfo_pollfd(const fdinfo_t* fdinfo, int* nfd)
{
    int n = fdinfo ? fdinfo->nfd : 0;
    if (nfd)
        *nfd = n;
    if (n <= 0)
        return nullptr;
    auto* pfd = static_cast<struct pollfd*>(zek_calloc(static_cast<size_t>(n), sizeof(struct pollfd)));
    for (int i = 0; i < n; i++) {
        pfd[i].fd = fdinfo->fds[i];
        pfd[i].events = POLLIN;
    }
    return pfd;
}

// Looks at the count only; the sockets themselves are not tested.
int fdinfo_isopen(const fdinfo_t* fdinfo) { return fdinfo && fdinfo->nfd > 0 ? 1 : 0; }

void fdinfo_print(const fdinfo_t* fdinfo, vbuf_t* vbuf)
{
    if (!fdinfo || !vbuf)
        return;
    // The separator goes before all but the first number, so sockets 5 and 6 give "5/6" and an
    // empty set appends nothing.
    for (int i = 0; i < fdinfo->nfd; i++) {
        if (i > 0)
            vbuf_appendbyte(vbuf, '/');
        vbuf_appendint(vbuf, fdinfo->fds[i]);
    }
}

void fdinfo_clear(fdinfo_t* fdinfo)
{
    if (!fdinfo)
        return;
    zek_free(fdinfo->fds);
    // Pointer and count are reset together so that the other fdinfo functions see an empty set and
    // not a freed array.
    fdinfo->fds = nullptr;
    fdinfo->nfd = 0;
}

// A null addr clears the whole record. Otherwise only addrlen bytes are written and whatever lay
// behind them stays, so readers must respect addrlen.
void ipaddr_set(zek_ipaddr_t* ipaddr, const zek_sockaddr_t* addr, socklen_t addrlen)
{
    if (!ipaddr)
        return;
    if (!addr) {
        std::memset(ipaddr, 0, sizeof *ipaddr);
        return;
    }
    // Keeps a length larger than the union from writing past the record.
    if (addrlen > sizeof(zek_sockaddr_t))
        addrlen = sizeof(zek_sockaddr_t);
    ipaddr->addrlen = addrlen;
    std::memcpy(&ipaddr->addr, addr, addrlen);
}

void ipaddr_copy(zek_ipaddr_t* dest, const zek_ipaddr_t* source)
{
    if (!dest || !source)
        return;
    ipaddr_set(dest, &source->addr, source->addrlen);
}

// Returns 1 for equal, the reverse of memcmp, and 0 if either pointer is null. The bytes are
// compared as they are, so the same host seen from two ports counts as different.
int ipaddr_compare(const zek_ipaddr_t* a1, const zek_ipaddr_t* a2)
{
    if (!a1 || !a2 || a1->addrlen != a2->addrlen || a1->addrlen > sizeof(zek_sockaddr_t))
        return 0;
    return std::memcmp(&a1->addr, &a2->addr, a1->addrlen) == 0 ? 1 : 0;
}

void ipaddr_name(const zek_ipaddr_t* addr, char* buf, int bufsize, int numericonly)
{
    if (!addr || !buf || bufsize <= 0)
        return;
    auto size = static_cast<socklen_t>(bufsize);
    // Starts as a failure so that the numeric form below also runs when no name is wanted.
    int rc = -1;
    // NI_NAMEREQD makes a missing name an error; without it getnameinfo would return the number
    // and report success. The reverse look-up may wait for a name server, so pass numericonly
    // where a delay hurts.
    if (!numericonly)
        rc = getnameinfo(&addr->addr.sa, addr->addrlen, buf, size, nullptr, 0, NI_NAMEREQD);
    if (rc != 0)
        rc = getnameinfo(&addr->addr.sa, addr->addrlen, buf, size, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0)
        std::snprintf(buf, static_cast<size_t>(bufsize), "?, rc %d", rc);
}

void xinet_ntoa(const struct in_addr* in_addr, char* remoteip, int size)
{
    if (!in_addr || !remoteip || size <= 0)
        return;
    if (!inet_ntop(AF_INET, in_addr, remoteip, static_cast<socklen_t>(size)))
        remoteip[0] = '\0';
}
