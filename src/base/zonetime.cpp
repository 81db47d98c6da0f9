#include "base/zonetime.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

int time_offset = 0;

/* Clock. */

void set_time_offset(int offset)
{
    ZEK_RELAXED_STORE(time_offset, offset);
}

time_t xgetsecs2(const char*)
{
    return time(nullptr) + ZEK_RELAXED_LOAD(time_offset);
}

void xgettime2(time_t* secs, int* usecs)
{
    struct timespec ts {};
    time_t s = 0;
    int us = 0;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
        s = ts.tv_sec + ZEK_RELAXED_LOAD(time_offset);
        us = static_cast<int>(ts.tv_nsec / 1000);
    } else {
        s = xgetsecs2(__func__);
    }
    if (secs != nullptr)
        *secs = s;
    if (usecs != nullptr)
        *usecs = us;
}

namespace {

/* Days from 1970-01-01 to the given day of the proleptic Gregorian
 * calendar; month 1..12, day counted on linearly from 1. */
long long days_from_civil(long long year, long long month, long long day)
{
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yoe = year - era * 400;
    const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/* The seconds of the tm fields read as UTC, normalised as mktime does:
 * months beyond 0..11 move the year, other fields add up linearly. */
long long fields_as_utc(const struct tm* tm)
{
    long long month = tm->tm_mon;
    long long year = tm->tm_year + 1900LL + (month >= 0 ? month / 12 : (month - 11) / 12);
    month -= (year - 1900 - tm->tm_year) * 12;
    long long days = days_from_civil(year, month + 1, 1) + tm->tm_mday - 1;
    return days * 86400 + tm->tm_hour * 3600LL + tm->tm_min * 60LL + tm->tm_sec;
}

/* The UTC fields of secs (gmtime_r by arithmetic). */
void utc_fields(long long secs, struct tm* tm)
{
    long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long long rest = secs - days * 86400;
    tm->tm_hour = static_cast<int>(rest / 3600);
    tm->tm_min = static_cast<int>(rest / 60 % 60);
    tm->tm_sec = static_cast<int>(rest % 60);
    tm->tm_wday = static_cast<int>(((days % 7) + 11) % 7); /* 1970-01-01 was a Thursday */
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2);
    tm->tm_year = static_cast<int>(year - 1900);
    tm->tm_mon = static_cast<int>(month - 1);
    tm->tm_mday = static_cast<int>(day);
    tm->tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
}

/* A stretch of time [start, end] in which the local zone's offset from
 * UTC stays offset. Spans are never freed while the process runs, as
 * readers hold them without a lock; a new one is made only when the
 * clock leaves the current one, twice a year in a zone with summer time. */
struct ZoneSpan {
    time_t start;
    time_t end;
    long offset;
    std::string tz; /* TZ when it was learnt; kNoTz when unset */
};

constexpr const char kNoTz[] = "\x01";

constexpr time_t kSpanReachDays = 400;
/* Beyond the largest difference of two offsets of one zone: a local time
 * this far inside a span has exactly one meaning. */
constexpr time_t kSpanMargin = 2 * 86400;

std::atomic<const ZoneSpan*> zone_span{nullptr};
mutex_t zone_lock = MUTEX_INITIALIZER;
/* Under zone_lock; never destroyed, as threads may still log at exit. */
auto* zone_spans = new std::vector<std::unique_ptr<ZoneSpan>>;

long libc_offset(time_t t)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

/* The last second from from in direction dir (+1 or -1) that still has
 * offset, looked for day by day up to kSpanReachDays, then to the second. */
time_t span_edge(time_t from, long offset, int dir)
{
    time_t same = from;
    for (time_t day = 0; day < kSpanReachDays; day++) {
        time_t probe = same + dir * 86400;
        if (libc_offset(probe) != offset) {
            time_t other = probe;
            while (other - same > 1 || same - other > 1) {
                time_t mid = same + (other - same) / 2;
                (libc_offset(mid) == offset ? same : other) = mid;
            }
            return same;
        }
        same = probe;
    }
    return same;
}

bool span_holds(const ZoneSpan* span, time_t now, const char* tz)
{
    return span != nullptr && now >= span->start && now <= span->end && span->tz == tz;
}

/* The span around now, learnt when the clock has left the last one or the
 * zone changed. */
const ZoneSpan* current_span()
{
    const time_t now = time(nullptr) + ZEK_RELAXED_LOAD(time_offset);
    const char* env = std::getenv("TZ");
    const char* tz = env != nullptr ? env : kNoTz;
    const ZoneSpan* span = zone_span.load(std::memory_order_acquire);
    if (span_holds(span, now, tz))
        return span;
    mutex_guard guard(&zone_lock);
    span = zone_span.load(std::memory_order_acquire);
    if (span_holds(span, now, tz))
        return span;
    auto fresh = std::make_unique<ZoneSpan>();
    fresh->tz = tz;
    fresh->offset = libc_offset(now);
    fresh->start = span_edge(now, fresh->offset, -1);
    fresh->end = span_edge(now, fresh->offset, 1);
    span = fresh.get();
    zone_spans->push_back(std::move(fresh));
    zone_span.store(span, std::memory_order_release);
    return span;
}

}  // namespace

void time_localtime(time_t secs, struct tm* tm)
{
    const ZoneSpan* span = current_span();
    if (secs < span->start || secs > span->end) {
        localtime_r(&secs, tm);
        return;
    }
    *tm = {};
    utc_fields(static_cast<long long>(secs) + span->offset, tm);
    tm->tm_isdst = -1;
    tm->tm_gmtoff = span->offset;
}

time_t time_mklocal(const struct tm* tm)
{
    const ZoneSpan* span = current_span();
    const long long secs = fields_as_utc(tm) - span->offset;
    if (secs - kSpanMargin >= span->start && secs + kSpanMargin <= span->end)
        return static_cast<time_t>(secs);
    struct tm copy = *tm;
    copy.tm_isdst = -1; /* the rule of the date itself, not of today */
    return mktime(&copy);
}

time_t time_mkutc(const struct tm* tm)
{
    return static_cast<time_t>(fields_as_utc(tm));
}
