#include "base/io.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/peer.h"

namespace {

using namespace std::chrono_literals;

/* A connected pair of loopback TCP sockets: `ours` goes into the buffer
 * under test, `peer` plays the other end. */
class TcpPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(l, 1), 0);
        socklen_t len = sizeof sa;
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
        ours = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(ours, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        peer = accept(l, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        close(l);
        fb = fb_create(ours);
    }
    void TearDown() override
    {
        if (fb) {
            xbclose(fb);
            fb_destroy(fb);
        }
        if (peer >= 0)
            close(peer);
    }
    void send_peer(const std::string& bytes)
    {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    /* Exactly n bytes from the peer's end (the sender may write them one
     * at a time). */
    std::string peer_reads(size_t n)
    {
        std::string got;
        char piece[256];
        while (got.size() < n) {
            ssize_t r = read(peer, piece, std::min(sizeof piece, n - got.size()));
            if (r <= 0)
                break;
            got.append(piece, static_cast<size_t>(r));
        }
        return got;
    }
    /* Bytes still waiting in our socket, not yet taken by the buffer. */
    int unread_in_socket()
    {
        int n = 0;
        ioctl(ours, FIONREAD, &n);
        return n;
    }
    static deadline_t in_tenths(int tenths)
    {
        deadline_t d;
        deadline_init(tenths, &d);
        return d;
    }

    int ours = -1, peer = -1;
    BUFF* fb = nullptr;
};

std::string contents(const vbuf_t* b) { return std::string(vbuf_tostring(b), static_cast<size_t>(vbuf_length(b))); }

/* fd_read_until goes through a descriptor; the fixture's buffer is handed
 * to one for these cases. */
class ReadUntil : public TcpPair {
protected:
    void SetUp() override
    {
        TcpPair::SetUp();
        FD = fd_create();
        fd_fb_create(FD, ours);
        fb_destroy(fb);
        fb = nullptr;
        vbuf_init0(&out);
    }
    void TearDown() override
    {
        BUFF* b = fd_fb_get_for_close(FD);
        fd_fb_release(FD, b);
        fd_fb_release(FD, b);
        fd_free(FD);
        vbuf_freeptr(&out);
        TcpPair::TearDown();
    }
    IoData* FD = nullptr;
    vbuf_t out;
};

TEST_F(ReadUntil, StopByteAndLimit)
{
    struct Case {
        const char* label;
        std::string input;
        char stop;
        int maxlen;
        int result;
        std::string stored;
    } cases[] = {
        {"two bytes before the stop fit a limit of 3", "ab;", ';', 3, 2, "ab"},
        {"the third byte is no stop byte", "abc;", ';', 3, -1, "abc"},
        {"stop byte first", ";", ';', 1, 0, ""},
        {"one byte with a limit of 1", "a;", ';', 1, -1, "a"},
        {"no limit", "hello world;", ';', -1, 11, "hello world"},
        {"NUL as stop byte", std::string("ab\0", 3), '\0', -1, 2, "ab"},
        {"fixed length takes any byte", std::string("0;\x03\x00\xff\n789", 10) + "tail", static_cast<char>(-1), 10,
         10, std::string("0;\x03\x00\xff\n789", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        send_peer(c.input);
        deadline_t d = in_tenths(20);
        EXPECT_EQ(fd_read_until(FD, &out, c.stop, c.maxlen, &d), c.result);
        EXPECT_EQ(contents(&out), c.stored);
        /* Start each case on an empty stream. */
        deadline_t none = in_tenths(1);
        fd_read_until(FD, nullptr, static_cast<char>(-1), 64, &none);
    }
}

TEST_F(ReadUntil, LongRecordAcrossManyReads)
{
    std::string record(20000, 'x');
    for (size_t i = 0; i < record.size(); i += 97)
        record[i] = static_cast<char>('a' + i % 26);
    std::thread writer([&] {
        for (size_t i = 0; i < record.size(); i += 1500)
            send_peer(record.substr(i, 1500));
        send_peer("\x03next");
    });
    deadline_t d = in_tenths(50);
    EXPECT_EQ(fd_read_until(FD, &out, '\x03', -1, &d), static_cast<int>(record.size()));
    writer.join();
    EXPECT_EQ(contents(&out), record);
    EXPECT_EQ(fd_read_until(FD, &out, static_cast<char>(-1), 4, &d), 4);
    EXPECT_EQ(contents(&out), "next");
}

TEST_F(ReadUntil, WithoutDeadlineOnlyBufferedBytesCount)
{
    send_peer("abc");
    deadline_t d = in_tenths(20);
    ASSERT_EQ(fd_read_until(FD, &out, static_cast<char>(-1), 1, &d), 1);
    /* "bc" is buffered now, but no stop byte: nothing is taken. */
    EXPECT_EQ(fd_read_until(FD, &out, ';', -1, nullptr), -1);
    EXPECT_EQ(fd_read_until(FD, &out, static_cast<char>(-1), 3, nullptr), -1);
    EXPECT_EQ(fd_read_until(FD, &out, static_cast<char>(-1), 2, nullptr), 2);
    EXPECT_EQ(contents(&out), "bc");
}

TEST_F(ReadUntil, SkipUntilDiscards)
{
    send_peer("garbage\x02" "frame");
    deadline_t d = in_tenths(20);
    EXPECT_EQ(fd_skip_until(FD, '\x02', &d), 7);
    EXPECT_EQ(fd_read_until(FD, &out, static_cast<char>(-1), 5, &d), 5);
    EXPECT_EQ(contents(&out), "frame");
}

TEST_F(TcpPair, NoReadAheadLeavesTheRestInTheSocket)
{
    send_peer(std::string(100, 'q'));
    ASSERT_TRUE(zektest::poll_until([&] { return unread_in_socket() == 100; }));
    char buf[8];
    deadline_t d = in_tenths(20);
    EXPECT_EQ(xbreadt(fb, buf, -4, &d), 4);
    EXPECT_EQ(unread_in_socket(), 96);
    EXPECT_EQ(xbreadt(fb, buf, 4, &d), 4);
    EXPECT_EQ(unread_in_socket(), 0) << "a positive size reads ahead";
}

TEST_F(TcpPair, PeerClosingMidwayGivesWhatCameThenClosed)
{
    send_peer("abc");
    close(peer);
    peer = -1;
    char buf[10];
    deadline_t d = in_tenths(30);
    EXPECT_EQ(xbreadt(fb, buf, 10, &d), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(xbreadt(fb, buf, 10, &d), -2);
}

TEST_F(TcpPair, TimeOutKeepsEveryByte)
{
    char buf[10];
    deadline_t d = in_tenths(2);
    EXPECT_EQ(xbreadt(fb, buf, 10, &d), -1) << "nothing came";
    send_peer("1234");
    d = in_tenths(2);
    EXPECT_EQ(xbreadt(fb, buf, 10, &d), 4) << "a time-out hands over what came";
    EXPECT_EQ(std::string(buf, 4), "1234");
    send_peer("567890");
    d = in_tenths(20);
    EXPECT_EQ(xbreadt(fb, buf, 6, &d), 6);
    EXPECT_EQ(std::string(buf, 6), "567890");
}

TEST_F(TcpPair, NullDeadlineNeverWaits)
{
    char buf[4];
    EXPECT_EQ(xbreadt(fb, buf, 4, nullptr), -1);
    send_peer("wxyz");
    ASSERT_TRUE(zektest::poll_until([&] { return unread_in_socket() == 4; }));
    EXPECT_EQ(xbreadt(fb, buf, 4, nullptr), 4);
}

TEST_F(TcpPair, MissingBufferOrSocketReadsAsClosed)
{
    char buf[4];
    EXPECT_EQ(xbreadt(nullptr, buf, 4, nullptr), -2);
    BUFF* none = fb_create(-1);
    EXPECT_EQ(xbreadt(none, buf, 4, nullptr), -2);
    EXPECT_EQ(fb_isvalid(none), 0);
    EXPECT_EQ(xbwrite(none, "x", 1), -1);
    fb_destroy(none);
    EXPECT_EQ(fb_isvalid(fb), 1);
}

TEST_F(TcpPair, Lines)
{
    send_peer("AT\r\nOK");
    char line[64];
    deadline_t d = in_tenths(20);
    EXPECT_EQ(nread_linet(fb, line, 63, &d), 2);
    EXPECT_STREQ(line, "AT");
    char rest[2];
    EXPECT_EQ(xbreadt(fb, rest, 2, nullptr), 2) << "O and K stay buffered";
    EXPECT_EQ(std::string(rest, 2), "OK");

    send_peer("abcdef\n");
    EXPECT_EQ(nread_linet(fb, line, 3, &d), 3);
    EXPECT_STREQ(line, "abc");
    EXPECT_EQ(nread_linet(fb, line, 3, &d), 3);
    EXPECT_STREQ(line, "def");
    EXPECT_EQ(nread_linet(fb, line, 3, &d), 0) << "the LF of the cut line";

    send_peer(std::string("zero\0after\n", 11));
    EXPECT_EQ(nread_linet(fb, line, 63, &d), 4);
    EXPECT_EQ(nread_linet(fb, line, 63, &d), 5);
    EXPECT_STREQ(line, "after");
}

TEST_F(TcpPair, LinesOfAnyLength)
{
    vbuf_t v;
    vbuf_init0(&v);
    struct Case {
        const char* label;
        size_t length;
    } cases[] = {{"short", 5}, {"exactly one piece", 1024}, {"several pieces", 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text(c.length, 'L');
        send_peer(text + "\r\n");
        deadline_t d = in_tenths(20);
        EXPECT_EQ(vbuf_readline(&v, fb, &d), static_cast<int>(c.length));
        EXPECT_EQ(contents(&v), text);
    }
    deadline_t d = in_tenths(1);
    EXPECT_EQ(vbuf_readline(&v, fb, &d), -1);
    EXPECT_EQ(vbuf_readline(nullptr, fb, &d), 0);
    vbuf_freeptr(&v);
}

TEST_F(TcpPair, GetLineRespectsTheBufferSize)
{
    char buf[5];
    send_peer("LONGLINE\r\nOK\n");
    EXPECT_EQ(get_line(fb, buf, sizeof buf), 10) << "everything up to LF is consumed";
    EXPECT_STREQ(buf, "LONG");
    EXPECT_EQ(get_line(fb, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "OK");
    send_peer("NOLF");
    close(peer);
    peer = -1;
    EXPECT_EQ(get_line(fb, buf, sizeof buf), -1);
    EXPECT_EQ(get_line(fb, buf, 0), -1);
}

TEST_F(TcpPair, SendLineEscapes)
{
    struct Case {
        const char* label;
        const char* message;
        std::string sent;
    } cases[] = {
        {"plain command", "ATZ", "ATZ\r"},
        {"decimal byte", "A\\065\\026", std::string("AA\x1a\r")},
        {"line ends", "x\\ny\\rz", "x\ny\rz\r"},
        {"\\c sends nothing", "AT\\c", "AT\r"},
        {"unknown escape keeps the backslash", "a\\qb", "a\\b\r"},
        {"backslash at the end", "end\\", "end\\\r"},
        {"\\0 without two digits", "x\\0", "x\\0\r"},
        {"\\0 with non-digits", "x\\0ab", "x\\0ab\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(send_line(fb, c.message), 0);
        EXPECT_EQ(peer_reads(c.sent.size()), c.sent);
    }
}

TEST_F(TcpPair, SendLinePausesOnD)
{
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(send_line(fb, "AT\\d+++"), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(peer_reads(6), "AT+++\r");
}

TEST_F(TcpPair, WriteCompletesEveryByte)
{
    /* Far more than the socket buffers hold: the write must wait for the
     * slow reader instead of reporting a short write as done. */
    std::string big(8 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 31 % 251);
    std::string received;
    std::thread reader([&] {
        char piece[65536];
        ssize_t r;
        while (received.size() < big.size() && (r = read(peer, piece, sizeof piece)) > 0)
            received.append(piece, static_cast<size_t>(r));
    });
    EXPECT_EQ(xbwrite(fb, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    reader.join();
    EXPECT_TRUE(received == big);
}

TEST_F(TcpPair, WriteFailsWhenThePeerTakesNothing)
{
    int saved = io_tunables.write_timeout;
    io_tunables.write_timeout = 3;
    std::string big(16 * 1024 * 1024, 'w');
    EXPECT_EQ(xbwrite(fb, big.data(), static_cast<int>(big.size())), -1) << "a short write is no success";
    io_tunables.write_timeout = saved;
}

TEST_F(TcpPair, WriteToAClosedPeerFails)
{
    close(peer);
    peer = -1;
    std::string big(1024 * 1024, 'c');
    /* The first bytes may still be taken; the reset ends the write. */
    int r = 0;
    for (int i = 0; i < 5 && r >= 0; i++)
        r = xbwrite(fb, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(r, -1);
}

TEST(IoPoll, Results)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(io_poll(p[0], 0, 0, 100000), 0) << "nothing to read";
    EXPECT_EQ(io_poll(p[1], 1, 1, 0), 1) << "room to write";
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(io_poll(p[0], 0, 1, 0), 1);
    close(p[0]);
    close(p[1]);
    errno = 0;
    EXPECT_EQ(io_poll(p[0], 0, 1, 0), -2) << "closed descriptor";
    EXPECT_EQ(errno, EBADF);
}

TEST(Descriptor, AbortRefusesNewUsersAndCloseWaitsForTheLast)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    IoData* FD = fd_create();
    fd_fb_create(FD, sv[0]);
    EXPECT_EQ(fd_write(FD, "hi", -1), 0);
    char got[2];
    ASSERT_EQ(read(sv[1], got, 2), 2);

    BUFF* user = fd_fb_get(FD);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(FD->refcount, 2);
    fd_abort(FD);
    EXPECT_EQ(fd_write(FD, "x", 1), -2);
    EXPECT_EQ(fd_fb_get(FD), nullptr);
    deadline_t d;
    deadline_init(5, &d);
    EXPECT_EQ(fd_read_until(FD, nullptr, '\n', -1, &d), -2);

    BUFF* closer = fd_fb_get_for_close(FD);
    ASSERT_EQ(closer, user);
    fd_fb_release(FD, closer);
    fd_fb_release(FD, closer);
    struct pollfd p = {sv[1], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a user still holds the socket open";
    EXPECT_EQ(FD->fb, user);

    fd_fb_release(FD, user);
    EXPECT_EQ(FD->fb, nullptr);
    EXPECT_EQ(read(sv[1], got, 1), 0) << "the last release closed the socket";
    EXPECT_EQ(fd_write(FD, "x", 1), -2) << "no buffer";

    int again[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, again), 0);
    fd_fb_create(FD, again[0]);
    EXPECT_EQ(FD->flags, 0) << "a new connection clears the abort mark";
    EXPECT_EQ(fd_write(FD, "ok", 2), 0);
    BUFF* b = fd_fb_get_for_close(FD);
    fd_fb_release(FD, b);
    fd_fb_release(FD, b);
    fd_free(FD);
    close(sv[1]);
    close(again[1]);
    fd_free(nullptr);
}

TEST(Descriptor, WriteOfNothing)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    IoData* FD = fd_create();
    EXPECT_EQ(fd_write(FD, "x", 1), -2) << "no buffer yet";
    fd_fb_create(FD, sv[0]);
    EXPECT_EQ(fd_write(FD, nullptr, 5), 0);
    EXPECT_EQ(fd_write(FD, "", -1), 0);
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "abc");
    EXPECT_EQ(fd_write_vbuf(FD, &v), 0);
    vbuf_freeptr(&v);
    char got[3];
    ASSERT_EQ(read(sv[1], got, 3), 3);
    BUFF* b = fd_fb_get_for_close(FD);
    fd_fb_release(FD, b);
    fd_fb_release(FD, b);
    fd_free(FD);
    close(sv[1]);
}

TEST(Descriptor, PrereadBytesComeBeforeTheSocket)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    IoData* FD = fd_create();
    fd_fb_create_preread(FD, sv[0], "HELO a\r\nMA", 10);
    EXPECT_EQ(fd_input_buffered(FD), 10);
    ASSERT_EQ(write(sv[1], "IL\r\n", 4), 4);
    deadline_t deadline;
    deadline_init(5, &deadline);
    vbuf_t line;
    vbuf_init0(&line);
    EXPECT_EQ(fd_read_until(FD, &line, '\n', -1, &deadline), 7);
    EXPECT_STREQ(vbuf_tostring(&line), "HELO a\r");
    EXPECT_EQ(fd_read_until(FD, &line, static_cast<char>(0x80), 6, &deadline), 6) << "the pre-read bytes join the socket's";
    EXPECT_STREQ(vbuf_tostring(&line), "MAIL\r\n");
    vbuf_freeptr(&line);
    BUFF* b = fd_fb_get_for_close(FD);
    fd_fb_release(FD, b);
    fd_fb_release(FD, b);
    fd_free(FD);
    close(sv[1]);
}

TEST(StartPipe, ExactCountsAndAnEarlyEnd)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string message = "0 started";
    std::thread writer([&] {
        for (char c : message)
            ASSERT_EQ(nwrite(p[1], &c, 1), 1);
    });
    char buf[32] = {};
    EXPECT_EQ(nread(p[0], buf, static_cast<int>(message.size())), static_cast<int>(message.size()));
    writer.join();
    EXPECT_EQ(std::string(buf), message);

    ASSERT_EQ(nwrite(p[1], "12", 2), 2);
    close(p[1]);
    EXPECT_EQ(nread(p[0], buf, 8), 2) << "the writer went away after two bytes";
    close(p[0]);

    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    EXPECT_EQ(nwrite(p[1], "0", 1), -1) << "the reader went away: a failure, not a signal";
    BUFF* fb = fb_create(p[1]);
    EXPECT_EQ(xbwrite(fb, "0", 1), -1);
    xbclose(fb);
    fb_destroy(fb);
}

TEST(Serial, Speeds)
{
    struct Case {
        int baud;
        int code;
    } cases[] = {{110, B110},         {9600, B9600},     {115200, B115200}, {460800, B460800},
                 {4000000, B4000000}, {1800, -1},        {0, -1},           {-9600, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(get_speed(c.baud), c.code) << c.baud;
}

/* A pseudo-terminal pair from socat: `line` is the device the code under
 * test drives, `other` the far end. */
class SerialLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        peer = std::make_unique<zektest::Peer>(std::vector<std::string>{
            "socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"});
        auto ptys = peer->wait_for("PTY is ", 2);
        ASSERT_EQ(ptys.size(), 2u) << peer->err();
        /* socat relays only once both ends are announced. */
        ASSERT_TRUE(zektest::poll_until([&] { return peer->err().find("starting data transfer") != std::string::npos; }));
        line = open(ptys[0].c_str(), O_RDWR | O_NOCTTY);
        other = open(ptys[1].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(line, 0);
        ASSERT_GE(other, 0);
        FD = fd_create();
        FD->baud = 9600;
        FD->databits = 8;
    }
    void TearDown() override
    {
        fd_free(FD);
        if (line >= 0)
            close(line);
        if (other >= 0)
            close(other);
    }
    termios settings()
    {
        termios t{};
        tcgetattr(line, &t);
        return t;
    }

    std::unique_ptr<zektest::Peer> peer;
    int line = -1, other = -1;
    IoData* FD = nullptr;
};

TEST_F(SerialLine, RawSettings)
{
    /* A pseudo-terminal keeps speed, modes and input flags, but always
     * reports 8 data bits without parity: parity shows only in ISTRIP. */
    struct Case {
        const char* label;
        int baud, databits, parity;
        bool strip;
    } cases[] = {
        {"9600 8N1", 9600, 8, 'N', false},
        {"115200 7E1", 115200, 7, 'E', true},
        {"19200 8O1", 19200, 8, 'o', true},
        {"4800 8N1, lower-case n is no parity", 4800, 8, 'n', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FD->baud = c.baud;
        FD->databits = c.databits;
        FD->parity = c.parity;
        ASSERT_EQ(set_termio(line, FD), 0);
        termios t = settings();
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(get_speed(c.baud)));
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_FALSE(t.c_cflag & CSTOPB);
        EXPECT_FALSE(t.c_cflag & CRTSCTS);
        EXPECT_EQ((t.c_iflag & ISTRIP) != 0, c.strip);
        EXPECT_TRUE(t.c_iflag & IGNBRK);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

TEST_F(SerialLine, UnsupportedRateChangesNothing)
{
    ASSERT_EQ(set_termio(line, FD), 0);
    termios before = settings();
    FD->baud = 1800;
    EXPECT_EQ(set_termio(line, FD), -1);
    termios after = settings();
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(set_termio(-1, FD), -1);
}

TEST_F(SerialLine, FlowControl)
{
    ASSERT_EQ(set_termio(line, FD), 0);
    struct Case {
        int mode;
        bool ixon, ixoff, clocal;
    } cases[] = {
        {3, true, true, true}, {1, true, false, true}, {2, false, true, true},
        {0, false, false, true}, {5, false, false, false}, {6, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(set_flow(line, c.mode), 0);
        termios t = settings();
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.ixon);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.ixoff);
        EXPECT_EQ((t.c_cflag & CLOCAL) != 0, c.clocal);
    }
    termios before = settings();
    EXPECT_EQ(set_flow(line, 4), 0);
    EXPECT_EQ(settings().c_iflag, before.c_iflag);
    EXPECT_EQ(set_flow(-1, 0), -1);
}

TEST_F(SerialLine, ModemDialogue)
{
    ASSERT_EQ(set_termio(line, FD), 0);
    fd_fb_create(FD, line);
    BUFF* fb = fd_fb_get(FD);
    ASSERT_EQ(send_line(fb, "AT+CMGF=1"), 0);
    char got[16] = {};
    size_t have = 0;
    ASSERT_TRUE(zektest::poll_until([&] {
        ssize_t r = read(other, got + have, sizeof got - 1 - have);
        if (r > 0)
            have += static_cast<size_t>(r);
        return have >= 10;
    }));
    EXPECT_STREQ(got, "AT+CMGF=1\r");
    ASSERT_EQ(write(other, "\r\nOK\r\n", 6), 6);
    char answer[32];
    EXPECT_EQ(get_line(fb, answer, sizeof answer), 2) << "the empty line before the answer";
    EXPECT_EQ(get_line(fb, answer, sizeof answer), 4);
    EXPECT_STREQ(answer, "OK");
    fd_fb_release(FD, fb);
    BUFF* closing = fd_fb_get_for_close(FD);
    fd_fb_release(FD, closing);
    fd_fb_release(FD, closing);
    line = -1; /* closed with the buffer */
}

} // namespace
