// The calls of loadable drivers: which slot or hook each function number
// reaches, for library drivers and for script drivers, and what every
// dialog starts from; the worker's periodic restart of its driver; and
// the messages a driver hands over, through the front of the road.
#include "extension/plugin/dll.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "connector/connectorsend.h"
#include "extension/dll.h"
#include "extension/pluginconfig.h"
#include "connector/connectorinstall.h"
#include "connector/roadhooks.h"
#include "connector/sessiontest.h"
#include "daemon/zekd.h"
#include "extension/plugintype.h"
#include "extension/protodriver.h"
#include "model/xlp.h"
#include "support/routelogstore.h"
#include "support/listener.h"
#include "support/testsupport.h"
/* After the system headers: its access() fakes would hide the system call. */
#include "road/roadaddressrules.h"
#include "connector/receivetest.h"
#include "support/hookclear.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::SessionEnvironment);

/* What reached the driver, in order. */
std::vector<std::string> calls;
int answer = 7;

int encoder(const char* name, dll_encoder_arg_t* arg)
{
    calls.push_back(std::string(name) + " first=" + std::to_string(arg->first));
    return answer;
}

int eei_call(connectorchild_t*, int funcno, dll_encoder_arg_t*)
{
    calls.push_back("eei " + std::to_string(funcno));
    return answer;
}

class DllCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        c = connector_create("drv");
        d = protodriver_create();
        d->encodelogin = [](connectorchild_t*, dll_encoder_arg_t* a) { return encoder("login", a); };
        d->encodemessage = [](connectorchild_t*, dll_encoder_arg_t* a) { return encoder("message", a); };
        d->encodepoll = [](connectorchild_t*, dll_encoder_arg_t* a) { return encoder("poll", a); };
        d->encodelogout = [](connectorchild_t*, dll_encoder_arg_t* a) { return encoder("logout", a); };
        d->setmessagestatus = [](connectorchild_t*, message_t* m, int status) {
            calls.push_back("status " + std::string(vbuf_notnull(&m->message)) + " " + std::to_string(status));
        };
        d->setmessagestatus2 = [](connectorchild_t*, dll_encoder_arg_t* a) { return encoder("status2", a); };
        d->transport_init = [](connectorchild_t*) { calls.push_back("tinit"); };
        d->transport_free = [](connectorchild_t*) { calls.push_back("tfree"); };
        d->write = [](connectorchild_t*, vbuf_t* b) {
            calls.push_back("write " + std::string(vbuf_notnull(b)));
            return answer;
        };
        d->read = [](connectorchild_t*, vbuf_t*, int* close, int* error) {
            *close = 1;
            *error = 42;
            calls.push_back("read");
            return answer;
        };
        d->write2 = [](connectorchild_t*, dll_encoder_arg_t* a) { return encoder("write2", a); };
        d->read2 = [](connectorchild_t*, dll_encoder_arg_t* a) { return encoder("read2", a); };
        for (int f = DLL_FUNCNO_ENCODE_LOGIN; f <= DLL_FUNCNO_TRANSPORT_READ2; f++)
            d->funcexists[f] = 1;
        c->protodriver = d;
        cc = connectorchild_create(c, 0);
        ct = connectorthread_create(cc);
        arg = dll_encoder_arg_create(ct);
    }
    void TearDown() override
    {
        dll_encoder_arg_free(arg);
        connectorthread_free(ct);
        connectorchild_destroy(cc);
        c->protodriver = &protodriver_none;
        c->dllconfig = nullptr;
        protodriver_free(d);
        connector_free(c);
        zek_free(script);
        dll_install_eei_hooks(nullptr);
    }
    /* The connector's driver becomes a script. */
    void make_script()
    {
        script = static_cast<http_pluginconfig_t*>(zek_calloc(1, sizeof(http_pluginconfig_t)));
        script->lang = HTTP_PLUGIN_LANG_EEI;
        c->dllconfig = script;
        dll_eei_hooks_t hooks = {};
        hooks.call = eei_call;
        dll_install_eei_hooks(&hooks);
    }

    connector_t* c = nullptr;
    protodriver_t* d = nullptr;
    connectorchild_t* cc = nullptr;
    connectorthread_t* ct = nullptr;
    dll_encoder_arg_t* arg = nullptr;
    http_pluginconfig_t* script = nullptr;
};

TEST_F(DllCalls, EachNumberReachesItsSlot)
{
    struct Case {
        int funcno;
        const char* library;  /* what a library driver gets */
        int library_result;
        const char* script;   /* what a script driver gets */
        int script_result;
    };
    const Case cases[] = {
        {DLL_FUNCNO_ENCODE_LOGIN, "login first=1", 7, "eei 27", 7},
        {DLL_FUNCNO_ENCODE_MESSAGE, "message first=1", 7, "eei 28", 7},
        {DLL_FUNCNO_ENCODE_POLL, "poll first=1", 7, "eei 29", 7},
        {DLL_FUNCNO_ENCODE_LOGOUT, "logout first=1", 7, "eei 30", 7},
        {DLL_FUNCNO_SET_MESSAGE_STATUS, "status mo 5", 0, "eei 31", 7},
        {DLL_FUNCNO_SET_MESSAGE_STATUS2, "status2 first=1", 7, "eei 32", 7},
        /* The transport always goes to the table's slots. */
        {DLL_FUNCNO_TRANSPORT_INIT, "tinit", 0, "tinit", 0},
        {DLL_FUNCNO_TRANSPORT_FREE, "tfree", 0, "tfree", 0},
        {DLL_FUNCNO_TRANSPORT_WRITE, "write req", 7, "eei 35", 7},
        {DLL_FUNCNO_TRANSPORT_WRITE2, "write2 first=1", 7, "write2 first=1", 7},
        {DLL_FUNCNO_TRANSPORT_READ, "read", 7, "eei 37", 7},
        {DLL_FUNCNO_TRANSPORT_READ2, "read2 first=1", 7, "read2 first=1", 7},
    };
    message_t* m = message_create();
    vbuf_append(&m->message, "mo");
    arg->message = m;
    arg->error = 5;
    vbuf_append(arg->vbuf, "req");
    for (bool as_script : {false, true}) {
        if (as_script)
            make_script();
        for (const Case& k : cases) {
            SCOPED_TRACE(std::to_string(k.funcno) + (as_script ? " script" : " library"));
            calls.clear();
            int rc = dll_call_func(cc, k.funcno, arg, 1);
            EXPECT_EQ(rc, as_script ? k.script_result : k.library_result);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], as_script ? k.script : k.library);
        }
    }
    arg->message = nullptr;
    message_free(m);
}

/* A function the driver lacks answers 0 and calls nothing; a read hands
 * its close request and error to the argument. */
TEST_F(DllCalls, AbsentFunctionsAnswerZeroAndReadsFillTheArgument)
{
    d->funcexists[DLL_FUNCNO_ENCODE_POLL] = 0;
    EXPECT_EQ(dll_call_func(cc, DLL_FUNCNO_ENCODE_POLL, arg, 1), 0);
    EXPECT_EQ(dll_call_func(cc, 0, arg, 1), 0);
    EXPECT_EQ(dll_call_func(cc, 40, arg, 1), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ, arg, 0), 7);
    EXPECT_EQ(arg->forceclose, 1);
    EXPECT_EQ(arg->error, 42);
    EXPECT_EQ(arg->first, 0);
}

/* Every dialog starts from empty buffers and default HTTP data. */
TEST_F(DllCalls, InitEmptiesTheBuffersAndResetsTheHttpData)
{
    vbuf_append(arg->vbuf, "old request");
    vbuf_append(arg->outbuf, "spare");
    arg->receipt = vbuf_createbuf("M1");
    arg->httpdata->protocol = 10;
    arg->httpdata->contenttype = 7;
    vbuf_append(&arg->httpdata->urldata, "&x=1");
    vbuf_append(&arg->httpdata->headers, "X-A: 1\r\n");
    dll_encoder_arg_init(arg);
    EXPECT_EQ(vbuf_length(arg->vbuf), 0);
    EXPECT_EQ(vbuf_length(arg->outbuf), 0);
    EXPECT_EQ(arg->receipt, nullptr);
    EXPECT_EQ(arg->httpdata->protocol, 0);
    EXPECT_EQ(arg->httpdata->contenttype, -1);
    EXPECT_EQ(vbuf_length(&arg->httpdata->urldata), 0);
    EXPECT_EQ(vbuf_length(&arg->httpdata->headers), 0);
}

/* The driver's set-up and free: its init then its transport's; the
 * transport's free, then its own, and the instance's data is gone. */
TEST_F(DllCalls, InitAndFreeRunInOrder)
{
    d->init = [](connectorchild_t* i) {
        calls.push_back("init");
        i->driverinfo = &answer;
    };
    d->func_free = [](connectorchild_t*) { calls.push_back("free"); };
    dll_protodriver_init(arg);
    EXPECT_EQ(cc->driverinfo, &answer);
    dll_protodriver_free(arg);
    EXPECT_EQ(calls, (std::vector<std::string>{"init", "tinit", "tfree", "free"}));
    EXPECT_EQ(cc->driverinfo, nullptr);
}

/* A reload replaces the driver a connector runs on while its instance's
 * worker starts, calls and ends its driver over and over: the worker runs
 * only on what it holds, so nothing it uses is freed under it (the
 * sanitizers see a use after free or a race otherwise) and nothing is
 * left behind once the last use is given back. */
class DllReload : public DllCalls {
protected:
    /* What a reload does: the new driver goes in under the flag lock, the
     * connector's use of the old one is given back after that. */
    template <typename Install, typename Release>
    void reload(Install install, Release release)
    {
        {
            mutex_guard guard(c->flaglock);
            install();
        }
        release();
    }
    /* The worker's passes until done, then one more: each a driver start,
     * a call and an end. */
    void run_worker(std::atomic<bool>& done, int funcno)
    {
        bool last = false;
        while (!last) {
            last = done.load();
            dll_protodriver_init(arg);
            dll_call_func(cc, funcno, arg, 1);
            dll_protodriver_free(arg);
            passes++;
        }
    }
    std::atomic<int> passes{0};
};

std::atomic<int> held_mismatches{0};

/* A script record as a reload makes it: its connector's use, its table. */
http_pluginconfig_t* script_record()
{
    http_pluginconfig_t* record = http_pluginconfig_create();
    record->lang = HTTP_PLUGIN_LANG_EEI;
    record->script_users = 1;
    auto* table = static_cast<protodriver_t*>(zek_calloc(1, sizeof(protodriver_t)));
    table->funcexists[DLL_FUNCNO_ENCODE_MESSAGE] = 1;
    record->script_driver = table;
    return record;
}

TEST_F(DllReload, AScriptRecordIsNeverFreedUnderARunningInstance)
{
    dll_eei_hooks_t hooks = {};
    hooks.call = [](connectorchild_t* i, int, dll_encoder_arg_t*) {
        /* The call goes to the script the instance started on. */
        auto* record = static_cast<http_pluginconfig_t*>(i->driverconfig);
        if (record == nullptr || cc_driver(i) != record->script_driver)
            held_mismatches++;
        return 0;
    };
    dll_install_eei_hooks(&hooks);
    held_mismatches = 0;
    c->perlinfo = script_record();
    c->dllconfig = c->perlinfo;
    c->protodriver = static_cast<const protodriver_t*>(c->perlinfo->script_driver);
    std::atomic<bool> done{false};
    std::thread worker([&] { run_worker(done, DLL_FUNCNO_ENCODE_MESSAGE); });
    for (int i = 0; i < 2000; i++) {
        http_pluginconfig_t* old = c->perlinfo;
        http_pluginconfig_t* fresh = script_record();
        reload(
            [&] {
                c->perlinfo = fresh;
                c->dllconfig = fresh;
                c->protodriver = static_cast<const protodriver_t*>(fresh->script_driver);
            },
            [&] { http_pluginconfig_free(old); });
    }
    done = true;
    worker.join();
    EXPECT_GT(passes.load(), 0);
    EXPECT_EQ(held_mismatches.load(), 0);
    EXPECT_EQ(cc->driverconfig, nullptr) << "every use is given back";
    EXPECT_EQ(c->perlinfo->script_users, 1) << "only the connector's use is left";
    {
        mutex_guard guard(c->flaglock);
        c->protodriver = &protodriver_none;
        c->dllconfig = nullptr;
    }
    http_pluginconfig_free(c->perlinfo);
    c->perlinfo = nullptr;
}

TEST_F(DllReload, ALibraryIsNeverClosedUnderARunningInstance)
{
    const char* libraries[] = {ZEK_TEST_DLL_LIB, ZEK_TEST_DLL_NOENCODER_LIB};
    auto open = [](const char* path, void** handle) {
        *handle = dll_open(path);
        return *handle != nullptr ? protodriver_load(*handle, 0, 0) : nullptr;
    };
    void* handle = nullptr;
    const protodriver_t* table = open(libraries[0], &handle);
    ASSERT_NE(table, nullptr);
    c->dllhandle = handle;
    c->protodriver = table;
    std::atomic<bool> done{false};
    std::thread worker([&] { run_worker(done, DLL_FUNCNO_ENCODE_POLL); });
    for (int i = 1; i <= 400; i++) {
        void* old_handle = c->dllhandle;
        const protodriver_t* old_table = c->protodriver;
        void* fresh_handle = nullptr;
        const protodriver_t* fresh_table = open(libraries[i % 2], &fresh_handle);
        ASSERT_NE(fresh_table, nullptr);
        /* The other library is closed with the connector's last use of
         * it, unless the instance still holds one. */
        reload(
            [&] {
                c->dllhandle = fresh_handle;
                c->protodriver = fresh_table;
            },
            [&] {
                protodriver_unload(old_table);
                dll_close(old_handle);
            });
    }
    done = true;
    worker.join();
    EXPECT_GT(passes.load(), 0);
    EXPECT_EQ(cc->driverlibrary, nullptr) << "every use is given back";
    EXPECT_EQ(dll_usecount(c->dllhandle), 1) << "only the connector's use is left";
    {
        mutex_guard guard(c->flaglock);
        protodriver_unload(c->protodriver);
        dll_close(c->dllhandle);
        c->protodriver = &protodriver_none;
        c->dllhandle = nullptr;
    }
    EXPECT_EQ(dll_entries(), 0);
}

/* The worker loop of one instance, with a driver in this process that
 * notes its calls: init, free, message and logout. */
std::mutex served_lock;
std::vector<std::string> served;

void note(const std::string& what)
{
    std::lock_guard<std::mutex> guard(served_lock);
    served.push_back(what);
}

std::vector<std::string> served_so_far()
{
    std::lock_guard<std::mutex> guard(served_lock);
    return served;
}

/* 1 when calls holds want in order, one right after the other. */
bool holds_run(const std::vector<std::string>& calls_seen, const std::vector<std::string>& want)
{
    return std::search(calls_seen.begin(), calls_seen.end(), want.begin(), want.end()) != calls_seen.end();
}

std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words)
        out += w + " ";
    return out;
}

class DllServe : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::clear_framework_hooks();
        zektest::clear_road_queue_hooks();
        connector_install();
        saved_persistfiles = zekd.persistfiles;
        zekd.persistfiles = 0;
        {
            std::lock_guard<std::mutex> guard(served_lock);
            served.clear();
        }
        /* The centre: a socket that takes connections into its backlog. */
        port = zektest::listen_loopback(&listener);
        ASSERT_GT(port, 0);
        d = protodriver_create();
        d->flags = PROTODRIVER_FLAG_TRANSPORT;
        d->init = [](connectorchild_t*) { note("init"); };
        d->func_free = [](connectorchild_t*) { note("free"); };
        d->encodemessage = [](connectorchild_t*, dll_encoder_arg_t*) {
            note("message");
            return DLL_STATUS_DONE;
        };
        d->encodelogout = [](connectorchild_t*, dll_encoder_arg_t*) {
            note("logout");
            return DLL_STATUS_DONE;
        };
        d->funcexists[DLL_FUNCNO_ENCODE_MESSAGE] = 1;
        d->funcexists[DLL_FUNCNO_ENCODE_LOGOUT] = 1;
        dll_protodriver_steps(d);
    }
    void TearDown() override
    {
        dll_tunables = saved;
        zekd.persistfiles = saved_persistfiles;
        for (int i = 0; i < listener.nfd; i++)
            close(listener.fds[i]);
        fdinfo_clear(&listener);
        protodriver_free(d);
        zektest::clear_framework_hooks();
        zektest::clear_road_queue_hooks();
        zektest::clear_road_receive_hooks();
    }

    dll_tunables_t saved = dll_tunables;
    int saved_persistfiles = 0;
    fdinfo_t listener = {};
    int port = 0;
    /* The route log the road writes an entry's end to. */
    zektest::RouteLogStore route_log;
    protodriver_t* d = nullptr;
};

/* After restart_seconds (+ the instance number) of passes the driver is
 * set up afresh: the connection is logged out first, then the driver is
 * freed and initialised again. */
TEST_F(DllServe, DriverRestartsAfterItsQuietTimeWithALogoutFirst)
{
    dll_tunables.restart_seconds = 0;
    zektest::LineConnector c("dllserve", CONNECTOR_TYPE_OUTGOING, 1);
    c->protocol = PROTOCOL_DLL;
    c->protodriver = d;
    c->retrytime = 1;
    c.address("127.0.0.1:" + std::to_string(port));
    QE* qe = zektest::make_entry(501);
    qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
    qe_option_replace(qe, QE_KEY_MESSAGE, "restart");
    ASSERT_EQ(connector_addqe(c, qe), 0);
    ASSERT_EQ(c.start_outgoing(), 0);
    const std::vector<std::string> want = {"message", "logout", "free", "init"};
    bool restarted =
        zektest::poll_until([&] { return holds_run(served_so_far(), want); }, std::chrono::seconds(20));
    c.stop();
    c->protodriver = &protodriver_none;
    std::vector<std::string> seen = served_so_far();
    EXPECT_TRUE(restarted) << joined(seen);
    EXPECT_EQ(route_log.status("501"), XLP_STATUS_DELIVERED);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "init");
    EXPECT_EQ(seen.back(), "free") << "the instance frees its driver as it ends";
}

}  // namespace

namespace {

/* A message a loadable driver hands over on the receiving session "in"
 * of the road's test fixture (user alice, routed to "out1"). */
class DllHandOver : public zektest::RoutedReceiveFixture {};

/* It takes the same checks as an SMPP message: a user without credit
 * and a source the lists refuse are refused, the cause given back to the
 * driver, and nothing is queued. */
TEST_F(DllHandOver, ACreditlessUserAndARefusedSourceAreRefused)
{
    const struct {
        const char* label;
        int credit;
        bool refuse_source;
        int status;
    } cases[] = {
        {"accepted", 0, false, 0},
        {"the user has no credit", 16, false, 16},
        {"the lists refuse the source", 0, true, 9},
    };
    ZEK_REQUIRE_MARIADB(credit.server());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        ASSERT_TRUE(credit.open(session->cc));
        credit.answer(c.credit);
        if (c.refuse_source)
            refuse_sources();
        message_t* m = message_create();
        vbuf_append(&m->sourceaddr, "4612345");
        vbuf_append(&m->destaddr, "4670000001");
        vbuf_append(&m->message, "hello");
        EXPECT_EQ(dll_dohandle_message(session->cc, m), c.status == 0 ? 0 : 2);
        EXPECT_EQ(m->status, c.status);
        std::vector<QE*> queued = zektest::take_queued(out1);
        ASSERT_EQ(queued.size(), c.status == 0 ? 1u : 0u);
        for (QE* qe : queued) {
            EXPECT_STREQ(m->id, qe_id_s(qe));
            qe_free2(qe, 0);
        }
        message_free(m);
    }
}

}  // namespace
