/*
 * Times one operation: starting stores a monotonic reading in the caller's record, and completing
 * subtracts it from a second reading and logs the difference unless it is under the threshold.
 * Completing leaves the record unchanged.
 */
#include "base/profiling.h"

#include "base/log.h"
#include "base/mutex.h"

float profiling_threshold = -1;

void profiling_init(profiling_t* data)
{
    if (!data)
        return;
    data->start_ns = 0;
}

void profiling_release(profiling_t* data) { profiling_init(data); }

namespace {

int64_t monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void profiling_start(profiling_t* data)
{
    if (data)
        data->start_ns = monotonic_ns();
}

void profiling_complete(profiling_t* data, const vbuf_t* op)
{
    if (!data || !ZEK_RELAXED_LOAD(profiling_enabled))
        return;
    // Otherwise a record that was not started would report the clock's whole reading as time
    // spent.
    if (data->start_ns == 0)
        return;
    int64_t spent = monotonic_ns() - data->start_ns;
    double secs = static_cast<double>(spent) / 1e9;
    float threshold;
    __atomic_load(&profiling_threshold, &threshold, __ATOMIC_RELAXED);
    if (secs < threshold)
        return;
    // 1234567890 ns prints as 1.234567; the digits below a microsecond are cut.
    xlog(LOGFACILITY_PROFILING | LOG_DEBUG, "spent %ld.%06lds on: %s\n", static_cast<long>(spent / 1000000000),
         static_cast<long>(spent % 1000000000 / 1000), vbuf_notnull(op));
}
