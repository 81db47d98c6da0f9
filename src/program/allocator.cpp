/* The settings zekd gives jemalloc, read by the allocator before main.
 *
 * - thp:always, metadata_thp:always: the heap and the allocator's own
 *   tables are advised as transparent huge pages. A message's entry, its
 *   operations and its receipt are made on one thread and freed on
 *   another, so the heap keeps growing into fresh memory while a backlog
 *   builds (a start under load, a burst); every fresh 4 KiB page is a
 *   fault, and in a virtual machine each fault is dear. With huge pages
 *   one fault maps 2 MiB, and the answers of a start under load no
 *   longer queue behind the faults. Where the system has huge pages
 *   switched off this changes nothing.
 * - percpu_arena:percpu: one arena per processor instead of four, so the
 *   huge pages of idle arenas do not add to the resident size.
 *
 * MALLOC_CONF in the environment is read after these and overrides them.
 *
 * At a stop the allocator keeps the pages it frees: the server then frees
 * every waiting entry and report record it holds (a million of each with
 * a large backlog), and handing the emptied pages back to the system as
 * they empty splits their huge pages and stops every processor for each
 * release, which made such a stop take half a minute. The process ends
 * right after, and gives all its memory back at once. */
#include "program/allocator.h"

#include <jemalloc/jemalloc.h>
#include <sys/types.h>

#include <cstdio>

extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:always,percpu_arena:percpu";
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
