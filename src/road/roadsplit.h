/* Splitting a queued entry into PDUs: the character set its body is sent
 * in, the cut into parts that fit the connector's message length, and the
 * concatenation header every part carries when more than one is needed.
 *
 * Conventions of this module:
 * - A PDU (qepdu_t, connector/connector.h) owns its header copy and its
 *   buffers, never the entry.
 * - A cut never splits a character: a GSM-7 escape stays with the
 *   character it escapes, a UTF-16 surrogate pair and a UTF-8 sequence
 *   stay whole, and on CIMD2 a "_" combination stays whole.
 * - The concatenation reference is one counter (0 to 255) shared by every
 *   connector, under `refno_lock` (connector_init makes it).
 * - Results are XLP codes: 0, 8 or 9 an address refused (or a pool's code),
 *   11 a body that cannot be sent, 15 no room for any text, 18 too many
 *   parts.
 */
#ifndef ZEK_ROAD_ROADSPLIT_H
#define ZEK_ROAD_ROADSPLIT_H

#include <stdint.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorentry.h"
#include "model/queuetype.h"
#include "model/udh.h"

ZEK_BEGIN_DECLS

/* The message length in septets when MESSAGELENGTH is not set, and the
 * most parts one entry may have. */
#define SPLIT_DEFAULT_MESSAGELENGTH 160
#define SPLIT_MAX_PDUS 255

/* Results of the cut. */
#define SPLIT_NO_ROOM 15
#define SPLIT_TOO_MANY_PARTS 18
#define SPLIT_BODY_REFUSED 11

/* supported_output_encodings bits a ban takes away. */
#define SPLIT_DOWNGRADE_BITS 0x25
#define SPLIT_UPGRADE_BITS 0x18
/* The bits of the smaller character sets an upgrade ban looks for. */
#define SPLIT_SMALL_SET_BITS 0x1A7

/* The ports a WAP push without its own goes from and to. */
#define SPLIT_WAPPUSH_SOURCEPORT 9200
#define SPLIT_WAPPUSH_DESTPORT 2948


/* The text body of the mail that entry qe carries (its HEADER option, a
 * line feed, then text of len bytes) appended to body, with the mail's
 * charcode in *charcode. 0, or -1 when the mail cannot be read or no
 * mail reader is installed. */
int connector_mail_body(QE* qe, const char* text, int len, vbuf_t* body, int* charcode);

/* The body to send qe with on cc for message type msgtype, converted for
 * the connector, into body (emptied first); *charcode receives its
 * charcode and bit 0 of *flags is set when the not-persisted copy was
 * used. 0, or 11 for a body that cannot be sent. */
int cc_get_message_body_to_send(connectorchild_t* cc, QE* qe, int msgtype, vbuf_t* body, int* charcode,
                                int* flags);
/* 1 when connector must not send a Unicode body of charcode, single part
 * after udh, in a smaller set (DISABLE_UCS2_DOWNGRADE). */
int connector_disabled_downgrade(connector_t* connector, int charcode, const udh_t* udh);
/* 1 when a GSM-7 or Latin-1 body received as charcode must not go out as
 * UTF-8 or UTF-16 under the allowed mask (no ENABLE_UCS2_UPGRADE). */
int connector_disabled_upgrade(connector_t* connector, int charcode, uint32_t allowed);

/* Cuts qe into PDUs for cc, appended to pdus (qepdu_t*, the caller frees
 * them, also on error). *event (when given) becomes 7 (REJECT) when the
 * body or the number of parts is refused. Sets the entry's PDUSEQMAX. */
int connector_split(connectorchild_t* cc, pbuf_t* pdus, QE* qe, int* event);
/* Makes part (NULL: none) carry the PDU: MESSAGE becomes its text,
 * CHARCODE its character code, and its header replaces the part's (the
 * header moves out of the PDU); then frees the PDU. The number of text
 * bytes the part got (0 without part). For cutting a received request
 * into one entry per PDU before it is routed. */
int qepdu_to_part(qepdu_t* qepdu, QE* part);
/* Cuts a received request (of the HTTP and SMTP receivers) into one entry per PDU (on connectors with
 * PRE_SPLIT; otherwise the entry is appended unchanged) and appends them
 * to qes: copies of the entry for all but the last PDU, the entry itself
 * last, none with an id. 0, the split's error (the entry stays the
 * caller's, *event may name the log event) or the user's credit refusal. */
int connector_pre_split(connectorchild_t* cc, QE* qe, vbuf_t* sourceaddr, vbuf_t* destaddr, pbuf_t* qes,
                        connector_event_t* event);

ZEK_END_DECLS

#endif
