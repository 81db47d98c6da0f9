/*
 * Exercises the route log through its public calls, first on the local leveldb store in a spool
 * directory, then on MariaDB tables. Tests restart the log with start(), hand it messages or
 * delivery reports, and read the outcome back by message id. The database fixture builds on the
 * local one: it creates prefixed tables, puts its single pooled handle into strict mode and only
 * then starts the log. Its checks read the rows with a separate SQL client, so they flush the
 * log's queued writes before each look.
 */
#include "routing/routelog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/listtype.h"
#include "base/ll.h"
#include "base/threadtype.h"
#include "db/db.h"
#include "db/db_mysql.h"
#include "base/pool.h"
#include "routing/dlr.h"
#include "store/qeinfodb.h"
#include "store/spooltest.h"
#include "support/confbuilder.h"
#include "support/logsink.h"
#include "support/mariadb.h"

namespace {

constexpr int64_t kStart = 1700000000;

// Builds a message that carries its id both as an option and as id text. The caller owns it and
// must qe_free() it; a null user leaves the username option out altogether.
QE* message(const char* id, int64_t start = kStart, const char* user = "alice")
{
    QE* qe = qe_create();
    qe_option_add(qe, QE_KEY_ID, id);
    qe_set_id_text(qe, qe_id_i(qe), id);
    qe_option_addtime(qe, QE_KEY_STARTSECS, static_cast<time_t>(start));
    if (user != nullptr)
        qe_option_add(qe, QE_KEY_USERNAME, user);
    return qe;
}

// Lets a unique_ptr release what routelog_find() returns, because the caller owns the entry and it
// has to go back through routelogentry_free().
struct EntryFree {
    void operator()(routelogentry_t* e) const { routelogentry_free(e); }
};
using Found = std::unique_ptr<routelogentry_t, EntryFree>;

/* The logged status of id; -1 when nothing is logged. */
int status_of(const char* id)
{
    Found e(routelog_find(id));
    // The fallback -1 also covers an entry that exists but has no status option, so -1 alone does
    // not prove that the entry is absent.
    return e != nullptr ? xlp_oh_getint(e->oh, XLP_KEY_STATUS, -1) : -1;
}

// Applies a delivery report by id alone, without a message object. The info lives only for the
// duration of the call, so nothing may hold on to it afterwards.
void report(const char* id, int status, int bufferedstatus = -1)
{
    dlrinfo_t* info = dlrinfo_create();
    info->status = status;
    info->bufferedstatus = bufferedstatus;
    routelog_updatestatus(id, info);
    dlrinfo_free(info);
}

// SetUp() prepares the spool directory, the thread layer and the store type but does not start the
// log; a test has to call start() or routelog_init() itself before it logs anything.
class RouteLogTest : public zektest::SpoolTest {
protected:
    // gtest runs this once for this suite and once more for the derived database suite, so these
    // registrations have to stand being repeated in one process.
    static void SetUpTestSuite()
    {
        vbuf_init_cache();
        xlp_init_options();
        list_add_registrar(LISTTYPE_LL, ll_register);
    }
    void SetUp() override
    {
        SpoolTest::SetUp();
        zekthread_init();
        qeinfo_db_setbackend(BACKEND_LEVELDB);
    }
    void TearDown() override
    {
        // The log goes down before the thread layer and the spool directory it works with, the
        // reverse of the order in which they were set up.
        routelog_destroy();
        zekthread_shutdown();
        SpoolTest::TearDown();
    }
    // Restarts the log with a fresh configuration. A negative argument leaves its setting unset so
    // that the default applies, while 0 is a real value and is written. The spool directory is
    // kept, so a second call within one test acts like a restart of the program over the same
    // data.
    void start(long size, long indb = -1)
    {
        // The old log is torn down before its configuration is freed. On the first call of a test
        // there is no log yet, so routelog_destroy() must accept that too.
        routelog_destroy();
        dynconf3_free(conf_);
        conf_ = dc3_create();
        if (size >= 0)
            set_long(CONF_ROUTELOGSIZE, size);
        if (indb >= 0)
            set_long(CONF_ROUTELOGDB, indb);
        // A failing ASSERT returns from start() only; the calling test carries on after it.
        ASSERT_EQ(routelog_init(conf_), 0);
        ASSERT_EQ(routelog_load(), 0);
    }
    void add(const char* id, int status, const char* out = "smsc")
    {
        QE* qe = message(id);
        // The log has to take what it needs during the call, since the message is freed on the
        // next line. The last two arguments switch on storing the text and the options, which the
        // database tests use.
        routelog_add(qe, status, out, 0, 0);
        qe_free(qe);
    }
};

TEST_F(RouteLogTest, TheStatusStoreOpensUnlessTheLogGoesToTheDatabase)
{
    struct Case {
        const char* label;
        long size;  // -1: unset
        long indb;  // -1: unset
        bool opened;
    };
    const Case cases[] = {
        {"defaults", -1, -1, true},
        {"size 0 still answers look-ups", 0, -1, true},
        {"kept in the database", 100, 1, false},
        {"a size of its own", 5, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        routelog_destroy();
        dynconf3_free(conf_);
        conf_ = dc3_create();
        if (c.size >= 0)
            set_long(CONF_ROUTELOGSIZE, c.size);
        if (c.indb >= 0)
            set_long(CONF_ROUTELOGDB, c.indb);
        // Only routelog_init() runs here, not routelog_load(), so the cases show what
        // initialisation alone opens. The store's directory serves as the evidence.
        ASSERT_EQ(routelog_init(conf_), 0);
        EXPECT_EQ(exists(spool("leveldb/qeinfo")), c.opened);
        // The store must be closed before its directory is deleted. Without the deletion, the
        // directory made by the first two cases would still exist in the third, which expects
        // none.
        routelog_destroy();
        std::string rm = "rm -rf '" + spool("leveldb") + "'";
        ASSERT_EQ(system(rm.c_str()), 0);
    }
}

TEST_F(RouteLogTest, TheLocalStoreFollowsAMessageAndKeepsItOverARestart)
{
    start(100);
    add("101", XLP_STATUS_QUEUED);
    EXPECT_EQ(status_of("101"), XLP_STATUS_QUEUED);
    {
        Found e(routelog_find("101"));
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->id, "101");
        EXPECT_STREQ(xlp_oh_get(e->oh, XLP_KEY_USERNAME), "alice");
    }
    // A new message object with the same id is used on purpose: the update has to find the entry
    // by id, not by the object that was first logged.
    QE* qe = message("101");
    routelog_update(qe, XLP_STATUS_RELAYED, "smsc", 0, 0);
    qe_free(qe);
    EXPECT_EQ(status_of("101"), XLP_STATUS_RELAYED);
    report("101", XLP_STATUS_DELIVERED);
    EXPECT_EQ(status_of("101"), XLP_STATUS_DELIVERED);
    report("999", XLP_STATUS_DELIVERED);
    EXPECT_EQ(status_of("999"), -1) << "a report of an unknown id makes no entry";
    EXPECT_EQ(routelog_find(""), nullptr);
    EXPECT_EQ(routelog_find(nullptr), nullptr);

    // The second start closes the store and opens it again, so the status read next must come from
    // disk and not from memory.
    start(100);
    EXPECT_EQ(status_of("101"), XLP_STATUS_DELIVERED);
}

TEST_F(RouteLogTest, SizeZeroWritesNothingButReportsAndLookUpsWork)
{
    // Entry 201 has to be written while the size is 100. With size 0 it would never be stored, and
    // the report below would have nothing to change.
    start(100);
    add("201", XLP_STATUS_QUEUED);
    start(0);
    add("202", XLP_STATUS_QUEUED);
    EXPECT_EQ(status_of("202"), -1);
    report("201", XLP_STATUS_FAILED);
    EXPECT_EQ(status_of("201"), XLP_STATUS_FAILED);
}

TEST_F(RouteLogTest, ReportAndQueryTypesAreNotLogged)
{
    start(100);
    for (int type : {15, 20}) {
        SCOPED_TRACE(type);
        // The ids become 315 and 320, so neither type can find an entry left by the other.
        std::string id = std::to_string(300 + type);
        QE* qe = message(id.c_str());
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, type);
        routelog_add(qe, XLP_STATUS_QUEUED, "smsc", 0, 0);
        qe_free(qe);
        EXPECT_EQ(status_of(id.c_str()), -1);
    }
}

/* Threads log their own messages at once: each message's writes keep
 * their order, so every message ends with its last status, and nothing
 * handed in is lost while the writer drains the queues. */
TEST_F(RouteLogTest, ThreadsLoggingAtOnceKeepEachMessagesOrder)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 300;
    // Room for 4800 entries, twice the 2400 messages, so no entry can go missing merely because
    // the log is full.
    start(kThreads * kEach * 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; i++) {
                // Each thread has a range of its own: thread 2 at i = 5 gives 100000 + 600 + 5 =
                // 100605. No two threads touch the same id, so the order of one message's writes
                // is set by one thread.
                std::string id = std::to_string(100000 + t * kEach + i);
                add(id.c_str(), XLP_STATUS_QUEUED);
                QE* qe = message(id.c_str());
                routelog_update(qe, XLP_STATUS_RELAYED, "smsc", 0, 0);
                qe_free(qe);
                report(id.c_str(), XLP_STATUS_DELIVERED);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // The flush comes after the joins, when no thread can hand in more work; a flush before them
    // could miss later writes.
    routelog_flush();
    // Mismatches are counted so that a broken order gives one failure and not up to 2400. A lost
    // entry reads as -1 and counts as well.
    int wrong = 0;
    for (int n = 0; n < kThreads * kEach; n++) {
        std::string id = std::to_string(100000 + n);
        if (status_of(id.c_str()) != XLP_STATUS_DELIVERED)
            wrong++;
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(RouteLogTest, TheDatabaseFormWithoutAProfileFallsBackToTheLocalStore)
{
    // The sink must exist before start(), which is where the warning is logged.
    zektest::LogSink log;
    globalprofile = nullptr;
    start(100, 1);
    EXPECT_EQ(log.count("Can't use ROUTELOGDB without DBPROFILE"), 1);
    add("401", XLP_STATUS_QUEUED);
    EXPECT_EQ(status_of("401"), XLP_STATUS_QUEUED);
}

/* The route log in the private MariaDB, strict mode, with the tables of
 * sql/zek.sql under a table prefix of the test's own. */
class RouteLogDbTest : public RouteLogTest {
protected:
    void SetUp() override
    {
        RouteLogTest::SetUp();
        db_ = zektest::MariaDb::from_env();
        ZEK_REQUIRE_MARIADB(db_);
        db_add_registrar(0, "MYSQL", db_mysql_register);
        prefix_ = zektest::table_for_current_test() + "_";
        // Clears tables left by an aborted run, since create_statement() drops the IF NOT EXISTS
        // and would fail on them.
        drop();
        for (const char* table : {"routelog", "messagebody", "messageoption"})
            client(create_statement(table));
        // The prefix has to be in the configuration before db_createall() reads the profile, or
        // the log's statements would miss the tables created above.
        conf_b_.text(CONF_TABLE_PREFIX, prefix_.c_str());
        db_.add_profile(conf_b_, "p", "", 1);
        ASSERT_EQ(db_createall(conf_b_.get()), 0);
        globalprofile = db_findprofile("p");
        ASSERT_NE(globalprofile, nullptr);
        saved_schema_ = globalprofile_schema;
        globalprofile_schema = 46;
        // Strict mode is set before the log starts, so that its first statement already runs under
        // it.
        strict();
        start(-1, 1);
    }
    void TearDown() override
    {
        // The log is stopped while the pool and its handle still exist, so writes that are still
        // queued can reach the database. The base TearDown() stops it a second time, which must do
        // no harm.
        routelog_destroy();
        // gtest calls TearDown() even when SetUp() skipped the test, and then none of the database
        // state below was set up.
        if (db_.available) {
            globalprofile_schema = saved_schema_;
            globalprofile = nullptr;
            pools_shutdown();
            db_destroy();
            db_clear_registrars();
            drop();
        }
        RouteLogTest::TearDown();
    }
    /* Strict mode on the profile's only handle, which every statement of
     * the route log then takes. */
    void strict()
    {
        DBH* dbh = dbh_fetch(globalprofile);
        ASSERT_NE(dbh, nullptr);
        vbuf_t text;
        vbuf_init0(&text);
        // With strict mode MariaDB rejects values that are too long or invalid instead of storing
        // an altered value with a warning, so a bad statement shows up as a missing or stale row.
        vbuf_append(&text, "SET SESSION sql_mode='STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO'");
        dbh_run_sql(dbh, &text);
        vbuf_freeptr(&text);
        // The pool has no second handle, so keeping this one would leave the route log without
        // any.
        dbh_release(dbh);
    }
    // Takes the column list from the shipped SQL, so the tests follow the real layout. For example
    // "CREATE TABLE IF NOT EXISTS routelog (a INT, KEY (a));" yields the body "a INT, KEY (a)",
    // since the search stops at the first bracket directly followed by a semicolon.
    std::string create_statement(const std::string& table) const
    {
        std::ifstream in(std::string(ZEK_SOURCE_DIR) + "/sql/zek.sql");
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        std::string head = "CREATE TABLE IF NOT EXISTS " + table + " (";
        size_t from = text.find(head);
        EXPECT_NE(from, std::string::npos) << table;
        size_t to = text.find(");", from);
        std::string body = text.substr(from + head.size(), to - from - head.size());
        /* Index names are per table in MariaDB, so they stay. */
        return "CREATE TABLE " + prefix_ + table + " (" + body + ")";
    }
    void drop() const
    {
        client("DROP TABLE IF EXISTS " + prefix_ + "routelog, " + prefix_ + "messagebody, " + prefix_ +
               "messageoption");
    }
    std::string client(const std::string& sql) const
    {
        zektest::RunResult r = db_.client(sql);
        EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
        return r.out;
    }
    /* One column of the message's row, as the client prints it. */
    std::string column(const char* id, const std::string& col)
    {
        // Writes are queued, so without the flush the client could read the row before the change
        // arrives. A missing row comes back as an empty string.
        routelog_flush();
        std::string out = client("SELECT " + col + " FROM " + prefix_ + "routelog WHERE msgid=" + id);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    std::string query(const std::string& sql)
    {
        routelog_flush();
        std::string out = client(sql);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    zektest::MariaDb db_;
    zektest::ConfBuilder conf_b_;
    std::string prefix_;
    int saved_schema_ = -1;
};

TEST_F(RouteLogDbTest, RowsFollowTheMessageAsTheLogDescribesIt)
{
    /* No destination and no character code: empty destaddr, charcode 0. */
    QE* qe = message("5001");
    qe_option_replace(qe, QE_KEY_CONNECTOR, "in1");
    qe_option_replace(qe, QE_KEY_SOURCEADDR, "4711");
    routelog_add(qe, XLP_STATUS_QUEUED, "out1", 0, 0);
    // CONCAT yields NULL as soon as one argument is NULL, hence the IFNULL. The empty field after
    // 8 shows that destaddr holds an empty string, not NULL.
    EXPECT_EQ(column("5001", "CONCAT(status,'|',IFNULL(destaddr,'NULL'),'|',charcode,'|',inconnector,'|',"
                             "outconnector,'|',sourceaddr,'|',username,'|',startsecs)"),
              "8||0|in1|out1|4711|alice|1700000000");
    /* Logged again: only status and outconnector change. */
    routelog_add(qe, XLP_STATUS_FAILED, "out2", 0, 0);
    EXPECT_EQ(column("5001", "CONCAT(status,'|',outconnector,'|',sourceaddr)"), "3|out2|4711");
    EXPECT_EQ(query("SELECT COUNT(*) FROM " + prefix_ + "routelog WHERE msgid=5001"), "1");
    /* A later change writes only that change. */
    qe_option_replace(qe, QE_KEY_SMSCID, "C-77");
    // The rule about status guards that one column only: failed (3) stays, yet the new smscid from
    // the same update is written.
    routelog_update(qe, XLP_STATUS_RELAYED, "out2", 0, 0);
    /* Relayed never overwrites a status below queued. */
    EXPECT_EQ(column("5001", "CONCAT(status,'|',smscid)"), "3|C-77");
    qe_free(qe);

    struct Row {
        const char* label;
        int before;
        int reported;
        int after;
    };
    const Row rows[] = {
        {"unknown does not overwrite delivered", XLP_STATUS_DELIVERED, XLP_STATUS_UNKNOWN, XLP_STATUS_DELIVERED},
        {"failed overwrites delivered", XLP_STATUS_DELIVERED, XLP_STATUS_FAILED, XLP_STATUS_FAILED},
        {"relayed overwrites queued", XLP_STATUS_QUEUED, XLP_STATUS_RELAYED, XLP_STATUS_RELAYED},
        {"delivered overwrites relayed", XLP_STATUS_RELAYED, XLP_STATUS_DELIVERED, XLP_STATUS_DELIVERED},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string id = std::to_string(5100 + n++);
        QE* m = message(id.c_str());
        qe_option_replace(m, QE_KEY_DESTADDR, "123");
        routelog_add(m, r.before, "out1", 0, 0);
        qe_free(m);
        // Even when the status is kept, as in the first row, the report must still store its
        // buffered status 7 and the time of the last report.
        report(id.c_str(), r.reported, 7);
        EXPECT_EQ(column(id.c_str(), "CONCAT(status,'|',bufferedstatus,'|',lastdlrsecs>0)"),
                  std::to_string(r.after) + "|7|1");
    }
    /* Orphaned sets the end columns. */
    QE* o = message("5200");
    routelog_add(o, XLP_STATUS_QUEUED, nullptr, 0, 0);
    qe_free(o);
    EXPECT_EQ(column("5200", "CONCAT(endsecs IS NULL,endtime IS NULL,endmsecs IS NULL)"), "111");
    report("5200", XLP_STATUS_ORPHANED);
    EXPECT_EQ(column("5200", "CONCAT(status,'|',endsecs>0,endtime IS NOT NULL,endmsecs IS NOT NULL)"), "9|111");
    /* A tunnelled report is never inserted. */
    QE* t = message("5300");
    qe_option_replaceint(t, QE_KEY_MSGTYPE, 20);
    routelog_add(t, XLP_STATUS_QUEUED, "out1", 0, 0);
    qe_free(t);
    EXPECT_EQ(query("SELECT COUNT(*) FROM " + prefix_ + "routelog WHERE msgid=5300"), "0");
}

TEST_F(RouteLogDbTest, MobileCodesHaveColumnsFromLayoutForty)
{
    struct Row {
        int schema;
        const char* id;
        const char* column;
        const char* option_rows;
    };
    // With layout 40 the code goes to the mcc column and makes no option row; with 39 it goes to
    // an option row and the column stays NULL. The table has the column in both cases, so only the
    // layout number decides.
    const Row rows[] = {{40, "6001", "262", "0"}, {39, "6002", "NULL", "1"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.schema);
        globalprofile_schema = r.schema;
        QE* qe = message(r.id);
        qe_option_replaceint(qe, XLP_KEY_MCC, 262);
        routelog_add(qe, XLP_STATUS_QUEUED, "out1", 0, 1);
        qe_free(qe);
        EXPECT_EQ(column(r.id, "IFNULL(mcc,'NULL')"), r.column);
        EXPECT_EQ(query("SELECT COUNT(*) FROM " + prefix_ + "messageoption WHERE id=" + r.id +
                        " AND optionkey=206 AND data='262'"),
                  r.option_rows);
    }
}

TEST_F(RouteLogDbTest, TextsAndOptionValuesReadBackEqual)
{
    QE* qe = message("7001");
    const char text[] = "it's a \\ test";
    qe_option_replace(qe, QE_KEY_MESSAGE, text);
    // The value has a zero byte inside and no terminator, so its length of 8 is passed explicitly;
    // string handling would cut it off after "c".
    const char value[] = {'a', '\'', 'b', '\\', 'c', '\0', 'd', '"'};
    qe_option_add2(qe, 9001, value, sizeof value);
    qe_option_add(qe, XLP_KEY_MESSAGE_NOT_PERSISTED, "1");
    routelog_add(qe, XLP_STATUS_QUEUED, "out'1", 1, 1);
    EXPECT_EQ(column("7001", "outconnector"), "out'1");
    // The text holds one backslash, but the client escapes backslashes in its output, so two are
    // expected here.
    EXPECT_EQ(query("SELECT UNHEX(data) FROM " + prefix_ + "messagebody WHERE id=7001"), "it's a \\\\ test");
    EXPECT_EQ(query("SELECT HEX(data) FROM " + prefix_ + "messageoption WHERE id=7001 AND optionkey=9001"),
              "6127625C63006422");
    EXPECT_EQ(query("SELECT COUNT(*) FROM " + prefix_ + "messageoption WHERE id=7001 AND optionkey=212"), "0");
    /* An update of the text and a removed option. */
    qe_option_replace(qe, QE_KEY_MESSAGE, "second");
    // An option removed from the message must also lose its row on update, so the log cannot just
    // insert or overwrite the options that are present.
    qe_option_delete(qe, 9001);
    routelog_update(qe, XLP_STATUS_RELAYED, "out'1", 1, 1);
    EXPECT_EQ(query("SELECT UNHEX(data) FROM " + prefix_ + "messagebody WHERE id=7001"), "second");
    EXPECT_EQ(query("SELECT COUNT(*) FROM " + prefix_ + "messageoption WHERE id=7001 AND optionkey=9001"), "0");
    qe_free(qe);
    /* Without ENABLE_MESSAGEBODY no text is kept. */
    QE* plain = message("7002");
    qe_option_replace(plain, QE_KEY_MESSAGE, "hidden");
    routelog_add(plain, XLP_STATUS_QUEUED, "out1", 0, 0);
    qe_free(plain);
    EXPECT_EQ(query("SELECT COUNT(*) FROM " + prefix_ + "messagebody WHERE id=7002"), "0");
}

TEST_F(RouteLogDbTest, LookUpsReadTheRowAndAForeignIdFindsNothing)
{
    QE* qe = message("1");
    qe_option_replace(qe, QE_KEY_DESTADDR, "4930");
    qe_option_replace(qe, QE_KEY_SMSCID, "abc");
    routelog_add(qe, XLP_STATUS_QUEUED, "out1", 0, 0);
    qe_free(qe);
    report("1", XLP_STATUS_DELIVERED);
    Found e(routelog_find("1"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(xlp_oh_getint(e->oh, XLP_KEY_STATUS, -1), XLP_STATUS_DELIVERED);
    EXPECT_STREQ(xlp_oh_get(e->oh, XLP_KEY_DESTADDR), "4930");
    EXPECT_STREQ(xlp_oh_get(e->oh, XLP_KEY_SMSCID), "abc");
    EXPECT_STREQ(xlp_oh_get(e->oh, XLP_KEY_OUTCONNECTOR), "out1");
    EXPECT_EQ(xlp_oh_gettime(e->oh, XLP_KEY_STARTSECS, 0), kStart);
    // Two of these ids begin with 1, so a look-up that converted them loosely to a number would
    // hit row 1. The report would then turn its status from 1 (delivered) into 3 (failed), which
    // the last check rules out.
    for (const char* id : {"1' OR '1'='1", "2", "1 ", "x"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(routelog_find(id), nullptr);
        report(id, XLP_STATUS_FAILED);
    }
    EXPECT_EQ(column("1", "status"), "1") << "a foreign id changes nothing";
}

}  // namespace
