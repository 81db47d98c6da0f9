#include "store/sctsdb.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "base/listtype.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/timeutil.h"

const scts_db_ops_t scts_tc_ops = {scts_tc_init, scts_tc_shutdown, scts_tc_for, scts_tc_trim, nullptr};
const scts_db_ops_t* scts_backend = &scts_tc_ops;

namespace {

/* One part of the store: the destinations whose bytes hash to it. A
 * destination's stamps depend on its own last stamp alone, so the parts
 * never need each other, and the readers of many sessions that stamp at
 * once mostly take different locks. */
struct Shard {
    /* Keys are the entries' own texts. A plain hash map: Tokyo
     * Cabinet's map yields the processor every few hundred steps, which
     * under this lock kept every other reader of the part waiting. */
    std::unordered_map<std::string_view, sctsentry_t*>* map = nullptr;
    list_t* list = nullptr;
    mutex_t* lock = nullptr;
};

constexpr size_t kShards = 16;
Shard shards[kShards];

Shard& shard_of(const char* key, size_t len)
{
    /* FNV-1a: the last digits of numbers spread as well as the first. */
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < len; i++)
        hash = (hash ^ static_cast<unsigned char>(key[i])) * 16777619u;
    return shards[hash % kShards];
}

const char* entry_text(const sctsentry_t* e)
{
    return reinterpret_cast<const char*>(e + 1);
}

sctsentry_t* entry_create(time_t scts, const vbuf_t* destaddr)
{
    size_t len = destaddr->len;
    auto* e = static_cast<sctsentry_t*>(zek_malloc(sizeof(sctsentry_t) + len + 1));
    e->scts = scts;
    e->len = static_cast<int>(len);
    char* text = reinterpret_cast<char*>(e + 1);
    memcpy(text, destaddr->ptr, len);
    text[len] = '\0';
    return e;
}

std::string_view key_of(const sctsentry_t* e) { return {entry_text(e), static_cast<size_t>(e->len)}; }

} // namespace

void scts_db_setbackend(backend_t backend)
{
    if (backend == BACKEND_TC || backend == BACKEND_LEVELDB) {
        /* The stamps matter for two seconds and never outlive the
         * process, so no file of either kind is opened: say so rather
         * than let LEVELDB look like a LevelDB store. */
        if (backend == BACKEND_LEVELDB)
            xlog(LOG_INFO, "%s: BACKEND_SCTS LEVELDB keeps the time stamps in memory, as TC does\n", __func__);
        scts_backend = &scts_tc_ops;
        return;
    }
    xlog(LOG_INFO, "%s: selected value for BACKEND_SCTS isn't supported, using default TC\n", __func__);
}

int scts_db_init(void)
{
    return scts_backend->init != nullptr ? scts_backend->init() : 0;
}

void scts_db_shutdown(void)
{
    if (scts_backend->shutdown != nullptr)
        scts_backend->shutdown();
}

time_t scts_db_for(const vbuf_t* destaddr, time_t now)
{
    return scts_backend->stamp_for != nullptr ? scts_backend->stamp_for(destaddr, now) : 0;
}

void scts_db_trim(void)
{
    if (scts_backend->trim != nullptr)
        scts_backend->trim();
}

void scts_db_clear(void)
{
    if (scts_backend->clear != nullptr)
        scts_backend->clear();
}

int sctsentry_compare(const void* a, const void* b)
{
    auto* x = static_cast<const sctsentry_t*>(a);
    auto* y = static_cast<const sctsentry_t*>(b);
    if (x->scts != y->scts)
        return x->scts < y->scts ? -1 : 1;
    int n = memcmp(entry_text(x), entry_text(y), static_cast<size_t>(std::min(x->len, y->len)));
    if (n != 0)
        return n;
    return x->len == y->len ? 0 : (x->len < y->len ? -1 : 1);
}

int scts_tc_init(void)
{
    for (Shard& shard : shards) {
        if (shard.lock != nullptr)
            continue;
        shard.map = new std::unordered_map<std::string_view, sctsentry_t*>();
        shard.list = list_create2(LISTTYPE_AVL, sctsentry_compare, nullptr, __func__);
        shard.lock = mutex_create2();
    }
    return 0;
}

void scts_tc_shutdown(void)
{
    xlog(LOG_DEBUG2, "%s: enter\n", __func__);
    for (Shard& shard : shards) {
        if (shard.lock == nullptr)
            continue;
        mutex_lock(shard.lock);
        mutex_unlock(shard.lock);
        mutex_destroy(shard.lock);
        shard.lock = nullptr;
        list_destroy(shard.list);
        shard.list = nullptr;
        delete shard.map;
        shard.map = nullptr;
    }
}

time_t scts_tc_for(const vbuf_t* destaddr, time_t now)
{
    if (destaddr == nullptr)
        return now;
    const char* key = vbuf_notnull(destaddr);
    int len = static_cast<int>(destaddr->len);
    Shard& shard = shard_of(key, static_cast<size_t>(len));
    if (shard.lock == nullptr)
        return now;
    mutex_lock(shard.lock);
    time_t stamp = now;
    if (auto it = shard.map->find(std::string_view(key, static_cast<size_t>(len))); it != shard.map->end()) {
        sctsentry_t* old = it->second;
        list_extract(shard.list, old);
        if (old->scts >= now)
            stamp = old->scts + 1;
        /* The key is the old entry's text: it leaves before the entry. */
        shard.map->erase(it);
        zek_free(old);
    }
    sctsentry_t* e = entry_create(stamp, destaddr);
    shard.map->emplace(key_of(e), e);
    list_insert(shard.list, e);
    mutex_unlock(shard.lock);
    if (stamp != now)
        xlog(LOG_DEBUG2, "%s: moving to scts %ld for %s\n", __func__, static_cast<long>(stamp), key);
    xlog(LOG_DEBUG, "%s: destaddr %s gets scts %ld\n", __func__, key, static_cast<long>(stamp));
    return stamp;
}

void scts_tc_trim(void)
{
    scts_tc_trim_at(xgetsecs2(__func__));
}

void scts_tc_trim_at(time_t now)
{
    for (Shard& shard : shards) {
        if (shard.lock == nullptr || list_size(shard.list) == 0)
            continue;
        xlog(LOG_DEBUG2, "%s: trimming UCP scts list, size %d, now is %ld\n", __func__, list_size(shard.list),
             static_cast<long>(now));
        mutex_lock(shard.lock);
        while (auto* e = static_cast<sctsentry_t*>(list_extractfirst(shard.list))) {
            if (e->scts > now - SCTS_KEEP_SECS) {
                list_insert(shard.list, e);
                break;
            }
            shard.map->erase(key_of(e));
            zek_free(e);
        }
        mutex_unlock(shard.lock);
    }
}
