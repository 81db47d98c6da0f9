/* The layout version of the server's own tables in the global profile's
 * database: the check at every start and the upgrade of an old layout
 * (zekd --upgradedb, or --upgradesql to print the statements).
 *
 * Conventions of this module:
 * - The version is the row "zekschema" of the system table "zeksystem"
 *   (every table name after TABLE_PREFIX). The tables themselves come
 *   from the installation's SQL script; the upgrade only alters existing
 *   tables and drops obsolete ones.
 * - Versions SCHEMA_OLDEST_OK to SCHEMA_CURRENT - 1 run with a warning;
 *   older and newer layouts are refused.
 * - An upgrade runs the steps from the stored version on, each ending by
 *   storing the next version, so a stopped upgrade continues where it
 *   stopped. A critical statement that fails stops it; other statements
 *   may fail (a column that already exists) without effect.
 * - Messages go to standard error and the log as the run modes expect;
 *   statements are run in ISO-8859-1.
 */
#ifndef ZEK_DB_SCHEMA_H
#define ZEK_DB_SCHEMA_H

#include <stdio.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "db/db.h"

ZEK_BEGIN_DECLS

#define SCHEMA_CURRENT 46
#define SCHEMA_OLDEST_OK 39
#define SCHEMA_TABLE "zeksystem"
#define SCHEMA_KEY "zekschema"

/* One upgrade statement. */
typedef struct db_cmd_t {
    int critical; /* 1: a failure stops the upgrade */
    vbuf_t sql;
    DBH* dbh;     /* the handle it runs on (may be NULL for printing) */
} db_cmd_t;

/* What an upgrade run keeps between statements. */
typedef struct schema_runstate_t {
    int forreal;       /* 1: run the statements; 0: print them */
    int result;        /* 0, or the code of the failed critical statement */
    char* failed;      /* copy of that statement; owned */
    FILE* out;         /* where statements and progress are written */
} schema_runstate_t;

/* The stored version of profile's layout, -1 when there is none (no
 * system table, no row, or no result). */
int zek_loadversions(dbprofile_t* profile, int* version);

/* The check at start-up: 0 when the layout may be used (or there is no
 * global profile), -1 (reported) when it may not. Sets
 * globalprofile_schema. */
int zek_versioncheck(void);

/* Brings the global profile's layout up to SCHEMA_CURRENT: forreal 1 runs
 * the statements after the operator's "yes" (asked on in unless
 * zekd.yes_entered style confirmation is given by yes), 0 prints them on
 * out. *any becomes 1 when the stored version is not current. 0 on
 * success; -1 without global profile, without confirmation, or for a
 * layout newer than this server; else the code of the first failed
 * critical statement (14 when it gave no result). */
int zek_upgradeschema(int forreal, int* any, int* yes, FILE* in, FILE* out);

/* The statements that bring version (-1: no row) up to SCHEMA_CURRENT,
 * appended in order to list (db_cmd_t*, owned by the list); dbh may be
 * NULL (the dialect's default words). */
void zek_upgrade_statements(pbuf_t* list, DBH* dbh, int version);

/* Statement builders. */
void zek_append_describe(pbuf_t* list, DBH* dbh, const char* table);
void zek_append_cmd(pbuf_t* list, DBH* dbh, int critical, const char* command, const char* table,
                    const char* arguments);
void zek_set_version(pbuf_t* list, DBH* dbh, const char* keyname, int version);
/* Runs (or prints) one statement unless a critical one failed before. */
void zek_runsql(db_cmd_t* cmd, schema_runstate_t* state);
void db_cmd_free(db_cmd_t* cmd);

/* The refusal and warning texts (written through pipelog or the log). */
void zek_unknown_schema(const char* profile);
void zek_schematooold(const char* profile, int found, int wanted);
void zek_schematoonew(const char* profile, int found, int wanted);
void zek_schema_old_but_ok(const char* profile, int found, int wanted);

ZEK_END_DECLS

#endif
