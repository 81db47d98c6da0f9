/*
 * Turns option sets into XLP frames and received bytes back into option sets, and keeps the column
 * lists of two log tables. Writing goes through xlp_encode, whose result xlp_send_operation hands
 * to the connection in one write. Reading from a connection takes the header first and then the
 * option lines up to ETX; the order matters because each step consumes its bytes from the stream.
 * A frame already in memory goes through xlp_process_chunk instead. Both paths pass single lines
 * to xlp_parse_line and obey the limits in xlpcodec_tunables, and the client functions build on
 * the same calls.
 */
#include "model/xlpcodec.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "base/tcp.h"

xlpcodec_tunables_t xlpcodec_tunables = {
    .max_frame_lines = 65536,
    .max_frame_bytes = 16 * 1024 * 1024,
};

namespace {

constexpr int LINE_PIECE = 1024;
constexpr int OP_LOGON = 1;
constexpr int OP_LOGOFF = 3;

bool is_binary_key(int key) { return key == XLP_KEY_UDH || key == XLP_KEY_MESSAGE || key == XLP_KEY_ORIGINAL_UDH; }

/* A value's bytes, with a blank for each byte that would end its line. */
void append_line_value(vbuf_t* out, const char* bytes, int len)
{
    // start is the first byte not yet copied. For "a\r\nb" the output is "a", a blank, an empty
    // run, a second blank and the tail "b", so the value keeps its length.
    int start = 0;
    for (int i = 0; i < len; i++) {
        if (bytes[i] != '\n' && bytes[i] != '\r' && bytes[i] != '\0')
            continue;
        vbuf_append2(out, bytes + start, i - start);
        vbuf_appendbyte(out, ' ');
        start = i + 1;
    }
    vbuf_append2(out, bytes + start, len - start);
}

/* The leading decimal key of a line (blanks skipped): true when there is
 * one; *key is 0 for a number beyond the int range, which no set takes. */
bool leading_key(const char* line, long* key)
{
    char* end;
    errno = 0;
    // Base 10 is fixed because keys are zero-padded: "040" must give 40, while base 0 would read
    // it as octal 32.
    long value = std::strtol(line, &end, 10);
    if (end == line)
        return false;
    *key = (errno == ERANGE || value > INT_MAX || value < INT_MIN) ? 0 : value;
    return true;
}

void log_received(const char* line, long key)
{
    // The key is compared as a number, so "23:" and "023:" are both masked. For "023:abc" the
    // precision is 4, which prints "023:" and then the asterisks.
    const char* colon = std::strchr(line, ':');
    if (colon && (key == XLP_KEY_PASSWORD || key == XLP_KEY_NEWPASSWORD))
        xlog(LOG_DEBUG, "%s: read `%.*s****'\n", "xlp_parse_line", static_cast<int>(colon - line + 1), line);
    else
        xlog(LOG_DEBUG, "%s: read `%s'\n", "xlp_parse_line", line);
}

/* The rest of an option line (up to LF; CR dropped, NUL ends it) appended
 * to line: 0, -1 when the read failed, -2 when the line grew past
 * budget bytes. */
int read_rest_of_line(BUFF* fb, vbuf_t* line, const deadline_t* deadline, long budget)
{
    char piece[LINE_PIECE + 1];
    for (;;) {
        int r = nread_linet(fb, piece, LINE_PIECE, deadline);
        if (r < 0)
            return -1;
        vbuf_append2(line, piece, r);
        // Tested after each piece, so an endless line is given up soon after it passes the budget
        // instead of growing until its LF arrives.
        if (vbuf_length(line) > budget)
            return -2;
        // A full piece means that the line may go on; a shorter one, even an empty one, ends it.
        if (r < LINE_PIECE)
            return 0;
    }
}

void log_over_limit(const char* caller, int lines, long bytes)
{
    xlog(LOG_WARNING, "%s: frame refused after %d lines and %ld bytes, the limits are %d lines and %d bytes\n",
         caller, lines, bytes, xlpcodec_tunables.max_frame_lines, xlpcodec_tunables.max_frame_bytes);
}

/* Closes an option set on every path. */
struct ScopedOptions {
    xlp_oh_t oh;
    ScopedOptions() { xlp_oh_init(&oh, 8); }
    ~ScopedOptions() { xlp_oh_destroy(&oh); }
    // After a member-wise copy two destructors would destroy the same options.
    ScopedOptions(const ScopedOptions&) = delete;
    ScopedOptions& operator=(const ScopedOptions&) = delete;
};

// The row with key 0 ends the list for tableinfo_findcol and must stay last. A column's type
// belongs to its table: ID is INT64 here but INT in filterlog_cols.
constexpr xlp_colinfo_t connectorlog_cols[] = {
    {XLP_KEY_ACLENTRYWHOID, XLP_TYPE_INT},
    {XLP_KEY_ACLENTRYWHEREID, XLP_TYPE_INT},
    {XLP_KEY_CONNECTOR, XLP_TYPE_STRING},
    {XLP_KEY_DELTIME, XLP_TYPE_INT},
    {XLP_KEY_DESTADDR, XLP_TYPE_STRING},
    {XLP_KEY_DESTADDRTON, XLP_TYPE_INT},
    {XLP_KEY_DESTADDRNPI, XLP_TYPE_INT},
    {XLP_KEY_ENDMSECS, XLP_TYPE_INT},
    {XLP_KEY_ENDSECS, XLP_TYPE_INT},
    {XLP_KEY_ID, XLP_TYPE_INT64},
    {XLP_KEY_IMSI, XLP_TYPE_STRING},
    {XLP_KEY_INSTANCE, XLP_TYPE_INT},
    {XLP_KEY_MESSAGELEN, XLP_TYPE_INT},
    {XLP_KEY_MESSAGEIDIN, XLP_TYPE_STRING},
    {XLP_KEY_MSGTYPE, XLP_TYPE_INT},
    {XLP_KEY_ORIGID, XLP_TYPE_INT64},
    {XLP_KEY_PDUSEQ, XLP_TYPE_INT},
    {XLP_KEY_PDUSEQMAX, XLP_TYPE_INT},
    {XLP_KEY_QPRIORITY, XLP_TYPE_INT},
    {XLP_KEY_REASON, XLP_TYPE_STRING},
    {XLP_KEY_REMOTEIP, XLP_TYPE_STRING},
    {XLP_KEY_RETCODE, XLP_TYPE_INT},
    {XLP_KEY_SCTS, XLP_TYPE_TIME},
    {XLP_KEY_SENDERTS, XLP_TYPE_INT},
    {XLP_KEY_SMSCID, XLP_TYPE_STRING},
    {XLP_KEY_SMSCOP, XLP_TYPE_INT},
    {XLP_KEY_SOURCEADDR, XLP_TYPE_STRING},
    {XLP_KEY_SOURCEADDRTON, XLP_TYPE_INT},
    {XLP_KEY_SOURCEADDRNPI, XLP_TYPE_INT},
    {XLP_KEY_STARTMSECS, XLP_TYPE_INT},
    {XLP_KEY_STARTSECS, XLP_TYPE_INT},
    {XLP_KEY_USERNAME, XLP_TYPE_STRING},
    {XLP_KEY_VLR, XLP_TYPE_STRING},
    {0, XLP_TYPE_NONE},
};

constexpr xlp_colinfo_t filterlog_cols[] = {
    {XLP_KEY_ACLENTRYWHOID, XLP_TYPE_INT},
    {XLP_KEY_ACLENTRYWHEREID, XLP_TYPE_INT},
    {XLP_KEY_CHARCODE, XLP_TYPE_INT},
    {XLP_KEY_CONNECTOR, XLP_TYPE_STRING},
    {XLP_KEY_DESTADDR, XLP_TYPE_STRING},
    {XLP_KEY_DLR, XLP_TYPE_INT},
    {XLP_KEY_ID, XLP_TYPE_INT},
    {XLP_KEY_IMSI, XLP_TYPE_STRING},
    {XLP_KEY_INSTANCE, XLP_TYPE_INT},
    {XLP_KEY_MESSAGELEN, XLP_TYPE_INT},
    {XLP_KEY_MSGTYPE, XLP_TYPE_INT},
    {XLP_KEY_QPRIORITY, XLP_TYPE_INT},
    {XLP_KEY_REASON, XLP_TYPE_STRING},
    {XLP_KEY_REMOTEIP, XLP_TYPE_STRING},
    {XLP_KEY_RETCODE, XLP_TYPE_INT},
    {XLP_KEY_SENDERTS, XLP_TYPE_INT},
    {XLP_KEY_SCTS, XLP_TYPE_TIME},
    {XLP_KEY_SMSCOP, XLP_TYPE_INT},
    {XLP_KEY_SOURCEADDR, XLP_TYPE_STRING},
    {XLP_KEY_STARTMSECS, XLP_TYPE_INT},
    {XLP_KEY_STARTSECS, XLP_TYPE_INT},
    {XLP_KEY_STATUS, XLP_TYPE_INT},
    {XLP_KEY_USERNAME, XLP_TYPE_STRING},
    {XLP_KEY_VLR, XLP_TYPE_STRING},
    {0, XLP_TYPE_NONE},
};

constexpr tableinfo_t log_tables[] = {
    {"CONNECTORLOG", "logid", connectorlog_cols},
    {"FILTERLOG", "logid", filterlog_cols},
};

} // namespace

void xlp_encode(int operation, const xlp_oh_t* options, vbuf_t* vbuf)
{
    if (!vbuf)
        return;
    vbuf_appendbyte(vbuf, XLP_STX);
    // xlp_read_header takes exactly three digits, so only numbers from 0 to 999 survive the round
    // trip.
    vbuf_appendint0(vbuf, operation, 3);
    vbuf_appendbyte(vbuf, '\n');
    for (int i = 0; options && i < options->noptions; i++) {
        const xlp_option_t* o = options->options[i];
        // Deleted options still occupy a slot in the set, so they are skipped here and never reach
        // the wire.
        if (!o || o->key <= 0 || xlp_option_isdeleted(o))
            continue;
        vbuf_appendint0(vbuf, o->key, 3);
        vbuf_appendbyte(vbuf, ':');
        const char* bytes = vbuf_tostring(&o->vbuf);
        int len = vbuf_length(&o->vbuf);
        // Hexadecimal keeps a byte such as LF from ending the line: 0x0A travels as the two
        // characters "0A".
        if (is_binary_key(o->key))
            vbuf_appendhex2(vbuf, bytes, len);
        else
            append_line_value(vbuf, bytes, len);
        vbuf_appendbyte(vbuf, '\n');
    }
    vbuf_appendbyte(vbuf, XLP_ETX);
}

int xlp_send_operation(BUFF* fb, int op, const xlp_oh_t* oh)
{
    char storage[4096];
    vbuf_t frame;
    vbuf_initbuf(&frame, storage, sizeof storage);
    xlp_encode(op, oh, &frame);
    int len = vbuf_length(&frame);
    int r = xbwrite(fb, vbuf_tostring(&frame), len);
    // Freed only after the write, which reads from this buffer.
    vbuf_freeptr(&frame);
    // A short write counts as a failure too, although the peer may already have part of the frame.
    if (r == len)
        return 0;
    xlog(LOG_DEBUG, "%s: failed, xbwrite returned %d expected %d\n", "xlp_send_operation", r, len);
    return -1;
}

int xlp_read_header(BUFF* fb, int* op, const deadline_t* deadline)
{
    xlog(LOG_DEBUG, "%s: Waiting for data on fb at %p with fd %d\n", "xlp_read_header", static_cast<void*>(fb),
         fb ? fb->fd : -1);
    char c;
    int r = xbreadt(fb, &c, 1, deadline);
    if (r < 0)
        return r;
    if (r != 1)
        return -1;
    // The first byte is read alone, so a stream that does not start with STX is refused without
    // waiting for four more bytes.
    if (c != XLP_STX) {
        xlog(LOG_DEBUG, "%s:%d: buf[0] = 0x%02x\n", "xlp_read_header", __LINE__, c & 0xff);
        return -2;
    }
    // Three digits and the LF; taking the LF here leaves the stream at the first option line or
    // ETX. The array has no terminating NUL, hence the bounded "%.3s" below.
    char header[4];
    r = xbreadt(fb, header, 4, deadline);
    if (r < 0)
        return r;
    if (r != 4)
        return -1;
    int number = 0;
    for (int i = 0; i < 3; i++) {
        if (!std::isdigit(static_cast<unsigned char>(header[i]))) {
            xlog(LOG_DEBUG, "%s: operation `%.3s' is no number\n", "xlp_read_header", header);
            return -2;
        }
        // "101" builds up as 1, 10, 101.
        number = number * 10 + (header[i] - '0');
    }
    if (op)
        *op = number;
    return 0;
}

int xlp_read_data_within(BUFF* fb, xlp_oh_t* oh, const deadline_t* deadline, long max_bytes)
{
    int lines = 0;
    long bytes = 0;
    vbuf_t line;
    vbuf_init0(&line);
    int rc;
    for (;;) {
        char c;
        if (xbreadt(fb, &c, 1, deadline) != 1) {
            rc = -1;
            break;
        }
        // ETX ends the frame only as the first byte of a line; inside a value it is an ordinary
        // byte.
        if (c == XLP_ETX) {
            rc = 0;
            break;
        }
        if (++lines > xlpcodec_tunables.max_frame_lines) {
            log_over_limit("xlp_read_data", lines, bytes);
            rc = -2;
            break;
        }
        vbuf_init(&line);
        rc = 0;
        // An LF or NUL here leaves the line empty. It then fails in xlp_parse_line for want of a
        // key, so a blank line ends the read with -2.
        if (c != '\n' && c != '\0') {
            if (c != '\r')
                vbuf_appendbyte(&line, static_cast<unsigned char>(c));
            rc = read_rest_of_line(fb, &line, deadline, max_bytes - bytes);
        }
        // The 1 stands for the LF: "040:0" counts as 6 bytes. With max_bytes 10, a first line of
        // 10 characters passes the budget test in read_rest_of_line but makes 11 here and is
        // refused.
        bytes += vbuf_length(&line) + 1;
        if (rc == -2 || bytes > max_bytes) {
            log_over_limit("xlp_read_data", lines, bytes);
            rc = -2;
            break;
        }
        if (rc != 0)
            break;
        if (xlp_parse_line(&line, oh) != 0) {
            rc = -2;
            break;
        }
    }
    // One buffer serves all lines, so each way out of the loop must break to here rather than
    // return.
    vbuf_freeptr(&line);
    return rc;
}

int xlp_read_data(BUFF* fb, xlp_oh_t* oh, const deadline_t* deadline)
{
    return xlp_read_data_within(fb, oh, deadline, xlpcodec_tunables.max_frame_bytes);
}

int xlp_read_operation_with_deadline(BUFF* fb, xlp_oh_t* oh, const deadline_t* deadline)
{
    int op = 0;
    int rc = xlp_read_header(fb, &op, deadline);
    if (rc < 0)
        return rc;
    rc = xlp_read_data(fb, oh, deadline);
    // The operation number is never negative, so it cannot be mistaken for an error result.
    return rc < 0 ? rc : op;
}

int xlp_read_operation(BUFF* fb, xlp_oh_t* oh)
{
    deadline_t deadline;
    // Set once for header and option lines together, so a slow peer gains no time by sending byte
    // after byte.
    deadline_init(XLP_READ_TIMEOUT, &deadline);
    return xlp_read_operation_with_deadline(fb, oh, &deadline);
}

int xlp_parse_line(const vbuf_t* vbuf, xlp_oh_t* oh)
{
    const char* line = vbuf ? vbuf_tostring(vbuf) : "";
    long key = 0;
    bool numbered = leading_key(line, &key);
    // Logged before the line is judged, so a rejected line shows up as well.
    log_received(line, key);
    if (!numbered) {
        xlog(LOG_WARNING, "%s: read unparsable data: %s\n", "xlp_parse_line", line);
        return -1;
    }
    // The first colon splits the line, so a value may hold more of them: "219:Host: x" gives key
    // 219 and the value "Host: x".
    const char* colon = std::strchr(line, ':');
    if (colon)
        xlp_option_add(oh, static_cast<int>(key), colon + 1);
    return 0;
}

int xlp_process_chunk(const vbuf_t* chunk, xlp_oh_t* oh)
{
    // Four bytes are just the digits and the LF, so there is nothing to parse.
    if (!chunk || vbuf_length(chunk) <= 4)
        return 0;
    const char* p = vbuf_tostring(chunk) + 4;
    const char* end = vbuf_tostring(chunk) + vbuf_length(chunk);
    if (vbuf_length(chunk) > xlpcodec_tunables.max_frame_bytes) {
        log_over_limit("xlp_process_chunk", 0, vbuf_length(chunk));
        return -1;
    }
    vbuf_t line;
    vbuf_init0(&line);
    int rc = 0;
    for (int lines = 1; p < end && *p != XLP_ETX; lines++) {
        if (lines > xlpcodec_tunables.max_frame_lines) {
            log_over_limit("xlp_process_chunk", lines, static_cast<long>(p - vbuf_tostring(chunk)));
            rc = -1;
            break;
        }
        // The last line may lack its LF; it then runs to the end of the chunk. In "101\n040:0\n"
        // plus ETX, p starts at offset 4, the LF is at 9, and p moves to the ETX at 10, which
        // stops the loop.
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = eol ? eol : end;
        vbuf_init(&line);
        vbuf_appendstripcr2(&line, p, static_cast<int>(stop - p));
        if (xlp_parse_line(&line, oh) != 0) {
            rc = -1;
            break;
        }
        p = eol ? eol + 1 : end;
    }
    vbuf_freeptr(&line);
    return rc;
}

BUFF* xlp_connect(const char* host, int port)
{
    vbuf_t service;
    vbuf_init0(&service);
    vbuf_appendint(&service, port);
    int s = tcp_make_connection(host, &service);
    vbuf_freeptr(&service);
    if (s < 0)
        return nullptr;
    return fb_create(s);
}

void xlp_close(BUFF* fb)
{
    // The order is fixed: xbclose still needs the buffer that fb_destroy frees.
    xbclose(fb);
    fb_destroy(fb);
}

int xlp_logon(BUFF* fb, const char* username, const char* password)
{
    ScopedOptions request;
    xlp_option_add(&request.oh, XLP_KEY_USERNAME, username);
    xlp_option_add(&request.oh, XLP_KEY_PASSWORD, password);
    // Reports only the sending; the server's verdict comes from a later xlp_read_response.
    return xlp_send_operation(fb, OP_LOGON, &request.oh);
}

int xlp_logoff(BUFF* fb) { return xlp_send_operation(fb, OP_LOGOFF, nullptr); }

int xlp_read_response(BUFF* fb)
{
    ScopedOptions response;
    if (xlp_read_operation(fb, &response.oh) < 0)
        return -1;
    // Points into response, so the number is taken out before the set is destroyed on return.
    const xlp_option_t* retcode = xlp_option_get0(&response.oh, XLP_KEY_RETCODE);
    return retcode ? xlp_option_getint(retcode, -1) : -1;
}

const tableinfo_t* tableinfo_find(const char* name)
{
    if (!name)
        return nullptr;
    // Bound by reference so that the returned pointer leads into the static table, not to a loop
    // copy.
    for (const auto& t : log_tables)
        if (strcasecmp(t.name, name) == 0)
            return &t;
    return nullptr;
}

const xlp_colinfo_t* tableinfo_findcol(const tableinfo_t* row, int key)
{
    // Key 0 marks the end of a column list and so can never name a column.
    if (!row || key <= 0)
        return nullptr;
    for (const xlp_colinfo_t* col = row->dbcols; col->key != 0; col++)
        if (col->key == key)
            return col;
    return nullptr;
}
