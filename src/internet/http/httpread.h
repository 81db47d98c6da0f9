/* The bounded readers of the HTTP layer, shared by the client's response
 * reading and the server's request reading. C++ only, not exported.
 *
 * Results: 0 or a byte count, else -1 time-out, -2 closed,
 * HTTP_READ_TOOLARGE when the peer went over a limit of http_tunables,
 * HTTP_READ_BADFRAMING when its chunk sizes were unreadable.
 */
#ifndef ZEK_INTERNET_HTTP_HTTPREAD_H
#define ZEK_INTERNET_HTTP_HTTPREAD_H

#ifdef __cplusplus

#include <string>
#include <string_view>

#include "base/io.h"
#include "base/pbuf.h"
#include "base/vbuf.h"

/* One line (CR dropped) of at most max bytes into line; its length. */
int http_read_line(BUFF* fb, vbuf_t* line, int max, const deadline_t* deadline);
/* How a request's head frames its body: the one reading of a head, the
 * same at the listener's gate (from the bytes it holds) and on the
 * instance (from its connection), so that both find the same body. */
struct http_framing_t {
    bool chunked = false; /* Transfer-Encoding: chunked */
    long length = 0;      /* Content-Length; 0 without one */
    /* Why no body can be framed from the head, NULL when one can: a
     * folded Content-Length, two that differ, one that is no number, both
     * Content-Length and Transfer-Encoding, a coding other than chunked,
     * or a field line that is no "name: value" with a token name directly
     * before its colon (a peer that reads "Content-Length : 5" as a
     * length would find another body than we do). The request is
     * answered 400 and its connection closed. */
    const char* bad = nullptr;
    bool bad_field = false; /* bad is about a field line's form */
};

/* A header block taken one line at a time (each as http_next_line or
 * http_read_line gives it, the empty line that ends the block not
 * included): a line that begins with a blank continues the field before
 * it (folded), the fields go to *list when list is given, and framing is
 * judged from them. http_head_end after the last line. */
struct http_head_t {
    pbuf_t** list = nullptr;
    http_framing_t framing;
    std::string field; /* the field being read, folded lines joined */
    bool folded = false;
    bool has_length = false;
    bool has_coding = false;
};
void http_head_line(http_head_t* head, std::string_view line);
void http_head_end(http_head_t* head);
/* One line of bytes from at, as the connection's line reader reads it:
 * CRs dropped, ended by LF or NUL (not part of it). The offset after it,
 * or npos while its end has not come. */
size_t http_next_line(std::string_view bytes, size_t at, std::string* line);
/* The head of a request at the start of bytes (request line, header
 * block, empty line), read as the instance reads it: 1 once it is whole,
 * with *body_at where its body begins and *framing judged; 0 while more
 * must come. An empty request line is bad framing. */
int http_scan_head(std::string_view bytes, size_t* body_at, http_framing_t* framing);

/* A header block up to its empty line, folded lines joined, into *list
 * (created when needed); the whole block at most max_headerblock bytes.
 * framing (may be NULL) is judged from it (http_head_t). */
int http_read_head(BUFF* fb, pbuf_t** list, http_framing_t* framing, const deadline_t* deadline);
/* http_read_head without framing. */
int http_read_header_block(BUFF* fb, pbuf_t** list, const deadline_t* deadline);
/* A chunked body appended to data, trailer lines dropped. */
int http_read_chunked(BUFF* fb, vbuf_t* data, const deadline_t* deadline);
/* Exactly len bytes appended to data (len at most max_body). */
int http_read_exact(BUFF* fb, vbuf_t* data, long len, const deadline_t* deadline);
/* Everything up to the end of the connection (the normal end). */
int http_read_to_close(BUFF* fb, vbuf_t* data, const deadline_t* deadline);
/* The longest chunk-size line, and line after a chunk's data. */
constexpr int kHttpChunkLine = 2048;
constexpr int kHttpChunkEnd = 64;
/* A chunk-size line (CR dropped, NUL-terminated): hexadecimal digits,
 * then blanks and extensions after ";"; false when it is none. */
bool http_parse_chunk_size(const char* line, long* size);
/* Where the colon after the field name at the start of a header line
 * is: the name is at least one token character (RFC 9110 tchar) and the
 * colon follows it at once; npos when the line begins with no such name. */
size_t http_field_name_end(std::string_view line);
/* A Content-Length value: decimal digits only, blanks around them; false
 * for a sign, other text or a value beyond any body. */
bool http_parse_length(const char* text, long* out);

#endif

#endif
