/*
 * Turns the database sections of the configuration into profiles and carries SQL from callers to
 * the profile's driver and back. db_createall reads the table prefix, then has db_createone fill a
 * profile, create its pool, attach the driver's functions and append it to a shared list; drivers
 * must be registered before that. The pool makes handles through dbh_create, and dbh_init opens
 * them with the driver. A statement goes from db_fetch_sql2 to a pooled handle, through
 * dbh_fetch_sql for conversion and db_exec for the driver call, and its result set is detached
 * from the handle before the handle goes back. At shutdown db_destroy removes each pool before
 * freeing the profile its handles point to.
 */
#include "db/db.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/profiling.h"
#include "base/url.h"
#include "db/sqllog.h"

// Does not own the profile. db_destroy frees the profiles and resets this to NULL, after which
// db_set_system_value does nothing.
dbprofile_t* globalprofile = nullptr;
int globalprofile_schema = -1;

namespace {

// The standard MySQL port, used when a section sets no port, whatever its TYPE.
constexpr int kDefaultPort = 3306;

// Created by the first db_add_registrar and used without a lock, so drivers have to be registered
// during set-up, before profiles are made.
pbuf_t* registrars;     /* db_registrar_entry_t*, owned */
/* The driver of profiles that name a PLUGIN; set with the plug-in
 * framework's hooks (db/db_plugin.h). */
db_registrar_t plugin_registrar;
// The list does not free its elements: db_destroy frees each profile itself and then the list.
pbuf_t* dbs;            /* dbprofile_t*, in section order */
mutex_t dbs_lock = MUTEX_INITIALIZER; /* guards the list itself, not the profiles */
char* tableprefix;

// Element destructor of the registrars list, run when db_clear_registrars frees it. The NULL call
// comes first, while the entry is still whole.
void registrar_entry_free(void* p)
{
    auto* entry = static_cast<db_registrar_entry_t*>(p);
    if (entry->registrar)
        entry->registrar(nullptr);
    zek_free(entry->dbtype);
    zek_free(entry);
}

// The comparison is exact and case-sensitive. When two entries carry the same dbtype, the one
// registered first is found.
const db_registrar_entry_t* find_registrar(const char* dbtype)
{
    if (!dbtype)
        return nullptr;
    for (int i = 0; i < pbuf_size(registrars); i++) {
        auto* entry = static_cast<db_registrar_entry_t*>(pbuf_getat(registrars, i));
        if (entry && entry->dbtype && std::strcmp(entry->dbtype, dbtype) == 0)
            return entry;
    }
    return nullptr;
}

void url_release(void* p) { url_free(static_cast<url_t*>(p)); }

// Adapts dbh_create to the untyped callback of the pool; the argument is the profile that
// db_createone passed to pool_create.
void* dbh_create_for_pool(void* profile) { return dbh_create(static_cast<dbprofile_t*>(profile)); }

void dbh_free_for_pool(void* dbh) { dbh_free(static_cast<DBH*>(dbh)); }

// db_createone creates the pool under this name and db_destroy removes it by the same name, so
// both must build it here. A profile "main" gives "db.main".
std::string pool_name(const char* profile_name) { return std::string("db.") + (profile_name ? profile_name : ""); }

/* Lines of the profile's own file are admitted at DEBUG2 only: they quote
 * statements, which may carry personal data. */
int db_logcheck(const void* /*obj*/, int flags)
{
    // Higher levels mean more detail, so a line passes when its level is at or below the general
    // one. The mask is needed because flags also carries the facility, as in LOGFACILITY_DB |
    // LOG_DEBUG2.
    return (flags & LOGLEVEL_MASK) <= ZEK_RELAXED_LOAD(xloglevel) ? 1 : 0;
}

// Copies the pointers under dbs_lock and releases it on return, so callers can run callbacks or
// slow work without blocking look-ups or taking the lock twice. The pointers stay valid until
// db_destroy; a profile appended after the copy is not seen.
std::vector<dbprofile_t*> profiles_snapshot()
{
    mutex_guard guard(&dbs_lock);
    std::vector<dbprofile_t*> out;
    for (int i = 0; i < pbuf_size(dbs); i++)
        if (auto* p = static_cast<dbprofile_t*>(pbuf_getat(dbs, i)))
            out.push_back(p);
    return out;
}

// Returns the first exact match in section order. The profile comes back unlocked, so its
// connection fields still need the profile lock.
dbprofile_t* find_profile(const char* name)
{
    if (!name)
        return nullptr;
    for (dbprofile_t* p : profiles_snapshot())
        if (p->name && std::strcmp(p->name, name) == 0)
            return p;
    return nullptr;
}

// Passes the same facility and name that db_exec and write_summary log with, so the rotation
// addresses the files those lines go to.
void db_rotate_walk(log_rotate_name_t rotate)
{
    for (dbprofile_t* p : profiles_snapshot())
        rotate(LOGFACILITY_DB, p->name);
}

/* The text of a section key, NULL when empty or not set; the caller
 * frees it. */
char* section_text(conf_section_t* section, conf_name_t key)
{
    vbuf_t* vp = nullptr;
    char* text = dynconf3_section_get_string_value_or(section, key, nullptr, &vp);
    vbuf_destroy(vp);
    return text;
}

// Takes ownership of value, and NULL clears the field. The old text is freed first, so value must
// not point into it.
void replace_text(char** field, char* value)
{
    zek_free(*field);
    *field = value;
}

// An empty value is stored as NULL, so later tests need to check for NULL alone.
void set_text(char** field, const vbuf_t* value)
{
    replace_text(field, vbuf_length(value) > 0 ? xstrdup(vbuf_tostring(value)) : nullptr);
}

/* host:port as the URL parser reads it; an IPv6 literal gets its
 * brackets, or its last group would be read as the port. */
void append_host_address(pbuf_t* addresses, const char* host, const vbuf_t* port)
{
    // With port 3306, "db1" becomes "db1:3306" and "::1" becomes "[::1]:3306"; a host that already
    // starts with a bracket is left alone.
    std::string text;
    if (std::strchr(host, ':') && host[0] != '[')
        text = std::string("[") + host + "]";
    else
        text = host;
    text += ":";
    text += vbuf_tostring(port);
    // Text the parser rejects adds no address. Otherwise the list owns the url and frees it
    // through url_release.
    if (url_t* url = url_create(text.c_str()))
        pbuf_append(addresses, url);
}

/* The time-out keys of a section and the profile fields they set. */
struct TimeoutKey {
    // fallback serves twice in set_timeouts: as the value of a key that is not set and as the
    // replacement for one out of range.
    conf_name_t key;
    int fallback;
    int dbprofile_t::*field;
};

constexpr TimeoutKey kTimeoutKeys[] = {
    {CONF_DB_CONNECT_TIMEOUT, DB_CONNECT_TIMEOUT_DEFAULT, &dbprofile_t::connect_timeout},
    {CONF_DB_READ_TIMEOUT, DB_READ_TIMEOUT_DEFAULT, &dbprofile_t::read_timeout},
    {CONF_DB_WRITE_TIMEOUT, DB_WRITE_TIMEOUT_DEFAULT, &dbprofile_t::write_timeout},
};

/* 0 would let the client library wait for ever, which is what these
 * settings exist to prevent. */
void set_timeouts(dbprofile_t* profile, conf_section_t* section)
{
    for (const TimeoutKey& t : kTimeoutKeys) {
        long seconds = dynconf3_section_get_long_value(section, t.key, t.fallback);
        // The range is checked while the value is still a long, so the later cast to int cannot
        // cut a huge number down to a plausible one. For the read time-out 86400 is kept, while 0
        // or 86401 becomes 60.
        if (seconds < 1 || seconds > DB_TIMEOUT_MAX) {
            xlog(LOG_WARNING, "%s: %s=%ld of profile %s is not between 1 and %d seconds, using %d\n",
                 "dbprofile_set_reloadable_fields", dynconf3_get_keyname(t.key), seconds, profile->name,
                 DB_TIMEOUT_MAX, t.fallback);
            seconds = t.fallback;
        }
        profile->*t.field = static_cast<int>(seconds);
    }
}

// With error code 0, insert id 7 and one row the line ends in: result: { "returncode": "0",
// "insertid": "7", "nrows": "1" }. The insertid part is left out when no id was generated.
void write_summary(const dbprofile_t* profile, const DBH* dbh, const dbresult_t* set)
{
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, "result: { \"returncode\": \"");
    vbuf_appendint(&line, set->err);
    vbuf_append(&line, "\"");
    if (set->lastid > 0) {
        vbuf_append(&line, ", \"insertid\": \"");
        vbuf_appendint64(&line, set->lastid);
        vbuf_append(&line, "\"");
    }
    vbuf_append(&line, ", \"nrows\": \"");
    vbuf_appendint(&line, set->nrows);
    vbuf_append(&line, "\" }");
    xlog_cb3(db_logcheck, profile, profile->name, nullptr, LOGFACILITY_DB | LOG_DEBUG2, "(%s,%d) %s\n", profile->name,
             dbh->instance, vbuf_tostring(&line));
    vbuf_freeptr(&line);
}

/* The bytes that decide where a literal or an identifier ends. A
 * conversion of a whole statement must leave them as they are, or text
 * inside a literal (an overlong UTF-8 form, say) would become a quote. */
constexpr char kQuoting[] = {'\'', '"', '\\', '`', '\0'};

// Counts each byte of kQuoting in both texts and requires equal numbers. If a statement holds two
// single quotes and the bytes C0 A7 inside its literal convert to a third, 2 differs from 3 and
// the answer is false. The loop runs by length, so it also counts NUL bytes.
bool same_quoting(const vbuf_t* a, const vbuf_t* b)
{
    for (char c : kQuoting) {
        auto count = [c](const vbuf_t* v) {
            int n = 0;
            for (int i = 0; i < vbuf_length(v); i++)
                n += v->ptr[i] == c;
            return n;
        };
        if (count(a) != count(b))
            return false;
    }
    return true;
}

}  // namespace

/* Registry of driver types. */

void db_add_registrar(int type, const char* dbtype, db_registrar_t registrar)
{
    // The list is made on first use with registrar_entry_free as destructor, so entries must be
    // allocated the way they are below.
    if (!registrars)
        registrars = pbuf_create(2, 0, registrar_entry_free);
    auto* entry = static_cast<db_registrar_entry_t*>(zek_calloc(1, sizeof(db_registrar_entry_t)));
    entry->type = type;
    entry->dbtype = xstrdup(dbtype);
    entry->registrar = registrar;
    pbuf_append(registrars, entry);
}

// Resetting the pointer lets a later db_add_registrar start a new list. A profile holds no pointer
// to its entry, so clearing the registry leaves existing profiles with the functions they were
// given.
void db_clear_registrars(void)
{
    pbuf_free(registrars);
    registrars = nullptr;
}

// Both hook records start zeroed, so only the slot named here is filled in each.
void db_install(void)
{
    log_hooks_t hooks = {};
    hooks.rotate_databases = db_rotate_walk;
    log_hooks_install(&hooks);
    dynconf3_hooks_t conf_hooks = {};
    conf_hooks.set_system_value = db_set_system_value;
    dynconf3_hooks_install(&conf_hooks);
}

/* Profiles. */

int db_createall(dynconf3_t* conf)
{
    vbuf_t* prefix = nullptr;
    dynconf3_get_string_value(conf, CONF_TABLE_PREFIX, &prefix);
    zek_free(tableprefix);
    tableprefix = xstrdup(vbuf_notnull(prefix));
    vbuf_destroy(prefix);
    {
        // The list exists after this even when the configuration has no database section. The lock
        // is dropped before the walk because db_createone takes it again for every profile it
        // appends.
        mutex_guard guard(&dbs_lock);
        if (!dbs)
            dbs = pbuf_create(4, 0, PBUF_NOTOWNED);
    }

    int failed = 0;
    dynconf3_foreach_section(
        conf, CONF_SECTION_DB,
        [](const char* name, conf_section_t* section, void* arg) {
            // A section that fails only sets the flag; the callback cannot stop the walk, so the
            // sections after it still get their profiles. The flag travels through arg because a
            // lambda used as a C callback cannot capture.
            if (db_createone(name, section) != 0)
                *static_cast<int*>(arg) = 1;
        },
        &failed);
    xlog(LOG_DEBUG2, "%s: registered %d database profiles\n", __func__, static_cast<int>(profiles_snapshot().size()));
    return failed ? -1 : 0;
}

// Returns 0 without making a profile when the instance count is zero or negative: that switches a
// section off and is no failure. A section without the setting gets one instance. Names are not
// checked for duplicates here; db_reload_one looks for an existing profile before it calls.
int db_createone(const char* name, conf_section_t* section)
{
    int instances = static_cast<int>(dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1));
    if (instances <= 0) {
        xlog(LOG_DEBUG, "%s: No instances for %s, skipping...\n", __func__, name);
        return 0;
    }
    char* type = section_text(section, CONF_DB_TYPE);
    char* plugin = section_text(section, CONF_DB_PLUGIN);
    if (!type && !plugin) {
        xlog(LOG_ERROR, "%s: Missing database type for profile %s\n", __func__, name);
        return -1;
    }
    const db_registrar_entry_t* entry = find_registrar(type);
    // No profile has taken over the two texts yet, so they are freed here. Further down the
    // profile becomes their owner.
    if (!entry) {
        xlog(LOG_ERROR, "%s: Unrecognized database type `%s' for profile `%s'\n", __func__, type ? type : "", name);
        zek_free(type);
        zek_free(plugin);
        return -1;
    }

    auto* profile = static_cast<dbprofile_t*>(zek_calloc(1, sizeof(dbprofile_t)));
    profile->name = xstrdup(name);
    profile->dbtype = type;
    profile->instances = instances;
    profile->lock = mutex_create2();
    vbuf_init0(&profile->port);
    {
        // dbprofile_set_reloadable_fields expects the profile lock to be held, even though no
        // other thread can see the profile yet.
        mutex_guard guard(profile->lock);
        dbprofile_set_reloadable_fields(profile, section);
        profile->pluginname = plugin;
        profile->dbhs =
            pool_create(pool_name(name).c_str(), instances, dbh_create_for_pool, profile, dbh_free_for_pool);
    }
    // The driver's functions are filled in before the profile joins the list, so a look-up in
    // another thread cannot find a profile that lacks them.
    db_registerprofile(profile, entry);

    mutex_guard guard(&dbs_lock);
    // Covers a call that did not come through db_createall, which otherwise has made the list.
    if (!dbs)
        dbs = pbuf_create(4, 0, PBUF_NOTOWNED);
    pbuf_append(dbs, profile);
    return 0;
}

// Settings come from single keys first and from the address list second. With a host set, host and
// port form the first address and the single keys stand; without one, host, port and possibly
// user, password and database name are taken from the first address. The old texts are freed on
// the way, so code that uses them beyond the lock must copy them. TYPE and PLUGIN are not touched,
// so a refresh does not change the driver.
void dbprofile_set_reloadable_fields(dbprofile_t* profile, conf_section_t* section)
{
    if (!profile)
        return;
    pbuf_free(profile->addresses);
    profile->addresses = pbuf_create(2, 0, url_release);
    replace_text(&profile->host, section_text(section, CONF_DB_HOST));
    replace_text(&profile->dbname, section_text(section, CONF_DB_DBNAME));
    replace_text(&profile->username, section_text(section, CONF_DB_USERNAME));
    replace_text(&profile->password, section_text(section, CONF_DB_PASSWORD));
    replace_text(&profile->socket, section_text(section, CONF_DB_SOCKET));
    replace_text(&profile->credit_service_name, section_text(section, CONF_DB_CREDIT_SERVICE));
    vbuf_init(&profile->port);
    vbuf_appendint64(&profile->port, dynconf3_section_get_long_value(section, CONF_DB_PORT, kDefaultPort));
    set_timeouts(profile, section);

    // Added before the configured addresses, because the list is tried in order.
    if (profile->host)
        append_host_address(profile->addresses, profile->host, &profile->port);
    dynconf3_section_append_pbuf(section, CONF_DB_ADDRESS, CONF_TYPE_ADDRESS, profile->addresses);
    auto* first = static_cast<url_t*>(pbuf_getat(profile->addresses, 0));
    if (profile->host || !first)
        return;
    // An address with alternatives is represented by its first alternative, which then supplies
    // every field below.
    if (auto* alternative = static_cast<url_t*>(pbuf_getat(first->alternatives, 0)))
        first = alternative;
    set_text(&profile->host, &first->host);
    // Drops the port written above in favour of the one in the address.
    vbuf_init(&profile->port);
    vbuf_appendbuf(&profile->port, &first->port);
    // User and password from the address win only when present; otherwise the values of the
    // section's own keys stay.
    if (vbuf_length(&first->username) > 0)
        set_text(&profile->username, &first->username);
    if (vbuf_length(&first->password) > 0)
        set_text(&profile->password, &first->password);
    const char* path = vbuf_notnull(&first->path);
    // "/shop" and "shop" both give the database name "shop"; an empty path or a lone "/" keeps the
    // name from the section.
    if (path[0] != '\0' && std::strcmp(path, "/") != 0)
        replace_text(&profile->dbname, xstrdup(path[0] == '/' ? path + 1 : path));
}

// Affects only profiles registered later, so it has to run before db_createall. The atomic store
// pairs with the load in db_registerprofile.
void db_set_plugin_registrar(db_registrar_t registrar) { ZEK_RELAXED_STORE(plugin_registrar, registrar); }

// A profile with a plug-in never falls back to the entry's registrar, although its type number
// still comes from the entry. A NULL profile or entry changes nothing.
void db_registerprofile(dbprofile_t* profile, const db_registrar_entry_t* entry)
{
    if (!profile || !entry)
        return;
    profile->type = static_cast<db_type_t>(entry->type);
    if (profile->pluginname) {
        if (auto registrar = ZEK_RELAXED_LOAD(plugin_registrar))
            registrar(profile);
    }
    else if (entry->registrar)
        entry->registrar(profile);
}

// Visits only the sections of the new configuration, so a profile whose section is gone keeps its
// settings. The table prefix is not read again, and a new section that fails is reported in the
// log alone.
void db_reloadall(dynconf3_t* conf)
{
    dynconf3_foreach_section(
        conf, CONF_SECTION_DB,
        [](const char* name, conf_section_t* section, void*) { db_reload_one(name, section); }, nullptr);
}

void db_reload_one(const char* name, conf_section_t* section)
{
    xlog(LOG_DEBUG, "%s: enter for profile `%s'\n", __func__, name);
    dbprofile_t* profile = find_profile(name);
    xlog(LOG_DEBUG2, "%s: current profile `%s' at %p\n", __func__, name, static_cast<void*>(profile));
    int instances = static_cast<int>(dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1));
    if (!profile) {
        if (instances > 0)
            db_createone(name, section);
        return;
    }
    {
        // The profile lock is released before each pool call. The pool takes its own lock first
        // and then, through dbh_create and dbh_init, the profile lock; holding the profile lock
        // across a pool call would reverse that order and could deadlock.
        mutex_guard guard(profile->lock);
        profile->instances = instances;
    }
    pool_resize(profile->dbhs, instances);
    xlog(LOG_DEBUG2, "%s: profile %s now has %d instances\n", __func__, name, instances);
    {
        mutex_guard guard(profile->lock);
        dbprofile_set_reloadable_fields(profile, section);
    }
    // Comes after the new fields are stored, so a handle that reopens because of the flag connects
    // with the new settings.
    pool_signal(profile->dbhs, dbh_flag_reload, nullptr);
}

// Leaves the pool alone. It must be gone already, because freeing a handle calls the close
// function of its profile; the profile lock must not be held either.
void dbprofile_free(dbprofile_t* profile)
{
    if (!profile)
        return;
    for (char* text : {profile->dbtype, profile->name, profile->host, profile->dbname, profile->username,
                       profile->password, profile->socket, profile->pluginname, profile->replicaname,
                       profile->credit_service_name})
        zek_free(text);
    pbuf_free(profile->addresses);
    vbuf_freeptr(&profile->port);
    mutex_destroy(profile->lock);
    zek_free(profile);
}

void db_destroy(void)
{
    xlog(LOG_DEBUG, "%s: enter\n", __func__);
    for (dbprofile_t* p : profiles_snapshot()) {
        // Removing the pool first lets its handles close while the profile still exists, and the
        // pool name is built from a text that dbprofile_free releases.
        pools_remove(pool_name(p->name).c_str());
        dbprofile_free(p);
    }
    {
        mutex_guard guard(&dbs_lock);
        pbuf_free(dbs);
        dbs = nullptr;
    }
    zek_free(tableprefix);
    tableprefix = nullptr;
    globalprofile = nullptr;
    xlog(LOG_DEBUG, "%s: exit\n", __func__);
}

dbprofile_t* db_findprofile(const char* name)
{
    int count;
    {
        // Held for the count alone; find_profile takes the same lock again for its snapshot.
        mutex_guard guard(&dbs_lock);
        count = pbuf_size(dbs);
    }
    xlog(LOG_DEBUG, "%s: enter, has %d dbs, look for `%s'\n", __func__, count, name ? name : "");
    dbprofile_t* profile = find_profile(name);
    if (profile)
        xlog(LOG_DEBUG2, "%s: found profile %s\n", __func__, profile->name);
    return profile;
}

void db_foreachprofile(db_profile_func_t func, void* arg)
{
    if (!func)
        return;
    // func runs without the list lock, so it may itself look up profiles or walk them.
    for (dbprofile_t* p : profiles_snapshot())
        func(p, arg);
}

void dbprofile_foreach_instance(dbprofile_t* profile, pool_signal_func_t func, void* arg)
{
    if (profile && func)
        pool_signal(profile->dbhs, func, arg);
}

void dbprofile_lock(dbprofile_t* profile)
{
    if (profile)
        mutex_lock(profile->lock);
}

void dbprofile_unlock(dbprofile_t* profile)
{
    if (profile)
        mutex_unlock(profile->lock);
}

// Looks the service up by name at each call, so no pointer to a service is kept in the profile.
service_t* db_get_credit_service(dbprofile_t* profile)
{
    if (!profile || !profile->credit_service_name)
        return nullptr;
    return service_find(profile->credit_service_name);
}

/* Handles. */

DBH* dbh_create(dbprofile_t* profile)
{
    // The zeroed record starts as DB_STATE_CLOSED with no flags. A handle is returned even when
    // opening fails: dbh_init marks it DB_STATE_ERROR and db_exec tries again at the next
    // statement.
    auto* dbh = static_cast<DBH*>(zek_calloc(1, sizeof(DBH)));
    dbh->profile = profile;
    /* The creator runs with the pool's lock held. */
    dbh->instance = profile ? pool_size_locked(profile->dbhs) : 0;
    dbh->lock = mutex_create2();
    dbh_init(dbh);
    return dbh;
}

void dbh_init(DBH* dbh)
{
    if (!dbh || !dbh->profile)
        return;
    dbprofile_t* profile = dbh->profile;
    // Set before the driver runs, so a profile without an init function counts as bound.
    dbh->state = DB_STATE_BOUND;
    if (profile->func_init && profile->func_init(dbh) != 0) {
        xlog(LOG_ERROR, "%s: Init failed, profile=%s, dbtype=%s\n", __func__, profile->name,
             profile->dbtype ? profile->dbtype : "");
        dbh->state = DB_STATE_ERROR;
    }
    // Read only after the driver's init, since the driver sets charset. An unexpected value is
    // logged and changes nothing else.
    dbprofile_lock(profile);
    int charset = profile->charset;
    dbprofile_unlock(profile);
    if (charset != CHARCODE_UNKNOWN && charset != CHARCODE_LATIN1 && charset != CHARCODE_UTF8)
        xlog(LOG_DEBUG, "%s: Database profile %s has strange charset %d\n", __func__, profile->name, charset);
}

// The driver closes first because it holds the handle's lock while it uses the connection.
// Afterwards the handle has no lock and is fit only for dbh_free.
void db_close(DBH* dbh)
{
    if (!dbh)
        return;
    if (dbh->profile && dbh->profile->func_close)
        dbh->profile->func_close(dbh);
    mutex_destroy(dbh->lock);
    dbh->lock = nullptr;
}

void dbh_free(DBH* dbh)
{
    if (!dbh)
        return;
    db_close(dbh);
    dbresult_free(dbh->dbresult);
    zek_free(dbh);
}

// Only marks the handle; the connection stays open here. The handle's lock keeps the change from
// mixing with a driver that is using the connection.
void dbh_flag_reload(void* resource, void* /*arg*/)
{
    auto* dbh = static_cast<DBH*>(resource);
    if (!dbh)
        return;
    mutex_guard guard(dbh->lock);
    dbh->flags |= DBH_FLAG_RELOAD;
}

DBH* dbh_fetch(dbprofile_t* profile)
{
    if (!profile)
        return nullptr;
    return static_cast<DBH*>(pool_fetch(profile->dbhs));
}

void dbh_release(DBH* dbh)
{
    if (!dbh)
        return;
    // Freed before the handle goes back, since another thread may own it as soon as pool_release
    // has run.
    dbresult_free(dbh->dbresult);
    dbh->dbresult = nullptr;
    pool_release(dbh->profile ? dbh->profile->dbhs : nullptr, dbh);
}

/* Statements. */

int db_exec(DBH* dbh, const vbuf_t* sql, int charset, int* err)
{
    // Gives the code below a valid place to write when the caller does not want the error code.
    int ignored;
    if (!err)
        err = &ignored;
    *err = 0;
    // The previous result is dropped before the arguments are checked, so even a refused call
    // leaves no old rows that could pass for its own.
    if (dbh) {
        dbresult_free(dbh->dbresult);
        dbh->dbresult = nullptr;
    }
    if (!dbh || !dbh->profile || !sql) {
        xlog(LOG_ERROR, "%s: Invalid argument\n", __func__);
        return -1;
    }
    dbprofile_t* profile = dbh->profile;
    if (!profile->func_exec) {
        xlog(LOG_ERROR, "%s: No implementation available\n", __func__);
        return -1;
    }
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    // A handle that failed to open gets one new attempt per statement. If that fails the state
    // stays DB_STATE_ERROR, so the next statement tries again.
    if (dbh->state == DB_STATE_ERROR && profile->func_init) {
        if (profile->func_init(dbh) != 0) {
            xlog(LOG_ERROR, "%s: Could not reopen database.\n", __func__);
            return -1;
        }
        dbh->state = DB_STATE_BOUND;
    }

    // Read once, so the statement and its result summary are logged together or not at all if the
    // level changes while the driver runs.
    bool debug2 = ZEK_RELAXED_LOAD(xloglevel) >= LOG_DEBUG2;
    // Log lines and profiling take their text from this object and not from sql, which may hold
    // passwords; the driver gets the original.
    LoggableSql shown(vbuf_tostring(sql), vbuf_length(sql));
    if (debug2) {
        xlog(LOG_DEBUG2, "%s: Running via backend: %s\n", __func__, shown.c_str());
        xlog_cb3(db_logcheck, profile, profile->name, nullptr, LOGFACILITY_DB | LOG_DEBUG2, "(%s,%d) %s\n",
                 profile->name, dbh->instance, shown.c_str());
    }
    int rc = profile->func_exec(dbh, sql, charset, err);
    if (debug2 && dbh->dbresult)
        write_summary(profile, dbh, dbh->dbresult);
    if (ZEK_RELAXED_LOAD(profiling_enabled))
        profiling_complete(&prof, shown.buf());
    profiling_release(&prof);
    return rc;
}

dbresult_t* dbh_fetch_sql(DBH* dbh, const vbuf_t* sql, int charset)
{
    // An empty statement never reaches the driver, and the caller sees the same NULL as for a
    // failure.
    if (!dbh || !dbh->profile || vbuf_length(sql) == 0)
        return nullptr;
    vbuf_t converted;
    vbuf_init0(&converted);
    const vbuf_t* statement = sql;
    // ISO-8859-1 statements go out as they are. Others are converted to the profile's charset,
    // which is copied under the lock so that the conversion and the error message use one value.
    if (charset != CHARCODE_LATIN1) {
        dbprofile_lock(dbh->profile);
        int target = dbh->profile->charset;
        dbprofile_unlock(dbh->profile);
        xstrcharset2(vbuf_tostring(sql), vbuf_length(sql), charset, target, &converted);
        // Refused before anything is sent, because a changed number of quoting bytes could move
        // the end of a literal.
        if (!same_quoting(sql, &converted)) {
            xlog(LOG_ERROR, "%s: statement refused: its quotes change when converted from charset %d to %d\n",
                 __func__, charset, target);
            vbuf_freeptr(&converted);
            return nullptr;
        }
        statement = &converted;
    }
    int err = 0;
    db_exec(dbh, statement, charset, &err);
    vbuf_freeptr(&converted);
    // Detaching the set makes the caller its owner; left in the handle, it would be freed by
    // dbh_release or the next db_exec.
    dbresult_t* set = dbh->dbresult;
    dbh->dbresult = nullptr;
    if (set)
        set->err = err;
    return set;
}

void dbh_run_sql(DBH* dbh, const vbuf_t* sql) { dbresult_free(dbh_fetch_sql(dbh, sql, CHARCODE_LATIN1)); }

dbresult_t* db_fetch_sql2(dbprofile_t* profile, const vbuf_t* sql, int charset)
{
    // Checked before a handle is fetched, so a useless call does not wait for a busy pool.
    if (!profile || vbuf_length(sql) == 0)
        return nullptr;
    DBH* dbh = dbh_fetch(profile);
    if (!dbh)
        return nullptr;
    dbresult_t* set = dbh_fetch_sql(dbh, sql, charset);
    dbh_release(dbh);
    return set;
}

dbresult_t* db_fetch_sql(dbprofile_t* profile, const vbuf_t* sql)
{
    return db_fetch_sql2(profile, sql, CHARCODE_LATIN1);
}

// Success means that a result set came back; its err field is not looked at. A caller that needs
// the error code uses db_fetch_sql.
int db_run_sql(dbprofile_t* profile, const vbuf_t* sql)
{
    dbresult_t* set = db_fetch_sql(profile, sql);
    int rc = set ? 0 : -1;
    dbresult_free(set);
    return rc;
}

// The handle is fetched first because quoting goes through its driver. For key k and value v the
// text after the table name is (keyname, value) VALUES ('k', 'v') ON DUPLICATE KEY UPDATE
// value='v'. Neither argument may be NULL, as db_appendstring would leave a gap in the statement.
void db_set_system_value(const char* keyname, const char* value)
{
    DBH* dbh = globalprofile != nullptr ? dbh_fetch(globalprofile) : nullptr;
    if (!dbh)
        return;
    vbuf_t* sql = vbuf_createbuf("INSERT INTO ");
    db_appendtablename(sql, "zeksystem");
    vbuf_append(sql, " (keyname, value) VALUES (");
    db_appendstring(dbh, sql, keyname);
    vbuf_append(sql, ", ");
    db_appendstring(dbh, sql, value);
    vbuf_append(sql, ") ON DUPLICATE KEY UPDATE value=");
    db_appendstring(dbh, sql, value);
    xlog(LOG_DEBUG, "%s: Set zeksystem.%s to `%s'\n", __func__, keyname, value);
    dbh_run_sql(dbh, sql);
    vbuf_destroy(sql);
    dbh_release(dbh);
}

/* Result sets. */

dbresult_t* dbresult_create(void) { return static_cast<dbresult_t*>(zek_calloc(1, sizeof(dbresult_t))); }

// Copes with a partly filled set: missing rows are skipped, as is a missing row array. nrows and
// nfields must match what was allocated. The driver's own result in rs is not released here, so
// the driver has to do that.
void dbresult_free(dbresult_t* set)
{
    if (!set)
        return;
    xlog(LOG_DEBUG2, "%s: enter for %d rows\n", __func__, set->nrows);
    if (set->rows) {
        for (int r = 0; r < set->nrows; r++) {
            if (!set->rows[r])
                continue;
            for (int f = 0; f < set->nfields; f++)
                vbuf_destroy(set->rows[r][f]);
            zek_free(set->rows[r]);
        }
        zek_free(set->rows);
    }
    pbuf_free(set->colnames);
    zek_free(set);
}

vbuf_t** dbresult_fetchrow(dbresult_t* set)
{
    if (!set || !set->rows || set->currow < 0 || set->currow >= set->nrows)
        return nullptr;
    // The row stays owned by the set, so it is gone after dbresult_free. With two rows the calls
    // return row 0, row 1 and then NULL, with currow resting at 2.
    return set->rows[set->currow++];
}

/* SQL builders. */

void db_appendtablename(vbuf_t* sql, const char* name)
{
    if (!sql)
        return;
    // Both parts are appended without quoting, so name should be a constant of the program. Prefix
    // "a_" and "zeksystem" give "a_zeksystem".
    vbuf_append(sql, tableprefix);
    vbuf_append(sql, name);
}

void db_appendquoted(DBH* dbh, vbuf_t* sql, const xlp_option_t* option, int valuetype)
{
    if (!sql)
        return;
    // Handled before the driver is asked, so a driver's quoting function receives only options
    // that exist.
    if (!option || xlp_option_isdeleted(option)) {
        vbuf_append(sql, valuetype == XLP_TYPE_STRING ? "NULL" : "0");
        return;
    }
    if (dbh && dbh->profile && dbh->profile->func_appendquoted)
        dbh->profile->func_appendquoted(dbh, sql, option, valuetype);
    else
        db_append_quoted_option(sql, option, valuetype);
}

void db_append_quoted_option(vbuf_t* sql, const xlp_option_t* option, int valuetype)
{
    if (!sql)
        return;
    // Repeated here because this function can also be called directly, without passing through
    // db_appendquoted.
    if (!option || xlp_option_isdeleted(option)) {
        vbuf_append(sql, valuetype == XLP_TYPE_STRING ? "NULL" : "0");
        return;
    }
    switch (valuetype) {
    case XLP_TYPE_INT:
        vbuf_appendint(sql, xlp_option_getint(option, 0));
        break;
    case XLP_TYPE_INT64:
        vbuf_appendint64(sql, xlp_option_getint64(option, 0));
        break;
    case XLP_TYPE_TIME: {
        time_t t = xlp_option_gettime(option, 0);
        struct tm tm;
        // The reentrant form fills a local record, so threads that build SQL at the same time do
        // not share a buffer.
        localtime_r(&t, &tm);
        vbuf_appendbyte(sql, '\'');
        vbuf_appendtm(sql, &tm, ' ');
        vbuf_appendbyte(sql, '\'');
        break;
    }
    case XLP_TYPE_STRING: {
        int len = 0;
        const char* text = xlp_option_get2(option, &len);
        vbuf_appendbyte(sql, '\'');
        // The four bytes a, quote, b, NUL become 'a\'b\0' with the outer quotes. Running by length
        // keeps the bytes after a NUL, and a NULL text leaves an empty literal.
        for (int i = 0; text && i < len; i++) {
            char c = text[i];
            if (c == '\0') {
                vbuf_append(sql, "\\0");
                continue;
            }
            if (c == '\'' || c == '\\')
                vbuf_appendbyte(sql, '\\');
            vbuf_appendbyte(sql, static_cast<unsigned char>(c));
        }
        vbuf_appendbyte(sql, '\'');
        break;
    }
    // An unknown type appends nothing, which leaves a gap in the statement, so callers must pass
    // one of the types above.
    default:
        break;
    }
}

void db_appendstring2(DBH* dbh, vbuf_t* sql, const char* text, int length)
{
    if (!sql || !text)
        return;
    // Wrapping the text in a temporary option sends it through the same driver-aware quoting as
    // option values.
    xlp_option_t option;
    xlp_option_init_string(&option, 0, text, length);
    db_appendquoted(dbh, sql, &option, XLP_TYPE_STRING);
    xlp_option_clear(&option);
}

void db_appendstring(DBH* dbh, vbuf_t* sql, const char* text)
{
    // The length stops at the first NUL; text that may contain one needs db_appendstring2.
    if (text)
        db_appendstring2(dbh, sql, text, static_cast<int>(std::strlen(text)));
}

void db_appendsql(DBH* dbh, vbuf_t* sql, int word)
{
    if (!sql)
        return;
    // A return of 1 means the driver has written the word. On another return the default follows,
    // so the driver must then have appended nothing.
    if (dbh && dbh->profile && dbh->profile->func_appendsql && dbh->profile->func_appendsql(dbh, sql, word) == 1)
        return;
    switch (word) {
    case DB_SQL_DESCRIBE:
        vbuf_append(sql, "DESCRIBE");
        break;
    case DB_SQL_DATETIME:
        vbuf_append(sql, "DATETIME");
        break;
    case DB_SQL_VARCHAR:
        vbuf_append(sql, "VARCHAR");
        break;
    default:
        break;
    }
}

void db_appendid(DBH* dbh, vbuf_t* sql, const char* table)
{
    // There is no built-in default, so without the driver's function sql stays unchanged.
    if (dbh && dbh->profile && dbh->profile->func_appendid)
        dbh->profile->func_appendid(dbh, sql, table);
}
