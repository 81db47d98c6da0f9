/* The start pipe: how a server that detaches from its terminal tells the
 * waiting parent whether its start-up succeeded. The parent reads an exit
 * code, then the text of the failure, from the pipe; a started server
 * writes "0", then what the operator must hear of although the start
 * succeeded, ended by a NUL byte, and closes its end.
 *
 * Any layer whose start-up can fail (stores, database profiles) reports
 * through pipelog, so the operator who started the server sees why.
 * pipefd is set on the main thread before any other thread exists.
 */
#ifndef ZEK_BASE_PIPELOG_H
#define ZEK_BASE_PIPELOG_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* The start pipe: read end, write end; -1 when not in use. */
extern int pipefd[2];

/* Reports a start-up failure: to the log, and to the waiting parent
 * through the start pipe (or the terminal). */
void pipelog(int exitcode, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
/* Tells the waiting parent that start-up is complete. */
void pipe_report_started(void);
/* A line the operator must see at once: logged as xlog does, and told on
 * the terminal too unless every log line goes to standard output
 * already: before a detached server has started through the waiting
 * parent, else on standard error (the terminal of a server in the
 * foreground). */
void xlog_tell(int flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

ZEK_END_DECLS

#ifdef __cplusplus

#include <string>

/* While a reload that another zekd asked for runs: what xlog_tell says
 * is also added to *into, for that command's terminal. NULL ends it. */
void xlog_tell_collect(std::string* into);

#endif

#endif
