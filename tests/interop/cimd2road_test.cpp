// CIMD2 and SMSCI between two zekd servers, each a real process on its own
// loopback ports: an npm "smpp" client submits to server A, which sends
// the messages over CIMD2 (or SMSCI) to server B, where they come in as a
// client's submissions and go out over SMPP to an npm message centre. The
// centre's receipts come back the same way: B sends them to A as status
// reports, and A hands them to the client as receipts under the ids it
// gave. Both servers must stop with status 0 and clean sanitizer output.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/smppoctets.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::fields_of;
using zektest::hex_of;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

std::string submit(const std::string& dest, const std::string& text)
{
    return R"({"source_addr":"4612345","destination_addr":")" + dest +
           R"(","data_coding":0,"registered_delivery":1,"message_payload_hex":")" + hex_of(text) + R"("})";
}

class Cimd2Road : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ZEK_REQUIRE_NPM_PEERS(); }

    /* The centre with its options (smpproad_centre.js), then B and A. */
    bool start(const std::string& centre_options = R"({"receipts":true})")
    {
        const std::string protocol = GetParam();
        centre = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"node", kPeers + "smpproad_centre.js", centre_options});
        std::vector<std::string> centre_port = centre->wait_for("port ");
        if (centre_port.size() != 1)
            return false;
        int b_port = zektest::free_port();
        b = std::make_unique<zektest::Zekd>();
        b->dir().write("users", "zek pw\n");
        b->configure("CONNECTOR cimdin <\nPROTOCOL=" + protocol +
                     "\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(b_port) +
                     "\nUSERS=users\nROUTE=centre\nLOGPDU=1\n>\n"
                     "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\n>\n");
        if (!b->start())
            return false;
        port = zektest::free_port();
        a = std::make_unique<zektest::Zekd>();
        a->dir().write("users", "demo demopass\n");
        a->configure("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     std::to_string(port) +
                     "\nUSERS=users\nROUTE=cimd\n>\n"
                     "CONNECTOR cimd <\nPROTOCOL=" + protocol +
                     "\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(b_port) +
                     "\nUSERNAME=zek\nPASSWORD=pw\nKEEPALIVE=1\nPOLLRECEIVE=3\nLOGPDU=1\n>\n");
        return a->start();
    }

    std::string client(const std::string& plan)
    {
        zektest::Peer peer({"node", kPeers + "smpproad_client.js", std::to_string(port), "demo", "demopass", plan});
        EXPECT_NE(peer.wait(std::chrono::seconds(45)), -1) << peer.out() << peer.err();
        return peer.out() + peer.err();
    }

    void stop()
    {
        EXPECT_EQ(a->stop(), 0);
        expect_clean_output(*a);
        EXPECT_EQ(b->stop(), 0);
        expect_clean_output(*b);
    }

    std::unique_ptr<zektest::Peer> centre;
    std::unique_ptr<zektest::Zekd> a;
    std::unique_ptr<zektest::Zekd> b;
    int port = 0;
};

// Two messages to one number in one go: each comes back with its own
// receipt, which it could not if both had one id on the CIMD2 link.
TEST_P(Cimd2Road, MessagesAndTheirReceiptsCrossTheLink)
{
    ASSERT_TRUE(start()) << (a ? a->output() : "") << (b ? b->output() : "");
    std::string out = client(R"({"submit":[)" + submit("4670000001", "first") + "," +
                             submit("4670000001", "second") + R"(],"receipts":2})");
    std::vector<std::string> answers = lines_with(out, "answer submit_sm_resp 0 ");
    ASSERT_EQ(answers.size(), 2u) << out;
    std::vector<std::string> ids;
    for (const std::string& line : answers)
        ids.push_back(line.substr(std::string("answer submit_sm_resp 0 ").size()));
    EXPECT_NE(ids[0], ids[1]);

    std::vector<std::string> got = centre->wait_for("got submit_sm", 2, std::chrono::seconds(20));
    ASSERT_EQ(got.size(), 2u) << centre->out() << a->log("pdu.cimd") << b->log("pdu.cimdin");
    std::vector<std::string> texts;
    for (const std::string& line : lines_with(centre->out(), "got submit_sm ")) {
        auto f = fields_of(line);
        EXPECT_EQ(f["dest"], "4670000001") << line;
        texts.push_back(f["text"]);
    }
    EXPECT_EQ(texts.size(), 2u);
    EXPECT_NE(std::find(texts.begin(), texts.end(), hex_of("first")), texts.end()) << centre->out();
    EXPECT_NE(std::find(texts.begin(), texts.end(), hex_of("second")), texts.end()) << centre->out();

    std::vector<std::string> receipts = lines_with(out, "receipt ");
    ASSERT_EQ(receipts.size(), 2u) << out << a->log("general") << b->log("general");
    std::vector<std::string> receipted;
    for (const std::string& line : receipts) {
        auto f = fields_of(line);
        EXPECT_EQ(f["message_state"], "2") << line;
        receipted.push_back(f["receipted_message_id"]);
    }
    std::sort(receipted.begin(), receipted.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(receipted, ids);

    // The outgoing session logged in, kept alive and polled; the
    // password never reached the PDU log.
    EXPECT_TRUE(a->wait_log("pdu.cimd", "(ALIVE_RESPONSE)")) << a->log("pdu.cimd");
    EXPECT_TRUE(a->wait_log("pdu.cimd", "(DELIVERY_REQUEST_RESP)")) << a->log("pdu.cimd");
    std::string pdus = a->log("pdu.cimd") + b->log("pdu.cimdin");
    EXPECT_NE(pdus.find("PASSWORD:****"), std::string::npos) << pdus;
    EXPECT_EQ(pdus.find("PASSWORD:pw"), std::string::npos) << pdus;
    stop();
    // The session logged out as the server stopped.
    EXPECT_NE(b->log("pdu.cimdin").find("(LOGOUT)"), std::string::npos) << b->log("pdu.cimdin");
}

// A cancel from a CIMD2 client while the centre has the message but has
// not answered it: server A, B's CIMD2 client, passes an SMPP client's
// cancel on to B, which forwards it to the centre when the answer gives
// the centre's id, from the source the message was sent with.
TEST_P(Cimd2Road, ACancelBeforeTheCentresAnswerReachesItFromTheMessagesSource)
{
    zektest::TempDir hold("zek-cimd2-hold");
    ASSERT_TRUE(start(R"({"prefix":"K","hold_answers":")" + hold.file("answer") + R"("})"))
        << (a ? a->output() : "") << (b ? b->output() : "");
    std::string out = client(R"({"submit":[)" + submit("4670000001", "hello") + "]}");
    const std::string prefix = "answer submit_sm_resp 0 ";
    std::vector<std::string> answers = lines_with(out, prefix);
    ASSERT_EQ(answers.size(), 1u) << out;
    ASSERT_EQ(centre->wait_for("got submit_sm", 1, std::chrono::seconds(20)).size(), 1u)
        << centre->out() << a->log("pdu.cimd") << b->log("pdu.cimdin");

    std::string id = answers[0].substr(prefix.size());
    std::string cancelled = client(R"({"cancel":[{"message_id":")" + id + R"("}]})");
    EXPECT_EQ(lines_with(cancelled, "answer cancel_sm_resp "), std::vector<std::string>{"answer cancel_sm_resp 0 -"})
        << cancelled;
    ASSERT_TRUE(b->wait_log("pdu.cimdin", "(CANCEL_MESSAGE_RESP)")) << a->log("pdu.cimd") << b->log("pdu.cimdin");
    hold.write("answer", "");
    ASSERT_EQ(centre->wait_for("got cancel_sm id=", 1, std::chrono::seconds(20)), std::vector<std::string>{"K1"})
        << centre->out() << b->log("general");
    std::vector<std::string> cancels = lines_with(centre->out(), "got cancel_sm");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(fields_of(cancels[0])["src"], "4612345") << cancels[0];
    stop();
}

INSTANTIATE_TEST_SUITE_P(Framings, Cimd2Road, ::testing::Values("CIMD2", "SMSCI"));

}  // namespace
