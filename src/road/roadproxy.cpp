/*
 * Picks the partner through which a message from a proxy session goes on, taking the session's
 * entries in rotation. proxy_route asks proxy_nextroutingtarget for a connector and an instance
 * number and turns them into an instance. The choice combines the concatenation memory with a
 * search under the proxy lock, which also guards the rotation position info->current.
 */
#include "road/roadproxy.h"

#include "base/mutex.h"
#include "connector/cclog.h"
#include "model/qeutil.h"
#include "road/roadproxytype.h"
#include "routing/cmr.h"

namespace {

/* The first usable entry after current, wrapping, each once; the caller
 * holds the proxy lock. -1 when none. */
int proxy_find_entry(connectorchild_t* cc, connector_t* wanted)
{
    proxyinfo_t* info = cc->proxyinfo;
    int n = pbuf_size(info->entries);
    // Steps 1 to n reach the current entry last: with n = 3 and current = 1 the order is 2, 0, 1.
    // A single usable partner is thus found again each time.
    for (int step = 1; step <= n; step++) {
        int index = (info->current + step) % n;
        auto* e = static_cast<proxyentryinfo_t*>(pbuf_getat(info->entries, index));
        if (wanted != nullptr && e->connector != wanted)
            continue;
        connectorchild_t* partner = connector_getchild(e->connector, e->instance);
        if (partner == nullptr) {
            CCLOG(cc, LOG_DEBUG2, "entry %d is %s,%d which is null\n", index, e->connector->name, e->instance);
            continue;
        }
        if ((cc_getproxyflags(partner) & PROXY_FLAG_DISCONNECTING) || !proxy_state_linked(cc_getproxystate(partner)))
            continue;
        // Moved only on success, so a failed search leaves the rotation where it was.
        info->current = index;
        return index;
    }
    return -1;
}

}  // namespace

connectorchild_t* proxy_route(connectorchild_t* cc, QE* qe)
{
    if (cc_getproxystate(cc) == PROXY_FREE)
        return nullptr;
    int instance = -1;
    connector_t* target = proxy_nextroutingtarget(cc, qe, &instance, nullptr);
    return target != nullptr ? connector_getchild(target, instance) : nullptr;
}

connector_t* proxy_nextroutingtarget(connectorchild_t* cc, QE* qe, int* instance, connector_t* wanted)
{
    proxyinfo_t* info = cc->proxyinfo;
    if (info == nullptr)
        return nullptr;
    // Asked before the proxy lock is taken, and not at all when the caller names a connector.
    connector_t* kept = wanted == nullptr ? cmr_route(cc, qe) : nullptr;
    connector_t* target = nullptr;
    {
        mutex_guard guard(info->lock);
        int n = pbuf_size(info->entries);
        if (n == 0) {
            CCLOG(cc, LOG_DEBUG2, "no more target entries\n");
            return nullptr;
        }
        int index = -1;
        if (qe_option_get(qe, QE_KEY_MMS) != nullptr) {
            // An entry with this option uses the current index without advancing the rotation; an
            // index out of range becomes 0.
            index = info->current >= 0 && info->current < n ? info->current : 0;
        } else {
            // The list may have shrunk since the last choice. A negative position becomes n - 1,
            // so that the search begins at index 0.
            if (info->current >= n)
                info->current = 0;
            else if (info->current < 0)
                info->current = n - 1;
            CCLOG(cc, LOG_DEBUG2, "checking among %d entries, starting at %d\n", n, info->current);
            if (wanted != nullptr) {
                index = proxy_find_entry(cc, wanted);
            } else {
                if (kept != nullptr) {
                    CCLOG(cc, LOG_DEBUG2, "CMR wants connector %s\n", kept->name);
                    index = proxy_find_entry(cc, kept);
                }
                // A remembered connector without a usable instance does not stop the message: any
                // partner is then accepted. A wanted connector has no such fallback.
                if (index < 0)
                    index = proxy_find_entry(cc, nullptr);
            }
        }
        if (index < 0)
            return nullptr;
        auto* e = static_cast<proxyentryinfo_t*>(pbuf_getat(info->entries, index));
        target = e->connector;
        if (instance != nullptr)
            *instance = e->instance;
    }
    // Records the choice after the lock is released, so that later parts can be led to the same
    // connector.
    cmr_add(qe, cc->connector, target);
    return target;
}
