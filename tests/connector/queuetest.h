// What the queue tests share: real instances in their connector's slots
// with a stand-in session user, a recording message store, and entries
// made in one line.
#ifndef ZEK_TESTS_CONNECTOR_QUEUETEST_H
#define ZEK_TESTS_CONNECTOR_QUEUETEST_H

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/mem.h"
#include "base/mutex.h"
#include "connector/ccsession.h"
#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "connector/roadhooks.h"
#include "daemon/zekd.h"
#include "road/road.h"
#include "road/roadmerge.h"
#include "road/roadqueue.h"
#include "store/qedb.h"
#include "support/connectors.h"
#include "support/hookclear.h"

namespace zektest {

// A real instance in slot n of its connector, with a stand-in user record
// (receive-only flag, permission); its wake-ups are counted by the instance.
struct FakeInstance {
    // What the access layer would keep of the session's user.
    struct User {
        int flags = 0;
    };
    connectorchild_t* cc;
    User user_record;
    int permission = 0;
    FakeInstance(connector_t* c, int n, const char* username = nullptr, const char* ip = nullptr)
        : cc(connectorchild_create(c, n))
    {
        if (username != nullptr) {
            connector_set_username(cc, username);
            cc->au = reinterpret_cast<accessuser_t*>(&user_record);
        }
        if (ip != nullptr)
            cc->remoteip = xstrdup(ip);
        registry()[cc] = this;
        connector_children_create(c);
        mutex_guard guard(c->childlock);
        pbuf_putat(c->children, n, cc);
    }
    ~FakeInstance()
    {
        {
            mutex_guard guard(cc->connector->childlock);
            if (pbuf_getat(cc->connector->children, cc->instance) == cc)
                pbuf_putat(cc->connector->children, cc->instance, nullptr);
        }
        cc_remove_session(cc);
        registry().erase(cc);
        connectorchild_destroy(cc);
    }
    FakeInstance(const FakeInstance&) = delete;
    FakeInstance& operator=(const FakeInstance&) = delete;

    void set_rxonly() { user_record.flags |= ACCESSUSER_FLAG_RXONLY; }
    // The times the queues woke the instance for a new entry.
    int wakes() const { return cc_events_posted(cc, CSM_EVENT_ENTRY_IN_QUEUE); }

    static std::map<connectorchild_t*, FakeInstance*>& registry()
    {
        static std::map<connectorchild_t*, FakeInstance*> r;
        return r;
    }
    static FakeInstance* of(connectorchild_t* cc)
    {
        auto it = registry().find(cc);
        return it == registry().end() ? nullptr : it->second;
    }
};

// What the recording store and the slots of the layers above saw.
struct Recorder {
    std::atomic<int> saves{0};
    std::atomic<int> fail_saves{0};  // the next this many saves fail
    std::atomic<int> removes{0};
    std::atomic<int> fail_ids{0};
    std::atomic<long long> next_id{1000};
    std::mutex lock;
    connector_t* route_to = nullptr;  // where the routing sends an entry
    int reroutes = 0;
};

inline Recorder& recorder()
{
    static Recorder r;
    return r;
}

inline void reset_recorder()
{
    Recorder& r = recorder();
    r.saves = 0;
    r.fail_saves = 0;
    r.removes = 0;
    r.fail_ids = 0;
    r.route_to = nullptr;
    r.reroutes = 0;
}

inline int recording_save(connector_t*, QE* qe, vbuf_t*)
{
    Recorder& r = recorder();
    if (r.fail_saves > 0) {
        r.fail_saves--;
        return -1;
    }
    r.saves++;
    qe->flags |= QE_FLAG_STORED_LEVELDB;
    return 0;
}

inline int recording_remove(QE*)
{
    recorder().removes++;
    return 0;
}

inline void set_id(QE* qe, long long id) { qe_option_replace(qe, QE_KEY_ID, std::to_string(id).c_str()); }

// An entry with an id, a priority and optionally an XUSERNAME.
inline QE* make_entry(long long id, int priority = 3, const char* xuser = nullptr)
{
    QE* qe = qe_create_at2(1000, 0);
    set_id(qe, id);
    qe_option_replaceint(qe, QE_KEY_QPRIORITY, priority);
    if (xuser != nullptr)
        qe_option_replace(qe, QE_KEY_XUSERNAME, xuser);
    return qe;
}

// Installs the fakes in the queue module and the connector record.
inline void install_queue_fakes()
{
    qe_db_set_id_source([](QE* qe) {
        Recorder& r = recorder();
        if (r.fail_ids > 0) {
            r.fail_ids--;
            return -1;
        }
        if (qe_id_s(qe)[0] == '\0')
            set_id(qe, r.next_id++);
        return 0;
    });
    connector_road_hooks_t h = {};
    h.doroute = [](connectorchild_t* cc, QE* qe, int flags) {
        recorder().reroutes++;
        return connector_addqe_and_log(cc, recorder().route_to, qe, flags, nullptr);
    };
    connector_install_road_hooks(&h);
    road_install_steps();

    static const connector_users_t users = [] {
        connector_users_t u = {};
        u.permission = [](connectorchild_t* cc) {
            auto* f = FakeInstance::of(cc);
            return f != nullptr ? f->permission : 0;
        };
        u.flags = [](accessuser_t* au) { return reinterpret_cast<FakeInstance::User*>(au)->flags; };
        return u;
    }();
    connector_hooks_t access_hooks = {};
    access_hooks.users = &users;
    connector_install_hooks(&access_hooks);
    zektest::clear_road_receive_hooks();
    static qe_db_ops_t recording = qe_db_tc_ops;
    recording.save = recording_save;
    recording.remove = recording_remove;
    qe_db_backend = &recording;
}

// The start of a queue test: a fresh recorder, the fakes installed,
// nothing saved on insertion, an empty orphan queue.
inline void start_queue_test()
{
    reset_recorder();
    install_queue_fakes();
    zekd.persistfiles = 0;
    orphans_init();
}

// A routing plug-in that names recorder().route_to (none while it is
// NULL), so the road's own routing sends an entry there; the plug-ins
// that were in come back when it goes.
struct RouteToRecorder {
    RouteToRecorder()
    {
        static const connector_plugins_t plugins = [] {
            connector_plugins_t p = {};
            p.route = [](connectorchild_t*, QE*, int*) -> char* {
                connector_t* to = recorder().route_to;
                return to != nullptr ? xstrdup(to->name) : nullptr;
            };
            return p;
        }();
        connector_hooks_t h = {};
        h.plugins = &plugins;
        connector_install_hooks(&h);
    }
    ~RouteToRecorder()
    {
        detail::clear_members<connector_hooks_t>(connector_install_hooks, connector_get_hooks,
                                                 [this](connector_hooks_t& h) { h.plugins = saved; });
    }
    RouteToRecorder(const RouteToRecorder&) = delete;
    RouteToRecorder& operator=(const RouteToRecorder&) = delete;

private:
    const connector_plugins_t* saved = connector_get_hooks()->plugins;
};

// Every entry queued on c, taken out (the caller frees them).
inline std::vector<QE*> take_queued(connector_t* c)
{
    std::vector<QE*> out;
    mutex_guard guard(c->queuelock);
    tree_foreach(
        c->queues,
        [](void* list, void* arg) {
            auto* l = static_cast<list_t*>(list);
            for (QE* qe; (qe = static_cast<QE*>(list_extractfirst(l))) != nullptr;)
                static_cast<std::vector<QE*>*>(arg)->push_back(qe);
        },
        &out);
    return out;
}

// Empties and destroys a connector's lists before the record goes.
inline void drop_queues(connector_t* c)
{
    connector_queues_clear(c, 0);
}

// Frees the parts a connector holds for joining.
inline void drop_held(connector_t* c)
{
    pbuf_t* held = pbuf_create(4, 4, PBUF_NOTOWNED);
    connector_merge_takeheld(c, held);
    for (int i = 0; i < pbuf_size(held); i++)
        qe_free2(static_cast<QE*>(pbuf_getat(held, i)), 0);
    pbuf_free(held);
}

// A connector record in the registry.
inline connector_t* registered(const char* name, int type)
{
    connector_t* c = connector_create(name);
    c->type = type;
    connector_add(c);
    return c;
}

// The connectors most queue tests work on, "out" (outgoing) and "in"
// (incoming), on the fakes of start_queue_test; their queues, the orphans
// and the registry go with the test.
class QueueFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_queue_test();
        out = registered("out", CONNECTOR_TYPE_OUTGOING);
        in = registered("in", CONNECTOR_TYPE_INCOMING);
    }
    void TearDown() override
    {
        drop_queues(out);
        drop_queues(in);
        orphans_cleanup();
        connector_registry_clear();
        zekd.persistfiles = 1;
    }

    connector_t* out = nullptr;
    connector_t* in = nullptr;
};

/* While it lives, the total of all queues as seen at each insertion
 * (through the wake-up notifier every insertion calls). */
class TotalsAtInsertion {
public:
    TotalsAtInsertion() : saved_(connector_get_hooks()->notifier)
    {
        seen().clear();
        static const connector_notifier_t watch = {
            nullptr, [](connectorchild_t*) { seen().push_back(connectors_totalqueuesize(0)); }};
        use(&watch);
    }
    ~TotalsAtInsertion() { use(saved_); }
    TotalsAtInsertion(const TotalsAtInsertion&) = delete;
    TotalsAtInsertion& operator=(const TotalsAtInsertion&) = delete;
    const std::vector<int>& totals() const { return seen(); }

private:
    static std::vector<int>& seen()
    {
        static std::vector<int> totals;
        return totals;
    }
    static void use(const connector_notifier_t* n)
    {
        detail::clear_members<connector_hooks_t>(connector_install_hooks, connector_get_hooks,
                                                 [n](connector_hooks_t& h) { h.notifier = n; });
    }
    const connector_notifier_t* saved_;
};

}  // namespace zektest

#endif
