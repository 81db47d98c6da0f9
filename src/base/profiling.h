/* Stop-watches: a profiling_t records when an operation began, and
 * profiling_complete logs how long it took to the "profiling" file when
 * that is at least the configured threshold.
 *
 * Conventions of this module:
 * - A record belongs to the thread that uses it; nothing is allocated.
 * - The time is measured on the monotonic clock, so a step of the wall
 *   clock (or of the clock offset) never shows as time spent.
 * - profiling_enabled and profiling_threshold are plain globals, written
 *   at every configuration refresh and read without a lock, through
 *   relaxed atomic accesses (ZEK_RELAXED_LOAD for the switch).
 */
#ifndef ZEK_BASE_PROFILING_H
#define ZEK_BASE_PROFILING_H

#include <stdint.h>
#include <time.h>

#include "base/log.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* The start as nanoseconds of the monotonic clock, one word: every waiting
 * queue entry carries one. */
typedef struct profiling_t {
    int64_t start_ns; /* zero: not started */
} profiling_t;

/* Seconds an operation must last to be logged; initially -1 (off). */
extern float profiling_threshold;

void profiling_init(profiling_t* data);
void profiling_release(profiling_t* data);
void profiling_start(profiling_t* data);
/* Logs "spent <s>.<us>s on: <op>" when the record was started, profiling
 * is on and the time since the start is at least the threshold. */
void profiling_complete(profiling_t* data, const vbuf_t* op);

ZEK_END_DECLS

#endif
