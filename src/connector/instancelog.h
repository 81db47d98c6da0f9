/* Log lines written on behalf of a connector instance by the serve loop
 * and the retry handling: "function: (connector,instance) text", checked
 * against the instance's levels and rotated with its connector's files.
 * C++ only; for the framework's own sources. */
#ifndef ZEK_CONNECTOR_INSTANCELOG_H
#define ZEK_CONNECTOR_INSTANCELOG_H

#ifdef __cplusplus

#include "base/log.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"

/* The instance's log name; "<unknown>" without instance. */
inline const char* instancelog_name(const connectorchild_t* cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "<unknown>";
}

inline rotate_params_t* instancelog_rotate(const connectorchild_t* cc)
{
    return cc != nullptr && cc->connector != nullptr ? cc->connector->rotate_params : nullptr;
}

#define CCLOG(cc, level, fmt, ...)                                                                          \
    xlog_cb(connectorchild_logcheck, (cc), instancelog_rotate(cc), (level), "%s: %s " fmt, __func__,       \
            instancelog_name(cc), ##__VA_ARGS__)

#endif

#endif
