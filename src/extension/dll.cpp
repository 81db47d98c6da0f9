#include "extension/dll.h"

#include <dlfcn.h>

#include <map>

#include "base/mutex.h"

namespace {

/* Uses by handle. dlopen counts its own references too; the map keeps
 * the count this server gives out, so dll_usecount can answer. */
mutex_t* dll_lock()
{
    static mutex_t* lock = mutex_create2();
    return lock;
}

std::map<void*, int>& dll_uses()
{
    static std::map<void*, int> uses;
    return uses;
}

}  // namespace

void* dll_open(const char* path)
{
    if (path == nullptr)
        return nullptr;
    mutex_guard guard(dll_lock());
    void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (handle != nullptr)
        dll_uses()[handle]++;
    return handle;
}

void dll_close(void* handle)
{
    if (handle == nullptr)
        return;
    mutex_guard guard(dll_lock());
    auto& uses = dll_uses();
    auto it = uses.find(handle);
    if (it == uses.end())
        return;
    if (--it->second == 0)
        uses.erase(it);
    dlclose(handle);
}

int dll_usecount(void* handle)
{
    mutex_guard guard(dll_lock());
    auto& uses = dll_uses();
    auto it = uses.find(handle);
    return it != uses.end() ? it->second : 0;
}
