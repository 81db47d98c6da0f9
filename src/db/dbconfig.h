/* Configuration kept in the database: connector, plug-in and
 * source-address pool sections and general keys held in the tables
 * cfg_connectors, cfg_connectoroptions, cfg_plugins, cfg_satpools and
 * cfg_general of the global database profile.
 *
 * With DBCONFIG set, every start and refresh exports those tables into
 * configuration files under "dbconfig" in the installation directory,
 * one directory per export named after the newest `updated` value
 * (YYYY-MM-DD_hh:mm:ss, local time), and reads them into the
 * configuration being built. The link "dbconfig/lastok" names the last
 * export that gave a working set of connectors; it is the fallback when a
 * newer export does not work. --initdbconfig copies the sections of the
 * files into the tables.
 *
 * Conventions of this module:
 * - An export is written into a temporary directory and renamed into
 *   place only when complete, so a directory named after a time is always
 *   a whole export; a failed export leaves nothing. An existing export of
 *   the same time is used again unchanged. "dbconfig" and the exports are
 *   private to the server (mode 0700).
 * - A row whose name, key or value holds a line break, or a section name
 *   or key holding "<" or ">", would write configuration lines of its
 *   own: the export fails with an ERROR naming the table and the row.
 * - "lastok" is replaced by renaming a new link over it, so it always
 *   names a directory.
 * - All of it runs on the thread that builds a configuration (start-up,
 *   refresh), one at a time.
 */
#ifndef ZEK_DB_DBCONFIG_H
#define ZEK_DB_DBCONFIG_H

#include <dirent.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

/* The directory of the exports, below the installation directory, and
 * its links. */
#define DBCONFIG_DIR "dbconfig"
#define DBCONFIG_LASTOK "lastok"
#define DBCONFIG_CURRENT "current"

/* Results of dynconf_load_from_db. */
#define DBCONFIG_NO_DATABASE 14

/* Creates plug-ins, pools and connectors from a configuration (the
 * server's update_connectors_and_deps); 0 on success. */
typedef int (*dynconf_create_func_t)(dynconf3_t* conf, int update, int testonly, int init_db);

/* Exports the tables when they changed; name (emptied first) receives the
 * export directory's name, or stays empty when the tables hold no row.
 * 0 on success; DBCONFIG_NO_DATABASE without global profile or when a
 * table cannot be read; -1 when a directory or file cannot be made or a
 * query fails. */
int dynconf_load_from_db(vbuf_t* name);
/* Reads the configuration files of dbconfig/<name> (or, for a NULL or
 * empty name or when that cannot be opened, of dbconfig/lastok) into
 * conf. 0, the parser's result, or -1 when neither can be opened although
 * a name was given. */
int dynconf_read_dbconfig(dynconf3_t* conf, const char* name);
/* Parses every "*.cfg" file of the open directory at path into conf, in
 * listing order; the first non-zero parser result, else 0. */
int dynconf_parsedir(dynconf3_t* conf, DIR* directory, const char* path);
/* Points dbconfig/lastok at the export name. */
void dynconf_update_lastok(const char* name);
/* Removes the link dbconfig/current. */
void dynconf_remove_current(void);
/* The --initdbconfig run mode: writes the CONNECTOR, PLUGIN and SATPOOL
 * sections of conf into the tables; 0, or -1 without global profile. */
int dynconf_init_dbconfig(dynconf3_t* conf);

/* Creates the connectors of conf through create, with the configuration
 * kept in the database when DBCONFIG is set: exports it, reads it into
 * conf and creates; when that fails, removes "current", reads "lastok"
 * into conf and creates again; on success points "lastok" at the export
 * and records it in the system table. The result of the export when it
 * failed, else that of the creation. */
int dynconf_update_connectors(dynconf3_t* conf, int update, int testonly, int init_db, dynconf_create_func_t create);

ZEK_END_DECLS

#endif
