#include "base/pipelog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "base/log.h"

int pipefd[2] = {-1, -1};

namespace {

bool write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

/* What xlog_tell said while the parent waits, for it to print once the
 * start succeeded. */
std::mutex told_lock;
std::string told;
/* What xlog_tell says for a steering command's terminal, when one waits. */
std::string* collected = nullptr;

/* Formats the line into text and logs it: true when log lines go to
 * standard output already, so the terminal has it. */
bool log_line(int flags, char* text, size_t size, const char* fmt, va_list ap)
{
    std::vsnprintf(text, size, fmt, ap);
    xlog(flags, "%s", text);
    return ZEK_RELAXED_LOAD(logstdout) != 0;
}

}  // namespace

void pipelog(int exitcode, int level, const char* format, ...)
{
    if (pipefd[1] != -1) {
        char code[16];
        int n = std::snprintf(code, sizeof code, "%d", exitcode);
        write_all(pipefd[1], code, static_cast<size_t>(n));
    }
    char msg[4096];
    va_list ap;
    va_start(ap, format);
    bool logged_to_stdout = log_line(level, msg, sizeof msg, format, ap);
    va_end(ap);
    if (logged_to_stdout)
        return;
    if (pipefd[1] != -1) {
        write_all(pipefd[1], msg, std::strlen(msg));
    } else {
        std::fputs(msg, stdout);
        std::fflush(stdout);
    }
}

void pipe_report_started(void)
{
    std::lock_guard<std::mutex> hold(told_lock);
    if (pipefd[1] == -1)
        return;
    /* The NUL ends the text: the pipe itself may stay open in a child
     * process forked before. */
    write_all(pipefd[1], "0", 1);
    write_all(pipefd[1], told.c_str(), told.size() + 1);
    told.clear();
    ::close(pipefd[1]);
    pipefd[1] = -1;
}

void xlog_tell(int flags, const char* fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    bool logged_to_stdout = log_line(flags, text, sizeof text, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> hold(told_lock);
    if (collected != nullptr)
        *collected += text;
    if (logged_to_stdout)
        return;
    if (pipefd[1] != -1) {
        told += text;
        return;
    }
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void xlog_tell_collect(std::string* into)
{
    std::lock_guard<std::mutex> hold(told_lock);
    collected = into;
}
