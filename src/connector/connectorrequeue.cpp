#include "connector/connectorrequeue.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/profiling.h"
#include "base/timeutil.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorwindow.h"
#include "connector/orphans.h"
#include "connector/roadhooks.h"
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

time_t server_secs()
{
    time_t secs = 0;
    int usecs = 0;
    server_time(&secs, &usecs);
    return secs;
}

bool has_flag2(connector_t* c, int bit)
{
    int f[3];
    connector_get_all_flags(c, f);
    return (f[1] & bit) != 0;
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

void connector_hold_unanswered(connectorchild_t* cc)
{
    int secs = cc->connector->retrytime > 0 ? cc->connector->retrytime : CONNECTOR_DEFAULT_RETRYTIME;
    cc->holddelay.tv_sec = secs;
    cc->holddelay.tv_usec = 0;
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

/* Expiry. */

namespace {

int take_expired(void* item, void* arg)
{
    auto* qe = static_cast<QE*>(item);
    auto* info = static_cast<expire_info_t*>(arg);
    time_t at = qe_expire_at(qe);
    if (at == 0)
        return 0;
    if (at < info->now)
        return 1;
    if (at < info->next)
        info->next = at;
    return 0;
}

bool removed(connector_t* c) { return has_flag2(c, CONNECTOR_FLAGBIT_REMOVED); }

std::vector<connector_t*> all_connectors()
{
    std::vector<connector_t*> all;
    connector_foreach([](connector_t* c, void* arg) { static_cast<std::vector<connector_t*>*>(arg)->push_back(c); },
                      &all);
    return all;
}

/* Takes the expired entries out of every list of the connector. */
void collect_expired(expire_info_t* info)
{
    connector_t* c = info->connector;
    mutex_guard guard(c->queuelock);
    tree_foreach(
        c->queues,
        [](void* list, void* arg) {
            auto* info = static_cast<expire_info_t*>(arg);
            move_into(info->result, list_extractall(static_cast<list_t*>(list), take_expired, info));
        },
        info);
}

void record_expiry_time(profiling_t* watch, int count)
{
    vbuf_t label;
    vbuf_init0(&label);
    char text[64];
    std::snprintf(text, sizeof text, "expiring %d %s", count, count == 1 ? "message" : "messages");
    vbuf_append(&label, text);
    profiling_complete(watch, &label);
    vbuf_freeptr(&label);
}

}  // namespace

int connector_checkexpire_one(connector_t* connector, time_t now)
{
    time_t expire_at = 0;
    {
        mutex_guard guard(connector->expire_at_lock);
        expire_at = connector->expire_at;
    }
    if (expire_at != 0) {
        xlog(LOG_DEBUG2, "%s: %s now is %ld next expire at %ld\n", __func__, connector->name, static_cast<long>(now),
             static_cast<long>(expire_at));
        if (now < expire_at)
            return 0;
    }
    expire_info_t info = {now, INT32_MAX, pbuf_create(16, 16, PBUF_NOTOWNED), connector};
    collect_expired(&info);
    {
        /* An entry queued during the pass lowered expire_at after the
         * lists were read: keep the earlier of the two. */
        mutex_guard guard(connector->expire_at_lock);
        bool lowered = connector->expire_at != expire_at && connector->expire_at < info.next;
        connector->expire_at = lowered ? connector->expire_at : info.next;
    }
    int count = pbuf_size(info.result);
    if (count > 0)
        xlog(LOG_INFO, "%s: %s found %d expired messages\n", __func__, connector->name, count);
    for (int i = 0; i < count; i++) {
        auto* qe = static_cast<QE*>(pbuf_getat(info.result, i));
        connector_outcome_ended(connector->dummychild, qe, CONNECTOR_EVENT_EXPIRE, 0, XLP_STATUS_EXPIRED, 0, nullptr);
    }
    pbuf_free(info.result);
    return count;
}

void connector_checkexpire(void)
{
    profiling_t watch;
    profiling_init(&watch);
    profiling_start(&watch);
    time_t now = server_secs();
    int count = 0;
    for (connector_t* c : all_connectors())
        if (!removed(c))
            count += connector_checkexpire_one(c, now);
    if (count > 0)
        record_expiry_time(&watch, count);
    profiling_release(&watch);
}

void connector_queue_takeall(connector_t* connector, pbuf_t* out)
{
    mutex_guard guard(connector->queuelock);
    tree_foreach(
        connector->queues,
        [](void* list, void* arg) {
            move_into(static_cast<pbuf_t*>(arg),
                      list_extractall(static_cast<list_t*>(list), [](void*, void*) { return 1; }, nullptr));
        },
        out);
}
