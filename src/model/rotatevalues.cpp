/*
 * Scans the text once with a small state machine that splits it into number, unit letter and
 * count, and keeps the letter without judging it. A caller turns the letter into a multiplier
 * afterwards through one of the two unit functions, which share one lookup over different factor
 * tables. An unknown letter therefore passes the parser and is warned about only in that later
 * step.
 */
#include "model/rotatevalues.h"

#include <cctype>
#include <climits>

#include "base/log.h"

namespace {

constexpr long long kCountLimit = 214748365;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The test precedes the multiplication because signed overflow is undefined. 922337203685477580
// followed by 7 gives exactly LLONG_MAX; followed by 8 it saturates, and further digits leave it
// there.
long long add_digit(long long value, char digit)
{
    int d = digit - '0';
    if (value > (LLONG_MAX - d) / 10)
        return LLONG_MAX;
    return value * 10 + d;
}

/* A unit letter's factor, 0 for a letter that is no unit. */
long long time_factor(int lower)
{
    switch (lower) {
    case 's':
        return 1;
    case 'm':
        return 60;
    case 'h':
        return 3600;
    case 'd':
        return 86400;
    case 'w':
        return 604800;
    default:
        return 0;
    }
}

long long size_factor(int lower)
{
    switch (lower) {
    case 'k':
        return 1024;
    case 'm':
        return 1048576;
    case 'g':
        return 1073741824;
    default:
        return 0;
    }
}

long long unit_of(const char* func, int letter, long long (*factor)(int lower))
{
    if (letter == 0)
        return 1;
    // tolower is undefined for negative values other than EOF, hence the cast.
    long long f = factor(std::tolower(static_cast<unsigned char>(letter)));
    if (f > 0)
        return f;
    xlog(LOG_WARNING, "%s: unknown unit '%c'\n", func, letter);
    return 1;
}

}  // namespace

int dynconf_parse_rotate_values(const char* keyword, const char* text, long long values[2], int* count, int* unit)
{
    values[0] = 0;
    values[1] = 0;
    if (!text)
        text = "";
    // States: 0 before the first number, 1 inside it, 2 after its unit or a blank, 3 after the
    // colon, 4 inside the count. "500M:5" passes through all five. Text may end in any state:
    // empty text gives 0, and "5:" gives two values with a count of 0.
    int state = 0;
    int letter = 0;
    int nvalues = 1;
    int i = 0;
    bool ok = true;
    for (; ok && text[i]; i++) {
        char c = text[i];
        switch (state) {
        case 0:
            if (is_digit(c)) {
                values[0] = c - '0';
                state = 1;
            } else if (!is_blank(c)) {
                ok = false;
            }
            break;
        case 1:
            if (is_digit(c)) {
                values[0] = add_digit(values[0], c);
            } else if (c == ':') {
                nvalues = 2;
                state = 3;
            } else if (std::isalpha(static_cast<unsigned char>(c)) || is_blank(c)) {
                // "0" and "0:5" pass, "0M" does not.
                if (values[0] == 0) {
                    ok = false;
                    break;
                }
                // A blank ends the number too, so the unit must touch it: "10 M" fails in state 2.
                if (!is_blank(c))
                    letter = c;
                state = 2;
            } else {
                ok = false;
            }
            break;
        case 2:
            if (c == ':') {
                nvalues = 2;
                state = 3;
            } else if (!is_blank(c)) {
                ok = false;
            }
            break;
        case 3:
            if (is_digit(c)) {
                values[1] = c - '0';
                state = 4;
            } else if (!is_blank(c)) {
                ok = false;
            }
            break;
        default:
            // Checked before the digit is added: 214748364 still takes a 9, giving 2147483649.
            if (is_digit(c) && values[1] < kCountLimit)
                values[1] = values[1] * 10 + (c - '0');
            else
                ok = false;
            break;
        }
        // Leaves before i advances, so i indexes the refused character: "500M;5" is logged as
        // "500M***;5".
        if (!ok)
            break;
    }
    if (!ok) {
        xlog(LOG_WARNING, "%s: Syntax error in %s: %.*s***%s\n", __func__, keyword ? keyword : "", i, text, text + i);
        return -1;
    }
    if (unit)
        *unit = letter;
    if (count)
        *count = nvalues;
    return 0;
}

long long dynconf_time_unit(int letter) { return unit_of(__func__, letter, time_factor); }

long long dynconf_size_unit(int letter) { return unit_of(__func__, letter, size_factor); }
