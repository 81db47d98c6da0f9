/* Hayes modem control: opening a modem line under its lock file and
 * preparing the modem with AT commands, reading and classifying the
 * modem's result codes, dialling and answering data calls, hanging up.
 * The GSM driver (smsc/modem/gsmmodem.h) and the connector framework (an
 * outgoing connector dials, an incoming one answers, both hang up) use
 * it; the line is the instance's IoData, its device path in `line`.
 *
 * Conventions of this module:
 * - Every reference taken on the line's buffer is given back on every
 *   path, time-outs included.
 * - Result codes kept in IoData.message: -1 none or unknown, 0 OK,
 *   1 CONNECT (any text starting so), VCON or +FCO..., 2 RING, 3 NO
 *   CARRIER, 4 ERROR, 6 NO DIAL TONE / NO DIALTONE, 7 BUSY, 8 NO ANSWER,
 *   17 XON, 18 CED, 19 XOFF; in numeric mode the digit itself.
 * - A result ends at CR or LF. The LF that follows a CR is taken with it
 *   (within a short grace); any other byte stays unread, so a modem that
 *   ends its lines with LF alone loses nothing, and after CONNECT the
 *   call's first byte is the protocol's.
 * - Waits end early when the instance or its connector is told to stop.
 * - Results: 0 or -1 unless stated.
 */
#ifndef ZEK_SMSC_MODEM_MODEM_H
#define ZEK_SMSC_MODEM_MODEM_H

#include "base/io.h"
#include "base/mutex.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"

ZEK_BEGIN_DECLS

/* Result codes. */
#define MODEM_RESULT_NONE (-1)
#define MODEM_RESULT_OK 0
#define MODEM_RESULT_CONNECT 1
#define MODEM_RESULT_RING 2
#define MODEM_RESULT_NO_CARRIER 3
#define MODEM_RESULT_ERROR 4
#define MODEM_RESULT_NO_DIALTONE 6
#define MODEM_RESULT_BUSY 7
#define MODEM_RESULT_NO_ANSWER 8
#define MODEM_RESULT_XON 17
#define MODEM_RESULT_CED 18
#define MODEM_RESULT_XOFF 19

/* The longest result text kept while reading. */
#define MODEM_MAX_RESULT 2047

/* The deadlines of the modem dialogues, in milliseconds; tests shorten
 * them. */
typedef struct modem_tunables_t {
    int open_ms;       /* the answer to "AT" and to the init string (3000) */
    int open_again_ms; /* a second read after an unexpected answer (1000) */
    int connect_ms;    /* from dialling to CONNECT (60000) */
    int answer_ms;     /* from the first RING to CONNECT (30000) */
    int hangup_ms;     /* the answer to a hang-up that keeps the line (2000) */
    int lf_grace_ms;   /* how long the LF after a result's CR may lag (100) */
} modem_tunables_t;
extern modem_tunables_t modem_tunables;

/* Locks and opens the instance's line, sets its speed (MODEM_BPS), raw
 * 8N1 and XON/XOFF, sends "AT" and the connector's INITSTRING (default
 * "AT&F&C1&D2Q0E0"). -1 when locked, not lockable or not openable (no
 * lock is left then), or when the modem answered ERROR to the init
 * string (the line stays open and locked for modem_disconnect). */
int modem_open(connectorchild_t* cc);
/* Opens the line and dials number ("ATDT" + number); the last result is
 * in the line's message, 1 when connected. 0 when connected, -1 when
 * not: a failed open, a number with other than dial characters (digits,
 * + * # , W P T; message ERROR), NO CARRIER, BUSY, NO ANSWER, a failed
 * read or the deadline. */
int modem_connect(connectorchild_t* cc, const char* number);
/* Waits for an incoming call to connect, RING results ignored: 0 on
 * CONNECT, -1 otherwise. */
int modem_answer(connectorchild_t* cc);
/* Hangs up (drops DTR). With keepopen the modem's answer is read and the
 * line kept; without, the line is closed and its lock removed. 0. */
int modem_disconnect(connectorchild_t* cc, int keepopen);

/* 1 while the line has its buffer (open), else 0. */
int modem_line_open(IoData* FD);
/* Writes command and CR to the line (send_line's escapes apply): 0, or
 * -1 without line or when the write failed. */
int modem_command(IoData* FD, const char* command);
/* Reads one result into FD's message and msgtxt: 0, or -1 on time-out or
 * read failure (message then -1). */
int mread_message(IoData* FD, deadline_t* deadline);
/* The same, taking the first size bytes of buf before the line. */
int mread_message_buf(IoData* FD, const char* buf, int size, deadline_t* deadline);
/* Classifies a result text into FD's message; "+FTI:" and "+FTSI:" fill
 * remote_id. */
void msg_parse(IoData* FD, const char* text);

ZEK_END_DECLS

#endif
