// The fixture of the requeue tests: three registered outgoing connectors,
// fakes in the queue hooks, the route log and connector log that tell
// what the entries came to, and a clock the expiry and reroute cases
// move.
#ifndef ZEK_TESTS_CONNECTOR_REQUEUETEST_H
#define ZEK_TESTS_CONNECTOR_REQUEUETEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timeutil.h"
#include "connector/connectorentry.h"
#include "connector/connectorrequeue.h"
#include "connector/connectorwindow.h"
#include "connector/orphans.h"
#include "connector/queuetest.h"
#include "connector/roadhooks.h"
#include "daemon/zekd.h"
#include "road/roadrequeue.h"
#include "support/logsink.h"
#include "support/routelogstore.h"

namespace zektest {

/* What the plug-ins were told and the driver was asked to forget. */
struct Slots {
    int after_send = 0;
    std::vector<int> cleared_trns;
};

inline Slots& slots()
{
    static Slots s;
    return s;
}

/* The test's driver: it keeps nothing but the transaction numbers it is
 * asked to forget. */
inline const protodriver_t kForgetting = [] {
    protodriver_t d = {};
    d.func_clear_trn = [](connectorchild_t*, int trn) { slots().cleared_trns.push_back(trn); };
    return d;
}();

inline void install_slots()
{
    slots() = Slots{};
    static const connector_plugins_t plugins = [] {
        connector_plugins_t p = {};
        /* Only the retries told to the after-send plug-ins count; an
         * entry's end reaches the same slot with its final status. */
        p.result = [](connectorchild_t*, int function, QE*, int status, const char*) {
            if (function == PLUGIN_FUNC_AFTER_SEND && status == CONNECTOR_PLUGIN_STATUS_RETRY)
                slots().after_send++;
        };
        return p;
    }();
    connector_hooks_t h = {};
    h.plugins = &plugins;
    connector_install_hooks(&h);
}

inline qepdu_t* pdu_of(QE* qe, int seqno = 1)
{
    qepdu_t* pdu = qepdu_create(qe);
    pdu->seqno = seqno;
    return pdu;
}

/* An operation waiting on the instance to be written: a request, or a
 * reply; it owns its PDU (NULL: none). */
inline void add_waiting(connectorchild_t* cc, qepdu_t* pdu, bool reply = false)
{
    int flags = OP_FLAG_MESSAGE | (reply ? 0 : OP_FLAG_REQUEST);
    oppending_t* op = oppending_create(flags, pdu != nullptr ? pdu->seqno : 0, 0x04, pdu);
    mutex_t* lock = reply ? cc->pending_replies_lock : cc->pending_messages_lock;
    mutex_guard guard(lock);
    pbuf_append(reply ? cc->pending_replies : cc->pending_messages, op);
}

/* A request written and not yet answered, with transaction number trn. */
inline void add_sent(connectorchild_t* cc, qepdu_t* pdu, int trn)
{
    oppending_t* op = oppending_create(OP_FLAG_MESSAGE | OP_FLAG_REQUEST, trn, 0x04, pdu);
    cc_save_opsent(cc, op, xgetsecs2(nullptr));
    oppending_free(op);
}

inline int count_ops(mutex_t* lock, pbuf_t* ops)
{
    mutex_guard guard(lock);
    return pbuf_size(ops);
}

/* The moved server clock of the expiry and reroute cases. */
inline time_t clock_now = 0;
inline time_t moved_clock() { return clock_now; }

class RequeueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::start_queue_test();
        install_slots();
        set_time_offset(0);
        out = zektest::registered("out", CONNECTOR_TYPE_OUTGOING);
        other = zektest::registered("other", CONNECTOR_TYPE_OUTGOING);
        spare = zektest::registered("spare", CONNECTOR_TYPE_OUTGOING);
    }
    void TearDown() override
    {
        for (connector_t* c : {out, other, spare}) {
            zektest::drop_held(c);
            zektest::drop_queues(c);
        }
        orphans_cleanup();
        connector_registry_clear();
        set_time_offset(0);
        connector_requeue_set_clock(nullptr);
        zekd.persistfiles = 1;
    }
    /* The status the road logged for the entry with this id; -1: none. */
    int logged_status(const std::string& id) const { return route_log_.status(id); }
    /* The lines of out's connector log that name needle. */
    int out_lines(const std::string& needle) const { return log_.count(needle, "connector.out"); }
    /* The entries queued on c, taken out in queue order (hold ignored). */
    std::vector<QE*> drain(connector_t* c)
    {
        FakeInstance cc(c, 9);
        std::vector<QE*> got;
        for (;;) {
            struct timeval now = {xgetsecs2(nullptr) + 100000, 0};
            struct timeval next = {now.tv_sec + 1, 0};
            QE* qe = connector_getqeorwait(cc.cc, 0, nullptr, &now, nullptr, &next);
            if (qe == nullptr)
                return got;
            got.push_back(qe);
        }
    }
    std::string drain_ids(connector_t* c)
    {
        std::string ids;
        for (QE* qe : drain(c)) {
            ids += (ids.empty() ? "" : ",") + std::string(qe_id_s(qe));
            qe_free2(qe, 0);
        }
        return ids;
    }
    void queue(connector_t* c, QE* qe) { ASSERT_EQ(0, connector_add_to_user(c, qe, 0, 1)); }

    connector_t* out = nullptr;
    connector_t* other = nullptr;
    connector_t* spare = nullptr;
    /* The route log the road writes a retried entry's new row and an
     * ended entry's status to. */
    zektest::RouteLogStore route_log_;
    zektest::LogSink log_{LOG_DEBUG};
};

}  // namespace zektest

#endif
