#include "store/seqno.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "base/log.h"
#include "base/util.h"
#include "model/spooldir.h"
#include "store/kv.h"

int64_t seqno_start = -1;

namespace {

constexpr const char* seqno_key = "seqno";
constexpr int seqno_keylen = 5;

/* seqnolock guards the counter and the state of the writer below. The
 * stores are written without it by one thread at a time, the writer: the
 * first thread whose id lies at or past the window on disk. It stores the
 * end of a window above every id handed out so far, and the threads that
 * wait behind it return once the window it stored covers their ids. */
mutex_t* seqnolock = nullptr;
pthread_cond_t seqno_stored = PTHREAD_COND_INITIALIZER; /* a writer has finished */
bool seqno_writing = false; /* a writer is at work on the stores */
int64_t seqno = 0;       /* the last id handed out, or the value restored */
int64_t seqno_last = 0;  /* the end of the window on disk */
/* seqno_last as last published, read without the lock by threads that
 * only ask whether an id is covered already. */
std::atomic<int64_t> stored_end{0};
int64_t seqnowindow = 1; /* IDWINDOW */
int uuid_wanted = 0;     /* UUID as configured */
int use_uuid = 0;        /* UUID texts in use */
int nodeid = 0;
int counter_fd = -1;     /* the counter file "seqno2" */
size_t counter_len = 0;  /* bytes of the counter file's text */
std::atomic<int64_t> rounds{0};  /* windows stored since start-up */
std::atomic<int64_t> round_ns{0}; /* the time those rounds took */
std::atomic<void (*)(void)> round_hook{nullptr};
kv_t* seqno_ldb = nullptr;
kv_t* seqno_tc = nullptr;

/* A thread that defers its waits (a reader answering a pass of requests
 * together) keeps the highest id it drew since it last waited. */
thread_local bool deferring = false;
thread_local int64_t deferred_max = 0;
/* The ids a thread reserved and has not handed out yet: the next one and
 * how many are left. */
thread_local int64_t reserved_next = 0;
thread_local int reserved_left = 0;

std::string spool_file(const char* name)
{
    return spooldir != nullptr ? std::string(spooldir) + "/" + name : std::string(name);
}

/* A decimal number at the start of the text; 0 for anything else,
 * negative numbers (damaged data) included. */
int64_t seqno_read_from_buffer(const char* text)
{
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno != 0 || v < 0)
        return 0;
    return v;
}

std::string qe_seqno_build_buf(int64_t value)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRId64, value);
    return buf;
}

/* The counter file's text as the counter writes it: decimal digits that
 * fit in 64 bits, then a line feed or the end of the text. */
bool counter_text_valid(const char* text)
{
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    strtoll(text, &end, 10);
    return errno == 0 && (*end == '\n' || *end == '\0');
}

/* Opens (or creates) the counter file and reads it. False when the file
 * exists but cannot be read as a counter. */
bool seqno_init_file()
{
    const std::string path = spool_file("seqno2");
    counter_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (counter_fd < 0) {
        int error = errno;
        struct stat st {};
        bool exists = lstat(path.c_str(), &st) == 0;
        xlog(LOG_ERROR, "%s: could not open `%s': %s\n", __func__, path.c_str(), strerror(error));
        return !exists;
    }
    struct stat st {};
    if (fstat(counter_fd, &st) != 0) {
        xlog(LOG_ERROR, "%s: could not read `%s': %s\n", __func__, path.c_str(), strerror(errno));
        return false;
    }
    counter_len = static_cast<size_t>(st.st_size);
    if (st.st_size == 0)
        return true;
    char text[64];
    ssize_t n = pread(counter_fd, text, sizeof text - 1, 0);
    if (n <= 0) {
        xlog(LOG_ERROR, "%s: could not read `%s': %s\n", __func__, path.c_str(), n < 0 ? strerror(errno) : "no text");
        return false;
    }
    text[n] = '\0';
    if (static_cast<size_t>(n) != strlen(text) || !counter_text_valid(text)) {
        xlog(LOG_ERROR, "%s: `%s' holds no message id counter\n", __func__, path.c_str());
        return false;
    }
    seqno = seqno_read_from_buffer(text);
    xlog(LOG_INFO, "%s: read seqno %" PRId64 " from file `%s'\n", __func__, seqno, path.c_str());
    return true;
}

/* Whether every window end of this node fits in 64 bits. */
bool window_fits()
{
    int64_t largest = seqno_nodemask(nodeid) + (SEQNO_NODE_FACTOR - 1);
    return seqnowindow <= INT64_MAX - largest;
}

void seqno_open_leveldb()
{
    seqno_ldb = kv_open(KV_LEVELDB, "seqno", 0);
}

void seqno_get_from_leveldb()
{
    vbuf_t value;
    vbuf_init0(&value);
    if (kv_get(seqno_ldb, seqno_key, seqno_keylen, &value) == 1 && value.len > 0) {
        xlog(LOG_DEBUG2, "%s: got value `%s' (length %d), current seqno is %" PRId64 "\n", __func__,
             vbuf_tostring(&value), static_cast<int>(value.len), seqno);
        seqno = seqno_read_from_buffer(vbuf_tostring(&value));
    }
    vbuf_freeptr(&value);
}

int seqno_get_from_tokyo()
{
    vbuf_t path;
    vbuf_init0(&path);
    kv_getpath(KV_TC_HASH, seqno_key, &path);
    const std::string file = vbuf_notnull(&path);
    vbuf_freeptr(&path);
    struct stat st {};
    if (stat(file.c_str(), &st) != 0)
        return 0;
    if (seqno_start != -1)
        unlink(file.c_str());
    seqno_tc = kv_open(KV_TC_HASH, seqno_key, 0);
    if (seqno_tc == nullptr)
        return -1;
    vbuf_t value;
    vbuf_init0(&value);
    if (kv_get(seqno_tc, seqno_key, seqno_keylen, &value) == 1) {
        if (value.len == sizeof(int64_t)) {
            int64_t v;
            memcpy(&v, value.ptr, sizeof v);
            seqno = v;
        } else if (value.len == sizeof(int32_t)) {
            int32_t v;
            memcpy(&v, value.ptr, sizeof v);
            seqno = v;
        }
    }
    vbuf_freeptr(&value);
    xlog(LOG_DEBUG, "%s: restored seqno %" PRId64 "\n", __func__, seqno);
    return 0;
}

int64_t seqno_get_from_file(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return 0;
    char line[64] = "";
    int64_t v = fgets(line, sizeof line, f) != nullptr ? seqno_read_from_buffer(line) : 0;
    fclose(f);
    xlog(LOG_DEBUG2, "%s: got seqno %" PRId64 " from `%s'\n", __func__, v, path.c_str());
    return v;
}

/* The plain files of the oldest installations, in the spool directory
 * and in the installation directory. */
void seqno_getold()
{
    if (spooldir != nullptr)
        seqno = seqno_get_from_file(spool_file(seqno_key));
    if (seqno <= 0 && zekdir != nullptr)
        seqno = seqno_get_from_file(std::string(zekdir) + "/" + seqno_key);
}

void seqno_remove_old()
{
    if (spooldir != nullptr)
        unlink(spool_file(seqno_key).c_str());
    if (zekdir != nullptr)
        unlink((std::string(zekdir) + "/" + seqno_key).c_str());
}

bool seqno_file_update(const std::string& text)
{
    std::string line = text + "\n";
    if (pwrite(counter_fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
        return false;
    if (line.size() < counter_len && ftruncate(counter_fd, static_cast<off_t>(line.size())) != 0)
        return false;
    counter_len = line.size();
    return fdatasync(counter_fd) == 0;
}

/* Once LevelDB holds the counter, the Tokyo Cabinet store has served its
 * time. */
void seqno_retire_tokyo()
{
    kv_delete(seqno_tc, seqno_key, seqno_keylen);
    kv_remove_if_empty(seqno_tc);
    kv_close(seqno_tc);
    seqno_tc = nullptr;
}

bool seqno_leveldb_update(const std::string& text)
{
    if (kv_put(seqno_ldb, seqno_key, seqno_keylen, text.data(), text.size()) != 0)
        return false;
    if (seqno_tc != nullptr)
        seqno_retire_tokyo();
    return true;
}

bool seqno_tokyo_update(int64_t value)
{
    return kv_put(seqno_tc, seqno_key, seqno_keylen, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

/* Writes a window end to every open store; false when a store could not
 * take it (the window is then not counted as reserved, and the next id
 * tries again). */
bool seqno_persist(int64_t end)
{
    const std::string text = qe_seqno_build_buf(end);
    bool ok = true;
    if (counter_fd >= 0 && !seqno_file_update(text)) {
        xlog(LOG_ERROR, "%s: could not write seqno %s to `%s': %s\n", __func__, text.c_str(),
             spool_file("seqno2").c_str(), strerror(errno));
        ok = false;
    }
    if (seqno_ldb != nullptr && !seqno_leveldb_update(text))
        ok = false;
    if (seqno_tc != nullptr && !seqno_tokyo_update(end)) {
        xlog(LOG_ERROR, "%s: could not save seqno %s\n", __func__, text.c_str());
        ok = false;
    }
    return ok;
}

int read_nodeid(dynconf3_t* conf)
{
    long v = dynconf3_get_long_value(conf, CONF_NODEID, 0);
    if (v > SEQNO_MAX_NODEID) {
        xlog(LOG_ERROR, "%s: NODEID can not be higher than 8999 => value %d ignored\n", __func__,
             static_cast<int>(v));
        return 0;
    }
    return v < 0 ? 0 : static_cast<int>(v);
}

} // namespace

int qe_seqno_init(dynconf3_t* conf, backend_t backend)
{
    seqnolock = mutex_create2();
    seqno = 0;
    seqno_last = 0;
    stored_end.store(0);
    rounds.store(0);
    round_ns.store(0);
    counter_len = 0;
    use_uuid = 0;
    seqnowindow = dynconf3_get_long_value(conf, CONF_IDWINDOW, 1);
    uuid_wanted = dynconf3_get_long_value(conf, CONF_UUID, 0) != 0 ? 1 : 0;
    nodeid = qe_seqno_get_nodeid(conf);
    if (!window_fits()) {
        xlog(LOG_ERROR, "%s: IDWINDOW %" PRId64 " is too large: the end of a window would pass the largest id\n",
             __func__, seqnowindow);
        return SEQNO_INIT_BAD_WINDOW;
    }

    if (!seqno_init_file() && seqno_start == -1)
        return SEQNO_INIT_DAMAGED;
    if (seqno <= 0 && backend == BACKEND_LEVELDB)
        seqno_open_leveldb();
    if (seqno <= 0 && seqno_get_from_tokyo() != 0)
        return SEQNO_INIT_STORE_FAILED;
    if (seqno_start == -1) {
        if (seqno <= 0 && seqno_ldb != nullptr) {
            seqno_get_from_leveldb();
            if (counter_fd >= 0) {
                kv_close(seqno_ldb);
                seqno_ldb = nullptr;
            }
        }
        if (seqno <= 0)
            seqno_getold();
    } else {
        seqno = seqno_start - 1;
    }
    seqno_remove_old();

    int old = seqno_nodeno(seqno);
    if (old != nodeid) {
        if (old <= 0)
            xlog(LOG_INFO, "%s: NODEID set to %d\n", __func__, nodeid);
        else
            xlog(LOG_INFO, "%s: NODEID changed from %d to %d\n", __func__, old, nodeid);
        seqno = seqno % SEQNO_NODE_FACTOR + seqno_nodemask(nodeid);
    }
    int64_t next = seqno_get_next(seqno);
    xlog(LOG_DEBUG, "%s: next sequence no is %" PRId64 " / 0x%04" PRIx64 " for node %d\n", __func__, next,
         static_cast<uint64_t>(next), nodeid);
    return 0;
}

void qe_seqno_apply_uuid(int schema)
{
    if (uuid_wanted == 0)
        return;
    if (schema < SEQNO_UUID_SCHEMA) {
        xlog(LOG_WARNING,
             "%s: global option UUID requires database schema 46 or later, but the database has schema %d. Please "
             "upgrade the schema or remove the UUID option. The UUID option is now ignored.\n",
             __func__, schema);
        return;
    }
    use_uuid = 1;
}

int qe_seqno_uses_uuid(void)
{
    return use_uuid;
}

int64_t seqno_draw(void)
{
    mutex_guard guard(seqnolock);
    seqno = seqno_get_next(seqno);
    return seqno;
}

/* The first thread that finds its id at or past the window on disk
 * stores a window above every id drawn so far; the threads that come
 * meanwhile wait for it and return when its window covers their ids. A
 * window that could not be stored does not count as reserved: the
 * waiters it was written for return all the same, and the next wait
 * tries again. */
void seqno_await(int64_t id)
{
    if (seqno_covered(id))
        return;
    mutex_guard guard(seqnolock);
    while (id >= seqno_last && seqno_writing)
        pthread_cond_wait(&seqno_stored, &seqnolock->mutex);
    if (id < seqno_last)
        return;
    seqno_writing = true;
    const int64_t end = seqno + seqnowindow;
    guard.unlock();
    if (auto hook = round_hook.load())
        hook();
    const auto began = std::chrono::steady_clock::now();
    const bool stored = seqno_persist(end);
    round_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count(),
                       std::memory_order_relaxed);
    rounds.fetch_add(1, std::memory_order_relaxed);
    guard.lock();
    seqno_writing = false;
    if (stored) {
        seqno_last = end;
        stored_end.store(end, std::memory_order_release);
    }
    pthread_cond_broadcast(&seqno_stored);
}

int seqno_covered(int64_t id)
{
    return id <= 0 || id < stored_end.load(std::memory_order_acquire) || seqnolock == nullptr ? 1 : 0;
}

void seqno_owe(int64_t id)
{
    if (seqno_covered(id) == 0 && id > deferred_max)
        deferred_max = id;
}

int64_t seqno_owed(void) { return deferred_max; }

void seqno_defer(int on)
{
    if (on == 0)
        seqno_await_deferred();
    deferring = on != 0;
}

void seqno_await_deferred(void)
{
    if (deferred_max == 0)
        return;
    seqno_await(deferred_max);
    deferred_max = 0;
}

void seqno_leave_deferred(void) { deferred_max = 0; }

void seqno_raise(int64_t id)
{
    if (seqnolock == nullptr || seqno_nodeno(id) != nodeid)
        return;
    mutex_guard guard(seqnolock);
    if (id > seqno) {
        xlog(LOG_INFO, "%s: the store holds id %" PRId64 ", above the counter %" PRId64 "\n", __func__, id, seqno);
        seqno = id;
    }
}

void seqno_reserve(int n)
{
    reserved_left = 0;
    if (n <= 0 || seqnolock == nullptr)
        return;
    mutex_guard guard(seqnolock);
    reserved_next = seqno_get_next(seqno);
    for (int i = 0; i < n; i++)
        seqno = seqno_get_next(seqno);
    reserved_left = n;
}

namespace {

/* The thread's next reserved id, else the next id of the counter. */
int64_t next_id()
{
    if (reserved_left == 0)
        return seqno_draw();
    const int64_t id = reserved_next;
    reserved_next = seqno_get_next(reserved_next);
    reserved_left--;
    return id;
}

} // namespace

int64_t getseqno2(void)
{
    const int64_t id = next_id();
    /* A reserved id may lie below one the thread took over meanwhile. */
    if (deferring)
        deferred_max = std::max(deferred_max, id);
    else
        seqno_await(id);
    return id;
}

int xgetseqno(int64_t* number, char* text)
{
    int64_t id = getseqno2();
    *number = id;
    if (use_uuid != 0) {
        uuid_t uuid;
        uuid_generate(uuid);
        uuid_unparse_lower(uuid, text);
    } else {
        snprintf(text, SEQNO_TEXT_SIZE, "%" PRId64, id);
    }
    xlog(LOG_DEBUG2, "%s: return id %" PRId64 " / `%s'\n", __func__, id, text);
    return 0;
}

void seqno_round_stats(int64_t* count, int64_t* busy_ns)
{
    *count = rounds.load(std::memory_order_relaxed);
    *busy_ns = round_ns.load(std::memory_order_relaxed);
}

void seqno_set_round_hook(void (*hook)(void)) { round_hook.store(hook); }

void qe_seqno_shutdown(void)
{
    {
        /* The last writer finishes; no id is drawn any more, so the stores
         * take the last id without the lock. */
        mutex_guard guard(seqnolock);
        while (seqno_writing)
            pthread_cond_wait(&seqno_stored, &seqnolock->mutex);
    }
    if (seqno_ldb != nullptr) {
        seqno_leveldb_update(qe_seqno_build_buf(seqno));
        kv_close(seqno_ldb);
        seqno_ldb = nullptr;
    }
    if (seqno_tc != nullptr) {
        seqno_tokyo_update(seqno);
        kv_close(seqno_tc);
        seqno_tc = nullptr;
    }
    if (counter_fd >= 0) {
        close(counter_fd);
        counter_fd = -1;
    }
    mutex_destroy(seqnolock);
    seqnolock = nullptr;
}

int qe_seqno_get_nodeid(dynconf3_t* conf)
{
    return read_nodeid(conf);
}

int get_nodeid(dynconf3_t* conf)
{
    return read_nodeid(conf);
}

int seqno_nodeno(int64_t id)
{
    return static_cast<int>(id / SEQNO_NODE_FACTOR);
}

int64_t seqno_nodemask(int node)
{
    return static_cast<int64_t>(node) * SEQNO_NODE_FACTOR;
}

int64_t seqno_get_next(int64_t current)
{
    return seqno_nodemask(nodeid) + (current + 1) % SEQNO_NODE_FACTOR;
}
