/*
 * Follows notifier rules from their text form to the alert they send. Parsing is checked first, by
 * the stored values or the logged reason of a refusal, then the grouping of a rule list by type.
 * The event tests attach rules to a watched connector, raise events on an instance of it and read
 * the result from alerts. For them the clock is replaced by clock_now and the routing entry point
 * by a hook that records and frees the message, so time moves only when a test changes it.
 */
#include "routing/notifier.h"
#include "connector/connectorqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mem.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"
#include "support/hookclear.h"
#include "connector/roadhooks.h"

namespace {

using zektest::Instance;
using zektest::LogSink;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// One rule text with its expected outcome. For a refused rule only message is compared, so the
// zeros and nulls in its other columns carry no meaning; for an accepted rule message is not
// looked at.
struct ParseCase {
    const char* label;
    const char* text;
    int type;     /* -1: refused */
    int value;
    int interval;
    const char* connector;
    const char* destaddr;
    const char* message; /* the logged reason of a refusal */
};

TEST(NotifierParse, Rules)
{
    // Intervals are stored in seconds and must fit an int after conversion: 10m gives 600,
    // 35791394m gives 2147483640 and fits, while 35791395m would give 2147483700, above
    // 2147483647. An option may have an empty value, as in "DCS=", but a comma must be followed by
    // another option. A stray letter after the threshold is reported with the same "after
    // interval" wording as one after the time unit.
    const ParseCase cases[] = {
        {"queue size with seconds", "QUEUESIZE>100:30s:carrier:4711", 1, 100, 30, "carrier", "4711", nullptr},
        {"no unit is seconds", "STATECHANGE:5:carrier:4711", 0, 0, 5, "carrier", "4711", nullptr},
        {"minutes", "STATECHANGE:10m:carrier:4711", 0, 0, 600, "carrier", "4711", nullptr},
        {"flood with options", "FLOOD:1m:carrier:4711:PRIORITY=1,DCS=", 2, 0, 60, "carrier", "4711", nullptr},
        {"hours are no unit", "STATECHANGE:5h:carrier:4711", -1, 0, 0, nullptr, nullptr, "unknown time unit h"},
        {"missing destination", "FLOOD:1m:carrier", -1, 0, 0, nullptr, nullptr, "missing one or more fields"},
        {"trailing comma", "FLOOD:1m:carrier:4711:PRIORITY=1,", -1, 0, 0, nullptr, nullptr,
         "missing one or more fields"},
        {"unknown option", "FLOOD:1m:carrier:4711:NOSUCHKEY=1", -1, 0, 0, nullptr, nullptr,
         "invalid option name `NOSUCHKEY'"},
        {"system option", "FLOOD:1m:carrier:4711:ROUTE=x", -1, 0, 0, nullptr, nullptr, "invalid option name `ROUTE'"},
        {"bad character in a name", "FLOOD:1m:carrier:4711:PRI-ORITY=1", -1, 0, 0, nullptr, nullptr,
         "invalid character `-' in option name"},
        {"unknown type", "QUEUE:1:carrier:4711", -1, 0, 0, nullptr, nullptr, "unknown notifier type `QUEUE'"},
        {"letter after the threshold", "QUEUESIZE>10x:1:carrier:4711", -1, 0, 0, nullptr, nullptr,
         "invalid separator `x' after interval"},
        {"letter after the unit", "STATECHANGE:5mm:carrier:4711", -1, 0, 0, nullptr, nullptr,
         "invalid separator `m' after interval"},
        {"threshold beyond an int", "QUEUESIZE>2147483648:1:carrier:4711", -1, 0, 0, nullptr, nullptr,
         "out of range"},
        {"interval beyond an int after minutes", "STATECHANGE:35791395m:carrier:4711", -1, 0, 0, nullptr, nullptr,
         "out of range"},
        {"largest interval", "STATECHANGE:35791394m:carrier:4711", 0, 0, 2147483640, "carrier", "4711", nullptr},
        {"empty", "", -1, 0, 0, nullptr, nullptr, "missing one or more fields"},
    };
    for (const auto& k : cases) {
        // A new sink for each case, so a reason found in it was logged for this rule and not for
        // an earlier one.
        LogSink sink;
        int type = -1;
        notifier_t* rule = notifier_create_from_str(k.text, &type);
        if (k.type < 0) {
            EXPECT_EQ(rule, nullptr) << k.label;
            EXPECT_NE(sink.text().find(k.message), std::string::npos) << k.label << ": " << sink.text();
            continue;
        }
        ASSERT_NE(rule, nullptr) << k.label << ": " << sink.text();
        EXPECT_EQ(type, k.type) << k.label;
        EXPECT_EQ(rule->value, k.value) << k.label;
        EXPECT_EQ(rule->interval, k.interval) << k.label;
        EXPECT_STREQ(vbuf_tostring(&rule->connector), k.connector) << k.label;
        EXPECT_STREQ(vbuf_tostring(&rule->destaddr), k.destaddr) << k.label;
        notifier_free(rule);
    }
}

TEST(NotifierParse, OptionsAreKeptWithEmptyValues)
{
    // The type pointer is optional; null is passed where the caller does not need the type.
    notifier_t* rule = notifier_create_from_str("FLOOD:1m:carrier:4711:PRIORITY=1,DCS=", nullptr);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(xlp_oh_getint(&rule->oh, QE_KEY_PRIORITY, -1), 1);
    // Starts at -1 so that 0 afterwards proves the lookup set it. The non-null result together
    // with length 0 tells an option with an empty value from one that is absent.
    int len = -1;
    EXPECT_NE(xlp_oh_get2(&rule->oh, QE_KEY_DCS, &len), nullptr);
    EXPECT_EQ(len, 0);
    notifier_free(rule);
}

// Builds a list that borrows its strings. They are literals, so the list must not own them, and
// the const_cast only satisfies the parameter type of pbuf_append.
pbuf_t* texts(const std::vector<const char*>& rules)
{
    pbuf_t* list = pbuf_create(4, 0, PBUF_NOTOWNED);
    for (const char* r : rules)
        pbuf_append(list, const_cast<char*>(r));
    return list;
}

TEST(NotifierParse, OneBadRuleLeavesNoNotifiers)
{
    LogSink sink;
    pbuf_t* good = texts({"STATECHANGE:5:a:1", "QUEUESIZE>3:1m:b:2", "STATECHANGE:1:c:3"});
    pbuf_t* notifiers = notifier_create_from_list(good);
    ASSERT_NE(notifiers, nullptr);
    // The result is indexed by notifier type, and each used slot holds a list of its own. The two
    // state rules share one slot although another type stands between them in the input; a type
    // without rules has a null slot.
    EXPECT_EQ(pbuf_size(static_cast<pbuf_t*>(pbuf_getat(notifiers, NOTIFIER_STATE_CHANGE))), 2);
    EXPECT_EQ(pbuf_size(static_cast<pbuf_t*>(pbuf_getat(notifiers, NOTIFIER_QUEUE_SIZE_OVER))), 1);
    EXPECT_EQ(pbuf_getat(notifiers, NOTIFIER_FLOOD), nullptr);
    pbuf_free(notifiers);
    // The rule in the middle lacks its destination. The whole list is refused, including the valid
    // rules before and after it.
    pbuf_t* bad = texts({"STATECHANGE:5:a:1", "FLOOD:1m:b", "STATECHANGE:1:c:3"});
    EXPECT_EQ(notifier_create_from_list(bad), nullptr);
    pbuf_t* empty = texts({});
    // An empty list and a null list also give null, the same result as a refused one, so callers
    // cannot tell these cases apart by the pointer.
    EXPECT_EQ(notifier_create_from_list(empty), nullptr);
    EXPECT_EQ(notifier_create_from_list(nullptr), nullptr);
    pbuf_free(good);
    pbuf_free(bad);
    pbuf_free(empty);
}

/* Alerts that reached the routing slot: the carrier and the entry's
 * route, destination, message and priority. */
struct Alert {
    std::string target, route, destaddr, message;
    int priority;
};
// Global because the hook that fills it is a plain function pointer and cannot capture the
// fixture. SetUp empties it so that no alert carries over from the test before.
std::vector<Alert> alerts;

// The time the notifier code sees, global for the same reason as alerts.
struct timeval clock_now;

// Provides a connector to watch and a carrier to receive the alerts. A test calls rules() first,
// then creates an instance of watched_ and raises events on it.
class NotifierEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        alerts.clear();
        clock_now = {1000000, 0};
        notifier_set_clock([](struct timeval* now) { *now = clock_now; });
        connector_hooks_t hooks = {};
        connector_road_hooks_t queue = {};
        // The hook owns the message it is given: it copies the options into strings, frees the
        // message and reports success. The route is tested for null because a std::string cannot
        // be built from a null pointer, and a missing priority shows up as -1.
        queue.addqe = [](connectorchild_t*, connector_t* target, QE* qe, int, qeid_t*) {
            alerts.push_back({target->name, qe_option_get(qe, QE_KEY_ROUTE) ? qe_option_get(qe, QE_KEY_ROUTE) : "",
                              qe_option_get(qe, QE_KEY_DESTADDR), qe_option_get(qe, QE_KEY_MESSAGE),
                              qe_option_getint(qe, QE_KEY_PRIORITY, -1)});
            qe_free(qe);
            return ADDQE_OK;
        };
        connector_install_hooks(&hooks);
        // Cleared before installing, so that addqe is the only road queue hook in force during the
        // test.
        zektest::clear_road_queue_hooks();
        connector_install_road_hooks(&queue);
        carrier_ = connector_create("carrier");
        watched_ = connector_create("smsc1");
        connector_add(carrier_);
        connector_add(watched_);
    }
    void TearDown() override
    {
        notifier_set_clock(nullptr);
        // The list hangs in the watched connector's queue tree, so it is dealt with before the
        // registry releases the connectors.
        drain_queue();
        connector_registry_clear();
        zektest::clear_road_queue_hooks();
    }
    // The rule texts are needed only during creation and are freed at once; the connector keeps
    // the parsed notifiers.
    void rules(const std::vector<const char*>& list)
    {
        pbuf_t* t = texts(list);
        watched_->notifiers = notifier_create_from_list(t);
        pbuf_free(t);
        ASSERT_NE(watched_->notifiers, nullptr);
    }
    /* Adds one entry to the watched connector's shared queue and raises
     * the queue-size event, as the queue code does. */
    void add_entry(connectorchild_t* cc)
    {
        if (shared_ == nullptr) {
            shared_ = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, __func__);
            vbuf_t key;
            vbuf_init0(&key);
            vbuf_append(&key, " ");
            tree_setvalue(watched_->queues, &key, shared_);
            vbuf_freeptr(&key);
        }
        // Raised before the insert, so the list is still one short. With 100 entries in it the
        // event speaks of 101, counting the entry about to be added.
        notify_queue_size(cc);
        // The pointers cycle through four integers, so the same address is queued many times. That
        // is harmless, as only the length of the list matters.
        list_insert(shared_, &entries_[count_++ % 4]);
    }
    void drain_queue()
    {
        if (shared_ == nullptr)
            return;
        // Extracted elements are simply dropped, because they point into entries_ and have nothing
        // to free.
        while (list_extractfirst(shared_) != nullptr) {
        }
        list_destroy(shared_);
        shared_ = nullptr;
    }

    connector_t* carrier_ = nullptr;
    connector_t* watched_ = nullptr;
    list_t* shared_ = nullptr;
    int entries_[4] = {};
    int count_ = 0;
};

TEST_F(NotifierEvents, QueueSizeFiresAtTheFirstEntryAboveTheThresholdOncePerInterval)
{
    rules({"QUEUESIZE>100:30s:carrier:4711:PRIORITY=1"});
    Instance cc(watched_, 0);
    // The 100th call reports size 100, which is not above the threshold of 100, so no alert is due
    // yet.
    for (int i = 0; i < 100; i++)
        add_entry(cc);
    EXPECT_TRUE(alerts.empty());
    add_entry(cc); /* the 101st */
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].target, "carrier");
    EXPECT_EQ(alerts[0].route, "carrier");
    EXPECT_EQ(alerts[0].destaddr, "4711");
    EXPECT_EQ(alerts[0].message, "Connector smsc1 has queue size 101.\n");
    EXPECT_EQ(alerts[0].priority, 1);
    // Entry 102 comes 29 seconds after the alert and entry 103 exactly 30 seconds after it; both
    // stay silent. One microsecond later entry 104 triggers the second alert, so the interval must
    // be exceeded, not just reached. The silent entries still count towards the reported size.
    clock_now.tv_sec += 29;
    add_entry(cc);
    EXPECT_EQ(alerts.size(), 1u);
    clock_now.tv_sec += 1;
    add_entry(cc);
    EXPECT_EQ(alerts.size(), 1u) << "not before 30 seconds have passed";
    clock_now.tv_usec = 1;
    add_entry(cc);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].message, "Connector smsc1 has queue size 104.\n");
}

TEST_F(NotifierEvents, StateChangeAndFloodTexts)
{
    rules({"STATECHANGE:5:carrier:4711", "FLOOD:1m:carrier:4712"});
    Instance cc(watched_, 3);
    notify_state_change(cc, 8);
    // Comes at the same moment as the first change and is suppressed by the 5 second interval. The
    // same call succeeds once 6 seconds have passed.
    notify_state_change(cc, 2);
    clock_now.tv_sec += 6;
    notify_state_change(cc, 2);
    // The flood rule keeps its own interval, so this alert goes out although a state alert was
    // sent at the same instant.
    notify_flood(cc, "49170");
    cc->username = xstrdup("alice");
    // One second more than the flood rule's minute, which allows a second flood alert. It now
    // names the user, because username was set in between.
    clock_now.tv_sec += 61;
    notify_flood(cc, "49171");
    std::vector<std::string> want = {
        "Connector instance (smsc1,3) has new state BOUND.\n",
        "Connector instance (smsc1,3) has new state IDLE.\n",
        "Flooding on (smsc1,3) to destination 49170.\n",
        "Flooding by alice on (smsc1,3) to destination 49171.\n",
    };
    std::vector<std::string> got;
    for (const auto& a : alerts)
        got.push_back(a.message);
    EXPECT_EQ(got, want);
    EXPECT_EQ(alerts[2].destaddr, "4712");
}

TEST_F(NotifierEvents, MissingOrRemovedCarrierDropsTheAlertSilently)
{
    // Neither carrier can take the alert: "nowhere" is never created, and "gone" is registered but
    // then flagged as removed.
    rules({"STATECHANGE:5:nowhere:4711", "STATECHANGE:5:gone:4711"});
    connector_t* gone = connector_create("gone");
    connector_add(gone);
    gone->flags2 |= CONNECTOR_FLAGBIT_REMOVED;
    Instance cc(watched_, 0);
    // Created after the rules and the instance, so it captures only what the event itself logs.
    LogSink sink;
    notify_state_change(cc, 1);
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(sink.text(), "");
}

TEST_F(NotifierEvents, WithoutRulesNothingHappens)
{
    // The watched connector has no notifier list at all here, as opposed to one whose rules do not
    // match.
    Instance cc(watched_, 0);
    notify_queue_size(cc);
    notify_state_change(cc, 1);
    notify_flood(cc, "1");
    // A null instance is accepted too and raises nothing.
    notify_queue_size(nullptr);
    EXPECT_TRUE(alerts.empty());
}

}  // namespace
