/* SMPP delivery receipts: the receipt text the gateway writes (eight
 * layouts chosen by DLR_TEXT_FORMAT) and its receipt TLVs, the status
 * maps between SMPP and XLP, and the reading of a received receipt (its
 * text by the receipt pattern or the fixed-width layout, its TLVs) into a
 * report handed to the report matching.
 *
 * Conventions of this module:
 * - The message builders (smppmsg.h) call the writing and reading
 *   directly.
 * - The receipt pattern is compiled once per process and shared; every
 *   reader thread matches with match data of its own.
 * - Dates in receipt texts are SMPP absolute times without zone, in the
 *   local time of the gateway (YYMMDDhhmm, or YYYYMMDDhhmmss in layout 7).
 * - A received report reads its text in the reader's record and owns its
 *   TLVs, moved out of that record: both live as long as the report is
 *   handled, which ends before the reader reads on.
 * - An unrecognised receipt is logged once, then counted, and answered
 *   with status 0.
 */
#ifndef ZEK_SMSC_SMPP_SMPPDLR_H
#define ZEK_SMSC_SMPP_SMPPDLR_H

#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/smpp/smpp.h"

ZEK_BEGIN_DECLS

/* The command status of a message (or receipt) refused for full queues. */
#define SMPP_STATUS_MSGQFUL 0x14

/* SMPP message_state values. */
#define SMPP_STATE_ENROUTE 1
#define SMPP_STATE_DELIVERED 2
#define SMPP_STATE_EXPIRED 3
#define SMPP_STATE_DELETED 4
#define SMPP_STATE_UNDELIVERABLE 5
#define SMPP_STATE_ACCEPTED 6
#define SMPP_STATE_UNKNOWN 7
#define SMPP_STATE_REJECTED 8

/* The command status of a receipt that was to be answered later but
 * matched no stored request. */
#define SMPP_STATUS_INVMSGID 0x0C

/* The highest DLR_TEXT_FORMAT. */
#define SMPP_DLR_TEXT_FORMAT_MAX 7
/* Room of a receipt text; a longer one is cut to one less. */
#define SMPP_DLR_TEXT_SIZE 256
/* The text field of a receipt carries at most this many characters. */
#define SMPP_DLR_TEXT_FIELD_MAX 20
/* The HLR look-up TLVs of a receipt addressed to "HLR". */
#define SMPP_TLV_HLR_MCCMNC 0x1416
#define SMPP_TLV_HLR_IMSI 0x1403

/* Status maps. */
/* message_state received → XLP status (11 for an unknown state). */
int smpp_statustoxlp(int message_state);
/* XLP status → message_state written. */
int smpp_statusfromxlp(int status);
/* XLP status → stat text written ("DELIVRD", ...). */
const char* smpp_statustextfromxlp(int status);
/* stat text of a receipt → XLP status; 0 when unrecognised. fixedwidth
 * selects the fixed-width layout's narrower table. */
int smpp_statustext_toxlp(const char* stat, int fixedwidth);

/* The fields of one receipt text. */
typedef struct smpp_dlr_text_t {
    const char* id;         /* message id as written */
    const char* submitdate; /* SMPP absolute time text, at least 12 characters, or "" */
    const char* donedate;   /* the same */
    const char* stat;       /* stat text */
    const char* err;        /* three characters */
    const char* text;       /* text field; at most SMPP_DLR_TEXT_FIELD_MAX of it is written */
    int textlen;
} smpp_dlr_text_t;

/* Writes the receipt text of fields in layout (0 to 7; another value
 * counts as 0) into out (emptied first), cut to SMPP_DLR_TEXT_SIZE - 1
 * characters. */
void smpp_format_dlr_text(int layout, const smpp_dlr_text_t* fields, vbuf_t* out);
/* The err field of a report entry into out (4 bytes): "000" for STATUS 1
 * or when neither BUFFEREDSTATUS nor MESSAGE_ERROR is set, else the first
 * of them clamped to 0..999 as "%03d", or with hex to 0..0xFFF as
 * "%03x". */
void smpp_dlr_err(const QE* qe, int hex, char out[4]);
/* The receipt text of a report entry for ct's connector (layout, HEXID,
 * DLR_ERR_HEX) into out (emptied first). */
void smpp_build_dlr_text(connectorthread_t* ct, QE* qe, vbuf_t* out);
/* The receipt TLVs of a report entry sent as command_id on a session
 * above version 3.3 (data_sm always): message_state and
 * receipted_message_id in deliver_sm and data_sm, network_error_code in
 * all three. */
void smpp_add_dlr_optionals(connectorthread_t* ct, QE* qe, unsigned int command_id, smpp_op_t* op);

/* Reading. */
/* The fields read from a receipt text; each points into the parser's own
 * storage and is "" when absent. */
typedef struct smpp_dlr_fields_t {
    vbuf_t id;
    vbuf_t submitdate;
    vbuf_t donedate;
    vbuf_t stat;
    vbuf_t err;
    vbuf_t mcc;
    vbuf_t mnc;
    vbuf_t text;
} smpp_dlr_fields_t;

void smpp_dlr_fields_init(smpp_dlr_fields_t* fields);
void smpp_dlr_fields_free(smpp_dlr_fields_t* fields);
/* Compiles the receipt pattern once per process (a failure is logged and
 * leaves it absent: no text matches) and installs this module's slots in
 * the message builders. Safe to call again. */
void smpp_initialize_regexps(void);
/* Frees the pattern, at program end. */
void smpp_cleanup(void);
/* Matches len bytes of text against the receipt pattern: 1 and the
 * matched groups in fields (emptied first), else 0 with every field
 * empty. */
int smpp_match_dlr_text(const char* text, int len, smpp_dlr_fields_t* fields);
/* Reads the fixed-width layout: 1 and id, dates, stat and err in fields
 * when the text is longer than 45 characters and all seven fields scan,
 * else 0. */
int smpp_scan_dlr_fixedwidth(const char* text, int len, smpp_dlr_fields_t* fields);
/* SMPP date text (YYMMDDhhmm, or 14 characters YYYYMMDDhhmmss) in local
 * time to seconds; 0 when it does not read. */
time_t smpp_parsedate(const char* text);

/* Receipts dropped as unrecognised since the start. */
long smpp_dlr_unrecognised_count(void);

/* A received receipt (esm_class marks it): read into a report and handed
 * to the report matching (dlr_extract_and_send). A receipt handed on to a proxy partner is answered later by
 * post_response with proxydata (taken over: it goes with the report);
 * both are NULL without a partner. Sets resp's status: 0; 0x14 when the
 * queues, or the queue of the report's originator, are full (the centre
 * sends the receipt again later; nothing changed); or 12 for an
 * unmatched report that was to be answered later. Returns 1 when the
 * answer comes later, else 0. */
int smpp_handle_dlr(connectorthread_t* ct, smpp_op_t* op, smpp_op_t* resp, post_response_t* post_response,
                    void* proxydata);

ZEK_END_DECLS

#endif
