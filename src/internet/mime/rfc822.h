/* Header fields in the form of RFC 822 (a name, a colon and a value) as
 * mail, HTTP and MMS messages carry them, the reader of a header block
 * from a connection, and the RFC 822 dates of "Date:" headers.
 *
 * Conventions of this module:
 * - A header list is a pbuf_t of rfc822_headerfield_t created with room 4
 *   and rfc822_headerfield_free as release function, so freeing the list
 *   frees its fields. A NULL list and an empty one mean the same.
 * - Fields keep the order they were added in; a name may occur again.
 * - Names are compared without regard to case.
 * - No state; every function may run in any thread.
 */
#ifndef ZEK_INTERNET_MIME_RFC822_H
#define ZEK_INTERNET_MIME_RFC822_H

#include <time.h>

#include "base/io.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct rfc822_headerfield_t {
    char* key;   /* the field name, owned */
    char* value; /* the field body, owned */
} rfc822_headerfield_t;

/* A field holding copies of both texts (NULL stays NULL). */
rfc822_headerfield_t* rfc822_headerfield_create(const char* key, const char* value);
/* Frees both texts and the record; NULL is ignored. */
void rfc822_headerfield_free(void* field);
/* 1 when the field's key equals name ignoring case, else 0. */
int rfc822_headerfield_cmp(const rfc822_headerfield_t* field, const char* name);
/* As rfc822_headerfield_cmp, and 1 for a NULL or empty name. */
int rfc822_headerfield_cmpornull(const rfc822_headerfield_t* field, const char* name);

/* Appends a field with copies of key and value, creating the list when
 * *list is NULL. */
void rfc822_addfield(pbuf_t** list, const char* key, const char* value);
/* Splits one unfolded header line at its first colon (the value without
 * its leading white space) and adds it; a line without a colon is all
 * key, an empty line adds nothing. keybuf and valuebuf are the caller's
 * scratch buffers, reused from line to line. */
void rfc822_splitandadd(pbuf_t** list, const vbuf_t* line, vbuf_t* keybuf, vbuf_t* valuebuf);
/* Reads a header block up to a line shorter than two characters, folded
 * lines joined; NULL on a read error or time-out (what was read is
 * dropped) and when the block held no field. */
pbuf_t* rfc822_readheaders(BUFF* fb, const deadline_t* deadline);

/* The first field named name (ignoring case); NULL for a NULL list or
 * name and when none matches. */
rfc822_headerfield_t* rfc822_findheader(const pbuf_t* list, const char* name);
/* As rfc822_findheader, but a NULL or empty name gives the first field. */
rfc822_headerfield_t* rfc822_findheaderornull(const pbuf_t* list, const char* name);

/* Appends the current time of the offset clock as an RFC 822 date in
 * universal time: "Tue, 04 Mar 2025 09:05:07 GMT". */
void smtp_append_date(vbuf_t* buffer);
/* The instant of an RFC 822 date text "Tue, 4 Mar 2025 09:05:07 GMT",
 * corrected by its zone (GMT, UT, UTC, Z, the US zones of RFC 822 and
 * +hhmm/-hhmm; any other zone counts as universal time); 0 when the text
 * lacks a part, the zone included, names no known month or gives a year
 * below what the calendar can hold. */
time_t mm7_parsedate(const char* text);

ZEK_END_DECLS

#endif
