/*
 * Brings the tables of the global database profile to the layout the server expects, and judges
 * whether a database it finds can be used. An upgrade reads the stored version number, queues the
 * statements of every step from there on as db_cmd_t entries in one list, then adds statements for
 * columns and tables a look at the database shows to be missing. zek_runsql takes the list in
 * order and either prints each statement or executes it. The run state it shares across calls
 * makes the first failure of a critical statement skip everything behind it. A step ends by
 * writing its new version, so a stopped upgrade goes on from the last step completed. The version
 * check reads the same number but changes no table.
 */
#include "db/schema.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/pbuf.h"
#include "base/pipelog.h"

namespace {

/* The status of a critical statement that produced no result set. */
constexpr int kNoResult = 14;

// Gives the messages a printable name even when the profile, or its name, is null.
const char* profile_name(dbprofile_t* profile)
{
    return profile != nullptr && profile->name != nullptr ? profile->name : "(unknown)";
}

// The entry goes into the list before its text is written, so the order of these calls is the
// order of execution. From then on the list owns the entry, and the caller only fills in sql
// through the returned pointer. The DBH is merely remembered, not owned.
db_cmd_t* new_cmd(pbuf_t* list, DBH* dbh, int critical)
{
    auto* cmd = static_cast<db_cmd_t*>(zek_calloc(1, sizeof(db_cmd_t)));
    vbuf_init(&cmd->sql);
    cmd->critical = critical;
    cmd->dbh = dbh;
    pbuf_append(list, cmd);
    return cmd;
}

/* Appends text with the capital words VARCHAR and DATETIME replaced by
 * the profile's dialect words. */
void append_dialect(DBH* dbh, vbuf_t* sql, std::string_view text)
{
    // The match is on capitals, so a step's text has to write VARCHAR and DATETIME in upper case
    // to have them translated; a lower-case column name stays as it is.
    static constexpr struct {
        std::string_view word;
        int dialect;
    } kWords[] = {{"VARCHAR", DB_SQL_VARCHAR}, {"DATETIME", DB_SQL_DATETIME}};
    size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (const auto& w : kWords) {
            // A word counts only when no letter, digit or underscore touches it on either side. In
            // "route VARCHAR(80)" the blank before and the "(" after let it through, while in
            // "MYVARCHAR" or "VARCHAR2" the text is copied unchanged.
            bool starts_word = i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_');
            if (starts_word && text.substr(i, w.word.size()) == w.word) {
                size_t end = i + w.word.size();
                // The continue goes on to the next entry of kWords, not to the next character;
                // when no entry fits, the single byte at i is copied below.
                if (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                    continue;
                // Only the word itself is replaced. With i set behind it, a length such as "(80)"
                // is copied byte by byte after the dialect's word.
                db_appendsql(dbh, sql, w.dialect);
                i = end;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            vbuf_appendbyte(sql, text[i]);
            i++;
        }
    }
}

// Not critical unless the caller says so: an ALTER that fails, for example because the column is
// already there, is passed over. This lets a step be run again after it was stopped halfway.
void alter(pbuf_t* list, DBH* dbh, const char* table, const char* arguments, int critical = 0)
{
    zek_append_cmd(list, dbh, critical, "ALTER TABLE", table, arguments);
}

// Writes the word DESCRIBE itself, where zek_append_describe takes the dialect's wording. Like
// that one it is critical, so a table that cannot be described ends the upgrade at this point.
void describe_fixed(pbuf_t* list, DBH* dbh, const char* table)
{
    db_cmd_t* cmd = new_cmd(list, dbh, 1);
    vbuf_append(&cmd->sql, "DESCRIBE ");
    db_appendtablename(&cmd->sql, table);
}

/* A statement of the form "<command> <table><rest>" with rest taken
 * literally. */
void literal(pbuf_t* list, DBH* dbh, int critical, const char* command, const char* table, const char* rest)
{
    db_cmd_t* cmd = new_cmd(list, dbh, critical);
    vbuf_append(&cmd->sql, command);
    vbuf_append(&cmd->sql, " ");
    db_appendtablename(&cmd->sql, table);
    // No blank is put in front of rest, and it goes through no dialect replacement. Callers that
    // need a blank after the table name bring their own, as " SET ..." does.
    vbuf_append(&cmd->sql, rest);
}

// Queued behind a step's other statements. Since zek_runsql skips everything after a critical
// failure, the number is written only when no critical statement before it has failed.
void set(pbuf_t* list, DBH* dbh, int version) { zek_set_version(list, dbh, SCHEMA_KEY, version); }

/* The statements of one step, which starts at version from. */
void step(pbuf_t* l, DBH* d, int from)
{
    // The DESCRIBE statements in front of a step's changes are guards. They are critical while the
    // ALTERs mostly are not, so a missing table stops the run before the version moves on, whereas
    // a column that already exists does not.
    switch (from) {
    case -1:
        zek_append_describe(l, d, SCHEMA_TABLE);
        // zek_set_version only updates, so the row must exist before any version can be written.
        // This step creates it with 0, and the closing set of step -1 then writes 0 as well.
        literal(l, d, 1, "INSERT INTO", SCHEMA_TABLE, "(keyname,value) VALUES ('" SCHEMA_KEY "','0')");
        break;
    case 0:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser",
              "ADD route VARCHAR(80), ADD routedlr VARCHAR(80), ADD routing VARCHAR(255), ADD clientconfig "
              "VARCHAR(255)");
        break;
    case 1:
        zek_append_describe(l, d, "zekuseraccess");
        zek_append_describe(l, d, "connectorlog");
        alter(l, d, "zekuseraccess", "CHANGE connector connector VARCHAR(255) NOT NULL");
        alter(l, d, "connectorlog", "CHANGE reason reason VARCHAR(255) NOT NULL");
        break;
    case 2:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser", "ADD satpoolcreate VARCHAR(80)");
        break;
    case 3:
        zek_append_describe(l, d, "connectorlog");
        alter(l, d, "connectorlog",
              "ADD INDEX idx_connectorlog_sourceaddr (sourceaddr), ADD INDEX idx_connectorlog_destaddr (destaddr)");
        break;
    case 4:
        zek_append_describe(l, d, "connectorlog");
        alter(l, d, "connectorlog", "ADD messagelen INTEGER default 0");
        break;
    case 5:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser", "CHANGE password password VARCHAR(20), ADD md5password CHAR(32)");
        break;
    case 6:
        zek_append_describe(l, d, "messageoption");
        zek_append_describe(l, d, "connectorlog");
        alter(l, d, "messageoption", "ADD INDEX idx_messageoption_key (optionkey)");
        alter(l, d, "connectorlog", "ADD INDEX idx_connectorlog_smscop (smscop)");
        break;
    case 7:
        zek_append_describe(l, d, "connectorlog");
        alter(l, d, "connectorlog",
              "ADD msgtype INTEGER, ADD qpriority INTEGER, ADD senderts INTEGER, ADD vlr VARCHAR(32), ADD imsi "
              "VARCHAR(64)");
        break;
    case 8:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser", "ADD routesat VARCHAR(80)");
        break;
    case 9:
        zek_append_describe(l, d, "connectorlog");
        alter(l, d, "connectorlog",
              "ADD aclentrywhoid INTEGER, ADD aclentrywhereid INTEGER, ADD deltime INTEGER, ADD origid INTEGER, ADD "
              "serviceid INTEGER");
        break;
    case 10: {
        zek_append_describe(l, d, "zekuser");
        // Builds one ALTER for thirteen columns: the four named here, then extra1 to extra9 from
        // the loop.
        std::string a = "ADD created DATETIME, ADD company VARCHAR(64), ADD phone VARCHAR(80), ADD forcesourceaddr "
                        "VARCHAR(64)";
        for (int i = 1; i <= 9; i++)
            a += ", ADD extra" + std::to_string(i) + " VARCHAR(255)";
        alter(l, d, "zekuser", a.c_str());
        break;
    }
    case 11:
        zek_append_describe(l, d, "routelog");
        alter(l, d, "routelog", "CHANGE username username VARCHAR(20)");
        break;
    case 12:
        zek_append_describe(l, d, "connectorlog");
        alter(l, d, "connectorlog",
              "ADD sourceaddrton INTEGER(1), ADD sourceaddrnpi INTEGER(1), ADD destaddrton INTEGER(1), ADD "
              "destaddrnpi INTEGER(1), ADD smscid CHAR (80)");
        break;
    case 13:
        zek_append_describe(l, d, "routelog");
        alter(l, d, "routelog", "ADD reasontext VARCHAR(255)");
        break;
    case 14:
        zek_append_describe(l, d, "zekuser");
        zek_append_describe(l, d, "routelog");
        alter(l, d, "zekuser", "CHANGE created created DATETIME");
        alter(l, d, "routelog", "ADD lastdlrsecs INTEGER, ADD lastdlrmsecs INTEGER");
        break;
    case 15:
    // Steps 15 and 21 queue the same column. A database upgraded from version 10 passes both; the
    // second ADD then fails on the existing column, which does no harm because it is not critical.
    // One that starts at 21 gets the column here.
    case 21:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser", " ADD creditssenddec INTEGER DEFAULT 0");
        break;
    case 16:
        zek_append_describe(l, d, "routelog");
        zek_append_describe(l, d, "pbentry");
        alter(l, d, "routelog", "ADD npdus INTEGER");
        alter(l, d, "routelog", "DROP COLUMN retcode");
        alter(l, d, "routelog", "ADD starttime DATETIME");
        literal(l, d, 0, "UPDATE", "routelog", " SET starttime = FROM_UNIXTIME(startsecs) WHERE starttime = 0");
        alter(l, d, "routelog", "ADD endtime DATETIME");
        literal(l, d, 0, "UPDATE", "routelog", " SET endtime = FROM_UNIXTIME(endsecs) WHERE endtime = 0");
        alter(l, d, "routelog", "ADD INDEX idx_routelog_starttime (starttime)");
        alter(l, d, "routelog", "ADD INDEX idx_routelog_username (username)");
        alter(l, d, "pbentry", "CHANGE destaddr destaddr CHAR (64)");
        set(l, d, 16);
        describe_fixed(l, d, "routelog");
        alter(l, d, "routelog", "ADD bufferedstatus INTEGER");
        break;
    case 17:
        describe_fixed(l, d, "routelog");
        alter(l, d, "routelog", "ADD msgtype INTEGER");
        break;
    case 18:
        alter(l, d, "routelog", "CHANGE npdus npdus INTEGER DEFAULT 1");
        // A new default applies only to rows inserted later, so the rows already holding NULL are
        // set to 1 separately.
        literal(l, d, 0, "UPDATE", "routelog", " SET npdus = 1 WHERE npdus IS NULL");
        break;
    case 19:
        alter(l, d, "routelog", "ADD origid INTEGER DEFAULT NULL");
        break;
    case 20:
        // This step changes nothing. It only makes sure the table exists before the version
        // becomes 21, because no statement here creates it; steps 30 and 35 work the same way.
        describe_fixed(l, d, "monthlysummary");
        break;
    case 22:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser", "ADD charges VARCHAR(255)");
        break;
    case 23:
        for (const char* t : {"connectorlog", "messagebody", "messageoption", "routelog", "zekuser", "monthlysummary"})
            zek_append_describe(l, d, t);
        for (const char* t : {"connectorlog", "messagebody", "messageoption"})
            alter(l, d, t, "CHANGE id id BIGINT NOT NULL");
        // The last argument makes this ALTER critical, as it does for the one on zekuser below:
        // version 24 must not be recorded for a database in which the charge columns could not be
        // made.
        alter(l, d, "routelog",
              "CHANGE msgid msgid BIGINT NOT NULL, ADD charge NUMERIC(8,4), ADD charge_cost NUMERIC(8,4), ADD "
              "charge_price_id INTEGER NULL, ADD charge_cost_price_id INTEGER NULL",
              1);
        alter(l, d, "zekuser", " ADD charge_balance NUMERIC(13,4)", 1);
        alter(l, d, "monthlysummary", " ADD charge NUMERIC(13,4), ADD charge_cost NUMERIC(13,4)");
        // These tables are removed with all their rows. IF EXISTS lets a database that has only
        // some of them pass.
        for (const char* t : {"billing", "contentprovider", "tariffs", "storage_dlr", "storage_kwsession",
                              "storage_qe", "storage_satentry"})
            literal(l, d, 0, "DROP TABLE IF EXISTS", t, "");
        break;
    case 24:
        zek_append_describe(l, d, "messagebody");
        zek_append_describe(l, d, "messageoption");
        alter(l, d, "messagebody", "ADD PRIMARY KEY (id)");
        alter(l, d, "messagebody", "DROP INDEX idx_mbody");
        alter(l, d, "messageoption", "ADD rowid BIGINT AUTO_INCREMENT PRIMARY KEY");
        break;
    case 25:
        zek_append_describe(l, d, "zekuser");
        zek_append_describe(l, d, "zekuseraccess");
        alter(l, d, "zekuser", " ADD lastipstr VARCHAR(80)");
        alter(l, d, "zekuseraccess", " ADD ipstr VARCHAR(80)");
        break;
    case 26:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser", " ADD mode VARCHAR(64)");
        break;
    case 27:
        zek_append_describe(l, d, "routelog");
        alter(l, d, "routelog", "ADD INDEX idx_routelog_origid (origid)");
        break;
    case 28:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser", " ADD cert_fingerprint VARCHAR(40)");
        break;
    case 29:
        zek_append_describe(l, d, "routelog");
        alter(l, d, "routelog",
              " ADD dlrvalue INTEGER (1), ADD sourceaddrton INTEGER (1), ADD sourceaddrnpi INTEGER (1), ADD "
              "destaddrton INTEGER (1), ADD destaddrnpi INTEGER (1)");
        break;
    case 30:
        zek_append_describe(l, d, "pdulog");
        break;
    case 31:
        for (const char* t : {"cfg_connectors", "cfg_connectoroptions", "cfg_general"})
            zek_append_describe(l, d, t);
        break;
    case 32:
        zek_append_describe(l, d, "routelog");
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "routelog",
              " ADD charge_reseller NUMERIC(8,4) AFTER charge_cost, ADD charge_reseller_price_id INTEGER NULL AFTER "
              "charge_cost_price_id");
        alter(l, d, "zekuser", " ADD parent_id INTEGER(11) AFTER userid");
        break;
    case 33:
        for (const char* t : {"routelog", "cfg_connectors", "cfg_connectoroptions", "cfg_general"})
            zek_append_describe(l, d, t);
        alter(l, d, "routelog", " ADD charcode INTEGER AFTER npdus");
        // These columns matter beyond the layout: the configuration export is named after the
        // newest `updated` value.
        for (const char* t : {"cfg_connectors", "cfg_connectoroptions", "cfg_general"})
            alter(l, d, t, " ADD updated DATETIME NOT NULL");
        break;
    case 34:
        zek_append_describe(l, d, SCHEMA_TABLE);
        // The old index has to go first, since the unique one takes the same name.
        alter(l, d, SCHEMA_TABLE, "DROP INDEX idx_zeksystem_keyname");
        alter(l, d, SCHEMA_TABLE, "ADD UNIQUE INDEX idx_zeksystem_keyname (keyname)");
        break;
    case 35:
        zek_append_describe(l, d, "cfg_plugins");
        zek_append_describe(l, d, "cfg_satpools");
        break;
    case 36:
        // AFTER updated needs that column in each table. For the connector tables it comes from
        // step 33, so the steps cannot be reordered.
        for (const char* t : {"cfg_connectors", "cfg_connectoroptions", "cfg_plugins", "cfg_satpools"}) {
            zek_append_describe(l, d, t);
            alter(l, d, t, "ADD disabled TINYINT default 0 NOT NULL AFTER updated");
            alter(l, d, t, "ADD note VARCHAR(20000)");
        }
        break;
    case 37:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser", " ADD min_vp INTEGER");
        alter(l, d, "zekuser", " ADD max_vp INTEGER");
        alter(l, d, "zekuser", " ADD dlr_delay DECIMAL (4,3)");
        alter(l, d, "zekuser", " ADD charge_balance_postpaid_limit DECIMAL (13,4)");
        break;
    case 38:
        zek_append_describe(l, d, "cfg_plugins");
        // Relies on the column disabled, which step 36 adds to this table.
        alter(l, d, "cfg_plugins", "ADD dbprofile VARCHAR(64) AFTER disabled");
        break;
    case 39:
        zek_append_describe(l, d, "routelog");
        alter(l, d, "routelog", "ADD mcc SMALLINT, ADD mnc SMALLINT, ADD dlr_mcc SMALLINT, ADD dlr_mnc SMALLINT");
        break;
    case 40:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser", "ADD expires_at DATETIME");
        break;
    case 41:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser", "ADD crypt_password VARCHAR(255)");
        break;
    case 42:
        zek_append_describe(l, d, "messageoption");
        // Takes back the column of step 24. A database starting at version 20 gains rowid and
        // loses it again in the same run; one without the column passes too, because a failed DROP
        // is not critical here.
        alter(l, d, "messageoption", "DROP COLUMN rowid");
        break;
    case 43:
        zek_append_describe(l, d, "cfg_satpools");
        alter(l, d, "cfg_satpools", "ADD softfail TINYINT default 0");
        break;
    case 44:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser", "ADD creditslookup INTEGER default 0");
        break;
    case 45:
        zek_append_describe(l, d, "zekuser");
        alter(l, d, "zekuser", "ADD valid_sources VARCHAR(255)");
        break;
    default:
        // Leaves before the closing set, so a number without a step queues nothing and does not
        // move the version. A new step therefore needs its own case as well as a higher
        // SCHEMA_CURRENT.
        return;
    }
    set(l, d, from + 1);
}

/* The column names of table, or nothing when it cannot be described
 * (*exists 0). */
std::set<std::string> columns_of(DBH* dbh, const char* table, bool* exists)
{
    // Runs its query at once, while the list is still being built, also when the statements are
    // only to be displayed. What it returns is the table before any queued statement has changed
    // it.
    std::set<std::string> names;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SHOW COLUMNS FROM ");
    db_appendtablename(&sql, table);
    dbresult_t* result = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    *exists = result != nullptr && result->err == 0 && result->nrows > 0;
    // With no result the loop does not start and the set stays empty. An empty set alone does not
    // tell a caller that columns are missing; *exists has to be looked at first, or every column
    // would be queued for a table that cannot be read.
    while (vbuf_t** row = result != nullptr ? dbresult_fetchrow(result) : nullptr)
        if (row[0] != nullptr)
            names.insert(vbuf_tostring(row[0]));
    dbresult_free(result);
    return names;
}

// A query without a result counts as "not there", just like an empty one, so the caller then
// queues its CREATE TABLE.
bool table_exists(DBH* dbh, const char* table)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SHOW TABLES LIKE '");
    db_appendtablename(&sql, table);
    vbuf_append(&sql, "'");
    dbresult_t* result = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    bool found = result != nullptr && result->nrows > 0;
    dbresult_free(result);
    return found;
}

/* What the users in the database read and write came into the layout
 * after it was numbered 46: the columns and tables missing from a
 * database of an earlier script are added, nothing else is touched. */
void complete_users(pbuf_t* l, DBH* d)
{
    // Holds only columns that no step adds. The check sees the database before the steps have run,
    // so a column from a step would still look missing and be queued a second time.
    static constexpr struct {
        const char* table;
        const char* column;
        const char* definition;
    } kColumns[] = {
        {"zekuser", "usergroup", "ADD usergroup VARCHAR(20)"},
        {"zekuser", "allowpostpaid", "ADD allowpostpaid TINYINT DEFAULT 0"},
        {"zekuser", "throughput", "ADD throughput INTEGER"},
        {"zekuser", "maxsessions", "ADD maxsessions INTEGER"},
        {"zekuser", "idletimeout", "ADD idletimeout INTEGER"},
        {"zekuser", "lockeduntil", "ADD lockeduntil DATETIME"},
        {"zekuser", "failedlogins", "ADD failedlogins INTEGER DEFAULT 0"},
        {"zekuser", "lastlogin", "ADD lastlogin DATETIME"},
        {"zekuser", "lastfailedlogin", "ADD lastfailedlogin DATETIME"},
        {"zekuseraccess", "ipaddress", "ADD ipaddress INTEGER UNSIGNED"},
        {"zekuseraccess", "ipwidth", "ADD ipwidth INTEGER"},
    };
    bool have_user = false, have_access = false;
    std::set<std::string> user = columns_of(d, "zekuser", &have_user);
    std::set<std::string> access = columns_of(d, "zekuseraccess", &have_access);
    // An existing credits column is renamed, which keeps the users' values; only when neither name
    // is present is a new column added, starting at 0. It stands outside the table of columns
    // because of this choice.
    if (have_user && user.count("creditssend") == 0)
        alter(l, d, "zekuser",
              user.count("credits") != 0 ? "CHANGE credits creditssend INTEGER DEFAULT 0"
                                         : "ADD creditssend INTEGER DEFAULT 0");
    for (const auto& c : kColumns) {
        // Whatever is not zekuser is looked up in the set of zekuseraccess. An entry for a third
        // table would need its own set and flag here.
        bool is_user = std::strcmp(c.table, "zekuser") == 0;
        if ((is_user ? have_user : have_access) && (is_user ? user : access).count(c.column) == 0)
            alter(l, d, c.table, c.definition);
    }
    // Critical, so a failing CREATE also keeps back the statements for the route log and the
    // phonebooks queued behind it. The next upgrade looks at the tables anew and queues what is
    // still missing.
    if (!table_exists(d, "zekuser_credits"))
        zek_append_cmd(l, d, 1, "CREATE TABLE", "zekuser_credits",
                       "(id INTEGER AUTO_INCREMENT PRIMARY KEY, nodeid INTEGER NOT NULL, username VARCHAR(20) NOT "
                       "NULL, colname VARCHAR(32) NOT NULL, p DECIMAL(20,4) DEFAULT 0, n DECIMAL(20,4) DEFAULT 0, "
                       "UNIQUE INDEX idx_zekuser_credits_user (nodeid, username, colname))");
}

/* The route log's tables as the server writes them came into the layout
 * after it was numbered 46: the connector columns of both sides, the
 * centre's id and the texts of routelog, and the data columns of
 * messagebody and messageoption (once body and value). A database of an
 * earlier script gets them, renamed where the old column is there, so
 * the route log's statements do not fail on it; nothing else changes. */
void complete_routelog(pbuf_t* l, DBH* d)
{
    static constexpr struct {
        const char* column;
        const char* old; /* renamed into column when present */
        const char* type;
    } kRoutelog[] = {
        {"inconnector", "connector", "VARCHAR(64)"}, {"outconnector", nullptr, "VARCHAR(64)"},
        {"smscid", nullptr, "VARCHAR(80)"},          {"reason", nullptr, "VARCHAR(255)"},
        {"note", nullptr, "VARCHAR(255)"},
    };
    // Queues at most one ALTER for a column. A routelog with connector but no inconnector gets
    // "CHANGE connector inconnector VARCHAR(64)", which keeps the data; with neither it gets "ADD
    // inconnector VARCHAR(64)"; with inconnector present nothing is queued, even if connector is
    // there too.
    auto complete = [l, d](const char* table, const char* column, const char* old, const char* type,
                           const std::set<std::string>& have) {
        if (have.count(column) != 0)
            return;
        std::string change = old != nullptr && have.count(old) != 0
                                 ? std::string("CHANGE ") + old + " " + column + " " + type
                                 : std::string("ADD ") + column + " " + type;
        alter(l, d, table, change.c_str());
    };
    // Used for three tables in turn. This works because columns_of sets it on every call, and it
    // must be tested before the next call overwrites it.
    bool found = false;
    std::set<std::string> routelog = columns_of(d, "routelog", &found);
    if (found) {
        for (const auto& c : kRoutelog)
            complete("routelog", c.column, c.old, c.type, routelog);
    }
    std::set<std::string> body = columns_of(d, "messagebody", &found);
    if (found)
        complete("messagebody", "data", "body", "MEDIUMBLOB", body);
    std::set<std::string> option = columns_of(d, "messageoption", &found);
    if (found)
        complete("messageoption", "data", "value", "BLOB", option);
}

/* The phonebooks came into the layout after it was numbered 46: the
 * table of books and the book and company of an entry. A database of an
 * earlier script gets what it lacks; its entries keep their rows. */
void complete_phonebooks(pbuf_t* l, DBH* d)
{
    bool found = false;
    std::set<std::string> entry = columns_of(d, "pbentry", &found);
    if (found) {
        // Column and index go into one statement, so the index is tried only when the column is
        // new. Existing entries get NULL as their pbid.
        if (entry.count("pbid") == 0)
            alter(l, d, "pbentry", "ADD pbid INTEGER, ADD INDEX idx_pbentry_pbid (pbid)");
        if (entry.count("company") == 0)
            alter(l, d, "pbentry", "ADD company VARCHAR(80)");
    }
    if (!table_exists(d, "pb"))
        zek_append_cmd(l, d, 1, "CREATE TABLE", "pb",
                       "(pbid INTEGER AUTO_INCREMENT PRIMARY KEY, pbtype INTEGER, pbname VARCHAR(80), username "
                       "VARCHAR(64), INDEX idx_pb_username (username))");
}

/* Asks the operator to confirm; 1 for exactly "yes" (blanks around it
 * allowed). */
int confirmed(FILE* in, FILE* out)
{
    std::fputs("Have you made a complete backup and want to continue (yes/no)? ", out);
    std::fflush(out);
    char line[80];
    // End of input counts as "no", so a run without anyone to answer changes nothing.
    if (std::fgets(line, sizeof line, in) == nullptr)
        return 0;
    std::string_view answer(line);
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front())))
        answer.remove_prefix(1);
    // Also removes the line break that fgets leaves at the end. " yes " is accepted this way,
    // while "y" and "YES" are not.
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
        answer.remove_suffix(1);
    return answer == "yes";
}

}  // namespace

// Serves as the list's destructor in zek_upgradeschema. The dbh is left alone, because all
// commands of a list share the one its creator fetched and releases.
void db_cmd_free(db_cmd_t* cmd)
{
    if (cmd == nullptr)
        return;
    vbuf_freeptr(&cmd->sql);
    zek_free(cmd);
}

// Always critical: the description itself is not used, only whether the statement succeeds. It is
// meant to stand before the changes to the same table.
void zek_append_describe(pbuf_t* list, DBH* dbh, const char* table)
{
    db_cmd_t* cmd = new_cmd(list, dbh, 1);
    db_appendsql(dbh, &cmd->sql, DB_SQL_DESCRIBE);
    vbuf_append(&cmd->sql, " ");
    db_appendtablename(&cmd->sql, table);
}

// Only arguments is translated to the dialect; command is appended as given. Types belong in
// arguments, written in capitals.
void zek_append_cmd(pbuf_t* list, DBH* dbh, int critical, const char* command, const char* table,
                    const char* arguments)
{
    db_cmd_t* cmd = new_cmd(list, dbh, critical);
    vbuf_append(&cmd->sql, command);
    vbuf_append(&cmd->sql, " ");
    db_appendtablename(&cmd->sql, table);
    vbuf_append(&cmd->sql, " ");
    append_dialect(dbh, &cmd->sql, arguments);
}

// An UPDATE that finds no row changes nothing and is no error, so the row for keyname has to be
// there already.
void zek_set_version(pbuf_t* list, DBH* dbh, const char* keyname, int version)
{
    db_cmd_t* cmd = new_cmd(list, dbh, 1);
    vbuf_append(&cmd->sql, "UPDATE ");
    db_appendtablename(&cmd->sql, SCHEMA_TABLE);
    vbuf_append(&cmd->sql, " SET value=");
    vbuf_appendint(&cmd->sql, version);
    vbuf_append(&cmd->sql, " WHERE keyname='");
    vbuf_append(&cmd->sql, keyname);
    vbuf_append(&cmd->sql, "'");
}

// The range excludes its end: with SCHEMA_CURRENT at 46, version 43 queues steps 43, 44 and 45,
// the last of which writes 46. A version of -1 goes through every step, and one equal to the
// current version queues none.
void zek_upgrade_statements(pbuf_t* list, DBH* dbh, int version)
{
    for (int from = version; from < SCHEMA_CURRENT; from++)
        step(list, dbh, from);
}

void zek_runsql(db_cmd_t* cmd, schema_runstate_t* state)
{
    // After a critical failure the remaining calls do nothing, including those that would write a
    // higher version. The caller can simply loop to the end.
    if (state->result != 0)
        return;
    const char* sql = vbuf_tostring(&cmd->sql);
    xlog(LOG_DEBUG, "%s: %s command: %s\n", __func__, state->forreal ? "updating with" : "run", sql);
    // Display only: the statement is printed with a closing ";" and not executed, so result stays
    // 0 in this mode.
    if (!state->forreal) {
        std::fprintf(state->out, "%s;\n", sql);
        return;
    }
    std::fprintf(state->out, "Applying: %s\n", sql);
    std::fflush(state->out);
    time_t start = time(nullptr);
    dbresult_t* result = dbh_fetch_sql(cmd->dbh, &cmd->sql, CHARCODE_LATIN1);
    // An error of a statement that is not critical is dropped here and leaves no trace in the
    // state.
    if (cmd->critical && (result == nullptr || result->err != 0)) {
        state->result = result == nullptr ? kNoResult : result->err;
        // A copy is needed because sql points into the command, and the caller frees the whole
        // list before it reports the failure. The caller frees the copy.
        state->failed = xstrdup(sql);
    }
    dbresult_free(result);
    long secs = static_cast<long>(time(nullptr) - start);
    // The clock counts whole seconds, so anything below one is shown as 1.
    std::fprintf(state->out, " completed in %ld secs.\n", secs < 1 ? 1L : secs);
}

// Both the return value and *version are -1 when the query gives no result and when it finds no
// row for the key; callers cannot tell the two apart.
int zek_loadversions(dbprofile_t* profile, int* version)
{
    *version = -1;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT keyname,value FROM ");
    db_appendtablename(&sql, SCHEMA_TABLE);
    vbuf_append(&sql, " WHERE keyname='" SCHEMA_KEY "'");
    dbresult_t* result = db_fetch_sql(profile, &sql);
    vbuf_freeptr(&sql);
    if (result == nullptr)
        return -1;
    while (vbuf_t** row = dbresult_fetchrow(result)) {
        if (result->nfields < 2 || row[0] == nullptr)
            continue;
        xlog(LOG_DEBUG2, "%s: dbrow[0]=`%s', dbrow[1]=`%s'\n", __func__, vbuf_tostring(row[0]),
             row[1] != nullptr ? vbuf_tostring(row[1]) : "");
        // A NULL value, or one that does not start with a number, reads as 0, which makes an
        // upgrade begin at step 0.
        int value = row[1] != nullptr ? std::atoi(vbuf_tostring(row[1])) : 0;
        // The database may compare keys without regard to case, so the name is checked again
        // exactly. Another spelling ends the reading and leaves *version at what was found so far.
        if (std::strcmp(vbuf_tostring(row[0]), SCHEMA_KEY) != 0)
            break;
        *version = value;
        xlog(LOG_DEBUG, "%s: got zek schema version %d from the database\n", __func__, value);
    }
    dbresult_free(result);
    return *version;
}

void zek_unknown_schema(const char* profile)
{
    pipelog(1, LOG_CRITICAL, "zekd: can't open database profile %s\n", profile);
}

void zek_schematooold(const char* profile, int found, int wanted)
{
    pipelog(1, LOG_CRITICAL,
            "zekd: database profile %s has old schema version %d, and must be upgraded to version %d.\nPlease run "
            "the SQL script to create new tables, and then run zekd --upgradedb.\n",
            profile, found, wanted);
}

void zek_schematoonew(const char* profile, int found, int wanted)
{
    pipelog(1, LOG_CRITICAL,
            "zekd: database profile %s has schema version %d, which is newer than the current version %d.\nRunning "
            "would possibly lead to corrupted data! Aborting!\n",
            profile, found, wanted);
}

// Logged as a warning with xlog, unlike the critical messages above, because zek_versioncheck lets
// this version pass.
void zek_schema_old_but_ok(const char* profile, int found, int wanted)
{
    xlog(LOG_WARNING,
         "zekd: database profile %s has old schema version %d, and should be upgraded to version %d.\nThe current "
         "version is ok, but some functionality may be missing.\nPlease run the SQL script to create new tables, "
         "and then run zekd --upgradedb.\n",
         profile, found, wanted);
}

int zek_versioncheck(void)
{
    // Without a global profile there is no layout to check, which counts as success.
    if (globalprofile == nullptr)
        return 0;
    const char* name = profile_name(globalprofile);
    int version = -1;
    if (zek_loadversions(globalprofile, &version) == -1) {
        zek_unknown_schema(name);
        return -1;
    }
    // Recorded before the version is judged, so it holds the number found even when the check then
    // refuses it. It is not touched when no version could be read.
    globalprofile_schema = version;
    if (version == SCHEMA_CURRENT)
        return 0;
    if (version >= SCHEMA_OLDEST_OK && version < SCHEMA_CURRENT) {
        zek_schema_old_but_ok(name, version, SCHEMA_CURRENT);
        return 0;
    }
    // What gets here is either below SCHEMA_OLDEST_OK or above SCHEMA_CURRENT, so a single
    // comparison picks the message.
    if (version < SCHEMA_OLDEST_OK)
        zek_schematooold(name, version, SCHEMA_CURRENT);
    else
        zek_schematoonew(name, version, SCHEMA_CURRENT);
    return -1;
}

int zek_upgradeschema(int forreal, int* any, int* yes, FILE* in, FILE* out)
{
    if (globalprofile == nullptr) {
        std::fputs("The DBPROFILE option is not set to a valid DB profile.\n", out);
        return -1;
    }
    int version = -1;
    // The return value is not needed: -1 stays in version and makes the upgrade start with the
    // step that creates the version row.
    zek_loadversions(globalprofile, &version);
    // A layout newer than this server must not be called up to date.
    if (version > SCHEMA_CURRENT) {
        *any = 1;
        zek_schematoonew(profile_name(globalprofile), version, SCHEMA_CURRENT);
        return -1;
    }
    DBH* dbh = dbh_fetch(globalprofile);
    // The list frees its commands through the callback, so pbuf_free is enough on every way out.
    // The handle is separate and has to be released on each of them too.
    pbuf_t* list = pbuf_create(64, 64, [](void* c) { db_cmd_free(static_cast<db_cmd_t*>(c)); });
    // The numbered steps come first, so by the time the completing statements run the current
    // version is already written. Those three checks do not depend on the version and are made on
    // every upgrade.
    zek_upgrade_statements(list, dbh, version);
    complete_users(list, dbh);
    complete_routelog(list, dbh);
    complete_phonebooks(list, dbh);
    // Nothing to do: *any keeps the value the caller gave it, which is how this case differs from
    // a successful run.
    if (pbuf_size(list) == 0) {
        pbuf_free(list);
        dbh_release(dbh);
        return 0;
    }
    *any = 1;
    if (forreal) {
        std::fputs("\n*** ZEK is about to modify your database tables! ***\n\n", out);
        std::fputs("You can display the sql statements which will be applied by running \"zekd --upgradesql\".\n\n",
                   out);
        std::fputs("If you have large tables (for example routelog) this can take a long time (hours).\n\n", out);
        // A caller that sets *yes beforehand is not asked. The answer is written back, so passing
        // the same variable again does not repeat the question.
        if (!*yes)
            *yes = confirmed(in, out);
        if (!*yes) {
            pbuf_free(list);
            dbh_release(dbh);
            return -1;
        }
    }
    schema_runstate_t state = {forreal, 0, nullptr, out};
    // Goes through the whole list even after a failure, since zek_runsql then returns at once.
    for (int i = 0; i < pbuf_size(list); i++)
        zek_runsql(static_cast<db_cmd_t*>(pbuf_getat(list, i)), &state);
    pbuf_free(list);
    if (state.result != 0)
        pipelog(1, LOG_ERROR, "%s: failed SQL command: %s\n", "zek_upgradeschema", state.failed);
    zek_free(state.failed);
    dbh_release(dbh);
    // 0 on success or display, otherwise the database's error number, or kNoResult when the failed
    // statement gave no result at all.
    return state.result;
}
