/* Round trips of a loadable driver's dialog over the default HTTP
 * transport: one encoded request, written on a kept-alive connection to a
 * local service that answers at once, its reply read and given back to
 * the driver. One exchange per message is the aim. */
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/mem.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorsend.h"
#include "extension/plugin/dll.h"
#include "internet/http/httptransport.h"
#include "model/xlp.h"

namespace {

/* A driver that sends one request and is done at its reply. */
int encode(connectorchild_t*, dll_encoder_arg_t* arg)
{
    if (arg->first == 0)
        return DLL_STATUS_DONE;
    vbuf_append(arg->vbuf, "op=send&to=4912345678&text=hello+world");
    return DLL_STATUS_AGAIN;
}

/* Answers every request head on fd with a short kept-alive reply until
 * the connection closes. */
void serve(int fd)
{
    static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nid=M1";
    std::string in;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        in.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
            in.erase(0, end + 4);
            if (write(fd, kReply, sizeof kReply - 1) != static_cast<ssize_t>(sizeof kReply - 1))
                return;
        }
    }
}

void BM_DialogRoundTrip(benchmark::State& state)
{
    xlp_init_options();
    connector_t* c = connector_create("bench");
    c->url = xstrdup("/dll");
    c->urlhost = xstrdup("127.0.0.1");
    protodriver_t* driver = protodriver_create();
    driver->encodemessage = encode;
    driver->funcexists[DLL_FUNCNO_ENCODE_MESSAGE] = 1;
    httptransport_setup(driver);
    driver->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] = 1;
    driver->funcexists[DLL_FUNCNO_TRANSPORT_READ2] = 1;
    c->protodriver = driver;
    connectorchild_t* cc = connectorchild_create(c, 0);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    fd_fb_create(cc->FD, sv[0]);
    std::thread peer(serve, sv[1]);
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    connectorthread_t* ct = connectorthread_create(cc);
    httptransport_init(cc);
    dll_encoder_arg_t* arg = dll_encoder_arg_create(ct);
    arg->smscop = 1;
    for (auto _ : state) {
        int close = 0, error = 0;
        if (dll_dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg, &close, &error) != DLL_STATUS_DONE) {
            state.SkipWithError("dialog failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    dll_encoder_arg_free(arg);
    httptransport_free(cc);
    BUFF* fb = fd_fb_get_for_close(cc->FD);
    fd_fb_release(cc->FD, fb);
    fd_fb_release(cc->FD, fb);
    peer.join();
    close(sv[1]);
    connectorthread_free(ct);
    connectorchild_destroy(cc);
    c->protodriver = &protodriver_none;
    protodriver_free(driver);
    connector_free(c);
    xlp_options_shutdown();
}
BENCHMARK(BM_DialogRoundTrip);

}  // namespace
