/* The clock of the system and the time stamps the SMSC protocols exchange.
 *
 * Conventions of this module:
 * - Every wall-clock reading of the system goes through xgetsecs2 or
 *   xgettime2, which add the configured offset (TIME_OFFSET, set once at
 *   start with set_time_offset before other threads run). Intervals are
 *   measured with get_timing_secs, which is not offset.
 * - Time stamps are read and written as local time with the re-entrant
 *   conversions; a time stamp that does not parse gives 0, the absence of
 *   a time for every caller.
 * - Time values (struct timeval) keep microseconds with the sign of the
 *   seconds.
 */
#ifndef ZEK_BASE_TIMEUTIL_H
#define ZEK_BASE_TIMEUTIL_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "base/zonetime.h"

ZEK_BEGIN_DECLS

/* Protocol numbers, shared with the connectors (a connector's PROTOCOL);
 * 12 is kept free for an old record kind and has no enumerator. A number
 * other than UCP, CIMD2, SMPP and GSM selects the generic text form of
 * calc_prototime and calc_parsetime. */
typedef enum protocol_t {
    PROTOCOL_NONE = 0,
    PROTOCOL_XLP = 1,
    PROTOCOL_HTTP = 2,
    PROTOCOL_SMTP = 3,
    PROTOCOL_UCP = 4,
    PROTOCOL_CIMD = 5,
    PROTOCOL_CIMD2 = 6,
    PROTOCOL_TAP = 7,
    PROTOCOL_SMPP = 8,
    PROTOCOL_OIS = 9,
    PROTOCOL_GSM = 10,
    PROTOCOL_EBE = 11,
    PROTOCOL_FAX = 13,
    PROTOCOL_MM1 = 14,
    PROTOCOL_EAIF = 15,
    PROTOCOL_MM7 = 16,
    PROTOCOL_PAP = 17,
    PROTOCOL_CMGPAP = 18,
    PROTOCOL_DLL = 19,
    PROTOCOL_ROUTE = 20,
} protocol_t;

/* One more than the highest protocol number. */
#define PROTOCOL_COUNT 21

/* calc_prototime flags. */
#define PROTOTIME_RELATIVE 0x01 /* secs is a duration: SMPP relative form */
#define PROTOTIME_SECONDS 0x02  /* UCP with seconds */

/* Clock (the offset wall clock itself is zonetime's: set_time_offset,
 * xgetsecs2, xgettime2). */
void xgettime(time_t* secs, int* msecs);
/* Seconds of the monotonic clock (raw when available), for intervals. */
time_t get_timing_secs(void);
/* Sleeps ms milliseconds; 0 returns at once. */
void xpause(unsigned int ms);
/* Appends the local time of tid (0: now) as YYYYMMDDhhmmss. */
void gettimestamp(vbuf_t* vbuf, time_t tid);

/* What the time stamps need of the connector framework (base/hooks.h). */
typedef struct timeutil_hooks_t {
    /* The name of a protocol for debug lines; empty (or NULL for a
     * number): the number is printed. */
    const char* (*protocol_name)(int protocol);
} timeutil_hooks_t;

/* Copies the non-empty slots; NULL empties them. */
void timeutil_hooks_install(const timeutil_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const timeutil_hooks_t* timeutil_get_hooks(void);

/* Protocol time stamps. */

/* Appends secs in the protocol's form. tz: the SMPP zone (two digits of
 * quarter hours and a sign) or the GSM zone octet as text; NULL computes
 * it from the local zone. */
void calc_prototime(vbuf_t* vbuf, time_t secs, protocol_t protocol, const char* tz, int flags);
/* Seconds since the epoch of a protocol time stamp, 0 when it does not
 * parse. Local times are read with the daylight-saving rule of their own
 * date; an SMPP absolute time is read in the zone it names, an SMPP
 * relative time is that long from now. */
time_t calc_parsetime(const char* ptr, protocol_t protocol);
/* Seconds of a GSM 03.40 relative validity-period octet; 0 outside 0..255. */
int gsm340_parsevp(int vp);
/* The relative validity-period octet for a duration, at most 255. */
int gsm340_calcvp(int xsecs);

/* Time values. A NULL argument counts as described at each function. */
void tv_assign2(struct timeval* tv, time_t secs, int usecs);
void tv_assign(struct timeval* tv, time_t secs, int msecs);
/* Negative, 0 or positive as tv1 is earlier, equal or later; NULL tv1 is
 * earlier, NULL tv2 (tv1 given) later. */
int tv_compare(const struct timeval* tv1, const struct timeval* tv2);
/* diff = tv_to - tv_from; NULL tv_from counts as zero, NULL tv_to gives
 * -tv_from. */
void tv_diff(const struct timeval* tv_from, const struct timeval* tv_to, struct timeval* diff);
/* A time as one word of microseconds, the form records that many of are
 * kept (a waiting entry's hold time, a report's hold-back): microseconds
 * are cut to less than a second either way, and a time beyond what the
 * word holds (a damaged file) to the nearest whole-second limit it does,
 * so that a cut time read back and written again gives the same word. */
int64_t tv_to_usecs(int64_t secs, int64_t usecs);
/* The word back as seconds and microseconds (0 to 999999). */
struct timeval tv_from_usecs(int64_t usecs);
/* tv += extra; nothing when either is NULL. */
void tv_add(struct timeval* tv, const struct timeval* extra);
/* Parses a non-negative decimal number of seconds ("1.5"); 1, or 0 when
 * it is missing, not a number or negative (tv untouched). */
int tv_parse(struct timeval* tv, const char* ptr);

ZEK_END_DECLS

#endif
