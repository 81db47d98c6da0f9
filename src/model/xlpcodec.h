/* The XLP wire codec: frames of the system's own line-based client and
 * management protocol, the readers with their deadlines, the small client
 * functions of the command-line tools, and the column lists of the
 * connector and filter log tables, which are defined by XLP keys.
 *
 * A frame: STX, the operation number in decimal zero-padded to three
 * digits, LF; one line per present option (key zero-padded to three
 * digits, ":", value, LF); ETX. A response carries the request's number
 * plus 100 and its result as option RETCODE (40), 0 for success.
 *
 * Conventions of this module:
 * - Values are the options' text. UDH (14), MESSAGE (16) and
 *   ORIGINAL_UDH (210) may hold any bytes and travel as upper-case
 *   hexadecimal; the reader keeps every value as the text it received.
 *   Other values cannot carry CR, LF or NUL on the wire: the encoder
 *   writes a blank in their place, so a value never breaks the frame.
 * - A received frame may hold at most xlpcodec_tunables.max_frame_lines
 *   option lines and xlpcodec_tunables.max_frame_bytes bytes of them; a
 *   bigger one is refused as a
 *   protocol error, so a peer cannot make the reader hold unbounded
 *   memory.
 * - Read results: -1 time-out, closed connection or failed read; -2 a
 *   frame that breaks the protocol (no STX, a line without leading key, a
 *   frame over the limits). After either the caller closes the connection.
 * - The debug line of a received option shows "****" for the values of
 *   PASSWORD (23) and NEWPASSWORD (24).
 * - No state of its own; a descriptor is used by one thread at a time.
 */
#ifndef ZEK_MODEL_XLPCODEC_H
#define ZEK_MODEL_XLPCODEC_H

#include "base/io.h"
#include "base/mutex.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

#define XLP_STX 0x02
#define XLP_ETX 0x03

/* Frame deadline of xlp_read_operation and xlp_read_response, in tenths
 * of a second. */
#define XLP_READ_TIMEOUT 300

/* The settings of this module that tests lower: the limits of a received
 * frame. */
typedef struct xlpcodec_tunables_t {
    int max_frame_lines; /* option lines (65536) */
    int max_frame_bytes; /* bytes of them (16 MiB) */
} xlpcodec_tunables_t;
extern xlpcodec_tunables_t xlpcodec_tunables;

/* Appends one frame of operation with the present options of options
 * (NULL: none) to vbuf. */
void xlp_encode(int operation, const xlp_oh_t* options, vbuf_t* vbuf);
/* 0 when the whole frame was written, else -1. */
int xlp_send_operation(BUFF* fb, int op, const xlp_oh_t* oh);

/* STX and the operation number into *op; 0, or a negative result. */
int xlp_read_header(BUFF* fb, int* op, const deadline_t* deadline);
/* Option lines into oh up to and including ETX; 0, -1 or -2. The options
 * read before a failure stay in oh. */
int xlp_read_data(BUFF* fb, xlp_oh_t* oh, const deadline_t* deadline);
/* The same with at most max_bytes bytes of option lines (at most the
 * codec's own limit): a bigger frame is refused (-2) once max_bytes are
 * read, so a client not yet trusted cannot make the reader take more. */
int xlp_read_data_within(BUFF* fb, xlp_oh_t* oh, const deadline_t* deadline, long max_bytes);
/* One frame: its operation number, or the negative result of the step
 * that failed. */
int xlp_read_operation_with_deadline(BUFF* fb, xlp_oh_t* oh, const deadline_t* deadline);
/* One frame within 30 seconds. */
int xlp_read_operation(BUFF* fb, xlp_oh_t* oh);
/* One option line (without LF) into oh: 0, or -1 for a line without
 * leading number. A line without ":" adds nothing. */
int xlp_parse_line(const vbuf_t* vbuf, xlp_oh_t* oh);
/* The option lines of a frame read whole: chunk starts with the three
 * operation digits and LF (no STX). Stops at ETX, the end of chunk or the
 * first line that fails; 0, or -1 when a line failed or the frame is over
 * the limits. */
int xlp_process_chunk(const vbuf_t* chunk, xlp_oh_t* oh);

/* Client functions of the command-line tools. */
/* A buffered connection to host and port; NULL when it fails. */
BUFF* xlp_connect(const char* host, int port);
/* Closes and frees the connection. */
void xlp_close(BUFF* fb);
/* LOGON (1) with USERNAME (22) and PASSWORD (23); the send result. */
int xlp_logon(BUFF* fb, const char* username, const char* password);
/* LOGOFF (3) without options; the send result. */
int xlp_logoff(BUFF* fb);
/* Reads one frame within 30 seconds: its RETCODE (40), or -1 when the
 * read fails or the frame has none. */
int xlp_read_response(BUFF* fb);

/* Log tables. */
/* The row whose name equals name ignoring case; NULL when none. */
const tableinfo_t* tableinfo_find(const char* name);
/* The column of key; NULL when the key is no column or row is NULL. */
const xlp_colinfo_t* tableinfo_findcol(const tableinfo_t* row, int key);

ZEK_END_DECLS

#endif
