/* The plug-in hooks of the message path: one plug-in function run on
 * every plug-in configured for a connector, in order, until one answers
 * non-zero; the route and route data a plug-in answers are handed to the
 * next. The records of one call into a plug-in and of its answer live
 * here too.
 *
 * Conventions of this module:
 * - Each plug-in is asked and called through the registry's record
 *   (connector_plugins_t have, call, name); with those empty every
 *   plug-in answers 0.
 * - The framework and the layers below reach these hooks through the
 *   operations of the same record, which the extension installs.
 */
#ifndef ZEK_EXTENSION_PLUGIN_PLUGINHOOK_H
#define ZEK_EXTENSION_PLUGIN_PLUGINHOOK_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorentry.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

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

/* Sets up a request held inside another record (or on the stack) as
 * pluginrequest_create sets up a new one: every field written, nothing
 * freed. */
void pluginrequest_init(pluginrequest_t* request, int function, connectorchild_t* cc, QE* qe);
pluginrequest_t* pluginrequest_create(int function, connectorchild_t* cc, QE* qe);
/* A new request with the same function, instance, entry, report, result
 * and a copy of the text (no argument, route or route data). */
pluginrequest_t* pluginrequest_dup(const pluginrequest_t* request);
/* Frees what the request owns (argument, answer list, text, waiting lock,
 * route and route data) and leaves it empty; the entry, instance,
 * identity, database texts and report stay the caller's. The record
 * itself is not freed; NULL is ignored. */
void pluginrequest_clear(pluginrequest_t* request);
/* pluginrequest_clear, then the record; NULL is ignored. */
void pluginrequest_free(pluginrequest_t* request);
/* Sets up an answer held inside another record: all fields zero. */
void pluginresponse_init(pluginresponse_t* response);
pluginresponse_t* pluginresponse_create(void);
/* Frees the answer's rows, column names, error text and route data and
 * leaves them empty; route stays for the caller that takes it. The
 * record itself is not freed; NULL is ignored. */
void pluginresponse_clear(pluginresponse_t* response);
/* Frees the answer with its texts and route; NULL is ignored. */
void pluginresponse_free(pluginresponse_t* response);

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

/* The registry's record: have, call and name ask and call one plug-in,
 * the other operations are this module's hooks, which run through them. */
connector_plugins_t pluginhook_registry(int (*have)(const pluginusage_t*, int),
                                        int (*call)(pluginusage_t*, pluginrequest_t*, pluginresponse_t**),
                                        const char* (*name)(const pluginusage_t*));

ZEK_END_DECLS

#endif
