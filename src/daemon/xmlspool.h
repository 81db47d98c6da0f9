/* The XML export and import of the stores: the run mode --exportxml
 * writes every stored queue entry, delivery-report record, source-address
 * session and keyword session into "zek.xml" in the current directory,
 * and --importxml reads such a file back into the stores of this
 * installation.
 *
 * The file: "<zek>" on its own line, the "qe", "dlr", "sat" and
 * "keywordsession" elements in that order, each a start tag, one line per
 * field (store/xmlfields.h) and an end tag, then "</zek>".
 *
 * Conventions of this module:
 * - The export never overwrites: "zek.xml" is created with O_EXCL and
 *   mode 0600, and a file it could not write completely is removed.
 * - The import reads the file with libxml2 without network access, DTD
 *   loading or entity substitution, and checks the whole file before it
 *   stores anything: a parse error, an entity reference, a root other
 *   than "zek", a "sat" of an unknown pool, a "set" without key or value,
 *   bad hexadecimal or an integer field that is no number is logged with
 *   its element and line, and the import ends with every store unchanged.
 *   A partial import would queue the same messages again on a retry.
 * - Each record is handed to its layer as an xmlrecord_t: its fields in
 *   file order, texts already decoded (encoding='hex' is honoured on
 *   every field), integer fields already checked. The records whose
 *   types belong to the layers above this one (delivery reports, keyword
 *   sessions, queue insertion) are read and written through
 *   xmlspool_hooks_t, installed by those layers.
 */
#ifndef ZEK_DAEMON_XMLSPOOL_H
#define ZEK_DAEMON_XMLSPOOL_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

#define XMLSPOOL_FILE "zek.xml"

/* One field element of a record. */
typedef struct xmlfield_t {
    const char* name;                  /* the element name */
    const char* value;                 /* its text, decoded; "" when none */
    int length;                        /* bytes of value (it may hold zero bytes) */
    int hastext;                       /* 1 when the element had text */
    int line;                          /* its line in the file */
    const struct xmlfield_t* children; /* the fields of a "set"; NULL otherwise */
    int nchildren;
} xmlfield_t;

/* One record element. */
typedef struct xmlrecord_t {
    const char* kind; /* "qe", "dlr", "sat" or "keywordsession" */
    int line;
    const xmlfield_t* fields;
    int nfields;
} xmlrecord_t;

/* The import state. */
typedef struct persist_xmlinfo_t {
    time_t now; /* when the import started */
} persist_xmlinfo_t;

/* What the layers above this one read and write. An empty export slot
 * writes nothing of its kind; an empty import slot makes records of its
 * kind fail the import. */
typedef struct xmlspool_hooks_t {
    void (*dlr_export)(FILE* fp);
    void (*kwsession_export)(FILE* fp);
    /* Routes and stores an imported queue entry, which it takes over;
     * below 0 when it could not. */
    int (*queues_insert)(QE* qe);
    /* Stores one record; 0, or -1 when it could not. */
    int (*dlr_import)(const xmlrecord_t* record, const persist_xmlinfo_t* info);
    int (*kwsession_import)(const xmlrecord_t* record, const persist_xmlinfo_t* info);
} xmlspool_hooks_t;

/* Copies the non-empty slots; NULL empties them. At set-up. */
void xmlspool_hooks_install(const xmlspool_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const xmlspool_hooks_t* xmlspool_get_hooks(void);

/* The run modes' work: 0, or 1 when the mode failed. */
int export_spool(void);
int persist_importxml(void);

/* Field readers for the layers' importers. The integer fields were
 * checked before any record is handed over: an empty one is 0. */
int64_t xmlfield_int64(const xmlfield_t* field);
int xmlfield_int(const xmlfield_t* field);
/* A copy of the text up to its first zero byte (zek_malloc); NULL when
 * the element had no text. */
char* xmlfield_strdup(const xmlfield_t* field);
/* Replaces the buffer's contents with the text. */
void xmlfield_tovbuf(const xmlfield_t* field, vbuf_t* buf);
/* The same into a buffer made on demand (*buf NULL); nothing when the
 * element had no text. */
void xmlfield_tovbufp(const xmlfield_t* field, vbuf_t** buf);

ZEK_END_DECLS

#endif
