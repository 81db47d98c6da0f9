/* WSP value encoders (WAP-230) that every binary WAP and MMS format of the
 * gateway writes with, the WBXML pieces of push documents, and the
 * building of WAP push PDUs that carry a Service Indication (SI) or
 * Service Loading (SL) document: transaction id, PDU type Push, headers,
 * WBXML body, ready for an SMS connector to send to a phone's WAP push
 * port.
 *
 * Conventions of this module:
 * - Every operation appends to the caller's buffer; nothing is kept
 *   between calls, so any thread may call any of them.
 * - Integers are written big-endian in the fewest bytes the form allows.
 * - A text length below 0 means the whole NUL-terminated text.
 */
#ifndef ZEK_INTERNET_WAP_WAP_H
#define ZEK_INTERNET_WAP_WAP_H

#include <stdint.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Push types of wapdata_t. */
#define WAP_PUSHTYPE_SI 5
#define WAP_PUSHTYPE_SL 6
#define WAP_PUSHTYPE_MMS_SI 0x9999 /* an SI body sent with the MMS content type */

/* Well-known content types of a push. */
#define WSP_CONTENTTYPE_SIC 0x2E /* application/vnd.wap.sic */
#define WSP_CONTENTTYPE_SLC 0x30 /* application/vnd.wap.slc */
#define WSP_CONTENTTYPE_MMS 0x3E /* application/vnd.wap.mms-message */

/* WSP PDU type of a push. */
#define WSP_PDU_PUSH 0x06

/* WBXML global tokens. */
#define WBXML_SWITCH_PAGE 0x00
#define WBXML_END 0x01
#define WBXML_STR_I 0x03
#define WBXML_OPAQUE 0xC3

/* Attribute start tokens of the href of SI and of SL (the plain href; the
 * forms with a known prefix follow it). */
#define WAP_SI_HREF 0x0B
#define WAP_SL_HREF 0x08

/* MIBenums of the document's character set. */
#define WAP_CHARSET_LATIN1 4
#define WAP_CHARSET_UTF8 106

/* The content of one push. */
typedef struct wapdata_t {
    int id;          /* WSP transaction id, the first byte of the PDU */
    int pushtype;    /* WAP_PUSHTYPE_* */
    int action;      /* the action attribute's token, -1 none */
    int charset;     /* MIBenum of the document */
    char* si_desc;   /* SI: text of the indication; owned, may be NULL */
    char* si_created; /* SI dates: digits read in pairs; owned, may be NULL */
    char* si_expires;
    char* si_id;     /* SI: si-id attribute; owned, may be NULL */
    vbuf_t href;     /* the address the push points at */
} wapdata_t;

/* Encoders. */
/* value | 0x80 (values 0 to 127). */
void wap_encode_short_integer(vbuf_t* out, int value);
/* value & 0x7F. */
void wap_encode_short_length(vbuf_t* out, int value);
/* A length byte, then the value in the fewest bytes (1 to 8). */
void wap_encode_long_integer(vbuf_t* out, uint64_t value);
/* Groups of 7 bits, most significant first, bit 7 set in all but the last. */
void wap_encode_uintvar_integer(vbuf_t* out, unsigned int value);
/* Up to 30 one byte; above, 31 (0x1F) and a uintvar. */
void wap_encode_value_length(vbuf_t* out, int length);
/* 0x7F first when the text begins with a byte of 0x80 or more; the text;
 * NUL. NULL or empty: a NUL alone. */
void wap_encode_text_string(vbuf_t* out, const char* text, int length);
/* As wap_encode_text_string, with 0x22 as the quote. */
void wap_encode_quoted_string(vbuf_t* out, const char* text, int length);
void wap_encode_parameter_value_empty(vbuf_t* out);
/* NUL for NULL or empty, else the quoted string. */
void wap_encode_parameter_value_text_value(vbuf_t* out, const char* text, int length);
/* A short integer below 128, a long integer otherwise. */
void wap_encode_parameter_value_integer_value(vbuf_t* out, uint64_t value);
/* The value in the fewest big-endian bytes (at least one, at most 8) into
 * bytes; their number. */
int wap_encode_multibyte(uint64_t value, unsigned char* bytes);
/* The uintvar at *position, which moves past it. At most five bytes are
 * read (a 32-bit value); the caller keeps them inside its data. */
unsigned int wap_decode_varint(const unsigned char** position);

/* WBXML pieces. */
/* STR_I, the text, NUL. */
void wap_append_inlinestr(vbuf_t* out, const char* text);
/* When text begins with prefix: appends base + offset and returns the text
 * after the prefix; otherwise appends nothing and returns text. */
const char* wap_addattrib(vbuf_t* out, const char* text, const char* prefix, int base, int offset);
/* The href attribute (base WAP_SI_HREF or WAP_SL_HREF): the token of the
 * first known prefix that begins the address ("https://www.", "https://",
 * "http://www.", "http://"), or the plain token, then the rest inline.
 * Nothing for NULL. */
void wap_appendhref(vbuf_t* out, const char* href, int base);
/* A date as OPAQUE: its digits in pairs, one byte each (high digit
 * first), an odd last digit dropped, trailing zero bytes removed. Nothing
 * for NULL. */
void wap_addopaque(vbuf_t* out, const char* text);
void wap_addopaque2(vbuf_t* out, const char* text, int length);

/* Push. */
/* action -1, charset ISO-8859-1, everything else empty. */
wapdata_t* wapdata_create(void);
/* As wapdata_create; charcode 32 (UTF-8) gives charset UTF-8. */
wapdata_t* wapdata_create2(int charcode);
/* NULL is ignored. */
void wapdata_free(wapdata_t* data);
/* The head of a push PDU: transaction id, Push, the headers length, the
 * content type (text and NUL, or the well-known code | 0x80; with
 * parameters preceded by their value length) and the given parameter and
 * header bytes. */
void wsp_buildheader_push(vbuf_t* out, int id, int contenttype, const char* contenttype_text, int nparams,
                          const unsigned char* params, int nheaders, const unsigned char* headers);
/* The WBXML document: version, public identifier (5 SI, 6 SL; any other
 * gives the header and END alone), charset, empty string table, body. */
void wap_builddata_push(vbuf_t* out, int version, int publicid, const wapdata_t* data);
/* A whole push PDU by data->pushtype. */
void wap_composepush(vbuf_t* out, const wapdata_t* data);

ZEK_END_DECLS

#endif
