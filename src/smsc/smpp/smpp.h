/* SMPP wire codec: the PDU record, reading one PDU from a connection,
 * parsing a body through per-command field tables, encoding a record, the
 * optional parameters (TLVs) the gateway understands, the names used in
 * logs and the PDU log line. SMPP 3.3, 3.4 and 5.0 share it; both sides of
 * the gateway (message centre and ESME) use it.
 *
 * Conventions of this module:
 * - Octet order is big-endian throughout. A C-octet string is its text and
 *   one 0x00; an empty text is the single 0x00. A text member is written
 *   up to its first 0x00, so a stored text can never add a field. One-octet
 *   integers are the low 8 bits of the member; an absent (negative) member
 *   is written as 0. No length limit of the standard is enforced on texts.
 * - A record's initial member values mark the members as absent (see
 *   smpp_op_init). Every TLV without a member of its own goes into the
 *   option set `oh`, keyed by its tag.
 * - A field is named by an identifier: a TLV by its tag, a mandatory field
 *   by a number from 0x10001 upward (SMPP_FIELD_*).
 * - Interface versions are decimal numbers (33, 34, 50) everywhere except
 *   in the bind's interface_version and in sc_interface_version, which hold
 *   the wire form (0x33, 0x34, 0x50).
 * - Bodies are parsed in place from the record's `data`; each field is
 *   copied once into its member. Nothing here blocks except
 *   smpp_read_operation, which waits on the connection up to its deadline.
 * - Records have no lock: the reader thread or the builder of a PDU owns
 *   one at a time. Never copy a record by value (its buffers may point into
 *   their own inline storage); use smpp_op_dup.
 * - The bind password never reaches a log: the PDU log line shows
 *   "PASSWORD:****" and the hex dump of a bind masks it.
 */
#ifndef ZEK_SMSC_SMPP_SMPP_H
#define ZEK_SMSC_SMPP_SMPP_H

#include <stdint.h>

#include "base/io.h"
#include "base/log.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* Commands (command_id). Bit 31 marks a response. */
#define SMPP_RESPONSE_BIT 0x80000000u
#define SMPP_GENERIC_NACK 0x80000000u
#define SMPP_BIND_RECEIVER 0x00000001u
#define SMPP_BIND_RECEIVER_RESP 0x80000001u
#define SMPP_BIND_TRANSMITTER 0x00000002u
#define SMPP_BIND_TRANSMITTER_RESP 0x80000002u
#define SMPP_QUERY_SM 0x00000003u
#define SMPP_QUERY_SM_RESP 0x80000003u
#define SMPP_SUBMIT_SM 0x00000004u
#define SMPP_SUBMIT_SM_RESP 0x80000004u
#define SMPP_DELIVER_SM 0x00000005u
#define SMPP_DELIVER_SM_RESP 0x80000005u
#define SMPP_UNBIND 0x00000006u
#define SMPP_UNBIND_RESP 0x80000006u
#define SMPP_REPLACE_SM 0x00000007u
#define SMPP_REPLACE_SM_RESP 0x80000007u
#define SMPP_CANCEL_SM 0x00000008u
#define SMPP_CANCEL_SM_RESP 0x80000008u
#define SMPP_BIND_TRANSCEIVER 0x00000009u
#define SMPP_BIND_TRANSCEIVER_RESP 0x80000009u
#define SMPP_OUTBIND 0x0000000Bu
#define SMPP_ENQUIRE_LINK 0x00000015u
#define SMPP_ENQUIRE_LINK_RESP 0x80000015u
#define SMPP_SUBMIT_MULTI 0x00000021u
#define SMPP_SUBMIT_MULTI_RESP 0x80000021u
#define SMPP_ALERT_NOTIFICATION 0x00000102u
#define SMPP_DATA_SM 0x00000103u
#define SMPP_DATA_SM_RESP 0x80000103u

/* The command statuses the codec itself answers with. */
#define SMPP_STATUS_OK 0x00
#define SMPP_STATUS_INVCMDLEN 0x02       /* command length invalid, or a mandatory field past the body */
#define SMPP_STATUS_INVCMDID 0x03        /* command unknown */
#define SMPP_STATUS_INVOPTPARSTREAM 0xC0 /* an optional parameter runs past the body */

/* Sizes. */
#define SMPP_HEADER_SIZE 16
/* Longest body read; a longer command_length loses the framing. */
#define SMPP_MAX_BODY 100000

/* Mandatory-field identifiers. */
#define SMPP_FIELD_SYSTEMID 0x10001
#define SMPP_FIELD_PASSWORD 0x10002
#define SMPP_FIELD_SYSTEMTYPE 0x10003
#define SMPP_FIELD_INTERFACEVERSION 0x10004
#define SMPP_FIELD_ADDRTON 0x10005
#define SMPP_FIELD_SOURCEADDRTON 0x10006
#define SMPP_FIELD_DESTADDRTON 0x10007
#define SMPP_FIELD_ESMEADDRTON 0x10008
#define SMPP_FIELD_ADDRNPI 0x10009
#define SMPP_FIELD_SOURCEADDRNPI 0x1000A
#define SMPP_FIELD_DESTADDRNPI 0x1000B
#define SMPP_FIELD_ESMEADDRNPI 0x1000C
#define SMPP_FIELD_ADDRESSRANGE 0x1000D
#define SMPP_FIELD_SOURCEADDR 0x1000E
#define SMPP_FIELD_DESTADDR 0x1000F
#define SMPP_FIELD_ESMEADDR 0x10020
#define SMPP_FIELD_SERVICETYPE 0x10021
#define SMPP_FIELD_ESMCLASS 0x10022
#define SMPP_FIELD_PROTOCOLID 0x10023
#define SMPP_FIELD_PRIORITYFLAG 0x10024
#define SMPP_FIELD_SCHEDULEDELIVERYTIME 0x10025
#define SMPP_FIELD_VALIDITYPERIOD 0x10026
#define SMPP_FIELD_REGISTEREDDELIVERY 0x10027
#define SMPP_FIELD_REPLACEIFPRESENT 0x10028
#define SMPP_FIELD_DATACODING 0x10029
#define SMPP_FIELD_SMDEFAULTMSGID 0x1002A
#define SMPP_FIELD_SMLENGTH 0x1002B
#define SMPP_FIELD_SHORTMESSAGE 0x1002C
#define SMPP_FIELD_MESSAGEID 0x1002D
#define SMPP_FIELD_NUMBEROFDESTS 0x1002E
#define SMPP_FIELD_DESTFLAG 0x1002F
#define SMPP_FIELD_NOUNSUCCESS 0x10030
#define SMPP_FIELD_DLNAME 0x10031
#define SMPP_FIELD_MESSAGESTATE 0x10032
#define SMPP_FIELD_FINALDATE 0x10033
#define SMPP_FIELD_ERRORCODE 0x10034
#define SMPP_FIELD_SOURCEADDR_READABLE 0x1001000E

/* TLV tags with a member or a fixed width of their own. */
#define SMPP_TLV_DEST_ADDR_SUBUNIT 0x0005
#define SMPP_TLV_SOURCE_NETWORK_TYPE 0x000E
#define SMPP_TLV_QOS_TIME_TO_LIVE 0x0017
#define SMPP_TLV_PAYLOAD_TYPE 0x0019
#define SMPP_TLV_RECEIPTED_MESSAGE_ID 0x001E
#define SMPP_TLV_PRIVACY_INDICATOR 0x0201
#define SMPP_TLV_SOURCE_SUBADDRESS 0x0202
#define SMPP_TLV_DEST_SUBADDRESS 0x0203
#define SMPP_TLV_USER_MESSAGE_REFERENCE 0x0204
#define SMPP_TLV_USER_RESPONSE_CODE 0x0205
#define SMPP_TLV_SOURCE_PORT 0x020A
#define SMPP_TLV_DESTINATION_PORT 0x020B
#define SMPP_TLV_SAR_MSG_REF_NUM 0x020C
#define SMPP_TLV_LANGUAGE_INDICATOR 0x020D
#define SMPP_TLV_SAR_TOTAL_SEGMENTS 0x020E
#define SMPP_TLV_SAR_SEGMENT_SEQNUM 0x020F
#define SMPP_TLV_SC_INTERFACE_VERSION 0x0210
#define SMPP_TLV_SET_DPF 0x0421
#define SMPP_TLV_NETWORK_ERROR_CODE 0x0423
#define SMPP_TLV_MESSAGE_PAYLOAD 0x0424
#define SMPP_TLV_MORE_MESSAGES_TO_SEND 0x0426
#define SMPP_TLV_MESSAGE_STATE 0x0427
#define SMPP_TLV_USSD_SERVICE_OP 0x0501
#define SMPP_TLV_BILLING_IDENTIFIER 0x060B
#define SMPP_TLV_ITS_SESSION_INFO 0x1383

/* The four header words after decoding. */
typedef struct smpp_header_t {
    int datalen;             /* body length = command_length - 16 */
    unsigned int command_id; /* bit 31 set marks a response */
    int command_status;      /* 0 = OK */
    int trn;                 /* sequence_number */
} smpp_header_t;

/* One PDU, read or to be written. The initial value of each member (in
 * brackets) also marks it as absent. */
typedef struct smpp_op_t {
    smpp_header_t header;          /* [zeros] */
    xlp_oh_t oh;                   /* [empty] every TLV without a member, keyed by its tag */
    vbuf_t data;                   /* [empty, over caller storage] body read, or body encoded */
    /* Types of number and numbering plans hold xlp_addrton_t and xlp_addrnpi_t
     * values in an int: a peer may send any octet, and an enumeration cannot
     * hold values outside its own. */
    int addr_ton;                  /* [-1] bind addr_ton */
    int addr_npi;                  /* [-1] bind addr_npi */
    int data_coding;               /* [-1] */
    int dest_addr_subunit;         /* [0] TLV 0x0005 */
    int destaddrnpi;               /* [-1] dest_addr_npi */
    int destaddrton;               /* [-1] dest_addr_ton */
    int destport;                  /* [-1] TLV 0x020B */
    int error_code;                /* [0] query_sm_resp error_code */
    int esm_class;                 /* [-1] */
    int interface_version;         /* [-1] bind interface_version, wire form (0x34) */
    int message_state;             /* [0] query_sm_resp message_state */
    int message_state2;            /* [0] TLV 0x0427 */
    int more_messages_to_send;     /* [-1] TLV 0x0426 */
    int priority_flag;             /* [0] */
    int protocol_id;               /* [0] */
    int qos_time_to_live;          /* [INT_MIN] TLV 0x0017 */
    int registered_delivery;       /* [-1] */
    int replace_if_present;        /* [0] replace_if_present_flag */
    int sar_msg_ref_num;           /* [-1] TLV 0x020C */
    int sar_segment_seqnum;        /* [-1] TLV 0x020F */
    int sar_total_segments;        /* [-1] TLV 0x020E */
    int sc_interface_version;      /* [0] TLV 0x0210, wire form */
    int sm_default_msg_id;         /* [0] */
    int sm_length;                 /* [-1] */
    int sourceaddrnpi;             /* [-1] source_addr_npi */
    int sourceaddrton;             /* [-1] source_addr_ton */
    int source_network_type;       /* [-1] TLV 0x000E, written only */
    int sourceport;                /* [-1] TLV 0x020A */
    int user_message_reference;    /* [-1] TLV 0x0204 */
    vbuf_t address_range;          /* the text and octet fields, [empty] each */
    vbuf_t billing_id;             /* TLV 0x060B */
    vbuf_t destaddr;
    vbuf_t dest_sub_address;       /* TLV 0x0203 */
    vbuf_t its_session_info;       /* TLV 0x1383 */
    vbuf_t messageid;
    vbuf_t message_payload;        /* TLV 0x0424 */
    vbuf_t network_error_code;     /* TLV 0x0423 */
    vbuf_t password;
    vbuf_t receipted_message_id;   /* TLV 0x001E */
    vbuf_t schedule_delivery_time;
    vbuf_t service_type;
    vbuf_t shortmessage;
    vbuf_t source_sub_address;     /* TLV 0x0202 */
    vbuf_t sourceaddr;
    vbuf_t sourceaddr_readable;    /* readable form of a packed alphanumeric source address */
    vbuf_t system_id;
    vbuf_t system_type;
    vbuf_t validity_period;
    /* [0] Set by smpp_parse_data: 0 when the body parsed, else the command
     * status that the request's own response carries (SMPP_STATUS_INVCMDLEN
     * or SMPP_STATUS_INVOPTPARSTREAM). */
    int parse_status;
} smpp_op_t;

/* smpp_parse_param_t.valuetype */
#define SMPP_VALUE_NO_TLVS 0    /* end row: TLVs after the fields are not read */
#define SMPP_VALUE_COCTET 1     /* C-octet string; end row: TLVs may follow */
#define SMPP_VALUE_BYTE 2       /* one octet */
#define SMPP_VALUE_SHORTMESSAGE 3 /* as many octets as the sm_length read before */

/* One row of a body-parsing table. A row with key 0 reads its field and
 * discards it. A table ends with a row whose key is -1. */
typedef struct smpp_parse_param_t {
    int key;
    int valuetype;
} smpp_parse_param_t;

/* The parse tables. */
extern const smpp_parse_param_t bind_sm_params[];
extern const smpp_parse_param_t bind_resp_params[];
extern const smpp_parse_param_t submit_sm_params[];
extern const smpp_parse_param_t deliver_sm_params[];
extern const smpp_parse_param_t data_sm_params[];
extern const smpp_parse_param_t deliver_data_resp_params[];
extern const smpp_parse_param_t query_sm_params[];
extern const smpp_parse_param_t query_resp_params[];
extern const smpp_parse_param_t cancel_sm_params[];
extern const smpp_parse_param_t replace_sm_params[];
/* Identifiers whose values the PDU log shows in hexadecimal; ends with -1. */
extern const int smpp_binaryfields[];

/* Record lifetime. */
/* Sets every member to its initial value, an empty option set and the
 * body over the caller's storage of datasize octets (NULL or 0: inline);
 * the body grows onto the heap when it needs more. */
void smpp_op_init(smpp_op_t* op, char* databuf, int datasize);
/* Frees options, body and texts; the record is as after smpp_op_init
 * without caller storage. */
void smpp_op_clear(smpp_op_t* op);
/* Clears and frees a heap record (from smpp_op_dup); NULL is ignored. */
void smpp_op_free(smpp_op_t* op);
/* A new heap record with copies of the body and of every text member but
 * address_range and sourceaddr_readable; header, numbers and options keep
 * their initial values. NULL for NULL. */
smpp_op_t* smpp_op_dup(const smpp_op_t* op);

/* Names. */
/* The log name of a command; "UNKNOWN" for any other. */
const char* smpp_opname(unsigned int command_id);
/* The log name of a field identifier; NULL when it has none. */
const char* smpp_fieldname(int id);

/* Interface version between its number (34) and its wire form (0x34):
 * the decimal digits written as hexadecimal digits, read back digit by
 * digit (high nibble x 10 + low nibble) from the low 8 bits. */
int smpp_interfaceversion_to_wire(int version);
int smpp_interfaceversion_from_wire(int octet);

/* Values into a record: a value under an identifier goes into its member,
 * or into the option set when the identifier has none (a string replaces
 * a member's text; options are appended). */
void smpp_add_string(smpp_op_t* op, int id, const char* octets, int len);
void smpp_add_int(smpp_op_t* op, int id, int value);
/* The message octets: message_payload when not empty, else shortmessage;
 * their count at *length when given. */
const char* smpp_op_message(const smpp_op_t* op, int* length);

/* Results of smpp_read_operation. */
#define SMPP_READ_OK 0
#define SMPP_READ_TIMEOUT (-1)  /* nothing arrived before the deadline */
#define SMPP_READ_CLOSED (-2)   /* closed or broken, a header or body cut short */
/* command_length below 16 or above 16 + SMPP_MAX_BODY: the body was not
 * read and the framing is lost. header.command_id is 0, header.trn the
 * peer's; answer smpp_build_generic_nack with SMPP_STATUS_INVCMDLEN and
 * close the connection once that answer is written. */
#define SMPP_READ_BADLENGTH 2
/* The header and the whole body were read but the body does not parse:
 * op->parse_status holds the status of the request's own response
 * (smpp_build_error_response); the connection stays usable. */
#define SMPP_READ_BADBODY 3

/* Reads one PDU from the connection into an initialised record and
 * parses it. name names the session in log lines; interfaceversion is the
 * session's negotiated version (TLVs are read only above 33). The header
 * must arrive within the deadline (restarted with its full span whenever
 * octets arrive); the body then within one second. */
int smpp_read_operation(IoData* FD, const char* name, int interfaceversion, smpp_op_t* op,
                        const deadline_t* deadline);
/* Parses the record's data by its header's command_id (a bind request
 * first presets interface_version to 0x33; commands without a table, and
 * responses with an empty body, parse at once). Returns 0, or the command
 * status for the answer (also stored in parse_status):
 * SMPP_STATUS_INVCMDLEN when a mandatory field runs past the body,
 * SMPP_STATUS_INVOPTPARSTREAM when a TLV's length does. Other TLV
 * oddities end the TLVs and pass. Trailing 0x00 octets are stripped from
 * receipted_message_id after a successful parse. */
int smpp_parse_data(const char* name, int interfaceversion, smpp_op_t* op);
/* The parse table of a command; NULL when its body is not read. */
const smpp_parse_param_t* smpp_parse_table(unsigned int command_id);
/* Parses data by table; the result as smpp_parse_data. */
int smpp_parse_fields(const char* name, int interfaceversion, smpp_op_t* op, const smpp_parse_param_t* table);

/* Headers and whole PDUs. */
/* Decodes 16 octets; datalen = command_length - 16. */
void smpp_parse_header(const char* octets, smpp_header_t* header);
/* Appends the 16 header octets with command_length len. */
void smpp_build_header(vbuf_t* vbuf, const smpp_header_t* header, int len);
/* Appends header (command_length = body + 16) and body. */
void smpp_build_record(vbuf_t* vbuf, const smpp_header_t* header, const vbuf_t* data);
/* Appends a generic_nack with the status and sequence number. */
void smpp_build_generic_nack(vbuf_t* vbuf, int trn, int status);
/* Appends the response to a request that cannot be served: the request's
 * command with bit 31, its sequence number, the status, an empty body. */
void smpp_build_error_response(vbuf_t* vbuf, const smpp_header_t* request, int status);

/* Encoding. Each per-command encoder empties data, writes the body of the
 * record's command into it and sets header.datalen; 0, or -1 when the
 * record cannot be written (a short_message longer than 255 octets). */
int smpp_op_encode_bind(smpp_op_t* op);
int smpp_op_encode_bind_resp(smpp_op_t* op);
int smpp_op_encode_submit_and_deliver(smpp_op_t* op, int interfaceversion);
int smpp_op_encode_data(smpp_op_t* op);
int smpp_op_encode_submit_and_data_response(smpp_op_t* op);
int smpp_op_encode_query(smpp_op_t* op);
int smpp_op_encode_query_response(smpp_op_t* op);
int smpp_op_encode_cancel(smpp_op_t* op);
int smpp_op_encode_replace(smpp_op_t* op);
/* Appends the whole PDU (header and body) for the record's command to
 * vbuf and sets header.datalen. A command with a body encoder is encoded
 * straight into vbuf (data is left alone); any other is written with the
 * body data holds. 0, or -1 as the encoders (vbuf is then unchanged). */
int smpp_op_encode(smpp_op_t* op, vbuf_t* vbuf, int interfaceversion);
/* Appends the record's TLVs in emission order: 0x0424, 0x0204, 0x020A,
 * 0x020B, 0x020C, 0x020E, 0x020F, 0x0005, 0x0426, 0x0202, 0x0203, 0x1383,
 * 0x0427, 0x001E, 0x0423, 0x060B (each only when present), then the
 * options in the order held (0x0501 as one octet of its integer value,
 * other string options as their octets; tags above 0xFFFF and other
 * integer options are not written). */
void smpp_op_encode_optionals(const smpp_op_t* op, vbuf_t* vbuf);
/* One TLV of 1, 2, 4 or len octets; nothing for an empty value. */
void smpp_encode_optional_byte(vbuf_t* vbuf, int tag, int value);
void smpp_encode_optional_short(vbuf_t* vbuf, int tag, int value);
void smpp_encode_optional_int(vbuf_t* vbuf, int tag, int value);
void smpp_encode_optional_vbuf(vbuf_t* vbuf, int tag, const vbuf_t* value);

/* Logs. */
/* qepdu_flags bit 1: the message text is not to be logged. */
#define SMPP_PDULOG_HIDE_MESSAGE 0x1
/* Appends the texts of the PDU log: op text ("0x%08x (NAME)"), status
 * text ("status:S trn:T"; the file line only) and fields text ("datalen:N"
 * and, with a record, its present members and options). A NULL output is
 * skipped; op may be NULL. */
void smpp_pdulog_text(const smpp_header_t* header, const smpp_op_t* op, int qepdu_flags, vbuf_t* optext,
                      vbuf_t* statustext, vbuf_t* fieldstext);
/* Writes the PDU log line of a connector: one INFO line in pdu.<logname>,
 * "<instance> Read|Write op:<op text> <status text> <fields text>". */
void smpp_pdulog_write(const char* logname, rotate_params_t* rotate_params, const char* instname,
                       const smpp_header_t* header, const smpp_op_t* op, int incoming, int qepdu_flags);
/* The debug hex dump of one whole PDU (header and body); the password of
 * a bind shows as "****". Costs nothing while debug lines are off. */
void smpp_pdu_hexdump(const char* text, const char* octets, int len);

/* Message ids. */
/* A message centre's hexadecimal id (up to 32 digits, 128 bits) into
 * its decimal text, in place; a longer or empty id is left alone. */
void smpp_hex_to_decimal(const char* name, vbuf_t* messageid);
/* An id text (decimal, 0x hexadecimal or 0 octal) in upper-case
 * hexadecimal into out (emptied first); a text that does not read as a
 * number (such as the UUID a merged part was answered with) unchanged.
 * For the ids on the wire of a HEXID connector. */
void smpp_id_to_hex(const char* idtext, vbuf_t* out);

ZEK_END_DECLS

#endif
