/* The message-centre dialogues of zeksink: UCP, CIMD2 and SMPP. Each reads
 * the requests of one connection, frames its answers itself and hands them
 * to writer_push, which decides when they leave; it may add an invented
 * delivery report and a reply with swapped addresses per message. */
#include "tools/zeksink/sinksmsc.h"

#include <arpa/inet.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Plays the message-centre side of three SMS protocols on a connection that is already open. Each
// dialogue loops over frames: it reads and checks one, counts it if it carries a message, and
// passes the answer to push, which copies it into a buffer for the connection's writer queue.
// Settings shared by the whole process decide whether a delivery report or a reply message
// follows; these are queued after the answer under types of their own, so the writer may send them
// in another order. The word "exit" on a connection sets the shared exitall flag, which the UCP
// and CIMD2 loops test between frames.
constexpr char STX = 0x02;
constexpr char ETX = 0x03;

bool exit_requested() { return ZEK_RELAXED_LOAD(sink_settings.exitall) != 0; }
void request_exit() { ZEK_RELAXED_STORE(sink_settings.exitall, 1); }

void push(sink_t* sink, const std::string& bytes, msgtype_t msgtype)
{
    // The length goes along with the pointer because SMPP frames contain zero bytes. writer_push
    // takes over the new buffer, so nothing is freed here.
    writer_push(sink, vbuf_createbuf2(bytes.data(), static_cast<int>(bytes.size())), msgtype);
}

struct tm local_now()
{
    // The clock is read through sink_seams, so a replaced one also governs the stamps.
    time_t now = sink_seams.now();
    struct tm tm;
    localtime_r(&now, &tm);
    return tm;
}

// Values must lie in 0 to 99 to take exactly two places, hence the tm_year % 100 at the callers:
// {5, 1, 24} gives 050124.
std::string two_digits(const std::vector<int>& values)
{
    std::string out;
    char part[16];
    for (int v : values) {
        std::snprintf(part, sizeof part, "%02d", v);
        out += part;
    }
    return out;
}

/* Reads single bytes until STX within the frame deadline; "e", "x", "i",
 * "t" seen in this order on the way (other bytes between them allowed)
 * stop the whole sink. true at STX. */
bool find_stx(BUFF* fb)
{
    static const char kWord[] = "exit";
    deadline_t deadline;
    // One deadline covers the whole search, so a stream of bytes without STX cannot prolong it.
    deadline_init(sink_tunables.frame_timeout, &deadline);
    int state = 0; /* letters of the word seen */
    for (;;) {
        char c;
        if (xbreadt(fb, &c, 1, &deadline) != 1)
            return false;
        if (c == STX)
            return true;
        // The index moves only after a match and is not reset by other bytes. At 4 the function
        // returns, so the terminator of kWord is never compared.
        if (c == kWord[state] && ++state == 4) {
            request_exit();
            return false;
        }
    }
}

/* Reads exactly n bytes within tenths; false when fewer came. */
bool read_exact(BUFF* fb, std::string* out, int n, int tenths)
{
    // Sized first so that xbreadt can write straight into it. n must not be negative; the callers
    // check their lengths before they come here.
    out->assign(static_cast<size_t>(n), '\0');
    if (n == 0)
        return true;
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    return xbreadt(fb, out->data(), n, &deadline) == n;
}

// -1 marks an empty string or a non-digit, so that 0 stays a valid value: "00019" gives 19, "1a"
// gives -1.
int digits(std::string_view s)
{
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return s.empty() ? -1 : v;
}

// Keeps the low 8 bits of the sum: 0x1A3 gives "A3". The caller chooses the bytes that count: UCP
// leaves STX out, CIMD2 includes it.
std::string hex_checksum(std::string_view bytes)
{
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<unsigned char>(c);
    char out[3];
    std::snprintf(out, sizeof out, "%02X", sum & 0xFF);
    return out;
}

/* ---- UCP ---- */

typedef struct ucp_header_t {
    int trn;
    // The length as the sender states it: header, data and checksum, without STX and ETX.
    int datalen;
    // 'O' for an operation, 'R' for the result that answers one.
    char o_r;
    int operation;
} ucp_header_t;

/* TT/LLLLL/O/OO/: false unless the separators are where they belong. */
bool ucp_parse_header(std::string_view h, ucp_header_t* header)
{
    // The size is tested first so that the fixed positions used below are in range.
    if (h.size() != 14 || h[2] != '/' || h[8] != '/' || h[10] != '/')
        return false;
    header->trn = digits(h.substr(0, 2));
    header->datalen = digits(h.substr(3, 5));
    header->o_r = h[9];
    header->operation = digits(h.substr(11, 2));
    return header->datalen >= 0;
}

// The length field counts the 14 characters of the header, the data and the 2 checksum digits,
// hence the 16: the data "A//" gives 00019. The remainders keep each number within its fixed
// width, as a wider one would shift the fields behind it.
std::string ucp_build_header(int trn, int datalen, char o_r, int operation)
{
    char out[32];
    std::snprintf(out, sizeof out, "%02d/%05d/%c/%02d/", trn % 100, (datalen + 16) % 100000, o_r, operation % 100);
    return out;
}

/* The UCP frame around data: header, data, checksum. */
void ucp_send(sink_t* sink, int trn, char o_r, int operation, const std::string& data, msgtype_t msgtype)
{
    std::string body = ucp_build_header(trn, static_cast<int>(data.size()), o_r, operation) + data;
    push(sink, std::string(1, STX) + body + hex_checksum(body) + ETX, msgtype);
}

/* The "/"-separated fields of the data. */
std::vector<std::string> ucp_fields(std::string_view data)
{
    std::vector<std::string> fields;
    size_t from = 0;
    // Empty fields are kept because a field is known by its position alone. Data ending in "/"
    // yield an empty last field: "12/34/" becomes "12", "34" and "".
    for (size_t at = data.find('/'); at != std::string_view::npos; at = data.find('/', from)) {
        fields.emplace_back(data.substr(from, at - from));
        from = at + 1;
    }
    fields.emplace_back(data.substr(from));
    return fields;
}

/* 33 fields, each followed by "/"; fields is 1-based by position. */
std::string ucp_5x_data(const std::vector<std::pair<int, std::string>>& set)
{
    // Slot 0 stays unused so that an index equals the field number; the numbers in set must be 1
    // to 33. A field not set goes out empty, as a bare "/".
    std::vector<std::string> fields(34);
    for (const auto& [no, value] : set)
        fields[static_cast<size_t>(no)] = value;
    std::string out;
    for (int i = 1; i <= 33; i++)
        out += fields[static_cast<size_t>(i)] + "/";
    return out;
}

// Day first, unlike the CIMD2 stamp: 5 January 2024, 09:07:03 gives 050124090703.
std::string ucp_stamp()
{
    struct tm tm = local_now();
    return two_digits({tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec});
}

/* The reply with swapped addresses to a 30, 51 or 52; empty when the data
 * lack the addresses. */
std::string ucp_build_sat_buf(const std::vector<std::string>& fields)
{
    if (fields.size() < 2)
        return "";
    // The text travels as two hexadecimal digits per character, so "SAT" begins it as 534154.
    std::string msg;
    for (char c : std::string_view("SAT-reply")) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(c));
        msg += hex;
    }
    return ucp_5x_data({{1, fields[1]}, {2, fields[0]}, {19, "3"}, {21, msg}});
}

// Runs from 1 to 99 and then starts at 1 again, to fit the two digits of the header.
int next_trn(int* counter)
{
    *counter = *counter >= 99 ? 1 : *counter + 1;
    return *counter;
}

}  // namespace

// Serves one request at a time. A bad header or length ends the dialogue; there is no search for
// the next frame. Answers return the client's trn, while reports and replies are numbered by two
// counters of the sink's own.
int ucp_dialog(sink_t* sink)
{
    int countdown = sink_settings.dlr_skip;
    int dlr_trn = 0, sat_trn = 0;
    std::string header, rest;
    while (!exit_requested()) {
        if (!find_stx(sink->fb))
            break;
        ucp_header_t h;
        if (!read_exact(sink->fb, &header, 14, sink_tunables.frame_timeout) || !ucp_parse_header(header, &h))
            break;
        // The stated length includes the 14 characters already read but not the ETX still to come,
        // so datalen - 14 + 1 bytes remain. A length of 19 leaves 6: three of data, two of
        // checksum and ETX.
        int restlen = h.datalen - 13;
        if (restlen <= 0 || restlen > SINK_FRAME_MAX ||
            !read_exact(sink->fb, &rest, restlen, sink_tunables.frame_rest_timeout))
            break;
        // A result answers something the sink sent and needs no answer itself. The test stands
        // after the read of the rest, so the next search starts behind this frame.
        if (h.o_r == 'R')
            continue;
        // Of the delivery reports received, dlr_skip go unanswered, then one is answered and the
        // count starts again: with 2, the third and the sixth get an answer.
        if (h.operation == 53) {
            if (countdown > 0) {
                countdown--;
                continue;
            }
            countdown = sink_settings.dlr_skip;
        }
        /* Data, then two checksum digits and ETX. */
        std::string_view data(rest.data(), rest.size() >= 3 ? rest.size() - 3 : 0);
        std::string response = "A/";
        bool report = false;
        std::string sat, scts;
        if (h.operation == 30 || h.operation == 51 || h.operation == 52) {
            // Overwritten by each message, so it ends up holding the time of the last one.
            sink_mark(&sink->stop);
            int n = sink_getid(sink);
            sink->nmails++;
            // The same string goes into the answer and into field 15 of the report, which lets the
            // client match the two. The number tells apart messages of the same second: message 7
            // could get 050124090703-7.
            scts = ucp_stamp() + "-" + std::to_string(n);
            response += "/0:" + scts;
            std::vector<std::string> fields = ucp_fields(data);
            // The fourth field asks for a report when its first character is above '0'; missing or
            // empty, it asks for none.
            if (sink_settings.dlr && fields.size() >= 4 && !fields[3].empty() && fields[3][0] > '0')
                report = true;
            if (sink_settings.satreply)
                sat = ucp_build_sat_buf(fields);
        } else if (h.operation == 60) {
            sink_mark(&sink->start);
        }
        // Closes the last field. Operation 60 is thus answered with "A//", a message with "A//0:",
        // the stamp and "/".
        response += "/";
        ucp_send(sink, h.trn, 'R', h.operation, response, MSG_NORMAL);
        if (report)
            ucp_send(sink, next_trn(&dlr_trn), 'O', 53,
                     ucp_5x_data({{1, "0"}, {2, "0"}, {15, scts}, {16, "0"}, {17, "000"}, {18, ucp_stamp()},
                                  {19, "3"}}),
                     MSG_DLR);
        if (!sat.empty())
            ucp_send(sink, next_trn(&sat_trn), 'O', 51, sat, MSG_SATREPLY);
    }
    return 0;
}

namespace {

/* ---- CIMD2 ---- */

typedef enum cimd2_op_no_t {
    CIMD2_LOGIN = 1,
    CIMD2_LOGOUT = 2,
    CIMD2_SUBMIT = 3,
    CIMD2_DELIVER_STATUS_REPORT = 23,
    CIMD2_DELIVER = 20,
    CIMD2_ALIVE = 40,
    // Added to a request's number to form that of its answer: a login, 1, is answered with 51. A
    // number above 50 is therefore an answer.
    CIMD2_RESPONSE = 50,
} cimd2_op_no_t;

typedef struct cimd2_header_t {
    int trn;
    int operation;
} cimd2_header_t;

// The layout is two digits, a separator, three digits and a separator. h needs at least 3
// characters for the second substr to be valid; the caller passes the 7 that read_exact delivered.
bool cimd2_parse_header(std::string_view h, cimd2_header_t* header)
{
    header->operation = digits(h.substr(0, 2));
    header->trn = digits(h.substr(3, 3));
    return h.size() == 7;
}

// An empty value adds nothing, so callers need not test for it. Field 61 with "4" becomes "061:4"
// and a tab; a value must not contain a tab, since that ends the field.
void cimd2_add_field(std::string* out, int field, const std::string& value)
{
    if (value.empty())
        return;
    char no[8];
    std::snprintf(no, sizeof no, "%03d:", field);
    *out += no + value + "\t";
}

// The checksum includes STX here, so the frame already starts with it when the sum is taken. The
// header carries no length; ETX alone marks the end.
void cimd2_send(sink_t* sink, int operation, int trn, const std::string& fields, msgtype_t msgtype)
{
    char head[16];
    std::snprintf(head, sizeof head, "%c%02d:%03d\t", STX, operation % 100, trn % 1000);
    std::string frame = head + fields;
    push(sink, frame + hex_checksum(frame) + ETX, msgtype);
}

/* The value of the first field no in the data; false when none. */
bool cimd2_field(std::string_view data, const char* no, std::string* value)
{
    // With the colon in the key, and compared only at the start of a field, digits inside another
    // value cannot match.
    std::string key = std::string(no) + ":";
    for (size_t at = 0; at < data.size();) {
        size_t end = data.find('\t', at);
        std::string_view field = data.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (field.substr(0, key.size()) == key) {
            *value = std::string(field.substr(key.size()));
            return true;
        }
        // The piece behind the last tab, where the checksum digits stand, has been compared too;
        // nothing follows it.
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return false;
}

/* A report is asked for by a status report request above 0. */
bool cimd2_parse_body(std::string_view data)
{
    std::string value;
    return cimd2_field(data, "056", &value) && digits(value) > 0;
}

// Fields 21 and 23 change places. If either is missing the result is empty, which the dialogue
// takes as no reply.
std::string cimd2_build_sat_reply(std::string_view data)
{
    std::string from, to;
    if (!cimd2_field(data, "021", &to) || !cimd2_field(data, "023", &from))
        return "";
    std::string fields;
    cimd2_add_field(&fields, 23, to);
    cimd2_add_field(&fields, 21, from);
    cimd2_add_field(&fields, 33, "SAT reply");
    return fields;
}

/* Reads the data of a frame up to ETX, each byte within the frame
 * deadline. false when nothing came or the frame outgrew the limit. */
bool cimd2_read_data(BUFF* fb, std::string* data)
{
    data->clear();
    for (;;) {
        char c;
        deadline_t deadline;
        deadline_init(sink_tunables.frame_timeout, &deadline);
        if (xbreadt(fb, &c, 1, &deadline) != 1)
            return !data->empty();
        // Also true for ETX right behind the header: a frame may have no data.
        if (c == ETX)
            return true;
        // Tested before the byte is stored, so data never grows beyond SINK_FRAME_MAX, and an ETX
        // right after that many bytes is still accepted.
        if (data->size() >= SINK_FRAME_MAX)
            return false;
        data->push_back(c);
    }
}

// Steps by 2, so a counter that starts at 1 stays odd: 3, 5, up to 255, then 257 % 256 = 1.
int next_cimd2_trn(int* counter)
{
    *counter = (*counter + 2) % 256;
    return *counter;
}

}  // namespace

int cimd2_dialog(sink_t* sink)
{
    int counter = 1;
    time_t stamped_at = -1;
    std::string stamp, header, data;
    bool done = false;
    while (!done && !exit_requested()) {
        if (!find_stx(sink->fb))
            break;
        cimd2_header_t h;
        if (!read_exact(sink->fb, &header, 7, sink_tunables.frame_timeout) || !cimd2_parse_header(header, &h) ||
            !cimd2_read_data(sink->fb, &data))
            break;
        // Answers to the sink's own messages are read whole and passed over.
        if (h.operation > CIMD2_RESPONSE)
            continue;
        std::string fields, sat;
        bool report = false;
        switch (h.operation) {
        case CIMD2_LOGIN:
            sink_mark(&sink->start);
            break;
        case CIMD2_LOGOUT:
            // The logout is still answered below; the loop ends at its next test.
            done = true;
            break;
        case CIMD2_SUBMIT:
            // The stamp is rebuilt only when the second has changed, so a burst of submissions
            // shares one conversion. The initial -1 makes the first submission build it.
            if (sink_seams.now() != stamped_at) {
                stamped_at = sink_seams.now();
                struct tm tm = local_now();
                stamp = two_digits({tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
            }
            cimd2_add_field(&fields, 60, stamp);
            report = sink_settings.dlr && cimd2_parse_body(data);
            if (sink_settings.satreply)
                sat = cimd2_build_sat_reply(data);
            // A submission is marked and counted like a delivery, whose answer carries no fields.
            [[fallthrough]];
        case CIMD2_DELIVER:
            sink_mark(&sink->stop);
            sink->nmails++;
            break;
        default:
            return 0;
        }
        cimd2_send(sink, h.operation + CIMD2_RESPONSE, h.trn, fields, MSG_NORMAL);
        if (!sat.empty())
            cimd2_send(sink, CIMD2_SUBMIT, next_cimd2_trn(&counter), sat, MSG_SATREPLY);
        if (report) {
            std::string rep;
            cimd2_add_field(&rep, 21, "0");
            // The stamp that the answer to the submission returned in its field 60, so the two can
            // be matched.
            cimd2_add_field(&rep, 60, stamp);
            cimd2_add_field(&rep, 61, "4");
            cimd2_send(sink, CIMD2_DELIVER_STATUS_REPORT, next_cimd2_trn(&counter), rep, MSG_DLR);
        }
    }
    return 0;
}

namespace {

/* ---- SMPP ---- */

typedef struct smpp_header_t {
    // Bytes behind the 16-byte header of a PDU that was read. smpp_write ignores it and takes the
    // length from the body.
    int datalen;
    unsigned command_id;
    int command_status;
    int trn;
} smpp_header_t;

typedef enum smppstate_t { SMPP_INIT = 0, SMPP_BIND = 1 } smppstate_t;

// An answer has the command_id of its request with this bit set: submit_sm, 0x04, is answered with
// 0x80000004.
constexpr unsigned kResponseBit = 0x80000000u;
constexpr unsigned kBindReceiver = 0x01, kBindTransmitter = 0x02, kSubmitSm = 0x04, kDeliverSm = 0x05,
                   kUnbind = 0x06, kBindTransceiver = 0x09, kDataSm = 0x103;
constexpr uint16_t kMessagePayload = 0x0424;

uint32_t be32(const char* p)
{
    uint32_t v;
    // Copied because p need not be aligned for a 32-bit load.
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

void put32(std::string* out, uint32_t v)
{
    v = htonl(v);
    out->append(reinterpret_cast<const char*>(&v), 4);
}

// The value must be shorter than 65536 bytes for its size to fit the 16-bit length. "SAT reply"
// under kMessagePayload gives the bytes 04 24 00 09 and then the nine characters.
void put_tlv(std::string* out, uint16_t tag, std::string_view value)
{
    uint16_t t = htons(tag), l = htons(static_cast<uint16_t>(value.size()));
    out->append(reinterpret_cast<const char*>(&t), 2);
    out->append(reinterpret_cast<const char*>(&l), 2);
    out->append(value);
}

// h must point at 16 bytes. The length counts the header itself, so 16 means an empty body.
// datalen may be used only after true: the range test is what keeps it from being negative.
bool smpp_parse_header(const char* h, smpp_header_t* header)
{
    uint32_t length = be32(h);
    header->command_id = be32(h + 4);
    header->command_status = static_cast<int>(be32(h + 8));
    header->trn = static_cast<int>(be32(h + 12));
    header->datalen = static_cast<int>(length) - 16;
    return length >= 16 && length <= SINK_SMPP_MAX_LENGTH;
}

void smpp_write(sink_t* sink, const smpp_header_t* h, const std::string& body, msgtype_t msgtype)
{
    std::string pdu;
    put32(&pdu, static_cast<uint32_t>(body.size() + 16));
    put32(&pdu, h->command_id);
    put32(&pdu, static_cast<uint32_t>(h->command_status));
    put32(&pdu, static_cast<uint32_t>(h->trn));
    push(sink, pdu + body, msgtype);
}

/* A data_sm of the sink's own: the body, message_payload, further TLVs. */
void smpp_write_msg(sink_t* sink, uint32_t seq, const std::string& body, std::string_view payload,
                    const std::string& more_tlvs, msgtype_t msgtype)
{
    std::string all = body;
    put_tlv(&all, kMessagePayload, payload);
    all += more_tlvs;
    smpp_header_t h = {0, kDataSm, 0, static_cast<int>(seq)};
    smpp_write(sink, &h, all, msgtype);
}

/* What the sink reads of a message PDU. */
struct smpp_message {
    std::string service_type, source_addr, destination_addr;
    int registered_delivery = 0;
};

/* Walks a body; every read fails past its end. */
struct cursor {
    std::string_view body;
    size_t at = 0;
    // Once false it stays false, and later reads return "" or 0. A caller can therefore make a
    // whole series of reads and test once at the end.
    bool ok = true;
    std::string cstring()
    {
        size_t end = ok ? body.find('\0', at) : std::string_view::npos;
        if (end == std::string_view::npos) {
            ok = false;
            return "";
        }
        std::string s(body.substr(at, end - at));
        at = end + 1;
        return s;
    }
    int byte()
    {
        if (!ok || at >= body.size()) {
            ok = false;
            return 0;
        }
        return static_cast<unsigned char>(body[at++]);
    }
};

bool smpp_parse_body(std::string_view body, unsigned command_id, smpp_message* m)
{
    cursor c{body};
    m->service_type = c.cstring();
    // Two bytes, ton and npi, stand before each address; they are not used but must be stepped
    // over.
    c.byte();
    c.byte();
    m->source_addr = c.cstring();
    c.byte();
    c.byte();
    m->destination_addr = c.cstring();
    c.byte(); /* esm_class */
    // A data_sm lacks these four fields: its registered_delivery comes right after esm_class.
    if (command_id != kDataSm) {
        c.byte(); /* protocol_id */
        c.byte(); /* priority_flag */
        c.cstring(); /* schedule_delivery_time */
        c.cstring(); /* validity_period */
    }
    m->registered_delivery = c.byte();
    return c.ok;
}

/* The addresses swapped, with ton and npi 0. */
std::string smpp_swapped(const std::string& service_type, const smpp_message& m)
{
    std::string body = service_type;
    body.push_back('\0');
    // The explicit length is needed, as a string built from the bare literal would end at its
    // first zero byte.
    body += std::string("\0\0", 2) + m.destination_addr;
    body.push_back('\0');
    body += std::string("\0\0", 2) + m.source_addr;
    body.push_back('\0');
    return body;
}

// The last three bytes are esm_class, registered_delivery and data_coding; the zero in the middle
// means the report asks for no report itself. Unlike the reply, it keeps the service_type.
std::string smpp_build_dlrbuf(const smpp_message& m)
{
    return smpp_swapped(m.service_type, m) + std::string("\x1C\0\0", 3);
}

std::string smpp_build_sat_reply(const smpp_message& m) { return smpp_swapped("", m) + std::string(3, '\0'); }

std::string smpp_message_id(const sink_t* sink)
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    // A decimal prefix and 32 hexadecimal digits for the 16 random bytes: thread 0 gives 33
    // characters beginning with "1".
    std::string id = std::to_string(sink->threadno + 1);
    for (unsigned char b : uuid) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        id += hex;
    }
    return id;
}

// id must be the one sent in the answer, since it ties the receipt to the message. Both dates are
// the minute of this call, year first.
std::string smpp_receipt_text(const std::string& id)
{
    struct tm tm = local_now();
    std::string when = two_digits({tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min});
    return "id:" + id + " sub:001 dlvrd:001 submit date:" + when + " done date:" + when +
           " stat:DELIVRD err:000 text:";
}

std::string smpp_hlr_tlvs()
{
    char text[32];
    std::string tlvs;
    // Three digits, then two or three more: 262 and 7 give "26207", 262 and 123 give "262123".
    std::snprintf(text, sizeof text, "%03d%02d", static_cast<int>(100 + sink_seams.random() % 900),
                  static_cast<int>(1 + sink_seams.random() % 999));
    put_tlv(&tlvs, 0x1400, text);
    std::snprintf(text, sizeof text, "%05d", static_cast<int>(sink_seams.random() % 100000));
    put_tlv(&tlvs, 0x1403, text);
    return tlvs;
}

}  // namespace

// PDUs are delimited by their length alone, so a bad length or a body cut short ends the dialogue:
// the start of the next one would be unknown. seq numbers the sink's own messages; answers return
// the client's number.
int smpp_dialog(sink_t* sink)
{
    smppstate_t state = SMPP_INIT;
    uint32_t seq = 1;
    char raw[16];
    std::string body;
    for (;;) {
        deadline_t deadline;
        deadline_init(sink_tunables.frame_timeout, &deadline);
        int r = xbreadt(sink->fb, raw, 16, &deadline);
        if (r <= 0)
            break;
        if (r < 16)
            continue;
        // Tested before the header is parsed, which would take these four letters for a length of
        // about 1.7 billion. The word is seen only once 16 bytes have arrived.
        if (std::memcmp(raw, "exit", 4) == 0) {
            request_exit();
            break;
        }
        smpp_header_t h;
        if (!smpp_parse_header(raw, &h) || !read_exact(sink->fb, &body, h.datalen, sink_tunables.frame_timeout))
            break;
        if (h.command_id & kResponseBit)
            continue;
        smpp_header_t resp = {0, h.command_id | kResponseBit, 0, h.trn};
        // Handled ahead of the state, so an unbind is answered and ends the dialogue even without
        // a bind.
        if (h.command_id == kUnbind) {
            smpp_write(sink, &resp, "", MSG_NORMAL);
            break;
        }
        bool message = h.command_id == kSubmitSm || h.command_id == kDeliverSm || h.command_id == kDataSm;
        // Until a bind arrives, other requests get an empty answer with status 0, and messages are
        // not counted. The bind's own answer goes as MSG_NODELAY, which exempts it from the set
        // delays and from random dropping.
        if (state == SMPP_INIT) {
            bool bind = h.command_id == kBindReceiver || h.command_id == kBindTransmitter ||
                        h.command_id == kBindTransceiver;
            if (bind) {
                sink_mark(&sink->start);
                state = SMPP_BIND;
            }
            smpp_write(sink, &resp, "", bind ? MSG_NODELAY : MSG_NORMAL);
            continue;
        }
        if (!message) {
            smpp_write(sink, &resp, "", MSG_NORMAL);
            continue;
        }
        sink_mark(&sink->stop);
        sink->nmails++;
        // Called for its effect on the listener's total; the number returned is not needed here.
        sink_getid(sink);
        std::string id = smpp_message_id(sink);
        // Queued before the body is parsed, so a message whose body is too short is still answered
        // and loses only its report and reply.
        smpp_write(sink, &resp, id + std::string(1, '\0'), MSG_NORMAL);
        smpp_message m;
        if ((!sink_settings.dlr && !sink_settings.satreply) || !smpp_parse_body(body, h.command_id, &m))
            continue;
        if (sink_settings.dlr && m.registered_delivery != 0)
            smpp_write_msg(sink, seq++, smpp_build_dlrbuf(m), smpp_receipt_text(id),
                           m.service_type == "hlr" ? smpp_hlr_tlvs() : "", MSG_DLR);
        if (sink_settings.satreply)
            smpp_write_msg(sink, seq++, smpp_build_sat_reply(m), "SAT reply", "", MSG_SATREPLY);
    }
    return 0;
}
