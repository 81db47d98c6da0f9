#include "smsc/ucp/ucp.h"

#include "store/sctsdb.h"

int ucp_cleanup(void)
{
    scts_db_shutdown();
    return 0;
}
