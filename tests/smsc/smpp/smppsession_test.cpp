// SMPP sessions over a socket pair: incoming binds of each kind with
// version negotiation and login, the answers of every command by bind
// state, malformed input, outgoing binds from the connector's settings,
// bind and unbind responses, pending flags and sequence numbers, the
// UCP-to-SMPP map and the retry hint.
#include "smsc/smpp/smppsession.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/mem.h"
#include "base/profiling.h"
#include "connector/ccsession.h"
#include "connector/connectorconnect.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "road/roadreceive.h"
#include "road/roadsplit.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "connector/connectorlog.h"
#include "connector/orphans.h"
#include "road/roadproxytype.h"
#include "model/map.h"
#include "model/xlpkeys.h"
#include "routing/accesstype.h"
#include "smsc/smpp/smppdlr.h"
#include "smsc/smpp/smppmsg.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/roadoutcome.h"
#include "support/testsupport.h"
#include "support/hookclear.h"
#include "support/userhooks.h"
#include "smpptest.h"

namespace {

using smpptest::Octets;
using smpptest::Op;
using smpptest::pdu;
using smpptest::str;

// The pointer is not read anywhere below. Binding it at namespace scope makes the registration run
// during static initialisation, so the environment is in place before gtest starts the first test.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// A response as the response path took it.
struct Response {
    // The sequence number of the response, by which a test tells which of its PDUs this one was.
    int trn;
    // The request the response answers, without the response bit: a submit_sm_resp is recorded as
    // SMPP_SUBMIT_SM. A generic_nack names no request and is recorded as 0.
    int operation;
    int status;
    // Empty when the logged line carries no id between its quotes.
    std::string smscid;
};

// The responses the framework's response path was handed, read back from
// the line it logs for each (the session's connector logs at DEBUG2).
std::vector<Response> responses_taken(const zektest::LogSink& log)
{
    // Works on the log text alone, so the LogSink must be created before the session's traffic and
    // at DEBUG2. The result keeps the order of the lines, which is the order in which the
    // responses were handled.
    std::vector<Response> taken;
    std::istringstream lines(log.text("debug"));
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("connector_handle_response: ");
        // The search for the fields starts behind the function's name, so a " trn " earlier in the
        // line, in a prefix for instance, cannot be taken for the one wanted. A line without the
        // name keeps npos and is skipped.
        at = at == std::string::npos ? at : line.find(" trn ", at);
        if (at == std::string::npos)
            continue;
        Response r{};
        unsigned operation = 0;
        // Three conversions are enough: %[ needs at least one character, so an empty id stops the
        // scan at 3 and leaves this buffer as the empty string it starts as. The width 127 leaves
        // room for the terminating zero.
        char smscid[128] = "";
        if (std::sscanf(line.c_str() + at, " trn %d operation %x status %d smscid `%127[^']'", &r.trn, &operation,
                        &r.status, smscid) < 3)
            continue;
        r.operation = static_cast<int>(operation);
        r.smscid = smscid;
        taken.push_back(r);
    }
    return taken;
}

void install_recorders()
{
    zektest::install_user_release();
}

// A session of a connector over one end of a socket pair; the test
// plays the peer on the other end.
class Session {
public:
    // The instance gets sv[0] as its descriptor and the test keeps sv[1], which is the end the
    // destructor closes. The view made here may write: tests that want the reader's behaviour, or
    // a view that only queues, take CT_FLAG_WRITER away afterwards.
    Session(const char* name, int type) : conn(name), cc(conn, 0)
    {
        conn->protocol = PROTOCOL_SMPP;
        conn->type = type;
        conn->mode = BINDTYPE_TRX;
        conn->interfaceversion = 34;
        conn->loglevel = LOG_DEBUG2;
        // The unset limits a configuration pass starts from.
        conn->default_vp = INT_MIN;
        conn->force_vp = INT_MIN;
        conn->max_vp = -1;
        smpp_func_setup(conn);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
        cc->csm = csm_create(cc->cond);
        // Wide enough that every request of a test goes out at once.
        conn->opsmaxoutstanding = 16;
        // Connected but not yet bound, the state in which a bind is expected. Tests that are not
        // about binding either call bind() or set the bound state and the bind type by hand.
        cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
        ct = connectorthread_create(cc);
        ct_update2(ct, CT_UPDATE_STATE);
    }
    // The view goes before the instance it was made from. The members conn and cc are destroyed
    // only after this body has run, so the user holder is released here and its pointer cleared,
    // which leaves no stale pointer in the connector for that later destruction.
    ~Session()
    {
        connectorthread_free(ct);
        // The test thread read as a gathering reader: its pass ends as
        // the reader thread's does, and no later test inherits it.
        connector_defer_pass(0);
        connector_logout(cc);
        accessuserholder_free(conn->auh);
        conn->auh = nullptr;
        smpp_cleanup_connector(conn);
        close(sv[1]);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One line holds a user and a password, separated by a space. An ASSERT in a helper returns
    // from the helper only: after a failure here the test itself goes on, with the failure
    // recorded.
    void users(const std::string& contents)
    {
        dir.write("users", contents);
        ASSERT_EQ(accessuser_load(conn, dir.file("users").c_str()), 0);
    }
    void send(const std::string& octets) const { ASSERT_EQ(write(sv[1], octets.data(), octets.size()), static_cast<ssize_t>(octets.size())); }
    // Reads and processes what the peer sent.
    int read()
    {
        deadline_t deadline;
        deadline_init(10, &deadline);
        // The tests rely on these results: 0 for a PDU that was dealt with, even if it was
        // refused, -2 for a command_length out of range, -1 for a request dropped because a proxy
        // partner is leaving, and SMPP_READ_CLOSED when the stream ends inside a header.
        return smpp_readop(ct, &deadline);
    }
    int exchange(const std::string& octets)
    {
        send(octets);
        return read();
    }
    // The next PDU the session wrote, "" when none comes within wait_ms.
    // The session writes before smpp_readop returns, so a short wait
    // suffices to show that nothing was written.
    std::string answer(int wait_ms = 1000) const
    {
        // The writer's turn: what other views queued goes out first.
        connector_send_replies(ct);
        // Takes one PDU off the socket per call, so a test that expects several answers calls this
        // once for each, and an answer left unread would be returned to the next call.
        return smpptest::next_pdu(sv[1], wait_ms);
    }
    // Binds as a transceiver with version 3.4 and checks the success.
    void bind()
    {
        // The peer's bind uses sequence number 1. Its answer is read here, so the first answer()
        // of a test after bind() belongs to the test's own request.
        users("alice secret\n");
        exchange(pdu(SMPP_BIND_TRANSCEIVER, 0, 1, Octets().cstr("alice").cstr("secret").cstr("").u8(0x34).u8(0).u8(0).cstr("")));
        ASSERT_EQ(status_of(answer()), 0);
        ASSERT_EQ(cc_getstate(cc), ZEKTHREADSTATE_BOUND);
    }

    static smpp_header_t header_of(const std::string& octets)
    {
        // Octets shorter than a header, such as the empty string answer() returns for silence,
        // leave these values standing. A command_status or trn of -1 therefore means "no answer",
        // and the case tables use -1 in that sense.
        smpp_header_t h{-1, 0, -1, -1};
        if (octets.size() >= SMPP_HEADER_SIZE)
            smpp_parse_header(octets.data(), &h);
        return h;
    }
    static int status_of(const std::string& octets) { return header_of(octets).command_status; }

    // The order of these members matters: cc is constructed from conn, so conn has to be declared
    // first, and destruction in reverse order ends the instance before its connector.
    zektest::TempDir dir;
    zektest::Connector conn;
    zektest::Instance cc;
    connectorthread_t* ct = nullptr;
    int sv[2] = {-1, -1};
};

// Parses a PDU the session wrote into rec as the peer would read it.
void parse(const std::string& octets, Op& rec, int version = 34)
{
    ASSERT_GE(octets.size(), static_cast<size_t>(SMPP_HEADER_SIZE));
    smpp_parse_header(octets.data(), &rec.op.header);
    // The header is decoded first because its command_id tells smpp_parse_data which fields to
    // expect. The body is then copied without the header into the record's own buffer and decoded
    // from there.
    vbuf_init(&rec.op.data);
    vbuf_append2(&rec.op.data, octets.data() + SMPP_HEADER_SIZE, static_cast<int>(octets.size()) - SMPP_HEADER_SIZE);
    ASSERT_EQ(smpp_parse_data("peer", version, &rec.op), 0);
}

// Sets up the hooks and the orphan store anew for each test and removes them after it, so that
// neither a hook nor a waiting message of one test reaches the next. A Session is local to the
// test body and is gone before TearDown runs.
class SmppSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_recorders();
        zektest::install_road_outcome();
        // Accepted messages without a route wait among the orphans.
        orphans_init();
    }
    void TearDown() override
    {
        orphans_cleanup();
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
    }
};

// A submit_sm or deliver_sm body with a two-octet short_message.
std::string message_body()
{
    // The fields in order: no service type, source 123 and destination 456, each with TON and NPI
    // 1, three zero octets, two empty times, four more zero octets, then the length and the text.
    // The first of those four is registered_delivery, so no receipt is asked for. The length octet
    // has to match the text: 2 for "hi".
    return Octets().cstr("").u8(1).u8(1).cstr("123").u8(1).u8(1).cstr("456").u8(0).u8(0).u8(0).cstr("").cstr("")
        .u8(0).u8(0).u8(0).u8(0).u8(2).raw("hi");
}

// The version is given in its wire form, 0x34 for 3.4, unlike the connector's interfaceversion,
// which is the decimal 34. The empty strings stand for the system type and the address range.
std::string bind_body(const char* user, const char* password, int version)
{
    return Octets().cstr(user).cstr(password).cstr("").u8(version).u8(0).u8(0).cstr("");
}

TEST_F(SmppSession, IncomingBindsNegotiateTheVersion)
{
    // A 5.0 client is accepted and told 0x34, while a 3.3 client is accepted without the TLV,
    // since optional parameters came with 3.4. With the cap configured the 5.0 bind is refused
    // outright rather than answered with 3.4.
    struct Case {
        const char* label;
        uint32_t command;
        const char* password;
        int version;          // wire form
        bool cap_at_34;       // INTERFACEVERSION 34 configured
        int status;
        int sc_interface_version; // 0: no TLV 0x0210 in the answer
        int bindtype;
    } cases[] = {
        {"transceiver 3.4", SMPP_BIND_TRANSCEIVER, "secret", 0x34, false, 0, 0x34, BINDTYPE_TRX},
        {"transmitter 5.0", SMPP_BIND_TRANSMITTER, "secret", 0x50, false, 0, 0x34, BINDTYPE_TX},
        {"receiver 3.3", SMPP_BIND_RECEIVER, "secret", 0x33, false, 0, 0, BINDTYPE_RX},
        {"5.0 under a 3.4 cap", SMPP_BIND_TRANSCEIVER, "secret", 0x50, true, SMPP_STATUS_BINDFAIL, 0, -1},
        {"3.4 under a 3.4 cap", SMPP_BIND_TRANSCEIVER, "secret", 0x34, true, 0, 0x34, BINDTYPE_TRX},
        {"wrong password", SMPP_BIND_TRANSCEIVER, "wrong", 0x34, false, SMPP_STATUS_INVPASWD, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log(LOG_DEBUG2);
        Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
        // The gateway's own name, which a successful answer carries as system_id. A refusal
        // carries an empty one, as checked below for both refused rows.
        connector_option_add(s.conn, XLP_KEY_USERNAME, "zekgw");
        if (c.cap_at_34)
            connector_setflags(s.conn, 1, 0x40000);
        s.users("alice secret\n");
        EXPECT_EQ(s.exchange(pdu(c.command, 0, 7, bind_body("alice", c.password, c.version))), 0);
        std::string reply = s.answer();
        Op rec;
        parse(reply, rec);
        // A response has the request's command id with the top bit set, so bind_transceiver
        // 0x00000009 is answered as 0x80000009.
        EXPECT_EQ(rec.op.header.command_id, c.command | SMPP_RESPONSE_BIT);
        EXPECT_EQ(rec.op.header.trn, 7);
        EXPECT_EQ(rec.op.header.command_status, c.status);
        EXPECT_EQ(rec.op.sc_interface_version, c.sc_interface_version);
        EXPECT_EQ(str(&rec.op.system_id), c.status == 0 ? "zekgw" : "");
        EXPECT_EQ(cc_getbindtype(s.cc), c.bindtype);
        if (c.status == 0) {
            EXPECT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_BOUND);
            EXPECT_NE(s.cc->csm->flags & CSM_FLAG_BIND_RESPONSE_SENT, 0);
        } else {
            EXPECT_NE(cc_getstate(s.cc), ZEKTHREADSTATE_BOUND);
        }
        // Only the refused password is required to leave the session idle. For the refused version
        // the table asks no more than that the session is not bound.
        if (c.status == SMPP_STATUS_INVPASWD) {
            EXPECT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_IDLE);
        }
    }
}

// The reader keeps its answers until its pass ends, while the sender
// ends an idle session at its next turn: a refused bind's answer is with
// the sender when the session goes idle, and is written before the close.
TEST_F(SmppSession, ARefusedBindIsWrittenBeforeTheSessionEnds)
{
    Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
    s.users("alice secret\n");
    // From here on the view behaves like the reader thread: what it answers is gathered and handed
    // to the sender, and no longer goes straight to the socket.
    s.ct->flags = (s.ct->flags & ~CT_FLAG_WRITER) | CT_FLAG_GATHER;
    s.send(pdu(SMPP_BIND_TRANSCEIVER, 0, 3, bind_body("alice", "wrong", 0x34)));
    ASSERT_EQ(s.read(), 0);
    ASSERT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_IDLE);
    EXPECT_EQ(zektest::replies_with_sender(s.cc), 1) << "the answer is with the sender as the session goes idle";
    // The sender's turn ends the idle session.
    zektest::run_sender(s.cc);
    // Read from the socket directly, because answer() would first give the view a turn to send,
    // and the test could not tell whether the sender's own turn wrote the refusal.
    smpp_header_t h = Session::header_of(smpptest::next_pdu(s.sv[1], 1000));
    EXPECT_EQ(h.command_id, SMPP_BIND_TRANSCEIVER_RESP);
    EXPECT_EQ(h.command_status, SMPP_STATUS_INVPASWD);
    EXPECT_EQ(h.trn, 3);
    char byte = 0;
    // A result of 0 is the end of the stream. A further octet would give 1, and a session left
    // open would keep this call waiting.
    EXPECT_EQ(read(s.sv[1], &byte, 1), 0) << "the session is closed after its answer";
}

// A bound client that keeps submitting while the queues are full is busy,
// not idle: the refusal (0x14) it is answered is activity, so IDLETIMEOUT
// does not close it between its submits with requests unanswered.
TEST_F(SmppSession, ARefusedSubmitOfABoundClientIsActivity)
{
    Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
    s.bind();
    s.conn->idletimeout = 60;
    // The limit is 1 and two orphans are queued, so the total is already over it when the submit
    // arrives, and the submit is refused with MSGQFUL.
    connector_set_total_queue_default(1);
    for (int i = 0; i < 2; i++)
        orphan_add(qe_create_at2(1000, 0), 0);
    connector_totalqueuesize_init();
    // The last activity is put 100 seconds back, beyond the 60 of IDLETIMEOUT. The assertion after
    // it is the control: it shows that the session would time out, so the 0 at the end can only
    // come from the refused submit.
    ZEK_RELAXED_STORE(s.cc->lastop, xgetsecs2(nullptr) - 100);
    ASSERT_NE(connector_timedout(s.ct), 0) << "its last accepted message is older than IDLETIMEOUT";
    s.exchange(pdu(SMPP_SUBMIT_SM, 0, 41, message_body()));
    smpp_header_t h = Session::header_of(s.answer());
    // The limit and the orphans are shared by the whole process. They are put back before the
    // results are checked, and the total is initialised again so that it agrees with the emptied
    // orphan store.
    connector_set_total_queue_default(CONNECTOR_TOTAL_QUEUE_DEFAULT);
    orphans_flush(0);
    connector_totalqueuesize_init();
    EXPECT_EQ(h.command_id, SMPP_SUBMIT_SM_RESP);
    EXPECT_EQ(h.command_status, SMPP_STATUS_MSGQFUL);
    EXPECT_EQ(connector_timedout(s.ct), 0) << "the refusal was activity";
}

TEST_F(SmppSession, ASecondBindIsRefusedAndTheSessionStaysBound)
{
    Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
    s.bind();
    // The second bind asks for another type than the first, receiver instead of transceiver. Had
    // it changed anything before being refused, the bind type checked at the end would show it.
    s.exchange(pdu(SMPP_BIND_RECEIVER, 0, 2, bind_body("alice", "secret", 0x34)));
    smpp_header_t h = Session::header_of(s.answer());
    EXPECT_EQ(h.command_id, SMPP_BIND_RECEIVER_RESP);
    EXPECT_EQ(h.command_status, SMPP_STATUS_ALYBND);
    EXPECT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_BOUND);
    EXPECT_EQ(cc_getbindtype(s.cc), BINDTYPE_TRX);
}

// Other threads may give a session messages the moment it is bound (a
// receipt for its user): the client still reads the bind's answer first,
// though the reader keeps its answers until its pass ends.
TEST_F(SmppSession, ABindIsAnsweredBeforeAnyMessageTheBoundSessionIsGiven)
{
    Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
    s.users("alice secret\n");
    s.ct->flags = (s.ct->flags & ~CT_FLAG_WRITER) | CT_FLAG_GATHER;
    s.exchange(pdu(SMPP_BIND_TRANSCEIVER, 0, 1, bind_body("alice", "secret", 0x34)));
    ASSERT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_BOUND);
    // The sender's turn: a message for the bound session, listed and
    // written with its run.
    connectorthread_t* writer = connectorthread_create(s.cc);
    ct_update2(writer, CT_UPDATE_STATE);
    // While this flag is set the keepalive's enquire_link is only put on the writer's list. The
    // flag is taken off again before connector_send_all_messages, which writes the list; the
    // bind's answer, still waiting from the reader, has to leave ahead of it.
    writer->flags |= CT_FLAG_LIST_REQUESTS;
    ASSERT_EQ(s.conn->protodriver->func_keepalive(writer), 0);
    writer->flags &= ~CT_FLAG_LIST_REQUESTS;
    connector_send_all_messages(writer, nullptr);
    connectorthread_free(writer);
    // Both PDUs are read in the order they stand on the wire, without answer(), whose call to
    // connector_send_replies could send something the writer's turn had left behind.
    smpp_header_t first = Session::header_of(smpptest::next_pdu(s.sv[1], 1000));
    smpp_header_t second = Session::header_of(smpptest::next_pdu(s.sv[1], 1000));
    EXPECT_EQ(first.command_id, SMPP_BIND_TRANSCEIVER_RESP);
    EXPECT_EQ(first.command_status, SMPP_STATUS_OK);
    EXPECT_EQ(second.command_id, SMPP_ENQUIRE_LINK);
}

// Each row: the request, then its answer's command and status, before and
// after a transceiver bind (-1: no answer).
TEST_F(SmppSession, RequestsAreAnsweredByBindState)
{
    // The cancel names message id 1 and both addresses, the replace only the id and the source.
    // Both are well formed, so the statuses in the table come from the bind state and from the
    // queue, not from parsing.
    std::string cancel = Octets().cstr("").cstr("1").u8(1).u8(1).cstr("123").u8(1).u8(1).cstr("456");
    std::string replace = Octets().cstr("1").u8(1).u8(1).cstr("123").cstr("").cstr("").u8(0).u8(0).u8(2).raw("hi");
    // In the last two columns 4 is the status for a wrong bind state, 3 for an unknown command and
    // 12 for an invalid message id. A command the gateway does not take gets 3 in either state, so
    // that check comes before the one for the bind. A cancel that matches nothing still succeeds,
    // while a replace without its message fails.
    struct Case {
        const char* label;
        uint32_t command;
        std::string body;
        uint32_t answer;
        int unbound;
        int bound;
    } cases[] = {
        {"enquire_link", SMPP_ENQUIRE_LINK, "", SMPP_ENQUIRE_LINK_RESP, 4, 0},
        {"query_sm", SMPP_QUERY_SM, Octets().cstr("1").u8(0).u8(0).cstr(""), SMPP_QUERY_SM_RESP, 4, 0},
        {"query_sm without id", SMPP_QUERY_SM, Octets().cstr("").u8(0).u8(0).cstr(""), SMPP_QUERY_SM_RESP, 4, 12},
        {"cancel_sm matching nothing", SMPP_CANCEL_SM, cancel, SMPP_CANCEL_SM_RESP, 4, 0},
        {"replace_sm of no queued message", SMPP_REPLACE_SM, replace, SMPP_REPLACE_SM_RESP, 4, 12},
        {"submit_sm", SMPP_SUBMIT_SM, message_body(), SMPP_SUBMIT_SM_RESP, 4, 0},
        {"submit_multi", SMPP_SUBMIT_MULTI, "", SMPP_GENERIC_NACK, 3, 3},
        {"outbind", SMPP_OUTBIND, "", SMPP_GENERIC_NACK, 3, 3},
        {"alert_notification", SMPP_ALERT_NOTIFICATION, "", 0, -1, -1},
    };
    // One session runs through the whole table for each bind state, so no row may end or unbind
    // it. A row that did would change the answers of the rows after it.
    for (bool bound : {false, true}) {
        Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
        if (bound)
            s.bind();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (bound ? " bound" : " unbound"));
            s.exchange(pdu(c.command, 0, 40, c.body));
            int status = bound ? c.bound : c.unbound;
            // alert_notification has no response in SMPP, so its rows wait only briefly. The
            // missing PDU then shows as command_status -1.
            smpp_header_t h = Session::header_of(s.answer(status < 0 ? 100 : 1000));
            if (status < 0) {
                EXPECT_EQ(h.command_status, -1);
                continue;
            }
            EXPECT_EQ(h.command_id, c.answer);
            EXPECT_EQ(h.command_status, status);
            EXPECT_EQ(h.trn, 40);
        }
    }
}

TEST_F(SmppSession, WhoMayReceiveFollowsTheBindType)
{
    // The bind type is seen from the side that binds. A client bound as transmitter sends to the
    // gateway, so the gateway receives; a gateway bound as transmitter only sends. A closing
    // session receives nothing, even as a transceiver.
    struct Case {
        const char* label;
        int type;
        int bindtype;
        int closing;
        int expect;
    } cases[] = {
        {"client receiver", CONNECTOR_TYPE_INCOMING, BINDTYPE_RX, 0, 0},
        {"client transmitter", CONNECTOR_TYPE_INCOMING, BINDTYPE_TX, 0, 1},
        {"gateway transmitter", CONNECTOR_TYPE_OUTGOING, BINDTYPE_TX, 0, 0},
        {"gateway receiver", CONNECTOR_TYPE_OUTGOING, BINDTYPE_RX, 0, 1},
        {"closing transceiver", CONNECTOR_TYPE_INCOMING, BINDTYPE_TRX, CC_FLAG_CLOSING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session s("smpp", c.type);
        cc_setstate(s.cc, ZEKTHREADSTATE_BOUND);
        cc_setbindtype(s.cc, c.bindtype);
        if (c.closing)
            cc_setflags(s.cc, c.closing);
        // The expected value is used twice, for the function itself and for the path that depends
        // on it: 1 must let a deliver_sm through with status 0, and 0 must have it refused with
        // INVBNDSTS.
        EXPECT_EQ(smpp_can_receive(s.ct), c.expect);
        s.exchange(pdu(SMPP_DELIVER_SM, 0, 3, message_body()));
        EXPECT_EQ(Session::status_of(s.answer()), c.expect ? SMPP_STATUS_OK : SMPP_STATUS_INVBNDSTS);
    }
}

TEST_F(SmppSession, UnbindIsAnsweredAndRemembered)
{
    Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
    s.bind();
    // Set by hand, as the test does not drive the machine to this point itself. The unbind has to
    // move it on from ACTIVE to STOP_PROXY.
    s.cc->csm->state = CSM_STATE_ACTIVE;
    EXPECT_EQ(s.exchange(pdu(SMPP_UNBIND, 0, 9)), 0);
    smpp_header_t h = Session::header_of(s.answer());
    EXPECT_EQ(h.command_id, SMPP_UNBIND_RESP);
    EXPECT_EQ(h.command_status, 0);
    // The field keeps the sequence number of the unbind, here 9, and not just the fact that one
    // came.
    EXPECT_EQ(s.cc->unbindreceived, 9);
    EXPECT_EQ(s.cc->csm->state, CSM_STATE_STOP_PROXY) << "the state machine heard of the unbind";
}

TEST_F(SmppSession, MalformedInputIsAnsweredAsItDeserves)
{
    // Ends just before the length octet of short_message, so that each row can add its own. One
    // declares 9 octets and brings 3; another declares 0 and adds a message_payload TLV that
    // claims 50 octets and brings 3.
    std::string submit_head = Octets().cstr("").u8(1).u8(1).cstr("123").u8(1).u8(1).cstr("456").u8(0).u8(0).u8(0)
                                  .cstr("").cstr("").u8(0).u8(0).u8(0).u8(0);
    // Two kinds of error are told apart. A command_length below the 16 octets of a header, or far
    // too large, leaves no usable PDU: the answer is a generic_nack and the result -2. A fault
    // inside a complete PDU is answered with that command's own response, and the result is 0, so
    // reading can go on.
    struct Case {
        const char* label;
        std::string octets;
        int result;         // of smpp_readop
        uint32_t answer;    // 0: no answer
        int status;
    } cases[] = {
        {"command_length 15", Octets().u32(15).u32(SMPP_ENQUIRE_LINK).u32(0).u32(5).raw("xxxx"), -2,
         SMPP_GENERIC_NACK, SMPP_STATUS_INVCMDLEN},
        {"command_length 100017", Octets().u32(100017).u32(SMPP_SUBMIT_SM).u32(0).u32(5), -2, SMPP_GENERIC_NACK,
         SMPP_STATUS_INVCMDLEN},
        {"message_payload past the body",
         pdu(SMPP_SUBMIT_SM, 0, 5, Octets().raw(submit_head).u8(0).u16(SMPP_TLV_MESSAGE_PAYLOAD).u16(50).raw("cut")),
         0, SMPP_SUBMIT_SM_RESP, SMPP_STATUS_INVOPTPARSTREAM},
        {"address without its 0x00", pdu(SMPP_SUBMIT_SM, 0, 5, Octets().cstr("").u8(1).u8(1).raw("123")), 0,
         SMPP_SUBMIT_SM_RESP, SMPP_STATUS_INVCMDLEN},
        {"short_message past the body", pdu(SMPP_SUBMIT_SM, 0, 5, Octets().raw(submit_head).u8(9).raw("abc")), 0,
         SMPP_SUBMIT_SM_RESP, SMPP_STATUS_INVCMDLEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
        s.bind();
        EXPECT_EQ(s.exchange(c.octets), c.result);
        smpp_header_t h = Session::header_of(s.answer());
        EXPECT_EQ(h.command_id, c.answer);
        EXPECT_EQ(h.command_status, c.status);
        // Even the generic_nack repeats the sequence number 5, so the whole header is read before
        // its length is refused.
        EXPECT_EQ(h.trn, 5);
        // The read itself leaves the state alone, also when it returns -2. What becomes of the
        // session after that is up to the caller.
        EXPECT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_BOUND);
    }
}

TEST_F(SmppSession, ACutHeaderEndsTheSessionWithoutAnswer)
{
    Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
    // Eight of the header's sixteen octets. Only the peer's sending side is shut down afterwards,
    // so the reader meets the end of the stream in mid-header while the test could still read an
    // answer if one were written.
    s.send(Octets().u32(16).u32(SMPP_ENQUIRE_LINK));
    shutdown(s.sv[1], SHUT_WR);
    EXPECT_EQ(s.read(), SMPP_READ_CLOSED);
    EXPECT_EQ(s.answer(100), "");
}

TEST_F(SmppSession, OutgoingBindsCarryTheConnectorsSettings)
{
    // bind_transceiver exists only from 3.4 on. A connector set to TRX at 3.3 therefore has to
    // choose one direction, and binds as transmitter.
    struct Case {
        const char* label;
        int mode;
        int version;
        uint32_t command;
    } cases[] = {
        {"TRX at 3.4", BINDTYPE_TRX, 34, SMPP_BIND_TRANSCEIVER},
        {"TRX at 3.3 binds as transmitter", BINDTYPE_TRX, 33, SMPP_BIND_TRANSMITTER},
        {"RX", BINDTYPE_RX, 34, SMPP_BIND_RECEIVER},
        {"TX at 5.0", BINDTYPE_TX, 50, SMPP_BIND_TRANSMITTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session s("smpp-out", CONNECTOR_TYPE_OUTGOING);
        s.conn->mode = c.mode;
        s.conn->interfaceversion = c.version;
        s.conn->addressrange = xstrdup("^49");
        connector_option_add(s.conn, XLP_KEY_USERNAME, "esme");
        connector_option_add(s.conn, XLP_KEY_PASSWORD, "pw");
        connector_option_add(s.conn, XLP_KEY_SYSTEMTYPE, "VMA");
        connector_option_add(s.conn, XLP_KEY_AUTHTON, "1");
        connector_option_add(s.conn, XLP_KEY_AUTHNPI, "9");
        ASSERT_EQ(s.conn->protodriver->func_login(s.ct, nullptr), 0);
        Op rec;
        parse(s.answer(), rec);
        EXPECT_EQ(rec.op.header.command_id, c.command);
        EXPECT_EQ(rec.op.header.command_status, 0);
        EXPECT_EQ(str(&rec.op.system_id), "esme");
        EXPECT_EQ(str(&rec.op.password), "pw");
        EXPECT_EQ(str(&rec.op.system_type), "VMA");
        // The version has two forms: 34 in the settings goes out as 0x34 on the wire, while the
        // instance keeps the decimal number, as the last check of the loop shows.
        EXPECT_EQ(rec.op.interface_version, smpp_interfaceversion_to_wire(c.version));
        EXPECT_EQ(rec.op.addr_ton, 1);
        EXPECT_EQ(rec.op.addr_npi, 9);
        EXPECT_EQ(str(&rec.op.address_range), "^49");
        EXPECT_EQ(s.cc->interfaceversion, c.version);
    }
}

TEST_F(SmppSession, BindResponsesBindOrFailTheGatewaysSession)
{
    // A refusal puts the session in error, counts one failed connect and disconnects the machine.
    // A bind response on an incoming connector answers nothing the gateway sent: the session goes
    // idle, and neither the machine nor the failure count is touched.
    struct Case {
        const char* label;
        int type;
        uint32_t command;
        int status;
        int state;
        int bindtype;
        int failedconnects;
        csm_state_t machine_before;
        csm_state_t machine_after;
    } cases[] = {
        {"accepted receiver", CONNECTOR_TYPE_OUTGOING, SMPP_BIND_RECEIVER_RESP, 0, ZEKTHREADSTATE_BOUND, BINDTYPE_RX, 0,
         CSM_STATE_BIND_SENT, CSM_STATE_SET_BOUND},
        {"refused", CONNECTOR_TYPE_OUTGOING, SMPP_BIND_TRANSCEIVER_RESP, SMPP_STATUS_INVPASWD, ZEKTHREADSTATE_ERROR,
         -1, 1, CSM_STATE_BIND_SENT, CSM_STATE_DISCONNECTED},
        {"on an incoming connector", CONNECTOR_TYPE_INCOMING, SMPP_BIND_TRANSCEIVER_RESP, 0, ZEKTHREADSTATE_IDLE, -1,
         0, CSM_STATE_BOUND, CSM_STATE_BOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session s("smpp", c.type);
        s.cc->csm->state = c.machine_before;
        // Only a success has a body, with the centre's name and its version. The name is expected
        // in the instance's systemid afterwards.
        std::string body = c.status == 0 ? Octets().cstr("SMSC").tlv8(SMPP_TLV_SC_INTERFACE_VERSION, 0x34) : Octets();
        EXPECT_EQ(s.exchange(pdu(c.command, static_cast<uint32_t>(c.status), 1, body)), 0);
        EXPECT_EQ(s.answer(100), "");
        EXPECT_EQ(cc_getstate(s.cc), c.state);
        EXPECT_EQ(cc_getbindtype(s.cc), c.bindtype);
        EXPECT_EQ(s.cc->failedconnects, c.failedconnects);
        EXPECT_EQ(s.cc->csm->state, c.machine_after);
        if (c.type == CONNECTOR_TYPE_OUTGOING) {
            EXPECT_EQ(s.cc->reason, c.status);
        }
        if (c.state == ZEKTHREADSTATE_BOUND) {
            EXPECT_STREQ(s.cc->systemid, "SMSC");
        }
    }
}

TEST_F(SmppSession, ResponsesGoToTheResponsePath)
{
    zektest::LogSink log(LOG_DEBUG2);
    Session s("smpp-out", CONNECTOR_TYPE_OUTGOING);
    s.exchange(pdu(SMPP_SUBMIT_SM_RESP, 0, 11, Octets().cstr("abc123")));
    s.exchange(pdu(SMPP_ENQUIRE_LINK_RESP, 0, 12));
    s.exchange(pdu(SMPP_GENERIC_NACK, 3, 13));
    const std::vector<Response> responses = responses_taken(log);
    // The count has to stop the test when it is wrong, as the lines after it index the vector.
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[0].trn, 11);
    EXPECT_EQ(responses[0].operation, static_cast<int>(SMPP_SUBMIT_SM));
    EXPECT_EQ(responses[0].smscid, "abc123");
    EXPECT_EQ(responses[1].operation, static_cast<int>(SMPP_ENQUIRE_LINK));
    EXPECT_EQ(responses[2].operation, 0);
    EXPECT_EQ(responses[2].status, 3);
    EXPECT_EQ(s.answer(100), "");

    // The second half covers the answer to an unbind the gateway sent itself. The session falls
    // back to connected, the reader goes idle, the abort flag is set and the machine is
    // disconnected.
    cc_setstate(s.cc, ZEKTHREADSTATE_BOUND);
    s.cc->csm->state = CSM_STATE_UNBIND_SENT;
    s.exchange(pdu(SMPP_UNBIND_RESP, 0, 14));
    EXPECT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_CONNECTED);
    EXPECT_EQ(cc_getreaderstate(s.cc), ZEKTHREADSTATE_IDLE);
    EXPECT_NE(cc_getflags(s.cc) & CC_FLAG_ABORT, 0);
    EXPECT_EQ(s.cc->csm->state, CSM_STATE_DISCONNECTED);
}

// A HEXID connector turns a message centre's hexadecimal ids into decimal
// before the framework sees them; other ids and other connectors pass.
TEST_F(SmppSession, HexIdConnectorsReadMessageCentreIdsAsHexadecimal)
{
    // 1F is 1 * 16 + 15 = 31, and ff shows that small letters are read too. Leading zeros drop
    // out, so a full-width id ending in A becomes 10. The id of 33 digits needs more than 128 bits
    // and is passed on as it came, not cut.
    const struct {
        const char* label;
        bool hexid;
        uint32_t command;
        const char* sent;
        const char* seen_id;
    } cases[] = {
        {"submit_sm_resp", true, SMPP_SUBMIT_SM_RESP, "1F", "31"},
        {"data_sm_resp of 128 bits", true, SMPP_DATA_SM_RESP, "0000000000000000000000000000000A", "10"},
        {"too long to read", true, SMPP_SUBMIT_SM_RESP, "123456789012345678901234567890123",
         "123456789012345678901234567890123"},
        {"without HEXID", false, SMPP_SUBMIT_SM_RESP, "1F", "1F"},
        {"deliver_sm_resp", true, SMPP_DELIVER_SM_RESP, "ff", "255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log(LOG_DEBUG2);
        Session s("smpp-out", CONNECTOR_TYPE_OUTGOING);
        if (c.hexid) {
            connector_setflags(s.conn, 0, 0x400000);
            // The flag is set after the constructor made the view, so the view is brought up to
            // date before it reads the response.
            ct_update2(s.ct, CT_UPDATE_STATE);
        }
        s.exchange(pdu(c.command, 0, 5, Octets().cstr(c.sent)));
        const std::vector<Response> responses = responses_taken(log);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].smscid, c.seen_id);
    }
}

// A view other than the writer queues what it sends for the writer; the
// queued records carry the flags the writer acts on.
TEST_F(SmppSession, RequestsTakeSequenceNumbersAndPendingFlags)
{
    Session s("smpp-out", CONNECTOR_TYPE_OUTGOING);
    s.ct->flags &= ~CT_FLAG_WRITER;
    // The number the next request takes. The four requests below use 41 to 44 in the order they
    // are called, while the two answers repeat the peer's 77 and 78 and use up none.
    s.cc->trn = 41;
    ASSERT_EQ(s.conn->protodriver->func_login(s.ct, nullptr), 0);
    ASSERT_EQ(s.conn->protodriver->func_keepalive(s.ct), 0);
    s.conn->protodriver->func_pollreceive(s.ct, nullptr);
    ASSERT_EQ(s.conn->protodriver->func_logout(s.ct), 0);
    /* The peer's enquire_link is refused before the bind, and a refusal
     * is no activity; once bound its answer counts. */
    s.exchange(pdu(SMPP_ENQUIRE_LINK, 0, 77));
    cc_setstate(s.cc, ZEKTHREADSTATE_BOUND);
    cc_setbindtype(s.cc, BINDTYPE_TRX);
    s.exchange(pdu(SMPP_ENQUIRE_LINK, 0, 78));
    // Login and keepalive count as activity, the unbind does not. The answers lack the request
    // flag, and of the two only the one given after the bind counts as activity.
    struct Expect {
        int trn;
        uint32_t operation;
        int flags;
    } expect[] = {
        {41, SMPP_BIND_TRANSCEIVER, OP_FLAG_LOGIN | OP_FLAG_ACTIVITY | OP_FLAG_REQUEST},
        {42, SMPP_ENQUIRE_LINK, OP_FLAG_ACTIVITY | OP_FLAG_REQUEST},
        {43, SMPP_ENQUIRE_LINK, OP_FLAG_ACTIVITY | OP_FLAG_REQUEST},
        {44, SMPP_UNBIND, OP_FLAG_LOGOUT | OP_FLAG_REQUEST},
        {77, SMPP_ENQUIRE_LINK_RESP, 0},
        {78, SMPP_ENQUIRE_LINK_RESP, OP_FLAG_ACTIVITY},
    };
    struct Queued {
        int trn;
        unsigned long operation;
        int flags;
        smpp_header_t header;
    };
    std::vector<Queued> queued;
    // The walk passes its argument as a pointer to const, hence the cast. Writing through it is
    // allowed because the vector itself is not const. The header is decoded from the queued
    // octets, so the loop below can check that the record and the PDU it holds agree.
    auto take = [](const oppending_t* op, const void* arg) {
        auto* out = static_cast<std::vector<Queued>*>(const_cast<void*>(arg));
        out->push_back({op->trn, op->operation, op->flags,
                        Session::header_of(std::string(op->vbuf.ptr, op->vbuf.len))});
        return 1;
    };
    cc_foreach_pending(s.cc, take, &queued, 1);
    ASSERT_EQ(queued.size(), std::size(expect));
    for (size_t i = 0; i < std::size(expect); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(queued[i].trn, expect[i].trn);
        EXPECT_EQ(queued[i].operation, expect[i].operation);
        EXPECT_EQ(queued[i].flags, expect[i].flags);
        EXPECT_EQ(queued[i].header.trn, expect[i].trn);
        EXPECT_EQ(queued[i].header.command_id, expect[i].operation);
    }
    EXPECT_EQ(Session::header_of(s.answer(100)).trn, -1) << "nothing is written past the writer";
}

TEST_F(SmppSession, SequenceNumbersWrapToOne)
{
    Session s("smpp-out", CONNECTOR_TYPE_OUTGOING);
    // The largest sequence number SMPP allows and the largest a signed 32-bit int holds. Adding
    // one must lead to 1, neither to 0 nor to a negative number.
    s.cc->trn = 2147483647;
    ASSERT_EQ(smpp_op_enquire_link(s.ct), 0);
    ASSERT_EQ(smpp_op_enquire_link(s.ct), 0);
    EXPECT_EQ(Session::header_of(s.answer()).trn, 2147483647);
    EXPECT_EQ(Session::header_of(s.answer()).trn, 1);
}

TEST_F(SmppSession, UcpErrorsMapToSmppStatuses)
{
    zektest::Connector conn("smpp-map");
    smpp_func_setup(conn);
    for (auto [ucp, smpp] : {std::pair{1, 8}, {4, 3}, {24, 194}, {30, 255}, {104, 20}})
        EXPECT_EQ(map_get(conn->ucp_to_smpp_map, ucp, SMPP_STATUS_UNMAPPED), smpp) << ucp;
    // 99 has no row among the defaults, so the fallback given to map_get comes back. The file
    // below adds such a row, which makes the same code useful for both checks.
    EXPECT_EQ(map_get(conn->ucp_to_smpp_map, 99, SMPP_STATUS_UNMAPPED), SMPP_STATUS_UNMAPPED);

    zektest::TempDir dir;
    // The file is laid over the defaults and does not replace them: 24 changes from 194 to 88, 99
    // is new, and 1 keeps its 8. The later lookups use 0 as fallback, which none of the rows
    // expects, so a lost row would show.
    dir.write("ucp2smpp", "24 88\n99 12\n");
    EXPECT_EQ(smpp_read_ucp_to_smpp_map(conn, dir.file("ucp2smpp").c_str()), 0);
    EXPECT_EQ(map_get(conn->ucp_to_smpp_map, 24, 0), 88);
    EXPECT_EQ(map_get(conn->ucp_to_smpp_map, 99, 0), 12);
    EXPECT_EQ(map_get(conn->ucp_to_smpp_map, 1, 0), 8);
    EXPECT_NE(smpp_read_ucp_to_smpp_map(conn, dir.file("missing").c_str()), 0);
    smpp_cleanup_connector(conn);
    EXPECT_EQ(conn->ucp_to_smpp_map, nullptr);
}

TEST_F(SmppSession, QueueFullAndThrottlingHoldTheInstanceOneSecond)
{
    // The first column is the retry level. Level 0 holds nothing, and at level 1 a system error
    // still does not hold: only throttling and a full queue do, each for one second.
    struct Case {
        int level;
        int status;
        bool held;
    } cases[] = {{1, SMPP_STATUS_THROTTLED, true}, {2, SMPP_STATUS_MSGQFUL, true}, {0, SMPP_STATUS_THROTTLED, false},
                 {1, SMPP_STATUS_SYSERR, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        zektest::Connector conn("smpp-retry");
        zektest::Instance cc(conn, 0);
        smpp_update_retries(cc, c.level, static_cast<int>(SMPP_SUBMIT_SM), c.status);
        EXPECT_EQ(cc->retryflags, c.held ? 1 : 0);
        EXPECT_EQ(cc->holddelay.tv_sec, c.held ? 1 : 0);
    }
}

// A ticket answered later: by the entry's id, by a UCP partner's error
// told through the map, or not at all on an idle session.
TEST_F(SmppSession, DelayedResponsesAnswerTheTicketsRequest)
{
    struct Case {
        const char* label;
        int status;
        bool idle;
        int expect; // -1: no answer
        const char* messageid;
    } cases[] = {
        {"accepted", 0, false, 0, "msg-7"},
        {"UCP partner error 24", 24, false, 194, ""},
        {"UCP partner error without a row", 77, false, SMPP_STATUS_UNMAPPED, ""},
        {"idle session", 0, true, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::Connector ucp("ucp-out"); // outlives the session that names it
        Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
        s.conn->protocol = PROTOCOL_SMPP;
        ucp->protocol = PROTOCOL_UCP;
        connector_children_create(ucp);
        ASSERT_NE(connector_createchild(ucp), nullptr);
        auto* partner = static_cast<proxyentryinfo_t*>(zek_calloc(1, sizeof(proxyentryinfo_t)));
        partner->connector = ucp;
        // The entry is now in the session's partner list, and the test does not free it. Its
        // connector speaks UCP, which is why the status 24 is read as a UCP error and goes through
        // the map to 194, and why 77, which has no row, becomes SMPP_STATUS_UNMAPPED.
        pbuf_append(s.cc->proxyinfo->entries, partner);
        cc_setstate(s.cc, c.idle ? ZEKTHREADSTATE_IDLE : ZEKTHREADSTATE_BOUND);
        QE* qe = qe_create();
        qe_set_id_text(qe, 0, "msg-7");
        // The ticket holds what the late answer needs from the request: its command, which selects
        // submit_sm_resp, and its sequence number 21. The entry's own id, msg-7, is sent as the
        // message id only on success.
        qe_set_proxydata(qe, smpp_pd_create(s.cc, static_cast<int>(SMPP_SUBMIT_SM), 21));
        qe_set_post_response(qe, smpp_post_response);
        smpp_post_response(s.cc, qe, c.status);
        // The ticket and the callback are both taken off the entry, on the idle session as well,
        // where nothing is sent. The request can thus not be answered a second time through this
        // entry.
        EXPECT_EQ(qe_proxydata(qe), nullptr);
        EXPECT_EQ(qe_post_response(qe), nullptr);
        qe_free(qe);
        std::string reply = s.answer(c.expect < 0 ? 100 : 1000);
        if (c.expect < 0) {
            EXPECT_EQ(reply, "");
            continue;
        }
        Op rec;
        parse(reply, rec);
        EXPECT_EQ(rec.op.header.command_id, SMPP_SUBMIT_SM_RESP);
        EXPECT_EQ(rec.op.header.trn, 21);
        EXPECT_EQ(rec.op.header.command_status, c.expect);
        EXPECT_EQ(str(&rec.op.messageid), c.messageid);
    }
}

// Proxy flags of the instance: a partner going away drops requests; a raw
// session answers enquire_link itself and passes responses on rather
// than taking them.
TEST_F(SmppSession, ProxyFlagsDecideWhatHappensToARequest)
{
    // With a partner leaving, the request is dropped without an answer and the read returns -1,
    // yet a response is still taken. A raw session is the reverse: the enquire_link is answered,
    // and the response does not appear on the response path.
    struct Case {
        const char* label;
        int flags;
        int result;
        int status; // -1: no answer
        size_t responses_taken;
    } cases[] = {
        {"logged out", SMPP_PROXY_FLAG_LOGGEDOUT, -1, -1, 1},
        {"disconnecting", SMPP_PROXY_FLAG_DISCONNECTING, -1, -1, 1},
        {"raw", PROXY_FLAG_RAW, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log(LOG_DEBUG2);
        Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
        cc_setstate(s.cc, ZEKTHREADSTATE_BOUND);
        s.cc->proxyinfo->flags = c.flags;
        EXPECT_EQ(s.exchange(pdu(SMPP_ENQUIRE_LINK, 0, 6)), c.result);
        EXPECT_EQ(Session::status_of(s.answer(c.status < 0 ? 100 : 1000)), c.status);
        s.exchange(pdu(SMPP_SUBMIT_SM_RESP, 0, 8, Octets().cstr("x")));
        const std::vector<Response> responses = responses_taken(log);
        ASSERT_EQ(responses.size(), c.responses_taken);
        if (c.responses_taken > 0) {
            EXPECT_EQ(responses[0].trn, 8);
        }
    }
}

TEST_F(SmppSession, ProfilingRecordsTheTimeOfEachReceivedPdu)
{
    zektest::LogSink sink;
    Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
    ZEK_RELAXED_STORE(profiling_enabled, 1);
    // With a threshold of 0 even the quickest PDU is recorded. Both settings are global, so they
    // are switched back before the check, and later tests are not profiled.
    profiling_threshold = 0;
    s.exchange(pdu(SMPP_ENQUIRE_LINK, 0, 2));
    ZEK_RELAXED_STORE(profiling_enabled, 0);
    profiling_threshold = -1;
    EXPECT_NE(sink.text("profiling").find("incoming ENQUIRE_LINK (0x00000015) on (smpp-in,0)"), std::string::npos)
        << sink.text("profiling");
}

TEST_F(SmppSession, ThePduLogNeverShowsTheBindPassword)
{
    zektest::LogSink sink(LOG_DEBUG);
    Session s("smpp-log", CONNECTOR_TYPE_INCOMING);
    connector_setflags(s.conn, 0, CONNECTOR_FLAGBIT_PDULOG);
    s.bind();
    std::string pdulog = sink.text("pdu.smpp-log");
    // The masked password has to be found first. It proves that the bind was logged at all,
    // without which the absence of the clear text would show nothing. The debug log is checked
    // too, as the same word also passes through loading the users file.
    EXPECT_NE(pdulog.find("PASSWORD:****"), std::string::npos) << pdulog;
    EXPECT_NE(pdulog.find("BIND_TRANSCEIVER_RESP"), std::string::npos) << pdulog;
    EXPECT_EQ(pdulog.find("secret"), std::string::npos);
    EXPECT_EQ(sink.text("debug").find("secret"), std::string::npos);
}

}  // namespace

namespace {

// A client session on an incoming connector that the bind proxy linked to
// message-centre sessions (none here, so nothing goes out).
void link_as_proxied_client(Session& s)
{
    s.users("alice secret\n");
    // The proxy state is changed under the instance's threadlock, here and in the outgoing test
    // below.
    mutex_lock(s.cc->threadlock);
    s.cc->proxy_state = PROXY_CONNECTED;
    mutex_unlock(s.cc->threadlock);
}

// The entry carries only the centre's status. The caller hands it to smpp_post_login_response and
// does not free it afterwards.
QE* centre_answer(int status)
{
    QE* qe = qe_create();
    qe_option_addint(qe, XLP_KEY_STATUS, status);
    return qe;
}

}  // namespace

TEST_F(SmppSession, AProxiedClientsBindIsAnsweredWithTheMessageCentresStatus)
{
    struct Case {
        const char* label;
        uint32_t command;
        int centre_status;
        int state;  // after the answer
    } cases[] = {
        {"receiver accepted", SMPP_BIND_RECEIVER, 0, ZEKTHREADSTATE_BOUND},
        {"transmitter accepted", SMPP_BIND_TRANSMITTER, 0, ZEKTHREADSTATE_BOUND},
        {"transceiver refused", SMPP_BIND_TRANSCEIVER, SMPP_STATUS_INVPASWD, ZEKTHREADSTATE_IDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log(LOG_DEBUG2);
        Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
        link_as_proxied_client(s);
        // The read succeeds though nothing is answered: the bind is parked in login_qe, with its
        // sequence number in login_trn, until the centre's answer is posted. The session stays
        // connected for that time.
        EXPECT_EQ(s.exchange(pdu(c.command, 0, 7, bind_body("alice", "secret", 0x34))), 0);
        EXPECT_EQ(s.answer(100), "") << "answered before the message centre";
        EXPECT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_CONNECTED) << "bound before the message centre accepted";
        ASSERT_NE(s.cc->proxyinfo->login_qe, nullptr);
        EXPECT_STREQ(qe_option_get(s.cc->proxyinfo->login_qe, XLP_KEY_USERNAME), "alice");
        EXPECT_EQ(s.cc->proxyinfo->login_trn, 7);

        // The bind went on already: another is refused at once.
        EXPECT_EQ(s.exchange(pdu(c.command, 0, 8, bind_body("alice", "secret", 0x34))), 0);
        smpp_header_t again = Session::header_of(s.answer());
        EXPECT_EQ(again.command_status, SMPP_STATUS_ALYBND);
        EXPECT_EQ(again.trn, 8);

        // The number of the first bind is passed along, so the answer carries 7 although a bind
        // numbered 8 was refused in between.
        smpp_post_login_response(s.cc, centre_answer(c.centre_status), 7);
        Op resp;
        parse(s.answer(), resp);
        EXPECT_EQ(resp.op.header.command_id, c.command | SMPP_RESPONSE_BIT);
        EXPECT_EQ(resp.op.header.trn, 7);
        EXPECT_EQ(resp.op.header.command_status, c.centre_status);
        if (c.centre_status == 0) {
            EXPECT_EQ(resp.op.sc_interface_version, 0x34);
        } else {
            EXPECT_EQ(resp.op.header.datalen, 0) << "a refusal carries no body";
        }
        EXPECT_EQ(cc_getstate(s.cc), c.state);
    }
}

// The centre's answer decides whether the session serves its partners as
// a slave: a refusal of the credentials is final.
TEST_F(SmppSession, AClientsBindPassedToAMessageCentreSessionIsSentOnceWithItsCredentials)
{
    // Only the refused credentials keep the session from becoming a slave. A system error says
    // nothing about the user's name and password, so the state changes as it does after a success.
    const struct {
        const char* label;
        int status;
        int proxy_state;
    } cases[] = {
        {"accepted", 0, PROXY_SLAVE},
        {"refused credentials", SMPP_STATUS_INVPASWD, PROXY_CONNECTED},
        {"a passing failure", SMPP_STATUS_SYSERR, PROXY_SLAVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Session s("smpp-out", CONNECTOR_TYPE_OUTGOING);
        mutex_lock(s.cc->threadlock);
        s.cc->proxy_state = PROXY_CONNECTED;
        mutex_unlock(s.cc->threadlock);
        // Two clients' logins arrive before the centre has answered. Both calls return 0, but only
        // the first puts a bind on the wire. Each entry is marked to be freed once it is unlocked,
        // and the test, as its holder, does that itself.
        for (int i = 0; i < 2; i++) {
            QE* login = qe_create();
            qe_option_addint(login, QE_KEY_MSGTYPE, XLP_MSGTYPE_LOGIN);
            qe_option_add(login, XLP_KEY_USERNAME, "alice");
            qe_option_add(login, XLP_KEY_PASSWORD, "secret");
            EXPECT_EQ(smpp_send(s.ct, qepdu_create(login)), 0);
            EXPECT_EQ(login->op_after_unlock, QE_OP_FREE);
            qe_free(login);
        }
        Op bind;
        parse(s.answer(), bind);
        EXPECT_EQ(bind.op.header.command_id, static_cast<uint32_t>(SMPP_BIND_TRANSCEIVER));
        EXPECT_EQ(str(&bind.op.system_id), "alice");
        EXPECT_EQ(str(&bind.op.password), "secret");
        EXPECT_EQ(s.answer(100), "") << "a second bind while the first waits";

        std::string body = c.status == 0 ? Octets().cstr("SMSC") : Octets();
        // The response uses the sequence number read from the bind that went out, as a real
        // centre's would.
        s.exchange(pdu(SMPP_BIND_TRANSCEIVER_RESP, static_cast<uint32_t>(c.status), bind.op.header.trn, body));
        EXPECT_EQ(cc_getproxystate(s.cc), c.proxy_state);
        // The mark that a bind is waiting is gone whatever the centre answered, a refusal
        // included.
        EXPECT_EQ(cc_getproxyflags(s.cc) & PROXY_FLAG_WAIT_BIND, 0);
    }
}

TEST_F(SmppSession, AProxiedClientsUnbindWithoutMessageCentreSessionsIsAnsweredAtOnce)
{
    Session s("smpp-in", CONNECTOR_TYPE_INCOMING);
    link_as_proxied_client(s);
    cc_setstate(s.cc, ZEKTHREADSTATE_BOUND);
    // An unbind on a proxied session concerns its partners at the centre first. Here the list of
    // partners is empty, so there is nobody to wait for, and the answer is written within this
    // read.
    EXPECT_EQ(s.exchange(pdu(SMPP_UNBIND, 0, 9)), 0);
    smpp_header_t h = Session::header_of(s.answer());
    EXPECT_EQ(h.command_id, SMPP_UNBIND_RESP);
    EXPECT_EQ(h.trn, 9);
    EXPECT_EQ(s.answer(100), "") << "answered once";
    EXPECT_NE(cc_getproxyflags(s.cc) & PROXY_FLAG_DISCONNECTING, 0);
}
