// A library plug-in in the built zekd server, between independently
// written SMPP peers of the npm package "smpp": the incoming connector's
// plug-in refuses destination 999 with 11 and routes every other message
// to the npm message centre; a reload with fewer INSTANCES ends workers.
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
const std::string kLib = ZEK_TEST_PLUGIN_LIB;

std::string submit(const char* dest)
{
    return std::string(R"({"source_addr":"4612345","destination_addr":")") + dest + R"(","short_message":"hi"})";
}

/* No ROUTE on the incoming connector: the plug-in's route (its CONFIG
 * text) is the only way to the centre. */
void configure(const zektest::Zekd& server, int port, const std::string& centre_port, int instances)
{
    server.dir().write("users", "demo demopass\n");
    server.configure("PLUGIN screen <\nLIBRARY=" + kLib + "\nINSTANCES=" + std::to_string(instances) +
                     "\nCONFIG=centre\n>\n"
                     "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                     std::to_string(port) +
                     "\nUSERS=users\nPLUGIN=screen:strict\n>\n"
                     "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     centre_port + "\nUSERNAME=zek\nPASSWORD=pw\n>\n");
}

TEST(ZekdPlugin, RefusesRoutesAndReloadsWithFewerWorkers)
{
    ZEK_REQUIRE_NPM_PEERS();
    zektest::Zekd server;
    zektest::Peer centre({"node", kPeers + "smppmsg_centre.js"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.err();
    int port = zektest::free_port();
    configure(server, port, centre_port[0], 3);
    ASSERT_TRUE(server.start()) << server.output();

    const std::string messages = "[" + submit("4670000001") + "," + submit("999") + "," + submit("4670000002") + "]";
    zektest::Peer client(
        {"node", kPeers + "smppscreen_client.js", std::to_string(port), "demo", "demopass", messages});
    EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
    EXPECT_EQ(lines_with(client.out(), "answer submit_sm_resp"),
              (std::vector<std::string>{"answer submit_sm_resp 0", "answer submit_sm_resp 11",
                                        "answer submit_sm_resp 0"}))
        << client.out() << client.err();
    EXPECT_EQ(centre.wait_for("got submit_sm", 2, std::chrono::seconds(20)).size(), 2u) << centre.out();

    configure(server, port, centre_port[0], 1);
    ASSERT_TRUE(server.reload()) << server.output();
    for (int instance : {1, 2})
        EXPECT_TRUE(server.wait_log("debug", "Plugin screen only wants 1 instances, so instance " +
                                                 std::to_string(instance) + " exits"))
            << server.log("debug");
    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

}  // namespace
