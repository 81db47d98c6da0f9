/* Connectors with PROTOCOL DLL: a driver supplied by the installation
 * encodes logins, messages, polls and log-outs and decodes the replies;
 * this module runs the instance's worker loop, the request/reply dialog
 * with the driver, the transport (the driver's own or the default HTTP
 * transport) and hands what the driver decoded (message-centre ids,
 * delivery reports, incoming messages) to the framework.
 *
 * Conventions of this module:
 * - Every driver call takes the instance and one dll_encoder_arg_t, made
 *   per worker; an encoder answers DLL_STATUS_DONE, DLL_STATUS_AGAIN
 *   (write the request in `vbuf`, read the reply and call again) or
 *   DLL_STATUS_FAILED.
 * - The driver's functions run on several workers at once: whatever a
 *   driver keeps per instance lives in the instance's `driverinfo`, and
 *   the default transport keeps its state in the instance's
 *   `transportinfo`.
 * - A worker calls only the driver it holds (connectorchild_t.driver),
 *   never its connector's current one, which a reload may replace.
 * - A driver written as a script (its connector's `dllconfig` is a plug-in
 *   configuration of kind HTTP_PLUGIN_LANG_EEI) is called through the
 *   script-driver hook (dll_install_eei_hooks); the transport functions
 *   always go to the table's slots.
 * - Buffers and lists of the argument marked owned are released by this
 *   module; a driver creates `receipt` and `errortext` with vbuf_create,
 *   and appends records made with message_create to `dlrs` and
 *   `messages`.
 */
#ifndef ZEK_EXTENSION_PLUGIN_DLL_H
#define ZEK_EXTENSION_PLUGIN_DLL_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/message.h"

ZEK_BEGIN_DECLS

/* Driver function numbers, shared with the plug-in function numbers. */
typedef enum dll_funcno_t {
    DLL_FUNCNO_DRIVER_INIT = 26,
    DLL_FUNCNO_ENCODE_LOGIN = 27,
    DLL_FUNCNO_ENCODE_MESSAGE = 28,
    DLL_FUNCNO_ENCODE_POLL = 29,
    DLL_FUNCNO_ENCODE_LOGOUT = 30,
    DLL_FUNCNO_SET_MESSAGE_STATUS = 31,
    DLL_FUNCNO_SET_MESSAGE_STATUS2 = 32,
    DLL_FUNCNO_TRANSPORT_INIT = 33,
    DLL_FUNCNO_TRANSPORT_FREE = 34,
    DLL_FUNCNO_TRANSPORT_WRITE = 35,
    DLL_FUNCNO_TRANSPORT_WRITE2 = 36,
    DLL_FUNCNO_TRANSPORT_READ = 37,
    DLL_FUNCNO_TRANSPORT_READ2 = 38,
    DLL_FUNCNO_URLHANDLER = 39
} dll_funcno_t;

/* What an encoder, setmessagestatus2, write2 and read2 answer. */
#define DLL_STATUS_DONE 0
#define DLL_STATUS_AGAIN 1
#define DLL_STATUS_FAILED 2

/* Driver flags (what driver_setup returns, protodriver_t.flags):
 * PROTODRIVER_FLAG_TRANSPORT 0x1 the driver brings its own transport;
 * the driver completes sent messages itself (the worker only counts
 * them; a driver that releases the entry in its call clears the
 * argument's `qe`); the driver takes the queue entry itself (no
 * message_t). */
#define DLL_DRIVER_FLAG_COMPLETES 0x2
#define DLL_DRIVER_FLAG_TAKES_QE 0x8

/* dll_encoder_arg_t.flags. */
#define DLL_ARG_FLAG_STOP_ON_TERMINATE 0x1 /* set by the driver: end the dialog when the instance must end */
#define DLL_ARG_FLAG_HOLD 0x2              /* connector on hold; the driver's value holds or releases it */
#define DLL_ARG_FLAG_IGNORE_TRANSPORT_STATUS 0x4 /* DLL_IGNORE_TRANSPORT_STATUS */

/* Times of the worker, lowered by tests. */
typedef struct dll_tunables_t {
    int read_timeout;    /* seconds a reply is waited for when the argument's timeout is 0 (25) */
    int restart_seconds; /* a driver is re-initialised after this many seconds plus the instance
                            number of loop passes, so the instances of one connector restart at
                            different times (300) */
} dll_tunables_t;
extern dll_tunables_t dll_tunables;

/* The request of the default HTTP transport. */
typedef struct dll_http_request_t {
    int protocol;    /* HTTP version number (10, 11); 0 the default */
    int contenttype; /* http content type; -1 none */
    vbuf_t urldata;  /* appended to the connector's URL */
    vbuf_t headers;  /* extra request header lines */
} dll_http_request_t;

/* The argument of every driver call; one per worker. */
typedef struct dll_encoder_arg_t {
    int first;            /* 1 on the first call of a dialog, 0 on the follow-ups */
    int smscop;           /* the transport's operation: 2 POST body, 3 POST form, else GET */
    vbuf_t* vbuf;         /* owned: the request to write; after a read the reply body */
    message_t* message;   /* the message being sent, or an incoming one while its status is reported */
    QE* qe;               /* the entry being sent; not owned */
    connectorthread_t* ct; /* the worker's view; not owned */
    int flags;            /* DLL_ARG_FLAG_* */
    char* username;       /* owned; set by script drivers */
    char* password;       /* owned; set by script drivers */
    int timeout;          /* seconds for reading a reply; 0: DLL_READ_TIMEOUT */
    pbuf_t* qes;          /* entries (not owned), set by script drivers */
    int error;            /* error of the last read or call (the HTTP status for the default transport) */
    int forceclose;       /* the transport or the driver asks to close the connection */
    vbuf_t* receipt;      /* owned, made by the driver: the centre's id of the sent message */
    pbuf_t* dlrs;         /* owned message_t reports decoded by a library driver */
    pbuf_t* eei_dlrs;     /* owned dlrinfo_t reports decoded by a script driver */
    pbuf_t* messages;     /* owned message_t incoming messages decoded by the driver */
    vbuf_t* errortext;    /* owned, made by the driver: error text of a failed send */
    dll_http_request_t* httpdata; /* owned: for the default transport */
    vbuf_t* outbuf;       /* owned: a spare output buffer, emptied before each call */
} dll_encoder_arg_t;

/* What the script drivers give this module; empty slots: a script driver
 * answers 0 to every call but the transport's. */
typedef struct dll_eei_hooks_t {
    /* The script's result for function funcno, -1 when it did not answer. */
    int (*call)(connectorchild_t* cc, int funcno, dll_encoder_arg_t* arg);
} dll_eei_hooks_t;

/* Every non-empty slot replaces the installed one; NULL empties every
 * slot. At set-up, before other threads run. */
void dll_install_eei_hooks(const dll_eei_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const dll_eei_hooks_t* dll_get_eei_hooks(void);
/* 1 when the connector's driver is a script (its dllconfig is a plug-in
 * configuration of kind EEI), else 0. */
int dll_is_eei(const connector_t* connector);

/* The driver set-up of PROTOCOL DLL (the connector's driver library is
 * opened later, with its LIBRARY key): 0. */
int dll_func_setup(connector_t* connector);
/* At a connector's creation (connector_driver_t): the output encodings
 * 0x28. */
void dll_connector_defaults(connector_t* connector);
/* Fills the worker steps of a driver table: serve = dll_serve, logout =
 * dll_logout, poll-receive = dll_poll, the UCP transaction table. */
void dll_protodriver_steps(protodriver_t* driver);

/* The worker loop of an outgoing DLL instance. */
void dll_serve(connectorthread_t* ct);
/* Runs the dialog of function funcno: the last status (0 done, 2 failed,
 * other values as the driver returned them), never 1. *close receives
 * whether the connection is to be closed and *error the error code. */
int dll_dialog(connectorthread_t* ct, int funcno, dll_encoder_arg_t* arg, int* close, int* error);
/* Calls function funcno of the instance's driver with first stored in
 * arg: its result, 0 when the function is absent or answers nothing. */
int dll_call_func(connectorchild_t* cc, int funcno, dll_encoder_arg_t* arg, int first);
/* The driver's init, then its transport's; the transport's free, then
 * the driver's free (which also clears the instance's driverinfo). Init
 * first takes the instance's uses of the table, library or script record
 * its connector runs on now, and every call until free goes to those;
 * free gives them back last. */
void dll_protodriver_init(dll_encoder_arg_t* arg);
void dll_protodriver_free(dll_encoder_arg_t* arg);
/* Runs the LOGOUT dialog and disconnects when connected: 0. */
int dll_logout(connectorthread_t* ct);
/* Runs the POLL dialog with the worker's argument (arg). */
void dll_poll(connectorthread_t* ct, void* arg);

/* Hands what the driver decoded so far to the framework: the receipt of
 * the sent entry, the reports, the incoming messages; the lists are
 * emptied and the receipt released. */
void dll_handle_incoming(dll_encoder_arg_t* arg);
/* One report decoded by a library driver; sent on only with
 * ALLOW_INJECT_DLR. The report stays the caller's. */
void dll_handle_dlr(connectorchild_t* cc, message_t* report);
/* The reports of a script driver: sent on with ALLOW_INJECT_DLR, else
 * freed; the list is emptied. */
void dll_handle_incoming_dlrinfos(connectorchild_t* cc, pbuf_t* dlrinfos);
/* One incoming message: accepted, then its status is reported to the
 * driver (SET_MESSAGE_STATUS2) while the argument's message is the
 * incoming one; the message being sent is back in place afterwards. The
 * message stays the caller's. */
void dll_handle_message(dll_encoder_arg_t* arg, message_t* message);
/* Accepts one incoming message as a queue entry: 0 (its id becomes the
 * new entry's id), else 2; the framework's result is in its status. */
int dll_dohandle_message(connectorchild_t* cc, message_t* message);

dll_encoder_arg_t* dll_encoder_arg_create(connectorthread_t* ct);
/* Empties the request, spare and receipt buffers and resets the HTTP
 * data (protocol 0, content type -1, no URL data or headers). */
void dll_encoder_arg_init(dll_encoder_arg_t* arg);
/* Releases everything the argument owns and the argument; NULL ignored. */
void dll_encoder_arg_free(dll_encoder_arg_t* arg);
dll_http_request_t* dll_http_request_create(void);
void dll_http_request_free(dll_http_request_t* request);

ZEK_END_DECLS

#endif
