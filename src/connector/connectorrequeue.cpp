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
#include "connector/reportevents.h"
#include "daemon/zekd.h"
#include "model/xlp.h"

namespace {

const connectorqueue_hooks_t& qhooks() { return *connectorqueue_get_hooks(); }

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

void terminate(connectorchild_t* cc, QE* qe, int event, int status, const char* text)
{
    connector_outcome_ended(cc, qe, static_cast<connector_event_t>(event), 0, status, 0, text);
}

/* The entry is never sent twice: transaction mode, logins and entries
 * the bind proxy routed to one instance fail at once. */
bool never_retried(const QE* qe)
{
    return qe_option_getint(qe, QE_KEY_MESSAGEMODE, -1) == 2 ||
           qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) == XLP_MSGTYPE_LOGIN ||
           (qe->flags & QE_FLAG_INSTANCE) != 0;
}

/* now + holddelay on the server clock. */
struct timeval hold_until(const connectorchild_t* cc)
{
    time_t secs = 0;
    int usecs = 0;
    server_time(&secs, &usecs);
    struct timeval at = {secs + cc->holddelay.tv_sec, usecs + cc->holddelay.tv_usec};
    at.tv_sec += at.tv_usec / 1000000;
    at.tv_usec %= 1000000;
    return at;
}

/* The connector that takes a retried entry: the instance's own, its
 * FAILOVER after that one's redirect, routed again on REROUTE_ON_FAIL. */
connector_t* retry_target(connectorchild_t* cc, QE* qe)
{
    connector_t* target = cc->connector;
    if (target->failover != nullptr) {
        connector_t* failover = connector_getbyname(target->failover);
        if (failover != nullptr) {
            target = connector_follow_redirect(cc, failover, qe);
            xlog(LOG_DEBUG, "%s: %s moving failed message to %s\n", __func__, cc->nameno, target->name);
        } else {
            xlog(LOG_WARNING, "%s: %s FAILOVER names no connector `%s', retrying here\n", __func__, cc->nameno,
                 target->failover);
        }
    }
    if (has_flag2(target, CONNECTOR_FLAGBIT_REROUTE_ON_FAIL) && qhooks().route != nullptr) {
        int error = 0;
        connector_t* routed = qhooks().route(cc, qe, 0, &error);
        if (routed != nullptr)
            target = routed;
    }
    return target;
}

void routelog_queued(QE* qe, connector_t* target)
{
    if (auto requeued = report_events()->entry_requeued)
        requeued(target, qe, XLP_STATUS_QUEUED);
}

void retry_parts(connectorchild_t* cc, QE* joined)
{
    pbuf_t* parts = joined->parts;
    joined->parts = nullptr;
    for (int i = 0; i < pbuf_size(parts); i++)
        connector_retryqe(cc, static_cast<QE*>(pbuf_getat(parts, i)));
    parts->func_free = PBUF_NOTOWNED;
    pbuf_free(parts);
    qe_free2(joined, 0);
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

/* Retries. */

int64_t connector_get_retry_offset(connector_t* connector)
{
    if (connector == nullptr)
        return 0;
    mutex_guard guard(connector->retry_offset_lock);
    return ++connector->retry_offset;
}

void connector_retryqe(connectorchild_t* cc, QE* qe)
{
    if (qe == nullptr)
        return;
    connector_t* c = cc->connector;
    xlog(LOG_DEBUG, "%s: %s qe `%s' parts %d try %d of %d holddelay %ld.%06ld\n", __func__, cc->nameno, qe->id_s,
         pbuf_size(qe->parts), qe->tries + 1, c->qemaxtries, static_cast<long>(cc->holddelay.tv_sec),
         static_cast<long>(cc->holddelay.tv_usec));
    if (pbuf_size(qe->parts) > 0) {
        retry_parts(cc, qe);
        return;
    }
    if ((c->qemaxtries > 0 && qe->tries + 1 >= c->qemaxtries) || never_retried(qe)) {
        connector_queue_delete(cc, qe);
        qe->post_response = nullptr;
        terminate(cc, qe, CONNECTOR_EVENT_SEND, XLP_STATUS_FAILED, "maxtries reached");
        return;
    }
    connector_queue_delete(cc, qe);
    qe->tries++;
    if (qhooks().plugin_after_send != nullptr)
        qhooks().plugin_after_send(cc, qe, CONNECTOR_PLUGIN_STATUS_RETRY);
    qe->holduntil = hold_until(cc);
    connector_t* target = retry_target(cc, qe);
    qe->retry_offset = connector_get_retry_offset(target);
    routelog_queued(qe, target);
    connector_add_to_user(target, qe, zekd.persistfiles, 0);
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
        connector_retryqe(cc, static_cast<QE*>(pbuf_getat(work.failed, i)));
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

/* Rerouting. */

connector_t* connector_failover_target(connector_t* connector)
{
    if (connector == nullptr)
        return nullptr;
    connector_t* target = nullptr;
    if (has_flag2(connector, CONNECTOR_FLAGBIT_FAILOVER_ALL_TO_SELF)) {
        target = connector;
    } else if (connector->failover_all != nullptr) {
        target = connector_getbyname(connector->failover_all);
        if (target == nullptr)
            xlog(LOG_WARNING, "%s: connector %s has invalid failover_all connector `%s'\n", __func__, connector->name,
                 connector->failover_all);
    }
    if (target == nullptr || target->redirect == nullptr)
        return target;
    return connector_getbyname(target->redirect);
}

namespace {

void prefer(QE* qe, connector_t* connector)
{
    if (qe->preferredroute == nullptr)
        qe->preferredroute = pbuf_create(2, 2, PBUF_NOTOWNED);
    for (int i = 0; i < pbuf_size(qe->preferredroute); i++)
        if (pbuf_getat(qe->preferredroute, i) == connector)
            return;
    pbuf_append(qe->preferredroute, connector);
}

/* The stand-by instance of the connector the entry was received on. */
connectorchild_t* receiver_of(const QE* qe)
{
    const char* name = qe_option_get(qe, QE_KEY_CONNECTOR);
    connector_t* c = name != nullptr ? connector_getbyname(name) : nullptr;
    return c != nullptr ? c->dummychild : orphans_placeholder();
}

/* False (and no change) while the connector's queue moved within the
 * guard. */
bool may_reroute(connector_t* c, int orphan_unknown)
{
    time_t now = server_secs();
    mutex_guard guard(c->reroutelock);
    if (orphan_unknown)
        c->last_reroute = 0;
    if (c->last_reroute != 0 && now - c->last_reroute <= CONNECTOR_REROUTE_GUARD) {
        xlog(LOG_INFO, "%s: %s leave early, we've recently rerouted\n", __func__, c->name);
        return false;
    }
    c->last_reroute = now;
    return true;
}

/* Every entry of the connector's lists, in list order, taken out. */
void empty_lists(connector_t* c, pbuf_t* out)
{
    mutex_guard guard(c->queuelock);
    tree_foreach(
        c->queues,
        [](void* list, void* arg) {
            move_into(static_cast<pbuf_t*>(arg),
                      list_extractall(static_cast<list_t*>(list), [](void*, void*) { return 1; }, nullptr));
        },
        out);
}

}  // namespace

int connector_reroute_qe(QE* qe, reroute_arg_t* arg)
{
    connector_t* target = arg->failoverConnector;
    if (target != nullptr) {
        if (target != arg->origConnector && arg->origConnector != nullptr)
            prefer(qe, arg->origConnector);
        return connector_addqe(target, qe) == 0 ? 1 : 0;
    }
    int error = 0;
    auto route = qhooks().route;
    target = route != nullptr ? route(receiver_of(qe), qe, 0, &error) : nullptr;
    if (target != nullptr)
        return connector_addqe(target, qe) == 0 ? 1 : 0;
    /* A connector that only failed for a while (its instances sleep, or an
     * operator closed it) keeps what nothing else takes until it sends
     * again; only a connector that left the configuration orphans it. */
    if (!arg->orphan_unknown && arg->origConnector != nullptr) {
        xlog(LOG_DEBUG, "%s: qe `%s' has no other connector to go to, kept on %s\n", __func__, qe->id_s,
             arg->origConnector->name);
        connector_addqe(arg->origConnector, qe);
        return 0;
    }
    xlog(LOG_WARNING, "%s: qe `%s' has no connector to go to, orphaned\n", __func__, qe->id_s);
    orphan_add(qe, 1);
    return 0;
}

void connector_reroute_queue(connector_t* connector, int orphan_unknown)
{
    if (connector == nullptr || !may_reroute(connector, orphan_unknown))
        return;
    reroute_arg_t arg = {orphan_unknown, connector, connector_failover_target(connector),
                         pbuf_create(64, 64, PBUF_NOTOWNED)};
    empty_lists(connector, arg.to_reroute);
    if (auto takeheld = connectorqueue_get_hooks()->merge_takeheld)
        takeheld(connector, arg.to_reroute);
    int moved = 0;
    int total = pbuf_size(arg.to_reroute);
    for (int i = 0; i < total; i++)
        moved += connector_reroute_qe(static_cast<QE*>(pbuf_getat(arg.to_reroute, i)), &arg);
    xlog(LOG_INFO, "%s: %s moved %d of %d messages to %s\n", __func__, connector->name, moved, total,
         arg.failoverConnector != nullptr ? arg.failoverConnector->name : "their routes");
    pbuf_free(arg.to_reroute);
}
