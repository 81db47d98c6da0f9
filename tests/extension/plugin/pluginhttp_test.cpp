// HTTP plug-ins: the JSON document of a call, the reading of key=value
// replies, and calls through a plug-in's pool against a python
// http.server stub that records the bodies and answers per function.
#include "extension/plugin/pluginhttp.h"

#include <signal.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/pool.h"
#include "base/threadtype.h"
#include "connector/connector.h"
#include "model/conffile.h"
#include "routing/connectorgroup.h"
#include "extension/pluginconfig.h"
#include "extension/plugin/plugin.h"
#include "extension/plugin/pluginload.h"
#include "model/dynconf3.h"
#include "model/xlpkeys.h"
#include "routing/dlr.h"
#include "support/confbuilder.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

// Adds the configuration parser and the thread layer to the connector environment. The base is set
// up first and torn down last, so the thread layer stops while the rest still stands.
class HttpPluginEnvironment : public zektest::ConnectorEnvironment {
public:
    void SetUp() override
    {
        ConnectorEnvironment::SetUp();
        dynconf3_init();
        zekthread_init();
        pool_set_wait_interval(20);
    }
    void TearDown() override
    {
        zekthread_shutdown();
        ConnectorEnvironment::TearDown();
    }
};

::testing::Environment* const environment = zektest::add_environment(new HttpPluginEnvironment);

/* A request released at the end of the test. */
struct Request {
    pluginrequest_t* r;
    Request(int function, QE* qe) : r(pluginrequest_create(function, nullptr, qe)) {}
    ~Request() { pluginrequest_free(r); }
    // A copy would free the same request twice, so copying is ruled out.
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    pluginrequest_t* operator->() const { return r; }
};

// Owns an answer that a test hands to the parser itself. An answer that comes back from
// plugin_call is freed by the test instead.
struct Response {
    pluginresponse_t* p = pluginresponse_create();
    ~Response() { pluginresponse_free(p); }
    pluginresponse_t* operator->() const { return p; }
};

// Builds the document without a plug-in thread, and the layouts expected from it hold no connector
// or group tables. The string is made from the buffer's length, so a zero byte would not cut it
// short.
std::string document(pluginrequest_t* request, int with_password = 1)
{
    vbuf_t out;
    vbuf_init0(&out);
    plugin_http_document(nullptr, request, &out, with_password);
    std::string s(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    return s;
}

/* An entry with only the options a test gives it (and MSGTYPE, which
 * every entry has). */
QE* bare_entry()
{
    QE* qe = qe_create_at2(1000, 0);
    // A new entry may already carry these options, which would show up in the expected documents.
    // MSGTYPE is deleted as well, yet the documents still show it as "1".
    for (int key : {XLP_KEY_MSGTYPE, XLP_KEY_STATUS, XLP_KEY_QPRIORITY, XLP_KEY_MESSAGEMODE, XLP_KEY_PRIORITY})
        qe_option_delete(qe, key);
    return qe;
}

TEST(HttpPluginDocument, LayoutOfACall)
{
    zektest::Entry qe(bare_entry());
    qe_option_add(qe, XLP_KEY_DESTADDR, "4711");
    qe_option_add(qe, XLP_KEY_EXTRA_DESTADDR, "1");
    qe_option_add(qe, XLP_KEY_EXTRA_DESTADDR, "2");
    qe_option_add2(qe, XLP_KEY_MESSAGE, "a\"/\\\n\x01\xe9", 7);
    // A key without a name is written as its number in hex: 4000 becomes "0xfa0".
    qe_option_add(qe, 4000, "x");
    Request r(2, qe);
    r->ccarg = vbuf_createbuf("arg");
    r->result = 7;
    vbuf_append(&r->route, "smpp");
    connectorinfo_t ci{};
    ci.instance = 1;
    ci.loglevel = 4;
    ci.name = const_cast<char*>("in");
    vbuf_init0(&ci.username);
    vbuf_init0(&ci.password);
    vbuf_append(&ci.username, "u");
    vbuf_append(&ci.password, "secret");
    r->ci = &ci;
    // The options do not come in the order they were added: MESSAGE precedes EXTRA_DESTADDR here.
    // A repeated option gives the same name twice, which JSON text permits but many readers reduce
    // to one value.
    const std::string expected =
        "{\n"
        "\"qe\":{ \"DESTADDR\":\"4711\",\"MESSAGE\":\"a\\\"\\/\\\\\\n\\u0001\\u00E9\",\"MSGTYPE\":\"1\",\"EXTRA_DESTADDR\":\"1\","
        "\"EXTRA_DESTADDR\":\"2\",\"0xfa0\":\"x\" },\n"
        "\"ccarg\":\"arg\",\n"
        "\"result\":\"7\",\n"
        "\"route\":\"smpp\",\n"
        "\"connector\":{ \"name\":\"in\",\"instance\":\"1\",\"loglevel\":\"4\",\"username\":\"u\",\"password\":\"secret\" }\n"
        "}";
    std::string doc = document(r.r);
    EXPECT_EQ(doc, expected);
    std::string shown = document(r.r, 0);
    EXPECT_EQ(shown.find("secret"), std::string::npos) << "the logged form hides the password";
    EXPECT_NE(shown.find("\"password\":\"****\""), std::string::npos);
    vbuf_freeptr(&ci.username);
    vbuf_freeptr(&ci.password);
    // ci is declared after the request and so goes out of scope before it. Clearing the pointer
    // keeps the request's destructor from meeting a dead local.
    r->ci = nullptr;
}

TEST(HttpPluginDocument, EmptyMessageAndReport)
{
    zektest::Entry qe(bare_entry());
    // Options with an empty value are left out of the document, whether the key has a name or not;
    // neither this one nor 4001 appears below.
    qe_option_add(qe, XLP_KEY_DESTADDR, "");
    qe_option_add(qe, 4001, "");
    Request r(8, qe);
    dlrinfo_t dlr{};
    xlp_oh_t oh;
    xlp_oh_init(&oh, 8);
    xlp_option_add(&oh, 0x10, "v");
    dlr.oh = &oh;
    vbuf_init0(&dlr.destaddr);
    vbuf_append(&dlr.destaddr, "123");
    r->dlrinfo = &dlr;
    // The result and the connector object are written even when nothing was set, while ccarg and
    // route are absent. In the report the options come first, then the named fields that have a
    // value.
    EXPECT_EQ(document(r.r), "{\n\"qe\":{ \"MSGTYPE\":\"1\" },\n\"result\":\"0\",\n\"dlrinfo\":{\n\"0x10\":\"v\",\"destaddr\":\"123\"\n},\n"
                             "\"connector\":{  }\n}");
    vbuf_freeptr(&dlr.destaddr);
    xlp_oh_destroy(&oh);
}

/* What python's json module reads in a document. */
std::string read_back(const std::string& doc, const std::string& expression)
{
    // The document travels through a file rather than the command line. The expression is Python
    // code that sees the parsed document as d; a document that does not parse gives a nonzero
    // status and fails the check.
    zektest::TempDir dir;
    dir.write("doc.json", doc);
    auto r = zektest::run_program({"/usr/bin/python3", "-c",
                                   "import json, sys; d = json.loads(open(sys.argv[1]).read()); print(" + expression +
                                       ")",
                                   dir.file("doc.json")});
    EXPECT_EQ(r.status, 0) << r.err << doc;
    return r.out;
}

TEST(HttpPluginDocument, ConnectorAndGroupTables)
{
    for (const char* name : {"smsc-a", "smsc-b"}) {
        connector_t* c = connector_create(name);
        c->protocol = PROTOCOL_SMPP;
        c->maxqueuesize = 50;
        // A limit of -1 is left out of the table, as the check on maxqueuesize_soft below
        // confirms; 50 is written as "50".
        c->maxqueuesize_soft = -1;
        connector_add(c);
    }
    zektest::ConfBuilder conf;
    // The section gives no weight, so the "1" expected in the group table is the default.
    conf.section(CONF_SECTION_CONNECTORGROUP, "grp").text(CONF_CONNECTORGROUP_CONNECTOR, "smsc-b").end();
    ASSERT_EQ(connectorgroup_create_all(conf.get(), 0), 0);
    http_pluginconfig_t* plugin = http_pluginconfig_create();
    pluginthread_t* t = pluginthread_create(0, plugin);
    Request r(1, nullptr);
    vbuf_t out;
    vbuf_init0(&out);
    // With a plug-in thread given, the document gains the connectors and groups tables, even
    // though this request has no entry.
    plugin_http_document(t, r.r, &out, 1);
    std::string all(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
    EXPECT_NE(all.find("\"connectors\":{\n \"smsc-a\":{ \"protocol\":\"8\","), std::string::npos) << all;
    EXPECT_NE(all.find(" },\n \"smsc-b\":{ "), std::string::npos) << all;
    EXPECT_NE(all.find("\"groups\":{\n \"grp\":{ \"smsc-b\":{ \"weight\":\"1\" } }\n}\n}"), std::string::npos) << all;
    EXPECT_EQ(read_back(all, "sorted(d['connectors']), d['connectors']['smsc-a']['maxqueuesize'], "
                             "'maxqueuesize_soft' in d['connectors']['smsc-a'], d['groups']"),
              "['smsc-a', 'smsc-b'] 50 False {'grp': {'smsc-b': {'weight': '1'}}}\n");
    // The list narrows the table to the named connectors. The name that matches no connector is
    // skipped, and the blank after the comma does not belong to the next name.
    plugin->connectors = xstrdup("nosuch, smsc-b");
    vbuf_init(&out);
    plugin_http_document(t, r.r, &out, 1);
    EXPECT_EQ(read_back(vbuf_tostring(&out), "sorted(d['connectors'])"), "['smsc-b']\n") << "the CONNECTORS list";
    vbuf_freeptr(&out);
    // The thread was created from the configuration, so it is freed before it. The connector and
    // group registries are global and must be emptied, or later tests would find these names.
    pluginthread_free(t);
    http_pluginconfig_free(plugin);
    connectorgroups_cleanup();
    connector_registry_clear();
}

TEST(HttpPluginReply, KeyValueLines)
{
    // One reply and the state it must leave. A null errormessage means that none may be set, while
    // a null route means that the route is not checked.
    struct Row {
        const char* label;
        const char* body;
        int result;
        int errorcode;
        const char* errormessage;
        const char* route;
        const char* destaddr;
    };
    // In the third row DESTADDR becomes 123, then "not a pair" ends the scan, so result=9 is never
    // reached and the result stays 0. In the fourth, errormessage has nothing after its sign and
    // takes the following line without its trailing blanks; the scan then goes on and reads
    // result=3.
    const Row rows[] = {
        {"two numbers", "result=5\nerrorcode=12\n", 5, 12, nullptr, nullptr, "1"},
        {"no equals sign changes nothing", "hello\nworld\n", 0, 0, nullptr, nullptr, "1"},
        {"a line that is not key=value ends the scan", "qe.DESTADDR=123\nnot a pair\nresult=9\n", 0, 0, nullptr,
         nullptr, "123"},
        {"empty value takes the next line", "errormessage=\nbad thing here  \nresult=3", 3, 0, "bad thing here",
         nullptr, "1"},
        {"blanks around the sign", "  route = smpp2 \r\n", 0, 0, nullptr, "smpp2", "1"},
        {"text that is no number", "result=abc", 0, 0, nullptr, nullptr, "1"},
        {"value keeps its own equals signs", "errormessage=a=b c", 0, 0, "a=b c", nullptr, "1"},
        {"unknown keys are skipped", "colour=red\nqe.NOSUCHKEY=1\nresult=4", 4, 0, nullptr, nullptr, "1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        zektest::Entry qe(bare_entry());
        // Rows that do not name DESTADDR expect this "1" to survive the reply.
        qe_option_add(qe, XLP_KEY_DESTADDR, "1");
        Request r(2, qe);
        Response resp;
        // The parser writes to two places: qe. keys change the entry in the request, the others
        // here fill the response.
        plugin_http_parse_reply(r.r, resp.p, row.body, std::strlen(row.body));
        EXPECT_EQ(resp->result, row.result);
        EXPECT_EQ(resp->errorcode, row.errorcode);
        if (row.errormessage != nullptr) {
            EXPECT_STREQ(resp->errormessage, row.errormessage);
        } else {
            EXPECT_EQ(resp->errormessage, nullptr);
        }
        if (row.route != nullptr) {
            EXPECT_STREQ(resp->route, row.route);
        }
        EXPECT_STREQ(qe_option_get(qe, XLP_KEY_DESTADDR), row.destaddr);
    }
}

TEST(HttpPluginReply, RepeatedOptionsAndReportFields)
{
    zektest::Entry qe(bare_entry());
    qe_option_add(qe, XLP_KEY_EXTRA_DESTADDR, "old");
    dlrinfo_t dlr{};
    vbuf_init0(&dlr.mcc);
    Request r(8, qe);
    r->dlrinfo = &dlr;
    Response resp;
    // Key 221 is EXTRA_DESTADDR given by number. Its first appearance in the reply replaces the
    // stored "old" and the second adds to it. The unknown report field is skipped, and route_data
    // is split at the first equals sign only, which leaves "k=v".
    const char body[] = "qe.EXTRA_DESTADDR=a\nqe.221=b\ndlrinfo.mcc=262\ndlrinfo.colour=x\nroute_data=k=v\n";
    // The array's size counts the closing zero byte, which is not part of the reply.
    plugin_http_parse_reply(r.r, resp.p, body, sizeof body - 1);
    pbuf_t values;
    pbuf_init(&values, 4, 0, PBUF_NOTOWNED);
    std::vector<std::string> seen;
    qe_foreach_keyed_option(
        qe, XLP_KEY_EXTRA_DESTADDR,
        [](xlp_option_t* o, void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(xlp_option_get(o)); },
        &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"})) << "the old value goes, both new ones stay";
    EXPECT_STREQ(vbuf_tostring(&dlr.mcc), "262");
    EXPECT_STREQ(vbuf_tostring(&resp->route_data), "k=v");
    pbuf_destroy(&values);
    vbuf_freeptr(&dlr.mcc);
}

/* A plug-in loaded from a PLUGIN section whose service is the stub. */
class HttpPluginTest : public ::testing::Test {
protected:
    // Holds the configuration, the stub's port file and its output. The second directory is shared
    // with the stub: tests put replies there, and the stub leaves the bodies it received.
    zektest::TempDir dir{"zek-httpplugin"};
    zektest::TempDir service{"zek-httpplugin-service"};
    pid_t stub = -1;
    int port = 0;
    std::vector<dynconf3_t*> confs;

    void SetUp() override
    {
        plugin_tunables = {20, 5000, 5000, 300};
        // Single tests lower the time-out or the reply limit. These are globals, so they are set
        // before each test and put back after it.
        plugin_http_tunables = {15000, 15000, 1024 * 1024};
        stub = zektest::spawn_program(
            {"/usr/bin/python3", std::string(ZEK_SOURCE_DIR) + "/tests/internet/http/httpstub.py", dir.file("port"),
             "HTTP/1.1"},
            {{"ZEK_STUB_DIR", service.path()}}, dir.file("out"), dir.file("err"));
        // The stub writes its port once it is running. Reading earlier would give std::stoi an
        // empty string, on which it throws.
        ASSERT_TRUE(zektest::poll_until([&] { return !zektest::read_file(dir.file("port")).empty(); }))
            << zektest::read_file(dir.file("err"));
        port = std::stoi(zektest::read_file(dir.file("port")));
    }
    void TearDown() override
    {
        // The plug-ins stop first, while the stub still runs, and the configurations they were
        // created from are freed only afterwards.
        plugin_stop_all();
        plugin_shutdown();
        for (dynconf3_t* c : confs)
            dynconf3_free(c);
        // The process id is still -1 if no stub was started, and kill with -1 would signal every
        // process this user may signal.
        if (stub > 0) {
            kill(stub, SIGTERM);
            zektest::wait_program(stub, std::chrono::seconds(10));
        }
        plugin_http_tunables = {15000, 15000, 1024 * 1024};
    }
    std::string address(int p) const { return "http://127.0.0.1:" + std::to_string(p) + "/svc/plugin/"; }
    // Writes a configuration with one plug-in named web, then parses, creates and starts it. The
    // name is fixed, so a test that loads twice has to stop and shut down the first plug-in before
    // the second load.
    http_pluginconfig_t* load(const std::string& url, int instances = 1)
    {
        dir.write("server.cfg",
                  "PLUGIN web <\nURL=" + url + "\nINSTANCES=" + std::to_string(instances) + "\n>\n");
        dynconf3_t* c = dc3_create();
        EXPECT_EQ(dynconf3_parsefile(c, dir.file("server.cfg").c_str(), 0), 0);
        confs.push_back(c);
        EXPECT_EQ(plugin_createall(c), 0);
        EXPECT_EQ(plugins_start(c), 0);
        return plugin_find("web");
    }
    // The request is handed over to plugin_call and not freed here. A caller that passes a
    // response pointer gets the answer and must free it.
    int call(http_pluginconfig_t* p, int function, QE* qe = nullptr, pluginresponse_t** response = nullptr)
    {
        return plugin_call(p, pluginrequest_create(function, nullptr, qe), response);
    }
    std::string body(const std::string& function, int n) const
    {
        return zektest::read_file(service.file(function + "." + std::to_string(n) + ".json"));
    }
    // The stub numbers the bodies of each function from 1, so a file with number n proves that the
    // nth call reached the service.
    bool posted(const std::string& function, int n) const
    {
        return access(service.file(function + "." + std::to_string(n) + ".json").c_str(), F_OK) == 0;
    }
};

TEST_F(HttpPluginTest, ReplyChangesTheMessageAndTheServiceReadsTheDocument)
{
    http_pluginconfig_t* p = load(address(port));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lang, HTTP_PLUGIN_LANG_HTTP);
    // An HTTP plug-in counts as having all eight functions from the start, since only the service
    // can tell which it serves.
    for (int f = 1; f <= 8; f++)
        EXPECT_EQ(pluginconfig_have(p, f), 1) << f;
    EXPECT_EQ(pluginconfig_have(p, 9), 0);
    service.write("before_receive.reply", "qe.DESTADDR=123\nresult=0\n");
    zektest::Entry qe(bare_entry());
    qe_option_add(qe, XLP_KEY_DESTADDR, "4711");
    // The zero byte is part of the message, hence the length of 2; Python must read back both
    // bytes.
    qe_option_add2(qe, XLP_KEY_MESSAGE, "\xff\x00", 2);
    EXPECT_EQ(call(p, 1, qe), 0);
    EXPECT_STREQ(qe_option_get(qe, XLP_KEY_DESTADDR), "123");
    service.write("check.py", R"(
import json, sys
d = json.loads(open(sys.argv[1]).read())
print(d['qe']['DESTADDR'], d['result'], ascii(d['qe']['MESSAGE']), sorted(d.keys()))
)");
    auto r = zektest::run_program({"/usr/bin/python3", service.file("check.py"), service.file("before_receive.1.json")});
    // The service still sees 4711, because the document was written before the reply changed the
    // address to 123.
    EXPECT_EQ(r.out, "4711 0 '\\xff\\x00' ['connector', 'qe', 'result']\n") << r.err;
    service.write("before_send.reply", "result=5\nerrorcode=12\nerrormessage=busy\n");
    pluginresponse_t* answer = nullptr;
    EXPECT_EQ(call(p, 2, nullptr, &answer), 5);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->errorcode, 12);
    EXPECT_STREQ(answer->errormessage, "busy");
    pluginresponse_free(answer);
}

TEST_F(HttpPluginTest, NotFoundDropsOneFunctionUntilReload)
{
    http_pluginconfig_t* p = load(address(port));
    service.write("before_send.status", "404");
    // A 404 counts as a function the service does not have: the call answers 0, and the next one
    // returns without any transfer.
    EXPECT_EQ(call(p, 2), 0);
    EXPECT_EQ(pluginconfig_have(p, 2), 0);
    EXPECT_EQ(call(p, 2), 0);
    EXPECT_FALSE(posted("before_send", 2)) << "not asked again";
    EXPECT_EQ(call(p, 3), 0);
    EXPECT_TRUE(posted("after_send", 1)) << "other functions still are";
    service.write("after_send.status", "500");
    // With status 500 the body is ignored, so the answer is 0 and not 9, and the function stays
    // available.
    service.write("after_send.reply", "result=9");
    EXPECT_EQ(call(p, 3), 0) << "other statuses change nothing";
    EXPECT_EQ(pluginconfig_have(p, 3), 1);
    plugin_signal_reload(p);
    EXPECT_EQ(pluginconfig_have(p, 2), 1) << "a reload asks again";
    // The 404 is still in place, so the answer is 0 again; the second recorded body is what shows
    // that the service was asked.
    EXPECT_EQ(call(p, 2), 0);
    EXPECT_TRUE(posted("before_send", 2));
}

TEST_F(HttpPluginTest, AlternativesAfterARefusedOne)
{
    int dead = zektest::free_port();
    // The leading bar is the separator between the addresses that follow. The first has no
    // listener, so the connection is refused and the call goes on to the next.
    http_pluginconfig_t* p = load("|" + address(dead) + "|" + address(port));
    service.write("route.reply", "route=smpp9\n");
    pluginresponse_t* answer = nullptr;
    EXPECT_EQ(call(p, 5, nullptr, &answer), 0);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer->route, "smpp9");
    pluginresponse_free(answer);
    EXPECT_TRUE(posted("route", 1));
}

TEST_F(HttpPluginTest, TransferFailuresAnswerThirteen)
{
    int dead = zektest::free_port();
    http_pluginconfig_t* refused = load(address(dead));
    EXPECT_EQ(call(refused, 2), 13) << "connection refused";
    plugin_stop_all();
    plugin_shutdown();

    plugin_http_tunables.timeout_ms = 300;
    http_pluginconfig_t* p = load(address(port));
    service.write("before_send.hang", "");
    EXPECT_EQ(call(p, 2), 13) << "a time-out";
    // A refused connection also answers 13; the recorded body shows that this call did reach the
    // service and then ran out of time.
    EXPECT_TRUE(posted("before_send", 1));
}

TEST_F(HttpPluginTest, StopAbortsTheTransfer)
{
    http_pluginconfig_t* p = load(address(port));
    service.write("before_send.hang", "");
    // Takes a plug-in thread directly instead of going through plugin_call, so the test can set
    // the stop flag on the very one that makes the transfer.
    pluginthread_t* t = static_cast<pluginthread_t*>(pluginthread_for_pool(p));
    ASSERT_NE(t->thread_obj, nullptr);
    // Waits for the recorded body, so the stop arrives in the middle of a transfer and not before
    // it. The state is shared with the calling thread and is changed under the lock.
    std::thread stopper([&] {
        zektest::poll_until([&] { return posted("before_send", 1); });
        mutex_guard guard(t->lock);
        t->state |= PLUGINTHREAD_STATE_STOP;
    });
    Request r(2, nullptr);
    Response resp;
    auto started = std::chrono::steady_clock::now();
    plugin_http_make_call(t, r.r, resp.p, nullptr);
    // The stopper uses t, so it must have ended before t is given back.
    stopper.join();
    EXPECT_EQ(resp->result, 13);
    // A time-out would answer 13 as well. Only the elapsed time tells them apart: it must stay
    // under 14 seconds, while the time-out is 15000 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(14)) << "not the whole time-out";
    pluginthread_for_pool_free(t);
}

TEST_F(HttpPluginTest, OversizedReplyIsNotRead)
{
    plugin_http_tunables.reply_max = 64;
    http_pluginconfig_t* p = load(address(port));
    // The reply has 9 + 200 = 209 bytes against a limit of 64. It is dropped whole: result=5 would
    // fit within the limit but is not used, and the answer is 0.
    service.write("before_send.reply", "result=5\n" + std::string(200, 'x'));
    EXPECT_EQ(call(p, 2), 0);
}

TEST_F(HttpPluginTest, ConcurrentCallersShareTheInstances)
{
    http_pluginconfig_t* p = load(address(port), 2);
    service.write("before_send.reply", "result=4\n");
    std::vector<std::thread> callers;
    std::atomic<int> fours{0};
    for (int i = 0; i < 6; i++)
        callers.emplace_back([&] {
            for (int n = 0; n < 3; n++) {
                int rc = call(p, 2);
                if (rc == 4)
                    fours++;
                else
                    ADD_FAILURE() << "answer " << rc;
            }
        });
    // The reload comes while calls may be running and must not make any of them fail: six callers
    // with three calls each still have to count 18 answers of 4.
    plugin_signal_reload(p);
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(fours.load(), 18);
    EXPECT_LE(pool_size(p->queue->thread_pool), 2) << "no more handles than INSTANCES";
}

TEST_F(HttpPluginTest, NoInstancesIsBusy)
{
    http_pluginconfig_t* p = load(address(port), 0);
    zektest::LogSink log(LOG_ERROR);
    // With no instances there is no thread to take the call, and the caller gets 17 rather than
    // waiting for ever.
    EXPECT_EQ(call(p, 2), 17);
}

}  // namespace
