// The user checks at the front of the road as a test watches them: the
// receive speed of a session's user, marked in the debug log as it is
// looked at, and the real credit check of routing, whose own debug lines
// tell each check, the parts it counted and the column it asked.
#ifndef ZEK_TESTS_SUPPORT_FRONTCHECKS_H
#define ZEK_TESTS_SUPPORT_FRONTCHECKS_H

#include <sys/time.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "base/throttle.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "routing/accesstype.h"
#include "support/creditdb.h"
#include "support/logsink.h"

namespace zektest {

// The debug line each look at a marked speed writes.
inline constexpr const char* kSpeedLooked = "front: the receive speed is looked at";

// Marks each look at a user's receive speed in the debug log while it
// lives: the user gets a receive speed far above what a test sends, and
// every reading of the speed clock writes kSpeedLooked. The user's own
// speed comes back at the end.
class SpeedMarks {
public:
    explicit SpeedMarks(accessuser_t* au) : au_(au), saved_(au->throttle)
    {
        au_->throttle = throttle_create(kSpeed, -1);
        throttle_set_clock(
            [](struct timeval* now) {
                gettimeofday(now, nullptr);
                xlog(LOG_DEBUG, "%s\n", kSpeedLooked);
            },
            nullptr);
    }
    ~SpeedMarks()
    {
        throttle_set_clock(nullptr, nullptr);
        throttle_destroy(au_->throttle);
        au_->throttle = saved_;
    }
    SpeedMarks(const SpeedMarks&) = delete;
    SpeedMarks& operator=(const SpeedMarks&) = delete;

private:
    static constexpr int kSpeed = 1000;
    accessuser_t* au_;
    throttle_t* saved_;
};

// The checks of the front in the order the debug log holds them, from
// its start or the last clear: "throttle " for each look at a marked
// speed, "credit N " for each credit check of N parts, followed by
// "column " where the check of a database user asked a column in place
// of its credits. Every line is logged while it lives.
class FrontLog {
public:
    void clear() { from_ = sink_.text("debug").size(); }
    std::string steps() const
    {
        std::istringstream lines(sink_.text("debug").substr(from_));
        std::string out;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(kSpeedLooked) != std::string::npos) {
                out += "throttle ";
            } else if (size_t at = line.find(kChecking); at != std::string::npos) {
                out += "credit " + std::to_string(std::atoi(line.c_str() + at + kChecking.size())) + " ";
            } else if (size_t q = line.find(kQuery); q != std::string::npos) {
                /* The credits' own test begins with allowpostpaid; a
                 * column's is "column >= 1". */
                std::string query = line.substr(q + kQuery.size());
                if (query.find("allowpostpaid") == std::string::npos)
                    out += query.substr(0, query.find(' ')) + " ";
            }
        }
        return out;
    }

private:
    static constexpr std::string_view kChecking = "Checking for credits for ";
    static constexpr std::string_view kQuery = "for query `";
    LogSink sink_{LOG_DEBUG};
    size_t from_ = 0;
};

// The user checks at the front of the road on the session cc while it
// lives: cc has a user of its own for the time, whose speed is marked and
// whose credit the real check reads from a database of its own. A test
// says ZEK_REQUIRE_MARIADB(front.server()) and ASSERT_TRUE(front.open())
// before it submits.
class FrontChecks {
public:
    explicit FrontChecks(connectorchild_t* cc) : cc_(cc)
    {
        mutex_guard guard(cc_->userlock);
        cc_->au = user_;
    }
    ~FrontChecks()
    {
        credit_.close();
        {
            mutex_guard guard(cc_->userlock);
            cc_->au = nullptr;
        }
        marks_.reset();
        accessuser_free(user_);
    }
    FrontChecks(const FrontChecks&) = delete;
    FrontChecks& operator=(const FrontChecks&) = delete;

    const MariaDb& server() const { return credit_.server(); }
    // The database with the user in it, with credit: false (the test
    // failed) when it cannot be made.
    bool open()
    {
        if (!credit_.open(cc_))
            return false;
        log_.clear();
        return true;
    }
    // What the credit check answers from now on (SessionCredit::answer).
    void credit(int code) { credit_.answer(code); }
    // The checks since the last clear (FrontLog::steps).
    std::string steps() const { return log_.steps(); }
    void clear() { log_.clear(); }

private:
    connectorchild_t* cc_;
    accessuser_t* user_ = accessuser_create("front", "frontpw", 0);
    std::unique_ptr<SpeedMarks> marks_ = std::make_unique<SpeedMarks>(user_);
    SessionCredit credit_;
    FrontLog log_;
};

}  // namespace zektest

#endif
