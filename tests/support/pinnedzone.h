// The process's time zone pinned for one test (TZ), and the earlier one
// put back afterwards.
#ifndef ZEK_TESTS_SUPPORT_PINNEDZONE_H
#define ZEK_TESTS_SUPPORT_PINNEDZONE_H

#include <cstdlib>
#include <ctime>
#include <string>

namespace zektest {

class PinnedZone {
public:
    explicit PinnedZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~PinnedZone()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    PinnedZone(const PinnedZone&) = delete;
    PinnedZone& operator=(const PinnedZone&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace zektest

#endif
