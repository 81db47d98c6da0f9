#include "base/url.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/timeutil.h"
#include "support/testsupport.h"

namespace {

std::string str(const vbuf_t* b) { return std::string(vbuf_tostring(b), vbuf_length(b)); }

url_t* alternative(const url_t* url, int i) { return static_cast<url_t*>(pbuf_getat(url->alternatives, i)); }

/* Releases a record at the end of a test. */
struct Url {
    url_t* u;
    explicit Url(const char* text) : u(url_create(text)) {}
    ~Url() { url_free(u); }
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;
};

/* The log lines written while it lives, at the most detailed level: the
 * logging service runs under a temporary directory and echoes its lines
 * on standard output. */
struct LogCapture {
    int saved = ZEK_RELAXED_LOAD(xloglevel);
    zektest::TempDir dir{"zek-url-log"};
    LogCapture()
    {
        setenv("ZEKLOGDIR", dir.path().c_str(), 1);
        logserver_alloc();
        ZEK_RELAXED_STORE(xloglevel, LOG_DEBUG2);
        ZEK_RELAXED_STORE(logstdout, 1);
        ::testing::internal::CaptureStdout();
    }
    std::string text()
    {
        std::string out = ::testing::internal::GetCapturedStdout();
        ZEK_RELAXED_STORE(logstdout, 0);
        ZEK_RELAXED_STORE(xloglevel, saved);
        logserver_free();
        unsetenv("ZEKLOGDIR");
        return out;
    }
};

TEST(UrlCreate, Parts)
{
    struct Case {
        const char* text;
        int ssl;
        const char *host, *port, *path, *user, *password, *rest;
    } cases[] = {
        {"http://example.com", 0, "example.com", "80", "/", "", "", "example.com"},
        {"example.com:25", 0, "example.com", "25", "/", "", "", "example.com:25"},
        {"https://gw.example.com:8443/api/v1?a=1", 1, "gw.example.com", "8443", "/api/v1?a=1", "", "",
         "gw.example.com:8443/api/v1?a=1"},
        {"mysql://zek:s3cret@db1:3306/", 0, "db1", "3306", "/", "zek", "s3cret", "zek:s3cret@db1:3306/"},
        {"mysql://zek@db1", 0, "db1", "3306", "/", "zek", "", "zek@db1"},
        {"http://u:p:w@h:81/x", 0, "h", "81", "/x", "u", "p:w", "u:p:w@h:81/x"},
        {"https://[::1]:8443/api", 1, "::1", "8443", "/api", "", "", "[::1]:8443/api"},
        {"https://[::1]/api", 1, "::1", "443", "/api", "", "", "[::1]/api"},
        {"https://[::1]", 1, "::1", "443", "/", "", "", "[::1]"},
        {"http://user:pw@[2001:db8::5]:8080/", 0, "2001:db8::5", "8080", "/", "user", "pw",
         "user:pw@[2001:db8::5]:8080/"},
        {"host/path|x", 0, "host", "", "/path|x", "", "", "host/path|x"},
        {"host:65535", 0, "host", "65535", "/", "", "", "host:65535"},
        {"ftp://host", 0, "ftp", "", "//host", "", "", "ftp://host"},
        {"", 0, "", "", "/", "", "", ""},
    };
    for (const auto& c : cases) {
        Url url(c.text);
        ASSERT_NE(url.u, nullptr) << c.text;
        EXPECT_EQ(url.u->ssl, c.ssl) << c.text;
        EXPECT_EQ(str(&url.u->host), c.host) << c.text;
        EXPECT_EQ(str(&url.u->port), c.port) << c.text;
        EXPECT_EQ(str(&url.u->path), c.path) << c.text;
        EXPECT_EQ(str(&url.u->username), c.user) << c.text;
        EXPECT_EQ(str(&url.u->password), c.password) << c.text;
        EXPECT_EQ(str(&url.u->url), c.rest) << c.text;
        EXPECT_EQ(url.u->alternatives, nullptr) << c.text;
        EXPECT_EQ(url.u->circuit_state, URL_CIRCUIT_CLOSED) << c.text;
        EXPECT_EQ(url.u->blocked_for, URL_PAUSE_INITIAL) << c.text;
    }
}

TEST(UrlCreate, MalformedBracketsGiveNull)
{
    const char* texts[] = {"[::1]x", "https://[::1]@host", "https://[::1", "http://[::1]8080"};
    for (const char* text : texts)
        EXPECT_EQ(url_create(text), nullptr) << text;
    EXPECT_EQ(url_create(nullptr), nullptr);
    url_free(nullptr);
}

/* A port is a decimal number up to 65535 wherever it stands: any other
 * port text refuses the whole URL, an alternative's included (a "|"
 * after a port is part of it). An empty port is no port. Port 0 (a
 * listener's port of the system's choice) parses, but a setting asks for
 * 1 to 65535. */
TEST(UrlCreate, PortsOutsideOneTo65535AreRefused)
{
    struct Case {
        const char* text;
        const char* bad;
        bool parses;
    } cases[] = {
        {"127.0.0.1:92636", "92636", false},
        {"127.0.0.1:99999999999", "99999999999", false},
        {"http://h:65536/x", "65536", false},
        {"h:smtp", "smtp", false},
        {"h:+25", "+25", false},
        {"h: 25", " 25", false},
        {"h:80|x", "80|x", false},
        {"https://[::1]:70000/api", "70000", false},
        {"mysql://u:pw@db:3306x/zek", "3306x", false},
        {"|http://a:1|http://b:68311|RR", "68311", false},
        {"h:0", "0", true},
    };
    for (const auto& c : cases) {
        Url url(c.text);
        EXPECT_EQ(url.u != nullptr, c.parses) << c.text;
        vbuf_t bad;
        vbuf_init0(&bad);
        EXPECT_EQ(url_check_ports(c.text, &bad), -1) << c.text;
        EXPECT_STREQ(vbuf_notnull(&bad), c.bad) << c.text;
        vbuf_freeptr(&bad);
    }
    for (const char* text : {"h:1", "h:65535", "http://h/", "ftp://host", "mysql://u:p@db/zek", "|http://a:1|b:2|"}) {
        EXPECT_EQ(url_check_ports(text, nullptr), 0) << text;
        Url url(text);
        EXPECT_NE(url.u, nullptr) << text;
    }
}

TEST(UrlCreate, Alternatives)
{
    struct Case {
        const char* text;
        std::vector<std::string> hosts;
        int round_robin;
        const char *host, *port;
        int ssl;
    } cases[] = {
        {"|http://a|http://b:8080|RR", {"a", "b"}, 1, "a", "80", 0},
        {"|https://a|http://b|", {"a", "b"}, 0, "a", "443", 0},
        {"http://|https://a:1|http://b", {"a", "b"}, 0, "a", "1", 0},
        {"|http://a||http://b", {"a", "b"}, 0, "a", "80", 0},
        {"|http://a|[::1]x|mysql://c", {"a", "c"}, 0, "a", "80", 0},
        {"|RR|a", {"RR", "a"}, 0, "RR", "", 0},
    };
    for (const auto& c : cases) {
        Url url(c.text);
        ASSERT_NE(url.u, nullptr) << c.text;
        std::vector<std::string> hosts;
        for (int i = 0; i < pbuf_size(url.u->alternatives); i++)
            hosts.push_back(str(&alternative(url.u, i)->host));
        EXPECT_EQ(hosts, c.hosts) << c.text;
        EXPECT_EQ(url.u->flags & URL_FLAG_ROUNDROBIN, c.round_robin) << c.text;
        EXPECT_EQ(str(&url.u->host), c.host) << c.text;
        EXPECT_EQ(str(&url.u->port), c.port) << c.text;
        EXPECT_EQ(url.u->ssl, c.ssl) << c.text;
    }
    Url second("|http://a|https://b:9|");
    EXPECT_EQ(alternative(second.u, 1)->ssl, 1);
    EXPECT_EQ(str(&alternative(second.u, 1)->port), "9");
    Url none("|[x]y|RR");
    ASSERT_NE(none.u, nullptr);
    EXPECT_EQ(none.u->alternatives, nullptr);
}

TEST(UrlLog, PasswordsAreMasked)
{
    struct Case {
        const char* text;
        std::vector<std::string> secrets;
        std::vector<std::string> shown;
    } cases[] = {
        {"mysql://zekuser:s3cretpw@db1:3306/zek",
         {"s3cretpw"},
         {"Parsing `mysql://zekuser:****@db1:3306/zek'", "got host `db1', port 3306, username `zekuser', "
                                                         "password `****', path `/zek'"}},
        {"|mysql://a:firstpw@h1|http://b:secondpw@h2:81/|RR",
         {"firstpw", "secondpw"},
         {"Parsing `|mysql://a:****@h1|http://b:****@h2:81/|RR'", "Parsing `http://b:****@h2:81/'",
          "path `/', 2 alternatives"}},
        {"http://db:db@db/", {"db:db"}, {"Parsing `http://db:****@db/'"}},
        {"http://nopassword@h/", {}, {"username `nopassword', password `'"}},
        {"mysql://zek:pa/ss@127.0.0.1:3306/zekdb",
         {"pa/ss", "port pa"},
         {"Parsing `mysql://zek:****@127.0.0.1:3306/zekdb'",
          "got host `127.0.0.1', port 3306, username `zek', password `****', path `/zekdb'"}},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        url_t* url = url_create(c.text);
        std::string log = capture.text();
        ASSERT_NE(url, nullptr) << c.text;
        for (const auto& secret : c.secrets)
            EXPECT_EQ(log.find(secret), std::string::npos) << c.text << "\n" << log;
        for (const auto& shown : c.shown)
            EXPECT_NE(log.find(shown), std::string::npos) << shown << "\n" << log;
        url_free(url);
    }
}

TEST(UrlLog, MaskedFormForOtherLogLines)
{
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"https://svc:pa:ss@api.example.com:8443/v1", "https://svc:****@api.example.com:8443/v1"},
        {"|http://a:x@h1|mysql://b:y@h2|RR", "|http://a:****@h1|mysql://b:****@h2|RR"},
        {"http://user@h/p:q@r", "http://user@h/p:q@r"},
        {"mysql://zek:pa/ss@127.0.0.1:3306/zekdb", "mysql://zek:****@127.0.0.1:3306/zekdb"},
        {"mysql://zek:/a/b/@db/zekdb", "mysql://zek:****@db/zekdb"},
        {"http://h:8080/p?mail=a@b", "http://h:8080/p?mail=a@b"},
        {"https://[::1", "https://[::1"},
        {"https://u:pw@[::1]x", "https://u:****@[::1]x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        url_append_masked(&out, c.text);
        EXPECT_STREQ(vbuf_tostring(&out), c.shown) << c.text;
        vbuf_freeptr(&out);
    }
    url_append_masked(nullptr, "x");
}

/* A fake remote side: endpoints answer by host name. */
struct Fake {
    std::map<std::string, bool> up;
    std::vector<std::string> calls;

    static int attempt(url_t* endpoint, void* arg)
    {
        auto* fake = static_cast<Fake*>(arg);
        std::string host = str(&endpoint->host);
        fake->calls.push_back(host);
        return fake->up[host] ? 0 : -1;
    }
    std::string perform(url_t* url)
    {
        url_t* done = url_perform(url, attempt, this);
        return done ? str(&done->host) : "none";
    }
    std::vector<std::string> take_calls()
    {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

/* Ends an endpoint's pause without waiting for it. */
void end_pause(url_t* endpoint) { endpoint->blocked_until = xgetsecs2(nullptr) - 1; }

TEST(UrlCircuit, PauseDoublesUpTo300AndHalvesAfterSuccess)
{
    Url url("http://a/");
    Fake fake;
    std::vector<int> pauses;
    LogCapture capture;
    for (int i = 0; i < 6; i++) {
        time_t before = xgetsecs2(nullptr);
        EXPECT_EQ(fake.perform(url.u), "none");
        EXPECT_EQ(url.u->circuit_state, URL_CIRCUIT_OPEN);
        EXPECT_GE(url.u->blocked_until, before + url.u->blocked_for);
        EXPECT_LE(url.u->blocked_until, xgetsecs2(nullptr) + url.u->blocked_for);
        pauses.push_back(url.u->blocked_for);
        EXPECT_EQ(fake.perform(url.u), "none") << "paused: skipped";
        end_pause(url.u);
    }
    EXPECT_EQ(pauses, (std::vector<int>{20, 40, 80, 160, 300, 300}));
    EXPECT_EQ(fake.take_calls().size(), 6u) << "no call while paused";

    fake.up["a"] = true;
    pauses.clear();
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(fake.perform(url.u), "a");
        EXPECT_EQ(url.u->circuit_state, URL_CIRCUIT_CLOSED);
        pauses.push_back(url.u->blocked_for);
    }
    EXPECT_EQ(pauses, (std::vector<int>{150, 75, 37, 18, 9, 9, 9}));
    std::string log = capture.text();
    EXPECT_NE(log.find("URL `a/' is not working correctly, paused for 20 seconds"), std::string::npos) << log;
    EXPECT_NE(log.find("url `a/' is worth trying again"), std::string::npos) << log;
}

TEST(UrlCircuit, FailureWarningMasksThePassword)
{
    Url url("mysql://zek:hunter22@db1:3306/zek");
    Fake fake;
    LogCapture capture;
    fake.perform(url.u);
    end_pause(url.u);
    fake.perform(url.u);
    std::string log = capture.text();
    EXPECT_EQ(log.find("hunter22"), std::string::npos) << log;
    EXPECT_NE(log.find("URL `zek:****@db1:3306/zek' is not working correctly, paused for 20 seconds"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("url `zek:****@db1:3306/zek' is worth trying again"), std::string::npos) << log;
}

TEST(UrlCircuit, FailoverUsesTheFirstWorkingEndpoint)
{
    Url url("|http://a|http://b|http://c");
    Fake fake;
    fake.up = {{"a", false}, {"b", true}, {"c", true}};
    EXPECT_EQ(fake.perform(url.u), "b");
    EXPECT_EQ(fake.take_calls(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fake.perform(url.u), "b");
    EXPECT_EQ(fake.take_calls(), (std::vector<std::string>{"b"})) << "a is paused";
    EXPECT_EQ(url.u->next_alternative, 0);

    fake.up["a"] = true;
    end_pause(alternative(url.u, 0));
    EXPECT_EQ(fake.perform(url.u), "a") << "a is back after its pause";
    EXPECT_EQ(alternative(url.u, 0)->circuit_state, URL_CIRCUIT_CLOSED);
}

TEST(UrlCircuit, RoundRobinRotates)
{
    Url url("|http://a|http://b|http://c|RR");
    Fake fake;
    fake.up = {{"a", true}, {"b", true}, {"c", true}};
    std::vector<std::string> used;
    for (int i = 0; i < 4; i++)
        used.push_back(fake.perform(url.u));
    EXPECT_EQ(used, (std::vector<std::string>{"a", "b", "c", "a"}));

    fake.up["b"] = false;
    used.clear();
    for (int i = 0; i < 4; i++)
        used.push_back(fake.perform(url.u));
    EXPECT_EQ(used, (std::vector<std::string>{"c", "a", "c", "a"}));
    fake.take_calls();
    fake.perform(url.u);
    EXPECT_EQ(fake.take_calls(), (std::vector<std::string>{"c"})) << "b is skipped while paused";
}

TEST(UrlCircuit, AllPausedGivesNullWithoutCalls)
{
    Url url("|http://a|http://b");
    Fake fake;
    EXPECT_EQ(fake.perform(url.u), "none");
    EXPECT_EQ(fake.take_calls(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fake.perform(url.u), "none");
    EXPECT_TRUE(fake.take_calls().empty());
    EXPECT_EQ(url_perform(nullptr, Fake::attempt, &fake), nullptr);
    EXPECT_EQ(url_perform(url.u, nullptr, &fake), nullptr);
}

TEST(UrlCircuit, ManyThreadsShareOneRecord)
{
    Url url("|http://a|http://b|http://c|RR");
    std::atomic<int> done{0};
    auto work = [&] {
        for (int i = 0; i < 500; i++)
            if (url_perform(url.u, [](url_t*, void*) { return 0; }, nullptr))
                done++;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back(work);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(done.load(), 2000);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(alternative(url.u, i)->circuit_state, URL_CIRCUIT_CLOSED);
}

/* Attempts that fail together: each waits inside the operation until all
 * of them have begun (or a bound has passed), then fails. */
struct Together {
    explicit Together(int n) : expected(n) {}
    int expected;
    std::mutex lock;
    std::condition_variable all_in;
    int inside = 0;

    static int attempt(url_t*, void* arg)
    {
        auto* t = static_cast<Together*>(arg);
        std::unique_lock<std::mutex> guard(t->lock);
        t->inside++;
        t->all_in.notify_all();
        t->all_in.wait_for(guard, std::chrono::seconds(10), [t] { return t->inside >= t->expected; });
        return -1;
    }
    /* n threads try the record at once; the count of attempts made. */
    static int run(url_t* url, int n)
    {
        Together t(n);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; i++)
            threads.emplace_back([&] { url_perform(url, attempt, &t); });
        for (auto& thread : threads)
            thread.join();
        return t.inside;
    }
};

TEST(UrlCircuit, OneOutageTakesOneStep)
{
    struct Case {
        const char* label;
        int together;
        std::vector<int> pauses; /* after each round, the round after a pause's end */
    } cases[] = {
        {"one instance", 1, {20, 40, 80}},
        {"four instances failing together", 4, {20, 40, 80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Url url("http://a:2775/");
        std::vector<int> pauses;
        for (size_t round = 0; round < c.pauses.size(); round++) {
            time_t before = xgetsecs2(nullptr);
            EXPECT_EQ(Together::run(url.u, c.together), c.together) << "all began before any failed";
            pauses.push_back(url.u->blocked_for);
            EXPECT_EQ(url.u->circuit_state, URL_CIRCUIT_OPEN);
            EXPECT_LE(url.u->blocked_until, xgetsecs2(nullptr) + url.u->blocked_for);
            EXPECT_GE(url.u->blocked_until, before + url.u->blocked_for);
            end_pause(url.u);
        }
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(url_perform(url.u, [](url_t*, void*) { return 0; }, nullptr), url.u);
        EXPECT_EQ(url.u->blocked_for, 40) << "a success halves the pause";
        EXPECT_EQ(url.u->circuit_state, URL_CIRCUIT_CLOSED);
    }
}

/* Connects to the endpoint's host and port over TCP. */
int tcp_connect(url_t* endpoint, void*)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(vbuf_tostring(&endpoint->port))));
    inet_pton(AF_INET, vbuf_tostring(&endpoint->host), &sa.sin_addr);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    close(fd);
    return rc;
}

TEST(UrlCircuit, RefusedLoopbackPortFailsOverToAListener)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    int open_port = ntohs(sa.sin_port);
    int refused_port = zektest::free_port();

    std::string text = "|http://127.0.0.1:" + std::to_string(refused_port) + "/|http://127.0.0.1:" +
                       std::to_string(open_port) + "/";
    Url url(text.c_str());
    ASSERT_EQ(pbuf_size(url.u->alternatives), 2);
    url_t* refused = alternative(url.u, 0);
    url_t* open = alternative(url.u, 1);

    EXPECT_EQ(url_perform(url.u, tcp_connect, nullptr), open);
    EXPECT_EQ(refused->circuit_state, URL_CIRCUIT_OPEN);
    EXPECT_EQ(refused->blocked_for, 20);
    EXPECT_EQ(url_perform(url.u, tcp_connect, nullptr), open);
    EXPECT_EQ(refused->blocked_for, 20) << "no second attempt while paused";

    end_pause(refused);
    EXPECT_EQ(url_perform(url.u, tcp_connect, nullptr), open);
    EXPECT_EQ(refused->blocked_for, 40) << "one attempt after the pause, failed again";

    close(listener);
    EXPECT_EQ(url_perform(url.u, tcp_connect, nullptr), nullptr);
    EXPECT_EQ(open->circuit_state, URL_CIRCUIT_OPEN);
}

} // namespace
