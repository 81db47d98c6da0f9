// Raw passing through the built zekd server between independently written
// SMPP peers of the npm package "smpp": a client binds to an incoming
// connector with PROXYRAW naming an outgoing connector, whose session
// binds to the npm message centre with its own credentials; the client's
// PDUs reach the centre unchanged but for their sequence numbers and the
// answers come back under the client's numbers, both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

/* A server whose incoming connector "in" passes raw PDUs to the outgoing
 * connector "centre" (one instance, credentials gw/gwpass). */
struct RawRoad {
    zektest::Zekd server;
    zektest::Peer centre;
    int port = 0;

    explicit RawRoad(int bind_status) : centre({"node", kPeers + "smppraw_centre.js", std::to_string(bind_status)})
    {
    }

    /* extra: more keys of "in". */
    bool start(const std::string& extra = "")
    {
        std::vector<std::string> centre_port = centre.wait_for("port ");
        if (centre_port.size() != 1)
            return false;
        port = zektest::free_port();
        server.dir().write("users", "demo s3cret\n");
        server.configure("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                         std::to_string(port) + "\nPROXYRAW=centre\nLOGPDU=1\n" + extra +
                         ">\nCONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         centre_port[0] + "\nUSERNAME=gw\nPASSWORD=gwpass\nLOGPDU=1\n>\n");
        return server.start();
    }

    zektest::Peer client(const std::string& password, const std::string& version = "52") const
    {
        return zektest::Peer(
            {"node", kPeers + "smppraw_client.js", std::to_string(port), "demo", password, version});
    }

    void stop()
    {
        EXPECT_EQ(server.stop(), 0);
        expect_clean_output(server);
    }
};

/* The number after "seq=" in a line. */
int seq_of(const std::string& line)
{
    size_t at = line.find("seq=");
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + 4));
}

TEST(ZekdSmppRaw, PdusCrossWithOnlyTheirSequenceNumbersChanged)
{
    ZEK_REQUIRE_NPM_PEERS();
    RawRoad road(0);
    ASSERT_TRUE(road.start()) << road.server.output() << road.centre.err();
    zektest::Peer client = road.client("any");
    EXPECT_EQ(client.wait_for("done").size(), 1u) << client.out() << client.err();
    /* The client's answer to the deliver_sm is on its way to the centre. */
    road.centre.wait_for("deliver_sm_resp ");
    const std::string out = client.out();
    const std::string centre = road.centre.out();
    EXPECT_EQ(lines_with(out, "answer "),
              (std::vector<std::string>{"answer bind_transceiver_resp 0", "answer enquire_link_resp 0 seq=7777 id=-",
                                        "answer submit_sm_resp 0 seq=5 id=C1"}))
        << out << centre;
    EXPECT_EQ(lines_with(centre, "bind "), std::vector<std::string>{"bind bind_transceiver system_id=gw password=gwpass"})
        << centre;
    std::vector<std::string> got = lines_with(centre, "got submit_sm ");
    ASSERT_EQ(got.size(), 1u) << centre;
    EXPECT_NE(seq_of(got[0]), 5) << got[0];
    EXPECT_EQ(got[0].substr(got[0].find(" source=")), " source=4612345 dest=4670000001 dlr=1 text=raw hello");
    std::vector<std::string> delivered = lines_with(out, "deliver_sm ");
    ASSERT_EQ(delivered.size(), 1u) << out;
    EXPECT_NE(seq_of(delivered[0]), 900);
    EXPECT_EQ(delivered[0].substr(delivered[0].find(" text=")), " text=from centre");
    EXPECT_EQ(lines_with(centre, "deliver_sm_resp "), std::vector<std::string>{"deliver_sm_resp 0 seq=900 id=R1"})
        << centre;
    EXPECT_EQ(lines_with(centre, "enquire_link seq=7777"), std::vector<std::string>{})
        << "the client's enquire_link stays with the gateway";
    EXPECT_EQ(client.wait_for("unbound").size(), 1u) << "the client's unbind is answered\n"
                                                      << client.out() << road.centre.out();
    road.stop();
    /* The centre's peer prints the unbind when it reads it: wait for the line. */
    road.centre.wait_for("unbind");
    EXPECT_EQ(lines_with(road.centre.out(), "unbind"), std::vector<std::string>{"unbind"})
        << "the centre gets the client's unbind, and no second one";
}

struct BindCase {
    const char* label;
    int centre_status;
    std::string extra;     // keys of the incoming connector
    std::string password;  // the client's
    std::string version;   // the client's, decimal of the wire octet
    std::string answer;
    bool centre_bind;      // whether the centre sees a bind
};

const BindCase kBinds[] = {
    {"a version above the maximum", 0, "INTERFACEVERSION=34\n", "any", "80", "answer bind_transceiver_resp 13",
     false},
    {"the centre refuses the password", 14, "", "any", "52", "answer bind_transceiver_resp 14", true},
    {"a wrong local password", 0, "USERS=users\n", "wrong", "52", "answer bind_transceiver_resp 14", false},
    {"the right local password", 0, "USERS=users\n", "s3cret", "52", "answer bind_transceiver_resp 0", true},
};

TEST(ZekdSmppRaw, TheClientsBindIsAnsweredLocallyOrByTheCentre)
{
    ZEK_REQUIRE_NPM_PEERS();
    for (const BindCase& c : kBinds) {
        SCOPED_TRACE(c.label);
        RawRoad road(c.centre_status);
        ASSERT_TRUE(road.start(c.extra)) << road.server.output() << road.centre.err();
        zektest::Peer client = road.client(c.password, c.version);
        EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
        std::vector<std::string> answers = lines_with(client.out(), "answer ");
        ASSERT_FALSE(answers.empty()) << client.out() << client.err();
        EXPECT_EQ(answers[0], c.answer) << client.out();
        EXPECT_EQ(lines_with(road.centre.out(), "bind ").size(), c.centre_bind ? 1u : 0u) << road.centre.out();
        EXPECT_EQ(road.server.output().find(c.password == "any" ? "s3cret" : c.password), std::string::npos);
        road.stop();
    }
}

}  // namespace
