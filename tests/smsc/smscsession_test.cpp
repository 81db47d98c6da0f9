// The shared session shape: a read frame reaches the handler of its
// operation's row, events reach only a machine that exists, and a frame
// built off the writer queues for the writer.
#include "smsc/smscsession.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/profiling.h"
#include "connector/connectorsend.h"
#include "smsc/smscio.h"
#include "support/connectors.h"
#include "support/testsupport.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// A record of the test's own protocol: an operation number and what the
// handlers saw.
struct FakeOp {
    int operation = 0;
    // Returned unchanged by read_fake; a negative value plays a read that failed.
    int read_result = 0;
    bool refused = false;
    std::vector<std::string> seen;
};

int read_fake(connectorthread_t*, void* op, deadline_t*) { return static_cast<FakeOp*>(op)->read_result; }
long operation_of(const void* op) { return static_cast<const FakeOp*>(op)->operation; }
// A nonzero return stops the frame before its row's handler. The session still calls finish, with
// 0 as the result, which is why the refused case records "received" and "finish 0".
int received(connectorthread_t*, void* op)
{
    auto* fake = static_cast<FakeOp*>(op);
    fake->seen.push_back("received");
    return fake->refused ? 1 : 0;
}
// Multiplies by ten so that the test can tell this return value from the handler's: handle_login
// gives 1 and smsc_readop must give 10.
int finish(connectorthread_t*, void* op, int result)
{
    static_cast<FakeOp*>(op)->seen.push_back("finish " + std::to_string(result));
    return result * 10;
}
void profile_text(const void*, vbuf_t* what) { vbuf_append(what, "operation FAKE"); }

int handle_login(connectorthread_t*, FakeOp* op)
{
    op->seen.push_back("login");
    return 1;
}

int handle_submit(connectorthread_t*, FakeOp* op)
{
    op->seen.push_back("submit");
    return 2;
}

int handle_unknown(connectorthread_t*, FakeOp* op)
{
    op->seen.push_back("unknown");
    return 3;
}

constexpr smsc_row_t kRows[] = {
    {10, smsc_on<handle_login>, "LOGIN"},
    {20, smsc_on<handle_submit>, "SUBMIT"},
};
// Kept outside kRows and reached through its own pointer in the session, so it answers for
// operations that no row lists.
constexpr smsc_row_t kUnknown = {-1, smsc_on<handle_unknown>, "UNKNOWN"};
constexpr smsc_session_t kSession = {read_fake, operation_of, received, finish, profile_text, kRows, &kUnknown};

class SmscSession : public ::testing::Test {
protected:
    // profiling_enabled is global and the last case of the table leaves it at 1, so it is put back
    // for the tests that follow.
    void TearDown() override { profiling_enabled = 0; }
    // Must stay declared before cc, which is built from it; members are destroyed in reverse, so
    // the instance goes first.
    zektest::Connector connector{"fake"};
    zektest::Instance cc{connector, 0};
};

TEST_F(SmscSession, AReadFrameReachesItsRowsHandler)
{
    struct Case {
        const char* label;
        int operation;
        int read_result;
        bool refused;
        int profiling;
        int expected;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {"first row", 10, 0, false, 0, 10, {"received", "login", "finish 1"}},
        {"second row, timed", 20, 0, false, 1, 20, {"received", "submit", "finish 2"}},
        {"not in the table", 30, 0, false, 0, 30, {"received", "unknown", "finish 3"}},
        {"refused before its handler", 10, 0, true, 1, 0, {"received", "finish 0"}},
        {"failed read", 10, -1, false, 0, -1, {}},
        {"broken read", 20, -2, false, 1, -2, {}},
    };
    connectorthread_t* ct = connectorthread_create(cc);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        profiling_enabled = c.profiling;
        FakeOp op;
        op.operation = c.operation;
        op.read_result = c.read_result;
        op.refused = c.refused;
        EXPECT_EQ(smsc_readop(ct, &kSession, &op, nullptr), c.expected);
        // After a failed read the list must be empty: neither received nor finish runs, and -1 or
        // -2 comes back without the factor of ten.
        EXPECT_EQ(op.seen, c.seen);
    }
    connectorthread_free(ct);
}

TEST_F(SmscSession, RowsAreFoundByOperation)
{
    EXPECT_STREQ(smsc_find_row(&kSession, 10)->name, "LOGIN");
    EXPECT_STREQ(smsc_find_row(&kSession, 20)->name, "SUBMIT");
    EXPECT_EQ(smsc_find_row(&kSession, 0), &kUnknown);
}

// An exchange points at the received record and at its own answer, made
// ready by the driver's Init; the driver's other members start zero
// unless its Begin sets them.
struct FakeAnswer {
    // The three values show which step ran last: -1 after construction alone, 0 after the init
    // function, -2 after the clear function.
    int status = -1;
};
void fake_answer_init(FakeAnswer* answer, char*, int) { answer->status = 0; }
void fake_answer_clear(FakeAnswer* answer) { answer->status = -2; }
using FakeLocal = smsc_local_op<FakeAnswer, 16, fake_answer_init, fake_answer_clear>;
struct FakeExchange {
    FakeOp* op;
    FakeAnswer* resp;
    int respond;
    int settled;
};
void begin_responding(FakeExchange* x) { x->respond = 1; }

TEST_F(SmscSession, AnExchangeCarriesTheRecordAndAFreshAnswer)
{
    FakeOp op;
    {
        smsc_exchange<FakeExchange, FakeLocal> plain(&op);
        EXPECT_EQ(plain.x.op, &op);
        EXPECT_EQ(plain.x.resp, &plain.answer.op);
        EXPECT_EQ(plain.x.resp->status, 0);
        EXPECT_EQ(plain.x.respond, 0);
        EXPECT_EQ(plain.x.settled, 0);
    }
    smsc_exchange<FakeExchange, FakeLocal, begin_responding> begun(&op);
    EXPECT_EQ(begun.x.respond, 1);
    EXPECT_EQ(begun.x.settled, 0);
}

TEST_F(SmscSession, EventsReachOnlyAMachineThatExists)
{
    // No state machine exists yet, so this call must simply do nothing. The same event sets its
    // flag further down, once csm is there, while CSM_EVENT_NONE leaves it clear.
    smsc_post(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    cc->csm = csm_create(cc->cond);
    ASSERT_NE(cc->csm, nullptr);
    smsc_post(cc, CSM_EVENT_NONE, nullptr);
    EXPECT_EQ(cc->csm->flags & CSM_FLAG_BIND_RESPONSE_SENT, 0);
    smsc_post(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    EXPECT_NE(cc->csm->flags & CSM_FLAG_BIND_RESPONSE_SENT, 0);
    csm_free(cc->csm);
    // The test made the machine itself, so it frees it and clears the pointer before the fixture
    // takes the instance apart.
    cc->csm = nullptr;
}

TEST_F(SmscSession, AFrameBuiltOffTheWriterQueuesForTheWriter)
{
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    std::string frame = "frame";
    // The view passed in lacks the writer flag, so smsc_hand_over has to queue the octets instead
    // of writing them. The frame is then found among the instance's pending items.
    auto push = [](connectorthread_t* view, void* op) {
        EXPECT_EQ(view->flags & CT_FLAG_WRITER, 0);
        const auto* octets = static_cast<const std::string*>(op);
        return smsc_hand_over(view, OP_FLAG_ACTIVITY, 7, 1, nullptr, octets->data(), static_cast<int>(octets->size()));
    };
    EXPECT_EQ(smsc_push_for_writer(cc, push, &frame), 0);
    EXPECT_EQ(zektest::take_pending({cc}, 0), std::vector<std::string>{"frame"});
}

TEST_F(SmscSession, ADriverIsSetUpOnce)
{
    // Static because the connector keeps this very address, as the checks show, and the connector
    // outlives the test's body.
    static const protodriver_t driver = {};
    EXPECT_EQ(smsc_driver_setup(nullptr, &driver), -1);
    EXPECT_EQ(smsc_driver_setup(connector, &driver), 0);
    EXPECT_EQ(connector->protodriver, &driver);
    // Repeating the setup with the same driver succeeds and changes nothing.
    EXPECT_EQ(smsc_driver_setup(connector, &driver), 0);
    EXPECT_EQ(connector->protodriver, &driver);
}

}  // namespace
