/* Connector groups: a CONNECTORGROUP section names a list of connectors
 * with weights; wherever a target connector is named, the name may be a
 * group's, which then chooses one member per message, spreading the load
 * by weight (LB) or taking the first member that can take the message
 * (FAILOVER). This module builds and keeps the groups; the choice of a
 * member is routing/groupselect.h's. The framework reaches the groups
 * through connector_hooks_t.groups, which routing_install fills.
 *
 * Conventions of this module:
 * - A group is created the first time its section is read and lives
 *   until connectorgroups_cleanup; a group whose section has gone is only
 *   marked stale (flags bit 0), which hides it from look-ups but not from
 *   connectorgroup_foreach and the group report.
 * - Each group's lock serialises its rebuild and every choice from it.
 * - Members point at connector records, which live until shutdown.
 */
#ifndef ZEK_ROUTING_CONNECTORGROUP_H
#define ZEK_ROUTING_CONNECTORGROUP_H

#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/dynconf3.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

typedef enum connectorgroup_type_t {
    CONNECTORGROUP_TYPE_LB = 0,
    CONNECTORGROUP_TYPE_FAILOVER = 1,
    CONNECTORGROUP_TYPE_WIDTH = 0x7FFFFFFF /* keeps the enumeration 32 bits wide */
} connectorgroup_type_t;

/* connectorgroup_t.flags: not (or no longer) in the configuration. */
#define CONNECTORGROUP_FLAG_STALE 0x1
/* Member weights are 1 to this. */
#define CONNECTORGROUP_MAX_WEIGHT 999

/* One group. */
typedef struct connectorgroup_t {
    int current;        /* index chosen last (LB); -1 after initialisation */
    int current_weight; /* weight threshold of the round robin; starts at 0 */
    int flags;          /* CONNECTORGROUP_FLAG_* */
    int gcd;            /* of the members' weights (LB); 1 after initialisation */
    int max_weight;
    int total_weight;
    connectorgroup_type_t type; /* FAILOVER after initialisation */
    mutex_t* lock;
    pbuf_t items;       /* connectoritem_t*, owned, in configuration order */
    vbuf_t name;        /* the section name */
} connectorgroup_t;

/* One member. */
typedef struct connectoritem_t {
    int weight;             /* 1 to 999 */
    connector_t* connector; /* not owned */
} connectoritem_t;

/* The argument of the build pass. */
typedef struct cg_info_t {
    int test; /* the verify run mode */
    int rc;
} cg_info_t;

/* The argument of the group report. */
typedef struct xlp_gengroupinfo_t {
    int rc;
    time_t now;
    xlp_oh_t* oh;
} xlp_gengroupinfo_t;

/* Builds the groups of the CONNECTORGROUP sections of dc3, after every
 * connector exists: 0, or -1 in the verify mode (test) when a group had
 * an unknown TYPE. An unknown type or member never stops the pass. */
int connectorgroup_create_all(dynconf3_t* dc3, int test);
/* The group of one CONNECTORGROUP section (made, or kept and read again):
 * the dynconf3_foreach_section step of connectorgroup_create_all, whose
 * pass record arg is. */
void connectorgroup_create_one(const char* name, conf_section_t* section, void* arg);
/* The group of that exact name unless stale; NULL otherwise. */
connectorgroup_t* connectorgroup_get(const char* name);
/* Appends the report of every group (stale ones too) to oh: NAME, TYPE,
 * then per member INSTANCE (its index), CONNECTORNAME and PRIORITY (its
 * weight). 0. */
int xlp_gengroupinfo(connectorthread_t* ct, xlp_oh_t* oh);
/* Calls callback(name, members, arg) for every group, stale ones too. */
void connectorgroup_foreach(void (*callback)(vbuf_t* name, pbuf_t* members, void* arg), void* arg);
/* Frees every group; at shutdown. */
void connectorgroups_cleanup(void);

/* Records. */
connectorgroup_t* connectorgroup_create(void);
/* NULL is ignored. */
void connectorgroup_free(connectorgroup_t* group);
/* current -1, flags 0, gcd 1, weights 0, type FAILOVER, members emptied;
 * current_weight and the name stay. */
void connectorgroup_init(connectorgroup_t* group);
connectoritem_t* connectoritem_create(void);
/* Euclid's algorithm; gcd(a, 0) is a. */
int gcd(int a, int b);

ZEK_END_DECLS

#endif
