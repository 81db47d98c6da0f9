/* Loading and flushing of the queues: the plain-text queue file
 * "queues.dat" (and the "qe-" spool files) read once and queued, the
 * entries the message store hands back at start-up, and the emptying of
 * every queue at shutdown. What becomes of each stored message is
 * decided here: queued on its connector, orphaned, or saved with the
 * parts held for joining. The framework reaches the start-up load and
 * the shutdown flush through connector_road_queuefile_t; the spool, the
 * XML import and the message store are given their readers directly
 * (road_queuefile_install).
 *
 * Queue file: one option per line, "KEY VALUE" (the decimal XLP keyword
 * number, white space, one token; the rest of the line is ignored);
 * lines of another form are skipped; an empty line ends an entry, and so
 * does the end of the file. Keys 5, 11, 115, 116, 171 and 14 (UDH) carry
 * hexadecimal of at most QUEUEFILE_MAX_HEX bytes decoded, 16 (MESSAGE)
 * hexadecimal of any length; 25, 61 and 118 replace the defaults of a new
 * entry; any other key is an integer when its value is a whole decimal
 * number inside the int range (its two ends excluded), else text.
 *
 * Conventions of this module:
 * - Nothing accepted is lost: an entry without route becomes an orphan,
 *   saved; a file holding an entry that could not be saved is kept as
 *   "<name>.failed" instead of being deleted.
 * - A stop keeps every stored entry stored (entries are released with
 *   qe_free2(qe, 0)); with the flush flag unsaved entries are saved first.
 */
#ifndef ZEK_ROAD_ROADQUEUEFILE_H
#define ZEK_ROAD_ROADQUEUEFILE_H

#include "base/zekdefs.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The queue file in the installation directory. */
#define QUEUEFILE_NAME "queues.dat"
/* The suffix of a file kept because an entry could not be saved. */
#define QUEUEFILE_FAILED_SUFFIX ".failed"
/* The most bytes a hexadecimal value of a text key decodes to. */
#define QUEUEFILE_MAX_HEX 511

/* The spool directory record of the spool loader (counted per entry). */
typedef struct dirinfo_t dirinfo_t;

/* Loads "queues.dat" of the installation directory and deletes it. 0. */
int queues_load(void);
/* Loads one queue file (dir NULL: name is the path): the number of
 * entries queued on a connector; 0 when the file does not exist. */
int queues_loadfile(const char* dir, const char* name, dirinfo_t* dirinfo);
/* Routes a loaded entry again from its CONNECTOR and queues it, saved:
 * 1 queued, 0 made an orphan, -1 it could not be saved (freed). */
int queues_insert(QE* qe);
/* Queues an entry the store handed back on the connector of that name
 * without routing (save: the save flag, NULL for 0); orphans it when the
 * connector is unknown; drops a login. An entry that waited for routing
 * (QE_FLAG_UNROUTED) goes back on the list of that connector's routing
 * worker, or to the orphan queue when the connector has none. 0. */
int connector_load_one(QE* qe, const char* connectorname, void* save);
/* Empties every queue (and the orphans) at shutdown, saving each entry
 * first with flush set; the lists are destroyed. */
void queues_flush(int flush);
/* Installs the loading and flushing: the framework's record, the spool's
 * reader of queue files, the XML import's insertion and the message
 * store's hand-back of loaded entries. At set-up. */
void road_queuefile_install(void);

ZEK_END_DECLS

#endif
