// What the tests of the retry handling and the serve loop share: fakes in
// the connector hook slots of the send path, the connection rules, the
// queue retries and the layers above, recording what they were asked.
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
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "support/testsupport.h"

namespace zektest {

struct ServeRecorder {
    std::mutex lock;
    std::vector<std::string> retried;     // ids handed back for a counted retry
    std::vector<std::string> ops_removed; // ids whose outstanding operations were forgotten
    std::vector<std::string> order;       // "ops:<id>" and "retry:<id>" in call order
    std::vector<int> reports;             // statuses of local reports
    std::vector<int> pauses;              // seconds of instance pauses
    struct Charge {
        int npdus, acked, refused;
    };
    std::vector<Charge> charges;
    std::vector<std::string> sent;        // ids given to the send slot
    std::vector<std::string> received;    // ids handed to the receive path
    std::vector<int> pending_max;         // max counts asked of send_pendings
    int closes = 0;
    int disconnects = 0;
    int reroutes = 0;
    int proxy_detaches = 0;
    int driver_loops = 0;
    int credit_asked = -1;
    int send_result = 0;                  // what the send slot answers
    int send_event = CONNECTOR_EVENT_SEND;
    std::string reason;                   // REASON of the last retried entry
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
    r.retried.clear();
    r.ops_removed.clear();
    r.order.clear();
    r.reports.clear();
    r.pauses.clear();
    r.charges.clear();
    r.sent.clear();
    r.received.clear();
    r.pending_max.clear();
    r.closes = r.disconnects = r.reroutes = r.proxy_detaches = r.driver_loops = 0;
    r.credit_asked = -1;
    r.send_result = 0;
    r.send_event = CONNECTOR_EVENT_SEND;
    r.reason.clear();
    r.on_send = nullptr;
    r.on_received = nullptr;
}

// The queue fakes, then fakes in every slot the serve loop and the retry
// handling call.
inline void install_serve_fakes()
{
    install_queue_fakes();
    connector_hooks_t h = {};
    connector_access_hooks_t access_hooks = {};
    h.retryqe = [](connectorchild_t* cc, QE* qe) {
        ServeRecorder& r = serve_recorder();
        {
            std::lock_guard<std::mutex> g(r.lock);
            r.retried.push_back(qe->id_s);
            r.order.push_back(std::string("retry:") + qe->id_s);
            const char* reason = qe_option_get(qe, QE_KEY_REASON);
            r.reason = reason != nullptr ? reason : std::to_string(qe_option_getint(qe, QE_KEY_REASON, -1));
        }
        connector_addqe(cc->connector, qe);
    };
    h.connector_remove_qe_ops = [](connectorchild_t*, QE* qe) {
        ServeRecorder& r = serve_recorder();
        std::lock_guard<std::mutex> g(r.lock);
        r.ops_removed.push_back(qe->id_s);
        r.order.push_back(std::string("ops:") + qe->id_s);
    };
    h.dlr_send = [](connectorchild_t*, QE*, int status, int, const char*) {
        std::lock_guard<std::mutex> g(serve_recorder().lock);
        serve_recorder().reports.push_back(status);
    };
    h.access_chargemore = [](connectorchild_t*, QE* qe) {
        std::lock_guard<std::mutex> g(serve_recorder().lock);
        serve_recorder().charges.push_back(
            {qe_option_getint(qe, QE_KEY_PDUSEQMAX, -1), qe->npdusacked, qe->npdusnaked});
    };
    h.connector_pause = [](connectorchild_t*, int seconds) {
        std::lock_guard<std::mutex> g(serve_recorder().lock);
        serve_recorder().pauses.push_back(seconds);
    };
    h.gentleclose = [](connectorchild_t*) { serve_recorder().closes++; };
    h.connector_disconnect = [](connectorchild_t*) { serve_recorder().disconnects++; };
    h.reroute_queue = [](connector_t*, int) { serve_recorder().reroutes++; };
    h.proxy_disconnect_me = [](connectorchild_t*) {
        serve_recorder().proxy_detaches++;
        return 0;
    };
    h.connector_send = [](connectorthread_t* ct, QE* qe, int* event, vbuf_t* errtext) {
        ServeRecorder& r = serve_recorder();
        {
            std::lock_guard<std::mutex> g(r.lock);
            r.sent.push_back(qe->id_s);
        }
        if (r.on_send)
            r.on_send(ct, qe);
        if (r.send_result != 0) {
            *event = r.send_event;
            vbuf_append(errtext, "refused by the fake");
            return r.send_result;
        }
        qe_free2(qe, 0);
        return 0;
    };
    h.connector_send_pendings = [](connectorthread_t*, pbuf_t* pending, int*, int* activity, int max) {
        {
            std::lock_guard<std::mutex> g(serve_recorder().lock);
            serve_recorder().pending_max.push_back(max);
        }
        *activity = 1;
        return pbuf_size(pending);
    };
    h.connector_handle_received = [](connectorchild_t* cc, QE* qe, qeid_t*) {
        ServeRecorder& r = serve_recorder();
        {
            std::lock_guard<std::mutex> g(r.lock);
            r.received.push_back(qe->id_s);
        }
        if (r.on_received)
            r.on_received(cc, qe);
        qe_free2(qe, 0);
        return 0;
    };
    access_hooks.access_checkcredit_for_pdus = [](connectorchild_t*, int npdus, const char*) {
        serve_recorder().credit_asked = npdus;
        return 0;
    };
    h.serve[PROTOCOL_HTTP] = [](connectorthread_t*) { serve_recorder().driver_loops++; };
    connector_install_hooks(&h);
    connector_install_access_hooks(&access_hooks);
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

// A registered outgoing connector "out" with instance 0 and every fake
// installed.
class OutgoingFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_recorder();
        reset_serve_recorder();
        install_serve_fakes();
        zekd.persistfiles = 0;
        out = registered("out", CONNECTOR_TYPE_OUTGOING);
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
};

}  // namespace zektest

#endif
