/* GSM codecs shared by the drivers: text in the GSM 7-bit default
 * alphabet packed into septets (as hexadecimal text or binary octets) and
 * unpacked again, hexadecimal octets and swapped semi-octet digits read,
 * alphanumeric addresses packed into septets, and the SMS transfer
 * protocol data unit (TPDU): an SMS-DELIVER or SMS-SUBMIT given as
 * hexadecimal text decoded into a new queue entry (addresses, their
 * types, data coding, header and text as the TPDU gives them: the
 * connector's rules are the receive front half's, road_accept), and
 * an SMS-SUBMIT encoded as hexadecimal text.
 *
 * Conventions of this module:
 * - Septets are packed least significant bit first: stream bit i is bit
 *   (i mod 8) of octet (i div 8). Each character gives its bits 0 to 6;
 *   bit 7 is ignored, so texts must already be GSM alphabet codes (no
 *   mapping here). Fill bits ("align") are zero bits before the first
 *   septet.
 * - Hexadecimal output is upper-case, two digits per octet.
 * - Raw output buffers are sized by the caller (GSM_PACKED_OCTETS and
 *   GSM_PACKED_HEXLEN give the room needed).
 * - A TPDU that does not fit its declared lengths or holds a character
 *   that is not a hexadecimal digit is refused with a WARNING and NULL;
 *   nothing is ever read beyond the given length.
 * - No state: every function is safe on any thread.
 */
#ifndef ZEK_SMSC_GSM_H
#define ZEK_SMSC_GSM_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "model/udh.h"

ZEK_BEGIN_DECLS

/* Octets taken by count septets after align fill bits (a partly filled
 * last octet counts). */
#define GSM_PACKED_OCTETS(count, align) (((align) + 7 * (count) + 7) / 8)
/* Room for gsm_encode's output: two digits per octet and the NUL. */
#define GSM_PACKED_HEXLEN(count, align) (2 * GSM_PACKED_OCTETS(count, align) + 1)

/* Working areas of the TPDU decoder: a longer field is a parse error. */
#define GSM_MAX_ADDRESS 255   /* service-centre, originating or destination digits */
#define GSM_MAX_UDH 256       /* user data header octets, length octet included */
#define GSM_MAX_TEXT 2048     /* text octets (8-bit and UCS-2) or septets */
/* The largest TP-UD an SMS-SUBMIT carries, in octets. */
#define GSM_MAX_USERDATA 140

/* Packs count characters of text after align (0 to 7) fill bits and
 * writes the octets as upper-case hex, NUL-terminated, into out (room:
 * GSM_PACKED_HEXLEN). Returns the semi-octets the packed data occupies,
 * (align + 7 x count + 3) div 4. A NULL text writes an empty string and
 * gives 0. */
int gsm_encode(const char* text, char* out, int count, int align);
/* The same into binary octets (room: GSM_PACKED_OCTETS); returns the
 * number of octets written. */
int gsm_encode2(const char* text, unsigned char* out, int count, int align);
/* Skips align bits of the hex text, unpacks count septets into one byte
 * each (GSM codes 0 to 127) and NUL-terminates out (room: count + 1);
 * returns count, or 0 without writing anything when count <= 0. The hex
 * text must hold GSM_PACKED_OCTETS(count, align) octets. */
int gsm_decode(const char* hex, char* out, int count, int align);
/* The same from binary octets. */
int gsm_decode2(const unsigned char* octets, char* out, int count, int align);

/* Stores the value of the octet written as the two characters at p ('0'
 * to '9' give 0 to 9, any other its upper-case code minus 55; no check)
 * and returns p + 2. */
const char* get_octet_val(const char* p, int* value);
/* Writes the digits of one swapped semi-octet pair in reading order into
 * out (3 bytes, NUL-terminated): the second character first ('F' when it
 * is the end of the string), then the first unless it is the filler F or
 * f. Returns p + 2 (p + 1 when the second character was the end). */
const char* get_octet_str_swapped(const char* p, char out[3]);

/* Appends to dest the alphanumeric address form of address (GSM codes):
 * the number of semi-octets of the packed address as two hex digits,
 * then the packed octets as hex. "Test" gives "07D4F29C0E". */
void encode_alphanumeric_address(const vbuf_t* address, vbuf_t* dest);

/* Septets taken by a user data header of udhlen octets (length octet
 * included), and the fill bits that follow it. */
int gsm_udh_septets(int udhlen);
int gsm_udh_fillbits(int udhlen);

/* Decodes the TPDU given as len hexadecimal characters (the service
 * centre first unless the connector has GSMNOSCA_IN) into a new entry of
 * the instance, owned by the caller: addresses, TON and NPI, DLR,
 * character code, header and MESSAGE. NULL with a WARNING for an odd
 * length, a field beyond the input or its working area, a non-hex
 * character or a header length beyond the user data; NULL without a
 * message when the header does not parse. */
QE* gsm_unpack_tpdu(connectorchild_t* cc, const char* hex, int len);

/* Appends the SMS-SUBMIT TPDU of qe (destination, MESSAGE cut to 255
 * bytes, header, the connector's character code) as hex to out; returns
 * the characters appended. */
int gsm_encode_qe(vbuf_t* out, connectorchild_t* cc, QE* qe);
/* The same for one PDU cut from an entry. */
int gsm_encode_qepdu(vbuf_t* out, connectorthread_t* ct, qepdu_t* qepdu);
/* Appends the SMS-SUBMIT TPDU (no service centre) for dest and text in
 * charcode, with udh when it is not NULL and not empty, as hex to out;
 * returns the characters appended. User data beyond GSM_MAX_USERDATA
 * octets appends nothing and returns 0. */
int gsm_encodepdu(vbuf_t* out, connectorthread_t* ct, QE* qe, int charcode, const udh_t* udh,
                  const vbuf_t* dest, const vbuf_t* text);

/* Parts of the encoder, each appending one field as hex. */
/* TP-DA with the TON and NPI the connector sends dest with. */
void gsm_format_addr(vbuf_t* out, connectorthread_t* ct, QE* qe, const vbuf_t* dest);
/* Digit count, type octet (gsm_encode_tonnpi), swapped digits with F
 * filler. */
void gsm_encode_address(vbuf_t* out, const char* address, int len, int ton, int npi);
/* 0x80 + (ton & 7) x 16 + (npi & 15); a negative value counts as 0. */
int gsm_encode_tonnpi(int ton, int npi);
/* TP-UDL and TP-UD: udh is the binary header (may be empty). 8-bit and
 * UCS-2 count octets; any other charcode septets, the text packed after
 * the header's fill bits. */
void gsm_encode_message(vbuf_t* out, int charcode, const vbuf_t* udh, const vbuf_t* text);

ZEK_END_DECLS

#endif
