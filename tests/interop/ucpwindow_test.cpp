// The send window of an outgoing UCP/EMI connector on a real zekd: a
// client hands the server 500 messages, and the scripted centre
// (tests/interop/ucp_centre.py) holds its answers until the server stops
// sending. With WINDOWSIZE 99 the centre never holds more than 99
// unanswered operations, and every message reaches it exactly once.
#include <gtest/gtest.h>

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

TEST(UcpWindow, AFullWindowWaitsForTheCentreAndEveryMessageArrivesOnce)
{
    zektest::Peer centre({"python3", kPeers + "ucp_centre.py", "hold"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.err();
    int port = zektest::free_port();
    zektest::Zekd server;
    server.dir().write("users", "alice alicepw\n");
    server.configure("CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     std::to_string(port) +
                     "\nUSERS=users\nROUTE=centre\n>\n"
                     "CONNECTOR centre <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     centre_port[0] + "\nWINDOWSIZE=" + std::to_string(kWindow) + "\n>\n");
    ASSERT_TRUE(server.start()) << server.output();

    Client alice(port);
    ASSERT_TRUE(alice.connected());
    ASSERT_EQ(alice.ask(60, ucptest::login_fields("alice", "1", hex("alicepw"))).field(1), "A");
    for (int i = 0; i < kMessages; i++) {
        Frame r = alice.ask(51, ucptest::fields(33, {{1, "4670000001"}, {2, "4611"}, {19, "3"},
                                                     {21, hex("message " + std::to_string(i))}}));
        ASSERT_EQ(r.field(1), "A") << i;
    }

    ASSERT_EQ(centre.wait_for("got 51 ", kMessages, std::chrono::seconds(120)).size(),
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

}  // namespace
