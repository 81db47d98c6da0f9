/*
 * Releases proxy targets, target lists and partner records; connectors they point to are not owned
 * and stay untouched.
 */
#include "connector/proxytype.h"

#include "base/mem.h"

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
