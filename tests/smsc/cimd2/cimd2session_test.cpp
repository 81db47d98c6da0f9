// CIMD2 sessions over a socket pair: the answers of every request by
// log-in state (only LOGIN, LOGOUT and ALIVE before it), client log-ins,
// the refusals of enquiries, cancels and delivery requests, a LOGIN_RESP
// on an incoming connector, the outgoing session's LOGIN, ALIVE and poll,
// the choice of operation per entry (a delete goes as CANCEL_MESSAGE, a
// modify is refused), the builds, the status maps and the PDU log without
// the password; over the real receive half, user data read in the CIMD2
// text alphabet, parts written in it so that no octet of the text can end
// a frame, the transaction numbers of each side (the centre's even, the
// application's odd), and a burst of submissions read in one pass.
#include "smsc/cimd2/cimd2session.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/timeutil.h"
#include "connector/ccsession.h"
#include "connector/connectorflags.h"
#include "connector/connectorsend.h"
#include "road/roadsplit.h"
#include "connector/csm.h"
#include "connector/receivetest.h"
#include "model/xlpkeys.h"
#include "routing/accesstype.h"
#include "routing/dlr.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/outgoingpart.h"
#include "support/testsupport.h"

namespace {

// Registered by an initialiser that runs before main, in time for the first test.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::string sum_of(const std::string& text)
{
    // Bytes are summed unsigned so that Latin-1 user data such as E9 adds 233 and not a negative
    // number.
    unsigned sum = 0;
    for (unsigned char c : text)
        sum += c;
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum & 0xFF);
    return digits;
}

// A CIMD2 frame from its wire layout: operation, number, parameters.
std::string frame(int operation, int trn, const std::string& params)
{
    // Operation and number are padded to two and three digits, so frame(51, 1, "") starts with
    // STX, "51:001" and TAB. Its bytes add up to 316, and 316 - 256 = 60 makes the checksum 3C.
    char head[16];
    std::snprintf(head, sizeof head, "%02d:%03d\t", operation, trn);
    std::string text = "\x02" + std::string(head) + params;
    return text + sum_of(text) + "\x03";
}

// Uses the buffer's length, so zero octets in the middle do not cut the result short.
std::string str(const vbuf_t* v) { return std::string(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v))); }

// A session of a CIMD2 connector over one end of a socket pair; the test
// plays the peer on the other end.
class Session {
public:
    // conn must be declared before cc, which is built from it, and ct is made last from the
    // finished cc. Checks are EXPECT because a fatal assertion cannot stand in a constructor.
    Session(const char* name, int type) : conn(name), cc(conn, 0)
    {
        conn->protocol = PROTOCOL_CIMD2;
        conn->type = type;
        // Mode 3 lets a client's messages in; the transmit-only test sets 1 to see them refused.
        conn->mode = 3;
        conn->loglevel = LOG_DEBUG2;
        EXPECT_EQ(cimd2_func_setup(conn), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
        cc->csm = csm_create(cc->cond);
        conn->opsmaxoutstanding = 10;
        cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
        // The session's own requests count from here in steps of two: the outgoing test sees 1, 3,
        // 5 and 7.
        cc->trn = 1;
        ct = connectorthread_create(cc);
        // Brings ct up to the state just set on cc. A test that changes the state later has to
        // repeat this call.
        ct_update2(ct, CT_UPDATE_STATE);
    }
    ~Session()
    {
        // ct goes first because it was made from cc. The user holder is freed by hand and its
        // pointer cleared, so that nothing later finds it dangling. The peer's end is closed last;
        // sv[0] was handed to cc->FD.
        connectorthread_free(ct);
        connector_logout(cc);
        accessuserholder_free(conn->auh);
        conn->auh = nullptr;
        close(sv[1]);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The assertion returns from this method only, so a test goes on even when the file could not
    // be loaded.
    void users(const std::string& contents)
    {
        dir.write("users", contents);
        ASSERT_EQ(accessuser_load(conn, dir.file("users").c_str()), 0);
    }
    // Plays one request: the bytes are written as the peer and the session reads one operation
    // from them. The result is that of the read and says nothing about whether the request was
    // accepted; that is seen through answer.
    int exchange(const std::string& bytes)
    {
        EXPECT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        deadline_t deadline;
        deadline_init(10, &deadline);
        return cimd2_readop(ct, &deadline);
    }
    // The next frame the session wrote (STX to ETX), "" when none comes
    // within wait_ms.
    std::string answer(int wait_ms = 1000) const
    {
        // Replies wait in the session until they are sent, so this must come before the socket is
        // read.
        connector_send_replies(ct);
        std::string out;
        // Reads one byte at a time and stops at ETX, which leaves a following frame in the socket
        // for the next call. The wait applies to each byte, not to the whole frame.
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
    // Logs in as number 1 and takes the answer off the socket, so that the next answer a test
    // reads is its own. A log-in without error is answered by a frame with no parameters.
    void login()
    {
        users("alice secret\n");
        exchange(frame(1, 1, "010:alice\t011:secret\t"));
        ASSERT_EQ(answer(), frame(51, 1, ""));
        ASSERT_EQ(cc_getstate(cc), ZEKTHREADSTATE_BOUND);
    }

    zektest::TempDir dir;
    zektest::Connector conn;
    zektest::Instance cc;
    connectorthread_t* ct = nullptr;
    int sv[2] = {-1, -1};
};

// The same refusal is given before log-in and by a logged-in connector that is transmit-only.
const std::string kNotBound = "900:1\t901:Bound as TX, won't accept incoming messages.\t";

// Each row: a request and its answer's parameters before and after log-in.
TEST(Cimd2Session, RequestsAreAnsweredByLoginState)
{
    // The rows run in order on one session, and LOGOUT is the second of them: the rows after it
    // still get the answers of a logged-in session. For a cancel the mode is judged first, so a
    // missing or unknown mode gives 602 whatever else is there; then mode 2 asks for an id (600)
    // and mode 0 for a destination (601).
    struct Case {
        const char* label;
        int operation;
        std::string params;
        std::string before;
        std::string after;
    } cases[] = {
        {"alive", 40, "", "", ""},
        {"logout", 2, "", "", ""},
        {"enquiry", 4, "021:4670\t060:261214101010\t", kNotBound, "900:7\t901:Can't find message\t"},
        {"enquiry without destination", 4, "060:261214101010\t", kNotBound,
         "900:400\t901:Destination address missing\t"},
        {"enquiry without id", 4, "021:4670\t", kNotBound, "900:401\t901:Message ID missing\t"},
        {"cancel without mode", 6, "021:4670\t", kNotBound, "900:602\t901:Invalid mode\t"},
        {"cancel mode 2 without id or destination", 6, "059:2\t", kNotBound,
         "900:600\t901:Service center time stamp missing\t"},
        {"cancel mode 0 without destination", 6, "059:0\t", kNotBound,
         "900:601\t901:Destination address missing\t"},
        {"cancel mode 7", 6, "059:7\t021:1\t", kNotBound, "900:602\t901:Invalid mode\t"},
        {"delivery request mode 0 counts", 5, "068:0\t", kNotBound, "066:0\t"},
        {"delivery request mode 9", 5, "068:9\t", kNotBound, "066:0\t900:501\t901:Invalid mode\t"},
        {"status report (its answer has no parameters)", 23, "021:4670\t060:261214101010\t061:4\t", "", ""},
        {"submit", 3, "021:4670\t033:hi\t", kNotBound, "@"},
        {"get has no parameters in its answer", 9, "500:501\t", "", ""},
    };
    // A new session is made for each log-in state, so the first pass runs wholly before a log-in
    // and the second wholly after it.
    for (bool logged_in : {false, true}) {
        Session s("cimd2-in", CONNECTOR_TYPE_INCOMING);
        if (logged_in)
            s.login();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (logged_in ? " after log-in" : " before log-in"));
            const std::string& expected = logged_in ? c.after : c.before;
            // "@" marks an accepted submission, which needs more than this session to be answered;
            // its refusal before log-in is still checked.
            if (expected == "@")
                continue;  // a message reaches the road: end to end
            EXPECT_EQ(s.exchange(frame(c.operation, 7, c.params)), 0);
            std::string params = expected;
            // The answer to a delivery request carries the message count even when it is refused,
            // ahead of the error.
            if (c.operation == 5 && !logged_in)
                params = "066:0\t" + expected;
            // An answer has the request's operation plus 50 and the request's own number, here 7,
            // by which the peer matches the two.
            EXPECT_EQ(s.answer(), frame(c.operation + 50, 7, params));
        }
    }
}

TEST(Cimd2Session, ATransmitOnlyConnectorTakesNoMessages)
{
    Session s("cimd2-in", CONNECTOR_TYPE_INCOMING);
    // Set before the log-in, which still succeeds; it is the submission that gets refused.
    s.conn->mode = 1;
    s.login();
    s.exchange(frame(3, 3, "021:4670\t033:hi\t"));
    EXPECT_EQ(s.answer(), frame(53, 3, kNotBound));
}

TEST(Cimd2Session, ClientLogins)
{
    struct Case {
        const char* label;
        std::string params;
        std::string answer;
        int state;
    } cases[] = {
        {"right password", "010:alice\t011:secret\t", "", ZEKTHREADSTATE_BOUND},
        {"wrong password", "010:alice\t011:wrong\t", "900:100\t901:Invalid login\t", ZEKTHREADSTATE_CONNECTED},
        {"unknown user", "010:bob\t011:secret\t", "900:100\t901:Invalid login\t", ZEKTHREADSTATE_CONNECTED},
        {"no credentials", "", "900:100\t901:Invalid login\t", ZEKTHREADSTATE_CONNECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The sink is made before the session, so it also catches what the session logs while it
        // is set up and torn down.
        zektest::LogSink log(LOG_DEBUG2);
        Session s("cimd2-in", CONNECTOR_TYPE_INCOMING);
        s.users("alice secret\n");
        // A refused log-in is still a well-read request, hence 0 here in every row.
        EXPECT_EQ(s.exchange(frame(1, 5, c.params)), 0);
        EXPECT_EQ(s.answer(), frame(51, 5, c.answer));
        // Compares only whether the session is bound, not which other state it is in.
        EXPECT_EQ(cc_getstate(s.cc) == ZEKTHREADSTATE_BOUND, c.state == ZEKTHREADSTATE_BOUND);
        // The password must be missing from each of these logs, also when it was right; the wrong
        // password row shows nothing of the stored one either.
        for (const char* file : {"debug", "general", "pdu.cimd2-in"})
            EXPECT_EQ(log.text(file).find("secret"), std::string::npos) << file;
        // Without credentials there is no password parameter that could show up masked.
        if (!c.params.empty()) {
            EXPECT_NE(log.text("pdu.cimd2-in").find("PASSWORD:****"), std::string::npos);
        }
    }
}

TEST(Cimd2Session, ALoginResponseOnAnIncomingConnectorIsRefused)
{
    zektest::LogSink log(LOG_DEBUG2);
    Session s("cimd2-in", CONNECTOR_TYPE_INCOMING);
    EXPECT_EQ(s.exchange(frame(51, 1, "")), 0);
    // Silence is expected, so a short wait is enough. The response is read without error, logged
    // and dropped, and the session stays unbound.
    EXPECT_EQ(s.answer(100), "");
    EXPECT_NE(log.text("debug").find("Invalid bind response from IP"), std::string::npos);
    EXPECT_NE(cc_getstate(s.cc), ZEKTHREADSTATE_BOUND);
}

TEST(Cimd2Session, OutgoingLoginAliveAndPoll)
{
    zektest::LogSink log(LOG_DEBUG2);
    Session s("cimd2-out", CONNECTOR_TYPE_OUTGOING);
    connector_option_add(s.conn, XLP_KEY_USERNAME, "zek");
    connector_option_add(s.conn, XLP_KEY_PASSWORD, "pw");
    // Sending LOGIN does not bind the session; that happens when the response with the same number
    // has been read.
    ASSERT_EQ(s.conn->protodriver->func_login(s.ct, nullptr), 0);
    EXPECT_EQ(s.answer(), frame(1, 1, "010:zek\t011:pw\t"));
    EXPECT_NE(cc_getstate(s.cc), ZEKTHREADSTATE_BOUND);
    EXPECT_EQ(s.exchange(frame(51, 1, "")), 0);
    EXPECT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_BOUND);
    ASSERT_EQ(s.conn->protodriver->func_keepalive(s.ct), 0);
    // The number is 3 because each request of this side adds two, keeping it odd. The peer's
    // LOGIN_RESP in between uses up none.
    EXPECT_EQ(s.answer(), frame(40, 3, ""));
    s.conn->protodriver->func_pollreceive(s.ct, nullptr);
    EXPECT_EQ(s.answer(), frame(5, 5, "068:1\t"));
    ASSERT_EQ(s.conn->protodriver->func_logout(s.ct), 0);
    EXPECT_EQ(s.answer(), frame(2, 7, ""));
    // The search is case-sensitive, so the label PASSWORD in the log does not match "pw".
    EXPECT_EQ(log.text("pdu.cimd2-out").find("pw"), std::string::npos);
}

TEST(Cimd2Session, ARefusedLoginResponseLeavesTheSessionUnbound)
{
    Session s("cimd2-out", CONNECTOR_TYPE_OUTGOING);
    EXPECT_EQ(s.exchange(frame(51, 1, "900:100\t901:Invalid login\t")), 0);
    EXPECT_NE(cc_getstate(s.cc), ZEKTHREADSTATE_BOUND);
    // The code from parameter 900 is kept as the reason on the connection.
    EXPECT_EQ(s.cc->reason, 100);
}

// A queue entry with one part, as the send slot gets it.
struct Part {
    QE* qe;
    qepdu_t pdu;
    explicit Part(std::initializer_list<std::pair<int, const char*>> options)
    {
        qe = qe_create();
        for (auto [key, value] : options)
            qe_option_replace(qe, key, value);
        // Clearing has to come before the buffers are set up, as it would wipe them. It also
        // leaves charcode and dlr at 0 for tests that do not set them.
        std::memset(&pdu, 0, sizeof pdu);
        pdu.qe = qe;
        pdu.seqno = 1;
        vbuf_init0(&pdu.sourceaddr);
        vbuf_init0(&pdu.destaddr);
        // The message buffer points into the object itself, which is why a Part must not be
        // copied: the copy would point into the original.
        vbuf_initbuf(&pdu.msg, pdu.msgbuf, sizeof pdu.msgbuf);
    }
    ~Part()
    {
        // The buffers are released before the entry; the Part created the entry and frees it here.
        vbuf_freeptr(&pdu.sourceaddr);
        vbuf_freeptr(&pdu.destaddr);
        vbuf_freeptr(&pdu.msg);
        qe_free2(qe, 0);
    }
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;
};

TEST(Cimd2Session, TheOperationFollowsTheEntry)
{
    // The connector's type tells a submission to a centre from a delivery to a client. MSGTYPE or
    // SMSCOP in the entry can then turn it into a report, query or cancel; either key alone is
    // enough for a query or a delete. Operation 0 means that nothing can be sent for the entry.
    struct Case {
        const char* label;
        int type;
        const char* msgtype;
        const char* smscop;
        int operation;
    } cases[] = {
        {"message out", CONNECTOR_TYPE_OUTGOING, nullptr, nullptr, CIMD2_OP_SUBMIT_MESSAGE},
        {"message to a client", CONNECTOR_TYPE_INCOMING, nullptr, nullptr, CIMD2_OP_DELIVER_MESSAGE},
        {"report to a client", CONNECTOR_TYPE_INCOMING, "5", nullptr, CIMD2_OP_DELIVER_STATUS_REPORT},
        {"query", CONNECTOR_TYPE_OUTGOING, "13", nullptr, CIMD2_OP_ENQUIRE_MESSAGE_STATUS},
        {"SMSCOP query", CONNECTOR_TYPE_OUTGOING, nullptr, "8", CIMD2_OP_ENQUIRE_MESSAGE_STATUS},
        {"delete", CONNECTOR_TYPE_OUTGOING, "14", nullptr, CIMD2_OP_CANCEL_MESSAGE},
        {"SMSCOP delete", CONNECTOR_TYPE_OUTGOING, nullptr, "6", CIMD2_OP_CANCEL_MESSAGE},
        {"modify", CONNECTOR_TYPE_OUTGOING, "17", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session s("cimd2", c.type);
        Part part({});
        if (c.msgtype != nullptr)
            qe_option_replace(part.qe, XLP_KEY_MSGTYPE, c.msgtype);
        if (c.smscop != nullptr)
            qe_option_replace(part.qe, XLP_KEY_SMSCOP, c.smscop);
        EXPECT_EQ(cimd2_select_send_op(s.ct, &part.pdu), c.operation);
    }
    // For the modify that has no operation the send fails with -1, and the peer sees no bytes at
    // all.
    Session s("cimd2", CONNECTOR_TYPE_OUTGOING);
    Part modify({{XLP_KEY_MSGTYPE, "17"}});
    EXPECT_EQ(cimd2_send(s.ct, &modify.pdu), -1);
    EXPECT_EQ(s.answer(100), "");
}

TEST(Cimd2Session, ACancelCarriesTheCentresId)
{
    // Without a given mode the cancel's mode follows from what the entry holds: id and destination
    // give 2, a destination alone gives 0, neither gives 1. When both ids are present, MESSAGEIDIN
    // is the one written as 060.
    struct Case {
        const char* label;
        // The arrays behind these lists live as long as cases, because they are bound directly
        // while the table is initialised.
        std::initializer_list<std::pair<int, const char*>> options;
        std::string params;
    } cases[] = {
        {"forwarded delete", {{XLP_KEY_MSGTYPE, "14"}, {XLP_KEY_DESTADDR, "4670"}, {XLP_KEY_MESSAGEID, "261214101010"}},
         "060:261214101010\t021:4670\t059:2\t"},
        {"id in wins", {{XLP_KEY_MSGTYPE, "14"}, {XLP_KEY_DESTADDR, "4670"}, {XLP_KEY_MESSAGEID, "1"},
                        {XLP_KEY_MESSAGEIDIN, "261214101011"}},
         "060:261214101011\t021:4670\t059:2\t"},
        {"destination only", {{XLP_KEY_MSGTYPE, "14"}, {XLP_KEY_DESTADDR, "4670"}}, "021:4670\t059:0\t"},
        {"nothing", {{XLP_KEY_MSGTYPE, "14"}}, "059:1\t"},
        {"mode given", {{XLP_KEY_MSGTYPE, "14"}, {XLP_KEY_DESTADDR, "4670"}, {XLP_KEY_CANCELMODE, "0"}},
         "021:4670\t059:0\t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session s("cimd2-out", CONNECTOR_TYPE_OUTGOING);
        // The constructor left the session connected, so the change must be passed on to ct before
        // the send.
        cc_setstate(s.cc, ZEKTHREADSTATE_NULL);
        ct_update2(s.ct, CT_UPDATE_STATE);
        Part part(c.options);
        EXPECT_EQ(cimd2_send(s.ct, &part.pdu), 0);
        // A new session is made for each row, so the cancel has number 1 each time.
        EXPECT_EQ(s.answer(), frame(6, 1, c.params));
    }
}

// Holds the operation together with the storage it was initialised with, so the two live equally
// long and a copy is ruled out. The part is borrowed: it must be declared before the Built, which
// is then destroyed first.
struct Built {
    char buf[CIMD2_REQUEST_SIZE];
    cimd2_build_arg_t arg;
    explicit Built(qepdu_t* pdu)
    {
        cimd2_op_init(&arg.op, buf, sizeof buf);
        arg.qepdu = pdu;
    }
    ~Built() { cimd2_op_clear(&arg.op); }
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;
};

TEST(Cimd2Session, SubmitBuilds)
{
    // One session serves the blocks below, so a flag set in one of them is still set in the next
    // unless it is cleared.
    Session s("cimd2-out", CONNECTOR_TYPE_OUTGOING);
    {
        SCOPED_TRACE("8-bit data as hex, no 033; reports of every kind");
        Part part({});
        part.pdu.charcode = 2;
        // The length is given because the octets are data and not text; 01 FF becomes the four
        // characters "01FF" in the binary member.
        vbuf_append2(&part.pdu.msg, "\x01\xFF", 2);
        vbuf_append(&part.pdu.destaddr, "4670");
        part.pdu.dlr = DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE;
        Built b(&part.pdu);
        ASSERT_EQ(cimd2_build_submit(s.ct, &b.arg), 0);
        EXPECT_EQ(str(&b.arg.op.field_userdata_binary), "01FF");
        EXPECT_EQ(str(&b.arg.op.field_userdata), "");
        // 63 is 111111 in binary and 62 is 111110, so asking for intermediate reports as well adds
        // the lowest bit to the value for final ones.
        EXPECT_EQ(b.arg.op.field_status_report_req, 63);
        EXPECT_EQ(str(&b.arg.op.field_destaddr), "4670");
    }
    {
        SCOPED_TRACE("TAB becomes a blank; final reports");
        Part part({});
        part.pdu.charcode = CHARCODE_LATIN1;
        vbuf_append(&part.pdu.msg, "a\tb");
        part.pdu.dlr = DLRVALUE_FINAL;
        Built b(&part.pdu);
        ASSERT_EQ(cimd2_build_submit(s.ct, &b.arg), 0);
        // A TAB ends a parameter on the wire, so it cannot stay in the text.
        EXPECT_EQ(str(&b.arg.op.field_userdata), "a b");
        EXPECT_EQ(b.arg.op.field_status_report_req, 62);
    }
    {
        SCOPED_TRACE("empty refused under REJECT_EMPTY");
        s.ct->connector_flags[CONNECTOR_FLAGWORD_REJECT_EMPTY] |= CONNECTOR_FLAGBIT_REJECT_EMPTY;
        Part part({});
        Built b(&part.pdu);
        // Checked with EXPECT, so that the line clearing the flag is reached even on failure and
        // the validity cases, which share the session, are not affected.
        EXPECT_EQ(cimd2_build_submit(s.ct, &b.arg), CIMD2_SEND_EMPTY);
        s.ct->connector_flags[CONNECTOR_FLAGWORD_REJECT_EMPTY] &= ~CONNECTOR_FLAGBIT_REJECT_EMPTY;
    }
    for (bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "validity relative" : "validity absolute");
        if (relative)
            s.ct->connector_flags[CONNECTOR_FLAGWORD_RELATIVE_VP] |= CONNECTOR_FLAGBIT_RELATIVE_VP;
        else
            s.ct->connector_flags[CONNECTOR_FLAGWORD_RELATIVE_VP] &= ~CONNECTOR_FLAGBIT_RELATIVE_VP;
        // With -1 here the hour asked for comes through uncut.
        s.conn->max_vp = -1;
        Part part({});
        qe_option_replaceint(part.qe, XLP_KEY_VP, 3600);
        vbuf_append(&part.pdu.msg, "x");
        // The clock may tick during the build, so the absolute time is checked against a range:
        // 3600 seconds after some moment between before and after.
        time_t before = xgetsecs2(__func__);
        Built b(&part.pdu);
        ASSERT_EQ(cimd2_build_submit(s.ct, &b.arg), 0);
        time_t after = xgetsecs2(__func__);
        if (relative) {
            // The relative form holds the coded value from gsm340_calcvp, not seconds. One form
            // excludes the other: here the absolute time stays empty, and in the other branch the
            // relative one stays at -1.
            EXPECT_EQ(b.arg.op.field_vprel, gsm340_calcvp(3600));
            EXPECT_EQ(str(&b.arg.op.field_vpabs), "");
        } else {
            EXPECT_EQ(b.arg.op.field_vprel, -1);
            time_t at = calc_parsetime(vbuf_tostring(&b.arg.op.field_vpabs), PROTOCOL_CIMD2);
            EXPECT_GE(at, before + 3600);
            EXPECT_LE(at, after + 3600);
        }
    }
}

TEST(Cimd2Session, StatusReportBuilds)
{
    // The error code depends on the status too: delivered and in process report 0, while failed,
    // expired and an entry without a status report 20. A missing status gives status code 0.
    struct Case {
        const char* label;
        const char* status; /* STATUS of the report entry; NULL: none */
        int statuscode;
        int errorcode;
    } cases[] = {
        {"delivered", "1", 4, 0},
        {"in process", "2", 1, 0},
        {"failed", "3", 3, 20},
        {"expired", "5", 2, 20},
        {"no status", nullptr, 0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session s("cimd2-in", CONNECTOR_TYPE_INCOMING);
        Part part({{XLP_KEY_MSGTYPE, "5"}, {XLP_KEY_MESSAGEIDIN, "261214101010"}});
        if (c.status != nullptr)
            qe_option_replace(part.qe, XLP_KEY_STATUS, c.status);
        // Given in seconds and checked by parsing the discharge time back, so the test does not
        // depend on the time zone it is written in.
        qe_option_replacetime(part.qe, XLP_KEY_DONETS, 1797000000);
        vbuf_append(&part.pdu.destaddr, "4670");
        vbuf_append(&part.pdu.sourceaddr, "4612");
        // The source address is expected in the report with this flag set.
        s.ct->connector_flags[CONNECTOR_FLAGWORD_SOURCEADDR_IN_DLR] |= CONNECTOR_FLAGBIT_SOURCEADDR_IN_DLR;
        Built b(&part.pdu);
        ASSERT_EQ(cimd2_build_deliver_dlr(s.ct, &b.arg), 0);
        EXPECT_EQ(b.arg.op.header.operation, CIMD2_OP_DELIVER_STATUS_REPORT);
        EXPECT_EQ(str(&b.arg.op.field_destaddr), "4670");
        EXPECT_EQ(str(&b.arg.op.field_scts), "261214101010");
        EXPECT_EQ(b.arg.op.field_statuscode, c.statuscode);
        EXPECT_EQ(b.arg.op.field_statuserrorcode, c.errorcode);
        EXPECT_EQ(calc_parsetime(vbuf_tostring(&b.arg.op.field_dischargetime), PROTOCOL_CIMD2), 1797000000);
        EXPECT_EQ(str(&b.arg.op.field_origaddr), "4612");
    }
}

TEST(Cimd2Session, StatusMaps)
{
    // The two directions are not inverses. A cancelled message goes out as 9, but 9 coming in is
    // read as deleted and 7 as cancelled; relayed goes out as 1, which comes back as in process.
    struct Row {
        int xlp;
        int cimd2;
    } out[] = {{XLP_STATUS_DELIVERED, 4}, {XLP_STATUS_INPROCESS, 1}, {XLP_STATUS_FAILED, 3},
               {XLP_STATUS_DELETED, 8},   {XLP_STATUS_EXPIRED, 2},   {XLP_STATUS_CANCELED, 9},
               {XLP_STATUS_RELAYED, 1},   {XLP_STATUS_REJECTED, 0}};
    for (const Row& r : out)
        EXPECT_EQ(cimd2_statusfromxlp(r.xlp), r.cimd2) << r.xlp;
    Row in[] = {{XLP_STATUS_INPROCESS, 1}, {XLP_STATUS_EXPIRED, 2}, {XLP_STATUS_FAILED, 3},
                {XLP_STATUS_DELIVERED, 4}, {XLP_STATUS_CANCELED, 7}, {XLP_STATUS_DELETED, 8},
                {XLP_STATUS_DELETED, 9},   {XLP_STATUS_UNKNOWN, 5}, {XLP_STATUS_UNKNOWN, 0}};
    // Codes without a counterpart, such as 5 and 0, give the unknown status.
    for (const Row& r : in)
        EXPECT_EQ(cimd2_statustoxlp(r.cimd2), r.xlp) << r.cimd2;
}

// A frame's number, and its user data (033); its start and end bytes the
// only STX and ETX in it.
struct Written {
    // The -1 values remain when the text is too short or lacks a colon or TAB, so a comparison
    // with an expected number fails instead of passing by chance.
    int operation = -1;
    int trn = -1;
    std::string userdata;
    bool whole = false;
};

Written read_frame(const std::string& f, int subprotocol)
{
    Written w;
    bool smsci = subprotocol == SUBPROTOCOL_SMSCI;
    size_t colon = f.find(':');
    size_t tab = f.find('\t');
    if (f.size() < 4 || colon == std::string::npos || tab == std::string::npos)
        return w;
    // Skips the start byte. In STX "03:001" TAB the colon is at 3, so two characters from position
    // 1 give 3, and the three between colon and TAB give 1.
    w.operation = std::stoi(f.substr(1, colon - 1));
    w.trn = std::stoi(f.substr(colon + 1, tab - colon - 1));
    // The TAB in front ties the search to the start of a parameter, so "033:" inside a value is
    // not taken for one. The five characters skipped are that TAB, the three digits and the colon.
    size_t at = f.find("\t033:");
    if (at != std::string::npos)
        w.userdata = f.substr(at + 5, f.find('\t', at + 5) - at - 5);
    // Takes off the start byte and the end: ETX for CIMD2, carriage return and line feed for
    // SMSCI. A delimiter still found in the rest would have ended the frame early for the peer.
    std::string body = f.substr(1, f.size() - (smsci ? 3 : 2));
    w.whole = smsci ? f.front() == '<' && f.compare(f.size() - 2, 2, "\r\n") == 0 &&
                          body.find_first_of("\r\n") == std::string::npos
                    : f.front() == '\x02' && f.back() == '\x03' && body.find_first_of("\x02\x03") == std::string::npos;
    return w;
}

// CIMD2 (or SMSCI) on both sides of the driver pair.
class Cimd2Text : public zektest::DriverPairFixture {
public:
    Cimd2Text() : DriverPairFixture(PROTOCOL_CIMD2, cimd2_func_setup, cimd2_readop) {}
    void use_subprotocol(int subprotocol)
    {
        // The connectors of both sides are switched together, since the two framings cannot read
        // each other.
        for (connector_t* c : {in, out1})
            c->subprotocol = static_cast<subprotocol_t>(subprotocol);
    }
};

TEST_F(Cimd2Text, ReceivedUserDataIsReadInTheCimd2Alphabet)
{
    // In this alphabet "_Oa", "_L-", "$" and "_Y-" are the GSM characters 0 to 3, and "_XX" is the
    // escape 1B in front of an extension character. The character code is chosen per message: E9
    // has a place in GSM as 05, but E2 has none, so that text is stored as UTF-8, E2 as C3 A2 and
    // "_Oa" as a plain "@".
    struct Case {
        const char* label;
        std::string userdata;
        std::string message;
        int charcode;
    } cases[] = {
        {"pairs and single characters", "_Oa_L-$_Y-", std::string("\x00\x01\x02\x03", 4), CHARCODE_GSM7},
        {"the extension table after _XX", "_XXe_XX<_XX_gl", "\x1B\x65\x1B\x3C\x1B\x14", CHARCODE_GSM7},
        {"plain text", "Hello", "Hello", CHARCODE_GSM7},
        {"Latin-1 that GSM holds", "caf\xE9", "caf\x05", CHARCODE_GSM7},
        {"Latin-1 that GSM lacks", "\xE2_Oa", "\xC3\xA2@", CHARCODE_UTF8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(feed(frame(3, 1, "021:4670\t033:" + c.userdata + "\t")), 0);
        std::vector<QE*> queued = zektest::take_queued(out1);
        ASSERT_EQ(queued.size(), 1u);
        int len = 0;
        // The length is needed because the first case's message begins with a zero octet.
        const char* message = qe_option_get2(queued[0], QE_KEY_MESSAGE, &len);
        EXPECT_EQ(std::string(message != nullptr ? message : "", static_cast<size_t>(len)), c.message);
        EXPECT_EQ(qe_option_getint(queued[0], QE_KEY_CHARCODE, -1), c.charcode);
        qe_free(queued[0]);
        // Takes away the answer to this submission, so that it is not left over for the next case.
        sent();
    }
}

// A GSM text of "$" and the yen sign is the octets STX and ETX: written as
// they were, the peer would answer the fragment and the message would be
// counted delivered.
TEST_F(Cimd2Text, TextGoesOutWithoutAnOctetThatEndsTheFrame)
{
    // The first row holds octets 02 and 03, which leave as "$" and "_Y-". A line feed may stay in
    // a CIMD2 frame, but in SMSCI carriage return and line feed end the line, so each becomes a
    // blank and "a", CR, LF, "b" has two of them.
    struct Case {
        const char* label;
        int subprotocol;
        bool to_client;
        std::string gsm;
        std::string userdata;
    } cases[] = {
        {"to a client", SUBPROTOCOL_DEFAULT, true, "\x02\x03", "$_Y-"},
        {"to a centre", SUBPROTOCOL_DEFAULT, false, std::string("\x00\x02\x1B\x65 \n", 6), "_Oa$_XXe \n"},
        {"line breaks over SMSCI", SUBPROTOCOL_SMSCI, true, "a\r\nb\x03", "a  b_Y-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        use_subprotocol(c.subprotocol);
        zektest::OutgoingPart part(c.gsm, 7);
        part.pdu->charcode = CHARCODE_GSM7;
        // The side decides the operation: in_ct delivers to the client, out_ct submits to the
        // centre.
        ASSERT_EQ(cimd2_send(c.to_client ? in_ct : out_ct, part.pdu), 0);
        std::vector<std::string> frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        Written w = read_frame(frames[0], c.subprotocol);
        // The whole frame is checked before the text, since an early end byte could still leave
        // user data that looks right.
        EXPECT_TRUE(w.whole) << frames[0];
        EXPECT_EQ(w.operation, c.to_client ? CIMD2_OP_DELIVER_MESSAGE : CIMD2_OP_SUBMIT_MESSAGE);
        EXPECT_EQ(w.userdata, c.userdata);
    }
}

TEST_F(Cimd2Text, TheCentresNumbersAreEvenTheApplicationsOdd)
{
    // client and centre list the numbers of the frames sent to that side. Starting from 1, the
    // even side moves up to 2 while the odd side keeps 1. From 254 the even side goes 254, 0, 2,
    // as 254 + 2 = 256 wraps to 0; an even step over an even range keeps the parity.
    struct Case {
        const char* label;
        int subprotocol;
        int first_trn;
        std::vector<int> client;
        std::vector<int> centre;
    } cases[] = {
        {"CIMD2 from FIRST_TRN 1", SUBPROTOCOL_DEFAULT, 1, {2, 4, 6}, {1, 3, 5}},
        {"CIMD2 from FIRST_TRN 254", SUBPROTOCOL_DEFAULT, 254, {254, 0, 2}, {255, 1, 3}},
        {"SMSCI from FIRST_TRN 1", SUBPROTOCOL_SMSCI, 1, {2, 4, 6}, {1, 3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        use_subprotocol(c.subprotocol);
        for (connector_t* conn : {in, out1})
            conn->first_trn = c.first_trn;
        // The children already run with a counter of their own, so changing first_trn on the
        // connectors would not be enough.
        for (connectorchild_t* cc : {session->cc, gateway->cc})
            cc->trn = c.first_trn;
        std::vector<int> to_client, to_centre;
        for (size_t i = 0; i < c.client.size(); i++) {
            zektest::OutgoingPart part("hi", 7);
            part.pdu->charcode = CHARCODE_GSM7;
            ASSERT_EQ(cimd2_send(in_ct, part.pdu), 0);
            ASSERT_EQ(cimd2_send(out_ct, part.pdu), 0);
            std::vector<std::string> frames = sent();
            ASSERT_EQ(frames.size(), 2u);
            // The frames come in the order of the two sends above: first the one to the client,
            // then the one to the centre.
            to_client.push_back(read_frame(frames[0], c.subprotocol).trn);
            to_centre.push_back(read_frame(frames[1], c.subprotocol).trn);
        }
        EXPECT_EQ(to_client, c.client);
        EXPECT_EQ(to_centre, c.centre);
    }
}

// A status report answers a message the gateway took long ago: with every
// queue over the total bound, the centre's report is still taken, matched
// and answered without error, while a client's new submission is refused.
TEST_F(Cimd2Text, AFullTotalBoundRefusesSubmissionsButTakesTheCentresReports)
{
    zektest::ReportStore store;
    // Records a message m1 as sent under the centre's id 261214101010, with the addresses the
    // report below repeats, so that the report has something to match.
    store.sent("m1", "261214101010", "4612345", "4670000001");
    fill_total_bound();
    int centre[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, centre), 0);
    // The gateway's connection gets one end of this pair, and the test writes the centre's report
    // into the other.
    fd_fb_create(gateway->cc->FD, centre[0]);
    std::string report = frame(23, 2, "021:4670000001\t023:4612345\t060:261214101010\t061:4\t062:0\t");
    ASSERT_EQ(write(centre[1], report.data(), report.size()), static_cast<ssize_t>(report.size()));
    deadline_t deadline;
    deadline_init(10, &deadline);
    EXPECT_EQ(cimd2_readop(out_ct, &deadline), 0);
    std::vector<std::string> answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(read_frame(answers[0], SUBPROTOCOL_DEFAULT).operation, CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE);
    // Parameter 900 carries an error code, so its absence shows that the report was accepted.
    EXPECT_EQ(answers[0].find("\t900:"), std::string::npos) << answers[0];
    std::vector<QE*> reports = zektest::take_queued(in);
    ASSERT_EQ(reports.size(), 1u) << "the report entry waits for alice";
    // The report is matched back to the gateway's own id m1, not to the centre's id it arrived
    // with.
    EXPECT_STREQ(qe_option_get(reports[0], QE_KEY_ORIGID), "m1");
    for (QE* qe : reports)
        qe_free2(qe, 0);

    // Run with the bound still filled. The read itself succeeds; the refusal is in the answer's
    // 900, and nothing may have been queued for the centre.
    ASSERT_EQ(feed(frame(3, 1, "021:4670\t033:hello\t")), 0);
    answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find("\t900:"), std::string::npos) << answers[0];
    EXPECT_TRUE(zektest::take_queued(out1).empty());
    close(centre[1]);
}

// Submissions a client writes back to back, each asking for status
// reports, reach the reader in one read. It takes them all before it
// answers: the ids it draws are not waited for one by one, and every
// answer is handed over only once the whole pass is on disk, in the order
// of the packet numbers, each message stored with its report record made.
TEST_F(Cimd2Text, ABurstInOneReadIsAnsweredInOrderOnceEveryMessageIsStored)
{
    // The frames are numbered 1, 3, 5 up to 11, so an answer out of order shows up at once, and
    // the texts m0 to m5 tell the messages apart.
    constexpr int kBurst = 6;
    std::vector<std::string> frames;
    for (int i = 0; i < kBurst; i++)
        frames.push_back(frame(3, 2 * i + 1, "021:4670\t033:m" + std::to_string(i) + "\t056:1\t"));
    Pass p;
    read_pass(frames, &p);
    // Every read must return 0; the refusal of one submission would show in the answers further
    // down.
    EXPECT_EQ(p.reads, std::vector<int>(kBurst, 0));
    EXPECT_FALSE(p.answered_in_pass) << "the answers wait for the end of the pass";
    ASSERT_EQ(p.queued.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; i++) {
        int len = 0;
        const char* message = qe_option_get2(p.queued[i], QE_KEY_MESSAGE, &len);
        EXPECT_EQ(std::string(message != nullptr ? message : "", static_cast<size_t>(len)), "m" + std::to_string(i))
            << "ids are drawn in the order read";
    }
    EXPECT_EQ(p.stored, kBurst);
    EXPECT_EQ(p.reported, kBurst);
    // If the reader waited for each id in turn, all six would be covered by the end of the pass.
    // Fewer then and six at the handover show one wait shared by the burst.
    EXPECT_LT(p.covered_in_pass, kBurst) << "the reader waited for the counter message by message";
    EXPECT_EQ(p.covered_at_handover, kBurst);
    ASSERT_EQ(p.answers.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; i++) {
        Written w = read_frame(p.answers[i], SUBPROTOCOL_DEFAULT);
        EXPECT_TRUE(w.whole) << p.answers[i];
        EXPECT_EQ(w.operation, CIMD2_OP_SUBMIT_MESSAGE + CIMD2_RESPONSE_OFFSET);
        // Answer i carries the number of request i, so the third one, for example, has 2 * 2 + 1 =
        // 5.
        EXPECT_EQ(w.trn, 2 * i + 1);
        EXPECT_EQ(p.answers[i].find("\t900:"), std::string::npos) << "accepted: " << p.answers[i];
    }
}

}  // namespace
