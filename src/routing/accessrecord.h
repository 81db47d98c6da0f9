/* The records of access: a connector's users (accessuser_t) and their
 * holder (accessuserholder_t), with what every module that keeps, loads or
 * charges a user needs of a record alone: making and freeing it, checking
 * an entered password against it, the clock of lock-outs and the
 * repeated-message log of a session. The login decision is above, in
 * routing/accesstype.h; the database users in routing/userdb.h.
 *
 * Conventions of this module:
 * - A record's counters and lock-out fields are changed under its lock.
 * - No password or entered key is ever written to a log.
 */
#ifndef ZEK_ROUTING_ACCESSRECORD_H
#define ZEK_ROUTING_ACCESSRECORD_H

#include <sys/time.h>
#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/throttle.h"
#include "base/tree.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "routing/amount.h"

ZEK_BEGIN_DECLS

typedef struct dbprofile_t dbprofile_t;

/* accessuser_t.flags */
#define ACCESSUSER_FLAG_CREDITSSEND 0x01
#define ACCESSUSER_FLAG_TEMPORARY 0x08
#define ACCESSUSER_FLAG_MD5 0x10
#define ACCESSUSER_FLAG_CHARGE_BALANCE 0x20
#define ACCESSUSER_FLAG_RX_ONLY 0x40
/* Replaced by a reload while it still had sessions (kept aside). */
#define ACCESSUSER_FLAG_KEPT_ASIDE 0x100

/* accessuser_t.perms */
#define ACCESSUSER_PERMS_GUEST 0x3
#define ACCESSUSER_PERMS_USER 0x27
#define ACCESSUSER_PERMS_ADMIN 0xBFFFF
#define ACCESSUSER_PERMS_INTERNAL 0xFFFFF
#define ACCESSUSER_PERM_IMPERSONATE 0x40000

/* Login results. */
#define ACCESS_OK 0
#define ACCESS_BAD_LOGIN 3
#define ACCESS_DENIED 10
#define ACCESS_NO_CREDIT 16

/* The last answer of one credit expression of a user, which answers that
 * expression again for the rest of the second credit_check_at under
 * CACHE_USER_READS. */
typedef struct accessuser_creditcheck_t {
    char* sql;  /* the expression; NULL: unused */
    int result; /* ACCESS_OK, ACCESS_DENIED or ACCESS_NO_CREDIT; -1: no answer yet */
    int fresh;  /* re-read in the second credit_check_at */
} accessuser_creditcheck_t;

/* Credit expressions remembered per user: the test of each message size
 * and of each column a connector asks for. */
#define ACCESSUSER_CREDITCHECKS 4

/* One user. */
typedef struct accessuser_t {
    char* user;                /* compared case-sensitively */
    char* password;            /* plain, or the MD5 digest in hex with ACCESSUSER_FLAG_MD5 */
    int flags;                 /* ACCESSUSER_FLAG_* */
    int perms;                 /* ACCESSUSER_PERMS_* */
    amount_t creditssend;
    int creditsreceive;
    int userid;                /* 0 for users of a users file */
    int failedlogins;          /* under lock */
    int idletimeout;
    int sessions;              /* under lock */
    int holds;                 /* under lock: short uses that keep the record alive past its sessions */
    int maxsessions;           /* 0: unlimited */
    time_t lockeduntil;        /* under lock */
    pbuf_t* access;            /* IP allow list; NULL: no restriction */
    char* clientconfig;
    char* route;
    char* routedlr;
    char* routesat;
    char* forcesourceaddr;
    routelist_t* routelist;    /* not owned */
    throttle_t* throttle;
    satpool_t* satpool_create; /* not owned */
    mutex_t* lock;
    filterlist_t* charges;     /* not owned */
    char* cert_fp;             /* 40 upper-case hex digits */
    int min_vp;                /* 0 or less: unset */
    int max_vp;                /* 0 or less: unset */
    struct timeval dlr_delay;  /* tv_sec -1: unset */
    time_t credit_check_at;    /* under lock: the second of the last credit re-read */
    accessuser_creditcheck_t credit_checks[ACCESSUSER_CREDITCHECKS]; /* under lock */
    time_t access_loaded_at;
    char* crypt_password;      /* crypt(3) hash; when set the only password */
    pbuf_t* valid_source_addresses; /* char*, file order */
} accessuser_t;

/* The users of one connector. */
typedef struct accessuserholder_t {
    tree_t* accessusers; /* name -> current record */
    tree_t* deadusers;   /* name -> newest record kept aside */
    char* dbname;        /* USERDB profile name */
    dbprofile_t* dbprofile;
    mutex_t* lock;
    tree_t* authip;      /* address text + 2 port bytes -> record, or the ambiguity marker */
} accessuserholder_t;

/* A record with perms; a password starting "md5:" (any case) is a digest.
 * NULL password: empty. */
accessuser_t* accessuser_create(const char* username, const char* password, int perms);
void accessuser_free(accessuser_t* au);

/* 1 when the entered password is the user's (crypt(3), MD5 or plain,
 * compared in constant time). */
int accessuser_password_ok(connectorchild_t* cc, const accessuser_t* au, const char* password);
/* The second of the lock-out clock. */
time_t access_now(void);
/* A repeated-message log entry of the session. */
void access_repeated(connectorchild_t* cc, int level, const char* text);

/* The clock of lock-outs; NULL restores the wall clock. For tests. */
void access_set_clock(time_t (*clock)(void));

ZEK_END_DECLS

#endif
