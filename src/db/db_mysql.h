/* The MySQL driver: the operations of every profile whose TYPE is "MYSQL"
 * and that names no PLUGIN, over the MariaDB client library. The
 * handle's dbh is the library's connection object, NULL when not
 * connected.
 *
 * Conventions of this module:
 * - Connections speak UTF-8 (utf8mb4), chosen as a connect option before
 *   connecting, so the server, the library's escaping and the profile's
 *   charset (32 once connected) agree. Literals are converted from
 *   ISO-8859-1 to that character set and then escaped by the library for
 *   the connection, which honours the server's SQL mode.
 * - A connection that uses TLS verifies the server's certificate.
 * - Every connection has the profile's connect, read and write time-outs
 *   and refuses LOAD DATA LOCAL: no server can make it send a file.
 * - A statement that meets a time-out fails and is not run again (the
 *   server may have carried it out); its connection is closed, and the
 *   next statement connects through the address walk. The line that
 *   reports it names the profile and the endpoint.
 * - Connect log lines show a password as "****"; statements in log lines
 *   go through daemon/sqllog.h.
 * - The handle's lock is held while the connection is used; the profile
 *   lock is taken inside it while a connection is made or rows are
 *   converted.
 * - A connection that cannot be made again within
 *   db_mysql_tunables.reopen_limit seconds ends the server with exit
 *   status 1: the one place where the database layer stops the process.
 */
#ifndef ZEK_DB_DB_MYSQL_H
#define ZEK_DB_DB_MYSQL_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "db/db.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* The settings of this module that tests shorten. */
typedef struct db_mysql_tunables_t {
    int reopen_limit; /* seconds a lost connection may take to come back (15) */
    int retry_pause;  /* milliseconds between attempts and before a
                         statement is tried again (1000) */
} db_mysql_tunables_t;
extern db_mysql_tunables_t db_mysql_tunables;

/* Fills init, close, exec and quoting of the profile; NULL does nothing. */
void db_mysql_register(dbprofile_t* profile);
/* Connects the handle: through the profile's socket with its first
 * address, else through its addresses in order, each with its
 * alternatives and circuit breaker. 0 or -1. */
int db_mysql_init(DBH* dbh);
void db_mysql_close(DBH* dbh);
/* Runs a statement, reconnecting and repeating it for the error numbers
 * that call for it (1047 up to 60 times, 1213, and 2006 and 2013 once
 * unless the connection was lost to a time-out); its
 * result set (cells in charset) stays in dbh->dbresult. 0 or -1, the
 * library's return value in *err. */
int db_mysql_exec(DBH* dbh, const vbuf_t* sql, int charset, int* err);
void db_mysql_appendquoted(DBH* dbh, vbuf_t* sql, const xlp_option_t* option, int valuetype);

ZEK_END_DECLS

#endif
