// What the queue tests share: instances with a condition, flags and a
// session user standing in for the instance code, a recording message
// store, and entries made in one line.
#ifndef ZEK_TESTS_CONNECTOR_QUEUETEST_H
#define ZEK_TESTS_CONNECTOR_QUEUETEST_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/mem.h"
#include "base/mutex.h"
#include "connector/connectorqueue.h"
#include "store/qedb.h"
#include "support/connectors.h"

namespace zektest {

// An instance of a connector with what the instance code would keep.
struct FakeInstance {
    connectorchild_t* cc;
    zekcond_t* cond = zekcond_create();
    std::atomic<int> flags{0};
    std::atomic<int> wakes{0};
    int user = 0;   // 1: a user is logged in
    int rxonly = 0;
    int permission = 0;
    std::vector<std::string> other_ips;
    FakeInstance(connector_t* c, int n, const char* username = nullptr, const char* ip = nullptr)
        : cc(connectorchild_create(c, n))
    {
        if (username != nullptr) {
            cc->username = xstrdup(username);
            user = 1;
        }
        if (ip != nullptr)
            cc->remoteip = xstrdup(ip);
        registry()[cc] = this;
    }
    ~FakeInstance()
    {
        registry().erase(cc);
        zekcond_free(cond);
        connectorchild_destroy(cc);
    }
    FakeInstance(const FakeInstance&) = delete;
    FakeInstance& operator=(const FakeInstance&) = delete;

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
    std::atomic<int> fail_ids{0};
    std::atomic<long long> next_id{1000};
    std::atomic<int> finished{0};
    std::vector<int> finished_status;  // under lock
    std::set<std::string> dlrs;        // ids with a report record
    std::map<std::string, int> routelog; // id -> last status
    std::mutex lock;
    connector_t* route_to = nullptr;  // the routing slot's answer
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
    r.fail_ids = 0;
    r.finished = 0;
    r.finished_status.clear();
    r.dlrs.clear();
    r.routelog.clear();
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

inline int recording_remove(QE*) { return 0; }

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
    connectorqueue_hooks_t h = {};
    h.cond_lock = [](connectorchild_t* cc) {
        if (auto* f = FakeInstance::of(cc))
            zekcond_lock(f->cond);
    };
    h.cond_unlock = [](connectorchild_t* cc) {
        if (auto* f = FakeInstance::of(cc))
            zekcond_unlock(f->cond);
    };
    h.cond_wait = [](connectorchild_t* cc, int ms) {
        if (auto* f = FakeInstance::of(cc))
            zekcond_wait(f->cond, ms);
    };
    h.wakeup = [](connectorchild_t* cc, int) {
        if (auto* f = FakeInstance::of(cc)) {
            f->wakes++;
            zekcond_signal(f->cond);
        }
    };
    h.getflags = [](connectorchild_t* cc) {
        auto* f = FakeInstance::of(cc);
        return f != nullptr ? f->flags.load() : 0;
    };
    h.clearflags = [](connectorchild_t* cc, int bits) {
        if (auto* f = FakeInstance::of(cc))
            f->flags &= ~bits;
    };
    h.session_user = [](connectorchild_t* cc, int* rx) {
        auto* f = FakeInstance::of(cc);
        if (f == nullptr || !f->user)
            return 0;
        *rx = f->rxonly;
        return 1;
    };
    h.permission = [](connectorchild_t* cc) {
        auto* f = FakeInstance::of(cc);
        return f != nullptr ? f->permission : 0;
    };
    h.get_children = [](connector_t* c) {
        pbuf_t* all = pbuf_create(4, 4, PBUF_NOTOWNED);
        for (auto& [cc, f] : FakeInstance::registry())
            if (cc->connector == c && cc->instance >= 0)
                pbuf_append(all, cc);
        return all;
    };
    h.getchild = [](connector_t* c, int n) -> connectorchild_t* {
        for (auto& [cc, f] : FakeInstance::registry())
            if (cc->connector == c && cc->instance == n)
                return cc;
        return nullptr;
    };
    h.other_ips = [](connectorchild_t* cc) -> pbuf_t* {
        auto* f = FakeInstance::of(cc);
        if (f == nullptr || f->other_ips.empty())
            return nullptr;
        pbuf_t* ips = pbuf_create(4, 4, nullptr);
        for (auto& ip : f->other_ips)
            pbuf_append(ips, xstrdup(ip.c_str()));
        return ips;
    };
    h.terminateqe = [](connectorchild_t*, QE* qe, int, int, int status, int) {
        Recorder& r = recorder();
        {
            std::lock_guard<std::mutex> g(r.lock);
            r.finished_status.push_back(status);
        }
        r.finished++;
        qe_free2(qe, 0);
    };
    h.getid = [](QE* qe) {
        Recorder& r = recorder();
        if (r.fail_ids > 0) {
            r.fail_ids--;
            return -1;
        }
        if (qe->id_s[0] == '\0')
            set_id(qe, r.next_id++);
        return 0;
    };
    h.route = [](connectorchild_t*, QE*, int, int* error) {
        *error = 0;
        return recorder().route_to;
    };
    h.doroute = [](connectorchild_t* cc, QE* qe, int flags) {
        recorder().reroutes++;
        return connector_addqe_and_log(cc, recorder().route_to, qe, flags, nullptr);
    };
    connectorqueue_install_hooks(&h);

    connector_hooks_t ch = {};
    ch.dlr_add = [](connectorchild_t*, connector_t*, QE* qe, int) {
        std::lock_guard<std::mutex> g(recorder().lock);
        recorder().dlrs.insert(qe->id_s);
        return 0;
    };
    ch.dlr_remove = [](QE* qe) {
        std::lock_guard<std::mutex> g(recorder().lock);
        recorder().dlrs.erase(qe->id_s);
    };
    ch.routelog_add = [](QE* qe, int status, const char*, int, int) {
        std::lock_guard<std::mutex> g(recorder().lock);
        recorder().routelog[qe->id_s] = status;
    };
    ch.routelog_update = [](QE* qe, int status, const char*, int, int) {
        std::lock_guard<std::mutex> g(recorder().lock);
        recorder().routelog[qe->id_s] = status;
    };
    connector_install_hooks(&ch);
    static qe_db_ops_t recording = qe_db_tc_ops;
    recording.save = recording_save;
    recording.remove = recording_remove;
    qe_db_backend = &recording;
}

// Empties and destroys a connector's lists before the record goes.
inline void drop_queues(connector_t* c)
{
    mutex_lock(c->queuelock);
    tree_foreach(
        c->queues,
        [](void* list, void*) {
            auto* l = static_cast<list_t*>(list);
            for (QE* qe; (qe = static_cast<QE*>(list_extractfirst(l))) != nullptr;)
                qe_free2(qe, 0);
            list_destroy(l);
        },
        nullptr);
    tree_clear(c->queues);
    mutex_unlock(c->queuelock);
}

// A connector record in the registry.
inline connector_t* registered(const char* name, int type)
{
    connector_t* c = connector_create(name);
    c->type = type;
    connector_add(c);
    return c;
}

}  // namespace zektest

#endif
