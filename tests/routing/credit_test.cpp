// Credit texts without a database: the credit test expressions, the
// corrections after sending and the prices that are refused.
#include "routing/credit.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/refresh.h"
#include "support/logsink.h"

namespace {

class CreditTexts : public ::testing::Test {
protected:
    void SetUp() override { set_default("0.0001"); }
    void TearDown() override { set_default("0.0001"); }
    static void set_default(const char* text)
    {
        vbuf_init(&server_settings.default_charge);
        vbuf_append(&server_settings.default_charge, text);
    }
    static std::string check(int flags, int npdus, const char* colname = nullptr)
    {
        accessuser_t au{};
        au.flags = flags;
        vbuf_t sql;
        vbuf_init0(&sql);
        accessuser_build_creditcheck_sql(&au, npdus, colname, &sql);
        std::string text = vbuf_notnull(&sql);
        vbuf_freeptr(&sql);
        return text;
    }
};

constexpr const char* kBalanceTest =
    "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > charge_balance_postpaid_limit)) "
    "or charge_balance >= ";

TEST_F(CreditTexts, TheCreditExpressionFollowsTheKindOfUser)
{
    struct Case {
        const char* label;
        const char* default_charge;
        int flags, npdus;
        const char* colname;
        std::string want;
    } cases[] = {
        {"creditssend, one part", "0.0001", 0x01, 1, nullptr, "allowpostpaid or creditssend >= 1"},
        {"creditssend, three parts", "0.0001", 0x01, 3, nullptr, "allowpostpaid or creditssend >= 3"},
        {"balance, one part", "0.0001", 0x20, 1, nullptr, std::string(kBalanceTest) + "0.0001 AS cansend"},
        {"balance, three parts", "0.0001", 0x20, 3, nullptr, std::string(kBalanceTest) + "3 * 0.0001 AS cansend"},
        {"balance, no default charge", "", 0x20, 3, nullptr, std::string(kBalanceTest) + "3 AS cansend"},
        {"default charge in shortest form", "0.0500", 0x20, 1, nullptr, std::string(kBalanceTest) + "0.05 AS cansend"},
        {"a column of look-ups", "0.0001", 0x20, 1, "creditslookup", "creditslookup >= 1"},
        {"a column that is no name refuses", "0.0001", 0x20, 1, "1 OR 1=1", "0 >= 1"},
        {"a user of neither kind", "0.0001", 0, 1, nullptr, ""},
    };
    for (const Case& c : cases) {
        set_default(c.default_charge);
        EXPECT_EQ(check(c.flags, c.npdus, c.colname), c.want) << c.label;
    }
}

TEST_F(CreditTexts, ABadDefaultChargeIsLoggedAndTheSmallestChargeApplies)
{
    zektest::LogSink log(LOG_ERROR);
    set_default("1 OR 1=1");
    EXPECT_EQ(check(0x20, 1), std::string(kBalanceTest) + "0.0001 AS cansend");
    EXPECT_EQ(log.count("DEFAULT_CHARGE `1 OR 1=1' is no amount"), 1);
}

TEST_F(CreditTexts, CreditsCorrectionsCarryWholeUnits)
{
    struct Case {
        const char* label;
        int npdus;
        const char* price;
        const char* want;
    } cases[] = {
        {"one credit per part, one part", 1, "1", ""},
        {"one credit per part, three parts", 3, "1", "creditssend = creditssend-2"},
        {"a fraction gives back into the fraction column with its carry", 1, "0.0001",
         "creditssend = creditssend+FLOOR((creditssenddec+999900000)/1000000000), creditssenddec = "
         "(creditssenddec+999900000)-1000000000*FLOOR((creditssenddec+999900000)/1000000000)"},
        {"units and a fraction", 1, "2.5",
         "creditssend = creditssend-1+FLOOR((creditssenddec-500000000)/1000000000), creditssenddec = "
         "(creditssenddec-500000000)-1000000000*FLOOR((creditssenddec-500000000)/1000000000)"},
        {"nothing sent", 0, "0.05", "creditssend = creditssend+1"},
    };
    for (const Case& c : cases) {
        vbuf_t sql;
        vbuf_init0(&sql);
        EXPECT_EQ(accessuser_build_adjust_credits_sql(c.npdus, c.price, &sql), 0) << c.label;
        EXPECT_EQ(std::string(vbuf_notnull(&sql)), c.want) << c.label;
        vbuf_freeptr(&sql);
    }
}

TEST_F(CreditTexts, BalanceCorrectionsGiveTheReserveBackAndTakeThePrice)
{
    struct Case {
        const char* label;
        int npdus;
        const char* price;
        const char* reserved;
        const char* adds;
        const char* subs;
    } cases[] = {
        {"three parts at 0.05", 3, "0.05", "0.0001", " + 0.0001", " + 3 * 0.05"},
        {"one part, reserve of one unit", 1, "0.050", nullptr, " + 1", " + 0.05"},
        {"merged parts reserved each", 2, "0.05", "2 * 0.0001", " + 2 * 0.0001", " + 2 * 0.05"},
        {"nothing acknowledged", 0, "0.05", "0", " + 0", ""},
    };
    for (const Case& c : cases) {
        vbuf_t adds, subs;
        vbuf_init0(&adds);
        vbuf_init0(&subs);
        EXPECT_EQ(accessuser_build_adjust_charge_sql(c.npdus, c.price, c.reserved, &adds, &subs), 0) << c.label;
        EXPECT_EQ(std::string(vbuf_notnull(&adds)), c.adds) << c.label;
        EXPECT_EQ(std::string(vbuf_notnull(&subs)), c.subs) << c.label;
        vbuf_freeptr(&adds);
        vbuf_freeptr(&subs);
    }
}

TEST_F(CreditTexts, PricesThatAreNoAmountNeverReachAStatement)
{
    for (const char* price : {"0.05 OR 1=1", "1;--", "abc", "", "-1", "1.0000000001", "0x10", "1e3", ".5"}) {
        amount_t a{};
        EXPECT_EQ(credit_price_parse(price, &a), -1) << price;
        vbuf_t sql, adds, subs;
        vbuf_init0(&sql);
        vbuf_init0(&adds);
        vbuf_init0(&subs);
        EXPECT_EQ(accessuser_build_adjust_credits_sql(1, price, &sql), -1) << price;
        EXPECT_EQ(accessuser_build_adjust_charge_sql(1, price, "0.0001", &adds, &subs), -1) << price;
        EXPECT_EQ(accessuser_build_adjust_charge_sql(1, "0.05", price, &adds, &subs), -1) << price;
        EXPECT_EQ(vbuf_length(&sql) + vbuf_length(&adds) + vbuf_length(&subs), 0) << price;
        vbuf_freeptr(&sql);
        vbuf_freeptr(&adds);
        vbuf_freeptr(&subs);
    }
    amount_t a{};
    EXPECT_EQ(credit_price_parse(" 1.50 ", &a), 0);
    EXPECT_EQ(a.i, 1);
    EXPECT_EQ(a.d, 500000000);
}

}  // namespace
