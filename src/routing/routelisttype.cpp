/*
 * Reads routing table files into rows, shares one table per file name and finds the rows that may
 * take a message. Each line goes through read_table_line to fill_entry, which makes a row of
 * patterns, targets and options; routeindex_build then indexes the finished rows. routelist_load
 * registers a table without reading it, load_table reads it and swaps rows and index in together,
 * and clear_table empties it for the next read. cache_lock guards the map of tables, and a table's
 * own lock guards its rows. routelist_init must run before tables can be registered.
 */
#include "routing/routelisttype.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "base/configreader.h"
#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"
#include "base/url.h"
#include "connector/connector.h"
#include "model/xlp.h"
#include "routing/connectorgroup.h"
#include "routing/filterlist.h"
#include "routing/kwsession.h"
#include "routing/routetarget.h"

namespace {

/* Room of an option name; a longer name is an unknown option. */
constexpr size_t kOptionNameRoom = 256;

// Null before routelist_init and after routelist_shutdown; the functions that use the cache test
// it to see whether it exists.
mutex_t* cache_lock = nullptr;
std::map<std::string, routelist_t*>* cache = nullptr;
// Borrowed from the cache, which owns the tables, so shutdown just resets this pointer.
routelist_t* global_list = nullptr;

void release_prefix(void* p)
{
    auto* prefix = static_cast<routeprefix_t*>(p);
    if (prefix->re != nullptr) {
        matcher_destroy(prefix->re);
        zek_free(prefix->re);
    }
    zek_free(prefix->prefix);
    zek_free(prefix);
}

// Destructor of the row array, also used by read_table_line for a row that was dropped half
// filled.
void release_entry(void* p)
{
    auto* entry = static_cast<routelistentry_t*>(p);
    zek_free(entry->in);
    if (entry->in_re != nullptr) {
        matcher_destroy(entry->in_re);
        zek_free(entry->in_re);
    }
    pbuf_free(entry->prefixes);
    vbuf_freeptr(&entry->filter.kw);
    vbuf_freeptr(&entry->filter.kwdestaddr);
    vbuf_freeptr(&entry->filter.destnetwork);
    pbuf_free(entry->filter.conditions);
    routetarget_free(entry->target);
    zek_free(entry);
}

routelistentry_t* entry_create()
{
    auto* entry = static_cast<routelistentry_t*>(zek_calloc(1, sizeof(routelistentry_t)));
    // The empty name stands for a row without an incoming connector; routeindex_build tests for
    // it.
    entry->in = xstrdup("");
    vbuf_init0(&entry->filter.kw);
    vbuf_init0(&entry->filter.kwdestaddr);
    vbuf_init0(&entry->filter.destnetwork);
    entry->target = routetarget_create();
    return entry;
}

pbuf_t* entries_create() { return pbuf_create(16, 64, release_entry); }

/* A compiled expression, or NULL with the compiler's message. */
regexp_matcher_t* compile(const char* expression, vbuf_t* error, long* offset)
{
    // The caller owns the result and has to call matcher_destroy and then zek_free on it, as
    // release_prefix does.
    auto* re = static_cast<regexp_matcher_t*>(zek_calloc(1, sizeof(regexp_matcher_t)));
    if (matcher_compile(re, expression, error, offset) == 0)
        return re;
    matcher_destroy(re);
    zek_free(re);
    return nullptr;
}

routeprefix_t* prefix_create(int option, const char* text)
{
    auto* prefix = static_cast<routeprefix_t*>(zek_calloc(1, sizeof(routeprefix_t)));
    prefix->option = option;
    if (text[0] == '/') {
        // A ^ is put in front unless there is one already: `/49[12]` becomes `^49[12]`, and `/^49`
        // becomes `^49`.
        std::string expression = text[1] == '^' ? std::string(text + 1) : "^" + std::string(text + 1);
        vbuf_t error;
        vbuf_init0(&error);
        long offset = 0;
        prefix->re = compile(expression.c_str(), &error, &offset);
        if (prefix->re != nullptr) {
            prefix->prefix = xstrdup(expression.c_str());
            vbuf_freeptr(&error);
            return prefix;
        }
        xlog(LOG_INFO, "Parse error of routing regexp %s at %ld: %s\n", expression.c_str(), offset,
             vbuf_notnull(&error));
        vbuf_freeptr(&error);
    }
    // Also reached when an expression does not compile: the text, slash included, then serves as
    // an ordinary pattern and the row is kept.
    prefix->prefix = xstrdup(text);
    prefix->usewildcardmatch = xstr_containswildcard(text);
    return prefix;
}

void add_prefix(routelistentry_t* entry, int option, const char* text)
{
    // Created on first use, so a row without address patterns keeps a null list.
    if (entry->prefixes == nullptr)
        entry->prefixes = pbuf_create(1, 16, release_prefix);
    pbuf_append(entry->prefixes, prefix_create(option, text));
}

/* The addresses of a prefix file; a missing file leaves the row without
 * patterns. */
struct PrefixFile {
    routelistentry_t* entry;
    regexp_matcher_t matcher;
};

// Returns 0 for lines it cannot use as well, so one line without a pattern does not end the
// reading of the file.
int read_prefix_line(void* context, vbuf_t* line)
{
    auto* file = static_cast<PrefixFile*>(context);
    if (matcher_match(&file->matcher, vbuf_tostring(line)) < 0)
        return 0;
    const char* pattern = matcher_result(&file->matcher, 2);
    if (*pattern == '\0')
        return 0;
    // A pattern marked `<` applies to the source address, any other to the destination.
    int option = *matcher_result(&file->matcher, 1) == '<' ? ROUTEPREFIX_SOURCEADDR : ROUTEPREFIX_DESTADDR;
    add_prefix(file->entry, option, pattern);
    return 0;
}

void read_prefix_file(routelistentry_t* entry, const char* filename)
{
    PrefixFile file{entry, {}};
    if (matcher_init(&file.matcher, REGEXP_MATCHER_ROUTE_PREFIX) != 0)
        return;
    config_reader_t reader;
    config_reader_init(&reader, read_prefix_line, CONFIG_READER_MISSING_OK);
    config_reader_read(&reader, filename, &file);
    matcher_destroy(&file.matcher);
}

/* "pattern:keyword" with \\ and \hh escapes in the keyword. */
int parse_keyword(routelistentry_t* entry, const char* value)
{
    // The first colon splits, so the pattern cannot contain a colon but the keyword can.
    const char* colon = std::strchr(value, ':');
    if (colon == nullptr) {
        xlog(LOG_ERROR, "Syntax error %s\n", value);
        return -1;
    }
    vbuf_t keyword;
    vbuf_init0(&keyword);
    for (const char* p = colon + 1; *p != '\0'; p++) {
        if (*p != '\\') {
            vbuf_appendbyte(&keyword, *p);
            continue;
        }
        if (p[1] == '\\') {
            vbuf_appendbyte(&keyword, '\\');
            p++;
        } else if (p[1] != '\0' && hex_digit(p[1]) >= 0 && hex_digit(p[2]) >= 0) {
            // `\41` gives 4 * 16 + 1 = 65, the byte `A`. The condition above tests p[1] first, so
            // p[2] is not read beyond the terminator.
            vbuf_appendbyte(&keyword, static_cast<char>(hex_digit(p[1]) * 16 + hex_digit(p[2])));
            p += 2;
        } else if (p[1] == '\0') {
            xlog(LOG_ERROR, "Syntax error, stray \\ in: %s\n", value);
            vbuf_freeptr(&keyword);
            return -1;
        } else {
            // A backslash before any other character stands for itself; that character is handled
            // in the next round.
            vbuf_appendbyte(&keyword, *p);
        }
    }
    // The row is changed only after the whole keyword has been decoded, so a syntax error leaves
    // its filter as it was.
    vbuf_init(&entry->filter.kwdestaddr);
    vbuf_append2(&entry->filter.kwdestaddr, value, static_cast<int>(colon - value));
    vbuf_init(&entry->filter.kw);
    // Copied by length, because `\00` can put a zero byte into the keyword.
    vbuf_append2(&entry->filter.kw, vbuf_notnull(&keyword), vbuf_length(&keyword));
    vbuf_freeptr(&keyword);
    return 0;
}

int set_option(routelistentry_t* entry, const char* name, const char* value, const char* filename, int row)
{
    int key = xlp_getkey(name);
    if (key <= 0) {
        xlog(LOG_ERROR, "Can't set unknown option %s, file=%s, row=%d\n", name, filename, row);
        return -1;
    }
    if (key == QE_KEY_ID) {
        xlog(LOG_ERROR, "Not allowed to set option %s, file=%s, row=%d\n", name, filename, row);
        return -1;
    }
    xlog(LOG_DEBUG2, "Will set option %s (%d) to `%s'\n", name, key, value);
    // Appended without looking for an earlier one, so setting the same name twice leaves both
    // options in the list, in file order.
    pbuf_append(entry->target->options, xlp_option_create_string(key, value, -1));
    return 0;
}

/* One option of a row; -1 drops the line. */
int parse_option(routelistentry_t* entry, const char* option, const char* filename, int row)
{
    // LB takes no value, so it has to be recognised before the `=` is demanded.
    if (std::strcmp(option, "LB") == 0) {
        entry->target->lb = 1;
        entry->target->indexlastout = -1;
        return 0;
    }
    const char* eq = std::strchr(option, '=');
    if (eq == nullptr) {
        xlog(LOG_ERROR, "Syntax error in options, '=' missing, file=%s, row %d\n", filename, row);
        return -1;
    }
    size_t namelen = static_cast<size_t>(eq - option);
    std::string name(option, namelen);
    const char* value = eq + 1;
    if (namelen >= kOptionNameRoom) {
        xlog(LOG_ERROR, "Unknown option %s, file=%s, row=%d\n", name.c_str(), filename, row);
        return -1;
    }
    if (name == "KEYWORD" || name == "WEAKKEYWORD") {
        // Both names fill the same two filter fields and differ in the flag; when a row has
        // several, the last one decides the flag.
        if (parse_keyword(entry, value) != 0)
            return -1;
        if (name == "WEAKKEYWORD")
            entry->filter.flags |= ROUTEFILTER_WEAKKEYWORD;
        else
            entry->filter.flags &= ~ROUTEFILTER_WEAKKEYWORD;
    } else if (name == "DESTNETWORK") {
        vbuf_init(&entry->filter.destnetwork);
        vbuf_append(&entry->filter.destnetwork, value);
    } else if (name == "USERNAME") {
        vbuf_init(&entry->target->username);
        vbuf_append(&entry->target->username, value);
    } else if (name == "KEYWORDSESSION") {
        // strtol gives 0 for text that is not a number; that is logged, but the row is kept.
        entry->filter.kwsessionlifetime = static_cast<int>(std::strtol(value, nullptr, 10));
        if (entry->filter.kwsessionlifetime == 0)
            xlog(LOG_INFO, "Keyword session lifetime is 0, will be ignored, file=%s, row %d.\n", filename, row);
    } else if (name == "URL") {
        url_t* url = url_create(value);
        if (url == nullptr) {
            xlog(LOG_INFO, "Address %s invalid url, file %s, row %d.\n", value, filename, row);
            return -1;
        }
        // The old URL is released after the new one has parsed, so a repeated option neither leaks
        // nor leaves target->url dangling.
        url_free(entry->target->url);
        entry->target->url = url;
    } else if (name == "PLUGINARG") {
        zek_free(entry->target->pluginarg);
        entry->target->pluginarg = xstrdup(value);
    } else if (name.rfind("SET:", 0) == 0) {
        // Skips the four characters of `SET:`, so `SET:NAME=x` sets option NAME to x.
        return set_option(entry, name.c_str() + 4, value, filename, row);
    } else {
        xlog(LOG_ERROR, "Unknown option %s, file=%s, row=%d\n", name.c_str(), filename, row);
        return -1;
    }
    return 0;
}

/* The rest of a line: options separated by commas and/or blanks. */
int parse_options(routelistentry_t* entry, const char* rest, regexp_matcher_t* matcher, const char* filename,
                  int row)
{
    const char* p = rest;
    while (*p != '\0') {
        // A remainder that does not match ends the options without an error, and the row keeps
        // those set so far.
        if (matcher_match(matcher, p) < 0)
            break;
        size_t consumed = std::strlen(matcher_result(matcher, 0));
        std::string option = matcher_result(matcher, 1);
        // A match of length 0 would not move p, and the loop would not end.
        if (consumed == 0 || option.empty())
            break;
        if (parse_option(entry, option.c_str(), filename, row) != 0)
            return -1;
        p += consumed;
    }
    return 0;
}

/* The state of reading one table file. */
struct TableFile {
    const char* filename;
    pbuf_t* entries;
    regexp_matcher_t line;
    regexp_matcher_t option;
};

/* The incoming-connector field: an expression when it holds * . ? or [,
 * else a defined connector. -1 drops the line. */
int set_incoming(routelistentry_t* entry, const char* field, const char* filename)
{
    // Replaces the empty name from entry_create. The text of an expression is kept here too, but
    // routeindex_build sees in_re first and does not index it as a name.
    zek_free(entry->in);
    entry->in = xstrdup(field);
    // The characters alone decide, so a connector name with a dot in it is compiled as an
    // expression and not looked up.
    if (std::strpbrk(field, "*.?[") != nullptr) {
        vbuf_t error;
        vbuf_init0(&error);
        long offset = 0;
        entry->in_re = compile(field, &error, &offset);
        if (entry->in_re == nullptr)
            xlog(LOG_INFO, "Parse error of routing regexp %s in routing file `%s' at %ld: %s\n", field, filename,
                 offset, vbuf_notnull(&error));
        vbuf_freeptr(&error);
        return entry->in_re != nullptr ? 0 : -1;
    }
    // Looked up while the table is read, so connectors have to be defined before the routing files
    // are loaded.
    if (connector_getbyname(field) == nullptr) {
        xlog(LOG_WARNING, "Routing file `%s' has incoming connector `%s', which is not defined\n", filename, field);
        return -1;
    }
    return 0;
}

/* Fills a row from the match of one line; -1 drops it. */
int fill_entry(TableFile* file, routelistentry_t* entry, int row)
{
    const char* marker = matcher_result(&file->line, 1);
    const char* field = matcher_result(&file->line, 2);
    switch (*marker) {
    case '%':
    case '>': add_prefix(entry, ROUTEPREFIX_DESTADDR, field); break;
    case '<': add_prefix(entry, ROUTEPREFIX_SOURCEADDR, field); break;
    case '?':
        // An unparsable condition does not drop the row. Left without pattern, condition and
        // connector name, the row is entered nowhere by routeindex_build and does not become a
        // candidate.
        entry->filter.conditions = conditions_parse(field);
        if (entry->filter.conditions == nullptr)
            xlog(LOG_ERROR, "can't parse condition line: %s\n", field);
        break;
    case '@': read_prefix_file(entry, field); break;
    default:
        if (set_incoming(entry, field, file->filename) != 0)
            return -1;
        break;
    }
    std::string targets = matcher_result(&file->line, 3);
    std::string rest = matcher_result(&file->line, 4);
    size_t start = 0;
    // Splits at commas and skips empty names: `a,,b` adds a and b. For `a,` start ends up equal to
    // the size, which gives one empty name and then the end of the loop.
    while (start <= targets.size()) {
        size_t comma = targets.find(',', start);
        std::string name = targets.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty())
            rle_addout(entry->target, name.c_str(), file->filename);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return parse_options(entry, rest.c_str(), &file->option, file->filename, row);
}

int read_table_line(void* context, vbuf_t* line, int row)
{
    auto* file = static_cast<TableFile*>(context);
    const char* text = vbuf_tostring(line);
    // A bad line costs its own row and not the table: 0 is returned so that the reader goes on.
    if (matcher_match(&file->line, text) < 0) {
        xlog(LOG_ERROR, "Invalid format in file `%s' row %d: %s\n", file->filename, row, text);
        return 0;
    }
    if (*matcher_result(&file->line, 2) == '\0')
        return 0;
    routelistentry_t* entry = entry_create();
    if (fill_entry(file, entry, row) != 0) {
        release_entry(entry);
        return 0;
    }
    // The array owns the row from here on. Appending keeps file order, so a row's number in the
    // index is also its rank.
    pbuf_append(file->entries, entry);
    return 0;
}

/* Reads a table file into new rows; NULL when it cannot be opened. */
pbuf_t* read_table(const char* filename)
{
    TableFile file{filename, entries_create(), {}, {}};
    if (matcher_init(&file.line, REGEXP_MATCHER_ROUTE_LIST) != 0 ||
        matcher_init(&file.option, REGEXP_MATCHER_LIST_HEAD) != 0) {
        matcher_destroy(&file.line);
        pbuf_free(file.entries);
        return nullptr;
    }
    config_reader_t reader;
    config_reader_init_with_row(&reader, read_table_line, 0);
    int r = config_reader_read(&reader, filename, &file);
    matcher_destroy(&file.line);
    matcher_destroy(&file.option);
    // A failed read discards the rows collected so far, so the caller gets a whole table or none.
    if (r != 0) {
        xlog(LOG_DEBUG, "Could not load config file '%s'\n", filename);
        pbuf_free(file.entries);
        return nullptr;
    }
    return file.entries;
}

void clear_table(routelist_t* list)
{
    // The write lock waits for readers to finish, since the rows they point to are freed here.
    // Resetting loaded makes the next load_table read the file again.
    rwlock_write_guard guard(list->lock);
    pbuf_clear(list->entries);
    routeindex_free(list->index);
    list->index = nullptr;
    list->loaded = 0;
}

// Returns 0 when this call tried the file and failed, otherwise 1.
int load_table(routelist_t* list)
{
    {
        // This lock ends with the block. Asking for the write lock below while still holding it
        // would make the thread wait for itself.
        rwlock_read_guard guard(list->lock);
        if (list->loaded)
            return 1;
    }
    // Reading and indexing run without the lock, so users of the table are not held up by file
    // access.
    pbuf_t* rows = read_table(list->filename);
    routeindex_t* index = rows != nullptr ? routeindex_build(rows) : nullptr;
    rwlock_write_guard guard(list->lock);
    // Another thread may have loaded the table in the meantime; its rows may already be in use, so
    // this copy is thrown away.
    if (list->loaded) {
        pbuf_free(rows);
        routeindex_free(index);
        return 1;
    }
    // Set for an unreadable file too: later calls return 1 without trying again until clear_table
    // resets it.
    list->loaded = 1;
    if (rows == nullptr)
        return 0;
    // Both change under one write lock, because the index holds row numbers that fit only the
    // array it was built from. After the swap the locals hold the old pair, which is freed below.
    std::swap(list->entries, rows);
    std::swap(list->index, index);
    pbuf_free(rows);
    routeindex_free(index);
    return 1;
}

void free_table(routelist_t* list)
{
    // Takes no lock, so no other thread may still be using the table.
    pbuf_free(list->entries);
    routeindex_free(list->index);
    zek_free(list->filename);
    rwlock_free(list->lock);
    zek_free(list);
}

}  // namespace

int routelist_init(int open_sessions)
{
    // A further call keeps the existing cache. The test itself is not locked, so the first call
    // has to finish before other threads use the cache.
    if (cache_lock == nullptr) {
        cache_lock = mutex_create2();
        cache = new std::map<std::string, routelist_t*>();
    }
    return open_sessions ? kwsessions_init() : 0;
}

void routelist_shutdown(void)
{
    if (cache_lock == nullptr)
        return;
    // Table pointers handed out by routelist_load or routelist_global become invalid here.
    for (auto& [name, list] : *cache)
        free_table(list);
    delete cache;
    cache = nullptr;
    global_list = nullptr;
    mutex_destroy(cache_lock);
    cache_lock = nullptr;
}

routelist_t* routelist_load(routelist_t* old, const char* filename)
{
    // Happens whatever the new name is. For the same file the lookup below returns this very
    // table, now empty and due to be read again.
    if (old != nullptr)
        clear_table(old);
    if (filename == nullptr || *filename == '\0' || cache_lock == nullptr)
        return nullptr;
    mutex_guard guard(cache_lock);
    auto it = cache->find(filename);
    // Tables stay in the cache until routelist_shutdown, so callers naming the same file share one
    // pointer and must not free it.
    if (it != cache->end())
        return it->second;
    auto* list = static_cast<routelist_t*>(zek_calloc(1, sizeof(routelist_t)));
    list->entries = entries_create();
    list->filename = xstrdup(filename);
    list->lock = rwlock_create();
    // The new table is empty; its rows come with routelist_loadit or routelist_loadall.
    cache->emplace(filename, list);
    return list;
}

int routelist_loadit(routelist_t* list)
{
    return list != nullptr ? load_table(list) : 0;
}

int routelist_loadall(void)
{
    if (cache_lock == nullptr)
        return 1;
    // Held for the whole loop, so no table is added meanwhile. A file that fails does not keep the
    // others from loading.
    mutex_guard guard(cache_lock);
    int ok = 1;
    for (auto& [name, list] : *cache)
        if (load_table(list) == 0)
            ok = 0;
    return ok;
}

int routelist_refresh(dynconf3_t* conf)
{
    if (cache_lock == nullptr)
        return 0;
    {
        // The block releases the lock before routelist_load and routelist_loadall, which take it
        // themselves.
        mutex_guard guard(cache_lock);
        // Tables are emptied and not removed, so pointers held elsewhere stay valid across a
        // refresh.
        for (auto& [name, list] : *cache)
            clear_table(list);
    }
    vbuf_t* name = nullptr;
    dynconf3_get_string_value(conf, CONF_ROUTING, &name);
    // Without a configured name routelist_load gets null and global_list becomes null. The table
    // copies the name, so it can be destroyed afterwards.
    global_list = routelist_load(global_list, name != nullptr ? vbuf_tostring(name) : nullptr);
    vbuf_destroy(name);
    routelist_loadall();
    return 0;
}

routelist_t* routelist_global(void) { return global_list; }

const char* routelist_filename(const routelist_t* list) { return list != nullptr ? list->filename : nullptr; }

// Hold it as long as rows or index are in use: load_table and clear_table free them under the
// write lock. list must not be null.
void routelist_rdlock(routelist_t* list) { rwlock_readlock(list->lock); }

void routelist_unlock(routelist_t* list) { rwlock_unlock_reader(list->lock); }

int routeprefix_match(const routeprefix_t* prefix, const char* address)
{
    if (prefix == nullptr || address == nullptr)
        return 0;
    if (prefix->re != nullptr)
        return matcher_test(prefix->re, address, -1, 1);
    if (prefix->usewildcardmatch)
        return xstr_wildcardmatch(prefix->prefix, address);
    // `=4711` matches the address `4711` alone, and case counts.
    if (prefix->prefix[0] == '=')
        return std::strcmp(prefix->prefix + 1, address) == 0 ? 1 : 0;
    // `+49` matches `+49171`. Case is ignored, which is why the index lower-cases its keys for
    // plain prefixes.
    return strncasecmp(address, prefix->prefix, std::strlen(prefix->prefix)) == 0 ? 1 : 0;
}

routeindex_t* routeindex_build(const pbuf_t* entries)
{
    auto* index = new routeindex_t();
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto* row = static_cast<const routelistentry_t*>(pbuf_getat(entries, i));
        // A single pattern that cannot be looked up puts the whole row into evaluate. It is then
        // left out of the maps, as it is a candidate for any message anyway.
        bool evaluate = row->in_re != nullptr || row->filter.conditions != nullptr;
        for (int p = 0; !evaluate && p < pbuf_size(row->prefixes); p++) {
            auto* prefix = static_cast<const routeprefix_t*>(pbuf_getat(row->prefixes, p));
            evaluate = prefix->re != nullptr || prefix->usewildcardmatch;
        }
        if (evaluate) {
            index->evaluate.push_back(i);
            continue;
        }
        for (int p = 0; p < pbuf_size(row->prefixes); p++) {
            auto* prefix = static_cast<const routeprefix_t*>(pbuf_getat(row->prefixes, p));
            int side = prefix->option == ROUTEPREFIX_SOURCEADDR ? 0 : 1;
            if (prefix->prefix[0] == '=') {
                // Stored without the `=` and with its case unchanged, to agree with the strcmp in
                // routeprefix_match.
                index->exact[side][prefix->prefix + 1].push_back(i);
                continue;
            }
            std::string key = prefix->prefix;
            for (char& c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::vector<int>& rows = index->prefixes[side][key];
            // A row may list one prefix twice, perhaps in different case. Row numbers only grow,
            // so comparing with the last one finds the repeat.
            if (rows.empty() || rows.back() != i)
                rows.push_back(i);
            std::vector<size_t>& lengths = index->lengths[side];
            // Kept without repeats, as each length costs a lookup: `+49`, `+43` and `+4917` leave
            // just 3 and 5.
            if (std::find(lengths.begin(), lengths.end(), key.size()) == lengths.end())
                lengths.push_back(key.size());
        }
        if (row->in != nullptr && row->in[0] != '\0')
            index->incoming[row->in].push_back(i);
    }
    return index;
}

void routeindex_free(routeindex_t* index) { delete index; }

void routeindex_candidates(const routeindex_t* index, const char* source, const char* dest, const char* incoming,
                           std::vector<int>& rows)
{
    // These rows are candidates whatever the message's values are; the lookups below add to them.
    rows.assign(index->evaluate.begin(), index->evaluate.end());
    auto add = [&rows](const std::unordered_map<std::string, std::vector<int>>& map, const std::string& key) {
        auto it = map.find(key);
        if (it != map.end())
            rows.insert(rows.end(), it->second.begin(), it->second.end());
    };
    /* Address patterns count only for a message with a destination. */
    const char* addresses[2] = {source, dest};
    for (int side = 0; dest != nullptr && side < 2; side++) {
        const char* address = addresses[side];
        if (address == nullptr)
            continue;
        add(index->exact[side], address);
        // With lengths 3 and 5, `+491712` is looked up as `+49` and `+4917`. Lengths beyond the
        // address are passed over, since a longer prefix cannot match.
        std::string lower = address;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (size_t length : index->lengths[side])
            if (length <= lower.size())
                add(index->prefixes[side], lower.substr(0, length));
    }
    if (incoming != nullptr)
        add(index->incoming, incoming);
    // The maps deliver rows in no common order. Sorting restores file order and puts equal numbers
    // side by side, which unique needs to reduce a row found by both address and connector to one.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}
