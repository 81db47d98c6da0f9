/*
 * Loads stored spool files at start-up, removes stale ones at intervals and picks the names of new
 * ones. One recursive walker, persist_recurse2, serves loading and cleaning; they differ in the
 * callbacks set in persistinfo_t. Loading hands files to the installed hooks, cleaning deletes by
 * age. A tree of dirinfo_t nodes under roots counts the files per directory: loading and naming
 * raise a count, dirinfo_unlink lowers it. dirinfo_init has to run first, or files load uncounted
 * and no new name can be made. The append and parse helpers share one "key: value" line format.
 */
#include "daemon/spool.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "daemon/zekdrecord.h"
#include "model/spooldir.h"

namespace {

// Entries are null until installed; each use tests for that, so a layer that is absent is skipped.
spool_hooks_t hooks = {};

// Directory levels between a kind's directory and its files, as in qe/000/000/000/qe-00000007.dat.
constexpr int kLevels = 3;
// Ages are in seconds: 10 days here, then 31 days, 3 days on top of the longest pool lifetime, and
// one hour.
constexpr time_t kQeAge = 864000;
constexpr time_t kDlrInAge = 2678400;
constexpr time_t kSatExtra = 259200;
constexpr time_t kEmptyDirAge = 3600;

// Indexed by dirinfobase_t, as roots is, so the order here must match that enum.
const char* const kKindDirs[] = {"qe", "dlr", "sat", "kwsession", "trans"};
constexpr int kKinds = sizeof kKindDirs / sizeof kKindDirs[0];

dirinfo_t* roots[kKinds] = {};
time_t (*clock_fn)(void) = nullptr;
// 0 means no cleaning has run yet, which lets the next call through at once.
time_t last_cleanup = 0;

time_t now() { return clock_fn != nullptr ? clock_fn() : time(nullptr); }

bool ends_with(std::string_view s, std::string_view tail)
{
    // The size test comes first: without it the subtraction would wrap and substr would throw.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

std::string_view last_name(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool all_digits(std::string_view s)
{
    // An empty name must not pass as number 0.
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

/* The number two characters after a key's start, automatic base; false
 * when no digits follow. */
bool parse_number(const char* line, const char* key, int64_t* value)
{
    size_t n = std::strlen(key);
    // The colon test keeps key "id" from matching a line "idx: 5".
    if (std::strncmp(line, key, n) != 0 || line[n] != ':')
        return false;
    const char* start = line + n + 2;
    // A line that ends at its colon, such as "id:", stops here, before strtoll could read beyond
    // the terminating NUL.
    if (std::strlen(line) < n + 2)
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 follows C prefixes: "0x10" gives 16 and "010" gives 8. Text after the digits is
    // ignored.
    long long v = std::strtoll(start, &end, 0);
    if (end == start || errno == ERANGE)
        return false;
    *value = v;
    return true;
}

void append_line(vbuf_t* buf, const char* key, const char* value)
{
    vbuf_append(buf, key);
    vbuf_append(buf, ": ");
    vbuf_append(buf, value);
    vbuf_append(buf, "\n");
}

/* The per-directory marks of the cleaning walk: set at entering, cleared
 * by any entry. */
std::vector<int> empty_marks;

// Keeps filetype, level and dirinfo in step with the walk. With PI_NONE it looks for a directory
// that starts a kind; inside one it only goes a level deeper. Entering qe gives level 1 and the qe
// root, entering qe/003 gives level 2 and child 3.
int persist_load_pre(persistinfo_t* info, const char* path)
{
    xlog(LOG_DEBUG2, "%s: descending into %s, filetype=%d, level=%d\n", __func__, path, info->filetype, info->level);
    std::string_view p(path);
    if (info->filetype != PI_NONE) {
        info->level++;
        if (info->dirinfo != nullptr)
            info->dirinfo = dirinfo_getchild(info->dirinfo, std::string(last_name(p)).c_str());
        return 0;
    }
    size_t sat = p.find("/sat/");
    // Matches a pool directory directly below sat, such as spool/sat/news, but not sat itself,
    // which stays PI_NONE.
    if (sat != std::string_view::npos && sat + 5 < p.size() && p.find('/', sat + 5) == std::string_view::npos) {
        std::string pool(p.substr(sat + 5));
        info->satpool = hooks.satpool_find != nullptr ? hooks.satpool_find(pool.c_str()) : nullptr;
        info->filetype = PI_SAT;
        info->level = 1;
        // Pool files are not counted in a node; the functions that take a node accept NULL.
        info->dirinfo = nullptr;
        return 0;
    }
    static constexpr struct {
        std::string_view tail;
        persist_file_t type;
        int kind;
    } kTails[] = {{"/qe", PI_QE, DIRINFO_BASE_QE},
                  {"/dlr", PI_DLR, DIRINFO_BASE_DLR},
                  {"/kwsession", PI_KWSESSION, DIRINFO_BASE_KWSESSION},
                  {"/leveldb", PI_LEVELDB, -1}};
    // Directories such as dlr_in and trans match no tail and keep PI_NONE with a null node.
    // Cleaning still works there, as it goes by file age alone.
    for (const auto& t : kTails) {
        if (ends_with(p, t.tail)) {
            info->filetype = t.type;
            info->level = 1;
            info->dirinfo = t.kind >= 0 ? dirinfo_find(static_cast<dirinfobase_t>(t.kind)) : nullptr;
            break;
        }
    }
    return 0;
}

void persist_load_file(const char* path, const char* name, persistinfo_t* info)
{
    xlog(LOG_DEBUG2, "%s: checking %s (name part `%s'), filetype %d, level %d\n", __func__, path, name,
         info->filetype, info->level);
    persist_file_t type = info->filetype;
    // Outside a known directory the name prefix decides. Only the local copy changes, so the next
    // file is judged afresh.
    if (type == PI_NONE) {
        if (starts_with(name, "qe-"))
            type = PI_QE;
        else if (starts_with(name, "dlr-"))
            type = PI_DLR;
    }
    // Counted before the kind is looked at, so body files and files without a reader take up room
    // in the directory too.
    dirinfo_addchild(info->dirinfo);
    std::string full = std::string(path) + "/" + name;
    switch (type) {
    case PI_QE:
        // Body files are not handed to the queue reader as entries of their own.
        if (starts_with(name, "body-"))
            return;
        if (hooks.queues_loadfile != nullptr)
            info->nentries += hooks.queues_loadfile(path, name, info->dirinfo);
        else
            xlog(LOG_INFO, "%s: no reader for queue file %s, kept\n", __func__, full.c_str());
        return;
    case PI_DLR:
        if (hooks.dlr_load != nullptr)
            hooks.dlr_load(full.c_str(), info->dirinfo);
        return;
    case PI_SAT:
        if (hooks.satentry_load != nullptr)
            hooks.satentry_load(info->satpool, full.c_str(), info->now);
        return;
    case PI_KWSESSION:
        if (hooks.kwsession_load != nullptr)
            hooks.kwsession_load(full.c_str(), info->dirinfo);
        return;
    default:
        return;
    }
}

// Undoes one step of persist_load_pre. Leaving qe/003 goes from level 2 to 1 and back to the qe
// root; leaving qe reaches 0 and PI_NONE, so the next sibling is matched from scratch.
void persist_load_post(const char* path, persistinfo_t* info, int /*result*/)
{
    xlog(LOG_DEBUG2, "%s: done with %s, type %d, level %d\n", __func__, path, info->filetype, info->level);
    if (info->filetype == PI_NONE)
        return;
    if (--info->level <= 0) {
        info->level = 0;
        info->filetype = PI_NONE;
        info->satpool = nullptr;
    }
    // A root has no parent, so leaving a kind's directory ends with a null node.
    info->dirinfo = info->dirinfo != nullptr ? info->dirinfo->parent : nullptr;
}

// Pushes this directory's mark and returns its index, which the walker passes back to the entry
// and post callbacks. The load step is reused so that dirinfo names the right node when a file is
// unlinked.
int persist_clean_pre(persistinfo_t* info, const char* path)
{
    empty_marks.push_back(1);
    persist_load_pre(info, path);
    return static_cast<int>(empty_marks.size()) - 1;
}

// Runs for an entry before its file is removed, so a directory emptied by this pass still counts
// as used and can go in a later one.
void persist_clean_entry(persistinfo_t*, int result) { empty_marks[static_cast<size_t>(result)] = 0; }

void persist_clean_file(const char* path, const char* name, persistinfo_t* info)
{
    // A file exactly stalefileage seconds old is kept; one second more and it goes.
    if (!S_ISREG(info->st.st_mode) || info->st.st_mtime + info->stalefileage >= info->now)
        return;
    std::string full = std::string(path) + "/" + name;
    xlog(LOG_DEBUG, "%s: removing forgotten spool file %s\n", __func__, full.c_str());
    dirinfo_unlink(info->dirinfo, full.c_str());
}

void persist_clean_post(const char* path, persistinfo_t* info, int result)
{
    // Subdirectories have popped their own marks by now, so this directory's mark is the last one.
    bool empty = empty_marks[static_cast<size_t>(result)] != 0;
    empty_marks.pop_back();
    struct stat st {};
    // A fresh lstat is needed because info->st holds the last entry examined. The one-hour age
    // spares a directory just made for a file that is not written yet.
    if (empty && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_mtime + kEmptyDirAge < info->now) {
        xlog(LOG_DEBUG, "%s: removing empty spool dir %s\n", __func__, path);
        // rmdir refuses a directory that has gained an entry since the scan. The node stays in
        // memory, and dirinfo_appenddir makes the directory again when needed.
        rmdir(path);
    }
    persist_load_post(path, info, result);
}

void clean_one(const char* sub, time_t age)
{
    std::string path = std::string(spooldir != nullptr ? spooldir : "spool") + sub;
    xlog(LOG_DEBUG2, "%s: checking %s\n", "persist_cleanup", path.c_str());
    // A new record for each tree, so each walk starts at PI_NONE and level 0.
    persistinfo_t info;
    persist_info_init(&info);
    info.stalefileage = age;
    info.prefunc = persist_clean_pre;
    info.entryfunc = persist_clean_entry;
    info.filefunc = persist_clean_file;
    info.postfunc = persist_clean_post;
    persist_recurse(path.c_str(), &info);
}

/* The first third-level node below node with room, children created as
 * needed; level counts the levels still to descend. */
dirinfo_t* dirinfo_findchild(dirinfo_t* node, int level)
{
    if (level == 0) {
        mutex_guard guard(node->lock);
        return node->count < DIRINFO_SLOTS ? node : nullptr;
    }
    // Depth first from index 0, so low directories fill up before higher ones are opened. Named
    // children sit above DIRINFO_SLOTS and are not chosen for new files.
    for (int i = 0; i < DIRINFO_SLOTS; i++) {
        dirinfo_t* child;
        {
            // Held for the look-up and creation only and released before descending, so one node
            // lock is held at a time.
            mutex_guard guard(node->lock);
            child = static_cast<dirinfo_t*>(pbuf_getat(node->children, i));
            if (child == nullptr) {
                child = dirinfo_create(node, i, nullptr);
                pbuf_putat(node->children, i, child);
                xlog(LOG_DEBUG2, "%s: Dir %p with children at %p gets new child %p at index %d\n", __func__,
                     static_cast<void*>(node), static_cast<void*>(node->children), static_cast<void*>(child), i);
            }
        }
        if (dirinfo_t* found = dirinfo_findchild(child, level - 1)) {
            if (level == 1)
                xlog(LOG_DEBUG2, "%s: Found a free spot in %p, %d elements so far.\n", __func__,
                     static_cast<void*>(found), found->count);
            return found;
        }
    }
    return nullptr;
}

/* Appends "/" and dir to filename, making it (0700) with makedir; -1
 * when it does not exist and may not be made. */
int dirinfo_appenddir(vbuf_t* filename, const char* dir, int makedir)
{
    vbuf_append(filename, "/");
    vbuf_append(filename, dir);
    struct stat st {};
    // lstat does not follow links, so a symbolic link in this place fails even when it points to a
    // directory.
    if (lstat(vbuf_tostring(filename), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : -1;
    if (!makedir)
        return -1;
    // EEXIST is success: another thread or process may make the directory between the lstat and
    // this call.
    return mkdir(vbuf_tostring(filename), 0700) == 0 || errno == EEXIST ? 0 : -1;
}

}  // namespace

void spool_hooks_install(const spool_hooks_t* h) { hooks_install(hooks, h); }

// Points to the live table, so a later install shows through it.
const spool_hooks_t* spool_get_hooks(void) { return &hooks; }

void persist_set_clock(time_t (*clock)(void)) { clock_fn = clock; }
void persist_cleanup_reset(void) { last_cleanup = 0; }

void persist_info_init(persistinfo_t* info)
{
    // Zeroing leaves the callbacks null, which the walker skips, and starts at level 0 without a
    // pool or node.
    std::memset(info, 0, sizeof *info);
    info->filetype = PI_NONE;
    // Taken once, so all files of a walk are judged against the same moment.
    info->now = now();
}

void persist_recurse(const char* path, persistinfo_t* info)
{
    info->startpath = path;
    persist_recurse2(path, info, 0);
}

void persist_recurse2(const char* path, persistinfo_t* info, int level)
{
    DIR* dir = opendir(path);
    // Returns before prefunc and so without postfunc; the pairing keeps the level and the stack of
    // marks balanced.
    if (dir == nullptr) {
        if (errno != ENOENT)
            xlog(LOG_DEBUG2, "%s: could not open directory %s, errno %d\n", __func__, path, errno);
        return;
    }
    int result = info->prefunc != nullptr ? info->prefunc(info, path) : 0;
    // Subdirectories are collected and entered after closedir, so one directory stream is open at
    // a time however deep the tree is.
    std::vector<std::string> first;
    std::vector<std::string> later;
    while (struct dirent* e = readdir(dir)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..")
            continue;
        // Comes before the lstat, so an entry that cannot be examined still marks the directory as
        // not empty.
        if (info->entryfunc != nullptr)
            info->entryfunc(info, result);
        std::string full = std::string(path) + "/" + e->d_name;
        if (lstat(full.c_str(), &info->st) != 0) {
            xlog(LOG_DEBUG2, "%s: could not stat %s, errno %d\n", __func__, full.c_str(), errno);
            continue;
        }
        if (S_ISDIR(info->st.st_mode)) {
            if (name == "leveldb")
                continue;
            (name == "kwsession" ? first : later).push_back(full);
        } else if (S_ISREG(info->st.st_mode) && level > 0 && info->filefunc != nullptr) {
            // Files directly in the start directory do not get here, as level is 0 there.
            info->filefunc(path, e->d_name, info);
        }
    }
    closedir(dir);
    // Puts kwsession ahead of its siblings, so stored sessions load before the queue and report
    // files.
    first.insert(first.end(), later.begin(), later.end());
    for (const std::string& sub : first)
        persist_recurse2(sub.c_str(), info, level + 1);
    if (info->postfunc != nullptr)
        info->postfunc(path, info, result);
}

// Walks the whole spool directory once and returns 0 even when it is missing or a file has no
// reader.
int persist_load(void)
{
    xlog(LOG_DEBUG, "%s: start\n", __func__);
    const char* path = spooldir != nullptr ? spooldir : "spool";
    xlog(LOG_DEBUG2, "%s: checking %s\n", __func__, path);
    persistinfo_t info;
    persist_info_init(&info);
    info.prefunc = persist_load_pre;
    info.filefunc = persist_load_file;
    info.postfunc = persist_load_post;
    persist_recurse(path, &info);
    xlog(LOG_INFO, "%s: done\n", __func__);
    return 0;
}

void persist_cleanup(void)
{
    time_t t = now();
    if (!zekd.persistfiles || (last_cleanup != 0 && t - last_cleanup < PERSIST_CLEANUP_INTERVAL))
        return;
    // A longest lifetime of 86400 gives a limit of 345600 seconds, 4 days; without the hook it is
    // 3 days.
    long sat = hooks.satpool_longest_lifetime != nullptr ? hooks.satpool_longest_lifetime() : 0;
    clean_one("/qe", kQeAge);
    clean_one("/dlr", kQeAge);
    clean_one("/dlr_in", kDlrInAge);
    clean_one("/trans", kQeAge);
    clean_one("/sat", static_cast<time_t>(sat) + kSatExtra);
    // Read again after the work, so the interval runs from the end of a pass.
    last_cleanup = now();
}

void persist_appendstring(vbuf_t* buf, const char* key, const char* value, int len)
{
    // Absent values write no line at all. A negative len means value ends with a NUL; an empty one
    // then still gets its line.
    if (value == nullptr || len == 0)
        return;
    std::string text = len < 0 ? std::string(value) : std::string(value, static_cast<size_t>(len));
    append_line(buf, key, text.c_str());
}

void persist_appendvbuf(vbuf_t* buf, const char* key, const vbuf_t* value)
{
    if (value == nullptr || vbuf_length(value) == 0)
        return;
    persist_appendstring(buf, key, vbuf_tostring(value), vbuf_length(value));
}

// Writes the line for 0 too, unlike the string helpers, which leave out empty buffers.
void persist_appendint(vbuf_t* buf, const char* key, int value)
{
    append_line(buf, key, std::to_string(value).c_str());
}

void persist_appendtime(vbuf_t* buf, const char* key, time_t value)
{
    append_line(buf, key, std::to_string(static_cast<long long>(value)).c_str());
}

int persist_parsestring(const char* line, const char* key, vbuf_t* buf)
{
    size_t n = std::strlen(key);
    // The tests run left to right, so a line ending at n is rejected before n + 1 is read.
    if (std::strncmp(line, key, n) != 0 || line[n] != ':' || line[n + 1] != ' ')
        return 0;
    // Set up only on a match; after a return of 0 buf is untouched.
    vbuf_init(buf);
    vbuf_append(buf, line + n + 2);
    return 1;
}

// On 0 the caller's value is unchanged, so a default set beforehand survives.
int persist_parseint(const char* line, const char* key, int* value)
{
    int64_t v = 0;
    if (!parse_number(line, key, &v))
        return 0;
    *value = static_cast<int>(v);
    return 1;
}

int persist_parseint64(const char* line, const char* key, int64_t* value)
{
    return parse_number(line, key, value) ? 1 : 0;
}

int persist_parsetime(const char* line, const char* key, time_t* value)
{
    int64_t v = 0;
    if (!parse_number(line, key, &v))
        return 0;
    *value = static_cast<time_t>(v);
    return 1;
}

// The name is copied and the parent only pointed to. Numbered directories may have no name, and
// their path part is then made from index.
dirinfo_t* dirinfo_create(dirinfo_t* parent, int index, const char* name)
{
    auto* node = static_cast<dirinfo_t*>(zek_calloc(1, sizeof(dirinfo_t)));
    node->index = index;
    node->name = name != nullptr ? xstrdup(name) : nullptr;
    node->lock = mutex_create2();
    node->parent = parent;
    node->children = pbuf_create(8, 8, [](void* c) { dirinfo_free(static_cast<dirinfo_t*>(c)); });
    return node;
}

void dirinfo_free(dirinfo_t* node)
{
    if (node == nullptr)
        return;
    // Frees the whole subtree, as the callback given to pbuf_create calls this function for the
    // children.
    pbuf_free(node->children);
    mutex_destroy(node->lock);
    zek_free(node->name);
    zek_free(node);
}

int dirinfo_init(void)
{
    // Makes a repeated call start from empty trees instead of leaking the old ones.
    dirinfo_clear();
    for (int i = 0; i < kKinds; i++)
        roots[i] = dirinfo_create(nullptr, i, kKindDirs[i]);
    return 0;
}

// Node pointers handed out earlier are invalid after this.
void dirinfo_clear(void)
{
    for (dirinfo_t*& root : roots) {
        dirinfo_free(root);
        root = nullptr;
    }
}

dirinfo_t* dirinfo_find(dirinfobase_t kind)
{
    return kind >= 0 && kind < kKinds ? roots[kind] : nullptr;
}

dirinfo_t* dirinfo_get_parent(dirinfo_t* node) { return node != nullptr ? node->parent : nullptr; }

// Finds or creates a child. Numbers below DIRINFO_SLOTS use their value as slot, other names go to
// the slots from DIRINFO_SLOTS up. The lock covers search and insertion, so two threads cannot
// create the same child twice.
dirinfo_t* dirinfo_getchild(dirinfo_t* node, const char* name)
{
    if (node == nullptr || name == nullptr)
        return nullptr;
    xlog(LOG_DEBUG2, "%s: Looking for child `%s' in dir %p\n", __func__, name, static_cast<void*>(node));
    mutex_guard guard(node->lock);
    // At most nine digits, so the value fits an int.
    if (all_digits(name) && std::strlen(name) < 10) {
        long index = std::strtol(name, nullptr, 10);
        if (index < DIRINFO_SLOTS) {
            xlog(LOG_DEBUG2, "%s: Child `%s' has index %ld in dir %p\n", __func__, name, index,
                 static_cast<void*>(node));
            auto* child = static_cast<dirinfo_t*>(pbuf_getat(node->children, static_cast<int>(index)));
            if (child == nullptr) {
                // The name is kept as found on disk: a directory "3" shares slot 3 with "003" but
                // its paths go on using "3".
                child = dirinfo_create(node, static_cast<int>(index), name);
                pbuf_putat(node->children, static_cast<int>(index), child);
                xlog(LOG_DEBUG2, "%s: Dir %p with children at %p gets new child %p at index %d\n", __func__,
                     static_cast<void*>(node), static_cast<void*>(node->children), static_cast<void*>(child),
                     static_cast<int>(index));
            }
            return child;
        }
    }
    for (int i = DIRINFO_SLOTS; i < pbuf_size(node->children); i++) {
        auto* child = static_cast<dirinfo_t*>(pbuf_getat(node->children, i));
        if (child != nullptr && child->name != nullptr && std::strcmp(child->name, name) == 0)
            return child;
    }
    // The first named child goes to DIRINFO_SLOTS even when few numbered ones exist, which keeps
    // the lower slots free for numbers.
    int slot = pbuf_size(node->children) > DIRINFO_SLOTS ? pbuf_size(node->children) : DIRINFO_SLOTS;
    dirinfo_t* child = dirinfo_create(node, -1, name);
    pbuf_putat(node->children, slot, child);
    xlog(LOG_DEBUG2, "%s: Dir %p gets new child %s at %p\n", __func__, static_cast<void*>(node), name,
         static_cast<void*>(child));
    return child;
}

void dirinfo_addchild(dirinfo_t* node)
{
    if (node == nullptr)
        return;
    int count;
    {
        mutex_guard guard(node->lock);
        count = ++node->count;
    }
    xlog(LOG_DEBUG2, "%s: Found a file for dir %p, new count %d\n", __func__, static_cast<void*>(node), count);
}

void dirinfo_unlink(dirinfo_t* node, const char* path)
{
    struct stat st {};
    // A file already gone does not lower the count, so removing it twice counts once.
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT)
            xlog(LOG_DEBUG, "%s: Unlinking %s, stat returned %d, errno %d\n", __func__, path, -1, errno);
        return;
    }
    int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
    if (rc != 0 || node == nullptr)
        return;
    int count;
    {
        mutex_guard guard(node->lock);
        // Files that were not counted can be removed too; the count stops at 0.
        if (node->count > 0)
            node->count--;
        count = node->count;
    }
    xlog(LOG_DEBUG2, "%s: Removing file %s from dir %p, new count %d\n", __func__, path, static_cast<void*>(node),
         count);
}

// Builds basedir/kind/three levels/basepart-id.dat in a leaf with room. The returned leaf is what
// dirinfo_unlink needs later. On NULL, filename may hold part of a path.
dirinfo_t* dirinfo_getfilename2(const char* basedir, int basetype, const char* basepart, int id, const char* idbuf,
                                vbuf_t* filename, int makedir)
{
    vbuf_init(filename);
    if (basetype < 0 || basetype >= kKinds || roots[basetype] == nullptr)
        return nullptr;
    vbuf_append(filename, basedir);
    if (dirinfo_appenddir(filename, kKindDirs[basetype], makedir) != 0)
        return nullptr;
    xlog(LOG_DEBUG2, "%s: Basetype %d has base entry %p\n", __func__, basetype, static_cast<void*>(roots[basetype]));
    dirinfo_t* leaf = dirinfo_findchild(roots[basetype], kLevels);
    if (leaf == nullptr)
        return nullptr;
    dirinfo_t* path[kLevels];
    dirinfo_t* n = leaf;
    // Climbs from the leaf and fills the array from its end, so the path reads from the top down.
    for (int i = kLevels - 1; i >= 0; i--, n = n->parent)
        path[i] = n;
    for (dirinfo_t* d : path) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03d", d->index);
        // A name found on disk wins over the three-digit form, in which index 7 is "007".
        if (dirinfo_appenddir(filename, d->name != nullptr ? d->name : digits, makedir) != 0)
            return nullptr;
    }
    vbuf_append(filename, "/");
    vbuf_append(filename, basepart);
    vbuf_append(filename, "-");
    // A text id replaces the number: "abc" gives "-abc.dat", id 42 gives "-00000042.dat".
    if (idbuf != nullptr) {
        vbuf_append(filename, idbuf);
    } else {
        char number[16];
        std::snprintf(number, sizeof number, "%08d", id);
        vbuf_append(filename, number);
    }
    vbuf_append(filename, ".dat");
    struct stat st {};
    // Counts the new file before it is written, so the caller must not count it again. A name that
    // already exists is not counted twice.
    if (makedir && lstat(vbuf_tostring(filename), &st) != 0)
        dirinfo_addchild(leaf);
    xlog(LOG_DEBUG, "%s: type %d basename %s id %d -> `%s', dir at %p\n", __func__, basetype, basepart, id,
         vbuf_tostring(filename), static_cast<void*>(leaf));
    return leaf;
}
