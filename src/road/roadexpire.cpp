#include "road/roadexpire.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/log.h"
#include "base/profiling.h"
#include "connector/connectorrequeue.h"
#include "connector/roadhooks.h"
#include "model/xlp.h"
#include "road/roaddomain.h"
#include "road/roadorphans.h"
#include "road/roadterminate.h"

namespace {

bool has_flag2(connector_t* c, int bit)
{
    int f[3];
    connector_get_all_flags(c, f);
    return (f[1] & bit) != 0;
}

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
    connector_queue_extractall(info->connector, take_expired, info, info->result);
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

void connector_doexpire(connector_t* connector, QE* qe)
{
    connector_terminateqe2(connector->dummychild, qe, CONNECTOR_EVENT_EXPIRE, 0, XLP_STATUS_EXPIRED, 0, nullptr);
}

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
    for (int i = 0; i < count; i++)
        connector_doexpire(connector, static_cast<QE*>(pbuf_getat(info.result, i)));
    pbuf_free(info.result);
    return count;
}

void connector_checkexpire(void)
{
    profiling_t watch;
    profiling_init(&watch);
    profiling_start(&watch);
    time_t now = 0;
    int usecs = 0;
    connector_requeue_time(&now, &usecs);
    int count = 0;
    for (connector_t* c : all_connectors())
        if (!removed(c))
            count += connector_checkexpire_one(c, now);
    if (count > 0)
        record_expiry_time(&watch, count);
    profiling_release(&watch);
}

void road_queues_install(void)
{
    static const connector_road_queues_t queues = {connector_checkexpire, orphans_expire, orphans_reroute,
                                                   connector_getmailqe_match, connector_domain_addr_ok};
    connector_road_hooks_t hooks = {};
    hooks.queues = &queues;
    connector_install_road_hooks(&hooks);
}
