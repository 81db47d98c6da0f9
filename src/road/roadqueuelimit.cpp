#include "road/roadqueuelimit.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

#include "base/log.h"
#include "base/str.h"
#include "base/timeutil.h"
#include "base/vbuf.h"
#include "connector/connectorqueue.h"

namespace {

std::atomic<int> report_queue_default{CONNECTOR_REPORT_QUEUE_DEFAULT};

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
    struct timeval holduntil;
    qe_holduntil(qe, &holduntil);
    if (timercmp(&holduntil, &count->now, >))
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
    list_t* queue = connector_getqueue_of(connector, qe, 0);
    int bound = report_queue_default.load();
    int waiting = list_size(queue);
    /* Reports held back by DLR_DELAY are not a backlog of the client:
     * at a steady rate a second's worth of them always waits. */
    if (waiting >= bound)
        waiting -= held_entries(queue);
    if (waiting < bound)
        return connector_maxqueuesize_reached(connector, now);
    xlog(LOG_DEBUG, "%s: %s %d entries wait for `%s', a report can't be routed here\n", __func__, connector->name,
         waiting, xgetnotnull(qe_option_get(qe, QE_KEY_XUSERNAME)));
    return 1;
}

void connector_set_report_queue_default(int limit)
{
    report_queue_default.store(limit);
    last_walk = {nullptr, {0, 0}, 0};
}
