// Batched credit changes: the credit service's request body, the UPDATE,
// terms folded per user and column, a flush at the size bound, and terms
// kept when their statement never reached a database.
#include "routing/userops.h"

#include <gtest/gtest.h>

#include <string>

#include "base/listtype.h"
#include "base/ll.h"
#include "base/pool.h"
#include "base/threadtype.h"
#include "db/db.h"
#include "db/db_mysql.h"
#include "db/service.h"
#include "model/conffile.h"
#include "routing/veltrum.h"
#include "support/confbuilder.h"
#include "support/jsonservice.h"
#include "support/logsink.h"
#include "support/mariadb.h"
#include "support/testsupport.h"

namespace {

using zektest::ConfBuilder;
using zektest::JsonService;

/* Buffers keep their first bytes in place, so an op is filled where it
 * lives. */
void make_op(sql_update_t* op, int userid, const char* col, const char* adds, const char* subs)
{
    *op = {};
    // Clears the op without releasing buffers it may already hold, so an op that is filled a
    // second time has to go through free_op first. The buffers must also be initialised before the
    // appends below.
    op->userid = userid;
    // Only the pointer is kept, and free_op does not release it, so the name must outlive the op;
    // the callers here pass literals.
    op->colname = col;
    vbuf_init0(&op->username);
    vbuf_init0(&op->adds);
    vbuf_init0(&op->subs);
    vbuf_append(&op->adds, adds);
    vbuf_append(&op->subs, subs);
}

void free_op(sql_update_t* op)
{
    vbuf_freeptr(&op->username);
    vbuf_freeptr(&op->adds);
    vbuf_freeptr(&op->subs);
}

/* A shared balance's changes go to the other nodes at once when what is
 * left would last fewer than USER_SEND_NOW_ROUNDS seconds of the recent
 * spending, or is used up. */
TEST(UserOpsTexts, AShortBalanceIsSentAtOnce)
{
    // The rate is spent over seconds. At 100 a second, 400 lasts exactly 4 seconds and is not yet
    // short, while 399 is. 100 spent over 2 seconds is a rate of 50, so 300 lasts 6. The rows with
    // 0 seconds have no rate at all and are decided by a balance of zero or less.
    struct {
        const char* label;
        double left, spent, seconds;
        int now;
    } cases[] = {
        {"plenty left", 1000, 100, 1, 0},
        {"just four rounds left", 400, 100, 1, 0},
        {"under four rounds left", 399, 100, 1, 1},
        {"spending over two seconds", 300, 100, 2, 0},
        {"used up", 0, 0, 0, 1},
        {"overspent, nothing known of the spending", -5, 0, 0, 1},
        {"no spending seen", 1, 0, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(user_send_now(c.left, c.spent, c.seconds), c.now) << c.label;
}

TEST(UserOpsTexts, TheServiceBodyAndTheUpdate)
{
    sql_update_t op;
    make_op(&op, 12, "charge_balance", " + 0.0001", " + 3 * 0.05");
    vbuf_t body, sql;
    vbuf_init0(&body);
    vbuf_init0(&sql);
    sql_update_json(&op, &body);
    // Terms carry their own sign and leading space, so they can be joined as text. The subtracted
    // ones stand in brackets behind a single minus, which makes that minus apply to every term in
    // the list.
    sql_update_statement(nullptr, &op, &sql);
    EXPECT_EQ(std::string(vbuf_notnull(&body)),
              R"({ "userid": 12, "column": "charge_balance", "adds": " + 0.0001", "subs": " + 3 * 0.05" })");
    EXPECT_EQ(std::string(vbuf_notnull(&sql)),
              "UPDATE zekuser SET charge_balance = charge_balance + 0.0001 - ( + 3 * 0.05 ) WHERE userid=12");
    // The buffer is used again, and the comparison for the second statement holds only if the
    // first text is gone from it.
    vbuf_init(&sql);
    free_op(&op);
    // With no terms to add, the column is followed directly by the bracketed part, with no empty
    // term or doubled space between them.
    make_op(&op, 3, "creditssend", "", " + 1");
    sql_update_statement(nullptr, &op, &sql);
    EXPECT_EQ(std::string(vbuf_notnull(&sql)), "UPDATE zekuser SET creditssend = creditssend - ( + 1 ) WHERE userid=3");
    vbuf_freeptr(&body);
    vbuf_freeptr(&sql);
    free_op(&op);
}

// The lambdas capture nothing, so they convert to plain function pointers. The table has static
// storage and therefore stays valid from SetUp until TearDown takes the hooks out.
const service_hooks_t kHooks = {
    [](const connectorchild_t*) { return 0; },
    [](const connectorchild_t*) { return "test"; },
    nullptr,
};

/* A profile whose statements go to a python3 credit service; it has no
 * database handles, so a statement that the service refuses never
 * reaches a database. */
class UserOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(stub.port(), 0) << "the python3 stub did not start";
        dynconf3_init();
        services_init();
        service_hooks_install(&kHooks);
        profile.name = const_cast<char*>("p");
        au.userid = 12;
        au.user = const_cast<char*>("anna");
    }
    void TearDown() override
    {
        // The pending operations are shut down while the service and pools they work through still
        // exist. The hooks go only after the services have been cleaned up.
        user_ops_shutdown();
        services_stop_all();
        pools_shutdown();
        services_cleanup();
        service_hooks_install(nullptr);
        dynconf3_destroy();
    }
    // Creates a service from a configuration that holds just this one, and points the profile at
    // it by name. The profile keeps the bare pointer, so name must be a string that outlives it. A
    // second call with another name redirects the profile in the middle of a test.
    void use_service(const std::string& url, const char* name = "credits")
    {
        ConfBuilder conf;
        conf.section(CONF_SECTION_SERVICE, name).address(CONF_SERVICE_URL, url.c_str()).end();
        ASSERT_EQ(services_create_all(conf.get()), 0);
        profile.credit_service_name = const_cast<char*>(name);
    }
    void charge(const char* term, user_column_t col = COL_CHARGE_BALANCE)
    {
        // The empty pair (nullptr, 0) is the text to add and the last pair the text to subtract,
        // which is why the expected bodies show a charge under subs and leave adds empty.
        user_add_op(&profile, &au, col, nullptr, 0, term, static_cast<int>(std::string(term).size()));
    }
    /* The bodies of the requests to /credits/update, one a line. */
    std::string bodies() const
    {
        std::string out, all = stub.requests();
        size_t at = 0;
        while ((at = all.find("\"body\": \"", at)) != std::string::npos) {
            // Skips the 9 characters of the marker just found. The body stays escaped as the stub
            // recorded it, so the expected strings contain backslashes before their quotes. Its
            // inner quotes are never followed directly by a brace and a newline, so the search for
            // the end passes over them.
            at += 9;
            size_t end = all.find("\"}\n", at);
            out += all.substr(at, end - at) + "\n";
        }
        return out;
    }

    JsonService stub;
    dbprofile_t profile{};
    accessuser_t au{};
};

TEST_F(UserOps, ThreeBatchedChargesMakeOneRequestWithTheirTermsInOrder)
{
    use_service(stub.url());
    charge(" + 0.05");
    charge(" + 0.05");
    charge(" + 0.05");
    // Adding a term only stores it; three small ones stay below the size bound, so nothing goes
    // out before the flush.
    EXPECT_EQ(stub.request_count(), 0);
    user_ops_flush(1);
    EXPECT_EQ(bodies(), R"({ \"userid\": 12, \"column\": \"charge_balance\", \"adds\": \"\", \"subs\": \" + 0.05 + 0.05 + 0.05\" })"
                        "\n");
    user_ops_flush(1);
    EXPECT_EQ(stub.request_count(), 1) << "a flush with nothing pending sends nothing";
}

TEST_F(UserOps, ColumnsOfOneUserAreWrittenApart)
{
    use_service(stub.url());
    charge(" + 1", COL_CREDITSSEND);
    charge(" + 1", COL_CREDITSLOOKUP);
    user_ops_flush(0);
    std::string b = bodies();
    // Each column is searched for separately, so the test does not depend on the order in which
    // the two requests are sent.
    EXPECT_NE(b.find(R"(\"column\": \"creditssend\")"), std::string::npos) << b;
    EXPECT_NE(b.find(R"(\"column\": \"creditslookup\")"), std::string::npos) << b;
    EXPECT_EQ(stub.request_count(), 2);
}

TEST_F(UserOps, TermsPastTheBoundAreWrittenWithoutWaitingForTheLoop)
{
    use_service(stub.url());
    int n = 0;
    // The limit of 1000 makes a flush that never comes fail the test instead of looping forever.
    // Counting n exactly works because the request has been made by the time the call that crosses
    // the bound returns.
    while (stub.request_count() == 0 && n < 1000) {
        charge(" + 0.0001");
        n++;
    }
    EXPECT_EQ(stub.request_count(), 1);
    // This is the first count whose text is longer than the bound. If the bound were 100, eleven
    // terms would make 99 bytes and the twelfth 108, and 100 / 9 + 1 is 12.
    EXPECT_EQ(n, USER_OPS_FLUSH_BYTES / 9 + 1) << "each term is 9 bytes";
}

TEST_F(UserOps, AStatementThatReachedNoDatabaseIsKeptFolded)
{
    zektest::LogSink log(LOG_WARNING);
    use_service(stub.url("/status/500"));
    charge(" + 0.05");
    charge(" + 3 * 0.05");
    user_ops_flush(1);
    EXPECT_EQ(stub.request_count(), 1);
    EXPECT_EQ(log.count("credit service of p answered"), 1);
    // The kept terms were added while the profile named the failing service; the next flush sends
    // them to the service that the profile names now.
    use_service(stub.url(), "credits2");
    user_ops_flush(1);
    std::string b = bodies();
    // The kept text has been worked out to one term: 0.05 + 3 * 0.05 = 0.2.
    EXPECT_NE(b.find(R"(\"subs\": \" + 0.2\")"), std::string::npos) << b;
    EXPECT_EQ(stub.request_count(), 2);
}

/* Shared credit counters against the private MariaDB: this process is
 * node 1 (user_ops with NODEID 1 and VELTRUM_ME), and the test holds node
 * 2 itself, a bare node that is node 1's peer. */
class SharedCredits : public ::testing::Test {
protected:
    /* The settings as the test found them, put back when it ends. */
    const vl_tunables_t saved_tunables_ = vl_tunables;
    static void SetUpTestSuite() { list_add_registrar(LISTTYPE_LL, ll_register); }
    void SetUp() override
    {
        ZEK_REQUIRE_MARIADB(own_.db);
        own_.create("zekshared_");
        own_.sql("source " + std::string(ZEK_SOURCE_DIR) + "/sql/zek.sql");
        own_.sql("INSERT INTO zekuser (userid, username, password, creditssend, charge_balance) VALUES "
                 "(12, 'anna', 'x', 10, 5.0000), (13, 'sven', 'x', 10, NULL)");
        // The row of node 0 holds the opening balance as a plus total. A balance is the sum of p
        // less the sum of n over all nodes, so anna starts at 5 - 0 = 5.
        own_.sql("INSERT INTO zekuser_credits (nodeid, username, colname, p, n) VALUES "
                 "(0, 'anna', 'charge_balance', 5, 0)");
        zekthread_init();
        // Set before any node starts, so that its worker runs in short rounds from the beginning.
        ZEK_RELAXED_STORE(vl_tunables.tick_ms, 50);
        dynconf3_init();
        pool_set_wait_interval(50);
        db_add_registrar(0, "MYSQL", db_mysql_register);
        zektest::ConfBuilder conf;
        own_.add_profile(conf, "p", 1);
        ASSERT_EQ(db_createall(conf.get()), 0);
        globalprofile = db_findprofile("p");
        ASSERT_NE(nullptr, globalprofile);
        globalprofile_schema = 46;
        au.userid = 12;
        au.user = const_cast<char*>("anna");
    }
    void TearDown() override
    {
        if (!own_.db.available)
            return;
        user_ops_shutdown();
        vl_shutdown(&peer);
        zekthread_shutdown();
        // A plain copy of the whole struct, unlike the relaxed store in SetUp, so it waits until
        // both nodes that read these settings have stopped.
        vl_tunables = saved_tunables_;
        pools_shutdown();
        db_destroy();
        db_clear_registrars();
        dynconf3_destroy();
        pool_set_wait_interval(1000);
        // These globals outlive the fixture; left as they were, globalprofile would still point at
        // the profile that db_destroy took down.
        globalprofile = nullptr;
        globalprofile_schema = -1;
        own_.drop();
    }
    /* Starts user_ops as node 1 with node 2 (started here) as its peer. */
    void start_nodes(long nodeid = 1, bool use = true)
    {
        int p1 = zektest::free_port(), p2 = zektest::free_port();
        std::string a1 = "127.0.0.1:" + std::to_string(p1), a2 = "127.0.0.1:" + std::to_string(p2);
        // Node 2 starts first and is given node 1's address before anything listens there;
        // user_ops_init below then brings node 1 up with node 2 as its peer.
        peer = vl_init(a2.c_str(), 2, nullptr);
        ASSERT_NE(peer, nullptr);
        vl_contact(peer, a1.c_str());
        zektest::ConfBuilder conf;
        conf.number(CONF_NODEID, nodeid).number(CONF_USE_ZEKUSER_CREDIT, use ? 1 : 0);
        conf.text(CONF_VELTRUM_ME, a1.c_str()).text(CONF_VELTRUM_PEER, a2.c_str());
        ASSERT_EQ(user_ops_init(conf.get()), 0);
        url1 = "tcp://" + a1;
    }
    std::string sql(const std::string& text) const
    {
        std::string out = own_.sql(text);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    std::string balance(const char* user = "anna") const
    {
        return sql(std::string("SELECT charge_balance FROM zekuser WHERE username='") + user + "'");
    }
    /* Runs the main loop's flush until done answers true. */
    bool flush_until(const std::function<bool()>& done)
    {
        // The flush is repeated inside the poll because node 2's values arrive in their own time,
        // and a single flush could run before them.
        return zektest::poll_until([&] {
            user_ops_flush(1);
            return done();
        });
    }
    void charge(const char* term, user_column_t col = COL_CHARGE_BALANCE)
    {
        user_add_op(globalprofile, &au, col, nullptr, 0, term, static_cast<int>(std::string(term).size()));
    }

    zektest::OwnDatabase own_;
    accessuser_t au{};
    veltrum_t* peer = nullptr;
    std::string url1;
};

TEST_F(SharedCredits, ChargesGoToOwnRowsAndBalancesSumEveryNode)
{
    start_nodes();
    ASSERT_TRUE(zektest::poll_until([&] { return vl_cluster_size(peer) == 2; }));
    charge(" + 0.05");
    charge(" + 0.05");
    // Two charges of 0.05 leave 5 - 0.1 = 4.9. They are recorded as n in node 1's own row, and the
    // row of node 0 stays as it was.
    ASSERT_TRUE(flush_until([&] { return balance() == "4.9000"; }));
    EXPECT_EQ(sql("SELECT p, n FROM zekuser_credits WHERE nodeid = 1 AND username = 'anna'"), "0.0000\t0.1000");
    double p = 0, n = 0;
    ASSERT_TRUE(zektest::poll_until([&] { return vl_get_counter(peer, "anna/charge_balance", 1, &p, &n) == 1; }));
    EXPECT_DOUBLE_EQ(n, 0.1);

    // Node 2 spends too: its totals come into node 1's table and balance.
    vl_counter_value_t v{"anna/charge_balance", 2, 0, 0, 1.5};
    vl_set_counter(peer, &v);
    // 5 - 0.1 - 1.5 = 3.4, the sum over the rows of nodes 0, 1 and 2.
    ASSERT_TRUE(flush_until([&] { return balance() == "3.4000"; }));
    EXPECT_EQ(sql("SELECT p, n FROM zekuser_credits WHERE nodeid = 2"), "0.0000\t1.5000");

    // A lower value from the peer changes nothing.
    vl_counter_value_t lower{"anna/charge_balance", 2, 0, 0, 0.5};
    vl_set_counter(peer, &lower);
    // This value serves as a marker: it is set after the lower one, so once it shows in the table
    // the lower one has had its chance to do harm, and the checks below mean something.
    vl_counter_value_t other{"sven", 2, 0, 2, 0};
    vl_set_counter(peer, &other);
    ASSERT_TRUE(flush_until([&] { return sql("SELECT p FROM zekuser_credits WHERE username = 'sven'") == "2.0000"; }));
    EXPECT_EQ(sql("SELECT n FROM zekuser_credits WHERE nodeid = 2 AND username = 'anna'"), "1.5000");
    EXPECT_EQ(balance(), "3.4000");
}

TEST_F(SharedCredits, OtherColumnsGoToTheUserTable)
{
    start_nodes();
    charge(" + 1", COL_CREDITSSEND);
    user_ops_flush(1);
    // 10 - 1 = 9, written to the user's row itself; only the balance is kept per node here.
    EXPECT_EQ(sql("SELECT creditssend FROM zekuser WHERE username='anna'"), "9");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM zekuser_credits WHERE colname = 'creditssend'"), "0");
}

TEST_F(SharedCredits, SharedModeNeedsANodeIdAndACompleteTable)
{
    struct Case {
        const char* label;
        long nodeid;
        const char* alter;
        const char* warning;
    };
    // The order matters, because the cases change the same database one after the other: the
    // column can be dropped only while the table still exists.
    const Case cases[] = {
        {"no NODEID", 0, nullptr, "USE_ZEKUSER_CREDIT is set, but NODEID is not"},
        {"table without p", 1, "ALTER TABLE zekuser_credits DROP COLUMN p", "table is missing the p column"},
        {"no table", 1, "DROP TABLE zekuser_credits", "zekuser_credits table cannot be found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::LogSink log(LOG_WARNING);
        if (c.alter != nullptr)
            own_.sql(c.alter);
        zektest::ConfBuilder conf;
        conf.number(CONF_NODEID, c.nodeid).number(CONF_USE_ZEKUSER_CREDIT, 1);
        ASSERT_EQ(user_ops_init(conf.get()), 0);
        EXPECT_EQ(log.count(c.warning), 1);
        charge(" + 1");
        user_ops_flush(1);
        // 5 - 1 = 4, which shows that the charge is not lost when sharing cannot be used.
        EXPECT_EQ(balance(), "4.0000") << "charged in zekuser directly";
        user_ops_shutdown();
        // Puts back the opening balance, since every case expects to end at 4.
        own_.sql("UPDATE zekuser SET charge_balance = 5 WHERE username = 'anna'");
    }
}

}  // namespace

