/* Small services many modules share: the frame checksum of UCP/EMI and
 * CIMD2, the installation directory, file removal, URL unescaping, byte
 * order, a hex dump of PDUs for the debug log, and the option messages of
 * the command-line programs.
 */
#ifndef ZEK_BASE_UTIL_H
#define ZEK_BASE_UTIL_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "base/zekdir.h"

ZEK_BEGIN_DECLS

/* The sum of len bytes (len < 0: the NUL-terminated text) modulo 256. */
int calc_checksum(const char* buf, int len);
/* Appends the checksum of the bytes from offset to the end as two
 * upper-case hexadecimal digits. */
void append_checksum(vbuf_t* vbuf, int offset);

/* Removes a file, or the empty directory of that name. 0 or -1. */
int zek_unlink(const char* name);

/* Decodes "+" and "%xx" in place within len bytes and NUL-terminates;
 * returns the decoded length. A truncated "%" ends the text. */
int unescape_url(char* url, int len);
/* Resizes a block through the memory wrappers; oldsize is not used. */
void* xrealloc(void* oldp, int oldsize, int newsize);
void swap_2bytes(unsigned short* data);
/* Reverses the low 32 bits and stores them back as a 32-bit value. */
void swap_4bytes(unsigned long* data);
/* Logs len bytes as hexadecimal pairs at level 5 when the general level
 * is above 4. */
void xpdudump(const char* text, const char* data, int len);

/* Command-line programs (they print to the terminal). */
void fail_invalidoption(const char* command, const char* ptr);
/* Ends the program with status 1 when no argument follows option. */
void checkarg(const char* option, int curarg, int maxarg);
/* The terminal size of standard output; the result of the query. */
int stty_getwinsize(int* rows, int* cols);

ZEK_END_DECLS

#endif
