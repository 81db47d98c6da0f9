/* XML Schema date-times (ISO 8601: 2025-03-04T09:05:07Z) and durations
 * (P1Y2M3DT4H5M6S) as MM7 and PAP documents carry them, and the sum of a
 * date-time and a duration.
 *
 * Conventions of this module:
 * - Instants are universal time. A broken-down instant holds the year
 *   minus 1900 and the month 0 to 11; a broken-down duration holds the
 *   signed counts of years, months, days, hours, minutes and seconds in
 *   the same fields.
 * - Readers return -1 for text of another form and log why at DEBUG;
 *   they never abort on bad input.
 * - No state; every function may run in any thread.
 */
#ifndef ZEK_INTERNET_MIME_XMLDATE_H
#define ZEK_INTERNET_MIME_XMLDATE_H

#include <time.h>

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* The instant of a date-time, its zone (Z, +hh:mm, -hh:mm; none is
 * universal time) applied, fractions of a second ignored; -1 when the
 * text has fewer than the six fields. tm receives the fields as read,
 * before the zone is applied. */
time_t xml_parse_time2(const char* text, struct tm* tm);
time_t xml_parse_time(const char* text);
/* 0 for a date-time (*relative 0, tm as xml_parse_time2 fills it) or a
 * duration (*relative 1, tm holds the counts); -1 otherwise. */
int xml_parse_date(const char* text, struct tm* tm, int* relative);
/* start plus duration by the rules of XML Schema for adding durations
 * to date-times (month ends clamped, carries through the calendar). */
void xml_dateadd(const struct tm* start, const struct tm* duration, struct tm* result);

ZEK_END_DECLS

#endif
