// OIS sessions over a socket pair and the real receive half: what each
// received request is answered and what entry it becomes, by session
// state; client logins with short and padded passwords; the gateway's own
// login and the answers to it; and the frames a part goes out as, with
// the parts that must not go out at all.
#include "smsc/ois/oissession.h"
#include "smsc/ois/oishandle.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "connector/connectorsend.h"
#include "road/roadsplit.h"
#include "connector/connectorwindow.h"
#include "connector/receivetest.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "oistest.h"
#include "smsc/gsm.h"
#include "support/logsink.h"
#include "support/outgoingpart.h"
#include "support/roadoutcome.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using oistest::address;
using oistest::byte;
using oistest::frame;
using oistest::le;
using oistest::Op;
using oistest::str;
using oistest::submit_body;

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

const std::string kTime = "20261214120000";

// A DELIVERSM body whose text is escaped and packed as a centre sends it;
// sizec overrides SMTEXTSIZEC.
std::string deliver_body(const std::string& escaped, int info = 1, int sizec = -1)
{
    // The buffer has room for 255 packed characters, so escaped must not be longer than that.
    unsigned char packed[GSM_PACKED_OCTETS(255, 0)];
    int n = gsm_encode2(escaped.c_str(), packed, static_cast<int>(escaped.size()), 0);
    // Two counts precede the text: its characters before packing, then the octets after it. Eight
    // characters of 7 bits, for example, take 7 octets. A sizec of 40 with the text Hi claims more
    // characters than the two octets hold.
    return address("4670123") + le(77, 4) + address("12345") + byte(0) + byte(0) + byte(info) +
           byte(sizec >= 0 ? sizec : static_cast<int>(escaped.size())) + byte(n) +
           std::string(reinterpret_cast<const char*>(packed), static_cast<size_t>(n)) + kTime + kTime;
}

// OIS on both sides of the driver pair, with short pauses.
class OisSession : public zektest::DriverPairFixture {
public:
    OisSession() : DriverPairFixture(PROTOCOL_OIS, ois_func_setup, ois_readop) {}
    void SetUp() override
    {
        // The pause is shared by the OIS code, so it is shortened before the pair is set up and
        // put back after the pair is taken down.
        ZEK_RELAXED_STORE(ois_pause_ms, 10);
        DriverPairFixture::SetUp();
    }
    void TearDown() override
    {
        DriverPairFixture::TearDown();
        ZEK_RELAXED_STORE(ois_pause_ms, 1000);
    }
    // Gives the one frame sent since the last call. No frame and several frames both give an empty
    // string, so an extra frame also fails a comparison with an expected answer.
    std::string answer()
    {
        std::vector<std::string> frames = sent();
        return frames.size() == 1 ? frames[0] : "";
    }
};

TEST_F(OisSession, RequestsAreAnsweredAndQueuedBySessionState)
{
    // The header's first byte announces 5 more octets, but 00 03 H i are just 4, so it runs past
    // the text. Bit 0x2 in the options 0x0A is what makes the text be read as starting with a
    // header.
    std::string bad_udh = submit_body(std::string("\x05\x00\x03", 3) + "Hi", oistest::byte(0), address("4670123"),
                                      address("12345"), 1, 0x0A);
    // An answer of "-" stands for a malformed frame: the read returns -1, nothing is answered and
    // nothing is queued. Requests refused for their state or content still return 0 and get a
    // RESULT other than 0, except that ENQUIRESM gets an empty body.
    struct Case {
        const char* label;
        bool bound;
        std::string request;
        std::string answer; // "" : checked below (SUBMITSM accepted)
        int queued;
    } cases[] = {
        {"SUBMITSM before login", false, frame(3, 0, 0, submit_body("Hi")), frame(3, 1, 0, byte(1)), 0},
        {"DELIVERSM before login", false, frame(3, 0, 9, deliver_body("Hi")), frame(3, 1, 9, byte(1)), 0},
        {"SUBMITSM", true, frame(4, 0, 0, submit_body("Hi")), "", 1},
        {"DELIVERSM", true, frame(5, 0, 9, deliver_body("Hi")), frame(5, 1, 9, byte(0)), 1},
        {"a header that does not parse", true, frame(7, 0, 0, bad_udh), frame(7, 1, 0, byte(3)), 0},
        {"SMTEXTSIZEC past the text", true, frame(8, 0, 9, deliver_body("Hi", 1, 40)), frame(8, 1, 9, byte(3)), 0},
        {"EXTSUBMITSM", true, frame(9, 0, 15, submit_body("Hi")), frame(9, 1, 15, byte(1)), 0},
        {"ENQUIRESM", true, frame(10, 0, 5, ""), frame(10, 1, 5, ""), 0},
        {"a response flag of 2", true, frame(11, 2, 0, submit_body("Hi")), "-", 0},
        {"an address length of 1", true, frame(12, 0, 0, byte(1) + byte(0x91) + submit_body("Hi")), "-", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        bind(c.bound);
        bool malformed = c.answer == "-";
        EXPECT_EQ(feed(c.request), malformed ? -1 : 0);
        // The entries taken from the queue belong to the test from here on and are freed at the
        // end of the round.
        std::vector<QE*> queued = zektest::take_queued(out1);
        EXPECT_EQ(static_cast<int>(queued.size()), c.queued);
        std::string got = answer();
        if (malformed) {
            EXPECT_EQ(got, "");
        } else if (c.answer.empty() && queued.size() == 1) {
            // The reference in the answer is the low 32 bits of the entry's id, since the field
            // has four bytes. The id is not known beforehand, so the expected frame is built here,
            // with the transaction number 4 of the one case that comes this way.
            uint32_t id = static_cast<uint32_t>(qe_id_i(queued[0]) & 0xFFFFFFFF);
            EXPECT_EQ(got, frame(4, 1, 0, byte(0) + le(id, 4) + "00000000000000"));
        } else {
            EXPECT_EQ(got, c.answer);
        }
        for (QE* qe : queued)
            qe_free(qe);
    }
    // The session reads on after every malformed frame.
    EXPECT_EQ(feed(frame(13, 0, 5, "")), 0);
    EXPECT_EQ(answer(), frame(13, 1, 5, ""));
}

/* A SUBMITSM of a user without credit is answered as refused and not
 * queued. */
TEST_F(OisSession, ASubmitOfAUserWithoutCreditIsRefused)
{
    ZEK_REQUIRE_MARIADB(credit.server());
    ASSERT_TRUE(credit.open(session->cc));
    // The refusal has to be prepared before the request is fed, because the read handles the
    // request and answers it in the same call.
    credit.answer(zektest::SessionCredit::kNoCredit);
    bind(true);
    EXPECT_EQ(feed(frame(6, 0, 0, submit_body("Hi"))), 0);
    EXPECT_TRUE(zektest::take_queued(out1).empty());
    // RESULT 1 is also what a SUBMITSM before login gets.
    EXPECT_EQ(answer(), frame(6, 1, 0, byte(1)));
}

TEST_F(OisSession, ReceivedFieldsBecomeTheEntrysOptions)
{
    // A default of -1 in the checks stands for an option that is not set. The relative validity
    // counts in steps of 5 minutes from 5: the value 11 is (11 + 1) * 5 = 60 minutes, or 3600
    // seconds. PRIORITY runs the other way round from the entry's option: 0 on the wire becomes 1.
    struct Case {
        const char* label;
        std::string request;
        std::function<void(QE*)> check;
    } cases[] = {
        {"VPTYPE 1 gives no validity", frame(1, 0, 0, submit_body("Hi", byte(1) + kTime)),
         [](QE* qe) { EXPECT_EQ(qe_option_get(qe, QE_KEY_VP), nullptr); }},
        {"VPTYPE 2 gives the relative validity", frame(1, 0, 0, submit_body("Hi", byte(2) + byte(11))),
         [](QE* qe) { EXPECT_EQ(qe_option_getint(qe, QE_KEY_VP, -1), 3600); }},
        {"TON 0 counts as not given",
         frame(1, 0, 0, submit_body("Hi", byte(0), address("4670123", 0, 0), address("12345", 0, 0))),
         [](QE* qe) {
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_SOURCEADDRTON, -1), -1);
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_DESTADDRTON, -1), -1);
         }},
        {"TON 2 is kept", frame(1, 0, 0, submit_body("Hi", byte(0), address("4670123", 2, 1), address("12345", 2, 1))),
         [](QE* qe) {
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_SOURCEADDRTON, -1), 2);
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_DESTADDRTON, -1), 2);
         }},
        {"PRIORITY 0 is a high priority",
         frame(1, 0, 0, submit_body("Hi", byte(0), address("4670123"), address("12345"), 0)),
         [](QE* qe) { EXPECT_EQ(qe_option_getint(qe, QE_KEY_PRIORITY, -1), 1); }},
        {"PRIORITY 1 is a normal one", frame(1, 0, 0, submit_body("Hi")),
         [](QE* qe) { EXPECT_NE(qe_option_getint(qe, QE_KEY_PRIORITY, -1), 1); }},
        {"a delivered text is unpacked and unescaped", frame(1, 0, 9, deliver_body("Hi^J")),
         [](QE* qe) { EXPECT_EQ(std::string(qe_option_get(qe, QE_KEY_MESSAGE)), "Hi\n"); }},
        {"a header with options bit 1",
         frame(1, 0, 0,
               submit_body(std::string("\x05\x00\x03\x12\x02\x01", 6) + "Hi", byte(0), address("4670123"),
                           address("12345"), 1, 0x0A)),
         [](QE* qe) {
             // The six octets 05 00 03 12 02 01 are taken off the text and read as a header: 5
             // octets follow, element 0 of length 3, reference 0x12, 2 parts, part 1.
             EXPECT_EQ(std::string(qe_option_get(qe, QE_KEY_MESSAGE)), "Hi");
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_CONCATSMSMAX, -1), 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(feed(c.request), 0);
        std::vector<QE*> queued = zektest::take_queued(out1);
        // Stops before queued[0] is touched when the request was refused; the answer is printed to
        // show with which RESULT.
        ASSERT_EQ(queued.size(), 1u) << answer();
        c.check(queued[0]);
        qe_free(queued[0]);
        // Takes the answer away, so that it does not count among the frames of the next case.
        sent();
    }
}

// An entry to send with one part; its id has the top bit of 32 set.
struct Outgoing : zektest::OutgoingPart {
    // The frames are expected to carry 7 as the reference: 0x80000007 without its top bit.
    explicit Outgoing(const std::string& text) : OutgoingPart(text, 0x80000007ll) {}
};

TEST_F(OisSession, PartsGoOutAsTheirOperations)
{
    // to_client picks the direction: a submission to a centre or a delivery to a client. ois_send
    // returns 0 for a part that went out, 11 for an empty one and -1 for one that cannot be sent
    // as asked; in the last two cases no frame may appear and check is null.
    struct Case {
        const char* label;
        bool to_client;
        std::string text;
        std::function<void(Outgoing&)> prepare;
        int rc;
        std::function<void(const ois_op_t&)> check;
    } cases[] = {
        {"SUBMITSM to a centre", false, "Hello", nullptr, 0,
         [](const ois_op_t& op) {
             EXPECT_EQ(op.header.zek_op, 0);
             EXPECT_EQ(str(&op.msisdn), "4670000001");
             EXPECT_EQ(str(&op.orig_addr), "4612345");
             EXPECT_EQ(str(&op.sm_text), "Hello");
             EXPECT_EQ(op.sm_text_size_c, 5);
             // The entry has no priority option set, which goes out as 1. The next case sets the
             // option to 1 and expects 0, the reverse of what happens on receipt.
             EXPECT_EQ(op.priority, 1);
             EXPECT_EQ(op.vp_type, 0);
             EXPECT_EQ(op.submission_options, 0x08);
             EXPECT_EQ(xlp_oh_getint64(&op.oh, OIS_FIELD_SMEREFNO, -1), 7);
         }},
        {"a high priority", false, "Hello", [](Outgoing& o) { qe_option_replaceint(o.qe, QE_KEY_PRIORITY, 1); }, 0,
         [](const ois_op_t& op) { EXPECT_EQ(op.priority, 0); }},
        {"a header goes first, with options bit 1", false, "Hello",
         [](Outgoing& o) {
             // The fields set here become the octets 12 02 01 at the end of the header: reference,
             // number of parts and this part's place.
             o.pdu->udh = udh_create(0);
             o.pdu->udh->concatref = 0x12;
             o.pdu->udh->concatmax = 2;
             o.pdu->udh->concatseq = 1;
         },
         0,
         [](const ois_op_t& op) {
             EXPECT_EQ(str(&op.sm_text), std::string("\x05\x00\x03\x12\x02\x01", 6) + "Hello");
             // The count includes the header: 6 octets plus the 5 of Hello.
             EXPECT_EQ(op.sm_text_size_c, 11);
             EXPECT_EQ(op.submission_options & 0x2, 0x2);
         }},
        {"SMSCOP 2 is EXTSUBMITSM", false, "Hello", [](Outgoing& o) { qe_option_replaceint(o.qe, QE_KEY_SMSCOP, 2); },
         0, [](const ois_op_t& op) { EXPECT_EQ(op.header.zek_op, 15); }},
        {"SMSCOP 3 is not sent", false, "Hello", [](Outgoing& o) { qe_option_replaceint(o.qe, QE_KEY_SMSCOP, 3); },
         -1, nullptr},
        {"a modify is not sent", false, "Hello", [](Outgoing& o) { qe_option_replaceint(o.qe, QE_KEY_MSGTYPE, 17); },
         -1, nullptr},
        {"an empty part is not sent", false, "", nullptr, 11, nullptr},
        {"256 octets are not sent", false, std::string(256, 'x'), nullptr, -1, nullptr},
        {"255 octets are", false, std::string(255, 'x'), nullptr, 0,
         [](const ois_op_t& op) { EXPECT_EQ(vbuf_length(&op.sm_text), 255); }},
        {"DELIVERSM to a client", true, "Hi\n", nullptr, 0,
         [](const ois_op_t& op) {
             // The line feed is escaped to ^J, so Hi and it make 4 characters, and 4 * 7 = 28 bits
             // still need 4 octets. An unescaped text would have given a count of 3.
             EXPECT_EQ(op.header.zek_op, 9);
             EXPECT_EQ(op.sm_text_size_c, 4);
             EXPECT_EQ(op.smsc_ref_no, 7u);
             EXPECT_EQ(op.additional_info, 1);
             // The array is zeroed and longer than the 4 characters decoded, so the text is
             // terminated whatever the decoder does at its end.
             char text[8] = {};
             gsm_decode2(reinterpret_cast<const unsigned char*>(vbuf_notnull(&op.sm_text)), text, 4, 0);
             EXPECT_EQ(std::string(text), "Hi^J");
         }},
        {"a 200-octet Latin-1 text to a client is not sent", true, std::string(200, '\xe9'), nullptr, -1, nullptr},
        {"an empty delivery is not sent", true, "", nullptr, 11, nullptr},
    };
    // The limits in the table come from the one-byte counts: 255 octets still fit, 256 do not. For
    // a client the escaped length matters: 200 times the byte 0xE9 turns into 400 characters,
    // which even packed take 350 octets.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log(LOG_DEBUG2);
        Outgoing o(c.text);
        if (c.prepare)
            c.prepare(o);
        connectorthread_t* ct = c.to_client ? in_ct : out_ct;
        EXPECT_EQ(ois_send(ct, o.pdu), c.rc);
        std::vector<std::string> frames = sent();
        if (c.rc != 0) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        // What was sent is read back with the codec, so the checks see fields and not byte
        // offsets.
        Op op;
        ASSERT_EQ(oistest::parse(frames[0], &op.op), 0);
        c.check(op.op);
    }
}

// A session of an OIS connector of its own, for logins.
class Login {
public:
    Login(const char* name, int type) : conn(name), cc(conn, 0)
    {
        // Protocol and type are set before ois_func_setup runs on the connector and before a
        // connector thread is created for the session.
        conn->protocol = PROTOCOL_OIS;
        conn->type = type;
        conn->loglevel = LOG_DEBUG2;
        EXPECT_EQ(ois_func_setup(conn), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
        cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
        ct = connectorthread_create(cc);
        ct->flags &= ~CT_FLAG_WRITER;
        ct_update2(ct, CT_UPDATE_STATE);
    }
    // Pending frames are taken out first, while ct and cc still exist. The user table is freed
    // here and its pointer reset, because conn is destroyed after this body and must not find a
    // stale one.
    ~Login()
    {
        frames();
        connectorthread_free(ct);
        connector_logout(cc);
        accessuserholder_free(conn->auh);
        conn->auh = nullptr;
        close(sv[1]);
    }
    // A copy would free the same ct and close the same descriptor a second time.
    Login(const Login&) = delete;
    Login& operator=(const Login&) = delete;

    // Replaces nothing by itself: the file is written and then loaded, so call it before feeding a
    // login. A failed ASSERT leaves this function but not the test that called it.
    void users(const std::string& contents)
    {
        dir.write("users", contents);
        ASSERT_EQ(accessuser_load(conn, dir.file("users").c_str()), 0);
    }
    int feed(const std::string& whole)
    {
        EXPECT_EQ(write(sv[1], whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
        deadline_t deadline;
        deadline_init(10, &deadline);
        return ois_readop(ct, &deadline);
    }
    std::vector<std::string> frames()
    {
        std::vector<std::string> out;
        // The lambda captures nothing, so the vector travels through arg. The cast takes off a
        // const that out itself does not have, which makes writing through it allowed. The bytes
        // are copied, so the strings do not depend on the operation afterwards.
        auto take = [](const oppending_t* op, const void* arg) {
            static_cast<std::vector<std::string>*>(const_cast<void*>(arg))->emplace_back(op->vbuf.ptr, op->vbuf.len);
            return 1;
        };
        cc_foreach_pending(cc, take, &out, 1);
        return out;
    }

    // Built in this order and destroyed in reverse, so cc, which is created from conn, goes before
    // it.
    zektest::TempDir dir;
    zektest::Connector conn;
    zektest::Instance cc;
    connectorthread_t* ct = nullptr;
    int sv[2] = {-1, -1};
};

// Sets the short pause and the road outcome before a test, and afterwards restores the pause and
// clears the hooks so that they do not reach later tests.
class OisLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZEK_RELAXED_STORE(ois_pause_ms, 10);
        zektest::install_road_outcome();
    }
    void TearDown() override
    {
        ZEK_RELAXED_STORE(ois_pause_ms, 1000);
        zektest::clear_framework_hooks();
    }
};

TEST_F(OisLogin, ClientsLogInWithPaddedPasswords)
{
    // The wire password has six bytes, so a stored pass has to match "pass  ", also when the name
    // ends in a zero byte. A wrong password and an unknown user get the same RESULT 1 and leave
    // the session IDLE, so the client cannot tell them apart.
    struct Case {
        const char* label;
        std::string users;
        std::string body;
        int result;
        int state;
    } cases[] = {
        {"a 6-character password", "alice secret\n", byte(5) + "alice" + "secret", 0, ZEKTHREADSTATE_BOUND},
        {"a 4-character password padded", "bob pass\n", byte(3) + "bob" + "pass  ", 0, ZEKTHREADSTATE_BOUND},
        {"a 4-character password unpadded in a zero-ended name", "bob pass\n", byte(0) + "bob" + byte(0) + "pass  ",
         0, ZEKTHREADSTATE_BOUND},
        {"a wrong password", "alice secret\n", byte(5) + "alice" + "secreT", 1, ZEKTHREADSTATE_IDLE},
        {"an unknown user", "alice secret\n", byte(3) + "eve" + "secret", 1, ZEKTHREADSTATE_IDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log(LOG_DEBUG2);
        Login s("ois-in", CONNECTOR_TYPE_INCOMING);
        s.users(c.users);
        // A refused login returns 0 as well: the request was read and answered, and just the
        // RESULT byte tells the outcome.
        EXPECT_EQ(s.feed(frame(1, 0, 13, c.body)), 0);
        std::vector<std::string> frames = s.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], frame(1, 1, 13, byte(c.result)));
        EXPECT_EQ(cc_getstate(s.cc), c.state);
        // Finding the masked field shows that the login was logged, so the search for the plain
        // password in the loop below has something to search.
        EXPECT_NE(log.text("pdu.ois-in").find("PASSWORD:****"), std::string::npos);
        for (const char* file : {"debug", "general", "pdu.ois-in"})
            EXPECT_EQ(log.text(file).find("secret"), std::string::npos) << file;
    }
}

TEST_F(OisLogin, TheGatewayLogsInWithItsSettings)
{
    // The gateway fits its settings to the wire: pass is filled up with two blanks, password is
    // cut to passwo, and a name of 20 characters is cut to 16.
    struct Case {
        const char* label;
        const char* username;
        const char* password;
        std::string expected; // "" : no LOGIN, BOUND at once
    } cases[] = {
        {"a 4-character password", "zek", "pass", frame(1, 0, 13, byte(3) + "zek" + "pass  ")},
        {"an 8-character password", "zek", "password", frame(1, 0, 13, byte(3) + "zek" + "passwo")},
        {"a 20-character name", "abcdefghijklmnopqrst", "secret",
         frame(1, 0, 13, byte(16) + "abcdefghijklmnop" + "secret")},
        {"no USERNAME", nullptr, "secret", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log(LOG_DEBUG2);
        Login s("ois-out", CONNECTOR_TYPE_OUTGOING);
        s.conn->first_trn = 1;
        // Without the option there is nothing to log in with, and the session is expected to be
        // BOUND without a frame.
        if (c.username != nullptr)
            connector_option_add(s.conn, XLP_KEY_USERNAME, c.username);
        connector_option_add(s.conn, XLP_KEY_PASSWORD, c.password);
        ASSERT_EQ(s.conn->protodriver->func_login(s.ct, nullptr), 0);
        std::vector<std::string> frames = s.frames();
        if (c.expected.empty()) {
            EXPECT_TRUE(frames.empty());
            EXPECT_EQ(cc_getstate(s.cc), ZEKTHREADSTATE_BOUND);
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        // The first four bytes hold the transaction number, which is left out of the comparison.
        EXPECT_EQ(frames[0].substr(4), c.expected.substr(4));
        // Sending the LOGIN does not bind the session; that takes the centre's answer, which the
        // next test feeds.
        EXPECT_NE(cc_getstate(s.cc), ZEKTHREADSTATE_BOUND);
        for (const char* file : {"debug", "general", "pdu.ois-out"})
            EXPECT_EQ(log.text(file).find(c.password), std::string::npos) << file;
    }
}

TEST_F(OisLogin, LoginAnswersBindOrFailTheGatewaysSession)
{
    struct Case {
        const char* label;
        int type;
        std::string body;
        int state;
        int failedconnects;
    } cases[] = {
        {"RESULT 0", CONNECTOR_TYPE_OUTGOING, byte(0), ZEKTHREADSTATE_BOUND, 0},
        {"RESULT 1", CONNECTOR_TYPE_OUTGOING, byte(1), ZEKTHREADSTATE_ERROR, 1},
        {"on an incoming connector", CONNECTOR_TYPE_INCOMING, byte(0), ZEKTHREADSTATE_IDLE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Login s("ois", c.type);
        // Starts the count at 0, so that the value checked below comes from this answer alone.
        s.cc->failedconnects = 0;
        // The response is fed without a LOGIN before it; the handler goes by the connector's type
        // and the RESULT byte.
        EXPECT_EQ(s.feed(frame(1, 1, 13, c.body)), 0);
        EXPECT_TRUE(s.frames().empty());
        if (c.type == CONNECTOR_TYPE_OUTGOING) {
            EXPECT_EQ(cc_getstate(s.cc), c.state);
            // The RESULT byte is kept as the reason, for 0 as well as for 1.
            EXPECT_EQ(s.cc->reason, c.body[0]);
        }
        // A refused login counts as one failed connect. An answer that arrives on an incoming
        // connector leaves the count alone.
        EXPECT_EQ(s.cc->failedconnects, c.failedconnects);
    }
}

}  // namespace
