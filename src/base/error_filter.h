/* Error filters: whether a given number of events fell within a time
 * interval. A connector instance acts on a failure only when its filter
 * says the failures came often enough; a mail domain keeps its
 * mails-per-minute limit with one.
 *
 * Conventions of this module:
 * - The filter is a ring of the times of the last `maxcount` events; the
 *   slot at `next` holds the oldest of them (0 while fewer were marked).
 * - Times are passed in by the caller, so one reading of the clock serves
 *   several checks.
 * - No lock: an instance's filter is used by its own thread only, a
 *   domain's filter under the domain's lock.
 */
#ifndef ZEK_BASE_ERROR_FILTER_H
#define ZEK_BASE_ERROR_FILTER_H

#include <time.h>

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct error_filter_t {
    int interval;   /* seconds, at least 1 */
    int maxcount;   /* at least 1 */
    int next;       /* ring index of the oldest time */
    time_t* errors; /* maxcount entries, owned, initially 0 */
} error_filter_t;

/* interval 0 or less becomes 1; maxcount below 1 becomes 1 (callers make a
 * filter only for a count above 0). */
error_filter_t* error_filter_create(int interval, int maxcount);
void error_filter_free(error_filter_t* filter);
/* Records now in place of the oldest time. */
void error_filter_mark(error_filter_t* filter, time_t now);
/* 1 when the oldest of the last maxcount times lies less than interval
 * seconds before now, that is maxcount events within the interval; else 0,
 * also for NULL. */
int error_filter_above_limit(const error_filter_t* filter, time_t now);
/* Records now and answers whether the last maxcount events, this one
 * included, fell within interval seconds. A NULL filter answers 1: without
 * a configured limit every failure counts. */
int error_filter(error_filter_t* filter, time_t now);

ZEK_END_DECLS

#endif
