/*
 * Wraps the LevelDB C interface for the stores: opening by name, reading, writing, batches and
 * walks over all records. Each successful open is counted, and the count decides when the shared
 * read and write options are made and destroyed, so every handle from ldb_open or ldb_open2 has to
 * go back through ldb_close exactly once. The other calls use those options without the lock,
 * which holds only while the caller's database is open. Library errors arrive as text, are logged
 * and become -1, or a null handle when opening.
 */
#include "store/ldb.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "model/spooldir.h"

namespace {

/* The options every database shares, counted by open databases. */
mutex_t options_lock = MUTEX_INITIALIZER;
// Changed only under options_lock, as are the two option pointers.
int open_count = 0;
leveldb_readoptions_t* read_options = nullptr;
leveldb_writeoptions_t* write_options = nullptr;

std::string database_path(const char* name)
{
    if (spooldir == nullptr)
        return name;
    std::string dir = std::string(spooldir) + "/leveldb";
    struct stat st {};
    // Makes only the last directory level, so the spool directory has to exist. A failure is not
    // reported here but shows when the database is opened.
    if (stat(dir.c_str(), &st) != 0)
        mkdir(dir.c_str(), 0770);
    return dir + "/" + name;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

/* A library error text, freed with the library's own release. */
struct ErrorText {
    char* text = nullptr;
    ~ErrorText() { leveldb_free(text); }
};

} // namespace

leveldb_t* ldb_open2(const char* name, leveldb_comparator_t* comparator, int create)
{
    const std::string path = database_path(name);
    // Returns before the library is asked, so a missing database causes no error text.
    if (create == 0 && !exists(path))
        return nullptr;
    leveldb_options_t* options = leveldb_options_create();
    leveldb_options_set_create_if_missing(options, create != 0 ? 1 : 0);
    // The comparator is not copied: it has to outlive the open database, and later opens need the
    // same ordering as the one that created it.
    if (comparator != nullptr)
        leveldb_options_set_comparator(options, comparator);
    ErrorText err;
    leveldb_t* db = leveldb_open(options, path.c_str(), &err.text);
    leveldb_options_destroy(options);
    xlog(LOG_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", __func__, name, static_cast<void*>(db),
         path.c_str());
    if (err.text != nullptr) {
        if (create != 0)
            xlog(LOG_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", __func__, err.text, path.c_str());
        if (db != nullptr)
            leveldb_close(db);
        return nullptr;
    }
    mutex_guard guard(&options_lock);
    // Reached only after a successful open, so a failed one needs no ldb_close. With two databases
    // open the count is 2, and only the first open made the options.
    if (open_count++ == 0) {
        read_options = leveldb_readoptions_create();
        write_options = leveldb_writeoptions_create();
    }
    return db;
}

leveldb_t* ldb_open(const char* name)
{
    return ldb_open2(name, nullptr, 1);
}

void ldb_close(leveldb_t* db)
{
    if (db == nullptr)
        return;
    // The database is closed before the count drops, so the options outlast the last handle that
    // used them.
    leveldb_close(db);
    mutex_guard guard(&options_lock);
    if (--open_count == 0) {
        leveldb_readoptions_destroy(read_options);
        leveldb_writeoptions_destroy(write_options);
        read_options = nullptr;
        write_options = nullptr;
    }
}

int ldb_read_vbuf2(leveldb_t* db, const char* key, int keylen, vbuf_t* target)
{
    if (db == nullptr || key == nullptr)
        return 0;
    size_t klen = keylen < 0 ? strlen(key) : static_cast<size_t>(keylen);
    vbuf_init(target);
    ErrorText err;
    size_t vlen = 0;
    // The library allocates the value and does not end it with a NUL, so its length comes from
    // vlen alone.
    char* value = leveldb_get(db, read_options, key, klen, &vlen, &err.text);
    if (err.text != nullptr) {
        xlog(LOG_ERROR, "%s: leveldb_get for `%.*s' returned error `%s'\n", __func__, static_cast<int>(klen), key,
             err.text);
        leveldb_free(value);
        return -1;
    }
    if (value != nullptr) {
        // The bytes are copied into target, which is why the library's buffer can be freed right
        // after.
        vbuf_append2(target, value, static_cast<int>(vlen));
        leveldb_free(value);
    }
    return 0;
}

int ldb_read_vbuf(leveldb_t* db, const vbuf_t* keybuf, vbuf_t* target)
{
    if (keybuf == nullptr)
        return 0;
    // The explicit length lets a key contain NUL bytes.
    return ldb_read_vbuf2(db, keybuf->ptr, static_cast<int>(keybuf->len), target);
}

int ldb_update_record2(leveldb_t* db, const char* key, int keylen, const vbuf_t* value)
{
    if (db == nullptr || key == nullptr)
        return 0;
    size_t klen = keylen < 0 ? strlen(key) : static_cast<size_t>(keylen);
    ErrorText err;
    // An empty value is never stored, so an empty result from ldb_read_vbuf2 can stand for an
    // absent record. Deleting a key that is not there is no error in LevelDB.
    bool remove = value == nullptr || value->len == 0;
    if (remove)
        leveldb_delete(db, write_options, key, klen, &err.text);
    else
        leveldb_put(db, write_options, key, klen, value->ptr, value->len, &err.text);
    if (err.text != nullptr) {
        xlog(LOG_ERROR, "%s: could not %s record: %s\n", __func__, remove ? "delete" : "save", err.text);
        return -1;
    }
    return 0;
}

int ldb_update_record(leveldb_t* db, const vbuf_t* keybuf, const vbuf_t* value)
{
    if (keybuf == nullptr)
        return 0;
    return ldb_update_record2(db, keybuf->ptr, static_cast<int>(keybuf->len), value);
}

// The batch stays the caller's to destroy or reuse, whether the write succeeds or not.
int ldb_write_batch(leveldb_t* db, leveldb_writebatch_t* batch)
{
    if (db == nullptr || batch == nullptr)
        return 0;
    ErrorText err;
    leveldb_write(db, write_options, batch, &err.text);
    if (err.text != nullptr) {
        xlog(LOG_ERROR, "%s: could not write batch: %s\n", __func__, err.text);
        return -1;
    }
    return 0;
}

int ldb_foreach(leveldb_t* db, ldb_foreach_func_t callback, void* arg)
{
    if (db == nullptr)
        return 0;
    time_t now = xgetsecs2(__func__);
    // The iterator sees the database as it was at this moment, so records the callback deletes or
    // adds do not disturb the walk or its count.
    leveldb_iterator_t* it = leveldb_create_iterator(db, read_options);
    int count = 0;
    for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it) != 0; leveldb_iter_next(it)) {
        count++;
        if (callback == nullptr)
            continue;
        size_t klen = 0, vlen = 0;
        // Key and value point into the iterator and hold only until it moves on; a callback that
        // keeps them has to copy them.
        const char* key = leveldb_iter_key(it, &klen);
        const char* value = leveldb_iter_value(it, &vlen);
        callback(key, klen, value, vlen, now, arg);
    }
    leveldb_iter_destroy(it);
    return count;
}
