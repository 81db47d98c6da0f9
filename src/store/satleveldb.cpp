#include "base/log.h"
#include "store/ldb.h"
#include "store/satdb.h"
#include "store/tcdriver.h"

namespace {

constexpr int SAT = LOGFACILITY_SAT;

leveldb_t* sat_ldb = nullptr;

/* A record refused because its loan is over is deleted, so expired loans
 * do not pile up across restarts; others stay for a later
 * configuration. */
void load_record(const char* key, size_t keylen, const char* value, size_t valuelen, time_t now, void*)
{
    if (sat_add_loaded(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), SATENTRY_FLAG_STORED, now) ==
        SAT_LOAD_EXPIRED)
        ldb_update_record2(sat_ldb, key, static_cast<int>(keylen), nullptr);
}

} // namespace

int sat_leveldb_init(void)
{
    xlog(LOG_DEBUG | SAT, "%s: enter\n", __func__);
    sat_tc_init2(TC_FLAG_NOCREATE);
    if (sat_ldb == nullptr)
        sat_ldb = ldb_open(SAT_DB_NAME);
    return sat_ldb != nullptr ? 0 : -1;
}

void sat_leveldb_shutdown(void)
{
    sat_tc_shutdown();
    xlog(LOG_DEBUG | SAT, "%s: enter with db at %p\n", __func__, static_cast<void*>(sat_ldb));
    ldb_close(sat_ldb);
    sat_ldb = nullptr;
}

int sat_leveldb_save_data(satentry_t* entry, const vbuf_t* data)
{
    xlog(LOG_DEBUG2 | SAT, "%s: save entry from `%s' to `%s' with %d bytes of data\n", __func__,
         vbuf_notnull(&entry->sourceaddr), entry->list != nullptr ? vbuf_notnull(&entry->list->destaddr) : "",
         static_cast<int>(data->len));
    int r = ldb_update_record2(sat_ldb, reinterpret_cast<const char*>(entry->uuid), sizeof entry->uuid, data);
    if (r != 0 || sat_ldb == nullptr)
        return r != 0 ? r : -1;
    entry->flags |= SATENTRY_FLAG_STORED;
    /* Held in both files, a start would load the session twice: the
     * LevelDB copy is the one that counts from now on. */
    if ((entry->flags & SATENTRY_FLAG_STORED_TC) != 0) {
        sat_tc_remove_entry(entry);
        sat_tc_remove_if_empty();
    }
    return 0;
}

int sat_leveldb_remove_entry(satentry_t* entry)
{
    if ((entry->flags & SATENTRY_FLAG_STORED_TC) != 0) {
        sat_tc_remove_entry(entry);
        sat_tc_remove_if_empty();
    }
    if ((entry->flags & SATENTRY_FLAG_STORED) == 0)
        return 0;
    xlog(LOG_DEBUG2 | SAT, "%s: remove entry\n", __func__);
    int r = ldb_update_record2(sat_ldb, reinterpret_cast<const char*>(entry->uuid), sizeof entry->uuid, nullptr);
    if (r == 0)
        entry->flags &= ~SATENTRY_FLAG_STORED;
    return r;
}

int sat_leveldb_loadall(void)
{
    xlog(LOG_DEBUG2 | SAT, "%s: enter\n", __func__);
    if (sat_ldb == nullptr && sat_leveldb_init() != 0)
        return -1;
    sat_tc_loadall();
    sat_tc_remove_if_empty();
    ldb_foreach(sat_ldb, load_record, nullptr);
    return 0;
}
