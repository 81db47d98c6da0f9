// Route selection over routing tables written by the test, on connectors
// whose instance states and queue limits the test sets; and the
// concatenation memory on a clock seam.
#include "routing/routeselect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mem.h"
#include "connector/connectorflags.h"
#include "routing/cmr.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

// The initialiser registers the environment during static initialisation, before gtest starts the
// first test; the variable exists only to make that call happen.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// The fixture does not set this back, so time moved on by one test stays moved for the next. Tests
// may rely on differences only, not on the absolute value.
time_t fake_secs = 1000;
time_t fake_clock() { return fake_secs; }

// Gives every test a fresh registry of seven connectors with one instance each, and owns the
// messages the tests create. Tests change connector flags, states and limits freely because
// TearDown() clears the registry.
class RouteSelection : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"out1", "out2", "out3", "svc", "other", "in1", "in2"}) {
            connector_t* c = connector_create(name);
            c->instances = 1;
            // -1 means no queue limit, whereas 0 makes a connector count as full even with an
            // empty queue, which a test below uses.
            c->maxqueuesize = -1;
            c->maxqueuesize_soft = -1;
            connector_children_create(c);
            connector_createchild(c);
            connector_add(c);
        }
        // in2 stays without this flag and serves as the counterpart that must not remember
        // concatenated parts.
        connector_setflags(connector_getbyname("in1"), 0, CONNECTOR_FLAGBIT_CMR);
        ASSERT_EQ(routelist_init(0), 0);
        cmr_set_clock(fake_clock);
    }
    void TearDown() override
    {
        // The concatenation memory and the tables refer to connectors, so both are released first
        // and the registry is cleared last.
        cmr_destroy();
        cmr_set_clock(nullptr);
        routelist_shutdown();
        for (QE* qe : entries)
            qe_free(qe);
        connector_registry_clear();
    }

    // Each table is a file of its own: tables are cached by file name.
    routelist_t* table(const std::string& contents)
    {
        std::string name = "routes" + std::to_string(++tables);
        dir.write(name, contents);
        routelist_t* list = routelist_load(nullptr, dir.file(name).c_str());
        // Loading takes two steps: routelist_load() gives the list for the name, and
        // routelist_loadit() reads its rows. The test keeps the pointer without freeing it;
        // routelist_shutdown() ends its life.
        EXPECT_EQ(routelist_loadit(list), 1);
        return list;
    }
    // A message with these options (nullptr: absent), freed by the fixture.
    QE* message(const char* dest, const char* keyword = nullptr, const char* incoming = nullptr,
                const char* source = "111")
    {
        QE* qe = qe_create();
        if (dest != nullptr)
            qe_option_add(qe, QE_KEY_DESTADDR, dest);
        if (keyword != nullptr)
            qe_option_add(qe, QE_KEY_KEYWORD, keyword);
        if (incoming != nullptr)
            qe_option_add(qe, QE_KEY_CONNECTOR, incoming);
        if (source != nullptr)
            qe_option_add(qe, QE_KEY_SOURCEADDR, source);
        entries.push_back(qe);
        return qe;
    }
    // The name of the chosen connector, "" for none.
    static std::string route(routelist_t* list, QE* qe, int* error = nullptr)
    {
        // The error argument is optional; with nullptr a test cannot tell "no row matched" from
        // "all connectors full", as both give an empty name.
        connector_t* c = routelist_route(nullptr, list, qe, error);
        return c != nullptr ? c->name : "";
    }
    static void set_state(const char* name, thread_state_t state)
    {
        // Each connector has exactly one instance, so setting child 0 decides the state of the
        // whole connector.
        cc_setstate(connector_getchild(connector_getbyname(name), 0), state);
    }

    zektest::TempDir dir;
    int tables = 0;
    // Messages to free at TearDown(). part() appends here too, so a test must not free a message
    // itself.
    std::vector<QE*> entries;
};

TEST_F(RouteSelection, BalancedRowAlternatesAndPlainRowStaysOnItsFirst)
{
    routelist_t* balanced = table("%123 out1,out2 LB\n");
    std::vector<std::string> got;
    for (int i = 0; i < 4; i++)
        got.push_back(route(balanced, message("1234")));
    EXPECT_EQ(got, (std::vector<std::string>{"out1", "out2", "out1", "out2"}));

    routelist_t* plain = table("%123 out1,out2\n");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(route(plain, message("1234")), "out1");
    EXPECT_EQ(route(plain, message("999")), "") << "no row takes it";
}

/* A message for a connector goes where its REDIRECT names, else where its
 * redirect table sends it, else to the connector itself. */
TEST_F(RouteSelection, RedirectsFollowNameThenTableThenTarget)
{
    connector_t* target = connector_getbyname("out1");
    connector_t* elsewhere = connector_getbyname("out2");
    QE* qe = message("4612");
    EXPECT_EQ(connector_follow_redirect(nullptr, nullptr, qe), nullptr);
    EXPECT_EQ(connector_follow_redirect(nullptr, target, qe), target);

    // The field gets a heap copy, which is freed and cleared again at the end of the test.
    target->redirect = xstrdup("out2");
    EXPECT_EQ(connector_follow_redirect(nullptr, target, qe), elsewhere);

    // With out2 marked as removed, the redirect by name no longer counts and the redirect table
    // gets its turn, although the name is still set.
    connector_setflags(elsewhere, 1, CONNECTOR_FLAGBIT_REMOVED);
    target->redirect_routelist = table("%999 out3\n");
    EXPECT_EQ(connector_follow_redirect(nullptr, target, qe), target) << "the table chose nothing";
    target->redirect_routelist = table("%46 out3\n");
    EXPECT_EQ(connector_follow_redirect(nullptr, target, qe), connector_getbyname("out3"));
    // The table is only borrowed from the route list cache, so the connector lets go of it before
    // routelist_shutdown() runs.
    target->redirect_routelist = nullptr;
    zek_free(target->redirect);
    target->redirect = nullptr;
}

TEST_F(RouteSelection, TheFirstRowTakenDecides)
{
    // Rows are tried from top to bottom. A message to 4670 with network netB fails the first row,
    // matches neither 4711 nor a keyword nor in1, and ends at the last row, which gives "other".
    // That last row catches what the special rows above it refuse.
    routelist_t* list = table("%46 out1 DESTNETWORK=netA\n"
                              "?DESTADDR=4711 out2\n"
                              "%* svc KEYWORD=*:HELP\n"
                              "%* svc KEYWORD=:STOP\n"
                              "in1 out3\n"
                              "%* other KEYWORD=*:*\n");
    struct Case {
        const char* label;
        const char* dest;
        const char* keyword;
        const char* incoming;
        const char* destnetwork;
        const char* expect;
    };
    const Case cases[] = {
        {"destination network required and given", "4670", nullptr, nullptr, "netA", "out1"},
        {"destination network required, other given", "4670", nullptr, nullptr, "netB", "other"},
        {"condition row", "4711", nullptr, nullptr, nullptr, "out2"},
        {"keyword compared by its prefix, ignoring case", "555", "help me", nullptr, nullptr, "svc"},
        {"a keyword row without destination pattern never matches", "555", "STOP", nullptr, nullptr, "other"},
        {"connector row before the star row", "555", nullptr, "in1", nullptr, "out3"},
        {"star keyword takes a message without keyword", "555", nullptr, "in2", nullptr, "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QE* qe = message(c.dest, c.keyword, c.incoming);
        if (c.destnetwork != nullptr)
            qe_option_add(qe, QE_KEY_DESTNETWORK, c.destnetwork);
        EXPECT_EQ(route(list, qe), c.expect);
    }
}

TEST_F(RouteSelection, ConnectorRowNeedsAnIncomingConnector)
{
    // A row that starts with a plain name is matched against the connector the message came in on,
    // not against its destination.
    routelist_t* list = table("in1 out3\n");
    EXPECT_EQ(route(list, message("555", nullptr, "in1")), "out3");
    EXPECT_EQ(route(list, message("555", nullptr, "in2")), "");
    EXPECT_EQ(route(list, message("555")), "") << "a message without incoming connector";
}

TEST_F(RouteSelection, UnusableAndFullConnectors)
{
    routelist_t* list = table("%46 out1,out2,out3\n");
    struct Case {
        const char* label;
        thread_state_t states[3];
        int maxqueuesize[3];
        const char* expect;
        int error;
        // In these cases the number equals the connectors passed over before the chosen one: with
        // the first two dead, out3 is chosen and the count is 2. When the choice falls back to the
        // first connector, or none is found, the list stays empty.
        int preferred; // connectors put on the preferred list
    };
    // Error states and full queues are treated differently. If all three are in error, out1 is
    // still chosen and the message can wait there; if all three are full, nothing is chosen and
    // the error is 17.
    const Case cases[] = {
        {"all usable", {ZEKTHREADSTATE_IDLE, ZEKTHREADSTATE_IDLE, ZEKTHREADSTATE_IDLE}, {-1, -1, -1}, "out1", 0, 0},
        {"first in error", {ZEKTHREADSTATE_ERROR, ZEKTHREADSTATE_IDLE, ZEKTHREADSTATE_IDLE}, {-1, -1, -1}, "out2", 0, 1},
        {"first two dead", {ZEKTHREADSTATE_DEAD, ZEKTHREADSTATE_ERROR, ZEKTHREADSTATE_BOUND}, {-1, -1, -1}, "out3", 0, 2},
        {"all in error, none full", {ZEKTHREADSTATE_ERROR, ZEKTHREADSTATE_ERROR, ZEKTHREADSTATE_ERROR}, {-1, -1, -1},
         "out1", 0, 0},
        {"all full", {ZEKTHREADSTATE_IDLE, ZEKTHREADSTATE_IDLE, ZEKTHREADSTATE_IDLE}, {0, 0, 0}, "", 17, 0},
        {"first full", {ZEKTHREADSTATE_IDLE, ZEKTHREADSTATE_IDLE, ZEKTHREADSTATE_IDLE}, {0, -1, -1}, "out2", 0, 1},
    };
    const char* names[] = {"out1", "out2", "out3"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // All three connectors are set anew for each case, since states and limits would otherwise
        // carry over from the one before.
        for (int i = 0; i < 3; i++) {
            set_state(names[i], c.states[i]);
            connector_getbyname(names[i])->maxqueuesize = c.maxqueuesize[i];
        }
        int error = 0;
        QE* qe = message("4670");
        EXPECT_EQ(route(list, qe, &error), c.expect);
        EXPECT_EQ(error, c.error);
        // The list may not exist at all when nothing was passed over, which counts as 0.
        EXPECT_EQ(qe_preferredroute(qe) != nullptr ? pbuf_size(qe_preferredroute(qe)) : 0, c.preferred);
    }
}

TEST_F(RouteSelection, ForceClosedConnectorIsPassedAndUnknownTargetGivesNothing)
{
    connector_setflags(connector_getbyname("out1"), 1, CONNECTOR_FLAGBIT_FORCED_CLOSE);
    EXPECT_EQ(route(table("%46 out1,out2\n"), message("4670")), "out2");
    int error = 0;
    // A target name that no connector has yields no route but leaves the error at 0, unlike the
    // case in which all connectors are full.
    EXPECT_EQ(route(table("%46 nosuch\n"), message("4670"), &error), "");
    EXPECT_EQ(error, 0);
}

TEST_F(RouteSelection, TargetSettingsReachEveryMessage)
{
    // Of the two SET:SUBJECT entries the first wins, so "one" is expected although "two" comes
    // later in the row.
    routelist_t* list =
        table("%46 out1 USERNAME=bob,URL=http://127.0.0.1:9/x,PLUGINARG=pa,SET:SUBJECT=one,SET:SUBJECT=two\n");
    // The second round matters: the settings belong to the row, so the first message must receive
    // copies and not take them away from the next one.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        QE* qe = message("4670");
        qe_option_add(qe, QE_KEY_SUBJECT, "own");
        ASSERT_EQ(route(list, qe), "out1");
        // The row's USERNAME arrives under the XUSERNAME key.
        EXPECT_STREQ(qe_option_get(qe, QE_KEY_XUSERNAME), "bob");
        EXPECT_STREQ(qe_option_get(qe, QE_KEY_PLUGINARG), "pa");
        ASSERT_NE(qe_url(qe), nullptr) << "every message of the row carries the URL";
        EXPECT_STREQ(vbuf_notnull(&qe_url(qe)->host), "127.0.0.1");
        EXPECT_STREQ(qe_option_get(qe, QE_KEY_SUBJECT), "one") << "the message's own value is replaced";
    }
}

// The index evaluates only the rows that can take a message: over a
// generated table and messages (fixed seed), it takes the row that a scan
// of every row takes.
TEST_F(RouteSelection, IndexedScanTakesTheRowOfThePlainScan)
{
    unsigned seed = 4711;
    auto next = [&seed](unsigned n) {
        // A linear congruential generator on unsigned arithmetic, where overflow wraps by
        // definition. The low bits of such a generator repeat quickly, so the shift drops eight of
        // them before the modulo.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    // Only the digits 0 to 3 occur, so two digits give just 16 patterns. Rows therefore overlap
    // often, and the order of rows has a real effect on the result.
    auto digits = [&next](int len) {
        std::string d;
        for (int i = 0; i < len; i++)
            d += static_cast<char>('0' + next(4));
        return d;
    };
    std::string rows;
    for (int i = 0; i < 400; i++) {
        // Each row stamps its own number into the subject. There are only three target connectors,
        // so comparing connectors alone would often miss that the wrong row was taken.
        std::string set = " SET:SUBJECT=row" + std::to_string(i);
        switch (next(9)) {
        case 0: rows += "%" + digits(1 + static_cast<int>(next(4))) + " out1" + set + "\n"; break;
        case 1: rows += "<" + digits(2) + " out2" + set + "\n"; break;
        case 2: rows += ">=" + digits(3) + " out3" + set + "\n"; break;
        case 3: rows += ">/" + digits(2) + "[0-1]" + " out1" + set + "\n"; break;
        case 4: rows += ">" + digits(2) + "*" + " out2" + set + "\n"; break;
        case 5: rows += (next(2) ? "in1" : "in.") + std::string(" out3") + set + "\n"; break;
        case 6: rows += "?DESTADDR=" + digits(3) + " out1" + set + "\n"; break;
        case 7: rows += "%" + digits(2) + " out2" + set + ",KEYWORD=*:" + (next(2) ? "A" : "B") + "\n"; break;
        default: rows += "%" + digits(1) + " out3" + set + ",DESTNETWORK=n" + std::to_string(next(2)) + "\n"; break;
        }
    }
    routelist_t* list = table(rows);
    // Makes sure that every generated line became a row; a rejected pattern would quietly shrink
    // what is compared.
    ASSERT_EQ(pbuf_size(list->entries), 400);
    int routed = 0;
    for (int i = 0; i < 2000; i++) {
        // Keywords are in lower case while the rows use A and B, so both scans also have to agree
        // on ignoring case.
        const char* keyword = next(3) == 0 ? (next(2) ? "a" : "b") : nullptr;
        const char* incoming = next(3) == 0 ? (next(2) ? "in1" : "in2") : nullptr;
        std::string dest = digits(3 + static_cast<int>(next(3)));
        std::string source = digits(3);
        // Each scan gets its own twin of the message, because routing writes the row's settings
        // into it. About one in ten has no destination; that draw is made once and then copied to
        // the twin, as a second draw could differ.
        QE* plain = message(next(10) == 0 ? nullptr : dest.c_str(), keyword, incoming, source.c_str());
        QE* indexed = message(dest.c_str(), keyword, incoming, source.c_str());
        if (qe_option_get(plain, QE_KEY_DESTADDR) == nullptr)
            qe_option_delete(indexed, QE_KEY_DESTADDR);
        if (next(2)) {
            qe_option_add(plain, QE_KEY_DESTNETWORK, "n1");
            qe_option_add(indexed, QE_KEY_DESTNETWORK, "n1");
        }
        // The last argument selects the way of searching: 0 evaluates every row, 1 uses the index.
        connector_t* a = routelist_route2(nullptr, list, plain, nullptr, 0);
        connector_t* b = routelist_route2(nullptr, list, indexed, nullptr, 1);
        ASSERT_EQ(a, b) << dest << " from " << source;
        const char* row_a = qe_option_get(plain, QE_KEY_SUBJECT);
        const char* row_b = qe_option_get(indexed, QE_KEY_SUBJECT);
        // Two null subjects count as equal, which covers messages that no row takes.
        ASSERT_STREQ(row_a, row_b) << dest << " from " << source;
        routed += a != nullptr ? 1 : 0;
    }
    // Guards against an empty success: if nothing were routed, every comparison above would pass
    // on two null results. More than half of the 2000 messages must find a row.
    EXPECT_GT(routed, 1000) << "the generated table takes most messages";
}

// The parts of one concatenated message received on in1 (which has CMR).
QE* part(std::vector<QE*>& entries, int ref, int max, int seq, const char* dest = "4670")
{
    QE* qe = qe_create();
    qe_option_add(qe, QE_KEY_DESTADDR, dest);
    qe->udh = udh_create(0);
    qe->udh->concatref = ref;
    qe->udh->concatmax = max;
    qe->udh->concatseq = seq;
    entries.push_back(qe);
    return qe;
}

TEST_F(RouteSelection, PartsOfOneMessageKeepTheConnectorOfTheFirst)
{
    // With a balanced row, parts routed one by one would go to out1, out2, out1. Three times out1
    // therefore proves that the later parts did not reach the table.
    routelist_t* list = table("%46 out1,out2 LB\n");
    zektest::Instance in(connector_getbyname("in1"), 0);
    std::vector<std::string> got;
    // Part 2 arrives first on purpose: the choice hangs on arrival, not on the sequence number.
    for (int seq : {2, 1, 3}) {
        QE* qe = part(entries, 7, 3, seq);
        connector_t* c = cmr_route(in, qe);
        // Only the first part gets here. routelist_route() remembers its choice by itself, as
        // there is no explicit cmr_add() call in this test.
        if (c == nullptr)
            c = routelist_route(in, list, qe, nullptr);
        got.push_back(c != nullptr ? c->name : "");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"out1", "out1", "out1"})) << "the first part to arrive decides";
    EXPECT_EQ(cmr_count(), 0) << "the entry leaves after the last part";

    QE* single = part(entries, 8, 1, 1);
    // out2 is next because the three parts above moved the row's alternation on only once.
    EXPECT_EQ(routelist_route(in, list, single, nullptr)->name, std::string("out2"));
    EXPECT_EQ(cmr_count(), 0) << "a one-part message is not remembered";

    zektest::Instance other(connector_getbyname("in2"), 0);
    routelist_route(other, list, part(entries, 9, 2, 1), nullptr);
    EXPECT_EQ(cmr_count(), 0) << "a connector without CMR remembers nothing";
}

TEST_F(RouteSelection, MemoryExpiresAndForgetsRemovedConnectors)
{
    zektest::Instance in(connector_getbyname("in1"), 0);
    // The entries are added directly, without a table, so the test controls which connector each
    // one remembers.
    cmr_add(part(entries, 5, 3, 1), connector_getbyname("in1"), connector_getbyname("out2"));
    cmr_add(part(entries, 6, 3, 1, "999"), connector_getbyname("in1"), connector_getbyname("out3"));
    ASSERT_EQ(cmr_count(), 2);

    // Reference 6 exists, but for destination 999. The same reference number for another
    // destination is a different message, and asking for it must not add an entry.
    EXPECT_EQ(cmr_route(in, part(entries, 6, 3, 2, "111")), nullptr) << "another destination";
    connector_setflags(connector_getbyname("out3"), 1, CONNECTOR_FLAGBIT_REMOVED);
    EXPECT_EQ(cmr_route(in, part(entries, 6, 3, 2, "999")), nullptr) << "its connector is gone";
    // The entry for reference 6 has now seen 2 of its 3 parts, so it stays although its connector
    // can no longer be used.
    EXPECT_EQ(cmr_count(), 2) << "the part still counts";

    // The limit itself is still inside the lifetime: at an age of 60 seconds the entries stay, at
    // 61 they go.
    fake_secs += 60;
    cmr_expire();
    EXPECT_EQ(cmr_count(), 2) << "60 s is not past the default lifetime";
    fake_secs += 1;
    cmr_expire();
    EXPECT_EQ(cmr_count(), 0);
    EXPECT_EQ(cmr_route(in, part(entries, 5, 3, 2)), nullptr) << "a part after expiry is routed afresh";
}

}  // namespace
