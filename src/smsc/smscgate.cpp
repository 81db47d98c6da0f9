#include "smsc/smscgate.h"

#include <cstdlib>
#include <cstring>

#include "smsc/cimd2/cimd2.h"
#include "smsc/cimd2/cimd2session.h"
#include "smsc/ois/ois.h"
#include "smsc/ois/oispush.h"
#include "smsc/smpp/smpp.h"
#include "smsc/smpp/smppsession.h"
#include "smsc/ucp/ucp.h"
#include "smsc/ucp/ucppush.h"

namespace {

/* The longest first frames: an SMPP bind is under 100 bytes, a UCP 60 or
 * CIMD2 login under 300, an OIS login under 50; the rest is room for
 * optional fields. */
constexpr int kSmppBudget = 256;
constexpr int kStxEtxBudget = 512;
constexpr int kOisBudget = 256;

constexpr int kSmppHeader = 16;
constexpr int kOisHeader = 10;
constexpr char kStx = 0x02;
constexpr char kSmsciStart = '<';

unsigned byte_at(const char* bytes, int i) { return static_cast<unsigned char>(bytes[i]); }

/* Decimal digits at *at, at most max of them; -1 when there are none. */
int digits_at(const char* bytes, int len, int* at, int max)
{
    int value = 0;
    int from = *at;
    while (*at < len && *at - from < max && bytes[*at] >= '0' && bytes[*at] <= '9')
        value = value * 10 + (bytes[(*at)++] - '0');
    return *at > from ? value : -1;
}

}  // namespace

namespace {

/* command_length of the header at bytes (16 of them). */
unsigned long smpp_length(const char* bytes)
{
    return byte_at(bytes, 0) << 24 | byte_at(bytes, 1) << 16 | byte_at(bytes, 2) << 8 | byte_at(bytes, 3);
}

/* A length no PDU has: the framing of the connection is lost. */
bool smpp_length_lost(unsigned long length)
{
    return length < kSmppHeader || length > static_cast<unsigned long>(kSmppHeader + SMPP_MAX_BODY);
}

}  // namespace

int smpp_first_frame(const char* bytes, int len)
{
    if (len < kSmppHeader)
        return 0;
    unsigned long length = smpp_length(bytes);
    /* A length beyond the budget is judged once its header is there:
     * refused before a bind, else read whole (smpp_frame_rest). */
    if (smpp_length_lost(length) || length > kSmppBudget)
        return 1;
    return static_cast<unsigned long>(len) >= length ? 1 : 0;
}

int smpp_frame_rest(const char* bytes, size_t len, size_t*)
{
    unsigned long length = smpp_length(bytes);
    return smpp_length_lost(length) || len >= length ? 1 : 0;
}

int smpp_before_bind(connector_t* c, const char* bytes, int len, vbuf_t* answer)
{
    if (len < kSmppHeader)
        return 0;
    smpp_header_t header = {};
    smpp_parse_header(bytes, &header);
    unsigned long length = smpp_length(bytes);
    /* No PDU has this length: nothing after it can be framed, so the
     * session would answer generic_nack and close; so does the gate. */
    if (smpp_length_lost(length)) {
        smpp_build_generic_nack(answer, header.trn, SMPP_STATUS_INVCMDLEN);
        return -len;
    }
    if (!connector_must_log_in(c))
        return 0;
    /* Before the bind no PDU needs more than the budget: such a PDU is
     * answered as any other before the bind, from its header alone, and
     * the connection closed, its body never read. */
    bool too_long = length > kSmppBudget;
    if (!too_long && length > static_cast<unsigned long>(len))
        return 0;
    int used = too_long ? -len : static_cast<int>(length);
    switch (header.command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
        if (!too_long)
            return 0;
        smpp_build_error_response(answer, &header, SMPP_STATUS_INVCMDLEN);
        return used;
    case SMPP_UNBIND: {
        /* The client ends the session it never bound. */
        smpp_build_error_response(answer, &header, SMPP_STATUS_OK);
        return -std::abs(used);
    }
    case SMPP_ENQUIRE_LINK:
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
    case SMPP_DATA_SM:
    case SMPP_QUERY_SM:
    case SMPP_CANCEL_SM:
    case SMPP_REPLACE_SM:
        smpp_build_error_response(answer, &header, SMPP_STATUS_INVBNDSTS);
        return used;
    case SMPP_ALERT_NOTIFICATION:
        return used;
    default:
        /* A response answers nothing; another request is not served. */
        if ((header.command_id & SMPP_RESPONSE_BIT) == 0)
            smpp_build_generic_nack(answer, header.trn, SMPP_STATUS_INVCMDID);
        return used;
    }
}

namespace {

/* UCP operations the session serves only once logged in (NACK 04
 * before): messages, and notifications, modify, inquiry and delete. */
bool ucp_needs_login(int operation)
{
    switch (operation) {
    case UCP_OP_CALL_INPUT:
    case UCP_OP_CALL_INPUT_SUPP:
    case UCP_OP_SMS_MSG_TRANSFER:
    case UCP_OP_SUBMIT_SHORT_MESSAGE:
    case UCP_OP_DELIVERY_SHORT_MESSAGE:
    case UCP_OP_DELIVERY_NOTIFICATION:
    case UCP_OP_MODIFY_SHORT_MESSAGE:
    case UCP_OP_INQUIRY_MESSAGE:
    case UCP_OP_DELETE_MESSAGE:
    case UCP_OP_RESPONSE_INQUIRY_MESSAGE:
        return true;
    default:
        return false;
    }
}

/* The session's answer to a UCP request: an ACK, or a NACK with ec. */
void ucp_answer(const ucp_header_t& request, int ec, vbuf_t* answer)
{
    char storage[256];
    ucp_op_t resp;
    ucp_op_init(&resp, storage, sizeof storage);
    resp.header = {request.trn, 0, 'R', request.operation};
    if (ec == 0)
        resp.a_or_n = 'A';
    else
        ucp_nack(&resp, ec);
    ucp_op_encode(&resp, answer, 1);
    ucp_op_clear(&resp);
}

}  // namespace

int ucp_before_login(connector_t* c, const char* bytes, int len, vbuf_t* answer)
{
    const auto* stx = static_cast<const char*>(std::memchr(bytes, kStx, static_cast<size_t>(len)));
    if (stx == nullptr)
        return 0;
    const auto* etx = static_cast<const char*>(std::memchr(stx, 0x03, static_cast<size_t>(bytes + len - stx)));
    if (etx == nullptr)
        return 0;
    int used = static_cast<int>(etx - bytes) + 1;
    int inside = static_cast<int>(etx - stx) - 1;
    char storage[512];
    ucp_op_t op;
    ucp_op_init(&op, storage, sizeof storage);
    int rc = inside >= UCP_HEADER_SIZE ? ucp_parse_header(nullptr, stx + 1, &op) : -2;
    ucp_header_t header = op.header;
    /* The session reads a frame by its LEN: one whose LEN does not end at
     * its ETX would leave it waiting for bytes that never come, or lose
     * the framing. It is refused as a syntax error and closed. */
    if (rc != 0 || header.datalen != inside) {
        if (rc == 0)
            ucp_answer(header, UCP_EC_SYNTAX, answer);
        ucp_op_clear(&op);
        return -used;
    }
    bool login = header.o_r == 'O' && header.operation == UCP_OP_SESSION_MANAGEMENT;
    /* A log-in that asks what the session does not serve is answered as
     * the session answers it, without an instance. */
    if (login && ucp_parse_data(nullptr, &op, stx + 1 + UCP_HEADER_SIZE, inside - UCP_HEADER_SIZE + 1) == 0 &&
        op.field_styp != 1) {
        ucp_op_clear(&op);
        ucp_answer(header, UCP_EC_NOT_SUPPORTED, answer);
        return used;
    }
    ucp_op_clear(&op);
    if (!connector_must_log_in(c) || login)
        return 0;
    /* A result answers nothing of a session that asked nothing. */
    if (header.o_r != 'O')
        return used;
    int ec = header.operation == UCP_OP_MT_ALERT ? 0 : ucp_needs_login(header.operation) ? UCP_EC_NOT_ALLOWED
                                                                                          : UCP_EC_NOT_SUPPORTED;
    ucp_answer(header, ec, answer);
    return used;
}

int cimd2_first_frame(const char* bytes, int len)
{
    for (int i = 0; i < len; i++) {
        if (bytes[i] == kStx)
            return gate_stx_etx_frame(bytes + i, len - i);
        if (bytes[i] == kSmsciStart)
            return std::memchr(bytes + i, '\n', static_cast<size_t>(len - i)) != nullptr ? 1 : 0;
    }
    return 0;
}

int cimd2_before_login(connector_t* c, const char* bytes, int len, vbuf_t* answer)
{
    if (!connector_must_log_in(c))
        return 0;
    int at = 0;
    while (at < len && bytes[at] != kStx && bytes[at] != kSmsciStart)
        at++;
    if (at == len)
        return 0;
    bool smsci = bytes[at] == kSmsciStart;
    const auto* end = static_cast<const char*>(std::memchr(bytes + at, smsci ? '\n' : 0x03, static_cast<size_t>(len - at)));
    if (end == nullptr)
        return 0;
    int used = static_cast<int>(end - bytes) + 1;
    at++;
    int operation = digits_at(bytes, used, &at, 2);
    int trn = at < used && bytes[at] == ':' ? (at++, digits_at(bytes, used, &at, 3)) : -1;
    /* A frame that does not parse is dropped unanswered, and a response
     * answers nothing. */
    if (operation < 0 || trn < 0 || operation >= CIMD2_RESPONSE_OFFSET)
        return used;
    if (operation == CIMD2_OP_LOGIN)
        return 0;
    cimd2_local_op<CIMD2_RESPONSE_SIZE> resp;
    resp.op.header.operation = static_cast<cimd2_op_no_t>(operation + CIMD2_RESPONSE_OFFSET);
    resp.op.header.trn = trn;
    if (operation != CIMD2_OP_LOGOUT && operation != CIMD2_OP_ALIVE) {
        resp.op.field_errorcode = CIMD2_ERR_NOT_BOUND;
        vbuf_append(&resp.op.field_errortext, "Bound as TX, won't accept incoming messages.");
    }
    cimd2_encode_pdu(&resp.op, answer, smsci ? SUBPROTOCOL_SMSCI : SUBPROTOCOL_DEFAULT);
    /* LOGOUT ends the session it never logged in. */
    return operation == CIMD2_OP_LOGOUT ? -used : used;
}

int ois_before_login(connector_t* c, const char* bytes, int len, vbuf_t* answer)
{
    if (!connector_must_log_in(c) || ois_first_frame(bytes, len) != 1)
        return 0;
    int flag = static_cast<int>(byte_at(bytes, 4));
    int operation = static_cast<int>(byte_at(bytes, 5));
    int used = kOisHeader + static_cast<int>(byte_at(bytes, 8) | byte_at(bytes, 9) << 8);
    /* A log-in, and the answer to one, are the driver's. */
    if (operation == OIS_OP_LOGIN)
        return 0;
    if (flag != 0)
        return used;
    ois_local_op<OIS_BUILD_STORAGE> resp;
    resp.op.header.result = 1;
    resp.op.header.operation = static_cast<char>(operation);
    resp.op.header.trn = byte_at(bytes, 0) | byte_at(bytes, 1) << 8 | byte_at(bytes, 2) << 16 | byte_at(bytes, 3) << 24;
    resp.op.header.zek_op = static_cast<int8_t>(operation + OIS_RESPONSE);
    resp.op.result = OIS_RESULT_REFUSED;
    ois_encode_pdu(&resp.op, answer);
    return used;
}

int ois_first_frame(const char* bytes, int len)
{
    if (len < kOisHeader)
        return 0;
    if (byte_at(bytes, 4) > 1 || byte_at(bytes, 5) >= 100)
        return -1;
    int body = static_cast<int>(byte_at(bytes, 8) | byte_at(bytes, 9) << 8);
    if (kOisHeader + body > kOisBudget)
        return -1;
    return len >= kOisHeader + body ? 1 : 0;
}

const gate_row_t smpp_gate_row = {kSmppBudget, smpp_first_frame, nullptr, nullptr, nullptr, nullptr, smpp_before_bind, smpp_frame_rest, nullptr, nullptr};
const gate_row_t ucp_gate_row = {kStxEtxBudget, gate_stx_etx_frame, nullptr, nullptr, nullptr, nullptr, ucp_before_login, nullptr, nullptr, nullptr};
const gate_row_t cimd2_gate_row = {kStxEtxBudget, cimd2_first_frame, nullptr, nullptr, nullptr, nullptr, cimd2_before_login, nullptr, nullptr, nullptr};
const gate_row_t ois_gate_row = {kOisBudget, ois_first_frame, nullptr, nullptr, nullptr, nullptr, ois_before_login, nullptr, nullptr, nullptr};
