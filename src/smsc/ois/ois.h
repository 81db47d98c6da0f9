/* The OIS driver's wire codec: a 10-byte little-endian header (transaction
 * number, response flag, operation code, two zero bytes, body length) and
 * a body of positional parameters, read with a table of rows per
 * operation and written with one encoder per operation; the escaping of
 * delivered texts; the PDU log text of a record.
 *
 * Conventions of this module:
 * - Integers are assembled and written byte by byte, least significant
 *   first, so the codec does not depend on the host's byte order. 4-byte
 *   values are unsigned 32 bits: a reference with its top bit set is an
 *   ordinary reference.
 * - An operation is named inside the gateway by `zek_op`, the operation
 *   code plus 100 for a response. Operation codes are below 100, and the
 *   response flag is 0 or 1; any other header is malformed.
 * - A received body goes into the record's `data` (caller storage, the
 *   heap beyond it; at most 65535 bytes by the 16-bit length) and is
 *   parsed in place. A field that does not fit in what is left of the
 *   body fails the parse with a log line; nothing is read beyond it.
 * - A record's initial member values mark its fields as absent (see
 *   ois_op_init). A received parameter without a member of its own goes
 *   into the option set `oh`, keyed by its field key.
 * - Records have no lock: one thread owns a record at a time. Never copy
 *   a record by value.
 * - The password of a log-in never reaches a log: the PDU log shows
 *   "PASSWORD:****" and the hex dump of a LOGIN frame blanks its bytes.
 * - Integer results: 0 success, -1 a short or malformed frame or a time-out
 *   before the frame began, -2 the connection is gone.
 */
#ifndef ZEK_SMSC_OIS_OIS_H
#define ZEK_SMSC_OIS_OIS_H

#include <stdint.h>
#include <time.h>

#include "base/timeutil.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* Frame sizes, and the storage of a received record and of one being
 * built or answered. */
#define OIS_HEADER_SIZE 10
#define OIS_RECEIVE_STORAGE 4096
#define OIS_BUILD_STORAGE 256

/* Operation codes; a response adds OIS_RESPONSE to zek_op. */
#define OIS_OP_SUBMITSM 0
#define OIS_OP_DELETESM 1
#define OIS_OP_REPLACESM 2
#define OIS_OP_DELETEALLSM 3
#define OIS_OP_STATUSREPORT 4
#define OIS_OP_ENQUIRESM 5
#define OIS_OP_CANCELSTATUSREPORT 6
#define OIS_OP_ALERTREQUEST 7
#define OIS_OP_ALERTSME 8
#define OIS_OP_DELIVERSM 9
#define OIS_OP_GETSUBINFO 10
#define OIS_OP_RETRIEVEREQUEST 11
#define OIS_OP_LOGIN 13
#define OIS_OP_UPDATESM 14
#define OIS_OP_EXTSUBMITSM 15
#define OIS_OP_EXTSTATUSREPORT 16
#define OIS_RESPONSE 100

/* Field keys of the parameters the codec reads or writes (ois_fieldname
 * names all keys 1 to 68); key 0 is a parameter read and dropped. */
#define OIS_FIELD_ACCEPTTIME 1
#define OIS_FIELD_ADDITIONALINFO 2
#define OIS_FIELD_DCS 6
#define OIS_FIELD_DUPMSGBEHAVIOR 11
#define OIS_FIELD_INVOKETIME 15
#define OIS_FIELD_MSISDN 19
#define OIS_FIELD_OPTIONALFIELDIND 24
#define OIS_FIELD_ORIGADDR 25
#define OIS_FIELD_PRIORITY 27
#define OIS_FIELD_PROTOCOLID 28
#define OIS_FIELD_RESULT 30
#define OIS_FIELD_SMTEXT 40
#define OIS_FIELD_SMTEXTSIZEC 42
#define OIS_FIELD_SMEREFNO 43
#define OIS_FIELD_SMSCREFNO 45
#define OIS_FIELD_STATUSREPORTREQ 50
#define OIS_FIELD_SUBLOGICALSMENUMBER 51
#define OIS_FIELD_SUBMISSIONOPTIONS 52
#define OIS_FIELD_VPABS 54
#define OIS_FIELD_VPREL 55
#define OIS_FIELD_VPTYPE 56
#define OIS_FIELD_USERNAME 57
#define OIS_FIELD_PASSWORD 58
#define OIS_FIELD_ORIGADDRTON 65
#define OIS_FIELD_ORIGADDRNPI 66
#define OIS_FIELD_DESTADDRTON 67
#define OIS_FIELD_DESTADDRNPI 68

/* Value types of a parameter row. */
#define OIS_VALUE_STRING 1
#define OIS_VALUE_INT 2
#define OIS_VALUE_ADDRESS 3
#define OIS_VALUE_VALIDITY 4
#define OIS_VALUE_RESULT 5

/* Validity types: none, absolute (a 14-byte VPABS), relative (a GSM
 * 03.40 octet). */
#define OIS_VPTYPE_NONE 0
#define OIS_VPTYPE_ABSOLUTE 1
#define OIS_VPTYPE_RELATIVE 2

/* The longest user name a LOGIN carries, the password's length, an
 * address's characters as the driver sends them, and a time text. */
#define OIS_USERNAME_MAX 16
#define OIS_PASSWORD_LEN 6
#define OIS_ADDRESS_MAX 18
#define OIS_TIME_LEN 14

/* One frame header. */
typedef struct ois_header_t {
    char result;      /* the response flag: 0 request, 1 response */
    char operation;   /* the operation code, 0 to 99 */
    int8_t zek_op;    /* operation + 100 x result; -1: computed when sent */
    uint16_t datalen; /* the body length */
    uint32_t trn;     /* transaction number */
} ois_header_t;

/* One row of a parameter table; key -1 ends the table. */
typedef struct ois_param_t {
    int key;
    int valuetype; /* OIS_VALUE_* */
    int size;      /* see ois_get_field */
} ois_param_t;

/* One operation either way. Initial values in brackets mark a field as
 * absent. */
typedef struct ois_op_t {
    ois_header_t header;
    int16_t additional_info;       /* [-1] */
    uint8_t dcs;                   /* [0] */
    xlp_addrton_t dest_addr_ton;   /* [-1] */
    int16_t dest_addr_npi;         /* [-1] */
    uint8_t dup_msg_behavior;      /* [0] */
    xlp_addrton_t orig_addr_ton;   /* [-1] */
    int16_t orig_addr_npi;         /* [-1] */
    int32_t optional_field_ind;    /* [-1] */
    int8_t priority;               /* [-1] */
    int16_t protocol_id;           /* [-1] */
    int8_t result;                 /* [-1] */
    int16_t sm_text_size_c;        /* [-1] */
    uint32_t smsc_ref_no;          /* [0] */
    uint32_t sme_ref_no;           /* [0] */
    int16_t status_report_request; /* [-1] */
    int32_t sub_logical_sme_number; /* [-1] */
    int16_t submission_options;    /* [-1] */
    uint8_t vp_relative;           /* [0] */
    time_t vp_ts;                  /* [0] */
    uint8_t vp_type;               /* [0] */
    xlp_oh_t oh;                   /* parameters without a member, room for 4 */
    vbuf_t accept_time;            /* the text members, [empty] each */
    vbuf_t data;                   /* the body, over caller storage */
    vbuf_t invoke_time;
    vbuf_t msisdn;
    vbuf_t orig_addr;
    vbuf_t username;
    vbuf_t password;
    vbuf_t sm_text;
} ois_op_t;

/* Record lifetime. */
/* Sets the initial values, zek_op -1, an option set with room for 4 and
 * data over the caller's storage of size bytes (NULL or 0: none). */
void ois_op_init(ois_op_t* op, char* storage, int size);
/* Frees the option set and the buffers; NULL is ignored. */
void ois_op_clear(ois_op_t* op);

/* Names. */
/* The name of an operation or response code (zek_op); "UNKNOWN" for any
 * other. */
const char* ois_opname(int code);
/* The name of a field key 1 to 68; NULL for any other. */
const char* ois_fieldname(int key);

/* Reading. */
/* Reads one frame from the instance's connection into an initialised
 * record and parses it: 0; -1 nothing began before the deadline, or the
 * header or body is malformed; -2 the connection is gone or the frame
 * stopped half-way. Once the header began, the rest may take ten seconds
 * of silence. A frame with a malformed header is still read to its end
 * when its length allows, so the next frame starts where it should. */
int ois_read_operation(connectorchild_t* cc, ois_op_t* op, deadline_t* deadline);
/* Parses the 10 header octets into op->header: 0, or -1 for a response
 * flag other than 0 or 1 or an operation code of 100 or more. cc (may be
 * NULL) names the session in log lines. */
int ois_parse_header(connectorchild_t* cc, const char* octets, ois_op_t* op);
/* Parses op->data by the table of the header's zek_op: 0 (also for an
 * operation without a table), or -1. */
int ois_parse_data(connectorchild_t* cc, ois_op_t* op);
/* Runs a parameter table over len bytes: 0, or the first negative row
 * result. */
int ois_parse_params(connectorchild_t* cc, ois_op_t* op, const ois_param_t* params, const char* body, int len);
/* Reads one field at *cursor (*left bytes remain) and advances both.
 * Strings: size n > 0 exactly n bytes; size -1 prevlen bytes, or up to and
 * including a zero byte when prevlen is 0; other sizes skip the row (0).
 * Integers: 1, 2 or 4 bytes (another size reads nothing and gives 0).
 * Addresses, validity and result groups as on the wire. Returns the
 * integer value, the string length consumed, or -1 when the field does
 * not fit. */
int64_t ois_get_field(const char** cursor, int* left, ois_op_t* op, int key, int prevlen, int size, int valuetype);
/* Stores an address of len octets (TON byte, NPI byte, characters) under
 * MSISDN or ORIGADDR (any other key is dropped): 0, or -1 when len is
 * below 2. */
int ois_parse_address(ois_op_t* op, int key, const char* octets, int len);
/* Stores a string or an integer under its key: a member where the key
 * has one, else the option set; key 0 is dropped. */
void ois_set_string(ois_op_t* op, int key, const char* octets, int len);
void ois_set_int(ois_op_t* op, int key, int64_t value);

/* Writing. */
/* Sets zek_op from the header when it is -1, then appends the header and
 * the body of zek_op to out; the body is built in op->data. Operations
 * without an encoder have an empty body. */
void ois_encode_pdu(ois_op_t* op, vbuf_t* out);
void ois_encode_header(const ois_header_t* header, vbuf_t* out);
void ois_encode_int8(vbuf_t* out, int value);
void ois_encode_int16(vbuf_t* out, int value);
void ois_encode_int32(vbuf_t* out, uint32_t value);
/* Length byte (characters + 2, at most 255), TON byte 0x80 | ton x 16
 * and NPI byte (each 0 when negative), then the characters. */
void ois_encode_address(vbuf_t* out, const vbuf_t* address, int ton, int npi);
void ois_encode_submit(ois_op_t* op, vbuf_t* out);
void ois_encode_extsubmit(ois_op_t* op, vbuf_t* out);
void ois_encode_deliver(ois_op_t* op, vbuf_t* out);
void ois_encode_login(ois_op_t* op, vbuf_t* out);
void ois_encode_submit_resp(ois_op_t* op, vbuf_t* out);
void ois_encode_deliver_resp(ois_op_t* op, vbuf_t* out);
void ois_encode_login_resp(ois_op_t* op, vbuf_t* out);

/* Texts of DELIVERSM. */
/* Appends len bytes escaped into 7-bit values; returns the count
 * appended. */
int ois_encode_message(vbuf_t* out, const char* bytes, int len);
/* Reverses the escaping in place; returns the new length. A lone escape
 * byte at the end stands for itself. */
int ois_decode_message(char* buf, int len);

/* Logs. */
/* Appends the texts of the PDU log: the operation ("113 (LOGIN_RESP)"),
 * and "trn:N" and the fields ("datalen:N" and the fields present). A
 * NULL output is skipped. */
void ois_pdulog_text(const ois_op_t* op, vbuf_t* optext, vbuf_t* trntext, vbuf_t* fieldstext);
/* Writes a frame to the debug log in hexadecimal, the 6 password bytes
 * of a LOGIN blanked. */
void ois_frame_hexdump(const char* name, const char* octets, int len);

ZEK_END_DECLS

#endif
