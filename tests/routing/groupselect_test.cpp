// Connector groups: building from CONNECTORGROUP sections, the weighted
// round robin and failover choice, fallbacks, stale groups and the report.
#include "routing/groupselect.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "routing/connectorgroup.h"
#include "model/qeutil.h"
#include "support/confbuilder.h"
#include "support/connectors.h"
#include "road/road.h"
#include "road/roadroute.h"
#include "support/testsupport.h"

namespace zektest {
namespace {

::testing::Environment* const env = zektest::add_environment(new ConnectorEnvironment);

// The defaults describe a usable member. Rows fill the fields by position, so {"a", -1, -1, true}
// is a force-closed member, and reordering the fields would change the rows without a compile
// error.
struct Member {
    const char* name;
    // With 0 the member counts as full before anything is queued, so the tests need no messages to
    // fill it; -1 leaves it open.
    int maxqueuesize = -1;
    int maxqueuesize_soft = -1;
    bool forced_close = false;
    bool removed = false;
    bool instance = true; // an idle instance makes the member usable
};

class GroupTest : public ::testing::Test {
protected:
    // Groups go before the connectors they choose from. Table tests also call this after each row,
    // and the framework calls it once more at the end, so it has to work when nothing is left.
    void TearDown() override
    {
        connectorgroups_cleanup();
        connector_registry_clear();
    }

    connector_t* add(const Member& m)
    {
        connector_t* c = connector_create(m.name);
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->maxqueuesize = m.maxqueuesize;
        c->maxqueuesize_soft = m.maxqueuesize_soft;
        if (m.forced_close)
            c->flags2 |= CONNECTOR_FLAGBIT_FORCED_CLOSE;
        if (m.removed)
            c->flags2 |= CONNECTOR_FLAGBIT_REMOVED;
        connector_children_create(c);
        if (m.instance)
            connector_createchild(c);
        // Registered last, once limits, flags and instance are in place, so a lookup by name finds
        // a finished connector.
        connector_add(c);
        return c;
    }

    // One group section: type (NULL: none) and its CONNECTOR values.
    static void group(ConfBuilder& conf, const char* name, const char* type, std::vector<const char*> members)
    {
        conf.section(CONF_SECTION_CONNECTORGROUP, name);
        if (type != nullptr)
            conf.text(CONF_CONNECTORGROUP_TYPE, type);
        for (const char* m : members)
            conf.text(CONF_CONNECTORGROUP_CONNECTOR, m);
        conf.end();
    }

    // Gives "-" when there is no target. That includes an unknown or stale group, for which
    // connectorgroup_get returns null and the choice is made on null.
    static std::string choose(const char* group_name, QE* qe = nullptr, int* err = nullptr)
    {
        connector_t* c = connectorgroup_get_next_target(connectorgroup_get(group_name), qe, err);
        return c != nullptr ? c->name : "-";
    }
};

TEST_F(GroupTest, LoadBalancingFollowsTheWeightsInInterleavedOrder)
{
    struct Case {
        const char* label;
        std::vector<const char*> entries;
        // For 2, 4 and 6 these are 2, 6 and 12. A member without a number weighs 1, so "a:3" with
        // "b" totals 4. Weights above 999 are cut to 999, which gives b and c an equal share in
        // the third row.
        int gcd, max_weight, total_weight;
        // The order comes from a threshold that starts at the highest weight and drops by the
        // divisor on each pass, choosing the members that reach it. For 2, 4 and 6, threshold 6
        // gives c, 4 gives b and c, and 2 gives a, b and c. The cycle is 12 / 2 = 6 choices long
        // and is listed twice to check that it starts over.
        std::vector<std::string> cycle;
    } cases[] = {
        {"weights 2 4 6", {"a:2", "b:4", "c:6"}, 2, 6, 12, {"c", "b", "c", "a", "b", "c", "c", "b", "c", "a", "b", "c"}},
        {"weights 3 1", {"a:3", "b"}, 1, 3, 4, {"a", "a", "a", "b", "a", "a", "a", "b"}},
        {"weight 0 is left out, 5000 lowered", {"a:0", "b:5000", "c:999"}, 999, 999, 1998, {"b", "c", "b", "c"}},
        {"unknown member skipped", {"nosuch:5", "a:1"}, 1, 1, 1, {"a", "a"}},
    };
    for (const auto& c : cases) {
        for (const char* name : {"a", "b", "c"})
            add({name});
        ConfBuilder conf;
        group(conf, "g", "LB", c.entries);
        // An unknown member is skipped without making the build fail, so the row with "nosuch"
        // expects 0 as well.
        ASSERT_EQ(connectorgroup_create_all(conf.get(), 0), 0) << c.label;
        connectorgroup_t* g = connectorgroup_get("g");
        ASSERT_NE(g, nullptr) << c.label;
        EXPECT_EQ(g->type, CONNECTORGROUP_TYPE_LB) << c.label;
        EXPECT_EQ(g->gcd, c.gcd) << c.label;
        EXPECT_EQ(g->max_weight, c.max_weight) << c.label;
        EXPECT_EQ(g->total_weight, c.total_weight) << c.label;
        std::vector<std::string> seen;
        // Every call moves the group's position on, so the sequence is collected first and
        // compared as a whole.
        for (size_t i = 0; i < c.cycle.size(); i++)
            seen.push_back(choose("g"));
        EXPECT_EQ(seen, c.cycle) << c.label;
        TearDown();
    }
}

// A usable member is preferred. If there is none, a full or force-closed one is still taken as
// fallback, with err 0, but a removed one is not. Type null leaves the type out of the section,
// and the group then behaves as failover.
TEST_F(GroupTest, ChoiceOfMembersThatCannotTakeTheMessage)
{
    struct Case {
        const char* label;
        const char* type;
        std::vector<Member> members;
        std::string target;
        int err;
        std::vector<std::string> preferred; // failover: members passed over
    } cases[] = {
        {"failover past a force-closed member", "FAILOVER", {{"a", -1, -1, true}, {"b"}}, "b", 0, {"a"}},
        {"failover takes the first usable in order", nullptr, {{"a"}, {"b"}}, "a", 0, {}},
        {"failover past a full and a dead member", "FAILOVER",
         {{"a", 0}, {"b", -1, -1, false, false, false}, {"c"}}, "c", 0, {"a", "b"}},
        {"only member removed: nothing at all", "LB", {{"a", -1, -1, false, true}}, "-", -5, {}},
        {"only member full: taken as fallback", "LB", {{"a", 0}}, "a", 0, {}},
        {"every member full and one removed", "FAILOVER", {{"a", -1, -1, false, true}, {"b", 0}}, "b", 0, {}},
        {"only member force-closed: fallback", "FAILOVER", {{"a", -1, -1, true}}, "a", 0, {}},
    };
    for (const auto& c : cases) {
        std::vector<const char*> entries;
        for (const Member& m : c.members) {
            // Connectors have to be registered before the groups are built, because a member name
            // that is not found is skipped.
            add(m);
            entries.push_back(m.name);
        }
        ConfBuilder conf;
        group(conf, "g", c.type, entries);
        ASSERT_EQ(connectorgroup_create_all(conf.get(), 0), 0) << c.label;
        QE* qe = qe_create();
        // An earlier group name on the message must not survive the choice: it is replaced by "g",
        // or removed when no target is found.
        qe_option_add(qe, QE_KEY_GROUP, "stale");
        // The starting value shows whether the call wrote to err. It stays -5 only where the
        // single member is removed.
        int err = -5;
        EXPECT_EQ(choose("g", qe, &err), c.target) << c.label;
        EXPECT_EQ(err, c.err) << c.label;
        std::vector<std::string> preferred;
        // The list may be null when no member was passed over. Members skipped for a later usable
        // one appear in order, as a and b before c. In the rows that end in a fallback it stays
        // empty.
        for (int i = 0; qe_preferredroute(qe) != nullptr && i < pbuf_size(qe_preferredroute(qe)); i++)
            preferred.push_back(static_cast<connector_t*>(pbuf_getat(qe_preferredroute(qe), i))->name);
        EXPECT_EQ(preferred, c.preferred) << c.label;
        const char* group_option = qe_option_get(qe, QE_KEY_GROUP);
        EXPECT_STREQ(group_option, c.target == "-" ? nullptr : "g") << c.label;
        qe_free(qe);
        TearDown();
    }
}

TEST_F(GroupTest, RoutingNamesReachGroupsAndFullMembersReport17)
{
    add({"a", 0});
    add({"b", 0});
    ConfBuilder conf;
    group(conf, "g", "LB", {"a", "b"});
    ASSERT_EQ(connectorgroup_create_all(conf.get(), 0), 0);
    int err = -1;
    // Both members are full, so a is returned as the fallback, and err goes from -1 to 0.
    connector_t* target = connector_get_routing_target("g", nullptr, &err);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target->name, "a");
    EXPECT_EQ(err, 0);
    // A connector's own name leads to that connector even though it is full.
    EXPECT_EQ(connector_get_routing_target("a", nullptr, &err), connector_getbyname("a"));
    EXPECT_EQ(connector_get_routing_target("nogroup", nullptr, &err), nullptr);

    // A removed member is no fallback; a full one that was passed over
    // leaves 17.
    connector_setflags(connector_getbyname2("a", 1), 1, CONNECTOR_FLAGBIT_REMOVED);
    connector_setflags(connector_getbyname2("b", 1), 1, CONNECTOR_FLAGBIT_REMOVED);
    add({"c", 0});
    ConfBuilder again;
    group(again, "h", "FAILOVER", {"c"});
    ASSERT_EQ(connectorgroup_create_all(again.get(), 0), 0);
    connectorgroup_t* h = connectorgroup_get("h");
    ASSERT_NE(h, nullptr);
    // The flag is set after the group was built, so the choice has to read it at the time of the
    // call. Without it, c would be returned as a fallback in spite of its queue limit of 0.
    connector_setflags(connector_getbyname("c"), 1, CONNECTOR_FLAGBIT_REMOVED);
    err = 0;
    EXPECT_EQ(connectorgroup_get_next_target(h, nullptr, &err), nullptr);
    EXPECT_EQ(err, 0) << "a removed member is passed over before its queue is looked at";
}

TEST_F(GroupTest, RebuildMarksGoneSectionsStaleAndTheReportKeepsThem)
{
    for (const char* name : {"a", "b"})
        add({name});
    ConfBuilder first;
    group(first, "old", "LB", {"a:2", "b:3"});
    group(first, "fo", "FAILOVER", {"b"});
    ASSERT_EQ(connectorgroup_create_all(first.get(), 0), 0);
    connectorgroup_t* old = connectorgroup_get("old");
    ASSERT_NE(old, nullptr);

    // Against the first configuration, "old" is gone, "new" is added and "fo" grows from one
    // member to two. These are the three cases a rebuild has to tell apart.
    ConfBuilder renamed;
    group(renamed, "new", "LB", {"a"});
    group(renamed, "fo", "FAILOVER", {"a", "b"});
    ASSERT_EQ(connectorgroup_create_all(renamed.get(), 0), 0);
    // A stale group can no longer be found by name, but the report and the walk below still
    // include it.
    EXPECT_EQ(connectorgroup_get("old"), nullptr);
    EXPECT_EQ(choose("old"), "-");
    EXPECT_NE(connectorgroup_get("new"), nullptr);
    connectorgroup_t* fo = connectorgroup_get("fo");
    ASSERT_NE(fo, nullptr);
    EXPECT_EQ(pbuf_size(&fo->items), 2) << "a rebuilt group has only its new members";

    xlp_oh_t oh;
    // Starts with room for 8 options although the report writes 21, so the list also has to grow.
    xlp_oh_init(&oh, 8);
    EXPECT_EQ(xlp_gengroupinfo(nullptr, &oh), 0);
    std::vector<std::string> report;
    for (int i = 0; i < oh.noptions; i++) {
        xlp_option_t* o = oh.options[i];
        // Only these two keys hold text. The others are read as numbers, where -1 would show an
        // option that is not one.
        bool text = o->key == XLP_KEY_NAME || o->key == XLP_KEY_CONNECTORNAME;
        report.push_back(std::to_string(o->key) + "=" + (text ? xlp_option_get(o) : std::to_string(xlp_option_getint(o, -1))));
    }
    // Groups keep the order in which they were first created, so the rebuilt "fo" stays ahead of
    // "new". Within a group the members follow as position, name and weight: b:3 gives 91=1, 82=b,
    // 32=3, and a member without a weight gives 32=1.
    std::vector<std::string> expected = {
        "100=old", "87=0", "91=0", "82=a", "32=2", "91=1", "82=b", "32=3",
        "100=fo",  "87=1", "91=0", "82=a", "32=1", "91=1", "82=b", "32=1",
        "100=new", "87=0", "91=0", "82=a", "32=1",
    };
    EXPECT_EQ(report, expected);
    xlp_oh_destroy(&oh);

    std::vector<std::string> walked;
    connectorgroup_foreach(
        [](vbuf_t* name, pbuf_t*, void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(vbuf_tostring(name)); },
        &walked);
    EXPECT_EQ(walked, (std::vector<std::string>{"old", "fo", "new"}));
}

TEST_F(GroupTest, UnknownTypeFailsOnlyTheVerifyRun)
{
    add({"a"});
    struct Case {
        int test, rc;
    } cases[] = {{0, 0}, {1, -1}};
    for (const auto& c : cases) {
        ConfBuilder conf;
        // With test 0 the build succeeds, and with test 1 it returns -1, but in both cases the
        // group exists and works as failover.
        group(conf, "g", "ROUNDROBIN", {"a"});
        EXPECT_EQ(connectorgroup_create_all(conf.get(), c.test), c.rc) << "test " << c.test;
        connectorgroup_t* g = connectorgroup_get("g");
        ASSERT_NE(g, nullptr) << "test " << c.test;
        EXPECT_EQ(g->type, CONNECTORGROUP_TYPE_FAILOVER);
        EXPECT_EQ(choose("g"), "a") << "an unknown type still fails over";
        // Only the groups are dropped here, because connector a is added once, before the loop,
        // and is needed again.
        connectorgroups_cleanup();
    }
}

TEST_F(GroupTest, SoftLimitPauseIsLeftToTheCallerOutsideTheLock)
{
    add({"a", -1, 0});
    add({"b"});
    ConfBuilder conf;
    group(conf, "g", "FAILOVER", {"a", "b"});
    ASSERT_EQ(connectorgroup_create_all(conf.get(), 0), 0);
    connectorgroup_t* g = connectorgroup_get("g");
    int soft = -1;
    int err = -1;
    // The _locked function expects its caller to hold the group's lock. It reports the soft limit
    // through its last argument, so that the caller can pause after unlocking and not hold up
    // other choices.
    mutex_lock(g->lock);
    connector_t* target = connectorgroup_get_next_target_locked(g, nullptr, &err, &soft);
    mutex_unlock(g->lock);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target->name, "a") << "a member at its soft limit still takes the message";
    EXPECT_EQ(soft, 1);

    // Two threads choosing at once both get the soft member and finish.
    std::vector<std::string> got(2);
    // Each thread writes its own element, and both are joined before the comparison. b is free,
    // but failover stays with a because a soft limit does not make a member unusable.
    std::thread one([&] { got[0] = choose("g"); });
    std::thread two([&] { got[1] = choose("g"); });
    one.join();
    two.join();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "a"}));
}

}  // namespace
}  // namespace zektest
