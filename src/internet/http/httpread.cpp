#include "internet/http/httpread.h"

#include <cctype>
#include <climits>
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
        if (n > INT_MAX / 16)
            return false;
        n = n * 16 + (std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10));
    }
    /* Chunk extensions after ";" and blanks are allowed and ignored. */
    while (*p == ' ' || *p == '\t')
        p++;
    if (digits == 0 || (*p != '\0' && *p != ';'))
        return false;
    *size = n;
    return true;
}

int http_read_line(BUFF* fb, vbuf_t* line, int max, const deadline_t* deadline)
{
    vbuf_init(line);
    vbuf_ensure(line, static_cast<uint32_t>(max + 2));
    int r = nread_linet(fb, line->ptr, max + 1, deadline);
    line->len = static_cast<uint32_t>(r > 0 ? r : 0);
    if (r < 0)
        return r;
    return r > max ? HTTP_READ_TOOLARGE : r;
}

int http_read_header_block(BUFF* fb, pbuf_t** list, const deadline_t* deadline)
{
    vbuf_t line, pending, key, value;
    for (vbuf_t* b : {&line, &pending, &key, &value})
        vbuf_init0(b);
    int budget = http_tunables.max_headerblock;
    int rc = 0;
    for (;;) {
        int r = http_read_line(fb, &line, budget, deadline);
        if (r < 0) {
            rc = r;
            break;
        }
        budget -= r + 2;
        if (r == 0)
            break;
        if (budget < 0) {
            rc = HTTP_READ_TOOLARGE;
            break;
        }
        if (std::isspace(static_cast<unsigned char>(vbuf_tostring(&line)[0]))) {
            vbuf_appendbuf(&pending, &line);
            continue;
        }
        rfc822_splitandadd(list, &pending, &key, &value);
        vbuf_init(&pending);
        vbuf_appendbuf(&pending, &line);
    }
    if (rc == 0)
        rfc822_splitandadd(list, &pending, &key, &value);
    for (vbuf_t* b : {&line, &pending, &key, &value})
        vbuf_freeptr(b);
    return rc;
}

int http_read_exact(BUFF* fb, vbuf_t* data, long len, const deadline_t* deadline)
{
    if (len > http_tunables.max_body - vbuf_length(data))
        return HTTP_READ_TOOLARGE;
    long got = 0;
    while (got < len) {
        int want = static_cast<int>(len - got < kReadStep ? len - got : kReadStep);
        int r = read_step(fb, data, want, deadline);
        if (r <= 0)
            return r < 0 ? r : -2;
        got += r;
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
        if (r != 0) {
            rc = r < 0 && r != HTTP_READ_TOOLARGE ? r : HTTP_READ_BADFRAMING;
            break;
        }
    }
    vbuf_freeptr(&line);
    return rc < 0 ? rc : vbuf_length(data);
}

int http_read_to_close(BUFF* fb, vbuf_t* data, const deadline_t* deadline)
{
    for (;;) {
        if (vbuf_length(data) >= http_tunables.max_body)
            return HTTP_READ_TOOLARGE;
        int want = kReadStep;
        if (http_tunables.max_body - vbuf_length(data) < want)
            want = http_tunables.max_body - vbuf_length(data) + 1;
        int r = read_step(fb, data, want, deadline);
        if (r < want) {
            if (vbuf_length(data) > http_tunables.max_body)
                return HTTP_READ_TOOLARGE;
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
