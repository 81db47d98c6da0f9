#include "road/roadqueuefile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/periodic.h"
#include "base/util.h"
#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "connector/roadhooks.h"
#include "daemon/spool.h"
#include "daemon/xmlspool.h"
#include "model/queuesettle.h"
#include "road/roadorphans.h"
#include "road/roadreport.h"
#include "road/roadroute.h"
#include "store/qedb.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* One "KEY VALUE" line; false for a line of another form. */
bool split_line(std::string_view line, int* key, std::string_view* value)
{
    size_t i = 0;
    while (i < line.size() && is_digit(line[i]))
        i++;
    if (i == 0 || i > 9 || i == line.size() || !is_blank(line[i]))
        return false;
    *key = std::atoi(std::string(line.substr(0, i)).c_str());
    while (i < line.size() && is_blank(line[i]))
        i++;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i]))
        i++;
    if (i == start)
        return false;
    *value = line.substr(start, i - start);
    return true;
}

/* A whole decimal number strictly inside the int range. */
bool whole_int(std::string_view value, int* out)
{
    std::string text(value);
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v <= INT_MIN || v >= INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool is_hex_text_key(int key)
{
    return key == QE_KEY_SOURCESUBADDRESS || key == QE_KEY_DESTSUBADDRESS || key == QE_KEY_HEADER ||
           key == QE_KEY_KEYWORD || key == QE_KEY_ITSSESSIONINFO;
}

struct Reader {
    const char* path;
    int row = 0;
};

/* Applies one line to the entry; false when the line was skipped. */
bool apply_line(QE* qe, int key, std::string_view value, const Reader& r)
{
    int len = static_cast<int>(value.size());
    if (is_hex_text_key(key) || key == QE_KEY_UDH) {
        if ((len & 1) == 0 && len / 2 > QUEUEFILE_MAX_HEX) {
            xlog(LOG_WARNING, "%s: %s line %d: value of key %d longer than %d bytes, line skipped\n", __func__, r.path,
                 r.row, key, QUEUEFILE_MAX_HEX);
            return false;
        }
        unsigned char bytes[QUEUEFILE_MAX_HEX + 1];
        int n = hex_decode2(std::string(value).c_str(), bytes, len);
        if (key == QE_KEY_UDH) {
            int used = n;
            qe_update_udh(qe, bytes, &used, n, 0);
        } else {
            qe_option_replace2(qe, key, bytes, n);
        }
        return true;
    }
    if (key == QE_KEY_MESSAGE) {
        qe_set_message_from_hex(qe, value.data(), len);
        return true;
    }
    if (key == QE_KEY_MSGTYPE || key == QE_KEY_STATUS || key == QE_KEY_QPRIORITY)
        qe_option_delete(qe, key);
    int number = 0;
    if (key != QE_KEY_ID && key != QE_KEY_SOURCEADDR && key != QE_KEY_DESTADDR && whole_int(value, &number))
        qe_option_addint(qe, key, number);
    else
        qe_option_add2(qe, key, value.data(), len);
    return true;
}

/* Queues a finished entry: the count it adds; *failed when it could not
 * be saved. */
int finish_entry(QE* qe, bool* failed)
{
    periodic_log("loaded message", nullptr);
    int r = queues_insert(qe);
    if (r < 0) {
        *failed = true;
        return 0;
    }
    return r;
}

/* A read file goes through the spool index so that its directory's
 * count drops with it. */
void keep_or_remove(const std::string& path, dirinfo_t* dirinfo, bool failed)
{
    if (!failed) {
        dirinfo_unlink(dirinfo, path.c_str());
        return;
    }
    std::string kept = path + QUEUEFILE_FAILED_SUFFIX;
    if (rename(path.c_str(), kept.c_str()) != 0)
        xlog(LOG_ERROR, "%s: could not keep %s as %s: %s\n", __func__, path.c_str(), kept.c_str(), strerror(errno));
    else
        xlog(LOG_ERROR, "%s: entries of %s could not be saved; the file is kept as %s\n", __func__, path.c_str(),
             kept.c_str());
}

/* Parts held for joining are out of the lists: they are saved and freed
 * like queued entries. */
void clear_held_parts(connector_t* c, int flush)
{
    pbuf_t* held = pbuf_create(8, 8, PBUF_NOTOWNED);
    if (auto takeheld = connector_joining()->takeheld)
        takeheld(c, held);
    for (int i = 0; i < pbuf_size(held); i++) {
        auto* qe = static_cast<QE*>(pbuf_getat(held, i));
        if (flush && qe_db_save(c, qe, nullptr) != 0)
            xlog(LOG_ERROR, "%s: could not save qe `%s'\n", __func__, qe_id_s(qe));
        qe_free2(qe, 0);
    }
    pbuf_free(held);
}

}  // namespace

int queues_loadfile(const char* dir, const char* name, dirinfo_t* dirinfo)
{
    std::string path = dir != nullptr ? std::string(dir) + "/" + name : std::string(name);
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        xlog(LOG_DEBUG, "%s: No queues to load, file %s\n", __func__, path.c_str());
        return 0;
    }
    xlog(LOG_INFO, "%s: Loading queue from `%s'\n", __func__, path.c_str());
    Reader reader{path.c_str()};
    char* line = nullptr;
    size_t room = 0;
    QE* qe = nullptr;
    int count = 0;
    bool failed = false;
    for (ssize_t n; (n = getline(&line, &room, fp)) >= 0;) {
        reader.row++;
        std::string_view text(line, static_cast<size_t>(n));
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (text.empty()) {
            if (qe != nullptr)
                count += finish_entry(qe, &failed);
            qe = nullptr;
            continue;
        }
        int key = 0;
        std::string_view value;
        if (!split_line(text, &key, &value))
            continue;
        if (qe == nullptr)
            qe = qe_create();
        apply_line(qe, key, value, reader);
    }
    if (qe != nullptr)
        count += finish_entry(qe, &failed);
    free(line);
    fclose(fp);
    periodic_log(nullptr, nullptr);
    keep_or_remove(path, dirinfo, failed);
    return count;
}

namespace {

/* The ids of the entries that the start-up queue file put in memory,
 * each saved in the store as well. The store's load that follows at
 * start-up hands those same records back; queued again, each would be
 * sent twice. Recorded only while the start-up file is read; an id leaves
 * the set when the store hands its record back. */
struct LoadedFromFile {
    std::mutex lock;
    std::unordered_set<std::string> ids;
    bool recording = false;
} loaded_from_file;

void remember_loaded(const std::string& id)
{
    std::lock_guard<std::mutex> guard(loaded_from_file.lock);
    if (loaded_from_file.recording)
        loaded_from_file.ids.insert(id);
}

/* True when the entry of this id is in memory already. */
bool already_loaded(const char* id)
{
    std::lock_guard<std::mutex> guard(loaded_from_file.lock);
    return loaded_from_file.ids.erase(id) > 0;
}

void record_loaded(bool on)
{
    std::lock_guard<std::mutex> guard(loaded_from_file.lock);
    loaded_from_file.recording = on;
}

}  // namespace

int queues_load(void)
{
    time_t start = time(nullptr);
    record_loaded(true);
    int count = queues_loadfile(zekdir, QUEUEFILE_NAME, nullptr);
    record_loaded(false);
    xlog(LOG_INFO, "%s: Done in %ld seconds, %d entries\n", __func__, static_cast<long>(time(nullptr) - start), count);
    return 0;
}

int queues_insert(QE* qe)
{
    if (qe_id_s(qe)[0] == '\0') {
        int r = qe_db_getid(qe);
        if (r != 0 || qe_id_s(qe)[0] == '\0') {
            xlog(LOG_ERROR, "%s: could not get an id for a loaded message\n", __func__);
            qe_free2(qe, 0);
            return -1;
        }
    }
    int error = 0;
    /* Routed as if received again on its connector, so that connector's
     * default ROUTE applies to an entry without a route of its own. */
    connector_t* target = road_queue_target(orphans_owner(qe), qe, 1, &error);
    /* Once queued, the entry may be sent and freed by another thread. */
    std::string id = qe_id_s(qe);
    if (target != nullptr) {
        if (connector_add_to_user(target, qe, 1, 1) != 0)
            return -1;
        remember_loaded(id);
        return 1;
    }
    xlog(LOG_WARNING, "%s: orphaned id=%s\n", __func__, qe_id_s(qe));
    road_entry_requeued(nullptr, qe, XLP_STATUS_ORPHANED);
    if (qe_db_save(nullptr, qe, nullptr) != 0) {
        xlog(LOG_ERROR, "%s: could not save orphan id=%s\n", __func__, qe_id_s(qe));
        qe_free2(qe, 0);
        return -1;
    }
    orphan_add(qe, 0);
    remember_loaded(id);
    return 0;
}

namespace {

/* An entry that was answered and stored while it waited for its
 * connector's routing worker waits there again. The report wish decided
 * on receipt lives on in the entry's DLR option (none for the message
 * types that never get a report of their own). A connector that is gone,
 * or that routes without a worker now, leaves the entry to the orphan
 * queue, which routes it again in its time: routing it here would store
 * it while the store is being read. */
void load_unrouted(QE* qe, connector_t* c, const char* connectorname)
{
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    qe->wants_dlr = msgtype == XLP_MSGTYPE_MODIFY ? 0 : qe_option_getint(qe, QE_KEY_DLR, 0);
    if (c != nullptr && c->unrouted != nullptr) {
        qe_settle(qe);
        list_insert(c->unrouted, qe);
        return;
    }
    xlog(LOG_WARNING, "%s: qe %s waited for routing on `%s', which has no routing worker now; orphaned\n",
         "connector_load_one", qe_id_s(qe), connectorname != nullptr ? connectorname : "");
    qe->flags &= ~QE_FLAG_UNROUTED;
    orphan_add(qe, 0);
}

}  // namespace

int connector_load_one(QE* qe, const char* connectorname, void* save)
{
    int saveflag = save != nullptr ? *static_cast<int*>(save) : 0;
    if (already_loaded(qe_id_s(qe))) {
        qe_free2(qe, 0);
        return 0;
    }
    if (qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) == XLP_MSGTYPE_LOGIN) {
        xlog(LOG_WARNING, "%s: qe %s has message type login, which should not be restored\n", __func__, qe_id_s(qe));
        qe_free(qe);
        return 0;
    }
    connector_t* c = connectorname != nullptr && connectorname[0] != '\0' ? connector_getbyname(connectorname) : nullptr;
    if ((qe->flags & QE_FLAG_UNROUTED) != 0) {
        load_unrouted(qe, c, connectorname);
        return 0;
    }
    if (c != nullptr) {
        connector_add_to_user(c, qe, saveflag, 0);
        return 0;
    }
    if (connectorname != nullptr && connectorname[0] != '\0')
        xlog(LOG_WARNING, "%s: qe %s is orphaned, can't find connector `%s'\n", __func__, qe_id_s(qe), connectorname);
    else
        xlog(LOG_WARNING, "%s: qe %s is orphaned\n", __func__, qe_id_s(qe));
    orphan_add(qe, 0);
    return 0;
}

void queues_flush(int flush)
{
    std::vector<connector_t*> all;
    connector_foreach([](connector_t* c, void* arg) { static_cast<std::vector<connector_t*>*>(arg)->push_back(c); },
                      &all);
    for (connector_t* c : all) {
        bool removed = (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0;
        if (removed)
            continue;
        xlog(LOG_INFO, "%s: %s flushing queues\n", __func__, c->name);
        if (c->unrouted != nullptr)
            queue_clear(c->dummychild, c->unrouted, flush);
        clear_held_parts(c, flush);
        connector_queues_clear(c, flush);
    }
    orphans_flush(flush);
}

void road_queuefile_install(void)
{
    static const connector_road_queuefile_t queuefile = {queues_load, queues_flush};
    connector_road_hooks_t road = {};
    road.queuefile = &queuefile;
    connector_install_road_hooks(&road);

    spool_hooks_t spool = {};
    spool.queues_loadfile = queues_loadfile;
    spool_hooks_install(&spool);

    xmlspool_hooks_t xml = {};
    xml.queues_insert = queues_insert;
    xmlspool_hooks_install(&xml);

    qe_db_hooks_t store = {};
    store.load_one = [](QE* qe, const char* connectorname, void*) { return connector_load_one(qe, connectorname, nullptr); };
    qe_db_hooks_install(&store);
}
