/*
 * Creates and releases the proxy records of connectors and instances. The release functions accept
 * NULL and free what a record owns, but leave the connectors it refers to alone.
 */
#include "connector/proxystate.h"

#include "base/mem.h"
#include "model/queuetype.h"

void proxyentry_free(proxyentry_t* entry)
{
    if (entry == nullptr)
        return;
    zek_free(entry->name);
    zek_free(entry);
}

void proxy_clear(proxyconfig_t* config)
{
    if (config == nullptr)
        return;
    pbuf_free(config->entries);
    mutex_destroy(config->lock);
    zek_free(config);
}

void proxyentryinfo_free(proxyentryinfo_t* entryinfo) { zek_free(entryinfo); }

proxyinfo_t* proxyinfo_create(void)
{
    auto* info = static_cast<proxyinfo_t*>(zek_calloc(1, sizeof(proxyinfo_t)));
    // Index 0 is a valid partner, so the zeroed record needs -1 to mean none.
    info->current = -1;
    info->flaglock = mutex_create2();
    info->lock = mutex_create2();
    info->entries = pbuf_create(4, 0, [](void* e) { proxyentryinfo_free(static_cast<proxyentryinfo_t*>(e)); });
    return info;
}

void proxyinfo_free(proxyinfo_t* info)
{
    if (info == nullptr)
        return;
    // The map's type is unknown here, so it is released through the function stored beside it.
    if (info->trnmap != nullptr && info->trnmap_free != nullptr)
        info->trnmap_free(info->trnmap);
    if (info->login_qe != nullptr)
        qe_free2(info->login_qe, 0);
    pbuf_free(info->entries);
    mutex_destroy(info->flaglock);
    mutex_destroy(info->lock);
    zek_free(info);
}
