// UCP/EMI sessions over a socket pair: the window of transaction numbers
// (99 outstanding, the wait for a free one, the wrap), client log-ins and
// the answers of every operation by log-in state, outgoing log-in and
// keep-alive from the connector's settings, log-in results, malformed
// input, late replies (leaving once their message's id is on disk) and
// the PDU log without the password.
#include "smsc/ucp/ucpsession.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "base/mem.h"
#include "base/timeutil.h"
#include "connector/ccsession.h"
#include "connector/connectorflags.h"
#include "connector/queuetest.h"
#include "connector/connectorsend.h"
#include "connector/csm.h"
#include "model/xlpkeys.h"
#include "routing/accesstype.h"
#include "store/seqno.h"
#include "support/connectors.h"
#include "support/frontchecks.h"
#include "support/idcounter.h"
#include "support/logsink.h"
#include "support/roadoutcome.h"
#include "support/testsupport.h"
#include "support/hookclear.h"
#include "support/userhooks.h"
#include "ucptest.h"

namespace {

using ucptest::frame;
using ucptest::Op;
using ucptest::parse;
using ucptest::str;

// Initialising this constant registers the environment during static initialisation, before any
// test body runs.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

void install_recorders()
{
    zektest::install_user_release();
}

// A session of a UCP connector over one end of a socket pair; the test
// plays the peer on the other end.
class Session {
public:
    // Builds the session from the outside in: the connector's protocol, type and mode are set
    // before ucp_func_setup sees them, and the window is made only once the socket, the csm and
    // the connected state are in place. The session starts as CONNECTED, so a test that needs a
    // logged-in client calls login() itself.
    Session(const char* name, int type) : conn(name), cc(conn, 0)
    {
        conn->protocol = PROTOCOL_UCP;
        conn->type = type;
        conn->mode = BINDTYPE_TRX;
        conn->loglevel = LOG_DEBUG2;
        EXPECT_EQ(ucp_func_setup(conn), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The session owns sv[0] through its FD from here on; sv[1] stays with the test, which is
        // why the destructor closes only that end.
        fd_fb_create(cc->FD, sv[0]);
        cc->csm = csm_create(cc->cond);
        // The frame header writes the transaction number in two digits, so 99 is the largest
        // window that the numbers 1 to 99 can serve. It is set before func_trninfo_init prepares
        // the window.
        conn->opsmaxoutstanding = 99;
        cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
        conn->protodriver->func_trninfo_init(cc);
        ct = connectorthread_create(cc);
        ct_update2(ct, CT_UPDATE_STATE);
    }
    // The body runs before the members are destroyed, so conn and cc are still valid here. The
    // user holder is freed by hand and its pointer cleared, so that the connector, destroyed
    // later, holds no pointer to freed memory.
    ~Session()
    {
        /* Answers queued for the client (inquiry and delete texts). */
        zektest::drop_queues(conn);
        connectorthread_free(ct);
        connector_logout(cc);
        accessuserholder_free(conn->auh);
        conn->auh = nullptr;
        close(sv[1]);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void users(const std::string& contents)
    {
        dir.write("users", contents);
        ASSERT_EQ(accessuser_load(conn, dir.file("users").c_str()), 0);
    }
    // A short write fails the assertion too, so the session sees whole frames. The assertion needs
    // a function returning void, and a failure leaves only this helper: exchange() would go on to
    // read.
    void send(const std::string& bytes) const
    {
        ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Handles one operation from the peer under a fresh deadline. The tests see 0 for an operation
    // that was dealt with, refusals included, -1 for data that does not parse and -2 for a bad
    // header.
    int read()
    {
        deadline_t deadline;
        deadline_init(10, &deadline);
        return ucp_readop(ct, &deadline);
    }
    int exchange(const std::string& bytes)
    {
        send(bytes);
        return read();
    }
    // The next frame the session wrote (STX to ETX), "" when none comes
    // within wait_ms.
    std::string answer(int wait_ms = 1000) const
    {
        // Replies may still be queued on the connectorthread. They are pushed out here, since no
        // sender thread runs in these tests and the poll below would otherwise wait for nothing.
        connector_send_replies(ct);
        std::string out;
        // Reading a byte at a time stops exactly at ETX, so a second frame already in the socket
        // is left for the next call. The wait applies to each byte, not to the whole frame, and a
        // frame that breaks off is given up as "".
        while (out.empty() || out.back() != '\x03') {
            struct pollfd p = {sv[1], POLLIN, 0};
            if (poll(&p, 1, wait_ms) != 1)
                return "";
            char c;
            if (::read(sv[1], &c, 1) != 1)
                return "";
            out.push_back(c);
        }
        return out;
    }
    // Logs the client in (operation 60, STYP 1, password "secret").
    void login()
    {
        users("alice secret\n");
        exchange(frame(1, 'O', 60, ucptest::login_fields("alice", "1", "736563726574")));
        // Checking the answer also takes it off the socket; otherwise the next answer() of the
        // calling test would return the log-in's frame.
        ASSERT_EQ(answer(), frame(1, 'R', 60, "A//"));
        ASSERT_EQ(cc_getstate(cc), ZEKTHREADSTATE_BOUND);
    }

    zektest::TempDir dir;
    // conn is declared before cc because cc is constructed from it; destruction runs the other way
    // round, so the instance goes before its connector.
    zektest::Connector conn;
    zektest::Instance cc;
    connectorthread_t* ct = nullptr;
    int sv[2] = {-1, -1};
};

class UcpSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_recorders();
        zektest::install_road_outcome();
        // The pause between two looks for a free transaction number is cut to 10 ms, so the
        // full-window test sees several pauses quickly. TearDown sets 1000 again, as the variable
        // is shared by the whole program.
        ZEK_RELAXED_STORE(ucp_pause_ms, 10);
    }
    void TearDown() override
    {
        ZEK_RELAXED_STORE(ucp_pause_ms, 1000);
        zektest::clear_access_hooks();
        zektest::clear_framework_hooks();
    }
};

// Gives 33 fields, each ended by a slash: the text starts "4670123/12345/", runs through empty
// fields to "3" in the 19th place and "4869" in the 21st, and ends in twelve more empty fields.
std::string submit_fields() { return ucptest::fields(33, {{1, "4670123"}, {2, "12345"}, {19, "3"}, {21, "4869"}}); }

// Each row: an operation from the client and the answer, before and after
// its log-in ("" for none), and the credit checks of the user's messages
// after it.
TEST_F(UcpSession, OperationsAreAnsweredByLoginState)
{
    struct Case {
        const char* label;
        int operation;
        std::string data;
        std::string before;
        std::string after;
        const char* credit_checks_after;
    } cases[] = {
        {"51 without a route", 51, submit_fields(), "N/04//", "N/04//", "credit 1 "},
        {"52 without a route", 52, submit_fields(), "N/04//", "N/04//", "credit 1 "},
        {"1 without a route", 1, "123///3/4869/", "N/04//", "N/04//", "credit 1 "},
        {"53 matching no message", 53, submit_fields(), "N/04//", "A///", ""},
        {"54 without SCTS", 54, submit_fields(), "N/04//", "N/27//", ""},
        {"55 finding nothing", 55, submit_fields(), "N/04//", "A///", ""},
        {"56 finding nothing", 56, submit_fields(), "N/04//", "A///", ""},
        {"58", 58, submit_fields(), "N/03//", "N/03//", ""},
        {"31", 31, "0/0539/", "A//", "A//", ""},
        {"2 does not parse", 2, "1/2/", "", "", ""},
    };
    zektest::FrontLog front;
    // One session serves all the rows of a pass, so each answered operation must leave the log-in
    // state as it found it. The row that does not parse comes last.
    for (bool logged_in : {false, true}) {
        Session s("ucp-in", CONNECTOR_TYPE_INCOMING);
        if (logged_in)
            s.login();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (logged_in ? " after log-in" : " before log-in"));
            // Drops the steps recorded by earlier rows and by the log-in, so that the comparison
            // below covers this operation alone.
            front.clear();
            // The client chooses the number of its own operations, and the answer must repeat it:
            // 40 goes in and 40 comes back. Reusing it in each row is possible because the
            // session's own window is not involved.
            int rc = s.exchange(frame(40, 'O', c.operation, c.data));
            const std::string& expected = logged_in ? c.after : c.before;
            if (expected.empty()) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(s.answer(100), "");
                continue;
            }
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(s.answer(), frame(40, 'R', c.operation, expected));
            EXPECT_EQ(front.steps(), logged_in ? c.credit_checks_after : "");
        }
    }
}

TEST_F(UcpSession, TransmitOnlyConnectorsTakeNoMessagesButNotifications)
{
    Session s("ucp-in", CONNECTOR_TYPE_INCOMING);
    // Set after the setup but before the log-in, so the log-in must succeed on a transmit-only
    // connector as well. Operation 53 then gets "A///", which the table above shows only for a
    // logged-in client; before log-in it is "N/04//".
    s.conn->mode = BINDTYPE_TX;
    s.login();
    s.exchange(frame(2, 'O', 51, submit_fields()));
    EXPECT_EQ(s.answer(), frame(2, 'R', 51, "N/04//"));
    s.exchange(frame(3, 'O', 53, submit_fields()));
    EXPECT_EQ(s.answer(), frame(3, 'R', 53, "A///"));
}

TEST_F(UcpSession, ClientLogins)
{
    struct Case {
        const char* label;
        std::string data;
        std::string answer;
        int state;
    } cases[] = {
        {"right password", ucptest::login_fields("alice", "1", "736563726574"), "A//", ZEKTHREADSTATE_BOUND},
        {"wrong password", ucptest::login_fields("alice", "1", "77726F6E67"), "N/07//", ZEKTHREADSTATE_IDLE},
        {"password not hexadecimal", ucptest::login_fields("alice", "1", "7365637265743"), "N/07//", ZEKTHREADSTATE_IDLE},
        {"unknown user", ucptest::login_fields("bob", "1", "736563726574"), "N/07//", ZEKTHREADSTATE_IDLE},
        {"STYP 2", ucptest::login_fields("alice", "2", "736563726574"), "N/03//", ZEKTHREADSTATE_CONNECTED},
    };
    // Each row has a session of its own because a log-in changes the state: a refused password
    // leaves it IDLE, while an unsupported STYP leaves it CONNECTED, as the constructor set it. A
    // refusal still makes exchange() return 0, since the operation was read and answered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log(LOG_DEBUG2);
        Session s("ucp-in", CONNECTOR_TYPE_INCOMING);
        s.users("alice secret\n");
        EXPECT_EQ(s.exchange(frame(5, 'O', 60, c.data)), 0);
        EXPECT_EQ(s.answer(), frame(5, 'R', 60, c.answer));
        EXPECT_EQ(cc_getstate(s.cc), c.state);
        if (c.state == ZEKTHREADSTATE_BOUND) {
            EXPECT_NE(s.cc->csm->flags & CSM_FLAG_BIND_RESPONSE_SENT, 0);
        }
        // Neither the password nor its hexadecimal form reaches a log.
        std::string debug = log.text("debug");
        // The row with 13 digits is covered as well, because its value begins with the 12 digits
        // searched for.
        EXPECT_EQ(debug.find("736563726574"), std::string::npos);
        EXPECT_EQ(debug.find("secret/"), std::string::npos);
    }
}

// A logged-in client's reader keeps its answers until its pass ends,
// while the sender ends an idle session at its next turn: the refusal of
// a second log-in is with the sender when the session goes idle, and is
// written before the close.
TEST_F(UcpSession, ARefusedSecondLoginIsWrittenBeforeTheSessionEnds)
{
    Session s("ucp-in", CONNECTOR_TYPE_INCOMING);
    s.login();
    // Turns the test's connectorthread from a writer into a gathering reader, so that its answers
    // are held back until the pass ends instead of being written at once.
    s.ct->flags = (s.ct->flags & ~CT_FLAG_WRITER) | CT_FLAG_GATHER;
    ct_update2(s.ct, CT_UPDATE_STATE);
    s.send(frame(6, 'O', 60, ucptest::login_fields("alice", "1", "77726F6E67")));
    ASSERT_EQ(s.read(), 0);
    ASSERT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_IDLE);
    // Checked before the sender runs: if the refusal were still with the reader now, the sender
    // could close the idle session without it.
    EXPECT_EQ(zektest::replies_with_sender(s.cc), 1) << "the refusal is with the sender as the session goes idle";
    zektest::run_sender(s.cc);
    EXPECT_EQ(s.answer(), frame(6, 'R', 60, "N/07//"));
    char byte = 0;
    // A result of 0 is end of stream. It can be seen only because answer() has already taken the
    // whole refusal off the socket.
    EXPECT_EQ(::read(s.sv[1], &byte, 1), 0) << "the session is closed after its answer";
}

TEST_F(UcpSession, OutgoingLoginAndKeepAliveCarryTheConnectorsSettings)
{
    zektest::LogSink log(LOG_DEBUG2);
    Session s("ucp-out", CONNECTOR_TYPE_OUTGOING);
    connector_option_add(s.conn, XLP_KEY_USERNAME, "12345");
    connector_option_add(s.conn, XLP_KEY_PASSWORD, "pw");
    connector_option_add(s.conn, XLP_KEY_AUTHTON, "6");
    connector_option_add(s.conn, XLP_KEY_AUTHNPI, "5");
    ASSERT_EQ(s.conn->protodriver->func_login(s.ct, nullptr), 0);
    // The options land by position: user name in field 1, the two AUTH options 6 and 5 in fields 2
    // and 3, and the password in field 5 as hexadecimal digits, "pw" becoming 7077.
    EXPECT_EQ(s.answer(), frame(1, 'O', 60, ucptest::fields(12, {{1, "12345"}, {2, "6"}, {3, "5"}, {4, "1"}, {5, "7077"}, {7, "0100"}})));
    // The frame carries the password; no log line holds it. The session
    // logs at DEBUG2, so every frame has its PDU log line.
    for (const char* file : {"debug", "general", "pdu.ucp-out"})
        EXPECT_EQ(log.text(file).find("7077"), std::string::npos) << file;
    EXPECT_NE(log.text("pdu.ucp-out").find("PWD:****"), std::string::npos);
    // Sending the log-in does not bind the session; that waits for the centre's result, which the
    // next test plays.
    EXPECT_NE(cc_getstate(s.cc), ZEKTHREADSTATE_BOUND);
    ASSERT_EQ(s.conn->protodriver->func_keepalive(s.ct), 0);
    // The log-in took number 1 from the window, so the keep-alive has 2 and carries the user name.
    // The bare session below sent no log-in, so its keep-alive has number 1, with "0" where the
    // user name would be.
    EXPECT_EQ(s.answer(), frame(2, 'O', 31, "12345/0539/"));

    // Without a password the session is bound at once and sends nothing.
    Session bare("ucp-out", CONNECTOR_TYPE_OUTGOING);
    ASSERT_EQ(bare.conn->protodriver->func_login(bare.ct, nullptr), 0);
    EXPECT_EQ(cc_getstate(bare.cc), ZEKTHREADSTATE_BOUND);
    EXPECT_EQ(bare.answer(100), "");
    ASSERT_EQ(bare.conn->protodriver->func_keepalive(bare.ct), 0);
    EXPECT_EQ(bare.answer(), frame(1, 'O', 31, "0/0539/"));
}

TEST_F(UcpSession, LoginResultsBindOrFailTheGatewaysSession)
{
    struct Case {
        const char* label;
        int type;
        std::string data;
        int state;
        int failedconnects;
        const char* logged; // in the debug log, or ""
    } cases[] = {
        {"ACK", CONNECTOR_TYPE_OUTGOING, "A//", ZEKTHREADSTATE_BOUND, 0, ""},
        {"NACK 07", CONNECTOR_TYPE_OUTGOING, "N/07//", ZEKTHREADSTATE_ERROR, 1, "event 2 flags 0x0 status 7"},
        {"NACK without EC", CONNECTOR_TYPE_OUTGOING, "N///", ZEKTHREADSTATE_ERROR, 1, "event 2 flags 0x0 status 2"},
        {"on an incoming connector", CONNECTOR_TYPE_INCOMING, "A//", ZEKTHREADSTATE_IDLE, 0,
         "Invalid bind response from IP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log(LOG_DEBUG2);
        Session s("ucp", c.type);
        // Starts the count from a known value, so that the 1 expected for a NACK comes from this
        // one result.
        s.cc->failedconnects = 0;
        // The result arrives without a log-in having been sent. It must produce no frame in
        // return, whatever it says.
        EXPECT_EQ(s.exchange(frame(1, 'R', 60, c.data)), 0);
        EXPECT_EQ(s.answer(100), "");
        if (c.type == CONNECTOR_TYPE_OUTGOING) {
            EXPECT_EQ(cc_getstate(s.cc), c.state);
        }
        EXPECT_EQ(s.cc->failedconnects, c.failedconnects);
        // A NACK's status in the log is its error code, 07 giving status 7; with the code left
        // empty the status is 2.
        if (*c.logged != '\0') {
            EXPECT_NE(log.text("debug").find(c.logged), std::string::npos);
        }
    }
}

TEST_F(UcpSession, ResultsGoToTheResponsePathWithTheCentresId)
{
    zektest::LogSink log(LOG_DEBUG2);
    Session s("ucp-out", CONNECTOR_TYPE_OUTGOING);
    // The centre's id is the part after the colon, so "4670123:141226120000" yields 141226120000.
    // The log prints the operation in hexadecimal, 51 as 0x33, and the NACK without an error code
    // falls back to status 2.
    s.exchange(frame(11, 'R', 51, "A//4670123:141226120000/"));
    s.exchange(frame(12, 'R', 51, "N///"));
    std::string debug = log.text("debug");
    EXPECT_NE(debug.find("trn 11 operation 0x33 status 0 smscid `141226120000'"), std::string::npos) << debug;
    EXPECT_NE(debug.find("trn 12 operation 0x33 status 2"), std::string::npos) << debug;
}

TEST_F(UcpSession, HeaderFaultsCloseAndBadDataIsDropped)
{
    Session s("ucp-in", CONNECTOR_TYPE_INCOMING);
    // The header is well formed but one field is too few for operation 60, giving -1. The frame is
    // consumed whole, so the next one is read from its start on the same session.
    EXPECT_EQ(s.exchange(frame(1, 'O', 60, "short/")), -1);
    EXPECT_EQ(s.answer(100), "");
    // LEN is right here, 3 bytes of data plus 16 making 19, but "~~" is no transaction number, so
    // the header itself is refused with -2.
    EXPECT_EQ(s.exchange("\x02~~/00019/R/60/A//00\x03"), -2);
    EXPECT_EQ(s.answer(100), "");
}

TEST_F(UcpSession, TransactionNumbersWrapAndSkipZero)
{
    struct Case {
        const char* label;
        int counter;
        std::vector<int> numbers;
    } cases[] = {
        {"from 1", 1, {1, 2, 3}},
        {"after 98 and 99 comes 1", 98, {98, 99, 1}},
        {"0 is never used", 0, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log(LOG_DEBUG);
        Session s("ucp-out", CONNECTOR_TYPE_OUTGOING);
        // The counter holds the next number to try. From 98 the draws are 98, 99 and then 1; from
        // 0 the zero is passed over and the first draw is 1. Nothing is freed in between, so each
        // number drawn stays busy.
        s.cc->trn = c.counter;
        for (int expected : c.numbers)
            EXPECT_EQ(ucp_trninc(s.ct), expected);
        // A free number is found at once, without a pause.
        EXPECT_EQ(log.count("Can't find a free trn value!", "debug"), 0);
    }
}

TEST_F(UcpSession, ClearingTwiceWarnsAndOutOfRangeIsIgnored)
{
    zektest::LogSink log(LOG_DEBUG2);
    Session s("ucp-out", CONNECTOR_TYPE_OUTGOING);
    int trn = ucp_trninc(s.ct);
    ucp_clear_trn(s.cc, trn);
    EXPECT_EQ(log.count("which was already free", "debug"), 0);
    // The number is already free, so this call logs one warning and leaves its busy mark at 0.
    ucp_clear_trn(s.cc, trn);
    EXPECT_EQ(log.count("which was already free", "debug"), 1);
    EXPECT_EQ(s.cc->trndata->busy[trn], 0);
    // 858 and -1 lie outside the window and must be turned away before they index the busy table;
    // the warning count staying at 1 shows they are not taken for free numbers either.
    ucp_clear_trn(s.cc, 858);
    ucp_clear_trn(s.cc, -1);
    EXPECT_EQ(log.count("which was already free", "debug"), 1);
}

// 99 outstanding: the next number waits, with an ERROR line per pause,
// until one is freed.
TEST_F(UcpSession, AFullWindowWaitsForAFreeNumber)
{
    zektest::LogSink log(LOG_DEBUG);
    Session s("ucp-out", CONNECTOR_TYPE_OUTGOING);
    for (int i = 1; i <= 99; i++)
        ASSERT_EQ(ucp_trninc(s.ct), i);
    std::atomic<int> got{0};
    std::thread waiter([&] {
        // The waiting thread draws through a connectorthread of its own, while the window it waits
        // on belongs to the session and is shared with the test's thread.
        connectorthread_t* view = connectorthread_create(s.cc);
        got = ucp_trninc(view);
        connectorthread_free(view);
    });
    // Two log lines show that the waiter looked again after its first pause and did not give up.
    // Only then is a number freed, so the wait is known to have happened.
    ASSERT_TRUE(zektest::poll_until([&] { return log.count("Can't find a free trn value!", "debug") >= 2; }));
    EXPECT_EQ(got.load(), 0);
    // With all 99 taken, 42 becomes the only free number, so the waiter can return nothing else,
    // wherever the counter stands.
    ucp_clear_trn(s.cc, 42);
    waiter.join();
    EXPECT_EQ(got.load(), 42);
}

TEST_F(UcpSession, LateRepliesReachTheWriter)
{
    Session s("ucp-in", CONNECTOR_TYPE_INCOMING);
    s.login();
    QE* qe = qe_create();
    vbuf_t scts;
    vbuf_init0(&scts);
    vbuf_append(&scts, "141226120000");
    // Records what the answer will need: the client's number 7, the operation, and the address and
    // time stamp that are joined by a colon in the ACK. The test keeps scts and frees it at the
    // end.
    qe_set_proxydata(qe, ucp_pd_create(7, 51, "4670123", &scts));
    qe_set_proxydata_free(qe, ucp_pd_free);
    qe_set_post_response(qe, ucp_post_response);
    static_cast<ucp_pd_t*>(qe_proxydata(qe))->cc = s.cc;
    ucp_post_response(s.cc, qe, 0);
    EXPECT_EQ(s.answer(), frame(7, 'R', 51, "A//4670123:141226120000/"));
    // Answering takes the proxy data and the callback off the message, so a second answer cannot
    // go out by this route and the same message can be given new data below.
    EXPECT_EQ(qe_proxydata(qe), nullptr);
    EXPECT_EQ(qe_post_response(qe), nullptr);

    qe_set_proxydata(qe, ucp_pd_create(8, 51, nullptr, nullptr));
    qe_set_proxydata_free(qe, ucp_pd_free);
    static_cast<ucp_pd_t*>(qe_proxydata(qe))->cc = s.cc;
    // A non-zero error turns the answer into a NACK. The test requires only that some error code
    // is present, not which one 20 maps to.
    ucp_post_response(s.cc, qe, 20);
    std::string nack = s.answer();
    Op rec;
    ASSERT_EQ(parse(nack, &rec.op), 0);
    EXPECT_EQ(rec.op.a_or_n, 'N');
    EXPECT_EQ(rec.op.header.trn, 8);
    EXPECT_GT(rec.op.field_ec, 0);

    push_reply(s.cc, 9, 55);
    EXPECT_EQ(s.answer(), frame(9, 'R', 55, "A///"));
    vbuf_freeptr(&scts);
    qe_free(qe);
}

// A message centre's late answer to a proxied submission comes on a
// thread other than the reader that drew the message's id, perhaps before
// the reader's pass waited for it: the answer is handed over without
// waiting (its caller may hold a lock) and the writer waits before the
// bytes leave.
TEST_F(UcpSession, ALateAnswerLeavesOnceItsMessagesIdIsOnDisk)
{
    zektest::IdCounter counter;
    ASSERT_TRUE(counter.started());
    int64_t id = counter.uncovered_id();
    // The id must not be on disk yet; otherwise the later checks would pass without anything
    // having waited.
    ASSERT_EQ(seqno_covered(id), 0);

    Session s("ucp-in", CONNECTOR_TYPE_INCOMING);
    s.login();
    QE* qe = qe_create();
    // Ties the answer to the id whose counter is still uncovered, which is what the writer has to
    // wait for.
    qe->id_private = id;
    vbuf_t scts;
    vbuf_init0(&scts);
    vbuf_append(&scts, "141226120000");
    qe_set_proxydata(qe, ucp_pd_create(7, 51, "4670123", &scts));
    qe_set_proxydata_free(qe, ucp_pd_free);
    qe_set_post_response(qe, ucp_post_response);
    static_cast<ucp_pd_t*>(qe_proxydata(qe))->cc = s.cc;
    std::thread centre([&] { ucp_post_response(s.cc, qe, 0); });
    // Joining first means the handover has fully returned when the id is checked. Still finding it
    // uncovered shows that the callback did not wait.
    centre.join();
    EXPECT_EQ(seqno_covered(id), 0) << "handing the answer over did not wait for the counter";
    // answer() plays the writer: the wait for the id takes place while it sends the replies,
    // before the first byte can be read here.
    EXPECT_EQ(s.answer(), frame(7, 'R', 51, "A//4670123:141226120000/"));
    EXPECT_EQ(seqno_covered(id), 1) << "the writer waited before the answer left";
    vbuf_freeptr(&scts);
    qe_free(qe);
}

TEST_F(UcpSession, UsernamesWithSlashesAreRefused)
{
    zektest::Connector conn("ucp-bad");
    connector_option_add(conn, XLP_KEY_USERNAME, "a/b");
    // A slash ends a field in a UCP frame, so a user name containing one would shift the fields
    // after it; the setup fails instead.
    EXPECT_EQ(ucp_func_setup(conn), -1);
    zektest::Connector high("ucp-high");
    // A first number outside 1 to 99 is no setup error: 100 is replaced by 1 and the setup
    // succeeds.
    high->first_trn = 100;
    EXPECT_EQ(ucp_func_setup(high), 0);
    EXPECT_EQ(high->first_trn, 1);
}

}  // namespace
