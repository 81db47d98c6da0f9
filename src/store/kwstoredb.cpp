#include "store/kwstoredb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "base/configreader.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "store/kv.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

/* Room of the stack buffer a LevelDB record is read into. */
constexpr int kRecordBuffer = 4096;
/* Stripes of the LevelDB per-key locks. */
constexpr size_t kStripes = 64;
/* Seconds between two size checks of the current file. */
constexpr time_t kRotateCheckInterval = 4;
/* The companion file older data may have beside a store file. */
constexpr const char* kCompanion = ".idx.sourcedest.lex";

enum class Backend { None, Tc, LevelDb };
Backend backend = Backend::None;

kwstore_settings_t settings = {KWSTORE_DEFAULT_ROTATE_SIZE, KWSTORE_DEFAULT_ROTATE_COUNT, KWSTORE_DEFAULT_EXPIRES,
                               -1};

TCHDB* current = nullptr;
mutex_t* current_lock = nullptr;
mutex_t* older_lock = nullptr;
/* Sending threads check the rotation at once: the one that moves this
 * on does the check. */
std::atomic<time_t> last_rotate_check{0};

kv_t* ldb = nullptr;
std::array<std::mutex, kStripes> stripes;

std::string tablename(int n) { return std::string(KWSTORE_DB_NAME) + "-" + std::to_string(n); }

std::string table_path(int n)
{
    vbuf_t path;
    vbuf_init0(&path);
    tc_getdbpath(tablename(n).c_str(), &path);
    std::string p = vbuf_notnull(&path);
    vbuf_freeptr(&path);
    return p;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

void free_entry(void* e) { kwentry_free(static_cast<kwentry_t*>(e)); }

bool same_kw(const kwentry_t* e, const char* kw_in)
{
    if (kw_in == nullptr)
        return true;
    return e->kw != nullptr && std::strcmp(vbuf_notnull(e->kw), kw_in) == 0;
}

/* A copy of an entry, made through its stored form. */
kwentry_t* copy_entry(const kwentry_t* entry)
{
    vbuf_t packed;
    vbuf_init0(&packed);
    storage_pack_kwentry(&packed, entry);
    pbuf_t* list = storage_unpack_kwstore_entries(vbuf_notnull(&packed), vbuf_length(&packed), entry->key);
    vbuf_freeptr(&packed);
    kwentry_t* copy = list != nullptr ? static_cast<kwentry_t*>(pbuf_extractfirst(list)) : nullptr;
    pbuf_free(list);
    return copy;
}

void pack_all(const pbuf_t* entries, vbuf_t* out)
{
    for (int i = 0; i < pbuf_size(entries); i++)
        if (auto* e = static_cast<const kwentry_t*>(pbuf_getat(entries, i)))
            storage_pack_kwentry(out, e);
}

/* A command over one record read by read and written by write. */
struct Command {
    kwstore_process_op_t op;
    const char* kw_in;
    const kwentry_t* update;
    pbuf_t* found;
};

using Reader = std::function<pbuf_t*(const char* key)>;
using Writer = std::function<int(const char* key, const vbuf_t* value)>;

int process_record(const char* key, const Command& cmd, const Reader& read, const Writer& write)
{
    pbuf_t* entries = read(key);
    int changed = 0;
    int matched = kwstore_process_entries(entries, cmd.op, cmd.kw_in, cmd.update, cmd.found, &changed);
    if (changed) {
        vbuf_t value;
        vbuf_init0(&value);
        pack_all(entries, &value);
        write(key, &value);
        vbuf_freeptr(&value);
    }
    pbuf_free(entries);
    return matched;
}

/* Tokyo Cabinet. */

pbuf_t* tc_read(TCHDB* db, const char* key)
{
    int size = 0;
    void* value = tchdbget(db, key, static_cast<int>(std::strlen(key)), &size);
    if (value == nullptr)
        return nullptr;
    pbuf_t* entries = storage_unpack_kwstore_entries(static_cast<const char*>(value), size, key);
    tcfree(value);
    return entries;
}

int tc_write(TCHDB* db, const char* key, const vbuf_t* value)
{
    xlog(LOG_DEBUG, "%s: will put for key `%s' len=%d\n", "kwstore_tc_update_record", key, vbuf_length(value));
    int klen = static_cast<int>(std::strlen(key));
    bool ok = vbuf_length(value) > 0 ? tchdbput(db, key, klen, value->ptr, vbuf_length(value))
                                      : tchdbout(db, key, klen) || tchdbecode(db) == TCENOREC;
    return ok ? 0 : -1;
}

int tc_process_db(TCHDB* db, const char* key, const Command& cmd)
{
    return process_record(
        key, cmd, [db](const char* k) { return tc_read(db, k); },
        [db](const char* k, const vbuf_t* v) { return tc_write(db, k, v); });
}

/* Opens the current file with the largest mapped memory that works; the
 * smaller tries keep the file, only the last one may set it aside. */
void open_current()
{
    std::string name = tablename(1);
    for (int64_t xmsiz = KWSTORE_XMSIZ; xmsiz > 0; xmsiz -= KWSTORE_XMSIZ_STEP) {
        if (tc_init2(name.c_str(), &current, xmsiz, TC_FLAG_KEEPBROKEN) == 0) {
            xlog(LOG_DEBUG, "%s: opened kwstore with xmsiz %lld\n", "kwstore_init_table", static_cast<long long>(xmsiz));
            return;
        }
        xlog(LOG_DEBUG2, "%s: could not init kwstore with xmsiz %lld\n", "kwstore_init_table",
             static_cast<long long>(xmsiz));
    }
    if (tc_init2(name.c_str(), &current, -1, 0) != 0) {
        xlog(LOG_CRITICAL, "%s: could not reopen kwstore, will now exit!\n", "kwstore_init_table");
        exit(1);
    }
    xlog(LOG_DEBUG, "%s: opened %s as db %p\n", "kwstore_init_table", name.c_str(), static_cast<void*>(current));
}

int process_all(const char* key, const Command& cmd)
{
    int matched = 0;
    {
        mutex_guard guard(current_lock);
        xlog(LOG_DEBUG2, "%s: entered lock %p db %p\n", "kwstore_process_all", static_cast<void*>(current_lock),
             static_cast<void*>(current));
        if (current != nullptr)
            matched = tc_process_db(current, key, cmd);
    }
    if (matched)
        return 1;
    if (cmd.op == PROCESS_UPDATE)
        xlog(LOG_INFO, "%s: no update in first, continuing\n", "kwstore_process_all");
    mutex_guard guard(older_lock);
    int n = 2;
    for (; exists(table_path(n)); n++) {
        TCHDB* db = nullptr;
        if (tc_open(tablename(n).c_str(), &db) != 0) {
            xlog(LOG_ERROR, "%s: open %s, failed\n", "kwstore_process_all", tablename(n).c_str());
            continue;
        }
        matched = tc_process_db(db, key, cmd);
        tc_close(db);
        if (matched) {
            if (cmd.op == PROCESS_UPDATE)
                xlog(LOG_INFO, "%s: update in %d ok\n", "kwstore_process_all", n);
            break;
        }
    }
    xlog(LOG_DEBUG2, "%s: exit i=%d\n", "kwstore_process_all", n);
    return matched;
}

void rename_pair(const std::string& from, const std::string& to)
{
    rename(from.c_str(), to.c_str());
    rename((from + kCompanion).c_str(), (to + kCompanion).c_str());
}

void remove_pair(const std::string& path)
{
    unlink(path.c_str());
    unlink((path + kCompanion).c_str());
}

void rotate_files(time_t now)
{
    int highest = 0;
    while (exists(table_path(highest + 1)))
        highest++;
    for (int n = highest; n >= 1; n--) {
        std::string path = table_path(n);
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            continue;
        if (st.st_mtime + settings.expires < now || n >= settings.rotate_count)
            remove_pair(path);
        else
            rename_pair(path, table_path(n + 1));
    }
}

int tc_add(kwentry_t* entry)
{
    vbuf_t packed;
    vbuf_init0(&packed);
    storage_pack_kwentry(&packed, entry);
    int r = 0;
    {
        mutex_guard guard(current_lock);
        int klen = static_cast<int>(std::strlen(entry->key));
        pbuf_t* existing = settings.maxentries > 0 && current != nullptr ? tc_read(current, entry->key) : nullptr;
        if (existing != nullptr && pbuf_size(existing) >= settings.maxentries) {
            xlog(LOG_DEBUG, "%s: already %d records for key %s, new entry ignored\n", "kwstore_tc_add",
                 pbuf_size(existing), entry->key);
            r = -1;
        } else if (current == nullptr || !tchdbputcat(current, entry->key, klen, packed.ptr, vbuf_length(&packed))) {
            xlog(LOG_WARNING, "%s: putcat failed for key=%s with error %d\n", "kwstore_tc_add", entry->key,
                 current != nullptr ? tchdbecode(current) : -1);
            r = -1;
        }
        pbuf_free(existing);
    }
    vbuf_freeptr(&packed);
    return r;
}

/* LevelDB. */

pbuf_t* ldb_read(const char* key)
{
    vbuf_t value;
    char storage[kRecordBuffer];
    vbuf_initbuf(&value, storage, sizeof storage);
    kv_get(ldb, key, std::strlen(key), &value);
    pbuf_t* entries = storage_unpack_kwstore_entries(vbuf_notnull(&value), vbuf_length(&value), key);
    vbuf_freeptr(&value);
    return entries;
}

/* Puts the record, or deletes the key when it holds no entry any more. */
int ldb_write(const char* key, const vbuf_t* value)
{
    size_t len = std::strlen(key);
    return vbuf_length(value) > 0 ? kv_put(ldb, key, len, value->ptr, value->len) : kv_delete(ldb, key, len);
}

std::mutex& stripe_of(const char* key) { return stripes[std::hash<std::string>{}(key) % kStripes]; }

int ldb_process(const char* key, const Command& cmd)
{
    std::lock_guard<std::mutex> guard(stripe_of(key));
    return process_record(
        key, cmd, ldb_read, [](const char* k, const vbuf_t* v) { return ldb_write(k, v); });
}

int ldb_add(kwentry_t* entry)
{
    std::lock_guard<std::mutex> guard(stripe_of(entry->key));
    vbuf_t value;
    char storage[kRecordBuffer];
    vbuf_initbuf(&value, storage, sizeof storage);
    if (kv_get(ldb, entry->key, std::strlen(entry->key), &value) < 0) {
        vbuf_freeptr(&value);
        return -1;
    }
    storage_pack_kwentry(&value, entry);
    int r = ldb_write(entry->key, &value);
    vbuf_freeptr(&value);
    return r;
}

int run(const char* key, const Command& cmd)
{
    switch (backend) {
    case Backend::Tc: return current_lock != nullptr ? process_all(key, cmd) : 0;
    case Backend::LevelDb: return ldb != nullptr ? ldb_process(key, cmd) : 0;
    default: return 0;
    }
}

void tc_open_all()
{
    if (current_lock == nullptr) {
        current_lock = mutex_create2();
        older_lock = mutex_create2();
    }
    mutex_guard guard(current_lock);
    if (current == nullptr)
        open_current();
}

void tc_close_all()
{
    tc_close(current);
    current = nullptr;
    mutex_destroy(current_lock);
    mutex_destroy(older_lock);
    current_lock = nullptr;
    older_lock = nullptr;
}

}  // namespace

void kwstore_db_setbackend(backend_t b)
{
    backend = b == BACKEND_TC ? Backend::Tc : b == BACKEND_LEVELDB ? Backend::LevelDb : Backend::None;
}

int kwstore_db_init(void)
{
    if (backend == Backend::None)
        return 0;
    kwstore_db_refresh(nullptr);
    if (backend == Backend::Tc) {
        tc_open_all();
        return 0;
    }
    xlog(LOG_DEBUG, "%s: enter\n", "kwstore_leveldb_init");
    if (ldb == nullptr)
        ldb = kv_open(KV_LEVELDB, KWSTORE_DB_NAME, 0);
    return ldb != nullptr ? 0 : -1;
}

void kwstore_db_shutdown(void)
{
    tc_close_all();
    if (ldb != nullptr) {
        xlog(LOG_DEBUG, "%s: enter with db at %p\n", "kwstore_leveldb_shutdown", static_cast<void*>(ldb));
        kv_close(ldb);
        ldb = nullptr;
    }
}

void kwstore_db_refresh(dynconf3_t* conf)
{
    settings.rotate_size = KWSTORE_DEFAULT_ROTATE_SIZE;
    settings.rotate_count = KWSTORE_DEFAULT_ROTATE_COUNT;
    vbuf_t* text = nullptr;
    dynconf3_get_string_value(conf, CONF_KWSTORE_ROTATE_SIZE, &text);
    if (text != nullptr && vbuf_length(text) > 0) {
        int64_t values[2] = {};
        int count = 0;
        int unit = 0;
        int64_t size = 0;
        if (dynconf_parse_rotate_values("KWSTORE_ROTATE_SIZE", vbuf_tostring(text), values, &count, &unit) == 0 &&
            dynconf_scale_value("KWSTORE_ROTATE_SIZE", values[0], dynconf_size_unit(unit), &size) == 0) {
            settings.rotate_size = size;
            settings.rotate_count = count == 2 ? static_cast<int>(values[1]) : KWSTORE_DEFAULT_ROTATE_COUNT;
            if (settings.rotate_count <= 0)
                settings.rotate_count = 1;
        } else {
            settings.rotate_size = KWSTORE_FALLBACK_ROTATE_SIZE;
        }
    }
    vbuf_destroy(text);
    settings.expires =
        static_cast<int>(dynconf3_get_long_value(conf, CONF_KWSTORE_EXPIRES, KWSTORE_DEFAULT_EXPIRES));
    settings.maxentries = static_cast<int>(dynconf3_get_long_value(conf, CONF_KWSTORE_MAXENTRIES, -1));
    xlog(LOG_DEBUG, "%s: rotatesize %lld, count %d\n", "kwstore_tc_refresh",
         static_cast<long long>(settings.rotate_size), settings.rotate_count);
}

const kwstore_settings_t* kwstore_db_settings(void) { return &settings; }

void kwstore_buildkey(vbuf_t* key, const char* source_in, const char* dest_in, int use_source)
{
    vbuf_init(key);
    if (use_source) {
        vbuf_append(key, source_in != nullptr ? source_in : "");
        vbuf_appendbyte(key, '-');
    }
    vbuf_append(key, dest_in != nullptr ? dest_in : "");
}

int kwstore_process_entries(pbuf_t* entries, kwstore_process_op_t op, const char* kw_in, const kwentry_t* update,
                            pbuf_t* found, int* changed)
{
    *changed = 0;
    int matched = 0;
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto* e = static_cast<kwentry_t*>(pbuf_getat(entries, i));
        if (e == nullptr || !same_kw(e, kw_in))
            continue;
        matched = 1;
        if (op == PROCESS_GET) {
            if (found != nullptr)
                pbuf_append(found, copy_entry(e));
        } else if (op == PROCESS_REMOVE) {
            pbuf_clearat(entries, i);
            *changed = 1;
        } else if (update != nullptr) {
            pbuf_putat(entries, i, copy_entry(update));
            *changed = 1;
            break;
        }
    }
    if (op == PROCESS_REMOVE)
        pbuf_compress(entries);
    return kw_in != nullptr ? matched : 0;
}

int kwstore_db_add(kwentry_t* entry, const char* kw_in)
{
    if (entry == nullptr || entry->key == nullptr)
        return -1;
    if (entry->kw_out == nullptr) {
        switch (backend) {
        case Backend::Tc: return current_lock != nullptr ? tc_add(entry) : 0;
        case Backend::LevelDb: return ldb != nullptr ? ldb_add(entry) : 0;
        default: return 0;
        }
    }
    run(entry->key, Command{PROCESS_UPDATE, kw_in, entry, nullptr});
    if (backend == Backend::Tc)
        kwstore_check_rotate(xgetsecs2(__func__));
    return 0;
}

pbuf_t* kwstore_db_get(const char* source_in, const char* dest_in, const char* kw_in, int use_source)
{
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_buildkey(&key, source_in, dest_in, use_source);
    pbuf_t* found = pbuf_create(4, 4, free_entry);
    run(vbuf_tostring(&key), Command{PROCESS_GET, kw_in, nullptr, found});
    vbuf_freeptr(&key);
    if (pbuf_size(found) == 0) {
        pbuf_free(found);
        return nullptr;
    }
    return found;
}

void kwstore_db_remove(const char* source_in, const char* dest_in, const char* kw_in, int use_source)
{
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_buildkey(&key, source_in, dest_in, use_source);
    run(vbuf_tostring(&key), Command{PROCESS_REMOVE, kw_in, nullptr, nullptr});
    vbuf_freeptr(&key);
}

void kwstore_check_rotate(time_t now)
{
    time_t last = last_rotate_check.load();
    if (current_lock == nullptr || now - last <= kRotateCheckInterval ||
        !last_rotate_check.compare_exchange_strong(last, now))
        return;
    struct stat st {};
    if (stat(table_path(1).c_str(), &st) != 0 || st.st_size <= settings.rotate_size)
        return;
    xlog(LOG_DEBUG, "%s: rotate_size exceeded\n", "kwstore_check_rotate");
    mutex_guard current_guard(current_lock);
    mutex_guard older_guard(older_lock);
    if (stat(table_path(1).c_str(), &st) != 0 || st.st_size <= settings.rotate_size)
        return;
    xlog(LOG_INFO, "%s: will rotate\n", "kwstore_check_rotate");
    tc_close(current);
    current = nullptr;
    rotate_files(now);
    open_current();
}
