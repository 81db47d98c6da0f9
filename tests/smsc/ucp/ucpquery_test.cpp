// UCP/EMI inquiry and delete on fake instances and a real keyword store:
// alice's messages from 4611 to 4670 are queued on "out1" or already
// passed to its centre; her session on "in" asks about them or deletes
// them and gets the answer texts and the ACK of her request.
#include "smsc/ucp/ucpquery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectorflags.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/receivetest.h"
#include "model/spooldir.h"
#include "model/xlpkeys.h"
#include "routing/kwstore.h"
#include "smsc/ucp/ucpsession.h"
#include "store/kwstoredb.h"
#include "support/testsupport.h"
#include "ucptest.h"

namespace {

// Registered while the program's globals are set up, ahead of main.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Three sessions take part: alice's as instance 0 and bob's as instance 1 on "in", and the
// centre's on "out1". Answers to clients are entries queued on "in" and marked with the instance
// that asked; requests to the centre are entries queued on "out1". The tests play the centre by
// calling the response function that such an entry carries.
class UcpQueryTest : public zektest::ReceiveFixture {
public:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        // The spool directory is a global, so the old value is kept and put back in TearDown. The
        // keyword store is opened after the change, so that it works in the temporary directory.
        saved_spool = spooldir;
        spooldir = const_cast<char*>(spool.path().c_str());
        // The backend has to be chosen before the store is opened on the next line.
        kwstore_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(kwstore_db_init(), 0);
        in->route = vbuf_createbuf("out1");
        for (connector_t* c : {in, out1}) {
            c->protocol = PROTOCOL_UCP;
            ASSERT_EQ(ucp_func_setup(c), 0);
        }
        smsc = std::make_unique<zektest::FakeInstance>(out1, 0);
        // Instance 1, so that an answer meant for bob can be told from one for alice, who has
        // instance 0 on the same connector.
        bob = std::make_unique<zektest::FakeInstance>(in, 1, "bob", "127.0.0.1");
        bob_user = accessuser_create("bob", "bobpw", 0x27);
        // The session just points at the user; the fixture owns it and frees it in TearDown.
        bob->cc->au = bob_user;
        for (connectorchild_t* cc : {session->cc, bob->cc, smsc->cc}) {
            // The sessions count as logged in, and each gets its own transaction state, which
            // TearDown frees.
            cc_setstate(cc, ZEKTHREADSTATE_BOUND);
            ucp_trninfo_init(cc);
        }
    }
    void TearDown() override
    {
        // Tests may leave entries on either queue. They are freed here, while the store and the
        // sessions still exist.
        for (QE* qe : zektest::take_queued(in))
            qe_free2(qe, 0);
        for (QE* qe : zektest::take_queued(out1))
            qe_free2(qe, 0);
        for (connectorchild_t* cc : {session->cc, bob->cc, smsc->cc}) {
            // Called for its effect: it takes the waiting frames off the session before the
            // transaction state is freed.
            pending(cc);
            ucp_trninfo_free(cc);
        }
        kwstore_db_shutdown();
        // The pointer is cleared before the user is freed, so the session does not keep a dangling
        // one when it ends two lines below.
        bob->cc->au = nullptr;
        accessuser_free(bob_user);
        bob.reset();
        smsc.reset();
        spooldir = saved_spool;
        ReceiveFixture::TearDown();
    }

    // A message alice sent with her id kw (the SCTS of its ACK), given
    // gateway id n; forwarded: already passed to the centre as centre_id,
    // else queued on out1.
    void message(long long n, const char* kw, const char* centre_id = nullptr)
    {
        // A message to 4670 as alice's session would have received it. The text of such an entry
        // is "hello", which the modify tests expect where nothing has changed it.
        QE* qe = received("4670");
        zektest::set_id(qe, n);
        // Both the original and the current sender are set, since inquiry, delete and modify find
        // messages by the addresses of the request, 4611 and 4670.
        qe_option_replace(qe, QE_KEY_ORIGSOURCEADDR, "4611");
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4611");
        qe_option_replace(qe, QE_KEY_ORIGDESTADDR, "4670");
        qe_option_replace(qe, QE_KEY_MESSAGEIDIN, kw);
        qe_option_replace(qe, QE_KEY_USERNAME, "alice");
        // The first record ties the client's id to the message. The second one, written for the
        // centre's session, adds the id the centre gave, which makes the message count as
        // forwarded.
        ASSERT_EQ(kwstore_add(session->cc, qe, nullptr, nullptr, nullptr), 0);
        if (centre_id != nullptr) {
            ASSERT_EQ(kwstore_add(smsc->cc, qe, "4611", "4670", centre_id), 0);
            // A forwarded message lives on in the store alone, so the entry is freed and never
            // gets onto the queue.
            qe_free2(qe, 0);
            return;
        }
        ASSERT_EQ(connector_addqe(out1, qe), 0);
    }
    bool is_queued(long long n)
    {
        int status = 0;
        // Looking for an entry takes it off the queue. It is put back when found, so a test can go
        // on with the message afterwards.
        QE* qe = connector_queue_extractid(out1, std::to_string(n).c_str(), nullptr, 1, &status);
        if (qe == nullptr)
            return false;
        EXPECT_EQ(connector_addqe(out1, qe), 0);
        return true;
    }

    struct Asked {
        ucptest::Op resp;
        connectorresp_t out = {0, nullptr, nullptr};
    };
    // Operation 55 or 56 from the session on cc, with Msg text when given.
    void ask(connectorchild_t* cc, int operation, Asked* a, const std::string& msg = "")
    {
        ucptest::Op op;
        // The 7 is the request's transaction number. It is passed to the handlers as well, because
        // a delayed ACK is built after this operation is gone, and acked() looks for that number.
        op.op.header = {7, 0, 'O', operation};
        ucptest::set(&op.op.field_oadc, "4611");
        ucptest::set(&op.op.field_adc, "4670");
        // The ids of a delete travel as hex digits, so "m1" is sent as 6D31. An inquiry leaves Msg
        // empty.
        if (!msg.empty())
            ucptest::set(&op.op.field_msg, zektest::hex_of(msg));
        // The handler writes an immediate ACK or NACK through this pointer, so it is set before
        // the call.
        a->out.respop = &a->resp.op;
        if (operation == UCP_OP_INQUIRY_MESSAGE)
            ucp_handle_inquiry(cc, &op.op, &a->out, 7);
        else
            ucp_handle_delete(cc, &op.op, &a->out, 7);
    }
    // The answer texts queued for the client on "in" (for its instance
    // 0 unless told), sorted.
    std::vector<std::string> answers(int msgtype, int instance = 0)
    {
        std::vector<std::string> texts;
        // Taking the entries empties the queue, so a later call sees just the answers that came in
        // between.
        for (QE* qe : zektest::take_queued(in)) {
            EXPECT_EQ(qe_option_getint(qe, QE_KEY_MSGTYPE, -1), msgtype);
            // A negative instance switches the check off, for tests in which several sessions have
            // asked.
            if (instance >= 0) {
                EXPECT_EQ(qe_option_getint(qe, QE_KEY_INSTANCE, -1), instance) << "back on the asking session";
            }
            int len = 0;
            const char* text = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
            texts.emplace_back(text != nullptr ? std::string(text, static_cast<size_t>(len)) : "");
            qe_free2(qe, 0);
        }
        // Sorted because the order of the answers is no part of what is tested; with several
        // threads it differs from run to run.
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    // The frames cc handed its writer, taken out.
    std::vector<std::string> pending(connectorchild_t* cc)
    {
        std::vector<std::string> frames;
        auto take = [](const oppending_t* op, const void* arg) {
            // The walk hands its argument on as a pointer to const, although the caller passed its
            // own vector, which is not const; the cast gives the write access back.
            auto* out = static_cast<std::vector<std::string>*>(const_cast<void*>(arg));
            // Copied by pointer and length, since the frame is gone once it is taken from the
            // list.
            out->emplace_back(op->vbuf.ptr, op->vbuf.len);
            return 1;
        };
        cc_foreach_pending(cc, take, &frames, 1);
        return frames;
    }
    // The forwarded requests queued on out1 (the caller ends them).
    std::vector<QE*> forwarded(int msgtype)
    {
        std::vector<QE*> out;
        for (QE* qe : zektest::take_queued(out1)) {
            // Entries of other types go back on the queue, so a test that asks for queries does
            // not lose a waiting message. Those returned belong to the caller, who must call their
            // response function and free them.
            if (qe_option_getint(qe, QE_KEY_MSGTYPE, -1) == msgtype)
                out.push_back(qe);
            else
                EXPECT_EQ(connector_addqe(out1, qe), 0);
        }
        return out;
    }
    // The ACK of the client's request number 7 among frames.
    static bool acked(const std::vector<std::string>& frames, int operation)
    {
        // The whole frame is compared, with its length and checksum, and it must be there exactly
        // once: a second ACK fails as well as a missing one.
        std::string ack = ucptest::frame(7, 'R', operation, "A///");
        return std::count(frames.begin(), frames.end(), ack) == 1;
    }
    void acision()
    {
        connector_setflags(in, CONNECTOR_FLAGWORD_ACISIONMODE, CONNECTOR_FLAGBIT_ACISIONMODE);
    }

    zektest::TempDir spool;
    char* saved_spool = nullptr;
    std::unique_ptr<zektest::FakeInstance> smsc;
    std::unique_ptr<zektest::FakeInstance> bob;
    accessuser_t* bob_user = nullptr;
};

// Nothing has to be asked of a centre, so the ACK stands in the direct reply, delayed is 0, and
// each message gets an answer text of its own.
TEST_F(UcpQueryTest, AnInquiryForTwoQueuedMessagesIsAnsweredAtOnce)
{
    message(101, "m1");
    message(102, "m2");
    Asked a;
    ask(session->cc, UCP_OP_INQUIRY_MESSAGE, &a);
    EXPECT_EQ(a.out.delayed, 0);
    EXPECT_EQ(a.resp.op.a_or_n, 'A');
    EXPECT_EQ(answers(XLP_MSGTYPE_QUERY_RESP),
              (std::vector<std::string>{"BUFFERED MESSAGES FOR 4670:m1", "BUFFERED MESSAGES FOR 4670:m2"}));
    EXPECT_TRUE(is_queued(101)) << "an inquiry changes nothing";
}

// The inquiry is held open until the centre has answered: delayed is 1, neither text nor ACK goes
// out before, and the status then decides the text.
TEST_F(UcpQueryTest, AForwardedInquiryIsAnsweredByTheCentresStatus)
{
    struct Case {
        const char* label;
        // QUEUED and RELAYED count as still buffered and name the id m1. FAILED counts as not
        // found and gives a text without an id; ACISIONMODE changes the wording of both.
        xlp_status_t status;
        bool acision;
        const char* answer;
    } cases[] = {
        {"reported queued", XLP_STATUS_QUEUED, false, "BUFFERED MESSAGES FOR 4670:m1"},
        {"reported failed", XLP_STATUS_FAILED, false, "BUFFERED MESSAGES FOR 4670"},
        {"reported relayed, ACISIONMODE", XLP_STATUS_RELAYED, true, "Message for 4670, is buffered m1"},
        {"reported failed, ACISIONMODE", XLP_STATUS_FAILED, true,
         "There are no messages for 4670 waiting to be sent"},
    };
    // Stored once for the four rows, as an inquiry leaves the record in place.
    message(201, "m1", "C-201");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The mode of the row before is cleared first, because acision() can just set it.
        connector_clearflags(in, CONNECTOR_FLAGWORD_ACISIONMODE, CONNECTOR_FLAGBIT_ACISIONMODE);
        if (c.acision)
            acision();
        Asked a;
        ask(session->cc, UCP_OP_INQUIRY_MESSAGE, &a);
        // Tells the session to send no reply now; the ACK comes later as a frame of its own on the
        // pending list.
        EXPECT_EQ(a.out.delayed, 1);
        std::vector<QE*> sent = forwarded(XLP_MSGTYPE_QUERY);
        ASSERT_EQ(sent.size(), 1u);
        QE* query = sent[0];
        // The centre knows the message by its own id, so the request must carry C-201 and not the
        // client's m1.
        EXPECT_STREQ(qe_option_get(query, QE_KEY_MESSAGEIDIN), "C-201");
        EXPECT_NE(query->flags & QE_FLAG_KEEPINMEMORY, 0);
        EXPECT_TRUE(answers(XLP_MSGTYPE_QUERY_RESP).empty()) << "nothing is told before the centre answers";
        EXPECT_FALSE(acked(pending(session->cc), UCP_OP_INQUIRY_MESSAGE));
        // This is what the centre's session does when its answer arrives. The function hangs on
        // the entry and finds the waiting inquiry through the entry's proxy data.
        qe_dlr_post_response(query)(smsc->cc, query, c.status);
        EXPECT_EQ(qe_proxydata(query), nullptr);
        // The call has to clear both pointers, as freeing the entry below is a second end of it
        // and would otherwise answer the client twice.
        EXPECT_EQ(qe_dlr_post_response(query), nullptr) << "a second end of the entry answers nothing";
        qe_free2(query, 0);
        EXPECT_EQ(answers(XLP_MSGTYPE_QUERY_RESP), std::vector<std::string>{c.answer});
        EXPECT_TRUE(acked(pending(session->cc), UCP_OP_INQUIRY_MESSAGE));
    }
}

// One message is queued and one is with the centre, which denies it. The client gets the line for
// m1 and no further text saying that nothing was found, since one hit is enough.
TEST_F(UcpQueryTest, QueuedMessagesCountAsFoundWhateverTheForwardedOnesAnswer)
{
    message(301, "m1");
    message(302, "m2", "C-302");
    Asked a;
    ask(session->cc, UCP_OP_INQUIRY_MESSAGE, &a);
    std::vector<QE*> sent = forwarded(XLP_MSGTYPE_QUERY);
    ASSERT_EQ(sent.size(), 1u);
    qe_dlr_post_response(sent[0])(smsc->cc, sent[0], XLP_STATUS_FAILED);
    qe_free2(sent[0], 0);
    EXPECT_EQ(answers(XLP_MSGTYPE_QUERY_RESP), std::vector<std::string>{"BUFFERED MESSAGES FOR 4670:m1"});
    EXPECT_TRUE(acked(pending(session->cc), UCP_OP_INQUIRY_MESSAGE));
}

TEST_F(UcpQueryTest, ARefusedForwardStillGetsTheClientAnswered)
{
    // The message is with the centre, so both operations have to hand a request on, and it is that
    // request which gets refused.
    message(401, "m1", "C-401");
    /* Flood control refuses every entry the session hands the road. */
    refuse_by_flood();
    // The record outlives the refused inquiry, so the delete can run on the same message after it.
    for (int operation : {UCP_OP_INQUIRY_MESSAGE, UCP_OP_DELETE_MESSAGE}) {
        SCOPED_TRACE(operation);
        Asked a;
        ask(session->cc, operation, &a, operation == UCP_OP_DELETE_MESSAGE ? "m1" : "");
        // The reply was marked as delayed although no centre will ever answer. The test plays no
        // response function here: text and ACK must be waiting by the time ask() returns.
        EXPECT_EQ(a.out.delayed, 1);
        EXPECT_TRUE(acked(pending(session->cc), operation)) << "the loop's end answers the client";
        // Without ACISIONMODE the delete text does not tell the outcome, so it reads the same for
        // a refused request. The inquiry has nothing to report as found and names no id.
        std::vector<std::string> expected = {operation == UCP_OP_DELETE_MESSAGE ? "MESSAGE DELETED 4670:m1"
                                                                                : "BUFFERED MESSAGES FOR 4670"};
        EXPECT_EQ(answers(operation == UCP_OP_DELETE_MESSAGE ? XLP_MSGTYPE_DELETE_RESP : XLP_MSGTYPE_QUERY_RESP),
                  expected);
    }
}

TEST_F(UcpQueryTest, ADeleteTakesEveryIdOfItsList)
{
    message(501, "m1");
    message(502, "m2");
    message(503, "m3");
    Asked a;
    // Three blanks between the ids count as one separator; if each one counted, empty ids would
    // bring answers of their own.
    ask(session->cc, UCP_OP_DELETE_MESSAGE, &a, "m1   m3");
    EXPECT_EQ(a.out.delayed, 0);
    EXPECT_EQ(a.resp.op.a_or_n, 'A');
    EXPECT_EQ(answers(XLP_MSGTYPE_DELETE_RESP),
              (std::vector<std::string>{"MESSAGE DELETED 4670:m1", "MESSAGE DELETED 4670:m3"}));
    EXPECT_FALSE(is_queued(501));
    // The id that was not in the list keeps its message, though the addresses match.
    EXPECT_TRUE(is_queued(502));
    EXPECT_FALSE(is_queued(503));
}

// Covers the four fates of an id in one request: m1 is still queued, m2 and m3 are with the
// centre, and m4 is unknown.
TEST_F(UcpQueryTest, DeleteAnswersTellTheOutcomeInAcisionMode)
{
    acision();
    message(601, "m1");
    message(602, "m2", "C-602");
    message(603, "m3", "C-603");
    Asked a;
    ask(session->cc, UCP_OP_DELETE_MESSAGE, &a, "m1 m2 m3 m4");
    EXPECT_EQ(a.out.delayed, 1);
    std::vector<QE*> sent = forwarded(XLP_MSGTYPE_DELETE);
    // Two requests for four ids: m1 is taken off the queue here and m4 has no record, so neither
    // needs the centre.
    ASSERT_EQ(sent.size(), 2u);
    for (QE* qe : sent) {
        // A delete names the centre's id in QE_KEY_MESSAGEID, whereas a query carries it in
        // QE_KEY_MESSAGEIDIN.
        const char* id = qe_option_get(qe, QE_KEY_MESSAGEID);
        ASSERT_NE(id, nullptr);
        /* The centre deletes C-602 and refuses C-603. */
        qe_dlr_post_response(qe)(smsc->cc, qe, static_cast<xlp_status_t>(std::string(id) == "C-602" ? 0 : 5));
        qe_free2(qe, 0);
    }
    // Four ids, four texts. The unknown m4 reads just like the refused m3, so the client is not
    // told which of the two it was.
    EXPECT_EQ(answers(XLP_MSGTYPE_DELETE_RESP), (std::vector<std::string>{
                                                    "Message for 4670 with timestamp m1 has been deleted",
                                                    "Message for 4670 with timestamp m2 has been deleted",
                                                    "Message for 4670 with timestamp m3 deletion failed",
                                                    "Message for 4670 with timestamp m4 deletion failed",
                                                }));
    EXPECT_TRUE(acked(pending(session->cc), UCP_OP_DELETE_MESSAGE));
}

// Bob uses alice's addresses and a correct id, so the user is all that differs. His request as
// such is ACKed; that the delete did not happen is told by the text.
TEST_F(UcpQueryTest, AnotherUsersDeleteLeavesTheMessageAlone)
{
    acision();
    message(701, "m1");
    Asked a;
    ask(bob->cc, UCP_OP_DELETE_MESSAGE, &a, "m1");
    EXPECT_EQ(a.resp.op.a_or_n, 'A');
    std::vector<std::string> got;
    for (QE* qe : zektest::take_queued(in)) {
        EXPECT_EQ(qe_option_getint(qe, QE_KEY_INSTANCE, -1), 1) << "bob's session gets the answer";
        got.emplace_back(qe_option_get(qe, QE_KEY_MESSAGE));
        qe_free2(qe, 0);
    }
    EXPECT_EQ(got, std::vector<std::string>{"Message for 4670 with timestamp m1 deletion failed"});
    EXPECT_TRUE(is_queued(701));
}

TEST_F(UcpQueryTest, ADeleteWithIdsThatAreNoHexIsRefused)
{
    ucptest::Op op;
    op.op.header = {7, 0, 'O', UCP_OP_DELETE_MESSAGE};
    ucptest::set(&op.op.field_oadc, "4611");
    ucptest::set(&op.op.field_adc, "4670");
    // Three hex digits do not make whole bytes. The request is built by hand because ask() would
    // turn its text into proper hex first.
    ucptest::set(&op.op.field_msg, "6D3");
    ucptest::Op resp;
    connectorresp_t out = {0, nullptr, &resp.op};
    ucp_handle_delete(session->cc, &op.op, &out, 7);
    EXPECT_EQ(resp.op.a_or_n, 'N');
    // Code 4 in the direct reply: the request is refused at once and nothing is looked up for it.
    EXPECT_EQ(resp.op.field_ec, 4);
}

// Operation 54 from the session on cc with the given fields (positions of
// the 5x list: 1 AdC, 2 OAdC, 8 LRq, 9 LRAd, 10 LPID, 15 SCTS, 19 MT, 21
// Msg, 31 XSer).
struct Modify {
    ucptest::Op resp;
    connectorresp_t out = {0, nullptr, nullptr};
};

using Fields = std::vector<std::pair<int, std::string>>;

// Writes the 33 fields in order, each closed by a slash, so the list may name them in any order.
// The data goes through a full frame and the parser, unlike ask(), which fills the operation
// directly.
void modify(connectorchild_t* cc, const Fields& values, Modify* m)
{
    std::string data;
    for (int i = 1; i <= 33; i++) {
        for (const auto& v : values)
            if (v.first == i)
                data += v.second;
        data += '/';
    }
    ucptest::Op op;
    ASSERT_EQ(ucptest::parse(ucptest::frame(7, 'O', UCP_OP_MODIFY_SHORT_MESSAGE, data), &op.op), 0);
    // ucp_handle_modify works on a thread object and not on the session alone, so one is made for
    // the call, brought up to date and freed again.
    connectorthread_t* ct = connectorthread_create(cc);
    ct->flags &= ~CT_FLAG_WRITER;
    ct_update2(ct, CT_UPDATE_STATE);
    m->out.respop = &m->resp.op;
    ucp_handle_modify(ct, &op.op, &m->out, 7);
    connectorthread_free(ct);
}

TEST_F(UcpQueryTest, AModifyThatCannotBeServedGetsNack27)
{
    // A message that would match is queued, so the first four rows are refused for their fields
    // and not because nothing was found.
    message(901, "m1");
    const std::pair<int, std::string> adc = {1, "4670"};
    const std::pair<int, std::string> oadc = {2, "4611"};
    const std::pair<int, std::string> scts = {15, "m1"};
    struct Case {
        const char* label;
        Fields fields;
    } cases[] = {
        {"without SCTS", {adc, oadc}},
        {"without AdC", {oadc, scts}},
        {"LRq 1 with an empty LPID", {adc, oadc, {8, "1"}, {9, "4699"}, scts}},
        {"LRAd without LRq", {adc, oadc, {9, "4699"}, scts}},
        {"a message neither queued nor forwarded", {adc, oadc, {15, "m9"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Modify m;
        modify(session->cc, c.fields, &m);
        // The refusal stands in the direct reply: no centre is asked, not even for the unknown id
        // m9.
        EXPECT_EQ(m.out.delayed, 0);
        EXPECT_EQ(m.resp.op.a_or_n, 'N');
        EXPECT_EQ(m.resp.op.field_ec, UCP_EC_NOT_FOUND);
    }
    // None of the refused requests may have taken the message off the queue.
    EXPECT_TRUE(is_queued(901));
}

// A modify takes the queued message out, changes it and queues it again. The rows differ in what
// they carry; priority, status, id and type must come through each of them.
TEST_F(UcpQueryTest, AModifyChangesWhatItCarriesAndKeepsTheRest)
{
    struct Case {
        const char* label;
        // Added to the recipient, sender and stamp that the loop supplies. 0C 03 414243 is the
        // billing id "ABC" and touches no text.
        Fields extra;
        const char* text;
    } cases[] = {
        {"with Msg", {{19, "3"}, {21, zektest::hex_of("new text")}}, "new text"},
        {"without Msg", {}, "hello"},
        {"with billing only", {{31, "0C03414243"}}, "hello"},
    };
    long long n = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new message for each row, with ids that match: the first has the gateway id 1001 and
        // the client's id k1001.
        std::string kw = "k" + std::to_string(++n);
        message(n, kw.c_str());
        int status = 0;
        QE* before = connector_queue_extractid(out1, std::to_string(n).c_str(), nullptr, 1, &status);
        ASSERT_NE(before, nullptr);
        // Given a priority other than the 3 which the check below uses for a missing option, so a
        // lost priority shows as well as a changed one.
        qe_option_replaceint(before, QE_KEY_QPRIORITY, 1);
        qe_option_replaceint(before, QE_KEY_STATUS, XLP_STATUS_QUEUED);
        ASSERT_EQ(connector_addqe(out1, before), 0);
        Fields fields = {{1, "4670"}, {2, "4611"}, {15, kw}};
        fields.insert(fields.end(), c.extra.begin(), c.extra.end());
        Modify m;
        modify(session->cc, fields, &m);
        EXPECT_EQ(m.resp.op.a_or_n, 'A');
        // Found by the gateway id from before the change, which shows that the message was altered
        // and not replaced by a new one.
        QE* after = connector_queue_extractid(out1, std::to_string(n).c_str(), nullptr, 1, &status);
        ASSERT_NE(after, nullptr) << "the message is queued again under its id";
        int len = 0;
        const char* text = qe_option_get2(after, QE_KEY_MESSAGE, &len);
        EXPECT_EQ(std::string(text != nullptr ? text : "", static_cast<size_t>(len)), c.text);
        EXPECT_EQ(qe_option_getint(after, QE_KEY_QPRIORITY, 3), 1) << "the message's own priority stays";
        EXPECT_EQ(qe_option_getint(after, QE_KEY_STATUS, -1), XLP_STATUS_QUEUED);
        EXPECT_STREQ(qe_option_get(after, QE_KEY_MESSAGEIDIN), kw.c_str());
        // The type of the request must not stay on the message, or it would leave as a
        // modification instead of a message. An absent option counts as normal.
        EXPECT_EQ(qe_option_getint(after, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL), XLP_MSGTYPE_NORMAL);
        qe_free2(after, 0);
    }
}

// Unlike a delete, a modify has no answer text, so bob learns of the refusal from the NACK itself,
// the same one as for an unknown message.
TEST_F(UcpQueryTest, AnotherUsersModifyLeavesTheMessageAlone)
{
    message(1101, "m1");
    Modify m;
    modify(bob->cc, {{1, "4670"}, {2, "4611"}, {15, "m1"}, {19, "3"}, {21, zektest::hex_of("bob was here")}}, &m);
    EXPECT_EQ(m.resp.op.a_or_n, 'N');
    EXPECT_EQ(m.resp.op.field_ec, UCP_EC_NOT_FOUND);
    EXPECT_TRUE(forwarded(XLP_MSGTYPE_MODIFY).empty()) << "nothing goes to a centre for a queued message";
    int status = 0;
    QE* qe = connector_queue_extractid(out1, "1101", nullptr, 1, &status);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_option_get(qe, QE_KEY_MESSAGE), "hello");
    qe_free2(qe, 0);
}

TEST_F(UcpQueryTest, AModifyOfAForwardedMessageIsAnsweredByItsCentre)
{
    message(1201, "m1", "C-1201");
    // Both outcomes are played on one message, which also shows that a modify that was passed on
    // leaves the record usable for the next.
    for (int centre_status : {0, 5}) {
        SCOPED_TRACE(centre_status);
        Modify m;
        modify(session->cc, {{1, "4670"}, {2, "4611"}, {15, "m1"}, {19, "3"}, {21, zektest::hex_of("later")}}, &m);
        EXPECT_EQ(m.out.delayed, 1);
        std::vector<QE*> sent = forwarded(XLP_MSGTYPE_MODIFY);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_STREQ(qe_option_get(sent[0], QE_KEY_MESSAGEIDIN), "C-1201");
        EXPECT_STREQ(qe_option_get(sent[0], QE_KEY_MESSAGE), "later");
        // A modify waits on the general response function, not on the report one that queries and
        // deletes use, and takes a plain status: 0 is success.
        qe_post_response(sent[0])(smsc->cc, sent[0], centre_status);
        qe_free2(sent[0], 0);
        // The delayed reply is a frame of its own: A on success, N with code 27 otherwise,
        // whatever the centre's own status was.
        std::string answer = centre_status == 0 ? ucptest::frame(7, 'R', 54, "A///")
                                                : ucptest::frame(7, 'R', 54, "N/27//");
        std::vector<std::string> frames = pending(session->cc);
        EXPECT_EQ(std::count(frames.begin(), frames.end(), answer), 1);
    }
}

/* Answers arrive on the partners' threads while the client's loop is
 * still forwarding, and two clients ask at once. */
TEST_F(UcpQueryTest, AnswersRacingTheForwardingLoop)
{
    // An inquiry goes by the addresses and not by the user, so bob's finds alice's twenty messages
    // too. Two inquiries make 40 requests and 40 answers.
    constexpr int kMessages = 20;
    for (int i = 0; i < kMessages; i++) {
        std::string kw = "m" + std::to_string(i);
        std::string centre = "C-" + std::to_string(i);
        message(800 + i, kw.c_str(), centre.c_str());
    }
    // True until both inquiries have returned. The partner must not stop before that, even if it
    // finds the queue empty for a moment.
    std::atomic<bool> asking{true};
    std::atomic<int> answered{0};
    /* Bounded: a lost forward fails the count below instead of hanging. */
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread partner([&] {
        while ((asking.load() || answered.load() < 2 * kMessages) && std::chrono::steady_clock::now() < give_up) {
            for (QE* qe : forwarded(XLP_MSGTYPE_QUERY)) {
                // Runs on the partner's thread, possibly while the asking thread is still
                // forwarding the rest. The inquiry may therefore end in either thread, and must be
                // ended by one of them alone.
                qe_dlr_post_response(qe)(smsc->cc, qe, XLP_STATUS_QUEUED);
                qe_free2(qe, 0);
                answered++;
            }
            std::this_thread::yield();
        }
    });
    Asked first;
    Asked second;
    std::thread other([&] { ask(bob->cc, UCP_OP_INQUIRY_MESSAGE, &second); });
    ask(session->cc, UCP_OP_INQUIRY_MESSAGE, &first);
    // The order matters: both inquiries have to return before asking is cleared, and the partner
    // is joined before the results are read, so nothing below races with a running thread.
    other.join();
    asking = false;
    partner.join();
    EXPECT_EQ(answered.load(), 2 * kMessages);
    // One ACK for each client, however the twenty answers fell: not one too early from the loop
    // and another from the last answer.
    EXPECT_TRUE(acked(pending(session->cc), UCP_OP_INQUIRY_MESSAGE));
    EXPECT_TRUE(acked(pending(bob->cc), UCP_OP_INQUIRY_MESSAGE));
    // The answers of both sessions lie on one queue, so the instance check is switched off and the
    // total is counted.
    EXPECT_EQ(answers(XLP_MSGTYPE_QUERY_RESP, -1).size(), static_cast<size_t>(2 * kMessages));
}

}  // namespace
