// What the tests of the retry handling and the serve loop share: a test
// protocol's operation table that records what it was given and answers
// as the test asks, fakes in the slots of the layers above, and helpers
// that look at the real queues and pending requests. An entry's end is
// the road's own: its route-log status and report are real.
#ifndef ZEK_TESTS_CONNECTOR_SERVETEST_H
#define ZEK_TESTS_CONNECTOR_SERVETEST_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/dns.h"
#include "connector/connectorqueue.h"
#include "road/roadsplit.h"
#include "connector/connectorwindow.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "support/routelogstore.h"
#include "support/testsupport.h"
#include "connector/roadhooks.h"

namespace zektest {

struct ServeRecorder {
    std::mutex lock;
    std::vector<std::string> sent;        // ids of the entries whose PDUs the driver was given
    std::vector<std::string> received;    // ids handed to the receive path
    std::atomic<int> written{0};          // PDUs the driver's transport wrote
    int driver_loops = 0;
    int send_result = 0;                  // what the driver's send answers
    std::function<void(connectorthread_t*, QE*)> on_send;
    std::function<void(connectorchild_t*, QE*)> on_received;
};

inline ServeRecorder& serve_recorder()
{
    static ServeRecorder r;
    return r;
}

inline void reset_serve_recorder()
{
    ServeRecorder& r = serve_recorder();
    std::lock_guard<std::mutex> g(r.lock);
    r.sent.clear();
    r.received.clear();
    r.written = 0;
    r.driver_loops = 0;
    r.send_result = 0;
    r.on_send = nullptr;
    r.on_received = nullptr;
}

// The test protocol's send: records the entry of the PDU and answers as
// the test asks; an accepted PDU is taken as answered at once, so its
// entry ends when the sender lets it go.
inline int serve_driver_send(connectorthread_t* ct, qepdu_t* pdu)
{
    ServeRecorder& r = serve_recorder();
    QE* qe = pdu->qe;
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.sent.push_back(qe_id_s(qe));
    }
    if (r.on_send)
        r.on_send(ct, qe);
    if (r.send_result != 0)
        return r.send_result;
    qepdu_free(pdu);
    qe->op_after_unlock = QE_OP_FREE;
    return 0;
}

inline int serve_driver_write(connectorchild_t*, vbuf_t*)
{
    serve_recorder().written++;
    return 0;
}

// The operation table of the test protocol: its send and its transport.
inline constexpr protodriver_t serve_table(bool own_loop)
{
    protodriver_t d = {};
    d.flags = PROTODRIVER_FLAG_TRANSPORT;
    d.write = serve_driver_write;
    d.func_send = serve_driver_send;
    if (own_loop)
        d.func_serve = [](connectorthread_t*) { serve_recorder().driver_loops++; };
    return d;
}
inline constexpr protodriver_t serve_driver = serve_table(false);
// The same driver bringing its own serve loop, which only counts its runs.
inline constexpr protodriver_t serve_loop_driver = serve_table(true);

// The queue fakes, then fakes in the slots of the layers above that the
// serve loop and the retry handling reach.
inline void install_serve_fakes()
{
    install_queue_fakes();
    connector_hooks_t hooks = {};
    hooks.split = connector_split;
    connector_install_hooks(&hooks);
    connector_road_hooks_t ev = {};
    ev.entry_received = [](connectorchild_t* cc, QE* qe, qeid_t*) {
        ServeRecorder& r = serve_recorder();
        {
            std::lock_guard<std::mutex> g(r.lock);
            r.received.push_back(qe_id_s(qe));
        }
        if (r.on_received)
            r.on_received(cc, qe);
        qe_free2(qe, 0);
        return 0;
    };
    connector_install_road_hooks(&ev);
}

// Takes the entry with this id out of the connector's queue; NULL when it
// is not queued there.
inline QE* take_queued(connector_t* c, const std::string& id)
{
    struct Find {
        const std::string& id;
        QE* found;
    } find{id, nullptr};
    mutex_guard guard(c->queuelock);
    tree_foreach(
        c->queues,
        [](void* list, void* arg) {
            auto* f = static_cast<Find*>(arg);
            auto* l = static_cast<list_t*>(list);
            std::vector<QE*> kept;
            for (QE* qe; (qe = static_cast<QE*>(list_extractfirst(l))) != nullptr;) {
                if (f->found == nullptr && f->id == qe_id_s(qe))
                    f->found = qe;
                else
                    kept.push_back(qe);
            }
            for (QE* qe : kept)
                list_insert(l, qe);
        },
        &find);
    return find.found;
}

// A request for a PDU of qe waiting on the instance to be written.
inline void add_pending_request(connectorchild_t* cc, QE* qe, int trn)
{
    oppending_t* op = oppending_create(OP_FLAG_MESSAGE | OP_FLAG_REQUEST, trn, 0x04, qepdu_create(qe));
    vbuf_append(&op->vbuf, "PDU");
    mutex_guard guard(cc->pending_messages_lock);
    pbuf_append(cc->pending_messages, op);
}

// The requests waiting on the instance for qe's PDUs.
inline int pending_requests_of(connectorchild_t* cc, QE* qe)
{
    mutex_guard guard(cc->pending_messages_lock);
    int n = 0;
    for (int i = 0; i < pbuf_size(cc->pending_messages); i++) {
        auto* op = static_cast<oppending_t*>(pbuf_getat(cc->pending_messages, i));
        if (op->qepdu != nullptr && op->qepdu->qe == qe)
            n++;
    }
    return n;
}

// A mail domain record of the test's own, freed at the end.
struct TestDomain {
    domaininfo_t d = {};
    TestDomain()
    {
        d.domainname = const_cast<char*>("example.org");
        d.lock = mutex_create2();
        d.retrytime = 100;
    }
    ~TestDomain() { mutex_destroy(d.lock); }
    time_t holduntil()
    {
        mutex_guard g(d.lock);
        return d.holduntil;
    }
};

// The name of a table row: its label.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    return test_name(info.param.label);
}

// A registered outgoing connector "out" of the test protocol with
// instance 0 and every fake installed.
class OutgoingFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_recorder();
        reset_serve_recorder();
        install_serve_fakes();
        zekd.persistfiles = 0;
        out = registered("out", CONNECTOR_TYPE_OUTGOING);
        out->protodriver = &serve_driver;
        instance = std::make_unique<FakeInstance>(out, 0);
    }
    void TearDown() override
    {
        instance.reset();
        drop_queues(out);
        connector_registry_clear();
        zekd.persistfiles = 1;
    }
    connectorchild_t* cc() { return instance->cc; }
    int queued() { return connector_queuesize(out, 0, 0); }

    connector_t* out = nullptr;
    std::unique_ptr<FakeInstance> instance;
    /* The route log the road writes an entry's end to. */
    RouteLogStore route_log;
};

}  // namespace zektest

#endif
