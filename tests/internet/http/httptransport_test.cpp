// The default transport of driver libraries on a socket pair: the request
// each operation writes, the driver's HTTP data, and what a reply gives
// back to the driver.
#include "internet/http/httptransport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "base/mem.h"
#include "connector/connectorsend.h"
#include "model/xlp.h"
#include "support/connectors.h"
#include "support/testsupport.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        c = connector_create("drv");
        c->url = xstrdup("/dll");
        c->urlhost = xstrdup("127.0.0.1");
        cc = connectorchild_create(c, 0);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
        peer = sv[1];
        ct = connectorthread_create(cc);
        arg = dll_encoder_arg_create(ct);
        httptransport_init(cc);
    }
    void TearDown() override
    {
        httptransport_free(cc);
        dll_encoder_arg_free(arg);
        connectorthread_free(ct);
        BUFF* fb = fd_fb_get_for_close(cc->FD);
        fd_fb_release(cc->FD, fb);
        fd_fb_release(cc->FD, fb);
        connectorchild_destroy(cc);
        close(peer);
        connector_free(c);
    }
    /* What the transport wrote (it writes each request in one go). */
    std::string written()
    {
        char buf[8192];
        ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    void reply(const std::string& text) { ASSERT_EQ(write(peer, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

    connector_t* c = nullptr;
    connectorchild_t* cc = nullptr;
    connectorthread_t* ct = nullptr;
    dll_encoder_arg_t* arg = nullptr;
    int peer = -1;
};

TEST_F(Transport, OperationPicksTheRequest)
{
    struct Case {
        const char* label;
        int smscop;
        const char* urldata;
        const char* start;    /* the request line */
        const char* has;      /* further text in the head or body */
    };
    const Case cases[] = {
        {"raw body", 2, "", "POST /dll HTTP/1.1\r\n", "\r\n\r\na=1&b=2"},
        {"form", 3, "", "POST /dll HTTP/1.1\r\n", "Content-Type: application/x-www-form-urlencoded"},
        {"query", 0, "", "GET /dll?a=1&b=2 HTTP/1.1\r\n", "Host: 127.0.0.1\r\n"},
        {"query after URL data with its own", 1, "?k=v&", "GET /dll?k=v&a=1&b=2 HTTP/1.1\r\n", "Host:"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        dll_encoder_arg_init(arg);
        arg->smscop = k.smscop;
        vbuf_append(arg->vbuf, "a=1&b=2");
        vbuf_append(&arg->httpdata->urldata, k.urldata);
        ASSERT_EQ(httptransport_write(cc, arg), DLL_STATUS_DONE);
        std::string out = written();
        EXPECT_EQ(out.rfind(k.start, 0), 0u) << out;
        EXPECT_NE(out.find(k.has), std::string::npos) << out;
    }
}

/* The driver's version and header lines: trailing line ends are cut to
 * one, so they cannot end the head early. An empty request without HTTP
 * data writes nothing. */
TEST_F(Transport, DriverHttpDataShapesTheHead)
{
    arg->smscop = 2;
    arg->httpdata->protocol = 10;
    vbuf_append(&arg->httpdata->headers, "X-Driver: 1\r\n\r\n\r\n");
    vbuf_append(arg->vbuf, "body");
    ASSERT_EQ(httptransport_write(cc, arg), DLL_STATUS_DONE);
    std::string out = written();
    EXPECT_EQ(out.rfind("POST /dll HTTP/1.0\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("X-Driver: 1\r\nContent-Length: 4\r\n"), std::string::npos) << out;

    dll_encoder_arg_init(arg);
    EXPECT_EQ(httptransport_write(cc, arg), DLL_STATUS_DONE);
    EXPECT_EQ(written(), "");
}

TEST_F(Transport, ReplyStatusBodyAndClose)
{
    struct Case {
        const char* label;
        const char* text;
        int ignore;
        int result;
        int status;
        int close;
    };
    const Case cases[] = {
        {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nid=7", 0, DLL_STATUS_DONE, 200, 0},
        {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nid=7", 0, DLL_STATUS_FAILED, 500, 0},
        {"server error ignored", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nid=7", 1, DLL_STATUS_DONE, 500, 0},
        {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nid=7", 0, DLL_STATUS_DONE, 200, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        dll_encoder_arg_init(arg);
        arg->forceclose = 0;
        arg->flags = k.ignore ? DLL_ARG_FLAG_IGNORE_TRANSPORT_STATUS : 0;
        reply(k.text);
        EXPECT_EQ(httptransport_read(cc, arg), k.result);
        EXPECT_EQ(arg->error, k.status);
        EXPECT_EQ(arg->forceclose, k.close);
        EXPECT_STREQ(vbuf_notnull(arg->vbuf), "id=7");
    }
}

/* A reply that does not come within the driver's time fails the read and
 * asks to close the connection. */
TEST_F(Transport, ReadTimeOutFailsAndCloses)
{
    arg->timeout = 1;
    EXPECT_EQ(httptransport_read(cc, arg), DLL_STATUS_FAILED);
    EXPECT_EQ(arg->forceclose, 1);
    EXPECT_LT(arg->error, 0);
}

/* Cookies a reply sets go back with the next request of the instance. */
TEST_F(Transport, CookiesGoBack)
{
    reply("HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Path=/\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_EQ(httptransport_read(cc, arg), DLL_STATUS_DONE);
    dll_encoder_arg_init(arg);
    arg->smscop = 2;
    vbuf_append(arg->vbuf, "x");
    ASSERT_EQ(httptransport_write(cc, arg), DLL_STATUS_DONE);
    std::string out = written();
    EXPECT_NE(out.find("Cookie: sid="), std::string::npos) << out;
}

}  // namespace
