/*
 * Tests how a database profile works through a plug-in, with four hook functions in place of the
 * plug-in framework. The hooks share one global record: a test sets the answers in it and opens
 * the profile, and a fetched handle or a statement then leads to fake_call, which writes down what
 * was asked and builds the answer. The tests compare that record with the handle, the result set
 * and the log. The hooks must be installed before a handle is fetched, and a loop over cases shuts
 * down the pools and destroys the profiles before the same profile is made again.
 */
#include "db/db_plugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/pool.h"
#include "model/conffile.h"
#include "support/confbuilder.h"
#include "support/logsink.h"

namespace {

using zektest::ConfBuilder;
using zektest::LogSink;

/* A plug-in as the framework would present it: its database functions
 * answer from the settings below and record every call. */
struct FakePlugin {
    int init_result = 0;
    int init_charset = 0;
    // False makes the opening call return 17 without a response, which differs from a response
    // that carries an error.
    bool init_answers = true;
    int reconnects = 0;      /* db_exec calls that answer -3 first */
    // Kept apart from the two rows fake_call really delivers, so a test can claim more than there
    // are.
    int rows_claimed = 2;
    bool has_quote = true, has_word = true, has_id = true;
    std::vector<int> functions;
    std::vector<std::string> strings; /* of the last call */
    int port = 0;
    std::string sql;
    // Counts up with each answered opening, so the handle tells the first connection (1) from the
    // one after a reconnect (2).
    int next_handle = 1;
} plugin;
// Just its address matters: fake_queue hands it out and the opening test finds it again in the
// connection.
int queue_marker;

std::string notnull(const char* s) { return s ? s : "(null)"; }

http_pluginconfig_t* fake_find(const char* name)
{
    // The address of the global record serves as the configuration. The other hooks ignore that
    // argument and use the record directly, so they do not read through the cast pointer.
    return std::strcmp(name, "dbplug") == 0 ? reinterpret_cast<http_pluginconfig_t*>(&plugin) : nullptr;
}

pluginq_t* fake_queue(http_pluginconfig_t*) { return reinterpret_cast<pluginq_t*>(&queue_marker); }

int fake_have(http_pluginconfig_t*, int function)
{
    // The three builder functions can be switched off one by one; other functions, such as opening
    // and running statements, count as present.
    switch (function) {
    case DB_PLUGIN_APPENDQUOTED: return plugin.has_quote;
    case DB_PLUGIN_APPENDSQL: return plugin.has_word;
    case DB_PLUGIN_APPENDID: return plugin.has_id;
    default: return 1;
    }
}

db_row_t* row_of(const char* a, const char* b)
{
    db_row_t* row = db_row_create();
    pbuf_append(row->fields, vbuf_createbuf(a));
    pbuf_append(row->fields, vbuf_createbuf(b));
    return row;
}

int fake_call(http_pluginconfig_t*, db_pluginrequest_t* request, db_pluginresponse_t** response)
{
    plugin.functions.push_back(request->function);
    plugin.strings.clear();
    for (int i = 0; i < pbuf_size(request->strings); i++)
        plugin.strings.push_back(notnull(static_cast<const char*>(pbuf_getat(request->strings, i))));
    auto* r = static_cast<db_pluginresponse_t*>(zek_calloc(1, sizeof(db_pluginresponse_t)));
    switch (request->function) {
    case DB_PLUGIN_INIT:
        plugin.port = request->value1;
        // The response is freed here because *response stays unset on this path; the caller has
        // nothing but the return code 17 to go by.
        if (!plugin.init_answers) {
            zek_free(r);
            return 17;
        }
        r->result = plugin.init_result;
        r->value1 = plugin.init_charset;
        r->handle = reinterpret_cast<void*>(static_cast<intptr_t>(plugin.next_handle++));
        if (r->result != 0) {
            r->errorcode = 7;
            r->errormessage = xstrdup("nope");
        }
        break;
    case DB_PLUGIN_EXEC:
        plugin.sql = vbuf_tostring(request->vbuf);
        // A refusal uses up one count: with reconnects at 1, the first statement is refused and
        // its repeat gets rows.
        if (plugin.reconnects > 0) {
            plugin.reconnects--;
            zek_free(r);
            return DB_PLUGIN_RECONNECT;
        }
        // value1 is the claimed row count, value2 matches the two cells of a row, and value3 comes
        // back as the last id of the result set.
        r->value1 = plugin.rows_claimed;
        r->value2 = 2;
        r->value3 = 5;
        r->data = pbuf_create(2, 0, PBUF_NOTOWNED);
        // The byte e9 is an accented e in ISO-8859-1, so it shows whether cells are converted;
        // secretcell must not turn up in a log.
        pbuf_append(r->data, row_of("caf\xe9", "secretcell"));
        pbuf_append(r->data, row_of("", "x"));
        r->data2 = pbuf_create(2, 0, nullptr);
        pbuf_append(r->data2, xstrdup("name"));
        pbuf_append(r->data2, xstrdup("other"));
        break;
    case DB_PLUGIN_APPENDQUOTED:
        vbuf_append(request->vbuf, "<q>");
        vbuf_append(request->vbuf, xlp_option_get(request->option));
        vbuf_append(request->vbuf, "</q>");
        break;
    case DB_PLUGIN_APPENDSQL:
        vbuf_append(request->vbuf, "WORD");
        // The number of the requested word is appended, so WORD1 in a test proves that it was
        // passed on.
        vbuf_appendint(request->vbuf, request->value1);
        break;
    case DB_PLUGIN_APPENDID:
        vbuf_append(request->vbuf, "ID");
        break;
    default:
        break;
    }
    *response = r;
    return 0;
}

const db_plugin_hooks_t kHooks = {fake_find, fake_queue, fake_have, fake_call};

class DbPluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dynconf3_init();
        pool_set_wait_interval(20);
        plugin = FakePlugin{};
        db_plugin_hooks_install(&kHooks);
        /* The type a PLUGIN profile names must be registered; its own
         * driver is not used. */
        db_add_registrar(0, "MYSQL", [](dbprofile_t*) {});
    }
    void TearDown() override
    {
        // The hooks are removed after the pools and profiles are gone, so a connection closed
        // during shutdown can still reach fake_call.
        pools_shutdown();
        db_destroy();
        db_clear_registrars();
        db_plugin_hooks_install(nullptr);
        dynconf3_destroy();
        pool_set_wait_interval(1000);
    }

    dbprofile_t* open()
    {
        ConfBuilder conf;
        conf.text(CONF_TABLE_PREFIX, "zk_");
        conf.section(CONF_SECTION_DB, "p")
            .text(CONF_DB_TYPE, "MYSQL")
            .text(CONF_DB_PLUGIN, "dbplug")
            .text(CONF_DB_HOST, "dbhost")
            .number(CONF_DB_PORT, 4406)
            .text(CONF_DB_DBNAME, "zek")
            .text(CONF_DB_USERNAME, "zekuser")
            .text(CONF_DB_PASSWORD, "profilepw")
            .end();
        // EXPECT is needed here: ASSERT returns without a value and does not compile in a function
        // that returns a pointer.
        EXPECT_EQ(db_createall(conf.get()), 0);
        return db_findprofile("p");
    }
    // The caller owns the returned buffer and releases it with vbuf_freeptr.
    static vbuf_t text(const std::string& s)
    {
        vbuf_t b;
        vbuf_init0(&b);
        vbuf_append2(&b, s.data(), static_cast<int>(s.size()));
        return b;
    }
};

TEST_F(DbPluginTest, OpeningTakesTheCharsetTheDatabaseNames)
{
    struct Case {
        const char* label;
        int answered;
        int expected;
    } cases[] = {{"none named: ISO-8859-1", 0, CHARCODE_LATIN1}, {"UTF-8", CHARCODE_UTF8, CHARCODE_UTF8}};
    for (const auto& c : cases) {
        LogSink log(LOG_DEBUG2);
        // A fresh record restarts the handle count, which is why handle 1 is expected in both
        // cases.
        plugin = FakePlugin{};
        plugin.init_charset = c.answered;
        dbprofile_t* p = open();
        ASSERT_NE(p, nullptr) << c.label;
        EXPECT_EQ(p->func_exec, db_plugin_exec) << c.label;
        DBH* dbh = dbh_fetch(p);
        ASSERT_NE(dbh, nullptr) << c.label;
        EXPECT_EQ(dbh->state, DB_STATE_BOUND) << c.label;
        EXPECT_EQ(p->charset, c.expected) << c.label;
        auto* conn = static_cast<db_plugin_t*>(dbh->dbh);
        ASSERT_NE(conn, nullptr) << c.label;
        EXPECT_EQ(conn->handle, reinterpret_cast<void*>(1)) << c.label;
        EXPECT_EQ(conn->plugin, reinterpret_cast<pluginq_t*>(&queue_marker)) << c.label;
        // Opening is the latest call at this point, so the recorded strings are its host,
        // database, user and password, in that order.
        EXPECT_EQ(plugin.strings, (std::vector<std::string>{"dbhost", "zek", "zekuser", "profilepw"})) << c.label;
        EXPECT_EQ(plugin.port, 4406) << c.label;
        dbh_release(dbh);
        EXPECT_EQ(log.count("Connecting to zek@dbhost:4406, zekuser/****", "debug"), 1) << c.label;
        EXPECT_EQ(log.count("profilepw", "debug"), 0) << c.label;
        pools_shutdown();
        db_destroy();
    }
}

TEST_F(DbPluginTest, ProfilesThatCannotOpen)
{
    struct Case {
        const char* label;
        bool hooks;
        bool answers;
        int result;
        const char* message;
    } cases[] = {
        {"no plug-in framework", false, true, 0, "DB p can't find plugin dbplug"},
        {"plug-in refuses", true, true, 1, "DB profile p could not be opened, rc=0, errno=7, error=nope"},
        {"plug-in gives no answer", true, false, 0, "could not call init function for DB profile p, result=17"},
    };
    for (const auto& c : cases) {
        LogSink log;
        plugin = FakePlugin{};
        plugin.init_result = c.result;
        plugin.init_answers = c.answers;
        db_plugin_hooks_install(c.hooks ? &kHooks : nullptr);
        dbprofile_t* p = open();
        DBH* dbh = dbh_fetch(p);
        // A failed opening still yields a handle, so a caller has to look at its state; a pointer
        // that is not null proves nothing.
        ASSERT_NE(dbh, nullptr) << c.label;
        EXPECT_EQ(dbh->state, DB_STATE_ERROR) << c.label;
        EXPECT_EQ(dbh->dbh, nullptr) << c.label;
        EXPECT_EQ(log.count(c.message), 1) << c.label << "\n" << log.text();
        dbh_release(dbh);
        pools_shutdown();
        db_destroy();
    }
}

TEST_F(DbPluginTest, StatementRowsAreCopiedAndConverted)
{
    LogSink log(LOG_DEBUG2);
    // Nine rows are claimed and two delivered; going by the claim would read past the end of the
    // list.
    plugin.rows_claimed = 9;
    dbprofile_t* p = open();
    vbuf_t s = text("UPDATE u SET password='hunter2' WHERE id=1");
    dbresult_t* set = db_fetch_sql2(p, &s, CHARCODE_UTF8);
    vbuf_freeptr(&s);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(plugin.sql, "UPDATE u SET password='hunter2' WHERE id=1");
    EXPECT_EQ(set->err, 0);
    EXPECT_EQ(set->nrows, 2) << "no more rows than the plug-in delivered";
    EXPECT_EQ(set->nfields, 2);
    EXPECT_EQ(set->lastid, 5);
    EXPECT_STREQ(static_cast<const char*>(pbuf_getat(set->colnames, 0)), "name");
    vbuf_t** row = dbresult_fetchrow(set);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(vbuf_tostring(row[0]), "caf\xc3\xa9") << "from the database's ISO-8859-1 to the caller's UTF-8";
    row = dbresult_fetchrow(set);
    EXPECT_EQ(row[0], nullptr) << "an empty cell is no cell";
    EXPECT_STREQ(vbuf_tostring(row[1]), "x");
    dbresult_free(set);
    logserver_flush();
    for (const char* file : {"general", "debug", "db.p"}) {
        EXPECT_EQ(log.text(file).find("hunter2"), std::string::npos) << file;
        EXPECT_EQ(log.text(file).find("secretcell"), std::string::npos) << file;
    }
    EXPECT_GE(log.count("password='****'", "debug"), 2);
}

TEST_F(DbPluginTest, StatementIsRepeatedOnAFreshConnectionOnce)
{
    struct Case {
        const char* label;
        int reconnects;
        int result;
        std::vector<int> functions;
    } cases[] = {
        {"once", 1, 0, {20, 22, 21, 20, 22}},
        {"twice: the second answer stands", 2, DB_PLUGIN_RECONNECT, {20, 22, 21, 20, 22}},
    };
    for (const auto& c : cases) {
        plugin = FakePlugin{};
        plugin.reconnects = c.reconnects;
        dbprofile_t* p = open();
        DBH* dbh = dbh_fetch(p);
        ASSERT_NE(dbh, nullptr);
        vbuf_t s = text("SELECT 1");
        int err = 0;
        EXPECT_EQ(db_exec(dbh, &s, CHARCODE_LATIN1, &err), c.result) << c.label;
        vbuf_freeptr(&s);
        // Both runs make the same five calls: a second refusal is passed on to the caller instead
        // of leading to a third connection.
        EXPECT_EQ(plugin.functions, c.functions) << c.label;
        EXPECT_EQ(static_cast<db_plugin_t*>(dbh->dbh)->handle, reinterpret_cast<void*>(2)) << c.label;
        EXPECT_EQ(dbh->dbresult != nullptr, c.result == 0) << c.label;
        dbh_release(dbh);
        pools_shutdown();
        db_destroy();
    }
}

TEST_F(DbPluginTest, BuildersAskThePluginWhenItCan)
{
    struct Case {
        const char* label;
        bool has;
        const char* quoted;
        const char* word;
        const char* id;
    } cases[] = {
        {"plug-in with all three", true, "<q>it's</q>", "WORD1", "zk_ID"},
        {"plug-in without them", false, "'it\\'s'", "DESCRIBE", ""},
    };
    for (const auto& c : cases) {
        plugin = FakePlugin{};
        plugin.has_quote = plugin.has_word = plugin.has_id = c.has;
        dbprofile_t* p = open();
        DBH* dbh = dbh_fetch(p);
        ASSERT_NE(dbh, nullptr);
        vbuf_t b;
        vbuf_init0(&b);
        db_appendstring(dbh, &b, "it's");
        EXPECT_STREQ(vbuf_tostring(&b), c.quoted) << c.label;
        // Emptied between builders; otherwise the second check would see <q>it's</q>WORD1 instead
        // of WORD1.
        vbuf_init(&b);
        db_appendsql(dbh, &b, DB_SQL_DESCRIBE);
        EXPECT_STREQ(vbuf_tostring(&b), c.word) << c.label;
        vbuf_init(&b);
        plugin.strings.clear();
        // fake_call appends ID alone, so the zk_ expected in front of it is the table prefix and
        // does not come from the plug-in.
        db_appendid(dbh, &b, "zeksystem");
        EXPECT_STREQ(vbuf_tostring(&b), c.id) << c.label;
        if (c.has) {
            ASSERT_EQ(plugin.strings.size(), 5u) << c.label;
            EXPECT_EQ(plugin.strings[4], "zeksystem") << c.label;
        }
        vbuf_freeptr(&b);
        dbh_release(dbh);
        pools_shutdown();
        db_destroy();
    }
}

}  // namespace
