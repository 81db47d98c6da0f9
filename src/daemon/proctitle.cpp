/*
 * Overwrites the process's own argument strings with a formatted title. One call at start-up
 * measures the area and keeps its bounds in file-wide pointers; later calls format into a buffer
 * and copy what fits.
 */
#include "daemon/proctitle.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

char** title_argv = nullptr;
char* title_start = nullptr; /* first argument string */
char* title_end = nullptr;   /* terminating NUL of the last string of the area */

}  // namespace

void init_set_proc_title(char** argv, char** envp)
{
    if (!argv || !argv[0])
        return;
    title_argv = argv;
    title_start = argv[0];
    int last = 0;
    while (argv[last + 1])
        last++;
    title_end = argv[last] + std::strlen(argv[last]);
    for (int i = 0; envp && envp[i]; i++) {
        // Only a string that begins right after the current end extends the area, so it stays one
        // unbroken block.
        if (envp[i] != title_end + 1)
            continue;
        title_end = envp[i] + std::strlen(envp[i]);
    }
}

void set_proc_title(const char* format, ...)
{
    if (!title_start)
        return;
    static char buf[8192];
    std::memset(buf, 0, sizeof buf);
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    size_t room = static_cast<size_t>(title_end - title_start);
    size_t len = std::strlen(buf);
    // With room 20, at most 17 bytes are copied and the rest zeroed; room of 3 or less takes none.
    size_t n = room > 3 ? std::min(len, room - 3) : 0;
    std::memcpy(title_start, buf, n);
    std::memset(title_start + n, 0, room - n);
    if (title_argv[1])
        title_argv[1] = nullptr;
}

void set_proc_cleanup(void) {}
