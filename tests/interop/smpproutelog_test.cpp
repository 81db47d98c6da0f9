// The route log in the database and the keyword store, seen from outside
// the built zekd server: an npm "smpp" client submits through it to an
// npm "smpp" message centre that answers and sends a receipt back. The
// route-log row is read with the mariadb client, the keyword store's file
// after the server stopped.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/spooldir.h"
#include "model/xlp.h"
#include "store/kwstoredb.h"
#include "store/store.h"
#include "support/mariadb.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

class SmppRouteLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZEK_REQUIRE_NPM_PEERS();
        ZEK_REQUIRE_MARIADB(own.db);
        own.create("zekrl_");
        own.sql("source " + std::string(ZEK_SOURCE_DIR) + "/sql/zek.sql");
    }
    void TearDown() override
    {
        if (server != nullptr && server->running())
            server->stop();
        if (own.db.available && !own.name.empty())
            own.drop();
    }
    /* The section of the database profile, then both connectors. */
    bool start()
    {
        centre = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"node", kPeers + "smpproad_centre.js", R"({"receipts":true})"});
        std::vector<std::string> centre_port = centre->wait_for("port ");
        if (centre_port.size() != 1)
            return false;
        port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "demo demopass\n");
        server->configure("DBPROFILE=main\nROUTELOGDB=1\nIDWINDOW=100\n"
                          "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + own.db.port + "\nUSERNAME=" + own.db.user +
                          "\nPASSWORD=" + own.db.password + "\nDBNAME=" + own.name +
                          "\n>\n"
                          "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(port) +
                          "\nUSERS=users\nROUTE=centre\nSAVE_SMSCIDS_IN=1\n>\n"
                          "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\nSAVE_SMSCIDS_OUT=1\n>\n");
        return server->start();
    }
    std::string client(const std::string& plan)
    {
        zektest::Peer peer({"node", kPeers + "smpproad_client.js", std::to_string(port), "demo", "demopass", plan});
        EXPECT_NE(peer.wait(std::chrono::seconds(45)), -1) << peer.out() << peer.err();
        return peer.out() + peer.err();
    }
    std::string row(const std::string& id)
    {
        zektest::RunResult r = own.db.on(
            own.name, "SELECT CONCAT(status,'|',IFNULL(smscid,'-'),'|',IFNULL(inconnector,'-'),'|',"
                      "IFNULL(outconnector,'-'),'|',IFNULL(destaddr,'-')) FROM routelog WHERE msgid=" +
                          id);
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    zektest::OwnDatabase own;
    std::unique_ptr<zektest::Zekd> server;
    std::unique_ptr<zektest::Peer> centre;
    int port = 0;
};

TEST_F(SmppRouteLog, AReceiptCompletesTheRowAndTheKeptEntryCarriesBothIds)
{
    ASSERT_TRUE(start()) << (server != nullptr ? server->output() : "");
    /* The first message asks for a receipt, the second does not (a final
     * receipt ends the kept entry with its report record). */
    std::string out = client(R"({"submit":[{"source_addr":"4612345","destination_addr":"4670000001",)"
                             R"("data_coding":0,"message_payload_hex":"68656c6c6f","registered_delivery":1},)"
                             R"({"source_addr":"4612345","destination_addr":"4670000002",)"
                             R"("data_coding":0,"message_payload_hex":"68656c6c6f"}],"receipts":1})");
    const std::string prefix = "answer submit_sm_resp 0 ";
    std::vector<std::string> answers = lines_with(out, prefix);
    ASSERT_EQ(answers.size(), 2u) << out;
    std::string id = answers[0].substr(prefix.size());
    std::string kept = answers[1].substr(prefix.size());
    ASSERT_EQ(lines_with(out, "receipt ").size(), 1u) << out;
    ASSERT_EQ(centre->wait_for("got submit_sm", 2).size(), 2u) << centre->out();
    /* The centre's ids of both, by destination. */
    auto centre_id = [&](const std::string& dest) {
        for (const std::string& line : lines_with(centre->out(), "got submit_sm ")) {
            if (line.find(" dest=" + dest + " ") == std::string::npos)
                continue;
            size_t at = line.find("id=") + 3;
            return line.substr(at, line.find(' ', at) - at);
        }
        return std::string("none");
    };
    const std::string first_centre_id = centre_id("4670000001");
    const std::string kept_centre_id = centre_id("4670000002");

    std::string seen;
    EXPECT_TRUE(zektest::poll_until(
        [&] {
            seen = row(id);
            return seen == "1|" + first_centre_id + "|in|centre|4670000001";
        },
        std::chrono::seconds(20)))
        << seen << "\n" << server->log("general");
    /* A client's query_sm reads the state from the route log: delivered,
     * relayed to the centre (en route), unknown; an id that is no number
     * is refused. */
    std::string asked = client(R"({"query":[")" + id + R"(",")" + kept + R"(","999999","12x"]})");
    EXPECT_EQ(lines_with(asked, "state "),
              (std::vector<std::string>{"state 0 " + id + " 2", "state 0 " + kept + " 1", "state 0 999999 7",
                                        "state 12  0"}))
        << asked;
    EXPECT_EQ(server->stop(), 0);
    zektest::expect_clean_output(*server);

    /* The keyword store of the stopped server: the entry of the client's
     * addresses carries the id the client was given and the centre's. */
    vbuf_init_cache();
    xlp_init_options();
    std::string spool = server->dir().file("spool");
    char* saved = spooldir;
    spooldir = const_cast<char*>(spool.c_str());
    kwstore_db_setbackend(BACKEND_TC);
    ASSERT_EQ(kwstore_db_init(), 0);
    pbuf_t* entries = kwstore_db_get("4612345", "4670000002", kept.c_str(), 1);
    ASSERT_EQ(pbuf_size(entries), 1);
    auto* e = static_cast<kwentry_t*>(pbuf_getat(entries, 0));
    ASSERT_NE(e->kw, nullptr);
    ASSERT_NE(e->kw_out, nullptr);
    EXPECT_STREQ(vbuf_tostring(e->kw), kept.c_str());
    EXPECT_STREQ(vbuf_tostring(e->kw_out), kept_centre_id.c_str());
    EXPECT_STREQ(e->qeid_s, kept.c_str());
    pbuf_free(entries);
    kwstore_db_shutdown();
    spooldir = saved;
    xlp_options_shutdown();
}

}  // namespace
