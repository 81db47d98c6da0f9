// Messages through the built zekd server between independently written
// SMPP peers of the npm package "smpp": a client binds to an incoming
// connector and submits, the server accepts, queues and routes each
// message to an outgoing connector, and the npm message centre bound to
// that connector receives the submit_sm with the client's text. The
// server runs as a process of its own on loopback ports and must stop
// with status 0 and a clean sanitizer report.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/tshark.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::hex_of;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

struct RoadCase {
    const char* label;
    std::string incoming_extra;  // keys of the client's connector
    std::string outgoing_extra;  // keys of the message centre's connector
    std::string messages;        // the client's submit_sm parameters, JSON
    std::vector<std::string> ids;     // message ids the client gets ("" any decimal id)
    std::vector<std::string> arrived; // what the centre got, in order
};

// The first message id and concatenation reference are 1 (fresh counters),
// so they are predictable. Text leaves with DCS_FOR_IA5, 0 by default.
const RoadCase kRoad[] = {
    {"a text with a receipt request and a concatenated part", "", "",
     R"([{"source_addr":"4612345","destination_addr":"4670000001","short_message":"hello","registered_delivery":1},
         {"source_addr":"4612345","destination_addr":"4670000002","esm_class":64,
          "short_message_hex":"050003120201414243"}])",
     {"1", "2"},
     {"got submit_sm id=C1 source=4612345 dest=4670000001 esm_class=0 registered_delivery=1 data_coding=0 udh=- "
      "text=68656c6c6f sar=-",
      "got submit_sm id=C2 source=4612345 dest=4670000002 esm_class=64 registered_delivery=0 data_coding=0 "
      "udh=0003120201 text=414243 sar=-"}},
    {"hexadecimal ids for the client, the header as sar TLVs for the centre", "HEXID=1\n", "UDHVIAOPTIONAL=1\n",
     R"([{"source_addr":"4612345","destination_addr":"4670000002","esm_class":64,
          "short_message_hex":"050003120201414243"}])",
     {"1"},
     {"got submit_sm id=C1 source=4612345 dest=4670000002 esm_class=0 registered_delivery=0 data_coding=0 udh=- "
      "text=414243 sar=18/2/1"}},
    {"a 300-character text goes out as two parts of one concatenated message", "", "",
     R"([{"source_addr":"4612345","destination_addr":"4670000003","message_payload":")" + std::string(300, 'a') +
         R"("}])",
     {"1"},
     {"got submit_sm id=C1 source=4612345 dest=4670000003 esm_class=64 registered_delivery=0 data_coding=0 "
      "udh=0003010201 text=" + hex_of(std::string(153, 'a')) + " sar=-",
      "got submit_sm id=C2 source=4612345 dest=4670000003 esm_class=64 registered_delivery=0 data_coding=0 "
      "udh=0003010202 text=" + hex_of(std::string(147, 'a')) + " sar=-"}},
};

TEST(ZekdSmppMessages, ClientMessagesReachTheMessageCentre)
{
    ZEK_REQUIRE_NPM_PEERS();
    for (const RoadCase& c : kRoad) {
        SCOPED_TRACE(c.label);
        zektest::Zekd server;
        zektest::Peer centre({"node", kPeers + "smppmsg_centre.js"});
        std::vector<std::string> centre_port = centre.wait_for("port ");
        ASSERT_EQ(centre_port.size(), 1u) << centre.err();
        int port = zektest::free_port();
        server.dir().write("users", "demo demopass\n");
        server.configure("IDWINDOW=100\n"
                         "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                         std::to_string(port) + "\nUSERS=users\nROUTE=centre\n" + c.incoming_extra +
                         ">\n"
                         "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\n" + c.outgoing_extra + ">\n");
        ASSERT_TRUE(server.start()) << server.output();

        zektest::Peer client({"node", kPeers + "smppmsg_client.js", std::to_string(port), "demo", "demopass",
                              c.messages});
        EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
        std::vector<std::string> answers = {"answer bind_transceiver_resp 0 -"};
        for (const std::string& id : c.ids)
            answers.push_back("answer submit_sm_resp 0 " + id);
        EXPECT_EQ(lines_with(client.out(), "answer"), answers) << client.out() << client.err();

        EXPECT_EQ(centre.wait_for("got submit_sm", c.arrived.size(), std::chrono::seconds(20)).size(),
                  c.arrived.size())
            << centre.out();
        EXPECT_EQ(lines_with(centre.out(), "got "), c.arrived);
        EXPECT_EQ(server.stop(), 0);
        expect_clean_output(server);
    }
}

/* A text with a web address on a connector with AUTOWAPPUSH_IN leaves as
 * a WAP push: 8-bit data (0xF5) to the push port 2948 from 9200, whose payload
 * Wireshark reads as a Service Indication of that address with the words
 * around it. */
TEST(ZekdSmppMessages, AWebAddressLeavesAsAServiceIndication)
{
    ZEK_REQUIRE_NPM_PEERS();
    zektest::Zekd server;
    zektest::Peer centre({"node", kPeers + "smppmsg_centre.js"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.err();
    int port = zektest::free_port();
    server.dir().write("users", "demo demopass\n");
    server.configure("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     std::to_string(port) + "\nUSERS=users\nROUTE=centre\nAUTOWAPPUSH_IN=1\n>\n"
                     "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                     centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\n>\n");
    ASSERT_TRUE(server.start()) << server.output();

    zektest::Peer client({"node", kPeers + "smppmsg_client.js", std::to_string(port), "demo", "demopass",
                          R"([{"source_addr":"4612345","destination_addr":"4670000001",
                               "short_message":"see https://www.x.org/a now"}])"});
    EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
    ASSERT_EQ(centre.wait_for("got submit_sm", 1, std::chrono::seconds(20)).size(), 1u) << centre.out();
    std::vector<std::string> got = lines_with(centre.out(), "got submit_sm");
    ASSERT_EQ(got.size(), 1u);
    std::map<std::string, std::string> fields = zektest::fields_of(got[0]);
    EXPECT_EQ(fields["data_coding"], "245") << got[0];
    EXPECT_EQ(fields["udh"], "05040b8423f0") << got[0];
    std::string push;
    const std::string& text = fields["text"];
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        push.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    zektest::Dissected d = zektest::dissect(push);
    EXPECT_EQ(d.head, "Wireless Session Protocol, Method: Push (0x06), Content-Type: application/vnd.wap.sic")
        << got[0];
    EXPECT_EQ(d.tree, (std::vector<std::string>{"<si>", "<indication", "href='https://www.'", "'x.org/a'", ">",
                                                "'see now'", "</indication>", "</si>"}))
        << got[0];
    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

/* The example installation as the README describes it: the demo user of
 * its users file binds to its incoming SMPP connector, and the message it
 * submits is accepted and routed to its message centre connector (here
 * pointed at the npm centre). */
TEST(ZekdSmppMessages, TheExampleDemoUserSubmitsAsTheReadmeSays)
{
    ZEK_REQUIRE_NPM_PEERS();
    const std::string example_dir = std::string(ZEK_SOURCE_DIR) + "/examples/install/";
    std::string users = zektest::read_file(example_dir + "users");
    std::string password;
    std::istringstream lines(users);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("demo ", 0) == 0)
            password = line.substr(line.find_last_of(' ') + 1);
    ASSERT_FALSE(password.empty()) << users;

    zektest::Peer centre({"node", kPeers + "smppmsg_centre.js"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.err();
    int port = zektest::free_port();
    int http_port = zektest::free_port();
    std::string config;
    std::istringstream example(zektest::read_file(example_dir + "server.cfg"));
    for (std::string line; std::getline(example, line);) {
        /* The test's own installation keeps its key, levels and spool. */
        if (line.rfind("SHMKEY=", 0) == 0 || line.rfind("LOGLEVEL=", 0) == 0 || line.rfind("SPOOLDIR=", 0) == 0)
            continue;
        if (line == "ADDRESS=127.0.0.1:2775")
            line = "ADDRESS=127.0.0.1:" + std::to_string(port);
        else if (line == "ADDRESS=127.0.0.1:3024")
            line = "ADDRESS=127.0.0.1:" + std::to_string(zektest::free_port());
        else if (line == "ADDRESS=127.0.0.1:2776")
            line = "ADDRESS=127.0.0.1:" + centre_port[0];
        else if (line == "ADDRESS=127.0.0.1:8080")
            line = "ADDRESS=127.0.0.1:" + std::to_string(http_port);
        config += line + "\n";
    }
    zektest::Zekd server;
    server.dir().write("users", users);
    server.dir().write("httpusers", zektest::read_file(example_dir + "httpusers"));
    server.configure(config);
    ASSERT_TRUE(server.start()) << server.output();

    zektest::Peer client({"node", kPeers + "smppmsg_client.js", std::to_string(port), "demo", password,
                          R"([{"source_addr":"4612345","destination_addr":"4670000001","short_message":"hi"}])"});
    EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
    std::vector<std::string> answers = lines_with(client.out(), "answer");
    ASSERT_EQ(answers.size(), 2u) << client.out() << client.err();
    EXPECT_EQ(answers[0], "answer bind_transceiver_resp 0 -");
    EXPECT_EQ(answers[1].rfind("answer submit_sm_resp 0 ", 0), 0u) << answers[1];
    EXPECT_EQ(centre.wait_for("got submit_sm", 1, std::chrono::seconds(20)).size(), 1u) << centre.out();

    /* The README's curl submission to the example's HTTP connector. */
    std::string readme = zektest::read_file(std::string(ZEK_SOURCE_DIR) + "/README.md");
    size_t from = readme.find("curl 'http://127.0.0.1:8080/");
    ASSERT_NE(from, std::string::npos);
    from += 6;
    std::string url = readme.substr(from, readme.find('\'', from) - from);
    url.replace(url.find(":8080"), 5, ":" + std::to_string(http_port));
    zektest::RunResult http = zektest::run_program({zektest::find_program("curl"), "-sS", url});
    EXPECT_NE(http.out.find("\n0\nOK\r\n"), std::string::npos) << http.out << http.err;
    EXPECT_EQ(centre.wait_for("got submit_sm", 2, std::chrono::seconds(20)).size(), 2u) << centre.out();
    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

}  // namespace
