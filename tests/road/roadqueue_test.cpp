/*
 * Sends entries from an incoming connector through connector_addqe_and_log and checks every trace
 * they leave: the result code, the row in the route log, the report record, the target's queue and
 * the orphans. The real route log and report records are used, while failures of the id source and
 * the store are set on the recorder. Two tests run tables of cases and rebuild or drain the shared
 * state for each one; the last follows the duplicate made for a copy connector.
 */
#include "road/roadqueue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/mem.h"
#include "base/mutex.h"
#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "road/roadproxytype.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "store/dlrdb.h"
#include "support/confbuilder.h"
#include "support/routelogstore.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;
using zektest::recorder;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

/* The report records of one test, in memory: made at once, never
 * stored. */
struct ReportRecords {
    ReportRecords()
    {
        // No backend and no persistence, set before the state is created, keep the records in
        // memory. The destructor turns persistence on again for tests that run later.
        dlr_db_setbackend(BACKEND_NONE);
        dlr_settings.persistdlrs = 0;
        dlr_state_create();
    }
    ~ReportRecords()
    {
        dlr_state_destroy();
        dlr_settings.persistdlrs = 1;
    }
    ReportRecords(const ReportRecords&) = delete;
    ReportRecords& operator=(const ReportRecords&) = delete;
};

/* An incoming connector "in" whose entries the road queues on "out": the
 * real route log and report records tell what it made of them. The
 * sessions have no user: a record reads the user's own settings. */
class RoadQueueTest : public zektest::QueueFixture {
protected:
    // Takes the next entry as a sender session would, at a fixed time of 5000 seconds, so the
    // result does not depend on the real clock.
    QE* take(connectorchild_t* cc)
    {
        struct timeval now = {5000, 0}, next = {5001, 0};
        return connector_getqeorwait(cc, 0, nullptr, &now, nullptr, &next);
    }
    /* The report value of the record of message id; -1: no record. */
    static int record_value(const std::string& id)
    {
        // The record belongs to the map, so its value is read while the lock is held and no
        // pointer leaves this method.
        mutex_guard guard(dlr_state->id_lock);
        const dlr_t* dlr = dlr_state->idmap.find(id);
        return dlr != nullptr ? dlr->status : -1;
    }

    zektest::RouteLogStore route_log;
    ReportRecords records;
};

// One row of conditions and what they must lead to. fail_ids and fail_saves are handed to the
// recorder to make the id or the store fail; the fields from result on are expectations.
struct AcceptCase {
    const char* label;
    bool target;
    int orphanssize;
    int fail_ids;
    int fail_saves;
    int result;
    int routelog; /* -1: no row */
    bool dlr;
    int queued;
    int orphans;
};

// The last four columns must agree: a refused entry is neither queued nor orphaned. An orphans
// size of -1 turns a missing route into a refusal, while 0 still keeps the entry as an orphan.
const AcceptCase kAccept[] = {
    {"queued", true, 10, 0, 0, ADDQE_OK, XLP_STATUS_QUEUED, true, 1, 0},
    {"orphaned", false, 10, 0, 0, ADDQE_OK, XLP_STATUS_ORPHANED, false, 0, 1},
    {"no route and orphans off", false, -1, 0, 0, ADDQE_NOROUTE, -1, false, 0, 0},
    {"orphans size 0 keeps an accepted entry", false, 0, 0, 0, ADDQE_OK, XLP_STATUS_ORPHANED, false, 0, 1},
    {"no id", true, 10, 1, 0, ADDQE_NOID, -1, false, 0, 0},
    {"store refuses", true, 10, 0, 1, ADDQE_FAILED, XLP_STATUS_FAILED, false, 0, 0},
};

TEST_F(RoadQueueTest, AcceptingGivesItsResultCodes)
{
    FakeInstance rcv(in, 0);
    for (const auto& c : kAccept) {
        SCOPED_TRACE(c.label);
        zektest::reset_recorder();
        zektest::ConfBuilder conf;
        conf.number(CONF_ORPHANSSIZE, c.orphanssize);
        orphans_refresh(conf.get());
        recorder().fail_ids = c.fail_ids;
        recorder().fail_saves = c.fail_saves;
        zekd.persistfiles = 1;
        QE* qe = make_entry(0);
        // The id is removed from both places that hold it, the option and the entry, so accepting
        // has to obtain a new one.
        qe_option_delete(qe, QE_KEY_ID);
        qe_clear_id(qe);
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670");
        // A report is wanted in every case, so a missing record comes from the outcome and not
        // from the request.
        qe->wants_dlr = 1;
        qeid_t id = {};
        EXPECT_EQ(c.result, connector_addqe_and_log(rcv.cc, c.target ? out : nullptr, qe, 0, &id));
        EXPECT_EQ(c.routelog, route_log.status(id.s));
        EXPECT_EQ(c.dlr, record_value(id.s) >= 0) << "no report record after a refusal";
        EXPECT_EQ(c.queued, connector_queuesize(out, 0, 0));
        EXPECT_EQ(c.orphans, orphans_size());
        // The next case expects exact counts, so nothing may stay behind in the queue or among the
        // orphans.
        zektest::drop_queues(out);
        orphans_flush(0);
    }
}

/* An entry bound to an instance of a proxy session's partner goes only
 * to a partner that still takes entries; its report record marks it as
 * sent over the proxy. */
TEST_F(RoadQueueTest, AProxiedEntryNeedsAPartnerThatTakesIt)
{
    // The record's value is 1 in these cases, with the proxy bit added when the entry goes to a
    // bound partner.
    constexpr int kSentOverProxy = DLRVALUE_PROXY;
    struct Case {
        const char* label;
        bool client_has_partner;
        int partner_state;
        int partner_flags;
        int result;
        int dlrvalue; /* -1: no record */
    } cases[] = {
        {"partner bound", true, PROXY_SLAVE, 0, ADDQE_OK, 1 | kSentOverProxy},
        {"partner free", true, PROXY_FREE, 0, ADDQE_PROXY, -1},
        {"partner logged out", true, PROXY_SLAVE, PROXY_FLAG_LOGGED_OUT, ADDQE_PROXY, -1},
        {"partner disconnecting", true, PROXY_SLAVE, PROXY_FLAG_DISCONNECTING, ADDQE_PROXY, -1},
        {"no proxy session", false, PROXY_FREE, 0, ADDQE_OK, 1},
    };
    long long id = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::reset_recorder();
        // New sessions for each case, so no proxy state or flag carries over from the case before.
        FakeInstance client(in, 0);
        FakeInstance partner(out, 1);
        if (c.client_has_partner) {
            {
                // The inner block gives up the proxy lock before the state is set.
                mutex_guard guard(client.cc->proxyinfo->lock);
                pbuf_append(client.cc->proxyinfo->entries, proxyentryinfo_create(partner.cc));
            }
            cc_setproxystate(client.cc, PROXY_CONNECTED);
        }
        cc_setproxystate(partner.cc, c.partner_state);
        if (c.partner_flags != 0)
            cc_setproxyflag(partner.cc, c.partner_flags);
        std::string qeid = std::to_string(id);
        QE* qe = make_entry(id++);
        // Binds the entry to instance 1, the number the partner was made with. Without a proxy
        // session the same binding is accepted although the partner is free.
        qe_option_replaceint(qe, QE_KEY_INSTANCE, 1);
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670");
        qe->wants_dlr = 1;
        EXPECT_EQ(c.result, connector_addqe_and_log(client.cc, out, qe, 0, nullptr));
        EXPECT_EQ(c.dlrvalue, record_value(qeid));
        EXPECT_EQ(c.dlrvalue < 0 ? 0 : 1, connector_queuesize(out, 0, 0));
        zektest::drop_queues(out);
    }
}

TEST_F(RoadQueueTest, CopyToQueuesADuplicateWithoutReport)
{
    connector_t* copy = zektest::registered("copy", CONNECTOR_TYPE_OUTGOING);
    // The copy target is set by name, so a connector has to be registered under that name.
    in->copy_to = xstrdup("copy");
    FakeInstance rcv(in, 0);
    QE* qe = make_entry(5);
    qe_option_replaceint(qe, QE_KEY_DLR, 1);
    ASSERT_EQ(ADDQE_OK, connector_addqe_and_log(rcv.cc, out, qe, 0, nullptr));
    FakeInstance sender(copy, 0);
    QE* dup = take(sender.cc);
    ASSERT_NE(nullptr, dup);
    // The duplicate gets an id of its own and keeps the original's, "5", in option 227. Its report
    // option is gone, although the original had it set.
    EXPECT_STREQ("5", qe_option_get(dup, 227));
    EXPECT_EQ(1, qe_option_getint(dup, 228, -1));
    EXPECT_EQ(-1, qe_option_getint(dup, QE_KEY_DLR, -1));
    EXPECT_STRNE("5", qe_id_s(dup));
    qe_free2(dup, 0);
    zektest::drop_queues(copy);
}

}  // namespace
