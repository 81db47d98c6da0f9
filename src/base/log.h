/* The logging service: one line per call, appended to the file of its
 * facility under the log directory.
 *
 * Flags word: the low four bits are the level (0 FATAL .. 6 DEBUG2), bits
 * 4 to 7 the facility. A line is admitted when its level is at most the
 * configured level of its kind; the level check happens before any lock.
 */
#ifndef ZEK_BASE_LOG_H
#define ZEK_BASE_LOG_H

#include <stdarg.h>
#include <sys/types.h>
#include <time.h>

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

extern int xloglevel;

void xlog(int flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

ZEK_END_DECLS

#endif
