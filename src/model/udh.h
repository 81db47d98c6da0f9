/* udh_t: the user data header of an SMS, parsed from and generated into
 * its binary form (IEI, length, data per element, UDHL byte first).
 *
 * Concatenation (IEI 0x00, 0x08), application ports (0x04, 0x05) and the
 * national language shift tables (0x24, 0x25) have fields of their own;
 * every other element is kept as it came, in order, in `fields`.
 * Identifiers 0x01, 0x07, 0x0A-0x15, 0x17-0x19 and 0x21 may repeat; for any
 * other kept identifier a later element replaces the earlier one.
 *
 * Conventions of this module:
 * - -1 marks an absent concatenation value or port; 0 an absent table.
 * - A malformed header is reported at INFO (whole-header lengths) or DEBUG
 *   (single elements) and yields NULL; a header passed in to a parser is
 *   released on every failure, so the caller drops its pointer then.
 * - Generation cannot fail: output is limited to 256 bytes (the UDHL byte
 *   cannot count more) and leaves the caller's buffer limit unchanged.
 * - CDMA networks carry the ports as a 4-byte prefix of the first segment
 *   instead of a header: udh_generate_cdma and udh_parse_cdma.
 * - No lock: the queue entry or PDU that holds the header serialises use.
 */
#ifndef ZEK_MODEL_UDH_H
#define ZEK_MODEL_UDH_H

#include <stdint.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* udh_t.flags: write the concatenation element even for a single part. */
#define UDH_FLAG_ALWAYS_CONCAT 0x01
/* udh_t.flags: the concatenation reference is a 16-bit one (IEI 0x08), set
 * by the parser; such a header is written with a 16-bit reference again,
 * and its parts never join those of an 8-bit reference of equal value. */
#define UDH_FLAG_CONCAT16 0x02

/* The largest generated header, UDHL byte included. */
#define UDH_MAXLEN 256

/* One kept information element. */
typedef struct udhfield_t {
    int type;    /* the information element identifier (IEI) */
    vbuf_t data; /* the element's data bytes */
} udhfield_t;

typedef struct udh_t {
    int32_t concatref;     /* concatenation reference; -1 none */
    int32_t concatmax;     /* number of parts; -1 none */
    int32_t concatseq;     /* number of this part, from 1; -1 none */
    int32_t port_tag;      /* port element to write: 4 (8-bit) or 5 (16-bit) */
    int32_t sourceport;    /* originator port; -1 none */
    int32_t destport;      /* destination port; -1 none */
    pbuf_t* fields;        /* udhfield_t*, owned; NULL while there are none */
    int32_t flags;         /* UDH_FLAG_ALWAYS_CONCAT, UDH_FLAG_CONCAT16 */
    uint8_t locking_table; /* national language locking shift table; 0 none */
    uint8_t shift_table;   /* national language single shift table; 0 none */
} udh_t;

udh_t* udh_create(int flags);
/* NULL is allowed. */
void udh_free(udh_t* udh);
/* A deep copy with every kept element; NULL for NULL. */
udh_t* udh_duplicate(const udh_t* udh);

/* Parses the header at bytes; maxlen is the number of bytes available,
 * UDHL byte included. With udh given, its kept elements are replaced and
 * its other fields keep their values unless the header sets them.
 * *consumed (when given) receives the header's length, UDHL included, as
 * soon as the UDHL fits in maxlen (so a caller may skip a header whose
 * elements are malformed); it stays 0 when it does not. Returns the
 * header, or NULL (udh released). */
udh_t* udh_parse(udh_t* udh, const void* bytes, int* consumed, int maxlen);

/* Empties buffer and writes the binary header, UDHL first; nothing when
 * the header holds nothing to write or is NULL. */
void udh_generate(const udh_t* udh, vbuf_t* buffer);
/* Empties buffer and writes the generated header as upper-case
 * hexadecimal; returns the buffer's length. */
int udh_generatehex(const udh_t* udh, vbuf_t* buffer);
/* Length of the generated header including the UDHL byte; 0 when nothing
 * would be written or for NULL. */
int udh_length(const udh_t* udh);

/* 1 when the header holds nothing that a header made afresh when a field
 * is first set would not: no kept element, port, concatenation value or
 * table, the 16-bit port element, and no flag but UDH_FLAG_ALWAYS_CONCAT
 * (which only matters once a concatenation reference is set). 0 for NULL. */
int udh_is_empty(const udh_t* udh);

/* Empties buffer; for the first segment writes originator and destination
 * port (2 bytes each, big-endian). Sets a missing concatmax or concatseq
 * to 1. Nothing for NULL or when both ports are absent. */
void udh_generate_cdma(udh_t* udh, vbuf_t* buffer);
/* Reads the 4-byte port prefix when udh's concatseq is 1 (*consumed 4),
 * else nothing (*consumed 0). NULL bytes, maxlen of 3 or less or a NULL
 * udh release udh and give NULL. */
udh_t* udh_parse_cdma(udh_t* udh, const void* bytes, int* consumed, int maxlen);

ZEK_END_DECLS

#endif
