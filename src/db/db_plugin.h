/* The plug-in database driver: a profile that names a PLUGIN hands every
 * database operation to that plug-in, which does the real work through
 * its database functions (numbers 20 to 25).
 *
 * The plug-in framework is a later layer of the server: it installs the
 * hooks below at set-up (db_plugin_hooks_install), and the driver reaches
 * plug-ins only through them. Without hooks no plug-in is found, so such
 * a profile fails to open.
 *
 * Conventions of this module:
 * - A request (db_pluginrequest_t) belongs to the driver: the hook reads
 *   it during the call and keeps nothing of it. Its strings are copies of
 *   the profile's connection fields, freed after the call.
 * - A response is made by the hook with zek_calloc and freed by the driver
 *   (db_pluginresponse_free), together with its rows (db_row_t), its
 *   column names (char*, in a list made with the NULL release function)
 *   and its error message, all allocated through the memory wrappers.
 * - Result cells are converted from the profile's character code to the
 *   caller's, as the MySQL driver does; they are never logged.
 */
#ifndef ZEK_DB_DB_PLUGIN_H
#define ZEK_DB_DB_PLUGIN_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "db/db.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* The plug-in functions of a database profile. */
#define DB_PLUGIN_INIT 20
#define DB_PLUGIN_CLOSE 21
#define DB_PLUGIN_EXEC 22
#define DB_PLUGIN_APPENDQUOTED 23
#define DB_PLUGIN_APPENDSQL 24
#define DB_PLUGIN_APPENDID 25

/* A plug-in call that its plug-in asks to repeat on a fresh connection. */
#define DB_PLUGIN_RECONNECT (-3)

/* Records of the plug-in framework, known here only by name. */
typedef struct pluginq_t pluginq_t;                     /* work queue and hooks */
typedef struct http_pluginconfig_t http_pluginconfig_t; /* a configured plug-in */

/* DBH.dbh of a profile served by a plug-in. */
typedef struct db_plugin_t {
    pluginq_t* plugin;                 /* the plug-in's work queue */
    void* handle;                      /* the plug-in's connection handle */
    http_pluginconfig_t* pluginconfig; /* the plug-in */
} db_plugin_t;

/* A result row delivered by a plug-in. */
typedef struct db_row_t {
    pbuf_t* fields; /* vbuf_t* cells, owned */
} db_row_t;

/* One call of a database function. */
typedef struct db_pluginrequest_t {
    int function;                /* DB_PLUGIN_* */
    void* handle;                /* the plug-in's connection handle */
    pbuf_t* strings;             /* char*: host, database, user, password,
                                    and for db_appendid the table name */
    vbuf_t* vbuf;                /* the SQL text, or the text to append to */
    const xlp_option_t* option;  /* the option to quote */
    int value1;                  /* the port; the value type to quote; the
                                    dialect word */
} db_pluginrequest_t;

/* The plug-in's answer. */
typedef struct db_pluginresponse_t {
    int result;         /* 0: opened (20); the statement's status (22) */
    int errorcode;
    char* errormessage; /* owned */
    int value1;         /* 20: the database's character code (0: ISO-8859-1);
                           22: rows */
    int value2;         /* 22: columns */
    int value3;         /* 22: last insert id */
    void* handle;       /* 20: the connection; 22: a new one, or NULL */
    pbuf_t* data;       /* 22: db_row_t*, owned */
    pbuf_t* data2;      /* 22: column names (char*), owned */
} db_pluginresponse_t;

/* What the plug-in framework provides (base/hooks.h). */
typedef struct db_plugin_hooks_t {
    /* The configured plug-in of that name, or NULL. */
    http_pluginconfig_t* (*find)(const char* name);
    /* Its work queue. */
    pluginq_t* (*queue)(http_pluginconfig_t* plugin);
    /* 1 when the plug-in provides the function. */
    int (*have)(http_pluginconfig_t* plugin, int function);
    /* Calls the function named by the request; the call's result (0 when
     * the plug-in lacks the function, 17 when it is unavailable). A
     * response, when the plug-in gives one, is left in *response. */
    int (*call)(http_pluginconfig_t* plugin, db_pluginrequest_t* request, db_pluginresponse_t** response);
} db_plugin_hooks_t;

/* Copies the non-empty slots; NULL empties them. */
void db_plugin_hooks_install(const db_plugin_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const db_plugin_hooks_t* db_plugin_get_hooks(void);

/* Fills all six operation slots of the profile. */
void db_plugin_register(dbprofile_t* profile);
int db_plugin_init(DBH* dbh);
void db_plugin_close(DBH* dbh);
int db_plugin_exec(DBH* dbh, const vbuf_t* sql, int charset, int* err);
void db_plugin_appendquoted(DBH* dbh, vbuf_t* sql, const xlp_option_t* option, int valuetype);
int db_plugin_appendsql(DBH* dbh, vbuf_t* sql, int word);
void db_plugin_appendid(DBH* dbh, vbuf_t* sql, const char* table);

/* Rows for plug-ins that build result sets: an empty row, whose cells are
 * freed with it. */
db_row_t* db_row_create(void);
void db_row_free(db_row_t* row);
/* Frees a response with everything it holds; NULL is ignored. */
void db_pluginresponse_free(db_pluginresponse_t* response);

ZEK_END_DECLS

#endif
