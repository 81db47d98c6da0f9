/*
 * Turns UCP frames into ucp_op_t records and back, and writes both directions to the logs. On
 * reading, ucp_read_operation skips to STX, takes the fixed header, reads as many bytes as it
 * announces and gives them to ucp_parse_data, which walks a list of field numbers chosen by the
 * operation. On writing, ucp_op_encode builds the fields in op->data and ucp_op_build_record puts
 * the frame around them. Two tables tie field numbers to offsets in the record; setting up,
 * clearing, parsing and logging go through them. A record needs ucp_op_init before use and
 * ucp_op_clear after it.
 */
#include "smsc/ucp/ucp.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <type_traits>

#include "base/io.h"
#include "base/log.h"
#include "base/util.h"
#include "base/zonetime.h"
#include "connector/cclog.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "smsc/smscio.h"

// offsetof, on which both member tables rest, is only guaranteed for standard-layout types. A
// change to ucp_op_t that loses this stops the build here.
static_assert(std::is_standard_layout_v<ucp_op_t>);

namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
/* Once a frame has begun, its rest may take this long in silence. */
constexpr int kFrameSeconds = 10;

/* One integer member: its field number, where it lives and its initial
 * (absent) value. */
struct IntMember {
    int field;
    size_t offset;
    int initial;
};

#define INT_MEMBER(field, member, initial) {field, offsetof(ucp_op_t, member), initial}

// The initial value must lie where the encoder leaves the field empty. DST starts at -1 and is
// written above -1, so a real 0 goes out and an absent value does not; NRQ starts at 0 and is
// written above 0. STYP is the exception: operation 60 writes it whatever its value.
constexpr IntMember kIntMembers[] = {
    INT_MEMBER(UCP_FIELD_DD, field_dd, 0),     INT_MEMBER(UCP_FIELD_DST, field_dst, -1),
    INT_MEMBER(UCP_FIELD_EC, field_ec, 0),     INT_MEMBER(UCP_FIELD_LRQ, field_lrq, -1),
    INT_MEMBER(UCP_FIELD_MCLS, field_mcls, -1), INT_MEMBER(UCP_FIELD_MT, field_mt, -1),
    INT_MEMBER(UCP_FIELD_NB, field_nb, -1),    INT_MEMBER(UCP_FIELD_NT, field_nt, -1),
    INT_MEMBER(UCP_FIELD_NRQ, field_nrq, 0),   INT_MEMBER(UCP_FIELD_OPID, field_opid, -1),
    INT_MEMBER(UCP_FIELD_PR, field_pr, 0),     INT_MEMBER(UCP_FIELD_STYP, field_styp, 0),
};

/* The text members, with their field numbers. */
struct TextMember {
    int field;
    size_t offset;
};

#define TEXT_MEMBER(field, member) {field, offsetof(ucp_op_t, member)}

// ucp_op_init sets up and ucp_op_clear frees exactly the texts listed here, besides op->data. A
// new text member of the record must be added, or its memory is not freed and store_field cannot
// find it.
constexpr TextMember kTextMembers[] = {
    TEXT_MEMBER(UCP_FIELD_AC, field_ac),       TEXT_MEMBER(UCP_FIELD_ADC, field_adc),
    TEXT_MEMBER(UCP_FIELD_DDT, field_ddt),     TEXT_MEMBER(UCP_FIELD_DSCTS, field_dscts),
    TEXT_MEMBER(UCP_FIELD_HPLMN, field_hplmn), TEXT_MEMBER(UCP_FIELD_LPID, field_lpid),
    TEXT_MEMBER(UCP_FIELD_LRAD, field_lrad),   TEXT_MEMBER(UCP_FIELD_MSG, field_msg),
    TEXT_MEMBER(UCP_FIELD_MVP, field_mvp),     TEXT_MEMBER(UCP_FIELD_NADC, field_nadc),
    TEXT_MEMBER(UCP_FIELD_NPID, field_npid),   TEXT_MEMBER(UCP_FIELD_OADC, field_oadc),
    TEXT_MEMBER(UCP_FIELD_ONPI, field_onpi),   TEXT_MEMBER(UCP_FIELD_OTOA, field_otoa),
    TEXT_MEMBER(UCP_FIELD_OTON, field_oton),   TEXT_MEMBER(UCP_FIELD_PWD, field_pwd),
    TEXT_MEMBER(UCP_FIELD_RPI, field_rpi),     TEXT_MEMBER(UCP_FIELD_RPID, field_rpid),
    TEXT_MEMBER(UCP_FIELD_RSN, field_rsn),     TEXT_MEMBER(UCP_FIELD_SCTS, field_scts),
    TEXT_MEMBER(UCP_FIELD_SM, field_sm),       TEXT_MEMBER(UCP_FIELD_VERS, field_vers),
    TEXT_MEMBER(UCP_FIELD_VP, field_vp),       TEXT_MEMBER(UCP_FIELD_XSER, field_xser),
};

/* Received values of these fields go to the option set even though the
 * record has members for them: the members hold what the driver sends. */
bool received_as_option(int field)
{
    // With the lists below this matters for OTON, ONPI, VERS and OPID of operation 60; NB and RPI
    // are skipped by kList5x and do not get this far.
    switch (field) {
    case UCP_FIELD_NB:
    case UCP_FIELD_OTON:
    case UCP_FIELD_ONPI:
    case UCP_FIELD_RPI:
    case UCP_FIELD_VERS:
    case UCP_FIELD_OPID:
        return true;
    default:
        return false;
    }
}

// The tables carry no types, so the cast holds only while kIntMembers names int members and
// kTextMembers names vbuf_t members.
int* int_of(ucp_op_t* op, const IntMember& m)
{
    return reinterpret_cast<int*>(reinterpret_cast<char*>(op) + m.offset);
}

vbuf_t* text_of(ucp_op_t* op, const TextMember& m)
{
    return reinterpret_cast<vbuf_t*>(reinterpret_cast<char*>(op) + m.offset);
}

// NULL for a number without an int member; store_field then tries the texts and at last the option
// set.
const IntMember* int_member(int field)
{
    for (const IntMember& m : kIntMembers)
        if (m.field == field)
            return &m;
    return nullptr;
}

const TextMember* text_member(int field)
{
    for (const TextMember& m : kTextMembers)
        if (m.field == field)
            return &m;
    return nullptr;
}

// Indexed by field number, so the order must follow the UCP_FIELD_ numbers. Slot 0 has no name
// because 0 means "skip" in the parse lists.
constexpr const char* kFieldNames[] = {
    nullptr, "ADC",  "OADC", "AC",    "NRQ",   "NADC", "NT",   "NPID", "LRQ",  "LRAD", "LPID", "DD",
    "DDT",   "VP",   "RPID", "SCTS",  "DST",   "RSN",  "DSCTS", "MT",  "NB",   "MSG",  "MMS",  "PR",
    "DCS",   "MCLS", "RPI",  "CPG",   "RPLY",  "OTOA", "HPLMN", "XSER", "MVP", "EC",   "SM",   "OTON",
    "ONPI",  "STYP", "PWD",  "NPWD",  "VERS",  "LADC", "LTON", "LNPI", "OPID", "RES1", "RES2",
};

/* Parse lists: field numbers, 0 skips one field, -1 ends. */
constexpr int kList01[] = {UCP_FIELD_ADC, UCP_FIELD_OADC, UCP_FIELD_AC, UCP_FIELD_MT, UCP_FIELD_MSG, -1};
constexpr int kList03[] = {UCP_FIELD_ADC, UCP_FIELD_OADC, UCP_FIELD_AC, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           UCP_FIELD_DD, UCP_FIELD_DDT, UCP_FIELD_MT, UCP_FIELD_MSG, -1};
// The fifth field, where encode_operation writes NADC, is passed over on reading.
constexpr int kList30[] = {UCP_FIELD_ADC, UCP_FIELD_OADC, UCP_FIELD_AC, UCP_FIELD_NRQ, 0,
                           UCP_FIELD_NPID, UCP_FIELD_DD, UCP_FIELD_DDT, UCP_FIELD_VP, UCP_FIELD_MSG, -1};
constexpr int kList31[] = {UCP_FIELD_ADC, UCP_FIELD_NPID, -1};
/* NB is skipped: the message's length is taken from MSG itself. */
constexpr int kList5x[] = {UCP_FIELD_ADC,   UCP_FIELD_OADC, UCP_FIELD_AC,    UCP_FIELD_NRQ,  UCP_FIELD_NADC,
                           UCP_FIELD_NT,    UCP_FIELD_NPID, UCP_FIELD_LRQ,   UCP_FIELD_LRAD, UCP_FIELD_LPID,
                           UCP_FIELD_DD,    UCP_FIELD_DDT,  UCP_FIELD_VP,    UCP_FIELD_RPID, UCP_FIELD_SCTS,
                           UCP_FIELD_DST,   UCP_FIELD_RSN,  UCP_FIELD_DSCTS, UCP_FIELD_MT,   0,
                           UCP_FIELD_MSG,   UCP_FIELD_MMS,  UCP_FIELD_PR,    0,              UCP_FIELD_MCLS,
                           0,               0,              0,               UCP_FIELD_OTOA, UCP_FIELD_HPLMN,
                           UCP_FIELD_XSER,  0,              0,               -1};
constexpr int kList60[] = {UCP_FIELD_OADC, UCP_FIELD_OTON, UCP_FIELD_ONPI, UCP_FIELD_STYP,
                           UCP_FIELD_PWD,  UCP_FIELD_NPWD, UCP_FIELD_VERS, UCP_FIELD_LADC,
                           UCP_FIELD_LTON, UCP_FIELD_LNPI, UCP_FIELD_OPID, UCP_FIELD_RES1, -1};

/* Results: the ACK/NACK character, then by what it is. */
constexpr int kListAckAdcScts[] = {UCP_FIELD_ADC_SCTS, -1};
constexpr int kListAckSm[] = {UCP_FIELD_SM, -1};
constexpr int kListAckMvpAdcScts[] = {UCP_FIELD_MVP, UCP_FIELD_ADC_SCTS, -1};
constexpr int kListNack[] = {UCP_FIELD_EC, UCP_FIELD_SM, -1};
constexpr int kListNone[] = {-1};
// Read on its own first, because the character it stores decides which list comes next.
constexpr int kListResult[] = {UCP_FIELD_ACK, -1};

const int* operation_list(int operation)
{
    // The whole 5x series shares one field layout, so the range is tested before the single
    // operations. encode_operation makes the same split.
    if (operation >= 50 && operation <= 59)
        return kList5x;
    switch (operation) {
    case UCP_OP_CALL_INPUT:
        return kList01;
    case UCP_OP_CALL_INPUT_SUPP:
        return kList03;
    case UCP_OP_SMS_MSG_TRANSFER:
        return kList30;
    case UCP_OP_MT_ALERT:
        return kList31;
    case UCP_OP_SESSION_MANAGEMENT:
        return kList60;
    default:
        return nullptr;
    }
}

/* What follows 'A' in a result of the operation. The centre's id of a
 * message (recipient and time stamp) comes after MVP for 30, 51 and
 * 52. */
const int* ack_list(int operation)
{
    switch (operation) {
    case UCP_OP_CALL_INPUT:
    case UCP_OP_CALL_INPUT_SUPP:
        return kListAckAdcScts;
    case UCP_OP_MT_ALERT:
    case UCP_OP_SESSION_MANAGEMENT:
    case 61:
        return kListAckSm;
    case UCP_OP_SMS_MSG_TRANSFER:
    case UCP_OP_SUBMIT_SHORT_MESSAGE:
    case UCP_OP_DELIVERY_SHORT_MESSAGE:
        return kListAckMvpAdcScts;
    // An ACK of another operation still parses: the empty list reads nothing and succeeds,
    // whatever follows the 'A'.
    default:
        return kListNone;
    }
}

void set_text(vbuf_t* member, const char* text, int len)
{
    vbuf_init(member);
    vbuf_append2(member, text, len);
}

/* A decimal field as an int: strtol base 10, held within the int range. */
int field_int(const char* text, int len)
{
    char digits[24];
    // The field is a slice of the frame without a NUL, hence the copy, cut at 23 characters.
    // "0012" gives 12, text without leading digits gives 0, and a number too large for long is
    // held by strtol at its limit and then brought down to INT_MAX.
    int n = len < static_cast<int>(sizeof digits) - 1 ? len : static_cast<int>(sizeof digits) - 1;
    std::memcpy(digits, text, static_cast<size_t>(n));
    digits[n] = '\0';
    long v = std::strtol(digits, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

/* Stores one non-empty field value under its number. */
void store_field(ucp_op_t* op, int field, const char* text, int len)
{
    if (field == UCP_FIELD_ACK) {
        // text[0] exists because parse_fields passes on non-empty values only.
        op->a_or_n = text[0];
        return;
    }
    if (field == UCP_FIELD_ADC_SCTS) {
        // One field carries two members. "0123:020197120005" is split at the first colon into ADC
        // "0123" and SCTS "020197120005" (17 - 4 - 1 = 12 characters). Without a colon neither
        // member is touched and parsing goes on.
        const auto* colon = static_cast<const char*>(std::memchr(text, ':', static_cast<size_t>(len)));
        if (colon == nullptr)
            return;
        set_text(&op->field_adc, text, static_cast<int>(colon - text));
        set_text(&op->field_scts, colon + 1, static_cast<int>(text + len - colon - 1));
        return;
    }
    if (!received_as_option(field)) {
        if (const IntMember* m = int_member(field)) {
            *int_of(op, *m) = field_int(text, len);
            return;
        }
        if (const TextMember* m = text_member(field)) {
            set_text(text_of(op, *m), text, len);
            return;
        }
    }
    // Fields without a member, such as MMS, LADC or RES1, are kept here under their number,
    // together with those received_as_option names.
    xlp_option_add2(&op->oh, field, text, len);
}

/* Reads the fields of a list from the field area [*p, end): 0, or -1
 * when the area ends before the list does. A field ends at '/', a NUL
 * or the end of the area; a '/' after it is consumed. */
int parse_fields(ucp_op_t* op, const int* list, const char** p, const char* end)
{
    for (; *list != -1; list++) {
        // An area that ends right after a '/' has no further field. "A/" therefore fails for a
        // result whose list still expects SM, while "A//" holds an empty SM and passes.
        if (*p >= end)
            return -1;
        const char* start = *p;
        const char* q = start;
        // A NUL ends the field but is not stepped over, so each later field of the list starts on
        // it and comes out empty; the call then returns 0, not -1.
        while (q < end && *q != '/' && *q != '\0')
            q++;
        // An empty field stores nothing, so the member keeps the initial value that marks it
        // absent. With the list ADC, OADC, AC the area "0123//7" sets ADC and AC and leaves OADC
        // alone.
        if (q > start && *list != 0)
            store_field(op, *list, start, static_cast<int>(q - start));
        *p = q < end && *q == '/' ? q + 1 : q;
    }
    return 0;
}

/* The header's bytes as space-separated hexadecimal pairs, for a log
 * line. */
void header_hex(const char* text, char* out, size_t size)
{
    size_t at = 0;
    // One step writes at most a space, two digits and the NUL, which is the 4 tested for. The
    // first pair has no space, so a buffer of three characters per header byte plus one holds them
    // all.
    for (int i = 0; i < UCP_HEADER_SIZE && at + 4 <= size; i++)
        at += static_cast<size_t>(std::snprintf(out + at, size - at, i == 0 ? "%02X" : " %02X",
                                                static_cast<unsigned char>(text[i])));
}

bool two_digits(const char* text, int* value)
{
    // The casts keep isdigit defined for bytes above 127 where char is signed. On failure value is
    // left as it was.
    if (!std::isdigit(static_cast<unsigned char>(text[0])) || !std::isdigit(static_cast<unsigned char>(text[1])))
        return false;
    *value = (text[0] - '0') * 10 + (text[1] - '0');
    return true;
}

/* LLLLL: five digits; the frame must hold at least the header and the
 * checksum and fit the 16-bit length. */
bool frame_length(const char* text, int* value)
{
    int v = 0;
    for (int i = 0; i < 5; i++) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        // Five digits reach 99999 at most, so v cannot overflow before the range is checked.
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return v >= UCP_MIN_LEN && v <= UCP_MAX_LEN;
}

/* Number formatting on output. */
void put_int_above(vbuf_t* out, int v, int above)
{
    // A value at or below the threshold counts as absent and leaves only the slash: 0 with above 0
    // gives "/", 0 with above -1 gives "0/".
    if (v > above)
        vbuf_appendint(out, v);
    vbuf_appendbyte(out, '/');
}

void put_text(vbuf_t* out, const vbuf_t* text)
{
    vbuf_appendbuf(out, text);
    vbuf_appendbyte(out, '/');
}

void put_padded(vbuf_t* out, int v, int width)
{
    // Here a negative value means absent. NB 12 with width 4 gives "0012/", NB -1 gives "/".
    if (v >= 0)
        vbuf_appendint0(out, v, width);
    vbuf_appendbyte(out, '/');
}

// An empty field is nothing but its closing slash, so count fields are count slashes.
void put_empty(vbuf_t* out, int count) { vbuf_memset(out, '/', count); }

// Mirrors ack_list. Operation 52 gives "A//0123:020197120005/", where the empty field before the
// message id is MVP; operation 1 has no MVP and gives "A/0123:020197120005/"; operation 60 gives
// "A//" with an empty SM.
void encode_ack(const ucp_op_t* op, vbuf_t* out)
{
    int t = op->header.operation;
    vbuf_append(out, t < 30 || t == UCP_OP_MT_ALERT || (t >= 60 && t <= 69) ? "A/" : "A//");
    switch (t) {
    case UCP_OP_CALL_INPUT:
    case UCP_OP_CALL_INPUT_SUPP:
    case UCP_OP_SMS_MSG_TRANSFER:
    case UCP_OP_SUBMIT_SHORT_MESSAGE:
    case UCP_OP_DELIVERY_SHORT_MESSAGE:
        vbuf_appendbuf(out, &op->field_adc);
        vbuf_appendbyte(out, ':');
        vbuf_appendbuf(out, &op->field_scts);
        break;
    default:
        break;
    }
    vbuf_appendbyte(out, '/');
}

void encode_nack(const ucp_op_t* op, vbuf_t* out)
{
    vbuf_append(out, "N/");
    // Two digits, so error 4 goes out as "N/04/" followed by SM. Without an error code the field
    // stays empty, but its slash is still written.
    if (op->field_ec > 0)
        vbuf_appendint0(out, op->field_ec, 2);
    vbuf_appendbyte(out, '/');
    put_text(out, &op->field_sm);
}

// Writes the 33 fields in wire order. Fields are known by position alone, so each line must match
// the entry at the same place in kList5x; one slash too few or too many shifts all that follow.
void encode_5x(const ucp_op_t* op, vbuf_t* out)
{
    put_text(out, &op->field_adc);
    put_text(out, &op->field_oadc);
    put_text(out, &op->field_ac);
    put_int_above(out, op->field_nrq, 0);
    put_text(out, &op->field_nadc);
    put_int_above(out, op->field_nt, 0);
    put_text(out, &op->field_npid);
    put_int_above(out, op->field_lrq, 0);
    put_text(out, &op->field_lrad);
    put_text(out, &op->field_lpid);
    put_int_above(out, op->field_dd, 0);
    put_text(out, &op->field_ddt);
    put_text(out, &op->field_vp);
    put_text(out, &op->field_rpid);
    put_text(out, &op->field_scts);
    put_int_above(out, op->field_dst, -1);
    put_text(out, &op->field_rsn);
    put_text(out, &op->field_dscts);
    put_int_above(out, op->field_mt, -1);
    // Negative NB leaves the field empty; the value is the caller's and is not worked out from MSG
    // here.
    put_padded(out, op->field_nb, 4);
    put_text(out, &op->field_msg);
    put_empty(out, 1); /* MMS */
    put_int_above(out, op->field_pr, 0);
    put_empty(out, 1); /* DCS */
    put_int_above(out, op->field_mcls, -1);
    put_text(out, &op->field_rpi);
    put_empty(out, 2); /* CPg, RPLy */
    put_text(out, &op->field_otoa);
    // HPLMN is read from received frames but goes out empty, whatever the member holds.
    put_empty(out, 1); /* HPLMN */
    put_text(out, &op->field_xser);
    put_empty(out, 2); /* RES4, RES5 */
}

void encode_operation(const ucp_op_t* op, vbuf_t* out)
{
    int t = op->header.operation;
    if (t >= 50 && t <= 59) {
        encode_5x(op, out);
        return;
    }
    switch (t) {
    case UCP_OP_CALL_INPUT:
        put_text(out, &op->field_adc);
        put_text(out, &op->field_oadc);
        put_text(out, &op->field_ac);
        put_int_above(out, op->field_mt, -1);
        put_text(out, &op->field_msg);
        break;
    case UCP_OP_CALL_INPUT_SUPP:
        put_text(out, &op->field_adc);
        put_text(out, &op->field_oadc);
        put_text(out, &op->field_ac);
        // Stands for the run of fields kList03 skips between AC and DD: 0 in the first, nothing in
        // the others.
        vbuf_append(out, "0/////////");
        put_int_above(out, op->field_dd, 0);
        put_text(out, &op->field_ddt);
        put_int_above(out, op->field_mt, -1);
        put_text(out, &op->field_msg);
        break;
    case UCP_OP_SMS_MSG_TRANSFER:
        put_text(out, &op->field_adc);
        put_text(out, &op->field_oadc);
        put_text(out, &op->field_ac);
        put_int_above(out, op->field_nrq, 0);
        put_text(out, &op->field_nadc);
        put_text(out, &op->field_npid);
        put_int_above(out, op->field_dd, 0);
        put_text(out, &op->field_ddt);
        put_text(out, &op->field_vp);
        put_text(out, &op->field_msg);
        break;
    case UCP_OP_MT_ALERT:
        put_text(out, &op->field_adc);
        put_text(out, &op->field_npid);
        break;
    case UCP_OP_SESSION_MANAGEMENT:
        put_text(out, &op->field_oadc);
        put_text(out, &op->field_oton);
        put_text(out, &op->field_onpi);
        // Written without a threshold, so a 0 goes out as "0/" where put_int_above could have left
        // the field empty.
        vbuf_appendint(out, op->field_styp);
        vbuf_appendbyte(out, '/');
        put_text(out, &op->field_pwd);
        put_empty(out, 1); /* NPWD */
        put_text(out, &op->field_vers);
        put_empty(out, 3); /* LAdC, LTON, LNPI */
        put_padded(out, op->field_opid, 2);
        put_empty(out, 1); /* RES1 */
        break;
    // An operation without a layout leaves the body empty; ucp_op_build_record then sends a single
    // '/' as its data.
    default:
        break;
    }
}

/* The PDU log's fields: a NACK's error, else the fields present. The
 * password shows as "****". */
void append_fields(const ucp_op_t* op, vbuf_t* out)
{
    if (op->a_or_n == 'N') {
        if (op->field_ec > 0)
            xlp_print_int(out, op->field_ec, UCP_FIELD_EC, ucp_fieldname);
        xlp_print_vbuf(out, &op->field_sm, UCP_FIELD_SM, ucp_fieldname, XLP_FLAG_HEX);
        return;
    }
    struct Shown {
        int field;
        int above;
    };
    // These thresholds serve the log alone. In a 5x operation an MT of 0 is sent but not shown,
    // and an LRQ of 0 is shown but not sent.
    static constexpr Shown kShown[] = {
        {UCP_FIELD_DD, 0},  {UCP_FIELD_DST, -1}, {UCP_FIELD_LRQ, -1}, {UCP_FIELD_MCLS, -1}, {UCP_FIELD_MT, 0},
        {UCP_FIELD_NT, 0},  {UCP_FIELD_NRQ, 0},  {UCP_FIELD_PR, 0},   {UCP_FIELD_STYP, 0},
    };
    // int_of and text_of take a record they may write to; here the members are only read.
    auto* record = const_cast<ucp_op_t*>(op);
    for (const Shown& s : kShown) {
        // The lookup is not checked for NULL, so kShown may name only fields of kIntMembers, and
        // kTexts below only fields of kTextMembers.
        int v = *int_of(record, *int_member(s.field));
        if (v > s.above)
            xlp_print_int(out, v, s.field, ucp_fieldname);
    }
    static constexpr int kTexts[] = {
        UCP_FIELD_AC,   UCP_FIELD_ADC,  UCP_FIELD_DDT, UCP_FIELD_DSCTS, UCP_FIELD_HPLMN, UCP_FIELD_LPID, UCP_FIELD_LRAD,
        UCP_FIELD_MVP,  UCP_FIELD_NADC, UCP_FIELD_NPID, UCP_FIELD_OADC, UCP_FIELD_OTOA, UCP_FIELD_PWD,  UCP_FIELD_RPID,
        UCP_FIELD_RSN,  UCP_FIELD_SCTS, UCP_FIELD_VP,  UCP_FIELD_VERS,  UCP_FIELD_XSER,
    };
    for (int field : kTexts) {
        const vbuf_t* text = text_of(record, *text_member(field));
        if (vbuf_length(text) == 0)
            continue;
        if (field == UCP_FIELD_PWD) {
            smsc_pdulog_secret(out, ucp_fieldname(field));
            continue;
        }
        xlp_print_vbuf(out, text, field, ucp_fieldname, 0);
    }
    static constexpr int kNoBinary[] = {-1};
    // Received OTON, ONPI, VERS and OPID show up through the option set, where store_field put
    // them.
    xlp_print(&op->oh, out, ucp_fieldname, kNoBinary);
    xlp_print_vbuf(out, &op->field_msg, UCP_FIELD_MSG, ucp_fieldname, 0);
}

}  // namespace

void ucp_op_init(ucp_op_t* op, char* storage, int size)
{
    if (op == nullptr)
        return;
    // Must come before the loops: it also clears the header and a_or_n, and would wipe the -1
    // marks if it came later.
    std::memset(op, 0, sizeof *op);
    for (const IntMember& m : kIntMembers)
        *int_of(op, m) = m.initial;
    for (const TextMember& m : kTextMembers)
        vbuf_init0(text_of(op, m));
    xlp_oh_init(&op->oh, 4);
    // storage becomes the buffer of op->data, so it must live as long as the record uses it.
    vbuf_initbuf(&op->data, storage, size);
}

void ucp_op_clear(ucp_op_t* op)
{
    if (op == nullptr)
        return;
    xlp_oh_destroy(&op->oh);
    // Zeroed so that no pointer into the destroyed set remains. The header and the integers keep
    // their values: a record to be filled again needs ucp_op_init first.
    std::memset(&op->oh, 0, sizeof op->oh);
    for (const TextMember& m : kTextMembers)
        vbuf_freeptr(text_of(op, m));
    vbuf_freeptr(&op->data);
    vbuf_init0(&op->data);
}

const char* ucp_fieldname(int field)
{
    // Numbers outside the table, 0 and negative ones included, have no name and give NULL.
    if (field <= 0 || field >= static_cast<int>(std::size(kFieldNames)))
        return nullptr;
    return kFieldNames[field];
}

// Wider than operation_list: 2 and 95 have a name for the logs although their fields are not read.
const char* ucp_opname(int operation)
{
    switch (operation) {
    case 1: return "CALL_INPUT";
    case 2: return "CALL_INPUT_MULTI";
    case 3: return "CALL_INPUT_SUPP";
    case 30: return "SMS_MSG_TRANSFER";
    case 31: return "MT_ALERT";
    case 51: return "SUBMIT_SHORT_MESSAGE";
    case 52: return "DELIVERY_SHORT_MESSAGE";
    case 53: return "DELIVERY_NOTIFICATION";
    case 54: return "MODIFY_SHORT_MESSAGE";
    case 55: return "INQUIRY_MESSAGE";
    case 56: return "DELETE_MESSAGE";
    case 57: return "RESPONSE_INQUIRY_MESSAGE";
    case 58: return "RESPONSE_DELETE_MESSAGE";
    case 60: return "SESSION_MANAGEMENT";
    case 61: return "PROVISIONING_ACTIONS";
    case 95: return "SUBSCRIBER_INFO";
    case 96: return "CHARGING_INFORMATION";
    case 99: return "PROTOCOL_VERSION";
    default: return "UNKNOWN";
    }
}

// Checks the fixed positions and fills op->header only when all of them hold; a refused header
// gives -2 and leaves op untouched. "01/00036/O/51/" gives trn 1, length 36, o_r 'O' and operation
// 51.
int ucp_parse_header(connectorchild_t* cc, const char* text, ucp_op_t* op)
{
    char hex[UCP_HEADER_SIZE * 3 + 1] = "";
    for (int i = 0; i < UCP_HEADER_SIZE; i++) {
        // Tested first, so the log lines further down can print the header as text; a header with
        // other bytes is logged in hexadecimal.
        if (!std::isprint(static_cast<unsigned char>(text[i]))) {
            header_hex(text, hex, sizeof hex);
            CCLOG(cc, LOG_WARNING, "corrupted UCP header at pos %d: %s\n", i, hex);
            return -2;
        }
    }
    for (int pos : {2, 8, 10}) {
        if (text[pos] != '/') {
            CCLOG(cc, LOG_DEBUG, "missing slash at pos %d: %.*s\n", pos, UCP_HEADER_SIZE, text);
            return -2;
        }
    }
    int trn = 0, len = 0, operation = 0;
    if (!two_digits(text, &trn) || !frame_length(text + 3, &len) || !two_digits(text + 11, &operation)) {
        header_hex(text, hex, sizeof hex);
        CCLOG(cc, LOG_WARNING, "corrupted UCP header: %s\n", hex);
        return -2;
    }
    op->header.trn = trn;
    // For now this is LLLLL as received, from which ucp_read_operation works out how much is left
    // to read. ucp_parse_data replaces it.
    op->header.datalen = static_cast<uint16_t>(len);
    op->header.o_r = text[9];
    op->header.operation = operation;
    CCLOG(cc, LOG_DEBUG, "trn=%d len=%d o_r=%c operation=%d\n", trn, len, op->header.o_r, operation);
    return 0;
}

int ucp_parse_data(connectorchild_t* cc, ucp_op_t* op, const char* data, int len)
{
    // Cuts the two checksum characters, and the ETX when it is there, off the field area. Of 23
    // bytes ending in ETX, 20 are fields.
    int area = len - (len > 0 && data[len - 1] == kEtx ? 3 : 2);
    if (area < 0)
        area = 0;
    // From here on datalen is the length of the field area, the same meaning ucp_op_build_record
    // gives it for the PDU log.
    op->header.datalen = static_cast<uint16_t>(area);
    vbuf_t body;
    vbuf_init3(&body, 0, 0);
    ucp_logtext(&op->header, data, area, &body);
    CCLOG(cc, LOG_DEBUG, "operation=%d o_r=%c len %d body `%.*s'\n", op->header.operation, op->header.o_r, area,
           vbuf_length(&body), vbuf_notnull(&body));
    vbuf_freeptr(&body);
    const char* p = data;
    const char* end = data + area;
    // 'R' marks a result; any other letter is read as an operation.
    if (op->header.o_r == 'R') {
        if (parse_fields(op, kListResult, &p, end) != 0)
            return -1;
        // Anything but 'A', an empty first field included, is read as a NACK. p already stands
        // behind that field, so the second list goes on from there.
        return parse_fields(op, op->a_or_n == 'A' ? ack_list(op->header.operation) : kListNack, &p, end);
    }
    const int* list = operation_list(op->header.operation);
    // The header stays filled, so after the -1 the caller still has the operation and its trn.
    if (list == nullptr) {
        CCLOG(cc, LOG_DEBUG, "operation %d is not read\n", op->header.operation);
        return -1;
    }
    return parse_fields(op, list, &p, end);
}

int ucp_read_operation(connectorchild_t* cc, ucp_op_t* op, deadline_t* deadline)
{
    // Bytes before the STX are dropped, which brings the reader back in step after noise or a
    // broken frame. The caller's deadline covers this wait only; the frame itself runs on its own.
    int rc = fd_skip_until(cc->FD, kStx, deadline);
    if (rc < 0) {
        CCLOG(cc, LOG_DEBUG2, "Read failed (%d), errno %d\n", rc, errno);
        return rc;
    }
    BUFF* fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return -2;
    // Gives the buffer back on every way out below, so each early return stays a plain return.
    struct Release {
        IoData* FD;
        BUFF* fb;
        ~Release() { fd_fb_release(FD, fb); }
    } release{cc->FD, fb};
    deadline_t frame;
    deadline_init(kFrameSeconds, &frame);
    char head[UCP_HEADER_SIZE];
    rc = smsc_read_exact(fb, head, UCP_HEADER_SIZE, &frame);
    if (rc != 0)
        return rc;
    CCLOG(cc, LOG_DEBUG, "<%.*s>\n", UCP_HEADER_SIZE, head);
    rc = ucp_parse_header(cc, head, op);
    if (rc != 0)
        return rc;
    // LLLLL counts what lies between STX and ETX. With the 14 characters of the header read, 36
    // leaves 22, and the ETX makes 23: 36 - 13.
    int rest = op->header.datalen - (UCP_HEADER_SIZE - 1);
    char* body = vbuf_ensuredptr(&op->data, static_cast<uint32_t>(rest));
    rc = smsc_read_exact(fb, body, rest, &frame);
    CCLOG(cc, LOG_DEBUG2, "fd_read_until max %d returned %d\n", rest, rc == 0 ? rest : rc);
    if (rc != 0)
        return rc;
    // Set only once the whole body has arrived, so a failed read does not leave a length that
    // covers unread bytes. The NUL after it is not counted.
    op->data.len = static_cast<uint32_t>(rest);
    body[rest] = '\0';
    return ucp_parse_data(cc, op, body, rest);
}

void ucp_logtext(const ucp_header_t* header, const char* data, int len, vbuf_t* out)
{
    // PWD is a field of operation 60 itself, not of its result, so other bodies are copied as they
    // are.
    if (header->operation != UCP_OP_SESSION_MANAGEMENT || header->o_r == 'R') {
        vbuf_append2(out, data, len);
        return;
    }
    /* OAdC, OTON, ONPI and STYP come before PWD. */
    const char* end = data + len;
    const char* p = data;
    for (int fields = 0; fields < 4 && p < end; p++)
        if (*p == '/')
            fields++;
    const char* q = p;
    while (q < end && *q != '/')
        q++;
    vbuf_append2(out, data, static_cast<int>(p - data));
    // An empty PWD stays empty in the log, which shows that none was given.
    if (q > p)
        vbuf_append(out, "****");
    vbuf_append2(out, q, static_cast<int>(end - q));
}

void ucp_op_build_record(ucp_header_t* header, vbuf_t* out, const vbuf_t* data)
{
    int len = vbuf_length(data);
    /* A frame always carries at least one '/' after its header. */
    header->datalen = static_cast<uint16_t>(len > 0 ? len : 1);
    // out may already hold earlier frames, so the start of this one is remembered for the
    // checksum.
    int start = vbuf_length(out);
    vbuf_appendbyte(out, kStx);
    vbuf_appendint0(out, header->trn, 2);
    vbuf_appendbyte(out, '/');
    // 16 is the 14 characters of "TT/LLLLL/O/OO/" and the two of the checksum; STX and ETX do not
    // count. 20 bytes of fields give "00036".
    vbuf_appendint0(out, header->datalen + 16, 5);
    vbuf_appendbyte(out, '/');
    vbuf_appendbyte(out, static_cast<unsigned char>(header->o_r));
    vbuf_appendbyte(out, '/');
    vbuf_appendint0(out, header->operation, 2);
    vbuf_appendbyte(out, '/');
    if (len > 0)
        vbuf_appendbuf(out, data);
    else
        vbuf_appendbyte(out, '/');
    // Runs after the last field byte and before the ETX, and starts one past the STX, because
    // neither bracket belongs to the sum.
    append_checksum(out, start + 1);
    vbuf_appendbyte(out, kEtx);
}

void ucp_build_record(connectorchild_t* cc, vbuf_t* out, ucp_header_t* header, const vbuf_t* data)
{
    // Comes before the log line because it sets header->datalen, which that line prints.
    ucp_op_build_record(header, out, data);
    vbuf_t text;
    vbuf_init3(&text, 0, 0);
    ucp_logtext(header, vbuf_notnull(data), vbuf_length(data), &text);
    CCLOG(cc, LOG_DEBUG, "buf=<%02d/%05d/%c/%02d/%s>\n", header->trn, header->datalen + 16, header->o_r,
           header->operation, vbuf_tostring(&text));
    vbuf_freeptr(&text);
}

// is_response picks the body's layout, while the letter in the frame is header.o_r as the caller
// set it, so the two must agree.
void ucp_op_encode(ucp_op_t* op, vbuf_t* out, int is_response)
{
    // op->data is reused for the outgoing fields, so a received body kept there is gone after this
    // call.
    vbuf_init(&op->data);
    if (is_response) {
        // As on reading, anything but 'A' is a NACK; a result whose a_or_n was not set goes out as
        // one.
        if (op->a_or_n == 'A')
            encode_ack(op, &op->data);
        else
            encode_nack(op, &op->data);
    } else {
        encode_operation(op, &op->data);
    }
    ucp_op_build_record(&op->header, out, &op->data);
}

void ucp_pdulog_text(const ucp_op_t* op, vbuf_t* optext, vbuf_t* trntext, vbuf_t* fieldstext)
{
    if (optext != nullptr) {
        vbuf_appendint(optext, op->header.operation);
        vbuf_append(optext, " (");
        vbuf_append(optext, ucp_opname(op->header.operation));
        if (op->header.o_r == 'R')
            vbuf_append(optext, "_RESP");
        vbuf_append(optext, ")");
    }
    if (trntext != nullptr) {
        vbuf_append(trntext, "trn:");
        vbuf_appendint(trntext, op->header.trn);
        // a_or_n is 0 in an operation, which then gets neither mark.
        if (op->a_or_n == 'A')
            vbuf_append(trntext, " ACK:A");
        else if (op->a_or_n != 0)
            vbuf_append(trntext, " NACK:N");
    }
    if (fieldstext != nullptr) {
        // The caller may have text in the buffer already; only what is appended here is escaped.
        int from = vbuf_length(fieldstext);
        vbuf_append(fieldstext, "datalen:");
        vbuf_appendint(fieldstext, op->header.datalen);
        append_fields(op, fieldstext);
        connector_log_escape(fieldstext, from);
    }
}

void ucp_pdudump(connectorchild_t* cc, const ucp_op_t* op, int incoming)
{
    // Asked first, so with the PDU log off no text is built.
    int mask = connector_logpdu(cc);
    if (mask == 0)
        return;
    connector_t* c = cc->connector;
    vbuf_t optext, trntext, fieldstext;
    vbuf_init3(&optext, 48, 0);
    vbuf_init3(&trntext, 32, 0);
    vbuf_init3(&fieldstext, 256, 0);
    ucp_pdulog_text(op, &optext, &trntext, &fieldstext);
    if (mask & LOGPDU_FILE)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, LOG_INFO | LOGFACILITY_PDU, "%s %s op:%s %s %s\n",
                 cc->nameno, incoming ? "Read" : "Write", vbuf_tostring(&optext), vbuf_tostring(&trntext),
                 vbuf_tostring(&fieldstext));
    // An ACK is stored with error 0 whatever field_ec holds; other records bring their own, which
    // is 0 unless it was set.
    if (mask & LOGPDU_DB)
        connector_logpdu_db(cc, incoming, op->header.trn, op->a_or_n == 'A' ? 0 : op->field_ec,
                            vbuf_tostring(&optext), vbuf_tostring(&fieldstext));
    vbuf_freeptr(&optext);
    vbuf_freeptr(&trntext);
    vbuf_freeptr(&fieldstext);
}

// Turns an absolute DDMMYYhhmm in local time into seconds from now, negative for a time gone by.
// NULL, another length or text that does not scan gives UCP_VP_UNSET.
int ucp_parsevp(connectorchild_t* cc, const char* text, time_t now)
{
    if (text == nullptr || std::strlen(text) != 10)
        return UCP_VP_UNSET;
    CCLOG(cc, LOG_DEBUG, "timebuf=%s\n", text);
    int day = 0, month = 0, year = 0, hour = 0, minute = 0;
    if (std::sscanf(text, "%02d%02d%02d%02d%02d", &day, &month, &year, &hour, &minute) != 5)
        return UCP_VP_UNSET;
    struct tm tm {};
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    // tm_year counts from 1900: 49 becomes 149, the year 2049, while 50 stays 50, the year 1950.
    tm.tm_year = year < 50 ? year + 100 : year;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // -1 leaves it to the conversion to find out whether summer time applies at that moment.
    tm.tm_isdst = -1;
    time_t at = time_mklocal(&tm);
    if (at == static_cast<time_t>(-1))
        return UCP_VP_UNSET;
    CCLOG(cc, LOG_DEBUG, "vp=%lu now=%lu\n", static_cast<unsigned long>(at), static_cast<unsigned long>(now));
    // Widened before subtracting, so a far-off time cannot overflow; the limits below bring the
    // result back into int.
    long long diff = static_cast<long long>(at) - static_cast<long long>(now);
    if (diff > INT_MAX)
        return INT_MAX;
    // Held one above the lowest int, so INT_MIN does not come out as a difference.
    if (diff <= INT_MIN)
        return INT_MIN + 1;
    return static_cast<int>(diff);
}

void ucp_calcvp(vbuf_t* out, time_t now, int seconds)
{
    // Rounded up to whole minutes, so the validity is not cut short: 61 seconds give 120 / 60 = 2
    // minutes, 60 give 119 / 60 = 1. Widening first keeps the + 59 from overflowing.
    long long minutes = (static_cast<long long>(seconds) + 59) / 60;
    calc_prototime(out, now + static_cast<time_t>(minutes * 60), PROTOCOL_UCP, nullptr, 0);
}

// npi is written only for "1139"; in the other cases it keeps the caller's value, so it must be
// set beforehand.
void ucp_otoa2ton(const char* otoa, int* ton, int* npi)
{
    if (otoa != nullptr && std::strcmp(otoa, "5039") == 0) {
        *ton = 5;
    } else if (otoa != nullptr && std::strcmp(otoa, "1139") == 0) {
        *ton = 1;
        *npi = 1;
    } else {
        *ton = 0;
    }
}

// The way back for types 1 and 5. Others have no code and give NULL, which ucp_otoa2ton reads as
// type 0.
const char* ucp_ton2otoa(int ton)
{
    switch (ton) {
    case 1:
        return "1139";
    case 5:
        return "5039";
    default:
        return nullptr;
    }
}

