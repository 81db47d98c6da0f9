/*
 * Translates SMPP PDUs between wire octets and the record smpp_op_t, and writes them to the logs.
 * Receiving runs from smpp_read_operation through the header and a table of mandatory fields to
 * the TLVs; each value lands in a member of the record or, when no member takes it, in the
 * record's options. Sending picks a body encoder by command id and appends to a buffer or to the
 * record's own data. Two member tables, joined by a sorted index, drive set-up, clearing, copying,
 * parsing and logging. No state is kept between calls.
 */
#include "smsc/smpp/smpp.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/encode.h"
#include "base/mem.h"
#include "base/util.h"
#include "connector/connectorlog.h"
#include "smsc/smscio.h"

// The member tables below address fields by offsetof, which the language guarantees only for
// standard-layout types.
static_assert(std::is_standard_layout_v<smpp_op_t>);

// Rows stand in wire order, one for each mandatory field, because smpp_parse_fields walks the
// octets and the rows together. The row with key -1 ends the table, and its value type tells
// whether TLVs may follow: SMPP_VALUE_NO_TLVS here, so octets behind the address range are
// ignored.
const smpp_parse_param_t bind_sm_params[] = {
    {SMPP_FIELD_SYSTEMID, SMPP_VALUE_COCTET},     {SMPP_FIELD_PASSWORD, SMPP_VALUE_COCTET},
    {SMPP_FIELD_SYSTEMTYPE, SMPP_VALUE_COCTET},   {SMPP_FIELD_INTERFACEVERSION, SMPP_VALUE_BYTE},
    {SMPP_FIELD_ADDRTON, SMPP_VALUE_BYTE},        {SMPP_FIELD_ADDRNPI, SMPP_VALUE_BYTE},
    {SMPP_FIELD_ADDRESSRANGE, SMPP_VALUE_COCTET}, {-1, SMPP_VALUE_NO_TLVS},
};

// The end row's SMPP_VALUE_COCTET lets TLVs follow, which is how sc_interface_version reaches the
// record.
const smpp_parse_param_t bind_resp_params[] = {
    {SMPP_FIELD_SYSTEMID, SMPP_VALUE_COCTET},
    {-1, SMPP_VALUE_COCTET},
};

// The SMLENGTH row has to come before SHORTMESSAGE: the parser takes the octet count of the
// message from op->sm_length, which that row fills.
const smpp_parse_param_t submit_sm_params[] = {
    {SMPP_FIELD_SERVICETYPE, SMPP_VALUE_COCTET},
    {SMPP_FIELD_SOURCEADDRTON, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SOURCEADDRNPI, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SOURCEADDR, SMPP_VALUE_COCTET},
    {SMPP_FIELD_DESTADDRTON, SMPP_VALUE_BYTE},
    {SMPP_FIELD_DESTADDRNPI, SMPP_VALUE_BYTE},
    {SMPP_FIELD_DESTADDR, SMPP_VALUE_COCTET},
    {SMPP_FIELD_ESMCLASS, SMPP_VALUE_BYTE},
    {SMPP_FIELD_PROTOCOLID, SMPP_VALUE_BYTE},
    {SMPP_FIELD_PRIORITYFLAG, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SCHEDULEDELIVERYTIME, SMPP_VALUE_COCTET},
    {SMPP_FIELD_VALIDITYPERIOD, SMPP_VALUE_COCTET},
    {SMPP_FIELD_REGISTEREDDELIVERY, SMPP_VALUE_BYTE},
    {SMPP_FIELD_REPLACEIFPRESENT, SMPP_VALUE_BYTE},
    {SMPP_FIELD_DATACODING, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SMDEFAULTMSGID, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SMLENGTH, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SHORTMESSAGE, SMPP_VALUE_SHORTMESSAGE},
    {-1, SMPP_VALUE_COCTET},
};

/* schedule_delivery_time, validity_period and sm_default_msg_id mean
 * nothing in a delivery: read and dropped. */
const smpp_parse_param_t deliver_sm_params[] = {
    {SMPP_FIELD_SERVICETYPE, SMPP_VALUE_COCTET},
    {SMPP_FIELD_SOURCEADDRTON, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SOURCEADDRNPI, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SOURCEADDR, SMPP_VALUE_COCTET},
    {SMPP_FIELD_DESTADDRTON, SMPP_VALUE_BYTE},
    {SMPP_FIELD_DESTADDRNPI, SMPP_VALUE_BYTE},
    {SMPP_FIELD_DESTADDR, SMPP_VALUE_COCTET},
    {SMPP_FIELD_ESMCLASS, SMPP_VALUE_BYTE},
    {SMPP_FIELD_PROTOCOLID, SMPP_VALUE_BYTE},
    {SMPP_FIELD_PRIORITYFLAG, SMPP_VALUE_BYTE},
    {0, SMPP_VALUE_COCTET},
    {0, SMPP_VALUE_COCTET},
    {SMPP_FIELD_REGISTEREDDELIVERY, SMPP_VALUE_BYTE},
    {SMPP_FIELD_REPLACEIFPRESENT, SMPP_VALUE_BYTE},
    {SMPP_FIELD_DATACODING, SMPP_VALUE_BYTE},
    {0, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SMLENGTH, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SHORTMESSAGE, SMPP_VALUE_SHORTMESSAGE},
    {-1, SMPP_VALUE_COCTET},
};

// There is no short message among these fields; the text comes as the message_payload TLV, so the
// end row has to allow TLVs.
const smpp_parse_param_t data_sm_params[] = {
    {SMPP_FIELD_SERVICETYPE, SMPP_VALUE_COCTET},     {SMPP_FIELD_SOURCEADDRTON, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SOURCEADDRNPI, SMPP_VALUE_BYTE},     {SMPP_FIELD_SOURCEADDR, SMPP_VALUE_COCTET},
    {SMPP_FIELD_DESTADDRTON, SMPP_VALUE_BYTE},       {SMPP_FIELD_DESTADDRNPI, SMPP_VALUE_BYTE},
    {SMPP_FIELD_DESTADDR, SMPP_VALUE_COCTET},        {SMPP_FIELD_ESMCLASS, SMPP_VALUE_BYTE},
    {SMPP_FIELD_REGISTEREDDELIVERY, SMPP_VALUE_BYTE}, {SMPP_FIELD_DATACODING, SMPP_VALUE_BYTE},
    {-1, SMPP_VALUE_COCTET},
};

// Serves the answers to SUBMIT_SM, DELIVER_SM and DATA_SM alike. Whatever follows the message id
// is left unread.
const smpp_parse_param_t deliver_data_resp_params[] = {
    {SMPP_FIELD_MESSAGEID, SMPP_VALUE_COCTET},
    {-1, SMPP_VALUE_NO_TLVS},
};

const smpp_parse_param_t query_sm_params[] = {
    {SMPP_FIELD_MESSAGEID, SMPP_VALUE_COCTET},   {SMPP_FIELD_SOURCEADDRTON, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SOURCEADDRNPI, SMPP_VALUE_BYTE}, {SMPP_FIELD_SOURCEADDR, SMPP_VALUE_COCTET},
    {-1, SMPP_VALUE_NO_TLVS},
};

// FINALDATE has no row in the member tables, so smpp_add_string files it among the record's
// options.
const smpp_parse_param_t query_resp_params[] = {
    {SMPP_FIELD_MESSAGEID, SMPP_VALUE_COCTET}, {SMPP_FIELD_FINALDATE, SMPP_VALUE_COCTET},
    {SMPP_FIELD_MESSAGESTATE, SMPP_VALUE_BYTE}, {SMPP_FIELD_ERRORCODE, SMPP_VALUE_BYTE},
    {-1, SMPP_VALUE_NO_TLVS},
};

const smpp_parse_param_t cancel_sm_params[] = {
    {SMPP_FIELD_SERVICETYPE, SMPP_VALUE_COCTET}, {SMPP_FIELD_MESSAGEID, SMPP_VALUE_COCTET},
    {SMPP_FIELD_SOURCEADDRTON, SMPP_VALUE_BYTE}, {SMPP_FIELD_SOURCEADDRNPI, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SOURCEADDR, SMPP_VALUE_COCTET},  {SMPP_FIELD_DESTADDRTON, SMPP_VALUE_BYTE},
    {SMPP_FIELD_DESTADDRNPI, SMPP_VALUE_BYTE},   {SMPP_FIELD_DESTADDR, SMPP_VALUE_COCTET},
    {-1, SMPP_VALUE_NO_TLVS},
};

// As in a submit, SMLENGTH must precede SHORTMESSAGE. The end row lets no TLVs follow, so a
// message reaches the record only through the short message field.
const smpp_parse_param_t replace_sm_params[] = {
    {SMPP_FIELD_MESSAGEID, SMPP_VALUE_COCTET},
    {SMPP_FIELD_SOURCEADDRTON, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SOURCEADDRNPI, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SOURCEADDR, SMPP_VALUE_COCTET},
    {SMPP_FIELD_SCHEDULEDELIVERYTIME, SMPP_VALUE_COCTET},
    {SMPP_FIELD_VALIDITYPERIOD, SMPP_VALUE_COCTET},
    {SMPP_FIELD_REGISTEREDDELIVERY, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SMDEFAULTMSGID, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SMLENGTH, SMPP_VALUE_BYTE},
    {SMPP_FIELD_SHORTMESSAGE, SMPP_VALUE_SHORTMESSAGE},
    {-1, SMPP_VALUE_NO_TLVS},
};

// Goes to xlp_print together with the record's options when the PDU log is written; -1 ends the
// list. The text members do not depend on it, they have the kHex flag for that.
const int smpp_binaryfields[] = {
    SMPP_FIELD_SHORTMESSAGE, 0x0006, 0x000E, 0x0202, 0x0203, 0x0204, 0x0423,
    0x0424,                  0x0426, 0x0381, 0x0303, 0x1383, 0x060B, -1,
};

namespace {

/* Ids of message centres longer than this are not read as numbers. */
constexpr int kHexIdMax = 32;
/* Up to this length an id fits 64 bits. */
constexpr int kHexIdShort = 16;

using u128 = unsigned __int128;

// The digits come out lowest first, so each is put in front of the earlier ones: 305 gives 5, then
// 05, then 305.
std::string u128_to_decimal(u128 value)
{
    std::string digits;
    // The test stands at the end so that 0 still gives one digit, "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// Upper case, without a 0x prefix or leading zeros: 255 becomes "FF" and 0 becomes "0".
std::string u128_to_hex(u128 value)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[static_cast<int>(value & 0xF)]);
        value >>= 4;
    } while (value != 0);
    return digits;
}

/* The leading hexadecimal digits of text as one number. */
u128 read_hex_prefix(std::string_view text)
{
    // Stops at the first character that is no hexadecimal digit, so "12G4" gives 0x12, which is
    // 18, and a text without any leading digit gives 0. There is no overflow check: the caller
    // limits the text to kHexIdMax characters, and 32 digits of 4 bits just fill the 128.
    u128 value = 0;
    for (char c : text) {
        int d = hex_digit(static_cast<unsigned char>(c));
        if (d < 0)
            break;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return value;
}

/* An id text as a number: 0x hexadecimal, leading-0 octal or decimal,
 * every character a digit of its base, at most 128 bits. */
bool read_id(std::string_view text, u128* value)
{
    unsigned base = 10;
    // More than two characters are needed for the prefix to count. A bare "0x" falls to the octal
    // branch, where x is no digit, and is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        // A lone "0" does not come here and is read as decimal. "010" does, and gives 8.
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    u128 v = 0;
    // All 128 bits set, the largest value that can be held.
    const u128 limit = ~static_cast<u128>(0);
    for (char c : text) {
        int d = hex_digit(static_cast<unsigned char>(c));
        // The division tests for overflow before it can happen: v * base + d fits exactly when v
        // is at most (limit - d) / base. The digit test also refuses an 8 in an octal id or an A
        // in a decimal one.
        if (d < 0 || static_cast<unsigned>(d) >= base || v > (limit - static_cast<unsigned>(d)) / base)
            return false;
        v = v * base + static_cast<unsigned>(d);
    }
    *value = v;
    return true;
}


/* One integer member: where it lives, its initial (absent) value and the
 * value above which the PDU log shows it. */
struct IntMember {
    int id;
    size_t offset;
    // Most rows use -1 where 0 is a value a peer can really send, so that absent and zero stay
    // apart. put_byte later turns the negative value into 0 on the wire.
    int initial;
    // With -1 here a received 0 is logged. more_messages_to_send starts at -1 but has 0 here, so
    // its 0 is sent yet not shown in the log.
    int shown_above;
};

// The member named must be an int, since get_int and set_int access the place at that offset as
// one without a check.
#define INT_MEMBER(id, member, initial, shown) {id, offsetof(smpp_op_t, member), initial, shown}

/* Declaration order, which is the order of the PDU log. */
constexpr IntMember kIntMembers[] = {
    INT_MEMBER(SMPP_FIELD_ADDRTON, addr_ton, -1, -1),
    INT_MEMBER(SMPP_FIELD_ADDRNPI, addr_npi, -1, -1),
    INT_MEMBER(SMPP_FIELD_DATACODING, data_coding, -1, -1),
    INT_MEMBER(SMPP_TLV_DEST_ADDR_SUBUNIT, dest_addr_subunit, 0, 0),
    INT_MEMBER(SMPP_FIELD_DESTADDRNPI, destaddrnpi, -1, -1),
    INT_MEMBER(SMPP_FIELD_DESTADDRTON, destaddrton, -1, -1),
    INT_MEMBER(SMPP_TLV_DESTINATION_PORT, destport, -1, -1),
    INT_MEMBER(SMPP_FIELD_ERRORCODE, error_code, 0, 0),
    INT_MEMBER(SMPP_FIELD_ESMCLASS, esm_class, -1, -1),
    INT_MEMBER(SMPP_FIELD_INTERFACEVERSION, interface_version, -1, -1),
    INT_MEMBER(SMPP_FIELD_MESSAGESTATE, message_state, 0, 0),
    INT_MEMBER(SMPP_TLV_MESSAGE_STATE, message_state2, 0, 0),
    INT_MEMBER(SMPP_TLV_MORE_MESSAGES_TO_SEND, more_messages_to_send, -1, 0),
    INT_MEMBER(SMPP_FIELD_PRIORITYFLAG, priority_flag, 0, 0),
    INT_MEMBER(SMPP_FIELD_PROTOCOLID, protocol_id, 0, 0),
    INT_MEMBER(SMPP_TLV_QOS_TIME_TO_LIVE, qos_time_to_live, INT_MIN, INT_MIN),
    INT_MEMBER(SMPP_FIELD_REGISTEREDDELIVERY, registered_delivery, -1, -1),
    INT_MEMBER(SMPP_FIELD_REPLACEIFPRESENT, replace_if_present, 0, 0),
    INT_MEMBER(SMPP_TLV_SAR_MSG_REF_NUM, sar_msg_ref_num, -1, -1),
    INT_MEMBER(SMPP_TLV_SAR_SEGMENT_SEQNUM, sar_segment_seqnum, -1, -1),
    INT_MEMBER(SMPP_TLV_SAR_TOTAL_SEGMENTS, sar_total_segments, -1, -1),
    INT_MEMBER(SMPP_TLV_SC_INTERFACE_VERSION, sc_interface_version, 0, 0),
    INT_MEMBER(SMPP_FIELD_SMDEFAULTMSGID, sm_default_msg_id, 0, 0),
    INT_MEMBER(SMPP_FIELD_SMLENGTH, sm_length, -1, -1),
    INT_MEMBER(SMPP_FIELD_SOURCEADDRNPI, sourceaddrnpi, -1, -1),
    INT_MEMBER(SMPP_FIELD_SOURCEADDRTON, sourceaddrton, -1, -1),
    INT_MEMBER(SMPP_TLV_SOURCE_NETWORK_TYPE, source_network_type, -1, -1),
    INT_MEMBER(SMPP_TLV_SOURCE_PORT, sourceport, -1, -1),
    INT_MEMBER(SMPP_TLV_USER_MESSAGE_REFERENCE, user_message_reference, -1, -1),
};

/* TextMember.flags */
constexpr int kHex = 0x1;      /* shown in hexadecimal */
constexpr int kSecret = 0x2;   /* shown as **** */
constexpr int kMessage = 0x4;  /* shown last, unless the message is hidden */
constexpr int kNoDup = 0x8;    /* not copied by smpp_op_dup */

struct TextMember {
    int id;
    size_t offset;
    int flags;
};

// The member named must be a vbuf_t, as text_of casts the offset to one.
#define TEXT_MEMBER(id, member, flags) {id, offsetof(smpp_op_t, member), flags}

constexpr TextMember kTextMembers[] = {
    TEXT_MEMBER(SMPP_FIELD_ADDRESSRANGE, address_range, kNoDup),
    TEXT_MEMBER(SMPP_TLV_BILLING_IDENTIFIER, billing_id, kHex),
    TEXT_MEMBER(SMPP_FIELD_DESTADDR, destaddr, 0),
    TEXT_MEMBER(SMPP_TLV_DEST_SUBADDRESS, dest_sub_address, kHex),
    TEXT_MEMBER(SMPP_TLV_ITS_SESSION_INFO, its_session_info, kHex),
    TEXT_MEMBER(SMPP_FIELD_MESSAGEID, messageid, 0),
    TEXT_MEMBER(SMPP_TLV_MESSAGE_PAYLOAD, message_payload, kMessage),
    TEXT_MEMBER(SMPP_TLV_NETWORK_ERROR_CODE, network_error_code, kHex),
    TEXT_MEMBER(SMPP_FIELD_PASSWORD, password, kSecret),
    TEXT_MEMBER(SMPP_TLV_RECEIPTED_MESSAGE_ID, receipted_message_id, 0),
    TEXT_MEMBER(SMPP_FIELD_SCHEDULEDELIVERYTIME, schedule_delivery_time, 0),
    TEXT_MEMBER(SMPP_FIELD_SERVICETYPE, service_type, 0),
    TEXT_MEMBER(SMPP_FIELD_SHORTMESSAGE, shortmessage, kMessage),
    TEXT_MEMBER(SMPP_TLV_SOURCE_SUBADDRESS, source_sub_address, kHex),
    TEXT_MEMBER(SMPP_FIELD_SOURCEADDR, sourceaddr, 0),
    TEXT_MEMBER(SMPP_FIELD_SOURCEADDR_READABLE, sourceaddr_readable, kNoDup),
    TEXT_MEMBER(SMPP_FIELD_SYSTEMID, system_id, 0),
    TEXT_MEMBER(SMPP_FIELD_SYSTEMTYPE, system_type, 0),
    TEXT_MEMBER(SMPP_FIELD_VALIDITYPERIOD, validity_period, 0),
};

constexpr int kIntCount = static_cast<int>(std::size(kIntMembers));
constexpr int kTextCount = static_cast<int>(std::size(kTextMembers));

/* Identifier to member, sorted by identifier for a binary search: the
 * parser routes every field through it. index < kIntCount: an integer
 * member, else text member index - kIntCount. */
struct IdIndex {
    int id;
    // One number covers both tables. With 29 integer rows, destaddr, at position 2 of the text
    // table, has index 31.
    int index;
};

// Built and sorted at compile time, so the index cannot drift from the tables: a new row in either
// one is found without further work. An id must not occur twice, or the search would find only one
// of its rows.
constexpr auto kById = [] {
    std::array<IdIndex, kIntCount + kTextCount> a {};
    for (int i = 0; i < kIntCount; i++)
        a[i] = {kIntMembers[i].id, i};
    for (int i = 0; i < kTextCount; i++)
        a[kIntCount + i] = {kTextMembers[i].id, kIntCount + i};
    std::sort(a.begin(), a.end(), [](const IdIndex& x, const IdIndex& y) { return x.id < y.id; });
    return a;
}();

int member_index(int id)
{
    // lower_bound gives the first entry not below id, which may be a larger id or the end, so both
    // are tested. The -1 for an unknown id sends the value to the record's options.
    auto it = std::lower_bound(kById.begin(), kById.end(), id, [](const IdIndex& e, int v) { return e.id < v; });
    return it != kById.end() && it->id == id ? it->index : -1;
}

int get_int(const smpp_op_t* op, const IntMember& m)
{
    return *reinterpret_cast<const int*>(reinterpret_cast<const char*>(op) + m.offset);
}

void set_int(smpp_op_t* op, const IntMember& m, int v)
{
    *reinterpret_cast<int*>(reinterpret_cast<char*>(op) + m.offset) = v;
}

vbuf_t* text_of(smpp_op_t* op, const TextMember& m)
{
    return reinterpret_cast<vbuf_t*>(reinterpret_cast<char*>(op) + m.offset);
}

const vbuf_t* text_of(const smpp_op_t* op, const TextMember& m)
{
    return reinterpret_cast<const vbuf_t*>(reinterpret_cast<const char*>(op) + m.offset);
}

// Overwrites the text members without freeing them. A record that may own memory has to be
// released first, as smpp_op_clear does.
void init_members(smpp_op_t* op)
{
    for (const IntMember& m : kIntMembers)
        set_int(op, m, m.initial);
    for (const TextMember& m : kTextMembers)
        vbuf_init0(text_of(op, m));
    op->parse_status = 0;
}

bool is_bind(unsigned int command_id)
{
    return command_id == SMPP_BIND_RECEIVER || command_id == SMPP_BIND_TRANSMITTER
        || command_id == SMPP_BIND_TRANSCEIVER;
}

bool is_response(unsigned int command_id) { return (command_id & SMPP_RESPONSE_BIT) != 0; }

/* Big-endian reading and writing. */
unsigned get16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

uint32_t get32(const unsigned char* p)
{
    // Each octet is widened before the shift; as a plain int, a first octet of 0x80 or more would
    // be shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8
        | p[3];
}

void put16(vbuf_t* out, unsigned v)
{
    char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    vbuf_append2(out, b, 2);
}

void put32(char* b, uint32_t v)
{
    b[0] = static_cast<char>(v >> 24);
    b[1] = static_cast<char>(v >> 16);
    b[2] = static_cast<char>(v >> 8);
    b[3] = static_cast<char>(v);
}

/* A one-octet field: an absent (negative) value goes out as 0. */
void put_byte(vbuf_t* out, int v) { vbuf_appendbyte(out, v < 0 ? 0 : v & 0xFF); }

/* A C-octet string: the text up to its first 0x00, then 0x00. */
void put_coctet(vbuf_t* out, const vbuf_t* text)
{
    // The cut at an inner zero is needed because a reader takes the octets behind it for the next
    // fields: "ab", zero, "cd" goes out as "ab" and a single zero.
    const char* s = vbuf_notnull(text);
    vbuf_append2(out, s, static_cast<int>(strnlen(s, vbuf_length(text))));
    vbuf_appendbyte(out, 0);
}

void put_empty(vbuf_t* out) { vbuf_appendbyte(out, 0); }

// The length written is the argument, not header->datalen. It counts the whole frame, header
// included.
void put_header_at(char* at, uint32_t length, const smpp_header_t* header)
{
    put32(at, length);
    put32(at + 4, header->command_id);
    put32(at + 8, static_cast<uint32_t>(header->command_status));
    put32(at + 12, static_cast<uint32_t>(header->trn));
}

/* The octet width of a TLV read as an integer; 0 for octet TLVs. */
int tlv_width(int tag)
{
    // parse_tlvs decides by this width whether a value becomes an int or stays octets, so an
    // integer TLV of a new kind needs its tag here as well as a member row.
    switch (tag) {
    case SMPP_TLV_DEST_ADDR_SUBUNIT:
    case SMPP_TLV_PAYLOAD_TYPE:
    case SMPP_TLV_PRIVACY_INDICATOR:
    case SMPP_TLV_USER_RESPONSE_CODE:
    case SMPP_TLV_LANGUAGE_INDICATOR:
    case SMPP_TLV_SAR_TOTAL_SEGMENTS:
    case SMPP_TLV_SAR_SEGMENT_SEQNUM:
    case SMPP_TLV_SC_INTERFACE_VERSION:
    case SMPP_TLV_SET_DPF:
    case SMPP_TLV_MORE_MESSAGES_TO_SEND:
    case SMPP_TLV_MESSAGE_STATE:
    case SMPP_TLV_USSD_SERVICE_OP:
        return 1;
    case SMPP_TLV_USER_MESSAGE_REFERENCE:
    case SMPP_TLV_SOURCE_PORT:
    case SMPP_TLV_DESTINATION_PORT:
    case SMPP_TLV_SAR_MSG_REF_NUM:
        return 2;
    case SMPP_TLV_QOS_TIME_TO_LIVE:
        return 4;
    default:
        return 0;
    }
}

/* Reads the TLVs from p to end into the record. */
int parse_tlvs(const char* name, smpp_op_t* op, const unsigned char* p, const unsigned char* end)
{
    // A TLV needs 4 octets for its tag and length. A rest of 1 to 3 octets at the end is ignored
    // without an error.
    while (end - p >= 4) {
        int tag = static_cast<int>(get16(p));
        int length = static_cast<int>(get16(p + 2));
        p += 4;
        xlog(LOG_DEBUG2, "%s: %s tag=0x%x, length=%d datalen=%d\n", "smpp_parse_fields", name, tag, length,
             op->header.datalen);
        // The length is compared with what is left of the body before any value octet is touched:
        // a length of 10 with 6 octets remaining is refused. TLVs already read stay in the record.
        if (length > end - p)
            return SMPP_STATUS_INVOPTPARSTREAM;
        int width = tlv_width(tag);
        if (width > 0) {
            // An integer TLV too short for its width ends the reading here with success, and the
            // TLVs behind it are not looked at.
            if (length < width)
                return 0;
            // Only the first width octets count. A longer value is still stepped over whole below,
            // because p moves by the length from the wire.
            uint32_t v = width == 1 ? p[0] : width == 2 ? get16(p) : get32(p);
            smpp_add_int(op, tag, static_cast<int>(v));
        } else if (length > 0) {
            smpp_add_string(op, tag, reinterpret_cast<const char*>(p), length);
        }
        p += length;
    }
    return 0;
}

void strip_trailing_zeros(vbuf_t* text)
{
    // Only the length changes; the buffer keeps its octets and its size.
    while (text->len > 0 && text->ptr[text->len - 1] == '\0')
        text->len--;
}

/* Body encoders: each appends the body of its command to out. */

int body_bind(const smpp_op_t* op, vbuf_t* out, int)
{
    put_coctet(out, &op->system_id);
    put_coctet(out, &op->password);
    put_coctet(out, &op->system_type);
    put_byte(out, op->interface_version);
    put_byte(out, op->addr_ton);
    put_byte(out, op->addr_npi);
    put_coctet(out, &op->address_range);
    return 0;
}

int body_bind_resp(const smpp_op_t* op, vbuf_t* out, int)
{
    // An answer with an error status goes out as a bare header.
    if (op->header.command_status != 0)
        return 0;
    put_coctet(out, &op->system_id);
    // The member holds the wire octet, where 0x34 means 3.4, so it is not comparable with the
    // decimal interfaceversion used elsewhere. Absent (0) or below 0x34, no TLV is written.
    if (op->sc_interface_version >= 0x34)
        smpp_encode_optional_byte(out, SMPP_TLV_SC_INTERFACE_VERSION, op->sc_interface_version);
    return 0;
}

/* sm_length and short_message; -1 when the message does not fit. */
int put_short_message(const smpp_op_t* op, vbuf_t* out)
{
    int n = vbuf_length(&op->shortmessage);
    // sm_length is a single octet, so 255 is the longest short message. Nothing is cut: the caller
    // gets -1.
    if (n > 255)
        return -1;
    // The count comes from the text itself. op->sm_length is not used, so a record built for
    // sending need not set it.
    vbuf_appendbyte(out, n);
    vbuf_append2(out, vbuf_notnull(&op->shortmessage), n);
    return 0;
}

/* A TLV length has 16 bits: a longer message_payload cannot be sent. */
bool payload_fits(const smpp_op_t* op) { return vbuf_length(&op->message_payload) <= 0xFFFF; }

// The three fields follow each other in this order in every body that uses them; the same holds
// for put_dest.
void put_source(const smpp_op_t* op, vbuf_t* out)
{
    put_byte(out, op->sourceaddrton);
    put_byte(out, op->sourceaddrnpi);
    put_coctet(out, &op->sourceaddr);
}

void put_dest(const smpp_op_t* op, vbuf_t* out)
{
    put_byte(out, op->destaddrton);
    put_byte(out, op->destaddrnpi);
    put_coctet(out, &op->destaddr);
}

/* A delivery carries no schedule, validity or replacement, whatever the
 * record holds. */
int body_submit_and_deliver(const smpp_op_t* op, vbuf_t* out, int interfaceversion)
{
    // Refused before the first octet is appended, whatever the interface version.
    if (!payload_fits(op))
        return -1;
    bool deliver = op->header.command_id == SMPP_DELIVER_SM;
    put_coctet(out, &op->service_type);
    put_source(op, out);
    put_dest(op, out);
    put_byte(out, op->esm_class);
    put_byte(out, op->protocol_id);
    put_byte(out, op->priority_flag);
    if (deliver) {
        // Two empty strings keep the places of schedule and validity. Without them a reader would
        // take the next fields for these.
        put_empty(out);
        put_empty(out);
    } else {
        put_coctet(out, &op->schedule_delivery_time);
        put_coctet(out, &op->validity_period);
    }
    put_byte(out, op->registered_delivery);
    put_byte(out, deliver ? 0 : op->replace_if_present);
    put_byte(out, op->data_coding);
    // The place of sm_default_msg_id: 0 goes out, whatever the record holds.
    put_byte(out, 0);
    // By now part of the body is already in out. Both callers deal with that: encode_into_data
    // empties the data, and smpp_op_encode cuts the buffer back to its old end.
    if (put_short_message(op, out) != 0)
        return -1;
    // The version is decimal here, 34 for 3.4. At 33 or below no TLVs are sent, and that includes
    // message_payload.
    if (interfaceversion > 33)
        smpp_op_encode_optionals(op, out);
    return 0;
}

int body_data(const smpp_op_t* op, vbuf_t* out, int)
{
    if (!payload_fits(op))
        return -1;
    put_coctet(out, &op->service_type);
    put_source(op, out);
    put_dest(op, out);
    put_byte(out, op->esm_class);
    put_byte(out, op->registered_delivery);
    put_byte(out, op->data_coding);
    // The optionals carry the text as message_payload. A text in shortmessage is not written by
    // this encoder, so the message must be placed in the payload beforehand.
    smpp_op_encode_optionals(op, out);
    // These two TLVs go out with DATA_SM alone; smpp_op_encode_optionals does not write the
    // members.
    if (op->source_network_type >= 0)
        smpp_encode_optional_byte(out, SMPP_TLV_SOURCE_NETWORK_TYPE, op->source_network_type);
    // INT_MIN marks an absent time to live, so 0 and other negative numbers count as present.
    if (op->qos_time_to_live != INT_MIN)
        smpp_encode_optional_int(out, SMPP_TLV_QOS_TIME_TO_LIVE, op->qos_time_to_live);
    return 0;
}

int body_submit_and_data_response(const smpp_op_t* op, vbuf_t* out, int)
{
    // An error status leaves the body empty. smpp_parse_data has the matching rule and accepts a
    // response without a body.
    if (op->header.command_status != 0)
        return 0;
    // A delivery's answer carries the message id field, but always empty: a single zero octet.
    if (op->header.command_id == SMPP_DELIVER_SM_RESP)
        put_empty(out);
    else
        put_coctet(out, &op->messageid);
    return 0;
}

int body_query(const smpp_op_t* op, vbuf_t* out, int)
{
    put_coctet(out, &op->messageid);
    put_source(op, out);
    return 0;
}

int body_query_response(const smpp_op_t* op, vbuf_t* out, int)
{
    put_coctet(out, &op->messageid);
    // The place of the final date, sent empty even when the record's options hold one.
    put_empty(out);
    put_byte(out, op->message_state);
    put_byte(out, op->error_code);
    return 0;
}

int body_cancel(const smpp_op_t* op, vbuf_t* out, int)
{
    put_coctet(out, &op->service_type);
    put_coctet(out, &op->messageid);
    put_source(op, out);
    put_dest(op, out);
    return 0;
}

int body_replace(const smpp_op_t* op, vbuf_t* out, int)
{
    put_coctet(out, &op->messageid);
    put_source(op, out);
    put_coctet(out, &op->schedule_delivery_time);
    put_coctet(out, &op->validity_period);
    put_byte(out, op->registered_delivery);
    // The sm_default_msg_id, again sent as 0.
    put_byte(out, 0);
    // The short message ends this body, so its result is the result of the whole. No TLVs follow,
    // which agrees with the end row of replace_sm_params.
    return put_short_message(op, out);
}

using BodyEncoder = int (*)(const smpp_op_t*, vbuf_t*, int);

// A null result is no error: smpp_op_encode then sends the record's data as it stands. That is the
// way of commands without an encoder here, such as ENQUIRE_LINK or UNBIND.
BodyEncoder body_encoder(unsigned int command_id)
{
    switch (command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
        return body_bind;
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP:
        return body_bind_resp;
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
        return body_submit_and_deliver;
    case SMPP_DATA_SM:
        return body_data;
    case SMPP_SUBMIT_SM_RESP:
    case SMPP_DELIVER_SM_RESP:
    case SMPP_DATA_SM_RESP:
        return body_submit_and_data_response;
    case SMPP_QUERY_SM:
        return body_query;
    case SMPP_QUERY_SM_RESP:
        return body_query_response;
    case SMPP_CANCEL_SM:
        return body_cancel;
    case SMPP_REPLACE_SM:
        return body_replace;
    default:
        return nullptr;
    }
}

/* Runs a body encoder into the record's own data. */
int encode_into_data(smpp_op_t* op, BodyEncoder encode, int interfaceversion)
{
    // The old data is dropped first, so the encoder must take its input from the members and never
    // from op->data.
    vbuf_init(&op->data);
    int rc = encode(op, &op->data, interfaceversion);
    // A failed encoder may have left half a body. After this the record has empty data and a
    // datalen of 0.
    if (rc != 0)
        vbuf_init(&op->data);
    op->header.datalen = vbuf_length(&op->data);
    return rc;
}

/* The fields text of the PDU log for a record. */
void append_fields(const smpp_op_t* op, int qepdu_flags, vbuf_t* out)
{
    for (const IntMember& m : kIntMembers) {
        int v = get_int(op, m);
        // Nothing is printed for members at or below their threshold, so absent fields leave no
        // trace in the log line.
        if (v > m.shown_above)
            xlp_print_int(out, v, m.id, smpp_fieldname);
    }
    for (const TextMember& m : kTextMembers) {
        const vbuf_t* text = text_of(op, m);
        // Message texts are held back for the end of the function, where they can be left out as a
        // whole; empty members are skipped.
        if ((m.flags & kMessage) || vbuf_length(text) == 0)
            continue;
        // Only the name of the field is passed on, never the value.
        if (m.flags & kSecret) {
            smsc_pdulog_secret(out, smpp_fieldname(m.id));
            continue;
        }
        xlp_print_vbuf(out, text, m.id, smpp_fieldname, (m.flags & kHex) ? XLP_FLAG_HEX : 0);
    }
    xlp_print(&op->oh, out, smpp_fieldname, smpp_binaryfields);
    // The flag has to be tested after everything else is printed, since it hides the two message
    // members and nothing more.
    if (qepdu_flags & SMPP_PDULOG_HIDE_MESSAGE)
        return;
    xlp_print_vbuf(out, &op->message_payload, SMPP_TLV_MESSAGE_PAYLOAD, smpp_fieldname, XLP_FLAG_HEX);
    xlp_print_vbuf(out, &op->shortmessage, SMPP_FIELD_SHORTMESSAGE, smpp_fieldname, XLP_FLAG_HEX);
}

/* Where the password of a bind PDU lies: its offset and length, or false
 * when the octets are no complete bind. */
bool find_password(const char* octets, int len, int* at, int* n)
{
    // The length test must come first: the command id is read at offset 4 and the search starts
    // behind the header.
    if (len < SMPP_HEADER_SIZE || !is_bind(get32(reinterpret_cast<const unsigned char*>(octets) + 4)))
        return false;
    const char* end = octets + len;
    // In a bind the password follows the system id, so the zero ending the system id marks where
    // it starts. With the system id "ab" that zero is at offset 18 and the password begins at 19.
    auto* sysid_end = static_cast<const char*>(std::memchr(octets + SMPP_HEADER_SIZE, 0, end - octets - SMPP_HEADER_SIZE));
    if (!sysid_end)
        return false;
    const char* pw = sysid_end + 1;
    // A password without its ending zero is taken to run to the end of the octets, so a bind cut
    // short there is masked too.
    auto* pw_end = static_cast<const char*>(std::memchr(pw, 0, end - pw));
    *at = static_cast<int>(pw - octets);
    *n = static_cast<int>((pw_end ? pw_end : end) - pw);
    return true;
}

} // namespace

// For raw storage or a record that owns nothing, as nothing is freed here. databuf is lent by the
// caller for the body and has to live as long as the record uses it; NULL with size 0 starts
// without one.
void smpp_op_init(smpp_op_t* op, char* databuf, int datasize)
{
    if (!op)
        return;
    std::memset(&op->header, 0, sizeof op->header);
    std::memset(&op->oh, 0, sizeof op->oh);
    vbuf_initbuf(&op->data, databuf, datasize);
    init_members(op);
}

void smpp_op_clear(smpp_op_t* op)
{
    if (!op)
        return;
    // The options are destroyed and then zeroed, so that clearing the same record twice finds
    // nothing left to release.
    xlp_oh_destroy(&op->oh);
    std::memset(&op->oh, 0, sizeof op->oh);
    vbuf_freeptr(&op->data);
    // The data buffer is gone after this, including one lent to smpp_op_init. A record used again
    // grows a buffer of its own.
    vbuf_init0(&op->data);
    for (const TextMember& m : kTextMembers)
        vbuf_freeptr(text_of(op, m));
    std::memset(&op->header, 0, sizeof op->header);
    init_members(op);
}

// Only for records allocated with zek_malloc, such as those from smpp_op_dup. A record on the
// stack takes smpp_op_clear instead. NULL is accepted.
void smpp_op_free(smpp_op_t* op)
{
    if (!op)
        return;
    smpp_op_clear(op);
    zek_free(op);
}

// The copy owns its memory and is released with smpp_op_free. It takes over the data and the text
// members not marked kNoDup; the header, the integer members and the options start out as
// smpp_op_init leaves them, so a caller that needs them sets them itself.
smpp_op_t* smpp_op_dup(const smpp_op_t* op)
{
    if (!op)
        return nullptr;
    auto* copy = static_cast<smpp_op_t*>(zek_malloc(sizeof(smpp_op_t)));
    smpp_op_init(copy, nullptr, 0);
    vbuf_appendbuf(&copy->data, &op->data);
    for (const TextMember& m : kTextMembers)
        if (!(m.flags & kNoDup))
            vbuf_appendbuf(text_of(copy, m), text_of(op, m));
    return copy;
}

// Never NULL, so the result can go straight into a log text; smpp_fieldname differs in this.
const char* smpp_opname(unsigned int command_id)
{
    switch (command_id) {
    case SMPP_BIND_RECEIVER: return "BIND_RECEIVER";
    case SMPP_BIND_RECEIVER_RESP: return "BIND_RECEIVER_RESP";
    case SMPP_BIND_TRANSMITTER: return "BIND_TRANSMITTER";
    case SMPP_BIND_TRANSMITTER_RESP: return "BIND_TRANSMITTER_RESP";
    case SMPP_QUERY_SM: return "QUERY_SM";
    case SMPP_QUERY_SM_RESP: return "QUERY_SM_RESP";
    case SMPP_SUBMIT_SM: return "SUBMIT_SM";
    case SMPP_SUBMIT_SM_RESP: return "SUBMIT_SM_RESP";
    case SMPP_DELIVER_SM: return "DELIVER_SM";
    case SMPP_DELIVER_SM_RESP: return "DELIVER_SM_RESP";
    case SMPP_UNBIND: return "UNBIND";
    case SMPP_UNBIND_RESP: return "UNBIND_RESP";
    case SMPP_REPLACE_SM: return "REPLACE_SM";
    case SMPP_REPLACE_SM_RESP: return "REPLACE_SM_RESP";
    case SMPP_CANCEL_SM: return "CANCEL_SM";
    case SMPP_CANCEL_SM_RESP: return "CANCEL_SM_RESP";
    case SMPP_BIND_TRANSCEIVER: return "BIND_TRANSCEIVER";
    case SMPP_BIND_TRANSCEIVER_RESP: return "BIND_TRANSCEIVER_RESP";
    case SMPP_OUTBIND: return "OUTBIND";
    case SMPP_ENQUIRE_LINK: return "ENQUIRE_LINK";
    case SMPP_ENQUIRE_LINK_RESP: return "ENQUIRE_LINK_RESP";
    case SMPP_SUBMIT_MULTI: return "SUBMIT_MULTI";
    case SMPP_SUBMIT_MULTI_RESP: return "SUBMIT_MULTI_RESP";
    case SMPP_ALERT_NOTIFICATION: return "ALERT_NOTIFICATION";
    case SMPP_DATA_SM: return "DATA_SM";
    case SMPP_DATA_SM_RESP: return "DATA_SM_RESP";
    case SMPP_GENERIC_NACK: return "GENERIC_NACK";
    default: return "UNKNOWN";
    }
}

// NULL for an id without a name. Field ids and TLV tags share this one switch, so a new field id
// that equals a listed tag does not compile.
const char* smpp_fieldname(int id)
{
    switch (id) {
    case SMPP_FIELD_SYSTEMID: return "SYSTEMID";
    case SMPP_FIELD_PASSWORD: return "PASSWORD";
    case SMPP_FIELD_SYSTEMTYPE: return "SYSTEMTYPE";
    case SMPP_FIELD_INTERFACEVERSION: return "INTERFACEVERSION";
    case SMPP_FIELD_ADDRTON: return "ADDRTON";
    case SMPP_FIELD_SOURCEADDRTON: return "SOURCEADDRTON";
    case SMPP_FIELD_DESTADDRTON: return "DESTADDRTON";
    case SMPP_FIELD_ESMEADDRTON: return "ESMEADDRTON";
    case SMPP_FIELD_ADDRNPI: return "ADDRNPI";
    case SMPP_FIELD_SOURCEADDRNPI: return "SOURCEADDRNPI";
    case SMPP_FIELD_DESTADDRNPI: return "DESTADDRNPI";
    case SMPP_FIELD_ESMEADDRNPI: return "ESMEADDRNPI";
    case SMPP_FIELD_ADDRESSRANGE: return "ADDRESSRANGE";
    case SMPP_FIELD_SOURCEADDR: return "SOURCEADDR";
    case SMPP_FIELD_DESTADDR: return "DESTADDR";
    case SMPP_FIELD_ESMEADDR: return "ESMEADDR";
    case SMPP_FIELD_SERVICETYPE: return "SERVICETYPE";
    case SMPP_FIELD_ESMCLASS: return "ESMCLASS";
    case SMPP_FIELD_PROTOCOLID: return "PROTOCOLID";
    case SMPP_FIELD_PRIORITYFLAG: return "PRIORITYFLAG";
    case SMPP_FIELD_SCHEDULEDELIVERYTIME: return "SCHEDULEDELIVERYTIME";
    case SMPP_FIELD_VALIDITYPERIOD: return "VALIDITYPERIOD";
    case SMPP_FIELD_REGISTEREDDELIVERY: return "REGISTEREDDELIVERY";
    case SMPP_FIELD_REPLACEIFPRESENT: return "REPLACEIFPRESENT";
    case SMPP_FIELD_DATACODING: return "DATACODING";
    case SMPP_FIELD_SMDEFAULTMSGID: return "SMDEFAULTMSGID";
    case SMPP_FIELD_SMLENGTH: return "SMLENGTH";
    case SMPP_FIELD_SHORTMESSAGE: return "SHORTMESSAGE";
    case SMPP_FIELD_MESSAGEID: return "MESSAGEID";
    case SMPP_FIELD_NUMBEROFDESTS: return "NUMBEROFDESTS";
    case SMPP_FIELD_DESTFLAG: return "DESTFLAG";
    case SMPP_FIELD_NOUNSUCCESS: return "NOUNSUCCESS";
    case SMPP_FIELD_DLNAME: return "DLNAME";
    case SMPP_FIELD_MESSAGESTATE: return "MESSAGESTATE";
    case SMPP_FIELD_FINALDATE: return "FINALDATE";
    case SMPP_FIELD_ERRORCODE: return "ERRORCODE";
    case SMPP_FIELD_SOURCEADDR_READABLE: return "SOURCEADDR_READABLE";
    case 0x0005: return "DESTADDRSUBUNIT";
    case 0x0006: return "DESTNETWORKTYPE";
    case 0x0007: return "DESTBEARERTYPE";
    case 0x0008: return "DESTTELEMATICSID";
    case 0x000D: return "SOURCEADDRSUBUNIT";
    case 0x000E: return "SOURCENETWORKTYPE";
    case 0x000F: return "SOURCEBEARERTYPE";
    case 0x0010: return "SOURCETELEMATICSID";
    case 0x0017: return "QOSTIMETOLIVE";
    case 0x0019: return "PAYLOADTYPE";
    case 0x001D: return "ADDITIONALSTATUSINFOTEXT";
    case 0x001E: return "RECEIPTEDMESSAGEID";
    case 0x0030: return "MSMSGWAITFACILITIES";
    case 0x0201: return "PRIVACYINDICATOR";
    case 0x0202: return "SOURCESUBADDRESS";
    case 0x0203: return "DESTSUBADDRESS";
    case 0x0204: return "USERMESSAGEREFERENCE";
    case 0x0205: return "USERRESPONSECODE";
    case 0x020A: return "SOURCEPORT";
    case 0x020B: return "DESTINATIONPORT";
    case 0x020C: return "SARMSGREFNUM";
    case 0x020D: return "LANGUAGEINDICATOR";
    case 0x020E: return "SARTOTALSEGMENTS";
    case 0x020F: return "SARSEGMENTSEQNUM";
    case 0x0210: return "SCINTERFACEVERSION";
    case 0x0302: return "CALLBACKNUMPRESIND";
    case 0x0303: return "CALLBACKNUMATAG";
    case 0x0304: return "NUMBEROFMESSAGES";
    case 0x0381: return "CALLBACKNUM";
    case 0x0420: return "DPFRESULT";
    case 0x0421: return "SETDPF";
    case 0x0422: return "MSAVAILABILITYSTATUS";
    case 0x0423: return "NETWORKERRORCODE";
    case 0x0424: return "MESSAGEPAYLOAD";
    case 0x0425: return "DELIVERYFAILUREREASON";
    case 0x0426: return "MOREMESSAGESTOSEND";
    case 0x0427: return "MESSAGESTATE2";
    case 0x0501: return "USSDSERVICEOP";
    case 0x060B: return "BILLINGIDENTIFIER";
    case 0x1201: return "DISPLAYTIME";
    case 0x1203: return "SMSSIGNAL";
    case 0x1204: return "MSVALIDITY";
    case 0x130C: return "ALERTONMESSAGEDELIVERY";
    case 0x1380: return "ITSREPLYTYPE";
    case 0x1383: return "ITSSESSIONINFO";
    default: return nullptr;
    }
}

// Each decimal digit becomes one half of the octet: 34 gives 3 << 4 | 4, which is 0x34. Digits
// above the tens are dropped.
int smpp_interfaceversion_to_wire(int version) { return (version / 10 % 10) << 4 | version % 10; }

// The reverse: 0x34 gives 3 * 10 + 4 = 34. The functions here that take an interfaceversion expect
// this decimal form, while the record's own version members hold the octet.
int smpp_interfaceversion_from_wire(int octet) { return (octet >> 4 & 0xF) * 10 + (octet & 0xF); }

void smpp_add_string(smpp_op_t* op, int id, const char* octets, int len)
{
    // A text for an integer member's id, or for an id without a member, goes to the options; only
    // text members are handled here.
    int i = member_index(id);
    if (i >= kIntCount) {
        vbuf_t* text = text_of(op, kTextMembers[i - kIntCount]);
        // Emptied before the append, so a field or TLV that occurs twice leaves its last value,
        // not both joined.
        vbuf_init(text);
        vbuf_append2(text, octets, len);
        return;
    }
    xlp_option_add2(&op->oh, id, octets, len);
}

void smpp_add_int(smpp_op_t* op, int id, int value)
{
    // The lower bound matters: -1 for an unknown id is also below kIntCount and would index in
    // front of the table.
    int i = member_index(id);
    if (i >= 0 && i < kIntCount) {
        set_int(op, kIntMembers[i], value);
        return;
    }
    xlp_option_addint(&op->oh, id, value);
}

const char* smpp_op_message(const smpp_op_t* op, int* length)
{
    // The payload wins when both are filled; an empty payload TLV is never stored by the parser,
    // so the short message is used then. The text belongs to the record, and length may be NULL.
    const vbuf_t* text = vbuf_length(&op->message_payload) > 0 ? &op->message_payload : &op->shortmessage;
    if (length)
        *length = vbuf_length(text);
    return vbuf_notnull(text);
}

// NULL for a command whose body is not taken apart. smpp_parse_data treats that as success and
// leaves the octets in op->data.
const smpp_parse_param_t* smpp_parse_table(unsigned int command_id)
{
    switch (command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
        return bind_sm_params;
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP:
        return bind_resp_params;
    case SMPP_SUBMIT_SM:
        return submit_sm_params;
    case SMPP_DELIVER_SM:
        return deliver_sm_params;
    case SMPP_DATA_SM:
        return data_sm_params;
    case SMPP_SUBMIT_SM_RESP:
    case SMPP_DELIVER_SM_RESP:
    case SMPP_DATA_SM_RESP:
        return deliver_data_resp_params;
    case SMPP_QUERY_SM:
        return query_sm_params;
    case SMPP_QUERY_SM_RESP:
        return query_resp_params;
    case SMPP_CANCEL_SM:
        return cancel_sm_params;
    case SMPP_REPLACE_SM:
        return replace_sm_params;
    default:
        return nullptr;
    }
}

int smpp_parse_fields(const char* name, int interfaceversion, smpp_op_t* op, const smpp_parse_param_t* table)
{
    auto* p = reinterpret_cast<const unsigned char*>(vbuf_notnull(&op->data));
    const unsigned char* end = p + vbuf_length(&op->data);
    const smpp_parse_param_t* row = table;
    // Every row moves p over its field, the dropped ones too, so a missing row would shift all
    // fields behind it.
    for (; row->key != -1; row++) {
        switch (row->valuetype) {
        case SMPP_VALUE_COCTET: {
            // The search is limited to the body. A string without its ending zero, or a body that
            // is already used up, is refused as a wrong command length.
            auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, end - p));
            if (!nul)
                return SMPP_STATUS_INVCMDLEN;
            // An empty string is not stored, so the member stays as it was. Key 0 marks a field
            // that is stepped over only.
            if (nul > p && row->key != 0)
                smpp_add_string(op, row->key, reinterpret_cast<const char*>(p), static_cast<int>(nul - p));
            p = nul + 1;
            break;
        }
        case SMPP_VALUE_BYTE:
            if (p >= end)
                return SMPP_STATUS_INVCMDLEN;
            if (row->key != 0)
                smpp_add_int(op, row->key, *p);
            p++;
            break;
        case SMPP_VALUE_SHORTMESSAGE:
            // sm_length is -1 until its row is read. With 0 there is no message and p does not
            // move.
            if (op->sm_length <= 0)
                break;
            // Checks the announced length against the octets really left: a length of 160 with 100
            // remaining is refused, and nothing is stored.
            if (end - p < op->sm_length)
                return SMPP_STATUS_INVCMDLEN;
            smpp_add_string(op, row->key, reinterpret_cast<const char*>(p), op->sm_length);
            p += op->sm_length;
            break;
        default:
            break;
        }
    }
    // row stands on the end row now, and its value type is the switch for TLVs. Below version 34
    // leftover octets are ignored.
    if (row->valuetype == SMPP_VALUE_COCTET && interfaceversion > 33)
        return parse_tlvs(name, op, p, end);
    return 0;
}

int smpp_parse_data(const char* name, int interfaceversion, smpp_op_t* op)
{
    // Reset at the start, because the early return for commands without a table must not leave the
    // status of an earlier frame.
    op->parse_status = 0;
    unsigned int command_id = op->header.command_id;
    if (is_bind(command_id))
        op->interface_version = 0x33;
    const smpp_parse_param_t* table = smpp_parse_table(command_id);
    // Error answers often consist of the header alone. A request with an empty body still goes to
    // the parser, which refuses it if its table has a mandatory field.
    if (!table || (is_response(command_id) && vbuf_length(&op->data) == 0))
        return 0;
    int rc = smpp_parse_fields(name, interfaceversion, op, table);
    // Peers may count the ending zero into this TLV's length: "1234" with length 5 is stored with
    // the zero, which would spoil a comparison of ids.
    if (rc == 0)
        strip_trailing_zeros(&op->receipted_message_id);
    op->parse_status = rc;
    return rc;
}

void smpp_parse_header(const char* octets, smpp_header_t* header)
{
    auto* p = reinterpret_cast<const unsigned char*>(octets);
    // Nothing is checked here. A command_length of 10 gives a datalen of -6; a caller reading from
    // a peer has to test it, as smpp_read_operation does. The 16 header octets must all be
    // present.
    header->datalen = static_cast<int>(get32(p) - SMPP_HEADER_SIZE);
    header->command_id = get32(p + 4);
    header->command_status = static_cast<int>(get32(p + 8));
    header->trn = static_cast<int>(get32(p + 12));
}

// len is the length of the whole frame as it goes on the wire, and header->datalen is not
// consulted. A frame with only a header passes SMPP_HEADER_SIZE.
void smpp_build_header(vbuf_t* vbuf, const smpp_header_t* header, int len)
{
    char octets[SMPP_HEADER_SIZE];
    put_header_at(octets, static_cast<uint32_t>(len), header);
    vbuf_append2(vbuf, octets, SMPP_HEADER_SIZE);
}

void smpp_build_record(vbuf_t* vbuf, const smpp_header_t* header, const vbuf_t* data)
{
    // The length is taken from data, so header->datalen may be stale without harm.
    smpp_build_header(vbuf, header, vbuf_length(data) + SMPP_HEADER_SIZE);
    vbuf_appendbuf(vbuf, data);
}

void smpp_build_generic_nack(vbuf_t* vbuf, int trn, int status)
{
    smpp_header_t header = {0, SMPP_GENERIC_NACK, status, trn};
    smpp_build_header(vbuf, &header, SMPP_HEADER_SIZE);
}

void smpp_build_error_response(vbuf_t* vbuf, const smpp_header_t* request, int status)
{
    // The request's trn is repeated so that the peer can match the answer, and the response bit
    // turns the request's id into that of its answer, for instance 0x00000004 into 0x80000004.
    smpp_header_t header = {0, request->command_id | SMPP_RESPONSE_BIT, status, request->trn};
    smpp_build_header(vbuf, &header, SMPP_HEADER_SIZE);
}

// This and the wrappers below fill op->data and header.datalen but write no header;
// smpp_build_record can then join the two. The 0 stands for an interface version that the encoder
// does not use.
int smpp_op_encode_bind(smpp_op_t* op) { return encode_into_data(op, body_bind, 0); }

int smpp_op_encode_bind_resp(smpp_op_t* op) { return encode_into_data(op, body_bind_resp, 0); }

int smpp_op_encode_submit_and_deliver(smpp_op_t* op, int interfaceversion)
{
    return encode_into_data(op, body_submit_and_deliver, interfaceversion);
}

int smpp_op_encode_data(smpp_op_t* op) { return encode_into_data(op, body_data, 0); }

int smpp_op_encode_submit_and_data_response(smpp_op_t* op)
{
    return encode_into_data(op, body_submit_and_data_response, 0);
}

int smpp_op_encode_query(smpp_op_t* op) { return encode_into_data(op, body_query, 0); }

int smpp_op_encode_query_response(smpp_op_t* op) { return encode_into_data(op, body_query_response, 0); }

int smpp_op_encode_cancel(smpp_op_t* op) { return encode_into_data(op, body_cancel, 0); }

int smpp_op_encode_replace(smpp_op_t* op) { return encode_into_data(op, body_replace, 0); }

// Appends one whole frame to vbuf, behind anything already there. On -1 vbuf is back at its old
// length.
int smpp_op_encode(smpp_op_t* op, vbuf_t* vbuf, int interfaceversion)
{
    BodyEncoder encode = body_encoder(op->header.command_id);
    if (!encode) {
        op->header.datalen = vbuf_length(&op->data);
        smpp_build_record(vbuf, &op->header, &op->data);
        return 0;
    }
    // Kept as an offset, not a pointer, because appending may move the buffer.
    uint32_t start = vbuf->len;
    // Holds the place of the header, whose length field is known only once the body is written.
    vbuf_memset(vbuf, 0, SMPP_HEADER_SIZE);
    if (encode(op, vbuf, interfaceversion) != 0) {
        vbuf->len = start;
        vbuf->ptr[start] = '\0';
        return -1;
    }
    uint32_t length = vbuf->len - start;
    // A body of 17 octets makes length 33 and datalen 17. It must be set before the header is
    // written only for the record's sake; the wire gets length.
    op->header.datalen = static_cast<int>(length) - SMPP_HEADER_SIZE;
    put_header_at(vbuf->ptr + start, length, &op->header);
    return 0;
}

void smpp_encode_optional_byte(vbuf_t* vbuf, int tag, int value)
{
    put16(vbuf, static_cast<unsigned>(tag));
    put16(vbuf, 1);
    vbuf_appendbyte(vbuf, value & 0xFF);
}

void smpp_encode_optional_short(vbuf_t* vbuf, int tag, int value)
{
    put16(vbuf, static_cast<unsigned>(tag));
    put16(vbuf, 2);
    // Only the low 16 bits are sent: 65537 goes out as 1.
    put16(vbuf, static_cast<unsigned>(value) & 0xFFFF);
}

void smpp_encode_optional_int(vbuf_t* vbuf, int tag, int value)
{
    char b[4];
    put32(b, static_cast<uint32_t>(value));
    put16(vbuf, static_cast<unsigned>(tag));
    put16(vbuf, 4);
    vbuf_append2(vbuf, b, 4);
}

void smpp_encode_optional_vbuf(vbuf_t* vbuf, int tag, const vbuf_t* value)
{
    int n = vbuf_length(value);
    // An empty value writes no TLV at all, not one of length 0, so for text members empty means
    // absent.
    if (n == 0)
        return;
    /* A TLV length has 16 bits: a longer value cannot be written whole. */
    n = std::min(n, 0xFFFF);
    put16(vbuf, static_cast<unsigned>(tag));
    put16(vbuf, static_cast<unsigned>(n));
    vbuf_append2(vbuf, vbuf_tostring(value), n);
}

void smpp_op_encode_optionals(const smpp_op_t* op, vbuf_t* vbuf)
{
    smpp_encode_optional_vbuf(vbuf, SMPP_TLV_MESSAGE_PAYLOAD, &op->message_payload);
    // From here on 0 is a real value and negative means absent. A TLV sent for an absent member
    // would tell the peer of a port or a segment that does not exist.
    if (op->user_message_reference >= 0)
        smpp_encode_optional_short(vbuf, SMPP_TLV_USER_MESSAGE_REFERENCE, op->user_message_reference);
    if (op->sourceport >= 0)
        smpp_encode_optional_short(vbuf, SMPP_TLV_SOURCE_PORT, op->sourceport);
    if (op->destport >= 0)
        smpp_encode_optional_short(vbuf, SMPP_TLV_DESTINATION_PORT, op->destport);
    if (op->sar_msg_ref_num >= 0)
        smpp_encode_optional_short(vbuf, SMPP_TLV_SAR_MSG_REF_NUM, op->sar_msg_ref_num);
    if (op->sar_total_segments >= 0)
        smpp_encode_optional_byte(vbuf, SMPP_TLV_SAR_TOTAL_SEGMENTS, op->sar_total_segments);
    if (op->sar_segment_seqnum >= 0)
        smpp_encode_optional_byte(vbuf, SMPP_TLV_SAR_SEGMENT_SEQNUM, op->sar_segment_seqnum);
    // Here 0 is the initial value and cannot be told from absent, so only positive values are
    // sent. message_state2 below has the same limit.
    if (op->dest_addr_subunit > 0)
        smpp_encode_optional_byte(vbuf, SMPP_TLV_DEST_ADDR_SUBUNIT, op->dest_addr_subunit);
    if (op->more_messages_to_send >= 0)
        smpp_encode_optional_byte(vbuf, SMPP_TLV_MORE_MESSAGES_TO_SEND, op->more_messages_to_send);
    smpp_encode_optional_vbuf(vbuf, SMPP_TLV_SOURCE_SUBADDRESS, &op->source_sub_address);
    smpp_encode_optional_vbuf(vbuf, SMPP_TLV_DEST_SUBADDRESS, &op->dest_sub_address);
    smpp_encode_optional_vbuf(vbuf, SMPP_TLV_ITS_SESSION_INFO, &op->its_session_info);
    if (op->message_state2 != 0)
        smpp_encode_optional_byte(vbuf, SMPP_TLV_MESSAGE_STATE, op->message_state2);
    smpp_encode_optional_vbuf(vbuf, SMPP_TLV_RECEIPTED_MESSAGE_ID, &op->receipted_message_id);
    smpp_encode_optional_vbuf(vbuf, SMPP_TLV_NETWORK_ERROR_CODE, &op->network_error_code);
    smpp_encode_optional_vbuf(vbuf, SMPP_TLV_BILLING_IDENTIFIER, &op->billing_id);
    // TLVs without a member of their own travel through the options, so that they too reach the
    // peer.
    for (int i = 0; i < op->oh.noptions; i++) {
        const xlp_option_t* option = op->oh.options[i];
        // A tag has 16 bits, so keys outside 1 to 65535 cannot be TLVs; deleted options stay in
        // the array and have to be skipped.
        if (option->key <= 0 || option->key > 0xFFFF || xlp_option_isdeleted(option))
            continue;
        // The one option written as an integer, in one octet as tlv_width reads it. Of the others
        // only strings are written.
        if (option->key == SMPP_TLV_USSD_SERVICE_OP)
            smpp_encode_optional_byte(vbuf, option->key, xlp_option_getint(option, 0));
        else if (option->valuetype == XLP_TYPE_STRING)
            smpp_encode_optional_vbuf(vbuf, option->key, &option->vbuf);
    }
}

// Reads one frame and parses it into op. Members the frame does not fill keep their values, so op
// must come fresh from smpp_op_init or smpp_op_clear. The result is SMPP_READ_OK, one of the other
// SMPP_READ values, or what smsc_read_exact returned for the header.
int smpp_read_operation(IoData* FD, const char* name, int interfaceversion, smpp_op_t* op,
                        const deadline_t* deadline)
{
    BUFF* fb = fd_fb_get(FD);
    if (!fb)
        return SMPP_READ_CLOSED;
    // Gives the buffer back on every way out of the function, the early error returns included.
    struct Release {
        IoData* FD;
        BUFF* fb;
        ~Release() { fd_fb_release(FD, fb); }
    } release {FD, fb};

    char head[SMPP_HEADER_SIZE];
    // The caller's deadline covers only the wait for a header; the body has a deadline of its own.
    int rc = smsc_read_exact(fb, head, SMPP_HEADER_SIZE, deadline);
    if (rc != 0)
        return rc;
    smpp_parse_header(head, &op->header);
    /* Frame lengths are unsigned: any 32-bit command_length from a peer,
     * the ones that turn negative or overflow as int included. */
    uint32_t datalen = static_cast<uint32_t>(op->header.datalen);
    xlog(LOG_DEBUG, "%s: %s len=%u command_id=%x command_status=%d trn=%d\n", "smpp_read_operation", name,
         datalen + SMPP_HEADER_SIZE, op->header.command_id, op->header.command_status, op->header.trn);
    /* Read as unsigned, a command_length below 16 is a huge body too. */
    if (datalen > SMPP_MAX_BODY) {
        // Only the header is dumped, as no body has been read.
        smpp_pdu_hexdump(name, head, SMPP_HEADER_SIZE);
        xlog(LOG_ERROR, "%s: %s invalid data length %u\n", "smpp_read_operation", name, datalen);
        // The header of such a frame is not to be relied on, so the id is cleared before the
        // caller sees the record.
        op->header.command_id = 0;
        return SMPP_READ_BADLENGTH;
    }
    int len = op->header.datalen;
    // The length was checked against SMPP_MAX_BODY above, so a peer cannot make the buffer grow
    // without bound.
    char* body = vbuf_ensuredptr(&op->data, static_cast<uint32_t>(len));
    if (len > 0) {
        deadline_t body_deadline;
        // The body gets a new deadline, independent of how much time the header used. Once a
        // header is read the rest must follow: giving up midway loses the frame boundary, which is
        // why a short read counts as closed.
        deadline_init(10, &body_deadline);
        int got = xbreadt(fb, body, len, &body_deadline);
        if (got != len) {
            xlog(LOG_ERROR, "%s: %s read data failed for op %x trn %d ret %d\n", "smpp_read_operation", name,
                 op->header.command_id, op->header.trn, got);
            return SMPP_READ_CLOSED;
        }
    }
    // The length is set only after all octets have arrived, so a failed read does not present a
    // half-filled buffer as data.
    op->data.len = static_cast<uint32_t>(len);
    body[len] = '\0';
    // The header and body are joined only when the dump would be written; smpp_pdu_hexdump tests
    // the same level. The join is needed for the password search, which wants the frame from its
    // first octet.
    if (ZEK_RELAXED_LOAD(xloglevel) > LOG_INFO) {
        vbuf_t whole;
        vbuf_init3(&whole, len + SMPP_HEADER_SIZE + 1, 0);
        vbuf_append2(&whole, head, SMPP_HEADER_SIZE);
        vbuf_append2(&whole, body, len);
        smpp_pdu_hexdump(name, whole.ptr, static_cast<int>(whole.len));
        vbuf_freeptr(&whole);
    }
    rc = smpp_parse_data(name, interfaceversion, op);
    if (rc != 0) {
        xlog(LOG_ERROR, "%s: %s parse data failed for op %x trn %d ret %d\n", "smpp_read_operation", name,
             op->header.command_id, op->header.trn, rc);
        // The header and op->parse_status stay filled, so the caller still has the trn and the
        // status for an answer.
        return SMPP_READ_BADBODY;
    }
    return SMPP_READ_OK;
}

void smpp_pdulog_text(const smpp_header_t* header, const smpp_op_t* op, int qepdu_flags, vbuf_t* optext,
                      vbuf_t* statustext, vbuf_t* fieldstext)
{
    // Each of the three texts is optional: a NULL buffer leaves that part out. The texts are
    // appended, not replaced.
    if (optext) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", header->command_id);
        vbuf_append(optext, hex);
        vbuf_append(optext, " (");
        vbuf_append(optext, smpp_opname(header->command_id));
        vbuf_append(optext, ")");
    }
    if (statustext) {
        vbuf_append(statustext, "status:");
        vbuf_appendint(statustext, header->command_status);
        vbuf_append(statustext, " trn:");
        vbuf_appendint(statustext, header->trn);
    }
    if (fieldstext) {
        // Remembers where this call's text starts, so that only the new part is escaped and text
        // already in the buffer is not escaped again.
        int from = static_cast<int>(fieldstext->len);
        vbuf_append(fieldstext, "datalen:");
        vbuf_appendint(fieldstext, header->datalen);
        // Without a record, as for a frame with only a header, the data length is the only field
        // shown.
        if (op)
            append_fields(op, qepdu_flags, fieldstext);
        connector_log_escape(fieldstext, from);
    }
}

void smpp_pdulog_write(const char* logname, rotate_params_t* rotate_params, const char* instname,
                       const smpp_header_t* header, const smpp_op_t* op, int incoming, int qepdu_flags)
{
    // The sizes are starting values for the three texts, which belong to this call and are freed
    // below once the line is written.
    vbuf_t optext, statustext, fieldstext;
    vbuf_init3(&optext, 48, 0);
    vbuf_init3(&statustext, 48, 0);
    vbuf_init3(&fieldstext, 256, 0);
    smpp_pdulog_text(header, op, qepdu_flags, &optext, &statustext, &fieldstext);
    xlog_cb3(nullptr, nullptr, logname, rotate_params, LOG_INFO | LOGFACILITY_PDU, "%s %s op:%s %s %s\n",
             instname ? instname : "", incoming ? "Read" : "Write", vbuf_tostring(&optext),
             vbuf_tostring(&statustext), vbuf_tostring(&fieldstext));
    vbuf_freeptr(&optext);
    vbuf_freeptr(&statustext);
    vbuf_freeptr(&fieldstext);
}

void smpp_pdu_hexdump(const char* text, const char* octets, int len)
{
    // The level is tested first, so that no masked copy is made when nothing would be written.
    if (ZEK_RELAXED_LOAD(xloglevel) <= LOG_INFO || !octets || len <= 0)
        return;
    int at, n;
    if (!find_password(octets, len, &at, &n)) {
        xpdudump(text, octets, len);
        return;
    }
    // The caller's octets may still be in use, so the password is replaced in a copy. It holds the
    // part before the password, four stars and the rest, so offsets behind the stars can differ
    // from those in the real frame.
    vbuf_t masked;
    vbuf_init3(&masked, len + 8, 0);
    vbuf_append2(&masked, octets, at);
    vbuf_append(&masked, "****");
    vbuf_append2(&masked, octets + at + n, len - at - n);
    xpdudump(text, masked.ptr, static_cast<int>(masked.len));
    vbuf_freeptr(&masked);
}

// Replaces a hexadecimal message id by its decimal form in place: "1F" becomes "31". An empty id
// and one longer than kHexIdMax are left as they are.
void smpp_hex_to_decimal(const char* name, vbuf_t* messageid)
{
    int len = vbuf_length(messageid);
    if (len <= 0)
        return;
    std::string_view text(vbuf_notnull(messageid), static_cast<size_t>(len));
    const char* who = name != nullptr ? name : "";
    if (len > kHexIdMax) {
        xlog(LOG_WARNING, "%s: %s cannot hex decode `%.*s': it is too long\n", __func__, who, len, text.data());
        return;
    }
    xlog(LOG_DEBUG2, "%s: %s hex decoding `%.*s'\n", __func__, who, len, text.data());
    u128 value = read_hex_prefix(text);
    // A long text that yields 0 becomes empty, while a short one becomes "0": sixteen zeros give
    // an empty id, and a single zero stays "0".
    std::string decimal = len >= kHexIdShort && value == 0 ? std::string() : u128_to_decimal(value);
    xlog(LOG_DEBUG2, "%s: %s %s `%s'\n", __func__, who, len >= kHexIdShort ? "decoded 128 bits into" : "decoded into",
         decimal.c_str());
    // Has to come after the conversion and the log line, because text is a view into this same
    // buffer.
    vbuf_init(messageid);
    vbuf_append(messageid, decimal.c_str());
}

// Turns an id in decimal, octal or 0x notation into bare hexadecimal: "31" becomes "1F", and so
// does "0x1f". The output is emptied first, so a NULL id gives an empty text and idtext must not
// point into out.
void smpp_id_to_hex(const char* idtext, vbuf_t* out)
{
    vbuf_init(out);
    u128 value = 0;
    if (idtext == nullptr)
        return;
    // An id that is no number, or needs more than 128 bits, is passed on unchanged. An empty one
    // ends here too and gives an empty text.
    if (!read_id(idtext, &value)) {
        vbuf_append(out, idtext);
        return;
    }
    vbuf_append(out, u128_to_hex(value).c_str());
}
