/*
 * Picks the connector of a group that gets the next message. The locked function walks the members
 * at most once, skipping removed and unusable ones, and falls back to the first candidate it met
 * when none is usable. The wrapper adds the lock, the GROUP option, the log lines and the
 * soft-limit pause. A round robin keeps its position and weight threshold in the group between
 * calls, so both change only under the group's lock.
 */
#include "routing/groupselect.h"

#include "base/log.h"
#include "base/timeutil.h"
#include "connector/connectorchild.h"
#include "model/confkeys.h"
#include "routing/queuelimit.h"

namespace {

connectoritem_t* item_at(connectorgroup_t* group, int index)
{
    return static_cast<connectoritem_t*>(pbuf_getat(&group->items, index));
}

const char* group_name(const connectorgroup_t* group) { return vbuf_tostring(&group->name); }

bool removed(connector_t* c) { return (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0; }

/* Whether one member can take the message: open, alive, and its queue
 * below the hard limit. */
bool usable(connector_t* c, int* err, int* soft)
{
    if ((connector_getflags(c, 1) & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0)
        return false;
    int state = connector_getstate(c);
    if (state == ZEKTHREADSTATE_ERROR || state == ZEKTHREADSTATE_DEAD)
        return false;
    switch (connector_queuesize_limit(c, nullptr)) {
    case CONNECTOR_QUEUE_FULL:
        // The code stays in *err even if a later member is chosen; only the unlocked entry
        // function resets it to 0.
        if (err != nullptr)
            *err = 17;
        return false;
    case CONNECTOR_QUEUE_SOFT:
        *soft = 1;
        return true;
    default:
        return true;
    }
}

/* Moves the index one member on; a weighted round robin lowers its
 * threshold at each wrap. */
int advance(connectorgroup_t* group, int index, int n)
{
    // A position left beyond the end of the members also comes back to 0. With weights 4 and 2 and
    // gcd 2, the threshold alternates between 4 and 2: the first member is taken at 4, both at 2,
    // which gives two messages to one.
    index = index + 1 >= n ? 0 : index + 1;
    if (group->type == CONNECTORGROUP_TYPE_LB && index == 0) {
        group->current_weight -= group->gcd;
        if (group->current_weight <= 0)
            group->current_weight = group->max_weight;
    }
    return index;
}

/* A failover choice prefers the members passed over before it, in
 * order, should the chosen one fail. */
void record_passed_over(connectorgroup_t* group, QE* qe, int index)
{
    // Choosing index 2 records members 0 and 1, in that order; choosing the first member leaves
    // nothing to record.
    if (qe == nullptr || index <= 0 || group->type != CONNECTORGROUP_TYPE_FAILOVER)
        return;
    if (qe_preferredroute(qe) == nullptr)
        qe_set_preferredroute(qe, pbuf_create(index, 0, PBUF_NOTOWNED));
    for (int i = 0; i < index; i++) {
        connector_t* c = item_at(group, i)->connector;
        xlog(LOG_DEBUG2, "%s: adding `%s' to preferred list of targets\n", "connectorgroup_get_next_target",
             c->name);
        pbuf_append(qe_preferredroute(qe), c);
    }
}

// Drops what an earlier choice left on the message, so its preferred routes cannot mix with those
// of this group. The list is emptied but kept for reuse.
void reset_routing(QE* qe)
{
    if (qe == nullptr)
        return;
    if (qe_preferredroute(qe) != nullptr)
        pbuf_clear(qe_preferredroute(qe));
    qe_option_delete(qe, QE_KEY_GROUP);
}

}  // namespace

connector_t* connectorgroup_get_next_target_locked(connectorgroup_t* group, QE* qe, int* err, int* soft_pause)
{
    reset_routing(qe);
    int n = pbuf_size(&group->items);
    // Failover starts at -1, so the first step lands on member 0 at each call; round robin goes on
    // after the last position.
    int index = group->type == CONNECTORGROUP_TYPE_LB ? group->current : -1;
    connector_t* target = nullptr;
    connector_t* second_best = nullptr;
    int soft = 0;
    for (int k = 0; k < n && target == nullptr; k++) {
        index = advance(group, index, n);
        connectoritem_t* item = item_at(group, index);
        if (group->type == CONNECTORGROUP_TYPE_LB && item->weight < group->current_weight)
            continue;
        connector_t* c = item->connector;
        if (removed(c))
            continue;
        if (second_best == nullptr)
            second_best = c;
        soft = 0;
        if (!usable(c, err, &soft))
            continue;
        target = c;
        record_passed_over(group, qe, index);
    }
    // Saved even when no member was usable, so the next call starts one further on.
    if (group->type == CONNECTORGROUP_TYPE_LB)
        group->current = index;
    // The fallback may be closed, dead or full; it is preferred to having no route. It carries no
    // soft pause and records no passed-over members.
    if (target == nullptr && second_best != nullptr) {
        xlog(LOG_DEBUG2, "%s: no perfect fit, will use `%s' as fallback\n", "connectorgroup_get_next_target",
             second_best->name);
        target = second_best;
        soft = 0;
    }
    if (soft_pause != nullptr)
        *soft_pause = target != nullptr ? soft : 0;
    return target;
}

connector_t* connectorgroup_get_next_target(connectorgroup_t* group, QE* qe, int* err)
{
    if (group == nullptr)
        return nullptr;
    int soft = 0;
    connector_t* target;
    {
        // The guard's scope ends before the log lines and the pause below.
        mutex_guard guard(group->lock);
        target = connectorgroup_get_next_target_locked(group, qe, err, &soft);
    }
    const char* id = qe != nullptr ? qe_id_s(qe) : "";
    if (target == nullptr) {
        xlog_group(&group->name, "Found no valid route for message %s\n", id);
        return nullptr;
    }
    if (qe != nullptr)
        qe_option_replace(qe, QE_KEY_GROUP, group_name(group));
    if (err != nullptr)
        *err = 0;
    xlog_group(&group->name, "Routing message %s to %s\n", id, target->name);
    if (soft)
        xpause(CONNECTOR_SOFT_PAUSE_MS);
    return target;
}
