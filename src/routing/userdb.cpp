/*
 * Loads users from SQL tables into access records, refreshes those records while sessions use
 * them, and writes login results back. Login and lookup calls meet in one loader, which turns the
 * first row of a SELECT into a record and, when the address has to be checked, the whole result
 * into its IP list. The re-read uses the same code for the changeable columns, so both queries
 * must list them in the same order. Changes to a record already in use are made under its lock,
 * which is not held while a query runs.
 */
#include "routing/userdb.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/throttle.h"
#include "base/zonetime.h"
#include "connector/connector.h"
#include "db/db.h"
#include "routing/filterlist.h"
#include "routing/ipaccess.h"
#include "routing/routelisttype.h"
#include "routing/satpool.h"

namespace {

/* Columns of the login query. */
enum Column {
    // The values are positions in the SELECT list that load builds, so a column added there needs
    // its place here too.
    kUserid = 0,
    kUsername,
    kPassword,
    kCreditssend,
    kUsergroup,
    kRouting,
    kClientconfig,
    kMd5password,
    kCreditssenddec,
    kCharges,
    kChargeBalance,
    kMode,
    kCertFingerprint,
    kMinVp,
    kMaxVp,
    kDlrDelay,
    kExpired,
    kCryptPassword,
    kReloadable, /* the eleven of kReloadableColumns */
    // Steps over the changeable columns: kReloadable is 18, so the IP columns start at 29. The 11
    // must follow the length of kReloadableColumns, or the IP cells are read from the wrong place.
    kIpaddress = kReloadable + 11,
    kIpwidth,
    kIpstr,
};

// update_reloadable reads these cells by offset 0 to 10, so the order is fixed. valid_sources has
// to stay last, because append_reloadable replaces the last name by NULL on older schemas.
const char* const kReloadableColumns[] = {"satpoolcreate", "route",       "routedlr",    "routesat",
                                          "forcesourceaddr", "throughput", "maxsessions", "idletimeout",
                                          "lockeduntil",   "failedlogins", "valid_sources"};

const char* nameno(const connectorchild_t* cc)
{
    return cc != nullptr && cc->connector != nullptr ? cc->connector->name : "";
}

// An SQL NULL stays a NULL pointer, which keeps it apart from an empty text. Callers that keep the
// text copy it, as set_text does.
const char* cell(vbuf_t** row, int i) { return row[i] != nullptr ? vbuf_tostring(row[i]) : nullptr; }

// The default is for NULL alone; a text without leading digits gives 0.
int cell_int(vbuf_t** row, int i, int otherwise)
{
    const char* v = cell(row, i);
    return v != nullptr ? static_cast<int>(std::strtol(v, nullptr, 10)) : otherwise;
}

// Stores a copy owned by the record and turns NULL and empty text alike into NULL. The old text is
// freed first, so value must not point into *field.
void set_text(char** field, const char* value)
{
    zek_free(*field);
    *field = value != nullptr && value[0] != '\0' ? xstrdup(value) : nullptr;
}

accessuserholder_t* holder_of(const connectorchild_t* cc)
{
    return cc != nullptr && cc->connector != nullptr ? cc->connector->auh : nullptr;
}

/* The holder's profile, or NULL after the "Can't find dbqueue" warning. */
dbprofile_t* profile_of(const connectorchild_t* cc, const accessuserholder_t* auh, const char* f)
{
    dbprofile_t* profile = auh->dbprofile != nullptr ? auh->dbprofile : db_findprofile(auh->dbname);
    if (profile == nullptr)
        xlog(LOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", f, nameno(cc), auh->dbname);
    return profile;
}

/* A handle of the profile for one statement, with its text. */
struct Statement {
    DBH* dbh;
    vbuf_t sql;
    // The handle may be NULL; fetch and run test for that, so a caller sees an ordinary failed
    // statement.
    explicit Statement(dbprofile_t* profile) : dbh(dbh_fetch(profile)) { vbuf_init0(&sql); }
    ~Statement()
    {
        dbh_release(dbh);
        vbuf_freeptr(&sql);
    }
    // A copy would release the same handle and free the same buffer a second time.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Takes finished SQL as it is; values belong in quoted or number. The append methods return
    // the object so that a statement can be written as one chain.
    Statement& text(const char* s)
    {
        vbuf_append(&sql, s);
        return *this;
    }
    Statement& table(const char* name)
    {
        db_appendtablename(&sql, name);
        return *this;
    }
    Statement& quoted(const char* s)
    {
        db_appendstring(dbh, &sql, s != nullptr ? s : "");
        return *this;
    }
    Statement& number(long long n)
    {
        vbuf_appendint64(&sql, n);
        return *this;
    }
    /* The result set (the caller's), or NULL when it failed. */
    dbresult_t* fetch() { return dbh != nullptr ? dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1) : nullptr; }
    int run()
    {
        if (dbh == nullptr)
            return -1;
        int err = 0;
        return db_exec(dbh, &sql, CHARCODE_LATIN1, &err) == 0 ? 0 : -1;
    }
};

struct ResultGuard {
    // Callers declare this after their Statement, so the result set is freed before the handle it
    // came from is released.
    dbresult_t* set;
    ~ResultGuard() { dbresult_free(set); }
};

// Writes a comma before each name, so the SELECT list must already have an entry, and expects the
// user table under the alias u. On schemas up to 45 the last column is asked for as NULL, which
// keeps the number of cells at eleven.
void append_reloadable(Statement& st)
{
    for (size_t i = 0; i < sizeof(kReloadableColumns) / sizeof(*kReloadableColumns); i++) {
        if (i + 1 == sizeof(kReloadableColumns) / sizeof(*kReloadableColumns) && globalprofile_schema <= 45) {
            st.text(", NULL");
            continue;
        }
        st.text(",u.").text(kReloadableColumns[i]);
    }
}

// Gives one cell in either case, so the positions after it do not move. A NULL, from an old schema
// or an empty expires_at, reads as not expired.
const char* expired_column() { return globalprofile_schema > 40 ? ", u.expires_at < NOW() as expired" : ", NULL"; }

/* A local time text "YYYY-MM-DD HH:MM:SS"; 0 unless it is longer than 17
 * characters and parses. */
time_t parse_time(const char* text)
{
    if (text == nullptr || std::strlen(text) <= 17)
        return 0;
    struct tm tm = {};
    // A zero date such as "0000-00-00 00:00:00" is long enough, but it fails here at month 00 and
    // gives 0 like NULL.
    if (strptime(text, "%Y-%m-%d %H:%M:%S", &tm) == nullptr)
        return 0;
    time_t t = time_mklocal(&tm);
    return t < 0 ? 0 : t;
}

// Uses the process's local zone, as parse_time does when such a column is read back.
void append_local_time(vbuf_t* out, time_t when)
{
    struct tm tm = {};
    localtime_r(&when, &tm);
    vbuf_appendtm(out, &tm, ' ');
}

// Splits at '|' and trims blanks and tabs. Empty items are dropped, so "a | b||" gives the two
// entries "a" and "b". NULL or empty text leaves the present list as it is, which is also what
// older schemas get.
void replace_sources(accessuser_t* au, const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return;
    pbuf_clear(au->valid_source_addresses);
    std::string rest(text);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('|', start);
        std::string item = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t a = item.find_first_not_of(" \t");
        size_t b = item.find_last_not_of(" \t");
        if (a != std::string::npos)
            pbuf_append(au->valid_source_addresses, xstrdup(item.substr(a, b - a + 1).c_str()));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

/* The eleven changeable columns from column start. Caller holds the
 * record lock or owns the record alone. */
void update_reloadable(accessuser_t* au, vbuf_t** row, int start)
{
    // start is 18 in the login query and 2 in the re-read. A NULL cell clears the pool, the texts
    // and the numbers, but leaves the throttle and the source addresses as they were.
    const char* pool = cell(row, start);
    au->satpool_create = pool != nullptr ? satpool_find(pool) : nullptr;
    set_text(&au->route, cell(row, start + 1));
    set_text(&au->routedlr, cell(row, start + 2));
    set_text(&au->routesat, cell(row, start + 3));
    set_text(&au->forcesourceaddr, cell(row, start + 4));
    if (const char* speed = cell(row, start + 5)) {
        /* In place and only when it changed: a session may be waiting
         * on the user's throttle, and a new window forgets the rate. */
        int n = static_cast<int>(std::strtol(speed, nullptr, 10));
        // With no throttle yet, the first direction stores the one that throttle_setspeed returns,
        // and the second direction then tests that one.
        for (throttle_type_t type : {THROTTLETYPE_RECEIVE, THROTTLETYPE_SEND})
            if (au->throttle == nullptr || throttle_getspeed(au->throttle, type) != n)
                au->throttle = throttle_setspeed(au->throttle, type, n);
    }
    au->maxsessions = cell_int(row, start + 6, 0);
    au->idletimeout = cell_int(row, start + 7, 0);
    au->lockeduntil = parse_time(cell(row, start + 8));
    au->failedlogins = cell_int(row, start + 9, 0);
    replace_sources(au, cell(row, start + 10));
}

/* The IP rows of a result as the user's list; a row without address is
 * skipped. */
void set_ip_list(accessuser_t* au, dbresult_t* set, int start)
{
    // The new list is complete before the old one is freed. The caller must hold the record lock
    // or own the record alone. A result without usable rows leaves an empty list, not the old one.
    pbuf_t* list = pbuf_create(16, 16, nullptr);
    // Rewinds, because load has already fetched the first row for the user's columns and that row
    // carries the first IP entry as well.
    set->currow = 0;
    while (vbuf_t** row = dbresult_fetchrow(set)) {
        int width = cell_int(row, start + 1, -1);
        const char* ipstr = cell(row, start + 2);
        std::string host;
        if (ipstr != nullptr && ipstr[0] != '\0') {
            host = ipstr;
        } else if (const char* number = cell(row, start)) {
            // The number is used when ipstr is empty, highest byte first: 16909060 is 0x01020304
            // and gives 1.2.3.4.
            unsigned long a = std::strtoul(number, nullptr, 0);
            char text[32];
            std::snprintf(text, sizeof(text), "%lu.%lu.%lu.%lu", (a >> 24) & 0xff, (a >> 16) & 0xff, (a >> 8) & 0xff,
                          a & 0xff);
            host = text;
        } else {
            continue;
        }
        ipaccess_add(list, host.c_str(), width);
    }
    pbuf_free(au->access);
    au->access = list;
}

// Wants a '$' at the start and at least two more, as in "$id$salt$hash"; "$id$salt" has one more
// and fails. The content between the separators is not looked at.
bool crypt_format_ok(const char* hash)
{
    if (hash[0] != '$')
        return false;
    int more = 0;
    for (const char* p = hash + 1; *p != '\0'; p++)
        more += *p == '$';
    return more >= 2;
}

// NULL and an unknown group name both give plain user permissions, not an error.
int perms_of(const char* group)
{
    if (group == nullptr)
        return ACCESSUSER_PERMS_USER;
    if (strcasecmp(group, "GUEST") == 0)
        return ACCESSUSER_PERMS_GUEST;
    if (strcasecmp(group, "ADMIN") == 0)
        return ACCESSUSER_PERMS_ADMIN;
    if (strcasecmp(group, "INTERNAL") == 0)
        return ACCESSUSER_PERMS_INTERNAL;
    return ACCESSUSER_PERMS_USER;
}

/* The record of the first row; *how says why there is none, or that the
 * record is given only for counting a wrong password. */
accessuser_t* au_from_row(connectorchild_t* cc, vbuf_t** row, const char* username, const char* password,
                          int check_password, userdb_load* how)
{
    *how = userdb_load::unknown;
    // Depending on the column's collation the database may match names without regard to case; the
    // exact comparison makes such a near match an unknown user.
    const char* name = cell(row, kUsername);
    if (name == nullptr || std::strcmp(name, username) != 0)
        return nullptr;
    *how = userdb_load::refused;
    if (cell_int(row, kExpired, 0) > 0)
        return nullptr;
    const char* crypted = cell(row, kCryptPassword);
    const char* md5 = cell(row, kMd5password);
    // A badly formed hash refuses the login; it does not fall back to the other password columns.
    if (crypted != nullptr && !crypt_format_ok(crypted)) {
        xlog(LOG_WARNING,
             "%s: %s crypt_password has incorrect format for user `%s', please see 'man 3 crypt' for details.\n",
             "accessuser_getau_db", nameno(cc), username);
        return nullptr;
    }
    // crypt_password wins over md5password, which wins over the plain column. The "md5:" prefix
    // marks which kind of text the record holds.
    std::string stored = md5 != nullptr ? std::string("md5:") + md5 : std::string(cell(row, kPassword) ? cell(row, kPassword) : "");
    accessuser_t* au = accessuser_create(name, crypted != nullptr ? "" : stored.c_str(), perms_of(cell(row, kUsergroup)));
    if (crypted != nullptr)
        au->crypt_password = xstrdup(crypted);
    au->userid = cell_int(row, kUserid, 0);
    // Filled in before the password check, so that a record returned with wrong_password already
    // has the failedlogins and lockeduntil that smsc_updateuser_login writes back. The columns
    // further down are left out for such a record.
    update_reloadable(au, row, kReloadable);
    *how = userdb_load::ok;
    if (check_password && password != nullptr && !accessuser_password_ok(cc, au, password)) {
        if (crypted != nullptr)
            xlog(LOG_DEBUG, "%s: %s given password does not match the contents in the crypt_password column\n",
                 "accessuser_getau_db", nameno(cc));
        *how = userdb_load::wrong_password;
        return au;
    }
    // charge_balance>0 is NULL just when the balance is NULL, so a balance of 0 gives "0" and
    // still takes this branch. Other users count by creditssend, where creditssenddec replaces the
    // nine-digit fraction: 12 and 500000000 give 12.500000000.
    if (cell(row, kChargeBalance) != nullptr) {
        au->flags |= ACCESSUSER_FLAG_CHARGE_BALANCE;
        xlog(LOG_DEBUG, "%s: %s user %s has positive charge_balance? `%s'\n", "accessuser_getau_db", nameno(cc),
             name, cell(row, kChargeBalance));
    } else {
        au->flags |= ACCESSUSER_FLAG_CREDITSSEND;
        amount_parseptr(&au->creditssend, cell(row, kCreditssend));
        if (const char* dec = cell(row, kCreditssenddec))
            au->creditssend.d = static_cast<int>(std::strtol(dec, nullptr, 10));
    }
    if (const char* routing = cell(row, kRouting))
        au->routelist = routelist_load(nullptr, routing);
    set_text(&au->clientconfig, cell(row, kClientconfig));
    if (const char* charges = cell(row, kCharges))
        au->charges = filterlist_findbyname(charges);
    if (const char* mode = cell(row, kMode); mode != nullptr && strcasecmp(mode, "RX") == 0)
        au->flags |= ACCESSUSER_FLAG_RX_ONLY;
    set_text(&au->cert_fp, cell(row, kCertFingerprint));
    // INT_MIN marks a NULL column, which keeps it apart from a stored 0.
    au->min_vp = cell_int(row, kMinVp, INT_MIN);
    au->max_vp = cell_int(row, kMaxVp, INT_MIN);
    // Decimal seconds: 2.5 becomes tv_sec 2 and tv_usec 500000. NULL and negative values leave the
    // field as accessuser_create set it.
    if (const char* delay = cell(row, kDlrDelay)) {
        double secs = std::strtod(delay, nullptr);
        if (secs >= 0) {
            au->dlr_delay.tv_sec = static_cast<time_t>(secs);
            au->dlr_delay.tv_usec = static_cast<suseconds_t>((secs - static_cast<double>(au->dlr_delay.tv_sec)) * 1e6 + 0.5);
        }
    }
    xlog(LOG_DEBUG2, "%s: %s user %s route `%s' routedlr `%s' clientconfig `%s' routesat `%s' forcesourceaddr `%s' "
                     "charges `%s' mode `%s' credits %d.%09d perms 0x%x vp %d..%d\n",
         "accessuser_getau_db", nameno(cc), name, au->route ? au->route : "", au->routedlr ? au->routedlr : "",
         au->clientconfig ? au->clientconfig : "", au->routesat ? au->routesat : "",
         au->forcesourceaddr ? au->forcesourceaddr : "", cell(row, kCharges) ? cell(row, kCharges) : "",
         cell(row, kMode) ? cell(row, kMode) : "", au->creditssend.i, au->creditssend.d, au->perms, au->min_vp,
         au->max_vp);
    return au;
}

/* Whether the session's address needs the user's IP rows: not for the
 * local address that PERMIT_LOCALHOST admits. */
bool ip_rows_needed(connectorchild_t* cc)
{
    // Asks with an empty list: an address that passes without an entry does not depend on the
    // user's rows.
    pbuf_t* none = pbuf_create(1, 1, nullptr);
    bool local = ipaccess_isok(none, &cc->remoteaddr) != 0;
    pbuf_free(none);
    return !local;
}

/* The user of connector c; cc (may be NULL: no IP check) is the session
 * that asks. */
accessuser_t* load(connector_t* c, connectorchild_t* cc, const char* username, const char* password, int checkip,
                   int check_password, userdb_load* how)
{
    *how = userdb_load::refused;
    accessuserholder_t* auh = c != nullptr ? c->auh : nullptr;
    if (auh == nullptr || auh->dbname == nullptr || username == nullptr)
        return nullptr;
    dbprofile_t* profile = profile_of(cc, auh, "accessuser_getau_db");
    if (profile == nullptr)
        return nullptr;
    // With ip the query joins zekuseraccess, so the result has one row per IP entry and repeats
    // the user's columns in each. A user without an entry for this connector or '*' gives no row
    // and is reported as unknown.
    bool ip = checkip && cc != nullptr && ip_rows_needed(cc);
    Statement st(profile);
    st.text("SELECT u.userid, u.username, u.password, u.creditssend, u.usergroup, u.routing, u.clientconfig");
    st.text(", u.md5password, u.creditssenddec, u.charges, u.charge_balance>0, u.mode, u.cert_fingerprint");
    st.text(", u.min_vp, u.max_vp, u.dlr_delay").text(expired_column());
    st.text(globalprofile_schema > 41 ? ", u.crypt_password" : ", NULL");
    append_reloadable(st);
    if (ip)
        st.text(", ua.ipaddress, ua.ipwidth, ua.ipstr");
    st.text(" FROM ").table("zekuser").text(" u");
    if (ip)
        st.text(", ").table("zekuseraccess").text(" ua");
    st.text(" WHERE u.username=").quoted(username);
    if (ip)
        st.text(" AND u.userid=ua.userid AND ( ua.connector=").quoted(c->name).text(" OR ua.connector='*' )");
    ResultGuard result{st.fetch()};
    if (result.set == nullptr)
        return nullptr;
    if (result.set->nrows == 0) {
        *how = userdb_load::unknown;
        return nullptr;
    }
    accessuser_t* au = au_from_row(cc, dbresult_fetchrow(result.set), username, password, check_password, how);
    if (au != nullptr && ip)
        set_ip_list(au, result.set, kIpaddress);
    // Keeps accessuser_load_ipaccess from reading the rows again until its now is later than this.
    if (au != nullptr)
        au->access_loaded_at = access_now();
    return au;
}

/* The remote IP of the session. */
std::string remote_ip(connectorchild_t* cc)
{
    mutex_guard guard(cc->userlock);
    return cc->remoteip != nullptr ? cc->remoteip : "";
}

}  // namespace

accessuser_t* accessuser_getau_db(connectorchild_t* cc, const char* username, const char* password, int checkip,
                                  int check_password)
{
    userdb_load how;
    accessuser_t* au = load(cc != nullptr ? cc->connector : nullptr, cc, username, password, checkip, check_password, &how);
    // The loader hands out a record for a wrong password; here it is freed, and the caller gets
    // NULL as for an unknown user.
    if (how == userdb_load::wrong_password) {
        accessuser_free(au);
        return nullptr;
    }
    return au;
}

accessuser_t* accessuser_load_db(connectorchild_t* cc, const char* username, const char* password, userdb_load* how)
{
    // cc must not be NULL here. A record that comes with wrong_password belongs to the caller too.
    return load(cc->connector, cc, username, password, 1, 1, how);
}

int accessuser_reload(connectorchild_t* cc, accessuser_t* au, const char* creditsql)
{
    accessuserholder_t* auh = holder_of(cc);
    if (au == nullptr || auh == nullptr || auh->dbname == nullptr)
        return ACCESS_OK;
    dbprofile_t* profile = profile_of(cc, auh, "accessuser_reload");
    if (profile == nullptr)
        return ACCESS_DENIED;
    bool credit = creditsql != nullptr && creditsql[0] != '\0';
    Statement st(profile);
    // Cell 0 is the credit value, or a constant 1 that holds its place; cell 1 is the expiry, and
    // the changeable columns start at 2. creditsql is an SQL expression that can use the row
    // through the alias u.
    st.text("SELECT ").text(credit ? creditsql : "1").text(expired_column());
    append_reloadable(st);
    st.text(" FROM ").table("zekuser").text(" u WHERE u.userid=").number(au->userid);
    ResultGuard result{st.fetch()};
    vbuf_t** row = result.set != nullptr ? dbresult_fetchrow(result.set) : nullptr;
    if (row == nullptr || cell_int(row, 1, 0) > 0)
        return ACCESS_DENIED;
    {
        // The new limits go in even if the credit value then refuses the message.
        mutex_guard guard(au->lock);
        update_reloadable(au, row, 2);
        // ctime_r ends its text with a newline, which is why the log format has none.
        char when[32] = "";
        ctime_r(&au->lockeduntil, when);
        xlog(LOG_DEBUG, "%s: %s fails=%d, timeout=%d, maxsessions=%d, throughput=%d, lockeduntil=%s",
             "accessuser_reload", nameno(cc), au->failedlogins, au->idletimeout, au->maxsessions,
             cell_int(row, 2 + 5, 0), when);
    }
    if (!credit)
        return ACCESS_OK;
    const char* value = cell(row, 0);
    xlog(LOG_DEBUG, "%s: %s user %s returns `%s' for query `%s'\n", "accessuser_reload", nameno(cc), au->user,
         value != nullptr ? value : "", creditsql);
    // strtol takes the leading integer: "1" passes, while "0", "0.9" and NULL are refused.
    if (value != nullptr && std::strtol(value, nullptr, 10) != 0)
        return ACCESS_OK;
    std::string text = std::string("query `") + creditsql + "' returns `" + (value != nullptr ? value : "") +
                       "' instead of `1' on connector " + nameno(cc) + " for user " + au->user +
                       ", so the message is rejected";
    access_repeated(cc, LOG_FATAL, text.c_str());
    return ACCESS_NO_CREDIT;
}

int accessuser_getau_info(connectorchild_t* cc, const char* user, accessuser_t* au0)
{
    return accessuser_getau_info_of(cc != nullptr ? cc->connector : nullptr, user, au0);
}

int accessuser_getau_info_of(connector_t* connector, const char* user, accessuser_t* au0)
{
    accessuserholder_t* auh = connector != nullptr ? connector->auh : nullptr;
    if (auh == nullptr || user == nullptr || au0 == nullptr)
        return -1;
    // The name is duplicated because a loaded record is freed right after the copy; the caller
    // owns the duplicate.
    auto copy = [au0](const accessuser_t* au) {
        au0->userid = au->userid;
        au0->flags = au->flags;
        au0->user = xstrdup(au->user);
        au0->charges = au->charges;
    };
    {
        // The lock order is holder, then record. The block ends before the load below, so the
        // query runs with neither held.
        mutex_guard guard(auh->lock);
        vbuf_t key;
        vbuf_init0(&key);
        vbuf_append(&key, user);
        auto* au = static_cast<accessuser_t*>(tree_getvalue(auh->accessusers, &key));
        vbuf_freeptr(&key);
        if (au != nullptr) {
            mutex_guard record(au->lock);
            copy(au);
            return 0;
        }
    }
    userdb_load how;
    if (accessuser_t* au = load(connector, nullptr, user, nullptr, 0, 0, &how)) {
        copy(au);
        accessuser_free(au);
    }
    return 0;
}

void accessuser_load_ipaccess(connector_t* connector, accessuser_t* au, time_t now)
{
    if (connector == nullptr || au == nullptr || connector->auh == nullptr || connector->auh->dbname == nullptr)
        return;
    {
        // The time is set before the query, so of several sessions with the same now one reads the
        // rows and the others go on with the present list. A failed query keeps that list, and a
        // call with a later now tries again.
        mutex_guard guard(au->lock);
        if (au->access_loaded_at >= now)
            return;
        au->access_loaded_at = now;
    }
    dbprofile_t* profile = connector->auh->dbprofile;
    if (profile == nullptr)
        return;
    Statement st(profile);
    st.text("SELECT ipaddress, ipwidth, ipstr FROM ").table("zekuseraccess").text(" WHERE userid=").number(au->userid);
    st.text(" AND ( connector=").quoted(connector->name).text(" OR connector='*' )");
    ResultGuard result{st.fetch()};
    if (result.set == nullptr)
        return;
    mutex_guard guard(au->lock);
    set_ip_list(au, result.set, 0);
}

int smsc_updateuser_login(connectorchild_t* cc, accessuser_t* au, const char* what, time_t when)
{
    accessuserholder_t* auh = holder_of(cc);
    // Without a user database there is nothing to write, which counts as success.
    if (au == nullptr || auh == nullptr || auh->dbname == nullptr)
        return 0;
    dbprofile_t* profile = profile_of(cc, auh, "smsc_updateuser_login");
    if (profile == nullptr)
        return -1;
    std::string ip = remote_ip(cc);
    int failed, userid;
    time_t locked;
    {
        mutex_guard guard(au->lock);
        failed = au->failedlogins;
        locked = au->lockeduntil;
        userid = au->userid;
    }
    Statement st(profile);
    // what selects one of two fixed column names, so any other text counts as a failed login.
    st.text("UPDATE ").table("zekuser").text(" SET ").text(std::strcmp(what, "lastlogin") == 0 ? "lastlogin" : "lastfailedlogin");
    st.text("='");
    append_local_time(&st.sql, when);
    st.text("', lastipstr=").quoted(ip.c_str()).text(", failedlogins=").number(failed);
    // Without a lock time the column keeps its value; it is not reset.
    if (locked > 0) {
        st.text(", lockeduntil='");
        append_local_time(&st.sql, locked);
        st.text("'");
    }
    st.text(" WHERE userid=").number(userid);
    int ret = st.run();
    xlog(LOG_DEBUG, "%s: %s exit, ret=%d\n", "smsc_updateuser_login", nameno(cc), ret);
    return ret;
}

int access_lock_user(connectorchild_t* cc, int interval)
{
    accessuserholder_t* auh = holder_of(cc);
    // Needs the profile stored in the holder; unlike smsc_updateuser_login this does not look it
    // up by name.
    if (auh == nullptr || auh->dbname == nullptr || auh->dbprofile == nullptr)
        return -1;
    int userid = 0;
    {
        mutex_guard guard(cc->userlock);
        if (cc->au == nullptr)
            return -1;
        userid = cc->au->userid;
    }
    Statement st(auh->dbprofile);
    st.text("UPDATE ").table("zekuser").text(" SET lockeduntil=NOW() + INTERVAL ").number(interval);
    st.text(" SECOND WHERE userid=").number(userid);
    return st.run();
}
