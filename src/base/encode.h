/* Byte-level text encodings of protocols and mail: Base64 (RFC 4648
 * alphabet, broken into mail lines), upper-case hexadecimal (binary
 * bodies, user data headers and PDUs in text protocols) and
 * quoted-printable (RFC 2045, with the protections SMTP delivery needs).
 *
 * Conventions of this module:
 * - Encoders and decoders that produce text append to a vbuf_t and return
 *   its new length; the hex_* functions write into a caller array that
 *   must have room for the result and its NUL.
 * - Decoders never refuse input: what they cannot read is skipped or
 *   becomes a zero byte, as each function says.
 * - No state; every function may run in any thread.
 */
#ifndef ZEK_BASE_ENCODE_H
#define ZEK_BASE_ENCODE_H

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Base64 with "=" padding; a carriage return and line feed follow every
 * 72 output characters, the last line included when it is full. */
int xsto64(const void* bytes, int len, vbuf_t* out);
/* Decodes Base64 text up to its first "=" or its end. Characters outside
 * the alphabet (white space, line breaks, anything else) are skipped
 * wherever they stand; a final partial group yields the bytes its
 * characters complete. */
int xsfrom64(const char* text, vbuf_t* out);
/* 0..63 for a Base64 character, -1 for anything else. */
int char64(int c);

/* Two upper-case digits per byte into out (2 * len + 1 bytes), NUL-
 * terminated; returns 2 * len (0 for NULL bytes or len <= 0). */
int hex_encode2(char* out, const void* bytes, int len);
/* The same with a blank between the pairs (3 * len bytes with the NUL);
 * returns the length written. */
int hex_encode3(char* out, const void* bytes, int len);
/* The value 0..15 of one hexadecimal digit (either case); -1 for any
 * other character. */
int hex_digit(int c);
/* The byte of two hexadecimal digits (either case); 0 when either is not
 * a digit or the text ends before the second. */
int hex_decode_one(const char* two);
/* Decodes len digits of text pairwise into out (len / 2 + 1 bytes), an
 * invalid pair as a zero byte, and NUL-terminates. An odd or negative len
 * or a NULL out: 0 and nothing written. Returns the count of bytes. */
int hex_decode2(const char* text, void* out, int len);
int hex_decode(const char* text, void* out);
/* 1 for NULL or an even count of hexadecimal digits only; else 0. */
int valid_hexmessage(const char* text);
/* Writes the low 16 bits of value in upper-case hexadecimal, right-
 * aligned in a field of digits characters filled with fill. digits > 0:
 * NUL-terminates after the field; digits < 0: a field of -digits, not
 * terminated; digits 0: the field is the array's current string. */
void xitox(unsigned int value, char* array, int digits, int fill);

/* Quoted-printable; line breaks of the input (line feed, or carriage
 * return and line feed) become carriage return and line feed. */
int xtoqp(const void* bytes, int len, vbuf_t* out);
/* Decodes quoted-printable text; with inheader set, "_" stands for a
 * blank (RFC 2047 encoded words). */
int xfromqp(const char* text, vbuf_t* out, int inheader);

ZEK_END_DECLS

#endif
