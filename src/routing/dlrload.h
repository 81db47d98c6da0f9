/* Loading and export of delivery-report records: the stored records and
 * the legacy "dlr-" files read at start, and the XML export and import of
 * the spool.
 */
#ifndef ZEK_ROUTING_DLRLOAD_H
#define ZEK_ROUTING_DLRLOAD_H

#include <stdio.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "routing/dlrtype.h"

ZEK_BEGIN_DECLS

/* Loads the stored records (read-only when convert is 0), then the queued
 * legacy files: 0, or -1 when the store could not be loaded. */
int dlr_import(int convert);
/* Queues a legacy "dlr-" file for loading (loads it at once after
 * dlr_import ran). */
void dlr_load(const char* path, void* dirinfo);
/* Writes every indexed record as an XML element: the records indexed
 * when it starts, less those removed before they are written. The id
 * index is held while a slice of records is rendered, never across a
 * write to the file. */
void dlr_export(FILE* file);
/* Appends the record to out as one "dlr" element of the XML export;
 * dlr_export writes every held record so. */
void dlr_export_one(vbuf_t* out, const dlr_t* dlr);
/* The XML records of the spool export (daemon/xmlspool.h), a later
 * layer: named here before use, so that C sees one type everywhere. */
struct xmlrecord_t;
struct persist_xmlinfo_t;
/* Keeps and stores a record read from an XML "dlr" element. A record
 * without id (the store key) or whose id is held already is dropped with
 * a log line (0); -1 when it could not be stored. */
int dlr_import_xml(const struct xmlrecord_t* record, const struct persist_xmlinfo_t* info);
/* The legacy loaders. */
void dlrs_load(const char* path);
dlr_t* dlr_do_load(dlr_fileinfo_t* fileinfo);

ZEK_END_DECLS

#endif
