/* The field lines of the XML export file "zek.xml": one line per field,
 * " <name>value</name>", under a record element of its own lines.
 *
 * Conventions of this module:
 * - Every writer appends to buf and writes nothing for 0 or an empty
 *   value: records leave out what they do not have.
 * - A text that would not read back as the same bytes from XML text
 *   (xml_text_needs_hex: controls other than tab, line feed and carriage
 *   return, DEL, bytes from 0x80) is written as " <name encoding='hex'>"
 *   with two upper-case hexadecimal digits a byte; every other text is
 *   written as escaped character data. The reader honours the attribute
 *   on every field.
 * - Integers and times are decimal; times are 64-bit seconds since 1970.
 */
#ifndef ZEK_STORE_XMLFIELDS_H
#define ZEK_STORE_XMLFIELDS_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

void persist_appendxml_int(vbuf_t* buf, const char* name, int64_t value);
void persist_appendxml_time(vbuf_t* buf, const char* name, time_t value);
/* text up to its NUL; NULL writes nothing. */
void persist_appendxml_string(vbuf_t* buf, const char* name, const char* text);
/* len bytes of text, which may hold zero bytes. */
void persist_appendxml_bytes(vbuf_t* buf, const char* name, const void* text, int len);
void persist_appendxml_vbuf(vbuf_t* buf, const char* name, const vbuf_t* vbuf);
/* Always in hexadecimal (binary values). */
void persist_appendxml_vbuf_hex(vbuf_t* buf, const char* name, const vbuf_t* vbuf);
/* Writes buf to fp and empties it; -1 when the write failed. */
int persist_writexml(FILE* fp, vbuf_t* buf);

ZEK_END_DECLS

#endif
