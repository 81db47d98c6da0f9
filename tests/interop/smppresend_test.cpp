// What a zekd server sends again after it was killed: an npm "smpp"
// message centre answers only the first messages of a window and holds
// the rest; the server is killed with SIGKILL once it has read every
// answer, and started again on the same installation. The centre must
// then get exactly the held messages again, none that it had answered.
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

constexpr int kMessages = 30; /* the client submits these */
constexpr int kAnswered = 20; /* the centre answers the first of them */
constexpr int kWindow = 10;   /* outstanding requests of the server */

std::string dest_of(int i) { return "46700001" + std::to_string(10 + i); }

struct ResendCase {
    const char* label;
    const char* submit_extra; /* further fields of every submit_sm */
    const char* general;      /* general keys of the server */
};

void PrintTo(const ResendCase& c, std::ostream* os) { *os << c.label; }

const ResendCase kResendCases[] = {
    {"no receipts, IDWINDOW 1", "", "IDWINDOW=1\n"},
    {"receipts requested, IDWINDOW 100", R"(,"registered_delivery":1)", "IDWINDOW=100\n"},
};

class SmppResend : public ::testing::TestWithParam<ResendCase> {
protected:
    void SetUp() override { ZEK_REQUIRE_NPM_PEERS(); }
};

/* The destinations of the centre's "got submit_sm" lines from the
 * index-th on. */
std::vector<std::string> dests_from(const std::string& out, size_t index)
{
    std::vector<std::string> dests;
    std::vector<std::string> lines = lines_with(out, "got submit_sm dest=");
    for (size_t i = index; i < lines.size(); i++) {
        std::string rest = lines[i].substr(lines[i].find("dest=") + 5);
        dests.push_back(rest.substr(0, rest.find(' ')));
    }
    return dests;
}

TEST_P(SmppResend, AfterAKillOnlyTheUnansweredMessagesAreSentAgain)
{
    const ResendCase& c = GetParam();
    zektest::Peer centre({"node", kPeers + "smppanswer_centre.js", std::to_string(kAnswered)});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.out() << centre.err();
    int port = zektest::free_port();
    zektest::Zekd server;
    server.dir().write("users", "demo demopass\n");
    server.configure(std::string(c.general) + "BACKEND=LEVELDB\n"
                                              "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\n"
                                              "ADDRESS=127.0.0.1:" +
                         std::to_string(port) +
                         "\nUSERS=users\nROUTE=centre\n>\n"
                         "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\nWINDOWSIZE=" + std::to_string(kWindow) +
                         "\n>\n",
                     "INFO");
    ASSERT_TRUE(server.start()) << server.output();

    std::string plan = R"({"submit":[)";
    for (int i = 0; i < kMessages; i++)
        plan += std::string(i ? "," : "") + R"({"source_addr":"4612345","destination_addr":")" + dest_of(i) +
                R"(","short_message":"m)" + std::to_string(i) + "\"" + c.submit_extra + "}";
    plan += "]}";
    zektest::Peer client({"node", kPeers + "smpproad_client.js", std::to_string(port), "demo", "demopass", plan});
    ASSERT_NE(client.wait(std::chrono::seconds(45)), -1) << client.out() << client.err();
    ASSERT_EQ(lines_with(client.out(), "answer submit_sm_resp 0 ").size(), size_t(kMessages)) << client.out();

    /* The centre has answered kAnswered and holds the rest of the window;
     * the answer to its own message comes after the server read them. */
    ASSERT_EQ(centre.wait_for("got submit_sm", kAnswered + kWindow, std::chrono::seconds(20)).size(),
              size_t(kAnswered + kWindow))
        << centre.out();
    ASSERT_EQ(centre.wait_for("mo answered ").size(), 1u) << centre.out();
    EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);

    ASSERT_TRUE(server.start()) << server.output();
    std::vector<std::string> again =
        centre.wait_for("got submit_sm", kAnswered + 2 * kWindow, std::chrono::seconds(20));
    ASSERT_EQ(again.size(), size_t(kAnswered + 2 * kWindow)) << centre.out();

    std::set<std::string> held, resent;
    for (int i = kAnswered; i < kAnswered + kWindow; i++)
        held.insert(dest_of(i));
    for (const std::string& dest : dests_from(centre.out(), kAnswered + kWindow))
        resent.insert(dest);
    EXPECT_EQ(resent, held) << centre.out();
    EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SmppResend, ::testing::ValuesIn(kResendCases),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p != '\0'; p++)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace
