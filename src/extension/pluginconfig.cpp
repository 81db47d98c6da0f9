#include "extension/pluginconfig.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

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
    http_pluginconfig_checktimestamp(old);
    old->flags &= ~PLUGINCONFIG_FLAG_REMOVE;
    vbuf_init(&old->prefix);
    vbuf_appendbuf(&old->prefix, &fresh->prefix);
    if (old->queue != nullptr && fresh->queue != nullptr)
        old->queue->instances = fresh->queue->instances;
    fresh->flags |= PLUGINCONFIG_FLAG_REMOVE;
    dll_close(old->dllhandle);
    old->dllhandle = fresh->dllhandle;
    old->func = fresh->func;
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

}  // namespace

http_pluginconfig_t* http_pluginconfig_create(void)
{
    auto* config = static_cast<http_pluginconfig_t*>(zek_calloc(1, sizeof(http_pluginconfig_t)));
    vbuf_init0(&config->prefix);
    return config;
}

void http_pluginconfig_free(http_pluginconfig_t* config)
{
    if (config == nullptr)
        return;
    if (config->queue != nullptr) {
        zek_free(config->queue->name);
        zek_free(config->queue);
    }
    dll_close(config->dllhandle);
    zek_free(config->filename);
    zek_free(config->funcname);
    vbuf_freeptr(&config->prefix);
    zek_free(config);
}

int http_pluginconfig_open(http_pluginconfig_t* config)
{
    if (config->dllhandle == nullptr)
        config->dllhandle = dll_open(text(config->filename));
    if (config->dllhandle == nullptr) {
        xlog(LOG_ERROR, "%s: cannot open `%s': %s\n", __func__, text(config->filename), text(dlerror()));
        config->flags |= PLUGINCONFIG_FLAG_FAILED;
        return 0;
    }
    config->func = config->funcname != nullptr ? dlsym(config->dllhandle, config->funcname) : nullptr;
    if (config->func == nullptr) {
        xlog(LOG_ERROR, "%s: `%s' has no function `%s'\n", __func__, text(config->filename), text(config->funcname));
        config->flags |= PLUGINCONFIG_FLAG_FAILED;
        return 0;
    }
    return 1;
}

void http_pluginconfig_checktimestamp(http_pluginconfig_t* config)
{
    if (config == nullptr || config->filename == nullptr)
        return;
    struct stat st {};
    if (stat(config->filename, &st) != 0) {
        config->flags |= PLUGINCONFIG_FLAG_FAILED;
        return;
    }
    if (st.st_mtime == config->timestamp)
        return;
    if (config->timestamp != 0) {
        config->flags |= PLUGINCONFIG_FLAG_RELOAD;
        dll_close(config->dllhandle);
        config->dllhandle = nullptr;
        config->func = nullptr;
    }
    config->timestamp = st.st_mtime;
}

int http_pluginconfig_equal(const http_pluginconfig_t* a, const http_pluginconfig_t* b)
{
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
    config->lang = perl != 0 ? PLUGINCONFIG_LANG_PERL : PLUGINCONFIG_LANG_LIBRARY;
    if (perl < 0)
        config->flags |= PLUGINCONFIG_FLAG_FAILED;
    else if (perl == 0)
        http_pluginconfig_open(config);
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
        http_pluginconfig_checktimestamp(h);
        if ((h->flags & PLUGINCONFIG_FLAG_FAILED) != 0)
            http_pluginconfig_free(h);
        else
            pbuf_append(destlist, h);
    }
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
    if (connector != nullptr && connector->instances <= 0) {
        pbuf_free(newconfigs);
        return 0;
    }
    if (queue_without_instances(connector, *list)) {
        pbuf_free(newconfigs);
        return -1;
    }
    if (newconfigs == nullptr)
        newconfigs = pbuf_create(1, 0, release_handler);
    if (*list == nullptr) {
        *list = pbuf_create(fresh, 0, release_handler);
        connector_append_nonfailed_configs(connector, *list, newconfigs);
        return 0;
    }
    for (int i = 0; i < pbuf_size(*list); i++)
        if (http_pluginconfig_t* old = handler_at(*list, i))
            old->flags = (old->flags & ~(PLUGINCONFIG_FLAG_FAILED | PLUGINCONFIG_FLAG_REMOVE | PLUGINCONFIG_FLAG_RELOAD)) |
                         PLUGINCONFIG_FLAG_REMOVE;
    pbuf_t* added = pbuf_create(fresh, 0, release_handler);
    for (int i = 0; i < fresh; i++) {
        http_pluginconfig_t* h = handler_at(newconfigs, i);
        if (h == nullptr)
            continue;
        if (http_pluginconfig_t* old = find_equal(*list, h))
            keep_old(connector, old, h);
        else
            pbuf_append(added, h);
    }
    /* The duplicates go now; the added ones move to the list. */
    for (int i = 0; i < fresh; i++) {
        http_pluginconfig_t* h = handler_at(newconfigs, i);
        if (h != nullptr && http_pluginconfig_should_remove(h))
            http_pluginconfig_free(h);
    }
    newconfigs->func_free = PBUF_NOTOWNED;
    pbuf_free(newconfigs);
    connector_append_nonfailed_configs(connector, *list, added);
    return 0;
}
