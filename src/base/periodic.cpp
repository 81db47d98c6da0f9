/*
 * Limits how often a repeating text reaches the log. An occurrence enters through periodic_entry,
 * which finds or makes the text's record in a map keyed by its bytes and passes it to
 * periodic_step, the one place that counts, reports and resizes the window. A timer-style flush
 * and the final clear send every record through that same step. Map and records are used under one
 * lock between init and clear. The progress counter and the periodic_line_t functions stand apart
 * and use neither the map nor its lock.
 */
#include "base/periodic.h"

#include <atomic>
#include <cstring>
#include <string>
#include <tcutil.h>
#include <vector>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/timeutil.h"

namespace {

enum class Step { flush = 0, occurrence = 1, clear = 2 };

mutex_t* periodic_lock = nullptr;
TCMAP* periodic_map = nullptr;
std::atomic<periodic_instance_log_t> instance_log{nullptr};

/* The progress counter. */
const char* progress_title = nullptr;
int progress_counter = 0;
time_t progress_at = 0;

void log_first(const connectorchild_t* cc, int facility, const char* text, int len)
{
    // Loaded once, so that the pointer tested is the pointer called even if another install
    // happens in between.
    periodic_instance_log_t func = instance_log.load(std::memory_order_acquire);
    if (cc && facility == LOGFACILITY_GENERAL && func) {
        // The text comes with a length, and the copy supplies the ending NUL that the hook's plain
        // string needs.
        func(cc, LOG_DEBUG, std::string(text, static_cast<size_t>(len)).c_str());
        return;
    }
    xlog(facility | LOG_DEBUG, "%.*s\n", len, text);
}

void log_summary(const char* text, int len, const periodic_entry_t& e)
{
    bool in_minutes = e.delta > 120;
    xlog(e.facility | LOG_INFO, "%.*s, %d more time%s during the past %d %s\n", len, text, e.count, "s",
         in_minutes ? e.delta / 60 : e.delta, in_minutes ? "minutes" : "seconds");
}

/* Under the table lock: one occurrence, flush or clear of an entry. */
void periodic_step(const char* text, int len, periodic_entry_t& e, Step step, time_t now)
{
    if (step == Step::occurrence)
        e.count++;
    // A new entry has after 0, so its first occurrence passes here and opens a window of 10
    // seconds. Seen first at 1000, then at 1003, 1006 and 1012, a text reports 3 more times at
    // 1012, and the next window of 20 seconds ends at 1032.
    if (step != Step::clear && now < e.after)
        return;
    // Nothing came since the last reset: the window shrinks, 10 to 7 to 5, one step per call.
    // after stays as it was, because is_quiet measures the silence from it.
    if (e.count == 0) {
        e.delta = e.delta * 3 / 4;
        if (e.delta < PERIODIC_DELTA_MIN)
            e.delta = PERIODIC_DELTA_MIN;
        return;
    }
    if (e.count > 1)
        log_summary(text, len, e);
    e.count = 0;
    // Only an occurrence that itself ends a window widens it; a flush keeps the width. Testing
    // against half the maximum caps the result: 40960 gives 81920, then 86400.
    if (step == Step::occurrence)
        e.delta = e.delta > PERIODIC_DELTA_MAX / 2 ? PERIODIC_DELTA_MAX : e.delta * 2;
    e.after = now + e.delta;
}

bool is_quiet(const periodic_entry_t& e, time_t now)
{
    return e.count == 0 && e.delta == PERIODIC_DELTA_MIN && now - e.after >= PERIODIC_QUIET_SECS;
}

/* Under the table lock: steps every entry; with drop_quiet, removes the
 * entries that have been quiet long enough. */
void periodic_step_all(Step step, time_t now, bool drop_quiet)
{
    std::vector<std::string> quiet;
    tcmapiterinit(periodic_map);
    int klen = 0;
    while (const void* key = tcmapiternext(periodic_map, &klen)) {
        int vlen = 0;
        const void* value = tcmapiterval(key, &vlen);
        periodic_entry_t e;
        std::memcpy(&e, value, sizeof(e));
        periodic_step(static_cast<const char*>(key), klen, e, step, now);
        // The new value has the size of the old one, so the map overwrites it in place and the
        // iteration can go on.
        tcmapput(periodic_map, key, klen, &e, sizeof(e));
        if (drop_quiet && is_quiet(e, now))
            quiet.emplace_back(static_cast<const char*>(key), static_cast<size_t>(klen));
    }
    // Removal waits until the walk is over, with copied keys, because tcmapout frees the record
    // that holds the key.
    for (const std::string& key : quiet)
        tcmapout(periodic_map, key.data(), static_cast<int>(key.size()));
}

}  // namespace

void periodic_hooks_install(const periodic_hooks_t* hooks)
{
    // Starts from the current hook, so a slot that hooks_install leaves alone keeps its value.
    periodic_hooks_t table = {instance_log.load(std::memory_order_acquire)};
    hooks_install(table, hooks);
    instance_log.store(table.instance_log, std::memory_order_release);
}

periodic_hooks_t periodic_get_hooks(void)
{
    periodic_hooks_t table = {instance_log.load(std::memory_order_acquire)};
    return table;
}

void periodic_init(void)
{
    if (periodic_map)
        return;
    periodic_lock = mutex_create2();
    periodic_map = tcmapnew();
}

void periodic_entry(const connectorchild_t* cc, int level, const vbuf_t* text)
{
    if (!periodic_map || !text)
        return;
    const char* bytes = vbuf_notnull(text);
    int len = vbuf_length(text);
    time_t now = xgetsecs2(__func__);
    mutex_guard guard(periodic_lock);
    periodic_entry_t e;
    int vlen = 0;
    if (const void* found = tcmapget(periodic_map, bytes, len, &vlen)) {
        std::memcpy(&e, found, sizeof(e));
    } else {
        int facility = level & LOGFACILITY_MASK;
        log_first(cc, facility, bytes, len);
        if (tcmaprnum(periodic_map) >= PERIODIC_MAX_ENTRIES)
            return;
        e = {0, PERIODIC_DELTA_MIN, facility, 0};
    }
    // Runs for new entries too: it turns the occurrence just logged into the start of the first
    // window.
    periodic_step(bytes, len, e, Step::occurrence, now);
    tcmapput(periodic_map, bytes, len, &e, sizeof(e));
}

void periodic_flush(void)
{
    if (!periodic_map)
        return;
    time_t now = xgetsecs2(__func__);
    mutex_guard guard(periodic_lock);
    periodic_step_all(Step::flush, now, true);
}

void periodic_clear(void)
{
    if (!periodic_map)
        return;
    time_t now = xgetsecs2(__func__);
    {
        // The inner block releases the guard before the mutex is destroyed below.
        mutex_guard guard(periodic_lock);
        periodic_step_all(Step::clear, now, false);
        tcmapdel(periodic_map);
        periodic_map = nullptr;
    }
    mutex_destroy(periodic_lock);
    periodic_lock = nullptr;
}

void periodic_log(const char* title, const char* suffix)
{
    time_t now = xgetsecs2(__func__);
    bool found_none = !progress_title;
    // Adopting the title first gives strcmp a non-null second argument whenever title is set; a
    // null title is caught before the comparison.
    if (found_none)
        progress_title = title;
    bool change = !title || std::strcmp(title, progress_title) != 0;
    progress_counter++;
    if (!change && now - progress_at < PERIODIC_PROGRESS_SECS)
        return;
    if (progress_title) {
        if (suffix)
            xlog(LOG_INFO, "%s%s, counter %d\n", progress_title, suffix, progress_counter);
        else
            xlog(LOG_INFO, "%s, counter %d\n", progress_title, progress_counter);
    }
    progress_at = now;
    if (change) {
        progress_title = title;
        progress_counter = 0;
    } else if (found_none) {
        progress_title = nullptr;
    }
}

int periodic_line_due(periodic_line_t* line, time_t now, int period_s, long* count)
{
    line->unlogged++;
    return periodic_line_pending(line, now, period_s, count);
}

int periodic_line_pending(periodic_line_t* line, time_t now, int period_s, long* count)
{
    // With a period of 60, occurrences at 100, 110 and 120 give 1, 0 and 0; asking again at 160
    // gives 1 with a count of 2. When the result is 0, *count is left untouched.
    if (line->unlogged == 0 || (line->logged_at != 0 && now - line->logged_at < period_s))
        return 0;
    *count = line->unlogged;
    line->logged_at = now;
    line->unlogged = 0;
    return 1;
}
