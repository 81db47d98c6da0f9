/* Log lines on behalf of a connector instance, for the connector
 * framework and the road: "function: name text", the calling function,
 * the instance's log name ("<unknown>" without one, "-" for a line
 * without an instance), then the format's
 * own arguments, checked against the instance's levels and rotated with
 * its connector's files. C++ only.
 */
#ifndef ZEK_CONNECTOR_CCLOG_H
#define ZEK_CONNECTOR_CCLOG_H

#ifdef __cplusplus

#include "base/log.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"

inline rotate_params_t* cclog_rotate(const connectorchild_t* cc)
{
    return cc != nullptr && cc->connector != nullptr ? cc->connector->rotate_params : nullptr;
}

inline const char* cclog_name(const connectorchild_t* cc)
{
  if (cc == nullptr)
    return "-";
  return cc->nameno != nullptr ? cc->nameno : "<unknown>";
}

/* CCLOG's line with func named in place of the calling function, for a
 * helper that speaks for the function it serves. */
#define CCLOG_AS(func, cc, level, fmt, ...)                                                                    \
    xlog_cb(connectorchild_logcheck, (cc), cclog_rotate(cc), (level), "%s: %s " fmt, (func), cclog_name(cc), \
            ##__VA_ARGS__)
#define CCLOG(cc, level, fmt, ...) CCLOG_AS(__func__, cc, level, fmt, ##__VA_ARGS__)

/* A delivery-report line: as CCLOG, admitted by the connector's report
 * level (DLR_LOGLEVEL) and written with the report facility. */
#define CCLOG_DLR(cc, level, fmt, ...)                                         \
  CCLOG(cc, LOGFACILITY_DLR | (level), fmt, ##__VA_ARGS__)

/* A line on behalf of a whole connector rather than one instance:
 * "function: name text", admitted by the connector's levels. */
#define CCLOG_CONNECTOR(c, level, fmt, ...)                                    \
  xlog_cb(connector_logcheck, (c), (c)->rotate_params, (level), "%s: %s " fmt, \
          __func__, (c)->name != nullptr ? (c)->name : "", ##__VA_ARGS__)

#endif

#endif
