/*
 * Keeps configuration in database tables usable through text files, and can fill those tables from
 * a parsed configuration. On loading, the newest update time of the tables names an export
 * directory; if it is missing, the tables are written there as .cfg files, which are then parsed
 * and passed to a create callback. If parsing or creation fails, the directory behind the last-ok
 * link is read instead, and that link moves on only after a new export was accepted. The import
 * goes the other way: callbacks run per section, share one state record and write rows through one
 * database handle.
 */
#include "db/dbconfig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/charset.h"
#include "base/log.h"
#include "base/util.h"
#include "db/db.h"
#include "model/conffile.h"

namespace {

/* The tables, in the order their update times are read. */
constexpr const char* kTables[] = {"cfg_connectors", "cfg_connectoroptions", "cfg_plugins", "cfg_satpools",
                                   "cfg_general"};

/* The schema version from which cfg_satpools has the column softfail. */
constexpr int kSoftfailSchema = 44;

// Lets each return path give the handle back. A unique_ptr does not call its deleter for NULL, so
// a failed fetch needs no special case.
struct HandleRelease {
    void operator()(DBH* dbh) const { dbh_release(dbh); }
};
using Handle = std::unique_ptr<DBH, HandleRelease>;

struct ResultFree {
    void operator()(dbresult_t* set) const { dbresult_free(set); }
};
using Result = std::unique_ptr<dbresult_t, ResultFree>;

struct VbufFree {
    void operator()(vbuf_t* b) const { vbuf_destroy(b); }
};
using Text = std::unique_ptr<vbuf_t, VbufFree>;

// An empty leaf gives the export directory itself, without a trailing slash. Without an
// installation directory the path is relative to the working directory.
std::string dbconfig_path(std::string_view leaf = {})
{
    std::string path = std::string(zekdir != nullptr ? zekdir : ".") + "/" DBCONFIG_DIR;
    if (!leaf.empty())
        path.append("/").append(leaf);
    return path;
}

/* A statement: the words, then the table with its prefix. */
Text statement(const char* head, const char* table, const char* tail = "")
{
    // The table name has to go through db_appendtablename to get its prefix, which is why a
    // statement is passed as two pieces around it. A non-empty tail must begin with its own space.
    Text sql(vbuf_createbuf(head));
    db_appendtablename(sql.get(), table);
    vbuf_append(sql.get(), tail);
    return sql;
}

// Callers have to test for both NULL and a non-zero err before they use the rows.
Result query(DBH* dbh, const vbuf_t* sql)
{
    return Result(dbh_fetch_sql(dbh, sql, CHARCODE_LATIN1));
}

/* Runs a statement that returns no rows; true when it worked. */
bool execute(DBH* dbh, const vbuf_t* sql, int64_t* lastid = nullptr)
{
    // *lastid is written on success alone, so a caller's initial value survives a failure.
    Result set = query(dbh, sql);
    if (!set || set->err != 0)
        return false;
    if (lastid != nullptr)
        *lastid = set->lastid;
    return true;
}

bool execute_text(DBH* dbh, const char* text)
{
    Text sql(vbuf_createbuf(text));
    return execute(dbh, sql.get());
}

// Copies the cell by its length, so the string stays valid after the row is gone. NULL and empty
// text both come back empty; use cell_null where the difference matters. The index is not checked
// and must lie within the selected columns.
std::string cell(vbuf_t** row, int i)
{
    const vbuf_t* v = row[i];
    return v != nullptr ? std::string(vbuf_tostring(v), static_cast<size_t>(vbuf_length(v))) : std::string();
}

bool cell_null(vbuf_t** row, int i) { return row[i] == nullptr; }

// NULL, empty or non-numeric text counts as 0, and trailing text is ignored: "12abc" gives 12.
long cell_long(vbuf_t** row, int i) { return std::strtol(cell(row, i).c_str(), nullptr, 10); }

/* -1 when the table cannot be read. */
long dynconf_get_updated(DBH* dbh, const char* table)
{
    // MAX over an empty table is NULL; COALESCE turns it into 0, so an empty table reads as "never
    // updated" and not as an error.
    Text sql = statement("SELECT UNIX_TIMESTAMP(COALESCE(MAX(updated), 0)) FROM ", table);
    Result set = query(dbh, sql.get());
    if (!set || set->err != 0)
        return -1;
    vbuf_t** row = dbresult_fetchrow(set.get());
    if (row == nullptr || set->nfields < 1)
        return 0;
    long updated = cell_long(row, 0);
    xlog(LOG_DEBUG2, "%s: table `%s' last updated at %ld\n", __func__, table, updated);
    return updated;
}

/* Keeps in *newest the later of it and the table's last update: 0, or -1
 * when the table cannot be read. */
int dynconfig_get_last_updated_in_table(DBH* dbh, const char* table, long* newest)
{
    long updated = dynconf_get_updated(dbh, table);
    if (updated < 0)
        return -1;
    // With *newest at 100, a table updated at 250 raises it to 250; a following table at 90 leaves
    // it there.
    if (updated > *newest)
        *newest = updated;
    return 0;
}

/* The newest update over every table; -1 with *bad naming the table that
 * cannot be read. */
long dynconfig_get_last_updated(DBH* dbh, const char** bad)
{
    // A single unreadable table voids the whole result: the maximum of the remaining tables could
    // name an older export and hide a change. *bad is set in that case alone.
    long newest = 0;
    for (const char* table : kTables) {
        if (dynconfig_get_last_updated_in_table(dbh, table, &newest) != 0) {
            *bad = table;
            return -1;
        }
    }
    return newest;
}

// Turns the update time into a directory name in local time; in UTC, 86400 becomes
// "1970-01-02_00:00:00". The same time gives the same name as long as the time zone stays the
// same, which is how an earlier export is found again.
std::string export_name(long updated)
{
    time_t t = static_cast<time_t>(updated);
    struct tm tm = {};
    localtime_r(&t, &tm);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d_%H:%M:%S", &tm);
    return name;
}

/* The text of one export file, and the check that no row writes lines or
 * sections of its own. */
class ConfigText {
public:
    // Keeps the pointer and no copy, so the table name must outlive the object.
    explicit ConfigText(const char* table) : table_(table) {}

    /* Starts the next row of the query. */
    void next_row() { row_++; }

    // Must be asked before text() is used: a refused name, key or value is left out, and the text
    // is then incomplete.
    bool failed() const { return failed_; }
    const std::string& text() const { return text_; }

    /* "# " and the note, "# " again after each line break followed by
     * more text, and a final line break. */
    void print_as_comment(const std::string& note)
    {
        // Example: "a\r\nb" becomes "# a\n# b\n". The \r is dropped because a \n follows, the \n
        // ends the line and starts the next with "# ", and the closing step adds the last \n.
        if (note.empty())
            return;
        text_ += "# ";
        for (size_t i = 0; i < note.size(); i++) {
            char c = note[i];
            // A lone carriage return is a break as well, at the end of the note too, and is
            // written as a line feed. Together with a following line feed it makes one break, not
            // two.
            bool lf = c == '\n' || (c == '\r' && (i + 1 == note.size() || note[i + 1] != '\n'));
            if (c == '\r' && !lf)
                continue;
            if (!lf) {
                text_ += c;
                continue;
            }
            text_ += '\n';
            // Without the new "# " the rest of a note would stand in the file as configuration.
            // After a final break nothing is added, so no empty comment line appears.
            if (i + 1 < note.size())
                text_ += "# ";
        }
        if (text_.back() != '\n')
            text_ += '\n';
    }

    void section(const char* type, const std::string& name)
    {
        // A bracket or line break in the name could end this section or open another. The caller
        // may go on after a refusal, since write_export discards the whole text once failed() is
        // set.
        if (!plain(name, "\r\n<>"))
            return;
        text_ += type;
        text_ += ' ';
        text_ += name;
        text_ += " <\n";
    }

    void end_section() { text_ += ">\n\n"; }

    /* "key=value", or "key" alone for a NULL value. */
    void print_param(const std::string& key, const std::string& value, bool null_value)
    {
        // Brackets are refused in keys but allowed in values, which stand behind the "=" on the
        // same line. Line breaks are refused in both.
        if (!plain(key, "\r\n<>") || !plain(value, "\r\n"))
            return;
        text_ += key;
        if (!null_value) {
            text_ += '=';
            text_ += value;
        }
        text_ += '\n';
    }

    // Adds the text unchecked, so it is meant for fixed words and numbers made here. Text from a
    // cell belongs in print_param or section.
    void line(const std::string& text) { text_ += text + "\n"; }

private:
    bool plain(const std::string& text, const char* refused)
    {
        if (text.find_first_of(refused) == std::string::npos)
            return true;
        // One message per file is enough, since the first refusal already decides the outcome. It
        // names the table and the row, counted from 1, but leaves out the refused text.
        if (!failed_)
            xlog(LOG_ERROR,
                 "%s: table `%s', row %d: a name, key or value holds a line break or a section bracket; the "
                 "configuration is not exported\n",
                 "dynconf_load_from_db", table_, row_);
        failed_ = true;
        return false;
    }

    const char* table_;
    int row_ = 0;
    bool failed_ = false;
    std::string text_;
};

/* Runs the query of one export file; NULL (logged) when it gave no result
 * set. */
Result export_query(DBH* dbh, const vbuf_t* sql, const char* file)
{
    Result set = query(dbh, sql);
    if (!set || set->err != 0) {
        xlog(LOG_ERROR, "%s: the query for `%s' failed\n", "dynconf_load_from_db", file);
        return nullptr;
    }
    return set;
}

int dbconfig_load_connectors(DBH* dbh, ConfigText* out)
{
    // Each row is one option with its connector's columns repeated: 0 id, 1 name, 2 connector
    // note, 3 key, 4 value, 5 option note. The join condition drops a connector that has no
    // enabled option, so it gets no section. The sort order brings the rows of a connector
    // together, which the loop below relies on.
    Text sql = statement("SELECT c.id, c.name, c.note, co.keyname, co.value, co.note FROM ", "cfg_connectors",
                         " AS c CROSS JOIN ");
    db_appendtablename(sql.get(), "cfg_connectoroptions");
    vbuf_append(sql.get(),
                " AS co ON c.id=co.connectorid WHERE c.id IS NOT NULL AND c.name IS NOT NULL AND c.disabled=0 AND "
                "co.keyname IS NOT NULL AND co.disabled=0 ORDER BY c.connector_order, c.name, co.keyorder, "
                "co.keyname");
    Result set = export_query(dbh, sql.get(), "connectors.cfg");
    if (!set)
        return -1;
    std::string current;
    bool open = false;
    while (vbuf_t** row = dbresult_fetchrow(set.get())) {
        out->next_row();
        std::string id = cell(row, 0);
        // A new id closes the section before it and opens its own. Rows with the ids 7, 7, 9 give
        // one section with two options and then one with a single option; the flag covers the
        // first row, where nothing is open yet.
        if (!open || id != current) {
            xlog(LOG_DEBUG, "%s: load data for connector `%s'\n", __func__, cell(row, 1).c_str());
            if (open)
                out->end_section();
            out->print_as_comment(cell(row, 2));
            out->section("CONNECTOR", cell(row, 1));
            current = id;
            open = true;
        }
        out->print_as_comment(cell(row, 5));
        // A NULL value writes the key alone, while an empty one writes "key=".
        out->print_param(cell(row, 3), cell(row, 4), cell_null(row, 4));
    }
    // The last section has no following row to close it; with no rows at all there is nothing to
    // close.
    if (open)
        out->end_section();
    return 0;
}

// General options stand outside any section, so each row becomes one plain line in key order.
int dbconfig_load_general(DBH* dbh, ConfigText* out)
{
    Text sql = statement("SELECT keyname, value FROM ", "cfg_general",
                         " WHERE keyname IS NOT NULL ORDER BY keyorder, keyname");
    Result set = export_query(dbh, sql.get(), "general.cfg");
    if (!set)
        return -1;
    while (vbuf_t** row = dbresult_fetchrow(set.get())) {
        out->next_row();
        out->print_param(cell(row, 0), cell(row, 1), cell_null(row, 1));
    }
    return 0;
}

/* "KEY=value" when the value is not empty. */
void text_line(ConfigText* out, const char* key, const std::string& value)
{
    // NULL and empty cells are both left out, so the file has no "KEY=" lines from here. A "0" is
    // text like any other and is written.
    if (!value.empty())
        out->print_param(key, value, false);
}

int dbconfig_load_plugins(DBH* dbh, ConfigText* out)
{
    // The loop below reads the cells by position, so a change to this column list must be repeated
    // there.
    Text sql = statement("SELECT e.name, e.instances, e.offset, e.library, e.config, e.note, e.dbprofile FROM ",
                         "cfg_plugins", " AS e WHERE e.name IS NOT NULL AND e.disabled=0");
    Result set = export_query(dbh, sql.get(), "plugins.cfg");
    if (!set)
        return -1;
    while (vbuf_t** row = dbresult_fetchrow(set.get())) {
        out->next_row();
        out->print_as_comment(cell(row, 5));
        out->section("PLUGIN", cell(row, 0));
        text_line(out, "INSTANCES", cell(row, 1));
        // Zero, which is also what a NULL cell yields, writes no line; a negative offset is
        // written.
        if (long offset = cell_long(row, 2); offset != 0)
            out->line("OFFSET=" + std::to_string(static_cast<int>(offset)));
        text_line(out, "LIBRARY", cell(row, 3));
        text_line(out, "CONFIG", cell(row, 4));
        text_line(out, "DBPROFILE", cell(row, 6));
        out->end_section();
    }
    return 0;
}

int dbconfig_load_satpools(DBH* dbh, ConfigText* out)
{
    // A database with an older schema lacks the column and would fail the whole query. The flag
    // therefore decides both whether the column is selected and, further down, whether cell 8 may
    // be read at all.
    bool softfail = globalprofile_schema >= kSoftfailSchema;
    Text sql(vbuf_createbuf(
        "SELECT e.name, e.threaded, e.quoted_reply, e.ignore_destaddr, e.random, e.expire, e.addressrange, e.note"));
    vbuf_append(sql.get(), softfail ? ", e.softfail  FROM " : " FROM ");
    db_appendtablename(sql.get(), "cfg_satpools");
    vbuf_append(sql.get(), " AS e WHERE name IS NOT NULL AND e.disabled=0");
    Result set = export_query(dbh, sql.get(), "satpools.cfg");
    if (!set)
        return -1;
    constexpr const char* flags[] = {"THREADED", "QUOTEDREPLY", "IGNORE_DESTADDR", "RANDOM"};
    while (vbuf_t** row = dbresult_fetchrow(set.get())) {
        out->next_row();
        out->print_as_comment(cell(row, 7));
        out->section("SATPOOL", cell(row, 0));
        // flags[i] belongs to column i + 1, because column 0 is the name; the two orders must stay
        // in step. A row with threaded and random at 1 and the others at 0 writes THREADED and
        // RANDOM.
        for (int i = 0; i < 4; i++)
            if (cell_long(row, i + 1) > 0)
                out->line(flags[i]);
        // Zero, negative and NULL values write no line.
        if (long expire = cell_long(row, 5); expire > 0)
            out->line("EXPIRE=" + std::to_string(static_cast<int>(expire)));
        text_line(out, "ADDRESSRANGE", cell(row, 6));
        if (softfail && cell_long(row, 8) > 0)
            out->line("SOFTFAIL");
        out->end_section();
    }
    return 0;
}

/* Writes one file of the export into directory; nothing for empty text. */
int write_export_file(const std::string& directory, const char* file, const std::string& text)
{
    // Success without a file: a table with no usable rows leaves a gap in the directory, and the
    // reader takes whatever .cfg files it finds.
    if (text.empty())
        return 0;
    std::string path = directory + "/" + file;
    FILE* fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr) {
        xlog(LOG_ERROR, "%s: could not create file `%s', errno %d\n", "open_in_subdir", path.c_str(), errno);
        return -1;
    }
    xlog(LOG_DEBUG, "%s: create config file from DB in `%s'\n", "open_in_subdir", path.c_str());
    bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, because buffered data may reach the disk, and fail, only at this point.
    ok = std::fclose(fp) == 0 && ok;
    if (!ok)
        xlog(LOG_ERROR, "%s: could not write file `%s', errno %d\n", __func__, path.c_str(), errno);
    return ok ? 0 : -1;
}

/* The four files, in order, stopping at the first failure. */
int write_export(DBH* dbh, const std::string& directory)
{
    struct File {
        const char* name;
        const char* table;
        int (*load)(DBH*, ConfigText*);
    };
    // The table name serves the message about a refused row; each load function names its own
    // tables in its query.
    constexpr File files[] = {
        {"connectors.cfg", "cfg_connectoroptions", dbconfig_load_connectors},
        {"general.cfg", "cfg_general", dbconfig_load_general},
        {"plugins.cfg", "cfg_plugins", dbconfig_load_plugins},
        {"satpools.cfg", "cfg_satpools", dbconfig_load_satpools},
    };
    for (const File& file : files) {
        ConfigText text(file.table);
        // The two tests cover different failures: the return value a query that failed, failed() a
        // row whose text was refused. Either one stops before this file is written.
        if (file.load(dbh, &text) != 0 || text.failed())
            return -1;
        if (write_export_file(directory, file.name, text.text()) != 0)
            return -1;
    }
    return 0;
}

// std::remove handles files and empty directories alike. A non-zero result ends the walk of nftw.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

// FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
// FTW_PHYS keeps the walk from following symbolic links out of the tree.
void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS); }

bool is_directory(const std::string& path)
{
    // stat follows symbolic links, so a link to a directory counts as one.
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_private_directory(const std::string& path)
{
    // Makes one level only, so the parent must exist. An existing directory is accepted with the
    // mode it has, whereas a file of that name is a failure.
    if (mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && is_directory(path)))
        return true;
    xlog(LOG_WARNING, "%s: Directory `%s' can't be created.\n", "dynconf_load_from_db", path.c_str());
    return false;
}

/* Writes the export into a temporary directory and renames it into
 * place; 0, or -1 with nothing left behind. */
int export_tables(DBH* dbh, const std::string& name)
{
    std::string final_path = dbconfig_path(name);
    // The temporary directory lies beside its final place, so the rename stays within one file
    // system. mkdtemp overwrites the six X in the string itself, and from then on pattern holds
    // the real path.
    std::string pattern = dbconfig_path("." + name + ".XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
        xlog(LOG_WARNING, "%s: Directory `%s' can't be created.\n", "dynconf_load_from_db", final_path.c_str());
        return -1;
    }
    if (write_export(dbh, pattern) != 0) {
        remove_tree(pattern);
        return -1;
    }
    // The final name appears in one step with all files inside. dynconf_load_from_db depends on
    // this when it takes an existing directory for a finished export.
    if (rename(pattern.c_str(), final_path.c_str()) == 0)
        return 0;
    // Saved before the clean-up, whose own calls may change errno.
    int error = errno;
    remove_tree(pattern);
    /* Another server of the installation finished the same export first. */
    if ((error == EEXIST || error == ENOTEMPTY) && is_directory(final_path))
        return 0;
    xlog(LOG_WARNING, "%s: Directory `%s' can't be created.\n", "dynconf_load_from_db", final_path.c_str());
    return -1;
}

/* Import state of --initdbconfig. */
struct import_info_t {
    int nconnectors;
    int nplugins;
    int nsatpools;
    // Borrowed from the handle held by dynconf_init_dbconfig, which outlives the walk over the
    // sections.
    DBH* dbh;
    int i;         /* next key order, from 1 */
    int64_t id;    /* row id of the section being written */
    // Set just while the options of one connector are walked, and NULL otherwise; the buffer
    // belongs to replace_connector_options.
    vbuf_t* sql;   /* the statement being built */
    std::string prefix; /* the installation directory and "/" */
};

/* The first cell of a query as a number; -1 when there is none. */
int64_t dynconf_get_id(DBH* dbh, const vbuf_t* sql)
{
    Result set = query(dbh, sql);
    // A failed query, a missing row and a NULL cell all give -1; the caller cannot tell them
    // apart.
    if (!set || set->err != 0)
        return -1;
    vbuf_t** row = dbresult_fetchrow(set.get());
    if (row == nullptr || set->nfields < 1 || cell_null(row, 0))
        return -1;
    return std::strtoll(cell(row, 0).c_str(), nullptr, 10);
}

int64_t id_by_name(DBH* dbh, const char* table, const char* name)
{
    // The search takes no account of the disabled column, so a disabled row of that name is found
    // and reused.
    Text sql = statement("SELECT id FROM ", table, " WHERE name=");
    db_appendstring(dbh, sql.get(), name);
    return dynconf_get_id(dbh, sql.get());
}

long dynconf_get_connector_order(DBH* dbh)
{
    // Puts a new connector behind the existing ones: a highest order of 4 gives 5, an empty table
    // gives 1. A failed query gives 1 as well.
    Text sql = statement("SELECT COALESCE(MAX(connector_order), 0) + 1 FROM ", "cfg_connectors");
    int64_t order = dynconf_get_id(dbh, sql.get());
    return order > 0 ? static_cast<long>(order) : 1;
}

int64_t dynconf_get_connector_id(DBH* dbh, const char* name)
{
    int64_t id = id_by_name(dbh, "cfg_connectors", name);
    // A connector that already exists keeps its row and its place in the order; only its options
    // are replaced later.
    if (id >= 0)
        return id;
    long order = dynconf_get_connector_order(dbh);
    Text sql = statement("INSERT INTO ", "cfg_connectors", " (name, connector_order, updated) VALUES (");
    db_appendstring(dbh, sql.get(), name);
    vbuf_append(sql.get(), (", " + std::to_string(order) + ", NOW())").c_str());
    int64_t lastid = 0;
    if (!execute(dbh, sql.get(), &lastid) || lastid <= 0)
        return -1;
    return lastid;
}

bool is_path_type(conf_type_t type)
{
    return type == CONF_TYPE_DIRECTORY_NAME || type == CONF_TYPE_EXECUTABLE_FILE || type == CONF_TYPE_FILE_NAME;
}

bool is_text_type(conf_type_t type)
{
    // A type found neither here nor in is_path_type, and which is not a float, is stored from
    // long_value. A new type that carries text must therefore be added to one of the two lists.
    return type == CONF_TYPE_ADDRESS || type == CONF_TYPE_DATABASE_PROFILE || type == CONF_TYPE_OPTIONAL_STRING ||
           type == CONF_TYPE_STRING || type == CONF_TYPE_CONNECTOR_NAME;
}

/* The path without the installation directory when it starts with it. */
std::string trimmed_path(const std::string& path, const std::string& prefix)
{
    // The prefix ends in "/", so whole directory names are compared. With "/opt/zek/", the path
    // "/opt/zek/lib/a.so" becomes "lib/a.so", while "/opt/zekother/a.so" stays as it is.
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

std::string text_of(const vbuf_t* v)
{
    return v != nullptr ? std::string(vbuf_tostring(v), static_cast<size_t>(vbuf_length(v))) : std::string();
}

// Called once per option and adds one group of values to the shared statement. For id 7 and a
// first option "host" with the text "x" it adds (7, 1, 'host', 'x', NOW()) and a comma with a
// space. The five values must match the column list in replace_connector_options.
void dynconf_import_connector_value(conf_value_t* value, conf_value_info_t* info)
{
    auto* state = static_cast<import_info_t*>(info->arg);
    conf_type_t type = info->entry->type;
    const char* key = vbuf_tostring(&info->entry->name);
    xlog(LOG_DEBUG2, "%s: section has option %d (`%s') of type %d\n", __func__, static_cast<int>(info->name), key,
         static_cast<int>(type));
    vbuf_t* sql = state->sql;
    vbuf_append(sql, ("(" + std::to_string(state->id) + ", " + std::to_string(state->i++) + ", ").c_str());
    db_appendstring(state->dbh, sql, key);
    vbuf_append(sql, ", ");
    if (is_text_type(type)) {
        std::string text = text_of(value->string_value);
        xlog(LOG_DEBUG2, "%s: store string `%s'\n", __func__, text.c_str());
        db_appendstring(state->dbh, sql, text.c_str());
    } else if (is_path_type(type)) {
        std::string path = trimmed_path(text_of(value->string_value), state->prefix);
        xlog(LOG_DEBUG2, "%s: store trimmed path `%s'\n", __func__, path.c_str());
        db_appendstring(state->dbh, sql, path.c_str());
    } else if (type == CONF_TYPE_FLOAT) {
        xlog(LOG_DEBUG2, "%s: store float %lf\n", __func__, value->float_value);
        char number[64];
        // Six decimals are written, so 0.5 is stored as 0.500000.
        std::snprintf(number, sizeof number, "%lf", value->float_value);
        vbuf_append(sql, number);
    } else {
        xlog(LOG_DEBUG2, "%s: store integer %ld\n", __func__, value->long_value);
        vbuf_append(sql, std::to_string(value->long_value).c_str());
    }
    vbuf_append(sql, ", NOW()), ");
}

/* The connector's options replace the stored ones as a whole, or not at
 * all: a failed insert must not lose the options it was to replace. */
bool replace_connector_options(import_info_t* state, const char* name, conf_section_t* section)
{
    DBH* dbh = state->dbh;
    Text remove = statement("DELETE FROM ", "cfg_connectoroptions", " WHERE connectorid=");
    vbuf_append(remove.get(), std::to_string(state->id).c_str());
    Text insert = statement("INSERT INTO ", "cfg_connectoroptions",
                            " (connectorid, keyorder, keyname, value, updated) VALUES ");
    // The length of the bare statement head; growth beyond it shows that the callback added at
    // least one group.
    int before = vbuf_length(insert.get());
    state->sql = insert.get();
    state->i = 1;
    dynconf3_section_foreach_value(section, dynconf_import_connector_value, state);
    state->sql = nullptr;
    bool has_values = vbuf_length(insert.get()) > before;
    // Cuts the comma and space that the callback leaves after the last group, which would be a
    // syntax error at the end of the statement.
    if (has_values)
        vbuf_truncateat(insert.get(), vbuf_tostring(insert.get()) + vbuf_length(insert.get()) - 2);
    // The chain stops at the first failing step, so COMMIT is reached only when both changes
    // worked. A section without values skips the insert, and the connector ends up with no stored
    // options. All steps must use the same handle, because a transaction belongs to its
    // connection.
    bool ok = execute_text(dbh, "START TRANSACTION") && execute(dbh, remove.get()) &&
              (!has_values || execute(dbh, insert.get())) && execute_text(dbh, "COMMIT");
    if (ok)
        return true;
    execute_text(dbh, "ROLLBACK");
    xlog(LOG_ERROR, "%s: connector `%s' could not be written to the database; its stored options are unchanged\n",
         "dynconf_import_connector", name);
    return false;
}

void dynconf_import_connector(const char* name, conf_section_t* section, void* arg)
{
    auto* state = static_cast<import_info_t*>(arg);
    // A missing connector row is created here, before the transaction starts, so it remains even
    // if writing the options fails. An error skips this connector, and the walk goes on with the
    // next.
    state->id = dynconf_get_connector_id(state->dbh, name);
    if (state->id < 0) {
        xlog(LOG_WARNING, "%s: can't get id for connector `%s'\n", __func__, name);
        return;
    }
    if (replace_connector_options(state, name, section))
        state->nconnectors++;
}

/* One column of a plug-in or pool row. */
struct Column {
    const char* name;
    std::string value; /* the SQL literal */
    // False leaves the column out of the statement: an insert then uses the table's default, and
    // an update keeps the stored value.
    bool present;
};

/* Inserts a row of table (none of that name yet) or updates it. Column
 * names are quoted: `offset` is a reserved word of the database. */
void write_row(DBH* dbh, const char* table, const char* name, const Column* columns, size_t count)
{
    int64_t id = id_by_name(dbh, table, name);
    Text sql(vbuf_createbuf(""));
    if (id < 0) {
        vbuf_append(sql.get(), "INSERT INTO ");
        db_appendtablename(sql.get(), table);
        vbuf_append(sql.get(), " (name, updated");
        // This loop and the one for the values must apply the same test in the same order, or
        // values would end up under the wrong columns.
        for (size_t i = 0; i < count; i++)
            if (columns[i].present)
                vbuf_append(sql.get(), (std::string(", `") + columns[i].name + "`").c_str());
        vbuf_append(sql.get(), ") VALUES (");
        db_appendstring(dbh, sql.get(), name);
        vbuf_append(sql.get(), ", NOW()");
        for (size_t i = 0; i < count; i++)
            if (columns[i].present)
                vbuf_append(sql.get(), (", " + columns[i].value).c_str());
        vbuf_append(sql.get(), ")");
    } else {
        vbuf_append(sql.get(), "UPDATE ");
        db_appendtablename(sql.get(), table);
        // Setting the name again changes little, but with it and the time in front, each optional
        // column can begin with a comma, even when none is present.
        vbuf_append(sql.get(), " SET name=");
        db_appendstring(dbh, sql.get(), name);
        vbuf_append(sql.get(), ", updated=NOW()");
        for (size_t i = 0; i < count; i++)
            if (columns[i].present)
                vbuf_append(sql.get(), (std::string(", `") + columns[i].name + "`=" + columns[i].value).c_str());
        vbuf_append(sql.get(), (" WHERE id=" + std::to_string(id)).c_str());
    }
    execute(dbh, sql.get());
}

// Counts as present for any number, so a zero overwrites the stored value, unlike empty text.
Column number_column(const char* name, long value) { return {name, std::to_string(value), true}; }

Column text_column(DBH* dbh, const char* name, const std::string& text)
{
    // The text is turned into a literal at once, because write_row copies the column value into
    // the statement as it stands.
    Text literal(vbuf_createbuf(""));
    db_appendstring(dbh, literal.get(), text.c_str());
    return {name, text_of(literal.get()), !text.empty()};
}

std::string section_text(conf_section_t* section, conf_name_t key)
{
    vbuf_t* v = nullptr;
    dynconf3_section_get_string_value(section, key, &v);
    std::string text = text_of(v);
    // The section call leaves a buffer here that must be freed once its text is copied.
    vbuf_destroy(v);
    return text;
}

void dynconf_import_plugin(const char* name, conf_section_t* section, void* arg)
{
    auto* state = static_cast<import_info_t*>(arg);
    DBH* dbh = state->dbh;
    // The library is the one path in this row and loses the installation directory; config and
    // dbprofile are stored as given.
    const Column columns[] = {
        number_column("instances", dynconf3_section_get_long_value(section, CONF_PLUGIN_INSTANCES, 1)),
        number_column("offset", dynconf3_section_get_long_value(section, CONF_PLUGIN_OFFSET, 0)),
        text_column(dbh, "library", trimmed_path(section_text(section, CONF_PLUGIN_LIBRARY), state->prefix)),
        text_column(dbh, "config", section_text(section, CONF_PLUGIN_CONFIG)),
        text_column(dbh, "dbprofile", section_text(section, CONF_PLUGIN_DBPROFILE)),
    };
    write_row(dbh, "cfg_plugins", name, columns, std::size(columns));
    state->nplugins++;
}

// The numbers are written whatever their value, the address range only when it is not empty, so an
// update without one keeps the stored range.
void dynconf_import_satpool(const char* name, conf_section_t* section, void* arg)
{
    auto* state = static_cast<import_info_t*>(arg);
    DBH* dbh = state->dbh;
    const Column columns[] = {
        number_column("threaded", dynconf3_section_get_long_value(section, CONF_SAT_THREADED, 0)),
        number_column("quoted_reply", dynconf3_section_get_long_value(section, CONF_SAT_QUOTEDREPLY, 0)),
        number_column("ignore_destaddr", dynconf3_section_get_long_value(section, CONF_SAT_IGNORE_DESTADDR, 0)),
        number_column("random", dynconf3_section_get_long_value(section, CONF_SAT_RANDOM, 0)),
        number_column("expire", dynconf3_section_get_long_value(section, CONF_SAT_EXPIRE, 0)),
        text_column(dbh, "addressrange", section_text(section, CONF_SAT_ADDRESSRANGE)),
    };
    write_row(dbh, "cfg_satpools", name, columns, std::size(columns));
    state->nsatpools++;
}

const char* plural(int n) { return n == 1 ? "" : "s"; }

} // namespace

// Returns 0 with the directory name, without its path, in name. It also returns 0 with name empty
// when no row carries an update time. Other results are failures, again with name empty. The
// caller frees the buffer.
int dynconf_load_from_db(vbuf_t* name)
{
    vbuf_init(name);
    if (globalprofile == nullptr) {
        xlog(LOG_WARNING, "%s: DBCONFIG requires a DB section and DBPROFILE\n", __func__);
        return DBCONFIG_NO_DATABASE;
    }
    Handle dbh(dbh_fetch(globalprofile));
    const char* bad = "";
    // A missing handle and an unreadable table share the value -1; in the first case no table was
    // tried and bad stays empty.
    long newest = dbh ? dynconfig_get_last_updated(dbh.get(), &bad) : -1;
    if (newest < 0) {
        xlog(LOG_ERROR, "%s: Can't access database table `%s'\n", __func__, bad);
        return DBCONFIG_NO_DATABASE;
    }
    if (newest == 0) {
        xlog(LOG_INFO, "%s: Found no entries with column 'updated' set\n", __func__);
        return 0;
    }
    // Has to come before the export, whose temporary directory is made inside this one.
    if (!make_private_directory(dbconfig_path()))
        return -1;
    std::string export_dir = export_name(newest);
    std::string path = dbconfig_path(export_dir);
    // The directory is named after the newest update time, so unchanged tables lead back to the
    // same one and cost just the time queries.
    if (is_directory(path)) {
        xlog(LOG_DEBUG2, "%s: Directory `%s' already exists, no need to import anything.\n", __func__, path.c_str());
    } else if (export_tables(dbh.get(), export_dir) != 0) {
        return -1;
    }
    vbuf_append(name, export_dir.c_str());
    return 0;
}

int dynconf_parsedir(dynconf3_t* conf, DIR* directory, const char* path)
{
    while (struct dirent* entry = readdir(directory)) {
        std::string_view file(entry->d_name);
        // Requires at least one character before ".cfg": "a.cfg" is read, a file named just ".cfg"
        // is not. readdir promises no order, so the files must not depend on one another's
        // sequence.
        if (file == "." || file == ".." || file.size() <= 4 || !file.ends_with(".cfg"))
            continue;
        std::string full = std::string(path) + "/" + entry->d_name;
        int r = dynconf3_parsefile(conf, full.c_str(), 1);
        if (r != 0) {
            xlog(LOG_DEBUG, "%s: dynconf_parsefile returned %d for `%s'\n", __func__, r, full.c_str());
            return r;
        }
    }
    return 0;
}

// Tries the named directory first and the last-ok link when there is no name or the directory
// cannot be opened. A parse error is returned without trying the link; that second attempt is up
// to the caller.
int dynconf_read_dbconfig(dynconf3_t* conf, const char* name)
{
    bool named = name != nullptr && name[0] != '\0';
    std::string path;
    DIR* directory = nullptr;
    if (named) {
        path = dbconfig_path(name);
        directory = opendir(path.c_str());
        xlog(LOG_DEBUG, "%s: opendir `%s' returned %p\n", __func__, path.c_str(), static_cast<void*>(directory));
    }
    std::string lastok = dbconfig_path(DBCONFIG_LASTOK);
    if (directory == nullptr) {
        path = lastok;
        directory = opendir(path.c_str());
        xlog(LOG_DEBUG, "%s: opendir `%s' returned %p\n", __func__, path.c_str(), static_cast<void*>(directory));
    }
    if (directory != nullptr) {
        xlog(LOG_INFO, "%s: Reading configuration files from `%s'\n", __func__, path.c_str());
        int r = dynconf_parsedir(conf, directory, path.c_str());
        closedir(directory);
        return r;
    }
    // With a name given, an export was expected, so finding neither directory is an error. Without
    // one, having nothing to read counts as success and conf is left as it was.
    if (named) {
        xlog(LOG_ERROR, "%s: Can't open neither `%s' nor sibling directory `%s'\n", __func__, lastok.c_str(), name);
        return -1;
    }
    xlog(LOG_INFO, "%s: Can't open `%s', but that is ok since the DB seems empty\n", __func__, lastok.c_str());
    return 0;
}

void dynconf_update_lastok(const char* name)
{
    std::string link = dbconfig_path(DBCONFIG_LASTOK);
    std::string fresh = dbconfig_path("." DBCONFIG_LASTOK ".new");
    // A leftover from an interrupted run would make symlink fail, since it does not replace an
    // existing entry.
    unlink(fresh.c_str());
    // The new link is made under another name and renamed over the old one, so a reader finds
    // either the old target or the new, with no gap between. The target is the bare directory
    // name, resolved relative to the place of the link.
    if (symlink(name, fresh.c_str()) == 0 && rename(fresh.c_str(), link.c_str()) == 0) {
        xlog(LOG_DEBUG2, "%s: Created symlink from `%s' to `%s'\n", __func__, name, link.c_str());
        return;
    }
    // On failure the previous link still stands; just the half-made one is removed.
    unlink(fresh.c_str());
    xlog(LOG_DEBUG2, "%s: could not create symlink from `%s' to `%s'\n", __func__, name, link.c_str());
}

void dynconf_remove_current(void)
{
    std::string link = dbconfig_path(DBCONFIG_CURRENT);
    xlog(LOG_DEBUG, "%s: Couldn't use the configuration in `%s', removing the symlink\n", __func__, link.c_str());
    // Removes the link and not the exported files behind it. A link that does not exist is no
    // problem, as the result is ignored.
    unlink(link.c_str());
}

int dynconf_init_dbconfig(dynconf3_t* conf)
{
    Handle dbh(globalprofile != nullptr ? dbh_fetch(globalprofile) : nullptr);
    if (!dbh) {
        xlog(LOG_WARNING, "%s: this operation requires a DB section and DBPROFILE\n", __func__);
        return -1;
    }
    // The empty braces zero the counters and pointers; the callbacks count up from there.
    import_info_t state = {};
    state.dbh = dbh.get();
    state.prefix = std::string(zekdir != nullptr ? zekdir : "") + "/";
    dynconf3_foreach_section(conf, CONF_SECTION_CONNECTOR, dynconf_import_connector, &state);
    dynconf3_foreach_section(conf, CONF_SECTION_PLUGIN, dynconf_import_plugin, &state);
    dynconf3_foreach_section(conf, CONF_SECTION_SATPOOL, dynconf_import_satpool, &state);
    // The setting is changed for the two summary lines alone and then put back to what it was.
    int saved = ZEK_RELAXED_LOAD(logstdout);
    ZEK_RELAXED_STORE(logstdout, 1);
    xlog(LOG_INFO, "Added %d connector%s, %d plugin%s, %d sat pool%s to configuration in database.\n",
         state.nconnectors, plural(state.nconnectors), state.nplugins, plural(state.nplugins), state.nsatpools,
         plural(state.nsatpools));
    xlog(LOG_INFO, "Not importing general options into the database.\n");
    ZEK_RELAXED_STORE(logstdout, saved);
    return 0;
}

int dynconf_update_connectors(dynconf3_t* conf, int update, int testonly, int init_db, dynconf_create_func_t create)
{
    // Without the option the database is left alone and create works on the configuration as
    // already read.
    if (dynconf3_get_long_value(conf, CONF_DBCONFIG, 0) == 0)
        return create(conf, update, testonly, init_db);
    xlog(LOG_DEBUG, "%s: Checking for new configuration in the database\n", __func__);
    vbuf_t name;
    vbuf_init0(&name);
    int r = dynconf_load_from_db(&name);
    // If the tables cannot be read or exported, the code is passed on and create is not called;
    // the last-ok directory is not tried in this case.
    if (r != 0) {
        vbuf_freeptr(&name);
        return r;
    }
    // Copied so that the buffer can be freed before the steps that may return early.
    std::string export_dir = text_of(&name);
    vbuf_freeptr(&name);
    r = dynconf_read_dbconfig(conf, export_dir.c_str());
    if (r == 0)
        r = create(conf, update, testonly, init_db);
    // Reached when either parsing or creation failed. The second attempt passes no name and so
    // goes straight to the last-ok link; its result is final, and the link is not moved.
    if (r != 0) {
        dynconf_remove_current();
        r = dynconf_read_dbconfig(conf, nullptr);
        if (r == 0)
            r = create(conf, update, testonly, init_db);
        return r;
    }
    // An empty name means that no export was made, so there is no directory for the link to point
    // to.
    if (!export_dir.empty()) {
        dynconf_update_lastok(export_dir.c_str());
        dynconf3_update_dbconfig(conf, export_dir.c_str());
    }
    return 0;
}
