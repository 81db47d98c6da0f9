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

#include "base/io.h"
#include "base/pbuf.h"
#include "base/vbuf.h"

/* One line (CR dropped) of at most max bytes into line; its length. */
int http_read_line(BUFF* fb, vbuf_t* line, int max, const deadline_t* deadline);
/* A header block up to its empty line, folded lines joined, into *list
 * (created when needed); the whole block at most max_headerblock bytes. */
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
/* A Content-Length value: decimal digits only, blanks around them; false
 * for a sign, other text or a value beyond any body. */
bool http_parse_length(const char* text, long* out);

#endif

#endif
