// A connector instance of the HTTP protocol whose connection is one end of
// a socket pair; the test plays the peer on the other end. The HTTP
// layer's limits are put back after each test.
#ifndef ZEK_TESTS_SUPPORT_HTTPPAIR_H
#define ZEK_TESTS_SUPPORT_HTTPPAIR_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "internet/http/http.h"
#include "support/connectors.h"

namespace zektest {

class HttpPair : public ::testing::Test {
protected:
    Connector c{"web"};
    Instance cc{c, 0};
    int peer = -1;
    http_tunables_t saved = http_tunables;

    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
        peer = sv[1];
        c->protocol = PROTOCOL_HTTP;
        c->idletimeout = 5;
    }
    void TearDown() override
    {
        http_tunables = saved;
        if (peer >= 0)
            close(peer);
    }
    // A new connection in place of the current one, limits as they were.
    void reconnect()
    {
        TearDown();
        BUFF* fb = fd_fb_get_for_close(cc->FD);
        fd_fb_release(cc->FD, fb);
        fd_fb_release(cc->FD, fb);
        SetUp();
    }
    // Writes text as the peer (it fits the socket pair's buffer), then
    // ends the peer's side when asked.
    void send(const std::string& text, bool then_close = false)
    {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(peer, text.data() + done, text.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
        if (then_close)
            shutdown(peer, SHUT_WR);
    }
};

}  // namespace zektest

#endif
