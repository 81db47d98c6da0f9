/*
 * Does the arithmetic on amount_t. Sums and products are formed in 64-bit integers and pass
 * through split_units, which carries whole units out of the fraction and brings the result back
 * into the two parts. Parsing, negation and comparison work on the parts directly. No state is
 * kept between calls.
 */
#include "routing/amount.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "base/log.h"

namespace {

/* Splits a count of 10^-9 units into the two parts, clamping an integer
 * part beyond 32 bits; op names the operation in the ERROR line. */
void split_units(int64_t whole, int64_t fraction, amount_t* out, const char* op)
{
    // The carry relies on both arguments having the same sign. For 1.5 times 3, whole is 3 and
    // fraction 1500000000, which gives 4 and 500000000.
    whole += fraction / AMOUNT_UNIT;
    fraction %= AMOUNT_UNIT;
    if (whole > INT_MAX || whole < INT_MIN) {
        xlog(LOG_ERROR, "%s: result %lld leaves the range of an amount, clamped\n", op, static_cast<long long>(whole));
        bool negative = whole < 0;
        out->i = negative ? INT_MIN : INT_MAX;
        out->d = negative ? -(AMOUNT_UNIT - 1) : AMOUNT_UNIT - 1;
        return;
    }
    out->i = static_cast<int>(whole);
    out->d = static_cast<int>(fraction);
}

/* The fraction digits after the point: at most nine, scaled to nine; -1
 * for more. */
int parse_fraction(const char* p, int* fraction)
{
    int value = 0;
    int digits = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        if (++digits > 9)
            return -1;
        value = value * 10 + (*p - '0');
    }
    // Missing digits count as zeros on the right: "5" leaves the first loop as 5 with one digit
    // and becomes 500000000.
    for (; digits < 9; digits++)
        value *= 10;
    *fraction = value;
    return 0;
}

}  // namespace

int amount_parseptr(amount_t* amount, const char* text)
{
    if (amount == nullptr)
        return -1;
    amount->i = 0;
    amount->d = 0;
    if (text == nullptr)
        return 0;
    char* end = nullptr;
    errno = 0;
    long long whole = strtoll(text, &end, 10);
    if (errno == ERANGE || whole > INT_MAX || whole < INT_MIN)
        return -1;
    int fraction = 0;
    if (*end == '.' && parse_fraction(end + 1, &fraction) != 0)
        return -1;
    // The sign is read from the text because strtoll returns plain 0 for "-0.25", which would lose
    // the minus of the fraction.
    const char* sign = text;
    while (isspace(static_cast<unsigned char>(*sign)))
        sign++;
    amount->i = static_cast<int>(whole);
    amount->d = *sign == '-' ? -fraction : fraction;
    return 0;
}

int amount_parse(amount_t* amount, const vbuf_t* text)
{
    if (amount == nullptr)
        return -1;
    return amount_parseptr(amount, text != nullptr ? vbuf_tostring(text) : nullptr);
}

void amount_neg(amount_t* amount)
{
    if (amount == nullptr)
        return;
    /* The most negative integer part has no positive counterpart. */
    amount->i = amount->i == INT_MIN ? INT_MAX : -amount->i;
    amount->d = -amount->d;
}

void amount_add(amount_t* sum, const amount_t* amount)
{
    if (sum == nullptr || amount == nullptr)
        return;
    // Two amounts in units of 10^-9 fit 64 bits. One division of the total settles mixed signs:
    // 1.5 plus -0.75 is 750000000 units, so 0 and 750000000.
    int64_t total = static_cast<int64_t>(sum->i) * AMOUNT_UNIT + sum->d + static_cast<int64_t>(amount->i) * AMOUNT_UNIT +
                    amount->d;
    split_units(total / AMOUNT_UNIT, total % AMOUNT_UNIT, sum, __func__);
}

void amount_multiply(const amount_t* amount, int factor, amount_t* result)
{
    if (result == nullptr)
        return;
    // The result is cleared before amount is read, so the two must be different objects.
    result->i = 0;
    result->d = 0;
    if (amount == nullptr || factor == 0)
        return;
    split_units(static_cast<int64_t>(factor) * amount->i, static_cast<int64_t>(factor) * amount->d, result, __func__);
}

int amount_cmp(const amount_t* amount, int i, int d)
{
    if (amount == nullptr)
        return 0;
    // Comparing part by part works only if i and d also share one sign: -2.5 against -2 has equal
    // integer parts, and -500000000 below 0 gives -1.
    if (amount->i != i)
        return amount->i < i ? -1 : 1;
    if (amount->d != d)
        return amount->d < d ? -1 : 1;
    return 0;
}
