/*
 * Tests the cache of domain records: look-ups through worker threads, throttling, hold-back times,
 * purging and shutdown. start() brings up the log, a local dnsmasq with the test's records, and
 * the module. A test then gets a locked record from dns_getlockeddomain, unlocks it and passes it
 * to dns_lookup, whose request a worker answers. dns_set_query_func decides where the workers'
 * queries go: to the dnsmasq, to made-up answers, or into a query held at a gate, which keeps the
 * single worker busy for as long as a test needs. TearDown stops the module, waits for the threads
 * and resets the global state.
 */
#include "base/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <resolv.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/mutex.h"
#include "base/threadtype.h"
#include "base/timeutil.h"
#include "support/dnsmasq.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using zektest::Dnsmasq;
using zektest::nameserver_port;
using zektest::query_local;

// The text is copied into the returned string, since buf ends with the call.
std::string text_of(const zek_ipaddr_t* addr)
{
    char buf[INET6_ADDRSTRLEN + 16];
    ipaddr_name(addr, buf, sizeof(buf), 1);
    return buf;
}

// The stop tests handed to dns_lookup: 0 lets it go on waiting, 1 makes it give up with
// DNS_LOOKUP_STOPPED.
int never_stop(const void*) { return 0; }
int always_stop(const void*) { return 1; }

// The values are positional: maxsessions, mailspersession, mailsperminute, retrytime and port
// follow the name.
dnsdomainconf_t unset_domain(const char* name)
{
    return {name, DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET};
}

/* The module set up with one worker, queries going to a dnsmasq made from
 * the records the test names. */
class DnsTest : public ::testing::Test {
protected:
    /* The list types and the thread registry, as the server sets them up:
     * each test makes its own, as the other tests of the program make and
     * release theirs. */
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL, avl_register);
        zekthread_init();
    }
    void TearDown() override
    {
        stop();
        /* Every worker has ended, a stuck one included, before the log
         * goes. */
        EXPECT_TRUE(zektest::poll_until([] {
            zekthread_joinzombies();
            return zekthread_count() == 0;
        }));
        log.reset();
        // The query function and the clock offset are global and would otherwise carry over into
        // the next test.
        dns_set_query_func(nullptr);
        set_time_offset(0);
        zekthread_shutdown();
        list_clear_registrars();
    }
    /* The log is set up before the workers start and goes after they
     * stopped: the logging service is not replaced under running threads. */
    void start(const std::vector<std::string>& records, const dnsconf_t* conf = nullptr, int loglevel = LOG_INFO)
    {
        log = std::make_unique<zektest::LogSink>(loglevel);
        server = std::make_unique<Dnsmasq>(records);
        // On failure ASSERT_TRUE leaves start() with started still false, so stop() does not shut
        // down a module that was not set up.
        ASSERT_TRUE(server->ready()) << server->errors();
        // The port is known only now that the server runs. It and the query function are set
        // before dns_setup, so that no worker can query without them.
        nameserver_port = server->port();
        dns_set_query_func(query_local);
        // One worker, no values for "*", and no domains with settings of their own; the last
        // number is the length of that list.
        dnsconf_t plain = {1, unset_domain("*"), nullptr, 0};
        dns_setup(conf ? conf : &plain);
        started = true;
    }
    // May be called twice: a test that stops the module itself leaves nothing for TearDown to do,
    // as started is false by then.
    void stop()
    {
        if (!started)
            return;
        dns_shutdown();
        dns_destroy();
        started = false;
    }
    /* One look-up through a fresh or cached record of the domain. */
    int lookup(const char* domain, zek_ipaddr_t* addr, domaininfo_t** record = nullptr)
    {
        domaininfo_t* d = dns_getlockeddomain(domain, nullptr);
        // -2 means that the name got no record, as opposed to the -1 of a look-up that failed.
        if (!d)
            return -2;
        // The record comes locked, while dns_lookup is called without the lock. A caller that
        // reads fields through *record has to lock it again.
        dns_domainunlock(d);
        if (record)
            *record = d;
        return dns_lookup(d, addr, 10, never_stop, nullptr);
    }
    std::unique_ptr<zektest::LogSink> log;
    std::unique_ptr<Dnsmasq> server;
    bool started = false;
};

TEST(ValidHostname, Shapes)
{
    struct Case {
        const char* name;
        int valid;
    } cases[] = {
        {"example.com", 1},
        {"mail_1.example", 1},
        {"a-b.example", 1},
        {"xn--bcher-kva.example", 1},
        {"10.1.2.3", 1},
        {"localhost", 1},
        {"example.com.", 0},
        {"a..b", 0},
        {".a", 0},
        {"-a.example", 0},
        {"a.-b.example", 0},
        {"a-.example", 0},
        {"a.", 0},
        {"a-", 0},
        {"", 0},
        {"a b", 0},
        {"a/b", 0},
        {"[::1]", 0},
        {"10.1.2.300", 0},
        {"1.2.3", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validhostname(c.name), c.valid) << "`" << c.name << "'";
    EXPECT_EQ(validhostname(nullptr), 0);
}

// A refused name shows as a null pointer and one warning, so there is nothing to unlock here.
TEST_F(DnsTest, InvalidNameGetsNoRecord)
{
    start({});
    EXPECT_EQ(dns_getlockeddomain("bad..name", nullptr), nullptr);
    EXPECT_EQ(log->count("WARNING  dns_getlockeddomain: Invalid hostname `bad..name'"), 1) << log->text();
}

// The server may list the two addresses in either order, so the first two results are sorted
// before the comparison. The third must equal the first, as the turn starts over after two.
TEST_F(DnsTest, TwoAddressesAreHandedOutInTurn)
{
    start({"--mx-host=rr.test,mx.rr.test,10", "--host-record=mx.rr.test,127.0.0.2",
           "--host-record=mx.rr.test,127.0.0.3"});
    zek_ipaddr_t a1, a2, a3;
    ASSERT_EQ(lookup("rr.test", &a1), 0);
    ASSERT_EQ(lookup("rr.test", &a2), 0);
    ASSERT_EQ(lookup("rr.test", &a3), 0);
    std::vector<std::string> got = {text_of(&a1), text_of(&a2)};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(text_of(&a3), text_of(&a1));
}

TEST_F(DnsTest, MxTrustedForAnHourAddressesForTheirTimeToLive)
{
    start({"--mx-host=ttl.test,mx.ttl.test,5", "--host-record=mx.ttl.test,127.0.0.4,7200"});
    domaininfo_t* d = nullptr;
    zek_ipaddr_t addr;
    // Taken before and after the look-up, so that a second passing meanwhile does not fail the
    // test: each expiry must lie between before plus its lifetime and after plus its lifetime.
    time_t before = xgetsecs2(nullptr);
    ASSERT_EQ(lookup("ttl.test", &addr, &d), 0);
    time_t after = xgetsecs2(nullptr);
    EXPECT_EQ(text_of(&addr), "127.0.0.4");
    dns_domainlock(d);
    ASSERT_EQ(pbuf_size(d->records), 1);
    auto* mx = static_cast<mxrecord_t*>(pbuf_getat(d->records, 0));
    EXPECT_STREQ(mx->hostname, "mx.ttl.test");
    EXPECT_EQ(mx->prio, 5);
    // vp is the time until which an entry is valid. The host gets a fixed 3600 seconds, the
    // address below the 7200 its record was given.
    EXPECT_GE(mx->vp, before + 3600);
    EXPECT_LE(mx->vp, after + 3600);
    ASSERT_EQ(pbuf_size(mx->addresses), 1);
    auto* a = static_cast<dnsaddr_t*>(pbuf_getat(mx->addresses, 0));
    EXPECT_GE(a->vp, before + 7200);
    EXPECT_LE(a->vp, after + 7200);
    dns_domainunlock(d);
}

/* Forty MX hosts make an answer of over a thousand bytes: every one is
 * read, in preference order, and nothing is read past the answer. */
TEST_F(DnsTest, LongMxSetIsReadWhole)
{
    std::vector<std::string> records;
    // Added from 40 down to 1, so the ascending order checked below cannot simply be the order of
    // the input.
    for (int i = 40; i >= 1; i--)
        records.push_back("--mx-host=big.test,mx" + std::to_string(i) + ".big.test," + std::to_string(i));
    // Only the most preferred host has an address, so the look-up succeeds without falling back to
    // another.
    records.push_back("--host-record=mx1.big.test,127.0.0.5");
    start(records);
    domaininfo_t* d = nullptr;
    zek_ipaddr_t addr;
    ASSERT_EQ(lookup("big.test", &addr, &d), 0);
    EXPECT_EQ(text_of(&addr), "127.0.0.5");
    dns_domainlock(d);
    ASSERT_EQ(pbuf_size(d->records), 40);
    for (int i = 0; i < 40; i++) {
        auto* mx = static_cast<mxrecord_t*>(pbuf_getat(d->records, i));
        EXPECT_EQ(mx->prio, i + 1);
        EXPECT_EQ(std::string(mx->hostname), "mx" + std::to_string(i + 1) + ".big.test");
    }
    dns_domainunlock(d);
}

// dead.fb.test has no address, so it is dropped and the next host answers, which leaves one record
// for fb.test. The other domains have no MX and become their own single host, reached through an
// IPv4 address, an IPv6 address or an alias. A holduntil of 0 shows that the dropped host did not
// count as a failure of the domain.
TEST_F(DnsTest, FailingHostsFallBackAndDomainWithoutMxIsItsOwnHost)
{
    start({"--mx-host=fb.test,dead.fb.test,1", "--mx-host=fb.test,live.fb.test,2",
           "--host-record=live.fb.test,127.0.0.6", "--host-record=plain.test,127.0.0.7",
           "--host-record=v6only.test,::7", "--cname=alias.test,real.test", "--host-record=real.test,127.0.0.8"});
    struct Case {
        const char* domain;
        const char* want;
    } cases[] = {
        {"fb.test", "127.0.0.6"},
        {"plain.test", "127.0.0.7"},
        {"v6only.test", "::7"},
        {"alias.test", "127.0.0.8"},
    };
    for (const auto& c : cases) {
        zek_ipaddr_t addr;
        domaininfo_t* d = nullptr;
        EXPECT_EQ(lookup(c.domain, &addr, &d), 0) << c.domain;
        EXPECT_EQ(text_of(&addr), c.want) << c.domain;
        dns_domainlock(d);
        EXPECT_EQ(pbuf_size(d->records), 1) << c.domain;
        EXPECT_EQ(d->holduntil, 0) << c.domain;
        dns_domainunlock(d);
    }
}

TEST_F(DnsTest, UnknownDomainIsHeldBack)
{
    // The 600 is the retry time and 2525 the port; nowhere.test has no settings of its own and
    // takes both from "*".
    dnsdomainconf_t star = {"*", DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET, 600, 2525};
    dnsconf_t conf = {1, star, nullptr, 0};
    start({}, &conf);
    domaininfo_t* d = dns_getlockeddomain("nowhere.test", nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(vbuf_tostring(&d->port), "2525");
    dns_domainunlock(d);
    zek_ipaddr_t addr;
    time_t before = xgetsecs2(nullptr);
    EXPECT_EQ(dns_lookup(d, &addr, 10, never_stop, nullptr), -1);
    // A failed look-up leaves the caller's address empty, with length 0.
    EXPECT_EQ(addr.addrlen, 0u);
    dns_domainlock(d);
    // The hold lasts for the retry time from the moment of failure, and dns_throttleok refuses the
    // domain while it lasts.
    EXPECT_GE(d->holduntil, before + 600);
    EXPECT_LE(d->holduntil, xgetsecs2(nullptr) + 600);
    EXPECT_EQ(dns_throttleok(d, 0), 0);
    dns_domainunlock(d);
}

// A domain's own value wins, an unset one comes from "*", and a limit unset in both becomes 0. So
// limited.test has its own port 587 but takes 3 sessions and 600 seconds from "*", while
// other.test ends up without mail limits.
TEST_F(DnsTest, DefaultsAndConfiguredDomains)
{
    dnsdomainconf_t star = {"*", 3, DNSCONF_UNSET, DNSCONF_UNSET, 600, 2525};
    dnsdomainconf_t own[] = {
        {"limited.test", DNSCONF_UNSET, 2, 3, DNSCONF_UNSET, 587},
        star,
    };
    dnsconf_t conf = {2, star, own, 2};
    start({}, &conf);
    struct Case {
        const char* domain;
        const char* port;
        int maxsessions, mailspersession, mailsperminute, retrytime;
        bool configured;
    } cases[] = {
        {"limited.test", "587", 3, 2, 3, 600, true},
        {"other.test", "2525", 3, 0, 0, 600, false},
    };
    for (const auto& c : cases) {
        domaininfo_t* d = dns_getlockeddomain(c.domain, nullptr);
        ASSERT_NE(d, nullptr) << c.domain;
        EXPECT_STREQ(vbuf_tostring(&d->port), c.port) << c.domain;
        EXPECT_EQ(d->maxsessions, c.maxsessions) << c.domain;
        EXPECT_EQ(d->mailspersession, c.mailspersession) << c.domain;
        EXPECT_EQ(d->mailsperminute, c.mailsperminute) << c.domain;
        EXPECT_EQ(d->retrytime, c.retrytime) << c.domain;
        EXPECT_EQ((d->flags & DOMAININFO_CONFIGURED) != 0, c.configured) << c.domain;
        // The filter exists only where there is a limit per minute, so code that uses it has to
        // expect null.
        EXPECT_EQ(d->minute_filter != nullptr, c.mailsperminute > 0) << c.domain;
        dns_domainunlock(d);
    }
    /* A port asked for makes a record of its own. */
    vbuf_t* port = vbuf_createbuf("465");
    domaininfo_t* a = dns_getlockeddomain("other.test", port);
    dns_domainunlock(a);
    domaininfo_t* b = dns_getlockeddomain("other.test", nullptr);
    dns_domainunlock(b);
    domaininfo_t* again = dns_getlockeddomain("other.test", port);
    dns_domainunlock(again);
    // The same port finds the same record, although other.test was asked for without a port in
    // between. The 465 tells it from the record that carries the configured 2525.
    EXPECT_EQ(a, again);
    EXPECT_STREQ(vbuf_tostring(&a->port), "465");
    // The buffer stays the test's own, to be freed after the last call that takes it.
    vbuf_destroy(port);
}

TEST_F(DnsTest, MailsPerSessionAndPerMinute)
{
    dnsdomainconf_t own[] = {
        {"session.test", 5, 2, DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET},
        {"minute.test", 5, DNSCONF_UNSET, 3, DNSCONF_UNSET, DNSCONF_UNSET},
    };
    dnsconf_t conf = {1, unset_domain("*"), own, 2};
    start({}, &conf);
    time_t now = xgetsecs2(nullptr);

    domaininfo_t* s = dns_getlockeddomain("session.test", nullptr);
    // Opens two sessions by hand, under the lock; each dns_domainrelease below closes one.
    s->sessions += 2;
    dns_domainunlock(s);
    EXPECT_EQ(dns_throttleok(s, 1), 1);
    dns_mailsent(s, now);
    EXPECT_EQ(dns_throttleok(s, 1), 1);
    dns_mailsent(s, now);
    // Two mails use up the limit of 2 per session. The count starts over only once the last open
    // session is closed, not with the first release.
    EXPECT_EQ(dns_throttleok(s, 1), 0);
    dns_domainrelease(s);
    EXPECT_EQ(dns_throttleok(s, 1), 0) << "one session is still open";
    dns_domainrelease(s);
    EXPECT_EQ(dns_throttleok(s, 1), 1);
    // One release more than there were sessions: the number stays at 0 and does not go negative.
    dns_domainrelease(s);
    EXPECT_EQ(s->sessions, 0);

    domaininfo_t* m = dns_getlockeddomain("minute.test", nullptr);
    dns_domainunlock(m);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dns_throttleok(m, 1), 1) << i;
        // The times are now - 50, now - 30 and now - 10, all within the last minute, so a fourth
        // mail goes over the limit of 3.
        dns_mailsent(m, now - 50 + 20 * i);
    }
    EXPECT_EQ(dns_throttleok(m, 1), 0);
    /* Mails older than a minute do not count. */
    domaininfo_t* m2 = dns_getlockeddomain("minute.test", nullptr);
    dns_domainunlock(m2);
    // m2 is the same record as m. The limit looks at the last 3 mails reported, so these old times
    // displace the recent ones and sending is allowed again.
    dns_mailsent(m2, now - 200);
    dns_mailsent(m2, now - 190);
    dns_mailsent(m2, now - 180);
    EXPECT_EQ(dns_throttleok(m2, 1), 1);

    // The check just above allowed a mail, so the refusal that follows comes from the pause and
    // not from the limit.
    dns_pause(m);
    EXPECT_EQ(dns_throttleok(m, 1), 0);
}

// The server has no records, so an answer cannot come from it. Such domains have their one host as
// soon as the record is made, before any look-up.
TEST_F(DnsTest, LiteralAndLocalDomainsNeedNoResolver)
{
    start({});
    struct Case {
        const char* domain;
        const char* host;
        const char* address;
    } cases[] = {
        {"10.0.0.7", "10.0.0.7", "10.0.0.7"},
        {"localhost", "127.0.0.1", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        // Back to the real time, as the case before moved the clock two days on.
        set_time_offset(0);
        domaininfo_t* d = dns_getlockeddomain(c.domain, nullptr);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(pbuf_size(d->records), 1) << c.domain;
        auto* mx = static_cast<mxrecord_t*>(pbuf_getat(d->records, 0));
        EXPECT_STREQ(mx->hostname, c.host);
        EXPECT_EQ(mx->prio, 1);
        dns_domainunlock(d);
        zek_ipaddr_t addr;
        EXPECT_EQ(dns_lookup(d, &addr, 5, never_stop, nullptr), 0) << c.domain;
        EXPECT_EQ(text_of(&addr), c.address);
        /* Two days on the address has expired but the host is valid for
         * a week: it is renewed without asking any name server. */
        set_time_offset(2 * 86400);
        EXPECT_EQ(dns_lookup(d, &addr, 5, never_stop, nullptr), 0) << c.domain;
        EXPECT_EQ(text_of(&addr), c.address);
        dns_domainlock(d);
        // Still 0, so the renewal did not pass through a failed look-up on its way.
        EXPECT_EQ(d->holduntil, 0) << c.domain;
        dns_domainunlock(d);
    }
}

TEST_F(DnsTest, FailedAddressesAreDropped)
{
    start({"--mx-host=two.test,mx.two.test,1", "--host-record=mx.two.test,127.0.0.2",
           "--host-record=mx.two.test,127.0.0.3"});
    zek_ipaddr_t first, second;
    domaininfo_t* d = nullptr;
    ASSERT_EQ(lookup("two.test", &first, &d), 0);
    ASSERT_EQ(lookup("two.test", &second, &d), 0);
    /* Connecting put a port into the caller's copy. */
    first.addr.sin.sin_port = htons(25);
    // The match has to ignore the port, which the caller's copy has and the cached address has
    // not. The 0 says that another address is left to try.
    EXPECT_EQ(dns_failedaddr(d, &first), 0);
    zek_ipaddr_t next;
    ASSERT_EQ(dns_lookup(d, &next, 5, never_stop, nullptr), 0);
    EXPECT_EQ(text_of(&next), text_of(&second));
    time_t before = xgetsecs2(nullptr);
    // This was the last address, so its host goes too and the domain is held back, for 300 seconds
    // as no retry time is configured.
    EXPECT_EQ(dns_failedaddr(d, &second), -1);
    dns_domainlock(d);
    EXPECT_EQ(pbuf_size(d->records), 0);
    EXPECT_GE(d->holduntil, before + 300);
    dns_domainunlock(d);
    // With no host left there is nothing to drop, and this is no new failure: 0, while a null
    // domain gives -1.
    EXPECT_EQ(dns_failedaddr(d, &second), 0) << "no hosts to begin with";
    EXPECT_EQ(dns_failedaddr(nullptr, &second), -1);
}

/* Answers the test makes up, given straight to the workers. */
std::atomic<int> made_up{0};

// Runs on a worker thread, which is why the test chooses the kind through an atomic. The header
// announces one answer, but no record follows it, so a reader that trusted the count or the
// returned length would run past the data.
int made_up_answer(struct __res_state*, const char*, int, int, unsigned char* answer, int anslen)
{
    memset(answer, 0, HFIXEDSZ);
    auto* h = reinterpret_cast<HEADER*>(answer);
    h->qr = 1;
    h->ancount = htons(1);
    switch (made_up.load()) {
    case 0: /* claims more than the buffer holds */
        // A resolver query returns the full length even when the answer did not fit. For a buffer
        // of 65535 bytes this makes the 70000 that the log line names.
        return anslen + 4465;
    case 1: /* truncated */
        h->tc = 1;
        return HFIXEDSZ;
    case 2: /* announces an answer it does not hold */
        return HFIXEDSZ + 3;
    default: /* shorter than a header */
        return 5;
    }
}

TEST_F(DnsTest, BadAnswersFailTheirQueryOnly)
{
    start({});
    // Has to come after start(), which installs query_local.
    dns_set_query_func(made_up_answer);
    for (int kind = 0; kind < 4; kind++) {
        made_up = kind;
        // Each kind gets a domain of its own, so the hold-back left by one failure does not touch
        // the next. That the later ones are answered at all shows that the worker survived.
        std::string domain = "bad" + std::to_string(kind) + ".test";
        zek_ipaddr_t addr;
        domaininfo_t* d = nullptr;
        EXPECT_EQ(lookup(domain.c_str(), &addr, &d), -1) << kind;
        dns_domainlock(d);
        EXPECT_GT(d->holduntil, 0) << kind;
        EXPECT_EQ(pbuf_size(d->records), 0) << kind;
        dns_domainunlock(d);
    }
    EXPECT_EQ(log->count("truncated DNS answer for bad0.test (70000 bytes)"), 1) << log->text();
    EXPECT_EQ(log->count("truncated DNS answer for bad1.test"), 1) << log->text();
}

/* A query that does not come back until the test lets it. It outlives
 * every test: a worker may still be on its way out of it when its test
 * ends. */
struct Gate {
    mutex_t lock = MUTEX_INITIALIZER;
    pthread_cond_t changed;
    bool open = false;
    // inside counts the queries that came in, left those on their way out. Neither goes down
    // within a test, so equal numbers mean that no query is waiting at the gate.
    int inside = 0;
    int left = 0;

    Gate() { zek_cond_init(&changed); }
    // Wakes all waiters, as they wait for different things: a worker for open, the test for inside
    // or left. A single signal could go to the wrong one.
    void announce() { pthread_cond_broadcast(&changed); }
    /* With the lock held: waits until done() holds, giving up after
     * limit_msecs (never when 0). */
    template <typename Done> bool wait(Done done, int limit_msecs)
    {
        deadline_t until;
        // Splits milliseconds into seconds and microseconds: 10000 gives 10 and 0, 1500 would give
        // 1 and 500000.
        deadline_init_usecs(limit_msecs / 1000, (limit_msecs % 1000) * 1000L, &until);
        // The condition is checked before the first wait and again after each one, so an
        // announcement made earlier is not missed and a needless wake-up does no harm.
        while (!done()) {
            if (limit_msecs > 0 && deadline_remains(&until, nullptr) != 0)
                return false;
            zek_cond_locked_wait(&changed, &lock.mutex, 100);
        }
        return true;
    }
};
Gate gate;
// Bounds the waits on the test's side, so that a worker that fails to arrive fails the test and
// does not hang it. The worker's own wait has no limit.
constexpr int kGateLimitMsecs = 10000;

// Counts itself in, waits until the gate opens, counts itself out and fails. The lock is held
// except during the wait, so the test sees consistent numbers.
int held_query(struct __res_state*, const char*, int, int, unsigned char*, int)
{
    mutex_guard guard(&gate.lock);
    gate.inside++;
    gate.announce();
    gate.wait([] { return gate.open; }, 0);
    gate.left++;
    gate.announce();
    return -1;
}

// Adds the gate to the fixture. It is closed before the workers start and opened before they are
// waited for.
class HeldDnsTest : public DnsTest {
protected:
    void SetUp() override
    {
        DnsTest::SetUp();
        mutex_guard guard(&gate.lock);
        gate.open = false;
        gate.inside = gate.left = 0;
        /* A stuck worker is given up after 100 looks: 0.2 s here. */
        threadtype_tunables.wait_pause_ms = 2;
    }
    // Opens the gate first, as DnsTest::TearDown waits until no thread is left and a held worker
    // would keep it from getting there.
    void TearDown() override
    {
        release();
        {
            // The inner block gives the lock back before the base TearDown, which waits for
            // workers that may need it to get out.
            mutex_guard guard(&gate.lock);
            EXPECT_TRUE(gate.wait([] { return gate.left == gate.inside; }, kGateLimitMsecs));
        }
        DnsTest::TearDown();
        // Put back last, so that the shutdown in DnsTest::TearDown still runs with the short
        // pause.
        threadtype_tunables.wait_pause_ms = saved_pause;
    }
    // May be called more than once. The gate stays open until the next SetUp, so later queries of
    // the same test pass straight through.
    void release()
    {
        mutex_guard guard(&gate.lock);
        gate.open = true;
        gate.announce();
    }
    // Counts queries that came in since SetUp, whether or not they have left again; false after
    // the limit.
    bool wait_inside(int n)
    {
        mutex_guard guard(&gate.lock);
        return gate.wait([n] { return gate.inside >= n; }, kGateLimitMsecs);
    }
    // Read when the fixture is constructed, before SetUp changes the value.
    int saved_pause = threadtype_tunables.wait_pause_ms;
};

TEST_F(HeldDnsTest, StopTestEndsTheWaitWithinASecond)
{
    start({});
    dns_set_query_func(held_query);
    domaininfo_t* d = dns_getlockeddomain("slow.test", nullptr);
    dns_domainunlock(d);
    zek_ipaddr_t addr;
    auto t0 = std::chrono::steady_clock::now();
    // The look-up may take 30 seconds, so an early return can only come from the stop test. The
    // 1500 ms leave some room above the second.
    EXPECT_EQ(dns_lookup(d, &addr, 30, always_stop, nullptr), DNS_LOOKUP_STOPPED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(addr.addrlen, 0u);
    /* The worker still holds the request; it frees it once it is done. */
    ASSERT_TRUE(wait_inside(1));
    release();
    // The record counts its open requests. The count falls to 0 only when the worker is back from
    // the query, so it is polled, with the lock taken for each look.
    EXPECT_TRUE(zektest::poll_until([d] {
        dns_domainlock(d);
        int left = d->requests;
        dns_domainunlock(d);
        return left == 0;
    }));
}

TEST_F(HeldDnsTest, TimeOutLeavesTheRequestToTheWorker)
{
    start({});
    dns_set_query_func(held_query);
    domaininfo_t* d = dns_getlockeddomain("slow.test", nullptr);
    dns_domainunlock(d);
    domaininfo_t* e = dns_getlockeddomain("queued.test", nullptr);
    dns_domainunlock(e);
    zek_ipaddr_t addr;
    // Runs in a thread of its own, because this one has to queue a second request while the only
    // worker is held.
    auto held = std::async(std::launch::async, [d] {
        zek_ipaddr_t a;
        return dns_lookup(d, &a, 1, never_stop, nullptr);
    });
    ASSERT_TRUE(wait_inside(1));
    /* Queued behind the held one: taken back out by its own caller. */
    EXPECT_EQ(dns_lookup(e, &addr, 1, never_stop, nullptr), -1);
    EXPECT_EQ(held.get(), -1);
    dns_domainlock(e);
    EXPECT_EQ(e->requests, 0);
    dns_domainunlock(e);
    release();
}

/* At shutdown a worker stuck in the resolver keeps its record, the queue
 * and the domains; requests still queued are answered with -1 at once. */
TEST_F(HeldDnsTest, ShutdownLeavesAStuckWorkerItsState)
{
    // The debug level is needed because the test learns from a debug line that the second request
    // was made.
    start({}, nullptr, LOG_DEBUG2);
    dns_set_query_func(held_query);
    domaininfo_t* d = dns_getlockeddomain("stuck.test", nullptr);
    dns_domainunlock(d);
    domaininfo_t* e = dns_getlockeddomain("waiting.test", nullptr);
    dns_domainunlock(e);
    auto stuck = std::async(std::launch::async, [d] {
        zek_ipaddr_t a;
        return dns_lookup(d, &a, 1, never_stop, nullptr);
    });
    ASSERT_TRUE(wait_inside(1));
    // 600 seconds is far longer than the test waits, so only the shutdown can end this look-up in
    // time.
    auto queued = std::async(std::launch::async, [e] {
        zek_ipaddr_t a;
        return dns_lookup(e, &a, 600, never_stop, nullptr);
    });
    EXPECT_EQ(stuck.get(), -1);
    // The shutdown must find this request waiting, so it is held off until the look-up has logged
    // it.
    ASSERT_TRUE(zektest::poll_until(
        [this] { return log->count("dns_lookup: request for waiting.test at", "debug") == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    // Has to return although the worker is still held. It also clears started, so TearDown does
    // not shut down a second time.
    stop();
    /* Answered by the shutdown, long before its own 600 s. */
    ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(queued.get(), -1);
    EXPECT_EQ(log->count("dns_shutdown: DNS thread 1 did not stop, keeping its state"), 1) << log->text();
    EXPECT_EQ(log->count("dns_destroy: a DNS thread did not stop, keeping the domains"), 1) << log->text();
    /* Let the worker come back: it answers into kept memory and stops. */
    release();
    // d can still be read after dns_destroy because the domains were kept for the stuck worker.
    EXPECT_TRUE(zektest::poll_until([d] {
        dns_domainlock(d);
        int n = d->requests;
        dns_domainunlock(d);
        return n == 0;
    }));
}

/* The worker is kept busy in a held query meanwhile, so the only purges
 * are the test's own. */
TEST_F(HeldDnsTest, PurgeDropsTheLeastRecentlyRequestedUnusedRecords)
{
    dnsdomainconf_t own[] = {{"kept.test", DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET}};
    dnsconf_t conf = {1, unset_domain("*"), own, 1};
    start({}, &conf, LOG_DEBUG);
    dns_set_query_func(held_query);
    domaininfo_t* busy = dns_getlockeddomain("busy.test", nullptr);
    dns_domainunlock(busy);
    zek_ipaddr_t addr;
    // The caller returns early, but the worker goes into the held query, so busy.test keeps an
    // open request and must survive the purge.
    EXPECT_EQ(dns_lookup(busy, &addr, 1, always_stop, nullptr), DNS_LOOKUP_STOPPED);
    ASSERT_TRUE(wait_inside(1));

    auto name = [](int i) { return "d" + std::to_string(i) + ".test"; };
    // With kept.test and busy.test this makes 1007 records, 7 above DNS_MAXDOMAINS.
    for (int i = 0; i < DNS_MAXDOMAINS + 5; i++) {
        domaininfo_t* d = dns_getlockeddomain(name(i).c_str(), nullptr);
        if (i == 0)
            dns_usedomain(d);
        if (i == 2)
            d->sessions = 1;
        dns_domainunlock(d);
    }
    /* Requested again: now the most recent. */
    domaininfo_t* d3 = dns_getlockeddomain(name(3).c_str(), nullptr);
    dns_domainunlock(d3);
    dns_purgedomains();
    /* 1007 records: d1, d4, d5, d6, d7, d8 and d9 go; the configured one,
     * busy.test (its look-up runs), d0 (an entry refers to it) and d2 (a
     * session is open) stay. */
    for (int i : {1, 4, 5, 6, 7, 8, 9})
        EXPECT_EQ(log->count("Purge domain info for `" + name(i) + "'", "debug"), 1) << name(i);
    // The total shows that nothing beyond those seven was dropped.
    EXPECT_EQ(log->count("Purge domain info for", "debug"), 7) << log->text("debug");
    // The cache is at its limit now, so a second purge finds nothing to do.
    dns_purgedomains();
    EXPECT_EQ(log->count("Purge domain info for", "debug"), 7);
    domaininfo_t* d0 = dns_getlockeddomain(name(0).c_str(), nullptr);
    dns_domainunlock(d0);
    // Takes back the one dns_usedomain from the loop, after which no entry refers to d0.
    dns_releasedomain(d0);
    EXPECT_EQ(log->count("dns_releasedomain: No more entries for domain d0.test", "debug"), 1);
    domaininfo_t* d2 = dns_getlockeddomain(name(2).c_str(), nullptr);
    // The session was set by hand, so it is cleared the same way, under the lock.
    d2->sessions = 0;
    dns_domainunlock(d2);
}

} // namespace
