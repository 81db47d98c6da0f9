/*
 * Reads XML date-times and durations into struct tm and adds one to the other. xml_parse_date
 * looks for a "P" behind an optional minus sign and passes the text either to the duration reader
 * or to xml_parse_time2. Both fill the same structure, with calendar fields in one case and signed
 * counts in the other, so the relative flag must be read before tm is used. The duration reader is
 * a loop over single characters that collects a number in its state and stores it when the
 * designator arrives. xml_dateadd works on the fields alone and applies no zone.
 */
#include "internet/mime/xmldate.h"

#include <ctype.h>
#include <stdio.h>

#include <cstring>

#include "base/log.h"

namespace {

/* Counts beyond this are no validity any message needs; the limit keeps
 * every sum far from overflow. */
constexpr int kMaxCount = 100000000;

/* The state of the duration reader. */
struct dateinfo_t {
    int timepart;   /* "T" was read */
    int decimalpart; /* "." was read */
    int negvalue;   /* the sign of the field being read */
    int negdefault; /* the whole duration is negative */
    int value;      /* the number being read */
    int fieldseen;  /* rank of the last field: 0 none, 1 years .. 6 seconds */
    double divisor; /* the fraction of the seconds, read and not used */
    double dvalue;
};

// Prepares for the next number. The sign returns to that of the whole duration, so a minus before
// one count does not spread to the next; timepart stays, since "T" holds to the end.
void reset(dateinfo_t* state, int rank)
{
    state->fieldseen = rank;
    state->value = 0;
    state->decimalpart = 0;
    state->divisor = 1;
    state->dvalue = 0;
    state->negvalue = state->negdefault;
}

// 400 * 365 days plus 97 leap days; the calendar repeats after this span.
constexpr long long kDaysPer400Years = 146097;

// month runs from 1 to 12, not from 0 as in struct tm. 2000 and 2024 give February 29 days, 1900
// gives 28.
int maxdays(long long year, long long month)
{
    switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    case 2:
        return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 29 : 28;
    default:
        return 31;
    }
}

/* Quotient rounded towards minus infinity, and the matching modulo. */
long long fquot(long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// For a positive b the result lies in 0 to b - 1 even when a is negative: fquot(-1, 12) is -1 and
// fmodulo(-1, 12) is 11, where the plain operators give 0 and -1.
long long fmodulo(long long a, long long b) { return a - fquot(a, b) * b; }

/* Seconds east of universal time of a zone designator "+hh:mm",
 * "-hh:mm" or "+hhmm"; 0 for "Z", none, or anything else. */
long zone_offset(const char* rest)
{
    // The fraction of a second stands before the zone and must be skipped to reach the sign.
    if (*rest == '.')
        for (rest++; isdigit(static_cast<unsigned char>(*rest));)
            rest++;
    if (*rest != '+' && *rest != '-')
        return 0;
    int hh = 0, mm = 0;
    // "+0530" stops the first format at the missing colon with one value, so the second format
    // reads it again as 5 and 30.
    if (sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2 && sscanf(rest + 1, "%2d%2d", &hh, &mm) != 2)
        return 0;
    long seconds = hh * 3600L + mm * 60L;
    return *rest == '-' ? -seconds : seconds;
}

int set_field(dateinfo_t* state, int* field, int rank, const char* name)
{
    *field = state->negvalue ? -state->value : state->value;
    xlog(LOG_DEBUG2, "xml_parse_date: Set %s to %d\n", name, *field);
    reset(state, rank);
    return 0;
}

int invalid_field(const char* name, int pos, const char* text)
{
    xlog(LOG_DEBUG, "xml_parse_date: Invalid %s field at position %d in `%s'\n", name, pos, text);
    return -1;
}

int invalid_char(char c, int pos, const char* text)
{
    xlog(LOG_DEBUG, "xml_parse_date: Invalid char '%c' at position %d in `%s'\n", c, pos, text);
    return -1;
}

/* Reads the designators after "P"; p points at the "P". */
int parse_duration(const char* text, const char* p, struct tm* tm, int negative)
{
    dateinfo_t state = {};
    state.negdefault = negative;
    reset(&state, 0);
    bool done = false;
    for (p++; *p && !done; p++) {
        int pos = static_cast<int>(p - text);
        char c = *p;
        if (isdigit(static_cast<unsigned char>(c))) {
            // Digits behind the point leave value alone, so "PT1.5S" counts one second.
            if (state.decimalpart) {
                state.divisor *= 10;
                state.dvalue += (c - '0') / state.divisor;
            } else if (state.value > kMaxCount / 10) {
                xlog(LOG_DEBUG, "xml_parse_date: Number too large at position %d in `%s'\n", pos, text);
                return -1;
            } else {
                // The test above admits at most 10000000 here, so the result is at most 100000009
                // and fits an int.
                state.value = state.value * 10 + (c - '0');
            }
            continue;
        }
        switch (c) {
        case '.':
            state.decimalpart = 1;
            break;
        case '-':
            // Reverses the sign of the whole duration for this count: "P-3D" gives -3 days and
            // "-P-3D" gives 3.
            state.negvalue = !state.negdefault;
            break;
        case 'T':
            if (state.timepart)
                return invalid_char(c, pos, text);
            state.timepart = 1;
            break;
        case 'Y':
            if (state.timepart)
                return invalid_char(c, pos, text);
            // Ranks keep the designators in order: in "P1M2Y" the month has set rank 2, so the
            // year is refused.
            if (state.fieldseen > 1)
                return invalid_field("YEAR", pos, text);
            set_field(&state, &tm->tm_year, 1, "year");
            break;
        case 'M':
            // "M" means months before "T" and minutes after it: "P2M" is two months, "PT2M" two
            // minutes.
            if (!state.timepart) {
                if (state.fieldseen > 2)
                    return invalid_field("MONTH", pos, text);
                set_field(&state, &tm->tm_mon, 2, "month");
            } else {
                if (state.fieldseen > 5)
                    return invalid_field("MINUTE", pos, text);
                set_field(&state, &tm->tm_min, 5, "minute");
            }
            break;
        case 'D':
            if (state.timepart)
                return invalid_char(c, pos, text);
            if (state.fieldseen > 3)
                return invalid_field("DAY", pos, text);
            set_field(&state, &tm->tm_mday, 3, "day");
            break;
        case 'H':
            if (!state.timepart)
                return invalid_char(c, pos, text);
            set_field(&state, &tm->tm_hour, 4, "hour");
            break;
        case 'S':
            if (!state.timepart)
                return invalid_char(c, pos, text);
            if (state.fieldseen > 6)
                return invalid_field("SECOND", pos, text);
            set_field(&state, &tm->tm_sec, 6, "seconds");
            break;
        case 'Z':
            done = true;
            break;
        case 'P':
            return invalid_char('-', pos, text);
        default:
            xlog(LOG_DEBUG, "xml_parse_date: Invalid char %c (0x%02x) at position %d in `%s'\n", c,
                 static_cast<unsigned char>(c), pos, text);
            return -1;
        }
    }
    // A "T" with no time field after it, as in "P1DT", is only logged; the counts read so far
    // stand.
    if (state.timepart && state.fieldseen < 4)
        xlog(LOG_DEBUG, "xml_parse_date: Invalid field designator 'T' at position %d in `%s' (ignored)\n",
             static_cast<int>(std::strlen(text)), text);
    return 0;
}

}  // namespace

time_t xml_parse_time2(const char* text, struct tm* tm)
{
    if (!text)
        return -1;
    int year = 0, month = 0, day = 0, hh = 0, mm = 0, ss = 0, used = 0;
    // %n stores where the seconds end, which is where zone_offset starts. It does not add to n,
    // and used is set only when all six values were read.
    int n = sscanf(text, "%d-%d-%dT%d:%d:%2d%n", &year, &month, &day, &hh, &mm, &ss, &used);
    xlog(LOG_DEBUG2, "%s: Parsed '%s', got %d values\n", __func__, text, n);
    if (n < 6)
        return -1;
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hh;
    fields.tm_min = mm;
    fields.tm_sec = ss;
    // Copied before timegm, which normalizes its argument: for 30 February 2025 the caller gets
    // the day as read, while the instant is that of 2 March.
    if (tm)
        *tm = fields;
    return timegm(&fields) - zone_offset(text + used);
}

time_t xml_parse_time(const char* text) { return xml_parse_time2(text, nullptr); }

// relative must not be NULL, nor tm when the text is a duration. Empty or NULL text leaves both
// untouched.
int xml_parse_date(const char* text, struct tm* tm, int* relative)
{
    if (!text || !*text)
        return -1;
    int negative = text[0] == '-';
    const char* p = text + negative;
    if (*p != 'P') {
        *relative = 0;
        return xml_parse_time2(text, tm) == -1 ? -1 : 0;
    }
    *relative = 1;
    *tm = {};
    return parse_duration(text, p, tm, negative);
}

void xml_dateadd(const struct tm* start, const struct tm* duration, struct tm* result)
{
    // Months are added first, counted from 1: November plus 3 gives t = 14, so month 2 of the next
    // year.
    long long t = start->tm_mon + 1LL + duration->tm_mon;
    long long month = fmodulo(t - 1, 12) + 1;
    long long year = start->tm_year + 1900LL + duration->tm_year + fquot(t - 1, 12);

    // Carries may be negative: 5 seconds minus 10 gives t = -5, so 55 seconds and a carry of -1
    // minute.
    t = static_cast<long long>(start->tm_sec) + duration->tm_sec;
    long long seconds = fmodulo(t, 60);
    long long carry = fquot(t, 60);
    t = start->tm_min + duration->tm_min + carry;
    long long minutes = fmodulo(t, 60);
    carry = fquot(t, 60);
    t = start->tm_hour + duration->tm_hour + carry;
    long long hours = fmodulo(t, 24);
    carry = fquot(t, 24);

    long long days = maxdays(year, month);
    // The day is clamped to the new month before days are added. 31 January 2025 plus one month
    // and one day is first 28 February, then 1 March.
    long long day = start->tm_mday < 1 ? 1 : start->tm_mday > days ? days : start->tm_mday;
    day += duration->tm_mday + carry;

    /* Whole cycles of 400 years first, so that a long duration costs no
     * more steps than a short one. */
    year += 400 * fquot(day - 1, kDaysPer400Years);
    // Leaves day within 1 to 146097, so the loop below takes fewer than 4800 month steps. Day 0
    // becomes day 146097 of a cycle begun 400 years earlier, which is the last day of the
    // preceding month.
    day = fmodulo(day - 1, kDaysPer400Years) + 1;
    for (;;) {
        int step;
        if (day < 1) {
            day += maxdays(month == 1 ? year - 1 : year, month == 1 ? 12 : month - 1);
            step = -1;
        } else if (day > maxdays(year, month)) {
            day -= maxdays(year, month);
            step = 1;
        } else {
            break;
        }
        // Wraps the year as well: December plus one gives t = 13, so month 1 and one year more.
        t = month + step;
        month = fmodulo(t - 1, 12) + 1;
        year += fquot(t - 1, 12);
    }

    *result = {};
    // Only local values are read from here on, so result may be the same structure as start or
    // duration.
    result->tm_year = static_cast<int>(year - 1900);
    result->tm_mon = static_cast<int>(month - 1);
    result->tm_mday = static_cast<int>(day);
    result->tm_hour = static_cast<int>(hours);
    result->tm_min = static_cast<int>(minutes);
    result->tm_sec = static_cast<int>(seconds);
}
