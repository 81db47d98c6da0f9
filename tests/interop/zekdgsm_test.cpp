// Messages through the built zekd server and a GSM modem: an SMPP client
// of the npm package "smpp" submits to an incoming connector routed to an
// outgoing GSM connector whose modem is a scripted modem on a
// pseudo-terminal or behind a loopback TCP port; the PDUs the modem gets are read back by the
// independently written npm package "node-pdu", and a message stored in
// the modem reaches the client as deliver_sm. The server runs as a
// process of its own and must stop with status 0 and a clean sanitizer
// report.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "smsc/modem/fakemodem.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

/* What node-pdu reads from a PDU, as key=value lines. */
std::map<std::string, std::string> parsed(const std::string& hex)
{
    zektest::Peer p({"node", kPeers + "gsm_pdu.js", "parse", hex});
    p.wait(std::chrono::seconds(20));
    std::map<std::string, std::string> out;
    std::istringstream lines(p.out());
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

/* The TPDU of a fixture node-pdu makes, by name. */
std::string fixture_tpdu(const std::string& name)
{
    zektest::Peer p({"node", kPeers + "gsm_pdu.js", "make"});
    p.wait(std::chrono::seconds(20));
    std::istringstream lines(p.out());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + "\t", 0) == 0)
            return line.substr(name.size() + 1, line.find('\t', name.size() + 1) - name.size() - 1);
    return "";
}

/* The lock file the server keeps for the scripted modem's line. */
std::string lock_file(const zektest::FakeModem& modem)
{
    std::string name = modem.modem_name();
    std::replace(name.begin(), name.end(), '/', '_');
    return "/var/lock/LCK.." + name;
}

/* How the server reaches the modem: on a serial line (MODEM) or behind a
 * loopback TCP port (ADDRESS without MODEM). */
struct Reach {
    const char* label;
    bool tcp;
};

class ZekdGsm : public ::testing::TestWithParam<Reach> {};

INSTANTIATE_TEST_SUITE_P(Lines, ZekdGsm, ::testing::Values(Reach{"serial", false}, Reach{"tcp", true}),
                         [](const ::testing::TestParamInfo<Reach>& info) { return info.param.label; });

TEST_P(ZekdGsm, MessagesGoOutAndComeInThroughTheModem)
{
    ZEK_REQUIRE_NPM_PEERS();
    const bool tcp = GetParam().tcp;
    if (!tcp && access("/var/lock", W_OK) != 0)
        GTEST_SKIP() << "/var/lock is not writable";
    std::string stored = fixture_tpdu("alphanumeric");
    ASSERT_FALSE(stored.empty());
    std::atomic<int> listings{0};
    std::atomic<int> sent{0};
    auto script = [&](const std::string& cmd) -> std::string {
        if (cmd == "AT+CMGL=4") {
            if (listings++ > 0)
                return "\r\nOK\r\n";
            std::string pdu = "00" + stored;
            return "\r\n+CMGL: 1,0,," + std::to_string(stored.size() / 2) + "\r\n" + pdu + "\r\n\r\nOK\r\n";
        }
        if (cmd.rfind("AT+CMGS=", 0) == 0)
            return "\r\n> ";
        if (cmd.size() > 2 && cmd.substr(cmd.size() - 2) == "^Z")
            return "\r\n+CMGS: " + std::to_string(++sent) + "\r\n\r\nOK\r\n";
        return "\r\nOK\r\n";
    };
    std::unique_ptr<zektest::FakeModem> modem = tcp ? std::make_unique<zektest::FakeModem>(
                                                          script, zektest::FakeModem::OnTcp{})
                                                    : std::make_unique<zektest::FakeModem>(script);
    ASSERT_TRUE(tcp ? modem->port() > 0 : !modem->device().empty());
    std::string line = tcp ? "ADDRESS=127.0.0.1:" + std::to_string(modem->port()) : "MODEM=" + modem->modem_name();

    zektest::Zekd server;
    int port = zektest::free_port();
    server.dir().write("users", "demo demopass\n");
    server.configure("PROFILING_THRESHOLD=0\n"
                     "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     std::to_string(port) +
                     "\nUSERS=users\nROUTE=gsm\n>\n"
                     "CONNECTOR gsm <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\n" +
                     line + "\nPOLLRECEIVE=1\nROUTE=in\nFORCE_DESTADDR_IN=4612345\n>\n");
    ASSERT_TRUE(server.start()) << server.output();

    // The first message asks for a receipt: the gateway gives it once the
    // modem took the message.
    zektest::Peer client(
        {"node", kPeers + "smppmsg_client.js", std::to_string(port), "demo", "demopass",
         R"([{"source_addr":"4612345","destination_addr":"4670000001","short_message":"hello",
              "registered_delivery":1},
             {"source_addr":"4612345","destination_addr":"4670000002","message_payload":")" +
             std::string(300, 'a') + R"("}])",
         "2"});
    EXPECT_NE(client.wait(std::chrono::seconds(60)), -1) << client.out() << client.err();
    std::vector<std::string> answers = lines_with(client.out(), "answer");
    ASSERT_EQ(answers.size(), 3u) << client.out() << client.err();
    std::string first_id = answers[1].substr(answers[1].rfind(' ') + 1);
    EXPECT_EQ(lines_with(client.out(), "deliver_sm esm_class=0"),
              std::vector<std::string>{"deliver_sm esm_class=0 text=Hi there"})
        << client.out() << server.log("connector.gsm") << server.log("connector.in");
    std::vector<std::string> receipts = lines_with(client.out(), "deliver_sm esm_class=4");
    ASSERT_EQ(receipts.size(), 1u) << client.out();
    EXPECT_NE(receipts[0].find("text=id:" + first_id + " "), std::string::npos) << receipts[0];
    EXPECT_NE(receipts[0].find("stat:DELIVRD"), std::string::npos) << receipts[0];

    ASSERT_TRUE(zektest::poll_until([&] { return sent.load() >= 3; }, std::chrono::seconds(30)))
        << server.log("connector.gsm");
    std::vector<std::string> pdus;
    for (const std::string& c : modem->commands())
        if (c.size() > 2 && c.substr(c.size() - 2) == "^Z")
            pdus.push_back(c.substr(0, c.size() - 2));
    ASSERT_EQ(pdus.size(), 3u);
    auto first = parsed(pdus[0]);
    EXPECT_EQ(first["type"], "Submit");
    EXPECT_EQ(first["address"], "4670000001");
    EXPECT_EQ(first["text"], "hello");
    auto one = parsed(pdus[1]);
    auto two = parsed(pdus[2]);
    EXPECT_EQ(one["address"], "4670000002");
    EXPECT_EQ(one["segments"], "2");
    EXPECT_EQ(two["segments"], "2");
    EXPECT_EQ(one["ref"], two["ref"]);
    EXPECT_EQ(one["current"], "1");
    EXPECT_EQ(two["current"], "2");
    EXPECT_EQ(one["text"] + two["text"], std::string(300, 'a'));
    // The stored message was deleted after it was handed on.
    auto cmds = modem->commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "AT+CMGD=1"), cmds.end());
    // Each send was timed.
    EXPECT_TRUE(server.wait_log("profiling", "sending message ", 2)) << server.log("profiling");
    EXPECT_NE(server.log("profiling").find(" on (gsm,0)"), std::string::npos) << server.log("profiling");

    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
    if (tcp)
        EXPECT_GE(modem->connections(), 1);
    else  // The line's lock went with the server.
        EXPECT_NE(access(lock_file(*modem).c_str(), F_OK), 0);
}

/* A dial-up line: an outgoing SMPP connector with MODEM dials the host
 * part of its ADDRESS; the scripted modem relays the call to an npm
 * message centre, which gets the bind and the client's message. */
TEST(ZekdModem, OutgoingConnectorDialsItsCentre)
{
    ZEK_REQUIRE_NPM_PEERS();
    if (access("/var/lock", W_OK) != 0)
        GTEST_SKIP() << "/var/lock is not writable";
    zektest::Peer centre({"node", kPeers + "smppmsg_centre.js"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.err();
    zektest::FakeModem modem([](const std::string& cmd) -> std::string {
        if (cmd.rfind("ATDT", 0) == 0)
            return "\r\nCONNECT 9600\r\n";
        return "\r\nOK\r\n";
    });
    ASSERT_FALSE(modem.device().empty());
    modem.relay_calls_to(std::stoi(centre_port[0]));

    zektest::Zekd server;
    int port = zektest::free_port();
    server.dir().write("users", "demo demopass\n");
    server.configure("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     std::to_string(port) +
                     "\nUSERS=users\nROUTE=dial\n>\n"
                     "CONNECTOR dial <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=" +
                     modem.modem_name() + "\nADDRESS=5551234:2775\nUSERNAME=zek\nPASSWORD=pw\n>\n");
    ASSERT_TRUE(server.start()) << server.output();

    zektest::Peer client({"node", kPeers + "smppmsg_client.js", std::to_string(port), "demo", "demopass",
                          R"([{"source_addr":"4612345","destination_addr":"4670000001","short_message":"dialled"}])"});
    EXPECT_NE(client.wait(std::chrono::seconds(30)), -1) << client.out() << client.err();
    EXPECT_EQ(centre.wait_for("got submit_sm", 1, std::chrono::seconds(30)).size(), 1u)
        << centre.out() << server.log("connector.dial");
    EXPECT_EQ(lines_with(centre.out(), "got "),
              std::vector<std::string>{"got submit_sm id=C1 source=4612345 dest=4670000001 esm_class=0 "
                                       "registered_delivery=0 data_coding=0 udh=- text=" +
                                       zektest::hex_of("dialled") + " sar=-"});
    auto cmds = modem.commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "ATDT5551234"), cmds.end());
    EXPECT_EQ(modem.relayed_calls(), 1);

    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
    EXPECT_NE(access(lock_file(modem).c_str(), F_OK), 0);
}

/* An incoming SMPP connector on a modem line: the modem rings twice and
 * connects an npm client's call, whose bind and message the server serves
 * as on a socket. */
TEST(ZekdModem, IncomingConnectorAnswersACall)
{
    ZEK_REQUIRE_NPM_PEERS();
    if (access("/var/lock", W_OK) != 0)
        GTEST_SKIP() << "/var/lock is not writable";
    zektest::Peer centre({"node", kPeers + "smppmsg_centre.js"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.err();
    zektest::FakeModem modem([](const std::string&) -> std::string { return "\r\nOK\r\n"; });
    ASSERT_FALSE(modem.device().empty());

    zektest::Zekd server;
    server.dir().write("users", "demo demopass\n");
    server.configure("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nMODEM=" + modem.modem_name() +
                     "\nADDRESS=5551234:2775\nUSERS=users\nROUTE=centre\n>\n"
                     "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\n>\n");
    ASSERT_TRUE(server.start()) << server.output();
    // The line is open and prepared before any call.
    ASSERT_TRUE(zektest::poll_until([&] { return modem.commands().size() >= 2; }, std::chrono::seconds(20)))
        << server.log("connector.in") << server.log("general");

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
    zektest::Peer client({"node", kPeers + "smppmsg_client.js", std::to_string(ntohs(addr.sin_port)), "demo",
                          "demopass",
                          R"([{"source_addr":"4612345","destination_addr":"4670000001","short_message":"called"}])"});
    struct pollfd p = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    int call = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(call, 0);
    modem.ring(call);

    EXPECT_NE(client.wait(std::chrono::seconds(30)), -1) << client.out() << client.err();
    EXPECT_EQ(lines_with(client.out(), "answer").size(), 2u) << client.out() << client.err();
    EXPECT_EQ(centre.wait_for("got submit_sm", 1, std::chrono::seconds(30)).size(), 1u)
        << centre.out() << server.log("connector.in");
    EXPECT_EQ(modem.relayed_calls(), 1);

    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
    EXPECT_NE(access(lock_file(modem).c_str(), F_OK), 0);
}

}  // namespace
