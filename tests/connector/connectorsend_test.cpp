// Sending entries PDU by PDU, writing within the window, responses that
// end an entry exactly once, the message centre's id, refusals of the
// driver and of plug-ins, write failures, responses handled on another
// thread while the sender still holds the entry, and PDUs written
// together through a socket that takes them a little at a time.
#include "connector/connectorsend.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/listtype.h"
#include "base/mem.h"
#include "base/tree.h"
#include "extension/plugin/pluginhook.h"
#include "road/roaddlr.h"
#include "connector/connectorlog.h"
#include "road/roadmerge.h"
#include "road/roadretryscheme.h"
#include "daemon/zekd.h"
#include "connector/connectorentry.h"
#include "connector/connectorserve.h"
#include "connector/connectorthreads.h"
#include "road/roadaftersend.h"
#include "sendfixture.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "store/dlrdb.h"
#include "support/routelogstore.h"
#include "store/seqno.h"
#include "support/idcounter.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using zektest::Wire;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);


/* The fake driver's behaviour. */
std::atomic<int> refuse_seqno{0}; /* refuse this part ... */
std::atomic<int> refuse_rc{0};    /* ... with this result */
std::atomic<int> driver_calls{0};
std::atomic<bool> final_pdus{false}; /* encode parts that need no response */
int plugin_rc = 0;

/* Encodes each part as one request carrying its transaction number. */
int fake_send(connectorthread_t* ct, qepdu_t* pdu)
{
    driver_calls++;
    if (pdu->seqno == refuse_seqno.load())
        return refuse_rc.load();
    int trn = cc_trninc(ct->cc);
    int flags = final_pdus ? OP_FLAG_MESSAGE | OP_FLAG_FINAL : OP_FLAG_MESSAGE | OP_FLAG_REQUEST | OP_FLAG_ACTIVITY;
    oppending_t* op = oppending_create(flags, trn, 0x04, pdu);
    vbuf_append(&op->vbuf, std::to_string(trn).c_str());
    return ct_add_pending(ct, op) < 0 ? -1 : 0;
}

class SendTest : public zektest::SendFixture {
protected:
    SendTest()
    {
        dlr_db_setbackend(BACKEND_NONE);
        dlr_settings.persistdlrs = 0;
        dlr_state_create();
        refuse_seqno = 0;
        refuse_rc = 0;
        driver_calls = 0;
        final_pdus = false;
        plugin_rc = 0;
        driver_.func_send = fake_send;
        ct_->opsmaxoutstanding = 100;
        /* The connector log names the options it prints (SMSCID:...). */
        c_->flags3 |= CONNECTOR_FLAGBIT_LOG_NAMES;

        /* The connector uses one plug-in, which answers before_send with
         * plugin_rc. */
        static int usage = 0;
        c_->plugins = pbuf_create(1, 0, PBUF_NOTOWNED);
        pbuf_append(c_->plugins, &usage);
        connector_hooks_t hooks = {};
        static const connector_plugins_t before_send = pluginhook_registry(
            [](const pluginusage_t*, int function) { return function == PLUGIN_FUNC_BEFORE_SEND ? 1 : 0; },
            [](pluginusage_t*, pluginrequest_t* request, pluginresponse_t** response) {
                pluginrequest_free(request);
                *response = nullptr;
                if (plugin_rc == 0)
                    return 0;
                *response = pluginresponse_create();
                (*response)->errorcode = plugin_rc;
                (*response)->errormessage = xstrdup("not today");
                return plugin_rc;
            },
            nullptr);
        connector_hooks_t extension_hooks = {};
        extension_hooks.plugins = &before_send;
        connector_install_hooks(&hooks);
        connector_install_hooks(&extension_hooks);
    }
    ~SendTest() override
    {
        dlr_state_destroy();
        dlr_settings.persistdlrs = 1;
    }
    /* The status the road logged for entry id at its end; -1: none. */
    int ended(const std::string& id) const { return route_log_.status(id); }
    /* The key the report record of entry id was given: "<no key>" for a
     * record without one, "<no record>" without a record. */
    static std::string record_key(const std::string& id)
    {
        dlr_t* dlr = dlr_extractbyid(id.c_str());
        if (dlr == nullptr)
            return "<no record>";
        std::string key = dlr->keyword != nullptr && dlr->keyword[0] != '\0' ? dlr->keyword : "<no key>";
        dlr_release(dlr);
        return key;
    }
    zektest::RouteLogStore route_log_;
    QE* entry(size_t septets, const char* id)
    {
        QE* qe = message(std::string(septets, 'a'), CHARCODE_GSM7);
        qe_option_replace(qe, QE_KEY_ID, id);
        return qe;
    }
    /* The transaction numbers written so far, in order. */
    std::vector<int> written()
    {
        std::vector<int> trns;
        for (const std::string& s : Wire::get().take())
            trns.push_back(std::stoi(s));
        return trns;
    }
    /* Lists a request for the entry as a window that is full does, and
     * lets the worker write the list: how many stay listed. */
    int list_and_write(QE* qe, int trn, int* close)
    {
        cc_add_pending(cc_, request(trn, qepdu_create(qe)), CSM_EVENT_WINDOW_IS_FULL);
        mutex_guard guard(cc_->pending_messages_lock);
        return connector_send_pendings(ct_, cc_->pending_messages, close, nullptr, -1);
    }
    void respond(int trn, int status = 0, const char* smscid = nullptr, const char* text = nullptr)
    {
        connector_handle_response(ct_, trn, 0x04, status, smscid, 0, text);
    }
    int send(QE* qe, int* event = nullptr)
    {
        vbuf_t text;
        vbuf_init0(&text);
        int rc = connector_send(ct_, qe, event, &text);
        errtext_.assign(text.ptr, text.len);
        vbuf_freeptr(&text);
        return rc;
    }
    std::string errtext_;
};

TEST_F(SendTest, PartsAnsweredOutOfOrderEndTheEntryOnce)
{
    ASSERT_EQ(send(entry(400, "101")), 0);
    std::vector<int> trns = written();
    ASSERT_EQ(trns.size(), 3u);
    respond(trns[2], 0, "id-3");
    respond(trns[0], 0, "id-1");
    EXPECT_EQ(ended("101"), -1);
    respond(trns[1], 0, "id-2");
    EXPECT_EQ(ended("101"), XLP_STATUS_DELIVERED);
    /* The entry's final line: it ends with the first part's id. */
    EXPECT_EQ(sink_.count("SMSCID:id-1 ENDSECS:", "connector.out"), 1) << "only the first part's id counts";
    EXPECT_EQ(sink_.count("SMSCID:id-2", "connector.out"), 0);
    EXPECT_EQ(sink_.count("SEND OK (pdu=", "connector.out"), 3) << "one line per part";
    EXPECT_EQ(sink_.count("SEND", "connector.out"), 4) << "and one for the entry";

    respond(trns[1], 0, "id-2");
    EXPECT_EQ(sink_.count("SEND", "connector.out"), 4) << "the entry ended once";
    EXPECT_EQ(sink_.count("Could not find operation with trn " + std::to_string(trns[1])), 1);
}

/* A reader that answers a pass of PDUs together wakes the worker once
 * for the pass's answers, when it hands them over; a reader that does
 * not gather wakes it for each answer. */
TEST_F(SendTest, AGatheringReaderWakesTheWorkerOncePerPass)
{
    ASSERT_EQ(send(entry(400, "301")), 0);
    ASSERT_EQ(send(entry(10, "302")), 0);
    std::vector<int> trns = written();
    ASSERT_EQ(trns.size(), 4u);
    connectorthread_t* reader = connectorthread_create(cc_);
    reader->flags = CT_FLAG_READER | CT_FLAG_GATHER;
    reader->state = ZEKTHREADSTATE_CONNECTED;
    const int before = cc_events_posted(cc_, CSM_EVENT_GOT_MSG_RESPONSE);
    for (size_t i = 0; i < 3; i++)
        connector_handle_response(reader, trns[i], 0x04, 0, "id", 0, nullptr);
    EXPECT_EQ(cc_events_posted(cc_, CSM_EVENT_GOT_MSG_RESPONSE), before) << "no wake within the pass";
    EXPECT_EQ(ended("301"), XLP_STATUS_DELIVERED) << "the answers themselves are handled at once";
    EXPECT_EQ(ended("302"), -1);
    connector_flush_replies(reader);
    EXPECT_EQ(cc_events_posted(cc_, CSM_EVENT_GOT_MSG_RESPONSE), before + 1) << "one wake for the pass";
    connector_flush_replies(reader);
    EXPECT_EQ(cc_events_posted(cc_, CSM_EVENT_GOT_MSG_RESPONSE), before + 1) << "an empty pass wakes nobody";
    reader->flags = CT_FLAG_READER;
    connector_handle_response(reader, trns[3], 0x04, 0, "id", 0, nullptr);
    EXPECT_EQ(cc_events_posted(cc_, CSM_EVENT_GOT_MSG_RESPONSE), before + 2);
    EXPECT_EQ(ended("302"), XLP_STATUS_DELIVERED);
    connectorthread_free(reader);
}

TEST_F(SendTest, AnAckAndANackFail)
{
    ASSERT_EQ(send(entry(200, "102")), 0);
    std::vector<int> trns = written();
    ASSERT_EQ(trns.size(), 2u);
    respond(trns[0], 0, "ok");
    respond(trns[1], 88, nullptr, "throttled");
    /* The refusal goes to the retry scheme, which, with no row for it,
     * fails the entry with the centre's status. */
    EXPECT_EQ(ended("102"), XLP_STATUS_FAILED);
    EXPECT_EQ(sink_.count("SEND ERR (info=\"88 throttled\")", "connector.out"), 1) << sink_.text("connector.out");
    EXPECT_EQ(cc_->lasterror, 88) << "weighed by the retry scheme";
    EXPECT_EQ(cc_->lastlevel, RETRYINFO_LEVEL_MESSAGE);
}

TEST_F(SendTest, MessageCentreIds)
{
    struct Row {
        const char* label;
        int flags2;
        int flags;
        size_t septets;
        std::vector<const char*> ids; /* one per part */
        const char* scts;
        const char* smscid; /* the centre's id the entry ends with; NULL: none */
        int status;
        const char* key; /* what the entry's report record holds at its end */
    } rows[] = {
        /* Delivered, the entry is reported by the gateway from its record
         * at once; relayed, its record waits for the centre's report. */
        {"no id uses the entry's own", 0, 0, 100, {nullptr}, nullptr, "201", XLP_STATUS_DELIVERED, "<no record>"},
        {"no id with reports supported", CONNECTOR_FLAGBIT_DLR_SUPPORT, 0, 100, {nullptr}, nullptr, nullptr,
         XLP_STATUS_RELAYED, "<no key>"},
        {"an id of the second part only", CONNECTOR_FLAGBIT_DLR_SUPPORT, 0, 200, {nullptr, "late"}, nullptr, nullptr,
         XLP_STATUS_RELAYED, "<no key>"},
        {"a time stamp only", CONNECTOR_FLAGBIT_DLR_SUPPORT, CONNECTOR_FLAGBIT_NODLR, 100, {nullptr}, "260101120000",
         "260101120000", XLP_STATUS_RELAYED, "260101120000"},
        {"an id", 0, 0, 100, {"abc"}, nullptr, "abc", XLP_STATUS_DELIVERED, "<no record>"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string id = std::to_string(201 + n++);
        set_flags(0, row.flags);
        set_flags(1, row.flags2);
        QE* qe = entry(row.septets, id.c_str());
        /* A record of the entry, made as it was accepted without asking
         * the centre for a report. */
        dlr_add(cc_, qe, 1);
        if (row.scts != nullptr)
            qe_option_add(qe, QE_KEY_SCTS, row.scts);
        ASSERT_EQ(send(qe), 0);
        std::vector<int> trns = written();
        ASSERT_EQ(trns.size(), row.ids.size());
        const int kept = sink_.count("SMSCID:", "connector.out");
        for (size_t i = 0; i < trns.size(); i++)
            respond(trns[i], 0, row.ids[i]);
        EXPECT_EQ(ended(id), row.status);
        EXPECT_EQ(sink_.count("SMSCID:", "connector.out"), kept + (row.smscid != nullptr ? 1 : 0))
            << sink_.text("connector.out");
        if (row.smscid != nullptr) {
            EXPECT_EQ(sink_.count(std::string("SMSCID:") + row.smscid + " ENDSECS:", "connector.out"), 1)
                << sink_.text("connector.out");
        }
        EXPECT_EQ(record_key(id), row.key);
    }
}

/* The answer to the part that asked for a report reaches its record once,
 * whatever it is, so that what the send stamped on the record is written;
 * answers to later parts do not. A refused part fails the entry, which
 * the gateway then reports from its record. */
TEST_F(SendTest, EveryAnswerToTheReportRequestReachesTheRecord)
{
    struct Row {
        const char* label;
        size_t septets;
        std::vector<const char*> ids; /* one per part */
        std::vector<int> statuses;    /* one per part */
        int status;
        const char* key;
    } rows[] = {
        {"an id", 100, {"abc"}, {0}, XLP_STATUS_RELAYED, "abc"},
        {"no id", 100, {nullptr}, {0}, XLP_STATUS_RELAYED, "<no key>"},
        {"a refusal", 100, {nullptr}, {88}, XLP_STATUS_FAILED, "<no record>"},
        {"a refusal with an id", 100, {"abc"}, {88}, XLP_STATUS_FAILED, "<no record>"},
        {"an id, then a refused later part", 200, {"abc", nullptr}, {0, 88}, XLP_STATUS_FAILED, "<no record>"},
        {"a refused first part, then an id", 200, {nullptr, "late"}, {88, 0}, XLP_STATUS_FAILED, "<no record>"},
    };
    set_flags(1, CONNECTOR_FLAGBIT_DLR_SUPPORT);
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string id = std::to_string(220 + n++);
        QE* qe = entry(row.septets, id.c_str());
        qe_option_replaceint(qe, QE_KEY_DLR, 1);
        dlr_add(cc_, qe, 1);
        ASSERT_EQ(send(qe), 0);
        std::vector<int> trns = written();
        ASSERT_EQ(trns.size(), row.ids.size());
        for (size_t i = 0; i < trns.size(); i++)
            respond(trns[i], row.statuses[i], row.ids[i]);
        EXPECT_EQ(ended(id), row.status);
        EXPECT_EQ(record_key(id), row.key);
    }
}

/* The report record an answer makes is only listed for the store's
 * writer while the entry is locked, and waited for after; a reader that
 * already defers its saves for its pass goes on deferring. */
TEST_F(SendTest, AnAnswersRecordIsWrittenOutsideTheEntrysLock)
{
    /* The centre reports: the record waits for its report with the key. */
    set_flags(1, CONNECTOR_FLAGBIT_DLR_SUPPORT);
    int n = 0;
    for (int reader_defers : {0, 1}) {
        SCOPED_TRACE(reader_defers);
        const std::string id = std::to_string(240 + n++);
        QE* qe = entry(100, id.c_str());
        qe_option_replaceint(qe, QE_KEY_DLR, 1);
        dlr_add(cc_, qe, 1);
        ASSERT_EQ(send(qe), 0);
        std::vector<int> trns = written();
        ASSERT_EQ(trns.size(), 1u);
        dlr_db_defer(reader_defers);
        respond(trns[0], 0, "abc");
        EXPECT_EQ(dlr_db_deferring(), reader_defers);
        dlr_db_defer(0);
        EXPECT_EQ(record_key(id), "abc");
    }
}

TEST_F(SendTest, UnknownTransactionChangesNothing)
{
    ASSERT_EQ(send(entry(100, "301")), 0);
    std::vector<int> trns = written();
    ASSERT_EQ(trns.size(), 1u);
    respond(9999, 0, "stray");
    EXPECT_EQ(sink_.count("Could not find operation with trn 9999, invalid trn or response received too late"), 1);
    EXPECT_EQ(cc_opssent_count(cc_), 1);
    EXPECT_EQ(ended("301"), -1);
    respond(trns[0]);
    EXPECT_EQ(ended("301"), XLP_STATUS_DELIVERED);
}

TEST_F(SendTest, RefusalsBeforeAndByTheDriver)
{
    struct Row {
        const char* label;
        int plugin, seqno, driver;
        int rc, event, calls;
        const char* text;
    } rows[] = {
        {"driver failure", 0, 1, -1, SEND_DRIVER_FAILED, -1, 1, ""},
        {"driver's own code", 0, 1, 9, 9, -1, 1, ""},
        {"plug-in refusal", 42, 0, 0, 42, CONNECTOR_EVENT_PLUGIN, 0, "not today"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        plugin_rc = row.plugin;
        refuse_seqno = row.seqno;
        refuse_rc = row.driver;
        driver_calls = 0;
        QE* qe = entry(100, "401");
        int event = -1;
        EXPECT_EQ(send(qe, &event), row.rc);
        EXPECT_EQ(event, row.event);
        EXPECT_EQ(driver_calls.load(), row.calls);
        EXPECT_EQ(errtext_, row.text);
        EXPECT_TRUE(written().empty());
        qe_free2(qe, 0);
    }
    EXPECT_EQ(ended("401"), -1);
}

/* A driver that refuses a later part leaves nothing of the entry on the
 * instance: a late response for an earlier part finds no operation, even
 * once the entry is gone. */
TEST_F(SendTest, RefusedLaterPartLeavesNothingBehind)
{
    struct Row {
        const char* label;
        int window, refuse;
        size_t written;
    } rows[] = {
        {"second part refused", 10, 2, 1},
        {"third part refused, second waiting for the window", 1, 3, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ct_->opsmaxoutstanding = row.window;
        refuse_seqno = row.refuse;
        refuse_rc = -1;
        QE* qe = entry(400, "501");
        EXPECT_EQ(send(qe), SEND_DRIVER_FAILED);
        std::vector<int> trns = written();
        ASSERT_EQ(trns.size(), row.written);
        EXPECT_EQ(cc_opssent_count(cc_), 0);
        EXPECT_EQ(pending_requests(), 0);
        qe_free2(qe, 0);
        respond(trns[0], 0, "late");
        EXPECT_EQ(sink_.count("Could not find operation with trn " + std::to_string(trns[0])), 1);
        EXPECT_EQ(ended("501"), -1);
    }
}

/* A driver that passes a failed write on: the window owns the PDU it
 * was given, so the send frees it exactly once, and an entry whose final
 * part never went out stays with the caller. */
TEST_F(SendTest, DriverPassesAFailedWriteOn)
{
    struct Row {
        const char* label;
        thread_state_t state;
        int err;
        bool final;
    } rows[] = {
        {"not connected", ZEKTHREADSTATE_IDLE, 0, false},
        {"peer gone", ZEKTHREADSTATE_CONNECTED, EPIPE, false},
        {"peer gone under a final part", ZEKTHREADSTATE_CONNECTED, EPIPE, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ct_->state = row.state;
        Wire::get().fail_errno = row.err;
        final_pdus = row.final;
        QE* qe = entry(200, "801");
        EXPECT_EQ(send(qe), SEND_DRIVER_FAILED);
        EXPECT_EQ(cc_opssent_count(cc_), 0);
        EXPECT_EQ(pending_requests(), 0);
        qe_free2(qe, 0);
    }
    EXPECT_EQ(ended("801"), -1);
}

TEST_F(SendTest, FinalPartFreesTheEntryOnceUnlocked)
{
    final_pdus = true;
    QE* qe = entry(100, "601");
    /* The entry is the first of two parts that the joining table holds:
     * once it is freed the table must no longer name it. */
    qe->udh = udh_create(0);
    qe->udh->concatref = 7;
    qe->udh->concatmax = 2;
    qe->udh->concatseq = 1;
    set_flags(1, CONNECTOR_FLAGBIT_MERGE);
    ASSERT_EQ(connector_merge(cc_, qe, xgetsecs2(nullptr)), nullptr) << "held for its second part";
    set_flags(1, 0);
    cc_->qe = qe;
    ASSERT_EQ(send(qe), 0);
    EXPECT_EQ(written().size(), 1u);
    EXPECT_EQ(cc_->qe, nullptr) << "no longer the current entry";
    pbuf_t* held = pbuf_create(4, 4, PBUF_NOTOWNED);
    connector_merge_takeheld(c_, held);
    EXPECT_EQ(pbuf_size(held), 0) << "the joining table let the freed entry go";
    pbuf_free(held);
    EXPECT_EQ(cc_opssent_count(cc_), 0);
}

/* A final PDU clears only its own entry as the instance's current one: a
 * reply of another entry, or one that carries no entry, leaves the
 * current entry to go on, not failed. */
TEST_F(SendTest, AFinalPduOfNoOrAnotherEntryLeavesTheCurrentOne)
{
    QE* current = entry(10, "611");
    QE* other = entry(10, "612");
    cc_->qe = current;
    int trn = 0;
    for (QE* owner : {other, static_cast<QE*>(nullptr)}) {
        SCOPED_TRACE(owner != nullptr ? "another entry" : "no entry");
        trn++;
        oppending_t* op = oppending_create(OP_FLAG_FINAL | OP_FLAG_ACTIVITY, trn, 0x04, qepdu_create(owner));
        vbuf_append(&op->vbuf, std::to_string(trn).c_str());
        EXPECT_EQ(connector_send_pending(ct_, op, 0), 0);
        EXPECT_EQ(cc_->qe, current);
    }
    EXPECT_EQ(written(), (std::vector<int>{1, 2}));
    EXPECT_EQ(other->op_after_unlock, QE_OP_FREE) << "the other entry ends once unlocked";
    EXPECT_NE(current->op_after_unlock, QE_OP_FREE);
    EXPECT_EQ(ended("611"), -1) << "nothing was failed";
    EXPECT_EQ(ended("612"), -1);
    cc_->qe = nullptr;
    qe_free2(current, 0);
    qe_free2(other, 0);
}

TEST_F(SendTest, WriteFailures)
{
    struct Row {
        const char* label;
        thread_state_t state;
        int err;
        int rc;
    } rows[] = {
        {"not connected", ZEKTHREADSTATE_IDLE, 0, -1},
        {"bound", ZEKTHREADSTATE_BOUND, 0, 0},
        {"peer gone", ZEKTHREADSTATE_CONNECTED, EPIPE, -2},
        {"descriptor closed", ZEKTHREADSTATE_CONNECTED, EBADF, -2},
        {"peer reset", ZEKTHREADSTATE_CONNECTED, ECONNRESET, -2},
        {"other failure", ZEKTHREADSTATE_CONNECTED, EIO, -2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ct_->state = row.state;
        Wire::get().fail_errno = row.err;
        QE* qe = entry(10, "701");
        EXPECT_EQ(connector_send_pending(ct_, request(7, qepdu_create(qe)), 1), row.rc);
        EXPECT_EQ(cc_opssent_count(cc_), row.rc == -1 ? 0 : 1)
            << "a request that reached the write keeps its record for the session's close to hand back";
        opsent_free(connector_queue_extractopsent(cc_, 7, 0));
        qe_free2(qe, 0);
    }
}

/* A request listed for a session that has ended meanwhile is not
 * written and not dropped: it stays listed with its entry, for the
 * session's close to hand back. */
TEST_F(SendTest, AListedRequestOfAnEndedSessionStaysForTheClose)
{
    ct_->state = ZEKTHREADSTATE_IDLE;
    QE* qe = entry(10, "902");
    int close = 0;
    EXPECT_EQ(list_and_write(qe, 9, &close), 1);
    EXPECT_EQ(close, 0);
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(cc_opssent_count(cc_), 0);
    ASSERT_EQ(pending_requests(), 1);
    auto* op = static_cast<oppending_t*>(pbuf_getat(cc_->pending_messages, 0));
    ASSERT_NE(op->qepdu, nullptr);
    EXPECT_EQ(op->qepdu->qe, qe);
    cc_foreach_pending(cc_, [](const oppending_t*, const void*) { return 1; }, nullptr, 1);
    qe_free2(qe, 0);
}

/* A request that waited for room in the window and whose write is reset
 * by the peer ends the session, and its record still names its entry, so
 * the session's close hands the entry back instead of losing it. */
TEST_F(SendTest, AQueuedRequestResetByThePeerStaysForTheClose)
{
    Wire::get().fail_errno = ECONNRESET;
    QE* qe = entry(10, "901");
    int close = 0;
    EXPECT_EQ(list_and_write(qe, 9, &close), 0);
    EXPECT_EQ(close, 1);
    opsent_t* op = connector_queue_extractopsent(cc_, 9, 0);
    ASSERT_NE(op, nullptr);
    ASSERT_NE(op->qepdu, nullptr);
    EXPECT_EQ(op->qepdu->qe, qe);
    opsent_free(op);
    qe_free2(qe, 0);
}

/* Once the peer's unbind is read, no request follows the answer to it:
 * the peer may close as soon as it has that answer, and a request written
 * after it would lose its answer and go twice. A request the writer
 * meets after the mark, listed or handed over directly, stays listed
 * with its entry for the session's close to hand back; the answers,
 * the unbind's among them, and a logout still go out. */
TEST_F(SendTest, NoRequestFollowsTheAnswerToThePeersUnbind)
{
    ct_->state = ZEKTHREADSTATE_BOUND;
    QE* listed = entry(10, "921");
    QE* direct = entry(10, "922");
    cc_add_pending(cc_, request(11, qepdu_create(listed)), CSM_EVENT_DATA_TO_SEND);
    /* The reader marks the unbind before it hands its answer over. */
    ZEK_RELAXED_STORE(cc_->unbindreceived, 5);
    cc_add_pending(cc_, request(5, nullptr, OP_FLAG_ACTIVITY), CSM_EVENT_DATA_TO_SEND);

    EXPECT_EQ(connector_send_all_messages(ct_, nullptr), 0) << "no request went";
    EXPECT_EQ(Wire::get().take(), std::vector<std::string>{"PDU 5"}) << "the answer goes, the listed request stays";
    EXPECT_EQ(pending_requests(), 1);

    EXPECT_EQ(connector_send_pending(ct_, request(12, qepdu_create(direct)), 1), 0);
    EXPECT_TRUE(Wire::get().take().empty());
    EXPECT_EQ(pending_requests(), 2);
    EXPECT_EQ(cc_opssent_count(cc_), 0) << "nothing waits for an answer that cannot come";

    EXPECT_EQ(connector_send_pending(ct_, request(13, nullptr, OP_FLAG_REQUEST | OP_FLAG_LOGOUT), 1), 0);
    EXPECT_EQ(Wire::get().take(), std::vector<std::string>{"PDU 13"}) << "our own unbind may still go";
    opsent_free(connector_queue_extractopsent(cc_, 13, 0));

    std::set<QE*> kept;
    {
        mutex_guard guard(cc_->pending_messages_lock);
        for (int i = 0; i < pbuf_size(cc_->pending_messages); i++)
            kept.insert(static_cast<oppending_t*>(pbuf_getat(cc_->pending_messages, i))->qepdu->qe);
    }
    EXPECT_EQ(kept, (std::set<QE*>{listed, direct}));

    /* The next session writes them. */
    ZEK_RELAXED_STORE(cc_->unbindreceived, 0);
    EXPECT_EQ(connector_send_all_messages(ct_, nullptr), 1);
    EXPECT_EQ(Wire::get().take(), (std::vector<std::string>{"PDU 11", "PDU 12"}));
    opsent_free(connector_queue_extractopsent(cc_, 11, 0));
    opsent_free(connector_queue_extractopsent(cc_, 12, 0));
    qe_free2(listed, 0);
    qe_free2(direct, 0);
}

TEST_F(SendTest, BrokenConnectionWhileWritingReplies)
{
    Wire::get().fail_errno = EPIPE;
    cc_add_pending(cc_, request(1, nullptr, OP_FLAG_ACTIVITY), CSM_EVENT_DATA_TO_SEND);
    cc_add_pending(cc_, request(2, nullptr, OP_FLAG_ACTIVITY), CSM_EVENT_DATA_TO_SEND);
    EXPECT_EQ(connector_send_replies(ct_), 0);
    EXPECT_TRUE(cc_getflags(cc_) & CC_FLAG_BOUNCE) << "the session is ended gently";
    EXPECT_EQ(ct_->pending_replies, 1);

    Wire::get().fail_errno = 0;
    EXPECT_EQ(connector_send_replies(ct_), 1);
    EXPECT_EQ(Wire::get().take(), std::vector<std::string>{"PDU 2"});
}

/* An entry its driver finishes when the sender unlocks it goes to the
 * road's after-send, which ends it as sent; with none installed it is
 * dropped, never left behind. */
TEST_F(SendTest, AnEntryEndedOnUnlockGoesToTheAfterSend)
{
    struct Row {
        const char* label;
        bool installed;
        int status; /* what the road logged; -1: nothing */
    } rows[] = {
        {"after-send installed", true, XLP_STATUS_DELIVERED},
        {"no after-send", false, -1},
    };
    int n = 0;
    for (const Row& row : rows) {
        const std::string id = std::to_string(701 + n++);
        connector_hooks_t hooks = {};
        hooks.after_send = row.installed ? connector_after_send : nullptr;
        zektest::clear_framework_hooks();
        connector_install_hooks(&hooks);
        QE* qe = entry(10, id.c_str());
        qe_lock(qe);
        qe->op_after_unlock = QE_OP_AFTER_SEND;
        qe_unlock(ct_, qe);
        EXPECT_EQ(ended(id), row.status) << row.label;
    }
}

TEST_F(SendTest, EveryInstanceOfConnectorsStillConfigured)
{
    connector_t* kept = connector_create("kept");
    connector_t* gone = connector_create("gone");
    ASSERT_EQ(connector_add(kept), 0);
    ASSERT_EQ(connector_add(gone), 0);
    connector_children_create(kept);
    connector_children_create(gone);
    ASSERT_NE(connector_createchild(kept), nullptr);
    ASSERT_NE(connector_createchild(kept), nullptr);
    ASSERT_NE(connector_createchild(gone), nullptr);
    connector_setflags(gone, 1, CONNECTOR_FLAGBIT_REMOVED);
    // Instances other tests of the program left registered are not this
    // test's concern: only those of its two connectors are counted.
    struct Walk {
        const connector_t* kept;
        const connector_t* gone;
        std::vector<std::string> seen;
    } walk{kept, gone, {}};
    connector_foreach_instance(
        [](connectorchild_t* cc, void* arg) {
            auto* w = static_cast<Walk*>(arg);
            if (cc->connector == w->kept || cc->connector == w->gone)
                w->seen.emplace_back(cc->nameno);
        },
        &walk);
    EXPECT_EQ(walk.seen, (std::vector<std::string>{"(kept,0)", "(kept,1)"}));
    // The connectors stay in the registry for the program; their instance
    // records without threads leave, so that later pauses do not wait for
    // them.
    for (connector_t* c : {kept, gone}) {
        pbuf_t* left = connector_get_children(c);
        for (int i = 0; i < pbuf_size(left); i++)
            connector_removechild(static_cast<connectorchild_t*>(pbuf_getat(left, i)));
        pbuf_free(left);
    }
}

/* Responses arrive on the reader thread while the worker is still
 * handing later parts of the same entry to the driver. */
TEST_F(SendTest, ResponsesOnAnotherThread)
{
    constexpr int kEntries = 200;
    // Room for every part, so no request waits for a worker pass that
    // this test does not run; and the quieter log level of production.
    ct_->opsmaxoutstanding = kEntries * 2;
    c_->loglevel = LOG_INFO;
    connectorthread_t* reader = connectorthread_create(cc_);
    reader->flags = CT_FLAG_READER;
    reader->state = ZEKTHREADSTATE_CONNECTED;
    std::thread answers([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int answered = 0;
        while (answered < kEntries * 2 && std::chrono::steady_clock::now() < deadline) {
            std::vector<std::string> batch = Wire::get().take();
            for (const std::string& s : batch) {
                connector_handle_response(reader, std::stoi(s), 0x04, 0, nullptr, 0, nullptr);
                answered++;
            }
            if (batch.empty())
                std::this_thread::yield();
        }
    });
    for (int i = 0; i < kEntries; i++)
        EXPECT_EQ(send(entry(200, std::to_string(1000 + i).c_str())), 0);
    answers.join();
    connectorthread_free(reader);
    int delivered = 0;
    for (int i = 0; i < kEntries; i++)
        delivered += ended(std::to_string(1000 + i)) == XLP_STATUS_DELIVERED ? 1 : 0;
    EXPECT_EQ(delivered, kEntries);
    /* One final line per entry in the connector log: each ended exactly
     * once. */
    EXPECT_EQ(sink_.count("SEND OK", "connector.out") - sink_.count("SEND OK (pdu=", "connector.out"), kEntries);
}

/* Replies written through the instance's own socket, each the final PDU
 * of its own entry, so that the entries show which PDUs were reported
 * written. The socket's buffers are small, so that one write of many
 * PDUs goes out in pieces. */
class BatchTest : public SendTest {
protected:
    BatchTest()
    {
        driver_.flags = 0;
        driver_.write = nullptr;
        c_->loglevel = LOG_INFO;
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        int small = 4096;
        setsockopt(sv_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(sv_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        fd_fb_create(cc_->FD, sv_[0]);
    }
    ~BatchTest() override
    {
        cc_foreach_pending(cc_, [](const oppending_t*, const void*) { return 1; }, nullptr, 1);
        for (QE* qe : entries_)
            qe_free2(qe, 0);
        io_tunables = saved_;
        close(sv_[1]);
        close(sv_[0]);
    }
    /* Queues count replies of size bytes each; returns the bytes the
     * peer must read, in order. */
    std::string queue(int count, size_t size)
    {
        std::string all;
        for (int i = 0; i < count; i++) {
            QE* qe = entry(10, std::to_string(5000 + i).c_str());
            entries_.push_back(qe);
            oppending_t* op = oppending_create(OP_FLAG_FINAL | OP_FLAG_ACTIVITY, i + 1, 0x04, qepdu_create(qe));
            std::string bytes = "<" + std::to_string(i) + ">";
            bytes.resize(size, static_cast<char>('a' + i % 26));
            vbuf_append2(&op->vbuf, bytes.data(), static_cast<int>(bytes.size()));
            cc_add_pending(cc_, op, CSM_EVENT_DATA_TO_SEND);
            all += bytes;
            ends_.push_back(all.size());
        }
        return all;
    }
    /* What the peer can read now, without waiting. */
    std::string drain()
    {
        std::string got;
        char buf[8192];
        ssize_t n;
        while ((n = recv(sv_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }
    bool written(size_t i) const { return entries_[i]->op_after_unlock == QE_OP_FREE; }

    int sv_[2] = {-1, -1};
    io_tunables_t saved_ = io_tunables;
    std::vector<QE*> entries_;
    std::vector<size_t> ends_; /* offset just past each reply's bytes */
};

/* A peer that reads slowly gets every byte once and in order, however
 * the PDUs fall into writes, and every PDU is reported written. */
TEST_F(BatchTest, SlowPeerGetsEveryPduOnceInOrder)
{
    struct Row {
        const char* label;
        int count;
        size_t size;
    } rows[] = {
        {"many short PDUs", 300, 90},
        {"PDUs larger than the socket's buffer", 20, 5000},
        {"PDUs larger than a batch", 3, 70000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::string expected = queue(row.count, row.size);
        std::string got;
        std::thread peer([&] {
            char buf[1024];
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
                ssize_t n = recv(sv_[1], buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
                else
                    std::this_thread::yield();
            }
        });
        EXPECT_EQ(connector_send_replies(ct_), 1);
        peer.join();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "nothing lost, doubled or reordered";
        EXPECT_EQ(ct_->pending_replies, 0);
        EXPECT_FALSE(cc_getflags(cc_) & CC_FLAG_BOUNCE);
        for (size_t i = 0; i < entries_.size(); i++)
            EXPECT_TRUE(written(i)) << "reply " << i;
        for (QE* qe : entries_)
            qe_free2(qe, 0);
        entries_.clear();
        ends_.clear();
    }
}

/* A reply handed over by a thread that took over the wait for an id drawn
 * elsewhere, which the counter on disk does not cover yet: handing over
 * does not wait (its caller may hold a lock), the writer waits before the
 * bytes leave. */
TEST_F(BatchTest, AReplyNamingAnUncoveredIdLeavesOnceTheCounterCoversIt)
{
    zektest::IdCounter counter;
    ASSERT_TRUE(counter.started());
    int64_t id = counter.uncovered_id();
    ASSERT_EQ(seqno_covered(id), 0);

    QE* qe = entry(10, std::to_string(id).c_str());
    entries_.push_back(qe);
    const std::string bytes = "<answer naming the id>";
    std::thread other([&] {
        seqno_owe(id);
        connectorthread_t* view = connectorthread_create(cc_);
        view->flags = 0;
        view->state = ZEKTHREADSTATE_BOUND;
        oppending_t* op = oppending_create(OP_FLAG_FINAL | OP_FLAG_ACTIVITY, 1, 0x80000004, qepdu_create(qe));
        vbuf_append2(&op->vbuf, bytes.data(), static_cast<int>(bytes.size()));
        EXPECT_EQ(ct_add_pending(view, op), 0);
        connectorthread_free(view);
    });
    other.join();
    EXPECT_EQ(seqno_covered(id), 0) << "handing the answer over did not wait for the counter";
    EXPECT_EQ(drain(), "");

    EXPECT_EQ(connector_send_replies(ct_), 1);
    EXPECT_EQ(seqno_covered(id), 1) << "the writer waited before the bytes left";
    EXPECT_EQ(drain(), bytes);
}

/* A peer that stops reading: the write gives up part-way. The peer has
 * a prefix of the PDUs' bytes, exactly the PDUs whose bytes it has whole
 * are reported written, and the session is ended. */
TEST_F(BatchTest, WriteGivingUpPartWayReportsOnlyWholePdus)
{
    io_tunables.write_timeout = 1;
    std::string expected = queue(600, 1000);
    connector_send_replies(ct_);
    EXPECT_TRUE(cc_getflags(cc_) & CC_FLAG_BOUNCE) << "the session is ended";
    std::string got = drain();
    ASSERT_LT(got.size(), expected.size());
    EXPECT_TRUE(expected.compare(0, got.size(), got) == 0) << "the peer has a prefix of the bytes";
    size_t reported = 0;
    for (size_t i = 0; i < entries_.size(); i++) {
        bool whole = ends_[i] <= got.size();
        EXPECT_EQ(written(i), whole) << "reply " << i;
        reported += written(i) ? 1 : 0;
    }
    EXPECT_GT(reported, 0u);
    EXPECT_GT(ct_->pending_replies, 0) << "what was not taken stays for the session's close";
}

/* Incoming sessions whose readers owe answers (the ids a report quotes)
 * and whose writers have a report to send: each reader is slow, holding
 * its answers far past one pass of the reader, as on a loaded machine.
 * The seam is the reader itself: the test plays it. */
class ReportOrder : public ::testing::Test {
protected:
    /* One session: its instance, the writer's and the reader's views. */
    struct Session {
        protodriver_t driver = {};
        zektest::Connector c{"in"};
        zektest::Instance cc{c, 0};
        connectorthread_t* writer = nullptr;
        connectorthread_t* reader = nullptr;
        Session()
        {
            c->type = CONNECTOR_TYPE_INCOMING;
            c->protocol = PROTOCOL_SMPP;
            c->loglevel = LOG_DEBUG2;
            driver.flags = PROTODRIVER_FLAG_TRANSPORT;
            driver.write = Wire::write;
            c->protodriver = &driver;
            cc_setstate(cc, ZEKTHREADSTATE_BOUND);
            cc_setreaderstate(cc, ZEKTHREADSTATE_CONNECTED);
            writer = connectorthread_create(cc);
            writer->flags = CT_FLAG_WRITER;
            writer->state = ZEKTHREADSTATE_BOUND;
            reader = connectorthread_create(cc);
            reader->flags = CT_FLAG_READER | CT_FLAG_GATHER;
            reader->state = ZEKTHREADSTATE_BOUND;
        }
        ~Session()
        {
            connectorthread_free(writer);
            connectorthread_free(reader);
        }
        /* Every entry queued on the connector, taken out; its lists go. */
        std::vector<QE*> queued()
        {
            std::vector<QE*> out;
            mutex_guard guard(c->queuelock);
            tree_foreach(
                c->queues,
                [](void* list, void* arg) {
                    auto* l = static_cast<list_t*>(list);
                    for (QE* qe; (qe = static_cast<QE*>(list_extractfirst(l))) != nullptr;)
                        static_cast<std::vector<QE*>*>(arg)->push_back(qe);
                    list_destroy(l);
                },
                &out);
            tree_clear(c->queues);
            return out;
        }
        /* The reader took a message: its answer is kept for the hand-over
         * at the end of the pass. */
        void take(const std::string& answer)
        {
            __atomic_store_n(&cc->answers_owed, 1, __ATOMIC_SEQ_CST);
            oppending_t* op = oppending_create(OP_FLAG_ACTIVITY, 1, 0x80000004, nullptr);
            vbuf_append(&op->vbuf, answer.c_str());
            ASSERT_EQ(ct_add_pending(reader, op), 0);
        }
        /* The writer's report, once the answers owed are with it; the
         * wait's result. */
        int report(const std::string& text)
        {
            int rc = connector_await_answers(writer);
            oppending_t* op = oppending_create(OP_FLAG_ACTIVITY, 2, 0x00000005, nullptr);
            vbuf_append(&op->vbuf, text.c_str());
            if (rc != 0) {
                oppending_free(op);
                return rc;
            }
            EXPECT_EQ(ct_add_pending(writer, op), 0);
            return 0;
        }
    };

    void SetUp() override
    {
        saved_ = connectorthreads_tunables;
        /* One pass of the reader is short: a reader held 20 of them is a
         * slow one. */
        connectorthreads_tunables.reader_deadline_ms = 10;
        connectorthreads_tunables.reader_pause_ms = 5;
        Wire::get().take();
        Wire::get().fail_errno = 0;
        saved_persist_ = zekd.persistfiles;
        zekd.persistfiles = 0;
    }
    void TearDown() override
    {
        connectorthreads_tunables = saved_;
        zekd.persistfiles = saved_persist_;
    }

    static constexpr auto kSlowReader = std::chrono::milliseconds(300);
    connectorthreads_tunables_t saved_{};
    int saved_persist_ = 0;
};

/* Many sessions at once, each writer with a report while its reader holds
 * the answer that gives the report's id, repeated: every report leaves
 * after its answer, however long the reader took. */
TEST_F(ReportOrder, AReportWaitsForItsAnswerHoweverSlowTheReader)
{
    constexpr int kSessions = 8;
    constexpr int kRounds = 3;
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < kSessions; i++)
        sessions.push_back(std::make_unique<Session>());
    int early = 0;
    for (int round = 0; round < kRounds; round++) {
        std::vector<std::thread> writers;
        std::vector<std::atomic<bool>> returned(kSessions);
        for (int i = 0; i < kSessions; i++) {
            const std::string tag = std::to_string(round) + "." + std::to_string(i);
            sessions[i]->take("answer " + tag);
            writers.emplace_back([&, i, tag] {
                EXPECT_EQ(sessions[i]->report("report " + tag), 0);
                returned[i] = true;
            });
        }
        std::this_thread::sleep_for(kSlowReader);
        for (int i = 0; i < kSessions; i++) {
            early += returned[i] ? 1 : 0;
            connector_flush_replies(sessions[i]->reader);
        }
        for (std::thread& t : writers)
            t.join();
    }
    EXPECT_EQ(early, 0) << "writers that gave up waiting for their reader";
    std::vector<std::string> wire = Wire::get().take();
    for (int round = 0; round < kRounds; round++)
        for (int i = 0; i < kSessions; i++) {
            const std::string tag = std::to_string(round) + "." + std::to_string(i);
            auto answer = std::find(wire.begin(), wire.end(), "answer " + tag);
            auto report = std::find(wire.begin(), wire.end(), "report " + tag);
            ASSERT_NE(answer, wire.end()) << tag;
            ASSERT_NE(report, wire.end()) << tag;
            EXPECT_LT(answer - wire.begin(), report - wire.begin()) << tag;
        }
}

/* The answers handed over before go out while the writer waits: a reader
 * held back until they are written is not waited for in vain. */
TEST_F(ReportOrder, TheWaitingWriterWritesTheAnswersHandedOverBefore)
{
    Session s;
    s.take("answer 1");
    connector_flush_replies(s.reader);
    s.take("answer 2");
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        EXPECT_EQ(s.report("report"), 0);
        returned = true;
    });
    ASSERT_TRUE(zektest::poll_until([] { return Wire::get().count() == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(returned);
    connector_flush_replies(s.reader);
    writer.join();
    EXPECT_EQ(Wire::get().take(), (std::vector<std::string>{"answer 1", "answer 2", "report"}));
}

/* A session that ends while its writer waits ends the wait: the report
 * is not written there, and goes back to its queue untouched (no try
 * counted) for the user's next session. */
TEST_F(ReportOrder, AReportOfASessionThatEndsWhileItWaitsGoesBackUntouched)
{
    struct Ending {
        const char* label;
        void (*end)(connectorchild_t*);
    };
    const Ending endings[] = {
        {"reader gone", [](connectorchild_t* cc) { cc_setreaderstate(cc, ZEKTHREADSTATE_DEAD); }},
        {"session idle", [](connectorchild_t* cc) { cc_setstate(cc, ZEKTHREADSTATE_IDLE); }},
        {"session bounced", [](connectorchild_t* cc) { cc_setflags(cc, CC_FLAG_BOUNCE); }},
        {"instance ends", [](connectorchild_t* cc) { cc_setflags(cc, CC_FLAG_TERMINATE); }},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.label);
        Session s;
        s.c->qemaxtries = 1;
        s.take("answer");
        QE* qe = qe_create_at2(1000, 0);
        qe_option_add(qe, QE_KEY_DESTADDR, "4711");
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
        std::atomic<int> rc{1};
        std::thread writer([&] { rc = ct_send_qe(s.writer, qe); });
        std::this_thread::sleep_for(kSlowReader);
        EXPECT_EQ(rc, 1) << "still waiting for the reader";
        e.end(s.cc);
        writer.join();
        EXPECT_EQ(rc, SEND_SESSION_ENDED);
        EXPECT_EQ(Wire::get().take(), std::vector<std::string>{}) << "nothing written";
        std::vector<QE*> queued = s.queued();
        EXPECT_EQ(queued, std::vector<QE*>{qe}) << "the report waits in its queue";
        for (QE* back : queued) {
            EXPECT_EQ(back->tries, 0);
            qe_free2(back, 0);
        }
    }
}

}  // namespace
