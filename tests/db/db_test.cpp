/*
 * Tests the database layer above its drivers: making and refreshing profiles from configuration,
 * building SQL text, sharing handles between threads, and logging. A fake driver is registered
 * under the type FAKE. When a handle opens, fake_init sets the profile's character set; a
 * statement that gets through conversion ends in fake_exec, which stores its text and hangs a
 * one-row result on the handle. Tests steer the driver and read its counters through one global
 * object, which the fixture resets. Where pools are shut down, this comes before the profiles are
 * destroyed.
 */
#include "db/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/pool.h"
#include "base/profiling.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "model/conffile.h"
#include "support/confbuilder.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

using zektest::ConfBuilder;
using zektest::LogSink;

/* A driver that talks to nothing: it records what it is asked and answers
 * every statement with one row. */
struct FakeDriver {
    std::atomic<int> inits{0};
    std::atomic<int> init_failures{0}; /* the next inits that fail */
    std::atomic<int> execs{0};
    // Statements running at this moment; most_busy keeps the highest value seen, which the thread
    // test compares with the number of instances.
    std::atomic<int> busy{0};
    std::atomic<int> most_busy{0};
    int charset = CHARCODE_UTF8;
    // Guards statements, as two threads must not append to a vector at once.
    mutex_t lock = MUTEX_INITIALIZER;
    std::vector<std::string> statements;
} fake;

int fake_init(DBH* dbh)
{
    fake.inits++;
    if (fake.init_failures > 0) {
        fake.init_failures--;
        return -1;
    }
    // Handles of one profile can open in different threads and share the profile, so the write is
    // made under its lock.
    dbprofile_lock(dbh->profile);
    dbh->profile->charset = fake.charset;
    dbprofile_unlock(dbh->profile);
    return 0;
}

int fake_exec(DBH* dbh, const vbuf_t* sql, int /*charset*/, int* err)
{
    int now = ++fake.busy;
    int seen = fake.most_busy;
    // Raises the maximum without a lock. A failed exchange puts the current value into seen and
    // the comparison is made again, so a thread whose now is 2 stops as soon as another has stored
    // 2 or more.
    while (now > seen && !fake.most_busy.compare_exchange_weak(seen, now)) {
    }
    fake.execs++;
    {
        mutex_guard guard(&fake.lock);
        // The length is passed along, so a NUL byte inside a statement does not cut the recorded
        // text short.
        fake.statements.emplace_back(vbuf_tostring(sql), vbuf_length(sql));
    }
    dbresult_t* set = dbresult_create();
    set->nfields = 2;
    set->nrows = 1;
    set->lastid = 42;
    set->colnames = pbuf_create(2, 0, nullptr);
    pbuf_append(set->colnames, xstrdup("id"));
    pbuf_append(set->colnames, xstrdup("secretcolumn"));
    // One row of two cells, in line with nrows and nfields above; the sizes and the counts have to
    // change together.
    set->rows = static_cast<vbuf_t***>(zek_calloc(1, sizeof(vbuf_t**)));
    set->rows[0] = static_cast<vbuf_t**>(zek_calloc(2, sizeof(vbuf_t*)));
    set->rows[0][0] = vbuf_createbuf("7");
    // A marker: the log test searches the files for this text to show that row contents are not
    // written.
    set->rows[0][1] = vbuf_createbuf("rowsecret");
    // The result travels back on the handle; the return value carries just success or failure.
    dbh->dbresult = set;
    *err = 0;
    // Gives up the processor while the statement still counts as busy, which makes an overlap
    // between threads likelier.
    std::this_thread::yield();
    fake.busy--;
    return 0;
}

void fake_register(dbprofile_t* profile)
{
    if (!profile)
        return;
    profile->func_init = fake_init;
    profile->func_exec = fake_exec;
}

// Turns an absent buffer into a word that can be compared, and copies by length so that NUL bytes
// survive.
std::string text_of(const vbuf_t* b) { return b ? std::string(vbuf_tostring(b), vbuf_length(b)) : "(none)"; }
std::string text_of(const char* s) { return s ? s : "(none)"; }

class DbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dynconf3_init();
        pool_set_wait_interval(20);
        // The fields are reset one by one because a struct with atomics cannot be assigned. busy
        // needs no reset, as fake_exec takes it back to 0 itself.
        fake.inits = 0;
        fake.init_failures = 0;
        fake.execs = 0;
        fake.most_busy = 0;
        fake.charset = CHARCODE_UTF8;
        fake.statements.clear();
        db_add_registrar(0, "FAKE", fake_register);
    }
    void TearDown() override
    {
        pools_shutdown();
        db_destroy();
        db_clear_registrars();
        dynconf3_destroy();
        pool_set_wait_interval(1000);
    }

    static vbuf_t sql(const std::string& text)
    {
        vbuf_t b;
        vbuf_init0(&b);
        vbuf_append2(&b, text.data(), static_cast<int>(text.size()));
        return b;
    }
};

TEST_F(DbTest, ProfilesFromSections)
{
    struct Case {
        const char* label;
        const char* host;    /* HOST, or NULL */
        long port;           /* PORT, or 0 for none */
        const char* address; /* ADDRESS, or NULL */
        const char* want_host, *want_port, *want_user, *want_password, *want_dbname;
        std::vector<std::string> want_addresses; /* host:port of each */
    } cases[] = {
        {"host and port", "db1", 3307, nullptr, "db1", "3307", "(none)", "(none)", "(none)", {"db1:3307"}},
        {"address only", nullptr, 0, "mysql://u:p@db2:3308/zek", "db2", "3308", "u", "p", "zek", {"db2:3308"}},
        {"host first, then the addresses", "db1", 0, "db3:3309", "db1", "3306", "(none)", "(none)", "(none)",
         {"db1:3306", "db3:3309"}},
        {"first alternative", nullptr, 0, "mysql://|alt1:3310|alt2:3311", "alt1", "3310", "(none)", "(none)",
         "(none)", {"alt1:3310"}},
        {"address without database path", nullptr, 0, "u:p@db4:3312/", "db4", "3312", "u", "p", "(none)",
         {"db4:3312"}},
        {"IPv6 host", "::1", 3313, nullptr, "::1", "3313", "(none)", "(none)", "(none)", {"::1:3313"}},
    };
    for (const auto& c : cases) {
        ConfBuilder conf;
        conf.section(CONF_SECTION_DB, "p").text(CONF_DB_TYPE, "FAKE");
        if (c.host)
            conf.text(CONF_DB_HOST, c.host);
        if (c.port)
            conf.number(CONF_DB_PORT, c.port);
        if (c.address)
            conf.address(CONF_DB_ADDRESS, c.address);
        conf.end();
        ASSERT_EQ(db_createall(conf.get()), 0) << c.label;
        dbprofile_t* p = db_findprofile("p");
        ASSERT_NE(p, nullptr) << c.label;
        EXPECT_EQ(text_of(p->host), c.want_host) << c.label;
        EXPECT_EQ(text_of(&p->port), c.want_port) << c.label;
        EXPECT_EQ(text_of(p->username), c.want_user) << c.label;
        EXPECT_EQ(text_of(p->password), c.want_password) << c.label;
        EXPECT_EQ(text_of(p->dbname), c.want_dbname) << c.label;
        // The order of the list matters. An explicit host comes first, with port 3306 filled in
        // when none is set, and the address follows it; two alternatives inside one address give a
        // single entry, alt1:3310.
        std::vector<std::string> got;
        for (int i = 0; i < pbuf_size(p->addresses); i++) {
            auto* u = static_cast<url_t*>(pbuf_getat(p->addresses, i));
            got.push_back(text_of(&u->host) + ":" + text_of(&u->port));
        }
        EXPECT_EQ(got, c.want_addresses) << c.label;
        EXPECT_STREQ(p->dbtype, "FAKE") << c.label;
        EXPECT_EQ(p->type, DB_TYPE_MYSQL) << c.label;
        pools_shutdown();
        db_destroy();
    }
}

TEST_F(DbTest, ProfileFromTheConfigurationFile)
{
    zektest::TempDir dir;
    dir.write("db.cfg",
              "TABLE_PREFIX=pre_\n"
              "DB a <\n"
              "TYPE=FAKE\n"
              "ADDRESS=mysql://u:p@h1:3307/zek\n"
              "ADDRESS=h2:3308\n"
              "INSTANCES=3\n"
              "SOCKET=/run/x.sock\n"
              "CREDIT_SERVICE=credits\n"
              "CONNECT_TIMEOUT=5\n"
              "READ_TIMEOUT=30\n"
              "WRITE_TIMEOUT=20\n"
              ">\n");
    dynconf3_t* conf = dc3_create();
    ASSERT_EQ(dynconf3_parsefile(conf, dir.file("db.cfg").c_str(), 0), 0);
    ASSERT_EQ(db_createall(conf), 0);
    // Freed before the checks, so the profile has to hold its own copies of the strings.
    dynconf3_free(conf);
    dbprofile_t* p = db_findprofile("a");
    ASSERT_NE(p, nullptr);
    // The first ADDRESS line supplies host, port, user, password and database; the second adds an
    // entry to the list and changes none of these.
    EXPECT_EQ(text_of(p->host), "h1");
    EXPECT_EQ(text_of(&p->port), "3307");
    EXPECT_EQ(text_of(p->username), "u");
    EXPECT_EQ(text_of(p->password), "p");
    EXPECT_EQ(text_of(p->dbname), "zek");
    EXPECT_EQ(text_of(p->socket), "/run/x.sock");
    EXPECT_EQ(text_of(p->credit_service_name), "credits");
    EXPECT_EQ(p->instances, 3);
    EXPECT_EQ(pbuf_size(p->addresses), 2);
    EXPECT_EQ(p->connect_timeout, 5);
    EXPECT_EQ(p->read_timeout, 30);
    EXPECT_EQ(p->write_timeout, 20);
    vbuf_t b;
    vbuf_init0(&b);
    db_appendtablename(&b, "zeksystem");
    EXPECT_STREQ(vbuf_tostring(&b), "pre_zeksystem");
    vbuf_freeptr(&b);
}

TEST_F(DbTest, TimeOutsFromSections)
{
    // A value outside 1 to 86400 gives way to the default, with one warning for each such setting.
    // The write value 2147483648 is one more than a 32-bit int can hold, so the range has to be
    // checked before the number is narrowed.
    struct Case {
        const char* label;
        long connect, read, write; /* -1: not set */
        int want_connect, want_read, want_write;
        int warnings;
    } cases[] = {
        {"defaults", -1, -1, -1, DB_CONNECT_TIMEOUT_DEFAULT, DB_READ_TIMEOUT_DEFAULT, DB_WRITE_TIMEOUT_DEFAULT, 0},
        {"each set", 2, 3, 4, 2, 3, 4, 0},
        {"longest allowed", DB_TIMEOUT_MAX, 1, 1, DB_TIMEOUT_MAX, 1, 1, 0},
        {"zero would wait for ever", 0, 0, 0, DB_CONNECT_TIMEOUT_DEFAULT, DB_READ_TIMEOUT_DEFAULT,
         DB_WRITE_TIMEOUT_DEFAULT, 3},
        {"too long", DB_TIMEOUT_MAX + 1L, 5, 2147483648L, DB_CONNECT_TIMEOUT_DEFAULT, 5, DB_WRITE_TIMEOUT_DEFAULT, 2},
    };
    auto build = [](ConfBuilder& conf, const Case& c) {
        conf.section(CONF_SECTION_DB, "p").text(CONF_DB_TYPE, "FAKE");
        // Zero must still reach the configuration, because it is one of the bad values under test;
        // a negative number leaves the setting out.
        if (c.connect >= 0)
            conf.number(CONF_DB_CONNECT_TIMEOUT, c.connect);
        if (c.read >= 0)
            conf.number(CONF_DB_READ_TIMEOUT, c.read);
        if (c.write >= 0)
            conf.number(CONF_DB_WRITE_TIMEOUT, c.write);
        conf.end();
    };
    for (const auto& c : cases) {
        LogSink log;
        ConfBuilder conf;
        build(conf, c);
        ASSERT_EQ(db_createall(conf.get()), 0) << c.label;
        dbprofile_t* p = db_findprofile("p");
        ASSERT_NE(p, nullptr) << c.label;
        EXPECT_EQ(p->connect_timeout, c.want_connect) << c.label;
        EXPECT_EQ(p->read_timeout, c.want_read) << c.label;
        EXPECT_EQ(p->write_timeout, c.want_write) << c.label;
        // The text is common to the three settings, so the count tells how many were turned down:
        // 2 in the last case, where connect and write are too long and read is a valid 5.
        EXPECT_EQ(log.count("of profile p is not between 1 and 86400 seconds"), c.warnings) << c.label;
        pools_shutdown();
        db_destroy();
    }

    /* A refresh takes new values; the connections made after it use them. */
    ConfBuilder first, second;
    // The first configuration leaves all three unset and the second sets 2, 3 and 4, so a refresh
    // that kept the old values would show the defaults below.
    build(first, cases[0]);
    build(second, cases[1]);
    ASSERT_EQ(db_createall(first.get()), 0);
    db_reloadall(second.get());
    dbprofile_t* p = db_findprofile("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->connect_timeout, 2);
    EXPECT_EQ(p->read_timeout, 3);
    EXPECT_EQ(p->write_timeout, 4);
}

TEST_F(DbTest, SectionsThatMakeNoProfile)
{
    // Zero instances skip a section without an error and give 0, while an unknown or missing type
    // gives -1.
    struct Case {
        const char* label;
        const char* type;
        const char* plugin;
        long instances; /* -1: not set */
        int result;
        const char* message;
    } cases[] = {
        {"no instances", "FAKE", nullptr, 0, 0, "No instances for p, skipping"},
        {"plug-in without type", nullptr, "pl", -1, -1, "Unrecognized database type `' for profile `p'"},
        {"unknown type", "ORACLE", nullptr, -1, -1, "Unrecognized database type `ORACLE' for profile `p'"},
        {"neither type nor plug-in", nullptr, nullptr, -1, -1, "Missing database type for profile p"},
    };
    for (const auto& c : cases) {
        LogSink log(LOG_DEBUG);
        ConfBuilder conf;
        conf.section(CONF_SECTION_DB, "p");
        if (c.type)
            conf.text(CONF_DB_TYPE, c.type);
        if (c.plugin)
            conf.text(CONF_DB_PLUGIN, c.plugin);
        if (c.instances >= 0)
            conf.number(CONF_DB_INSTANCES, c.instances);
        // A good section follows the bad one, so giving up at the first error would be noticed.
        conf.end().section(CONF_SECTION_DB, "ok").text(CONF_DB_TYPE, "FAKE").end();
        EXPECT_EQ(db_createall(conf.get()), c.result) << c.label;
        EXPECT_EQ(db_findprofile("p"), nullptr) << c.label;
        EXPECT_NE(db_findprofile("ok"), nullptr) << c.label << ": the other sections still make profiles";
        EXPECT_EQ(log.count(c.message, "debug"), 1) << c.label;
        db_destroy();
    }
}

TEST_F(DbTest, TablePrefixAndDialectWords)
{
    ConfBuilder conf;
    conf.text(CONF_TABLE_PREFIX, "zk_");
    ASSERT_EQ(db_createall(conf.get()), 0);
    vbuf_t b;
    vbuf_init0(&b);
    db_appendtablename(&b, "zeksystem");
    vbuf_append(&b, " ");
    db_appendsql(nullptr, &b, DB_SQL_DESCRIBE);
    vbuf_append(&b, " ");
    db_appendsql(nullptr, &b, DB_SQL_DATETIME);
    vbuf_append(&b, " ");
    db_appendsql(nullptr, &b, DB_SQL_VARCHAR);
    // An unknown word code and an identifier without a handle both append nothing, which is why
    // the expected text ends at VARCHAR.
    db_appendsql(nullptr, &b, 99);
    db_appendid(nullptr, &b, "zeksystem");
    EXPECT_STREQ(vbuf_tostring(&b), "zk_zeksystem DESCRIBE DATETIME VARCHAR");
    vbuf_freeptr(&b);
}

TEST_F(DbTest, BuiltInQuotingKeepsHostileTextInsideItsLiteral)
{
    // Backslashes have to be doubled as well as quotes escaped. For the two characters \' an
    // escape of the quote alone would give \\', where the two backslashes make one character and
    // the quote ends the literal. With both rules the result is \\\' and the quote stays inside.
    struct Case {
        const char* label;
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain", "abc", "'abc'"},
        {"quote", "O'Brien", "'O\\'Brien'"},
        {"closing attempt", "x'; DROP TABLE zekuser; --", "'x\\'; DROP TABLE zekuser; --'"},
        {"backslash before quote", "\\'", "'\\\\\\''"},
        {"trailing backslash", "a\\", "'a\\\\'"},
        {"NUL byte", std::string("a\0b", 3), "'a\\0b'"},
        {"double quote stays", "\"", "'\"'"},
        {"bytes of a multi-byte character set", "\xbf'", "'\xbf\\''"},
        {"empty", "", "''"},
    };
    for (const auto& c : cases) {
        vbuf_t b;
        vbuf_init0(&b);
        // The length goes in with the text, since the NUL case has a zero byte in the middle of
        // its three characters.
        db_appendstring2(nullptr, &b, c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(text_of(&b), c.expected) << c.label;
        vbuf_freeptr(&b);
    }
}

TEST_F(DbTest, OptionsByValueType)
{
    xlp_option_t* deleted = xlp_option_create(1);
    xlp_option_setdeleted(deleted, 1);
    xlp_option_t* number = xlp_option_create_int(1, -12);
    xlp_option_t* big = xlp_option_create_int64(1, 9000000000LL);
    xlp_option_t* text = xlp_option_create_string(1, "12 OR 1=1", -1);
    struct tm tm = {};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 stand for May 2024.
    tm.tm_year = 124;
    tm.tm_mon = 4;
    tm.tm_mday = 3;
    tm.tm_hour = 14;
    tm.tm_min = 22;
    tm.tm_sec = 7;
    // Lets mktime work out daylight saving. As the time is built from local fields and printed as
    // local time, the expected text does not depend on the machine's time zone.
    tm.tm_isdst = -1;
    xlp_option_t* when = xlp_option_create_time(1, mktime(&tm));
    // A missing value becomes NULL for a string but 0 for an integer or a time. Numbers are
    // written without quotes, so text read as an integer may contribute nothing but its leading
    // number: 12 OR 1=1 gives 12.
    struct Case {
        const char* label;
        const xlp_option_t* option;
        int valuetype;
        const char* expected;
    } cases[] = {
        {"deleted string", deleted, XLP_TYPE_STRING, "NULL"},
        {"deleted integer", deleted, XLP_TYPE_INT, "0"},
        {"absent string", nullptr, XLP_TYPE_STRING, "NULL"},
        {"absent time", nullptr, XLP_TYPE_TIME, "0"},
        {"integer", number, XLP_TYPE_INT, "-12"},
        {"64-bit integer", big, XLP_TYPE_INT64, "9000000000"},
        {"text read as an integer keeps its number only", text, XLP_TYPE_INT, "12"},
        {"local time", when, XLP_TYPE_TIME, "'2024-05-03 14:22:07'"},
        {"unknown type", number, 77, ""},
    };
    for (const auto& c : cases) {
        vbuf_t b;
        vbuf_init0(&b);
        db_appendquoted(nullptr, &b, c.option, c.valuetype);
        EXPECT_STREQ(vbuf_tostring(&b), c.expected) << c.label;
        vbuf_freeptr(&b);
    }
    // The options were created by this test and db_appendquoted took them as const, so they are
    // released here, after the last case has used them.
    for (xlp_option_t* o : {deleted, number, big, text, when})
        xlp_option_free(o);
}

TEST_F(DbTest, StatementsReachTheProfileFileOnlyAtDebug2AndRowsNever)
{
    const std::string statement = "UPDATE zekuser SET password='s3cretpw' WHERE username='bob'";
    for (int level : {LOG_DEBUG, LOG_DEBUG2}) {
        LogSink log(level);
        // Profiling keeps its own copy of a statement; a threshold of 0 makes even this quick one
        // appear there, so that copy is checked too.
        ZEK_RELAXED_STORE(profiling_enabled, 1);
        profiling_threshold = 0;
        ConfBuilder conf;
        conf.section(CONF_SECTION_DB, "p").text(CONF_DB_TYPE, "FAKE").text(CONF_DB_PASSWORD, "profilepw").end();
        ASSERT_EQ(db_createall(conf.get()), 0);
        dbprofile_t* p = db_findprofile("p");
        vbuf_t s = sql(statement);
        dbresult_t* set = db_fetch_sql(p, &s);
        vbuf_freeptr(&s);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->nrows, 1);
        dbresult_free(set);
        // Both settings are global; left on, they would reach into the tests that follow.
        ZEK_RELAXED_STORE(profiling_enabled, 0);
        profiling_threshold = -1;
        logserver_flush();

        std::string own = log.text("db.p");
        if (level == LOG_DEBUG2) {
            EXPECT_NE(own.find("(p,0) UPDATE zekuser SET password='****' WHERE username='bob'"), std::string::npos)
                << own;
            // The result line carries the counts from fake_exec, 42 and 1, and no cell contents.
            EXPECT_NE(own.find("(p,0) result: { \"returncode\": \"0\", \"insertid\": \"42\", \"nrows\": \"1\" }"),
                      std::string::npos)
                << own;
        } else {
            EXPECT_EQ(own, "") << "no statement below DEBUG2";
        }
        // Masking must not touch the statement itself, or the update would store stars as the
        // password.
        EXPECT_EQ(fake.statements.back(), statement) << "the database still gets the statement itself";
        for (const char* file : {"general", "debug", "db.p", "profiling"}) {
            std::string t = log.text(file);
            EXPECT_EQ(t.find("s3cretpw"), std::string::npos) << file << " at level " << level;
            EXPECT_EQ(t.find("rowsecret"), std::string::npos) << file << " at level " << level;
            EXPECT_EQ(t.find("profilepw"), std::string::npos) << file << " at level " << level;
        }
        EXPECT_NE(log.text("profiling").find("password='****'"), std::string::npos);
        pools_shutdown();
        db_destroy();
    }
}

TEST_F(DbTest, HandlesAreSharedByThreadsUpToInstances)
{
    ConfBuilder conf;
    conf.section(CONF_SECTION_DB, "p").text(CONF_DB_TYPE, "FAKE").number(CONF_DB_INSTANCES, 2).end();
    ASSERT_EQ(db_createall(conf.get()), 0);
    dbprofile_t* p = db_findprofile("p");
    /* Both handles exist before the threads start, however these are
     * scheduled. */
    DBH* first = dbh_fetch(p);
    // Fetched while the first is still held. Had the first been released, the pool could hand out
    // the same handle again and the second would not exist yet.
    DBH* second = dbh_fetch(p);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->instance, 0);
    EXPECT_EQ(second->instance, 1);
    dbh_release(first);
    dbh_release(second);
    constexpr int kThreads = 6, kRounds = 40;
    static constexpr int kBoth[] = {0, 1};
    std::atomic<int> failures{0};
    mutex_t seen_lock = MUTEX_INITIALIZER;
    std::set<int> instances;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it while threads run. The rest
        // is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                DBH* dbh = dbh_fetch(p);
                if (!dbh) {
                    failures++;
                    continue;
                }
                {
                    // The block drops the lock before the statement runs; held longer, it would
                    // line the threads up and their statements could not overlap.
                    mutex_guard guard(&seen_lock);
                    instances.insert(dbh->instance);
                }
                // Gives a different number for each thread and round: thread 2 in round 5 sends
                // SELECT 2005.
                vbuf_t s = sql("SELECT " + std::to_string(t * 1000 + r));
                dbresult_t* set = dbh_fetch_sql(dbh, &s, CHARCODE_LATIN1);
                vbuf_freeptr(&s);
                if (!set || set->err != 0)
                    failures++;
                dbresult_free(set);
                dbh_release(dbh);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
    // Six threads times forty rounds make 240 statements, so a lost or repeated one would show.
    EXPECT_EQ(fake.execs, kThreads * kRounds);
    // An upper bound and not an exact value, because the scheduler may let no two statements
    // overlap.
    EXPECT_LE(fake.most_busy, 2);
    EXPECT_EQ(fake.inits, 2) << "handles are made once and kept";
    // std::includes needs both ranges sorted, which a std::set is and kBoth is by the way it is
    // written. It holds when the instances seen are a subset of 0 and 1.
    EXPECT_TRUE(std::includes(std::begin(kBoth), std::end(kBoth), instances.begin(), instances.end()))
        << "only the two handles";
}

TEST_F(DbTest, RefreshChangesProfilesAndMarksHandles)
{
    ConfBuilder first;
    first.section(CONF_SECTION_DB, "p").text(CONF_DB_TYPE, "FAKE").text(CONF_DB_HOST, "old").number(CONF_DB_INSTANCES, 2);
    first.end().section(CONF_SECTION_DB, "gone").text(CONF_DB_TYPE, "FAKE").end();
    ASSERT_EQ(db_createall(first.get()), 0);
    dbprofile_t* p = db_findprofile("p");
    DBH* busy = dbh_fetch(p);
    DBH* idle = dbh_fetch(p);
    // One handle is now idle and the other still in use, since a refresh marks the two at
    // different moments.
    dbh_release(idle);

    ConfBuilder second;
    second.section(CONF_SECTION_DB, "p").text(CONF_DB_TYPE, "FAKE").text(CONF_DB_HOST, "new").number(CONF_DB_INSTANCES, 3);
    second.end().section(CONF_SECTION_DB, "added").text(CONF_DB_TYPE, "FAKE").end();
    second.section(CONF_SECTION_DB, "skipped").text(CONF_DB_TYPE, "FAKE").number(CONF_DB_INSTANCES, 0).end();
    db_reloadall(second.get());

    EXPECT_EQ(db_findprofile("p"), p) << "the profile itself stays";
    EXPECT_STREQ(p->host, "new");
    EXPECT_EQ(p->instances, 3);
    EXPECT_EQ(p->dbhs->maxsize, 3);
    EXPECT_TRUE(idle->flags & DBH_FLAG_RELOAD) << "idle handles at once";
    EXPECT_FALSE(busy->flags & DBH_FLAG_RELOAD) << "busy ones when they come back";
    dbh_release(busy);
    EXPECT_TRUE(busy->flags & DBH_FLAG_RELOAD);
    EXPECT_NE(db_findprofile("added"), nullptr);
    EXPECT_NE(db_findprofile("gone"), nullptr) << "a section that disappeared keeps its profile";
    EXPECT_EQ(db_findprofile("skipped"), nullptr);

    std::vector<std::string> names;
    // A lambda without captures converts to a plain function pointer, so the vector has to travel
    // through the void pointer argument.
    db_foreachprofile([](dbprofile_t* profile, void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(profile->name); },
                      &names);
    // Existing profiles keep their places and a new one goes to the end; the section with zero
    // instances adds nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"p", "gone", "added"}));
}

TEST_F(DbTest, StatementsInOtherCharsetsAreConvertedWithoutNewQuotes)
{
    LogSink log;
    // Set before the first handle opens, because fake_init copies it into the profile at that
    // time.
    fake.charset = CHARCODE_LATIN1;
    ConfBuilder conf;
    conf.section(CONF_SECTION_DB, "p").text(CONF_DB_TYPE, "FAKE").end();
    ASSERT_EQ(db_createall(conf.get()), 0);
    dbprofile_t* p = db_findprofile("p");

    vbuf_t text = sql("SELECT 'caf\xc3\xa9'");
    dbresult_t* set = db_fetch_sql2(p, &text, CHARCODE_UTF8);
    vbuf_freeptr(&text);
    ASSERT_NE(set, nullptr);
    dbresult_free(set);
    EXPECT_EQ(fake.statements.back(), "SELECT 'caf\xe9'") << "UTF-8 text converted to the database's ISO-8859-1";

    /* An overlong UTF-8 form of a quote would end the literal once
     * converted. */
    int before = fake.execs;
    // The bytes c0 a7 carry the bits of hex 27, the single quote, which valid UTF-8 writes as the
    // one byte 27. The whole statement is refused, so nothing of it is sent in a shortened or
    // repaired form.
    vbuf_t hostile = sql("SELECT * FROM t WHERE name='x\xc0\xa7 OR 1=1 -- '");
    EXPECT_EQ(db_fetch_sql2(p, &hostile, CHARCODE_UTF8), nullptr);
    vbuf_freeptr(&hostile);
    EXPECT_EQ(fake.execs, before) << "the statement never reached the database";
    EXPECT_EQ(log.count("statement refused"), 1);
}

TEST_F(DbTest, HandleThatFailedToOpenTriesAgainOnItsNextStatement)
{
    LogSink log;
    ConfBuilder conf;
    conf.section(CONF_SECTION_DB, "p").text(CONF_DB_TYPE, "FAKE").end();
    ASSERT_EQ(db_createall(conf.get()), 0);
    dbprofile_t* p = db_findprofile("p");
    // dbh_fetch uses up one failure and the first db_exec the other, so the second db_exec can
    // open the connection.
    fake.init_failures = 2;
    DBH* dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_ERROR);
    EXPECT_EQ(log.count("Init failed, profile=p, dbtype=FAKE"), 1);

    vbuf_t s = sql("SELECT 1");
    // Starts at a value other than 0, so the 0 checked after the successful call must have been
    // written by it.
    int err = -5;
    EXPECT_EQ(db_exec(dbh, &s, CHARCODE_LATIN1, &err), -1);
    EXPECT_EQ(log.count("Could not reopen database."), 1);
    EXPECT_EQ(db_exec(dbh, &s, CHARCODE_LATIN1, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(dbh->state, DB_STATE_BOUND);
    vbuf_freeptr(&s);
    dbh_release(dbh);

    EXPECT_EQ(db_exec(nullptr, nullptr, CHARCODE_LATIN1, &err), -1);
    EXPECT_EQ(log.count("db_exec: Invalid argument"), 1);
}

TEST_F(DbTest, ResultSetsAndTheirRows)
{
    ConfBuilder conf;
    conf.section(CONF_SECTION_DB, "p").text(CONF_DB_TYPE, "FAKE").end();
    ASSERT_EQ(db_createall(conf.get()), 0);
    dbprofile_t* p = db_findprofile("p");
    vbuf_t s = sql("SELECT id, secretcolumn FROM t");
    dbresult_t* set = db_fetch_sql(p, &s);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->nfields, 2);
    EXPECT_STREQ(static_cast<const char*>(pbuf_getat(set->colnames, 1)), "secretcolumn");
    vbuf_t** row = dbresult_fetchrow(set);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(text_of(row[0]), "7");
    // The fake result has one row, so the second fetch meets the end and yields null.
    EXPECT_EQ(dbresult_fetchrow(set), nullptr);
    dbresult_free(set);
    EXPECT_EQ(db_run_sql(p, &s), 0);
    vbuf_freeptr(&s);

    // An empty statement yields no result set. The calls after it check that a null profile, set
    // or name is answered with an error or null.
    vbuf_t empty = sql("");
    EXPECT_EQ(db_fetch_sql(p, &empty), nullptr);
    EXPECT_EQ(db_run_sql(nullptr, &empty), -1);
    EXPECT_EQ(dbh_fetch(nullptr), nullptr);
    EXPECT_EQ(dbresult_fetchrow(nullptr), nullptr);
    EXPECT_EQ(db_findprofile(nullptr), nullptr);
    EXPECT_EQ(db_get_credit_service(p), nullptr);
}

TEST_F(DbTest, PoolOfAProfileKeepsItsOwnName)
{
    ConfBuilder conf;
    conf.section(CONF_SECTION_DB, "main").text(CONF_DB_TYPE, "FAKE").end();
    ASSERT_EQ(db_createall(conf.get()), 0);
    dbprofile_t* p = db_findprofile("main");
    /* A service or plug-in pool named like the profile must not replace
     * (and free) the profile's pool. */
    pool_t* other = pool_create("main", 1, nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    // Fetched after the other pool exists, which shows that the profile still reaches its own.
    DBH* dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    dbh_release(dbh);
    EXPECT_STREQ(vbuf_tostring(&p->dbhs->name), "db.main");
}

TEST_F(DbTest, InstalledWalkRotatesTheProfileLogsByTime)
{
    /* 2026-03-10 23:59:30 UTC, then just past midnight. */
    constexpr time_t kBefore = 1773187170, kAfter = 1773187201;
    zektest::TempDir dir;
    setenv("ZEKLOGDIR", dir.path().c_str(), 1);
    // The constants are in UTC, so the time zone must be as well: midnight is 1773187200, 30
    // seconds after kBefore and 1 second before kAfter.
    setenv("TZ", "UTC0", 1);
    tzset();
    // The offset is the distance from the real clock, so real time plus offset gives kBefore
    // whenever the test runs.
    set_time_offset(static_cast<int>(kBefore - time(nullptr)));
    db_install();
    logserver_alloc();
    rotate_params_t daily = {86400, 0, 0};
    log_set_rotate_params(&daily, &daily);
    ConfBuilder conf;
    conf.section(CONF_SECTION_DB, "p").text(CONF_DB_TYPE, "FAKE").end();
    ASSERT_EQ(db_createall(conf.get()), 0);

    // Puts a line into the log of profile p before midnight, so that there is a file to rotate.
    xlog_cb3(nullptr, nullptr, "p", nullptr, LOGFACILITY_DB | LOG_ERROR, "before\n");
    set_time_offset(static_cast<int>(kAfter - time(nullptr)));
    // This message names no profile, yet after midnight it must also lead to the rotation of the
    // file that belongs to p.
    xlog(LOG_ERROR, "after\n");
    // The rotated file bears the date of the day its lines were written, the tenth, although the
    // clock already shows the eleventh.
    EXPECT_THAT(zektest::read_file(dir.file("db.p.20260310")), ::testing::HasSubstr("before"));

    // Rotation, log server, log hooks, clock offset and log directory belong to the whole process,
    // so they are put back before another test runs.
    rotate_params_t none = {0, 0, 0};
    log_set_rotate_params(&none, &none);
    logserver_free();
    log_hooks_install(nullptr);
    set_time_offset(0);
    unsetenv("ZEKLOGDIR");
}

}  // namespace
