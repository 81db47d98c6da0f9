/*
 * Turns protocol frames into ois_op_t records and back, and renders them for logs. On input,
 * ois_read_operation reads a fixed header and the body it announces, and the body is walked with a
 * table of ois_param_t rows picked by operation. A cursor and a count of bytes left move together
 * through the get_ helpers, which store values by field key. On output, ois_encode_pdu builds the
 * body in op->data first, so that its length is known when the header is written. A record needs
 * ois_op_init before use and ois_op_clear afterwards, as it holds buffers and an option list.
 */
#include "smsc/ois/ois.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "base/util.h"
#include "connector/cclog.h"
#include "connector/connectorchild.h"
#include "smsc/smscio.h"

namespace {

/* Seconds of silence a frame may take once its header began. */
constexpr int kFrameSeconds = 10;
/* The characters a written address may have: its length byte counts two
 * more. */
constexpr int kAddressCharsMax = 253;
/* The largest text length a one-byte length field tells. */
constexpr int kByteMax = 255;
/* The TON byte's mark bit. */
constexpr int kTonMark = 0x80;

constexpr const char* kOpNames[] = {
    "SUBMITSM",     "DELETESM",   "REPLACESM", "DELETEALLSM",     "STATUSREPORT",    "ENQUIRESM",
    "CANCELSTATUSREPORT", "ALERTREQUEST", "ALERTSME", "DELIVERSM", "GETSUBINFO", "RETRIEVEREQUEST",
    nullptr,        "LOGIN",      "UPDATESM",  "EXTSUBMITSM",     "EXTSTATUSREPORT",
};

// Indexed by the response code less OIS_RESPONSE. ois_opname takes the length of kOpNames as the
// bound here too, so both tables must grow together.
constexpr const char* kRespNames[] = {
    "SUBMITSM_RESP",     "DELETESM_RESP",   "REPLACESM_RESP", "DELETEALLSM_RESP", "STATUSREPORT_RESP",
    "ENQUIRESM_RESP",    "CANCELSTATUSREPORT_RESP", "ALERTREQUEST_RESP", "ALERTSME_RESP", "DELIVERSM_RESP",
    "GETSUBINFO_RESP",   "RETRIEVEREQUEST_RESP", nullptr, "LOGIN_RESP", "UPDATESM_RESP", "EXTSUBMITSM_RESP",
    "EXTSTATUSREPORT_RESP",
};

// Indexed by field key, so the order must not change. Slot 0 is empty because key 0 marks a value
// that is read but not stored.
constexpr const char* kFieldNames[] = {
    nullptr,
    "ACCEPTTIME", "ADDITIONALINFO", "ASRREFNO", "AVAILABLEFLAG", "COMPLETIONTIME", "DCS", "DEFDELTIME",
    "DELFAILREASON", "DESTADDR", "DESTADDRLEN", "DUPMSGBEHAVIOR", "ENQUIRYTYPE2", "EXPIRYTIME",
    "INTERMEDIATETIME", "INVOKETIME", "LASTRESADDR", "LASTRESADDRLEN", "LASTRESPID", "MSISDN", "MSISDNLEN",
    "NOTIFICATIONADDR", "NOTIFICATIONADDRLEN", "NOTIFICATIONPID", "OPTIONALFIELDIND", "ORIGADDR",
    "ORIGADDRLEN", "PRIORITY", "PROTOCOLID", "RECEIVEREADYFLAG", "RESULT", "RETRIEVEORDER", "SMREFTYPE",
    "SMRESULTADDITIONALINFO", "SMRESULTDCS", "SMRESULTPID", "SMRESULTUD", "SMRESULTUDL", "SMSOURCE",
    "SMSTATUS", "SMTEXT", "SMTEXTSIZEO", "SMTEXTSIZEC", "SMEREFNO", "SMERESULT", "SMSCREFNO", "SRDESTADDR",
    "SRDESTADDRLEN", "SROPTIONALFIELDIND", "STATUSREPORTOVERRIDE", "STATUSREPORTREQ", "SUBLOGICALSMENUMBER",
    "SUBMISSIONOPTIONS", "UPDATEDFIELDLIST", "VPABS", "VPREL", "VPTYPE", "USERNAME", "PASSWORD", "IMSI",
    "MSCID", "MSCTONNPI", "SGSNID", "SGSNTONNPI", "SMLENGTH", "ORIGADDRTON", "ORIGADDRNPI", "DESTADDRTON",
    "DESTADDRNPI",
};

constexpr int kFieldCount = static_cast<int>(sizeof kFieldNames / sizeof kFieldNames[0]);

/* The reader's tables. */
constexpr ois_param_t kSubmitParams[] = {
    {OIS_FIELD_MSISDN, OIS_VALUE_ADDRESS, 0},
    {OIS_FIELD_DUPMSGBEHAVIOR, OIS_VALUE_INT, 1},
    {OIS_FIELD_SMEREFNO, OIS_VALUE_INT, 4},
    {OIS_FIELD_PRIORITY, OIS_VALUE_INT, 1},
    {OIS_FIELD_ORIGADDR, OIS_VALUE_ADDRESS, 0},
    {OIS_FIELD_VPTYPE, OIS_VALUE_VALIDITY, 0},
    {OIS_FIELD_DCS, OIS_VALUE_INT, 1},
    {OIS_FIELD_STATUSREPORTREQ, OIS_VALUE_INT, 1},
    {OIS_FIELD_PROTOCOLID, OIS_VALUE_INT, 1},
    {OIS_FIELD_SUBMISSIONOPTIONS, OIS_VALUE_INT, 1},
    {OIS_FIELD_SMTEXTSIZEC, OIS_VALUE_INT, 1},
    {0, OIS_VALUE_INT, 1},
    {OIS_FIELD_SMTEXT, OIS_VALUE_STRING, -1},
    {OIS_FIELD_SUBLOGICALSMENUMBER, OIS_VALUE_INT, 2},
    {-1, 0, 0},
};

// Rows follow the order of the bytes that ois_encode_deliver writes. The row with key 0 is the
// text length byte: its value is not stored, but ois_parse_params hands it to the next row, whose
// size of -1 asks for it.
constexpr ois_param_t kDeliverParams[] = {
    {OIS_FIELD_MSISDN, OIS_VALUE_ADDRESS, 0},
    {OIS_FIELD_SMSCREFNO, OIS_VALUE_INT, 4},
    {OIS_FIELD_ORIGADDR, OIS_VALUE_ADDRESS, 0},
    {OIS_FIELD_DCS, OIS_VALUE_INT, 1},
    {OIS_FIELD_PROTOCOLID, OIS_VALUE_INT, 1},
    {OIS_FIELD_ADDITIONALINFO, OIS_VALUE_INT, 1},
    {OIS_FIELD_SMTEXTSIZEC, OIS_VALUE_INT, 1},
    {0, OIS_VALUE_INT, 1},
    {OIS_FIELD_SMTEXT, OIS_VALUE_STRING, -1},
    {OIS_FIELD_ACCEPTTIME, OIS_VALUE_STRING, OIS_TIME_LEN},
    {OIS_FIELD_INVOKETIME, OIS_VALUE_STRING, OIS_TIME_LEN},
    {-1, 0, 0},
};

constexpr ois_param_t kLoginParams[] = {
    {0, OIS_VALUE_INT, 1},
    {OIS_FIELD_USERNAME, OIS_VALUE_STRING, -1},
    {OIS_FIELD_PASSWORD, OIS_VALUE_STRING, OIS_PASSWORD_LEN},
    {-1, 0, 0},
};

constexpr ois_param_t kSubmitRespParams[] = {
    {OIS_FIELD_RESULT, OIS_VALUE_RESULT, 0},
    {-1, 0, 0},
};

constexpr ois_param_t kResultParams[] = {
    {OIS_FIELD_RESULT, OIS_VALUE_INT, 1},
    {-1, 0, 0},
};

/* The table of a received operation; NULL: its body is not parsed. */
const ois_param_t* table_of(const ois_op_t* op)
{
    // An empty response to SUBMITSM or DELIVERSM is accepted, with op->result left as it was. The
    // responses to LOGIN and EXTSUBMITSM need at least their result byte, so an empty body fails
    // in get_int.
    bool empty = op->header.datalen == 0;
    switch (op->header.zek_op) {
    case OIS_OP_SUBMITSM:
        return kSubmitParams;
    case OIS_OP_DELIVERSM:
        return kDeliverParams;
    case OIS_OP_LOGIN:
        return kLoginParams;
    case OIS_RESPONSE + OIS_OP_SUBMITSM:
        return empty ? nullptr : kSubmitRespParams;
    case OIS_RESPONSE + OIS_OP_EXTSUBMITSM:
        return kSubmitRespParams;
    case OIS_RESPONSE + OIS_OP_DELIVERSM:
        return empty ? nullptr : kResultParams;
    case OIS_RESPONSE + OIS_OP_LOGIN:
        return kResultParams;
    default:
        return nullptr;
    }
}

const char* name_or_unknown(int key)
{
    const char* name = ois_fieldname(key);
    return name != nullptr ? name : "<unknown>";
}

// Least significant byte first, walked from the last byte down: the bytes 34 12 give 0x12, then
// 0x1234. More than 4 bytes would not fit the result.
uint32_t read_le(const unsigned char* p, int size)
{
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

/* Takes n bytes at the cursor. */
const char* take(const char** cursor, int* left, int n)
{
    const char* at = *cursor;
    *cursor += n;
    *left -= n;
    return at;
}

// Reads an unsigned number of 1, 2 or 4 bytes, stores it under key and returns it. The result is
// 64 bits wide so that a full 4-byte value such as 0xFFFFFFFF stays positive and cannot be taken
// for the -1 of a short body. Another size reads nothing and returns 0.
int64_t get_int(const char** cursor, int* left, ois_op_t* op, int key, int size)
{
    const char* format = nullptr;
    switch (size) {
    case 1:
        format = "%s: Int field %d (%s) only finds %d bytes left.\n";
        break;
    case 2:
        format = "%s: Short field %d (%s) only finds %d bytes left.\n";
        break;
    case 4:
        format = "%s: Int4 field %d (%s) only finds %d bytes left.\n";
        break;
    default:
        return 0;
    }
    if (*left < size) {
        xlog(LOG_WARNING, format, "ois_get_field", key, name_or_unknown(key), *left);
        return -1;
    }
    int64_t value = read_le(reinterpret_cast<const unsigned char*>(take(cursor, left, size)), size);
    ois_set_int(op, key, value);
    return value;
}

int64_t get_fixed(const char** cursor, int* left, ois_op_t* op, int key, int n)
{
    if (*left < n) {
        xlog(LOG_WARNING, "%s: String field %d (%s) wants %d bytes, only %d bytes left.\n", "ois_get_field", key,
             name_or_unknown(key), n, *left);
        return -1;
    }
    ois_set_string(op, key, take(cursor, left, n), n);
    return n;
}

/* A string up to a zero byte, which is consumed and not stored. */
int64_t get_terminated(const char** cursor, int* left, ois_op_t* op, int key)
{
    const void* zero = std::memchr(*cursor, 0, static_cast<size_t>(*left));
    if (zero == nullptr) {
        xlog(LOG_WARNING, "%s: String field %d (%s) can't find 0 byte when %d bytes left.\n", "ois_get_field", key,
             name_or_unknown(key), *left);
        return -1;
    }
    // The zero byte is taken too, so the cursor stands on the next field: for "abc" and its zero,
    // 3 bytes are stored while 4 are consumed and returned.
    int n = static_cast<int>(static_cast<const char*>(zero) - *cursor);
    ois_set_string(op, key, take(cursor, left, n + 1), n);
    return n + 1;
}

// Chooses how the end of a string is found: a positive size is the length itself, and -1 means
// that the value of the preceding row, passed as prevlen, is the length. Without such a value a
// zero byte ends the string.
int64_t get_string(const char** cursor, int* left, ois_op_t* op, int key, int prevlen, int size)
{
    if (size > 0)
        return get_fixed(cursor, left, op, key, size);
    if (size != -1)
        return 0;
    if (prevlen == 0)
        return get_terminated(cursor, left, op, key);
    return get_fixed(cursor, left, op, key, prevlen);
}

// The length byte counts the TON and NPI bytes as well as the characters, so an 11-digit number
// has length 13. Success returns 0 rather than the length, so the next row gets no prevlen from
// it.
int64_t get_address(const char** cursor, int* left, ois_op_t* op, int key)
{
    if (*left < 1) {
        xlog(LOG_WARNING, "%s: Int field %d (%s) only finds %d bytes left.\n", "ois_get_field", key,
             name_or_unknown(key), *left);
        return -1;
    }
    int len = static_cast<unsigned char>(*take(cursor, left, 1));
    if (len > *left) {
        xlog(LOG_WARNING, "%s: String field %d (%s) wants %d bytes, only %d bytes left.\n", "ois_get_field", key,
             name_or_unknown(key), len, *left);
        return -1;
    }
    if (ois_parse_address(op, key, take(cursor, left, len), len) != 0) {
        xlog(LOG_WARNING, "%s: address field %d (%s) of length %d has no room for its TON and NPI.\n",
             "ois_get_field", key, name_or_unknown(key), len);
        return -1;
    }
    return 0;
}

// The type byte decides what follows: OIS_TIME_LEN characters for an absolute period, a single
// byte for a relative one, nothing for another type. The type is returned on success, and a body
// that is too short gives -1 at either step.
int64_t get_validity(const char** cursor, int* left, ois_op_t* op)
{
    int64_t type = get_int(cursor, left, op, OIS_FIELD_VPTYPE, 1);
    if (type == OIS_VPTYPE_ABSOLUTE)
        return get_fixed(cursor, left, op, OIS_FIELD_VPABS, OIS_TIME_LEN) < 0 ? -1 : type;
    if (type == OIS_VPTYPE_RELATIVE)
        return get_int(cursor, left, op, OIS_FIELD_VPREL, 1) < 0 ? -1 : type;
    return type;
}

int64_t get_result(const char** cursor, int* left, ois_op_t* op)
{
    int64_t result = get_int(cursor, left, op, OIS_FIELD_RESULT, 1);
    // A non-zero result ends the body, with no reference number or accept time behind it. The same
    // test passes on the -1 of a missing result byte.
    if (result != 0)
        return result;
    if (get_int(cursor, left, op, OIS_FIELD_SMSCREFNO, 4) < 0 ||
        get_fixed(cursor, left, op, OIS_FIELD_ACCEPTTIME, OIS_TIME_LEN) < 0)
        return -1;
    return 0;
}

void set_text(vbuf_t* member, const char* octets, int len)
{
    vbuf_init(member);
    if (len > 0)
        vbuf_append2(member, octets, len);
}

/* A text of exactly n bytes: cut, or padded with '0'. */
void encode_fixed(vbuf_t* out, const vbuf_t* text, int n)
{
    // With n = 4, "12" goes out as "1200" and "123456" as "1234". An empty text becomes n '0'
    // characters, so the fields after it keep their place.
    int len = vbuf_length(text);
    if (len > n)
        len = n;
    vbuf_append2(out, vbuf_notnull(text), len);
    vbuf_memset(out, '0', n - len);
}

/* The text length byte and at most 255 text bytes. */
void encode_text(vbuf_t* out, const vbuf_t* text)
{
    int len = vbuf_length(text);
    // The length is cut before it is written, or the byte would wrap: 300 would be sent as 44, and
    // the reader would take the remaining text for the next fields.
    if (len > kByteMax)
        len = kByteMax;
    ois_encode_int8(out, len);
    vbuf_append2(out, vbuf_notnull(text), len);
}

/* SUBMITSM and EXTSUBMITSM up to their text bytes. */
void encode_submit_common(ois_op_t* op, vbuf_t* out)
{
    ois_encode_address(out, &op->msisdn, op->dest_addr_ton, op->dest_addr_npi);
    ois_encode_int8(out, op->dup_msg_behavior);
    ois_encode_int32(out, op->sme_ref_no);
    ois_encode_int8(out, op->priority);
    ois_encode_address(out, &op->orig_addr, op->orig_addr_ton, op->orig_addr_npi);
    ois_encode_int8(out, op->vp_type);
    if (op->vp_type == OIS_VPTYPE_RELATIVE)
        ois_encode_int8(out, op->vp_relative);
    ois_encode_int8(out, op->dcs);
    ois_encode_int8(out, op->status_report_request);
    ois_encode_int8(out, op->protocol_id);
    ois_encode_int8(out, op->submission_options);
    ois_encode_int8(out, op->sm_text_size_c);
    encode_text(out, &op->sm_text);
}

void log_int(vbuf_t* out, int key, int64_t value)
{
    vbuf_append(out, " ");
    vbuf_append(out, ois_fieldname(key));
    vbuf_append(out, ":");
    vbuf_appendint64(out, value);
}

void log_text(vbuf_t* out, int key, const vbuf_t* value)
{
    if (vbuf_length(value) == 0)
        return;
    vbuf_append(out, " ");
    vbuf_append(out, ois_fieldname(key));
    vbuf_append(out, ":");
    vbuf_appendbuf(out, value);
}

}  // namespace

/* Record lifetime. */

void ois_op_init(ois_op_t* op, char* storage, int size)
{
    if (op == nullptr)
        return;
    // Zeroing comes first, as the steps below set only what must differ from 0. A -1 marks a field
    // as unset where 0 could be a real value. A record that still holds buffers must go through
    // ois_op_clear before this, or their pointers are lost without being freed.
    std::memset(op, 0, sizeof *op);
    op->header.zek_op = -1;
    op->additional_info = -1;
    op->dest_addr_ton = XLP_ADDRTON_NOT_SET;
    op->dest_addr_npi = -1;
    op->orig_addr_ton = XLP_ADDRTON_NOT_SET;
    op->orig_addr_npi = -1;
    op->optional_field_ind = -1;
    op->priority = -1;
    op->protocol_id = -1;
    op->result = -1;
    op->sm_text_size_c = -1;
    op->status_report_request = -1;
    op->sub_logical_sme_number = -1;
    op->submission_options = -1;
    xlp_oh_init(&op->oh, 4);
    for (vbuf_t* b : {&op->accept_time, &op->invoke_time, &op->msisdn, &op->orig_addr, &op->username,
                      &op->password, &op->sm_text})
        vbuf_init0(b);
    if (storage != nullptr && size > 0)
        vbuf_initbuf(&op->data, storage, size);
    else
        vbuf_init0(&op->data);
}

void ois_op_clear(ois_op_t* op)
{
    if (op == nullptr)
        return;
    // The option list and the buffers are freed and left empty, but the header and the number
    // fields keep their old values. Reusing the record for another operation therefore takes
    // ois_op_init as well.
    xlp_oh_destroy(&op->oh);
    std::memset(&op->oh, 0, sizeof op->oh);
    for (vbuf_t* b : {&op->accept_time, &op->data, &op->invoke_time, &op->msisdn, &op->orig_addr, &op->username,
                      &op->password, &op->sm_text}) {
        vbuf_freeptr(b);
        vbuf_init0(b);
    }
}

/* Names. */

const char* ois_opname(int code)
{
    constexpr int count = static_cast<int>(sizeof kOpNames / sizeof kOpNames[0]);
    const char* name = nullptr;
    if (code >= 0 && code < count)
        name = kOpNames[code];
    else if (code >= OIS_RESPONSE && code < OIS_RESPONSE + count)
        name = kRespNames[code - OIS_RESPONSE];
    return name != nullptr ? name : "UNKNOWN";
}

const char* ois_fieldname(int key) { return key > 0 && key < kFieldCount ? kFieldNames[key] : nullptr; }

/* Reading. */

int ois_read_operation(connectorchild_t* cc, ois_op_t* op, deadline_t* deadline)
{
    BUFF* fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return -2;
    struct Release {
        IoData* FD;
        BUFF* fb;
        ~Release() { fd_fb_release(FD, fb); }
    } release{cc->FD, fb};
    char head[OIS_HEADER_SIZE];
    /* The first byte within the caller's deadline; the rest of the frame
     * may take its own span. */
    int rc = smsc_read_exact(fb, head, 1, deadline);
    if (rc != 0) {
        CCLOG(cc, LOG_DEBUG2, "Read failed (%d), errno %d\n", rc, errno);
        return rc;
    }
    // Once the first byte is taken, a partial frame cannot be resumed by a later call, so a
    // timeout from here on is returned as -2. The result of the first read is passed on unchanged.
    deadline_t frame;
    deadline_init(kFrameSeconds, &frame);
    rc = smsc_read_exact(fb, head + 1, OIS_HEADER_SIZE - 1, &frame);
    if (rc != 0)
        return -2;
    ois_frame_hexdump(cc->nameno, head, OIS_HEADER_SIZE);
    // The verdict on the header waits until the body is read. datalen is set even for a malformed
    // header, and taking the body leaves the stream at the start of the next frame, so -1 costs
    // only this one.
    int header_rc = ois_parse_header(cc, head, op);
    int len = op->header.datalen;
    char* body = vbuf_ensuredptr(&op->data, static_cast<uint32_t>(len));
    rc = smsc_read_exact(fb, body, len, &frame);
    // Without a body the frame is already complete, so the result of the zero-byte read does not
    // matter.
    if (rc != 0 && len > 0)
        return -2;
    op->data.len = static_cast<uint32_t>(len);
    body[len] = '\0';
    if (header_rc != 0)
        return -1;
    return ois_parse_data(cc, op);
}

// Header layout: bytes 0-3 transaction number, 4 response flag, 5 operation, 6-7 not looked at,
// 8-9 body length, with the low byte first. Transaction number and length are stored before the
// check, because ois_read_operation needs the length of a refused header too; zek_op is then left
// untouched.
int ois_parse_header(connectorchild_t* cc, const char* octets, ois_op_t* op)
{
    const auto* p = reinterpret_cast<const unsigned char*>(octets);
    op->header.trn = read_le(p, 4);
    int flag = p[4];
    int operation = p[5];
    op->header.datalen = static_cast<uint16_t>(read_le(p + 8, 2));
    if (flag > 1 || operation >= OIS_RESPONSE) {
        CCLOG(cc, LOG_WARNING, "malformed header: response flag %d, operation %d, trn %u\n", flag, operation,
               op->header.trn);
        return -1;
    }
    // A request keeps its operation number and a response has OIS_RESPONSE added, so that table_of
    // and ois_encode_pdu can switch on one number for both directions.
    int zek_op = operation + OIS_RESPONSE * flag;
    op->header.result = static_cast<char>(flag);
    op->header.operation = static_cast<char>(operation);
    op->header.zek_op = static_cast<int8_t>(zek_op);
    CCLOG(cc, LOG_DEBUG, "len=%d operation=%d isresult=%d trn=%u\n", op->header.datalen, operation, flag,
           op->header.trn);
    return 0;
}

// An operation without a table counts as a success: its octets stay in op->data and no field is
// set from them.
int ois_parse_data(connectorchild_t* cc, ois_op_t* op)
{
    const ois_param_t* params = table_of(op);
    if (params == nullptr)
        return 0;
    return ois_parse_params(cc, op, params, vbuf_notnull(&op->data), vbuf_length(&op->data));
}

// Runs the rows in order, each continuing where the one before stopped. A value from one row can
// be the length for the next: a length byte of 5 in LOGIN makes the username row take 5 bytes. A
// failing row ends the walk but leaves the fields stored so far; bytes after the last row are
// ignored.
int ois_parse_params(connectorchild_t* cc, ois_op_t* op, const ois_param_t* params, const char* body, int len)
{
    const char* cursor = body;
    int left = len;
    int64_t previous = 0;
    for (const ois_param_t* row = params; row->key != -1; row++) {
        int prevlen = previous > 0 && previous <= 0xFFFF ? static_cast<int>(previous) : 0;
        previous = ois_get_field(&cursor, &left, op, row->key, prevlen, row->size, row->valuetype);
        if (previous < 0) {
            CCLOG(cc, LOG_WARNING, "last ois_get_field returned %d\n", static_cast<int>(previous));
            return -1;
        }
    }
    return 0;
}

// Returns a negative number on failure, otherwise a value meant for the next row: an integer gives
// itself, a string the number of bytes consumed, an address 0. An unknown valuetype consumes
// nothing and returns 0.
int64_t ois_get_field(const char** cursor, int* left, ois_op_t* op, int key, int prevlen, int size, int valuetype)
{
    switch (valuetype) {
    case OIS_VALUE_STRING:
        return get_string(cursor, left, op, key, prevlen, size);
    case OIS_VALUE_INT:
        return get_int(cursor, left, op, key, size);
    case OIS_VALUE_ADDRESS:
        return get_address(cursor, left, op, key);
    case OIS_VALUE_VALIDITY:
        return get_validity(cursor, left, op);
    case OIS_VALUE_RESULT:
        return get_result(cursor, left, op);
    default:
        return 0;
    }
}

// The first byte holds the TON in bits 4 to 6, and the mask 0x7 drops the mark bit that
// ois_encode_address sets: 0x90 shifts to 9 and leaves TON 1. A length of 2 is an address without
// characters. A key other than the two handled here stores nothing and still returns 0.
int ois_parse_address(ois_op_t* op, int key, const char* octets, int len)
{
    if (len < 2)
        return -1;
    auto ton = static_cast<xlp_addrton_t>((static_cast<unsigned char>(octets[0]) >> 4) & 0x7);
    int npi = static_cast<unsigned char>(octets[1]) & 0xF;
    if (key == OIS_FIELD_MSISDN) {
        op->dest_addr_ton = ton;
        op->dest_addr_npi = static_cast<int16_t>(npi);
        set_text(&op->msisdn, octets + 2, len - 2);
    } else if (key == OIS_FIELD_ORIGADDR) {
        op->orig_addr_ton = ton;
        op->orig_addr_npi = static_cast<int16_t>(npi);
        set_text(&op->orig_addr, octets + 2, len - 2);
    }
    return 0;
}

// Texts with a case here go to their own member. Other named keys, such as VPABS, are added to the
// option list op->oh, and keys without a name are dropped.
void ois_set_string(ois_op_t* op, int key, const char* octets, int len)
{
    switch (key) {
    case 0:
        return;
    case OIS_FIELD_MSISDN:
        set_text(&op->msisdn, octets, len);
        return;
    case OIS_FIELD_ORIGADDR:
        set_text(&op->orig_addr, octets, len);
        return;
    case OIS_FIELD_SMTEXT:
        set_text(&op->sm_text, octets, len);
        return;
    case OIS_FIELD_USERNAME:
        set_text(&op->username, octets, len);
        return;
    case OIS_FIELD_PASSWORD:
        set_text(&op->password, octets, len);
        return;
    case OIS_FIELD_ACCEPTTIME:
        set_text(&op->accept_time, octets, len);
        return;
    case OIS_FIELD_INVOKETIME:
        set_text(&op->invoke_time, octets, len);
        return;
    default:
        if (ois_fieldname(key) != nullptr)
            xlp_option_add2(&op->oh, key, octets, len);
        return;
    }
}

// The value is narrowed to the width of its member. Named keys without a case go to the option
// list as 64-bit numbers, from where ois_pdulog_text still prints them.
void ois_set_int(ois_op_t* op, int key, int64_t value)
{
    switch (key) {
    case 0:
        return;
    case OIS_FIELD_ADDITIONALINFO:
        op->additional_info = static_cast<int16_t>(value);
        return;
    case OIS_FIELD_DCS:
        op->dcs = static_cast<uint8_t>(value);
        return;
    case OIS_FIELD_PRIORITY:
        op->priority = static_cast<int8_t>(value);
        return;
    case OIS_FIELD_PROTOCOLID:
        op->protocol_id = static_cast<int16_t>(value);
        return;
    case OIS_FIELD_RESULT:
        op->result = static_cast<int8_t>(value);
        return;
    case OIS_FIELD_SMTEXTSIZEC:
        op->sm_text_size_c = static_cast<int16_t>(value);
        return;
    case OIS_FIELD_SMSCREFNO:
        op->smsc_ref_no = static_cast<uint32_t>(value);
        return;
    case OIS_FIELD_STATUSREPORTREQ:
        op->status_report_request = static_cast<int16_t>(value);
        return;
    case OIS_FIELD_SUBMISSIONOPTIONS:
        op->submission_options = static_cast<int16_t>(value);
        return;
    case OIS_FIELD_VPREL:
        op->vp_relative = static_cast<uint8_t>(value);
        return;
    case OIS_FIELD_VPTYPE:
        op->vp_type = static_cast<uint8_t>(value);
        return;
    case OIS_FIELD_ORIGADDRTON:
        op->orig_addr_ton = static_cast<xlp_addrton_t>(value);
        return;
    case OIS_FIELD_ORIGADDRNPI:
        op->orig_addr_npi = static_cast<int16_t>(value);
        return;
    case OIS_FIELD_DESTADDRTON:
        op->dest_addr_ton = static_cast<xlp_addrton_t>(value);
        return;
    case OIS_FIELD_DESTADDRNPI:
        op->dest_addr_npi = static_cast<int16_t>(value);
        return;
    default:
        if (ois_fieldname(key) != nullptr)
            xlp_option_addint64(&op->oh, key, value);
        return;
    }
}

/* Writing. */

void ois_encode_pdu(ois_op_t* op, vbuf_t* out)
{
    // A caller may fill in only header.operation and header.result. If it sets zek_op itself, all
    // three must agree: zek_op picks the body, while ois_encode_header writes the other two.
    if (op->header.zek_op == -1)
        op->header.zek_op = static_cast<int8_t>(op->header.operation + OIS_RESPONSE * op->header.result);
    vbuf_t* body = &op->data;
    vbuf_init(body);
    switch (op->header.zek_op) {
    case OIS_OP_SUBMITSM:
        ois_encode_submit(op, body);
        break;
    case OIS_OP_EXTSUBMITSM:
        ois_encode_extsubmit(op, body);
        break;
    case OIS_OP_DELIVERSM:
        ois_encode_deliver(op, body);
        break;
    case OIS_OP_LOGIN:
        ois_encode_login(op, body);
        break;
    case OIS_RESPONSE + OIS_OP_SUBMITSM:
    case OIS_RESPONSE + OIS_OP_EXTSUBMITSM:
        ois_encode_submit_resp(op, body);
        break;
    case OIS_RESPONSE + OIS_OP_DELIVERSM:
        ois_encode_deliver_resp(op, body);
        break;
    case OIS_RESPONSE + OIS_OP_LOGIN:
        ois_encode_login_resp(op, body);
        break;
    default:
        break;
    }
    // Only now is the length known, so a datalen set by the caller is overwritten. An operation
    // without an encoder above goes out with an empty body.
    op->header.datalen = static_cast<uint16_t>(vbuf_length(body));
    ois_encode_header(&op->header, out);
    vbuf_appendbuf(out, body);
}

// Writes ten bytes in the layout that ois_parse_header reads. The 16-bit 0 fills bytes 6-7,
// without which the length would sit at the wrong offset.
void ois_encode_header(const ois_header_t* header, vbuf_t* out)
{
    ois_encode_int32(out, header->trn);
    ois_encode_int8(out, header->result);
    ois_encode_int8(out, header->operation);
    ois_encode_int16(out, 0);
    ois_encode_int16(out, header->datalen);
}

void ois_encode_int8(vbuf_t* out, int value) { vbuf_appendbyte(out, value & 0xFF); }

void ois_encode_int16(vbuf_t* out, int value)
{
    vbuf_appendbyte(out, value & 0xFF);
    vbuf_appendbyte(out, (value >> 8) & 0xFF);
}

// Low byte first, the counterpart of read_le: 0x01020304 becomes 04 03 02 01.
void ois_encode_int32(vbuf_t* out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        vbuf_appendbyte(out, static_cast<int>((value >> shift) & 0xFF));
}

// Cutting at 253 characters keeps the length byte, which also counts TON and NPI, within 255. TON
// 1 becomes 0x80 | 0x10 = 0x90. A negative TON or NPI is written as 0, and the missing mark bit
// tells an unset TON from a real TON of 0, which is sent as 0x80.
void ois_encode_address(vbuf_t* out, const vbuf_t* address, int ton, int npi)
{
    int len = vbuf_length(address);
    if (len > kAddressCharsMax)
        len = kAddressCharsMax;
    ois_encode_int8(out, len + 2);
    ois_encode_int8(out, ton < 0 ? 0 : kTonMark | ((ton & 0x7) << 4));
    ois_encode_int8(out, npi < 0 ? 0 : npi);
    vbuf_append2(out, vbuf_notnull(address), len);
}

void ois_encode_submit(ois_op_t* op, vbuf_t* out)
{
    encode_submit_common(op, out);
    ois_encode_int16(out, op->sub_logical_sme_number);
}

// Differs from SUBMITSM only in its tail: a 4-byte optional_field_ind in place of the 2-byte
// sub_logical_sme_number.
void ois_encode_extsubmit(ois_op_t* op, vbuf_t* out)
{
    encode_submit_common(op, out);
    ois_encode_int32(out, static_cast<uint32_t>(op->optional_field_ind));
}

void ois_encode_deliver(ois_op_t* op, vbuf_t* out)
{
    ois_encode_address(out, &op->msisdn, op->dest_addr_ton, op->dest_addr_npi);
    ois_encode_int32(out, op->smsc_ref_no);
    ois_encode_address(out, &op->orig_addr, op->orig_addr_ton, op->orig_addr_npi);
    ois_encode_int8(out, op->dcs);
    ois_encode_int8(out, op->protocol_id);
    ois_encode_int8(out, op->additional_info);
    ois_encode_int8(out, op->sm_text_size_c);
    encode_text(out, &op->sm_text);
    encode_fixed(out, &op->accept_time, OIS_TIME_LEN);
    encode_fixed(out, &op->invoke_time, OIS_TIME_LEN);
}

void ois_encode_login(ois_op_t* op, vbuf_t* out)
{
    int len = vbuf_length(&op->username);
    if (len > OIS_USERNAME_MAX)
        len = OIS_USERNAME_MAX;
    ois_encode_int8(out, len);
    vbuf_append2(out, vbuf_notnull(&op->username), len);
    vbuf_appendbuf(out, &op->password);
}

// Mirrors get_result: the reference number and accept time follow only a result of 0, so another
// result is sent as a single byte.
void ois_encode_submit_resp(ois_op_t* op, vbuf_t* out)
{
    ois_encode_int8(out, op->result);
    if (op->result != 0)
        return;
    ois_encode_int32(out, op->smsc_ref_no);
    encode_fixed(out, &op->accept_time, OIS_TIME_LEN);
}

void ois_encode_deliver_resp(ois_op_t* op, vbuf_t* out) { ois_encode_int8(out, op->result); }

void ois_encode_login_resp(ois_op_t* op, vbuf_t* out)
{
    if (op->result >= 0)
        ois_encode_int8(out, op->result);
}

/* Texts of DELIVERSM. */

int ois_encode_message(vbuf_t* out, const char* bytes, int len)
{
    // Rewrites the bytes so that only printable ASCII, 32 to 126, is appended: 10 becomes "^J",
    // 130 becomes "~B" and 228 becomes "`d". The escape characters themselves get a backslash in
    // front. The output can be twice as long as the input, and the return value counts only what
    // this call added.
    int before = vbuf_length(out);
    for (int i = 0; i < len; i++) {
        int b = static_cast<unsigned char>(bytes[i]);
        if (b < 32) {
            vbuf_appendbyte(out, '^');
            vbuf_appendbyte(out, b + 64);
        } else if (b == '\\' || b == '^' || b == '`' || b == '~') {
            vbuf_appendbyte(out, '\\');
            vbuf_appendbyte(out, b);
        } else if (b == 127) {
            // 127 needs a pair of its own, and "~" is free after "^" because control characters
            // use only 64 to 95 there.
            vbuf_append(out, "^~");
        } else if (b >= 128 && b <= 159) {
            vbuf_appendbyte(out, '~');
            vbuf_appendbyte(out, b - 64);
        } else if (b >= 160 && b <= 254) {
            vbuf_appendbyte(out, '`');
            vbuf_appendbyte(out, b - 128);
        } else if (b == 255) {
            vbuf_append(out, "~~");
        } else {
            vbuf_appendbyte(out, b);
        }
    }
    return vbuf_length(out) - before;
}

// Undoes ois_encode_message in place. This works because a pair shrinks to one byte, so the write
// position never passes the read position. Returns the new length and adds no closing zero.
int ois_decode_message(char* buf, int len)
{
    int out = 0;
    for (int i = 0; i < len; i++) {
        int b = static_cast<unsigned char>(buf[i]);
        // An escape character in the very last place has no partner and is kept as it is.
        if (i + 1 < len && (b == '\\' || b == '^' || b == '`' || b == '~')) {
            int x = static_cast<unsigned char>(buf[++i]);
            switch (b) {
            case '\\':
                b = x;
                break;
            case '^':
                b = x == '~' ? 127 : x - 64;
                break;
            case '`':
                b = x + 128;
                break;
            default:
                b = x == '~' ? 255 : x + 64;
                break;
            }
        }
        buf[out++] = static_cast<char>(b & 0xFF);
    }
    return out;
}

/* Logs. */

void ois_pdulog_text(const ois_op_t* op, vbuf_t* optext, vbuf_t* trntext, vbuf_t* fieldstext)
{
    if (optext != nullptr) {
        vbuf_appendint(optext, op->header.zek_op);
        vbuf_append(optext, " (");
        vbuf_append(optext, ois_opname(op->header.zek_op));
        vbuf_append(optext, ")");
    }
    if (trntext != nullptr) {
        vbuf_append(trntext, "trn:");
        vbuf_appendint64(trntext, op->header.trn);
    }
    if (fieldstext == nullptr)
        return;
    vbuf_t* f = fieldstext;
    vbuf_append(f, "datalen:");
    vbuf_appendint(f, op->header.datalen);
    if (op->result >= 0)
        log_int(f, OIS_FIELD_RESULT, op->result);
    log_text(f, OIS_FIELD_USERNAME, &op->username);
    if (vbuf_length(&op->password) > 0)
        smsc_pdulog_secret(f, "PASSWORD");
    if (op->dest_addr_ton >= 0)
        log_int(f, OIS_FIELD_DESTADDRTON, op->dest_addr_ton);
    if (op->dest_addr_npi >= 0)
        log_int(f, OIS_FIELD_DESTADDRNPI, op->dest_addr_npi);
    log_text(f, OIS_FIELD_MSISDN, &op->msisdn);
    if (op->orig_addr_ton >= 0)
        log_int(f, OIS_FIELD_ORIGADDRTON, op->orig_addr_ton);
    if (op->orig_addr_npi >= 0)
        log_int(f, OIS_FIELD_ORIGADDRNPI, op->orig_addr_npi);
    log_text(f, OIS_FIELD_ORIGADDR, &op->orig_addr);
    if (op->additional_info >= 0)
        log_int(f, OIS_FIELD_ADDITIONALINFO, op->additional_info);
    // dcs starts at 0 rather than -1, so 0 is left out of the log whether it was set or not. The
    // other tests against > 0 below work the same way.
    if (op->dcs > 0)
        log_int(f, OIS_FIELD_DCS, op->dcs);
    if (op->dup_msg_behavior > 0)
        log_int(f, OIS_FIELD_DUPMSGBEHAVIOR, op->dup_msg_behavior);
    if (op->optional_field_ind >= 0)
        log_int(f, OIS_FIELD_OPTIONALFIELDIND, op->optional_field_ind);
    if (op->priority >= 0)
        log_int(f, OIS_FIELD_PRIORITY, op->priority);
    if (op->protocol_id >= 0)
        log_int(f, OIS_FIELD_PROTOCOLID, op->protocol_id);
    if (op->smsc_ref_no > 0)
        log_int(f, OIS_FIELD_SMSCREFNO, op->smsc_ref_no);
    if (op->sme_ref_no > 0)
        log_int(f, OIS_FIELD_SMEREFNO, op->sme_ref_no);
    if (op->status_report_request >= 0)
        log_int(f, OIS_FIELD_STATUSREPORTREQ, op->status_report_request);
    if (op->sub_logical_sme_number >= 0)
        log_int(f, OIS_FIELD_SUBLOGICALSMENUMBER, op->sub_logical_sme_number);
    if (op->submission_options >= 0)
        log_int(f, OIS_FIELD_SUBMISSIONOPTIONS, op->submission_options);
    if (op->vp_type > 0)
        log_int(f, OIS_FIELD_VPTYPE, op->vp_type);
    if (op->sm_text_size_c >= 0)
        log_int(f, OIS_FIELD_SMTEXTSIZEC, op->sm_text_size_c);
    if (vbuf_length(&op->sm_text) > 0) {
        // Written as hex, because the text may hold any byte value, line ends included.
        vbuf_append(f, " SMTEXT:");
        vbuf_appendhex2(f, vbuf_notnull(&op->sm_text), vbuf_length(&op->sm_text));
    }
    static constexpr int kBinary[] = {OIS_FIELD_SMTEXT, -1};
    // The options are printed into a buffer of their own first, so that the separating space is
    // added only when there were some.
    vbuf_t options;
    vbuf_init3(&options, 64, 0);
    xlp_print(&op->oh, &options, ois_fieldname, kBinary);
    if (vbuf_length(&options) > 0) {
        vbuf_append(f, " ");
        vbuf_appendbuf(f, &options);
    }
    vbuf_freeptr(&options);
}

// Dumps octets only when the log level is above LOG_INFO. For a LOGIN request a copy with the
// password blanked is dumped, so the caller's octets stay as they are and can still be sent.
void ois_frame_hexdump(const char* name, const char* octets, int len)
{
    if (ZEK_RELAXED_LOAD(xloglevel) <= LOG_INFO || octets == nullptr || len <= 0)
        return;
    bool login = len > OIS_HEADER_SIZE && octets[4] == 0 && octets[5] == OIS_OP_LOGIN;
    if (!login) {
        xpdudump(name, octets, len);
        return;
    }
    /* The password is the last 6 bytes of a LOGIN body. */
    std::string masked(octets, static_cast<size_t>(len));
    // A LOGIN body of 9 bytes keeps its first 3 readable. One of 6 bytes or fewer is blanked
    // whole, since nothing in it can be told apart from the password.
    size_t at = masked.size() > OIS_HEADER_SIZE + OIS_PASSWORD_LEN ? masked.size() - OIS_PASSWORD_LEN
                                                                    : OIS_HEADER_SIZE;
    for (size_t i = at; i < masked.size(); i++)
        masked[i] = ' ';
    xpdudump(name, masked.data(), len);
}
