/* The records that the stores keep on behalf of later layers: delivery
 * reports, source-address pool sessions, keyword sessions with their route
 * targets, keyword-store entries (all owned by the routing layer) and the
 * saved state of a connector (owned by the connector framework).
 *
 * The stores live below those layers, so the records are declared here,
 * with the members the stores read and write; the owning layers build on
 * these declarations and add what only they use. What a record needs from
 * those layers (a connector's name, adding a connector to a route target
 * by name) comes through hooks they install at set-up.
 *
 * Conventions of this module:
 * - Texts that a record may lack are NULL pointers (char* or vbuf_t*),
 *   created on first use; texts every record has are embedded buffers.
 * - The release functions accept NULL.
 */
#ifndef ZEK_STORE_STORERECORDS_H
#define ZEK_STORE_STORERECORDS_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;
typedef struct connectorgroup_t connectorgroup_t;

/* An address with its type of number and numbering plan, as the report
 * record hands it out (dlr_sourceaddrin): a view of the record's own
 * members, which the record keeps apart. */
typedef struct dlr_address_t {
    const char* address;
    int ton;
    int npi;
} dlr_address_t;

/* An address with its type of number and numbering plan on the heap, for
 * loaded code (typed_address_create in routing/dlr.h); loaded libraries
 * compile against it, so its members keep their order. */
typedef struct typed_address_t {
    xlp_addrton_t ton;
    xlp_addrnpi_t npi;
    vbuf_t address;
} typed_address_t;

typedef struct dlr_t dlr_t;
/* A record's place in one ordered list of the routing layer. */
typedef struct dlr_treelinks_t {
    dlr_t* left;
    dlr_t* right;
} dlr_treelinks_t;
/* A report filter: 0 suppresses the report of status for the record. */
typedef int (*dlr_callback_t)(dlr_t* dlr, int status, void* callbackdata);

/* The members of a report record that most records never set: made by
 * the first write (dlr_extra_make) and freed with the record, so that
 * the record of a waiting message carries one pointer for them all. */
typedef struct dlr_extra_t {
    time_t expired;                /* when the expiry report was made; 0 */
    time_t donets;                 /* done date a report gave; 0 */
    dlr_treelinks_t expiredlinks;  /* place in the routing layer's list by expired */
    void* callbackdata;
    dlr_callback_t callback;       /* NULL: no filter */
    char* filename;                /* legacy spool file; NULL when none */
    void* dirinfo;                 /* the spool directory of that file */
    pbuf_t* parts;                 /* message ids of the parts (char*) */
    xlp_oh_t* options;             /* IMSI, MCC, MNC, MSC, ORIGINAL_CHARGE */
    int64_t delay_us;              /* the hold-back when the record's own word cannot hold it */
    /* Texts few messages carry, owned: read with dlr_dlraddress and the
     * like, written with dlr_set_dlraddress and the like. */
    char* dlraddress;
    char* dlrpid;
    char* pluginarg;
} dlr_extra_t;

/* A delivery-report record: the request of an accepted message for its
 * reports, kept until its final report was passed back, it expired or it
 * was cancelled. The members are ordered so that none leaves a hole. */
struct dlr_t {
    char* id;                      /* the message's id: the store key */
    int status;                    /* the request value, without bit 4 */
    int flags;                     /* DLR_FLAG_*; the whole word is stored */
    int16_t busy;                  /* claims; under the records' lock */
    uint16_t listed;               /* a bit per ordered list of the routing layer it is in */
    /* The hold-back of the report in microseconds (dlr_delay); one over
     * 35 minutes or negative past that lives in the side record, and
     * this word is DLR_DELAY_ASIDE. */
    int32_t delay_us;
    /* The types of number and numbering plans of the addresses as
     * received (sourceaddrin, destaddrin), cut to 16 bits when set: the
     * protocols carry them in a byte. */
    int16_t sourceaddrton;
    int16_t sourceaddrnpi;
    int16_t destaddrton;
    int16_t destaddrnpi;
    time_t created;
    time_t expires;
    time_t submitted;
    char* sourceaddr;
    char* destaddr;
    /* The addresses as received: their texts are mostly the addresses'
     * own, which the packed block holds once. */
    char* sourceaddrin;
    char* destaddrin;
    char* keyword;                 /* the message centre's message id */
    char* keywordin;               /* the id the originator knows */
    char* connectorname;
    char* route;
    char* xusername;
    char* remoteip;
    char* connectorout;            /* connector the message was sent through */
    /* One block holding the texts from `id` to `connectorout` once the
     * record is complete (dlr_pack_texts), so that a waiting message's
     * record is two allocations, not a dozen; NULL before. A text written
     * after that goes through dlr_set_text (an address as received's,
     * dlr_set_sourceaddrin and dlr_set_destaddrin) and lives apart. */
    char* texts;
    dlr_extra_t* extra;            /* NULL until one of its members is set */
    /* The record's places in the routing layer's two lists of waiting
     * records ordered by time (routing/dlrstate.h; the third, of expired
     * records, links through the side record), kept in the record so that
     * listing it allocates nothing; zero while it is in none. The stores
     * neither read nor write them. */
    dlr_treelinks_t trimlinks;   /* by created */
    dlr_treelinks_t expireslinks; /* by expires */
};
#ifdef __cplusplus
/* A million waiting messages each have one: the allocator's 192-byte class. */
static_assert(sizeof(dlr_t) <= 192, "dlr_t grew past its allocation class");
#endif

/* The texts of the side record: NULL when the record has none. */
static inline const char* dlr_dlraddress(const dlr_t* dlr)
{
    return dlr->extra != NULL ? dlr->extra->dlraddress : NULL;
}
static inline const char* dlr_dlrpid(const dlr_t* dlr)
{
    return dlr->extra != NULL ? dlr->extra->dlrpid : NULL;
}
static inline const char* dlr_pluginarg(const dlr_t* dlr)
{
    return dlr->extra != NULL ? dlr->extra->pluginarg : NULL;
}

/* A type of number or numbering plan as the record keeps it: the nearest
 * value 16 bits hold. */
static inline int16_t dlr_address_number(int64_t value)
{
    return (int16_t)(value < INT16_MIN ? INT16_MIN : value > INT16_MAX ? INT16_MAX : value);
}

/* The addresses as received with their numbers. */
static inline dlr_address_t dlr_sourceaddrin(const dlr_t* dlr)
{
    dlr_address_t a = {dlr->sourceaddrin, dlr->sourceaddrton, dlr->sourceaddrnpi};
    return a;
}
static inline dlr_address_t dlr_destaddrin(const dlr_t* dlr)
{
    dlr_address_t a = {dlr->destaddrin, dlr->destaddrton, dlr->destaddrnpi};
    return a;
}

/* The keyword after its leading "0"s, the key of the keyword index: a
 * place in `keyword`, NULL without keyword. Worked out on each read, so
 * that it always follows the keyword and the record does not carry it. */
static inline const char* dlr_keyword_without_0(const dlr_t* dlr)
{
    const char* k = dlr->keyword;
    if (k != NULL)
        while (*k == '0')
            k++;
    return k;
}

/* The hold-back of the report as seconds and microseconds. Half a word
 * in the record, as a million waiting messages each have one. */
#define DLR_DELAY_ASIDE INT32_MIN
static inline struct timeval dlr_delay(const dlr_t* dlr)
{
    return tv_from_usecs(dlr->delay_us != DLR_DELAY_ASIDE ? dlr->delay_us : dlr->extra->delay_us);
}

/* Sets the hold-back in microseconds: in the record's own word when it
 * fits, else in the side record. */
void dlr_set_delay_us(dlr_t* dlr, int64_t usecs);
/* Sets the hold-back, as tv_to_usecs: a damaged stored record's values
 * are cut, never overflow. */
static inline void dlr_set_delay(dlr_t* dlr, int64_t secs, int64_t usecs)
{
    dlr_set_delay_us(dlr, tv_to_usecs(secs, usecs));
}

/* The sessions of one destination in a source-address pool (store/satdb.h). */
typedef struct satlist_t satlist_t;

/* satentry_t.flags */
#define SATENTRY_FLAG_SPOOLFILE 0x1 /* read from a spool file, which it still has */
#define SATENTRY_FLAG_STORED_TC 0x2 /* held in the Tokyo Cabinet file */
#define SATENTRY_FLAG_STORED 0x4    /* held in LevelDB */

/* One loan of a source-address pool address (a session). */
typedef struct satentry_t {
    int flags;                    /* SATENTRY_FLAG_* */
    time_t expire;                /* absolute time */
    int origmessage_charset;
    vbuf_t* destfullname;
    vbuf_t messageid;
    vbuf_t destaddr;              /* the original destination */
    vbuf_t* origmessage;
    vbuf_t reference;
    vbuf_t* references;
    vbuf_t* route;
    vbuf_t sat_sourceaddr;        /* the pool address lent */
    vbuf_t sourceaddr;            /* the original source */
    vbuf_t* sourcefullname;
    vbuf_t* subject;
    vbuf_t username;
    unsigned char uuid[16];       /* the store key */
    satlist_t* list;              /* the list it belongs to; not stored */
    char* filename;               /* its spool file; not stored */
    void* dirinfo;                /* the spool directory of that file */
} satentry_t;

/* Where a routed message goes: the target of a routing-table row, of a
 * keyword session or of the concatenation memory. It holds individual
 * connectors or one connector group, never both. */
typedef struct routetarget_t {
    int lb;                  /* 1: round robin over outs */
    int indexlastout;        /* index of the connector chosen last; -1 with lb */
    mutex_t* lock;           /* guards indexlastout during a choice */
    pbuf_t* outs;            /* connector_t*, in order; not owned */
    url_t* url;              /* owned; NULL when none */
    char* pluginarg;         /* owned; NULL when none */
    vbuf_t username;         /* empty: none */
    pbuf_t* options;         /* xlp_option_t*, owned */
    connectorgroup_t* group; /* not owned; NULL when none */
} routetarget_t;

/* kwsession_t.flags */
#define KWSESSION_FLAG_SPOOLFILE 0x1
#define KWSESSION_FLAG_STORED_TC 0x2
#define KWSESSION_FLAG_STORED 0x4

/* A keyword session: messages of one source to one destination follow
 * its target until it expires. */
typedef struct kwsession_t {
    int lifetime;           /* seconds */
    int flags;              /* KWSESSION_FLAG_* */
    int busy;               /* routings holding it; under the session lock */
    time_t expires;         /* absolute */
    routetarget_t* target;  /* owned */
    void* dirinfo;          /* spool directory of its legacy file */
    char* filename;         /* its legacy spool file; NULL when none */
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    unsigned char uuid[16]; /* the store key; zero until first saved */
} kwsession_t;

/* One sent message in the keyword store. */
typedef struct kwentry_t {
    char* key;              /* the record key: the address pair */
    char qeid_s[QE_ID_SIZE]; /* id of the outgoing message */
    vbuf_t* kw;             /* the incoming message id */
    vbuf_t* source_out;
    vbuf_t* dest_out;
    vbuf_t* kw_out;         /* the message id given by the far end */
    int dlr;
    time_t sent_at;
    vbuf_t* source_in;      /* not stored */
    vbuf_t* dest_in;        /* not stored */
    time_t expire_at;       /* not stored */
} kwentry_t;

/* connectorstate_t.flags */
#define CONNECTORSTATE_FORCED_CLOSE 0x1

/* The state of a connector that survives a restart. */
typedef struct connectorstate_t {
    int flags;
} connectorstate_t;

/* What the records need of the layers that own them (base/hooks.h). */
typedef struct storerecord_hooks_t {
    /* The name of a connector. */
    const char* (*connector_name)(const connector_t* connector);
    /* Adds the connector of that name to a route target; origin names
     * the caller in warnings. */
    void (*target_addout)(routetarget_t* target, const char* name, const char* origin);
} storerecord_hooks_t;

/* Copies the non-empty slots; NULL empties them. */
void storerecord_hooks_install(const storerecord_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const storerecord_hooks_t* storerecord_get_hooks(void);
/* The connector's name through the installed hook; "" without hook or
 * connector. */
const char* storerecord_connector_name(const connector_t* connector);

/* Releases the record and whatever it owns, packed or not. */
void dlr_free(dlr_t* dlr);
/* The record's side record, made (zeroed) when it has none. */
dlr_extra_t* dlr_extra_make(dlr_t* dlr);
/* Members of the side record: NULL (a time: 0) when the record has
 * none. */
pbuf_t* dlr_parts(const dlr_t* dlr);
xlp_oh_t* dlr_options(const dlr_t* dlr);
const char* dlr_filename(const dlr_t* dlr);
time_t dlr_expired(const dlr_t* dlr);
time_t dlr_donets(const dlr_t* dlr);
/* Set a time of the side record; 0 on a record without one leaves it
 * without. */
void dlr_set_expired(dlr_t* dlr, time_t when);
void dlr_set_donets(dlr_t* dlr, time_t when);
/* Write a text of the side record (a copy of text; NULL: none), making
 * the side record unless the text is NULL and there is none. */
void dlr_set_dlraddress(dlr_t* dlr, const char* text);
void dlr_set_dlrpid(dlr_t* dlr, const char* text);
void dlr_set_pluginarg(dlr_t* dlr, const char* text);
/* Moves the record's texts, the addresses as received among them, into
 * one block sized to them (again after later writes), keeping every
 * value; equal
 * texts share one copy there, which dlr_set_text never writes into. The
 * pointers change, so nobody may hold one across the call: done before
 * the record is indexed. */
void dlr_pack_texts(dlr_t* dlr);
/* Replaces one of the record's own texts (slot is a member of dlr) with a
 * copy of text (NULL: none), releasing the old one unless it lies in the
 * packed block. */
void dlr_set_text(dlr_t* dlr, char** slot, const char* text);
/* Set an address as received: its text as dlr_set_text, its type of
 * number and numbering plan as dlr_address_number. */
void dlr_set_sourceaddrin(dlr_t* dlr, const char* text, int ton, int npi);
void dlr_set_destaddrin(dlr_t* dlr, const char* text, int ton, int npi);

satentry_t* satentry_create(void);
void satentry_free(satentry_t* entry);

/* An empty target: no connectors, no options, empty user name, its own
 * lock. */
routetarget_t* routetarget_create(void);
/* A new target with the same connectors in the same order, the same user
 * name and copies of the options; lb, indexlastout, url, pluginarg and
 * group are not carried over. NULL gives an empty target. */
routetarget_t* routetarget_dup(const routetarget_t* target);
/* Frees the target with its lock, URL, plug-in argument and options;
 * NULL is ignored. */
void routetarget_free(routetarget_t* target);
/* Adds a connector named in a stored record through the installed hook;
 * without hook the name is dropped. */
void routetarget_addout_by_name(routetarget_t* target, const char* name, const char* origin);

/* A zeroed session without target. */
kwsession_t* kwsession_create0(void);
/* Frees the session and its target and leaves its stored record and
 * legacy file alone (kwsession_free of store/kwsessiondb.h deletes them
 * first); NULL is ignored. */
void kwsession_free0(kwsession_t* session);

/* A new entry with no key, dlr 0, everything else empty. */
kwentry_t* kwentry_create(void);
/* A new entry carrying the record key, dlr 0, everything else empty. */
kwentry_t* kwentry_create_with_key(const char* key);
void kwentry_free(kwentry_t* entry);
/* A new entry with the entry's key, message ids, sent addresses and
 * sent_at; dlr 0 and nothing that is not stored. NULL for NULL. */
kwentry_t* kwentry_clone(const kwentry_t* entry);

ZEK_END_DECLS

#endif
