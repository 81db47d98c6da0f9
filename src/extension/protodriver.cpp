/*
 * Builds the function table of an open driver library and shares it between connectors by counting
 * uses. protodriver_load looks in a process-wide list for a record of the same handle, flags and
 * transport choice, and fills a new table only when there is none. protodriver_use adds a use and
 * protodriver_unload takes one away, freeing the table with the last. These three work under one
 * lock; connector_protodriver_setdefault changes the table it is given and takes no lock.
 */
#include "extension/protodriver.h"

#include <dlfcn.h>

#include <mutex>
#include <vector>

#include "base/log.h"

namespace {

/* One loaded table and the connectors using it. */
struct Loaded {
    // handle, flags and default_transport form the key together: one library loaded with two
    // different flag values gets two tables.
    void* handle;
    int flags;
    bool default_transport;
    int users;
    protodriver_t* table;
};

std::mutex registry_lock;
// The list is made on the first call. Its callers hold registry_lock for as long as they use the
// reference or an iterator into it.
std::vector<Loaded>& registry()
{
    static std::vector<Loaded> loaded;
    return loaded;
}

// F comes from the slot, so the symbol is cast to that field's type. dlsym gives NULL for a symbol
// the library lacks, and the marks in fill rest on that.
template <typename F>
void lookup(void* handle, const char* symbol, F& slot)
{
    slot = reinterpret_cast<F>(dlsym(handle, symbol));
}

void mark(protodriver_t* d, int func, bool present)
{
    d->funcexists[func] = present ? 1 : 0;
}

/* The driver functions of an open library. */
void fill(protodriver_t* d, void* handle, bool default_transport)
{
    lookup(handle, "driver_shutdown", d->shutdown);
    lookup(handle, "driver_init", d->init);
    lookup(handle, "driver_free", d->func_free);
    lookup(handle, "driver_encodelogin", d->encodelogin);
    lookup(handle, "driver_encodemessage", d->encodemessage);
    lookup(handle, "driver_encodepoll", d->encodepoll);
    lookup(handle, "driver_encodelogout", d->encodelogout);
    lookup(handle, "driver_setmessagestatus", d->setmessagestatus);
    mark(d, PROTODRIVER_FUNC_ENCODE_LOGIN, d->encodelogin != nullptr);
    mark(d, PROTODRIVER_FUNC_ENCODE_MESSAGE, d->encodemessage != nullptr);
    mark(d, PROTODRIVER_FUNC_ENCODE_POLL, d->encodepoll != nullptr);
    mark(d, PROTODRIVER_FUNC_ENCODE_LOGOUT, d->encodelogout != nullptr);
    mark(d, PROTODRIVER_FUNC_SET_MESSAGE_STATUS, d->setmessagestatus != nullptr);
    if ((d->flags & PROTODRIVER_FLAG_TRANSPORT) && !default_transport) {
        lookup(handle, "transport_write", d->write);
        lookup(handle, "transport_write2", d->write2);
        lookup(handle, "transport_read", d->read);
        lookup(handle, "transport_read2", d->read2);
        lookup(handle, "transport_init", d->transport_init);
        lookup(handle, "transport_free", d->transport_free);
    } else if (auto http = connector_get_hooks()->protodriver_http_transport) {
        http(d);
    }
    // Runs once the transport is chosen and before the transport marks are set, so the marks
    // describe the slots as this call leaves them.
    if (auto steps = connector_libraries()->steps)
        steps(d);
    mark(d, PROTODRIVER_FUNC_TRANSPORT_INIT, d->transport_init != nullptr);
    mark(d, PROTODRIVER_FUNC_TRANSPORT_FREE, d->transport_free != nullptr);
    mark(d, PROTODRIVER_FUNC_TRANSPORT_WRITE, d->write != nullptr);
    mark(d, PROTODRIVER_FUNC_TRANSPORT_WRITE2, d->write2 != nullptr);
    mark(d, PROTODRIVER_FUNC_TRANSPORT_READ, d->read != nullptr);
    mark(d, PROTODRIVER_FUNC_TRANSPORT_READ2, d->read2 != nullptr);
}

}  // namespace

// Either mark, transport_init or transport_write, is enough to leave the table as it is.
void connector_protodriver_setdefault(protodriver_t* driver, const char* connectorname)
{
    if (driver == nullptr || driver->funcexists[PROTODRIVER_FUNC_TRANSPORT_INIT] != 0 ||
        driver->funcexists[PROTODRIVER_FUNC_TRANSPORT_WRITE] != 0)
        return;
    auto http = connector_get_hooks()->protodriver_http_transport;
    if (http == nullptr)
        return;
    xlog(LOG_DEBUG, "%s: %s neither transport_init nor transport_write found, using http\n", __func__,
         connectorname != nullptr ? connectorname : "");
    http(driver);
    mark(driver, PROTODRIVER_FUNC_TRANSPORT_INIT, true);
    mark(driver, PROTODRIVER_FUNC_TRANSPORT_FREE, true);
    mark(driver, PROTODRIVER_FUNC_TRANSPORT_WRITE2, true);
    mark(driver, PROTODRIVER_FUNC_TRANSPORT_READ2, true);
    mark(driver, PROTODRIVER_FUNC_TRANSPORT_WRITE, false);
    mark(driver, PROTODRIVER_FUNC_TRANSPORT_READ, false);
}

const protodriver_t* protodriver_load(void* handle, int flags, int default_transport)
{
    if (handle == nullptr)
        return nullptr;
    bool dflt = default_transport != 0;
    // Held from the search to the push_back, so two threads loading the same handle cannot both
    // miss it and build two tables.
    std::lock_guard guard(registry_lock);
    for (Loaded& l : registry())
        if (l.handle == handle && l.flags == flags && l.default_transport == dflt) {
            ++l.users;
            return l.table;
        }
    protodriver_t* table = protodriver_create();
    if (table == nullptr)
        return nullptr;
    // fill reads the transport flag from the table, so the flags are set first.
    table->flags = flags;
    fill(table, handle, dflt);
    registry().push_back(Loaded{handle, flags, dflt, 1, table});
    return table;
}

const protodriver_t* protodriver_use(const protodriver_t* driver)
{
    if (driver == nullptr)
        return nullptr;
    std::lock_guard guard(registry_lock);
    for (Loaded& l : registry())
        if (l.table == driver) {
            ++l.users;
            break;
        }
    return driver;
}

void protodriver_unload(const protodriver_t* driver)
{
    if (driver == nullptr)
        return;
    std::lock_guard guard(registry_lock);
    auto& loaded = registry();
    for (auto it = loaded.begin(); it != loaded.end(); ++it) {
        if (it->table != driver)
            continue;
        // After two loads the first unload takes users from 2 to 1 and keeps the table; the second
        // reaches 0 and frees it. The erase invalidates the iterator, so the loop is left at once.
        if (--it->users == 0) {
            protodriver_free(it->table);
            loaded.erase(it);
        }
        return;
    }
}
