/* The connector log: one line per connection event and per message a
 * connector handles, written to the connector's own file
 * ("connector.<name>") and, for the events it selects, inserted into the
 * `connectorlog` table; the PDU log of an instance ("pdu.<name>" and the
 * `pdulog` table); the level checks of all per-connector and per-instance
 * logging; the names of every connector's files for the time rotation.
 *
 * Conventions of this module:
 * - A suppressed event costs one relaxed atomic read of the connector's
 *   level, before any formatting.
 * - Rows go to the server's own database profile (DBPROFILE); every value
 *   of a statement, names and letters included, is quoted by the
 *   profile's driver. An insert takes its own handle from the profile's
 *   pool and runs holding no connector or instance lock; its outcome is
 *   not checked.
 * - The values of PASSWORD, NEWPASSWORD and AUTHCODE print as "****".
 * - PDU texts arrive already masked by the driver that wrote them.
 * - A record (logdata_t) given to connector_log and its relatives is
 *   consumed in every case.
 */
#ifndef ZEK_CONNECTOR_CONNECTORLOG_H
#define ZEK_CONNECTOR_CONNECTORLOG_H

#include <time.h>

#include "base/log.h"
#include "base/periodic.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* logdata_t.flags */
#define LOGDATA_FLAG_OK 0x1
#define LOGDATA_FLAG_ORPHANED 0x2
#define LOGDATA_FLAG_DLR 0x4
#define LOGDATA_FLAG_NOTIFICATION 0x8
#define LOGDATA_FLAG_BEGIN 0x10
#define LOGDATA_FLAG_END 0x20
#define LOGDATA_FLAG_QUERY 0x40
#define LOGDATA_FLAG_DELETE 0x80
#define LOGDATA_FLAG_MODIFY 0x200

/* logdb_mask selections of LOGDB_EVENTS. */
#define LOGDB_MASK_CONNECT 0x3
#define LOGDB_MASK_LOGIN 0xC
#define LOGDB_MASK_MESSAGE 0x3FF0
#define LOGDB_MASK_ALL 0xFFFF

/* Room of the notes part of a line. */
#define LOGDATA_NOTE_SIZE 1024

/* connector_logpdu bits. */
#define LOGPDU_FILE 1
#define LOGPDU_DB 2

/* One event record. */
typedef struct logdata_t {
    int errcode;
    int flags;          /* LOGDATA_FLAG_* */
    const char* reason; /* not owned; NULL when none */
    QE* qe;             /* not owned */
    qepdu_t* qepdu;     /* not owned */
    vbuf_t* udhbuf;     /* owned when set */
    vbuf_t notebuf;     /* the line before the options: the row's REASON */
    char notedata[LOGDATA_NOTE_SIZE];
} logdata_t;

/* Where the line's time comes from: writes the logging service's time
 * text into stamp (LOG_TIMESTAMP_SIZE bytes) and the seconds into *now;
 * returns the length with the NUL. Tests install a fixed clock; NULL
 * restores log_gettime. */
typedef int (*connectorlog_clock_t)(char* stamp, time_t* now);
void connectorlog_set_clock(connectorlog_clock_t clock);

/* Records. */
logdata_t* logdata_create1(int flags, int errcode);
/* An empty reason is kept as none. */
logdata_t* logdata_create2(int flags, int errcode, const char* reason);
void logdata_free(logdata_t* ld);

/* Writing events. */
/* The line (and the row) of event for the instance at level 0..6. */
void connector_log(int level, connector_event_t event, connectorchild_t* cc, logdata_t* ld);
/* Marks the record by the entry's message type and logs at level 4; a
 * tunnelled report is not logged. */
void connector_log_qe(connectorchild_t* cc, connector_event_t event, QE* qe, logdata_t* ld);
/* Event SEND for the PDU's entry with the PDU attached. */
void connector_log_qepdu(connectorchild_t* cc, qepdu_t* qepdu, logdata_t* ld);

/* Formatting and the row. */
/* Writes every control character of text from byte from on as "\xNN":
 * text a peer sent may hold any byte, and a raw line feed would end the
 * log line and forge the next one. */
void connector_log_escape(vbuf_t* text, int from);
/* Appends the line without its time text: instance, event, result,
 * notes; the text so far goes into the record's notebuf; then the
 * entry's options and a line feed. */
void logdata_printon(vbuf_t* line, connector_event_t event, connectorchild_t* cc, logdata_t* ld);
/* Appends one option of the line (" key:value"), or nothing. */
void logdata_print_option(vbuf_t* line, const connector_t* connector, const xlp_option_t* option);
/* Inserts the connectorlog row of the record, with time now. */
void logdata_savedb(connector_event_t event, connectorchild_t* cc, logdata_t* ld, time_t now);

/* Levels and checks. */
/* The same for an instance (always without instance). */
int connectorchild_logcheck(const void* cc, int flags);
/* Writes text and a newline on behalf of the instance, checked by
 * connectorchild_logcheck and rotated with its connector's parameters. */
void connectorchild_periodic_log(const connectorchild_t* cc, int flags, const char* text);

/* The PDU log. */
/* LOGPDU_FILE and LOGPDU_DB as the instance's connector logs PDUs. */
int connector_logpdu(connectorchild_t* cc);
/* One pdulog row: read non-zero for a read PDU, trn and status -1 when
 * none, pdu NULL when none. */
void connector_logpdu_db(connectorchild_t* cc, int read, int trn, int status, const char* operation,
                         const char* pdu);
/* A connection or disconnection as a PDU-log event: error 0 none, below
 * 0 minus errno, above 0 an XLP error code; port and tlsproto may be
 * NULL. */
void connector_logpdu_connection(connectorchild_t* cc, connector_event_t event, int incoming, int error,
                                 const char* remoteaddr, const char* port, const char* tlsproto);

/* Names connector.<name> and pdu.<name> of every connector without a
 * rotation period of its own. */
void connector_log_rotate_walk(log_rotate_name_t rotate);

ZEK_END_DECLS

#endif
