/*
 * Limits message rates by computing, for each call, how long the caller must wait, and then
 * sleeping that long. The check functions meet in throttle_check, which reserves a slot under the
 * throttle's lock and sleeps once that lock is released. Windows are built by throttle1_create and
 * replaced under the same lock, so a reservation sees either the old window or the new one. The
 * clock, the sleep and the warning limit are process-wide atomics, read without a lock.
 */
#include "base/throttle.h"

#include <atomic>
#include <cerrno>
#include <set>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"

namespace {

std::atomic<int> warning_limit{THROTTLE_WARNING_LIMIT_DEFAULT};

/* The name the check's log lines carry. */
constexpr const char check_name[] = "throttle_check";

void system_clock(struct timeval* now) { gettimeofday(now, nullptr); }

void system_sleep(int msecs)
{
    struct timespec left = {msecs / 1000, (msecs % 1000) * 1000000L};
    // A signal ends nanosleep early with the remainder in left, so the loop resumes with just that
    // part; another error ends the wait.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::atomic<throttle_clock_func_t> clock_func{system_clock};
std::atomic<throttle_sleep_func_t> sleep_func{system_sleep};

/* A speed of 2000 or more silently means no limit; the operator who wrote
 * it most likely meant a limit, so each such value is reported once. */
void report_unlimited_speed(const char* caller, int speed)
{
    static mutex_t lock = MUTEX_INITIALIZER;
    static std::set<int> reported;
    {
        // The inner block drops the lock before the logging call; the set keeps one entry for each
        // distinct speed reported.
        mutex_guard guard(&lock);
        if (!reported.insert(speed).second)
            return;
    }
    xlog(LOG_WARNING, "%s: speed %d is %d or more and means no limit\n", caller, speed,
         THROTTLE_SPEED_UNLIMITED);
}

// Returns the slot's address so that callers can replace the window as well as read it. They hold
// the throttle's lock while they use it.
throttle1_t** direction(throttle_t* t, throttle_type_t type)
{
    return type == THROTTLETYPE_RECEIVE ? &t->throttle_in : &t->throttle_out;
}

throttle_t* throttle_alloc(void)
{
    auto* t = static_cast<throttle_t*>(zek_calloc(1, sizeof(throttle_t)));
    t->lock = mutex_create2();
    vbuf_init0(&t->typebuf);
    return t;
}

/* Whether a window already is what speed would make of it. */
bool same_window(const throttle1_t* w, int speed)
{
    // The cast turns -1 into a huge unsigned value, so one comparison covers both negative and too
    // large speeds.
    if ((unsigned)speed >= THROTTLE_SPEED_UNLIMITED)
        return w == nullptr;
    if (!w)
        return false;
    // Speeds 0 and 1 both have max 1, so only the period tells them apart.
    return speed == 0 ? (w->max == 1 && w->period == 2) : (w->max == speed && w->period == 1);
}

void log_reset(const char* caller, throttle_t* t)
{
    // The added 1 counts the first and last second both: start 100 and last 112 give 13 secs.
    xlog(LOG_INFO, "%s: sustained throttling reset (type=%s), active for %ld secs, %d messages\n",
         caller, vbuf_notnull(&t->typebuf), (long)(t->throttle_last - t->throttle_start + 1),
         t->throttle_count);
}

/* Milliseconds until the oldest entry is period seconds old; 0 when it is
 * unused or old enough. A negative difference (an entry planned in the
 * future) counts in full. */
int window_delay(const throttle1_t* w, const struct timeval* oldest, const struct timeval* now,
                 struct timeval* diff)
{
    timersub(now, oldest, diff);
    if ((oldest->tv_sec == 0 && oldest->tv_usec == 0) || diff->tv_sec >= w->period)
        return 0;
    // timersub keeps tv_usec between 0 and 999999, so an entry 0.25 s ahead gives a diff of -1 s
    // and 750000 us. With period 1 the delay is 2 * 1000 - 750 = 1250 ms.
    return (int)((w->period - diff->tv_sec) * 1000 - diff->tv_usec / 1000);
}

/* Takes the message's place in the window of the direction and returns
 * how many milliseconds the caller must wait for it. The place is taken
 * under the lock and the wait happens after it, so that a sleeping sender
 * holds up neither the receivers of the same throttle nor the senders
 * behind it, which get the places after its own. */
int throttle_reserve(throttle_t* t, throttle_type_t type, const char* kind, const char* name)
{
    mutex_guard guard(t->lock);
    throttle1_t* w = *direction(t, type);
    if (!w)
        return 0;
    struct timeval now;
    clock_func.load()(&now);
    // The slot at next holds the oldest entry; it is read here and then overwritten with this
    // message's time, which makes the following slot the oldest.
    int ix = w->next;
    w->next = (w->next + 1) % w->max;
    struct timeval oldest = w->times[ix];
    struct timeval diff;
    int delay = window_delay(w, &oldest, &now, &diff);
    xlog(LOG_DEBUG2,
         "%s: current ix %d next ix %d oldest %ld.%06ld now is %ld.%06ld => diff is %ld.%06ld "
         "period %d => delay %d\n",
         check_name, ix, w->next, (long)oldest.tv_sec, (long)oldest.tv_usec, (long)now.tv_sec,
         (long)now.tv_usec, (long)diff.tv_sec, (long)diff.tv_usec, w->period, delay);
    // The release time is stored, not the arrival time, so waiting callers queue up behind each
    // other. With speed 1, three calls at second 100 get delays of 0, 1000 and 2000 ms and store
    // 100, 101 and 102.
    struct timeval planned = {delay / 1000, (delay % 1000) * 1000};
    timeradd(&now, &planned, &w->times[ix]);

    // One undelayed message ends the episode. State, count and label belong to the whole throttle,
    // so both limited directions share them.
    if (delay == 0) {
        if (t->throttle_state == THROTTLE_LOGGED)
            log_reset(check_name, t);
        t->throttle_state = THROTTLE_NOT;
        return 0;
    }
    if (vbuf_length(&t->typebuf) == 0) {
        vbuf_append(&t->typebuf, kind);
        vbuf_append(&t->typebuf, name);
    }
    xlog(LOG_DEBUG2, "%s: throttle %p type %d sleeps %d ms\n", check_name, (void*)t, (int)type, delay);
    // The first delay starts the episode and cannot warn. With a limit of 10 and a start at 100,
    // the first delayed message at 110 or later warns, and THROTTLE_LOGGED then keeps the warning
    // from repeating.
    if (t->throttle_state == THROTTLE_NOT) {
        t->throttle_start = now.tv_sec;
        t->throttle_state = THROTTLE_ACTIVE;
        t->throttle_count = 0;
        xlog(LOG_DEBUG2, "%s: throttle %p activated at %ld\n", check_name, (void*)t, (long)now.tv_sec);
    } else if (t->throttle_state == THROTTLE_ACTIVE) {
        int limit = warning_limit.load();
        if (now.tv_sec - t->throttle_start >= limit) {
            xlog(LOG_WARNING, "%s: sustained (>%d secs) throttling active (type=%s)\n", check_name, limit,
                 vbuf_notnull(&t->typebuf));
            t->throttle_state = THROTTLE_LOGGED;
        }
    }
    t->throttle_count++;
    t->throttle_last = now.tv_sec;
    return delay;
}

void throttle_check(throttle_t* t, throttle_type_t type, const char* kind, const char* name)
{
    if (!t)
        return;
    int delay = throttle_reserve(t, type, kind, name);
    // The reservation's guard has ended by now, so the sleep holds no throttle lock.
    if (delay > 0)
        sleep_func.load()(delay);
}

} // namespace

throttle1_t* throttle1_create(int speed)
{
    if ((unsigned)speed >= THROTTLE_SPEED_UNLIMITED) {
        // Negative speeds are the plain way to ask for no limit and stay unreported.
        if (speed >= THROTTLE_SPEED_UNLIMITED)
            report_unlimited_speed(__func__, speed);
        return nullptr;
    }
    auto* w = static_cast<throttle1_t*>(zek_calloc(1, sizeof(throttle1_t)));
    w->max = speed == 0 ? 1 : speed;
    w->period = speed == 0 ? 2 : 1;
    // Relies on zeroed entries: window_delay takes them as unused, so a new window lets its first
    // max messages through at once.
    w->times = static_cast<struct timeval*>(zek_calloc((size_t)w->max, sizeof(struct timeval)));
    return w;
}

void throttle1_free(throttle1_t* window)
{
    if (!window)
        return;
    zek_free(window->times);
    zek_free(window);
}

throttle_t* throttle_create(int speed_in, int speed_out)
{
    if (speed_in == -1 && speed_out == -1)
        return nullptr;
    throttle_t* t = throttle_alloc();
    t->throttle_in = throttle1_create(speed_in);
    t->throttle_out = throttle1_create(speed_out);
    return t;
}

throttle_t* throttle_setspeed(throttle_t* throttle, throttle_type_t type, int speed)
{
    if (!throttle)
        throttle = throttle_alloc();
    // A negative speed leaves the direction as it was, unlike in throttle_update, where it removes
    // the limit.
    if (speed < 0)
        return throttle;
    // Built before locking, so allocation and a possible warning don't hold up callers of the
    // check.
    throttle1_t* w = throttle1_create(speed);
    mutex_guard guard(throttle->lock);
    throttle1_t** slot = direction(throttle, type);
    // Freeing under the lock is enough, because a sleeping caller keeps only its delay and no
    // pointer to the window.
    throttle1_free(*slot);
    *slot = w;
    return throttle;
}

throttle_t* throttle_update(throttle_t* obj, int speed_in, int speed_out)
{
    if (!obj)
        return throttle_create(speed_in, speed_out);
    const struct {
        throttle_type_t type;
        int speed;
    } wanted[] = {{THROTTLETYPE_RECEIVE, speed_in}, {THROTTLETYPE_SEND, speed_out}};
    for (const auto& want : wanted) {
        mutex_guard guard(obj->lock);
        if (same_window(*direction(obj, want.type), want.speed))
            continue;
        // The lock is released while the new window is built. Another thread may replace the
        // window meanwhile, so the slot is read again below and whatever it then holds is freed.
        guard.unlock();
        throttle1_t* w = throttle1_create(want.speed);
        guard.lock();
        throttle1_t** slot = direction(obj, want.type);
        throttle1_free(*slot);
        *slot = w;
    }
    return obj;
}

int throttle_getspeed(const throttle_t* throttle, throttle_type_t type)
{
    if (!throttle)
        return -1;
    mutex_guard guard(throttle->lock);
    const throttle1_t* w = type == THROTTLETYPE_RECEIVE ? throttle->throttle_in : throttle->throttle_out;
    // Gives the window size, so a direction set to speed 0 reports 1.
    return w ? w->max : -1;
}

void throttle_destroy(throttle_t* throttle)
{
    if (!throttle)
        return;
    // Reads the state without the lock and later destroys that lock, so no other thread may still
    // use the throttle. The log line needs typebuf, so it comes before the freeing.
    if (throttle->throttle_state == THROTTLE_LOGGED)
        log_reset(__func__, throttle);
    throttle1_free(throttle->throttle_in);
    throttle1_free(throttle->throttle_out);
    mutex_destroy(throttle->lock);
    vbuf_freeptr(&throttle->typebuf);
    zek_free(throttle);
}

void throttle_control(throttle_t* throttle, throttle_type_t type, const char* connectorname)
{
    throttle_check(throttle, type, "connector:", connectorname);
}

void throttle_control_user(throttle_t* throttle, throttle_type_t type, const char* username)
{
    throttle_check(throttle, type, "user:", username);
}

void throttle_set_warning_limit(int seconds) { warning_limit.store(seconds < 0 ? 0 : seconds); }

void throttle_set_clock(throttle_clock_func_t clock, throttle_sleep_func_t sleep)
{
    // The two pointers are stored one after the other, so a check running at the same time may
    // pair the new clock with the old sleep.
    clock_func.store(clock ? clock : system_clock);
    sleep_func.store(sleep ? sleep : system_sleep);
}
