#include "connector/connectorlimits.h"

#include <atomic>
#include <climits>
#include <ctime>
#include <thread>
#include <chrono>

#include "base/log.h"
#include "base/timeutil.h"
#include "base/mutex.h"
#include "base/vbuf.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"

namespace {

/* Raises a VP below the user's min_vp (or none) and lowers one above its
 * max_vp; bounds of 0 or less are unset. */
void apply_user_bounds(connectorchild_t* cc, int* vp, const char** source)
{
    if (connector_get_access_hooks()->au_vp_limits == nullptr)
        return;
    int min_vp = 0, max_vp = 0;
    {
        mutex_guard guard(cc->userlock);
        if (cc->au == nullptr)
            return;
        connector_get_access_hooks()->au_vp_limits(cc->au, &min_vp, &max_vp);
    }
    if (min_vp > 0 && (*vp == INT_MIN || *vp < min_vp)) {
        *vp = min_vp;
        *source = "user minimum";
    }
    if (max_vp > 0 && *vp != INT_MIN && *vp > max_vp) {
        *vp = max_vp;
        *source = "user maximum";
    }
}

}  // namespace

int connector_checkvp(connectorchild_t* cc, QE* qe, int vp)
{
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr)
        return 0;
    connector_t* c = cc->connector;
    if (c->force_vp == CONNECTOR_FORCE_VP_CLEAR) {
        qe_option_delete(qe, QE_KEY_VP);
        xlog_cb(connectorchild_logcheck, cc, c->rotate_params, LOG_DEBUG, "%s: %s Clearing the VP\n", __func__,
                cc->nameno);
        return 0;
    }
    const char* source = "message";
    if (c->force_vp >= 0) {
        vp = c->force_vp;
        source = "forced";
    } else {
        if (vp == INT_MIN && c->default_vp >= 0) {
            vp = c->default_vp;
            source = "default";
        }
        apply_user_bounds(cc, &vp, &source);
    }
    if (vp == INT_MIN) {
        qe_option_delete(qe, QE_KEY_VP);
        return 0;
    }
    qe_option_replaceint(qe, QE_KEY_VP, vp);
    xlog_cb(connectorchild_logcheck, cc, c->rotate_params, LOG_DEBUG, "%s: %s Using %s vp = %d\n", __func__,
            cc->nameno, source, vp);
    return 0;
}

int connector_get_vp(connector_t* connector, QE* qe)
{
    int vp = qe_option_getint(qe, QE_KEY_VP, INT_MIN);
    if (connector != nullptr && connector->max_vp >= 0 && vp > connector->max_vp)
        vp = connector->max_vp;
    return vp;
}

int cc_check_credits(connectorchild_t* cc, int npdus, const char* column)
{
    if (cc == nullptr || connector_get_access_hooks()->access_checkcredit_for_pdus == nullptr)
        return 0;
    int code = connector_get_access_hooks()->access_checkcredit_for_pdus(cc, npdus, column);
    if (code == 0)
        return 0;
    vbuf_t name;
    vbuf_init0(&name);
    {
        mutex_guard guard(cc->userlock);
        vbuf_append(&name, cc->username);
    }
    connector_log(LOG_INFO, CONNECTOR_EVENT_RECEIVE, cc, logdata_create2(0, code, vbuf_tostring(&name)));
    vbuf_freeptr(&name);
    return code;
}

namespace {

std::atomic<int> report_queue_default{CONNECTOR_REPORT_QUEUE_DEFAULT};

/* The check against a hard limit (-1: none) and the soft one. */
int limit_check(connector_t* connector, int hard, time_t* now)
{
    if (connector == nullptr || (hard < 0 && connector->maxqueuesize_soft < 0))
        return CONNECTOR_QUEUE_OK;
    time_t t = now != nullptr ? *now : 0;
    if (t == 0) {
        t = time(nullptr);
        if (now != nullptr)
            *now = t;
    }
    int size = connector_queuesize(connector, t, 1);
    if (hard >= 0 && size >= hard) {
        xlog(LOG_DEBUG, "%s: %s current queue size %d >= max %d, message can't be routed here\n", __func__,
             connector->name, size, hard);
        return CONNECTOR_QUEUE_FULL;
    }
    if (connector->maxqueuesize_soft >= 0 && size >= connector->maxqueuesize_soft) {
        xlog(LOG_DEBUG, "%s: %s current queue size %d >= soft max %d, pausing\n", __func__, connector->name, size,
             connector->maxqueuesize_soft);
        return CONNECTOR_QUEUE_SOFT;
    }
    return CONNECTOR_QUEUE_OK;
}

/* The walk that counts the entries of a queue held until later (reports
 * held by DLR_DELAY); now as the time the holds are compared with. */
struct HeldCount {
    struct timeval now;
    int held;
};

void count_held(void* item, void* arg)
{
    auto* count = static_cast<HeldCount*>(arg);
    const QE* qe = static_cast<const QE*>(item);
    if (timercmp(&qe->holduntil, &count->now, >))
        count->held++;
}

/* The count of the queue a thread last walked, kept for a few
 * milliseconds: a report source routes thousands a second to one client,
 * and the walk is over the whole queue. */
struct LastWalk {
    const list_t* queue;
    struct timeval at;
    int held;
};
thread_local LastWalk last_walk = {nullptr, {0, 0}, 0};

/* The entries of queue held until later. */
int held_entries(list_t* queue)
{
    constexpr long kReuseUsecs = 10000;
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    struct timeval now = {secs, usecs};
    long age = (now.tv_sec - last_walk.at.tv_sec) * 1000000L + (now.tv_usec - last_walk.at.tv_usec);
    if (queue == last_walk.queue && age >= 0 && age < kReuseUsecs)
        return last_walk.held;
    HeldCount count = {now, 0};
    list_foreach(queue, count_held, &count);
    last_walk = {queue, now, count.held};
    return count.held;
}

int reached(int limit)
{
    if (limit == CONNECTOR_QUEUE_SOFT)
        std::this_thread::sleep_for(std::chrono::milliseconds(CONNECTOR_SOFT_PAUSE_MS));
    return limit == CONNECTOR_QUEUE_FULL ? 1 : 0;
}

}  // namespace

int connector_queuesize_limit(connector_t* connector, time_t* now)
{
    return limit_check(connector, connector != nullptr ? connector->maxqueuesize : -1, now);
}

int connector_maxqueuesize_reached(connector_t* connector, time_t* now)
{
    return reached(connector_queuesize_limit(connector, now));
}

int connector_report_queue_full(connector_t* connector, const QE* qe, time_t* now)
{
    if (connector == nullptr)
        return 0;
    if (connector->maxqueuesize >= 0 || qe == nullptr)
        return connector_maxqueuesize_reached(connector, now);
    char keystore[64];
    vbuf_t key;
    vbuf_initbuf(&key, keystore, sizeof keystore);
    connector_queuekey(connector, qe, &key);
    list_t* queue = connector_getqueue_for(connector, &key, 0);
    vbuf_freeptr(&key);
    int bound = report_queue_default.load();
    int waiting = list_size(queue);
    /* Reports held back by DLR_DELAY are not a backlog of the client:
     * at a steady rate a second's worth of them always waits. */
    if (waiting >= bound)
        waiting -= held_entries(queue);
    if (waiting < bound)
        return connector_maxqueuesize_reached(connector, now);
    xlog(LOG_DEBUG, "%s: %s %d entries wait for `%s', a report can't be routed here\n", __func__, connector->name,
         waiting, vbuf_tostring(&qe->xusername));
    return 1;
}

void connector_set_report_queue_default(int limit)
{
    report_queue_default.store(limit);
    last_walk = {nullptr, {0, 0}, 0};
}
