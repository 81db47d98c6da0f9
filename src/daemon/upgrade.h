/* The run modes --upgradedb and --upgradesql, as the server's start-up
 * calls them. Both modes end the program with exit status 1, also on
 * success, after one closing line on standard error.
 */
#ifndef ZEK_DAEMON_UPGRADE_H
#define ZEK_DAEMON_UPGRADE_H

#include "base/zekdefs.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

/* Runs the upgrade of the configured DBPROFILE (printing only in
 * --upgradesql) and writes the closing line. Returns the upgrade's
 * result; a missing or unknown DBPROFILE gives -1. */
int zekd_schema_upgrade(dynconf3_t* conf);

ZEK_END_DECLS

#endif
