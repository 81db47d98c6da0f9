// A logging service writing under a temporary directory for the length of
// a test, so the test can read back the lines a module wrote.
#ifndef ZEK_TESTS_SUPPORT_LOGSINK_H
#define ZEK_TESTS_SUPPORT_LOGSINK_H

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "support/testsupport.h"

namespace zektest {

class LogSink {
public:
    // level: the general log level; from LOG_DEBUG up the "debug" file
    // receives every admitted line.
    explicit LogSink(int level = LOG_INFO)
    {
        logserver_free();
        setenv("ZEKLOGDIR", dir_.path().c_str(), 1);
        logserver_alloc();
        xloglevel = level;
        log_set_debug_enabled(level >= LOG_DEBUG);
        flushlogs_forced = 1;
    }
    ~LogSink()
    {
        logserver_free();
        unsetenv("ZEKLOGDIR");
        xloglevel = LOG_INFO;
        log_set_debug_enabled(0);
    }
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Everything written so far to the file ("general", "debug", ...).
    std::string text(const std::string& file = "general") const { return read_file(dir_.file(file)); }
    // How often needle occurs in the file.
    int count(const std::string& needle, const std::string& file = "general") const
    {
        std::string t = text(file);
        int n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
            n++;
        return n;
    }

private:
    TempDir dir_{"zek-logsink"};
};

}  // namespace zektest

#endif
