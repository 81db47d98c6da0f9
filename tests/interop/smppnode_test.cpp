// SMPP sessions against the independently written npm package "smpp":
// its client binds to an incoming session of each kind, and its message
// centre takes the binds, keep-alives and unbinds of an outgoing session.
// The session is served over loopback by a reader loop as the framework's
// reader thread runs it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/tcp.h"
#include "connector/ccsession.h"
#include "connector/connectorsend.h"
#include "model/xlpkeys.h"
#include "routing/accesstype.h"
#include "smsc/smpp/smppsession.h"
#include "support/logsink.h"
#include "support/connectors.h"
#include "support/listener.h"
#include "support/peer.h"
#include "support/roadoutcome.h"
#include "support/testsupport.h"
#include "support/hookclear.h"
#include "support/userhooks.h"

namespace {

using zektest::lines_with;

// The initialiser runs during static initialisation, before main, so the environment is registered
// by the time the first test starts.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

std::mutex seen_lock;

class NodePeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZEK_REQUIRE_NPM_PEERS();
        zektest::install_user_release();
        // A refused bind counts against the instance on the road.
        zektest::install_road_outcome();
    }
    // Each Served is a local of a test body, so its destructor, which logs out and frees the user
    // holder, has run before the hooks are cleared here.
    void TearDown() override
    {
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
    }
};

// One session of a connector over a connected socket, read by a loop of
// its own until the peer closes or the test ends.
class Served {
public:
    // Puts the session in the state that a real connect or accept would leave, without going
    // through either: the caller passes a descriptor that is already connected. No thread runs
    // yet, so a test can still change conn freely until it calls start().
    Served(int type, int fd) : conn("smpp-node"), cc(conn, 0)
    {
        conn->type = type;
        conn->mode = BINDTYPE_TRX;
        // The version is written as its two digits, which are the hex digits of the octet on the
        // wire: 34 goes out as 0x34, decimal 52, and 33 as 0x33, decimal 51.
        conn->interfaceversion = 34;
        // Wide enough that every request of a test goes out at once.
        conn->opsmaxoutstanding = 16;
        smpp_func_setup(conn);
        fd_fb_create(cc->FD, fd);
        cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
        // This view belongs to the test's own thread, for calls such as func_login; the reader
        // makes a second one on the same cc.
        ct = connectorthread_create(cc);
        ct_update2(ct, CT_UPDATE_STATE);
    }
    ~Served()
    {
        // The reader must be joined first, since it works on cc and conn through its own view
        // until its loop ends.
        stop();
        connectorthread_free(ct);
        connector_logout(cc);
        accessuserholder_free(conn->auh);
        // Cleared so that neither the cleanup below nor the later destruction of conn finds a
        // pointer to the freed holder.
        conn->auh = nullptr;
        smpp_cleanup_connector(conn);
    }
    // The reader's lambda holds this, so the object has to stay where it was built.
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    // Call it last, once users are loaded and options set: from here on the reader may take a PDU
    // at any moment and reads conn without a lock.
    void start()
    {
        reader = std::thread([this] {
            connectorthread_t* view = connectorthread_create(cc);
            while (!stopping.load()) {
                // A fresh deadline for each read lets the loop come back and look at stopping even
                // when the peer stays silent.
                deadline_t deadline;
                deadline_init(2, &deadline);
                // Only a closed connection ends the loop here; every other result, a passed
                // deadline included, leads to another read.
                if (smpp_readop(view, &deadline) == SMPP_READ_CLOSED)
                    break;
            }
            connectorthread_free(view);
            // Set however the loop ended, so it means that the peer closed only as long as stop()
            // has not been called.
            closed.store(true);
        });
    }
    void stop()
    {
        stopping.store(true);
        // A test that fails an assertion before start() still runs the destructor, and joining a
        // thread that was never started would throw.
        if (reader.joinable())
            reader.join();
    }

    zektest::TempDir dir;
    zektest::Connector conn;
    // Built from conn, so it must be declared after it; members are destroyed in reverse order,
    // which lets cc go first.
    zektest::Instance cc;
    connectorthread_t* ct = nullptr;
    std::thread reader;
    std::atomic<bool> stopping{false};
    std::atomic<bool> closed{false};
};

// Accepts one connection on the listener within ten seconds; -1 when none.
int accept_one(int listener)
{
    struct pollfd p = {listener, POLLIN, 0};
    // A timeout gives 0 and an error -1; both return here rather than block in accept.
    if (poll(&p, 1, 10000) != 1)
        return -1;
    return accept(listener, nullptr, nullptr);
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() ends here too, because connect on -1 fails and the caller gets -1.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}


struct ClientCase {
    const char* label;
    // A JSON array handed to the client script as one argument.
    const char* steps;
    // Compared whole, so order and number count. The last field is "-" when the answer has no
    // version: a 5.0 client (80, 0x50) is told 52, a 3.3 client (51) gets none.
    std::vector<std::string> answers;
};

// "answer <command> <status> <sc_interface_version>" lines of the client.
const ClientCase kClientCases[] = {
    {"transceiver 3.4",
     R"([{"cmd":"enquire_link"},
         {"cmd":"bind_transceiver","params":{"system_id":"alice","password":"secret","interface_version":52}},
         {"cmd":"bind_transceiver","params":{"system_id":"alice","password":"secret","interface_version":52}},
         {"cmd":"enquire_link"},
         {"cmd":"submit_multi","params":{"source_addr":"1","dest_address":[{"dest_addr_ton":1,"dest_addr_npi":1,"destination_addr":"2"}],"short_message":"hi"}},
         {"cmd":"unbind"}])",
     {"answer enquire_link_resp 4 -", "answer bind_transceiver_resp 0 52", "answer bind_transceiver_resp 5 -",
      "answer enquire_link_resp 0 -", "answer generic_nack 3 -", "answer unbind_resp 0 -"}},
    /* A refused login leaves the session idle: its sender writes nothing
     * more, and the server closes it (the server's own test shows the
     * close). */
    {"wrong password",
     R"([{"cmd":"enquire_link"},
         {"cmd":"bind_transceiver","params":{"system_id":"alice","password":"wrong","interface_version":52}}])",
     {"answer enquire_link_resp 4 -", "answer bind_transceiver_resp 14 -"}},
    {"receiver 3.3",
     R"([{"cmd":"bind_receiver","params":{"system_id":"alice","password":"secret","interface_version":51}},
         {"cmd":"submit_sm","params":{"source_addr":"1","destination_addr":"2","short_message":"hi"}},
         {"cmd":"unbind"}])",
     {"answer bind_receiver_resp 0 -", "answer submit_sm_resp 4 -", "answer unbind_resp 0 -"}},
    {"transmitter 5.0",
     R"([{"cmd":"bind_transmitter","params":{"system_id":"alice","password":"secret","interface_version":80}},
         {"cmd":"unbind"}])",
     {"answer bind_transmitter_resp 0 52", "answer unbind_resp 0 -"}},
};

TEST_F(NodePeer, ClientsBindToAnIncomingSession)
{
    for (const ClientCase& c : kClientCases) {
        SCOPED_TRACE(c.label);
        fdinfo_t listener{};
        // Listening starts before the client process does, so its connection can wait in the queue
        // until accept_one takes it.
        int port = zektest::listen_loopback(&listener);
        ASSERT_GT(port, 0);
        zektest::Peer client({"node", kPeers + "smpp_client.js", std::to_string(port), c.steps});
        int fd = accept_one(listener.fds[0]);
        // Closed before fd is checked, so a client that never connects does not leave the listener
        // open.
        close(listener.fds[0]);
        fdinfo_clear(&listener);
        ASSERT_GE(fd, 0) << client.err();
        Served s(CONNECTOR_TYPE_INCOMING, fd);
        // Written and loaded before start(), as the client may already have sent its bind.
        s.dir.write("users", "alice secret\n");
        ASSERT_EQ(accessuser_load(s.conn, s.dir.file("users").c_str()), 0);
        s.start();
        EXPECT_EQ(client.wait(), 0) << client.out() << client.err();
        EXPECT_EQ(lines_with(client.out(), "answer "), c.answers) << client.out() << client.err();
    }
}

struct ServerCase {
    const char* label;
    int mode;
    // The configured digits, not the wire value that bind_line shows: 33 here is
    // interface_version=51 there.
    int version;
    int bind_status;
    std::string bind_line;
};

TEST_F(NodePeer, AnOutgoingSessionBindsKeepsAliveAndUnbinds)
{
    const ServerCase cases[] = {
        {"transceiver at 3.3 binds as transmitter", BINDTYPE_TRX, 33, 0,
         "got bind_transmitter system_id=esme password=pw system_type=VMA interface_version=51 addr_ton=1 "
         "addr_npi=9 address_range=^49"},
        {"receiver at 3.4", BINDTYPE_RX, 34, 0,
         "got bind_receiver system_id=esme password=pw system_type=VMA interface_version=52 addr_ton=1 addr_npi=9 "
         "address_range=^49"},
        {"refused bind", BINDTYPE_TRX, 34, 14,
         "got bind_transceiver system_id=esme password=pw system_type=VMA interface_version=52 addr_ton=1 "
         "addr_npi=9 address_range=^49"},
    };
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Created ahead of the session, so that it catches the debug lines the keep-alive check
        // searches.
        zektest::LogSink log(LOG_DEBUG2);
        zektest::Peer centre({"node", kPeers + "smpp_server.js", std::to_string(c.bind_status)});
        // The centre chooses its own port and prints it; waiting for the line also ensures that it
        // listens before the connect.
        std::vector<std::string> port = centre.wait_for("port ");
        ASSERT_EQ(port.size(), 1u) << centre.err();
        int fd = connect_loopback(std::stoi(port[0]));
        ASSERT_GE(fd, 0);
        Served s(CONNECTOR_TYPE_OUTGOING, fd);
        s.conn->mode = c.mode;
        s.conn->interfaceversion = c.version;
        s.conn->loglevel = LOG_DEBUG2;
        s.conn->addressrange = xstrdup("^49");
        connector_option_add(s.conn, XLP_KEY_USERNAME, "esme");
        connector_option_add(s.conn, XLP_KEY_PASSWORD, "pw");
        connector_option_add(s.conn, XLP_KEY_SYSTEMTYPE, "VMA");
        connector_option_add(s.conn, XLP_KEY_AUTHTON, "1");
        connector_option_add(s.conn, XLP_KEY_AUTHNPI, "9");
        // The reader has to run before the login, since it is what takes the bind response.
        s.start();
        // Zero does not mean that the bind was accepted: the refused case gets it too, and the
        // outcome shows only in the poll below.
        ASSERT_EQ(s.conn->protodriver->func_login(s.ct, nullptr), 0);
        ASSERT_TRUE(zektest::poll_until([&] {
            std::lock_guard<std::mutex> guard(seen_lock);
            // Each case waits for its own sign, because a refused session never reaches BOUND. The
            // counter is loaded atomically as the reader thread may be changing it.
            return c.bind_status == 0 ? cc_getstate(s.cc) == ZEKTHREADSTATE_BOUND
                                      : __atomic_load_n(&s.cc->failedconnects, __ATOMIC_RELAXED) > 0;
        }));
        EXPECT_EQ(lines_with(centre.out(), "got bind"), std::vector<std::string>{c.bind_line});
        if (c.bind_status != 0) {
            // A refused login counts as a failed connect and leaves the session in error.
            EXPECT_EQ(__atomic_load_n(&s.cc->failedconnects, __ATOMIC_RELAXED), 1);
            EXPECT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_ERROR);
            continue;
        }
        EXPECT_EQ(s.conn->protodriver->func_keepalive(s.ct), 0);
        /* The response path logs every response it takes. */
        ASSERT_TRUE(zektest::poll_until(
            [&] { return log.text("debug").find("connector_handle_response: ") != std::string::npos; }))
            << log.text("debug");
        EXPECT_EQ(s.conn->protodriver->func_logout(s.ct), 0);
        // stop() has not run yet, so closed can only come from the centre ending the connection
        // after the unbind.
        ASSERT_TRUE(zektest::poll_until([&] { return s.closed.load(); }));
        // The session falls back from BOUND to the state the constructor set.
        EXPECT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_CONNECTED);
        EXPECT_EQ(lines_with(centre.out(), "got enquire_link").size(), 1u);
        EXPECT_EQ(lines_with(centre.out(), "got unbind").size(), 1u);
    }
}

}  // namespace
