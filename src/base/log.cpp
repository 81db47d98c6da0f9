#include "base/log.h"

#include <cstdio>

int xloglevel = LOG_INFO;

void xlog(int flags, const char* fmt, ...)
{
    if ((flags & LOGLEVEL_MASK) > xloglevel)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}
