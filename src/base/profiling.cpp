#include "base/profiling.h"

#include "base/log.h"
#include "base/mutex.h"

int profiling_enabled = 0;
float profiling_threshold = -1;

void profiling_init(profiling_t* data)
{
    if (!data)
        return;
    data->start.tv_sec = 0;
    data->start.tv_nsec = 0;
}

void profiling_release(profiling_t* data) { profiling_init(data); }

void profiling_start(profiling_t* data)
{
    if (data)
        clock_gettime(CLOCK_MONOTONIC, &data->start);
}

void profiling_complete(profiling_t* data, const vbuf_t* op)
{
    if (!data || !ZEK_RELAXED_LOAD(profiling_enabled))
        return;
    if (data->start.tv_sec == 0 && data->start.tv_nsec == 0)
        return;
    struct timespec now, spent;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec_diff(&data->start, &now, &spent);
    double secs = static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    float threshold;
    __atomic_load(&profiling_threshold, &threshold, __ATOMIC_RELAXED);
    if (secs < threshold)
        return;
    xlog(LOGFACILITY_PROFILING | LOG_DEBUG, "spent %ld.%06lds on: %s\n", static_cast<long>(spent.tv_sec),
         static_cast<long>(spent.tv_nsec / 1000), vbuf_notnull(op));
}
