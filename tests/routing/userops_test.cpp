// Batched credit changes: the credit service's request body, the UPDATE,
// terms folded per user and column, a flush at the size bound, and terms
// kept when their statement never reached a database.
#include "routing/userops.h"

#include <gtest/gtest.h>

#include <string>

#include "base/pool.h"
#include "db/db.h"
#include "db/service.h"
#include "support/confbuilder.h"
#include "support/jsonservice.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

using zektest::ConfBuilder;
using zektest::JsonService;

/* Buffers keep their first bytes in place, so an op is filled where it
 * lives. */
void make_op(sql_update_t* op, int userid, const char* col, const char* adds, const char* subs)
{
    *op = {};
    op->userid = userid;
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

TEST(UserOpsTexts, TheServiceBodyAndTheUpdate)
{
    sql_update_t op;
    make_op(&op, 12, "charge_balance", " + 0.0001", " + 3 * 0.05");
    vbuf_t body, sql;
    vbuf_init0(&body);
    vbuf_init0(&sql);
    sql_update_json(&op, &body);
    sql_update_statement(nullptr, &op, &sql);
    EXPECT_EQ(std::string(vbuf_notnull(&body)),
              R"({ "userid": 12, "column": "charge_balance", "adds": " + 0.0001", "subs": " + 3 * 0.05" })");
    EXPECT_EQ(std::string(vbuf_notnull(&sql)),
              "UPDATE zekuser SET charge_balance = charge_balance + 0.0001 - ( + 3 * 0.05 ) WHERE userid=12");
    vbuf_init(&sql);
    free_op(&op);
    make_op(&op, 3, "creditssend", "", " + 1");
    sql_update_statement(nullptr, &op, &sql);
    EXPECT_EQ(std::string(vbuf_notnull(&sql)), "UPDATE zekuser SET creditssend = creditssend - ( + 1 ) WHERE userid=3");
    vbuf_freeptr(&body);
    vbuf_freeptr(&sql);
    free_op(&op);
}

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
        user_ops_shutdown();
        services_stop_all();
        pools_shutdown();
        services_cleanup();
        service_hooks_install(nullptr);
        dynconf3_destroy();
    }
    void use_service(const std::string& url, const char* name = "credits")
    {
        ConfBuilder conf;
        conf.section(CONF_SECTION_SERVICE, name).address(CONF_SERVICE_URL, url.c_str()).end();
        ASSERT_EQ(services_create_all(conf.get()), 0);
        profile.credit_service_name = const_cast<char*>(name);
    }
    void charge(const char* term, user_column_t col = COL_CHARGE_BALANCE)
    {
        user_add_op(&profile, &au, col, nullptr, 0, term, static_cast<int>(std::string(term).size()));
    }
    /* The bodies of the requests to /credits/update, one a line. */
    std::string bodies() const
    {
        std::string out, all = stub.requests();
        size_t at = 0;
        while ((at = all.find("\"body\": \"", at)) != std::string::npos) {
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
    EXPECT_NE(b.find(R"(\"column\": \"creditssend\")"), std::string::npos) << b;
    EXPECT_NE(b.find(R"(\"column\": \"creditslookup\")"), std::string::npos) << b;
    EXPECT_EQ(stub.request_count(), 2);
}

TEST_F(UserOps, TermsPastTheBoundAreWrittenWithoutWaitingForTheLoop)
{
    use_service(stub.url());
    int n = 0;
    while (stub.request_count() == 0 && n < 1000) {
        charge(" + 0.0001");
        n++;
    }
    EXPECT_EQ(stub.request_count(), 1);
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
    use_service(stub.url(), "credits2");
    user_ops_flush(1);
    std::string b = bodies();
    EXPECT_NE(b.find(R"(\"subs\": \" + 0.2\")"), std::string::npos) << b;
    EXPECT_EQ(stub.request_count(), 2);
}

}  // namespace
