/* The settings zekd gives jemalloc, read by the allocator before main.
 *
 * - Transparent huge pages as the system sets them (jemalloc's own
 *   defaults, thp:default and metadata_thp:disabled): asking for them on
 *   every arena and on the allocator's tables (thp:always,
 *   metadata_thp:always) kept a partly used 2 MiB page per arena and size
 *   class resident: 75 to 85 MiB more from the first second, a third of
 *   what one centre bind's whole backlog of 200,000 may cost. They made a
 *   backlog's first growth cheaper (one fault maps 2 MiB), but a running
 *   server reuses its freed memory and was no faster with them, and a
 *   start after a crash with a million waiting answered as soon without.
 * - Two arenas (percpu_arena:disabled, narenas:2) instead of one for each
 *   processor: each arena keeps partly used slabs of every size class
 *   and pages it has emptied, and with a million waiting messages spread
 *   over eight arenas that was about 20 MiB more resident. The threads'
 *   caches take most allocations without touching an arena, and the road
 *   ran as fast and with less CPU on two.
 * - dirty_decay_ms:1000 (jemalloc's default is 10 s): pages emptied while
 *   a backlog grows (the stores' write buffers, the records of answered
 *   requests) go back to the system after a second instead of ten, which
 *   took about 20 MiB off the peak with a million waiting, at the same
 *   CPU. A smaller value cost CPU: at 0 the road took twice as much.
 *
 * MALLOC_CONF in the environment is read after these and overrides them.
 *
 * At a stop the allocator keeps the pages it frees: the server then frees
 * every waiting entry and report record it holds (a million of each with
 * a large backlog), and handing the emptied pages back to the system as
 * they empty stops every processor for each release, which made such a
 * stop take half a minute. The process ends right after, and gives all
 * its memory back at once. */
#include "program/allocator.h"

#include <jemalloc/jemalloc.h>
#include <sys/types.h>

#include <cstdio>

extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "percpu_arena:disabled,narenas:2,dirty_decay_ms:1000";
}

namespace {

/* Once the connectors are closed, nothing is handed back to the system
 * any more by any arena. An arena never used answers with an error, which
 * changes nothing. */
void keep_freed_pages(layer_stop_t point, int)
{
    if (point != LAYER_STOP_CONNECTORS)
        return;
    unsigned arenas = 0;
    size_t size = sizeof arenas;
    if (mallctl("arenas.narenas", &arenas, &size, nullptr, 0) != 0)
        return;
    ssize_t never = -1;
    for (unsigned i = 0; i < arenas; i++)
        for (const char* decay : {"dirty_decay_ms", "muzzy_decay_ms"}) {
            char name[64];
            std::snprintf(name, sizeof name, "arena.%u.%s", i, decay);
            mallctl(name, nullptr, nullptr, &never, sizeof never);
        }
}

}  // namespace

const layer_t allocator_layer = {
    "allocator", nullptr, nullptr, nullptr, nullptr, nullptr, keep_freed_pages, nullptr, nullptr,
};
