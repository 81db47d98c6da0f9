/*
 * Converts times to and from the texts that SMSC protocols exchange, reads the interval clock,
 * sleeps, and does arithmetic on struct timeval and on microsecond words. calc_prototime writes
 * stamps and calc_parsetime reads them, each choosing the form by protocol. The parsers that read
 * a date fill a struct tm with the year less 1900 and the month less 1, then let the zone
 * conversions turn it into seconds. Text that does not match gives 0. The state kept here is the
 * hook table, whose protocol name goes into a debug line.
 */
#include "base/timeutil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>

#include "base/hooks.h"
#include "base/log.h"
#include "base/zonetime.h"

namespace {

// All slots start out NULL, so a reader has to test a slot before calling it, as calc_parsetime
// does.
timeutil_hooks_t installed_hooks = {};

/* Seconds of the units of an SMPP relative time: its years and months are
 * of fixed length, so a duration survives the round trip. */
constexpr long SMPP_YEAR_SECS = 372L * 86400;
constexpr long SMPP_MONTH_SECS = 31L * 86400;

/* A two-digit year: below 70 is 2000 to 2069, else 1970 to 1999. */
int year_from_two_digits(int year)
{
    // The window turns 69 into 2069 and 70 into 1970.
    if (year < 70)
        return year + 2000;
    if (year < 100)
        return year + 1900;
    // A value of 100 or more counts as a full year already, such as 1999 from the 14-character
    // SMPP form.
    return year;
}

/* n fields of two decimal digits each from text. */
bool read_digit_pairs(const char* text, int n, int* fields)
{
    for (int i = 0; i < n; i++) {
        char hi = text[2 * i];
        // The second character is read only when the first is not the terminator, so a text
        // shorter than 2 * n is never read past its end; the terminator then fails the digit test
        // below.
        char lo = hi != '\0' ? text[2 * i + 1] : '\0';
        if (hi < '0' || hi > '9' || lo < '0' || lo > '9')
            return false;
        fields[i] = (hi - '0') * 10 + (lo - '0');
    }
    return true;
}

time_t local_seconds(struct tm* tm)
{
    // The conversion reports failure as -1, which becomes 0 here, so that callers have a single
    // value for "no time".
    time_t secs = time_mklocal(tm);
    return secs == static_cast<time_t>(-1) ? 0 : secs;
}

/* "YYMMDDhhmmsstnnR": a duration from now. */
time_t smpp_relative(const char* text)
{
    // The caller has already checked the length of 16 and the final R. Only the first twelve
    // characters are read; the tenths and the two digits before the R do not affect the result.
    int f[6];
    if (!read_digit_pairs(text, 6, f))
        return 0;
    // "000001020000000R" holds 1 day and 2 hours: 86400 + 7200 = 93600 seconds from now.
    long duration = f[0] * SMPP_YEAR_SECS + f[1] * SMPP_MONTH_SECS + f[2] * 86400L + f[3] * 3600L + f[4] * 60L + f[5];
    return xgetsecs2(__func__) + duration;
}

/* "YYMMDDhhmmsstnnp": a time in the zone nn quarter hours ahead of (p
 * "+") or behind (p "-") UTC. */
time_t smpp_absolute(const char* text)
{
    int f[6];
    int quarters = 0;
    // The tenths character must be a digit but its value is dropped. The fixed positions 12 to 15
    // rely on the length of 16 that parse_smpp checked.
    if (!read_digit_pairs(text, 6, f) || text[12] < '0' || text[12] > '9' || !read_digit_pairs(text + 13, 1, &quarters))
        return 0;
    struct tm tm {};
    tm.tm_year = year_from_two_digits(f[0]) - 1900;
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    // The fields are first converted as if they were UTC, and the named zone is taken out
    // afterwards, so the local zone of this host plays no part.
    time_t utc = time_mkutc(&tm);
    long offset = quarters * 900L;
    // A zone ahead of UTC shows a later clock, so its offset is subtracted: 12:00 with "08+" is 8
    // * 900 = 7200 seconds ahead, hence 10:00 UTC.
    return text[15] == '+' ? utc - offset : utc + offset;
}

/* The fields of an SMPP date without zone: YYYYMMDDhhmmss (14
 * characters) or YYMMDDhhmm. Receipts quote one or two per message: a
 * text of digits only is read directly, to the same fields the scan
 * reads; anything else goes through the scan. */
bool smpp_local_fields(const char* ptr, size_t len, int* year, int* month, struct tm* tm)
{
    // The long form is read as seven pairs because its year takes two of them: "2024" gives 20 and
    // 24, then 20 * 100 + 24.
    int f[7];
    if (len == 14 && read_digit_pairs(ptr, 7, f)) {
        *year = f[0] * 100 + f[1];
        *month = f[2];
        tm->tm_mday = f[3];
        tm->tm_hour = f[4];
        tm->tm_min = f[5];
        tm->tm_sec = f[6];
        return true;
    }
    // Five fields are enough here; when the seconds cannot be read, tm_sec keeps the 0 of the
    // caller's cleared struct.
    if (len == 14)
        return std::sscanf(ptr, "%04d%02d%02d%02d%02d%02d", year, month, &tm->tm_mday, &tm->tm_hour, &tm->tm_min,
                           &tm->tm_sec) >= 5;
    // The short form has no length test: ten leading digits suffice and whatever follows them is
    // not read.
    if (read_digit_pairs(ptr, 5, f)) {
        *year = f[0];
        *month = f[1];
        tm->tm_mday = f[2];
        tm->tm_hour = f[3];
        tm->tm_min = f[4];
        return true;
    }
    return std::sscanf(ptr, "%02d%02d%02d%02d%02d", year, month, &tm->tm_mday, &tm->tm_hour, &tm->tm_min) >= 5;
}

time_t parse_smpp(const char* ptr)
{
    size_t len = std::strlen(ptr);
    // The length is tested before position 15 is looked at, and both helpers depend on it. A
    // 16-character text with another ending goes on to the form without zone.
    if (len == 16 && ptr[15] == 'R')
        return smpp_relative(ptr);
    if (len == 16 && (ptr[15] == '+' || ptr[15] == '-'))
        return smpp_absolute(ptr);
    struct tm tm {};
    int year = 0;
    int month = 0;
    if (!smpp_local_fields(ptr, len, &year, &month, &tm))
        return 0;
    if (year > 2000)
        year -= 2000;
    tm.tm_year = year_from_two_digits(year) - 1900;
    tm.tm_mon = month - 1;
    return local_seconds(&tm);
}

/* Day-first (UCP) or year-first (CIMD2) six two-digit fields. */
time_t parse_six_fields(const char* ptr, bool day_first)
{
    int a = 0;
    int month = 0;
    int c = 0;
    struct tm tm {};
    // All six fields are required. The first and third are day and year or year and day, so they
    // get neutral names until the order is applied: 31, 12, 24 day-first and 24, 12, 31 year-first
    // are the same date.
    if (std::sscanf(ptr, "%02d%02d%02d%02d%02d%02d", &a, &month, &c, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return 0;
    tm.tm_mday = day_first ? a : c;
    tm.tm_year = year_from_two_digits(day_first ? c : a) - 1900;
    tm.tm_mon = month - 1;
    return local_seconds(&tm);
}

time_t parse_text(const char* ptr)
{
    int year = 0;
    int month = 0;
    struct tm tm {};
    // This is the form the default case of calc_prototime writes; the year has all four digits and
    // needs no century window.
    if (std::sscanf(ptr, "%04d-%02d-%02d %02d:%02d:%02d", &year, &month, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return 0;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    return local_seconds(&tm);
}

/* Two digits per field (the last two of a year); swapped: units first,
 * the semi-octet order of GSM. */
void append_fields(vbuf_t* vbuf, const int* fields, int n, bool swapped)
{
    for (int i = 0; i < n; i++) {
        // The remainder cuts a full year to its last two digits: 2024 gives 24, written "24", or
        // "42" when swapped.
        int value = fields[i] % 100;
        char tens = static_cast<char>('0' + value / 10);
        char units = static_cast<char>('0' + value % 10);
        const char two[2] = {swapped ? units : tens, swapped ? tens : units};
        vbuf_append2(vbuf, two, 2);
    }
}

void append_smpp_zone(vbuf_t* vbuf, const struct tm* tm)
{
    // tm_gmtoff is in seconds east of UTC. The sign goes after the digits, so the magnitude is
    // printed apart from it: 19800 gives "22+" and -18000 gives "20-".
    long quarters = tm->tm_gmtoff / 900;
    char zone[24];
    std::snprintf(zone, sizeof(zone), "%02ld%c", quarters < 0 ? -quarters : quarters, quarters < 0 ? '-' : '+');
    vbuf_append(vbuf, zone);
}

void append_smpp_relative(vbuf_t* vbuf, time_t secs)
{
    // The mask keeps the value between 0 and 2147483647, which is at most 66 of these years, so
    // the year always fits in two digits.
    long left = static_cast<long>(static_cast<uint32_t>(secs) & 0x7FFFFFFFu);
    int fields[6];
    fields[0] = static_cast<int>(left / SMPP_YEAR_SECS);
    left %= SMPP_YEAR_SECS;
    // A year is exactly twelve of these months, so the remainder yields a month count from 0 to
    // 11. For 93600 seconds the fields come out as 0, 0, 1, 2, 0, 0.
    fields[1] = static_cast<int>(left / SMPP_MONTH_SECS);
    left %= SMPP_MONTH_SECS;
    fields[2] = static_cast<int>(left / 86400);
    left %= 86400;
    fields[3] = static_cast<int>(left / 3600);
    left %= 3600;
    fields[4] = static_cast<int>(left / 60);
    fields[5] = static_cast<int>(left % 60);
    append_fields(vbuf, fields, 6, false);
    // Zero tenths and zero zone digits fill the text up to the 16 characters by which parse_smpp
    // recognises the form.
    vbuf_append(vbuf, "000R");
}

} // namespace

/* Clock. */

void xgettime(time_t* secs, int* msecs)
{
    int usecs = 0;
    xgettime2(secs, &usecs);
    if (msecs != nullptr)
        *msecs = usecs / 1000;
}

time_t get_timing_secs(void)
{
    struct timespec ts {};
    // The raw clock comes first because adjustments of the clock rate do not touch it. The other
    // two stand in only when a call fails, so results are fit for differences and not for dates.
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) == 0 || clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
        return ts.tv_sec;
    return time(nullptr);
}

void xpause(unsigned int ms)
{
    if (ms == 0)
        return;
    struct timeval tv {};
    tv.tv_sec = ms / 1000;
    // tv_usec has to stay below a million, so whole seconds are split off first: 1500 ms becomes 1
    // second and 500000 microseconds.
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    /* Linux leaves the time not slept in tv when a signal interrupts. */
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
    }
}

void gettimestamp(vbuf_t* vbuf, time_t tid)
{
    if (vbuf == nullptr)
        return;
    // Since 0 means now, the epoch itself cannot be printed.
    time_t secs = tid != 0 ? tid : xgetsecs2(__func__);
    struct tm tm {};
    time_localtime(secs, &tm);
    char text[32];
    std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    vbuf_append(vbuf, text);
}

void timeutil_hooks_install(const timeutil_hooks_t* hooks) { hooks_install(installed_hooks, hooks); }

// The pointer leads to the live table, so a later install shows through it.
const timeutil_hooks_t* timeutil_get_hooks(void) { return &installed_hooks; }

/* Protocol time stamps. */

void calc_prototime(vbuf_t* vbuf, time_t secs, protocol_t protocol, const char* tz, int flags)
{
    if (vbuf == nullptr)
        return;
    // A duration must not go through the local time conversion, so it leaves before that; tz has
    // no effect on it.
    if (protocol == PROTOCOL_SMPP && (flags & PROTOTIME_RELATIVE) != 0) {
        append_smpp_relative(vbuf, secs);
        return;
    }
    struct tm tm {};
    time_localtime(secs, &tm);
    int year = tm.tm_year + 1900;
    int month = tm.tm_mon + 1;
    switch (protocol) {
    case PROTOCOL_UCP: {
        const int fields[] = {tm.tm_mday, month, year, tm.tm_hour, tm.tm_min, tm.tm_sec};
        // Seconds are the last field, so a count of 5 simply leaves them off.
        append_fields(vbuf, fields, (flags & PROTOTIME_SECONDS) != 0 ? 6 : 5, false);
        break;
    }
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP: {
        const int fields[] = {year, month, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        append_fields(vbuf, fields, 6, false);
        // CIMD2 ends after the twelve digits. SMPP goes on with one digit of tenths and the zone,
        // 16 characters in all with a three-character zone, the length smpp_absolute needs. A tz
        // replaces only the zone text: the digits stay local time.
        if (protocol == PROTOCOL_CIMD2)
            break;
        vbuf_append(vbuf, "0");
        if (tz != nullptr)
            vbuf_append(vbuf, tz);
        else
            append_smpp_zone(vbuf, &tm);
        break;
    }
    case PROTOCOL_GSM: {
        const int fields[] = {year, month, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        // Each pair is written units first: 2024-12-31 begins "422113".
        append_fields(vbuf, fields, 6, true);
        vbuf_append(vbuf, tz != nullptr ? tz : "00");
        break;
    }
    default: {
        char text[64];
        std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", year, month, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        vbuf_append(vbuf, text);
        break;
    }
    }
}

time_t calc_parsetime(const char* ptr, protocol_t protocol)
{
    if (ptr == nullptr)
        return 0;
    char number[16];
    const char* name = installed_hooks.protocol_name != nullptr ? installed_hooks.protocol_name(protocol) : nullptr;
    // The number stands in both when no hook is installed and when the hook knows no name. Its
    // buffer is declared outside this block because name still points to it in the log call.
    if (name == nullptr) {
        std::snprintf(number, sizeof(number), "%d", static_cast<int>(protocol));
        name = number;
    }
    xlog(LOG_DEBUG2, "%s: parse date `%s' for protocol %s\n", __func__, ptr, name);
    switch (protocol) {
    case PROTOCOL_CIMD2:
        return parse_six_fields(ptr, false);
    case PROTOCOL_SMPP:
        return parse_smpp(ptr);
    case PROTOCOL_UCP:
        return parse_six_fields(ptr, true);
    default:
        return parse_text(ptr);
    }
}

int gsm340_parsevp(int vp)
{
    if (vp < 0 || vp > 255)
        return 0;
    // The ranges join without a gap. 0 to 143 count five-minute steps up to 144 * 300 = 43200
    // seconds, 144 to 167 add half hours up to 86400, 168 to 196 are 2 to 30 days, and 197 to 255
    // are 5 to 63 weeks.
    if (vp <= 143)
        return (vp + 1) * 300;
    if (vp <= 167)
        return 43200 + (vp - 143) * 1800;
    if (vp <= 196)
        return (vp - 166) * 86400;
    return (vp - 192) * 604800;
}

int gsm340_calcvp(int xsecs)
{
    // As an unsigned number a negative duration is very large and ends at the cap of 255. Less
    // than 300 seconds gives 0, which stands for five minutes; 3600 gives 3600 / 300 - 1 = 11,
    // which gsm340_parsevp turns back into 3600.
    auto secs = static_cast<unsigned int>(xsecs);
    unsigned int vp = 0;
    if (secs / 1800 <= 24)
        vp = secs / 300 >= 1 ? secs / 300 - 1 : 0;
    else if (secs / 3600 < 25)
        vp = secs / 1800 + 119;
    else if (secs / 86400 <= 30)
        vp = secs / 86400 + 166;
    else
        vp = secs / 604800 + 192;
    /* The octet's largest value, 63 weeks: a longer period is cut to it
     * rather than wrapping round to a few minutes. */
    return vp > 255 ? 255 : static_cast<int>(vp);
}

/* Time values. */

int64_t tv_to_usecs(int64_t secs, int64_t usecs)
{
    // Cut to whole seconds from -kMaxSecs to kMaxSecs with 0 to 999999
    // microseconds: a cut time, read back as seconds and microseconds and
    // saved again, makes the same word, so a record once saved reads back
    // the same ever after.
    constexpr int64_t kMaxSecs = INT64_MAX / 1000000 - 1;
    // The seconds are clamped before the multiplication, which could overflow otherwise. The limit
    // lies one second inside the range of the word, so adding the microseconds cannot overflow
    // either.
    const int64_t word = std::clamp(secs, -kMaxSecs, kMaxSecs) * 1000000 + std::clamp<int64_t>(usecs, -999999, 999999);
    // Negative microseconds at the lower limit would pass below it; tv_from_usecs would then give
    // a second beyond the limit, and saving that again would change the word.
    return std::max(word, -kMaxSecs * 1000000);
}

struct timeval tv_from_usecs(int64_t usecs)
{
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(usecs / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(usecs % 1000000);
    // Division truncates toward zero, so a negative remainder borrows a second: -1500000 becomes
    // -2 seconds and 500000 microseconds.
    if (tv.tv_usec < 0) {
        tv.tv_sec -= 1;
        tv.tv_usec += 1000000;
    }
    return tv;
}

void tv_assign2(struct timeval* tv, time_t secs, int usecs)
{
    if (tv == nullptr)
        return;
    tv->tv_sec = secs;
    tv->tv_usec = usecs;
}

void tv_assign(struct timeval* tv, time_t secs, int msecs)
{
    // Nothing is carried into the seconds: 1500 milliseconds would be stored as 1500000
    // microseconds, so whole seconds belong in secs.
    tv_assign2(tv, secs, msecs * 1000);
}

int tv_compare(const struct timeval* tv1, const struct timeval* tv2)
{
    // This test comes first, so two NULL arguments give -1 and not 0.
    if (tv1 == nullptr)
        return -1;
    if (tv2 == nullptr)
        return 1;
    // The fields are compared as they stand, so both values need microseconds below a second: 1 s
    // with 1500000 would count as earlier than 2 s with 0.
    if (tv1->tv_sec != tv2->tv_sec)
        return tv1->tv_sec < tv2->tv_sec ? -1 : 1;
    if (tv1->tv_usec != tv2->tv_usec)
        return tv1->tv_usec < tv2->tv_usec ? -1 : 1;
    return 0;
}

void tv_diff(const struct timeval* tv_from, const struct timeval* tv_to, struct timeval* diff)
{
    if (diff == nullptr)
        return;
    // Both inputs are read in full before diff is written, so diff may be the same object as
    // either. From 2.0 to 0.5 the result is -1 second and -500000 microseconds.
    int64_t from = tv_from != nullptr ? static_cast<int64_t>(tv_from->tv_sec) * 1000000 + tv_from->tv_usec : 0;
    int64_t to = tv_to != nullptr ? static_cast<int64_t>(tv_to->tv_sec) * 1000000 + tv_to->tv_usec : 0;
    int64_t d = to - from;
    /* Division truncates toward zero: the microseconds keep the sign of the
     * seconds. */
    diff->tv_sec = static_cast<time_t>(d / 1000000);
    diff->tv_usec = static_cast<suseconds_t>(d % 1000000);
}

void tv_add(struct timeval* tv, const struct timeval* extra)
{
    if (tv == nullptr || extra == nullptr)
        return;
    // The carry goes into the seconds: 700000 + 600000 gives 1 second and 300000 microseconds.
    int64_t usecs = static_cast<int64_t>(tv->tv_usec) + extra->tv_usec;
    tv->tv_sec += extra->tv_sec + static_cast<time_t>(usecs / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(usecs % 1000000);
}

int tv_parse(struct timeval* tv, const char* ptr)
{
    if (ptr == nullptr)
        return 0;
    const char* p = ptr;
    while (*p == ' ' || *p == '\t')
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    long secs = 0;
    long usecs = 0;
    bool digits = false;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        // The test runs before the multiplication, so that secs * 10 plus a digit up to 9 cannot
        // exceed LONG_MAX.
        if (secs > (LONG_MAX - 9) / 10) {
            overflow = true;
            break;
        }
        secs = secs * 10 + (*p - '0');
        digits = true;
    }
    if (*p == '.') {
        // The first decimal is worth 100000 microseconds, so ".5" gives 500000. After six decimals
        // scale is 0, and further digits are accepted but add nothing.
        long scale = 100000;
        for (p++; *p >= '0' && *p <= '9'; p++, scale /= 10) {
            usecs += (*p - '0') * scale;
            digits = true;
        }
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not. Text
    // after the number is not looked at.
    if (!digits || overflow) {
        xlog(LOG_DEBUG, "%s: could not parse `%s'\n", __func__, ptr);
        return 0;
    }
    // A minus sign is refused only for a value other than zero, so "-0" parses as 0.
    if (negative && (secs != 0 || usecs != 0)) {
        xlog(LOG_DEBUG, "%s: invalid timevalue `%s'\n", __func__, ptr);
        return 0;
    }
    // tv_assign2 ignores a NULL tv, so a caller can pass NULL just to test the text.
    tv_assign2(tv, secs, static_cast<int>(usecs));
    xlog(LOG_DEBUG2, "%s: parsed `%s' into %ld.%06ld\n", __func__, ptr, secs, usecs);
    return 1;
}
