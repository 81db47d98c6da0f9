// Credit amounts: parsing, negation, sums and products, each checked
// against bc's exact decimal arithmetic; texts that fail; clamping.
#include "routing/amount.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/logsink.h"

namespace {

int64_t units(const amount_t& a)
{
    return static_cast<int64_t>(a.i) * AMOUNT_UNIT + a.d;
}

// bc's value of the expression in 10^-9 units (truncated toward zero).
int64_t bc_units(const std::string& expression)
{
    std::string cmd = "echo 'scale=0; (" + expression + ") * 1000000000 / 1' | BC_LINE_LENGTH=0 bc";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char line[128] = {};
    EXPECT_NE(fgets(line, sizeof(line), p), nullptr) << expression;
    pclose(p);
    return std::stoll(line);
}

// The parts agree in sign, and the fraction stays below one unit.
void expect_well_formed(const amount_t& a, const std::string& label)
{
    EXPECT_FALSE(a.i > 0 && a.d < 0) << label;
    EXPECT_FALSE(a.i < 0 && a.d > 0) << label;
    EXPECT_LT(a.d, AMOUNT_UNIT) << label;
    EXPECT_GT(a.d, -AMOUNT_UNIT) << label;
}

amount_t parsed(const char* text)
{
    amount_t a{};
    EXPECT_EQ(amount_parseptr(&a, text), 0) << text;
    return a;
}

struct ArithmeticCase {
    const char* label;
    char op; // 'p' parse, 'n' negate, '+' add, '*' multiply
    const char* a;
    const char* b; // second amount, or the factor
    const char* bc; // bc's expression of the same result
};

const ArithmeticCase kArithmetic[] = {
    {"one and a half", 'p', "1.5", nullptr, "1.5"},
    {"negative with fraction", 'p', "-3.25", nullptr, "-3.25"},
    {"negative below one", 'p', "-0.25", nullptr, "-0.25"},
    {"whole number", 'p', "7", nullptr, "7"},
    {"smallest unit", 'p', "0.000000001", nullptr, "0.000000001"},
    {"nine digits", 'p', "123.456789012", nullptr, "123.456789012"},
    {"leading blanks and sign", 'p', "  +42.1", nullptr, "42.1"},
    {"largest integer part", 'p', "2147483647.999999999", nullptr, "2147483647.999999999"},
    {"negate", 'n', "2.5", nullptr, "-2.5"},
    {"negate negative fraction", 'n', "-0.75", nullptr, "0.75"},
    {"half and half", '+', "0.5", "0.5", "0.5 + 0.5"},
    {"price minus one", '+', "0.0001", "-1", "0.0001 - 1"},
    {"carry over", '+', "1.999999999", "0.000000001", "1.999999999 + 0.000000001"},
    {"signs cancel", '+', "-2.5", "2.5", "-2.5 + 2.5"},
    {"negative sum", '+', "-1.3", "0.2", "-1.3 + 0.2"},
    {"tiny price thrice", '*', "0.0001", "3", "0.0001 * 3"},
    {"fraction carries", '*', "0.6", "3", "0.6 * 3"},
    {"negative factor", '*', "2.5", "-3", "2.5 * -3"},
    {"negative amount", '*', "-0.333333333", "7", "-0.333333333 * 7"},
    {"large product", '*', "1000.123456789", "2000000", "1000.123456789 * 2000000"},
};

TEST(Amount, AgreesWithBc)
{
    for (const auto& c : kArithmetic) {
        amount_t a = parsed(c.a);
        amount_t r{};
        switch (c.op) {
        case 'p':
            r = a;
            break;
        case 'n':
            r = a;
            amount_neg(&r);
            break;
        case '+': {
            r = a;
            amount_t b = parsed(c.b);
            amount_add(&r, &b);
            break;
        }
        case '*':
            amount_multiply(&a, std::stoi(c.b), &r);
            break;
        }
        EXPECT_EQ(units(r), bc_units(c.bc)) << c.label;
        expect_well_formed(r, c.label);
    }
}

TEST(Amount, PartsOfDocumentedExamples)
{
    struct {
        const char* text;
        int i, d;
    } cases[] = {{"1.5", 1, 500000000}, {"-3.25", -3, -250000000}, {"-0.25", 0, -250000000},
                 {"7", 7, 0},           {"abc", 0, 0},               {".5", 0, 500000000},
                 {"12abc", 12, 0},      {"3.", 3, 0},               {"", 0, 0}};
    for (const auto& c : cases) {
        amount_t a = parsed(c.text);
        EXPECT_EQ(a.i, c.i) << c.text;
        EXPECT_EQ(a.d, c.d) << c.text;
    }
}

TEST(Amount, RefusedTexts)
{
    for (const char* text : {"1.0000000001", "0.1234567890", "2147483648", "-2147483649", "99999999999999999999"}) {
        amount_t a{5, 5};
        EXPECT_EQ(amount_parseptr(&a, text), -1) << text;
        EXPECT_EQ(units(a), 0) << text;
    }
    EXPECT_EQ(amount_parseptr(nullptr, "1"), -1);
    EXPECT_EQ(amount_parse(nullptr, nullptr), -1);
    amount_t a{1, 1};
    EXPECT_EQ(amount_parseptr(&a, nullptr), 0);
    EXPECT_EQ(units(a), 0);
}

TEST(Amount, SumsAndProductsBeyondRangeClamp)
{
    zektest::LogSink log;
    amount_t big = parsed("2000000000.5");
    amount_t sum = big;
    amount_add(&sum, &big);
    EXPECT_EQ(sum.i, INT_MAX);
    EXPECT_EQ(sum.d, AMOUNT_UNIT - 1);

    amount_t product{};
    amount_multiply(&big, -3, &product);
    EXPECT_EQ(product.i, INT_MIN);
    EXPECT_EQ(product.d, -(AMOUNT_UNIT - 1));
    EXPECT_EQ(log.count("leaves the range of an amount"), 2);
}

TEST(Amount, NullArgumentsAndCompare)
{
    amount_t a = parsed("2.5");
    amount_add(&a, nullptr);
    amount_add(nullptr, &a);
    amount_neg(nullptr);
    EXPECT_EQ(units(a), 2500000000);
    amount_t r{9, 9};
    amount_multiply(nullptr, 3, &r);
    EXPECT_EQ(units(r), 0);
    r = {9, 9};
    amount_multiply(&a, 0, &r);
    EXPECT_EQ(units(r), 0);
    amount_multiply(&a, 2, nullptr);

    EXPECT_EQ(amount_cmp(&a, 2, 500000000), 0);
    EXPECT_EQ(amount_cmp(&a, 3, 0), -1);
    EXPECT_EQ(amount_cmp(&a, 2, 400000000), 1);
    EXPECT_EQ(amount_cmp(nullptr, 5, 0), 0);
    amount_t neg = parsed("-0.25");
    EXPECT_EQ(amount_cmp(&neg, 0, 0), -1);
}

}  // namespace
