// Connector users: the users file, login by password kind, lock-out on a
// clock seam, reloads under open sessions, the session limit raced by two
// threads, automatic login and source checks.
#include "routing/accesstype.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "base/mem.h"
#include "base/mutex.h"
#include "base/throttle.h"
#include "connector/ccsession.h"
#include "routing/ipaccess.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"
#include "support/userhooks.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

const auto* const user_hooks = zektest::add_environment(new zektest::UserHooks);

std::string run(const std::string& cmd)
{
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    if (p != nullptr)
        pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '-'))
        out.pop_back();
    return out;
}

time_t fake_now = 1000000;
time_t fake_clock()
{
    return fake_now;
}

class Users : public ::testing::Test {
protected:
    void SetUp() override
    {
        access_set_clock(fake_clock);
        crypt_hash = run("openssl passwd -6 -salt saltsalt cryptsecret");
        md5_upper = run("printf md5secret | md5sum | cut -d' ' -f1 | tr a-f A-F");
        md5_lower = run("printf md5secret | md5sum | cut -d' ' -f1");
        ASSERT_EQ(crypt_hash.rfind("$6$", 0), 0u);
        ASSERT_EQ(md5_lower.size(), 32u);
    }
    void TearDown() override
    {
        access_set_clock(nullptr);
        accessuserholder_free(conn->auh);
        conn->auh = nullptr;
    }
    void load(const std::string& contents, int expect = 0)
    {
        dir.write("users", contents);
        EXPECT_EQ(accessuser_load(conn, dir.file("users").c_str()), expect);
    }
    std::string standard()
    {
        return "plain secret\n"
               "upper md5:" + md5_upper + "\n"
               "lower MD5:" + md5_lower + "\n"
               "crypted ignored CRYPT_PASSWORD=" + crypt_hash + "\n"
               "guest pw GUEST,MAXSESSIONS=1\n"
               "admin pw ADMIN MODE=RX ROUTE=nowhere\n";
    }
    zektest::TempDir dir;
    zektest::Connector conn{"users-in"};
    zektest::Instance session{conn, 0};
    zektest::Instance other{conn, 1};
    std::string crypt_hash, md5_upper, md5_lower;
};

TEST_F(Users, LoginTable)
{
    load(standard());
    struct {
        const char* user;
        const char* password;
        int expect;
    } cases[] = {
        {"plain", "secret", 0},       {"plain", "Secret", 3},       {"plain", "secret ", 3},
        {"Plain", "secret", 3},       {"upper", "md5secret", 0},    {"lower", "md5secret", 0},
        {"lower", "md5Secret", 3},    {"crypted", "cryptsecret", 0}, {"crypted", "ignored", 3},
        {"nobody", "secret", 3},      {"plain", nullptr, 10},       {nullptr, "secret", 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accessuser_login(session.cc, c.user, c.password), c.expect)
            << (c.user ? c.user : "(null)") << " / " << (c.password ? c.password : "(null)");
        accessuser_release(session.cc, session.cc->au);
        session.cc->au = nullptr;
    }
}

// A login marks the session bound, unless its caller binds the session
// itself, with its bind type, once the answer is on its way.
TEST_F(Users, ALoginBindsTheSessionUnlessItsCallerDoes)
{
    load(standard());
    cc_setstate(session.cc, ZEKTHREADSTATE_CONNECTED);
    EXPECT_EQ(accessuser_login2(session.cc, "plain", "secret", nullptr, ACCESS_LOGIN_FLAG_UNBOUND, nullptr), 0);
    EXPECT_EQ(cc_getstate(session.cc), ZEKTHREADSTATE_CONNECTED);
    EXPECT_EQ(session.cc->au != nullptr ? std::string(session.cc->au->user) : "", "plain") << "the user is the session's";
    accessuser_release(session.cc, session.cc->au);
    session.cc->au = nullptr;
    EXPECT_EQ(accessuser_login(session.cc, "plain", "secret"), 0);
    EXPECT_EQ(cc_getstate(session.cc), ZEKTHREADSTATE_BOUND);
    accessuser_release(session.cc, session.cc->au);
    session.cc->au = nullptr;
}

// A user with an IP list logs in only from an address on it.
TEST_F(Users, IpListOfAUser)
{
    load(standard());
    accessuser_t* au = accessuser_getau(session.cc, "plain");
    ASSERT_NE(au, nullptr);
    ASSERT_EQ(accessaddr_parse_to_pbuf("10.0.0.0/8", &au->access), 0);
    accessuser_release(session.cc, au);
    struct {
        const char* ip;
        int expect;
    } cases[] = {{"10.1.2.3", 0}, {"192.168.1.1", 10}};
    for (const auto& c : cases) {
        zektest::LogSink log;
        session.cc->remoteaddr = {};
        session.cc->remoteaddr.addr.sin.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, c.ip, &session.cc->remoteaddr.addr.sin.sin_addr), 1);
        session.cc->remoteaddr.addrlen = sizeof(struct sockaddr_in);
        zek_free(session.cc->remoteip);
        session.cc->remoteip = xstrdup(c.ip);
        EXPECT_EQ(accessuser_login(session.cc, "plain", "secret"), c.expect) << c.ip;
        EXPECT_EQ(log.count("Invalid connection from IP"), c.expect != 0 ? 1 : 0) << log.text();
        accessuser_release(session.cc, session.cc->au);
        session.cc->au = nullptr;
    }
}

TEST_F(Users, PasswordsNeverReachTheLog)
{
    zektest::LogSink log(LOG_DEBUG2);
    load(standard() + "broken secretpw BOGUS=1\n", -1);
    accessuser_login(session.cc, "plain", "wrongpassword");
    accessuser_login(session.cc, "crypted", "enteredkey");
    for (const char* secret : {"wrongpassword", "enteredkey", "secretpw", "cryptsecret", md5_lower.c_str()})
        EXPECT_EQ(log.count(secret, "debug") + log.count(secret), 0) << secret;
    EXPECT_EQ(log.count("Parse failed on row 7"), 1) << log.text();
}

TEST_F(Users, BadLinesAreLeftOutAndTheRestLoads)
{
    zektest::LogSink log;
    load("first pw\n"
         "onlyname\n"
         " blank pw\n"
         "limit pw MAXSESSIONS=many\n"
         "second pw MODE=TX\n"
         "third pw VALID_SOURCES=111|\n"
         "pooled pw SATPOOL_CREATE=replies\n"
         "last pw\n",
         -1);
    for (const char* user : {"first", "last", "pooled"})
        EXPECT_EQ(accessuser_login(session.cc, user, "pw"), 0) << user;
    /* A pool not configured is named in the log; the user lends from
     * none and still logs in. */
    EXPECT_EQ(log.count("can't find SAT pool replies for user `pooled'"), 1) << log.text();
    EXPECT_EQ(session.cc->au->satpool_create, nullptr);
    for (const char* user : {"onlyname", "limit", "second", "third"})
        EXPECT_EQ(accessuser_login(other.cc, user, "pw"), 3) << user;
}

/* Anyone who knows a user name could otherwise keep its owner out. */
TEST_F(Users, WrongPasswordsNeverLockTheOwnerOut)
{
    load(standard());
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(accessuser_login(other.cc, "plain", "guess"), 3);
    EXPECT_EQ(accessuser_login(session.cc, "plain", "secret"), 0);
    EXPECT_EQ(session.cc->au->failedlogins, 0);
    EXPECT_EQ(session.cc->au->lockeduntil, 0);
}

std::vector<int> waits;
void note_wait(int ms) { waits.push_back(ms); }

void set_remote(const zektest::Instance& instance, const char* ip)
{
    mutex_guard guard(instance.cc->userlock);
    zek_free(instance.cc->remoteip);
    instance.cc->remoteip = xstrdup(ip);
}

/* Wrong logins from one address are answered later and later, up to a
 * cap; other addresses and the owner's good login are not slowed, and a
 * good login from the address, or a quiet spell, forgives it. */
TEST_F(Users, GuessingFromOneAddressIsSlowedNotTheOwner)
{
    load(standard());
    access_set_sleep(note_wait);
    waits.clear();
    set_remote(other, "192.0.2.7");
    set_remote(session, "192.0.2.8");
    for (int i = 0; i < ACCESS_GUESS_FREE + 6; i++)
        EXPECT_EQ(accessuser_login(other.cc, i % 2 ? "plain" : "nobody", "guess"), 3);
    const int first = ACCESS_GUESS_DELAY_MS;
    EXPECT_EQ(waits, (std::vector<int>{first, 2 * first, 4 * first, 8 * first, ACCESS_GUESS_DELAY_MAX_MS,
                                       ACCESS_GUESS_DELAY_MAX_MS}));
    // The delay is served by the address's next connection, not by the
    // refused session, which ends once answered.
    EXPECT_EQ(access_login_delay_ms("192.0.2.7"), ACCESS_GUESS_DELAY_MAX_MS);
    EXPECT_EQ(access_login_delay_ms("192.0.2.8"), 0);
    EXPECT_NE(cc_getflags(other.cc) & CC_FLAG_KICK, 0);
    waits.clear();
    EXPECT_EQ(accessuser_login(session.cc, "plain", "guess"), 3);
    EXPECT_EQ(accessuser_login(session.cc, "plain", "secret"), 0);
    EXPECT_TRUE(waits.empty());
    // A quiet spell forgives the address.
    fake_now += ACCESS_GUESS_FORGET_SECS;
    EXPECT_EQ(access_login_delay_ms("192.0.2.7"), 0);
    EXPECT_EQ(accessuser_login(other.cc, "plain", "guess"), 3);
    EXPECT_TRUE(waits.empty());
    for (int i = 0; i < ACCESS_GUESS_FREE; i++)
        accessuser_login(other.cc, "plain", "guess");
    EXPECT_EQ(waits, std::vector<int>{first});
    // So does a good login from it.
    waits.clear();
    EXPECT_EQ(accessuser_login(other.cc, "admin", "pw"), 0);
    EXPECT_EQ(access_login_delay_ms("192.0.2.7"), 0);
    for (int i = 0; i < ACCESS_GUESS_FREE; i++)
        EXPECT_EQ(accessuser_login(other.cc, "plain", "guess"), 3);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(accessuser_login(other.cc, "admin", "pw"), 0);
    access_set_sleep(nullptr);
}

TEST_F(Users, SessionLimitRefusalsLockToo)
{
    load(standard());
    ASSERT_EQ(accessuser_login(session.cc, "guest", "pw"), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(accessuser_login(other.cc, "guest", "pw"), 10);
    accessuser_login(session.cc, nullptr, nullptr); // logs the first session out
    EXPECT_EQ(accessuser_login(other.cc, "guest", "pw"), 10); // locked
    fake_now += ACCESS_LOCKOUT_SECS;
    EXPECT_EQ(accessuser_login(other.cc, "guest", "pw"), 0);
}

TEST_F(Users, ReloadKeepsOpenSessionsButNotOldPasswords)
{
    load(standard());
    ASSERT_EQ(accessuser_login(session.cc, "guest", "pw"), 0);
    accessuser_t* old = session.cc->au;
    load("guest newpw GUEST,MAXSESSIONS=1\n");
    EXPECT_EQ(accessuser_login(other.cc, "guest", "pw"), 3);
    // The kept-aside session still counts against the limit of the name.
    EXPECT_EQ(accessuser_login(other.cc, "guest", "newpw"), 10);
    EXPECT_EQ(session.cc->au, old);
    EXPECT_EQ(old->sessions, 1);
    fake_now += ACCESS_LOCKOUT_SECS;
    accessuser_release(session.cc, old); // frees the kept-aside record
    session.cc->au = nullptr;
    EXPECT_EQ(accessuser_login(other.cc, "guest", "newpw"), 0);
    load("");
    EXPECT_EQ(accessuser_login(session.cc, "guest", "newpw"), 3);
}

// A reload of a running connector reads its users into a fresh holder;
// the live holder keeps serving the sessions logged in before: with new
// users its records are replaced in place, without users it goes, and in
// both cases the record of an open session lives until that session ends
// (the sanitizers see a use after free or a leak otherwise).
TEST_F(Users, ReloadOfARunningConnectorKeepsTheRecordsOfItsSessions)
{
    struct Row {
        const char* label;
        const char* fresh; /* the new users file; NULL: no users any more */
        int old_password, new_password; /* login results on another session */
    };
    const Row rows[] = {
        {"new users", "guest newpw GUEST,MAXSESSIONS=1\n", 3, 10},
        {"no users any more", nullptr, 10, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        load(standard());
        accessuserholder_t* live = conn->auh;
        ASSERT_EQ(accessuser_login(session.cc, "guest", "pw"), 0);
        accessuser_t* old = session.cc->au;
        zektest::Connector scratch{"users-in"};
        if (row.fresh != nullptr) {
            dir.write("fresh", row.fresh);
            ASSERT_EQ(accessuser_load(scratch, dir.file("fresh").c_str()), 0);
        }
        conn->auh = accessuserholder_replace(conn->auh, scratch->auh);
        scratch->auh = nullptr;
        EXPECT_EQ(conn->auh, row.fresh != nullptr ? live : nullptr);
        EXPECT_EQ(accessuser_login(other.cc, "guest", "pw"), row.old_password);
        EXPECT_EQ(accessuser_login(other.cc, "guest", "newpw"), row.new_password);
        EXPECT_EQ(session.cc->au, old);
        EXPECT_EQ(old->sessions, 1);
        EXPECT_NE(old->flags & ACCESSUSER_FLAG_KEPT_ASIDE, 0);
        accessuser_release(session.cc, old); // frees the kept-aside record
        session.cc->au = nullptr;
        fake_now += ACCESS_LOCKOUT_SECS;
        if (row.fresh != nullptr) {
            EXPECT_EQ(accessuser_login(other.cc, "guest", "newpw"), 0);
        }
        accessuser_release(other.cc, other.cc->au);
        other.cc->au = nullptr;
        accessuserholder_free(conn->auh);
        conn->auh = nullptr;
    }
}

TEST_F(Users, TwoThreadsRaceForOneSession)
{
    load("one pw MAXSESSIONS=1\n");
    for (int round = 0; round < 20; round++) {
        int results[2] = {-1, -1};
        std::thread a([&] { results[0] = accessuser_login(session.cc, "one", "pw"); });
        std::thread b([&] { results[1] = accessuser_login(other.cc, "one", "pw"); });
        a.join();
        b.join();
        EXPECT_EQ(results[0] + results[1], 10) << round;
        accessuser_release(session.cc, session.cc->au);
        session.cc->au = nullptr;
        accessuser_release(other.cc, other.cc->au);
        other.cc->au = nullptr;
        fake_now += ACCESS_LOCKOUT_SECS;
    }
}

// The user's receive throttle sleeps without the session's locks: the
// session logs out and the users are read again while it sleeps, and the
// record it sleeps on stays alive until the sleep ends (the sanitizers
// see a use after free or a leak otherwise).
std::atomic<bool> throttle_asleep{false};
std::atomic<bool> throttle_release{false};
void fixed_clock(struct timeval* now) { *now = {1000000, 0}; }
void held_sleep(int)
{
    throttle_asleep = true;
    zektest::poll_until([] { return throttle_release.load(); }, std::chrono::seconds(30));
}

TEST_F(Users, SessionLogsOutWhileItsUserThrottleSleeps)
{
    load("slow pw THROUGHPUT=1\n");
    ASSERT_EQ(accessuser_login(session.cc, "slow", "pw"), 0);
    throttle_asleep = false;
    throttle_release = false;
    throttle_set_clock(fixed_clock, held_sleep);
    accessuser_throttle_receive(session.cc);
    EXPECT_FALSE(throttle_asleep) << "the first message of the second waits";
    std::thread sender([&] { accessuser_throttle_receive(session.cc); });
    ASSERT_TRUE(zektest::poll_until([] { return throttle_asleep.load(); }));
    std::atomic<bool> out{false};
    std::thread logout([&] {
        connector_logout(session.cc);
        out = true;
    });
    EXPECT_TRUE(zektest::poll_until([&] { return out.load(); })) << "logout waited for the throttle";
    load("slow other\n");
    throttle_release = true;
    logout.join();
    sender.join();
    throttle_set_clock(nullptr, nullptr);
    EXPECT_EQ(session.cc->au, nullptr);
    EXPECT_EQ(accessuser_login(session.cc, "slow", "other"), 0);
    connector_logout(session.cc);
}

TEST_F(Users, PinRefusesSessionsWithoutCertificate)
{
    load("pinned pw CERT_FINGERPRINT=ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01\n");
    EXPECT_EQ(accessuser_login(session.cc, "pinned", "pw"), 10);
    accessuser_t* au = accessuser_getau(session.cc, "pinned");
    ASSERT_NE(au, nullptr);
    EXPECT_STREQ(au->cert_fp, "ABCDEF0123456789ABCDEF0123456789ABCDEF01");
    accessuser_release(session.cc, au);
}

TEST_F(Users, ConnectorWithoutUsers)
{
    EXPECT_EQ(accessuser_login(session.cc, nullptr, nullptr), 0);
    EXPECT_EQ(accessuser_login(session.cc, "", "x"), 0);
    EXPECT_EQ(accessuser_login(session.cc, "someone", "x"), 10);
}

TEST_F(Users, ExtrasPermissionsAndSources)
{
    load("admin pw ADMIN,MODE=RX DLR_DELAY=1.5 VALID_SOURCES=111|222 MIN_VP=60 THROUGHPUT=5\n");
    ASSERT_EQ(accessuser_login(session.cc, "admin", "pw"), 0);
    accessuser_t* au = session.cc->au;
    EXPECT_EQ(access_getpermission(session.cc), ACCESSUSER_PERMS_ADMIN);
    EXPECT_EQ(au->flags & ACCESSUSER_FLAG_RX_ONLY, ACCESSUSER_FLAG_RX_ONLY);
    EXPECT_EQ(au->dlr_delay.tv_sec, 1);
    EXPECT_EQ(au->dlr_delay.tv_usec, 500000);
    EXPECT_EQ(au->min_vp, 60);
    EXPECT_NE(au->throttle, nullptr);
    for (auto [in, out] : {std::pair{"333", "111"}, {"222", "222"}, {"111", "111"}}) {
        vbuf_t source;
        vbuf_init0(&source);
        vbuf_append(&source, in);
        au_validate_source(au, &source);
        EXPECT_STREQ(vbuf_tostring(&source), out) << in;
        vbuf_freeptr(&source);
    }
    EXPECT_EQ(access_getpermission(other.cc), 0);
}

TEST_F(Users, AutomaticLoginByAddress)
{
    load("auto pw AUTHIP=10.0.0.5\n"
         "porty pw AUTHIP=10.0.0.6:2775\n"
         "twin pw AUTHIP=10.0.0.5\n",
         -1);
    struct {
        const char* ip;
        int port;
        const char* user;
    } cases[] = {{"10.0.0.5", 1234, nullptr}, {"10.0.0.6", 2775, "porty"}, {"10.0.0.6", 2776, nullptr}};
    for (const auto& c : cases) {
        zektest::Instance cc{conn, 5};
        cc.cc->remoteip = xstrdup(c.ip);
        access_autologin(cc.cc, c.port);
        EXPECT_STREQ(cc.cc->username, c.user) << c.ip << ":" << c.port;
        accessuser_release(cc.cc, cc.cc->au);
    }
}

/* The forced source and the validity bounds of a user are given as they
 * are; a user without them forces nothing. */
TEST(UserSettings, WhatAUserImposesOnItsMessagesIsGivenAsItIs)
{
    accessuser_t* au = accessuser_create("alice", "secret", 0);
    au->forcesourceaddr = xstrdup("777");
    au->min_vp = 60;
    au->max_vp = 7200;
    vbuf_t forced;
    vbuf_init0(&forced);
    user_forced_source(au, &forced);
    EXPECT_STREQ("777", vbuf_tostring(&forced));
    int min_vp = 0, max_vp = 0;
    user_vp_limits(au, &min_vp, &max_vp);
    EXPECT_EQ(60, min_vp);
    EXPECT_EQ(7200, max_vp);

    vbuf_init(&forced);
    accessuser_t* bare = accessuser_create("bob", "secret", 0);
    user_forced_source(bare, &forced);
    EXPECT_EQ(0, vbuf_length(&forced)) << "no forced source";
    user_vp_limits(bare, &min_vp, &max_vp);
    EXPECT_EQ(0, min_vp);
    EXPECT_EQ(0, max_vp);
    accessuser_free(bare);
    accessuser_free(au);
    vbuf_freeptr(&forced);
}

}  // namespace
