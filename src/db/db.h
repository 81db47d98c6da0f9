/* Database profiles: every DB section of the configuration is a named
 * connection description with a pool of handles and the operation table
 * of its driver. The server's own tables are reached through the profile
 * named by DBPROFILE; connectors, plug-ins and stores may name others.
 * This module keeps the profiles and the registry of driver types, runs
 * statements through the driver, holds result sets, and builds SQL text
 * portably: table prefix, quoting of literals, dialect words.
 *
 * Conventions of this module:
 * - Every table name goes through db_appendtablename and every literal
 *   through the quoting functions, which escape by the profile's driver:
 *   no text from outside can change what a statement does.
 * - A statement is written to the profile's own log file ("db." and the
 *   profile name) only while the general level is DEBUG2, and of a result
 *   only its return code, insert id and row count, never its rows.
 *   Statements in any log line, the profiling file included, show
 *   password literals as '****' (daemon/sqllog.h).
 * - Profiles are made at start-up and live until db_destroy; a refresh
 *   changes their connection fields and instance counts and adds profiles
 *   for new sections, never removes one. The profile list has a lock of
 *   its own, so look-ups may run while a refresh appends.
 * - Handles are made on first demand by the profile's pool ("db." and the
 *   profile name, so that no pool of another kind can take its name) and
 *   used by one thread at a time.
 * - Lock order: pool lock, then a handle's lock, then the profile lock.
 * - Result sets handed to a caller belong to the caller (dbresult_free).
 * - Character codes are those of base/charset.h: 3 ISO-8859-1, 32 UTF-8,
 *   0 not set (read as ISO-8859-1).
 * - Every wait on the database is bounded: CONNECT_TIMEOUT, READ_TIMEOUT
 *   and WRITE_TIMEOUT of the section (seconds, DB_*_TIMEOUT_DEFAULT when
 *   not set, at most DB_TIMEOUT_MAX) limit a connect and each read and
 *   write of a statement. A database that stops answering fails the
 *   statement instead of holding its caller.
 */
#ifndef ZEK_DB_DB_H
#define ZEK_DB_DB_H

#include <stdint.h>
#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/pool.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "db/service.h"
#include "model/dynconf3.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

typedef enum db_type_t {
    DB_TYPE_MYSQL = 0,
    DB_TYPE_MONGODB = 1,
} db_type_t;

typedef enum db_state_t {
    DB_STATE_CLOSED = 0,
    DB_STATE_BOUND = 1,
    DB_STATE_ERROR = 2,
} db_state_t;

/* Time-outs of a profile in seconds when its section sets none, and the
 * longest a section may set. */
#define DB_CONNECT_TIMEOUT_DEFAULT 10
#define DB_READ_TIMEOUT_DEFAULT 60
#define DB_WRITE_TIMEOUT_DEFAULT 60
#define DB_TIMEOUT_MAX 86400

/* DBH.flags: the connection must be reopened before its next use. */
#define DBH_FLAG_RELOAD 0x01

/* Dialect words of db_appendsql. */
#define DB_SQL_DESCRIBE 1
#define DB_SQL_DATETIME 2
#define DB_SQL_VARCHAR 3

typedef struct dbprofile_t dbprofile_t;
typedef struct DBH DBH;
typedef struct dbresult_t dbresult_t;

/* The driver's operations; a NULL slot means the default named at the
 * function that uses it. */
typedef int (*db_func_init_t)(DBH* dbh);
typedef void (*db_func_appendquoted_t)(DBH* dbh, vbuf_t* sql, const xlp_option_t* option, int valuetype);
typedef int (*db_func_appendsql_t)(DBH* dbh, vbuf_t* sql, int word);
typedef void (*db_func_appendid_t)(DBH* dbh, vbuf_t* sql, const char* table);
typedef void (*db_func_close_t)(DBH* dbh);
typedef int (*db_func_exec_t)(DBH* dbh, const vbuf_t* sql, int charset, int* err);

/* One DB section. */
struct dbprofile_t {
    db_type_t type;
    int instances;      /* INSTANCES: the most handles */
    int charset;        /* of the database side; set by the driver */
    int write_concern;  /* set by no operation */
    int schema_version; /* set by no operation */
    char* dbtype;       /* the TYPE text */
    char* name;         /* the section name */
    char* host;
    char* dbname;
    char* username;
    char* password;
    char* socket;       /* SOCKET: a local socket path */
    char* pluginname;   /* PLUGIN: the plug-in that serves the profile */
    char* replicaname;  /* set by no operation */
    mutex_t* lock;      /* guards the connection fields and charset */
    pbuf_t* addresses;  /* url_t*, tried in order */
    vbuf_t port;        /* decimal text */
    pool_t* dbhs;       /* the handles */
    db_func_init_t func_init;
    db_func_appendquoted_t func_appendquoted;
    db_func_appendsql_t func_appendsql;
    db_func_appendid_t func_appendid;
    db_func_close_t func_close;
    db_func_exec_t func_exec;
    char* credit_service_name; /* CREDIT_SERVICE */
    int connect_timeout; /* CONNECT_TIMEOUT: seconds for a connect and its
                            greeting */
    int read_timeout;    /* READ_TIMEOUT: seconds for each read */
    int write_timeout;   /* WRITE_TIMEOUT: seconds for each write */
};

/* One handle of a profile. */
struct DBH {
    dbprofile_t* profile;
    int instance;         /* handles the pool held when this one was made */
    int flags;            /* DBH_FLAG_RELOAD */
    db_state_t state;
    void* dbh;            /* the driver's connection object */
    dbresult_t* dbresult; /* of the last statement, until handed out */
    mutex_t* lock;        /* held by the driver while it uses the connection */
    time_t opened_at;     /* last successful connect */
};

/* A result set. */
struct dbresult_t {
    int64_t lastid;  /* id generated by the last insert, 0 when none */
    int currow;      /* next row for dbresult_fetchrow */
    int err;         /* the driver's error code of the statement */
    int nfields;
    int nrows;
    vbuf_t*** rows;  /* nrows rows of nfields cells; NULL cell: SQL NULL
                        or empty */
    pbuf_t* colnames; /* char*, owned */
    void* rs;        /* the driver's own result while rows are copied */
};

/* Fills the operation table of a profile; called once more with NULL
 * when the registry is cleared, and must then do nothing. */
typedef void (*db_registrar_t)(dbprofile_t* profile);

typedef struct db_registrar_entry_t {
    int type;
    char* dbtype; /* the TYPE text */
    db_registrar_t registrar;
} db_registrar_entry_t;

typedef void (*db_profile_func_t)(dbprofile_t* profile, void* arg);

/* The profile of the server's own tables (DBPROFILE), set at start-up;
 * NULL when there is none. */
extern dbprofile_t* globalprofile;
/* The schema version of the global profile's tables; -1 until read. */
extern int globalprofile_schema;

/* Plugs the database layer into the layers below it: the walk of the
 * db.<name> log files for the time rotation, and the system-table row
 * the configuration store records. Called once at program set-up
 * (base/hooks.h). */
void db_install(void);

/* Registry of driver types. */
void db_add_registrar(int type, const char* dbtype, db_registrar_t registrar);
void db_clear_registrars(void);
/* The driver of a profile that names a PLUGIN, whatever its TYPE: the
 * plug-in driver sets it when its hooks are installed
 * (db_plugin_hooks_install, at program set-up). Without it such a profile
 * gets no operations and cannot open. */
void db_set_plugin_registrar(db_registrar_t registrar);

/* Profiles. */
/* Reads TABLE_PREFIX and makes a profile of every DB section; -1 when any
 * section failed. At start-up only. */
int db_createall(dynconf3_t* conf);
/* Takes the connection settings and instance counts of a new
 * configuration and adds profiles for new sections. */
void db_reloadall(dynconf3_t* conf);
/* Frees every profile and the table prefix; at shutdown, after the pools
 * (a pool still registered is removed here). */
void db_destroy(void);
dbprofile_t* db_findprofile(const char* name);
/* func for every profile, in section order. */
void db_foreachprofile(db_profile_func_t func, void* arg);
/* func for every idle handle now and every busy one as it is released. */
void dbprofile_foreach_instance(dbprofile_t* profile, pool_signal_func_t func, void* arg);
void dbprofile_lock(dbprofile_t* profile);
void dbprofile_unlock(dbprofile_t* profile);
/* The service named by CREDIT_SERVICE, or NULL. */
service_t* db_get_credit_service(dbprofile_t* profile);

/* Steps of making profiles and handles. */
int db_createone(const char* name, conf_section_t* section);
void db_reload_one(const char* name, conf_section_t* section);
/* Sets the connection fields and time-outs from the section; the caller
 * holds the profile lock. A time-out of 0 or above DB_TIMEOUT_MAX is
 * refused with a warning and the default used. */
void dbprofile_set_reloadable_fields(dbprofile_t* profile, conf_section_t* section);
void dbprofile_free(dbprofile_t* profile);
/* Fills the operation table: the plug-in driver for a profile with
 * PLUGIN, else the registrar of the entry. */
void db_registerprofile(dbprofile_t* profile, const db_registrar_entry_t* entry);
DBH* dbh_create(dbprofile_t* profile);
void dbh_init(DBH* dbh);
void db_close(DBH* dbh);
void dbh_free(DBH* dbh);
/* Marks a handle for reopening (a pool signal function). */
void dbh_flag_reload(void* dbh, void* arg);

/* Handles. */
/* A handle of the profile's pool; waits while all are busy. NULL for a
 * NULL profile. */
DBH* dbh_fetch(dbprofile_t* profile);
/* Clears the handle's result set and gives it back; NULL does nothing. */
void dbh_release(DBH* dbh);

/* Statements. */
/* Runs one statement through the driver; the driver's result (0 on
 * success) with the driver's error code in *err. The result set, when
 * the driver made one, stays in dbh->dbresult. */
int db_exec(DBH* dbh, const vbuf_t* sql, int charset, int* err);
/* Runs sql, written in character code charset, and hands out its result
 * set (with err set), or NULL. Cells come in charset. */
dbresult_t* dbh_fetch_sql(DBH* dbh, const vbuf_t* sql, int charset);
/* Runs sql and frees its result. */
void dbh_run_sql(DBH* dbh, const vbuf_t* sql);
/* dbh_fetch_sql on a handle of the profile's pool. */
dbresult_t* db_fetch_sql2(dbprofile_t* profile, const vbuf_t* sql, int charset);
/* db_fetch_sql2 with ISO-8859-1. */
dbresult_t* db_fetch_sql(dbprofile_t* profile, const vbuf_t* sql);
/* 0 when the driver produced a result set, else -1. */
int db_run_sql(dbprofile_t* profile, const vbuf_t* sql);
/* Inserts or updates the row keyname of the system table zeksystem of
 * the global profile (the configuration store's set_system_value);
 * nothing without a global profile or a handle. */
void db_set_system_value(const char* keyname, const char* value);

/* Result sets. */
dbresult_t* dbresult_create(void);
void dbresult_free(dbresult_t* set);
/* The next row (nfields cells) or NULL. */
vbuf_t** dbresult_fetchrow(dbresult_t* set);

/* SQL builders. */
/* The table prefix, then name. */
void db_appendtablename(vbuf_t* sql, const char* name);
/* The option as a literal of valuetype (XLP_TYPE_*), quoted by the
 * profile's driver; an absent or deleted option is NULL for a string and
 * 0 for any other type. dbh may be NULL: built-in quoting. */
void db_appendquoted(DBH* dbh, vbuf_t* sql, const xlp_option_t* option, int valuetype);
/* The built-in quoting: numbers in decimal, a string in single quotes
 * with a backslash before every quote, backslash and NUL (written \0), a
 * time as 'YYYY-MM-DD hh:mm:ss' in local time. */
void db_append_quoted_option(vbuf_t* sql, const xlp_option_t* option, int valuetype);
/* length bytes of text (ISO-8859-1) as a string literal; NULL appends
 * nothing. */
void db_appendstring2(DBH* dbh, vbuf_t* sql, const char* text, int length);
void db_appendstring(DBH* dbh, vbuf_t* sql, const char* text);
/* A dialect word (DB_SQL_*). */
void db_appendsql(DBH* dbh, vbuf_t* sql, int word);
/* An explicit id value for a new row of table, when the driver makes
 * them; otherwise nothing. */
void db_appendid(DBH* dbh, vbuf_t* sql, const char* table);

ZEK_END_DECLS

#endif
