/* String utilities shared by many modules, and the replacement of a
 * file's contents through a temporary file so that a crash never leaves a
 * half-written file behind.
 *
 * Character classes are those of the ASCII ("C") locale: white space is
 * blank, tab, line feed, vertical tab, form feed and carriage return.
 * Functions given NULL do nothing and return NULL or 0 unless said.
 */
#ifndef ZEK_BASE_STR_H
#define ZEK_BASE_STR_H

#include <stddef.h>

#include "base/mem.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* The string, or "" for NULL. */
const char* xgetnotnull(const char* s);
/* dst may be src; a NULL src writes "". */
void xtolower(const char* src, char* dst);
void xtoupper(const char* src, char* dst);
void xtrim(const char* src, char* dst);
/* Removes leading and trailing blanks (only ' ') in place. */
void left_justify(char* s);
char* skip_space(const char* s);
/* Narrows [start, stop) of text so it neither begins nor ends with white
 * space. */
void xstrclean(const char* text, int start, int stop, int* newstart, int* newstop);
/* Copies s up to the first c into buf (NUL-terminated) and returns the
 * position after c; without c copies all of s and returns NULL. */
char* xsgetword(const char* s, int c, char* buf);
/* "low-high" or "n" (decimal, 0x hexadecimal or leading-zero octal). */
void xparse_range(const char* text, int* low, int* high);
int string_equals(const char* text, const char* s, int len);
int string_compare(const char* s, const char* other);
int string_ends_with(const char* s, const char* suffix);
/* Replaces the file's contents through "<name>.new" and "<name>.old";
 * 0 or -1. The new contents reach the disk before they replace the old. */
int xsave(const char* name, const void* bytes, size_t len);

/* Replaces the file's contents with the buffer's as xsave does. 0, or
 * -1 (also for a NULL buffer). */
int vbuf_save(const vbuf_t* b, const char* name);

ZEK_END_DECLS

#endif
