/* Routing of received entries and the plug-in hooks of the message path.
 *
 * connector_doroute is the one routing entry of the receive path: it hands
 * the entry to the connector's routing worker (when a plug-in of the
 * connector routes before the framework does) or routes it at once. The
 * sources of a target, in order: the proxy partner of the session; for a
 * delivery report its ROUTE, the connector's ROUTEDLR, the global
 * ROUTEDLR, its own ROUTEDLR; for every other entry the route kept for
 * earlier parts of the same concatenated message, a routing plug-in, the
 * entry's ROUTE, the session user's route (AUROUTE), the connector's
 * default ROUTE (not when the user has a routing file) and the routing
 * table (the user's file, else the connector's, else the global one). An
 * entry without target goes to the orphan queue.
 *
 * The hook calls run one plug-in function on every plug-in configured for
 * the connector, in order, until one answers non-zero; the route and
 * route data a plug-in answers are handed to the next.
 *
 * Conventions of this module:
 * - An entry handed to connector_doroute, connector_doroute2 or
 *   connector_routeto is consumed whatever the result.
 * - Results are the receive path's codes: 0 accepted (queued, orphaned or
 *   handed to the routing worker), 20 no route or a routing loop, or the
 *   code of the queueing step, a routing plug-in or the routing table.
 * - What the access layer (users, routing tables, concatenation memory),
 *   the proxy code and the plug-in framework provide is reached through
 *   connector_hooks_t; with the slots empty there is no user route, no
 *   table target, no partner and every plug-in answers 0.
 * - The session user is read under the instance's userlock.
 */
#ifndef ZEK_CONNECTOR_CONNECTORROUTE_H
#define ZEK_CONNECTOR_CONNECTORROUTE_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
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

/* The log flags of connector_doroute: a plain message, a report. */
#define ROUTE_LOGFLAGS_OK 1
#define ROUTE_LOGFLAGS_DLR 5

/* The code of a routing loop and of a message without route. */
#define ROUTE_ERROR_NOROUTE 20

/* One call into a plug-in. */
struct pluginrequest_t {
    int function;         /* PLUGIN_FUNC_* */
    connectorchild_t* cc; /* the calling instance; not owned */
    QE* qe;               /* the entry; not owned */
    dlrinfo_t* dlr;       /* the delivery report of 4 and 8; not owned */
    int result;           /* a status handed to the plug-in */
    vbuf_t text;          /* a text handed to the plug-in */
    vbuf_t arg;           /* the connector's argument text for this plug-in */
    vbuf_t route;         /* the route an earlier plug-in answered */
    vbuf_t route_data;    /* the route data an earlier plug-in answered */
};

/* A plug-in's answer. */
struct pluginresponse_t {
    int result;
    int errorcode;
    vbuf_t errormessage;
    char* route;       /* owned; a taker sets it to NULL */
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
 * and text (no argument, route or route data). */
pluginrequest_t* pluginrequest_dup(const pluginrequest_t* request);
/* NULL is ignored. */
void pluginrequest_free(pluginrequest_t* request);
pluginresponse_t* pluginresponse_create(void);
/* Frees the answer with its texts and route; NULL is ignored. */
void pluginresponse_free(pluginresponse_t* response);

/* Routing. */
/* Hands the entry to the connector's routing worker when it has one
 * (result 0 at once, id stays as it is), else connector_doroute2. flags:
 * ROUTE_LOGFLAGS_*; id (may be NULL) receives the queued entry's id. */
int connector_doroute(connectorchild_t* cc, QE* qe, int flags, qeid_t* id);
/* Chooses the target (proxy partner or connector_xroute2) and queues the
 * entry; a target that is the receiving ROUTE connector itself ends the
 * entry as REJECTED with 20. */
int connector_doroute2(connectorchild_t* cc, QE* qe, int flags, qeid_t* id);
/* Queues the entry on target after its redirect; NULL target: the orphan
 * queue, or 20 when orphans are refused. 0 for a NULL entry. */
int connector_routeto(connectorchild_t* cc, QE* qe, int flags, connector_t* target, qeid_t* id);
/* The target of the entry, or NULL (orphan) with *error (may be NULL)
 * set when the entry must be refused. allow_default: the connector's
 * default ROUTE may be taken. */
connector_t* connector_xroute2(connectorchild_t* cc, QE* qe, int allow_default, int* error);
/* connector_xroute2 without error; NULL for a target being removed, else
 * the target after its redirect. */
connector_t* connector_xroute(connectorchild_t* cc, QE* qe, int allow_default);
/* connector_xroute with the error slot of connector_xroute2. */
connector_t* connector_xroute3(connectorchild_t* cc, QE* qe, int allow_default, int* error);
/* Routes the entry as if it had arrived on the connector's stand-by
 * instance with the user named by its USERNAME; the target or NULL. */
connector_t* connector_route2(connector_t* connector, QE* qe, int allow_default);
/* The target a route name stands for: a connector of that name that is
 * not removed, else the choice of the group of that name
 * (connectorgroup_get_next_target), else NULL. Clears the entry's
 * preferred-route list and GROUP first; *err (may be NULL) is set to 0,
 * or 17 when a group passed over a member with a full queue. */
connector_t* connector_get_routing_target(const char* name, QE* qe, int* err);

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
