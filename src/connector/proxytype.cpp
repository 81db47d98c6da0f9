#include "connector/proxytype.h"

#include "base/mem.h"
#include "model/queuetype.h"

void proxyentryinfo_free(proxyentryinfo_t* entryinfo) { zek_free(entryinfo); }

void proxy_qe_setup(void)
{
    qe_hooks_t hooks = {};
    hooks.entryinfo_free = [](void* entryinfo) { proxyentryinfo_free(static_cast<proxyentryinfo_t*>(entryinfo)); };
    qe_install_hooks(&hooks);
}
