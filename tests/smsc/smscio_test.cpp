// Exact reads of frames: a slow but steady peer is waited for, a silent
// one is not.
#include "smsc/smscio.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

class ReadExact : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fb = fb_create(sv[0]);
        peer = sv[1];
    }
    void TearDown() override
    {
        xbclose(fb);
        fb_destroy(fb);
        if (peer >= 0)
            close(peer);
    }
    void send(const std::string& octets) { ASSERT_EQ(write(peer, octets.data(), octets.size()), (ssize_t)octets.size()); }
    int read(char* buf, int len, int tenths)
    {
        deadline_t deadline;
        deadline_init(tenths, &deadline);
        return smsc_read_exact(fb, buf, len, &deadline);
    }

    BUFF* fb = nullptr;
    int peer = -1;
};

TEST_F(ReadExact, AllOctetsPresent)
{
    send("12345678");
    char buf[8];
    ASSERT_EQ(read(buf, 8, 10), 0);
    EXPECT_EQ(std::string(buf, 8), "12345678");
}

TEST_F(ReadExact, NothingBeforeTheDeadline)
{
    char buf[8];
    EXPECT_EQ(read(buf, 8, 1), -1);
    EXPECT_EQ(smsc_read_exact(fb, buf, 8, nullptr), -1);
}

TEST_F(ReadExact, SomeOctetsThenSilence)
{
    send("1234");
    char buf[8];
    EXPECT_EQ(read(buf, 8, 2), -2);
}

TEST_F(ReadExact, SomeOctetsThenClose)
{
    send("1234");
    close(peer);
    peer = -1;
    char buf[8];
    EXPECT_EQ(read(buf, 8, 10), -2);
}

// The peer needs longer than the span in all, but never stays silent that
// long: arriving octets restart the deadline.
TEST_F(ReadExact, ArrivingOctetsRestartTheDeadline)
{
    using namespace std::chrono_literals;
    std::thread writer([this] {
        std::this_thread::sleep_for(600ms);
        send("1234");
        std::this_thread::sleep_for(600ms);
        send("5678");
    });
    char buf[8];
    int rc = read(buf, 8, 10);
    writer.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf, 8), "12345678");
}

} // namespace
