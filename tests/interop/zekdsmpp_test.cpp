// SMPP through the built zekd server against the independently written
// npm package "smpp": its clients bind to the server's incoming SMPP
// connectors, its message centre takes the binds and keep-alives of an
// outgoing one, and raw sockets send what no SMPP library would while
// another client stays bound. The server runs as a process of its own on
// loopback ports; it must survive everything and stop with status 0.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/smppoctets.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;

using zektest::lines_with;
using zektest::cstr;
using zektest::Header;
using zektest::pdu;
using zektest::read_header;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";


class ZekdSmpp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZEK_REQUIRE_NPM_PEERS();
    }

    /* An incoming SMPP connector on a free port with the user alice. */
    std::string incoming(const std::string& name, int port, const std::string& extra = "")
    {
        server.dir().write("users", "alice secret\n");
        return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
               std::to_string(port) + "\nUSERS=users\nPDULOG=1\n" + extra + ">\n";
    }

    /* Runs the npm client with the steps against the port; its output. */
    std::string client(int port, const std::string& steps)
    {
        zektest::Peer peer({"node", kPeers + "smpp_client.js", std::to_string(port), steps});
        EXPECT_NE(peer.wait(std::chrono::seconds(25)), -1) << peer.out() << peer.err();
        return peer.out() + peer.err();
    }

    zektest::Zekd server;
};

struct ClientCase {
    const char* label;
    bool capped; /* to the connector whose INTERFACEVERSION is 34 */
    const char* steps;
    std::vector<std::string> answers;
};

const ClientCase kClientCases[] = {
    {"transceiver 3.4: keep-alive before and after the bind, a second bind, submit_multi, unbind", false,
     R"([{"cmd":"enquire_link"},
         {"cmd":"bind_transceiver","params":{"system_id":"alice","password":"secret","interface_version":52}},
         {"cmd":"bind_transceiver","params":{"system_id":"alice","password":"secret","interface_version":52}},
         {"cmd":"enquire_link"},
         {"cmd":"submit_multi","params":{"source_addr":"1","dest_address":[{"dest_addr_ton":1,"dest_addr_npi":1,"destination_addr":"2"}],"short_message":"hi"}},
         {"cmd":"unbind"}])",
     {"answer enquire_link_resp 4 -", "answer bind_transceiver_resp 0 52", "answer bind_transceiver_resp 5 -",
      "answer enquire_link_resp 0 -", "answer generic_nack 3 -", "answer unbind_resp 0 -"}},
    {"wrong password: 14, then the server closes", false,
     R"([{"cmd":"bind_transceiver","params":{"system_id":"alice","password":"wrong","interface_version":52}},
         {"closed":true}])",
     {"answer bind_transceiver_resp 14 -"}},
    {"receiver 3.3: no version in the answer, and no submit_sm", false,
     R"([{"cmd":"bind_receiver","params":{"system_id":"alice","password":"secret","interface_version":51}},
         {"cmd":"submit_sm","params":{"source_addr":"1","destination_addr":"2","short_message":"hi"}},
         {"cmd":"unbind"}])",
     {"answer bind_receiver_resp 0 -", "answer submit_sm_resp 4 -", "answer unbind_resp 0 -"}},
    {"transmitter 5.0 is answered with 3.4", false,
     R"([{"cmd":"bind_transmitter","params":{"system_id":"alice","password":"secret","interface_version":80}},
         {"cmd":"unbind"}])",
     {"answer bind_transmitter_resp 0 52", "answer unbind_resp 0 -"}},
    {"a version above the configured one is refused; a lower one then binds", true,
     R"([{"cmd":"bind_transmitter","params":{"system_id":"alice","password":"secret","interface_version":80}},
         {"cmd":"bind_transmitter","params":{"system_id":"alice","password":"secret","interface_version":52}},
         {"cmd":"unbind"}])",
     {"answer bind_transmitter_resp 13 -", "answer bind_transmitter_resp 0 52", "answer unbind_resp 0 -"}},
};

TEST_F(ZekdSmpp, ClientsBindToIncomingConnectors)
{
    int port = zektest::free_port();
    int capped = zektest::free_port();
    server.configure(incoming("smppin", port) + incoming("capped", capped, "INTERFACEVERSION=34\n"));
    ASSERT_TRUE(server.start()) << server.output();
    for (const ClientCase& c : kClientCases) {
        SCOPED_TRACE(c.label);
        std::string out = client(c.capped ? capped : port, c.steps);
        EXPECT_EQ(lines_with(out, "answer "), c.answers) << out;
        bool closes = std::string(c.steps).find("closed") != std::string::npos;
        EXPECT_EQ(lines_with(out, "closed").size(), closes ? 1u : 0u) << out;
    }
    // The log is written as the server gets to it: wait for the lines.
    server.wait_log("pdu.smppin", "PASSWORD:****");
    std::string pdus = server.log("pdu.smppin");
    EXPECT_NE(pdus.find("PASSWORD:****"), std::string::npos) << pdus;
    EXPECT_EQ(pdus.find("secret"), std::string::npos) << pdus;
    EXPECT_EQ(pdus.find("wrong"), std::string::npos) << pdus;
    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

TEST_F(ZekdSmpp, OutgoingConnectorRetriesARefusedBindAndKeepsAlive)
{
    zektest::Peer centre({"node", kPeers + "smpp_server.js", "14,0"});
    std::vector<std::string> port = centre.wait_for("port ");
    ASSERT_EQ(port.size(), 1u) << centre.err();
    server.configure("CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nADDRESS=127.0.0.1:" +
                     port[0] +
                     "\nMODE=TRX\nINTERFACEVERSION=33\nUSERNAME=esme\nPASSWORD=pw\nSYSTEMTYPE=VMA\nAUTHTON=1\n"
                     "AUTHNPI=9\nADDRESSRANGE=^49\nKEEPALIVE=1\nRETRYTIME=1\nPDULOG=1\n>\n");
    ASSERT_TRUE(server.start()) << server.output();

    const std::string bind =
        "got bind_transmitter system_id=esme password=pw system_type=VMA interface_version=51 addr_ton=1 "
        "addr_npi=9 address_range=^49";
    EXPECT_EQ(centre.wait_for("got enquire_link", 2).size(), 2u) << centre.out();
    EXPECT_EQ(lines_with(centre.out(), "got bind"), (std::vector<std::string>{bind, bind})) << centre.out();
    EXPECT_TRUE(server.wait_log("connector.out", "LOGIN ERR (info=\"14\")"));
    EXPECT_TRUE(server.wait_log("connector.out", "LOGIN OK"));
    EXPECT_EQ(server.log("pdu.out").find("pw"), std::string::npos);

    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(centre.wait_for("closed", 2).size(), 2u) << centre.out();
    expect_clean_output(server);
}

/* An outgoing connector bound to the npm centre at port, with the
 * connection state machine or the plain loops. */
std::string outgoing(const std::string& port, bool csm, const std::string& extra = "")
{
    return "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nADDRESS=127.0.0.1:" + port +
           "\nMODE=TRX\nUSERNAME=esme\nPASSWORD=pw\nRETRYTIME=1\nPDULOG=1\nCSM=" + (csm ? "1" : "0") + "\n" +
           extra + ">\n";
}

/* A bound session is ended as SMPP asks when the server stops: unbind,
 * the centre's unbind_resp, then the close; the server exits cleanly.
 * A submit_sm the centre leaves unanswered does not keep the unbind
 * from being sent. */
TEST_F(ZekdSmpp, OutgoingConnectorUnbindsAtShutdown)
{
    struct Case {
        const char* label;
        bool csm;
        bool unanswered_submit; /* a queued message the centre never answers */
    };
    const Case cases[] = {
        {"plain loops, idle", false, false},
        {"state machine, idle", true, false},
        {"plain loops, a submit_sm outstanding", false, true},
        {"state machine, a submit_sm outstanding", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::Peer centre({"node", kPeers + "smpp_server.js", "0"});
        std::vector<std::string> port = centre.wait_for("port ");
        ASSERT_EQ(port.size(), 1u) << centre.err();
        zektest::Zekd zekd;
        zekd.configure(outgoing(port[0], c.csm));
        if (c.unanswered_submit)
            zekd.dir().write("queues.dat", "1 1001\n2 123\n8 4711\n16 414243\n38 out\n");
        ASSERT_TRUE(zekd.start()) << zekd.output();
        ASSERT_TRUE(zekd.wait_log("connector.out", "LOGIN OK")) << zekd.log("connector.out");
        if (c.unanswered_submit) {
            ASSERT_TRUE(zekd.wait_log("pdu.out", "(SUBMIT_SM)")) << zekd.log("pdu.out");
        }

        EXPECT_EQ(zekd.stop(), 0);
        EXPECT_EQ(lines_with(centre.out(), "got unbind"), (std::vector<std::string>{"got unbind"})) << centre.out();
        EXPECT_EQ(centre.wait_for("closed").size(), 1u) << centre.out();
        EXPECT_NE(zekd.log("pdu.out").find("UNBIND_RESP"), std::string::npos) << zekd.log("pdu.out");
        expect_clean_output(zekd);
    }
}

/* A bind the centre never answers ends with the connector's response
 * time-out like a refused one: the session closes and the next bind,
 * answered, binds. */
TEST_F(ZekdSmpp, OutgoingBindWithoutAnswerTimesOutAndRetries)
{
    zektest::Peer centre({"node", kPeers + "smpp_server.js", "-1,0"});
    std::vector<std::string> port = centre.wait_for("port ");
    ASSERT_EQ(port.size(), 1u) << centre.err();
    server.configure(outgoing(port[0], true, "OPSENTEXPIRES=1\n"));
    ASSERT_TRUE(server.start()) << server.output();

    EXPECT_TRUE(server.wait_log("connector.out", "LOGIN OK")) << server.log("connector.out");
    EXPECT_EQ(centre.wait_for("got bind_transceiver", 2).size(), 2u) << centre.out();
    EXPECT_GE(centre.wait_for("closed").size(), 1u) << "the unanswered session was closed: " << centre.out();

    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

const std::string kBindTransmitter =
    pdu(0x00000002, 1, cstr("alice") + cstr("secret") + cstr("") + "\x34" + std::string(2, '\0') + cstr(""));

/* A submit_sm body up to and including short_message "hi". */
const std::string kSubmitBody = cstr("") + "\x01\x01" + cstr("1") + "\x01\x01" + cstr("2") +
                                std::string(3, '\0') + cstr("") + cstr("") + std::string(4, '\0') + "\x02" + "hi";

struct RawCase {
    const char* label;
    bool bind;          /* bind as transmitter first */
    std::string octets; /* sent after the bind */
    bool half_close;    /* shut the writing side after sending */
    bool answered;      /* one answer is expected */
    uint32_t command, status, seq;
    bool stays_up; /* the session still answers an enquire_link afterwards */
};

const RawCase kRawCases[] = {
    {"command_length below 16", false, pdu(0x00000015, 7, "", 8), false, true, 0x80000000, 2, 7, false},
    {"command_length above 100016", false, pdu(0x00000015, 9, "", 100017), false, true, 0x80000000, 2, 9, false},
    {"a cut header", false, pdu(0x00000015, 3, "").substr(0, 10), true, false, 0, 0, 0, false},
    {"a mandatory field past the body", true, pdu(0x00000004, 11, "CMT"), false, true, 0x80000004, 2, 11, true},
    {"short_message past the body", true, pdu(0x00000004, 12, kSubmitBody.substr(0, kSubmitBody.size() - 1)), false,
     true, 0x80000004, 2, 12, true},
    {"a TLV past the body", true, pdu(0x00000004, 13, kSubmitBody + "\x04\x24\x00\x10" + "abc"), false, true,
     0x80000004, 0xC0, 13, true},
};

TEST_F(ZekdSmpp, MalformedInputIsAnsweredAndHarmsNoOtherSession)
{
    int port = zektest::free_port();
    server.configure(incoming("smppin", port));
    ASSERT_TRUE(server.start()) << server.output();
    zektest::TempDir go("zek-go");
    zektest::Peer bystander({"node", kPeers + "smpp_client.js", std::to_string(port),
                             R"([{"cmd":"bind_transceiver","params":{"system_id":"alice","password":"secret"}},
                                 {"wait":")" + go.file("go") + R"("},
                                 {"cmd":"enquire_link"},{"cmd":"unbind"}])"});
    ASSERT_EQ(bystander.wait_for("answer bind_transceiver_resp").size(), 1u) << bystander.out() << bystander.err();

    for (const RawCase& c : kRawCases) {
        SCOPED_TRACE(c.label);
        int fd = zektest::connect_loopback_port(port);
        ASSERT_GE(fd, 0);
        Header h;
        if (c.bind) {
            ASSERT_EQ(write(fd, kBindTransmitter.data(), kBindTransmitter.size()),
                      static_cast<ssize_t>(kBindTransmitter.size()));
            ASSERT_TRUE(read_header(fd, &h));
            ASSERT_EQ(h.command, 0x80000002u);
            ASSERT_EQ(h.status, 0u);
        }
        ASSERT_EQ(write(fd, c.octets.data(), c.octets.size()), static_cast<ssize_t>(c.octets.size()));
        if (c.half_close)
            shutdown(fd, SHUT_WR);
        if (c.answered) {
            ASSERT_TRUE(read_header(fd, &h));
            EXPECT_EQ(h.command, c.command);
            EXPECT_EQ(h.status, c.status);
            EXPECT_EQ(h.seq, c.seq);
        }
        if (c.stays_up) {
            std::string enquire = pdu(0x00000015, 99, "");
            ASSERT_EQ(write(fd, enquire.data(), enquire.size()), 16);
            ASSERT_TRUE(read_header(fd, &h));
            EXPECT_EQ(h, (Header{16, 0x80000015, 0, 99}));
        } else {
            EXPECT_TRUE(zektest::closed_without_data(fd));
        }
        close(fd);
        EXPECT_TRUE(server.running());
    }
    /* The two lengths no PDU has are refused by the listener's gate,
     * before any session: the first is said at once, the second with the
     * listener's next counted line, at the latest when it stops. */
    EXPECT_TRUE(server.wait_log("general", "refused at the gate by its first frame")) << server.log("general");

    go.write("go", "");
    EXPECT_EQ(bystander.wait(), 0) << bystander.out() << bystander.err();
    EXPECT_EQ(lines_with(bystander.out(), "answer "),
              (std::vector<std::string>{"answer bind_transceiver_resp 0 52", "answer enquire_link_resp 0 -",
                                        "answer unbind_resp 0 -"}))
        << bystander.out();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(zektest::Zekd::occurrences(server.log("general"), "1 refused at the gate by its first frame"), 2u)
        << server.log("general");
    expect_clean_output(server);
}

}  // namespace
