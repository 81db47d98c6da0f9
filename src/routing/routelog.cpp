#include "routing/routelog.h"

#include "base/log.h"
#include "store/qeinfodb.h"

namespace {

bool store_open = false;

} // namespace

int routelog_init(dynconf3_t* conf)
{
    /* The database form of the route log is not in this build: asking
     * for it stops the start rather than logging nothing anywhere. */
    if (dynconf3_get_long_value(conf, CONF_ROUTELOGDB, 0) != 0) {
        xlog(LOG_ERROR, "%s: the configuration uses ROUTELOGDB, which this build does not support\n", __func__);
        return -1;
    }
    long size = dynconf3_get_long_value(conf, CONF_ROUTELOGSIZE, ROUTELOG_DEFAULT_SIZE);
    if (size <= 0)
        return 0;
    int r = qeinfo_db_init();
    store_open = r == 0;
    return r;
}

void routelog_destroy(void)
{
    if (store_open)
        qeinfo_db_shutdown();
    store_open = false;
}

void routelog_updatestatus(const char*, dlrinfo_t*)
{
}
