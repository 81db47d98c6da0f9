// Receipts a message centre sends on an outgoing SMPP session, handled by
// the reader's receipt workers: each is matched and answered once, the
// receipts of one message in the order they arrived, with the reader going
// on meanwhile and a receipt held up leaving those of other messages free;
// the receipts queued for one worker take their ids in one step, covered
// by a window of the id counter that another thread stores meanwhile;
// an unbind (sent or received) waits for the answers of the receipts
// before it; receipts still queued when the reader ends stay unanswered
// for the centre to send again.
#include "smsc/smpp/smppreceipts.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "connector/connectorsend.h"
#include "connector/csm.h"
#include "connector/roadhooks.h"
#include "model/xlpkeys.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "smsc/smpp/smppsession.h"
#include "smpptest.h"
#include "store/seqno.h"
#include "support/connectors.h"
#include "support/idcounter.h"
#include "support/logsink.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using smpptest::Octets;
using smpptest::pdu;

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// The report entries the matching handed on, in order, with their
// statuses; while the gate is closed, entries stop at it (only those of
// gate_id when it is set) until the test opens it.
struct Handed {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> origids;
    std::vector<int> statuses;
    bool gate_closed = false;
    std::string gate_id;
    int gate_at = -1;  // when set, only the entry of this number stops
    bool waiting_at_gate = false;
    bool draw_ids = false;  // each entry takes a message id, as in the road
    std::vector<int64_t> drawn;  // the ids drawn, in order
};
Handed handed;

bool stops_at_gate(const std::string& id, int number)
{
    if (!handed.gate_closed)
        return false;
    if (handed.gate_at >= 0)
        return number == handed.gate_at;
    return handed.gate_id.empty() || id == handed.gate_id;
}

int take_entry(connectorchild_t*, QE* qe, qeid_t*)
{
    const int64_t drawn = handed.draw_ids ? getseqno2() : 0;
    std::unique_lock<std::mutex> held(handed.lock);
    if (drawn != 0)
        handed.drawn.push_back(drawn);
    const char* origid = qe_option_get(qe, QE_KEY_ORIGID);
    std::string id = origid != nullptr ? origid : "";
    const int number = static_cast<int>(handed.origids.size());
    handed.origids.push_back(id);
    handed.statuses.push_back(qe_option_getint(qe, QE_KEY_STATUS, -1));
    qe_free2(qe, 0);
    if (!stops_at_gate(id, number))
        return 0;
    handed.waiting_at_gate = true;
    handed.changed.notify_all();
    handed.changed.wait(held, [&] { return !stops_at_gate(id, number); });
    handed.waiting_at_gate = false;
    return 0;
}

void open_gate()
{
    std::lock_guard<std::mutex> held(handed.lock);
    handed.gate_closed = false;
    handed.changed.notify_all();
}

void wait_at_gate()
{
    std::unique_lock<std::mutex> held(handed.lock);
    handed.changed.wait(held, [] { return handed.waiting_at_gate; });
}

size_t entries_handed()
{
    std::lock_guard<std::mutex> held(handed.lock);
    return handed.origids.size();
}

std::string receipt_body(int i, const std::string& stat = "DELIVRD")
{
    std::string text = "id:K" + std::to_string(i) + " sub:001 dlvrd:001 submit date:2601020304 done date:2601020309 "
                       "stat:" + stat + " err:000 text:";
    return Octets().cstr("").u8(1).u8(1).cstr("4922").u8(1).u8(1).cstr("4911").u8(0x04).u8(0).u8(0).cstr("").cstr("")
        .u8(0).u8(0).u8(0).u8(0).u8(static_cast<int>(text.size())).raw(text);
}

struct Answer {
    unsigned command_id;
    int trn;
};

// The outgoing connector "smsc" with one bound instance over a socket
// pair, the record of message m<i> answered by the centre with K<i> for
// each receipt a test sends, and the instance's reader view.
class SmppReceipts : public ::testing::Test {
protected:
    SmppReceipts() : conn("smsc"), cc(conn, 0)
    {
        conn->protocol = PROTOCOL_SMPP;
        conn->type = CONNECTOR_TYPE_OUTGOING;
        conn->mode = BINDTYPE_TRX;
        conn->interfaceversion = 34;
        conn->opsmaxoutstanding = 16;
        conn->dlrminmatchlength = 2;
        smpp_func_setup(conn);
        connector_road_hooks_t events = {};
        events.entry_received = take_entry;
        connector_install_road_hooks(&events);
        dlr_db_setbackend(BACKEND_NONE);
        dlr_settings.persistdlrs = 0;
        dlr_settings.delay_usecs = 0;
        dlr_state_create();
        {
            std::lock_guard<std::mutex> held(handed.lock);
            handed.origids.clear();
            handed.statuses.clear();
            handed.gate_closed = false;
            handed.gate_id.clear();
            handed.gate_at = -1;
            handed.draw_ids = false;
            handed.drawn.clear();
        }
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
        cc->csm = csm_create(cc->cond);
        cc->interfaceversion = 34;
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        cc_setbindtype(cc, BINDTYPE_TRX);
        reader = connectorthread_create(cc);
        reader->flags = (reader->flags & ~CT_FLAG_WRITER) | CT_FLAG_GATHER;
        ct_update2(reader, CT_UPDATE_STATE);
    }
    ~SmppReceipts() override
    {
        open_gate();
        connectorthread_free(reader);
        // The test thread read as a gathering reader: its pass ends as
        // the reader thread's does, and no later test inherits it.
        connector_defer_pass(0);
        dlr_state_destroy();
        dlr_settings.persistdlrs = 1;
        dlr_settings.delay_usecs = 1000000;
        zektest::clear_road_receive_hooks();
        smpp_cleanup_connector(conn);
        close(sv[1]);
    }

    // The record of message m<i>, which the centre knows as K<i>.
    void record(int i, int value = DLRVALUE_FINAL)
    {
        dlr_t* dlr = dlr_create();
        dlr->id = xstrdup(("m" + std::to_string(i)).c_str());
        dlr->status = value;
        dlr->keyword = xstrdup(("K" + std::to_string(i)).c_str());
        dlr->sourceaddr = xstrdup("4911");
        dlr->destaddr = xstrdup("4922");
        dlr->connectorname = xstrdup("in");
        dlr->connectorout = xstrdup("smsc");
        dlr->created = 1000;
        dlr->expires = 2000000000;
        dlr_cache(dlr);
    }
    // The centre sends receipt i (its deliver_sm numbered 1000 + i) of the
    // message m<i>, and the reader reads it.
    void receipt(int i)
    {
        record(i);
        read_pdu(pdu(SMPP_DELIVER_SM, 0, static_cast<uint32_t>(1000 + i), receipt_body(i)));
    }
    void read_pdu(const std::string& octets)
    {
        ASSERT_EQ(write(sv[1], octets.data(), octets.size()), static_cast<ssize_t>(octets.size()));
        deadline_t deadline;
        deadline_init(10, &deadline);
        ASSERT_EQ(smpp_readop(reader, &deadline), 0);
    }
    // The answers handed to the writer so far, in order.
    std::vector<Answer> answers()
    {
        std::vector<Answer> out;
        mutex_guard guard(cc->pending_replies_lock);
        for (int i = 0; i < pbuf_size(cc->pending_replies); i++) {
            auto* op = static_cast<oppending_t*>(pbuf_getat(cc->pending_replies, i));
            smpp_header_t h;
            smpp_parse_header(op->vbuf.ptr, &h);
            out.push_back({h.command_id, h.trn});
        }
        return out;
    }
    bool answered(size_t n) { return zektest::poll_until([&] { return answers().size() >= n; }); }

    zektest::Connector conn;
    zektest::Instance cc;
    int sv[2] = {-1, -1};
    connectorthread_t* reader = nullptr;
};

TEST_F(SmppReceipts, EachReceiptIsMatchedAndAnsweredOnce)
{
    // More than all the queues hold, so the reader also waits for room.
    constexpr int kReceipts = 3 * SMPP_RECEIPTS_QUEUE * SMPP_RECEIPTS_WORKERS;
    for (int i = 0; i < kReceipts; i++)
        receipt(i);
    ASSERT_TRUE(answered(kReceipts));
    std::vector<Answer> got = answers();
    ASSERT_EQ(got.size(), static_cast<size_t>(kReceipts));
    std::set<int> trns;
    for (const Answer& a : got) {
        EXPECT_EQ(a.command_id, SMPP_DELIVER_SM_RESP);
        trns.insert(a.trn);
    }
    EXPECT_EQ(trns.size(), static_cast<size_t>(kReceipts));
    EXPECT_EQ(*trns.begin(), 1000);
    EXPECT_EQ(*trns.rbegin(), 1000 + kReceipts - 1);
    std::lock_guard<std::mutex> held(handed.lock);
    ASSERT_EQ(handed.origids.size(), static_cast<size_t>(kReceipts));
    std::set<std::string> ids(handed.origids.begin(), handed.origids.end());
    EXPECT_EQ(ids.size(), static_cast<size_t>(kReceipts));
}

TEST_F(SmppReceipts, TheReceiptsOfOneMessageAreHandledInTheOrderTheyArrived)
{
    // An intermediate and a final receipt of each message, interleaved
    // with those of the others: the final one ends the record, so were it
    // handled first the intermediate one would find nothing.
    constexpr int kMessages = 32;
    uint32_t trn = 5000;
    for (int i = 0; i < kMessages; i++)
        record(i, DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE);
    for (int i = 0; i < kMessages; i++) {
        read_pdu(pdu(SMPP_DELIVER_SM, 0, trn++, receipt_body(i, "ENROUTE")));
        read_pdu(pdu(SMPP_DELIVER_SM, 0, trn++, receipt_body(i)));
    }
    ASSERT_TRUE(answered(2 * kMessages));
    std::lock_guard<std::mutex> held(handed.lock);
    ASSERT_EQ(handed.origids.size(), static_cast<size_t>(2 * kMessages));
    std::map<std::string, std::vector<int>> by_message;
    for (size_t k = 0; k < handed.origids.size(); k++)
        by_message[handed.origids[k]].push_back(handed.statuses[k]);
    ASSERT_EQ(by_message.size(), static_cast<size_t>(kMessages));
    for (const auto& [id, statuses] : by_message)
        EXPECT_EQ(statuses, (std::vector<int>{XLP_STATUS_RELAYED, XLP_STATUS_DELIVERED})) << id;
}

TEST_F(SmppReceipts, AReceiptHeldUpLeavesTheReceiptsOfOtherMessagesFree)
{
    {
        std::lock_guard<std::mutex> held(handed.lock);
        handed.gate_closed = true;
        handed.gate_id = "m0";
    }
    receipt(0);
    wait_at_gate();
    // The others go to the workers by their ids: some share m0's worker
    // and wait behind it, the rest are answered while m0 is held.
    constexpr int kOthers = 16;
    for (int i = 1; i <= kOthers; i++)
        receipt(i);
    ASSERT_TRUE(answered(1));
    EXPECT_TRUE(zektest::poll_until([&] { return entries_handed() > 1; }));
    open_gate();
    ASSERT_TRUE(answered(kOthers + 1));
    EXPECT_EQ(entries_handed(), static_cast<size_t>(kOthers + 1));
}

// The receipts waiting in a worker's lane take the ids of their report
// entries in one step when the worker comes to them: a counter window
// another thread stores while they are handled covers them all, and the
// worker hands their answers over without a write of its own.
TEST_F(SmppReceipts, TheReceiptsQueuedInALaneShareAWindowStoredMeanwhile)
{
    zektest::IdCounter counter;
    ASSERT_TRUE(counter.started());
    ASSERT_EQ(getseqno2(), 1);
    {
        std::lock_guard<std::mutex> held(handed.lock);
        handed.draw_ids = true;
        handed.gate_closed = true;
        handed.gate_at = 0;
    }
    // Intermediate receipts of one message go to one worker: the first
    // stops at the gate and the others queue behind it.
    constexpr int kBehind = 5;
    record(0, DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE);
    read_pdu(pdu(SMPP_DELIVER_SM, 0, 3000, receipt_body(0, "ENROUTE")));
    wait_at_gate();
    for (int i = 1; i <= kBehind; i++)
        read_pdu(pdu(SMPP_DELIVER_SM, 0, static_cast<uint32_t>(3000 + i), receipt_body(0, "ENROUTE")));
    // The worker goes on to the queued ones and stops at the first of them.
    {
        std::lock_guard<std::mutex> held(handed.lock);
        handed.waiting_at_gate = false;
        handed.gate_at = 1;
        handed.changed.notify_all();
    }
    wait_at_gate();
    // Another thread's id, drawn now, stores the window.
    int64_t other = 0;
    std::thread([&] { other = getseqno2(); }).join();
    const std::string stored = counter.stored();
    EXPECT_EQ(stored, std::to_string(other + 1) + "\n");
    open_gate();
    ASSERT_TRUE(answered(kBehind + 1));
    EXPECT_EQ(entries_handed(), static_cast<size_t>(kBehind + 1));
    EXPECT_EQ(counter.stored(), stored)
        << "the queued receipts' ids were covered by the window stored meanwhile";
    connectorthread_free(reader);
    reader = nullptr;
}

// The answers to the centre's receipts quote none of the ids drawn for
// the report entries: they are handed over without a round of the id
// counter, and the ids stay for the sessions that take the entries.
TEST_F(SmppReceipts, ReceiptsAreAnsweredWithoutWaitingForTheIdsOfTheirReports)
{
    zektest::IdCounter counter;
    ASSERT_TRUE(counter.started());
    ASSERT_EQ(getseqno2(), 1);
    {
        std::lock_guard<std::mutex> held(handed.lock);
        handed.draw_ids = true;
    }
    int64_t rounds_before = 0;
    int64_t busy = 0;
    seqno_round_stats(&rounds_before, &busy);
    constexpr int kReceipts = 2 * SMPP_RECEIPTS_WORKERS;
    for (int i = 0; i < kReceipts; i++)
        receipt(i);
    ASSERT_TRUE(answered(kReceipts));
    int64_t rounds_after = 0;
    seqno_round_stats(&rounds_after, &busy);
    EXPECT_EQ(rounds_after, rounds_before) << "no worker stored a window for its answers";
    std::lock_guard<std::mutex> held(handed.lock);
    ASSERT_EQ(handed.drawn.size(), static_cast<size_t>(kReceipts));
    for (int64_t id : handed.drawn)
        EXPECT_EQ(seqno_covered(id), 0) << id << " is left to the session that sends its report";
}

TEST_F(SmppReceipts, ACentresUnbindIsAnsweredAfterTheReceiptsBeforeIt)
{
    {
        std::lock_guard<std::mutex> held(handed.lock);
        handed.gate_closed = true;
    }
    for (int i = 0; i < 5; i++)
        receipt(i);
    wait_at_gate();
    std::thread opener([] {
        wait_at_gate();
        open_gate();
    });
    read_pdu(pdu(SMPP_UNBIND, 0, 77));
    opener.join();
    connector_flush_replies(reader);
    std::vector<Answer> got = answers();
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(got[i].command_id, SMPP_DELIVER_SM_RESP);
    EXPECT_EQ(got[5].command_id, SMPP_UNBIND_RESP);
    EXPECT_EQ(got[5].trn, 77);
}

TEST_F(SmppReceipts, TheGatewaysUnbindGoesOutAfterTheAnswersOfTheReceiptsBeforeIt)
{
    zektest::LogSink log(LOG_DEBUG);
    conn->loglevel = LOG_DEBUG;
    {
        std::lock_guard<std::mutex> held(handed.lock);
        handed.gate_closed = true;
    }
    for (int i = 0; i < 5; i++)
        receipt(i);
    wait_at_gate();
    std::thread logout([this] {
        connectorthread_t* writer = connectorthread_create(cc);
        ct_update2(writer, CT_UPDATE_STATE);
        EXPECT_EQ(smpp_logout(writer), 0);
        connectorthread_free(writer);
    });
    ASSERT_TRUE(zektest::poll_until([&] { return log.count("waits for the answers of 5 receipts", "debug") == 1; }));
    open_gate();
    logout.join();
    // On the wire: the five answers, then the unbind.
    for (int i = 0; i < 5; i++) {
        std::string answer = smpptest::next_pdu(sv[1], 10000);
        ASSERT_GE(answer.size(), static_cast<size_t>(SMPP_HEADER_SIZE)) << i;
        smpp_header_t h;
        smpp_parse_header(answer.data(), &h);
        EXPECT_EQ(h.command_id, SMPP_DELIVER_SM_RESP) << i;
    }
    std::string unbind = smpptest::next_pdu(sv[1], 10000);
    ASSERT_GE(unbind.size(), static_cast<size_t>(SMPP_HEADER_SIZE));
    smpp_header_t h;
    smpp_parse_header(unbind.data(), &h);
    EXPECT_EQ(h.command_id, SMPP_UNBIND);
}

TEST_F(SmppReceipts, ReceiptsStillQueuedWhenTheReaderEndsStayUnanswered)
{
    zektest::LogSink log;
    {
        std::lock_guard<std::mutex> held(handed.lock);
        handed.gate_closed = true;
    }
    // Enough that every worker has one in hand at the gate and more
    // queued behind it.
    constexpr int kReceipts = 6 * SMPP_RECEIPTS_WORKERS;
    for (int i = 0; i < kReceipts; i++)
        receipt(i);
    wait_at_gate();
    std::thread end([this] {
        connectorthread_free(reader);
        reader = nullptr;
    });
    const std::string logged = " receipts left unanswered";
    ASSERT_TRUE(zektest::poll_until([&] { return log.count(logged) == 1; }));
    std::string text = log.text();
    size_t at = text.find(logged);
    size_t from = text.find_last_not_of("0123456789", at - 1) + 1;
    int unanswered = std::stoi(text.substr(from, at - from));
    open_gate();
    end.join();
    // The receipts in hand were finished and answered, at most one a
    // worker; the others were never matched, so the centre's next sending
    // of them finds their records.
    EXPECT_GE(unanswered, kReceipts - SMPP_RECEIPTS_WORKERS);
    EXPECT_LT(unanswered, kReceipts);
    size_t finished = static_cast<size_t>(kReceipts - unanswered);
    EXPECT_EQ(answers().size(), finished);
    EXPECT_EQ(entries_handed(), finished);
    mutex_guard guard(dlr_state->id_lock);
    EXPECT_EQ(dlr_state->idmap.size(), static_cast<size_t>(unanswered));
}

TEST_F(SmppReceipts, TheWorkersStartWithTheFirstReceipt)
{
    zektest::LogSink log(LOG_DEBUG);
    conn->loglevel = LOG_DEBUG;
    // A session that only keeps alive costs no worker threads.
    read_pdu(pdu(SMPP_ENQUIRE_LINK, 0, 7));
    connector_flush_replies(reader);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(log.count("receipt worker", "debug"), 0);
    receipt(0);
    ASSERT_TRUE(answered(2));
    EXPECT_TRUE(zektest::poll_until(
        [&] { return log.count(" started", "debug") == SMPP_RECEIPTS_WORKERS; }));
    // The workers end with the reader, before the log they write to.
    connectorthread_free(reader);
    reader = nullptr;
}

TEST_F(SmppReceipts, AnIncomingSessionsReaderHasNoWorker)
{
    conn->type = CONNECTOR_TYPE_INCOMING;
    EXPECT_EQ(smpp_receipts_of(reader), nullptr);
    conn->type = CONNECTOR_TYPE_OUTGOING;
    connectorthread_t* writer = connectorthread_create(cc);
    EXPECT_EQ(smpp_receipts_of(writer), nullptr);
    connectorthread_free(writer);
}

}  // namespace
