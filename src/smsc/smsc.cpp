#include "smsc/smsc.h"

#include "connector/connector.h"
#include "smsc/mwait.h"
#include "smsc/ucp/ucp.h"

void smsc_install(server_hooks_t* hooks)
{
    hooks->release_tables = [] { ucp_cleanup(); };

    connector_hooks_t connector = {};
    connector.mwait_for_message = mwait_for_message;
    connector_install_hooks(&connector);
}
