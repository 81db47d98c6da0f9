/* Applying a configuration: at start-up once, and on every refresh or
 * reload, which builds a complete new configuration, pauses every
 * connector instance, applies it (plug-ins, source-address pools,
 * connectors, the server-wide settings and lists), resumes the instances
 * and starts the new ones. A configuration that fails anywhere is thrown
 * away whole and the old one stays current.
 *
 * Conventions of this module:
 * - It runs on the main thread (control byte) or on the thread of the
 *   instance that asked for it (the initiator, an opaque connector
 *   instance that is never paused or closed).
 * - Every step that belongs to a layer above this one (connectors,
 *   routing, delivery reports, plug-ins) is a point of the layers'
 *   lifecycle records (daemon/lifecycle.h), walked forward. A
 *   configuration with PLUGIN, SATPOOL, CONNECTOR or CONNECTORGROUP
 *   sections that no layer of the program reads is refused, with a
 *   critical line saying so.
 * - server_settings is written only here, while every instance is paused;
 *   readers take its values without a lock.
 */
#ifndef ZEK_DAEMON_REFRESH_H
#define ZEK_DAEMON_REFRESH_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

typedef struct connectorchild_t connectorchild_t;

/* The server-wide settings taken from a configuration when it is
 * applied. */
typedef struct server_settings_t {
    int default_charcode_text;  /* DEFAULT_CHARCODE_TEXT (0) */
    int connector_log_names;    /* 1 when CONNECTORLOG_NAMES is above 0 */
    vbuf_t servername;          /* SERVERNAME, "ZEK" when empty */
    int maxtotalqueuesize;      /* MAXTOTALQUEUESIZE (-1) */
    int maxtotalqueuesize_soft; /* MAXTOTALQUEUESIZE_SOFT (-1) */
    int disable_credits;        /* DISABLE_CREDITS (0) */
    vbuf_t default_charge;      /* DEFAULT_CHARGE, "0.0001" when empty */
    int no_expire;              /* NOEXPIRE (0) */
    int refresh_sleep;          /* REFRESH_SLEEP (0) */
} server_settings_t;
extern server_settings_t server_settings;

/* The result of a refresh whose instances did not all pause. */
#define REFRESH_NOT_PAUSED 2
/* The result of a refresh asked for while another one runs. */
#define REFRESH_BUSY 3

/* Applies conf: first 1 at start-up (always 0), 0 for a refresh or
 * reload, which pauses every instance but the initiator (closing every
 * session first with closeall 1) and resumes them in every case. 0 on
 * success; the caller makes conf current only then. */
int server_refresh(dynconf3_t* conf, int first, int closeall, connectorchild_t* initiator);
/* Creates or updates plug-ins, source-address pools and connectors from
 * conf (update 1 on a reload; testonly: the verify mode), through the
 * configuration kept in the database when DBCONFIG is set. 0 on success;
 * non-zero as well when conf has CONNECTOR or CONNECTORGROUP sections and
 * this program no connector code. */
int update_connectors(dynconf3_t* conf, int update, int testonly, int init_db);
int update_connectors_and_deps(dynconf3_t* conf, int update, int testonly, int init_db);
/* The plug-in steps of applying conf: creating the plug-ins (-1 when one
 * cannot be loaded) and starting them (0 on success); -1 as well when conf
 * has PLUGIN sections and this program no plug-in code. */
int refresh_plugins_create(dynconf3_t* conf);
int refresh_plugins_start(dynconf3_t* conf);
/* Creates the source-address pools of conf (-1 on failure, and when conf
 * has SATPOOL sections and this program no pool code). init_db: their
 * stored entries are opened. */
int refresh_satpools_create(dynconf3_t* conf, int init_db);
/* What a refresh asks of the connector layer for its profiling line: the
 * log name of the instance that asked. */
typedef struct refresh_hooks_t {
    const char* (*instance_name)(connectorchild_t* cc);
} refresh_hooks_t;
void refresh_hooks_install(const refresh_hooks_t* table);
/* The table as installed; at set-up, for the check of the wiring. */
const refresh_hooks_t* refresh_get_hooks(void);
/* Builds a new configuration and applies it; 0 when it became current,
 * 1 when none could be built, else the result of server_refresh. */
int zekd_refresh(int closeall, connectorchild_t* initiator);
/* Releases the settings' texts; at shutdown. */
void server_settings_free(void);

ZEK_END_DECLS

#endif
