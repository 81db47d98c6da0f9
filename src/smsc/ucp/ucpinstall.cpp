/*
 * Points three server hooks at the time-stamp store's functions, calling none itself.
 */
#include "smsc/ucp/ucpinstall.h"

#include "store/sctsdb.h"

void ucp_install(server_hooks_t* hooks)
{
    hooks->scts_db_setbackend = scts_db_setbackend;
    hooks->scts_db_init = scts_db_init;
    hooks->scts_db_trim = scts_db_trim;
}
