// Querying, cancelling and replacing messages, seen from outside the
// built zekd server: an npm "smpp" client submits through it to an npm
// "smpp" message centre, which is up from the start or comes up later
// (the messages wait in the gateway meanwhile), and then asks for the
// state of a message, cancels it or changes its text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

// The hex text is "hello", and registered_delivery 1 asks for a receipt. The closing brace must
// stay the last character, since a test cuts it off to add a key to the plan.
const std::string kSubmit = R"({"submit":[{"source_addr":"4612345","destination_addr":"4670000001",)"
                            R"("data_coding":0,"short_message_hex":"68656c6c6f","registered_delivery":1}]})";

// Holds the server and the centre of one test. centre_port has to be set before start_server,
// which writes it into the configuration: start_centre does that for a centre that is up from the
// start, while a test without one takes a free port itself and may start the centre there
// afterwards.
class SmppCancel : public ::testing::Test {
protected:
    void SetUp() override { ZEK_REQUIRE_NPM_PEERS(); }
    void TearDown() override
    {
        // server is null when a test ended before start_server, and no longer running when the
        // test stopped it itself. What is left is a test cut short by a failed ASSERT.
        if (server != nullptr && server->running())
            server->stop();
    }
    /* The centre with options; a centre port given in the options is one
     * nobody listens on until the centre starts there. */
    void start_centre(const std::string& options)
    {
        centre = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"node", kPeers + "smpproad_centre.js", options});
        std::vector<std::string> got = centre->wait_for("port ");
        // wait_for gives what follows the prefix, here the bare port number, whereas lines_with
        // keeps the whole line. A failure here returns only from this helper and not from the
        // test.
        ASSERT_EQ(got.size(), 1u) << centre->out() << centre->err();
        centre_port = std::stoi(got[0]);
    }
    bool start_server()
    {
        port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "demo demopass\nbob bobpass\n");
        server->configure("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(port) +
                          "\nUSERS=users\nROUTE=centre\nSAVE_SMSCIDS_IN=1\n>\n"
                          "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          std::to_string(centre_port) +
                          /* A centre that comes up later is connected
                           * within a second. */
                          "\nUSERNAME=zek\nPASSWORD=pw\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\n>\n");
        return server->start();
    }
    // Runs one client process with the plan to its end, so each call is a session of its own. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value. Both
    // output streams are returned, so a failing comparison shows the client's errors as well.
    std::string client(const std::string& plan, const std::string& user = "demo")
    {
        /* Each user's password is its name and "pass". */
        zektest::Peer peer({"node", kPeers + "smpproad_client.js", std::to_string(port), user, user + "pass", plan});
        EXPECT_NE(peer.wait(std::chrono::seconds(45)), -1) << peer.out() << peer.err();
        return peer.out() + peer.err();
    }
    /* Submits the message and returns the id the client was given. */
    std::string submit()
    {
        std::string out = client(kSubmit);
        const std::string prefix = "answer submit_sm_resp 0 ";
        std::vector<std::string> answers = lines_with(out, prefix);
        EXPECT_EQ(answers.size(), 1u) << out;
        // From "answer submit_sm_resp 0 17" this leaves "17". Without an answer of status 0 the
        // result is "none", so the caller goes on and fails at its own checks.
        return answers.empty() ? "none" : answers[0].substr(prefix.size());
    }

    std::unique_ptr<zektest::Zekd> server;
    std::unique_ptr<zektest::Peer> centre;
    int centre_port = 0;
    int port = 0;
};

TEST_F(SmppCancel, AQueryAfterTheReceiptReadsDelivered)
{
    start_centre(R"({"receipts":true})");
    ASSERT_TRUE(start_server()) << server->output();
    std::string out = client(kSubmit.substr(0, kSubmit.size() - 1) + R"(,"receipts":1})");
    const std::string prefix = "answer submit_sm_resp 0 ";
    std::vector<std::string> answers = lines_with(out, prefix);
    ASSERT_EQ(answers.size(), 1u) << out;
    std::string id = answers[0].substr(prefix.size());
    std::string asked = client(R"({"query":[")" + id + R"("]})");
    // The fields are the command status, the id and the message state, where 2 is delivered.
    EXPECT_EQ(lines_with(asked, "state "), std::vector<std::string>{"state 0 " + id + " 2"}) << asked;
    /* Another user's message reads as unknown. */
    std::string by_bob = client(R"({"query":[")" + id + R"("]})", "bob");
    EXPECT_EQ(lines_with(by_bob, "state "), std::vector<std::string>{"state 0 " + id + " 7"}) << by_bob;
    EXPECT_EQ(server->stop(), 0);
    zektest::expect_clean_output(*server);
}

TEST_F(SmppCancel, ACancelOfAHeldMessageEndsItWithAReceiptInStateDeleted)
{
    // Nothing listens on this port, so the message stays in the gateway and the cancel has to be
    // settled there, without a centre.
    centre_port = zektest::free_port();
    ASSERT_TRUE(start_server()) << server->output();
    std::string id = submit();
    std::string out = client(R"({"cancel":[{"message_id":")" + id + R"("}],"receipts":1})");
    EXPECT_EQ(lines_with(out, "answer cancel_sm_resp "), std::vector<std::string>{"answer cancel_sm_resp 0 -"})
        << out;
    std::vector<std::string> receipts = lines_with(out, "receipt ");
    ASSERT_EQ(receipts.size(), 1u) << out;
    EXPECT_NE(receipts[0].find("message_state=4"), std::string::npos) << receipts[0];

    EXPECT_EQ(server->stop(), 0);
}

TEST_F(SmppCancel, ACancelOfASentMessageReachesTheCentreUnderItsId)
{
    start_centre(R"({"prefix":"K"})");
    ASSERT_TRUE(start_server()) << server->output();
    std::string id = submit();
    // The cancel may only be sent once the centre has the message, otherwise it would be one for a
    // held message.
    ASSERT_EQ(centre->wait_for("got submit_sm", 1).size(), 1u) << centre->out();
    std::string out = client(R"({"cancel":[{"message_id":")" + id + R"("}]})");
    EXPECT_EQ(lines_with(out, "answer cancel_sm_resp "), std::vector<std::string>{"answer cancel_sm_resp 0 -"})
        << out;
    // The centre names its messages with the prefix, so K1 is its id for the first one. Seeing K1
    // here shows that the gateway put the centre's id in place of the one the client used.
    ASSERT_EQ(centre->wait_for("got cancel_sm id=", 1), std::vector<std::string>{"K1"})
        << centre->out() << server->log("general");
    std::vector<std::string> cancels = lines_with(centre->out(), "got cancel_sm");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].substr(cancels[0].find(" dest=")), " dest=") << "a cancel by id names no destination";
    EXPECT_EQ(server->stop(), 0);
}

/* A cancel that comes while the centre has the message but has not
 * answered it is forwarded when the answer gives the centre's id, from
 * the source the message was sent with, its types included (the client's
 * cancel gives none). */
TEST_F(SmppCancel, ACancelBeforeTheCentresAnswerReachesItFromTheMessagesSource)
{
    zektest::TempDir hold("zek-cancel-hold");
    // The file does not exist yet, and the centre keeps back its answers until it does.
    start_centre(R"({"prefix":"K","hold_answers":")" + hold.file("answer") + R"("})");
    ASSERT_TRUE(start_server()) << server->output();
    std::string out = client(R"({"submit":[{"source_addr":"4612345","source_addr_ton":1,"source_addr_npi":1,)"
                             R"("destination_addr":"4670000001","data_coding":0,"short_message_hex":"68656c6c6f",)"
                             R"("registered_delivery":1}]})");
    const std::string prefix = "answer submit_sm_resp 0 ";
    std::vector<std::string> answers = lines_with(out, prefix);
    ASSERT_EQ(answers.size(), 1u) << out;
    std::string id = answers[0].substr(prefix.size());
    ASSERT_EQ(centre->wait_for("got submit_sm", 1).size(), 1u) << centre->out();

    std::string cancelled = client(R"({"cancel":[{"message_id":")" + id + R"("}]})");
    // The client gets status 0 although the centre has not answered yet, so the gateway accepts
    // the cancel on its own and keeps it.
    EXPECT_EQ(lines_with(cancelled, "answer cancel_sm_resp "), std::vector<std::string>{"answer cancel_sm_resp 0 -"})
        << cancelled;
    // Creating the file, even empty, releases the centre's answer. It must come after the client's
    // cancel is done, or the case under test would not arise.
    hold.write("answer", "");
    ASSERT_EQ(centre->wait_for("got cancel_sm id=", 1), std::vector<std::string>{"K1"})
        << centre->out() << server->log("general");
    std::vector<std::string> cancels = lines_with(centre->out(), "got cancel_sm");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_NE(cancels[0].find(" src=4612345 src_ton=1 src_npi=1 dest="), std::string::npos) << cancels[0];
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(SmppCancel, AReplaceOfAHeldMessageSendsTheNewText)
{
    centre_port = zektest::free_port();
    ASSERT_TRUE(start_server()) << server->output();
    std::string id = submit();
    std::string out = client(R"({"replace":[{"message_id":")" + id +
                             R"(","source_addr":"4612345","short_message_hex":"6e6577","registered_delivery":1}]})");
    EXPECT_EQ(lines_with(out, "answer replace_sm_resp "), std::vector<std::string>{"answer replace_sm_resp 0 -"})
        << out;
    std::string other = client(R"({"replace":[{"message_id":"999999","source_addr":"4612345",)"
                               R"("short_message_hex":"78"}]})");
    // No message has the id 999999, and status 12 is the SMPP error for an invalid message id.
    EXPECT_EQ(lines_with(other, "answer replace_sm_resp "),
              std::vector<std::string>{"answer replace_sm_resp 12 -"})
        << other;

    start_centre(R"({"port":)" + std::to_string(centre_port) + "}");
    ASSERT_EQ(centre->wait_for("got submit_sm", 1, std::chrono::seconds(60)).size(), 1u)
        << centre->out() << server->log("general");
    std::vector<std::string> got = lines_with(centre->out(), "got submit_sm");
    ASSERT_EQ(got.size(), 1u);
    // 6e6577 is "new". The spaces on both sides make sure that it is the whole text and that
    // nothing of "hello" is left.
    EXPECT_NE(got[0].find(" text=6e6577 "), std::string::npos) << got[0];
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
