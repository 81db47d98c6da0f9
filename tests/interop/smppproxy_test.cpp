// Client sessions through a bind proxy of the built zekd server, between
// independently written SMPP peers of the npm package "smpp": a client
// binds to an incoming connector with PROXY naming an outgoing connector,
// the server binds an instance of that connector to the npm message
// centre with the client's credentials, and the centre's answers (bind
// status, submit_sm status, receipts) come back to the client. The server
// runs as a process of its own on loopback ports and must stop with
// status 0 and a clean sanitizer report.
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
const std::string kPassword = "pr0xyPass";

/* A server whose incoming connector "in" proxies to the outgoing
 * connector "centre" (one instance, no credentials of its own), and the
 * npm centre it binds to. */
struct ProxyRoad {
    zektest::Zekd server;
    zektest::Peer centre;
    int port = 0;

    ProxyRoad(int bind_status, const std::string& submit_statuses)
        : centre({"node", kPeers + "smppproxy_centre.js", std::to_string(bind_status), submit_statuses})
    {
    }

    bool start(const std::string& incoming_extra = "")
    {
        std::vector<std::string> centre_port = centre.wait_for("port ");
        if (centre_port.size() != 1)
            return false;
        port = zektest::free_port();
        server.dir().write("users", "demo " + kPassword + "\n");
        server.configure("IDWINDOW=100\n"
                         "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                         std::to_string(port) + "\nUSERS=users\nPROXY=centre\nLOGPDU=1\n" + incoming_extra +
                         ">\n"
                         "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         centre_port[0] + "\nLOGPDU=1\n>\n");
        return server.start();
    }

    /* The npm client of the message tests, bound as demo. */
    zektest::Peer client(const std::string& messages, const std::string& password = kPassword) const
    {
        return zektest::Peer(
            {"node", kPeers + "smppmsg_client.js", std::to_string(port), "demo", password, messages});
    }
};

struct BindCase {
    const char* label;
    int centre_status;
    std::vector<std::string> answers;
};

const BindCase kBinds[] = {
    {"the centre accepts", 0, {"answer bind_transceiver_resp 0 -"}},
    {"the centre refuses the password", 14, {"answer bind_transceiver_resp 14 -"}},
};

TEST(ZekdSmppProxy, TheCentresBindStatusReachesTheClient)
{
    ZEK_REQUIRE_NPM_PEERS();
    for (const BindCase& c : kBinds) {
        SCOPED_TRACE(c.label);
        ProxyRoad road(c.centre_status, "");
        ASSERT_TRUE(road.start()) << road.server.output() << road.centre.err();
        zektest::Peer client = road.client("[]");
        EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
        EXPECT_EQ(lines_with(client.out(), "answer"), c.answers) << client.out() << client.err();
        EXPECT_EQ(lines_with(road.centre.out(), "bind "),
                  std::vector<std::string>{"bind bind_transceiver system_id=demo password=" + kPassword})
            << road.centre.out();
        EXPECT_EQ(road.server.stop(), 0);
        expect_clean_output(road.server);
    }
}

}  // namespace
