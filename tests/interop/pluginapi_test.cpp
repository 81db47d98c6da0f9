// A library plug-in written in C against the server's headers
// (plugin_api_lib.c) in a built zekd: it loads (the server opens it with
// RTLD_NOW, so every function it names must be exported under that name),
// finds every documented function of its table by name at run time, and
// a message it submits through connector_handle_received from its
// before_receive reaches the npm message centre beside the client's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::hex_of;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

/* The lines of a log that hold the text anywhere (log lines begin with
 * their time). */
std::vector<std::string> log_lines(const std::string& log, const std::string& text)
{
    std::vector<std::string> found;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find(text) != std::string::npos)
            found.push_back(line);
        at = end == std::string::npos ? log.size() : end + 1;
    }
    return found;
}

TEST(PluginApi, ALibraryWrittenAgainstTheDocumentedNamesLoadsAndSubmits)
{
    ZEK_REQUIRE_NPM_PEERS();
    zektest::Peer centre({"node", kPeers + "smpproad_centre.js", "{}"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.err();

    zektest::Zekd server;
    const int port = zektest::free_port();
    server.dir().write("users", "alice secret\n");
    server.configure(std::string("PLUGIN api <\nLIBRARY=") + ZEK_TEST_PLUGIN_API_LIB +
                     "\nINSTANCES=1\n>\n"
                     "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                     std::to_string(port) + "\nUSERS=users\nROUTE=out\nPLUGIN=api\n>\n"
                     "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     centre_port[0] + "\nMODE=TRX\nUSERNAME=esme\nPASSWORD=pw\nRETRYTIME=1\n>\n");
    ASSERT_TRUE(server.start()) << server.output();
    ASSERT_TRUE(server.wait_log("general", "plugin_api: ")) << server.log("general") << server.output();
    std::vector<std::string> found = log_lines(server.log("general"), "plugin_api: ");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("functions found"), std::string::npos) << found[0];
    EXPECT_EQ(found[0].find("missed"), std::string::npos) << found[0];

    zektest::Peer client({"node", kPeers + "smpp_client.js", std::to_string(port),
                          R"([{"cmd":"bind_transceiver","params":{"system_id":"alice","password":"secret"}},)"
                          R"({"cmd":"submit_sm","params":{"source_addr":"4670001","destination_addr":"4670003",)"
                          R"("short_message":"copy me"}},{"cmd":"unbind"}])"});
    EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
    EXPECT_EQ(lines_with(client.out(), "answer submit_sm_resp 0").size(), 1u) << client.out();

    ASSERT_EQ(centre.wait_for("got submit_sm", 2).size(), 2u) << centre.out() << server.log("general");
    std::vector<std::string> got = lines_with(centre.out(), "got submit_sm");
    int own = 0, plugins = 0;
    for (const std::string& line : got) {
        own += line.find("dest=4670003 ") != std::string::npos &&
               line.find("text=" + hex_of("copy me")) != std::string::npos;
        plugins += line.find("dest=4670002 ") != std::string::npos &&
                   line.find("text=" + hex_of("from the plug-in")) != std::string::npos;
    }
    EXPECT_EQ(own, 1) << centre.out();
    EXPECT_EQ(plugins, 1) << centre.out();
    ASSERT_TRUE(server.wait_log("general", "plugin_api: submitted ")) << server.log("general");
    std::vector<std::string> submitted = log_lines(server.log("general"), "plugin_api: submitted ");
    ASSERT_EQ(submitted.size(), 1u) << server.log("general");
    EXPECT_NE(submitted[0].find(" result 0"), std::string::npos) << submitted[0];

    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

}  // namespace
