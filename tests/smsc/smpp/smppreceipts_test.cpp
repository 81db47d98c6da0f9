// Receipts a message centre sends on an outgoing SMPP session, handled by
// the reader's receipt worker: each is matched and answered once, in the
// order it arrived, with the reader going on meanwhile; an unbind (sent or
// received) waits for the answers of the receipts before it; receipts
// still queued when the reader ends stay unanswered for the centre to
// send again.
#include "smsc/smpp/smppreceipts.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "connector/connectorsend.h"
#include "connector/csm.h"
#include "connector/reportevents.h"
#include "model/xlpkeys.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "smsc/smpp/smppsession.h"
#include "smpptest.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

using smpptest::Octets;
using smpptest::pdu;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new zektest::ConnectorEnvironment);

// The report entries the matching handed on, in order; the first may be
// held at a gate until the test opens it.
struct Handed {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> origids;
    bool gate_closed = false;
    bool waiting_at_gate = false;
};
Handed handed;

int take_entry(connectorchild_t*, QE* qe, qeid_t*)
{
    std::unique_lock<std::mutex> held(handed.lock);
    const char* origid = qe_option_get(qe, QE_KEY_ORIGID);
    handed.origids.push_back(origid != nullptr ? origid : "");
    qe_free2(qe, 0);
    handed.waiting_at_gate = handed.gate_closed;
    handed.changed.notify_all();
    handed.changed.wait(held, [] { return !handed.gate_closed; });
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

std::string receipt_body(int i)
{
    std::string text = "id:K" + std::to_string(i) + " sub:001 dlvrd:001 submit date:2601020304 done date:2601020309 "
                       "stat:DELIVRD err:000 text:";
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
        report_events_t events = {};
        events.entry_received = take_entry;
        report_events_install(&events);
        dlr_db_setbackend(BACKEND_NONE);
        dlr_settings.persistdlrs = 0;
        dlr_settings.delay_usecs = 0;
        dlr_state_create();
        {
            std::lock_guard<std::mutex> held(handed.lock);
            handed.origids.clear();
            handed.gate_closed = false;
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
        dlr_state_destroy();
        dlr_settings.persistdlrs = 1;
        dlr_settings.delay_usecs = 1000000;
        report_events_install(nullptr);
        smpp_cleanup_connector(conn);
        close(sv[1]);
    }

    // The centre sends receipt i (its deliver_sm numbered 1000 + i) of the
    // message m<i>, and the reader reads it.
    void receipt(int i)
    {
        dlr_t* dlr = dlr_create();
        dlr->id = xstrdup(("m" + std::to_string(i)).c_str());
        dlr->status = DLRVALUE_FINAL;
        dlr->keyword = xstrdup(("K" + std::to_string(i)).c_str());
        dlr->sourceaddr = xstrdup("4911");
        dlr->destaddr = xstrdup("4922");
        dlr->connectorname = xstrdup("in");
        dlr->connectorout = xstrdup("smsc");
        dlr->created = 1000;
        dlr->expires = 2000000000;
        dlr_cache(dlr);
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

TEST_F(SmppReceipts, EachReceiptIsMatchedAndAnsweredOnceInArrivalOrder)
{
    // More than the queue holds, so the reader also waits for room.
    constexpr int kReceipts = 3 * SMPP_RECEIPTS_QUEUE;
    for (int i = 0; i < kReceipts; i++)
        receipt(i);
    ASSERT_TRUE(answered(kReceipts));
    std::vector<Answer> got = answers();
    ASSERT_EQ(got.size(), static_cast<size_t>(kReceipts));
    for (int i = 0; i < kReceipts; i++) {
        EXPECT_EQ(got[i].command_id, SMPP_DELIVER_SM_RESP) << i;
        EXPECT_EQ(got[i].trn, 1000 + i);
    }
    std::lock_guard<std::mutex> held(handed.lock);
    ASSERT_EQ(handed.origids.size(), static_cast<size_t>(kReceipts));
    for (int i = 0; i < kReceipts; i++)
        EXPECT_EQ(handed.origids[i], "m" + std::to_string(i));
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
    for (int i = 0; i < 6; i++)
        receipt(i);
    wait_at_gate();
    std::thread end([this] {
        connectorthread_free(reader);
        reader = nullptr;
    });
    ASSERT_TRUE(zektest::poll_until([&] { return log.count("5 receipts left unanswered") == 1; }));
    open_gate();
    end.join();
    // The receipt in hand was finished and answered; the others were
    // never matched, so the centre's next sending of them finds their
    // records.
    std::vector<Answer> got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].trn, 1000);
    EXPECT_EQ(entries_handed(), 1u);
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
