/*
 * Builds the connector groups from the configuration and keeps them in one process-wide array. A
 * load first marks the known groups stale, then takes each section in turn: it finds or makes the
 * group, resets it, reads its type and then adds its members. Groups are reused in place, so a
 * pointer to one stays valid across reloads until connectorgroups_cleanup. The array lock comes
 * before a group's own lock, and building a group continues under the group lock alone.
 */
#include "routing/connectorgroup.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "model/confkeys.h"

namespace {

/* Every group ever built; the array (not the groups) under groups_lock,
 * which is taken before a group's own lock. */
pbuf_t* groups = nullptr;

// The mutex is made on first use; the language guarantees that concurrent first callers get the
// same one.
mutex_t* groups_lock()
{
    static mutex_t* lock = mutex_create2();
    return lock;
}

// The position of a name is its CONNECTORGROUP_TYPE_ value, so the order here must follow those
// constants.
constexpr const char* kTypeNames[] = {"LB", "FAILOVER"};

connectoritem_t* item_at(connectorgroup_t* group, int index)
{
    return static_cast<connectoritem_t*>(pbuf_getat(&group->items, index));
}

const char* group_name(const connectorgroup_t* group) { return vbuf_tostring(&group->name); }

// The caller must hold groups_lock. Names are compared exactly, including case.
connectorgroup_t* find_locked(const char* name)
{
    for (int i = 0; i < pbuf_size(groups); i++) {
        auto* group = static_cast<connectorgroup_t*>(pbuf_getat(groups, i));
        if (std::strcmp(group_name(group), name) == 0)
            return group;
    }
    return nullptr;
}

/* The group of that name, made and appended when new; returned locked. */
connectorgroup_t* take_group(const char* name)
{
    mutex_guard guard(groups_lock());
    if (groups == nullptr)
        groups = pbuf_create(4, 0, [](void* g) { connectorgroup_free(static_cast<connectorgroup_t*>(g)); });
    connectorgroup_t* group = find_locked(name);
    if (group != nullptr) {
        xlog(LOG_DEBUG2, "%s: find existing group `%s' at %p\n", "connectorgroup_create_one", name,
             static_cast<void*>(group));
        // The group is locked while the array lock is still held, and only the array lock is
        // released on return. Readers that wait for the group therefore see it only after
        // connectorgroup_create_one has filled it in.
        mutex_lock(group->lock);
        // Members and totals of the previous load are dropped here; otherwise a reload would add
        // the same connectors a second time.
        connectorgroup_init(group);
        return group;
    }
    group = connectorgroup_create();
    vbuf_append(&group->name, name);
    xlog(LOG_DEBUG2, "%s: creating new group `%s' at %p\n", "connectorgroup_create_one", name,
         static_cast<void*>(group));
    mutex_lock(group->lock);
    pbuf_append(groups, group);
    return group;
}

/* Sets the type from TYPE; false when it was not a known one. */
bool read_type(connectorgroup_t* group, conf_section_t* section)
{
    vbuf_t* text = nullptr;
    dynconf3_section_get_string_value(section, CONF_CONNECTORGROUP_TYPE, &text);
    // The text is copied because the buffer is destroyed before the comparison. A missing or empty
    // TYPE becomes an empty string and is treated as unknown.
    std::string type = vbuf_length(text) > 0 ? vbuf_tostring(text) : "";
    vbuf_destroy(text);
    bool known = true;
    if (type == kTypeNames[CONNECTORGROUP_TYPE_LB]) {
        group->type = CONNECTORGROUP_TYPE_LB;
    } else if (type == kTypeNames[CONNECTORGROUP_TYPE_FAILOVER]) {
        group->type = CONNECTORGROUP_TYPE_FAILOVER;
    } else {
        xlog(LOG_DEBUG, "%s: connector group `%s' has unknown type `%s', default to FAILOVER\n",
             "connectorgroup_create_one", group_name(group), type.c_str());
        group->type = CONNECTORGROUP_TYPE_FAILOVER;
        known = false;
    }
    xlog(LOG_DEBUG2, "%s: group `%s' has type %d\n", "connectorgroup_create_one", group_name(group), group->type);
    return known;
}

/* The weight after the colon of a member entry; 1 without colon. */
int parse_weight(const char* colon)
{
    if (colon == nullptr)
        return 1;
    char* end = nullptr;
    long weight = std::strtol(colon + 1, &end, 10);
    // A colon without a number after it, as in "A:" or "A:x", gives 0, which add_member then
    // refuses. "A:5x" gives 5.
    if (end == colon + 1)
        return 0;
    // The value is limited before it is narrowed to int, so a huge number stays huge and is
    // lowered to the maximum later instead of wrapping.
    if (weight > INT_MAX)
        return INT_MAX;
    return weight < INT_MIN ? INT_MIN : static_cast<int>(weight);
}

void add_member(connectorgroup_t* group, connector_t* connector, int weight)
{
    const char* name = group_name(group);
    if (weight < 1) {
        xlog(LOG_WARNING, "%s: group `%s' ignores connector %s as weight < 1\n", "connectorgroup_add", name,
             connector->name);
        return;
    }
    if (weight > CONNECTORGROUP_MAX_WEIGHT) {
        xlog(LOG_WARNING, "%s: connector `%s' in group `%s' given weight %d, lowered to %d\n", "connectorgroup_add",
             connector->name, name, weight, CONNECTORGROUP_MAX_WEIGHT);
        weight = CONNECTORGROUP_MAX_WEIGHT;
    }
    connectoritem_t* item = connectoritem_create();
    item->weight = weight;
    item->connector = connector;
    // Must be read before the append, since the gcd of the first member is its own weight.
    // Starting from the 1 set by connectorgroup_init would keep the gcd at 1 for good.
    bool first = pbuf_size(&group->items) == 0;
    pbuf_append(&group->items, item);
    if (weight > group->max_weight)
        group->max_weight = weight;
    group->total_weight += weight;
    xlog(LOG_DEBUG, "%s: adding connector `%s' with weight %d to group `%s', total weight %d\n", "connectorgroup_add",
         connector->name, weight, name, group->total_weight);
    // Weights 4 and 6, if within the maximum, give max_weight 6, total_weight 10 and gcd 2. A
    // failover group keeps the gcd of 1.
    if (group->type == CONNECTORGROUP_TYPE_LB)
        group->gcd = first ? weight : gcd(group->gcd, weight);
}

/* One CONNECTOR value of a section. */
void read_member(connectorgroup_t* group, const char* entry)
{
    xlog(LOG_DEBUG2, "%s: connector entry `%s'\n", "connectorgroup_create_one", entry);
    // Everything before the first colon is the connector name, so a name that contains a colon
    // cannot be given here.
    const char* colon = std::strchr(entry, ':');
    std::string name = colon != nullptr ? std::string(entry, colon) : std::string(entry);
    int weight = parse_weight(colon);
    connector_t* connector = connector_getbyname(name.c_str());
    // An unknown connector costs only its own entry: the other members are still read and the
    // return code is not touched.
    if (connector == nullptr) {
        xlog(LOG_ERROR, "%s: group `%s' uses connector `%s' which does not exist\n", "connectorgroup_create_one",
             group_name(group), name.c_str());
        return;
    }
    xlog(LOG_DEBUG2, "%s: group `%s' uses connector `%s' with weight %d\n", "connectorgroup_create_one",
         group_name(group), name.c_str(), weight);
    add_member(group, connector, weight);
}

// Called for the values of a section while the group is locked; values other than CONNECTOR are
// passed over.
void member_value(conf_value_t* value, conf_value_info_t* info)
{
    if (info->name != CONF_CONNECTORGROUP_CONNECTOR || value->string_value == nullptr)
        return;
    read_member(static_cast<connectorgroup_t*>(info->arg), vbuf_tostring(value->string_value));
}


}  // namespace

void connectorgroup_create_one(const char* name, conf_section_t* section, void* arg)
{
    auto* info = static_cast<cg_info_t*>(arg);
    connectorgroup_t* group = take_group(name);
    xlog(LOG_DEBUG2, "%s: create connector group `%s' at %p\n", "connectorgroup_create_one", name,
         static_cast<void*>(group));
    // The type has to be known before the members are read, because add_member keeps the gcd only
    // for a load-balancing group.
    bool known = read_type(group, section);
    dynconf3_section_foreach_value(section, member_value, group);
    if (!known && info->test)
        info->rc = -1;
    else
        group->flags &= ~CONNECTORGROUP_FLAG_STALE;
    // Releases the lock that take_group left held, so no path above may return early.
    mutex_unlock(group->lock);
}

// Euclid's algorithm: for 4 and 6 the pair goes to (6, 4), (4, 2) and (2, 0), giving 2. If one
// argument is 0 the other is returned.
int gcd(int a, int b)
{
    while (b != 0) {
        int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

connectorgroup_t* connectorgroup_create(void)
{
    auto* group = static_cast<connectorgroup_t*>(zek_calloc(1, sizeof(connectorgroup_t)));
    pbuf_init(&group->items, 4, 0, nullptr);
    vbuf_init0(&group->name);
    group->lock = mutex_create2();
    // Comes last because it clears items, which must be initialised by then.
    connectorgroup_init(group);
    return group;
}

void connectorgroup_free(connectorgroup_t* group)
{
    if (group == nullptr)
        return;
    pbuf_destroy(&group->items);
    vbuf_freeptr(&group->name);
    mutex_destroy(group->lock);
    zek_free(group);
}

// Resets what a load fills in and leaves name and lock alone, so that it can serve both new and
// reused groups. A group already in the array must be locked by the caller.
void connectorgroup_init(connectorgroup_t* group)
{
    if (group == nullptr)
        return;
    group->current = -1;
    group->flags = 0;
    group->gcd = 1;
    group->max_weight = 0;
    group->total_weight = 0;
    group->type = CONNECTORGROUP_TYPE_FAILOVER;
    pbuf_clear(&group->items);
}

// The item starts zeroed, without connector and with weight 0; add_member sets both.
connectoritem_t* connectoritem_create(void)
{
    return static_cast<connectoritem_t*>(zek_calloc(1, sizeof(connectoritem_t)));
}

int connectorgroup_create_all(dynconf3_t* dc3, int test)
{
    {
        mutex_guard guard(groups_lock());
        for (int i = 0; i < pbuf_size(groups); i++) {
            auto* group = static_cast<connectorgroup_t*>(pbuf_getat(groups, i));
            mutex_guard one(group->lock);
            // Rebuilding a group clears its flags. One that has no section in the new
            // configuration keeps the mark, and connectorgroup_get answers NULL for it although it
            // stays in the array.
            group->flags |= CONNECTORGROUP_FLAG_STALE;
        }
    }
    // The array lock is already released here, as take_group takes it again for each section.
    cg_info_t info = {test, 0};
    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTORGROUP, connectorgroup_create_one, &info);
    // Becomes -1 if a test load met an unknown type in any section, and later good sections do not
    // reset it.
    return info.rc;
}

connectorgroup_t* connectorgroup_get(const char* name)
{
    if (name == nullptr)
        return nullptr;
    mutex_guard guard(groups_lock());
    connectorgroup_t* group = find_locked(name);
    if (group == nullptr)
        return nullptr;
    mutex_guard one(group->lock);
    // The flag is read under the group's lock, but both locks are released on return, so the
    // caller must lock the group before using its members.
    return (group->flags & CONNECTORGROUP_FLAG_STALE) != 0 ? nullptr : group;
}

int xlp_gengroupinfo(connectorthread_t* /*ct*/, xlp_oh_t* oh)
{
    xlp_gengroupinfo_t info = {0, xgetsecs2(__func__), oh};
    mutex_guard guard(groups_lock());
    for (int i = 0; i < pbuf_size(groups); i++) {
        auto* group = static_cast<connectorgroup_t*>(pbuf_getat(groups, i));
        mutex_guard one(group->lock);
        // Each group is written as its name and type, followed by three options for each member.
        // Stale groups are listed too, as the flags are not looked at.
        xlp_option_addbuf(info.oh, XLP_KEY_NAME, &group->name);
        xlp_option_addint(info.oh, XLP_KEY_TYPE, group->type);
        for (int m = 0; m < pbuf_size(&group->items); m++) {
            connectoritem_t* item = item_at(group, m);
            // INSTANCE carries the member's position in the group, counted from 0, and PRIORITY
            // its weight.
            xlp_option_addint(info.oh, XLP_KEY_INSTANCE, m);
            xlp_option_add(info.oh, XLP_KEY_CONNECTORNAME, item->connector->name);
            xlp_option_addint(info.oh, XLP_KEY_PRIORITY, item->weight);
        }
    }
    return info.rc;
}

void connectorgroup_foreach(void (*callback)(vbuf_t* name, pbuf_t* members, void* arg), void* arg)
{
    if (callback == nullptr)
        return;
    mutex_guard guard(groups_lock());
    for (int i = 0; i < pbuf_size(groups); i++) {
        auto* group = static_cast<connectorgroup_t*>(pbuf_getat(groups, i));
        mutex_guard one(group->lock);
        // The callback gets the group's own name and member list, not copies, and runs with both
        // locks held. It must not keep the pointers for later use or wait for a thread that needs
        // either lock.
        callback(&group->name, &group->items, arg);
    }
}

void connectorgroups_cleanup(void)
{
    mutex_guard guard(groups_lock());
    pbuf_free(groups);
    // With the pointer reset, a later load starts a new array in take_group. Group pointers
    // obtained earlier must no longer be used.
    groups = nullptr;
}
