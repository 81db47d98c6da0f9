/* Log lines on behalf of a connector instance, for the modules of the
 * send path: the calling function, the instance's log name, then the
 * format's own arguments, checked against the connector's level and
 * rotated with its files. C++ only, inside this library.
 */
#ifndef ZEK_CONNECTOR_CCLOG_H
#define ZEK_CONNECTOR_CCLOG_H

#ifdef __cplusplus

#include "base/log.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"

inline rotate_params_t* cclog_rotate(const connectorchild_t* cc)
{
    return cc->connector != nullptr ? cc->connector->rotate_params : nullptr;
}

#define CCLOG(cc, level, fmt, ...)                                                                              \
    xlog_cb(connectorchild_logcheck, (cc), cclog_rotate(cc), (level), "%s: %s " fmt, __func__, (cc)->nameno, \
            ##__VA_ARGS__)

#endif

#endif
