#include "road/roadroute.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/mem.h"
#include "connector/connectorparse.h"
#include "extension/plugin/pluginhook.h"
#include "road/roadreceive.h"
#include "road/roadproxytype.h"
#include "connector/receivetest.h"
#include "model/confkeys.h"
#include "store/store.h"
#include "support/routelogstore.h"
#include "support/testsupport.h"

namespace {

using zektest::FakePlugin;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

class RouteTest : public zektest::ReceiveFixture {
public:
    // Receives qe on the session and names where it went: "out1",
    // "out2", "orphan", or the refusal code.
    std::string land(QE* qe)
    {
        qeid_t id{};
        int rc = connector_handle_received(session->cc, qe, &id);
        if (rc != 0)
            return std::to_string(rc);
        for (connector_t* c : {out1, out2})
            if (QE* got = queued(c, id)) {
                qe_free2(got, 0);
                return c->name;
            }
        return orphans_size() == 1 ? "orphan" : "lost";
    }
    // A part of a concatenated message of three parts (reference 77).
    QE* part()
    {
        QE* qe = received();
        qe->udh->concatref = 77;
        qe->udh->concatmax = 3;
        qe->udh->concatseq = 2;
        return qe;
    }
    // out2 with an idle instance: a table target the routing may choose.
    void out2_alive()
    {
        idle = std::make_unique<zektest::FakeInstance>(out2, 0);
        cc_setstate(idle->cc, ZEKTHREADSTATE_IDLE);
    }
    void TearDown() override
    {
        idle.reset();
        ReceiveFixture::TearDown();
    }
    std::unique_ptr<zektest::FakeInstance> idle;
    // The concatenation memory keeps target for the message of part.
    void keep(QE* part, connector_t* target) { cmr_add(part, in, target); }
    QE* report()
    {
        QE* qe = received();
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
        return qe;
    }
};

std::string name_of(const connector_t* c) { return c != nullptr ? c->name : ""; }

struct DlrCase {
    const char* label;
    const char* route;            // ROUTE on the report
    const char* connector_routedlr;
    const char* global_routedlr;
    const char* own_routedlr;     // ROUTEDLR on the report
    const char* lands;
};

const DlrCase kDlr[] = {
    {"ROUTE on the report before the connector's ROUTEDLR", "out2", "out1", "out1", "out1", "out2"},
    {"the connector's ROUTEDLR before the global one", nullptr, "out1", "out2", "out2", "out1"},
    {"the global ROUTEDLR before the report's own", nullptr, nullptr, "out2", "out1", "out2"},
    {"the report's own ROUTEDLR last", nullptr, nullptr, nullptr, "out1", "out1"},
    {"no route at all: the orphans", nullptr, nullptr, nullptr, nullptr, "orphan"},
    {"a name that is no connector: the orphans", "nosuch", nullptr, nullptr, nullptr, "orphan"},
};

TEST_F(RouteTest, ReportsFollowTheirOwnSources)
{
    for (const DlrCase& c : kDlr) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        in->route = vbuf_createbuf("out2");  // never taken for a report
        if (c.connector_routedlr != nullptr)
            connector_option_add(in, QE_KEY_ROUTEDLR, c.connector_routedlr);
        if (c.global_routedlr != nullptr)
            use_conf({{CONF_ROUTEDLR, 0, c.global_routedlr}});
        QE* qe = report();
        if (c.route != nullptr)
            qe_option_replace(qe, QE_KEY_ROUTE, c.route);
        if (c.own_routedlr != nullptr)
            qe_option_replace(qe, QE_KEY_ROUTEDLR, c.own_routedlr);
        EXPECT_EQ(c.lands, land(qe));
    }
}

struct MessageCase {
    const char* label;
    void (*arrange)(RouteTest& t, FakePlugin& plugin, QE* qe);
    const char* target;
    int error;
    const char* remembered; // where the concatenation memory sends a later part
};

/* The user's own route. */
void user_route(RouteTest& t, const char* name)
{
    mutex_guard guard(t.user->lock);
    zek_free(t.user->route);
    t.user->route = xstrdup(name);
}

const MessageCase kMessage[] = {
    {"the kept route of earlier parts before the user's route",
     [](RouteTest& t, FakePlugin&, QE* qe) {
         t.keep(qe, t.out2);
         user_route(t, "out1");
     },
     "out2", 0, "out2"},
    {"a routing plug-in's answer before the kept route",
     [](RouteTest& t, FakePlugin& p, QE* qe) {
         t.keep(qe, t.out2);
         p.route = "out1";
     },
     "out1", 0, "out2"},
    {"a routing plug-in's error code refuses",
     [](RouteTest&, FakePlugin& p, QE* qe) {
         p.result = 1;
         p.errorcode = 42;
         qe_option_replace(qe, QE_KEY_ROUTE, "out1");
     },
     "", 42, ""},
    {"a plug-in failing without error code leaves it to the table",
     [](RouteTest& t, FakePlugin& p, QE*) {
         p.result = 17;
         p.route = "out1";
         t.in->routelist = t.table("%* out2\n");
     },
     "out2", 0, "out2"},
    {"a plug-in naming no connector gives no target",
     [](RouteTest& t, FakePlugin& p, QE*) {
         p.route = "nosuch";
         t.in->routelist = t.table("%* out2\n");
     },
     "", 0, ""},
    {"the entry's ROUTE before the user's route",
     [](RouteTest& t, FakePlugin&, QE* qe) {
         qe_option_replace(qe, QE_KEY_ROUTE, "out1");
         user_route(t, "out2");
     },
     "out1", 0, "out1"},
    {"the user's route", [](RouteTest& t, FakePlugin&, QE*) { user_route(t, "out2"); }, "out2", 0, "out2"},
    {"the connector's route before the table",
     [](RouteTest& t, FakePlugin&, QE*) {
         t.in->route = vbuf_createbuf("out1");
         t.in->routelist = t.table("%* out2\n");
     },
     "out1", 0, "out1"},
    {"a user's routing file skips the connector's route",
     [](RouteTest& t, FakePlugin&, QE*) {
         t.in->route = vbuf_createbuf("out1");
         t.user->routelist = t.table("%* out2\n");
     },
     "out2", 0, "out2"},
    {"the table's refusal: every target's queue is full",
     [](RouteTest& t, FakePlugin&, QE*) {
         t.in->routelist = t.table("%* out2\n");
         t.out2_alive();
         t.out2->maxqueuesize = 0;
     },
     "", 17, ""},
};

TEST_F(RouteTest, MessagesFollowTheOrderOfSources)
{
    for (const MessageCase& c : kMessage) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        connector_setflags(in, 0, CONNECTOR_FLAGBIT_CMR);
        FakePlugin plugin;
        set_plugins({&plugin});
        QE* qe = part();
        c.arrange(*this, plugin, qe);
        int error = -1;
        EXPECT_EQ(c.target, name_of(connector_xroute2(session->cc, qe, 1, &error)));
        EXPECT_EQ(c.error, error);
        QE* later = part();
        EXPECT_EQ(c.remembered, name_of(cmr_route(session->cc, later)));
        qe_free2(later, 0);
        qe_free2(qe, 0);
    }
}

TEST_F(RouteTest, TheUsersRoutesAreCarriedAsTheyAre)
{
    {
        mutex_guard guard(user->lock);
        user->route = xstrdup("out1");
        user->routesat = xstrdup("pool");
        user->routelist = table("%* out2\n");
    }
    QE* qe = received();
    EXPECT_EQ("out1", name_of(connector_xroute2(session->cc, qe, 1, nullptr))) << "the user's route before its table";
    EXPECT_STREQ("out1", qe_option_get(qe, QE_KEY_AUROUTE));
    EXPECT_STREQ(dir.file("routes1").c_str(), qe_option_get(qe, QE_KEY_AUROUTELIST));
    EXPECT_STREQ("pool", qe_option_get(qe, QE_KEY_ROUTESAT));
    qe_free2(qe, 0);
}

TEST_F(RouteTest, APluginRefusalIsTheResultOfReceiving)
{
    FakePlugin plugin;
    plugin.result = 1;
    plugin.errorcode = 42;
    set_plugins({&plugin});
    in->route = vbuf_createbuf("out1");
    EXPECT_EQ("42", land(received()));
    EXPECT_EQ(0, orphans_size());
}

/* The client is answered once the routing worker has the entry: it is
 * stored first, as waiting, and refused when it cannot be. Routed, it is
 * stored as queued on its target; refused then, its record goes. */
TEST_F(RouteTest, AnEntryForTheRoutingWorkerIsStoredBeforeItsAnswer)
{
    zekd.persistfiles = 1;
    store_install();
    in->unrouted = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, __func__);
    in->route = vbuf_createbuf("out1");
    auto hand_over = [&] {
        qeid_t id{};
        int rc = connector_handle_received(session->cc, received(), &id);
        EXPECT_EQ('\0', id.s[0]) << "no id is answered for an entry not queued yet";
        return rc;
    };

    ASSERT_EQ(0, hand_over());
    EXPECT_EQ(1, zektest::recorder().saves.load());
    auto* waiting = static_cast<QE*>(list_extractfirst(in->unrouted));
    ASSERT_NE(nullptr, waiting);
    EXPECT_NE(0, waiting->flags & QE_FLAG_UNROUTED);
    EXPECT_NE(0, waiting->flags & QE_FLAG_STORED);
    qeid_t id{};
    std::snprintf(id.s, sizeof id.s, "%s", qe_id_s(waiting));
    EXPECT_NE('\0', id.s[0]) << "the record's key";
    EXPECT_EQ(0, connector_doroute2(session->cc, waiting, ROUTE_LOGFLAGS_OK, nullptr));
    QE* routed = queued(out1, id);
    ASSERT_NE(nullptr, routed);
    EXPECT_EQ(0, routed->flags & QE_FLAG_UNROUTED) << "stored again as queued on out1";
    EXPECT_EQ(2, zektest::recorder().saves.load());
    qe_free2(routed, 0);

    ASSERT_EQ(0, hand_over());
    FakePlugin plugin;
    plugin.result = 1;
    plugin.errorcode = 42;
    set_plugins({&plugin});
    EXPECT_EQ(42, connector_doroute2(session->cc, static_cast<QE*>(list_extractfirst(in->unrouted)),
                                   ROUTE_LOGFLAGS_OK, nullptr));
    EXPECT_EQ(1, zektest::recorder().removes.load()) << "a refused entry leaves the store";
    set_plugins({});

    vbuf_destroy(in->route);
    in->route = nullptr;
    use_conf({{CONF_ORPHANSSIZE, -1}});
    ASSERT_EQ(0, hand_over());
    EXPECT_EQ(ADDQE_NOROUTE, connector_doroute2(session->cc, static_cast<QE*>(list_extractfirst(in->unrouted)),
                                              ROUTE_LOGFLAGS_OK, nullptr));
    EXPECT_EQ(2, zektest::recorder().removes.load()) << "an entry without route while orphans are off leaves it";

    zektest::recorder().fail_saves = 1;
    EXPECT_EQ(ADDQE_FAILED, hand_over());
    EXPECT_EQ(0, list_size(in->unrouted)) << "an entry that could not be stored is not answered for";

    list_destroy(in->unrouted);
    in->unrouted = nullptr;
    qe_hooks_install(nullptr);
}

/* Once ORPHANSSIZE orphans wait, a new message without route is refused
 * as a full queue is (the orphans are kept); one answered already, as
 * the routing worker's, still becomes an orphan. */
TEST_F(RouteTest, AFullOrphanQueueRefusesNewMessagesWithoutRoute)
{
    use_conf({{CONF_ORPHANSSIZE, 1}});
    zektest::RouteLogStore route_log;
    QE* first = received();
    zektest::set_id(first, 501);
    QE* second = received();
    zektest::set_id(second, 502);
    EXPECT_EQ("orphan", land(first));
    EXPECT_EQ(std::to_string(RECEIVE_REFUSED_FULL), land(second));
    EXPECT_EQ(1, orphans_size());
    EXPECT_EQ(XLP_STATUS_ORPHANED, route_log.status("501")) << "no orphan is ended for room";
    EXPECT_EQ(-1, route_log.status("502")) << "the refused message is the caller's";
    EXPECT_EQ(0, connector_doroute2(session->cc, received(), ROUTE_LOGFLAGS_OK, nullptr));
    EXPECT_EQ(2, orphans_size());
    in->route = vbuf_createbuf("out1");
    EXPECT_EQ("out1", land(received())) << "a message with a route is taken";
}

struct AllowCase {
    const char* label;
    int type;
    bool allowroute;
    bool report;
    const char* lands;
};

// The entry names ROUTE out2; the connector's own route and ROUTEDLR are
// out1.
const AllowCase kAllow[] = {
    {"incoming without ALLOWROUTE: the client's route is dropped", CONNECTOR_TYPE_INCOMING, false, false, "out1"},
    {"incoming with ALLOWROUTE: the client names the route", CONNECTOR_TYPE_INCOMING, true, false, "out2"},
    {"incoming without ALLOWROUTE: a report keeps its route", CONNECTOR_TYPE_INCOMING, false, true, "out2"},
    {"incoming with ALLOWROUTE: a report keeps its route", CONNECTOR_TYPE_INCOMING, true, true, "out2"},
    {"outgoing without ALLOWROUTE: a message centre's route stays", CONNECTOR_TYPE_OUTGOING, false, false, "out2"},
    {"outgoing without ALLOWROUTE: a report keeps its route", CONNECTOR_TYPE_OUTGOING, false, true, "out2"},
};

TEST_F(RouteTest, AClientNamesTheRouteOnlyWithAllowRoute)
{
    for (const AllowCase& c : kAllow) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        in->type = c.type;
        in->route = vbuf_createbuf("out1");
        connector_option_add(in, QE_KEY_ROUTEDLR, "out1");
        if (c.allowroute)
            connector_setflags(in, 0, CONNECTOR_FLAGBIT_ALLOWROUTE);
        QE* qe = c.report ? report() : received();
        qe_option_replace(qe, QE_KEY_ROUTE, "out2");
        EXPECT_EQ(c.lands, land(qe));
    }
}

TEST_F(RouteTest, RoutesSetAfterTheClientAreKept)
{
    in->route = vbuf_createbuf("out1");
    in->parsemessage = xstrdup("ROUTE MESSAGE");
    QE* qe = received();
    qe_option_replace(qe, QE_KEY_MESSAGE, "out2 hello");
    EXPECT_EQ("out2", land(qe)) << "a route from the keyword template";

    zek_free(in->parsemessage);
    in->parsemessage = nullptr;
    FakePlugin setter;
    setter.function = PLUGIN_FUNC_BEFORE_RECEIVE;
    set_plugins({&setter});
    connector_hooks_t h = {};
    /* The fakes' plug-in, whose call sets the route itself. */
    static const connector_plugins_t setting = pluginhook_registry(
        zektest::fake_plugins().have,
        [](pluginusage_t*, pluginrequest_t* request, pluginresponse_t**) {
            qe_option_replace(request->qe, QE_KEY_ROUTE, "out2");
            pluginrequest_free(request);
            return 0;
        },
        zektest::fake_plugins().name);
    connector_hooks_t extension_hooks = {};
    extension_hooks.plugins = &setting;
    connector_install_hooks(&h);
    connector_install_hooks(&extension_hooks);
    message_t* m = message_create();
    vbuf_append(&m->destaddr, "4670000001");
    vbuf_append(&m->message, "hi");
    qeid_t id{};
    ASSERT_EQ(0, connector_handle_message(session->cc, m, &id));
    message_free(m);
    QE* got = queued(out2, id);
    EXPECT_NE(nullptr, got) << "a route from a receive plug-in";
    qe_free2(got, 0);
}

// A session linked to a partner instance of out2 hands what it receives to
// that instance, past the connector's own route.
TEST_F(RouteTest, AProxyPartnerTakesTheEntry)
{
    in->proxies = proxy_parse(in, "out2");
    zektest::FakeInstance other(out2, 3);
    cc_setstate(other.cc, ZEKTHREADSTATE_IDLE);
    ASSERT_EQ(1, connector_getproxyinstance(session->cc));
    cc_setproxystate(session->cc, PROXY_CONNECTED);
    cc_setproxystate(other.cc, PROXY_SLAVE);
    in->route = vbuf_createbuf("out1");
    qeid_t id{};
    ASSERT_EQ(0, connector_doroute(session->cc, received(), ROUTE_LOGFLAGS_OK, &id));
    QE* got = queued(out2, id);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(3, got->instance);
    EXPECT_NE(0, got->flags & QE_FLAG_PROXIED);
    qe_free2(got, 0);
    proxy_disconnect_me(session->cc);
}

}  // namespace
