// The message store kept on an external JSON service, in the built zekd:
// a message submitted over HTTP is stored on the service (a python3
// stand-in), fetched back by the outgoing SMPP connector, sent to a
// message centre of the npm package "smpp" and then removed from the
// service. The server runs as a process of its own on loopback ports and
// must stop with status 0 and a clean sanitizer report.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/jsonservice.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

/* The requests the service got for action, one JSON line each. */
std::vector<std::string> requests_to(const zektest::JsonService& service, const std::string& action)
{
    std::vector<std::string> found;
    std::istringstream lines(service.requests());
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"path\": \"" + action) != std::string::npos)
            found.push_back(line);
    return found;
}

TEST(QueueService, SubmittedMessageIsStoredFetchedSentAndRemoved)
{
    ZEK_REQUIRE_NPM_PEERS();
    zektest::JsonService service;
    ASSERT_GT(service.port(), 0) << "the python3 stand-in did not start";
    zektest::Peer centre({"node", kPeers + "smpproad_centre.js", R"({"prefix":"C"})"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.out();

    int http_port = zektest::free_port();
    zektest::Zekd server;
    server.dir().write("users", "demo demopass\n");
    server.configure("IDWINDOW=100\nBACKEND_QE=queue\nSERVICE queue <\nURL=" + service.url("/") +
                     "\nINSTANCES=2\n>\n"
                     "CONNECTOR http <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                     std::to_string(http_port) + "\nUSERS=users\nROUTE=centre\n>\n"
                     "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\n>\n");
    ASSERT_TRUE(server.start()) << server.output();

    zektest::RunResult sent = zektest::run_program(
        {zektest::find_program("curl"), "-sS", "--max-time", "20",
         "http://127.0.0.1:" + std::to_string(http_port) +
             "/bin/send?USERNAME=demo&PASSWORD=demopass&DESTADDR=4670000001&MESSAGE=kept+outside"});
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    ASSERT_NE(sent.out.find("OK"), std::string::npos) << sent.out;

    std::vector<std::string> got = centre.wait_for("got submit_sm ", 1, std::chrono::seconds(30));
    ASSERT_EQ(got.size(), 1u) << centre.out() << "\n" << service.requests();
    EXPECT_NE(lines_with(centre.out(), "got submit_sm ")[0].find("text=6b657074206f757473696465"), std::string::npos)
        << centre.out();

    std::vector<std::string> stored = requests_to(service, "/qe/store");
    ASSERT_EQ(stored.size(), 1u) << service.requests();
    EXPECT_NE(stored[0].find("\\\"connector\\\": \\\"centre\\\""), std::string::npos) << stored[0];
    EXPECT_FALSE(requests_to(service, "/qe/next").empty()) << service.requests();
    EXPECT_TRUE(zektest::poll_until([&] { return !requests_to(service, "/qe/remove").empty(); },
                                    std::chrono::seconds(20)))
        << "the sent message leaves the service\n" << service.requests();

    EXPECT_EQ(server.stop(), 0);
    zektest::expect_clean_output(server);
}

}  // namespace
