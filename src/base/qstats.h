/* Throughput statistics: transactions counted per minute over the last
 * quarter of an hour, and the rate per second over 1, 5 or 15 minutes as
 * an exponentially weighted average, shown in status reports.
 *
 * Conventions of this module:
 * - The current minute counts in cur_ntrans; when more than 60 seconds
 *   have passed since starttime the completed minutes move down the
 *   buckets (ntrans[0] the most recent) and a new minute starts at now.
 * - Times are passed in by the caller. Every function takes the
 *   statistic's own lock and accepts NULL.
 */
#ifndef ZEK_BASE_QSTATS_H
#define ZEK_BASE_QSTATS_H

#include <time.h>

#include "base/mutex.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

#define QSTATS_MINUTES 15

typedef enum qstats_duration_t {
    DURATION_1MIN = 1,
    DURATION_5MIN = 5,
    DURATION_15MIN = 15,
} qstats_duration_t;

typedef struct qstats_t {
    int cur_ntrans;              /* transactions in the current minute */
    int ntrans[QSTATS_MINUTES];  /* the last 15 completed minutes */
    time_t starttime;            /* start of the current minute; 0 unused */
    mutex_t* lock;
} qstats_t;

qstats_t* qstats_create(void);
void qstats_free(qstats_t* qstats);
/* Rotate when due, then count 1 or n transactions. */
void qstats_inc(qstats_t* qstats, time_t now);
void qstats_inc2(qstats_t* qstats, int n, time_t now);
/* Rotate when due, so the minutes roll on without traffic. */
void qstats_check(qstats_t* qstats, time_t now);
/* Transactions per second over the duration; does not rotate. */
double qstats_calc_average(qstats_t* qstats, qstats_duration_t duration, time_t now);

ZEK_END_DECLS

#endif
