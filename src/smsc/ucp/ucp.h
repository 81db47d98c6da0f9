/* The UCP/EMI driver: the wire codec of its frames (reading one frame
 * from a connection, parsing it into an operation record, encoding a
 * record into a frame, the PDU log of a record), the time and address-type
 * forms its fields use, and what the server calls of it at shutdown.
 *
 * Conventions of this module:
 * - A frame is STX, a 14-character header TT/LLLLL/O/OT/, the data
 *   fields each ended by '/', two checksum digits and ETX. LLLLL counts
 *   from TT to the last checksum digit.
 * - A record's initial member values mark its fields as absent (see
 *   ucp_op_init). A received field without a member of its own goes into
 *   the option set `oh`, keyed by its field number (UCP_FIELD_*).
 * - Received frames are read into the record's `data` (caller storage,
 *   the heap beyond it) and each field is copied once into its member.
 * - Records have no lock: the reader thread or the builder of a frame
 *   owns one at a time. Never copy a record by value.
 * - The password of a log-in never reaches a log: the PDU log shows
 *   "PWD:****".
 * - Integer results: 0 success, -1 time-out, short read or data that does
 *   not parse, -2 connection closed or a corrupt header.
 */
#ifndef ZEK_SMSC_UCP_UCP_H
#define ZEK_SMSC_UCP_UCP_H

#include <stdint.h>
#include <time.h>

#include "base/timeutil.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* Field numbers: the keys of the parse lists and of `oh`. */
#define UCP_FIELD_ADC 1
#define UCP_FIELD_OADC 2
#define UCP_FIELD_AC 3
#define UCP_FIELD_NRQ 4
#define UCP_FIELD_NADC 5
#define UCP_FIELD_NT 6
#define UCP_FIELD_NPID 7
#define UCP_FIELD_LRQ 8
#define UCP_FIELD_LRAD 9
#define UCP_FIELD_LPID 10
#define UCP_FIELD_DD 11
#define UCP_FIELD_DDT 12
#define UCP_FIELD_VP 13
#define UCP_FIELD_RPID 14
#define UCP_FIELD_SCTS 15
#define UCP_FIELD_DST 16
#define UCP_FIELD_RSN 17
#define UCP_FIELD_DSCTS 18
#define UCP_FIELD_MT 19
#define UCP_FIELD_NB 20
#define UCP_FIELD_MSG 21
#define UCP_FIELD_MMS 22
#define UCP_FIELD_PR 23
#define UCP_FIELD_DCS 24
#define UCP_FIELD_MCLS 25
#define UCP_FIELD_RPI 26
#define UCP_FIELD_CPG 27
#define UCP_FIELD_RPLY 28
#define UCP_FIELD_OTOA 29
#define UCP_FIELD_HPLMN 30
#define UCP_FIELD_XSER 31
#define UCP_FIELD_MVP 32
#define UCP_FIELD_EC 33
#define UCP_FIELD_SM 34
#define UCP_FIELD_OTON 35
#define UCP_FIELD_ONPI 36
#define UCP_FIELD_STYP 37
#define UCP_FIELD_PWD 38
#define UCP_FIELD_NPWD 39
#define UCP_FIELD_VERS 40
#define UCP_FIELD_LADC 41
#define UCP_FIELD_LTON 42
#define UCP_FIELD_LNPI 43
#define UCP_FIELD_OPID 44
#define UCP_FIELD_RES1 45
#define UCP_FIELD_RES2 46
/* Parse-list entries only: the ACK/NACK character into a_or_n, and a
 * "recipient:time stamp" field into field_adc and field_scts. */
#define UCP_FIELD_ACK 98
#define UCP_FIELD_ADC_SCTS 99

/* Operation types. */
#define UCP_OP_CALL_INPUT 1
#define UCP_OP_CALL_INPUT_MULTI 2
#define UCP_OP_CALL_INPUT_SUPP 3
#define UCP_OP_SMS_MSG_TRANSFER 30
#define UCP_OP_MT_ALERT 31
#define UCP_OP_SUBMIT_SHORT_MESSAGE 51
#define UCP_OP_DELIVERY_SHORT_MESSAGE 52
#define UCP_OP_DELIVERY_NOTIFICATION 53
#define UCP_OP_MODIFY_SHORT_MESSAGE 54
#define UCP_OP_INQUIRY_MESSAGE 55
#define UCP_OP_DELETE_MESSAGE 56
#define UCP_OP_RESPONSE_INQUIRY_MESSAGE 57
#define UCP_OP_RESPONSE_DELETE_MESSAGE 58
#define UCP_OP_SESSION_MANAGEMENT 60

/* Frame sizes: the header, and the LEN values a frame may have (the
 * shortest holds the header and the checksum). */
#define UCP_HEADER_SIZE 14
#define UCP_MIN_LEN 16
#define UCP_MAX_LEN 65535

/* Error codes of a NACK. */
#define UCP_EC_SYNTAX 2
#define UCP_EC_NOT_SUPPORTED 3
#define UCP_EC_NOT_ALLOWED 4
#define UCP_EC_AUTHENTICATION 7

/* The unset value of ucp_parsevp. */
#define UCP_VP_UNSET INT32_MIN

/* One frame header. */
typedef struct ucp_header_t {
    int trn;          /* transaction number, 0 to 99 */
    uint16_t datalen; /* LEN after the header read; the field area's length after the data parse;
                         the data part's length when encoding */
    char o_r;         /* 'O' operation, 'R' result */
    int operation;    /* OT, 0 to 99 */
} ucp_header_t;

/* One operation or result. Initial values (in brackets) mark a field as
 * absent. */
typedef struct ucp_op_t {
    ucp_header_t header;
    xlp_oh_t oh;   /* every received field without a member, keyed by its number */
    char a_or_n;   /* 'A', 'N' or 0 (not decided) */
    int field_dd;  /* [0] */
    int field_dst; /* [-1] */
    int field_ec;  /* [0] */
    int field_lrq; /* [-1] */
    int field_mcls; /* [-1] */
    int field_mt;  /* [-1] */
    int field_nb;  /* [-1] written only */
    int field_nt;  /* [-1] */
    int field_nrq; /* [0] */
    int field_opid; /* [-1] written only */
    int field_pr;  /* [0] */
    int field_styp; /* [0] */
    vbuf_t field_ac; /* the text fields, [empty] each */
    vbuf_t field_adc;
    vbuf_t field_ddt;
    vbuf_t field_dscts;
    vbuf_t field_hplmn;
    vbuf_t field_lpid;
    vbuf_t field_lrad;
    vbuf_t field_msg;
    vbuf_t field_mvp;
    vbuf_t field_nadc;
    vbuf_t field_npid;
    vbuf_t field_oadc;
    vbuf_t field_onpi; /* written only */
    vbuf_t field_otoa;
    vbuf_t field_oton; /* written only */
    vbuf_t field_pwd;
    vbuf_t field_rpi;  /* written only */
    vbuf_t field_rpid;
    vbuf_t field_rsn;
    vbuf_t field_scts;
    vbuf_t field_sm;
    vbuf_t field_vers; /* written only */
    vbuf_t field_vp;
    vbuf_t field_xser;
    vbuf_t data; /* [empty, over caller storage] frame read after the header, or data part encoded */
} ucp_op_t;

/* Record lifetime. */
/* Clears the record: numeric fields at their absent values, texts empty,
 * an option set with room for 4, data over the caller's storage of size
 * bytes (NULL or 0: none; data grows onto the heap beyond it). */
void ucp_op_init(ucp_op_t* op, char* storage, int size);
/* Frees options, texts and data; NULL is ignored. */
void ucp_op_clear(ucp_op_t* op);

/* Names. */
/* The name of a field number; NULL for any other number. */
const char* ucp_fieldname(int field);
/* The name of an operation type; "UNKNOWN" for any other. */
const char* ucp_opname(int operation);

/* Reading. */
/* Reads one frame from the instance's connection into an initialised
 * record and parses it: 0; -1 nothing arrived before the deadline, a
 * short read or data that does not parse; -2 the connection is gone or
 * the header is corrupt (the framing is lost). The header must begin
 * within the deadline; once it has, the rest of the frame may take ten
 * seconds of silence. */
int ucp_read_operation(connectorchild_t* cc, ucp_op_t* op, deadline_t* deadline);
/* Parses the 14 header characters into op->header; 0, or -2 for a
 * corrupt header (a byte not printable, a missing '/', TT or OT not two
 * digits, LEN not five digits from 16 to 65535). cc (may be NULL) names
 * the session in log lines. */
int ucp_parse_header(connectorchild_t* cc, const char* text, ucp_op_t* op);
/* Parses the rest of a frame (data, checksum and, when present, ETX; len
 * bytes) by the header's type into op's members: 0, or -1 when the
 * type has no parse list or a field is missing. The checksum is not
 * verified. */
int ucp_parse_data(connectorchild_t* cc, ucp_op_t* op, const char* data, int len);

/* Encoding. */
/* Builds the record's data part (the ACK or NACK form for a result, else
 * the fields of its type) and appends the whole frame to out. */
void ucp_op_encode(ucp_op_t* op, vbuf_t* out, int is_response);
/* Appends the frame of a header and a ready data part (an empty one is
 * written as "/"); sets header->datalen. */
void ucp_op_build_record(ucp_header_t* header, vbuf_t* out, const vbuf_t* data);
/* As ucp_op_build_record, with a DEBUG line of the frame (no password). */
void ucp_build_record(connectorchild_t* cc, vbuf_t* out, ucp_header_t* header, const vbuf_t* data);

/* Logs. */
/* Appends len bytes of the data part of a frame with that header for a
 * debug line: the password of an operation 60 as "****". */
void ucp_logtext(const ucp_header_t* header, const char* data, int len, vbuf_t* out);
/* Appends the texts of the PDU log: the operation ("51 (NAME)", "_RESP"
 * for a result), the transaction ("trn:N", " ACK:A" or " NACK:N") and the
 * fields ("datalen:N" and the fields present). A NULL output is
 * skipped. */
void ucp_pdulog_text(const ucp_op_t* op, vbuf_t* optext, vbuf_t* trntext, vbuf_t* fieldstext);
/* Writes the PDU log line and row of a record when the instance's
 * connector logs PDUs (incoming 1 for a received record). */
void ucp_pdudump(connectorchild_t* cc, const ucp_op_t* op, int incoming);

/* Times and address types. */
/* The seconds from now to a DDMMYYhhmm text in local time (a year below
 * 50 is 20YY, else 19YY), negative for the past; UCP_VP_UNSET for NULL
 * or any other length. */
int ucp_parsevp(connectorchild_t* cc, const char* text, time_t now);
/* Appends now + seconds, raised to whole minutes, as DDMMYYhhmm. */
void ucp_calcvp(vbuf_t* out, time_t now, int seconds);
/* "5039" gives type of number 5, "1139" type 1 and plan 1, anything else
 * type 0 with the plan unchanged. */
void ucp_otoa2ton(const char* otoa, int* ton, int* npi);
/* "1139" for type of number 1, "5039" for 5, else NULL. */
const char* ucp_ton2otoa(int ton);

ZEK_END_DECLS

#endif
