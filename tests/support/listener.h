/* A loopback TCP listener on a port the kernel picks, for tests that need
 * something to connect to. */
#ifndef ZEK_TESTS_SUPPORT_LISTENER_H
#define ZEK_TESTS_SUPPORT_LISTENER_H

#include <arpa/inet.h>

#include "base/tcp.h"
#include "base/vbuf.h"

namespace zektest {

/* Listens on 127.0.0.1; the port, or -1 when no listener could be made. */
inline int listen_loopback(fdinfo_t* listener)
{
    vbuf_t any;
    vbuf_init0(&any);
    vbuf_append(&any, "0");
    int rc = tcp_make_listener("127.0.0.1", &any, listener);
    vbuf_freeptr(&any);
    if (rc != 0)
        return -1;
    zek_sockaddr_t sa;
    socklen_t len = sizeof sa;
    getsockname(listener->fds[0], &sa.sa, &len);
    return ntohs(sa.sin.sin_port);
}

}  // namespace zektest

#endif
