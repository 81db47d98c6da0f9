#include "db/service.h"

#include "base/mem.h"

pbuf_t* services = nullptr;

namespace {

/* The pools of the services are freed with all pools, not here. */
void service_release(void* element)
{
    auto* service = static_cast<service_t*>(element);
    vbuf_freeptr(&service->name);
    refcounter_free(service->url);
    mutex_destroy(service->lock);
    zek_free(service);
}

int service_named(const void* element, const void* name)
{
    return vbuf_strcmp(&static_cast<const service_t*>(element)->name, static_cast<const char*>(name)) == 0;
}

} // namespace

void services_init(void)
{
    services = pbuf_create(8, 8, service_release);
}

void services_cleanup(void)
{
    pbuf_free(services);
    services = nullptr;
}

service_t* service_find(const char* name)
{
    if (name == nullptr)
        return nullptr;
    return static_cast<service_t*>(pbuf_find(services, service_named, name));
}
