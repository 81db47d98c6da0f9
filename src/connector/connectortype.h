/* The connector records: the connector record (one configured endpoint, a
 * CONNECTOR section, with its identity, settings, flag words, message
 * defaults, protocol operation slots and run-time state), the protocol
 * driver's table, a PDU cut for sending, the identity handed to plug-ins,
 * the events of the connector log, and the table of hooks through which
 * the layers above serve the connector framework. Records only: the
 * operations are in connector/connectorregistry.h (look-ups, options,
 * flag words, hooks) and connector/connector.h (creation and release).
 *
 * Conventions of these records:
 * - A record lives from the first time its section is read until the
 *   server shuts down. It is never taken out of the registry: a connector
 *   dropped from the configuration only carries flags2
 *   CONNECTOR_FLAGBIT_REMOVED, which hides it from look-ups.
 * - The flag words of a record in the registry are written under
 *   `flaglock`, each write a release store (ZEK_RELEASE_STORE), and read
 *   without it (connector_getflags, ZEK_ACQUIRE_LOAD): every step of every
 *   message reads them, and a lock there made the instances queue for
 *   each other. A record being read from its section is nobody else's
 *   and is written plainly. The log levels, read by every log check of
 *   every instance, are read and written as relaxed atomics
 *   (ZEK_RELAXED_LOAD/STORE), never under a lock.
 * - What the layers above own is reached through the one table they
 *   install (connector_hooks_t: the drivers, the send path's steps, the
 *   users and access lists, the extensions), each service of theirs as
 *   one static const record; the road's receive half and queueing through
 *   connector/roadhooks.h. Each member says what an empty one means. A record of theirs hung on a connector or instance
 *   carries its own release beside it. The CONNECTOR keys whose meaning
 *   is theirs are read by readers they register by key
 *   (connector/connectorkeys.h).
 */
#ifndef ZEK_CONNECTOR_CONNECTORTYPE_H
#define ZEK_CONNECTOR_CONNECTORTYPE_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "base/io.h"
#include "base/listtype.h"
#include "base/log.h"
#include "base/matcher.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/qstats.h"
#include "base/ssl.h"
#include "base/tcp.h"
#include "base/throttle.h"
#include "base/timeutil.h"
#include "base/tree.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorflags.h"
#include "model/map.h"
#include "model/mapping.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

typedef struct connectorthread_t connectorthread_t;

/* The events of the connector log; the printed name is the enumerator
 * without its prefix. */
typedef enum connector_event_t {
    CONNECTOR_EVENT_CONNECT = 0,
    CONNECTOR_EVENT_DISCONNECT = 1,
    CONNECTOR_EVENT_LOGIN = 2,
    CONNECTOR_EVENT_LOGOUT = 3,
    CONNECTOR_EVENT_SEND = 4,
    CONNECTOR_EVENT_RECEIVE = 5,
    CONNECTOR_EVENT_TRUNCATE = 6,
    CONNECTOR_EVENT_REJECT = 7,
    CONNECTOR_EVENT_EXECFAIL = 8,
    CONNECTOR_EVENT_MAXFAIL = 9,
    CONNECTOR_EVENT_EXPIRE = 10,
    CONNECTOR_EVENT_FILTER = 11,
    CONNECTOR_EVENT_PLUGIN = 12,
    CONNECTOR_EVENT_PACKET = 13,
    CONNECTOR_EVENT_QUERY = 14,
    CONNECTOR_EVENT_DELETE = 15,
} connector_event_t;

/* Records of the layers above, held by pointer only. */
typedef struct accessuserholder_t accessuserholder_t;
typedef struct acl_t acl_t;
typedef struct routelist_t routelist_t;
typedef struct satpool_t satpool_t;
typedef struct filterlist_t filterlist_t;
typedef struct http_pluginconfig_t http_pluginconfig_t;
typedef struct flood_filter_t flood_filter_t;
typedef struct dll_encoder_arg_t dll_encoder_arg_t;
typedef struct message_t message_t;
typedef struct proxyconfig_t proxyconfig_t;
typedef struct creation_t creation_t;
typedef struct connectorthread_t connectorthread_t;
typedef struct connector_t connector_t;
typedef struct connectorgate_t connectorgate_t;
typedef struct gate_row_t gate_row_t;
typedef struct accessuser_t accessuser_t;
typedef struct dynconf3_t dynconf3_t;
typedef struct connectorgroup_t connectorgroup_t;
typedef struct dobreak_t dobreak_t;
typedef struct dlr_messageinfo_t dlr_messageinfo_t;
typedef struct pluginusage_t pluginusage_t;
typedef struct pluginrequest_t pluginrequest_t;
typedef struct pluginresponse_t pluginresponse_t;
typedef struct connector_outcome_t connector_outcome_t;
typedef struct dlrinfo_t dlrinfo_t;
typedef struct dlr_t dlr_t;
/* The merge of received parts keeps its waiting messages here. */
typedef struct merge_in_table_t merge_in_table_t;

/* The kind of a protocol within its protocol number (PROTOCOL key). */
typedef enum subprotocol_t {
    SUBPROTOCOL_DEFAULT = 0,
    SUBPROTOCOL_MOBILEWAY = 1,
    SUBPROTOCOL_SWAPCOM = 2,
    SUBPROTOCOL_TMOBILE = 3,
    SUBPROTOCOL_SMSCI = 4,
    SUBPROTOCOL_PPG = 5,
    SUBPROTOCOL_DYNAMIC = 6,
    SUBPROTOCOL_SYNIVERSE_HLR = 7,
    SUBPROTOCOL_TYNTEC_HLR = 8,
    SUBPROTOCOL_JSON = 9,
} subprotocol_t;

/* connector_t.type */
#define CONNECTOR_TYPE_INCOMING 1
#define CONNECTOR_TYPE_OUTGOING 2
/* connector_t.conntype */
#define CONNECTOR_CONNTYPE_TCP 1
#define CONNECTOR_CONNTYPE_MODEM 2


/* protodriver_t.flags: the library brings its own transport functions;
 * the driver keeps no connector log. */
#define PROTODRIVER_FLAG_TRANSPORT 0x1
#define PROTODRIVER_FLAG_NOLOG 0x4

/* The identity of one connector instance handed to plug-ins. */
typedef struct connectorinfo_t {
    int instance;
    int loglevel;   /* the connector's effective log level */
    char* name;     /* owned copy of the connector name */
    vbuf_t username; /* the connector's default USERNAME, empty when unset */
    vbuf_t password; /* the connector's default PASSWORD, empty when unset */
} connectorinfo_t;

/* One prefix replacement rule. */
typedef struct replace_t {
    vbuf_t oldstr;
    vbuf_t newstr;
} replace_t;

/* A default or forced address type and text. */
typedef struct addressinfo_t {
    xlp_addrton_t ton; /* -1: not set */
    xlp_addrnpi_t npi; /* -1: not set */
    char* address;     /* owned */
} addressinfo_t;

/* addressinfo index values: [kind][address][direction]. */
#define ADDRESSINFO_DEFAULT 0
#define ADDRESSINFO_FORCED 1
#define ADDRESSINFO_SOURCE 0
#define ADDRESSINFO_DEST 1
#define ADDRESSINFO_IN 0
#define ADDRESSINFO_OUT 1

/* tonnpi_values: automatic TON and NPI by address class. */
#define TONNPI_SHORTCODE_TON 0
#define TONNPI_SHORTCODE_NPI 1
#define TONNPI_ALPHA_TON 2
#define TONNPI_ALPHA_NPI 3
#define TONNPI_DEFAULT_TON 4
#define TONNPI_DEFAULT_NPI 5

/* The operations a protocol's driver gives the framework; an empty slot
 * means the framework skips that step. */
typedef int (*connector_func_keepalive_t)(connectorthread_t* ct);
typedef int (*connector_func_login_t)(connectorthread_t* ct, QE* qe);
typedef int (*connector_func_logout_t)(connectorthread_t* ct);
typedef void (*connector_func_pollreceive_t)(connectorthread_t* ct, void* arg);
typedef int (*connector_func_readoperation_t)(connectorthread_t* ct, deadline_t* deadline);
typedef struct qepdu_t qepdu_t;
typedef int (*connector_func_send_t)(connectorthread_t* ct, qepdu_t* qepdu);
typedef void (*connector_func_clear_trn_t)(connectorchild_t* cc, int trn);
typedef void (*connector_func_trninfo_t)(connectorchild_t* cc);
typedef void (*connector_func_update_id_t)(const connectorchild_t* cc, const connector_t* target, QE* qe);
typedef void (*connector_func_update_retries_t)(connectorchild_t* cc, int level, int command, int status);
typedef void (*connector_func_serve_t)(connectorthread_t* ct);

/* Room of protodriver_t.funcexists, indexed by driver function number. */
#define PROTODRIVER_FUNCS 40

/* The operation table of one protocol's driver, read-only once made: a
 * built-in driver has one static table, a loadable driver (PROTOCOL DLL)
 * one per loaded library (extension/protodriver.h), since its functions
 * come from the library at run time. A connector points at its
 * protocol's table, chosen where its protocol is set up. */
typedef struct protodriver_t {
    /* A loadable driver's library functions; empty for built-ins. */
    int flags; /* what the library's driver_setup returned */
    char funcexists[PROTODRIVER_FUNCS]; /* 1 for each function it has */
    void (*shutdown)(connector_t* connector);
    void (*init)(connectorchild_t* cc);
    void (*func_free)(connectorchild_t* cc);
    int (*encodelogin)(connectorchild_t* cc, dll_encoder_arg_t* arg);
    int (*encodemessage)(connectorchild_t* cc, dll_encoder_arg_t* arg);
    int (*encodepoll)(connectorchild_t* cc, dll_encoder_arg_t* arg);
    int (*encodelogout)(connectorchild_t* cc, dll_encoder_arg_t* arg);
    void (*setmessagestatus)(connectorchild_t* cc, message_t* message, int status);
    int (*setmessagestatus2)(connectorchild_t* cc, dll_encoder_arg_t* arg);
    void (*transport_init)(connectorchild_t* cc);
    void (*transport_free)(connectorchild_t* cc);
    int (*write)(connectorchild_t* cc, vbuf_t* data);
    int (*read)(connectorchild_t* cc, vbuf_t* data, int* arg1, int* arg2);
    int (*write2)(connectorchild_t* cc, dll_encoder_arg_t* arg);
    int (*read2)(connectorchild_t* cc, dll_encoder_arg_t* arg);
    /* The steps the framework asks of every protocol's driver. */
    connector_func_keepalive_t func_keepalive;
    connector_func_login_t func_login;
    connector_func_logout_t func_logout;
    connector_func_pollreceive_t func_pollreceive;
    connector_func_readoperation_t func_readoperation;
    connector_func_send_t func_send;
    connector_func_clear_trn_t func_clear_trn;
    connector_func_trninfo_t func_trninfo_free;
    connector_func_trninfo_t func_trninfo_init;
    connector_func_update_id_t func_update_id;
    connector_func_update_retries_t func_update_retries;
    /* The driver's own serve loop, for the protocols that bring one
     * (HTTP, SMTP, EBE, GSM, the MMS family, loadable drivers); it drives
     * the instance in place of the SMSC serve loop. Empty: the SMSC serve
     * loop, or for those protocols a wait on the instance's condition
     * until the view's next. */
    connector_func_serve_t func_serve;
} protodriver_t;

/* One PDU cut from an entry for sending (connector/connectorentry.h makes
 * and frees it). */
struct qepdu_t {
    int charcode; /* of msg */
    int seqno; /* part number, 1 for the first PDU */
    int dlr;   /* report request sent with this PDU; 0 after the first */
    QE* qe;    /* not owned */
    udh_t* udh;        /* owned: the entry's header with this part's
                          concatenation values; NULL without header */
    vbuf_t sourceaddr; /* the addresses as sent */
    vbuf_t destaddr;
    vbuf_t msg;        /* the part's bytes, in msgbuf while they fit */
    char msgbuf[256];
    int flags;         /* QEPDU_FLAG_NOT_PERSISTED */
};

/* qepdu_t.flags: the body came from the entry's not-persisted copy. */
#define QEPDU_FLAG_NOT_PERSISTED 0x1

/* The connector record. "Default" in a comment is the value a
 * reconfiguration starts from; everything else starts at 0. */
struct connector_t {
    /* Identity and kind. */
    char* name;
    char* note;
    protocol_t protocol;
    subprotocol_t subprotocol;
    /* 1 once the centre of an outgoing MM1 connector answered as an EAIF
     * centre: its instances speak EAIF until the section is applied
     * again. Set and read atomically by those instances; the protocol
     * above never changes while they run. */
    int mm1_speaks_eaif;
    int type;     /* CONNECTOR_TYPE_*; 0 only without instances */
    int conntype; /* CONNECTOR_CONNTYPE_* */
    int instances;
    int persistent_instances;
    int current_instances; /* under registerlock */
    int inuse;    /* under registerlock */
    int maxinuse; /* under registerlock */
    int mode;     /* 1 transmit, 2 receive, 3 both */
    int simulate;
    int interfaceversion; /* SMPP: 34 */
    char* interfaceversion_str;
    char* dbprofile_name;

    /* Endpoint and transport. */
    char* address;     /* program of an EBE connector */
    url_t* full_url;
    char* url;
    char* urlhost;
    char* subaddress;
    char* addressrange;
    fdinfo_t fd;
    /* An incoming connector whose address could not be listened on: the
     * reason of the last try (errno, 0 while it listens), the failed
     * tries since the last long sleep, and when the next try is due. The
     * listener code changes them under its own lock; the status reads
     * listen_errno relaxed. */
    int listen_errno;
    int listen_failures;
    time_t listen_retry_at;
    connectorgate_t* gate; /* holds clients until their first frame (connector/connectorgate.h) */
    sslinfo_t* sslinfo;
    int tls;
    char* modem;
    int modem_bps;
    char* initstring;
    char* waitfor;
    int waitdelay;
    int waitbeforeconnect;
    vbuf_t* prompt;
    char* separator;
    char* xauth;
    char* authusername;
    char* authpassword;
    char* vasid;
    char* vaspid;
    char* mimeboundary;
    char* quotedsubject;
    char* gsmstore;
    char* tz; /* SMPPTZ */
    char* messageid_prefix;
    pbuf_t* localdomains;
    pbuf_t* localips;
    /* TRUSTED_PROXIES: peers whose X-Forwarded-For and
     * X-Forwarded-SourcePort name the client; empty, nobody's do. */
    pbuf_t* trusted_proxies;

    /* Limits and timing, seconds unless stated. */
    int idletimeout;
    int logintimeout;     /* LOGINTIMEOUT: first frame and login of a client; 0 unset */
    int maxsessionsperip; /* MAXSESSIONSPERIP: sessions of one client address; 0 unset */
    int keepalive;
    int pollreceive;
    int retrytime;
    int maxfailedconnects;
    int maxfailedsleep;
    int opsentexpires;
    int delayfirstmessage;
    int msgdelay; /* milliseconds */
    int qemaxtries;
    int opsmaxoutstanding;
    int opsmaxpending;
    int opsmaxexpired;
    int opsmaxpersession;
    int messagelength;
    int longmessage;
    int maxmessagelength;
    int messages_per_request;
    /* MAXQUEUESIZE (-1: unset): entries routed here are refused once the
     * queue holds this many. Unset, messages are not limited, but a report
     * is refused once its client's queue holds the report bound,
     * CONNECTOR_REPORT_QUEUE_DEFAULT (road/roadqueuelimit.h). */
    int maxqueuesize;
    int maxqueuesize_soft;
    struct timeval holduntil; /* under reroutelock */
    throttle_t* throttle;
    int error_limit_interval;
    int error_limit_maxcount;

    /* Message defaults and forced values. */
    xlp_msgtype_t default_msgtype;
    xlp_operation_t smscop;
    int qpriority;
    int default_vp; /* INT_MIN: unset */
    int force_vp;   /* INT_MIN: unset; -2 removes the validity period */
    int max_vp;     /* -1: no cap */
    dlrvalue_t default_dlr_in;
    dlrvalue_t default_dlr_out;
    dlrvalue_t force_dlr_in;  /* -1: not forced */
    dlrvalue_t force_dlr_out; /* -1: not forced */
    int force_charcode;       /* INT_MIN: unset */
    int force_dcs;
    int force_dcs_text;
    int dcs_for_latin1;
    int dcs_for_ia5;
    int mms_charcode;
    int default_charcode_text_in;
    int default_charcode_text_in_soft;
    int default_charcode_text_out;
    uint32_t supported_output_encodings;
    xlp_longmode_t longmode;
    vbuf_t* default_protocolid;
    vbuf_t* force_protocolid;
    vbuf_t* route;
    xlp_oh_t oh_default;
    xlp_oh_t oh_forced;
    addressinfo_t addressinfo[2][2][2];
    int tonnpi_values[6];
    int replace_if_present; /* -1: unset */
    int esmclass_clearmask;
    int smpp_ussd_service_op; /* -1: unset */
    int ucp_default_nt;
    char billing_prefix;
    int smpp_key_for_mnc;
    int smpp_key_for_mcc;
    int smpp_key_for_mncmcc;
    int smpp_key_for_msc;
    int smpp_key_for_imsi;
    int destport_in;
    int sourceport_in;
    xlp_status_t dlr_expires_status;
    int dlr_loglevel; /* relaxed atomic loads and stores */
    int dlrminmatchlength;
    int dlr_idstrip;
    int dlr_text_format; /* 0..7 */
    int prefixlength;
    char* masqkey;
    char* parsemessage;

    /* Routing and targets. */
    routelist_t* routelist;
    routelist_t* redirect_routelist;
    char* redirect;
    char* failover;
    char* failover_all;
    char* dlr_failover;
    char* dynamic_dlr_route;
    char* copy_to;
    proxyconfig_t* proxies;
    satpool_t* satpool_create;    /* not owned */
    satpool_t* satpool_create_in; /* not owned */
    pbuf_t* satpool_lookup;       /* the list owned, the pools not */
    pbuf_t* satpool_lookup_in;
    filterlist_t* charges;        /* not owned */

    /* Rewriting, checks and access. */
    list_t* replacements;
    list_t* replacements_in;
    list_t* replacements_source;
    list_t* replacements_source_in;
    sublist_t* regexp_destaddr;
    sublist_t* regexp_destaddr_in;
    sublist_t* regexp_keyword;
    sublist_t* regexp_message;
    sublist_t* regexp_sourceaddr;
    sublist_t* regexp_sourceaddr_in;
    regexp_matcher_t* valid_destaddr_in;
    regexp_matcher_t* wap_regexp_in;
    regexp_matcher_t* wap_regexp_in_utf8;
    mapping_t* mapping;
    /* A record a higher layer hangs on the connector carries the function
     * that releases it, set with it: the framework lets the record go
     * through that function (NULL: the record is only forgotten). */
    acl_t* aclwhite;
    void (*aclwhite_free)(acl_t* acl);
    acl_t* aclblack;
    void (*aclblack_free)(acl_t* acl);
    pbuf_t* aah;
    accessuserholder_t* auh;
    void (*auh_free)(accessuserholder_t* auh);
    TCMAP* sessions; /* per-user session counts (connector/ccsession.h) */
    mutex_t* sessions_lock;

    /* Extensions. */
    pbuf_t* plugins;
    pbuf_t* urlhandlers;
    http_pluginconfig_t* perlinfo;
    void (*perlinfo_free)(http_pluginconfig_t* config);
    /* The protocol's operation table; a reference to a loaded library's
     * table is held while dllhandle is set. */
    const protodriver_t* protodriver;
    void* dllhandle;
    void (*dllhandle_close)(void* handle);
    void* dllconfig;
    pbuf_t* notifiers; /* by notifier_type_t: arrays of notifier_t */
    flood_filter_t* flood_filter;
    void (*flood_filter_free)(flood_filter_t* filter);
    list_t* retryscheme;
    map_t* errorcode_map;
    map_t* merr_to_mers_map;            /* owned by the UCP driver */
    map_t* smpp_nec_to_ucp_rsn_merr_map; /* owned by the UCP driver */
    map_t* smpp_to_ucp_ec_map;          /* owned by the UCP driver */
    map_t* ucp_to_smpp_map;             /* owned by the SMPP driver */
    map_t* ucp_merr_to_mers_map;        /* owned by the UCP driver */

    /* Logging. */
    int loglevel; /* relaxed atomic loads and stores */
    int logmessage;
    int logdb_mask; /* bit n: event n goes to the connectorlog table */
    rotate_params_t* rotate_params;

    /* Run-time state kept by the instance, queue and message-path code. */
    list_t* queue;
    tree_t* queues;
    list_t* unrouted;
    tree_t* parts;
    merge_in_table_t* merge_in_entries; /* received parts waiting for their companions; under merge_in_lock */
    void (*merge_in_entries_free)(merge_in_table_t* table); /* frees the parts; their stored records stay */
    int queue_size;
    time_t recount_at;
    int64_t retry_offset;
    time_t expire_at;
    time_t oldest; /* lower bound of the store's selection window */
    int expire_merge_after;
    time_t last_reroute;
    pbuf_t* children;
    pbuf_t* deathrow;
    connectorchild_t* dummychild;
    qstats_t* qstats;
    int first_trn;
    int flags;  /* written under flaglock, read without it (see above) */
    int flags2; /* written under flaglock, read without it */
    int flags3; /* written under flaglock, read without it */
    mutex_t* flaglock;
    mutex_t* lock;
    mutex_t* childlock;
    mutex_t* mergelock;
    mutex_t* queuelock;
    mutex_t* queuesizelock;
    mutex_t* registerlock;
    mutex_t* reroutelock;
    mutex_t* retry_offset_lock;
    mutex_t* expire_at_lock;
    mutex_t* merge_in_lock;
};

/* What the framework needs of one protocol's driver: each driver keeps
 * one static const record and installs it in connector_hooks_t.driver
 * under its protocol number. */
typedef struct connector_driver_t {
    /* Fills the operation slots of a connector of the protocol; 0 or -1.
     * Empty: the protocol needs no set-up. */
    int (*setup)(connector_t* connector);
    /* Releases what setup made (such as error-code maps). */
    void (*cleanup)(connector_t* connector);
    /* The server of one accepted session of an incoming connector, for
     * the protocols whose server lives in a layer above (XLP, HTTP, SMTP,
     * the MMS family); it returns when the session ends and the framework
     * then closes the connection. Empty: the session is closed at once. */
    void (*session_server)(connectorthread_t* ct);
    /* The first frame of a client of the protocol
     * (connector/connectorgate.h). Empty: a client is handed to an
     * instance as soon as it sent anything. */
    const gate_row_t* gate;

    /* The steps of a connector's creation that are the protocol's own
     * (connector/connectorcreate.h): each runs on every configuration
     * pass at its point among the framework's steps, on the record being
     * read, with its flag lock held. */
    /* Its defaults once PROTOCOL and TYPE are known and the direction is
     * accepted: the encodings it can send and what each direction starts
     * with. Empty: the framework's (the output encodings 0x138). */
    void (*defaults)(connector_t* connector);
    /* Its address defaults, after the framework's type-of-number values
     * of short codes and alphanumeric senders. Empty: none. */
    void (*address_defaults)(connector_t* connector);
    /* Its settings before the address is read; a protocol whose set-up
     * runs on every pass runs it here. 0, or -1 (logged) when the section
     * fails. Empty: none. */
    int (*settings)(connector_t* connector);
    /* Its own reading of a present ADDRESS and of SUBADDRESS ("" when
     * absent), once an ADDRESS=#MX is checked and applied: 1 when it took
     * the address, which then is no URL, else 0. Empty: 0. */
    int (*address)(connector_t* connector, const char* address, const char* subaddress);
    /* What follows from its address and TLS, before its keys are read.
     * Empty: nothing. */
    void (*addressed)(connector_t* connector);
    /* 1 when an empty XAUTH is set: it lets the strongest mechanism be
     * chosen. 0: an empty XAUTH is none. */
    int empty_xauth_is_set;
    /* Its check of a connector that has no XAUTH, once the keys are read
     * (users: 1 when an incoming one names USERS, USERDB or their FORCE
     * forms): it may choose a mechanism or disable the connector, and
     * fail the section in the verify mode. Empty: nothing. */
    void (*without_xauth)(creation_t* creation, int users);
} connector_driver_t;

/* What the framework calls of the loadable driver libraries (LIBRARY):
 * the extension layer's one static const record. */
typedef struct connector_libraries_t {
    /* Loads the library at path (dll_open), or NULL with dlerror set;
     * *close receives the function that gives the handle back. Empty: no
     * library can be loaded. */
    void* (*open)(const char* path, void (**close)(void* handle));
    /* Fills the worker steps (serve loop, log-out, poll) of a loaded
     * driver library's table. Empty: its instances only wait. */
    void (*steps)(protodriver_t* driver);
    /* Opens a driver written as a script (a LIBRARY ending in ".pl",
     * served by PERL_SERVER): sets the connector's driver table and
     * script record; 1 when the script's process started, else 0. Empty:
     * such a LIBRARY fails its connector. */
    int (*script_open)(connector_t* connector, const char* file, const char* config);
    /* Gives back a connector's use of the operation table of its loaded
     * driver library (protodriver_unload), before the library is closed.
     * Empty: nothing, as no table is taken without the record's open. */
    void (*unload)(const protodriver_t* driver);
} connector_libraries_t;

/* What the framework calls of the users of sessions: routing's one
 * static const record. Each member says what an empty one means. */
typedef struct connector_users_t {
    /* The session's user. Under the user's own lock: appends its name to
     * name and stores its number of sessions (empty: no name, none). */
    void (*info)(accessuser_t* au, vbuf_t* name, int* sessions);
    /* Gives back the session's use of the user. Empty: nothing. */
    void (*release)(connectorchild_t* cc, accessuser_t* au);
    /* The permission bits of the session's user (reads under userlock).
     * Empty: none. */
    int (*permission)(connectorchild_t* cc);
    /* The user's flag word (ACCESSUSER_FLAG_*); called under the
     * instance's userlock, so it reads without the user's own lock.
     * Empty: 0. */
    int (*flags)(accessuser_t* au);
    /* Logs every user of the holder whose routes name unknown
     * connectors. Empty: nothing. */
    void (*verify)(accessuserholder_t* auh);
    /* The session user's idle time-out in seconds (0: none), called
     * under the instance's userlock. Empty: none. */
    int (*idletimeout)(accessuser_t* au);
    /* Logs an accepted session in by peer address and port where the
     * access layer is configured to. Empty: nothing. */
    void (*autologin)(connectorchild_t* cc, int port);
} connector_users_t;

/* What the framework calls of the connector groups, which routing builds
 * from the CONNECTORGROUP sections and keeps (routing/connectorgroup.h):
 * routing's one static const record. */
typedef struct connector_groups_t {
    /* Builds the groups of dc3 after every connector exists: 0, or -1 in
     * the verify mode (test) when a group had an unknown TYPE. Empty: 0,
     * and there are no groups. */
    int (*create_all)(dynconf3_t* dc3, int test);
    /* The group of that exact name unless stale, else NULL. Empty: NULL,
     * so a target named after a group is unknown. */
    connectorgroup_t* (*get)(const char* name);
    /* Frees every group; at shutdown. Empty: nothing. */
    void (*cleanup)(void);
} connector_groups_t;

/* Plug-in function numbers of the message path. */
#define PLUGIN_FUNC_BEFORE_RECEIVE 1
#define PLUGIN_FUNC_BEFORE_SEND 2
#define PLUGIN_FUNC_AFTER_SEND 3
#define PLUGIN_FUNC_AFTER_DLR 4
#define PLUGIN_FUNC_ROUTE 5
#define PLUGIN_FUNC_BEFORE_ROUTE 6
#define PLUGIN_FUNC_BEFORE_DLR 8

/* What the framework calls of the plug-in registry: the registry's one
 * static const record. The first three ask and call one plug-in; the
 * others run one function on every plug-in of the instance's connector
 * in order until one answers non-zero (extension/plugin/pluginhook.h),
 * for the framework and the layers below the extensions. */
typedef struct connector_plugins_t {
    /* Whether the plug-in of a connector's use provides the function. */
    int (*have)(const pluginusage_t* usage, int function);
    /* Calls it with the request (consumed), leaving an answer in
     * *response. */
    int (*call)(pluginusage_t* usage, pluginrequest_t* request, pluginresponse_t** response);
    /* Its name for log lines. Empty: "plugin". */
    const char* (*name)(const pluginusage_t* usage);
    /* Runs function (PLUGIN_FUNC_*): the first non-zero result, or 0;
     * response (may be NULL) receives the last answer, which the caller
     * frees. Empty: 0, and *response is left alone. */
    int (*run)(connectorchild_t* cc, int function, QE* qe, pluginresponse_t** response);
    /* The routing plug-ins' target name (freed with zek_free), or NULL;
     * *error (may be NULL) receives a refusal code. Empty: NULL, and
     * *error is left alone. */
    char* (*route)(connectorchild_t* cc, QE* qe, int* error);
    /* The before-send plug-ins: 0, or the refusal code with its text in
     * errortext (emptied). Empty: 0, errortext left alone. */
    int (*before_send)(connectorchild_t* cc, QE* qe, vbuf_t* errortext);
    /* The same, and a refused entry is retried or failed. Empty: 0. */
    int (*before_send_or_refuse)(connectorchild_t* cc, QE* qe);
    /* A delivery-report function (4 or 8) with the report. Empty:
     * nothing. */
    void (*dlr)(connectorchild_t* cc, int function, dlrinfo_t* dlr);
    /* A result function (3 or 4) with the status and its text (may be
     * NULL). Empty: nothing. */
    void (*result)(connectorchild_t* cc, int function, QE* qe, int status, const char* text);
} connector_plugins_t;

/* What the framework calls of the modem driver: its one static const
 * record. */
typedef struct connector_modem_t {
    /* Locks, opens and prepares the instance's modem line; 0 or -1. */
    int (*open)(connectorchild_t* cc);
    /* Dials number on the open line; 0 when connected. */
    int (*connect)(connectorchild_t* cc, const char* number);
    /* Waits for an incoming call to connect; 0 on CONNECT. */
    int (*answer)(connectorchild_t* cc);
    /* Hangs up a call (keepopen: the line stays open). */
    void (*disconnect)(connectorchild_t* cc, int keepopen);
} connector_modem_t;

/* What the framework calls of the notifiers, whose rules (NOTIFY) are
 * read into a connector's `notifiers` by the key reader of routing, which
 * defines this one static const record. The array carries the functions
 * that free its rules, so it goes with its connector without a call
 * here. */
typedef struct connector_notifier_t {
    /* An instance of cc's connector changed to new_state (a
     * ZEKTHREADSTATE_*): its STATECHANGE rules that are due send their
     * alerts. Empty: no alert is sent. */
    void (*state_change)(connectorchild_t* cc, int new_state);
    /* An entry is about to join cc's connector's queue: its QUEUESIZE
     * rules that are due and exceeded send their alerts. Runs on every
     * insertion, so it returns at once without rules. Empty: no alert is
     * sent. */
    void (*queue_size)(connectorchild_t* cc);
} connector_notifier_t;

/* What the framework and the layers below the internet layer call of it:
 * its one static const record. */
typedef struct connector_internet_t {
    /* Builds into body the WAP push (WSP push header with the low byte of
     * the entry's id as transaction id, and the Service Indication) of a
     * web address found in a received text; url and description are in
     * charcode. 0, or -1. Empty: AUTOWAPPUSH_IN is refused. */
    int (*wap_push_si)(QE* qe, int charcode, const char* url, const char* description, vbuf_t* body);
    /* The body text of a received mail (header, line feed, body) in text:
     * 0, or -1 when it does not parse. Empty: -1. */
    int (*mail_body)(const char* mail, int len, vbuf_t* text, int* charcode);
    /* Gives an MMS entry its decoded record (made from its options when
     * it has none): *body (when body is given) receives the record's body
     * part, and with text the first text/plain part of the body is
     * appended to it in ISO-8859-1. 0, or -1 when there is no such part.
     * Empty: PARSEMESSAGE reads an MMS through its subject only, and an
     * MMS is unpacked for sending without its body part. */
    int (*mms_fromqe)(QE* qe, vbuf_t* text, void** body);
    /* Submits an MMS received as an option set (XLP): decodes the MM1
     * PDU of len bytes into a record bound to qe (taken in every case),
     * sends it from source (NULL or empty: the PDU's sender) to dest
     * (NULL or empty: the PDU's recipients). 0, 11 when the PDU does not
     * decode, 9 for a refused sender, 8 when the submission fails.
     * Empty: an MMS submission is refused with 11. */
    int (*mms_submit_pdu)(connectorchild_t* cc, QE* qe, const char* pdu, int len, const char* source,
                          const char* dest);
    /* Hands the report entry of an HLR look-up (consumed) to the request
     * waiting for it. Empty: the entry is freed. */
    void (*hlrlookup_reply)(connectorchild_t* cc, QE* qe);
} connector_internet_t;

/* What the framework calls of the bind proxy (road/roadproxytype.h): its
 * one static const record. The state it works on is the instance's and
 * the connector's (connector/proxystate.h). An empty record: no session
 * is linked to partners, and a connector with PROXY is served as one
 * without. */
typedef struct connector_proxy_t {
    /* Links a client session of a connector with PROXY to its partners:
     * 1 when linked, 0 when none was found and the session must end.
     * Empty: the session is served as on a connector without PROXY. */
    int (*link)(connectorchild_t* master);
    /* Sets the instance's proxy state (logged), waking an instance
     * without state machine that is to connect. Empty: nothing (only
     * link gives an instance a proxy state). */
    void (*set_state)(connectorchild_t* cc, int state);
    /* 1 while a client's unbind waits for its partners to unbind. Empty:
     * 0. */
    int (*logout_pending)(connectorchild_t* master);
    /* Takes the waiting unbind answer out unanswered: 1 when it was still
     * there. Empty: 0. */
    int (*take_logout_response)(connectorchild_t* master);
    /* Detaches an instance in a proxy state from its partners when its
     * session ends; 0. Empty: nothing. */
    int (*disconnect)(connectorchild_t* cc);
    /* Posts a state machine event to every partner of the instance.
     * Empty: nothing. */
    void (*wakeup_all)(connectorchild_t* cc, int event);
} connector_proxy_t;

/* What the layers above serve the framework: what they make and release
 * for a connector, each protocol's driver, the steps of the send path,
 * the users of sessions, the access lists and the notifiers (routing),
 * the plug-ins and the internet services (the extensions). Installed at
 * set-up with connector_install_hooks, each layer filling the members it
 * serves; a key that needs an empty member fails its section. */
typedef struct connector_hooks_t {
    /* The users a reload read into `fresh` for a running connector whose
     * holder is `live` (sessions hold its records); gives the holder the
     * connector keeps and frees what it does not keep, never a record
     * that still serves a session. */
    accessuserholder_t* (*accessuserholder_replace)(accessuserholder_t* live, accessuserholder_t* fresh);
    /* Each protocol's driver record, by protocol number (one static
     * const record per driver). Empty: the build has no driver for it. */
    const connector_driver_t* driver[PROTOCOL_COUNT];

    /* Creating connectors from the configuration. */
    /* Loadable driver libraries. Empty: no library can be loaded. */
    const connector_libraries_t* libraries;
    /* Merges the freshly read URL handlers newconfigs (taken over) into
     * *list; 0 or -1. Empty: newconfigs replaces *list. */
    int (*set_pluginconfigs)(connector_t* connector, pbuf_t** list, pbuf_t* newconfigs);
    /* Fills the HTTP transport (init, free, read2, write2) of a driver
     * library that brings no transport of its own. Empty: none. */
    void (*protodriver_http_transport)(protodriver_t* driver);
    /* Waits until text arrives from the peer (WAITFOR): 0, or -1 on
     * time-out or a closed line. Empty: -1, the connect fails. */
    int (*mwait_for_message)(IoData* FD, const char* text, deadline_t* deadline);

    /* Cuts qe into the PDUs cc sends (road/roadsplit.h), appended to
     * pdus, which the caller frees also on error: 0, or the refusal with
     * *event (when given) set. Empty: every entry is refused with 11 and
     * an ERROR in the log. */
    int (*split)(connectorchild_t* cc, pbuf_t* pdus, QE* qe, int* event);
    /* The road's end of a send of qe (consumed; road/roadaftersend.h):
     * an entry its driver finishes when the sender unlocks it. Empty:
     * the entry is dropped from its queue with an error in the log. */
    void (*after_send)(connectorthread_t* ct, QE* qe, unsigned long operation, int status, const char* errtext,
                       int flags);
    /* The road's steps for what befell an entry or an instance outside a
     * send's end: retry state, retry or failure, a broken connection, a
     * counted failure, the end of an entry (connector/connectoroutcome.h;
     * road/roadretry.h). Empty: an entry is dropped with an ERROR in the
     * log, and nothing else is done. */
    void (*outcome)(const connector_outcome_t* outcome);

    /* Users and access: what routing decides for a session (its user,
     * IP access, the redirect tables, the log-in delay). */
    /* The users of sessions. Empty: every member of the record is empty
     * (connector_users()). */
    const connector_users_t* users;
    /* Whether a peer at addr may connect to a connector whose access
     * list is list (NULL: none), by that list and the global deny and
     * allow lists. Empty: every peer is admitted. */
    int (*peer_allowed)(const pbuf_t* list, const zek_ipaddr_t* addr);
    /* The milliseconds a new client from the address ip waits before it
     * may log in, after wrong passwords from that address. Empty: 0. */
    int (*login_delay_ms)(const char* ip);
    /* The connector groups. Empty: every member of the record is empty
     * (connector_groups()): there are no groups. */
    const connector_groups_t* groups;

    /* The extensions a connector reaches on its message path. */
    /* The plug-in registry. Empty: no plug-in provides anything, so
     * every hook answers 0 (PLUGIN is then refused). */
    const connector_plugins_t* plugins;
    /* The internet layer's services: WAP push, mail bodies, MMS records
     * and submissions, HLR look-up answers. Empty: as each member of
     * connector_internet_t says for its empty member. */
    const connector_internet_t* internet;
    /* The modem driver, which the MODEM connection of any protocol
     * uses. Empty: MODEM on an incoming connector is refused, a line
     * cannot be opened and a dial fails. */
    const connector_modem_t* modem;
    /* The bind proxy's operations. Empty: as connector_proxy_t says of
     * an empty record. */
    const connector_proxy_t* proxy;
    /* The notifiers' alerts of state changes and queue sizes. Empty: no
     * alert is sent. */
    const connector_notifier_t* notifier;
} connector_hooks_t;

ZEK_END_DECLS

#endif
