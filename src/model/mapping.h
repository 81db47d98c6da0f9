/* Text mapping and keyword parsing: two small text tools that connectors
 * apply to message bodies.
 *
 * A mapping file (connector key MAPPING) lists byte sequences to replace
 * in message text, one table for messages coming in (IN) and one for
 * messages going out (OUT):
 *
 *     IN <
 *     41 42                  # A becomes B
 *     "x" "yz"
 *     C3,A9 "e"
 *     20,"ab" ""             # " ab" is deleted
 *     >
 *
 * A block starts with "IN <" or "OUT <" and ends with a line ">". Every
 * line inside is an entry: a source token, white space, a target token,
 * anything after further white space ignored. A token is text in double
 * quotes, taken byte for byte up to the closing quote, or bytes in
 * hexadecimal, two digits each, separated by commas, optionally followed
 * by a comma and a quoted text. Tokens end at white space, so a blank or
 * a number sign is given in hexadecimal (20, 23). The source gives at
 * least one byte; an empty target deletes the source. A later block of
 * the same direction replaces an earlier one. A file is all or nothing:
 * any error yields no mapping.
 *
 * Keyword parsing splits a received text by a template of XLP keyword
 * names, each followed by one separator character (PARSEMESSAGE, such as
 * "KEYWORD MESSAGE"), into options: each field goes to the option whose
 * keyword stands at the same place in the template.
 *
 * Mappings are read-only once loaded and may be used from any thread.
 */
#ifndef ZEK_MODEL_MAPPING_H
#define ZEK_MODEL_MAPPING_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

typedef enum mappingtype_t {
    MAPPINGTYPE_NONE = 0,
    MAPPINGTYPE_IN = 1,
    MAPPINGTYPE_OUT = 2,
} mappingtype_t;

typedef struct mappingentry_t {
    vbuf_t in;  /* the bytes to look for; never empty */
    vbuf_t out; /* the bytes put in their place; may be empty */
} mappingentry_t;

typedef struct mapping_t {
    pbuf_t* in;  /* mappingentry_t*, owned; NULL without an IN block */
    pbuf_t* out; /* the same for OUT */
} mapping_t;

/* Longest keyword name parse_getkeyword stores; its buffer holds one
 * byte more. */
#define PARSE_KEYWORD_MAX 256

/* Reads a mapping file (absolute, or relative to the installation
 * directory); NULL for a NULL name or any error. */
mapping_t* mapping_load(const char* filename);
/* Appends source to target with the replacements of the IN (1) or OUT
 * (2) table: at each position the first entry in file order that matches
 * wins; replacements are not applied to their own output. Returns the
 * target's length, or -1 (nothing appended) for a NULL mapping, another
 * type, or an empty or missing table. */
int mapping_apply(const mapping_t* mapping, int type, const vbuf_t* source, vbuf_t* target);
/* NULL is allowed. */
void mapping_free(mapping_t* mapping);

/* Fills oh from the message text by the template (see above); charcode
 * is that of the text: with 3 (Latin-1) control characters, and white
 * space where the separator is a blank, also end a field; with 1 (GSM) a
 * line feed where the separator is a blank. KEYWORD is cut to kwmaxlen
 * and stays at the front of MESSAGE, which takes the rest of the text;
 * ORIGIN is consumed and not stored; names that are no keyword are
 * skipped. Nothing for a NULL template or message. */
void parse_message(xlp_oh_t* oh, const char* tmpl, const char* message, int msglen, int kwmaxlen, int charcode);
/* Copies the next name (letters and digits, at most PARSE_KEYWORD_MAX)
 * into name and the character after it into *separator; returns the
 * position after the separator, or NULL when the template ended (name
 * may still be set) or was empty. */
const char* parse_getkeyword(const char* pos, char* name, char* separator);

ZEK_END_DECLS

#endif
