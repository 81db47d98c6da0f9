#include "connector/proxytype.h"

#include "base/mem.h"

void proxyentryinfo_free(proxyentryinfo_t* entryinfo) { zek_free(entryinfo); }
