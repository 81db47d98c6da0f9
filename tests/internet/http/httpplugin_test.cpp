// URL handlers of an incoming HTTP connector: which handler takes a
// request, what it answers, how refused credentials and a library
// replaced or removed on disk are met, with C handler libraries built for
// the tests.
#include "internet/http/httpplugin.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "road/roadreceive.h"
#include "extension/pluginconfig.h"
#include "model/qeutil.h"
#include "support/connectors.h"
#include "support/frontchecks.h"
#include "support/testsupport.h"

/* What the handler libraries tell the test: a call of gated_version waits
 * while its library's version is the held one; a library's destructor
 * notes that it was unloaded. */
namespace gate {
std::mutex lock;
std::condition_variable changed;
std::string held;
int waiting = 0;
std::set<std::string> unloaded;

void hold(const std::string& version)
{
    std::lock_guard guard(lock);
    held = version;
    changed.notify_all();
}
void reset()
{
    std::lock_guard guard(lock);
    held.clear();
    unloaded.clear();
}
int waiters()
{
    std::lock_guard guard(lock);
    return waiting;
}
bool was_unloaded(const std::string& version)
{
    std::lock_guard guard(lock);
    return unloaded.count(version) != 0;
}
}  // namespace gate

extern "C" void zektest_handler_gate(const char* version)
{
    std::unique_lock guard(gate::lock);
    gate::waiting++;
    gate::changed.wait_for(guard, std::chrono::seconds(20), [version] { return gate::held != version; });
    gate::waiting--;
}

extern "C" void zektest_handler_unloaded(const char* version)
{
    std::lock_guard guard(gate::lock);
    gate::unloaded.insert(version);
}

namespace {

::testing::Environment* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

const std::string kHandlers = ZEK_TEST_URLHANDLERS;
const std::string kVersion1 = ZEK_TEST_URLHANDLER_V1;
const std::string kVersion2 = ZEK_TEST_URLHANDLER_V2;

struct Handler {
    std::string prefix;
    std::string file;
    std::string func;
};

class UrlHandlerDispatch : public ::testing::Test {
protected:
    zektest::Connector c{"http-in"};
    zektest::Instance* cc = nullptr;

    void configure(const std::vector<Handler>& handlers)
    {
        c->urlhandlers = pbuf_create(4, 0, [](void* h) { http_pluginconfig_free(static_cast<http_pluginconfig_t*>(h)); });
        for (const Handler& h : handlers)
            pbuf_append(c->urlhandlers, http_pluginconfig_urlhandler(h.prefix.c_str(), h.file.c_str(), h.func.c_str(), 0));
        cc = new zektest::Instance(c, 0);
    }

    void TearDown() override
    {
        http_plugin_info_free(*cc);
        delete cc;
        pbuf_free(c->urlhandlers);
        c->urlhandlers = nullptr;
    }

    /* Whether a handler took the request for url, and its status and body. */
    std::tuple<int, int, std::string> ask(const std::string& url) { return ask_on(*cc, url); }
    std::tuple<int, int, std::string> ask_on(connectorchild_t* instance, const std::string& url)
    {
        http_request_t* req = http_request_create();
        req->cc = instance;
        vbuf_append(&req->url, url.c_str());
        int taken = http_call_plugin(req);
        std::tuple<int, int, std::string> out{taken, req->status, vbuf_tostring(&req->statustext)};
        http_request_free(req);
        return out;
    }
};

TEST_F(UrlHandlerDispatch, PrefixTakesEveryPathBeginningWithIt)
{
    configure({{"/sms", kHandlers, "echo"}});
    struct Row {
        const char* url;
        int taken;
        const char* body;
    };
    for (const Row& r : {Row{"/sms", 1, "doc="}, Row{"/sms/x", 1, "doc=/x"}, Row{"/smsfoo", 1, "doc=foo"},
                         Row{"/bin/send", 0, ""}}) {
        auto [taken, status, body] = ask(r.url);
        EXPECT_EQ(taken, r.taken) << r.url;
        if (r.taken) {
            EXPECT_EQ(status, 200) << r.url;
            EXPECT_EQ(body, r.body) << r.url;
        }
    }
}

/* The state an instance keeps per handler carries its release and goes
 * with the instance, with no release installed in the framework. */
TEST_F(UrlHandlerDispatch, AnInstancesHandlerStateGoesWithTheInstance)
{
    configure({{"/sms", kHandlers, "echo"}});
    ASSERT_EQ(std::get<0>(ask("/sms")), 1);
    EXPECT_NE((*cc)->plugininfo, nullptr);
    EXPECT_NE((*cc)->plugininfo_free, nullptr);
    delete cc;
    cc = new zektest::Instance(c, 0);
    EXPECT_EQ((*cc)->plugininfo, nullptr) << "a fresh instance starts without";
}

TEST_F(UrlHandlerDispatch, FirstWorkingHandlerInOrderWins)
{
    configure({{"/a", kHandlers, "missing_function"}, {"/a", kHandlers, "echo"}, {"/a", kVersion1, "version"}});
    EXPECT_EQ(std::get<2>(ask("/a/b")), "doc=/b") << "a failed first lets the second win, not the third";
}

/* Each handler is its own function with its own state on an instance,
 * also when two of them come from one library file. */
TEST_F(UrlHandlerDispatch, HandlersOfOneLibraryAnswerWithTheirOwnFunctions)
{
    configure({{"/a", kHandlers, "echo"}, {"/b", kHandlers, "version"}});
    struct Row {
        const char* url;
        const char* body;
    };
    for (const Row& r : {Row{"/a", "doc="}, Row{"/b", "0"}, Row{"/a/x", "doc=/x"}, Row{"/b/y", "0"}})
        EXPECT_EQ(std::get<2>(ask(r.url)), r.body) << r.url;
}

/* A handler dropped by a configuration refresh stays in the connector's
 * list (instances may still hold its state) but takes no more requests. */
TEST_F(UrlHandlerDispatch, ADroppedHandlerTakesNoMoreRequests)
{
    configure({{"/a", kHandlers, "echo"}});
    EXPECT_EQ(std::get<0>(ask("/a")), 1);
    c->instances = 1;
    pbuf_t* fresh = pbuf_create(1, 0, [](void* h) { http_pluginconfig_free(static_cast<http_pluginconfig_t*>(h)); });
    pbuf_append(fresh, http_pluginconfig_urlhandler("/b", kHandlers.c_str(), "version", 0));
    ASSERT_EQ(connector_set_pluginconfigs(c, &c->urlhandlers, fresh), 0);
    EXPECT_EQ(std::get<0>(ask("/a")), 0) << "the server's own endpoints answer";
    EXPECT_EQ(std::get<2>(ask("/b")), "0");
}

TEST_F(UrlHandlerDispatch, RefusedCredentialsAnswer401WhateverTheHandlerSet)
{
    configure({{"/send", kHandlers, "submit"}});
    auto [taken, status, body] = ask("/send");
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(status, 401);
}

TEST_F(UrlHandlerDispatch, LibraryReplacedOnDiskAnswersAnewAndRemovedFails)
{
    zektest::TempDir dir("zek-urlhandler");
    std::string file = dir.file("handler.so");
    std::filesystem::copy_file(kVersion1, file);
    configure({{"/v", file, "version"}});
    EXPECT_EQ(std::get<2>(ask("/v")), "1");

    /* Replaced as an installation does: the new file renamed over the old
     * one (writing into a loaded library changes the running code). */
    std::filesystem::copy_file(kVersion2, file + ".new");
    std::filesystem::rename(file + ".new", file);
    auto* h = static_cast<http_pluginconfig_t*>(pbuf_getat(c->urlhandlers, 0));
    struct timeval later[2] = {{h->timestamp + 100, 0}, {h->timestamp + 100, 0}};
    ASSERT_EQ(utimes(file.c_str(), later), 0);
    http_pluginconfig_checktimestamp(h);
    EXPECT_EQ(h->flags & PLUGINCONFIG_FLAG_RELOAD, PLUGINCONFIG_FLAG_RELOAD);
    EXPECT_EQ(std::get<2>(ask("/v")), "2") << "the changed library really loaded anew";
    EXPECT_EQ(std::get<2>(ask("/v")), "2");

    std::filesystem::remove(file);
    http_pluginconfig_checktimestamp(h);
    EXPECT_EQ(std::get<0>(ask("/v")), 0) << "a handler whose file disappeared is failed";
}

}  // namespace

namespace {

/* A library replaced while a call still runs in it stays loaded until that
 * call ends, and is unloaded then; the next call already runs the new one. */
TEST_F(UrlHandlerDispatch, AReplacedLibraryIsUnloadedWhenItsLastCallEnds)
{
    zektest::TempDir dir("zek-urlhandler");
    std::string file = dir.file("handler.so");
    std::filesystem::copy_file(kVersion1, file);
    configure({{"/v", file, "gated_version"}});
    zektest::Instance other(c, 1);
    auto* h = static_cast<http_pluginconfig_t*>(pbuf_getat(c->urlhandlers, 0));

    gate::reset();
    gate::hold("1");
    std::string first_answer;
    std::thread first([&] { first_answer = std::get<2>(ask("/v")); });
    ASSERT_TRUE(zektest::poll_until([] { return gate::waiters() == 1; }));

    std::filesystem::copy_file(kVersion2, file + ".new");
    std::filesystem::rename(file + ".new", file);
    struct timeval later[2] = {{h->timestamp + 100, 0}, {h->timestamp + 100, 0}};
    ASSERT_EQ(utimes(file.c_str(), later), 0);
    http_pluginconfig_checktimestamp(h);
    EXPECT_EQ(std::get<2>(ask_on(other, "/v")), "2") << "the next call runs the new library";
    EXPECT_FALSE(gate::was_unloaded("1")) << "a call still runs in the replaced library";
    struct timeval again[2] = {{h->timestamp + 100, 0}, {h->timestamp + 100, 0}};
    ASSERT_EQ(utimes(file.c_str(), again), 0);
    http_pluginconfig_checktimestamp(h);
    EXPECT_FALSE(gate::was_unloaded("1")) << "a check finding the file changed again does not close it either";

    gate::hold("");
    first.join();
    EXPECT_EQ(first_answer, "1");
    EXPECT_TRUE(gate::was_unloaded("1")) << "unloaded when its last call ended";
    EXPECT_FALSE(gate::was_unloaded("2"));
    http_plugin_info_free(other);
}

/* The messages of a script handler: each one through the user checks. */
class ScriptSubmit : public ::testing::Test {
protected:
    zektest::Connector c{"http-in"};
    zektest::Instance cc{c, 0};
    zektest::FrontChecks front{cc};

    void SetUp() override
    {
        ZEK_REQUIRE_MARIADB(front.server());
        ASSERT_TRUE(front.open());
    }

    /* Submits n messages as one answer of a script; what each got. */
    std::vector<std::pair<int, int>> submit(int n)
    {
        std::vector<std::pair<int, int>> out;
        for (int i = 0; i < n; i++) {
            QE* qe = connector_createqe(cc);
            qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
            qe_option_replace(qe, QE_KEY_MESSAGE, "hello");
            qeid_t id{};
            int submitted = -1;
            int rc = http_plugin_submit_script_message(cc, qe, &id, &submitted);
            out.emplace_back(submitted, submitted ? 0 : rc);
        }
        return out;
    }
};

TEST_F(ScriptSubmit, EveryMessageIsSlowedAndItsCreditCheckedAndACreditlessUserIsRefused)
{
    struct Case {
        const char* label;
        int credit;
        std::vector<std::pair<int, int>> outcome;
    } cases[] = {
        {"with credit", 0, {{1, 0}, {1, 0}}},
        {"without credit", 16, {{0, 16}, {0, 16}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        front.credit(k.credit);
        front.clear();
        EXPECT_EQ(submit(2), k.outcome);
        EXPECT_EQ(front.steps(), "throttle credit 1 throttle credit 1 ");
    }
}

}  // namespace
