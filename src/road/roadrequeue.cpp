/*
 * Puts failed entries back on a queue or ends them, and moves a whole connector's queue elsewhere.
 * A single failure enters at connector_retryqe, which takes the entry off its queue, raises its
 * try count, stamps a hold time, picks a connector and queues it there. A whole queue enters at
 * connector_reroute_queue, which passes a time guard, gathers queued and held entries in one list
 * and hands them one by one to connector_reroute_qe. The retry path reads the connector's
 * failover, the queue move its failover_all, so the two can lead to different connectors.
 */
#include "road/roadrequeue.h"

#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "connector/connectorqueue.h"
#include "connector/connectorrequeue.h"
#include "connector/orphans.h"
#include "daemon/zekd.h"
#include "model/xlp.h"
#include "road/roadmerge.h"
#include "road/roadorphans.h"
#include "road/roadreport.h"
#include "road/roadroute.h"
#include "road/roadterminate.h"
#include "routing/routeselect.h"

namespace {

// The microseconds are dropped, so the reroute guard compares whole seconds.
time_t server_secs()
{
    time_t secs = 0;
    int usecs = 0;
    connector_requeue_time(&secs, &usecs);
    return secs;
}

bool has_flag2(connector_t* c, int bit) { return (connector_getflags(c, 1) & bit) != 0; }

void terminate(connectorchild_t* cc, QE* qe, int event, int status, const char* text)
{
    // Flags and error go as 0, so the text alone tells why the entry ended.
    connector_terminateqe2(cc, qe, static_cast<connector_event_t>(event), 0, status, 0, text);
}

/* The entry is never sent twice: transaction mode, logins and entries
 * the bind proxy routed to one instance fail at once. */
bool never_retried(const QE* qe)
{
    // A missing message mode reads as -1 and a missing type as normal, so an entry without these
    // options stays open to retries.
    return qe_option_getint(qe, QE_KEY_MESSAGEMODE, -1) == 2 ||
           qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) == XLP_MSGTYPE_LOGIN ||
           (qe->flags & QE_FLAG_INSTANCE) != 0;
}

/* now + holddelay on the server clock. */
struct timeval hold_until(const connectorchild_t* cc)
{
    time_t secs = 0;
    int usecs = 0;
    connector_requeue_time(&secs, &usecs);
    struct timeval at = {secs + cc->holddelay.tv_sec, usecs + cc->holddelay.tv_usec};
    // The carry must be taken before the remainder: 0.7 s on the clock plus a hold of 0.5 s gives
    // 1200000 microseconds, which becomes one more second and 200000.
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
    // The flag is read from the connector chosen so far, so after a successful failover lookup it
    // is the failover's setting that counts, not that of the instance's own connector.
    if (has_flag2(target, CONNECTOR_FLAGBIT_REROUTE_ON_FAIL)) {
        int error = 0;
        // Routing that finds nothing is no failure here: the target chosen above stays, and the
        // error code is not looked at.
        connector_t* routed = road_queue_target(cc, qe, 0, &error);
        if (routed != nullptr)
            target = routed;
    }
    return target;
}

void retry_parts(connectorchild_t* cc, QE* joined)
{
    // The list is detached from the joined entry first, so that freeing the joined entry at the
    // end cannot reach parts that were already handed on.
    pbuf_t* parts = qe_parts(joined);
    qe_set_parts(joined, nullptr);
    for (int i = 0; i < pbuf_size(parts); i++)
        connector_retryqe(cc, static_cast<QE*>(pbuf_getat(parts, i)));
    // connector_retryqe has consumed the parts by now, so the list must be freed without its
    // elements.
    parts->func_free = PBUF_NOTOWNED;
    pbuf_free(parts);
    qe_free2(joined, 0);
}

}  // namespace

/* Retries. */

void connector_retryqe(connectorchild_t* cc, QE* qe)
{
    if (qe == nullptr)
        return;
    connector_t* c = cc->connector;
    xlog(LOG_DEBUG, "%s: %s qe `%s' parts %d try %d of %d holddelay %ld.%06ld\n", __func__, cc->nameno, qe_id_s(qe),
         pbuf_size(qe_parts(qe)), qe->tries + 1, c->qemaxtries, static_cast<long>(cc->holddelay.tv_sec),
         static_cast<long>(cc->holddelay.tv_usec));
    if (pbuf_size(qe_parts(qe)) > 0) {
        retry_parts(cc, qe);
        return;
    }
    // The attempt that just failed is counted by the + 1: with qemaxtries 3, an entry with tries 0
    // or 1 is queued again and one with tries 2 ends. A limit of 0 or less means no limit.
    if ((c->qemaxtries > 0 && qe->tries + 1 >= c->qemaxtries) || never_retried(qe)) {
        connector_queue_delete(cc, qe);
        qe_set_post_response(qe, nullptr);
        terminate(cc, qe, CONNECTOR_EVENT_SEND, XLP_STATUS_FAILED, "maxtries reached");
        return;
    }
    connector_queue_delete(cc, qe);
    qe->tries++;
    // The plug-in sees the raised try count, but the hold time and target are not yet set.
    if (auto result = connector_plugins()->result)
        result(cc, PLUGIN_FUNC_AFTER_SEND, qe, CONNECTOR_PLUGIN_STATUS_RETRY, nullptr);
    struct timeval until = hold_until(cc);
    qe_set_holduntil(qe, until.tv_sec, static_cast<int>(until.tv_usec));
    connector_t* target = retry_target(cc, qe);
    // The offset belongs to the connector that will hold the entry, so it can only be read after
    // the target is final.
    qe->retry_offset = connector_get_retry_offset(target);
    // Reported before the entry is handed to the target, while this function still holds it.
    road_entry_requeued(target, qe, XLP_STATUS_QUEUED);
    connector_add_to_user(target, qe, zekd.persistfiles, 0);
}

/* Failover and rerouting. */

connector_t* connector_failover_target(connector_t* connector)
{
    if (connector == nullptr)
        return nullptr;
    connector_t* target = nullptr;
    // Failing over to itself wins over a configured failover_all name.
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
    // One redirect step is followed, without looking at a redirect of the connector found.
    return connector_getbyname(target->redirect);
}

namespace {

// Adds the connector to the entry's preferred routes once; the list refers to connectors without
// owning them.
void prefer(QE* qe, connector_t* connector)
{
    if (qe_preferredroute(qe) == nullptr)
        qe_set_preferredroute(qe, pbuf_create(2, 2, PBUF_NOTOWNED));
    for (int i = 0; i < pbuf_size(qe_preferredroute(qe)); i++)
        if (pbuf_getat(qe_preferredroute(qe), i) == connector)
            return;
    pbuf_append(qe_preferredroute(qe), connector);
}

/* False (and no change) while the connector's queue moved within the
 * guard. */
bool may_reroute(connector_t* c, int orphan_unknown)
{
    time_t now = server_secs();
    mutex_guard guard(c->reroutelock);
    // Clearing the stamp lets a removed connector pass the test below; the new stamp is still set,
    // so a later ordinary reroute is held back as usual.
    if (orphan_unknown)
        c->last_reroute = 0;
    // With a guard of 4, a move at second 100 refuses another at 104 and allows one at 105.
    if (c->last_reroute != 0 && now - c->last_reroute <= CONNECTOR_REROUTE_GUARD) {
        xlog(LOG_INFO, "%s: %s leave early, we've recently rerouted\n", __func__, c->name);
        return false;
    }
    c->last_reroute = now;
    return true;
}

}  // namespace

int connector_reroute_qe(QE* qe, reroute_arg_t* arg)
{
    connector_t* target = arg->failoverConnector;
    if (target != nullptr) {
        // The connector being left becomes a preferred route of the entry, unless the connector
        // fails over to itself.
        if (target != arg->origConnector && arg->origConnector != nullptr)
            prefer(qe, arg->origConnector);
        return connector_addqe(target, qe) == 0 ? 1 : 0;
    }
    int error = 0;
    target = road_queue_target(orphans_owner(qe), qe, 0, &error);
    if (target != nullptr)
        return connector_addqe(target, qe) == 0 ? 1 : 0;
    /* A connector that only failed for a while (its instances sleep, or an
     * operator closed it) keeps what nothing else takes until it sends
     * again; only a connector that left the configuration orphans it. */
    if (!arg->orphan_unknown && arg->origConnector != nullptr) {
        xlog(LOG_DEBUG, "%s: qe `%s' has no other connector to go to, kept on %s\n", __func__, qe_id_s(qe),
             arg->origConnector->name);
        connector_addqe(arg->origConnector, qe);
        return 0;
    }
    xlog(LOG_WARNING, "%s: qe `%s' has no connector to go to, orphaned\n", __func__, qe_id_s(qe));
    orphan_add(qe, 1);
    return 0;
}

void connector_reroute_queue(connector_t* connector, int orphan_unknown)
{
    if (connector == nullptr || !may_reroute(connector, orphan_unknown))
        return;
    // The failover target is looked up once, so all entries of this move see the same choice.
    reroute_arg_t arg = {orphan_unknown, connector, connector_failover_target(connector),
                         pbuf_create(64, 64, PBUF_NOTOWNED)};
    connector_queue_takeall(connector, arg.to_reroute);
    int queued = pbuf_size(arg.to_reroute);
    connector_merge_takeheld(connector, arg.to_reroute);
    int moved = 0;
    int total = pbuf_size(arg.to_reroute);
    /* Routing a large queue again takes seconds: every entry counts in
     * the total of all queues until it is placed, or clients would be
     * accepted past MAXTOTALQUEUESIZE meanwhile. */
    connector_queue_moving(total - queued);
    // Only the held entries were added to the count above, while this loop takes one off per
    // entry: with 10 queued and 3 held, 3 are added and 13 taken off. The balance therefore rests
    // on connector_queue_takeall counting its own 10.
    for (int i = 0; i < total; i++) {
        moved += connector_reroute_qe(static_cast<QE*>(pbuf_getat(arg.to_reroute, i)), &arg);
        connector_queue_moving(-1);
    }
    xlog(LOG_INFO, "%s: %s moved %d of %d messages to %s\n", __func__, connector->name, moved, total,
         arg.failoverConnector != nullptr ? arg.failoverConnector->name : "their routes");
    pbuf_free(arg.to_reroute);
}
