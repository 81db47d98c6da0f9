#include "base/pipelog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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
    std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    xlog(level, "%s", msg);
    if (ZEK_RELAXED_LOAD(logstdout))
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
    if (pipefd[1] == -1)
        return;
    write_all(pipefd[1], "0", 1);
    ::close(pipefd[1]);
    pipefd[1] = -1;
}
