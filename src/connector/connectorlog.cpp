#include "connector/connectorlog.h"

int connectorchild_logcheck(const void* cc, int flags)
{
    (void)cc;
    (void)flags;
    return 1;
}

void connectorchild_periodic_log(const connectorchild_t* cc, int flags, const char* text)
{
    xlog_cb(connectorchild_logcheck, cc, nullptr, flags, "%s\n", text ? text : "");
}

void connector_log_rotate_walk(log_rotate_name_t rotate)
{
    /* No connector or group exists before the connector framework. */
    (void)rotate;
}
