/* The plug-in hooks of the message path and the way of an entry to a
 * target already chosen (the choice is the road's: road/roadroute.h):
 * the target's REDIRECT, then the road's queueing (road/roadqueue.h)
 * through connector_road_hooks_t.addqe. The framework and routing reach
 * the road's queueing this way.
 *
 * The hook calls run one plug-in function on every plug-in configured for
 * the connector, in order, until one answers non-zero; the route and
 * route data a plug-in answers are handed to the next.
 *
 * Conventions of this module:
 * - An entry handed to connector_routeto is consumed whatever the result.
 * - The plug-in framework is reached through connector_hooks_t;
 *   with its slots empty every plug-in answers 0.
 */
#ifndef ZEK_CONNECTOR_CONNECTORROUTE_H
#define ZEK_CONNECTOR_CONNECTORROUTE_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorentry.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Plug-in function numbers of the message path. */
#define PLUGIN_FUNC_BEFORE_RECEIVE 1
#define PLUGIN_FUNC_BEFORE_SEND 2
#define PLUGIN_FUNC_AFTER_SEND 3
#define PLUGIN_FUNC_AFTER_DLR 4
#define PLUGIN_FUNC_ROUTE 5
#define PLUGIN_FUNC_BEFORE_ROUTE 6
#define PLUGIN_FUNC_BEFORE_DLR 8

/* QE.flags: routed to a proxy partner; never retried, no report made by
 * the gateway. */
#define QE_FLAG_PROXIED 0x10

/* The log flags of road_route: a plain message, a report. */
#define ROUTE_LOGFLAGS_OK 1
#define ROUTE_LOGFLAGS_DLR 5

/* The code of a routing loop and of a message without route. */
#define ROUTE_ERROR_NOROUTE RECEIVE_REFUSED_NOROUTE

/* One call into a plug-in. Plug-in libraries compile against this record
 * and the answer below: their members keep their order. */
struct pluginrequest_t {
    int function;          /* PLUGIN_FUNC_* */
    void* responseq;       /* list_t of pluginresponse_t a worker answers
                              into; owned */
    connectorchild_t* cc;  /* the calling instance; not owned */
    QE* qe;                /* the entry; not owned */
    connectorinfo_t* ci;   /* the calling instance's identity; not owned */
    int result;            /* a status handed to the plug-in */
    vbuf_t* ccarg;         /* the connector's argument text; owned */
    void* handle;          /* a database connection */
    pbuf_t* strings;       /* database profile texts; not owned */
    vbuf_t* vbuf;          /* a text handed to the plug-in; owned */
    void* threadlocal;     /* the serving worker's own object */
    xlp_option_t* option;  /* an option to quote; not owned */
    int value1;
    int value2;
    int still_waiting;     /* 1 while the caller waits for the answer */
    mutex_t* still_waiting_lock; /* owned */
    vbuf_t route;          /* the route an earlier plug-in answered */
    vbuf_t route_data;     /* the route data an earlier plug-in answered */
    dlrinfo_t* dlrinfo;    /* the delivery report of 4 and 8; not owned */
};

/* A plug-in's answer. */
struct pluginresponse_t {
    int result;
    int errorcode;
    char* errormessage; /* owned */
    char* route;        /* owned; a taker sets it to NULL */
    int value1;
    int value2;
    int value3;
    void* handle;
    pbuf_t* data;  /* rows, each a pbuf_t of vbuf_t cells; owned */
    pbuf_t* data2; /* column names; owned */
    vbuf_t route_data;
};

/* The state carried along one hook call across a connector's plug-ins. */
typedef struct pluginarg_t {
    int ret;                       /* first non-zero plug-in result */
    pluginrequest_t request;       /* what every plug-in's request copies */
    pluginresponse_t** responsep;  /* where the last answer is kept */
    vbuf_t route;                  /* carried from plug-in to plug-in */
    vbuf_t route_data;
} pluginarg_t;

pluginrequest_t* pluginrequest_create(int function, connectorchild_t* cc, QE* qe);
/* A new request with the same function, instance, entry, report, result
 * and a copy of the text (no argument, route or route data). */
pluginrequest_t* pluginrequest_dup(const pluginrequest_t* request);
/* NULL is ignored. */
void pluginrequest_free(pluginrequest_t* request);
pluginresponse_t* pluginresponse_create(void);
/* Frees the answer with its texts and route; NULL is ignored. */
void pluginresponse_free(pluginresponse_t* response);

/* Queueing on a chosen target. */
/* Queues the entry on target after its redirect (connector_addqe_chosen);
 * NULL target: the orphan queue, or 20 when orphans are refused. 0 for a
 * NULL entry. */
int connector_routeto(connectorchild_t* cc, QE* qe, int flags, connector_t* target, qeid_t* id);

/* Plug-in hooks. */
/* Runs function on the connector's plug-ins in order until one answers
 * non-zero; that result, or 0 (also without plug-ins). response (may be
 * NULL) receives the last answer, which the caller then frees. */
int connector_plugin(connectorchild_t* cc, int function, QE* qe, pluginresponse_t** response);
/* The step of connector_plugin for one plug-in (element of
 * connector_t.plugins); arg is the pluginarg_t. */
void connector_plugincall(void* usage, void* arg);
/* The routing plug-ins' target name (the caller frees it with zek_free),
 * or NULL; *error (may be NULL) receives a refusal code. */
char* connector_plugin_route(connectorchild_t* cc, QE* qe, int* error);
/* The before-send hook: 0, or the refusal code; errortext (emptied)
 * receives a refusal's text. */
int connector_plugin_before_send(connectorchild_t* cc, QE* qe, vbuf_t* errortext);
/* The same; a refused entry is retried or failed. */
int connector_plugin_before_send2(connectorchild_t* cc, QE* qe);
/* A delivery-report hook (4 or 8) with the report. */
void connector_plugin_dlr(connectorchild_t* cc, int function, dlrinfo_t* dlr);
/* A result hook (3) with the status and text (may be NULL). */
void connector_plugin_result(connectorchild_t* cc, int function, QE* qe, int status, const char* text);

ZEK_END_DECLS

#endif
