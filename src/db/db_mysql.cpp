#include "db/db_mysql.h"

#include <errmsg.h>
#include <errno.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "db/sqllog.h"

db_mysql_tunables_t db_mysql_tunables = {
    .reopen_limit = 15,
    .retry_pause = 1000,
};

namespace {

constexpr int kMysqlPort = 3306;
constexpr int kUnknownCommandRetries = 60;
constexpr const char* kConnectionCharset = "utf8mb4";
/* The first version of the client library that uses TLS whenever the
 * server offers it. */
constexpr unsigned long kTlsByDefaultVersion = 30400;

std::once_flag library_once;

/* The library sets itself up on first use, which is not safe when two
 * threads make their first connections at once. */
void ensure_library() { std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); }); }

const char* notnull(const char* s) { return s ? s : ""; }

const char* nonempty(const vbuf_t* b) { return vbuf_length(b) > 0 ? vbuf_tostring(b) : nullptr; }

void replace_text(char** field, const std::string& value)
{
    zek_free(*field);
    *field = value.empty() ? nullptr : xstrdup(value.c_str());
}

unsigned int seconds_or(int seconds, int fallback) { return static_cast<unsigned int>(seconds > 0 ? seconds : fallback); }

/* Bounded waits, so that a database that accepts a connection and then
 * says nothing cannot hold a caller; and no LOAD DATA LOCAL, which would
 * let a hostile or impersonated server ask for any file this process can
 * read (nothing here loads data that way). The caller holds the profile
 * lock. */
void set_limits(MYSQL* conn, const dbprofile_t* profile)
{
    unsigned int connect = seconds_or(profile->connect_timeout, DB_CONNECT_TIMEOUT_DEFAULT);
    unsigned int read = seconds_or(profile->read_timeout, DB_READ_TIMEOUT_DEFAULT);
    unsigned int write = seconds_or(profile->write_timeout, DB_WRITE_TIMEOUT_DEFAULT);
    unsigned int local_files = 0;
    mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
    mysql_optionsv(conn, MYSQL_OPT_READ_TIMEOUT, &read);
    mysql_optionsv(conn, MYSQL_OPT_WRITE_TIMEOUT, &write);
    mysql_optionsv(conn, MYSQL_OPT_LOCAL_INFILE, &local_files);
}

/* An endpoint as log lines show it: the socket, or host and port. */
std::string endpoint_text(const char* host, unsigned int port, const char* socket)
{
    if (socket && socket[0] != '\0')
        return socket;
    std::string h = notnull(host);
    if (h.find(':') != std::string::npos)
        h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

std::string endpoint_of(MYSQL* conn)
{
    const char* host = nullptr;
    const char* socket = nullptr;
    unsigned int port = 0;
    mariadb_get_infov(conn, MARIADB_CONNECTION_HOST, &host);
    mariadb_get_infov(conn, MARIADB_CONNECTION_PORT, &port);
    mariadb_get_infov(conn, MARIADB_CONNECTION_UNIX_SOCKET, &socket);
    return endpoint_text(host, port, socket);
}

/* The library leaves ETIMEDOUT in errno when a wait ran into its
 * time-out; callers clear errno before the call and read it right after. */
bool timed_out(int saved_errno) { return saved_errno == ETIMEDOUT; }

/* One connection to one endpoint; the caller holds the profile lock. */
MYSQL* db_mysql_initprofile(dbprofile_t* profile, url_t* url, int port)
{
    ensure_library();
    MYSQL* conn = mysql_init(nullptr);
    if (!conn) {
        xlog(LOG_ERROR, "%s: can't initialize mysql\n", __func__);
        return nullptr;
    }
    set_limits(conn, profile);
    my_bool on = 1;
    mysql_optionsv(conn, MYSQL_OPT_RECONNECT, &on);
    /* Verification is never switched off. Libraries that use TLS on their
     * own get it switched on; older ones use TLS only when asked for it,
     * and there the option itself would ask for TLS. */
    if (mysql_get_client_version() >= kTlsByDefaultVersion)
        mysql_optionsv(conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    /* As a connect option the character set holds for the server, the
     * library's escaping and every automatic reconnect alike. */
    mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, kConnectionCharset);

    std::string host = vbuf_notnull(&url->host);
    std::string user = notnull(nonempty(&url->username) ? nonempty(&url->username) : profile->username);
    std::string password = notnull(nonempty(&url->password) ? nonempty(&url->password) : profile->password);
    std::string dbname = notnull(profile->dbname);
    const char* path = vbuf_notnull(&url->path);
    if (path[0] == '/')
        path++;
    if (path[0] != '\0')
        dbname = path;
    /* The library takes the socket only for a connection to the local
     * host; any other host name would go over TCP. */
    const char* connect_host = profile->socket ? "localhost" : host.c_str();

    xlog(LOG_DEBUG2, "%s: Connecting to %s@%s:%d, %s/%s, socket `%s'\n", __func__, dbname.c_str(), host.c_str(), port,
         user.c_str(), password.empty() ? "" : "****", notnull(profile->socket));
    errno = 0;
    if (!mysql_real_connect(conn, connect_host, user.empty() ? nullptr : user.c_str(),
                            password.empty() ? nullptr : password.c_str(), dbname.empty() ? nullptr : dbname.c_str(),
                            static_cast<unsigned int>(port), profile->socket, 0)) {
        bool late = timed_out(errno);
        xlog(LOG_ERROR, "%s: profile %s could not be opened, errno=%d, error=%s\n", __func__, profile->name,
             mysql_errno(conn), mysql_error(conn));
        if (late)
            xlog(LOG_ERROR, "%s: profile %s: %s did not answer within %u seconds\n", __func__, profile->name,
                 endpoint_text(host.c_str(), static_cast<unsigned int>(port), profile->socket).c_str(),
                 seconds_or(profile->connect_timeout, DB_CONNECT_TIMEOUT_DEFAULT));
        mysql_close(conn);
        return nullptr;
    }
    if (std::strncmp(notnull(mysql_character_set_name(conn)), "utf8", 4) == 0)
        profile->charset = CHARCODE_UTF8;
    replace_text(&profile->host, host);
    vbuf_init(&profile->port);
    vbuf_appendint(&profile->port, port);
    replace_text(&profile->username, user);
    replace_text(&profile->password, password);
    replace_text(&profile->dbname, dbname);
    return conn;
}

/* The port of an endpoint: its own when its address names one, else the
 * profile's port text, a number or the name of a service ("mysql" when
 * empty). The caller holds the profile lock. */
MYSQL* db_mysql_init_with_url(dbprofile_t* profile, url_t* url)
{
    int port = vbuf_atoi(&url->port, 0);
    if (port <= 0)
        port = vbuf_atoi(&profile->port, 0);
    if (port > 0)
        return db_mysql_initprofile(profile, url, port);

    std::string service = vbuf_length(&profile->port) > 0 ? vbuf_tostring(&profile->port) : "mysql";
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* answers = nullptr;
    int rc = getaddrinfo(nullptr, service.c_str(), &hints, &answers);
    if (rc != 0) {
        if (service == "mysql")
            return db_mysql_initprofile(profile, url, kMysqlPort);
        xlog(LOG_ERROR, "%s: Service lookup failure: %s\n", __func__, gai_strerror(rc));
        return nullptr;
    }
    MYSQL* conn = nullptr;
    for (struct addrinfo* a = answers; a && !conn; a = a->ai_next) {
        int p = 0;
        if (a->ai_family == AF_INET)
            p = ntohs(reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_port);
        else if (a->ai_family == AF_INET6)
            p = ntohs(reinterpret_cast<struct sockaddr_in6*>(a->ai_addr)->sin6_port);
        else
            continue;
        conn = db_mysql_initprofile(profile, url, p);
    }
    freeaddrinfo(answers);
    return conn;
}

struct Attempt {
    DBH* dbh;
    bool attempted; /* the walk reached at least one endpoint */
};

int db_mysql_init_url(url_t* url, void* arg)
{
    auto* attempt = static_cast<Attempt*>(arg);
    attempt->attempted = true;
    MYSQL* conn = db_mysql_init_with_url(attempt->dbh->profile, url);
    if (!conn)
        return -1;
    attempt->dbh->dbh = conn;
    return 0;
}

/* Every endpoint in order, paused or not. */
void connect_ignoring_pauses(DBH* dbh)
{
    pbuf_t* addresses = dbh->profile->addresses;
    for (int i = 0; i < pbuf_size(addresses) && !dbh->dbh; i++) {
        auto* address = static_cast<url_t*>(pbuf_getat(addresses, i));
        int n = pbuf_size(address->alternatives);
        for (int k = 0; k < (n > 0 ? n : 1) && !dbh->dbh; k++) {
            auto* endpoint = n > 0 ? static_cast<url_t*>(pbuf_getat(address->alternatives, k)) : address;
            if (endpoint)
                dbh->dbh = db_mysql_init_with_url(dbh->profile, endpoint);
        }
    }
}

/* With last_resort, endpoints that the circuit breaker holds back are
 * tried anyway when the walk could try none: a lost connection is given
 * its full time to come back. */
int connect_handle(DBH* dbh, bool last_resort)
{
    if (!dbh || !dbh->profile) {
        xlog(LOG_ERROR, "%s: No database handle\n", "db_mysql_init");
        return -1;
    }
    dbprofile_t* profile = dbh->profile;
    {
        mutex_guard guard(profile->lock);
        db_mysql_close(dbh);
        pbuf_t* addresses = profile->addresses;
        if (pbuf_size(addresses) > 0) {
            if (profile->socket) {
                dbh->dbh = db_mysql_initprofile(profile, static_cast<url_t*>(pbuf_getat(addresses, 0)), 0);
            } else {
                Attempt attempt = {dbh, false};
                for (int i = 0; i < pbuf_size(addresses) && !dbh->dbh; i++)
                    url_perform(static_cast<url_t*>(pbuf_getat(addresses, i)), db_mysql_init_url, &attempt);
                if (!dbh->dbh && last_resort && !attempt.attempted)
                    connect_ignoring_pauses(dbh);
            }
        }
    }
    if (!dbh->dbh)
        return -1;
    xlog(LOG_DEBUG, "%s profile %s ok\n", "db_mysql_init", profile->name);
    return 0;
}

/* The handle's connection, made again when it is missing or a refresh
 * asked for a new one. The caller holds the handle's lock. */
MYSQL* db_mysql_ensured_connection(DBH* dbh)
{
    bool requested = false;
    if (dbh->flags & DBH_FLAG_RELOAD) {
        dbh->flags &= ~DBH_FLAG_RELOAD;
        db_mysql_close(dbh);
        requested = true;
    }
    if (dbh->dbh)
        return static_cast<MYSQL*>(dbh->dbh);
    xlog(requested ? LOG_DEBUG : LOG_WARNING, "%s: NULL database handle, trying to reopen\n", __func__);
    time_t start = get_timing_secs();
    for (int attempt = 0; connect_handle(dbh, attempt > 0) != 0; attempt++) {
        if (get_timing_secs() - start > db_mysql_tunables.reopen_limit) {
            xlog(LOG_CRITICAL, "%s: DB profile %s can't be reopened. Panic exit.\n", __func__, dbh->profile->name);
            logserver_flush();
            _exit(1);
        }
        xpause(static_cast<unsigned int>(db_mysql_tunables.retry_pause));
    }
    dbh->opened_at = xgetsecs2(__func__);
    return static_cast<MYSQL*>(dbh->dbh);
}

/* Gives up the handle's connection after an error that needs a new one;
 * the handle's lock, held by the caller's guard, is let go while pausing. */
MYSQL* reconnect(DBH* dbh, mutex_guard& held, unsigned int pause_ms)
{
    db_mysql_close(dbh);
    held.unlock();
    if (pause_ms > 0)
        xpause(pause_ms);
    held.lock();
    return db_mysql_ensured_connection(dbh);
}

/* Runs one statement; *late tells whether it failed because the server
 * did not answer within a time-out. */
int run_query(MYSQL* conn, const char* text, unsigned long len, bool* late)
{
    errno = 0;
    int rc = mysql_real_query(conn, text, len);
    *late = rc != 0 && timed_out(errno);
    return rc;
}

/* A statement the server did not answer in time has failed. It is not
 * run again: the server may have carried it out, and a second wait would
 * double the hold. The connection is closed, so that the next statement
 * reconnects through the address walk and its circuit breaker. */
void give_up_connection(DBH* dbh, const char* shown)
{
    dbprofile_t* profile = dbh->profile;
    unsigned int read, write;
    {
        mutex_guard guard(profile->lock);
        read = seconds_or(profile->read_timeout, DB_READ_TIMEOUT_DEFAULT);
        write = seconds_or(profile->write_timeout, DB_WRITE_TIMEOUT_DEFAULT);
    }
    xlog(LOG_ERROR, "%s: profile %s: %s did not answer within %u seconds (read) or %u seconds (write), sql=`%s'\n",
         "db_mysql_exec", profile->name, endpoint_of(static_cast<MYSQL*>(dbh->dbh)).c_str(), read, write, shown);
    db_mysql_close(dbh);
}

void copy_colnames(dbresult_t* set, MYSQL_RES* res)
{
    set->colnames = pbuf_create(set->nfields, 0, nullptr);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (int f = 0; fields && f < set->nfields; f++)
        pbuf_append(set->colnames, xstrdup(fields[f].name));
}

/* The rows of a statement with columns; -1 when the library could not
 * give them. */
int copy_rows(DBH* dbh, MYSQL* conn, dbresult_t* set, int charset, const char* shown)
{
    errno = 0;
    MYSQL_RES* res = mysql_store_result(conn);
    if (!res) {
        bool late = timed_out(errno);
        xlog(LOG_ERROR, "%s: Resultset error\n", "db_mysql_exec");
        if (late)
            give_up_connection(dbh, shown);
        return -1;
    }
    set->rs = res;
    set->nrows = static_cast<int>(mysql_num_rows(res));
    copy_colnames(set, res);
    dbprofile_lock(dbh->profile);
    int from = dbh->profile->charset;
    dbprofile_unlock(dbh->profile);
    if (set->nrows > 0)
        set->rows = static_cast<vbuf_t***>(zek_calloc(static_cast<size_t>(set->nrows), sizeof(vbuf_t**)));
    for (int r = 0; r < set->nrows; r++) {
        MYSQL_ROW row = mysql_fetch_row(res);
        unsigned long* lengths = mysql_fetch_lengths(res);
        set->rows[r] = static_cast<vbuf_t**>(zek_calloc(static_cast<size_t>(set->nfields), sizeof(vbuf_t*)));
        for (int f = 0; row && lengths && f < set->nfields; f++) {
            if (!row[f] || lengths[f] == 0)
                continue;
            int len = static_cast<int>(lengths[f]);
            set->rows[r][f] = vbuf_create(len, 0);
            xstrcharset2(row[f], len, from, charset, set->rows[r][f]);
        }
    }
    xlog(LOG_DEBUG, "%s: fetched %d rows\n", "db_mysql_exec", set->nrows);
    mysql_free_result(res);
    set->rs = nullptr;
    return 0;
}

}  // namespace

void db_mysql_register(dbprofile_t* profile)
{
    if (!profile)
        return;
    profile->func_init = db_mysql_init;
    profile->func_close = db_mysql_close;
    profile->func_exec = db_mysql_exec;
    profile->func_appendquoted = db_mysql_appendquoted;
}

int db_mysql_init(DBH* dbh) { return connect_handle(dbh, false); }

void db_mysql_close(DBH* dbh)
{
    if (!dbh || !dbh->dbh)
        return;
    if (dbh->profile && dbh->profile->name)
        xlog(LOG_DEBUG, "%s: profile %s\n", __func__, dbh->profile->name);
    mysql_close(static_cast<MYSQL*>(dbh->dbh));
    dbh->dbh = nullptr;
}

int db_mysql_exec(DBH* dbh, const vbuf_t* sql, int charset, int* err)
{
    if (!dbh || !dbh->profile) {
        xlog(LOG_ERROR, "%s: No database handle\n", __func__);
        return -1;
    }
    int ignored;
    if (!err)
        err = &ignored;
    xlog(LOG_DEBUG2, "%s: enter\n", __func__);
    dbresult_free(dbh->dbresult);
    dbh->dbresult = nullptr;
    const char* text = vbuf_notnull(sql);
    unsigned long len = static_cast<unsigned long>(vbuf_length(sql));
    LoggableSql shown(text, static_cast<int>(len));

    mutex_guard held(dbh->lock);
    MYSQL* conn = db_mysql_ensured_connection(dbh);
    bool late = false;
    int rc = run_query(conn, text, len, &late);
    int retries = kUnknownCommandRetries;
    unsigned int first_errno = 0;
    bool repeated = false;
    while (rc != 0) {
        unsigned int e = mysql_errno(conn);
        if (first_errno == 0)
            first_errno = e;
        xlog(LOG_INFO, "%s: got error %u for query `%s'\n", __func__, e, shown.c_str());
        if (late)
            break;
        if (e == ER_UNKNOWN_COM_ERROR && retries > 0) {
            retries--;
            xlog(LOG_WARNING, "%s: got error 1047, will attempt %d more times, sql `%s'\n", __func__, retries,
                 shown.c_str());
            conn = reconnect(dbh, held, static_cast<unsigned int>(db_mysql_tunables.retry_pause));
        } else if (repeated) {
            break;
        } else if (e == ER_LOCK_DEADLOCK) {
            xlog(LOG_DEBUG, "%s: Got a deadlock, retrying operation.\n", __func__);
            repeated = true;
        } else if (e == CR_SERVER_GONE_ERROR || e == CR_SERVER_LOST) {
            conn = reconnect(dbh, held, 0);
            xlog(LOG_INFO, "%s: Database reopened.\n", __func__);
            repeated = true;
        } else {
            break;
        }
        rc = run_query(conn, text, len, &late);
    }
    *err = rc;
    if (rc != 0) {
        vbuf_t message;
        vbuf_init0(&message);
        sqllog_append_message(&message, text, static_cast<int>(len), mysql_error(conn));
        xlog(LOG_ERROR, "%s: err=%d errno=%u: `%s', sql=`%s'\n", __func__, rc, first_errno, vbuf_tostring(&message),
             shown.c_str());
        vbuf_freeptr(&message);
        if (late)
            give_up_connection(dbh, shown.c_str());
        return -1;
    }

    dbresult_t* set = dbresult_create();
    set->nfields = static_cast<int>(mysql_field_count(conn));
    if (set->nfields > 0) {
        if (copy_rows(dbh, conn, set, charset, shown.c_str()) != 0) {
            dbresult_free(set);
            return -1;
        }
    } else {
        set->lastid = static_cast<int64_t>(mysql_insert_id(conn));
    }
    dbh->dbresult = set;
    return 0;
}

void db_mysql_appendquoted(DBH* dbh, vbuf_t* sql, const xlp_option_t* option, int valuetype)
{
    if (!sql)
        return;
    if (valuetype != XLP_TYPE_STRING || !dbh || !dbh->profile || !option || xlp_option_isdeleted(option)) {
        db_append_quoted_option(sql, option, valuetype);
        return;
    }
    int len = 0;
    const char* text = xlp_option_get2(option, &len);
    dbprofile_lock(dbh->profile);
    int target = dbh->profile->charset;
    dbprofile_unlock(dbh->profile);
    /* Converted first, so that the library escapes the very bytes the
     * server will read. */
    vbuf_t converted;
    vbuf_init0(&converted);
    xstrcharset2(text, len, CHARCODE_LATIN1, target, &converted);
    unsigned long n = static_cast<unsigned long>(vbuf_length(&converted));
    std::string escaped(2 * n + 1, '\0');
    unsigned long written;
    {
        mutex_guard held(dbh->lock);
        written = mysql_real_escape_string(db_mysql_ensured_connection(dbh), escaped.data(),
                                           vbuf_notnull(&converted), n);
    }
    vbuf_freeptr(&converted);
    if (written == static_cast<unsigned long>(-1)) {
        xlog(LOG_ERROR, "%s: could not escape a literal, NULL written\n", __func__);
        vbuf_append(sql, "NULL");
        return;
    }
    vbuf_appendbyte(sql, '\'');
    vbuf_append2(sql, escaped.data(), static_cast<int>(written));
    vbuf_appendbyte(sql, '\'');
}
