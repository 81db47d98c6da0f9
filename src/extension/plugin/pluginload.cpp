/*
 * Turns the plug-in sections of the configuration into running plug-ins and takes them down again.
 * plugin_createall fills one registry record per section name, plugins_start then creates missing
 * library workers and signals a reload, plugin_stop_all ends the threads, and plugin_shutdown
 * frees the records last. Library plug-ins run workers listed in the queue's threads; web-service
 * and EEI plug-ins use threads of the queue's pool instead. The plug-in's lock covers its
 * replaceable strings and address, the queue's lock its worker list, and a thread's lock its flags
 * and state. Where both are needed, the queue's lock is taken before the thread's.
 */
#include "extension/plugin/pluginload.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"
#include "base/threadtype.h"
#include "extension/plugin/plugin.h"
#include "extension/plugin/plugineei.h"
#include "extension/plugin/pluginhttp.h"
#include "extension/pluginconfig.h"

namespace {

const char* text(const char* s) { return s != nullptr ? s : ""; }

/* The text of a section key, empty when unset. */
std::string section_text(conf_section_t* section, conf_name_t key)
{
    vbuf_t* value = nullptr;
    dynconf3_section_get_string_value(section, key, &value);
    // Copied out so that the buffer can be destroyed here and callers own nothing.
    std::string out = vbuf_length(value) > 0 ? vbuf_tostring(value) : "";
    vbuf_destroy(value);
    return out;
}

// An empty value is stored as null, so readers have one form of "not set" to test. The old string
// is freed at once; callers hold the plug-in's lock, or a thread copying the field could read
// freed memory.
void replace_text(char** field, const std::string& value)
{
    zek_free(*field);
    *field = value.empty() ? nullptr : xstrdup(value.c_str());
}

// Only the last dot counts and case matters: "a.pl" matches, while "a.pl.so" and "a.PL" do not.
bool ends_in_pl(const char* file)
{
    const char* dot = std::strrchr(file, '.');
    return dot != nullptr && std::strcmp(dot, ".pl") == 0;
}

/* The library settings of a section (everything but URL). */
void load_library_settings(const char* name, conf_section_t* section, http_pluginconfig_t* plugin, int* result)
{
    pluginq_t* q = plugin->queue;
    // Read outside the block below because the debug line after it needs the value once the lock
    // is released.
    std::string dbprofile = section_text(section, CONF_PLUGIN_DBPROFILE);
    {
        /* Pool threads of an EEI plug-in copy both when they start, which
         * may be while this runs. */
        std::string config = section_text(section, CONF_PLUGIN_CONFIG);
        mutex_guard guard(plugin->lock);
        replace_text(&plugin->configstr, config);
        replace_text(&q->dbprofile, dbprofile);
    }
    if (!dbprofile.empty())
        xlog(LOG_DEBUG, "%s: plugin `%s' uses database profile `%s'\n", "plugin_loadone", name, dbprofile.c_str());
    // The library is chosen once. A later load of the same section refreshes configstr and
    // dbprofile above, then stops here and keeps the file name it has.
    if (plugin->filename != nullptr)
        return;
    std::string library = section_text(section, CONF_PLUGIN_LIBRARY);
    if (library.empty())
        return;
    plugin->filename = xstrdup(library.c_str());
    if (q->instances <= 0)
        return;
    std::string server = section_text(section, CONF_PLUGIN_SERVER);
    // The section's own server wins over the file suffix: "x.pl" with a server goes to that
    // server, and without one to perl_server. Any other file is opened in this process, and only
    // while no language has been set for the plug-in.
    if (!server.empty()) {
        xlog(LOG_DEBUG, "%s: plugin `%s' is handled by server `%s'\n", "plugin_loadone", name, server.c_str());
        plugin_eei_init(plugin, server.c_str());
    } else if (ends_in_pl(plugin->filename)) {
        // plugin_createall reads perl_server before it walks the sections, so this test sees the
        // current setting. The -1 makes plugin_loadone skip the sections that follow.
        if (vbuf_length(perl_server) == 0) {
            xlog(LOG_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n", "plugin_loadone",
                 plugin->filename);
            *result = -1;
        } else {
            plugin_eei_init(plugin, vbuf_tostring(perl_server));
        }
    } else if (plugin->lang == HTTP_PLUGIN_LANG_NONE) {
        mutex_guard guard(plugin->lock);
        http_pluginconfig_open(plugin);
    }
}

/* Addresses replaced by a reload (main thread only). */
std::vector<url_t*> retired_urls;

/* A remote service: the address replaces the previous one unless it does
 * not parse; nothing else of the section is read. */
void load_url(const char* name, const std::string& address, http_pluginconfig_t* plugin)
{
    url_t* url = url_create(address.c_str());
    if (url == nullptr) {
        vbuf_t shown;
        vbuf_init0(&shown);
        // An address can carry a user name and password, so the log gets the masked form.
        url_append_masked(&shown, address.c_str());
        xlog(LOG_WARNING, "%s: can not parse URL `%s'\n", "plugin_loadone", vbuf_notnull(&shown));
        vbuf_freeptr(&shown);
    } else {
        /* Calls running now still use the old address: it is kept until
         * shutdown. */
        mutex_guard guard(plugin->lock);
        // Loading addresses A, B and C in turn leaves A and B in the list and C in use. An
        // unchanged address is parsed and swapped as well, so each successful load after the first
        // adds one entry.
        if (plugin->url != nullptr)
            retired_urls.push_back(plugin->url);
        plugin->url = url;
    }
    xlog(LOG_DEBUG, "%s: plugin `%s' is a web service\n", "plugin_loadone", name);
    plugin_http_init(plugin);
}

// True for the kinds whose calls borrow pool threads. start_threads creates no workers for them,
// and plugin_stop_all does not run stop_queue on them.
bool pooled(const http_pluginconfig_t* plugin)
{
    return plugin->lang == HTTP_PLUGIN_LANG_HTTP || plugin->lang == HTTP_PLUGIN_LANG_EEI;
}

// The list may hold null slots, which the loops in this file step over; compressing first makes
// the size a count of threads. The caller holds the queue's lock because the list is changed.
int count_threads(pluginq_t* q)
{
    pbuf_compress(q->threads);
    return pbuf_size(q->threads);
}

/* Starts the missing workers of a library plug-in; -1 when one could not
 * be created. */
int start_threads(http_pluginconfig_t* plugin)
{
    if (pooled(plugin))
        return 0;
    pluginq_t* q = plugin->queue;
    mutex_guard guard(q->lock);
    int have = count_threads(q);
    // No thread is ended here. With 5 threads and 3 instances the list stays as it is, and
    // plugin_signal_reload later passes over those numbered 3 and above.
    if (have > q->instances) {
        xlog(LOG_DEBUG, "%s: Plugin %s has %d threads, shutting down %d ones.\n", "plugin_start_threads", q->name,
             have, have - q->instances);
        return 0;
    }
    if (have == q->instances)
        return 0;
    xlog(LOG_DEBUG, "%s: Plugin %s has %d threads, creating %d %sones.\n", "plugin_start_threads", q->name, have,
         q->instances - have, have > 0 ? "new " : "");
    // Made once, before the first worker that could need it, and kept until stop_queue destroys
    // it. A later change of configstr alone does not rebuild it. The library's function runs with
    // the queue's lock held.
    if (q->config == nullptr && q->create_config != nullptr)
        q->config = q->create_config(q->name, plugin->configstr);
    // Numbering continues from the present count: with 2 threads and 5 instances the new ones get
    // 2, 3 and 4.
    for (int i = have; i < q->instances; i++) {
        pluginthread_t* t = pluginthread_create(i, plugin);
        // Listed before it starts, so a running worker is always visible to the code that stops or
        // counts workers. If creation fails the entry is taken out again, and workers started
        // earlier in the loop stay.
        pbuf_append(q->threads, t);
        if (zekthread_create(plugin_work, t) != 0) {
            pbuf_remove(q->threads, t);
            return -1;
        }
    }
    return 0;
}

/* The workers of q that still have a bit of mask in flags (reload) or
 * have not ended yet (mask 0), under the queue lock. */
int workers_with(pluginq_t* q, int mask)
{
    mutex_guard guard(q->lock);
    int n = 0;
    for (int i = 0; i < pbuf_size(q->threads); i++) {
        auto* t = static_cast<pluginthread_t*>(pbuf_getat(q->threads, i));
        if (t == nullptr)
            continue;
        // Being listed is enough here: a worker counts as ended once its slot is null or gone, so
        // its own lock is not needed.
        if (mask == 0) {
            n++;
            continue;
        }
        mutex_guard thread_guard(t->lock);
        if ((t->flags & mask) != 0)
            n++;
    }
    return n;
}

/* Polls every 100 ms (or the wait step, when shorter) until none is
 * left, at most wait_ms; the number left. */
template <typename Count>
int wait_until_none(int wait_ms, Count count)
{
    // A wait step of 20 gives pauses of 20 ms, 500 gives 100, and 0 or less gives 1, so the loop
    // never spins without sleeping.
    int pause = plugin_tunables.wait_step_ms < 100 ? plugin_tunables.wait_step_ms : 100;
    if (pause <= 0)
        pause = 1;
    // The steady clock keeps the limit right when the system time is changed. The count runs at
    // least once, even with a wait of 0, and the last pause may overrun the deadline by its own
    // length. Locks taken by count are released between polls, which lets the threads waited for
    // make progress.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int left = count();
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        left = count();
    }
    return left;
}

void stop_queue(http_pluginconfig_t* plugin)
{
    pluginq_t* q = plugin->queue;
    {
        mutex_guard guard(q->lock);
        q->instances = 0;
        xlog(LOG_DEBUG, "%s: Shutting down %d threads for plugin %s\n", "plugin_stopqueue", pbuf_size(q->threads),
             q->name);
        for (int i = 0; i < pbuf_size(q->threads); i++)
            if (auto* t = static_cast<pluginthread_t*>(pbuf_getat(q->threads, i))) {
                mutex_guard thread_guard(t->lock);
                t->state |= PLUGINTHREAD_STATE_STOP;
            }
    }
    // Comes after the stop bits are set, so that a worker woken from the list finds its bit
    // already there. The queue's lock is released by now, as the count below takes it on every
    // poll.
    list_wakeup(q->queue);
    int left = wait_until_none(plugin_tunables.stop_wait_ms, [q] { return workers_with(q, 0); });
    if (left > 0) {
        xlog(LOG_WARNING, "%s: Waiting for %d more threads for plugin %s, leaving them\n", "plugin_stopqueue", left,
             q->name);
        // The configuration is left in place because a remaining worker may still be using it.
        return;
    }
    /* No worker runs any more: the library's configuration can go. */
    if (q->destroy_config != nullptr && q->config != nullptr)
        q->destroy_config(q->config);
    q->config = nullptr;
    xlog(LOG_DEBUG, "%s: %s removed\n", "plugin_destroy_config", q->name);
    xlog(LOG_DEBUG, "%s: Plugin queue %s stopped\n", "plugin_stopqueue", q->name);
}

// A section without the key counts as one instance, the same default that plugin_loadone uses.
void add_instances(const char*, conf_section_t* section, void* arg)
{
    *static_cast<int*>(arg) += static_cast<int>(dynconf3_section_get_long_value(section, CONF_PLUGIN_INSTANCES, 1));
}

// Carries the result through the section walk. It starts at 0, and the first failure stays in it
// because later sections are then skipped.
struct LoadAll {
    int result;
};

void load_section(const char* name, conf_section_t* section, void* arg)
{
    plugin_loadone(name, section, &static_cast<LoadAll*>(arg)->result);
}

}  // namespace

// Creates the record of a new name or updates the existing one, so a reload keeps the plug-in's
// queue and threads. A nonzero *result on entry means an earlier section failed, and nothing is
// done.
void plugin_loadone(const char* name, conf_section_t* section, int* result)
{
    if (*result != 0)
        return;
    int instances = static_cast<int>(dynconf3_section_get_long_value(section, CONF_PLUGIN_INSTANCES, 1));
    if (instances < 0)
        instances = 0;
    xlog(LOG_DEBUG, "%s: enter for `%s' with %d instances\n", __func__, name, instances);
    http_pluginconfig_t* plugin = plugin_find(name);
    if (plugin != nullptr) {
        pluginq_set_instances(plugin->queue, instances);
    } else {
        plugin = http_pluginconfig_create();
        // The queue is attached before the plug-in is registered, since code that walks the
        // registry uses plugin->queue without testing it.
        plugin->queue = pluginq_create(name, instances, plugin);
        plugin_registry_add(plugin);
    }
    pluginq_t* q = plugin->queue;
    q->offset = static_cast<int>(dynconf3_section_get_long_value(section, CONF_PLUGIN_OFFSET, 0));
    {
        /* Calls of web-service plug-ins read the list while this runs. */
        std::string connectors = section_text(section, CONF_PLUGIN_CONNECTORS);
        mutex_guard guard(plugin->lock);
        replace_text(&plugin->connectors, connectors);
    }
    // The flag is cleared as well as set, so that a reload which drops the setting takes effect.
    if (dynconf3_section_get_long_value(section, CONF_PLUGIN_GENERATE_TPDU, 0) > 0)
        q->flags |= PLUGINQ_FLAG_GENERATE_TPDU;
    else
        q->flags &= ~PLUGINQ_FLAG_GENERATE_TPDU;
    // What is read above applies to both kinds of plug-in. An address takes precedence: the
    // library, server and profile keys are then not looked at.
    std::string address = section_text(section, CONF_PLUGIN_URL);
    if (!address.empty()) {
        load_url(name, address, plugin);
        return;
    }
    load_library_settings(name, section, plugin, result);
}

int plugin_createall(dynconf3_t* conf)
{
    vbuf_destroy(perl_server);
    // Reset so that the freed buffer cannot be reached if the lookup stores nothing.
    perl_server = nullptr;
    dynconf3_get_string_value(conf, CONF_PERL_SERVER, &perl_server);
    plugin_registry_add(nullptr);
    LoadAll all{0};
    dynconf3_foreach_section(conf, CONF_SECTION_PLUGIN, load_section, &all);
    xlog(LOG_DEBUG, "%s: %d plugins loaded\n", __func__, pbuf_size(plugins));
    return all.result != 0 ? -1 : 0;
}

int plugins_start(dynconf3_t* conf)
{
    /* Callers read it while a reload runs. */
    ZEK_RELAXED_STORE(plugin_timeout, static_cast<int>(dynconf3_get_long_value(conf, CONF_PLUGIN_TIMEOUT, 900)));
    int result = 0;
    plugin_foreach(
        [](http_pluginconfig_t* plugin, void* arg) {
            // A failure is remembered in the result, but the remaining plug-ins are still started.
            if (start_threads(plugin) != 0) {
                xlog(LOG_ERROR, "%s: can't create a worker for plugin %s\n", "plugin_start_threads",
                     text(plugin->queue->name));
                *static_cast<int*>(arg) = -1;
            }
        },
        &result);
    // Runs after all workers exist and also covers those just created. Library plug-ins are waited
    // for one after another, each up to reload_wait_ms, so the waits can add up.
    plugin_foreach([](http_pluginconfig_t* plugin, void*) { plugin_signal_reload(plugin); }, nullptr);
    return result;
}

void plugin_signal_reload_thread(void* thread, void* queue)
{
    auto* t = static_cast<pluginthread_t*>(thread);
    auto* q = static_cast<pluginq_t*>(queue);
    {
        mutex_guard guard(t->lock);
        t->flags |= PLUGINTHREAD_FLAG_RELOAD;
    }
    /* The pool hands the thread to nobody meanwhile. */
    if (q->thread_stop != nullptr && t->thread_obj != nullptr)
        q->thread_stop(t->thread_obj);
    // Assigned in every case, so the object just stopped is not kept. It becomes null without a
    // thread_start function, or when an HTTP plug-in cannot get a libcurl handle.
    t->thread_obj = q->thread_start != nullptr ? q->thread_start(q->config, t->config) : nullptr;
}

void plugin_signal_reload_pool(pluginq_t* queue)
{
    pool_signal(queue->thread_pool, plugin_signal_reload_thread, queue);
}

void plugin_stop_pool(pluginq_t* queue)
{
    xlog(LOG_DEBUG, "%s: Setting thread pool size to 0 for plugin %s\n", "plugin_stopqueue", queue->name);
    /* Idle threads go now, busy ones when their call gives them back. */
    pool_clear(queue->thread_pool);
    int left = wait_until_none(plugin_tunables.stop_wait_ms, [queue] { return pool_size(queue->thread_pool); });
    if (left > 0)
        xlog(LOG_WARNING, "%s: %d threads of plugin %s are still busy, leaving them\n", "plugin_stopqueue", left,
             queue->name);
    else
        xlog(LOG_DEBUG, "%s: Plugin queue %s stopped\n", "plugin_stopqueue", queue->name);
}

void plugin_signal_reload(http_pluginconfig_t* plugin)
{
    // Marks the functions as provided again, so one that was dropped after a 404 is asked once
    // more.
    if (plugin->lang == HTTP_PLUGIN_LANG_HTTP)
        plugin_http_init(plugin);
    if (plugin->lang == HTTP_PLUGIN_LANG_HTTP || plugin->lang == HTTP_PLUGIN_LANG_EEI) {
        plugin_signal_reload_pool(plugin->queue);
        return;
    }
    pluginq_t* q = plugin->queue;
    {
        mutex_guard guard(q->lock);
        xlog(LOG_DEBUG, "%s: enter for queue %s with %d threads\n", __func__, q->name, pbuf_size(q->threads));
        for (int i = 0; i < pbuf_size(q->threads); i++) {
            auto* t = static_cast<pluginthread_t*>(pbuf_getat(q->threads, i));
            // Surplus workers get no flag, so the wait below, which counts flags, does not wait
            // for them.
            if (t == nullptr || t->instance >= q->instances)
                continue;
            mutex_guard thread_guard(t->lock);
            t->flags |= PLUGINTHREAD_FLAG_RELOAD;
        }
    }
    xlog(LOG_DEBUG, "%s: queue %s waiting for completion\n", __func__, q->name);
    // A worker is done when its reload flag is cleared. Running out of time is only logged: the
    // flag stays set and no error reaches the caller.
    int busy = wait_until_none(plugin_tunables.reload_wait_ms,
                               [q] { return workers_with(q, PLUGINTHREAD_FLAG_RELOAD); });
    if (busy > 0)
        xlog(LOG_WARNING, "%s: queue %s has %d busy workers, they reload after their call\n", __func__, q->name,
             busy);
    else
        xlog(LOG_DEBUG, "%s: queue %s done\n", __func__, q->name);
}

// Plug-ins are stopped one at a time. A library plug-in with pool threads waits twice, so a
// stop_wait_ms of 5000 can take about 10 seconds for it.
void plugin_stop_all(void)
{
    xlog(LOG_DEBUG, "%s: enter\n", __func__);
    plugin_foreach(
        [](http_pluginconfig_t* plugin, void*) {
            /* Every queue has a pool, empty unless calls went through it;
             * a library's configuration goes after its last thread. */
            if (pooled(plugin) || pool_size(plugin->queue->thread_pool) > 0)
                plugin_stop_pool(plugin->queue);
            if (!pooled(plugin))
                stop_queue(plugin);
        },
        nullptr);
}

void plugin_shutdown(void)
{
    pbuf_t* list = plugin_registry_detach();
    /* A plug-in whose worker or pool thread is still busy is left to it,
     * not freed. */
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* plugin = static_cast<http_pluginconfig_t*>(pbuf_getat(list, i));
        if (plugin == nullptr)
            continue;
        // Both places are checked because a library plug-in can have workers and pool threads at
        // the same time, and either kind may still use the record.
        if (workers_with(plugin->queue, 0) > 0 || pool_size(plugin->queue->thread_pool) > 0)
            xlog(LOG_WARNING, "%s: plugin %s still has workers, its record stays\n", __func__,
                 text(plugin->queue->name));
        else
            http_pluginconfig_free(plugin);
    }
    for (url_t* url : retired_urls)
        url_free(url);
    retired_urls.clear();
    // The loop has already freed the records or chosen to keep them. An owning list would free the
    // first kind twice and take the second away from its busy threads.
    if (list != nullptr)
        list->func_free = PBUF_NOTOWNED;
    pbuf_free(list);
    vbuf_destroy(perl_server);
    perl_server = nullptr;
}

// Works from the configuration alone and needs no loaded plug-ins. Sections with 2, 4 and no
// instances key give 2 + 4 + 1 = 7; web services are counted too, as the kind is not looked at.
void plugin_count_threads(dynconf3_t* conf, thread_estimate_t* estimate)
{
    int n = 0;
    dynconf3_foreach_section(conf, CONF_SECTION_PLUGIN, add_instances, &n);
    estimate->plugin_threads = n;
}
