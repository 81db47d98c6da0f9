/* Log lines on behalf of a connector instance, for the connector
 * framework, the road and the drivers: "function: name text", the calling
 * function, the instance's log name ("<unknown>" without one, "-" for a
 * line without an instance), then the format's own arguments, checked
 * against the instance's levels (a line without an instance against the
 * general log's) and rotated with its connector's files. The driver's
 * name is a field of the line, never a macro of its own. C++ only.
 */
#ifndef ZEK_CONNECTOR_CCLOG_H
#define ZEK_CONNECTOR_CCLOG_H

#ifdef __cplusplus

#include "base/log.h"
#include "connector/cctype.h"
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

/* Admits a line: by its instance's levels, or, for a line without an
 * instance, by the general log's levels as xlog judges them (report and
 * pool lines are then left to their own global levels, which xlog_cb
 * applies itself). */
inline int cclog_check(const void* cc, int flags)
{
    if (cc != nullptr)
        return connectorchild_logcheck(cc, flags);
    int facility = flags & LOGFACILITY_MASK;
    if (facility == LOGFACILITY_DLR || facility == LOGFACILITY_SAT)
        return 0;
    return (flags & LOGLEVEL_MASK) <= ZEK_RELAXED_LOAD(xloglevel) ? 1 : 0;
}

/* CCLOG's line with func named in place of the calling function, for a
 * helper that speaks for the function it serves. */
#define CCLOG_AS(func, cc, level, fmt, ...)                                                                            \
    xlog_cb(cclog_check, (cc), cclog_rotate(cc), (level), "%s: %s " fmt, (func), cclog_name(cc),                      \
            ##__VA_ARGS__)
#define CCLOG(cc, level, fmt, ...) CCLOG_AS(__func__, cc, level, fmt, ##__VA_ARGS__)

/* A delivery-report line: as CCLOG, admitted by the connector's report
 * level (DLR_LOGLEVEL) and written with the report facility. */
#define CCLOG_DLR(cc, level, fmt, ...) CCLOG(cc, LOGFACILITY_DLR | (level), fmt, ##__VA_ARGS__)

/* A line on behalf of a whole connector rather than one instance:
 * "function: name text", admitted by the connector's levels. */
#define CCLOG_CONNECTOR(c, level, fmt, ...)                                                                            \
    xlog_cb(connector_logcheck, (c), (c)->rotate_params, (level), "%s: %s " fmt, __func__,                             \
            (c)->name != nullptr ? (c)->name : "", ##__VA_ARGS__)

#endif

#endif
