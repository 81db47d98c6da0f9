/* CIMD2 and SMSCI wire codec: the operation record, reading one operation
 * from a connection, parsing a header and a body into the record,
 * encoding a record into a frame, the parameter writers, and the names
 * used in logs and the PDU log line.
 *
 * A CIMD2 frame is STX, "oo:ttt" (two operation digits, three transaction
 * digits), TAB, parameters "nnn:value" each ended by TAB, two checksum
 * digits and ETX. SMSCI, the text variant, is "<", the operation and
 * transaction number unpadded, TAB, the same parameters, then CR LF, with
 * no checksum.
 *
 * Conventions of this module:
 * - subprotocol is SUBPROTOCOL_DEFAULT (CIMD2) or SUBPROTOCOL_SMSCI; a
 *   connector chooses it once by its PROTOCOL.
 * - Parsing is strict where a guess would answer garbage: header digits
 *   must be digits, a body longer than CIMD2_MAX_BODY or a value longer
 *   than CIMD2_MAX_VALUE is refused (-1) with a WARNING, and nothing is
 *   written past a buffer. The checksum is not compared: peers that
 *   compute it differently are common, and a frame is read whole by its
 *   end byte anyway.
 * - Records have no lock: one thread owns a record at a time. Never copy
 *   a record by value (its buffers may use their inline storage).
 * - The password (011) never reaches a log: the PDU log line shows
 *   "PASSWORD:****".
 * - Integer results: 0 success, -1 malformed, other negatives are the
 *   connection read's (-2: closed).
 */
#ifndef ZEK_SMSC_CIMD2_CIMD2_H
#define ZEK_SMSC_CIMD2_CIMD2_H

#include "base/io.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

#define CIMD2_STX 0x02
#define CIMD2_ETX 0x03
#define CIMD2_TAB 0x09
#define SMSCI_START '<'

/* The largest body taken from a peer, and the largest parameter value. */
#define CIMD2_MAX_BODY 65536
#define CIMD2_MAX_VALUE 4096
/* The longest SMSCI header ("operation:transaction"). */
#define SMSCI_MAX_HEADER 24

/* Room of a record's data when reading, building a request and building
 * a response. */
#define CIMD2_READ_SIZE 4096
#define CIMD2_REQUEST_SIZE 256
#define CIMD2_RESPONSE_SIZE 1024

typedef enum cimd2_op_no_t {
    CIMD2_OP_LOGIN = 1,
    CIMD2_OP_LOGOUT = 2,
    CIMD2_OP_SUBMIT_MESSAGE = 3,
    CIMD2_OP_ENQUIRE_MESSAGE_STATUS = 4,
    CIMD2_OP_DELIVERY_REQUEST = 5,
    CIMD2_OP_CANCEL_MESSAGE = 6,
    CIMD2_OP_SET = 8,
    CIMD2_OP_GET = 9,
    CIMD2_OP_DELIVER_MESSAGE = 20,
    CIMD2_OP_DELIVER_STATUS_REPORT = 23,
    CIMD2_OP_ALIVE = 40,
    CIMD2_OP_LOGIN_RESP = 51,
    CIMD2_OP_LOGOUT_RESP = 52,
    CIMD2_OP_SUBMIT_MESSAGE_RESP = 53,
    CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP = 54,
    CIMD2_OP_DELIVERY_REQUEST_RESP = 55,
    CIMD2_OP_CANCEL_MESSAGE_RESP = 56,
    CIMD2_OP_SET_RESP = 58,
    CIMD2_OP_GET_RESP = 59,
    CIMD2_OP_DELIVER_MESSAGE_RESP = 70,
    CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE = 73,
    CIMD2_OP_ALIVE_RESPONSE = 90,
    CIMD2_OP_GENERAL_ERROR_RESPONSE = 98,
    CIMD2_OP_NACK = 99,
} cimd2_op_no_t;

/* A response's code is its request's plus this. */
#define CIMD2_RESPONSE_OFFSET 50

typedef enum cimd2_field_no_t {
    CIMD2_FIELD_USERIDENTITY = 10,
    CIMD2_FIELD_PASSWORD = 11,
    CIMD2_FIELD_DESTADDR = 21,
    CIMD2_FIELD_ORIGADDR = 23,
    CIMD2_FIELD_ORIGADDRALPHANUM = 27,
    CIMD2_FIELD_ORIGVISITEDMSCADDR = 28,
    CIMD2_FIELD_DCS = 30,
    CIMD2_FIELD_UDH = 32,
    CIMD2_FIELD_USERDATA = 33,
    CIMD2_FIELD_USERDATABINARY = 34,
    CIMD2_FIELD_TRANSPORTTYPE = 41,
    CIMD2_FIELD_MSGTYPE = 42,
    CIMD2_FIELD_MMS = 44,
    CIMD2_FIELD_OPERATIONTIMER = 45,
    CIMD2_FIELD_VPREL = 50,
    CIMD2_FIELD_VPABS = 51,
    CIMD2_FIELD_PROTOCOLID = 52,
    CIMD2_FIELD_DELTIMEREL = 53,
    CIMD2_FIELD_DELTIMEABS = 54,
    CIMD2_FIELD_REPLYPATH = 55,
    CIMD2_FIELD_STATUSREPORTREQ = 56,
    CIMD2_FIELD_CANCELENABLED = 58,
    CIMD2_FIELD_CANCELMODE = 59,
    CIMD2_FIELD_SCTS = 60,
    CIMD2_FIELD_STATUSCODE = 61,
    CIMD2_FIELD_STATUSERRORCODE = 62,
    CIMD2_FIELD_DISCHARGETIME = 63,
    CIMD2_FIELD_TARIFFCLASS = 64,
    CIMD2_FIELD_SERVICEDESCRIPTION = 65,
    CIMD2_FIELD_MESSAGECOUNT = 66,
    CIMD2_FIELD_PRIORITY = 67,
    CIMD2_FIELD_DLRMODE = 68,
    CIMD2_FIELD_GETPARAMETER = 500,
    CIMD2_FIELD_MCTIME = 501,
    CIMD2_FIELD_ERRORCODE = 900,
    CIMD2_FIELD_ERRORTEXT = 901,
} cimd2_field_no_t;

typedef enum cimd2_parse_state_t {
    STATE_READ_KEY = 0,
    STATE_READ_VALUE = 1,
    STATE_READ_CHECKSUM = 2,
} cimd2_parse_state_t;

typedef struct cimd2_header_t {
    int trn;
    cimd2_op_no_t operation;
} cimd2_header_t;

/* One operation. Int members hold -1 or 0 when absent (see cimd2_op_init);
 * text members are empty when absent. Parameters without a member go to
 * `oh` under their number. */
typedef struct cimd2_op_t {
    cimd2_header_t header;
    xlp_oh_t oh;
    int field_cancelmode;
    int field_dcs;
    int field_deltimerel;
    int field_dlrmode;
    int field_errorcode;
    int field_messagecount;
    int field_priority;
    int field_protocolid;
    int field_replypath;
    int field_service_description;
    int field_statuscode;
    int field_statuserrorcode;
    int field_status_report_req;
    int field_tariff_class;
    int field_vprel;
    vbuf_t field_deltimeabs;
    vbuf_t field_destaddr;
    vbuf_t field_dischargetime;
    vbuf_t field_errortext;
    vbuf_t field_origaddr;
    vbuf_t field_origaddr_alphanum;
    vbuf_t field_password;
    vbuf_t field_scts;
    vbuf_t field_udh;
    vbuf_t field_userdata;
    vbuf_t field_userdata_binary;
    vbuf_t field_useridentity;
    vbuf_t field_vpabs;
    vbuf_t data; /* the raw body as read, over the caller's storage */
} cimd2_op_t;

/* Records. */
/* Clears the record: int members absent (-1 for cancelmode, deltimerel,
 * dlrmode, errorcode, protocolid, service_description, statuscode,
 * statuserrorcode, tariff_class, vprel; 0 for the others), text members
 * empty, an option set for 4, data over storage of size bytes. */
void cimd2_op_init(cimd2_op_t* op, char* storage, int size);
/* Frees the option set and the buffers; the record is the caller's. */
void cimd2_op_clear(cimd2_op_t* op);

/* Names: "UNKNOWN" for an operation not in the table; NULL for such a
 * parameter number. */
const char* cimd2_opname(int operation);
const char* cimd2_fieldname(int field);

/* Reading. */
/* Reads one operation from cc's connection into an initialised record:
 * skips to the start byte, reads the header and the body (up to ETX, or
 * CR for SMSCI) and parses them. 0, -1 malformed (or a body above
 * CIMD2_MAX_BODY), or the read's negative result (-2 closed). */
int cimd2_read_operation(connectorchild_t* cc, cimd2_op_t* op, const deadline_t* deadline);
/* Parses a header (CIMD2: the 7 bytes after STX, TAB included; SMSCI: the
 * text before the TAB) into op->header; 0 or -1. cc (may be NULL) names
 * the session in log lines. */
int cimd2_parse_header(connectorchild_t* cc, const char* text, int len, int subprotocol, cimd2_op_t* op);
/* Parses a body (without its end byte) into the record's members; 0 or
 * -1. */
int cimd2_parse_data(connectorchild_t* cc, const char* body, int len, int subprotocol, cimd2_op_t* op);
/* Stores one parameter's value in its member or the option set. */
void cimd2_set_field(cimd2_op_t* op, int field, const char* value, int len);

/* Encoding. */
/* Appends the frame of the record (operation and number from its header,
 * the operation's parameters in their order) to out. */
void cimd2_encode_pdu(const cimd2_op_t* op, vbuf_t* out, int subprotocol);
/* The checksum of bytes: their sum modulo 256 as two upper-case hex
 * digits into digits (3 bytes, NUL-terminated). */
void cimd2_checksum(const char* bytes, int len, char* digits);

/* Parameter writers; each appends "nnn:value" and TAB. */
/* Nothing for NULL bytes or a length of 0; a control octet other than LF
 * and CR is written as "?". */
void cimd2_add_field2(vbuf_t* out, int field, const char* bytes, int len);
void cimd2_add_field_vbuf(vbuf_t* out, int field, const vbuf_t* value);
/* The bytes as upper-case hex; nothing for NULL or none. */
void cimd2_add_hexfield(vbuf_t* out, int field, const char* bytes, int len);
/* Always written, in decimal. */
void cimd2_add_fieldint(vbuf_t* out, int field, int value);
/* Written only when value is above floor. */
void cimd2_add_fieldint_above(vbuf_t* out, int field, int value, int floor);

/* Per-operation parameter encoders (the parameters only, in order). */
void cimd2_encode_login(const cimd2_op_t* op, vbuf_t* out);
void cimd2_encode_submit_message(const cimd2_op_t* op, vbuf_t* out);
void cimd2_encode_enquire(const cimd2_op_t* op, vbuf_t* out);
void cimd2_encode_delivery_request(const cimd2_op_t* op, vbuf_t* out);
void cimd2_encode_cancel_message(const cimd2_op_t* op, vbuf_t* out);
void cimd2_encode_deliver_message(const cimd2_op_t* op, vbuf_t* out);
void cimd2_encode_deliver_dlr(const cimd2_op_t* op, vbuf_t* out);
void cimd2_encode_login_resp(const cimd2_op_t* op, vbuf_t* out);
void cimd2_encode_submit_message_resp(const cimd2_op_t* op, vbuf_t* out);
void cimd2_encode_enquire_resp(const cimd2_op_t* op, vbuf_t* out);
void cimd2_encode_delivery_request_resp(const cimd2_op_t* op, vbuf_t* out);
void cimd2_encode_cancel_message_resp(const cimd2_op_t* op, vbuf_t* out);
void cimd2_encode_deliver_message_resp(const cimd2_op_t* op, vbuf_t* out);

/* Logging. */
/* The PDU log texts of a record: the operation ("op (NAME)"), "trn:N"
 * with " ERRORCODE:E" when an error code is present, and the parameters
 * ("NAME:value" separated by blanks; 032 and 033 and unnamed option
 * parameters in hex, the password masked). Each output may be NULL. */
void cimd2_pdulog_text(const cimd2_op_t* op, vbuf_t* optext, vbuf_t* trntext, vbuf_t* fields);

ZEK_END_DECLS

#endif
