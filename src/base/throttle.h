/* Throttles: keep a connector or a logged-in user at a configured number
 * of messages per second by making the calling thread sleep.
 *
 * Conventions of this module:
 * - A throttle has two directions, receive (throttle_in) and send
 *   (throttle_out); a NULL direction has no limit.
 * - Each direction is a sliding window: the planned times of the last
 *   `max` messages. A message whose oldest window entry lies less than
 *   `period` seconds back is delayed until that entry is `period` old, so
 *   at most `max` messages go out in any `period` seconds.
 * - The speed rule: the speed is compared as an unsigned number; a
 *   negative speed and any speed of 2000 or more give no window; 0 gives
 *   one message per 2 seconds; 1 to 1999 that many per second.
 * - The check takes the message's place in the window under the
 *   throttle's lock and sleeps after releasing it: concurrent callers of
 *   one direction are released in the order of their places, and a
 *   sleeping caller of one direction never holds up the other.
 * - Throttling that lasts THROTTLE_WARNING_LIMIT seconds is reported once
 *   at WARNING, and its end once at INFO.
 * - All functions accept a NULL throttle.
 */
#ifndef ZEK_BASE_THROTTLE_H
#define ZEK_BASE_THROTTLE_H

#include <sys/time.h>
#include <time.h>

#include "base/mutex.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Speeds from this value upward mean no limit. */
#define THROTTLE_SPEED_UNLIMITED 2000
/* THROTTLE_WARNING_LIMIT when the configuration does not give it. */
#define THROTTLE_WARNING_LIMIT_DEFAULT 10

typedef enum throttle_state_t {
    THROTTLE_NOT = 0,
    THROTTLE_ACTIVE = 1,
    THROTTLE_LOGGED = 2, /* the sustained-throttling warning was logged */
} throttle_state_t;

typedef enum throttle_type_t {
    THROTTLETYPE_SEND = 0,    /* throttle_out */
    THROTTLETYPE_RECEIVE = 1, /* throttle_in */
} throttle_type_t;

/* One direction: a ring of the planned times of the last `max` messages. */
typedef struct throttle1_t {
    int max;               /* messages allowed per period (window size) */
    int next;              /* ring index of the oldest entry */
    int period;            /* seconds: 1, or 2 for a speed of 0 */
    struct timeval* times; /* max entries, owned; zero entries are unused */
} throttle1_t;

typedef struct throttle_t {
    int throttle_count;          /* messages delayed since activation */
    throttle_state_t throttle_state;
    time_t throttle_start;       /* when throttling became active */
    time_t throttle_last;        /* when it last delayed a message */
    throttle1_t* throttle_in;    /* owned; NULL: no limit */
    throttle1_t* throttle_out;   /* owned; NULL: no limit */
    mutex_t* lock;
    vbuf_t typebuf;              /* "connector:<name>" or "user:<name>",
                                    set on the first delay */
} throttle_t;

/* A window for speed by the speed rule; NULL means no limit. */
throttle1_t* throttle1_create(int speed);
void throttle1_free(throttle1_t* window);

/* NULL when both speeds are -1; otherwise a throttle whose directions are
 * made by the speed rule. */
throttle_t* throttle_create(int speed_in, int speed_out);
/* Creates the throttle when NULL; with speed 0 or more replaces the
 * direction of type by a new window for speed. Returns the throttle. */
throttle_t* throttle_setspeed(throttle_t* throttle, throttle_type_t type, int speed);
/* Creates the throttle when NULL; otherwise rebuilds each direction whose
 * window differs from what its new speed gives (a negative or too large
 * speed removes the limit), keeping the history of unchanged ones. Used
 * when a user's settings are reloaded. */
throttle_t* throttle_update(throttle_t* obj, int speed_in, int speed_out);
/* The window size of the direction; -1 for a NULL throttle or no limit. */
int throttle_getspeed(const throttle_t* throttle, throttle_type_t type);
/* Logs the end of sustained throttling when it was reported, then frees
 * everything. */
void throttle_destroy(throttle_t* throttle);

/* Sleeps as needed to keep a connector's throttle in the direction of
 * type; labelled "connector:" + connectorname in the warnings. */
void throttle_control(throttle_t* throttle, throttle_type_t type, const char* connectorname);
/* The same for a logged-in user's throttle, labelled "user:" + username.
 * The connector layer calls it for a received message with the user's
 * lock held, before throttle_control on the connector's throttle. */
void throttle_control_user(throttle_t* throttle, throttle_type_t type, const char* username);

/* THROTTLE_WARNING_LIMIT in seconds, set from the configuration by the
 * layer that applies it (at start-up and every refresh); a negative value
 * counts as 0. */
void throttle_set_warning_limit(int seconds);

/* Clock seam: the real-time clock the check reads and the sleep it takes.
 * NULL restores the system's own. Tests move a clock of their own through
 * these instead of sleeping. */
typedef void (*throttle_clock_func_t)(struct timeval* now);
typedef void (*throttle_sleep_func_t)(int msecs);
void throttle_set_clock(throttle_clock_func_t clock, throttle_sleep_func_t sleep);

ZEK_END_DECLS

#endif
