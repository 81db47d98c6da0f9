// Fuzz target of the XLP request reader: the input arrives on a pipe as a
// client would send it and is read as one request, then cut as a batch
// frame is. Neither may read outside what arrived, hold more than the
// frame limits allow or fail to release what it built; a request read
// whole must encode and read back to the same options.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "base/vbuf.h"
#include "model/xlp.h"
#include "model/xlpcodec.h"

namespace {

[[noreturn]] void unstable() { __builtin_trap(); }

struct Options {
    xlp_oh_t oh;
    Options() { xlp_oh_init(&oh, 8); }
    ~Options() { xlp_oh_destroy(&oh); }
};

struct Buf {
    vbuf_t v;
    Buf() { vbuf_init0(&v); }
    ~Buf() { vbuf_freeptr(&v); }
};

/* The request read from bytes on a pipe: its operation, or the reader's
 * negative result. */
int read_request(const char* bytes, size_t n, xlp_oh_t* oh)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    if (n > 0 && write(fds[1], bytes, n) != static_cast<ssize_t>(n))
        unstable();
    close(fds[1]);
    BUFF* fb = fb_create(fds[0]);
    deadline_t deadline;
    deadline_init(1, &deadline);
    int op = xlp_read_operation_with_deadline(fb, oh, &deadline);
    xbclose(fb);
    fb_destroy(fb);
    return op;
}

std::string printed(const xlp_oh_t* oh)
{
    Buf text;
    xlp_print(oh, &text.v, xlp_getkeyword, nullptr);
    return std::string(vbuf_tostring(&text.v), static_cast<size_t>(vbuf_length(&text.v)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        vbuf_init_cache();
        xlp_init_options();
        ZEK_RELAXED_STORE(xloglevel, LOG_CRITICAL);
        xlpcodec_tunables.max_frame_lines = 64;
        xlpcodec_tunables.max_frame_bytes = 4096;
        return true;
    }();
    (void)ready;
    /* What one pipe holds without a reader. */
    if (size > 60000)
        return 0;
    const char* p = reinterpret_cast<const char*>(data);

    Options first;
    int op = read_request(p, size, &first.oh);
    if (op >= 0) {
        /* Values the codec writes in hexadecimal are read as their text:
         * compare without them. */
        for (int key : {XLP_KEY_MESSAGE, XLP_KEY_UDH, XLP_KEY_ORIGINAL_UDH})
            xlp_option_delete(&first.oh, key);
        Buf frame;
        xlp_encode(op, &first.oh, &frame.v);
        Options second;
        if (read_request(vbuf_tostring(&frame.v), static_cast<size_t>(vbuf_length(&frame.v)), &second.oh) != op ||
            printed(&first.oh) != printed(&second.oh))
            unstable();
    }
    if (size > 0 && p[0] == XLP_STX) {
        Buf chunk;
        vbuf_append2(&chunk.v, p + 1, static_cast<int>(size - 1));
        Options batch;
        xlp_process_chunk(&chunk.v, &batch.oh);
    }
    return 0;
}
