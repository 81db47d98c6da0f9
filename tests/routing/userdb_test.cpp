// Users of a database profile against the private MariaDB, with the
// tables of sql/zek.sql: logins by password kind, refusals, IP rows,
// impersonation, wrong passwords that slow the guesser and lock no one,
// the credit test with its cache, the charge and its corrections, and the
// lock of flood control.
#include "routing/userdb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/periodic.h"
#include "base/pool.h"
#include "connector/connectorflags.h"
#include "daemon/refresh.h"
#include "db/db.h"
#include "db/db_mysql.h"
#include "model/conffile.h"
#include "routing/accesstype.h"
#include "routing/credit.h"
#include "routing/userops.h"
#include "support/confbuilder.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/mariadb.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

// Each test gets a database of its own, filled with eleven users and their address rows, and one
// connector with two sessions on it. The tests log in through a session, change rows with the
// helper sql() behind the program's back, and check both the result code and what was written to
// the rows. In these tests 0 means accepted, 10 a refused user and 16 too little credit. Clock and
// waiting can be replaced, so that one-second caching and growing delays are tested without
// sleeping.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// The real schema script is loaded, so the tests run against the columns and defaults that it
// creates.
const std::string kScript = std::string(ZEK_SOURCE_DIR) + "/sql/zek.sql";

// Tests that depend on the second install fixed_clock and move this value by hand; the clock then
// never passes into a new second in the middle of a check.
time_t fixed_now = 0;
time_t fixed_clock() { return fixed_now; }

/* The waits of refused logins, which the tests note instead of sleeping. */
std::vector<int> waits;
// Installed by SetUp in place of the real sleep, so a refused login adds its delay in milliseconds
// to the list and returns at once.
void note_wait(int ms) { waits.push_back(ms); }

// Sets up the profile, the connector's user holder and the rows for each test anew, so a test may
// change rows without putting them back. The sessions share the holder, which is why a user logged
// in on one can be found by the other.
class DbUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZEK_REQUIRE_MARIADB(own_.db);
        own_.create("zekusers_");
        // "source" is a command of the mysql client, which reads and runs the file; it is not an
        // SQL statement.
        sql("source " + kScript);
        dynconf3_init();
        pool_set_wait_interval(50);
        db_add_registrar(0, "MYSQL", db_mysql_register);
        /* One handle, so that its session counters count every query. */
        zektest::ConfBuilder conf;
        own_.add_profile(conf, "p", 1);
        ASSERT_EQ(db_createall(conf.get()), 0);
        globalprofile = db_findprofile("p");
        ASSERT_NE(nullptr, globalprofile);
        globalprofile_schema = 46;
        vbuf_init(&server_settings.default_charge);
        vbuf_append(&server_settings.default_charge, "0.0001");
        access_set_sleep(note_wait);
        conn->auh = accessuserholder_create();
        conn->auh->dbname = xstrdup("p");
        conn->auh->dbprofile = globalprofile;
        from("10.1.2.3");
        std::string crypted =
            zektest::run_program({zektest::find_program("openssl"), "passwd", "-6", "-salt", "saltsalt", "cryptsecret"})
                .out;
        // The newline printed by openssl would otherwise become part of the stored hash.
        while (!crypted.empty() && crypted.back() == '\n')
            crypted.pop_back();
        // "$6$" is the mark of a SHA-512 crypt hash. The check stops the set-up here if openssl
        // gave something else, before the login tests could fail for a less obvious reason.
        ASSERT_EQ(crypted.rfind("$6$", 0), 0u);
        // The users differ in one point each: kind of password, expiry, group, characters in the
        // name, or credit. Those with creditssend 5 have no charge_balance, while md5user and
        // crypted have a balance of 1.0000 and no credits. The doubled quote and backslashes reach
        // the table as o'brien and back\slash.
        sql("INSERT INTO zekuser (userid, username, password, md5password, crypt_password, usergroup, creditssend, "
            "charge_balance, expires_at, allowpostpaid) VALUES "
            "(1, 'plain', 'secret', NULL, NULL, NULL, 5, NULL, NULL, 0),"
            "(2, 'md5user', NULL, MD5('md5secret'), NULL, NULL, 0, 1.0000, NULL, 0),"
            "(3, 'crypted', 'ignored', NULL, '" + crypted + "', NULL, 0, 1.0000, NULL, 0),"
            "(4, 'expired', 'secret', NULL, NULL, NULL, 5, NULL, NOW() - INTERVAL 1 DAY, 0),"
            "(5, 'o''brien', 'secret', NULL, NULL, NULL, 5, NULL, NULL, 0),"
            "(6, 'back\\\\slash', 'secret', NULL, NULL, NULL, 5, NULL, NULL, 0),"
            "(7, 'internal', 'secret', NULL, NULL, 'internal', 5, NULL, NULL, 0),"
            "(8, 'user', 'secret', NULL, NULL, 'USER', 5, NULL, NULL, 0),"
            "(9, 'elsewhere', 'secret', NULL, NULL, NULL, 5, NULL, NULL, 0),"
            "(10, 'net', 'secret', NULL, NULL, NULL, 5, NULL, NULL, 0),"
            "(11, 'broke', 'secret', NULL, NULL, NULL, 0, NULL, NULL, 0)");
        sql("INSERT INTO zekuseraccess (userid, connector, ipaddress, ipwidth, ipstr) VALUES "
            "(1, '*', NULL, NULL, '10.1.2.3'), (2, 'db-in', NULL, NULL, '10.1.2.3'),"
            "(3, '*', NULL, NULL, '10.1.2.3'), (4, '*', NULL, NULL, '10.1.2.3'),"
            "(5, '*', NULL, NULL, '10.1.2.3'), (6, '*', NULL, NULL, '10.1.2.3'),"
            "(7, '*', NULL, NULL, '10.1.2.3'), (8, '*', NULL, NULL, '10.1.2.3'),"
            "(9, 'other-in', NULL, NULL, '10.1.2.3'),"
            "(10, '*', 3232235777, 24, ''), (10, '*', 3232235777, 32, '10.9.9.9'),"
            "(11, '*', NULL, NULL, '10.1.2.3')");
    }
    void TearDown() override
    {
        // The two hooks are put back even when there is no server, since they are global and would
        // reach into later tests.
        access_set_clock(nullptr);
        access_set_sleep(nullptr);
        // Without a server there is no holder, profile or database of this test to release.
        if (!own_.db.available)
            return;
        user_ops_shutdown();
        accessuserholder_free(conn->auh);
        conn->auh = nullptr;
        pools_shutdown();
        db_destroy();
        db_clear_registrars();
        dynconf3_destroy();
        // Replaces the 50 that SetUp chose, so that later tests of the program do not run with the
        // short interval.
        pool_set_wait_interval(1000);
        // The globals are reset after the profiles are gone, so no later test picks up the profile
        // of this one.
        globalprofile = nullptr;
        globalprofile_schema = -1;
        own_.drop();
    }
    // Runs statements through the database helper and not through the profile, so they do not add
    // to com_selects(). The newlines at the end are cut to let results compare with plain strings;
    // columns of a row stay separated by tabs.
    std::string sql(const std::string& text) const
    {
        std::string out = own_.sql(text);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // Sets the address of the first session in both forms, binary and text, because the access
    // rows hold numbers as well as strings. The old text is freed first; the child owns its
    // string.
    void from(const char* ip)
    {
        session.cc->remoteaddr = {};
        session.cc->remoteaddr.addr.sin.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, ip, &session.cc->remoteaddr.addr.sin.sin_addr), 1);
        session.cc->remoteaddr.addrlen = sizeof(struct sockaddr_in);
        zek_free(session.cc->remoteip);
        session.cc->remoteip = xstrdup(ip);
    }
    // Ends the session's previous login first, so each call stands alone and a user held only by
    // this session is read afresh.
    int login(const char* user, const char* password, const char* impersonated = nullptr)
    {
        logout();
        return accessuser_login2(session.cc, user, password, impersonated, 0, nullptr);
    }
    void logout()
    {
        accessuser_release(session.cc, session.cc->au);
        // Cleared because login() and the tests call logout() again; a pointer left here would be
        // released twice.
        session.cc->au = nullptr;
    }

    /* A login of the other session, which leaves the user held by the
     * first. */
    int login_other(const char* user, const char* password)
    {
        logout_other();
        // Copied at each login, since from() may have moved the first session in the meantime.
        same_address(other.cc);
        return accessuser_login2(other.cc, user, password, nullptr, 0, nullptr);
    }
    void same_address(connectorchild_t* cc)
    {
        cc->remoteaddr = session.cc->remoteaddr;
        zek_free(cc->remoteip);
        // A copy of its own, because each child's string is freed separately.
        cc->remoteip = xstrdup(session.cc->remoteip);
    }
    void logout_other()
    {
        accessuser_release(other.cc, other.cc->au);
        other.cc->au = nullptr;
    }
    /* The SELECTs the profile's one handle ran so far. */
    static int com_selects()
    {
        vbuf_t text;
        vbuf_init0(&text);
        // SHOW is not counted in Com_select, so taking the count does not change it. Tests compare
        // two readings, as the absolute value includes the queries of the set-up and the login.
        vbuf_append(&text, "SHOW SESSION STATUS LIKE 'Com_select'");
        dbresult_t* set = db_fetch_sql(globalprofile, &text);
        vbuf_freeptr(&text);
        vbuf_t** row = set != nullptr ? dbresult_fetchrow(set) : nullptr;
        // The second column holds the value. The number is taken out before the set is freed, and
        // -1 stands for a failed query or a missing row.
        int n = row != nullptr && row[1] != nullptr ? std::stoi(vbuf_tostring(row[1])) : -1;
        dbresult_free(set);
        return n;
    }
    /* The record the holder keeps under the name, or NULL. */
    accessuser_t* held(const char* name) const
    {
        // The lookup takes no use of the record, so the pointer is good only while a session or
        // another caller still holds the user. The key is needed for the search alone.
        vbuf_t key;
        vbuf_init0(&key);
        vbuf_append(&key, name);
        auto* au = static_cast<accessuser_t*>(tree_getvalue(conn->auh->accessusers, &key));
        vbuf_freeptr(&key);
        return au;
    }

    zektest::OwnDatabase own_;
    // The connector has to be declared before the sessions: they are built on it, and members are
    // destroyed in reverse order.
    zektest::Connector conn{"db-in"};
    zektest::Instance session{conn, 0};
    zektest::Instance other{conn, 1};
};

// Names and passwords are compared with case, so PLAIN and Secret are refused. For "crypted" the
// hash decides and the text in the password column does not count. "elsewhere" has the right
// password but only a row for another connector, and the last name would match every row if its
// quotes reached the query unescaped.
TEST_F(DbUsers, LoginTable)
{
    struct {
        const char* user;
        const char* password;
        int expect;
    } cases[] = {
        {"plain", "secret", 0},        {"plain", "Secret", 10},       {"PLAIN", "secret", 10},
        {"md5user", "md5secret", 0},   {"md5user", "MD5secret", 10},  {"crypted", "cryptsecret", 0},
        {"crypted", "ignored", 10},    {"expired", "secret", 10},     {"o'brien", "secret", 0},
        {"back\\slash", "secret", 0},  {"nobody", "secret", 10},      {"elsewhere", "secret", 10},
        {"x' OR '1'='1", "secret", 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(login(c.user, c.password), c.expect) << c.user << " / " << c.password;
        if (c.expect == 0) {
            ASSERT_NE(session.cc->au, nullptr);
            EXPECT_STREQ(session.cc->au->user, c.user);
            EXPECT_NE(session.cc->au->flags & ACCESSUSER_FLAG_TEMPORARY, 0);
        }
    }
    logout();
    // The address and time are written by the login itself, so they are read from the row and not
    // from the record in memory.
    EXPECT_EQ(sql("SELECT lastipstr FROM zekuser WHERE userid=1"), "10.1.2.3");
    EXPECT_NE(sql("SELECT lastlogin FROM zekuser WHERE userid=1"), "NULL");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM zekuser WHERE username='plain'"), "1") << "no injected statement ran";
}

TEST_F(DbUsers, TheRowsOfAUserDecideItsAddresses)
{
    struct {
        const char* ip;
        int expect;
    } cases[] = {{"192.168.1.0", 0}, {"192.168.1.255", 0}, {"192.168.2.1", 10}, {"10.9.9.9", 0}, {"10.1.2.3", 10}};
    for (const auto& c : cases) {
        from(c.ip);
        EXPECT_EQ(login("net", "secret"), c.expect) << c.ip;
    }
    logout();
}

TEST_F(DbUsers, AHeldUserIsReadAgainAtEachLogin)
{
    // Starts from the real time because the rows are changed with the database's NOW(), and both
    // clocks have to agree on what has expired.
    fixed_now = time(nullptr);
    access_set_clock(fixed_clock);
    ASSERT_EQ(login("plain", "secret"), 0);
    accessuser_t* first = session.cc->au;
    // In each case the row is changed, the second session logs in while the first still holds the
    // user, and the change is undone. With maxsessions=1 the first session already fills the
    // limit. A lock that ended an hour ago refuses nobody, so that case has nothing to undo.
    struct {
        const char* label;
        const char* change;
        const char* undo;
        int expect;
    } cases[] = {
        {"nothing changed", "SELECT 1", "SELECT 1", 0},
        {"its address row moved", "UPDATE zekuseraccess SET ipstr='10.9.9.9' WHERE userid=1",
         "UPDATE zekuseraccess SET ipstr='10.1.2.3' WHERE userid=1", 10},
        {"its rows name another connector", "UPDATE zekuseraccess SET connector='other-in' WHERE userid=1",
         "UPDATE zekuseraccess SET connector='*' WHERE userid=1", 10},
        {"locked in the row", "UPDATE zekuser SET lockeduntil=NOW() + INTERVAL 1 MINUTE WHERE userid=1",
         "UPDATE zekuser SET lockeduntil=NULL WHERE userid=1", 10},
        {"expired", "UPDATE zekuser SET expires_at=NOW() - INTERVAL 1 SECOND WHERE userid=1",
         "UPDATE zekuser SET expires_at=NULL WHERE userid=1", 10},
        {"one session allowed", "UPDATE zekuser SET maxsessions=1 WHERE userid=1",
         "UPDATE zekuser SET maxsessions=0 WHERE userid=1", 10},
        {"the lock has passed", "UPDATE zekuser SET lockeduntil=NOW() - INTERVAL 1 HOUR WHERE userid=1",
         "SELECT 1", 0},
    };
    for (const auto& c : cases) {
        // Each case gets a second of its own, so an answer kept for the second before cannot
        // decide it.
        fixed_now++;
        sql(c.change);
        EXPECT_EQ(login_other("plain", "secret"), c.expect) << c.label;
        if (c.expect == 0) {
            // The same pointer shows that the login read the row again without making a second
            // record of the user.
            EXPECT_EQ(other.cc->au, first) << c.label << ": the held record serves";
        }
        logout_other();
        sql(c.undo);
        // Keeps the refusals of one case from adding up with those of the next.
        sql("UPDATE zekuser SET failedlogins=0 WHERE userid=1");
    }
    EXPECT_NE(sql("SELECT lastfailedlogin FROM zekuser WHERE userid=1"), "NULL") << "refusals are written";
    ASSERT_EQ(held("plain"), first) << "the first session still holds it";
    logout();
    EXPECT_EQ(held("plain"), nullptr) << "its last session ended";
}

TEST_F(DbUsers, SessionsOnSeveralThreadsLogInOneHeldUser)
{
    ASSERT_EQ(login("plain", "secret"), 0);
    accessuser_t* first = session.cc->au;
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    std::vector<std::unique_ptr<zektest::Instance>> instances;
    for (int t = 0; t < kThreads; t++) {
        // Numbers 0 and 1 belong to the fixture's sessions, so the threads use 2 to 5.
        instances.push_back(std::make_unique<zektest::Instance>(conn, 2 + t));
        same_address(instances.back()->cc);
    }
    // The threads only count; the checks are made after all of them have been joined.
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // cc is copied into the thread, because t moves on while the thread is already running.
        threads.emplace_back([&, cc = instances[t]->cc] {
            for (int i = 0; i < kRounds; i++) {
                // The first session stays logged in throughout, so the record cannot go away and
                // each login has to yield the same pointer. With 4 threads of 10 rounds the count
                // must reach 40.
                if (accessuser_login2(cc, "plain", "secret", nullptr, 0, nullptr) == 0 && cc->au == first)
                    passed++;
                accessuser_release(cc, cc->au);
                cc->au = nullptr;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(passed.load(), kThreads * kRounds);
    int sessions = -1;
    accessuser_info(first, nullptr, &sessions);
    EXPECT_EQ(sessions, 1) << "only the first session is left";
    logout();
}

TEST_F(DbUsers, AUserAskedForByNameIsLoadedFromTheDatabase)
{
    // Asking by name involves no password and no address row: "elsewhere" is found although its
    // only row names another connector. Expiry and the case of the name still count.
    struct {
        const char* user;
        bool found;
    } cases[] = {{"plain", true}, {"elsewhere", true}, {"expired", false}, {"nobody", false}, {"PLAIN", false}};
    for (const auto& c : cases) {
        accessuser_t* au = accessuser_getau(session.cc, c.user);
        ASSERT_EQ(au != nullptr, c.found) << c.user;
        if (au == nullptr)
            continue;
        EXPECT_STREQ(au->user, c.user);
        EXPECT_NE(au->flags & ACCESSUSER_FLAG_TEMPORARY, 0);
        EXPECT_EQ(held(c.user), au);
        // This takes a second use of the record, so two releases are needed below: after the first
        // it is still held, after the second it is gone.
        EXPECT_EQ(accessuser_getau(session.cc, c.user), au) << "a second use shares the record";
        accessuser_release(session.cc, au);
        EXPECT_EQ(held(c.user), au);
        accessuser_release(session.cc, au);
        EXPECT_EQ(held(c.user), nullptr) << "gone with its last use";
    }
    ASSERT_EQ(login("plain", "secret"), 0);
    EXPECT_EQ(accessuser_getau(session.cc, "plain"), session.cc->au) << "a logged-in user is the one held";
    // Gives back only the use taken by the lookup above; logout() gives back the one of the login.
    accessuser_release(session.cc, session.cc->au);
    logout();
}

TEST_F(DbUsers, OnlyAnInternalUserActsForAnother)
{
    // With group "internal" the session carries the other user's record after the login. A user of
    // group "USER" is accepted too, but as itself, and an unknown name to act for refuses even the
    // internal user.
    ASSERT_EQ(login("internal", "secret", "plain"), 0);
    EXPECT_STREQ(session.cc->au->user, "plain");
    ASSERT_EQ(login("user", "secret", "plain"), 0);
    EXPECT_STREQ(session.cc->au->user, "user");
    EXPECT_EQ(login("internal", "secret", "nobody"), 10);
    logout();
}

/* Anyone who knows a user name could otherwise keep its owner out: wrong
 * passwords, whether the connector holds the user or reads it afresh, are
 * refused with 10 and written down but never counted to a lock; the
 * address that guesses (names or passwords) is slowed instead. */
TEST_F(DbUsers, WrongPasswordsSlowTheGuesserAndNeverLockTheOwner)
{
    struct {
        const char* label;
        bool held;
    } cases[] = {{"read afresh", false}, {"held by a session", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sql("UPDATE zekuser SET failedlogins=0, lockeduntil=NULL, lastfailedlogin=NULL WHERE userid=1");
        // Also needed between the two cases: failures left over from the first would make the
        // delays of the second start too early.
        ASSERT_EQ(login("plain", "secret"), 0) << "a good login forgives the address";
        if (!c.held)
            logout();
        waits.clear();
        // The free guesses cause no wait, so exactly the last three leave an entry in the list,
        // each twice as long as the one before.
        for (int i = 0; i < ACCESS_GUESS_FREE + 3; i++) {
            // Odd rounds use a name that does not exist and even rounds a real one. Both come from
            // one address, so they must add up to a single row of delays.
            EXPECT_EQ(login_other(i % 2 ? "nobody" : "plain", "wrong"), 10);
            EXPECT_EQ(other.cc->au, nullptr);
        }
        const int first = ACCESS_GUESS_DELAY_MS;
        EXPECT_EQ(waits, (std::vector<int>{first, 2 * first, 4 * first}));
        EXPECT_EQ(sql("SELECT failedlogins FROM zekuser WHERE userid=1"), "0");
        EXPECT_EQ(sql("SELECT lockeduntil FROM zekuser WHERE userid=1"), "NULL");
        EXPECT_NE(sql("SELECT lastfailedlogin FROM zekuser WHERE userid=1"), "NULL") << "written for the owner";
        EXPECT_EQ(login_other("plain", "secret"), 0) << "the owner still logs in";
        logout_other();
        logout();
    }
}

TEST_F(DbUsers, AUserWithoutCreditIsRefusedAndTheReasonLogged)
{
    zektest::LogSink log(LOG_DEBUG);
    periodic_init();
    // The login succeeds with no credits at all; credit is tested when a message is sent.
    ASSERT_EQ(login("broke", "secret"), 0);
    EXPECT_EQ(access_checkcredit_for_pdus(session.cc, 1, nullptr), 16);
    periodic_clear();
    EXPECT_EQ(log.count("query `allowpostpaid or creditssend >= 1' returns `0' instead of `1' on connector db-in for "
                        "user broke, so the message is rejected", "debug"),
              1)
        << log.text("debug");
    // The condition in the log is an "or", so allowing postpaid makes it true although creditssend
    // is still 0.
    sql("UPDATE zekuser SET allowpostpaid=1 WHERE userid=11");
    EXPECT_EQ(access_checkcredit_for_pdus(session.cc, 1, nullptr), 0);
    ASSERT_EQ(login("plain", "secret"), 0);
    // The user has 5 credits, so 5 parts pass and 6 do not. The test itself takes nothing away, or
    // the second call would not show the limit.
    EXPECT_EQ(access_checkcredit_for_pdus(session.cc, 5, nullptr), 0);
    EXPECT_EQ(access_checkcredit_for_pdus(session.cc, 6, nullptr), 16);
    sql("UPDATE zekuser SET expires_at=NOW() - INTERVAL 1 SECOND WHERE userid=1");
    EXPECT_EQ(access_checkcredit_for_pdus(session.cc, 1, nullptr), 10) << "expired at the next message";
    logout();
}

TEST_F(DbUsers, CachedReadsQueryOncePerSecond)
{
    fixed_now = time(nullptr);
    access_set_clock(fixed_clock);
    connector_setflags(conn, CONNECTOR_FLAGWORD_CACHE_USER_READS, CONNECTOR_FLAGBIT_CACHE_USER_READS);
    ASSERT_EQ(login("plain", "secret"), 0);
    // Read after the login, whose own queries would otherwise be counted.
    int before = com_selects();
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(access_checkcredit_for_pdus(session.cc, 1, nullptr), 0);
    EXPECT_EQ(com_selects() - before, 1) << "one credit query in the second";
    fixed_now++;
    before = com_selects();
    EXPECT_EQ(access_checkcredit_for_pdus(session.cc, 1, nullptr), 0);
    EXPECT_EQ(com_selects() - before, 1) << "the next second queries again";
    connector_clearflags(conn, CONNECTOR_FLAG(CACHE_USER_READS));
    // The clock stands still here, so the two SELECTs come from the cleared flag and not from a
    // new second.
    before = com_selects();
    EXPECT_EQ(access_checkcredit_for_pdus(session.cc, 1, nullptr), 0);
    EXPECT_EQ(access_checkcredit_for_pdus(session.cc, 1, nullptr), 0);
    EXPECT_EQ(com_selects() - before, 2) << "without the cache every message queries";
    logout();
}

TEST_F(DbUsers, CachedAnswersHoldUntilTheNextReadRefusalsToo)
{
    fixed_now = time(nullptr);
    access_set_clock(fixed_clock);
    connector_setflags(conn, CONNECTOR_FLAGWORD_CACHE_USER_READS, CONNECTOR_FLAGBIT_CACHE_USER_READS);
    ASSERT_EQ(login("plain", "secret"), 0);
    // One step moves the clock, changes the row, asks the same question several times and compares
    // the answers and the number of SELECTs. The steps build on each other: step 2 sets the
    // balance to 0 unseen, step 3 reads it a second later and is refused with 16, and the 5
    // credits of step 7 count only from step 8 on.
    struct Step {
        int seconds;        /* the clock moves on first */
        const char* update; /* then the row changes, or nullptr */
        const char* column; /* tested instead of the message credit */
        int times;
        int expected;
        int reads;
        const char* why;
    };
    const Step steps[] = {
        {0, nullptr, nullptr, 1, 0, 1, "the first message reads the user"},
        {0, "creditssend=0, creditslookup=3", nullptr, 3, 0, 0, "an accepted answer holds for its second"},
        {1, nullptr, nullptr, 1, 16, 1, "the next second reads the used-up balance"},
        {0, nullptr, nullptr, 20, 16, 0, "the refusal holds for every message of its second"},
        {0, nullptr, "creditslookup", 2, 0, 1, "a column test has an answer of its own"},
        {0, nullptr, nullptr, 2, 16, 0, "the column's answer leaves the message refusal alone"},
        {0, "creditssend=5", nullptr, 2, 16, 0, "a top-up waits for the next read"},
        {1, nullptr, nullptr, 2, 0, 1, "the next second reads the top-up"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.why);
        fixed_now += step.seconds;
        if (step.update != nullptr)
            sql(std::string("UPDATE zekuser SET ") + step.update + " WHERE userid=1");
        // Taken after the update, so that the difference holds only the reads of the credit tests.
        int before = com_selects();
        for (int i = 0; i < step.times; i++)
            EXPECT_EQ(access_checkcredit_for_pdus(session.cc, 1, step.column), step.expected) << "message " << i;
        EXPECT_EQ(com_selects() - before, step.reads);
    }
    logout();
}

TEST_F(DbUsers, ABalanceUserPaysThePricePerPartAfterTheReserve)
{
    ASSERT_EQ(login("md5user", "md5secret"), 0);
    // Reserves the default price of 0.0001 set in SetUp: 1.0000 becomes 0.9999.
    access_charge(session.cc);
    EXPECT_EQ(sql("SELECT charge_balance FROM zekuser WHERE userid=2"), "0.9999");
    zektest::Entry qe;
    qe_option_replace(qe, QE_KEY_CHARGE, "0.05");
    // Three parts at 0.05 cost 0.15 and the reserve of 0.0001 comes back: 0.9999 + 0.0001 - 0.15 =
    // 0.8500.
    accessuser_adjust(session.cc, globalprofile, qe, nullptr, session.cc->au, 3, "0.0001", 0);
    EXPECT_EQ(sql("SELECT charge_balance FROM zekuser WHERE userid=2"), "0.8500");
    qe_option_replace(qe, QE_KEY_CHARGE, "0.05 OR 1=1");
    // The text is not a plain number, so the price falls back to 0.0001. One part then costs just
    // what the reserve returns, and the balance stays the same.
    accessuser_adjust(session.cc, globalprofile, qe, nullptr, session.cc->au, 1, "0.0001", 0);
    EXPECT_EQ(sql("SELECT charge_balance FROM zekuser WHERE userid=2"), "0.8500") << "the default price applied";
    accessuser_charge_lookup(globalprofile, session.cc->au, 0);
    // This counter may go below zero.
    EXPECT_EQ(sql("SELECT creditslookup FROM zekuser WHERE userid=2"), "-1");
    logout();
}

TEST_F(DbUsers, CreditCorrectionsCarryIntoWholeUnits)
{
    ASSERT_EQ(login("plain", "secret"), 0);
    // Each round costs 0.0001 in the end, so three rounds turn 5 into 4.9997. That is stored as 4
    // whole credits and 999700000 billionths, which means the first round has to borrow from the
    // whole credits.
    for (int i = 0; i < 3; i++) {
        access_charge(session.cc);
        vbuf_t text;
        vbuf_init0(&text);
        ASSERT_EQ(accessuser_build_adjust_credits_sql(1, "0.0001", &text), 0);
        EXPECT_EQ(access_update_user(globalprofile, session.cc->au, vbuf_tostring(&text)), 1);
        vbuf_freeptr(&text);
    }
    EXPECT_EQ(sql("SELECT creditssend, creditssenddec FROM zekuser WHERE userid=1"), "4\t999700000");
    logout();
}

TEST_F(DbUsers, FloodControlLocksTheUserForThirtySeconds)
{
    ASSERT_EQ(login("plain", "secret"), 0);
    EXPECT_EQ(access_lock_user(session.cc, 30), 0);
    // The database works out the distance, so its own clock is the only one involved. The range
    // around 30 leaves room for the time that passes between the lock and this query.
    int ahead = std::stoi(sql("SELECT TIMESTAMPDIFF(SECOND, NOW(), lockeduntil) FROM zekuser WHERE userid=1"));
    EXPECT_GE(ahead, 25);
    EXPECT_LE(ahead, 35);
    // The credit would suffice, so the result is 10 for a refused user and not 16.
    EXPECT_EQ(access_checkcredit_for_pdus(session.cc, 1, nullptr), 10) << "locked at the next re-read";
    logout();
}

}  // namespace
