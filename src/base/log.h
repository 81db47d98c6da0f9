/* The logging service: one line per call, appended to the file of its
 * facility under the log directory, with a time stamp to the microsecond.
 *
 * Conventions of this module:
 * - Flags word: the low four bits are the level (0 FATAL .. 6 DEBUG2),
 *   bits 4 to 7 the facility. A line is admitted when its level is at
 *   most the configured level of its kind; that check comes first and
 *   costs no lock and no allocation, so suppressed lines are cheap.
 * - Files, by facility: "general" (levels 0 to 4) and "debug" (every
 *   admitted line while debug output is on), connector.<name>,
 *   "orphans", plugin.<name>, pdu.<name>, "profiling", db.<name>,
 *   service.<name>, "veltrum", group.<name>. Delivery-report and
 *   source-address-pool lines go to the general files.
 * - Files stay open between lines; one that has been idle for more than
 *   5 seconds is reopened on its next line, so a file moved away or
 *   deleted from outside is then created anew.
 * - Files rotate by size (numbered copies <file>.1 up to the configured
 *   count) and by time (the copy is named <file>.<stamp>, the local
 *   start of the period that just ended). The files of connectors,
 *   plug-ins, database profiles and groups are found for the time
 *   rotation through walks that their subsystems install at set-up.
 * - Everything does nothing before logserver_alloc and after
 *   logserver_free.
 * - A line is formatted without any lock and written holding only the
 *   lock of its file family: each thread finds the families it wrote to
 *   in a table of its own, and reads the global rotation settings from a
 *   copy published on change. loglock is taken for a family's first line
 *   on a thread, for a capture and for the time rotation.
 * - Lock order: loglock, then a file family's lock, then the stdio lock
 *   of a stream. The walks installed for the time rotation run without
 *   loglock, so they may take their own locks.
 */
#ifndef ZEK_BASE_LOG_H
#define ZEK_BASE_LOG_H

#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "base/mutex.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

#define LOG_FATAL 0
#define LOG_CRITICAL 1
#define LOG_ERROR 2
#define LOG_WARNING 3
#define LOG_INFO 4
#define LOG_DEBUG 5
#define LOG_DEBUG2 6

#define LOGLEVEL_MASK 0x0F
#define LOGFACILITY_MASK 0xF0

#define LOGFACILITY_GENERAL 0x00
#define LOGFACILITY_CONNECTOR 0x10
#define LOGFACILITY_ORPHANS 0x30
#define LOGFACILITY_PLUGIN 0x40
#define LOGFACILITY_PDU 0x50
#define LOGFACILITY_DLR 0x60
#define LOGFACILITY_PROFILING 0x70
#define LOGFACILITY_SAT 0x80
#define LOGFACILITY_DB 0x90
#define LOGFACILITY_SERVICE 0xA0
#define LOGFACILITY_VELTRUM 0xB0
#define LOGFACILITY_GROUP 0xC0

/* Room log_gettime needs, the terminating NUL included. */
#define LOG_TIMESTAMP_SIZE 27
/* Longest path of a log file. */
#define LOG_PATH_MAX 4095
/* Capture lists start with room for this many lines. */
#define LOG_CAPTURE_SIZE 100

typedef struct pbuf_t pbuf_t;

/* Rotation parameters: one global set for the main files, one for the
 * "debug" file, and one per connector. */
typedef struct rotate_params_t {
    int secs;   /* rotation period; 0 or less: no time rotation */
    off_t size; /* size limit in bytes; 0 or less: no size rotation */
    int count;  /* numbered copies kept by size rotation */
} rotate_params_t;

/* One file family (a facility and, for the named ones, a name), made on
 * its first line and kept until logserver_free. */
typedef struct logqueue_t {
    int facility;
    char* arg;          /* the name of a named facility, else NULL */
    char* logfile;      /* path of the main file; NULL: lines are dropped */
    char* logfile2;     /* the "debug" file of the general facility */
    mutex_t* lock;      /* guards the record and its files */
    FILE* fp;
    FILE* fp2;
    time_t opened_at;   /* last open or write */
    time_t rotated_at;  /* local-time seconds of the last time rotation */
    time_t lastwrite_at;
    time_t lastflush_at;
    time_t sized_at;    /* clock seconds of the last size rotation */
} logqueue_t;

/* 1 when the line is to be written for obj (a connector or instance). */
typedef int (*xlog_callback_t)(const void* obj, int flags);

/* Levels and switches, written on reload and read by every thread without
 * a lock: the server touches them only with ZEK_RELAXED_LOAD and
 * ZEK_RELAXED_STORE (zekdefs.h); loaded libraries should do the same. */
extern int xloglevel;   /* the general log; initially LOG_INFO */
extern int cc_loglevel; /* default of a connector's own level */
extern int dlr_loglevel;
extern int sat_loglevel;
/* Debug output is on: the "debug" file is written. */
extern int debug_enabled;
/* Profiling is on (base/profiling.h): completed operations are measured
 * and profiling lines are written whatever the log level. */
extern int profiling_enabled;
/* Flush after every line (configured, and during start-up). */
extern int flushlogs;
extern int flushlogs_forced;
/* Time stamps carry the year. */
extern int logyear;
/* Echo every written line on standard output. */
extern int logstdout;
/* Set once a write to a log file failed; never cleared. */
extern int log_failed;
extern rotate_params_t global_rotate_params;
extern rotate_params_t rotate_params_debug;

/* Writing lines. Callers end their formats with a newline. */
void xlog(int flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* A line on behalf of obj, admitted when callback (not NULL) answers 1;
 * DLR and SAT lines also by their own levels. */
void xlog_cb(xlog_callback_t callback, const void* obj, rotate_params_t* rotate_params, int flags, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void xlog_cb2(xlog_callback_t callback, const void* obj, const char* name, int flags, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
/* A line to the named file of the facility (pdu.<name>, db.<name>,
 * service.<name>); a NULL callback admits every line. */
void xlog_cb3(xlog_callback_t callback, const void* obj, const char* name, rotate_params_t* rotate_params, int flags,
              const char* fmt, ...) __attribute__((format(printf, 6, 7)));
/* A line to group.<name>, always admitted, never captured. */
void xlog_group(const vbuf_t* name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Appends an already formatted line, which carries its own time stamp,
 * to the file of the facility in flag and name; now is its time. */
void xlogconnector(int flag, const char* name, rotate_params_t* rotate_params, const char* outstr, time_t now);
/* Writes the time stamp into ptr (LOG_TIMESTAMP_SIZE bytes), stores the
 * seconds at now when given, returns the length with the NUL. */
int log_gettime(char* ptr, time_t* now);

/* Capture of severe lines: from log_capture on, the text of every
 * admitted line of level 3 or less that the calling thread writes is
 * collected; log_get_captured ends the capture and hands the list (of
 * strings) to the caller, who frees it. A new capture replaces one that
 * runs; log_get_captured gives NULL to a thread whose capture that is
 * not. */
void log_capture(void);
pbuf_t* log_get_captured(void);

/* Set-up and settings. */
/* Copies ZEKLOGDIR (absolute, or relative to the installation directory;
 * unset: "log" under it). Called first thing at start. */
void logserver_alloc(void);
/* Before the first line: a program other than the server (a command-line
 * tool) writes every line of every facility to the file name in the log
 * directory, and the debug lines of the general facility to name.debug,
 * never into the server's files. NULL: the server's files. */
void log_set_program(const char* name);
void logserver_free(void);
/* "DEBUG2" 6 .. "CRITICAL" 1, anything else 3; NULL -1. */
int getloglevelfromstr(const char* str);
void log_enable_flushlogs(void);
/* Flushes every open file, then runs the time-rotation check. */
void logserver_flush(void);
/* Assigns both global sets of rotation parameters under loglock. */
void log_set_rotate_params(const rotate_params_t* global, const rotate_params_t* debug);
/* Sets debug_enabled under loglock. */
void log_set_debug_enabled(int enabled);

/* The time rotation of the per-object files. A walk calls rotate once for
 * every file family its subsystem owns; it runs on the thread that found
 * the period ended, without loglock held. */
typedef void (*log_rotate_name_t)(int facility, const char* name);
typedef void (*log_rotate_walk_t)(log_rotate_name_t rotate);

/* What the logging service needs of later layers (base/hooks.h); an empty
 * walk visits nothing. */
typedef struct log_hooks_t {
    /* connector.<name> and pdu.<name> of each connector without a
     * rotation period of its own, group.<name> of each group. */
    log_rotate_walk_t rotate_connectors;
    /* plugin.<name> of each plug-in. */
    log_rotate_walk_t rotate_plugins;
    /* db.<name> of each database profile. */
    log_rotate_walk_t rotate_databases;
} log_hooks_t;

/* Copies the non-empty slots; NULL empties them. Installed slots outlive
 * logserver_free. */
void log_hooks_install(const log_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const log_hooks_t* log_get_hooks(void);

ZEK_END_DECLS

#endif
