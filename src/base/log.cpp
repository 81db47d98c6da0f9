#include "base/log.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <tcutil.h>
#include <unistd.h>
#include <unordered_map>

#include "base/hooks.h"
#include "base/mem.h"
#include "base/pbuf.h"
#include "base/version.h"
#include "base/zekdir.h"
#include "base/zonetime.h"

int xloglevel = LOG_INFO;
int cc_loglevel = LOG_INFO;
int dlr_loglevel = LOG_INFO;
int sat_loglevel = LOG_INFO;
int debug_enabled = 0;
int profiling_enabled = 0;
int flushlogs = 0;
int flushlogs_forced = 1;
int logyear = 1;
int logstdout = 0;
int log_failed = 0;
rotate_params_t global_rotate_params = {0, 0, 0};
rotate_params_t rotate_params_debug = {0, 0, 0};

namespace {

/* How a facility's lines are written: its file (with ".<name>" for the
 * named ones) and what the prefix carries. */
struct Facility {
    const char* file;
    bool named;
    bool thread_id;
    bool level_name;
};

constexpr Facility kGeneral = {"general", false, true, true};

/* By facility code >> 4; codes without a file of their own write as
 * general. */
constexpr Facility kFacilities[16] = {
    kGeneral,
    {"connector", true, false, true},
    kGeneral,
    {"orphans", false, false, true},
    {"plugin", true, false, true},
    {"pdu", true, false, true},
    kGeneral,
    {"profiling", false, true, false},
    kGeneral,
    {"db", true, true, false},
    {"service", true, true, false},
    {"veltrum", false, true, true},
    {"group", true, true, false},
    kGeneral,
    kGeneral,
    kGeneral,
};

constexpr const char* kLevelNames[] = {"FATAL    ", "CRITICAL ", "ERROR    ", "WARNING  ",
                                       "INFO     ", "DEBUG    ", "DEBUG2   "};
constexpr int kLevelCount = sizeof(kLevelNames) / sizeof(kLevelNames[0]);
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr time_t kReopenAfter = 5;
constexpr size_t kLineInline = 1024;
constexpr int kCaptureLevel = LOG_WARNING;
/* Room for a rotation stamp (YYYYMMDDhhmmss) whatever the year. */
constexpr size_t kStampSize = 32;

/* The facility whose files a line goes to. */
int file_facility(int facility)
{
    facility &= LOGFACILITY_MASK;
    switch (facility) {
    case LOGFACILITY_CONNECTOR:
    case LOGFACILITY_ORPHANS:
    case LOGFACILITY_PLUGIN:
    case LOGFACILITY_PDU:
    case LOGFACILITY_PROFILING:
    case LOGFACILITY_DB:
    case LOGFACILITY_SERVICE:
    case LOGFACILITY_VELTRUM:
    case LOGFACILITY_GROUP:
        return facility;
    default:
        return LOGFACILITY_GENERAL;
    }
}

const Facility& facility_of(int facility) { return kFacilities[(facility & LOGFACILITY_MASK) >> 4]; }

enum class DirState { unknown, usable, failed };

/* Module state; everything below is guarded by loglock unless it is an
 * atomic. */
mutex_t* loglock = nullptr;
std::atomic<bool> log_running{false};
TCMAP* logqueues = nullptr;
char* log_dir = nullptr;
DirState dir_state = DirState::unknown;
std::string dir_path;
/* The one file of a program other than the server; empty in the server. */
std::string program_file;
time_t rotated_at = 0;
std::atomic<int> current_gmt_offset{0};
/* Clock seconds from which the global time rotation is due; kept so that
 * each line checks it without taking loglock. */
std::atomic<time_t> rotate_due_at{LONG_MAX};
pbuf_t* savedlogs = nullptr;
pthread_t savedlogs_owner;
/* Whether a capture runs, so that a severe line takes loglock only then. */
std::atomic<bool> capturing{false};
/* Bumped whenever the families are freed: the threads' own tables of
 * families (below) are then stale. */
std::atomic<unsigned> families_generation{0};
/* The families this thread has written to, by queue_key, so that a line
 * finds its family without loglock. Families live until logserver_free. */
struct FamilyCache {
    unsigned generation = 0;
    std::unordered_map<std::string, logqueue_t*> families;
};
thread_local FamilyCache family_cache;

/* A copy of the global rotation settings that lines read without
 * loglock: a writer (under loglock) makes seq odd, stores, makes it even
 * again; a reader retries until it saw one even seq around its reads.
 * Every access is sequentially consistent, so the reads of the fields
 * cannot move outside the two reads of seq without fences (which the
 * thread sanitizer cannot follow); writes are rare and reads on this
 * machine's processors cost no more than plain loads. */
struct RotationCopy {
    std::atomic<unsigned> seq{0};
    std::atomic<int> main_secs{0}, debug_secs{0}, main_count{0}, debug_count{0};
    std::atomic<off_t> main_size{0}, debug_size{0};
};
RotationCopy rotation_copy;

/* Under loglock (or before the service runs): publishes the globals. */
void publish_rotation()
{
    rotation_copy.seq.fetch_add(1);
    rotation_copy.main_secs.store(global_rotate_params.secs);
    rotation_copy.main_size.store(global_rotate_params.size);
    rotation_copy.main_count.store(global_rotate_params.count);
    rotation_copy.debug_secs.store(rotate_params_debug.secs);
    rotation_copy.debug_size.store(rotate_params_debug.size);
    rotation_copy.debug_count.store(rotate_params_debug.count);
    rotation_copy.seq.fetch_add(1);
}

/* The global settings as one consistent pair. */
void read_rotation(rotate_params_t* main, rotate_params_t* debug)
{
    for (;;) {
        unsigned before = rotation_copy.seq.load();
        *main = {rotation_copy.main_secs.load(), rotation_copy.main_size.load(), rotation_copy.main_count.load()};
        *debug = {rotation_copy.debug_secs.load(), rotation_copy.debug_size.load(), rotation_copy.debug_count.load()};
        if ((before & 1) == 0 && rotation_copy.seq.load() == before)
            return;
    }
}
log_hooks_t installed_hooks = {};
/* The stamp of the time rotation this thread is running, for the walks. */
thread_local char walk_stamp[kStampSize];
thread_local time_t walk_rotated_at;

int gmt_offset_of(time_t now)
{
    struct tm tm;
    localtime_r(&now, &tm);
    return static_cast<int>(tm.tm_gmtoff);
}

/* Under loglock, after rotated_at, the offset or the period changed. */
void update_rotate_due()
{
    int secs = global_rotate_params.secs;
    if (secs <= 0) {
        rotate_due_at.store(LONG_MAX, std::memory_order_relaxed);
        return;
    }
    time_t period_end = (rotated_at / secs + 1) * secs;
    rotate_due_at.store(period_end - current_gmt_offset.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

/* The local start of the period holding local, as YYYYMMDDhhmmss, cut to
 * YYYYMMDD for periods of a day or more. */
void period_stamp(time_t local, int secs, char* out, size_t size)
{
    time_t start = local - local % secs;
    struct tm tm;
    gmtime_r(&start, &tm);
    if (secs >= 86400)
        std::snprintf(out, size, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    else
        std::snprintf(out, size, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
}

/* A line being built: 1024 bytes inline, on the heap beyond that. */
class LineBuffer {
public:
    LineBuffer() { inline_[0] = '\0'; }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer()
    {
        if (heap_)
            zek_free(heap_);
    }

    void append(const char* s, size_t n)
    {
        reserve(n);
        std::memcpy(data() + len_, s, n);
        len_ += n;
        data()[len_] = '\0';
    }
    void append(const char* s) { append(s, std::strlen(s)); }

    void appendf(const char* fmt, va_list ap)
    {
        va_list again;
        va_copy(again, ap);
        int n = std::vsnprintf(data() + len_, capacity_ - len_, fmt, ap);
        if (n < 0) {
            va_end(again);
            return;
        }
        if (static_cast<size_t>(n) >= capacity_ - len_) {
            reserve(static_cast<size_t>(n));
            std::vsnprintf(data() + len_, capacity_ - len_, fmt, again);
        }
        va_end(again);
        len_ += static_cast<size_t>(n);
    }

    char* data() { return heap_ ? heap_ : inline_; }
    size_t size() const { return len_; }

private:
    void reserve(size_t n)
    {
        if (len_ + n + 1 <= capacity_)
            return;
        size_t want = len_ + n + 1;
        char* bigger = static_cast<char*>(zek_malloc(want));
        std::memcpy(bigger, data(), len_ + 1);
        if (heap_)
            zek_free(heap_);
        heap_ = bigger;
        capacity_ = want;
    }

    char inline_[kLineInline];
    char* heap_ = nullptr;
    size_t len_ = 0;
    size_t capacity_ = kLineInline;
};

void append_thread_id(LineBuffer& line)
{
    constexpr char kHex[] = "0123456789ABCDEF";
    pthread_t self = pthread_self();
    unsigned char bytes[sizeof(self)];
    std::memcpy(bytes, &self, sizeof(self));
    char text[2 * sizeof(self) + 3];
    size_t n = 0;
    text[n++] = '|';
    for (unsigned char b : bytes) {
        text[n++] = kHex[b >> 4];
        text[n++] = kHex[b & 0x0F];
    }
    text[n++] = '|';
    text[n++] = ' ';
    line.append(text, n);
}

/* The log directory, derived and checked once; empty when unusable. */
const std::string& log_directory()
{
    if (dir_state != DirState::unknown)
        return dir_path;
    /* Lines may come before the server has set zekdir. */
    char* home = zekdir ? xstrdup(zekdir) : zekdir_init();
    if (!log_dir)
        dir_path = std::string(home) + "/log";
    else if (log_dir[0] == '/')
        dir_path = log_dir;
    else
        dir_path = std::string(home) + "/" + log_dir;
    zek_free(home);
    struct stat st;
    if (stat(dir_path.c_str(), &st) != 0 && mkdir(dir_path.c_str(), 0700) != 0) {
        std::fprintf(stderr, "%s: Can't create log directory `%s'\n", "log_getfilename", dir_path.c_str());
        dir_state = DirState::failed;
        dir_path.clear();
        return dir_path;
    }
    std::string probe = dir_path + "/testXXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0) {
        std::fprintf(stderr, "%s: Can't create files in the log directory `%s'\n", "log_getfilename",
                     dir_path.c_str());
        dir_state = DirState::failed;
        dir_path.clear();
        return dir_path;
    }
    close(fd);
    unlink(probe.c_str());
    dir_state = DirState::usable;
    return dir_path;
}

/* dir/file, the directory cut when the path would pass LOG_PATH_MAX. */
char* log_path(const std::string& dir, const std::string& file)
{
    std::string d = dir;
    if (d.size() + 1 + file.size() > LOG_PATH_MAX)
        d.resize(file.size() + 1 < LOG_PATH_MAX ? LOG_PATH_MAX - 1 - file.size() : 0);
    std::string path = d + "/" + file;
    if (path.size() > LOG_PATH_MAX)
        path.resize(LOG_PATH_MAX);
    return xstrdup(path.c_str());
}

/* Under loglock: names the files of a new queue. */
void log_getfilename(logqueue_t* q)
{
    const std::string& dir = log_directory();
    if (dir.empty())
        return;
    if (!program_file.empty()) {
        q->logfile = log_path(dir, program_file);
        if (q->facility == LOGFACILITY_GENERAL)
            q->logfile2 = log_path(dir, program_file + ".debug");
        return;
    }
    const Facility& f = facility_of(q->facility);
    std::string file = f.file;
    if (f.named && q->arg) {
        file += '.';
        file += q->arg;
    }
    q->logfile = log_path(dir, file);
    if (q->facility == LOGFACILITY_GENERAL)
        q->logfile2 = log_path(dir, "debug");
}

std::string queue_key(int facility, const char* name)
{
    std::string key(1, static_cast<char>(facility >> 4));
    if (facility_of(facility).named && name)
        key += name;
    return key;
}

/* Under loglock: the queue of a facility and name, made on first use. */
logqueue_t* logqueue_get(int facility, const char* name)
{
    std::string key = queue_key(facility, name);
    int size = 0;
    const void* found = tcmapget(logqueues, key.data(), static_cast<int>(key.size()), &size);
    if (found && size == sizeof(logqueue_t*)) {
        logqueue_t* q;
        std::memcpy(&q, found, sizeof(q));
        return q;
    }
    auto* q = static_cast<logqueue_t*>(zek_calloc(1, sizeof(logqueue_t)));
    q->facility = facility;
    q->arg = facility_of(facility).named && name ? xstrdup(name) : nullptr;
    q->lock = mutex_create2();
    log_getfilename(q);
    tcmapput(logqueues, key.data(), static_cast<int>(key.size()), &q, sizeof(q));
    return q;
}

void logqueue_close(logqueue_t* q)
{
    if (q->fp) {
        std::fclose(q->fp);
        q->fp = nullptr;
    }
    if (q->fp2) {
        std::fclose(q->fp2);
        q->fp2 = nullptr;
    }
}

void logqueue_free(logqueue_t* q)
{
    logqueue_close(q);
    zek_free(q->arg);
    zek_free(q->logfile);
    zek_free(q->logfile2);
    mutex_destroy(q->lock);
    zek_free(q);
}

/* Under the queue lock: opens the files a line at level needs. */
bool logqueue_open(logqueue_t* q, time_t now, int level)
{
    if (now - q->opened_at > kReopenAfter)
        logqueue_close(q);
    if (!q->logfile)
        return false;
    if (!q->fp && !(q->fp = std::fopen(q->logfile, "a")))
        return false;
    if (q->facility == LOGFACILITY_GENERAL) {
        if (level == LOG_DEBUG || level == LOG_DEBUG2)
            ZEK_RELAXED_STORE(debug_enabled, 1);
        if (ZEK_RELAXED_LOAD(debug_enabled)) {
            if (!q->logfile2)
                return false;
            if (!q->fp2 && !(q->fp2 = std::fopen(q->logfile2, "a")))
                return false;
        }
    }
    q->opened_at = now;
    q->lastwrite_at = 0;
    q->lastflush_at = 0;
    return true;
}

void write_file(FILE* fp, const char* line, size_t len)
{
    if (std::fwrite(line, 1, len, fp) != len)
        ZEK_RELAXED_STORE(log_failed, 1);
    if ((ZEK_RELAXED_LOAD(flushlogs) || ZEK_RELAXED_LOAD(flushlogs_forced)) && std::fflush(fp) != 0)
        ZEK_RELAXED_STORE(log_failed, 1);
}

/* Moves file to its numbered copies: file.count goes, file.n becomes
 * file.n+1, file becomes file.1 (file.0 with a count of 0). */
void shift_copies(const char* file, int count)
{
    if (count < 0)
        count = 0;
    std::string base = file;
    std::remove((base + "." + std::to_string(count)).c_str());
    for (int n = count - 1; n >= 1; n--)
        std::rename((base + "." + std::to_string(n)).c_str(), (base + "." + std::to_string(n + 1)).c_str());
    std::rename(file, (base + "." + std::to_string(count > 0 ? 1 : 0)).c_str());
}

bool over_size(FILE* fp, off_t size)
{
    if (!fp || size <= 0)
        return false;
    off_t at = ftello(fp);
    return at > size;
}

/* The rotation settings of one line, taken under loglock so that a
 * refresh never changes them half-way. */
struct Rotation {
    rotate_params_t main;  /* size rotation of the main file */
    rotate_params_t debug; /* size rotation of the "debug" file */
    int period;            /* the family's own time period, else the global */
};

/* own is the caller's parameters, when they apply. */
Rotation rotation_of(const rotate_params_t* own)
{
    rotate_params_t global;
    Rotation r;
    read_rotation(&global, &r.debug);
    r.main = own && own->size > 0 ? *own : global;
    r.period = own && own->secs > 0 ? own->secs : global.secs;
    return r;
}

/* Under the queue lock, after a line was written: the size rotation.
 * True when a file rotated. */
bool log_rotate(logqueue_t* q, const Rotation& r, time_t now)
{
    if (now <= q->sized_at)
        return false;
    bool main_over = over_size(q->fp, r.main.size);
    bool debug_over = q->logfile2 && over_size(q->fp2, r.debug.size);
    if (!main_over && !debug_over)
        return false;
    logqueue_close(q);
    if (main_over)
        shift_copies(q->logfile, r.main.count);
    if (debug_over)
        shift_copies(q->logfile2, r.debug.count);
    q->sized_at = now;
    return true;
}

/* Under the queue lock: moves the family's files to <file>.<stamp>. */
void rotate_family_bytime(logqueue_t* q, const char* stamp)
{
    logqueue_close(q);
    if (q->logfile)
        std::rename(q->logfile, (std::string(q->logfile) + "." + stamp).c_str());
    if (q->logfile2)
        std::rename(q->logfile2, (std::string(q->logfile2) + "." + stamp).c_str());
    q->opened_at = 0;
}

/* Under loglock: time-rotates the family, found or made. */
void rotate_queue_bytime(int facility, const char* name, const char* stamp, time_t at)
{
    logqueue_t* q = logqueue_get(facility, name);
    mutex_guard guard(q->lock);
    q->rotated_at = at;
    rotate_family_bytime(q, stamp);
}

/* The rotation a walk asks for, with the stamp of this thread's run. */
void rotate_walked(int facility, const char* name)
{
    if (!log_running.load(std::memory_order_acquire))
        return;
    facility &= LOGFACILITY_MASK;
    if (facility == LOGFACILITY_SERVICE)
        return;
    mutex_guard guard(loglock);
    rotate_queue_bytime(facility, name, walk_stamp, walk_rotated_at);
}

/* The global time rotation, due from rotate_due_at on. The families of
 * the service itself rotate under loglock; the installed walks run
 * after it is released. */
void log_rotate_bytime(time_t now)
{
    if (now < rotate_due_at.load(std::memory_order_relaxed))
        return;
    mutex_guard guard(loglock);
    int secs = global_rotate_params.secs;
    time_t local = now + current_gmt_offset.load(std::memory_order_relaxed);
    if (secs <= 0 || local / secs <= rotated_at / secs)
        return;
    char stamp[kStampSize];
    period_stamp(rotated_at, secs, stamp, sizeof(stamp));
    rotated_at = local;
    current_gmt_offset.store(gmt_offset_of(now), std::memory_order_relaxed);
    update_rotate_due();
    for (int facility : {LOGFACILITY_GENERAL, LOGFACILITY_ORPHANS, LOGFACILITY_PROFILING, LOGFACILITY_VELTRUM})
        rotate_queue_bytime(facility, nullptr, stamp, rotated_at);
    log_hooks_t walks = installed_hooks;
    std::memcpy(walk_stamp, stamp, sizeof(stamp));
    walk_rotated_at = rotated_at;
    guard.unlock();
    for (log_rotate_walk_t walk : {walks.rotate_connectors, walks.rotate_plugins, walks.rotate_databases})
        if (walk)
            walk(rotate_walked);
}

/* Under the queue lock: the time rotation of one connector's family by
 * its own period (the global one when it has none). */
void rotate_own_period(logqueue_t* q, int secs, time_t now)
{
    if (secs <= 0)
        return;
    time_t local = now + current_gmt_offset.load(std::memory_order_relaxed);
    if (q->rotated_at == 0) {
        q->rotated_at = local;
        return;
    }
    if (local / secs <= q->rotated_at / secs)
        return;
    char stamp[kStampSize];
    period_stamp(q->rotated_at, secs, stamp, sizeof(stamp));
    q->rotated_at = local;
    rotate_family_bytime(q, stamp);
}

/* What to do with one admitted line. */
struct LineTarget {
    int level;
    int facility;                  /* the facility of its files */
    const char* name;              /* for the named facilities */
    const rotate_params_t* params; /* the caller's rotation parameters */
    bool capture;
    bool own_period;               /* check the family's own time rotation */
};

/* Keeps the text of a severe line for the capture that this thread runs. */
void capture_line(const char* text)
{
    if (!capturing.load(std::memory_order_relaxed))
        return;
    mutex_guard guard(loglock);
    if (!savedlogs || !pthread_equal(savedlogs_owner, pthread_self()))
        return;
    pbuf_append(savedlogs, xstrdup(text));
}

/* The family of a line: from this thread's table, else (taking loglock)
 * found or made. */
logqueue_t* family_of(int facility, const char* name)
{
    FamilyCache& cache = family_cache;
    unsigned generation = families_generation.load(std::memory_order_acquire);
    if (cache.generation != generation) {
        cache.families.clear();
        cache.generation = generation;
    }
    std::string key = queue_key(facility, name);
    auto it = cache.families.find(key);
    if (it != cache.families.end())
        return it->second;
    logqueue_t* q;
    {
        mutex_guard guard(loglock);
        q = logqueue_get(facility, name);
    }
    cache.families.emplace(std::move(key), q);
    return q;
}

/* Writes one line to its queue, holding only the lock of its family;
 * true when a general file rotated by size. */
bool write_to_queue(const LineTarget& target, LineBuffer& line, size_t text_at, time_t now)
{
    if (target.capture && target.level <= kCaptureLevel)
        capture_line(line.data() + text_at);
    logqueue_t* q = family_of(target.facility, target.name);
    Rotation rotation = rotation_of(target.params);
    mutex_guard guard(q->lock);
    bool general_rotated = false;
    if (target.own_period)
        rotate_own_period(q, rotation.period, now);
    if (logqueue_open(q, now, target.level)) {
        if (q->facility == LOGFACILITY_GENERAL) {
            if (ZEK_RELAXED_LOAD(debug_enabled) && q->fp2)
                write_file(q->fp2, line.data(), line.size());
            if (target.level <= LOG_INFO)
                write_file(q->fp, line.data(), line.size());
        } else {
            write_file(q->fp, line.data(), line.size());
        }
        q->lastwrite_at = now;
        general_rotated = log_rotate(q, rotation, now) && q->facility == LOGFACILITY_GENERAL;
    }
    return general_rotated;
}

void announce_version()
{
    char version[VERSION_BUFSIZE];
    xlog(LOG_INFO, "zekd running (version %s, %s)\n", version_get(version, ZEK_RELEASE), version_getos());
}

void write_line(const LineTarget& target, const char* fmt, va_list ap)
{
    if (!log_running.load(std::memory_order_acquire))
        return;
    LineBuffer line;
    char stamp[LOG_TIMESTAMP_SIZE];
    time_t now;
    int n = log_gettime(stamp, &now);
    line.append(stamp, static_cast<size_t>(n - 1));
    line.append(" ", 1);
    log_rotate_bytime(now);
    const Facility& f = facility_of(target.facility);
    if (f.thread_id)
        append_thread_id(line);
    if (f.level_name && target.level < kLevelCount)
        line.append(kLevelNames[target.level]);
    size_t text_at = line.size();
    line.appendf(fmt, ap);
    if (ZEK_RELAXED_LOAD(logstdout)) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (write_to_queue(target, line, text_at, now))
        announce_version();
}

bool is_dlr_or_sat(int flags, int level)
{
    int facility = flags & LOGFACILITY_MASK;
    return (facility == LOGFACILITY_DLR && level <= ZEK_RELAXED_LOAD(dlr_loglevel)) ||
           (facility == LOGFACILITY_SAT && level <= ZEK_RELAXED_LOAD(sat_loglevel));
}

/* Rotation parameters apply to the connector and PDU files only, and
 * only when they set a size or a period. */
const rotate_params_t* own_params(int facility, const rotate_params_t* params)
{
    if (facility != LOGFACILITY_CONNECTOR && facility != LOGFACILITY_PDU)
        return nullptr;
    if (!params || (params->size <= 0 && params->secs <= 0))
        return nullptr;
    return params;
}

void write_cb3(xlog_callback_t callback, const void* obj, const char* name, rotate_params_t* rotate_params,
               int flags, const char* fmt, va_list ap)
{
    if (callback && callback(obj, flags) != 1)
        return;
    int facility = file_facility(flags);
    LineTarget target = {flags & LOGLEVEL_MASK, facility, name, own_params(facility, rotate_params), true,
                     facility == LOGFACILITY_PDU};
    write_line(target, fmt, ap);
}

}  // namespace

void xlog(int flags, const char* fmt, ...)
{
    int level = flags & LOGLEVEL_MASK;
    int facility = flags & LOGFACILITY_MASK;
    bool admitted;
    switch (facility) {
    case LOGFACILITY_DLR:
        admitted = level <= ZEK_RELAXED_LOAD(dlr_loglevel);
        break;
    case LOGFACILITY_SAT:
        admitted = level <= ZEK_RELAXED_LOAD(sat_loglevel);
        break;
    case LOGFACILITY_PROFILING:
        admitted = ZEK_RELAXED_LOAD(profiling_enabled);
        break;
    default:
        admitted = level <= ZEK_RELAXED_LOAD(xloglevel);
        break;
    }
    if (!admitted)
        return;
    LineTarget target = {level, file_facility(facility), nullptr, nullptr, true, false};
    va_list ap;
    va_start(ap, fmt);
    write_line(target, fmt, ap);
    va_end(ap);
}

void xlog_cb(xlog_callback_t callback, const void* obj, rotate_params_t* rotate_params, int flags, const char* fmt,
             ...)
{
    int level = flags & LOGLEVEL_MASK;
    if (!(callback && callback(obj, flags) == 1) && !is_dlr_or_sat(flags, level))
        return;
    int facility = file_facility(flags);
    LineTarget target = {level, facility, nullptr, own_params(facility, rotate_params), true, false};
    va_list ap;
    va_start(ap, fmt);
    write_line(target, fmt, ap);
    va_end(ap);
}

void xlog_cb2(xlog_callback_t callback, const void* obj, const char* name, int flags, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_cb3(callback, obj, name, nullptr, flags, fmt, ap);
    va_end(ap);
}

void xlog_cb3(xlog_callback_t callback, const void* obj, const char* name, rotate_params_t* rotate_params, int flags,
              const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_cb3(callback, obj, name, rotate_params, flags, fmt, ap);
    va_end(ap);
}

void xlog_group(const vbuf_t* name, const char* fmt, ...)
{
    LineTarget target = {LOG_INFO, LOGFACILITY_GROUP, vbuf_notnull(name), nullptr, false, false};
    va_list ap;
    va_start(ap, fmt);
    write_line(target, fmt, ap);
    va_end(ap);
}

void xlogconnector(int flag, const char* name, rotate_params_t* rotate_params, const char* outstr, time_t now)
{
    if (!outstr || !log_running.load(std::memory_order_acquire))
        return;
    size_t len = std::strlen(outstr);
    if (ZEK_RELAXED_LOAD(logstdout)) {
        std::fwrite(outstr, 1, len, stdout);
        std::fflush(stdout);
    }
    log_rotate_bytime(now);
    int facility = file_facility(flag);
    const rotate_params_t* params = own_params(facility, rotate_params);
    logqueue_t* q = family_of(facility, name);
    Rotation rotation = rotation_of(params);
    mutex_guard guard(q->lock);
    rotate_own_period(q, rotation.period, now);
    if (logqueue_open(q, now, flag & LOGLEVEL_MASK)) {
        write_file(q->fp, outstr, len);
        q->lastwrite_at = now;
        log_rotate(q, rotation, now);
    }
}

int log_gettime(char* ptr, time_t* now)
{
    time_t secs;
    int usecs;
    xgettime2(&secs, &usecs);
    if (now)
        *now = secs;
    if (!ptr)
        return 0;
    struct tm tm;
    time_localtime(secs, &tm);
    int n;
    if (ZEK_RELAXED_LOAD(logyear))
        n = std::snprintf(ptr, LOG_TIMESTAMP_SIZE, "%04d-%02d-%02d %02d:%02d:%02d.%06d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, usecs);
    else
        n = std::snprintf(ptr, LOG_TIMESTAMP_SIZE, "%s %2d %02d:%02d:%02d.%06d", kMonths[tm.tm_mon], tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec, usecs);
    return n + 1;
}

void log_capture(void)
{
    if (!log_running.load(std::memory_order_acquire))
        return;
    pbuf_t* fresh = pbuf_create(LOG_CAPTURE_SIZE, 0, nullptr);
    pbuf_t* old;
    {
        mutex_guard guard(loglock);
        old = savedlogs;
        savedlogs = fresh;
        savedlogs_owner = pthread_self();
        capturing.store(true, std::memory_order_relaxed);
    }
    pbuf_free(old);
}

pbuf_t* log_get_captured(void)
{
    if (!log_running.load(std::memory_order_acquire))
        return nullptr;
    mutex_guard guard(loglock);
    pbuf_t* list = nullptr;
    if (savedlogs && pthread_equal(savedlogs_owner, pthread_self())) {
        list = savedlogs;
        savedlogs = nullptr;
        capturing.store(false, std::memory_order_relaxed);
    }
    return list;
}

void logserver_alloc(void)
{
    if (log_running.load(std::memory_order_acquire))
        return;
    loglock = mutex_create2();
    logqueues = tcmapnew();
    const char* dir = std::getenv("ZEKLOGDIR");
    log_dir = dir ? xstrdup(dir) : nullptr;
    dir_state = DirState::unknown;
    dir_path.clear();
    time_t now = xgetsecs2("logserver_alloc");
    current_gmt_offset.store(gmt_offset_of(now), std::memory_order_relaxed);
    rotated_at = now + current_gmt_offset.load(std::memory_order_relaxed);
    update_rotate_due();
    publish_rotation();
    savedlogs = nullptr;
    capturing.store(false, std::memory_order_relaxed);
    log_running.store(true, std::memory_order_release);
}

void log_set_program(const char* name)
{
    program_file = name != nullptr ? name : "";
}

void logserver_free(void)
{
    if (!log_running.exchange(false, std::memory_order_acq_rel))
        return;
    {
        mutex_guard guard(loglock);
        tcmapiterinit(logqueues);
        int size = 0;
        while (const void* key = tcmapiternext(logqueues, &size)) {
            const void* value = tcmapiterval(key, &size);
            logqueue_t* q;
            std::memcpy(&q, value, sizeof(q));
            logqueue_free(q);
        }
        tcmapdel(logqueues);
        logqueues = nullptr;
        families_generation.fetch_add(1, std::memory_order_release);
        pbuf_free(savedlogs);
        savedlogs = nullptr;
        zek_free(log_dir);
        log_dir = nullptr;
        dir_path.clear();
    }
    mutex_destroy(loglock);
    loglock = nullptr;
}

int getloglevelfromstr(const char* str)
{
    if (!str)
        return -1;
    xlog(LOG_DEBUG, "Parsing log level `%s'\n", str);
    static constexpr struct {
        const char* name;
        int level;
    } kNames[] = {{"DEBUG2", LOG_DEBUG2}, {"DEBUG", LOG_DEBUG},       {"INFO", LOG_INFO},
                  {"WARNING", LOG_WARNING}, {"ERROR", LOG_ERROR}, {"CRITICAL", LOG_CRITICAL}};
    for (const auto& n : kNames)
        if (std::strcmp(str, n.name) == 0)
            return n.level;
    return LOG_WARNING;
}

void log_enable_flushlogs(void) { ZEK_RELAXED_STORE(flushlogs_forced, 0); }

void logserver_flush(void)
{
    xlog(LOG_DEBUG, "%s: enter\n", __func__);
    if (!log_running.load(std::memory_order_acquire))
        return;
    time_t now = xgetsecs2(__func__);
    {
        mutex_guard guard(loglock);
        tcmapiterinit(logqueues);
        int size = 0;
        while (const void* key = tcmapiternext(logqueues, &size)) {
            logqueue_t* q;
            std::memcpy(&q, tcmapiterval(key, &size), sizeof(q));
            mutex_guard queue_guard(q->lock);
            if (q->fp && std::fflush(q->fp) != 0)
                ZEK_RELAXED_STORE(log_failed, 1);
            if (q->fp2 && std::fflush(q->fp2) != 0)
                ZEK_RELAXED_STORE(log_failed, 1);
            q->lastflush_at = now;
        }
    }
    log_rotate_bytime(now);
}

void log_set_rotate_params(const rotate_params_t* global, const rotate_params_t* debug)
{
    if (!log_running.load(std::memory_order_acquire)) {
        if (global)
            global_rotate_params = *global;
        if (debug)
            rotate_params_debug = *debug;
        publish_rotation();
        return;
    }
    mutex_guard guard(loglock);
    if (global)
        global_rotate_params = *global;
    if (debug)
        rotate_params_debug = *debug;
    publish_rotation();
    update_rotate_due();
}

void log_set_debug_enabled(int enabled) { ZEK_RELAXED_STORE(debug_enabled, enabled); }

void log_hooks_install(const log_hooks_t* hooks)
{
    mutex_guard guard(log_running.load(std::memory_order_acquire) ? loglock : nullptr);
    hooks_install(installed_hooks, hooks);
}

const log_hooks_t* log_get_hooks(void) { return &installed_hooks; }
