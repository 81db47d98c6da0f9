/* Summaries of messages that can repeat without end, and the progress
 * counter of bulk loads.
 *
 * A repeated message is logged at once the first time (at DEBUG); later
 * occurrences are only counted and reported as one INFO line
 * "<text>, <n> more times during the past <interval>" once the current
 * window has ended. The window doubles (up to a day) while the message
 * keeps coming and shrinks back to 5 seconds once it stops.
 *
 * Conventions of this module:
 * - The table of texts exists from periodic_init to periodic_clear;
 *   before and after, the repeated-message functions do nothing. Its lock
 *   is held for a whole step, log calls included (so loglock is taken
 *   under it).
 * - The table does not grow for ever: an entry that has been quiet for
 *   PERIODIC_QUIET_SECS (no occurrence, window back at its start) is
 *   dropped by periodic_flush, and while the table holds
 *   PERIODIC_MAX_ENTRIES texts a new text is logged as a first occurrence
 *   without being remembered.
 * - The progress counter has no lock: only the thread that loads the
 *   stores at start-up uses it.
 */
#ifndef ZEK_BASE_PERIODIC_H
#define ZEK_BASE_PERIODIC_H

#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

#define PERIODIC_DELTA_MIN 5
#define PERIODIC_DELTA_MAX 86400
#define PERIODIC_QUIET_SECS 86400
#define PERIODIC_MAX_ENTRIES 10000
/* A progress line at most this often. */
#define PERIODIC_PROGRESS_SECS 5

/* A connector instance, on whose behalf a first occurrence may be logged;
 * owned by the connector framework. */
typedef struct connectorchild_t connectorchild_t;

/* One distinct text of the table. */
typedef struct periodic_entry_t {
    int count;    /* occurrences since the last summary */
    int delta;    /* the current window in seconds */
    int facility; /* facility bits of the first caller */
    time_t after; /* when the next summary is due */
} periodic_entry_t;

typedef void (*periodic_instance_log_t)(const connectorchild_t* cc, int flags, const char* text);

/* What the summaries need of the connector framework (base/hooks.h). */
typedef struct periodic_hooks_t {
    /* Writes the first occurrence of a text on behalf of a connector
     * instance (its own log check and rotation); text carries no newline.
     * Empty: the line goes to xlog. */
    periodic_instance_log_t instance_log;
} periodic_hooks_t;

/* Copies the non-empty slots; NULL empties them. */
void periodic_hooks_install(const periodic_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
periodic_hooks_t periodic_get_hooks(void);

void periodic_init(void);
/* One occurrence of text. level carries the facility in its high bits
 * (its low bits are not used); cc is the instance the line is written
 * for, or NULL. */
void periodic_entry(const connectorchild_t* cc, int level, const vbuf_t* text);
/* Writes the summaries that are due and drops the quiet entries. */
void periodic_flush(void);
/* Writes every pending summary, due or not, and frees the table. */
void periodic_clear(void);

/* A line about something that can come without end (a refusal, a
 * shortage), written at once the first time and then at most once a
 * period, with how often it came since the line before. The caller
 * guards it (or owns it on one thread). */
typedef struct periodic_line_t {
    time_t logged_at; /* 0: never written */
    long unlogged;    /* occurrences since the last line */
} periodic_line_t;

/* Counts one occurrence at now (whole seconds of any clock that the
 * caller always uses for this line); 1 when the line is due: *count gets
 * the occurrences it reports (this one included), and counting starts
 * again. 0 while the period since the last line runs. */
int periodic_line_due(periodic_line_t* line, time_t now, int period_s, long* count);
/* Counts nothing: 1 when occurrences wait and the period since the last
 * line has run at now (a caller's timer asks, so that the last of a
 * flood is written too), with *count and the restart as above; else 0. */
int periodic_line_pending(periodic_line_t* line, time_t now, int period_s, long* count);

/* Counts one item of the bulk operation title (NULL ends the current
 * one); a line "<title><suffix>, counter <n>" at most every
 * PERIODIC_PROGRESS_SECS and when the operation changes. The title must
 * stay valid until the next call. */
void periodic_log(const char* title, const char* suffix);

ZEK_END_DECLS

#endif
