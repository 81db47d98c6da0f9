// Script plug-ins over EEI against the stand-in server program (eeipeer):
// what a call carries (read back with python3's cbor2), the tables sent
// once a second, create_config at thread start, and how an answer is
// applied to the message, the report and the plug-in's response.
#include "extension/plugin/plugineei.h"

#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/pool.h"
#include "base/threadtype.h"
#include "connector/connectorchild.h"
#include "extension/plugin/dll.h"
#include "extension/plugin/plugin.h"
#include "extension/plugin/pluginload.h"
#include "extension/pluginconfig.h"
#include "model/dynconf3.h"
#include "model/xlpkeys.h"
#include "routing/connectorgroup.h"
#include "routing/dlr.h"
#include "support/confbuilder.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

/* Writes name in dir as the CBOR of a python literal, made by cbor2. */
void write_cbor(const zektest::TempDir& dir, const std::string& name, const std::string& literal)
{
    // The literal is pasted into the python source and evaluated there, so it must use single
    // quotes or escapes that survive the C++ string. The file name goes in as an argument and
    // needs no quoting.
    auto r = zektest::run_program({"/usr/bin/python3", "-c",
                                   "import cbor2, sys; open(sys.argv[1], 'wb').write(cbor2.dumps(" + literal + "))",
                                   dir.file(name)});
    // ASSERT leaves this helper only; the calling test goes on and will then fail on the missing
    // or old file.
    ASSERT_EQ(r.status, 0) << r.err;
}

::testing::Environment* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Runs one plug-in with one pool thread against the peer program. The temporary directory is given
// as the plug-in's script file, so the peer gets it as its second argument, reads alive.cbor and
// answer.cbor from it and leaves its records there. A test sets these files, calls start, sends
// requests with call and looks at what arrived with got.
struct PluginEei : ::testing::Test {
    zektest::TempDir dir{"zek-plugineei"};
    http_pluginconfig_t* plugin = nullptr;
    pluginthread_t* thread = nullptr;

    void SetUp() override
    {
        // The tunables are global to the process, so TearDown has to put the waiting time back for
        // the tests that follow.
        eei_tunables.wait_ms = 10000; /* generous: a loaded machine starts processes slowly */
        alive(0x3e);  /* functions 1 to 5 */
        answer("{'cmd': 5, 'result': 0}");
        plugin = http_pluginconfig_create();
        // The queue gets one instance, which matches the single thread that start creates.
        plugin->queue = pluginq_create("eeiplug", 1, plugin);
        plugin->filename = xstrdup(dir.path().c_str());
        plugin->configstr = xstrdup("conf text");
        // From here on the plug-in runs through the peer program. No process exists yet; it comes
        // with the pool thread.
        plugin_eei_init(plugin, ZEK_TEST_EEI_PEER);
    }
    void TearDown() override
    {
        // The thread goes before the plug-in because it uses the plug-in's record and ends the
        // process. A test that frees the thread itself must set the pointer to null, or it would
        // be freed twice here.
        if (thread != nullptr)
            pluginthread_for_pool_free(thread);
        http_pluginconfig_free(plugin);
        eei_tunables.wait_ms = 20000;
    }
    void cbor(const std::string& name, const std::string& literal) { write_cbor(dir, name, literal); }
    // Bit f of the mask announces function f: 0x3e has bits 1 to 5 set. The peer reads the file
    // once, when it starts, so a change takes effect with the next process.
    void alive(uint64_t mask) { cbor("alive.cbor", "{'cmd': 1, 'function_mask': " + std::to_string(mask) + "}"); }
    // The peer reads this file again for each answer, so a test can change the reply between two
    // calls of the same process.
    void answer(const std::string& literal) { cbor("answer.cbor", literal); }
    /* Starts the pool thread and so its process. */
    void start()
    {
        thread = static_cast<pluginthread_t*>(pluginthread_for_pool(plugin));
        // A null thread_obj means that no process came up, and pid and got, which go through it,
        // could not be used.
        ASSERT_NE(thread->thread_obj, nullptr);
    }
    pid_t pid() const { return static_cast<plugin_eei_threadlocal_t*>(thread->thread_obj)->client->pid; }
    /* A python expression over m, the n-th message the process received. */
    std::string got(int n, const std::string& expression)
    {
        // Messages are numbered from 1 for each process, and the pid keeps those of several
        // processes apart. The peer stores a message before it answers, and renames the finished
        // file into place, so after an answered call the file is there in full.
        std::string file = dir.file("got." + std::to_string(pid()) + "." + std::to_string(n) + ".cbor");
        auto r = zektest::run_program({"/usr/bin/python3", "-c",
                                       "import cbor2, sys\n"
                                       "def d(x):\n"
                                       "    if isinstance(x, bytes): return x.decode()\n"
                                       "    if isinstance(x, dict): return {k: d(v) for k, v in x.items()}\n"
                                       "    if isinstance(x, list): return [d(v) for v in x]\n"
                                       "    return x\n"
                                       "m = d(cbor2.loads(open(sys.argv[1], 'rb').read()))\n"
                                       "print(" + expression + ")",
                                       file});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    int call(pluginrequest_t* request, pluginresponse_t** out = nullptr)
    {
        pluginresponse_t* response = plugin_make_call(thread, request, nullptr);
        // The result is copied out first because the response is freed below unless the caller
        // asked for it. A caller that passes out has to free the response itself.
        int result = response->result;
        if (out != nullptr)
            *out = response;
        else
            pluginresponse_free(response);
        return result;
    }
};

std::string option(QE* qe, int key)
{
    int len = 0;
    const char* v = qe_option_get2(qe, key, &len);
    // The marker keeps a missing option apart from one with an empty value. The length is used
    // because values may contain zero octets.
    return v != nullptr ? std::string(v, static_cast<size_t>(len)) : "<none>";
}

// Before a process has spoken each function counts as present; its mask then cuts the table down.
// With 0x3e functions 1 to 5 stay at 1 and the higher ones fall to 0.
TEST_F(PluginEei, InitProvidesEveryFunctionUntilTheProcessSaysOtherwise)
{
    for (int f = 1; f < PLUGIN_FUNCTIONS; f++)
        EXPECT_EQ(plugin->functions[f], 1) << f;
    EXPECT_EQ(plugin->lang, HTTP_PLUGIN_LANG_EEI);
    // The sink has to exist before start, since the function list is logged while the process
    // introduces itself.
    zektest::LogSink log(LOG_DEBUG2);
    start();
    for (int f = 1; f < PLUGIN_FUNCTIONS; f++)
        EXPECT_EQ(plugin->functions[f], f <= 5 ? 1 : 0) << f;
    EXPECT_NE(log.text("debug").find(": it has function 2: `before_send'\n"), std::string::npos);
}

TEST_F(PluginEei, CreateConfigAtThreadStartOnlyWhenProvided)
{
    start();
    // The first message a process receives would be stored as number 1, so the absence of that
    // file shows that starting alone sent nothing.
    EXPECT_NE(access(dir.file("got." + std::to_string(pid()) + ".1.cbor").c_str(), F_OK), 0)
        << "nothing sent without create_config";
    pluginthread_for_pool_free(thread);
    // Cleared so that neither TearDown nor a failing start frees the thread a second time.
    thread = nullptr;

    // Bit 9 is added to the mask, giving 0x23e, and makes the thread start send create_config. It
    // must be written before start because the new process reads it at once.
    alive(0x3e | (1u << 9));
    start();
    // pid now names the second process, whose numbering starts again at 1. The configuration text
    // of the plug-in arrives as plugin_arg.
    EXPECT_EQ(got(1, "m['cmd'], m['plugin_arg']"), "8 conf text\n");
}

// Sends the same request twice through one process, first without and then with a generated TPDU,
// and checks each part of the message. The request's own argument "arg" is what arrives as
// plugin_arg, not the plug-in's "conf text".
TEST_F(PluginEei, CallCarriesMessageTpduInstanceAndArgument)
{
    zektest::Connector c("smsc-out");
    c->type = CONNECTOR_TYPE_OUTGOING;
    zektest::Instance cc(c, 2);
    cc->info = connectorinfo_create(cc);
    zektest::Entry qe;
    qe_option_replace(qe, XLP_KEY_DESTADDR, "4917612345678");
    qe_option_replace(qe, XLP_KEY_MESSAGE, "hello");
    start();
    struct Row {
        const char* label;
        bool tpdu;
    };
    const Row rows[] = {{"plain", false}, {"GENERATE_TPDU", true}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The flag is read from the queue at call time, so it can change between two calls without
        // a restart.
        plugin->queue->flags = row.tpdu ? PLUGINQ_FLAG_GENERATE_TPDU : 0;
        pluginrequest_t* request = pluginrequest_create(PLUGIN_FUNC_BEFORE_SEND, cc, qe);
        request->ccarg = vbuf_createbuf("arg");
        // The result set in the request is carried to the script, while the result of the call
        // comes from the answer; 3 goes out and 0 comes back.
        request->result = 3;
        vbuf_append(&request->route, "r1");
        EXPECT_EQ(call(request), 0);
        pluginrequest_free(request);
        // One message is sent per call, so the counter gives the number of the record that belongs
        // to this row.
        n++;
        EXPECT_EQ(got(n, "m['cmd'], m['function_name'], m['result'], m['plugin_arg'], m['route']"),
                  "4 before_send 3 arg r1\n");
        EXPECT_EQ(got(n, "m['qe']['DESTADDR'], m['qe']['MESSAGE']"), "4917612345678 hello\n");
        EXPECT_EQ(got(n, "m['connector']['name'], m['connector']['instance'], m['connector']['forceclose']"),
                  "smsc-out 2 0\n");
        EXPECT_EQ(got(n, "'tpdu' in m"), row.tpdu ? "True\n" : "False\n");
        if (row.tpdu) {
            // The destination field of a TPDU holds the digit count, the number type and the
            // digits swapped in pairs. For 4917612345678 that is 0D for 13 digits, 80, then 94 71
            // 16 32 54 76 and F8, where F fills the missing last digit. A position above 0 means
            // that other fields come before it.
            EXPECT_EQ(got(n, "m['tpdu'].upper().find('0D80947116325476F8') > 0"), "True\n")
                << "the destination in the TPDU";
        }
    }
}

// The connector and group tables go along with the first call of a second and are left out of the
// next one. The test therefore needs two calls inside the same clock second, which it can only try
// for and then verify.
TEST_F(PluginEei, TablesGoOnlyInTheFirstCallOfASecond)
{
    for (const char* name : {"smsc-a", "smsc-b"}) {
        connector_t* c = connector_create(name);
        c->protocol = PROTOCOL_SMPP;
        c->maxqueuesize = 50;
        // A negative soft limit stands for none here: the check below expects that the member is
        // not sent at all.
        c->maxqueuesize_soft = -1;
        connector_add(c);
    }
    zektest::ConfBuilder conf;
    conf.section(CONF_SECTION_CONNECTORGROUP, "grp").text(CONF_CONNECTORGROUP_CONNECTOR, "smsc-b").end();
    ASSERT_EQ(connectorgroup_create_all(conf.get(), 0), 0);
    start();
    /* Two calls within one second, the first of them the first call of
     * its second: each try starts once the second of the last call has
     * passed, and is tried again when a second boundary fell between its
     * two calls. */
    int n = 0;
    bool same_second = false;
    time_t last = 0;
    for (int attempt = 0; attempt < 5 && !same_second; attempt++) {
        // Waits until the clock leaves the second of the previous attempt, in which tables may
        // already have been sent. In the first round last is 0 and there is no wait.
        while (std::time(nullptr) == last)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        time_t before = std::time(nullptr);
        for (int i = 0; i < 2; i++) {
            pluginrequest_t* request = pluginrequest_create(PLUGIN_FUNC_ROUTE, nullptr, nullptr);
            call(request);
            pluginrequest_free(request);
        }
        // Failed attempts leave records too, so they must be counted. In the successful round n -
        // 1 is the first call and n the second.
        n += 2;
        last = std::time(nullptr);
        same_second = last == before;
    }
    ASSERT_TRUE(same_second);
    EXPECT_EQ(got(n - 1, "sorted(m['connectors']), m['connectors']['smsc-a']['maxqueuesize'], "
                         "'maxqueuesize_soft' in m['connectors']['smsc-a'], m['connectors']['smsc-a']['qstat1']"),
              "['smsc-a', 'smsc-b'] 50 False 0.00\n");
    EXPECT_EQ(got(n - 1, "m['groups']"), "{'grp': {'smsc-b': {'weight': 1}}}\n");
    EXPECT_EQ(got(n, "'connectors' in m, 'groups' in m, 'connector' in m"), "False False False\n")
        << "the second call of the second carries no tables, and no instance without one";
    // Connectors and groups are registered globally and would otherwise show up in the tables of
    // later tests. The groups go first, as they refer to the connectors.
    connectorgroups_cleanup();
    connector_registry_clear();
}

// An answer with a qe map replaces the user's options as a whole: what the map does not name is
// gone afterwards. System options such as SMSCID survive and cannot be overwritten by the script,
// with ROUTE as an exception.
TEST_F(PluginEei, AnswerKeepsSystemOptionsAndReplacesTheRest)
{
    struct Row {
        const char* label;
        const char* qe;
        int key;
        std::string expected;
    };
    // Each row names one option to look at after the answer. The row for 4001 finds nothing under
    // that number because a text with so high a number is stored as a custom option, as
    // AnswerValueTypes shows.
    const Row rows[] = {
        {"only DESTADDR: new destination", "{'DESTADDR': '555'}", XLP_KEY_DESTADDR, "555"},
        {"only DESTADDR: the text goes", "{'DESTADDR': '555'}", XLP_KEY_MESSAGE, "<none>"},
        {"only DESTADDR: a user option goes", "{'DESTADDR': '555'}", 4000, "<none>"},
        {"only DESTADDR: a system option stays", "{'DESTADDR': '555'}", XLP_KEY_SMSCID, "77"},
        {"lower-case name", "{'sourceaddr': 'Me'}", XLP_KEY_SOURCEADDR, "Me"},
        {"a system option a user may not set", "{'SMSCID': '99'}", XLP_KEY_SMSCID, "77"},
        {"ROUTE may be set", "{'route': 'smsc-b'}", XLP_KEY_ROUTE, "smsc-b"},
        {"an option number", "{'4001': 'x'}", 4001, "<none>"},
        {"an unknown name is ignored", "{'NOSUCH': 'x', 'DESTADDR': '1'}", XLP_KEY_DESTADDR, "1"},
        {"a map is ignored", "{'MESSAGE': {'a': 1}, 'DESTADDR': '1'}", XLP_KEY_MESSAGE, "<none>"},
    };
    start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh entry for each row, since applying an answer changes the entry and would carry
        // over into the next row.
        zektest::Entry qe;
        qe_option_replace(qe, XLP_KEY_DESTADDR, "4711");
        qe_option_replace(qe, XLP_KEY_MESSAGE, "text");
        qe_option_replace(qe, XLP_KEY_SMSCID, "77");
        qe_option_add(qe, 4000, "user");
        answer(std::string("{'cmd': 5, 'result': 0, 'qe': ") + row.qe + "}");
        pluginrequest_t* request = pluginrequest_create(PLUGIN_FUNC_BEFORE_SEND, nullptr, qe);
        call(request);
        pluginrequest_free(request);
        EXPECT_EQ(option(qe, row.key), row.expected);
    }
}

// Shows how the type of an answered value decides what is stored: an integer is set as a number,
// an array adds one option per element, and text under a high number becomes a custom option.
TEST_F(PluginEei, AnswerValueTypes)
{
    start();
    zektest::Entry qe;
    answer("{'cmd': 5, 'qe': {'DESTADDR': '1', 'DLR': 7, 'EXTRA_DESTADDR': ['2', '3'], '300': 'custom', '301': ''}}");
    pluginrequest_t* request = pluginrequest_create(PLUGIN_FUNC_BEFORE_SEND, nullptr, qe);
    call(request);
    pluginrequest_free(request);
    EXPECT_EQ(qe_option_getint(qe, XLP_KEY_DLR, 0), 7) << "an integer";
    int extras = 0;
    qe_foreach_option(
        qe,
        [](xlp_option_t* o, void* arg) {
            // Options marked as deleted are still passed to the callback and must not be counted.
            // The lambda captures nothing so that it can serve as a C callback, and the counter
            // travels through arg.
            if (o->key == XLP_KEY_EXTRA_DESTADDR && !xlp_option_isdeleted(o))
                ++*static_cast<int*>(arg);
        },
        &extras);
    EXPECT_EQ(extras, 2) << "an array, element by element";
    int len = 0;
    const char* custom = qe_option_get2(qe, XLP_KEY_CUSTOM_OPTION, &len);
    ASSERT_NE(custom, nullptr) << "a text from 229 on is a custom option";
    // The stored value is the length of the hex key, the key and the text: 300 is 0x12c, five
    // characters, so it starts with octet 5. The literal is split because "\x05" directly followed
    // by "0" would be read as one longer hex escape.
    EXPECT_EQ(std::string(custom, static_cast<size_t>(len)), std::string("\x05") + "0x12ccustom");
}

// Covers an answer without a message entry. Its members fill the response, and the dlrinfo map
// writes into the report that the request points to; the unknown key "other" is passed over.
TEST_F(PluginEei, AnswerFillsTheResponseAndTheReport)
{
    start();
    answer("{'cmd': 5, 'result': 4, 'error_code': 12, 'error_message': 'bad', 'route': 'smsc-x', "
           "'route_data': 'rd', 'dlrinfo': {'mcc': '262', 'mnc': 2, 'other': 'x'}}");
    dlrinfo_t* dlr = dlrinfo_create();
    pluginrequest_t* request = pluginrequest_create(PLUGIN_FUNC_AFTER_DLR, nullptr, nullptr);
    // The request borrows the report: it is still read after the call and is freed by the test on
    // its own, after the request.
    request->dlrinfo = dlr;
    pluginresponse_t* response = nullptr;
    EXPECT_EQ(call(request, &response), 4);
    EXPECT_EQ(response->errorcode, 12);
    EXPECT_STREQ(response->errormessage, "bad");
    EXPECT_STREQ(response->route, "smsc-x");
    EXPECT_STREQ(vbuf_tostring(&response->route_data), "rd");
    EXPECT_STREQ(vbuf_tostring(&dlr->mcc), "262");
    EXPECT_STREQ(vbuf_tostring(&dlr->mnc), "2") << "an integer written in decimal";
    pluginresponse_free(response);
    pluginrequest_free(request);
    dlrinfo_free(dlr);
}

TEST_F(PluginEei, NoAnswerChangesNothing)
{
    start();
    // Shortened only after start, so that the process still has the long time to come up. The
    // answer is then delayed by 2000 ms, well beyond the 300 ms the call waits.
    eei_tunables.wait_ms = 300;
    zektest::Entry qe;
    qe_option_replace(qe, XLP_KEY_MESSAGE, "text");
    dir.write("delay_ms", "2000");
    answer("{'cmd': 5, 'result': 9, 'qe': {'DESTADDR': '1'}}");
    pluginrequest_t* request = pluginrequest_create(PLUGIN_FUNC_BEFORE_SEND, nullptr, qe);
    // The late answer carries result 9 and a new destination; 0 and the unchanged text show that
    // nothing of it was applied.
    EXPECT_EQ(call(request), 0);
    pluginrequest_free(request);
    EXPECT_EQ(option(qe, XLP_KEY_MESSAGE), "text");
}

TEST_F(PluginEei, ThreadWithoutProcessAnswersZero)
{
    dir.write("mode", "exit");
    eei_tunables.wait_ms = 300;
    // The thread is created directly because start would fail on the null thread_obj expected
    // here. Such a thread must still accept a call and answer it with 0.
    thread = static_cast<pluginthread_t*>(pluginthread_for_pool(plugin));
    EXPECT_EQ(thread->thread_obj, nullptr);
    pluginrequest_t* request = pluginrequest_create(PLUGIN_FUNC_BEFORE_SEND, nullptr, nullptr);
    EXPECT_EQ(call(request), 0);
    pluginrequest_free(request);
}

TEST_F(PluginEei, StopEndsTheProcess)
{
    start();
    // Saved first, because pid reads it through the thread that is about to be freed.
    pid_t p = pid();
    pluginthread_for_pool_free(thread);
    thread = nullptr;
    // Signal 0 sends nothing and just asks whether the process exists. A process that has ended
    // but was not waited for still exists, so the failure shows that it was collected as well.
    EXPECT_TRUE(kill(p, 0) != 0) << "told to exit and collected";
}

/* A pool thread starting its process reads the plug-in's CONFIG and
 * DBPROFILE while a reload rewrites them (a race the thread sanitizer
 * reports unless both sides take the plug-in's lock). */
TEST(PluginEeiReload, ThreadStartReadsWhatAReloadRewrites)
{
    eei_tunables.wait_ms = 10000;
    zektest::TempDir dir{"zek-plugineeireload"};
    // Only create_config is announced, so a thread start has to read the plug-in's configuration
    // text and send it, which is the access that competes with the reload.
    write_cbor(dir, "alive.cbor", "{'cmd': 1, 'function_mask': " + std::to_string(1u << PLUGIN_FUNC_CREATE_CONFIG) + "}");
    write_cbor(dir, "answer.cbor", "{'cmd': 5, 'result': 0}");
    // Loads a complete configuration with the same plug-in name each time. Using profile for both
    // the config text and the DB profile makes one reload rewrite both.
    auto load = [&](const char* profile) {
        zektest::ConfBuilder conf;
        conf.section(CONF_SECTION_PLUGIN, "eeireload")
            .text(CONF_PLUGIN_SERVER, ZEK_TEST_EEI_PEER)
            .text(CONF_PLUGIN_LIBRARY, dir.path().c_str())
            .text(CONF_PLUGIN_CONFIG, profile)
            .text(CONF_PLUGIN_DBPROFILE, profile)
            .number(CONF_PLUGIN_INSTANCES, 1)
            .end();
        return plugin_createall(conf.get());
    };
    ASSERT_EQ(load("first"), 0);
    http_pluginconfig_t* plugin = plugin_find("eeireload");
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->lang, HTTP_PLUGIN_LANG_EEI);
    std::atomic<int> started{0};
    std::thread starter([&] {
        for (int i = 0; i < 3; i++) {
            // Starts and stops a process without a pool, three times in a row while the main
            // thread reloads. The counter is atomic because two threads share it.
            void* local = plugin_eei_thread_start(nullptr, plugin);
            if (local != nullptr)
                started++;
            plugin_eei_thread_stop(local);
        }
    });
    // The two texts alternate, beginning with the one not loaded yet, so each round replaces the
    // strings and does not find them unchanged.
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(load(i % 2 == 0 ? "second-profile" : "first"), 0);
    // The join comes before the check of started and before the shutdown, since the starter thread
    // uses the plug-in until it ends.
    starter.join();
    EXPECT_EQ(started, 3);
    plugin_stop_all();
    plugin_shutdown();
    eei_tunables.wait_ms = 20000;
}

/* Script drivers: the probing process at creation, one process per
 * instance, driver_init only when provided, and answers applied to the
 * driver argument. */
struct ScriptDriver : ::testing::Test {
    zektest::TempDir dir{"zek-eeidriver"};
    zektest::Connector c{"script-out"};
    // Held by pointer so that TearDown can end the instance at a chosen point, before the
    // connector it belongs to is destroyed.
    zektest::Instance* cc = nullptr;
    dll_encoder_arg_t* arg = nullptr;

    void SetUp() override
    {
        eei_tunables.wait_ms = 10000; /* generous: a loaded machine starts processes slowly */
        /* A default transport of two functions. */
        connector_hooks_t hooks = {};
        // Supplies the transport that a script does not provide itself. Just write2 and read2 are
        // filled, which lets a test tell these two from the other transport functions.
        hooks.protodriver_http_transport = [](protodriver_t* d) {
            d->write2 = [](connectorchild_t*, dll_encoder_arg_t*) { return 0; };
            d->read2 = [](connectorchild_t*, dll_encoder_arg_t*) { return 0; };
        };
        connector_install_hooks(&hooks);
        vbuf_destroy(perl_server);
        // The global server program is replaced by the peer, so that opening a script driver
        // starts it. TearDown sets it to null again.
        perl_server = vbuf_createbuf(ZEK_TEST_EEI_PEER);
        c->type = CONNECTOR_TYPE_OUTGOING;
        cc = new zektest::Instance(c, 0);
        (*cc)->info = connectorinfo_create(*cc);
        arg = dll_encoder_arg_create(nullptr);
    }
    void TearDown() override
    {
        // The instance goes first, because its process and its record depend on the connector's
        // driver. Then the record is freed and the pointers to it are cleared; dllconfig refers to
        // the same record as perlinfo and must not be freed separately.
        dll_eei_free(*cc);
        dll_encoder_arg_free(arg);
        delete cc;
        http_pluginconfig_free(c->perlinfo);
        c->perlinfo = nullptr;
        c->dllconfig = nullptr;
        c->protodriver = &protodriver_none;
        vbuf_destroy(perl_server);
        perl_server = nullptr;
        eei_tunables.wait_ms = 20000;
    }
    void cbor(const std::string& name, const std::string& literal) { write_cbor(dir, name, literal); }
    /* The processes started so far. */
    std::vector<std::string> processes()
    {
        // A peer writes one env.<pid> file as it starts, before it connects, so the number of
        // these names is the number of processes started, including those that have ended.
        return zektest::lines_with(zektest::run_program({"/bin/ls", dir.path()}).out, "env.");
    }
    std::vector<std::string> received(const std::string& pidfile)
    {
        // Cuts off the four characters of "env." to get the pid: env.123 gives 123, whose messages
        // are the files beginning with got.123.
        std::string pid = pidfile.substr(4);
        return zektest::lines_with(zektest::run_program({"/bin/ls", dir.path()}).out, "got." + pid + ".");
    }
};

// Opening the script runs a short-lived process that tells which functions it has, and is then
// told to exit. Bit 28 stands for encode_message; as bit 26, driver_init, is missing, the instance
// gets its own process only when it makes its first call.
TEST_F(ScriptDriver, ProbeAtOpeningThenOneProcessPerInstance)
{
    cbor("alive.cbor", "{'cmd': 1, 'function_mask': " + std::to_string((1u << 27) | (1u << 28)) + "}");
    cbor("answer.cbor", "{'cmd': 13, 'result': 0}");
    ASSERT_EQ(dll_eei_open(c, dir.path().c_str(), "cfg"), 1);
    ASSERT_EQ(c->dllconfig, static_cast<void*>(c->perlinfo));
    EXPECT_EQ(c->protodriver->funcexists[DLL_FUNCNO_ENCODE_MESSAGE], 1);
    EXPECT_EQ(c->protodriver->funcexists[DLL_FUNCNO_ENCODE_POLL], 0);
    EXPECT_EQ(c->protodriver->init, dll_eei_init);
    EXPECT_EQ(c->protodriver->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2], 1)
        << "the transport is the table's, though the script does not list it";
    EXPECT_EQ(c->protodriver->funcexists[DLL_FUNCNO_TRANSPORT_WRITE], 0);
    std::vector<std::string> probe = processes();
    ASSERT_EQ(probe.size(), 1u) << "the probing process";
    EXPECT_EQ(received(probe[0]).size(), 1u) << "told to exit";

    dll_eei_init(*cc);
    EXPECT_EQ(processes().size(), 1u) << "without driver_init nothing is sent and nothing started";
    EXPECT_EQ(dll_eei_call(*cc, DLL_FUNCNO_ENCODE_MESSAGE, arg), 0);
    EXPECT_EQ(processes().size(), 2u) << "the instance's process starts with its first call";
}

// With bit 26 set, initialising the instance starts its process at once and sends driver_init with
// the configuration text.
TEST_F(ScriptDriver, DriverInitIsSentWhenProvided)
{
    cbor("alive.cbor", "{'cmd': 1, 'function_mask': " + std::to_string(1u << 26) + "}");
    cbor("answer.cbor", "{'cmd': 11, 'result': 0}");
    ASSERT_EQ(dll_eei_open(c, dir.path().c_str(), "the config"), 1);
    dll_eei_init(*cc);
    ASSERT_EQ(processes().size(), 2u);
    // The two messages went to different processes, and glob gives their files in no fixed order,
    // so they are sorted by cmd. The exit message, cmd 2, has no plugin_arg and prints None.
    auto r = zektest::run_program({"/usr/bin/python3", "-c",
                                   "import cbor2, glob, sys\n"
                                   "for m in sorted((cbor2.loads(open(f, 'rb').read()) for f in "
                                   "glob.glob(sys.argv[1] + '/got.*.cbor')), key=lambda m: m['cmd']):\n"
                                   "    print(m['cmd'], m.get('plugin_arg'))\n",
                                   dir.path()});
    EXPECT_EQ(r.out, "2 None\n10 the config\n") << "the probe's exit and the instance's driver_init";
}

// A reload with the same script name replaces the record, here the text "one" by "two", but keeps
// the function table at its address and asks no process again.
TEST_F(ScriptDriver, OpeningTheSameScriptAgainKeepsItsTable)
{
    cbor("alive.cbor", "{'cmd': 1, 'function_mask': " + std::to_string(1u << 28) + "}");
    ASSERT_EQ(dll_eei_open(c, dir.path().c_str(), "one"), 1);
    const protodriver_t* table = c->protodriver;
    ASSERT_EQ(dll_eei_open(c, dir.path().c_str(), "two"), 1);
    EXPECT_EQ(c->protodriver, table) << "running instances keep using it";
    EXPECT_STREQ(c->perlinfo->configstr, "two");
    EXPECT_EQ(c->perlinfo_free, http_pluginconfig_free) << "the replaced record went by its own release, as this one will";
    EXPECT_EQ(processes().size(), 1u) << "no second probe";
}

// After a reload to another script the connector has a new table and record, while a running
// instance must keep the old ones until it stops. Bits 28 and 29 give the two scripts different
// functions.
TEST_F(ScriptDriver, AnInstanceKeepsTheRecordOfAReplacedScript)
{
    cbor("alive.cbor", "{'cmd': 1, 'function_mask': " + std::to_string(1u << 28) + "}");
    zektest::TempDir other{"zek-eeidriver2"};
    write_cbor(other, "alive.cbor", "{'cmd': 1, 'function_mask': " + std::to_string(1u << 29) + "}");
    ASSERT_EQ(dll_eei_open(c, dir.path().c_str(), "one"), 1);
    const protodriver_t* table = c->protodriver;
    dll_eei_init(*cc);
    ASSERT_EQ(dll_eei_open(c, other.path().c_str(), "two"), 1) << "a reload names another script";
    EXPECT_NE(c->protodriver, table);
    EXPECT_EQ(table->funcexists[DLL_FUNCNO_ENCODE_MESSAGE], 1) << "the running instance's table is still there";
    // The instance's own state points to the record it started with, so file name and text are
    // still the old ones although the connector has moved on.
    auto* local = static_cast<plugin_eei_threadlocal_t*>((*cc)->driverinfo);
    ASSERT_NE(local, nullptr);
    EXPECT_STREQ(local->record->filename, dir.path().c_str());
    EXPECT_STREQ(local->record->configstr, "one");
    /* The instance's use is the last one: the old record goes with it
     * (a leak shows under the sanitizers), and the next start takes the
     * new one. */
    dll_eei_free(*cc);
    dll_eei_init(*cc);
    local = static_cast<plugin_eei_threadlocal_t*>((*cc)->driverinfo);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->record, c->perlinfo);
}

TEST_F(ScriptDriver, AProcessThatDoesNotStartMakesNoDriver)
{
    // The peer ends at once, so the short wait only limits how long the probe takes to give up.
    // The opening must return 0 and leave the connector without a driver.
    eei_tunables.wait_ms = 300;
    dir.write("mode", "exit");
    EXPECT_EQ(dll_eei_open(c, dir.path().c_str(), nullptr), 0);
    EXPECT_EQ(c->protodriver, &protodriver_none);
}

// Sends one answer that touches many fields of the driver argument and checks the conversions:
// text to number for error, number to text for username, and a replaced buffer for data. The
// messages come as a list while dlrs is a single map, and both end up as lists.
TEST_F(ScriptDriver, AnswerIsAppliedToTheArgument)
{
    cbor("alive.cbor", "{'cmd': 1, 'function_mask': " + std::to_string(1u << 28) + "}");
    cbor("answer.cbor",
         "{'cmd': 13, 'result': 1, 'args': {'receipt': 'abc123\\r\\n', 'error': '404', 'smscop': 3, "
         "'data': 'POSTED', 'urldata': '?x=1', 'username': 7, 'errortext': 'bad', "
         "'messages': [{'tpdu': '0102zz'}, {'sourceaddr': '111', 'destaddr': '222', 'message': 'in', 'dcs': 8, "
         "'950': 'extra'}], "
         "'dlrs': {'origid': 'abc', 'status': 'DELIVERED', 'donets': '1700000000'}}}");
    ASSERT_EQ(dll_eei_open(c, dir.path().c_str(), nullptr), 1);
    dll_eei_init(*cc);
    // Put in beforehand to show that 'data' replaces the content: the buffer must hold "POSTED"
    // alone afterwards.
    vbuf_append(arg->vbuf, "request");
    arg->first = 1;
    EXPECT_EQ(dll_eei_call(*cc, DLL_FUNCNO_ENCODE_MESSAGE, arg), 1);
    ASSERT_NE(arg->receipt, nullptr);
    EXPECT_STREQ(vbuf_tostring(arg->receipt), "abc123") << "the line end goes";
    EXPECT_EQ(arg->error, 404) << "an integer given as text";
    EXPECT_EQ(arg->smscop, 3);
    EXPECT_STREQ(vbuf_tostring(arg->vbuf), "POSTED");
    EXPECT_STREQ(vbuf_tostring(&arg->httpdata->urldata), "?x=1");
    EXPECT_STREQ(arg->username, "7");
    EXPECT_STREQ(vbuf_tostring(arg->errortext), "bad");
    ASSERT_EQ(pbuf_size(arg->messages), 1) << "the message with an unreadable TPDU is dropped";
    auto* m = static_cast<message_t*>(pbuf_getat(arg->messages, 0));
    EXPECT_STREQ(vbuf_tostring(&m->destaddr), "222");
    EXPECT_STREQ(vbuf_tostring(&m->message), "in");
    EXPECT_EQ(m->dcs, 8);
    // A key that is a number becomes an option of the message under that number, here 950.
    EXPECT_STREQ(xlp_oh_get(&m->oh, 950), "extra");
    ASSERT_EQ(pbuf_size(arg->eei_dlrs), 1);
    auto* dlr = static_cast<dlrinfo_t*>(pbuf_getat(arg->eei_dlrs, 0));
    // The report's origid is stored as keyword, the status name is turned into its number, and the
    // time given as text is read as an integer.
    EXPECT_STREQ(vbuf_tostring(&dlr->keyword), "abc");
    EXPECT_EQ(dlr->status, xlp_getstatus("DELIVERED"));
    EXPECT_EQ(dlr->ddate, 1700000000);
}

TEST_F(ScriptDriver, NoAnswerIsMinusOne)
{
    cbor("alive.cbor", "{'cmd': 1, 'function_mask': " + std::to_string(1u << 28) + "}");
    ASSERT_EQ(dll_eei_open(c, dir.path().c_str(), nullptr), 1);
    dll_eei_init(*cc);
    eei_tunables.wait_ms = 300;
    // Written after the opening, so the probe still answered normally. The process for this
    // instance starts with the call below, never introduces itself, and the call gives up with -1,
    // where a plug-in call without an answer returns 0.
    dir.write("mode", "silent");
    EXPECT_EQ(dll_eei_call(*cc, DLL_FUNCNO_ENCODE_MESSAGE, arg), -1);
}

}  // namespace
