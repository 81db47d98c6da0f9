// OIS between real zekd processes and peers written apart from the
// gateway. A scripted peer (python3, from the frame layout alone) is the
// client of an incoming OIS connector and the message centre of an
// outgoing one: logins, SUBMITSM, DELIVERSM and their answers are checked
// field by field on the wire, and malformed frames are dropped while the
// session and the server go on. Then two OIS connectors of one zekd talk
// to each other between an npm "smpp" client and an npm "smpp" centre,
// with message ids past 2^31.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

/* A counter past 2^31: the ids the gateway hands out have the top bit of
 * their low 32 bits set. */
void seed_counter(zektest::Zekd& server) { server.dir().write("spool/seqno2", "2147483900\n"); }

std::string section(const std::string& name, const std::string& body)
{
    return "CONNECTOR " + name + " <\n" + body + ">\n";
}

TEST(OisPeer, ScriptedClientAndCentreSeeEveryFieldOnTheWire)
{
    zektest::Peer centre({"python3", kPeers + "ois_peer.py", "centre"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.out() << centre.err();
    int port = zektest::free_port();
    zektest::Zekd server;
    seed_counter(server);
    server.dir().write("users", "ois pass\n");
    server.configure(section("oisin", "PROTOCOL=OIS\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                                          std::to_string(port) + "\nUSERS=users\nROUTE=oisout\nLOGPDU=1\n") +
                         section("oisout", "PROTOCOL=OIS\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                                               centre_port[0] +
                                               "\nUSERNAME=zekgw\nPASSWORD=pass\nROUTE=oisin\nLOGPDU=1\n"
                                               "RETRYTIME=1\nMAXFAILEDCONNECTS=0\n"),
                     "DEBUG");
    ASSERT_TRUE(server.start()) << server.output();

    zektest::Peer client({"python3", kPeers + "ois_peer.py", "client", std::to_string(port), "ois", "pass"});
    ASSERT_EQ(client.wait_for("submit trn=").size(), 1u) << client.out() << client.err() << server.log("debug");
    std::string out = client.out();
    EXPECT_NE(out.find("early result=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("login result=0\n"), std::string::npos) << out;
    // The two malformed frames got no answer: the next one answered is
    // the ENQUIRESM.
    EXPECT_NE(out.find("enquire trn=5 op=105 len=0\n"), std::string::npos) << out;
    std::vector<std::string> answer = lines_with(out, "submit trn=2147483654 result=0 refno=");
    ASSERT_EQ(answer.size(), 1u) << out;
    std::string refno = answer[0].substr(answer[0].find("refno=") + 6);
    refno = refno.substr(0, refno.find(' '));
    EXPECT_GE(std::stoull(refno), 2147483648ull) << answer[0];
    EXPECT_NE(answer[0].find("time=00000000000000"), std::string::npos) << answer[0];

    // The gateway logs in to the centre once it has a message for it; the
    // message reaches the centre as SUBMITSM, field by field.
    ASSERT_EQ(centre.wait_for("login user=zekgw").size(), 1u) << centre.out() << server.log("debug");
    EXPECT_NE(centre.out().find("login user=zekgw password='pass  '"), std::string::npos) << centre.out();
    std::vector<std::string> submits = centre.wait_for("submit trn=");
    ASSERT_EQ(submits.size(), 1u) << centre.out() << server.log("debug");
    std::string submit = lines_with(centre.out(), "submit trn=")[0];
    for (const char* field : {"dton=1 dnpi=1 msisdn=4670000001", "dup=2", "priority=1", "orig=4612345",
                              "vptype=0", "text=48656c6c6f204f4953", "sizec=9", "sublogical=0", "rest=0"})
        EXPECT_NE(submit.find(field), std::string::npos) << field << " in " << submit;

    // The centre's DELIVERSM is answered and goes on to the client.
    EXPECT_EQ(centre.wait_for("deliver answered result=0").size(), 1u) << centre.out() << server.log("debug");
    ASSERT_EQ(client.wait_for("deliver ").size(), 1u) << client.out() << server.log("debug");
    std::string deliver = lines_with(client.out(), "deliver ")[0];
    for (const char* field : {"msisdn=4612345", "orig=4670000999", "info=1", "sizec=4", "text=Hi^J",
                              "accept=00000000000000", "invoke=00000000000000", "rest=0"})
        EXPECT_NE(deliver.find(field), std::string::npos) << field << " in " << deliver;

    // Neither PDU log holds a password (the logs are written within a
    // second).
    for (const char* log : {"pdu.oisin", "pdu.oisout"}) {
        EXPECT_TRUE(server.wait_log(log, "PASSWORD:****")) << log << server.log(log);
        EXPECT_EQ(server.log(log).find("pass  "), std::string::npos) << log;
    }
    EXPECT_EQ(server.log("debug").find("70 61 73 73"), std::string::npos);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0);
    zektest::expect_clean_output(server);
}

TEST(OisPeer, TwoOisConnectorsCarryMessagesBetweenSmppPeers)
{
    ZEK_REQUIRE_NPM_PEERS();
    constexpr int kMessages = 5;
    zektest::Peer centre({"node", kPeers + "smppanswer_centre.js", "1000"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.out() << centre.err();
    int port = zektest::free_port();
    int ois_port = zektest::free_port();
    zektest::Zekd server;
    seed_counter(server);
    server.dir().write("users", "demo demopass\n");
    server.dir().write("oisusers", "gw pass\n");
    server.configure(
        section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(port) +
                          "\nUSERS=users\nROUTE=oisout\n") +
            section("oisout", "PROTOCOL=OIS\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                                  std::to_string(ois_port) +
                                  /* It may try before "oisin" of the same server
                                   * listens: the next try comes a second later. */
                                  "\nUSERNAME=gw\nPASSWORD=pass\nLOGPDU=1\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\n") +
            section("oisin", "PROTOCOL=OIS\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                                 std::to_string(ois_port) + "\nUSERS=oisusers\nROUTE=centre\nLOGPDU=1\n") +
            section("centre", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" + centre_port[0] +
                                  "\nUSERNAME=zek\nPASSWORD=pw\n"),
        "INFO");
    ASSERT_TRUE(server.start()) << server.output();

    std::string plan = R"({"submit":[)";
    for (int i = 0; i < kMessages; i++)
        plan += std::string(i ? "," : "") + R"({"source_addr":"4612345","destination_addr":"46700002)" +
                std::to_string(10 + i) + R"(","short_message":"m)" + std::to_string(i) + "\"}";
    plan += "]}";
    zektest::Peer client({"node", kPeers + "smpproad_client.js", std::to_string(port), "demo", "demopass", plan});
    ASSERT_NE(client.wait(std::chrono::seconds(45)), -1) << client.out() << client.err();
    ASSERT_EQ(lines_with(client.out(), "answer submit_sm_resp 0 ").size(), size_t(kMessages)) << client.out();

    // Every answer of the OIS hop carries a reference with its top bit set
    // and is taken as a success: the centre gets each message once.
    ASSERT_TRUE(server.wait_log("pdu.oisout", "SUBMITSM_RESP", kMessages)) << server.log("pdu.oisout");
    for (const std::string& line : lines_with(server.log("pdu.oisout"), "SUBMITSM_RESP")) {
        EXPECT_NE(line.find("RESULT:0 SMSCREFNO:21474"), std::string::npos) << line;
    }
    ASSERT_EQ(centre.wait_for("got submit_sm", kMessages, std::chrono::seconds(20)).size(), size_t(kMessages))
        << centre.out() << server.log("pdu.oisout");
    std::set<std::string> dests;
    for (const std::string& line : lines_with(centre.out(), "got submit_sm dest="))
        dests.insert(line.substr(line.find("dest=") + 5, 10));
    EXPECT_EQ(dests.size(), size_t(kMessages)) << centre.out();
    EXPECT_EQ(lines_with(centre.out(), "got submit_sm").size(), size_t(kMessages)) << centre.out();
    EXPECT_EQ(server.stop(), 0);
    zektest::expect_clean_output(server);
}

}  // namespace
