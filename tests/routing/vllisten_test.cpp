// The node listener on a loopback port: an NNG push socket's messages are
// read; raw connections that greet wrongly, send a stranger's message
// too long, or a known node's message longer than 1 MiB are closed; a
// message that comes a few bytes at a time, and an empty one, are read
// whole; a connection whose message came from a trusted node (the
// deliver says so) may send longer ones.
#include "routing/vllisten.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/push.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "base/listtype.h"
#include "base/ll.h"
#include "base/threadtype.h"
#include "routing/veltrum.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

// Held by record and by received around each use of got, since messages arrive while the test body
// is polling for them.
std::mutex got_lock;
std::vector<std::string> got;

// Records the message; one that starts "trusted" came from a trusted node.
int record(void*, const unsigned char* msg, size_t len)
{
    // Pointer and length are used together, so an empty message or one holding zero octets is kept
    // exactly.
    std::string m(reinterpret_cast<const char*>(msg), len);
    std::lock_guard<std::mutex> guard(got_lock);
    got.push_back(m);
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    return m.rfind("trusted", 0) == 0 ? 1 : 0;
}

bool received(const std::string& m)
{
    std::lock_guard<std::mutex> guard(got_lock);
    for (const auto& g : got)
        if (g == m)
            return true;
    return false;
}

std::string greeting(unsigned proto)
{
    // The length 4 is needed because the literal starts with a zero octet and would otherwise give
    // an empty string. The protocol number follows with its high octet first, so 0x50 gives 00 50,
    // and two zero octets bring the greeting to eight.
    return std::string("\0SP\0", 4) + static_cast<char>(proto >> 8) + static_cast<char>(proto & 0xff) +
           std::string(2, '\0');
}

std::string framed(const std::string& body, uint64_t len)
{
    // The length goes out as eight octets, highest first, and need not match the body: framed("x",
    // 65537) announces 00 00 00 00 00 01 00 01 and sends one octet, so a limit is tested without
    // sending that much.
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((len >> shift) & 0xff));
    return out + body;
}

// A connection from 127.0.0.1 to port, with its greeting sent.
int connect_to(int port, const std::string& hello)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& octets)
{
    return send(fd, octets.data(), octets.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(octets.size());
}

// Whether the listener closed the connection (its greeting is read).
bool closed(int fd)
{
    // What the listener sent is drained first, as the end of the stream shows up only after the
    // pending bytes.
    char buf[64];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            continue;
        // Zero is an orderly close and an error such as a reset counts as closed too; EAGAIN or
        // EWOULDBLOCK means the connection is open with nothing to read.
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

class NodeListener : public ::testing::Test {
protected:
    static void SetUpTestSuite() { list_add_registrar(LISTTYPE_LL, ll_register); }
    void SetUp() override
    {
        zekthread_init();
        std::lock_guard<std::mutex> guard(got_lock);
        got.clear();
    }
    void TearDown() override
    {
        // The test's ends are closed and the listener stopped before the thread support it was
        // started under is shut down.
        for (int fd : fds)
            close(fd);
        vl_listener_stop(listener);
        zekthread_shutdown();
    }
    zektest::LogSink log;
    vl_listener_t* listener = nullptr;
    std::vector<int> fds;
};

TEST_F(NodeListener, ReadsWhatPeersSendAndClosesWhatTheyMayNot)
{
    int port = zektest::free_port();
    listener = vl_listener_start(("tcp://127.0.0.1:" + std::to_string(port)).c_str(), record, nullptr);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(vl_listener_start("udp://127.0.0.1:1", record, nullptr), nullptr);

    nng_socket push;
    ASSERT_EQ(nng_push0_open(&push), 0);
    // A listener that does not read makes the send fail after ten seconds instead of hanging the
    // test.
    ASSERT_EQ(nng_socket_set_ms(push, NNG_OPT_SENDTIMEO, 10000), 0);
    ASSERT_EQ(nng_dial(push, ("tcp://127.0.0.1:" + std::to_string(port)).c_str(), nullptr, 0), 0);
    std::string hello = "from a push socket";
    ASSERT_EQ(nng_send(push, hello.data(), hello.size(), 0), 0);
    // The push socket is closed after the message has arrived, because closing it earlier could
    // discard what is still queued.
    ASSERT_TRUE(zektest::poll_until([&] { return received(hello); }));
    nng_close(push);

    const std::string push_greeting = greeting(0x50);
    const std::string small = std::string(100, 's');
    // 200007 octets: over the stranger's 64 KiB, under the known node's 1 MiB.
    const std::string known_long = "trusted" + std::string(200000, 'k');
    struct {
        const char* label;
        std::string greeting;
        std::vector<std::string> parts; // sent one after the other
        const char* delivered;          // the message read, or nullptr
        bool closes;
    } cases[] = {
        {"a pair socket's greeting", greeting(0x10), {framed(small, small.size())}, nullptr, true},
        {"a greeting that is not one", std::string("GET / HT"), {framed(small, small.size())}, nullptr, true},
        {"a stranger's message over 64 KiB", push_greeting, {framed("x", 65537)}, nullptr, true},
        {"an empty message", push_greeting, {framed("", 0), framed("after", 5)}, "after", false},
        {"a message a few bytes at a time",
         push_greeting,
         {framed("", 11), "a f", "ew by", "tes"},
         "a few bytes",
         false},
        {"a known node's long message",
         push_greeting,
         {framed("trusted", 7), framed(known_long, known_long.size())},
         "long",
         false},
        {"a known node's message over 1 MiB",
         push_greeting,
         {framed("trusted", 7), framed("x", (1 << 20) + 1)},
         nullptr,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int fd = connect_to(port, c.greeting);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        // The result is not checked, since the listener may close the connection before the last
        // part is written.
        for (const auto& part : c.parts)
            send_all(fd, part);
        if (c.delivered != nullptr) {
            // "long" in the table stands for known_long, which is too big to write there.
            std::string want = std::string(c.delivered) == "long" ? known_long : c.delivered;
            ASSERT_TRUE(zektest::poll_until([&] { return received(want); }));
        }
        // A close is polled for because it takes a moment. The cases that stay open have waited
        // for their message above, so one look is enough.
        if (c.closes)
            ASSERT_TRUE(zektest::poll_until([&] { return closed(fd); }));
        else
            EXPECT_FALSE(closed(fd));
    }
    EXPECT_FALSE(received(small)) << "a connection that greets wrongly is read";
    EXPECT_TRUE(received("")) << "an empty message is read";
    EXPECT_EQ(log.count("refused a message of 65537 bytes from 127.0.0.1, not yet known as a node", "veltrum"), 1);
    EXPECT_EQ(vl_listener_unknown_bytes(listener), 0u);
}

}  // namespace
