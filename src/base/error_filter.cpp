/*
 * Answers whether the last maxcount events came within interval, from a ring of their times.
 * Marking moves next on, so the slot it then names holds the oldest time, which the limit test
 * reads.
 */
#include "base/error_filter.h"

#include "base/mem.h"

error_filter_t* error_filter_create(int interval, int maxcount)
{
    auto* f = static_cast<error_filter_t*>(zek_calloc(1, sizeof(error_filter_t)));
    f->interval = interval > 0 ? interval : 1;
    f->maxcount = maxcount > 0 ? maxcount : 1;
    f->errors = static_cast<time_t*>(zek_calloc((size_t)f->maxcount, sizeof(time_t)));
    return f;
}

void error_filter_free(error_filter_t* filter)
{
    if (!filter)
        return;
    zek_free(filter->errors);
    zek_free(filter);
}

void error_filter_mark(error_filter_t* filter, time_t now)
{
    if (!filter)
        return;
    filter->errors[filter->next] = now;
    filter->next = (filter->next + 1) % filter->maxcount;
}

int error_filter_above_limit(const error_filter_t* filter, time_t now)
{
    if (!filter)
        return 0;
    // With maxcount 3, interval 60 and marks at 100, 110 and 150, next is back at 0: 150 - 100 =
    // 50, so the limit is reached.
    time_t oldest = filter->errors[filter->next];
    return oldest != 0 && now - oldest < filter->interval;
}

int error_filter(error_filter_t* filter, time_t now)
{
    if (!filter)
        return 1;
    error_filter_mark(filter, now);
    return error_filter_above_limit(filter, now);
}
