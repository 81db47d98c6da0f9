/*
 * Reads HTTP heads and bodies from a connection within byte limits and a deadline, and judges from
 * the head how the body is framed. Header lines taken from the connection by http_read_head and
 * those taken from bytes in memory by http_scan_head pass through the same http_head_line and
 * http_head_end, so both ways reach the same framing. Between lines, http_head_t holds one pending
 * field, which is judged once the next unfolded line or the end of the block shows it complete.
 * The body readers append to the caller's buffer and count what it already holds against max_body.
 */
#include "internet/http/httpread.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "internet/http/httptypes.h"
#include "internet/mime/rfc822.h"

namespace {

constexpr int kReadStep = 2049;

/* Appends up to want bytes (at most kReadStep a read); the count read. */
int read_step(BUFF* fb, vbuf_t* data, int want, const deadline_t* deadline)
{
    vbuf_ensure(data, static_cast<uint32_t>(want));
    int r = xbreadt(fb, data->ptr + data->len, -want, deadline);
    // Only a positive count moves len, so after a time-out or a close the data read earlier stays
    // as it was, and the caller tells the cases apart by r.
    if (r > 0) {
        data->len += static_cast<uint32_t>(r);
        data->ptr[data->len] = '\0';
    }
    return r;
}

}  // namespace

bool http_parse_chunk_size(const char* line, long* size)
{
    const char* p = line;
    long n = 0;
    int digits = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); p++, digits++) {
        // Tested before the multiplication: the largest n let through, 134217727, gives at most
        // 134217727 * 16 + 15 = INT_MAX. "1A;x=1" runs 1, then 1 * 16 + 10 = 26, and stops at the
        // ";".
        if (n > INT_MAX / 16)
            return false;
        n = n * 16 + (std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10));
    }
    /* Chunk extensions after ";" and blanks are allowed and ignored. */
    while (*p == ' ' || *p == '\t')
        p++;
    // A line without digits must be refused, not read as 0, because size 0 ends the body. *size is
    // left alone on false.
    if (digits == 0 || (*p != '\0' && *p != ';'))
        return false;
    *size = n;
    return true;
}

int http_read_line(BUFF* fb, vbuf_t* line, int max, const deadline_t* deadline)
{
    vbuf_init(line);
    vbuf_ensure(line, static_cast<uint32_t>(max + 2));
    // One byte more than max is asked for, so that an overlong line shows itself: with max 64, r =
    // 65 becomes HTTP_READ_TOOLARGE while 64 passes.
    int r = nread_linet(fb, line->ptr, max + 1, deadline);
    line->len = static_cast<uint32_t>(r > 0 ? r : 0);
    if (r < 0)
        return r;
    return r > max ? HTTP_READ_TOOLARGE : r;
}

namespace {

bool is_token_char(unsigned char ch)
{
    // strchr also finds the terminating NUL of the set, so ch 0 would count as a token character;
    // http_field_name_end tests for 0 itself.
    return std::isalnum(ch) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

// Only the field's letters are lowered, so name must be given in lower case. The colon has to
// follow the name directly.
bool same_name(std::string_view field, std::string_view name)
{
    if (field.size() < name.size() || field[name.size()] != ':')
        return false;
    for (size_t i = 0; i < name.size(); i++)
        if (std::tolower(static_cast<unsigned char>(field[i])) != name[i])
            return false;
    return true;
}

/* The field read so far goes to the list, and into the framing. */
void flush_field(http_head_t* head)
{
    if (head->field.empty())
        return;
    std::string_view f(head->field);
    http_framing_t& framing = head->framing;
    // A malformed field only marks the framing and still goes to the list below. A later problem
    // may replace the text in bad, but bad_field stays set.
    if (http_field_name_end(f) == std::string_view::npos) {
        framing.bad = "a field line without a token name before its colon";
        framing.bad_field = true;
    } else if (same_name(f, "content-length")) {
        long n = 0;
        // 15 is the length of "content-length:"; the copy gives http_parse_length its terminating
        // NUL.
        std::string value(f.substr(15));
        if (head->folded)
            framing.bad = "folded Content-Length";
        else if (!http_parse_length(value.c_str(), &n))
            framing.bad = "invalid Content-Length";
        else if (head->has_length && n != framing.length)
            framing.bad = "two differing Content-Length";
        else
            framing.length = n;
        // Set even when the value was invalid. A repeated Content-Length with the same number is
        // accepted: 5 and 5 pass, 5 and 6 do not.
        head->has_length = true;
    } else if (same_name(f, "transfer-encoding")) {
        std::string_view value = f.substr(18);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        // A second Transfer-Encoding is refused even if it says chunked again, and a list such as
        // "gzip, chunked" fails on its length.
        if (head->has_coding || value.size() != 7 || strncasecmp(value.data(), "chunked", 7) != 0)
            framing.bad = "invalid Transfer-Encoding";
        else
            framing.chunked = true;
        head->has_coding = true;
    }
    // Tested after each field, so the conflict is found whichever of the two came first.
    if (head->has_length && head->has_coding)
        framing.bad = "both Content-Length and Transfer-Encoding";
    if (head->list != nullptr) {
        vbuf_t line, key, value;
        vbuf_init0(&line);
        vbuf_init0(&key);
        vbuf_init0(&value);
        vbuf_append2(&line, head->field.data(), static_cast<int>(head->field.size()));
        rfc822_splitandadd(head->list, &line, &key, &value);
        for (vbuf_t* b : {&line, &key, &value})
            vbuf_freeptr(b);
    }
    head->field.clear();
    head->folded = false;
}

}  // namespace

size_t http_field_name_end(std::string_view line)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::string_view::npos;
    for (unsigned char ch : line.substr(0, colon))
        if (ch == 0 || !is_token_char(ch))
            return std::string_view::npos;
    return colon;
}

void http_head_line(http_head_t* head, std::string_view line)
{
    // The continuation is joined with its leading blank kept. If it is the very first line, the
    // field itself begins with a blank, and flush_field then finds no token name and marks the
    // framing bad.
    if (!line.empty() && std::isspace(static_cast<unsigned char>(line[0]))) {
        head->field.append(line);
        head->folded = true;
        return;
    }
    flush_field(head);
    head->field.assign(line);
}

void http_head_end(http_head_t* head)
{
    // The last field is still pending here, since no further line came to push it out.
    flush_field(head);
    // With bad framing the length and chunked flag are cleared, so a caller that looks only at
    // them finds no body to read.
    if (head->framing.bad != nullptr) {
        head->framing.chunked = false;
        head->framing.length = 0;
    }
}

size_t http_next_line(std::string_view bytes, size_t at, std::string* line)
{
    line->clear();
    for (size_t i = at; i < bytes.size(); i++) {
        char c = bytes[i];
        if (c == '\n' || c == '\0')
            return i + 1;
        // A CR is dropped wherever it stands in the line, not just before the LF.
        if (c != '\r')
            line->push_back(c);
    }
    return std::string_view::npos;
}

// Nothing is kept between calls: each call scans again from the first byte, and on 0 neither
// *body_at nor *framing has been written.
int http_scan_head(std::string_view bytes, size_t* body_at, http_framing_t* framing)
{
    std::string line;
    size_t at = http_next_line(bytes, 0, &line);
    if (at == std::string_view::npos)
        return 0;
    http_head_t head;
    if (line.empty()) {
        /* The instance reads no request from it and closes. */
        *body_at = at;
        *framing = http_framing_t{};
        framing->bad = "empty request line";
        return 1;
    }
    for (;;) {
        at = http_next_line(bytes, at, &line);
        if (at == std::string_view::npos)
            return 0;
        if (line.empty())
            break;
        http_head_line(&head, line);
    }
    http_head_end(&head);
    *body_at = at;
    *framing = head.framing;
    return 1;
}

int http_read_head(BUFF* fb, pbuf_t** list, http_framing_t* framing, const deadline_t* deadline)
{
    vbuf_t line;
    vbuf_init0(&line);
    http_head_t head;
    head.list = list;
    int budget = http_tunables.max_headerblock;
    int rc = 0;
    for (;;) {
        int r = http_read_line(fb, &line, budget, deadline);
        if (r < 0) {
            rc = r;
            break;
        }
        // The 2 stands for the line's CR LF. With 100 bytes left, a line of 60 leaves 38; a
        // following line of 37 would leave -1 and is refused. The closing empty line is not
        // refused for its own 2 bytes, as r == 0 is tested first.
        budget -= r + 2;
        if (r == 0)
            break;
        if (budget < 0) {
            rc = HTTP_READ_TOOLARGE;
            break;
        }
        http_head_line(&head, std::string_view(vbuf_tostring(&line), static_cast<size_t>(r)));
    }
    // After a failure the pending field is neither judged nor listed, so framing and list are
    // complete only when 0 is returned.
    if (rc == 0)
        http_head_end(&head);
    if (framing != nullptr)
        *framing = head.framing;
    vbuf_freeptr(&line);
    return rc;
}

int http_read_header_block(BUFF* fb, pbuf_t** list, const deadline_t* deadline)
{
    return http_read_head(fb, list, nullptr, deadline);
}

int http_read_exact(BUFF* fb, vbuf_t* data, long len, const deadline_t* deadline)
{
    // Subtracting from the limit avoids the overflow that adding a huge len to the present length
    // could cause. Data from earlier chunks counts too.
    if (len > http_tunables.max_body - vbuf_length(data))
        return HTTP_READ_TOOLARGE;
    long got = 0;
    while (got < len) {
        // A len of 5000 is read in steps of 2049, 2049 and 902.
        int want = static_cast<int>(len - got < kReadStep ? len - got : kReadStep);
        int r = read_step(fb, data, want, deadline);
        if (r <= 0)
            return r < 0 ? r : -2;
        got += r;
        // Fewer bytes than asked for is reported as a time-out; what did arrive stays in data.
        if (r < want)
            return -1;
    }
    return static_cast<int>(got);
}

int http_read_chunked(BUFF* fb, vbuf_t* data, const deadline_t* deadline)
{
    vbuf_t line;
    vbuf_init0(&line);
    int rc = 0;
    for (;;) {
        int r = http_read_line(fb, &line, kHttpChunkLine, deadline);
        if (r < 0) {
            // An overlong size line is a fault of the framing, not a body over its limit, hence
            // the other code.
            rc = r == HTTP_READ_TOOLARGE ? HTTP_READ_BADFRAMING : r;
            break;
        }
        long size = 0;
        if (!http_parse_chunk_size(vbuf_tostring(&line), &size)) {
            rc = HTTP_READ_BADFRAMING;
            break;
        }
        if (size == 0) {
            /* Trailer fields up to the empty line, bounded like a header block. */
            pbuf_t* trailer = nullptr;
            rc = http_read_header_block(fb, &trailer, deadline);
            pbuf_free(trailer);
            break;
        }
        r = http_read_exact(fb, data, size, deadline);
        if (r < 0) {
            rc = r;
            break;
        }
        r = http_read_line(fb, &line, kHttpChunkEnd, deadline);
        // r is the line's length, so anything but an empty line after the chunk's data means the
        // size did not match the data.
        if (r != 0) {
            rc = r < 0 && r != HTTP_READ_TOOLARGE ? r : HTTP_READ_BADFRAMING;
            break;
        }
    }
    vbuf_freeptr(&line);
    // The result is the whole length of data, including what it held before the call.
    return rc < 0 ? rc : vbuf_length(data);
}

int http_read_to_close(BUFF* fb, vbuf_t* data, const deadline_t* deadline)
{
    for (;;) {
        if (vbuf_length(data) >= http_tunables.max_body)
            return HTTP_READ_TOOLARGE;
        int want = kReadStep;
        // Near the limit one byte beyond it is requested, so that a longer body can be noticed.
        // With max_body 10000 and 8196 bytes held, want is 1805; getting all of them makes 10001,
        // which the next round refuses.
        if (http_tunables.max_body - vbuf_length(data) < want)
            want = http_tunables.max_body - vbuf_length(data) + 1;
        int r = read_step(fb, data, want, deadline);
        if (r < want) {
            if (vbuf_length(data) > http_tunables.max_body)
                return HTTP_READ_TOOLARGE;
            // The close is the normal end here, so a short read returns what was gathered; only -1
            // with no time remaining counts as a time-out.
            if (r == -1 && deadline_remains(deadline, nullptr) == 0)
                return -1;
            return vbuf_length(data);
        }
    }
}

bool http_parse_length(const char* text, long* out)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    long n = 0;
    int digits = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); p++, digits++) {
        // Keeps n * 10 + 9 within LONG_MAX; a longer number is refused instead of wrapping to a
        // small length.
        if (n > (LONG_MAX - 9) / 10)
            return false;
        n = n * 10 + (*p - '0');
    }
    while (*p == ' ' || *p == '\t')
        p++;
    if (digits == 0 || *p != '\0')
        return false;
    *out = n;
    return true;
}
