// A logging service writing under a temporary directory for the length of
// a test, so the test can read back the lines a module wrote.
#ifndef ZEK_TESTS_SUPPORT_LOGSINK_H
#define ZEK_TESTS_SUPPORT_LOGSINK_H

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "support/testsupport.h"

namespace zektest {

// Every level and switch of the logging service back at its start-up value.
inline void reset_log_settings()
{
    for (int* level : {&xloglevel, &cc_loglevel, &dlr_loglevel, &sat_loglevel})
        ZEK_RELAXED_STORE(*level, LOG_INFO);
    ZEK_RELAXED_STORE(debug_enabled, 0);
    ZEK_RELAXED_STORE(flushlogs, 0);
    ZEK_RELAXED_STORE(flushlogs_forced, 1);
    ZEK_RELAXED_STORE(logyear, 1);
    ZEK_RELAXED_STORE(logstdout, 0);
    ZEK_RELAXED_STORE(log_failed, 0);
    const rotate_params_t no_rotation = {0, 0, 0};
    log_set_rotate_params(&no_rotation, &no_rotation);
}

class LogSink {
public:
    // level: the general log level; from LOG_DEBUG up the "debug" file
    // receives every admitted line.
    explicit LogSink(int level = LOG_INFO)
    {
        logserver_free();
        setenv("ZEKLOGDIR", dir_.path().c_str(), 1);
        logserver_alloc();
        ZEK_RELAXED_STORE(xloglevel, level);
        log_set_debug_enabled(level >= LOG_DEBUG);
        ZEK_RELAXED_STORE(flushlogs_forced, 1);
    }
    ~LogSink()
    {
        logserver_free();
        unsetenv("ZEKLOGDIR");
        ZEK_RELAXED_STORE(xloglevel, LOG_INFO);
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
