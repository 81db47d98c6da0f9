/*
 * Loads plug-in libraries into records, merges freshly configured handlers into a connector's
 * list, and builds and frees the queues and thread records behind them. Checks of a file's time
 * stamp only set flags, on which http_pluginconfig_reload acts later. Calls into a library are
 * counted between http_pluginconfig_enter and http_pluginconfig_leave in a table kept in the
 * record, and retire_handle reads that table to choose between closing a replaced library now or
 * with its last call. The caller holds the record's lock for reload and enter, whereas leave takes
 * it itself.
 */
#include "extension/pluginconfig.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"
#include "connector/connector.h"
#include "extension/dll.h"

namespace {

const char* name_of(const connector_t* c) { return c != nullptr && c->name != nullptr ? c->name : ""; }

const char* text(const char* s) { return s != nullptr ? s : ""; }

bool same_text(const char* a, const char* b)
{
    // With at least one side null, the pointer comparison is true only when both are null, so an
    // absent name differs from an empty one.
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

void log_handler(const connector_t* c, const http_pluginconfig_t* h)
{
    if (c != nullptr)
        xlog(LOG_DEBUG2, "%s: %s url handler in `%s' with func `%s' has flags 0x%02x in config at %p\n",
             "connector_append_nonfailed_configs", name_of(c), text(h->filename), text(h->funcname), h->flags,
             static_cast<const void*>(h));
    else
        xlog(LOG_DEBUG2, "%s: url handler in `%s' with func `%s' has flags 0x%02x in config at %p\n",
             "connector_append_nonfailed_configs", text(h->filename), text(h->funcname), h->flags,
             static_cast<const void*>(h));
}

/* Calls in flight in one library handle of a record; retired: the record
 * no longer uses that handle (a use of it is closed with its last call). */
struct HandleCalls {
    void* handle;
    // The entry is erased when this drops to zero, so finding an entry means that calls are still
    // running.
    int calls;
    bool retired;
};
using HandleTable = std::vector<HandleCalls>;

// The table is made on first use and hangs off the record as an untyped pointer;
// http_pluginconfig_free deletes it.
HandleTable& handle_table(http_pluginconfig_t* config)
{
    if (config->handle_calls == nullptr)
        config->handle_calls = new HandleTable;
    return *static_cast<HandleTable*>(config->handle_calls);
}

// The handle alone does not identify an entry: the loader answers the same handle for a library
// that is still open, so one handle can have a retired use and a current one side by side.
HandleCalls* find_calls(http_pluginconfig_t* config, void* handle, bool retired)
{
    for (HandleCalls& entry : handle_table(config))
        if (entry.handle == handle && entry.retired == retired)
            return &entry;
    return nullptr;
}

/* Under the record's lock: the record gives up its use of handle, at once
 * when no call runs in it, else with the last call (it is the dead handle
 * meanwhile). */
void retire_handle(http_pluginconfig_t* config, void* handle)
{
    if (handle == nullptr)
        return;
    /* An entry exists only while calls run in the handle. */
    HandleCalls* busy = find_calls(config, handle, false);
    if (busy == nullptr) {
        dll_close(handle);
        return;
    }
    // From here on the table entry owns this use of the library. dead_dllhandle only names the
    // handle retired last, so losing or overwriting it does not lose the close.
    busy->retired = true;
    config->dead_dllhandle = handle;
}

http_pluginconfig_t* handler_at(const pbuf_t* list, int i) { return static_cast<http_pluginconfig_t*>(pbuf_getat(list, i)); }

void release_handler(void* config) { http_pluginconfig_free(static_cast<http_pluginconfig_t*>(config)); }

/* A plug-in record in use whose work queue has no worker can serve
 * nothing. */
bool queue_without_instances(const connector_t* c, const pbuf_t* list)
{
    for (int i = 0; i < pbuf_size(list); i++) {
        const http_pluginconfig_t* h = handler_at(list, i);
        if (h != nullptr && h->queue != nullptr && h->queue->instances <= 0) {
            xlog(LOG_ERROR, "%s: plugin `%s' is used, despite having no instances.\n", name_of(c),
                 text(h->queue->name));
            return true;
        }
    }
    return false;
}

/* The kept old record takes over what the fresh one configures: prefix,
 * worker count and the fresh use of the library (its own goes back). */
void keep_old(const connector_t* c, http_pluginconfig_t* old, http_pluginconfig_t* fresh)
{
    if (c != nullptr)
        xlog(LOG_DEBUG2, "%s: %s used file `%s' func `%s' before in config at %p\n", "connector_set_pluginconfigs",
             name_of(c), text(old->filename), text(old->funcname), static_cast<void*>(old));
    else
        xlog(LOG_DEBUG2, "%s: used file `%s' func `%s' before in config at %p\n", "connector_set_pluginconfigs",
             text(old->filename), text(old->funcname), static_cast<void*>(old));
    // This must come before retire_handle, because the check clears dead_dllhandle. It compares
    // against the old record's time stamp, so a file changed since then marks the record for
    // reload even though its name stayed the same.
    http_pluginconfig_checktimestamp(old);
    old->flags &= ~PLUGINCONFIG_FLAG_REMOVE;
    // Handlers are matched without looking at the prefix, so a handler moved to another path keeps
    // its record and gets its new prefix here.
    vbuf_init(&old->prefix);
    vbuf_appendbuf(&old->prefix, &fresh->prefix);
    if (old->queue != nullptr && fresh->queue != nullptr)
        old->queue->instances = fresh->queue->instances;
    // The mark tells connector_set_pluginconfigs to free the fresh record once the merge loop is
    // done.
    fresh->flags |= PLUGINCONFIG_FLAG_REMOVE;
    // The fresh record already holds its own use of the library, so giving back the old one does
    // not unload a library that both have open.
    retire_handle(old, old->dllhandle);
    old->dllhandle = fresh->dllhandle;
    old->callback = fresh->callback;
    // The use now belongs to the old record; without this, freeing the fresh one would close it a
    // second time.
    fresh->dllhandle = nullptr;
}

http_pluginconfig_t* find_equal(const pbuf_t* list, const http_pluginconfig_t* h)
{
    for (int i = 0; i < pbuf_size(list); i++) {
        http_pluginconfig_t* old = handler_at(list, i);
        if (old != nullptr && http_pluginconfig_equal(old, h))
            return old;
    }
    return nullptr;
}

/* Stores a library symbol as the entry point of its type. */
template <typename F>
void store(pluginq_t* q, F pluginq_t::*slot, void* symbol)
{
    // POSIX allows a dlsym result to be converted to a function pointer, which C++ itself leaves
    // to the implementation.
    q->*slot = reinterpret_cast<F>(symbol);
}

void resolve_symbols(http_pluginconfig_t* config)
{
    pluginq_t* q = config->queue;
    void* h = config->dllhandle;
    /* Each symbol, its function number and where it goes. */
    struct Entry {
        const char* name;
        int function;
        void (*put)(pluginq_t*, void*);
    };
// The member name serves twice, as the symbol looked up and as the queue field that receives it:
// ZEK_SYMBOL(route, 5) looks up "route", stores it in q->route and decides functions[5].
#define ZEK_SYMBOL(member, number) \
    {#member, number, [](pluginq_t* q, void* s) { store(q, &pluginq_t::member, s); }}
    static const Entry kSymbols[] = {
        ZEK_SYMBOL(create_config, 9),   ZEK_SYMBOL(destroy_config, 10), ZEK_SYMBOL(before_receive, 1),
        ZEK_SYMBOL(before_route, 6),    ZEK_SYMBOL(before_send, 2),     ZEK_SYMBOL(after_send, 3),
        ZEK_SYMBOL(before_dlr, 8),      ZEK_SYMBOL(after_dlr, 4),       ZEK_SYMBOL(route, 5),
        ZEK_SYMBOL(after_reload, 7),    ZEK_SYMBOL(db_init, 20),        ZEK_SYMBOL(db_close, 21),
        ZEK_SYMBOL(db_exec, 22),        ZEK_SYMBOL(db_appendquoted, 23), ZEK_SYMBOL(db_appendsql, 24),
        ZEK_SYMBOL(db_appendid, 25),
    };
#undef ZEK_SYMBOL
    for (const Entry& e : kSymbols) {
        void* symbol = dlsym(h, e.name);
        // A missing symbol is stored as null too, so an entry point from a previously loaded
        // library does not survive in the queue when the new one lacks it.
        e.put(q, symbol);
        config->functions[e.function] = symbol != nullptr ? 1 : 0;
    }
    // These two stay out of the table because their symbol names differ from the field names and
    // they have no function number.
    store(q, &pluginq_t::thread_start, dlsym(h, "plugin_thread_start"));
    store(q, &pluginq_t::thread_stop, dlsym(h, "plugin_thread_stop"));
}

/* Opens path as the record's library: its plug-in symbols into the queue,
 * its handler function as callback. */
int open_library(http_pluginconfig_t* config, const char* path)
{
    // A record that already has a handle keeps it, so opening twice does not take a second use.
    // Whoever wants another library loaded must clear dllhandle first.
    if (config->dllhandle == nullptr)
        config->dllhandle = dll_open(path);
    if (config->dllhandle == nullptr) {
        config->callback = nullptr;
        config->flags |= PLUGINCONFIG_FLAG_FAILED;
        return 0;
    }
    config->lang = HTTP_PLUGIN_LANG_C;
    if (config->queue != nullptr)
        resolve_symbols(config);
    if (config->funcname != nullptr) {
        config->callback = reinterpret_cast<http_plugin_callback_t*>(dlsym(config->dllhandle, config->funcname));
        if (config->callback == nullptr) {
            xlog(LOG_WARNING, "%s: Can't find function %s in library %s\n", "http_pluginconfig_open",
                 config->funcname, text(config->filename));
            // The use just taken is given back and the handle cleared, so http_pluginconfig_free
            // does not close it again and a later reload sees that nothing is loaded.
            dll_close(config->dllhandle);
            config->dllhandle = nullptr;
            config->flags |= PLUGINCONFIG_FLAG_FAILED;
            return 0;
        }
        xlog(LOG_DEBUG, "%s: Loaded library `%s' function `%s'\n", "http_pluginconfig_open", text(config->filename),
             config->funcname);
    } else {
        xlog(LOG_DEBUG, "%s: Loaded library `%s'\n", "http_pluginconfig_open", text(config->filename));
    }
    return 1;
}

/* The dynamic loader gives back the object already loaded for a path
 * that is still open (the dead handle keeps it so): a changed file is
 * loaded from a private copy under a name of its own, removed once open. */
int open_private_copy(http_pluginconfig_t* config)
{
    // The array must be writable, since mkdtemp replaces the six X characters in place; the
    // directory it makes is accessible to its owner only.
    char dir[] = "/tmp/zek-plugin-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        xlog(LOG_ERROR, "%s: can't make a directory to load `%s' anew: %s\n", "http_pluginconfig_reload",
             text(config->filename), std::strerror(errno));
        return 0;
    }
    // The copy keeps the base name, so /opt/a/x.so becomes x.so inside the new directory, a path
    // the loader has not seen before.
    std::string copy = std::string(dir) + "/" + std::filesystem::path(text(config->filename)).filename().string();
    std::error_code ec;
    int ok = 0;
    if (std::filesystem::copy_file(text(config->filename), copy, ec))
        ok = open_library(config, copy.c_str());
    else
        xlog(LOG_ERROR, "%s: can't copy `%s' to load it anew: %s\n", "http_pluginconfig_reload",
             text(config->filename), ec.message().c_str());
    // An open library stays mapped after its file is unlinked. The copy has to go first because
    // rmdir removes only empty directories, and both steps run whether or not loading succeeded.
    std::filesystem::remove(copy, ec);
    rmdir(dir);
    return ok;
}

const char* queue_name(const http_pluginconfig_t* plugin)
{
    return plugin != nullptr && plugin->queue != nullptr && plugin->queue->name != nullptr ? plugin->queue->name : "";
}

/* A queue's pool is registered by the queue's address, which no other
 * queue has. */
std::string pool_name_of(const pluginq_t* queue)
{
    // A 64-bit address printed as 0x and 16 digits needs 19 bytes with its terminator, so it fits.
    char name[32];
    std::snprintf(name, sizeof name, "%p", static_cast<const void*>(queue));
    return name;
}

}  // namespace

vbuf_t* perl_server = nullptr;

// The plug-in is only handed on to the pool as the argument of pluginthread_for_pool; storing the
// new queue in the plug-in is left to the caller.
pluginq_t* pluginq_create(const char* name, int instances, http_pluginconfig_t* plugin)
{
    auto* queue = static_cast<pluginq_t*>(zek_calloc(1, sizeof(pluginq_t)));
    queue->name = xstrdup(text(name));
    queue->instances = instances;
    // The list does not own its requests, which is why pluginq_free has to take them out and free
    // them one by one.
    queue->queue = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, __func__);
    queue->threads = pbuf_create(4, 0, pluginthread_free);
    queue->lock = mutex_create2();
    queue->thread_pool =
        pool_create(pool_name_of(queue).c_str(), instances, pluginthread_for_pool, plugin, pluginthread_for_pool_free);
    return queue;
}

void pluginq_set_instances(pluginq_t* queue, int instances)
{
    // Both values change under one lock, so the configured count and the pool's maximum stay in
    // step for others who take it.
    mutex_guard guard(queue->lock);
    queue->instances = instances;
    pool_resize(queue->thread_pool, instances);
}

void pluginq_free(pluginq_t* queue)
{
    if (queue == nullptr)
        return;
    /* Requests still queued belong to callers that gave up: nothing
     * answers them any more. */
    while (auto* request = static_cast<pluginrequest_t*>(queue->queue != nullptr ? list_extractfirst(queue->queue)
                                                                                 : nullptr))
        pluginrequest_free(request);
    list_destroy(queue->queue);
    // These records go through pluginthread_free, which does not call thread_stop; only the pool's
    // records do that.
    pbuf_free(queue->threads);
    /* By name: the pool may have gone with the pool registry already. */
    pools_remove(pool_name_of(queue).c_str());
    mutex_destroy(queue->lock);
    zek_free(queue->name);
    zek_free(queue->dbprofile);
    zek_free(queue);
}

pluginthread_t* pluginthread_create(int instance, http_pluginconfig_t* plugin)
{
    auto* t = static_cast<pluginthread_t*>(zek_calloc(1, sizeof(pluginthread_t)));
    t->state = PLUGINTHREAD_STATE_CREATED;
    t->instance = instance;
    t->lock = mutex_create2();
    t->config = plugin;
    return t;
}

void pluginthread_free(void* thread)
{
    auto* t = static_cast<pluginthread_t*>(thread);
    if (t == nullptr)
        return;
    mutex_destroy(t->lock);
    zek_free(t);
}

// Runs as the pool's creator. A plug-in without a queue, or whose library has no thread_start,
// gets a record with a null thread_obj.
void* pluginthread_for_pool(void* plugin)
{
    auto* config = static_cast<http_pluginconfig_t*>(plugin);
    pluginthread_t* t = pluginthread_create(0, config);
    pluginq_t* queue = config->queue;
    if (queue != nullptr && queue->thread_start != nullptr)
        t->thread_obj = queue->thread_start(queue->config, config);
    xlog(LOG_DEBUG, "%s: plugin `%s' gets new thread at %p\n", __func__, queue_name(config), static_cast<void*>(t));
    return t;
}

void pluginthread_for_pool_free(void* thread)
{
    auto* t = static_cast<pluginthread_t*>(thread);
    if (t == nullptr)
        return;
    // The destructor gets only the thread record, so it reaches thread_stop through the plug-in.
    // The plug-in, its queue and its library must therefore outlive the pool's threads.
    pluginq_t* queue = t->config != nullptr ? t->config->queue : nullptr;
    if (queue != nullptr && queue->thread_stop != nullptr && t->thread_obj != nullptr)
        queue->thread_stop(t->thread_obj);
    pluginthread_free(t);
}

std::string plugin_eei_info_pool_name(const http_pluginconfig_t* handler)
{
    char name[48];
    // The longest result on a 64-bit platform is 15 characters of prefix, 18 of address and the
    // terminator, 34 bytes in all.
    std::snprintf(name, sizeof name, "eei-urlhandler-%p", static_cast<const void*>(handler));
    return name;
}

http_pluginconfig_t* http_pluginconfig_create(void)
{
    // Zeroed memory means no library, no flags, no handle table and time stamp 0, which the file
    // check reads as "not seen before".
    auto* config = static_cast<http_pluginconfig_t*>(zek_calloc(1, sizeof(http_pluginconfig_t)));
    config->lock = mutex_create2();
    config->qstats = qstats_create();
    vbuf_init0(&config->prefix);
    vbuf_init0(&config->eei_server);
    return config;
}

void http_pluginconfig_free(http_pluginconfig_t* config)
{
    if (config == nullptr)
        return;
    {
        mutex_guard guard(config->lock);
        // A shared record is freed only by its last user: with script_users at 3, two calls merely
        // count down to 1 and the third releases it. A count of 0 is freed at once. The inner
        // block ends the guard before the lock is destroyed.
        if (config->script_users > 1) {
            config->script_users--;
            return;
        }
    }
    // The queue goes before the library is closed, because ending pool threads may call the
    // library's thread_stop.
    pluginq_free(config->queue);
    /* A script URL handler's clients: the idle ones tell their processes
     * to exit. By name: the pool may have gone with the pool registry
     * already. */
    if (config->eei_pool != nullptr)
        pools_remove(plugin_eei_info_pool_name(config).c_str());
    dll_close(config->dllhandle);
    /* No call runs any more: the uses of replaced libraries go too. */
    if (config->handle_calls != nullptr) {
        auto* table = static_cast<HandleTable*>(config->handle_calls);
        // Only retired uses are closed here; a current entry refers to the use in dllhandle, which
        // was closed above.
        for (const HandleCalls& entry : *table)
            if (entry.retired)
                dll_close(entry.handle);
        delete table;
    }
    zek_free(config->filename);
    zek_free(config->funcname);
    zek_free(config->configstr);
    zek_free(config->connectors);
    vbuf_freeptr(&config->prefix);
    vbuf_freeptr(&config->eei_server);
    zek_free(config->script_driver);
    url_free(config->url);
    qstats_free(config->qstats);
    mutex_destroy(config->lock);
    zek_free(config);
}

int http_pluginconfig_open(http_pluginconfig_t* config)
{
    return open_library(config, text(config->filename));
}

int http_pluginconfig_reload(http_pluginconfig_t* config)
{
    // The common case costs two tests. A record without a handle goes on even when its file did
    // not change, so an earlier failed load is tried again.
    if ((config->flags & PLUGINCONFIG_FLAG_RELOAD) == 0 && config->dllhandle != nullptr)
        return 1;
    bool changed = (config->flags & PLUGINCONFIG_FLAG_RELOAD) != 0;
    /* Calls may still run in the replaced code: its handle stays open
     * until the last of them ends. */
    retire_handle(config, config->dllhandle);
    // open_library loads nothing while a handle is set, so without this the old code would stay in
    // use.
    config->dllhandle = nullptr;
    // An unchanged file is opened by its own name; only changed content needs the copy.
    int ok = changed ? open_private_copy(config) : http_pluginconfig_open(config);
    if (ok == 0)
        config->flags |= PLUGINCONFIG_FLAG_FAILED;
    // The request is used up whatever the outcome; after a failure it is the null handle that
    // brings the next call back to loading.
    config->flags &= ~PLUGINCONFIG_FLAG_RELOAD;
    return ok;
}

pluginfile_t* pluginfile_create(void)
{
    auto* file = static_cast<pluginfile_t*>(zek_calloc(1, sizeof(pluginfile_t)));
    vbuf_init0(&file->filename);
    return file;
}

void pluginfile_free(pluginfile_t* file)
{
    if (file == nullptr)
        return;
    vbuf_freeptr(&file->filename);
    zek_free(file);
}

void pluginfile_checktimestamp(pluginfile_t* file)
{
    if (file == nullptr || vbuf_length(&file->filename) == 0)
        return;
    const char* name = vbuf_tostring(&file->filename);
    struct stat st {};
    if (stat(name, &st) != 0) {
        xlog(LOG_ERROR, "%s: file `%s' disappeared!\n", __func__, name);
        // The stored time stamp is left alone, so a file that returns with the same modification
        // time counts as unchanged.
        file->flags |= PLUGINCONFIG_FLAG_FAILED;
        return;
    }
    // Any difference counts, not only a later time, so putting back an older file is noticed as
    // well.
    if (st.st_mtime == file->timestamp) {
        xlog(LOG_DEBUG2, "%s: file `%s' is unchanged in pluginfile at %p\n", __func__, name, static_cast<void*>(file));
        return;
    }
    // The first check only records the time: with timestamp 0 and a file time of 1000 no reload is
    // asked for, whereas a later 900 or 1100 sets the flag.
    if (file->timestamp != 0)
        file->flags |= PLUGINCONFIG_FLAG_RELOAD;
    file->timestamp = st.st_mtime;
    xlog(LOG_DEBUG, "%s: will need to %s file %s in pluginfile at %p with timestamp %lx\n", __func__,
         (file->flags & PLUGINCONFIG_FLAG_RELOAD) != 0 ? "reload" : "load", name, static_cast<void*>(file),
         static_cast<unsigned long>(file->timestamp));
    file->dead_dllhandle = nullptr;
}

void http_pluginconfig_checktimestamp(http_pluginconfig_t* config)
{
    if (config == nullptr || config->filename == nullptr)
        return;
    // The check works on a temporary pluginfile_t, so flags and time stamp are copied in and back
    // out, and only the copied file name needs freeing.
    pluginfile_t file{};
    file.flags = config->flags;
    file.timestamp = config->timestamp;
    file.dead_dllhandle = config->dead_dllhandle;
    vbuf_init0(&file.filename);
    vbuf_append(&file.filename, config->filename);
    pluginfile_checktimestamp(&file);
    vbuf_freeptr(&file.filename);
    config->flags = file.flags;
    config->timestamp = file.timestamp;
    /* A dead handle is closed by its last call, not here. */
    config->dead_dllhandle = nullptr;
}

int http_pluginconfig_get_flags(http_pluginconfig_t* config)
{
    if (config == nullptr)
        return 0;
    mutex_guard guard(config->lock);
    return config->flags;
}

void http_pluginconfig_set_flags(http_pluginconfig_t* config, int bits)
{
    if (config == nullptr)
        return;
    mutex_guard guard(config->lock);
    config->flags |= bits;
}

void* http_pluginconfig_enter(http_pluginconfig_t* config)
{
    // The caller should keep the answered handle and pass it to http_pluginconfig_leave, since
    // dllhandle may point elsewhere by the time the call ends.
    void* handle = config->dllhandle;
    if (handle == nullptr)
        return nullptr;
    HandleCalls* entry = find_calls(config, handle, false);
    if (entry == nullptr) {
        handle_table(config).push_back({handle, 0, false});
        // The pointer is taken after push_back, which may move the vector's elements.
        entry = &handle_table(config).back();
    }
    entry->calls++;
    return handle;
}

void http_pluginconfig_leave(http_pluginconfig_t* config, void* handle)
{
    if (handle == nullptr)
        return;
    void* close = nullptr;
    {
        mutex_guard guard(config->lock);
        HandleTable& table = handle_table(config);
        /* A call counts on the use it entered: the retired one when the
         * record has moved on since. */
        HandleCalls* entry = find_calls(config, handle, config->dllhandle != handle);
        // The loader can answer the same handle again, so a record may retire a handle and hold it
        // as its current one too. Then the first search looks for a current entry and may find
        // none, while this one finds the retired entry that the call had raised.
        if (entry == nullptr)
            entry = find_calls(config, handle, config->dllhandle == handle);
        // With two calls inside, the first leave takes the count from 2 to 1 and stops here; the
        // second reaches 0 and drops the entry.
        if (entry == nullptr || --entry->calls > 0)
            return;
        if (entry->retired) {
            close = handle;
            // Another library may have been retired since, in which case the mark names that one
            // and must stay.
            if (config->dead_dllhandle == handle)
                config->dead_dllhandle = nullptr;
        }
        // The entry pointer is invalid after this, so what the close needs was saved in a local
        // before. A current entry is dropped without closing, since the record still uses its
        // handle.
        table.erase(table.begin() + (entry - table.data()));
    }
    // The guard has ended by now, so unloading the library does not hold up others waiting for the
    // record.
    dll_close(close);
}

int http_pluginconfig_equal(const http_pluginconfig_t* a, const http_pluginconfig_t* b)
{
    // The prefix is left out on purpose of the match: it may change across a reload while the
    // record is kept, and keep_old copies it over.
    return same_text(a->filename, b->filename) && same_text(a->funcname, b->funcname) ? 1 : 0;
}

int http_pluginconfig_should_remove(const http_pluginconfig_t* config)
{
    int remove = config->flags & PLUGINCONFIG_FLAG_REMOVE;
    xlog(LOG_DEBUG2, "%s: plugin with config at %p in file `%s' has flags 0x%02x (remove = 0x%02x)\n", __func__,
         static_cast<const void*>(config), text(config->filename), config->flags, PLUGINCONFIG_FLAG_REMOVE);
    return remove;
}

http_pluginconfig_t* http_pluginconfig_urlhandler(const char* prefix, const char* file, const char* func, int perl)
{
    http_pluginconfig_t* config = http_pluginconfig_create();
    vbuf_append(&config->prefix, text(prefix));
    config->filename = xstrdup(file);
    config->funcname = xstrdup(func);
    config->lang = perl != 0 ? HTTP_PLUGIN_LANG_EEI : HTTP_PLUGIN_LANG_C;
    /* PERL_SERVER as this configuration pass read it (plug-ins are
     * loaded before connectors); requests never read the global, which a
     * reload replaces. A handler kept by a reload keeps its server. */
    if (perl > 0)
        vbuf_append(&config->eei_server, vbuf_notnull(perl_server));
    // A script that cannot be served still gets a record; the failed mark makes
    // connector_append_nonfailed_configs free it instead of listing it.
    if (perl < 0)
        config->flags |= PLUGINCONFIG_FLAG_FAILED;
    else if (perl == 0)
        http_pluginconfig_open(config);
    // Records the file's first time stamp, against which later passes detect a change; a missing
    // file marks scripts and libraries alike as failed.
    http_pluginconfig_checktimestamp(config);
    return config;
}

void connector_append_nonfailed_configs(connector_t* connector, pbuf_t* destlist, pbuf_t* newconfigs)
{
    for (int i = 0; i < pbuf_size(newconfigs); i++) {
        http_pluginconfig_t* h = handler_at(newconfigs, i);
        if (h == nullptr)
            continue;
        log_handler(connector, h);
        // The check comes before the flag test so that a file that has disappeared since the
        // record was made is caught here.
        http_pluginconfig_checktimestamp(h);
        if ((h->flags & PLUGINCONFIG_FLAG_FAILED) != 0)
            http_pluginconfig_free(h);
        else
            pbuf_append(destlist, h);
    }
    // Each record has either moved to destlist or been freed, so the array must not release them
    // again.
    newconfigs->func_free = PBUF_NOTOWNED;
    pbuf_free(newconfigs);
}

int connector_set_pluginconfigs(connector_t* connector, pbuf_t** list, pbuf_t* newconfigs)
{
    int fresh = pbuf_size(newconfigs);
    if (*list == nullptr && fresh == 0) {
        pbuf_free(newconfigs);
        return 0;
    }
    if (connector != nullptr)
        xlog(LOG_DEBUG, "%s: %s %d new handlers, old list at %p\n", __func__, name_of(connector), fresh,
             static_cast<void*>(*list));
    else
        xlog(LOG_DEBUG, "%s: %d new handlers, old list at %p\n", __func__, fresh, static_cast<void*>(*list));
    // A connector without instances leaves its existing list as it stands.
    if (connector != nullptr && connector->instances <= 0) {
        pbuf_free(newconfigs);
        return 0;
    }
    // Checked before any flag is touched, so a refusal leaves the old list unchanged.
    if (queue_without_instances(connector, *list)) {
        pbuf_free(newconfigs);
        return -1;
    }
    // The code below walks and frees the array without testing for null; an empty one leads to
    // every old handler being marked for removal.
    if (newconfigs == nullptr)
        newconfigs = pbuf_create(1, 0, release_handler);
    if (*list == nullptr) {
        *list = pbuf_create(fresh, 0, release_handler);
        connector_append_nonfailed_configs(connector, *list, newconfigs);
        return 0;
    }
    // Every old handler starts out as dropped, and keep_old lifts the mark from those configured
    // again. Clearing the failed and reload bits lets the new file check decide them afresh.
    for (int i = 0; i < pbuf_size(*list); i++)
        if (http_pluginconfig_t* old = handler_at(*list, i))
            old->flags = (old->flags & ~(PLUGINCONFIG_FLAG_FAILED | PLUGINCONFIG_FLAG_REMOVE | PLUGINCONFIG_FLAG_RELOAD)) |
                         PLUGINCONFIG_FLAG_REMOVE;
    pbuf_t* added = pbuf_create(fresh, 0, release_handler);
    for (int i = 0; i < fresh; i++) {
        http_pluginconfig_t* h = handler_at(newconfigs, i);
        if (h == nullptr)
            continue;
        // The search covers the old list only, as new handlers collect in a separate array until
        // the loop is over.
        if (http_pluginconfig_t* old = find_equal(*list, h))
            keep_old(connector, old, h);
        else
            pbuf_append(added, h);
    }
    /* The duplicates go now; the added ones move to the list. */
    for (int i = 0; i < fresh; i++) {
        http_pluginconfig_t* h = handler_at(newconfigs, i);
        // The bit was set by keep_old on the records it merged; the others are held by the added
        // array now.
        if (h != nullptr && http_pluginconfig_should_remove(h))
            http_pluginconfig_free(h);
    }
    newconfigs->func_free = PBUF_NOTOWNED;
    pbuf_free(newconfigs);
    // Dropped handlers remain in the list with their remove bit set; only the added ones are
    // appended here, after their own file check.
    connector_append_nonfailed_configs(connector, *list, added);
    return 0;
}
