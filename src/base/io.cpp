/*
 * Moves bytes between callers and sockets, TLS sessions, pipes and serial lines, mostly under a
 * deadline. An IoData shares one BUFF among threads: a call takes a counted reference under the
 * lock, works on the buffer without the lock, and the release that brings the count to zero closes
 * the socket. Reads drain the read-ahead first, then the spill, and only then the socket, with
 * xbreadt as the one place that refills from it. Writes go out directly and loop until everything
 * is sent or the deadline ends. The line and stop-byte readers are built on those two primitives.
 */
#include "base/io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "base/log.h"
#include "base/mem.h"
#include "base/sigpipe.h"
#include "base/timeutil.h"

// The write timeout covers a whole xbwrite_counted call, however many partial writes it takes.
io_tunables_t io_tunables = {
    .write_timeout = 300,
};

namespace {

// vbuf_readline takes a line in pieces of this size; a piece that comes back full means the line
// may go on.
constexpr int LINE_PIECE = 1024;

int spilled(const BUFF* fb) { return fb->spill_n - fb->spill_inx; }

/* The read-ahead bytes; an empty read-ahead first takes the next piece of
 * the spill. */
int buffered(BUFF* fb)
{
    // The spill holds bytes that arrived before anything still in the socket, so it may move up
    // only once the read-ahead is used up; otherwise bytes would be overwritten or change order.
    if (fb->n <= fb->rinx && spilled(fb) > 0) {
        int take = std::min(spilled(fb), FB_BUFSIZE);
        std::memcpy(fb->rbuf, fb->spill + fb->spill_inx, static_cast<size_t>(take));
        fb->spill_inx += take;
        fb->rinx = 0;
        fb->n = take;
        if (spilled(fb) == 0) {
            zek_free(fb->spill);
            fb->spill = nullptr;
            fb->spill_n = fb->spill_inx = 0;
        }
    }
    // n can be 0 or -1 after a failed read in xbreadt; the comparison turns both into an empty
    // read-ahead.
    return fb->n > fb->rinx ? fb->n - fb->rinx : 0;
}

/* Unlike tcp_set_nonblocking, never closes the descriptor: it belongs to
 * the buffer, which closes it when its last user lets go. The kernel is
 * asked once a buffer, not at every read and write that comes here. */
void make_nonblocking(BUFF* fb)
{
    /* A session's reader and its writer share the buffer. */
    if (fb->fd < 0 || ZEK_RELAXED_LOAD(fb->nonblocking))
        return;
    int flags = fcntl(fb->fd, F_GETFL);
    // On failure the mark stays unset, so the next read or write tries again.
    if (flags < 0)
        return;
    if ((flags & O_NONBLOCK) || fcntl(fb->fd, F_SETFL, flags | O_NONBLOCK) == 0)
        ZEK_RELAXED_STORE(fb->nonblocking, 1);
}

int poll_ms(const struct timeval& left)
{
    // Rounds up, so that a rest of 1 microsecond waits 1 ms instead of spinning with a timeout of
    // 0. The cap makes the waiting loops look at their deadline at least once a second: 2 s and
    // 500 us give 2001, cut to 1000.
    long ms = left.tv_sec * 1000 + (left.tv_usec + 999) / 1000;
    return static_cast<int>(std::min(ms, 1000L));
}

/* Waits until the buffer's socket has input: 1 ready, 0 the deadline
 * passed (errno EINTR), -2 the connection is broken. A readable socket
 * counts as ready even when the peer hung up, so that the bytes it sent
 * before are still read. */
int wait_input(BUFF* fb, const deadline_t* deadline)
{
    // Without a deadline there is no waiting: the caller goes straight to its non-blocking read,
    // which says whether anything is there.
    if (!deadline)
        return 1;
    // Bytes the TLS layer has already decrypted no longer make the socket readable, so a poll
    // could wait for input that is already here.
    if (fb->ssl && ssl_pending(fb->ssl) > 0)
        return 1;
    if (fb->fd < 0) {
        errno = EBADF;
        return -2;
    }
    for (;;) {
        struct timeval left;
        if (deadline_remains(deadline, &left) != 0) {
            errno = EINTR;
            return 0;
        }
        struct pollfd p = {fb->fd, POLLIN, 0};
        int rc = poll(&p, 1, poll_ms(left));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return -2;
        }
        // Only this slice of at most a second ended; the top of the loop decides whether the
        // deadline has passed.
        if (rc == 0)
            continue;
        if (p.revents & POLLIN)
            return 1;
        // An event without POLLIN is an error or a hang-up with nothing left to read.
        errno = EBADF;
        return -2;
    }
}

/* Waits until fd takes more output; 1 ready, 0 the deadline passed. */
int wait_output(int fd, const deadline_t* deadline)
{
    for (;;) {
        struct timeval left;
        if (deadline_remains(deadline, &left) != 0)
            return 0;
        struct pollfd p = {fd, POLLOUT, 0};
        int rc = poll(&p, 1, poll_ms(left));
        if (rc < 0 && errno != EINTR)
            return 0;
        // An error or hang-up event ends the wait too; the write that follows then meets the
        // failure itself.
        if (rc > 0)
            return 1;
    }
}

/* One write to a socket, or to a device or pipe that is none; a peer
 * that went away gives EPIPE rather than a signal. */
ssize_t raw_write(int fd, const char* ptr, size_t size)
{
    ssize_t r = send(fd, ptr, size, MSG_NOSIGNAL);
    // send works on sockets only. The plain write has no MSG_NOSIGNAL, so the guard takes its
    // place against SIGPIPE.
    if (r < 0 && errno == ENOTSOCK) {
        SigpipeGuard nosignal;
        r = write(fd, ptr, size);
    }
    return r;
}

/* Takes one byte, from the buffer when it has one. 1, or the negative
 * result of xbreadt; without a deadline only buffered bytes count. */
int take_byte(BUFF* fb, const deadline_t* deadline, char* c)
{
    if (fb && buffered(fb) > 0) {
        *c = fb->rbuf[fb->rinx++];
        return 1;
    }
    // Although one byte is asked for, xbreadt reads ahead a whole block where it can, so the
    // following calls are served from the buffer.
    int r = xbreadt(fb, c, 1, deadline);
    return r == 0 ? -1 : r;
}

int read_fixed(BUFF* fb, vbuf_t* vbuf, int maxlen, const deadline_t* deadline)
{
    // Without a deadline it is all or nothing: if fewer than maxlen bytes are buffered, none is
    // consumed.
    if (!deadline && buffered(fb) < maxlen)
        return -1;
    char piece[FB_BUFSIZE];
    int done = 0;
    while (done < maxlen) {
        int want = std::min(maxlen - done, FB_BUFSIZE);
        int r = xbreadt(fb, piece, want, deadline);
        // xbreadt may return fewer bytes than wanted when time runs out or the peer closes. The
        // loop then asks again, and that call reports the -1 or -2; what came before stays in
        // vbuf.
        if (r < 0)
            return r;
        if (r == 0)
            return -1;
        if (vbuf)
            vbuf_append2(vbuf, piece, r);
        done += r;
    }
    return maxlen;
}

// Returns the number of bytes before the stop byte, which is consumed but neither stored nor
// counted. A negative maxlen means no limit, and a NULL vbuf discards the bytes. Failure is -1 for
// a timeout or a line too long, -2 for a broken connection.
int read_until(BUFF* fb, vbuf_t* vbuf, char stopchar, int maxlen, const deadline_t* deadline)
{
    if (vbuf)
        vbuf_init(vbuf);
    // A stop character with the high bit set means there is no stop byte: exactly maxlen bytes are
    // read, whatever they hold.
    if (stopchar & 0x80)
        return maxlen >= 0 ? read_fixed(fb, vbuf, maxlen, deadline) : -1;
    if (maxlen == 0)
        return -1;
    if (!deadline) {
        /* Only buffered bytes count: without the stop byte among them
         * nothing is taken. */
        int span = buffered(fb);
        if (maxlen > 0)
            span = std::min(span, maxlen);
        if (!std::memchr(fb->rbuf + fb->rinx, stopchar, static_cast<size_t>(span)))
            return -1;
    }
    int stored = 0;
    for (;;) {
        int avail = buffered(fb);
        // With nothing buffered, one byte is waited for; the block that xbreadt reads along with
        // it is then scanned by the faster path below.
        if (avail == 0) {
            char c;
            int r = take_byte(fb, deadline, &c);
            if (r < 0)
                return r;
            if (c == stopchar)
                return stored;
            if (vbuf)
                vbuf_appendbyte(vbuf, static_cast<unsigned char>(c));
            stored++;
            /* The bytes read stay in vbuf, so that a caller can tell a
             * line too long from a broken connection. */
            if (maxlen > 0 && stored >= maxlen)
                return -1;
            continue;
        }
        const char* start = fb->rbuf + fb->rinx;
        // The search never looks past the limit, so the stop byte must be among the first maxlen
        // bytes. With maxlen 4, "ABC\n" returns 3, while "ABCD\n" consumes ABCD, returns -1 and
        // leaves the newline unread.
        int span = maxlen > 0 ? std::min(avail, maxlen - stored) : avail;
        if (const void* hit = std::memchr(start, stopchar, static_cast<size_t>(span))) {
            int k = static_cast<int>(static_cast<const char*>(hit) - start);
            if (vbuf)
                vbuf_append2(vbuf, start, k);
            fb->rinx += k + 1;
            return stored + k;
        }
        fb->rinx += span;
        if (vbuf)
            vbuf_append2(vbuf, start, span);
        stored += span;
        if (maxlen > 0 && stored >= maxlen)
            return -1;
    }
}

/* Holds one reference to a descriptor's buffer for the length of a call. */
class BuffRef {
public:
    // The reference may be NULL, when there is no buffer or the descriptor was aborted; users test
    // get(), and the release accepts NULL.
    explicit BuffRef(IoData* FD) : fd_(FD), fb_(fd_fb_get(FD)) {}
    ~BuffRef() { fd_fb_release(fd_, fb_); }
    // A copy would release the same reference twice and could close the socket under another
    // thread.
    BuffRef(const BuffRef&) = delete;
    BuffRef& operator=(const BuffRef&) = delete;
    BUFF* get() const { return fb_; }

private:
    IoData* fd_;
    BUFF* fb_;
};

} // namespace

/* Descriptor and references. */

IoData* fd_create(void)
{
    // Zeroed memory means no buffer yet: reads and writes answer -2 until fd_fb_create installs
    // one.
    auto* FD = static_cast<IoData*>(zek_calloc(1, sizeof(IoData)));
    FD->lock = mutex_create2();
    return FD;
}

void fd_free(IoData* FD)
{
    if (!FD)
        return;
    // The buffer goes whatever its reference count, so no other thread may still be using FD.
    // fb_destroy does not close the socket; that happens in fd_fb_release.
    fb_destroy(FD->fb);
    zek_free(FD->line);
    mutex_destroy(FD->lock);
    zek_free(FD);
}

// The new buffer starts with one reference, the owner's, which must be released in the end for the
// socket to close. An earlier abort is forgotten. The old buffer is freed without closing its
// descriptor, so nobody may still hold it.
void fd_fb_create(IoData* FD, int fd)
{
    if (!FD)
        return;
    BUFF* fresh = fb_create(fd);
    BUFF* old;
    {
        mutex_guard guard(FD->lock);
        old = FD->fb;
        FD->fb = fresh;
        FD->flags = 0;
        FD->refcount = 1;
    }
    fb_destroy(old);
}

// Starts a buffer with bytes already taken from the socket, so that readers see them first. What
// exceeds FB_BUFSIZE goes to the spill: with 10 bytes more, the read-ahead is full and spill_n is
// 10. The bytes are copied, so the caller keeps its own.
void fd_fb_create_preread(IoData* FD, int fd, const char* bytes, int len)
{
    fd_fb_create(FD, fd);
    if (!FD || !bytes || len <= 0)
        return;
    BUFF* fb = fd_fb_get(FD);
    if (!fb)
        return;
    int kept = len < FB_BUFSIZE ? len : FB_BUFSIZE;
    std::memcpy(fb->rbuf, bytes, static_cast<size_t>(kept));
    fb->rinx = 0;
    fb->n = kept;
    if (len > kept) {
        fb->spill_n = len - kept;
        fb->spill_inx = 0;
        fb->spill = static_cast<char*>(zek_malloc(static_cast<size_t>(fb->spill_n)));
        std::memcpy(fb->spill, bytes + kept, static_cast<size_t>(fb->spill_n));
    }
    fd_fb_release(FD, fb);
}

namespace {

// Reading the pointer and raising the count happen under one lock, so the buffer cannot be closed
// between the two. Each non-NULL result needs one fd_fb_release.
BUFF* fb_get(IoData* FD, bool honour_abort)
{
    if (!FD)
        return nullptr;
    mutex_guard guard(FD->lock);
    BUFF* fb = FD->fb;
    if (fb && honour_abort && (FD->flags & IODATA_FLAG_ABORTED))
        fb = nullptr;
    if (fb)
        FD->refcount++;
    return fb;
}

} // namespace

BUFF* fd_fb_get(IoData* FD) { return fb_get(FD, true); }

// Ignores the abort flag: whoever closes the connection still needs the buffer after fd_abort has
// shut out the others.
BUFF* fd_fb_get_for_close(IoData* FD) { return fb_get(FD, false); }

void fd_fb_release(IoData* FD, BUFF* fb)
{
    if (!FD || !fb)
        return;
    BUFF* last = nullptr;
    {
        mutex_guard guard(FD->lock);
        // A buffer that has been replaced in FD meanwhile is left alone, since the count now
        // belongs to its successor. Emptying FD->fb under the lock keeps anyone from taking a new
        // reference while the teardown below runs without the lock.
        if (FD->fb == fb && --FD->refcount <= 0) {
            last = fb;
            FD->fb = nullptr;
            FD->refcount = 0;
        }
    }
    if (!last)
        return;
    // TLS state goes while its descriptor is still open, and the pointer is cleared because
    // fb_destroy would otherwise destroy it a second time.
    ssl_destroy(last->ssl);
    last->ssl = nullptr;
    xbclose(last);
    fb_destroy(last);
}

// Only sets a flag. A call that already holds the buffer runs on, later fd_fb_get calls return
// NULL, and the socket stays open until the last reference is released.
void fd_abort(IoData* FD)
{
    if (!FD)
        return;
    mutex_guard guard(FD->lock);
    FD->flags |= IODATA_FLAG_ABORTED;
}

int fd_ssl_new(IoData* FD, sslinfo_t* sslinfo, int is_outgoing, const char* host, vbuf_t* ssl_version)
{
    BuffRef ref(FD);
    BUFF* fb = ref.get();
    if (!fb || fb->fd < 0)
        return 0;
    SSL* ssl = ssl_new(sslinfo, fb->fd, is_outgoing, is_outgoing ? host : nullptr, ssl_version);
    if (!ssl)
        return 0;
    // Earlier TLS state is given up only once the new one exists, so a failed attempt leaves the
    // buffer as it was.
    ssl_destroy(fb->ssl);
    fb->ssl = ssl;
    return 1;
}

// Takes ownership of ssl in either case: with no usable buffer it is destroyed and 0 returned, so
// the caller must not touch it again after a failure.
int fd_ssl_adopt(IoData* FD, SSL* ssl)
{
    BuffRef ref(FD);
    BUFF* fb = ref.get();
    if (!fb || fb->fd < 0) {
        ssl_destroy(ssl);
        return 0;
    }
    ssl_destroy(fb->ssl);
    fb->ssl = ssl;
    return 1;
}

/* Reading and writing through a descriptor. */

int fd_write(IoData* FD, const char* ptr, int len)
{
    int written = 0;
    return fd_write_counted(FD, ptr, len, &written);
}

// Returns 0 when everything was written, -2 without a buffer, else a negative value; written then
// still tells how many bytes went out. A negative len means ptr is a string whose length is taken
// here.
int fd_write_counted(IoData* FD, const char* ptr, int len, int* written)
{
    *written = 0;
    BuffRef ref(FD);
    BUFF* fb = ref.get();
    if (!fb)
        return -2;
    if (!ptr)
        return 0;
    if (len < 0)
        len = static_cast<int>(std::strlen(ptr));
    int r = len > 0 ? xbwrite_counted(fb, ptr, len, written) : 0;
    xlog(LOG_DEBUG2, "%s: FD at %p fb at %p fd %d len %d returned %d\n", "fd_write", static_cast<void*>(FD),
         static_cast<void*>(fb), fb->fd, len, r);
    if (r == len)
        return 0;
    return r < 0 ? r : -1;
}

int fd_write_vbuf(IoData* FD, vbuf_t* vbuf)
{
    // A NULL vbuf writes nothing, but still answers -2 when the descriptor has no buffer.
    if (!vbuf)
        return fd_write(FD, nullptr, 0);
    return fd_write(FD, vbuf->ptr, vbuf_length(vbuf));
}

int fd_read_until(IoData* FD, vbuf_t* vbuf, char stopchar, int maxlen, const deadline_t* deadline)
{
    BuffRef ref(FD);
    if (!ref.get())
        return -2;
    return read_until(ref.get(), vbuf, stopchar, maxlen, deadline);
}

int fd_skip_until(IoData* FD, char stopchar, const deadline_t* deadline)
{
    // No vbuf and no limit: bytes are dropped until the stop byte, or until the read fails.
    return fd_read_until(FD, nullptr, stopchar, -1, deadline);
}

int fd_read_line(IoData* FD, char* buf, int maxlen, const deadline_t* deadline)
{
    BuffRef ref(FD);
    if (!ref.get())
        return -2;
    return nread_linet(ref.get(), buf, maxlen, deadline);
}

int fd_read_vbuf(IoData* FD, vbuf_t* vbuf, const deadline_t* deadline)
{
    BuffRef ref(FD);
    if (!ref.get())
        return -2;
    return vbuf_readline(vbuf, ref.get(), deadline);
}

int fd_input_buffered(IoData* FD)
{
    BuffRef ref(FD);
    BUFF* fb = ref.get();
    if (!fb)
        return 0;
    return buffered(fb) + spilled(fb) + (fb->ssl ? ssl_pending(fb->ssl) : 0);
}

/* Buffer level. */

BUFF* fb_create(int fd)
{
    auto* fb = static_cast<BUFF*>(zek_calloc(1, sizeof(BUFF)));
    fb->fd = fd;
    return fb;
}

// Frees memory and TLS state only; the descriptor must be closed before, through xbclose, or
// belong to someone else.
void fb_destroy(BUFF* fb)
{
    if (!fb)
        return;
    ssl_destroy(fb->ssl);
    zek_free(fb->spill);
    zek_free(fb);
}

void xbclose(BUFF* fb)
{
    if (!fb || fb->fd < 0)
        return;
    close(fb->fd);
    // The system may hand the same number out again at once, so a second close could hit a
    // stranger's descriptor; -1 makes it do nothing.
    fb->fd = -1;
}

int fb_isvalid(const BUFF* fb) { return fb && (fb->fd >= 0 || fb->ssl) ? 1 : 0; }

int xbwrite(BUFF* fb, const char* ptr, int size)
{
    int done = 0;
    return xbwrite_counted(fb, ptr, size, &done);
}

// Returns size or -1, never a partial count; done holds the bytes that went out before a failure.
int xbwrite_counted(BUFF* fb, const char* ptr, int size, int* done)
{
    *done = 0;
    if (!fb || (fb->fd < 0 && !fb->ssl))
        return -1;
    if (!ptr || size <= 0)
        return 0;
    make_nonblocking(fb);
    deadline_t deadline;
    deadline_init(io_tunables.write_timeout, &deadline);
    while (*done < size) {
        int r = fb->ssl ? ssl_write(fb->ssl, ptr + *done, size - *done)
                        : static_cast<int>(raw_write(fb->fd, ptr + *done, static_cast<size_t>(size - *done)));
        if (r > 0) {
            *done += r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // The send buffer is full. Waiting continues against the one deadline set above, so
        // progress on earlier pieces does not extend it.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_output(fb->fd, &deadline)) {
                errno = ETIMEDOUT;
                break;
            }
            /* TLS may want input first, which the reader thread takes:
             * a writable socket alone does not end that wait. */
            if (fb->ssl)
                xpause(1);
            continue;
        }
        break;
    }
    if (*done == size)
        return size;
    xlog(LOG_DEBUG, "%s: wrote %d of %d, fd=%d, errno=%d\n", "xbwrite", *done, size, fb->fd, errno);
    return -1;
}

// Reads up to |sz| bytes. A negative sz forbids reading ahead, so bytes beyond the request stay in
// the socket. Returns the full count, a smaller one if time ran out or the peer closed midway, -1
// for a timeout with nothing read, and -2 for a broken connection with nothing read.
int xbreadt(BUFF* fb, char* ptr, int sz, const deadline_t* deadline)
{
    if (!fb) {
        xlog(LOG_DEBUG, "%s: socket is closing down\n", "xbreadt");
        return -2;
    }
    if (fb->fd < 0 && !fb->ssl) {
        xlog(LOG_WARNING, "%s: no socket\n", "xbreadt");
        return -2;
    }
    int want = sz < 0 ? -sz : sz;
    bool readahead = sz >= 0;
    if (buffered(fb) >= want) {
        std::memcpy(ptr, fb->rbuf + fb->rinx, static_cast<size_t>(want));
        fb->rinx += want;
        return want;
    }
    make_nonblocking(fb);
    int got = 0;
    bool timedout = false, closed = false;
    for (;;) {
        int avail = buffered(fb);
        if (avail >= want - got)
            break;
        // Hands over what is buffered before refilling. Wanting 10 with 4 buffered sets got to 4;
        // if the next read brings 20, the loop ends, the last 6 are copied below and 14 stay for
        // later calls.
        if (avail > 0) {
            std::memcpy(ptr + got, fb->rbuf + fb->rinx, static_cast<size_t>(avail));
            got += avail;
        }
        fb->rinx = fb->n = 0;
        // Spill bytes come before the socket's; going round again lets buffered() load them.
        if (spilled(fb) > 0)
            continue;
        if (deadline_remains(deadline, nullptr) != 0) {
            timedout = true;
            break;
        }
        int w = wait_input(fb, deadline);
        if (w != 1) {
            xlog(LOG_DEBUG2, "%s: iopoll returns %d at %d for fd %d, errno=%d\n", "xbreadt", w, got, fb->fd, errno);
            if (w == 0)
                timedout = true;
            else
                closed = true;
            break;
        }
        int size = readahead ? FB_BUFSIZE : std::min(want - got, FB_BUFSIZE);
        int r = fb->ssl ? ssl_read(fb->ssl, fb->rbuf, size) : static_cast<int>(read(fb->fd, fb->rbuf, size));
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            /* Nothing readable after all: wait again, unless the caller
             * asked not to wait. */
            if (!deadline) {
                timedout = true;
                break;
            }
            continue;
        }
        fb->n = r;
        if (r <= 0) {
            closed = true;
            break;
        }
    }
    if (closed) {
        if (got > 0) {
            // The bytes come first; the next call runs into the closed connection again and
            // reports it.
            xlog(LOG_DEBUG2, "%s: last read returned 0, but we have read %d, so returning that\n", "xbreadt", got);
            return got;
        }
        xlog(LOG_DEBUG, "%s: fb->n %d and size %d => return -2 and errno=%d on fd %d\n", "xbreadt", fb->n, sz,
             errno, fb->fd);
        return -2;
    }
    if (!timedout) {
        int rest = want - got;
        std::memcpy(ptr + got, fb->rbuf + fb->rinx, static_cast<size_t>(rest));
        fb->rinx += rest;
        return want;
    }
    return got > 0 ? got : -1;
}

// Reads up to a newline or NUL byte, drops carriage returns and returns the length stored, 0 for
// an empty line. buf needs maxlength + 1 bytes for the terminator. A longer line is returned in
// part, and its rest stays for the next call. On failure buf holds, terminated, what came so far.
int nread_linet(BUFF* fb, char* buf, int maxlength, const deadline_t* deadline)
{
    if (!buf || maxlength < 0)
        return -1;
    int stored = 0;
    while (stored < maxlength) {
        char c;
        int r = take_byte(fb, deadline, &c);
        if (r < 0) {
            buf[stored] = '\0';
            return r;
        }
        if (c == '\r')
            continue;
        if (c == '\n' || c == '\0')
            break;
        buf[stored++] = c;
    }
    buf[stored] = '\0';
    return stored;
}

int nread_line(BUFF* fb, char* buf, int maxlength)
{
    deadline_t deadline;
    deadline_init(50, &deadline);
    return nread_linet(fb, buf, maxlength, &deadline);
}

int vbuf_readline(vbuf_t* vbuf, BUFF* fb, const deadline_t* deadline)
{
    if (!vbuf)
        return 0;
    vbuf_init(vbuf);
    char piece[LINE_PIECE + 1];
    for (;;) {
        int r = nread_linet(fb, piece, LINE_PIECE, deadline);
        if (r < 0)
            return r;
        vbuf_append2(vbuf, piece, r);
        // A line of 2500 bytes comes as 1024, 1024 and 452. One of exactly 1024 needs a second
        // round, which finds just the newline and adds 0.
        if (r < LINE_PIECE)
            return vbuf_length(vbuf);
    }
}

// Returns the bytes consumed, line end included, so an empty line gives at least 1. Text that does
// not fit is dropped but counted: with bufsize 4, "HELLO\n" leaves "HEL" and returns 6. Unlike
// nread_linet, it reads the line to its end.
int get_line(BUFF* fb, char* buf, int bufsize)
{
    if (!buf || bufsize <= 0)
        return -1;
    deadline_t deadline;
    deadline_init(50, &deadline);
    int consumed = 0, stored = 0;
    for (;;) {
        char c;
        if (take_byte(fb, &deadline, &c) < 0) {
            buf[stored] = '\0';
            return -1;
        }
        consumed++;
        if (c == '\n')
            break;
        if (c != '\r' && stored < bufsize - 1)
            buf[stored++] = c;
    }
    buf[stored] = '\0';
    return consumed;
}

int send_line(BUFF* fb, const char* message)
{
    if (!message)
        message = "";
    xlog(LOG_DEBUG, "send_line: <%s>\n", message);
    // Bytes go out one at a time, so that the pauses below fall exactly between the characters
    // around them.
    auto put = [fb](char c) { return xbwrite(fb, &c, 1) == 1; };
    bool ok = true;
    for (const char* p = message; *p && ok; p++) {
        // A backslash that ends the message has nothing to escape and is sent as it is.
        if (*p != '\\' || !p[1]) {
            ok = put(*p);
            continue;
        }
        char esc = *++p;
        switch (esc) {
        case '0':
            // Two digits after the 0 give a byte in decimal: "\065" sends 6 * 10 + 5 = 65, an 'A'.
            // The second digit is looked at only if the first is one, so the test stops at the end
            // of the string.
            if (std::isdigit(static_cast<unsigned char>(p[1])) && std::isdigit(static_cast<unsigned char>(p[2]))) {
                ok = put(static_cast<char>(((p[1] - '0') * 10 + (p[2] - '0')) % 256));
                p += 2;
            } else {
                ok = put('\\') && put('0');
            }
            break;
        case 'd':
            xpause(2000);
            break;
        case 'p':
            xpause(1000);
            break;
        case 'c':
            break;
        case 'n':
            ok = put('\n');
            break;
        case 'r':
            ok = put('\r');
            break;
        default:
            ok = put('\\');
            break;
        }
    }
    // The closing carriage return is sent only if all before it went out.
    if (ok)
        ok = put('\r');
    return ok ? 0 : -1;
}

/* Polling. */

int io_poll(int fd, int for_writing, int secs, int usecs)
{
    deadline_t deadline;
    deadline_init_usecs(secs, usecs, &deadline);
    int timeout = secs * 1000 + (usecs + 999) / 1000;
    short wanted = for_writing ? POLLOUT : POLLIN;
    int failcount = 0;
    for (;;) {
        struct pollfd p = {fd, wanted, 0};
        // A poll that succeeds need not touch errno; clearing it keeps an older error out of err.
        errno = 0;
        int rc = poll(&p, 1, timeout);
        int err = errno;
        xlog(LOG_DEBUG2,
             "%s: checked fd %d for %s with timeout %dms, got rc %d failmask 0x%02x match 0x%02x value 0x%02x "
             "errno %d failcount %d\n",
             "io_poll", fd, for_writing ? "writing" : "reading", timeout, rc, p.revents & 0x38, p.revents & wanted,
             p.revents, err, failcount);
        if (rc < 0) {
            if (err != EINTR && err != EAGAIN) {
                errno = err;
                return rc;
            }
            if (err == EAGAIN)
                xpause(1);
            if (deadline_remains(&deadline, nullptr) != 0)
                return 0;
            // After ten failures in a row, a pause keeps repeated interruptions from using up the
            // processor.
            if (++failcount > 10)
                xpause(10);
            continue;
        }
        // Unlike in wait_input, an error or hang-up wins even when input is waiting, so -2 does
        // not mean that everything was read.
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (err != EINPROGRESS)
                errno = EBADF;
            return -2;
        }
        errno = err;
        return (p.revents & wanted) ? 1 : 0;
    }
}

/* Serial lines. */

int get_speed(int baud)
{
    static constexpr struct {
        int rate;
        speed_t code;
    } speeds[] = {
        {110, B110},         {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},
        {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
        {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
        {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    // Only exact rates match: 9600 gives the code B9600, while 14400 is not listed and gives -1.
    for (const auto& s : speeds)
        if (s.rate == baud)
            return static_cast<int>(s.code);
    return -1;
}

int set_termio(int fd, IoData* FD)
{
    if (!FD)
        return -1;
    int speed = get_speed(FD->baud);
    if (speed < 0) {
        xlog(LOG_ERROR, "%s: unsupported speed %d on fd %d\n", "set_termio", FD->baud, fd);
        return -1;
    }
    struct termios t;
    if (tcgetattr(fd, &t) != 0) {
        xlog(LOG_ERROR, "%s: tcgetattr failed on fd %d, errno=%d\n", "set_termio", fd, errno);
        return -1;
    }
    bool even = FD->parity == 'E' || FD->parity == 'e';
    bool odd = FD->parity == 'O' || FD->parity == 'o';
    // Replaces the control flags as a whole. CLOCAL ignores the modem status lines, and any
    // databits other than 7 counts as 8.
    t.c_cflag = static_cast<tcflag_t>(speed) | CREAD | HUPCL | CLOCAL | (FD->databits == 7 ? CS7 : CS8);
    if (even || odd)
        t.c_cflag |= PARENB;
    // PARENB alone means even parity; odd needs both flags.
    if (odd)
        t.c_cflag |= PARODD;
    t.c_iflag = IGNBRK | IGNPAR;
    if (even || odd)
        t.c_iflag |= ISTRIP;
    t.c_oflag = 0;
    // No line editing, echo or signal characters: input arrives byte by byte as sent.
    t.c_lflag = 0;
    // A blocking read returns as soon as one byte is there, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, static_cast<speed_t>(speed));
    cfsetospeed(&t, static_cast<speed_t>(speed));
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        xlog(LOG_ERROR, "%s: tcsetattr failed on fd %d, errno=%d\n", "set_termio", fd, errno);
        return -1;
    }
    return 0;
}

// Modes 0 to 3 set software flow control: none, output only, input only, both. Modes 5 and 6 make
// the line heed or ignore the modem status lines. Any other value, 4 included, changes nothing and
// returns 0.
int set_flow(int fd, int mode)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    switch (mode) {
    case 0:
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
        break;
    case 1:
        t.c_iflag = (t.c_iflag & ~static_cast<tcflag_t>(IXOFF)) | IXON;
        break;
    case 2:
        t.c_iflag = (t.c_iflag & ~static_cast<tcflag_t>(IXON)) | IXOFF;
        break;
    case 3:
        t.c_iflag |= IXON | IXOFF;
        break;
    case 5:
        t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
        break;
    case 6:
        t.c_cflag |= CLOCAL;
        break;
    default:
        return 0;
    }
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

// Drops DTR, pauses and raises it again, which commonly makes a modem hang up. The caller is
// blocked meanwhile.
void toggle_dtr(int fd)
{
    int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIC, &dtr);
    xpause(1000);
    ioctl(fd, TIOCMBIS, &dtr);
}

/* The start-up pipe. */

int nread(int fd, void* buf, int size)
{
    auto* p = static_cast<char*>(buf);
    int got = 0, empty = 0;
    while (got < size) {
        /* A hang-up still lets the bytes written before it be read: the
         * read, not the poll, tells the end. */
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, 60000);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return rc;
        }
        // The timeout is no limit; the wait goes on until bytes arrive or the other end closes.
        if (rc == 0)
            continue;
        ssize_t r = read(fd, p + got, static_cast<size_t>(size - got));
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        if (r == 0) {
            // Twenty empty reads over the whole call count as the end. The result is then shorter
            // than size, possibly 0, which callers must check.
            if (++empty >= 20)
                return got;
            continue;
        }
        got += static_cast<int>(r);
    }
    return size;
}

int nwrite(int fd, const void* buf, int size)
{
    const auto* p = static_cast<const char*>(buf);
    int done = 0;
    while (done < size) {
        // Only a timeout repeats the wait, without limit. An error or hang-up goes on to the
        // write, which reports the actual failure.
        if (io_poll(fd, 1, 5, 0) == 0)
            continue;
        ssize_t r;
        {
            SigpipeGuard nosignal;
            r = write(fd, p + done, static_cast<size_t>(size - done));
        }
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            xlog(LOG_DEBUG2, "%s: write returned %d errno %d\n", "nwrite", static_cast<int>(r), errno);
            return -1;
        }
        done += static_cast<int>(r);
    }
    return size;
}
