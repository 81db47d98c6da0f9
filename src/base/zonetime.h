/* The wall clock of the system, and local time without the process-wide
 * lock that the C library takes in its zone conversions (localtime_r,
 * mktime, timegm): the offset of the local zone is learnt once for the
 * span of time around now in which it stays the same (and again when TZ
 * changes), and times inside that span are converted by arithmetic;
 * others go to the C library.
 *
 * This module writes no log line: the log reads its clock here.
 */
#ifndef ZEK_BASE_ZONETIME_H
#define ZEK_BASE_ZONETIME_H

#include <time.h>

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Seconds added to every wall-clock reading; 0 until set. Read and
 * written with ZEK_RELAXED_LOAD / ZEK_RELAXED_STORE. */
extern int time_offset;

/* Clock. */
void set_time_offset(int offset);
/* The wall clock in whole seconds plus the offset; funcname is not used. */
time_t xgetsecs2(const char* funcname);
void xgettime2(time_t* secs, int* usecs);

/* localtime_r of secs: the date, time, week day, year day and tm_gmtoff
 * (tm_isdst and tm_zone as the C library gives them only outside the
 * span; -1 and NULL inside it). */
void time_localtime(time_t secs, struct tm* tm);
/* mktime of the date and time fields of tm read as local time, with the
 * daylight-saving rule of that date (tm_isdst -1); -1 when they name no
 * time. tm is left as it was. */
time_t time_mklocal(const struct tm* tm);
/* timegm of the date and time fields of tm, by arithmetic. */
time_t time_mkutc(const struct tm* tm);

ZEK_END_DECLS

#endif
