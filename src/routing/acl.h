/* Address access lists: black and white lists of senders and receivers
 * (connector keys BLACKLIST and WHITELIST, and the global keys of the
 * same names), and the screening of a message's addresses against them.
 *
 * List file: one entry a line, "address<TAB>ACTION TYPE", ACTION one of
 * OK, LOG, REJECT and TYPE sourceaddr or destaddr (any case). The address
 * is everything before the first tab and may hold the wildcards * ? [ ].
 * A black list entry without action rejects, a white list entry without
 * action admits; OK in a black list and REJECT in a white list are forced
 * to REJECT, an unknown TYPE to sourceaddr (both logged). A line that
 * starts with a tab ends the reading; the lines above it stay in force.
 *
 * Conventions of this module:
 * - Entries are tried in file order; a run of exact addresses is one
 *   hash set (one look-up however long the run), a wildcard address its
 *   own entry.
 * - A list is read-only once loaded: session threads read it without a
 *   lock. A connector's lists are replaced only while its instances are
 *   paused. The global lists are held by reference: a refresh installs
 *   new ones and a screening keeps the pair it took until it is done.
 * - Screening answers 1 accept or 3 reject.
 */
#ifndef ZEK_ROUTING_ACL_H
#define ZEK_ROUTING_ACL_H

#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/dynconf3.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

typedef enum acl_type_t {
    ACL_TYPE_BLACK = 0,
    ACL_TYPE_WHITE = 1,
} acl_type_t;

typedef enum acl_user_type_t {
    ACL_USER_SOURCEADDR = 0,
    ACL_USER_DESTADDR = 1,
} acl_user_type_t;

typedef enum acl_action_t {
    ACL_ACCESS_NONE = 0,
    ACL_ACCESS_OK = 1,
    ACL_ACCESS_LOG = 2,
    ACL_ACCESS_REJECT = 3,
} acl_action_t;

/* aclentry_t.flags: user is a wildcard pattern. */
#define ACLENTRY_FLAG_WILDCARD 0x1

/* Exact addresses of one run, each with its action. */
typedef struct acl_addrset_t acl_addrset_t;

/* One entry: a wildcard pattern (user) or a run of exact addresses
 * (tree). */
typedef struct aclentry_t {
    int flags;
    char* user;          /* the pattern, owned; NULL for a run */
    int action;          /* acl_action_t of the pattern */
    acl_addrset_t* tree; /* NULL for a pattern */
} aclentry_t;

struct acl_t {
    int type;               /* acl_type_t */
    pbuf_t* sourceaddrlist; /* aclentry_t; NULL until a sender line is added */
    pbuf_t* destaddrlist;   /* aclentry_t; NULL until a receiver line is added */
};

/* What the loading of one file needs. */
typedef struct acl_load_info_t {
    regexp_matcher_t matcher;
    int acltype;
    acl_t* acl;
} acl_load_info_t;

/* The list of the file (relative names below the installation directory)
 * of type acl_type_t: empty when the file cannot be read, NULL for a NULL
 * name. */
acl_t* acl_load(const char* filename, int type);
acl_t* acl_create(int type);
void acl_destroy(acl_t* acl);
/* Adds one entry for usertype (acl_user_type_t); a repeated exact
 * address takes the later action. */
void acl_add(acl_t* acl, const char* address, int action, int usertype);
/* The action (acl_action_t) for address: NONE for no list, no address
 * or no matching entry (also when the list holds no entry at all); OK
 * when only the other address type has entries. */
int xacl_get(const acl_t* acl, const char* address, int usertype);

/* Screens the address (usertype 0 sender, 1 receiver) of a message
 * received on cc against the connector's black list, the global black
 * list, the connector's white list and the global white list, in that
 * order: 1 accept, 3 reject. A white list takes part only when it is
 * configured. An empty address is accepted. */
int security_docheck(connectorchild_t* cc, const char* address, int usertype);
/* security_docheck on the entry's SOURCEADDR (usertype 0) or DESTADDR
 * (1), other usertypes accept; a rejection is a REJECT event in the
 * connector log. For plug-ins. */
int security_check(connectorchild_t* cc, QE* qe, int usertype);

/* Installs the global lists of BLACKLIST and WHITELIST of conf (NULL:
 * the current configuration); the old ones are freed once the last
 * screening that holds them is done. */
void acl_refresh_global(dynconf3_t* conf);
/* Drops the global lists (shutdown). */
void acl_cleanup_global(void);

ZEK_END_DECLS

#endif
