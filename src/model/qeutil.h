/* Operations on a whole queue entry that the drivers and the connector
 * framework share: an independent copy, the end time, the data coding
 * scheme (DCS) to send with and the reading of a received one, the choice
 * between an incoming and a configured character set, and the text block
 * handed to external programs.
 *
 * Conventions of this module:
 * - The DCS calculation and the text block need settings and decisions of
 *   the connector that sends the entry. The connector framework installs
 *   them at set-up as a table of services (qe_ctservices_install); until then,
 *   and for every empty slot, the entry's own options stand in: nothing
 *   is forced, rewritten or converted.
 * - The text block is a sequence of lines, each the key number in
 *   decimal, a tab and the value, separated by line feeds and ended by
 *   one. Binary values are written in hexadecimal; a text value holding a
 *   line feed, carriage return or tab cannot be written without forging
 *   lines and is left out (logged as a warning). Building the block never
 *   changes the entry.
 */
#ifndef ZEK_MODEL_QEUTIL_H
#define ZEK_MODEL_QEUTIL_H

#include <stdarg.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The working view of a connector instance thread (connector framework). */
typedef struct connectorthread_t connectorthread_t;

/* qe_ctsettings_t.flags: the connector flags the helpers read. */
#define QE_CT_CDMA 0x01
#define QE_CT_USESUBUNIT 0x02
#define QE_CT_USE_DCS4_FOR_8BIT 0x04
#define QE_CT_SYSTEM_OPTIONS 0x08
#define QE_CT_ALLOW_CUSTOM_OPTIONS_OUT 0x10
#define QE_CT_PRESERVESAR 0x20

/* What the helpers need of the connector of an instance thread. */
typedef struct qe_ctsettings_t {
    const char* logname; /* the instance's name in log lines */
    int protocol;        /* protocol number of the connector */
    int force_dcs;       /* FORCE_DCS; below 0 unset */
    int force_dcs_text;  /* FORCE_DCS_TEXT; below 0 unset */
    int dcs_for_ia5;     /* DCS_FOR_IA5 */
    int dcs_for_latin1;  /* DCS_FOR_LATIN1 */
    int flags;           /* QE_CT_* */
} qe_ctsettings_t;

/* The connector framework's services, one slot each. */
typedef struct qe_ctservices_t {
    void (*settings)(connectorthread_t* ct, qe_ctsettings_t* settings);
    /* A line in the connector's log when its level admits it. */
    void (*log)(connectorthread_t* ct, int level, const char* fmt, va_list ap);
    /* KEYWORD as the connector rewrites it: a heap text (zek_free) and
     * its length, NULL when the entry has none. */
    char* (*getkeyword)(connectorthread_t* ct, QE* qe, int* keylen);
    /* Type of number and numbering plan for the source (sourcedest 0) or
     * destination (1) address in direction inout (0 in, 1 out); -1 none. */
    int (*getaddrton)(connectorthread_t* ct, QE* qe, int sourcedest, int inout, const char* addr);
    int (*getaddrnpi)(connectorthread_t* ct, QE* qe, int sourcedest, int inout, const char* addr);
    /* The report request for the outgoing message. */
    int (*dlrvalue)(connectorthread_t* ct, QE* qe, const vbuf_t* sourceaddr, const vbuf_t* destaddr);
    int (*getprotocolid)(connectorthread_t* ct, QE* qe, int defval);
    /* VP as the connector limits it; INT_MIN when unset. */
    int (*get_vp)(connectorthread_t* ct, QE* qe);
    /* The character code of the entry's text. */
    int (*getcharcode)(connectorthread_t* ct, QE* qe);
    /* Converts MESSAGE from src_charcode for sending into out (emptied
     * first); *dest_charcode receives the code used. */
    void (*formatmessage_out)(connectorthread_t* ct, QE* qe, int src_charcode, int* dest_charcode, vbuf_t* out);
} qe_ctservices_t;

/* Copies the non-empty slots (base/hooks.h); NULL empties them. */
void qe_ctservices_install(const qe_ctservices_t* services);
/* The table as installed; at set-up, for the check of the wiring. */
const qe_ctservices_t* qe_get_ctservices(void);

/* A new entry living independently of qe, with the same options but no
 * id, MMS data, URL, mail domain, preferred route or fetch mark; part
 * lists, callbacks, delivery-report data and proxy data are shared
 * (qe_share). NULL for NULL. */
QE* qe_duplicate(const QE* qe);
/* ENDSECS and ENDMSECS become the current time (offset clock). */
void qe_addendtime(QE* qe);
/* The DCS byte to send qe with on ct when its text goes out in charcode;
 * -1 for a NULL entry. */
int qe_calculate_dcs(connectorthread_t* ct, QE* qe, int charcode);
/* Reads a received DCS (0 to 255) into MSGCLASS, CHARCODE, ORIGINAL_DCS
 * and ORIGINAL_CHARCODE; returns the character code it implies, 0 when
 * none (and for a value outside 0 to 255, which changes nothing). */
int qe_parsedcs(QE* qe, int dcs);
/* text_charcode where a configured text code may replace the message's,
 * else charcode. */
int charcode_other(int charcode, int text_charcode);
/* Renders the text block of qe for an external program into vbuf
 * (emptied first); sourceaddr and destaddr are formatted for the
 * connector. */
void qe_print(connectorthread_t* ct, QE* qe, vbuf_t* vbuf, const vbuf_t* sourceaddr, const vbuf_t* destaddr);
/* A block line when text is not empty (and holds no line feed, carriage
 * return or tab). */
void qe_appendnotnull(vbuf_t* vbuf, int key, const char* text);
/* A block line with the decimal value when it differs from defval. */
void qe_appendnotdefault(vbuf_t* vbuf, int key, int64_t value, int64_t defval);

ZEK_END_DECLS

#endif
