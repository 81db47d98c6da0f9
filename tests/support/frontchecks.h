// The user checks at the front of the road as a test watches them: the
// receive speed of a session's user, marked as it is looked at, and the
// credit check played.
#ifndef ZEK_TESTS_SUPPORT_FRONTCHECKS_H
#define ZEK_TESTS_SUPPORT_FRONTCHECKS_H

#include <sys/time.h>

#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/throttle.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "routing/accesstype.h"

namespace zektest {

// Marks each look at a user's receive speed while it lives: the user
// gets a receive speed far above what a test sends, and every reading of
// the speed clock calls mark. The user's own speed comes back at the end.
class SpeedMarks {
public:
    SpeedMarks(accessuser_t* au, void (*mark)()) : au_(au), saved_(au->throttle)
    {
        mark_of() = mark;
        au_->throttle = throttle_create(kSpeed, -1);
        throttle_set_clock(
            [](struct timeval* now) {
                gettimeofday(now, nullptr);
                if (auto mark = mark_of())
                    mark();
            },
            nullptr);
    }
    ~SpeedMarks()
    {
        throttle_set_clock(nullptr, nullptr);
        mark_of() = nullptr;
        throttle_destroy(au_->throttle);
        au_->throttle = saved_;
    }
    SpeedMarks(const SpeedMarks&) = delete;
    SpeedMarks& operator=(const SpeedMarks&) = delete;

private:
    static constexpr int kSpeed = 1000;
    static void (*&mark_of())()
    {
        static void (*mark)() = nullptr;
        return mark;
    }
    accessuser_t* au_;
    throttle_t* saved_;
};

// The user checks at the front of the road, played while it lives on the
// session cc, which has a user of its own for the time: each speed check
// and credit check (with its column) is written to steps(), and the
// credit check answers credit().
class FrontChecks {
public:
    explicit FrontChecks(connectorchild_t* cc) : cc_(cc)
    {
        {
            mutex_guard guard(cc_->userlock);
            cc_->au = user_;
        }
        connector_access_hooks_t h = saved_;
        h.access_checkcredit_for_pdus = [](connectorchild_t*, int, const char* column) {
            steps() += std::string("credit") + (column != nullptr ? std::string(" ") + column : "") + " ";
            return credit();
        };
        connector_install_access_hooks(&h);
        steps().clear();
        credit() = 0;
    }
    ~FrontChecks()
    {
        connector_install_access_hooks(&saved_);
        {
            mutex_guard guard(cc_->userlock);
            cc_->au = nullptr;
        }
        marks_.reset();
        accessuser_free(user_);
    }
    FrontChecks(const FrontChecks&) = delete;
    FrontChecks& operator=(const FrontChecks&) = delete;

    static std::string& steps()
    {
        static std::string s;
        return s;
    }
    static int& credit()
    {
        static int code = 0;
        return code;
    }

private:
    connectorchild_t* cc_;
    accessuser_t* user_ = accessuser_create("front", "frontpw", 0);
    std::unique_ptr<SpeedMarks> marks_ = std::make_unique<SpeedMarks>(user_, [] { steps() += "throttle "; });
    connector_access_hooks_t saved_ = *connector_get_access_hooks();
};

}  // namespace zektest

#endif
