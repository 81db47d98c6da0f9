/* Flood control: a connector with FLOOD ("period[unit]:limit", as 10m:5)
 * lets its clients send at most limit messages to one destination
 * address within the period. A message over the limit is refused, the
 * connector's FLOOD notification rules fire, the client's session is
 * closed and a database user is locked for FLOOD_LOCK_SECS.
 *
 * Conventions of this module:
 * - One filter serves every instance of its connector; each check and
 *   clean-up runs under the filter's lock, and nothing else does: the
 *   notification, the session flag and the user lock come after it.
 * - A destination keeps the times of its latest limit + 1 sends, its
 *   ring growing with its sends, so memory follows the traffic. A refused
 *   send is recorded too: a client that keeps sending stays refused.
 * - Destinations are kept in recency order, so the clean-up (at most once
 *   a second) stops at the first one still within the period.
 * - Times are whole seconds passed by the caller.
 */
#ifndef ZEK_ROUTING_FLOOD_H
#define ZEK_ROUTING_FLOOD_H

#include <time.h>

#include "base/mutex.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Result of a refused check. */
#define FLOOD_REFUSED 8
/* How long a flooding database user is locked. */
#define FLOOD_LOCK_SECS 30

/* Send times an entry keeps in itself before its ring moves to the heap:
 * enough for limits up to 3. */
#define FLOOD_INLINE_TIMES 4

/* One destination. */
typedef struct flood_entry_t {
    int next_ix;                /* ring position written next */
    int size;                   /* times recorded, at most the filter's count */
    int room;                   /* slots in times */
    time_t* times;              /* ring of send times: inline_times, or owned */
    struct flood_entry_t* prev; /* towards the most recently used */
    struct flood_entry_t* next; /* towards the least recently used */
    const char* key;            /* the destination: the map's own text */
    time_t inline_times[FLOOD_INLINE_TIMES];
} flood_entry_t;

typedef struct flood_map_t flood_map_t;

/* The filter of one connector. */
struct flood_filter_t {
    int count;         /* limit + 1: send times kept per destination */
    int interval;      /* seconds */
    time_t last_trim;  /* second of the last clean-up; under lock */
    mutex_t* lock;
    flood_map_t* map;  /* destination -> entry; under lock */
    flood_entry_t list; /* head: next the least, prev the most recently used; under lock */
};
typedef struct flood_filter_t flood_t;

/* The filter of a FLOOD value, NULL (logged) when it does not parse,
 * when the period is 0 with a unit or the limit does not fit. */
flood_t* flood_from_string(const char* text);
void flood_free(flood_t* flood);
/* Records one send of qe to its destination at second now: 0 to pass,
 * FLOOD_REFUSED when more than the limit went there within the period
 * or the entry has no destination. 0 when the connector has no filter. */
int flood_isok(connectorchild_t* cc, QE* qe, time_t now);
/* Drops the destinations idle for more than the period plus a second; at
 * most once per second (nothing when now is the second of the last). The
 * caller holds the filter's lock. */
void flood_trim(flood_t* flood, time_t now);
/* Destinations in the map, and reached walking the recency list forward
 * and backward. */
void flood_get_count(flood_t* flood, long* mapcount, long* nextcount, long* prevcount);

ZEK_END_DECLS

#endif
