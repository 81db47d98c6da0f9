/* URL handlers of incoming HTTP connectors: a library function that
 * answers the requests whose path begins with its prefix, asked before
 * the server's own endpoints. A handler may submit a message (as XLP
 * options, through job_to_queue) and is then called a second time with
 * the outcome, and may inject a delivery report.
 *
 * Conventions of this module:
 * - Each instance keeps its own record per handler (its `plugininfo`),
 *   released with the instance through the function set beside it, or
 *   at once with http_plugin_info_free.
 * - The handler record's lock guards only its loading; the handler
 *   function runs without it, on several instances at once.
 * - Credentials are checked only when the handler asks for something to
 *   be done (a submission or a report); refused ones answer 401 or 402
 *   whatever the handler set.
 */
#ifndef ZEK_INTERNET_HTTP_HTTPPLUGIN_H
#define ZEK_INTERNET_HTTP_HTTPPLUGIN_H

#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "extension/plugintype.h"
#include "internet/http/http.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

typedef enum http_pluginoperation_t {
    HTTP_OPERATION_HANDLE_DATA = 0,   /* first call: here is a request */
    HTTP_OPERATION_AFTER_RECEIVE = 1  /* second call: what became of the submission */
} http_pluginoperation_t;

/* The record a library URL handler receives and fills; handler libraries
 * compile against it, so its members keep their order. */
struct http_plugindata_t {
    vbuf_t document;     /* the request URL after the handler's prefix */
    vbuf_t body;         /* the request's data */
    char messageid[40];  /* the submitted message's id (second call) */
    http_pluginoperation_t operation;
    int status;          /* HTTP status to answer; first the submission's result */
    vbuf_t reply;        /* the response body */
    int contenttype;     /* http_contenttype_t */
    int transferencoding; /* http_encoding_t */
    xlp_oh_t oh;         /* options of a message to submit */
    vbuf_t source;       /* a report to inject: its addresses and reference */
    vbuf_t dest;
    vbuf_t keyword;
    time_t submitdate;
    time_t donedate;
    int dlrstatus;       /* its status; a report is injected when above 0 */
    vbuf_t reason;
    vbuf_t message;
    vbuf_t* username;    /* the credentials to check; the handler's own */
    vbuf_t* password;
};

/* What one instance keeps per URL-handler library. */
typedef struct plugininfo_t {
    http_pluginconfig_t* config;
    void* driverinfo;             /* the handler's state for this instance */
    void (*func_free)(void* info); /* NULL: freed plainly; HTTP_PLUGININFO_KEEP: left */
} plugininfo_t;

#define HTTP_PLUGININFO_KEEP ((void (*)(void*))-1)

/* A record of the handler config with no state yet. */
plugininfo_t* plugininfo_create(http_pluginconfig_t* config);
/* Releases the record and its state through func_free (NULL: freed
 * plainly; HTTP_PLUGININFO_KEEP: left to its owner). NULL is ignored. */
void plugininfo_free(plugininfo_t* info);

/* 1 when a URL handler of the request's connector took the request (its
 * status, content type, transfer encoding and body text are set), else 0:
 * the server's own endpoints answer. */
int http_call_plugin(http_request_t* req);
/* The first handler of the instance's connector, in list order, not
 * marked failed or dropped, whose prefix begins url; NULL when none. */
http_pluginconfig_t* http_plugin_find_handler(connectorchild_t* cc, const char* url);
/* The instance's record for the handler of url, made on first use. */
plugininfo_t* http_plugin_find_or_create_info(connectorchild_t* cc, const char* url);
/* Releases the instance's records (NULL allowed). */
void http_plugin_info_free(connectorchild_t* cc);
/* Calls a library handler for the request: 1 when it answered, 0 when
 * its library could not be loaded. */
int http_plugin_call_c(connectorchild_t* cc, plugininfo_t* info, http_request_t* req);

/* Serves the request by a script handler through one of the handler's
 * pooled EEI clients: 1. The script's messages are submitted and its
 * reports injected only when the credentials it returned are accepted. */
int http_plugin_call_eei(http_request_t* req, plugininfo_t* info);
/* Hands one message a script handler returned to the road, each message
 * through its front: the user's speed and credits and the total of the
 * queues (road/roadaccept.h), then the connector's
 * BEFORE_RECEIVE plug-ins. The entry is consumed. The refusal of a check
 * with *submitted 0, or the road's answer (*submitted 1, *id its id). */
int http_plugin_submit_script_message(connectorchild_t* cc, QE* qe, qeid_t* id, int* submitted);
/* Applies the "args" of a script handler's first answer: credentials,
 * status, messages (into qes, QE*) and reports (into dlrs, dlrinfo_t*).
 * 0, or -1 when a message could not be read (*result 11). */
int http_plugin_eei_decode_response(connectorchild_t* cc, const pbuf_t* args, vbuf_t* username, vbuf_t* password,
                                    int* status, pbuf_t* qes, pbuf_t* dlrs, int* result);
/* Applies the "args" of a follow-up answer: "data" becomes the response
 * body, "content-type" the response content type. */
void http_plugin_eei_decode_response2(http_request_t* req, const pbuf_t* args);

http_plugindata_t* http_plugindata_create(void);
/* document = the URL after prefixlen characters, body = the request's data. */
http_plugindata_t* http_plugindata_createfrom(http_request_t* req, int prefixlen);
void http_plugindata_free(http_plugindata_t* data);

ZEK_END_DECLS

#endif
