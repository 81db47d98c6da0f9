// What the receive and routing tests share: one incoming connector with a
// session of a real user on it, whose credit the real check of routing
// reads from a database where a test wants it refused, two outgoing ones,
// the queue fakes, the real routing of the road, and a stand-in for the
// plug-in framework.
#ifndef ZEK_TESTS_CONNECTOR_RECEIVETEST_H
#define ZEK_TESTS_CONNECTOR_RECEIVETEST_H

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mem.h"
#include "connector/connectorinstall.h"
#include "connector/connectorqueue.h"
#include "model/conffile.h"
#include "road/roadreceive.h"
#include "connector/connectorsend.h"
#include "connector/orphans.h"
#include "connector/roadhooks.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "extension/plugin/pluginhook.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "routing/accesstype.h"
#include "routing/acl.h"
#include "routing/cmr.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "routing/flood.h"
#include "routing/routelisttype.h"
#include "routing/routeselect.h"
#include "store/qedb.h"
#include "store/seqno.h"
#include "support/creditdb.h"
#include "support/idcounter.h"
#include "support/testsupport.h"
#include "support/hookclear.h"
#include "road/road.h"
#include "road/roadroute.h"

namespace zektest {

// The connector layer's hook tables and report events as they were, put
// back when destroyed: a fixture that fills or empties them for its own
// tests leaves the slots that a file's environment installed for the
// other tests of the program, and none of its own.
class SavedHooks {
public:
    SavedHooks()
        : hooks_(*connector_get_hooks()), access_(*connector_get_hooks()),
          extension_(*connector_get_hooks()), queue_(*connector_get_road_hooks()), events_(*connector_get_road_hooks())
    {
    }
    ~SavedHooks()
    {
        zektest::clear_framework_hooks();
        connector_install_hooks(&hooks_);
        zektest::clear_access_hooks();
        connector_install_hooks(&access_);
        zektest::clear_extension_hooks();
        connector_install_hooks(&extension_);
        zektest::clear_road_queue_hooks();
        connector_install_road_hooks(&queue_);
        zektest::clear_road_receive_hooks();
        connector_install_road_hooks(&events_);
    }
    SavedHooks(const SavedHooks&) = delete;
    SavedHooks& operator=(const SavedHooks&) = delete;

private:
    connector_hooks_t hooks_;
    connector_hooks_t access_;
    connector_hooks_t extension_;
    connector_road_hooks_t queue_;
    connector_road_hooks_t events_;
};

// One fake plug-in: what it answers and what it saw.
struct FakePlugin {
    int function = PLUGIN_FUNC_ROUTE;
    int result = 0;
    int errorcode = 0;
    std::string route;      // answered when not empty
    std::string route_data; // answered when not empty
    int calls = 0;
    std::string seen_route;
    std::string seen_route_data;
};

// The plug-ins the fakes know.
struct AccessFakes {
    std::vector<FakePlugin*> plugins;
};

inline AccessFakes& access() { static AccessFakes a; return a; }

inline pluginusage_t* as_usage(FakePlugin* p) { return reinterpret_cast<pluginusage_t*>(p); }
inline FakePlugin* as_plugin(const pluginusage_t* u)
{
    return reinterpret_cast<FakePlugin*>(const_cast<pluginusage_t*>(u));
}

// The plug-in registry of the fakes: each usage is a FakePlugin, run over
// a connector's plug-ins by the extension's hooks.
inline const connector_plugins_t& fake_plugins()
{
    static const connector_plugins_t plugins = pluginhook_registry(
        [](const pluginusage_t* u, int function) { return as_plugin(u)->function == function ? 1 : 0; },
        [](pluginusage_t* u, pluginrequest_t* request, pluginresponse_t** response) {
        FakePlugin* p = as_plugin(u);
        p->calls++;
        p->seen_route = vbuf_notnull(&request->route);
        p->seen_route_data = vbuf_notnull(&request->route_data);
        pluginrequest_free(request);
        pluginresponse_t* r = pluginresponse_create();
        r->result = p->result;
        r->errorcode = p->errorcode;
        if (!p->route.empty())
            r->route = xstrdup(p->route.c_str());
        vbuf_append(&r->route_data, p->route_data.c_str());
        *response = r;
        return p->result;
        },
        [](const pluginusage_t*) { return "fake"; });
    return plugins;
}

inline void install_access_fakes()
{
    connector_hooks_t h = {};
    connector_hooks_t extension_hooks = {};
    extension_hooks.plugins = &fake_plugins();
    connector_install_hooks(&h);
    connector_install_hooks(&extension_hooks);
}

// A registered connector with the unset values a configuration pass
// starts from.
inline connector_t* configured(const char* name, int type)
{
    connector_t* c = registered(name, type);
    c->default_vp = INT_MIN;
    c->force_vp = INT_MIN;
    c->max_vp = -1;
    c->force_dlr_in = -1;
    c->force_dlr_out = -1;
    c->force_charcode = INT_MIN;
    return c;
}

// A report store in memory for one test: reports made at once, with the
// validity a configuration gives them.
struct ReportStore {
    ReportStore()
    {
        dlr_db_setbackend(BACKEND_NONE);
        dlr_settings.persistdlrs = 0;
        dlr_settings.delay_usecs = 0;
        dlr_settings.dlrvp = DLR_DEFAULT_DLRVP;
        dlr_state_create();
    }
    ~ReportStore()
    {
        dlr_state_destroy();
        dlr_settings.persistdlrs = 1;
        dlr_settings.delay_usecs = 1000000;
        dlr_settings.dlrvp = 0;
    }
    ReportStore(const ReportStore&) = delete;
    ReportStore& operator=(const ReportStore&) = delete;
    // The record of message id, which alice sent on "in" from source to
    // dest and "out1"'s centre took under its key; the final report is
    // wanted.
    static void sent(const char* id, const char* key, const char* source, const char* dest)
    {
        dlr_t* dlr = dlr_create();
        dlr->id = xstrdup(id);
        dlr->status = DLRVALUE_FINAL;
        dlr->keyword = xstrdup(key);
        dlr->sourceaddr = xstrdup(source);
        dlr->destaddr = xstrdup(dest);
        dlr->connectorname = xstrdup("in");
        dlr->connectorout = xstrdup("out1");
        dlr->xusername = xstrdup("alice");
        dlr->created = time(nullptr);
        dlr->expires = dlr->created + 3600;
        dlr_cache(dlr);
    }
};

// Whether the report records hold one for message id.
inline bool has_record(const std::string& id)
{
    mutex_guard guard(dlr_state->id_lock);
    return dlr_state->idmap.count(id) != 0;
}

// The fixture: "in" (incoming, session of user alice on instance 0, a
// user record of the users' own kind),
// "out1" and "out2" (outgoing), a configuration of its own.
class ReceiveFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        dynconf3_init();
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
        zektest::clear_extension_hooks();
        zektest::clear_road_queue_hooks();
        qe_db_set_id_source(nullptr);
        reset_recorder();
        install_queue_fakes();
        road_route_install();
        /* Report entries go along the real receive half. */
        connector_road_hooks_t road = {};
        road.entry_received = connector_handle_received;
        road.report_owed = road_report_owed;
        connector_install_road_hooks(&road);
        access().~AccessFakes();
        new (&access()) AccessFakes();
        install_access_fakes();
        zekd.persistfiles = 0;
        orphans_init();
        out1 = configured("out1", CONNECTOR_TYPE_OUTGOING);
        out2 = configured("out2", CONNECTOR_TYPE_OUTGOING);
        in = configured("in", CONNECTOR_TYPE_INCOMING);
        session = std::make_unique<FakeInstance>(in, 0, "alice", "127.0.0.1");
        user = accessuser_create("alice", "alicepw", 0x27);
        session->cc->au = user;
        ASSERT_EQ(routelist_init(0), 0);
        use_conf({});
    }
    void TearDown() override
    {
        credit.release();
        refuse_by_flood(false);
        acl_destroy(in->aclblack);
        in->aclblack = nullptr;
        session->cc->au = nullptr;
        accessuser_free(user);
        user = nullptr;
        cmr_destroy();
        routelist_shutdown();
        session.reset();
        for (connector_t* c : {out1, out2, in})
            drop_queues(c);
        orphans_cleanup();
        connector_registry_clear();
        credit.close();
        /* The configuration goes; the key table is made again, as an
         * environment made it for the other tests of the program. */
        dynconf3_destroy();
        dynconf3_init();
        /* The receive path keeps its own copy of the global settings and
         * of the queues' total: a test that lowered MAXTOTALQUEUESIZE
         * and filled it must not leave the next test's submits refused. */
        connector_receive_settings_changed();
        connector_totalqueuesize_init();
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
        zektest::clear_extension_hooks();
        zektest::clear_road_queue_hooks();
        qe_db_set_id_source(nullptr);
        zekd.persistfiles = 1;
    }
    // Flood control of "in" that refuses every message (a limit of none
    // within an hour), or none.
    void refuse_by_flood(bool refuse = true)
    {
        if (in->flood_filter != nullptr)
            flood_free(in->flood_filter);
        in->flood_filter = refuse ? flood_from_string("1h:0") : nullptr;
    }
    // A black list of "in" that refuses every source address.
    void refuse_sources()
    {
        accept_sources();
        in->aclblack = acl_create(ACL_TYPE_BLACK);
        acl_add(in->aclblack, "*", ACL_ACCESS_REJECT, ACL_USER_SOURCEADDR);
    }
    // Drops the black list refuse_sources made.
    void accept_sources()
    {
        acl_destroy(in->aclblack);
        in->aclblack = nullptr;
    }
    // One global value: a number, or a text when text is given.
    struct ConfValue {
        conf_name_t key;
        long number;
        const char* text = nullptr;
    };
    // The queues together over a total bound (MAXTOTALQUEUESIZE) of one:
    // two entries wait on "out2".
    void fill_total_bound()
    {
        use_conf({{CONF_MAXTOTALQUEUESIZE, 1}});
        for (int i = 0; i < 2; i++)
            connector_add_to_user(out2, make_entry(900 + i), 0, 1);
        connector_totalqueuesize_init();
    }
    // Makes current a configuration of global values and takes the orphan
    // queue's size from it.
    void use_conf(std::initializer_list<ConfValue> values)
    {
        dynconf3_t* conf = dc3_create();
        for (const ConfValue& value : values) {
            conf_value_t* v = dc3_value_create(0);
            v->long_value = value.number;
            if (value.text != nullptr)
                v->string_value = vbuf_createbuf(value.text);
            dc3_append_value(conf, value.key, v);
        }
        dynconf3_use(conf);
        connector_receive_settings_changed();
        orphans_refresh(nullptr);
    }
    void set_plugins(std::initializer_list<FakePlugin*> plugins)
    {
        connector_t* c = in;
        pbuf_free(c->plugins);
        c->plugins = pbuf_create(2, 0, PBUF_NOTOWNED);
        for (FakePlugin* p : plugins)
            pbuf_append(c->plugins, as_usage(p));
    }
    // An entry received on the session, as a driver makes it.
    QE* received(const char* dest = "4670000001")
    {
        QE* qe = connector_createqe(session->cc);
        qe_option_replace(qe, QE_KEY_DESTADDR, dest);
        qe_option_replace(qe, QE_KEY_MESSAGE, "hello");
        return qe;
    }
    // A routing table of these rows, in a file of its own: tables are
    // cached by file name.
    routelist_t* table(const std::string& rows)
    {
        std::string name = "routes" + std::to_string(++tables);
        dir.write(name, rows);
        routelist_t* list = routelist_load(nullptr, dir.file(name).c_str());
        EXPECT_EQ(routelist_loadit(list), 1);
        return list;
    }
    // The entry queued on c under id, taken out (the caller frees it).
    QE* queued(connector_t* c, const qeid_t& id)
    {
        int status = 0;
        return connector_queue_extractid(c, id.s, nullptr, 1, &status);
    }

    /* The tables as the test found them, put back after TearDown, which
     * empties them. */
    SavedHooks saved_hooks;
    connector_t* in = nullptr;
    connector_t* out1 = nullptr;
    connector_t* out2 = nullptr;
    std::unique_ptr<FakeInstance> session;
    accessuser_t* user = nullptr; // the session's user
    SessionCredit credit;          // opened by without_credit
    TempDir dir;
    int tables = 0;
};

// The fixture with "in" routed to "out1", whose queue is emptied after
// each test.
class RoutedReceiveFixture : public ReceiveFixture {
public:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        in->route = vbuf_createbuf("out1");
    }
    void TearDown() override
    {
        for (QE* qe : take_queued(out1))
            qe_free2(qe, 0);
        ReceiveFixture::TearDown();
    }
};

// The fixture with a protocol driver on both sides: "in" (alice's session
// on one end of a socket pair, the test the client on the other) routing
// to "out1" (the gateway's own session), both bound; what both send is
// taken from their senders' queues.
class DriverPairFixture : public ReceiveFixture {
public:
    using Setup = int (*)(connector_t*);
    using ReadOp = int (*)(connectorthread_t*, deadline_t*);
    DriverPairFixture(protocol_t protocol, Setup setup, ReadOp readop)
        : protocol_(protocol), setup_(setup), readop_(readop)
    {
    }
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        in->route = vbuf_createbuf("out1");
        for (connector_t* c : {in, out1}) {
            c->protocol = protocol_;
            c->smscop = static_cast<xlp_operation_t>(1);
            ASSERT_EQ(setup_(c), 0);
        }
        gateway = std::make_unique<FakeInstance>(out1, 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(session->cc->FD, sv[0]);
        in_ct = connectorthread_create(session->cc);
        out_ct = connectorthread_create(gateway->cc);
        for (connectorthread_t* ct : {in_ct, out_ct})
            ct->flags &= ~CT_FLAG_WRITER;
        bind(true);
    }
    void TearDown() override
    {
        connectorthread_free(in_ct);
        connectorthread_free(out_ct);
        sent();
        gateway.reset();
        close(sv[1]);
        ReceiveFixture::TearDown();
    }
    void bind(bool bound)
    {
        for (connectorchild_t* cc : {session->cc, gateway->cc})
            cc_setstate(cc, bound ? ZEKTHREADSTATE_BOUND : ZEKTHREADSTATE_CONNECTED);
        ct_update2(in_ct, CT_UPDATE_STATE);
        ct_update2(out_ct, CT_UPDATE_STATE);
    }
    // Writes a frame as the client and lets the session read it.
    int feed(const std::string& whole)
    {
        EXPECT_EQ(write(sv[1], whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
        deadline_t deadline;
        deadline_init(10, &deadline);
        return readop_(in_ct, &deadline);
    }
    // The frames both sessions queued for their writers, taken out.
    std::vector<std::string> sent() { return take_pending({session->cc, gateway->cc}, 0); }

    // What the session's reader made of messages a client wrote back to
    // back, read in one pass: ids from a real counter on disk (IDWINDOW
    // 1), entries stored as the server stores them.
    struct Pass {
        std::vector<int> reads;           // each read's result
        bool answered_in_pass = false;    // an answer reached the writer before the pass ended
        std::vector<QE*> queued;          // the entries queued for out1, by id
        int stored = 0;                   // the queue store's saves
        int reported = 0;                 // entries whose report record was made
        int covered_in_pass = 0;          // ids on disk before the answers were handed over
        int covered_at_handover = 0;      // ids on disk once they were
        std::vector<std::string> answers; // the frames handed over, in order
        Pass() = default;
        ~Pass()
        {
            for (QE* qe : queued)
                qe_free2(qe, 0);
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
    };
    // Writes the frames in one write and reads them as the instance's
    // reader thread does (gathering its answers until the bytes read are
    // used up), then hands the pass's answers over.
    void read_pass(const std::vector<std::string>& frames, Pass* p)
    {
        IdCounter counter;
        ASSERT_TRUE(counter.started());
        /* The road makes the records of the pass's entries. */
        std::optional<ReportStore> records;
        if (dlr_state == nullptr)
            records.emplace();
        qe_db_set_id_source(nullptr);
        zekd.persistfiles = 1;
        in_ct->flags |= CT_FLAG_GATHER;
        std::string burst;
        for (const std::string& f : frames)
            burst += f;
        ASSERT_EQ(write(sv[1], burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
        for (size_t i = 0; i < frames.size(); i++) {
            deadline_t deadline;
            deadline_init(10, &deadline);
            p->reads.push_back(readop_(in_ct, &deadline));
        }
        p->answered_in_pass = !sent().empty();
        p->queued = take_queued(out1);
        std::sort(p->queued.begin(), p->queued.end(), [](const QE* a, const QE* b) { return qe_id_i(a) < qe_id_i(b); });
        p->stored = recorder().saves;
        for (QE* qe : p->queued) {
            p->covered_in_pass += seqno_covered(qe_id_i(qe));
            p->reported += has_record(qe_id_s(qe)) ? 1 : 0;
        }
        connector_flush_replies(in_ct);
        for (QE* qe : p->queued)
            p->covered_at_handover += seqno_covered(qe_id_i(qe));
        p->answers = sent();
        connector_defer_pass(0);
        in_ct->flags &= ~CT_FLAG_GATHER;
        zekd.persistfiles = 0;
    }

    std::unique_ptr<FakeInstance> gateway;
    connectorthread_t* in_ct = nullptr;
    connectorthread_t* out_ct = nullptr;
    int sv[2] = {-1, -1};

private:
    protocol_t protocol_;
    Setup setup_;
    ReadOp readop_;
};

}  // namespace zektest

#endif
