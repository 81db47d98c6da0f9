/*
 * Opens shared libraries and counts their uses in a registry keyed by the loader's handle. The
 * registry count and the loader's own reference count move together: an open or a use adds one to
 * both, a close takes one from both. The registry and its entries are touched with dll_lock held,
 * and the registry is created by the first successful open and freed when its last entry goes.
 */
#include "extension/dll.h"

#include <dlfcn.h>
#include <link.h>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/pbuf.h"

namespace {

mutex_t* dll_lock()
{
    // Initialised on the first call, which the language runs once even when threads race for it.
    static mutex_t* lock = mutex_create2();
    return lock;
}

/* The registry, under dll_lock; NULL while no library is open. */
pbuf_t* registry = nullptr;

/* An entry goes with the loader reference of its last open. */
void release_usage(void* element)
{
    auto* usage = static_cast<dll_usage_t*>(element);
    dlclose(usage->handle);
    zek_free(usage);
}

int same_handle(const void* element, const void* handle)
{
    return static_cast<const dll_usage_t*>(element)->handle == handle ? 1 : 0;
}

// The caller must hold dll_lock.
dll_usage_t* find_usage(void* handle)
{
    return registry != nullptr ? static_cast<dll_usage_t*>(pbuf_find(registry, same_handle, handle)) : nullptr;
}

}  // namespace

void* dll_open2(const char* path, int global)
{
    if (path == nullptr)
        return nullptr;
    mutex_guard guard(dll_lock());
    // With RTLD_NOW an unresolved symbol fails the open here and not in a later call. The lock
    // spans loading and counting, so no close can come between them.
    void* handle = dlopen(path, RTLD_NOW | (global != 0 ? RTLD_GLOBAL : 0));
    if (handle == nullptr) {
        const char* why = dlerror();
        xlog(LOG_ERROR, "%s: Can't open library: %s\n", "dll_open2", why != nullptr ? why : path);
        return nullptr;
    }
    // Created after the load has succeeded, so a failed open leaves no empty registry behind.
    if (registry == nullptr)
        registry = pbuf_create(4, 0, release_usage);
    if (dll_usage_t* usage = find_usage(handle)) {
        xlog(LOG_DEBUG2, "%s: return existing dll usage for %s at %p with handle at %p, now with count %d\n",
             "dll_open2", path, static_cast<void*>(usage), handle, usage->count);
        usage->count++;
        /* The loader counted this open too: one reference per use, so that
         * every close gives one back. */
        return handle;
    }
    auto* usage = static_cast<dll_usage_t*>(zek_calloc(1, sizeof(dll_usage_t)));
    usage->count = 1;
    usage->handle = handle;
    xlog(LOG_DEBUG2, "%s: return new dll usage for %s at %p with handle at %p\n", "dll_open2", path,
         static_cast<void*>(usage), handle);
    pbuf_append(registry, usage);
    return handle;
}

void* dll_open(const char* path) { return dll_open2(path, 1); }

void* dll_use(void* handle)
{
    if (handle == nullptr)
        return nullptr;
    mutex_guard guard(dll_lock());
    dll_usage_t* usage = find_usage(handle);
    struct link_map* map = nullptr;
    // The registry is asked first, so a handle it does not know is not passed to dlinfo.
    if (usage == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return nullptr;
    /* The loader counts this use too, as every close gives one back; the
     * library is loaded, so this neither loads nor runs anything. */
    void* again = dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
    // The name may lead to another library or to none; the reference just taken is then given back
    // and the count stays as it was.
    if (again != handle) {
        if (again != nullptr)
            dlclose(again);
        return nullptr;
    }
    usage->count++;
    return handle;
}

void dll_close(void* handle)
{
    if (handle == nullptr)
        return;
    mutex_guard guard(dll_lock());
    if (registry == nullptr)
        return;
    if (dll_usage_t* usage = find_usage(handle)) {
        // Either way one loader reference goes. After two opens the first close takes the count to
        // 1 and calls dlclose here; the second reaches 0, and release_usage does it while removing
        // the entry.
        if (--usage->count == 0)
            pbuf_remove(registry, usage);
        else
            dlclose(handle);
    }
    xlog(LOG_DEBUG, "%s: %d entries remain after removing %p\n", "dll_close", pbuf_size(registry), handle);
    if (pbuf_size(registry) == 0) {
        pbuf_free(registry);
        registry = nullptr;
    }
}

int dll_usecount(void* handle)
{
    mutex_guard guard(dll_lock());
    dll_usage_t* usage = find_usage(handle);
    return usage != nullptr ? usage->count : 0;
}

int dll_entries(void)
{
    mutex_guard guard(dll_lock());
    return pbuf_size(registry);
}
