/* TCP sockets and addresses: connecting with a time-out per address that
 * a stop test can cut short, the listening sockets of an incoming
 * connector, accepting, and the address record that the resolver and the
 * IP access checks pass around.
 *
 * Conventions of this module:
 * - Sockets are plain descriptors; buffered reading and writing on top of
 *   them is base/io.h.
 * - Ports are decimal numbers given as text, at most 65535; a service
 *   name, a sign or any other text is refused (never passed on to the
 *   resolver, which would wrap a larger number round).
 * - Every failure closes the socket it created and returns -1 with errno
 *   holding the reason (ETIMEDOUT after a time-out).
 * - A host that does not resolve is logged once through the repeated-
 *   message limiter and then only summarised.
 * - No state of its own: every function may run in any thread.
 */
#ifndef ZEK_BASE_TCP_H
#define ZEK_BASE_TCP_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* A socket address of any family, with room for 128 bytes. */
typedef union zek_sockaddr_t {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    struct sockaddr_storage ss;
} zek_sockaddr_t;

typedef struct zek_ipaddr_t {
    socklen_t addrlen;      /* length of the valid part of addr */
    zek_sockaddr_t addr;
} zek_ipaddr_t;

/* The listening sockets of one incoming connector. */
typedef struct fdinfo_t {
    int nfd;
    int* fds;               /* owned */
} fdinfo_t;

/* Nonzero asks a connection attempt to give up. */
typedef int (*zek_func_stop_t)(const void* obj);

/* The number of a port written as decimal digits only, 0 to 65535; -1
 * for NULL, empty text, a larger number or any other character. */
int tcp_port_number(const char* text);

/* Connects to host and port (or to addr when given, with port written
 * into it), from sourceip/sourceport when given, waiting at most timeout
 * seconds per address (0 or less: a blocking connect), asking stopfunc
 * once a second. The socket in blocking mode with TCP_NODELAY, or -1. */
int tcp_make_connection_unblocked(const char* host, const vbuf_t* port, const char* sourceip, int sourceport,
                                  zek_ipaddr_t* addr, int timeout, zek_func_stop_t stopfunc, void* obj);
int tcp_make_connection3(const char* host, const vbuf_t* port, const char* sourceip, int sourceport,
                         zek_ipaddr_t* addr);
int tcp_make_connection2(const char* host, const vbuf_t* port, const char* sourceip, int sourceport);
int tcp_make_connection(const char* host, const vbuf_t* port);
/* Sets O_NONBLOCK, storing the previous file flags in *flags when given;
 * 0, or -1 after closing fd. */
int tcp_set_nonblocking(int fd, int* flags);

/* One listening socket per address of host (NULL: every local address,
 * IPv4 and IPv6, each family on a socket of its own) and port; 0 when at
 * least one listens, else -1 with fdinfo cleared and errno the reason
 * (EADDRINUSE when an address is taken, EADDRNOTAVAIL when the host or
 * port does not resolve). */
int tcp_make_listener(const char* host, vbuf_t* port, fdinfo_t* fdinfo);
/* The new socket, with the peer's numeric address in remoteip (ipsize
 * bytes), its port in remoteport (when given) and its address in ipaddr
 * (when given); -1 with remoteip untouched. */
int fd_accept(int fd, char* remoteip, int ipsize, zek_ipaddr_t* ipaddr, char* remoteport, int portsize);
/* A new array (zek_free) asking for input on every socket; *nfd its size. */
struct pollfd* fdinfo_pollfd(const fdinfo_t* fdinfo, int* nfd);
int fdinfo_isopen(const fdinfo_t* fdinfo);
/* Appends the socket numbers separated by "/". */
void fdinfo_print(const fdinfo_t* fdinfo, vbuf_t* vbuf);
/* Frees the array; the sockets stay open. */
void fdinfo_clear(fdinfo_t* fdinfo);

/* Addresses. */
void ipaddr_set(zek_ipaddr_t* ipaddr, const zek_sockaddr_t* addr, socklen_t addrlen);
void ipaddr_copy(zek_ipaddr_t* dest, const zek_ipaddr_t* source);
/* 1 when length, family, port and address are equal. */
int ipaddr_compare(const zek_ipaddr_t* a1, const zek_ipaddr_t* a2);
/* The host name (reverse look-up unless numericonly), else the numeric
 * address, else "?, rc N". */
void ipaddr_name(const zek_ipaddr_t* addr, char* buf, int bufsize, int numericonly);
void xinet_ntoa(const struct in_addr* in_addr, char* remoteip, int size);

ZEK_END_DECLS

#endif
