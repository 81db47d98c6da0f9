/* The logging of zeksink: the sink has no log directory, so the lines of
 * the runtime it links go to standard output, with the local time to the
 * millisecond, when their level is at most xloglevel (INFO). The programs
 * that link the sink are linked with every call of xlog, xlog_cb,
 * xlog_cb2 and xlog_cb3 bound to the functions here (the linker's
 * --wrap), so the server's logger never opens a file in them. */
#include <stdarg.h>
#include <sys/time.h>

#include <cstdio>

#include "base/log.h"
#include "base/mutex.h"

ZEK_BEGIN_DECLS
void __wrap_xlog(int flags, const char* fmt, ...);
void __wrap_xlog_cb(xlog_callback_t callback, const void* obj, rotate_params_t* rotate_params, int flags,
                    const char* fmt, ...);
void __wrap_xlog_cb2(xlog_callback_t callback, const void* obj, const char* name, int flags, const char* fmt, ...);
void __wrap_xlog_cb3(xlog_callback_t callback, const void* obj, const char* name, rotate_params_t* rotate_params,
                     int flags, const char* fmt, ...);
ZEK_END_DECLS

namespace {

mutex_t out_lock = MUTEX_INITIALIZER;

/* "YYYY-MM-DD HH:MM:SS.mmm" of the local time. */
void sink_log_gettime(char* out, size_t size)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}

void print_line(int flags, const char* fmt, va_list ap)
{
    if ((flags & LOGLEVEL_MASK) > ZEK_RELAXED_LOAD(xloglevel))
        return;
    char stamp[64];
    sink_log_gettime(stamp, sizeof stamp);
    mutex_guard guard(&out_lock);
    std::fputs(stamp, stdout);
    std::fputc(' ', stdout);
    std::vfprintf(stdout, fmt, ap);
    std::fflush(stdout);
}

}  // namespace

void __wrap_xlog(int flags, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_line(flags, fmt, ap);
    va_end(ap);
}

void __wrap_xlog_cb(xlog_callback_t, const void*, rotate_params_t*, int flags, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_line(flags, fmt, ap);
    va_end(ap);
}

void __wrap_xlog_cb2(xlog_callback_t, const void*, const char*, int flags, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_line(flags, fmt, ap);
    va_end(ap);
}

void __wrap_xlog_cb3(xlog_callback_t, const void*, const char*, rotate_params_t*, int flags, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_line(flags, fmt, ap);
    va_end(ap);
}
