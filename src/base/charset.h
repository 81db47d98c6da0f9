/* Character sets: the charcodes of the texts the gateway carries, the
 * conversion between every pair of them, the GSM 03.38 7-bit alphabet
 * tables and the decoding of UCS-2/UTF-16 and UTF-8 input.
 *
 * Conventions of this module:
 * - Every conversion appends to a vbuf_t and never fails: a character the
 *   target cannot hold becomes the replacement byte (or is dropped where a
 *   function says so); a NULL or empty input appends nothing.
 * - GSM 7-bit text is one character a byte (not packed); an extension
 *   character is the escape byte 0x1B followed by its second byte.
 * - UCS-2 text is big-endian 16-bit units; byte-order marks and UTF-16
 *   surrogate pairs are understood on input, and code points above U+FFFF
 *   are written as surrogate pairs.
 * - Malformed UTF-8 costs one replacement character per bad sequence; the
 *   conversion resumes at the next lead byte.
 * - The tables are constant and may be read from any thread.
 */
#ifndef ZEK_BASE_CHARSET_H
#define ZEK_BASE_CHARSET_H

#include <stdint.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

#define CHARCODE_UNKNOWN 0 /* treated as Latin-1 by the conversions */
#define CHARCODE_GSM7 1
#define CHARCODE_8BIT 2 /* binary, never converted */
#define CHARCODE_LATIN1 3
#define CHARCODE_UCS2 4
#define CHARCODE_NUMERIC 16 /* never converted */
#define CHARCODE_UTF8 32

/* gsm_to_unicode marks the escape code with this value; -1 in any table
 * means "no character". */
#define GSM_ESCAPE_MARK (-2)
#define GSM_ESCAPE 0x1B

/* Decoding cursor over a byte string. */
typedef struct conv_t {
    int swap; /* UCS-2 byte order: 2 not yet known, 0 big-endian, 1 little-endian */
    const unsigned char* in;
    int pos; /* next byte to read */
    int len;
} conv_t;

/* GSM code to Unicode (default alphabet). */
extern const int32_t gsm_to_unicode[128];
/* GSM code following an escape to Unicode (extension table). */
extern const int32_t gsm_to_iso88591_2[128];
/* Latin-1 to GSM code; extension characters give the escape code. */
extern const int32_t iso88591_to_gsm[256];
/* Second byte of the eight extension characters, by Latin-1 byte. */
extern const int32_t iso88591_to_gsm2[256];
/* As iso88591_to_gsm for text declared 7-bit ASCII (no vertical bar). */
extern const int32_t sevenbit_to_gsm[256];

/* "UNKNOWN", "GSM-7", ..., "Unknown" for a code without a name. */
const char* charset_name(int code);
/* A number (decimal, 0x hexadecimal, leading-zero octal; "" is 0) or a
 * name such as "UCS-2", "GSM7", "latin1", "utf-8"; -1 for anything else. */
int charcode_parse(const char* text);

void conv_init(conv_t* cursor, const void* bytes, int len);
/* Next code point of UCS-2/UTF-16 input, -1 at the end (also when one
 * byte is left). Surrogate pairs are joined, lone surrogates dropped and
 * byte-order marks obeyed and skipped. */
int32_t get_ucs2(conv_t* cursor);
/* Next code point of UTF-8 input; -1 at the end and at a malformed
 * sequence. No test for overlong forms; 5- to 7-byte sequences give
 * values above U+10FFFF, which every converter treats as unmappable. */
int32_t get_utf8(conv_t* cursor);
/* func(object, code point) for every code point get_ucs2 yields. */
void ucs2_foreach(const void* bytes, int len, void (*func)(void* object, int32_t cp), void* object);

void conv_iso88591_to_gsm(const void* bytes, int len, vbuf_t* out, int replacement);
void conv_7bit_to_gsm(const void* bytes, int len, vbuf_t* out, int replacement);
void conv_gsm_to_iso88591(const void* bytes, int len, vbuf_t* out, int replacement);
void conv_gsm_to_ucs2(const void* bytes, int len, vbuf_t* out);
void conv_latin1_to_ucs2(const void* bytes, int len, vbuf_t* out);
/* A run of code points from U+0100 upward becomes one blank, or nothing
 * at the very beginning. */
void conv_ucs2_to_latin1(const void* bytes, int len, vbuf_t* out);
void conv_ucs2_to_utf8(const void* bytes, int len, vbuf_t* out);
/* Byte-order marks are dropped; code points above U+10FFFF and malformed
 * sequences become U+FFFD. */
void conv_utf8_to_ucs2(const void* bytes, int len, vbuf_t* out);
void conv_utf8_to_latin1(const void* bytes, int len, vbuf_t* out, int replacement);
void conv_utf8_to_gsm(const void* bytes, int len, vbuf_t* out, int replacement);
/* Converts text in the named character set (any name the system's iconv
 * knows, e.g. "Shift_JIS", "ISO-2022-JP", "KOI8-R") to UTF-8; a byte
 * sequence invalid in that set becomes U+FFFD. 0, or -1 with nothing
 * appended when the set is unknown. */
int conv_named_to_utf8(const char* charset, const void* bytes, int len, vbuf_t* out);
/* 1 when the bytes are well-formed UTF-8 (the empty text too), else 0. */
int utf8_isvalid(const void* bytes, int len);
/* 1 when every character of the UTF-8 text is in ISO-8859-1, else 0. */
int utf8_fitslatin1(const void* bytes, int len);

/* CIMD2 text, the alphabet of a CIMD2 message centre's user data: the
 * GSM 03.38 characters as printable IA5 characters, with "_" and two
 * characters for those outside IA5 ("_Oa" for "@", "_L-" for the pound
 * sign, "_XX" for the escape to the extension table, so the euro sign is
 * "_XXe"), LF and CR as themselves, and Latin-1 characters that GSM lacks
 * as their own octet from 0xA0 up. No other control octet is ever
 * written: a STX, ETX or TAB in the text would end the frame or the
 * parameter. */
#define CIMD2TEXT_BLANK_LINEBREAKS 1 /* LF and CR written as blanks, for a line-framed variant */
/* Appends text of a charcode (GSM 7-bit, UCS-2, UTF-8; any other one
 * byte a character, as Latin-1) as CIMD2 text under the CIMD2TEXT_ flags.
 * A TAB becomes a blank and a character CIMD2 text cannot carry becomes
 * "?"; returns the number of such replaced characters. */
int conv_text_to_cimd2(const void* bytes, int len, int charcode, int flags, vbuf_t* out);
/* Appends CIMD2 text decoded, as a message centre reads it (a single "@",
 * "$", "]" and "}" are the commercial at, the dollar sign and A and a
 * with ring; any other printable IA5 character is the GSM character of
 * that code; a "_" that begins no pair is the low line): as GSM 7-bit
 * text when GSM holds every character, else as UTF-8; *charcode (may be
 * NULL) receives CHARCODE_GSM7 or CHARCODE_UTF8. A control octet other
 * than LF and CR becomes "?"; returns their number. */
int conv_cimd2_to_text(const void* bytes, int len, vbuf_t* out, int* charcode);

/* Converts between any two charcodes, with the blank as replacement byte.
 * Pairs that cannot be converted append nothing. */
void xstrcharset2(const void* bytes, int len, int from, int to, vbuf_t* out);
/* xstrcharset2 into a new heap buffer (vbuf_destroy). */
vbuf_t* xstrcharset(const void* bytes, int len, int from, int to);
/* Narrows a UCS-2 text to the wanted charcode (GSM-7, Latin-1 or another
 * one-byte set) when every character fits: *result receives a
 * NUL-terminated heap string (zek_free), *resultlen its length and
 * *resultcode the wanted code, and 0 is returned. Otherwise *result is
 * NULL and -1 is returned. */
int xstrshrink(const void* ucs2, int len, char** result, int* resultlen, int wanted, int* resultcode);

/* Appends to a text buffer written with this module's tables: UCS-2
 * (big-endian, len bytes) as XML character data and as JSON string
 * content, and one code point in the GSM 7-bit alphabet (escaped where
 * the alphabet's extension table has it). The buffer's length after
 * it; 0 when b is NULL. */
int vbuf_append_ucs2_cdata2(vbuf_t* b, const void* ucs2, int len);
int vbuf_append_json_from_ucs2(vbuf_t* b, const void* ucs2, int len);
int vbuf_append_gsm7(vbuf_t* b, uint32_t cp);

ZEK_END_DECLS

#endif
