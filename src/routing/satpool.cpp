#include "routing/satpool.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "base/util.h"
#include "store/qedb.h"

namespace {

constexpr int SAT = LOGFACILITY_SAT;

std::mutex pools_lock;
std::vector<satpool_t*> pools;
bool store_open = false;

std::vector<satpool_t*> all_pools()
{
    std::lock_guard<std::mutex> guard(pools_lock);
    return pools;
}

void for_all_pools(sat_pool_func_t func, void* arg)
{
    for (satpool_t* pool : all_pools())
        func(pool, arg);
}

void free_text(void* p)
{
    zek_free(p);
}

std::string section_string(conf_section_t* section, conf_name_t key)
{
    vbuf_t* v = nullptr;
    dynconf3_section_get_string_value(section, key, &v);
    std::string s(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)));
    vbuf_destroy(v);
    return s;
}

bool is_separator(char c)
{
    return c == ',' || isspace(static_cast<unsigned char>(c)) != 0;
}

void add_address(const char* poolname, const std::string& address, pbuf_t* list)
{
    xlog(LOG_DEBUG2 | SAT, "%s: satpool %s uses address %s\n", __func__, poolname, address.c_str());
    pbuf_append(list, xstrdup(address.c_str()));
}

/* The numeric tails of low and high after their common part; false when
 * either tail is not a decimal number. */
int add_range(const char* poolname, const std::string& low, const std::string& high, pbuf_t* list)
{
    if (low.size() != high.size()) {
        xlog(LOG_ERROR | SAT, "%s: Range limits %s and %s has different lengths, ignored!\n", __func__, low.c_str(),
             high.c_str());
        return 0;
    }
    if (low == high) {
        xlog(LOG_DEBUG | SAT, "%s: satpool %s has a singleton range (%s)\n", __func__, poolname, low.c_str());
        add_address(poolname, low, list);
        return 1;
    }
    size_t common = 0;
    while (common < low.size() && low[common] == high[common])
        common++;
    const std::string prefix = low.substr(0, common);
    const std::string lowtail = low.substr(common);
    const std::string hightail = high.substr(common);
    auto numeric = [](const std::string& s) { return std::all_of(s.begin(), s.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }); };
    if (!numeric(lowtail) || !numeric(hightail)) {
        xlog(LOG_ERROR | SAT, "%s: Range limits %s and %s are not numeric, ignored!\n", __func__, low.c_str(),
             high.c_str());
        return 0;
    }
    int width = static_cast<int>(lowtail.size());
    long long from = std::stoll(lowtail);
    long long top = std::stoll(hightail);
    if (width >= 7 && top > from + SATPOOL_MAX_RANGE - 1) {
        top = from + SATPOOL_MAX_RANGE - 1;
        xlog(LOG_WARNING | SAT, "%s: satpool %s has a very large address range (%s - %s), top set to %s%0*lld\n",
             __func__, poolname, low.c_str(), high.c_str(), prefix.c_str(), width, top);
    }
    pbuf_ensure(list, static_cast<int>(top - from + 1));
    int added = 0;
    char number[32];
    for (long long n = from; n <= top; n++) {
        snprintf(number, sizeof number, "%0*lld", width, n);
        pbuf_append(list, xstrdup((prefix + number).c_str()));
        added++;
    }
    return added;
}

int add_from_file(const char* poolname, const std::string& name, pbuf_t* list)
{
    std::string path = name;
    if (!path.empty() && path[0] != '/' && zekdir != nullptr)
        path = std::string(zekdir) + "/" + path;
    std::ifstream in(path);
    if (!in) {
        xlog(LOG_ERROR | SAT, "%s: satpool %s could not open address file `%s'\n", __func__, poolname, path.c_str());
        return 0;
    }
    int added = 0;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        while (!line.empty() && isspace(static_cast<unsigned char>(line.back())) != 0)
            line.pop_back();
        if (!line.empty() && line[0] != '@')
            added += satpool_setaddresses(poolname, line.c_str(), list);
    }
    return added;
}

/* The settings of one SATPOOL section, read under the configuration's
 * lock and applied after it is released: lending takes a pool's lock
 * before it reads the configuration. */
struct PoolSettings {
    std::string name;
    std::string range;
    int flags;
    int expire;
};

PoolSettings read_settings(const char* name, conf_section_t* section)
{
    auto flag = [&](conf_name_t key, int bit) {
        return dynconf3_section_get_long_value(section, key, 0) > 0 ? bit : 0;
    };
    int flags = flag(CONF_SAT_THREADED, SATPOOL_THREADED) | flag(CONF_SAT_QUOTEDREPLY, SATPOOL_QUOTEDREPLY) |
                flag(CONF_SAT_IGNORE_DESTADDR, SATPOOL_IGNORE_DESTADDR) | flag(CONF_SAT_RANDOM, SATPOOL_RANDOM) |
                flag(CONF_SAT_SOFTFAIL, SATPOOL_SOFTFAIL);
    long minutes = dynconf3_section_get_long_value(section, CONF_SAT_EXPIRE, SATPOOL_DEFAULT_EXPIRE);
    if (minutes <= 0)
        minutes = SATPOOL_DEFAULT_EXPIRE;
    int expire = static_cast<int>(std::min<long>(minutes, INT32_MAX / 60) * 60);
    return {name, section_string(section, CONF_SAT_ADDRESSRANGE), flags, expire};
}

void set_settings(satpool_t* pool, const PoolSettings& settings)
{
    mutex_lock(pool->lock);
    pool->flags = settings.flags;
    pool->expire = settings.expire;
    if ((settings.flags & SATPOOL_RANDOM) != 0)
        pbuf_randomize(pool->addresses);
    mutex_unlock(pool->lock);
}

satpool_t* pool_create(const char* name, pbuf_t* addresses)
{
    auto* pool = static_cast<satpool_t*>(zek_calloc(1, sizeof(satpool_t)));
    pool->name = xstrdup(name);
    pool->lock = mutex_create2();
    std::vector<std::string> sorted;
    for (int i = 0; i < pbuf_size(addresses); i++)
        sorted.emplace_back(static_cast<const char*>(pbuf_getat(addresses, i)));
    std::sort(sorted.begin(), sorted.end());
    pool->addresses = pbuf_create(static_cast<int>(sorted.size()), 16, free_text);
    for (const std::string& a : sorted)
        pbuf_append(pool->addresses, xstrdup(a.c_str()));
    pool->first_address = xstrdup(sorted.front().c_str());
    pool->last_address = xstrdup(sorted.back().c_str());
    xlog(LOG_DEBUG2 | SAT, "%s: got first `%s' last `%s'\n", __func__, pool->first_address, pool->last_address);
    sat_db_pool_init(pool);
    return pool;
}

void collect_settings(const char* name, conf_section_t* section, void* arg)
{
    static_cast<std::vector<PoolSettings>*>(arg)->push_back(read_settings(name, section));
}

/* Creates the pool when it is new, then applies its settings. -1 for a
 * new pool without usable address. */
int create_one(const PoolSettings& settings)
{
    const char* name = settings.name.c_str();
    satpool_t* pool = satpool_find(name);
    if (pool == nullptr) {
        pbuf_t* addresses = pbuf_create(16, 16, free_text);
        if (satpool_setaddresses(name, settings.range.c_str(), addresses) == 0) {
            xlog(LOG_ERROR | SAT, "%s: SATPOOL %s has invalid ADDRESSRANGE `%s'\n", __func__, name,
                 settings.range.c_str());
            pbuf_free(addresses);
            return -1;
        }
        pool = pool_create(name, addresses);
        pbuf_free(addresses);
        std::lock_guard<std::mutex> guard(pools_lock);
        pools.push_back(pool);
    }
    set_settings(pool, settings);
    return 0;
}

satpool_t* find_pool(const char* name)
{
    std::lock_guard<std::mutex> guard(pools_lock);
    for (satpool_t* pool : pools)
        if (strcmp(pool->name, name) == 0)
            return pool;
    return nullptr;
}

/* The fields of an old spool file, by their keys. */
void set_loaded_field(satentry_t* e, const std::string& key, const std::string& value, std::string* poolname,
                      std::string* dest)
{
    auto set = [&](vbuf_t* b) {
        vbuf_init(b);
        vbuf_append(b, value.c_str());
    };
    auto setp = [&](vbuf_t** b) { vbuf_setvbuf(b, value.data(), static_cast<int>(value.size())); };
    if (key == "poolname:")
        *poolname = value;
    else if (key == "destaddr:")
        *dest = value;
    else if (key == "sourceaddr:")
        set(&e->sourceaddr);
    else if (key == "sat:")
        set(&e->sat_sourceaddr);
    else if (key == "username:")
        set(&e->username);
    else if (key == "reference:")
        set(&e->reference);
    else if (key == "messageid:")
        set(&e->messageid);
    else if (key == "origdestaddr:")
        set(&e->destaddr);
    else if (key == "references:")
        setp(&e->references);
    else if (key == "route:")
        setp(&e->route);
    else if (key == "sourcefullname:")
        setp(&e->sourcefullname);
    else if (key == "destfullname:")
        setp(&e->destfullname);
    else if (key == "subject:")
        setp(&e->subject);
    else if (key == "origmessage_charset:")
        e->origmessage_charset = atoi(value.c_str());
    else if (key == "expire:")
        e->expire = static_cast<time_t>(strtoll(value.c_str(), nullptr, 10));
}

/* The store's hook: what a session keeps of the message that made it. */
void populate(connectorchild_t*, QE* qe, satpool_t* pool, satentry_t* entry, const char*)
{
    if ((pool->flags & SATPOOL_THREADED) != 0) {
        qe_db_getid(qe);
        vbuf_init(&entry->reference);
        vbuf_append(&entry->reference, qe_id_s(qe));
    }
    qe_option_to_vbuf(qe, QE_KEY_USERNAME, &entry->username);
}

/* The store's hook: a reply goes back to the session's original
 * source. */
void copy_to_qe(connectorchild_t*, satpool_t* pool, satinfo_t* info, satentry_t* entry)
{
    vbuf_init(info->destaddr);
    vbuf_appendbuf(info->destaddr, &entry->sourceaddr);
    if ((pool->flags & SATPOOL_IGNORE_DESTADDR) != 0 && entry->destaddr.len > 0) {
        vbuf_init(info->sourceaddr);
        vbuf_appendbuf(info->sourceaddr, &entry->destaddr);
    }
    if (entry->username.len > 0)
        qe_option_replace(info->qe, QE_KEY_XUSERNAME, vbuf_tostring(&entry->username));
    if (entry->route != nullptr && entry->route->len > 0 && qe_option_get(info->qe, QE_KEY_ROUTE) == nullptr)
        qe_option_add(info->qe, QE_KEY_ROUTE, vbuf_tostring(entry->route));
}

} // namespace

void satpool_setup(void)
{
    sat_db_hooks_t hooks = {};
    hooks.find_pool = find_pool;
    hooks.for_all_pools = for_all_pools;
    hooks.add_entry = sat_add_entry;
    hooks.populate = populate;
    hooks.copy_to_qe = copy_to_qe;
    sat_db_install_hooks(&hooks);
}

int satpool_setaddresses(const char* poolname, const char* value, pbuf_t* list)
{
    if (value == nullptr)
        return 0;
    std::string text(value);
    if (!text.empty() && text[0] == '@')
        return add_from_file(poolname, text.substr(1), list);
    int added = 0;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i]))
            i++;
        size_t start = i;
        while (i < text.size() && !is_separator(text[i]) && (text[i] != '-' || i == start))
            i++;
        if (i == start)
            break;
        std::string low = text.substr(start, i - start);
        if (i < text.size() && text[i] == '-') {
            i++;
            while (i < text.size() && isspace(static_cast<unsigned char>(text[i])) != 0)
                i++;
            size_t hstart = i;
            while (i < text.size() && !is_separator(text[i]))
                i++;
            added += add_range(poolname, low, text.substr(hstart, i - hstart), list);
        } else {
            add_address(poolname, low, list);
            added++;
        }
    }
    return added;
}

int satpool_createall(dynconf3_t* conf, int first)
{
    if (first != 0 && !store_open) {
        int r = sat_db_init();
        if (r != 0)
            return r;
        store_open = true;
    }
    std::vector<PoolSettings> sections;
    dynconf3_foreach_section(conf, CONF_SECTION_SATPOOL, collect_settings, &sections);
    int result = 0;
    for (const PoolSettings& settings : sections)
        if (create_one(settings) != 0)
            result = -1;
    return result;
}

satpool_t* satpool_find(const char* name)
{
    if (name == nullptr)
        return nullptr;
    satpool_t* pool = find_pool(name);
    if (pool == nullptr)
        xlog(LOG_DEBUG2 | SAT, "%s: did not find SAT pool `%s'\n", __func__, name);
    return pool;
}

int sat_add_entry(satpool_t* pool, const char* dest, satentry_t* entry, time_t now)
{
    const char* address = vbuf_notnull(&entry->sat_sourceaddr);
    bool usable = dest != nullptr && dest[0] != '\0' && entry->sourceaddr.len > 0 && entry->sat_sourceaddr.len > 0 &&
                  entry->expire != -1 && entry->expire > now;
    if (usable && (strcmp(address, pool->first_address) < 0 || strcmp(address, pool->last_address) > 0)) {
        xlog(LOG_DEBUG | SAT, "%s: ignoring old SAT record with address %s\n", __func__, address);
        usable = false;
    }
    if (!usable || sat_db_add_if_new(pool, dest, entry) != 0) {
        satentry_free(entry);
        return -1;
    }
    return 0;
}

int satentry_load(satpool_t* pool, const char* path, time_t now)
{
    satentry_t* entry = satentry_create();
    std::string poolname;
    std::string dest;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            size_t blank = line.find(' ');
            if (blank != std::string::npos)
                set_loaded_field(entry, line.substr(0, blank), line.substr(blank + 1), &poolname, &dest);
        }
    }
    unlink(path);
    satpool_t* target = poolname.empty() ? pool : satpool_find(poolname.c_str());
    if (target == nullptr) {
        xlog(LOG_WARNING | SAT, "%s: can't find SAT pool %s wanted in file %s\n", __func__, poolname.c_str(), path);
        satentry_free(entry);
        return -1;
    }
    entry->flags |= SATENTRY_FLAG_SPOOLFILE;
    entry->filename = xstrdup(path);
    return sat_add_entry(target, dest.c_str(), entry, now);
}

void satpools_expire(void)
{
    if (!all_pools().empty())
        sat_db_expire(xgetsecs2(__func__));
}

void satpools_shutdown(void)
{
    if (dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) == 0)
        satpools_persistall();
    if (store_open)
        sat_db_shutdown();
    store_open = false;
}

void satpools_free(void)
{
    std::lock_guard<std::mutex> guard(pools_lock);
    for (satpool_t* pool : pools) {
        sat_db_pool_clear(pool);
        pbuf_free(pool->addresses);
        mutex_destroy(pool->lock);
        zek_free(pool->first_address);
        zek_free(pool->last_address);
        zek_free(pool->name);
        zek_free(pool);
    }
    pools.clear();
}
