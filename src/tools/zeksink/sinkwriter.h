/* The connection record of zeksink and its timed output queue: what every
 * dialogue of the sink shares (the settings of the command line, the
 * seams of time and chance, the read deadlines, the message numbering)
 * and the writer that sends what the dialogues queue.
 *
 * Conventions of this module:
 * - A connection's writer thread (writer_worker) sends its output queue:
 *   an AVL list ordered by send time (data_compare), filled by
 *   writer_push. Nothing leaves before its send time; what is due when
 *   the dialogue ends still goes out, the rest is discarded.
 * - Time and chance go through sink_seams, read deadlines through
 *   sink_tunables, so that tests set them instead of waiting.
 */
#ifndef ZEK_TOOLS_ZEKSINK_SINKWRITER_H
#define ZEK_TOOLS_ZEKSINK_SINKWRITER_H

#include <sys/time.h>
#include <time.h>

#include "base/io.h"
#include "base/listtype.h"
#include "base/mutex.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef enum msgtype_t {
    MSG_NORMAL = 0,   /* a response */
    MSG_DLR = 1,      /* a delivery report */
    MSG_SATREPLY = 2, /* a reply with swapped addresses */
    MSG_NODELAY = 3,  /* sent at once */
} msgtype_t;

typedef struct sink_t sink_t;

/* Serves one accepted connection until it ends; 0. */
typedef int (*dialog_func_t)(sink_t* sink);

/* One listener thread, or one accepted connection. */
struct sink_t {
    int threadno;           /* listener number from 0 (0 in a connection) */
    int nmails;             /* connection: messages counted on it;
                               listener: the counter behind sink_getid */
    struct timeval start;   /* log-on (SMTP: HELO or EHLO) */
    struct timeval stop;    /* the last message */
    dialog_func_t func;
    BUFF* fb;               /* connection only */
    mutex_t* lock;          /* shared by all listeners: their nmails */
    list_t* replies;        /* connection: the output queue of data_t */
    int done;               /* the dialogue has ended: the writer stops */
    sink_t* parent;         /* connection: the listener that accepted it */
    zekcond_t* wake;        /* connection: wakes the writer (new entry, done) */
};

/* One queued output. */
typedef struct data_t {
    msgtype_t msgtype;
    time_t send_at;         /* wall-clock seconds; 0 ahead of everything */
    vbuf_t* data;           /* the complete bytes to write, owned */
} data_t;

/* The command line's settings (defaults in brackets). */
typedef struct sink_settings_t {
    char port[64];              /* listening port ["10000"] */
    int nthreads;               /* listener threads [1] */
    int dlr;                    /* invent delivery reports [0] */
    int dlr_before_reply;       /* reports leave before responses [0] */
    int response_delay;         /* seconds [0] */
    int dlr_delay;              /* seconds [0] */
    int dlr_multiply;           /* each report n times [1] */
    int dlr_skip;               /* UCP: leave n of n+1 notifications unanswered [0] */
    int satreply;               /* replies with swapped addresses [0] */
    int sat_delay;              /* seconds [0] */
    int random_drop_response;   /* drop one response in n [0: none] */
    int exitall;                /* the stop keyword arrived */
    dialog_func_t func;         /* the dialogue of --protocol */
    /* Listening address ["127.0.0.1"]: the sink accepts any login, so it
     * is reachable from elsewhere only when told to be. */
    char listen[64];
} sink_settings_t;
extern sink_settings_t sink_settings;

/* Where the sink takes its time and chance from. */
typedef struct sink_seams_t {
    time_t (*now)(void);    /* wall-clock seconds */
    long (*random)(void);   /* a non-negative random number */
} sink_seams_t;
extern sink_seams_t sink_seams;

/* Read deadlines, in tenths of a second. */
typedef struct sink_tunables_t {
    int smtp_line_timeout;  /* one SMTP command line (300) */
    int frame_timeout;      /* STX search, frame headers, SMPP bodies, CIMD2 bytes (50) */
    int frame_rest_timeout; /* the rest of a UCP frame (100) */
} sink_tunables_t;
extern sink_tunables_t sink_tunables;

/* Limits on what a peer may send. */
#define SINK_SMPP_MAX_LENGTH 100016  /* largest SMPP command_length */
#define SINK_FRAME_MAX 65536         /* a UCP or CIMD2 frame without ETX */

void* writer_worker(void* arg);
/* Queues bytes (taken over) for the connection's writer by the rules of
 * msgtype: dropped, delayed or multiplied. */
void writer_push(sink_t* sink, vbuf_t* bytes, msgtype_t msgtype);
data_t* data_create(msgtype_t msgtype, time_t send_at, vbuf_t* data);
void data_free(void* item);
int data_compare(const void* a, const void* b);
/* The next message number of the connection's listener, from 1. */
int sink_getid(sink_t* sink);
/* The connection's current time of day (for start and stop). */
void sink_mark(struct timeval* tv);

ZEK_END_DECLS

#endif
