// The send window of an outgoing UCP/EMI connector on a real zekd: a
// client hands the server 500 messages, and the scripted centre
// (tests/interop/ucp_centre.py) holds its answers until the server stops
// sending. With WINDOWSIZE 99 the centre never holds more than 99
// unanswered operations, and every message reaches it exactly once.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "smsc/ucp/ucptest.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"
#include "ucpclient.h"

namespace {

using ucpclient::Client;
using ucpclient::Frame;
using ucpclient::hex;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";
constexpr int kMessages = 500;
constexpr int kWindow = 99;

/* User alice on the incoming "ucpin" at port, routed to the outgoing
 * "centre" with a window of kWindow; general and centre are further lines
 * of the general section and of the centre's. */
void configure(const zektest::Zekd& server, int port, const std::string& centre_port, const std::string& general,
               const std::string& centre)
{
    server.dir().write("users", "alice alicepw\n");
    server.configure(general + "CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         std::to_string(port) +
                         "\nUSERS=users\nROUTE=centre\n>\n"
                         "CONNECTOR centre <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         centre_port + "\n" + centre + "WINDOWSIZE=" + std::to_string(kWindow) + "\n>\n",
                     "INFO");
}

TEST(UcpWindow, AFullWindowWaitsForTheCentreAndEveryMessageArrivesOnce)
{
    zektest::Peer centre({"python3", kPeers + "ucp_centre.py", "hold"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.err();
    int port = zektest::free_port();
    zektest::Zekd server;
    configure(server, port, centre_port[0], "", "");
    ASSERT_TRUE(server.start()) << server.output();

    Client alice(port);
    ASSERT_TRUE(alice.connected());
    ASSERT_EQ(alice.ask(60, ucptest::login_fields("alice", "1", hex("alicepw"))).field(1), "A");
    for (int i = 0; i < kMessages; i++) {
        Frame r = alice.ask(51, ucptest::fields(33, {{1, "4670000001"}, {2, "4611"}, {19, "3"},
                                                     {21, hex("message " + std::to_string(i))}}));
        ASSERT_EQ(r.field(1), "A") << i;
    }

    ASSERT_EQ(centre.wait_for("got 51 ", kMessages, zektest::kPatience).size(),
              static_cast<size_t>(kMessages))
        << centre.out();
    /* Every hold was answered: the last one too. */
    int answered = 0;
    zektest::poll_until(
        [&] {
            answered = 0;
            for (const std::string& n : centre.wait_for("outstanding ", 0, std::chrono::milliseconds(0)))
                answered += std::stoi(n);
            return answered >= kMessages;
        },
        std::chrono::seconds(30));
    std::vector<std::string> holds = centre.wait_for("outstanding ", 0, std::chrono::milliseconds(0));
    int most = 0;
    for (const std::string& n : holds)
        most = std::max(most, std::stoi(n));
    EXPECT_LE(most, kWindow);
    EXPECT_EQ(most, kWindow) << "the window filled up";
    EXPECT_EQ(answered, kMessages) << "each message was sent once";
    /* "got 51 trn=NN f1/f2/...": Msg is the 21st field. */
    std::set<std::string> texts;
    for (const std::string& line : zektest::lines_with(centre.out(), "got 51 ")) {
        std::string fields = line.substr(line.rfind(' ') + 1);
        for (int i = 0; i < 20 && fields.find('/') != std::string::npos; i++)
            fields.erase(0, fields.find('/') + 1);
        texts.insert(fields.substr(0, fields.find('/')));
    }
    EXPECT_EQ(texts.size(), static_cast<size_t>(kMessages));
    EXPECT_EQ(server.stop(), 0);
    zektest::expect_clean_output(server);
}

/* The session's frames as they come, split at '/' (the checksum kept). */
std::vector<std::string> split_frame(const std::string& text)
{
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
        size_t slash = text.find('/', from);
        parts.push_back(text.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos)
            return parts;
        from = slash + 1;
    }
}

/* A client that keeps a whole window of submissions with notifications in
 * flight learns each message's id from the ACK of its 51 and matches the
 * 53 by that id as it arrives: no 53 may come before that ACK, with the
 * reports made the moment the centre took each message. */
TEST(UcpWindow, EachNotificationFollowsTheAnswerThatGaveItsId)
{
    zektest::Peer centre({"python3", kPeers + "ucp_centre.py"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.err();
    int port = zektest::free_port();
    zektest::Zekd server;
    /* Without report support on the centre's side, the report of each
     * message is made as soon as the centre acknowledged it. */
    configure(server, port, centre_port[0], "DLR_DELAY=0\n", "DLR_SUPPORT=0\n");
    ASSERT_TRUE(server.start()) << server.output();

    int fd = zektest::connect_loopback_port(port);
    ASSERT_GE(fd, 0);
    std::string login = ucptest::frame(1, 'O', 60, ucptest::login_fields("alice", "1", hex("alicepw")));
    ASSERT_EQ(write(fd, login.data(), login.size()), static_cast<ssize_t>(login.size()));
    constexpr int kRounds = 5;
    constexpr int kInFlight = 100;
    std::set<std::string> given;
    int reports = 0;
    int early = 0;
    std::string buffer;
    auto drain = [&](int acks_wanted, int reports_wanted) {
        int acks = 0;
        zektest::poll_until(
            [&] {
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 100) == 1) {
                    char chunk[8192];
                    ssize_t r = read(fd, chunk, sizeof chunk);
                    if (r > 0)
                        buffer.append(chunk, static_cast<size_t>(r));
                }
                for (size_t end = buffer.find('\x03'); end != std::string::npos; end = buffer.find('\x03')) {
                    std::vector<std::string> f = split_frame(buffer.substr(1, end - 1));
                    buffer.erase(0, end + 1);
                    if (f.size() < 5)
                        continue;
                    if (f[2] == "R" && f[3] == "51" && f[4] == "A") {
                        given.insert(f[6].substr(f[6].find(':') + 1));
                        acks++;
                    } else if (f[2] == "O" && f[3] == "53" && f.size() > 18) {
                        reports++;
                        early += given.count(f[18]) == 0 ? 1 : 0;
                        std::string ack = ucptest::frame(std::stoi(f[0]), 'R', 53, "A///");
                        EXPECT_EQ(write(fd, ack.data(), ack.size()), static_cast<ssize_t>(ack.size()));
                    }
                }
                return acks >= acks_wanted && reports >= reports_wanted;
            },
            std::chrono::seconds(60));
        return acks;
    };
    std::string answer;
    while (answer.find('\x03') == std::string::npos) {
        std::string got = zektest::read_exactly(fd, 1);
        ASSERT_EQ(got.size(), 1u) << answer;
        answer += got;
    }
    ASSERT_NE(answer.find("/R/60/A/"), std::string::npos) << answer;
    for (int round = 0; round < kRounds; round++) {
        std::string frames;
        for (int i = 0; i < kInFlight; i++)
            frames += ucptest::frame(i, 'O', 51,
                                     ucptest::fields(33, {{1, "4670000001"}, {2, "4611"}, {4, "1"}, {6, "1"}, {19, "3"},
                                                          {21, hex("message " + std::to_string(i))}}));
        ASSERT_EQ(write(fd, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
        ASSERT_EQ(drain(kInFlight, 0), kInFlight) << round;
    }
    drain(0, kRounds * kInFlight);
    close(fd);
    EXPECT_EQ(given.size(), static_cast<size_t>(kRounds * kInFlight));
    EXPECT_EQ(reports, kRounds * kInFlight);
    EXPECT_EQ(early, 0) << "notifications written before the answer that gave their id";
    EXPECT_EQ(server.stop(), 0);
    zektest::expect_clean_output(server);
}

}  // namespace
