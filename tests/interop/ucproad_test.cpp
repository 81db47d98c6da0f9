// Messages across UCP/EMI between two zekd servers: an npm "smpp" client
// submits to the first server, whose outgoing UCP connector logs in to
// the second server's incoming UCP connector and sends each part as
// operation 51; the second server routes it to an npm "smpp" message
// centre. The centre's receipt comes back to the second server, crosses
// to the first as operation 53 and reaches the client as a receipt under
// the id the client was given. Both servers run as processes of their
// own on loopback ports and must stop with status 0 and a clean
// sanitizer report.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/smppoctets.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::fields_of;
using zektest::hex_of;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string submit(const std::string& dest, const std::string& text, const std::string& extra = "")
{
    return R"({"source_addr":"4612345","destination_addr":)" + quoted(dest) +
           R"(,"data_coding":0,"message_payload_hex":)" + quoted(hex_of(text)) + extra + "}";
}

class UcpRoad : public ::testing::Test {
protected:
    void SetUp() override { ZEK_REQUIRE_NPM_PEERS(); }

    // The centre, then the far server ("B": incoming UCP "ucpin" for
    // user zek, routed to the centre), then the near one ("A": incoming
    // SMPP "in" for user demo, routed to the outgoing UCP "ucpout").
    bool start(const std::string& centre_options, const std::string& ucpin_extra = "")
    {
        centre = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"node", kPeers + "smpproad_centre.js", centre_options});
        std::vector<std::string> centre_port = centre->wait_for("port ");
        if (centre_port.size() != 1)
            return false;
        ucp_port = zektest::free_port();
        far = std::make_unique<zektest::Zekd>();
        far->dir().write("users", "zek zekpw\n");
        for (const auto& [name, contents] : far_files)
            far->dir().write(name, contents);
        far->configure("CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                       std::to_string(ucp_port) + "\nUSERS=users\nROUTE=centre\nPDULOG=1\n" + ucpin_extra +
                       ">\n"
                       "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                       centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\n>\n");
        if (!far->start())
            return false;
        smpp_port = zektest::free_port();
        near = std::make_unique<zektest::Zekd>();
        near->dir().write("users", "demo demopass\n");
        near->configure("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                        std::to_string(smpp_port) + "\nUSERS=users\nROUTE=ucpout\n>\n"
                        "CONNECTOR ucpout <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                        std::to_string(ucp_port) + "\nUSERNAME=zek\nPASSWORD=zekpw\n>\n");
        return near->start();
    }

    std::string client(const std::string& plan)
    {
        zektest::Peer peer({"node", kPeers + "smpproad_client.js", std::to_string(smpp_port), "demo", "demopass", plan});
        EXPECT_NE(peer.wait(std::chrono::seconds(45)), -1) << peer.out() << peer.err();
        return peer.out() + peer.err();
    }

    void stop()
    {
        for (zektest::Zekd* z : {near.get(), far.get()}) {
            EXPECT_EQ(z->stop(), 0);
            expect_clean_output(*z);
        }
    }

    std::map<std::string, std::string> far_files; /* further files of the far installation */
    std::unique_ptr<zektest::Peer> centre;
    std::unique_ptr<zektest::Zekd> far;
    std::unique_ptr<zektest::Zekd> near;
    int ucp_port = 0;
    int smpp_port = 0;
};

TEST_F(UcpRoad, AMessageCrossesAndItsReceiptComesBack)
{
    // The error-code map keys of a UCP connector are taken.
    far_files = {{"ecmap", "11 6 unknown recipient\n"}, {"nec", "1 101 101\n"}, {"mers", "101 nobody\n"}};
    ASSERT_TRUE(start(R"({"receipts":true})", "SMPP_ESME_TO_UCP_EC_MAP=ecmap\nSMPP_NEC_TO_UCP_MAP=nec\n"
                                              "UCP_MERR_TO_MERS_MAP=mers\n"))
        << (far ? far->output() + far->log("general") : "") << (near ? near->output() : "");
    std::string out = client(R"({"submit":[)" + submit("4670000001", "hello over ucp", R"(,"registered_delivery":1)") +
                             R"(],"receipts":1})");
    std::vector<std::string> answers = lines_with(out, "answer submit_sm_resp 0 ");
    ASSERT_EQ(answers.size(), 1u) << out;
    std::string id = answers[0].substr(std::string("answer submit_sm_resp 0 ").size());

    ASSERT_EQ(centre->wait_for("got submit_sm", 1, std::chrono::seconds(20)).size(), 1u) << centre->out();
    auto part = fields_of(lines_with(centre->out(), "got submit_sm ")[0]);
    EXPECT_EQ(part["dest"], "4670000001");
    EXPECT_EQ(part["text"], hex_of("hello over ucp"));
    EXPECT_EQ(part["registered_delivery"], "1");

    std::vector<std::string> receipts = lines_with(out, "receipt ");
    ASSERT_EQ(receipts.size(), 1u) << out << near->log("general");
    auto f = fields_of(receipts[0]);
    EXPECT_EQ(f["receipted_message_id"], id) << receipts[0];
    EXPECT_EQ(f["message_state"], "2") << receipts[0];
    // The far server spoke operations 60, 51 and 53 on its UCP session.
    std::string pdus = far->log("pdu.ucpin");
    EXPECT_NE(pdus.find("51 (SUBMIT_SHORT_MESSAGE)"), std::string::npos) << pdus;
    EXPECT_NE(pdus.find("53 (DELIVERY_NOTIFICATION)"), std::string::npos) << pdus;
    stop();
}

TEST_F(UcpRoad, ALongMessageCrossesAsPartsOfOneReference)
{
    std::string text;
    for (int i = 0; i < 300; i++)
        text.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(start("{}")) << (far ? far->output() : "") << (near ? near->output() : "");
    std::string out = client(R"({"submit":[)" + submit("4670000002", text) + "]}");
    ASSERT_EQ(lines_with(out, "answer submit_sm_resp 0 ").size(), 1u) << out;
    ASSERT_EQ(centre->wait_for("got submit_sm", 2, std::chrono::seconds(20)).size(), 2u) << centre->out();
    std::vector<std::string> lines = lines_with(centre->out(), "got submit_sm ");
    std::string joined;
    std::string ref;
    for (const std::string& line : lines) {
        auto f = fields_of(line);
        ASSERT_NE(f["udh"], "-") << line;
        // 05 00 03 ref total seq
        std::string r = f["udh"].substr(6, 2);
        if (ref.empty())
            ref = r;
        EXPECT_EQ(r, ref);
        std::string octets;
        for (size_t i = 0; i + 1 < f["text"].size(); i += 2)
            octets.push_back(static_cast<char>(std::stoi(f["text"].substr(i, 2), nullptr, 16)));
        if (f["udh"].substr(10, 2) == "01")
            joined = octets + joined;
        else
            joined += octets;
    }
    EXPECT_EQ(joined, text);
    stop();
}

}  // namespace
