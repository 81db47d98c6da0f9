#include "db/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "model/conffile.h"
#include "support/confbuilder.h"
#include "support/jsonservice.h"
#include "support/logsink.h"

namespace {

using zektest::ConfBuilder;
using zektest::JsonService;
using zektest::LogSink;
using namespace std::chrono_literals;

std::atomic<int> terminating{0};

/* The connector layer's answers, for an instance that is a plain tag. */
const service_hooks_t kHooks = {
    [](const connectorchild_t*) { return terminating.load(); },
    [](const connectorchild_t*) { return "smpp-out(0)"; },
    nullptr,
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(stub.port(), 0) << "the python3 stub did not start";
        dynconf3_init();
        pool_set_wait_interval(20);
        services_init();
        service_hooks_install(&kHooks);
        terminating = 0;
    }
    void TearDown() override
    {
        services_stop_all();
        pools_shutdown();
        services_cleanup();
        service_hooks_install(nullptr);
        service_set_timeouts(0, 0);
        pool_set_wait_interval(1000);
        dynconf3_destroy();
    }

    service_t* create(const std::string& url, long instances = 1, const char* name = "svc")
    {
        ConfBuilder conf;
        conf.section(CONF_SECTION_SERVICE, name)
            .address(CONF_SERVICE_URL, url.c_str())
            .number(CONF_SERVICE_INSTANCES, instances)
            .end();
        EXPECT_EQ(services_create_all(conf.get()), 0);
        return service_find(name);
    }

    /* The result and reply of one request. */
    std::pair<int, std::string> perform(service_t* service, const char* action, const char* post = nullptr,
                                        const char* args = nullptr, connectorchild_t* cc = nullptr)
    {
        vbuf_t body;
        vbuf_init0(&body);
        if (post != nullptr)
            vbuf_append(&body, post);
        vbuf_t reply;
        vbuf_init0(&reply);
        int r = service_perform(service, cc, action, args, post != nullptr ? &body : nullptr, &reply);
        std::string text(vbuf_notnull(&reply), static_cast<size_t>(vbuf_length(&reply)));
        vbuf_freeptr(&reply);
        vbuf_freeptr(&body);
        return {r, text};
    }

    JsonService stub;
};

TEST_F(ServiceTest, RequestsAndTheirResults)
{
    struct Case {
        const char* label;
        std::string base; /* the service's URL */
        const char* action;
        const char* post;
        int result;
        std::string path; /* as the stub saw it */
        const char* method;
    };
    const Case cases[] = {
        {"trailing slash joined once", stub.url("/"), "/qe/next", "{}", 0, "/qe/next", "POST"},
        {"path kept before the action", stub.url("/v1/"), "/qe/next", "{}", 0, "/v1/qe/next", "POST"},
        {"GET without post data", stub.url(), "/anything", nullptr, 0, "/anything", "GET"},
        {"404 gives -404", stub.url(), "/status/404", nullptr, -404, "/status/404", "GET"},
        {"empty 200 gives 0", stub.url(), "/empty", nullptr, 0, "/empty", "GET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        service_t* service = create(c.base, 1, "case");
        ASSERT_NE(service, nullptr);
        int before = stub.request_count();
        auto [r, reply] = perform(service, c.action, c.post);
        EXPECT_EQ(r, c.result);
        ASSERT_EQ(stub.request_count(), before + 1);
        std::string last = stub.requests();
        size_t end = last.rfind('\n', last.size() - 2);
        last = last.substr(end == std::string::npos ? 0 : end + 1);
        EXPECT_NE(last.find("\"path\": \"" + c.path + "\""), std::string::npos) << last;
        EXPECT_NE(last.find(std::string("\"method\": \"") + c.method + "\""), std::string::npos) << last;
        /* A later case starts with a closed breaker on a fresh address. */
        services_stop_all();
        pools_shutdown();
        services_cleanup();
        services_init();
    }
}

TEST_F(ServiceTest, ReplyGoesToTheCallersBufferAndLogsOnlyAtDebug2)
{
    struct Case {
        const char* label;
        int level;
        bool bodies;
    };
    for (const Case& c : {Case{"DEBUG2 shows bodies", LOG_DEBUG2, true}, Case{"DEBUG hides them", LOG_DEBUG, false}}) {
        SCOPED_TRACE(c.label);
        LogSink sink(c.level);
        std::string base = "http://user:secret@127.0.0.1:" + std::to_string(stub.port());
        service_t* service = create(base, 1, "logged");
        stub.set_reply("{\"text\":\"hello\"}");
        auto [r, reply] = perform(service, "/reply", "{\"username\":\"alice\"}");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(reply, "{\"text\":\"hello\"}");
        std::string log = sink.text("service.logged");
        EXPECT_NE(log.find("POST http://user:****@127.0.0.1"), std::string::npos) << log;
        EXPECT_EQ(log.find("secret"), std::string::npos) << log;
        EXPECT_EQ(log.find("POSTDATA:{\"username\":\"alice\"}") != std::string::npos, c.bodies) << log;
        EXPECT_EQ(log.find("HTTP_STATUS:200 RESPONSE:{\"text\":\"hello\"}") != std::string::npos, c.bodies) << log;
        EXPECT_NE(log.find("HTTP_STATUS:200"), std::string::npos) << log;
    }
}

TEST_F(ServiceTest, EmptyReplyLogsNoResponse)
{
    LogSink sink(LOG_DEBUG2);
    service_t* service = create(stub.url());
    EXPECT_EQ(perform(service, "/empty").first, 0);
    std::string log = sink.text("service.svc");
    EXPECT_NE(log.find("HTTP_STATUS:200"), std::string::npos) << log;
    EXPECT_EQ(log.find("RESPONSE:"), std::string::npos) << log;
}

TEST_F(ServiceTest, OpenBreakerSendsNothing)
{
    service_t* service = create(stub.url());
    EXPECT_EQ(perform(service, "/status/500").first, -500);
    int before = stub.request_count();
    EXPECT_EQ(perform(service, "/anything").first, SERVICE_NOT_TRIED);
    EXPECT_EQ(stub.request_count(), before) << "a paused address is not tried";
}

TEST_F(ServiceTest, RefusedConnection)
{
    service_t* service = create("http://127.0.0.1:" + std::to_string(zektest::free_port()));
    EXPECT_EQ(perform(service, "/qe/next").first, 7);
}

TEST_F(ServiceTest, TimeOutThroughTheSeam)
{
    service_set_timeouts(200, 300);
    service_t* service = create(stub.url());
    EXPECT_EQ(perform(service, "/slow", nullptr, "?ms=3000").first, 28);
}

TEST_F(ServiceTest, TerminatingInstanceAbortsItsRequest)
{
    service_t* service = create(stub.url());
    std::atomic<int> result{-1};
    auto* cc = reinterpret_cast<connectorchild_t*>(&result);
    std::thread worker([&] { result = perform(service, "/slow", nullptr, "?ms=8000", cc).first; });
    ASSERT_TRUE(zektest::poll_until([&] { return stub.max_in_flight() == 1; }));
    terminating = 1;
    bool ended = zektest::poll_until([&] { return result.load() != -1; }, 5s);
    worker.join();
    EXPECT_TRUE(ended) << "the transfer was not aborted";
    EXPECT_EQ(result.load(), 42);
}

TEST_F(ServiceTest, InstancesLimitRequestsInFlight)
{
    service_t* service = create(stub.url(), 2);
    std::vector<std::thread> workers;
    std::atomic<int> done{0};
    for (int i = 0; i < 5; i++)
        workers.emplace_back([&] {
            if (perform(service, "/slow", nullptr, "?ms=200").first == 0)
                done++;
        });
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(done.load(), 5);
    EXPECT_EQ(stub.max_in_flight(), 2);
}

TEST_F(ServiceTest, KnownNameTakesTheNewAddressAndSize)
{
    service_t* first = create("http://127.0.0.1:" + std::to_string(zektest::free_port()), 1);
    service_t* again = create(stub.url(), 3);
    EXPECT_EQ(first, again);
    EXPECT_EQ(pbuf_size(services), 1);
    EXPECT_EQ(again->instances->maxsize, 3);
    EXPECT_EQ(perform(again, "/anything").first, 0);
}

TEST_F(ServiceTest, StopWaitsForRequestsInFlight)
{
    service_t* service = create(stub.url());
    std::atomic<int> result{-1};
    std::thread worker([&] { result = perform(service, "/slow", nullptr, "?ms=300").first; });
    ASSERT_TRUE(zektest::poll_until([&] { return stub.max_in_flight() == 1; }));
    services_stop_all();
    EXPECT_EQ(pool_size(service->instances), 0) << "stop returned before the request completed";
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(perform(service, "/anything").first, SERVICE_NOT_TRIED) << "a stopped service takes no requests";
}

TEST_F(ServiceTest, UnknownNameAndNoService)
{
    EXPECT_EQ(service_find(nullptr), nullptr);
    EXPECT_EQ(service_find("none"), nullptr);
    EXPECT_EQ(service_perform(nullptr, nullptr, "/x", nullptr, nullptr, nullptr), SERVICE_NOT_TRIED);
}

} // namespace
