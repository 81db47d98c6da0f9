#include "smsc/smsc.h"

#include "smsc/ucp/ucp.h"

void smsc_install(server_hooks_t* hooks)
{
    hooks->release_tables = [] { ucp_cleanup(); };
}
