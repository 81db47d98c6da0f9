/*
 * Serves database profiles through a plug-in by turning each operation on a handle into a request
 * that goes out through an installed table of hooks. Opening a handle looks up the plug-in and
 * stores a small connection record in dbh->dbh, holding the plug-in's own handle and
 * configuration. Later operations read that record to address their calls, and closing the handle
 * frees it. Statement answers are copied into the handle's result set, with cells converted from
 * the profile's character code, which is set on opening. The profile lock is held only while
 * profile fields are read or written, not during a plug-in call.
 */
#include "db/db_plugin.h"

#include <algorithm>

#include "base/charset.h"
#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "db/sqllog.h"

namespace {

/* Installed at set-up, before any profile is opened; read-only after. */
db_plugin_hooks_t hooks;

/* The result of a call that could not be made: the plug-in is
 * unavailable. */
constexpr int kUnavailable = 17;

// Lets a row's field list own its cells: the list calls this with untyped pointers.
void cell_release(void* p) { vbuf_destroy(static_cast<vbuf_t*>(p)); }

/* A request of the profile: copies of its connection fields as strings 0
 * to 3 and its port. */
void initrequest(db_pluginrequest_t* request, int function, dbprofile_t* profile)
{
    *request = db_pluginrequest_t{};
    request->function = function;
    request->strings = pbuf_create(5, 0, nullptr);
    // The guard ends with this function, so the plug-in later works on private copies while other
    // threads may change the profile.
    mutex_guard guard(profile->lock);
    for (const char* text : {profile->host, profile->dbname, profile->username, profile->password})
        pbuf_append(request->strings, xstrdup(text));
    request->value1 = vbuf_atoi(&profile->port, 0);
}

/* One call; the request's strings are freed, the response is left to the
 * caller. */
int call(http_pluginconfig_t* plugin, db_pluginrequest_t* request, db_pluginresponse_t** response)
{
    *response = nullptr;
    // Without a call hook the response stays NULL and the result is 17, so callers must test the
    // response before reading it.
    int rc = hooks.call ? hooks.call(plugin, request, response) : kUnavailable;
    // The strings live only as long as the call; a plug-in that needs one afterwards has to copy
    // it.
    pbuf_free(request->strings);
    request->strings = nullptr;
    return rc;
}

// True only for a non-NULL connection record, so callers may use conn freely once this has
// succeeded. A missing hook, or an answer other than 1, counts as not provided.
bool provides(const db_plugin_t* conn, int function)
{
    return conn && hooks.have && hooks.have(conn->pluginconfig, function) == 1;
}

const char* notnull(const char* s) { return s ? s : ""; }

/* The result set of an answer to db_exec: the counts as the plug-in gave
 * them, bounded by the rows it delivered, the column names taken over,
 * and every cell converted to the caller's character code. */
dbresult_t* copy_result(DBH* dbh, db_pluginresponse_t* response, int charset)
{
    dbresult_t* set = dbresult_create();
    // Loops below index the delivered rows by this count. If the plug-in reports 10 rows but
    // delivers 3, nrows becomes 3; a negative count becomes 0.
    set->nrows = std::clamp(response->value1, 0, pbuf_size(response->data));
    set->nfields = std::max(response->value2, 0);
    set->lastid = response->value3;
    set->colnames = response->data2;
    // The result set now owns the names. Clearing the pointer keeps db_pluginresponse_free from
    // freeing them a second time.
    response->data2 = nullptr;
    dbprofile_lock(dbh->profile);
    int from = dbh->profile->charset;
    dbprofile_unlock(dbh->profile);
    if (set->nrows == 0 || set->nfields == 0)
        return set;
    // Zeroed memory matters here and for each row: a missing row or an empty cell is skipped
    // below, and its slot must then read as NULL.
    set->rows = static_cast<vbuf_t***>(zek_calloc(static_cast<size_t>(set->nrows), sizeof(vbuf_t**)));
    for (int r = 0; r < set->nrows; r++) {
        xlog(LOG_DEBUG2, "%s: copy row %d\n", __func__, r);
        set->rows[r] = static_cast<vbuf_t**>(zek_calloc(static_cast<size_t>(set->nfields), sizeof(vbuf_t*)));
        auto* row = static_cast<db_row_t*>(pbuf_getat(response->data, r));
        for (int f = 0; row && f < set->nfields; f++) {
            auto* cell = static_cast<vbuf_t*>(pbuf_getat(row->fields, f));
            int len = vbuf_length(cell);
            xlog(LOG_DEBUG2, "%s: row %d field %d has length %d\n", __func__, r, f, len);
            if (len == 0)
                continue;
            set->rows[r][f] = vbuf_create(len, 0);
            xstrcharset2(vbuf_tostring(cell), len, from, charset, set->rows[r][f]);
        }
    }
    return set;
}

}  // namespace

void db_plugin_hooks_install(const db_plugin_hooks_t* table)
{
    hooks_install(hooks, table);
    /* Profiles that name a plug-in are this driver's; without a plug-in
     * to call, opening one says so. */
    db_set_plugin_registrar(db_plugin_register);
}

// Hands out the module's own table, not a copy, so callers must not free it.
const db_plugin_hooks_t* db_plugin_get_hooks(void) { return &hooks; }

void db_plugin_register(dbprofile_t* profile)
{
    if (!profile)
        return;
    profile->func_init = db_plugin_init;
    profile->func_appendquoted = db_plugin_appendquoted;
    profile->func_appendsql = db_plugin_appendsql;
    profile->func_appendid = db_plugin_appendid;
    profile->func_close = db_plugin_close;
    profile->func_exec = db_plugin_exec;
}

// Returns 0 with a new connection record in dbh->dbh, or -1 with dbh->dbh NULL if a handle with a
// profile and plug-in name was given.
int db_plugin_init(DBH* dbh)
{
    xlog(LOG_DEBUG2, "%s: enter\n", __func__);
    if (!dbh || !dbh->profile)
        return -1;
    dbprofile_t* profile = dbh->profile;
    if (!profile->pluginname) {
        xlog(LOG_ERROR, "%s: DB %s missing plugin name\n", __func__, profile->name);
        return -1;
    }
    // The assignment further down would otherwise overwrite the old record, leaking it and leaving
    // the plug-in's side open.
    if (dbh->dbh)
        db_plugin_close(dbh);
    xlog(LOG_DEBUG, "%s: %s connecting to plugin %s\n", __func__, profile->name, profile->pluginname);
    http_pluginconfig_t* plugin = hooks.find ? hooks.find(profile->pluginname) : nullptr;
    if (!plugin) {
        xlog(LOG_ERROR, "%s: DB %s can't find plugin %s\n", __func__, profile->name, profile->pluginname);
        return -1;
    }
    dbprofile_lock(profile);
    xlog(LOG_DEBUG2, "%s: Connecting to %s@%s:%s, %s/%s\n", __func__, notnull(profile->dbname), notnull(profile->host),
         vbuf_tostring(&profile->port), notnull(profile->username), profile->password ? "****" : "");
    dbprofile_unlock(profile);

    db_pluginrequest_t request;
    initrequest(&request, DB_PLUGIN_INIT, profile);
    db_pluginresponse_t* response;
    int rc = call(plugin, &request, &response);
    // Success is judged by the response and its result field; rc is only logged.
    if (!response) {
        xlog(LOG_ERROR, "%s: could not call init function for DB profile %s, result=%d\n", __func__, profile->name,
             rc);
        return -1;
    }
    if (response->result != 0) {
        xlog(LOG_ERROR, "%s: DB profile %s could not be opened, rc=%d, errno=%d, error=%s\n", __func__, profile->name,
             rc, response->errorcode, notnull(response->errormessage));
        db_pluginresponse_free(response);
        return -1;
    }
    auto* conn = static_cast<db_plugin_t*>(zek_calloc(1, sizeof(db_plugin_t)));
    conn->plugin = hooks.queue ? hooks.queue(plugin) : nullptr;
    // Taken before the response is freed. The handle belongs to the plug-in and is passed back
    // with each later request on this connection.
    conn->handle = response->handle;
    conn->pluginconfig = plugin;
    dbh->dbh = conn;
    dbprofile_lock(profile);
    // For this call value1 carries the character code of the connection; 0 selects Latin-1. Result
    // cells are later converted from this code.
    profile->charset = response->value1 != 0 ? response->value1 : CHARCODE_LATIN1;
    dbprofile_unlock(profile);
    db_pluginresponse_free(response);
    return 0;
}

// The local record is freed and dbh->dbh cleared whatever the plug-in answers, so a second close
// does nothing.
void db_plugin_close(DBH* dbh)
{
    xlog(LOG_DEBUG2, "%s: enter\n", __func__);
    if (!dbh || !dbh->dbh)
        return;
    auto* conn = static_cast<db_plugin_t*>(dbh->dbh);
    db_pluginrequest_t request;
    initrequest(&request, DB_PLUGIN_CLOSE, dbh->profile);
    request.handle = conn->handle;
    db_pluginresponse_t* response;
    int rc = call(conn->pluginconfig, &request, &response);
    xlog(LOG_DEBUG, "%s: close DB %s returned %d, status %d\n", __func__, dbh->profile->name, rc,
         response ? response->result : 0);
    db_pluginresponse_free(response);
    zek_free(conn);
    dbh->dbh = nullptr;
}

// The return value tells how the call itself went, while *err receives the plug-in's own status
// when there is a response. A call can thus return 0 with a nonzero *err.
int db_plugin_exec(DBH* dbh, const vbuf_t* sql, int charset, int* err)
{
    xlog(LOG_DEBUG2, "%s: enter\n", __func__);
    if (!dbh || !dbh->profile || !dbh->dbh || !sql || !err)
        return -1;
    dbprofile_t* profile = dbh->profile;
    // A record without a plug-in handle can't run anything, so the connection is opened afresh
    // first.
    if (!static_cast<db_plugin_t*>(dbh->dbh)->handle) {
        db_plugin_close(dbh);
        if (int rc = db_plugin_init(dbh); rc != 0)
            return rc;
    }
    LoggableSql shown(vbuf_tostring(sql), vbuf_length(sql));
    bool debug = ZEK_RELAXED_LOAD(xloglevel) >= LOG_DEBUG;
    // The request gives the plug-in a writable buffer, so it gets a copy and the caller's const
    // statement stays as it was.
    vbuf_t statement;
    vbuf_init0(&statement);
    vbuf_appendbuf(&statement, sql);

    int rc = 0;
    db_pluginresponse_t* response = nullptr;
    for (int attempt = 0; attempt < 2; attempt++) {
        // Fetched again on each pass, because reconnecting frees the old record and allocates
        // another.
        auto* conn = static_cast<db_plugin_t*>(dbh->dbh);
        db_pluginrequest_t request;
        initrequest(&request, DB_PLUGIN_EXEC, profile);
        request.handle = conn->handle;
        request.vbuf = &statement;
        if (debug)
            xlog(LOG_DEBUG, "%s: %s run %s\n", __func__, profile->name, shown.c_str());
        rc = call(conn->pluginconfig, &request, &response);
        if (debug) {
            vbuf_t message;
            vbuf_init0(&message);
            if (response)
                sqllog_append_message(&message, vbuf_tostring(sql), vbuf_length(sql), notnull(response->errormessage));
            xlog(LOG_DEBUG, "%s: %s exec `%s' returned %d, status %d, err %d: %s\n", __func__, profile->name,
                 shown.c_str(), rc, response ? response->result : 0, response ? response->errorcode : 0,
                 vbuf_tostring(&message));
            vbuf_freeptr(&message);
        }
        // One repeat at most. If attempt 0 returns DB_PLUGIN_RECONNECT, the handle is reopened and
        // the statement sent again; if attempt 1 returns it too, that code goes to the caller.
        if (rc != DB_PLUGIN_RECONNECT || attempt > 0)
            break;
        db_pluginresponse_free(response);
        // Should reopening fail with -1, the NULL response makes both *err and the return value
        // -1, and the final free has nothing stale to release.
        response = nullptr;
        db_plugin_close(dbh);
        if (int again = db_plugin_init(dbh); again != 0) {
            rc = again;
            break;
        }
    }
    vbuf_freeptr(&statement);

    *err = response ? response->result : rc;
    if (rc == 0 && response) {
        auto* conn = static_cast<db_plugin_t*>(dbh->dbh);
        // A statement may replace the plug-in's handle; a NULL one in the answer means the current
        // handle stays.
        if (response->handle)
            conn->handle = response->handle;
        xlog(LOG_DEBUG, "%s: %s returned %d, status %d, %d rows with %d cols\n", __func__, profile->name, rc,
             response->result, response->value1, response->value2);
        // Has to come before the response is freed, since it reads the rows there and takes over
        // the column names.
        dbh->dbresult = copy_result(dbh, response, charset);
    }
    db_pluginresponse_free(response);
    return rc;
}

void db_plugin_appendquoted(DBH* dbh, vbuf_t* sql, const xlp_option_t* option, int valuetype)
{
    auto* conn = dbh ? static_cast<db_plugin_t*>(dbh->dbh) : nullptr;
    /* A plug-in without its own quoting still gets safe literals. */
    if (!provides(conn, DB_PLUGIN_APPENDQUOTED)) {
        db_append_quoted_option(sql, option, valuetype);
        return;
    }
    db_pluginrequest_t request;
    initrequest(&request, DB_PLUGIN_APPENDQUOTED, dbh->profile);
    request.handle = conn->handle;
    // This is the caller's buffer itself, not a copy as in db_plugin_exec, so what the plug-in
    // appends lands directly in the statement.
    request.vbuf = sql;
    request.option = option;
    request.value1 = valuetype;
    db_pluginresponse_t* response;
    call(conn->pluginconfig, &request, &response);
    db_pluginresponse_free(response);
}

int db_plugin_appendsql(DBH* dbh, vbuf_t* sql, int word)
{
    auto* conn = dbh ? static_cast<db_plugin_t*>(dbh->dbh) : nullptr;
    if (!provides(conn, DB_PLUGIN_APPENDSQL))
        return 0;
    db_pluginrequest_t request;
    initrequest(&request, DB_PLUGIN_APPENDSQL, dbh->profile);
    request.handle = conn->handle;
    request.vbuf = sql;
    request.value1 = word;
    db_pluginresponse_t* response;
    int rc = call(conn->pluginconfig, &request, &response);
    db_pluginresponse_free(response);
    // The result is turned round: 1 when the call succeeded, 0 when it failed or the plug-in
    // doesn't offer this function.
    return rc == 0 ? 1 : 0;
}

void db_plugin_appendid(DBH* dbh, vbuf_t* sql, const char* table)
{
    auto* conn = dbh ? static_cast<db_plugin_t*>(dbh->dbh) : nullptr;
    if (!provides(conn, DB_PLUGIN_APPENDID))
        return;
    db_appendtablename(sql, nullptr);
    db_pluginrequest_t request;
    initrequest(&request, DB_PLUGIN_APPENDID, dbh->profile);
    request.handle = conn->handle;
    request.vbuf = sql;
    // The table name follows the connection fields, which makes it string 4 of the request.
    pbuf_append(request.strings, xstrdup(table));
    db_pluginresponse_t* response;
    call(conn->pluginconfig, &request, &response);
    db_pluginresponse_free(response);
}

db_row_t* db_row_create(void)
{
    auto* row = static_cast<db_row_t*>(zek_calloc(1, sizeof(db_row_t)));
    row->fields = pbuf_create(4, 0, cell_release);
    return row;
}

void db_row_free(db_row_t* row)
{
    if (!row)
        return;
    pbuf_free(row->fields);
    zek_free(row);
}

// Frees the response with its message, rows and names, but not response->handle, which may live on
// in the connection record.
void db_pluginresponse_free(db_pluginresponse_t* response)
{
    if (!response)
        return;
    zek_free(response->errormessage);
    /* The rows are released here whatever release function the plug-in
     * gave their list. */
    while (pbuf_size(response->data) > 0)
        db_row_free(static_cast<db_row_t*>(pbuf_extractlast(response->data)));
    // The list is empty by now, so its own release function can't free a row twice.
    pbuf_free(response->data);
    pbuf_free(response->data2);
    zek_free(response);
}
