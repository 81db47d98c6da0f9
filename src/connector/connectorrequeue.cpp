#include "connector/connectorrequeue.h"

#include <cstring>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "connector/ccops.h"
#include "connector/connectorlog.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorqueue.h"
#include "connector/connectorregistry.h"
#include "daemon/zekd.h"
#include "model/xlp.h"

namespace {

time_t (*clock_seam)(void) = nullptr;

/* The server clock, or the seam tests set. */
void server_time(time_t* secs, int* usecs)
{
    if (clock_seam != nullptr) {
        *secs = clock_seam();
        *usecs = 0;
        return;
    }
    xgettime2(secs, usecs);
}

/* Takes the current entry away from the instance. */
QE* take_current(connectorchild_t* cc)
{
    mutex_guard guard(cc->queuelock);
    QE* qe = cc->qe;
    cc->qe = nullptr;
    return qe;
}

void fail_current(connectorchild_t* cc, int status, const char* text)
{
    QE* qe = take_current(cc);
    if (qe == nullptr)
        return;
    connector_outcome_refused(cc, qe, XLP_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0, status, text);
}

/* Entries in first-seen order, each once. */
struct EntrySet {
    std::vector<QE*> order;
    std::set<QE*> seen;
    void add(QE* qe)
    {
        if (qe != nullptr && seen.insert(qe).second)
            order.push_back(qe);
    }
    bool has(QE* qe) const { return seen.count(qe) != 0; }
};

/* Appends the entries of taken to out and frees the array taken. */
void move_into(pbuf_t* out, pbuf_t* taken)
{
    if (taken == nullptr)
        return;
    pbuf_appendall(out, taken);
    taken->func_free = PBUF_NOTOWNED;
    pbuf_free(taken);
}

}  // namespace

void connector_requeue_set_clock(time_t (*clock)(void)) { clock_seam = clock; }

void connector_requeue_time(time_t* secs, int* usecs) { server_time(secs, usecs); }

/* Retries. */

int64_t connector_get_retry_offset(connector_t* connector)
{
    if (connector == nullptr)
        return 0;
    mutex_guard guard(connector->retry_offset_lock);
    return ++connector->retry_offset;
}

/* The current entry. */

void connector_setcurrent(connectorchild_t* cc, QE* qe)
{
    mutex_guard guard(cc->queuelock);
    cc->qe = qe;
}

QE* connector_takecurrent(connectorchild_t* cc, QE* qe)
{
    mutex_guard guard(cc->queuelock);
    if (cc->qe != qe)
        return nullptr;
    cc->qe = nullptr;
    return qe;
}

void connector_clearcurrent(connectorchild_t* cc, QE* qe)
{
    if (cc == nullptr)
        return;
    if (qe == nullptr) {
        fail_current(cc, 0, nullptr);
        return;
    }
    mutex_guard guard(cc->queuelock);
    if (cc->qe == qe)
        cc->qe = nullptr;
}

void connector_failcurrent(connectorchild_t* cc)
{
    if (cc != nullptr)
        fail_current(cc, CONNECTOR_DOMAIN_MISSING_STATUS, CONNECTOR_DOMAIN_MISSING_TEXT);
}

/* Giving up an instance's operations. */

namespace {

int collect_pending(qepdu_t* qepdu, void* arg)
{
    if (qepdu != nullptr)
        static_cast<EntrySet*>(arg)->add(qepdu->qe);
    return 1;
}

void collect_sent(qepdu_t* qepdu, void* arg)
{
    if (qepdu != nullptr)
        static_cast<EntrySet*>(arg)->add(qepdu->qe);
}

/* Sorts the entries of the instance's operations: an entry with a sent
 * unanswered PDU or a refused one is retried, an entry whose PDUs only
 * waited goes back as it was. In a proxy state, and for proxied entries,
 * the waiting ones are dropped. */
void sort_entries(cc_delete_pending_t* work, const EntrySet& pending, const EntrySet& sent)
{
    connectorchild_t* cc = work->cc;
    bool proxying = cc_getproxystate(cc) != PROXY_FREE;
    for (QE* qe : pending.order) {
        if (!sent.has(qe) && (proxying || (qe->flags & QE_FLAG_INSTANCE) != 0)) {
            connector_clearcurrent(cc, qe);
            connector_queue_delete(cc, qe);
            qe_free(qe);
            continue;
        }
        connector_clearcurrent(cc, qe);
        pbuf_append(sent.has(qe) || qe->npdusnaked > 0 ? work->failed : work->busyones, qe);
    }
    for (QE* qe : sent.order) {
        if (pending.has(qe))
            continue;
        connector_clearcurrent(cc, qe);
        pbuf_append(work->failed, qe);
    }
}

/* Gives up the instance's operations; with keep_replies the replies
 * waiting to be written stay. */
void flush_operations(connectorchild_t* cc, bool keep_replies)
{
    if (cc == nullptr)
        return;
    cc_delete_pending_t work = {cc, pbuf_create(8, 8, PBUF_NOTOWNED), pbuf_create(8, 8, PBUF_NOTOWNED)};
    EntrySet pending;
    EntrySet sent;
    cc_pending_flush(cc, keep_replies ? 1 : 0, collect_pending, &pending);
    cc_opssent_flush(cc, collect_sent, &sent);
    if (!sent.order.empty())
        connector_hold_unanswered(cc);
    sort_entries(&work, pending, sent);
    for (int i = 0; i < pbuf_size(work.failed); i++)
        connector_outcome_retry(cc, static_cast<QE*>(pbuf_getat(work.failed, i)));
    for (int i = 0; i < pbuf_size(work.busyones); i++)
        connector_addqe(cc->connector, static_cast<QE*>(pbuf_getat(work.busyones, i)));
    pbuf_free(work.failed);
    pbuf_free(work.busyones);
    if (cc_getproxystate(cc) > PROXY_FREE)
        connector_clear_queue(cc);
}

}  // namespace

void connector_ccops_flush(connectorchild_t* cc) { flush_operations(cc, false); }

void connector_ccops_flush_requests(connectorchild_t* cc) { flush_operations(cc, true); }

void connector_queue_extractall(connector_t* connector, list_func_match_rw_t test, void* arg, pbuf_t* out)
{
    struct Extract {
        list_func_match_rw_t test;
        void* arg;
        pbuf_t* out;
    } extract = {test, arg, out};
    mutex_guard guard(connector->queuelock);
    tree_foreach(
        connector->queues,
        [](void* list, void* a) {
            auto* e = static_cast<Extract*>(a);
            move_into(e->out, list_extractall(static_cast<list_t*>(list), e->test, e->arg));
        },
        &extract);
}

void connector_queue_takeall(connector_t* connector, pbuf_t* out)
{
    mutex_guard guard(connector->queuelock);
    tree_foreach(
        connector->queues,
        [](void* l, void* o) {
            auto* list = static_cast<list_t*>(l);
            /* Counted as moving before they leave the list, so that a
             * recount in between finds them in one place or the other. */
            int before = list_size(list);
            connector_queue_moving(before);
            pbuf_t* taken = list_extractall(list, [](void*, void*) { return 1; }, nullptr);
            connector_queue_moving(pbuf_size(taken) - before);
            move_into(static_cast<pbuf_t*>(o), taken);
        },
        out);
}
