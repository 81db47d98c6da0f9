/* Message text of a connector: the conversion of received text into the
 * entry's MESSAGE and CHARCODE, and of the entry's text into the encoding
 * a connector sends; the quoted reply, the text mapping and REGEXP_MESSAGE
 * on the way; the keyword to send.
 *
 * Conventions of this module:
 * - Conversions go through recode (road/roadrecode.h) and the
 *   conversions of base/charset; everything appended after the body (line
 *   feeds, separator, quoted reply) is written in the body's charcode, so
 *   one message never mixes two encodings.
 * - A mapping or substitution replaces the text only when it applied.
 * - Text that no allowed encoding can take is kept as it came, with its
 *   charcode, rather than emptied.
 * - The connector's settings are read while the configuration cannot
 *   change; its flag words under `flaglock`.
 */
#ifndef ZEK_ROAD_ROADTEXT_H
#define ZEK_ROAD_ROADTEXT_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Option keys of the text that have no QE_KEY_ name. */
#define TEXT_KEY_QUOTEDREPLY_SEPARATOR 157

/* The encodings a received text may be stored in: GSM, UTF-8, UTF-16
 * and ISO-8859-1. */
#define TEXT_ENCODINGS_IN 0x39

/* Separator of a quoted reply when the connector names none. */
#define TEXT_QUOTEDREPLY_SEPARATOR "--- Original message below ---"

/* Converts received text for storing: sets the entry's CHARCODE and
 * MESSAGE and returns the stored length. */
int connector_formatmessage_in(connectorchild_t* cc, QE* qe, const char* text, int len);
/* Converts the entry's text, of src_charcode, for sending into out
 * (emptied first); *dest_charcode receives its charcode. */
void connector_formatmessage_out(connectorchild_t* cc, QE* qe, int src_charcode, int* dest_charcode, vbuf_t* out);
/* The conversion under both: text of source charcode into out (emptied
 * first) under the allowed encodings in direction (1 in, 2 out); target
 * is the charcode of a forced MESSAGE. Returns out's charcode. */
int connector_formatmessage2(connector_t* connector, QE* qe, int source, int target, int allowed, int direction,
                             const char* text, int len, vbuf_t* out);
/* The entry's CHARCODE, else the global DEFAULT_CHARCODE_TEXT. */
int connector_getcharcode(connector_t* connector, QE* qe);
/* The entry's KEYWORD after REGEXP_KEYWORD and the outgoing mapping, as a
 * new text (zek_free) with its length in *len; NULL without KEYWORD. */
char* connector_getkeyword(connector_t* connector, QE* qe, int* len);
/* Installs the text services of the entries' sending: the keyword, the
 * character set and the body of an entry for a thread's connector
 * (model/qeutil.h). At set-up. */
void road_text_install(void);

ZEK_END_DECLS

#endif
