/*
 * Keeps sent entries per address pair in a key-value store and fetches, replaces or drops them by
 * their kw. Commands go through run, which tries the current database first and, under Tokyo
 * Cabinet, then the older files. Either way kwstore_process_record decodes one record, lets
 * kwstore_process_entries work on the list and writes it back if it changed. Entries without a
 * kw_out skip that path and are appended to the current database. kwstore_db_setbackend has to
 * come before kwstore_db_init, and while no database is open, adds and commands store nothing.
 */
#include "store/kwstoredb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/configreader.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "store/kv.h"
#include "store/storage.h"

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

/* The database every add goes to: kwstore-1.hdb (Tokyo Cabinet, rotated
 * by kv_reopen) or leveldb/kwstore. */
kv_t* current = nullptr;
/* Tokyo Cabinet: the older files, opened one at a time for a command, are
 * renamed only by a rotation, which holds this lock too. */
std::mutex older_lock;
/* Sending threads check the rotation at once: the one that moves this
 * on does the check. */
std::atomic<time_t> last_rotate_check{0};
/* Changes of one key's record in the current database (an add, or a
 * command that reads, changes and writes it) one at a time. */
std::array<std::mutex, kStripes> stripes;
/* Held shared by every such change, exclusive by a rotation, so that no
 * change writes into the new file what it read from the old one. */
std::shared_mutex rotation;

// Number 1 is the current file and higher numbers are older ones, so tablename(2) gives kwstore-2,
// the file the last rotation moved aside.
std::string tablename(int n) { return std::string(KWSTORE_DB_NAME) + "-" + std::to_string(n); }

std::string table_path(int n)
{
    vbuf_t path;
    vbuf_init0(&path);
    kv_getpath(KV_TC_HASH, tablename(n).c_str(), &path);
    std::string p = vbuf_notnull(&path);
    vbuf_freeptr(&path);
    return p;
}

// Any failure of stat counts as absent, so the loops that look for numbered files end at the first
// one that cannot be examined.
bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

void free_entry(void* e) { kwentry_free(static_cast<kwentry_t*>(e)); }

// A null kw_in matches every entry. With a kw_in given, an entry that has no kw never matches.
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
    // The entry is taken out of the list before the list is freed, so it belongs to the caller.
    // The result is null when unpacking gives no list.
    kwentry_t* copy = list != nullptr ? static_cast<kwentry_t*>(pbuf_extractfirst(list)) : nullptr;
    pbuf_free(list);
    return copy;
}

// Appends the entries back to back in list order, which is the form kwstore_db_get_entries
// decodes. Empty slots are skipped, and a list without entries leaves out as it was.
void pack_all(const pbuf_t* entries, vbuf_t* out)
{
    for (int i = 0; i < pbuf_size(entries); i++)
        if (auto* e = static_cast<const kwentry_t*>(pbuf_getat(entries, i)))
            storage_pack_kwentry(out, e);
}

// Equal keys always reach the same mutex, which is what serialises their changes. Different keys
// may share one, as hashes 2 and 66 both give stripe 2, and then merely wait for each other; for
// that reason a thread should hold only one stripe at a time.
std::mutex& stripe_of(const char* key) { return stripes[std::hash<std::string>{}(key) % kStripes]; }

/* A command over one record. */
struct Command {
    // The pointers are borrowed from the caller and have to stay valid until run returns.
    kwstore_process_op_t op;
    const char* kw_in;
    // Read by PROCESS_UPDATE only, which stores a copy of it.
    const kwentry_t* update;
    // Filled by PROCESS_GET only, with copies that the list's owner frees.
    pbuf_t* found;
};

int process_current(const char* key, const Command& cmd)
{
    // A get never sets the changed flag, so it writes nothing back and cannot overwrite another
    // thread's change.
    if (cmd.op == PROCESS_GET)
        return kwstore_process_record(current, cmd.op, key, cmd.kw_in, cmd.update, cmd.found);
    // The rotation lock comes first and the stripe second, in the same order as in add. Both are
    // released on return, before process_older takes older_lock; a rotation takes older_lock while
    // holding the rotation lock, so keeping this one across that step could deadlock.
    std::shared_lock<std::shared_mutex> changing(rotation);
    std::lock_guard<std::mutex> guard(stripe_of(key));
    return kwstore_process_record(current, cmd.op, key, cmd.kw_in, cmd.update, cmd.found);
}

/* Tokyo Cabinet: the files after the current one, newest first, until
 * one of them holds a matching entry. */
int process_older(const char* key, const Command& cmd)
{
    if (cmd.op == PROCESS_UPDATE)
        xlog(LOG_INFO, "%s: no update in first, continuing\n", "kwstore_process_all");
    // Held over the whole walk, so that no rotation renames a file between the check that it
    // exists, its opening and its closing.
    std::lock_guard<std::mutex> guard(older_lock);
    int matched = 0;
    int n = 2;
    for (; !matched && exists(table_path(n)); n++) {
        kv_t* db = kv_open(KV_TC_HASH, tablename(n).c_str(), KV_NOCREATE | KV_KEEPBROKEN);
        if (db == nullptr) {
            xlog(LOG_ERROR, "%s: open %s, failed\n", "kwstore_process_all", tablename(n).c_str());
            // A file that does not open is passed over, and the search goes on with the next
            // number.
            continue;
        }
        matched = kwstore_process_record(db, cmd.op, key, cmd.kw_in, cmd.update, cmd.found);
        kv_close(db);
        if (matched && cmd.op == PROCESS_UPDATE)
            xlog(LOG_INFO, "%s: update in %d ok\n", "kwstore_process_all", n);
    }
    xlog(LOG_DEBUG2, "%s: exit i=%d\n", "kwstore_process_all", n);
    return matched;
}

int run(const char* key, const Command& cmd)
{
    if (current == nullptr)
        return 0;
    // A match in the current database ends the command, so older files are reached only when
    // nothing matched here or when kw_in is null, which reports no match on purpose.
    if (process_current(key, cmd) != 0)
        return 1;
    return backend == Backend::Tc ? process_older(key, cmd) : 0;
}

/* The current hash file; a damaged one is set aside by the first open and
 * the second starts a fresh file. The store cannot work without it. */
kv_t* open_current_file()
{
    const std::string name = tablename(1);
    kv_t* kv = kv_open(KV_TC_HASH, name.c_str(), KV_BIGMAP);
    if (kv == nullptr)
        kv = kv_open(KV_TC_HASH, name.c_str(), KV_BIGMAP);
    if (kv == nullptr) {
        xlog(LOG_CRITICAL, "%s: could not reopen kwstore, will now exit!\n", "kwstore_init_table");
        exit(1);
    }
    return kv;
}

void rename_pair(const std::string& from, const std::string& to)
{
    rename(from.c_str(), to.c_str());
    // The companion may be absent; its rename then fails without effect, so the result is not
    // looked at.
    rename((from + kCompanion).c_str(), (to + kCompanion).c_str());
}

void remove_pair(const std::string& path)
{
    unlink(path.c_str());
    unlink((path + kCompanion).c_str());
}

/* Moves every file one place on, deleting those past the count or their
 * age; called between the closing and the reopening of the current file. */
void rotate_files(void* arg)
{
    const time_t now = *static_cast<const time_t*>(arg);
    int highest = 0;
    // Counts the unbroken run of files from number 1 upwards.
    while (exists(table_path(highest + 1)))
        highest++;
    // Goes from the oldest file down, so that place n + 1 has been vacated before file n moves
    // there. Going upwards, the rename of file 1 would replace file 2 before that had moved.
    for (int n = highest; n >= 1; n--) {
        std::string path = table_path(n);
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            continue;
        // With a count of 5 and files 1 to 5, file 5 is deleted, 4 becomes 5, and so on until 1
        // becomes 2, leaving number 1 free for the new file. With an expiry of 259200 seconds, a
        // file last modified 300000 seconds ago is deleted whatever its number, the current one
        // included.
        if (st.st_mtime + settings.expires < now || n >= settings.rotate_count)
            remove_pair(path);
        else
            rename_pair(path, table_path(n + 1));
    }
}

// Appends one packed entry to the key's record without rewriting those already there. Packing
// happens before the locks are taken, so they cover only the cap check and the append.
int add(kwentry_t* entry)
{
    vbuf_t packed;
    vbuf_init0(&packed);
    storage_pack_kwentry(&packed, entry);
    const size_t klen = std::strlen(entry->key);
    int r = 0;
    {
        std::shared_lock<std::shared_mutex> changing(rotation);
        std::lock_guard<std::mutex> guard(stripe_of(entry->key));
        // The record is read under the same stripe lock as the append, otherwise two threads could
        // both see room for one last entry. It stays null when no cap applies, and the append then
        // goes ahead unchecked.
        pbuf_t* existing =
            backend == Backend::Tc && settings.maxentries > 0 ? kwstore_db_get_entries(current, entry->key) : nullptr;
        // With a cap of 3, the fourth entry for a key is refused with -1 and the three stored ones
        // stay.
        if (existing != nullptr && pbuf_size(existing) >= settings.maxentries) {
            xlog(LOG_DEBUG, "%s: already %d records for key %s, new entry ignored\n", "kwstore_add",
                 pbuf_size(existing), entry->key);
            r = -1;
        } else if (kv_append(current, entry->key, klen, packed.ptr, packed.len) != 0) {
            xlog(LOG_WARNING, "%s: append failed for key=%s\n", "kwstore_add", entry->key);
            r = -1;
        }
        pbuf_free(existing);
    }
    vbuf_freeptr(&packed);
    return r;
}

}  // namespace

pbuf_t* kwstore_db_get_entries(kv_t* kv, const char* key)
{
    vbuf_t value;
    char storage[kRecordBuffer];
    // Small records are read into the stack buffer; the vbuf_freeptr at the end covers a value
    // that outgrew it.
    vbuf_initbuf(&value, storage, sizeof storage);
    pbuf_t* entries = nullptr;
    if (kv_get(kv, key, std::strlen(key), &value) == 1) {
        entries = storage_unpack_kwstore_entries(vbuf_notnull(&value), vbuf_length(&value), key);
        /* Every entry ends with its own end field: a record without one
         * is damaged. */
        if (pbuf_size(entries) == 0 && vbuf_length(&value) > 0)
            xlog(LOG_WARNING, "%s: the damaged record of `%s' is skipped\n", "kwstore_db", key);
    }
    vbuf_freeptr(&value);
    return entries;
}

int kwstore_db_update_record(kv_t* kv, const char* key, const vbuf_t* value)
{
    xlog(LOG_DEBUG, "%s: will put for key `%s' len=%d\n", "kwstore_update_record", key, vbuf_length(value));
    size_t len = std::strlen(key);
    // The length is that of the whole new record, since a put replaces the old value where add
    // only appends.
    return vbuf_length(value) > 0 ? kv_put(kv, key, len, value->ptr, value->len) : kv_delete(kv, key, len);
}

int kwstore_process_record(kv_t* kv, kwstore_process_op_t command, const char* key, const char* kw_in,
                           const kwentry_t* new_entry, pbuf_t* found)
{
    pbuf_t* entries = kwstore_db_get_entries(kv, key);
    int changed = 0;
    int matched = kwstore_process_entries(entries, command, kw_in, new_entry, found, &changed);
    // Untouched records are not written. When a removal dropped the last entry, the packed value
    // is empty and the update deletes the key.
    if (changed) {
        vbuf_t value;
        vbuf_init0(&value);
        pack_all(entries, &value);
        kwstore_db_update_record(kv, key, &value);
        vbuf_freeptr(&value);
    }
    pbuf_free(entries);
    return matched;
}

void kwstore_db_setbackend(backend_t b)
{
    backend = b == BACKEND_TC ? Backend::Tc : b == BACKEND_LEVELDB ? Backend::LevelDb : Backend::None;
}

// Calling it again reads the settings anew but keeps a database that is already open. A Tokyo
// Cabinet file that cannot be opened ends the process, while a LevelDB failure is returned as -1.
int kwstore_db_init(void)
{
    if (backend == Backend::None)
        return 0;
    kwstore_db_refresh(nullptr);
    if (backend == Backend::Tc) {
        if (current == nullptr)
            current = open_current_file();
        return 0;
    }
    xlog(LOG_DEBUG, "%s: enter\n", "kwstore_leveldb_init");
    if (current == nullptr)
        current = kv_open(KV_LEVELDB, KWSTORE_DB_NAME, 0);
    return current != nullptr ? 0 : -1;
}

void kwstore_db_shutdown(void)
{
    xlog(LOG_DEBUG, "%s: enter with db at %p\n", "kwstore_db_shutdown", static_cast<void*>(current));
    kv_close(current);
    current = nullptr;
    /* A store opened again checks its rotation at its first send. */
    last_rotate_check.store(0);
}

void kwstore_db_refresh(dynconf3_t* conf)
{
    // Size and count go back to their defaults first, so a setting removed from the configuration
    // does not leave its earlier value behind.
    settings.rotate_size = KWSTORE_DEFAULT_ROTATE_SIZE;
    settings.rotate_count = KWSTORE_DEFAULT_ROTATE_COUNT;
    vbuf_t* text = nullptr;
    dynconf3_get_string_value(conf, CONF_KWSTORE_ROTATE_SIZE, &text);
    if (text != nullptr && vbuf_length(text) > 0) {
        int64_t values[2] = {};
        int count = 0;
        int unit = 0;
        int64_t size = 0;
        // For "500M:5" the values are 500 and 5 with count 2, and the unit scales 500 to 524288000
        // bytes. For "500M" alone the count of files falls back to the default.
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

// With source 100 and destination 200 the key is "100-200", or just "200" without use_source. A
// null address counts as empty text, so a missing source still leaves the dash. Adds must carry a
// key built in the same way, or later lookups miss them.
void kwstore_build_key(vbuf_t* key, const char* source_in, const char* dest_in, int use_source)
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
            // Only the slot is emptied, so the indexes of the running loop stay valid; the list is
            // closed up after the loop.
            pbuf_clearat(entries, i);
            *changed = 1;
        } else if (update != nullptr) {
            pbuf_putat(entries, i, copy_entry(update));
            *changed = 1;
            // Only the first match is replaced; going on would store the same update again for
            // each further match.
            break;
        }
    }
    if (op == PROCESS_REMOVE)
        pbuf_compress(entries);
    // A null kw_in asks for the entries of every file, so it reports no match even when some were
    // found. That keeps run and process_older going; returning 1 would end a get or removal at the
    // first file with entries.
    return kw_in != nullptr ? matched : 0;
}

int kwstore_db_add(kwentry_t* entry, const char* kw_in)
{
    if (entry == nullptr || entry->key == nullptr)
        return -1;
    if (entry->kw_out == nullptr)
        return current != nullptr ? add(entry) : 0;
    run(entry->key, Command{PROCESS_UPDATE, kw_in, entry, nullptr});
    // The check follows run because it may take the rotation lock exclusively, and the shared hold
    // of this thread has to be gone by then.
    if (backend == Backend::Tc)
        kwstore_check_rotate(xgetsecs2(__func__));
    return 0;
}

pbuf_t* kwstore_db_get(const char* source_in, const char* dest_in, const char* kw_in, int use_source)
{
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_build_key(&key, source_in, dest_in, use_source);
    // The list owns the copies collected from all files and passes to the caller, who frees it.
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
    kwstore_build_key(&key, source_in, dest_in, use_source);
    run(vbuf_tostring(&key), Command{PROCESS_REMOVE, kw_in, nullptr, nullptr});
    vbuf_freeptr(&key);
}

void kwstore_check_rotate(time_t now)
{
    time_t last = last_rotate_check.load();
    // Last checked at 100, a call at 104 does nothing and one at 105 goes on. If several threads
    // get this far together, the exchange succeeds for one of them and the others return.
    if (backend != Backend::Tc || current == nullptr || now - last <= kRotateCheckInterval ||
        !last_rotate_check.compare_exchange_strong(last, now))
        return;
    struct stat st {};
    if (stat(table_path(1).c_str(), &st) != 0 || st.st_size <= settings.rotate_size)
        return;
    xlog(LOG_DEBUG, "%s: rotate_size exceeded\n", "kwstore_check_rotate");
    std::unique_lock<std::shared_mutex> no_changes(rotation);
    std::lock_guard<std::mutex> older_guard(older_lock);
    // The size is looked at again under the locks, since another thread may have rotated while
    // this one waited; without this the fresh file would be moved on at once.
    if (stat(table_path(1).c_str(), &st) != 0 || st.st_size <= settings.rotate_size)
        return;
    xlog(LOG_INFO, "%s: will rotate\n", "kwstore_check_rotate");
    // The second attempt passes no callback, so the files are not moved on twice.
    if (kv_reopen(current, rotate_files, &now) != 0 && kv_reopen(current, nullptr, nullptr) != 0) {
        xlog(LOG_CRITICAL, "%s: could not reopen kwstore, will now exit!\n", "kwstore_check_rotate");
        exit(1);
    }
}
