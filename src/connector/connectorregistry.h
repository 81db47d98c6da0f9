/* The connector registry and what every module reads of a connector:
 * the records by name, the default and forced message options, the flag
 * words, the log levels, the identity handed to plug-ins, and the hooks
 * the layers above install.
 *
 * Conventions of this module:
 * - The registry changes only in the configuration pass (connector_add
 *   takes its write lock); look-ups on the message path take only its
 *   read side.
 * - The option getters return pointers into the record: callers use them
 *   while the configuration cannot change.
 * - Integer results: 0 success, -1 failure.
 */
#ifndef ZEK_CONNECTOR_CONNECTORREGISTRY_H
#define ZEK_CONNECTOR_CONNECTORREGISTRY_H

#include "base/listtype.h"
#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "connector/connectortype.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The table of a connector whose protocol has no driver: every slot
 * empty. A connector's table is never NULL. */
extern const protodriver_t protodriver_none;


/* Every non-empty slot of hooks replaces the installed one; NULL empties
 * every slot (base/hooks.h). At set-up, before other threads run. */
void connector_install_hooks(const connector_hooks_t* hooks);
/* The installed table (never NULL). */
const connector_hooks_t* connector_get_hooks(void);
/* The driver record of the protocol; a record with every member empty
 * when the build has none or the number is out of range (never NULL). */
const connector_driver_t* connector_driver_of(int protocol);
/* The installed driver libraries' record; a record with every member
 * empty when there is none (never NULL). */
const connector_libraries_t* connector_libraries(void);


/* The installed users of sessions; a record with every member empty when
 * there is none (never NULL). */
const connector_users_t* connector_users(void);


/* The installed connector groups; a record with every member empty when
 * there is none (never NULL). */
const connector_groups_t* connector_groups(void);

/* The installed plug-in registry, modem driver and internet layer; a
 * record with every member empty when there is none (never NULL). */
const connector_plugins_t* connector_plugins(void);
const connector_modem_t* connector_modem(void);
const connector_internet_t* connector_internet(void);
/* The installed bind proxy; a record with every member empty when there
 * is none (never NULL). */
const connector_proxy_t* connector_proxy(void);
/* The installed notifiers; a record with every member empty when there
 * is none (never NULL). */
const connector_notifier_t* connector_notifier(void);

/* Display names. */
/* "NONE", "XLP", ... "ROUTE"; "cdr" for 12; NULL outside 0..20. */
const char* connector_getprotocolstr(int protocol);
/* 1 "CONN", 2 "IDLE", 3 "ERROR", 4 "DEAD", 8 "BOUND", else "". */
const char* connector_getstatestr(int state);
/* 1 "IN", 2 "OUT", else "UNK". */
const char* connector_gettypestr(int type);

/* The protocol's driver set-up through the installed hook; 0 without one. */
int connector_driver_setup(connector_t* connector);
protodriver_t* protodriver_create(void);
void protodriver_free(protodriver_t* driver);
void replace_destroy(replace_t* replace);
/* Takes every entry out of a replacement list and destroys it. */
void connector_clear_replacements(list_t* list);

/* Sets the three flag words to their start values of a reconfiguration,
 * keeping only HOLD, FORCED_CLOSE and CSM; under flaglock. */
void connector_reset_flags(connector_t* connector);

/* Registry. */
/* Appends to `connectors` and indexes by name; -1 for a record without
 * name. Only in the configuration pass. */
int connector_add(connector_t* connector);
/* The record of that name (trailing blanks ignored, case significant);
 * one removed from the configuration only with find_gone. */
connector_t* connector_getbyname2(const char* name, int find_gone);
connector_t* connector_getbyname(const char* name);
/* Calls func for every record in creation order under the read lock. */
void connector_foreach(void (*func)(connector_t* connector, void* arg), void* arg);
/* Takes every record out of the registry and empties it: the records, in
 * creation order, are the caller's to release with the array. */
pbuf_t* connector_registry_take(void);

/* Connector flag words: index 0 flags, 1 flags2, 2 flags3. */
int connector_getflags(connector_t* connector, int index);
void connector_setflags(connector_t* connector, int index, int bits);
void connector_clearflags(connector_t* connector, int index, int bits);
void connector_get_all_flags(connector_t* connector, int out[3]);

/* Log levels. */
/* The connector's level, and its report level into *dlr_level when
 * given; 1 without connector. */
int connector_get_loglevels(connector_t* connector, int* dlr_level);
/* 1 when a line of flags passes the connector's levels (always without
 * connector). */
int connector_logcheck(const void* connector, int flags);


/* Default options (oh_default) and their special keys. */
const char* connector_option_get2(const connector_t* c, int key, int* len);
const char* connector_option_get(const connector_t* c, int key);
const char* connector_option_getnonnull(const connector_t* c, int key);
int connector_option_getint(const connector_t* c, int key, int defval);
/* Forced options (oh_forced). */
const char* connector_foption_get2(const connector_t* c, int key, int* len);
const char* connector_foption_get(const connector_t* c, int key);
const char* connector_foption_getnonnull(const connector_t* c, int key);
int connector_foption_getint(const connector_t* c, int key, int defval);
/* The entry's option, else the default. */
const char* connector_qeoption_get2(const connector_t* c, const QE* qe, int key, int* len);
const char* connector_qeoption_get(const connector_t* c, const QE* qe, int key);
/* Forced, then the entry's, then the default. */
const char* connector_fqeoption_get2(const connector_t* c, const QE* qe, int key, int* len);
const char* connector_fqeoption_get(const connector_t* c, const QE* qe, int key);
int connector_fqeoption_getint(const connector_t* c, const QE* qe, int key, int defval);
/* Writers. */
void connector_option_add(connector_t* c, int key, const char* text);
void connector_option_addint(connector_t* c, int key, int value);
void connector_option_delete(connector_t* c, int key);
void connector_foption_add(connector_t* c, int key, const char* text);
void connector_foption_addint(connector_t* c, int key, int value);
void connector_foption_delete(connector_t* c, int key);

/* Plug-in identity. */
connectorinfo_t* connectorinfo_create(connectorchild_t* cc);
void connectorinfo_free(connectorinfo_t* ci);
/* 0 when ci is given and its level is below the level of flags, else 1. */
int connectorinfo_logcheck(const connectorinfo_t* ci, int flags);

ZEK_END_DECLS

#endif
