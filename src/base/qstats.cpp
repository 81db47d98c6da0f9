/*
 * Counts events into a current minute and fifteen older buckets and turns them into a weighted
 * rate. Counting and checking first call rotate under the lock; the average reads the buckets as
 * they stand, so they move on only through those calls.
 */
#include "base/qstats.h"

#include <cmath>

#include "base/mem.h"

namespace {

/* The caller holds the lock. */
void rotate(qstats_t* q, time_t now)
{
    if (q->starttime == 0)
        q->starttime = now;
    if (now - q->starttime <= 60)
        return;
    // The number of buckets to shift, at least 1: 61 seconds give 1 / 60 + 1 = 1, 200 seconds give
    // 140 / 60 + 1 = 3.
    time_t ended = (now - q->starttime - 60) / 60 + 1;
    int d = ended >= QSTATS_MINUTES ? QSTATS_MINUTES : (int)ended;
    for (int i = QSTATS_MINUTES - 1; i >= d; i--)
        q->ntrans[i] = q->ntrans[i - d];
    for (int i = 1; i < d; i++)
        q->ntrans[i] = 0;
    q->ntrans[0] = q->cur_ntrans;
    q->cur_ntrans = 0;
    q->starttime = now;
}

} // namespace

qstats_t* qstats_create(void)
{
    auto* q = static_cast<qstats_t*>(zek_calloc(1, sizeof(qstats_t)));
    q->lock = mutex_create2();
    return q;
}

void qstats_free(qstats_t* qstats)
{
    if (!qstats)
        return;
    mutex_destroy(qstats->lock);
    zek_free(qstats);
}

void qstats_inc(qstats_t* qstats, time_t now) { qstats_inc2(qstats, 1, now); }

void qstats_inc2(qstats_t* qstats, int n, time_t now)
{
    if (!qstats)
        return;
    mutex_guard guard(qstats->lock);
    rotate(qstats, now);
    qstats->cur_ntrans += n;
}

void qstats_check(qstats_t* qstats, time_t now)
{
    if (!qstats)
        return;
    mutex_guard guard(qstats->lock);
    rotate(qstats, now);
}

double qstats_calc_average(qstats_t* qstats, qstats_duration_t duration, time_t now)
{
    if (!qstats)
        return 0.0;
    /* Duration d reads the current minute and d - 1 completed ones. */
    int d = (int)duration;
    if (d < 1)
        d = 1;
    if (d > QSTATS_MINUTES + 1)
        d = QSTATS_MINUTES + 1;
    double rates[QSTATS_MINUTES + 1];
    {
        mutex_guard guard(qstats->lock);
        time_t t = now - qstats->starttime;
        if (t < 1)
            t = 1;
        rates[0] = (double)qstats->cur_ntrans / (double)t;
        for (int k = 1; k < d; k++)
            rates[k] = qstats->ntrans[k - 1] / 60.0;
    }
    // Weights fall to a tenth over d minutes: d = 5 gives x of about 0.631, so the current minute
    // weighs 0.369. The oldest rate seeds the average, and with d = 1 it is the result.
    double x = std::pow(10.0, -1.0 / d);
    double avg = rates[d - 1];
    for (int k = d - 2; k >= 0; k--)
        avg = (1 - x) * rates[k] + x * avg;
    return avg;
}
