#include "model/dynconf3.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/pbuf.h"
#include "base/pipelog.h"
#include "base/timeutil.h"
#include "base/url.h"

dynconf3_store_t dynconf3_store;

namespace {

/* The key table as data: one row per key, then the second keywords. */
struct key_row_t {
    conf_name_t key;
    conf_section_no_t section_no;
    const char* keyword;
    conf_type_t type;
    conf_importance_t importance;
};

#define CONF_KEY_ROW(name, section, keyword, type, importance, secrecy) \
    {name, CONF_SECTION_##section, keyword, CONF_TYPE_##type, CONF_##importance},

constexpr key_row_t key_rows[] = {CONF_KEYS(CONF_KEY_ROW)};

#undef CONF_KEY_ROW

struct alias_row_t {
    conf_name_t key;
    conf_section_no_t section_no;
    const char* keyword;
};

#define CONF_ALIAS_ROW(name, section, keyword) {name, CONF_SECTION_##section, keyword},

constexpr alias_row_t alias_rows[] = {CONF_KEY_ALIASES(CONF_ALIAS_ROW)};

#undef CONF_ALIAS_ROW

constexpr bool key_rows_in_order()
{
    for (size_t i = 0; i < std::size(key_rows); i++)
        if (key_rows[i].key != static_cast<conf_name_t>(i + 1))
            return false;
    return true;
}
static_assert(key_rows_in_order(), "key_rows is indexed by key number less one");

constexpr bool aliases_name_keys()
{
    for (const alias_row_t& alias : alias_rows)
        if (alias.key <= CONF_NO_NAME || alias.key >= CONF_NAME_COUNT
            || key_rows[alias.key - 1].section_no != alias.section_no)
            return false;
    return true;
}
static_assert(aliases_name_keys(), "a second keyword belongs to a key of its own section type");

bool valid_key(conf_name_t key)
{
    return key > CONF_NO_NAME && key < CONF_NAME_COUNT;
}

bool valid_section_no(conf_section_no_t section_no)
{
    return section_no > CONF_SECTION_GENERAL && section_no < CONF_SECTION_COUNT;
}

void entry_free(void* p)
{
    auto* entry = static_cast<conf_entry_t*>(p);
    vbuf_freeptr(&entry->name);
    zek_free(entry);
}

void value_free(void* p)
{
    dc3_value_free(static_cast<conf_value_t*>(p));
}

void value_list_free(void* p)
{
    pbuf_free(static_cast<pbuf_t*>(p));
}

pbuf_t* values_create()
{
    return pbuf_create(CONF_NAME_COUNT, 0, value_list_free);
}

conf_value_t* first_value(const pbuf_t* values, conf_name_t key)
{
    return static_cast<conf_value_t*>(pbuf_getat(static_cast<pbuf_t*>(pbuf_getat(values, key)), 0));
}

/* The first value of every key along the INHERIT chain of a section,
 * built once per section from its parent's table: reading every key of
 * every connector of a long chain stays linear in the size of the
 * configuration, where walking the chain per key grew with its square.
 * A section that is freed drops its table; a value added anywhere drops
 * them all. Getters run from many threads without the store lock. */
struct resolved_t {
    std::mutex lock;
    std::unordered_map<const conf_section_t*, std::vector<conf_value_t*>> of;
    /* For the keys read as lists: the value lists along the chain, the
     * furthest first. */
    std::unordered_map<const conf_section_t*, std::unordered_map<int, std::vector<const pbuf_t*>>> lists;
};

resolved_t& resolved()
{
    static resolved_t tables;
    return tables;
}

void resolved_forget(const conf_section_t* section)
{
    resolved_t& r = resolved();
    std::lock_guard<std::mutex> guard(r.lock);
    r.of.erase(section);
    r.lists.erase(section);
}

void resolved_forget_all()
{
    resolved_t& r = resolved();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.of.empty())
        r.of.clear();
    if (!r.lists.empty())
        r.lists.clear();
}

void section_free(conf_section_t* section)
{
    resolved_forget(section);
    pbuf_free(section->values);
    zek_free(section);
}

/* Calls func(name, section) for every section of a map, in map order. The
 * map's cursor is shared: callers hold the store lock or own the map. */
template <typename F> void sections_each(TCMAP* map, F func)
{
    if (map == nullptr)
        return;
    tcmapiterinit(map);
    int ksiz = 0;
    while (const char* name = static_cast<const char*>(tcmapiternext(map, &ksiz))) {
        int vsiz = 0;
        const void* val = tcmapiterval(name, &vsiz);
        conf_section_t* section = nullptr;
        if (vsiz == sizeof(section))
            std::memcpy(&section, val, sizeof(section));
        func(name, section);
    }
}

/* The sections walked along one INHERIT chain. Chains are mostly short;
 * the inline part keeps the getters free of allocation, and a long chain
 * is looked up by a set. */
class walked_t {
public:
    bool contains(const conf_section_t* section) const
    {
        for (size_t i = 0; i < count_ && i < inline_.size(); i++)
            if (inline_[i] == section)
                return true;
        return seen_.count(section) > 0;
    }
    void add(conf_section_t* section)
    {
        if (count_ < inline_.size()) {
            inline_[count_] = section;
        } else {
            more_.push_back(section);
            seen_.insert(section);
        }
        count_++;
    }
    size_t size() const { return count_; }
    conf_section_t* at(size_t i) const { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }

private:
    std::array<conf_section_t*, 8> inline_{};
    std::vector<conf_section_t*> more_;
    std::unordered_set<const conf_section_t*> seen_;
    size_t count_ = 0;
};

/* The INHERIT text of a connector section, NULL when it has none. */
const char* inherit_name(const conf_section_t* section)
{
    if (section->section_no != CONF_SECTION_CONNECTOR)
        return nullptr;
    const conf_value_t* inherit = first_value(section->values, CONF_CONNECTOR_INHERIT);
    if (inherit == nullptr || inherit->string_value == nullptr)
        return nullptr;
    return vbuf_tostring(inherit->string_value);
}

/* The section a connector section names in INHERIT, NULL when none. */
conf_section_t* named_parent(const conf_section_t* section)
{
    const char* name = inherit_name(section);
    return name != nullptr ? dynconf3_find_section_locked(section->conf, CONF_SECTION_CONNECTOR, name) : nullptr;
}

/* The parent of a section on its INHERIT chain, NULL at the end of the
 * chain or when the parent was walked already (a loop, reported once per
 * parent section). */
conf_section_t* section_parent(conf_section_t* section, const walked_t& walked)
{
    conf_section_t* parent = named_parent(section);
    if (parent == nullptr || !walked.contains(parent))
        return parent;
    /* Section getters run without the store lock, from many threads. */
    uint32_t before = __atomic_fetch_or(&parent->flags, CONF_SECTION_FLAG_LOOP_REPORTED, __ATOMIC_RELAXED);
    if ((before & CONF_SECTION_FLAG_LOOP_REPORTED) == 0)
        xlog(LOG_ERROR, "%s: INHERIT loop detected for connector `%s'\n", __func__, inherit_name(section));
    return nullptr;
}

/* Walks the chain of section until func returns true for a section. */
template <typename F> void chain_walk(conf_section_t* section, walked_t& walked, F func)
{
    for (conf_section_t* s = section; s != nullptr; s = section_parent(s, walked)) {
        walked.add(s);
        if (func(s))
            return;
    }
}

/* Walks up the chain of section to the first section for which known
 * gives a table (*base, NULL at the end of the chain); the sections
 * passed go to walked, the nearest first. False when the chain runs into
 * a loop: each section of a loop sees the chain from where a walk starts,
 * and the walk reports the loop once it gets there. */
template <typename T, typename F>
bool walk_to_known(conf_section_t* section, walked_t& walked, const T** base, F known)
{
    *base = nullptr;
    for (conf_section_t* s = section; s != nullptr;) {
        if ((*base = known(s)) != nullptr)
            return true;
        walked.add(s);
        conf_section_t* parent = named_parent(s);
        if (parent != nullptr && walked.contains(parent))
            return false;
        s = parent;
    }
    return true;
}

/* The table of section (under the lock of the tables), built with the
 * tables of the sections above it that have none yet; NULL on a loop. */
const std::vector<conf_value_t*>* resolved_locked(resolved_t& r, conf_section_t* section)
{
    auto table_of = [&r](const conf_section_t* s) -> const std::vector<conf_value_t*>* {
        auto found = r.of.find(s);
        return found != r.of.end() ? &found->second : nullptr;
    };
    walked_t walked;
    const std::vector<conf_value_t*>* base = nullptr;
    if (!walk_to_known(section, walked, &base, table_of))
        return nullptr;
    if (walked.size() == 0)
        return base;
    std::vector<conf_value_t*> values = base != nullptr ? *base : std::vector<conf_value_t*>(CONF_NAME_COUNT);
    for (size_t i = walked.size(); i-- > 0;) {
        conf_section_t* level = walked.at(i);
        for (int key = CONF_NO_NAME + 1; key < CONF_NAME_COUNT; key++)
            if (conf_value_t* value = first_value(level->values, static_cast<conf_name_t>(key)))
                values[static_cast<size_t>(key)] = value;
        r.of[level] = values;
    }
    return &r.of[section];
}

/* The value lists of key along the chain of section, the furthest first
 * (under the lock of the tables), built like the tables of first values;
 * NULL on a loop. */
const std::vector<const pbuf_t*>* lists_locked(resolved_t& r, conf_section_t* section, conf_name_t key)
{
    auto lists_of = [&r, key](const conf_section_t* s) -> const std::vector<const pbuf_t*>* {
        auto found = r.lists.find(s);
        if (found == r.lists.end())
            return nullptr;
        auto held = found->second.find(key);
        return held != found->second.end() ? &held->second : nullptr;
    };
    walked_t walked;
    const std::vector<const pbuf_t*>* base = nullptr;
    if (!walk_to_known(section, walked, &base, lists_of))
        return nullptr;
    if (walked.size() == 0)
        return base;
    std::vector<const pbuf_t*> lists = base != nullptr ? *base : std::vector<const pbuf_t*>();
    for (size_t i = walked.size(); i-- > 0;) {
        auto* list = static_cast<const pbuf_t*>(pbuf_getat(walked.at(i)->values, key));
        if (pbuf_size(list) > 0)
            lists.push_back(list);
        r.lists[walked.at(i)][key] = lists;
    }
    return &r.lists[section][key];
}

conf_value_t* chain_find(conf_section_t* section, conf_name_t key)
{
    if (inherit_name(section) == nullptr || !valid_key(key))
        return first_value(section->values, key);
    {
        resolved_t& r = resolved();
        std::lock_guard<std::mutex> guard(r.lock);
        if (const std::vector<conf_value_t*>* table = resolved_locked(r, section))
            return (*table)[static_cast<size_t>(key)];
    }
    conf_value_t* found = nullptr;
    walked_t walked;
    chain_walk(section, walked, [&](conf_section_t* s) {
        found = first_value(s->values, key);
        return found != nullptr;
    });
    return found;
}

void append_list(const pbuf_t* list, conf_type_t type, pbuf_t* dest)
{
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* value = static_cast<conf_value_t*>(pbuf_getat(list, i));
        if (value == nullptr || value->string_value == nullptr)
            continue;
        if (type == CONF_TYPE_ADDRESS) {
            if (url_t* url = url_create(vbuf_tostring(value->string_value)))
                pbuf_append(dest, url);
        } else if (type == CONF_TYPE_STRING) {
            pbuf_append(dest, vbuf_createbuf2(value->string_value->ptr, value->string_value->len));
        }
    }
}

/* Empties *vp (creating it when create is set) and appends the text of value. */
void copy_text(const conf_value_t* value, vbuf_t** vp, bool create)
{
    if (*vp == nullptr && create)
        *vp = vbuf_create(0, 0);
    vbuf_init(*vp);
    if (value != nullptr && value->string_value != nullptr)
        vbuf_appendbuf(*vp, value->string_value);
}

void foreach_section_locked(dynconf3_t* conf, conf_section_no_t section_no, dynconf3_section_func_t func, void* arg)
{
    if (section_no == CONF_SECTION_GENERAL) {
        conf_section_t general{0, conf, CONF_SECTION_GENERAL, conf->values};
        func("general", &general, arg);
        return;
    }
    if (!valid_section_no(section_no))
        return;
    sections_each(conf->sections[section_no], [&](const char* name, conf_section_t* section) {
        func(name, section, arg);
    });
}

dynconf3_hooks_t dynconf3_hooks = {};

} // namespace

/* Key table. */

void dc3_add_entry(conf_section_no_t section_no, const char* keyword, conf_name_t key, conf_type_t type, conf_importance_t importance)
{
    if (!valid_key(key) || section_no < CONF_SECTION_GENERAL || section_no >= CONF_SECTION_COUNT)
        return;
    auto* entry = static_cast<conf_entry_t*>(zek_calloc(1, sizeof(conf_entry_t)));
    entry->type = type;
    entry->importance = importance;
    vbuf_init0(&entry->name);
    vbuf_append(&entry->name, keyword);
    pbuf_putat(dynconf3_store.entries, key, entry);
    if (keyword != nullptr) {
        int number = key;
        tcmapput(dynconf3_store.name_maps[section_no], keyword, static_cast<int>(std::strlen(keyword)), &number, sizeof(number));
    }
}

void dc3_init_tables(void)
{
    mutex_guard guard(dynconf3_store.lock);
    /* Second keywords first: the keyword a key is known by is the one
     * registered last. */
    for (const alias_row_t& alias : alias_rows) {
        const key_row_t& row = key_rows[alias.key - 1];
        dc3_add_entry(alias.section_no, alias.keyword, alias.key, row.type, row.importance);
    }
    for (const key_row_t& row : key_rows)
        dc3_add_entry(row.section_no, row.keyword, row.key, row.type, row.importance);
}

conf_entry_t* dc3_get_entry(conf_name_t key)
{
    return static_cast<conf_entry_t*>(pbuf_getat(dynconf3_store.entries, key));
}

conf_name_t dc3_find_key(conf_section_no_t section_no, const char* keyword)
{
    if (keyword == nullptr || section_no < CONF_SECTION_GENERAL || section_no >= CONF_SECTION_COUNT)
        return CONF_NO_NAME;
    int vsiz = 0;
    const void* val = tcmapget(dynconf3_store.name_maps[section_no], keyword, static_cast<int>(std::strlen(keyword)), &vsiz);
    if (val == nullptr || vsiz != sizeof(int))
        return CONF_NO_NAME;
    int number = 0;
    std::memcpy(&number, val, sizeof(number));
    return static_cast<conf_name_t>(number);
}

const char* dynconf3_get_keyname(conf_name_t key)
{
    const conf_entry_t* entry = dc3_get_entry(key);
    if (entry == nullptr || entry->name.len == 0)
        return nullptr;
    return vbuf_tostring(&entry->name);
}

/* Lifecycle. */

void dynconf3_init(void)
{
    if (dynconf3_store.lock != nullptr)
        return;
    dynconf3_store.lock = mutex_create2();
    dynconf3_store.envlock = mutex_create2();
    dynconf3_store.entries = pbuf_create(CONF_NAME_COUNT, 0, entry_free);
    for (TCMAP*& map : dynconf3_store.name_maps)
        map = tcmapnew();
    dc3_init_tables();
}

dynconf3_t* dc3_create(void)
{
    auto* conf = static_cast<dynconf3_t*>(zek_calloc(1, sizeof(dynconf3_t)));
    conf->values = values_create();
    for (int i = CONF_SECTION_CONNECTOR; i < CONF_SECTION_COUNT; i++)
        conf->sections[i] = tcmapnew();
    conf->name_map = dynconf3_store.name_maps[CONF_SECTION_GENERAL];
    return conf;
}

void dynconf3_free(dynconf3_t* conf)
{
    if (conf == nullptr)
        return;
    for (TCMAP* map : conf->sections) {
        sections_each(map, [](const char*, conf_section_t* section) {
            if (section != nullptr)
                section_free(section);
        });
        if (map != nullptr)
            tcmapdel(map);
    }
    pbuf_free(conf->values);
    zek_free(conf->current_section_name);
    zek_free(conf);
}

void dynconf3_discard(dynconf3_t* conf)
{
    dynconf3_free(conf);
}

void dynconf3_use(dynconf3_t* conf)
{
    dynconf3_t* previous = nullptr;
    {
        mutex_guard guard(dynconf3_store.lock);
        previous = dynconf3_store.current;
        if (conf != nullptr)
            conf->activated_at = xgetsecs2(__func__);
        dynconf3_store.current = conf;
    }
    /* Readers reach a configuration only under the lock, so the old one is
     * out of reach once swapped; releasing it outside keeps them waiting
     * no longer than the swap itself. */
    if (previous != conf)
        dynconf3_free(previous);
}

time_t dynconf3_activated_at(void)
{
    mutex_guard guard(dynconf3_store.lock);
    return dynconf3_store.current != nullptr ? dynconf3_store.current->activated_at : 0;
}

void dynconf3_update_dbconfig(dynconf3_t* conf, const char* timetext)
{
    /* Node ids above this are ignored by the message-id sequence too. */
    constexpr long max_nodeid = 8999;
    std::string key = "dbconfig_lastok";
    long nodeid = dynconf3_get_long_value(conf, CONF_NODEID, 0);
    if (nodeid > 0 && nodeid <= max_nodeid)
        key += "_" + std::to_string(nodeid);
    const char* text = timetext != nullptr ? timetext : "";
    if (dynconf3_hooks.set_system_value == nullptr) {
        xlog(LOG_DEBUG, "%s: no database: zeksystem.%s not set to `%s'\n", __func__, key.c_str(), text);
        return;
    }
    dynconf3_hooks.set_system_value(key.c_str(), text);
}

void dynconf3_hooks_install(const dynconf3_hooks_t* hooks) { hooks_install(dynconf3_hooks, hooks); }

const dynconf3_hooks_t* dynconf3_get_hooks(void) { return &dynconf3_hooks; }

/* Building. */

conf_section_t* dc3_start_section(dynconf3_t* conf, conf_section_no_t section_no, const char* name)
{
    if (conf == nullptr || name == nullptr || !valid_section_no(section_no))
        return nullptr;
    conf_section_t* section = dynconf3_find_section_locked(conf, section_no, name);
    if (section == nullptr) {
        section = static_cast<conf_section_t*>(zek_calloc(1, sizeof(conf_section_t)));
        section->conf = conf;
        section->section_no = section_no;
        section->values = values_create();
        tcmapput(conf->sections[section_no], name, static_cast<int>(std::strlen(name)), &section, sizeof(section));
    }
    char* copy = xstrdup(name);
    zek_free(conf->current_section_name);
    conf->current_section_name = copy;
    conf->current_section = section;
    conf->name_map = dynconf3_store.name_maps[section_no];
    return section;
}

void dc3_end_section(dynconf3_t* conf)
{
    if (conf == nullptr)
        return;
    zek_free(conf->current_section_name);
    conf->current_section_name = nullptr;
    conf->current_section = nullptr;
    conf->name_map = dynconf3_store.name_maps[CONF_SECTION_GENERAL];
}

static pbuf_t* current_values(dynconf3_t* conf)
{
    return conf->current_section != nullptr ? conf->current_section->values : conf->values;
}

pbuf_t* dc3_get_values(dynconf3_t* conf, conf_name_t key)
{
    if (conf == nullptr)
        return nullptr;
    return static_cast<pbuf_t*>(pbuf_getat(current_values(conf), key));
}

conf_value_t* dc3_value_create(int flags)
{
    auto* value = static_cast<conf_value_t*>(zek_calloc(1, sizeof(conf_value_t)));
    value->flags = flags;
    return value;
}

void dc3_value_free(conf_value_t* value)
{
    if (value == nullptr)
        return;
    vbuf_destroy(value->string_value);
    refcounter_free(value->url_value);
    zek_free(value);
}

int dc3_append_value(dynconf3_t* conf, conf_name_t key, conf_value_t* value)
{
    if (conf == nullptr || value == nullptr || !valid_key(key)) {
        dc3_value_free(value);
        return -1;
    }
    resolved_forget_all();
    pbuf_t* values = current_values(conf);
    auto* list = static_cast<pbuf_t*>(pbuf_getat(values, key));
    if (list == nullptr) {
        list = pbuf_create(1, 0, value_free);
        pbuf_putat(values, key, list);
    }
    pbuf_append(list, value);
    return 0;
}

int dynconf3_verify_mandatory_options(dynconf3_t* conf)
{
    if (conf == nullptr)
        return -1;
    static const char* const func = __func__;
    int rc = 0;
    mutex_guard guard(dynconf3_store.lock);
    for (int no = CONF_SECTION_CONNECTOR; no < CONF_SECTION_COUNT; no++) {
        TCMAP* keywords = dynconf3_store.name_maps[no];
        sections_each(conf->sections[no], [&](const char* name, conf_section_t* section) {
            tcmapiterinit(keywords);
            int ksiz = 0;
            while (const char* keyword = static_cast<const char*>(tcmapiternext(keywords, &ksiz))) {
                int vsiz = 0;
                const void* val = tcmapiterval(keyword, &vsiz);
                int key = 0;
                if (vsiz == sizeof(key))
                    std::memcpy(&key, val, sizeof(key));
                const conf_entry_t* entry = dc3_get_entry(static_cast<conf_name_t>(key));
                if (entry == nullptr || entry->importance != CONF_MANDATORY)
                    continue;
                if (first_value(section->values, static_cast<conf_name_t>(key)) != nullptr)
                    continue;
                xlog(LOG_INFO, "%s: section `%s' is missing the mandatory option `%s'\n", func, name, keyword);
                /* The build fails on it: the operator at the terminal is
                 * told, as for a refused line. */
                std::fprintf(stderr, "%s: section `%s' is missing the mandatory option `%s'\n", func, name, keyword);
                rc = -1;
            }
        });
    }
    return rc;
}

int dynconf3_warn_unknown_targets(dynconf3_t* conf)
{
    if (conf == nullptr)
        return 0;
    /* The keys that name where messages or reports go and that the
     * connectors take without looking the name up (a failover, redirect
     * or copy to nowhere already fails its connector). */
    static constexpr conf_name_t kTargetKeys[] = {CONF_CONNECTOR_ROUTE, CONF_CONNECTOR_ROUTEDLR};
    mutex_guard guard(dynconf3_store.lock);
    int missing = 0;
    auto check = [&](const char* section, conf_name_t key, const conf_value_t* value) {
        if (value == nullptr || value->string_value == nullptr || vbuf_length(value->string_value) == 0)
            return;
        const char* target = vbuf_tostring(value->string_value);
        if (dynconf3_find_section_locked(conf, CONF_SECTION_CONNECTOR, target) != nullptr ||
            dynconf3_find_section_locked(conf, CONF_SECTION_CONNECTORGROUP, target) != nullptr)
            return;
        missing++;
        /* Said on the terminal as well: the server starts all the same,
         * and what goes there waits for good. */
        if (section != nullptr)
            xlog_tell(LOG_WARNING, "%s: connector `%s' has %s=%s, but there is no connector or connector group `%s'; "
                 "what goes there is kept as an orphan\n", "dynconf3_warn_unknown_targets", section,
                 dynconf3_get_keyname(key), target, target);
        else
            xlog_tell(LOG_WARNING, "%s: the global %s=%s names no connector or connector group; what goes there is "
                 "kept as an orphan\n", "dynconf3_warn_unknown_targets", dynconf3_get_keyname(key), target);
    };
    check(nullptr, CONF_ROUTEDLR, first_value(conf->values, CONF_ROUTEDLR));
    sections_each(conf->sections[CONF_SECTION_CONNECTOR], [&](const char* name, conf_section_t* section) {
        if (section == nullptr)
            return;
        for (conf_name_t key : kTargetKeys)
            check(name, key, first_value(section->values, key));
    });
    return missing;
}

/* Global getters. */

long dynconf3_get_long_value(dynconf3_t* conf, conf_name_t key, long default_value)
{
    if (conf != nullptr) {
        const conf_value_t* value = first_value(conf->values, key);
        return value != nullptr ? value->long_value : default_value;
    }
    mutex_guard guard(dynconf3_store.lock);
    if (dynconf3_store.current == nullptr)
        return default_value;
    const conf_value_t* value = first_value(dynconf3_store.current->values, key);
    return value != nullptr ? value->long_value : default_value;
}

double dynconf3_get_float_value(dynconf3_t* conf, conf_name_t key, double default_value)
{
    if (conf != nullptr) {
        const conf_value_t* value = first_value(conf->values, key);
        return value != nullptr ? value->float_value : default_value;
    }
    mutex_guard guard(dynconf3_store.lock);
    if (dynconf3_store.current == nullptr)
        return default_value;
    const conf_value_t* value = first_value(dynconf3_store.current->values, key);
    return value != nullptr ? value->float_value : default_value;
}

void dynconf3_get_string_value(dynconf3_t* conf, conf_name_t key, vbuf_t** vp)
{
    if (vp == nullptr)
        return;
    mutex_guard guard(dynconf3_store.lock);
    dynconf3_t* source = conf != nullptr ? conf : dynconf3_store.current;
    copy_text(source != nullptr ? first_value(source->values, key) : nullptr, vp, true);
}

refcounter_t* dynconf3_get_url_value(dynconf3_t* conf, conf_name_t key)
{
    if (conf == nullptr)
        return nullptr;
    mutex_guard guard(dynconf3_store.lock);
    const conf_value_t* value = first_value(conf->values, key);
    return value != nullptr ? value->url_value : nullptr;
}

void dynconf3_append_pbuf(dynconf3_t* conf, conf_name_t key, conf_type_t type, pbuf_t* dest)
{
    if (conf == nullptr || dest == nullptr)
        return;
    mutex_guard guard(dynconf3_store.lock);
    append_list(static_cast<const pbuf_t*>(pbuf_getat(conf->values, key)), type, dest);
}

/* Sections. */

conf_section_t* dynconf3_find_section_locked(dynconf3_t* conf, conf_section_no_t section_no, const char* name)
{
    if (conf == nullptr || name == nullptr || !valid_section_no(section_no))
        return nullptr;
    int vsiz = 0;
    const void* val = tcmapget(conf->sections[section_no], name, static_cast<int>(std::strlen(name)), &vsiz);
    if (val == nullptr || vsiz != sizeof(conf_section_t*))
        return nullptr;
    conf_section_t* section = nullptr;
    std::memcpy(&section, val, sizeof(section));
    return section;
}

conf_section_t* dynconf3_find_section(dynconf3_t* conf, conf_section_no_t section_no, const char* name)
{
    mutex_guard guard(dynconf3_store.lock);
    return dynconf3_find_section_locked(conf, section_no, name);
}

void dynconf3_foreach_section(dynconf3_t* conf, conf_section_no_t section_no, dynconf3_section_func_t func, void* arg)
{
    if (conf == nullptr || func == nullptr)
        return;
    mutex_guard guard(dynconf3_store.lock);
    foreach_section_locked(conf, section_no, func, arg);
}

void dynconf3_foreach_section_type(dynconf3_section_func_t func, void* arg)
{
    if (func == nullptr)
        return;
    /* One hold of the lock for all types: every callback sees the same
     * configuration even when a swap is waiting. */
    mutex_guard guard(dynconf3_store.lock);
    dynconf3_t* conf = dynconf3_store.current;
    if (conf == nullptr)
        return;
    for (int no = CONF_SECTION_GENERAL; no < CONF_SECTION_COUNT; no++) {
        dynconf3_foreach_section_type_t typearg{static_cast<conf_section_no_t>(no), arg};
        foreach_section_locked(conf, static_cast<conf_section_no_t>(no), func, &typearg);
    }
}

void dynconf3_section_foreach_value(conf_section_t* section, dynconf3_value_func_t func, void* arg)
{
    if (section == nullptr || func == nullptr)
        return;
    for (int key = 0; key < pbuf_size(section->values); key++) {
        auto* list = static_cast<pbuf_t*>(pbuf_getat(section->values, key));
        for (int i = 0; i < pbuf_size(list); i++) {
            auto* value = static_cast<conf_value_t*>(pbuf_getat(list, i));
            if (value == nullptr)
                continue;
            conf_value_info_t info{static_cast<conf_name_t>(key), dc3_get_entry(static_cast<conf_name_t>(key)), arg};
            func(value, &info);
        }
    }
}

/* Section getters. */

long dynconf3_section_get_long_value_or_empty(conf_section_t* section, conf_name_t key, long default_value, int* found)
{
    const conf_value_t* value = section != nullptr ? chain_find(section, key) : nullptr;
    if (found != nullptr)
        *found = value != nullptr;
    return value != nullptr ? value->long_value : default_value;
}

long dynconf3_section_get_long_value(conf_section_t* section, conf_name_t key, long default_value)
{
    return dynconf3_section_get_long_value_or_empty(section, key, default_value, nullptr);
}

long dynconf3_section_get_long_value_without_inheritance(conf_section_t* section, conf_name_t key, long default_value)
{
    const conf_value_t* value = section != nullptr ? first_value(section->values, key) : nullptr;
    return value != nullptr ? value->long_value : default_value;
}

void dynconf3_section_get_string_value_or_empty(conf_section_t* section, conf_name_t key, vbuf_t** vp, int* found)
{
    const conf_value_t* value = section != nullptr ? chain_find(section, key) : nullptr;
    if (found != nullptr)
        *found = value != nullptr;
    if (vp != nullptr)
        copy_text(value, vp, value != nullptr);
}

void dynconf3_section_get_string_value(conf_section_t* section, conf_name_t key, vbuf_t** vp)
{
    dynconf3_section_get_string_value_or_empty(section, key, vp, nullptr);
}

char* dynconf3_section_get_string_value_or(conf_section_t* section, conf_name_t key, const vbuf_t* default_value, vbuf_t** vp)
{
    vbuf_t* local = nullptr;
    vbuf_t** target = vp != nullptr ? vp : &local;
    dynconf3_section_get_string_value(section, key, target);
    char* result = nullptr;
    if (vbuf_length(*target) > 0)
        result = vbuf_steal(*target);
    else if (vbuf_length(default_value) > 0)
        result = xstrdup(vbuf_tostring(default_value));
    vbuf_destroy(local);
    return result;
}

refcounter_t* dynconf3_section_get_url_value(conf_section_t* section, conf_name_t key)
{
    const conf_value_t* value = section != nullptr ? chain_find(section, key) : nullptr;
    return value != nullptr ? value->url_value : nullptr;
}

void dynconf3_section_append_pbuf(conf_section_t* section, conf_name_t key, conf_type_t type, pbuf_t* dest)
{
    if (section == nullptr || dest == nullptr)
        return;
    if (inherit_name(section) == nullptr || !valid_key(key)) {
        append_list(static_cast<const pbuf_t*>(pbuf_getat(section->values, key)), type, dest);
        return;
    }
    std::vector<const pbuf_t*> lists;
    bool known = false;
    {
        resolved_t& r = resolved();
        std::lock_guard<std::mutex> guard(r.lock);
        if (const std::vector<const pbuf_t*>* held = lists_locked(r, section, key)) {
            lists = *held;
            known = true;
        }
    }
    if (!known) {
        walked_t walked;
        chain_walk(section, walked, [](conf_section_t*) { return false; });
        for (size_t i = walked.size(); i-- > 0;)
            lists.push_back(static_cast<const pbuf_t*>(pbuf_getat(walked.at(i)->values, key)));
    }
    for (const pbuf_t* list : lists)
        append_list(list, type, dest);
}
