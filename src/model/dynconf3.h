/* The configuration store: every setting of the server, typed, addressed
 * by key number (conf_name_t, model/confkeys.h) and section.
 *
 * Conventions of this module:
 * - A configuration (dynconf3_t) is built as a whole beside the current
 *   one, then made current with dynconf3_use, which releases the previous
 *   one; a configuration that fails to build or apply is released with
 *   dynconf3_discard and the current one stays.
 * - Global settings live in the configuration itself; the others belong to
 *   named sections of seven section types. A value list per key keeps
 *   every value in the order read; getters return the first.
 * - Getters never fail: a missing configuration, section, key or value
 *   gives the default the caller passes (or an empty buffer, or NULL).
 *   Values are handed out as copies, except the address holders of
 *   dynconf3_get_url_value and dynconf3_section_get_url_value.
 * - CONNECTOR sections take unset values from the chain of sections named
 *   by INHERIT; a loop ends the chain and is logged once per section.
 *   There is no fallback from a section to the global values.
 * - The store lock serialises building from files, dynconf3_use, the
 *   getters that read the current configuration (conf NULL), the string,
 *   address and list getters and the section iteration. It is not
 *   recursive: a dynconf3_foreach_section callback reads through section
 *   getters and dynconf3_get_long_value with an explicit configuration.
 *   Getters given an explicit configuration take no lock; the caller
 *   keeps that configuration alive.
 * - Lock order: store lock, then environment lock.
 */
#ifndef ZEK_MODEL_DYNCONF3_H
#define ZEK_MODEL_DYNCONF3_H

#include <stdint.h>
#include <tcutil.h>
#include <time.h>

#include "base/mutex.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef enum conf_section_no_t {
    CONF_SECTION_GENERAL = 0,
    CONF_SECTION_CONNECTOR = 1,
    CONF_SECTION_CONNECTORGROUP = 2,
    CONF_SECTION_DB = 3,
    CONF_SECTION_DOMAIN = 4,
    CONF_SECTION_PLUGIN = 5,
    CONF_SECTION_SATPOOL = 6,
    CONF_SECTION_SERVICE = 7,
    CONF_SECTION_COUNT = 8,
} conf_section_no_t;

typedef enum conf_type_t {
    CONF_TYPE_ADDRESS = 0,
    CONF_TYPE_BOOLEAN = 1,
    CONF_TYPE_CHARCODE = 2,
    CONF_TYPE_DATABASE_PROFILE = 3,
    CONF_TYPE_DIRECTORY_NAME = 4,
    CONF_TYPE_EXECUTABLE_FILE = 5,
    CONF_TYPE_FILE_NAME = 6,
    CONF_TYPE_FLOAT = 7,
    CONF_TYPE_INTEGER = 8,
    CONF_TYPE_LOGLEVEL = 9,
    CONF_TYPE_NON_NEGATIVE_INTEGER = 10,
    CONF_TYPE_NON_ZERO_INTEGER = 11,
    CONF_TYPE_PORT = 12,
    CONF_TYPE_SSL_VERSION = 13,
    CONF_TYPE_STATUS = 14,
    CONF_TYPE_OPTIONAL_STRING = 15,
    CONF_TYPE_STRING = 16,
    CONF_TYPE_CONNECTOR_NAME = 17,
    CONF_TYPE_TON = 18,
    CONF_TYPE_NPI = 19,
} conf_type_t;

typedef enum conf_importance_t {
    CONF_MANDATORY = 0,
    CONF_OPTIONAL = 1,
    CONF_REPLACED = 2,
    CONF_UNUSED = 3,
} conf_importance_t;

ZEK_END_DECLS

#include "model/confkeys.h"

ZEK_BEGIN_DECLS

typedef struct pbuf_t pbuf_t;

/* One row of the key table. */
typedef struct conf_entry_t {
    conf_type_t type;
    conf_importance_t importance;
    vbuf_t name; /* the keyword */
} conf_entry_t;

#define CONF_VALUE_FLAG_FROM_ENV 0x01

/* One value of a key. Which member holds it depends on the key's type. */
typedef struct conf_value_t {
    int flags;              /* CONF_VALUE_FLAG_FROM_ENV */
    long long_value;        /* BOOLEAN, CHARCODE, the integer types, LOGLEVEL,
                               PORT, SSL_VERSION, STATUS, TON, NPI */
    double float_value;     /* FLOAT */
    vbuf_t* string_value;   /* the text types, and FLOAT as written; NULL
                               for the others */
    refcounter_t* url_value; /* ADDRESS: a holder of the parsed url_t, which
                                holds nothing when the text did not parse */
} conf_value_t;

typedef struct dynconf3_t dynconf3_t;

#define CONF_SECTION_FLAG_LOOP_REPORTED 0x01

/* One named section. */
typedef struct conf_section_t {
    uint32_t flags;               /* CONF_SECTION_FLAG_LOOP_REPORTED */
    dynconf3_t* conf;             /* the configuration it belongs to */
    conf_section_no_t section_no;
    pbuf_t* values;               /* by key number: a pbuf_t of conf_value_t*
                                     in reading order, or NULL */
} conf_section_t;

/* One complete configuration. */
struct dynconf3_t {
    time_t activated_at;          /* when made current; 0 before */
    pbuf_t* values;               /* global values, by key number as in a
                                     section */
    TCMAP* sections[CONF_SECTION_COUNT]; /* name to conf_section_t*, in the
                                     order names first appeared; entry 0
                                     stays NULL */
    /* The reading position while the configuration is built: the section
     * values go to (NULL: the global values), its name, and the keyword map
     * of its section type. */
    conf_section_t* current_section;
    char* current_section_name;
    TCMAP* name_map;
};

/* What dynconf3_section_foreach_value passes beside each value. */
typedef struct conf_value_info_t {
    conf_name_t name;
    conf_entry_t* entry;
    void* arg;
} conf_value_info_t;

/* The argument dynconf3_foreach_section_type passes to its callback. */
typedef struct dynconf3_foreach_section_type_t {
    conf_section_no_t section_no;
    void* arg;
} dynconf3_foreach_section_type_t;

/* The store, one per process. */
typedef struct dynconf3_store_t {
    mutex_t* lock;                /* the store lock */
    mutex_t* envlock;             /* guards the captured environment lines */
    pbuf_t* entries;              /* key table: conf_entry_t* by key number */
    TCMAP* name_maps[CONF_SECTION_COUNT]; /* keyword to key number (an int),
                                     one per section type */
    dynconf3_t* current;          /* NULL until the first dynconf3_use */
} dynconf3_store_t;

extern dynconf3_store_t dynconf3_store;

typedef void (*dynconf3_section_func_t)(const char* name, conf_section_t* section, void* arg);
typedef void (*dynconf3_value_func_t)(conf_value_t* value, conf_value_info_t* info);

/* Lifecycle. */

/* Sets up the store once at start: locks, key table and keyword maps. */
void dynconf3_init(void);
/* Makes conf current (NULL: none) and releases the previous one. */
void dynconf3_use(dynconf3_t* conf);
/* Releases a configuration that was built but not taken into use. */
void dynconf3_discard(dynconf3_t* conf);
/* Releases a configuration and everything in it; NULL is ignored. */
void dynconf3_free(dynconf3_t* conf);
/* activated_at of the current configuration, 0 when there is none. */
time_t dynconf3_activated_at(void);
/* Records in the database which configuration kept in the database was
 * loaded last: the system-table row "dbconfig_lastok" (with "_" and the
 * node id appended when NODEID is above 0) gets timetext, through the
 * installed set_system_value; the result is not examined. */
void dynconf3_update_dbconfig(dynconf3_t* conf, const char* timetext);

/* What the store needs of the database layer (base/hooks.h). */
typedef struct dynconf3_hooks_t {
    /* Inserts or updates the row keyname of the system table of the
     * global database profile with value. */
    void (*set_system_value)(const char* keyname, const char* value);
} dynconf3_hooks_t;

/* Copies the non-empty slots; NULL empties them. Without
 * set_system_value nothing is recorded. */
void dynconf3_hooks_install(const dynconf3_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const dynconf3_hooks_t* dynconf3_get_hooks(void);

/* Global getters. conf NULL reads the current configuration. */
long dynconf3_get_long_value(dynconf3_t* conf, conf_name_t key, long default_value);
double dynconf3_get_float_value(dynconf3_t* conf, conf_name_t key, double default_value);
/* Empties *vp (creating it when NULL) and appends the first value's text;
 * nothing at all when vp is NULL. */
void dynconf3_get_string_value(dynconf3_t* conf, conf_name_t key, vbuf_t** vp);
/* The stored holder itself, not a new reference; NULL for conf NULL. */
refcounter_t* dynconf3_get_url_value(dynconf3_t* conf, conf_name_t key);
/* Appends every value of the key, in order: CONF_TYPE_ADDRESS as new url_t
 * objects, CONF_TYPE_STRING as new vbuf_t copies, any other type nothing.
 * Nothing for conf NULL. */
void dynconf3_append_pbuf(dynconf3_t* conf, conf_name_t key, conf_type_t type, pbuf_t* dest);

/* Sections. */
conf_section_t* dynconf3_find_section(dynconf3_t* conf, conf_section_no_t section_no, const char* name);
/* The same, the caller holding the store lock. */
conf_section_t* dynconf3_find_section_locked(dynconf3_t* conf, conf_section_no_t section_no, const char* name);
/* func for every section of one type, in the order of the section map,
 * under the store lock; GENERAL gives one call named "general" whose
 * temporary section holds the global values. */
void dynconf3_foreach_section(dynconf3_t* conf, conf_section_no_t section_no, dynconf3_section_func_t func, void* arg);
/* dynconf3_foreach_section over the current configuration for the section
 * types 0 to 7; arg of func is a dynconf3_foreach_section_type_t. */
void dynconf3_foreach_section_type(dynconf3_section_func_t func, void* arg);
/* func for every value of every key of the section, keys ascending. */
void dynconf3_section_foreach_value(conf_section_t* section, dynconf3_value_func_t func, void* arg);
/* The keyword of a key; NULL when it has none. */
const char* dynconf3_get_keyname(conf_name_t key);

/* Section getters: the section, then its INHERIT chain; no lock. found,
 * when given, is set to 1 when a value was found, else 0. */
long dynconf3_section_get_long_value_or_empty(conf_section_t* section, conf_name_t key, long default_value, int* found);
long dynconf3_section_get_long_value(conf_section_t* section, conf_name_t key, long default_value);
long dynconf3_section_get_long_value_without_inheritance(conf_section_t* section, conf_name_t key, long default_value);
/* Empties *vp and appends the text found (creating *vp when NULL and a
 * value is found); nothing when vp is NULL. */
void dynconf3_section_get_string_value_or_empty(conf_section_t* section, conf_name_t key, vbuf_t** vp, int* found);
void dynconf3_section_get_string_value(conf_section_t* section, conf_name_t key, vbuf_t** vp);
/* Reads as dynconf3_section_get_string_value into *vp, then returns the
 * text taken out of *vp when not empty, else a copy of default_value's
 * text when not empty, else NULL. The result is freed with zek_free. */
char* dynconf3_section_get_string_value_or(conf_section_t* section, conf_name_t key, const vbuf_t* default_value, vbuf_t** vp);
refcounter_t* dynconf3_section_get_url_value(conf_section_t* section, conf_name_t key);
/* Appends the values of every section of the chain, the furthest ancestor
 * first, converted as dynconf3_append_pbuf does. */
void dynconf3_section_append_pbuf(conf_section_t* section, conf_name_t key, conf_type_t type, pbuf_t* dest);

/* Key table. */

/* Fills the key table and the keyword maps from CONF_KEYS; called by
 * dynconf3_init. */
void dc3_init_tables(void);
/* Stores a key-table row at key (a later row replaces an earlier one) and
 * maps keyword to key in the map of section_no; a NULL keyword maps
 * nothing. */
void dc3_add_entry(conf_section_no_t section_no, const char* keyword, conf_name_t key, conf_type_t type, conf_importance_t importance);
/* The key-table row of a key, NULL when there is none. */
conf_entry_t* dc3_get_entry(conf_name_t key);
/* The key of a keyword among those of a section type (exact match);
 * CONF_NO_NAME when there is none. */
conf_name_t dc3_find_key(conf_section_no_t section_no, const char* keyword);

/* Building a configuration: what the readers of files and of the
 * environment use to fill one. */

/* An empty configuration, reading at the global context. */
dynconf3_t* dc3_create(void);
/* Moves the reading position to section name of section_no, creating it
 * when it is new. NULL for GENERAL or an unknown section number. */
conf_section_t* dc3_start_section(dynconf3_t* conf, conf_section_no_t section_no, const char* name);
/* Moves the reading position back to the global context. */
void dc3_end_section(dynconf3_t* conf);
/* The value list of key at the reading position; NULL when it has none. */
pbuf_t* dc3_get_values(dynconf3_t* conf, conf_name_t key);
/* A zeroed value with the given flags. */
conf_value_t* dc3_value_create(int flags);
void dc3_value_free(conf_value_t* value);
/* Appends value (taken over) to the list of key at the reading position.
 * 0, or -1 (value released) for a key out of range. */
int dc3_append_value(dynconf3_t* conf, conf_name_t key, conf_value_t* value);
/* 0, or -1 after logging every section that lacks a mandatory key. */
int dynconf3_verify_mandatory_options(dynconf3_t* conf);
/* Logs a WARNING for every ROUTE and ROUTEDLR (of a connector, and the
 * global one) of conf that names neither a CONNECTOR nor a CONNECTORGROUP
 * section (at run time what goes there is an orphan); the number of
 * them. */
int dynconf3_warn_unknown_targets(dynconf3_t* conf);

ZEK_END_DECLS

#endif
