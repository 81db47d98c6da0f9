/*
 * Reads, decodes, encodes and logs the frames of CIMD2 and of its SMSCI line framing. The table
 * kFields ties parameter numbers to the members of cimd2_op_t and drives setup, clearing, storing
 * and logging alike. On the way in, cimd2_read_operation finds a start byte, reads header and body
 * under one time limit, and has cimd2_parse_data pass each value to cimd2_set_field. On the way
 * out, cimd2_encode_pdu writes the header, picks the encoder of the operation and closes the
 * frame. An operation goes through cimd2_op_init before use and cimd2_op_clear after it.
 */
#include "smsc/cimd2/cimd2.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "base/log.h"
#include "connector/cclog.h"
#include "connector/connectorlog.h"

namespace {

constexpr int kHeaderSize = 7; /* "oo:ttt" and TAB */
// Limits a frame once its start byte has come; the wait for that byte runs on the caller's
// deadline instead.
constexpr int kFrameSeconds = 10;

// Int and Text parameters live in a member of cimd2_op_t; an Option has no member, and its value
// goes to the option set op->oh.
enum class Kind { Int, Text, Option };

// One row of the parameter table. Only the member pointer that matches kind is set, so kind is
// tested before either pointer is followed.
struct Field {
    int number;
    const char* name;
    Kind kind;
    int cimd2_op_t::*int_member;
    vbuf_t cimd2_op_t::*text_member;
    // What cimd2_op_init stores and the log takes for "not set". It is -1 where 0 has to stay a
    // value of its own, and 0 where zero may be left unsaid.
    int absent; /* of an int member */
};

// I, T and O build the rows, so that a row cannot name a member of the wrong type and the unused
// pointer is null.
constexpr Field I(int n, const char* name, int cimd2_op_t::*m, int absent)
{
    return {n, name, Kind::Int, m, nullptr, absent};
}
constexpr Field T(int n, const char* name, vbuf_t cimd2_op_t::*m) { return {n, name, Kind::Text, nullptr, m, 0}; }
constexpr Field O(int n, const char* name) { return {n, name, Kind::Option, nullptr, nullptr, 0}; }

// The order of the rows is the order in which cimd2_pdulog_text prints the members. A new Int or
// Text row is set up, stored and logged without further code, but is sent only when an encoder
// below names it.
constexpr Field kFields[] = {
    T(10, "USERIDENTITY", &cimd2_op_t::field_useridentity),
    T(11, "PASSWORD", &cimd2_op_t::field_password),
    T(21, "DESTADDR", &cimd2_op_t::field_destaddr),
    T(23, "ORIGADDR", &cimd2_op_t::field_origaddr),
    T(27, "ORIGADDRALPHANUM", &cimd2_op_t::field_origaddr_alphanum),
    O(28, "ORIGVISITEDMSCADDR"),
    I(30, "DCS", &cimd2_op_t::field_dcs, 0),
    T(32, "UDH", &cimd2_op_t::field_udh),
    T(33, "USERDATA", &cimd2_op_t::field_userdata),
    T(34, "USERDATABINARY", &cimd2_op_t::field_userdata_binary),
    O(41, "TRANSPORTTYPE"),
    O(42, "MSGTYPE"),
    O(44, "MMS"),
    O(45, "OPERATIONTIMER"),
    I(50, "VPREL", &cimd2_op_t::field_vprel, -1),
    T(51, "VPABS", &cimd2_op_t::field_vpabs),
    I(52, "PROTOCOLID", &cimd2_op_t::field_protocolid, -1),
    I(53, "DELTIMEREL", &cimd2_op_t::field_deltimerel, -1),
    T(54, "DELTIMEABS", &cimd2_op_t::field_deltimeabs),
    I(55, "REPLYPATH", &cimd2_op_t::field_replypath, 0),
    I(56, "STATUSREPORTREQ", &cimd2_op_t::field_status_report_req, 0),
    O(58, "CANCELENABLED"),
    I(59, "CANCELMODE", &cimd2_op_t::field_cancelmode, -1),
    T(60, "SCTS", &cimd2_op_t::field_scts),
    I(61, "STATUSCODE", &cimd2_op_t::field_statuscode, -1),
    I(62, "STATUSERRORCODE", &cimd2_op_t::field_statuserrorcode, -1),
    T(63, "DISCHARGETIME", &cimd2_op_t::field_dischargetime),
    I(64, "TARIFFCLASS", &cimd2_op_t::field_tariff_class, -1),
    I(65, "SERVICEDESCRIPTION", &cimd2_op_t::field_service_description, -1),
    /* Received, 066 goes to the option set: the member is for writing. */
    O(66, "MESSAGECOUNT"),
    I(67, "PRIORITY", &cimd2_op_t::field_priority, 0),
    I(68, "DLRMODE", &cimd2_op_t::field_dlrmode, -1),
    O(500, "GETPARAMETER"),
    O(501, "MCTIME"),
    I(900, "ERRORCODE", &cimd2_op_t::field_errorcode, -1),
    T(901, "ERRORTEXT", &cimd2_op_t::field_errortext),
};

// Null for a number outside the table: cimd2_set_field then keeps the value as an option, and the
// log shows the number in place of a name.
const Field* find_field(int number)
{
    for (const Field& f : kFields)
        if (f.number == number)
            return &f;
    return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Letters only: the parser tests for digits first, so a match here means a byte that cannot belong
// to a parameter number.
bool is_hexletter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/* The leading decimal number of a value (a sign allowed), 0 without one;
 * saturates rather than overflows. */
int leading_int(const char* p, int len)
{
    int i = 0;
    bool negative = false;
    if (i < len && (p[i] == '-' || p[i] == '+'))
        negative = p[i++] == '-';
    long long v = 0;
    // Digits past the limit are still consumed but no longer added, so v stays below 10^13 and
    // cannot overflow. "99999999999" ends up as 2147483647, "-99999999999" as -2147483647, and
    // "12ab" as 12.
    for (; i < len && is_digit(p[i]); i++)
        if (v < 1000000000000LL)
            v = v * 10 + (p[i] - '0');
    if (v > 2147483647LL)
        v = 2147483647LL;
    return static_cast<int>(negative ? -v : v);
}

/* A run of 1 to 9 digits as a number; -1 for anything else. */
int digits_value(const char* p, int len)
{
    // Nine digits are at most 999999999, which fits an int, so the loop needs no overflow check.
    // An empty run is refused here, which is how a header with nothing after its colon fails.
    if (len <= 0 || len > 9)
        return -1;
    int v = 0;
    for (int i = 0; i < len; i++) {
        if (!is_digit(p[i]))
            return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

/* A body for a log line: the password's value (011) as "****". */
std::string masked_body(const char* body, int len)
{
    std::string text(body, static_cast<size_t>(len));
    for (size_t at = 0; (at = text.find("011:", at)) != std::string::npos; at += 8) {
        // A parameter starts at the head of the body or right after a TAB. The same four
        // characters inside another value, as in "033:x011:y", are text and stay as they are.
        if (at != 0 && text[at - 1] != CIMD2_TAB) {
            // With the loop's step of 8 this moves on by 4, just past the "011:" that was looked
            // at. After a replacement the full 8 skip the number and the four stars.
            at -= 4;
            continue;
        }
        // Without a closing TAB the value runs to the end of the body. In "011:abc" and TAB, at is
        // 0 and end is 7, so 3 characters are replaced.
        size_t end = text.find(CIMD2_TAB, at + 4);
        text.replace(at + 4, end == std::string::npos ? std::string::npos : end - at - 4, "****");
    }
    return text;
}

// The width is a minimum: 7 in width 3 gives "007", while a longer number is written in full.
void append_padded(vbuf_t* out, int value, int width)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", width, value);
    vbuf_append(out, text);
}

// 21 becomes "021:". The buffer has room for six digits, the colon and the terminator.
void append_number(vbuf_t* out, int field)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03d:", field);
    vbuf_append(out, text);
}

}  // namespace

// Zeroes the operation, then gives each Int member its absent value, since a plain 0 would count
// as set where absent is -1. Nothing is freed here, so an operation already in use goes through
// cimd2_op_clear first.
void cimd2_op_init(cimd2_op_t* op, char* storage, int size)
{
    if (op == nullptr)
        return;
    std::memset(op, 0, sizeof *op);
    for (const Field& f : kFields) {
        if (f.kind == Kind::Int)
            op->*f.int_member = f.absent;
        else if (f.kind == Kind::Text)
            vbuf_init0(&(op->*f.text_member));
    }
    // The loop does not reach this member, because the row of 066 is an Option and names none.
    op->field_messagecount = 0;
    xlp_oh_init(&op->oh, 4);
    vbuf_initbuf(&op->data, storage, size);
}

// Frees what the operation holds: the options, the Text members and the data buffer. The header
// and the Int members keep their old values, so cimd2_op_init has to run before the operation is
// used again.
void cimd2_op_clear(cimd2_op_t* op)
{
    if (op == nullptr)
        return;
    xlp_oh_destroy(&op->oh);
    // Leaves the option count at 0, so a later walk over the options finds none.
    std::memset(&op->oh, 0, sizeof op->oh);
    for (const Field& f : kFields)
        if (f.kind == Kind::Text)
            vbuf_freeptr(&(op->*f.text_member));
    vbuf_freeptr(&op->data);
    vbuf_init0(&op->data);
}

// The result is a constant string and not null, even for a code without a name, so
// cimd2_pdulog_text appends it unchecked.
const char* cimd2_opname(int operation)
{
    switch (operation) {
    case CIMD2_OP_LOGIN: return "LOGIN";
    case CIMD2_OP_LOGOUT: return "LOGOUT";
    case CIMD2_OP_SUBMIT_MESSAGE: return "SUBMIT_MESSAGE";
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS: return "ENQUIRE_MESSAGE_STATUS";
    case CIMD2_OP_DELIVERY_REQUEST: return "DELIVERY_REQUEST";
    case CIMD2_OP_CANCEL_MESSAGE: return "CANCEL_MESSAGE";
    case CIMD2_OP_SET: return "SET";
    case CIMD2_OP_GET: return "GET";
    case CIMD2_OP_DELIVER_MESSAGE: return "DELIVER_MESSAGE";
    case CIMD2_OP_DELIVER_STATUS_REPORT: return "DELIVER_STATUS_REPORT";
    case CIMD2_OP_ALIVE: return "ALIVE";
    case CIMD2_OP_LOGIN_RESP: return "LOGIN_RESP";
    case CIMD2_OP_LOGOUT_RESP: return "LOGOUT_RESP";
    case CIMD2_OP_SUBMIT_MESSAGE_RESP: return "SUBMIT_MESSAGE_RESP";
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP: return "ENQUIRE_MESSAGE_STATUS_RESP";
    case CIMD2_OP_DELIVERY_REQUEST_RESP: return "DELIVERY_REQUEST_RESP";
    case CIMD2_OP_CANCEL_MESSAGE_RESP: return "CANCEL_MESSAGE_RESP";
    case CIMD2_OP_SET_RESP: return "SET_RESP";
    case CIMD2_OP_GET_RESP: return "GET_RESP";
    case CIMD2_OP_DELIVER_MESSAGE_RESP: return "DELIVER_MESSAGE_RESP";
    case CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE: return "DELIVER_STATUS_REPORT_RESPONSE";
    case CIMD2_OP_ALIVE_RESPONSE: return "ALIVE_RESPONSE";
    case CIMD2_OP_GENERAL_ERROR_RESPONSE: return "GENERAL_ERROR_RESPONSE";
    case CIMD2_OP_NACK: return "NACK";
    default: return "UNKNOWN";
    }
}

const char* cimd2_fieldname(int field)
{
    const Field* f = find_field(field);
    return f != nullptr ? f->name : nullptr;
}

// Fills op->header and returns 0, or returns -1 and leaves op untouched. The two framings differ
// in the width of their numbers, but both end in the same range check.
int cimd2_parse_header(connectorchild_t* cc, const char* text, int len, int subprotocol, cimd2_op_t* op)
{
    if (len < 2)
        return -1;
    int operation = -1;
    int trn = -1;
    if (subprotocol != SUBPROTOCOL_SMSCI) {
        // The length is tested first so that text[2] and text[6] are there to read. "03:007"
        // passes with or without its TAB and gives operation 3, trn 7.
        if (len < kHeaderSize - 1 || text[2] != ':' || (len >= kHeaderSize && text[6] != CIMD2_TAB)) {
            CCLOG(cc, LOG_DEBUG, "malformed header\n");
            return -1;
        }
        operation = digits_value(text, 2);
        trn = digits_value(text + 3, 3);
    } else {
        // Numbers have no fixed width here, so the colon divides them: "3:12" is operation 3, trn
        // 12. Without a colon the whole text is the operation and the trn is 0.
        const char* colon = static_cast<const char*>(std::memchr(text, ':', static_cast<size_t>(len)));
        operation = digits_value(text, colon != nullptr ? static_cast<int>(colon - text) : len);
        trn = colon != nullptr ? digits_value(colon + 1, static_cast<int>(text + len - colon - 1)) : 0;
    }
    /* Operation codes have two digits in either framing. */
    if (operation < 0 || operation > 99 || trn < 0) {
        CCLOG(cc, LOG_DEBUG, "header digits are not digits\n");
        return -1;
    }
    // A code within 0 to 99 may still have no name: it shows as "UNKNOWN" in the log, and
    // cimd2_encode_pdu writes no parameters for it.
    op->header.operation = static_cast<cimd2_op_no_t>(operation);
    op->header.trn = trn;
    return 0;
}

// Stores one decoded parameter according to its row in kFields. The value needs no terminator, as
// its length goes along with it.
void cimd2_set_field(cimd2_op_t* op, int field, const char* value, int len)
{
    const Field* f = find_field(field);
    if (f == nullptr || f->kind == Kind::Option) {
        // Number 0 is what the parser holds when a colon comes without digits before it; such a
        // value is dropped.
        if (field > 0)
            xlp_option_add2(&op->oh, field, value, len);
        return;
    }
    if (f->kind == Kind::Int) {
        // A value without leading digits, an empty one included, is stored as 0 and not as the
        // absent value. When a number comes twice, the later one stands.
        op->*f->int_member = leading_int(value, len);
        return;
    }
    vbuf_t* member = &(op->*f->text_member);
    vbuf_init(member);
    vbuf_append2(member, value, len);
}

// Walks the body once, byte by byte, as number, colon, value, TAB and again, storing each value
// when its TAB comes. Values stored before an error stay in op, so after -1 its members may be
// partly filled.
int cimd2_parse_data(connectorchild_t* cc, const char* body, int len, int subprotocol, cimd2_op_t* op)
{
    // Two bytes have room for a checksum and nothing else, so this is an operation without
    // parameters and not an error.
    if (len <= 2)
        return 0;
    if (len > CIMD2_MAX_BODY) {
        CCLOG(cc, LOG_WARNING, "body of %d bytes is above %d, refused\n", len, CIMD2_MAX_BODY);
        return -1;
    }
    cimd2_parse_state_t state = STATE_READ_KEY;
    int key = 0;
    // Tells a body that carried a value from one that was digits alone; both can end in
    // STATE_READ_KEY.
    bool seen_value = false;
    char value[CIMD2_MAX_VALUE];
    int vlen = 0;
    for (int i = 0; i < len; i++) {
        char c = body[i];
        switch (state) {
        case STATE_READ_KEY:
            if (c == ':') {
                vlen = 0;
                state = STATE_READ_VALUE;
            } else if (is_digit(c)) {
                // Tested before the multiplication, so key stays at or below 999999. Leading zeros
                // do not count towards the limit: "000021" is 21.
                if (key > 99999) {
                    CCLOG(cc, LOG_DEBUG, "parameter number too long at %d\n", i);
                    return -1;
                }
                key = key * 10 + (c - '0');
            } else if (is_hexletter(c)) {
                // After the last TAB the checksum is first read as if it were a number. In "3F"
                // the 3 goes into key and the F reveals it; the rest of the body is then passed
                // over.
                state = STATE_READ_CHECKSUM;
            } else {
                CCLOG(cc, LOG_DEBUG, "parse error at position %d in <%.*s>\n", i, len, body);
                return -1;
            }
            break;
        case STATE_READ_VALUE:
            if (c == CIMD2_TAB) {
                cimd2_set_field(op, key, value, vlen);
                // The number is built up digit by digit from 0, so it has to be reset before the
                // next one: without this, "033" after "021" would read as 21033.
                key = 0;
                state = STATE_READ_KEY;
                break;
            }
            // Tested before the byte is stored, so a value may fill the buffer to its last byte
            // and vlen never indexes past it.
            if (vlen >= CIMD2_MAX_VALUE) {
                CCLOG(cc, LOG_WARNING, "value of parameter %03d is above %d bytes, refused\n", key,
                        CIMD2_MAX_VALUE);
                return -1;
            }
            value[vlen++] = c;
            seen_value = true;
            break;
        case STATE_READ_CHECKSUM:
            break;
        }
    }
    switch (state) {
    case STATE_READ_KEY:
        // A checksum of two decimal digits, such as "37", looks like the start of a number and
        // leaves the parser here, so this is a normal end once a value was seen. SMSCI frames
        // carry no checksum and may have no parameters.
        if (seen_value || subprotocol == SUBPROTOCOL_SMSCI)
            return 0;
        CCLOG(cc, LOG_DEBUG, "no parameter in <%.*s>\n", len, body);
        return -1;
    case STATE_READ_VALUE:
        // The body ended without a closing TAB, so what was gathered is the last value and still
        // has to be stored.
        if (vlen == 0) {
            CCLOG(cc, LOG_DEBUG, "last parameter %03d is empty\n", key);
            return -1;
        }
        cimd2_set_field(op, key, value, vlen);
        return 0;
    default:
        return 0;
    }
}

// Reads one frame into op, which the caller has initialised. Returns 0 when it was parsed, the
// negative result of the read that failed, or -1 when the frame was refused.
int cimd2_read_operation(connectorchild_t* cc, cimd2_op_t* op, const deadline_t* deadline)
{
    // A connection without a connector is read with the default framing.
    bool smsci = cc->connector != nullptr && cc->connector->subprotocol == SUBPROTOCOL_SMSCI;
    int subprotocol = smsci ? SUBPROTOCOL_SMSCI : SUBPROTOCOL_DEFAULT;
    int rc = fd_skip_until(cc->FD, smsci ? SMSCI_START : CIMD2_STX, deadline);
    if (rc < 0) {
        CCLOG(cc, LOG_DEBUG2, "read failed (%d), errno %d\n", rc, errno);
        return rc;
    }
    deadline_t frame;
    // Started only after the start byte, so an idle connection is not cut short, while header and
    // body together must arrive within kFrameSeconds.
    deadline_init(kFrameSeconds, &frame);
    char headbuf[SMSCI_MAX_HEADER + 1];
    vbuf_t head;
    vbuf_initbuf(&head, headbuf, sizeof headbuf);
    // Releases the header buffer on every return below, the early ones included.
    struct Free {
        vbuf_t* b;
        ~Free() { vbuf_freeptr(b); }
    } free_head{&head};
    // An SMSCI header varies in width and is read up to its TAB; the other has a fixed width, so
    // kHeaderSize bounds it.
    if (smsci)
        rc = fd_read_until(cc->FD, &head, CIMD2_TAB, SMSCI_MAX_HEADER, &frame);
    else
        rc = fd_read_until(cc->FD, &head, static_cast<char>(0x80), kHeaderSize, &frame);
    if (rc < 0) {
        CCLOG(cc, LOG_DEBUG, "header read failed (%d)\n", rc);
        return rc;
    }
    CCLOG(cc, LOG_DEBUG2, "header <%.*s>\n", vbuf_length(&head), vbuf_notnull(&head));
    if (vbuf_length(&head) > 0 && cimd2_parse_header(cc, head.ptr, vbuf_length(&head), subprotocol, op) != 0)
        return -1;
    rc = fd_read_until(cc->FD, &op->data, smsci ? '\r' : CIMD2_ETX, CIMD2_MAX_BODY + 1, &frame);
    if (rc == -1) {
        /* The rest of a frame too long to take is skipped by the next
         * read, which looks for a start byte. */
        CCLOG(cc, LOG_WARNING, "no end of frame within %d bytes or %d seconds, frame dropped\n", CIMD2_MAX_BODY,
                kFrameSeconds);
        return -1;
    }
    if (rc < 0) {
        CCLOG(cc, LOG_DEBUG, "body read failed (%d)\n", rc);
        return rc;
    }
    /* The LF after an SMSCI line's CR is taken when it is there already:
     * a byte left waiting would make the reader wait for a next frame
     * before it answers this one. One still on its way is skipped by the
     * next read, which looks for the start byte. */
    if (smsci)
        fd_read_until(cc->FD, nullptr, '\n', 1, nullptr);
    // The level is asked first so that the masked copy of the body is built only when it will be
    // logged.
    if (connectorchild_logcheck(cc, LOG_DEBUG)) {
        std::string shown = masked_body(vbuf_notnull(&op->data), vbuf_length(&op->data));
        CCLOG(cc, LOG_DEBUG, "trn %d operation %d body <%s>\n", op->header.trn, op->header.operation,
                shown.c_str());
    }
    return cimd2_parse_data(cc, vbuf_notnull(&op->data), vbuf_length(&op->data), subprotocol, op);
}

/* Encoding. */

void cimd2_checksum(const char* bytes, int len, char* digits)
{
    static const char kHex[] = "0123456789ABCDEF";
    unsigned sum = 0;
    for (int i = 0; i < len; i++)
        sum += static_cast<unsigned char>(bytes[i]);
    digits[0] = kHex[(sum >> 4) & 0xF];
    digits[1] = kHex[sum & 0xF];
    digits[2] = '\0';
}

// Writes "nnn:value" and a TAB, or nothing at all for an empty value. The encoders rely on that
// and pass their Text members without testing them.
void cimd2_add_field2(vbuf_t* out, int field, const char* bytes, int len)
{
    if (bytes == nullptr || len <= 0)
        return;
    append_number(out, field);
    /* A STX, ETX or TAB in a value would end the frame or the parameter
     * early, and the peer would answer the fragment. */
    for (int i = 0; i < len; i++) {
        // Taken as unsigned so that bytes from 0x80 up do not compare as below 0x20 and pass
        // unchanged. Each replaced byte becomes one '?', so "a", TAB, "b" goes out as "a?b" with
        // its length kept.
        auto c = static_cast<unsigned char>(bytes[i]);
        vbuf_appendbyte(out, c < 0x20 && c != '\n' && c != '\r' ? '?' : c);
    }
    vbuf_appendbyte(out, CIMD2_TAB);
}

void cimd2_add_field_vbuf(vbuf_t* out, int field, const vbuf_t* value)
{
    cimd2_add_field2(out, field, vbuf_notnull(value), vbuf_length(value));
}

// Two hex digits stand for each byte, so the value cannot contain a framing byte and needs no
// replacement as in cimd2_add_field2.
void cimd2_add_hexfield(vbuf_t* out, int field, const char* bytes, int len)
{
    if (bytes == nullptr || len <= 0)
        return;
    append_number(out, field);
    vbuf_appendhex2(out, bytes, len);
    vbuf_appendbyte(out, CIMD2_TAB);
}

// Writes the number whatever it is, 0 and negative ones included; cimd2_add_fieldint_above is the
// variant that can leave it out.
void cimd2_add_fieldint(vbuf_t* out, int field, int value)
{
    append_number(out, field);
    vbuf_appendint(out, value);
    vbuf_appendbyte(out, CIMD2_TAB);
}

// floor is the highest value that counts as not set. With -1 a cancel mode of 0 is sent; with 0 a
// priority of 0 is left out.
void cimd2_add_fieldint_above(vbuf_t* out, int field, int value, int floor)
{
    if (value > floor)
        cimd2_add_fieldint(out, field, value);
}

namespace {

// Adds nothing while the code is -1 and the text is empty, as after cimd2_op_init, so a response
// without an error needs no special case.
void add_error(const cimd2_op_t* op, vbuf_t* out)
{
    cimd2_add_fieldint_above(out, CIMD2_FIELD_ERRORCODE, op->field_errorcode, -1);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_ERRORTEXT, &op->field_errortext);
}

void add_addresses(const cimd2_op_t* op, vbuf_t* out)
{
    cimd2_add_field_vbuf(out, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_ORIGADDR, &op->field_origaddr);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
}

// The values are copied as text, not converted. Binary user data must already be in its printable
// form, because cimd2_add_field2 would turn a raw byte such as 0x05 into '?'.
void add_userdata(const cimd2_op_t* op, vbuf_t* out)
{
    cimd2_add_field_vbuf(out, CIMD2_FIELD_UDH, &op->field_udh);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_USERDATA, &op->field_userdata);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_USERDATABINARY, &op->field_userdata_binary);
}

}  // namespace

// out holds the password as it stands after this; only the log functions replace it with stars.
void cimd2_encode_login(const cimd2_op_t* op, vbuf_t* out)
{
    cimd2_add_field_vbuf(out, CIMD2_FIELD_USERIDENTITY, &op->field_useridentity);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_PASSWORD, &op->field_password);
}

// The floors repeat the absent values of kFields, so members left alone since cimd2_op_init are
// not sent. The exception is the DCS, which is written even when it is 0.
void cimd2_encode_submit_message(const cimd2_op_t* op, vbuf_t* out)
{
    add_addresses(op, out);
    cimd2_add_fieldint(out, CIMD2_FIELD_DCS, op->field_dcs);
    add_userdata(op, out);
    cimd2_add_fieldint_above(out, CIMD2_FIELD_VPREL, op->field_vprel, -1);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_VPABS, &op->field_vpabs);
    cimd2_add_fieldint_above(out, CIMD2_FIELD_PROTOCOLID, op->field_protocolid, -1);
    cimd2_add_fieldint_above(out, CIMD2_FIELD_DELTIMEREL, op->field_deltimerel, -1);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_DELTIMEABS, &op->field_deltimeabs);
    cimd2_add_fieldint_above(out, CIMD2_FIELD_REPLYPATH, op->field_replypath, 0);
    cimd2_add_fieldint_above(out, CIMD2_FIELD_STATUSREPORTREQ, op->field_status_report_req, 0);
    cimd2_add_fieldint_above(out, CIMD2_FIELD_TARIFFCLASS, op->field_tariff_class, -1);
    cimd2_add_fieldint_above(out, CIMD2_FIELD_SERVICEDESCRIPTION, op->field_service_description, -1);
    cimd2_add_fieldint_above(out, CIMD2_FIELD_PRIORITY, op->field_priority, 0);
}

// Names the message by the same two parameters that cimd2_encode_submit_message_resp sends back.
void cimd2_encode_enquire(const cimd2_op_t* op, vbuf_t* out)
{
    cimd2_add_field_vbuf(out, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_SCTS, &op->field_scts);
}

// The mode is written unconditionally, so the caller sets field_dlrmode first; cimd2_op_init
// leaves it at -1.
void cimd2_encode_delivery_request(const cimd2_op_t* op, vbuf_t* out)
{
    cimd2_add_fieldint(out, CIMD2_FIELD_DLRMODE, op->field_dlrmode);
}

void cimd2_encode_cancel_message(const cimd2_op_t* op, vbuf_t* out)
{
    cimd2_add_field_vbuf(out, CIMD2_FIELD_SCTS, &op->field_scts);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_fieldint_above(out, CIMD2_FIELD_CANCELMODE, op->field_cancelmode, -1);
}

void cimd2_encode_deliver_message(const cimd2_op_t* op, vbuf_t* out)
{
    add_addresses(op, out);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_SCTS, &op->field_scts);
    add_userdata(op, out);
    cimd2_add_fieldint_above(out, CIMD2_FIELD_PROTOCOLID, op->field_protocolid, -1);
    cimd2_add_fieldint(out, CIMD2_FIELD_DCS, op->field_dcs);
}

// Both status numbers are written whatever they are, so the caller sets them first.
// cimd2_encode_enquire_resp, in contrast, leaves them out while they are -1.
void cimd2_encode_deliver_dlr(const cimd2_op_t* op, vbuf_t* out)
{
    cimd2_add_field_vbuf(out, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_SCTS, &op->field_scts);
    cimd2_add_fieldint(out, CIMD2_FIELD_STATUSCODE, op->field_statuscode);
    cimd2_add_fieldint(out, CIMD2_FIELD_STATUSERRORCODE, op->field_statuserrorcode);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_DISCHARGETIME, &op->field_dischargetime);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_ORIGADDR, &op->field_origaddr);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
}

void cimd2_encode_login_resp(const cimd2_op_t* op, vbuf_t* out) { add_error(op, out); }

void cimd2_encode_submit_message_resp(const cimd2_op_t* op, vbuf_t* out)
{
    cimd2_add_field_vbuf(out, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_SCTS, &op->field_scts);
    add_error(op, out);
}

void cimd2_encode_enquire_resp(const cimd2_op_t* op, vbuf_t* out)
{
    cimd2_add_field_vbuf(out, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_SCTS, &op->field_scts);
    cimd2_add_fieldint_above(out, CIMD2_FIELD_STATUSCODE, op->field_statuscode, -1);
    cimd2_add_fieldint_above(out, CIMD2_FIELD_STATUSERRORCODE, op->field_statuserrorcode, -1);
    cimd2_add_field_vbuf(out, CIMD2_FIELD_DISCHARGETIME, &op->field_dischargetime);
    add_error(op, out);
}

// The count is sent even when it is 0. On a received operation this member stays 0, since an
// incoming 066 is kept among the options.
void cimd2_encode_delivery_request_resp(const cimd2_op_t* op, vbuf_t* out)
{
    cimd2_add_fieldint(out, CIMD2_FIELD_MESSAGECOUNT, op->field_messagecount);
    add_error(op, out);
}

void cimd2_encode_cancel_message_resp(const cimd2_op_t* op, vbuf_t* out) { add_error(op, out); }

void cimd2_encode_deliver_message_resp(const cimd2_op_t* op, vbuf_t* out) { add_error(op, out); }

// Appends one whole frame to out and leaves what is already there alone. Operation 3 with trn 7
// starts as "03:007" in the default framing and as "3:7" in SMSCI.
void cimd2_encode_pdu(const cimd2_op_t* op, vbuf_t* out, int subprotocol)
{
    bool smsci = subprotocol == SUBPROTOCOL_SMSCI;
    // Remembered because out may already hold earlier frames, which must not enter this one's
    // checksum.
    int start = vbuf_length(out);
    if (smsci) {
        vbuf_appendbyte(out, SMSCI_START);
        vbuf_appendint(out, op->header.operation);
        vbuf_appendbyte(out, ':');
        vbuf_appendint(out, op->header.trn);
    } else {
        vbuf_appendbyte(out, CIMD2_STX);
        append_padded(out, op->header.operation, 2);
        vbuf_appendbyte(out, ':');
        append_padded(out, op->header.trn, 3);
    }
    vbuf_appendbyte(out, CIMD2_TAB);
    switch (op->header.operation) {
    case CIMD2_OP_LOGIN: cimd2_encode_login(op, out); break;
    case CIMD2_OP_SUBMIT_MESSAGE: cimd2_encode_submit_message(op, out); break;
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS: cimd2_encode_enquire(op, out); break;
    case CIMD2_OP_DELIVERY_REQUEST: cimd2_encode_delivery_request(op, out); break;
    case CIMD2_OP_CANCEL_MESSAGE: cimd2_encode_cancel_message(op, out); break;
    case CIMD2_OP_DELIVER_MESSAGE: cimd2_encode_deliver_message(op, out); break;
    case CIMD2_OP_DELIVER_STATUS_REPORT: cimd2_encode_deliver_dlr(op, out); break;
    case CIMD2_OP_LOGIN_RESP: cimd2_encode_login_resp(op, out); break;
    case CIMD2_OP_SUBMIT_MESSAGE_RESP: cimd2_encode_submit_message_resp(op, out); break;
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP: cimd2_encode_enquire_resp(op, out); break;
    case CIMD2_OP_DELIVERY_REQUEST_RESP: cimd2_encode_delivery_request_resp(op, out); break;
    case CIMD2_OP_CANCEL_MESSAGE_RESP: cimd2_encode_cancel_message_resp(op, out); break;
    case CIMD2_OP_DELIVER_MESSAGE_RESP: cimd2_encode_deliver_message_resp(op, out); break;
    // Operations without an encoder, such as LOGOUT or ALIVE, go out as a header and the end of
    // the frame alone.
    default: break;
    }
    // An SMSCI line has no checksum: the CR ends it, which is the byte cimd2_read_operation reads
    // up to.
    if (smsci) {
        vbuf_append(out, "\r\n");
        return;
    }
    char digits[3];
    // Covers the frame from its start byte to the last TAB, so it is computed after all parameters
    // and before the digits and ETX are added.
    cimd2_checksum(vbuf_notnull(out) + start, vbuf_length(out) - start, digits);
    vbuf_append(out, digits);
    vbuf_appendbyte(out, CIMD2_ETX);
}

/* Logging. */

namespace {

// Adds "NAME:value", with a space before it unless it is the first entry. A parameter without a
// name appears as '?' and its number, so 777 with the value "AB" in hex reads "?777:4142".
void log_value(vbuf_t* fields, const char* name, int number, const char* value, int len, bool hex)
{
    if (vbuf_length(fields) > 0)
        vbuf_appendbyte(fields, ' ');
    if (name != nullptr) {
        vbuf_append(fields, name);
    } else {
        vbuf_appendbyte(fields, '?');
        vbuf_appendint(fields, number);
    }
    vbuf_appendbyte(fields, ':');
    if (hex)
        vbuf_appendhex2(fields, value, len);
    else
        vbuf_append2(fields, value, len);
}

}  // namespace

// Fills up to three texts for a log line; a null one is skipped. Members come first, in table
// order, then the options in the order of their set.
void cimd2_pdulog_text(const cimd2_op_t* op, vbuf_t* optext, vbuf_t* trntext, vbuf_t* fields)
{
    if (optext != nullptr) {
        vbuf_appendint(optext, op->header.operation);
        vbuf_append(optext, " (");
        vbuf_append(optext, cimd2_opname(op->header.operation));
        vbuf_appendbyte(optext, ')');
    }
    if (trntext != nullptr) {
        vbuf_append(trntext, "trn:");
        vbuf_appendint(trntext, op->header.trn);
        // The error code is shown beside the trn, which is why the loop over the members passes it
        // by.
        if (op->field_errorcode > -1) {
            vbuf_append(trntext, " ERRORCODE:");
            vbuf_appendint(trntext, op->field_errorcode);
        }
    }
    if (fields == nullptr)
        return;
    for (const Field& f : kFields) {
        if (f.kind == Kind::Int) {
            int v = op->*f.int_member;
            // At or below absent means not set, so a DCS or priority of 0 does not appear even
            // when the peer sent it.
            if (v <= f.absent || f.number == CIMD2_FIELD_ERRORCODE)
                continue;
            char text[16];
            int n = std::snprintf(text, sizeof text, "%d", v);
            log_value(fields, f.name, f.number, text, n, false);
        } else if (f.kind == Kind::Text) {
            const vbuf_t* v = &(op->*f.text_member);
            if (vbuf_length(v) == 0)
                continue;
            if (f.number == CIMD2_FIELD_PASSWORD) {
                // Four stars whatever the length, so the log does not tell how long the password
                // is.
                log_value(fields, f.name, f.number, "****", 4, false);
                continue;
            }
            // User data is printed in hex, because it may hold line breaks or other bytes that
            // would upset the log line.
            log_value(fields, f.name, f.number, vbuf_notnull(v), vbuf_length(v), f.number == CIMD2_FIELD_USERDATA);
        }
    }
    // These are the parameters that have no member: the Option rows of the table and numbers it
    // does not know.
    for (int i = 0; i < op->oh.noptions; i++) {
        const xlp_option_t* o = op->oh.options[i];
        if (o == nullptr || xlp_option_isdeleted(o))
            continue;
        int len = 0;
        const char* value = xlp_option_get2(o, &len);
        if (value == nullptr)
            continue;
        const char* name = cimd2_fieldname(o->key);
        // Nothing is known about the content of an unnamed parameter, so it is printed in hex as
        // well.
        bool hex = name == nullptr || o->key == CIMD2_FIELD_UDH || o->key == CIMD2_FIELD_USERDATA;
        log_value(fields, name, o->key, value, len, hex);
    }
}
