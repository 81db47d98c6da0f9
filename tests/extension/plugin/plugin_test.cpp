// Library plug-ins: the counted loader, the registry, calls through the
// library workers with their time-out, and loading, reloading and stopping
// from PLUGIN sections, against a C plug-in library built for the tests.
#include "extension/plugin/plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/pool.h"
#include "base/threadtype.h"
#include "connector/connector.h"
#include "extension/dll.h"
#include "extension/plugin/plugindb.h"
#include "extension/plugin/pluginload.h"
#include "extension/pluginconfig.h"
#include "model/conffile.h"
#include "model/dynconf3.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

// The same path goes to the server's loader and to the fixture's own dlopen. The dynamic linker
// keeps one copy of a file, so the counters the tests read are the ones the plug-in's workers
// change.
const std::string kLib = ZEK_TEST_PLUGIN_LIB;

// The order matters: the connector environment comes up first and goes down last, because the
// configuration and thread set-up is laid on top of it and the threads are shut down before it.
class PluginEnvironment : public zektest::ConnectorEnvironment {
public:
    void SetUp() override
    {
        ConnectorEnvironment::SetUp();
        dynconf3_init();
        zekthread_init();
    }
    void TearDown() override
    {
        zekthread_shutdown();
        ConnectorEnvironment::TearDown();
    }
};

::testing::Environment* const environment = zektest::add_environment(new PluginEnvironment);

/* Whether the library at path is loaded in this process. */
bool loaded(const std::string& path)
{
    // RTLD_NOLOAD gives a handle only when the library is already resident, but that handle still
    // counts as a use. Without the dlclose below, asking would itself keep the library loaded and
    // the unload checks would fail.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
}

// Needs the library not to be loaded at the start, which holds only while other tests give back
// their handles; PluginTest does so in its TearDown.
TEST(DllTest, CountsUsesAndUnloadsAtTheLast)
{
    ASSERT_FALSE(loaded(kLib));
    ASSERT_EQ(dll_entries(), 0);
    void* first = dll_open(kLib.c_str());
    void* second = dll_open(kLib.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second) << "one handle for the same file";
    EXPECT_EQ(dll_usecount(first), 2);

    int stranger = 0;
    dll_close(&stranger);
    EXPECT_EQ(dll_usecount(first), 2) << "an unknown handle changes nothing";

    dll_close(first);
    EXPECT_TRUE(loaded(kLib)) << "the first close leaves it loaded";
    dll_close(second);
    EXPECT_FALSE(loaded(kLib)) << "the second close unloads it";
    EXPECT_EQ(dll_entries(), 0) << "the registry is gone";
    // By now the handle is stale and there is no registry to look it up in; a surplus close must
    // simply return.
    dll_close(first);

    EXPECT_EQ(dll_open("/nonexistent/plugin.so"), nullptr);
    EXPECT_EQ(dll_entries(), 0);
    void* again = dll_open2(kLib.c_str(), 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(dll_entries(), 1) << "the registry is made anew";
    dll_close(again);
    EXPECT_FALSE(loaded(kLib));
}

TEST(PluginNamesTest, NumbersAndNames)
{
    struct Row {
        const char* text;
        int len;
        int number;
    };
    // A length of -1 takes the whole string. A beginning is enough and the lowest number wins:
    // "before" fits 1, 2, 6 and 8 and gives 1, while "before_s" gives 2. With length 14 only
    // "transport_read" of "transport_readX" is compared, giving 38. "routes" is longer than the
    // name it resembles and gives -1.
    const Row rows[] = {
        {"route", -1, 5},          {"before", -1, 1},    {"transport_write", -1, 36}, {"before_s", -1, 2},
        {"transport_readX", 14, 38}, {"after_reload", -1, 7}, {"routes", -1, -1},     {"nothing", -1, -1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(plugin_function_no(r.text, r.len), r.number) << r.text;
    EXPECT_STREQ(plugin_function_name(5), "route");
    // 31 lies below the known 36, so a gap within the numbering is answered like a number past its
    // end.
    EXPECT_STREQ(plugin_function_name(31), "unknown");
    EXPECT_STREQ(plugin_function_name(36), "transport_write");
    EXPECT_STREQ(plugin_function_name(99), "unknown");
}

// Fixture for tests that load plug-ins from configuration text. It holds a handle of its own on
// the library, so the counters can still be read after the plug-ins have stopped, and it steers
// and inspects the library through functions looked up by name.
class PluginTest : public ::testing::Test {
protected:
    zektest::TempDir dir{"zek-plugin"};
    // Every configuration parsed in a test, also those a later load replaced; they are freed
    // together in TearDown, after the plug-ins are gone.
    std::vector<dynconf3_t*> confs;
    void* lib = nullptr;

    void SetUp() override
    {
        // Assigned as a whole before each test, so that a stop_wait_ms lowered to 50 by one test
        // does not reach the next.
        plugin_tunables = {20, 5000, 5000, 300};
        pool_set_wait_interval(10);
        lib = dlopen(kLib.c_str(), RTLD_NOW);
        ASSERT_NE(lib, nullptr);
        // The counters are statics of the library and outlive a test if it stays loaded. They are
        // cleared before any section is loaded, since creating a plug-in already counts a
        // configuration.
        counter<void (*)()>("zektest_reset")();
    }

    // Workers run code inside the library, so they are stopped first and the fixture's handle is
    // closed after the plug-ins and configurations are gone. The time-out is a global that a
    // PLUGIN_TIMEOUT line changes, hence it is put back by hand.
    void TearDown() override
    {
        plugin_stop_all();
        plugin_shutdown();
        for (dynconf3_t* c : confs)
            dynconf3_free(c);
        dlclose(lib);
        plugin_timeout = 900;
    }

    // dlsym gives an untyped address, so F must be the exact C signature of the function named,
    // and the library must export that name.
    template <typename F>
    F counter(const char* name)
    {
        return reinterpret_cast<F>(dlsym(lib, name));
    }
    int calls(int function) { return counter<int (*)(int)>("zektest_calls")(function); }
    int count(const char* name) { return counter<int (*)()>(name)(); }

    // Each call overwrites the same server.cfg, which is how a reload with changed text is played.
    // A parse error is reported with the text but does not end the test here; the result is still
    // kept for freeing.
    dynconf3_t* conf(const std::string& text)
    {
        dir.write("server.cfg", text);
        dynconf3_t* c = dc3_create();
        EXPECT_EQ(dynconf3_parsefile(c, dir.file("server.cfg").c_str(), 0), 0) << text;
        confs.push_back(c);
        return c;
    }

    // The keys must end in a newline, because the closing bracket is put straight after them:
    // "INSTANCES=1\n" becomes "PLUGIN name <\nINSTANCES=1\n>\n".
    static std::string section(const std::string& name, const std::string& keys)
    {
        return "PLUGIN " + name + " <\n" + keys + ">\n";
    }

    /* Loads and starts the configuration: createall's and start's results. */
    std::pair<int, int> load(const std::string& text)
    {
        dynconf3_t* c = conf(text);
        int created = plugin_createall(c);
        // Nothing is started when creation fails; the second number is then -1, so only {0, 0}
        // means that both steps went well.
        return {created, created == 0 ? plugins_start(c) : -1};
    }

    static int workers(http_pluginconfig_t* p)
    {
        // Compressing changes the list, so even this count needs the queue's lock: workers may be
        // leaving the list at the same moment.
        mutex_guard guard(p->queue->lock);
        pbuf_compress(p->queue->threads);
        return pbuf_size(p->queue->threads);
    }

    /* A before_send call steered by mode (see the library). */
    static int call(http_pluginconfig_t* p, int mode, pluginresponse_t** response = nullptr)
    {
        // 2 is the number of before_send. The request is handed over and not freed here, also not
        // after a time-out, when the worker may still be using it. An answer asked for through
        // response belongs to the test, which frees it.
        pluginrequest_t* r = pluginrequest_create(2, nullptr, nullptr);
        r->value1 = mode;
        return plugin_call(p, r, response);
    }
    /* The same call through the plug-in's pool. */
    static int pool_call(http_pluginconfig_t* p, int mode, pluginresponse_t** response = nullptr)
    {
        pluginrequest_t* r = pluginrequest_create(2, nullptr, nullptr);
        r->value1 = mode;
        return plugin_call_via_pool(p, r, response);
    }
};

TEST_F(PluginTest, StartedWorkersServeEveryHookAndReload)
{
    ASSERT_EQ(load(section("lib", "LIBRARY=" + kLib + "\nINSTANCES=2\nCONFIG=centre\n")), std::make_pair(0, 0));
    http_pluginconfig_t* p = plugin_find("lib");
    ASSERT_NE(p, nullptr);
    // Plug-in names must match in full, unlike function names, where a beginning is enough.
    EXPECT_EQ(plugin_find("li"), nullptr);
    EXPECT_EQ(p->lang, HTTP_PLUGIN_LANG_C);
    EXPECT_EQ(workers(p), 2);
    EXPECT_EQ(count("zektest_starts"), 2) << "each worker made its own object";
    EXPECT_EQ(count("zektest_configs_made"), 1);
    // The objects and the configuration are counted straight after the start, so they must exist
    // when it returns. The after_reload calls come from the workers' own threads and may arrive
    // later, so they are polled for.
    EXPECT_TRUE(zektest::poll_until([&] { return calls(7) == 2; })) << "each worker calls after_reload once";

    // The library exports all of these but 20, which shows that the answer follows the functions
    // really found in it.
    for (int f : {1, 2, 3, 4, 5, 6, 7, 8, 22, 23, 20})
        EXPECT_EQ(pluginconfig_have(p, f), f != 20 ? 1 : 0) << f;
    EXPECT_EQ(pluginconfig_have(p, 30), 0);

    pluginresponse_t* answer = nullptr;
    pluginrequest_t* r = pluginrequest_create(5, nullptr, nullptr);
    EXPECT_EQ(plugin_call(p, r, &answer), 0);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer->route, "centre") << "route answers the CONFIG text";
    pluginresponse_free(answer);
    for (int f : {3, 4, 6, 8})
        EXPECT_EQ(plugin_call(p, pluginrequest_create(f, nullptr, nullptr), nullptr), 0) << f;
    for (int f : {3, 4, 6, 8})
        EXPECT_EQ(calls(f), 1) << f;
    EXPECT_EQ(plugin_call(p, pluginrequest_create(20, nullptr, nullptr), nullptr), 0) << "a function it lacks";

    // The library numbers the objects as it makes them, so two workers hold 1 and 2, and either
    // may take the call. -5 would mean that no object was passed along.
    int own = call(p, 4);
    EXPECT_TRUE(own == 1 || own == 2) << "the call sees its worker's own object: " << own;

    // Stopping ends the workers but leaves the plug-in itself in place, so p may still be used
    // until plugin_shutdown. One configuration was shared by both workers, hence two stops but one
    // destroy.
    plugin_stop_all();
    EXPECT_EQ(workers(p), 0);
    EXPECT_EQ(count("zektest_stops"), 2);
    EXPECT_EQ(count("zektest_configs_destroyed"), 1);
    EXPECT_EQ(call(p, 0), PLUGIN_RESULT_BUSY) << "a stopped plug-in has no instances";
}

TEST_F(PluginTest, LibraryKeepsRequestAndAnswerInsideItsOwnRecord)
{
    /* The library names the record functions, so it loads only when the
     * server has them under those names. */
    EXPECT_EQ(count("zektest_held_records"), 0);
}

TEST_F(PluginTest, DatabaseCallsCarryRowsAndAppendedText)
{
    ASSERT_EQ(load(section("db", "LIBRARY=" + kLib + "\n")), std::make_pair(0, 0));
    http_pluginconfig_t* p = plugin_find("db");
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "select 1");
    // Unlike the requests given to plugin_call, this one lives on the stack and its text stays the
    // caller's, which reuses it below and frees it at the end.
    db_pluginrequest_t exec{};
    exec.function = 22;
    exec.vbuf = &text;
    db_pluginresponse_t* rows = nullptr;
    ASSERT_EQ(plugin_db_call(p, &exec, &rows), 0);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->value1, 1);
    EXPECT_EQ(rows->value2, 2);
    EXPECT_EQ(rows->value3, 7);
    ASSERT_EQ(pbuf_size(rows->data), 1);
    // The library builds a row as a plain list of cells; the caller gets it as a db_row_t with
    // that list in fields. Column names change as well: put in as buffers, they come out as C
    // strings.
    auto* row = static_cast<db_row_t*>(pbuf_getat(rows->data, 0));
    EXPECT_STREQ(vbuf_tostring(static_cast<vbuf_t*>(pbuf_getat(row->fields, 0))), "select 1");
    EXPECT_STREQ(vbuf_tostring(static_cast<vbuf_t*>(pbuf_getat(row->fields, 1))), "x");
    ASSERT_EQ(pbuf_size(rows->data2), 2);
    EXPECT_STREQ(static_cast<char*>(pbuf_getat(rows->data2, 0)), "sql");
    db_pluginresponse_free(rows);

    // The buffer still holds the first statement. It is emptied so that the final text is just
    // "a=" plus what db_appendquoted adds.
    vbuf_init(&text);
    vbuf_append(&text, "a=");
    db_pluginrequest_t quote{};
    quote.function = 23;
    quote.vbuf = &text;
    db_pluginresponse_t* answer = nullptr;
    EXPECT_EQ(plugin_db_call(p, &quote, &answer), 0);
    EXPECT_STREQ(vbuf_tostring(&text), "a='q'") << "what the plug-in appended reaches the caller's text";
    db_pluginresponse_free(answer);
    // answer still holds the address of the record freed above, so the null expected below has to
    // be written by the call itself.
    quote.function = 20;
    EXPECT_EQ(plugin_db_call(p, &quote, &answer), 0) << "a function it lacks";
    EXPECT_EQ(answer, nullptr);
    vbuf_freeptr(&text);
}

// With OFFSET=1000, mode 1 answers 3 and errorcode 5, which become 3 + 1000 = 1003 and 5 + 2 *
// 1000 = 2005. A result of -1 or 0 and an errorcode of 0 stay as they are. An answer record comes
// back in all three cases.
TEST_F(PluginTest, OffsetAppliesToPositiveResultsAndTwiceToErrorCodes)
{
    ASSERT_EQ(load(section("off", "LIBRARY=" + kLib + "\nOFFSET=1000\n")), std::make_pair(0, 0));
    http_pluginconfig_t* p = plugin_find("off");
    struct Row {
        int mode;
        int result;
        int errorcode;
    };
    for (const Row& row : {Row{1, 1003, 2005}, Row{2, -1, 0}, Row{0, 0, 0}}) {
        pluginresponse_t* answer = nullptr;
        EXPECT_EQ(call(p, row.mode, &answer), row.result) << row.mode;
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->result, row.result);
        EXPECT_EQ(answer->errorcode, row.errorcode) << row.mode;
        pluginresponse_free(answer);
    }
}

TEST_F(PluginTest, TimedOutCallGivesBusyAndTheWorkerFreesTheLateAnswer)
{
    ASSERT_EQ(load(section("slow", "LIBRARY=" + kLib + "\n") + "PLUGIN_TIMEOUT=0\n"), std::make_pair(0, 0));
    http_pluginconfig_t* p = plugin_find("slow");
    ASSERT_EQ(plugin_timeout, 0);
    // Starts as a non-null value that is no answer, so that the null checked below proves the call
    // set it.
    pluginresponse_t* answer = reinterpret_cast<pluginresponse_t*>(&answer);
    EXPECT_EQ(call(p, 3, &answer), PLUGIN_RESULT_BUSY);
    EXPECT_EQ(answer, nullptr);
    // With a time-out of 0 the caller may be back before the worker has begun. Waiting for the
    // count makes sure the release lets go of a call that nobody waits for any longer.
    ASSERT_TRUE(zektest::poll_until([&] { return calls(2) == 1; }));
    counter<void (*)()>("zektest_release")();
    // The time-out must be raised first, or this call could give busy again. The plug-in has a
    // single worker, so an answer proves that this very worker survived.
    plugin_timeout = 900;
    EXPECT_EQ(call(p, 0), 0) << "the worker went on after the late answer";
}

TEST_F(PluginTest, InstancesCapCallsInFlight)
{
    ASSERT_EQ(load(section("two", "LIBRARY=" + kLib + "\nINSTANCES=2\n")), std::make_pair(0, 0));
    http_pluginconfig_t* p = plugin_find("two");
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; i++)
        callers.emplace_back([p] { call(p, 3); });
    // Mode 3 holds the first two calls inside the library, so they surely overlap; short calls
    // might never meet and the highest count could stay 1. After the release the other four pass
    // without waiting.
    ASSERT_TRUE(zektest::poll_until([&] { return calls(2) == 2; }));
    counter<void (*)()>("zektest_release")();
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(calls(2), 6);
    EXPECT_EQ(count("zektest_most_in_flight"), 2);
}

TEST_F(PluginTest, ReloadWithFewerInstancesEndsWorkers)
{
    ASSERT_EQ(load(section("shrink", "LIBRARY=" + kLib + "\nINSTANCES=3\n")), std::make_pair(0, 0));
    http_pluginconfig_t* p = plugin_find("shrink");
    ASSERT_EQ(workers(p), 3);
    ASSERT_EQ(load(section("shrink", "LIBRARY=" + kLib + "\nINSTANCES=1\n")), std::make_pair(0, 0));
    EXPECT_EQ(plugin_find("shrink"), p) << "updated in place";
    // Surplus workers end on their own threads, so the test polls. The stops are read right
    // afterwards, so a worker has to give back its object before it leaves the list.
    ASSERT_TRUE(zektest::poll_until([&] { return workers(p) == 1; }));
    EXPECT_EQ(count("zektest_stops"), 2);
    EXPECT_EQ(count("zektest_starts"), 3) << "no worker was made anew";
    EXPECT_EQ(call(p, 0), 0);
}

TEST_F(PluginTest, SectionsThatCannotBeServed)
{
    struct Row {
        const char* label;
        std::string text;
        int created;
        // Whether the section after the odd one was still reached: a creation that fails ends the
        // walk, while the sections that give 0 do not keep later ones from loading.
        bool later_loaded;
    };
    dir.write("x.pl", "1;\n");
    dir.write("bad.so", "not a library\n");
    const std::string script = dir.file("x.pl");
    const Row rows[] = {
        {"script without PERL_SERVER", section("perl", "LIBRARY=" + script + "\n"), -1, false},
        {"remote HTTP service", section("web", "URL=http://127.0.0.1:1/p/\n"), 0, true},
        {"EEI server (loads; its processes start with the pool threads)",
         section("eei", "LIBRARY=" + kLib + "\nSERVER=/bin/true\n"), 0, true},
        {"no instances", section("idle", "LIBRARY=" + script + "\nINSTANCES=0\n"), 0, true},
        {"library that will not open", section("bad", "LIBRARY=" + dir.file("bad.so") + "\n"), 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        zektest::LogSink log(LOG_DEBUG);
        ASSERT_EQ(plugin_createall(conf(row.text + section("later", "LIBRARY=" + kLib + "\n"))), row.created);
        EXPECT_EQ(plugin_find("later") != nullptr, row.later_loaded);
        // Empties the registry after each row; otherwise "later" would be found from the row
        // before.
        plugin_shutdown();
    }
    ASSERT_EQ(load(section("idle", "LIBRARY=" + kLib + "\nINSTANCES=0\n")), std::make_pair(0, 0));
    // An absent function is answered with 0, go on, even when there are no workers. Busy is for a
    // plug-in that has the function but nobody to run it.
    EXPECT_EQ(call(plugin_find("idle"), 0), 0) << "no library, no function";
    ASSERT_EQ(load(section("bad", "LIBRARY=" + dir.file("bad.so") + "\n")), std::make_pair(0, 0));
    EXPECT_EQ(call(plugin_find("bad"), 0), 0) << "a library that will not open leaves a plug-in without functions";
}

TEST_F(PluginTest, StopIsBoundedWithAStuckWorker)
{
    ASSERT_EQ(load(section("stuck", "LIBRARY=" + kLib + "\n") + "PLUGIN_TIMEOUT=0\n"), std::make_pair(0, 0));
    http_pluginconfig_t* p = plugin_find("stuck");
    EXPECT_EQ(call(p, 3), PLUGIN_RESULT_BUSY);
    // The stop must find the worker inside before_send; one that had not yet taken the call could
    // end in time and spoil the test.
    ASSERT_TRUE(zektest::poll_until([&] { return calls(2) == 1; }));
    plugin_tunables.stop_wait_ms = 50;
    plugin_stop_all();
    EXPECT_EQ(workers(p), 1) << "the stop went on without the busy worker";
    EXPECT_EQ(count("zektest_configs_destroyed"), 0) << "its configuration stays while it runs";
    counter<void (*)()>("zektest_release")();
    // Once released, the worker sees the stop and ends by itself. Waiting for that keeps TearDown
    // from closing the library under a running worker.
    ASSERT_TRUE(zektest::poll_until([&] { return workers(p) == 0; }));
}

/* Calls through a plug-in's pool run on the caller's thread with a pool
 * thread record, made on demand with its own object, at most INSTANCES of
 * them, each serving one call at a time. */
TEST_F(PluginTest, PoolCallsUseThreadsMadeOnDemandUpToInstances)
{
    ASSERT_EQ(load(section("pooled", "LIBRARY=" + kLib + "\nINSTANCES=2\nOFFSET=1000\n")), std::make_pair(0, 0));
    http_pluginconfig_t* p = plugin_find("pooled");
    ASSERT_EQ(count("zektest_starts"), 2) << "the workers' own objects";
    ASSERT_TRUE(zektest::poll_until([&] { return calls(7) == 2; })) << "the workers' own reload";
    EXPECT_EQ(pool_size(p->queue->thread_pool), 0) << "no pool thread before the first call";

    // The two workers took objects 1 and 2, so the first pool thread gets 3, and 3 + 1000 = 1003.
    // Mode 1 below gives the same 1003 from its own result 3; there the errorcode tells the cases
    // apart.
    EXPECT_EQ(pool_call(p, 4), 1003) << "the call sees the object made for its pool thread (3, with the offset)";
    EXPECT_EQ(pool_size(p->queue->thread_pool), 1);
    pluginresponse_t* answer = nullptr;
    EXPECT_EQ(pool_call(p, 1, &answer), 1003);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->errorcode, 2005) << "the answer comes back as through a worker";
    pluginresponse_free(answer);
    EXPECT_EQ(pool_call(p, 4), 1003) << "an idle thread is used again";
    EXPECT_EQ(plugin_call_via_pool(p, pluginrequest_create(20, nullptr, nullptr), &answer), 0) << "a function it lacks";
    EXPECT_EQ(answer, nullptr);

    std::vector<std::thread> callers;
    for (int i = 0; i < 6; i++)
        callers.emplace_back([p] { pool_call(p, 3); });
    // Three before_send calls were made above, one each in modes 4, 1 and 4; the call of function
    // 20 does not count. Two more can enter while held, and the other four callers wait for a
    // thread.
    ASSERT_TRUE(zektest::poll_until([&] { return calls(2) == 3 + 2; }));
    counter<void (*)()>("zektest_release")();
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(calls(2), 3 + 6);
    EXPECT_EQ(count("zektest_most_in_flight"), 2) << "INSTANCES caps the pool's calls in flight";
    EXPECT_EQ(pool_size(p->queue->thread_pool), 2);
    EXPECT_EQ(count("zektest_starts"), 2 + 2);
    EXPECT_EQ(calls(7), 2) << "only the workers' after_reload: new pool threads have nothing to reload";

    plugin_stop_all();
    EXPECT_EQ(pool_size(p->queue->thread_pool), 0);
    EXPECT_EQ(count("zektest_stops"), 2 + 2) << "workers and pool threads gave their objects back";
    EXPECT_EQ(pool_call(p, 0), PLUGIN_RESULT_BUSY) << "a stopped pool has no thread to give";
}

/* A reload signal reaches idle pool threads at once and busy ones when
 * their call ends: each gets a new object and makes its after_reload call
 * before its next call. Run under ThreadSanitizer with calls going on. */
TEST_F(PluginTest, PoolThreadsReloadWhileCallsRun)
{
    ASSERT_EQ(load(section("pooled", "LIBRARY=" + kLib + "\nINSTANCES=3\n")), std::make_pair(0, 0));
    http_pluginconfig_t* p = plugin_find("pooled");
    ASSERT_TRUE(zektest::poll_until([&] { return calls(7) == 3; })) << "the workers' own reload";
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; i++)
        callers.emplace_back([&] {
            while (!done)
                if (pool_call(p, 0) != 0)
                    wrong++;
        });
    ASSERT_TRUE(zektest::poll_until([&] { return calls(2) >= 50; }));
    for (int i = 0; i < 5; i++) {
        plugin_signal_reload(p);
        plugin_signal_reload_pool(p->queue);
        // Read after the signals, so the 20 further calls show that the pool did not stall on the
        // reload.
        int before = calls(2);
        ASSERT_TRUE(zektest::poll_until([&] { return calls(2) >= before + 20; })) << "calls go on after a reload";
    }
    done = true;
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(calls(7), 3) << "pool threads called after_reload";

    // The callers are joined, so every pool thread is idle and the counts below can be exact.
    int threads = pool_size(p->queue->thread_pool);
    ASSERT_GT(threads, 0);
    int stops = count("zektest_stops");
    int reloads = calls(7);
    plugin_signal_reload_pool(p->queue);
    // No polling here: the signal itself swaps the objects of idle threads before it returns.
    EXPECT_EQ(count("zektest_stops"), stops + threads) << "each idle thread's object is made anew at once";
    EXPECT_EQ(pool_call(p, 4), count("zektest_starts")) << "the call sees the renewed object";
    // Only the thread that serves a call makes its after_reload, so the count rises by one however
    // many threads were signalled. The next call adds none, having got a thread that has already
    // made its own.
    EXPECT_EQ(calls(7), reloads + 1) << "after_reload before the first call after the signal";
    EXPECT_EQ(pool_call(p, 0), 0);
    EXPECT_EQ(calls(7), reloads + 1) << "and only then";
}

/* Stopping a pool ends its idle threads at once and waits, bounded, for a
 * busy one, which ends when its call gives it back. */
TEST_F(PluginTest, PoolStopIsBoundedWithABusyThread)
{
    ASSERT_EQ(load(section("pooled", "LIBRARY=" + kLib + "\nINSTANCES=2\n")), std::make_pair(0, 0));
    http_pluginconfig_t* p = plugin_find("pooled");
    // No OFFSET is set here, so the library's 4 arrives unchanged, and it must do so although the
    // pool is stopped during the call.
    std::thread busy([p] { EXPECT_EQ(pool_call(p, 3), 4); });
    ASSERT_TRUE(zektest::poll_until([&] { return calls(2) == 1; }));
    EXPECT_EQ(pool_call(p, 0), 0) << "a second thread, idle afterwards";
    ASSERT_EQ(pool_size(p->queue->thread_pool), 2);
    plugin_tunables.stop_wait_ms = 50;
    plugin_stop_pool(p->queue);
    EXPECT_EQ(pool_size(p->queue->thread_pool), 1) << "the idle thread went, the busy one is left";
    counter<void (*)()>("zektest_release")();
    busy.join();
    // Read straight after the join: the thread is destroyed as the call gives it back, on the
    // caller's side, so there is nothing to poll for.
    EXPECT_EQ(pool_size(p->queue->thread_pool), 0) << "given back above the maximum, it is destroyed";
}

/* Look-ups and walks of the plug-in list (the XLP status report, the
 * connectors' configuration) run while a reload appends to it. Run under
 * ThreadSanitizer. */
TEST_F(PluginTest, RegistryIsReadWhileAReloadAddsPlugins)
{
    // few holds p0 and p1, many holds p0 to p63, so the second load updates two plug-ins and
    // appends 62 while the readers run. INSTANCES=0 keeps the 64 plug-ins from starting workers.
    std::string few, many;
    for (int i = 0; i < 64; i++) {
        std::string one = section("p" + std::to_string(i), "LIBRARY=" + kLib + "\nINSTANCES=0\n");
        many += one;
        if (i < 2)
            few += one;
    }
    ASSERT_EQ(load(few), std::make_pair(0, 0));
    std::atomic<bool> done{false};
    std::atomic<int> shrank{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++)
        readers.emplace_back([&] {
            int last = 0;
            while (!done) {
                int seen = 0;
                plugin_foreach_ro([](const http_pluginconfig_t*, void* n) { ++*static_cast<int*>(n); }, &seen);
                if (seen < last)
                    shrank++;
                last = seen;
                // p1 is in both configurations, so there is no moment at which a look-up may miss
                // it.
                if (plugin_find("p1") == nullptr)
                    shrank++;
            }
        });
    ASSERT_EQ(load(many), std::make_pair(0, 0));
    ASSERT_TRUE(zektest::poll_until([] { return plugin_find("p63") != nullptr; }));
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(shrank, 0) << "readers never saw the list lose a plug-in";
    int seen = 0;
    plugin_foreach_ro([](const http_pluginconfig_t*, void* n) { ++*static_cast<int*>(n); }, &seen);
    EXPECT_EQ(seen, 64);
}

/* The connectors of a CONNECTORS list, in its order, separated by commas
 * and blanks; unknown names are skipped, and without a list every
 * connector not marked gone is visited. */
TEST(PluginConnectorsTest, ListIsWalkedInOrder)
{
    for (const char* name : {"walk-a", "walk-b", "walk-c"})
        connector_add(connector_create(name));
    connector_t* b = connector_getbyname("walk-b");
    auto walk = [](const char* list) {
        std::vector<std::string> seen;
        plugin_foreach_connector(
            list, [](void* connector, void* arg) {
                auto* names = static_cast<std::vector<std::string>*>(arg);
                const char* name = static_cast<connector_t*>(connector)->name;
                // The registry is shared by the whole process, so a walk without a list may meet
                // connectors of other tests; only names beginning with "walk-" are kept.
                if (std::string(name).rfind("walk-", 0) == 0)
                    names->push_back(name);
            },
            &seen);
        return seen;
    };
    using Names = std::vector<std::string>;
    struct Row {
        const char* list;
        Names seen;
    };
    // Runs of commas, blanks and tabs separate names and yield no empty ones, and a name listed
    // twice is visited twice. A list of separators alone visits nothing, unlike a null list, which
    // stands for all connectors.
    const Row rows[] = {
        {"walk-c, walk-a", {"walk-c", "walk-a"}},
        {" walk-b ,walk-c\twalk-a ", {"walk-b", "walk-c", "walk-a"}},
        {"walk-a,,nobody, walk-b", {"walk-a", "walk-b"}},
        {"walk-a walk-a", {"walk-a", "walk-a"}},
        {" , ", {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(walk(row.list), row.seen) << "`" << row.list << "'";
    {
        mutex_guard guard(b->flaglock);
        b->flags2 |= CONNECTOR_FLAGBIT_REMOVED;
    }
    Names all = walk(nullptr);
    // Sorted because this check is about which connectors are visited, not about the order in
    // which the registry holds them.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (Names{"walk-a", "walk-c"})) << "without a list, every connector not gone";
    connector_registry_clear();
}

}  // namespace
