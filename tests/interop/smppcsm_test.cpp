// SMPP sessions driven by the connection state machine (CSM=1) against
// the npm package "smpp": its client binds to an incoming connector,
// submits, keeps alive and unbinds; its message centre takes the bind,
// keep-alive and unbind of an outgoing connector's persistent instance.
// The sessions run on the real instance threads over loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/mem.h"
#include "connector/connectorsend.h"
#include "connector/csm.h"
#include "connector/sessiontest.h"
#include "model/xlpkeys.h"
#include "routing/accesstype.h"
#include "smsc/smpp/smppsession.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/hookclear.h"
#include "support/userhooks.h"

namespace {

using namespace std::chrono_literals;
using zektest::LineConnector;
using zektest::poll_until;

// Each test builds a connector with a single instance, passes it through smpp_csm before the
// start, and runs a node script as the other end. The session is then seen from two sides:
// state_of polls the machine inside the instance, and the lines the script prints show which PDUs
// crossed the wire. The incoming test waits for LISTENING before its client connects; the outgoing
// one needs the centre's port before its connector can have an address. Both finish with stop()
// and then smpp_cleanup_connector.
const auto* const environment = zektest::add_environment(new zektest::SessionEnvironment);

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";
constexpr int kStatic = 0x200;

// The instance thread moves the machine on while the test watches, so the state is copied under
// the child's cond and compared after the lock is released. Callers poll it, since a single
// reading may come too early.
csm_state_t state_of(connectorchild_t* cc)
{
    zekcond_lock(cc->cond);
    csm_state_t s = cc->csm->state;
    zekcond_unlock(cc->cond);
    return s;
}

/* The first two words of each line of text that starts with prefix. */
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, second;
        // A line with fewer than two words is dropped even when the prefix fits, because the
        // second read fails. "answer unbind_resp 0 x" becomes "answer unbind_resp", which keeps
        // statuses and ids out of the order comparison.
        if (line.rfind(prefix, 0) == 0 && words >> first >> second)
            out.push_back(first + " " + second);
    }
    return out;
}

class SmppCsm : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the peers a CI run fails, so that missing packages cannot pass there as a skip;
        // elsewhere the test is skipped. Both macros return from SetUp at once.
        if (access((kPeers + "node_modules/smpp").c_str(), R_OK) != 0) {
            if (std::getenv("CI") != nullptr)
                FAIL() << "the npm peers are not installed (npm ci --prefix tests/interop)";
            GTEST_SKIP() << "the npm peers are not installed (npm ci --prefix tests/interop)";
        }
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
        zektest::install_user_release();
        saved_ = csm_tunables;
        csm_tunables.logout_grace_secs = 1;
        csm_tunables.listen_poll_ms = 100;
    }
    void TearDown() override
    {
        csm_tunables = saved_;
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
    }
    /* The connector speaks SMPP 3.4 as a transceiver under the machine. */
    static void smpp_csm(LineConnector& c)
    {
        c->protocol = PROTOCOL_SMPP;
        c->mode = BINDTYPE_TRX;
        c->interfaceversion = 34;
        // OR-ed in, so that other bits of flags3 stay as the connector was built.
        c->flags3 |= CONNECTOR_FLAGBIT_CSM;
        c->opsmaxoutstanding = 1;
        smpp_func_setup(c);
    }
    csm_tunables_t saved_ = {};
};

TEST_F(SmppCsm, NodeClientBindsSubmitsKeepsAliveAndUnbinds)
{
    zektest::TempDir dir("zek-smppcsm");
    dir.write("users", "alice secret\n");
    LineConnector c("smpp-csm-in", CONNECTOR_TYPE_INCOMING, 1);
    smpp_csm(c);
    ASSERT_EQ(accessuser_load(c, dir.file("users").c_str()), 0);
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    connectorchild_t* cc = c.child(0);
    // state_of follows cc->csm without a check of its own, so the pointer is asserted before the
    // first poll.
    ASSERT_NE(cc->csm, nullptr);
    ASSERT_TRUE(poll_until([&] { return state_of(cc) == CSM_STATE_LISTENING; }));
    zektest::Peer client({"node", kPeers + "smpp_client.js", std::to_string(port),
                          R"([{"cmd":"bind_transceiver","params":{"system_id":"alice","password":"secret"}},
                              {"cmd":"submit_sm","params":{"source_addr":"1","destination_addr":"2","short_message":"hi"}},
                              {"cmd":"enquire_link"},
                              {"cmd":"unbind"}])"});
    EXPECT_EQ(client.wait(), 0) << client.out() << client.err();
    std::string out = client.out();
    EXPECT_EQ(lines_with(out, "answer "),
              (std::vector<std::string>{"answer bind_transceiver_resp", "answer submit_sm_resp",
                                        "answer enquire_link_resp", "answer unbind_resp"}))
        << out;
    // lines_with cut the statuses off, so they are looked up in the full output; the space after
    // the 0 makes it the whole number. For submit_sm_resp only its place in the order is checked,
    // not its status.
    EXPECT_NE(out.find("answer bind_transceiver_resp 0 "), std::string::npos) << out;
    EXPECT_NE(out.find("answer enquire_link_resp 0 "), std::string::npos) << out;
    EXPECT_NE(out.find("answer unbind_resp 0 "), std::string::npos) << out;
    // The client can exit before the instance thread is done with the session, hence a poll and
    // not a single look.
    EXPECT_TRUE(poll_until([&] { return state_of(cc) == CSM_STATE_LISTENING; })) << "the instance listens again";
    c.stop();
    smpp_cleanup_connector(c);
}

TEST_F(SmppCsm, PersistentInstanceBindsKeepsAliveAndUnbindsAtTheEnd)
{
    zektest::Peer centre({"node", kPeers + "smpp_server.js", "0"});
    // The script is given port 0 and reports the port it really listens on; that text goes into
    // the connector's address below.
    std::vector<std::string> port = centre.wait_for("port ");
    ASSERT_EQ(port.size(), 1u) << centre.err();
    LineConnector c("smpp-csm-out", CONNECTOR_TYPE_OUTGOING, 1);
    smpp_csm(c);
    c->flags |= kStatic;
    c->persistent_instances = 1;
    c->keepalive = 1;
    connector_option_add(c, XLP_KEY_USERNAME, "esme");
    connector_option_add(c, XLP_KEY_PASSWORD, "pw");
    c.address("127.0.0.1:" + port[0]);
    ASSERT_EQ(c.start_outgoing(), 0);
    connectorchild_t* cc = c.child(0);
    ASSERT_TRUE(poll_until([&] { return state_of(cc) == CSM_STATE_ACTIVE; })) << centre.out();
    EXPECT_EQ(cc_getstate(cc), ZEKTHREADSTATE_BOUND);
    // No message is submitted in this test, so the enquire_link can only come from the keep-alive.
    // The end is requested as soon as the first one is seen, because the list compared at the end
    // has room for exactly one.
    ASSERT_EQ(centre.wait_for("got enquire_link").size(), 1u) << "the keep-alive of an idle session";
    cc_setflags(cc, CC_FLAG_TERMINATE);
    EXPECT_EQ(centre.wait_for("got unbind").size(), 1u) << centre.out();
    EXPECT_EQ(centre.wait_for("closed").size(), 1u) << centre.out();
    // The instance is stopped before the centre's output is compared as a whole, so this connector
    // can add no further PDU to the list.
    c.stop();
    EXPECT_EQ(lines_with(centre.out(), "got "),
              (std::vector<std::string>{"got bind_transceiver", "got enquire_link", "got unbind"}));
    smpp_cleanup_connector(c);
}

}  // namespace
