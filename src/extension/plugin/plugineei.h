/* Scripts as plug-ins, URL handlers and drivers: what each EEI message
 * carries to the external server process (eeiclient.h) and how its answer
 * is applied.
 *
 * - EEI plug-ins: a PLUGIN section with SERVER, or with a LIBRARY ending
 *   in ".pl" (served by PERL_SERVER). Each pool thread of the plug-in owns
 *   one client and so one process; a plug-in call is one EEI_CMD_CALL.
 * - Script drivers (the driver layer calls dll_eei_*): each connector
 *   instance owns one client.
 *
 * Conventions of this module:
 * - Encoders return new named values or lists that the message owns.
 * - The connector and group tables are sent by one owner at most once a
 *   second: within the second of the owner's last sending they are left
 *   out of the message.
 * - An answer's "qe" is the whole set of options the script wants the
 *   message to keep: what a plug-in may set is removed first, then the
 *   answer's options a user may set are stored. System options stay.
 */
#ifndef ZEK_EXTENSION_PLUGIN_PLUGINEEI_H
#define ZEK_EXTENSION_PLUGIN_PLUGINEEI_H

#include <stdint.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/pool.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "extension/eei/eeiclient.h"
#include "extension/eei/eeidata.h"
#include "extension/plugin/dll.h"
#include "extension/plugintype.h"
#include "model/message.h"

ZEK_BEGIN_DECLS

typedef struct dlrinfo_t dlrinfo_t;

/* The state of one client's owner: a pool thread of an EEI plug-in or a
 * connector instance of a script driver. */
typedef struct plugin_eei_threadlocal_t {
    eei_client_t* client;
    time_t now;                 /* the second of the tables being written */
    pbuf_t* connectors;         /* the connector table being built */
    time_t connectors_sent_at;  /* the second it was last sent */
    pbuf_t* groups;
    time_t groups_sent_at;
    /* A script driver instance's use of the record it was started from
     * (given back by dll_eei_free); NULL for a plug-in's pool thread. */
    http_pluginconfig_t* record;
} plugin_eei_threadlocal_t;

/* One pooled client of a script URL handler. */
typedef struct plugin_eei_info_t {
    eei_client_t* client;
} plugin_eei_info_t;

/* EEI plug-ins. */
/* Makes plugin an EEI plug-in served by program, every function 1 to 39
 * provided until a process reports its own list. */
void plugin_eei_init(http_pluginconfig_t* plugin, const char* program);
/* A pool thread's own object (config unused; pluginconfig the plug-in),
 * NULL when the process cannot be started. */
void* plugin_eei_thread_start(void* config, void* pluginconfig);
/* Tells the process to exit (waiting for its end) and frees the record. */
void plugin_eei_thread_stop(void* threadlocal);
/* One call on the thread's client; fills response. 0. */
int plugin_make_call_eei(pluginthread_t* thread, pluginrequest_t* request, pluginresponse_t* response);
/* Bit n of mask (1 to 39) becomes the exists flag of function n. */
void plugin_eei_set_function_mask(http_pluginconfig_t* plugin, uint64_t mask);

/* Script URL handlers. */
/* A pooled client of handler (an http_pluginconfig_t): PERL_SERVER as
 * the handler recorded it, named by and running the handler's file. Its
 * process starts with its first command. */
void* plugin_eei_info_create(void* handler);
/* Tells the process to exit and frees the client. */
void plugin_eei_info_free(void* info);
/* The handler's client pool, made on first use with at most size
 * clients. */
pool_t* plugin_eei_get_info_pool(http_pluginconfig_t* handler, int size);
/* Messages a script returned for submission on cc: an array element by
 * element (stopping at the first failure), a map as one message, read
 * from its "tpdu" when it has one. Appended to qes (QE*): 0, or -1 with
 * *result 11 when a TPDU could not be read. */
int http_plugin_eei_decode_qe(connectorchild_t* cc, const eei_named_value_t* value, pbuf_t* qes, int* result);
/* Reports a script returned: an array element by element, a map as one
 * dlrinfo_t appended to dlrs. */
void http_plugin_eei_decode_dlrs(const eei_named_value_t* value, pbuf_t* dlrs);
/* The arguments' "data" and "message" members give way to a map
 * "message" with status and, when it is 0, the message's id. */
void plugin_eei_update_message_info_in_args(pbuf_t** args, int status, const char* id);

/* Script drivers: a PROTOCOL DLL connector whose LIBRARY ends in ".pl". */
/* Probes the script with a process of PERL_SERVER (started, introduced,
 * told to exit) and makes its record (the connector's script record,
 * perlinfo and dllconfig) and driver table (init and free hooks below,
 * the functions the script provides, the default transport): 1 when the
 * process started and introduced itself, else 0. */
int dll_eei_open(connector_t* connector, const char* file, const char* config);
/* The instance's client (its driverinfo), and driver_init when the
 * script provides it. The instance holds a use of its connector's script
 * record until dll_eei_free. */
void dll_eei_init(connectorchild_t* cc);
/* Tells the instance's process to exit, frees its client and gives back
 * its use of the script record. */
void dll_eei_free(connectorchild_t* cc);
/* One driver function of the script: its result, -1 without answer. */
int dll_eei_call(connectorchild_t* cc, int funcno, dll_encoder_arg_t* arg);
/* Applies the "args" of a driver answer to the argument. */
void dll_eei_decode_response(connectorchild_t* cc, dll_encoder_arg_t* arg, const pbuf_t* args);
/* Messages a driver returned (message_t, appended to messages); a TPDU
 * that cannot be read drops its message. */
void http_plugin_eei_decode_messages(connectorchild_t* cc, const eei_named_value_t* value, pbuf_t* messages);
/* The driver arguments of one call (connectors when due for local). */
pbuf_t* plugin_eei_encode_dll_arg(plugin_eei_threadlocal_t* local, const dll_encoder_arg_t* arg);

/* Encoders. */
/* The calling instance (cc may be NULL: NULL). */
pbuf_t* plugin_eei_encode_cc(connectorchild_t* cc);
/* The map "dbprofile" of the profile named name; NULL when it does not
 * exist. */
eei_named_value_t* plugin_eei_encode_dbprofile(const char* name);
/* The map "message" of a driver's message. */
eei_named_value_t* plugin_eei_encode_message(const message_t* message);
pbuf_t* plugin_eei_encode_dlrinfo(const dlrinfo_t* dlr);
/* The connector table (list: a CONNECTORS list, NULL for every
 * connector not marked gone) at the second now; NULL when empty. */
pbuf_t* plugin_eei_encode_connectors(const char* list, time_t now);
/* The walk's step (arg: plugin_eei_threadlocal_t, table in connectors). */
void plugin_eei_encode_connector(void* connector, void* arg);
/* The group table; NULL when there is no group. */
pbuf_t* plugin_eei_encode_groups(void);
/* The walk's step (arg: the pbuf_t** of the table). */
void plugin_eei_encode_group(vbuf_t* name, pbuf_t* members, void* arg);
/* The URL-handler arguments: operation and data. */
pbuf_t* plugin_eei_encode_req(int operation, const vbuf_t* data);
/* Adds the connector and group tables to data when due for the owner
 * (plugin: its CONNECTORS list; NULL for every connector); groups only
 * with with_groups. */
void plugin_eei_add_tables(plugin_eei_threadlocal_t* local, http_pluginconfig_t* plugin, eei_data_t* data,
                           int with_groups);

/* Decoders. */
/* Applies the answer of a plug-in call to response and to the request's
 * message and report. */
void plugin_eei_decode_response(pluginrequest_t* request, pluginresponse_t* response, const eei_data_t* answer);
/* The members mnc, mcc, msc and imsi of a report in an answer. */
void plugin_eei_decode_dlrinfo(dlrinfo_t* dlr, const pbuf_t* members);
/* Stores one answered value under key: an integer as a 64-bit option, a
 * text as a text option (from 229 on as a custom option "0x%x"; nothing
 * for an empty text), an array element by element; a map is ignored. */
void plugin_eei_store_qe_option(QE* qe, const char* who, int key, const eei_named_value_t* value);
/* Stores a named value whose name (any case) names a keyword a user may
 * set: 1, else 0 (nothing stored). */
int plugin_eei_set_named_qe_option(QE* qe, const char* who, const eei_named_value_t* value);
/* 1 when the value's key is name. */
int eei_named_value_match_key(const eei_named_value_t* value, const char* name);
/* The small readers: when the value's key is name, its value goes into
 * place and the answer is 1, else 0. */
int plugin_eei_set_vbuf(const eei_named_value_t* value, const char* name, vbuf_t* place);
int plugin_eei_set_vbufp(const eei_named_value_t* value, const char* name, vbuf_t** place);
int plugin_eei_set_charp(const eei_named_value_t* value, const char* name, char** place);
int plugin_eei_set_int(const eei_named_value_t* value, const char* name, int* place);
/* A status given as number or name. */
int plugin_eei_set_status(const eei_named_value_t* value, const char* name, int* place);

ZEK_END_DECLS

#endif
