// A UCP/EMI client behind a bind proxy of a real zekd: the incoming UCP
// connector names an outgoing SMPP connector in PROXY, the server binds to
// the npm "smpp" message centre with the client's credentials, and each
// operation 51 is answered only once the centre answered its submit_sm:
// ACK for status 0, and for a refusal the NACK the connector's
// SMPP_ESME_TO_UCP_EC_MAP tells (06 by the built-in rows for 0x0B).
#include <gtest/gtest.h>

#include <memory>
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

class UcpProxy : public ::testing::Test {
protected:
    void SetUp() override { ZEK_REQUIRE_NPM_PEERS(); }

    // The centre answers the submit_sm in turn with statuses (a comma
    // list); map is the connector's SMPP_ESME_TO_UCP_EC_MAP, when given.
    bool start(const std::string& statuses, const std::string& map = "")
    {
        centre = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"node", kPeers + "smppproxy_centre.js", "0", statuses});
        std::vector<std::string> centre_port = centre->wait_for("port ");
        if (centre_port.size() != 1)
            return false;
        port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "alice alicepw\n");
        std::string extra;
        if (!map.empty()) {
            server->dir().write("ecmap", map);
            extra = "SMPP_ESME_TO_UCP_EC_MAP=ecmap\n";
        }
        server->configure("CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(port) + "\nUSERS=users\nPROXY=centre\n" + extra +
                          ">\n"
                          "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          centre_port[0] + "\n>\n");
        return server->start();
    }
    // Logs in as alice and submits two messages; the results. Each result
    // comes only after the centre saw the submission.
    std::vector<Frame> two_messages()
    {
        Client alice(port);
        EXPECT_TRUE(alice.connected());
        Frame login = alice.ask(60, ucptest::login_fields("alice", "1", hex("alicepw")));
        EXPECT_EQ(login.field(1), "A");
        EXPECT_EQ(centre->wait_for("bind ", 1).size(), 1u) << centre->out();
        std::vector<Frame> results;
        for (const char* text : {"first", "second"}) {
            Frame r = alice.ask(51, ucptest::fields(33, {{1, "4670000001"}, {2, "4611"}, {19, "3"}, {21, hex(text)}}));
            EXPECT_EQ(zektest::lines_with(centre->out(), "got submit_sm").size(), results.size() + 1) << text;
            results.push_back(r);
        }
        return results;
    }
    void stop()
    {
        EXPECT_EQ(server->stop(), 0);
        zektest::expect_clean_output(*server);
    }

    std::unique_ptr<zektest::Peer> centre;
    std::unique_ptr<zektest::Zekd> server;
    int port = 0;
};

TEST_F(UcpProxy, TheClientIsAnsweredWithTheCentresOutcome)
{
    struct Case {
        const char* label;
        std::string map;
        std::string nack;
    } cases[] = {
        {"built-in rows", "", "N/06"},
        {"a map file", "11 2 changed by the map\n", "N/02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start("0,11", c.map)) << (server ? server->output() : "");
        std::vector<Frame> results = two_messages();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].field(1), "A") << "accepted by the centre";
        EXPECT_EQ(results[1].field(1) + "/" + results[1].field(2), c.nack) << "refused with 0x0B";
        stop();
        centre.reset();
    }
}

}  // namespace
