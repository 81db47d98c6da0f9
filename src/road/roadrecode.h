/* Re-encoding of message text for a connector: one pass decodes the text
 * and feeds each character to every output encoding the connector may
 * use; the best surviving output is chosen.
 *
 * Output encodings are a bit mask (connector_t.supported_output_encodings):
 * RECODE_GSM (GSM 03.38 with its extension table, also in stripped form),
 * RECODE_UTF8, RECODE_UTF16 (surrogate pairs above U+FFFF), RECODE_LATIN1
 * (also stripped), RECODE_JSON (UTF-8 escaped for a JSON string) and
 * RECODE_BINARY (8-bit text passes unchanged). Bits 0x2 and 0x4 select
 * nothing.
 *
 * Conventions of this module:
 * - Decoding and encoding go through base/charset and the vbuf appenders;
 *   a malformed UTF-8 sequence reads as U+FFFD, and in GSM text an escape
 *   before a code without extension character reads that code in the
 *   default alphabet.
 * - A candidate that meets a character it cannot hold is dropped; a
 *   stripped candidate writes one blank for each run of such characters.
 * - No allocation per character: the candidates are sized once per call.
 */
#ifndef ZEK_ROAD_ROADRECODE_H
#define ZEK_ROAD_ROADRECODE_H

#include <stdint.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

#define RECODE_GSM 0x1
#define RECODE_UTF8 0x8
#define RECODE_UTF16 0x10
#define RECODE_LATIN1 0x20
#define RECODE_JSON 0x40
#define RECODE_BINARY 0x100

/* recode direction */
#define RECODE_IN 1
#define RECODE_OUT 2

/* The candidate outputs of one conversion; a NULL candidate was not asked
 * for or has been dropped. Not owned: recode sets them up and releases
 * them. */
typedef struct recode_output_t {
    vbuf_t* vbuf_gsm_char; /* work buffer: the GSM form of one character */
    vbuf_t* vbuf_gsm_p;
    vbuf_t* vbuf_stripped_gsm7_p;
    int stripped_gsm7_skip; /* the blank of the current run is written */
    vbuf_t* vbuf_latin1_p;
    vbuf_t* vbuf_stripped_latin1_p;
    int stripped_latin1_skip;
    vbuf_t* vbuf_utf8_p;
    vbuf_t* vbuf_utf8_json_p;
    vbuf_t* vbuf_utf16_p;
} recode_output_t;

/* Gives one character to every live candidate of out. */
void recode_appender(recode_output_t* out, uint32_t cp);
/* Decodes len bytes of charcode text into characters for
 * recode_appender: charcodes 0, 2 and 3 one character a byte, GSM (1)
 * with its escapes (bytes from 0x80 skipped, cancelling an escape), UCS-2
 * (4) and UTF-8 (32); any other charcode gives no characters. */
void recode_read(const void* text, int len, int charcode, recode_output_t* out);

/* 1 when recode_read takes text of the charcode apart. */
int recode_can_read(int charcode);
/* Appends text re-encoded to the best of the encodings in allowed: GSM,
 * ISO-8859-1, then (with UTF-8 allowed) UTF-16 when it is strictly
 * shorter than UTF-8, else UTF-8; UTF-8 for JSON; UTF-16; stripped GSM;
 * stripped ISO-8859-1. Returns the charcode of the appended text, 0 when
 * none survived (nothing is appended). */
int recode(const void* text, int len, int charcode, vbuf_t* buffer, int allowed);
/* 1 when text of charcode may be passed on unchanged under allowed in
 * direction (RECODE_IN or RECODE_OUT). */
int recode_keep_it(int charcode, int allowed, int direction);

ZEK_END_DECLS

#ifdef __cplusplus
/* The number of characters of charcode text that GSM 7-bit or ISO-8859-1
 * (target) has no form for: those the stripped form writes blanks for. */
int recode_unfit(const void* text, int len, int charcode, int target);
#endif

#endif
