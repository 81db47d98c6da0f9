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
 * MALLOC_CONF in the environment is read after these and overrides them. */
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:always,percpu_arena:percpu";
}
