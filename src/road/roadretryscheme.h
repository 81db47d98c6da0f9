/* Retry schemes: the rows, read from the files a connector's RETRYSCHEME
 * names, that decide per operation and error code what a failed send
 * does (retry the entry, pause the mail domain, count a failed
 * connection) and how long the instance and the connector wait.
 *
 * File grammar, one row per line ("#" starts a comment, empty lines are
 * skipped), fields separated by blanks or tabs:
 *   [C|M]ops  errors  retrytime  [connects  [maxsleep  [holddelay  [flags]]]]
 * "C" marks a connection-level row, "M" (the default) a message-level
 * row. ops and errors are "*" or a range: a number, or two numbers
 * joined by "-", each decimal, "0x" hexadecimal or "0" octal. holddelay
 * is decimal seconds with an optional fraction ("1.5"). A line with
 * fewer than three fields, more than seven, or a field that does not
 * read is refused and stops the reading of its file.
 *
 * Conventions of this module:
 * - A scheme is a linked list (list_t) of retryinfo_t in load order; the
 *   first row that matches wins. The list owns its rows.
 * - A scheme is built when its connector is configured and only read
 *   afterwards, so readers take no lock beyond the list's own.
 */
#ifndef ZEK_ROAD_ROADRETRYSCHEME_H
#define ZEK_ROAD_ROADRETRYSCHEME_H

#include <sys/time.h>

#include "base/listtype.h"
#include "base/pbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* retryinfo_t.level */
#define RETRYINFO_LEVEL_CONNECTION 0
#define RETRYINFO_LEVEL_MESSAGE 1

/* retryinfo_t.flags: what a failure matching the row does. */
#define RETRY_FLAG_RETRY 0x1       /* the entry is tried again (without: it fails) */
#define RETRY_FLAG_DOMAIN 0x2      /* the destination mail domain is paused */
#define RETRY_FLAG_CONNECTION 0x4  /* the failure counts as a failed connection */
#define RETRY_FLAG_ANY_ERROR 0x4000
#define RETRY_FLAG_ANY_COMMAND 0x8000

/* The longest field text a row may hold. */
#define RETRYSCHEME_MAX_FIELD 1023

/* One row of a retry scheme. */
typedef struct retryinfo_t {
    int level;        /* RETRYINFO_LEVEL_* */
    int command_low;  /* operations matched, inclusive */
    int command_high;
    int error_low;    /* error codes matched, inclusive */
    int error_high;
    int retrytime;    /* seconds the instance pauses after a counted failure */
    int connects;     /* failed connections before the long sleep */
    int maxsleep;     /* seconds of the long sleep */
    int maxconnects;  /* not read */
    int flags;        /* RETRY_FLAG_* */
    struct timeval holddelay; /* how long the connector holds back */
} retryinfo_t;

/* A new scheme with the rows of every file named in filenames (char*),
 * in order; empty when nothing loads. NULL filenames gives an empty
 * scheme. */
list_t* connector_retryscheme_loadlist(const pbuf_t* filenames);
/* Appends the rows of one file (absolute, or relative to the
 * installation directory) to scheme, stopping at a refused line; 0 when
 * every line was taken, else non-zero (logged). */
int connector_retryscheme_load(list_t* scheme, const char* filename);
/* Parses one line (comments already cut) and appends its row: 0, or -1
 * for a refused line (nothing appended). */
int connector_retryscheme_load_line(list_t* scheme, const char* line);
/* Frees a scheme and its rows; NULL is ignored. */
void connector_retryscheme_destroy(list_t* scheme);
/* 1 when the row matches the level, operation and error code. */
int connector_match_retryinfo(const retryinfo_t* row, int level, int command, int error);
/* The first row of scheme that matches, or NULL. The row stays in the
 * scheme. */
const retryinfo_t* connector_retryscheme_find(list_t* scheme, int level, int command, int error);

ZEK_END_DECLS

#endif
