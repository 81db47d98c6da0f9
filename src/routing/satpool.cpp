/*
 * Keeps the process-wide list of source-address pools and moves addresses and texts between
 * messages and the sessions held by the pool store. A configuration pass reads the sections first,
 * expands the address range of a pool not yet known, then applies flags and lifetime to new and
 * existing pools alike. For a message, sat_apply first tries to readdress it as a reply to a lent
 * address and then lends an address as its source; the store finds or makes the session and
 * reaches the code here through hooks. The hooks have to be installed and the store opened before
 * messages are handled. Raw pool pointers are handed out freely, so satpools_free has to come
 * after their last use.
 */
#include "routing/satpool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "base/util.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "routing/accessrecord.h"
#include "store/qedb.h"

namespace {

constexpr int SAT = LOGFACILITY_SAT;

// Guards the list and longest_lifetime, not the contents of a pool. It is not recursive, so code
// holding it must not call satpool_find, all_pools or create_one.
std::mutex pools_lock;
// Owns the pools. Entries are appended by create_one and removed only by satpools_free, which is
// why a pointer found here stays usable after the lock is released.
std::vector<satpool_t*> pools;
/* The largest lifetime of the pools configured now, in seconds: the spool
 * cleaner keeps pool files that long. Guarded by pools_lock. */
long longest_lifetime = 0;
// Stays false when sat_db_init fails, so a later call with first set tries again; it also keeps
// satpools_shutdown from closing a store that was not opened.
bool store_open = false;

/* Flags and lifetime change on reload under the pool's lock while lending
 * reads them on other threads; each is one word read as a whole. */
int pool_flags(satpool_t* pool)
{
    return std::atomic_ref<int>(pool->flags).load(std::memory_order_relaxed);
}

// Returns a copy of the list, so callers can walk it without holding pools_lock. Only the pointers
// are copied; the pools are the shared ones.
std::vector<satpool_t*> all_pools()
{
    std::lock_guard<std::mutex> guard(pools_lock);
    return pools;
}

// Runs func on a snapshot with pools_lock released, so func may itself look up a pool without
// deadlock. A pool added during the walk is not visited.
void for_all_pools(sat_pool_func_t func, void* arg)
{
    for (satpool_t* pool : all_pools())
        func(pool, arg);
}

void free_text(void* p)
{
    zek_free(p);
}

// Copies the value into a string and releases the buffer the configuration filled, so the result
// does not depend on that buffer's lifetime.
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
    // The cast matters: isspace is undefined for a negative char, which a byte above 127 is where
    // char is signed.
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
    // Equal limits have to leave here: their tails would be empty, would pass the all-digits test
    // below, and std::stoll throws on an empty text.
    if (low == high) {
        xlog(LOG_DEBUG | SAT, "%s: satpool %s has a singleton range (%s)\n", __func__, poolname, low.c_str());
        add_address(poolname, low, list);
        return 1;
    }
    size_t common = 0;
    // Testing the size of low alone is enough, because the lengths were found equal above.
    while (common < low.size() && low[common] == high[common])
        common++;
    const std::string prefix = low.substr(0, common);
    const std::string lowtail = low.substr(common);
    const std::string hightail = high.substr(common);
    // Only the differing tails need be digits; the shared prefix may hold any characters, so AB1
    // to AB5 is a valid range of five.
    auto numeric = [](const std::string& s) { return std::all_of(s.begin(), s.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }); };
    if (!numeric(lowtail) || !numeric(hightail)) {
        xlog(LOG_ERROR | SAT, "%s: Range limits %s and %s are not numeric, ignored!\n", __func__, low.c_str(),
             high.c_str());
        return 0;
    }
    // The tail's length is kept for zero padding, without which 098 would come out as 98 and the
    // address would lose a digit.
    int width = static_cast<int>(lowtail.size());
    long long from = std::stoll(lowtail);
    long long top = std::stoll(hightail);
    // Tails of up to six digits cannot exceed the limit, since 000000 to 999999 is exactly 1000000
    // numbers. With seven digits, 0000000 to 9999999 is cut to end at 0999999; the top is
    // inclusive, hence the minus 1.
    if (width >= 7 && top > from + SATPOOL_MAX_RANGE - 1) {
        top = from + SATPOOL_MAX_RANGE - 1;
        xlog(LOG_WARNING | SAT, "%s: satpool %s has a very large address range (%s - %s), top set to %s%0*lld\n",
             __func__, poolname, low.c_str(), high.c_str(), prefix.c_str(), width, top);
    }
    // Makes room for the whole range at once, as it may hold up to a million entries.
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

// Feeds the lines of a file through satpool_setaddresses, so a line may hold several items and
// ranges. A file that cannot be opened is logged and adds 0, which makes a new pool unusable if
// nothing else supplied addresses.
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
        // Without a "#", find gives npos and substr keeps the whole line. Trailing blanks are
        // trimmed next, which also drops the carriage return of a file with CRLF line ends.
        line = line.substr(0, line.find('#'));
        while (!line.empty() && isspace(static_cast<unsigned char>(line.back())) != 0)
            line.pop_back();
        // Skipping lines that start with "@" keeps an address file from including another, or
        // itself, which would recurse without end.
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

// Turns a section into plain values. A flag counts as set only when its number is above 0; one
// that is absent reads as 0 and is off.
PoolSettings read_settings(const char* name, conf_section_t* section)
{
    auto flag = [&](conf_name_t key, int bit) {
        return dynconf3_section_get_long_value(section, key, 0) > 0 ? bit : 0;
    };
    int flags = flag(CONF_SAT_THREADED, SATPOOL_THREADED) | flag(CONF_SAT_QUOTEDREPLY, SATPOOL_QUOTEDREPLY) |
                flag(CONF_SAT_IGNORE_DESTADDR, SATPOOL_IGNORE_DESTADDR) | flag(CONF_SAT_RANDOM, SATPOOL_RANDOM) |
                flag(CONF_SAT_SOFTFAIL, SATPOOL_SOFTFAIL);
    long minutes = dynconf3_section_get_long_value(section, CONF_SAT_EXPIRE, SATPOOL_DEFAULT_EXPIRE);
    // Zero and negative lifetimes fall back to the default of 4320 minutes, which becomes 259200
    // seconds.
    if (minutes <= 0)
        minutes = SATPOOL_DEFAULT_EXPIRE;
    // The clamp comes before the multiplication so that the seconds fit an int: at most 35791394
    // minutes, or 2147483640 seconds.
    int expire = static_cast<int>(std::min<long>(minutes, INT32_MAX / 60) * 60);
    return {name, section_string(section, CONF_SAT_ADDRESSRANGE), flags, expire};
}

// Applies settings under the pool's lock because the address list may be reordered here. The flags
// are stored atomically as well, since pool_flags reads them without taking that lock.
void set_settings(satpool_t* pool, const PoolSettings& settings)
{
    mutex_lock(pool->lock);
    std::atomic_ref<int>(pool->flags).store(settings.flags, std::memory_order_relaxed);
    pool->expire = settings.expire;
    // The shuffle runs again on each configuration pass. It does not disturb the span test, which
    // uses the separately kept first and last address and not the list's order.
    if ((settings.flags & SATPOOL_RANDOM) != 0)
        pbuf_randomize(pool->addresses);
    mutex_unlock(pool->lock);
}

// Builds a pool from its own copies of the addresses, so the caller still frees its list. The list
// must not be empty: the first and last elements are taken without a test, and create_one ensures
// there is at least one.
satpool_t* pool_create(const char* name, pbuf_t* addresses)
{
    auto* pool = static_cast<satpool_t*>(zek_calloc(1, sizeof(satpool_t)));
    pool->name = xstrdup(name);
    pool->lock = mutex_create2();
    std::vector<std::string> sorted;
    for (int i = 0; i < pbuf_size(addresses); i++)
        sorted.emplace_back(static_cast<const char*>(pbuf_getat(addresses, i)));
    // Sorts as texts, in the same byte order that strcmp uses in in_span and sat_add_entry. The
    // first and last address are the bounds of the pool only because of this.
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

// Callback of the section walk; arg is the vector of settings. It only collects, so no pool lock
// is taken while the configuration is held.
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
        // The range is parsed only for a new pool, so a changed or now invalid range in the
        // section of an existing pool has no effect on it.
        pbuf_t* addresses = pbuf_create(16, 16, free_text);
        if (satpool_setaddresses(name, settings.range.c_str(), addresses) == 0) {
            xlog(LOG_ERROR | SAT, "%s: SATPOOL %s has invalid ADDRESSRANGE `%s'\n", __func__, name,
                 settings.range.c_str());
            pbuf_free(addresses);
            return -1;
        }
        pool = pool_create(name, addresses);
        pbuf_free(addresses);
        // The pool is complete and known to the store before it enters the list, so another thread
        // cannot find one that is half built.
        std::lock_guard<std::mutex> guard(pools_lock);
        pools.push_back(pool);
    }
    set_settings(pool, settings);
    return 0;
}

// Quiet look-up that is also handed to the store as a hook; satpool_find adds the null test and
// the log line. Names are compared exactly, including case.
satpool_t* find_pool(const char* name)
{
    std::lock_guard<std::mutex> guard(pools_lock);
    for (satpool_t* pool : pools)
        if (strcmp(pool->name, name) == 0)
            return pool;
    return nullptr;
}

/* A text written as hexadecimal digits; nothing when they are not an even
 * count of digits. */
void set_hex(vbuf_t** field, const std::string& digits)
{
    if (digits.empty() || valid_hexmessage(digits.c_str()) == 0)
        return;
    // Two digits make one byte; the extra byte leaves room beyond the decoded data.
    std::vector<char> bytes(digits.size() / 2 + 1);
    int n = hex_decode2(digits.data(), bytes.data(), static_cast<int>(digits.size()));
    vbuf_setvbuf(field, bytes.data(), n);
}

/* The fields of an old spool file, by their keys. */
void set_loaded_field(satentry_t* e, const std::string& key, const std::string& value, std::string* poolname,
                      std::string* dest)
{
    // Two kinds of field are filled here: set is for buffers embedded in the entry, setp for those
    // held by pointer, which may still be null.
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
    else if (key == "origmessage:")
        set_hex(&e->origmessage, value);
    else if (key == "origmessage_charset:")
        e->origmessage_charset = atoi(value.c_str());
    else if (key == "expire:")
        e->expire = static_cast<time_t>(strtoll(value.c_str(), nullptr, 10));
}

/* A text field of a session: the option's value, or empty when the
 * message has none (a reused session forgets what it kept before). */
void keep_option(const QE* qe, int key, vbuf_t** field)
{
    int len = 0;
    const char* value = qe_option_get2(qe, key, &len);
    if (value != nullptr && len > 0)
        vbuf_setvbuf(field, value, len);
    else if (*field != nullptr)
        vbuf_init(*field);
}

bool has_text(const vbuf_t* b)
{
    return b != nullptr && b->len > 0;
}

/* Sets an option of a reply from a session field when it holds text. */
void reply_option(const satpool_t* pool, QE* qe, int key, const char* name, const vbuf_t* field)
{
    if (!has_text(field))
        return;
    // The function name is written out because __func__ would give this helper's name in the log.
    xlog(LOG_DEBUG2 | SAT, "%s: %s setting %s to `%s'\n", "satentry_copy_to_qe", pool->name, name,
         vbuf_tostring(field));
    qe_option_replace2(qe, key, field->ptr, static_cast<int>(field->len));
}

void set_buffer(vbuf_t* out, const vbuf_t* from)
{
    vbuf_init(out);
    vbuf_appendbuf(out, from);
}

/* What a session needs of its connection's user, read under the user's
 * lock: the pool it lends from and where replies go. */
struct UserPools {
    satpool_t* create = nullptr;
    std::string routesat;
};

// Copies the route text while the user is locked, so the result can be used after release. Without
// a connection or a user, the pool is null and the route empty, and callers turn to their own
// fallbacks.
UserPools user_pools(connectorchild_t* cc)
{
    UserPools out;
    accessuser_t* au = cc != nullptr ? cc->au : nullptr;
    if (au == nullptr)
        return out;
    mutex_guard guard(au->lock);
    out.create = au->satpool_create;
    if (au->routesat != nullptr)
        out.routesat = au->routesat;
    return out;
}

bool is_report(const QE* qe)
{
    // A message with no type counts as a normal one.
    return qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) == XLP_MSGTYPE_DLR;
}

bool in_span(const satpool_t* pool, const char* address)
{
    // Compares texts, not numbers, with both ends included. For a span of 4670000 to 4670199, the
    // shorter 46701 also falls inside, so a match selects a pool to search and does not prove the
    // address was lent.
    return strcmp(pool->first_address, address) <= 0 && strcmp(address, pool->last_address) <= 0;
}

/* The first pool of the list whose span holds the address, or NULL. */
satpool_t* lookup_pool(connectorchild_t* cc, const pbuf_t* list, const char* address)
{
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* pool = static_cast<satpool_t*>(pbuf_getat(list, i));
        if (pool == nullptr)
            continue;
        if (in_span(pool, address))
            return pool;
        xlog(LOG_DEBUG2 | SAT, "%s: %s did not find %s in pool %s\n", "sat_restore",
             cc->nameno != nullptr ? cc->nameno : "", address, pool->name);
    }
    return nullptr;
}

} // namespace

// Connects the store to this module. Hooks not named here stay null through the empty initialiser.
void satpool_setup(void)
{
    sat_db_hooks_t hooks = {};
    hooks.find_pool = find_pool;
    hooks.for_all_pools = for_all_pools;
    hooks.add_entry = sat_add_entry;
    hooks.populate = satentry_populate_from_qe;
    hooks.copy_to_qe = satentry_copy_to_qe;
    sat_db_install_hooks(&hooks);
}

// Splits the value into items and adds to the list as it goes. "100-105, 200" yields seven
// addresses: six from the range, whose tails are 0 and 5, and one single. A leading "@" makes the
// whole rest of the value a file name, not just one item.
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
        // A "-" ends the low limit unless it is the item's first character, where it is taken as
        // part of the address. So "100 -105" gives the two addresses 100 and -105.
        while (i < text.size() && !is_separator(text[i]) && (text[i] != '-' || i == start))
            i++;
        // Reached when only separators were left, so trailing commas or blanks add nothing.
        if (i == start)
            break;
        std::string low = text.substr(start, i - start);
        if (i < text.size() && text[i] == '-') {
            i++;
            // Blanks are skipped here but not commas: in "100-,200" the high limit is empty, the
            // range is refused for its unequal lengths, and 200 is still added.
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
    // The store is opened before the sections are applied, because making a pool already calls
    // into it. If it fails to open, no pool is touched.
    if (first != 0 && !store_open) {
        int r = sat_db_init();
        if (r != 0)
            return r;
        store_open = true;
    }
    std::vector<PoolSettings> sections;
    dynconf3_foreach_section(conf, CONF_SECTION_SATPOOL, collect_settings, &sections);
    int result = 0;
    long longest = 0;
    // A bad section does not stop the rest: the others are still applied and the result becomes
    // -1. Pools whose sections have gone from the configuration stay in the list but no longer
    // count towards the longest lifetime.
    for (const PoolSettings& settings : sections) {
        if (create_one(settings) != 0)
            result = -1;
        else
            longest = std::max<long>(longest, settings.expire);
    }
    // The new maximum is published once, after the loop, so a reader never sees a value from a
    // half-finished pass.
    std::lock_guard<std::mutex> guard(pools_lock);
    longest_lifetime = longest;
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

// Takes over the entry in both outcomes: it goes to the store or is freed here, so the caller must
// not use it after -1.
int sat_add_entry(satpool_t* pool, const char* dest, satentry_t* entry, time_t now)
{
    const char* address = vbuf_notnull(&entry->sat_sourceaddr);
    bool usable = dest != nullptr && dest[0] != '\0' && entry->sourceaddr.len > 0 && entry->sat_sourceaddr.len > 0 &&
                  entry->expire != -1 && entry->expire > now;
    // An address can fall outside the span when the session was saved under a different range for
    // the pool.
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
        // The inner block closes the file before it is unlinked.
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            // Key and value part at the first blank, so values may contain blanks themselves.
            // Lines without a blank and unknown keys are ignored.
            size_t blank = line.find(' ');
            if (blank != std::string::npos)
                set_loaded_field(entry, line.substr(0, blank), line.substr(blank + 1), &poolname, &dest);
        }
    }
    // The file is removed whatever becomes of the session, so one that is refused is not read
    // again.
    unlink(path);
    // A pool named in the file wins over the one passed in; the argument serves only when the file
    // names none.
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
    // Saving has to precede the closing of the store. The setting defaults to 1, so the bulk save
    // happens only when it is explicitly 0.
    if (dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) == 0)
        satpools_persistall();
    if (store_open)
        sat_db_shutdown();
    store_open = false;
}

// Ends the life of the pool pointers held elsewhere, such as those in connectors and users, so no
// message may be in work any more. The store's share of a pool is cleared before the pool's own
// memory goes.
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

long satpool_longest_lifetime(void)
{
    std::lock_guard<std::mutex> guard(pools_lock);
    return longest_lifetime;
}

void satentry_populate_from_qe(connectorchild_t* cc, QE* qe, satpool_t* pool, satentry_t* entry, const char*)
{
    // Read once, so a reload in the middle of the call cannot mix old and new flags within one
    // session.
    int flags = pool_flags(pool);
    if ((flags & SATPOOL_THREADED) != 0) {
        // Called for its effect on the message before qe_id_s reads the id as text; that id is
        // what replies later carry as ORIGID.
        qe_db_getid(qe);
        vbuf_init(&entry->reference);
        vbuf_append(&entry->reference, qe_id_s(qe));
        qe_option_to_vbuf(qe, QE_KEY_MESSAGEID, &entry->messageid);
        keep_option(qe, QE_KEY_REFERENCES, &entry->references);
        if ((flags & SATPOOL_QUOTEDREPLY) != 0) {
            int len = 0;
            const char* text = qe_get_message(qe, &len, nullptr);
            int charset = qe_option_getint(qe, QE_KEY_CHARCODE, CHARCODE_UNKNOWN);
            // Makes sure the buffer exists and is empty, since the conversion is given the buffer
            // itself and not its address.
            vbuf_setvbuf(&entry->origmessage, "", 0);
            xstrcharset2(text, text != nullptr ? len : 0, charset, CHARCODE_UTF8, entry->origmessage);
            // Records the character code the message came with, although the stored text is now
            // UTF-8.
            entry->origmessage_charset = charset;
        }
        /* The destination key of such a pool is a fixed text; the real
         * partner becomes the source of the replies. */
        if ((flags & SATPOOL_IGNORE_DESTADDR) != 0)
            qe_option_to_vbuf(qe, QE_KEY_DESTADDR, &entry->destaddr);
    }
    keep_option(qe, QE_KEY_SOURCEFULLNAME, &entry->sourcefullname);
    keep_option(qe, QE_KEY_DESTFULLNAME, &entry->destfullname);
    int subjectlen = 0;
    const char* subject = qe_option_get2(qe, QE_KEY_SUBJECT, &subjectlen);
    // A subject "Hello" is kept as "Re: Hello". Without one, the field of a reused session is
    // emptied so that the former subject does not reach a reply.
    if (subject != nullptr) {
        vbuf_setvbuf(&entry->subject, "Re: ", 4);
        vbuf_append2(entry->subject, subject, subjectlen);
    } else if (entry->subject != nullptr) {
        vbuf_init(entry->subject);
    }
    // The user's route is the fallback; a non-empty ROUTESAT in the message replaces it.
    std::string route = user_pools(cc).routesat;
    const char* own = qe_option_get(qe, QE_KEY_ROUTESAT);
    if (own != nullptr && own[0] != '\0')
        route = own;
    if (!route.empty()) {
        vbuf_setvbuf(&entry->route, route.data(), static_cast<int>(route.size()));
        xlog(LOG_DEBUG | SAT, "%s: %s replies will be routed to `%s'\n", __func__, pool->name, route.c_str());
    } else if (entry->route != nullptr) {
        vbuf_init(entry->route);
    }
    qe_option_to_vbuf(qe, QE_KEY_USERNAME, &entry->username);
}

void satentry_copy_to_qe(connectorchild_t*, satpool_t* pool, satinfo_t* info, satentry_t* entry)
{
    xlog(LOG_DEBUG | SAT, "%s: %s replacing destaddr with %s\n", __func__, pool->name, vbuf_notnull(&entry->sourceaddr));
    set_buffer(info->destaddr, &entry->sourceaddr);
    // Such a pool finds its sessions under a fixed key, so the partner's address is taken from the
    // entry. If the entry kept none, the source stays as it came.
    if ((pool_flags(pool) & SATPOOL_IGNORE_DESTADDR) != 0 && entry->destaddr.len > 0)
        set_buffer(info->sourceaddr, &entry->destaddr);
    QE* qe = info->qe;
    reply_option(pool, qe, QE_KEY_XUSERNAME, "XUSERNAME", &entry->username);
    if (!is_report(qe))
        reply_option(pool, qe, QE_KEY_ORIGID, "ORIGID", &entry->reference);
    reply_option(pool, qe, QE_KEY_INREPLYTO, "INREPLYTO", &entry->messageid);
    reply_option(pool, qe, QE_KEY_REFERENCES, "REFERENCES", entry->references);
    // Tests for presence, not text: even an empty ROUTE already on the reply keeps the session's
    // route out.
    if (qe_option_get(qe, QE_KEY_ROUTE) == nullptr)
        reply_option(pool, qe, QE_KEY_ROUTE, "ROUTE", entry->route);
    reply_option(pool, qe, QE_KEY_QUOTEDREPLY, "QUOTEDREPLY", entry->origmessage);
    // The names swap sides, because the original sender is now the one receiving.
    reply_option(pool, qe, QE_KEY_DESTFULLNAME, "DESTFULLNAME", entry->sourcefullname);
    reply_option(pool, qe, QE_KEY_SOURCEFULLNAME, "SOURCEFULLNAME", entry->destfullname);
    reply_option(pool, qe, QE_KEY_SUBJECT, "SUBJECT", entry->subject);
    // Tells sat_restore that the addresses were replaced, which it needs to know before copying
    // them back for a report.
    info->found = 1;
}

int sat_create(connectorchild_t* cc, QE* qe, int incoming, vbuf_t* sourceaddr, vbuf_t* destaddr)
{
    // Without a source address there is nothing to replace, so the message passes unchanged with
    // 0.
    if (cc == nullptr || cc->connector == nullptr || sourceaddr == nullptr || sourceaddr->len == 0)
        return 0;
    satpool_t* pool = incoming != 0 ? user_pools(cc).create : nullptr;
    if (pool == nullptr)
        pool = incoming != 0 ? cc->connector->satpool_create_in : cc->connector->satpool_create;
    if (pool == nullptr)
        return 0;
    // An empty pool is logged but does not hold the message back: it goes on with its own source
    // address.
    if (satpool_size(pool) == 0) {
        xlog(LOG_ERROR | SAT, "%s: %s pool %s has no usable address range\n", __func__,
             cc->nameno != nullptr ? cc->nameno : "", pool->name);
        return 0;
    }
    std::string dest = vbuf_notnull(destaddr);
    if ((pool_flags(pool) & SATPOOL_IGNORE_DESTADDR) == 0)
        return sat_db_create(cc, qe, pool, sourceaddr, dest.c_str());
    /* The session keeps the real destination from the entry: on the
     * received direction it is written there only after this. */
    if (!dest.empty())
        qe_option_replace(qe, QE_KEY_DESTADDR, dest.c_str());
    // The fixed key makes messages from one source share a session whatever their destination.
    // sat_restore has to use the same text, or replies would not find it.
    return sat_db_create(cc, qe, pool, sourceaddr, "x");
}

int sat_restore(connectorchild_t* cc, QE* qe, int incoming, vbuf_t* sourceaddr, vbuf_t* destaddr)
{
    if (cc == nullptr || cc->connector == nullptr || sourceaddr == nullptr || destaddr == nullptr)
        return 0;
    const pbuf_t* list = incoming != 0 ? cc->connector->satpool_lookup_in : cc->connector->satpool_lookup;
    if (list == nullptr || pbuf_size(list) == 0)
        return 0;
    /* A report travels back along the conversation: its destination is
     * the partner and its source the address lent. */
    bool report = is_report(qe);
    // For a report, swapped copies are used so that the caller's buffers stay untouched unless a
    // session is found; otherwise the caller's own buffers are changed directly.
    vbuf_t* source = report ? vbuf_createbuf(vbuf_notnull(destaddr)) : sourceaddr;
    vbuf_t* dest = report ? vbuf_createbuf(vbuf_notnull(sourceaddr)) : destaddr;
    int rc = 0;
    satpool_t* pool = lookup_pool(cc, list, vbuf_notnull(dest));
    if (pool != nullptr) {
        xlog(LOG_DEBUG2 | SAT, "%s: looking for sessions for source `%s' destination `%s' in pool %s\n", __func__,
             vbuf_notnull(source), vbuf_notnull(dest), pool->name);
        std::string key = (pool_flags(pool) & SATPOOL_IGNORE_DESTADDR) != 0 ? "x" : vbuf_notnull(source);
        satinfo_t info = {cc, qe, source, dest, 0, 0};
        sat_db_restore(cc, pool, &info, key.c_str());
        rc = info.rc;
        // Example: a report from the lent 4670001 to partner 555 is searched as 555 to 4670001. If
        // the session belongs to sender 100, the caller gets source 555 and destination 100.
        if (report && info.found != 0) {
            set_buffer(sourceaddr, source);
            set_buffer(destaddr, dest);
        }
    }
    if (report) {
        vbuf_destroy(source);
        vbuf_destroy(dest);
    }
    return rc;
}

// Restoring comes first because the look-up needs the destination as it arrived, and lending then
// works with the readdressed message. One message can thus be a reply and also have its own source
// replaced.
int sat_apply(connectorchild_t* cc, QE* qe, int incoming, vbuf_t* sourceaddr, vbuf_t* destaddr)
{
    int rc = sat_restore(cc, qe, incoming, sourceaddr, destaddr);
    if (rc != 0 && incoming)
        return rc;
    return sat_create(cc, qe, incoming, sourceaddr, destaddr);
}

namespace {

// Deletes the option for an empty address so that an earlier value does not remain on the message.
void set_address_option(QE* qe, int key, const vbuf_t* address)
{
    if (address->len > 0)
        qe_option_replace2(qe, key, address->ptr, static_cast<int>(address->len));
    else
        qe_option_delete(qe, key);
}

}  // namespace

int connector_setformattedaddresses(connectorchild_t* cc, QE* qe, vbuf_t* source, vbuf_t* dest)
{
    if (cc == nullptr || qe == nullptr || source == nullptr || dest == nullptr)
        return 8;
    // The pools change source and dest in place, so the options have to be written after this call
    // to carry the final addresses.
    int rc = sat_apply(cc, qe, 1, source, dest);
    if (rc != 0)
        return rc;
    set_address_option(qe, QE_KEY_SOURCEADDR, source);
    set_address_option(qe, QE_KEY_DESTADDR, dest);
    xlog_cb(connectorchild_logcheck, cc, cc->connector->rotate_params, LOG_DEBUG,
            "%s: %s saving source `%s' dest `%s'\n", __func__, cc->nameno, vbuf_tostring(source),
            vbuf_tostring(dest));
    return 0;
}
